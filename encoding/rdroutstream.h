// Byte output streams used by the ZRLE encoder.
//
// An OutStream is a write position and an end position over a buffer that a
// subclass owns; the inline writes check for room and ask the subclass to
// make some (overrun) when there is none. MemOutStream collects everything in
// one growing block that is reused after rewind(); FixedOutStream writes into
// a block of the caller's and fails when it is full.
//
//   rdr::MemOutStream out;
//   out.putU8(1);
//   out.putBytes(pixel, 3);
//   send(out.data(), out.length());
//   out.rewind();
//
// Errors are thrown as rdr::Exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "encoding/rdrexception.h"

namespace rdr {

class OutStream {
public:
    virtual ~OutStream() = default;

    virtual void putBytes(const void* data, size_t length);
    // Bytes written to the stream since it was made.
    virtual size_t totalLength() = 0;
    // Pushes buffered data on to wherever the stream sends it.
    virtual void flushOut() {}

    // Makes room for at least one item of itemSize bytes; returns how many of
    // the nItems fit now.
    size_t check(size_t itemSize, size_t nItems = 1)
    {
        if (size_t(m_end - m_ptr) < itemSize * nItems) {
            if (size_t(m_end - m_ptr) < itemSize)
                return overrun(itemSize, nItems);
            return size_t(m_end - m_ptr) / itemSize;
        }
        return nItems;
    }

    void putU8(uint8_t value)
    {
        check(1);
        *m_ptr++ = value;
    }
    // Writes one pixel of 1 to 4 bytes exactly as it lies in memory.
    void putPixelBytes(const void* pixel, size_t size)
    {
        check(size);
        std::memcpy(m_ptr, pixel, size);
        m_ptr += size;
    }

    // Direct access for writers that fill the buffer themselves.
    uint8_t* getptr() { return m_ptr; }
    uint8_t* getend() { return m_end; }
    void setptr(uint8_t* position) { m_ptr = position; }

protected:
    virtual size_t overrun(size_t itemSize, size_t nItems) = 0;

    uint8_t* m_ptr = nullptr;
    uint8_t* m_end = nullptr;
};

class MemOutStream : public OutStream {
public:
    explicit MemOutStream(size_t capacity = 1024);
    ~MemOutStream() override;
    MemOutStream(const MemOutStream&) = delete;
    MemOutStream& operator=(const MemOutStream&) = delete;

    void putBytes(const void* data, size_t length) override;
    size_t totalLength() override { return length(); }

    const uint8_t* data() const { return m_start; }
    size_t length() const { return size_t(m_ptr - m_start); }
    size_t capacity() const { return size_t(m_end - m_start); }
    // Starts again at the beginning of the block, keeping its size.
    void rewind() { m_ptr = m_start; }

protected:
    size_t overrun(size_t itemSize, size_t nItems) override;

private:
    uint8_t* m_start = nullptr;
};

// Writes into room the caller owns, such as the message being built, so
// nothing has to be copied out afterwards. Running out of room throws.
class FixedOutStream : public OutStream {
public:
    FixedOutStream(uint8_t* room, size_t capacity)
        : m_start(room)
    {
        m_ptr = room;
        m_end = room + capacity;
    }

    size_t totalLength() override { return length(); }
    size_t length() const { return size_t(m_ptr - m_start); }

protected:
    size_t overrun(size_t, size_t) override { throw Exception("FixedOutStream: no room left"); }

private:
    uint8_t* m_start;
};

}  // namespace rdr
