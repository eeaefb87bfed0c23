// Deflate output stream of the rdr namespace.
#include "encoding/rdrzliboutstream.h"

#include <algorithm>

namespace rdr {

namespace {

// Input goes to the deflater in parts of at most this much, which bounds
// the room its output needs at once.
constexpr size_t kPartBytes = 16384;

}  // namespace

ZlibOutStream::ZlibOutStream(OutStream* sink, size_t bufferSize)
    : m_sink(sink), m_bufferSize(bufferSize ? bufferSize : 16384), m_deflater(std::make_unique<zebDeflater>())
{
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
}

// The deflater writes straight into the sink's buffer when it surely
// fits, else into the spill, which the sink then takes as any bytes.
void ZlibOutStream::DeflatePart(const uint8_t* data, size_t length, bool flush)
{
    const size_t bound = m_deflater->Bound(length);
    if (size_t(m_sink->getend() - m_sink->getptr()) >= bound) {
        m_sink->setptr(m_sink->getptr() + m_deflater->Compress(data, length, m_sink->getptr(), flush));
        return;
    }
    m_spill.resize(std::max(m_spill.size(), bound));
    m_sink->putBytes(m_spill.data(), m_deflater->Compress(data, length, m_spill.data(), flush));
}

void ZlibOutStream::Deflate(const uint8_t* data, size_t length, bool flush)
{
    if (!m_headerWritten) {
        // What deflateInit writes for the default level: 32 KB window,
        // deflate, no dictionary.
        m_sink->putU8(0x78);
        m_sink->putU8(0x9C);
        m_headerWritten = true;
    }
    do {
        const size_t part = std::min(length, kPartBytes);
        DeflatePart(data, part, flush && part == length);
        data += part;
        length -= part;
        m_offset += part;
    } while (length > 0);
}

void ZlibOutStream::Compress(bool flush)
{
    Deflate(m_start, size_t(m_ptr - m_start), flush);
    m_ptr = m_start;
}

void ZlibOutStream::WriteFlushed(const uint8_t* data, size_t length)
{
    if (!m_sink)
        throw Exception("ZlibOutStream: no sink");
    if (m_ptr != m_start)
        Compress(false);
    Deflate(data, length, true);
    m_unflushed = false;
}

size_t ZlibOutStream::FlushedBound(size_t length) const
{
    const size_t header = m_headerWritten ? 0 : 2;
    return header + m_deflater->Bound(size_t(m_ptr - m_start) + length);
}

void ZlibOutStream::flushOut()
{
    if (!m_sink)
        return;
    // Input already handed to the deflater without a flush may still wait
    // inside it, so flush whenever anything was written since the last flush.
    if (m_ptr == m_start && !m_unflushed)
        return;
    Compress(true);
    m_unflushed = false;
}

void ZlibOutStream::AppendHistory(const uint8_t* data, size_t length)
{
    if (m_ptr != m_start || m_unflushed)
        throw Exception("ZlibOutStream: history appended to unflushed input");
    m_offset += length;
    if (!m_deflater->SetHistory(data, length))
        throw Exception("ZlibOutStream: history appended to unflushed input");
}

size_t ZlibPiece::Deflate(const uint8_t* history, size_t historyLength, const uint8_t* data, size_t length,
                          uint8_t* out)
{
    m_deflater.Reset();
    m_deflater.SetHistory(history, historyLength);
    return m_deflater.Compress(data, length, out, true);
}

size_t ZlibOutStream::overrun(size_t itemSize, size_t nItems)
{
    if (itemSize > m_bufferSize)
        throw Exception("ZlibOutStream overrun: max itemSize exceeded");
    if (!m_sink)
        throw Exception("ZlibOutStream: no sink");
    while (size_t(m_end - m_ptr) < itemSize) {
        Compress(false);
        m_unflushed = true;
    }
    const size_t room = size_t(m_end - m_ptr);
    return itemSize * nItems > room ? room / itemSize : nItems;
}

}  // namespace rdr
