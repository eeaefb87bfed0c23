// Encoding 7's compression streams: zlib, or the ZRLE stream's deflater.
#include "encoding/zebstreamcompressor.h"

#include <algorithm>
#include <cstring>

zebZlibStream::zebZlibStream(int level)
    : m_level(level), m_ready(deflateInit(&m_stream, level) == Z_OK) {}

zebZlibStream::~zebZlibStream() {
    if (m_ready)
        deflateEnd(&m_stream);
}

size_t zebZlibStream::Compress(const uint8_t* data, size_t length, uint8_t* out, size_t room) {
    if (!m_ready || room == 0)
        return 0;
    m_stream.next_in = const_cast<uint8_t*>(data);
    m_stream.avail_in = 0;
    m_stream.next_out = out;
    m_stream.avail_out = uInt(std::min<size_t>(room, UINT32_MAX));
    // Between pieces nothing waits inside the stream (each ended at a sync
    // flush), so a new strategy costs no output and keeps the history.
    if (m_grainy != m_runs) {
        if (deflateParams(&m_stream, m_level, m_grainy ? Z_RLE : Z_DEFAULT_STRATEGY) != Z_OK)
            return 0;
        m_runs = m_grainy;
    }
    m_stream.avail_in = uInt(length);
    // With no room left at the end zlib may hold back part of the flush.
    if (deflate(&m_stream, Z_SYNC_FLUSH) != Z_OK || m_stream.avail_in != 0 || m_stream.avail_out == 0)
        return 0;
    return size_t(m_stream.next_out - out);
}

size_t zebDeflaterStream::Compress(const uint8_t* data, size_t length, uint8_t* out, size_t room) {
    // What deflateInit writes for the default level: 32 KB window,
    // deflate, no dictionary.
    const size_t header = m_headerWritten ? 0 : 2;
    const size_t bound = header + m_deflater.Bound(length);
    uint8_t* target = out;
    if (bound > room) {
        m_spill.resize(bound);
        target = m_spill.data();
    }
    if (header) {
        target[0] = 0x78;
        target[1] = 0x9C;
        m_headerWritten = true;
    }
    const size_t written = header + m_deflater.Compress(data, length, target + header, true);
    if (target == out)
        return written;
    if (written > room)
        return 0;
    std::memcpy(out, target, written);
    return written;
}

namespace {

enum Stream { CopyStream = 0, BitmapStream = 1, PaletteStream = 2, GradientStream = 3 };

}  // namespace

// Copy data of a 32-bit viewer (pixels with many colours that the
// gradient does not predict, noise-like) goes through our deflater at
// every level but the two ends, which a viewer picks for zlib's fastest and
// its smallest: the same bytes for a seventh of zlib's time. Everything
// else stays with zlib, which finds more matches in text, flat areas and
// smooth pictures: bitmaps, palette indices, an 8-bit viewer's copy data
// (its desktops and text go that way), and gradient residuals, whose
// grainy pieces zlib's run-length strategy suits best. A viewer's level 0
// gets zlib's 1: zlib would store the data, larger than it is. A viewer that
// lists no level gets zlib's default, 6.
std::unique_ptr<zebStreamCompressor> zebMakeTightStream(int stream, int compressLevel, int bitsPerPixel) {
    const int level = compressLevel < 0 ? 6 : std::clamp(compressLevel, 1, 9);
    if (stream == CopyStream && bitsPerPixel == 32 && level > 1 && level < 9)
        return std::make_unique<zebDeflaterStream>();
    auto zlib = std::make_unique<zebZlibStream>(level);
    if (!zlib->Ready())
        return nullptr;
    return zlib;
}
