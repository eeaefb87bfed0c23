// A blocking TCP stream socket (IPv4 or IPv6) with
// whole-buffer send and receive, used by every connection: incoming viewers,
// outgoing connections to listening viewers, the HTTP server and the port
// probes. Any thread may Shutdown() a socket to wake a thread blocked in
// Accept or ReadExact on it.
//
//   VSocket socket;
//   if (socket.Create() && socket.Connect("127.0.0.1", 5500)) socket.SendExact(data, size);
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct sockaddr;

// What a connection's bytes pass through once it is set on a socket (TLS,
// platform/vsocket_tls.h): every Send and ReadExact of the socket and of the
// transports above it then go through it, so nothing above the socket knows
// whether the stream is encrypted. One thread may read while another writes.
class VSocketLayer {
public:
    using Deadline = std::chrono::steady_clock::time_point;
    virtual ~VSocketLayer() = default;
    // Like send and recv: the bytes moved (at least one), or 0 or less when
    // the connection has failed or ended. A read gives up at the deadline.
    virtual long Write(const void* buffer, size_t length) = 0;
    virtual long Read(void* buffer, size_t length, Deadline deadline) = 0;
};

class VSocket {
public:
    VSocket() = default;
    virtual ~VSocket();
    VSocket(const VSocket&) = delete;
    VSocket& operator=(const VSocket&) = delete;

    bool Create();  // IPv4
    bool Create(int family);  // AF_INET or AF_INET6
    bool Close();
    bool Shutdown();
    bool Bind(int port, bool loopbackOnly);  // an IPv4 socket: 127.0.0.1 or every IPv4 address
    // Any address of the socket's family; an IPv6 socket bound with
    // ipv6Only false takes IPv4 connections too (dual stack).
    bool BindAddress(const sockaddr* address, unsigned length, bool ipv6Only);
    // The default backlog of 5 suits the RFB listener, which hands every
    // connection to its own thread at once.
    bool Listen(int backlog = 5);
    VSocket* Accept();  // owned by the caller; nullptr on failure or after Shutdown
    // The same, telling why it failed: error is accept's errno, 0 with a socket.
    VSocket* Accept(int& error);
    // Errors of accept after which a listener should go on listening: out of
    // descriptors or memory for the moment, or one connection that failed
    // before it was taken. A listener that has been shut down fails with
    // others (EINVAL), which end the listening.
    static bool IsTransientAcceptError(int error);
    // Of those, the ones that leave the connection waiting and will recur at
    // once: the listener must pause before it tries again.
    static bool IsResourceShortage(int error);
    // IPv4 when the host has an IPv4 address; otherwise over IPv6 when it
    // has one of those (the socket becomes an IPv6 socket then). With
    // timeoutMs > 0 the attempt gives up after that long instead of the
    // system's two minutes for a host that never answers.
    bool Connect(const char* host, int port, int timeoutMs = 0);
    static uint32_t Resolve(const char* host);  // network byte order, 0 = unresolved

    // The address as text in a per-thread buffer, valid until the next call
    // on this thread: a dotted quad, or the IPv6 text form ("::1"); an IPv4
    // address reaching an IPv6 socket (::ffff:a.b.c.d) is given as its
    // dotted quad. "<unavailable>" when the address cannot be obtained.
    const char* GetPeerName();
    const char* GetSockName();
    int GetPeerPort();          // the peer's port, 0 when unavailable
    int GetSockPort();          // the local port (bound to 0: the one chosen), 0 when unavailable
    // "a.b.c.d:port", or "[ipv6]:port" so that the port stays apart.
    static std::string EndpointText(const std::string& address, int port);

    // Send and receive time-out; 0 waits for ever. Through a layer, it bounds
    // a whole ReadExact, however the peer spreads its records.
    bool SetTimeout(unsigned milliseconds);
    // Makes the layer carry every later byte of the connection.
    void SetLayer(std::unique_ptr<VSocketLayer> layer) { m_layer = std::move(layer); }
    bool HasLayer() const { return m_layer != nullptr; }
    // The byte stream of a connection; a transport that frames the stream
    // (WebSocket) overrides these three and nothing else.
    virtual int Send(const void* buffer, size_t length);
    virtual bool SendExact(const void* buffer, size_t length);
    virtual bool ReadExact(void* buffer, size_t length);
    // True once the peer has hung up (or the socket was shut down); reads
    // nothing, so a waiting handshake can look without disturbing it.
    bool PeerClosed();

    int Handle() const { return m_socket; }
    // Bytes written to the connection that its peer has not yet
    // acknowledged (the kernel's send queue); -1 when unknown.
    long UnsentBytes() const;
    // Bytes the connection has written so far (before any layer's framing).
    uint64_t BytesSent() const { return m_bytesSent.load(std::memory_order_relaxed); }

protected:
    // Takes over the other socket's connection; the other is left closed.
    void Adopt(VSocket& other) {
        Close();
        m_socket = other.m_socket;
        other.m_socket = -1;
        m_layer = std::move(other.m_layer);
        m_timeoutMs = other.m_timeoutMs;
    }

private:
    friend class DescriptorReserve;
    explicit VSocket(int handle) : m_socket(handle) {}
    bool ConnectIPv6(const char* host, int port, int timeoutMs);
    bool ReadThroughLayer(void* buffer, size_t length);

    int m_socket = -1;
    unsigned m_timeoutMs = 0;
    std::unique_ptr<VSocketLayer> m_layer;
    std::atomic<uint64_t> m_bytesSent{0};
};

// One descriptor held back for the moment all others are in use. When accept
// fails for want of a descriptor the connection stays in the backlog, and its
// peer waits there with no answer; giving the reserve up lets the listener
// take that connection and close it at once, so the peer hears a clean close
// and the backlog keeps moving. The reserve is taken again afterwards.
//
//   DescriptorReserve reserve;
//   if (error == EMFILE || error == ENFILE) reserve.ShedPending(listener);
class DescriptorReserve {
public:
    DescriptorReserve() { Take(); }
    ~DescriptorReserve();
    DescriptorReserve(const DescriptorReserve&) = delete;
    DescriptorReserve& operator=(const DescriptorReserve&) = delete;

    // Closes the connection waiting on the listener, if any; true when one
    // was closed. Does not block when none is waiting.
    bool ShedPending(VSocket& listener);
    bool Held() const { return m_handle >= 0; }

private:
    void Take();
    void Give();

    int m_handle = -1;
};
