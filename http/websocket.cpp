/*
 * Speaks the server side of the WebSocket protocol and makes it look like a plain byte stream.
 * zebWebSocketUpgrade parses the kept header text, sends the answer from AnswerUpgrade and, if
 * accepted, moves the connection into a WebSocketVSocket for the host. From then on ReadExact
 * draws unmasked payload from successive data frames, with NextDataFrame answering control frames
 * in between, while each send goes out as one binary frame. Reader replies and ordinary sends
 * share a lock, so frames stay whole on the wire.
 */
#include "http/websocket.h"

#include <cctype>
#include <cstring>

#include "platform/zeblog.h"
#include "http/machinenames.h"
#include "http/zebhttpconnect.h"

namespace websocket {

namespace {

// The protocol fixes this text; client and server must append the same one to the key, or the
// client rejects the answer.
constexpr std::string_view HandshakeGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view Base64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// bits must lie between 1 and 31, since shifting a 32-bit value by 32 is undefined; the callers
// use 1, 5 and 30.
uint32_t RotateLeft(uint32_t value, int bits) {
    return (value << bits) | (value >> (32 - bits));
}

// One SHA-1 round over 64 bytes: the block's 16 big-endian words are stretched to 80, each is
// mixed into five working words, and the result is added to state, which carries the hash on to
// the next block.
void Sha1Block(uint32_t state[5], const uint8_t block[64]) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[i * 4]) << 24 | uint32_t(block[i * 4 + 1]) << 16 |
               uint32_t(block[i * 4 + 2]) << 8 | block[i * 4 + 3];
    for (int i = 16; i < 80; ++i) w[i] = RotateLeft(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t next = RotateLeft(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = RotateLeft(b, 30);
        b = a;
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

std::string Lower(std::string_view text) {
    std::string result(text);
    // tolower is undefined for negative values, which a plain char above 0x7F may have, hence the
    // cast.
    for (char& c : result) c = char(tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The first header of that name (names compare without case); null if none.
const std::string* Find(const std::vector<Header>& headers, std::string_view name) {
    // The result points into headers, so it holds only while the vector is unchanged.
    for (const Header& header : headers)
        if (Lower(header.first) == Lower(name)) return &header.second;
    return nullptr;
}

// Whether a comma-separated header value holds the token (without case).
bool HasToken(const std::string* value, std::string_view token) {
    if (!value) return false;
    std::string_view rest = *value;
    // "keep-alive, Upgrade" is tried as "keep-alive", then as "Upgrade" with its blank trimmed.
    // Without a comma left, substr takes the whole rest and the loop ends.
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        if (Lower(Trim(rest.substr(0, comma))) == Lower(token)) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

// A key is the base64 text of 16 bytes: 22 characters and "==".
bool ValidKey(const std::string* key) {
    if (!key || key->size() != 24 || key->compare(22, 2, "==") != 0) return false;
    for (size_t i = 0; i < 22; ++i)
        if (Base64Alphabet.find((*key)[i]) == std::string_view::npos) return false;
    return true;
}

bool SameOrigin(const std::string* origin, const std::string* host) {
    if (!origin) return true;  // not a browser page: nothing to check
    if (!host) return false;
    const std::string from = Lower(*origin);
    const std::string self = Lower(*host);
    return from == "http://" + self || from == "https://" + self;
}

std::string Refusal(const char* status, const char* reason, const char* extraHeaders = "") {
    theLog.Print(1, "websocket : upgrade refused: %s\n", reason);
    // The body has no length header; "Connection: close" tells the client that it runs to the end
    // of the connection.
    return std::string("HTTP/1.1 ") + status + "\r\n" + extraHeaders +
           "Content-Type: text/plain\r\nConnection: close\r\n\r\n" + reason + "\n";
}

uint64_t ReadBigEndian(const uint8_t* data, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | data[i];
    return value;
}

}  // namespace

// Pads with 0x80, zeros up to 56 bytes past a multiple of 64, then the bit count in 8 big-endian
// bytes. A 24-character key plus the 36-character GUID makes 60 bytes: the 0x80 and zeros bring it
// to 120, the count to 128, so two blocks are hashed. The digest is 20 raw bytes, not hex text.
std::string Sha1(std::string_view data) {
    uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::string padded(data);
    padded += char(0x80);
    while (padded.size() % 64 != 56) padded += char(0);
    const uint64_t bits = uint64_t(data.size()) * 8;
    for (int shift = 56; shift >= 0; shift -= 8) padded += char(bits >> shift);
    for (size_t at = 0; at < padded.size(); at += 64)
        Sha1Block(state, reinterpret_cast<const uint8_t*>(padded.data() + at));
    std::string digest;
    for (uint32_t word : state)
        for (int shift = 24; shift >= 0; shift -= 8) digest += char(word >> shift);
    return digest;
}

std::string Base64(std::string_view data) {
    std::string text;
    for (size_t at = 0; at < data.size(); at += 3) {
        // A short last group is filled with zero bits, and count bytes yield count + 1 characters
        // before the "=" signs. A 20-byte digest ends in a group of 2 bytes, giving three
        // characters and one "=", 28 in all.
        const size_t count = data.size() - at < 3 ? data.size() - at : 3;
        uint32_t group = 0;
        for (size_t i = 0; i < 3; ++i)
            group = group << 8 | (i < count ? static_cast<uint8_t>(data[at + i]) : 0);
        for (size_t i = 0; i < 4; ++i)
            text += i <= count ? Base64Alphabet[(group >> (18 - 6 * i)) & 63] : '=';
    }
    return text;
}

std::string AcceptKey(std::string_view clientKey) {
    std::string joined(clientKey);
    joined += HandshakeGuid;
    return Base64(Sha1(joined));
}

// The first check that fails picks the refusal. The returned text is to be sent in either case;
// accepted turns true only after the last check, so it alone tells whether frames may follow.
std::string AnswerUpgrade(const std::vector<Header>& headers, bool& accepted) {
    accepted = false;
    if (!HasToken(Find(headers, "Upgrade"), "websocket") || !HasToken(Find(headers, "Connection"), "upgrade"))
        return Refusal("400 Bad Request", "not a WebSocket upgrade");
    const std::string* version = Find(headers, "Sec-WebSocket-Version");
    // The refusal names version 13, so that a client knowing several can try again with it.
    if (!version || Trim(*version) != "13")
        return Refusal("426 Upgrade Required", "unsupported WebSocket version", "Sec-WebSocket-Version: 13\r\n");
    const std::string* key = Find(headers, "Sec-WebSocket-Key");
    if (!ValidKey(key)) return Refusal("400 Bad Request", "bad Sec-WebSocket-Key");
    const std::string* host = Find(headers, "Host");
    if (!SameOrigin(Find(headers, "Origin"), host)) return Refusal("403 Forbidden", "page of another origin");
    // A client that sends no Host is no browser, and only a browser can be
    // turned against us by a foreign page.
    if (host && !zebHostNamesThisMachine(*host, zebThisMachineNames()))
        return Refusal("403 Forbidden", "Host names another machine");
    std::string response =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " + AcceptKey(*key) + "\r\n";
    // Clients that insist on a subprotocol name the raw byte stream "binary".
    if (HasToken(Find(headers, "Sec-WebSocket-Protocol"), "binary")) response += "Sec-WebSocket-Protocol: binary\r\n";
    accepted = true;
    return response + "\r\n";
}

// Splits the text into name and value pairs up to the blank line, or to the end of the text if
// there is none. Values lose their surrounding blanks, names are kept as sent. On false, headers
// may already hold the lines before the bad one.
bool ParseHeaders(const std::string& text, std::vector<Header>& headers) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) return true;
        const size_t colon = line.find(':');
        // Folded continuation lines are obsolete and never sent by browsers.
        if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t') return false;
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
    }
    return true;
}

// Parses from the first byte on every call and keeps nothing between calls. On NeedMore,
// header.size says how many bytes the next call needs in total: first 2, then the full header. On
// Refused, closeCode holds the code to close with.
ParseResult ParseClientHeader(const uint8_t* data, size_t available, FrameHeader& header, uint16_t& closeCode) {
    header.size = 2;
    if (available < 2) return ParseResult::NeedMore;
    header.final = data[0] & 0x80;
    header.opcode = Opcode(data[0] & 0x0F);
    header.masked = data[1] & 0x80;
    const uint8_t opcode = data[0] & 0x0F;
    const uint8_t shortLength = data[1] & 0x7F;
    const bool control = opcode & 0x08;
    // The first two bytes decide most refusals, so a broken frame is refused
    // without waiting for bytes that may never come.
    closeCode = CloseProtocolError;
    if (data[0] & 0x70) return ParseResult::Refused;  // no extension was agreed
    // Clients must mask every frame they send.
    if (!header.masked) return ParseResult::Refused;
    // Opcodes 3 to 7 and 11 to 15 are reserved by the protocol.
    if ((opcode > 2 && opcode < 8) || opcode > 10) return ParseResult::Refused;
    if (control && (!header.final || shortLength > MaxControlPayload)) return ParseResult::Refused;
    // The viewer's stream is binary; text would have to be valid UTF-8.
    closeCode = CloseUnsupportedData;
    if (header.opcode == Opcode::Text) return ParseResult::Refused;
    closeCode = 0;
    // A payload of 300 bytes has the short length 126, so the header takes 2 + 2 + 4 = 8 bytes;
    // the largest takes 2 + 8 + 4 = 14. The 4 are the mask, which comes last.
    header.size += (shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0) + 4;
    if (available < header.size) return ParseResult::NeedMore;
    header.length = shortLength == 126 ? ReadBigEndian(data + 2, 2)
                    : shortLength == 127 ? ReadBigEndian(data + 2, 8)
                                         : shortLength;
    memcpy(header.mask, data + header.size - 4, 4);
    closeCode = CloseProtocolError;
    // The protocol requires the top bit of a 64-bit length to be zero. This is tested before the
    // size limit, which such a length would also exceed, so that it gets the protocol error code.
    if (header.length >> 63) return ParseResult::Refused;
    closeCode = CloseTooBig;
    if (header.length > MaxFramePayload) return ParseResult::Refused;
    closeCode = 0;
    return ParseResult::Complete;
}

uint16_t MessageSequence::Accept(const FrameHeader& header) {
    if (uint8_t(header.opcode) & 0x08) return 0;  // control frames may come between fragments
    const bool continuation = header.opcode == Opcode::Continuation;
    // m_open is true between a message's first fragment and its final one. A continuation is valid
    // just then, and a new data frame just when no message is open: Binary without the final flag,
    // then a final Continuation, passes and leaves m_open false.
    if (continuation != m_open) return CloseProtocolError;
    m_open = !header.final;
    return 0;
}

// Gives the code to send back for a received close frame; 0 means the frame had none and the reply
// stays empty. A single byte cannot hold a code. The bytes 0x03 0xE8 give 1000, which is returned,
// while 1005 is outside the ranges and is answered with the protocol error.
uint16_t CloseReply(const uint8_t* payload, size_t length) {
    if (length == 0) return 0;
    if (length == 1) return CloseProtocolError;
    const uint16_t code = uint16_t(payload[0] << 8 | payload[1]);
    // The codes in use (1012-1014 were added after the protocol's first
    // list) and the ranges left to libraries and applications.
    const bool defined = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
    return defined || (code >= 3000 && code <= 4999) ? code : CloseProtocolError;
}

// offset is where data starts within the frame's payload, so a payload may be unmasked in pieces:
// after 5 bytes, the next one uses mask[5 & 3], that is mask[1].
void Unmask(uint8_t* data, size_t length, const uint8_t mask[4], uint64_t offset) {
    for (size_t i = 0; i < length; ++i) data[i] ^= mask[(offset + i) & 3];
}

std::vector<uint8_t> BuildFrame(Opcode opcode, const void* payload, size_t length) {
    std::vector<uint8_t> frame;
    // The longest header without a mask is 2 + 8 bytes.
    frame.reserve(length + 10);
    // 0x80 marks the frame as final, so each message is a single frame. The length byte's top bit
    // stays clear below because a server must not mask.
    frame.push_back(uint8_t(0x80 | uint8_t(opcode)));
    if (length < 126) {
        frame.push_back(uint8_t(length));
    } else if (length <= 0xFFFF) {
        // 300 bytes are written as 126, 0x01, 0x2C. The protocol demands the shortest form that
        // fits.
        frame.push_back(126);
        frame.push_back(uint8_t(length >> 8));
        frame.push_back(uint8_t(length));
    } else {
        frame.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(uint8_t(uint64_t(length) >> shift));
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(payload);
    frame.insert(frame.end(), bytes, bytes + length);
    return frame;
}

}  // namespace websocket

using websocket::FrameHeader;
using websocket::Opcode;
using websocket::ParseResult;

bool WebSocketVSocket::SendFrame(Opcode opcode, const void* payload, size_t length) {
    const std::vector<uint8_t> frame = websocket::BuildFrame(opcode, payload, length);
    // The reading thread sends pongs and close frames while another may be sending data; without
    // the lock their bytes could mix inside a frame.
    std::lock_guard<std::mutex> guard(m_sendLock);
    // The base class is named because this class's own Send would wrap the frame in another one. A
    // partial send counts as failure, since the peer could no longer tell where the next frame
    // starts.
    return VSocket::Send(frame.data(), frame.size()) == int(frame.size());
}

int WebSocketVSocket::Send(const void* buffer, size_t length) {
    // Reports the payload's length, not the frame's, so the caller sees the count it passed in.
    return SendFrame(Opcode::Binary, buffer, length) ? int(length) : -1;
}

bool WebSocketVSocket::SendExact(const void* buffer, size_t length) {
    return SendFrame(Opcode::Binary, buffer, length);
}

// Tells the viewer why and stops further reading through m_closed. It returns false even if the
// close frame could not be sent, so a caller can pass the result straight on.
bool WebSocketVSocket::Refuse(uint16_t closeCode) {
    theLog.Print(1, "websocket : closing connection, code %u\n", unsigned(closeCode));
    const uint8_t payload[2] = {uint8_t(closeCode >> 8), uint8_t(closeCode)};
    SendFrame(Opcode::Close, payload, sizeof payload);
    m_closed = true;
    return false;
}

// Needs a header that ParseClientHeader accepted: that check keeps the length within payload.
// False means reading must end, because of a failed read or send or a close frame.
bool WebSocketVSocket::HandleControl(const FrameHeader& header) {
    uint8_t payload[websocket::MaxControlPayload];
    if (!VSocket::ReadExact(payload, size_t(header.length))) return false;
    websocket::Unmask(payload, size_t(header.length), header.mask, 0);
    // A pong must carry the ping's payload back unchanged.
    if (header.opcode == Opcode::Ping) return SendFrame(Opcode::Pong, payload, size_t(header.length));
    if (header.opcode == Opcode::Close) {
        theLog.Print(1, "websocket : viewer closed the connection\n");
        const uint16_t code = websocket::CloseReply(payload, size_t(header.length));
        const uint8_t reply[2] = {uint8_t(code >> 8), uint8_t(code)};
        SendFrame(Opcode::Close, reply, code ? sizeof reply : 0);
        m_closed = true;
        return false;
    }
    return true;  // an unsolicited pong needs no answer
}

// Reads frame headers until a data frame with payload left to read arrives,
// answering control frames on the way.
bool WebSocketVSocket::NextDataFrame() {
    while (!m_closed) {
        uint8_t bytes[14];
        FrameHeader header;
        uint16_t closeCode = 0;
        size_t have = 0;
        ParseResult result;
        // With nothing read, the parser asks for 2 bytes, then for the whole header, so at most
        // two reads are made. Exactly header.size bytes are consumed; the payload stays in the
        // socket for HandleControl or ReadExact.
        while ((result = websocket::ParseClientHeader(bytes, have, header, closeCode)) == ParseResult::NeedMore) {
            if (!VSocket::ReadExact(bytes + have, header.size - have)) return false;
            have = header.size;
        }
        if (result == ParseResult::Refused) return Refuse(closeCode);
        if (const uint16_t sequenceCode = m_sequence.Accept(header)) return Refuse(sequenceCode);
        if (uint8_t(header.opcode) & 0x08) {
            if (!HandleControl(header)) return false;
            continue;
        }
        // Skipped only after m_sequence has seen the frame, so an empty final fragment still ends
        // its message.
        if (header.length == 0) continue;
        m_frame = header;
        m_payloadRead = 0;
        return true;
    }
    return false;
}

// Frame borders vanish for the caller. Asked for 10 bytes with frames of 4 and 8, it takes 4, then
// 6, and leaves m_payloadRead at 6 so the next call goes on with the last 2. On false, the buffer
// may be partly filled.
bool WebSocketVSocket::ReadExact(void* buffer, size_t length) {
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        if (m_payloadRead == m_frame.length && !NextDataFrame()) return false;
        const uint64_t left = m_frame.length - m_payloadRead;
        const size_t piece = left < length ? size_t(left) : length;
        if (!VSocket::ReadExact(bytes, piece)) return false;
        // Must run before m_payloadRead moves on, since that is this piece's place in the mask.
        websocket::Unmask(bytes, piece, m_frame.mask, m_payloadRead);
        m_payloadRead += piece;
        bytes += piece;
        length -= piece;
    }
    return true;
}

// True means the connection was taken over and deleted here; on false the caller still owns it. A
// refusal is sent to the client before false is returned.
bool zebWebSocketUpgrade(VSocket* connection, zebHTTPHost* host, const std::string&, const std::string& headerText) {
    std::vector<websocket::Header> headers;
    bool accepted = false;
    const std::string answer = websocket::ParseHeaders(headerText, headers)
                                   ? websocket::AnswerUpgrade(headers, accepted)
                                   : "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
    if (!connection->SendExact(answer.data(), answer.size()) || !accepted) return false;
    // The peer name is read now, while connection still exists.
    theLog.Print(1, "websocket : viewer connected from %s\n", connection->GetPeerName());
    // The new socket takes over the connection; the emptied one goes.
    VSocket* viewer = new WebSocketVSocket(*connection);
    delete connection;
    host->AddClient(viewer, false, false);
    return true;
}
