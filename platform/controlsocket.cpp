/*
 * Carries window messages from another process of the same user into the running copy. ControlPost
 * connects to a Unix stream socket in the runtime folder, sends one fixed-size record and waits
 * for a one-byte answer. On the other side Serve, on its own thread, accepts one connection at a
 * time, and HandleOne checks the peer, then the message, before posting to the window's queue.
 * Start sets the shared members before it creates that thread, and Stop joins it before closing
 * the socket.
 */
#include "platform/controlsocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/instance.h"

namespace {

// Sent as raw memory, so both ends must agree on the order and size of the fields: four 32-bit
// values, 16 bytes without padding.
struct ControlRecord {
    uint32_t window;
    uint32_t msg;
    uint32_t mp1;
    uint32_t mp2;
};

bool FillAddress(sockaddr_un& address, const std::string& path) {
    // A path as long as sun_path is refused too, because the terminating zero left by the memset
    // needs one byte.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

// Reads exactly one record, waiting at most a second for a slow peer.
bool ReadRecord(int connection, ControlRecord& record) {
    char* bytes = reinterpret_cast<char*>(&record);
    size_t received = 0;
    // A stream may hand over the record in pieces: 10 bytes and then 6 take two passes.
    while (received < sizeof record) {
        pollfd ready{connection, POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0) return false;
        ssize_t got = recv(connection, bytes + received, sizeof record - received, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        received += size_t(got);
    }
    return true;
}

bool SameUser(int connection) {
    ucred peer{};
    socklen_t length = sizeof peer;
    // The kernel supplies these credentials, not the client. A failed query counts as another
    // user.
    return getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == geteuid();
}

}  // namespace

std::string ControlSocketPath() {
    std::string dir = RuntimeDir();
    return dir.empty() ? "" : dir + "/control";
}

ControlServer::~ControlServer() {
    Stop();
}

// Needs the instance mark, since it removes any socket file at the path. Each failure leaves
// m_socket at -1, which makes a later Stop do nothing.
bool ControlServer::Start(pm::HWND window) {
    sockaddr_un address;
    m_path = ControlSocketPath();
    if (!FillAddress(address, m_path)) return false;
    m_window = window;
    m_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) return false;
    // We hold the instance mark, so a socket file left here is a dead copy's.
    unlink(m_path.c_str());
    if (bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(m_socket, 5) != 0) {
        close(m_socket);
        m_socket = -1;
        return false;
    }
    m_thread = std::thread([this] { Serve(); });
    return true;
}

// May be called repeatedly; the destructor does so after an explicit Stop.
void ControlServer::Stop() {
    if (m_socket < 0) return;
    // On Linux this makes the blocked accept4 fail, so Serve returns and the join can finish.
    // Closing comes after the join, while no thread uses the descriptor.
    shutdown(m_socket, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    close(m_socket);
    m_socket = -1;
    unlink(m_path.c_str());
}

void ControlServer::Serve() {
    for (;;) {
        int connection = accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            // These errors concern one call or one connection, so listening goes on; any other
            // error ends the thread.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        HandleOne(connection);
        close(connection);
    }
}

void ControlServer::HandleOne(int connection) {
    // A refused peer or an incomplete record gets no answer byte; the client sees the connection
    // close and reports false.
    if (!SameUser(connection)) return;
    ControlRecord record;
    if (!ReadRecord(connection, record)) return;
    char accepted = 0;
    if (record.msg == pm::WM_COMMAND && record.window == m_window)
        accepted = pm::WinPostMsg(m_window, record.msg, record.mp1, record.mp2) ? 1 : 0;
    // MSG_NOSIGNAL keeps a client that has already left from ending this process with SIGPIPE.
    ssize_t sent = send(connection, &accepted, 1, MSG_NOSIGNAL);
    (void)sent;
}

// True means the server confirmed the post. False can also mean that the answer did not arrive
// within two seconds.
bool ControlPost(pm::HWND window, pm::ULONG msg, uint32_t mp1, uint32_t mp2) {
    sockaddr_un address;
    if (!FillAddress(address, ControlSocketPath())) return false;
    int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0) return false;
    ControlRecord record{window, msg, mp1, mp2};
    char accepted = 0;
    bool ok = connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              send(connection, &record, sizeof record, MSG_NOSIGNAL) == sizeof record;
    if (ok) {
        pollfd ready{connection, POLLIN, 0};
        ok = poll(&ready, 1, 2000) > 0 && recv(connection, &accepted, 1, 0) == 1 && accepted == 1;
    }
    close(connection);
    return ok;
}
