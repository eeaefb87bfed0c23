// zebServer's settings: the listener, the port and HTTP, and the screen.
#include "server/zebserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "platform/appname.h"
#include "platform/msgbox.h"
#include "platform/zeblog.h"
#include "platform/vsocket.h"
#include "server/zebclient.h"
#include "server/zebsockconnect.h"
#include "platform/netinterfaces.h"

namespace {

constexpr int FirstAutoPort = 5900;
constexpr int AutoPortCount = 99;  // 5900-5998

// The addresses a viewer elsewhere can use to reach a listener bound to every
// address: those of the interfaces, since the host name may not resolve on
// the viewer's side. The listener takes IPv4 only, so only IPv4 addresses are
// listed. Loop-back is left out unless it is all there is.
std::vector<std::string> ReachableAddresses(bool loopbackOnly) {
    std::vector<std::string> found;
    if (!loopbackOnly) {
        for (const InterfaceAddress& entry : InterfaceAddresses())
            if (entry.family == AF_INET && (ntohl(entry.ipv4) >> 24) != 127) found.push_back(entry.text);
    }
    if (found.empty()) found.emplace_back("127.0.0.1");
    return found;
}

}  // namespace

bool zebServer::EnableSocketConnect(bool on) {
    if (!on) {
        KillAuthClients();
        KillUnauthClients();
        WaitUntilNoAuthClients();
        WaitUntilNoUnauthClients();
        delete m_listener.exchange(nullptr);
        // The HTTP server's page points at the listener, so it goes too.
        EnableHTTPConnect(m_httpEnabled);
        return true;
    }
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
    if (LoopbackOnly())
        theLog.Print(0, "zebserver : listening for RFB viewers on 127.0.0.1 port %d (this machine only)\n",
                     int(m_port));
    else
        theLog.Print(0, "zebserver : listening for RFB viewers on 0.0.0.0 port %d (every address)\n", int(m_port));
    for (const std::string& address : ReachableAddresses(LoopbackOnly()))
        theLog.Print(0, "zebserver : viewers can connect to %s port %d\n", address.c_str(), int(m_port));
}

bool zebServer::StartListener() {
    if (!m_autoPort) {
        auto* listener = new zebSockConnect;
        if (!listener->Init(this, m_port)) {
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
        delete listener;
    }
    return false;
}

bool zebServer::SocketConnectEnabled() {
    return m_listener != nullptr;
}

void zebServer::SetPortNumber(int port) {
    if (port == m_port) return;
    m_port = port;
    bool running = SocketConnectEnabled();
    EnableSocketConnect(false);
    if (running) EnableSocketConnect(true);
}

void zebServer::SetAutoPortSelect(bool on) {
    if (on && !m_autoPort) {
        bool running = SocketConnectEnabled();
        EnableSocketConnect(false);
        m_autoPort = on;
        if (running) EnableSocketConnect(true);
        return;
    }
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

bool zebServer::EnableHTTPConnect(bool on) {
    m_httpEnabled = on;
    if (!on || !m_listener) {
        delete m_http;
        m_http = nullptr;
        return true;
    }
    if (m_http) return true;
    auto* http = new zebHTTPConnect(m_httpTimeoutMs);
    http->SetUpgradeHandler(m_httpUpgradeHandler);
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
    for (const std::string& address : ReachableAddresses(m_loopbackOnly))
        theLog.Print(0, "zebserver : browser viewer at http://%s:%d/viewer.html\n", address.c_str(), httpPort);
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
        std::unique_ptr<zebDesktopAccess> temporary = MakeDesktop();
        if (temporary && temporary->Init(this)) temporary->DescribeScreen(screen);
    }
    width = screen.width;
    height = screen.height;
    bitsPerPixel = screen.format.bitsPerPixel;
}
