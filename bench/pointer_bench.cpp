// Pointer moves with nothing else changing on the screen: a driving
// connection moves the pointer with pointer events (as a second viewer or a
// hand at the desktop would), and the measured viewer (32-bit true colour,
// Raw, one request outstanding) waits until it has seen each move before
// the next: in its picture, when quirn draws the pointer for it, or as a
// position pseudo-rectangle when it draws the pointer itself.
//
//   drawn          the measured viewer alone; the pointer is drawn into the
//                  shared framebuffer, as for every viewer before
//   own            the measured viewer lists the pointer shape and position
//   drawn+own      the measured viewer as in "drawn", with a viewer that
//                  draws its own pointer connected too: the framebuffer then
//                  holds the screen without the pointer, and the pointer is
//                  drawn into the measured viewer's snapshots instead
//
// Printed per row: moves per second, bytes and picture rectangles per move
// received by the measured viewer, picture bytes per move (the payload of
// rectangles that carry pixels), and quirn's CPU milliseconds per move.
//
//   QUIRN_BIN_DIR=build/bin build/bin/pointer_bench [seconds] [width height]
//
// The program exits 1 when a row could not be measured.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/procstat.h"
#include "tests/support/quirnprocess.h"
#include "tests/viewer/testviewer.h"
// Last: Xlib defines None and Bool as macros.
#include "bench/benchscreen.h"
#include <X11/extensions/Xfixes.h>

namespace {

using Clock = std::chrono::steady_clock;
using viewer::TestViewer;
using viewer::ViewerPointer;

constexpr uint32_t Background = 0x808080;

// One opaque pixel of the X cursor that differs from the background, as an
// offset from the hot spot, and its colour.
struct CursorMark {
    int dx = 0, dy = 0;
    uint32_t rgb = 0;
    int width = 0;
    bool found = false;
};

CursorMark FindCursorMark(Display* display) {
    CursorMark mark;
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    if (!image) return mark;
    mark.width = image->width;
    for (int y = 0; y < image->height && !mark.found; ++y)
        for (int x = 0; x < image->width && !mark.found; ++x) {
            const uint32_t argb = uint32_t(image->pixels[size_t(y) * image->width + x]);
            if ((argb >> 24) != 255 || (argb & 0xFFFFFF) == Background) continue;
            mark.dx = x - image->xhot, mark.dy = y - image->yhot, mark.rgb = argb & 0xFFFFFF, mark.found = true;
        }
    XFree(image);
    return mark;
}

class PointerScreen : public BenchScreen {
public:
    Display* XDisplay() const { return m_display; }
};

struct Row {
    const char* name;
    bool ownPointer;    // the measured viewer draws the pointer itself
    bool ownBeside;     // a viewer that does is connected as well
};

std::unique_ptr<TestViewer> Connect(int port, const std::vector<int32_t>& encodings) {
    auto client = std::make_unique<TestViewer>();
    if (client->Connect("127.0.0.1", port) && client->Handshake(TestViewer::Options()) &&
        client->SetEncodings(encodings) && client->RequestFullUpdate(false) && client->WaitForUpdate(10000))
        return client;
    std::fprintf(stderr, "viewer: %s\n", client->Error().c_str());
    return nullptr;
}

uint64_t PictureRectangles(const TestViewer& client) {
    uint64_t count = 0;
    for (const auto& [encoding, rectangles] : client.Stats().rectanglesByEncoding)
        if (!ViewerPointer::IsPointerEncoding(encoding)) count += rectangles;
    return count;
}

bool Measure(PointerScreen& screen, const Row& row, double seconds, int width, int height) {
    QuirnProcess quirn(screen.Name());
    const int port = StartBenchQuirn(quirn);
    if (port == 0) return false;
    const CursorMark mark = FindCursorMark(screen.XDisplay());
    if (!mark.found) {
        std::fprintf(stderr, "no cursor picture\n");
        return false;
    }
    const std::vector<int32_t> own = {viewer::EncodingRaw, viewer::EncodingCursorWithMask,
                                      viewer::EncodingPointerPosition};
    auto measured = Connect(port, row.ownPointer ? own : std::vector<int32_t>{viewer::EncodingRaw});
    auto driver = Connect(port, {viewer::EncodingRaw});
    std::unique_ptr<TestViewer> beside = row.ownBeside ? Connect(port, own) : nullptr;
    if (!measured || !driver || (row.ownBeside && !beside)) return false;

    // Places a cursor's width and more apart, so that each differs from the last.
    const int step = mark.width + 24;
    std::vector<std::pair<int, int>> places;
    for (int y = step; y + step < height; y += step)
        for (int x = step; x + step < width; x += step) places.emplace_back(x, y);
    if (places.size() < 2) {
        std::fprintf(stderr, "screen too small\n");
        return false;
    }
    auto seen = [&](int x, int y) {
        if (row.ownPointer) return measured->Pointer().x == x && measured->Pointer().y == y;
        return measured->Decoder().Rgb(x + mark.dx, y + mark.dy) == mark.rgb;
    };
    // The first move settles the picture and the pointer's mode.
    driver->PointerEvent(0, places[0].first, places[0].second);
    if (!measured->UpdateUntil([&] { return seen(places[0].first, places[0].second); }, 10000)) {
        std::fprintf(stderr, "%s: first move not seen: %s\n", row.name, measured->Error().c_str());
        return false;
    }
    measured->ResetCounters();
    const double cpuBefore = testsupport::CpuSeconds(quirn.Pid());
    const Clock::time_point start = Clock::now();
    uint64_t moves = 0;
    while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
        const auto [x, y] = places[(moves + 1) % places.size()];
        driver->PointerEvent(0, x, y);
        if (!measured->UpdateUntil([&] { return seen(x, y); }, 10000)) {
            std::fprintf(stderr, "%s: move to %d,%d not seen: %s\n", row.name, x, y, measured->Error().c_str());
            return false;
        }
        ++moves;
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = testsupport::CpuSeconds(quirn.Pid()) - cpuBefore;
    const TestViewer::Counters& stats = measured->Stats();
    const uint64_t pictures = PictureRectangles(*measured);
    // Each update costs 4 bytes of header, each rectangle 12; what is left
    // is payload, of which a position carries none (and a move sends no
    // shape): the pixels of the picture.
    const uint64_t pictureBytes = stats.updateBytes - stats.updates * 4 - stats.rectangles * 12;
    std::printf("%-10s %9.0f %12.1f %12.2f %14.1f %12.3f\n", row.name, double(moves) / elapsed,
                double(stats.updateBytes) / double(moves), double(pictures) / double(moves),
                double(pictureBytes) / double(moves),
                cpu * 1000 / double(moves));
    quirn.Stop(20000);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const BenchArguments arguments(argc, argv, 5);
    PointerScreen screen;
    if (!StartScreen(screen, arguments)) return 1;
    screen.Fill(Background, 0, 0, arguments.width, arguments.height);
    const Row rows[] = {{"drawn", false, false}, {"own", true, false}, {"drawn+own", false, true}};
    std::printf("%dx%d, %.1f s a row\n", arguments.width, arguments.height, arguments.seconds);
    std::printf("%-10s %9s %12s %12s %14s %12s\n", "pointer", "moves/s", "bytes/move", "pictures/mv",
                "pict.bytes/mv", "cpu ms/move");
    bool all = true;
    for (const Row& row : rows) all = Measure(screen, row, arguments.seconds, arguments.width, arguments.height) && all;
    return all ? 0 : 1;
}
