/*
 * Runs each HTTPS connection on its own thread, from handshake to answer or upgrade. Serve reaps
 * ended threads, lists the connection and starts Run, which handshakes, reads the request and
 * either sends the answer or gives the socket to the upgrade handler. One lock guards the list and
 * each entry's socket pointer. Run marks its entry done under that lock, and a later Serve or the
 * destructor joins the thread.
 */
#include "http/httpsecure.h"

#include <chrono>
#include <string>

#include "http/httpconnection.h"
#include "http/httprequest.h"
#include "platform/vsocket_tls.h"
#include "platform/zeblog.h"

namespace {

using Clock = std::chrono::steady_clock;

// The request a byte at a time, so that nothing after it is taken from the
// TLS session (a WebSocket's first frame may follow at once); the whole of
// it within the deadline.
bool ReadRequest(VSocket& socket, zebHTTPRequestReader& reader, Clock::time_point deadline) {
    while (reader.State() != zebHTTPRequestReader::Complete && reader.State() != zebHTTPRequestReader::Failed) {
        // The count truncates to whole milliseconds, so less than 1 ms left ends the read. The
        // time-out shrinks with each byte, so slow bytes gain no time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        socket.SetTimeout(unsigned(left));
        char byte;
        if (!socket.ReadExact(&byte, 1)) return false;
        reader.Take(&byte, 1);
    }
    return reader.State() == zebHTTPRequestReader::Complete;
}

}  // namespace

// Nothing is added meanwhile: the HTTP thread that calls Serve has ended.
// The threads take the lock at their end, so they are joined without it.
zebHTTPSecureServer::~zebHTTPSecureServer() {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (Connection& connection : m_connections)
            if (connection.socket) connection.socket->Shutdown();
    }
    for (Connection& connection : m_connections)
        if (connection.thread.joinable()) connection.thread.join();
}

void zebHTTPSecureServer::ReapLocked() {
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        if (!it->done) {
            ++it;
            continue;
        }
        // A joinable std::thread must be joined before it is destroyed, or the program terminates.
        it->thread.join();
        it = m_connections.erase(it);
    }
}

void zebHTTPSecureServer::Serve(std::unique_ptr<VSocket> socket) {
    std::lock_guard<std::mutex> lock(m_lock);
    ReapLocked();
    if (m_connections.size() >= MaxConnections) {
        theLog.Print(1, "zebhttpconnect : too many HTTPS connections, closing a newcomer\n");
        return;
    }
    // A std::list keeps its elements in place, so the reference Run holds survives other entries
    // coming and going.
    Connection& connection = m_connections.emplace_back();
    connection.socket = std::move(socket);
    connection.thread = std::thread([this, &connection] { Run(connection); });
}

void zebHTTPSecureServer::Run(Connection& connection) {
    VSocket& socket = *connection.socket;
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
    // This shared_ptr keeps the credentials alive until Run returns, even if the host changes its
    // own.
    const std::shared_ptr<const VSocketTlsCredentials> credentials = m_host->HTTPCredentials();
    std::string error;
    if (!credentials) {
        theLog.Print(1, "zebhttpconnect : HTTPS asked for, but there is no certificate\n");
    } else if (!VSocketTlsStartServer(socket, credentials.get(), deadline, error)) {
        theLog.Print(1, "zebhttpconnect : HTTPS handshake failed: %s\n", error.c_str());
    } else {
        zebHTTPRequestReader reader(m_upgradeHandler ? m_upgradePath : nullptr);
        if (ReadRequest(socket, reader, deadline)) {
            // Reading left only the rest of the deadline as time-out; sending starts with the full
            // one.
            socket.SetTimeout(m_timeoutMs);
            if (reader.HeadersKept() && zebHTTPAsksForWebSocket(reader.HeaderText())) {
                // The handler owns the connection from here on unless it
                // declines it.
                std::unique_ptr<VSocket> owned;
                {
                    std::lock_guard<std::mutex> lock(m_lock);
                    owned = std::move(connection.socket);
                }
                // On true the handler has taken the socket, so the pointer is dropped without
                // deleting; on false it is deleted here.
                if (m_upgradeHandler(owned.get(), m_host, reader.Path(), reader.HeaderText())) owned.release();
            } else {
                const zebHTTPAnswer answer = zebHTTPPrepareAnswer(m_host, reader.Path());
                if (!answer.head.empty() && socket.SendExact(answer.head.data(), answer.head.size()) &&
                    (answer.bodySize == 0 || socket.SendExact(answer.body, answer.bodySize)) && answer.sentMessage)
                    theLog.Print(9, "%s", answer.sentMessage);
            }
        }
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (connection.socket) connection.socket->Close();
    // Must come last: once the lock is free, the entry may be erased.
    connection.done = true;
}
