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

// Requests in the msg field, beside WM_COMMAND. ConnectOut: mp1 the port,
// mp2 the length of the host name that follows the record.
constexpr uint32_t ConnectOutRequest = 0x7F000001;
constexpr uint32_t ReloadPasswordRequest = 0x7F000002;
constexpr uint32_t MaxHostLength = 255;

constexpr int PostReplyWaitMs = 2000;
// Longer than the running copy can take to answer: a connection asked for
// while it starts waits for its settings (a minute at most), and the
// connection itself has a time limit of its own. The answer is then always
// the copy's.
constexpr int ConnectReplyWaitMs = 180000;

bool FillAddress(sockaddr_un& address, const std::string& path) {
    // A path as long as sun_path is refused too, because the terminating zero left by the memset
    // needs one byte.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

// Reads exactly size bytes, waiting at most a second at a time for a slow peer.
bool ReadBytes(int connection, void* buffer, size_t size) {
    char* bytes = static_cast<char*>(buffer);
    size_t received = 0;
    while (received < size) {
        pollfd ready{connection, POLLIN, 0};
        if (poll(&ready, 1, 1000) <= 0) return false;
        ssize_t got = recv(connection, bytes + received, size - received, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        received += size_t(got);
    }
    return true;
}

bool ReadRecord(int connection, ControlRecord& record) {
    return ReadBytes(connection, &record, sizeof record);
}

// Sends the record and what follows it, and waits for the one-byte answer.
ControlOutcome Request(const ControlRecord& record, const std::string& payload, int waitMs) {
    sockaddr_un address;
    if (!FillAddress(address, ControlSocketPath())) return ControlOutcome::Unreachable;
    int connection = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection < 0) return ControlOutcome::Unreachable;
    std::string message(reinterpret_cast<const char*>(&record), sizeof record);
    message += payload;
    char answer = 0;
    bool answered = connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    send(connection, message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size());
    if (answered) {
        pollfd ready{connection, POLLIN, 0};
        int waited;
        do {
            waited = poll(&ready, 1, waitMs);
        } while (waited < 0 && errno == EINTR);
        answered = waited > 0 && recv(connection, &answer, 1, 0) == 1;
    }
    close(connection);
    if (!answered) return ControlOutcome::Unreachable;
    return answer == 1 ? ControlOutcome::Done : ControlOutcome::Failed;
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
    if (!SameUser(connection)) return;
    ControlRecord record;
    if (!ReadRecord(connection, record)) return;
    const char accepted = record.window == m_window ? Answer(connection, record.msg, record.mp1, record.mp2) : 0;
    ssize_t sent = send(connection, &accepted, 1, MSG_NOSIGNAL);
    (void)sent;
}

char ControlServer::Answer(int connection, uint32_t request, uint32_t mp1, uint32_t mp2) {
    if (request == pm::WM_COMMAND) return pm::WinPostMsg(m_window, request, mp1, mp2) ? 1 : 0;
    if (request == ReloadPasswordRequest) return m_reloadPassword && m_reloadPassword() ? 1 : 0;
    if (request != ConnectOutRequest || !m_connect || mp2 == 0 || mp2 > MaxHostLength) return 0;
    std::string host(mp2, '\0');
    if (!ReadBytes(connection, host.data(), host.size())) return 0;
    if (host.find('\0') != std::string::npos) return 0;
    return mp1 >= 1 && mp1 <= 65535 && m_connect(host, int(mp1)) ? 1 : 0;
}

bool ControlPost(pm::HWND window, pm::ULONG msg, uint32_t mp1, uint32_t mp2) {
    return Request(ControlRecord{window, msg, mp1, mp2}, "", PostReplyWaitMs) == ControlOutcome::Done;
}

ControlOutcome ControlConnectOut(pm::HWND window, const std::string& host, int port) {
    if (host.empty() || host.size() > MaxHostLength || port < 1 || port > 65535) return ControlOutcome::Failed;
    const ControlRecord record{window, ConnectOutRequest, uint32_t(port), uint32_t(host.size())};
    return Request(record, host, ConnectReplyWaitMs);
}

ControlOutcome ControlReloadPassword(pm::HWND window) {
    return Request(ControlRecord{window, ReloadPasswordRequest, 0, 0}, "", PostReplyWaitMs);
}
