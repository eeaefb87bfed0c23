// WebSocket (RFC 6455), server side, so that a browser page can speak RFB
// over the HTTP port: the opening handshake, the frame format, and a socket
// that carries a viewer's byte stream in binary frames. Once the upgrade is
// answered the connection goes to the server like any accepted viewer, so
// the host filter, blocking, the accept query, the password and the idle
// time-out all apply to it unchanged.
//
//   http->SetUpgradeHandler(zebWebSocketUpgrade);  // GET /websockify upgrades
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/vsocket.h"

class zebHTTPHost;

namespace websocket {

using Header = std::pair<std::string, std::string>;  // name as sent, value trimmed

enum class Opcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// Close codes we send when we end a connection.
constexpr uint16_t CloseNormal = 1000;
constexpr uint16_t CloseProtocolError = 1002;
constexpr uint16_t CloseUnsupportedData = 1003;
constexpr uint16_t CloseTooBig = 1009;

// A viewer's messages are tiny except clipboard text, which the server caps
// far below this anyway; a larger frame is an attack or a fault.
constexpr uint64_t MaxFramePayload = 4u << 20;
constexpr size_t MaxControlPayload = 125;


std::string Sha1(std::string_view data);  // 20 raw bytes
std::string Base64(std::string_view data);
// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string AcceptKey(std::string_view clientKey);

// Checks an upgrade request's headers and returns the whole HTTP response:
// 101 with Sec-WebSocket-Accept when `accepted`, otherwise 400 (or 426 for a
// version other than 13). A request that carries an Origin must come from a
// page of this same host and port, so that a foreign web site cannot open a
// connection from a visitor's browser, and its Host must name this machine
// (http/machinenames.h), so that the site cannot pass for us either.
std::string AnswerUpgrade(const std::vector<Header>& headers, bool& accepted);

// Splits header text (lines ending in CR LF or LF, up to the blank line)
// into names and values; false for a line that is not a header.
bool ParseHeaders(const std::string& text, std::vector<Header>& headers);

struct FrameHeader {
    bool final = false;
    Opcode opcode = Opcode::Continuation;
    bool masked = false;
    uint8_t mask[4] = {};
    uint64_t length = 0;
    size_t size = 0;  // bytes of the header itself
};

enum class ParseResult { NeedMore, Complete, Refused };

// Parses a client frame header from the first `available` bytes. NeedMore
// means more header bytes are needed (`header.size` then says how many at
// least); Refused sets `closeCode`. Only what a client may send passes:
// masked, no reserved bits, known opcodes, control frames short and whole.
ParseResult ParseClientHeader(const uint8_t* data, size_t available, FrameHeader& header,
                              uint16_t& closeCode);

// Tracks fragmented messages: a continuation needs an open message, a new
// data frame needs none. Returns 0 or the close code that refuses the frame.
class MessageSequence {
public:
    uint16_t Accept(const FrameHeader& header);

private:
    bool m_open = false;
};

// The code to answer a client's close frame with: the client's own code, 0
// (an empty close) when it gave none, or CloseProtocolError when its payload
// is not a code an endpoint may send (one byte, or a code reserved for
// reports that never travel, such as 1005 "no code").
uint16_t CloseReply(const uint8_t* payload, size_t length);

// XORs payload bytes that start `offset` bytes into the frame's payload.
void Unmask(uint8_t* data, size_t length, const uint8_t mask[4], uint64_t offset);

// A whole unmasked server frame (the server never masks).
std::vector<uint8_t> BuildFrame(Opcode opcode, const void* payload, size_t length);

}  // namespace websocket

// A viewer connection whose RFB stream travels in WebSocket binary frames.
// It takes over an accepted connection whose upgrade has been answered;
// addresses, time-outs and Shutdown work on that connection as before.
class WebSocketVSocket : public VSocket {
public:
    explicit WebSocketVSocket(VSocket& upgraded) { Adopt(upgraded); }

    int Send(const void* buffer, size_t length) override;
    bool SendExact(const void* buffer, size_t length) override;
    bool ReadExact(void* buffer, size_t length) override;

private:
    bool SendFrame(websocket::Opcode opcode, const void* payload, size_t length);
    bool NextDataFrame();
    bool HandleControl(const websocket::FrameHeader& header);
    bool Refuse(uint16_t closeCode);

    // Frames go out whole: the client thread answers pings while the update
    // thread sends.
    std::mutex m_sendLock;
    websocket::FrameHeader m_frame;
    uint64_t m_payloadRead = 0;
    websocket::MessageSequence m_sequence;
    bool m_closed = false;
};

// The HTTP server's upgrade handler: answers the upgrade request whose
// headers are given and, when it is accepted, hands the connection to the
// server as a new viewer and returns true (the server then owns it). On
// false the HTTP thread closes the connection as usual.
bool zebWebSocketUpgrade(VSocket* connection, zebHTTPHost* host, const std::string& path,
                         const std::string& headers);
