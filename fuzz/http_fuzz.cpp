// The HTTP server's request reading: one connection per input to a server
// that lives as long as the process, on a loopback port. The first byte
// picks the host's state (bit 0: RFB connections enabled) and whether the
// WebSocket upgrade handler takes the connection (bit 1) or leaves it to
// the HTTP thread; the rest is the request as sent. Every connection must
// be closed by the server at the end of its input, leaving no descriptor.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzzserver.h"
#include "http/zebhttpconnect.h"

namespace {

class FuzzHost : public zebHTTPHost {
public:
    bool SocketConnectEnabled() override { return m_listening; }
    bool LoopbackOnly() override { return true; }
    void GetScreenInfo(int& width, int& height, int& bitsPerPixel) override {
        width = 1024;
        height = 768;
        bitsPerPixel = 32;
    }
    int PortNumber() override { return 5900; }
    int AddClient(VSocket* socket, bool, bool) override {
        delete socket;
        return -1;
    }
    std::atomic<bool> m_listening{true};
    std::atomic<bool> m_takeUpgrades{false};
};

FuzzHost theHost;

bool Upgrade(VSocket* connection, zebHTTPHost*, const std::string&, const std::string&) {
    if (!theHost.m_takeUpgrades) return false;
    delete connection;
    return true;
}

// Never destroyed, like the RFB fuzz server; held here so that the leak
// check at exit finds it reachable, whatever its own threads hold then.
zebHTTPConnect* theServer = nullptr;

int Port() {
    static int port = [] {
        theServer = new zebHTTPConnect(fuzzkit::ViewerTimeoutMs);
        theServer->SetUpgradeHandler(Upgrade);
        if (!theServer->Init(&theHost, 0) || theServer->Port() == 0) fuzzkit::Fail("no port for the HTTP server");
        return theServer->Port();
    }();
    return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int port = Port();
    theHost.m_listening = data[0] & 1;
    theHost.m_takeUpgrades = data[0] & 2;
    const size_t threads = fuzzkit::ThreadCount(), descriptors = fuzzkit::DescriptorCount();
    {
        const std::unique_ptr<testsupport::Viewer> browser = fuzzkit::ConnectViewer(port);
        fuzzkit::SendAllAndDrain(*browser, data + 1, size - 1);
    }
    fuzzkit::ExpectSettled(threads, descriptors);
    return 0;
}
