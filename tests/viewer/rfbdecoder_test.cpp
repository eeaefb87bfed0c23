// The decoder against hand-made protocol bytes, independent of the server.
#include "tests/viewer/rfbdecoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

using viewer::MemorySource;
using viewer::PixelFormat;
using viewer::RfbDecoder;
using Bytes = std::vector<uint8_t>;

namespace {

// Feeds hand-built byte sequences to the decoder and checks the resulting pixels, so an expected
// value here never depends on an encoder. Make builds a sized decoder with a pixel format, and
// Decode wraps the bytes in a MemorySource and runs one rectangle through DecodeRect. For ZRLE,
// Deflater first compresses the tile bytes and adds the length prefix. Most tests use an 8-bit
// format because a pixel is then a single byte and the payloads stay readable.
PixelFormat Format8()
{
    PixelFormat f;
    f.bitsPerPixel = 8;
    f.depth = 8;
    f.redMax = 7, f.greenMax = 7, f.blueMax = 3;
    f.redShift = 0, f.greenShift = 3, f.blueShift = 6;
    return f;
}

RfbDecoder Make(const PixelFormat& format, int w = 32, int h = 32)
{
    RfbDecoder decoder;
    decoder.Resize(w, h);
    decoder.SetPixelFormat(format);
    return decoder;
}

bool Decode(RfbDecoder& decoder, int x, int y, int w, int h, int32_t encoding, const Bytes& data,
            size_t* left = nullptr)
{
    MemorySource in(data);
    const bool ok = decoder.DecodeRect(x, y, w, h, encoding, in);
    if (left)
        *left = in.Remaining();
    return ok;
}

// A connection's deflate side: each piece ends with a sync flush.
class Deflater {
public:
    // The value-initialised m_stream has null allocator fields, which makes zlib use its default
    // allocators.
    Deflater() { deflateInit(&m_stream, Z_DEFAULT_COMPRESSION); }
    ~Deflater() { deflateEnd(&m_stream); }
    Bytes Piece(const Bytes& tiles)
    {
        // The spare 1024 bytes let one deflate call finish the flush even when small input grows.
        Bytes out(tiles.size() + 1024);
        m_stream.next_in = const_cast<uint8_t*>(tiles.data());
        m_stream.avail_in = uInt(tiles.size());
        m_stream.next_out = out.data();
        m_stream.avail_out = uInt(out.size());
        // A sync flush ends on a byte boundary without ending the stream, so the next Piece
        // continues with the same history and no new zlib header.
        deflate(&m_stream, Z_SYNC_FLUSH);
        // erase, not resize: GCC's sanitizer build cannot see that resize
        // only shrinks here and warns of a huge memset.
        out.erase(out.end() - m_stream.avail_out, out.end());
        // ZRLE puts a 32-bit big-endian byte count before the compressed data, so it can be added
        // only once the compressed size is known.
        const uint32_t n = uint32_t(out.size());
        out.insert(out.begin(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        return out;
    }

private:
    z_stream m_stream{};
};

}  // namespace

TEST(RfbDecoder, RawInEveryByteOrder)
{
    PixelFormat big;
    big.bitsPerPixel = 16, big.depth = 16, big.bigEndian = 1;
    big.redMax = 31, big.greenMax = 63, big.blueMax = 31, big.redShift = 11, big.greenShift = 5, big.blueShift = 0;
    RfbDecoder decoder = Make(big);
    // Big-endian F8 00 gives 0xF800: red is 0xF800 >> 11 = 31, the full redMax, and scales to 255.
    // The second pixel, 0x001F, is full blue.
    ASSERT_TRUE(Decode(decoder, 1, 2, 2, 1, 0, {0xF8, 0x00, 0x00, 0x1F}));
    EXPECT_EQ(decoder.Pixel(1, 2), 0xF800u);
    EXPECT_EQ(decoder.Rgb(1, 2), 0xFF0000u);
    EXPECT_EQ(decoder.Rgb(2, 2), 0x0000FFu);

    RfbDecoder little = Make(PixelFormat{});
    ASSERT_TRUE(Decode(little, 0, 0, 1, 1, 0, {0x56, 0x34, 0x12, 0x00}));
    EXPECT_EQ(little.Pixel(0, 0), 0x123456u);
}

TEST(RfbDecoder, ColourMapPixels)
{
    PixelFormat map = Format8();
    map.trueColour = 0;
    RfbDecoder decoder = Make(map);
    // The map is filled from index 7, so pixel value 7 selects this entry; 0x8000 cut to its top 8
    // bits gives 0x80.
    decoder.SetColourMap(7, {{0xFFFF, 0x8000, 0x0000}});
    ASSERT_TRUE(Decode(decoder, 0, 0, 1, 1, 0, {7}));
    EXPECT_EQ(decoder.Rgb(0, 0), 0xFF8000u);
}

TEST(RfbDecoder, CopyRectOverlapping)
{
    RfbDecoder decoder = Make(Format8(), 4, 1);
    ASSERT_TRUE(Decode(decoder, 0, 0, 4, 1, 0, {1, 2, 3, 4}));
    // The payload is source (0,0), which overlaps the target at (1,0). A plain left-to-right copy
    // would reread pixels it had just written and give 1, 1, 1, 1.
    ASSERT_TRUE(Decode(decoder, 1, 0, 3, 1, 1, {0, 0, 0, 0}));
    EXPECT_EQ(decoder.Pixels(), (std::vector<uint32_t>{1, 1, 2, 3}));
}

TEST(RfbDecoder, RREAndCoRRE)
{
    RfbDecoder decoder = Make(Format8(), 4, 4);
    // One subrectangle on background 5: pixel 9, then 16-bit x=1, y=2, w=3, h=2, covering columns
    // 1 to 3 of rows 2 and 3.
    ASSERT_TRUE(Decode(decoder, 0, 0, 4, 4, 2, {0, 0, 0, 1, 5, 9, 0, 1, 0, 2, 0, 3, 0, 2}));
    EXPECT_EQ(decoder.Pixel(0, 0), 5u);
    EXPECT_EQ(decoder.Pixel(1, 2), 9u);
    EXPECT_EQ(decoder.Pixel(3, 3), 9u);
    // CoRRE uses single bytes for the geometry. Position (1,1) is relative to the rectangle,
    // itself at (1,1), so the subrectangle lands on (2,2).
    ASSERT_TRUE(Decode(decoder, 1, 1, 2, 2, 4, {0, 0, 0, 1, 6, 8, 1, 1, 1, 1}));
    EXPECT_EQ(decoder.Pixel(1, 1), 6u);
    EXPECT_EQ(decoder.Pixel(2, 2), 8u);
}

TEST(RfbDecoder, HextileCarriesBackgroundAndForeground)
{
    RfbDecoder decoder = Make(Format8(), 32, 16);
    // Tile 1: background 3, foreground 7, one 2x1 subrectangle at (1,1).
    // Tile 2: same colours, one 1x1 subrectangle at (0,0).
    const Bytes data = {0x0E, 3, 7, 1, 0x11, 0x10, 0x08, 1, 0x00, 0x00};
    ASSERT_TRUE(Decode(decoder, 0, 0, 32, 16, 5, data));
    EXPECT_EQ(decoder.Pixel(0, 0), 3u);
    EXPECT_EQ(decoder.Pixel(1, 1), 7u);
    EXPECT_EQ(decoder.Pixel(2, 1), 7u);
    // The second tile's flag byte 0x08 announces subrectangles but no colours, so 7 and 3 must
    // come from the first tile.
    EXPECT_EQ(decoder.Pixel(16, 0), 7u);
    EXPECT_EQ(decoder.Pixel(17, 0), 3u);
}

TEST(RfbDecoder, ZrleTilesFromOneStream)
{
    PixelFormat f;  // 32-bit little-endian, 3-byte pixels
    RfbDecoder decoder = Make(f, 70, 2);
    Deflater deflater;
    // 64x2 tile: plain RLE of one run of 128; 6x2 tile: palette of 2, packed.
    const Bytes first = {0x80, 0x11, 0x22, 0x33, 127, 0x02, 1, 2, 3, 4, 5, 6, 0b10100000, 0b01000000};
    // Length byte 127 means a run of 128, exactly 64 x 2. In the second tile each row starts on a
    // new byte: bits 1, 0 pick palette entries 1 and 0 for columns 64 and 65.
    ASSERT_TRUE(Decode(decoder, 0, 0, 70, 2, 16, deflater.Piece(first))) << decoder.Error();
    EXPECT_EQ(decoder.Pixel(63, 1), 0x332211u);
    EXPECT_EQ(decoder.Pixel(64, 0), 0x060504u);
    EXPECT_EQ(decoder.Pixel(65, 0), 0x030201u);
    EXPECT_EQ(decoder.Pixel(65, 1), 0x060504u);
    // Second rectangle: palette RLE with runs of 1 and 3.
    const Bytes second = {0x82, 9, 9, 9, 8, 8, 8, 0, 0x81, 2};
    // This piece decodes only if the inflater kept its state from the first rectangle. Index 0 is
    // a single pixel; 0x81 selects entry 1 with a run length, and 2 means 3 pixels.
    ASSERT_TRUE(Decode(decoder, 0, 0, 4, 1, 16, deflater.Piece(second))) << decoder.Error();
    EXPECT_EQ(decoder.Pixel(0, 0), 0x090909u);
    EXPECT_EQ(decoder.Pixel(3, 0), 0x080808u);
}

TEST(RfbDecoder, MalformedInputIsRejected)
{
    // Each case breaks one rule. The 30,30 raw case supplies all 16 bytes, so its position alone
    // must reject it. The last hextile case has x=7 and width 2, which passes the 8-pixel tile yet
    // still fits the 32-pixel framebuffer.
    struct Case {
        const char* name;
        int x, y, w, h;
        int32_t encoding;
        Bytes data;
    } cases[] = {
        {"short raw", 0, 0, 2, 2, 0, {1, 2, 3}},
        {"outside framebuffer", 30, 30, 4, 4, 0, Bytes(16)},
        {"unknown encoding", 0, 0, 1, 1, 7, {0}},
        {"RRE subrect outside", 0, 0, 2, 2, 2, {0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 2, 0, 1}},
        {"CoRRE count beyond data", 0, 0, 2, 2, 4, {0, 0, 0, 2, 0, 1, 0, 0, 1, 1}},
        {"hextile without background", 0, 0, 16, 16, 5, {0x00}},
        {"hextile subrect outside", 0, 0, 8, 8, 5, {0x0E, 0, 1, 1, 0x70, 0x10}},
        {"CopyRect source outside", 0, 0, 4, 4, 1, {0, 30, 0, 30}},
    };
    for (const Case& c : cases) {
        RfbDecoder decoder = Make(Format8());
        EXPECT_FALSE(Decode(decoder, c.x, c.y, c.w, c.h, c.encoding, c.data)) << c.name;
        EXPECT_FALSE(decoder.Error().empty()) << c.name;
    }
    RfbDecoder decoder = Make(Format8());
    Deflater deflater;
    // Length byte 9 means a run of 10 pixels, but the tile holds 4.
    EXPECT_FALSE(Decode(decoder, 0, 0, 4, 1, 16, deflater.Piece({0x80, 1, 9})));  // run past the tile
}
