// Byte-exact Hextile tiles.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "encoding/zebencodehext.h"
#include "encoding/zebencoderresubrect.h"
#include "encoding/zebworkers.h"
#include "tests/support/xvfb.h"
#include "tests/support/zebencoders_testkit.h"

using namespace encodertest;

namespace {

using Bytes = std::vector<uint8_t>;

// Tile bytes (after the 12-byte header) of an 8-bit rectangle whose pixels
// pass unchanged.
struct Fixture {
    zebEncodeHexT encoder;
    Picture picture;
    Fixture(int w, int h) : picture(w, h, 1)
    {
        encoder.SetLocalPixelFormat(Local8ColourMap, w, h);
        encoder.SetRemotePixelFormat(Local8ColourMap);
    }
    Bytes Tiles()
    {
        // The bound depends on the remote pixel format, which the constructor has already set.
        std::vector<uint8_t> buffer(encoder.BufferSizeFor(picture.width, picture.height));
        const uint32_t length =
            encoder.EncodeRect(encoder.ScreenSource(picture.bytes.data()), buffer.data(),
                               Rect(0, 0, picture.width, picture.height));
        // The last byte of the big-endian encoding number in the rectangle header; Hextile is 5.
        EXPECT_EQ(buffer[11], 5);
        return Bytes(buffer.begin() + 12, buffer.begin() + length);
    }
};

}  // namespace

TEST(Hextile, SolidTilesCarryTheirBackgroundOver)
{
    Fixture f(32, 16);
    f.picture.FillRect(0, 0, 32, 16, 0x42);
    // The first tile states background 0x42; the second has the same one, so its subencoding byte
    // is 0.
    EXPECT_EQ(f.Tiles(), (Bytes{0x02, 0x42, 0x00}));
}

TEST(Hextile, SeventeenByOneIsTwoTiles)
{
    // The second tile is a single pixel. Both tiles are solid but differ in colour, so each states
    // its background.
    Fixture f(17, 1);
    f.picture.FillRect(0, 0, 16, 1, 0x42);
    f.picture.Set(16, 0, 0x43);
    EXPECT_EQ(f.Tiles(), (Bytes{0x02, 0x42, 0x02, 0x43}));
}

TEST(Hextile, MonoTile)
{
    Fixture f(16, 16);
    f.picture.Set(3, 4, 5);
    // 0x0E is background (2), foreground (4) and subrectangles (8). Then come background 0,
    // foreground 5, a count of 1, position (3, 4) as 0x34 and size 1 x 1 as 0x00.
    EXPECT_EQ(f.Tiles(), (Bytes{0x0E, 0x00, 0x05, 0x01, 0x34, 0x00}));
}

TEST(Hextile, ThirdColourMakesSubrectanglesColoured)
{
    Fixture f(16, 16);
    f.picture.Set(3, 4, 5);
    f.picture.FillRect(8, 10, 3, 2, 6);
    // 0x1A is background (2), subrectangles (8) and coloured (16), so no foreground is stated.
    // Each of the two subrectangles starts with its own colour; the second lies at (8, 10), 0x8A,
    // and measures 3 x 2, 0x21.
    EXPECT_EQ(f.Tiles(), (Bytes{0x1A, 0x00, 0x02, 0x05, 0x34, 0x00, 0x06, 0x8A, 0x21}));
}

TEST(Hextile, CheckerboardGoesRawAndTheNextTileRestatesItsBackground)
{
    // In the left tile 0 and 9 each cover 128 pixels, so the tie makes 9 the background and leaves
    // 128 subrectangles of one pixel. They would need 1 + 128 * 2 = 257 bytes where 254 are left,
    // hence the raw form.
    Fixture f(32, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            f.picture.Set(x, y, (x + y) % 2 ? 9 : 0);
    const Bytes tiles = f.Tiles();
    ASSERT_EQ(tiles.size(), 1u + 256u + 2u);
    Bytes expected{0x01};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            expected.push_back((x + y) % 2 ? 9 : 0);
    // The right tile was never painted and is solid 0.
    expected.insert(expected.end(), {0x02, 0x00});
    EXPECT_EQ(tiles, expected);
}

TEST(Hextile, TieMakesTheSecondColourBackground)
{
    const uint8_t pair[] = {0xA, 0xB};
    const hextileTileClass<uint8_t> found = ClassifyTile(pair, 2);
    EXPECT_FALSE(found.solid);
    EXPECT_TRUE(found.mono);
    EXPECT_EQ(found.background, 0xB);
    EXPECT_EQ(found.foreground, 0xA);

    Fixture f(16, 16);
    f.picture.FillRect(0, 0, 16, 8, 0xA);
    f.picture.FillRect(0, 8, 16, 8, 0xB);
    // Each colour covers 128 pixels, so 0x0B, met second, is the background. The upper half
    // becomes one subrectangle at (0, 0) of 16 x 8, written as 0x00 0xF7.
    EXPECT_EQ(f.Tiles(), (Bytes{0x0E, 0x0B, 0x0A, 0x01, 0x00, 0xF7}));
}

// The corner count that gives up many-coloured tiles before the search
// must never give up one whose subrectangles fit: on tiles of few to many
// colours, a limit of exactly the subrectangles' bytes still codes them,
// one byte less does not, and on noise (one subrectangle per pixel) the
// count alone gives the tile up.
TEST(Hextile, CornerCountGivesUpOnlyTilesThatCannotFit)
{
    std::mt19937 random(7);
    for (const int colours : {3, 4, 6, 16, 1 << 24}) {
        for (int round = 0; round < 40; ++round) {
            const int width = round % 5 == 4 ? 7 : 16, height = round % 7 == 6 ? 5 : 16;
            std::vector<uint32_t> tile(size_t(width) * height);
            // Blocks of a random size, so that some tiles fit and some not.
            const int block = 1 + round % 4;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                    tile[size_t(y) * width + x] = uint32_t(((x / block) * 31 + (y / block) * 17 + random() % 2) %
                                                           colours);
            const hextileTileClass<uint32_t> found = ClassifyTile(tile.data(), width * height);
            if (found.solid || found.mono)
                continue;
            std::vector<uint32_t> search = tile;
            int subrects = 0;
            rfb::ForEachSubrect(search.data(), width, height, found.background,
                                [&](int, int, uint32_t, rfb::SubrectSize) { return ++subrects > 0; });
            EXPECT_FALSE(MoreCornersThan(tile.data(), width, height, found.background, subrects));
            const int fits = 1 + subrects * 6;
            uint8_t out[16 * 16 * 4];
            for (const auto& [limit, expected] : {std::pair{fits, fits}, std::pair{fits - 1, 0}}) {
                if (limit > width * height * 4)
                    continue;
                std::vector<uint32_t> pixels = tile;
                EXPECT_EQ(EncodeSubrects(pixels.data(), width, height, found.background, false, out, limit), expected)
                    << colours << " colours, round " << round << ", " << subrects << " subrectangles";
            }
        }
    }
    const Picture noise = Noise(16, 16, 9);
    std::vector<uint32_t> tile(256);
    std::memcpy(tile.data(), noise.bytes.data(), 1024);
    EXPECT_TRUE(MoreCornersThan(tile.data(), 16, 16, tile[0], 200));
}

namespace {

// The corners of a tile one pixel at a time, as the count is defined.
template <typename Pixel>
int CornersOf(const std::vector<Pixel>& tile, int width, int height, Pixel background)
{
    int corners = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const Pixel pixel = tile[size_t(y) * width + x];
            corners += pixel != background && (x == 0 || pixel != tile[size_t(y) * width + x - 1]) &&
                       (y == 0 || pixel != tile[size_t(y - 1) * width + x]);
        }
    return corners;
}

// Tiles 16 wide of two or three colours, where neighbours are often equal
// across the 16-byte pieces the count compares at once, and at the start
// of each row: the count must give up the tile at exactly one more corner
// than it has.
template <typename Pixel>
void CheckCornerCountAcross16(uint32_t seed)
{
    std::mt19937 random(seed);
    for (int round = 0; round < 300; ++round) {
        const int height = 1 + round % 16;
        const Pixel colours[3] = {Pixel(0x5A5A5A5A), Pixel(0xA5), Pixel(random())};
        std::vector<Pixel> tile(size_t(16) * height);
        for (Pixel& pixel : tile)
            pixel = colours[random() % (round % 3 == 0 ? 3 : 2)];
        const Pixel background = colours[round % 2];
        const int corners = CornersOf(tile, 16, height, background);
        int firstRow = 0;
        for (int x = 0; x < 16; ++x)
            firstRow += tile[size_t(x)] != background && (x == 0 || tile[size_t(x)] != tile[size_t(x) - 1]);
        for (int most = corners - 2; most <= corners + 1; ++most) {
            // Tiles whose first row has few are not counted at all.
            const bool expected = firstRow * height > most && corners > most;
            EXPECT_EQ(MoreCornersThan(tile.data(), 16, height, background, most), expected)
                << sizeof(Pixel) << "-byte pixels, round " << round << ", " << corners << " corners, most " << most;
        }
    }
}

}  // namespace

TEST(Hextile, CornerCountIsExactInEveryPixelSize)
{
    CheckCornerCountAcross16<uint8_t>(3);
    CheckCornerCountAcross16<uint16_t>(5);
    CheckCornerCountAcross16<uint32_t>(11);
}

// The first colour's run is compared in wide words; the second colour must
// be found wherever it starts, and the counts that choose the background
// must stay exact around the tie.
TEST(Hextile, SecondColourFoundWhereverItStarts)
{
    for (int first = 1; first < 256; ++first) {
        std::vector<uint32_t> tile(256, 0x00C0FFEE);
        std::fill(tile.begin() + first, tile.end(), 0x00C0FFEF);
        const hextileTileClass<uint32_t> found = ClassifyTile(tile.data(), 256);
        EXPECT_FALSE(found.solid) << first;
        EXPECT_TRUE(found.mono) << first;
        EXPECT_EQ(found.background, first > 128 ? 0x00C0FFEEu : 0x00C0FFEFu) << first;
    }
}

TEST(Hextile, BufferAllowsOneBytePerTilePosition)
{
    zebEncodeHexT encoder;
    encoder.SetLocalPixelFormat(Local8ColourMap, 1024, 768);
    encoder.SetRemotePixelFormat(Local8ColourMap);
    // 12 bytes of rectangle header, and 3185 = 65 * 49 tile positions, from 1024 / 16 + 1 and 768
    // / 16 + 1.
    EXPECT_EQ(encoder.BufferSizeFor(1024, 768), 1024u * 768u + 12u + 3185u);
}

namespace {

// A 32-bit rectangle's Hextile rectangle, the helpers as given.
Bytes EncodeWith(zebWorkers* workers, const Picture& picture, const Rect& rect)
{
    // The encoder lives only for this call, so a job still waiting in workers can outlive it and
    // its output buffer.
    zebEncodeHexT encoder;
    encoder.SetWorkers(workers);
    encoder.SetLocalPixelFormat(Local32, picture.width, picture.height);
    encoder.SetRemotePixelFormat(Local32);
    Bytes buffer(encoder.BufferSizeFor(rect.width(), rect.height()));
    const uint32_t length = encoder.EncodeRect(encoder.ScreenSource(picture.bytes.data()), buffer.data(), rect);
    buffer.resize(length);
    return buffer;
}

// The pixels the viewer decodes from one rectangle, compared with the picture's.
std::string DecodedDifference(const Bytes& encoded, const Picture& picture, const Rect& rect)
{
    // Returns an empty string when all pixels match, otherwise the decoder's error or the first
    // pixel that differs.
    viewer::RfbDecoder decoder;
    decoder.Resize(picture.width, picture.height);
    decoder.SetPixelFormat(ToViewer(Local32));
    const std::string error = DecodeAll(decoder, encoded.data(), encoded.size(), 1);
    if (!error.empty())
        return error;
    // A plain encoder serves as translator here, which gives expected values that do not pass
    // through the Hextile code.
    zebEncoder translator;
    translator.SetLocalPixelFormat(Local32, picture.width, picture.height);
    translator.SetRemotePixelFormat(Local32);
    const std::vector<uint32_t> expected = Translated(translator, picture, rect);
    for (int y = 0; y < rect.height(); ++y)
        for (int x = 0; x < rect.width(); ++x)
            if ((decoder.Pixel(rect.x1 + x, rect.y1 + y) & 0xFFFFFF) != expected[size_t(y) * rect.width() + x])
                return "pixel (" + std::to_string(rect.x1 + x) + "," + std::to_string(rect.y1 + y) + ") differs";
    return "";
}

}  // namespace

// A large rectangle goes in two halves of tile rows, the lower one coded by
// the helper when it comes in time; the viewer decodes the same pixels
// either way, and the output stays within the client buffer's bound.
TEST(Hextile, HalvesDecodeToThePicture)
{
    zebWorkers helpers(1, std::chrono::seconds(10));
    // Wide enough that every rectangle is one worth sharing.
    const Picture pictures[] = {Photo(5120, 200, 3), Text(5120, 200, 4), Noise(5120, 200, 5), Desktop(5120, 200, 6)};
    const Rect rects[] = {Rect(0, 0, 5120, 200), Rect(3, 5, 5120, 190), Rect(0, 0, 5120, 52)};
    int offered = 0;
    for (const Picture& picture : pictures) {
        for (const Rect& rect : rects) {
            ASSERT_TRUE(WaitFor([&] { return offered == 0 || helpers.IdleHelpers() == 1; }, 10000));
            ++offered;
            const Bytes shared = EncodeWith(&helpers, picture, rect);
            EXPECT_EQ(DecodedDifference(shared, picture, rect), "") << rect.x1 << "," << rect.y1;
            EXPECT_EQ(DecodedDifference(EncodeWith(nullptr, picture, rect), picture, rect), "");
        }
    }
    EXPECT_EQ(helpers.Helpers(), 1);
}

// A lower half the helper did not get to is coded by the encoding thread,
// as in one pass; the job that comes later must not touch the encoder,
// which is gone by then.
TEST(Hextile, LowerHalfTakenBackBeforeTheHelperCame)
{
    zebWorkers helpers(1, std::chrono::seconds(10));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(helpers.Offer([released] { released.wait(); }));
    const Picture picture = Photo(2048, 128, 5);
    const Rect rect(0, 0, 2048, 128);
    const Bytes taken = EncodeWith(&helpers, picture, rect);
    release.set_value();
    EXPECT_EQ(taken, EncodeWith(nullptr, picture, rect));
}
