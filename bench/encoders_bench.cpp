// Encoder throughput and compression on 1920 x 1080 frames. Times are CPU
// times of the encoding thread; the limits below are the fastest of several
// runs.
//
// Frames come from tools/make_corpus.sh (QUIRN_CORPUS_DIR, default
// build/corpus); a missing frame is replaced by a synthetic picture of the
// same kind and its name gets a "~" suffix. Every benchmark encodes the whole
// frame as one rectangle per iteration, as for a full-screen update, and
// reports:
//   Mpix/s    pixels encoded per second
//   size      encoded bytes / Raw bytes
//   x_memcpy  this pixel rate / the pixel rate of memcpy of the frame
//   x_zlib    (ZRLE) this time / the time plain zlib, at the same level and
//             on a stream that lasts like ZRLE's, takes for ZRLE's own
//             uncompressed tile data
//
// The whole-frame rows encode on this thread alone. The zrle-bands and
// hextile-bands rows encode the frame as the server sends a full-screen update, in bands of
// 64 rows, once on this thread alone and once with the helper threads that
// split large rectangles; they report wall time (the helpers' CPU is not
// this thread's) and, as cpu_ms, the CPU time of the whole process per
// frame.
//
// The tight-bands rows send the frame in encoding 7 the same way, lossless
// (no quality listed) and at JPEG quality levels 0 to 9, each at a
// compression level (cN, the zlib level of the four streams), and report cpu_ms,
// size and kbytes (bytes per frame / 1000).
//
// The deflate rows compress a frame's ZRLE tile data (rgb888le) as a
// full-screen update hands it to the stream: 17 bands, each sync-flushed,
// on one stream that lasts. "zlib" is zlib at the default level, "zeb" the
// stream's own deflater. They report the CPU time per frame (cpu_ms) and
// compressed bytes / tile data bytes (size). Besides the five frames they
// run on "picture", the frame of the end-to-end benchmark (PicturePixel).
//
//   build/bin/encoders_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "encoding/rdroutstream.h"
#include "encoding/zebencoder.h"
#include "encoding/zebencodehext.h"
#include "encoding/zebencodingoptions.h"
#include "encoding/zebencodezrle.h"
#include "encoding/zebworkers.h"
#include "tests/support/zebencoders_testkit.h"
#include "encoding/zebdeflate.h"
#include "encoding/zrleencode.h"
// Last: Xlib defines None and Bool as macros.
#include "bench/benchscreen.h"

namespace {

using encodertest::Local32;
using encodertest::Picture;
constexpr int kWidth = 1920, kHeight = 1080;

struct Frame {
    std::string label;
    Picture picture{kWidth, kHeight};
};

const Frame& LoadFrame(const std::string& name)
{
    static std::map<std::string, Frame> frames;
    auto found = frames.find(name);
    if (found != frames.end())
        return found->second;
    Frame& frame = frames[name];
    if (name == "picture") {
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                frame.picture.Set(x, y, PicturePixel(x, y, 1));
        frame.label = name;
        return frame;
    }
    if (encodertest::ReadCorpusFrame(name, frame.picture.bytes.data(), size_t(kWidth) * kHeight * 4)) {
        frame.label = name;
    } else {
        frame.picture = encodertest::SyntheticFrame(name, kWidth, kHeight);
        frame.label = name + "~";
    }
    return frame;
}

struct Format {
    const char* name;
    PixelFormat format;
};

const Format kFormats[] = {
    {"bgr233", {8, 8, 0, 1, 7, 7, 3, 0, 3, 6, 0, 0}},
    {"rgb565le", {16, 16, 0, 1, 31, 63, 31, 11, 5, 0, 0, 0}},
    {"rgb888le", {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0}},
};

// The encoders that split large rectangles between threads.
void UseWorkers(zebEncoder& encoder, zebWorkers* workers)
{
    if (auto* zrle = dynamic_cast<zebEncodeZRLE*>(&encoder))
        zrle->SetWorkers(workers);
    if (auto* hextile = dynamic_cast<zebEncodeHexT*>(&encoder))
        hextile->SetWorkers(workers);
}

std::unique_ptr<zebEncoder> MakeEncoder(int32_t encoding, const PixelFormat& format)
{
    std::string error;
    std::unique_ptr<zebEncoder> encoder(encoding == rfbEncodingRaw ? new zebEncoder
                                                                    : zebMakeEncoder(encoding, error));
    encoder->SetLocalPixelFormat(Local32, kWidth, kHeight);
    encoder->SetRemotePixelFormat(format);
    UseWorkers(*encoder, nullptr);
    return encoder;
}

double ProcessSeconds()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The frame coded as a full-screen update hands it over: bands of 64 rows.
// Reports the process CPU per frame and the size against Raw.
void EncodeAsBands(benchmark::State& state, const Frame& frame, zebEncoder& encoder)
{
    std::vector<uint8_t> buffer(encoder.BufferSizeFor(kWidth, 64));
    const double cpuStart = ProcessSeconds();
    uint64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        for (int y = 0; y < kHeight; y += 64) {
            const Rect band(0, y, kWidth, std::min(kHeight, y + 64));
            bytes += encoder.EncodeRect(encoder.ScreenSource(frame.picture.bytes.data()), buffer.data(), band);
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetLabel(frame.label);
    state.counters["cpu_ms"] = (ProcessSeconds() - cpuStart) * 1000 / double(state.iterations());
    state.counters["size"] = double(bytes) / (double(kWidth) * kHeight * 4);
}

void EncodeBands(benchmark::State& state, std::string frameName, int32_t encoding, bool helpers)
{
    const Frame& frame = LoadFrame(frameName);
    auto encoder = MakeEncoder(encoding, kFormats[2].format);
    if (helpers)
        UseWorkers(*encoder, &zebWorkers::Shared());
    EncodeAsBands(state, frame, *encoder);
}

// Encoding 7 as a full-screen update sends it to a 32-bit viewer: bands of
// 64 rows, at a JPEG quality level (-1: none listed, lossless). Reports the
// process CPU per frame, size against Raw and the bytes per frame.
void TightBands(benchmark::State& state, std::string frameName, int quality, int compression)
{
    const Frame& frame = LoadFrame(frameName);
    auto encoder = MakeEncoder(rfbEncodingTight, kFormats[2].format);
    zebEncodingOptions options;
    options.listsTight = true;
    options.qualityLevel = quality;
    options.compressLevel = compression;
    encoder->SetOptions(options);
    EncodeAsBands(state, frame, *encoder);
    state.counters["kbytes"] = state.counters["size"] * (double(kWidth) * kHeight * 4) / 1000;
}

double ThreadSeconds()
{
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The shortest of several runs, in CPU time of this thread: the machine is
// shared, and the minimum is what the code itself costs.
template <typename Function>
double SecondsPerRun(Function function, int runs)
{
    function();
    double best = 1e9;
    for (int i = 0; i < runs; ++i) {
        const double start = ThreadSeconds();
        function();
        best = std::min(best, ThreadSeconds() - start);
    }
    return best;
}

double MemcpySeconds(const Picture& picture)
{
    static std::vector<uint8_t> target(picture.bytes.size());
    return SecondsPerRun(
        [&] {
            std::memcpy(target.data(), picture.bytes.data(), picture.bytes.size());
            benchmark::ClobberMemory();
        },
        20);
}

// ZRLE's uncompressed tile data for a frame's rows [top, bottom), made with
// the encoder's own tile coder.
template <typename Pixel, int Size, int Offset>
void TileStream(zebEncoder& translator, const Picture& picture, rdr::MemOutStream& out, int top = 0,
                int bottom = kHeight)
{
    std::vector<uint32_t> tile(64 * 64 + 1);
    TilePalette palette;
    for (int y = top; y < bottom; y += 64)
        for (int x = 0; x < kWidth; x += 64) {
            const int w = std::min(64, kWidth - x), h = std::min(64, kHeight - y);
            translator.TranslateRect(translator.ScreenSource(picture.bytes.data()),
                                     reinterpret_cast<uint8_t*>(tile.data()),
                                     Rect(x, y, x + w, y + h));
            zrleEncodeTile<Pixel, Size, Offset>(reinterpret_cast<Pixel*>(tile.data()), w, h, out, palette);
        }
}

double ZlibSeconds(const Picture& picture, const PixelFormat& format)
{
    auto translator = MakeEncoder(rfbEncodingRaw, format);
    rdr::MemOutStream tiles;
    if (format.bitsPerPixel == 8)
        TileStream<uint8_t, 1, 0>(*translator, picture, tiles);
    else if (format.bitsPerPixel == 16)
        TileStream<uint16_t, 2, 0>(*translator, picture, tiles);
    else
        TileStream<uint32_t, 3, 0>(*translator, picture, tiles);
    z_stream stream{};
    deflateInit(&stream, Z_DEFAULT_COMPRESSION);
    std::vector<uint8_t> compressed(deflateBound(&stream, uLong(tiles.length())) + 1024);
    const double seconds = SecondsPerRun(
        [&] {
            stream.next_in = const_cast<uint8_t*>(tiles.data());
            stream.avail_in = uInt(tiles.length());
            do {
                stream.next_out = compressed.data();
                stream.avail_out = uInt(compressed.size());
                deflate(&stream, Z_SYNC_FLUSH);
            } while (stream.avail_out == 0);
        },
        5);
    deflateEnd(&stream);
    return seconds;
}

// The tile data of each 64-row band of a frame, as a full-screen update
// hands it to the ZRLE stream.
std::vector<std::vector<uint8_t>> BandTileData(const Picture& picture)
{
    auto translator = MakeEncoder(rfbEncodingRaw, kFormats[2].format);
    std::vector<std::vector<uint8_t>> bands;
    for (int y = 0; y < kHeight; y += 64) {
        rdr::MemOutStream out;
        TileStream<uint32_t, 3, 0>(*translator, picture, out, y, std::min(y + 64, kHeight));
        bands.emplace_back(out.data(), out.data() + out.length());
    }
    return bands;
}

struct ZlibBands {
    z_stream stream{};
    ZlibBands() { deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY); }
    ~ZlibBands() { deflateEnd(&stream); }
    size_t Compress(const std::vector<uint8_t>& band, std::vector<uint8_t>& out)
    {
        out.resize(deflateBound(&stream, uLong(band.size())) + 16);
        stream.next_in = const_cast<uint8_t*>(band.data());
        stream.avail_in = uInt(band.size());
        stream.next_out = out.data();
        stream.avail_out = uInt(out.size());
        deflate(&stream, Z_SYNC_FLUSH);
        return out.size() - stream.avail_out;
    }
};

struct ZebBands {
    zebDeflater deflater;
    size_t Compress(const std::vector<uint8_t>& band, std::vector<uint8_t>& out)
    {
        out.resize(deflater.Bound(band.size()));
        return deflater.Compress(band.data(), band.size(), out.data(), true);
    }
};

template <typename Deflater>
void DeflateBands(benchmark::State& state, std::string frameName)
{
    const Frame& frame = LoadFrame(frameName);
    const auto bands = BandTileData(frame.picture);
    size_t input = 0;
    for (const auto& band : bands)
        input += band.size();
    Deflater deflater;
    std::vector<uint8_t> out;
    size_t compressed = 0;
    const double start = ThreadSeconds();
    for (auto _ : state) {
        compressed = 0;
        for (const auto& band : bands)
            compressed += deflater.Compress(band, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetLabel(frame.label);
    state.counters["cpu_ms"] = (ThreadSeconds() - start) * 1000 / double(state.iterations());
    state.counters["size"] = double(compressed) / double(input);
    state.counters["tile_MB"] = double(input) / 1e6;
}

void EncodeFrame(benchmark::State& state, std::string frameName, int32_t encoding, Format format)
{
    const Frame& frame = LoadFrame(frameName);
    auto encoder = MakeEncoder(encoding, format.format);
    std::vector<uint8_t> buffer(encoder->BufferSizeFor(kWidth, kHeight));
    const Rect screen(0, 0, kWidth, kHeight);
    uint64_t bytes = 0;
    for (auto _ : state) {
        encoder->CountRects(screen);
        bytes = encoder->EncodeRect(encoder->ScreenSource(frame.picture.bytes.data()), buffer.data(), screen);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetLabel(frame.label);
    const double pixels = double(kWidth) * kHeight;
    state.counters["Mpix/s"] = benchmark::Counter(pixels / 1e6, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["size"] = double(bytes) / (pixels * format.format.bitsPerPixel / 8);

    // The limits, measured once per frame (and format) outside the timed loop.
    static std::map<std::string, double> memcpySeconds, zlibSeconds;
    if (!memcpySeconds.count(frameName))
        memcpySeconds[frameName] = MemcpySeconds(frame.picture);
    const double seconds = SecondsPerRun(
        [&] {
            encoder->CountRects(screen);
            encoder->EncodeRect(encoder->ScreenSource(frame.picture.bytes.data()), buffer.data(), screen);
        },
        5);
    state.counters["x_memcpy"] = memcpySeconds[frameName] / seconds;
    if (encoding == rfbEncodingZRLE) {
        const std::string key = frameName + format.name;
        if (!zlibSeconds.count(key))
            zlibSeconds[key] = ZlibSeconds(frame.picture, format.format);
        state.counters["x_zlib"] = seconds / zlibSeconds[key];
    }
}

const struct {
    const char* name;
    int32_t encoding;
} kEncoders[] = {
    {"raw", rfbEncodingRaw}, {"rre", rfbEncodingRRE}, {"corre", rfbEncodingCoRRE},
    {"hextile", rfbEncodingHextile}, {"zrle", rfbEncodingZRLE},
};

const char* const kFrames[] = {"terminal", "desktop", "photo", "gradient", "noise"};

const bool kRegistered = [] {
    for (const char* frame : kFrames)
        for (const auto& encoder : kEncoders)
            for (const Format& format : kFormats)
                benchmark::RegisterBenchmark(
                    (std::string(encoder.name) + "/" + frame + "/" + format.name).c_str(), EncodeFrame,
                    std::string(frame), encoder.encoding, format)
                    ->Unit(benchmark::kMillisecond);
    for (const auto& [name, encoding] : {std::pair{"zrle", rfbEncodingZRLE}, std::pair{"hextile", rfbEncodingHextile}})
        for (const char* frame : kFrames)
            for (const bool helpers : {false, true})
                benchmark::RegisterBenchmark((std::string(name) + "-bands/" + frame + "/rgb888le/" +
                                              (helpers ? "helpers" : "alone")).c_str(),
                                             EncodeBands, std::string(frame), int32_t(encoding), helpers)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
    for (const char* frame : {"photo", "desktop", "terminal"})
        for (const auto& [quality, compression] : {std::pair{-1, 1}, std::pair{-1, 6}, std::pair{-1, 9},
                                                   std::pair{0, 1}, std::pair{2, 1}, std::pair{5, 1},
                                                   std::pair{7, 1}, std::pair{9, 1}, std::pair{5, 6}})
            benchmark::RegisterBenchmark(("tight-bands/" + std::string(frame) + "/rgb888le/" +
                                          (quality < 0 ? std::string("lossless") : "q" + std::to_string(quality)) +
                                          "/c" + std::to_string(compression))
                                             .c_str(),
                                         TightBands, std::string(frame), quality, compression)
                ->Unit(benchmark::kMillisecond);
    for (const std::string frame : {"terminal", "desktop", "photo", "gradient", "noise", "picture"}) {
        benchmark::RegisterBenchmark(("deflate/" + frame + "/zlib").c_str(), DeflateBands<ZlibBands>, frame)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("deflate/" + frame + "/zeb").c_str(), DeflateBands<ZebBands>, frame)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
