#include "http/zebhttpconnect.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <omnithread.h>
#include <vector>

#include "platform/vlisten.h"
#include "platform/zeblog.h"
#include "http/httpconnection.h"
#include "http/httpsecure.h"

namespace {

// Connections are taken off the queue as fast as they come, but a burst of
// browsers may still arrive between two turns of the loop.
constexpr int ListenBacklog = 256;
// Connections taken in one turn, so that a flood of them cannot starve the
// ones already open.
constexpr int AcceptBurst = 64;
// After a failed accept the listener rests this long: when descriptors or
// memory run out, every attempt fails until something is freed.
constexpr int64_t AcceptBackOffMs = 100;
constexpr int64_t AcceptErrorReportMs = 10000;
constexpr char UpgradePath[] = "/websockify";

// The steady clock keeps a change of the system time from stretching or cutting short a request's
// deadline.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool MakeNonBlocking(int handle) {
    const int flags = fcntl(handle, F_GETFL);
    return flags >= 0 && fcntl(handle, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A failed accept never ends the server: most failures pass (descriptors,
// buffers or memory run short for a while; a connection dies in the queue),
// and the others would fail the next turn as well. Failures come in floods
// once descriptors run out, so one line per interval counts them.
class AcceptFailures {
public:
    // Returns when the listener may be tried again.
    int64_t Report(int error, int64_t nowMs) {
        ++m_unreported;
        if (m_reported && nowMs - m_lastReportMs < AcceptErrorReportMs) return nowMs + AcceptBackOffMs;
        theLog.Print(0, "zebhttpconnect : accept failed, error %d (%u time(s)); still listening\n", error,
                     m_unreported);
        m_reported = true;
        m_lastReportMs = nowMs;
        m_unreported = 0;
        return nowMs + AcceptBackOffMs;
    }

private:
    bool m_reported = false;
    int64_t m_lastReportMs = 0;
    unsigned m_unreported = 0;
};

}  // namespace

// ------------------------------------------------------- zebHTTPConnectThread

class zebHTTPConnectThread : public omni_thread {
public:
    zebHTTPConnectThread(std::vector<VSocket*> listeners, int wakeHandle, zebHTTPHost* host, unsigned timeoutMs,
                         zebHTTPLimits limits, zebHTTPUpgradeHandler upgradeHandler)
        : m_listeners(std::move(listeners)),
          m_wakeHandle(wakeHandle),
          m_host(host),
          m_timeoutMs(timeoutMs),
          m_limits(limits),
          m_upgradeHandler(std::move(upgradeHandler)),
          m_secure(host, timeoutMs, m_upgradeHandler, UpgradePath) {}
    void Start() { start_undetached(); }
    // The owner wakes the thread through the pipe after this.
    void Stop() { m_stop = true; }

protected:
    ~zebHTTPConnectThread() override = default;
    void run(void*) override {}
    void* run_undetached(void*) override;

private:
    int WaitMs(int64_t nowMs) const;
    void EndExpired(int64_t nowMs);
    void ServeReady(const std::vector<pollfd>& watched);
    void HandOn(zebHTTPConnection& connection);
    void AcceptWaiting(VSocket& listener, int64_t nowMs);
    void Admit(std::unique_ptr<VSocket> socket, int64_t nowMs);
    unsigned CountFrom(const std::string& address) const;
    bool MakeRoomFor(const std::string& address, int64_t nowMs);
    std::string MostCrowdedAddress() const;
    bool EvictLongestWaiting(const std::string& address, int64_t acceptedBy);

    std::atomic<bool> m_stop{false};
    std::vector<VSocket*> m_listeners;
    int m_wakeHandle;
    zebHTTPHost* m_host;
    unsigned m_timeoutMs;
    zebHTTPLimits m_limits;
    zebHTTPUpgradeHandler m_upgradeHandler;
    std::vector<std::unique_ptr<zebHTTPConnection>> m_connections;
    AcceptFailures m_acceptFailures;
    int64_t m_acceptResumeMs = 0;
    zebHTTPSecureServer m_secure;  // destroyed (and its threads joined) with this thread
};

void* zebHTTPConnectThread::run_undetached(void*) {
    theLog.Print(9, "zebhttpconnect : started HTTP server thread\n");
    std::vector<pollfd> watched;
    while (!m_stop) {
        const int64_t now = NowMs();
        EndExpired(now);
        watched.clear();
        watched.push_back({m_wakeHandle, POLLIN, 0});
        for (VSocket* listener : m_listeners)
            watched.push_back({now >= m_acceptResumeMs ? listener->Handle() : -1, POLLIN, 0});
        for (const auto& connection : m_connections) watched.push_back({connection->Handle(), connection->Events(), 0});
        const int ready = poll(watched.data(), watched.size(), WaitMs(now));
        if (m_stop) break;
        if (ready <= 0) continue;
        ServeReady(watched);
        for (size_t index = 0; index < m_listeners.size(); ++index)
            if (watched[index + 1].revents) AcceptWaiting(*m_listeners[index], NowMs());
    }
    m_connections.clear();
    theLog.Print(9, "zebhttpconnect : quitting HTTP server thread\n");
    return nullptr;
}

// Until the nearest deadline or the end of the accept back-off.
int zebHTTPConnectThread::WaitMs(int64_t nowMs) const {
    int64_t until = nowMs + 60000;
    if (m_acceptResumeMs > nowMs) until = std::min(until, m_acceptResumeMs);
    for (const auto& connection : m_connections) until = std::min(until, connection->Deadline());
    return int(std::max<int64_t>(until - nowMs, 0));
}

// A request not read whole, or an answer not taken, within its time-out.
void zebHTTPConnectThread::EndExpired(int64_t nowMs) {
    std::erase_if(m_connections, [nowMs](const auto& connection) { return connection->Deadline() <= nowMs; });
}

// The connections are those the poll set was built from, in its order,
// after the wake pipe and the listeners.
void zebHTTPConnectThread::ServeReady(const std::vector<pollfd>& watched) {
    const size_t first = 1 + m_listeners.size();
    std::vector<bool> finished(m_connections.size(), false);
    for (size_t index = 0; index < m_connections.size(); ++index) {
        if (!watched[index + first].revents) continue;
        zebHTTPConnection& connection = *m_connections[index];
        const zebHTTPConnection::Step step = connection.Serve(NowMs());
        if (step == zebHTTPConnection::Upgrade) HandOn(connection);
        if (step == zebHTTPConnection::Secure) m_secure.Serve(connection.Release());
        finished[index] = step != zebHTTPConnection::Working;
    }
    size_t index = 0;
    std::erase_if(m_connections, [&](const auto&) { return finished[index++]; });
}

// The handler owns the connection from here on unless it declines it.
void zebHTTPConnectThread::HandOn(zebHTTPConnection& connection) {
    std::unique_ptr<VSocket> socket = connection.Release();
    if (m_upgradeHandler(socket.get(), m_host, connection.Path(), connection.HeaderText())) socket.release();
}

void zebHTTPConnectThread::AcceptWaiting(VSocket& listener, int64_t nowMs) {
    for (int taken = 0; taken < AcceptBurst && !m_stop; ++taken) {
        int error = 0;
        VSocket* accepted = listener.Accept(error);
        if (!accepted) {
            if (error != EAGAIN && error != EWOULDBLOCK) m_acceptResumeMs = m_acceptFailures.Report(error, nowMs);
            return;
        }
        Admit(std::unique_ptr<VSocket>(accepted), nowMs);
    }
}

void zebHTTPConnectThread::Admit(std::unique_ptr<VSocket> socket, int64_t nowMs) {
    theLog.Print(1, "zebhttpconnect : HTTP client connected\n");
    if (!MakeRoomFor(socket->GetPeerName(), nowMs)) {
        theLog.Print(1, "zebhttpconnect : no room for a connection from %s, closed\n", socket->GetPeerName());
        return;
    }
    // What the upgrade handler and the viewer after it inherit; the thread
    // itself never waits on the socket.
    socket->SetTimeout(m_timeoutMs);
    const char* upgradePath = m_upgradeHandler ? UpgradePath : nullptr;
    m_connections.push_back(
        std::make_unique<zebHTTPConnection>(std::move(socket), m_host, upgradePath, m_timeoutMs, nowMs));
}

unsigned zebHTTPConnectThread::CountFrom(const std::string& address) const {
    return unsigned(std::count_if(m_connections.begin(), m_connections.end(),
                                  [&address](const auto& connection) { return connection->Address() == address; }));
}

// A browser sends its request as soon as it connects, so a burst of
// newcomers is let in beyond the limits while nobody has waited long.
bool zebHTTPConnectThread::MakeRoomFor(const std::string& address, int64_t nowMs) {
    const bool addressFull = CountFrom(address) >= m_limits.perAddress;
    if (!addressFull && m_connections.size() < m_limits.total) return true;
    const std::string crowded = addressFull ? address : MostCrowdedAddress();
    if (EvictLongestWaiting(crowded, nowMs - m_limits.patienceMs)) return true;
    if (m_connections.size() < m_limits.hardTotal) return true;
    const std::string mostCrowded = MostCrowdedAddress();
    return CountFrom(address) < CountFrom(mostCrowded) && EvictLongestWaiting(mostCrowded, nowMs);
}

std::string zebHTTPConnectThread::MostCrowdedAddress() const {
    std::map<std::string, unsigned> counts;
    for (const auto& connection : m_connections) ++counts[connection->Address()];
    if (counts.empty()) return {};
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })->first;
}

// Only a connection still waiting for its request, accepted no later than
// acceptedBy, goes: one being answered is making progress, and its time-out
// ends it otherwise.
bool zebHTTPConnectThread::EvictLongestWaiting(const std::string& address, int64_t acceptedBy) {
    auto longest = m_connections.end();
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        const zebHTTPConnection& connection = **it;
        if (connection.Address() != address || !connection.Reading() || connection.AcceptedAt() > acceptedBy) continue;
        if (longest == m_connections.end() || connection.AcceptedAt() < (*longest)->AcceptedAt()) longest = it;
    }
    if (longest == m_connections.end()) return false;
    theLog.Print(1, "zebhttpconnect : too many connections, closing one that waited longest for its request\n");
    m_connections.erase(longest);
    return true;
}

// ------------------------------------------------------------- zebHTTPConnect

zebHTTPConnect::~zebHTTPConnect() {
    if (m_thread) {
        m_thread->Stop();
        const char wake = 0;
        while (write(m_wakeWrite, &wake, 1) < 0 && errno == EINTR) {
        }
        m_thread->join(nullptr);
        m_thread = nullptr;
    }
    if (m_wakeRead >= 0) close(m_wakeRead);
    if (m_wakeWrite >= 0) close(m_wakeWrite);
    m_sockets.clear();
}

bool zebHTTPConnect::Init(zebHTTPHost* host, int port) {
    m_port = port;
    m_sockets = OpenListeners(port, ListenScope{host->LoopbackOnly(), host->ListenAddress()}, ListenBacklog,
                              "zebhttpconnect");
    if (m_sockets.empty()) return false;
    // Port 0 lets the system choose one that is free at this very moment.
    if (port == 0) m_port = m_sockets.front()->GetSockPort();
    std::vector<VSocket*> listeners;
    for (const auto& socket : m_sockets) {
        // The thread accepts only when poll() says a connection waits, but one
        // that is reset meanwhile leaves the queue, and accept() must not wait.
        if (!MakeNonBlocking(socket->Handle())) return false;
        listeners.push_back(socket.get());
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    m_wakeRead = wake[0];
    m_wakeWrite = wake[1];
    m_thread = new zebHTTPConnectThread(std::move(listeners), m_wakeRead, host, m_timeoutMs, m_limits, m_upgradeHandler);
    m_thread->Start();
    return true;
}
