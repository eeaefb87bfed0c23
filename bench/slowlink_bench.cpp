// A new full-screen photograph over an emulated slow link: quirn shares an
// Xvfb 1920 x 1080 x 24 screen, and our test viewer (32 bits, one request
// always outstanding) reaches it through the test kit's link relay, which
// delays each direction by half the round trip and drains it at the link's
// rate, holding at most a bottleneck queue of QueueBytes (as a router
// would), so that the server's socket fills as on a real link. For each encoding it measures, from the picture's XSync:
//   first_ms    the first rectangle of the new picture
//   visible_ms  every pixel holds the new picture, exactly or (JPEG) within
//               a mean channel error of 8
//   exact_ms    every pixel is exact (for JPEG after the lossless pass)
//   kbytes      bytes the viewer received until then
//   cpu_ms      the server's CPU time until then
// Links: 100 Mbit/s 5 ms, 10 Mbit/s 40 ms, 2 Mbit/s 100 ms. The picture is
// the corpus photograph (QUIRN_CORPUS_DIR, default build/corpus) or, when
// there is none, a synthetic one.
//
//   QUIRN_BIN_DIR=build/bin build/bin/slowlink_bench [LINK]   (LINK: 100, 10 or 2)
//
// QUIRN_BENCH_VERBOSE=1 prints every update as it arrives.
// QUIRN_BENCH_SMOKE=1 runs one encoding on a 640 x 360 screen over the
// fastest link: enough to see that it works. Prints one line per
// encoding and link; exits 1 when a run could not finish.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/linkrelay.h"
#include "tests/support/procstat.h"
#include "tests/support/zebencoders_testkit.h"
#include "tests/viewer/testviewer.h"
// Last: Xlib defines None and Bool as macros.
#include "bench/benchscreen.h"
#include "bench/photopixel.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Link {
    const char* name;
    double megabitsPerSecond;
    int roundTripMs;
};

const Link Links[] = {{"100M/5ms", 100, 5}, {"10M/40ms", 10, 40}, {"2M/100ms", 2, 100}};
constexpr size_t QueueBytes = 128 * 1024;

bool Smoke() {
    const char* option = std::getenv("QUIRN_BENCH_SMOKE");
    return option && std::string(option) == "1";
}

struct Encoding {
    const char* name;
    std::vector<int32_t> list;
};

// The corpus photograph scaled to the screen, or a smooth picture with grain.
std::vector<uint32_t> Photograph(int width, int height) {
    std::vector<uint32_t> frame(size_t(1920) * 1080);
    if (!encodertest::ReadCorpusFrame("photo", frame.data(), frame.size() * 4)) return GrainedGradient(width, height);
    std::vector<uint32_t> picture(size_t(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            picture[size_t(y) * width + x] = frame[size_t(y * 1080 / height) * 1920 + x * 1920 / width] & 0xFFFFFF;
    return picture;
}

// The screen with a way to put any picture of its size.
class PhotoScreen : public BenchScreen {
public:
    void Put(const std::vector<uint32_t>& picture) {
        if (!m_image)
            m_image = XCreateImage(m_display, DefaultVisual(m_display, 0), 24, ZPixmap, 0,
                                   static_cast<char*>(std::malloc(size_t(m_width) * m_height * 4)), unsigned(m_width),
                                   unsigned(m_height), 32, 0);
        for (int y = 0; y < m_height; ++y) {
            uint32_t* row = reinterpret_cast<uint32_t*>(m_image->data + size_t(y) * m_image->bytes_per_line);
            std::copy_n(&picture[size_t(y) * m_width], m_width, row);
        }
        XPutImage(m_display, DefaultRootWindow(m_display), m_gc, m_image, 0, 0, 0, 0, unsigned(m_width),
                  unsigned(m_height));
        XSync(m_display, False);
    }
};

struct Result {
    double firstMs = -1, visibleMs = -1, exactMs = -1, kbytes = 0, cpuMs = 0;
};

// Mean channel error against the picture and whether every pixel is exact;
// the corner under the parked pointer is left out.
void Compare(const viewer::TestViewer& client, const std::vector<uint32_t>& picture, int width, int height,
             double& mean, bool& exact) {
    uint64_t sum = 0;
    exact = true;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (x >= width - 40 && y >= height - 40) continue;
            const uint32_t want = picture[size_t(y) * width + x], got = client.Decoder().Rgb(x, y);
            if (want == got) continue;
            exact = false;
            for (int shift = 0; shift < 24; shift += 8)
                sum += uint64_t(std::abs(int((want >> shift) & 255) - int((got >> shift) & 255)));
        }
    mean = double(sum) / (3.0 * width * height);
}

bool Measure(PhotoScreen& screen, QuirnProcess& quirn, int port, const Link& link, const Encoding& encoding,
             const std::vector<uint32_t>& picture, int width, int height, Result& result) {
    testsupport::LinkRelay relay({link.megabitsPerSecond * 1e6, double(link.roundTripMs), QueueBytes});
    if (!relay.Start(port)) return false;
    viewer::TestViewer client;
    viewer::PixelFormat format;  // 32-bit little-endian true colour
    // A flat screen first, settled, so the picture is the only change.
    screen.Fill(0x203040, 0, 0, width, height);
    if (!client.Connect("127.0.0.1", relay.Port()) || !client.Handshake(viewer::TestViewer::Options()) ||
        !client.SetPixelFormat(format) || !client.SetEncodings(encoding.list) || !client.RequestFullUpdate(false) ||
        !client.WaitForUpdate(60000))
        return false;
    for (;;) {
        if (!client.RequestFullUpdate(true)) return false;
        if (!client.WaitForUpdate(1000)) break;
    }
    if (client.Error() != "timed out reading from the server") return false;
    client.ResetCounters();
    const double cpuBefore = testsupport::CpuSeconds(quirn.Pid());
    screen.Put(picture);
    const Clock::time_point start = Clock::now();
    const auto since = [&] { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); };
    // The outstanding request is answered with the picture; each update
    // read is answered with a new request at once.
    while (since() < 60000) {
        if (!client.WaitForUpdate(30000)) return false;
        if (result.firstMs < 0) result.firstMs = since();
        if (std::getenv("QUIRN_BENCH_VERBOSE"))
            std::printf("  update at %.0f ms: %llu bytes, %zu rectangles, %llu JPEG pixels so far\n", since(),
                        (unsigned long long)client.Stats().lastUpdateBytes, client.Stats().lastRectangles.size(),
                        (unsigned long long)client.Decoder().TightJpegPixels());
        double mean;
        bool exact;
        Compare(client, picture, width, height, mean, exact);
        if (result.visibleMs < 0 && mean < 8) {
            // Visible: close to the picture, and no pixel (of a sample)
            // still shows the old screen.
            bool anyOld = false;
            for (int y = 0; y < height - 40 && !anyOld; y += 7)
                for (int x = 0; x < width && !anyOld; x += 7) anyOld = client.Decoder().Rgb(x, y) == 0x203040;
            if (!anyOld) result.visibleMs = since();
        }
        if (exact) {
            result.exactMs = since();
            break;
        }
        if (!client.RequestFullUpdate(true)) return false;
    }
    result.kbytes = double(client.Stats().bytesReceived) / 1000;
    result.cpuMs = (testsupport::CpuSeconds(quirn.Pid()) - cpuBefore) * 1000;
    return result.exactMs >= 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = Smoke();
    const int width = smoke ? 640 : 1920, height = smoke ? 360 : 1080;
    PhotoScreen screen;
    if (!screen.Start(width, height)) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    QuirnProcess quirn(screen.Name());
    const int port = StartBenchQuirn(quirn);
    if (port == 0) return 1;
    const std::vector<uint32_t> picture = Photograph(width, height);
    const std::vector<Encoding> encodings = {
        {"zrle", {16}},
        {"hextile", {5}},
        {"tight lossless c1", {7, -255}},
        {"tight q2 c1", {7, -30, -255}},
        {"tight q5 c1", {7, -27, -255}},
        {"tight q9 c1", {7, -23, -255}},
    };
    int failures = 0;
    for (const Link& link : Links) {
        if (argc > 1 && std::string(link.name).rfind(argv[1], 0) != 0) continue;
        if (smoke && &link != &Links[0]) continue;
        for (const Encoding& encoding : encodings) {
            if (smoke && std::string(encoding.name) != "tight q5 c1") continue;
            if (const char* only = std::getenv("QUIRN_BENCH_ENCODING"); only && std::string(encoding.name).rfind(only, 0) != 0) continue;
            Result result;
            const bool done = Measure(screen, quirn, port, link, encoding, picture, width, height, result);
            failures += !done;
            std::printf("%-9s %-18s first_ms %8.0f visible_ms %8.0f exact_ms %8.0f kbytes %8.0f cpu_ms %6.0f%s\n",
                        link.name, encoding.name, result.firstMs, result.visibleMs, result.exactMs, result.kbytes,
                        result.cpuMs, done ? "" : "  (did not finish)");
            std::fflush(stdout);
        }
    }
    quirn.Stop(20000);
    return failures ? 1 : 0;
}
