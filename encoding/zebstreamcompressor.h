// zebStreamCompressor: one compression stream of encoding 7, a zlib stream
// that lasts as long as its encoder. Each piece given to it ends at a sync
// flush, so that the viewer, inflating with any standard inflate, holds all
// of it before the next piece comes; a new compressor starts a new stream
// (its zlib header first), which the viewer is told of by the stream's
// reset bit.
//
// Two kinds: zlib itself at a level, and the deflater of the ZRLE stream
// (zebDeflater), which on photographs and noise gives zlib's default bytes
// for a fraction of its time (docs/benchmarks.md, "Encoding 7's streams").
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
};

class zebZlibStream : public zebStreamCompressor {
public:
    // level 1 to 9; strategy one of zlib's.
    explicit zebZlibStream(int level, int strategy = Z_DEFAULT_STRATEGY);
    ~zebZlibStream() override;
    zebZlibStream(const zebZlibStream&) = delete;
    zebZlibStream& operator=(const zebZlibStream&) = delete;
    bool Ready() const { return m_ready; }
    size_t Compress(const uint8_t* data, size_t length, uint8_t* out, size_t room) override;

private:
    z_stream m_stream = {};
    bool m_ready = false;
};

class zebDeflaterStream : public zebStreamCompressor {
public:
    // Matches shorter than shortestMatch are sent as literals
    // (zebDeflater::SetShortestMatch).
    explicit zebDeflaterStream(uint32_t shortestMatch = 3);
    size_t Compress(const uint8_t* data, size_t length, uint8_t* out, size_t room) override;

private:
    zebDeflater m_deflater;
    bool m_headerWritten = false;
    // The deflater needs room for its worst case, which may exceed what
    // the caller has: it writes here when it might not fit.
    std::vector<uint8_t> m_spill;
};

// The compressor encoding 7 uses for stream (0 copy, 1 bitmap, 2 palette,
// 3 gradient) at a viewer's compression level (-1: none listed). Null when
// zlib could not start.
std::unique_ptr<zebStreamCompressor> zebMakeTightStream(int stream, int compressLevel);
