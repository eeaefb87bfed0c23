// zebEncodeHexT: the Hextile encoding (5). The rectangle is cut into 16 x 16
// tiles; each is sent raw or as a background plus small subrectangles, with
// background and foreground carried over from tile to tile.
//
// Every rectangle's output stays within BufferSizeFor of its size: a tile
// never uses more than its raw form (pixels + 1 byte) plus what earlier tiles
// of the rectangle saved, so writes are bounded whatever the picture.
//
// A rectangle of eight times zebSharedPixels pixels or more (more than a
// 64-row band of a screen 3840 wide) and two rows of tiles is coded in two
// halves of tile rows: a helper thread codes the lower half into a buffer
// of its own while this thread codes the upper one, and the lower half
// follows it. The lower half starts afresh, stating its background
// (and foreground) again; if no helper has started it by the time the upper
// half is done, this thread codes it itself.
#pragma once

#include <cstdint>
#include <vector>

#include "encoding/zebencoder.h"
#include "encoding/zebworkers.h"

class zebEncodeHexT : public zebEncoder {
public:
    // Subencoding bits of a tile.
    static constexpr uint8_t Raw = 1;
    static constexpr uint8_t BackgroundSpecified = 2;
    static constexpr uint8_t ForegroundSpecified = 4;
    static constexpr uint8_t AnySubrects = 8;
    static constexpr uint8_t SubrectsColoured = 16;

    zebEncodeHexT() : m_workers(&zebWorkers::Shared()) {}
    // Where large rectangles find a helper; nullptr codes everything on the
    // calling thread. The shared helpers by default.
    void SetWorkers(zebWorkers* workers) { m_workers = workers; }

    uint32_t BufferSizeFor(int width, int height) override;
    uint32_t CountRects(const Rect& rect) override;
    uint32_t EncodeRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect) override;

    virtual uint32_t EncodeTiles8(const zebPixelSource& source, uint8_t* destination, int x, int y, int width,
                                  int height);
    virtual uint32_t EncodeTiles16(const zebPixelSource& source, uint8_t* destination, int x, int y, int width,
                                   int height);
    virtual uint32_t EncodeTiles32(const zebPixelSource& source, uint8_t* destination, int x, int y, int width,
                                   int height);

private:
    struct LowerHalf;

    // The tiles of rect, without the header, in the viewer's pixel size.
    uint32_t EncodeTilesOf(const zebPixelSource& source, uint8_t* destination, const Rect& rect);
    // 0 when no helper would take the lower half.
    uint32_t EncodeHalves(const zebPixelSource& source, uint8_t* destination, const Rect& rect);
    template <typename Pixel>
    uint32_t EncodeTiles(const zebPixelSource& source, uint8_t* destination, int x, int y, int width, int height);

    zebWorkers* m_workers;
    // The helper's output for the lower half: written only while EncodeRect
    // waits for it, so one per encoder is enough.
    std::vector<uint8_t> m_lowerOutput;
};

// What ClassifyTile finds in a tile of packed pixels.
template <typename Pixel>
struct hextileTileClass {
    bool solid;
    bool mono;
    Pixel background;
    Pixel foreground;
};

// Colour 1 is the first pixel; the scan stops at a third colour, so the
// background (the more frequent of the first two, the second on a tie) may be
// chosen on a prefix of the tile.
template <typename Pixel>
hextileTileClass<Pixel> ClassifyTile(const Pixel* pixels, int count);

// true when more than most pixels differ from the background and from
// their left and upper neighbours. Each such pixel is the top-left corner
// of a subrectangle of its own (a subrectangle holding it and not starting
// there would hold one of those neighbours, of the same colour), so their
// count is a lower bound of the subrectangles the search finds. Only tiles
// whose first row has more than most / height are counted; false for the
// others.
template <typename Pixel>
bool MoreCornersThan(const Pixel* pixels, int width, int height, Pixel background, int most);

// Writes the count byte and the subrectangles of a tile from out, painting
// them over with the background; returns the bytes written, or 0 when they
// would exceed byteLimit (the tile may then be painted in part, or not at all).
template <typename Pixel>
int EncodeSubrects(Pixel* pixels, int width, int height, Pixel background, bool mono, uint8_t* out,
                   int byteLimit);
