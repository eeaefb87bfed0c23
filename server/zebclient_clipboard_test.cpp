// The extended clipboard of a session, seen from the test viewer over a
// real socket, with the picture desktop standing in for X: who gets which
// form of a desktop change, how a viewer's text reaches the desktop, and
// what a hostile message costs (its own connection, nothing more).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/zebclient_testsupport.h"
#include "tests/viewer/testviewer.h"

using namespace testsupport;
namespace clip = viewer::clip;

namespace {

constexpr int kWaitMs = 10000;
constexpr uint32_t kAllActions = clip::Caps | clip::Request | clip::Peek | clip::Notify | clip::Provide;
const std::string kCyrillicAndEmoji = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80";

class ExtendedClipboardTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        Listen();
    }
    void TearDown() override {
        m_viewers.clear();
        ServerFixture::TearDown();
    }

    // A viewer that listed the pseudo-encoding (and has its caps) or not.
    viewer::TestViewer& Join(bool extended) {
        auto client = std::make_unique<viewer::TestViewer>();
        EXPECT_TRUE(client->Connect("127.0.0.1", m_port));
        EXPECT_TRUE(client->Handshake(viewer::TestViewer::Options())) << client->Error();
        if (extended) {
            EXPECT_TRUE(client->SetEncodings({0, viewer::EncodingExtendedClipboard}));
            EXPECT_TRUE(WaitForMessages(*client, 1));
        } else {
            EXPECT_TRUE(client->SetEncodings({0}));
        }
        m_viewers.push_back(std::move(client));
        return *m_viewers.back();
    }

    bool WaitForMessages(viewer::TestViewer& client, size_t count) {
        const bool arrived = client.WaitUntil([&] { return client.Stats().extendedCuts.size() >= count; }, kWaitMs);
        EXPECT_TRUE(arrived) << client.Error();
        return arrived;
    }
    const viewer::ClipboardMessage& Last(viewer::TestViewer& client) { return client.Stats().extendedCuts.back(); }

    // A change of the desktop clipboard, in both forms, as the desktop sends it.
    void Desktop(const std::string& latin1, const std::string& utf8) {
        m_server->SendClipboardText(latin1.c_str());
        m_server->SendClipboardUnicode(utf8.c_str());
    }

    std::vector<std::unique_ptr<viewer::TestViewer>> m_viewers;
};

TEST_F(ExtendedClipboardTest, ListingViewerTakesUnicodeWhileOthersKeepLatin1) {
    viewer::TestViewer& old = Join(false);
    viewer::TestViewer& ext = Join(true);
    ASSERT_TRUE(WaitForCounts(2, 0));
    const viewer::ClipboardMessage& caps = ext.Stats().extendedCuts.front();
    EXPECT_EQ(caps.flags, kAllActions | clip::Text);
    EXPECT_EQ(caps.limits, std::vector<uint32_t>{1024 * 1024});

    Desktop("?????? ?\nline 2", kCyrillicAndEmoji + "\nline 2");
    ASSERT_TRUE(old.WaitUntil([&] { return old.Stats().cutTexts == 1; }, kWaitMs)) << old.Error();
    EXPECT_EQ(old.Stats().lastCutText, "?????? ?\nline 2");
    ASSERT_TRUE(WaitForMessages(ext, 2));
    EXPECT_EQ(Last(ext).flags, clip::Notify | clip::Text);
    ASSERT_TRUE(ext.SendRaw(viewer::ClipboardFlagsMessage(clip::Request | clip::Text)));
    ASSERT_TRUE(WaitForMessages(ext, 3));
    EXPECT_EQ(Last(ext).flags, clip::Provide | clip::Text);
    EXPECT_EQ(Last(ext).text, kCyrillicAndEmoji + "\r\nline 2");
    EXPECT_EQ(ext.Stats().cutTexts, 0u);
    EXPECT_TRUE(old.Stats().extendedCuts.empty());
}

// A viewer that takes no notify is given the text at once, and never more
// than it said it takes; a peek is answered with what there is.
TEST_F(ExtendedClipboardTest, TheViewersCapabilitiesDecideHowAndHowMuch) {
    viewer::TestViewer& ext = Join(true);
    ASSERT_TRUE(ext.SendRaw(viewer::ClipboardFlagsMessage(clip::Caps | clip::Provide | clip::Text, {16})));
    ASSERT_TRUE(ext.SendRaw(viewer::ClipboardFlagsMessage(clip::Peek)));
    ASSERT_TRUE(WaitForMessages(ext, 2));
    EXPECT_EQ(Last(ext).flags, clip::Notify) << "nothing on the clipboard yet";

    Desktop("short", "short");
    ASSERT_TRUE(WaitForMessages(ext, 3));
    EXPECT_EQ(Last(ext).text, "short");
    Desktop("too long", std::string(16, 'x'));  // 17 bytes with its NUL
    Desktop("after", "after");
    ASSERT_TRUE(WaitForMessages(ext, 4));
    EXPECT_EQ(Last(ext).flags, clip::Provide | clip::Text);
    EXPECT_EQ(Last(ext).text, "after");
}

// The viewer's text is asked for when it announces it, reaches the desktop
// once, and its echo from the desktop is not offered back to it; a viewer
// that hands back what the desktop already holds changes nothing.
TEST_F(ExtendedClipboardTest, ViewerTextReachesTheDesktopOnceWithoutEchoes) {
    viewer::TestViewer& ext = Join(true);
    viewer::TestViewer& other = Join(true);
    ASSERT_TRUE(WaitForCounts(2, 0));
    ASSERT_TRUE(ext.SendRaw(viewer::ClipboardFlagsMessage(clip::Notify | clip::Text)));
    ASSERT_TRUE(WaitForMessages(ext, 2));
    EXPECT_EQ(Last(ext).flags, clip::Request | clip::Text);
    ASSERT_TRUE(ext.SendRaw(viewer::ClipboardProvideText(kCyrillicAndEmoji + "\r\nzwei")));
    const std::string onDesktop = kCyrillicAndEmoji + "\nzwei";
    ASSERT_TRUE(WaitFor([] { return !theDesktopLog.UnicodeClipboard().empty(); }));
    EXPECT_EQ(theDesktopLog.UnicodeClipboard(), std::vector<std::string>{onDesktop});

    // The desktop's echo goes to the other viewer only.
    Desktop("?", onDesktop);
    ASSERT_TRUE(WaitForMessages(other, 2));
    EXPECT_EQ(Last(other).flags, clip::Notify | clip::Text);
    // Both notifications are queued before the request is answered: one
    // notify between the request and the provide shows there was no echo.
    Desktop("next", "next");
    ASSERT_TRUE(ext.SendRaw(viewer::ClipboardFlagsMessage(clip::Request | clip::Text)));
    ASSERT_TRUE(ext.WaitUntil([&] { return (Last(ext).flags & clip::Provide) != 0; }, kWaitMs)) << ext.Error();
    ASSERT_EQ(ext.Stats().extendedCuts.size(), 4u) << "the echo was offered";
    EXPECT_EQ(ext.Stats().extendedCuts[2].flags, clip::Notify | clip::Text);
    EXPECT_EQ(Last(ext).text, "next");

    // The other viewer hands back the text it was told of, then its own.
    ASSERT_TRUE(other.SendRaw(viewer::ClipboardProvideText("next")));
    ASSERT_TRUE(other.SendRaw(viewer::ClipboardProvideText("own")));
    ASSERT_TRUE(WaitFor([] { return theDesktopLog.UnicodeClipboard().size() >= 2; }));
    EXPECT_EQ(theDesktopLog.UnicodeClipboard(), (std::vector<std::string>{onDesktop, "own"}));
    EXPECT_TRUE(theDesktopLog.Clipboard().empty());
}

TEST_F(ExtendedClipboardTest, ABadMessageEndsOnlyItsOwnConnection) {
    viewer::TestViewer& bystander = Join(true);
    const uint32_t provide = clip::Provide | clip::Text;
    const auto contents = [](uint32_t declared, size_t bytes) {
        std::vector<uint8_t> data{uint8_t(declared >> 24), uint8_t(declared >> 16), uint8_t(declared >> 8),
                                  uint8_t(declared)};
        data.resize(4 + bytes, 'a');
        return data;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> message;
    } cases[] = {
        {"a provide declaring 4 GB", viewer::ClipboardProvideRaw(provide, contents(0xFFFFFFFF, 8))},
        {"compressed text past the limit", viewer::ClipboardProvideRaw(provide, contents(2 << 20, 2 << 20))},
        {"a message of 2 GiB", {6, 0, 0, 0, 0x80, 0, 0, 0}},
        {"a payload without flags", {6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0}},
        {"caps missing their limits", viewer::ClipboardFlagsMessage(clip::Caps | clip::Text | clip::Html, {100})},
        {"a provide that is not zlib", {6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF8, 0x10, 0, 0, 1, 'n', 'o', 'p', 'e'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        viewer::TestViewer& bad = Join(true);
        ASSERT_TRUE(WaitForCounts(2, 0));
        ASSERT_TRUE(bad.SendRaw(c.message));
        EXPECT_TRUE(bad.WaitForClose(kWaitMs)) << bad.Error();
        ASSERT_TRUE(WaitForCounts(1, 0));
        m_viewers.pop_back();
    }
    EXPECT_TRUE(theDesktopLog.UnicodeClipboard().empty());
    Desktop("still here", "still here");
    ASSERT_TRUE(WaitForMessages(bystander, 2));
    EXPECT_EQ(Last(bystander).flags, clip::Notify | clip::Text);
    ASSERT_TRUE(bystander.RequestFullUpdate(false));
    ASSERT_TRUE(bystander.WaitForUpdate(kWaitMs)) << bystander.Error();
    EXPECT_EQ(bystander.Decoder().Rgb(3, 2), PicturePixel(3, 2));
}

}  // namespace
