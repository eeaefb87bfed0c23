// Many viewers on one screen: quirn shares an Xvfb screen, N test viewers
// (32-bit little-endian true colour, one incremental request always
// outstanding, each on its own thread) watch a workload for a few seconds.
// A fresh quirn serves every combination of workload, encoding and viewer
// count, so its memory figures start from the same point.
//
//   text      an xterm covering the screen prints four lines every 20 ms or so
//   drag      the active window (480 x 320, a picture of its own) moves by
//             (6, 3) every 20 ms over a plain desktop background
//   pictures  a new full-screen picture (every pixel changes) ten times a second
//   repaint   the same at 30 a second, as a window redrawn at full rate, in
//             Raw as well
//
// Printed per combination: updates per second and bytes and area per update
// (averaged over the viewers; the area counts encoded pixels, and the area
// viewers copied within their own picture is given apart), the server's CPU
// seconds per second and per delivered megapixel, its resident memory and the
// memory each viewer beyond the first adds (against the 1-viewer row of the
// same workload and encoding).
//
//   QUIRN_BIN_DIR=build/bin build/bin/multiviewer_bench [seconds] [width height]
//
// QUIRN_BENCH_COPYRECT=1 makes the viewers list CopyRect before their
// encoding, as most real viewers do; QUIRN_BENCH_WORKLOAD=text (or drag,
// pictures or repaint) runs one workload only, QUIRN_BENCH_ENCODING=zrle
// (or hextile or raw) one encoding only. The program exits 1 when a row could not
// be measured.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/procstat.h"
#include "tests/support/quirnprocess.h"
#include "tests/support/xvfb.h"
#include "tests/viewer/testviewer.h"
// Last: Xlib defines None and Bool as macros.
#include "bench/benchscreen.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using testsupport::CpuSeconds;
using testsupport::RssMb;

using Clock = std::chrono::steady_clock;

struct ViewerCount {
    std::atomic<uint64_t> updates{0}, bytes{0};
    std::atomic<double> pixels{0}, copied{0};
};

// One viewer on its own thread, answering each update with a new request.
class Watcher {
public:
    bool Start(int port, int32_t encoding, bool copyRect, int timeoutMs) {
        viewer::PixelFormat format;
        std::vector<int32_t> encodings{encoding};
        if (copyRect) encodings.insert(encodings.begin(), viewer::EncodingCopyRect);
        if (!m_viewer.Connect("127.0.0.1", port) || !m_viewer.Handshake(viewer::TestViewer::Options()) ||
            !m_viewer.SetPixelFormat(format) || !m_viewer.SetEncodings(encodings) ||
            !m_viewer.RequestFullUpdate(false) || !m_viewer.WaitForUpdate(timeoutMs))
            return false;
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    void Begin() { m_counting = true; }
    // What the screen shows after the measurement is not counted.
    void End() { m_counting = false; }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    const ViewerCount& Count() const { return m_count; }

private:
    void Run() {
        m_viewer.RequestFullUpdate(true);
        while (!m_stop) {
            if (!m_viewer.WaitForUpdate(200)) {
                if (!m_viewer.Connected()) return;
                continue;
            }
            if (m_counting) {
                ++m_count.updates;
                m_count.bytes += m_viewer.Stats().lastUpdateBytes;
                double area = 0, copied = 0;
                for (const auto& rect : m_viewer.Stats().lastRectangles)
                    (rect.encoding == viewer::EncodingCopyRect ? copied : area) += double(rect.width) * rect.height;
                m_count.pixels = m_count.pixels + area;
                m_count.copied = m_count.copied + copied;
            }
            if (!m_viewer.RequestFullUpdate(true)) return;
        }
    }
    viewer::TestViewer m_viewer;
    std::thread m_thread;
    std::atomic<bool> m_stop{false}, m_counting{false};
    ViewerCount m_count;
};

class SharedScreen : public BenchScreen {
public:
    void Clear() { Fill(0, 0, 0, m_width, m_height); }
    // An xterm over the whole screen printing numbered lines without pause.
    pid_t StartTerminal() {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("DISPLAY", m_x.Name().c_str(), 1);
            const std::string geometry = std::to_string(m_width / 6) + "x" + std::to_string(m_height / 13) + "+0+0";
            execlp("xterm", "xterm", "-geometry", geometry.c_str(), "-fn", "6x13", "-e", "sh", "-c",
                   "i=0; while :; do for j in 1 2 3 4; do i=$((i+1)); echo \"$i the quick brown fox jumps over "
                   "the lazy dog, again and again, line after line of scrolling text\"; done; sleep 0.02; done",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
    // The window the drag workload moves, made the active one as a window
    // manager would, over a background that X repaints where it uncovers.
    Window StartDragWindow() {
        const Window root = DefaultRootWindow(m_display);
        XSetWindowBackground(m_display, root, 0x3A6EA5);
        XClearWindow(m_display, root);
        const Window window = XCreateSimpleWindow(m_display, root, DragLeft, DragTop, DragWidth, DragHeight, 0, 0, 0);
        m_windowPicture = PicturePixmap(DragWidth, DragHeight, 40);
        XSetWindowBackgroundPixmap(m_display, window, m_windowPicture);
        XMapWindow(m_display, window);
        const Atom active = XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False);
        XChangeProperty(m_display, root, active, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&window), 1);
        XSync(m_display, False);
        return window;
    }
    // Step n of a drag that bounces off the screen's edges.
    void Drag(Window window, int n) {
        XMoveWindow(m_display, window, Bounce(DragLeft + 6 * n, m_width - DragWidth),
                    Bounce(DragTop + 3 * n, m_height - DragHeight));
        XSync(m_display, False);
    }
    void StopDragWindow(Window window) {
        const Window root = DefaultRootWindow(m_display);
        XDestroyWindow(m_display, window);
        XDeleteProperty(m_display, root, XInternAtom(m_display, "_NET_ACTIVE_WINDOW", False));
        XSetWindowBackground(m_display, root, 0);
        XClearWindow(m_display, root);
        XFreePixmap(m_display, m_windowPicture);
        XSync(m_display, False);
    }

private:
    static constexpr int DragLeft = 100, DragTop = 100, DragWidth = 480, DragHeight = 320;
    static int Bounce(int position, int limit) {
        const int period = 2 * limit;
        const int phase = position % period;
        return phase <= limit ? phase : period - phase;
    }
    Pixmap PicturePixmap(int width, int height, int seed) {
        const Pixmap pixmap = XCreatePixmap(m_display, DefaultRootWindow(m_display), unsigned(width),
                                            unsigned(height), 24);
        Picture(seed, pixmap, width, height);
        return pixmap;
    }
    Pixmap m_windowPicture = 0;
};

enum class Workload { Text, Drag, Pictures, Repaint };
const char* WorkloadName(Workload workload) {
    switch (workload) {
    case Workload::Text: return "text";
    case Workload::Drag: return "drag";
    case Workload::Pictures: return "pictures";
    case Workload::Repaint: break;
    }
    return "repaint";
}

bool EqualIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

struct Row {
    double updatesPerViewer = 0, bytesPerUpdate = 0, areaPerUpdate = 0, copiedPerUpdate = 0, cpuPerSecond = 0,
           cpuPerMpixel = 0, rss = 0;
};

bool Measure(SharedScreen& screen, Workload workload, int32_t encoding, bool copyRect, int viewers, double seconds,
             Row& row) {
    QuirnProcess quirn(screen.Name());
    const int port = StartBenchQuirn(quirn);
    if (port == 0) return false;
    std::vector<std::unique_ptr<Watcher>> watchers;
    for (int i = 0; i < viewers; ++i) {
        watchers.push_back(std::make_unique<Watcher>());
        if (!watchers.back()->Start(port, encoding, copyRect, 30000)) {
            std::fprintf(stderr, "viewer %d did not start\n", i);
            for (auto& watcher : watchers) watcher->Stop();
            return false;
        }
    }
    pid_t terminal = -1;
    Window window = 0;
    if (workload == Workload::Text) {
        terminal = screen.StartTerminal();
        usleep(1000000);  // the xterm maps and starts scrolling
    } else if (workload == Workload::Drag) {
        window = screen.StartDragWindow();
        usleep(500000);  // the viewers hold the window and the wallpaper
    }
    for (auto& watcher : watchers) watcher->Begin();
    const double cpuBefore = CpuSeconds(quirn.Pid());
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    int step = 0;
    while (Clock::now() < end) {
        if (workload == Workload::Text) {
            usleep(50000);
        } else if (workload == Workload::Drag) {
            const auto next = Clock::now() + std::chrono::milliseconds(20);
            screen.Drag(window, ++step);
            std::this_thread::sleep_until(next);
        } else {
            const auto next = Clock::now() + std::chrono::milliseconds(workload == Workload::Repaint ? 33 : 100);
            screen.Picture(++step);
            std::this_thread::sleep_until(next);
        }
    }
    for (auto& watcher : watchers) watcher->End();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds(quirn.Pid()) - cpuBefore;
    row.rss = RssMb(quirn.Pid());
    if (terminal > 0) {
        kill(terminal, SIGTERM);
        waitpid(terminal, nullptr, 0);
    }
    if (window != 0) screen.StopDragWindow(window);
    for (auto& watcher : watchers) watcher->Stop();
    uint64_t updates = 0, bytes = 0;
    double pixels = 0, copied = 0;
    for (auto& watcher : watchers) {
        updates += watcher->Count().updates;
        bytes += watcher->Count().bytes;
        pixels += watcher->Count().pixels;
        copied += watcher->Count().copied;
    }
    row.updatesPerViewer = double(updates) / viewers / elapsed;
    row.bytesPerUpdate = updates ? double(bytes) / double(updates) : 0;
    row.areaPerUpdate = updates ? pixels / double(updates) : 0;
    row.copiedPerUpdate = updates ? copied / double(updates) : 0;
    row.cpuPerSecond = cpu / elapsed;
    row.cpuPerMpixel = pixels > 0 ? cpu / (pixels / 1e6) : 0;
    watchers.clear();
    quirn.Stop(20000);
    screen.Clear();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const BenchArguments arguments(argc, argv, 5.0);
    const double seconds = arguments.seconds;
    const int width = arguments.width, height = arguments.height;
    SharedScreen screen;
    if (!StartScreen(screen, arguments)) return 1;
    const bool copyRect = BenchListsCopyRect();
    const char* workloadOption = std::getenv("QUIRN_BENCH_WORKLOAD");
    const std::string workload = workloadOption ? workloadOption : "";
    const char* encodingOption = std::getenv("QUIRN_BENCH_ENCODING");
    const std::string onlyEncoding = encodingOption ? encodingOption : "";
    std::printf("screen %dx%dx24, %.1f s per row, viewers list CopyRect: %s\n", width, height, seconds,
                copyRect ? "yes" : "no");
    std::printf("| workload | encoding | viewers | updates/s per viewer | bytes/update | kpixel/update | "
                "server CPU-s/s | CPU-s per Mpixel | RSS MB | RSS MB per extra viewer | copied kpixel/update |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
    bool failed = false;
    const std::pair<const char*, int32_t> encodings[] = {{"ZRLE", viewer::EncodingZRLE},
                                                         {"Hextile", viewer::EncodingHextile},
                                                         {"Raw", viewer::EncodingRaw}};
    for (Workload each : {Workload::Text, Workload::Drag, Workload::Pictures, Workload::Repaint}) {
        const char* name = WorkloadName(each);
        if (!workload.empty() && workload != name) continue;
        for (const auto& [encodingName, encoding] : encodings) {
            // Raw only where the full-screen figures are compared.
            if (encoding == viewer::EncodingRaw && each != Workload::Repaint) continue;
            if (!onlyEncoding.empty() && !EqualIgnoringCase(onlyEncoding, encodingName)) continue;
            double oneViewerRss = 0;
            for (int viewers : {1, 4, 16}) {
                Row row;
                if (!Measure(screen, each, encoding, copyRect, viewers, seconds, row)) {
                    std::printf("| %s | %s | %d | failed |\n", name, encodingName, viewers);
                    failed = true;
                    continue;
                }
                if (viewers == 1) oneViewerRss = row.rss;
                char extra[32] = "";
                if (viewers > 1 && oneViewerRss > 0)
                    std::snprintf(extra, sizeof extra, "%.1f", (row.rss - oneViewerRss) / (viewers - 1));
                std::printf("| %s | %s | %d | %.1f | %.0f | %.1f | %.3f | %.4f | %.0f | %s | %.1f |\n",
                            name, encodingName, viewers, row.updatesPerViewer, row.bytesPerUpdate,
                            row.areaPerUpdate / 1000, row.cpuPerSecond, row.cpuPerMpixel, row.rss, extra,
                            row.copiedPerUpdate / 1000);
                std::fflush(stdout);
            }
        }
    }
    return failed ? 1 : 0;
}
