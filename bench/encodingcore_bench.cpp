// Benchmarks of the encoding core: change detection (CompareRect), pixel
// translation and the client back-buffer copy, each on a full 1920 x 1080
// screen. The same run measures plain memcmp/memcpy of the same bytes, and a
// summary after the table prints every figure as a ratio to them, so results
// from different machines can be compared.
//
//   build/bin/encodingcore_bench --benchmark_repetitions=5 --benchmark_min_time=0.2
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "desktop/zebbuffer.h"
#include "desktop/zebscroll.h"
#include "encoding/zebencodemgr.h"
#include "tests/support/textlines.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The cast comes first, so sizes built on this are computed in size_t: 2,073,600 pixels, or
// 8,294,400 bytes at 32 bits.
constexpr size_t kPixels = size_t(kWidth) * kHeight;

constexpr PixelFormat kLocal32 = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};
constexpr PixelFormat kLocal16 = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0, 0, 0};
// Unlike the other formats, the fourth field is 0: pixels are indexes into a colour map, so the
// maxima and shifts stay 0.
constexpr PixelFormat kColourMap8 = {8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr PixelFormat k565Little = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0, 0, 0};
constexpr PixelFormat k565Big = {16, 16, 1, 1, 31, 63, 31, 11, 5, 0, 0, 0};

// A screen whose pixels are a fixed pseudo-random picture.
class PictureScreen : public zebScreenReader {
public:
    // Fills the picture from a fixed seed, so each run measures the same bytes. The generator
    // works modulo 2^32, where the low bits repeat soonest, so bits 16 to 23 are taken: seed 12345
    // becomes 3554416254, which gives the first byte 220. The format must have whole bytes per
    // pixel.
    explicit PictureScreen(const PixelFormat& format) {
        m_screen.width = kWidth;
        m_screen.height = kHeight;
        m_screen.format = format;
        m_picture.resize(kPixels * format.bitsPerPixel / 8);
        uint32_t seed = 12345;
        for (uint8_t& byte : m_picture) {
            seed = seed * 1103515245u + 12345u;
            byte = uint8_t(seed >> 16);
        }
    }
    // Copies whole rows and ignores x1 and x2, so columns beside the rectangle are written too.
    // The buffer is addressed as a full screen without padding between rows (7680 bytes each at 32
    // bits), and the rectangle must lie within the screen.
    void ReadScreen(const Rect& rect, uint8_t* buffer, uint32_t) override {
        const size_t row = size_t(kWidth) * m_screen.format.bitsPerPixel / 8;
        std::memcpy(buffer + rect.y1 * row, &m_picture[rect.y1 * row], row * rect.height());
    }
    void DrawPointer(uint8_t*, uint32_t) override {}
    Rect PointerArea() const override { return Rect(); }
    void DescribeScreen(zebScreenRecord& screen) const override { screen = m_screen; }
    uint32_t ScreenBytes() const override { return uint32_t(m_picture.size()); }

    zebScreenRecord m_screen;
    std::vector<uint8_t> m_picture;
};

// A grey ramp for colour-map screens: the index is repeated in the three low bytes, so entry 128
// is 0x808080. This holds up to index 255; beyond that the bytes carry into each other.
class ColourRamp : public rfbColourMapSource {
public:
    int32_t QueryRealColours(uint32_t* colours, int32_t maxCount) override {
        for (int32_t i = 0; i < maxCount; ++i)
            colours[i] = uint32_t(i) * 0x010101u;
        return maxCount;
    }
};

const size_t kScreenBytes32 = kPixels * 4;

// ---- the machine's own limits -------------------------------------------

void BM_Memcmp(benchmark::State& state) {
    // Both buffers hold the same bytes, so memcmp has to read to the end; a difference would let
    // it stop early and make the limit look faster than it is.
    std::vector<uint8_t> a(kScreenBytes32, 7), b(kScreenBytes32, 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size()));
    state.SetBytesProcessed(int64_t(state.iterations() * a.size()));
}
BENCHMARK(BM_Memcmp);

void BM_Memcpy(benchmark::State& state) {
    // Filling both vectors writes to all their pages before the timing starts, so first-touch page
    // faults stay out of the figure.
    std::vector<uint8_t> a(kScreenBytes32, 7), b(kScreenBytes32, 1);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), a.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * a.size()));
    state.SetItemsProcessed(int64_t(state.iterations() * kPixels));
}
BENCHMARK(BM_Memcpy);

// ---- change detection ------------------------------------------------------

enum Change { kUnchanged, kAllChanged, kOneBlockPerRow };

// Times CompareRect on a back buffer prepared in one of three ways. Main and back buffer start out
// equal; "before" then gets the differences the chosen case needs and is copied into the back
// buffer ahead of each pass, so that one pass can't influence the next.
void BM_CompareRect(benchmark::State& state) {
    PictureScreen screen(kLocal32);
    zebBuffer buffer;
    buffer.Attach(&screen);
    const rfb::Region whole(buffer.ScreenRect());
    buffer.CaptureArea(whole);
    std::memcpy(buffer.MutableBackBuffer(), buffer.MainBuffer(), buffer.BufferSize());

    // The back buffer as it must look before each pass.
    std::vector<uint8_t> before(buffer.BackBuffer(), buffer.BackBuffer() + buffer.BufferSize());
    const Change change = Change(state.range(0));
    if (change == kAllChanged) {
        // Inverting a byte always changes it, so after this no byte of the back buffer matches the
        // main buffer.
        for (uint8_t& byte : before)
            byte ^= 0xFF;
    } else if (change == kOneBlockPerRow) {
        // Changes one byte in each strip of 32 rows, 34 in all. The column moves by 7 blocks per
        // strip, modulo the 60 blocks of a row: y = 288 is strip 9, 63 % 60 = 3, so x = 96. Since
        // 7 and 60 share no factor, no two strips use the same column, and changed blocks in
        // successive strips don't touch.
        for (int y = 0; y < kHeight; y += 32) {
            const int x = (y / 32 * 7) % (kWidth / 32) * 32;
            before[(size_t(y) * kWidth + x) * 4] ^= 0xFF;
        }
    }
    size_t blocks = 0;
    for (auto _ : state) {
        // With nothing changed there is nothing to restore, and the loop is spared the cost of
        // pausing the timer.
        if (change != kUnchanged) {
            state.PauseTiming();
            std::memcpy(buffer.MutableBackBuffer(), before.data(), before.size());
            state.ResumeTiming();
        }
        rfb::Region changed;
        buffer.CompareRect(changed, buffer.ScreenRect());
        blocks = size_t(changed.rect_count());
        benchmark::DoNotOptimize(blocks);
    }
    // Counts one buffer although two are read, as BM_Memcmp does, so the two rates can be divided
    // by each other.
    state.SetBytesProcessed(int64_t(state.iterations() * buffer.BufferSize()));
    state.counters["rects"] = double(blocks);
}
BENCHMARK(BM_CompareRect)->Arg(kUnchanged)->Arg(kAllChanged)->Arg(kOneBlockPerRow)->Unit(benchmark::kMicrosecond);

// ---- scroll detection -----------------------------------------------------

// A screen of text-like lines (13 rows each, every line numbered), and the
// same screen scrolled up by four lines with new ones below; or, for the
// case without a scroll, a new picture in every row. The terminal's text
// fills the left 600 pixels, as the multi-viewer benchmark's xterm does; the
// full-width text is the worst case.
enum ScrollKind { kScrolledTerminal, kScrolledFullWidth, kNoScroll };

std::vector<uint32_t> TextScreen(int firstLine, int textWidth) {
    std::vector<uint32_t> pixels(kPixels);
    for (int y = 0; y < kHeight; ++y) {
        const int line = firstLine + y / TextLineRows, row = y % TextLineRows;
        for (int x = 0; x < kWidth; ++x) {
            const bool ink = x < textWidth && TextLineInk(line, row, x, 60) != TextInk::Paper;
            pixels[size_t(y) * kWidth + x] = ink ? 0xE0E0E0 : 0x101010;
        }
    }
    return pixels;
}

// The screen before and after a cycle of the given kind.
struct ScrollScreens {
    explicit ScrollScreens(ScrollKind kind)
        : textWidth(kind == kScrolledTerminal ? 600 : kWidth), before(TextScreen(1, textWidth)),
          after(TextScreen(kind == kNoScroll ? 1000 : 5, textWidth)) {}
    // Must stay declared before the two vectors: members are initialised in declaration order, and
    // both vectors are built from this width.
    int textWidth;
    std::vector<uint32_t> before, after;
};

void BM_FindVerticalScroll(benchmark::State& state) {
    const ScrollScreens screens(ScrollKind(state.range(0)));
    const std::vector<uint32_t>& before = screens.before;
    const std::vector<uint32_t>& after = screens.after;
    // The pictures only point into the vectors of "screens", with 7680 bytes per row and 4 bytes
    // per pixel.
    const ScrollPicture old{reinterpret_cast<const uint8_t*>(before.data()), kWidth * 4, 4};
    const ScrollPicture now{reinterpret_cast<const uint8_t*>(after.data()), kWidth * 4, 4};
    ScrollFound found;
    for (auto _ : state)
        benchmark::DoNotOptimize(FindVerticalScroll(old, now, Rect(0, 0, kWidth, kHeight), found));
    state.SetBytesProcessed(int64_t(state.iterations() * kScreenBytes32));
    state.counters["dy"] = double(found.dy);
    state.counters["rects"] = double(found.dest.size());
}

// The desktop's whole work on a cycle that scrolled a full-screen terminal:
// find and apply the scroll, compare the rest.
void BM_ScrolledTerminalCycle(benchmark::State& state) {
    const ScrollScreens screens(ScrollKind(state.range(0)));
    const std::vector<uint32_t>& before = screens.before;
    const std::vector<uint32_t>& after = screens.after;
    PictureScreen screen(kLocal32);
    zebBuffer buffer;
    buffer.Attach(&screen);
    // The new screen goes straight into the main buffer, with no capture, so the pseudo-random
    // picture is not used here; the PictureScreen is there to attach the buffer to.
    std::memcpy(buffer.MainBuffer(), after.data(), buffer.BufferSize());
    const rfb::Region whole(buffer.ScreenRect());
    int64_t copied = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The cycle turns the back buffer into the new screen, so the old one is put back,
        // untimed, before every pass.
        std::memcpy(buffer.MutableBackBuffer(), before.data(), buffer.BufferSize());
        state.ResumeTiming();
        rfb::Region changed, dest, unchanged;
        Point delta;
        // The scroll has to be applied first: what it copied (dest) and what it found unchanged
        // are taken out of the area that CompareArea still has to look at.
        buffer.ApplyScroll(buffer.ScreenRect(), dest, delta, unchanged);
        buffer.CompareArea(changed, whole.subtract(dest.unite(unchanged)));
        std::vector<Rect> rects;
        dest.list_rects(&rects, true, true);
        // Reset in each pass, so the counter reports the pixels copied in one cycle and not a sum
        // over all iterations.
        copied = 0;
        for (const Rect& rect : rects)
            copied += rect.area();
    }
    // Checks the result of the last pass: scroll and compare together must leave exactly the new
    // screen. A mismatch becomes a benchmark error, which RatioReporter remembers and main turns
    // into exit code 1.
    if (std::memcmp(buffer.BackBuffer(), after.data(), buffer.BufferSize()) != 0)
        state.SkipWithError("the back buffer is not the new screen");
    state.SetBytesProcessed(int64_t(state.iterations() * kScreenBytes32));
    state.counters["copied_kpixel"] = double(copied) / 1000;
}
BENCHMARK(BM_ScrolledTerminalCycle)
    ->Arg(kScrolledTerminal)
    ->Arg(kScrolledFullWidth)
    ->Arg(kNoScroll)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindVerticalScroll)
    ->Arg(kScrolledTerminal)
    ->Arg(kScrolledFullWidth)
    ->Arg(kNoScroll)
    ->Unit(benchmark::kMicrosecond);

// ---- translation ---------------------------------------------------------------

void RunTranslation(benchmark::State& state, const PixelFormat& local, const PixelFormat& viewer) {
    ColourRamp ramp;
    rfbSetColourMapSource(&ramp);
    PictureScreen screen(local);
    zebEncoder encoder;
    encoder.SetLocalPixelFormat(local, kWidth, kHeight);
    if (!encoder.SetRemotePixelFormat(viewer)) {
        state.SkipWithError("format refused");
        return;
    }
    // Four bytes per pixel fit the largest viewer format used below; 16-bit output fills only half
    // of this.
    std::vector<uint8_t> out(kPixels * 4);
    const Rect whole(0, 0, kWidth, kHeight);
    for (auto _ : state) {
        encoder.TranslateRect(encoder.ScreenSource(screen.m_picture.data()), out.data(), whole);
        benchmark::ClobberMemory();
    }
    rfbSetColourMapSource(nullptr);
    state.SetItemsProcessed(int64_t(state.iterations() * kPixels));
    // Bytes are those of the input, so they depend on the local format: 4,147,200 per pass for a
    // 16-bit screen and 2,073,600 for a colour-map one. The pixel rate above is the figure to
    // compare between formats.
    state.SetBytesProcessed(int64_t(state.iterations() * screen.m_picture.size()));
}

void BM_Translate32to16LE(benchmark::State& state) { RunTranslation(state, kLocal32, k565Little); }
void BM_Translate32to16BE(benchmark::State& state) { RunTranslation(state, kLocal32, k565Big); }
// Here the colour-map format is the viewer's; in BM_TranslateColourMapTo32 it is the screen's.
void BM_Translate32toBGR233(benchmark::State& state) { RunTranslation(state, kLocal32, kColourMap8); }
void BM_Translate16to32(benchmark::State& state) { RunTranslation(state, kLocal16, kLocal32); }
void BM_TranslateColourMapTo32(benchmark::State& state) { RunTranslation(state, kColourMap8, kLocal32); }
void BM_TranslateIdentity32(benchmark::State& state) { RunTranslation(state, kLocal32, kLocal32); }
BENCHMARK(BM_Translate32to16LE)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Translate32to16BE)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Translate32toBGR233)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Translate16to32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranslateColourMapTo32)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TranslateIdentity32)->Unit(benchmark::kMicrosecond);

// ---- client back buffer -----------------------------------------------------

// A whole screen taken into a viewer's back buffer batch by batch, as a
// full-screen update is (without the encoding in between).
void BM_CopyToBackBuffer(benchmark::State& state) {
    PictureScreen screen(kLocal32);
    zebBuffer buffer;
    buffer.Attach(&screen);
    buffer.CaptureArea(rfb::Region(buffer.ScreenRect()));
    std::memcpy(buffer.MutableBackBuffer(), buffer.MainBuffer(), buffer.BufferSize());
    zebEncodeMgr manager;
    // The manager is declared after the buffer it is attached to, and so is destroyed before it.
    manager.AttachFramebuffer(&buffer);
    const rfb::Region whole(buffer.ScreenRect());
    for (auto _ : state) {
        // CopyToBackBuffer names the area, CopyNextBatch is called until it returns false, and
        // EndUpdate closes the update before the next pass starts another.
        manager.CopyToBackBuffer(whole);
        while (manager.CopyNextBatch())
            benchmark::ClobberMemory();
        manager.EndUpdate();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * buffer.BufferSize()));
}
BENCHMARK(BM_CopyToBackBuffer)->Unit(benchmark::kMicrosecond);

// Prints the usual table, then each figure against the same run's memcmp or
// memcpy of the same full-screen bytes (for translations: the input bytes).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Prints the runs as usual, then keeps the best rates for Finalize. Means, medians and other
    // aggregates are skipped, as are failed runs. Repetitions share one run name and so one entry:
    // rates of 9, 11 and 10 GB/s leave 11.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            m_failed = m_failed || run.error_occurred;
            if (run.error_occurred || run.run_type != Run::RT_Iteration)
                continue;
            // With repetitions the best one counts: on a shared machine the
            // slower ones measure the neighbours, not this code.
            Figures& figures = m_figures[run.run_name.str()];
            auto bytes = run.counters.find("bytes_per_second");
            auto items = run.counters.find("items_per_second");
            if (bytes != run.counters.end())
                figures.bytes = std::max(figures.bytes, double(bytes->second));
            if (items != run.counters.end())
                figures.items = std::max(figures.items, double(items->second));
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Looking up a missing name adds an entry of zeros. When a filter left out either
        // reference, its rate is therefore 0 and the summary is dropped before anything is divided
        // by it.
        const double memcmp_rate = m_figures["BM_Memcmp"].bytes;
        const double memcpy_rate = m_figures["BM_Memcpy"].bytes;
        if (memcmp_rate == 0 || memcpy_rate == 0)
            return;
        std::printf("\nRatios to this run's memcmp (%.2f GB/s) and memcpy (%.2f GB/s) of a 1920x1080x32 screen\n",
                    memcmp_rate / 1e9, memcpy_rate / 1e9);
        for (const auto& [name, figures] : m_figures) {
            if (name == "BM_Memcmp" || name == "BM_Memcpy")
                continue;
            // A prefix test, because the names carry their argument, as in BM_CompareRect/0. Only
            // these are held against memcmp; the scroll benchmarks too are compared with memcpy. A
            // compare at 6 GB/s beside a memcmp at 12 GB/s prints 0.50.
            const bool compares = name.rfind("BM_CompareRect", 0) == 0;
            const double limit = compares ? memcmp_rate : memcpy_rate;
            std::printf("%-32s %8.2f GB/s  %5.2f x %s", name.c_str(), figures.bytes / 1e9, figures.bytes / limit,
                        compares ? "memcmp" : "memcpy");
            // Zero means the benchmark never set a pixel count, as with the compare and scroll
            // ones, so the column is left out.
            if (figures.items != 0)
                std::printf("  %8.1f Mpixels/s", figures.items / 1e6);
            std::printf("\n");
        }
    }
    // A benchmark that found the code wrong stopped with an error.
    bool Failed() const { return m_failed; }

private:
    struct Figures {
        double bytes = 0;
        double items = 0;
    };
    std::map<std::string, Figures> m_figures;
    bool m_failed = false;
};

} // namespace

int main(int argc, char** argv) {
    // Initialize removes the options it knows from argv, so anything left over is a mistyped or
    // unknown argument and ends the program before a run starts.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Any benchmark that stopped with an error makes the exit code 1, so a script can notice it
    // without reading the table.
    return reporter.Failed() ? 1 : 0;
}
