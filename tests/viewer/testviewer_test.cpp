/*
 * Checks the DES helpers against fixed vectors, then the viewer against hand-written bytes, with
 * no real server involved. In the viewer tests a ScriptedServer connects to the viewer's listening
 * socket and queues its replies in the socket buffers before the viewer reads them, so one thread
 * plays both sides. What the viewer wrote is drained through Received() as hex text and compared
 * literally. Replies must be queued before the viewer call that reads them, in protocol order, or
 * that call waits until it times out.
 */
#include "tests/viewer/testviewer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "tests/viewer/viewerdes.h"

namespace viewer {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    // Stepping by pairs drops an odd last digit and turns an empty string into no bytes. A pair
    // that does not start with a hex digit makes std::stoul throw, which fails the test.
    for (size_t index = 0; index + 1 < hex.size(); index += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(index, 2), nullptr, 16)));
    }
    return bytes;
}

std::string ToHex(const uint8_t* bytes, size_t length) {
    std::string text;
    // Two digits and the terminator. The output is lower case, so expected strings must be too.
    char digits[3];
    for (size_t index = 0; index < length; ++index) {
        snprintf(digits, sizeof digits, "%02x", bytes[index]);
        text += digits;
    }
    return text;
}

TEST(ViewerDesTest, KnownAnswers) {
    struct Vector {
        const char* key;
        const char* plain;
        const char* cipher;
    };
    const Vector vectors[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        {"0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    };
    for (const Vector& vector : vectors) {
        // DesBlock takes bare pointers and reads 8 bytes from each, so every key and plain text in
        // the table needs its full 16 hex digits.
        std::vector<uint8_t> key = FromHex(vector.key), plain = FromHex(vector.plain);
        uint8_t block[8], back[8];
        DesBlock(key.data(), plain.data(), block, false);
        EXPECT_EQ(ToHex(block, 8), vector.cipher) << vector.key;
        // Decrypts the block just computed rather than the table's cipher text, so this checks
        // that the two directions undo each other.
        DesBlock(key.data(), block, back, true);
        EXPECT_EQ(ToHex(back, 8), vector.plain) << vector.key;
    }
}

TEST(ViewerDesTest, RfbKeyOrderForResponsesAndStoredPasswords) {
    uint8_t challenge[16], response[16];
    // Bytes 00 to 0f, the same challenge and password as in ChallengeHandshake, which is why both
    // tests expect the same 16-byte response.
    for (int index = 0; index < 16; ++index) challenge[index] = static_cast<uint8_t>(index);
    ChallengeResponse(challenge, "secret", response);
    EXPECT_EQ(ToHex(response, 16), "ee22539f33a5983ec12f9c2edbc995dd");
    uint8_t stored[8];
    ObfuscatePassword("", stored);
    EXPECT_EQ(ToHex(stored, 8), "31bdad76673e7223");
    ObfuscatePassword("password", stored);
    EXPECT_EQ(ToHex(stored, 8), "1b09833e703595a3");
    EXPECT_EQ(RevealPassword(stored), "password");
    // The ninth character is dropped before storing, so the X does not come back.
    ObfuscatePassword("passwordX", stored);
    EXPECT_EQ(RevealPassword(stored), "password");
}

// A scripted server: it connects out to the viewer's listening socket,
// writes its whole part at once (small enough for the socket buffers) and
// collects what the viewer sent.
class ScriptedServer {
public:
    explicit ScriptedServer(TestViewer& viewer) {
        // Listening has to come first: it sets the port used below. The connect then completes in
        // the kernel's queue before the viewer accepts, so it does not deadlock in a single
        // thread. The checks are EXPECT because gtest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(viewer.Listen(0)) << viewer.Error();
        m_socket = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(viewer.ListenPort()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_TRUE(viewer.AcceptConnection(2000)) << viewer.Error();
    }
    ~ScriptedServer() { Close(); }
    void Close() {
        if (m_socket >= 0) close(m_socket);
        // Marks the socket as gone, so the destructor does not close the descriptor again after a
        // test has called Close() itself.
        m_socket = -1;
    }
    void Send(const std::vector<uint8_t>& bytes) {
        // A partial send counts as a failure; there is no loop for the rest. MSG_NOSIGNAL turns
        // writing to a closed connection into an error here instead of a SIGPIPE that would end
        // the test program. A failed ASSERT leaves Send only, and the test goes on.
        ASSERT_EQ(send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    void Send(const std::string& text) { Send(std::vector<uint8_t>(text.begin(), text.end())); }
    // Everything the viewer has sent so far.
    std::string Received() {
        std::string text;
        char buffer[4096];
        pollfd waiting{m_socket, POLLIN, 0};
        // Collects until 50 ms pass with nothing new, or the viewer closes. Reading drains the
        // socket, so each call returns just what arrived since the previous one.
        while (poll(&waiting, 1, 50) > 0) {
            ssize_t got = recv(m_socket, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            text.append(buffer, static_cast<size_t>(got));
        }
        return ToHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }

private:
    int m_socket = -1;
};

std::vector<uint8_t> ServerInit(uint16_t width, uint16_t height, const std::string& name) {
    // Sizes go out high byte first: 640 is 0x0280, sent as 02 80.
    std::vector<uint8_t> bytes = {uint8_t(width >> 8), uint8_t(width), uint8_t(height >> 8), uint8_t(height)};
    std::vector<uint8_t> format = FromHex("2018000100ff00ff00ff100800000000");
    bytes.insert(bytes.end(), format.begin(), format.end());
    // The length is four bytes but only the last is filled in, so a name can have at most 255
    // characters.
    bytes.insert(bytes.end(), {0, 0, 0, uint8_t(name.size())});
    bytes.insert(bytes.end(), name.begin(), name.end());
    return bytes;
}

TEST(TestViewerTest, ChallengeHandshake) {
    TestViewer viewer;
    ScriptedServer server(viewer);
    server.Send("RFB 003.003\n");
    // Three replies in one piece: security type 2, the 16 challenge bytes, then authentication
    // result 0. The viewer must split them itself, as TCP keeps no message borders.
    server.Send(FromHex("00000002000102030405060708090a0b0c0d0e0f00000000"));
    server.Send(ServerInit(4, 2, "desk"));
    TestViewer::Options options;
    options.password = "secret";
    options.shared = false;
    ASSERT_TRUE(viewer.Handshake(options)) << viewer.Error();
    // The version, the 16-byte response and one ClientInit byte, 00 because shared is false.
    EXPECT_EQ(server.Received(), ToHex(reinterpret_cast<const uint8_t*>("RFB 003.003\n"), 12) +
                                     "ee22539f33a5983ec12f9c2edbc995dd" + "00");
    const TestViewer::HandshakeResult& result = viewer.Result();
    EXPECT_EQ(result.securityType, 2);
    EXPECT_EQ(result.authResult, 0);
    EXPECT_EQ(result.width, 4);
    EXPECT_EQ(result.height, 2);
    EXPECT_EQ(result.desktopName, "desk");
    EXPECT_EQ(result.serverFormat.redShift, 16);
    EXPECT_EQ(viewer.Decoder().Width(), 4);
    EXPECT_EQ(viewer.Stats().nonZeroPadding, 0u);
}

TEST(TestViewerTest, RefusalAndFailedAuthenticationStopTheHandshake) {
    {
        TestViewer viewer;
        ScriptedServer server(viewer);
        server.Send("RFB 003.003\n");
        // Security type 0 followed by the reason's length, 5, which matches the text sent next.
        server.Send(FromHex("0000000000000005"));
        server.Send("nope!");
        TestViewer::Options options;
        options.version = "RFB 003.008\n";
        EXPECT_FALSE(viewer.Handshake(options));
        EXPECT_EQ(viewer.Result().securityType, 0);
        EXPECT_EQ(viewer.Result().refusalReason, "nope!");
        // Nothing may follow the version once the server has refused.
        EXPECT_EQ(server.Received(), ToHex(reinterpret_cast<const uint8_t*>("RFB 003.008\n"), 12));
    }
    {
        TestViewer viewer;
        ScriptedServer server(viewer);
        server.Send("RFB 003.003\n");
        // The same script as a successful login except for the final 1. The result is fixed in
        // advance, whatever response the viewer sends.
        server.Send(FromHex("00000002000102030405060708090a0b0c0d0e0f00000001"));
        EXPECT_FALSE(viewer.Handshake(TestViewer::Options()));
        EXPECT_EQ(viewer.Result().authResult, 1);
        EXPECT_FALSE(viewer.Result().serverInitReceived);
    }
}

TEST(TestViewerTest, EveryServerMessageIsHandled) {
    TestViewer viewer;
    ScriptedServer server(viewer);
    server.Send("RFB 003.003\n");
    // Type 1 has no challenge and no result, so ServerInit follows directly.
    server.Send(FromHex("00000001"));
    server.Send(ServerInit(4, 2, ""));
    ASSERT_TRUE(viewer.Handshake(TestViewer::Options())) << viewer.Error();
    // Two raw pixels at (1, 1), then CopyRect of them to (0, 0).
    server.Send(FromHex("00000002" "000100010002000100000000" "0000ff00" "00ff0000"
                        "000000000002000100000001" "00010001"));
    server.Send(FromHex("02"));
    // Type 3 with three padding bytes, then the text length, 5.
    server.Send(FromHex("03000000" "00000005"));
    server.Send("hello");
    // One colour starting at entry 3: a 6-byte header, then three 16-bit values.
    server.Send(FromHex("0100" "0003" "0001" "ffff00000000"));
    server.Send(FromHex("00070000"));  // an update without rectangles, non-zero padding
    TestViewer::Message kind;
    ASSERT_TRUE(viewer.ReadMessage(2000, &kind)) << viewer.Error();
    EXPECT_EQ(kind, TestViewer::Message::FramebufferUpdate);
    // Pixels arrive low byte first: 00 00 ff 00 is 0x00ff0000, and red sits at shift 16.
    EXPECT_EQ(viewer.Decoder().Rgb(1, 1), 0xff0000u);
    EXPECT_EQ(viewer.Decoder().Rgb(2, 1), 0x00ff00u);
    // Holds only if the raw rectangle was drawn before the CopyRect that reads from it.
    EXPECT_EQ(viewer.Decoder().Rgb(0, 0), 0xff0000u);
    // Message header, rectangle header, two 4-byte pixels, second rectangle header and the copy's
    // source position: 40 bytes.
    EXPECT_EQ(viewer.Stats().lastUpdateBytes, 4u + 12 + 8 + 12 + 4);
    ASSERT_TRUE(viewer.ReadMessage(2000, &kind));
    EXPECT_EQ(kind, TestViewer::Message::Bell);
    ASSERT_TRUE(viewer.ReadMessage(2000, &kind));
    EXPECT_EQ(kind, TestViewer::Message::ServerCutText);
    EXPECT_EQ(viewer.Stats().lastCutText, "hello");
    ASSERT_TRUE(viewer.ReadMessage(2000, &kind));
    EXPECT_EQ(kind, TestViewer::Message::SetColourMapEntries);
    ASSERT_TRUE(viewer.WaitForUpdate(2000));
    const TestViewer::Counters& stats = viewer.Stats();
    EXPECT_EQ(stats.updates, 2u);
    EXPECT_EQ(stats.rectangles, 2u);
    EXPECT_EQ(stats.rectanglesByEncoding.at(EncodingRaw), 1u);
    EXPECT_EQ(stats.rectanglesByEncoding.at(EncodingCopyRect), 1u);
    EXPECT_EQ(stats.bells, 1u);
    EXPECT_EQ(stats.colourMapMessages, 1u);
    // The second update is just its 4-byte header. Its padding byte 07 is the one counted below.
    EXPECT_EQ(stats.bytesPerUpdate, (std::vector<uint64_t>{40, 4}));
    EXPECT_EQ(stats.nonZeroPadding, 1u);
}

TEST(TestViewerTest, ClientMessagesOnTheWire) {
    TestViewer viewer;
    ScriptedServer server(viewer);
    server.Send("RFB 003.003\n");
    server.Send(FromHex("00000001"));
    server.Send(ServerInit(640, 480, "x"));
    ASSERT_TRUE(viewer.Handshake(TestViewer::Options()));
    // Throws away the handshake bytes, so each comparison below sees a single message.
    server.Received();

    PixelFormat bgr233;
    bgr233.bitsPerPixel = 8;
    bgr233.depth = 8;
    bgr233.redMax = 7;
    bgr233.greenMax = 7;
    bgr233.blueMax = 3;
    bgr233.redShift = 0;
    bgr233.greenShift = 3;
    bgr233.blueShift = 6;
    ASSERT_TRUE(viewer.SetPixelFormat(bgr233));
    EXPECT_EQ(server.Received(), "00000000" "08080001000700070003000306000000");
    EXPECT_EQ(viewer.Decoder().Format(), bgr233);
    ASSERT_TRUE(viewer.SetEncodings({16, 5, 1, -239}));
    // Encodings are signed and sent as two's complement: -239 becomes ffffff11.
    EXPECT_EQ(server.Received(), "02000004" "00000010" "00000005" "00000001" "ffffff11");
    ASSERT_TRUE(viewer.RequestFullUpdate(false));
    // The full area comes from the ServerInit size: 640 is 0280 and 480 is 01e0.
    EXPECT_EQ(server.Received(), "0300" "0000" "0000" "0280" "01e0");
    ASSERT_TRUE(viewer.KeyEvent(true, 0xff0d));
    EXPECT_EQ(server.Received(), "040100000000ff0d");
    ASSERT_TRUE(viewer.PointerEvent(5, 300, 2));
    // Button mask 5, then 300 as 012c and 2 as 0002.
    EXPECT_EQ(server.Received(), "0505012c0002");
    ASSERT_TRUE(viewer.ClientCutText("ab"));
    EXPECT_EQ(server.Received(), "06000000000000026162");
}

TEST(TestViewerTest, ReadsAreBounded) {
    TestViewer viewer;
    ScriptedServer server(viewer);
    viewer.SetReadTimeout(200);
    auto start = std::chrono::steady_clock::now();
    // Seven of the twelve bytes, so the read has to wait for the rest and give up.
    server.Send("RFB 003");  // a version that never completes
    EXPECT_FALSE(viewer.Handshake(TestViewer::Options()));
    EXPECT_NE(viewer.Error().find("timed out"), std::string::npos) << viewer.Error();
    EXPECT_FALSE(viewer.ReadMessage(100));
    // Five seconds leaves room for a slow machine, yet is below the default read time-out of 10000
    // ms, so ignoring SetReadTimeout would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The server's end is still open, so this must time out; the same call succeeds once the
    // server has closed.
    EXPECT_FALSE(viewer.WaitForClose(100));
    server.Close();
    EXPECT_TRUE(viewer.WaitForClose(2000));
}

}  // namespace
}  // namespace viewer
