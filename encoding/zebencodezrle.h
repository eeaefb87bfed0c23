// zebEncodeZRLE: the ZRLE encoding (16). Rectangles are cut into 64 x 64
// tiles, each coded by zrleEncodeTile, and the tile data of every rectangle
// continues one zlib stream that lasts as long as this encoder; each
// rectangle ends with a sync flush so the viewer can inflate it completely.
//
// The encoder manager keeps one per viewer for the whole connection, so the
// stream is never restarted, even when the viewer switches encodings.
//
// Deflate at the default level is nearly all of the cost of a large
// rectangle, so one of zebSharedPixels pixels or more is split
// in two halves and the second is offered to a helper thread: the helper
// codes its tiles while this thread codes the first half, then deflates
// them on its own, with the first half as history, while this thread
// deflates the first half into the stream. If the helper has not started
// by then, this thread codes the second half itself. The bytes differ from
// a single pass, the pixels do not.
#pragma once

#include <cstdint>
#include <memory>

#include "encoding/rdroutstream.h"
#include "encoding/rdrzliboutstream.h"
#include "encoding/zebencoder.h"
#include "encoding/zebworkers.h"
#include "encoding/zrleencode.h"

class zebEncodeZRLE : public zebEncoder {
public:
    zebEncodeZRLE();
    ~zebEncodeZRLE() override;

    uint32_t BufferSizeFor(int width, int height) override;
    uint32_t EncodeRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect) override;
    void EndUpdate() override { m_firstHalfTiles.reset(); }

    // Where large rectangles find a helper; nullptr codes everything on
    // the calling thread. The shared helpers by default.
    void SetWorkers(zebWorkers* workers) { m_workers = workers; }
    // Rectangles whose second half a helper coded and deflated, so a test
    // can tell shared work from a single pass (the pixels are the same).
    uint64_t HalvesFromHelpers() const { return m_halvesFromHelpers; }

    // What coding a tile needs besides the pixels; one per thread.
    struct TileScratch {
        TileScratch();
        std::unique_ptr<uint8_t[]> tile;
        std::unique_ptr<TilePalette> palette;
    };

private:
    struct SecondHalf;

    template <typename Pixel, int CpixelSize, int CpixelOffset>
    void CodeTilesAs(const zebPixelSource& source, const Rect& rect, int first, int end, TileScratch& scratch,
                     rdr::OutStream& out);
    // Codes the tiles numbered first to end - 1 of rect (row by row).
    void CodeTiles(const zebPixelSource& source, const Rect& rect, int first, int end, TileScratch& scratch,
                   rdr::OutStream& out);
    size_t CodedBound(int tiles) const;
    // Room the tile data of tiles surely fits; coding more into it throws.
    size_t TileDataBound(int tiles) const;
    // false when no helper was free; nothing has been written then.
    bool EncodeTilesShared(const zebPixelSource& source, const Rect& rect, int tiles, rdr::OutStream& out);
    // On the helper, once it has taken the half.
    void CodeSecondHalf(const zebPixelSource& source, const Rect& rect, int first, int end, SecondHalf& half);

    TileScratch m_scratch;
    // Deflates into the rectangle's place in the client buffer; it has a
    // sink only while a rectangle is being encoded.
    std::unique_ptr<rdr::ZlibOutStream> m_zlibStream;
    // The first half's tile data of a shared rectangle, kept from one band
    // of an update to the next (a fresh block faults every page) and given
    // up when the update ends.
    std::unique_ptr<rdr::MemOutStream> m_firstHalfTiles;
    zebWorkers* m_workers;
    uint64_t m_halvesFromHelpers = 0;
};
