// Hextile encoding.
#include "encoding/zebencodehext.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "encoding/zebbytes.h"
#include "encoding/zebencoderresubrect.h"

// The lower half of a shared rectangle (see zebHelperPart) and the length
// of the helper's output.
struct zebEncodeHexT::LowerHalf : zebHelperPart {
    // Filled in by the helper's Finish call and read by EncodeHalves only after Settle has
    // returned true.
    uint32_t length = 0;
};

template <typename Pixel>
hextileTileClass<Pixel> ClassifyTile(const Pixel* pixels, int count)
{
    hextileTileClass<Pixel> result{true, true, pixels[0], pixels[0]};
    const Pixel colour1 = pixels[0];
    Pixel colour2 = colour1;
    bool haveColour2 = false;
    // Solid runs of the first colour are the common case, and long on a flat
    // background: after a few pixels they are compared in wide words.
    int i = 1;
    while (i < count && i < 8 && pixels[i] == colour1)
        ++i;
    if (i == 8)
        i = int(FirstPixelOtherThan(pixels + i, pixels + count, colour1) - pixels);
    int count1 = i, count2 = 0;
    for (; i < count; ++i) {
        const Pixel pixel = pixels[i];
        if (pixel == colour1) {
            ++count1;
            continue;
        }
        if (!haveColour2) {
            result.solid = false;
            colour2 = pixel;
            haveColour2 = true;
        }
        if (pixel == colour2) {
            ++count2;
        } else {
            result.mono = false;
            break;
        }
    }
    if (count1 > count2) {
        result.background = colour1;
        result.foreground = colour2;
    } else {
        result.background = colour2;
        result.foreground = colour1;
    }
    return result;
}

namespace {

// The rows below the first of a tile 16 pixels wide, 16 bytes of them at
// a time: a photograph's tiles are all counted, and one at a time the
// count was a fifth of a repaint's CPU. Every corner is counted as the
// pixel-at-a-time form counts it; only the check against most comes per row.
template <typename Pixel>
bool MoreCornersAcross16(const Pixel* pixels, int height, Pixel background, int corners, int most)
{
    typedef Pixel Lanes __attribute__((vector_size(16)));
    constexpr int perVector = int(16 / sizeof(Pixel));
    constexpr int vectors = 16 / perVector;
    const Lanes backgrounds = Lanes{} + background;
    // The first pixel of a row has no left neighbour to be equal to.
    Lanes firstPixel = {};
    firstPixel[0] = Pixel(~Pixel(0));
    auto load = [](const Pixel* from) {
        Lanes lanes;
        std::memcpy(&lanes, from, sizeof lanes);
        return lanes;
    };
    for (int y = 1; y < height; ++y) {
        if (corners > most)
            return true;
        const Pixel* row = pixels + y * 16;
        Lanes found = {};
        for (int v = 0; v < vectors; ++v) {
            const Pixel* at = row + v * perVector;
            const Lanes pixel = load(at);
            // The left neighbours of a row's first pixels end the row above.
            const Lanes differsLeft = Lanes(pixel != load(at - 1)) | (v == 0 ? firstPixel : Lanes{});
            found -= Lanes(pixel != backgrounds) & Lanes(pixel != load(at - 16)) & differsLeft;
        }
        for (int lane = 0; lane < perVector; ++lane)
            corners += int(found[lane]);
    }
    return corners > most;
}

}  // namespace

template <typename Pixel>
bool MoreCornersThan(const Pixel* pixels, int width, int height, Pixel background, int most)
{
    // The tests are combined without branches: on a many-coloured tile
    // their outcome is as good as random.
    int corners = 0;
    for (int x = 0; x < width; ++x)
        corners += (pixels[x] != background) & (x == 0 || pixels[x] != pixels[x - 1]);
    // A tile whose first row has few, a gradient or a window's edge, is
    // not worth counting: its subrectangles most likely fit, and counting
    // would only add to the search.
    if (corners * height <= most)
        return false;
    if (width == 16)
        return MoreCornersAcross16(pixels, height, background, corners, most);
    for (int y = 1; y < height; ++y) {
        // Checked once a row: a photograph's tile is given up after a few.
        if (corners > most)
            return true;
        const Pixel* row = pixels + y * width;
        const Pixel* above = row - width;
        corners += (row[0] != background) & (row[0] != above[0]);
        for (int x = 1; x < width; ++x)
            corners += (row[x] != background) & (row[x] != row[x - 1]) & (row[x] != above[x]);
    }
    return corners > most;
}

template <typename Pixel>
int EncodeSubrects(Pixel* pixels, int width, int height, Pixel background, bool mono, uint8_t* out,
                   int byteLimit)
{
    const int rawSize = width * height * int(sizeof(Pixel));
    const int limit = std::min(rawSize, byteLimit);
    const int subrectSize = mono ? 2 : int(sizeof(Pixel)) + 2;
    if (limit < 1)
        return 0;
    // A tile of many colours that cannot fit is known before the search,
    // which would otherwise find most of its subrectangles one by one
    // before running out of room. Two-colour tiles (text) nearly always
    // fit, and skip the count.
    if (!mono && MoreCornersThan(pixels, width, height, background, (limit - 1) / subrectSize))
        return 0;
    int length = 1, count = 0;
    const bool fits = rfb::ForEachSubrect(pixels, width, height, background,
                                          [&](int x, int y, Pixel colour, rfb::SubrectSize size) {
        if (length + subrectSize > limit)
            return false;
        if (!mono) {
            rfb::PutPixel(out + length, colour);
            length += sizeof(Pixel);
        }
        out[length++] = uint8_t(x << 4 | y);
        out[length++] = uint8_t((size.width - 1) << 4 | (size.height - 1));
        ++count;
        return true;
    });
    if (!fits)
        return 0;
    out[0] = uint8_t(count);
    return length;
}

uint32_t zebEncodeHexT::BufferSizeFor(int width, int height)
{
    // One byte per tile is added for the subencoding. Shifting and adding 1 covers a partial last
    // tile: a width of 17 gives 2.
    return zebEncoder::BufferSizeFor(width, height) + uint32_t((width >> 4) + 1) * uint32_t((height >> 4) + 1);
}

uint32_t zebEncodeHexT::CountRects(const Rect&) { return 1; }

namespace {

// Hextile codes a 1920 x 64 band of a picture in about a tenth of a
// millisecond, of a terminal in a quarter: about what handing half of it
// to a helper costs in wake-ups and copying. Only rectangles of several
// such bands are shared, so that the helper saves time rather than spending
// CPU on its hand-off.
constexpr int64_t HextileSharedPixels = 8 * zebSharedPixels;

}  // namespace

uint32_t zebEncodeHexT::EncodeRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect)
{
    WriteRectHeader(destination, rect, rfbEncodingHextile);
    uint8_t* tiles = destination + rfbRectHeaderSize;
    const bool worthSharing = rect.area() >= HextileSharedPixels && rect.height() > 16;
    const uint32_t shared = worthSharing && m_workers ? EncodeHalves(source, tiles, rect) : 0;
    return (shared > 0 ? shared : EncodeTilesOf(source, tiles, rect)) + rfbRectHeaderSize;
}

uint32_t zebEncodeHexT::EncodeTilesOf(const zebPixelSource& source, uint8_t* destination, const Rect& rect)
{
    const int x = rect.x1, y = rect.y1, width = rect.width(), height = rect.height();
    switch (m_remoteFormat.bitsPerPixel) {
    case 8:
        return EncodeTiles8(source, destination, x, y, width, height);
    case 16:
        return EncodeTiles16(source, destination, x, y, width, height);
    default:
        return EncodeTiles32(source, destination, x, y, width, height);
    }
}

// Each half stays within its own raw size plus a byte per tile, so the two
// together stay within the rectangle's.
uint32_t zebEncodeHexT::EncodeHalves(const zebPixelSource& source, uint8_t* destination, const Rect& rect)
{
    // The split is rounded up to whole tile rows, so both halves keep the tile grid of a single
    // pass: height 200 gives 112 rows above and 88 below.
    const int upperRows = (rect.height() / 2 + 15) / 16 * 16;
    const Rect upper(rect.x1, rect.y1, rect.x2, rect.y1 + upperRows);
    const Rect lower(rect.x1, upper.y2, rect.x2, rect.y2);
    // Sized before the job is offered, since a later resize could move the storage that
    // lowerOutput points to.
    m_lowerOutput.resize(BufferSizeFor(lower.width(), lower.height()));
    uint8_t* lowerOutput = m_lowerOutput.data();
    // Shared ownership keeps this state alive for a job that runs late and still has to ask
    // whether it may take the half.
    auto half = std::make_shared<LowerHalf>();
    // The job may run after this rectangle, and this encoder, are gone: it
    // touches neither unless it takes the half while the rectangle waits.
    if (!m_workers->Offer([this, half, source, lower, lowerOutput] {
            if (half->TakeForHelper()) {
                const uint32_t length = EncodeTilesOf(source, lowerOutput, lower);
                half->Finish([&half = *half, length] { half.length = length; });
            }
        }))
        return 0;
    const uint32_t upperLength = EncodeTilesOf(source, destination, upper);
    // No helper took the half, so it is coded here directly behind the upper one, without a copy.
    if (!half->Settle())
        return upperLength + EncodeTilesOf(source, destination + upperLength, lower);
    // The helper could not write here itself: where the lower half begins depends on the upper
    // half's length.
    std::memcpy(destination + upperLength, lowerOutput, half->length);
    return upperLength + half->length;
}

// With a helper at work, two threads can be inside these methods on the same encoder. The carried
// colours, the budget and the tile pixels are therefore locals of EncodeTiles, not members.
uint32_t zebEncodeHexT::EncodeTiles8(const zebPixelSource& source, uint8_t* destination, int x, int y, int width,
                                     int height)
{
    return EncodeTiles<uint8_t>(source, destination, x, y, width, height);
}

uint32_t zebEncodeHexT::EncodeTiles16(const zebPixelSource& source, uint8_t* destination, int x, int y, int width,
                                      int height)
{
    return EncodeTiles<uint16_t>(source, destination, x, y, width, height);
}

uint32_t zebEncodeHexT::EncodeTiles32(const zebPixelSource& source, uint8_t* destination, int x, int y, int width,
                                      int height)
{
    return EncodeTiles<uint32_t>(source, destination, x, y, width, height);
}

// Budget: the raw form of every tile so far (pixels + subencoding byte).
// A tile that would push the output past it goes raw, which costs exactly
// its share, so the rectangle never exceeds raw pixels + one byte per tile.
template <typename Pixel>
uint32_t zebEncodeHexT::EncodeTiles(const zebPixelSource& source, uint8_t* destination, int x, int y, int width,
                                    int height)
{
    Pixel tile[16 * 16];
    uint8_t* out = destination;
    int64_t budget = 0;
    Pixel background = 0, foreground = 0;
    bool backgroundValid = false, foregroundValid = false;
    for (int ty = y; ty < y + height; ty += 16) {
        for (int tx = x; tx < x + width; tx += 16) {
            const int w = std::min(16, x + width - tx), h = std::min(16, y + height - ty);
            const Rect tileRect(tx, ty, tx + w, ty + h);
            const int rawSize = w * h * int(sizeof(Pixel));
            // Grows before the tile is coded. A full 8-bit tile adds 257; if it is solid and takes
            // 2 bytes, the other 255 are left for later tiles.
            budget += rawSize + 1;
            TranslateRect(source, reinterpret_cast<uint8_t*>(tile), tileRect);
            // The byte is reserved now and its bits are added as the parts of the tile are
            // written.
            uint8_t* subencoding = out++;
            *subencoding = 0;
            const hextileTileClass<Pixel> found = ClassifyTile(tile, w * h);
            if (!backgroundValid || background != found.background) {
                *subencoding |= BackgroundSpecified;
                rfb::PutPixel(out, found.background);
                out += sizeof(Pixel);
                background = found.background;
                backgroundValid = true;
            }
            // A solid tile in the carried background costs just its zero byte, and the carried
            // foreground stays valid.
            if (found.solid)
                continue;
            *subencoding |= AnySubrects;
            if (!found.mono) {
                *subencoding |= SubrectsColoured;
                // After a coloured tile the next mono tile has to state its foreground again, even
                // if it is the same as before.
                foregroundValid = false;
            } else if (!foregroundValid || foreground != found.foreground) {
                *subencoding |= ForegroundSpecified;
                rfb::PutPixel(out, found.foreground);
                out += sizeof(Pixel);
                foreground = found.foreground;
                foregroundValid = true;
            }
            // What remains after the subencoding byte and any colours. Those fit by themselves, as
            // a tile that is not solid has at least two pixels. A first full 8-bit mono tile has
            // 257 - 3 = 254 bytes left for its subrectangles.
            const int64_t room = budget - (out - destination);
            const int length = EncodeSubrects(tile, w, h, found.background, found.mono, out,
                                              int(std::min<int64_t>(room, rawSize)));
            if (length > 0) {
                out += length;
                continue;
            }
            // A raw tile carries no colours forward, so the next tile states its own. The colours
            // just written for this tile are overwritten by its pixels.
            backgroundValid = foregroundValid = false;
            *subencoding = Raw;
            // The search painted over the tile, so the pixels are translated
            // again, straight into the output.
            out = subencoding + 1;
            TranslateRect(source, out, tileRect);
            out += rawSize;
        }
    }
    return uint32_t(out - destination);
}

template hextileTileClass<uint8_t> ClassifyTile(const uint8_t*, int);
template hextileTileClass<uint16_t> ClassifyTile(const uint16_t*, int);
template hextileTileClass<uint32_t> ClassifyTile(const uint32_t*, int);
template bool MoreCornersThan(const uint8_t*, int, int, uint8_t, int);
template bool MoreCornersThan(const uint16_t*, int, int, uint16_t, int);
template bool MoreCornersThan(const uint32_t*, int, int, uint32_t, int);
template int EncodeSubrects(uint8_t*, int, int, uint8_t, bool, uint8_t*, int);
template int EncodeSubrects(uint16_t*, int, int, uint16_t, bool, uint8_t*, int);
template int EncodeSubrects(uint32_t*, int, int, uint32_t, bool, uint8_t*, int);
