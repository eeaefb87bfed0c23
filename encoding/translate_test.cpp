/*
 * Checks pixel translation through zebEncoder: small buffers are converted, and output bytes, log
 * messages and table pointers are compared with what is expected. The Translate helper sets the
 * local format, then the viewer format, and converts one row with a guard byte behind it.
 * LogCapture shows which conversion path was chosen, since different paths can yield the same
 * bytes. FakePalette plays the display through the one global colour source, so it has to be alive
 * while a colour-map table is built. Input bytes are laid out for a little-endian host.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "encoding/zebencoder.h"
#include "tests/support/logcapture.h"

namespace {

// Initialiser order: bits per pixel, depth, big-endian flag, true-colour flag, the red, green and
// blue maxima, then the red, green and blue shifts.
constexpr PixelFormat kLocal32 = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
constexpr PixelFormat kLocal16 = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0, 0, 0};
constexpr PixelFormat kColourMap8 = {8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr PixelFormat k565Little = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0, 0, 0};
constexpr PixelFormat k565Big = {16, 16, 1, 1, 31, 63, 31, 11, 5, 0, 0, 0};
constexpr PixelFormat k32Big = {32, 24, 1, 1, 255, 255, 255, 16, 8, 0, 0, 0};
constexpr PixelFormat k32Depth32 = {32, 32, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
constexpr PixelFormat k32Bgr = {32, 24, 0, 1, 255, 255, 255, 0, 8, 16, 0, 0};
constexpr PixelFormat k332 = {8, 8, 0, 1, 7, 7, 3, 5, 2, 0, 0, 0};
constexpr PixelFormat k332Big = {8, 8, 1, 1, 7, 7, 3, 5, 2, 0, 0, 0};

// A display palette: the first `count` indices hold grey levels 16 x i.
class FakePalette : public rfbColourMapSource {
public:
    // One global pointer holds the source, so two palettes alive at once would displace each
    // other, and destroying either would leave none registered.
    explicit FakePalette(int32_t count) : m_count(count) { rfbSetColourMapSource(this); }
    ~FakePalette() override { rfbSetColourMapSource(nullptr); }
    int32_t QueryRealColours(uint32_t* colours, int32_t maxCount) override {
        // Index 15 gives 0xF0F0F0. From 16 up the product carries into the next byte, so those
        // entries are no longer exact greys.
        for (int32_t i = 0; i < m_count && i < maxCount; ++i)
            colours[i] = m_shift + uint32_t(i) * 0x101010u;
        return m_count;
    }
    uint32_t m_shift = 0;

private:
    int32_t m_count;
};

// Keeps the low bytes of each value: 0x8421 becomes 21 84 for a 16-bit format and just 21 for an
// 8-bit one.
std::vector<uint8_t> LocalBytes(const PixelFormat& local, const std::vector<uint32_t>& pixels) {
    const int size = local.bitsPerPixel / 8;
    std::vector<uint8_t> bytes(pixels.size() * size);
    for (size_t i = 0; i < pixels.size(); ++i)
        std::memcpy(&bytes[i * size], &pixels[i], size); // little-endian host
    return bytes;
}

// Translates one row of local pixels for a viewer; empty when refused.
std::vector<uint8_t> Translate(const PixelFormat& local, const PixelFormat& viewer,
                               const std::vector<uint32_t>& pixels) {
    zebEncoder encoder;
    const int width = int(pixels.size());
    encoder.SetLocalPixelFormat(local, width, 1);
    if (!encoder.SetRemotePixelFormat(viewer))
        return {};
    const std::vector<uint8_t> input = LocalBytes(local, pixels);
    // The extra 0xEE byte is a guard that reveals a write past the last pixel. It is removed
    // before returning, so callers compare pixels alone.
    std::vector<uint8_t> output(pixels.size() * (viewer.bitsPerPixel / 8) + 1, 0xEE);
    encoder.TranslateRect(encoder.ScreenSource(input.data()), output.data(), Rect(0, 0, width, 1));
    EXPECT_EQ(output.back(), 0xEE) << "wrote past the rectangle";
    output.pop_back();
    return output;
}

} // namespace

TEST(TranslateTest, FormatsAndPixels) {
    // Sixteen entries leave indices 17 and 22 to the invented corners: 17 has low bits 001 and
    // becomes red, 22 has 110 and becomes green plus blue.
    FakePalette palette(16);
    // Expected values follow the rounding in ScaleField. For 332, 0x80 scales to (128 x 7 + 127) /
    // 255 = 4 in red and green and to (128 x 3 + 127) / 255 = 2 in blue, so the byte is 4 << 5 | 4
    // << 2 | 2 = 0x92. Red 0x10 rounds down to 0 while 0x20 rounds up to 1, which gives 0x20.
    const struct {
        const char* name;
        PixelFormat local, viewer;
        std::vector<uint32_t> pixels;
        // Bytes in memory order, so a little-endian 565 value of 0x8000 is listed as 00 80.
        std::vector<uint8_t> expected;
        const char* message;
    } cases[] = {
        {"32 to 565 LE: white, red 128", kLocal32, k565Little, {0xFFFFFF, 0x800000},
         {0xFF, 0xFF, 0x00, 0x80}, "zebencoder : triple LUT used\n"},
        {"32 to 565 BE swaps bytes", kLocal32, k565Big, {0xFFFFFF, 0x800000, 0x0000FF},
         {0xFF, 0xFF, 0x80, 0x00, 0x00, 0x1F}, "zebencoder : triple LUT used\n"},
        {"32 to palette viewer: BGR233", kLocal32, kColourMap8, {0xFF0000, 0x0000FF, 0x00FF00, 0xFFFFFF},
         {0x07, 0xC0, 0x38, 0xFF},
         "zebencoder : local truecolour, remote palettized.  using BGR233 palette\n"},
        {"32 identical", kLocal32, kLocal32, {0x123456, 0xFFFFFF}, {0x56, 0x34, 0x12, 0, 0xFF, 0xFF, 0xFF, 0},
         "zebencoder : no translation required\n"},
        {"32 to 32 BE", kLocal32, k32Big, {0x112233}, {0x00, 0x11, 0x22, 0x33}, "zebencoder : triple LUT used\n"},
        {"32 differing only in depth", kLocal32, k32Depth32, {0x112233}, {0x33, 0x22, 0x11, 0x00},
         "zebencoder : triple LUT used\n"},
        {"30-bit fields to 565", {32, 30, 0, 1, 1023, 1023, 1023, 20, 10, 0, 0, 0}, k565Little,
         {0x3FFFFFFF, 512u << 20}, {0xFF, 0xFF, 0x00, 0x80}, "zebencoder : triple LUT used\n"},
        {"32 to BGR order", kLocal32, k32Bgr, {0x112233}, {0x11, 0x22, 0x33, 0x00},
         "zebencoder : triple LUT used\n"},
        {"32 to 332 rounds", kLocal32, k332, {0xFFFFFF, 0x808080, 0x100000, 0x200000}, {0xFF, 0x92, 0x00, 0x20},
         "zebencoder : triple LUT used\n"},
        {"565 to 32", kLocal16, kLocal32, {0xF800, 0x07E0, 0x001F, 0x8000},
         {0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0, 0, 0, 0x84, 0}, "zebencoder : single LUT used\n"},
        {"565 to palette viewer", kLocal16, kColourMap8, {0xF800, 0x001F}, {0x07, 0xC0},
         "zebencoder : single LUT used\n"},
        {"colour map to 32: palette, invented corners", kColourMap8, kLocal32, {1, 15, 17, 22},
         {0x10, 0x10, 0x10, 0, 0xF0, 0xF0, 0xF0, 0, 0, 0, 0xFF, 0, 0xFF, 0xFF, 0, 0},
         "zebencoder : using 8-bit colourmap to truecolour translation\n"},
        {"colour map to 565 BE", kColourMap8, k565Big, {17}, {0xF8, 0x00},
         "zebencoder : using 8-bit colourmap to truecolour translation\n"},
        {"colour map to colour map", kColourMap8, kColourMap8, {3, 200}, {3, 200},
         "zebencoder : no encoding required - both 8-bit palettized\n"},
        {"8-bit formats differing only in byte order", k332, k332Big, {0x5A}, {0x5A},
         "zebencoder : no translation required\n"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps a message logged by an earlier case from satisfying
        // this one. It must exist before Translate runs.
        LogCapture log;
        EXPECT_EQ(Translate(c.local, c.viewer, c.pixels), c.expected) << c.name;
        EXPECT_TRUE(log.Contains(c.message)) << c.name << ": " << log.Text();
    }
}

TEST(TranslateTest, RefusedFormats) {
    // Serves as viewer format in one case and as local format in another, to reach both width
    // checks.
    const PixelFormat viewer24 = {24, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
    const PixelFormat viewerMap16 = {16, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const PixelFormat localMap16 = {16, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const struct {
        PixelFormat local, viewer;
        const char* message;
    } cases[] = {
        {kLocal32, viewer24, "zebencoder : only 8, 16 or 32 bits supported remotely - 24 requested\n"},
        {viewer24, kLocal32, "zebencoder : only 8, 16 or 32 bits supported locally - 24 in use\n"},
        {kLocal32, viewerMap16, "zebencoder : only 8-bit palette format supported remotely\n"},
        {localMap16, kLocal32, "zebencoder : only 8-bit palette format supported locally\n"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        zebEncoder encoder;
        encoder.SetLocalPixelFormat(c.local, 4, 4);
        // The refusal is expected here even when the local format is the unsupported one; the
        // message tells which side was at fault.
        EXPECT_FALSE(encoder.SetRemotePixelFormat(c.viewer)) << c.message;
        EXPECT_TRUE(log.Contains(c.message)) << log.Text();
    }
}

// Every 16-bit pixel against the scaling formula.
TEST(TranslateTest, SixteenBitLookupCoversEveryValue) {
    std::vector<uint32_t> pixels(65536);
    for (uint32_t i = 0; i < pixels.size(); ++i)
        pixels[i] = i;
    // The viewer differs in width and byte order, so scaling and swapping are both exercised by
    // the whole-pixel table.
    const std::vector<uint8_t> out = Translate(kLocal16, k32Big, pixels);
    ASSERT_EQ(out.size(), pixels.size() * 4);
    for (uint32_t i = 0; i < pixels.size(); ++i) {
        // The added 15 and 31 are half the input maxima 31 and 63, rounded down, as in ScaleField.
        const uint32_t red = (((i >> 11) & 31) * 255 + 15) / 31;
        const uint32_t green = (((i >> 5) & 63) * 255 + 31) / 63;
        const uint32_t blue = ((i & 31) * 255 + 15) / 31;
        // In big-endian order the unused top byte comes first, then red, green and blue.
        const uint8_t expected[4] = {0, uint8_t(red), uint8_t(green), uint8_t(blue)};
        ASSERT_EQ(std::memcmp(&out[i * 4], expected, 4), 0) << "pixel " << i;
    }
}

// Each channel of a 32-bit pixel against the formula, for 5-6-5 output.
TEST(TranslateTest, ChannelTablesCoverEveryFieldValue) {
    std::vector<uint32_t> pixels;
    // Each of the three expressions runs through all 256 values as v does, and for a given v they
    // always differ from one another, so a mix-up of channel tables would show.
    for (uint32_t v = 0; v < 256; ++v)
        pixels.push_back(v << 16 | (255 - v) << 8 | (v ^ 0x5A));
    const std::vector<uint8_t> out = Translate(kLocal32, k565Little, pixels);
    ASSERT_EQ(out.size(), pixels.size() * 2);
    for (uint32_t v = 0; v < 256; ++v) {
        // For v = 128 the fields are red 16, green 31 and blue 27, which combine to 0x83FB.
        const uint32_t expected = (v * 31 + 127) / 255 << 11 | ((255 - v) * 63 + 127) / 255 << 5 |
                                  ((v ^ 0x5A) * 31 + 127) / 255;
        ASSERT_EQ(uint32_t(out[v * 2] | out[v * 2 + 1] << 8), expected) << "value " << v;
    }
}

TEST(TranslateTest, SubRectangleOfAFullScreenBuffer) {
    // 8 x 4 screen of 32-bit pixels whose value is y * 16 + x.
    std::vector<uint32_t> screen(32);
    // The row number lands in the high hex digit and the column in the low one, so each output
    // byte names the pixel it came from.
    for (uint32_t i = 0; i < 32; ++i)
        screen[i] = (i / 8) * 16 + i % 8;
    zebEncoder encoder;
    encoder.SetLocalPixelFormat(kLocal32, 8, 4);
    ASSERT_TRUE(encoder.SetRemotePixelFormat(k332Big)); // blue field only: 2 bits
    // Maxima of 0 make red and green contribute nothing, and blue scales from 255 to 255
    // unchanged, so the output byte is the low byte of the screen pixel.
    const PixelFormat blueOnly = {8, 8, 0, 1, 0, 0, 255, 0, 0, 0, 0, 0};
    ASSERT_TRUE(encoder.SetRemotePixelFormat(blueOnly));
    uint8_t out[6];
    // Right and bottom edges are exclusive: columns 5 to 7 of rows 1 and 2. Input rows are 32
    // bytes apart while output rows are packed at 3 bytes, which fills the six bytes exactly.
    encoder.TranslateRect(encoder.ScreenSource(reinterpret_cast<const uint8_t*>(screen.data())), out, Rect(5, 1, 8, 3));
    const uint8_t expected[6] = {0x15, 0x16, 0x17, 0x25, 0x26, 0x27};
    EXPECT_EQ(std::memcmp(out, expected, 6), 0);
}

TEST(TranslateTest, FailedColourQueryGivesBlack) {
    LogCapture log;
    rfbSetColourMapSource(nullptr);
    // A failed query must not invent corner colours: index 17 would then be red and 255 white.
    // Three 32-bit pixels make the 12 zero bytes.
    EXPECT_EQ(Translate(kColourMap8, kLocal32, {0, 17, 255}), std::vector<uint8_t>(12, 0));
    // The count of -1 is logged as unsigned, hence 4294967295.
    EXPECT_TRUE(log.Contains("tableinitcmtemplate : got 4294967295 palette entries\n")) << log.Text();
    EXPECT_TRUE(log.Contains("tableinitcmtemplate : rfbInitColourMapSingleTable done\n"));
}

TEST(TranslateTest, ViewerShiftsBeyondThePixelDoNotCrash) {
    // ShiftField drops red because its shift of 200 is past bit 31, leaving 0x0000FFFF for white.
    const PixelFormat wild = {32, 24, 0, 1, 255, 255, 255, 200, 8, 0, 0, 0};
    EXPECT_EQ(Translate(kLocal32, wild, {0xFFFFFF}), (std::vector<uint8_t>{0xFF, 0xFF, 0, 0}));
    // With a red maximum of 0, white keeps green 63 << 5 and blue 31, which is 0x07FF.
    const PixelFormat noRed = {16, 16, 0, 1, 0, 63, 31, 11, 5, 0, 0, 0};
    EXPECT_EQ(Translate(kLocal16, kLocal32, {0xFFFF}).size(), 4u);
    EXPECT_EQ(Translate(kLocal32, noRed, {0xFFFFFF}), (std::vector<uint8_t>{0xFF, 0x07}));
}

// Encoders translate into their output stream at any byte offset.
TEST(TranslateTest, OutputMayStartAtAnyByte) {
    FakePalette palette(256);
    const struct {
        // The pairs cover channel tables, the whole-pixel table, a colour map and the untranslated
        // copy.
        PixelFormat local, viewer;
    } cases[] = {{kLocal32, k565Big}, {kLocal16, kLocal32}, {kColourMap8, k32Big}, {kLocal32, kLocal32}};
    for (const auto& c : cases) {
        const std::vector<uint8_t> aligned = Translate(c.local, c.viewer, {1, 0x8421, 0xFF00FF});
        zebEncoder encoder;
        encoder.SetLocalPixelFormat(c.local, 3, 1);
        ASSERT_TRUE(encoder.SetRemotePixelFormat(c.viewer));
        const std::vector<uint8_t> input = LocalBytes(c.local, {1, 0x8421, 0xFF00FF});
        std::vector<uint8_t> output(aligned.size() + 1);
        // Starting one byte into the buffer puts the 16- and 32-bit stores at odd addresses. The
        // result must equal the one written from the start of a buffer.
        encoder.TranslateRect(encoder.ScreenSource(input.data()), output.data() + 1, Rect(0, 0, 3, 1));
        EXPECT_TRUE(std::equal(aligned.begin(), aligned.end(), output.begin() + 1));
    }
}

// Switching encoders or resizing hands the same formats in again; the table
// is built once per format change, except for a colour map, which follows
// the palette.
TEST(TranslateTest, TableRebuiltOnlyWhenAFormatChanges) {
    FakePalette palette(16);
    // Counting this message stands for counting attempts to choose a converter and build its
    // table.
    const std::string built = "zebencoder : settranslatefunction called\n";
    zebEncoder encoder;
    encoder.SetLocalPixelFormat(kLocal16, 4, 1);
    // The first build happens before any capture exists, so the counts below start from zero.
    ASSERT_TRUE(encoder.SetRemotePixelFormat(kLocal32));
    {
        LogCapture log;
        const uint8_t* table = encoder.Table();
        // The new width changes the row size to 8 x 2 = 16 bytes, but the table depends on the
        // formats alone.
        EXPECT_TRUE(encoder.SetLocalPixelFormat(kLocal16, 8, 1));
        EXPECT_TRUE(encoder.SetRemotePixelFormat(kLocal32));
        EXPECT_EQ(encoder.Table(), table);
        EXPECT_EQ(encoder.BytesPerRow(), 16);
        EXPECT_EQ(log.Count(built), 0u);
        // Byte order is part of the finished table entries, so a change in it alone forces a
        // rebuild.
        EXPECT_TRUE(encoder.SetRemotePixelFormat(k32Big));
        EXPECT_EQ(log.Count(built), 1u);
    }
    // A refused format is tried each time but never taken: the table in
    // force stays, and setting that format again needs no rebuild.
    {
        LogCapture log;
        const uint8_t* table = encoder.Table();
        const PixelFormat viewer24 = {24, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
        EXPECT_FALSE(encoder.SetRemotePixelFormat(viewer24));
        EXPECT_FALSE(encoder.SetRemotePixelFormat(viewer24));
        EXPECT_EQ(encoder.Table(), table);
        EXPECT_TRUE(encoder.SetRemotePixelFormat(k32Big));
        // Both counts come from the two refused attempts; going back to k32Big adds none.
        EXPECT_EQ(log.Count(built), 2u);
    }
    {
        LogCapture log;
        encoder.SetLocalPixelFormat(kColourMap8, 4, 1);
        // The format is the same as in the call before, yet a second build is expected, because
        // the palette behind it may have changed.
        encoder.SetLocalPixelFormat(kColourMap8, 4, 1);
        EXPECT_EQ(log.Count(built), 2u);
    }
}
