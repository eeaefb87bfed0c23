// zebEncodeMgr: one per viewer. Holds the viewer's pixel format, the encoder
// the viewer chose, a private copy of the local framebuffer (the client back
// buffer, from which all encoding reads) and the client buffer that receives
// one encoded rectangle at a time.
//
// The update thread copies changed pixels in under the update lock
// (CopyToBackBuffer) and encodes afterwards without it, so a slow viewer
// never holds up the desktop.
//
//   zebEncodeMgr manager;
//   manager.AttachFramebuffer(&framebuffer);   // Raw, local format
//   manager.SelectEncoder(rfbEncodingHextile);
//   manager.CopyToBackBuffer(region);          // update lock held
//   for (const Rect& piece : manager.Pieces(rect)) {
//       uint32_t n = manager.EncodeRect(piece);  // then send ClientBuffer()[0..n)
//   }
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

#include <cstdint>
#include <memory>
#include <vector>

#include "encoding/pixelformat.h"
#include "encoding/rfbregion_x11.h"
#include "encoding/zebencoder.h"
#include "platform/zeblog.h"

// What an encoder manager needs of the local framebuffer: the live screen
// description and the back buffer (same layout as the client back buffer).
// zebBuffer implements it; tests use a plain picture.
class zebFramebufferView {
public:
    virtual ~zebFramebufferView() = default;
    virtual void DescribeScreen(zebScreenRecord& screen) const = 0;
    virtual const uint8_t* BackBuffer() const = 0;
    virtual uint32_t BackBufferSize() const = 0;
};

class zebEncodeMgr {
public:
    zebEncodeMgr() = default;
    ~zebEncodeMgr();
    zebEncodeMgr(const zebEncodeMgr&) = delete;
    zebEncodeMgr& operator=(const zebEncodeMgr&) = delete;

    bool SetClientFormat(const PixelFormat& format);
    bool SelectEncoder(int32_t encoding);
    bool SizeBuffers();
    void AttachFramebuffer(const zebFramebufferView* framebuffer);
    void RefreshLocalFormat();
    void CopyToBackBuffer(const rfb::Region& region);
    // Rows in a band: a multiple of the ZRLE tile (64) and the Hextile
    // tile (16), so the bands cut no tile that the whole rectangle would
    // not have cut.
    static constexpr int BandRows = 64;
    // rect as the bands EncodeRect takes, top to bottom.
    static std::vector<Rect> Pieces(const Rect& rect);
    // Wire rectangles of all of rect's pieces.
    uint32_t CountRects(const Rect& rect);
    // Encodes one piece (at most BandRows rows) into the client buffer.
    uint32_t EncodeRect(const Rect& rect);
    // 256 entries of 4 bytes (blue, green, red, unused).
    bool GetPalette(uint8_t* entries);

    const uint8_t* ClientBuffer() const { return m_clientBuffer.get(); }
    uint32_t ClientBufferSize() const { return m_clientBufferSize; }
    const uint8_t* ClientBackBuffer() const { return m_clientBackBuffer.get(); }
    uint32_t ClientBackBufferSize() const { return m_clientBackBufferSize; }
    const PixelFormat& ClientFormat() const { return m_clientFormat; }
    bool ClientFormatSet() const { return m_clientFormatSet; }
    const PixelFormat& LocalFormat() const { return m_localFormat; }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    zebEncoder* Encoder() const { return m_encoder; }
    zebEncoder* KeptZrleEncoder() const { return m_zrleEncoder; }

private:
    bool MakeEncoder(int32_t encoding);
    void FetchScreen();
    void DestroyCurrentEncoder();

    std::unique_ptr<uint8_t[]> m_clientBuffer;
    uint32_t m_clientBufferSize = 0;
    std::unique_ptr<uint8_t[]> m_clientBackBuffer;
    uint32_t m_clientBackBufferSize = 0;
    PixelFormat m_clientFormat;
    bool m_clientFormatSet = false;
    uint16_t m_width = 0;
    uint16_t m_height = 0;
    PixelFormat m_localFormat;
    zebEncoder* m_encoder = nullptr;
    zebEncoder* m_zrleEncoder = nullptr;
    const zebFramebufferView* m_framebuffer = nullptr;
    // The viewer names the encodings, as many as it likes in one message.
    ZEBLogLimit m_requestLog;
};
