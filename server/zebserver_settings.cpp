// zebServer's settings: the listener, the port and HTTP, and the screen.
#include "server/zebserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/appname.h"
#include "platform/msgbox.h"
#include "platform/zeblog.h"
#include "platform/vlisten.h"
#include "platform/vsocket.h"
#include "server/zebclient.h"
#include "server/zebsockconnect.h"
#include "platform/netinterfaces.h"

namespace {

// Starts and stops the RFB listener, and with it the HTTP server that depends on it. The port,
// automatic search and loop-back setters stop a running listener through EnableSocketConnect,
// which disconnects the clients, and then start it again. StartListener leaves the port really in
// use in m_port, from which the HTTP port and the log lines are derived. m_httpEnabled holds the
// wish for HTTP and m_http the running server, so HTTP can come back with the listener.
constexpr int FirstAutoPort = 5900;
constexpr int AutoPortCount = 99;  // 5900-5998

void AddInterfaceAddresses(bool withIPv6, std::vector<std::string>& found) {
    for (const InterfaceAddress& entry : InterfaceAddresses()) {
        const bool usable =
            (entry.family == AF_INET && (ntohl(entry.ipv4) >> 24) != 127) || (withIPv6 && entry.family == AF_INET6 && GlobalIPv6(entry.text));
        if (usable && std::find(found.begin(), found.end(), entry.text) == found.end()) found.push_back(entry.text);
    }
}

// The addresses a viewer elsewhere can use to reach the listener, from the
// addresses it is bound to. For a listener bound to every address those of
// the interfaces, since the host name may not resolve on the viewer's side:
// IPv4, and IPv6 when the listener takes it (link-local addresses need the
// viewer's own interface name, so they are left out). Loop-back is left out
// unless it is all there is.
std::vector<std::string> ReachableAddresses(const std::vector<std::string>& bound) {
    std::vector<std::string> found;
    for (const std::string& address : bound) {
        if (address == "::" || address == "0.0.0.0")
            AddInterfaceAddresses(address == "::", found);
        else if (!LoopbackAddress(address))
            found.push_back(address);
    }
    if (!found.empty() || bound.empty()) return found;
    const std::string& first = bound.front();
    found.push_back(first == "::" || first == "0.0.0.0" ? "127.0.0.1" : first);
    return found;
}

const char* ScopeText(const std::string& address, bool loopbackOnly) {
    if (address == "::") return "every address, IPv6 and IPv4";
    if (address == "0.0.0.0") return "every address";
    return loopbackOnly ? "this machine only" : "this address only";
}

}  // namespace

bool zebServer::EnableSocketConnect(bool on) {
    if (!on) {
        KillAuthClients();
        KillUnauthClients();
        WaitUntilNoAuthClients();
        WaitUntilNoUnauthClients();
        // The pointer is cleared before the delete, so SocketConnectEnabled already says no while
        // the listener is being destroyed.
        delete m_listener.exchange(nullptr);
        // The HTTP server's page points at the listener, so it goes too.
        EnableHTTPConnect(m_httpEnabled);
        return true;
    }
    // A running listener is left as it is, so a changed setting needs a stop first.
    if (m_listener) return true;
    m_listenerFailed = !StartListener();
    if (m_listenerFailed) {
        ReportNoListener();
        return false;
    }
    EnableHTTPConnect(m_httpEnabled);
    return true;
}

// Without a listener nobody can connect, which is easy to miss in a log.
void zebServer::ReportNoListener() {
    const int port = m_port;
    const std::string address = ListenAddress();
    if (!address.empty() && m_listenerError != EADDRINUSE) {
        // Why was logged as it failed: no such address here, or no address at all.
        theLog.Print(0, "zebserver : cannot listen on %s port %d - connections cannot be accepted\n",
                     address.c_str(), port);
        WinMessageBox("QUIRN cannot listen on " + VSocket::EndpointText(address, port) +
                          " (ListenAddress) and cannot accept connections.",
                      szAppName, MsgBoxKind::Error);
        return;
    }
    if (m_autoPort) {
        theLog.Print(0, "zebserver : no free port found - connections cannot be accepted\n");
        WinMessageBox("No free port was found. QUIRN cannot accept connections.", szAppName, MsgBoxKind::Error);
        return;
    }
    theLog.Print(0, "zebserver : port %d is in use - connections cannot be accepted\n", port);
    WinMessageBox("Port " + std::to_string(port) + " is in use by another program. QUIRN cannot accept connections.",
                  szAppName, MsgBoxKind::Error);
}

// Said at level 0 so that the first start tells a new user where to connect.
void zebServer::LogListening() {
    const std::vector<std::string> bound = ListenedAddresses();
    for (const std::string& address : bound)
        theLog.Print(0, "zebserver : listening for RFB viewers on %s port %d (%s)\n", address.c_str(), int(m_port),
                     ScopeText(address, LoopbackOnly()));
    for (const std::string& address : ReachableAddresses(bound))
        theLog.Print(0, "zebserver : viewers can connect to %s port %d\n", address.c_str(), int(m_port));
}

std::vector<std::string> zebServer::ListenedAddresses() {
    const zebSockConnect* listener = m_listener;
    return listener ? listener->Addresses() : std::vector<std::string>{};
}

bool zebServer::StartListener() {
    m_listenerError = 0;
    if (!m_autoPort) {
        auto* listener = new zebSockConnect;
        if (!listener->Init(this, m_port)) {
            m_listenerError = listener->Error();
            delete listener;
            return false;
        }
        m_listener = listener;
        m_port = listener->Port();
        LogListening();
        return true;
    }
    for (int i = 0; i < AutoPortCount; ++i) {
        m_port = FirstAutoPort + i;
        theLog.Print(1, "zebserver : trying port number %d\n", int(m_port));
        // The port is free when nobody answers on it and we can listen there.
        VSocket probe;
        if (!probe.Create() || probe.Connect("localhost", m_port)) continue;
        auto* listener = new zebSockConnect;
        if (listener->Init(this, m_port)) {
            m_listener = listener;
            LogListening();
            return true;
        }
        // An address that cannot be listened on fails on every port alike.
        m_listenerError = listener->Error();
        delete listener;
        if (m_listenerError != EADDRINUSE) return false;
    }
    return false;
}

bool zebServer::SocketConnectEnabled() {
    return m_listener != nullptr;
}

void zebServer::SetPortNumber(int port) {
    if (port == m_port) return;
    m_port = port;
    // Must be read before the stop, after which it would be false.
    bool running = SocketConnectEnabled();
    EnableSocketConnect(false);
    if (running) EnableSocketConnect(true);
}

void zebServer::SetAutoPortSelect(bool on) {
    if (on && !m_autoPort) {
        bool running = SocketConnectEnabled();
        EnableSocketConnect(false);
        // Set between stop and start, because StartListener reads it to choose between a fixed
        // port and a search.
        m_autoPort = on;
        if (running) EnableSocketConnect(true);
        return;
    }
    // Switching the search off keeps the listener running; its port in m_port becomes the fixed
    // one for the next start.
    m_autoPort = on;
}

bool zebServer::SetLoopbackOnly(bool on) {
    if (on == m_loopbackOnly) return true;
    m_loopbackOnly = on;
    bool running = SocketConnectEnabled();
    if (running) {
        EnableSocketConnect(false);
        EnableSocketConnect(true);
    }
    return true;
}

bool zebServer::SetListenAddress(const std::string& address) {
    {
        std::lock_guard<std::mutex> lock(m_listenAddressLock);
        if (address == m_listenAddress) return true;
        m_listenAddress = address;
    }
    if (SocketConnectEnabled()) {
        EnableSocketConnect(false);
        return EnableSocketConnect(true);
    }
    return true;
}

std::string zebServer::ListenAddress() {
    std::lock_guard<std::mutex> lock(m_listenAddressLock);
    return m_listenAddress;
}

bool zebServer::EnableHTTPConnect(bool on) {
    // Stored even without a listener, so EnableSocketConnect can pass it back in later.
    m_httpEnabled = on;
    if (!on || !m_listener) {
        delete m_http;
        m_http = nullptr;
        return true;
    }
    if (m_http) return true;
    auto* http = new zebHTTPConnect(m_httpTimeoutMs);
    http->SetUpgradeHandler(m_httpUpgradeHandler);
    // RFB port 5900 gives HTTP port 5800.
    const int httpPort = m_port - 100;
    if (!http->Init(this, httpPort)) {
        // The viewer page is missing without a word otherwise; the RFB
        // listener itself keeps running.
        theLog.Print(0, "zebserver : HTTP port %d is not free - browsers cannot connect\n", httpPort);
        delete http;
        return false;
    }
    m_http = http;
    LogViewerAddress(http->Port());
    return true;
}

// Tells the user where a browser finds the desktop, once for each address
// the server can be reached at. Only called while the HTTP server runs.
void zebServer::LogViewerAddress(int httpPort) {
    for (const std::string& address : ReachableAddresses(ListenedAddresses()))
        theLog.Print(0, "zebserver : browser viewer at http://%s/viewer.html\n",
                     VSocket::EndpointText(address, httpPort).c_str());
}

int zebServer::HTTPPort() {
    return m_http ? m_http->Port() : 0;
}

void zebServer::GetScreenInfo(int& width, int& height, int& bitsPerPixel) {
    omni_mutex_lock lock(m_desktopLock);
    theLog.Print(9, "zebserver : GetScreenInfo called\n");
    zebScreenRecord screen;
    if (m_desktop) {
        m_desktop->DescribeScreen(screen);
    } else {
        // Lives until the end of this block and is not stored in m_desktop. If it cannot start,
        // the caller gets the values of an untouched record.
        std::unique_ptr<zebDesktopAccess> temporary = MakeDesktop();
        if (temporary && temporary->Init(this)) temporary->DescribeScreen(screen);
    }
    width = screen.width;
    height = screen.height;
    bitsPerPixel = screen.format.bitsPerPixel;
}
