// The HTTPS side of the HTTP port: a connection whose first byte starts a
// TLS handshake is served here, on a thread of its own (the handshake and
// the request are read blocking), with the certificate the RFB port
// presents. Once TLS is up the request is read and answered as on the plain
// side, and a WebSocket upgrade is handed on with TLS as the socket's layer,
// so the session after it runs over TLS unchanged (wss://).
//
//   zebHTTPSecureServer secure(host, timeoutMs, handler, "/websockify");
//   secure.Serve(std::move(socket));   // closes it when full or without a certificate
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "http/zebhttpconnect.h"
#include "platform/vsocket.h"

class zebHTTPSecureServer {
public:
    // At most this many HTTPS connections are served at once; more are
    // closed, as the plain side closes those it has no room for.
    static constexpr size_t MaxConnections = 16;

    zebHTTPSecureServer(zebHTTPHost* host, unsigned timeoutMs, zebHTTPUpgradeHandler upgradeHandler,
                        const char* upgradePath)
        : m_host(host), m_timeoutMs(timeoutMs), m_upgradeHandler(std::move(upgradeHandler)), m_upgradePath(upgradePath) {}
    // Shuts every connection not yet handed on down and waits for its thread.
    ~zebHTTPSecureServer();
    zebHTTPSecureServer(const zebHTTPSecureServer&) = delete;
    zebHTTPSecureServer& operator=(const zebHTTPSecureServer&) = delete;

    void Serve(std::unique_ptr<VSocket> socket);

private:
    struct Connection {
        std::unique_ptr<VSocket> socket;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void Run(Connection& connection);
    // With the lock held: joins the threads that have ended.
    void ReapLocked();

    zebHTTPHost* m_host;
    unsigned m_timeoutMs;
    zebHTTPUpgradeHandler m_upgradeHandler;
    const char* m_upgradePath;
    std::mutex m_lock;
    std::list<Connection> m_connections;
};
