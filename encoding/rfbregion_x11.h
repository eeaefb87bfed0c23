// rfb::Region: an arbitrary set of pixels, held as a list of disjoint
// rectangles computed by the X library's region code (no display needed).
// The rectangles are kept in y-x bands: sorted by top edge, grouped into
// bands that share top and bottom, left to right inside a band.
//
// Coordinates are narrowed to 16 bits on entry, so a region can only hold
// pixels with -32768 <= x, y <= 32767.
//
//   rfb::Region damage(Rect(0, 0, 10, 10));
//   damage = damage.unite(Rect(20, 0, 30, 10));
//   std::vector<Rect> rects;
//   damage.list_rects(&rects, true, true);   // (0,0,10,10), (20,0,30,10)
//
// The operations that combine two regions return a new one and leave both
// operands alone; assign the result back to change a region in place.
#pragma once

#include <vector>

#include "encoding/rfbrect.h"

struct _XRegion; // the library's region record; its header stays in the .cpp

namespace rfb {

class Region {
public:
    Region();
    // Explicit: a rectangle turning into a region silently costs an
    // allocation, which callers should see.
    explicit Region(const Rect& r);
    Region(const Region& other);
    Region& operator=(const Region& other);
    ~Region();

    void clear();
    void translate(const Point& delta);
    Region intersect(const Region& other) const;
    Region unite(const Region& other) const;
    Region subtract(const Region& other) const;
    bool is_empty() const;
    Rect extent() const;

    // Appends the rectangles to *rects, bands from the top when top_first,
    // else from the bottom; within a band left to right when left_first,
    // else right to left. Returns true when *rects is non-empty afterwards.
    bool list_rects(std::vector<Rect>* rects, bool left_first, bool top_first) const;

    // Number of rectangles in the region.
    int rect_count() const;

private:
    _XRegion* Xrgn;
};

} // namespace rfb
