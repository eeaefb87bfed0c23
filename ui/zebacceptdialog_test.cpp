#include "ui/zebacceptdialog.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <thread>

#include "tests/support/offscreenapp.h"

namespace {

class AcceptDialogTest : public testing::Test {
protected:
    void SetUp() override { OffscreenApplication(); }
    // Dialogs left by a failed test are rejected so that the next one starts with none visible;
    // the short wait lets their deletion run.
    void TearDown() override {
        for (zebAcceptDialog* dialog : VisibleDialogs<zebAcceptDialog>()) dialog->Reject();
        QTest::qWait(20);
    }
};

// What a client thread sees: Ask on its own thread, the answer given to the
// dialog that the main thread shows.
class Asker {
public:
    Asker(const char* peer, int timeout) {
        // The thread keeps the bare peer pointer, so callers must pass text that outlives it, such
        // as a literal. It starts in the body, after the atomics it writes have been built.
        m_thread = std::thread([this, peer, timeout] {
            m_answer = zebAcceptDialog::Ask(peer, timeout, [this] { return m_gone.load(); });
            // Set last, so once WaitDone returns true the answer is in place.
            m_done = true;
        });
    }
    // Hanging up first makes an Ask that is still waiting give up at its next poll, so the join
    // ends even when a test stopped before answering.
    ~Asker() {
        m_gone = true;
        m_thread.join();
    }
    bool WaitDone(int ms = 5000) { return QTest::qWaitFor([this] { return m_done.load(); }, ms); }
    bool Answer() const { return m_answer; }
    void HangUp() { m_gone = true; }

private:
    std::atomic<bool> m_answer{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_gone{false};
    std::thread m_thread;
};

// Polls for up to five seconds, because the dialog opens some time after the Asker was made; null
// means it did not appear.
zebAcceptDialog* DialogFor(const QString& peer) {
    zebAcceptDialog* found = nullptr;
    (void)QTest::qWaitFor([&] {
        for (zebAcceptDialog* dialog : VisibleDialogs<zebAcceptDialog>())
            if (dialog->findChild<QLabel*>("130")->text() == peer) found = dialog;
        return found != nullptr;
    }, 5000);
    return found;
}

TEST_F(AcceptDialogTest, CountdownTextsThenRejectOnTheTickAfterZero) {
    struct Case {
        int timeout;
        std::vector<QString> texts;  // after each tick, before the rejecting one
    };
    const Case cases[] = {
        {3, {"AutoReject:2", "AutoReject:1", "AutoReject:0"}},
        {1, {"AutoReject:0"}},
        {0, {}},
        {-5, {}},  // counts as 0
    };
    // No event loop runs inside this loop, so the dialog's own timer cannot add a tick. With 3,
    // three ticks show 2, 1 and 0 and the fourth rejects; with 0 or -5 the first one does.
    for (const Case& item : cases) {
        zebAcceptDialog dialog(item.timeout, "10.0.0.1");
        QSignalSpy finished(&dialog, &QDialog::finished);
        EXPECT_EQ(dialog.CountdownText(), "AutoReject:") << item.timeout;
        for (const QString& text : item.texts) {
            dialog.Tick();
            EXPECT_EQ(dialog.CountdownText(), text) << item.timeout;
            EXPECT_EQ(finished.count(), 0) << item.timeout;
        }
        dialog.Tick();
        ASSERT_EQ(finished.count(), 1) << item.timeout;
        EXPECT_EQ(finished.at(0).at(0).toInt(), zebAcceptDialog::RejectId) << item.timeout;
    }
}

TEST_F(AcceptDialogTest, KeysAndButtonsGiveTheAnswer) {
    struct Case {
        const char* name;
        std::function<void(zebAcceptDialog&)> act;
        bool accepted;
    };
    const Case cases[] = {
        {"Enter", [](zebAcceptDialog& d) { QTest::keyClick(&d, Qt::Key_Return); }, true},
        {"keypad Enter", [](zebAcceptDialog& d) { QTest::keyClick(&d, Qt::Key_Enter); }, true},
        {"Escape", [](zebAcceptDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, false},
        {"Accept button", [](zebAcceptDialog& d) { QTest::mouseClick(d.findChild<QWidget*>("128"), Qt::LeftButton); }, true},
        {"Reject button", [](zebAcceptDialog& d) { QTest::mouseClick(d.findChild<QWidget*>("129"), Qt::LeftButton); }, false},
        {"Alt+R", [](zebAcceptDialog& d) { QTest::keyClick(&d, Qt::Key_R, Qt::AltModifier); }, false},
        // The repeat of an Enter held since before the dialog is no answer;
        // the Escape after it is.
        {"held Enter", [](zebAcceptDialog& d) {
             QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r", true);
             QApplication::sendEvent(&d, &repeat);
             QTest::qWait(50);
             QTest::keyClick(&d, Qt::Key_Escape);
         }, false},
    };
    for (const Case& item : cases) {
        // Thirty seconds is far longer than a case takes, so a rejection comes from the key or
        // button and not from the countdown.
        Asker asker("192.168.1.7", 30);
        zebAcceptDialog* dialog = DialogFor("192.168.1.7");
        ASSERT_NE(dialog, nullptr) << item.name;
        EXPECT_EQ(dialog->windowTitle(), "Accept QUIRN Connection?");
        // Alt+R is a shortcut, and those work only in the active window.
        dialog->activateWindow();
        QTest::qWait(10);
        item.act(*dialog);
        ASSERT_TRUE(asker.WaitDone()) << item.name;
        EXPECT_EQ(asker.Answer(), item.accepted) << item.name;
    }
}

TEST_F(AcceptDialogTest, UnansweredQuestionIsRejectedAfterTheTimeout) {
    Asker asker("10.1.1.1", 0);
    ASSERT_NE(DialogFor("10.1.1.1"), nullptr);
    // Zero rejects on the first tick, about one second after opening, well inside the five-second
    // wait.
    ASSERT_TRUE(asker.WaitDone(5000));
    EXPECT_FALSE(asker.Answer());
    EXPECT_TRUE(VisibleDialogs<zebAcceptDialog>().isEmpty());
}

TEST_F(AcceptDialogTest, TwoViewersAreAskedAtOnceAndAnsweredApart) {
    Asker first("10.0.0.1", 30);
    Asker second("10.0.0.2", 30);
    zebAcceptDialog* firstDialog = DialogFor("10.0.0.1");
    zebAcceptDialog* secondDialog = DialogFor("10.0.0.2");
    ASSERT_NE(firstDialog, nullptr);
    ASSERT_NE(secondDialog, nullptr);
    QTest::keyClick(secondDialog, Qt::Key_Escape);
    ASSERT_TRUE(second.WaitDone());
    EXPECT_FALSE(second.Answer());
    EXPECT_EQ(VisibleDialogs<zebAcceptDialog>().size(), 1);
    QTest::keyClick(firstDialog, Qt::Key_Return);
    ASSERT_TRUE(first.WaitDone());
    EXPECT_TRUE(first.Answer());
}

// A viewer over IPv6 is shown by its address, the longest text form too.
TEST_F(AcceptDialogTest, IPv6PeerIsShownByItsAddress) {
    const char* peer = "2001:db8:1234:5678:9abc:def0:1234:5678";
    Asker asker(peer, 30);
    zebAcceptDialog* dialog = DialogFor(peer);
    ASSERT_NE(dialog, nullptr);
    QTest::keyClick(dialog, Qt::Key_Return);
    ASSERT_TRUE(asker.WaitDone());
    EXPECT_TRUE(asker.Answer());
}

TEST_F(AcceptDialogTest, ViewerThatHangsUpClosesItsDialog) {
    Asker leaving("10.0.0.9", 30);
    Asker staying("10.0.0.10", 30);
    ASSERT_NE(DialogFor("10.0.0.9"), nullptr);
    zebAcceptDialog* stayingDialog = DialogFor("10.0.0.10");
    ASSERT_NE(stayingDialog, nullptr);
    leaving.HangUp();
    ASSERT_TRUE(leaving.WaitDone());
    EXPECT_FALSE(leaving.Answer());
    // Ask returns without waiting for the dialog to close, so the count may still be 2 for a
    // moment here.
    EXPECT_TRUE(QTest::qWaitFor([] { return VisibleDialogs<zebAcceptDialog>().size() == 1; }, 5000));
    QTest::keyClick(stayingDialog, Qt::Key_Return);
    ASSERT_TRUE(staying.WaitDone());
    EXPECT_TRUE(staying.Answer());
}

}  // namespace
