// zebEncodeMgr: one per viewer. Holds the viewer's pixel format, the encoder
// the viewer chose, the client back buffer (a snapshot of the pixels of the
// update being sent, from which all encoding reads) and the client buffer
// that receives one encoded rectangle at a time.
//
// The update thread copies the update's pixels in under the update lock
// (CopyToBackBuffer) and encodes afterwards without it, so a slow viewer
// never holds up the desktop, and what it is sent is the screen as it was
// at the copy, however the desktop goes on changing.
//
//   zebEncodeMgr manager;
//   manager.AttachFramebuffer(&framebuffer);   // Raw, local format
//   manager.SelectEncoder(rfbEncodingHextile);
//   manager.CopyToBackBuffer(region);          // update lock held
//   for (const Rect& piece : manager.Pieces(rect)) {
//       uint32_t n = manager.EncodeRect(piece);  // then send ClientBuffer()[0..n)
//   }
//   manager.EndUpdate();
//
// The back buffer holds only the pieces of the region being sent, each
// packed with its own row length, and of a large update only as many pieces
// as fit in KeptBackBufferBytes at a time: a viewer keeps at most a MB
// whatever it is sent, instead of a screen. The next batch of pieces is
// copied when the encoder reaches it, under the update lock again (the
// owner's batch guard takes it), so the pixels of one update may come from
// successive screen states; every change after the first batch is tracked
// for the next update as before.
//
// The client buffer holds one band of at most BandRows screen rows, not a
// whole screen: a large rectangle is encoded and sent as bands, so a viewer
// costs a few hundred KB of output buffer instead of a screen of the worst
// encoding, and the first rows of a large update leave while the rest are
// still being encoded. CountRects counts the wire rectangles of all bands.
//
// Encoders other than Raw come from zebMakeEncoder (zebencoder.h). The ZRLE
// encoder, once made, is kept for the life of the manager so that the viewer
// sees one continuous compressed stream however often it switches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "encoding/pixelformat.h"
#include "encoding/rfbregion_x11.h"
#include "encoding/zebencoder.h"
#include "encoding/zebencodingoptions.h"
#include "platform/zeblog.h"

// What an encoder manager needs of the local framebuffer: the live screen
// description and the back buffer (rows of width pixels, no gaps).
// zebBuffer implements it; tests use a plain picture.
class zebFramebufferView {
public:
    virtual ~zebFramebufferView() = default;
    virtual void DescribeScreen(zebScreenRecord& screen) const = 0;
    virtual const uint8_t* BackBuffer() const = 0;
    virtual uint32_t BackBufferSize() const = 0;
    // Draws the pointer into one piece of a viewer's snapshot (rows of
    // rowBytes, local format, piece's top-left at pixels) when the back
    // buffer holds the screen without it; under the update lock.
    virtual void OverlayPointer(const Rect& /*piece*/, uint8_t* /*pixels*/, size_t /*rowBytes*/) const {}
};

// Memory for pixels that is given back to the system when released. A
// general allocator may keep a freed block of a few MB for later, which for
// a buffer needed only during a large update would cost every viewer that
// much for good.
class zebPixelStore {
public:
    zebPixelStore() = default;
    ~zebPixelStore() { Release(); }
    zebPixelStore(const zebPixelStore&) = delete;
    zebPixelStore& operator=(const zebPixelStore&) = delete;

    // Room for at least bytes; the content is not kept when it grows.
    bool Reserve(size_t bytes);
    void Release();
    // Gives the pages back but keeps the room: they come back, zeroed, as
    // they are touched again.
    void DropPages();
    // Brings back the pages of the first bytes (at most the room) that are
    // not there, in one call instead of a fault each: a full-screen update
    // writes a MB into pages dropped after the last one. A system without
    // the call takes the faults as before.
    void Populate(size_t bytes);
    uint8_t* Data() const { return m_data; }
    size_t Capacity() const { return m_capacity; }

private:
    uint8_t* m_data = nullptr;
    size_t m_capacity = 0;
    // The bytes from Data() on whose pages were brought back.
    size_t m_populated = 0;
};

class zebEncodeMgr {
public:
    zebEncodeMgr() = default;
    ~zebEncodeMgr();
    zebEncodeMgr(const zebEncodeMgr&) = delete;
    zebEncodeMgr& operator=(const zebEncodeMgr&) = delete;

    bool SetClientFormat(const PixelFormat& format);
    // Takes the level pseudo-encodings of a SetEncodings list (count
    // big-endian numbers) for the encoders selected from now on.
    void ReadEncodingOptions(const uint8_t* list, size_t count);
    const zebEncodingOptions& Options() const { return m_options; }
    // Pieces that meet area are sent exactly (a lossy encoding gives up
    // its loss there), until the next call.
    void SetLosslessArea(const rfb::Region& area) { m_losslessArea = area; }
    // The area sent lossy since the last call.
    rfb::Region TakeLossyArea();
    // The highest JPEG quality level the link carries now (0-9; above 9,
    // no limit): lower than the viewer's, it takes its place, fine quality
    // included.
    void LimitQuality(int level);
    bool SelectEncoder(int32_t encoding);
    bool SizeBuffers();
    void AttachFramebuffer(const zebFramebufferView* framebuffer);
    void RefreshLocalFormat();
    // Takes region as the update in hand and copies its first batch of
    // pieces from the framebuffer (update lock held).
    void CopyToBackBuffer(const rfb::Region& region);
    // Copies the next batch of the update's pieces in place of the last;
    // false when none is left. EncodeRect calls it through the batch guard
    // when it reaches a piece not yet copied.
    bool CopyNextBatch();
    // Runs take, which copies the next batch and yields the area it took,
    // the way the owner needs (the server holds its update lock around
    // it). Without a guard EncodeRect copies directly.
    using BatchGuard = std::function<void(const std::function<rfb::Region()>& take)>;
    void SetBatchGuard(BatchGuard guard) { m_batchGuard = std::move(guard); }
    // For a viewer that is told a new screen size: when the screen changes
    // during an update, the pieces not yet copied go out black instead of
    // failing, so the viewer's stream stays whole; the size and the new
    // picture follow. Otherwise nothing is left to send them with.
    void SetKeepsStreamOnResize(bool on) { m_keepsStreamOnResize = on; }
    // Whether the viewer is sent the pointer drawn into its pixels (true
    // unless it draws the pointer itself); changed under the update lock.
    void SetPointerDrawn(bool drawn) { m_pointerDrawn = drawn; }
    bool PointerDrawn() const { return m_pointerDrawn; }
    // The update taken by CopyToBackBuffer has been sent (update lock not
    // held).
    void EndUpdate();
    // Back-buffer room of a viewer: a quarter of a megapixel at 32 bits,
    // more than scrolling text or a dragged window changes per update.
    // Only a band wider than that (beyond 4096 pixels) makes it grow.
    // After an update that wrote more than a quarter of it, its pages go
    // back to the system: a viewer does not keep a MB for good because it
    // was once sent a full screen.
    static constexpr size_t KeptBackBufferBytes = size_t(1) << 20;
    // Rows in a band: a multiple of the ZRLE tile (64) and the Hextile
    // tile (16), so the bands cut no tile that the whole rectangle would
    // not have cut.
    static constexpr int BandRows = 64;
    // rect as the pieces EncodeRect takes, top to bottom: bands of BandRows
    // rows, or of a multiple of them for a rectangle narrower than the
    // screen, as many as fit in the client buffer (a thin strip down the
    // screen goes as one piece, not one per band).
    std::vector<Rect> Pieces(const Rect& rect) const;
    // Wire rectangles of all of rect's pieces.
    uint32_t CountRects(const Rect& rect);
    // Encodes one piece (at most BandRows rows, inside one rectangle of the
    // region last copied) into the client buffer.
    uint32_t EncodeRect(const Rect& rect);
    // 256 entries of 4 bytes (blue, green, red, unused).
    bool GetPalette(uint8_t* entries);

    const uint8_t* ClientBuffer() const { return m_clientBuffer.get(); }
    uint32_t ClientBufferSize() const { return m_clientBufferSize; }
    // Bytes all pixels of the update in hand take, and the room reserved.
    size_t ClientBackBufferSize() const { return m_clientBackBufferSize; }
    size_t ClientBackBufferCapacity() const { return m_clientBackBuffer.Capacity(); }
    const PixelFormat& ClientFormat() const { return m_clientFormat; }
    bool ClientFormatSet() const { return m_clientFormatSet; }
    const PixelFormat& LocalFormat() const { return m_localFormat; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    zebEncoder* Encoder() const { return m_encoder; }
    zebEncoder* KeptZrleEncoder() const { return m_zrleEncoder; }

private:
    // One piece of the back buffer: rect's pixels from offset on, rows
    // rect.width() pixels long.
    struct HeldRect {
        Rect rect;
        size_t offset = 0;
    };

    bool MakeEncoder(int32_t encoding);
    zebEncodingOptions LimitedOptions() const;
    void FetchScreen();
    void DestroyCurrentEncoder();
    bool FramebufferMatchesLayout() const;
    const HeldRect* FindHeldRect(const Rect& rect);
    const HeldRect* TakeBatchWith(const Rect& rect);

    std::unique_ptr<uint8_t[]> m_clientBuffer;
    uint32_t m_clientBufferSize = 0;
    zebPixelStore m_clientBackBuffer;
    size_t m_clientBackBufferSize = 0;
    // The pieces of the batch in hand.
    std::vector<HeldRect> m_heldRects;
    // Where the last lookup matched: the pieces come in the region's order.
    size_t m_heldCursor = 0;
    // The update's pieces in the order they are sent, and the first one no
    // batch has copied yet.
    std::vector<Rect> m_updatePieces;
    size_t m_nextPiece = 0;
    // How far into the back buffer the update in hand has written.
    size_t m_backBufferUsed = 0;
    BatchGuard m_batchGuard;
    bool m_keepsStreamOnResize = false;
    bool m_pointerDrawn = true;
    PixelFormat m_clientFormat;
    bool m_clientFormatSet = false;
    uint16_t m_width = 0;
    uint16_t m_height = 0;
    PixelFormat m_localFormat;
    zebEncoder* m_encoder = nullptr;
    zebEncoder* m_zrleEncoder = nullptr;
    const zebFramebufferView* m_framebuffer = nullptr;
    zebEncodingOptions m_options;
    rfb::Region m_losslessArea;
    int m_qualityLimit = 10;
    // The viewer names the encodings, as many as it likes in one message.
    ZEBLogLimit m_requestLog;
};
