// zebSockConnect: the RFB listener. It owns the listening sockets (one
// dual-stack socket, or one per address: see OpenListeners) and for each a
// joinable thread that accepts connections and hands every new socket to the
// server (AddClient). Destroying it shuts the sockets down, which makes the
// blocked accepts return, joins the threads and frees the port.
//
//   auto* listener = new zebSockConnect;
//   if (!listener->Init(server, 5900)) { delete listener; listener = nullptr; }
#pragma once

#include <atomic>
#include <memory>
#include <omnithread.h>
#include <string>
#include <vector>

#include "platform/vsocket.h"

class zebServer;
class zebSockConnectThread;

class zebSockConnect {
public:
    zebSockConnect() = default;
    virtual ~zebSockConnect();
    zebSockConnect(const zebSockConnect&) = delete;
    zebSockConnect& operator=(const zebSockConnect&) = delete;

    virtual bool Init(zebServer* server, int port);
    // The port listened on; the system's choice when Init was given 0.
    int Port() const { return m_port; }
    // The addresses listened on, as bound: "::" (every address, IPv6 and
    // IPv4), "0.0.0.0", "127.0.0.1", "::1" or the one address set.
    std::vector<std::string> Addresses() const;
    // Why Init failed: EADDRINUSE when the port is taken, another errno when
    // the address cannot be listened on whatever the port.
    int Error() const { return m_error; }

private:
    std::vector<std::unique_ptr<VSocket>> m_sockets;
    int m_port = 0;
    int m_error = 0;
    std::vector<zebSockConnectThread*> m_threads;
};

class zebSockConnectThread : public omni_thread {
public:
    zebSockConnectThread() = default;
    virtual bool Init(VSocket* socket, zebServer* server);
    void Stop() { m_stop = true; }

protected:
    ~zebSockConnectThread() override = default;
    void run(void*) override {}
    void* run_undetached(void*) override;

private:
    void Endure(DescriptorReserve& reserve, int error);

    std::atomic<bool> m_stop{false};
    VSocket* m_socket = nullptr;
    zebServer* m_server = nullptr;
};
