// The pointer's picture for viewers that draw the pointer themselves: the
// cursor image with a bit mask in the viewer's pixel format, or as two
// colours and a bitmap, and the pseudo-rectangles that carry it and the
// pointer's position. Pure compute: the desktop supplies the image.
#pragma once

#include <cstdint>
#include <vector>

#include "encoding/pixelformat.h"

// Pseudo-encodings a viewer lists to draw the pointer itself.
enum : int32_t {
    rfbEncodingPointerPosition = -232,
    rfbEncodingCursorWithMask = -239,
    rfbEncodingTwoColourCursor = -240,
};

// The cursor as the X server gives it: premultiplied ARGB, rows top-down,
// the hot spot measured from the top-left pixel. An empty picture means no
// pointer is shown.
struct zebPointerPicture {
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    std::vector<uint32_t> argb;
};

// A pixel counts as shown (mask bit 1) from half opacity on.
bool zebCursorPixelShown(uint32_t argb);
// The pixel's own colour, 0x00RRGGBB, premultiplication undone.
uint32_t zebCursorPixelColour(uint32_t argb);

// Appends the pseudo-rectangle with its 12-byte header. palette, used only
// for a viewer whose format has a colour map, holds 256 entries of 4 bytes
// (blue, green, red, unused); without one such a viewer gets BGR233 values.
void zebAppendCursorWithMask(std::vector<uint8_t>& out, const zebPointerPicture& picture, const PixelFormat& format,
                         const uint8_t* palette);
// Foreground (bitmap 1) is the darker of the picture's two main colours.
void zebAppendTwoColourCursor(std::vector<uint8_t>& out, const zebPointerPicture& picture);
void zebAppendPointerPosition(std::vector<uint8_t>& out, int x, int y);
