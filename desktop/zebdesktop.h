// zebDesktop: the server's view of the shared X screen. It exists while at
// least one viewer is authenticated; its thread copies the screen into the
// local framebuffer, finds the blocks that really changed and hands them,
// with moves of the active window as copies, to the server's update tracker.
//
//   zebDesktop* desktop = new zebDesktop;
//   if (!desktop->Init(server)) delete desktop;    // Startup failed
//   desktop->RequestCompare(Rect(0, 0, 100, 100));  // any thread
//   desktop->WakeUp();                               // after injected input
//   delete desktop;                                  // stops and joins the thread
//
// Lock order: the update mutex (held for a whole cycle) before the server's
// clients lock, and then the update mutex again, recursively, when the server
// fans the cycle's changes out to every client's tracker. The desktop thread
// never takes the server's desktop lock, so the server may destroy the desktop
// while holding that lock.
#pragma once

#include <omnithread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "desktop/zebbuffer.h"
#include "desktop/zebclipboard.h"
#include "encoding/pixelformat.h"
#include "encoding/rfbrect.h"
#include "encoding/translate.h"
#include "encoding/updatetracker.h"
#include "platform/pmwin.h"
#include "platform/recursivemutex.h"

class ScreenSource;
struct CursorPicture;
class zebDesktop;

// What the desktop needs of the server. zebServer implements it; tests give
// a small fake so the desktop runs against a real X server without viewers.
class zebDesktopHost {
public:
    virtual ~zebDesktopHost() = default;
    // Some authenticated client has an outstanding request with nothing pending.
    virtual bool AnyClientWaiting() = 0;
    // Some client sent keyboard or pointer input since the last query (clears it).
    virtual bool AnyRemoteInput() = 0;
    // Some authenticated client's viewer takes copies (lists CopyRect): only
    // then is looking for scrolled contents worth its time. Asked under the
    // update mutex.
    virtual bool AnyClientTakesCopies() { return true; }
    virtual bool PollUnderCursor() = 0;
    virtual bool PollForeground() = 0;
    virtual bool PollFullScreen() = 0;
    virtual bool OnlyPollConsole() = 0;
    virtual bool OnlyPollOnEvent() = 0;
    virtual bool Colordepth15bit() = 0;
    // The fan-out tracker; called on the desktop thread under the update mutex.
    virtual rfb::UpdateTracker& GetUpdateTracker() = 0;
    // Under the update mutex as well.
    virtual void NotifyPointerMoved() = 0;
    // Some authenticated client's viewer draws the pointer itself: the
    // framebuffer then holds the screen without it, and the viewers that
    // do not have it drawn into their own snapshots. Under the update mutex.
    virtual bool AnyClientDrawsPointer() { return false; }
    // The pointer's picture changed (or was first looked at); under the
    // update mutex.
    virtual void NotifyPointerShapeChanged() {}
    // The pointer moved or changed its picture while the framebuffer holds
    // the screen without it: its old and new places change for the viewers
    // that have it drawn into their snapshots. Under the update mutex.
    virtual void NotifyPointerOverlayMoved() {}
    // These and the rest are called without the update mutex: the server
    // takes its own locks first.
    virtual void NotifyPaletteChanged() = 0;
    virtual void NotifyLocalFormatChanged() = 0;
    virtual void KillAuthClients() = 0;
    // The X screen has a new size and capture follows it. By default no
    // session goes on: each was told the old size.
    virtual void ScreenResized() { KillAuthClients(); }
    virtual void SendClipboardText(const char* text) = 0;
    // The same change as UTF-8 (LF line ends), right after the Latin-1 form,
    // for viewers that take Unicode text.
    virtual void SendClipboardUnicode(const char* /*utf8*/) {}
    // Whether text selected on the desktop (the primary selection) goes to
    // viewers as well as copied text.
    virtual bool SharePrimary() { return true; }
    // The program's own behaviour by default; tests replace it.
    // Change notification from the hook library to the desktop thread's queue.
    virtual void InstallHooks(pm::HMQ queue);
    virtual void RemoveHooks();
    // The X server went away: close every viewer and end the program in
    // order (as on SIGTERM).
    virtual void DisplayLost();
    // Releases modifier keys a viewer left pressed; the desktop thread's last act.
    virtual void ReleaseModifierKeys();
};

// The desktop thread: runs Startup, then gathers notifications in bursts and
// runs one capture-and-compare cycle per burst until WM_QUIT.
class zebDesktopThread : public omni_thread {
public:
    zebDesktopThread() = default;
    ~zebDesktopThread() override;

    // Starts the thread and waits until Startup has reported its result.
    bool Init(zebDesktop* desktop, zebDesktopHost* server);
    void ReportStart(bool result);

    void run(void*) override {}
    void* run_undetached(void*) override;

private:
    zebDesktopHost* m_server = nullptr;
    zebDesktop* m_owner = nullptr;
    omni_mutex m_start_mutex;
    std::unique_ptr<omni_condition> m_start_signal;
    bool m_start_result = false;
    bool m_start_done = false;
};

class zebDesktop : public zebScreenReader, public rfbColourMapSource {
public:
    zebDesktop();
    ~zebDesktop() override;
    zebDesktop(const zebDesktop&) = delete;
    zebDesktop& operator=(const zebDesktop&) = delete;

    // Starts the desktop thread; true when capture started on it.
    bool Init(zebDesktopHost* server);

    // Any thread: ask for a framebuffer rectangle to be compared with the screen.
    void RequestCompare(const Rect& rect);
    // Any thread: run a cycle soon (after a viewer's pointer or key event).
    void WakeUp();
    // A viewer's cut text into the desktop clipboard (server's desktop lock held).
    void PutClipboardText(const char* text);
    // The same for UTF-8 text (LF line ends).
    void PutClipboardUnicode(const char* utf8) { m_clipboard.PutClipboardUnicode(utf8); }

    // The local framebuffer; clients read its back buffer under UpdateMutex().
    zebBuffer& Framebuffer() { return m_framebuffer; }
    // The desktop's update mutex: every client's update lock.
    RecursiveMutex& UpdateMutex() { return m_update_mutex; }

    // --- capture side, on the desktop thread ---
    bool Startup();
    bool Shutdown();
    bool SetPalette();
    // Pointer "handle": the X cursor serial now in use, 0 = the arrow.
    void SetPointerShape(uint32_t shape);

    // zebScreenReader, called by the framebuffer on the desktop thread.
    void ReadScreen(const Rect& rect, uint8_t* buffer, uint32_t size) override;
    void DrawPointer(uint8_t* buffer, uint32_t size) override;
    Rect PointerArea() const override;
    void OverlayPointer(const Rect& piece, uint8_t* pixels, size_t rowBytes) const override;
    bool PointerOverlaid() const override { return !m_pointer_in_framebuffer; }
    bool PointerPicture(zebPointerPicture* picture, Point& position, uint64_t& version) const override;
    // Any thread, no lock: the record changes only while capture re-initialises.
    void DescribeScreen(zebScreenRecord& screen) const override;
    uint32_t ScreenBytes() const override;
    uint8_t* InPlaceStore(uint32_t size) override;

    // rfbColourMapSource, any thread: the screen's colour map on 8-bit
    // PseudoColor screens (registered while capture runs on such a screen).
    int32_t QueryRealColours(uint32_t* colours, int32_t maxCount) override;

    // Counts screen reads; tests and tracing use it to show that nothing is
    // read while no viewer waits.
    uint64_t ScreenReads() const { return m_screen_reads.load(); }
    // Counts the cycles that compared the screen (a viewer was waiting).
    uint64_t Cycles() const { return m_cycles.load(); }
    bool Running() const { return m_running.load(); }

private:
    friend class zebDesktopThread;
    struct CycleState;

    // Thread body helpers (zebdesktop.cpp, the cycle in zebdesktop_cycle.cpp,
    // move detection in zebdesktop_move.cpp).
    void RunLoop(CycleState& state);
    bool HandleMessage(CycleState& state, const pm::QMSG& message);
    bool RunCycle(CycleState& state);  // false when no viewer waited
    void NoteKeptChanges(CycleState& state);
    void PollAreas(CycleState& state, uint32_t active);
    void AddWindowArea(rfb::Region& region, uint32_t window);
    bool WindowFramebufferRect(uint32_t window, Rect& rect, bool* viewable = nullptr);
    void DetectMove(rfb::UpdateTracker& tracker, uint32_t active);
    // The copies' destinations and what the search found unchanged: both now
    // hold exactly what the capture holds.
    rfb::Region DetectScrolls(rfb::UpdateTracker& tracker, const rfb::Region& candidates);
    bool WaitForWork(int timeoutMs, bool& screenTraffic);
    bool MoreFollows();
    // compareColours: also read the colour map (a round trip) on palette screens.
    void HandleScreenEvents(bool compareColours);
    bool ColourMapDiffers();
    bool Reinitialise(CycleState& state);
    void ConnectionLost();

    // Capture helpers (zebdesktop_capture.cpp; the pointer in zebdesktop_pointer.cpp).
    bool CreateCapture();
    bool SetPixShifts();
    bool CreateHiddenWindow();
    void PrimeFramebuffer();
    void StoreRows(const Rect& rect, uint8_t* buffer);
    // Blends the kept pointer picture over area of a store whose top-left
    // pixel is origin in framebuffer coordinates.
    void BlendCursor(const Rect& area, uint8_t* buffer, size_t rowBytes, const Point& origin) const;
    // Keeps the cursor's picture and place for the viewers; true when the
    // picture differs from the one kept.
    bool KeepPointerPicture(const CursorPicture* cursor, const Rect& image, int x, int y);
    uint8_t NearestColour(uint32_t rgb) const;
    static pm::MRESULT SinkWindowProc(pm::HWND window, pm::ULONG msg, pm::MPARAM mp1, pm::MPARAM mp2);

    // First, as the clipboard-seen flag it holds lives for the whole object.
    zebClipboard m_clipboard{[this](const char* text) { m_server->SendClipboardText(text); },
                             [this] { return m_server->SharePrimary(); },
                             [this](const char* utf8) { m_server->SendClipboardUnicode(utf8); }};
    zebBuffer m_framebuffer;
    pm::HMQ m_queue = 0;
    zebDesktopHost* m_server = nullptr;
    std::unique_ptr<zebDesktopThread> m_thread;
    std::atomic<pm::HWND> m_sink_window{0};  // posted to from any thread
    uint32_t m_timer_id = 0;
    std::atomic<bool> m_running{false};
    std::unique_ptr<ScreenSource> m_source;
    RecursiveMutex m_update_mutex;
    Rect m_bmrect;
    bool m_truecolour = false;
    int m_bit_count = 0;
    zebScreenRecord m_screen;
    int32_t m_row_bytes = 0;
    mutable std::mutex m_palette_mutex;
    uint32_t m_palette[256] = {};
    int32_t m_palette_count = 0;
    uint32_t m_pointer_shape = 0;
    uint32_t m_arrow_shape = 0;
    Rect m_pointer_rect;
    // Under the update mutex: whether the framebuffer holds the pointer
    // (no viewer draws its own), the picture last looked at, where its
    // whole image lies and its hot spot, and a count of its changes.
    bool m_pointer_in_framebuffer = true;
    zebPointerPicture m_pointer_picture;
    Rect m_pointer_image;
    Point m_pointer_place;
    uint64_t m_pointer_version = 0;
    // Set by DrawPointer, taken by the cycle that called it.
    bool m_pointer_picture_changed = false;
    // Where the cycle found the pointer, for the drawing that follows in the
    // same cycle: one round trip to X instead of two.
    bool m_pointer_known = false;
    // The pointer as last blended into the main buffer: its whole image,
    // the picture's count and the store. While all three hold and no read
    // has rewritten its rows since, the rows still hold that very blend.
    Rect m_pointer_drawn;
    uint64_t m_pointer_drawn_version = 0;
    const uint8_t* m_pointer_drawn_store = nullptr;
    // What the last priming found different from the back buffer: after a
    // rebuild of the capture it is what the screen changed meanwhile.
    rfb::Region m_primed_changes;
    int m_pointer_x = 0;
    int m_pointer_y = 0;

    // Change detection.
    std::atomic<bool> m_wakeup_pending{false};
    Rect m_poll_band;
    uint32_t m_poll_band_index = 0;
    uint32_t m_last_active = 0;
    Rect m_last_active_rect;
    bool m_reinit_requested = false;
    bool m_connection_lost = false;
    std::atomic<bool> m_quit_requested{false};
    uint32_t m_draw_atom = 0;
    uint32_t m_mouse_atom = 0;
    bool m_colour_source = false;
    std::atomic<uint64_t> m_screen_reads{0};
    std::atomic<uint64_t> m_cycles{0};
};
