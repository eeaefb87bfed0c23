// The pointer's picture in the forms viewers draw it from.
#include "encoding/zebcursorencode.h"

#include <algorithm>

#include "encoding/rfbbytes.h"

namespace {

using rfbbytes::Put16;
using rfbbytes::Put32;

// The largest picture sent: X cursors are at most a few hundred pixels
// square; anything larger goes as no pointer rather than megabytes.
constexpr int largestSide = 256;

bool Sendable(const zebPointerPicture& picture) {
    return picture.width > 0 && picture.height > 0 && picture.width <= largestSide &&
           picture.height <= largestSide && picture.argb.size() == size_t(picture.width) * size_t(picture.height);
}

void AppendHeader(std::vector<uint8_t>& out, int x, int y, int width, int height, int32_t encoding) {
    uint8_t header[12];
    Put16(header, uint32_t(uint16_t(x)));
    Put16(header + 2, uint32_t(uint16_t(y)));
    Put16(header + 4, uint32_t(width));
    Put16(header + 6, uint32_t(height));
    Put32(header + 8, uint32_t(encoding));
    out.insert(out.end(), header, header + sizeof header);
}

// The hot spot inside the picture, as the rectangle's position.
void AppendPictureHeader(std::vector<uint8_t>& out, const zebPointerPicture& picture, int32_t encoding) {
    const bool sendable = Sendable(picture);
    const int hotX = sendable ? std::min(std::max(picture.hotX, 0), picture.width - 1) : 0;
    const int hotY = sendable ? std::min(std::max(picture.hotY, 0), picture.height - 1) : 0;
    AppendHeader(out, hotX, hotY, sendable ? picture.width : 0, sendable ? picture.height : 0, encoding);
}

uint32_t Channel(uint32_t rgb, int shift) { return (rgb >> shift) & 0xFF; }

uint32_t Scale(uint32_t value, uint32_t max) { return (value * max + 127) / 255; }

uint32_t NearestEntry(uint32_t rgb, const uint8_t* palette) {
    uint32_t best = 0;
    long bestDistance = -1;
    for (uint32_t i = 0; i < 256; ++i) {
        const uint8_t* entry = palette + i * 4;
        long distance = 0;
        for (int channel = 0; channel < 3; ++channel) {
            const long difference = long(entry[2 - channel]) - long(Channel(rgb, 16 - 8 * channel));
            distance += difference * difference;
        }
        if (bestDistance < 0 || distance < bestDistance) bestDistance = distance, best = i;
    }
    return best;
}

uint32_t PixelValue(uint32_t rgb, const PixelFormat& format, const uint8_t* palette) {
    if (!format.trueColour) {
        if (palette) return NearestEntry(rgb, palette);
        return Scale(Channel(rgb, 16), 7) | Scale(Channel(rgb, 8), 7) << 3 | Scale(Channel(rgb, 0), 3) << 6;
    }
    return Scale(Channel(rgb, 16), format.redMax) << format.redShift |
           Scale(Channel(rgb, 8), format.greenMax) << format.greenShift |
           Scale(Channel(rgb, 0), format.blueMax) << format.blueShift;
}

void AppendPixel(std::vector<uint8_t>& out, uint32_t value, const PixelFormat& format) {
    const int bytes = format.bitsPerPixel / 8;
    for (int i = 0; i < bytes; ++i) {
        const int shift = format.bigEndian ? 8 * (bytes - 1 - i) : 8 * i;
        out.push_back(uint8_t(value >> shift));
    }
}

uint32_t Luminance(uint32_t rgb) { return Channel(rgb, 16) * 299 + Channel(rgb, 8) * 587 + Channel(rgb, 0) * 114; }

// Each row of a bitmap is padded to whole bytes, the leftmost pixel in the
// top bit.
void AppendBits(std::vector<uint8_t>& out, const zebPointerPicture& picture, bool (*test)(uint32_t, uint32_t),
                uint32_t parameter) {
    for (int y = 0; y < picture.height; ++y) {
        const uint32_t* row = picture.argb.data() + size_t(y) * picture.width;
        for (int x = 0; x < picture.width; x += 8) {
            uint8_t bits = 0;
            for (int bit = 0; bit < 8 && x + bit < picture.width; ++bit)
                if (test(row[x + bit], parameter)) bits |= uint8_t(0x80 >> bit);
            out.push_back(bits);
        }
    }
}

bool Shown(uint32_t argb, uint32_t) { return zebCursorPixelShown(argb); }

bool Dark(uint32_t argb, uint32_t threshold) {
    return zebCursorPixelShown(argb) && Luminance(zebCursorPixelColour(argb)) <= threshold;
}

}  // namespace

bool zebCursorPixelShown(uint32_t argb) { return (argb >> 24) >= 128; }

uint32_t zebCursorPixelColour(uint32_t argb) {
    const uint32_t alpha = argb >> 24;
    if (alpha == 0) return 0;
    uint32_t rgb = 0;
    for (int shift = 0; shift <= 16; shift += 8)
        rgb |= std::min<uint32_t>(255, (Channel(argb, shift) * 255 + alpha / 2) / alpha) << shift;
    return rgb;
}

void zebAppendCursorWithMask(std::vector<uint8_t>& out, const zebPointerPicture& picture, const PixelFormat& format,
                         const uint8_t* palette) {
    AppendPictureHeader(out, picture, rfbEncodingCursorWithMask);
    if (!Sendable(picture)) return;
    for (uint32_t argb : picture.argb) AppendPixel(out, PixelValue(zebCursorPixelColour(argb), format, palette), format);
    AppendBits(out, picture, Shown, 0);
}

// The two colours are the darkest and the lightest shown pixel; each shown
// pixel takes the one its luminance is nearer to.
void zebAppendTwoColourCursor(std::vector<uint8_t>& out, const zebPointerPicture& picture) {
    AppendPictureHeader(out, picture, rfbEncodingTwoColourCursor);
    if (!Sendable(picture)) return;
    uint32_t dark = 0xFFFFFF, light = 0x000000;
    bool any = false;
    for (uint32_t argb : picture.argb) {
        if (!zebCursorPixelShown(argb)) continue;
        const uint32_t rgb = zebCursorPixelColour(argb);
        if (!any || Luminance(rgb) < Luminance(dark)) dark = rgb;
        if (!any || Luminance(rgb) > Luminance(light)) light = rgb;
        any = true;
    }
    const uint8_t colours[6] = {uint8_t(Channel(dark, 16)),  uint8_t(Channel(dark, 8)),  uint8_t(Channel(dark, 0)),
                                uint8_t(Channel(light, 16)), uint8_t(Channel(light, 8)), uint8_t(Channel(light, 0))};
    out.insert(out.end(), colours, colours + sizeof colours);
    AppendBits(out, picture, Dark, (Luminance(dark) + Luminance(light)) / 2);
    AppendBits(out, picture, Shown, 0);
}

void zebAppendPointerPosition(std::vector<uint8_t>& out, int x, int y) {
    AppendHeader(out, std::max(x, 0), std::max(y, 0), 0, 0, rfbEncodingPointerPosition);
}
