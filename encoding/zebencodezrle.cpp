// ZRLE encoding: tiles, one zlib stream per viewer.
#include "encoding/zebencodezrle.h"
#include "encoding/rfbbytes.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/zeblog.h"

namespace {

int TilesAcross(const Rect& rect) { return (rect.width() + 63) / 64; }
int TileCount(const Rect& rect) { return TilesAcross(rect) * ((rect.height() + 63) / 64); }

}  // namespace

// The second half of a shared rectangle (see zebHelperPart). A helper that
// has it codes it, then waits for the first half's tile data, its history.
struct zebEncodeZRLE::SecondHalf : zebHelperPart {
    // Helper: the first half's tile data, once it is complete; nullptr
    // when the encoding thread gave up before.
    const rdr::MemOutStream* WaitForFirstHalf()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return first != nullptr || abandoned; });
        return first;
    }
    void GiveFirstHalf(const rdr::MemOutStream* coded)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        first = coded;
        m_changed.notify_all();
    }
    void Finish(bool deflatedHere)
    {
        zebHelperPart::Finish([this, deflatedHere] { deflated = deflatedHere; });
    }
    // true: the helper deflated the half.
    bool Settle()
    {
        return zebHelperPart::Settle([this] { abandoned = first == nullptr; }) && deflated;
    }

    const rdr::MemOutStream* first = nullptr;
    bool abandoned = false;
    bool deflated = false;
    // Written by the helper, read by the encoding thread once it is done.
    std::unique_ptr<rdr::MemOutStream> coded;
    std::unique_ptr<uint8_t[]> compressed;
    size_t compressedLength = 0;
};

zebEncodeZRLE::TileScratch::TileScratch()
    : tile(new uint8_t[64 * 64 * 4 + 4]), palette(std::make_unique<TilePalette>())
{
}

zebEncodeZRLE::zebEncodeZRLE()
    : m_zlibStream(std::make_unique<rdr::ZlibOutStream>(nullptr, 16384)), m_workers(&zebWorkers::Shared())
{
}

zebEncodeZRLE::~zebEncodeZRLE() = default;

uint32_t zebEncodeZRLE::BufferSizeFor(int width, int height)
{
    return uint32_t(width) * uint32_t(height) * (m_remoteFormat.bitsPerPixel / 8u) * 3u / 2u + 28u;
}

template <typename Pixel, int CpixelSize, int CpixelOffset>
void zebEncodeZRLE::CodeTilesAs(const zebPixelSource& source, const Rect& rect, int first, int end,
                                TileScratch& scratch, rdr::OutStream& out)
{
    const int across = TilesAcross(rect);
    Pixel* tile = reinterpret_cast<Pixel*>(scratch.tile.get());
    for (int i = first; i < end; ++i) {
        const int32_t tx = rect.x1 + (i % across) * 64;
        const int32_t ty = rect.y1 + (i / across) * 64;
        const int w = std::min(64, rect.x2 - tx);
        const int h = std::min(64, rect.y2 - ty);
        TranslateRect(source, scratch.tile.get(), Rect(tx, ty, tx + w, ty + h));
        zrleEncodeTile<Pixel, CpixelSize, CpixelOffset>(tile, w, h, out, *scratch.palette);
    }
}

void zebEncodeZRLE::CodeTiles(const zebPixelSource& source, const Rect& rect, int first, int end,
                              TileScratch& scratch, rdr::OutStream& out)
{
    switch (m_remoteFormat.bitsPerPixel) {
    case 8:
        CodeTilesAs<uint8_t, 1, 0>(source, rect, first, end, scratch, out);
        break;
    case 16:
        CodeTilesAs<uint16_t, 2, 0>(source, rect, first, end, scratch, out);
        break;
    default:
        switch (zrleCpixelFor(m_remoteFormat)) {
        case zrleCpixel::LeadingThree:
            CodeTilesAs<uint32_t, 3, 0>(source, rect, first, end, scratch, out);
            break;
        case zrleCpixel::TrailingThree:
            CodeTilesAs<uint32_t, 3, 1>(source, rect, first, end, scratch, out);
            break;
        case zrleCpixel::Whole:
            CodeTilesAs<uint32_t, 4, 0>(source, rect, first, end, scratch, out);
            break;
        }
    }
}

// A raw tile is the largest a tile's data gets: its subencoding byte and a
// full-size pixel for each of 64 x 64.
size_t zebEncodeZRLE::CodedBound(int tiles) const
{
    return size_t(tiles) * (1 + 64 * 64 * size_t(m_remoteFormat.bitsPerPixel / 8));
}

void zebEncodeZRLE::CodeSecondHalf(const zebPixelSource& source, const Rect& rect, int first, int end,
                                   SecondHalf& half)
{
    // A helper keeps its scratch and deflate state while it lives.
    thread_local TileScratch scratch;
    thread_local std::unique_ptr<rdr::ZlibPiece> piece;
    bool deflated = false;
    try {
        half.coded = std::make_unique<rdr::MemOutStream>(CodedBound(end - first));
        CodeTiles(source, rect, first, end, scratch, *half.coded);
        if (const rdr::MemOutStream* history = half.WaitForFirstHalf()) {
            if (!piece)
                piece = std::make_unique<rdr::ZlibPiece>();
            half.compressed = std::make_unique_for_overwrite<uint8_t[]>(piece->Bound(half.coded->length()));
            half.compressedLength = piece->Deflate(history->data(), history->length(), half.coded->data(),
                                                   half.coded->length(), half.compressed.get());
            deflated = true;
        }
    } catch (...) {
        // The encoding thread codes the half again itself.
    }
    half.Finish(deflated);
}

bool zebEncodeZRLE::EncodeTilesShared(const zebPixelSource& source, const Rect& rect, int tiles,
                                      rdr::OutStream& out)
{
    const int split = tiles / 2;
    auto second = std::make_shared<SecondHalf>();
    // The job may run after this rectangle, and this encoder, are gone: it
    // touches neither unless it takes the half while the rectangle waits.
    if (!m_workers->Offer([this, second, source, rect, split, tiles] {
            if (second->TakeForHelper())
                CodeSecondHalf(source, rect, split, tiles, *second);
        }))
        return false;
    struct SettleOnLeaving {
        SecondHalf& half;
        ~SettleOnLeaving() { half.Settle(); }
    };
    rdr::MemOutStream firstCoded(CodedBound(split));
    bool helped = false;
    {
        SettleOnLeaving settle{*second};
        CodeTiles(source, rect, 0, split, m_scratch, firstCoded);
        second->GiveFirstHalf(&firstCoded);
        m_zlibStream->WriteFlushed(firstCoded.data(), firstCoded.length());
        helped = second->Settle();
    }
    if (!helped) {
        CodeTiles(source, rect, split, tiles, m_scratch, *m_zlibStream);
        return true;
    }
    out.putBytes(second->compressed.get(), second->compressedLength);
    m_zlibStream->AppendHistory(second->coded->data(), second->coded->length());
    ++m_halvesFromHelpers;
    return true;
}

// The compressed data goes straight behind the rectangle's header and
// length. Its room is the worst case for the rectangle, which Encode has
// checked against the client buffer.
uint32_t zebEncodeZRLE::EncodeRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect)
{
    const size_t room = std::min<size_t>(WorstCaseFor(rect.width(), rect.height()), m_destinationCapacity) - 16;
    rdr::FixedOutStream out(destination + 16, room);
    m_zlibStream->setSink(&out);
    try {
        const int tiles = TileCount(rect);
        const bool worthSharing = rect.area() >= zebSharedPixels;
        if (!worthSharing || m_workers == nullptr || !EncodeTilesShared(source, rect, tiles, out))
            CodeTiles(source, rect, 0, tiles, m_scratch, *m_zlibStream);
        m_zlibStream->flushOut();
    } catch (rdr::Exception& error) {
        m_zlibStream->setSink(nullptr);
        theLog.Print(0, "zebencodezrle : ZRLE EncodeRect error:%s\n", error.str());
        return 0;
    }
    m_zlibStream->setSink(nullptr);
    WriteRectHeader(destination, rect, rfbEncodingZRLE);
    const uint32_t length = uint32_t(out.length());
    rfbbytes::Put32(destination + 12, length);
    return length + 16;
}
