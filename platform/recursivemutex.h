// A mutex the owning thread may lock again, with a condition variable that
// releases every level of it while waiting. The desktop thread holds the
// update lock for a whole cycle and takes it again when it fans changes out to
// the clients, while each client's update thread waits on a condition bound
// to the same lock; neither omni_mutex nor std::recursive_mutex offers both.
//
//   RecursiveMutex updateLock;
//   RecursiveCondition changed(updateLock);
//   { RecursiveLock held(updateLock); while (!ready) changed.wait(); }
//
// Every viewer's threads and the desktop thread share the update lock, so it
// is a plain mutex underneath: taking it uncontended costs no system call,
// and a thread that has to wait sleeps on the mutex itself, not on a second
// condition that every unlock would have to wake.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class RecursiveMutex {
public:
    void lock() {
        const auto self = std::this_thread::get_id();
        // Only this thread ever stores its own id, so reading it here
        // without the mutex cannot mistake another owner for us.
        if (m_owner.load(std::memory_order_relaxed) != self) {
            m_inner.lock();
            m_owner.store(self, std::memory_order_relaxed);
        }
        ++m_depth;
    }
    void unlock() {
        if (--m_depth == 0) {
            m_owner.store(std::thread::id(), std::memory_order_relaxed);
            m_inner.unlock();
        }
    }
    bool held_by_caller() const { return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

private:
    friend class RecursiveCondition;
    std::mutex m_inner;
    std::atomic<std::thread::id> m_owner{};
    int m_depth = 0;  // only the owner touches it
};

using RecursiveLock = std::lock_guard<RecursiveMutex>;

class RecursiveCondition {
public:
    explicit RecursiveCondition(RecursiveMutex& mutex) : m_mutex(mutex) {}

    // The caller holds the mutex (at any depth); it is fully released while
    // waiting and restored to the same depth before returning.
    void wait() { timedwait(-1); }

    // Returns false when the time-out (ms, -1 = none) expired.
    bool timedwait(int timeoutMs) {
        const int depth = m_mutex.m_depth;
        m_mutex.m_depth = 0;
        m_mutex.m_owner.store(std::thread::id(), std::memory_order_relaxed);
        std::unique_lock guard(m_mutex.m_inner, std::adopt_lock);
        bool signalled = true;
        if (timeoutMs < 0)
            m_signal.wait(guard);
        else
            signalled = m_signal.wait_for(guard, std::chrono::milliseconds(timeoutMs)) ==
                        std::cv_status::no_timeout;
        guard.release();
        m_mutex.m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        m_mutex.m_depth = depth;
        return signalled;
    }

    void signal() { m_signal.notify_one(); }
    void broadcast() { m_signal.notify_all(); }

private:
    RecursiveMutex& m_mutex;
    std::condition_variable m_signal;
};
