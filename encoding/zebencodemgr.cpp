// The per-viewer encoder manager: encoder choice, buffers and the private
// back buffer every encoder reads from.
#include "encoding/zebencodemgr.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/zeblog.h"

namespace {

// Empty for size 0: a zero-length block must not pass for a buffer.
std::unique_ptr<uint8_t[]> AllocateZeroed(uint32_t size) {
    if (size == 0)
        return nullptr;
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
    if (block)
        std::memset(block.get(), 0, size);
    return block;
}

const char* RequestMessage(int32_t encoding) {
    switch (encoding) {
    case rfbEncodingRaw:
        return "zebEncodeMgr : raw encoder requested\n";
    case rfbEncodingRRE:
        return "zebEncodeMgr : RRE encoder requested\n";
    case rfbEncodingCoRRE:
        return "zebEncodeMgr : CoRRE encoder requested\n";
    case rfbEncodingHextile:
        return "zebEncodeMgr : Hextile encoder requested\n";
    case rfbEncodingZRLE:
        return "zebEncodeMgr : ZRLE encoder requested\n";
    default:
        return nullptr;
    }
}

} // namespace

zebEncodeMgr::~zebEncodeMgr() {
    if (m_zrleEncoder != m_encoder)
        delete m_zrleEncoder;
    delete m_encoder;
}

void zebEncodeMgr::FetchScreen() {
    if (m_framebuffer == nullptr)
        return;
    zebScreenRecord screen;
    m_framebuffer->DescribeScreen(screen);
    m_width = screen.width;
    m_height = screen.height;
    m_localFormat = screen.format;
}

void zebEncodeMgr::DestroyCurrentEncoder() {
    if (m_encoder != nullptr && m_encoder != m_zrleEncoder)
        delete m_encoder;
    m_encoder = nullptr;
}

// Makes the encoder for `encoding` current; false when there is none.
bool zebEncodeMgr::MakeEncoder(int32_t encoding) {
    const char* message = RequestMessage(encoding);
    if (message == nullptr) {
        m_requestLog.Print(0, "zebEncodeMgr : unknown encoder requested\n");
        return false;
    }
    theLog.Print(9, "%s", message);

    if (encoding == rfbEncodingRaw) {
        m_encoder = new zebEncoder;
        return true;
    }
    if (encoding == rfbEncodingZRLE && m_zrleEncoder != nullptr) {
        m_encoder = m_zrleEncoder;
        return true;
    }
    std::string error;
    zebEncoder* encoder = zebMakeEncoder(encoding, error);
    if (encoder == nullptr) {
        if (!error.empty())
            theLog.Print(0, "zebEncodeMgr : ZRLE error:%s\n", error.c_str());
        else // this build lacks the encoder
            m_requestLog.Print(0, "zebEncodeMgr : unknown encoder requested\n");
        return false;
    }
    if (encoding == rfbEncodingZRLE)
        m_zrleEncoder = encoder;
    m_encoder = encoder;
    return true;
}

bool zebEncodeMgr::SelectEncoder(int32_t encoding) {
    DestroyCurrentEncoder();
    if (!MakeEncoder(encoding))
        return false;
    m_encoder->Prepare();

    // A new encoder has no viewer format yet, so this builds nothing; the
    // viewer format below settles the translation.
    m_encoder->SetLocalPixelFormat(m_localFormat, m_width, m_height);
    if (m_clientFormatSet && !m_encoder->SetRemotePixelFormat(m_clientFormat)) {
        theLog.Print(0, "zebEncodeMgr : client pixel format is not supported\n");
        return false;
    }
    return SizeBuffers();
}

bool zebEncodeMgr::SetClientFormat(const PixelFormat& format) {
    theLog.Print(9, "zebEncodeMgr : SetClientFormat called\n");
    // A refused format leaves the viewer's previous one in force, so the
    // manager and the encoder never disagree about the pixel size.
    if (m_encoder != nullptr && !m_encoder->SetRemotePixelFormat(format))
        return false;
    m_clientFormat = format;
    m_clientFormatSet = true;
    return SizeBuffers();
}

bool zebEncodeMgr::SizeBuffers() {
    FetchScreen();
    // The screen's format is only known once a framebuffer is attached.
    if (!m_clientFormatSet && m_framebuffer != nullptr) {
        m_clientFormat = m_localFormat;
        m_clientFormatSet = true;
        // An encoder chosen before the format was known has neither format;
        // without both it would have nothing to translate with.
        if (m_encoder != nullptr) {
            m_encoder->SetLocalPixelFormat(m_localFormat, m_width, m_height);
            m_encoder->SetRemotePixelFormat(m_clientFormat);
        }
    }
    if (m_encoder == nullptr && !SelectEncoder(rfbEncodingRaw))
        return false;

    const uint32_t needed = m_encoder->BufferSizeFor(m_width, std::min<int>(m_height, BandRows));
    if (m_clientBufferSize != needed) {
        theLog.Print(9, "zebEncodeMgr : request client buffer[%u]\n", needed);
        m_clientBuffer.reset();
        m_clientBufferSize = 0;
        m_clientBuffer = AllocateZeroed(needed);
        if (!m_clientBuffer) {
            theLog.Print(0, "zebEncodeMgr : unable to allocate client buffer[%u]\n", needed);
            return false;
        }
        m_clientBufferSize = needed;
    }

    const uint32_t back = m_framebuffer != nullptr ? m_framebuffer->BackBufferSize() : 0;
    if (m_clientBackBufferSize != back) {
        theLog.Print(9, "zebEncodeMgr : request client back buffer[%u]\n", back);
        m_clientBackBuffer.reset();
        m_clientBackBufferSize = 0;
        m_clientBackBuffer = AllocateZeroed(back);
        if (!m_clientBackBuffer && back != 0) {
            theLog.Print(0, "zebEncodeMgr : unable to allocate client back buffer[%u]\n", back);
            return false;
        }
        m_clientBackBufferSize = back;
    }
    theLog.Print(9, "zebEncodeMgr : remote buffer=%u\n", m_clientBufferSize);
    return true;
}

void zebEncodeMgr::AttachFramebuffer(const zebFramebufferView* framebuffer) {
    m_framebuffer = framebuffer;
    SizeBuffers();
    CopyToBackBuffer(rfb::Region(Rect(0, 0, m_width, m_height)));
}

void zebEncodeMgr::RefreshLocalFormat() {
    if (m_encoder == nullptr)
        return;
    SizeBuffers();
    m_encoder->SetLocalPixelFormat(m_localFormat, m_width, m_height);
}

void zebEncodeMgr::CopyToBackBuffer(const rfb::Region& region) {
    std::vector<Rect> rects;
    region.list_rects(&rects, true, true);
    if (!m_clientBackBuffer) {
        theLog.Print(0, "no client back-buffer available\n");
        return;
    }
    const uint8_t* source = m_framebuffer != nullptr ? m_framebuffer->BackBuffer() : nullptr;
    // Between a screen change and RefreshLocalFormat the layouts differ;
    // copying then would run past one of the buffers.
    if (source == nullptr || m_framebuffer->BackBufferSize() != m_clientBackBufferSize)
        return;

    const size_t bytesPerPixel = m_localFormat.bitsPerPixel / 8;
    const size_t row = size_t(m_width) * bytesPerPixel;
    const Rect screen(0, 0, m_width, m_height);
    for (const Rect& listed : rects) {
        const Rect r = listed.intersect(screen);
        if (r.is_empty())
            continue;
        const size_t length = size_t(r.width()) * bytesPerPixel;
        for (int y = r.y1; y < r.y2; ++y) {
            const size_t offset = size_t(y) * row + size_t(r.x1) * bytesPerPixel;
            std::memcpy(m_clientBackBuffer.get() + offset, source + offset, length);
        }
    }
}

std::vector<Rect> zebEncodeMgr::Pieces(const Rect& rect) {
    std::vector<Rect> pieces;
    for (int y = rect.y1; y < rect.y2; y += BandRows)
        pieces.push_back(Rect(rect.x1, y, rect.x2, std::min(y + BandRows, rect.y2)));
    return pieces;
}

uint32_t zebEncodeMgr::CountRects(const Rect& rect) {
    if (m_encoder == nullptr)
        return 0;
    uint32_t count = 0;
    for (const Rect& piece : Pieces(rect))
        count += m_encoder->CountRects(piece);
    return count;
}

uint32_t zebEncodeMgr::EncodeRect(const Rect& rect) {
    if (!m_clientBackBuffer) {
        theLog.Print(0, "no client back-buffer available in EncodeRect\n");
        return 0;
    }
    if (m_encoder == nullptr || !m_clientBuffer)
        return 0;
    return m_encoder->Encode(m_clientBackBuffer.get(), m_clientBuffer.get(), m_clientBufferSize, rect);
}

bool zebEncodeMgr::GetPalette(uint8_t* entries) {
    if (m_encoder == nullptr) {
        theLog.Print(8, "zebEncodeMgr : GetPalette called but no encoder set\n");
        return false;
    }
    return m_encoder->FillRemotePalette(entries, 256);
}
