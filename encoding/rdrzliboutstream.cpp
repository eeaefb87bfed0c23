// Deflate output stream of the rdr namespace.
#include "encoding/rdrzliboutstream.h"

#include <cstdio>

namespace rdr {

namespace {

// Raw deflate at the default level: the same settings deflateInit uses,
// without the header, which a stream that takes history from outside
// writes itself.
int StartRawDeflate(z_stream* stream)
{
    return deflateInit2(stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
}

}  // namespace

ZlibOutStream::ZlibOutStream(OutStream* sink, size_t bufferSize)
    : m_sink(sink), m_bufferSize(bufferSize ? bufferSize : 16384)
{
    m_zs = new z_stream{};
    if (StartRawDeflate(m_zs) != Z_OK) {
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

// Feeds data to deflate, letting it write straight into the sink's buffer,
// for as long as deflate fills all the room it was given. Returns the bytes
// deflate left unread.
size_t ZlibOutStream::Deflate(const uint8_t* data, size_t length, int flush)
{
    if (!m_headerWritten) {
        // What deflateInit writes for the default level: 32 KB window,
        // deflate, no dictionary.
        m_sink->putU8(0x78);
        m_sink->putU8(0x9C);
        m_headerWritten = true;
    }
    m_zs->next_in = const_cast<uint8_t*>(data);
    m_zs->avail_in = uInt(length);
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
    m_offset += length - m_zs->avail_in;
    return m_zs->avail_in;
}

void ZlibOutStream::Compress(int flush)
{
    const size_t left = Deflate(m_start, size_t(m_ptr - m_start), flush);
    if (left == 0) {
        m_ptr = m_start;
    } else {
        std::fprintf(stderr, "z out buf not full, but in data not consumed\n");
        std::memmove(m_start, m_ptr - left, left);
        m_ptr = m_start + left;
    }
}

void ZlibOutStream::WriteFlushed(const uint8_t* data, size_t length)
{
    if (!m_sink)
        throw Exception("ZlibOutStream: no sink");
    if (m_ptr != m_start)
        Compress(Z_NO_FLUSH);
    if (Deflate(data, length, Z_SYNC_FLUSH) != 0)
        throw Exception("ZlibOutStream: deflate left input unread");
    m_unflushed = false;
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

void ZlibOutStream::AppendHistory(const uint8_t* data, size_t length)
{
    if (m_ptr != m_start || m_unflushed)
        throw Exception("ZlibOutStream: history appended to unflushed input");
    m_offset += length;
    if (length > ZlibWindowBytes) {
        data += length - ZlibWindowBytes;
        length = ZlibWindowBytes;
    }
    if (deflateSetDictionary(m_zs, data, uInt(length)) != Z_OK)
        throw Exception("ZlibOutStream: deflateSetDictionary failed");
}

ZlibPiece::ZlibPiece()
{
    if (StartRawDeflate(&m_zs) != Z_OK)
        throw Exception("ZlibPiece: deflateInit failed");
}

ZlibPiece::~ZlibPiece() { deflateEnd(&m_zs); }

// deflateBound leaves out the sync flush's empty stored block and any
// bits still pending before it.
size_t ZlibPiece::Bound(size_t length) { return deflateBound(&m_zs, uLong(length)) + 16; }

size_t ZlibPiece::Deflate(const uint8_t* history, size_t historyLength, const uint8_t* data, size_t length,
                          uint8_t* out)
{
    if (historyLength > ZlibWindowBytes) {
        history += historyLength - ZlibWindowBytes;
        historyLength = ZlibWindowBytes;
    }
    const size_t room = Bound(length);
    if (deflateReset(&m_zs) != Z_OK ||
        (historyLength > 0 && deflateSetDictionary(&m_zs, history, uInt(historyLength)) != Z_OK))
        throw Exception("ZlibPiece: cannot start the piece");
    m_zs.next_in = const_cast<uint8_t*>(data);
    m_zs.avail_in = uInt(length);
    m_zs.next_out = out;
    m_zs.avail_out = uInt(room);
    const int result = deflate(&m_zs, Z_SYNC_FLUSH);
    if ((result != Z_OK && result != Z_BUF_ERROR) || m_zs.avail_in != 0 || m_zs.avail_out == 0)
        throw Exception("ZlibPiece: deflate failed");
    return room - m_zs.avail_out;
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
