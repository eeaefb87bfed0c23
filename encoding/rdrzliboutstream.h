// A deflate stage in front of another rdr::OutStream (the sink).
//
// Bytes written collect in an input buffer and are compressed without
// flushing whenever it fills; flushOut() compresses what waits with a sync
// flush, so the sink then holds a piece of the stream that a reader can
// inflate completely. One ZlibOutStream is one zlib stream: its compression
// history lasts until it is destroyed.
//
// A piece of the stream can also be deflated apart, on another thread, by
// a ZlibPiece given the bytes that precede it; its output is placed behind
// the stream's last flushed output, and AppendHistory then tells the stream
// what the piece held, so that the stream goes on from there.
#pragma once

#include <memory>
#include <vector>

#include "encoding/rdroutstream.h"
#include "encoding/zebdeflate.h"

namespace rdr {

class ZlibOutStream : public OutStream {
public:
    // bufferSize 0 means 16,384 bytes.
    explicit ZlibOutStream(OutStream* sink = nullptr, size_t bufferSize = 0);
    ~ZlibOutStream() override;
    ZlibOutStream(const ZlibOutStream&) = delete;
    ZlibOutStream& operator=(const ZlibOutStream&) = delete;

    void setSink(OutStream* sink) { m_sink = sink; }
    size_t totalLength() override { return m_offset + size_t(m_ptr - m_start); }
    void flushOut() override;
    // Writes data and flushes, deflating it from where it lies rather than
    // through the input buffer.
    void WriteFlushed(const uint8_t* data, size_t length);
    // The most WriteFlushed(data, length) may write into the sink now,
    // header and input still waiting included.
    size_t FlushedBound(size_t length) const;
    // Bytes a ZlibPiece deflated behind the last flushOut (the last 32 KB
    // suffice). Throws when input is still waiting.
    void AppendHistory(const uint8_t* data, size_t length);

protected:
    size_t overrun(size_t itemSize, size_t nItems) override;

private:
    void Deflate(const uint8_t* data, size_t length, bool flush);
    void DeflatePart(const uint8_t* data, size_t length, bool flush);
    void Compress(bool flush);

    OutStream* m_sink;
    size_t m_bufferSize;
    size_t m_offset = 0;
    std::unique_ptr<zebDeflater> m_deflater;
    uint8_t* m_start = nullptr;
    bool m_unflushed = false;
    // The deflater writes raw deflate: the zlib header is ours to write.
    bool m_headerWritten = false;
    // Output that may not fit the sink's room as it is; made when first
    // needed.
    std::vector<uint8_t> m_spill;
};

// Deflates one piece of a zlib stream apart from the stream: given the
// (up to 32 KB of) bytes the stream held before it, ending with a sync
// flush, so that the output can follow the stream's last flushed output
// and be inflated by the stream's reader.
class ZlibPiece {
public:
    // Room the output of length bytes may need.
    size_t Bound(size_t length) const { return zebDeflater::BoundWhenEmpty(length); }
    // Deflates data into out (at least Bound(length) bytes); returns the
    // bytes written.
    size_t Deflate(const uint8_t* history, size_t historyLength, const uint8_t* data, size_t length, uint8_t* out);

private:
    zebDeflater m_deflater;
};

// The most history deflate can refer back to.
inline constexpr size_t ZlibWindowBytes = 32768;

}  // namespace rdr
