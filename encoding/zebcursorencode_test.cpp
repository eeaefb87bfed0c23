// The pointer's pseudo-rectangles byte for byte: pixels in the viewer's
// format and byte order, mask rows padded to bytes, the two colours, and
// pictures no viewer can take sent as no pointer.
#include <gtest/gtest.h>

#include <vector>

#include "encoding/zebcursorencode.h"

namespace {

using Bytes = std::vector<uint8_t>;

PixelFormat Format(int bits, bool bigEndian, int redMax, int greenMax, int blueMax, int redShift, int greenShift,
                   int blueShift) {
    PixelFormat format;
    format.bitsPerPixel = uint8_t(bits);
    format.depth = uint8_t(bits == 32 ? 24 : bits);
    format.bigEndian = bigEndian ? 1 : 0;
    format.trueColour = 1;
    format.redMax = uint16_t(redMax), format.greenMax = uint16_t(greenMax), format.blueMax = uint16_t(blueMax);
    format.redShift = uint8_t(redShift), format.greenShift = uint8_t(greenShift), format.blueShift = uint8_t(blueShift);
    return format;
}

Bytes Header(int x, int y, int w, int h, int32_t encoding) {
    const uint32_t e = uint32_t(encoding);
    return {uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y), uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8),
            uint8_t(h), uint8_t(e >> 24), uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)};
}

Bytes Join(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// 9 x 2: the mask's rows take two bytes each. Row 0 is opaque red, green,
// then transparent; row 1 half-transparent white (premultiplied) and then
// opaque blue.
zebPointerPicture NineByTwo() {
    zebPointerPicture picture;
    picture.width = 9, picture.height = 2, picture.hotX = 4, picture.hotY = 1;
    picture.argb = {0xFFFF0000, 0xFF00FF00, 0, 0, 0, 0, 0, 0, 0xFFFF0000,
                    0x80808080, 0x7F7F7F7F, 0xFF0000FF, 0, 0, 0, 0, 0, 0xFF0000FF};
    return picture;
}

TEST(CursorEncode, ShapeWithMaskInEachFormat) {
    const zebPointerPicture picture = NineByTwo();
    const Bytes mask = {0xC0, 0x80, 0xA0, 0x80};  // shown from half opacity on
    struct Case {
        const char* name;
        PixelFormat format;
        Bytes red, green, blue, white, none;
    } cases[] = {
        {"32 LE", Format(32, false, 255, 255, 255, 16, 8, 0), {0, 0, 0xFF, 0}, {0, 0xFF, 0, 0}, {0xFF, 0, 0, 0},
         {0xFF, 0xFF, 0xFF, 0}, {0, 0, 0, 0}},
        {"32 BE", Format(32, true, 255, 255, 255, 16, 8, 0), {0, 0xFF, 0, 0}, {0, 0, 0xFF, 0}, {0, 0, 0, 0xFF},
         {0, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0}},
        {"16 BE 565", Format(16, true, 31, 63, 31, 11, 5, 0), {0xF8, 0}, {0x07, 0xE0}, {0, 0x1F}, {0xFF, 0xFF}, {0, 0}},
        {"8 BGR233", Format(8, false, 7, 7, 3, 0, 3, 6), {0x07}, {0x38}, {0xC0}, {0xFF}, {0}},
    };
    for (const Case& c : cases) {
        Bytes expected = Header(4, 1, 9, 2, rfbEncodingCursorWithMask);
        const Bytes* row0[9] = {&c.red, &c.green, &c.none, &c.none, &c.none, &c.none, &c.none, &c.none, &c.red};
        const Bytes* row1[9] = {&c.white, &c.white, &c.blue, &c.none, &c.none, &c.none, &c.none, &c.none, &c.blue};
        for (const Bytes* pixel : row0) expected = Join(expected, *pixel);
        for (const Bytes* pixel : row1) expected = Join(expected, *pixel);
        expected = Join(expected, mask);
        Bytes out;
        zebAppendCursorWithMask(out, picture, c.format, nullptr);
        EXPECT_EQ(out, expected) << c.name;
    }
}

TEST(CursorEncode, ColourMapViewerGetsTheNearestEntry) {
    zebPointerPicture picture;
    picture.width = 2, picture.height = 1;
    picture.argb = {0xFF102030, 0xFFF0E0D0};
    uint8_t palette[256 * 4] = {};
    palette[7 * 4 + 0] = 0x30, palette[7 * 4 + 1] = 0x20, palette[7 * 4 + 2] = 0x11;  // blue, green, red
    palette[9 * 4 + 0] = 0xD0, palette[9 * 4 + 1] = 0xE0, palette[9 * 4 + 2] = 0xF0;
    PixelFormat mapped = Format(8, false, 0, 0, 0, 0, 0, 0);
    mapped.trueColour = 0;
    Bytes out;
    zebAppendCursorWithMask(out, picture, mapped, palette);
    EXPECT_EQ(out, Join(Header(0, 0, 2, 1, rfbEncodingCursorWithMask), {7, 9, 0xC0}));
}

TEST(CursorEncode, TwoColourCursorTakesTheDarkestAndLightestShownColours) {
    Bytes out;
    zebAppendTwoColourCursor(out, NineByTwo());
    // Blue is darkest, white lightest; by luminance red is nearer the dark
    // end and green the light one.
    const Bytes body = {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  // foreground, background
                        0x80, 0x80, 0x20, 0x80,              // bitmap: 1 = foreground
                        0xC0, 0x80, 0xA0, 0x80};             // mask
    EXPECT_EQ(out, Join(Header(4, 1, 9, 2, rfbEncodingTwoColourCursor), body));
}

TEST(CursorEncode, PicturesNoViewerCanTakeGoAsNoPointer) {
    zebPointerPicture hidden;
    zebPointerPicture huge;
    huge.width = huge.height = 300;
    huge.argb.assign(size_t(300) * 300, 0xFF000000);
    zebPointerPicture short_data = NineByTwo();
    short_data.argb.pop_back();
    zebPointerPicture hot_outside = NineByTwo();
    hot_outside.hotX = 40, hot_outside.hotY = -3;
    for (const zebPointerPicture* picture : {&hidden, &huge, &short_data}) {
        Bytes rich, two;
        zebAppendCursorWithMask(rich, *picture, Format(32, false, 255, 255, 255, 16, 8, 0), nullptr);
        zebAppendTwoColourCursor(two, *picture);
        EXPECT_EQ(rich, Header(0, 0, 0, 0, rfbEncodingCursorWithMask));
        EXPECT_EQ(two, Header(0, 0, 0, 0, rfbEncodingTwoColourCursor));
    }
    Bytes clamped;
    zebAppendTwoColourCursor(clamped, hot_outside);
    EXPECT_EQ(Bytes(clamped.begin(), clamped.begin() + 12), Header(8, 0, 9, 2, rfbEncodingTwoColourCursor));
}

TEST(CursorEncode, Position) {
    Bytes out;
    zebAppendPointerPosition(out, 300, 7);
    EXPECT_EQ(out, Header(300, 7, 0, 0, rfbEncodingPointerPosition));
}

}  // namespace
