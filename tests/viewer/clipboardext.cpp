/*
 * Builds and decodes clipboard messages whose payload starts with a 32-bit big-endian flags word.
 * The low 16 bits of that word select formats, and their data or limits follow in ascending bit
 * order. The builders end in Message, which adds an eight-byte header; the decoder expects the
 * payload without it. Provided data travels as a zlib stream of size-prefixed blocks.
 */
#include "tests/viewer/clipboardext.h"

#include <zlib.h>

namespace viewer {

namespace {

void Put(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

uint32_t Get(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

std::vector<uint8_t> Message(const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> message{6, 0, 0, 0};
    // The length goes out negated modulo 2^32: a 4-byte payload gives FF FF FF FC, which is -4
    // when read as signed.
    Put(message, uint32_t(0) - uint32_t(payload.size()));
    message.insert(message.end(), payload.begin(), payload.end());
    return message;
}

// The whole stream, or false; at most 64 MiB come out.
bool InflateAll(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = uInt(size);
    int result = Z_OK;
    uint8_t chunk[16384];
    while (result == Z_OK && out.size() < (64u << 20)) {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        result = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), chunk, chunk + (sizeof chunk - stream.avail_out));
        // Spare room in the chunk with no input left means the stream was cut short. The result is
        // still Z_OK, so the function returns false.
        if (result == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) break;
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END;
}

}  // namespace

// Resets the message first, so nothing survives from an earlier decode. The payload size, and the
// flags once read, stay filled in even on failure; error is written only then.
bool DecodeClipboardPayload(const std::vector<uint8_t>& payload, ClipboardMessage& message, std::string& error) {
    message = ClipboardMessage();
    message.payloadBytes = payload.size();
    if (payload.size() < 4) {
        error = "extended clipboard message without flags";
        return false;
    }
    message.flags = Get(payload.data());
    const uint32_t formats = message.flags & 0xFFFF;
    if (message.flags & clip::Caps) {
        size_t offset = 4;
        // Limits carry no format number, only their order. Format bits 0 and 2 mean limits at
        // offsets 4 and 8 and a payload of exactly 12 bytes.
        for (int bit = 0; bit < 16; ++bit) {
            if ((formats & (1u << bit)) == 0) continue;
            if (offset + 4 > payload.size()) {
                error = "caps shorter than their formats";
                return false;
            }
            message.limits.push_back(Get(payload.data() + offset));
            offset += 4;
        }
        if (offset != payload.size()) {
            error = "caps longer than their formats";
            return false;
        }
        return true;
    }
    if (!(message.flags & clip::Provide)) {
        if (payload.size() != 4) error = "flags-only message with a payload";
        return payload.size() == 4;
    }
    std::vector<uint8_t> contents;
    if (!InflateAll(payload.data() + 4, payload.size() - 4, contents)) {
        error = "provide without one whole zlib stream";
        return false;
    }
    size_t offset = 0;
    for (int bit = 0; bit < 16; ++bit) {
        if ((formats & (1u << bit)) == 0) continue;
        if (offset + 4 > contents.size()) {
            error = "provide shorter than its formats";
            return false;
        }
        const uint32_t size = Get(contents.data() + offset);
        offset += 4;
        // Comparing with the remaining bytes avoids adding an untrusted size to offset, a sum that
        // could wrap where size_t is 32 bits.
        if (size > contents.size() - offset) {
            error = "provide data shorter than its size";
            return false;
        }
        if (bit == 0) {
            // The zero test must come first, since the index below it relies on at least one byte.
            if (size == 0 || contents[offset + size - 1] != 0) {
                error = "provided text without its terminating NUL";
                return false;
            }
            message.text = std::string(reinterpret_cast<const char*>(contents.data() + offset), size - 1);
        }
        offset += size;
    }
    return true;
}

std::vector<uint8_t> ClipboardFlagsMessage(uint32_t flags, const std::vector<uint32_t>& limits) {
    std::vector<uint8_t> payload;
    Put(payload, flags);
    for (const uint32_t limit : limits) Put(payload, limit);
    return Message(payload);
}

std::vector<uint8_t> ClipboardProvideRaw(uint32_t flags, const std::vector<uint8_t>& contents) {
    uLongf packedSize = compressBound(uLong(contents.size()));
    std::vector<uint8_t> payload(4 + packedSize);
    compress2(payload.data() + 4, &packedSize, contents.data(), uLong(contents.size()), 9);
    // compressBound gave a worst-case size; compress2 replaced it with the real one.
    payload.resize(4 + packedSize);
    for (int index = 0; index < 4; ++index) payload[index] = uint8_t(flags >> (24 - 8 * index));
    return Message(payload);
}

std::vector<uint8_t> ClipboardProvideText(const std::string& text) {
    std::vector<uint8_t> contents;
    // The size counts the terminating NUL, as the decoder requires: "hi" becomes 00 00 00 03 68 69
    // 00 before compression.
    Put(contents, uint32_t(text.size() + 1));
    contents.insert(contents.end(), text.begin(), text.end());
    contents.push_back(0);
    return ClipboardProvideRaw(clip::Provide | clip::Text, contents);
}

}  // namespace viewer
