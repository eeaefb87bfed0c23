// zebHTTPConnect: the small HTTP/1.0 server on the RFB port minus 100 that
// hands a browser the Java viewer: "/" is a page embedding the applet with
// the RFB port, the viewer's archive and class files are served byte for byte
// from the executable, everything else is "not found". Each connection
// carries one GET.
//
//   auto* http = new zebHTTPConnect;
//   if (!http->Init(host, rfbPort - 100)) { delete http; http = nullptr; }
//   ...
//   delete http;  // stops the thread at once and closes every connection
//
// One thread serves every connection at once from a poll() loop. A thread
// per connection would let each idle client cost a thread, and a small pool
// would be held by as many idle clients as it has threads; in the loop an
// idle or trickling client holds only its own slot, and a slow reader of the
// archive gets what its socket takes while the others go on. Slots are
// limited per source address and in total (zebHTTPLimits); when they run
// out, the newcomer takes the place of a connection of the most crowded
// address that has waited long for its request, so a flood mostly displaces
// itself.
//
// The server is reached only through zebHTTPHost, so this folder does not
// depend on the server's own headers. A request for /websockify that asks to
// upgrade to a WebSocket can be handed to an upgrade handler together with
// its header text.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/vsocket.h"

// What the HTTP server needs of the RFB server that owns it.
class VSocketTlsCredentials;

class zebHTTPHost {
public:
    virtual ~zebHTTPHost() = default;
    virtual bool SocketConnectEnabled() = 0;
    virtual bool LoopbackOnly() = 0;
    // The one address to listen on; empty for every address.
    virtual std::string ListenAddress() { return {}; }
    virtual void GetScreenInfo(int& width, int& height, int& bitsPerPixel) = 0;
    virtual int PortNumber() = 0;
    // Takes ownership of the socket in every case; returns the client id or -1.
    virtual int AddClient(VSocket* socket, bool authenticated, bool shared) = 0;
    // The certificate HTTPS presents; without one, HTTPS is refused.
    virtual std::shared_ptr<const VSocketTlsCredentials> HTTPCredentials() { return nullptr; }
};

// Called on the HTTP thread for "GET /websockify" with an "Upgrade: websocket"
// header. headers holds every header line as received, up to and including
// the blank line; nothing after it has been read. Returning true means the
// handler took ownership of the connection (for instance by passing it on to
// AddClient); false leaves it to the HTTP thread, which closes it. Every
// other connection waits while it runs, so it sends no more than its short
// answer before it lets go of the connection.
using zebHTTPUpgradeHandler =
    std::function<bool(VSocket* connection, zebHTTPHost* host, const std::string& path, const std::string& headers)>;

// How many connections the HTTP thread keeps at once. A page load opens a
// handful; a few people behind one address translator a few handfuls.
struct zebHTTPLimits {
    // Past either, a newcomer takes the place of the connection that has
    // waited longest for its request from the same, or the most crowded,
    // address, once that one has had `patienceMs` to send it.
    unsigned perAddress = 32;
    unsigned total = 128;
    unsigned patienceMs = 2000;
    // A burst of newcomers within the patience is let in up to here; past it
    // a newcomer gets in only at the expense of an address more crowded than
    // its own, and is closed otherwise.
    unsigned hardTotal = 256;
};

class zebHTTPConnectThread;

class zebHTTPConnect {
public:
    static constexpr unsigned DefaultTimeoutMs = 15000;

    // timeoutMs bounds the reading of one request and every wait to send.
    explicit zebHTTPConnect(unsigned timeoutMs = DefaultTimeoutMs, zebHTTPLimits limits = {})
        : m_timeoutMs(timeoutMs), m_limits(limits) {}
    virtual ~zebHTTPConnect();
    zebHTTPConnect(const zebHTTPConnect&) = delete;
    zebHTTPConnect& operator=(const zebHTTPConnect&) = delete;

    virtual bool Init(zebHTTPHost* host, int port);
    // The port listened on; the system's choice when Init was given 0.
    int Port() const { return m_port; }

    // Set before Init; the WebSocket support installs itself here.
    void SetUpgradeHandler(zebHTTPUpgradeHandler handler) { m_upgradeHandler = std::move(handler); }

private:
    std::vector<std::unique_ptr<VSocket>> m_sockets;
    int m_port = 0;
    // Writing a byte to the pipe wakes the thread's poll() to stop it.
    int m_wakeRead = -1;
    int m_wakeWrite = -1;
    zebHTTPConnectThread* m_thread = nullptr;
    unsigned m_timeoutMs;
    zebHTTPLimits m_limits;
    zebHTTPUpgradeHandler m_upgradeHandler;
};

// The name in the main page's title: the host name in lower case, or
// "QUIRN" when there is none or it is "localhost".
std::string zebHTTPDesktopName(const char* hostName);
