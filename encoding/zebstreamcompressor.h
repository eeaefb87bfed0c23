// zebStreamCompressor: one compression stream of encoding 7, a zlib stream
// that lasts as long as its encoder. Each piece given to it ends at a sync
// flush, so that the viewer, inflating with any standard inflate, holds all
// of it before the next piece comes; a new compressor starts a new stream
// (its zlib header first), which the viewer is told of by the stream's
// reset bit.
//
// Two kinds: zlib itself at a level, and the deflater of the ZRLE stream
// (zebDeflater), which on pixels with few repeats gives zlib's bytes for a
// fraction of its time (docs/benchmarks.md, "Encoding 7's four streams").
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "encoding/zebdeflate.h"

class zebStreamCompressor {
public:
    virtual ~zebStreamCompressor() = default;
    // Compresses length bytes, sync-flushed, into out, which has room
    // bytes. Returns the bytes written, or 0 when they did not fit: the
    // stream then holds input the viewer never sees, and must not be used
    // again.
    virtual size_t Compress(const uint8_t* data, size_t length, uint8_t* out, size_t room) = 0;
    // For the next pieces: whether they are a prediction's residuals with
    // a grain, whose only repeats worth a match are runs (of zeros where a
    // picture is flat). A compressor may look for runs alone then.
    virtual void SetGrainy(bool) {}
};

class zebZlibStream : public zebStreamCompressor {
public:
    explicit zebZlibStream(int level);
    ~zebZlibStream() override;
    zebZlibStream(const zebZlibStream&) = delete;
    zebZlibStream& operator=(const zebZlibStream&) = delete;
    bool Ready() const { return m_ready; }
    size_t Compress(const uint8_t* data, size_t length, uint8_t* out, size_t room) override;
    // Grainy pieces go with zlib's run-length strategy.
    void SetGrainy(bool grainy) override { m_grainy = grainy; }

private:
    z_stream m_stream = {};
    int m_level;
    bool m_ready = false;
    bool m_grainy = false;
    bool m_runs = false;  // the strategy the stream has now
};

class zebDeflaterStream : public zebStreamCompressor {
public:
    size_t Compress(const uint8_t* data, size_t length, uint8_t* out, size_t room) override;

private:
    zebDeflater m_deflater;
    bool m_headerWritten = false;
    // The deflater needs room for its worst case, which may exceed what
    // the caller has: it writes here when it might not fit.
    std::vector<uint8_t> m_spill;
};

// The compressor encoding 7 uses for stream (0 copy, 1 bitmap, 2 palette,
// 3 gradient) at a viewer's compression level (-1: none listed), for
// viewer pixels of bitsPerPixel. Null when zlib could not start.
std::unique_ptr<zebStreamCompressor> zebMakeTightStream(int stream, int compressLevel, int bitsPerPixel);
