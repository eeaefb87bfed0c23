// One encoder case run a fixed number of times, for instruction counts under
// callgrind and for timed runs of two builds side by side: the counts of a
// fixed amount of work do not depend on how busy the machine is.
//
//   encodeloop ENCODING FRAME SHAPE [ITERATIONS] [helpers]
//
// ENCODING is raw, hextile or zrle; FRAME terminal, desktop, photo, gradient,
// noise (synthetic pictures of the encoder benchmark), fill (one colour, as
// the end-to-end benchmark's small changes are) or picture (the frame of the
// end-to-end benchmark, a new one each iteration); SHAPE is
//   repaint  the whole 1920 x 1080 screen, cut into 64-row bands as the
//            encoder manager hands a full-screen update to the encoder
//   change   one 100 x 100 rectangle, somewhere else each iteration
// The viewer is 32-bit little-endian true colour, depth 24. With "helpers"
// large rectangles are shared with the helper threads, as in the server.
//
// Under callgrind the encoding loop has a dump of its own (part 1, "loop";
// the frames are made before it):
//
//   valgrind --tool=callgrind --callgrind-out-file=cg.%p build/bin/encodeloop zrle picture repaint 4
//   callgrind_annotate cg.PID.1
//
// Without callgrind it prints the process CPU time per iteration and per
// delivered megapixel.
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(name)
#endif

#include "encoding/zebencodehext.h"
#include "encoding/zebencoder.h"
#include "encoding/zebencodezrle.h"
#include "encoding/zebworkers.h"
#include "tests/support/zebencoders_testkit.h"
// Last: Xlib defines None and Bool as macros.
#include "bench/benchscreen.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
constexpr int kBandRows = 64;
constexpr int kChangeSide = 100;
constexpr PixelFormat kViewer = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};

encodertest::Picture MakeFrame(const std::string& name, int seed)
{
    if (name == "terminal" || name == "desktop" || name == "photo" || name == "gradient" || name == "noise")
        return encodertest::SyntheticFrame(name, kWidth, kHeight);
    if (name == "fill") {
        encodertest::Picture picture(kWidth, kHeight);
        picture.FillRect(0, 0, kWidth, kHeight, 0x3A6EA5);
        return picture;
    }
    encodertest::Picture picture(kWidth, kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            picture.Set(x, y, PicturePixel(x, y, seed));
    return picture;
}

double ProcessSeconds()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

std::unique_ptr<zebEncoder> MakeEncoder(const std::string& name, bool helpers)
{
    std::string error;
    std::unique_ptr<zebEncoder> encoder(name == "raw"       ? new zebEncoder
                                        : name == "hextile" ? zebMakeEncoder(rfbEncodingHextile, error)
                                                            : zebMakeEncoder(rfbEncodingZRLE, error));
    if (!encoder)
        return nullptr;
    encoder->SetLocalPixelFormat(encodertest::Local32, kWidth, kHeight);
    encoder->SetRemotePixelFormat(kViewer);
    zebWorkers* workers = helpers ? &zebWorkers::Shared() : nullptr;
    if (auto* zrle = dynamic_cast<zebEncodeZRLE*>(encoder.get()))
        zrle->SetWorkers(workers);
    if (auto* hextile = dynamic_cast<zebEncodeHexT*>(encoder.get()))
        hextile->SetWorkers(workers);
    return encoder;
}

// The rectangles of one iteration, each inside the screen.
std::vector<Rect> Rects(const std::string& shape, int iteration)
{
    std::vector<Rect> rects;
    if (shape == "change") {
        // Positions walk the screen in steps that do not repeat soon.
        const int x = (iteration * 523) % (kWidth - kChangeSide);
        const int y = (iteration * 311) % (kHeight - kChangeSide);
        rects.push_back(Rect(x, y, x + kChangeSide, y + kChangeSide));
        return rects;
    }
    for (int y = 0; y < kHeight; y += kBandRows)
        rects.push_back(Rect(0, y, kWidth, std::min(kHeight, y + kBandRows)));
    return rects;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: encodeloop raw|hextile|zrle FRAME repaint|change [ITERATIONS] [helpers]\n");
        return 2;
    }
    const std::string encoding = argv[1], frameName = argv[2], shape = argv[3];
    const int iterations = argc > 4 ? std::max(1, std::atoi(argv[4])) : 10;
    const bool helpers = argc > 5 && std::string(argv[5]) == "helpers";
    auto encoder = MakeEncoder(encoding, helpers);
    if (!encoder) {
        std::fprintf(stderr, "encodeloop: no %s encoder\n", encoding.c_str());
        return 1;
    }
    // Two pictures of the end-to-end frame, so that each iteration is new;
    // the others repeat their one frame.
    std::vector<encodertest::Picture> frames{MakeFrame(frameName, 1)};
    if (frameName == "picture")
        frames.push_back(MakeFrame(frameName, 2));
    const uint32_t capacity = encoder->BufferSizeFor(kWidth, kBandRows);
    std::vector<uint8_t> buffer(capacity);
    // One iteration outside the count, as a running server has its
    // streams, tables and helpers made already.
    uint64_t bytes = 0, pixels = 0;
    // A digest of every byte sent (FNV-1a), so that two builds can be shown
    // to send the same bytes; it is kept out of the count and the time.
    uint64_t digest = 14695981039346656037u;
    double seconds = 0;
    double start = ProcessSeconds();
    auto run = [&](int iteration) {
        const encodertest::Picture& frame = frames[size_t(iteration) % frames.size()];
        for (const Rect& rect : Rects(shape, iteration)) {
            const uint32_t length =
                encoder->Encode(encoder->ScreenSource(frame.bytes.data()), buffer.data(), capacity, rect);
            seconds += ProcessSeconds() - start;
            CALLGRIND_TOGGLE_COLLECT;
            bytes += length;
            pixels += uint64_t(rect.area());
            for (uint32_t i = 0; i < length; ++i)
                digest = (digest ^ buffer[i]) * 1099511628211u;
            CALLGRIND_TOGGLE_COLLECT;
            start = ProcessSeconds();
        }
    };
    run(0);
    bytes = pixels = 0;
    seconds = 0;
    CALLGRIND_ZERO_STATS;
    start = ProcessSeconds();
    for (int i = 1; i <= iterations; ++i)
        run(i);
    CALLGRIND_DUMP_STATS_AT("loop");
    std::printf("%s %s %s%s: %d iterations, %.0f bytes and %.3f ms CPU per iteration, %.3f ms CPU per Mpixel, "
                "digest %016llx\n",
                encoding.c_str(), frameName.c_str(), shape.c_str(), helpers ? " helpers" : "", iterations,
                double(bytes) / iterations, seconds * 1000 / iterations, seconds * 1000 / (double(pixels) / 1e6),
                static_cast<unsigned long long>(digest));
    return bytes > 0 ? 0 : 1;
}
