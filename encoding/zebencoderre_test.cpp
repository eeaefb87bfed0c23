// Byte-exact RRE and CoRRE output, piece cutting and the piece-size search.
#include <gtest/gtest.h>

#include <vector>

#include "encoding/zebencodecorre.h"
#include "encoding/zebencoderre.h"
#include "tests/support/zebencoders_testkit.h"

using namespace encodertest;

namespace {

using Bytes = std::vector<uint8_t>;

// An encoder whose viewer has the local format, so pixels pass unchanged.
template <typename Encoder>
struct Fixture {
    Encoder encoder;
    Picture picture;
    Bytes buffer;
    // Both formats are set before BufferSizeFor, so the buffer is sized for the pixel width that
    // EncodeRect will write.
    Fixture(const PixelFormat& format, int w, int h) : picture(w, h, format.bitsPerPixel / 8)
    {
        encoder.SetLocalPixelFormat(format, w, h);
        encoder.SetRemotePixelFormat(format);
        buffer.resize(encoder.BufferSizeFor(w, h));
    }
    // Calls EncodeRect directly, which is not told the buffer's size, and returns only the bytes
    // it reports as written.
    Bytes Encode(const Rect& rect)
    {
        const uint32_t length = encoder.EncodeRect(encoder.ScreenSource(picture.bytes.data()), buffer.data(), rect);
        return Bytes(buffer.begin(), buffer.begin() + length);
    }
};

// The 12 bytes ahead of each rectangle's data: x, y, width and height as 16-bit values, high byte
// first (300 becomes 1, 44), then a 32-bit encoding. Only the low byte of encoding is kept, so it
// must be between 0 and 255.
Bytes Header(int x, int y, int w, int h, int encoding)
{
    return {uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y), uint8_t(w >> 8), uint8_t(w),
            uint8_t(h >> 8), uint8_t(h), 0, 0, 0, uint8_t(encoding)};
}

Bytes Concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr uint8_t A = 0x11, B = 0x22;

template <typename Encoder>
void PaintBlockOnBackground(Fixture<Encoder>& f)
{
    f.picture.FillRect(0, 0, 10, 10, A);
    f.picture.FillRect(3, 3, 2, 2, B);
}

}  // namespace

TEST(RRE, BlockOnBackground)
{
    Fixture<zebEncodeRRE> f(Local8ColourMap, 10, 10);
    PaintBlockOnBackground(f);
    // Behind the header come the 32-bit count 1, the background A and one subrectangle: colour B,
    // then x, y, width and height in two bytes each. That makes 12 + 4 + 1 + 9 = 26 bytes.
    EXPECT_EQ(f.Encode(Rect(0, 0, 10, 10)),
              Concat(Header(0, 0, 10, 10, 2), {0, 0, 0, 1, A, B, 0, 3, 0, 3, 0, 2, 0, 2}));
}

TEST(CoRRE, BlockOnBackground)
{
    Fixture<zebEncodeCoRRE> f(Local8ColourMap, 10, 10);
    PaintBlockOnBackground(f);
    EXPECT_EQ(f.Encode(Rect(0, 0, 10, 10)), Concat(Header(0, 0, 10, 10, 4), {0, 0, 0, 1, A, B, 3, 3, 2, 2}));
}

TEST(RRE, OneColourAndTheByteLimitOfTinyRectangles)
{
    Fixture<zebEncodeRRE> f(Local8ColourMap, 4, 4);
    f.picture.FillRect(0, 0, 4, 4, A);
    // The translation buffer holds 16 bytes, so the limit is 0: a one-colour
    // rectangle is still RRE, anything with a subrectangle goes Raw.
    EXPECT_EQ(f.Encode(Rect(0, 0, 4, 4)), Concat(Header(0, 0, 4, 4, 2), {0, 0, 0, 0, A}));
    f.picture.Set(1, 1, B);
    const Bytes raw = f.Encode(Rect(0, 0, 4, 4));
    // One subrectangle would need 4 + 1 + 9 = 14 bytes, still fewer than the 16 raw ones, so it is
    // the byte limit and not the raw size that decides for Raw here.
    ASSERT_EQ(raw.size(), 12u + 16u);
    EXPECT_EQ(Bytes(raw.begin(), raw.begin() + 12), Header(0, 0, 4, 4, 0));
}

// A screen of a pixel or two has a client buffer with room for Raw alone,
// less than the RRE count and background need.
TEST(RRE, ScreensOfAPixelOrTwoGoRawInsideTheirBuffer)
{
    const struct {
        PixelFormat format;
        int w, h;
    } cases[] = {{Local32, 1, 1}, {Local32, 2, 1}, {ViewerFormats()[2].format, 1, 2}, {Local8ColourMap, 2, 2}};
    for (const auto& c : cases) {
        Fixture<zebEncodeRRE> f(c.format, c.w, c.h);
        f.picture.FillRect(0, 0, c.w, c.h, 0x123456);
        // Encode, unlike the EncodeRect used by the fixture, is told the buffer's size. At 1 x 1
        // with 32 bits the pixels take 4 bytes, while an RRE count and background need 8.
        const uint32_t length =
            f.encoder.Encode(f.encoder.ScreenSource(f.picture.bytes.data()), f.buffer.data(), uint32_t(f.buffer.size()),
                             Rect(0, 0, c.w, c.h));
        EXPECT_LE(length, f.buffer.size()) << c.w << "x" << c.h << " at " << int(c.format.bitsPerPixel);
        ASSERT_GE(length, 12u);
        EXPECT_EQ(Bytes(f.buffer.begin(), f.buffer.begin() + 12), Header(0, 0, c.w, c.h, 0));
    }
}

TEST(RRE, WidePixelsTakeTheTopLeftPixelAsBackground)
{
    Fixture<zebEncodeRRE> f(Local32, 10, 10);
    f.picture.FillRect(0, 0, 10, 10, 0x0000BB);
    f.picture.Set(0, 0, 0x0000AA);
    // 99 of the 100 pixels are 0xBB, yet the first one, 0xAA, is the background. The search meets
    // (1, 0) first and takes a 9 x 10 block. Because that block is then painted over, the run
    // starting at (0, 1) is one pixel wide and 9 deep; unpainted it would have been 10 wide.
    const Bytes expected = Concat(Header(0, 0, 10, 10, 2), {0, 0, 0, 2, 0xAA, 0, 0, 0,                // background
                                                            0xBB, 0, 0, 0, 0, 1, 0, 0, 0, 9, 0, 10,  // columns 1-9
                                                            0xBB, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 9});  // column 0
    EXPECT_EQ(f.Encode(Rect(0, 0, 10, 10)), expected);
}

TEST(CoRRE, CutsIntoPiecesOfTheMaximumSize)
{
    Fixture<zebEncodeCoRRE> f(Local8ColourMap, 100, 30);
    ASSERT_EQ(f.encoder.MaxWidth(), 24u);
    // 100 pixels in steps of 24 give 5 columns, the last 4 wide; 30 rows give 2 bands, the second
    // 6 high.
    EXPECT_EQ(f.encoder.CountRects(Rect(0, 0, 100, 30)), 10u);
    const Bytes out = f.Encode(Rect(0, 0, 100, 30));
    const int widths[] = {24, 24, 24, 24, 4};
    size_t position = 0;
    for (int piece = 0; piece < 10; ++piece) {
        const int x = (piece % 5) * 24, y = piece < 5 ? 0 : 24;
        const int w = widths[piece % 5], h = piece < 5 ? 24 : 6;
        ASSERT_LE(position + 17, out.size());
        EXPECT_EQ(Bytes(out.begin() + position, out.begin() + position + 12), Header(x, y, w, h, 4)) << piece;
        position += 17;  // one colour: count and background
    }
    EXPECT_EQ(position, out.size());
}

TEST(CoRRE, OnlySplitRectanglesStepThePieceSize)
{
    Fixture<zebEncodeCoRRE> f(Local8ColourMap, 100, 30);
    f.Encode(Rect(0, 0, 10, 10));
    f.encoder.CountRects(Rect(0, 0, 10, 10));
    EXPECT_EQ(f.encoder.MaxWidth(), 24u);
    // 100 x 30 exceeds the limit of 24 both ways, so this one is cut, unlike the 10 x 10
    // rectangles before it.
    f.Encode(Rect(0, 0, 100, 30));
    f.encoder.CountRects(Rect(0, 0, 10, 10));
    // The first period always counts as no worse, and the first step is +1.
    EXPECT_EQ(f.encoder.MaxWidth(), 25u);
    EXPECT_EQ(f.encoder.MaxHeight(), 25u);
}

// However long the search runs, the limits stay in range and every count
// matches the pieces sent.
TEST(CoRRE, SearchStaysInRangeAndCountsMatch)
{
    constexpr int w = 300, h = 40;
    Fixture<zebEncodeCoRRE> f(Local32, w, h);
    const Picture noise = Noise(w, h, 3), text = Text(w, h, 4);
    viewer::RfbDecoder decoder;
    decoder.Resize(w, h);
    decoder.SetPixelFormat(ToViewer(Local32));
    for (int i = 0; i < 1500; ++i) {
        // The content changes every 50 rounds, so the search has to adapt to a cost per pixel that
        // keeps shifting. Encode fetches the pixel pointer anew each time, which makes replacing
        // the picture's storage harmless.
        f.picture = (i / 50) % 2 ? noise : text;
        const Rect rect(i % 7, 0, w - i % 5, h - i % 3);
        const uint32_t count = f.encoder.CountRects(rect);
        ASSERT_GE(f.encoder.MaxWidth(), 8u);
        // 255 is the largest size that fits CoRRE's single-byte subrectangle geometry.
        ASSERT_LE(f.encoder.MaxWidth(), 255u);
        ASSERT_GE(f.encoder.Threshold(), 5);
        ASSERT_LE(f.encoder.Threshold(), 95);
        const Bytes out = f.Encode(rect);
        ASSERT_EQ(DecodeAll(decoder, out.data(), out.size(), count), "") << i;
    }
}

TEST(CoRRE, PieceLimitsAreKeptInRange)
{
    zebEncodeCoRRE encoder;
    encoder.SetPieceLimit(256, 3);  // 256 mod 256 is 0
    EXPECT_EQ(encoder.MaxWidth(), 8u);
    EXPECT_EQ(encoder.MaxHeight(), 8u);
    encoder.SetPieceLimit(300, 200);
    EXPECT_EQ(encoder.MaxWidth(), 44u);
    EXPECT_EQ(encoder.MaxHeight(), 200u);
}

TEST(GetBgColour, MostFrequentByteFirstToReachTheCount)
{
    const uint8_t pixels[] = {5, 7, 7, 5, 9};
    EXPECT_EQ(getBgColour(pixels, 5, 8), 7u);  // 7 reached 2 before 5 did
    // The value 2 occurs three times, but pixels wider than 8 bits take the first one without
    // counting.
    const uint16_t wide[] = {1, 2, 2, 2};
    EXPECT_EQ(getBgColour(reinterpret_cast<const uint8_t*>(wide), 4, 16), 1u);
}
