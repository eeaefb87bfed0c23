// Encoding 7 (Tight) end to end: a real Xvfb showing a photograph beside
// flat areas and text, quirn serving it over a loopback socket, and our test
// viewer decoding what comes. The photograph may come as JPEG within its
// quality's bound; everything else, and everything for a viewer that did
// not ask for JPEG or cannot take it, must match the screen exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/openquirn.h"
#include "tests/support/quirnprocess.h"
#include "tests/support/xvfb.h"
#include "tests/viewer/testviewer.h"
// Last: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using viewer::PixelFormat;
using viewer::TestViewer;

constexpr int Width = 800;
constexpr int Height = 360;
// The photograph fills the left part of the screen, above the pointer's
// corner: a whole piece of 512 pixels across (as the server cuts the bands
// for a viewer that may get JPEG) and part of the next, which also holds
// flat colour and must therefore come lossless. The rest is flat colour and
// text.
constexpr int PhotoWidth = 544;
constexpr int PhotoHeight = 256;

PixelFormat Format(int bits)
{
    PixelFormat format;
    if (bits == 16) {
        format.bitsPerPixel = 16, format.depth = 16;
        format.redMax = 31, format.greenMax = 63, format.blueMax = 31;
        format.redShift = 11, format.greenShift = 5, format.blueShift = 0;
    } else if (bits == 8) {
        format.bitsPerPixel = 8, format.depth = 8, format.trueColour = 0;
        format.redMax = format.greenMax = format.blueMax = 0;
        format.redShift = format.greenShift = format.blueShift = 0;
    }
    return format;
}

// What a viewer of the format shows for an 8-bit channel read back to 8 bits.
uint32_t ThroughFormat(uint32_t rgb, const PixelFormat& format)
{
    if (!format.trueColour) {
        // The BGR233 colour map quirn gives a colour-map viewer of a
        // true-colour screen: entries are v * 255 / max, rounded down.
        const uint32_t max[3] = {7, 7, 3};
        uint32_t out = 0;
        for (int c = 0; c < 3; ++c) {
            const uint32_t value = (rgb >> (16 - 8 * c)) & 255;
            out |= ((value * max[c] + 127) / 255 * 255 / max[c]) << (16 - 8 * c);
        }
        return out;
    }
    const uint32_t max[3] = {format.redMax, format.greenMax, format.blueMax};
    uint32_t out = 0;
    for (int c = 0; c < 3; ++c) {
        const uint32_t value = (rgb >> (16 - 8 * c)) & 255;
        const uint32_t scaled = (value * max[c] + 127) / 255;
        out |= ((scaled * 255 + max[c] / 2) / max[c]) << (16 - 8 * c);
    }
    return out;
}

class TightEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_x.Start(Width, Height, 24));
        m_display = XOpenDisplay(m_x.Name().c_str());
        ASSERT_NE(m_display, nullptr);
        XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, Width - 1, Height - 1);
        Paint();
        ASSERT_NO_FATAL_FAILURE(StartOpenQuirn(m_x.Name(), m_quirn, m_port));
    }
    void TearDown() override
    {
        if (m_quirn && m_quirn->Running())
            m_quirn->Stop(20000);
        if (m_display)
            XCloseDisplay(m_display);
    }

    // A smooth picture with grain, then flat colour and a few lines of
    // dark strokes on light grey.
    void Paint()
    {
        Window root = DefaultRootWindow(m_display);
        GC gc = XCreateGC(m_display, root, 0, nullptr);
        XSetForeground(m_display, gc, 0x2E5E8E);
        XFillRectangle(m_display, root, gc, 0, 0, Width, Height);
        XSetForeground(m_display, gc, 0xF0F0E8);
        XFillRectangle(m_display, root, gc, PhotoWidth + 16, 16, Width - PhotoWidth - 32, 200);
        std::mt19937 random(7);
        XSetForeground(m_display, gc, 0x101010);
        for (int line = 0; line < 10; ++line)
            for (int stroke = 0; stroke < 40; ++stroke)
                XFillRectangle(m_display, root, gc, PhotoWidth + 24 + int(random() % 200), 24 + line * 18,
                               1 + int(random() % 4), 2 + int(random() % 9));
        XImage* image = XCreateImage(m_display, DefaultVisual(m_display, 0), 24, ZPixmap, 0,
                                     static_cast<char*>(std::malloc(size_t(PhotoWidth) * PhotoHeight * 4)),
                                     PhotoWidth, PhotoHeight, 32, 0);
        for (int y = 0; y < PhotoHeight; ++y)
            for (int x = 0; x < PhotoWidth; ++x) {
                const double u = double(x) / PhotoWidth, v = double(y) / PhotoHeight;
                auto channel = [&](double value) {
                    return unsigned(std::clamp(int(value * 255) + int(random() % 9) - 4, 0, 255));
                };
                XPutPixel(image, x, y,
                          channel(0.5 + 0.4 * std::sin(6 * u + 2 * v)) << 16 |
                              channel(0.5 + 0.4 * std::cos(5 * v - 3 * u)) << 8 | channel(0.3 + 0.6 * u * v));
            }
        XPutImage(m_display, root, gc, image, 0, 0, 0, 0, PhotoWidth, PhotoHeight);
        XDestroyImage(image);
        XFreeGC(m_display, gc);
        XSync(m_display, False);
        ReadScreen();
    }
    void ReadScreen()
    {
        XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), 0, 0, Width, Height, AllPlanes, ZPixmap);
        ASSERT_NE(image, nullptr);
        m_screen.resize(size_t(Width) * Height);
        for (int y = 0; y < Height; ++y)
            for (int x = 0; x < Width; ++x)
                m_screen[size_t(y) * Width + x] = uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF;
        XDestroyImage(image);
    }

    std::unique_ptr<TestViewer> Viewer(const PixelFormat& format, const std::vector<int32_t>& encodings)
    {
        auto client = std::make_unique<TestViewer>();
        if (client->Connect("127.0.0.1", m_port) && client->Handshake(TestViewer::Options()) &&
            client->SetPixelFormat(format) && client->SetEncodings(encodings) && client->RequestFullUpdate(false) &&
            client->WaitForUpdate(20000))
            return client;
        ADD_FAILURE() << "viewer: " << client->Error() << "\n" << m_quirn->Output();
        return nullptr;
    }

    struct Difference {
        int photoWrong = 0;      // photograph pixels not exactly as on screen
        int besideWrong = 0;     // of those, in the piece shared with flat colour
        double photoMean = 0;    // mean channel error there
        int elsewhereWrong = 0;  // the rest, pointer corner aside
        std::string firstElsewhere;
    };
    Difference Compare(const TestViewer& client) const
    {
        Difference difference;
        const PixelFormat& format = client.Decoder().Format();
        uint64_t errorSum = 0;
        for (int y = 0; y < Height - 32; ++y)
            for (int x = 0; x < Width; ++x) {
                const uint32_t want = ThroughFormat(m_screen[size_t(y) * Width + x], format);
                const uint32_t seen = client.Decoder().Rgb(x, y);
                const bool photo = x < PhotoWidth && y < PhotoHeight;
                if (photo) {
                    for (int shift = 0; shift < 24; shift += 8)
                        errorSum += uint64_t(std::abs(int((want >> shift) & 255) - int((seen >> shift) & 255)));
                    difference.photoWrong += want != seen;
                    difference.besideWrong += x >= 512 && want != seen;
                } else if (want != seen && difference.elsewhereWrong++ == 0) {
                    difference.firstElsewhere = "(" + std::to_string(x) + "," + std::to_string(y) + ")";
                }
            }
        difference.photoMean = double(errorSum) / (3.0 * PhotoWidth * PhotoHeight);
        return difference;
    }

    XvfbServer m_x;
    Display* m_display = nullptr;
    std::unique_ptr<QuirnProcess> m_quirn;
    int m_port = 0;
    std::vector<uint32_t> m_screen;
};

// The photograph comes as JPEG to a true-colour viewer that asked for a
// quality, and stays exact for one that did not or that has a colour map.
TEST_F(TightEndToEnd, PhotographAsJpegOnlyWhereItIsAskedForAndUsable)
{
    struct Case {
        const char* name;
        int bits;
        std::vector<int32_t> encodings;
        bool jpeg;
        const char* logged;
    };
    const Case cases[] = {
        {"32 bits, quality 5", 32, {7, 16, -27, -254}, true, nullptr},
        {"16 bits, quality 8", 16, {7, -24}, true, nullptr},
        {"32 bits, lossless", 32, {7, 16, 5}, false, nullptr},
        {"colour map asking for JPEG", 8, {7, -23}, false, "lossless only"},
        {"only quality pseudo-encodings", 32, {-27, -250}, false, "listed without encoding 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<TestViewer> client = Viewer(Format(c.bits), c.encodings);
        ASSERT_TRUE(client);
        const Difference difference = Compare(*client);
        EXPECT_EQ(difference.elsewhereWrong, 0) << "first at " << difference.firstElsewhere;
        EXPECT_EQ(difference.besideWrong, 0);
        if (c.jpeg) {
            EXPECT_GT(client->Decoder().TightJpegPixels(), 0u);
            EXPECT_LE(difference.photoMean, 4.0);
        } else {
            EXPECT_EQ(client->Decoder().TightJpegPixels(), 0u);
            EXPECT_EQ(difference.photoWrong, 0);
        }
        const bool listsTight = c.encodings[0] == 7;
        EXPECT_EQ(client->Stats().rectanglesByEncoding.count(7), listsTight ? 1u : 0u);
        if (c.logged) {
            EXPECT_TRUE(m_quirn->WaitForLog(c.logged, 10000)) << m_quirn->Log();
        }
    }
}

// Once the photograph has stopped changing, a viewer that asks for more
// gets it exactly, with the screen untouched; one that asks for nothing is
// sent nothing.
TEST_F(TightEndToEnd, StillPhotographIsSentAgainExactly)
{
    std::unique_ptr<TestViewer> client = Viewer(Format(32), {7, -30});
    ASSERT_TRUE(client);
    ASSERT_GT(client->Decoder().TightJpegPixels(), 0u);
    ASSERT_GT(Compare(*client).photoWrong, 0);
    const uint64_t jpegPixels = client->Decoder().TightJpegPixels();
    ASSERT_TRUE(client->UpdateUntil([&] { return Compare(*client).photoWrong == 0; }, 20000))
        << client->Error() << " still wrong: " << Compare(*client).photoWrong;
    EXPECT_EQ(client->Decoder().TightJpegPixels(), jpegPixels) << "the refresh itself is lossless";
    EXPECT_EQ(Compare(*client).elsewhereWrong, 0);
    // Exact now: a further request stays unanswered until the screen
    // changes, and then brings that change alone.
    ASSERT_TRUE(client->RequestFullUpdate(true));
    Window root = DefaultRootWindow(m_display);
    GC gc = XCreateGC(m_display, root, 0, nullptr);
    XSetForeground(m_display, gc, 0xFF0000);
    XFillRectangle(m_display, root, gc, 600, 300, 20, 10);
    XFreeGC(m_display, gc);
    XSync(m_display, False);
    ASSERT_TRUE(client->WaitForUpdate(20000)) << client->Error();
    for (const auto& rect : client->Stats().lastRectangles)
        EXPECT_FALSE(rect.x < PhotoWidth && rect.y < PhotoHeight) << rect.x << "," << rect.y;
    EXPECT_TRUE(m_quirn->WaitForLog("is sent again exactly", 10000));
}

// A viewer of continuous updates sends no request after its JPEG: the
// lossless pass must come all the same, unasked.
TEST_F(TightEndToEnd, StillPhotographIsSentAgainExactlyWithoutRequests)
{
    std::unique_ptr<TestViewer> client =
        Viewer(Format(32), {7, -30, TestViewer::EncodingFence, TestViewer::EncodingContinuousUpdates});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->EnableContinuousUpdates(true, 0, 0, Width, Height)) << client->Error();
    ASSERT_TRUE(client->WaitUntil([&] { return client->Decoder().TightJpegPixels() > 0; }, 20000))
        << client->Error();
    ASSERT_TRUE(client->WaitUntil([&] { return Compare(*client).photoWrong == 0; }, 20000))
        << client->Error() << " still wrong: " << Compare(*client).photoWrong;
    EXPECT_EQ(Compare(*client).elsewhereWrong, 0);
}

// A viewer whose next request comes long after an update, as over a slow
// link, makes the JPEG quality level drop below the one it asked for. A
// viewer that listed no quality is not touched.
TEST_F(TightEndToEnd, QualityFallsWhileTheLinkHoldsUpdatesBack)
{
    for (const bool jpeg : {false, true}) {
        SCOPED_TRACE(jpeg ? "quality 9" : "no quality");
        auto client = std::make_unique<TestViewer>();
        ASSERT_TRUE(client->Connect("127.0.0.1", m_port) && client->Handshake(TestViewer::Options()) &&
                    client->SetPixelFormat(Format(32)) &&
                    client->SetEncodings(jpeg ? std::vector<int32_t>{7, -23} : std::vector<int32_t>{7}) &&
                    client->RequestFullUpdate(false))
            << client->Error();
        ASSERT_TRUE(client->WaitForUpdate(30000)) << client->Error();
        EXPECT_EQ(client->Decoder().TightJpegPixels() > 0, jpeg);
        // To the server, an update that took this long to reach the viewer.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ASSERT_TRUE(client->RequestFullUpdate(true));
    }
    EXPECT_TRUE(m_quirn->WaitForLog("zebclient : JPEG quality level 7", 10000)) << m_quirn->Log();
    EXPECT_EQ(m_quirn->Log().find("JPEG quality level 8"), std::string::npos) << "two steps at once when jammed";
}

// Repainting what a JPEG viewer holds: flat areas and text that replace the
// photograph arrive exact.
TEST_F(TightEndToEnd, FlatAreasReplacingThePhotographArriveExact)
{
    std::unique_ptr<TestViewer> client = Viewer(Format(32), {7, -28});
    ASSERT_TRUE(client);
    ASSERT_GT(client->Decoder().TightJpegPixels(), 0u);
    Window root = DefaultRootWindow(m_display);
    GC gc = XCreateGC(m_display, root, 0, nullptr);
    XSetForeground(m_display, gc, 0xFFFFFF);
    XFillRectangle(m_display, root, gc, 0, 0, PhotoWidth, PhotoHeight);
    XSetForeground(m_display, gc, 0x000080);
    for (int line = 0; line < 12; ++line)
        XFillRectangle(m_display, root, gc, 10, 10 + line * 20, 200 + line * 7, 3);
    XFreeGC(m_display, gc);
    XSync(m_display, False);
    ReadScreen();
    ASSERT_TRUE(client->UpdateUntil([&] { return Compare(*client).photoWrong == 0; }, 20000))
        << client->Error() << " still wrong: " << Compare(*client).photoWrong;
    EXPECT_EQ(Compare(*client).elsewhereWrong, 0);
}

}  // namespace
