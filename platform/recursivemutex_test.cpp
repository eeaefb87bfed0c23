#include "platform/recursivemutex.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

// Threads that take the lock twice over never lose an increment.
TEST(RecursiveMutex, NestedLocksExcludeOtherThreads) {
    RecursiveMutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                RecursiveLock outer(mutex);
                RecursiveLock inner(mutex);
                ++counter;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 4 * 20000);
    EXPECT_FALSE(mutex.held_by_caller());
}

// A wait at depth two lets another thread in, and comes back at depth two.
TEST(RecursiveMutex, WaitReleasesEveryLevelAndRestoresThem) {
    RecursiveMutex mutex;
    RecursiveCondition changed(mutex);
    bool ready = false;
    mutex.lock();
    mutex.lock();
    std::thread other([&] {
        RecursiveLock held(mutex);
        ready = true;
        changed.signal();
    });
    while (!ready) changed.wait();
    EXPECT_TRUE(mutex.held_by_caller());
    mutex.unlock();
    EXPECT_TRUE(mutex.held_by_caller());
    mutex.unlock();
    EXPECT_FALSE(mutex.held_by_caller());
    other.join();
}

TEST(RecursiveMutex, TimedWaitExpiresHoldingTheLock) {
    RecursiveMutex mutex;
    RecursiveCondition never(mutex);
    RecursiveLock held(mutex);
    // Spurious wake-ups may return true early; only an expiry may say false.
    bool signalled = true;
    for (int i = 0; i < 100 && signalled; ++i) signalled = never.timedwait(1);
    EXPECT_FALSE(signalled);
    EXPECT_TRUE(mutex.held_by_caller());
}

// A signal given under the lock is held back until the lock is let go.
// A thread that then waits on another condition gives it first, or the
// thread it signalled could never answer (as the protocol pause waits for
// the update thread it wakes).
TEST(RecursiveMutex, ASignalHeldBackIsGivenBeforeTheSignallerWaits) {
    RecursiveMutex mutex;
    RecursiveCondition asked(mutex), answered(mutex);
    bool question = false, answer = false, waiting = false;
    std::thread other([&] {
        RecursiveLock held(mutex);
        waiting = true;
        answered.signal();
        while (!question) asked.wait();
        answer = true;
        answered.signal();
    });
    RecursiveLock outer(mutex);
    RecursiveLock inner(mutex);
    while (!waiting) answered.wait();
    question = true;
    asked.signal();
    bool signalled = true;
    for (int i = 0; i < 50 && !answer; ++i) signalled = answered.timedwait(100);
    EXPECT_TRUE(answer);
    EXPECT_TRUE(signalled);
    mutex.unlock();
    mutex.unlock();
    other.join();
    mutex.lock();
    mutex.lock();
}

// The held-back signal reaches a thread that waits once the last level is
// released, and a condition destroyed meanwhile is not touched (the
// sanitizer build sees a use after free otherwise).
TEST(RecursiveMutex, ASignalHeldBackArrivesAfterTheLastLevelAndOutlivesItsCondition) {
    RecursiveMutex mutex;
    RecursiveCondition changed(mutex);
    bool ready = false, started = false, signalled = false;
    std::thread other([&] {
        RecursiveLock held(mutex);
        started = true;
        while (!ready) signalled = changed.timedwait(10000);
    });
    for (;;) {
        RecursiveLock held(mutex);
        if (started) break;
    }
    {
        RecursiveLock outer(mutex);
        RecursiveLock inner(mutex);
        ready = true;
        changed.signal();
        auto gone = std::make_unique<RecursiveCondition>(mutex);
        gone->broadcast();
    }
    other.join();
    EXPECT_TRUE(signalled);
}

}  // namespace
