// Region on the X library's region code. Only the region functions are used;
// no display connection is opened.
#include "encoding/rfbregion_x11.h"

#include <cstdio>
#include <cstdlib>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xregion.h>

namespace rfb {

namespace {

// Every constructor must leave a valid handle behind: the rest of the class
// never tests for null. Running out of memory for a region header is fatal,
// also in builds without assertions.
_XRegion* CreateRegion() {
    _XRegion* region = XCreateRegion();
    if (region == nullptr) {
        std::fprintf(stderr, "rfbregion_x11: assertion failed: Xrgn\n");
        std::abort();
    }
    return region;
}

void UnionRect(_XRegion* region, const Rect& r) {
    if (r.is_empty())
        return;
    XRectangle rectangle;
    rectangle.x = short(r.x1);
    rectangle.y = short(r.y1);
    rectangle.width = static_cast<unsigned short>(r.x2 - r.x1);
    rectangle.height = static_cast<unsigned short>(r.y2 - r.y1);
    XUnionRectWithRegion(&rectangle, region, region);
}

Rect ToRect(const BOX& box) { return Rect(box.x1, box.y1, box.x2, box.y2); }

} // namespace

Region::Region() : Xrgn(CreateRegion()) {}

Region::Region(const Rect& r) : Xrgn(CreateRegion()) { UnionRect(Xrgn, r); }

Region::Region(const Region& other) : Xrgn(CreateRegion()) { XUnionRegion(Xrgn, other.Xrgn, Xrgn); }

Region& Region::operator=(const Region& other) {
    if (this != &other) {
        clear();
        XUnionRegion(Xrgn, other.Xrgn, Xrgn);
    }
    return *this;
}

Region::~Region() { XDestroyRegion(Xrgn); }

void Region::clear() {
    // Emptying through the record keeps the rectangle array for reuse.
    Xrgn->numRects = 0;
    Xrgn->extents = BOX{0, 0, 0, 0};
}

void Region::translate(const Point& delta) { XOffsetRegion(Xrgn, delta.x, delta.y); }

Region Region::intersect(const Region& other) const {
    Region result;
    XIntersectRegion(Xrgn, other.Xrgn, result.Xrgn);
    return result;
}

Region Region::unite(const Region& other) const {
    Region result;
    XUnionRegion(Xrgn, other.Xrgn, result.Xrgn);
    return result;
}

Region Region::subtract(const Region& other) const {
    Region result;
    XSubtractRegion(Xrgn, other.Xrgn, result.Xrgn);
    return result;
}

bool Region::is_empty() const { return XEmptyRegion(Xrgn); }

Rect Region::extent() const {
    XRectangle box;
    XClipBox(Xrgn, &box);
    return Rect(box.x, box.y, box.x + box.width, box.y + box.height);
}

int Region::rect_count() const { return int(Xrgn->numRects); }

bool Region::list_rects(std::vector<Rect>* rects, bool left_first, bool top_first) const {
    const long count = Xrgn->numRects;
    const BOX* boxes = Xrgn->rects;
    rects->reserve(rects->size() + size_t(count));

    // A band is a run of consecutive boxes with the same top edge; the
    // library keeps them sorted by top, then left.
    long band_start = top_first ? 0 : count;
    while (top_first ? band_start < count : band_start > 0) {
        long first, last; // [first, last)
        if (top_first) {
            first = band_start;
            last = first + 1;
            while (last < count && boxes[last].y1 == boxes[first].y1)
                ++last;
            band_start = last;
        } else {
            last = band_start;
            first = last - 1;
            while (first > 0 && boxes[first - 1].y1 == boxes[last - 1].y1)
                --first;
            band_start = first;
        }
        if (left_first) {
            for (long i = first; i < last; ++i)
                rects->push_back(ToRect(boxes[i]));
        } else {
            for (long i = last; i > first; --i)
                rects->push_back(ToRect(boxes[i - 1]));
        }
    }
    return !rects->empty();
}

} // namespace rfb
