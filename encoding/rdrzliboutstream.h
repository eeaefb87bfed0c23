// A deflate stage in front of another rdr::OutStream (the sink).
//
// Bytes written collect in an input buffer and are compressed without
// flushing whenever it fills; flushOut() compresses what waits with a sync
// flush, so the sink then holds a piece of the stream that a reader can
// inflate completely. One ZlibOutStream is one zlib stream: its compression
// history lasts until it is destroyed.
#pragma once

#include <zlib.h>

#include "encoding/rdroutstream.h"

namespace rdr {

class ZlibOutStream : public OutStream {
public:
    // bufferSize 0 means 16,384 bytes. Throws when deflateInit fails.
    explicit ZlibOutStream(OutStream* sink = nullptr, size_t bufferSize = 0);
    ~ZlibOutStream() override;
    ZlibOutStream(const ZlibOutStream&) = delete;
    ZlibOutStream& operator=(const ZlibOutStream&) = delete;

    void setSink(OutStream* sink) { m_sink = sink; }
    size_t totalLength() override { return m_offset + size_t(m_ptr - m_start); }
    void flushOut() override;

protected:
    size_t overrun(size_t itemSize, size_t nItems) override;

private:
    void Compress(int flush);

    OutStream* m_sink;
    size_t m_bufferSize;
    size_t m_offset = 0;
    z_stream* m_zs = nullptr;
    uint8_t* m_start = nullptr;
    bool m_unflushed = false;
};

}  // namespace rdr
