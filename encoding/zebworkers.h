// zebWorkers: helper threads that let one viewer's large encoding use
// another core.
//
// Jobs wait in one queue for the next free helper; a new helper is started
// while there are fewer than the limit. A job should be one its owner can
// take back and do itself when no helper has started it in time (so one
// viewer's work never waits long behind another's): the job then only sees
// that it is taken and returns. With one core Offer refuses everything and
// nothing changes. Helpers that have had nothing to do for a while end,
// and are started again when work comes.
//
//   auto half = std::make_shared<Half>();
//   if (zebWorkers::Shared().Offer([half] { if (half->Take()) Code(*half); }))
//       ...
//
// The shared set is made on first use and never destroyed, so a helper may
// still be ending while the process exits. Jobs must not throw.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

// A rectangle of this many pixels or more is worth splitting with a helper:
// below it waking one costs about what it saves. Eight 64 x 64 tiles,
// counted in pixels, so a thin strip across many tiles stays on one thread.
inline constexpr int64_t zebSharedPixels = 8 * 64 * 64;

class zebWorkers {
public:
    using Job = std::function<void()>;

    // One helper per core beyond the first, at most three.
    static zebWorkers& Shared();

    zebWorkers(int maximum, std::chrono::milliseconds idleLife);
    // Waits for every helper to finish its job and end.
    ~zebWorkers();
    zebWorkers(const zebWorkers&) = delete;
    zebWorkers& operator=(const zebWorkers&) = delete;

    // true: a helper will run job. false: nothing will run it (no helpers,
    // or MaximumWaiting jobs already wait).
    bool Offer(Job job);
    static constexpr size_t MaximumWaiting = 64;
    int Helpers() const;
    int IdleHelpers() const;

private:
    void Serve();

    const int m_maximum;
    const std::chrono::milliseconds m_idleLife;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_ended;
    std::deque<Job> m_jobs;
    int m_helpers = 0;
    int m_idle = 0;
    bool m_stopping = false;
};

// The part of one rectangle's work offered to a helper. Whoever takes it
// first does it: the helper, or the encoding thread when no helper has
// started it by the time the thread's own part is done. Shared with the
// job, which may run long after the rectangle was finished without it.
class zebHelperPart {
public:
    // Helper: true when the part is now the helper's to do.
    bool TakeForHelper();
    // Helper: the part is done; record runs first, under the lock.
    void Finish(const std::function<void()>& record = {});
    // Encoding thread, on every way out: false when the part is (now) its
    // own; otherwise runs beforeWaiting under the lock, waits until the
    // helper has finished and returns true.
    bool Settle(const std::function<void()>& beforeWaiting = {});

protected:
    std::mutex m_mutex;
    std::condition_variable m_changed;

private:
    enum class Owner { Nobody, Helper, Encoder };
    Owner m_owner = Owner::Nobody;
    bool m_done = false;
};
