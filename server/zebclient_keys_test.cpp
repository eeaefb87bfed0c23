// Extended key events in a session: the confirmation a listing viewer gets,
// the bytes a viewer that does not list them keeps, which way each key
// goes (by place or by keysym), and what message 255 does when it is wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/zebclient_testsupport.h"

namespace {

using namespace testsupport;

constexpr int32_t ExtendedKeys = -258;

// Records keys as text ("place 1e down", "keysym 61 up"). Scan codes below
// 0x80 stand for keys the desktop's keymap has; the others it has not, so
// they must go by keysym.
class KeyRecorder : public zebInputSink {
public:
    void MouseEvent(uint32_t, int32_t, int32_t) override {}
    void KeyEvent(uint32_t keysym, bool down) override { Add("keysym", keysym, down); }
    bool ScanCodeEvent(uint32_t scanCode, uint32_t, bool down) override {
        if (scanCode >= 0x80) return false;
        Add("place", scanCode, down);
        return true;
    }
    bool ButtonsSwapped() override { return false; }
    int ScreenHeight() override { return testsupport::ScreenHeight; }

    std::vector<std::string> Calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    void Add(const char* way, uint32_t key, bool down) {
        char text[64];
        snprintf(text, sizeof text, "%s %x %s", way, key, down ? "down" : "up");
        std::lock_guard lock(m_mutex);
        m_calls.push_back(text);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

std::vector<uint8_t> KeyMessage(bool down, uint32_t keysym, uint32_t scanCode) {
    std::vector<uint8_t> message{255, 0};
    Put16(message, down ? 1 : 0);
    Put32(message, keysym);
    Put32(message, scanCode);
    return message;
}

class ExtendedKeysTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        m_server->SetInputSink(&m_keys);
    }

    // A viewer past the handshake that listed raw and extended key events
    // and has read the confirming update.
    std::unique_ptr<Viewer> ListingViewer() {
        auto viewer = Connect();
        EXPECT_TRUE(viewer->Handshake());
        EXPECT_TRUE(viewer->SetEncodings({0, ExtendedKeys}));
        EXPECT_TRUE(viewer->RequestUpdate(false, 0, 0, 1, 1));
        EXPECT_EQ(viewer->Read(4 + 12 + 12 + 4).size(), 32u);
        return viewer;
    }

    // Waits until the recorder has the calls; a mismatch shows them all.
    void ExpectCalls(const std::vector<std::string>& expected) {
        WaitFor([&] { return m_keys.Calls().size() >= expected.size(); });
        EXPECT_EQ(m_keys.Calls(), expected);
    }

    KeyRecorder m_keys;
};

std::vector<uint8_t> Update(Viewer& viewer, size_t length) { return viewer.Read(length); }

// The confirmation leads the next update as an empty pseudo-rectangle, the
// rest of that update is byte for byte what a viewer without the list gets,
// and a request with nothing changed is answered by the confirmation alone.
TEST_F(ExtendedKeysTest, ConfirmationLeadsTheNextUpdateAndChangesNothingElse) {
    Listen();
    Viewer plain(m_port), listing(m_port);
    ASSERT_TRUE(plain.Handshake());
    ASSERT_TRUE(listing.Handshake());
    ASSERT_TRUE(plain.SetEncodings({0}));
    ASSERT_TRUE(listing.SetEncodings({0, ExtendedKeys}));
    ASSERT_TRUE(plain.RequestUpdate(false, 2, 3, 4, 5));
    ASSERT_TRUE(listing.RequestUpdate(false, 2, 3, 4, 5));
    const size_t rectangle = 12 + 4 * 5 * 4;
    const std::vector<uint8_t> old = Update(plain, 4 + rectangle);
    const std::vector<uint8_t> confirmed = Update(listing, 4 + 12 + rectangle);
    ASSERT_EQ(old.size(), 4 + rectangle);
    ASSERT_EQ(confirmed.size(), 4 + 12 + rectangle);
    EXPECT_EQ(Get16(&old[2]), 1u);
    EXPECT_EQ(Get16(&confirmed[2]), 2u);
    const std::vector<uint8_t> pseudo(confirmed.begin() + 4, confirmed.begin() + 16);
    EXPECT_EQ(pseudo, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xfe, 0xfe}));
    EXPECT_TRUE(std::equal(old.begin() + 4, old.end(), confirmed.begin() + 16));

    // Confirmed once: the next update carries pixels only.
    ExpectPicture(listing);

    // Listed again with nothing changed: the confirmation is the update.
    ASSERT_TRUE(listing.SetEncodings({0, ExtendedKeys}));
    ASSERT_TRUE(listing.RequestUpdate(true, 0, 0, ScreenWidth, ScreenHeight));
    const std::vector<uint8_t> alone = Update(listing, 16);
    ASSERT_EQ(alone.size(), 16u);
    EXPECT_EQ(Get16(&alone[2]), 1u);
    EXPECT_EQ(Get32(&alone[12]), uint32_t(ExtendedKeys));
    ExpectPicture(listing);
}

TEST_F(ExtendedKeysTest, KeysGoByPlaceWhereTheDesktopHasTheKeyAndByKeysymOtherwise) {
    Listen();
    auto viewer = ListingViewer();
    const std::vector<std::vector<uint8_t>> events = {
        KeyMessage(true, 'a', 0x1E), KeyMessage(false, 'a', 0x1E),
        KeyMessage(true, 'b', 0), KeyMessage(false, 'b', 0),            // no scan code
        KeyMessage(true, 'c', 0xE0), KeyMessage(false, 'c', 0xE0),      // not a key of the desktop
        KeyMessage(true, 'x', 0x1234), KeyMessage(false, 'x', 0x1234),  // not a scan code at all
        // Shift let go first: the release names another keysym, the same key.
        KeyMessage(true, 0xffe1, 0x2A), KeyMessage(true, '@', 0x03),
        KeyMessage(false, 0xffe1, 0x2A), KeyMessage(false, '2', 0x03),
    };
    for (const auto& event : events) ASSERT_TRUE(viewer->Send(event));
    ASSERT_TRUE(viewer->Send(std::vector<uint8_t>{4, 1, 0, 0, 0, 0, 0, 'd'}));  // a plain key event still works
    ExpectCalls({"place 1e down", "place 1e up", "keysym 62 down", "keysym 62 up", "keysym 63 down",
                 "keysym 63 up", "keysym 78 down", "keysym 78 up", "place 2a down", "place 3 down", "place 2a up",
                 "place 3 up", "keysym 64 down"});
}

TEST_F(ExtendedKeysTest, KeysHeldByPlaceAreLetGoWhenTheViewerLeavesOrLosesTheKeyboard) {
    Listen();
    auto viewer = ListingViewer();
    ASSERT_TRUE(WaitForCounts(1, 0));
    const zebClientId id = m_server->AuthClientList().front();
    ASSERT_TRUE(viewer->Send(KeyMessage(true, 0xffe3, 0x1D)));  // Ctrl by place
    ASSERT_TRUE(viewer->Send(KeyMessage(true, 0xffe9, 0x38)));  // Alt by place
    ASSERT_TRUE(viewer->Send(KeyMessage(true, 'q', 0)));
    ExpectCalls({"place 1d down", "place 38 down", "keysym 71 down"});

    m_server->SetClientKeyboard(id, false);
    ASSERT_TRUE(viewer->Send(KeyMessage(true, 'w', 0x11)));   // dropped
    ASSERT_TRUE(viewer->Send(KeyMessage(false, 0xffe9, 0x38)));  // let go: it was held
    ExpectCalls({"place 1d down", "place 38 down", "keysym 71 down", "place 38 up"});

    viewer->Close();
    ASSERT_TRUE(WaitForCounts(0, 0));
    ExpectCalls({"place 1d down", "place 38 down", "keysym 71 down", "place 38 up", "keysym 71 up", "place 1d up"});
}

struct BadMessageCase {
    const char* name;
    bool listed;
    std::vector<uint8_t> message;
    bool viewerCloses;
    const char* logLine;
};

void PrintTo(const BadMessageCase& c, std::ostream* out) { *out << c.name; }

class BadExtendedKeyTest : public ExtendedKeysTest, public ::testing::WithParamInterface<BadMessageCase> {};

TEST_P(BadExtendedKeyTest, EndsOnlyThatConnection) {
    const BadMessageCase& c = GetParam();
    Listen();
    Viewer bystander(m_port);
    ASSERT_TRUE(bystander.Handshake());
    std::unique_ptr<Viewer> culprit = c.listed ? ListingViewer() : Connect();
    if (!c.listed) {
        ASSERT_TRUE(culprit->Handshake());
    }
    ASSERT_TRUE(WaitForCounts(2, 0));
    ASSERT_TRUE(culprit->Send(c.message));
    if (c.viewerCloses)
        culprit->Close();
    else
        EXPECT_TRUE(culprit->ClosedByServer());
    EXPECT_TRUE(WaitForCounts(1, 0));
    if (c.logLine) {
        EXPECT_TRUE(m_log.WaitFor(c.logLine)) << c.logLine;
    }
    EXPECT_TRUE(m_keys.Calls().empty());
    ExpectPicture(bystander);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadExtendedKeyTest,
    ::testing::Values(
        BadMessageCase{"NotListed", false, KeyMessage(true, 'a', 0x1E), false,
                       "zebclient : msg: Unknown message, so fail!\n"},
        BadMessageCase{"OtherSubtype", true, {255, 1, 0, 0, 0, 0}, false, "sub-type 1, which is not spoken here\n"},
        BadMessageCase{"CutShort", true, {255, 0, 0, 1, 0, 0}, true, nullptr}),
    [](const ::testing::TestParamInfo<BadMessageCase>& info) { return std::string(info.param.name); });

}  // namespace
