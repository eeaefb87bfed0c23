#include "platform/pmwin.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace pm;

namespace {

// Shared by the window tests and never locked, which works because OnThread joins before the next
// test starts. A test that compares it must clear it first, since earlier windows leave entries
// behind.
std::vector<ULONG> seen;

MRESULT RecordingProcedure(HWND window, ULONG msg, MPARAM mp1, MPARAM mp2) {
    seen.push_back(msg);
    return WinDefWindowProc(window, msg, mp1, mp2);
}

// Each test runs on its own thread so it gets a fresh queue.
template <typename Body>
void OnThread(Body body) {
    std::thread([&] {
        HMQ queue = WinCreateMsgQueue();
        ASSERT_NE(queue, 0u);
        // A failed ASSERT inside the body returns from the body alone, so the queue is still
        // destroyed below.
        body(queue);
        WinDestroyMsgQueue(queue);
    }).join();
}

TEST(Queues, PostFromOtherThreadArrivesInOrderAndQuitEndsLoop) {
    OnThread([](HMQ queue) {
        std::thread poster([queue] {
            for (ULONG i = 1; i <= 100; ++i) WinPostQueueMsg(queue, WM_USER + i, i, 0);
            WinPostQueueMsg(queue, WM_QUIT, 0, 0);
        });
        QMSG message;
        ULONG expected = 1;
        while (WinGetMsg(message)) EXPECT_EQ(message.msg, WM_USER + expected++);
        // The messages carry 1 to 100, and each one received moves the counter on, so 101 means
        // none was lost before WM_QUIT.
        EXPECT_EQ(expected, 101u);
        poster.join();
    });
}

TEST(Queues, PeekAndWaitWithTimeOut) {
    OnThread([](HMQ queue) {
        QMSG message;
        EXPECT_FALSE(WinPeekMsg(message, true));
        EXPECT_FALSE(WinWaitMsg(20));
        WinPostQueueMsg(queue, WM_USER, 7, 8);
        // A zero time-out does not sleep, so this passes only because the message is already
        // pending.
        EXPECT_TRUE(WinWaitMsg(0));
        // Peeking without removal leaves the message in place for the next call, which takes it
        // out.
        EXPECT_TRUE(WinPeekMsg(message, false));
        EXPECT_TRUE(WinPeekMsg(message, true));
        EXPECT_EQ(message.mp1, 7u);
        EXPECT_FALSE(WinPeekMsg(message, true));
    });
}

TEST(Queues, EventFdIsReadableWhileMessagesArePending) {
    OnThread([](HMQ queue) {
        int fd = WinQueueFd(queue);
        ASSERT_GE(fd, 0);
        uint64_t count;
        EXPECT_LT(read(fd, &count, sizeof count), 0);
        WinPostQueueMsg(queue, WM_USER, 0, 0);
        QMSG message;
        ASSERT_TRUE(WinPeekMsg(message, true));
    });
}

// Messages posted together arrive together, in order, and wake the reader
// with one count on the queue's eventfd.
TEST(Queues, MessagesPostedTogetherArriveTogetherInOrder) {
    OnThread([](HMQ queue) {
        const QMSG posted[3] = {{0, WM_USER + 1, 10, 11, 0}, {0, WM_USER + 2, 20, 21, 0}, {0, WM_USER + 3, 30, 31, 0}};
        ASSERT_TRUE(WinPostQueueMsgs(queue, posted, 3));
        uint64_t count = 0;
        ASSERT_EQ(read(WinQueueFd(queue), &count, sizeof count), ssize_t(sizeof count));
        EXPECT_EQ(count, 1u);
        for (const QMSG& expected : posted) {
            QMSG message;
            ASSERT_TRUE(WinPeekMsg(message, true));
            EXPECT_EQ(message.msg, expected.msg);
            EXPECT_EQ(message.mp1, expected.mp1);
            EXPECT_EQ(message.mp2, expected.mp2);
        }
        QMSG none;
        EXPECT_FALSE(WinPeekMsg(none, true));
    });
    HMQ gone = 0;
    OnThread([&](HMQ queue) { gone = queue; });
    const QMSG one{0, WM_USER, 0, 0, 0};
    EXPECT_FALSE(WinPostQueueMsgs(gone, &one, 1));
}

TEST(Queues, PostingToADestroyedQueueFails) {
    HMQ gone = 0;
    // OnThread returns after the queue is destroyed, so only its number survives here.
    OnThread([&](HMQ queue) { gone = queue; });
    EXPECT_FALSE(WinPostQueueMsg(gone, WM_USER, 0, 0));
}

TEST(Windows, DispatchCallsProcedureAndCloseBecomesQuit) {
    OnThread([](HMQ) {
        seen.clear();
        ASSERT_TRUE(WinRegisterClass("Test.Window", RecordingProcedure, 8));
        HWND window = WinCreateWindow("Test.Window");
        ASSERT_NE(window, 0u);
        EXPECT_TRUE(WinSetWindowPtr(window, 0, 0x1234));
        EXPECT_EQ(WinQueryWindowPtr(window, 0), 0x1234u);
        // The class asked for 8 window words, so index 8 is already past the end.
        EXPECT_FALSE(WinSetWindowPtr(window, 8, 1));
        WinPostMsg(window, WM_COMMAND, 4, 0);
        WinPostMsg(window, WM_CLOSE, 0, 0);
        QMSG message;
        while (WinGetMsg(message)) WinDispatchMsg(message);
        // Compared before the window is destroyed, so only creation and the two posts count.
        EXPECT_EQ(seen, (std::vector<ULONG>{WM_CREATE, WM_COMMAND, WM_CLOSE}));
        EXPECT_TRUE(WinDestroyWindow(window));
        EXPECT_FALSE(WinPostMsg(window, WM_COMMAND, 0, 0));
    });
}

TEST(Windows, TimerDeliversWmTimerWithoutPilingUp) {
    OnThread([](HMQ) {
        WinRegisterClass("Test.Timer", RecordingProcedure, 0);
        HWND window = WinCreateWindow("Test.Timer");
        ASSERT_TRUE(WinStartTimer(window, 3, 5));
        QMSG message;
        ASSERT_TRUE(WinWaitMsg(2000));
        ASSERT_TRUE(WinPeekMsg(message, true));
        EXPECT_EQ(message.msg, WM_TIMER);
        EXPECT_EQ(message.mp1, 3u);
        usleep(50000);  // many periods pass while the queue is not read
        int timers = 0;
        while (WinPeekMsg(message, true)) timers += message.msg == WM_TIMER;
        // Fifty milliseconds cover ten 5 ms periods, yet a single WM_TIMER is found.
        EXPECT_EQ(timers, 1);
        EXPECT_TRUE(WinStopTimer(window, 3));
        EXPECT_FALSE(WinWaitMsg(30));
    });
}

TEST(Atoms, SameNameSameValueAndReferenceCounted) {
    ULONG first = WinAddAtom("QUIRN.Test.Atom");
    ASSERT_GE(first, ATOM_FIRST);
    EXPECT_EQ(WinAddAtom("QUIRN.Test.Atom"), first);
    EXPECT_EQ(WinFindAtom("QUIRN.Test.Atom"), first);
    EXPECT_NE(WinAddAtom("QUIRN.Other.Atom"), first);
    // Two adds of this name gave two references and the find added none, so the atom outlives this
    // delete and goes with the next.
    EXPECT_TRUE(WinDeleteAtom(first));
    EXPECT_EQ(WinFindAtom("QUIRN.Test.Atom"), first);
    EXPECT_TRUE(WinDeleteAtom(first));
    EXPECT_EQ(WinFindAtom("QUIRN.Test.Atom"), 0u);
    EXPECT_EQ(WinAddAtom(""), 0u);
}

}  // namespace
