// The test viewer: a real RFB 3.3, 3.7 and 3.8 client (with TLS), written from the protocol and
// sharing no code with the server. It connects over TCP (or waits for a
// server that connects out to it), runs the handshake step by step or all at
// once, sends every client message, and reads every server message into its
// decoder's framebuffer, keeping counters that tests check.
//
// Every read is bounded: a silent or stalled server makes the call fail after
// the time-out instead of hanging the test.
//
//   viewer::TestViewer client;
//   ASSERT_TRUE(client.Connect("127.0.0.1", port));
//   viewer::TestViewer::Options options;
//   options.password = "secret";
//   ASSERT_TRUE(client.Handshake(options)) << client.Error();
//   client.SetEncodings({viewer::EncodingHextile});
//   client.RequestFullUpdate(false);
//   ASSERT_TRUE(client.WaitForUpdate(5000)) << client.Error();
//   EXPECT_EQ(client.Decoder().Rgb(0, 0), 0x000000u);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/viewer/clipboardext.h"
#include "tests/viewer/rfbdecoder.h"
#include "tests/viewer/viewerpointer.h"
#include "tests/viewer/viewertls.h"

namespace viewer {

class TestViewer {
public:
    struct Options {
        std::string version = "RFB 003.003\n";  // sent as is, any 12 or other bytes
        std::string password;                     // used when the server asks
        bool shared = true;                       // the ClientInit flag
        // 3.7 and 3.8: the security type to choose (0: TLS when offered,
        // else the challenge, else none) and for TLS the sub-type (0: the
        // first offered) and the TLS priorities (empty: the usual ones).
        uint8_t securityType = 0;
        uint32_t tlsSubtype = 0;
        std::string tlsPriorities;
    };

    // What the handshake produced, step by step.
    struct HandshakeResult {
        std::string serverVersion;        // the 12 bytes the server sent
        int minor = 3;                    // the version in use: 3.3, 3.7 or 3.8
        int32_t securityType = -1;        // 0 refused, 1 none, 2 challenge, 19 TLS
        std::string refusalReason;        // with type 0, or a failed result in 3.8
        std::vector<uint8_t> offeredTypes;      // 3.7 and 3.8
        std::vector<uint32_t> offeredSubtypes;  // after choosing TLS
        uint32_t tlsSubtype = 0;
        std::string tlsFingerprint;       // SHA-256 of the server's certificate
        std::string tlsVersion;           // TLS1.2 or TLS1.3
        uint8_t challenge[16] = {};
        int32_t authResult = -1;          // the security result: 0 ok, 1 failed
        bool serverInitReceived = false;
        uint16_t width = 0;
        uint16_t height = 0;
        PixelFormat serverFormat;
        std::string desktopName;
    };

    enum class Message { None, FramebufferUpdate, SetColourMapEntries, Bell, ServerCutText, Fence,
                         EndOfContinuousUpdates };

    // Continuous updates and fences (testviewer_continuous.cpp).
    static constexpr int32_t EncodingFence = -312;
    static constexpr int32_t EncodingContinuousUpdates = -313;
    static constexpr uint32_t FenceBlockBefore = 1u << 0;
    static constexpr uint32_t FenceBlockAfter = 1u << 1;
    static constexpr uint32_t FenceSyncNext = 1u << 2;
    static constexpr uint32_t FenceRequest = 1u << 31;
    struct Fence {
        uint32_t flags = 0;
        std::vector<uint8_t> payload;
    };

    TestViewer();
    ~TestViewer();
    TestViewer(const TestViewer&) = delete;
    TestViewer& operator=(const TestViewer&) = delete;

    // --- connection ---
    // address: a dotted quad or an IPv6 address ("::1").
    bool Connect(const std::string& address, int port, int timeoutMs = 5000);
    // Connects from this loop-back address (say 127.0.0.9) instead of the
    // one the system picks, so a test can play a viewer on another host.
    void SetSourceAddress(const std::string& address) { m_sourceAddress = address; }
    // The connection's local port, as the server sees it; 0 when unconnected.
    int LocalPort() const;
    // Listen mode: wait on 127.0.0.1 for a server that connects out.
    bool Listen(int port = 0);  // 0 picks a free port
    int ListenPort() const { return m_listenPort; }
    bool AcceptConnection(int timeoutMs);
    void Close();
    void ShutdownWrite();  // half-close: the server sees end of stream
    bool Connected() const { return m_socket >= 0; }
    // True when the server closes the connection within the time; data that
    // arrives meanwhile is discarded.
    bool WaitForClose(int timeoutMs);

    // Bound of every single read (default 10000 ms).
    void SetReadTimeout(int timeoutMs) { m_readTimeoutMs = timeoutMs; }
    // Receive buffer of the next connection, in bytes (0: the system's);
    // a small one makes a viewer that does not read fill up soon.
    void SetReceiveBuffer(int bytes) { m_receiveBuffer = bytes; }

    // --- handshake, all at once: false when any step fails or the server
    // refuses; Result() tells how far it went ---
    bool Handshake(const Options& options);
    const HandshakeResult& Result() const { return m_result; }

    // --- handshake, step by step ---
    bool ReadServerVersion();
    bool SendVersion(const std::string& text);
    bool ReadSecurity();                              // type, reason or challenge
    // 3.7 and 3.8: the list, or the reason (securityType 0); the choice;
    // the TLS sub-negotiation (0: the first sub-type offered) and the TLS
    // handshake; the challenge inside a type; the result with its reason.
    bool ReadSecurityTypes();
    bool ChooseSecurityType(uint8_t type);
    bool NegotiateTlsSubtype(uint32_t subtype);
    bool StartTls(bool anonymous, const std::string& priorities = "");
    bool ReadChallenge();
    bool ReadSecurityResult();
    bool Encrypted() const { return m_tls != nullptr; }
    ViewerTls* Tls() { return m_tls.get(); }
    // The connection's descriptor, for bytes that must bypass TLS.
    int Handle() const { return m_socket; }
    bool SendResponse(const std::string& password);  // to the stored challenge
    bool ReadAuthResult();
    bool SendClientInit(bool shared);
    bool ReadServerInit();

    // --- client messages ---
    bool SetPixelFormat(const PixelFormat& format);  // the decoder follows it
    bool SetEncodings(const std::vector<int32_t>& encodings);
    bool RequestUpdate(bool incremental, int x, int y, int width, int height);
    bool RequestFullUpdate(bool incremental);
    bool KeyEvent(bool down, uint32_t keysym);
    // Client message 255, sub-type 0: the key by its XT scan code (0xE0-
    // prefixed keys as 0x80 | code) beside the keysym. Only for a server
    // that confirmed EncodingExtendedKeyEvent.
    bool ExtendedKeyEvent(bool down, uint32_t keysym, uint32_t scanCode);
    bool PointerEvent(uint8_t buttonMask, int x, int y);
    bool ClientCutText(const std::string& text);
    // One screen of a desktop size, as the extended size message has it.
    struct Screen {
        uint32_t id = 0;
        int x = 0, y = 0, width = 0, height = 0;
        uint32_t flags = 0;
    };
    // SetDesktopSize (251); the screens as given, their count in one byte.
    bool SetDesktopSize(int width, int height, const std::vector<Screen>& screens);
    // EnableContinuousUpdates (150): the area to keep sending, or off.
    bool EnableContinuousUpdates(bool enable, int x, int y, int width, int height);
    // A fence message (248), any flags; the payload's length in one byte.
    bool SendFence(uint32_t flags, const std::vector<uint8_t>& payload);
    // Whether a fence request of the server is answered at once, as a
    // viewer must (default); off, it is only recorded.
    void AnswerFences(bool on) { m_answerFences = on; }
    bool SendRaw(const void* bytes, size_t length);  // for malformed input
    bool SendRaw(const std::vector<uint8_t>& bytes) { return SendRaw(bytes.data(), bytes.size()); }

    // --- server messages ---
    // Reads and handles one message; waits at most timeoutMs for it to begin.
    // False on time-out (Error() says so), on a closed connection or bad data.
    bool ReadMessage(int timeoutMs, Message* kind = nullptr);
    // Reads messages until a FramebufferUpdate has been handled.
    bool WaitForUpdate(int timeoutMs);
    // Reads messages until the condition holds (checked after each message).
    bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);
    // Keeps asking for incremental updates until the condition on the
    // framebuffer holds (for waiting on screen changes).
    bool UpdateUntil(const std::function<bool()>& condition, int timeoutMs);

    const RfbDecoder& Decoder() const { return m_decoder; }
    // The pointer shape and position pseudo-rectangles received.
    const ViewerPointer& Pointer() const { return m_pointer; }
    const std::string& Error() const { return m_error; }

    // --- counters ---
    struct Counters {
        uint64_t updates = 0;                      // FramebufferUpdate messages
        uint64_t rectangles = 0;
        std::map<int32_t, uint64_t> rectanglesByEncoding;
        uint64_t lastUpdateBytes = 0;              // whole message, header included
        uint64_t updateBytes = 0;                  // all updates together
        std::vector<uint64_t> bytesPerUpdate;
        struct Rectangle {
            int x, y, width, height;
            int32_t encoding;
        };
        std::vector<Rectangle> lastRectangles;     // of the last update, in order
        uint64_t colourMapMessages = 0;
        uint64_t bells = 0;
        uint64_t cutTexts = 0;
        std::string lastCutText;
        // Extended clipboard messages (negative length), in order; send
        // them with SendRaw(ClipboardFlagsMessage(...)) and the like.
        std::vector<ClipboardMessage> extendedCuts;
        uint64_t nonZeroPadding = 0;               // padding bytes that were not 0
        // Each desktop-size pseudo-rectangle, in order: the framebuffer
        // follows its size (its pixels start black when the size changes).
        struct DesktopSize {
            int32_t encoding;
            int reason, status;  // the rectangle's x and y
            int width, height;
            std::vector<Screen> screens;  // extended only
        };
        std::vector<DesktopSize> desktopSizes;
        // Faults of the server's size updates: pixels in the same update as
        // a size, or a simple size that was not the update's last rectangle.
        uint64_t sizeFaults = 0;
        uint64_t bytesReceived = 0;
        // Fence messages of the server, requests and answers, in order, and
        // EndOfContinuousUpdates messages.
        std::vector<Fence> fences;
        uint64_t endOfContinuousUpdates = 0;
    };
    const Counters& Stats() const { return m_counters; }
    void ResetCounters() { m_counters = Counters(); }
    // Called as each rectangle of an update has been read and decoded
    // (pseudo-rectangles too), for timing the parts of an update as they
    // arrive; empty: none.
    using RectangleHandler = std::function<void(const Counters::Rectangle&)>;
    void OnRectangle(RectangleHandler handler) { m_onRectangle = std::move(handler); }

private:
    class Source;
    bool SecurityAfterVersion(const Options& options);
    bool Fail(const std::string& message);
    bool SendAll(const void* bytes, size_t length);
    bool ReadExact(void* bytes, size_t length, int timeoutMs);
    bool ReadExact(void* bytes, size_t length) { return ReadExact(bytes, length, m_readTimeoutMs); }
    size_t TakeBuffered(uint8_t* bytes, size_t length);
    void DropBuffered() { m_inboxStart = m_inboxEnd = 0; }
    bool ReadU16(uint16_t& value);
    bool ReadU32(uint32_t& value);
    void CheckPadding(const uint8_t* bytes, size_t length);
    bool ReadFramebufferUpdate();
    bool ReadDesktopSize(int x, int y, int width, int height, int32_t encoding);
    bool ReadColourMap();
    bool ReadCutText();
    bool ReadFence();

    int m_socket = -1;
    std::unique_ptr<ViewerTls> m_tls;  // once TLS is up, every byte goes through it
    int m_listenSocket = -1;
    std::string m_sourceAddress;
    int m_listenPort = 0;
    int m_readTimeoutMs = 10000;
    int m_receiveBuffer = 0;
    // Bytes received but not yet read: Hextile and the handshake read a few
    // bytes at a time, and a system call for each would make this viewer,
    // not the server, the slow end of a benchmark.
    std::vector<uint8_t> m_inbox = std::vector<uint8_t>(64 * 1024);
    size_t m_inboxStart = 0, m_inboxEnd = 0;
    HandshakeResult m_result;
    RfbDecoder m_decoder;
    ViewerPointer m_pointer;
    Counters m_counters;
    RectangleHandler m_onRectangle;
    bool m_answerFences = true;
    std::string m_error;
};

}  // namespace viewer
