#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "encoding/zebencodemgr.h"
#include "tests/support/logcapture.h"

namespace {

// Blue sits in the lowest byte (shift 0), so on a little-endian machine the first byte of a pixel
// in memory is its blue value. Several tests below rely on this when they poke single bytes.
constexpr PixelFormat kLocal32 = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
constexpr PixelFormat kColourMap8 = {8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr PixelFormat k565Big = {16, 16, 1, 1, 31, 63, 31, 11, 5, 0, 0, 0};

// A local framebuffer made of a plain picture.
class PictureFramebuffer : public zebFramebufferView {
public:
    // Rows are packed without padding, so the pixel at (x, y) starts at byte (y * width + x) *
    // bitsPerPixel / 8. The picture starts out all zero.
    PictureFramebuffer(int width, int height, const PixelFormat& format) {
        m_screen.width = uint16_t(width);
        m_screen.height = uint16_t(height);
        m_screen.format = format;
        m_pixels.resize(size_t(width) * height * format.bitsPerPixel / 8);
    }
    void DescribeScreen(zebScreenRecord& screen) const override { screen = m_screen; }
    const uint8_t* BackBuffer() const override { return m_pixels.data(); }
    uint32_t BackBufferSize() const override { return uint32_t(m_pixels.size()); }

    // Public so that a test can alter the described layout without resizing the pixels, or write
    // pixels behind the manager's back.
    zebScreenRecord m_screen;
    std::vector<uint8_t> m_pixels;
};

// Registers itself as the colour map source for its lifetime. The destructor clears the source
// whichever object set it, so only one of these should be alive at a time, and it should be
// declared before the encoder that queries it.
class FakePalette : public rfbColourMapSource {
public:
    FakePalette() { rfbSetColourMapSource(this); }
    ~FakePalette() override { rfbSetColourMapSource(nullptr); }
    int32_t QueryRealColours(uint32_t* colours, int32_t maxCount) override {
        // Entry i gets the base plus i, so a looked-up colour reveals its index: with the default
        // base, index 5 gives 0x102005. Changing m_base imitates a palette change on the desktop.
        for (int32_t i = 0; i < maxCount; ++i)
            colours[i] = m_base + uint32_t(i);
        return maxCount;
    }
    uint32_t m_base = 0x102000;
};

} // namespace

TEST(RawEncodingTest, TenByTwoAtFiveSevenFor16BitViewer) {
    const int width = 20, height = 10;
    std::vector<uint32_t> screen(width * height);
    // There are 200 pixels, so the largest value, 199, still fits the blue byte and leaves red and
    // green at zero.
    for (size_t i = 0; i < screen.size(); ++i)
        screen[i] = uint32_t(i); // blue field only
    zebEncoder encoder;
    encoder.SetLocalPixelFormat(kLocal32, width, height);
    ASSERT_TRUE(encoder.SetRemotePixelFormat(k565Big));

    std::vector<uint8_t> out(encoder.BufferSizeFor(width, height));
    const uint32_t written =
        encoder.EncodeRect(encoder.ScreenSource(reinterpret_cast<const uint8_t*>(screen.data())), out.data(),
                           Rect(5, 7, 15, 9));
    // Ten by two pixels at 2 bytes each make 40 bytes, plus the 12-byte header.
    ASSERT_EQ(written, 52u);
    const uint8_t header[12] = {0x00, 0x05, 0x00, 0x07, 0x00, 0x0A, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(out.data(), header, 12), 0);
    for (int i = 0; i < 20; ++i) {
        const int x = 5 + i % 10, y = 7 + i / 10;
        // Scales 0..255 to 0..31, with 127 added to round to nearest. The first pixel, at (5, 7),
        // holds 7 * 20 + 5 = 145, which gives (145 * 31 + 127) / 255 = 18.
        const uint32_t blue = ((screen[y * width + x] & 0xFF) * 31 + 127) / 255;
        // The five blue bits are the lowest of the 16, so in big-endian order the first byte holds
        // only red and upper green bits, zero here, and the second holds blue.
        EXPECT_EQ(out[12 + 2 * i], 0) << i;
        EXPECT_EQ(out[13 + 2 * i], blue) << i;
    }
    EXPECT_EQ(encoder.CountRects(Rect(5, 7, 15, 9)), 1u);
}

TEST(RawEncodingTest, HeaderCarriesEncodingBigEndian) {
    uint8_t header[12];
    // Every byte of the four coordinates differs, so swapped fields or swapped bytes would show.
    // The negative encoding -239 is 0xFFFFFF11 in two's complement, which checks that the sign
    // survives.
    zebEncoder::WriteRectHeader(header, Rect(0x102, 0x304, 0x102 + 0x506, 0x304 + 0x708), -239);
    const uint8_t expected[12] = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF, 0xFF, 0xFF, 0x11};
    EXPECT_EQ(std::memcmp(header, expected, 12), 0);
}

TEST(EncoderPaletteTest, BGR233PaletteForPaletteViewer) {
    LogCapture log;
    zebEncoder encoder;
    encoder.SetLocalPixelFormat(kLocal32, 4, 4);
    ASSERT_TRUE(encoder.SetRemotePixelFormat(kColourMap8));
    uint8_t entries[256 * 4];
    ASSERT_TRUE(encoder.FillRemotePalette(entries, 256));
    // Entries are ordered blue, green, red, unused. In a BGR233 index, red takes the low three
    // bits, green the next three and blue the top two, so 7 is pure red and 0xC0 pure blue.
    const uint8_t white[4] = {255, 255, 255, 0}, red[4] = {0, 0, 255, 0}, blue[4] = {255, 0, 0, 0};
    EXPECT_EQ(std::memcmp(entries + 255 * 4, white, 4), 0);
    EXPECT_EQ(std::memcmp(entries + 7 * 4, red, 4), 0);
    EXPECT_EQ(std::memcmp(entries + 0xC0 * 4, blue, 4), 0);
    // Index 0x09 is binary 00 001 001: red 1 and green 1. Green is 1 * 255 / 7 = 36.
    EXPECT_EQ(entries[0x09 * 4 + 1], 36); // green 1 of 7
    EXPECT_TRUE(log.Contains("zebencoder : generating BGR233 palette data\n"));
}

// When both sides use a colour map, the entries come from the desktop's own palette instead of the
// generated BGR233 set.
TEST(EncoderPaletteTest, ColourMapDesktopPassesItsPalette) {
    FakePalette palette;
    zebEncoder encoder;
    encoder.SetLocalPixelFormat(kColourMap8, 4, 4);
    ASSERT_TRUE(encoder.SetRemotePixelFormat(kColourMap8));
    uint8_t entries[256 * 4];
    ASSERT_TRUE(encoder.FillRemotePalette(entries, 256));
    // Index 5 holds 0x102005: blue 0x05, green 0x20, red 0x10.
    const uint8_t expected[4] = {0x05, 0x20, 0x10, 0};
    EXPECT_EQ(std::memcmp(entries + 5 * 4, expected, 4), 0);
}

TEST(EncoderPaletteTest, TrueColourViewerGetsNoMapButFollowsThePalette) {
    FakePalette palette;
    zebEncoder encoder;
    encoder.SetLocalPixelFormat(kColourMap8, 1, 1);
    ASSERT_TRUE(encoder.SetRemotePixelFormat(kLocal32));
    const uint8_t pixel = 0;
    uint32_t out = 0;
    encoder.TranslateRect(encoder.ScreenSource(&pixel), reinterpret_cast<uint8_t*>(&out), Rect(0, 0, 1, 1));
    // Pixel 0 is looked up as palette entry 0, the base colour, and the 32-bit viewer layout has
    // the same shifts as the colour value, so it comes through unchanged.
    EXPECT_EQ(out, 0x102000u);

    palette.m_base = 0x00ABCD;
    uint8_t entries[256 * 4];
    // False means only that a true-colour viewer has no map to be sent. The call must still
    // rebuild the translation table from the current palette, or the next pixels would go out in
    // the old colours.
    EXPECT_FALSE(encoder.FillRemotePalette(entries, 256));
    encoder.TranslateRect(encoder.ScreenSource(&pixel), reinterpret_cast<uint8_t*>(&out), Rect(0, 0, 1, 1));
    EXPECT_EQ(out, 0x00ABCDu);
}

TEST(EncodeMgrTest, BufferSizesFor16BitViewerOf640x480x32) {
    PictureFramebuffer framebuffer(640, 480, kLocal32);
    zebEncodeMgr manager;
    manager.AttachFramebuffer(&framebuffer);
    ASSERT_NE(manager.Encoder(), nullptr);
    // One band of rows in the viewer's format, not a whole screen.
    EXPECT_EQ(manager.ClientBufferSize(), 640u * zebEncodeMgr::BandRows * 4 + 12);
    EXPECT_TRUE(manager.ClientFormat() == kLocal32); // adopted from the screen

    ASSERT_TRUE(manager.SetClientFormat(k565Big));
    EXPECT_EQ(manager.ClientBufferSize(), 640u * zebEncodeMgr::BandRows * 2 + 12);
    // No pixels are held before an update takes them.
    EXPECT_EQ(manager.ClientBackBufferCapacity(), 0u);
}

TEST(EncodeMgrTest, SelectEncoderOutcomes) {
    PictureFramebuffer framebuffer(32, 16, kLocal32);
    zebEncodeMgr manager;
    manager.AttachFramebuffer(&framebuffer);
    {
        LogCapture log;
        EXPECT_FALSE(manager.SelectEncoder(-239));
        EXPECT_FALSE(manager.SelectEncoder(6));
        EXPECT_EQ(log.Count("zebEncodeMgr : unknown encoder requested\n"), 2u);
        EXPECT_EQ(manager.Encoder(), nullptr);
    }
    {
        LogCapture log;
        EXPECT_TRUE(manager.SelectEncoder(rfbEncodingRaw));
        EXPECT_TRUE(log.Contains("zebEncodeMgr : raw encoder requested\n"));
        // A new encoder learns the viewer format only after the local one,
        // which is no error worth a line.
        EXPECT_FALSE(log.Contains("supported remotely")) << log.Text();
    }
    {
        LogCapture log;
        const PixelFormat viewer24 = {24, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
        EXPECT_FALSE(manager.SetClientFormat(viewer24));
        EXPECT_TRUE(log.Contains("zebencoder : only 8, 16 or 32 bits supported remotely - 24 requested\n"));
        // The refused format was never taken, so a new encoder gets the
        // one in force before it.
        EXPECT_TRUE(manager.SelectEncoder(rfbEncodingRaw));
        EXPECT_FALSE(log.Contains("zebEncodeMgr : client pixel format is not supported\n"));
        EXPECT_EQ(manager.Encoder()->RemoteFormat(), kLocal32);
    }
}

TEST(EncodeMgrTest, EncoderChosenBeforeTheScreenStillTranslates) {
    PictureFramebuffer framebuffer(8, 8, kLocal32);
    zebEncodeMgr manager;
    // The encoder has no local format at this point, so its translation can only be completed by
    // the attach that follows. The result is deliberately left unchecked; the encoded pixel below
    // is what counts.
    manager.SelectEncoder(rfbEncodingRaw); // no framebuffer yet
    manager.AttachFramebuffer(&framebuffer);
    framebuffer.m_pixels[0] = 0x42;
    manager.CopyToBackBuffer(rfb::Region(Rect(0, 0, 1, 1)));
    // The 12-byte header plus one 4-byte pixel.
    ASSERT_EQ(manager.EncodeRect(Rect(0, 0, 1, 1)), 16u);
    EXPECT_EQ(manager.ClientBuffer()[12], 0x42);
}

// The back buffer holds the region's pixels as they were when copied, and
// only those: what a viewer is sent cannot change while it is encoded.
TEST(EncodeMgrTest, BackBufferHoldsTheRegionAsCopied) {
    PictureFramebuffer framebuffer(16, 8, kColourMap8);
    zebEncodeMgr manager;
    manager.AttachFramebuffer(&framebuffer);
    // With 16 one-byte pixels per row, each pixel holds y * 16 + x, so the expected lists can be
    // read off the coordinates: (2, 1) is 18 and (10, 6) is 106. The largest value, 127, does not
    // wrap.
    for (size_t i = 0; i < framebuffer.m_pixels.size(); ++i)
        framebuffer.m_pixels[i] = uint8_t(i);
    manager.CopyToBackBuffer(rfb::Region(Rect(2, 1, 5, 3)).unite(rfb::Region(Rect(10, 6, 16, 8))));
    EXPECT_EQ(manager.ClientBackBufferSize(), 3u * 2 + 6 * 2);
    // Overwriting the whole picture after the copy means that any encoder reading the live screen
    // would send 0xEE.
    std::memset(framebuffer.m_pixels.data(), 0xEE, framebuffer.m_pixels.size());

    const struct {
        Rect rect;
        std::vector<uint8_t> pixels;
    } cases[] = {
        {Rect(2, 1, 5, 3), {18, 19, 20, 34, 35, 36}},
        {Rect(3, 2, 5, 3), {35, 36}},
        {Rect(10, 6, 16, 8), {106, 107, 108, 109, 110, 111, 122, 123, 124, 125, 126, 127}},
        {Rect(15, 7, 16, 8), {127}},
    };
    // The second and fourth cases are parts of a held rectangle, so the encoder must step by the
    // held rectangle's row length and not by the width of the piece.
    for (const auto& c : cases) {
        const uint32_t length = manager.EncodeRect(c.rect);
        ASSERT_EQ(length, 12 + c.pixels.size()) << c.rect.x1 << "," << c.rect.y1;
        EXPECT_TRUE(std::equal(c.pixels.begin(), c.pixels.end(), manager.ClientBuffer() + 12))
            << c.rect.x1 << "," << c.rect.y1;
    }
    LogCapture log;
    // Outside the region, and across two of its rectangles.
    EXPECT_EQ(manager.EncodeRect(Rect(1, 1, 3, 2)), 0u);
    EXPECT_EQ(manager.EncodeRect(Rect(2, 1, 16, 8)), 0u);
    EXPECT_EQ(log.Count("zebEncodeMgr : rectangle not in the client back buffer\n"), 2u);
    // After the update nothing is held.
    manager.EndUpdate();
    EXPECT_EQ(manager.EncodeRect(Rect(2, 1, 5, 3)), 0u);
    EXPECT_TRUE(log.Contains("no client back-buffer available in EncodeRect\n"));
}

TEST(PixelStoreTest, DroppedPagesLeaveTheRoom) {
    zebPixelStore store;
    ASSERT_TRUE(store.Reserve(zebEncodeMgr::KeptBackBufferBytes));
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t pages = store.Capacity() / page;
    // Writing to every page makes it resident, and the non-zero fill lets the read at the end tell
    // a fresh page from an old one.
    std::memset(store.Data(), 0x5A, store.Capacity());
    auto resident = [&] {
        std::vector<unsigned char> map(pages);
        // mincore fails unless the address is page-aligned, so this also checks the alignment of
        // the block. The low bit of each result entry says whether that page is in memory.
        EXPECT_EQ(mincore(store.Data(), store.Capacity(), map.data()), 0);
        return std::count_if(map.begin(), map.end(), [](unsigned char entry) { return entry & 1; });
    };
    EXPECT_EQ(size_t(resident()), pages);
    store.DropPages();
    EXPECT_EQ(resident(), 0);
    // Capacity was divided by the page size with truncation, so equality here shows both that it
    // is a whole number of pages and that dropping them did not shrink it.
    EXPECT_EQ(store.Capacity(), pages * page);
    EXPECT_EQ(store.Data()[store.Capacity() - 1], 0); // touched again: zero, and usable
    store.Data()[0] = 1;
}

// Pages brought back ahead of a copy are there, zeroed where they had been
// dropped, and pages that were there keep what they held; asking for more
// than the room brings back the room.
TEST(PixelStoreTest, PopulatedPagesAreThereAndKeepTheirContents) {
    zebPixelStore store;
    ASSERT_TRUE(store.Reserve(zebEncodeMgr::KeptBackBufferBytes));
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t pages = store.Capacity() / page;
#ifdef MADV_POPULATE_WRITE
    if (madvise(store.Data(), page, MADV_POPULATE_WRITE) != 0)
        GTEST_SKIP() << "the system cannot bring pages back ahead";
#else
    GTEST_SKIP() << "the system cannot bring pages back ahead";
#endif
    auto resident = [&] {
        std::vector<unsigned char> map(pages);
        EXPECT_EQ(mincore(store.Data(), store.Capacity(), map.data()), 0);
        return size_t(std::count_if(map.begin(), map.end(), [](unsigned char entry) { return entry & 1; }));
    };
    store.Data()[0] = 7;
    store.Data()[page + 1] = 9;
    store.Populate(3 * page + 1);
    EXPECT_GE(resident(), 4u);
    EXPECT_EQ(store.Data()[0], 7);
    EXPECT_EQ(store.Data()[page + 1], 9);
    EXPECT_EQ(store.Data()[3 * page], 0);
    store.DropPages();
    store.Data()[0] = 3;
    store.Populate(store.Capacity() * 2);
    EXPECT_EQ(resident(), pages);
    EXPECT_EQ(store.Data()[0], 3);
    EXPECT_EQ(store.Data()[page + 1], 0);
    std::memset(store.Data(), 0x5A, store.Capacity());
}

// Bands of 64 rows across the screen; a narrower rectangle goes in taller
// pieces, as many rows as the client buffer holds, so a thin strip down the
// screen is one rectangle on the wire.
TEST(EncodeMgrTest, NarrowRectanglesGoInTallerPieces) {
    PictureFramebuffer framebuffer(1920, 1080, kLocal32);
    zebEncodeMgr manager;
    manager.AttachFramebuffer(&framebuffer);
    // The client buffer has room for 1920 x 64 pixels, which is 128 rows at width 960, so the tops
    // go 10, 138, 266. At width 700 about 175 raw rows would fit, yet the expected step stays at
    // 128, two whole bands.
    const struct {
        int32_t encoding;
        Rect rect;
        std::vector<int> tops;
    } cases[] = {
        {rfbEncodingRaw, Rect(0, 0, 1920, 200), {0, 64, 128, 192}},
        {rfbEncodingRaw, Rect(100, 100, 106, 417), {100}},
        {rfbEncodingHextile, Rect(100, 100, 106, 1080), {100}},
        {rfbEncodingZRLE, Rect(0, 10, 960, 300), {10, 138, 266}},
        {rfbEncodingHextile, Rect(0, 10, 700, 300), {10, 138, 266}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(manager.SelectEncoder(c.encoding));
        std::vector<int> tops;
        Rect covered;
        for (const Rect& piece : manager.Pieces(c.rect)) {
            tops.push_back(piece.y1);
            // Each piece must fit at its worst case, otherwise Encode would refuse it and that
            // part of the screen would not be sent.
            EXPECT_LE(manager.Encoder()->BufferSizeFor(piece.width(), piece.height()), manager.ClientBufferSize());
            // The first piece replaces the empty starting value. The final union must equal the
            // requested rectangle, so no piece may reach outside it.
            covered = covered.is_empty() ? piece : covered.bounding_union(piece);
        }
        EXPECT_EQ(tops, c.tops) << c.encoding << " " << c.rect.width() << "x" << c.rect.height();
        EXPECT_EQ(covered, c.rect);
    }
}

// A large update is held a batch of pieces at a time, in a block of
// KeptBackBufferBytes: the next batch is copied, through the owner's guard,
// when the encoder reaches it, and shows the screen as it is then.
TEST(EncodeMgrTest, LargeUpdatesAreCopiedInBatches) {
    PictureFramebuffer framebuffer(1024, 512, kLocal32); // 2 MB, two batches
    zebEncodeMgr manager;
    manager.AttachFramebuffer(&framebuffer);
    std::vector<rfb::Region> taken;
    // The guard is handed a function that does the copy and returns the region it took, so it has
    // to call that function. The first batch is copied by CopyToBackBuffer without it, which is
    // why one region is expected in the end.
    manager.SetBatchGuard([&](const std::function<rfb::Region()>& take) { taken.push_back(take()); });
    framebuffer.m_pixels[0] = 0x11;
    // Row 300 belongs to the second batch: 256 rows of 1024 four-byte pixels are 1 MB, half of the
    // picture.
    framebuffer.m_pixels[300 * 1024 * 4] = 0x11;
    manager.CopyToBackBuffer(rfb::Region(Rect(0, 0, 1024, 512)));
    // The size reports the whole update, while the capacity is only the block that holds one batch
    // of it.
    EXPECT_EQ(manager.ClientBackBufferSize(), 1024u * 512 * 4);
    EXPECT_EQ(manager.ClientBackBufferCapacity(), zebEncodeMgr::KeptBackBufferBytes);
    // Changed after the first copy and before the second, so row 0 must still be sent as 0x11 and
    // row 300 as 0x22.
    framebuffer.m_pixels[0] = 0x22;
    framebuffer.m_pixels[300 * 1024 * 4] = 0x22;

    std::vector<uint8_t> firstPixels;
    for (const Rect& piece : manager.Pieces(Rect(0, 0, 1024, 512))) {
        ASSERT_EQ(manager.EncodeRect(piece), 12u + size_t(piece.area()) * 4) << piece.y1;
        firstPixels.push_back(manager.ClientBuffer()[12]);
        if (piece.y1 == 256) {
            // Row 300 is 44 rows into the piece that starts at 256, and the header adds 12 bytes.
            EXPECT_EQ(manager.ClientBuffer()[12 + 44 * 1024 * 4], 0x22); // row 300, copied just now
        }
    }
    EXPECT_EQ(firstPixels.front(), 0x11); // row 0, copied with the first batch
    ASSERT_EQ(taken.size(), 1u);
    // Subtracting both ways and finding nothing left proves the two regions equal, so the second
    // batch took its own rows and no others.
    EXPECT_TRUE(taken[0].subtract(rfb::Region(Rect(0, 256, 1024, 512))).is_empty());
    EXPECT_TRUE(rfb::Region(Rect(0, 256, 1024, 512)).subtract(taken[0]).is_empty());
    EXPECT_EQ(manager.ClientBackBufferCapacity(), zebEncodeMgr::KeptBackBufferBytes);

    // Only pieces still to come are copied again: one of the first batch is
    // no longer held.
    LogCapture log;
    EXPECT_EQ(manager.EncodeRect(Rect(0, 0, 1024, 64)), 0u);
    EXPECT_TRUE(log.Contains("zebEncodeMgr : rectangle not in the client back buffer\n"));
    EXPECT_EQ(taken.size(), 1u);
    manager.EndUpdate();
    // Ending the update gives up the pixels but keeps the block for the next one.
    EXPECT_EQ(manager.ClientBackBufferCapacity(), zebEncodeMgr::KeptBackBufferBytes);
}

TEST(EncodeMgrTest, ScreenChangeFollowsThroughRefresh) {
    PictureFramebuffer framebuffer(16, 8, kLocal32);
    zebEncodeMgr manager;
    manager.AttachFramebuffer(&framebuffer);
    ASSERT_TRUE(manager.SetClientFormat(kLocal32));

    PictureFramebuffer bigger(32, 16, kLocal32);
    // This is the fourth byte of the last pixel, (31, 15), so it lands at header 12 + 3 = 15 in
    // the client buffer. The viewer and local formats are equal, so even this byte outside the 24
    // colour bits is passed on.
    bigger.m_pixels.back() = 0x42;
    manager.AttachFramebuffer(&bigger); // as after a re-initialisation
    manager.RefreshLocalFormat();
    // The screen has only 16 rows, fewer than a band, so the buffer is sized for the whole screen.
    EXPECT_EQ(manager.ClientBufferSize(), 32u * 16 * 4 + 12);
    EXPECT_EQ(manager.Encoder()->BytesPerRow(), 128);
    manager.CopyToBackBuffer(rfb::Region(Rect(0, 0, 32, 16)));
    EXPECT_EQ(manager.ClientBackBufferSize(), 32u * 16 * 4);
    ASSERT_EQ(manager.EncodeRect(Rect(31, 15, 32, 16)), 16u);
    EXPECT_EQ(manager.ClientBuffer()[15], 0x42);
}

// Until RefreshLocalFormat the manager knows the old layout: it copies
// nothing rather than read the new framebuffer with it. For a viewer that
// is told sizes, the update still goes out, black, in the old size.
TEST(EncodeMgrTest, NothingIsCopiedFromAFramebufferOfAnotherLayout) {
    for (const bool follows : {false, true}) {
        PictureFramebuffer framebuffer(32, 16, kLocal32);
        std::fill(framebuffer.m_pixels.begin(), framebuffer.m_pixels.end(), 0x55);
        zebEncodeMgr manager;
        manager.AttachFramebuffer(&framebuffer);
        manager.SetKeepsStreamOnResize(follows);
        framebuffer.m_screen.width = 16;
        framebuffer.m_screen.height = 64;
        manager.CopyToBackBuffer(rfb::Region(Rect(0, 0, 32, 16)));
        EXPECT_EQ(manager.ClientBackBufferSize(), follows ? 32u * 16 * 4 : 0u);
        ASSERT_EQ(manager.EncodeRect(Rect(0, 0, 32, 16)), follows ? 12u + 32 * 16 * 4 : 0u);
        if (follows) {
            EXPECT_EQ(manager.ClientBuffer()[12 + 32 * 16 * 4 - 1], 0);
        }
    }
}

// The screen changes size between two batches of a large update. A viewer
// that is told sizes still gets every rectangle it was promised, the rest
// black, so its stream stays whole; another has nothing to send them with.
TEST(EncodeMgrTest, BatchesAfterAScreenChangeAreBlackForAViewerThatFollowsSizes) {
    for (const bool follows : {false, true}) {
        PictureFramebuffer framebuffer(1024, 512, kLocal32); // 2 MB, two batches
        std::fill(framebuffer.m_pixels.begin(), framebuffer.m_pixels.end(), 0x55);
        zebEncodeMgr manager;
        manager.AttachFramebuffer(&framebuffer);
        manager.SetKeepsStreamOnResize(follows);
        manager.CopyToBackBuffer(rfb::Region(Rect(0, 0, 1024, 512)));
        framebuffer.m_screen.width = 800;
        framebuffer.m_screen.height = 600;
        for (const Rect& piece : manager.Pieces(Rect(0, 0, 1024, 512))) {
            const uint32_t length = manager.EncodeRect(piece);
            if (piece.y1 < 256) {
                ASSERT_EQ(length, 12u + size_t(piece.area()) * 4) << follows << " " << piece.y1;
                EXPECT_EQ(manager.ClientBuffer()[12], 0x55) << follows << " " << piece.y1;
            } else if (follows) {
                ASSERT_EQ(length, 12u + size_t(piece.area()) * 4) << piece.y1;
                EXPECT_EQ(manager.ClientBuffer()[12 + piece.area() * 4 - 1], 0) << piece.y1;
            } else {
                EXPECT_EQ(length, 0u) << piece.y1;
            }
        }
        manager.EndUpdate();
    }
}

// With no framebuffer attached there is neither an encoder nor a back buffer. Each call must log
// its reason and return instead of using a null pointer.
TEST(EncodeMgrTest, MissingPiecesAreReported) {
    LogCapture log;
    zebEncodeMgr manager;
    uint8_t entries[256 * 4];
    EXPECT_FALSE(manager.GetPalette(entries));
    EXPECT_TRUE(log.Contains("zebEncodeMgr : GetPalette called but no encoder set\n"));
    EXPECT_EQ(manager.EncodeRect(Rect(0, 0, 1, 1)), 0u);
    EXPECT_TRUE(log.Contains("no client back-buffer available in EncodeRect\n"));
    manager.CopyToBackBuffer(rfb::Region(Rect(0, 0, 1, 1)));
    EXPECT_TRUE(log.Contains("no client back-buffer available\n"));
}

TEST(EncodeMgrTest, PaletteViewerOfTrueColourDesktop) {
    PictureFramebuffer framebuffer(4, 4, kLocal32);
    zebEncodeMgr manager;
    manager.AttachFramebuffer(&framebuffer);
    ASSERT_TRUE(manager.SetClientFormat(kColourMap8));
    uint8_t entries[256 * 4];
    ASSERT_TRUE(manager.GetPalette(entries));
    EXPECT_EQ(entries[255 * 4], 255);
    // Sixteen one-byte pixels plus the header.
    EXPECT_EQ(manager.ClientBufferSize(), 16u + 12);
}

TEST(EncodeMgrTest, ZrleEncoderIsKeptAcrossSwitches) {
    std::string error;
    std::unique_ptr<zebEncoder> probe(zebMakeEncoder(rfbEncodingZRLE, error));
    ASSERT_NE(probe, nullptr) << "every build has the ZRLE encoder: " << error;
    PictureFramebuffer framebuffer(64, 64, kLocal32);
    zebEncodeMgr manager;
    manager.AttachFramebuffer(&framebuffer);
    ASSERT_TRUE(manager.SelectEncoder(rfbEncodingZRLE));
    zebEncoder* const zrle = manager.Encoder();
    ASSERT_TRUE(manager.SelectEncoder(rfbEncodingRaw));
    EXPECT_EQ(manager.KeptZrleEncoder(), zrle);
    ASSERT_TRUE(manager.SelectEncoder(rfbEncodingZRLE));
    EXPECT_EQ(manager.Encoder(), zrle);
    ASSERT_TRUE(manager.SelectEncoder(rfbEncodingRaw)); // destroyed with the manager
}

// A refused viewer format must leave every encoder exactly as it was, and
// the bounded entry must refuse what does not fit, for each encoding.
TEST(EncodeMgrTest, RefusedFormatKeepsTheOldOneAndEncodingStaysInBounds) {
    const int width = 64, height = 32;
    PictureFramebuffer framebuffer(width, height, kLocal32);
    // Neighbouring pixels differ by 28 in each byte. A row is 256 bytes long, so the pattern
    // repeats exactly from row to row.
    for (size_t i = 0; i < framebuffer.m_pixels.size(); ++i)
        framebuffer.m_pixels[i] = uint8_t(i * 7);
    // Three pixel widths that are not 8, 16 or 32, and a 16-bit format without true colour.
    constexpr PixelFormat refused[] = {
        {211, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0},
        {64, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0},
        {24, 24, 1, 1, 255, 255, 255, 16, 8, 0, 0, 0},
        {16, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (int32_t encoding : {rfbEncodingRaw, rfbEncodingRRE, rfbEncodingCoRRE, rfbEncodingHextile, rfbEncodingZRLE}) {
        zebEncodeMgr manager;
        manager.AttachFramebuffer(&framebuffer);
        ASSERT_TRUE(manager.SelectEncoder(encoding)) << encoding;
        ASSERT_TRUE(manager.SetClientFormat(k565Big)) << encoding;
        manager.CopyToBackBuffer(rfb::Region(Rect(0, 0, width, height)));
        const uint32_t before = manager.ClientBufferSize();
        for (const PixelFormat& format : refused) {
            EXPECT_FALSE(manager.SetClientFormat(format)) << encoding << " bpp " << int(format.bitsPerPixel);
            EXPECT_EQ(manager.ClientFormat(), k565Big) << encoding;
            EXPECT_EQ(manager.Encoder()->RemoteFormat(), k565Big) << encoding;
            EXPECT_TRUE(manager.Encoder()->TranslationReady()) << encoding;
            EXPECT_EQ(manager.ClientBufferSize(), before) << encoding;
            // The pixels copied before the loop are still held, so a refused format must disturb
            // neither them nor the translation.
            EXPECT_GT(manager.EncodeRect(Rect(0, 0, width, height)), 0u) << encoding;
        }
        // The entry refuses rectangles off the screen or larger than the buffer.
        std::vector<uint8_t> small(64);
        zebEncoder* encoder = manager.Encoder();
        // Even in Raw form the rectangle would need 64 * 32 * 2 + 12 = 4108 bytes, far beyond the
        // 64 offered. The refusal rests on the worst case, not on how well the picture compresses.
        EXPECT_EQ(encoder->Encode(encoder->ScreenSource(framebuffer.m_pixels.data()), small.data(),
                                  uint32_t(small.size()),
                                  Rect(0, 0, width, height)),
                  0u)
            << encoding;
        // One column beyond the right edge is enough for a refusal.
        EXPECT_EQ(manager.EncodeRect(Rect(0, 0, width + 1, height)), 0u) << encoding;
    }
}
