// zebServer: construction, destruction and the client registry.
#include "server/zebserver.h"

#include <algorithm>
#include <cstring>

#include "http/websocket.h"
#include "platform/zeblog.h"
#include "platform/vsocket.h"
#include "server/zebclient.h"
#include "server/zebpasswd.h"
#include "server/zebsockconnect.h"
#include "server/zebworkstation.h"

namespace {

// Wraps time(), because a zebClock takes no argument.
time_t SystemClock() {
    return time(nullptr);
}

bool Contains(const std::vector<zebClientId>& list, zebClientId id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// Removes the first match and keeps the order of the rest. MakeRoomForNewcomerLocked relies on
// that order when it takes the front of m_unauthClients as the oldest connection.
bool Erase(std::vector<zebClientId>& list, zebClientId id) {
    auto found = std::find(list.begin(), list.end(), id);
    if (found == list.end()) return false;
    list.erase(found);
    return true;
}

}  // namespace

zebServer::zebServer()
    : m_updateTracker(this),
      m_clientsGone(&m_clientsLock),
      m_desktopFactory(zebDefaultDesktopFactory()),
      m_inputSink(&zebDefaultInputSink()),
      m_clock(SystemClock) {
    zebPasswd::FromClear("", m_password);
    // Browser viewers reach the server through the HTTP port.
    m_httpUpgradeHandler = zebWebSocketUpgrade;
}

zebServer::~zebServer() {
    theLog.Print(0, "zebserver : shutting down server object\n");
    delete m_listener.exchange(nullptr);
    delete m_http;
    m_http = nullptr;
    {
        ClientsLock lock(m_clientsLock);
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
    ClientsLock lock(m_clientsLock);
    zebClientId id = zebClientId((m_idSearchStart + 1) % MaxClients);
    while (id == 0 || m_clientTable[id]) {
        if (id == m_idSearchStart) return RefuseCrowded(socket);
        id = zebClientId((id + 1) % MaxClients);
    }
    if (!MakeRoomForNewcomerLocked(socket->GetPeerName())) return RefuseCrowded(socket);
    auto* client = new zebClient;
    client->EnableKeyboard(keyboardEnabled && m_inputsEnabled);
    client->EnablePointer(pointerEnabled && m_inputsEnabled);
    m_admission[id] = Admission();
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

int zebServer::RefuseCrowded(VSocket* socket) {
    const std::string peer = VSocket::EndpointText(socket->GetPeerName(), socket->GetPeerPort());
    theLog.Print(0, "zebserver : viewer %s refused: too many connections\n", peer.c_str());
    delete socket;
    return -1;
}

bool zebServer::Authenticated(zebClientId id) {
    omni_mutex_lock desktopLock(m_desktopLock);
    zebClient* client = nullptr;
    {
        ClientsLock lock(m_clientsLock);
        if (Contains(m_unauthClients, id)) client = m_clientTable[id];
    }
    bool result = true;
    // The framebuffer is attached without the clients lock: attaching takes
    // the update lock, and the desktop thread takes the clients lock while it
    // holds the update lock.
    if (client) result = AttachDesktop(client);
    ClientsLock lock(m_clientsLock);
    if (client && result) {
        // The desktop thread reads the authorised clients under the update
        // lock alone.
        RecursiveLock update(client->GetUpdateLock());
        Erase(m_unauthClients, id);
        m_authClients.push_back(id);
        m_authTime[id] = Now();
    }
    // A client that could not be attached stays unauthorised until its
    // thread removes it, so that destruction still waits for it.
    PostNotifyLocked(WM_ZEB_CLIENT_AUTHENTICATED, 0, 0);
    theLog.Print(9, "zebserver : Authenticated() done\n");
    return result;
}

// The caller holds the desktop lock. The first viewer to arrive creates the desktop and later ones
// share it. After a failure m_desktop is empty again, so the next viewer starts afresh.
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
        ClientsLock lock(m_clientsLock);
        if (Erase(m_unauthClients, id)) {
            theLog.Print(9, "zebserver : removing unauthorised client\n");
        } else if (Contains(m_authClients, id)) {
            RecursiveLock update(m_clientTable[id]->GetUpdateLock());
            Erase(m_authClients, id);
            m_clientTable[id] = nullptr;
            theLog.Print(9, "zebserver : removing authorised client\n");
        }
        std::erase(m_dismissedClients, id);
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
    ClientsLock lock(m_clientsLock);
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
    ClientsLock lock(m_clientsLock);
    return int(m_authClients.size());
}

int zebServer::UnauthClientCount() {
    ClientsLock lock(m_clientsLock);
    return int(m_unauthClients.size());
}

void zebServer::KillListLocked(const std::vector<zebClientId>& list, const char* message) {
    for (zebClientId id : list) {
        theLog.Print(9, "%s", message);
        m_clientTable[id]->Kill();
    }
}

void zebServer::KillAuthClients() {
    ClientsLock lock(m_clientsLock);
    KillListLocked(m_authClients, "zebserver : killing auth client\n");
    theLog.Print(9, "zebserver : KillAuthClients() done\n");
}

void zebServer::KillUnauthClients() {
    ClientsLock lock(m_clientsLock);
    KillListLocked(m_unauthClients, "zebserver : killing unauth client\n");
    theLog.Print(9, "zebserver : KillUnauthClients() done\n");
}

void zebServer::WaitUntilEmpty(const std::vector<zebClientId>& list) {
    ClientsLock lock(m_clientsLock);
    while (!list.empty()) m_clientsGone.wait();
}

void zebServer::WaitUntilNoAuthClients() {
    WaitUntilEmpty(m_authClients);
}

void zebServer::WaitUntilNoUnauthClients() {
    WaitUntilEmpty(m_unauthClients);
}

bool zebServer::AnyClientWaiting() {
    ClientsLock lock(m_clientsLock);
    for (zebClientId id : m_authClients)
        if (m_clientTable[id]->IsWaitingForUpdate()) return true;
    return false;
}

// Asked by the desktop thread with the update lock held.
bool zebServer::AnyClientTakesCopies() {
    for (zebClientId id : m_authClients)
        if (m_clientTable[id]->TakesCopies()) return true;
    return false;
}

bool zebServer::AnyRemoteInput() {
    ClientsLock lock(m_clientsLock);
    for (zebClientId id : m_authClients)
        if (m_clientTable[id]->TakeRemoteEvent()) return true;
    return false;
}

zebClient* zebServer::GetClient(zebClientId id) {
    if (id < 0 || id >= MaxClients) return nullptr;
    ClientsLock lock(m_clientsLock);
    return m_clientTable[id];
}

std::vector<zebClientId> zebServer::AuthClientList() {
    ClientsLock lock(m_clientsLock);
    return m_authClients;
}

void zebServer::SetClientKeyboard(zebClientId id, bool enabled) {
    ClientsLock lock(m_clientsLock);
    if (id > 0 && id < MaxClients && m_clientTable[id]) m_clientTable[id]->EnableKeyboard(enabled);
}

void zebServer::SetClientPointer(zebClientId id, bool enabled) {
    ClientsLock lock(m_clientsLock);
    if (id > 0 && id < MaxClients && m_clientTable[id]) m_clientTable[id]->EnablePointer(enabled);
}

bool zebServer::ClientKeyboard(zebClientId id) {
    ClientsLock lock(m_clientsLock);
    return id > 0 && id < MaxClients && m_clientTable[id] && m_clientTable[id]->KeyboardEnabled();
}

bool zebServer::ClientPointer(zebClientId id) {
    ClientsLock lock(m_clientsLock);
    return id > 0 && id < MaxClients && m_clientTable[id] && m_clientTable[id]->PointerEnabled();
}

std::string zebServer::ClientName(zebClientId id) {
    ClientsLock lock(m_clientsLock);
    if (id <= 0 || id >= MaxClients || !m_clientTable[id]) return std::string();
    return m_clientTable[id]->GetName();
}

time_t zebServer::ClientAuthTime(zebClientId id) {
    ClientsLock lock(m_clientsLock);
    return Contains(m_authClients, id) ? m_authTime[id] : 0;
}

void zebServer::ClientThreadEnded() {
    ClientsLock lock(m_clientsLock);
    --m_liveClientThreads;
    m_clientsGone.broadcast();
}
