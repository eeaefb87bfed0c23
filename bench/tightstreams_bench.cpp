// Encoding 7's four compression streams weighed on the data they really
// get: each 1920 x 1080 frame is sent as a full-screen update sends it (bands
// of 64 rows) to a 32-bit viewer, and what the encoder hands each stream
// (copy pixels, the two-colour bitmap, palette indices, gradient residuals)
// is recorded piece by piece. Each compressor then compresses each stream's
// pieces in order on one stream that lasts, with a sync flush after each
// piece, as the encoder does, and the benchmark prints per stream the bytes
// in, and per compressor the CPU time of this thread (the fastest of a few
// runs) and the bytes out.
//
// Compressors: zlib at the levels encoding 7's compression levels give
// (1, 6 and 9), zlib level 6 with its "filtered" strategy (fewer short
// matches), zlib with its run-length strategy (matches one byte back only), and the deflater of the ZRLE stream ("zeb", one effort; "zeb6"
// sends matches shorter than 6 bytes as literals, as encoding 7's gradient
// stream has it).
//
// Modes: "pass" is what the lossless pass sends a viewer that takes JPEG
// (pieces at most 512 pixels wide), "lossless" what a viewer that lists no
// quality gets (2048 wide), "bgr233" the same for an 8-bit viewer (whose
// pictures, text included, go through the copy stream).
//
// Besides the compressors themselves, "7:cN" is what encoding 7 uses for
// the stream at compression level N (zebMakeTightStream), gradient pieces
// with the encoder's own grain estimate.
//
// Frames: the corpus (QUIRN_CORPUS_DIR, default build/corpus; a synthetic
// stand-in, marked "~", when a frame is missing) and the two synthetic
// photographs of the slow-link benchmarks: "grain13", linkworkloads_bench's
// (smooth shading with a grain of 13 levels in every channel), and
// "grain4", slowlink_bench's (a gradient with its two low bits random).
//
//   QUIRN_CORPUS_DIR=build/corpus build/bin/tightstreams_bench [frame...]
//
// QUIRN_BENCH_SMOKE=1 runs one small frame once.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "bench/photopixel.h"
#include "encoding/zebencodetight.h"
#include "encoding/zebstreamcompressor.h"
#include "tests/support/zebencoders_testkit.h"

namespace {

using encodertest::Picture;

bool Smoke() {
    const char* option = std::getenv("QUIRN_BENCH_SMOKE");
    return option && std::string(option) == "1";
}

Picture LoadFrame(const std::string& name, int width, int height, std::string& label) {
    Picture picture(width, height);
    label = name;
    if (name == "grain13") {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) picture.Set(x, y, PhotoPixel(x, y, 1));
        return picture;
    }
    if (name == "grain4") {
        const std::vector<uint32_t> grained = GrainedGradient(width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) picture.Set(x, y, grained[size_t(y) * width + x]);
        return picture;
    }
    if (width == 1920 && height == 1080 &&
        encodertest::ReadCorpusFrame(name, picture.bytes.data(), size_t(width) * height * 4))
        return picture;
    label = name + "~";
    return encodertest::SyntheticFrame(name, width, height);
}

// What one stream was given, piece by piece, and whether the encoder found
// the piece's residuals grainy.
struct Piece {
    std::vector<uint8_t> bytes;
    bool grainy;
};
using Pieces = std::vector<Piece>;

// Also gives the bytes the encoder sent for the frame, as it chose.
enum class Mode { Pass, Lossless, Bgr233 };
const char* const ModeNames[] = {"pass", "lossless", "bgr233"};

std::array<Pieces, zebEncodeTight::Streams> Record(const Picture& picture, Mode mode, size_t& encoded) {
    const bool pass = mode == Mode::Pass;
    std::array<Pieces, zebEncodeTight::Streams> streams;
    zebEncodeTight encoder;
    encoder.SetLocalPixelFormat(encodertest::Local32, picture.width, picture.height);
    encoder.SetRemotePixelFormat(mode == Mode::Bgr233 ? PixelFormat{8, 8, 0, 1, 7, 7, 3, 0, 3, 6, 0, 0}
                                                      : PixelFormat{32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0});
    zebEncodingOptions options;
    options.listsTight = true;
    options.qualityLevel = pass ? 5 : -1;
    encoder.SetOptions(options);
    encoder.SetLosslessOnly(pass);
    encoder.SetStreamTap([&](int stream, const uint8_t* data, size_t length, bool grainy) {
        streams[size_t(stream)].push_back({std::vector<uint8_t>(data, data + length), grainy});
    });
    std::vector<uint8_t> buffer(encoder.BufferSizeFor(picture.width, 64));
    encoded = 0;
    for (int y = 0; y < picture.height; y += 64) {
        const Rect band(0, y, picture.width, std::min(picture.height, y + 64));
        encoded += encoder.Encode(encoder.ScreenSource(picture.bytes.data()), buffer.data(), uint32_t(buffer.size()), band);
    }
    return streams;
}

double ThreadSeconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// Compresses every piece on one lasting stream; returns the bytes out.
using Compressor = std::function<size_t(const Pieces&)>;

Compressor Zlib(int level, int strategy) {
    return [level, strategy](const Pieces& pieces) {
        z_stream stream{};
        deflateInit2(&stream, level, Z_DEFLATED, MAX_WBITS, 8, strategy);
        std::vector<uint8_t> out;
        size_t total = 0;
        for (const Piece& piece : pieces) {
            out.resize(deflateBound(&stream, uLong(piece.bytes.size())) + 64);
            stream.next_in = const_cast<uint8_t*>(piece.bytes.data());
            stream.avail_in = uInt(piece.bytes.size());
            stream.next_out = out.data();
            stream.avail_out = uInt(out.size());
            deflate(&stream, Z_SYNC_FLUSH);
            total += out.size() - stream.avail_out;
        }
        deflateEnd(&stream);
        return total;
    };
}

size_t Through(zebStreamCompressor& stream, const Pieces& pieces) {
    std::vector<uint8_t> out;
    size_t total = 0;
    for (const Piece& piece : pieces) {
        out.resize(piece.bytes.size() + piece.bytes.size() / 64 + 64);
        stream.SetGrainy(piece.grainy);
        total += stream.Compress(piece.bytes.data(), piece.bytes.size(), out.data(), out.size());
    }
    return total;
}

Compressor Zeb() {
    return [](const Pieces& pieces) {
        zebDeflaterStream stream;
        return Through(stream, pieces);
    };
}

// What encoding 7 uses for the stream at a compression level.
Compressor Chosen(int stream, int level, int bitsPerPixel) {
    return [stream, level, bitsPerPixel](const Pieces& pieces) {
        const auto compressor = zebMakeTightStream(stream, level, bitsPerPixel);
        return Through(*compressor, pieces);
    };
}

struct Result {
    double ms;
    size_t bytes;
};

Result Time(const Compressor& compressor, const Pieces& pieces, int runs) {
    Result result{1e9, compressor(pieces)};
    for (int run = 0; run < runs; ++run) {
        const double start = ThreadSeconds();
        compressor(pieces);
        result.ms = std::min(result.ms, (ThreadSeconds() - start) * 1000);
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const bool smoke = Smoke();
    const int width = smoke ? 320 : 1920, height = smoke ? 192 : 1080;
    std::vector<std::string> frames = {"photo", "desktop", "terminal", "gradient", "noise", "grain13", "grain4"};
    if (argc > 1) frames.assign(argv + 1, argv + argc);
    if (smoke) frames = {"grain13"};
    const char* const streamNames[] = {"copy", "bitmap", "palette", "gradient"};
    struct Named {
        const char* name;
        std::function<Compressor(int stream, int bitsPerPixel)> make;
    };
    const auto fixed = [](Compressor compressor) { return [compressor](int, int) { return compressor; }; };
    const Named compressors[] = {{"zlib1", fixed(Zlib(1, Z_DEFAULT_STRATEGY))},
                                 {"zlib6", fixed(Zlib(6, Z_DEFAULT_STRATEGY))},
                                 {"zlib9", fixed(Zlib(9, Z_DEFAULT_STRATEGY))},
                                 {"zlib6f", fixed(Zlib(6, Z_FILTERED))},
                                 {"zlibrle", fixed(Zlib(6, Z_RLE))},
                                 {"zeb", fixed(Zeb())},
                                 {"7:c1", [](int stream, int bpp) { return Chosen(stream, 1, bpp); }},
                                 {"7:c6", [](int stream, int bpp) { return Chosen(stream, 6, bpp); }},
                                 {"7:c9", [](int stream, int bpp) { return Chosen(stream, 9, bpp); }}};
    std::printf("%-10s %-8s %-8s %7s %9s", "frame", "mode", "stream", "pieces/grainy", "in_kB");
    for (const Named& named : compressors) std::printf(" | %7s ms %9s kB", named.name, "");
    std::printf("\n");
    for (const std::string& name : frames) {
        std::string label;
        const Picture picture = LoadFrame(name, width, height, label);
        for (const Mode mode : {Mode::Pass, Mode::Lossless, Mode::Bgr233}) {
            size_t encoded = 0;
            const auto streams = Record(picture, mode, encoded);
            std::printf("%-10s %-8s sent as encoding 7 chooses at c6: %.1f kB\n", label.c_str(),
                        ModeNames[int(mode)], double(encoded) / 1000);
            for (int stream = 0; stream < zebEncodeTight::Streams; ++stream) {
                const Pieces& pieces = streams[size_t(stream)];
                if (pieces.empty()) continue;
                size_t input = 0;
                size_t grainy = 0;
                for (const Piece& piece : pieces) input += piece.bytes.size(), grainy += piece.grainy;
                std::printf("%-10s %-8s %-8s %3zu/%-3zu %9.1f", label.c_str(), ModeNames[int(mode)],
                            streamNames[stream], pieces.size(), grainy, double(input) / 1000);
                for (const Named& named : compressors) {
                    const Result result = Time(named.make(stream, mode == Mode::Bgr233 ? 8 : 32), pieces, smoke ? 0 : 3);
                    std::printf(" | %10.2f %12.1f", smoke ? 0.0 : result.ms, double(result.bytes) / 1000);
                }
                std::printf("\n");
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
