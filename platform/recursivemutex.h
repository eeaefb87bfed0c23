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
// Underneath is a plain std::mutex, taken once per owner: ThreadSanitizer
// sees every acquisition and checks the order of this lock against the
// others (the server's clients lock must never be taken while an update lock
// is held; see HeldByThisThread). Benchmarks showed a hand-made futex lock
// no faster with sixteen viewers.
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
        // Only this thread ever stores its own id, so reading it without
        // the lock cannot mistake another owner for us.
        if (m_owner.load(std::memory_order_relaxed) != self) {
            m_mutex.lock();
            m_owner.store(self, std::memory_order_relaxed);
            ++t_heldByThread;
        }
        ++m_depth;
    }
    void unlock() {
        if (--m_depth == 0) {
            m_owner.store(std::thread::id(), std::memory_order_relaxed);
            --t_heldByThread;
            m_mutex.unlock();
        }
    }
    bool held_by_caller() const { return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    // How many update locks the calling thread holds: locks that must come
    // after this one in the lock order check it is zero before they wait.
    static int HeldByThisThread() { return t_heldByThread; }

private:
    friend class RecursiveCondition;

    std::mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
    int m_depth = 0;  // only the owner touches it
    static inline thread_local int t_heldByThread = 0;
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
        AllLevels held{m_mutex};
        if (timeoutMs < 0) {
            m_signal.wait(held);
            return true;
        }
        return m_signal.wait_for(held, std::chrono::milliseconds(timeoutMs)) == std::cv_status::no_timeout;
    }

    void signal() { m_signal.notify_one(); }
    void broadcast() { m_signal.notify_all(); }

private:
    // What the condition unlocks and locks again: every level at once.
    struct AllLevels {
        RecursiveMutex& mutex;
        int depth = 0;
        void unlock() {
            depth = mutex.m_depth;
            mutex.m_depth = 1;
            mutex.unlock();
        }
        void lock() {
            mutex.lock();
            mutex.m_depth = depth;
        }
    };

    RecursiveMutex& m_mutex;
    std::condition_variable_any m_signal;
};
