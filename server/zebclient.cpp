// The client session: its thread, ServerInit and the loop that reads the
// viewer's messages. The handshake's version and security parts live in
// zebclient_security.cpp, the sending side in zebclientupdate.cpp.
#include "server/zebclient.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/appname.h"
#include "platform/zeblog.h"
#include "desktop/zebbuffer.h"
#include "encoding/rfbbytes.h"
#include "platform/vsocket.h"
#include "server/zebpasswd.h"

namespace {

constexpr char UnknownName[] = "<unknown>";
constexpr char Unavailable[] = "<unavailable>";

// Cut text beyond this size is read and thrown away, so the stream stays in
// step without the server holding an arbitrary amount of a viewer's data.
constexpr uint32_t MaxCutText = 1024 * 1024;

using rfbbytes::Get16;
using rfbbytes::Get32;
using rfbbytes::Put16;
using rfbbytes::Put32;

// How long a connection lasted, as hours:minutes:seconds.
std::string Duration(std::chrono::steady_clock::duration length) {
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(length).count();
    char text[32];
    snprintf(text, sizeof text, "%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

std::string DesktopName() {
    char host[128] = {};
    if (gethostname(host, sizeof host - 1) != 0) return szAppName;
    for (char* c = host; *c; ++c) *c = char(tolower(static_cast<unsigned char>(*c)));
    if (strcmp(host, "localhost") == 0) return szAppName;
    return host;
}

// One entry per RFB button, in mask-bit order: the mask bit and the flags for
// press and release, buttons not swapped, then swapped. Buttons 4 to 8 (the
// wheels and the back button) are never swapped.
struct ButtonFlags {
    uint8_t bit;
    uint32_t down, up, swappedDown, swappedUp;
};
constexpr ButtonFlags Buttons[] = {
    {0x01, 2, 4, 8, 16},
    {0x02, 32, 64, 32, 64},
    {0x04, 8, 16, 2, 4},
    {0x08, 0x80, 0x100, 0x80, 0x100},
    {0x10, 0x200, 0x400, 0x200, 0x400},
    {0x20, 0x800, 0x1000, 0x800, 0x1000},
    {0x40, 0x2000, 0x4000, 0x2000, 0x4000},
    {0x80, 0x8000, 0x10000, 0x8000, 0x10000},
};

// The pseudo-encodings that change what this server sends; the others are
// named once in the log as ignored.
bool PseudoEncodingUsed(int32_t encoding) {
    const auto within = [encoding](int32_t first, int32_t last) { return encoding >= first && encoding <= last; };
    if (within(rfbEncodingCompressLevel0, rfbEncodingCompressLevel9) ||
        within(rfbEncodingQualityLevel0, rfbEncodingQualityLevel9) ||
        within(rfbEncodingFineQualityLevel0, rfbEncodingFineQualityLevel100) ||
        within(rfbEncodingSubsamp1X, rfbEncodingSubsamp16X))
        return true;
    switch (encoding) {
    case rfbEncodingPointerPosition:
    case rfbEncodingCursorWithMask:
    case rfbEncodingTwoColourCursor:
    case rfbEncodingDesktopSize:
    case rfbEncodingExtendedDesktopSize:
    case zebClientKeys::Encoding:
    case clipmsg::PseudoEncoding:
    case -312:  // fences
    case -313:  // continuous updates
        return true;
    default:
        return false;
    }
}

}  // namespace

bool zebPixelFormatUsable(const PixelFormat& format) {
    const int bits = format.bitsPerPixel;
    if (!format.trueColour || (bits != 8 && bits != 16 && bits != 32)) return true;
    const uint16_t maxima[] = {format.redMax, format.greenMax, format.blueMax};
    const uint8_t shifts[] = {format.redShift, format.greenShift, format.blueShift};
    for (int i = 0; i < 3; ++i) {
        if (maxima[i] == 0 || shifts[i] >= bits) return false;
        if ((uint64_t(maxima[i]) << shifts[i]) >> bits != 0) return false;
    }
    return true;
}

// ------------------------------------------------------------------ client

zebClient::zebClient() {
    theLog.Print(9, "zebclient : zebClient() executing...\n");
}

zebClient::~zebClient() {
    theLog.Print(9, "zebclient : ~zebClient() executing...\n");
    if (m_socket) {
        theLog.Print(9, "zebclient : deleting socket\n");
        delete m_socket;
        m_socket = nullptr;
    }
}

bool zebClient::Init(zebServer* server, VSocket* socket, bool authenticated, bool shared,
                     zebClientId id) {
    m_server = server;
    m_socket = socket;
    const char* peer = socket->GetPeerName();
    m_name = strcmp(peer, Unavailable) == 0 ? UnknownName : peer;
    m_peer = VSocket::EndpointText(m_name, socket->GetPeerPort());
    m_id = id;
    m_clientThread = new zebClientThread;
    return m_clientThread->Init(this, server, socket, authenticated, shared);
}

// Shutting the socket down (rather than closing its handle) wakes the client
// thread's read and fails the update thread's sends, while the handle number
// stays reserved until the client is destroyed, so another connection can
// never receive this client's reads or writes.
bool zebClient::Kill() {
    theLog.Print(0, "zebclient : client Kill() called\n");
    if (!m_socket) return false;
    m_socket->Shutdown();
    return true;
}

void zebClient::AttachFramebuffer(zebDesktopAccess& desktop) {
    m_desktop = &desktop;
    m_framebuffer = &desktop.Framebuffer();
    m_updateLock = &desktop.UpdateMutex();
    RecursiveLock lock(*m_updateLock);
    m_encodeMgr.AttachFramebuffer(m_framebuffer);
    m_localFormatChanged = false;
    // A later batch of a large update comes from a later screen: copies
    // already pending that read from its area would move the newer pixels.
    m_encodeMgr.SetBatchGuard([this](const std::function<rfb::Region()>& take) {
        RecursiveLock held(GetUpdateLock());
        m_updateTracker.resend_copies_from(take());
    });
}

bool zebClient::TakeRemoteEvent() {
    return m_remoteEvent.exchange(false);
}

// ----------------------------------------------------------- client thread

bool zebClientThread::Init(zebClient* client, zebServer* server, VSocket* socket, bool authenticated,
                           bool shared) {
    m_client = client;
    m_server = server;
    m_socket = socket;
    m_authenticated = authenticated;
    m_shared = shared;
    try {
        start();
    } catch (const omni_thread_fatal&) {
        return false;
    }
    return true;
}

zebClientThread::~zebClientThread() = default;

void zebClientThread::run(void*) {
    pm::HMQ queue = pm::WinCreateMsgQueue();
    zebClient* client = m_client;
    const zebClientId id = client->GetId();
    const std::string name = client->GetName();
    const std::string peer = client->GetPeer();
    const auto connected = std::chrono::steady_clock::now();
    theLog.Print(1, "zebclient : client connected : %s (%hd)\n", name.c_str(), id);
    theLog.Print(0, "zebclient : viewer %s connected\n", peer.c_str());
    RestartHandshakeDeadline();
    m_server->CountConnectAttempt(id, name.c_str());

    bool admitted = NegotiateVersion();
    if (admitted) {
        theLog.Print(9, "zebclient : negotiated version\n");
        m_server->SetHandshakeStage(id, zebHandshakeStage::VersionReceived);
        admitted = Authenticate();
    }
    if (admitted) {
        theLog.Print(0, "zebclient : viewer %s accepted\n", peer.c_str());
        ServeSession();
    }
    m_server->RemoveClient(id);
    theLog.Print(0, "zebclient : viewer %s disconnected after %s\n", peer.c_str(),
                 Duration(std::chrono::steady_clock::now() - connected).c_str());
    if (queue) pm::WinDestroyMsgQueue(queue);
    zebServer* server = m_server;
    delete client;
    m_client = nullptr;
    server->ClientThreadEnded();
}

// From the end of the handshake to the end of the connection.
void zebClientThread::ServeSession() {
    zebClient* client = m_client;
    m_server->ClearConnectAttempts(client->GetName());
    const int idleSeconds = m_server->IdleTimeout();
    m_socket->SetTimeout(idleSeconds > 0 ? unsigned(idleSeconds) * 1000 : 0);
    theLog.Print(9, "zebclient : authenticated connection\n");
    if (SendServerInit()) {
        theLog.Print(9, "zebclient : sent pixel format to client\n");
        client->EnableProtocol();
        {
            RecursiveLock lock(client->GetUpdateLock());
            client->m_updateTracker.mark_changed(rfb::Region(client->m_screenRect));
        }
        try {
            set_priority(PRIORITY_HIGH);
        } catch (const omni_thread_fatal&) {
        }
        MessageLoop();
        ReleaseHeldInput();
        theLog.Print(1, "zebclient : client disconnected : %s (%hd)\n", client->GetName(), client->GetId());
    }
    // The connection is over: make sure a send blocked on a viewer that
    // stopped reading fails, so the update thread can be stopped.
    m_socket->Shutdown();
    client->DisableProtocol();
    client->StopUpdateThread();
}

// The handshake as a whole must finish in time: a receive time-out alone
// would let a viewer that sends one byte now and then hold its connection
// (and a client id) for ever. The handshake is a few dozen bytes, so they are
// read one at a time, each with what is left of the time.
bool zebClientThread::HandshakeRead(void* buffer, size_t length) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < length; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            m_handshakeDeadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            theLog.Print(1, "zebclient : handshake timed out\n");
            return false;
        }
        m_socket->SetTimeout(unsigned(left.count()));
        if (!m_socket->ReadExact(bytes + i, 1)) return false;
    }
    return true;
}

void zebClientThread::RestartHandshakeDeadline() {
    m_handshakeDeadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_server->HandshakeTimeout());
    if (!m_socket->SetTimeout(m_server->HandshakeTimeout()))
        theLog.Print(0, "zebclient : failed to set socket timeout\n");
}

// Said at level 0 so that the log always tells who was turned away and why.
void zebClientThread::LogRefusal(const char* why) {
    theLog.Print(0, "zebclient : viewer %s refused: %s\n", m_client->GetPeer(), why);
}

bool zebClientThread::ApplySharing() {
    uint8_t shared = 0;
    if (!HandshakeRead(&shared, 1)) return false;
    if (shared != 0 || m_shared) return true;
    switch (unsigned(m_server->ConnectPriority())) {
    case 0:
        theLog.Print(9, "zebclient : non-shared connection - disconnecting old clients\n");
        m_server->KillAuthClients();
        return true;
    case 1:
        return true;
    default:
        if (m_server->AuthClientCount() != 0) {
            theLog.Print(1, "zebclient : connections already exist - client rejected\n");
            LogRefusal("sharing refused");
            return false;
        }
        return true;
    }
}

bool zebClientThread::SendServerInit() {
    zebClient& client = *m_client;
    client.m_screenRect = client.m_framebuffer->ScreenRect();
    const std::string name = DesktopName();
    std::vector<uint8_t> message(24 + name.size());
    Put16(message.data(), uint32_t(client.m_screenRect.width()));
    Put16(message.data() + 2, uint32_t(client.m_screenRect.height()));
    client.m_framebuffer->LocalFormat().WriteWire(message.data() + 4);
    Put32(message.data() + 20, uint32_t(name.size()));
    memcpy(message.data() + 24, name.data(), name.size());
    if (!client.m_framebuffer->LocalFormat().trueColour) {
        // A viewer that keeps this colour-mapped format never asks for the
        // map: it has to come before the first pixels that index it.
        RecursiveLock lock(client.GetUpdateLock());
        client.m_paletteChanged = true;
    }
    return m_socket->SendExact(message.data(), message.size());
}

// ------------------------------------------------------------ message loop

void zebClientThread::MessageLoop() {
    uint8_t type;
    while (m_socket->ReadExact(&type, 1)) {
        if (!HandleMessage(type)) break;
        AfterMessage();
    }
}

bool zebClientThread::HandleMessage(uint8_t type) {
    switch (type) {
    case 0: return HandleSetPixelFormat();
    case 2: return HandleSetEncodings();
    case 3: return HandleUpdateRequest();
    case 4: return HandleKeyEvent();
    case 5: return HandlePointerEvent();
    case 6: return HandleClientCutText();
    case zebClientKeys::Message: return HandleExtendedKeyEvent();
    case rfbSetDesktopSize: return HandleSetDesktopSize();
    case 248: return HandleFence();
    case 150: return HandleEnableContinuousUpdates();
    default:
        theLog.Print(9, "zebclient : msg: Unknown message, so fail!\n");
        return false;
    }
}

bool zebClientThread::HandleSetPixelFormat() {
    theLog.Print(9, "zebclient : msg: rfbSetPixelFormat\n");
    uint8_t message[19];
    if (!m_socket->ReadExact(message, sizeof message)) return false;
    const PixelFormat format = PixelFormat::ReadWire(message + 3);
    zebClient& client = *m_client;
    client.DisableProtocol();
    bool usable;
    {
        RecursiveLock lock(client.GetUpdateLock());
        client.ApplyLocalFormat();
        // A true-colour format whose fields do not fit its pixels would make
        // the translation divide by zero or shift out of range, so it is
        // refused before the encoder sees it.
        usable = zebPixelFormatUsable(format) && client.m_encodeMgr.SetClientFormat(format) &&
                 client.m_encodeMgr.SizeBuffers();
        if (!usable) theLog.Print(0, "zebclient : remote pixel format invalid\n");
        // A refused format ends the session: requests already queued must
        // not be answered, whatever format the encoder kept.
        if (!usable) {
            client.m_refused = true;
            client.CloseConnection();
        }
        // A viewer that switches to a colour map needs the map before the
        // pixels that index it mean anything.
        client.m_paletteChanged = usable && !format.trueColour;
        if (usable) client.PointerFormatChanged();
    }
    client.EnableProtocol();
    return usable;
}

bool zebClientThread::HandleSetEncodings() {
    theLog.Print(9, "zebclient : msg: rfbSetEncodings\n");
    uint8_t message[3];
    if (!m_socket->ReadExact(message, sizeof message)) return false;
    const uint16_t count = Get16(message + 1);
    // The whole list is read first: the encoder changes under the update
    // lock, which must never wait for the viewer's bytes.
    std::vector<uint8_t> list(size_t(count) * 4);
    if (count != 0 && !m_socket->ReadExact(list.data(), list.size())) return false;
    zebClient& client = *m_client;
    client.SetSizeListing(zebSizeListing::Scan(list.data(), count));
    client.DisableProtocol();
    const auto encodingAt = [&list](uint16_t index) { return int32_t(Get32(&list[size_t(index) * 4])); };
    // Pseudo-encodings announce viewer features, not encoders. Viewers
    // resend their list, and a hostile one sends thousands: the list is
    // written out once, and not built while every viewer waits for the lock.
    std::string pseudoEncodings;
    if (!m_pseudoEncodingsLogged) {
        for (uint16_t i = 0; i < count; ++i)
            if (encodingAt(i) < 0 && !PseudoEncodingUsed(encodingAt(i)))
                pseudoEncodings += " " + std::to_string(encodingAt(i));
    }
    bool chosen = false;
    bool extendedClipboard = false;
    {
        RecursiveLock lock(client.GetUpdateLock());
        client.ApplyLocalFormat();
        client.m_updateTracker.allow_copies(false);
        client.m_keys.TakeList(list);
        client.TakeContinuousListing(list);
        client.BeginPointerEncodings();
        client.m_encodeMgr.ReadEncodingOptions(list.data(), count);
        for (uint16_t i = 0; i < count; ++i) {
            const int32_t encoding = encodingAt(i);
            extendedClipboard = extendedClipboard || encoding == clipmsg::PseudoEncoding;
            if (encoding < 0) {
                client.NotePointerEncoding(encoding);
                continue;
            }
            if (encoding == rfbEncodingCopyRect)
                client.m_updateTracker.allow_copies(true);
            else if (!chosen)
                chosen = client.m_encodeMgr.SelectEncoder(encoding);
        }
        client.SetExtendedClipboard(extendedClipboard);
        client.EndPointerEncodings();
        if (!pseudoEncodings.empty()) {
            theLog.Print(9, "zebclient : pseudo-encodings ignored:%s\n", pseudoEncodings.c_str());
            m_pseudoEncodingsLogged = true;
        }
        if (!chosen) {
            theLog.Print(9, "zebclient : defaulting to raw encoder\n");
            if (!client.m_encodeMgr.SelectEncoder(rfbEncodingRaw)) {
                theLog.Print(0, "zebclient : failed to select raw encoder!\n");
                return false;
            }
        }
    }
    client.EnableProtocol();
    return true;
}

bool zebClientThread::HandleUpdateRequest() {
    uint8_t message[9];
    if (!m_socket->ReadExact(message, sizeof message)) return false;
    const bool incremental = message[0] != 0;
    const int x = Get16(message + 1);
    const int y = Get16(message + 3);
    const int width = Get16(message + 5);
    const int height = Get16(message + 7);
    if (width == 0 || height == 0) {
        theLog.Print(0, "zebclient : FATAL! client update region is empty!\n");
        return false;
    }
    zebClient& client = *m_client;
    RecursiveLock lock(client.GetUpdateLock());
    // Requests reaching past the screen are cut to it, since the encoders
    // read the requested pixels straight from the screen-sized buffers.
    // The screen's size changes under the lock.
    const Rect requested = Rect(x, y, x + width, y + height).intersect(client.m_screenRect);
    if (!incremental) client.NoteFullRequest();
    client.NoteUpdateRequest();
    if (!requested.is_empty()) {
        const rfb::Region area(requested);
        client.m_requested = client.m_requested.unite(area);
        if (!incremental) {
            client.m_updateTracker.mark_changed(area);
            client.m_desktop->RequestCompare(requested);
        }
    }
    client.WakeUpdateThread();
    return true;
}

bool zebClientThread::HandleKeyEvent() {
    uint8_t message[7];
    if (!m_socket->ReadExact(message, sizeof message)) return false;
    zebClient& client = *m_client;
    const uint32_t keysym = Get32(message + 3);
    const bool down = message[0] != 0;
    zebHeldInput& held = m_server->HeldInput();
    // A key pressed before the keyboard was switched off is still let go.
    if (!client.KeyboardEnabled() && (down || !held.Holds(client.GetId(), keysym))) return true;
    m_server->InputSink().KeyEvent(keysym, down);
    if (down)
        held.Press(client.GetId(), keysym);
    else
        held.Release(client.GetId(), keysym);
    client.m_remoteEvent = true;
    return true;
}

// What the viewer left pressed is let go as if it had released it itself,
// except what another viewer still holds.
void zebClientThread::ReleaseHeldInput() {
    zebClient& client = *m_client;
    const zebHeldInput::Left left = m_server->HeldInput().Leave(client.GetId());
    zebInputSink& input = m_server->InputSink();
    for (const uint32_t keysym : left.keysyms) input.KeyEvent(keysym, false);
    for (const uint32_t scanCode : left.scanCodes) input.ScanCodeEvent(scanCode, 0, false);
    const bool swapped = input.ButtonsSwapped();
    const int desktopY = input.ScreenHeight() - client.m_lastY;
    for (const ButtonFlags& button : Buttons) {
        if ((left.buttons & button.bit) == 0) continue;
        input.MouseEvent(swapped ? button.swappedUp : button.up, client.m_lastX, desktopY);
    }
    const size_t keys = left.keysyms.size() + left.scanCodes.size();
    if (keys != 0 || left.buttons != 0)
        theLog.Print(1, "zebclient : released %zu keys and buttons 0x%x left pressed by %s\n", keys,
                     unsigned(left.buttons), client.GetPeer());
}

bool zebClientThread::HandlePointerEvent() {
    uint8_t message[5];
    if (!m_socket->ReadExact(message, sizeof message)) return false;
    zebClient& client = *m_client;
    if (!client.PointerEnabled()) return true;
    const uint8_t mask = message[0];
    const uint16_t x = Get16(message + 1);
    const uint16_t y = Get16(message + 3);
    zebInputSink& input = m_server->InputSink();

    uint32_t flags = (x != client.m_lastX || y != client.m_lastY) ? 1 : 0;
    const bool swapped = input.ButtonsSwapped();
    const int desktopY = input.ScreenHeight() - y;
    // The injection presses or releases a button only when the flags name
    // exactly one transition, so each changed button gets its own call.
    bool injected = false;
    for (const ButtonFlags& button : Buttons) {
        if (((mask ^ client.m_lastButtons) & button.bit) == 0) continue;
        const bool pressed = (mask & button.bit) != 0;
        flags |= pressed ? (swapped ? button.swappedDown : button.down)
                         : (swapped ? button.swappedUp : button.up);
        input.MouseEvent(flags, x, desktopY);
        injected = true;
        flags = 0;
    }
    if (!injected) input.MouseEvent(flags, x, desktopY);
    theLog.Print(9, "zebclient : ptr - x: %d, y: %d  flags: %x\n", x, desktopY, mask);

    // Most pointer events are moves: the shared record changes only with the buttons.
    if (mask != client.m_lastButtons) m_server->HeldInput().SetButtons(client.GetId(), mask);
    client.m_lastButtons = mask;
    client.m_lastX = x;
    client.m_lastY = y;
    client.NoteViewerPointer(x, y);
    client.m_remoteEvent = true;
    client.m_desktop->WakeUp();
    return true;
}

bool zebClientThread::HandleClientCutText() {
    theLog.Print(9, "zebclient : msg: rfbClientCutText\n");
    uint8_t message[7];
    if (!m_socket->ReadExact(message, sizeof message)) return false;
    const uint32_t length = Get32(message + 3);
    // A negative length is an extended message, for a viewer that listed them.
    if (int32_t(length) < 0 && ExtendedClipboardListed()) return HandleExtendedClipboard(0u - length);
    if (length > MaxCutText) {
        m_client->m_inputLog.Print(1, "zebclient : cut text of %u bytes dropped\n", length);
        uint8_t discard[4096];
        for (uint32_t left = length; left > 0;) {
            const uint32_t piece = left < sizeof discard ? left : uint32_t(sizeof discard);
            if (!m_socket->ReadExact(discard, piece)) return false;
            left -= piece;
        }
        return true;
    }
    std::vector<char> text(size_t(length) + 1, 0);
    if (!m_socket->ReadExact(text.data(), length)) return false;
    m_server->SetLocalClipboard(text.data());
    return true;
}
