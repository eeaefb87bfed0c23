// ZRLE tile data (inflated here), CPIXEL rules and the rdr streams.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "encoding/rdroutstream.h"
#include "encoding/rdrzliboutstream.h"
#include "tests/support/xvfb.h"
#include "tests/support/zebencoders_testkit.h"
#include "encoding/zebencodezrle.h"
#include "encoding/zebworkers.h"

using namespace encodertest;

namespace {

using Bytes = std::vector<uint8_t>;

// The viewer side of one connection's zlib stream.
class Inflater {
public:
    Inflater() { inflateInit(&m_stream); }
    ~Inflater() { inflateEnd(&m_stream); }
    Bytes Inflate(const uint8_t* data, size_t length)
    {
        Bytes out(1 << 20);
        m_stream.next_in = const_cast<uint8_t*>(data);
        m_stream.avail_in = uInt(length);
        m_stream.next_out = out.data();
        m_stream.avail_out = uInt(out.size());
        EXPECT_EQ(inflate(&m_stream, Z_SYNC_FLUSH), Z_OK);
        EXPECT_EQ(m_stream.avail_in, 0u);
        out.resize(out.size() - m_stream.avail_out);
        return out;
    }

private:
    z_stream m_stream{};
};

struct Fixture {
    zebEncodeZRLE encoder;
    Picture picture;
    Inflater inflater;
    Fixture(const PixelFormat& local, const PixelFormat& remote, int w, int h)
        : picture(w, h, local.bitsPerPixel / 8)
    {
        encoder.SetLocalPixelFormat(local, w, h);
        encoder.SetRemotePixelFormat(remote);
    }
    // The inflated tile data of rect.
    Bytes Tiles(const Rect& rect, size_t* compressed = nullptr)
    {
        Bytes buffer(encoder.BufferSizeFor(picture.width, picture.height));
        const uint32_t length = encoder.EncodeRect(encoder.ScreenSource(picture.bytes.data()), buffer.data(), rect);
        EXPECT_GE(length, 16u);
        EXPECT_EQ(buffer[11], 16);
        const uint32_t size = uint32_t(buffer[12]) << 24 | buffer[13] << 16 | buffer[14] << 8 | buffer[15];
        EXPECT_EQ(size + 16, length);
        if (compressed)
            *compressed = size;
        return inflater.Inflate(buffer.data() + 16, size);
    }
};

const PixelFormat Remote32Le = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};

}  // namespace

TEST(ZRLE, SolidTiles)
{
    Fixture eight(Local8ColourMap, Local8ColourMap, 64, 64);
    eight.picture.FillRect(0, 0, 64, 64, 0x37);
    EXPECT_EQ(eight.Tiles(Rect(0, 0, 64, 64)), (Bytes{1, 0x37}));

    Fixture wide(Local32, Remote32Le, 64, 64);
    wide.picture.FillRect(0, 0, 64, 64, 0x123456);
    EXPECT_EQ(wide.Tiles(Rect(0, 0, 64, 64)), (Bytes{1, 0x56, 0x34, 0x12}));
}

TEST(ZRLE, CompressedPixelSizes)
{
    struct Case {
        PixelFormat format;
        zrleCpixel expected;
    } cases[] = {
        {{32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0}, zrleCpixel::LeadingThree},
        {{32, 24, 1, 1, 255, 255, 255, 16, 8, 0, 0, 0}, zrleCpixel::TrailingThree},
        {{32, 24, 0, 1, 255, 255, 255, 24, 16, 8, 0, 0}, zrleCpixel::TrailingThree},
        {{32, 24, 1, 1, 255, 255, 255, 24, 16, 8, 0, 0}, zrleCpixel::LeadingThree},
        {{32, 24, 0, 1, 255, 255, 255, 24, 8, 0, 0, 0}, zrleCpixel::Whole},
        // Colour bits beyond depth 24 are not allowed to be cut, whatever fits.
        {{32, 32, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0}, zrleCpixel::Whole},
        {{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, 0, 0}, zrleCpixel::Whole},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zrleCpixelFor(c.format), c.expected)
            << int(c.format.bigEndian) << " " << int(c.format.redShift) << " " << int(c.format.depth);
}

TEST(ZRLE, StripedTileIsPackedPalette)
{
    Fixture f(Local8ColourMap, Local8ColourMap, 64, 64);
    for (int x = 0; x < 64; ++x)
        f.picture.FillRect(x, 0, 1, 64, x % 2 ? 0xB : 0xA);
    Bytes expected{0x02, 0xA, 0xB};
    expected.resize(3 + 64 * 8, 0x55);
    EXPECT_EQ(f.Tiles(Rect(0, 0, 64, 64)), expected);
}

TEST(ZRLE, RunLengthsOf255And256)
{
    Fixture f(Local8ColourMap, Local8ColourMap, 16, 17);
    f.picture.FillRect(0, 0, 16, 17, 0xA);
    f.picture.Set(15, 15, 0xB);
    EXPECT_EQ(f.Tiles(Rect(0, 0, 16, 16)), (Bytes{0x80, 0xA, 0xFE, 0xB, 0x00}));
    f.picture.FillRect(0, 0, 16, 17, 0xA);
    f.picture.FillRect(0, 16, 16, 1, 0xB);
    EXPECT_EQ(f.Tiles(Rect(0, 0, 16, 17)), (Bytes{0x80, 0xA, 0xFF, 0x00, 0xB, 0x0F}));
}

namespace {

// The runs the tile coder finds in pixels, one pixel at a time.
template <typename Pixel>
std::vector<int> PlainRuns(const std::vector<Pixel>& pixels)
{
    std::vector<int> runs;
    for (size_t i = 0; i < pixels.size();) {
        size_t next = i + 1;
        while (next < pixels.size() && pixels[next] == pixels[i])
            ++next;
        runs.push_back(int(next - i));
        i = next;
    }
    return runs;
}

// Runs are compared several pixels at a time; they must still end exactly
// where the colour changes, whichever byte of a pixel changes and wherever
// in the words compared it falls, and at the end of the tile.
template <typename Pixel>
void CheckRunsEndAtTheChange()
{
    auto palette = std::make_unique<TilePalette>();
    const Pixel plain = Pixel(0x5A6B7C8Du);
    for (const int width : {1, 2, 3, 7, 16, 33, 64}) {
        for (int change = 0; change < 2 * width; ++change) {
            for (size_t byte = 0; byte < sizeof(Pixel); ++byte) {
                std::vector<Pixel> pixels(size_t(2 * width), plain);
                pixels[size_t(change)] = Pixel(plain ^ (Pixel(0xFF) << (8 * byte)));
                std::vector<Pixel> tile = pixels;
                tile.push_back(0);
                rdr::MemOutStream out;
                zrleEncodeTile<Pixel, int(sizeof(Pixel)), 0>(tile.data(), width, 2, out, *palette);
                const std::vector<int> recorded(palette->runLengths, palette->runLengths + palette->runCount);
                EXPECT_EQ(recorded, PlainRuns(pixels))
                    << sizeof(Pixel) << "-byte pixels, width " << width << ", change at " << change;
            }
        }
    }
}

}  // namespace

TEST(ZRLE, RunsEndAtTheChange)
{
    CheckRunsEndAtTheChange<uint8_t>();
    CheckRunsEndAtTheChange<uint16_t>();
    CheckRunsEndAtTheChange<uint32_t>();
}

namespace {

// A raw tile of three-byte compressed pixels (distinct colours, no runs),
// coded into streams whose room ends inside the tile: a pixel is never
// cut, the byte left out of each is the right one, and the stream gets
// the same bytes wherever its room ends.
template <int CpixelOffset>
void CheckRawTilesOfThreeBytePixels()
{
    auto palette = std::make_unique<TilePalette>();
    uint32_t seed = 12345;
    for (const auto& [width, height] : {std::pair{64, 64}, {64, 2}, {37, 5}, {13, 11}}) {
        const size_t count = size_t(width * height);
        std::vector<uint32_t> tile(count + 1);
        Bytes expected{0};
        for (size_t i = 0; i < count; ++i) {
            seed = seed * 1103515245u + 12345u;
            tile[i] = uint32_t(i) * 0x01030507u ^ (seed & 0xFF0000FFu);
            const auto* bytes = reinterpret_cast<const uint8_t*>(&tile[i]) + CpixelOffset;
            expected.insert(expected.end(), bytes, bytes + 3);
        }
        const std::string name = std::to_string(width) + " x " + std::to_string(height) + ", offset " +
                                 std::to_string(CpixelOffset);
        std::vector<uint32_t> pixels = tile;
        rdr::MemOutStream whole;
        zrleEncodeTile<uint32_t, 3, CpixelOffset>(pixels.data(), width, height, whole, *palette);
        EXPECT_EQ(Bytes(whole.data(), whole.data() + whole.length()), expected) << name;

        // A buffer of 1000 bytes with one byte ahead of the tile: its room
        // ends in the middle of pixels.
        rdr::MemOutStream sink;
        rdr::ZlibOutStream zlib(&sink, 1000);
        Inflater inflater;
        zlib.putU8(9);
        pixels = tile;
        zrleEncodeTile<uint32_t, 3, CpixelOffset>(pixels.data(), width, height, zlib, *palette);
        zlib.flushOut();
        Bytes withLead{9};
        withLead.insert(withLead.end(), expected.begin(), expected.end());
        EXPECT_EQ(inflater.Inflate(sink.data(), sink.length()), withLead) << name;

        // Room for the header and some pixels and two bytes: the pixels
        // that fit are written, and nothing of the one that does not.
        for (const size_t fitting : {size_t(0), size_t(1), count / 2, count - 1}) {
            Bytes room(1 + 3 * fitting + 2, 0xEE);
            rdr::FixedOutStream fixed(room.data(), room.size());
            pixels = tile;
            EXPECT_THROW((zrleEncodeTile<uint32_t, 3, CpixelOffset>(pixels.data(), width, height, fixed, *palette)),
                         rdr::Exception)
                << name << ", " << fitting << " fit";
            ASSERT_EQ(fixed.length(), 1 + 3 * fitting) << name;
            EXPECT_EQ(Bytes(room.begin(), room.begin() + long(fixed.length())),
                      Bytes(expected.begin(), expected.begin() + long(fixed.length())))
                << name << ", " << fitting << " fit";
            EXPECT_EQ(room[room.size() - 2], 0xEE) << name << ", " << fitting << " fit";
            EXPECT_EQ(room[room.size() - 1], 0xEE) << name << ", " << fitting << " fit";
        }
    }
}

}  // namespace

TEST(ZRLE, RawTilesOfThreeBytePixels)
{
    CheckRawTilesOfThreeBytePixels<0>();
    CheckRawTilesOfThreeBytePixels<1>();
}

// Runs of three pixels cycling through the colours; only while the palette
// holds every colour of the tile (at most 127) can it be used.
TEST(ZRLE, PaletteOnlyUpTo127Colours)
{
    Fixture f(Local32, Remote32Le, 64, 64);
    auto paint = [&](int cycle, bool newLastColour) {
        for (int i = 0; i < 64 * 64; ++i)
            f.picture.Set(i % 64, i / 64, 0x010101u * uint32_t((i / 3) % cycle + 1));
        if (newLastColour)
            f.picture.FillRect(61, 63, 3, 1, 0xFFFFFF);
    };
    paint(126, true);
    EXPECT_EQ(f.Tiles(Rect(0, 0, 64, 64))[0], 128 + 127);
    paint(127, false);
    EXPECT_EQ(f.Tiles(Rect(0, 0, 64, 64))[0], 128);
}

TEST(ZRLE, RectanglesContinueOneStream)
{
    Fixture f(Local32, Remote32Le, 128, 64);
    f.picture = Photo(128, 64, 7);
    size_t first = 0, second = 0;
    const Bytes a = f.Tiles(Rect(0, 0, 128, 64), &first);
    const Bytes b = f.Tiles(Rect(0, 0, 128, 64), &second);
    EXPECT_EQ(a, b);
    // The second piece refers back to the first instead of repeating it.
    EXPECT_LT(second * 4, first);
}

// A rectangle split with a helper must continue the viewer's stream
// exactly like one coded in a single pass: same tile data, and the
// rectangles after it still refer back into it. The helper's tile data and
// output share the client buffer with the first half's output; the pixel
// sizes place them differently (3-byte pixels keep the helper's output
// in place, the others send some of it to a block of its own).
namespace {

void HelperHalvesContinueTheStream(const PixelFormat& remote)
{
    zebWorkers helpers(1, std::chrono::seconds(10));
    ASSERT_TRUE(helpers.Offer([] {}));  // the helper is up and waiting from the first step
    const Picture photo = Photo(640, 192, 3), noise = Noise(640, 192, 4);
    struct Step {
        const Picture* picture;
        Rect rect;
    };
    const Step steps[] = {
        {&photo, Rect(0, 0, 640, 128)},   // 20 tiles: shared, first in the stream
        {&photo, Rect(576, 64, 640, 128)},  // its last tile again, from the helper's half
        {&noise, Rect(0, 64, 100, 100)},  // small: single pass after a shared one
        {&noise, Rect(0, 0, 640, 192)},
        {&photo, Rect(64, 0, 640, 192)},  // the halves split a tile row
        {&noise, Rect(0, 0, 640, 192)},
    };
    // A helper woken too late on a busy machine leaves its half to the
    // encoding thread; then the stream starts again on fresh encoders until
    // the helper has coded the first rectangle's half.
    bool helperCodedFirst = false;
    for (int attempt = 0; attempt < 20 && !helperCodedFirst && !::testing::Test::HasFailure(); ++attempt) {
        Fixture alone(Local32, remote, 640, 192);
        Fixture shared(Local32, remote, 640, 192);
        alone.encoder.SetWorkers(nullptr);
        shared.encoder.SetWorkers(&helpers);
        size_t sizes[2][std::size(steps)];
        for (size_t i = 0; i < std::size(steps); ++i) {
            // A helper just done with the last piece may not be waiting yet.
            ASSERT_TRUE(WaitFor([&] { return helpers.IdleHelpers() == 1; }, 10000));
            alone.picture = shared.picture = *steps[i].picture;
            EXPECT_EQ(shared.Tiles(steps[i].rect, &sizes[1][i]), alone.Tiles(steps[i].rect, &sizes[0][i])) << i;
            EXPECT_LT(sizes[1][i], sizes[0][i] * 11 / 10 + 64) << i;
            if (i == 0)
                helperCodedFirst = shared.encoder.HalvesFromHelpers() == 1;
        }
        EXPECT_LE(shared.encoder.HalvesFromHelpers(), 4u) << "only the large rectangles are shared";
        // The stream took the helper's half as history.
        if (helperCodedFirst) {
            EXPECT_LT(sizes[1][1], 200u);
        }
    }
    EXPECT_TRUE(helperCodedFirst) << "the helper never coded a half";
    EXPECT_EQ(helpers.Helpers(), 1);
}

}  // namespace

TEST(ZRLE, HelperHalvesContinueTheStream)
{
    const std::vector<ViewerFormat> formats = ViewerFormats();
    for (const ViewerFormat& format : {formats[4], formats[8], formats[2], formats[0]}) {
        SCOPED_TRACE(format.name);
        HelperHalvesContinueTheStream(format.format);
    }
}

// A half the helper did not get to is coded by the encoding thread; the
// job that comes later must not touch the encoder, which may be gone.
TEST(ZRLE, HalfTakenBackBeforeTheHelperCame)
{
    zebWorkers helpers(1, std::chrono::seconds(10));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(helpers.Offer([released] { released.wait(); }));
    Bytes tiles, expected;
    {
        auto shared = std::make_unique<Fixture>(Local32, Remote32Le, 640, 128);
        Fixture alone(Local32, Remote32Le, 640, 128);
        shared->encoder.SetWorkers(&helpers);
        alone.encoder.SetWorkers(nullptr);
        shared->picture = alone.picture = Photo(640, 128, 5);
        tiles = shared->Tiles(Rect(0, 0, 640, 128));
        expected = alone.Tiles(Rect(0, 0, 640, 128));
        EXPECT_EQ(shared->encoder.HalvesFromHelpers(), 0u);
    }
    release.set_value();
    EXPECT_EQ(tiles, expected);
}

TEST(Workers, JobsWaitForTheHelper)
{
    zebWorkers none(0, std::chrono::seconds(10));
    EXPECT_FALSE(none.Offer([] {}));

    zebWorkers helpers(1, std::chrono::milliseconds(50));
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> stages;
    auto reach = [&](int stage) {
        std::lock_guard<std::mutex> lock(mutex);
        stages.push_back(stage);
        changed.notify_all();
    };
    auto reached = [&](int stage) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(stages.begin(), stages.end(), stage) != stages.end();
        });
    };
    ASSERT_TRUE(helpers.Offer([&] {
        reach(1);
        reached(2);
        reach(3);
    }));
    ASSERT_TRUE(reached(1));
    ASSERT_TRUE(helpers.Offer([&] { reach(4); }));  // waits behind the first
    reach(2);
    ASSERT_TRUE(reached(4));
    EXPECT_EQ(stages, (std::vector<int>{1, 2, 3, 4}));
    // An idle helper ends after its idle life, and a new one starts for the
    // next job.
    ASSERT_TRUE(WaitFor([&] { return helpers.Helpers() == 0; }, 10000));
    ASSERT_TRUE(helpers.Offer([&] { reach(5); }));
    EXPECT_TRUE(reached(5));
}

TEST(RdrException, TextIsPrefixedAndCut)
{
    EXPECT_STREQ(rdr::Exception("boom").str(), "rdr::Exception: boom");
    const std::string longMessage(400, 'x');
    EXPECT_EQ(std::string(rdr::Exception(longMessage.c_str()).str()).size(), 255u);
}

TEST(RdrMemOutStream, GrowsAndRewinds)
{
    rdr::MemOutStream out(16);
    Bytes expected;
    for (int i = 0; i < 5000; ++i) {
        out.putU8(uint8_t(i * 7));
        expected.push_back(uint8_t(i * 7));
    }
    const Bytes block(3000, 0xEE);
    out.putBytes(block.data(), block.size());
    expected.insert(expected.end(), block.begin(), block.end());
    ASSERT_EQ(out.length(), expected.size());
    EXPECT_EQ(Bytes(out.data(), out.data() + out.length()), expected);
    out.rewind();
    EXPECT_EQ(out.length(), 0u);
    EXPECT_GE(out.capacity(), expected.size());
}

TEST(RdrZlibOutStream, FlushedPiecesInflateInSequence)
{
    rdr::MemOutStream sink;
    rdr::ZlibOutStream zlib(&sink, 1024);
    Inflater inflater;
    const Picture noise = Noise(100, 100, 1);
    for (int round = 0; round < 3; ++round) {
        sink.rewind();
        zlib.putBytes(noise.bytes.data(), 40000);
        for (int i = 0; i < 100; ++i)
            zlib.putU8(uint8_t(round));
        zlib.flushOut();
        EXPECT_EQ(zlib.totalLength(), size_t(round + 1) * 40100);
        Bytes expected(noise.bytes.begin(), noise.bytes.begin() + 40000);
        expected.resize(40100, uint8_t(round));
        EXPECT_EQ(inflater.Inflate(sink.data(), sink.length()), expected) << round;
    }
}

// A block deflated from where it lies follows what the stream still held.
TEST(RdrZlibOutStream, WrittenBlockFollowsBufferedBytes)
{
    rdr::MemOutStream sink;
    rdr::ZlibOutStream zlib(&sink, 1024);
    Inflater inflater;
    const Picture noise = Noise(100, 100, 2);
    zlib.putBytes(noise.bytes.data(), 300);  // stays in the input buffer
    zlib.WriteFlushed(noise.bytes.data() + 300, 30000);
    EXPECT_EQ(zlib.totalLength(), 30300u);
    EXPECT_EQ(inflater.Inflate(sink.data(), sink.length()), Bytes(noise.bytes.begin(), noise.bytes.begin() + 30300));
}

TEST(RdrZlibOutStream, ItemLargerThanTheBufferThrows)
{
    rdr::MemOutStream sink;
    rdr::ZlibOutStream zlib(&sink, 4);
    try {
        zlib.check(8);
        FAIL() << "no exception";
    } catch (rdr::Exception& error) {
        EXPECT_STREQ(error.str(), "rdr::Exception: ZlibOutStream overrun: max itemSize exceeded");
    }
}
