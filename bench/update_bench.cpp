// The update pipeline end to end, measured from a viewer's side: quirn shares
// an Xvfb 1920 x 1080 x 24 screen, a test client draws, and our test viewer
// (32-bit, ZRLE or QUIRN_BENCH_ENCODING, with CopyRect listed when
// QUIRN_BENCH_COPYRECT=1, through TLS when QUIRN_BENCH_TLS=1) keeps an update request outstanding, as real viewers do.
//
//   FullScreen   the whole screen changes (a new picture) each iteration
//   SmallArea    a 100 x 100 rectangle changes each iteration
//   Idle         one viewer waits on a static screen for five seconds
//
// Counters: updates per second, bytes per update, the server's CPU seconds
// per delivered megapixel and milliseconds per change, change-to-update latency p50 / p99 (ms, from the
// drawing request's completion to the viewer holding the new pixels), and
// for Idle the server's CPU share of one core.
//
//   QUIRN_BIN_DIR=build/bin build/bin/update_bench
//
// QUIRN_BENCH_SMOKE=1 runs two full screens, five small areas and half a
// second of idling: enough to see that everything still works, too little
// to measure. The program exits 1 when a benchmark could not run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/procstat.h"
#include "tests/viewer/testviewer.h"
// Last: Xlib defines None and Bool as macros.
#include "bench/benchscreen.h"

namespace {

using testsupport::CpuSeconds;

constexpr int Width = 1920;
constexpr int Height = 1080;
using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

bool Smoke() {
    const char* option = std::getenv("QUIRN_BENCH_SMOKE");
    return option && std::string(option) == "1";
}

// Set when a benchmark stopped with an error, for the exit status.
bool failed = false;

void Fail(benchmark::State& state, const std::string& why) {
    failed = true;
    state.SkipWithError(why.c_str());
}

// ZRLE unless QUIRN_BENCH_ENCODING names another (raw, hextile, zrle).
int32_t Encoding() {
    const char* name = std::getenv("QUIRN_BENCH_ENCODING");
    const std::string chosen = name ? name : "zrle";
    if (chosen == "raw") return viewer::EncodingRaw;
    if (chosen == "hextile") return viewer::EncodingHextile;
    return viewer::EncodingZRLE;
}

// With QUIRN_BENCH_TLS=1 the viewer answers 3.8 and takes what a viewer
// with TLS takes first: the certificate quirn made, TLS 1.3, no password.
viewer::TestViewer::Options HandshakeOptions() {
    viewer::TestViewer::Options options;
    const char* tls = std::getenv("QUIRN_BENCH_TLS");
    if (tls && std::string(tls) == "1") options.version = "RFB 003.008\n";
    return options;
}

// CopyRect first when the benchmark's viewers list it, as most real viewers do.
std::vector<int32_t> Encodings() {
    if (BenchListsCopyRect()) return {viewer::EncodingCopyRect, Encoding()};
    return {Encoding()};
}

// One Xvfb, one quirn and one viewer for the whole program.
class Rig {
public:
    static Rig& Instance() {
        static Rig rig;
        return rig;
    }
    bool Ready() const { return m_ready; }
    viewer::TestViewer& Viewer() { return *m_viewer; }
    pid_t ServerPid() const { return m_quirn->Pid(); }

    void Fill(uint32_t rgb, int x, int y, int width, int height) { m_screen.Fill(rgb, x, y, width, height); }
    // A full-screen picture that differs everywhere from the previous one.
    void Picture(int seed) { m_screen.Picture(seed); }

private:
    Rig() {
        if (!m_screen.Start(Width, Height)) return;
        m_quirn = std::make_unique<QuirnProcess>(m_screen.Name());
        const int port = StartBenchQuirn(*m_quirn);
        if (port == 0) return;
        m_viewer = std::make_unique<viewer::TestViewer>();
        viewer::PixelFormat format;  // 32-bit little-endian true colour
        if (!m_viewer->Connect("127.0.0.1", port) || !m_viewer->Handshake(HandshakeOptions()) ||
            !m_viewer->SetPixelFormat(format) || !m_viewer->SetEncodings(Encodings()) ||
            !m_viewer->RequestFullUpdate(false) || !m_viewer->WaitForUpdate(20000))
            return;
        m_ready = true;
    }
    ~Rig() {
        m_viewer.reset();
        if (m_quirn) m_quirn->Stop(20000);
    }

    BenchScreen m_screen;
    std::unique_ptr<QuirnProcess> m_quirn;
    std::unique_ptr<viewer::TestViewer> m_viewer;
    bool m_ready = false;
};

struct Measurement {
    std::vector<double> latenciesMs;
    uint64_t updates = 0;
    uint64_t bytes = 0;
    double pixels = 0;
};

// Waits, answering with a new outstanding request after each update, until
// the viewer holds `rgb` at (x, y); counts what arrived.
bool WaitForPixel(viewer::TestViewer& client, int x, int y, uint32_t rgb, Measurement& measured) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (client.Decoder().Rgb(x, y) != rgb) {
        if (Clock::now() > deadline || !client.WaitForUpdate(10000)) return false;
        ++measured.updates;
        measured.bytes += client.Stats().lastUpdateBytes;
        for (const auto& rect : client.Stats().lastRectangles) measured.pixels += double(rect.width) * rect.height;
        if (!client.RequestFullUpdate(true)) return false;
    }
    return true;
}

// True when the viewer holds the whole picture; the corner under the parked
// pointer, whose image is drawn into the framebuffer, is left out.
bool HoldsPicture(const viewer::TestViewer& client, int seed) {
    for (int y = 0; y < Height; ++y)
        for (int x = 0; x < Width; ++x) {
            if (x >= Width - 40 && y >= Height - 40) continue;
            if (client.Decoder().Rgb(x, y) != PicturePixel(x, y, seed)) return false;
        }
    return true;
}

// Waits, as WaitForPixel does, until the viewer holds the whole picture;
// `arrived` is when the update that completed it came in, so the time spent
// comparing here is not counted as latency.
bool WaitForPicture(viewer::TestViewer& client, int seed, Measurement& measured, Clock::time_point& arrived) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    arrived = Clock::now();
    while (!HoldsPicture(client, seed)) {
        if (Clock::now() > deadline || !client.WaitForUpdate(10000)) return false;
        arrived = Clock::now();
        ++measured.updates;
        measured.bytes += client.Stats().lastUpdateBytes;
        for (const auto& rect : client.Stats().lastRectangles) measured.pixels += double(rect.width) * rect.height;
        if (!client.RequestFullUpdate(true)) return false;
    }
    return true;
}

// Answers updates until the server has nothing more to send (no update for
// half a second), so what the previous benchmark changed does not spill
// into this one. Leaves one request outstanding.
bool Settle(viewer::TestViewer& client) {
    if (!client.RequestFullUpdate(true)) return false;
    for (int round = 0; round < 100; ++round) {
        // Only a time-out before the next message starts means "settled".
        if (!client.WaitForUpdate(500)) return client.Error() == "timed out reading from the server";
        if (!client.RequestFullUpdate(true)) return false;
    }
    return false;
}

void Report(benchmark::State& state, const Measurement& measured, double cpu, double seconds) {
    state.counters["updates_per_s"] = double(measured.updates) / seconds;
    state.counters["cpu_ms_per_change"] = state.iterations() > 0 ? cpu * 1000 / double(state.iterations()) : 0;
    state.counters["bytes_per_update"] = measured.updates ? double(measured.bytes) / double(measured.updates) : 0;
    state.counters["cpu_s_per_Mpixel"] = measured.pixels > 0 ? cpu / (measured.pixels / 1e6) : 0;
    state.counters["latency_p50_ms"] = Percentile(measured.latenciesMs, 0.50);
    state.counters["latency_p99_ms"] = Percentile(measured.latenciesMs, 0.99);
}

void Run(benchmark::State& state, bool fullScreen) {
    Rig& rig = Rig::Instance();
    if (!rig.Ready()) {
        Fail(state, "no Xvfb, quirn or viewer");
        return;
    }
    viewer::TestViewer& client = rig.Viewer();
    // A settled screen, and from then on always one request outstanding.
    if (!Settle(client)) {
        Fail(state, client.Error().empty() ? "the screen never settled" : client.Error());
        return;
    }
    Measurement measured;
    const double cpuBefore = CpuSeconds(rig.ServerPid());
    const auto start = Clock::now();
    int iteration = 0;
    for (auto _ : state) {
        ++iteration;
        bool held;
        Clock::time_point drawn, arrived;
        if (fullScreen) {
            rig.Picture(iteration);
            drawn = Clock::now();
            held = WaitForPicture(client, iteration, measured, arrived);
        } else {
            const int x = (iteration * 137) % (Width - 200), y = (iteration * 71) % (Height - 200);
            const uint32_t expected = 0x010101u * uint32_t(iteration % 200 + 20);
            rig.Fill(expected, x, y, 100, 100);
            drawn = Clock::now();
            held = WaitForPixel(client, x + 99, y + 99, expected, measured);  // the last pixel of the change
            arrived = Clock::now();
        }
        if (!held) {
            Fail(state, client.Error().empty() ? "the change never arrived" : client.Error());
            return;
        }
        measured.latenciesMs.push_back(std::chrono::duration<double, std::milli>(arrived - drawn).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    Report(state, measured, CpuSeconds(rig.ServerPid()) - cpuBefore, seconds);
}

void BM_FullScreenChange(benchmark::State& state) { Run(state, true); }
void BM_SmallAreaChange(benchmark::State& state) { Run(state, false); }

// One viewer connected with a request outstanding, nothing changing.
void BM_Idle(benchmark::State& state, double seconds) {
    Rig& rig = Rig::Instance();
    if (!rig.Ready()) {
        Fail(state, "no Xvfb, quirn or viewer");
        return;
    }
    double share = 0;
    for (auto _ : state) {
        rig.Viewer().RequestFullUpdate(true);
        const double before = CpuSeconds(rig.ServerPid());
        usleep(useconds_t(seconds * 1e6));
        share = (CpuSeconds(rig.ServerPid()) - before) / seconds;
    }
    state.counters["server_cpu_percent_of_core"] = share * 100;
}

void Register() {
    const bool smoke = Smoke();
    benchmark::RegisterBenchmark("BM_FullScreenChange", BM_FullScreenChange)
        ->Iterations(smoke ? 2 : 40)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_SmallAreaChange", BM_SmallAreaChange)
        ->Iterations(smoke ? 5 : 500)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_Idle", BM_Idle, smoke ? 0.5 : 5.0)->Iterations(1)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return failed ? 1 : 0;
}
