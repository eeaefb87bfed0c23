// Pixel formats a test viewer can ask for, built from their fields, and the
// named formats the end-to-end tables run through.
#pragma once

#include <cstdint>

#include "tests/viewer/rfbdecoder.h"

namespace testsupport {

inline viewer::PixelFormat TrueColour(int bits, bool bigEndian, int redMax, int greenMax, int blueMax, int redShift,
                                      int greenShift, int blueShift) {
    viewer::PixelFormat format;
    format.bitsPerPixel = uint8_t(bits);
    format.depth = uint8_t(bits == 32 ? 24 : bits == 16 ? 16 : 8);
    format.bigEndian = bigEndian ? 1 : 0;
    format.trueColour = 1;
    format.redMax = uint16_t(redMax), format.greenMax = uint16_t(greenMax), format.blueMax = uint16_t(blueMax);
    format.redShift = uint8_t(redShift), format.greenShift = uint8_t(greenShift), format.blueShift = uint8_t(blueShift);
    return format;
}

struct ViewerFormat {
    const char* name;
    viewer::PixelFormat format;
};

}  // namespace testsupport
