// The reader of one deflate stream that never ends, as a viewer reads the
// server's ZRLE stream: each piece given to Read ends at a flush, and all
// that it holds comes out. The stream is raw deflate, or zlib's (with its
// two header bytes) as ZRLE sends it.
//
//   StreamInflater reader(StreamInflater::Zlib);
//   std::vector<uint8_t> data;
//   if (!reader.Read(compressed, data)) report(reader.Error());
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

class StreamInflater {
public:
    enum Framing { Raw, Zlib };

    explicit StreamInflater(Framing framing)
    {
        if (inflateInit2(&m_stream, framing == Raw ? -MAX_WBITS : MAX_WBITS) != Z_OK) m_error = "inflateInit2 failed";
    }
    ~StreamInflater() { inflateEnd(&m_stream); }
    StreamInflater(const StreamInflater&) = delete;
    StreamInflater& operator=(const StreamInflater&) = delete;

    // What a raw stream held before its first piece (the last 32 KB count).
    bool SetHistory(const std::vector<uint8_t>& history)
    {
        if (!m_error.empty()) return false;
        if (inflateSetDictionary(&m_stream, history.data(), uInt(history.size())) == Z_OK) return true;
        m_error = "inflateSetDictionary failed";
        return false;
    }

    // Appends what compressed gives to out; false when inflate fails or
    // leaves some of it unread.
    bool Read(const std::vector<uint8_t>& compressed, std::vector<uint8_t>& out)
    {
        if (!m_error.empty()) return false;
        m_stream.next_in = const_cast<uint8_t*>(compressed.data());
        m_stream.avail_in = uInt(compressed.size());
        uint8_t room[65536];
        do {
            m_stream.next_out = room;
            m_stream.avail_out = sizeof room;
            const int result = inflate(&m_stream, Z_SYNC_FLUSH);
            if (result != Z_OK && result != Z_BUF_ERROR) {
                m_error = "inflate: " + (m_stream.msg ? std::string(m_stream.msg) : std::to_string(result));
                return false;
            }
            out.insert(out.end(), room, room + (sizeof room - m_stream.avail_out));
        } while (m_stream.avail_out == 0);
        if (m_stream.avail_in == 0) return true;
        m_error = "inflate left input unread";
        return false;
    }

    const std::string& Error() const { return m_error; }

private:
    z_stream m_stream{};
    std::string m_error;
};
