// Screens that change size, as a viewer that lists the desktop-size
// pseudo-encodings sees them over a real socket: the layout in answer to a
// full request, and the answers to its own requests for a size.
#include <gtest/gtest.h>

#include <atomic>

#include "server/zebdesktopsize.h"
#include "tests/support/zebclient_testsupport.h"

using namespace testsupport;

namespace {

std::vector<uint8_t> SetEncodings(const std::vector<int32_t>& encodings) {
    std::vector<uint8_t> message{2, 0, 0, uint8_t(encodings.size())};
    for (int32_t encoding : encodings)
        for (int shift = 24; shift >= 0; shift -= 8) message.push_back(uint8_t(uint32_t(encoding) >> shift));
    return message;
}

struct Screen {
    uint32_t id;
    int x, y, width, height;
};

std::vector<uint8_t> SetDesktopSize(int width, int height, const std::vector<Screen>& screens) {
    std::vector<uint8_t> message{251, 0, uint8_t(width >> 8), uint8_t(width), uint8_t(height >> 8), uint8_t(height),
                                 uint8_t(screens.size()), 0};
    for (const Screen& screen : screens) {
        const int fields[] = {screen.x, screen.y, screen.width, screen.height};
        for (int shift = 24; shift >= 0; shift -= 8) message.push_back(uint8_t(screen.id >> shift));
        for (int field : fields) message.insert(message.end(), {uint8_t(field >> 8), uint8_t(field)});
        message.insert(message.end(), {0, 0, 0, 0});
    }
    return message;
}

// One FramebufferUpdate holding one extended size rectangle: its x, y,
// width and height, then each screen's id, x, y, width and height.
std::vector<int> ReadExtendedSize(Viewer& viewer) {
    const std::vector<uint8_t> header = viewer.Read(4 + 12 + 4);
    if (header.size() != 20 || header[0] != 0 || Get16(&header[2]) != 1 ||
        int32_t(Get32(&header[12])) != -308)
        return {-1};
    std::vector<int> fields{Get16(&header[4]), Get16(&header[6]), Get16(&header[8]), Get16(&header[10])};
    for (int i = 0; i < header[16]; ++i) {
        const std::vector<uint8_t> screen = viewer.Read(16);
        if (screen.size() != 16) return {-2};
        fields.insert(fields.end(), {int(Get32(&screen[0])), Get16(&screen[4]), Get16(&screen[6]),
                                     Get16(&screen[8]), Get16(&screen[10])});
    }
    return fields;
}

const std::vector<uint8_t> FullRequest{3, 0, 0, 0, 0, 0, 0, ScreenWidth, 0, ScreenHeight};

class SizeSession : public ServerFixture {};

// The layout comes alone, and the full request that follows it gets the
// pixels: a viewer that asks for everything after each size is not sent
// sizes for ever.
TEST_F(SizeSession, AFullRequestIsAnsweredWithTheLayoutAloneThenWithThePixels) {
    Listen();
    Viewer viewer(m_port);
    ASSERT_TRUE(viewer.Handshake());
    ASSERT_TRUE(viewer.Send(SetEncodings({0, -223, -308})));
    ASSERT_TRUE(viewer.Send(FullRequest));
    EXPECT_EQ(ReadExtendedSize(viewer), std::vector<int>({0, 0, ScreenWidth, ScreenHeight, 0, 0, 0, ScreenWidth,
                                                          ScreenHeight}));
    ExpectPicture(viewer);
}

TEST_F(SizeSession, TheSimpleSizeIsSentOnlyWhenTheSizeChanges) {
    Listen();
    Viewer viewer(m_port);
    ASSERT_TRUE(viewer.Handshake());
    ASSERT_TRUE(viewer.Send(SetEncodings({0, -223})));
    ExpectPicture(viewer);
}

std::atomic<int> resizerCalls{0};

struct RequestCase {
    const char* name;
    bool allowed;
    int width, height;
    std::vector<Screen> screens;
    int status;
    bool reachesTheXServer;
};

void PrintTo(const RequestCase& c, std::ostream* out) { *out << c.name; }

class SizeRequestTest : public ServerFixture, public ::testing::WithParamInterface<RequestCase> {};

// Each request is answered with its reason and the size as it stays, the
// session goes on, and a viewer connected meanwhile notices nothing.
TEST_P(SizeRequestTest, IsAnsweredAndNobodyElseNotices) {
    const RequestCase& c = GetParam();
    resizerCalls = 0;
    m_server->SetScreenResizer([](int, int) {
        ++resizerCalls;
        return ScreenResize::NotOffered;
    });
    m_server->SetAllowDesktopResize(c.allowed);
    Listen();
    Viewer bystander(m_port);
    ASSERT_TRUE(bystander.Handshake());
    ASSERT_TRUE(bystander.Send(SetEncodings({0, -223})));
    Viewer asker(m_port);
    ASSERT_TRUE(asker.Handshake());
    ASSERT_TRUE(asker.Send(SetEncodings({0, -308})));
    ASSERT_TRUE(asker.Send(SetDesktopSize(c.width, c.height, c.screens)));
    const uint8_t incremental[] = {3, 1, 0, 0, 0, 0, 0, ScreenWidth, 0, ScreenHeight};
    ASSERT_TRUE(asker.Send(incremental, sizeof incremental));
    EXPECT_EQ(ReadExtendedSize(asker),
              std::vector<int>({1, c.status, ScreenWidth, ScreenHeight, 0, 0, 0, ScreenWidth, ScreenHeight}));
    EXPECT_EQ(resizerCalls, c.reachesTheXServer ? 1 : 0);
    ExpectPicture(asker);
    ExpectPicture(bystander);
    EXPECT_EQ(m_server->AuthClientCount(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SizeRequestTest,
    ::testing::Values(
        RequestCase{"NothingAtAll", true, 0, 0, {{1, 0, 0, 0, 0}}, 3, false},
        RequestCase{"NoScreen", true, 32, 32, {}, 3, false},
        RequestCase{"TwoScreensWhereOneIs", true, 64, 48, {{1, 0, 0, 32, 48}, {2, 32, 0, 32, 48}}, 3, false},
        RequestCase{"ScreenOffTheFramebuffer", true, 32, 32, {{1, 16, 0, 32, 32}}, 3, false},
        RequestCase{"EmptyScreen", true, 32, 32, {{1, 0, 0, 0, 32}}, 3, false},
        RequestCase{"SizeTheXServerDoesNotOffer", true, 65535, 65535, {{1, 0, 0, 65535, 65535}}, 2, true},
        RequestCase{"TheSizeAlreadyThere", true, 64, 48, {{0, 0, 0, 64, 48}}, 0, false},
        RequestCase{"NotAllowed", false, 32, 32, {{1, 0, 0, 32, 32}}, 1, false},
        RequestCase{"InvalidEvenWhereNotAllowed", false, 0, 0, {{1, 0, 0, 0, 0}}, 3, false}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------ the message bytes

TEST(DesktopSizeMessage, CarriesTheOneRectangleTheListingCallsFor) {
    ScreenLayout layout;
    layout.width = 0x0320, layout.height = 0x0258;
    layout.areas = {ScreenArea{0x01020304, 0, 0, 0x0190, 0x0258}, ScreenArea{7, 0x0190, 0, 0x0190, 0x0258}};
    const zebSizeAnswer answer{zebSizeReason::OtherViewer, zebSizeStatus::Done};
    EXPECT_TRUE(zebSizeUpdate(zebSizeListing{}, answer, layout).empty());
    const std::vector<uint8_t> simple{0, 0, 0, 1, 0, 0, 0, 0, 0x03, 0x20, 0x02, 0x58, 0xff, 0xff, 0xff, 0x21};
    EXPECT_EQ(zebSizeUpdate(zebSizeListing{true, false}, answer, layout), simple);
    const std::vector<uint8_t> extended{
        0, 0, 0, 1, 0, 2, 0, 0, 0x03, 0x20, 0x02, 0x58, 0xff, 0xff, 0xfe, 0xcc,  // header, reason 2
        2, 0, 0, 0,                                                                // two screens
        1, 2, 3, 4, 0, 0, 0, 0, 0x01, 0x90, 0x02, 0x58, 0, 0, 0, 0,
        0, 0, 0, 7, 0x01, 0x90, 0, 0, 0x01, 0x90, 0x02, 0x58, 0, 0, 0, 0};
    EXPECT_EQ(zebSizeUpdate(zebSizeListing{true, true}, answer, layout), extended);
}

}  // namespace
