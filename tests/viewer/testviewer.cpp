// RFB 3.3, 3.7 and 3.8 client of the test viewer.
#include "tests/viewer/testviewer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/viewer/viewerdes.h"

namespace viewer {

namespace {

bool BindSource(int fd, const std::string& address) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    return inet_pton(AF_INET, address.c_str(), &local.sin_addr) == 1 &&
           bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

// A dotted quad, or an IPv6 address ("::1").
bool PeerAddress(const std::string& text, int port, sockaddr_storage& peer, socklen_t& length) {
    auto& ipv4 = reinterpret_cast<sockaddr_in&>(peer);
    auto& ipv6 = reinterpret_cast<sockaddr_in6&>(peer);
    if (inet_pton(AF_INET, text.c_str(), &ipv4.sin_addr) == 1) {
        ipv4.sin_family = AF_INET;
        ipv4.sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof ipv4;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &ipv6.sin6_addr) != 1) return false;
    ipv6.sin6_family = AF_INET6;
    ipv6.sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof ipv6;
    return true;
}

// Larger texts or reasons than this are treated as a broken server rather
// than allocated.
constexpr uint32_t kMaxTextLength = 64u << 20;

using Clock = std::chrono::steady_clock;

// Speaks the client side of RFB 3.3 over one TCP socket, which Connect opens or Listen and
// AcceptConnection take in. Handshake must come next, since it sizes the decoder and sets its
// pixel format. After that, client messages go out through SendAll, while ReadMessage reads one
// server message and passes its content to the decoder and the counters. Reads go through
// ReadExact, which shares a small inbox with TakeBuffered. Failures return false and leave a
// message in m_error; waits are bounded by a steady-clock deadline, clamped here to 0 because poll
// takes a negative timeout as endless.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

void PutU16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    // The shift must be signed: the loop ends when it goes from 0 to -8.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

uint16_t GetU16(const uint8_t* bytes) { return uint16_t(bytes[0] << 8 | bytes[1]); }

uint32_t GetU32(const uint8_t* bytes) {
    // The casts come before the shifts because a plain byte is promoted to signed int, where a top
    // byte of 0x80 or more would shift into the sign bit.
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

void SetSocketOptions(int socket, int timeoutMs) {
    int on = 1;
    // Sends small messages such as key events at once instead of holding them back to be merged.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000. It limits
    // blocking sends; reads are timed by poll in ReadExact.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

}  // namespace

// Feeds rectangle payloads from the socket into the decoder, counting bytes.
class TestViewer::Source : public ByteSource {
public:
    explicit Source(TestViewer& viewer) : m_viewer(viewer) {}
    // A failed read leaves its reason in the viewer's m_error, which ReadFramebufferUpdate joins
    // to the decoder's own message.
    bool Read(void* destination, size_t length) override { return m_viewer.ReadExact(destination, length); }

private:
    TestViewer& m_viewer;
};

TestViewer::TestViewer() = default;

TestViewer::~TestViewer() {
    Close();
    if (m_listenSocket >= 0) close(m_listenSocket);
}

// Returns false so that callers can record the reason and leave in one statement. A later failure
// replaces the message.
bool TestViewer::Fail(const std::string& message) {
    m_error = message;
    return false;
}

bool TestViewer::Connect(const std::string& address, int port, int timeoutMs) {
    Close();
    sockaddr_storage peer{};
    socklen_t peerLength = 0;
    if (!PeerAddress(address, port, peer, peerLength)) return Fail("bad address " + address);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // A server that is still starting refuses; try again until the deadline.
    while (true) {
        int fd = socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Fail(std::string("socket: ") + strerror(errno));
        // Before connecting: the window offered in the handshake follows it.
        if (m_receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &m_receiveBuffer, sizeof m_receiveBuffer);
        if (!m_sourceAddress.empty() && !BindSource(fd, m_sourceAddress)) {
            close(fd);
            return Fail("cannot bind to " + m_sourceAddress);
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&peer), peerLength) == 0) {
            m_socket = fd;
            DropBuffered();
            SetSocketOptions(fd, m_readTimeoutMs);
            return true;
        }
        int error = errno;
        close(fd);
        if (RemainingMs(deadline) == 0) return Fail(std::string("connect: ") + strerror(error));
        poll(nullptr, 0, 20);
    }
}

int TestViewer::LocalPort() const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (m_socket < 0 || getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

bool TestViewer::Listen(int port) {
    if (m_listenSocket >= 0) close(m_listenSocket);
    m_listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listenSocket < 0) return Fail(std::string("socket: ") + strerror(errno));
    int on = 1;
    // Lets a new run bind the port while connections of an earlier one are still in TIME_WAIT.
    setsockopt(m_listenSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    // Binds to loopback, so other machines cannot reach the listener.
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    // The chain stops at the first failing call, so errno belongs to that call. getsockname fills
    // in the real port, which matters when port is 0 and the system picks one.
    if (bind(m_listenSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        listen(m_listenSocket, 4) != 0 ||
        getsockname(m_listenSocket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        return Fail(std::string("listen: ") + strerror(errno));
    }
    m_listenPort = ntohs(local.sin_port);
    return true;
}

bool TestViewer::AcceptConnection(int timeoutMs) {
    if (m_listenSocket < 0) return Fail("not listening");
    pollfd waiting{m_listenSocket, POLLIN, 0};
    int ready = poll(&waiting, 1, timeoutMs);
    if (ready <= 0) return Fail("no connection arrived in time");
    int fd = accept4(m_listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return Fail(std::string("accept: ") + strerror(errno));
    // The old connection is dropped after accept has succeeded, so a timeout leaves it usable.
    Close();
    m_socket = fd;
    SetSocketOptions(fd, m_readTimeoutMs);
    return true;
}

void TestViewer::Close() {
    m_tls.reset();
    if (m_socket >= 0) close(m_socket);
    m_socket = -1;
    DropBuffered();
}

void TestViewer::ShutdownWrite() {
    // Closes the sending half: the server sees end of stream, yet what it still sends can be read.
    if (m_socket >= 0) shutdown(m_socket, SHUT_WR);
}

bool TestViewer::WaitForClose(int timeoutMs) {
    // Having no connection counts as already closed.
    if (m_socket < 0) return true;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t discard[4096];
    // Bytes still in the inbox are thrown away without passing through TakeBuffered, which
    // normally counts them, so they are added here.
    m_counters.bytesReceived += m_inboxEnd - m_inboxStart;
    DropBuffered();
    while (true) {
        pollfd waiting{m_socket, POLLIN, 0};
        int ready = poll(&waiting, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return Fail("the server kept the connection open");
        ssize_t got = recv(m_socket, discard, sizeof discard, 0);
        if (got < 0 && errno == EINTR) continue;
        // An orderly close gives 0 and a reset gives an error; both mean that the connection is
        // gone.
        if (got <= 0) {
            Close();
            return true;
        }
        m_counters.bytesReceived += static_cast<uint64_t>(got);
    }
}

bool TestViewer::SendAll(const void* bytes, size_t length) {
    if (m_socket < 0) return Fail("not connected");
    const uint8_t* next = static_cast<const uint8_t*>(bytes);
    while (length > 0) {
        ssize_t sent = m_tls ? m_tls->Send(next, length) : send(m_socket, next, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return Fail(std::string("send: ") + strerror(errno));
        next += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

bool TestViewer::SendRaw(const void* bytes, size_t length) {
    return SendAll(bytes, length);
}

size_t TestViewer::TakeBuffered(uint8_t* bytes, size_t length) {
    const size_t taken = std::min(length, m_inboxEnd - m_inboxStart);
    if (taken == 0) return 0;  // bytes may be null for an empty read
    std::memcpy(bytes, m_inbox.data() + m_inboxStart, taken);
    m_inboxStart += taken;
    if (m_inboxStart == m_inboxEnd) DropBuffered();
    // Counted when handed out, not when received, so bytes of a following message already in the
    // inbox are not charged to the current one.
    m_counters.bytesReceived += taken;
    return taken;
}

bool TestViewer::ReadExact(void* bytes, size_t length, int timeoutMs) {
    if (m_socket < 0) return Fail("not connected");
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t* next = static_cast<uint8_t*>(bytes);
    const size_t buffered = TakeBuffered(next, length);
    next += buffered;
    length -= buffered;
    while (length > 0) {
        pollfd waiting{m_socket, POLLIN, 0};
        // What TLS has already decrypted is not on the socket any more.
        int ready = m_tls && m_tls->Pending() > 0 ? 1 : poll(&waiting, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return Fail(std::string("poll: ") + strerror(errno));
        if (ready == 0) return Fail("timed out reading from the server");
        // Large reads go straight to their place; small ones fill the inbox.
        const bool direct = length >= m_inbox.size();
        uint8_t* into = direct ? next : m_inbox.data();
        const size_t room = direct ? length : m_inbox.size();
        ssize_t got = m_tls ? m_tls->Recv(into, room) : recv(m_socket, into, room, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return Fail("the server closed the connection");
        if (got < 0) return Fail(std::string("recv: ") + strerror(errno));
        size_t used = static_cast<size_t>(got);
        if (direct) {
            m_counters.bytesReceived += used;
        } else {
            m_inboxEnd = used;
            used = TakeBuffered(next, length);
        }
        next += used;
        length -= used;
    }
    return true;
}

bool TestViewer::ReadU16(uint16_t& value) {
    uint8_t bytes[2];
    if (!ReadExact(bytes, sizeof bytes)) return false;
    value = GetU16(bytes);
    return true;
}

bool TestViewer::ReadU32(uint32_t& value) {
    uint8_t bytes[4];
    if (!ReadExact(bytes, sizeof bytes)) return false;
    value = GetU32(bytes);
    return true;
}

void TestViewer::CheckPadding(const uint8_t* bytes, size_t length) {
    for (size_t index = 0; index < length; ++index) {
        // Padding that is not zero is counted rather than rejected, so a test can check the total
        // while the session goes on.
        if (bytes[index] != 0) ++m_counters.nonZeroPadding;
    }
}

// --- handshake ---

bool TestViewer::ReadServerVersion() {
    char text[12];
    if (!ReadExact(text, sizeof text)) return false;
    // The length is given because the 12 bytes carry no terminating null.
    m_result.serverVersion.assign(text, sizeof text);
    int major = 0, minor = 0;
    // The newline in the sscanf pattern matches any white space, or none, so the last byte is
    // checked separately. "RFB 003.003\n" passes with 3 and 3.
    if (sscanf(m_result.serverVersion.c_str(), "RFB %03d.%03d\n", &major, &minor) != 2 || text[11] != '\n') {
        return Fail("server version is not RFB text: " + m_result.serverVersion);
    }
    return true;
}

bool TestViewer::SendVersion(const std::string& text) {
    return SendAll(text.data(), text.size());
}

bool TestViewer::ReadSecurity() {
    uint32_t type = 0;
    if (!ReadU32(type)) return false;
    // In RFB 3.3 the server alone decides the type and the client does not answer with a choice.
    // The value is stored before it is judged, so a test can inspect an unknown one too.
    m_result.securityType = static_cast<int32_t>(type);
    if (type == 0) {
        uint32_t length = 0;
        if (!ReadU32(length)) return false;
        if (length > kMaxTextLength) return Fail("refusal reason too long");
        m_result.refusalReason.assign(length, '\0');
        // A refusal that was read completely counts as success here; Handshake turns it into a
        // failure with the reason.
        return length == 0 || ReadExact(m_result.refusalReason.data(), length);
    }
    if (type == 2) return ReadExact(m_result.challenge, sizeof m_result.challenge);
    if (type != 1) return Fail("unknown security type " + std::to_string(type));
    return true;
}

bool TestViewer::SendResponse(const std::string& password) {
    uint8_t response[16];
    // Uses the challenge that ReadSecurity stored for type 2, so it must run after that.
    ChallengeResponse(m_result.challenge, password, response);
    return SendAll(response, sizeof response);
}

bool TestViewer::ReadAuthResult() {
    uint32_t result = 0;
    if (!ReadU32(result)) return false;
    // Records the outcome without judging it: true means that a result arrived, and Handshake
    // checks that it is 0.
    m_result.authResult = static_cast<int32_t>(result);
    return true;
}

bool TestViewer::SendClientInit(bool shared) {
    uint8_t flag = shared ? 1 : 0;
    return SendAll(&flag, 1);
}

bool TestViewer::ReadServerInit() {
    uint8_t fixed[24];
    if (!ReadExact(fixed, sizeof fixed)) return false;
    m_result.width = GetU16(fixed);
    m_result.height = GetU16(fixed + 2);
    m_result.serverFormat = PixelFormat::FromWire(fixed + 4);
    // The fixed part is width, height, 16 bytes of format and the name length. The format starts
    // at offset 4, so its three padding bytes are at 17 to 19.
    CheckPadding(fixed + 17, 3);
    uint32_t nameLength = GetU32(fixed + 20);
    if (nameLength > kMaxTextLength) return Fail("desktop name too long");
    m_result.desktopName.assign(nameLength, '\0');
    if (nameLength > 0 && !ReadExact(m_result.desktopName.data(), nameLength)) return false;
    // Set once the name has been read too, so a message cut short leaves it false.
    m_result.serverInitReceived = true;
    // The decoder starts out in the server's own format, which holds until SetPixelFormat asks for
    // another.
    m_decoder.Resize(m_result.width, m_result.height);
    m_decoder.SetPixelFormat(m_result.serverFormat);
    return true;
}

bool TestViewer::ReadSecurityTypes() {
    uint8_t count = 0;
    if (!ReadExact(&count, 1)) return false;
    if (count == 0) {
        m_result.securityType = 0;
        uint32_t length = 0;
        if (!ReadU32(length)) return false;
        if (length > kMaxTextLength) return Fail("refusal reason too long");
        m_result.refusalReason.assign(length, '\0');
        return length == 0 || ReadExact(m_result.refusalReason.data(), length);
    }
    m_result.offeredTypes.assign(count, 0);
    return ReadExact(m_result.offeredTypes.data(), count);
}

bool TestViewer::ChooseSecurityType(uint8_t type) {
    m_result.securityType = type;
    return SendAll(&type, 1);
}

bool TestViewer::NegotiateTlsSubtype(uint32_t subtype) {
    uint8_t version[2];
    if (!ReadExact(version, sizeof version)) return false;
    if (version[0] != 0 || version[1] != 2) return Fail("unknown TLS sub-negotiation version");
    uint8_t verdict = 1;
    if (!SendAll(version, sizeof version) || !ReadExact(&verdict, 1)) return false;
    if (verdict != 0) return Fail("TLS sub-negotiation version refused");
    uint8_t count = 0;
    if (!ReadExact(&count, 1)) return false;
    m_result.offeredSubtypes.clear();
    for (uint8_t i = 0; i < count; ++i) {
        uint32_t offered = 0;
        if (!ReadU32(offered)) return false;
        m_result.offeredSubtypes.push_back(offered);
    }
    if (subtype == 0 && count == 0) return Fail("no TLS sub-type offered");
    m_result.tlsSubtype = subtype != 0 ? subtype : m_result.offeredSubtypes.front();
    std::vector<uint8_t> choice;
    PutU32(choice, m_result.tlsSubtype);
    uint8_t accepted = 0;
    if (!SendAll(choice.data(), choice.size()) || !ReadExact(&accepted, 1)) return false;
    return accepted == 1 || Fail("TLS sub-type refused");
}

bool TestViewer::StartTls(bool anonymous, const std::string& priorities) {
    if (m_inboxEnd != m_inboxStart) return Fail("bytes before the TLS handshake");
    std::string error;
    m_tls = ViewerTls::Start(m_socket, anonymous,
                             priorities.empty() ? ViewerTls::DefaultPriorities(anonymous) : priorities,
                             m_readTimeoutMs, error);
    if (!m_tls) return Fail(error);
    m_result.tlsFingerprint = m_tls->Fingerprint();
    m_result.tlsVersion = m_tls->Version();
    return true;
}

bool TestViewer::ReadChallenge() {
    return ReadExact(m_result.challenge, sizeof m_result.challenge);
}

bool TestViewer::ReadSecurityResult() {
    if (!ReadAuthResult()) return false;
    if (m_result.authResult == 0 || m_result.minor != 8) return true;
    uint32_t length = 0;
    if (!ReadU32(length)) return false;
    if (length > kMaxTextLength) return Fail("failure reason too long");
    m_result.refusalReason.assign(length, '\0');
    return length == 0 || ReadExact(m_result.refusalReason.data(), length);
}

namespace {

// The minor version of a version text, as the server must read it.
int MinorOf(const std::string& version) {
    int major = 0, minor = 0;
    if (sscanf(version.c_str(), "RFB %03d.%03d", &major, &minor) != 2) return 3;
    return minor < 7 ? 3 : minor > 8 ? 8 : minor;
}

}  // namespace

// 3.7 and 3.8: what a viewer that speaks every type does with the list.
bool TestViewer::SecurityAfterVersion(const Options& options) {
    if (!ReadSecurityTypes()) return false;
    if (m_result.securityType == 0) return Fail("connection refused: " + m_result.refusalReason);
    const std::vector<uint8_t>& offered = m_result.offeredTypes;
    const auto has = [&offered](uint8_t type) {
        return std::find(offered.begin(), offered.end(), type) != offered.end();
    };
    uint8_t type = options.securityType;
    if (type == 0) type = has(19) ? 19 : has(2) ? 2 : 1;
    if (!ChooseSecurityType(type)) return false;
    if (!has(type)) {
        // A type the server did not offer: 3.8 says why before it closes.
        if (m_result.minor == 8 && ReadSecurityResult()) return Fail("security refused: " + m_result.refusalReason);
        return Fail("security type " + std::to_string(type) + " refused");
    }
    bool challenge = type == 2;
    if (type == 19) {
        if (!NegotiateTlsSubtype(options.tlsSubtype)) return false;
        const uint32_t subtype = m_result.tlsSubtype;
        if (!StartTls(subtype == 257 || subtype == 258, options.tlsPriorities)) return false;
        challenge = subtype == 258 || subtype == 261;
    }
    if (challenge && (!ReadChallenge() || !SendResponse(options.password))) return false;
    if (challenge || m_result.minor == 8) {
        if (!ReadSecurityResult()) return false;
        if (m_result.authResult != 0) return Fail("authentication failed: " + m_result.refusalReason);
    }
    return true;
}

bool TestViewer::Handshake(const Options& options) {
    m_result = HandshakeResult();
    if (!ReadServerVersion() || !SendVersion(options.version)) return false;
    m_result.minor = std::min(MinorOf(options.version), MinorOf(m_result.serverVersion));
    if (m_result.minor != 3) return SecurityAfterVersion(options) && SendClientInit(options.shared) && ReadServerInit();
    if (!ReadSecurity()) return false;
    if (m_result.securityType == 0) return Fail("connection refused: " + m_result.refusalReason);
    if (m_result.securityType == 2) {
        if (!SendResponse(options.password) || !ReadAuthResult()) return false;
        if (m_result.authResult != 0) return Fail("authentication failed");
    }
    return SendClientInit(options.shared) && ReadServerInit();
}

// --- client messages ---

bool TestViewer::SetPixelFormat(const PixelFormat& format) {
    uint8_t message[20] = {0};
    // Byte 0 is message type 0 and three padding bytes follow, so the format starts at 4.
    format.ToWire(message + 4);
    if (!SendAll(message, sizeof message)) return false;
    // The decoder switches as soon as the message is out. Call this with no update outstanding,
    // because rectangles still in the old format would be read in the new one.
    m_decoder.SetPixelFormat(format);
    return true;
}

bool TestViewer::SetEncodings(const std::vector<int32_t>& encodings) {
    std::vector<uint8_t> message{2, 0};
    PutU16(message, static_cast<uint16_t>(encodings.size()));
    // Negative pseudo-encodings keep their two's complement form: -1 goes out as FF FF FF FF.
    for (int32_t encoding : encodings) PutU32(message, static_cast<uint32_t>(encoding));
    return SendAll(message.data(), message.size());
}

bool TestViewer::RequestUpdate(bool incremental, int x, int y, int width, int height) {
    std::vector<uint8_t> message{3, uint8_t(incremental ? 1 : 0)};
    PutU16(message, static_cast<uint16_t>(x));
    PutU16(message, static_cast<uint16_t>(y));
    PutU16(message, static_cast<uint16_t>(width));
    PutU16(message, static_cast<uint16_t>(height));
    return SendAll(message.data(), message.size());
}

bool TestViewer::RequestFullUpdate(bool incremental) {
    // Takes the size from the decoder, so ReadServerInit must have run first.
    return RequestUpdate(incremental, 0, 0, m_decoder.Width(), m_decoder.Height());
}

bool TestViewer::KeyEvent(bool down, uint32_t keysym) {
    std::vector<uint8_t> message{4, uint8_t(down ? 1 : 0), 0, 0};
    // The two zeros above are padding. Pressing keysym 0x61 sends 04 01 00 00 00 00 00 61.
    PutU32(message, keysym);
    return SendAll(message.data(), message.size());
}

bool TestViewer::ExtendedKeyEvent(bool down, uint32_t keysym, uint32_t scanCode) {
    std::vector<uint8_t> message{255, 0};
    PutU16(message, down ? 1 : 0);
    PutU32(message, keysym);
    PutU32(message, scanCode);
    return SendAll(message.data(), message.size());
}

bool TestViewer::PointerEvent(uint8_t buttonMask, int x, int y) {
    std::vector<uint8_t> message{5, buttonMask};
    PutU16(message, static_cast<uint16_t>(x));
    PutU16(message, static_cast<uint16_t>(y));
    return SendAll(message.data(), message.size());
}

bool TestViewer::ClientCutText(const std::string& text) {
    std::vector<uint8_t> message{6, 0, 0, 0};
    // The length counts bytes; the text follows unchanged and without a terminating null.
    PutU32(message, static_cast<uint32_t>(text.size()));
    message.insert(message.end(), text.begin(), text.end());
    return SendAll(message.data(), message.size());
}

// --- server messages ---

bool TestViewer::ReadFramebufferUpdate() {
    uint64_t before = m_counters.bytesReceived - 1;  // the type byte is already in
    uint8_t header[3];
    if (!ReadExact(header, sizeof header)) return false;
    CheckPadding(header, 1);
    uint16_t count = GetU16(header + 1);
    Source source(*this);
    m_counters.lastRectangles.clear();
    for (uint16_t index = 0; index < count; ++index) {
        uint8_t rect[12];
        if (!ReadExact(rect, sizeof rect)) return false;
        int32_t encoding = static_cast<int32_t>(GetU32(rect + 8));
        std::string pointerError;
        if (encoding == EncodingExtendedKeyEvent) {
            // The confirmation is all zeros but its encoding, and has no data.
            if (GetU32(rect) != 0 || GetU32(rect + 4) != 0) return Fail("extended key confirmation with a size");
        } else if (encoding == EncodingDesktopSize || encoding == EncodingExtendedDesktopSize) {
            if (!ReadDesktopSize(GetU16(rect), GetU16(rect + 2), GetU16(rect + 4), GetU16(rect + 6), encoding))
                return false;
            if (count != 1) ++m_counters.sizeFaults;
        } else if (ViewerPointer::IsPointerEncoding(encoding)) {
            if (!m_pointer.Decode(GetU16(rect), GetU16(rect + 2), GetU16(rect + 4), GetU16(rect + 6), encoding,
                                  m_decoder, source, pointerError))
                return Fail("rectangle " + std::to_string(index) + ": " + (m_error.empty() ? pointerError : m_error));
        } else if (!m_decoder.DecodeRect(GetU16(rect), GetU16(rect + 2), GetU16(rect + 4), GetU16(rect + 6), encoding,
                                  source)) {
            return Fail("rectangle " + std::to_string(index) + ": " +
                        (m_error.empty() ? m_decoder.Error() : m_decoder.Error() + " (" + m_error + ")"));
        }
        ++m_counters.rectangles;
        ++m_counters.rectanglesByEncoding[encoding];
        m_counters.lastRectangles.push_back({GetU16(rect), GetU16(rect + 2), GetU16(rect + 4), GetU16(rect + 6), encoding});
        if (m_onRectangle) m_onRectangle(m_counters.lastRectangles.back());
    }
    ++m_counters.updates;
    m_counters.lastUpdateBytes = m_counters.bytesReceived - before;
    m_counters.updateBytes += m_counters.lastUpdateBytes;
    m_counters.bytesPerUpdate.push_back(m_counters.lastUpdateBytes);
    return true;
}

bool TestViewer::ReadColourMap() {
    uint8_t header[5];
    if (!ReadExact(header, sizeof header)) return false;
    CheckPadding(header, 1);
    int first = GetU16(header + 1);
    int count = GetU16(header + 3);
    std::vector<ColourMapEntry> entries(static_cast<size_t>(count));
    for (ColourMapEntry& entry : entries) {
        uint8_t rgb[6];
        if (!ReadExact(rgb, sizeof rgb)) return false;
        entry.red = GetU16(rgb);
        entry.green = GetU16(rgb + 2);
        entry.blue = GetU16(rgb + 4);
    }
    // Entries reach the decoder after all have been read, so a message cut short leaves the old
    // map intact.
    m_decoder.SetColourMap(first, entries);
    ++m_counters.colourMapMessages;
    return true;
}

bool TestViewer::ReadCutText() {
    uint8_t header[7];
    if (!ReadExact(header, sizeof header)) return false;
    CheckPadding(header, 3);
    uint32_t length = GetU32(header + 3);
    if (static_cast<int32_t>(length) < 0) {
        const uint32_t size = 0u - length;
        if (size > kMaxTextLength) return Fail("extended clipboard message too long");
        std::vector<uint8_t> payload(size);
        if (!ReadExact(payload.data(), size)) return false;
        ClipboardMessage message;
        std::string error;
        if (!DecodeClipboardPayload(payload, message, error)) return Fail(error);
        m_counters.extendedCuts.push_back(std::move(message));
        return true;
    }
    if (length > kMaxTextLength) return Fail("server cut text too long");
    std::string text(length, '\0');
    if (length > 0 && !ReadExact(text.data(), length)) return false;
    m_counters.lastCutText = std::move(text);
    ++m_counters.cutTexts;
    return true;
}

bool TestViewer::ReadMessage(int timeoutMs, Message* kind) {
    if (kind) *kind = Message::None;
    uint8_t type = 0;
    if (!ReadExact(&type, 1, timeoutMs)) return false;
    m_error.clear();
    switch (type) {
    case 0:
        if (kind) *kind = Message::FramebufferUpdate;
        return ReadFramebufferUpdate();
    case 1:
        if (kind) *kind = Message::SetColourMapEntries;
        return ReadColourMap();
    case 2:
        if (kind) *kind = Message::Bell;
        ++m_counters.bells;
        return true;
    case 3:
        if (kind) *kind = Message::ServerCutText;
        return ReadCutText();
    case 150:
        if (kind) *kind = Message::EndOfContinuousUpdates;
        ++m_counters.endOfContinuousUpdates;
        return true;
    case 248:
        if (kind) *kind = Message::Fence;
        return ReadFence();
    default:
        return Fail("unknown server message type " + std::to_string(type));
    }
}

bool TestViewer::WaitForUpdate(int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    Message kind = Message::None;
    while (kind != Message::FramebufferUpdate) {
        // Bells, cut texts and colour maps that arrive first are processed and counted on the way.
        if (!ReadMessage(RemainingMs(deadline), &kind)) return false;
    }
    return true;
}

bool TestViewer::WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before reading, so one that already holds returns at once and takes
    // nothing from the socket.
    while (!condition()) {
        if (!ReadMessage(RemainingMs(deadline))) return false;
    }
    return true;
}

bool TestViewer::UpdateUntil(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        // Sends one incremental request per pass and waits for its update before testing again, so
        // requests do not pile up. A server with nothing to send may stay silent, and the deadline
        // then ends the wait.
        if (!RequestFullUpdate(true) || !WaitForUpdate(RemainingMs(deadline))) return false;
    }
    return true;
}

}  // namespace viewer
