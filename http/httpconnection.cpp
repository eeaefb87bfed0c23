#include "http/httpconnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/zeblog.h"
#include "http/zebhttpconnect.h"
#include "http/zebhttpfiles.h"

namespace {

constexpr char SuccessStatus[] = "HTTP/1.0 200 OK\r\n\r\n";
constexpr char NotFoundResponse[] =
    "HTTP/1.0 404 Not found\r\n\r\n<HEAD><TITLE>File Not Found</TITLE></HEAD>\n"
    "<BODY><H1>The requested file could not be found</H1></BODY>\n";
constexpr char MainPageTemplate[] =
    "<HTML><TITLE>ZEB desktop [%.256s]</TITLE>\n"
    "<APPLET CODE=zebviewer.class ARCHIVE=zebviewer.jar WIDTH=%d HEIGHT=%d>\n"
    "<param name=PORT value=%d></APPLET></HTML>\n";
constexpr char ConnectionsOffPage[] =
    "<HTML><TITLE>ZEB desktop</TITLE>\n"
    "<BODY>The requested desktop is not configured to accept incoming connections.</BODY>\n"
    "</HTML>\n";

constexpr size_t HostNameLimit = 128;
// One read takes at most this much; the rest waits for the next turn, so a
// client sending a huge request shares the thread with the others.
constexpr size_t ReadPiece = 4096;
constexpr size_t SendPiece = 65536;
constexpr char TlsHandshakeRecord = 0x16;

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

// Names and the value are case-insensitive in HTTP.
bool zebHTTPAsksForWebSocket(const std::string& headers) {
    std::string lower(headers);
    for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
    for (size_t at = lower.find("upgrade:"); at != std::string::npos; at = lower.find("upgrade:", at + 1)) {
        if (at != 0 && lower[at - 1] != '\n') continue;
        size_t end = lower.find('\n', at);
        if (lower.substr(at, end - at).find("websocket") != std::string::npos) return true;
    }
    return false;
}

namespace {

std::string MainPageBody(const std::string& name, int width, int height, int port) {
    const int length = snprintf(nullptr, 0, MainPageTemplate, name.c_str(), width, height + 32, port);
    if (length <= 0) return {};
    std::vector<char> body(size_t(length) + 1);
    snprintf(body.data(), body.size(), MainPageTemplate, name.c_str(), width, height + 32, port);
    return std::string(body.data(), size_t(length));
}

}  // namespace

std::string zebHTTPDesktopName(const char* hostName) {
    if (!hostName || strcmp(hostName, "localhost") == 0) return "QUIRN";
    std::string name(hostName);
    for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
    return name;
}

zebHTTPConnection::zebHTTPConnection(std::unique_ptr<VSocket> socket, zebHTTPHost* host, const char* upgradePath,
                                     unsigned timeoutMs, int64_t nowMs)
    : m_socket(std::move(socket)),
      m_host(host),
      m_address(m_socket->GetPeerName()),
      m_timeoutMs(timeoutMs),
      m_reader(upgradePath),
      m_acceptedMs(nowMs),
      m_lastActivity(nowMs),
      m_deadline(nowMs + timeoutMs) {}

short zebHTTPConnection::Events() const {
    return m_answering ? POLLOUT : POLLIN;
}

zebHTTPConnection::Step zebHTTPConnection::Serve(int64_t nowMs) {
    if (!m_socket) return Finished;
    return m_answering ? Send(nowMs) : Read(nowMs);
}

void zebHTTPConnection::MovedOn(int64_t nowMs) {
    m_lastActivity = nowMs;
    if (m_answering) m_deadline = nowMs + m_timeoutMs;
}

// Looks at what has arrived and takes only the bytes of the request itself.
zebHTTPConnection::Step zebHTTPConnection::Read(int64_t nowMs) {
    char bytes[ReadPiece];
    const ssize_t seen = recv(m_socket->Handle(), bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
    if (seen < 0 && WouldBlock(errno)) return Working;
    if (seen <= 0) return Finished;  // hung up before the request was whole
    // A TLS handshake record where a request line would begin: a browser on
    // an https:// address.
    if (!m_secureChecked) {
        m_secureChecked = true;
        if (bytes[0] == TlsHandshakeRecord) return Secure;
    }
    const size_t taken = m_reader.Take(bytes, size_t(seen));
    if (taken > 0 && recv(m_socket->Handle(), bytes, taken, MSG_DONTWAIT) != ssize_t(taken)) return Finished;
    MovedOn(nowMs);
    switch (m_reader.State()) {
    case zebHTTPRequestReader::Failed:
        return Finished;
    case zebHTTPRequestReader::Complete:
        if (m_reader.HeadersKept() && zebHTTPAsksForWebSocket(m_reader.HeaderText())) return Upgrade;
        return Answer();
    default:
        return Working;
    }
}

namespace {

void PrepareMainPage(zebHTTPHost* host, zebHTTPAnswer& answer) {
    theLog.Print(1, "zebhttpconnect : sending main page\n");
    answer.head = SuccessStatus;
    answer.sentMessage = "zebhttpconnect : sent page\n";
    if (!host->SocketConnectEnabled()) {
        answer.head += ConnectionsOffPage;
        return;
    }
    int width = 0, height = 0, bitsPerPixel = 0;
    host->GetScreenInfo(width, height, bitsPerPixel);
    char hostName[HostNameLimit + 1] = {};
    const bool named = gethostname(hostName, HostNameLimit) == 0;
    answer.head += MainPageBody(zebHTTPDesktopName(named ? hostName : nullptr), width, height, host->PortNumber());
}

// An unknown path is not found; a file that cannot be loaded whole is not
// answered at all.
void PrepareFile(const char* path, zebHTTPAnswer& answer) {
    for (size_t index = 0; index < zebHTTPFileCount; ++index) {
        const zebHTTPFile& file = zebHTTPFiles[index];
        if (strcmp(path, file.path) != 0) continue;
        theLog.Print(9, "zebhttpconnect : requested file recognised\n");
        zebHTTPResource resource;
        if (!zebLoadHTTPResource(file.resourceType, file.resourceId, resource) || !resource.data) return;
        // The table's size is what goes out; never read past the resource.
        if (resource.size < file.size) return;
        theLog.Print(9, "zebhttpconnect : sending file...\n");
        answer.head = SuccessStatus;
        if (file.contentType && *file.contentType)
            answer.head = std::string("HTTP/1.0 200 OK\r\nContent-Type: ") + file.contentType + "\r\n\r\n";
        answer.body = resource.data;
        answer.bodySize = file.size;
        answer.sentMessage = "zebhttpconnect : file successfully sent\n";
        return;
    }
    answer.head = NotFoundResponse;
}

}  // namespace

zebHTTPAnswer zebHTTPPrepareAnswer(zebHTTPHost* host, const std::string& path) {
    zebHTTPAnswer answer;
    if (path[0] != '/') {
        theLog.Print(0, "zebhttpconnect : filename didn't begin with '/'\n");
        answer.head = NotFoundResponse;
    } else if (path == "/") {
        PrepareMainPage(host, answer);
    } else {
        PrepareFile(path.c_str(), answer);
    }
    return answer;
}

zebHTTPConnection::Step zebHTTPConnection::Answer() {
    m_answering = true;
    m_deadline = m_lastActivity + m_timeoutMs;
    m_answer = zebHTTPPrepareAnswer(m_host, m_reader.Path());
    return Send(m_lastActivity);
}

// Sends what the socket takes now; Finished once everything is out.
zebHTTPConnection::Step zebHTTPConnection::Send(int64_t nowMs) {
    const std::string& head = m_answer.head;
    const size_t total = head.size() + m_answer.bodySize;
    while (m_sent < total) {
        const bool inHead = m_sent < head.size();
        const char* from = inHead ? head.data() + m_sent
                                  : reinterpret_cast<const char*>(m_answer.body) + (m_sent - head.size());
        const size_t left = inHead ? head.size() - m_sent : total - m_sent;
        const ssize_t sent = send(m_socket->Handle(), from, left < SendPiece ? left : SendPiece,
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && WouldBlock(errno)) return Working;
        if (sent <= 0) return Finished;
        m_sent += size_t(sent);
        MovedOn(nowMs);
    }
    if (m_answer.sentMessage) theLog.Print(9, "%s", m_answer.sentMessage);
    return Finished;
}
