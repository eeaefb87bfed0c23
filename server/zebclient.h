// zebClient: one RFB connection (3.3, 3.7 or 3.8). Its detached client thread
// (zebClientThread) runs the handshake and then reads the viewer's messages;
// its joinable update thread (zebClientUpdateThread) waits until something
// the viewer asked for has changed and sends FramebufferUpdates,
// ServerCutText and colour maps. Only the update thread writes to the socket
// after ServerInit, so messages never interleave.
//
// The client thread owns the client: when the connection ends it stops the
// update thread, removes the client from the server's registry and deletes
// it. Kill() may be called from any thread and never waits: it shuts the
// socket down, which makes the client thread's read fail.
//
// Update lock: the desktop's recursive update mutex, shared by every client.
// It guards the tracker, the requested region, the pointer and palette flags,
// the clipboard text, the protocol-disable count and the update thread's
// state. Encoding and sending run without it. The encoder's formats and
// choice change only under it: by the client thread while the update thread
// is paused (DisableProtocol), and by the update thread itself before it
// copies pixels, when the desktop's format has changed. Nobody else waits
// for the update thread, which may be stuck on a viewer that stopped reading.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <omnithread.h>
#include <string>
#include <vector>

#include "encoding/rfbregion_x11.h"
#include "encoding/updatetracker.h"
#include "encoding/zebencodemgr.h"
#include "encoding/zeblinkquality.h"
#include "encoding/zebpacing.h"
#include "platform/recursivemutex.h"
#include "platform/zeblog.h"
#include "server/zebclient_clipboard.h"
#include "server/zebclientkeys.h"
#include "server/zebdesktopsize.h"
#include "server/zebclient_cursor.h"
#include "server/zebpasswd.h"
#include "server/zebserver.h"

class VSocket;
class zebBuffer;
class zebClientThread;
class zebClientUpdateThread;

class zebClient {
public:
    // Holds the changes waiting for this client; every new change wakes the
    // client's update thread.
    class ClientUpdateTracker : public rfb::SimpleUpdateTracker {
    public:
        explicit ClientUpdateTracker(zebClient* owner)
            : rfb::SimpleUpdateTracker(false), m_owner(owner) {}
        void mark_changed(const rfb::Region& region) override;
        void mark_copied(const rfb::Region& dest, const Point& delta) override;

    private:
        zebClient* m_owner;
    };

    zebClient();
    virtual ~zebClient();
    zebClient(const zebClient&) = delete;
    zebClient& operator=(const zebClient&) = delete;

    virtual bool Init(zebServer* server, VSocket* socket, bool authenticated, bool shared, zebClientId id);
    virtual bool Kill();
    // Connects the client to the desktop's framebuffer and update mutex.
    virtual void AttachFramebuffer(zebDesktopAccess& desktop);
    virtual void NotifyPointerMoved();
    virtual void QueueClipboardText(const char* text);
    // The same change as UTF-8, for a viewer of the extended clipboard.
    void QueueClipboardUnicode(const char* utf8);
    virtual void NotifyPaletteChanged();
    virtual void NotifyLocalFormatChanged();
    virtual bool IsWaitingForUpdate();
    // The viewer listed CopyRect.
    virtual bool TakesCopies();
    virtual bool TakeRemoteEvent();
    virtual RecursiveMutex& GetUpdateLock() { return *m_updateLock; }
    virtual void EnableKeyboard(bool on) { m_keyboardEnabled = on; }
    virtual void EnablePointer(bool on) { m_pointerEnabled = on; }
    virtual bool KeyboardEnabled() { return m_keyboardEnabled; }
    virtual bool PointerEnabled() { return m_pointerEnabled; }
    virtual const char* GetName() { return m_name.c_str(); }
    // The peer's address and port ("192.0.2.7:51234"), for the log.
    const char* GetPeer() const { return m_peer.c_str(); }
    virtual zebClientId GetId() { return m_id; }
    virtual void DisableProtocol();
    virtual void EnableProtocol();
    // The X screen has a new size (desktop thread): a viewer that follows
    // sizes is told it, then sent the whole screen; false for one that
    // does not, which cannot go on.
    bool FollowScreenSize(const zebSizeAnswer& answer);
    // The viewer draws the pointer itself (update lock held).
    virtual bool DrawsPointer() const;
    // The desktop's pointer picture changed (update lock held).
    virtual void NotifyPointerShapeChanged();
    // The pointer drawn into this viewer's snapshots moved (update lock held).
    virtual void NotifyPointerOverlayMoved();

private:
    friend class zebClientThread;
    friend class zebClientUpdateThread;
    friend class zebServer::ServerUpdateTracker;

    // With the update lock held: start the update thread if there is none
    // yet, then signal it.
    void WakeUpdateThread();
    // Stops and joins the update thread; no new one may start afterwards.
    void StopUpdateThread();
    // With the update lock held: wakes the update thread and waits until it
    // has come back to its waiting point.
    void SyncUpdateThread(bool enabled);
    bool HasRequestedChange() const;
    void AddPointerAreas(rfb::SimpleUpdateTracker& update);
    // confirmKeys: the update starts with the extended key events' confirmation.
    bool SendUpdate(rfb::SimpleUpdateTracker& update, bool confirmKeys = false);
    // With the update lock held: a confirmation waits for the next request.
    bool KeysConfirmationDue() const { return m_keys.confirmDue && !m_requested.is_empty(); }
    void SendPalette();
    // With the update lock held: brings the encoder to the desktop's new
    // pixel format if it changed since the encoder last looked.
    void ApplyLocalFormat();
    bool SendClipboard(const std::string& text);
    // Extended clipboard (zebclient_clipboard.cpp); the first three with
    // the update lock held.
    void SetExtendedClipboard(bool listed);
    std::optional<std::string> DesktopTextForViewer() const;
    std::optional<std::string> TakeClipboardMessage(const clipmsg::Message& message);
    void SendClipboardMessages(std::deque<zebClipboardState::Outgoing>& messages);
    void CloseConnection();
    // Screen sizes (zebclient_resize.cpp). With the update lock held unless
    // said otherwise.
    void SetSizeListing(const zebSizeListing& listing);  // lock not held
    void QueueSizeAnswer(const zebSizeAnswer& answer);   // lock not held
    void NoteFullRequest();
    // Brings the screen rectangle, the request and the tracker to the new
    // size; ApplyLocalFormat calls it.
    void ApplyScreenSize();
    bool SizeUpdateDue() const;
    // The size update to send now in answer to the request in hand (which
    // it takes); empty when none is due.
    std::vector<uint8_t> TakeSizeUpdate();
    bool SendSizeUpdate(const std::vector<uint8_t>& message);

    // What the viewer was told of the screen size, under the update lock.
    struct SizeState {
        zebSizeListing listing;
        bool resized = false;      // the framebuffer's size changed, not yet applied
        bool due = false;          // a size update waits for the next request
        zebSizeAnswer answer;
        bool lastWasSize = false;  // the last update sent was a size update
    };
    // The pointer for a viewer that draws it itself (zebclient_cursor.cpp),
    // under the update lock unless said.
    void BeginPointerEncodings();
    void NotePointerEncoding(int32_t encoding);
    void EndPointerEncodings();
    void PointerFormatChanged();
    void NoteViewerPointer(uint16_t x, uint16_t y);  // client thread, no lock
    bool PointerPositionDue();
    void MarkPointerPlaces();
    bool PicturesHeld() const;
    bool PointerUpdateDue() const;
    // Takes the pointer news due for the update in hand, when it answers a
    // request (answering), and none otherwise.
    void TakePointerUpdate(bool answering);
    bool SendPointerUpdate();  // update thread, no lock
    // The lossless pass over what a viewer holds only as JPEG, once it has
    // stopped changing (zebclient_refresh.cpp); all with the update lock held.
    bool RefreshDue() const;
    bool JpegAwaitingRequest() const;
    std::chrono::steady_clock::time_point RefreshTime() const;
    int MillisecondsUntilRefresh() const;
    void StartRefresh();
    void PrepareUpdate();
    void NoteUpdateSent(const rfb::Region& changed, const rfb::Region& copied, bool sent);
    void NoteUpdateRequest();

    // Continuous updates and fences (zebclient_continuous.cpp); under the
    // update lock unless said.
    struct ContinuousState {
        bool fencesListed = false;
        bool continuousListed = false;
        bool enabled = false;
        rfb::Region area;
        // Fences and EndOfContinuousUpdates, which only the update thread
        // writes, in order; how many were queued and written in all.
        std::deque<std::vector<uint8_t>> outbox;
        uint64_t queued = 0, written = 0;
        zebPacing pacing;
    };
    void TakeContinuousListing(const std::vector<uint8_t>& list);
    void QueueContinuousMessage(std::vector<uint8_t> message);
    // Whether updates wait for the link: continuous updates with fences
    // and as much in flight as the pacing allows.
    bool UpdatesPaced() const;
    int MillisecondsToWait() const;
    void NoteUpdateTaken(std::deque<std::vector<uint8_t>>& messages);
    void NoteFenceAnswer(const uint8_t* payload, size_t length);
    void WaitForContinuousMessages(uint64_t queued);
    // Update thread, without the lock.
    void SendContinuousMessages(std::deque<std::vector<uint8_t>>& messages);
    void SendPacingFence(bool updateSent);

    std::atomic<bool> m_keyboardEnabled{true};
    std::atomic<bool> m_pointerEnabled{true};
    zebClientId m_id = 0;
    zebEncodeMgr m_encodeMgr;
    zebServer* m_server = nullptr;
    VSocket* m_socket = nullptr;
    std::string m_name;
    std::string m_peer;
    zebClientThread* m_clientThread = nullptr;
    int m_protocolDisableCount = 1;
    Rect m_pointerRect;
    bool m_pointerMoved = false;
    zebClientPointer m_ownPointer;
    uint8_t m_lastButtons = 0;
    uint16_t m_lastX = 0;
    uint16_t m_lastY = 0;
    ClientUpdateTracker m_updateTracker{this};
    zebClientUpdateThread* m_updateThread = nullptr;
    bool m_updateThreadClosed = false;
    unsigned m_syncCount = 0;  // advanced each time the update thread reaches its waiting point
    rfb::Region m_requested;
    Rect m_screenRect;
    bool m_paletteChanged = false;
    bool m_localFormatChanged = false;
    // Set under the update lock once the session is being ended for a
    // protocol fault: the update thread sends nothing more.
    bool m_refused = false;
    std::atomic<bool> m_remoteEvent{false};
    std::unique_ptr<std::string> m_clipboardText;
    zebClipboardState m_clipboardState;
    zebClientKeys m_keys;
    SizeState m_size;
    // What the viewer holds only approximately, when that last grew, and
    // when the viewer asked for more after it had grown.
    rfb::Region m_lossy;
    std::chrono::steady_clock::time_point m_lossyChanged;
    std::chrono::steady_clock::time_point m_lossyRequested;
    // When the last update had left, whether the viewer has asked for more
    // since, and the JPEG quality level its link carries.
    std::chrono::steady_clock::time_point m_updateSentAt;
    bool m_updateAwaitingRequest = false;
    bool m_lossySentLast = false;  // the last update had JPEG in it
    zebLinkQuality m_linkQuality;
    // Lines the viewer's messages cause, so that it cannot fill the log.
    ZEBLogLimit m_inputLog;
    ContinuousState m_continuous;

    zebDesktopAccess* m_desktop = nullptr;
    zebBuffer* m_framebuffer = nullptr;
    RecursiveMutex m_ownLock;  // the update lock until a desktop is attached
    RecursiveMutex* m_updateLock = &m_ownLock;
};

class zebClientThread : public omni_thread {
public:
    zebClientThread() = default;
    virtual bool Init(zebClient* client, zebServer* server, VSocket* socket, bool authenticated,
                      bool shared);

protected:
    ~zebClientThread() override;
    void run(void*) override;
    void* run_undetached(void*) override { return nullptr; }
    virtual bool NegotiateVersion();
    virtual bool Authenticate();

private:
    void ServeSession();
    bool HandshakeRead(void* buffer, size_t length);
    void LogRefusal(const char* why);
    void RestartHandshakeDeadline();
    // The security part of the handshake and its pieces (zebclient_security.cpp).
    const char* AdmissionRefusal(const zebPasswd::ClearText& password, const zebSecuritySettings& settings);
    bool RefuseViewer(const char* reason);
    bool NegotiateSecurityList(const zebSecuritySettings& settings, bool passwordNeeded, const char* password);
    bool NegotiateTlsSubtype(const zebSecuritySettings& settings, const zebSecurityOffer& offer, const char* password);
    bool SendSecurityResult(bool accepted, const char* reason);
    bool FinishSecurity(bool challenge, const char* password);
    bool ApplySharing();
    bool SendServerInit();
    void MessageLoop();
    bool HandleMessage(uint8_t type);
    bool HandleSetPixelFormat();
    bool HandleSetEncodings();
    bool HandleUpdateRequest();
    bool HandleKeyEvent();
    // Message 255, which only a viewer that listed extended key events may
    // send (zebclient_keys.cpp).
    bool HandleExtendedKeyEvent();
    void ExtendedKeyEvent(uint32_t scanCode, uint32_t keysym, bool down);
    void ReleaseHeldInput();
    bool HandlePointerEvent();
    bool HandleClientCutText();
    bool HandleExtendedClipboard(uint32_t size);
    bool ExtendedClipboardListed();
    bool HandleSetDesktopSize();
    // Fences and continuous updates (zebclient_continuous.cpp).
    bool HandleFence();
    bool HandleEnableContinuousUpdates();
    bool AnswerFence(uint32_t flags, const std::vector<uint8_t>& payload);
    // After each message: a fence's SyncNext answer waits for the message
    // after it.
    void AfterMessage();

    VSocket* m_socket = nullptr;
    zebServer* m_server = nullptr;
    zebClient* m_client = nullptr;
    bool m_authenticated = false;
    bool m_shared = false;
    int m_minor = 3;  // the protocol version in use: 3.3, 3.7 or 3.8
    bool m_pseudoEncodingsLogged = false;  // viewers resend their list; once is enough
    std::chrono::steady_clock::time_point m_handshakeDeadline;
    // A SyncNext fence's answer, queued once the next message is handled;
    // the update thread is paused until then.
    std::vector<uint8_t> m_syncAnswer;
    bool m_syncPending = false;
    bool m_syncArmed = false;
};

class zebClientUpdateThread : public omni_thread {
public:
    zebClientUpdateThread() = default;
    bool Init(zebClient* client);
    void Trigger();
    void Kill();
    // Frees a thread object whose thread never started.
    static void Discard(zebClientUpdateThread* thread) { delete thread; }

protected:
    ~zebClientUpdateThread() override;
    void run(void*) override {}
    void* run_undetached(void*) override;

private:
    friend class zebClient;
    // With the update lock held: whether the thread has something to do
    // (an update, the clipboard, or to stop).
    bool HasWork() const;

    zebClient* m_client = nullptr;
    std::unique_ptr<RecursiveCondition> m_signal;
    std::unique_ptr<RecursiveCondition> m_sync;
    bool m_active = false;
    bool m_enabled = false;
    bool m_waiting = false;  // in m_signal's wait (under the update lock)
};

// False for a true-colour format of 8, 16 or 32 bits whose fields cannot work:
// a zero maximum, or a maximum that does not fit in the pixel at its shift.
// Other formats (24 bits, colour maps) are left to the encoder to judge.
bool zebPixelFormatUsable(const PixelFormat& format);
