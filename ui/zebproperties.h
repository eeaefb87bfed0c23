// The settings store: every persistent setting of QUIRN lives in the
// "QX_QUIRND" section of the user's profile (platform/profile.h). This object
// loads that section and pushes it into the server in a fixed order, writes
// the server's current values back when the user confirms the properties
// notebook, and checks at start-up that a password exists when one is
// required.
//
//   zebProperties properties;
//   properties.Init(&server);   // load, apply, check the password
//   ...
//   properties.SaveSettings();  // after the notebook's OK
//
// The administrator keys LoopbackOnly, ListenAddress, AllowLoopback,
// ConnectPriority, AllowProperties and PasswordKey are read but never
// written; AllowProperties = 0 locks the user out of the notebook and stops
// every write. The first five may also be set in the machine-wide file
// (PrfMachineProfilePath), whose values win over the user's. PasswordKey (16 hexadecimal digits, default 5B049621C8114281) is the
// key that obfuscates the stored Password: changing it makes every stored
// Password unreadable until it is stored again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class VSocketTlsCredentials;
class zebServer;
class zebProperties;

// The properties notebook, installed by the user interface; it then carries
// out ShowDialog completely. Without one, ShowDialog re-reads the profile and,
// while a required password is missing, says on standard error how to set one.
using zebPropertiesDialog = void (*)(zebProperties& properties, bool show);

class zebProperties {
public:
    static constexpr const char* Application = "QX_QUIRND";

    zebProperties();
    ~zebProperties() = default;
    zebProperties(const zebProperties&) = delete;
    zebProperties& operator=(const zebProperties&) = delete;

    // Readers of single keys, usable before any object exists.
    static int32_t ReadProfileInt(const char* key, int32_t defaultValue);
    // The text under the key, or null when it is missing or empty.
    static std::unique_ptr<char[]> ReadProfileString(const char* key);
    // An administrator text key: the machine-wide file's value where it has
    // the key, otherwise the user's; empty when neither has it.
    static std::string ReadAdministratorString(const char* key);
    // Reads PasswordKey and makes it the obfuscation key (default when it is
    // missing or not 16 hexadecimal digits).
    static void LoadPasswordKey();
    // The stored Password as the profile holds it (obfuscated); false when it
    // is missing or not 8 bytes.
    static bool ReadStoredPassword(uint8_t password[8]);
    // The SHA-256 fingerprint of the TLS certificate in force, as the log
    // gives it; empty when there is none.
    static std::string CertificateFingerprint();

    // Viewers connect to the RFB port and browsers to the port 100 below it;
    // both must be TCP ports (1-65535), or the socket would listen on the
    // number cut to 16 bits while the log names another.
    static constexpr int FirstUsablePort = 1 + 100;
    static constexpr int LastUsablePort = 65535;
    static bool PortNumberUsable(int32_t rfbPort) {
        return rfbPort >= FirstUsablePort && rfbPort <= LastUsablePort;
    }

    bool Init(zebServer* server);
    void LoadSettings();
    void ApplySettings();
    void SaveSettings();
    void ShowDialog(bool show);

    static void SetDialog(zebPropertiesDialog dialog);

    zebServer* Server() const { return m_server; }
    bool AllowProperties() const { return m_allowProperties != 0; }
    // Flags the notebook keeps while it runs.
    bool DialogOpen() const { return m_dialogOpen != 0; }
    void SetDialogOpen(bool open) { m_dialogOpen = open ? 1 : 0; }
    bool DialogEnded() const { return m_dialogEnded != 0; }
    void SetDialogEnded(bool ended) { m_dialogEnded = ended ? 1 : 0; }

private:
    void LoadMachineSettings();
    void ResetUserSettings();
    void LoadUserSettings();
    void LoadPassword();
    // zebproperties_security.cpp
    void LoadSecuritySettings();
    std::shared_ptr<const VSocketTlsCredentials> LoadCertificate();

    zebServer* m_server = nullptr;
    int32_t m_allowProperties = 1;
    int32_t m_dialogEnded = 0;
    int32_t m_dialogOpen = 0;

    int32_t m_socketConnect = 1;
    int32_t m_httpConnect = 1;
    int32_t m_autoPortSelect = 1;
    int32_t m_portNumber = 5900;
    uint8_t m_password[8] = {};
    int32_t m_querySetting = 2;
    int32_t m_queryTimeout = 10;
    int32_t m_idleTimeout = 0;
    int32_t m_inputsEnabled = 1;
    int32_t m_lockSetting = -1;
    int32_t m_pollUnderCursor = 0;
    int32_t m_pollForeground = 1;
    int32_t m_pollFullScreen = 0;
    int32_t m_onlyPollConsole = 1;
    int32_t m_onlyPollOnEvent = 0;
    int32_t m_useTimer = 1;
    int32_t m_useDeferred = 0;
    int32_t m_colordepth15bit = 0;
    int32_t m_notifyViewers = 1;
    int32_t m_sharePrimary = 1;  // text selected on the desktop reaches viewers
};
