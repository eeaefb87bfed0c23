// The converters: one table load (three for channel tables) and one store
// per pixel, instantiated for every pair of input and output widths.
#include <cstring>

#include "encoding/translate.h"

namespace {

template <typename In, typename Out>
void TranslateLookup(const uint8_t* table, const PixelFormat&, const PixelFormat&, const uint8_t* input,
                     uint8_t* output, int inputRowBytes, int width, int height) {
    const Out* lookup = reinterpret_cast<const Out*>(table);
    Out* out = reinterpret_cast<Out*>(output);
    for (int row = 0; row < height; ++row) {
        const In* in = reinterpret_cast<const In*>(input);
        for (int x = 0; x < width; ++x)
            out[x] = lookup[in[x]];
        out += width;
        input += inputRowBytes;
    }
}

template <typename In, typename Out>
void TranslateChannels(const uint8_t* table, const PixelFormat& in, const PixelFormat&, const uint8_t* input,
                       uint8_t* output, int inputRowBytes, int width, int height) {
    const Out* red = reinterpret_cast<const Out*>(table);
    const Out* green = red + in.redMax + 1;
    const Out* blue = green + in.greenMax + 1;
    const unsigned redShift = in.redShift, greenShift = in.greenShift, blueShift = in.blueShift;
    const uint32_t redMax = in.redMax, greenMax = in.greenMax, blueMax = in.blueMax;
    Out* out = reinterpret_cast<Out*>(output);
    for (int row = 0; row < height; ++row) {
        const In* pixels = reinterpret_cast<const In*>(input);
        for (int x = 0; x < width; ++x) {
            const uint32_t p = pixels[x];
            out[x] = Out(red[(p >> redShift) & redMax] | green[(p >> greenShift) & greenMax] |
                         blue[(p >> blueShift) & blueMax]);
        }
        out += width;
        input += inputRowBytes;
    }
}

} // namespace

void rfbTranslateCopy(const uint8_t*, const PixelFormat&, const PixelFormat& out, const uint8_t* input,
                      uint8_t* output, int inputRowBytes, int width, int height) {
    const size_t rowLength = size_t(width) * (out.bitsPerPixel / 8);
    if (rowLength == size_t(inputRowBytes)) {
        std::memcpy(output, input, rowLength * height);
        return;
    }
    for (int row = 0; row < height; ++row) {
        std::memcpy(output, input, rowLength);
        output += rowLength;
        input += inputRowBytes;
    }
}

const TranslateFunction rfbTranslateLookupFns[9] = {
    TranslateLookup<uint8_t, uint8_t>,  TranslateLookup<uint8_t, uint16_t>,  TranslateLookup<uint8_t, uint32_t>,
    TranslateLookup<uint16_t, uint8_t>, TranslateLookup<uint16_t, uint16_t>, TranslateLookup<uint16_t, uint32_t>,
    TranslateLookup<uint32_t, uint8_t>, TranslateLookup<uint32_t, uint16_t>, TranslateLookup<uint32_t, uint32_t>,
};

const TranslateFunction rfbTranslateChannelsFns[9] = {
    TranslateChannels<uint8_t, uint8_t>,  TranslateChannels<uint8_t, uint16_t>,
    TranslateChannels<uint8_t, uint32_t>, TranslateChannels<uint16_t, uint8_t>,
    TranslateChannels<uint16_t, uint16_t>, TranslateChannels<uint16_t, uint32_t>,
    TranslateChannels<uint32_t, uint8_t>, TranslateChannels<uint32_t, uint16_t>,
    TranslateChannels<uint32_t, uint32_t>,
};
