/*
 * Accepts TCP connections one at a time on a single thread and answers each with a page, an
 * embedded file or an error text, or hands it to an upgrade handler. Init binds and listens before
 * it starts the thread, whose loop passes each accepted socket to ServeRequest. There the request
 * line and then the headers are read byte by byte through ReadByte, which holds both to the shared
 * m_deadline, and only then is an answer chosen. The bool that ServeRequest returns settles
 * ownership: on false the loop closes and deletes the socket, on true it must not touch it again.
 */
#include "http/zebhttpconnect.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/zeblog.h"
#include "http/zebhttpfiles.h"

namespace {

// No Content-Length is sent, so a client learns that the body is complete only from the connection
// closing.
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

// The 1023 in ServeRequest's sscanf format is this limit less the terminating zero; change both
// together or the path buffer can overflow.
constexpr size_t RequestLineLimit = 1024;
// Connections are served one after another, and one page load alone opens
// several; a short queue would leave a burst of browsers to the kernel's
// connection retries, which take up to a minute.
constexpr int ListenBacklog = 256;
constexpr size_t HostNameLimit = 128;
// Headers are only kept for an upgrade request; a browser's are far smaller.
constexpr size_t KeptHeaderLimit = 16384;
constexpr char UpgradePath[] = "/websockify";

// The steady clock keeps a change of the system time from stretching or cutting short a request's
// deadline.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool SendText(VSocket* connection, const char* text) {
    return connection->SendExact(text, strlen(text));
}

// Whether the header text holds "Upgrade: websocket" (names and the value
// are case-insensitive in HTTP).
bool AsksForWebSocket(const std::string& headers) {
    std::string lower(headers);
    for (char& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
    for (size_t at = lower.find("upgrade:"); at != std::string::npos; at = lower.find("upgrade:", at + 1)) {
        // Only a match at the start of a line is a header name, so "X-Upgrade: websocket" does not
        // count. The value may hold more than the one word, as in "Upgrade: h2c, websocket".
        if (at != 0 && lower[at - 1] != '\n') continue;
        size_t end = lower.find('\n', at);
        if (lower.substr(at, end - at).find("websocket") != std::string::npos) return true;
    }
    return false;
}

}  // namespace

std::string zebHTTPDesktopName(const char* hostName) {
    // This comparison comes before the lowering and is case-sensitive, so "LOCALHOST" is not
    // replaced but returned as "localhost".
    if (!hostName || strcmp(hostName, "localhost") == 0) return "QUIRN";
    std::string name(hostName);
    for (char& c : name) c = char(tolower(static_cast<unsigned char>(c)));
    return name;
}

// ------------------------------------------------------------- zebHTTPConnect

zebHTTPConnect::~zebHTTPConnect() {
    // A thread blocked in accept() returns as soon as the socket is shut down.
    m_socket.Shutdown();
    if (m_thread) {
        // The flag must be set before the wake-up: the loop tests it again only after Accept has
        // returned and that connection has been dealt with.
        m_thread->Stop();
        // Should the accept still be waiting, a connection of our own wakes it.
        VSocket wakeUp;
        if (wakeUp.Create() && wakeUp.Bind(0, false)) wakeUp.Connect("localhost", m_port);
        wakeUp.Close();
        // join also frees the omni_thread object, hence the cleared pointer. The listening socket
        // is closed only afterwards, because the thread uses it through a pointer until it ends.
        m_thread->join(nullptr);
        m_thread = nullptr;
        m_socket.Close();
    }
}

bool zebHTTPConnect::Init(zebHTTPHost* host, int port) {
    m_port = port;
    if (!m_socket.Create()) return false;
    if (!m_socket.Bind(port, host->LoopbackOnly())) return false;
    // Port 0 lets the system choose one that is free at this very moment.
    if (port == 0) m_port = m_socket.GetSockPort();
    if (!m_socket.Listen(ListenBacklog)) return false;
    // The thread takes its own copy of the handler here, so a handler set after Init would not
    // reach it.
    m_thread = new zebHTTPConnectThread(m_timeoutMs, m_upgradeHandler);
    return m_thread->Init(&m_socket, host);
}

// ------------------------------------------------------- zebHTTPConnectThread

bool zebHTTPConnectThread::Init(VSocket* socket, zebHTTPHost* host) {
    m_socket = socket;
    m_host = host;
    m_stop = false;
    // The new thread reads the fields above at once, so they have to be set before it starts.
    start_undetached();
    return true;
}

void* zebHTTPConnectThread::run_undetached(void*) {
    theLog.Print(9, "zebhttpconnect : started HTTP server thread\n");
    while (!m_stop) {
        VSocket* connection = m_socket->Accept();
        if (!connection) break;
        theLog.Print(1, "zebhttpconnect : HTTP client connected\n");
        connection->SetTimeout(m_timeoutMs);
        // True means the handler owns the connection and may already have deleted it, so the loop
        // goes on without touching it.
        if (ServeRequest(connection)) continue;
        connection->Shutdown();
        connection->Close();
        delete connection;
    }
    theLog.Print(9, "zebhttpconnect : quitting HTTP server thread\n");
    return nullptr;
}

bool zebHTTPConnectThread::ReadByte(VSocket* connection, char& byte) {
    // The wait is what is left of the whole request's time, not a fresh time-out per byte: with
    // 15000 ms allowed and 14900 used, poll waits at most 100 ms.
    const int64_t remaining = m_deadline - NowMs();
    if (remaining <= 0) return false;
    pollfd wait{connection->Handle(), POLLIN, 0};
    int ready;
    do {
        ready = poll(&wait, 1, int(remaining));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    return connection->ReadExact(&byte, 1);
}

std::optional<std::string> zebHTTPConnectThread::ReadUntil(VSocket* connection, char delimiter, size_t maximum) {
    std::string text;
    text.reserve(maximum + 1);
    // With a maximum of 1024 the loop ends at 1023 stored bytes. A longer line is returned cut, as
    // if complete, and its rest stays in the socket for the header reader.
    while (text.size() + 1 < maximum) {
        char byte;
        if (!ReadByte(connection, byte)) return std::nullopt;
        if (byte == delimiter) break;
        text.push_back(byte);
    }
    return text;
}

// A line counts as blank unless it holds a printable byte (0x20-0x7F); the
// request line's own line feed starts the first header line.
bool zebHTTPConnectThread::SkipHeaders(VSocket* connection) {
    // Starting out blank lets a request without headers end at once: the carriage return of "\r\n"
    // is below 0x20 and changes nothing, then the line feed finds the line still blank.
    bool lineBlank = true;
    for (;;) {
        char byte;
        if (!ReadByte(connection, byte)) return false;
        const auto value = static_cast<unsigned char>(byte);
        if (value == '\n') {
            if (lineBlank) return true;
            lineBlank = true;
        } else if (value >= 0x20 && value <= 0x7F) {
            lineBlank = false;
        }
    }
}

// The same end-of-headers rule as SkipHeaders, keeping the text.
std::optional<std::string> zebHTTPConnectThread::ReadHeaders(VSocket* connection) {
    std::string headers;
    bool lineBlank = true;
    for (;;) {
        char byte;
        // The size is tested before the byte is stored, so the text never exceeds 16384 bytes;
        // headers not ended by then fail the request.
        if (!ReadByte(connection, byte) || headers.size() >= KeptHeaderLimit) return std::nullopt;
        headers.push_back(byte);
        const auto value = static_cast<unsigned char>(byte);
        if (value == '\n') {
            if (lineBlank) return headers;
            lineBlank = true;
        } else if (value >= 0x20 && value <= 0x7F) {
            lineBlank = false;
        }
    }
}

bool zebHTTPConnectThread::IsUpgradeRequest(const std::string& path) const {
    return m_upgradeHandler && path == UpgradePath;
}

bool zebHTTPConnectThread::ServeRequest(VSocket* connection) {
    m_deadline = NowMs() + m_timeoutMs;
    std::optional<std::string> line = ReadUntil(connection, '\n', RequestLineLimit);
    if (!line) return false;
    char path[RequestLineLimit];
    // %s stops at white space, so "GET /\r" yields "/", while "GET\r" or another method yields no
    // path and the connection is closed without an answer.
    if (sscanf(line->c_str(), "GET %1023s ", path) != 1) return false;
    line.reset();
    theLog.Print(1, "zebhttpconnect : file %s requested\n", path);

    if (IsUpgradeRequest(path)) {
        std::optional<std::string> headers = ReadHeaders(connection);
        if (!headers) return false;
        theLog.Print(9, "zebhttpconnect : parameters read\n");
        // Without the upgrade header the request falls through to the file lookup; its headers are
        // already consumed and must not be read again.
        if (AsksForWebSocket(*headers)) {
            // The handshake that follows sets its own time-outs.
            return m_upgradeHandler(connection, m_host, path, *headers);
        }
    } else {
        // The headers are read even though they are not used: closing a socket with unread input
        // can make TCP send a reset, which may cost the client the answer.
        if (!SkipHeaders(connection)) return false;
        theLog.Print(9, "zebhttpconnect : parameters read\n");
    }

    if (path[0] != '/') {
        theLog.Print(0, "zebhttpconnect : filename didn't begin with '/'\n");
        SendText(connection, NotFoundResponse);
        return false;
    }
    if (strcmp(path, "/") == 0) {
        SendMainPage(connection);
        return false;
    }
    SendFile(connection, path);
    return false;
}

void zebHTTPConnectThread::SendFile(VSocket* connection, const char* path) {
    // The path is only compared with the table's entries, exactly and in full, and never opens a
    // file on disk; a query string or a "/../" therefore finds nothing.
    for (size_t index = 0; index < zebHTTPFileCount; ++index) {
        const zebHTTPFile& file = zebHTTPFiles[index];
        if (strcmp(path, file.path) != 0) continue;
        theLog.Print(9, "zebhttpconnect : requested file recognised\n");
        zebHTTPResource resource;
        if (!zebLoadHTTPResource(file.resourceType, file.resourceId, resource) || !resource.data) return;
        // The table's size is what goes out; never read past the resource.
        if (resource.size < file.size) return;
        theLog.Print(9, "zebhttpconnect : sending file...\n");
        std::string status(SuccessStatus);
        if (file.contentType && *file.contentType)
            status = std::string("HTTP/1.0 200 OK\r\nContent-Type: ") + file.contentType + "\r\n\r\n";
        if (SendText(connection, status.c_str()) && connection->SendExact(resource.data, file.size))
            theLog.Print(9, "zebhttpconnect : file successfully sent\n");
        return;
    }
    SendText(connection, NotFoundResponse);
}

void zebHTTPConnectThread::SendMainPage(VSocket* connection) {
    theLog.Print(1, "zebhttpconnect : sending main page\n");
    if (!SendText(connection, SuccessStatus)) return;
    std::string body;
    if (!m_host->SocketConnectEnabled()) {
        body = ConnectionsOffPage;
    } else {
        int width = 0, height = 0, bitsPerPixel = 0;
        m_host->GetScreenInfo(width, height, bitsPerPixel);
        char hostName[HostNameLimit + 1] = {};
        const bool named = gethostname(hostName, HostNameLimit) == 0;
        const std::string name = zebHTTPDesktopName(named ? hostName : nullptr);
        // The first snprintf only measures. The body gets one byte more for the terminating zero,
        // which the last resize drops so that it is not sent.
        const int length =
            snprintf(nullptr, 0, MainPageTemplate, name.c_str(), width, height + 32, m_host->PortNumber());
        body.resize(size_t(length) + 1);
        snprintf(body.data(), body.size(), MainPageTemplate, name.c_str(), width, height + 32, m_host->PortNumber());
        body.resize(size_t(length));
    }
    if (connection->SendExact(body.data(), body.size())) theLog.Print(9, "zebhttpconnect : sent page\n");
}
