// zebDesktop's pointer: the cursor image drawn into the rows just read.
#include "desktop/zebdesktop.h"

#include <cstring>
#include <mutex>
#include <utility>

#include "platform/x11capture.h"
#include "platform/zeblog.h"

namespace {

// Puts the cursor image into a framebuffer whose pixels are palette indices, 16-bit or 32-bit
// values. DrawPointer takes the position left by the cycle, or asks for one, stores the clipped
// rectangle, has those rows read and lets BlendCursor mix the image over them. Mixing is done in
// 0xRRGGBB, with conversion on either side. The stored rectangle outlives the draw, and the next
// cycle uses it to compare the old place again.
uint32_t RgbFromPixel(uint32_t pixel, int bits) {
    if (bits == 32) return pixel & 0xFFFFFF;
    const uint32_t red = (pixel >> 11) & 31, green = (pixel >> 5) & 63, blue = pixel & 31;
    return (red * 255 / 31) << 16 | (green * 255 / 63) << 8 | (blue * 255 / 31);
}

// Dropping the low bits undoes the widening in RgbFromPixel exactly: red 16 becomes 16 * 255 / 31
// = 131, and 131 >> 3 is 16 again.
uint32_t PixelFromRgb(uint32_t rgb, int bits) {
    if (bits == 32) return rgb;
    return ((rgb >> 19) & 31) << 11 | ((rgb >> 10) & 63) << 5 | ((rgb >> 3) & 31);
}

}  // namespace

// The shape only decides whether a pointer is drawn; the picture itself comes from QueryCursor.
void zebDesktop::SetPointerShape(uint32_t shape) { m_pointer_shape = shape != 0 ? shape : m_arrow_shape; }

void zebDesktop::DrawPointer(uint8_t* buffer, uint32_t size) {
    // A position serves one draw. It is used up even when the next line returns, so a later call
    // can't draw at a stale place.
    const bool known = std::exchange(m_pointer_known, false);
    if (m_pointer_shape == 0 || !m_source || size < ScreenBytes()) return;
    int x = m_pointer_x, y = m_pointer_y;
    if (!known && !m_source->QueryPointer(x, y)) return;
    const CursorPicture* picture = m_source->QueryCursor();
    if (!picture || picture->width <= 0 || picture->height <= 0) {
        m_pointer_rect = Rect();
        return;
    }
    const CursorPicture& cursor = *picture;
    // The image's lower-left corner in desktop coordinates.
    x -= cursor.hotX;
    y -= cursor.hotY;
    const int32_t height = m_bmrect.height();
    // Desktop y counts from the bottom. With height 600, y = 500 and a cursor 16 high, the rows
    // are 84 to 100.
    const Rect image(x, height - (cursor.height + y), x + cursor.width, height - y);
    m_pointer_rect = image.intersect(m_bmrect);
    if (m_pointer_rect.is_empty()) return;
    // The rows are read before blending, so translucent pixels mix with the screen and not with an
    // earlier cursor.
    StoreRows(m_pointer_rect, buffer);
    BlendCursor(m_pointer_rect, image.x1, image.y1, cursor, buffer);
}

// Smallest sum of squared channel differences; a tie keeps the lower index and an empty palette
// gives 0. The caller holds m_palette_mutex.
uint8_t zebDesktop::NearestColour(uint32_t rgb) const {
    int best = 0;
    long bestDistance = -1;
    for (int i = 0; i < m_palette_count; ++i) {
        const uint32_t entry = m_palette[i];
        long distance = 0;
        for (int shift = 0; shift <= 16; shift += 8) {
            const long difference = long((entry >> shift) & 0xFF) - long((rgb >> shift) & 0xFF);
            distance += difference * difference;
        }
        if (bestDistance < 0 || distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return uint8_t(best);
}

// Blends the cursor's premultiplied ARGB over the rows already read; left and
// top give the image's top-left corner in framebuffer coordinates.
void zebDesktop::BlendCursor(const Rect& area, int left, int top, const CursorPicture& cursor, uint8_t* buffer) {
    const int bytes = m_bit_count / 8;
    std::lock_guard held(m_palette_mutex);
    for (int32_t row = area.y1; row < area.y2; ++row) {
        // top and left are unclipped and may be negative; a cursor at top = -3 starts with its
        // fourth row.
        const uint32_t* source = cursor.argb.data() + size_t(row - top) * cursor.width;
        uint8_t* line = buffer + size_t(row) * m_row_bytes;
        for (int32_t column = area.x1; column < area.x2; ++column) {
            const uint32_t argb = source[column - left];
            // Premultiplied colour with zero alpha still adds light, so only an all-zero pixel is
            // skipped.
            if ((argb >> 24) == 0 && (argb & 0xFFFFFF) == 0) continue;
            uint8_t* pixel = line + size_t(column) * bytes;
            if (bytes == 1) {
                const uint32_t below = m_palette[*pixel];
                *pixel = NearestColour(BlendArgbOver(argb, below));
                continue;
            }
            uint32_t value = 0;
            std::memcpy(&value, pixel, size_t(bytes));
            value = PixelFromRgb(BlendArgbOver(argb, RgbFromPixel(value, m_bit_count)), m_bit_count);
            std::memcpy(pixel, &value, size_t(bytes));
        }
    }
}

Rect zebDesktop::PointerArea() const { return m_pointer_rect; }
