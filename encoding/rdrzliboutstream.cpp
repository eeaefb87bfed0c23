// Deflate output stream of the rdr namespace.
#include "encoding/rdrzliboutstream.h"

#include <cstdio>

namespace rdr {

ZlibOutStream::ZlibOutStream(OutStream* sink, size_t bufferSize)
    : m_sink(sink), m_bufferSize(bufferSize ? bufferSize : 16384)
{
    m_zs = new z_stream{};
    if (deflateInit(m_zs, Z_DEFAULT_COMPRESSION) != Z_OK) {
        delete m_zs;
        throw Exception("ZlibOutStream: deflateInit failed");
    }
    m_start = new uint8_t[m_bufferSize];
    m_ptr = m_start;
    m_end = m_start + m_bufferSize;
}

ZlibOutStream::~ZlibOutStream()
{
    try {
        flushOut();
    } catch (Exception&) {
    }
    delete[] m_start;
    deflateEnd(m_zs);
    delete m_zs;
}

// Feeds the waiting input to deflate, letting it write straight into the
// sink's buffer, for as long as deflate fills all the room it was given.
void ZlibOutStream::Compress(int flush)
{
    m_zs->next_in = m_start;
    m_zs->avail_in = uInt(m_ptr - m_start);
    do {
        m_sink->check(1);
        m_zs->next_out = m_sink->getptr();
        m_zs->avail_out = uInt(m_sink->getend() - m_sink->getptr());
        int result = deflate(m_zs, flush);
        // Z_BUF_ERROR only means no progress was possible this call (the
        // previous call happened to fill the sink exactly); it is not fatal.
        if (result != Z_OK && result != Z_BUF_ERROR)
            throw Exception("ZlibOutStream: deflate failed");
        m_sink->setptr(m_zs->next_out);
    } while (m_zs->avail_out == 0);
    m_offset += size_t(m_zs->next_in - m_start);
    if (m_zs->avail_in == 0) {
        m_ptr = m_start;
    } else {
        std::fprintf(stderr, "z out buf not full, but in data not consumed\n");
        std::memmove(m_start, m_zs->next_in, m_zs->avail_in);
        m_ptr = m_start + m_zs->avail_in;
    }
}

void ZlibOutStream::flushOut()
{
    if (!m_sink)
        return;
    // Input already handed to deflate without a flush may still sit inside
    // zlib, so flush whenever anything was written since the last flush.
    if (m_ptr == m_start && !m_unflushed)
        return;
    Compress(Z_SYNC_FLUSH);
    m_unflushed = false;
}

size_t ZlibOutStream::overrun(size_t itemSize, size_t nItems)
{
    if (itemSize > m_bufferSize)
        throw Exception("ZlibOutStream overrun: max itemSize exceeded");
    if (!m_sink)
        throw Exception("ZlibOutStream: no sink");
    while (size_t(m_end - m_ptr) < itemSize) {
        Compress(Z_NO_FLUSH);
        m_unflushed = true;
    }
    const size_t room = size_t(m_end - m_ptr);
    return itemSize * nItems > room ? room / itemSize : nItems;
}

}  // namespace rdr
