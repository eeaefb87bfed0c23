// TLS with the real program: quirn makes its certificate on first start,
// logs its fingerprint and keeps the key private; a viewer that checks that
// fingerprint gets the real X screen exactly through TLS, and a listening
// viewer reached with -connect is offered TLS too.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/quirnprocess.h"
#include "tests/support/xvfb.h"
#include "tests/viewer/testviewer.h"
// Last: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int Width = 320;
constexpr int Height = 240;

std::string Profile() {
    return "[QX_QUIRND]\nAuthRequired=0\nAllowLoopback=1\nAutoPortSelect=0\nPortNumber=0"
           "\nHTTPConnect=0\nLogLevel=10\n";
}

std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Bands of colour on the root window, so that every encoding has work.
void Paint(const std::string& displayName) {
    Display* display = XOpenDisplay(displayName.c_str());
    ASSERT_NE(display, nullptr);
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    const unsigned long colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0x808080, 0x123456, 0xfedcba};
    for (int band = 0; band < 6; ++band) {
        XSetForeground(display, gc, colours[band]);
        XFillRectangle(display, root, gc, band * (Width / 6), band * 7, Width / 6, Height - band * 7);
    }
    // The pointer (drawn into the picture) is parked in a corner that is
    // left out of the comparison.
    XWarpPointer(display, 0, root, 0, 0, 0, 0, Width - 1, Height - 1);
    XSync(display, 0);
    XFreeGC(display, gc);
    XCloseDisplay(display);
}

// Depth 24: the pixel is 0x00RRGGBB already.
uint32_t ScreenRgb(XImage* image, int x, int y) {
    const unsigned long pixel = XGetPixel(image, x, y);
    return uint32_t(pixel & 0xffffff);
}

void ExpectScreen(const std::string& displayName, viewer::TestViewer& viewer) {
    Display* display = XOpenDisplay(displayName.c_str());
    ASSERT_NE(display, nullptr);
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, Width, Height, AllPlanes, ZPixmap);
    ASSERT_NE(image, nullptr);
    int wrong = 0;
    for (int y = 0; y < Height; ++y)
        for (int x = 0; x < Width; ++x)
            if (!(x >= Width - 40 && y >= Height - 40) && viewer.Decoder().Rgb(x, y) != ScreenRgb(image, x, y))
                ++wrong;
    XDestroyImage(image);
    XCloseDisplay(display);
    EXPECT_EQ(wrong, 0);
}

std::string LoggedFingerprint(const QuirnProcess& quirn) {
    const std::string marker = "TLS certificate SHA-256 fingerprint ";
    const std::string log = quirn.Log();
    const size_t at = log.find(marker);
    if (at == std::string::npos) return "";
    return log.substr(at + marker.size(), 32 * 3 - 1);
}

class TlsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_x.Start(Width, Height, 24)); }
    XvfbServer m_x;
};

TEST_F(TlsEndToEnd, TheMadeCertificateCarriesTheExactScreen) {
    Paint(m_x.Name());
    QuirnProcess quirn(m_x.Name());
    quirn.WriteProfile(Profile());
    ASSERT_TRUE(quirn.Start());
    const int port = quirn.ListeningPort(20000);
    ASSERT_NE(port, 0) << quirn.Output() << quirn.Log();
    ASSERT_TRUE(quirn.WaitForLog("TLS certificate SHA-256 fingerprint ", 20000));
    const std::string fingerprint = LoggedFingerprint(quirn);

    viewer::TestViewer viewer;
    ASSERT_TRUE(viewer.Connect("127.0.0.1", port));
    viewer::TestViewer::Options options;
    options.version = "RFB 003.008\n";
    ASSERT_TRUE(viewer.Handshake(options)) << viewer.Error() << quirn.Log();
    EXPECT_EQ(viewer.Result().tlsSubtype, 260u);  // no password: X.509, then nothing
    EXPECT_EQ(viewer.Result().tlsFingerprint, fingerprint);
    for (const int32_t encoding : {viewer::EncodingZRLE, viewer::EncodingRaw, viewer::EncodingHextile}) {
        SCOPED_TRACE(encoding);
        ASSERT_TRUE(viewer.SetEncodings({encoding}));
        ASSERT_TRUE(viewer.RequestFullUpdate(false));
        ASSERT_TRUE(viewer.WaitForUpdate(20000)) << viewer.Error();
        ExpectScreen(m_x.Name(), viewer);
    }

    const std::string key = quirn.Home() + "/config/quirn/tls-key.pem";
    struct stat status {};
    ASSERT_EQ(stat(key.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // At the most detailed level the log still holds nothing of the key.
    const std::string log = quirn.Log() + quirn.Output();
    EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
    std::istringstream keyLines(ReadText(key));
    for (std::string line; std::getline(keyLines, line);) {
        if (line.size() <= 16) continue;
        EXPECT_EQ(log.find(line), std::string::npos) << line;
    }
    std::string output;
    EXPECT_EQ(quirn.RunSignal({"-kill"}, &output), 0) << output;
    EXPECT_EQ(quirn.WaitExit(20000), 0);
}

// An outgoing connection runs the same handshake: the listening viewer that
// answers 3.8 chooses TLS from the list.
TEST_F(TlsEndToEnd, ConnectCommandOffersTlsToA38Viewer) {
    viewer::TestViewer listening;
    ASSERT_TRUE(listening.Listen(0));
    QuirnProcess quirn(m_x.Name());
    quirn.WriteProfile(Profile());
    ASSERT_TRUE(quirn.Start());
    ASSERT_NE(quirn.ListeningPort(20000), 0) << quirn.Output();
    std::string output;
    const std::string target = "127.0.0.1::" + std::to_string(listening.ListenPort());
    ASSERT_TRUE(WaitFor([&] { return quirn.RunSignal({"-connect", target}, &output) == 0; }, 20000)) << output;
    ASSERT_TRUE(listening.AcceptConnection(20000));
    viewer::TestViewer::Options options;
    options.version = "RFB 003.008\n";
    ASSERT_TRUE(listening.Handshake(options)) << listening.Error() << quirn.Log();
    EXPECT_EQ(listening.Result().offeredTypes, (std::vector<uint8_t>{19, 1}));
    EXPECT_EQ(listening.Result().offeredSubtypes, (std::vector<uint32_t>{260, 257}));
    EXPECT_EQ(listening.Result().tlsFingerprint, LoggedFingerprint(quirn));
    EXPECT_EQ(listening.Result().width, Width);
    EXPECT_EQ(quirn.RunSignal({"-kill"}, &output), 0);
    EXPECT_EQ(quirn.WaitExit(20000), 0);
}

}  // namespace
