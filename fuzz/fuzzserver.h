// What the network fuzz targets share: one server per process with the
// picture desktop of the session tests (no X), a loopback listener of our own
// that hands every accepted connection to the server exactly as the RFB
// listener does, and the checks that end an input: the session is over,
// every thread and descriptor it made is gone, and a viewer that stayed
// connected through it all still gets correct pixels.
//
//   FuzzServer& server = FuzzServer::Instance();
//   const FuzzServer::Mark mark = server.Begin();
//   auto viewer = server.Connect();      // the server runs the handshake
//   ...send the input, half-close, drain...
//   server.End(mark);                    // aborts with a reason on any fault
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/vsocket.h"
#include "tests/support/zebclient_testsupport.h"

namespace fuzzkit {

// Prints why the input is a failure and aborts, so libFuzzer keeps it.
[[noreturn]] void Fail(const char* what);
// The same for a hang: prints every thread's stack first (with gdb).
[[noreturn]] void Stalled(const char* what);

// Counted from /proc/self: a session that ends must give back both.
size_t ThreadCount();
size_t DescriptorCount();
// Waits until both are back to what they were; a hang fails.
void ExpectSettled(size_t threads, size_t descriptors);
// How long any read of a fuzz viewer may wait: long enough that only a
// hang, not a busy machine, runs it out.
constexpr int ViewerTimeoutMs = 20000;

// A viewer connected to `port`. At thousands of connections a second the
// system may for a moment have no local port free (or time a connection
// out): those are tried again; any other failure, or one that lasts, fails
// the input with the system's reason.
std::unique_ptr<testsupport::Viewer> ConnectViewer(int port);

// Swallows what viewers inject; the fuzzers only need it not to grow.
class DiscardingInput : public zebInputSink {
public:
    void MouseEvent(uint32_t, int32_t, int32_t) override {}
    void KeyEvent(uint32_t, bool) override {}
    // Keys by place as a desktop has them: one byte's worth, so that both
    // ways a key can go are reached.
    bool ScanCodeEvent(uint32_t scanCode, uint32_t, bool) override { return scanCode != 0 && scanCode < 0x100; }
    bool ButtonsSwapped() override { return false; }
    int ScreenHeight() override { return testsupport::ScreenHeight; }
};

class FuzzServer {
public:
    struct Mark {
        size_t threads;
        size_t descriptors;
    };

    // Made on first use. With a bystander, one viewer stays connected for
    // the life of the process (keeping the desktop alive) and is checked
    // after every input; targets whose handshakes may end other sessions
    // (a non-shared ClientInit) go without.
    static FuzzServer& Instance(bool bystander);

    zebServer& Server() { return *m_server; }
    // Before an input: what must be back once it is over.
    Mark Begin();
    // A fresh viewer connection, already handed to the server (which sends
    // its version at once); its reads time out after 20 s. A transport that
    // frames the stream (WebSocket) may take over the accepted connection
    // first, as the HTTP server's upgrade does.
    using Transport = VSocket* (*)(VSocket* accepted);
    std::unique_ptr<testsupport::Viewer> Connect(Transport transport = nullptr);
    // After an input: the session has ended and left nothing behind, and
    // the bystander, if any, still reads the picture exactly.
    void End(const Mark& mark);

private:
    explicit FuzzServer(bool bystander);
    void CheckBystander();

    DiscardingInput m_input;
    std::unique_ptr<zebServer> m_server;
    VSocket m_listener;
    int m_port = 0;
    std::unique_ptr<testsupport::Viewer> m_bystander;
};

// Sends everything, then half-closes so that the server's next read sees
// the end of the stream; returns once the server has closed the connection.
// A session the server does not end within the viewer's time-out fails.
void SendAllAndDrain(testsupport::Viewer& viewer, const uint8_t* data, size_t size);

}  // namespace fuzzkit
