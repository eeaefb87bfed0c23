// An HTTP host for tests of the HTTP server: it lets the server run on a
// 64 x 48 screen, keeps the last connection the server hands over (a
// WebSocket viewer) for the test to take, and serves TLS with whatever
// credentials the test sets. RequestHead sends a request and reads the
// response head through its blank line.
//
//   testsupport::RecordingHTTPHost host;
//   http.Init(&host, 0);
//   EXPECT_EQ(testsupport::RequestHead(browser, upgrade).substr(0, 12), "HTTP/1.1 101");
//   std::unique_ptr<VSocket> viewer = host.TakeClient();
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "http/zebhttpconnect.h"
#include "platform/vsocket.h"
#include "platform/vsocket_tls.h"

namespace testsupport {

class RecordingHTTPHost : public zebHTTPHost {
public:
    bool SocketConnectEnabled() override { return true; }
    bool LoopbackOnly() override { return true; }
    void GetScreenInfo(int& width, int& height, int& bitsPerPixel) override {
        width = 64;
        height = 48;
        bitsPerPixel = 32;
    }
    int PortNumber() override { return 5999; }
    int AddClient(VSocket* socket, bool authenticated, bool) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_authenticated = authenticated;
        m_client.reset(socket);
        return 1;
    }
    std::shared_ptr<const VSocketTlsCredentials> HTTPCredentials() override {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_credentials;
    }
    void SetCredentials(std::shared_ptr<const VSocketTlsCredentials> credentials) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_credentials = std::move(credentials);
    }
    std::unique_ptr<VSocket> TakeClient() {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::move(m_client);
    }

    std::mutex m_lock;
    std::unique_ptr<VSocket> m_client;
    std::shared_ptr<const VSocketTlsCredentials> m_credentials;
    bool m_authenticated = true;
};

inline std::string RequestHead(VSocket& client, const std::string& request) {
    if (!client.SendExact(request.data(), request.size())) return "(send failed)";
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && client.ReadExact(&c, 1)) head += c;
    return head;
}

}  // namespace testsupport
