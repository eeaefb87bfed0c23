// Continuous updates and fences end to end: a real Xvfb, quirn serving it on
// loopback, and our test viewer, which turns continuous updates on and then
// asks for nothing while the screen changes; fences answered with their
// payload and flags; bad messages logged and survived.
#include <gtest/gtest.h>

#include <chrono>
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

using viewer::TestViewer;

constexpr int Width = 320;
constexpr int Height = 200;
// The pointer waits in the bottom-right corner, which the comparisons skip.
constexpr int PointerCorner = 32;

class ContinuousEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_x.Start(Width, Height, 24));
        m_display = XOpenDisplay(m_x.Name().c_str());
        ASSERT_NE(m_display, nullptr);
        XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, Width - 1, Height - 1);
        m_gc = XCreateGC(m_display, DefaultRootWindow(m_display), 0, nullptr);
        Fill(0, 0, Width, Height, 0x304050);
        ASSERT_NO_FATAL_FAILURE(StartOpenQuirn(m_x.Name(), m_quirn, m_port));
    }
    void TearDown() override {
        if (m_quirn && m_quirn->Running()) m_quirn->Stop(20000);
        if (m_display) {
            XFreeGC(m_display, m_gc);
            XCloseDisplay(m_display);
        }
    }

    void Fill(int x, int y, int width, int height, unsigned long colour) {
        XSetForeground(m_display, m_gc, colour);
        XFillRectangle(m_display, DefaultRootWindow(m_display), m_gc, x, y, unsigned(width), unsigned(height));
        XSync(m_display, False);
    }

    // A new picture of noise over the whole screen, which no encoding
    // compresses.
    void Noise(unsigned seed) {
        XImage* image = XCreateImage(m_display, DefaultVisual(m_display, 0), 24, ZPixmap, 0,
                                     static_cast<char*>(std::malloc(size_t(Width) * Height * 4)), Width, Height, 32, 0);
        std::mt19937 random(seed);
        for (int y = 0; y < Height; ++y)
            for (int x = 0; x < Width; ++x) XPutPixel(image, x, y, random() & 0xFFFFFF);
        XPutImage(m_display, DefaultRootWindow(m_display), m_gc, image, 0, 0, 0, 0, Width, Height);
        XDestroyImage(image);
        XSync(m_display, False);
    }

    // Connected, with its first whole picture; lossless ZRLE so that every
    // pixel can be compared.
    std::unique_ptr<TestViewer> Viewer(std::vector<int32_t> encodings, int receiveBuffer = 0) {
        encodings.insert(encodings.begin(), viewer::EncodingZRLE);
        auto client = std::make_unique<TestViewer>();
        client->SetReceiveBuffer(receiveBuffer);
        if (client->Connect("127.0.0.1", m_port) && client->Handshake(TestViewer::Options()) &&
            client->SetEncodings(encodings) && client->RequestFullUpdate(false) && client->WaitForUpdate(20000))
            return client;
        ADD_FAILURE() << "viewer: " << client->Error() << "\n" << m_quirn->Output();
        return nullptr;
    }

    // Whether the viewer shows what X shows, the pointer's corner aside.
    bool HoldsScreen(const TestViewer& client) {
        XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), 0, 0, Width, Height, AllPlanes, ZPixmap);
        if (!image) return false;
        bool same = client.Decoder().Width() == Width;
        for (int y = 0; same && y < Height; ++y)
            for (int x = 0; same && x < Width; ++x)
                if (x < Width - PointerCorner || y < Height - PointerCorner)
                    same = client.Decoder().Rgb(x, y) == (uint32_t(XGetPixel(image, x, y)) & 0xFFFFFF);
        XDestroyImage(image);
        return same;
    }

    // The server's answers to the viewer's fences (its own requests aside).
    static std::vector<TestViewer::Fence> Answers(const TestViewer& client) {
        std::vector<TestViewer::Fence> answers;
        for (const TestViewer::Fence& fence : client.Stats().fences)
            if ((fence.flags & TestViewer::FenceRequest) == 0) answers.push_back(fence);
        return answers;
    }

    XvfbServer m_x;
    Display* m_display = nullptr;
    GC m_gc{};
    std::unique_ptr<QuirnProcess> m_quirn;
    int m_port = 0;
};

// Listed, the server offers continuous updates (EndOfContinuousUpdates)
// and shows it has fences; turned on, every change comes without a request,
// and the viewer ends up holding each new screen exactly.
TEST_F(ContinuousEndToEnd, ChangesComeWithoutRequestsOnceTurnedOn) {
    std::unique_ptr<TestViewer> client = Viewer({TestViewer::EncodingFence, TestViewer::EncodingContinuousUpdates});
    ASSERT_TRUE(client);
    EXPECT_EQ(client->Stats().endOfContinuousUpdates, 1u);
    ASSERT_FALSE(client->Stats().fences.empty());
    EXPECT_NE(client->Stats().fences.front().flags & TestViewer::FenceRequest, 0u);
    EXPECT_LE(client->Stats().fences.front().payload.size(), 64u);
    ASSERT_TRUE(client->EnableContinuousUpdates(true, 0, 0, Width, Height));
    const unsigned long colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF};
    for (int change = 0; change < 5; ++change) {
        SCOPED_TRACE("change " + std::to_string(change));
        Fill(10 + change * 40, 20 + change * 15, 60, 40, colours[change]);
        ASSERT_TRUE(client->WaitUntil([&] { return HoldsScreen(*client); }, 20000)) << client->Error();
    }
    // Every update was paced by a fence the viewer answered.
    EXPECT_GE(client->Stats().fences.size(), 5u);
    EXPECT_EQ(client->Stats().endOfContinuousUpdates, 1u);

    // A viewer that lists neither is sent neither message.
    std::unique_ptr<TestViewer> plain = Viewer({});
    ASSERT_TRUE(plain);
    Fill(0, 0, 20, 20, 0xFFFFFF);
    ASSERT_TRUE(plain->UpdateUntil([&] { return HoldsScreen(*plain); }, 20000)) << plain->Error();
    EXPECT_EQ(plain->Stats().endOfContinuousUpdates, 0u);
    EXPECT_TRUE(plain->Stats().fences.empty());
}

// Turned off, the server says so and sends only what is asked for: a
// change drawn after the switch, before a change in an area the viewer then
// asks for, must not come with the answer; it comes when asked for.
TEST_F(ContinuousEndToEnd, TurnedOffOnlyRequestedAreasAreSent) {
    std::unique_ptr<TestViewer> client = Viewer({TestViewer::EncodingFence, TestViewer::EncodingContinuousUpdates});
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->EnableContinuousUpdates(true, 0, 0, Width, Height));
    Fill(10, 10, 30, 30, 0xFF00FF);
    ASSERT_TRUE(client->WaitUntil([&] { return HoldsScreen(*client); }, 20000)) << client->Error();
    ASSERT_TRUE(client->EnableContinuousUpdates(false, 0, 0, Width, Height));
    ASSERT_TRUE(client->WaitUntil([&] { return client->Stats().endOfContinuousUpdates == 2; }, 20000))
        << client->Error();
    const uint64_t updatesBefore = client->Stats().updates;
    Fill(200, 10, 40, 40, 0x00FF00);  // unasked
    Fill(10, 120, 40, 40, 0xFFFFFF);  // then asked for
    ASSERT_TRUE(client->RequestUpdate(true, 0, 100, 100, 100));
    ASSERT_TRUE(client->WaitUntil([&] { return client->Decoder().Rgb(20, 130) == 0xFFFFFF; }, 20000))
        << client->Error();
    EXPECT_EQ(client->Decoder().Rgb(210, 20), 0x304050u) << "the unasked change came";
    EXPECT_EQ(client->Stats().updates, updatesBefore + 1);
    ASSERT_TRUE(client->UpdateUntil([&] { return HoldsScreen(*client); }, 20000)) << client->Error();
}

// Each answer carries the request's payload and its flags less the request
// bit and any the server does not know; a SyncNext answer comes where the
// next message takes effect, ahead of the update it asked for.
TEST_F(ContinuousEndToEnd, FencesAreAnsweredWithTheirPayloadAndFlags) {
    std::unique_ptr<TestViewer> client = Viewer({TestViewer::EncodingFence});
    ASSERT_TRUE(client);
    using F = TestViewer;
    struct Case {
        uint32_t flags;
        std::vector<uint8_t> payload;
        uint32_t answered;
    };
    const std::vector<uint8_t> longest(64, 0xA5);
    const Case cases[] = {
        {F::FenceRequest, {}, 0},
        {F::FenceRequest | F::FenceBlockBefore, {1, 2, 3}, F::FenceBlockBefore},
        {F::FenceRequest | F::FenceBlockAfter, longest, F::FenceBlockAfter},
        {F::FenceRequest | F::FenceBlockBefore | F::FenceBlockAfter | F::FenceSyncNext, {9},
         F::FenceBlockBefore | F::FenceBlockAfter | F::FenceSyncNext},
        {F::FenceRequest | (1u << 5) | F::FenceBlockBefore, {7, 7}, F::FenceBlockBefore},
    };
    for (const Case& c : cases) ASSERT_TRUE(client->SendFence(c.flags, c.payload));
    // A SyncNext fence, then a full request: the answer comes first.
    ASSERT_TRUE(client->SendFence(F::FenceRequest | F::FenceSyncNext, {42}));
    ASSERT_TRUE(client->RequestFullUpdate(false));
    const size_t expected = std::size(cases) + 1;
    size_t answersAtUpdate = 0;
    const uint64_t updates = client->Stats().updates;
    ASSERT_TRUE(client->WaitUntil(
        [&] {
            if (client->Stats().updates > updates && answersAtUpdate == 0) answersAtUpdate = Answers(*client).size();
            return Answers(*client).size() >= expected && client->Stats().updates > updates;
        },
        20000))
        << client->Error();
    const std::vector<TestViewer::Fence> answers = Answers(*client);
    ASSERT_EQ(answers.size(), expected);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("fence " + std::to_string(i));
        EXPECT_EQ(answers[i].flags, cases[i].answered);
        EXPECT_EQ(answers[i].payload, cases[i].payload);
    }
    EXPECT_EQ(answers.back().flags, F::FenceSyncNext);
    EXPECT_EQ(answers.back().payload, std::vector<uint8_t>{42});
    EXPECT_EQ(answersAtUpdate, expected) << "the SyncNext answer came after the update";
    EXPECT_TRUE(m_quirn->WaitForLog("unknown flags 0x00000020", 10000)) << m_quirn->Log();
}

// Without fences the server cannot learn the link, but it still does not
// fill the socket: while the viewer reads nothing, the pictures that change
// meanwhile wait in the server, where they merge, and not in the kernel.
TEST_F(ContinuousEndToEnd, WithoutFencesLittleIsQueuedForAViewerThatDoesNotRead) {
    std::unique_ptr<TestViewer> client = Viewer({TestViewer::EncodingContinuousUpdates}, 32 * 1024);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->Stats().endOfContinuousUpdates, 1u);
    ASSERT_TRUE(client->EnableContinuousUpdates(true, 0, 0, Width, Height));
    const uint64_t before = client->Stats().updateBytes;
    // Each picture is 190 kB in ZRLE; sent as they come, they would make
    // megabytes wait in the kernel.
    for (unsigned picture = 0; picture < 30; ++picture) {
        Noise(picture);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    Fill(0, 0, Width, Height, 0x406080);
    ASSERT_TRUE(client->WaitUntil([&] { return HoldsScreen(*client); }, 30000)) << client->Error();
    const uint64_t sent = client->Stats().updateBytes - before;
    EXPECT_LT(sent, 800u * 1000) << "bytes in " << client->Stats().updates << " updates";
}

// Malformed or unannounced messages: a log line each, and the session goes
// on (a fence longer than 64 bytes ends it); quirn serves the next viewer.
TEST_F(ContinuousEndToEnd, BadMessagesAreLoggedAndSurvived) {
    {
        std::unique_ptr<TestViewer> client = Viewer({});
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->EnableContinuousUpdates(true, 0, 0, Width, Height));
        ASSERT_TRUE(client->SendFence(TestViewer::FenceRequest, {1}));
        EXPECT_TRUE(m_quirn->WaitForLog("without listing them; ignored", 10000)) << m_quirn->Log();
        EXPECT_TRUE(m_quirn->WaitForLog("without listing fences; ignored", 10000)) << m_quirn->Log();
        // Nothing comes unasked; a request is still answered.
        Fill(50, 50, 20, 20, 0xFF8000);
        ASSERT_TRUE(client->UpdateUntil([&] { return HoldsScreen(*client); }, 20000)) << client->Error();
        EXPECT_EQ(client->Stats().endOfContinuousUpdates, 0u);
        EXPECT_TRUE(Answers(*client).empty());
    }
    {
        std::unique_ptr<TestViewer> client =
            Viewer({TestViewer::EncodingFence, TestViewer::EncodingContinuousUpdates});
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->EnableContinuousUpdates(true, 5000, 5000, 100, 100));
        EXPECT_TRUE(m_quirn->WaitForLog("outside the 320x200 screen; ignored", 10000)) << m_quirn->Log();
        Fill(80, 80, 20, 20, 0x80FF00);
        ASSERT_TRUE(client->UpdateUntil([&] { return HoldsScreen(*client); }, 20000)) << client->Error();
        // A fence that says 65 bytes follow ends the session.
        std::vector<uint8_t> tooLong = {248, 0, 0, 0, 0x80, 0, 0, 0, 65};
        tooLong.resize(tooLong.size() + 65, 0);
        ASSERT_TRUE(client->SendRaw(tooLong));
        EXPECT_TRUE(client->WaitForClose(10000));
        EXPECT_TRUE(m_quirn->WaitForLog("sent a fence of 65 bytes (at most 64); closing", 10000)) << m_quirn->Log();
    }
    std::unique_ptr<TestViewer> next = Viewer({TestViewer::EncodingFence});
    ASSERT_TRUE(next);
    EXPECT_TRUE(HoldsScreen(*next));
}

}  // namespace
