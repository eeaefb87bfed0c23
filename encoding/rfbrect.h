// Point and Rect: the plain coordinate records shared by every part of the
// server. Framebuffer coordinates: origin top-left, x to the right, y down.
// A Rect covers x1 <= x < x2 and y1 <= y < y2 (right and bottom exclusive).
//
//   rfb::Rect screen(0, 0, 1024, 768);
//   rfb::Rect part = screen.intersect(rfb::Rect(1000, 700, 1100, 800));
//   if (!part.is_empty()) ... part.width() == 24
#pragma once

#include <algorithm>
#include <cstdint>

namespace rfb {

struct Point {
    int32_t x = 0;
    int32_t y = 0;

    constexpr Point() = default;
    constexpr Point(int32_t x_, int32_t y_) : x(x_), y(y_) {}

    constexpr Point translate(const Point& p) const { return Point(x + p.x, y + p.y); }
    constexpr Point negate() const { return Point(-x, -y); }
    constexpr bool operator==(const Point& other) const = default;
};

// The four coordinates are held as x1, y1, x2, y2: in memory the same as the
// two points top_left and bottom_right one after the other.
struct Rect {
    int32_t x1 = 0;
    int32_t y1 = 0;
    int32_t x2 = 0;
    int32_t y2 = 0;

    constexpr Rect() = default;
    constexpr Rect(int32_t left, int32_t top, int32_t right, int32_t bottom)
        : x1(left), y1(top), x2(right), y2(bottom) {}
    constexpr Rect(const Point& top_left, const Point& bottom_right)
        : x1(top_left.x), y1(top_left.y), x2(bottom_right.x), y2(bottom_right.y) {}

    constexpr Point top_left() const { return Point(x1, y1); }
    constexpr Point bottom_right() const { return Point(x2, y2); }
    constexpr int32_t width() const { return x2 - x1; }
    constexpr int32_t height() const { return y2 - y1; }
    constexpr bool is_empty() const { return x2 <= x1 || y2 <= y1; }
    constexpr int64_t area() const { return is_empty() ? 0 : int64_t(width()) * height(); }

    constexpr Rect intersect(const Rect& r) const {
        return Rect(std::max(x1, r.x1), std::max(y1, r.y1), std::min(x2, r.x2), std::min(y2, r.y2));
    }
    constexpr Rect bounding_union(const Rect& r) const {
        return Rect(std::min(x1, r.x1), std::min(y1, r.y1), std::max(x2, r.x2), std::max(y2, r.y2));
    }
    constexpr Rect translate(const Point& p) const { return Rect(x1 + p.x, y1 + p.y, x2 + p.x, y2 + p.y); }
    constexpr bool enclosed_by(const Rect& r) const {
        return x1 >= r.x1 && y1 >= r.y1 && x2 <= r.x2 && y2 <= r.y2;
    }
    constexpr bool operator==(const Rect& other) const = default;
};

static_assert(sizeof(Point) == 8 && sizeof(Rect) == 16);

} // namespace rfb

using rfb::Point;
using rfb::Rect;
