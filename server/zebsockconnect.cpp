#include "server/zebsockconnect.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/vlisten.h"
#include "platform/zeblog.h"
#include "server/zebserver.h"

namespace {

// Long enough that a listener out of descriptors does not spin, short enough
// that a viewer arriving once some are free is served without a noticeable
// wait.
constexpr auto ShortageBackOff = std::chrono::milliseconds(100);
constexpr auto SummaryInterval = std::chrono::seconds(5);
// Every connection goes to its own thread at once.
constexpr int ListenBacklog = 5;

}  // namespace

zebSockConnect::~zebSockConnect() {
    // A thread blocked in accept() returns as soon as its socket is shut down.
    for (const auto& socket : m_sockets) socket->Shutdown();
    for (zebSockConnectThread* thread : m_threads) {
        thread->Stop();
        thread->join(nullptr);
    }
    m_threads.clear();
    m_sockets.clear();
}

bool zebSockConnect::Init(zebServer* server, int port) {
    m_port = port;
    m_sockets = OpenListeners(port, ListenScope{server->LoopbackOnly(), server->ListenAddress()}, ListenBacklog,
                              "zebsockconnect");
    if (m_sockets.empty()) {
        m_error = errno;
        return false;
    }
    // Port 0 lets the system choose one that is free at this very moment.
    if (port == 0) m_port = m_sockets.front()->GetSockPort();
    for (const auto& socket : m_sockets) {
        m_threads.push_back(new zebSockConnectThread);
        if (!m_threads.back()->Init(socket.get(), server)) return false;
    }
    return true;
}

std::vector<std::string> zebSockConnect::Addresses() const {
    std::vector<std::string> addresses;
    for (const auto& socket : m_sockets) addresses.emplace_back(socket->GetSockName());
    return addresses;
}

bool zebSockConnectThread::Init(VSocket* socket, zebServer* server) {
    m_socket = socket;
    m_server = server;
    m_stop = false;
    start_undetached();
    return true;
}

// Running out of descriptors or memory, or a connection that failed before
// it was taken, passes; only a listener that has been shut down (accept then
// fails with EINVAL) ends the thread.
void* zebSockConnectThread::run_undetached(void*) {
    theLog.Print(0, "zebsockconnect : started socket connection thread\n");
    // Taken first, while descriptors are plentiful.
    DescriptorReserve reserve;
    ZEBLogLimit errorLog;
    auto lastSummary = std::chrono::steady_clock::now();
    while (!m_stop) {
        int error = 0;
        VSocket* connection = m_socket->Accept(error);
        if (connection) {
            theLog.Print(1, "zebsockconnect : accepted connection from %s\n", connection->GetPeerName());
            m_server->AddClient(connection, false, false);
            errorLog.Flush();  // how many failed since the last summary, if any did
            continue;
        }
        if (m_stop || !VSocket::IsTransientAcceptError(error)) break;
        errorLog.Print(0, "zebsockconnect : accept failed (%s) - still listening\n", strerror(error));
        if (std::chrono::steady_clock::now() - lastSummary >= SummaryInterval) {
            errorLog.Flush();
            lastSummary = std::chrono::steady_clock::now();
        }
        if (VSocket::IsResourceShortage(error)) Endure(reserve, error);
    }
    theLog.Print(0, "zebsockconnect : quitting socket connection thread\n");
    return nullptr;
}

// A shortage leaves the connection in the backlog and would fail again at
// once. Out of descriptors, the viewer at the head of the backlog is turned
// away with a clean close rather than left waiting without an answer for as
// long as the shortage lasts; the server could not have served it anyway.
// Other errors take nothing from the backlog, so those pause alone.
void zebSockConnectThread::Endure(DescriptorReserve& reserve, int error) {
    if ((error == EMFILE || error == ENFILE) && reserve.ShedPending(*m_socket))
        theLog.Print(1, "zebsockconnect : out of descriptors - closed a waiting connection\n");
    std::this_thread::sleep_for(ShortageBackOff);
}
