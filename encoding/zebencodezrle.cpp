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
    // place: where the half's output may go in the client buffer, room
    // bytes of it, out of the way of the first half's output.
    void GiveFirstHalf(const rdr::MemOutStream* coded, uint8_t* place, size_t room)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        first = coded;
        outputPlace = place;
        outputRoom = room;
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

    // Set before the half is offered: where the helper codes its tiles
    // in the client buffer, at its end; nullptr when they get a block.
    uint8_t* tilePlace = nullptr;
    size_t tileRoom = 0;
    const rdr::MemOutStream* first = nullptr;
    uint8_t* outputPlace = nullptr;
    size_t outputRoom = 0;
    bool abandoned = false;
    bool deflated = false;
    // Written by the helper, read by the encoding thread once it is done.
    std::unique_ptr<rdr::MemOutStream> codedBlock;
    const uint8_t* coded = nullptr;
    size_t codedLength = 0;
    // Only when the output did not fit its place in the client buffer.
    std::unique_ptr<uint8_t[]> spill;
    const uint8_t* compressed = nullptr;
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

// The same in compressed pixels, as the tiles are coded: the estimates
// that choose a tile's coding leave out the extra length bytes of long
// runs, a few bytes past the raw size at the most.
size_t zebEncodeZRLE::TileDataBound(int tiles) const
{
    size_t cpixel = m_remoteFormat.bitsPerPixel / 8;
    if (cpixel == 4 && zrleCpixelFor(m_remoteFormat) != zrleCpixel::Whole)
        cpixel = 3;
    return size_t(tiles) * (1 + 64 + 64 * 64 * cpixel);
}

void zebEncodeZRLE::CodeSecondHalf(const zebPixelSource& source, const Rect& rect, int first, int end,
                                   SecondHalf& half)
{
    // A helper keeps its scratch and deflate state while it lives.
    thread_local TileScratch scratch;
    thread_local std::unique_ptr<rdr::ZlibPiece> piece;
    bool deflated = false;
    try {
        if (half.tilePlace != nullptr) {
            rdr::FixedOutStream tiles(half.tilePlace, half.tileRoom);
            CodeTiles(source, rect, first, end, scratch, tiles);
            half.coded = half.tilePlace;
            half.codedLength = tiles.length();
        } else {
            half.codedBlock = std::make_unique<rdr::MemOutStream>(CodedBound(end - first));
            CodeTiles(source, rect, first, end, scratch, *half.codedBlock);
            half.coded = half.codedBlock->data();
            half.codedLength = half.codedBlock->length();
        }
        if (const rdr::MemOutStream* history = half.WaitForFirstHalf()) {
            if (!piece)
                piece = std::make_unique<rdr::ZlibPiece>();
            // Deflated in its place, the half costs no block of its own
            // (a fresh one of this size is pages faulted in every band).
            const size_t bound = piece->Bound(half.codedLength);
            uint8_t* output = half.outputPlace;
            if (bound > half.outputRoom) {
                half.spill = std::make_unique_for_overwrite<uint8_t[]>(bound);
                output = half.spill.get();
            }
            half.compressedLength =
                piece->Deflate(history->data(), history->length(), half.coded, half.codedLength, output);
            half.compressed = output;
            deflated = true;
        }
    } catch (...) {
        // The encoding thread codes the half again itself.
    }
    half.Finish(deflated);
}

// The helper's tile data and output go into the client buffer, which is
// kept for the connection, rather than into blocks of their own: blocks of
// these sizes come fresh from the system for every band, and every page
// of them faults. The tile data takes the end of the room, the first
// half's output the start, the helper's output what lies between.
bool zebEncodeZRLE::EncodeTilesShared(const zebPixelSource& source, const Rect& rect, int tiles,
                                      rdr::OutStream& out)
{
    const int split = tiles / 2;
    auto second = std::make_shared<SecondHalf>();
    uint8_t* start = out.getptr();
    const size_t room = size_t(out.getend() - start);
    // Only where the first half's output surely fits in front of it.
    const size_t tileRoom = TileDataBound(tiles - split);
    if (tileRoom < room && m_zlibStream->FlushedBound(TileDataBound(split)) <= room - tileRoom) {
        second->tilePlace = start + (room - tileRoom);
        second->tileRoom = tileRoom;
    }
    uint8_t* const limit = second->tilePlace != nullptr ? second->tilePlace : out.getend();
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
    if (!m_firstHalfTiles || m_firstHalfTiles->capacity() < CodedBound(split))
        m_firstHalfTiles = std::make_unique<rdr::MemOutStream>(CodedBound(split));
    rdr::MemOutStream& firstCoded = *m_firstHalfTiles;
    firstCoded.rewind();
    bool helped = false;
    bool firstWritten = false;
    {
        SettleOnLeaving settle{*second};
        CodeTiles(source, rect, 0, split, m_scratch, firstCoded);
        // The first half's output is kept to the room it may take, so the
        // helper can write its own behind it at the same time. Should it
        // not fit in front of the helper's tile data, the helper is left
        // without its history and the half is coded here.
        const size_t bound = m_zlibStream->FlushedBound(firstCoded.length());
        const size_t available = size_t(limit - start);
        if (bound <= available || second->tilePlace == nullptr) {
            const size_t firstRoom = std::min(bound, available);
            rdr::FixedOutStream firstOut(start, firstRoom);
            second->GiveFirstHalf(&firstCoded, start + firstRoom, available - firstRoom);
            m_zlibStream->setSink(&firstOut);
            m_zlibStream->WriteFlushed(firstCoded.data(), firstCoded.length());
            m_zlibStream->setSink(&out);
            out.setptr(start + firstOut.length());
            firstWritten = true;
        }
        helped = second->Settle();
    }
    if (!helped) {
        if (!firstWritten)
            m_zlibStream->WriteFlushed(firstCoded.data(), firstCoded.length());
        CodeTiles(source, rect, split, tiles, m_scratch, *m_zlibStream);
        return true;
    }
    if (second->spill) {
        out.putBytes(second->compressed, second->compressedLength);
    } else {
        // From behind the first half's room to right behind its output.
        std::memmove(out.getptr(), second->compressed, second->compressedLength);
        out.setptr(out.getptr() + second->compressedLength);
    }
    m_zlibStream->AppendHistory(second->coded, second->codedLength);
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
