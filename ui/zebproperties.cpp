// Loading, applying and saving the settings of the "QX_QUIRND" profile
// section, in the orders the server's listener and port logic rely on.
#include "ui/zebproperties.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/zeblog.h"
#include "platform/msgbox.h"
#include "platform/pmwin.h"
#include "platform/profile.h"
#include "server/zebpasswd.h"
#include "server/zebserver.h"

namespace {

constexpr size_t kTextBufferSize = 4096;
const char* const kErrorCaption = "QUIRN Error";

// One dialog for all zebProperties objects. Null selects the built-in behaviour of ShowDialog,
// which needs no window.
std::atomic<zebPropertiesDialog> installedDialog{nullptr};

// The longest value, -2147483648, takes 11 characters and a zero, so 16 bytes hold every int32_t.
void WriteInt(const char* key, int32_t value) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    PrfWriteProfileString(zebProperties::Application, key, text);
}

}  // namespace

// Starts with the encrypted form of the empty password, so m_password is never uninitialised.
// LoadSettings builds it again once the profile's key is known.
zebProperties::zebProperties() {
    EncryptPassword("", m_password);
}

int32_t zebProperties::ReadProfileInt(const char* key, int32_t defaultValue) {
    // The administrator keys live in the user's own file, which the user can
    // edit; where the machine-wide file sets one, that value holds instead.
    static const char* const administratorKeys[] = {"LoopbackOnly", "AllowLoopback", "ConnectPriority",
                                                    "AllowProperties", "AllowDesktopResize", "RefuseUnencrypted"};
    for (const char* administratorKey : administratorKeys) {
        int32_t fixed = 0;
        if (strcmp(key, administratorKey) == 0 &&
            PrfQueryIntAt(PrfMachineProfilePath(), Application, key, &fixed))
            return fixed;
    }
    return PrfQueryProfileInt(Application, key, defaultValue);
}

// Returns null for a missing key as well as for an empty value, so callers need only one test for
// "no text".
std::unique_ptr<char[]> zebProperties::ReadProfileString(const char* key) {
    std::unique_ptr<char[]> buffer(new char[kTextBufferSize]);
    size_t length = PrfQueryProfileString(Application, key, "", buffer.get(), kTextBufferSize);
    // The length includes the terminating zero: an empty value counts 1 and "+10" counts 4. The
    // copy below takes the zero along and needs no extra byte.
    if (length < 2) return nullptr;
    std::unique_ptr<char[]> text(new char[length]);
    memcpy(text.get(), buffer.get(), length);
    return text;
}

std::string zebProperties::ReadAdministratorString(const char* key) {
    std::string value;
    if (PrfQueryStringAt(PrfMachineProfilePath(), Application, key, &value)) return value;
    std::unique_ptr<char[]> text = ReadProfileString(key);
    return text ? std::string(text.get()) : std::string();
}

void zebProperties::LoadPasswordKey() {
    uint8_t key[zebPasswd::Size];
    // Goes in as the room available and comes back as the number of bytes read, so a key that is
    // too short fails the size test even though it was found.
    size_t size = sizeof key;
    bool present = PrfQueryProfileData(Application, "PasswordKey", key, &size);
    if (present && size == sizeof key) {
        SetPasswordKey(key);
        return;
    }
    // A missing key is normal and passes silently, while a damaged one is logged. Both end with
    // the default key, so some key is set in every case.
    if (present) theLog.Print(0, "zebproperties : PasswordKey is not 16 hex digits - default key used\n");
    SetPasswordKey(kDefaultPasswordKey);
}

// Takes effect for the next ShowDialog. To have the notebook appear during Init when a password is
// missing, install it before Init.
void zebProperties::SetDialog(zebPropertiesDialog dialog) {
    installedDialog.store(dialog);
}

void zebProperties::LoadSettings() {
    if (m_dialogOpen == 1) {
        theLog.Print(8, "zebproperties : service helper invoked while Properties panel displayed\n");
        return;
    }
    theLog.Print(9, "zebproperties : loading settings\n");
    LoadMachineSettings();
    theLog.Print(9, "zebproperties : clearing user settings\n");
    ResetUserSettings();
    theLog.Print(9, "zebproperties : loading local settings\n");
    LoadUserSettings();
    m_allowProperties = ReadProfileInt("AllowProperties", 1);
    LoadSecuritySettings();
    ApplySettings();
}

void zebProperties::LoadMachineSettings() {
    m_server->SetLoopbackOnly(ReadProfileInt("LoopbackOnly", 0) != 0);
    m_server->SetListenAddress(ReadAdministratorString("ListenAddress"));
    if (!m_server->LoopbackOnly()) {
        m_server->SetAllowLoopback(ReadProfileInt("AllowLoopback", 0) != 0);
    } else {
        m_server->SetAllowLoopback(true);
    }
    m_server->SetAuthRequired(ReadProfileInt("AuthRequired", 1) != 0);
    m_server->SetConnectPriority(ReadProfileInt("ConnectPriority", 0));
    // Viewers change the size of the screen everyone shares only where the
    // administrator allows it.
    m_server->SetAllowDesktopResize(ReadProfileInt("AllowDesktopResize", 0) != 0);
    if (!m_server->LoopbackOnly()) {
        std::unique_ptr<char[]> hosts = ReadProfileString("AuthHosts");
        m_server->SetAuthHosts(hosts.get());
    } else {
        m_server->SetAuthHosts(nullptr);
    }
    // The key must be in force before the empty password is made below and
    // before the stored one is read.
    LoadPasswordKey();
}

void zebProperties::ResetUserSettings() {
    m_socketConnect = 1;
    m_httpConnect = 1;
    m_autoPortSelect = 1;
    m_portNumber = 5900;
    m_idleTimeout = 0;
    m_querySetting = 2;
    m_queryTimeout = 10;
    zebPasswd::FromClear("", m_password);
    m_inputsEnabled = 1;
    m_lockSetting = -1;
    m_pollUnderCursor = 0;
    m_pollForeground = 1;
    m_pollFullScreen = 0;
    m_onlyPollConsole = 1;
    m_onlyPollOnEvent = 0;
    m_useTimer = 1;
    m_useDeferred = 0;
    m_colordepth15bit = 0;
    m_notifyViewers = 1;
    m_sharePrimary = 1;
    m_allowProperties = 1;
}

void zebProperties::LoadUserSettings() {
    m_socketConnect = ReadProfileInt("SocketConnect", m_socketConnect);
    m_httpConnect = ReadProfileInt("HTTPConnect", m_httpConnect);
    m_autoPortSelect = ReadProfileInt("AutoPortSelect", m_autoPortSelect);
    m_portNumber = ReadProfileInt("PortNumber", m_portNumber);
    // 0 in the file lets the system choose a free port (what a test or a
    // second private copy asks for); the notebook offers no such value.
    if (m_portNumber != 0 && !PortNumberUsable(m_portNumber)) {
        theLog.Print(0, "zebproperties : PortNumber %d puts the RFB or HTTP port outside 1-65535 - using 5900\n",
                     int(m_portNumber));
        m_portNumber = 5900;
    }
    m_idleTimeout = ReadProfileInt("IdleTimeout", m_idleTimeout);
    m_querySetting = ReadProfileInt("QuerySetting", m_querySetting);
    m_queryTimeout = ReadProfileInt("QueryTimeout", m_queryTimeout);
    LoadPassword();
    m_inputsEnabled = ReadProfileInt("InputsEnabled", m_inputsEnabled);
    m_lockSetting = ReadProfileInt("LockSetting", m_lockSetting);
    m_pollUnderCursor = ReadProfileInt("PollUnderCursor", m_pollUnderCursor);
    m_pollForeground = ReadProfileInt("PollForeground", m_pollForeground);
    m_pollFullScreen = ReadProfileInt("PollFullScreen", m_pollFullScreen);
    m_onlyPollConsole = ReadProfileInt("OnlyPollConsole", m_onlyPollConsole);
    m_onlyPollOnEvent = ReadProfileInt("OnlyPollOnEvent", m_onlyPollOnEvent);
    m_useTimer = ReadProfileInt("UseTimer", m_useTimer);
    m_useDeferred = ReadProfileInt("UseDeferred", m_useDeferred);
    m_colordepth15bit = ReadProfileInt("Colordepth15bit", m_colordepth15bit);
    m_notifyViewers = ReadProfileInt("NotifyViewers", m_notifyViewers);
    m_sharePrimary = ReadProfileInt("SharePrimary", m_sharePrimary);
}

// A Password value that is not exactly 8 bytes is damaged; it is ignored like
// a missing one, so the empty password (and with it the refusal of viewers
// while a password is required) stays in force.
void zebProperties::LoadPassword() {
    char probe[2];
    if (PrfQueryProfileString(Application, "Password", "", probe, sizeof probe) < 2) return;  // missing
    uint8_t stored[zebPasswd::Size];
    if (ReadStoredPassword(stored)) {
        memcpy(m_password, stored, sizeof m_password);
    } else {
        theLog.Print(0, "zebproperties : stored Password is not 16 hex digits - ignored\n");
    }
    memset(stored, 0, sizeof stored);
}

bool zebProperties::ReadStoredPassword(uint8_t password[8]) {
    size_t size = zebPasswd::Size;
    return PrfQueryProfileData(Application, "Password", password, &size) && size == zebPasswd::Size;
}

void zebProperties::ApplySettings() {
    m_server->SetQuerySetting(m_querySetting);
    m_server->SetQueryTimeout(m_queryTimeout);
    m_server->SetIdleTimeout(m_idleTimeout);
    if (m_socketConnect == 0) m_server->EnableSocketConnect(false);
    m_server->EnableHTTPConnect(m_httpConnect != 0);
    if (m_inputsEnabled == 0) m_server->SetInputsEnabled(false);
    m_server->SetPassword(m_password);
    m_server->SetAutoPortSelect(m_autoPortSelect != 0);
    if (m_autoPortSelect == 0) m_server->SetPortNumber(m_portNumber);
    m_server->EnableSocketConnect(m_socketConnect != 0);
    m_server->SetInputsEnabled(m_inputsEnabled != 0);
    m_server->SetLockSetting(m_lockSetting);
    m_server->SetPollUnderCursor(m_pollUnderCursor != 0);
    m_server->SetPollForeground(m_pollForeground != 0);
    m_server->SetPollFullScreen(m_pollFullScreen != 0);
    m_server->SetOnlyPollConsole(m_onlyPollConsole != 0);
    m_server->SetOnlyPollOnEvent(m_onlyPollOnEvent != 0);
    m_server->SetUseTimer(m_useTimer != 0);
    m_server->SetUseDeferred(m_useDeferred != 0);
    m_server->SetColordepth15bit(m_colordepth15bit != 0);
    m_server->SetNotifyViewers(m_notifyViewers != 0);
    m_server->SetSharePrimary(m_sharePrimary != 0);
}

void zebProperties::SaveSettings() {
    if (m_allowProperties == 0) {
        theLog.Print(9, "zebproperties : AllowProperties is 0 - settings not saved\n");
        return;
    }
    theLog.Print(9, "zebproperties : saving current settings to registry\n");
    zebServer& server = *m_server;
    WriteInt("SocketConnect", server.SocketConnectEnabled() ? 1 : 0);
    WriteInt("HTTPConnect", server.HTTPConnectEnabled() ? 1 : 0);
    WriteInt("AutoPortSelect", server.AutoPortSelect() ? 1 : 0);
    if (!server.AutoPortSelect()) WriteInt("PortNumber", server.PortNumber());
    WriteInt("InputsEnabled", server.InputsEnabled() ? 1 : 0);
    WriteInt("IdleTimeout", server.IdleTimeout());
    WriteInt("QuerySetting", server.QuerySetting());
    WriteInt("QueryTimeout", server.QueryTimeout());
    WriteInt("LockSetting", server.LockSetting());
    uint8_t password[zebPasswd::Size];
    server.GetPassword(password);
    PrfWriteProfileData(Application, "Password", password, sizeof password);
    WriteInt("PollUnderCursor", server.PollUnderCursor() ? 1 : 0);
    WriteInt("PollForeground", server.PollForeground() ? 1 : 0);
    WriteInt("PollFullScreen", server.PollFullScreen() ? 1 : 0);
    WriteInt("OnlyPollConsole", server.OnlyPollConsole() ? 1 : 0);
    WriteInt("OnlyPollOnEvent", server.OnlyPollOnEvent() ? 1 : 0);
    WriteInt("UseTimer", server.UseTimer() ? 1 : 0);
    WriteInt("UseDeferred", server.UseDeferred() ? 1 : 0);
    WriteInt("AuthRequired", server.AuthRequired() ? 1 : 0);
    PrfWriteProfileString(Application, "AuthHosts", server.AuthHosts().c_str());
    WriteInt("LogLevel", theLog.GetLevel());
    PrfWriteProfileString(Application, "LogFilename", theLog.GetFile() ? theLog.GetFile() : "");
    WriteInt("LogAppend", theLog.GetAppend() ? 1 : 0);
    WriteInt("Logging", theLog.IsToFile() ? 1 : 0);
    WriteInt("Colordepth15bit", server.Colordepth15bit() ? 1 : 0);
    WriteInt("NotifyViewers", server.NotifyViewers() ? 1 : 0);
    WriteInt("SharePrimary", server.SharePrimary() ? 1 : 0);
}

// The server pointer is set first because loading writes to it at once. With a password present
// there is nothing more to do. Without one, AllowProperties and AuthRequired decide: 0 and 0 warns
// and goes on, 0 and 1 reports and quits, 1 and 1 opens the properties, 1 and 0 goes on silently.
// The result is true in each case.
bool zebProperties::Init(zebServer* server) {
    m_server = server;
    LoadSettings();
    uint8_t stored[zebPasswd::Size];
    m_server->GetPassword(stored);
    zebPasswd::ClearText text = zebPasswd::ToText(stored);  // wiped and freed on return
    if (!text.empty()) return true;
    bool authRequired = m_server->AuthRequired();
    if (m_allowProperties == 0 && !authRequired) {
        WinMessageBox("WARNING : This machine has been preconfigured to allow un-authenticated\n"
                      "connections to be accepted and to prevent users from enabling authentication.",
                      kErrorCaption, MsgBoxKind::Error);
    } else if (m_allowProperties == 0) {
        WinMessageBox("No password has been set & this machine has been preconfigured to prevent users from "
                      "setting their own.\nYou must contact a System Administrator to configure QUIRN properly.",
                      kErrorCaption, MsgBoxKind::Error);
        // A password is required and the user may not set one, so the program is asked to end. The
        // message acts once the message loop runs; a thread without a queue gets none.
        if (pm::HMQ queue = pm::WinQueryQueue()) pm::WinPostQueueMsg(queue, pm::WM_QUIT, 0, 0);
    } else if (authRequired) {
        ShowDialog(true);
    }
    return true;
}

// An installed dialog takes over completely, including calls with show false, and then has to make
// the checks for AllowProperties and an open dialog itself. The rest is the path without a window.
void zebProperties::ShowDialog(bool show) {
    if (zebPropertiesDialog dialog = installedDialog.load()) {
        dialog(*this, show);
        return;
    }
    if (!show) return;
    if (m_allowProperties == 0) {
        WinMessageBox("This machine has been preconfigured with QUIRN settings, which cannot be overridden by "
                      "individual users.  The preconfigured settings may be modified only by a System "
                      "Administrator.",
                      kErrorCaption, MsgBoxKind::Error);
        return;
    }
    if (m_dialogOpen == 1) return;
    // Without the notebook, showing the properties re-reads the profile, so
    // a password stored by quirnpasswd takes effect; until one exists the
    // program keeps running and refuses every viewer.
    theLog.Print(9, "zebproperties : show Properties\n");
    // Loads everything again, not just the password, so settings changed in the server since the
    // last save are replaced by the profile's values.
    LoadSettings();
    uint8_t stored[zebPasswd::Size];
    m_server->GetPassword(stored);
    if (!zebPasswd::ToText(stored).empty() || !m_server->AuthRequired()) return;
    theLog.Print(0, "zebproperties : warning - empty password\n");
    WinMessageBox("WARNING : Running QUIRN without setting a password is a dangerous security risk!\n"
                  "Until you set a password, QUIRN will not accept incoming connections.",
                  "QUIRN Warning", MsgBoxKind::Warning);
    // Repeated on the terminal with the way out, since without the notebook the password has to be
    // stored by another program and loaded afterwards.
    fprintf(stderr, "quirn: store a password with quirnpasswd, then run \"quirn -settings\" to load it\n");
}
