// zebBuffer: the server's own copy of the screen and the place where real
// changes are found. Two full-screen stores in the local pixel format:
//
//   - the main buffer, into which screen captures write fresh pixels (the
//     reader's own image, when it offers one, so reads need no copy);
//   - the back buffer, the last reported screen contents, which every
//     client copies from before encoding.
//
// The desktop thread captures candidate areas into the main buffer
// (CaptureArea), then compares them with the back buffer in 32 x 32 blocks
// (CompareArea): blocks that differ are reported as changed and copied into
// the back buffer. Window moves and scrolled contents shift the back buffer
// directly (ApplyMove, ApplyScroll).
//
// Pixels come from a zebScreenReader, which the desktop implements; tests
// give it a picture of their own. The class makes no window-system calls.
//
// Layout of both buffers: rows top to bottom, m_row_bytes each, no gaps,
// pixels in host order in the local format.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "encoding/pixelformat.h"
#include "encoding/zebcursorencode.h"
#include "encoding/rfbregion_x11.h"
#include "encoding/zebencodemgr.h"

// The screen as the framebuffer sees it. zebDesktop implements it.
class zebScreenReader {
public:
    virtual ~zebScreenReader() = default;
    // Copies the screen rectangle rect (inside the screen) into buffer, a
    // full-screen store of size bytes, at rect's place in the layout. Whole
    // rows may be refreshed even when rect is narrower than the screen.
    virtual void ReadScreen(const Rect& rect, uint8_t* buffer, uint32_t size) = 0;
    // Draws the pointer into the picture and copies its rows into buffer.
    virtual void DrawPointer(uint8_t* buffer, uint32_t size) = 0;
    // The screen rectangle the pointer covered at the last DrawPointer.
    virtual Rect PointerArea() const = 0;
    // Draws the pointer into a piece of a viewer's snapshot where the
    // framebuffer holds the screen without it (zebFramebufferView).
    virtual void OverlayPointer(const Rect& /*piece*/, uint8_t* /*pixels*/, size_t /*rowBytes*/) const {}
    // Whether the framebuffer now holds the screen without the pointer.
    virtual bool PointerOverlaid() const { return false; }
    // The pointer's picture, its position (hot spot, framebuffer
    // coordinates) and a count that changes with the picture (picture may
    // be null when only the position is wanted); false when no pointer has
    // been looked at yet. Under the update lock.
    virtual bool PointerPicture(zebPointerPicture* /*picture*/, Point& /*position*/, uint64_t& /*version*/) const {
        return false;
    }
    virtual void DescribeScreen(zebScreenRecord& screen) const = 0;
    // (bitsPerPixel / 8) x width x height.
    virtual uint32_t ScreenBytes() const = 0;
    // A full-screen store of size bytes that ReadScreen fills in place (the
    // capture's own image), to serve as the main buffer; nullptr when reads
    // are copied into the buffer given.
    virtual uint8_t* InPlaceStore(uint32_t /*size*/) { return nullptr; }
};

class zebBuffer : public zebFramebufferView {
public:
    zebBuffer() = default;
    ~zebBuffer() override;
    zebBuffer(const zebBuffer&) = delete;
    zebBuffer& operator=(const zebBuffer&) = delete;

    bool Attach(zebScreenReader* owner);
    bool Reallocate();
    // The reader's in-place store is about to go: the main buffer becomes a
    // copy of its own, until the next Reallocate.
    void KeepMainBuffer();

    Rect ScreenRect() const { return Rect(0, 0, m_screen.width, m_screen.height); }
    PixelFormat LocalFormat() const { return m_screen.format; }

    void CaptureArea(const rfb::Region& region);
    void CapturePointer();
    Rect PointerRect() const;
    bool PointerOverlaid() const { return m_owner != nullptr && m_owner->PointerOverlaid(); }
    bool PointerPicture(zebPointerPicture* picture, Point& position, uint64_t& version) const {
        return m_owner != nullptr && m_owner->PointerPicture(picture, position, version);
    }
    // Adds what really changed in candidates to changed: per 32 x 32 block
    // the bounding box of its changed pixels, neighbours in a row of blocks
    // joined into one.
    void CompareArea(rfb::Region& changed, const rfb::Region& candidates);
    void CompareRect(rfb::Region& changed, const Rect& rect);
    void ApplyMove(const Rect& dest, const Point& delta);
    // Finds contents of rect (captured fresh into the main buffer) that
    // scrolled vertically since the back buffer was brought up to date, and
    // shifts the back buffer to match. dest gets the rows moved by delta,
    // which then equal the main buffer, and unchanged what the search found
    // equal in both: only the rest needs comparing.
    bool ApplyScroll(const Rect& rect, rfb::Region& dest, Point& delta, rfb::Region& unchanged);

    // zebFramebufferView: read by the encoder managers under the update lock.
    void DescribeScreen(zebScreenRecord& screen) const override;
    const uint8_t* BackBuffer() const override { return m_back_buffer.get(); }
    void OverlayPointer(const Rect& piece, uint8_t* pixels, size_t rowBytes) const override {
        if (m_owner != nullptr) m_owner->OverlayPointer(piece, pixels, rowBytes);
    }
    uint32_t BackBufferSize() const override { return m_buffer_size; }

    uint8_t* MainBuffer() { return m_main; }
    uint8_t* MutableBackBuffer() { return m_back_buffer.get(); }
    uint32_t BufferSize() const { return m_buffer_size; }
    int32_t RowBytes() const { return m_row_bytes; }
    const zebScreenRecord& Screen() const { return m_screen; }
    zebScreenReader* Owner() const { return m_owner; }

private:
    void ReleaseBuffers();
    bool UseMainStore(uint8_t* store, uint32_t size);
    void CaptureBox(const Rect& box);
    int FirstDifferingRow(size_t left, size_t length, int y, int bottom) const;
    Rect ChangedPixels(int x, size_t left, size_t length, int top, int bottom) const;
    void ChangedBlocks(const Rect& rect, std::vector<Rect>& found) const;
    void FirstDifferingRows(size_t band_left, size_t band_length, size_t block_bytes, int top, int bottom,
                            std::vector<int>& first_rows) const;

    // The reader's store or m_own_main.
    uint8_t* m_main = nullptr;
    std::unique_ptr<uint8_t[]> m_own_main;
    int32_t m_row_bytes = 0;
    zebScreenRecord m_screen;
    std::unique_ptr<uint8_t[]> m_back_buffer;
    uint32_t m_buffer_size = 0;
    zebScreenReader* m_owner = nullptr;
};
