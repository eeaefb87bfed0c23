/*
 * Checks clipboard text in both directions between viewers and X: first the two line-end
 * converters alone, then zebClipboard against a private Xvfb server. A change in X arrives as
 * WM_DRAWCLIPBOARD at the fixture's window; ViewerProc counts it and passes it to OnDrawClipboard,
 * whose callback appends what would go to viewers to m_sent. That happens while a test runs Pump,
 * because this thread must dispatch its own messages. Tests therefore attach first, change a
 * selection, pump until a count or text shows up, and then compare.
 */
#include <gtest/gtest.h>

#include "desktop/zebclipboard.h"

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/clipboard.h"
#include "platform/pmwin.h"
#include "tests/support/quirnprocess.h"
#include "tests/support/xvfb.h"

namespace {

// Upper limit for waits that should succeed, which end as soon as their condition holds. Tests
// that expect silence pass 300 instead, since they spend the whole time.
constexpr int kWaitMs = 5000;

TEST(ClipboardLineEnds, TowardsViewersEveryCarriageReturnGoes) {
    // A carriage return goes even when no line feed follows it, so the doubled one between x and y
    // leaves nothing behind.
    EXPECT_EQ(RemoveCarriageReturns("x\r\ry\r\n"), "xy\n");
    EXPECT_EQ(RemoveCarriageReturns("\r"), "");
    EXPECT_EQ(RemoveCarriageReturns("plain"), "plain");
}

TEST(ClipboardLineEnds, TowardsTheClipboardLineFeedsGainCarriageReturns) {
    EXPECT_EQ(LineFeedsToCrLf("a\nb"), "a\r\nb");
    EXPECT_EQ(LineFeedsToCrLf("\n\n"), "\r\n\r\n");
    EXPECT_EQ(LineFeedsToCrLf(""), "");
}

// The desktop side against a real X server: a viewer window on a queue of
// this thread, texts offered to viewers collected, xclip as the other X
// application.
class ClipboardExchange : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body but not TearDown, which is why TearDown checks the
    // window and queue handles before using them.
    void SetUp() override {
        ASSERT_TRUE(m_x.Start(320, 240, 24));
        setenv("DISPLAY", m_x.Name().c_str(), 1);
        m_queue = pm::WinCreateMsgQueue();
        ASSERT_NE(m_queue, 0u);
        pm::WinRegisterClass("Test.Clipboard.Viewer", ViewerProc, 1);
        m_window = pm::WinCreateWindow("Test.Clipboard.Viewer");
        ASSERT_NE(m_window, 0u);
        // ViewerProc is static and finds the fixture through this pointer; while it is null,
        // messages fall through to the default procedure.
        current = this;
        // The second callback reads m_sharePrimary when it is called, so a test can still change
        // the flag after SetUp.
        m_clipboard = std::make_unique<zebClipboard>([this](const char* text) { m_sent.emplace_back(text); },
                                                     [this] { return m_sharePrimary; });
    }

    void TearDown() override {
        m_clipboard.reset();
        current = nullptr;
        if (m_window) pm::WinDestroyWindow(m_window);
        if (m_queue) pm::WinDestroyMsgQueue(m_queue);
        unsetenv("DISPLAY");
    }

    // Dispatches this thread's messages until the condition holds.
    template <typename Condition>
    bool Pump(Condition condition, int timeoutMs = kWaitMs) {
        // Each try empties the queue before testing the condition, so several changes may be
        // handled in one step. Conditions use >= for that reason: an exact count could be
        // overshot.
        return WaitFor(
            [&] {
                pm::QMSG message;
                while (pm::WinPeekMsg(message, true)) pm::WinDispatchMsg(message);
                return condition();
            },
            timeoutMs);
    }

    void Attach() {
        ASSERT_TRUE(m_clipboard->Attach(m_window));
        // Attaching itself brings one notification. Waiting for it here gives later counts a fixed
        // start: a viewer's text set as both selections brings the total to 3.
        ASSERT_TRUE(Pump([&] { return m_notifications >= 1; }));
        EXPECT_TRUE(m_clipboard->Seen());
    }

    // Sets the X clipboard through xclip, as any other application would.
    // xclip hands the selection to a background copy of itself, which may
    // take it a moment after the command returns; wait until it really owns it.
    void XclipSet(const std::string& shellText, const std::string& selection = "clipboard") {
        // shellText is a printf format inside single quotes: "\\r" in the C++ source becomes a
        // real carriage return, while a single quote or a percent sign would change the command.
        const std::string command = "printf '" + shellText + "' | xclip -i -selection " + selection;
        ASSERT_EQ(RunProgram({"sh", "-c", command}, {"DISPLAY=" + m_x.Name()}, 10000), 0);
        // cmp compares the bytes exactly, including trailing line feeds, which shell command
        // substitution would drop.
        const std::string check = "printf '" + shellText + "' | cmp -s - " + XclipOutputFile();
        ASSERT_TRUE(WaitFor([&] {
            XclipGet("", selection);
            return RunProgram({"sh", "-c", check}, {}, 10000) == 0;
        }, 10000)) << "xclip never took the clipboard";
    }

    std::string XclipOutputFile() const {
        // The process id keeps test programs running side by side apart. Within one process every
        // XclipGet overwrites the same file.
        return std::string(testing::TempDir()) + "/xclip-out-" + std::to_string(getpid());
    }

    std::string XclipGet(const std::string& target = "", const std::string& selection = "clipboard") {
        const std::string file = XclipOutputFile();
        std::vector<std::string> arguments = {"xclip", "-o", "-selection", selection};
        if (!target.empty()) arguments.insert(arguments.end(), {"-t", target});
        // The marker differs from an empty string, so a failed xclip cannot pass for an empty
        // clipboard.
        if (RunProgram(arguments, {"DISPLAY=" + m_x.Name()}, 10000, file) != 0) return "<xclip failed>";
        return ReadWholeFile(file);
    }

    static pm::MRESULT ViewerProc(pm::HWND window, pm::ULONG msg, pm::MPARAM mp1, pm::MPARAM mp2) {
        if (msg == pm::WM_DRAWCLIPBOARD && current) {
            // Counted before the clipboard decides anything, so changes that are not sent on can
            // be waited for too.
            ++current->m_notifications;
            return current->m_clipboard->OnDrawClipboard(current->m_running, mp1);
        }
        return pm::WinDefWindowProc(window, msg, mp1, mp2);
    }

    static ClipboardExchange* current;
    XvfbServer m_x;
    pm::HMQ m_queue = 0;
    pm::HWND m_window = 0;
    std::unique_ptr<zebClipboard> m_clipboard;
    std::vector<std::string> m_sent;
    int m_notifications = 0;
    bool m_running = true;
    bool m_sharePrimary = true;
};

ClipboardExchange* ClipboardExchange::current = nullptr;

TEST_F(ClipboardExchange, TextCopiedBeforeAttachingIsNotSent) {
    XclipSet("old");
    Attach();
    EXPECT_FALSE(Pump([&] { return !m_sent.empty(); }, 300));
    XclipSet("x\\r\\ry\\r\\nnew");
    ASSERT_TRUE(Pump([&] { return !m_sent.empty(); })) << "a change after attaching reaches the viewers";
    EXPECT_EQ(m_sent, std::vector<std::string>{"xy\nnew"});
}

TEST_F(ClipboardExchange, ViewerTextBecomesXClipboardAndIsEchoed) {
    Attach();
    m_clipboard->PutClipboardText("a\nb");
    // No messages are dispatched while xclip runs, so the selection has to be served without help
    // from this thread's Pump.
    EXPECT_EQ(XclipGet(), "a\nb");
    ASSERT_TRUE(Pump([&] { return !m_sent.empty(); }));
    EXPECT_EQ(m_sent.front(), "a\nb") << "the sender hears its own text back, as every viewer does";

    m_clipboard->PutClipboardText("second");
    ASSERT_TRUE(Pump([&] { return m_sent.size() >= 2; }));
    EXPECT_EQ(m_sent.back(), "second");
    EXPECT_EQ(XclipGet(), "second");
}

// A viewer's text is taken as both selections: the clipboard's change goes
// back to viewers, the primary selection's is not sent again. Text selected
// in X goes too. The clipboard change at the end comes after anything the
// selections would have sent.
TEST_F(ClipboardExchange, SelectedTextIsSentButNotTheEchoOfAViewersText) {
    m_sharePrimary = true;
    Attach();
    m_clipboard->PutClipboardText("a\nb");
    ASSERT_EQ(XclipGet("", "primary"), "a\nb");
    // The desktop thread reads each selection as its change comes in.
    ASSERT_TRUE(Pump([&] { return m_notifications >= 3; }));
    // The three notifications are one from attaching and one for each selection. Replacing the
    // primary selection earlier could hide the echo this test is about.
    ASSERT_NO_FATAL_FAILURE(XclipSet("sel", "primary"));
    ASSERT_TRUE(Pump([&] { return m_notifications >= 4; }));
    ASSERT_NO_FATAL_FAILURE(XclipSet("later"));
    ASSERT_TRUE(Pump([&] { return !m_sent.empty() && m_sent.back() == "later"; }));
    EXPECT_EQ(m_sent, (std::vector<std::string>{"a\nb", "sel", "later"}));
}

TEST_F(ClipboardExchange, SelectedTextStaysWhenSharingIsOff) {
    m_sharePrimary = false;
    Attach();
    ASSERT_NO_FATAL_FAILURE(XclipSet("sel", "primary"));
    // This change serves as an end mark: once "later" has arrived, "sel" would have been in m_sent
    // before it, so no silent wait is needed.
    ASSERT_NO_FATAL_FAILURE(XclipSet("later"));
    ASSERT_TRUE(Pump([&] { return !m_sent.empty() && m_sent.back() == "later"; }));
    EXPECT_EQ(m_sent, std::vector<std::string>{"later"});
}

TEST_F(ClipboardExchange, Latin1IsUtf8ForXApplications) {
    Attach();
    m_clipboard->PutClipboardText("gr\xFC\xDF");
    // 0xFC is U+00FC, in UTF-8 the two bytes C3 BC; the STRING target below gives the single
    // Latin-1 byte back.
    EXPECT_EQ(XclipGet(), "gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(XclipGet("STRING"), "gr\xFC\xDF");
    const std::string targets = XclipGet("TARGETS");
    for (const char* target : {"TARGETS", "UTF8_STRING", "STRING"}) {
        EXPECT_NE(targets.find(target), std::string::npos) << targets;
    }
    m_sent.clear();
    XclipSet("caf\xC3\xA9 \xE2\x82\xAC");
    // The echo of the viewer's text may arrive only now, after the clear, so the wait passes over
    // it. The euro sign, U+20AC, lies beyond Latin-1 and becomes a question mark.
    ASSERT_TRUE(Pump([&] { return !m_sent.empty() && m_sent.back() != "gr\xFC\xDF"; }));
    EXPECT_EQ(m_sent.back(), "caf\xE9 ?");
}

// Each change also goes out as UTF-8, deduplicated on its own: the Latin-1
// stream stays exactly what it was (two selections that both read "?" are
// one), while Unicode viewers get every character.
TEST_F(ClipboardExchange, UnicodeTextTravelsBesideLatin1) {
    std::vector<std::string> unicode;
    // Replaces the fixture's clipboard before anything is attached, adding the third callback that
    // collects UTF-8.
    m_clipboard = std::make_unique<zebClipboard>([this](const char* text) { m_sent.emplace_back(text); },
                                                 [] { return true; },
                                                 [&unicode](const char* text) { unicode.emplace_back(text); });
    Attach();
    const std::string hedgehog = "\xD0\x81\xD0\xB6\n\xF0\x9F\xA6\x94";
    m_clipboard->PutClipboardUnicode(hedgehog.c_str());
    EXPECT_EQ(XclipGet(), hedgehog);
    // One question mark stands for each character, not each byte: the hedgehog takes four bytes in
    // UTF-8 but gives a single one.
    EXPECT_EQ(XclipGet("STRING"), "??\n?");
    EXPECT_EQ(XclipGet("", "primary"), hedgehog);
    ASSERT_TRUE(Pump([&] { return m_notifications >= 3; }));
    // Each new selection waits for the previous notification, so that both currency signs are
    // really read and not just the last.
    ASSERT_NO_FATAL_FAILURE(XclipSet("\xE2\x82\xAC", "primary"));
    ASSERT_TRUE(Pump([&] { return m_notifications >= 4; }));
    ASSERT_NO_FATAL_FAILURE(XclipSet("\xE2\x82\xBD", "primary"));
    ASSERT_TRUE(Pump([&] { return m_notifications >= 5; }));
    ASSERT_NO_FATAL_FAILURE(XclipSet("later"));
    ASSERT_TRUE(Pump([&] { return !unicode.empty() && unicode.back() == "later"; }));
    EXPECT_EQ(m_sent, (std::vector<std::string>{"??\n?", "?", "later"}));
    EXPECT_EQ(unicode, (std::vector<std::string>{hedgehog, "\xE2\x82\xAC", "\xE2\x82\xBD", "later"}));
}

TEST_F(ClipboardExchange, EmptyViewerTextEmptiesTheClipboard) {
    XclipSet("something");
    Attach();
    m_clipboard->PutClipboardText("");
    EXPECT_EQ(XclipGet(), "");
    ASSERT_TRUE(Pump([&] { return !m_sent.empty(); }));
    // Emptying is a change like any other: viewers receive an empty string rather than nothing.
    EXPECT_EQ(m_sent.back(), "");
}

TEST_F(ClipboardExchange, NothingIsSentWhileTheDesktopIsNotRunning) {
    Attach();
    m_running = false;
    const int before = m_notifications;
    XclipSet("ignored");
    // The condition is tested after dispatching returns, so OnDrawClipboard has already finished
    // when m_sent is checked.
    ASSERT_TRUE(Pump([&] { return m_notifications > before; }));
    EXPECT_TRUE(m_sent.empty());
}

TEST_F(ClipboardExchange, DetachedViewerHearsNoMore) {
    Attach();
    m_clipboard->Detach();
    const int before = m_notifications;
    XclipSet("after");
    EXPECT_FALSE(Pump([&] { return m_notifications > before; }, 300));
}

}  // namespace
