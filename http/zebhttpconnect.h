// zebHTTPConnect: the small HTTP/1.0 server on the RFB port minus 100 that
// hands a browser the Java viewer: "/" is a page embedding the applet with
// the RFB port, the viewer's archive and class files are served byte for byte
// from the executable, everything else is "not found". One joinable thread
// serves one GET per connection, connection after connection.
//
//   auto* http = new zebHTTPConnect;
//   if (!http->Init(host, rfbPort - 100)) { delete http; http = nullptr; }
//   ...
//   delete http;  // wakes the accept, lets a request in progress finish, joins
//
// The server is reached only through zebHTTPHost, so this folder does not
// depend on the server's own headers. A request for /websockify that asks to
// upgrade to a WebSocket can be handed to an upgrade handler together with
// its header text.
#pragma once

#include <atomic>
#include <functional>
#include <omnithread.h>
#include <optional>
#include <string>

#include "platform/vsocket.h"

// What the HTTP server needs of the RFB server that owns it.
class zebHTTPHost {
public:
    virtual ~zebHTTPHost() = default;
    virtual bool SocketConnectEnabled() = 0;
    virtual bool LoopbackOnly() = 0;
    virtual void GetScreenInfo(int& width, int& height, int& bitsPerPixel) = 0;
    virtual int PortNumber() = 0;
    // Takes ownership of the socket in every case; returns the client id or -1.
    virtual int AddClient(VSocket* socket, bool authenticated, bool shared) = 0;
};

// Called on the HTTP thread for "GET /websockify" with an "Upgrade: websocket"
// header. headers holds every header line as received, up to and including
// the blank line. Returning true means the handler took ownership of the
// connection (for instance by passing it on to AddClient); false leaves it to
// the HTTP thread, which closes it.
using zebHTTPUpgradeHandler =
    std::function<bool(VSocket* connection, zebHTTPHost* host, const std::string& path, const std::string& headers)>;

class zebHTTPConnectThread;

class zebHTTPConnect {
public:
    static constexpr unsigned DefaultTimeoutMs = 15000;

    // timeoutMs bounds the reading of one request and every send.
    explicit zebHTTPConnect(unsigned timeoutMs = DefaultTimeoutMs) : m_timeoutMs(timeoutMs) {}
    virtual ~zebHTTPConnect();
    zebHTTPConnect(const zebHTTPConnect&) = delete;
    zebHTTPConnect& operator=(const zebHTTPConnect&) = delete;

    virtual bool Init(zebHTTPHost* host, int port);
    // The port listened on; the system's choice when Init was given 0.
    int Port() const { return m_port; }

    // Set before Init; the WebSocket support installs itself here.
    void SetUpgradeHandler(zebHTTPUpgradeHandler handler) { m_upgradeHandler = std::move(handler); }

private:
    VSocket m_socket;
    int m_port = 0;
    zebHTTPConnectThread* m_thread = nullptr;
    unsigned m_timeoutMs;
    zebHTTPUpgradeHandler m_upgradeHandler;
};

class zebHTTPConnectThread : public omni_thread {
public:
    zebHTTPConnectThread(unsigned timeoutMs, zebHTTPUpgradeHandler upgradeHandler)
        : m_timeoutMs(timeoutMs), m_upgradeHandler(std::move(upgradeHandler)) {}
    virtual bool Init(VSocket* socket, zebHTTPHost* host);
    void Stop() { m_stop = true; }

protected:
    ~zebHTTPConnectThread() override = default;
    void run(void*) override {}
    void* run_undetached(void*) override;
    // Serves one request; true when the connection was handed on (upgrade)
    // and must not be closed here.
    virtual bool ServeRequest(VSocket* connection);
    // Reads up to maximum - 1 bytes or until the delimiter (not stored).
    virtual std::optional<std::string> ReadUntil(VSocket* connection, char delimiter, size_t maximum);

private:
    bool ReadByte(VSocket* connection, char& byte);
    bool SkipHeaders(VSocket* connection);
    std::optional<std::string> ReadHeaders(VSocket* connection);
    bool IsUpgradeRequest(const std::string& path) const;
    void SendMainPage(VSocket* connection);
    void SendFile(VSocket* connection, const char* path);

    std::atomic<bool> m_stop{false};
    zebHTTPHost* m_host = nullptr;
    VSocket* m_socket = nullptr;
    unsigned m_timeoutMs;
    zebHTTPUpgradeHandler m_upgradeHandler;
    // Reading one request must finish by this time (steady clock, ms), so a
    // client trickling bytes cannot hold the single HTTP thread forever.
    int64_t m_deadline = 0;
};

// The name in the main page's title: the host name in lower case, or
// "QUIRN" when there is none or it is "localhost".
std::string zebHTTPDesktopName(const char* hostName);
