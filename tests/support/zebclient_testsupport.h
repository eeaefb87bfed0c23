// Test support for the server and session tests: a desktop made of a fixed
// picture (no X needed), an input sink that records what would be injected,
// a clock the test drives, a log capture, and a plain-socket RFB viewer
// written against the protocol, not against the server's code.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/zeblog.h"
#include "desktop/zebbuffer.h"
#include "platform/recursivemutex.h"
#include "server/zebpasswd.h"
#include "server/zebserver.h"
#include "tests/support/logcapture.h"
#include "tests/support/xvfb.h"

namespace testsupport {

constexpr int ScreenWidth = 64;
constexpr int ScreenHeight = 48;

// Polls a condition for up to `limit`; true as soon as it holds.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// The picture every fake desktop shows: a distinct colour per pixel.
inline uint32_t PicturePixel(int x, int y) {
    return uint32_t((x * 4) << 16 | (y * 5) << 8 | ((x + y) & 0xff));
}

// A picture that no encoder can shrink much, for updates that must be
// large on the wire.
inline uint32_t NoisePixel(int x, int y) {
    uint32_t value = uint32_t(x) * 0x9e3779b1u ^ uint32_t(y) * 0x85ebca77u;
    value ^= value >> 15;
    value *= 0x2c1b3c6du;
    value ^= value >> 13;
    return value & 0xffffff;
}

class PictureReader : public zebScreenReader {
public:
    PictureReader(int width, int height, bool noise) : m_width(width), m_height(height), m_noise(noise) {}

    void ReadScreen(const Rect& rect, uint8_t* buffer, uint32_t) override {
        for (int y = rect.y1; y < rect.y2; ++y)
            for (int x = rect.x1; x < rect.x2; ++x) {
                const uint32_t pixel = m_noise ? NoisePixel(x, y) : PicturePixel(x, y);
                memcpy(buffer + (size_t(y) * m_width + x) * 4, &pixel, 4);
            }
    }
    void DrawPointer(uint8_t*, uint32_t) override {}
    Rect PointerArea() const override { return Rect(); }
    void DescribeScreen(zebScreenRecord& screen) const override {
        screen.width = uint16_t(m_width);
        screen.height = uint16_t(m_height);
        screen.format = PixelFormat{32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
        screen.nameLength = 0;
    }
    uint32_t ScreenBytes() const override { return uint32_t(m_width) * uint32_t(m_height) * 4; }

private:
    int m_width;
    int m_height;
    bool m_noise;
};

// What the fake desktops did, for the test to inspect.
struct DesktopLog {
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> compares{0};
    std::atomic<int> wakeUps{0};
    std::atomic<bool> failInit{false};
    // The picture of desktops made from now on.
    std::atomic<int> width{ScreenWidth};
    std::atomic<int> height{ScreenHeight};
    std::atomic<bool> noise{false};
    // Runs each time a viewer's update takes pixels from the desktops'
    // framebuffer (update lock held). Set it before the first viewer comes.
    std::function<void(zebBuffer&)> onPixelsTaken;
    std::mutex mutex;
    std::vector<std::string> clipboard;
    std::vector<std::string> unicodeClipboard;  // UTF-8 texts, in order

    void Reset() {
        created = destroyed = compares = wakeUps = 0;
        failInit = false;
        width = ScreenWidth;
        height = ScreenHeight;
        noise = false;
        onPixelsTaken = nullptr;
        std::lock_guard lock(mutex);
        clipboard.clear();
        unicodeClipboard.clear();
    }
    std::vector<std::string> Clipboard() {
        std::lock_guard lock(mutex);
        return clipboard;
    }
    std::vector<std::string> UnicodeClipboard() {
        std::lock_guard lock(mutex);
        return unicodeClipboard;
    }
};
inline DesktopLog theDesktopLog;

class HookedBuffer : public zebBuffer {
public:
    const uint8_t* BackBuffer() const override {
        if (theDesktopLog.onPixelsTaken) theDesktopLog.onPixelsTaken(const_cast<HookedBuffer&>(*this));
        return zebBuffer::BackBuffer();
    }
};

class FakeDesktop : public zebDesktopAccess {
public:
    FakeDesktop() { ++theDesktopLog.created; }
    ~FakeDesktop() override { ++theDesktopLog.destroyed; }

    bool Init(zebDesktopHost*) override {
        if (theDesktopLog.failInit) return false;
        if (!m_framebuffer.Attach(&m_reader)) return false;
        const rfb::Region screen(Rect(0, 0, m_width, m_height));
        rfb::Region changed;
        m_framebuffer.CaptureArea(screen);
        m_framebuffer.CompareArea(changed, screen);
        return true;
    }
    zebBuffer& Framebuffer() override { return m_framebuffer; }
    RecursiveMutex& UpdateMutex() override { return m_mutex; }
    void DescribeScreen(zebScreenRecord& screen) override { m_reader.DescribeScreen(screen); }
    void RequestCompare(const Rect&) override { ++theDesktopLog.compares; }
    void WakeUp() override { ++theDesktopLog.wakeUps; }
    void PutClipboardText(const char* text) override {
        std::lock_guard lock(theDesktopLog.mutex);
        theDesktopLog.clipboard.push_back(text);
    }
    void PutClipboardUnicode(const char* utf8) override {
        std::lock_guard lock(theDesktopLog.mutex);
        theDesktopLog.unicodeClipboard.push_back(utf8);
    }

    static std::unique_ptr<zebDesktopAccess> Make() { return std::make_unique<FakeDesktop>(); }

private:
    const int m_width = theDesktopLog.width;
    const int m_height = theDesktopLog.height;
    PictureReader m_reader{m_width, m_height, theDesktopLog.noise};
    HookedBuffer m_framebuffer;
    RecursiveMutex m_mutex;
};

struct MouseCall {
    uint32_t flags;
    int32_t x;
    int32_t y;
    bool operator==(const MouseCall&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const MouseCall& call) {
    return out << "{flags " << call.flags << ", " << call.x << ", " << call.y << "}";
}

class RecordingInput : public zebInputSink {
public:
    void MouseEvent(uint32_t flags, int32_t x, int32_t y) override {
        std::lock_guard lock(m_mutex);
        m_mouse.push_back({flags, x, y});
    }
    void KeyEvent(uint32_t keysym, bool down) override {
        std::lock_guard lock(m_mutex);
        m_keys.emplace_back(keysym, down);
    }
    bool ButtonsSwapped() override { return m_swapped; }
    int ScreenHeight() override { return testsupport::ScreenHeight; }

    std::vector<MouseCall> Mouse() {
        std::lock_guard lock(m_mutex);
        return m_mouse;
    }
    std::vector<std::pair<uint32_t, bool>> Keys() {
        std::lock_guard lock(m_mutex);
        return m_keys;
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_mouse.clear();
        m_keys.clear();
    }
    std::atomic<bool> m_swapped{false};

private:
    std::mutex m_mutex;
    std::vector<MouseCall> m_mouse;
    std::vector<std::pair<uint32_t, bool>> m_keys;
};

inline std::atomic<time_t> theTestTime{1000000};
inline time_t TestClock() {
    return theTestTime.load();
}

// The log at the most detailed level, with a bounded wait for a line.
class LogCapture : public ::LogCapture {
public:
    bool WaitFor(const std::string& line) const {
        return testsupport::WaitFor([&] { return Contains(line); });
    }
};

inline uint32_t Get32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}
inline uint16_t Get16(const uint8_t* bytes) {
    return uint16_t(bytes[0] << 8 | bytes[1]);
}
inline void Put16(std::vector<uint8_t>& out, uint32_t value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}
inline void Put32(std::vector<uint8_t>& out, uint32_t value) {
    Put16(out, value >> 16);
    Put16(out, value);
}

// A viewer connection over loopback. Every receive waits at most a few
// seconds, so a server that fails to answer fails the test, never hangs it.
// A signal (the fuzzer's timer, say) only interrupts a call, which is
// then made again: a receive with a time-out is never restarted for us.
class Viewer {
public:
    // receiveBuffer > 0 shrinks the socket's receive buffer before the
    // connection is made, so that a viewer that stops reading soon blocks
    // the server's sends. host is an IPv4 address in host byte order, and
    // so is source, the address the connection comes from when given (the
    // loopback interface answers to every 127.x address).
    explicit Viewer(int port, int timeoutMs = 5000, int receiveBuffer = 0, uint32_t host = INADDR_LOOPBACK,
                    uint32_t source = INADDR_ANY) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(port));
        address.sin_addr.s_addr = htonl(host);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(source);
        Open(reinterpret_cast<const sockaddr*>(&address), sizeof address,
             source != INADDR_ANY ? reinterpret_cast<const sockaddr*>(&local) : nullptr, timeoutMs, receiveBuffer);
    }
    // host (and source, when not empty) as text: a dotted quad or an IPv6
    // address ("::1"), both of the same family.
    Viewer(const std::string& host, int port, const std::string& source = "", int timeoutMs = 5000) {
        sockaddr_storage address{};
        sockaddr_storage local{};
        socklen_t length = 0;
        if (!TextAddress(host, port, address, length)) return;
        if (!source.empty() && !TextAddress(source, 0, local, length)) return;
        Open(reinterpret_cast<const sockaddr*>(&address), length,
             source.empty() ? nullptr : reinterpret_cast<const sockaddr*>(&local), timeoutMs, 0);
    }
    ~Viewer() { Close(); }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    bool Connected() const { return m_connected; }
    int Handle() const { return m_socket; }
    void Close() {
        if (m_socket >= 0) close(m_socket);
        m_socket = -1;
    }

    bool Send(const void* data, size_t length) {
        const char* bytes = static_cast<const char*>(data);
        while (length > 0) {
            ssize_t sent = send(m_socket, bytes, length, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            bytes += sent;
            length -= size_t(sent);
        }
        return true;
    }
    bool Send(const std::vector<uint8_t>& data) { return Send(data.data(), data.size()); }
    bool Send(const std::string& text) { return Send(text.data(), text.size()); }

    bool Read(void* data, size_t length) {
        char* bytes = static_cast<char*>(data);
        while (length > 0) {
            ssize_t got = recv(m_socket, bytes, length, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            bytes += got;
            length -= size_t(got);
        }
        return true;
    }
    std::vector<uint8_t> Read(size_t length) {
        std::vector<uint8_t> data(length);
        if (!Read(data.data(), length)) data.clear();
        return data;
    }
    bool ReadU32(uint32_t& value) {
        uint8_t bytes[4];
        if (!Read(bytes, 4)) return false;
        value = Get32(bytes);
        return true;
    }
    // True when the server has closed the connection (end of stream or
    // reset); bytes still queued before the end are skipped.
    bool ClosedByServer() {
        char byte;
        for (;;) {
            ssize_t got = recv(m_socket, &byte, 1, 0);
            if (got == 0) return true;
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return errno == ECONNRESET;
        }
    }
    // Reads and discards everything up to the end of the stream; true when
    // the server ended it (end of stream or reset) within the time-out.
    bool DrainUntilClosed() {
        std::vector<char> sink(1 << 16);
        for (;;) {
            const ssize_t got = recv(m_socket, sink.data(), sink.size(), 0);
            if (got == 0) return true;
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return errno == ECONNRESET;
        }
    }
    // True when nothing arrives within the given time.
    bool Silent(int milliseconds) {
        timeval timeout{0, milliseconds * 1000};
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(m_socket, &readable);
        return select(m_socket + 1, &readable, nullptr, nullptr, &timeout) == 0;
    }

    // Reads the server's version and answers with ours.
    bool ExchangeVersion(const char* version = "RFB 003.003\n") {
        std::vector<uint8_t> server = Read(12);
        if (std::string(server.begin(), server.end()) != "RFB 003.008\n") return false;
        return Send(version, 12);
    }
    // The rest of the handshake once the version is exchanged: answers a
    // challenge with the password, sends ClientInit and reads ServerInit.
    // Returns the security type (0 when the connection was refused, with the
    // reason stored), or -1 when the connection ended. beforeAnswer runs
    // between receiving the challenge and answering it: a person typing.
    int Authenticate(const char* password = "", uint8_t shared = 1,
                     const std::function<void()>& beforeAnswer = nullptr) {
        uint32_t type;
        if (!ReadU32(type)) return -1;
        if (type == 0) {
            uint32_t length;
            if (!ReadU32(length)) return -1;
            std::vector<uint8_t> reason = Read(length);
            m_reason.assign(reason.begin(), reason.end());
            return 0;
        }
        if (type == 2) {
            uint8_t challenge[16];
            if (!Read(challenge, 16)) return -1;
            if (beforeAnswer) beforeAnswer();
            EncryptChallenge(challenge, password);
            if (!Send(challenge, 16)) return -1;
            uint32_t result;
            if (!ReadU32(result)) return -1;
            m_authResult = result;
            if (result != 0) return 2;
        }
        if (!Send(&shared, 1)) return -1;
        std::vector<uint8_t> init = Read(24);
        if (init.size() != 24) return -1;
        m_serverInit = init;
        std::vector<uint8_t> name = Read(Get32(&init[20]));
        m_name.assign(name.begin(), name.end());
        return int(type);
    }
    bool Handshake(const char* password = "", uint8_t shared = 1) {
        if (!ExchangeVersion()) return false;
        const int type = Authenticate(password, shared);
        return (type == 1 || type == 2) && m_serverInit.size() == 24;
    }

    bool RequestUpdate(bool incremental, int x, int y, int width, int height) {
        std::vector<uint8_t> message{3, uint8_t(incremental ? 1 : 0)};
        Put16(message, x);
        Put16(message, y);
        Put16(message, width);
        Put16(message, height);
        return Send(message);
    }
    bool SetEncodings(const std::vector<int32_t>& encodings) {
        std::vector<uint8_t> message{2, 0};
        Put16(message, uint32_t(encodings.size()));
        for (int32_t encoding : encodings) Put32(message, uint32_t(encoding));
        return Send(message);
    }
    bool SetPixelFormat(const uint8_t format[16]) {
        std::vector<uint8_t> message{0, 0, 0, 0};
        message.insert(message.end(), format, format + 16);
        return Send(message);
    }
    bool PointerEvent(uint8_t mask, int x, int y) {
        std::vector<uint8_t> message{5, mask};
        Put16(message, x);
        Put16(message, y);
        return Send(message);
    }

    const std::string& Reason() const { return m_reason; }
    uint32_t AuthResult() const { return m_authResult; }
    const std::vector<uint8_t>& ServerInit() const { return m_serverInit; }
    const std::string& Name() const { return m_name; }

private:
    static bool TextAddress(const std::string& text, int port, sockaddr_storage& address, socklen_t& length) {
        auto& ipv4 = reinterpret_cast<sockaddr_in&>(address);
        auto& ipv6 = reinterpret_cast<sockaddr_in6&>(address);
        if (inet_pton(AF_INET, text.c_str(), &ipv4.sin_addr) == 1) {
            ipv4.sin_family = AF_INET;
            ipv4.sin_port = htons(uint16_t(port));
            length = sizeof ipv4;
            return true;
        }
        if (inet_pton(AF_INET6, text.c_str(), &ipv6.sin6_addr) != 1) return false;
        ipv6.sin6_family = AF_INET6;
        ipv6.sin6_port = htons(uint16_t(port));
        length = sizeof ipv6;
        return true;
    }
    void Open(const sockaddr* address, socklen_t length, const sockaddr* source, int timeoutMs, int receiveBuffer) {
        m_socket = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source && bind(m_socket, source, length) != 0) return;
        if (receiveBuffer > 0)
            setsockopt(m_socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(m_socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        int one = 1;
        setsockopt(m_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        m_connected = connect(m_socket, address, length) == 0;
    }

    int m_socket = -1;
    bool m_connected = false;
    std::string m_reason;
    uint32_t m_authResult = 0;
    std::vector<uint8_t> m_serverInit;
    std::string m_name;
};

// Asks for `area` of the fake screen in raw pixels (the viewer keeps the
// server's format and encodings) and compares every pixel with the picture
// the desktop shows (`expected`), checking that the update covers the area.
inline void ExpectPicture(Viewer& viewer, const Rect& area = Rect(0, 0, ScreenWidth, ScreenHeight),
                          uint32_t (*expected)(int, int) = PicturePixel) {
    ASSERT_TRUE(viewer.RequestUpdate(false, area.x1, area.y1, area.width(), area.height()));
    std::vector<uint8_t> header = viewer.Read(4);
    ASSERT_EQ(header.size(), 4u);
    ASSERT_EQ(header[0], 0) << "FramebufferUpdate expected";
    std::vector<bool> seen(size_t(area.width()) * area.height(), false);
    const int count = Get16(&header[2]);
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> rect = viewer.Read(12);
        ASSERT_EQ(rect.size(), 12u);
        ASSERT_EQ(Get32(&rect[8]), 0u) << "raw expected";
        const int x0 = Get16(&rect[0]), y0 = Get16(&rect[2]), w = Get16(&rect[4]), h = Get16(&rect[6]);
        ASSERT_TRUE(Rect(x0, y0, x0 + w, y0 + h).enclosed_by(area)) << x0 << "," << y0 << " " << w << "x" << h;
        std::vector<uint8_t> pixels = viewer.Read(size_t(w) * h * 4);
        ASSERT_EQ(pixels.size(), size_t(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = &pixels[(size_t(y) * w + x) * 4];
                const uint32_t pixel = uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
                ASSERT_EQ(pixel, expected(x0 + x, y0 + y)) << x0 + x << "," << y0 + y;
                seen[size_t(y0 + y - area.y1) * area.width() + x0 + x - area.x1] = true;
            }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), area.area()) << "area not covered";
}

// A server on a loopback port of the system's choosing with a picture desktop and recorded
// input, admitting loop-back viewers without a password unless told
// otherwise.
class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        theDesktopLog.Reset();
        theTestTime = 1000000;
        m_server = std::make_unique<zebServer>();
        m_server->SetDesktopFactory(FakeDesktop::Make);
        m_server->SetInputSink(&m_input);
        m_server->SetClock(TestClock);
        m_server->SetLayoutQuery([](ScreenLayout&) { return false; });
        m_server->SetScreenResizer([](int, int) { return ScreenResize::Failed; });
        m_server->SetAllowLoopback(true);
        m_server->SetAuthRequired(false);
        m_server->SetAutoPortSelect(false);
        // The listener binds port 0 and the system picks one that is free
        // at that moment; Listen() tells the test which.
        m_server->SetPortNumber(0);
    }
    void TearDown() override { m_server.reset(); }

    void Listen() {
        ASSERT_TRUE(m_server->EnableSocketConnect(true));
        m_port = m_server->PortNumber();
        ASSERT_NE(m_port, 0);
    }
    void SetPassword(const char* password) {
        uint8_t stored[8];
        zebPasswd::FromClear(password, stored);
        m_server->SetPassword(stored);
    }
    bool WaitForCounts(int authorised, int unauthorised) {
        return WaitFor([&] {
            return m_server->AuthClientCount() == authorised &&
                   m_server->UnauthClientCount() == unauthorised;
        });
    }
    std::unique_ptr<Viewer> Connect() { return std::make_unique<Viewer>(m_port); }

    LogCapture m_log;
    RecordingInput m_input;
    std::unique_ptr<zebServer> m_server;
    int m_port = 0;
};

}  // namespace testsupport
