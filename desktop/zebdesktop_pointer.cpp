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

// Looks up the pointer and its picture; where no viewer draws its own
// pointer, the picture is also drawn into the rows just read, as the
// framebuffer then holds it for everyone.
void zebDesktop::DrawPointer(uint8_t* buffer, uint32_t size) {
    const bool known = std::exchange(m_pointer_known, false);
    if (m_pointer_shape == 0 || !m_source || size < ScreenBytes()) return;
    int x = m_pointer_x, y = m_pointer_y;
    if (!known && !m_source->QueryPointer(x, y)) return;
    const CursorPicture* picture = m_source->QueryCursor();
    if (!picture || picture->width <= 0 || picture->height <= 0) {
        m_pointer_rect = Rect();
        if (KeepPointerPicture(nullptr, Rect(), x, y)) m_pointer_picture_changed = true;
        return;
    }
    const CursorPicture& cursor = *picture;
    const int32_t height = m_bmrect.height();
    // The image's lower-left corner in desktop coordinates.
    const int left = x - cursor.hotX, bottom = y - cursor.hotY;
    const Rect image(left, height - (cursor.height + bottom), left + cursor.width, height - bottom);
    m_pointer_rect = image.intersect(m_bmrect);
    if (KeepPointerPicture(&cursor, image, x, y)) m_pointer_picture_changed = true;
    if (!m_pointer_in_framebuffer || m_pointer_rect.is_empty()) {
        m_pointer_drawn = Rect();
        return;
    }
    // A pointer that stays where it was, over rows no read has touched since
    // it was blended there, is in the main buffer already: reading its rows
    // again (a round trip to X each cycle) would give the same pixels.
    if (image == m_pointer_drawn && m_pointer_version == m_pointer_drawn_version && buffer == m_pointer_drawn_store)
        return;
    StoreRows(m_pointer_rect, buffer);
    BlendCursor(m_pointer_rect, buffer, size_t(m_row_bytes), Point(0, 0));
    m_pointer_drawn = image;
    m_pointer_drawn_version = m_pointer_version;
    m_pointer_drawn_store = buffer;
}

bool zebDesktop::KeepPointerPicture(const CursorPicture* cursor, const Rect& image, int x, int y) {
    m_pointer_image = image;
    m_pointer_place = Point(x, m_bmrect.height() - 1 - y);
    zebPointerPicture next;
    if (cursor) {
        next.width = cursor->width;
        next.height = cursor->height;
        next.hotX = cursor->hotX;
        next.hotY = cursor->height - 1 - cursor->hotY;
        next.argb = cursor->argb;
    }
    const bool changed = m_pointer_version == 0 || next.width != m_pointer_picture.width ||
                         next.height != m_pointer_picture.height || next.hotX != m_pointer_picture.hotX ||
                         next.hotY != m_pointer_picture.hotY || next.argb != m_pointer_picture.argb;
    if (!changed) return false;
    m_pointer_picture = std::move(next);
    ++m_pointer_version;
    return true;
}

void zebDesktop::OverlayPointer(const Rect& piece, uint8_t* pixels, size_t rowBytes) const {
    if (m_pointer_in_framebuffer) return;
    const Rect area = piece.intersect(m_pointer_rect);
    if (!area.is_empty()) BlendCursor(area, pixels, rowBytes, Point(piece.x1, piece.y1));
}

bool zebDesktop::PointerPicture(zebPointerPicture* picture, Point& position, uint64_t& version) const {
    if (m_pointer_version == 0) return false;
    if (picture) *picture = m_pointer_picture;
    position = m_pointer_place;
    version = m_pointer_version;
    return true;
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

// Blends the kept picture's premultiplied ARGB over the pixels of area
// already in buffer.
void zebDesktop::BlendCursor(const Rect& area, uint8_t* buffer, size_t rowBytes, const Point& origin) const {
    const int bytes = m_bit_count / 8;
    const zebPointerPicture& cursor = m_pointer_picture;
    const int left = m_pointer_image.x1, top = m_pointer_image.y1;
    if (cursor.argb.size() != size_t(cursor.width) * size_t(cursor.height) ||
        !area.enclosed_by(Rect(left, top, left + cursor.width, top + cursor.height)))
        return;
    std::lock_guard held(m_palette_mutex);
    for (int32_t row = area.y1; row < area.y2; ++row) {
        const uint32_t* source = cursor.argb.data() + size_t(row - top) * cursor.width;
        uint8_t* line = buffer + size_t(row - origin.y) * rowBytes;
        for (int32_t column = area.x1; column < area.x2; ++column) {
            const uint32_t argb = source[column - left];
            if ((argb >> 24) == 0 && (argb & 0xFFFFFF) == 0) continue;
            uint8_t* pixel = line + size_t(column - origin.x) * bytes;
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
