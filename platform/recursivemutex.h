// A mutex the owning thread may lock again, with a condition variable that
// releases every level of it while waiting. The desktop thread holds the
// update lock for a whole cycle and takes it again when it fans changes out to
// the clients, while each client's update thread waits on a condition bound
// to the same lock; neither omni_mutex nor std::recursive_mutex offers both.
//
//   RecursiveMutex updateLock;
//   RecursiveCondition changed(updateLock);
//   { RecursiveLock held(updateLock); while (!ready) changed.wait(); }
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class RecursiveMutex {
public:
    void lock() {
        std::unique_lock guard(m_state);
        const auto self = std::this_thread::get_id();
        m_free.wait(guard, [&] { return m_depth == 0 || m_owner == self; });
        m_owner = self;
        ++m_depth;
    }
    void unlock() {
        std::lock_guard guard(m_state);
        if (--m_depth == 0) {
            m_owner = std::thread::id();
            m_free.notify_one();
        }
    }
    bool held_by_caller() {
        std::lock_guard guard(m_state);
        return m_depth > 0 && m_owner == std::this_thread::get_id();
    }

private:
    friend class RecursiveCondition;
    std::mutex m_state;
    std::condition_variable m_free;
    std::thread::id m_owner;
    int m_depth = 0;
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
        std::unique_lock guard(m_mutex.m_state);
        const int depth = m_mutex.m_depth;
        m_mutex.m_depth = 0;
        m_mutex.m_owner = std::thread::id();
        m_mutex.m_free.notify_one();
        bool signalled = true;
        if (timeoutMs < 0)
            m_signal.wait(guard);
        else
            signalled = m_signal.wait_for(guard, std::chrono::milliseconds(timeoutMs)) ==
                        std::cv_status::no_timeout;
        m_mutex.m_free.wait(guard, [&] { return m_mutex.m_depth == 0; });
        m_mutex.m_owner = std::this_thread::get_id();
        m_mutex.m_depth = depth;
        return signalled;
    }

    void signal() { m_signal.notify_one(); }
    void broadcast() { m_signal.notify_all(); }

private:
    RecursiveMutex& m_mutex;
    std::condition_variable m_signal;
};
