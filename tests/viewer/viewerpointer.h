// The pointer as a viewer that draws it itself receives it: the cursor
// shape with a bit mask (-239, pixels in the viewer's format), the two-
// colour cursor (-240) and the pointer's position (-232), decoded from the
// pseudo-rectangles of a FramebufferUpdate, written from the protocol.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/viewer/rfbdecoder.h"

namespace viewer {

enum PointerEncoding : int32_t {
    EncodingPointerPosition = -232,
    EncodingCursorWithMask = -239,
    EncodingTwoColourCursor = -240,
};

struct ViewerPointer {
    // The last shape: hot spot, size, 0x00RRGGBB and mask bit per pixel
    // (rows top-down); for -239 also the pixel values as sent.
    uint64_t shapes = 0;
    int32_t shapeEncoding = 0;
    int hotX = 0, hotY = 0, width = 0, height = 0;
    std::vector<uint32_t> rgb;
    std::vector<uint32_t> values;
    std::vector<bool> mask;
    // The last position.
    uint64_t positions = 0;
    int x = -1, y = -1;

    static bool IsPointerEncoding(int32_t encoding) {
        return encoding == EncodingPointerPosition || encoding == EncodingCursorWithMask ||
               encoding == EncodingTwoColourCursor;
    }
    // Reads the pseudo-rectangle's payload; false (with error) on data the
    // protocol does not allow or a shape too large to be a pointer.
    bool Decode(int x, int y, int width, int height, int32_t encoding, const RfbDecoder& decoder, ByteSource& in,
                std::string& error);
    bool Shown(int column, int row) const { return mask[size_t(row) * width + column]; }
    uint32_t Rgb(int column, int row) const { return rgb[size_t(row) * width + column]; }
};

}  // namespace viewer
