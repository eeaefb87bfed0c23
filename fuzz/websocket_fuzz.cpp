// The WebSocket transport of browser viewers: arbitrary client frames (masked
// or not, fragmented, control frames between fragments, 16- and 64-bit
// lengths, lengths past the limit or past the input) read through the socket
// the server gives an upgraded connection.
//
// First byte:  bit 7 clear  the frames go straight to a WebSocket socket that
//                           reads them in pieces (bits 0-6 pick the sizes)
//                           and sends each piece back; what it reads, answers
//                           and refuses is checked against a plain reading
//                           of the same bytes
//              bit 7 set    the frames are a viewer's messages to a real
//                           server after an RFB handshake the harness makes
//                           in frames of its own (bits 0-6 pick its mask):
//                           the session must end at the end of the input or
//                           at the first bad frame, leaving nothing behind
//                           and a second viewer undisturbed
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/fuzzserver.h"
#include "http/websocket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What a client's frames must come to, worked out from the bytes alone.
struct Reading {
    Bytes stream;                // the data frames' payloads, unmasked, in order
    std::vector<Bytes> pongs;    // one per whole ping, with its payload
    bool closes = false;         // the socket sends a close frame and stops
    Bytes closePayload;          // what that close frame carries
};

uint64_t BigEndian(const uint8_t* data, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = value << 8 | data[i];
    return value;
}

Bytes CloseCode(uint16_t code) {
    return {uint8_t(code >> 8), uint8_t(code)};
}

// A close is answered with the client's code when it may travel on the
// wire, with none when the client gave none, and as a protocol error when
// the payload is one byte or its code is reserved or unassigned.
Reading CloseAnswer(const Bytes& payload, Reading& reading) {
    reading.closes = true;
    if (payload.empty()) return reading;
    const unsigned code = payload.size() >= 2 ? unsigned(payload[0]) << 8 | payload[1] : 0;
    const bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
                          (code >= 3000 && code <= 4999);
    reading.closePayload = sendable ? Bytes(payload.begin(), payload.begin() + 2)
                                    : CloseCode(websocket::CloseProtocolError);
    return reading;
}

Reading Read(const uint8_t* wire, size_t size) {
    Reading reading;
    const auto refuse = [&](uint16_t code) {
        reading.closes = true;
        reading.closePayload = CloseCode(code);
        return reading;
    };
    bool messageOpen = false;
    size_t at = 0;
    for (;;) {
        if (size - at < 2) return reading;
        const uint8_t first = wire[at], second = wire[at + 1];
        const bool final = first & 0x80, masked = second & 0x80;
        const uint8_t opcode = first & 0x0F, shortLength = second & 0x7F;
        const bool control = opcode >= 8;
        const bool known = opcode <= 2 || (opcode >= 8 && opcode <= 10);
        if ((first & 0x70) || !masked || !known || (control && (!final || shortLength > 125)))
            return refuse(websocket::CloseProtocolError);
        if (opcode == 1) return refuse(websocket::CloseUnsupportedData);
        const size_t extended = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
        if (size - at < 2 + extended + 4) return reading;
        const uint64_t length = extended ? BigEndian(wire + at + 2, extended) : shortLength;
        if (length >> 63) return refuse(websocket::CloseProtocolError);
        if (length > websocket::MaxFramePayload) return refuse(websocket::CloseTooBig);
        const uint8_t* mask = wire + at + 2 + extended;
        at += 2 + extended + 4;
        if (!control) {
            if ((opcode == 0) != messageOpen) return refuse(websocket::CloseProtocolError);
            messageOpen = !final;
        }
        const size_t present = size_t(std::min<uint64_t>(length, size - at));
        Bytes payload(wire + at, wire + at + present);
        for (size_t i = 0; i < present; ++i) payload[i] ^= mask[i & 3];
        at += present;
        if (control && present < length) return reading;  // a control frame is read whole or not at all
        if (opcode == 9) reading.pongs.push_back(payload);
        if (opcode == 8) return CloseAnswer(payload, reading);
        if (!control) reading.stream.insert(reading.stream.end(), payload.begin(), payload.end());
        if (present < length) return reading;
    }
}

size_t PieceSize(uint8_t pattern, size_t index) {
    const size_t largest = size_t(pattern & 0x7F) + 1;
    return 1 + (index * 37 + pattern) % largest;
}

// Server frames as they arrive: whole, unmasked, no reserved bits, lengths
// in their shortest form.
struct Answer {
    Bytes stream;
    std::vector<Bytes> pongs;
    int closes = 0;
    Bytes closePayload;
};

Answer ReadAnswer(const Bytes& wire) {
    Answer answer;
    size_t at = 0;
    while (at < wire.size()) {
        if (wire.size() - at < 2) fuzzkit::Fail("a server frame was cut short");
        if (answer.closes) fuzzkit::Fail("a frame followed the close frame");
        const uint8_t first = wire[at], second = wire[at + 1];
        if ((first & 0xF0) != 0x80 || (second & 0x80)) fuzzkit::Fail("a server frame has bad flags or a mask");
        const size_t extended = (second & 0x7F) == 126 ? 2 : (second & 0x7F) == 127 ? 8 : 0;
        if (wire.size() - at < 2 + extended) fuzzkit::Fail("a server frame's length was cut short");
        const uint64_t length = extended ? BigEndian(&wire[at + 2], extended) : second & 0x7F;
        if ((extended == 2 && length < 126) || (extended == 8 && length <= 0xFFFF))
            fuzzkit::Fail("a server frame's length is not in its shortest form");
        at += 2 + extended;
        if (wire.size() - at < length) fuzzkit::Fail("a server frame's payload was cut short");
        const Bytes payload(wire.begin() + at, wire.begin() + at + size_t(length));
        at += size_t(length);
        switch (first & 0x0F) {
        case 2: answer.stream.insert(answer.stream.end(), payload.begin(), payload.end()); break;
        case 10: answer.pongs.push_back(payload); break;
        case 8:
            ++answer.closes;
            answer.closePayload = payload;
            break;
        default: fuzzkit::Fail("the server sent a frame of an opcode it never sends");
        }
    }
    return answer;
}

class Listener {
public:
    Listener() {
        if (!m_socket.Create() || !m_socket.Bind(0, true) || !m_socket.Listen()) fuzzkit::Fail("no loopback listener");
        m_port = m_socket.GetSockPort();
    }
    int Port() const { return m_port; }
    VSocket* Accept() { return m_socket.Accept(); }

private:
    VSocket m_socket;
    int m_port = 0;
};

// Reads in pieces until the socket gives up, sending every piece back, and
// compares the outcome with the plain reading.
void CheckBridge(uint8_t pattern, const uint8_t* wire, size_t size) {
    // Never destroyed, like the fuzz server.
    static Listener* listener = new Listener;
    // Both directions must fit the socket buffers, as nobody reads the
    // answers until the end.
    size = std::min<size_t>(size, 1 << 16);
    const Reading expected = Read(wire, size);

    const std::unique_ptr<testsupport::Viewer> connection = fuzzkit::ConnectViewer(listener->Port());
    testsupport::Viewer& client = *connection;
    VSocket* accepted = listener->Accept();
    if (!accepted) fuzzkit::Fail("accept failed");
    auto* socket = new WebSocketVSocket(*accepted);
    delete accepted;
    if (size > 0 && !client.Send(wire, size)) fuzzkit::Fail("cannot send the frames");
    shutdown(client.Handle(), SHUT_WR);

    Bytes read;
    for (size_t index = 0;; ++index) {
        Bytes piece(PieceSize(pattern, index));
        if (!socket->ReadExact(piece.data(), piece.size())) break;
        read.insert(read.end(), piece.begin(), piece.end());
        if (!socket->SendExact(piece.data(), piece.size())) fuzzkit::Fail("cannot send a piece back");
    }
    // Closing at once would reset a connection whose input was left unread,
    // taking the answers with it; the end of the answers is enough here.
    shutdown(socket->Handle(), SHUT_WR);
    Bytes answerWire;
    for (;;) {
        uint8_t buffer[4096];
        const ssize_t got = recv(client.Handle(), buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fuzzkit::Fail("cannot read the answers");
        if (got == 0) break;
        answerWire.insert(answerWire.end(), buffer, buffer + got);
    }
    delete socket;

    // Pieces are read whole or not at all: every piece that fits what the
    // frames carry, and nothing else.
    size_t whole = 0;
    for (size_t index = 0; whole + PieceSize(pattern, index) <= expected.stream.size(); ++index)
        whole += PieceSize(pattern, index);
    if (read.size() != whole) {
        fprintf(stderr, "==fuzz== read %zu bytes; the frames carry %zu, of which %zu fill whole pieces\n",
                read.size(), expected.stream.size(), whole);
        fuzzkit::Fail("the socket read a different amount than the frames carry");
    }
    if (!std::equal(read.begin(), read.end(), expected.stream.begin()))
        fuzzkit::Fail("the socket read other bytes than the frames carry");
    const Answer answer = ReadAnswer(answerWire);
    if (answer.stream != read) fuzzkit::Fail("a piece sent back did not arrive as sent");
    if (answer.pongs != expected.pongs) fuzzkit::Fail("the pongs do not answer the pings");
    if (answer.closes != (expected.closes ? 1 : 0)) {
        fprintf(stderr, "==fuzz== %d close frames, %d expected\n", answer.closes, expected.closes ? 1 : 0);
        fuzzkit::Fail("a close frame was sent when none was due, or none when one was");
    }
    if (expected.closes && answer.closePayload != expected.closePayload) fuzzkit::Fail("the close frame carries the wrong code");
}

Bytes MaskedFrame(const Bytes& payload, uint8_t maskSeed) {
    const uint8_t mask[4] = {uint8_t(maskSeed * 3), uint8_t(maskSeed * 5 + 1), uint8_t(maskSeed * 7 + 2),
                             uint8_t(maskSeed * 11 + 3)};
    Bytes frame{0x82, uint8_t(0x80 | payload.size())};  // the handshake's pieces are short
    frame.insert(frame.end(), mask, mask + 4);
    for (size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ mask[i & 3]);
    return frame;
}

// Reads server frames until the RFB stream holds at least `total` bytes.
bool ReadStream(testsupport::Viewer& viewer, Bytes& stream, size_t total) {
    while (stream.size() < total) {
        const Bytes header = viewer.Read(2);
        if (header.size() != 2 || header[0] != 0x82) return false;
        const size_t extended = (header[1] & 0x7F) == 126 ? 2 : (header[1] & 0x7F) == 127 ? 8 : 0;
        const Bytes length = viewer.Read(extended);
        if (length.size() != extended) return false;
        const Bytes payload = viewer.Read(size_t(extended ? BigEndian(length.data(), extended) : header[1] & 0x7F));
        stream.insert(stream.end(), payload.begin(), payload.end());
    }
    return true;
}

void CheckSession(uint8_t maskSeed, const uint8_t* wire, size_t size) {
    fuzzkit::FuzzServer& server = fuzzkit::FuzzServer::Instance(true);
    const fuzzkit::FuzzServer::Mark mark = server.Begin();
    {
        // As the HTTP server's upgrade hands it over.
        const auto webSocket = [](VSocket* accepted) -> VSocket* {
            VSocket* framed = new WebSocketVSocket(*accepted);
            delete accepted;
            return framed;
        };
        std::unique_ptr<testsupport::Viewer> viewer = server.Connect(webSocket);
        const std::string version = "RFB 003.003\n";
        // Version, security type "none", ClientInit, ServerInit and name.
        Bytes stream;
        if (!ReadStream(*viewer, stream, 12) ||
            !viewer->Send(MaskedFrame(Bytes(version.begin(), version.end()), maskSeed)) ||
            !ReadStream(*viewer, stream, 16) || BigEndian(&stream[12], 4) != 1 ||
            !viewer->Send(MaskedFrame({1}, maskSeed)) || !ReadStream(*viewer, stream, 40))
            fuzzkit::Fail("a plain handshake in WebSocket frames was refused");
        if (!ReadStream(*viewer, stream, 40 + size_t(BigEndian(&stream[36], 4))))
            fuzzkit::Fail("the desktop name did not arrive");
        fuzzkit::SendAllAndDrain(*viewer, wire, size);
    }
    server.End(mark);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    if (data[0] & 0x80)
        CheckSession(data[0] & 0x7F, data + 1, size - 1);
    else
        CheckBridge(data[0], data + 1, size - 1);
    return 0;
}
