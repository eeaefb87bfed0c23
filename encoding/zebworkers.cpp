// Helper threads shared by the viewers' encoders.
#include "encoding/zebworkers.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

// Runs queued jobs on detached threads and settles who does a part that was offered to them. Offer
// queues a job under m_mutex and starts a thread when idle ones don't cover the queue; Serve takes
// jobs oldest first and runs them unlocked. For a zebHelperPart, whichever of TakeForHelper and
// Settle locks first decides the owner, and Finish ends Settle's wait.
zebWorkers& zebWorkers::Shared()
{
    static zebWorkers* shared = [] {
        // hardware_concurrency may return 0 when the count is unknown; the clamp turns the
        // resulting -1 into 0 helpers.
        const int cores = int(std::thread::hardware_concurrency());
        return new zebWorkers(std::clamp(cores - 1, 0, 3), std::chrono::seconds(2));
    }();
    return *shared;
}

zebWorkers::zebWorkers(int maximum, std::chrono::milliseconds idleLife)
    : m_maximum(maximum), m_idleLife(idleLife)
{
}

zebWorkers::~zebWorkers()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopping = true;
    m_wake.notify_all();
    // Detached threads can't be joined, so the count is what tells that they have ended. Jobs
    // still queued are run first.
    m_ended.wait(lock, [this] { return m_helpers == 0; });
}

bool zebWorkers::Offer(Job job)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping || m_maximum == 0 || m_jobs.size() >= MaximumWaiting)
        return false;
    // A notified helper counts as idle until it wakes, so queued jobs are set against idle
    // helpers: one idle and one queued starts another.
    if (m_idle <= int(m_jobs.size()) && m_helpers < m_maximum) {
        try {
            std::thread(&zebWorkers::Serve, this).detach();
            ++m_helpers;
        } catch (const std::system_error&) {
            // With a helper already running, the job can still be queued for it.
            if (m_helpers == 0)
                return false;
        }
    }
    m_jobs.push_back(std::move(job));
    m_wake.notify_one();
    return true;
}

int zebWorkers::Helpers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_helpers;
}

int zebWorkers::IdleHelpers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idle - int(m_jobs.size());
}

void zebWorkers::Serve()
{
    pthread_setname_np(pthread_self(), "zebworker");
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        if (m_jobs.empty()) {
            ++m_idle;
            m_wake.wait_for(lock, m_idleLife, [this] { return !m_jobs.empty() || m_stopping; });
            --m_idle;
            if (m_jobs.empty())
                break;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        job();
        // Destroys what the job captured before the lock is taken again.
        job = nullptr;
        lock.lock();
    }
    --m_helpers;
    m_ended.notify_all();
}

bool zebHelperPart::TakeForHelper()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_owner != Owner::Nobody)
        return false;
    m_owner = Owner::Helper;
    return true;
}

void zebHelperPart::Finish(const std::function<void()>& record)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (record)
        record();
    m_done = true;
    m_changed.notify_all();
}

bool zebHelperPart::Settle(const std::function<void()>& beforeWaiting)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // From here TakeForHelper returns false, so a late job leaves the part alone.
    if (m_owner == Owner::Nobody)
        m_owner = Owner::Encoder;
    if (m_owner == Owner::Encoder)
        return false;
    if (beforeWaiting)
        beforeWaiting();
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_done; });
    return true;
}
