#include "fuzz/fuzzserver.h"

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace fuzzkit {

using testsupport::Get16;
using testsupport::Get32;

namespace {


size_t CountEntries(const char* folder) {
    DIR* directory = opendir(folder);
    if (!directory) Fail("cannot read /proc/self");
    size_t count = 0;
    while (const dirent* entry = readdir(directory))
        if (entry->d_name[0] != '.') ++count;
    closedir(directory);
    return count;
}

}  // namespace

// Threads end a moment after they have removed their client, so the counts
// are polled; a session that still holds a thread or socket after this long
// has leaked it.
void ExpectSettled(size_t threads, size_t descriptors) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ViewerTimeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        // The directory read itself holds one descriptor while it counts.
        if (ThreadCount() <= threads && DescriptorCount() <= descriptors) return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    Stalled("a connection left a thread or a descriptor behind");
}

void Fail(const char* what) {
    fprintf(stderr, "==fuzz== %s\n", what);
    fflush(stderr);
    abort();
}

void Stalled(const char* what) {
    fprintf(stderr, "==fuzz== %s; the threads are:\n", what);
    fflush(stderr);
    // A hang shows nothing of its own: where every thread waits is the
    // finding, so a debugger prints it when there is one.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    char command[160];
    snprintf(command, sizeof command,
             "command -v gdb >/dev/null && gdb -batch -nx -p %d -ex 'thread apply all bt' 1>&2 2>/dev/null",
             int(getpid()));
    if (system(command) != 0) fprintf(stderr, "==fuzz== (no debugger to show them)\n");
    Fail(what);
}

size_t ThreadCount() {
    return CountEntries("/proc/self/task");
}

size_t DescriptorCount() {
    return CountEntries("/proc/self/fd");
}

FuzzServer& FuzzServer::Instance(bool bystander) {
    // Never destroyed: libFuzzer leaves through exit() from any thread, and
    // the server's threads may still be ending then.
    static FuzzServer* server = new FuzzServer(bystander);
    return *server;
}

FuzzServer::FuzzServer(bool bystander) {
    m_server = std::make_unique<zebServer>();
    m_server->SetDesktopFactory(testsupport::FakeDesktop::Make);
    m_server->SetInputSink(&m_input);
    m_server->SetClock(testsupport::TestClock);
    m_server->SetLayoutQuery([](ScreenLayout&) { return false; });
    m_server->SetScreenResizer([](int, int) { return ScreenResize::NotOffered; });
    m_server->SetAllowDesktopResize(true);
    m_server->SetAllowLoopback(true);
    m_server->SetAuthRequired(false);
    m_server->SetHandshakeTimeout(5000);
    if (!m_listener.Create() || !m_listener.Bind(0, true) || !m_listener.Listen()) Fail("no loopback listener");
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(m_listener.Handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fail("listener has no port");
    m_port = ntohs(address.sin_port);
    if (bystander) {
        m_bystander = Connect();
        if (!m_bystander->Handshake()) Fail("the bystander was not admitted");
        CheckBystander();
    }
}

FuzzServer::Mark FuzzServer::Begin() {
    {
        std::lock_guard lock(testsupport::theDesktopLog.mutex);
        testsupport::theDesktopLog.clipboard.clear();
        testsupport::theDesktopLog.unicodeClipboard.clear();
    }
    return {ThreadCount(), DescriptorCount()};
}

std::unique_ptr<testsupport::Viewer> ConnectViewer(int port) {
    constexpr int Tries = 200;
    for (int attempt = 1;; ++attempt) {
        auto viewer = std::make_unique<testsupport::Viewer>(port, ViewerTimeoutMs);
        const int error = errno;
        if (viewer->Connected()) return viewer;
        const bool passing = error == EADDRNOTAVAIL || error == EAGAIN || error == EINTR || error == ETIMEDOUT;
        if (!passing || attempt == Tries) {
            std::fprintf(stderr, "==fuzz== connecting to port %d: %s (try %d)\n", port, std::strerror(error), attempt);
            Fail("cannot connect to the loopback listener");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::unique_ptr<testsupport::Viewer> FuzzServer::Connect(Transport transport) {
    auto viewer = ConnectViewer(m_port);
    VSocket* accepted = m_listener.Accept();
    if (!accepted) Fail("accept failed");
    if (transport) accepted = transport(accepted);
    // As the RFB listener does: not yet authenticated, not shared by force.
    if (m_server->AddClient(accepted, false, false) <= 0) Fail("the server refused a client slot");
    return viewer;
}

void FuzzServer::End(const Mark& mark) {
    const int sessions = m_bystander ? 1 : 0;
    const auto ended = [&] { return m_server->AuthClientCount() == sessions && m_server->UnauthClientCount() == 0; };
    if (!testsupport::WaitFor(ended, std::chrono::milliseconds(ViewerTimeoutMs)))
        Stalled("a session outlived its connection");
    ExpectSettled(mark.threads, mark.descriptors);
    // Failed handshakes count against the address; every input starts clean.
    m_server->ClearConnectAttempts("127.0.0.1");
    if (m_bystander) CheckBystander();
}

// A small full update of the top-left corner in the server's own format
// (raw, 32 bits): every pixel must be the picture's.
void FuzzServer::CheckBystander() {
    constexpr int Size = 8;
    testsupport::Viewer& viewer = *m_bystander;
    if (!viewer.RequestUpdate(false, 0, 0, Size, Size)) Fail("the bystander cannot send");
    const std::vector<uint8_t> header = viewer.Read(4);
    if (header.size() != 4) Stalled("the bystander got no answer to its request");
    if (header[0] != 0) {
        char text[80];
        snprintf(text, sizeof text, "the bystander got message %d instead of its update", header[0]);
        Fail(text);
    }
    for (int i = 0, count = Get16(&header[2]); i < count; ++i) {
        const std::vector<uint8_t> rect = viewer.Read(12);
        if (rect.size() != 12 || Get32(&rect[8]) != 0) Fail("the bystander got a rectangle that is not raw");
        const int x0 = Get16(&rect[0]), y0 = Get16(&rect[2]), width = Get16(&rect[4]), height = Get16(&rect[6]);
        if (x0 + width > Size || y0 + height > Size) Fail("the bystander got more than it asked for");
        const std::vector<uint8_t> pixels = viewer.Read(size_t(width) * height * 4);
        if (pixels.size() != size_t(width) * height * 4) Fail("the bystander's update was cut short");
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                uint32_t pixel;
                memcpy(&pixel, &pixels[(size_t(y) * width + x) * 4], 4);
                if ((pixel & 0xffffff) != testsupport::PicturePixel(x0 + x, y0 + y))
                    Fail("the bystander read a wrong pixel");
            }
    }
}

void SendAllAndDrain(testsupport::Viewer& viewer, const uint8_t* data, size_t size) {
    // Reading while sending keeps a long input from blocking against a
    // server that is itself blocked sending to us.
    char sink[1 << 16];
    size_t sent = 0;
    while (sent < size) {
        pollfd ready{viewer.Handle(), POLLIN | POLLOUT, 0};
        const int events = poll(&ready, 1, ViewerTimeoutMs);
        if (events < 0 && errno == EINTR) continue;  // libFuzzer's timer
        if (events <= 0) Stalled("the session stalled while the input was sent");
        if (ready.revents & POLLIN) {
            const ssize_t got = recv(viewer.Handle(), sink, sizeof sink, MSG_DONTWAIT);
            if (got == 0) break;  // the server ended the session early
        }
        if (ready.revents & (POLLERR | POLLHUP)) break;
        if (ready.revents & POLLOUT) {
            const ssize_t put = send(viewer.Handle(), data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (put < 0 && errno != EAGAIN && errno != EINTR) break;
            if (put > 0) sent += size_t(put);
        }
    }
    shutdown(viewer.Handle(), SHUT_WR);
    if (!viewer.DrainUntilClosed()) Stalled("the server did not end the session at the end of its input");
}

}  // namespace fuzzkit
