/*
 * Exercises the WebSocket code from the inside out: first the handshake and framing functions on
 * plain values, then a WebSocketVSocket over a real loopback connection, and last the whole
 * upgrade through a running HTTP server. The request built by GoodRequest is the common starting
 * point for the handshake tests, which change one or two of its headers and look at the answer.
 * ClientHeader does the same for frames: its bytes go straight into the parser and, through the
 * fixture's SendClient, over the wire. Server frames are decoded by hand here, so the code under
 * test never checks its own output. Socket tests set time-outs so that a missing answer fails
 * instead of hanging.
 */
#include "http/websocket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/machinenames.h"
#include "http/zebhttpconnect.h"
#include "tests/support/httprecordinghost.h"
#include "tests/support/websocketexchange.h"
#include "tests/support/xvfb.h"

namespace {

using websocket::FrameHeader;
using websocket::Header;
using websocket::Opcode;
using websocket::ParseResult;

// Lower-case hex, high half of each byte first: 0xDA gives "da". The loop variable is unsigned
// because a plain char of 0x80 or more may be negative, and the shift would then index outside
// `digits`.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

TEST(WebSocketHandshake, Sha1AndAcceptKeyMatchPublishedValues) {
    EXPECT_EQ(Hex(websocket::Sha1("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(Hex(websocket::Sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Two blocks of padding: 56 bytes of input.
    EXPECT_EQ(Hex(websocket::Sha1("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    // The three inputs leave one, two and no bytes over after the groups of three, which gives
    // two, one and no padding characters.
    EXPECT_EQ(websocket::Base64("f"), "Zg==");
    EXPECT_EQ(websocket::Base64("fo"), "Zm8=");
    EXPECT_EQ(websocket::Base64("foo"), "Zm9v");
    EXPECT_EQ(websocket::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The order matters: other tests reach Host as headers[0], the version as headers[4] and Origin as
// headers[5], and drop Origin with pop_back. A header added here must not shift those places.
std::vector<Header> GoodRequest() {
    return {{"Host", "localhost:5800"},
            {"Upgrade", "websocket"},
            {"Connection", "keep-alive, Upgrade"},
            {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
            {"Sec-WebSocket-Version", "13"},
            {"Origin", "http://localhost:5800"}};
}

// Each case changes a single header of a good request, so the status can be put down to that
// header alone. The first case writes back the same Host and shows that the untouched request
// passes.
TEST(WebSocketHandshake, AnswersEachRequestAsExpected) {
    struct Case {
        const char* name;
        const char* header;  // replaced, added, or removed when value is null
        const char* value;
        const char* status;
    };
    const Case cases[] = {
        {"good", "Host", "localhost:5800", "101"},
        {"no upgrade", "Upgrade", nullptr, "400"},
        {"other upgrade", "Upgrade", "h2c", "400"},
        {"no connection token", "Connection", "keep-alive", "400"},
        {"old version", "Sec-WebSocket-Version", "8", "426"},
        {"no version", "Sec-WebSocket-Version", nullptr, "426"},
        {"no key", "Sec-WebSocket-Key", nullptr, "400"},
        {"short key", "Sec-WebSocket-Key", "dGhlIHNhbXBsZQ==", "400"},
        {"key with bad character", "Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j*Q==", "400"},
        {"foreign page", "Origin", "http://evil.example", "403"},
        {"other port", "Origin", "http://localhost:80", "403"},
        {"no origin (not a browser)", "Origin", nullptr, "101"},
    };
    for (const Case& c : cases) {
        std::vector<Header> headers = GoodRequest();
        bool replaced = false;
        for (auto it = headers.begin(); it != headers.end(); ++it) {
            if (it->first != c.header) continue;
            replaced = true;
            if (c.value) {
                *it = {c.header, c.value};
            } else {
                // Erasing invalidates `it`, so the loop must end at the break below before it is
                // advanced again.
                headers.erase(it);
            }
            break;
        }
        // Guards the table itself: a misspelt header name would leave the request good and test
        // nothing.
        ASSERT_TRUE(replaced) << c.name;
        // Starts as true so that a refusal has to clear it.
        bool accepted = true;
        const std::string answer = websocket::AnswerUpgrade(headers, accepted);
        // Twelve characters are "HTTP/1.1 " (nine) plus the three digits of the status.
        EXPECT_EQ(answer.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.name;
        EXPECT_EQ(accepted, std::string(c.status) == "101") << c.name;
    }
}

// The first address of a network interface that is not loopback; empty
// when the machine has none.
std::string InterfaceAddress() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return {};
    std::string found;
    // The loop stops at the first address that converts, because `found` is then no longer empty.
    for (const ifaddrs* entry = interfaces; entry && found.empty(); entry = entry->ifa_next) {
        // An entry may have no address at all, so the null test comes first. The family test must
        // pass before the cast below, which is valid only for an IPv4 address.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text))
            found = text;
    }
    // The list belongs to the caller and is released once, after the address text has been copied
    // into `found`.
    freeifaddrs(interfaces);
    return found;
}

// The first global IPv6 address of an interface (not loop-back, not
// link-local); empty when the machine has none.
std::string InterfaceIPv6Address() {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return {};
    std::string found;
    for (const ifaddrs* entry = interfaces; entry && found.empty(); entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET6) continue;
        const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
        char text[INET6_ADDRSTRLEN] = {};
        // A link-local address means something only together with its interface, and inet_ntop
        // does not write that zone, so such an address could not be used as a host by itself.
        if (!IN6_IS_ADDR_LOOPBACK(&address) && !IN6_IS_ADDR_LINKLOCAL(&address) &&
            inet_ntop(AF_INET6, &address, text, sizeof text))
            found = text;
    }
    freeifaddrs(interfaces);
    return found;
}

std::string HostName() {
    char name[256] = {};
    // One byte of the zeroed buffer is held back, so the name is terminated even if it had to be
    // cut to fit.
    gethostname(name, sizeof name - 1);
    return name;
}

// A foreign page whose name was made to resolve to us sends its own name in
// Origin and Host alike; only names and addresses of this machine pass.
TEST(WebSocketHandshake, HostMustNameThisMachine) {
    struct Case {
        std::string host;  // Origin is the same page: "http://" + host
        bool accepted;
    };
    // A vector and not an array, since the addresses of the machine running the test are appended
    // below. On a machine with loopback only, those cases are simply left out.
    std::vector<Case> cases = {
        {"evil.example:5800", false},
        {"evil.example", false},
        {"localhost.evil.example:5800", false},
        {"128.0.0.1:5800", false},
        {"[2001:db8::1]:5800", false},
        {"localhost:5800", true},
        {"LocalHost", true},
        {"localhost.:5800", true},
        {"127.0.0.1:5800", true},
        {"127.1.2.3:5800", true},
        {"[::1]:5800", true},
        {"[0:0::1]", true},
        {"::1", false},          // IPv6 without brackets is no Host value
        {"[::1:5800", false},
        {"127.0.0.1:58x", false},
        {HostName() + ":5800", true},
    };
    if (!InterfaceAddress().empty()) cases.push_back({InterfaceAddress() + ":5800", true});
    if (!InterfaceIPv6Address().empty()) {
        cases.push_back({"[" + InterfaceIPv6Address() + "]:5800", true});
        cases.push_back({"[" + InterfaceIPv6Address() + "]", true});
        cases.push_back({InterfaceIPv6Address(), false});  // no brackets: no Host value
    }
    for (const Case& c : cases) {
        std::vector<Header> headers = GoodRequest();
        // Host and Origin are changed together, so they always agree with each other. A refusal
        // therefore comes from the host name or its form, not from a mismatch between the two.
        headers[0].second = c.host;
        headers[5].second = "http://" + c.host;
        // Starts as the opposite of the expected result, so AnswerUpgrade must write it in both
        // directions.
        bool accepted = !c.accepted;
        const std::string answer = websocket::AnswerUpgrade(headers, accepted);
        EXPECT_EQ(accepted, c.accepted) << c.host << ": " << answer.substr(0, 20);
        // A client that is no browser (no Origin) is held to the same Host.
        headers.pop_back();
        websocket::AnswerUpgrade(headers, accepted);
        EXPECT_EQ(accepted, c.accepted) << c.host << " without Origin";
    }
}

// Names the machine may have beyond this one's: a domain, IPv6 interfaces.
TEST(MachineNames, HostComparesWithTheNamesGiven) {
    const std::vector<std::string> names = {"desk.example.org", "desk", "fe80::1", "192.0.2.7"};
    // Names compare without case and IPv6 addresses by value, so "[FE80:0::1]" matches "fe80::1",
    // and a zone after "%25" is ignored. A parent domain is not enough: "example.org" fails
    // although "desk.example.org" is listed. An empty host fails with or without a port.
    const std::pair<const char*, bool> cases[] = {
        {"desk.example.org:5800", true}, {"DESK", true}, {"[FE80:0::1]:5800", true}, {"[fe80::1%25eth0]", true},
        {"192.0.2.7", true}, {"192.0.2.8", false}, {"example.org", false}, {"", false}, {":5800", false},
    };
    for (const auto& [host, accepted] : cases) EXPECT_EQ(zebHostNamesThisMachine(host, names), accepted) << host;
    // The other half of the check: the list built for the real machine must contain the name
    // gethostname reports.
    const std::vector<std::string> own = zebThisMachineNames();
    EXPECT_NE(std::find(own.begin(), own.end(), HostName()), own.end()) << "the host name itself";
}

TEST(WebSocketHandshake, AcceptedAnswerCarriesTheKeyAndEndsWithABlankLine) {
    bool accepted = false;
    std::vector<Header> headers = GoodRequest();
    // The client offers two subprotocols, and the answer must name just "binary", the one picked
    // from the list. The upgrade test further down offers none and expects no such line.
    headers.emplace_back("Sec-WebSocket-Protocol", "base64, binary");
    const std::string answer = websocket::AnswerUpgrade(headers, accepted);
    // Comparing the whole text also fixes the order of the lines and the empty line at the end.
    // Without that empty line a client would go on waiting for more headers.
    EXPECT_EQ(answer,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: binary\r\n\r\n");
    // Header names and the upgrade tokens compare without case.
    headers = {{"HOST", "LocalHost:5800"}, {"upgrade", "WebSocket"}, {"CONNECTION", "UPGRADE"},
               {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"},
               {"origin", "http://localhost:5800"}};
    websocket::AnswerUpgrade(headers, accepted);
    EXPECT_TRUE(accepted);
    headers = GoodRequest();
    // Index 4 is Sec-WebSocket-Version. The refusal has to name the version that is supported, so
    // that the client can try again with it.
    headers[4].second = "7";
    EXPECT_NE(websocket::AnswerUpgrade(headers, accepted).find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
}

TEST(WebSocketHandshake, HeaderTextSplitsIntoNamesAndValues) {
    std::vector<Header> headers;
    // One text covers several rules: the name ends at the first colon, so "a:1" keeps its own; a
    // bare LF ends a line; blanks around a value are trimmed; an empty value is allowed; and
    // nothing after the blank line is read.
    ASSERT_TRUE(websocket::ParseHeaders("Host: a:1\r\nUpgrade:websocket \nX-Empty:\r\n\r\nIgnored: after\r\n", headers));
    const std::vector<Header> expected{{"Host", "a:1"}, {"Upgrade", "websocket"}, {"X-Empty", ""}};
    EXPECT_EQ(headers, expected);
    // The last text is a folded header, whose second line starts with a space. It is refused and
    // not joined to the line before.
    for (const char* bad : {"no colon here\r\n\r\n", ": no name\r\n\r\n", "A: b\r\n folded\r\n\r\n"}) {
        headers.clear();
        EXPECT_FALSE(websocket::ParseHeaders(bad, headers)) << bad;
    }
}

// A masked client frame header with the given first byte and length.
std::vector<uint8_t> ClientHeader(uint8_t first, uint64_t length, bool masked = true) {
    std::vector<uint8_t> bytes{first};
    const uint8_t maskBit = masked ? 0x80 : 0;
    // Picks the shortest of the three length forms. A length of 5 fits the second byte; 300
    // (0x012C) becomes 0xFE 0x01 0x2C when masked, where 0xFE is the mask bit plus the marker 126;
    // 70000 takes the marker 127 and eight bytes, high byte first. With the mask the headers are
    // 6, 8 and 14 bytes long.
    if (length < 126) {
        bytes.push_back(uint8_t(maskBit | length));
    } else if (length <= 0xFFFF) {
        bytes.insert(bytes.end(), {uint8_t(maskBit | 126), uint8_t(length >> 8), uint8_t(length)});
    } else {
        bytes.push_back(uint8_t(maskBit | 127));
        for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(uint8_t(length >> shift));
    }
    // SendClient masks its payload with these same four bytes, so the two must be changed
    // together.
    if (masked) bytes.insert(bytes.end(), {0x11, 0x22, 0x33, 0x44});
    return bytes;
}

TEST(WebSocketFrames, ParsesOrRefusesEachClientHeader) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        ParseResult result;
        uint16_t closeCode;
        // Compared only for a Complete result; refused cases leave it at 0.
        uint64_t length;
        bool refusedEarly = false;  // decided by the first two bytes
    };
    // A refusal is early when the first two bytes already settle it. A ping of 126 is one of
    // these, since the marker 126 alone means more than the 125 bytes a control frame may carry.
    // Both excessive lengths have to wait for the whole 14-byte header, because the value lies in
    // its last part.
    const Case cases[] = {
        {"binary, short", ClientHeader(0x82, 5), ParseResult::Complete, 0, 5},
        {"binary, 16-bit length", ClientHeader(0x82, 300), ParseResult::Complete, 0, 300},
        {"binary, 64-bit length", ClientHeader(0x82, 70000), ParseResult::Complete, 0, 70000},
        {"first fragment", ClientHeader(0x02, 3), ParseResult::Complete, 0, 3},
        {"ping", ClientHeader(0x89, 125), ParseResult::Complete, 0, 125},
        {"unmasked", ClientHeader(0x82, 5, false), ParseResult::Refused, 1002, 0, true},
        {"reserved bit", ClientHeader(0xC2, 5), ParseResult::Refused, 1002, 0, true},
        {"unknown data opcode", ClientHeader(0x83, 5), ParseResult::Refused, 1002, 0, true},
        {"unknown control opcode", ClientHeader(0x8B, 5), ParseResult::Refused, 1002, 0, true},
        {"fragmented ping", ClientHeader(0x09, 1), ParseResult::Refused, 1002, 0, true},
        {"long ping", ClientHeader(0x89, 126), ParseResult::Refused, 1002, 0, true},
        {"top length bit", ClientHeader(0x82, uint64_t(1) << 63), ParseResult::Refused, 1002, 0},
        {"oversized", ClientHeader(0x82, websocket::MaxFramePayload + 1), ParseResult::Refused, 1009, 0},
        {"largest allowed", ClientHeader(0x82, websocket::MaxFramePayload), ParseResult::Complete, 0,
         websocket::MaxFramePayload},
        {"text", ClientHeader(0x81, 5), ParseResult::Refused, 1003, 0, true},
    };
    for (const Case& c : cases) {
        FrameHeader header;
        uint16_t closeCode = 0;
        // Every prefix is incomplete and says how far it must grow, except
        // that a refusal may come as soon as the first two bytes show it.
        const size_t decisive = c.refusedEarly ? 2 : c.bytes.size();
        // Feeds the parser as a socket reader would: nothing at first, then just as many bytes as
        // it last asked for through header.size. Only the count limits it, as the pointer always
        // leads to the whole header.
        for (size_t have = 0; have < decisive; have = header.size) {
            ASSERT_EQ(websocket::ParseClientHeader(c.bytes.data(), have, header, closeCode), ParseResult::NeedMore)
                << c.name << " at " << have;
            // The request has to grow each time, otherwise this loop would never end.
            ASSERT_GT(header.size, have) << c.name;
        }
        EXPECT_EQ(websocket::ParseClientHeader(c.bytes.data(), c.bytes.size(), header, closeCode), c.result) << c.name;
        // The code started at 0, so this also shows that a Complete result leaves it alone.
        EXPECT_EQ(closeCode, c.closeCode) << c.name;
        if (c.result == ParseResult::Complete) {
            EXPECT_EQ(header.length, c.length) << c.name;
            // Asking for too many bytes would end the loop above early without a failure; the
            // exact header size catches it here.
            EXPECT_EQ(header.size, c.bytes.size()) << c.name;
        }
    }
}

TEST(WebSocketFrames, FragmentsMustFormWholeMessages) {
    struct Case {
        const char* name;
        std::vector<uint8_t> firstBytes;  // one header byte per frame, in order
        uint16_t lastCode;                // expected for the last frame
    };
    const Case cases[] = {
        {"whole message", {0x82}, 0},
        {"three fragments", {0x02, 0x00, 0x80}, 0},
        {"ping between fragments", {0x02, 0x89, 0x80}, 0},
        {"continuation without a start", {0x80}, 1002},
        {"new message inside a fragmented one", {0x02, 0x82}, 1002},
        {"continuation after the final one", {0x02, 0x80, 0x80}, 1002},
    };
    for (const Case& c : cases) {
        // A new sequence for each case, because an open message is remembered from one frame to
        // the next.
        websocket::MessageSequence sequence;
        uint16_t code = 0;
        for (size_t i = 0; i < c.firstBytes.size(); ++i) {
            FrameHeader header;
            // The top bit of the first byte marks the last frame of a message and the low four
            // bits are the opcode: 0x02 starts a binary message that goes on, 0x89 is a whole
            // ping, 0x80 is the final continuation. In "ping between fragments" the 0x02 opens the
            // message, the ping leaves it open and the 0x80 closes it.
            header.final = c.firstBytes[i] & 0x80;
            header.opcode = Opcode(c.firstBytes[i] & 0x0F);
            code = sequence.Accept(header);
            // Frames before the last must pass, so that a refusal is known to come from the frame
            // the case is about.
            if (i + 1 < c.firstBytes.size()) {
                ASSERT_EQ(code, 0) << c.name << " frame " << i;
            }
        }
        EXPECT_EQ(code, c.lastCode) << c.name;
    }
}

TEST(WebSocketFrames, ServerFramesUseTheShortestLength) {
    const std::vector<uint8_t> payload(70000, 0xAB);
    for (size_t length : {size_t(0), size_t(125), size_t(126), size_t(65535), size_t(65536)}) {
        const std::vector<uint8_t> frame = websocket::BuildFrame(Opcode::Binary, payload.data(), length);
        // The sizes lie on both sides of each limit: 125 still fits the two-byte header, 126 and
        // 65535 need two bytes of length, and 65536 needs eight.
        const size_t header = length < 126 ? 2 : length <= 65535 ? 4 : 10;
        ASSERT_EQ(frame.size(), header + length) << length;
        EXPECT_EQ(frame[0], 0x82) << length;
        EXPECT_EQ(frame[1] & 0x80, 0) << "server frames are never masked";
    }
}

// A WebSocketVSocket on one end of a real loopback connection and a raw
// socket playing the browser on the other.
class WebSocketConnection : public ::testing::Test {
protected:
    // Besides running before each test, this is called again by the tests that loop over cases, to
    // replace both ends with a new connection. Port 0 lets the system choose a free port, which
    // GetSockPort then reports. Connecting before Accept works on one thread because the listening
    // socket queues the connection.
    void SetUp() override {
        VSocket listener;
        ASSERT_TRUE(listener.Create() && listener.Bind(0, true) && listener.Listen());
        const int port = listener.GetSockPort();
        ASSERT_NE(port, 0);
        ASSERT_TRUE(m_browser.Create());
        ASSERT_TRUE(m_browser.Connect("127.0.0.1", port));
        std::unique_ptr<VSocket> accepted(listener.Accept());
        ASSERT_TRUE(accepted);
        // The new socket takes the connection over from `accepted`, which is destroyed when SetUp
        // returns while the connection lives on in m_server.
        m_server = std::make_unique<WebSocketVSocket>(*accepted);
        ASSERT_TRUE(m_server->SetTimeout(10000));
        ASSERT_TRUE(m_browser.SetTimeout(10000));
    }

    // Sends a masked client frame.
    void SendClient(uint8_t first, const std::string& payload, bool masked = true) {
        std::vector<uint8_t> bytes = ClientHeader(first, payload.size(), masked);
        // Must equal the key that ClientHeader writes. It repeats every four bytes from the start
        // of the payload: 'a' (0x61) in first place travels as 0x70. An unmasked frame goes out as
        // it is, to provoke a refusal.
        const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
        for (size_t i = 0; i < payload.size(); ++i)
            bytes.push_back(uint8_t(payload[i]) ^ (masked ? mask[i & 3] : 0));
        ASSERT_TRUE(m_browser.SendExact(bytes.data(), bytes.size()));
    }

    // Reads one server frame (short or 16-bit length); returns its opcode.
    int ReadServerFrame(std::string& payload) {
        uint8_t head[2];
        if (!m_browser.ReadExact(head, 2)) return -1;
        // The top bit of this byte is the mask flag; the low seven bits are the length, or 126
        // when two more bytes follow with the high byte first.
        size_t length = head[1] & 0x7F;
        if (length == 126) {
            uint8_t extended[2];
            if (!m_browser.ReadExact(extended, 2)) return -1;
            length = size_t(extended[0]) << 8 | extended[1];
        }
        payload.assign(length, '\0');
        // An empty payload is a valid frame, such as a close without a code, and needs no read.
        if (length && !m_browser.ReadExact(payload.data(), length)) return -1;
        // The whole first byte, with the final bit still in it, so callers compare with 0x82, 0x8A
        // or 0x88. A failed read gives -1, which no frame can produce.
        return head[0];
    }

    VSocket m_browser;
    std::unique_ptr<WebSocketVSocket> m_server;
};

// The 16 bytes come from four data frames of 7, 4, 1 and 4 bytes, with a ping in the middle of the
// first message. A single ReadExact has to cross frames and messages and leave the ping's text out
// of the stream.
TEST_F(WebSocketConnection, FragmentsAndPingsFormOneByteStream) {
    SendClient(0x02, "RFB 003");
    SendClient(0x89, "are you there");
    SendClient(0x00, ".003");
    SendClient(0x80, "\n");
    SendClient(0x82, "tail");
    char received[17] = {};
    ASSERT_TRUE(m_server->ReadExact(received, 16));
    EXPECT_STREQ(received, "RFB 003.003\ntail");
    std::string payload;
    // The pong was sent from inside the ReadExact above, when it came to the ping. It is final
    // (0x8A) and returns the ping's payload.
    EXPECT_EQ(ReadServerFrame(payload), 0x8A);
    EXPECT_EQ(payload, "are you there");

    // Whatever the server writes arrives as one binary frame per write.
    const std::string big(300, 'x');
    ASSERT_TRUE(m_server->SendExact(big.data(), big.size()));
    EXPECT_EQ(ReadServerFrame(payload), 0x82);
    EXPECT_EQ(payload, big);
}

TEST_F(WebSocketConnection, ProtocolFaultsEndTheStreamWithACloseCode) {
    struct Case {
        const char* name;
        uint8_t first;
        std::string payload;
        bool masked;
        uint16_t code;
    };
    const Case cases[] = {
        {"unmasked", 0x82, "abc", false, 1002},
        {"text", 0x81, "abc", true, 1003},
        {"stray continuation", 0x80, "abc", true, 1002},
    };
    for (const Case& c : cases) {
        // Each case needs a new connection, since a refused one stays closed for reading.
        SetUp();
        SendClient(c.first, c.payload, c.masked);
        char byte;
        // Reading is what makes the server look at the frame: this call fails and, on the way,
        // sends the close frame read next.
        EXPECT_FALSE(m_server->ReadExact(&byte, 1)) << c.name;
        std::string payload;
        EXPECT_EQ(ReadServerFrame(payload), 0x88) << c.name;
        ASSERT_EQ(payload.size(), 2u) << c.name;
        // A close code travels high byte first, so 1002 arrives as 0x03 0xEA.
        EXPECT_EQ(uint8_t(payload[0]) << 8 | uint8_t(payload[1]), c.code) << c.name;
        // Later reads keep failing rather than reading a broken stream.
        EXPECT_FALSE(m_server->ReadExact(&byte, 1)) << c.name;
    }
}

TEST_F(WebSocketConnection, OversizedFrameIsRefusedBeforeItsPayload) {
    // Only the header is sent. A server that first waited for the payload would send no close
    // frame, and the read below would fail.
    std::vector<uint8_t> bytes = ClientHeader(0x82, websocket::MaxFramePayload + 1);
    ASSERT_TRUE(m_browser.SendExact(bytes.data(), bytes.size()));
    char byte;
    EXPECT_FALSE(m_server->ReadExact(&byte, 1));
    std::string payload;
    EXPECT_EQ(ReadServerFrame(payload), 0x88);
    // 0x03F1 is 1009, the code for a frame that is too big.
    EXPECT_EQ(payload, std::string("\x03\xf1", 2));
}

TEST_F(WebSocketConnection, CloseFromTheBrowserIsAnsweredAndEndsTheStream) {
    // The browser's code comes back unless it is no code one may send.
    struct Case {
        const char* name;
        std::string sent;
        std::string answer;
    };
    // The lengths are given because the strings are binary: without one, the two zero bytes would
    // make an empty string. The answer carries the code alone, so the reason text is dropped. One
    // byte, 1005 (0x03ED) and 0 are not codes to send back and are answered with 1002 (0x03EA),
    // while an empty close gets an empty close.
    const Case cases[] = {
        {"normal closure", std::string("\x03\xe8", 2), std::string("\x03\xe8", 2)},
        {"with a reason", std::string("\x03\xe9going away", 12), std::string("\x03\xe9", 2)},
        {"application code", std::string("\x0f\xa0", 2), std::string("\x0f\xa0", 2)},
        {"no code", "", ""},
        {"one byte", std::string("\x03", 1), std::string("\x03\xea", 2)},
        {"1005 never travels", std::string("\x03\xed", 2), std::string("\x03\xea", 2)},
        {"below the range", std::string("\x00\x00", 2), std::string("\x03\xea", 2)},
    };
    for (const Case& c : cases) {
        SetUp();
        SendClient(0x88, c.sent);
        char byte;
        // An orderly close ends the stream just as a fault does: the read returns false, and the
        // close frame has been answered by then.
        EXPECT_FALSE(m_server->ReadExact(&byte, 1)) << c.name;
        std::string payload;
        EXPECT_EQ(ReadServerFrame(payload), 0x88) << c.name;
        EXPECT_EQ(payload, c.answer) << c.name;
    }
}

// The upgrade through the real HTTP server: refusals end only their own
// connection, an accepted upgrade reaches the host as a framing socket.
using RecordingHost = testsupport::RecordingHTTPHost;
using testsupport::RequestHead;

std::string Upgrade(const std::string& key, const std::string& version, const std::string& host = "127.0.0.1",
                    const std::string& origin = "") {
    // With an empty `origin` the header is left out entirely, as a client that is not a browser
    // would do; an empty Origin line would be a different request.
    return "GET /websockify HTTP/1.1\r\nHost: " + host + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           (origin.empty() ? "" : "Origin: " + origin + "\r\n") + "Sec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: " + version + "\r\n\r\n";
}

TEST(WebSocketUpgrade, RefusedRequestsCloseOnlyTheirConnectionAndAcceptedOnesBecomeViewers) {
    // Declared before the HTTP server, which is given its address, so that it is destroyed after
    // the server.
    RecordingHost host;
    auto http = std::make_unique<zebHTTPConnect>(10000);
    // Set before Init, so that no request can arrive while the handler is still missing.
    http->SetUpgradeHandler(zebWebSocketUpgrade);
    ASSERT_TRUE(http->Init(&host, 0));
    ASSERT_NE(http->Port(), 0);

    struct Case {
        const char* name;
        std::string key;
        std::string version;
        const char* status;
    };
    const Case refusals[] = {
        {"bad key", "not-a-key", "13", "HTTP/1.1 400 "},
        {"old version", "dGhlIHNhbXBsZSBub25jZQ==", "8", "HTTP/1.1 426 "},
    };
    for (const Case& c : refusals) {
        VSocket client;
        ASSERT_TRUE(client.Create() && client.Connect("127.0.0.1", http->Port())) << c.name;
        client.SetTimeout(10000);
        EXPECT_EQ(RequestHead(client, Upgrade(c.key, c.version)).substr(0, 13), c.status) << c.name;
        // The connection ends after the refusal.
        char rest[256];
        // Reads until the connection ends. By then the request has been dealt with, so finding no
        // client in the host below means it was refused and not merely late.
        while (client.ReadExact(rest, 1)) {
        }
        EXPECT_FALSE(host.TakeClient()) << c.name;
    }

    VSocket browser;
    ASSERT_TRUE(browser.Create() && browser.Connect("127.0.0.1", http->Port()));
    browser.SetTimeout(10000);
    EXPECT_EQ(RequestHead(browser, Upgrade("dGhlIHNhbXBsZSBub25jZQ==", "13")),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    std::unique_ptr<VSocket> viewer;
    // The 101 answer can reach the browser before the HTTP thread has handed the connection to the
    // host, so the host is polled. The lambda keeps the client in `viewer` as soon as one turns
    // up.
    ASSERT_TRUE(WaitFor([&] { return (viewer = host.TakeClient()) != nullptr; }, 10000));
    EXPECT_FALSE(host.m_authenticated) << "a browser must pass the password check like any viewer";
    // The host must get the framing type: a plain VSocket here would put raw bytes on a connection
    // where the browser expects frames.
    ASSERT_NE(dynamic_cast<WebSocketVSocket*>(viewer.get()), nullptr);
    EXPECT_STREQ(viewer->GetPeerName(), "127.0.0.1");

    // The viewer's bytes arrive unframed; the server's go out framed.
    ASSERT_NO_FATAL_FAILURE(testsupport::ExpectBytesCrossTheUpgrade(browser, *viewer));

    // The HTTP server goes on serving while the viewer is connected.
    VSocket next;
    ASSERT_TRUE(next.Create() && next.Connect("127.0.0.1", http->Port()));
    next.SetTimeout(10000);
    EXPECT_EQ(RequestHead(next, "GET /viewer.html HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");
}

// A browser at [::1] (or at this machine's own IPv6 address) names it in
// brackets in Host and Origin; the upgrade passes, and the viewer is named
// by its IPv6 address.
TEST(WebSocketUpgrade, BrowserOverIPv6LoopbackBecomesAViewer) {
    RecordingHost host;
    auto http = std::make_unique<zebHTTPConnect>(10000);
    http->SetUpgradeHandler(zebWebSocketUpgrade);
    ASSERT_TRUE(http->Init(&host, 0));
    std::vector<std::string> names = {"[::1]"};
    if (!InterfaceIPv6Address().empty()) names.push_back("[" + InterfaceIPv6Address() + "]");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Includes the port the server really got, because Origin is compared with Host and port
        // together.
        const std::string self = name + ":" + std::to_string(http->Port());
        VSocket browser;
        // The connection goes to ::1 for both names and only the text in Host and Origin differs,
        // which is why the viewer's peer name is "::1" each time.
        ASSERT_TRUE(browser.Create() && browser.Connect("::1", http->Port()));
        browser.SetTimeout(10000);
        EXPECT_EQ(RequestHead(browser, "GET /viewer.html HTTP/1.1\r\nHost: " + self + "\r\n\r\n").substr(0, 15),
                  "HTTP/1.0 200 OK");
        VSocket upgraded;
        ASSERT_TRUE(upgraded.Create() && upgraded.Connect("::1", http->Port()));
        upgraded.SetTimeout(10000);
        EXPECT_EQ(RequestHead(upgraded, Upgrade("dGhlIHNhbXBsZSBub25jZQ==", "13", self, "http://" + self)).substr(0, 12),
                  "HTTP/1.1 101");
        std::unique_ptr<VSocket> viewer;
        ASSERT_TRUE(WaitFor([&] { return (viewer = host.TakeClient()) != nullptr; }, 10000));
        EXPECT_STREQ(viewer->GetPeerName(), "::1");
        ASSERT_TRUE(viewer->SendExact("ok", 2));
        uint8_t answer[4];
        ASSERT_TRUE(upgraded.ReadExact(answer, 4));
        // Two bytes of payload make a four-byte frame: 0x82 for a final binary frame, 0x02 for the
        // length without a mask bit, then "ok".
        EXPECT_EQ(std::string(reinterpret_cast<char*>(answer), 4), std::string("\x82\x02ok", 4));
    }
}

}  // namespace
