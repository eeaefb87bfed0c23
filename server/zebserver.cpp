#include "server/zebserver.h"

#include <algorithm>
#include <cstring>

#include "app/quirn.h"
#include "app/zeblog.h"
#include "platform/msgbox.h"
#include "desktop/zebkeyboard.h"
#include "server/vsocket.h"
#include "server/zebclient.h"
#include "server/zebpasswd.h"
#include "server/zebsockconnect.h"
#include "server/zebworkstation.h"

namespace {

constexpr int FirstAutoPort = 5900;
constexpr int AutoPortCount = 99;  // 5900-5998
constexpr time_t AttemptWindowSeconds = 10;
constexpr uint32_t AttemptsBeforeBlock = 5;

time_t SystemClock() {
    return time(nullptr);
}

bool Contains(const std::vector<zebClientId>& list, zebClientId id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

bool Erase(std::vector<zebClientId>& list, zebClientId id) {
    auto found = std::find(list.begin(), list.end(), id);
    if (found == list.end()) return false;
    list.erase(found);
    return true;
}

// A pattern matches a host when it is empty, or when it is a prefix of the
// host that ends at the host's end or at a "." in it.
bool PatternMatches(const std::string& pattern, const char* host) {
    if (pattern.empty()) return true;
    size_t hostLength = strlen(host);
    if (pattern.size() > hostLength) return false;
    if (strncmp(pattern.c_str(), host, pattern.size()) != 0) return false;
    return pattern.size() == hostLength || host[pattern.size()] == '.';
}

// Rows: query setting 0-4; columns: accept, query, reject.
constexpr int QueryAdjustment[5][3] = {
    {0, 0, 1},
    {0, 0, 2},
    {0, 1, 2},
    {1, 1, 2},
    {1, 2, 2},
};

}  // namespace

zebServer::zebServer()
    : m_updateTracker(this),
      m_clientsGone(&m_clientsLock),
      m_desktopFactory(zebDefaultDesktopFactory()),
      m_inputSink(&zebDefaultInputSink()),
      m_clock(SystemClock) {
    zebPasswd::FromClear("", m_password);
}

zebServer::~zebServer() {
    theLog.Print(0, "zebserver : shutting down server object\n");
    delete m_listener;
    m_listener = nullptr;
    {
        omni_mutex_lock lock(m_clientsLock);
        KillListLocked(m_authClients, "zebserver : killing auth client\n");
        KillListLocked(m_unauthClients, "zebserver : killing unauth client\n");
        while (!m_authClients.empty()) m_clientsGone.wait();
        while (!m_unauthClients.empty()) m_clientsGone.wait();
        while (m_liveClientThreads > 0) m_clientsGone.wait();
    }
    {
        omni_mutex_lock lock(m_desktopLock);
        m_desktop.reset();
    }
    m_authHosts.reset();
    m_attempts.clear();
    memset(m_password, 0, sizeof m_password);
    theLog.Print(0, "zebserver : shutting down server object(4)\n");
}

// ---------------------------------------------------------------- registry

int zebServer::AddClient(VSocket* socket, bool authenticated, bool shared) {
    return AddClient(socket, authenticated, shared, true, true);
}

int zebServer::AddClient(VSocket* socket, bool authenticated, bool shared, bool keyboardEnabled,
                         bool pointerEnabled) {
    omni_mutex_lock lock(m_clientsLock);
    zebClientId id = zebClientId((m_idSearchStart + 1) % MaxClients);
    while (id == 0 || m_clientTable[id]) {
        if (id == m_idSearchStart) {
            delete socket;
            return -1;
        }
        id = zebClientId((id + 1) % MaxClients);
    }
    auto* client = new zebClient;
    client->EnableKeyboard(keyboardEnabled && m_inputsEnabled);
    client->EnablePointer(pointerEnabled && m_inputsEnabled);
    if (!client->Init(this, socket, authenticated, shared, id)) {
        theLog.Print(0, "zebserver : failed to initialise client object\n");
        delete client;
        return -1;
    }
    ++m_liveClientThreads;
    m_clientTable[id] = client;
    m_unauthClients.push_back(id);
    PostNotifyLocked(WM_ZEB_CLIENT_ADDED, 0, 0);
    theLog.Print(9, "zebserver : AddClient() done\n");
    return id;
}

bool zebServer::Authenticated(zebClientId id) {
    omni_mutex_lock desktopLock(m_desktopLock);
    zebClient* client = nullptr;
    {
        omni_mutex_lock lock(m_clientsLock);
        if (Contains(m_unauthClients, id)) client = m_clientTable[id];
    }
    bool result = true;
    // The framebuffer is attached without the clients lock: attaching takes
    // the update lock, and the desktop thread takes the clients lock while it
    // holds the update lock.
    if (client) result = AttachDesktop(client);
    omni_mutex_lock lock(m_clientsLock);
    if (client && result) {
        Erase(m_unauthClients, id);
        m_authClients.push_back(id);
    }
    // A client that could not be attached stays unauthorised until its
    // thread removes it, so that destruction still waits for it.
    PostNotifyLocked(WM_ZEB_CLIENT_AUTHENTICATED, 0, 0);
    theLog.Print(9, "zebserver : Authenticated() done\n");
    return result;
}

bool zebServer::AttachDesktop(zebClient* client) {
    if (!m_desktop) {
        m_desktop = MakeDesktop();
        if (!m_desktop || !m_desktop->Init(this)) {
            client->Kill();
            m_desktop.reset();
            return false;
        }
    }
    client->AttachFramebuffer(*m_desktop);
    return true;
}

void zebServer::RemoveClient(zebClientId id) {
    omni_mutex_lock desktopLock(m_desktopLock);
    bool noAuthClients;
    {
        omni_mutex_lock lock(m_clientsLock);
        if (Erase(m_unauthClients, id))
            theLog.Print(9, "zebserver : removing unauthorised client\n");
        else if (Erase(m_authClients, id))
            theLog.Print(9, "zebserver : removing authorised client\n");
        if (id > 0 && id < MaxClients) m_clientTable[id] = nullptr;
        noAuthClients = m_authClients.empty();
        m_clientsGone.broadcast();
    }
    if (noAuthClients && m_desktop) {
        theLog.Print(0, "zebserver : deleting desktop server\n");
        if (m_lockSetting == 1) zebLockWorkstation();
        m_desktop.reset();
    }
    PostNotify(WM_ZEB_CLIENT_REMOVED, 0, 0);
    theLog.Print(9, "zebserver : RemoveClient() done\n");
}

void zebServer::KillClient(zebClientId id) {
    omni_mutex_lock lock(m_clientsLock);
    if (Contains(m_unauthClients, id)) {
        theLog.Print(9, "zebserver : killing unauth client\n");
        m_clientTable[id]->Kill();
    } else if (Contains(m_authClients, id)) {
        theLog.Print(9, "zebserver : killing auth client\n");
        m_clientTable[id]->Kill();
    }
    theLog.Print(9, "zebserver : KillClient() done\n");
}

int zebServer::AuthClientCount() {
    omni_mutex_lock lock(m_clientsLock);
    return int(m_authClients.size());
}

int zebServer::UnauthClientCount() {
    omni_mutex_lock lock(m_clientsLock);
    return int(m_unauthClients.size());
}

void zebServer::KillListLocked(const std::vector<zebClientId>& list, const char* message) {
    for (zebClientId id : list) {
        theLog.Print(9, "%s", message);
        m_clientTable[id]->Kill();
    }
}

void zebServer::KillAuthClients() {
    omni_mutex_lock lock(m_clientsLock);
    KillListLocked(m_authClients, "zebserver : killing auth client\n");
    theLog.Print(9, "zebserver : KillAuthClients() done\n");
}

void zebServer::KillUnauthClients() {
    omni_mutex_lock lock(m_clientsLock);
    KillListLocked(m_unauthClients, "zebserver : killing unauth client\n");
    theLog.Print(9, "zebserver : KillUnauthClients() done\n");
}

void zebServer::WaitUntilEmpty(const std::vector<zebClientId>& list) {
    omni_mutex_lock lock(m_clientsLock);
    while (!list.empty()) m_clientsGone.wait();
}

void zebServer::WaitUntilNoAuthClients() {
    WaitUntilEmpty(m_authClients);
}

void zebServer::WaitUntilNoUnauthClients() {
    WaitUntilEmpty(m_unauthClients);
}

bool zebServer::AnyClientWaiting() {
    omni_mutex_lock lock(m_clientsLock);
    for (zebClientId id : m_authClients)
        if (m_clientTable[id]->IsWaitingForUpdate()) return true;
    return false;
}

bool zebServer::AnyRemoteInput() {
    omni_mutex_lock lock(m_clientsLock);
    for (zebClientId id : m_authClients)
        if (m_clientTable[id]->TakeRemoteEvent()) return true;
    return false;
}

zebClient* zebServer::GetClient(zebClientId id) {
    if (id < 0 || id >= MaxClients) return nullptr;
    omni_mutex_lock lock(m_clientsLock);
    return m_clientTable[id];
}

std::vector<zebClientId> zebServer::AuthClientList() {
    omni_mutex_lock lock(m_clientsLock);
    return m_authClients;
}

void zebServer::SetClientKeyboard(zebClientId id, bool enabled) {
    omni_mutex_lock lock(m_clientsLock);
    if (id > 0 && id < MaxClients && m_clientTable[id]) m_clientTable[id]->EnableKeyboard(enabled);
}

void zebServer::SetClientPointer(zebClientId id, bool enabled) {
    omni_mutex_lock lock(m_clientsLock);
    if (id > 0 && id < MaxClients && m_clientTable[id]) m_clientTable[id]->EnablePointer(enabled);
}

bool zebServer::ClientKeyboard(zebClientId id) {
    omni_mutex_lock lock(m_clientsLock);
    return id > 0 && id < MaxClients && m_clientTable[id] && m_clientTable[id]->KeyboardEnabled();
}

bool zebServer::ClientPointer(zebClientId id) {
    omni_mutex_lock lock(m_clientsLock);
    return id > 0 && id < MaxClients && m_clientTable[id] && m_clientTable[id]->PointerEnabled();
}

std::string zebServer::ClientName(zebClientId id) {
    omni_mutex_lock lock(m_clientsLock);
    if (id <= 0 || id >= MaxClients || !m_clientTable[id]) return std::string();
    return m_clientTable[id]->GetName();
}

void zebServer::ClientThreadEnded() {
    omni_mutex_lock lock(m_clientsLock);
    --m_liveClientThreads;
    m_clientsGone.broadcast();
}

// ----------------------------------------------------------- notifications

bool zebServer::AddNotifyWindow(pm::HWND window) {
    omni_mutex_lock lock(m_clientsLock);
    m_notifyWindows.push_back(window);
    return true;
}

bool zebServer::RemoveNotifyWindow(pm::HWND window) {
    omni_mutex_lock lock(m_clientsLock);
    auto found = std::find(m_notifyWindows.begin(), m_notifyWindows.end(), window);
    if (found == m_notifyWindows.end()) return false;
    m_notifyWindows.erase(found);
    return true;
}

void zebServer::PostNotify(pm::ULONG message, pm::MPARAM mp1, pm::MPARAM mp2) {
    omni_mutex_lock lock(m_clientsLock);
    PostNotifyLocked(message, mp1, mp2);
}

void zebServer::PostNotifyLocked(pm::ULONG message, pm::MPARAM mp1, pm::MPARAM mp2) {
    for (pm::HWND window : m_notifyWindows) pm::WinPostMsg(window, message, mp1, mp2);
}

// ---------------------------------------------------------- desktop fan-out

void zebServer::ServerUpdateTracker::mark_changed(const rfb::Region& region) {
    omni_mutex_lock lock(m_server->m_clientsLock);
    for (zebClientId id : m_server->m_authClients) {
        zebClient* client = m_server->m_clientTable[id];
        RecursiveLock update(client->GetUpdateLock());
        client->m_updateTracker.mark_changed(region);
    }
}

void zebServer::ServerUpdateTracker::mark_copied(const rfb::Region& dest, const Point& delta) {
    omni_mutex_lock lock(m_server->m_clientsLock);
    for (zebClientId id : m_server->m_authClients) {
        zebClient* client = m_server->m_clientTable[id];
        RecursiveLock update(client->GetUpdateLock());
        client->m_updateTracker.mark_copied(dest, delta);
    }
}

void zebServer::NotifyPointerMoved() {
    omni_mutex_lock lock(m_clientsLock);
    for (zebClientId id : m_authClients) m_clientTable[id]->NotifyPointerMoved();
}

void zebServer::SendClipboardText(const char* text) {
    omni_mutex_lock lock(m_clientsLock);
    for (zebClientId id : m_authClients) m_clientTable[id]->QueueClipboardText(text);
}

void zebServer::NotifyPaletteChanged() {
    omni_mutex_lock lock(m_clientsLock);
    for (zebClientId id : m_authClients) m_clientTable[id]->NotifyPaletteChanged();
}

void zebServer::NotifyLocalFormatChanged() {
    omni_mutex_lock lock(m_clientsLock);
    for (zebClientId id : m_authClients) m_clientTable[id]->NotifyLocalFormatChanged();
}

void zebServer::SetLocalClipboard(const char* text) {
    omni_mutex_lock lock(m_desktopLock);
    if (m_desktop) m_desktop->PutClipboardText(text);
}

void zebServer::InstallHooks(pm::HMQ queue) {
    SetHooks(queue);
}

void zebServer::RemoveHooks() {
    UnSetHooks();
}

void zebServer::ReleaseModifierKeys() {
    ReleaseModifiers();
}

// The X server went away: every viewer is closed, and the program is asked
// to end through its tray window's Close command, so that it shuts down in
// the usual order.
void zebServer::DisplayLost() {
    theLog.Print(0, "zebserver : display lost - closing all clients\n");
    KillAuthClients();
    PostNotify(pm::WM_COMMAND, WM_ZEB_TRAY_CLOSE, 0);
}

std::unique_ptr<zebDesktopAccess> zebServer::MakeDesktop() {
    return m_desktopFactory ? m_desktopFactory() : nullptr;
}

// ------------------------------------------------ listener, port and HTTP

bool zebServer::EnableSocketConnect(bool on) {
    if (!on) {
        KillAuthClients();
        KillUnauthClients();
        WaitUntilNoAuthClients();
        WaitUntilNoUnauthClients();
        delete m_listener;
        m_listener = nullptr;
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

bool zebServer::StartListener() {
    if (!m_autoPort) {
        auto* listener = new zebSockConnect;
        if (!listener->Init(this, m_port)) {
            delete listener;
            return false;
        }
        m_listener = listener;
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

// The HTTP server for the browser viewer is not part of this build yet; the
// switch is kept so that settings round-trip and it can follow the listener.
bool zebServer::EnableHTTPConnect(bool on) {
    m_httpEnabled = on;
    return true;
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

// ---------------------------------------------------------------- admission

void zebServer::SetPassword(const uint8_t password[8]) {
    omni_mutex_lock lock(m_clientsLock);
    memcpy(m_password, password, sizeof m_password);
}

void zebServer::GetPassword(uint8_t password[8]) {
    omni_mutex_lock lock(m_clientsLock);
    memcpy(password, m_password, sizeof m_password);
}

void zebServer::SetAuthHosts(const char* hosts) {
    omni_mutex_lock lock(m_clientsLock);
    if (!hosts) {
        theLog.Print(9, "zebserver : authhosts cleared\n");
        m_authHosts.reset();
        return;
    }
    theLog.Print(9, "zebserver : authhosts set to \"%s\"\n", hosts);
    m_authHosts = std::make_unique<std::string>(hosts);
}

std::string zebServer::AuthHosts() {
    omni_mutex_lock lock(m_clientsLock);
    return m_authHosts ? *m_authHosts : std::string();
}

time_t zebServer::Now() {
    return m_clock();
}

void zebServer::AddConnectAttempt(const char* host) {
    if (!host) return;
    omni_mutex_lock lock(m_clientsLock);
    time_t now = Now();
    for (ConnectAttempt& attempt : m_attempts) {
        if (attempt.host != host) continue;
        if (attempt.blocked) return;  // blocked attempts do not refresh the record
        // A record whose time ran out counts afresh, as if ageing had removed
        // it: only attempts within 10 s of each other add up to a block.
        if (now > attempt.expiry)
            attempt.failures = 0;
        else if (++attempt.failures > AttemptsBeforeBlock)
            attempt.blocked = true;
        attempt.expiry = now + AttemptWindowSeconds;
        return;
    }
    ConnectAttempt attempt;
    attempt.host = host;
    attempt.expiry = now + AttemptWindowSeconds;
    m_attempts.insert(m_attempts.begin(), attempt);
}

void zebServer::ClearConnectAttempts(const char* host) {
    if (!host) return;
    omni_mutex_lock lock(m_clientsLock);
    std::erase_if(m_attempts, [&](const ConnectAttempt& attempt) { return attempt.host == host; });
}

// Ages the attempt list; true when the host is blocked.
bool zebServer::AgeAttemptsLocked(const char* host) {
    time_t now = Now();
    bool blocked = false;
    for (auto attempt = m_attempts.begin(); attempt != m_attempts.end();) {
        if (now > attempt->expiry) {
            if (!attempt->blocked) {
                attempt = m_attempts.erase(attempt);
                continue;
            }
            attempt->blocked = false;
            attempt->expiry = now + AttemptWindowSeconds;
        } else if (attempt->blocked && host && attempt->host == host) {
            blocked = true;
        }
        ++attempt;
    }
    return blocked;
}

int zebServer::FilterVerdictLocked(const char* host) {
    int verdict = 0;
    if (!m_authHosts) return verdict;
    const std::string& filter = *m_authHosts;
    size_t start = 0;
    while (start <= filter.size()) {
        size_t end = filter.find(':', start);
        if (end == std::string::npos) end = filter.size();
        std::string term = filter.substr(start, end - start);
        start = end + 1;
        if (term.empty()) {
            if (end == filter.size()) break;
            term = " ";  // an empty term has no valid action
        }
        int action;
        switch (term[0]) {
        case '+': action = 0; break;
        case '?': action = 1; break;
        case '-': action = 2; break;
        default:
            theLog.Print(8, "zebserver : verify host - malformed AuthHosts string\n");
            continue;
        }
        if (PatternMatches(term.substr(1), host)) verdict = action;
    }
    return verdict;
}

int zebServer::VerifyHost(const char* host) {
    omni_mutex_lock lock(m_clientsLock);
    if (AgeAttemptsLocked(host)) {
        theLog.Print(1, "zebserver : connection attempt from %s blocked\n", host);
        return 2;
    }
    if (!host) {
        theLog.Print(8, "zebserver : verify failed - null hostname\n");
        return 2;
    }
    int verdict = FilterVerdictLocked(host);
    int setting = m_querySetting;
    if (setting < 0 || setting > 4) return verdict;
    return QueryAdjustment[setting][verdict];
}
