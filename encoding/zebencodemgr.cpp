// The per-viewer encoder manager: encoder choice, buffers and the snapshot
// of the update's pixels every encoder reads from.
#include "encoding/zebencodemgr.h"

#include <sys/mman.h>
#include <unistd.h>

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
    case rfbEncodingTight:
        return "zebEncodeMgr : Tight encoder requested\n";
    case rfbEncodingZRLE:
        return "zebEncodeMgr : ZRLE encoder requested\n";
    default:
        return nullptr;
    }
}

size_t RoundUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

} // namespace

bool zebPixelStore::Reserve(size_t bytes) {
    if (bytes <= m_capacity)
        return true;
    Release();
    const size_t size = RoundUp(bytes, size_t(sysconf(_SC_PAGESIZE)));
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return false;
    m_data = static_cast<uint8_t*>(block);
    m_capacity = size;
    m_populated = 0;
    return true;
}

void zebPixelStore::DropPages() {
    if (m_data != nullptr)
        madvise(m_data, m_capacity, MADV_DONTNEED);
    m_populated = 0;
}

void zebPixelStore::Populate(size_t bytes) {
    const size_t wanted = std::min(RoundUp(bytes, size_t(sysconf(_SC_PAGESIZE))), m_capacity);
    if (m_data == nullptr || wanted <= m_populated)
        return;
#ifdef MADV_POPULATE_WRITE
    // Pages already there keep their contents. Where the call fails, the
    // pages come as they are touched, as without it.
    madvise(m_data + m_populated, wanted - m_populated, MADV_POPULATE_WRITE);
#endif
    m_populated = wanted;
}

void zebPixelStore::Release() {
    if (m_data != nullptr)
        munmap(m_data, m_capacity);
    m_data = nullptr;
    m_capacity = 0;
    m_populated = 0;
}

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
    m_encoder->SetOptions(LimitedOptions());
    return true;
}

void zebEncodeMgr::ReadEncodingOptions(const uint8_t* list, size_t count) {
    m_options = zebEncodingOptions::Parse(list, count, m_requestLog);
}

zebEncodingOptions zebEncodeMgr::LimitedOptions() const {
    zebEncodingOptions options = m_options;
    if (options.qualityLevel > m_qualityLimit) {
        options.qualityLevel = m_qualityLimit;
        options.fineQuality = -1;
    }
    return options;
}

void zebEncodeMgr::LimitQuality(int level) {
    if (level == m_qualityLimit)
        return;
    m_qualityLimit = level;
    if (m_encoder != nullptr)
        m_encoder->SetOptions(LimitedOptions());
}

rfb::Region zebEncodeMgr::TakeLossyArea() {
    rfb::Region area;
    if (m_encoder == nullptr)
        return area;
    std::vector<Rect> rects;
    m_encoder->TakeLossyRects(rects);
    for (const Rect& rect : rects)
        area = area.unite(rfb::Region(rect));
    return area;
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

    theLog.Print(9, "zebEncodeMgr : remote buffer=%u\n", m_clientBufferSize);
    return true;
}

// Nothing is copied yet: the first update takes the pixels it sends.
void zebEncodeMgr::AttachFramebuffer(const zebFramebufferView* framebuffer) {
    m_framebuffer = framebuffer;
    m_heldRects.clear();
    m_clientBackBufferSize = 0;
    SizeBuffers();
}

void zebEncodeMgr::RefreshLocalFormat() {
    if (m_encoder == nullptr)
        return;
    // Pixels held in the old layout are of no use in the new one.
    EndUpdate();
    SizeBuffers();
    m_encoder->SetLocalPixelFormat(m_localFormat, m_width, m_height);
}

// Between a screen change and RefreshLocalFormat the framebuffer has the
// new layout and the manager the old one; copying then would read the
// wrong pixels or past the framebuffer's end.
bool zebEncodeMgr::FramebufferMatchesLayout() const {
    zebScreenRecord screen;
    m_framebuffer->DescribeScreen(screen);
    const size_t bytes = size_t(m_width) * m_height * (m_localFormat.bitsPerPixel / 8);
    return screen.width == m_width && screen.height == m_height &&
           screen.format.bitsPerPixel == m_localFormat.bitsPerPixel && m_framebuffer->BackBufferSize() >= bytes;
}

void zebEncodeMgr::CopyToBackBuffer(const rfb::Region& region) {
    m_heldRects.clear();
    m_heldCursor = 0;
    m_updatePieces.clear();
    m_nextPiece = 0;
    m_clientBackBufferSize = 0;
    if (m_framebuffer == nullptr || m_framebuffer->BackBufferSize() == 0) {
        theLog.Print(0, "no client back-buffer available\n");
        return;
    }
    // The screen changed under a viewer that is about to be told: its
    // update goes out black in the old size (CopyNextBatch).
    if (!FramebufferMatchesLayout() && !m_keepsStreamOnResize)
        return;

    const size_t bytesPerPixel = m_localFormat.bitsPerPixel / 8;
    const Rect screen(0, 0, m_width, m_height);
    std::vector<Rect> rects;
    region.list_rects(&rects, true, true);
    size_t total = 0;
    size_t largest = 0;
    for (const Rect& listed : rects) {
        for (const Rect& piece : Pieces(listed.intersect(screen))) {
            const size_t bytes = size_t(piece.area()) * bytesPerPixel;
            m_updatePieces.push_back(piece);
            total += bytes;
            largest = std::max(largest, bytes);
        }
    }
    if (total == 0)
        return;
    if (!m_clientBackBuffer.Reserve(std::max(KeptBackBufferBytes, largest))) {
        theLog.Print(0, "zebEncodeMgr : unable to allocate client back buffer[%zu]\n", largest);
        theLog.Print(0, "no client back-buffer available\n");
        m_updatePieces.clear();
        return;
    }
    m_clientBackBufferSize = total;
    m_clientBackBuffer.Populate(total);
    CopyNextBatch();
}

bool zebEncodeMgr::CopyNextBatch() {
    m_heldRects.clear();
    m_heldCursor = 0;
    const uint8_t* source = m_framebuffer != nullptr ? m_framebuffer->BackBuffer() : nullptr;
    // A screen changed since the update began leaves nothing to send it with.
    const bool lost = source == nullptr || !FramebufferMatchesLayout();
    if (lost && !m_keepsStreamOnResize)
        m_nextPiece = m_updatePieces.size();
    const size_t bytesPerPixel = m_localFormat.bitsPerPixel / 8;
    size_t offset = 0;
    while (m_nextPiece < m_updatePieces.size()) {
        const Rect& r = m_updatePieces[m_nextPiece];
        const size_t length = size_t(r.width()) * bytesPerPixel;
        if (offset + length * r.height() > m_clientBackBuffer.Capacity())
            break;
        uint8_t* out = m_clientBackBuffer.Data() + offset;
        uint8_t* const first = out;
        if (lost)
            std::memset(out, 0, length * r.height());
        else
            for (int y = r.y1; y < r.y2; ++y, out += length)
                std::memcpy(out, source + (size_t(y) * m_width + size_t(r.x1)) * bytesPerPixel, length);
        if (m_pointerDrawn && !lost)
            m_framebuffer->OverlayPointer(r, first, length);
        // Bands of one rectangle lie one after the other with the same row
        // length: held as one, any part of the rectangle can be encoded.
        HeldRect* last = m_heldRects.empty() ? nullptr : &m_heldRects.back();
        if (last != nullptr && last->rect.x1 == r.x1 && last->rect.x2 == r.x2 && last->rect.y2 == r.y1)
            last->rect.y2 = r.y2;
        else
            m_heldRects.push_back(HeldRect{r, offset});
        offset += length * r.height();
        ++m_nextPiece;
    }
    m_backBufferUsed = std::max(m_backBufferUsed, offset);
    return !m_heldRects.empty();
}

void zebEncodeMgr::EndUpdate() {
    m_heldRects.clear();
    m_heldCursor = 0;
    m_updatePieces.clear();
    m_nextPiece = 0;
    m_clientBackBufferSize = 0;
    if (m_backBufferUsed > KeptBackBufferBytes / 4)
        m_clientBackBuffer.DropPages();
    m_backBufferUsed = 0;
    if (m_encoder)
        m_encoder->EndUpdate();
}

// The piece of the batch in hand that holds all of rect.
const zebEncodeMgr::HeldRect* zebEncodeMgr::FindHeldRect(const Rect& rect) {
    for (size_t i = 0; i < m_heldRects.size(); ++i) {
        const size_t index = (m_heldCursor + i) % m_heldRects.size();
        if (rect.enclosed_by(m_heldRects[index].rect)) {
            m_heldCursor = index;
            return &m_heldRects[index];
        }
    }
    return nullptr;
}

std::vector<Rect> zebEncodeMgr::Pieces(const Rect& rect) const {
    int rows = BandRows;
    if (m_encoder != nullptr && rect.width() > 0) {
        int bands = std::min(std::max(1, m_width / rect.width()), (rect.height() + BandRows - 1) / BandRows);
        while (bands > 1 && m_encoder->BufferSizeFor(rect.width(), bands * BandRows) > m_clientBufferSize)
            --bands;
        rows = bands * BandRows;
    }
    std::vector<Rect> pieces;
    for (int y = rect.y1; y < rect.y2; y += rows)
        pieces.push_back(Rect(rect.x1, y, rect.x2, std::min(y + rows, rect.y2)));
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

// Pieces are encoded in the order they were listed, so a piece beyond the
// batch in hand is in the next one.
const zebEncodeMgr::HeldRect* zebEncodeMgr::TakeBatchWith(const Rect& rect) {
    if (m_nextPiece == m_updatePieces.size())
        return nullptr;
    const auto take = [this] {
        rfb::Region taken;
        if (CopyNextBatch())
            for (const HeldRect& held : m_heldRects)
                taken = taken.unite(rfb::Region(held.rect));
        return taken;
    };
    if (m_batchGuard)
        m_batchGuard(take);
    else
        take();
    return FindHeldRect(rect);
}

uint32_t zebEncodeMgr::EncodeRect(const Rect& rect) {
    if (m_heldRects.empty()) {
        theLog.Print(0, "no client back-buffer available in EncodeRect\n");
        return 0;
    }
    if (m_encoder == nullptr || !m_clientBuffer)
        return 0;
    const HeldRect* held = FindHeldRect(rect);
    if (held == nullptr)
        held = TakeBatchWith(rect);
    if (held == nullptr) {
        theLog.Print(0, "zebEncodeMgr : rectangle not in the client back buffer\n");
        return 0;
    }
    m_encoder->SetLosslessOnly(!m_losslessArea.is_empty() && !m_losslessArea.intersect(rfb::Region(rect)).is_empty());
    const int32_t rowBytes = held->rect.width() * (m_localFormat.bitsPerPixel / 8);
    const zebPixelSource source{m_clientBackBuffer.Data() + held->offset, rowBytes, held->rect};
    return m_encoder->Encode(source, m_clientBuffer.get(), m_clientBufferSize, rect);
}

bool zebEncodeMgr::GetPalette(uint8_t* entries) {
    if (m_encoder == nullptr) {
        theLog.Print(8, "zebEncodeMgr : GetPalette called but no encoder set\n");
        return false;
    }
    return m_encoder->FillRemotePalette(entries, 256);
}
