// HTTPS and WSS on the HTTP port: a connection that opens with a TLS
// handshake gets the same pages and the same WebSocket hand-off as a plain
// one, with TLS under the viewer's stream; without a certificate, or with
// a broken handshake, only that connection ends and plain HTTP goes on.
#include "http/zebhttpconnect.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "http/websocket.h"
#include "platform/vsocket_tls.h"
#include "tests/support/httprecordinghost.h"
#include "tests/support/tlscredentials.h"
#include "tests/support/websocketexchange.h"
#include "tests/support/xvfb.h"

namespace {

using testsupport::RequestHead;

// A browser on an https:// page: TLS with the certificate, then HTTP.
bool ConnectSecure(VSocket& client, int port, std::string& fingerprint) {
    std::string error;
    if (!client.Create() || !client.Connect("127.0.0.1", port)) return false;
    client.SetTimeout(10000);
    return VSocketTlsStartClient(client, false, std::chrono::steady_clock::now() + std::chrono::seconds(10),
                                 fingerprint, error);
}

class SecureHTTPTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::shared_ptr<const VSocketTlsCredentials> credentials = testsupport::TestTlsCredentials();
        ASSERT_TRUE(credentials);
        m_host.SetCredentials(credentials);
        m_http = std::make_unique<zebHTTPConnect>(5000);
        m_http->SetUpgradeHandler(zebWebSocketUpgrade);
        ASSERT_TRUE(m_http->Init(&m_host, 0));
    }
    // Plain HTTP still answers: nothing above ended the HTTP server.
    void ExpectPlainServed() {
        VSocket plain;
        ASSERT_TRUE(plain.Create() && plain.Connect("127.0.0.1", m_http->Port()));
        plain.SetTimeout(10000);
        EXPECT_EQ(RequestHead(plain, "GET /viewer.html HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");
    }
    testsupport::RecordingHTTPHost m_host;
    std::unique_ptr<zebHTTPConnect> m_http;
};

TEST_F(SecureHTTPTest, PagesAndTheWebSocketComeThroughTls) {
    VSocket page;
    std::string fingerprint;
    ASSERT_TRUE(ConnectSecure(page, m_http->Port(), fingerprint));
    EXPECT_EQ(fingerprint, m_host.HTTPCredentials()->Fingerprint());
    EXPECT_EQ(RequestHead(page, "GET /viewer.html HTTP/1.0\r\n\r\n").substr(0, 15), "HTTP/1.0 200 OK");

    VSocket browser;
    ASSERT_TRUE(ConnectSecure(browser, m_http->Port(), fingerprint));
    EXPECT_EQ(RequestHead(browser, "GET /websockify HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                   "Sec-WebSocket-Version: 13\r\n\r\n"),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    std::unique_ptr<VSocket> viewer;
    ASSERT_TRUE(WaitFor([&] { return (viewer = m_host.TakeClient()) != nullptr; }, 10000));
    EXPECT_TRUE(viewer->HasLayer());
    EXPECT_STREQ(viewer->GetPeerName(), "127.0.0.1");
    // A frame sent at once after the request is not lost to the HTTP side.
    ASSERT_NO_FATAL_FAILURE(testsupport::ExpectBytesCrossTheUpgrade(browser, *viewer));
    ExpectPlainServed();
}

TEST_F(SecureHTTPTest, ABrokenOrImpossibleHandshakeEndsOnlyItsConnection) {
    // Garbage after the handshake's first byte.
    VSocket garbage;
    ASSERT_TRUE(garbage.Create() && garbage.Connect("127.0.0.1", m_http->Port()));
    garbage.SetTimeout(10000);
    ASSERT_TRUE(garbage.SendExact("\x16\x03\x01\x00\x02\xff\xff", 7));
    char byte;
    while (garbage.ReadExact(&byte, 1)) {
    }
    // A client that stops after the first byte is given up at the time-out.
    VSocket stalled;
    ASSERT_TRUE(stalled.Create() && stalled.Connect("127.0.0.1", m_http->Port()));
    stalled.SetTimeout(20000);
    ASSERT_TRUE(stalled.SendExact("\x16", 1));
    EXPECT_FALSE(stalled.ReadExact(&byte, 1));
    // No certificate: TLS is refused.
    m_host.SetCredentials(nullptr);
    VSocket refused;
    std::string fingerprint;
    EXPECT_FALSE(ConnectSecure(refused, m_http->Port(), fingerprint));
    ExpectPlainServed();
}

}  // namespace
