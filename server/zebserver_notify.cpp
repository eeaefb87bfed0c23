// zebServer's notifications: to the registered windows, and from the desktop
// to every client.
#include "server/zebserver.h"

#include <algorithm>

#include "desktop/zebkeyboard.h"
#include "hooks/quirnhooks.h"
#include "platform/zeblog.h"
#include "server/zebclient.h"

bool zebServer::AddNotifyWindow(pm::HWND window) {
    std::function<void(pm::HWND)> hook;
    {
        ClientsLock lock(m_clientsLock);
        m_notifyWindows.push_back(window);
        hook.swap(m_firstNotifyWindowHook);
    }
    if (hook) hook(window);
    return true;
}

bool zebServer::RemoveNotifyWindow(pm::HWND window) {
    ClientsLock lock(m_clientsLock);
    auto found = std::find(m_notifyWindows.begin(), m_notifyWindows.end(), window);
    if (found == m_notifyWindows.end()) return false;
    m_notifyWindows.erase(found);
    return true;
}

void zebServer::PostNotify(pm::ULONG message, pm::MPARAM mp1, pm::MPARAM mp2) {
    ClientsLock lock(m_clientsLock);
    PostNotifyLocked(message, mp1, mp2);
}

void zebServer::PostNotifyLocked(pm::ULONG message, pm::MPARAM mp1, pm::MPARAM mp2) {
    // Does no locking itself, so the caller must already hold m_clientsLock.
    for (pm::HWND window : m_notifyWindows) pm::WinPostMsg(window, message, mp1, mp2);
}

// ---------------------------------------------------------- desktop fan-out

// The fan-out runs on the desktop thread with the update lock held, which
// every authorised client shares: the clients lock would come second here,
// against the lock order, and is not needed (see m_authClients).
void zebServer::ServerUpdateTracker::mark_changed(const rfb::Region& region) {
    for (zebClientId id : m_server->m_authClients) {
        zebClient* client = m_server->m_clientTable[id];
        RecursiveLock update(client->GetUpdateLock());
        client->m_updateTracker.mark_changed(region);
    }
}

void zebServer::ServerUpdateTracker::mark_copied(const rfb::Region& dest, const Point& delta) {
    for (zebClientId id : m_server->m_authClients) {
        zebClient* client = m_server->m_clientTable[id];
        RecursiveLock update(client->GetUpdateLock());
        client->m_updateTracker.mark_copied(dest, delta);
    }
}

// Also on the desktop thread under the update lock.
void zebServer::NotifyPointerMoved() {
    for (zebClientId id : m_authClients) m_clientTable[id]->NotifyPointerMoved();
}

// Both on the desktop thread under the update lock, like the fan-out.
bool zebServer::AnyClientDrawsPointer() {
    for (zebClientId id : m_authClients)
        if (m_clientTable[id]->DrawsPointer()) return true;
    return false;
}

void zebServer::NotifyPointerShapeChanged() {
    for (zebClientId id : m_authClients) m_clientTable[id]->NotifyPointerShapeChanged();
}

void zebServer::NotifyPointerOverlayMoved() {
    for (zebClientId id : m_authClients) m_clientTable[id]->NotifyPointerOverlayMoved();
}

void zebServer::SendClipboardText(const char* text) {
    ClientsLock lock(m_clientsLock);
    for (zebClientId id : m_authClients) m_clientTable[id]->QueueClipboardText(text);
}

void zebServer::SendClipboardUnicode(const char* utf8) {
    ClientsLock lock(m_clientsLock);
    for (zebClientId id : m_authClients) m_clientTable[id]->QueueClipboardUnicode(utf8);
}

void zebServer::NotifyPaletteChanged() {
    ClientsLock lock(m_clientsLock);
    for (zebClientId id : m_authClients) m_clientTable[id]->NotifyPaletteChanged();
}

void zebServer::NotifyLocalFormatChanged() {
    ClientsLock lock(m_clientsLock);
    for (zebClientId id : m_authClients) m_clientTable[id]->NotifyLocalFormatChanged();
}

void zebServer::SetLocalClipboard(const char* text) {
    omni_mutex_lock lock(m_desktopLock);
    // Without a desktop the text is dropped.
    if (m_desktop) m_desktop->PutClipboardText(text);
}

void zebServer::SetLocalClipboardUnicode(const char* utf8) {
    omni_mutex_lock lock(m_desktopLock);
    if (m_desktop) m_desktop->PutClipboardUnicode(utf8);
}

void zebServer::InstallHooks(pm::HMQ queue) {
    SetHooks(queue, UseTimer(), UseDeferred());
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
    // PostNotify takes m_clientsLock itself, so it is called here without it. With no window
    // registered the request reaches nobody.
    PostNotify(pm::WM_COMMAND, WM_ZEB_TRAY_CLOSE, 0);
}

std::unique_ptr<zebDesktopAccess> zebServer::MakeDesktop() {
    // Null when no factory is set, so callers have to check, as GetScreenInfo does.
    return m_desktopFactory ? m_desktopFactory() : nullptr;
}
