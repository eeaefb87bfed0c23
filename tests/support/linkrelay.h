// An emulated network link between a viewer and a server on loop-back, for
// measuring how the server copes with a slow line where the kernel offers no
// link emulation of its own.
//
// The relay listens on 127.0.0.1 (a port of the system's choosing), takes
// one connection and opens one to the server. Each direction holds what it
// reads in a bottleneck of its own: bytes leave the bottleneck one packet at
// a time at the link's rate and arrive at the far side half the round trip
// later. The bottleneck's queue is bounded as a router's is; while it is
// full the relay reads no more, so the sender feels the link through its
// socket as it would through a real one (the relay's own socket buffers are
// kept small for the same reason).
//
//   testsupport::LinkRelay link({10e6, 40});     // 10 Mbit/s, 40 ms round trip
//   ASSERT_TRUE(link.Start(serverPort));
//   viewer.Connect("127.0.0.1", link.Port());
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class LinkRelay {
public:
    struct Link {
        double bitsPerSecond = 10e6;
        double roundTripMs = 40;
        // Bytes the bottleneck of each direction holds before the relay stops
        // reading (0: one round trip's worth at the link's rate, at least 32
        // packets).
        size_t queueBytes = 0;
    };

    explicit LinkRelay(const Link& link);
    ~LinkRelay();
    LinkRelay(const LinkRelay&) = delete;
    LinkRelay& operator=(const LinkRelay&) = delete;

    // Listens and serves one connection to the server at 127.0.0.1:port on a
    // thread of its own. False (Error() says why) when it cannot listen.
    bool Start(int serverPort);
    int Port() const { return m_port; }
    // Ends both directions and closes every socket; also done on destruction.
    void Stop();
    const std::string& Error() const { return m_error; }
    size_t QueueBytes() const { return m_queueBytes; }

    // Bytes delivered so far, towards the viewer and towards the server.
    uint64_t BytesToViewer() const { return m_toViewer; }
    uint64_t BytesToServer() const { return m_toServer; }

private:
    void Serve();
    void Pump(int from, int to, std::atomic<uint64_t>& delivered);

    Link m_link;
    size_t m_queueBytes = 0;
    int m_serverPort = 0;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_socketsLock;
    int m_viewerSocket = -1, m_serverSocket = -1;
    std::thread m_thread;
    std::atomic<uint64_t> m_toViewer{0}, m_toServer{0};
    std::string m_error;
};

}  // namespace testsupport
