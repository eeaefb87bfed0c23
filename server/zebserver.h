// zebServer: the one central object of QUIRN. It owns the RFB listener, the
// desktop (which exists exactly while at least one viewer has finished its
// handshake) and every client; it keeps the client registry, holds the
// server-wide settings, answers the admission questions of the handshake and
// fans screen changes out to every authorised client.
//
//   zebServer server;
//   server.SetPassword(obfuscated);
//   server.EnableSocketConnect(true);       // listens on 5900 + display
//   ...
//   // destruction stops the listener, closes every viewer and waits for
//   // every client thread to remove itself before it returns
//
// Every operation may be called from any thread. Lock order: the desktop lock
// before the clients lock, the clients lock before the update lock (checked
// by ClientsLock). The desktop thread fans changes out while it holds the
// update lock, so what it reads there (the authorised clients and their
// table entries) changes only under both locks and is read under either.
// Plain setting getters and setters take no lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <omnithread.h>
#include <string>
#include <vector>

#include "encoding/pixelformat.h"
#include "encoding/rfbregion_x11.h"
#include "desktop/zebdesktop.h"
#include "desktop/zebdesktopaccess.h"
#include "encoding/updatetracker.h"
#include "http/zebhttpconnect.h"
#include "platform/pmwin.h"
#include "platform/screenlayout.h"
#include "server/zebclientheld.h"
#include "server/zebclientslock.h"
#include "server/zebsecurity.h"

class RecursiveMutex;
class VSocket;
class zebBuffer;
class zebClient;
class zebSockConnect;
class zebServer;
struct zebSizeRequest;
enum class zebSizeStatus : uint16_t;

using zebClientId = int16_t;

// How far a connection that has not authenticated has come. Only one that
// has shown nothing yet may be closed to make room for a newcomer, which has
// shown nothing either.
enum class zebHandshakeStage : uint8_t {
    AwaitingVersion,     // nothing received yet
    VersionReceived,     // the server decides how to go on
    AwaitingResponse,    // the challenge is out; a person may be typing
    AwaitingAcceptance,  // the local user is asked
};

// Client notifications posted to every registered window, both parameters 0.
constexpr pm::ULONG WM_ZEB_CLIENT_ADDED = 0x1001;
constexpr pm::ULONG WM_ZEB_CLIENT_AUTHENTICATED = 0x1002;
constexpr pm::ULONG WM_ZEB_CLIENT_REMOVED = 0x1003;
// The tray window's Close command (WM_COMMAND first parameter).
constexpr pm::MPARAM WM_ZEB_TRAY_CLOSE = 6;

// Where a viewer's keyboard and pointer events go. The default forwards to
// the hook library's injection (hooks/quirnhooks.h) and the keyboard mapper.
class zebInputSink {
public:
    virtual ~zebInputSink() = default;
    // flags: 1 move, 2/4 button 1 down/up, 8/16 button 2, 32/64 button 3,
    // 0x80/0x100 up to 0x8000/0x10000 X buttons 4 to 8; y in desktop
    // coordinates (origin bottom-left).
    virtual void MouseEvent(uint32_t flags, int32_t x, int32_t y) = 0;
    virtual void KeyEvent(uint32_t keysym, bool down) = 0;
    // The key an XT scan code names (0xE0-prefixed keys as 0x80 | code),
    // typed by its place so the desktop's layout decides the character;
    // keysym is the viewer's reading of it. False when the keysym must be
    // typed instead; sinks without keys by place leave it so.
    virtual bool ScanCodeEvent(uint32_t scanCode, uint32_t keysym, bool down) {
        (void)scanCode, (void)keysym, (void)down;
        return false;
    }
    // Whether the desktop's left and right buttons are swapped.
    virtual bool ButtonsSwapped() = 0;
    // The desktop height used to turn framebuffer y into desktop y.
    virtual int ScreenHeight() = 0;
};
// Injects through the hook library and the keyboard mapper.
zebInputSink& zebDefaultInputSink();

// Asks the local user whether a viewer from the given address may connect;
// true only when the user accepted within the time-out (seconds). The asker
// polls peerGone while it waits: a viewer that hangs up withdraws its
// question, and the answer is then false.
using zebAcceptQuery = bool (*)(const char* peer, int timeoutSeconds, const std::function<bool()>& peerGone);

// Calendar seconds; replaceable so that the connection-attempt rules can be
// tested without waiting.
using zebClock = time_t (*)();

class zebServer : public zebDesktopHost, public zebHTTPHost {
public:
    // Fans screen changes out to every authorised client's tracker.
    class ServerUpdateTracker : public rfb::UpdateTracker {
    public:
        explicit ServerUpdateTracker(zebServer* server = nullptr) : m_server(server) {}
        ~ServerUpdateTracker() override = default;
        void mark_changed(const rfb::Region& region) override;
        void mark_copied(const rfb::Region& dest, const Point& delta) override;
        virtual void SetServer(zebServer* server) { m_server = server; }

    private:
        zebServer* m_server;
    };

    static constexpr int MaxClients = 128;  // ids 1..127; 0 is never handed out
    // How many of the slots connections may hold before they authenticate,
    // in all and from one address.
    static constexpr size_t MaxUnauthClients = 32;
    static constexpr size_t MaxUnauthClientsPerHost = 8;

    zebServer();
    ~zebServer() override;
    zebServer(const zebServer&) = delete;
    zebServer& operator=(const zebServer&) = delete;

    // --- client registry ---
    // Takes ownership of the socket in every case; returns the id or -1.
    int AddClient(VSocket* socket, bool authenticated, bool shared) override;
    virtual int AddClient(VSocket* socket, bool authenticated, bool shared, bool keyboardEnabled,
                          bool pointerEnabled);
    virtual bool Authenticated(zebClientId id);
    virtual void KillClient(zebClientId id);
    virtual int AuthClientCount();
    virtual int UnauthClientCount();
    void KillAuthClients() override;
    virtual void WaitUntilNoAuthClients();
    virtual void KillUnauthClients();
    virtual void WaitUntilNoUnauthClients();
    bool AnyClientWaiting() override;
    bool AnyRemoteInput() override;
    bool AnyClientTakesCopies() override;
    virtual zebClient* GetClient(zebClientId id);
    virtual std::vector<zebClientId> AuthClientList();
    virtual void SetClientKeyboard(zebClientId id, bool enabled);
    virtual void SetClientPointer(zebClientId id, bool enabled);
    virtual bool ClientKeyboard(zebClientId id);
    virtual bool ClientPointer(zebClientId id);
    // The client's peer address; empty when the id has no client.
    virtual std::string ClientName(zebClientId id);
    // When the client was authenticated (the server's clock); 0 when the id
    // has no authenticated client.
    virtual time_t ClientAuthTime(zebClientId id);
    virtual void RemoveClient(zebClientId id);

    // --- notifications ---
    virtual bool AddNotifyWindow(pm::HWND window);
    // Run once, with the first window that registers for the notices (the
    // program publishes itself to its commands then); set before that.
    void SetFirstNotifyWindowHook(std::function<void(pm::HWND)> hook) { m_firstNotifyWindowHook = std::move(hook); }
    virtual bool RemoveNotifyWindow(pm::HWND window);
    virtual void PostNotify(pm::ULONG message, pm::MPARAM mp1, pm::MPARAM mp2);

    // --- desktop fan-out ---
    rfb::UpdateTracker& GetUpdateTracker() override { return m_updateTracker; }
    void NotifyPointerMoved() override;
    bool AnyClientDrawsPointer() override;
    void NotifyPointerShapeChanged() override;
    void NotifyPointerOverlayMoved() override;
    void SendClipboardText(const char* text) override;
    void SendClipboardUnicode(const char* utf8) override;
    void NotifyPaletteChanged() override;
    void NotifyLocalFormatChanged() override;
    // The X screen has a new size: viewers that follow sizes are told it
    // (zebserver_resize.cpp), the others are closed.
    void ScreenResized() override;
    // A viewer's request for a new size; true in *followed when the answer
    // goes out with the new size, once the X screen has it.
    zebSizeStatus ResizeDesktop(zebClientId id, const zebSizeRequest& request, bool* followed);
    // The screen's size and monitors as last read (read again after each
    // change of size).
    ScreenLayout CurrentScreenLayout();
    // The layout last read, without reading it (empty when none was): for
    // callers under the update lock, which must not wait for the X server
    // or take the desktop lock.
    ScreenLayout LastScreenLayout();
    // Whether viewers may change the desktop's size (an administrator's
    // setting, off by default).
    void SetAllowDesktopResize(bool on) { m_allowDesktopResize = on; }
    bool AllowDesktopResize() { return m_allowDesktopResize; }
    virtual void SetLocalClipboard(const char* text);
    // A viewer's UTF-8 text (LF line ends) into the desktop clipboard.
    virtual void SetLocalClipboardUnicode(const char* utf8);
    virtual void SetSharePrimary(bool on) { m_sharePrimary = on; }
    bool SharePrimary() override { return m_sharePrimary; }
    // The desktop thread's requests to the program around it.
    void InstallHooks(pm::HMQ queue) override;
    void RemoveHooks() override;
    void DisplayLost() override;
    void ReleaseModifierKeys() override;

    // --- polling settings (read by the desktop thread) ---
    virtual void SetPollUnderCursor(bool on) { m_pollUnderCursor = on; }
    bool PollUnderCursor() override { return m_pollUnderCursor; }
    virtual void SetPollForeground(bool on) { m_pollForeground = on; }
    bool PollForeground() override { return m_pollForeground; }
    virtual void SetPollFullScreen(bool on) { m_pollFullScreen = on; }
    bool PollFullScreen() override { return m_pollFullScreen; }
    virtual void SetOnlyPollConsole(bool on) { m_pollConsoleOnly = on; }
    bool OnlyPollConsole() override { return m_pollConsoleOnly; }
    virtual void SetOnlyPollOnEvent(bool on) { m_pollOnEventOnly = on; }
    bool OnlyPollOnEvent() override { return m_pollOnEventOnly; }

    // --- listener, port, HTTP ---
    virtual void SetPortNumber(int port);
    int PortNumber() override { return m_port; }
    virtual void SetAutoPortSelect(bool on);
    virtual bool AutoPortSelect() { return m_autoPort; }
    virtual bool EnableSocketConnect(bool on);
    bool SocketConnectEnabled() override;
    // True after the last attempt to start the listener found no port to
    // listen on (the user was told); start-up then ends with an error.
    bool ListenerFailed() { return m_listenerFailed; }
    virtual bool SetLoopbackOnly(bool on);
    bool LoopbackOnly() override { return m_loopbackOnly; }
    // One numeric address to listen on instead of every one; empty for all.
    // A running listener moves there at once.
    virtual bool SetListenAddress(const std::string& address);
    std::string ListenAddress() override;
    virtual bool EnableHTTPConnect(bool on);
    virtual bool HTTPConnectEnabled() { return m_httpEnabled; }
    void GetScreenInfo(int& width, int& height, int& bitsPerPixel) override;
    // The port the HTTP server listens on while it runs, 0 otherwise.
    virtual int HTTPPort();

    // --- admission ---
    virtual void SetPassword(const uint8_t password[8]);
    virtual void GetPassword(uint8_t password[8]);
    virtual void SetAuthRequired(bool on) { m_authRequired = on; }
    virtual bool AuthRequired() { return m_authRequired; }
    virtual void SetAuthHosts(const char* hosts);
    virtual std::string AuthHosts();
    // 0 accept, 1 query, 2 reject.
    virtual int VerifyHost(const char* host);
    // The same, telling whether a rejection is the address's block.
    int VerifyHost(const char* host, bool* blocked);
    virtual void AddConnectAttempt(const char* host);
    virtual void ClearConnectAttempts(const char* host);
    virtual void SetQuerySetting(int setting) { m_querySetting = setting; }
    virtual int QuerySetting() { return m_querySetting; }
    virtual void SetQueryTimeout(int seconds) { m_queryTimeout = seconds; }
    virtual int QueryTimeout() { return m_queryTimeout; }
    virtual void SetAllowLoopback(bool on) { m_allowLoopback = on; }
    virtual bool AllowLoopback() { return m_allowLoopback; }
    virtual void SetConnectPriority(int priority) { m_connectPriority = priority; }
    virtual int ConnectPriority() { return m_connectPriority; }
    // The version announced, the security types offered and the certificate;
    // read once by each handshake, so a change holds for the next viewer.
    void SetSecurity(const zebSecuritySettings& settings) {
        std::lock_guard<std::mutex> lock(m_securityLock);
        m_security = settings;
    }
    zebSecuritySettings Security() {
        std::lock_guard<std::mutex> lock(m_securityLock);
        return m_security;
    }
    // HTTPS on the HTTP port presents the RFB port's certificate.
    std::shared_ptr<const VSocketTlsCredentials> HTTPCredentials() override { return Security().credentials; }
    virtual void SetInputsEnabled(bool on) { m_inputsEnabled = on; }
    virtual bool InputsEnabled() { return m_inputsEnabled; }

    // --- other settings ---
    virtual void SetLockSetting(int setting) { m_lockSetting = setting; }
    virtual int LockSetting() { return m_lockSetting; }
    virtual void SetIdleTimeout(int seconds) { m_idleTimeout = seconds; }
    virtual int IdleTimeout() { return m_idleTimeout; }
    virtual void SetUseTimer(bool on) { m_useTimer = on; }
    virtual bool UseTimer() { return m_useTimer; }
    virtual void SetUseDeferred(bool on) { m_useDeferred = on; }
    virtual bool UseDeferred() { return m_useDeferred; }
    virtual void SetColordepth15bit(bool on) { m_colordepth15bit = on; }
    bool Colordepth15bit() override { return m_colordepth15bit; }
    // Whether the person at the desktop is told when viewers come and go.
    virtual void SetNotifyViewers(bool on) { m_notifyViewers = on; }
    virtual bool NotifyViewers() { return m_notifyViewers; }

    // --- seams for tests: set before any viewer connects. By default the
    // server shares the X screen and injects through the hook library. ---
    void SetDesktopFactory(zebDesktopFactory factory) { m_desktopFactory = factory; }
    void SetInputSink(zebInputSink* sink) { m_inputSink = sink; }
    zebInputSink& InputSink() { return *m_inputSink; }
    zebHeldInput& HeldInput() { return m_heldInput; }
    void SetAcceptQuery(zebAcceptQuery query) { m_acceptQuery = query; }
    zebAcceptQuery AcceptQuery() { return m_acceptQuery; }
    void SetClock(zebClock clock) { m_clock = clock; }
    // Where the screen layout is read; false makes the desktop's own size
    // the one screen (what a test's picture desktop has).
    using zebLayoutQuery = bool (*)(ScreenLayout& layout);
    void SetLayoutQuery(zebLayoutQuery query) { m_layoutQuery = query; }
    // What carries out a viewer's request for a size on the X screen.
    using zebScreenResizer = ScreenResize (*)(int width, int height);
    void SetScreenResizer(zebScreenResizer resizer) { m_screenResizer = resizer; }
    // How long a handshake may stall before its connection is closed.
    void SetHandshakeTimeout(unsigned milliseconds) { m_handshakeTimeoutMs = milliseconds; }
    unsigned HandshakeTimeout() { return m_handshakeTimeoutMs; }
    // How long the HTTP server waits for a request; used when it next starts.
    void SetHTTPTimeout(unsigned milliseconds) { m_httpTimeoutMs = milliseconds; }
    // Receives WebSocket upgrade requests on the HTTP port; used when the
    // HTTP server next starts.
    void SetHTTPUpgradeHandler(zebHTTPUpgradeHandler handler) { m_httpUpgradeHandler = std::move(handler); }

private:
    void LogViewerAddress(int httpPort);
    struct ConnectAttempt {
        std::string host;
        time_t expiry = 0;
        uint32_t failures = 0;
        bool blocked = false;
        bool released = false;  // unblocked; the host's next attempt is not counted
    };
    // What a connection's attempt did to its host's record, so that it can
    // be taken back.
    enum class AttemptEffect : uint8_t { None, Counted, TookRelease };
    struct Admission {
        zebHandshakeStage stage = zebHandshakeStage::AwaitingVersion;
        AttemptEffect attempt = AttemptEffect::None;
    };

    void PostNotifyLocked(pm::ULONG message, pm::MPARAM mp1, pm::MPARAM mp2);
    bool AgeAttemptsLocked(const char* host);
    AttemptEffect AddConnectAttemptLocked(const std::string& host);
    void WithdrawConnectAttemptLocked(const std::string& host, AttemptEffect effect);
    int FilterVerdictLocked(const char* host);
    // False when the newcomer must go instead: every connection it may
    // displace has come further than it has.
    bool MakeRoomForNewcomerLocked(const std::string& host);
    void DismissLocked(zebClientId id);
    // Logs and closes a newcomer there is no room for; returns AddClient's -1.
    int RefuseCrowded(VSocket* socket);
    bool StartListener();
    void ReportNoListener();
    void LogListening();
    std::vector<std::string> ListenedAddresses();
    bool AttachDesktop(zebClient* client);
    void KillListLocked(const std::vector<zebClientId>& list, const char* message);
    void WaitUntilEmpty(const std::vector<zebClientId>& list);
    std::unique_ptr<zebDesktopAccess> MakeDesktop();
    time_t Now();

    friend class zebClientThread;
    // The client thread's attempt. A connection closed to make room for
    // another has not failed: its attempt is never counted, or taken back
    // when it was, so that it adds nothing to the blocking of its address.
    void CountConnectAttempt(zebClientId id, const char* host);
    void SetHandshakeStage(zebClientId id, zebHandshakeStage stage);
    // Counted by every client thread from its start to its very end, so that
    // destruction also outlasts the threads' last steps after RemoveClient.
    void ClientThreadEnded();

    ServerUpdateTracker m_updateTracker;
    // Read by the HTTP thread (SocketConnectEnabled) while the owner changes it.
    std::atomic<zebSockConnect*> m_listener{nullptr};
    zebHTTPConnect* m_http = nullptr;
    std::atomic<bool> m_httpEnabled{false};
    unsigned m_httpTimeoutMs = zebHTTPConnect::DefaultTimeoutMs;
    zebHTTPUpgradeHandler m_httpUpgradeHandler;
    std::unique_ptr<zebDesktopAccess> m_desktop;

    std::atomic<int> m_port{5900};
    std::atomic<bool> m_autoPort{true};
    std::atomic<bool> m_listenerFailed{false};
    // Why the listener last failed to start (EADDRINUSE: the port was taken).
    int m_listenerError = 0;
    uint8_t m_password[8];
    std::atomic<bool> m_authRequired{true};
    std::atomic<bool> m_allowLoopback{false};
    std::atomic<bool> m_loopbackOnly{false};
    std::mutex m_listenAddressLock;
    std::string m_listenAddress;
    std::unique_ptr<std::string> m_authHosts;
    std::mutex m_securityLock;
    zebSecuritySettings m_security;
    std::atomic<bool> m_inputsEnabled{true};
    std::atomic<int> m_lockSetting{0};
    std::atomic<int> m_connectPriority{0};
    std::atomic<int> m_querySetting{2};
    std::atomic<int> m_queryTimeout{10};
    std::atomic<int> m_idleTimeout{0};
    std::atomic<bool> m_pollFullScreen{false};
    std::atomic<bool> m_pollForeground{false};
    std::atomic<bool> m_pollUnderCursor{true};
    std::atomic<bool> m_pollOnEventOnly{false};
    std::atomic<bool> m_pollConsoleOnly{true};
    std::atomic<bool> m_useTimer{true};
    std::atomic<bool> m_useDeferred{false};
    std::atomic<bool> m_colordepth15bit{false};
    std::atomic<bool> m_notifyViewers{true};
    std::atomic<bool> m_sharePrimary{true};
    std::atomic<bool> m_allowDesktopResize{false};
    // The viewer whose request the next change of size answers; 0 for none.
    std::atomic<zebClientId> m_resizeRequester{0};
    std::mutex m_layoutMutex;
    ScreenLayout m_screenLayout;
    bool m_layoutKnown = false;
    zebLayoutQuery m_layoutQuery = QueryScreenLayout;
    zebScreenResizer m_screenResizer = ResizeScreen;

    std::vector<ConnectAttempt> m_attempts;  // newest first
    std::vector<zebClientId> m_unauthClients;
    // Changed under the clients lock and the update lock together.
    std::vector<zebClientId> m_authClients;
    // Unauthorised clients already told to go, no longer counted as waiting.
    std::vector<zebClientId> m_dismissedClients;
    zebClient* m_clientTable[MaxClients] = {};
    Admission m_admission[MaxClients];  // of the unauthorised clients
    time_t m_authTime[MaxClients] = {};  // of the authorised clients
    const zebClientId m_idSearchStart = 0;
    omni_mutex m_clientsLock;
    omni_mutex m_desktopLock;
    omni_condition m_clientsGone;
    std::vector<pm::HWND> m_notifyWindows;
    std::function<void(pm::HWND)> m_firstNotifyWindowHook;
    int m_liveClientThreads = 0;

    zebDesktopFactory m_desktopFactory;
    zebInputSink* m_inputSink;
    zebHeldInput m_heldInput;
    zebAcceptQuery m_acceptQuery = nullptr;
    zebClock m_clock;
    std::atomic<unsigned> m_handshakeTimeoutMs{30000};
};
