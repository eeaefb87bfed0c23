// Base and memory output streams of the rdr namespace.
#include "encoding/rdroutstream.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace rdr {

Exception::Exception(const char* message)
{
    std::snprintf(m_text, sizeof m_text, "rdr::Exception: %s", message);
}

// Copies in pieces: check(1, length) returns how many bytes fit now, and calls overrun only when
// none do. With 4 bytes free and 10 to write, 4 are copied before overrun is asked for room.
void OutStream::putBytes(const void* data, size_t length)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    while (length > 0) {
        size_t piece = check(1, length);
        std::memcpy(m_ptr, bytes, piece);
        m_ptr += piece;
        bytes += piece;
        length -= piece;
    }
}

MemOutStream::MemOutStream(size_t capacity)
{
    m_start = new uint8_t[std::max<size_t>(capacity, 1)];
    m_ptr = m_start;
    m_end = m_start + std::max<size_t>(capacity, 1);
}

MemOutStream::~MemOutStream() { delete[] m_start; }

// Asks for the whole length as one item, so a single growth makes room for a single copy.
void MemOutStream::putBytes(const void* data, size_t length)
{
    if (size_t(m_end - m_ptr) < length)
        overrun(length, 1);
    std::memcpy(m_ptr, data, length);
    m_ptr += length;
}

size_t MemOutStream::overrun(size_t itemSize, size_t nItems)
{
    const size_t used = length();
    // At least doubles: with 1000 of 1024 bytes used and 100 more wanted, max(1100, 2048) gives
    // 2048.
    const size_t capacity = std::max(used + itemSize * nItems, 2 * this->capacity());
    uint8_t* block = new (std::nothrow) uint8_t[capacity];
    // Thrown before any member changes, so the old block and its contents stay valid.
    if (!block)
        throw Exception("MemOutStream: out of memory");
    std::memcpy(block, m_start, used);
    // Pointers taken earlier from data() or getptr() dangle from here on.
    delete[] m_start;
    m_start = block;
    m_ptr = block + used;
    m_end = block + capacity;
    return nItems;
}

}  // namespace rdr
