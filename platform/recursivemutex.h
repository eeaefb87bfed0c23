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
//
// A signal given while the lock is held reaches the waiter when the
// signalling thread lets go of its last level: woken earlier, the waiter
// would only block again on the lock the signaller still holds (the desktop
// thread wakes update threads in the middle of its cycle). The wake itself
// is one futex call, with no lock of the condition's own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
            if (!t_deferred.empty()) WakeDeferred();
        }
    }
    bool held_by_caller() const { return m_owner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    // How many update locks the calling thread holds: locks that must come
    // after this one in the lock order check it is zero before they wait.
    static int HeldByThisThread() { return t_heldByThread; }

private:
    friend class RecursiveCondition;

    // A signal held back until this thread lets go of the lock. The
    // condition is shared so that it outlives its owner until then.
    struct Deferred {
        const RecursiveMutex* mutex;
        std::shared_ptr<std::condition_variable> signal;
        bool all;
    };

    void Defer(const std::shared_ptr<std::condition_variable>& signal, bool all) {
        for (Deferred& waiting : t_deferred)
            if (waiting.signal == signal) {
                waiting.all |= all;
                return;
            }
        t_deferred.push_back(Deferred{this, signal, all});
    }

    // Gives this lock's held-back signals.
    void WakeDeferred() {
        for (size_t i = 0; i < t_deferred.size();) {
            if (t_deferred[i].mutex != this) {
                ++i;
                continue;
            }
            const Deferred waiting = std::move(t_deferred[i]);
            t_deferred[i] = std::move(t_deferred.back());
            t_deferred.pop_back();
            if (waiting.all)
                waiting.signal->notify_all();
            else
                waiting.signal->notify_one();
        }
    }

    std::mutex m_mutex;
    std::atomic<std::thread::id> m_owner{};
    int m_depth = 0;  // only the owner touches it
    static inline thread_local int t_heldByThread = 0;
    static inline thread_local std::vector<Deferred> t_deferred;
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
        RecursiveMutex& mutex = m_mutex;
        // What this thread held back goes now: nothing else would give it
        // while this thread sleeps.
        mutex.WakeDeferred();
        const int depth = mutex.m_depth;
        mutex.m_depth = 0;
        mutex.m_owner.store(std::thread::id(), std::memory_order_relaxed);
        --RecursiveMutex::t_heldByThread;
        std::unique_lock<std::mutex> inner(mutex.m_mutex, std::adopt_lock);
        bool signalled = true;
        if (timeoutMs < 0)
            m_signal->wait(inner);
        else
            signalled = m_signal->wait_for(inner, std::chrono::milliseconds(timeoutMs)) == std::cv_status::no_timeout;
        inner.release();
        mutex.m_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        ++RecursiveMutex::t_heldByThread;
        mutex.m_depth = depth;
        return signalled;
    }

    void signal() { Notify(false); }
    void broadcast() { Notify(true); }

private:
    void Notify(bool all) {
        if (m_mutex.held_by_caller())
            m_mutex.Defer(m_signal, all);
        else if (all)
            m_signal->notify_all();
        else
            m_signal->notify_one();
    }

    RecursiveMutex& m_mutex;
    std::shared_ptr<std::condition_variable> m_signal = std::make_shared<std::condition_variable>();
};
