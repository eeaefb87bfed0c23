#include "encoding/clipboardmessages.h"

#include <zlib.h>

#include <bit>

#include "encoding/rfbbytes.h"

namespace clipmsg {
namespace {

using rfbbytes::Get32;
using rfbbytes::Put32;

// Room for the size words of every format a provide may list.
constexpr size_t SizeWords = 4 * FormatCount;
constexpr size_t InflateChunk = 64 * 1024;

std::vector<uint8_t> Header(uint8_t type, size_t payloadSize) {
    std::vector<uint8_t> message(8, 0);
    message[0] = type;
    Put32(message.data() + 4, uint32_t(-int32_t(payloadSize)));
    return message;
}

void Append32(std::vector<uint8_t>& bytes, uint32_t value) {
    uint8_t word[4];
    Put32(word, value);
    bytes.insert(bytes.end(), word, word + 4);
}

// Inflates one complete zlib stream into out, never more than cap bytes.
Fault Inflate(const uint8_t* data, size_t size, size_t cap, std::vector<uint8_t>& out) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return Fault::BadStream;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = uInt(size);
    Fault fault = Fault::None;
    for (;;) {
        if (out.size() > cap) {
            fault = Fault::TooLarge;
            break;
        }
        // One byte past the cap is enough to tell that the stream is too large.
        const size_t room = std::min(InflateChunk, cap + 1 - out.size());
        const size_t before = out.size();
        out.resize(before + room);
        stream.next_out = out.data() + before;
        stream.avail_out = uInt(room);
        const int result = inflate(&stream, Z_NO_FLUSH);
        out.resize(before + room - stream.avail_out);
        if (result == Z_STREAM_END) break;
        if (result != Z_OK || (stream.avail_in == 0 && stream.avail_out != 0)) {
            fault = result == Z_BUF_ERROR || result == Z_OK ? Fault::Truncated : Fault::BadStream;
            break;
        }
    }
    inflateEnd(&stream);
    if (fault == Fault::None && out.size() > cap) fault = Fault::TooLarge;
    return fault;
}

Fault ParseProvide(const uint8_t* data, size_t size, uint32_t formats, uint32_t textLimit, Message& message) {
    // Only text is accepted, so nothing larger than the text and the size
    // words of the formats around it needs to come out of the stream.
    std::vector<uint8_t> contents;
    const Fault fault = Inflate(data, size, size_t(textLimit) + SizeWords, contents);
    if (fault != Fault::None) return fault;
    size_t offset = 0;
    for (int bit = 0; bit < FormatCount; ++bit) {
        if ((formats & (1u << bit)) == 0) continue;
        if (contents.size() - offset < 4) return Fault::Truncated;
        const uint32_t length = Get32(contents.data() + offset);
        offset += 4;
        if (bit == 0 && length > textLimit) return Fault::TooLarge;
        if (length > contents.size() - offset) return Fault::Truncated;
        if (bit == 0) {
            const char* start = reinterpret_cast<const char*>(contents.data() + offset);
            std::string text(start, length);
            text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
            message.text = std::move(text);
        }
        offset += length;
    }
    return Fault::None;
}

}  // namespace

const char* FaultName(Fault fault) {
    switch (fault) {
    case Fault::None: return "none";
    case Fault::Truncated: return "truncated";
    case Fault::TooLarge: return "too large";
    case Fault::BadStream: return "bad zlib stream";
    }
    return "unknown";
}

size_t MaxPayload(uint32_t textLimit) {
    return 4 + compressBound(uLong(textLimit) + SizeWords);
}

Fault Parse(const uint8_t* payload, size_t size, uint32_t textLimit, Message& message) {
    message = Message();
    if (size < 4) return Fault::Truncated;
    message.flags = Get32(payload);
    const uint32_t formats = message.flags & FormatMask;
    if (message.flags & ActionCaps) {
        size_t offset = 4;
        for (int bit = 0; bit < FormatCount; ++bit) {
            if ((formats & (1u << bit)) == 0) continue;
            if (size - offset < 4) return Fault::Truncated;
            message.limits[bit] = Get32(payload + offset);
            offset += 4;
        }
        return Fault::None;
    }
    if (message.flags & ActionProvide) return ParseProvide(payload + 4, size - 4, formats, textLimit, message);
    return Fault::None;
}

std::vector<uint8_t> BuildCaps(uint8_t type, uint32_t flags, const std::array<uint32_t, FormatCount>& limits) {
    const uint32_t formats = flags & FormatMask;
    std::vector<uint8_t> message = Header(type, 4 + 4 * size_t(std::popcount(formats)));
    Append32(message, flags | ActionCaps);
    for (int bit = 0; bit < FormatCount; ++bit)
        if (formats & (1u << bit)) Append32(message, limits[bit]);
    return message;
}

std::vector<uint8_t> BuildFlags(uint8_t type, uint32_t flags) {
    std::vector<uint8_t> message = Header(type, 4);
    Append32(message, flags);
    return message;
}

std::vector<uint8_t> BuildProvide(uint8_t type, const std::string* text) {
    std::vector<uint8_t> contents;
    if (text) {
        Append32(contents, uint32_t(text->size() + 1));
        contents.insert(contents.end(), text->begin(), text->end());
        contents.push_back(0);
    }
    uLongf packedSize = compressBound(uLong(contents.size()));
    std::vector<uint8_t> packed(packedSize);
    compress2(packed.data(), &packedSize, contents.data(), uLong(contents.size()), Z_DEFAULT_COMPRESSION);
    packed.resize(packedSize);
    std::vector<uint8_t> message = Header(type, 4 + packed.size());
    Append32(message, ActionProvide | (text ? FormatText : 0));
    message.insert(message.end(), packed.begin(), packed.end());
    return message;
}

}  // namespace clipmsg
