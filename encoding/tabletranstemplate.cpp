// The converters: one table load (three for channel tables) and one store
// per pixel, instantiated for every pair of input and output widths.
#include <cstring>

#include "encoding/translate.h"

namespace {

// Encoders translate straight into their output stream, where a pixel can
// start at any byte; fixed-size memcpy is a plain (unaligned) move.
template <typename Pixel>
inline Pixel Load(const uint8_t* at) {
    Pixel pixel;
    std::memcpy(&pixel, at, sizeof(Pixel));
    return pixel;
}

template <typename Pixel>
inline void Store(uint8_t* at, Pixel pixel) {
    std::memcpy(at, &pixel, sizeof(Pixel));
}

template <typename In, typename Out>
void TranslateLookup(const uint8_t* table, const PixelFormat&, const PixelFormat&, const uint8_t* input,
                     uint8_t* output, int inputRowBytes, int width, int height) {
    const Out* lookup = reinterpret_cast<const Out*>(table);
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x)
            Store<Out>(output + x * sizeof(Out), lookup[Load<In>(input + x * sizeof(In))]);
        output += size_t(width) * sizeof(Out);
        input += inputRowBytes;
    }
}

// True when each field of a 32-bit pixel is one whole byte, as on every
// 24- and 32-bit screen: then the fields can be loaded as bytes, which
// avoids three variable shifts per pixel.
bool ByteFields(const PixelFormat& in) {
    return in.bitsPerPixel == 32 && in.redMax == 255 && in.greenMax == 255 && in.blueMax == 255 &&
           in.redShift % 8 == 0 && in.greenShift % 8 == 0 && in.blueShift % 8 == 0 && in.redShift < 32 &&
           in.greenShift < 32 && in.blueShift < 32;
}

template <typename Out>
void TranslateByteChannels(const Out* __restrict red, const Out* __restrict green, const Out* __restrict blue,
                           const PixelFormat& in, const uint8_t* input, uint8_t* __restrict output,
                           int inputRowBytes, int width, int height) {
    // Host order is little-endian: a field at shift s is byte s / 8.
    const int r = in.redShift / 8, g = in.greenShift / 8, b = in.blueShift / 8;
    for (int row = 0; row < height; ++row) {
        const uint8_t* __restrict pixel = input;
        for (int x = 0; x < width; ++x, pixel += 4)
            Store<Out>(output + x * sizeof(Out), Out(red[pixel[r]] | green[pixel[g]] | blue[pixel[b]]));
        output += size_t(width) * sizeof(Out);
        input += inputRowBytes;
    }
}

template <typename In, typename Out>
void TranslateChannels(const uint8_t* table, const PixelFormat& in, const PixelFormat&, const uint8_t* input,
                       uint8_t* output, int inputRowBytes, int width, int height) {
    const Out* red = reinterpret_cast<const Out*>(table);
    const Out* green = red + in.redMax + 1;
    const Out* blue = green + in.greenMax + 1;
    if (sizeof(In) == 4 && ByteFields(in)) {
        TranslateByteChannels(red, green, blue, in, input, output, inputRowBytes, width, height);
        return;
    }
    const unsigned redShift = in.redShift, greenShift = in.greenShift, blueShift = in.blueShift;
    const uint32_t redMax = in.redMax, greenMax = in.greenMax, blueMax = in.blueMax;
    for (int row = 0; row < height; ++row) {
        for (int x = 0; x < width; ++x) {
            const uint32_t p = Load<In>(input + x * sizeof(In));
            Store<Out>(output + x * sizeof(Out), Out(red[(p >> redShift) & redMax] |
                                                     green[(p >> greenShift) & greenMax] |
                                                     blue[(p >> blueShift) & blueMax]));
        }
        output += size_t(width) * sizeof(Out);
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
