// A blocking IPv4 TCP stream socket with whole-buffer send and receive, used
// by every connection: incoming viewers, outgoing connections to listening
// viewers, the HTTP server and the port probes. Any thread may Shutdown() a
// socket to wake a thread blocked in Accept or ReadExact on it.
//
//   VSocket socket;
//   if (socket.Create() && socket.Connect("127.0.0.1", 5500)) socket.SendExact(data, size);
#pragma once

#include <cstddef>
#include <cstdint>

class VSocket {
public:
    VSocket() = default;
    virtual ~VSocket();
    VSocket(const VSocket&) = delete;
    VSocket& operator=(const VSocket&) = delete;

    bool Create();
    bool Close();
    bool Shutdown();
    bool Bind(int port, bool loopbackOnly);
    // The default backlog of 5 suits the RFB listener, which hands every
    // connection to its own thread at once.
    bool Listen(int backlog = 5);
    VSocket* Accept();  // owned by the caller; nullptr on failure or after Shutdown
    bool Connect(const char* host, int port);
    static uint32_t Resolve(const char* host);  // network byte order, 0 = unresolved

    // Dotted-quad text in a per-thread buffer, valid until the next call on
    // this thread; "<unavailable>" when the address cannot be obtained.
    const char* GetPeerName();
    const char* GetSockName();
    uint32_t GetPeerAddress();  // network byte order, 0 when unavailable

    bool SetTimeout(unsigned milliseconds);
    // The byte stream of a connection; a transport that frames the stream
    // (WebSocket) overrides these three and nothing else.
    virtual int Send(const void* buffer, size_t length);
    virtual bool SendExact(const void* buffer, size_t length);
    virtual bool ReadExact(void* buffer, size_t length);
    // True once the peer has hung up (or the socket was shut down); reads
    // nothing, so a waiting handshake can look without disturbing it.
    bool PeerClosed();

    int Handle() const { return m_socket; }

protected:
    // Takes over the other socket's connection; the other is left closed.
    void Adopt(VSocket& other) {
        Close();
        m_socket = other.m_socket;
        other.m_socket = -1;
    }

private:
    explicit VSocket(int handle) : m_socket(handle) {}

    int m_socket = -1;
};
