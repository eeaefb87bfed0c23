// The X screen changing size while viewers are connected, one of them a
// viewer that asks for updates but never reads them. The screen is an X.Org
// server on the dummy driver, whose size RandR can change (Xvfb's cannot).
// A new size ends every session of a viewer that cannot follow it, the stuck
// one's too; viewers that come afterwards are let in, told the new size and
// shown the new screen. Viewers that list the desktop-size pseudo-encodings
// are told the new size instead and go on, and may ask for a size
// themselves where the administrator allows it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/procstat.h"
#include "tests/support/openquirn.h"
#include "tests/support/quirnprocess.h"
#include "tests/support/xorgdummy.h"
#include "tests/support/xvfb.h"
#include "tests/viewer/testviewer.h"
// Last: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using viewer::TestViewer;

// The pointer is parked in the bottom-right corner, which is left out of
// every comparison: the server draws it into the picture, X does not.
constexpr int PointerBox = 48;
constexpr int SessionEndMs = 30000;

viewer::PixelFormat Rgb32() {
    viewer::PixelFormat format;
    format.bitsPerPixel = 32, format.depth = 24, format.bigEndian = 0, format.trueColour = 1;
    format.redMax = format.greenMax = format.blueMax = 255;
    format.redShift = 16, format.greenShift = 8, format.blueShift = 0;
    return format;
}

uint32_t Channel(unsigned long pixel, unsigned long mask) {
    const int shift = __builtin_ctzl(mask);
    const unsigned long max = mask >> shift;
    return uint32_t((((pixel & mask) >> shift) * 255 + max / 2) / max);
}

// The first pixel where the viewer differs from the X screen, or where the
// sizes differ; empty when the pictures agree.
std::string Difference(Display* display, const TestViewer& client) {
    const viewer::RfbDecoder& decoder = client.Decoder();
    // Asked each time: Xlib's screen figures are those of the connection's start.
    Window root;
    int x0, y0;
    unsigned width, height, border, depth;
    XGetGeometry(display, DefaultRootWindow(display), &root, &x0, &y0, &width, &height, &border, &depth);
    std::ostringstream text;
    if (unsigned(decoder.Width()) != width || unsigned(decoder.Height()) != height) {
        text << "viewer " << decoder.Width() << "x" << decoder.Height() << ", screen " << width << "x" << height;
        return text.str();
    }
    XImage* image = XGetImage(display, root, 0, 0, width, height, AllPlanes, ZPixmap);
    if (!image) return "the screen could not be read";
    for (int y = 0; y < int(height) && text.tellp() == 0; ++y)
        for (int x = 0; x < int(width) && text.tellp() == 0; ++x) {
            if (x >= int(width) - PointerBox && y >= int(height) - PointerBox) continue;
            const unsigned long pixel = XGetPixel(image, x, y);
            const uint32_t screen = Channel(pixel, image->red_mask) << 16 | Channel(pixel, image->green_mask) << 8 |
                                    Channel(pixel, image->blue_mask);
            if (decoder.Rgb(x, y) != screen)
                text << "(" << x << "," << y << ") viewer " << std::hex << decoder.Rgb(x, y) << " screen " << screen;
        }
    XDestroyImage(image);
    return text.str();
}

struct ResizeCase {
    const char* name;
    // Whether the new viewer comes only after the stuck viewer's session
    // has ended, or while the stuck viewer is still connected (its session
    // may or may not have ended by then).
    bool stuckViewerGoneFirst;
};

class ResizeFixture : public ::testing::Test {
protected:
    void SetUp() override { StartAll(""); }
    // settings: more lines of the profile.
    void StartAll(const std::string& settings) {
        const std::string missing = XorgDummyServer::Missing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        ASSERT_TRUE(m_x.Start()) << m_x.Log();
        m_display = XOpenDisplay(m_x.Name().c_str());
        ASSERT_NE(m_display, nullptr);
        XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, 4000, 4000);
        Fill(0x204060, 0, 0, 4000, 4000);
        ASSERT_NO_FATAL_FAILURE(StartOpenQuirn(m_x.Name(), m_quirn, m_port, "IdleTimeout=0\n" + settings));
    }
    void TearDown() override {
        if (m_display) XCloseDisplay(m_display);
    }

    std::unique_ptr<TestViewer> Connect(int receiveBuffer = 0,
                                        const std::vector<int32_t>& encodings = {viewer::EncodingRaw}) {
        auto client = std::make_unique<TestViewer>();
        client->SetReceiveBuffer(receiveBuffer);
        if (client->Connect("127.0.0.1", m_port) && client->Handshake(TestViewer::Options()) &&
            client->SetPixelFormat(Rgb32()) && client->SetEncodings(encodings))
            return client;
        ADD_FAILURE() << "viewer: " << client->Error() << "\n" << QuirnLogEnd();
        return nullptr;
    }

    void Fill(uint32_t rgb, int x, int y, int width, int height) {
        Window root = DefaultRootWindow(m_display);
        GC gc = XCreateGC(m_display, root, 0, nullptr);
        XSetForeground(m_display, gc, rgb);  // depth 24: the pixel is the colour
        XFillRectangle(m_display, root, gc, x, y, unsigned(width), unsigned(height));
        XFreeGC(m_display, gc);
        XSync(m_display, False);
    }

    // Asks for updates until the viewer's picture is the screen's; the
    // first request is for everything unless said otherwise.
    bool ShowsTheScreen(TestViewer& client, std::string* difference, bool onlyIncremental = false) {
        difference->clear();
        for (int request = 0; request < 10; ++request) {
            if (!client.RequestFullUpdate(onlyIncremental || request > 0) || !client.WaitForUpdate(20000)) {
                *difference += (difference->empty() ? "" : ", then ") + std::string("no update: ") + client.Error();
                return false;
            }
            *difference = Difference(m_display, client);
            if (difference->empty()) return true;
        }
        return false;
    }

    // Keeps the screen changing and the stuck viewer asking until the
    // server's queue towards it stops growing for a second: the server's
    // sends to it block.
    bool FillUp(TestViewer& stuck) {
        long last = -1;
        int unchanged = 0;
        for (int round = 0; round < 300 && unchanged < 10; ++round) {
            Fill(0x010305u * uint32_t(round % 80 + 1), 0, 0, 4000, 4000);
            stuck.RequestFullUpdate(false);
            usleep(100000);
            const long queued = testsupport::SendQueueBytes(m_port, stuck.LocalPort());
            unchanged = queued > 0 && queued == last ? unchanged + 1 : 0;
            last = queued;
        }
        return unchanged >= 10;
    }

    std::string QuirnLogEnd() const {
        const std::string log = m_quirn->Log();
        return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }

    XorgDummyServer m_x;
    Display* m_display = nullptr;
    std::unique_ptr<QuirnProcess> m_quirn;
    int m_port = 0;
};

class ScreenResize : public ResizeFixture, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(ScreenResize, EndsEverySessionAndNewViewersSeeTheNewSize) {
    auto stuck = Connect(4096);
    ASSERT_TRUE(stuck);
    auto reader = Connect();
    ASSERT_TRUE(reader);
    std::string difference;
    ASSERT_TRUE(ShowsTheScreen(*reader, &difference)) << difference;
    ASSERT_TRUE(FillUp(*stuck)) << "the server's sends to the stuck viewer never blocked";
    // The stuck viewer holds nobody else.
    Fill(0xC08040, 100, 100, 300, 200);
    ASSERT_TRUE(ShowsTheScreen(*reader, &difference)) << difference;

    ASSERT_TRUE(m_x.SetMode(800, 600)) << m_x.Log();
    EXPECT_TRUE(reader->WaitForClose(SessionEndMs)) << "the reading viewer's session outlived the size change\n"
                                                    << QuirnLogEnd();
    if (GetParam().stuckViewerGoneFirst) {
        ASSERT_TRUE(stuck->WaitForClose(SessionEndMs)) << "the stuck viewer's session outlived the size change\n"
                                                       << QuirnLogEnd();
    }

    auto late = Connect();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->Result().width, 800);
    EXPECT_EQ(late->Result().height, 600);
    EXPECT_TRUE(ShowsTheScreen(*late, &difference)) << difference;
    // The new viewer is served by a live capture, not a picture left over.
    Fill(0x40C080, 50, 60, 200, 150);
    EXPECT_TRUE(ShowsTheScreen(*late, &difference)) << difference;

    EXPECT_TRUE(stuck->WaitForClose(SessionEndMs)) << "the stuck viewer's session outlived the size change\n"
                                                   << QuirnLogEnd();
    EXPECT_EQ(m_quirn->Stop(30000), 0) << "quirn did not end in order\n" << QuirnLogEnd();
}

const ResizeCase resizeCases[] = {
    {"AfterTheStuckViewerHasGone", true},
    {"WhileTheStuckViewerIsConnected", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ScreenResize, ::testing::ValuesIn(resizeCases),
                         [](const ::testing::TestParamInfo<ResizeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------- viewers that follow

using viewer::EncodingDesktopSize;
using viewer::EncodingExtendedDesktopSize;
using Sizes = std::vector<TestViewer::Counters::DesktopSize>;

std::string Describe(const Sizes& sizes) {
    std::ostringstream text;
    for (const auto& size : sizes)
        text << "[" << size.encoding << " reason " << size.reason << " status " << size.status << " " << size.width
             << "x" << size.height << ", " << size.screens.size() << " screens] ";
    return text.str();
}

class FollowingViewers : public ResizeFixture {
protected:
    // Paints the root's background, which X also shows where a larger
    // screen uncovers it: no part of the new screen is black, so a viewer
    // whose picture the new size cleared must be sent all of it.
    void PaintBackground(unsigned long rgb) {
        XSetWindowBackground(m_display, DefaultRootWindow(m_display), rgb);
        XClearWindow(m_display, DefaultRootWindow(m_display));
        XSync(m_display, False);
    }

    void ParkPointer() {
        XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, 4000, 4000);
        XSync(m_display, False);
    }

    // Asks (incrementally, for the picture it has) until a size arrives.
    static bool WaitForSize(TestViewer& client, size_t count) {
        return client.UpdateUntil([&] { return client.Stats().desktopSizes.size() >= count; }, 30000);
    }

    // The first request of a viewer that lists the extended size is
    // answered with the layout alone; its pixels follow.
    std::unique_ptr<TestViewer> ConnectShowing(const std::vector<int32_t>& encodings) {
        auto client = Connect(0, encodings);
        std::string difference;
        if (client && !ShowsTheScreen(*client, &difference)) ADD_FAILURE() << difference;
        return client;
    }
};

struct Listing {
    const char* name;
    std::vector<int32_t> encodings;
    int32_t expected;  // the size pseudo-encoding the viewer is sent
};

TEST_F(FollowingViewers, AnXrandrResizeKeepsEveryListingViewerWhileAnOldOneIsDropped) {
    PaintBackground(0x336699);
    const Listing listings[] = {
        {"simple, Raw", {viewer::EncodingRaw, EncodingDesktopSize}, EncodingDesktopSize},
        {"extended, Hextile", {viewer::EncodingHextile, EncodingExtendedDesktopSize}, EncodingExtendedDesktopSize},
        {"both, ZRLE and copies",
         {viewer::EncodingZRLE, viewer::EncodingCopyRect, EncodingDesktopSize, EncodingExtendedDesktopSize},
         EncodingExtendedDesktopSize},
    };
    // A viewer that follows sizes but stops reading holds nobody else.
    auto stuck = Connect(4096, {viewer::EncodingRaw, EncodingExtendedDesktopSize});
    ASSERT_TRUE(stuck);
    auto old = ConnectShowing({viewer::EncodingRaw});
    ASSERT_TRUE(old);
    std::vector<std::unique_ptr<TestViewer>> clients;
    for (const Listing& listing : listings) {
        clients.push_back(ConnectShowing(listing.encodings));
        ASSERT_TRUE(clients.back()) << listing.name;
    }
    ASSERT_TRUE(FillUp(*stuck)) << "the server's sends to the stuck viewer never blocked";
    PaintBackground(0x336699);

    const int modes[][2] = {{800, 600}, {1024, 768}};
    for (const auto& mode : modes) {
        const int width = mode[0], height = mode[1];
        for (auto& client : clients) client->ResetCounters();
        ASSERT_TRUE(m_x.SetMode(width, height)) << m_x.Log();
        // X leaves the pointer where it was when the screen grows.
        ParkPointer();
        // Something drawn after the change reaches the viewers too: the
        // capture follows the new screen.
        Fill(0xC08040, width - 300, height - 250, 200, 150);
        for (size_t i = 0; i < clients.size(); ++i) {
            TestViewer& client = *clients[i];
            const Listing& listing = listings[i];
            ASSERT_TRUE(WaitForSize(client, 1)) << listing.name << ": " << client.Error() << "\n" << QuirnLogEnd();
            const auto& size = client.Stats().desktopSizes.front();
            EXPECT_EQ(size.encoding, listing.expected) << listing.name;
            EXPECT_EQ(size.width, width) << listing.name;
            EXPECT_EQ(size.height, height) << listing.name;
            if (listing.expected == EncodingExtendedDesktopSize) {
                EXPECT_EQ(size.reason, 0) << listing.name;
                ASSERT_EQ(size.screens.size(), 1u) << listing.name;
                EXPECT_EQ(size.screens[0].width, width) << listing.name;
                EXPECT_EQ(size.screens[0].height, height) << listing.name;
            }
            std::string difference;
            EXPECT_TRUE(ShowsTheScreen(client, &difference, true)) << listing.name << ": " << difference;
            EXPECT_EQ(client.Stats().sizeFaults, 0u) << listing.name;
            EXPECT_EQ(client.Stats().rectanglesByEncoding.count(viewer::EncodingCopyRect), 0u) << listing.name;
            EXPECT_EQ(client.Stats().desktopSizes.size(), 1u) << listing.name << ": " << Describe(client.Stats().desktopSizes);
        }
        if (width == 800) {
            EXPECT_TRUE(old->WaitForClose(SessionEndMs)) << "the old viewer's session outlived the size change";
        }
    }
    EXPECT_EQ(m_quirn->Stop(30000), 0) << "quirn did not end in order\n" << QuirnLogEnd();
}

// A viewer's own request, where the administrator allows it.
class RequestedSizes : public FollowingViewers {
protected:
    void SetUp() override { StartAll("AllowDesktopResize=1\n"); }
};

struct SizeRequestCase {
    const char* name;
    int width, height;
    std::vector<TestViewer::Screen> screens;
    int status;
};

TEST_F(RequestedSizes, AreCarriedOutOrRefusedWithTheirReason) {
    const std::vector<int32_t> extended = {viewer::EncodingRaw, EncodingExtendedDesktopSize};
    auto asker = ConnectShowing(extended);
    ASSERT_TRUE(asker);
    auto bystander = ConnectShowing(extended);
    ASSERT_TRUE(bystander);
    const SizeRequestCase refusals[] = {
        {"nothing at all", 0, 0, {{1, 0, 0, 0, 0}}, 3},
        {"beyond the X server's largest", 65535, 65535, {{1, 0, 0, 65535, 65535}}, 3},
        {"no screen", 800, 600, {}, 3},
        {"two screens where one can be", 800, 600, {{1, 0, 0, 400, 600}, {2, 400, 0, 400, 600}}, 3},
        {"a screen off the framebuffer", 800, 600, {{1, 600, 0, 400, 600}}, 3},
        {"more than the card's memory holds", 16000, 16000, {{1, 0, 0, 16000, 16000}}, 2},
    };
    uint32_t colour = 0x102030;
    for (const SizeRequestCase& request : refusals) {
        asker->ResetCounters();
        bystander->ResetCounters();
        ASSERT_TRUE(asker->SetDesktopSize(request.width, request.height, request.screens));
        ASSERT_TRUE(WaitForSize(*asker, 1)) << request.name << ": " << asker->Error();
        const auto& answer = asker->Stats().desktopSizes.front();
        EXPECT_EQ(answer.reason, 1) << request.name;
        EXPECT_EQ(answer.status, request.status) << request.name;
        EXPECT_EQ(answer.width, 1024) << request.name;
        EXPECT_EQ(answer.height, 768) << request.name;
        // Both go on; the bystander sees the next drawing and no size.
        Fill(colour += 0x081018, 10, 10, 100, 100);
        std::string difference;
        EXPECT_TRUE(ShowsTheScreen(*asker, &difference, true)) << request.name << ": " << difference;
        EXPECT_TRUE(ShowsTheScreen(*bystander, &difference, true)) << request.name << ": " << difference;
        EXPECT_TRUE(bystander->Stats().desktopSizes.empty()) << request.name << ": "
                                                            << Describe(bystander->Stats().desktopSizes);
    }

    // One of the screen's modes, then a size it has no mode for yet.
    const int sizes[][2] = {{800, 600}, {1000, 700}};
    for (const auto& size : sizes) {
        const int width = size[0], height = size[1];
        asker->ResetCounters();
        bystander->ResetCounters();
        ASSERT_TRUE(asker->SetDesktopSize(width, height, {{1, 0, 0, width, height}}));
        ASSERT_TRUE(WaitForSize(*asker, 1)) << asker->Error() << "\n" << QuirnLogEnd();
        ASSERT_TRUE(WaitForSize(*bystander, 1)) << bystander->Error();
        ParkPointer();
        const auto& answer = asker->Stats().desktopSizes.front();
        EXPECT_EQ(std::vector<int>({answer.reason, answer.status, answer.width, answer.height}),
                  std::vector<int>({1, 0, width, height}))
            << Describe(asker->Stats().desktopSizes);
        const auto& told = bystander->Stats().desktopSizes.front();
        EXPECT_EQ(std::vector<int>({told.reason, told.status, told.width, told.height}),
                  std::vector<int>({2, 0, width, height}))
            << Describe(bystander->Stats().desktopSizes);
        Fill(0x8040C0, width - 200, height - 150, 100, 80);
        std::string difference;
        EXPECT_TRUE(ShowsTheScreen(*asker, &difference, true)) << width << ": " << difference;
        EXPECT_TRUE(ShowsTheScreen(*bystander, &difference, true)) << width << ": " << difference;
    }
}

TEST_F(FollowingViewers, RequestsAreProhibitedUnlessTheAdministratorAllowsThem) {
    auto asker = ConnectShowing({viewer::EncodingRaw, EncodingExtendedDesktopSize});
    ASSERT_TRUE(asker);
    asker->ResetCounters();
    ASSERT_TRUE(asker->SetDesktopSize(800, 600, {{1, 0, 0, 800, 600}}));
    ASSERT_TRUE(WaitForSize(*asker, 1)) << asker->Error();
    const auto& answer = asker->Stats().desktopSizes.front();
    EXPECT_EQ(std::vector<int>({answer.reason, answer.status, answer.width, answer.height}),
              std::vector<int>({1, 1, 1024, 768}));
    Fill(0x40C080, 50, 60, 200, 150);
    std::string difference;
    EXPECT_TRUE(ShowsTheScreen(*asker, &difference, true)) << difference;

    // A viewer that never listed the extended size has sent a message it
    // cannot know: its session ends, as for any unknown message.
    auto old = ConnectShowing({viewer::EncodingRaw, EncodingDesktopSize});
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->SetDesktopSize(800, 600, {{1, 0, 0, 800, 600}}));
    EXPECT_TRUE(old->WaitForClose(SessionEndMs));
}

}  // namespace
