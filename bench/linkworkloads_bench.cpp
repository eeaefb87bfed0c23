// QUIRN over slow links: quirn serves an Xvfb screen and one test viewer
// (32-bit little-endian true colour, one incremental request always
// outstanding, or continuous updates when its list has -313) reaches it through an emulated link on loop-back
// (tests/support/linkrelay.h: each direction delayed by half the round trip
// and drained at the link's rate through a bounded queue). For every link and
// every encoding list a fresh quirn plays three workloads:
//
//   photo    a new full-screen photo-like picture (smooth shading with a
//            grain in every pixel); timed from the change to the first
//            rectangle of it, to every pixel sent once ("whole") and to the
//            viewer holding exactly what the screen shows; a few pictures
//            and their median
//   video    a 640 x 360 area plays a new picture every 40 ms (25 fps):
//            the frames the viewer was shown per second (each frame carries
//            a mark of its own), bytes per update, and meanwhile a click
//            every second or so on a small window the benchmark's own X
//            client recolours when pressed: the time from the pointer event
//            until the new colour is in the viewer's picture
//   scroll   a long page of text and pictures scrolled 24 pixels every 40 ms:
//            the scroll positions the viewer was shown per second, bytes per
//            update, and the time after the last step until the viewer holds
//            the exact screen
//
// Server CPU is quirn's user + system time over each workload. Where the
// viewer's picture stays close but never exact (a lossy encoding without a
// lossless pass), the link falls quiet and the exact figures show "-".
//
//   QUIRN_BIN_DIR=build/bin build/bin/linkworkloads_bench [seconds [width height [encodings...]]]
//
// Each encodings word is the list the viewer sends in SetEncodings,
// comma-separated numbers with any pseudo-encodings ("16", "5", "7,-28");
// with -313 (continuous updates) in it the viewer turns them on instead of
// requesting each update, and answers the server's fences (-312);
// without words on the command line QUIRN_BENCH_ENCODINGS gives them
// (space-separated), else ZRLE and Hextile. QUIRN_BENCH_LINKS picks the
// links as Mbit/s:ms words (default "100:5 10:40 2:100");
// QUIRN_BENCH_COPYRECT=1 lists CopyRect first in every list;
// QUIRN_BENCH_SMOKE=1 times one picture per row. The program exits 1 when a
// row could not be measured.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/linkrelay.h"
#include "tests/support/procstat.h"
#include "tests/support/quirnprocess.h"
#include "tests/viewer/testviewer.h"
// Last: Xlib defines None and Bool as macros.
#include "bench/benchscreen.h"
#include "bench/photopixel.h"
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::CpuSeconds;
using testsupport::LinkRelay;
using viewer::TestViewer;

constexpr int AreaWidth = 640, AreaHeight = 360;
constexpr int FrameMs = 40;
constexpr int FrameCycle = 25;  // distinct video frames, played in a loop
constexpr int ScrollStep = 24;
constexpr int ClickSize = 64;
// Colours of the click window: before the first click, after odd clicks.
constexpr uint32_t ClickColours[2] = {0x20C040, 0xC02040};

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }
double Ms(Clock::duration duration) { return Seconds(duration) * 1000; }

bool Smoke() {
    const char* option = std::getenv("QUIRN_BENCH_SMOKE");
    return option && std::string(option) == "1";
}

double Median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Channels further apart than the largest difference of a lossy encoding
// at any quality are different colours; the marks are this far apart.
int ChannelDistance(uint32_t a, uint32_t b) {
    int largest = 0;
    for (int shift : {0, 8, 16})
        largest = std::max(largest, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
    return largest;
}

// The mark of video frame `frame`, in the corner of the area.
uint32_t FrameMark(int frame) {
    return uint32_t(30 + (frame % 5) * 50) << 16 | uint32_t(30 + (frame / 5) * 50) << 8 | 200;
}
int FrameOfMark(uint32_t rgb) {
    for (int frame = 0; frame < FrameCycle; ++frame)
        if (ChannelDistance(rgb, FrameMark(frame)) < 25) return frame;
    return -1;
}

// The page's left edge codes its own row number, so the viewer's top-left
// pixel tells the scroll position it shows.
uint32_t RowMark(int row) { return uint32_t(row & 0xFF) << 16 | uint32_t((row >> 8) & 0xFF) << 8 | 0x80; }

class SlowScreen : public BenchScreen {
public:
    ~SlowScreen() override {
        for (XImage* frame : m_frames) XDestroyImage(frame);
        if (m_page) XFreePixmap(m_display, m_page);
    }
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    int AreaLeft() const { return std::max(0, std::min(32, m_width - AreaWidth)); }
    int AreaTop() const { return std::max(0, std::min(32, m_height - AreaHeight - ClickSize - 16)); }
    int ClickLeft() const { return AreaLeft() + 16; }
    int ClickTop() const { return AreaTop() + AreaHeight + 16; }

    void Clear() { Fill(0, 0, 0, m_width, m_height); }
    void ParkPointer() {
        XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, m_width - 1, m_height - 1);
        XSync(m_display, False);
    }
    // Puts the photo of seed on the whole screen and returns its pixels,
    // made before it is shown so that the viewer is not kept waiting.
    std::vector<uint32_t> Photo(int seed) {
        std::vector<uint32_t> pixels(size_t(m_width) * m_height);
        XImage* image = NewImage(m_width, m_height);
        for (int y = 0; y < m_height; ++y)
            for (int x = 0; x < m_width; ++x) {
                pixels[size_t(y) * m_width + x] = PhotoPixel(x, y, seed);
                XPutPixel(image, x, y, pixels[size_t(y) * m_width + x]);
            }
        XPutImage(m_display, DefaultRootWindow(m_display), m_gc, image, 0, 0, 0, 0, unsigned(m_width),
                  unsigned(m_height));
        XSync(m_display, False);
        XDestroyImage(image);
        return pixels;
    }
    // The screen as X holds it, 0xRRGGBB per pixel.
    std::vector<uint32_t> Capture() {
        std::vector<uint32_t> pixels(size_t(m_width) * m_height);
        XImage* image = XGetImage(m_display, DefaultRootWindow(m_display), 0, 0, unsigned(m_width),
                                  unsigned(m_height), AllPlanes, ZPixmap);
        if (!image) return {};
        for (int y = 0; y < m_height; ++y)
            for (int x = 0; x < m_width; ++x) pixels[size_t(y) * m_width + x] = XGetPixel(image, x, y) & 0xFFFFFF;
        XDestroyImage(image);
        return pixels;
    }

    // Video frames are made once: making them must not slow the playing.
    void MakeFrames() {
        if (!m_frames.empty()) return;
        for (int frame = 0; frame < FrameCycle; ++frame) {
            XImage* image = NewImage(AreaWidth, AreaHeight);
            for (int y = 0; y < AreaHeight; ++y)
                for (int x = 0; x < AreaWidth; ++x)
                    XPutPixel(image, x, y,
                              x < 32 && y < 32 ? FrameMark(frame) : PhotoPixel(x + frame * 6, y + frame * 2, 500 + frame));
            m_frames.push_back(image);
        }
    }
    void PlayFrame(int frame) {
        XPutImage(m_display, DefaultRootWindow(m_display), m_gc, m_frames[size_t(frame % FrameCycle)], 0, 0,
                  AreaLeft(), AreaTop(), AreaWidth, AreaHeight);
        XSync(m_display, False);
    }

    // A page of paragraphs and pictures, `steps` scroll steps longer than
    // the screen.
    void MakePage(int steps) {
        const int height = m_height + steps * ScrollStep;
        if (m_page && m_pageHeight >= height) return;
        if (m_page) XFreePixmap(m_display, m_page);
        m_pageHeight = height;
        m_page = XCreatePixmap(m_display, DefaultRootWindow(m_display), unsigned(m_width), unsigned(height), 24);
        XSetForeground(m_display, m_gc, 0xFFFFFF);
        XFillRectangle(m_display, m_page, m_gc, 0, 0, unsigned(m_width), unsigned(height));
        XSetForeground(m_display, m_gc, 0x202020);
        const std::string words = "Slow links make every byte count: a page of text and pictures scrolls by ";
        const int pictureWidth = std::min(480, m_width / 2), pictureHeight = 270;
        XImage* picture = NewImage(pictureWidth, pictureHeight);
        int block = 0;
        for (int top = 20; top < height; top += 300, ++block) {
            if (block % 2) {
                for (int y = 0; y < pictureHeight; ++y)
                    for (int x = 0; x < pictureWidth; ++x) XPutPixel(picture, x, y, PhotoPixel(x, y, 900 + block));
                XPutImage(m_display, m_page, m_gc, picture, 0, 0, block % 4 == 1 ? 40 : m_width - pictureWidth - 40,
                          top, unsigned(pictureWidth), unsigned(pictureHeight));
                XSetForeground(m_display, m_gc, 0x202020);
                continue;
            }
            for (int line = 0; line < 18; ++line) {
                std::string text = words + std::to_string(block) + "." + std::to_string(line) + " ";
                while (int(text.size()) * 6 < m_width - 80) text += words;
                XDrawString(m_display, m_page, m_gc, 40, top + 14 + line * 15, text.c_str(),
                            int(std::min<size_t>(text.size(), size_t(m_width - 80) / 6)));
            }
        }
        XDestroyImage(picture);
        XImage* edge = NewImage(8, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < 8; ++x) XPutPixel(edge, x, y, RowMark(y));
        XPutImage(m_display, m_page, m_gc, edge, 0, 0, 0, 0, 8, unsigned(height));
        XDestroyImage(edge);
        XSync(m_display, False);
    }
    void ScrollTo(int step) {
        XCopyArea(m_display, m_page, DefaultRootWindow(m_display), m_gc, 0, step * ScrollStep, unsigned(m_width),
                  unsigned(m_height), 0, 0);
        XSync(m_display, False);
    }

private:
    XImage* NewImage(int width, int height) {
        return XCreateImage(m_display, DefaultVisual(m_display, 0), 24, ZPixmap, 0,
                            static_cast<char*>(std::malloc(size_t(width) * height * 4)), unsigned(width),
                            unsigned(height), 32, 0);
    }
    std::vector<XImage*> m_frames;
    Pixmap m_page = 0;
    int m_pageHeight = 0;
};

// A small window of the benchmark's own X client that changes colour on
// each button press, on a connection and thread of its own.
class ClickWindow {
public:
    ClickWindow(const std::string& display, int x, int y) {
        m_display = XOpenDisplay(display.c_str());
        if (!m_display) return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = ClickColours[0];
        attributes.event_mask = ButtonPressMask;
        m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), x, y, ClickSize, ClickSize, 0,
                                 CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
        XMapRaised(m_display, m_window);
        XSync(m_display, False);
        m_thread = std::thread([this] { Run(); });
    }
    ~ClickWindow() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (!m_display) return;
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    bool Ready() const { return m_display != nullptr; }

private:
    void Run() {
        int presses = 0;
        while (!m_stop) {
            pollfd events{ConnectionNumber(m_display), POLLIN, 0};
            poll(&events, 1, 20);
            while (XPending(m_display)) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type != ButtonPress) continue;
                XSetWindowBackground(m_display, m_window, ClickColours[++presses % 2]);
                XClearWindow(m_display, m_window);
                XSync(m_display, False);
            }
        }
    }
    Display* m_display = nullptr;
    Window m_window = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The viewer at the far end of the link.
class LinkViewer {
public:
    bool Start(int port, const std::vector<int32_t>& encodings) {
        m_viewer.SetReadTimeout(60000);
        m_continuous = std::find(encodings.begin(), encodings.end(), TestViewer::EncodingContinuousUpdates) !=
                       encodings.end();
        if (!m_viewer.Connect("127.0.0.1", port, 10000) || !m_viewer.Handshake(TestViewer::Options()) ||
            !m_viewer.SetPixelFormat(viewer::PixelFormat()) || !m_viewer.SetEncodings(encodings) ||
            !m_viewer.RequestFullUpdate(false) || !m_viewer.WaitForUpdate(60000))
            return Fail();
        // A viewer of continuous updates turns them on once the server said
        // it may, and asks for nothing more; the viewer answers the
        // server's fences as they come.
        if (m_continuous && m_viewer.Stats().endOfContinuousUpdates == 0) {
            std::fprintf(stderr, "viewer: the server did not offer continuous updates\n");
            return Fail();
        }
        if (m_continuous ? !m_viewer.EnableContinuousUpdates(true, 0, 0, m_viewer.Decoder().Width(),
                                                            m_viewer.Decoder().Height())
                         : !m_viewer.RequestFullUpdate(true))
            return Fail();
        m_viewer.OnRectangle([this](const TestViewer::Counters::Rectangle& rectangle) {
            if (m_onRectangle && rectangle.encoding >= 0) m_onRectangle(rectangle);
        });
        return true;
    }
    TestViewer& Viewer() { return m_viewer; }
    void OnRectangle(std::function<void(const TestViewer::Counters::Rectangle&)> handler) {
        m_onRectangle = std::move(handler);
    }
    // Reads what arrives, answering each update with the next incremental
    // request, until `done` holds after an update (true) or the time is up
    // (false). `tick` runs between reads, every 10 ms or so.
    bool Run(Clock::time_point until, const std::function<bool()>& done, const std::function<void()>& tick = {}) {
        while (Clock::now() < until) {
            if (tick) tick();
            // Message{} is Message::None, a name Xlib takes as a macro.
            TestViewer::Message kind{};
            if (!m_viewer.ReadMessage(10, &kind)) {
                if (kind != TestViewer::Message{} || !m_viewer.Connected() ||
                    m_viewer.Error().rfind("timed out", 0) != 0)
                    return Fail();
                continue;
            }
            if (kind != TestViewer::Message::FramebufferUpdate) continue;
            ++m_updates, m_bytes += m_viewer.Stats().lastUpdateBytes;
            if (!m_continuous && !m_viewer.RequestFullUpdate(true)) return Fail();
            if (done && done()) return true;
        }
        return false;
    }
    // True when the picture is the screen's, but near the pointer (which
    // quirn draws into the picture and X leaves out of its own).
    bool Holds(const std::vector<uint32_t>& screen, int width, int pointerX, int pointerY) const {
        const viewer::RfbDecoder& decoder = m_viewer.Decoder();
        if (screen.empty() || decoder.Width() != width) return false;
        for (int y = 0; y < decoder.Height(); ++y)
            for (int x = 0; x < width; ++x)
                if (decoder.Rgb(x, y) != screen[size_t(y) * width + x] &&
                    (std::abs(x - pointerX) > 40 || std::abs(y - pointerY) > 40))
                    return false;
        return true;
    }
    // The first difference from the screen, for saying why a row failed.
    std::string Describe(const std::vector<uint32_t>& screen, int width) const {
        const viewer::RfbDecoder& decoder = m_viewer.Decoder();
        if (decoder.Width() != width) return "picture " + std::to_string(decoder.Width()) + " wide";
        size_t different = 0;
        std::string first;
        for (int y = 0; y < decoder.Height(); ++y)
            for (int x = 0; x < width; ++x)
                if (decoder.Rgb(x, y) != screen[size_t(y) * width + x] && different++ == 0) {
                    char text[96];
                    std::snprintf(text, sizeof text, "at %d,%d %06x instead of %06x", x, y, decoder.Rgb(x, y),
                                  screen[size_t(y) * width + x]);
                    first = text;
                }
        return std::to_string(different) + " pixels differ, first " + first;
    }
    void ResetCounts() { m_updates = 0, m_bytes = 0; }
    uint64_t Updates() const { return m_updates; }
    uint64_t Bytes() const { return m_bytes; }
    bool Failed() const { return m_failed; }

private:
    bool Fail() {
        if (!m_failed) std::fprintf(stderr, "viewer: %s\n", m_viewer.Error().c_str());
        m_failed = true;
        return false;
    }
    TestViewer m_viewer;
    std::function<void(const TestViewer::Counters::Rectangle&)> m_onRectangle;
    uint64_t m_updates = 0, m_bytes = 0;
    bool m_failed = false;
    bool m_continuous = false;
};

struct LinkSpeed {
    double megabits, roundTripMs;
};

struct Row {
    std::string link, encodings;
    bool measured = false;
    // photo: medians
    double firstMs = -1, wholeMs = -1, exactMs = -1, photoKb = 0, photoCpuMs = 0;
    // video
    double fps = 0, videoKbPerUpdate = 0, videoCpu = 0, clickMedianMs = -1, clickMaxMs = -1;
    int clicks = 0, clicksAnswered = 0;
    // scroll
    double positionsPerSecond = 0, scrollKbPerUpdate = 0, scrollCpu = 0, scrollSettleMs = -1;
};

// How long a picture may take at most: ample time for the whole screen in
// Raw on the link, and then some.
Clock::duration PictureLimit(const SlowScreen& screen, const LinkSpeed& link) {
    const double rawSeconds = double(screen.Width()) * screen.Height() * 32 / (link.megabits * 1e6);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(20 + 1.5 * rawSeconds));
}

enum class Arrival { Exact, Quiet, Failed };

// Reads until the viewer holds exactly `pixels`, or until nothing more has
// come for a while: a lossy encoding may leave the picture close but not
// exact, and the figures then say so instead of the row failing.
Arrival AwaitPicture(LinkViewer& viewer, const std::vector<uint32_t>& pixels, int width, const LinkSpeed& link,
                     Clock::time_point until, int pointerX, int pointerY) {
    const auto quiet = std::max(std::chrono::milliseconds(1500), std::chrono::milliseconds(int(4 * link.roundTripMs)));
    const auto held = [&] { return viewer.Holds(pixels, width, pointerX, pointerY); };
    if (held()) return Arrival::Exact;
    while (Clock::now() < until) {
        const uint64_t before = viewer.Viewer().Stats().bytesReceived;
        if (viewer.Run(std::min<Clock::time_point>(until, Clock::now() + quiet), held)) return Arrival::Exact;
        if (viewer.Failed()) return Arrival::Failed;
        if (viewer.Viewer().Stats().bytesReceived == before) return Arrival::Quiet;
    }
    return Arrival::Failed;
}

// Waits until the viewer has all of what the screen shows.
bool Settle(SlowScreen& screen, LinkViewer& viewer, const LinkSpeed& link, int pointerX, int pointerY) {
    const std::vector<uint32_t> pixels = screen.Capture();
    const Arrival arrival = AwaitPicture(viewer, pixels, screen.Width(), link, Clock::now() + PictureLimit(screen, link),
                                         pointerX, pointerY);
    if (arrival == Arrival::Exact) return true;
    std::fprintf(stderr, "%s (%s)\n",
                 arrival == Arrival::Quiet ? "the link fell quiet with the picture not exact"
                                           : "the viewer did not come to hold the screen",
                 viewer.Describe(pixels, screen.Width()).c_str());
    return arrival == Arrival::Quiet;
}

bool MeasurePhotos(SlowScreen& screen, LinkViewer& viewer, const LinkSpeed& link, pid_t quirn, Row& row) {
    const int width = screen.Width(), height = screen.Height();
    const int pictures = Smoke() ? 1 : 3;
    std::vector<double> first, whole, exact, kilobytes, cpu;
    for (int picture = 0; picture < pictures; ++picture) {
        if (!Settle(screen, viewer, link, width - 1, height - 1)) return false;
        std::vector<uint8_t> covered(size_t(width) * height, 0);
        size_t coveredCount = 0;
        Clock::time_point firstAt{}, wholeAt{};
        viewer.OnRectangle([&](const TestViewer::Counters::Rectangle& rectangle) {
            const auto now = Clock::now();
            if (firstAt == Clock::time_point{}) firstAt = now;
            for (int y = rectangle.y; y < std::min(height, rectangle.y + rectangle.height); ++y)
                for (int x = rectangle.x; x < std::min(width, rectangle.x + rectangle.width); ++x) {
                    uint8_t& mark = covered[size_t(y) * width + x];
                    coveredCount += mark == 0, mark = 1;
                }
            if (wholeAt == Clock::time_point{} && coveredCount == covered.size()) wholeAt = now;
        });
        const double cpuBefore = CpuSeconds(quirn);
        viewer.ResetCounts();
        const std::vector<uint32_t> pixels = screen.Photo(picture + 1);
        const auto changed = Clock::now();
        const Arrival arrival =
            AwaitPicture(viewer, pixels, width, link, changed + PictureLimit(screen, link), width - 1, height - 1);
        const bool held = arrival == Arrival::Exact;
        const auto exactAt = Clock::now();
        viewer.OnRectangle({});
        if (viewer.Failed()) return false;
        if (firstAt != Clock::time_point{}) first.push_back(Ms(firstAt - changed));
        if (wholeAt != Clock::time_point{}) whole.push_back(Ms(wholeAt - changed));
        if (held) exact.push_back(Ms(exactAt - changed));
        kilobytes.push_back(double(viewer.Bytes()) / 1000);
        cpu.push_back((CpuSeconds(quirn) - cpuBefore) * 1000);
    }
    row.firstMs = Median(first), row.wholeMs = Median(whole);
    // A picture that never became exact leaves the figure out.
    row.exactMs = int(exact.size()) == pictures ? Median(exact) : -1;
    row.photoKb = Median(kilobytes), row.photoCpuMs = Median(cpu);
    return true;
}

bool MeasureVideo(SlowScreen& screen, LinkViewer& viewer, const LinkSpeed& link, pid_t quirn, double seconds,
                  Row& row) {
    ClickWindow window(screen.Name(), screen.ClickLeft(), screen.ClickTop());
    if (!window.Ready()) return false;
    // Pressed near its corner, watched at the far corner, clear of the pointer.
    const int clickX = screen.ClickLeft() + 4, clickY = screen.ClickTop() + 4;
    const int watchX = screen.ClickLeft() + ClickSize - 6, watchY = screen.ClickTop() + ClickSize - 6;
    const int markX = screen.AreaLeft() + 16, markY = screen.AreaTop() + 16;
    if (!Settle(screen, viewer, link, screen.Width() - 1, screen.Height() - 1)) return false;

    std::atomic<bool> playing{true};
    std::thread player([&] {
        auto next = Clock::now();
        for (int frame = 0; playing; ++frame) {
            screen.PlayFrame(frame);
            next += std::chrono::milliseconds(FrameMs);
            std::this_thread::sleep_until(next);
        }
    });
    int lastFrame = -1, framesShown = 0, clicks = 0;
    bool counting = false, waitingForAnswer = false;
    Clock::time_point clickSent{}, nextClick{};
    std::vector<double> answers;
    const auto limit = std::chrono::milliseconds(5000);
    viewer.OnRectangle([&](const TestViewer::Counters::Rectangle& rectangle) {
        auto inside = [&](int x, int y) {
            return x >= rectangle.x && x < rectangle.x + rectangle.width && y >= rectangle.y &&
                   y < rectangle.y + rectangle.height;
        };
        const viewer::RfbDecoder& decoder = viewer.Viewer().Decoder();
        if (inside(markX, markY)) {
            const int frame = FrameOfMark(decoder.Rgb(markX, markY));
            if (frame >= 0 && frame != lastFrame) framesShown += counting, lastFrame = frame;
        }
        if (waitingForAnswer && inside(watchX, watchY) &&
            ChannelDistance(decoder.Rgb(watchX, watchY), ClickColours[clicks % 2]) < 40) {
            answers.push_back(Ms(Clock::now() - clickSent));
            waitingForAnswer = false;
            nextClick = Clock::now() + std::chrono::milliseconds(700);
        }
    });
    // The video reaches the viewer before anything is counted.
    viewer.Run(Clock::now() + std::chrono::seconds(2), {});
    viewer.ResetCounts();
    counting = true;
    const double cpuBefore = CpuSeconds(quirn);
    const auto start = Clock::now();
    nextClick = start + std::chrono::milliseconds(300);
    viewer.Run(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)), {}, [&] {
        const auto now = Clock::now();
        if (waitingForAnswer && now - clickSent > limit) waitingForAnswer = false, nextClick = now;
        if (waitingForAnswer || now < nextClick) return;
        TestViewer& client = viewer.Viewer();
        client.PointerEvent(1, clickX, clickY);
        client.PointerEvent(0, clickX, clickY);
        clickSent = now, waitingForAnswer = true, ++clicks;
    });
    const double elapsed = Seconds(Clock::now() - start);
    row.videoCpu = (CpuSeconds(quirn) - cpuBefore) / elapsed;
    counting = false;
    playing = false;
    player.join();
    viewer.OnRectangle({});
    if (viewer.Failed()) return false;
    row.fps = framesShown / elapsed;
    row.videoKbPerUpdate = viewer.Updates() ? double(viewer.Bytes()) / 1000 / double(viewer.Updates()) : 0;
    row.clicks = clicks, row.clicksAnswered = int(answers.size());
    row.clickMedianMs = Median(answers);
    row.clickMaxMs = answers.empty() ? -1 : *std::max_element(answers.begin(), answers.end());
    // The last click's answer may still be on its way: the clicks still to
    // come out of the link would otherwise confuse the next workload.
    return clicks > 0 ? Settle(screen, viewer, link, clickX, clickY)
                      : Settle(screen, viewer, link, screen.Width() - 1, screen.Height() - 1);
}

bool MeasureScroll(SlowScreen& screen, LinkViewer& viewer, const LinkSpeed& link, pid_t quirn, double seconds,
                   Row& row) {
    const int steps = int(seconds * 1000 / FrameMs);
    screen.MakePage(steps);
    screen.ParkPointer();
    screen.ScrollTo(0);
    if (!Settle(screen, viewer, link, screen.Width() - 1, screen.Height() - 1)) return false;
    uint32_t lastMark = screen.Capture().front();
    int positions = 0;
    viewer.OnRectangle([&](const TestViewer::Counters::Rectangle& rectangle) {
        if (rectangle.x > 2 || rectangle.y > 0 || rectangle.x + rectangle.width <= 2) return;
        const uint32_t mark = viewer.Viewer().Decoder().Rgb(2, 0);
        if (ChannelDistance(mark, lastMark) > 8) ++positions, lastMark = mark;
    });
    viewer.ResetCounts();
    const double cpuBefore = CpuSeconds(quirn);
    const auto start = Clock::now();
    std::atomic<bool> scrolling{true};
    Clock::time_point ended{};  // the last step's, read after the join
    std::thread scroller([&] {
        auto next = Clock::now();
        for (int step = 1; step <= steps; ++step) {
            screen.ScrollTo(step);
            next += std::chrono::milliseconds(FrameMs);
            std::this_thread::sleep_until(next);
        }
        ended = Clock::now();
        scrolling = false;
    });
    viewer.Run(Clock::now() + std::chrono::seconds(int(seconds) + 30), [&] { return !scrolling; });
    scroller.join();
    row.scrollCpu = (CpuSeconds(quirn) - cpuBefore) / Seconds(Clock::now() - start);
    const double elapsed = Seconds(ended - start);
    row.positionsPerSecond = positions / elapsed;
    row.scrollKbPerUpdate = viewer.Updates() ? double(viewer.Bytes()) / 1000 / double(viewer.Updates()) : 0;
    const Arrival arrival = AwaitPicture(viewer, screen.Capture(), screen.Width(), link,
                                         Clock::now() + PictureLimit(screen, link), screen.Width() - 1,
                                         screen.Height() - 1);
    // Close but not exact (a lossy encoding) leaves the figure out.
    row.scrollSettleMs = arrival == Arrival::Exact ? Ms(Clock::now() - ended) : -1;
    viewer.OnRectangle({});
    return arrival != Arrival::Failed;
}

bool Measure(SlowScreen& screen, const LinkSpeed& link, const std::vector<int32_t>& encodings, double seconds,
             Row& row) {
    screen.ParkPointer();
    screen.Clear();
    QuirnProcess quirn(screen.Name());
    const int port = StartBenchQuirn(quirn);
    if (port == 0) return false;
    LinkRelay relay({link.megabits * 1e6, link.roundTripMs, 0});
    if (!relay.Start(port)) {
        std::fprintf(stderr, "%s\n", relay.Error().c_str());
        return false;
    }
    LinkViewer viewer;
    const bool measured = viewer.Start(relay.Port(), encodings) && MeasurePhotos(screen, viewer, link, quirn.Pid(), row) &&
                          MeasureVideo(screen, viewer, link, quirn.Pid(), seconds, row) &&
                          MeasureScroll(screen, viewer, link, quirn.Pid(), seconds, row);
    viewer.Viewer().Close();
    relay.Stop();
    quirn.Stop(20000);
    return measured;
}

std::string EncodingName(int32_t encoding) {
    switch (encoding) {
    case viewer::EncodingRaw: return "Raw";
    case viewer::EncodingCopyRect: return "CopyRect";
    case viewer::EncodingHextile: return "Hextile";
    case 7: return "Tight";
    case viewer::EncodingZRLE: return "ZRLE";
    default: break;
    }
    if (encoding == TestViewer::EncodingFence) return "fences";
    if (encoding == TestViewer::EncodingContinuousUpdates) return "continuous";
    if (encoding >= -32 && encoding <= -23) return "quality " + std::to_string(encoding + 32);
    if (encoding >= -256 && encoding <= -247) return "level " + std::to_string(encoding + 256);
    return std::to_string(encoding);
}

std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// "7,-28" as numbers; empty when a part is not a number.
std::vector<int32_t> ParseEncodings(const std::string& word) {
    std::vector<int32_t> encodings;
    std::istringstream in(word);
    for (std::string part; std::getline(in, part, ',');) {
        char* end = nullptr;
        const long value = std::strtol(part.c_str(), &end, 10);
        if (part.empty() || *end != '\0') return {};
        encodings.push_back(int32_t(value));
    }
    return encodings;
}

std::vector<LinkSpeed> ParseLinks(const std::string& text) {
    std::vector<LinkSpeed> links;
    for (const std::string& word : Words(text)) {
        LinkSpeed link{};
        if (std::sscanf(word.c_str(), "%lf:%lf", &link.megabits, &link.roundTripMs) != 2 || link.megabits <= 0 ||
            link.roundTripMs < 0)
            return {};
        links.push_back(link);
    }
    return links;
}

std::string Figure(double value, const char* format = "%.0f") {
    if (value < 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void PrintTables(const std::vector<Row>& rows) {
    std::printf("\nA new full-screen picture (median):\n\n");
    std::printf("| link | encodings | first rectangle ms | whole ms | exact ms | kB | server CPU ms |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows)
        if (row.measured)
            std::printf("| %s | %s | %s | %s | %s | %.0f | %.0f |\n", row.link.c_str(), row.encodings.c_str(),
                        Figure(row.firstMs).c_str(), Figure(row.wholeMs).c_str(), Figure(row.exactMs).c_str(),
                        row.photoKb, row.photoCpuMs);
    std::printf("\nA 640 x 360 area at 25 fps, with a click every second or so:\n\n");
    std::printf("| link | encodings | frames shown/s | kB/update | server CPU-s/s | click answered, median ms | "
                "slowest ms | clicks answered |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : rows)
        if (row.measured)
            std::printf("| %s | %s | %.1f | %.1f | %.3f | %s | %s | %d of %d |\n", row.link.c_str(),
                        row.encodings.c_str(), row.fps, row.videoKbPerUpdate, row.videoCpu,
                        Figure(row.clickMedianMs).c_str(), Figure(row.clickMaxMs).c_str(), row.clicksAnswered,
                        row.clicks);
    std::printf("\nScrolling a page of text and pictures, 24 pixels every 40 ms:\n\n");
    std::printf("| link | encodings | positions shown/s | kB/update | server CPU-s/s | exact after the last step, ms |\n");
    std::printf("|---|---|---|---|---|---|\n");
    for (const Row& row : rows)
        if (row.measured)
            std::printf("| %s | %s | %.1f | %.1f | %.3f | %s |\n", row.link.c_str(), row.encodings.c_str(),
                        row.positionsPerSecond, row.scrollKbPerUpdate, row.scrollCpu,
                        Figure(row.scrollSettleMs).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const BenchArguments arguments(argc, argv, 8.0);
    std::vector<std::string> words;
    for (int index = 4; index < argc; ++index) words.push_back(argv[index]);
    if (words.empty()) {
        const char* option = std::getenv("QUIRN_BENCH_ENCODINGS");
        words = Words(option ? option : "16 5");
    }
    const char* linksOption = std::getenv("QUIRN_BENCH_LINKS");
    const std::vector<LinkSpeed> links = ParseLinks(linksOption ? linksOption : "100:5 10:40 2:100");
    if (links.empty() || words.empty()) {
        std::fprintf(stderr, "links are Mbit/s:ms words, encodings comma-separated numbers\n");
        return 2;
    }
    std::vector<std::pair<std::string, std::vector<int32_t>>> lists;
    for (const std::string& word : words) {
        std::vector<int32_t> encodings = ParseEncodings(word);
        if (encodings.empty()) {
            std::fprintf(stderr, "not a list of encodings: %s\n", word.c_str());
            return 2;
        }
        if (BenchListsCopyRect()) encodings.insert(encodings.begin(), viewer::EncodingCopyRect);
        std::string name;
        for (int32_t encoding : encodings) name += (name.empty() ? "" : ", ") + EncodingName(encoding);
        lists.emplace_back(name, encodings);
    }
    SlowScreen screen;
    if (!StartScreen(screen, arguments)) return 1;
    if (screen.Width() < AreaWidth || screen.Height() < AreaHeight + ClickSize + 16) {
        std::fprintf(stderr, "the screen must hold the %dx%d area and the click window below it\n", AreaWidth,
                     AreaHeight);
        return 2;
    }
    screen.MakeFrames();
    std::printf("screen %dx%dx24, %.1f s of video and of scrolling per row\n", screen.Width(), screen.Height(),
                arguments.seconds);
    std::vector<Row> rows;
    bool failed = false;
    for (const LinkSpeed& link : links) {
        char linkName[64];
        std::snprintf(linkName, sizeof linkName, "%g Mbit/s %g ms", link.megabits, link.roundTripMs);
        for (const auto& [name, encodings] : lists) {
            Row row;
            row.link = linkName, row.encodings = name;
            std::fprintf(stderr, "measuring %s, %s\n", linkName, name.c_str());
            row.measured = Measure(screen, link, encodings, arguments.seconds, row);
            if (!row.measured) {
                std::fprintf(stderr, "%s, %s: could not be measured\n", linkName, name.c_str());
                failed = true;
            }
            rows.push_back(row);
        }
    }
    PrintTables(rows);
    return failed ? 1 : 0;
}
