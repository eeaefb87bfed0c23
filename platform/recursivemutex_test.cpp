#include "platform/recursivemutex.h"

#include <gtest/gtest.h>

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

}  // namespace
