// quirn over IPv6, end to end: a viewer at [::1] sees the real X screen
// exactly, a browser at [::1] gets the viewer page and its WebSocket, for
// this machine only and for every address, and the administrator's listen
// address binds the server there alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/kernelipv6.h"
#include "tests/support/profilewriter.h"
#include "tests/support/quirnprocess.h"
#include "tests/support/xvfb.h"
#include "tests/viewer/testviewer.h"
// Last: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using viewer::TestViewer;

constexpr int Width = 160;
constexpr int Height = 120;
constexpr int PointerMargin = 40;  // the drawn pointer sits in this corner
constexpr int WaitMs = 20000;

int LoggedPort(const std::string& log, const std::string& said) {
    const size_t at = log.find(said);
    if (at == std::string::npos) return 0;
    const size_t port = log.find(" port ", at + said.size());
    return port == std::string::npos ? 0 : std::atoi(log.c_str() + port + 6);
}

// A plain TCP client to [::1] for the browser's side: an HTTP request and
// the WebSocket frames after an upgrade.
class Browser {
public:
    explicit Browser(int port) {
        m_fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval timeout{10, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(uint16_t(port));
        address.sin6_addr = in6addr_loopback;
        m_connected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Browser() { close(m_fd); }
    bool Connected() const { return m_connected; }
    bool Send(const std::string& bytes) {
        return send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // The response head, through its blank line.
    std::string Head() {
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && recv(m_fd, &c, 1, 0) == 1) head += c;
        return head;
    }
    // The payload of one unmasked server frame of at most 125 bytes.
    std::string Frame() {
        uint8_t header[2];
        if (!Read(header, 2) || (header[1] & 0x80) || (header[1] & 0x7f) > 125) return "(no frame)";
        std::string payload(header[1] & 0x7f, '\0');
        return Read(payload.data(), payload.size()) ? payload : "(cut short)";
    }
    // A masked client frame, as a browser must send it.
    bool SendFrame(const std::string& payload) {
        const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
        std::string frame = {char(0x82), char(0x80 | payload.size()), char(mask[0]), char(mask[1]), char(mask[2]),
                             char(mask[3])};
        for (size_t i = 0; i < payload.size(); ++i) frame += char(payload[i] ^ mask[i % 4]);
        return Send(frame);
    }

private:
    bool Read(void* bytes, size_t length) {
        char* at = static_cast<char*>(bytes);
        while (length > 0) {
            const ssize_t got = recv(m_fd, at, length, 0);
            if (got <= 0) return false;
            at += got;
            length -= size_t(got);
        }
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
};

class IPv6EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::KernelHasIPv6()) GTEST_SKIP() << "this kernel has no IPv6 (AF_INET6 is not supported)";
        ASSERT_TRUE(m_x.Start(Width, Height, 24));
        m_display = XOpenDisplay(m_x.Name().c_str());
        ASSERT_NE(m_display, nullptr);
        XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, Width - 1, Height - 1);
        PaintPattern();
    }
    void TearDown() override {
        if (m_quirn && m_quirn->Running()) m_quirn->Stop(WaitMs);
        if (m_display) XCloseDisplay(m_display);
    }

    // The system chooses the RFB port; the HTTP server needs the one 100
    // below it, which may be taken: then quirn says so and the next start
    // gets another pair.
    void StartQuirn(TestProfile profile, const std::vector<std::string>& environment = {}) {
        profile.Set("AuthRequired", 0).Set("AutoPortSelect", 0).Set("PortNumber", 0).Set("LogLevel", 10);
        for (int attempt = 0; attempt < 20 && m_port == 0; ++attempt) {
            if (m_quirn) m_quirn->Stop(WaitMs);
            m_quirn = std::make_unique<QuirnProcess>(m_x.Name());
            m_quirn->WriteProfile(profile.Text());
            ASSERT_TRUE(m_quirn->Start(environment));
            ASSERT_TRUE(WaitFor([&] {
                const std::string log = m_quirn->Log();
                return log.find("zebserver : browser viewer at ") != std::string::npos ||
                       log.find("zebserver : HTTP port ") != std::string::npos ||
                       log.find("connections cannot be accepted") != std::string::npos;
            }, WaitMs)) << m_quirn->Output() << m_quirn->Log();
            const std::string log = m_quirn->Log();
            ASSERT_EQ(log.find("connections cannot be accepted"), std::string::npos) << log;
            if (log.find("zebserver : browser viewer at ") != std::string::npos)
                m_port = LoggedPort(log, "zebserver : listening for RFB viewers on ");
        }
        ASSERT_NE(m_port, 0) << m_quirn->Log();
        ASSERT_TRUE(m_quirn->WaitForLog("zebhttpconnect : started HTTP server thread\n", WaitMs)) << m_quirn->Log();
    }

    void PaintPattern() {
        const unsigned long colours[] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0x00FFFF, 0xFF00FF, 0x123456};
        GC gc = XCreateGC(m_display, DefaultRootWindow(m_display), 0, nullptr);
        for (int band = 0; band < 7; ++band) {
            XSetForeground(m_display, gc, colours[band]);
            XFillRectangle(m_display, DefaultRootWindow(m_display), gc, band * Width / 7, 0, Width / 7 + 1, Height);
        }
        XFreeGC(m_display, gc);
        XSync(m_display, False);
    }

    // Pixels of the viewer (in the server's own 32-bit format, so every bit
    // of the X pixel value) that differ from the screen, the pointer's
    // corner left out.
    std::string Differences(const TestViewer& client) {
        XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), 0, 0, Width, Height, AllPlanes, ZPixmap);
        if (!image) return "no screen image";
        int wrong = 0;
        std::string first;
        for (int y = 0; y < Height; ++y)
            for (int x = 0; x < Width; ++x) {
                if (x >= Width - PointerMargin && y >= Height - PointerMargin) continue;
                const unsigned long screen = XGetPixel(image, x, y);
                if (client.Decoder().Pixel(x, y) == screen) continue;
                if (wrong++ == 0)
                    first = "(" + std::to_string(x) + "," + std::to_string(y) + ") viewer " +
                            std::to_string(client.Decoder().Pixel(x, y)) + " screen " + std::to_string(screen);
            }
        XDestroyImage(image);
        return wrong ? std::to_string(wrong) + " pixels differ, first " + first : "";
    }

    void ExpectViewerSeesTheScreen(const std::string& address) {
        TestViewer client;
        ASSERT_TRUE(client.Connect(address, m_port)) << client.Error();
        ASSERT_TRUE(client.Handshake(TestViewer::Options())) << client.Error();
        ASSERT_EQ(client.Result().serverFormat.bitsPerPixel, 32);
        ASSERT_TRUE(client.SetEncodings({viewer::EncodingHextile, viewer::EncodingRaw}));
        ASSERT_TRUE(client.RequestFullUpdate(false));
        ASSERT_TRUE(client.WaitForUpdate(WaitMs)) << client.Error();
        EXPECT_EQ(Differences(client), "");
    }

    void ExpectBrowserServed(int httpPort) {
        const std::string self = "[::1]:" + std::to_string(httpPort);
        Browser page(httpPort);
        ASSERT_TRUE(page.Connected());
        ASSERT_TRUE(page.Send("GET /viewer.html HTTP/1.1\r\nHost: " + self + "\r\n\r\n"));
        EXPECT_EQ(page.Head().substr(0, 15), "HTTP/1.0 200 OK");

        Browser socket(httpPort);
        ASSERT_TRUE(socket.Connected());
        ASSERT_TRUE(socket.Send("GET /websockify HTTP/1.1\r\nHost: " + self + "\r\nOrigin: http://" + self +
                                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"));
        EXPECT_EQ(socket.Head().substr(0, 12), "HTTP/1.1 101");
        EXPECT_EQ(socket.Frame(), "RFB 003.008\n");
        ASSERT_TRUE(socket.SendFrame("RFB 003.003\n"));
        EXPECT_EQ(socket.Frame(), std::string("\0\0\0\1", 4)) << "no authentication asked for";
    }

    XvfbServer m_x;
    Display* m_display = nullptr;
    std::unique_ptr<QuirnProcess> m_quirn;
    int m_port = 0;
};

TEST_F(IPv6EndToEnd, ViewerAndBrowserAtIPv6LoopbackAreServed) {
    for (const int loopbackOnly : {1, 0}) {
        SCOPED_TRACE("LoopbackOnly=" + std::to_string(loopbackOnly));
        TestProfile profile;
        profile.Set("HTTPConnect", 1).Set("LoopbackOnly", loopbackOnly).Set("AllowLoopback", 1);
        m_port = 0;
        ASSERT_NO_FATAL_FAILURE(StartQuirn(profile));
        ASSERT_NO_FATAL_FAILURE(ExpectViewerSeesTheScreen("::1"));
        ASSERT_NO_FATAL_FAILURE(ExpectViewerSeesTheScreen("127.0.0.1"));
        ASSERT_NO_FATAL_FAILURE(ExpectBrowserServed(m_port - 100));
        const std::string log = m_quirn->Log();
        EXPECT_NE(log.find("zebsockconnect : accepted connection from ::1\n"), std::string::npos) << log;
        EXPECT_NE(log.find("zebsockconnect : accepted connection from 127.0.0.1\n"), std::string::npos) << log;
        EXPECT_NE(log.find("websocket : viewer connected from ::1\n"), std::string::npos) << log;
        EXPECT_NE(log.find("zebclient : viewer [::1]:"), std::string::npos) << log;
        EXPECT_EQ(m_quirn->Stop(WaitMs), 0);
    }
}

// The machine-wide file names ::1; the user's own ListenAddress does not
// count against it. The RFB and the HTTP port both listen there alone.
TEST_F(IPv6EndToEnd, AdministratorsListenAddressIsTheOnlyOneListenedOn) {
    const std::string machine = m_x.Name().substr(1);  // a folder name of this test's own
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("quirn-admin-" + machine +
                                                                                   "-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "quirn");
    std::ofstream(folder / "quirn" / "quirn.ini") << "[QX_QUIRND]\nListenAddress=::1\n";
    TestProfile profile;
    profile.Set("HTTPConnect", 1).Set("AllowLoopback", 1).Set("ListenAddress", "127.0.0.1");
    StartQuirn(profile, {"XDG_CONFIG_DIRS=" + folder.string()});
    std::filesystem::remove_all(folder);
    ASSERT_FALSE(HasFatalFailure());
    const std::string log = m_quirn->Log();
    EXPECT_NE(log.find("zebserver : listening for RFB viewers on ::1 port " + std::to_string(m_port) +
                       " (this address only)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("zebserver : browser viewer at http://[::1]:" + std::to_string(m_port - 100) + "/viewer.html\n"),
              std::string::npos)
        << log;
    ASSERT_NO_FATAL_FAILURE(ExpectViewerSeesTheScreen("::1"));
    ASSERT_NO_FATAL_FAILURE(ExpectBrowserServed(m_port - 100));
    for (const int port : {m_port, m_port - 100}) {
        TestViewer refused;
        EXPECT_FALSE(refused.Connect("127.0.0.1", port, 200)) << "port " << port << " listens on 127.0.0.1 too";
    }
}

}  // namespace
