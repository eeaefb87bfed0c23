// ScreenSource: the desktop thread's own connection to the shared X screen.
// It reads full-width bands of the screen in the local pixel format, reports
// the colour map of palette screens, the pointer and its cursor image, the
// windows the change detection polls, and the screen events (colour map,
// screen size) that force capture to be rebuilt.
//
// Coordinates: pixel rows are framebuffer rows (row 0 at the top); positions
// and window rectangles are desktop coordinates (origin bottom-left, y up,
// y = 0 is the bottom row), so that callers convert with H - y.
//
//   std::unique_ptr<ScreenSource> source = ScreenSource::Open();
//   CaptureFormat format = source->Format();
//   source->StartCapture(32);
//   source->ReadRows(0, 10, buffer, rowBytes);
//
// One thread uses an instance. A broken X connection does not end the
// process: every operation then fails and ConnectionLost() turns true.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// What the X visual says about the screen.
struct CaptureFormat {
    int width = 0;
    int height = 0;
    int depth = 0;         // visual depth: 8, 15, 16, 24 or 32
    bool trueColour = false;
    uint32_t redMask = 0;  // of the X pixels, true-colour screens only
    uint32_t greenMask = 0;
    uint32_t blueMask = 0;
};

// The current cursor: premultiplied ARGB, rows top-down. The hot spot is
// measured from the image's lower-left pixel (desktop convention).
struct CursorPicture {
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    uint32_t serial = 0;
    std::vector<uint32_t> argb;
};

// A window rectangle in desktop coordinates; right and top exclusive.
struct DesktopRect {
    int32_t left = 0;
    int32_t bottom = 0;
    int32_t right = 0;
    int32_t top = 0;
};

class ScreenSource {
public:
    // Opens the display named by $DISPLAY; nullptr when that fails.
    static std::unique_ptr<ScreenSource> Open();
    ~ScreenSource();
    ScreenSource(const ScreenSource&) = delete;
    ScreenSource& operator=(const ScreenSource&) = delete;

    CaptureFormat Format() const;

    // Prepares reading at 8, 16 or 32 bits per pixel (16: 5-6-5, 32:
    // 0x00RRGGBB). MIT-SHM when the server offers it (a private segment,
    // removed at once after attaching), plain image reads otherwise.
    bool StartCapture(int bitsPerPixel);
    void StopCapture();
    bool UsesSharedMemory() const;
    // Copies framebuffer rows top .. top + count - 1, full width, into dest
    // (rowBytes apart). False when nothing was read.
    bool ReadRows(int top, int count, uint8_t* dest, int rowBytes);
    // The shared-memory image itself, when its rows are already in the local
    // format rowBytes apart: ReadRows into it reads in place, with no copy.
    // nullptr otherwise. Valid until StopCapture.
    uint8_t* InPlaceRows(int rowBytes) const;

    // The colour map of a palette screen: up to max entries 0x00RRGGBB.
    // Returns the count, or -1 on failure.
    int QueryColours(uint32_t* colours, int max);

    bool QueryPointer(int& x, int& y);
    // The current cursor picture, kept until X reports a new one; null when
    // it cannot be read. Valid until the next call.
    const CursorPicture* QueryCursor();

    // --- windows (x11windows.cpp); handles are X window ids, 0 = none ---
    uint32_t ActiveWindow();
    // ActiveWindow and QueryPointer in one round trip to X; returns what
    // QueryPointer would (active is set either way).
    bool ActiveWindowAndPointer(uint32_t& active, int& x, int& y);
    // The same in two halves: the questions go out with the next request
    // that waits for X (a ReadRows in between costs no wait of their own),
    // and Receive answers as ActiveWindowAndPointer does. Every Ask is
    // followed by its Receive before other questions are asked.
    void AskActiveWindowAndPointer();
    bool ReceiveActiveWindowAndPointer(uint32_t& active, int& x, int& y);
    uint32_t WindowUnderPointer();
    bool IsWindowVisible(uint32_t window);
    // viewable, when given, tells from the same query whether it is mapped
    // and visible (what IsWindowVisible answers).
    bool QueryWindowRect(uint32_t window, DesktopRect& rect, bool* viewable = nullptr);
    // A top-level window of a terminal emulator, known by its WM_CLASS.
    bool IsConsoleWindow(uint32_t window);

    // --- events ---
    // Readable when X events may be waiting; -1 when closed.
    int EventFd() const;
    static constexpr unsigned ColourMapChanged = 1;
    static constexpr unsigned ScreenChanged = 2;
    // Handles the waiting events and reports what they mean.
    unsigned TakeEvents();
    bool ConnectionLost() const;

    struct Impl;

private:
    explicit ScreenSource(std::unique_ptr<Impl> impl);
    static void ReadEvents(Impl& impl);
    std::unique_ptr<Impl> m_impl;
};

// Premultiplied ARGB blended over 0x00RRGGBB.
uint32_t BlendArgbOver(uint32_t argb, uint32_t rgb);
