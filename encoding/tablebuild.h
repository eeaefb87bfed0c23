// Shared helpers of the table builders: scaling a field value between
// maxima and finishing an output pixel (cut to width, viewer byte order).
#pragma once

#include <cstdint>

#include "encoding/pixelformat.h"

namespace rfb {

// (v x outMax + inMax / 2) / inMax, rounding to nearest.
inline uint32_t ScaleField(uint32_t value, uint32_t inMax, uint32_t outMax) {
    if (inMax == 0)
        return 0;
    return uint32_t((uint64_t(value) * outMax + inMax / 2) / inMax);
}

// Viewer formats carry arbitrary shifts; one beyond the pixel puts nothing
// there instead of shifting by an undefined amount.
inline uint32_t ShiftField(uint32_t value, unsigned shift) { return shift < 32 ? value << shift : 0; }

template <typename Out>
Out FinishPixel(uint32_t value, const PixelFormat& in, const PixelFormat& out) {
    Out pixel = Out(value);
    if (sizeof(Out) > 1 && (in.bigEndian != 0) != (out.bigEndian != 0)) {
        if constexpr (sizeof(Out) == 2)
            pixel = __builtin_bswap16(pixel);
        else if constexpr (sizeof(Out) == 4)
            pixel = __builtin_bswap32(pixel);
    }
    return pixel;
}

} // namespace rfb
