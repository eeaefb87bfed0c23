// PixelFormat: the 16-byte RFB pixel-format record, and the screen record
// (the ServerInit header) that the desktop fills and the framebuffer, the
// encoder managers and the server read.
//
// In memory the 16-bit fields are in host order; ReadWire/WriteWire convert
// to and from the big-endian form sent in ServerInit and SetPixelFormat.
#pragma once

#include <cstdint>
#include <cstring>

struct PixelFormat {
    uint8_t bitsPerPixel = 0;
    uint8_t depth = 0;
    uint8_t bigEndian = 0;
    uint8_t trueColour = 0;
    uint16_t redMax = 0;
    uint16_t greenMax = 0;
    uint16_t blueMax = 0;
    uint8_t redShift = 0;
    uint8_t greenShift = 0;
    uint8_t blueShift = 0;
    uint8_t pad1 = 0;
    uint16_t pad2 = 0;

    // 16 bytes from the wire (big-endian 16-bit fields); padding is ignored.
    static PixelFormat ReadWire(const uint8_t* bytes);
    // 16 bytes for the wire, padding zero.
    void WriteWire(uint8_t* bytes) const;

    int BytesPerPixel() const { return bitsPerPixel / 8; }

    // Field-by-field equality, padding included.
    bool operator==(const PixelFormat& other) const {
        return std::memcmp(this, &other, sizeof(PixelFormat)) == 0;
    }
};

static_assert(sizeof(PixelFormat) == 16);

// Red in bits 0-2, green in bits 3-5, blue in bits 6-7: what a palette viewer
// receives from a true-colour desktop.
inline constexpr PixelFormat BGR233 = {8, 8, 0, 1, 7, 7, 3, 0, 3, 6, 0, 0};

// The screen as announced to viewers: ServerInit's header in host order.
// nameLength is always 0 here; the session sends the desktop name itself.
struct zebScreenRecord {
    uint16_t width = 0;
    uint16_t height = 0;
    PixelFormat format;
    uint32_t nameLength = 0;
};

static_assert(sizeof(zebScreenRecord) == 24);

inline PixelFormat PixelFormat::ReadWire(const uint8_t* bytes) {
    PixelFormat format;
    format.bitsPerPixel = bytes[0];
    format.depth = bytes[1];
    format.bigEndian = bytes[2];
    format.trueColour = bytes[3];
    format.redMax = uint16_t(bytes[4] << 8 | bytes[5]);
    format.greenMax = uint16_t(bytes[6] << 8 | bytes[7]);
    format.blueMax = uint16_t(bytes[8] << 8 | bytes[9]);
    format.redShift = bytes[10];
    format.greenShift = bytes[11];
    format.blueShift = bytes[12];
    return format;
}

inline void PixelFormat::WriteWire(uint8_t* bytes) const {
    bytes[0] = bitsPerPixel;
    bytes[1] = depth;
    bytes[2] = bigEndian;
    bytes[3] = trueColour;
    bytes[4] = uint8_t(redMax >> 8);
    bytes[5] = uint8_t(redMax);
    bytes[6] = uint8_t(greenMax >> 8);
    bytes[7] = uint8_t(greenMax);
    bytes[8] = uint8_t(blueMax >> 8);
    bytes[9] = uint8_t(blueMax);
    bytes[10] = redShift;
    bytes[11] = greenShift;
    bytes[12] = blueShift;
    bytes[13] = bytes[14] = bytes[15] = 0;
}
