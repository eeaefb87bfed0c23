#include "desktop/zebbuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/support/logcapture.h"

using rfb::Region;

namespace {

// The buffer's arithmetic uses only bitsPerPixel; the remaining fields matter here just for the
// LocalFormat check. Any depth other than 32 or 16 gets the 8-bit format.
PixelFormat FormatOf(int bitsPerPixel) {
    if (bitsPerPixel == 32)
        return {32, 32, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
    if (bitsPerPixel == 16)
        return {16, 16, 0, 1, 31, 63, 31, 11, 5, 0, 0, 0};
    return {8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

// A screen made of a picture in the local layout. Records every read.
class PictureScreen : public zebScreenReader {
public:
    PictureScreen(int width, int height, int bitsPerPixel) { Resize(width, height, bitsPerPixel); }

    // The zeroed picture equals a freshly allocated back buffer, so nothing differs until a test
    // writes a pixel. An attached buffer does not notice the new size before its next Attach or
    // Reallocate.
    void Resize(int width, int height, int bitsPerPixel) {
        m_screen.width = uint16_t(width);
        m_screen.height = uint16_t(height);
        m_screen.format = FormatOf(bitsPerPixel);
        m_picture.assign(size_t(width) * height * bitsPerPixel / 8, 0);
    }
    int BytesPerPixel() const { return m_screen.format.bitsPerPixel / 8; }
    // Points at the pixel's first byte; an index up to BytesPerPixel() - 1 picks another byte of
    // the same pixel. Resize may move the storage, so the pointer should not be held across it.
    uint8_t* Pixel(int x, int y) { return &m_picture[(size_t(y) * m_screen.width + x) * BytesPerPixel()]; }

    void ReadScreen(const Rect& rect, uint8_t* buffer, uint32_t size) override {
        // A mismatch means the buffer was sized for another picture, and the row offsets below
        // would not fit it.
        EXPECT_EQ(size, m_picture.size());
        reads.push_back(rect);
        const size_t row = size_t(m_screen.width) * BytesPerPixel();
        // Only the columns of rect are written. Bytes outside it keep their old values, so a
        // comparison that strays beyond the captured area works on stale pixels.
        for (int y = rect.y1; y < rect.y2; ++y)
            std::memcpy(buffer + y * row + rect.x1 * BytesPerPixel(), &m_picture[y * row + rect.x1 * BytesPerPixel()],
                        size_t(rect.width()) * BytesPerPixel());
    }
    // One marker byte in the top left pixel is enough to show that the call arrived, and
    // PointerArea reports that same pixel.
    void DrawPointer(uint8_t* buffer, uint32_t) override { buffer[0] = 0x99; }
    Rect PointerArea() const override { return Rect(0, 0, 1, 1); }
    void DescribeScreen(zebScreenRecord& screen) const override { screen = m_screen; }
    uint32_t ScreenBytes() const override { return uint32_t(m_picture.size()); }

    zebScreenRecord m_screen;
    std::vector<uint8_t> m_picture;
    std::vector<Rect> reads;
};

// Vectors compare in order, so the rectangles are listed with the same flags that zebBuffer uses.
std::vector<Rect> List(const Region& region) {
    std::vector<Rect> rects;
    region.list_rects(&rects, true, true);
    return rects;
}

// Captures and compares the candidate rectangle; returns the changed blocks.
std::vector<Rect> Compare(zebBuffer& buffer, const Rect& candidate) {
    const Region candidates(candidate);
    // Comparing reads the main buffer and never the screen, so the capture has to come first.
    // CompareArea also copies what it found into the back buffer, so a repeated call on an
    // unchanged picture returns an empty list.
    buffer.CaptureArea(candidates);
    Region changed;
    buffer.CompareArea(changed, candidates);
    return List(changed);
}

} // namespace

TEST(ZebBufferTest, LeftEdgeAlignsToFourBytes) {
    // The left edge is rounded down to a 4-byte boundary: at 8 bits 5 becomes 4 and 7 becomes 4,
    // at 16 bits 5 becomes 4 and 6 stays. At 32 bits every pixel already starts on such a
    // boundary.
    const struct {
        int bitsPerPixel, candidateLeft, changedX, reportedLeft;
    } cases[] = {
        {8, 5, 4, 4},   // the aligned edge reaches the pixel left of the candidate
        {8, 7, 8, 8},   // only the changed pixel is reported
        {16, 5, 4, 4},
        {16, 6, 9, 9},
        {32, 5, 5, 5},
    };
    for (const auto& c : cases) {
        PictureScreen screen(64, 8, c.bitsPerPixel);
        zebBuffer buffer;
        ASSERT_TRUE(buffer.Attach(&screen));
        screen.Pixel(c.changedX, 2)[0] = 1;
        // Capturing only the candidate would leave pixel 4 stale in the main buffer, and the
        // widened comparison could not see its change.
        buffer.CaptureArea(Region(Rect(0, 0, 64, 8))); // whole screen in main
        Region changed;
        buffer.CompareRect(changed, Rect(c.candidateLeft, 0, 40, 8));
        EXPECT_EQ(List(changed), std::vector<Rect>{Rect(c.reportedLeft, 2, c.reportedLeft + 1, 3)})
            << c.bitsPerPixel << " bits, candidate at " << c.candidateLeft;
    }
}

TEST(ZebBufferTest, BlocksOfTheHundredByForty) {
    // Blocks are counted from the candidate's corner and cut at its far edges: columns start at 0,
    // 32, 64 and 96, rows at 0 and 32. Pixel (98, 35) thus lies in a corner block of only 4 x 8
    // pixels.
    const struct {
        Point changed;
        Rect block;
    } cases[] = {
        {Point(70, 35), Rect(70, 35, 71, 36)},
        {Point(98, 35), Rect(98, 35, 99, 36)},
        {Point(0, 0), Rect(0, 0, 1, 1)},
    };
    for (const auto& c : cases) {
        PictureScreen screen(128, 64, 32);
        zebBuffer buffer;
        ASSERT_TRUE(buffer.Attach(&screen));
        screen.Pixel(c.changed.x, c.changed.y)[1] = 0x80;
        EXPECT_EQ(Compare(buffer, Rect(0, 0, 100, 40)), std::vector<Rect>{c.block});
        EXPECT_EQ(std::memcmp(buffer.BackBuffer(), screen.m_picture.data(), screen.m_picture.size()), 0);
        // Reported pixels are now known: a second look finds nothing.
        EXPECT_TRUE(Compare(buffer, Rect(0, 0, 100, 40)).empty());
    }
}

// Changed pixels in neighbouring blocks of one block row become one box
// around them; blocks that do not touch stay apart.
TEST(ZebBufferTest, ChangedPixelsAreBoxedPerRunOfBlocks) {
    // Blocks 0 and 1 of a row join, so (10, 3) and (40, 20) give one box. Pixels at x 5 and 70 lie
    // in blocks 0 and 2, and the unchanged block between them ends the run. In the last case the
    // second block starts at the column where the first ended, but in the next row of blocks, so
    // the two stay apart.
    const struct {
        std::vector<Point> changed;
        std::vector<Rect> reported;
    } cases[] = {
        {{Point(10, 3), Point(40, 20)}, {Rect(10, 3, 41, 21)}},
        {{Point(10, 3), Point(12, 5), Point(11, 9)}, {Rect(10, 3, 13, 10)}},
        {{Point(5, 5), Point(70, 5)}, {Rect(5, 5, 6, 6), Rect(70, 5, 71, 6)}},
        {{Point(31, 31), Point(32, 32)}, {Rect(31, 31, 32, 32), Rect(32, 32, 33, 33)}},
    };
    for (const auto& c : cases) {
        PictureScreen screen(128, 64, 32);
        zebBuffer buffer;
        ASSERT_TRUE(buffer.Attach(&screen));
        for (const Point& p : c.changed)
            screen.Pixel(p.x, p.y)[2] = 0x11;
        EXPECT_EQ(Compare(buffer, buffer.ScreenRect()), c.reported) << c.changed.size() << " pixels";
        EXPECT_EQ(std::memcmp(buffer.BackBuffer(), screen.m_picture.data(), screen.m_picture.size()), 0);
    }
}

// Scattered changed bytes in every pixel size, at word edges and in the odd
// bytes at the end of a row: the boxes are exactly those of the changed
// pixels, block by block, joined along a run of changed blocks.
TEST(ZebBufferTest, ChangedPixelsAreFoundExactlyInEveryPixelSize) {
    // Neither side is a multiple of 32: the last column of blocks is 4 pixels wide and the last
    // row 6 high, which gives the 3 x 4 grid of boxes below.
    constexpr int width = 100, height = 70;
    // The fixed seed makes every run use the same sequence, so a failing round can be repeated.
    uint32_t seed = 7;
    auto next = [&seed](uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat after short periods, so they are shifted out
        // before the remainder is taken.
        return (seed >> 8) % range;
    };
    for (const int bitsPerPixel : {8, 16, 32})
        for (int round = 0; round < 40; ++round) {
            PictureScreen screen(width, height, bitsPerPixel);
            zebBuffer buffer;
            ASSERT_TRUE(buffer.Attach(&screen));
            Compare(buffer, buffer.ScreenRect());
            const int bytes = bitsPerPixel / 8;
            Rect boxes[3][4];  // per block of 32 x 32
            for (int n = 1 + int(next(8)); n > 0; --n) {
                const int x = int(next(width)), y = int(next(height));
                screen.Pixel(x, y)[next(uint32_t(bytes))] ^= 0x5A;
                // The candidate is the whole screen and starts at 0, so dividing by 32 gives the
                // same blocks that the buffer uses.
                Rect& box = boxes[y / 32][x / 32];
                box = box.is_empty() ? Rect(x, y, x + 1, y + 1) : box.bounding_union(Rect(x, y, x + 1, y + 1));
            }
            Region expected;
            for (auto& row : boxes) {
                Rect run;
                for (const Rect& box : row) {
                    if (box.is_empty()) {
                        // An unchanged block ends the run. The run may be empty here, and uniting
                        // an empty rectangle adds nothing.
                        expected = expected.unite(Region(run));
                        run = Rect();
                    } else {
                        run = run.is_empty() ? box : run.bounding_union(box);
                    }
                }
                // A run that reaches the last column meets no unchanged block after it, so it is
                // added here.
                expected = expected.unite(Region(run));
            }
            // Both sides pass through a Region, so boxes that touch across rows of blocks are
            // split or joined alike in each list.
            EXPECT_EQ(Compare(buffer, buffer.ScreenRect()), List(expected))
                << bitsPerPixel << " bits, round " << round;
            ASSERT_EQ(std::memcmp(buffer.BackBuffer(), screen.m_picture.data(), screen.m_picture.size()), 0);
        }
}

// The search for a block's box stops once the box spans the block from its
// first pixel to its last. Each case changes one byte of a pixel per entry;
// rows below the one that made the box span must still set its bottom, and
// a box one pixel short of an edge must not end the search.
TEST(ZebBufferTest, ChangedPixelsSpanningTheBlockEndTheSearchOnlyAtItsEdges) {
    struct Change {
        int x, y, byte;
    };
    const struct {
        int bitsPerPixel;
        std::vector<Change> changes;
        Rect reported;
    } cases[] = {
        // A repainted row in every byte but a 32-bit pixel's fourth, which a
        // 24-bit screen never changes; then the last row of the block.
        {32, {{0, 2, 0}, {31, 2, 2}, {5, 31, 1}}, Rect(0, 2, 32, 32)},
        // One pixel short of the right edge, the last pixel further down.
        {32, {{0, 1, 0}, {30, 1, 3}, {31, 9, 0}, {3, 12, 0}}, Rect(0, 1, 32, 13)},
        // One pixel short of the left edge, the first pixel further down.
        {32, {{1, 0, 0}, {31, 0, 3}, {0, 20, 3}}, Rect(0, 0, 32, 21)},
        // The second block of the row: its first pixel is byte 128.
        {32, {{32, 4, 0}, {63, 4, 1}, {40, 30, 2}}, Rect(32, 4, 64, 31)},
        {16, {{0, 3, 0}, {30, 3, 1}, {31, 7, 1}, {9, 8, 0}}, Rect(0, 3, 32, 9)},
        {8, {{0, 0, 0}, {30, 0, 0}, {31, 6, 0}, {31, 11, 0}}, Rect(0, 0, 32, 12)},
    };
    for (const auto& c : cases) {
        PictureScreen screen(64, 32, c.bitsPerPixel);
        zebBuffer buffer;
        ASSERT_TRUE(buffer.Attach(&screen));
        for (const Change& change : c.changes)
            screen.Pixel(change.x, change.y)[change.byte] ^= 0x21;
        EXPECT_EQ(Compare(buffer, buffer.ScreenRect()), std::vector<Rect>{c.reported})
            << c.bitsPerPixel << " bits, box " << c.reported.x1 << "," << c.reported.y1 << "-" << c.reported.x2
            << "," << c.reported.y2;
        EXPECT_EQ(std::memcmp(buffer.BackBuffer(), screen.m_picture.data(), screen.m_picture.size()), 0);
    }
}

TEST(ZebBufferTest, FirstComparisonReportsEverythingNonZero) {
    PictureScreen screen(96, 40, 8);
    std::memset(screen.m_picture.data(), 3, screen.m_picture.size());
    zebBuffer buffer;
    ASSERT_TRUE(buffer.Attach(&screen));
    // The search finds two boxes, rows 0 to 32 and rows 32 to 40, each a run of three blocks; the
    // region joins them into one rectangle.
    EXPECT_EQ(Compare(buffer, buffer.ScreenRect()), std::vector<Rect>{Rect(0, 0, 96, 40)});
}

TEST(ZebBufferTest, CaptureMergesRowsThatTouch) {
    // A rectangle starts a new read only when its top lies below the bottom of the box so far. Top
    // 20 against bottom 10 gives two reads, while top 10 against bottom 10 still merges, although
    // the columns are apart. An empty region causes no read.
    const struct {
        std::vector<Rect> candidates;
        std::vector<Rect> reads;
    } cases[] = {
        {{Rect(0, 0, 10, 10), Rect(0, 20, 10, 30)}, {Rect(0, 0, 10, 10), Rect(0, 20, 10, 30)}},
        {{Rect(0, 0, 10, 10), Rect(20, 5, 30, 15)}, {Rect(0, 0, 30, 15)}},
        {{Rect(0, 0, 10, 10), Rect(20, 10, 30, 20)}, {Rect(0, 0, 30, 20)}},
        {{Rect(5, 5, 6, 6)}, {Rect(5, 5, 6, 6)}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        PictureScreen screen(64, 64, 32);
        zebBuffer buffer;
        ASSERT_TRUE(buffer.Attach(&screen));
        Region candidates;
        for (const Rect& r : c.candidates)
            candidates = candidates.unite(Region(r));
        buffer.CaptureArea(candidates);
        EXPECT_EQ(screen.reads, c.reads) << c.candidates.size() << " candidates";
    }
}

TEST(ZebBufferTest, MovesUpAndDownOverlapSafely) {
    // Source and destination overlap for each delta. A negative y takes rows from below and copies
    // top down, a positive one copies bottom up, and a purely sideways move relies on memmove
    // within the row.
    const Point deltas[] = {Point(0, -10), Point(0, 10), Point(-3, 0), Point(3, 0), Point(5, -7), Point(-5, 7)};
    for (const Point& delta : deltas) {
        PictureScreen screen(40, 40, 16);
        zebBuffer buffer;
        ASSERT_TRUE(buffer.Attach(&screen));
        uint16_t* back = reinterpret_cast<uint16_t*>(buffer.MutableBackBuffer());
        // Each pixel holds its own index, at most 1599, so a wrong value after the move tells
        // where it was copied from.
        for (int i = 0; i < 40 * 40; ++i)
            back[i] = uint16_t(i);
        const std::vector<uint16_t> before(back, back + 40 * 40);

        const Rect dest = Rect(10, 10, 30, 30);
        buffer.ApplyMove(dest, delta);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 40; ++x) {
                const bool moved = x >= dest.x1 && x < dest.x2 && y >= dest.y1 && y < dest.y2;
                // Content moves by delta, so the source is the destination minus delta: with (5,
                // -7), pixel (10, 10) comes from (5, 17), index 685.
                const int source = moved ? (y - delta.y) * 40 + (x - delta.x) : y * 40 + x;
                ASSERT_EQ(back[y * 40 + x], before[source]) << "delta " << delta.x << "," << delta.y << " at " << x
                                                            << "," << y;
            }
        // Moves shift only the back buffer, and nothing was captured, so the main buffer is still
        // zero.
        EXPECT_TRUE(std::all_of(buffer.MainBuffer(), buffer.MainBuffer() + buffer.BufferSize(),
                                [](uint8_t b) { return b == 0; }));
    }
}

// ApplyMove drops such a move whole instead of clipping it. The first would read rows -4 to 12,
// the second would write columns up to 20 of 16.
TEST(ZebBufferTest, MovesReachingOffTheScreenAreSkipped) {
    PictureScreen screen(16, 16, 32);
    zebBuffer buffer;
    ASSERT_TRUE(buffer.Attach(&screen));
    std::memset(buffer.MutableBackBuffer(), 5, buffer.BufferSize());
    buffer.ApplyMove(Rect(0, 0, 16, 16), Point(0, 4)); // source above the top
    buffer.ApplyMove(Rect(10, 10, 20, 12), Point(1, 1)); // destination past the edge
    EXPECT_TRUE(std::all_of(buffer.BackBuffer(), buffer.BackBuffer() + buffer.BufferSize(),
                            [](uint8_t b) { return b == 5; }));
}

TEST(ZebBufferTest, AttachKeepsBuffersOfTheSameSize) {
    PictureScreen screen(32, 16, 32);
    zebBuffer buffer;
    {
        LogCapture log;
        ASSERT_TRUE(buffer.Attach(&screen));
        EXPECT_TRUE(log.Contains("zebbuffer : request local buffer[2048]\n"));
    }
    // This mark survives only if the second Attach keeps the back buffer instead of allocating a
    // zeroed one.
    buffer.MutableBackBuffer()[5] = 42;
    {
        LogCapture log;
        ASSERT_TRUE(buffer.Attach(&screen));
        EXPECT_FALSE(log.Contains("request local buffer"));
        EXPECT_TRUE(log.Contains("zebbuffer : local buffer=2048\n"));
        EXPECT_EQ(buffer.BackBuffer()[5], 42);
    }
    // Doubling the width changes the size from 2048 to 4096 bytes, so both stores are replaced and
    // the mark is gone.
    screen.Resize(64, 16, 32);
    ASSERT_TRUE(buffer.Attach(&screen));
    EXPECT_EQ(buffer.BufferSize(), 4096u);
    EXPECT_EQ(buffer.BackBuffer()[5], 0);
    EXPECT_EQ(buffer.RowBytes(), 256);
    EXPECT_EQ(buffer.ScreenRect(), Rect(0, 0, 64, 16));
    EXPECT_TRUE(buffer.LocalFormat() == FormatOf(32));
}

// A screen whose reads land in an image of its own, as MIT-SHM's do.
class InPlaceScreen : public PictureScreen {
public:
    using PictureScreen::PictureScreen;
    // For any other size the buffer gets nullptr and falls back to a main store of its own.
    uint8_t* InPlaceStore(uint32_t size) override { return size == m_image.size() ? m_image.data() : nullptr; }
    void ReadScreen(const Rect& rect, uint8_t* buffer, uint32_t size) override {
        ASSERT_EQ(buffer, m_image.data()) << "read elsewhere than in place";
        PictureScreen::ReadScreen(rect, buffer, size);
    }
    // The base constructor has already sized m_picture when this initializer runs. Resize leaves
    // the image as it is.
    std::vector<uint8_t> m_image = std::vector<uint8_t>(m_picture.size());
};

// Reads land in the reader's image with no copy; when the image is about to
// go, the main buffer keeps its contents, and the next image takes over
// with the back buffer kept.
TEST(ZebBufferTest, MainBufferIsTheReadersImageWhileItLasts) {
    InPlaceScreen screen(64, 32, 32);
    zebBuffer buffer;
    ASSERT_TRUE(buffer.Attach(&screen));
    EXPECT_EQ(buffer.MainBuffer(), screen.m_image.data());
    *screen.Pixel(40, 20) = 7;
    EXPECT_EQ(Compare(buffer, Rect(0, 0, 64, 32)), std::vector<Rect>{Rect(40, 20, 41, 21)});

    // This has to happen while the image is still valid, because the contents are copied out of
    // it.
    buffer.KeepMainBuffer();
    const std::vector<uint8_t> before = screen.m_image;
    // If the main buffer still pointed into the image, this fill would show up in the comparison
    // below.
    std::fill(screen.m_image.begin(), screen.m_image.end(), 0xEE); // the image is gone
    ASSERT_NE(buffer.MainBuffer(), screen.m_image.data());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), buffer.MainBuffer()));

    screen.m_image.assign(screen.m_image.size(), 0); // a fresh image of the same size
    // The size is unchanged and the back buffer exists, so only the main pointer switches to the
    // image and the private copy is freed.
    ASSERT_TRUE(buffer.Attach(&screen));
    EXPECT_EQ(buffer.MainBuffer(), screen.m_image.data());
    // The 7 reported earlier is still known here, so setting that pixel back to 0 counts as a
    // change in the next comparison.
    EXPECT_EQ(buffer.BackBuffer()[(20 * 64 + 40) * 4], 7);
    *screen.Pixel(40, 20) = 0;
    *screen.Pixel(3, 2) = 9;
    // Neighbouring blocks in a row of blocks are boxed as one run.
    EXPECT_EQ(Compare(buffer, Rect(0, 0, 64, 32)), std::vector<Rect>{Rect(3, 2, 41, 21)});
}

TEST(ZebBufferTest, PointerGoesThroughTheScreen) {
    PictureScreen screen(8, 8, 8);
    zebBuffer buffer;
    ASSERT_TRUE(buffer.Attach(&screen));
    // The pointer is drawn into the main buffer alone; the back buffer would take it over only
    // through a later comparison.
    buffer.CapturePointer();
    EXPECT_EQ(buffer.MainBuffer()[0], 0x99);
    EXPECT_EQ(buffer.PointerRect(), Rect(0, 0, 1, 1));
}
