// zebSockConnect: the RFB listener. It owns the listening socket and a
// joinable thread that accepts connections and hands every new socket to the
// server (AddClient). Destroying it shuts the socket down, which makes the
// blocked accept return, joins the thread and frees the port.
//
//   auto* listener = new zebSockConnect;
//   if (!listener->Init(server, 5900)) { delete listener; listener = nullptr; }
#pragma once

#include <atomic>
#include <omnithread.h>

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

private:
    VSocket m_socket;
    int m_port = 0;
    zebSockConnectThread* m_thread = nullptr;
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
