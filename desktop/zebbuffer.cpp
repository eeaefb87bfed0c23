// The local framebuffer: capture merging, block comparison and moves.
#include "desktop/zebbuffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "encoding/zebbytes.h"
#include "desktop/zebscroll.h"
#include "platform/zeblog.h"

namespace {

constexpr int kBlockSize = 32;

std::unique_ptr<uint8_t[]> AllocateZeroed(uint32_t size) {
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
    if (block)
        std::memset(block.get(), 0, size);
    return block;
}

} // namespace

zebBuffer::~zebBuffer() { ReleaseBuffers(); }

void zebBuffer::ReleaseBuffers() {
    m_main = nullptr;
    m_own_main.reset();
    m_back_buffer.reset();
    m_buffer_size = 0;
}

bool zebBuffer::Attach(zebScreenReader* owner) {
    m_owner = owner;
    return Reallocate();
}

// The main buffer is the capture's own image where the reader offers one:
// screen reads then land in it with no copy.
bool zebBuffer::UseMainStore(uint8_t* store, uint32_t size) {
    if (store != nullptr) {
        m_own_main.reset();
        m_main = store;
        theLog.Print(9, "zebbuffer : screen reads land in the main buffer\n");
        return true;
    }
    if (!m_own_main) {
        m_own_main = AllocateZeroed(size);
        if (!m_own_main) {
            theLog.Print(0, "zebbuffer : unable to allocate main buffer[%d]\n", int(size));
            return false;
        }
    }
    m_main = m_own_main.get();
    return true;
}

void zebBuffer::KeepMainBuffer() {
    if (m_main == nullptr || m_own_main)
        return;
    m_own_main = AllocateZeroed(m_buffer_size);
    if (m_own_main)
        std::memcpy(m_own_main.get(), m_main, m_buffer_size);
    m_main = m_own_main.get();
    if (m_main == nullptr)
        ReleaseBuffers();
}

bool zebBuffer::Reallocate() {
    if (m_owner == nullptr)
        return false;
    m_owner->DescribeScreen(m_screen);
    m_row_bytes = int32_t(m_screen.width) * m_screen.format.bitsPerPixel / 8;

    const uint32_t size = m_owner->ScreenBytes();
    uint8_t* store = m_owner->InPlaceStore(size);
    if (m_buffer_size == size && m_back_buffer) {
        theLog.Print(9, "zebbuffer : local buffer=%d\n", int(size));
        return UseMainStore(store, size);
    }

    theLog.Print(9, "zebbuffer : request local buffer[%d]\n", int(size));
    ReleaseBuffers();
    if (!UseMainStore(store, size))
        return false;
    m_back_buffer = AllocateZeroed(size);
    if (!m_back_buffer) {
        theLog.Print(0, "zebbuffer : unable to allocate back buffer[%d]\n", int(size));
        m_main = nullptr;
        m_own_main.reset();
        return false;
    }
    m_buffer_size = size;
    theLog.Print(9, "zebbuffer : local buffer=%d\n", int(size));
    return true;
}

void zebBuffer::DescribeScreen(zebScreenRecord& screen) const {
    if (m_owner != nullptr)
        m_owner->DescribeScreen(screen);
    else
        screen = m_screen;
}

void zebBuffer::CaptureBox(const Rect& box) {
    if (!box.is_empty())
        m_owner->ReadScreen(box, m_main, m_buffer_size);
}

// Screen reads are expensive per call, so rectangles whose rows touch or
// overlap are merged into one read of their bounding box.
void zebBuffer::CaptureArea(const rfb::Region& region) {
    if (m_buffer_size == 0)
        return;
    std::vector<Rect> rects;
    region.list_rects(&rects, true, true);
    Rect box;
    for (const Rect& r : rects) {
        if (r.y1 > box.y2) {
            CaptureBox(box);
            box = r;
        } else {
            box = box.is_empty() ? r : box.bounding_union(r);
        }
    }
    CaptureBox(box);
}

void zebBuffer::CapturePointer() {
    if (m_buffer_size != 0)
        m_owner->DrawPointer(m_main, m_buffer_size);
}

Rect zebBuffer::PointerRect() const { return m_owner != nullptr ? m_owner->PointerArea() : Rect(); }

void zebBuffer::CompareArea(rfb::Region& changed, const rfb::Region& candidates) {
    if (m_buffer_size == 0)
        return;
    std::vector<Rect> rects, found;
    candidates.list_rects(&rects, true, true);
    for (const Rect& r : rects)
        ChangedBlocks(r, found);
    // The boxes found do not overlap: runs of one row of blocks, rows of
    // blocks and candidates are apart.
    const size_t bytes_per_pixel = m_screen.format.bitsPerPixel / 8;
    for (const Rect& box : found) {
        const size_t length = size_t(box.width()) * bytes_per_pixel;
        for (int y = box.y1; y < box.y2; ++y) {
            const size_t offset = size_t(y) * m_row_bytes + size_t(box.x1) * bytes_per_pixel;
            std::memcpy(m_back_buffer.get() + offset, m_main + offset, length);
        }
    }
    // Each union rebuilds the region, so blocks are united as runs.
    rfb::Region blocks;
    for (const Rect& block : found)
        blocks = blocks.unite(rfb::Region(block));
    changed = changed.unite(blocks);
}

void zebBuffer::CompareRect(rfb::Region& changed, const Rect& rect) { CompareArea(changed, rfb::Region(rect)); }

// The first row in [y, bottom) where main and back differ anywhere between
// left and right (in bytes), or bottom when the whole band is unchanged.
int zebBuffer::FirstDifferingRow(size_t left, size_t length, int y, int bottom) const {
    size_t offset = size_t(y) * m_row_bytes + left;
    for (; y < bottom; ++y, offset += m_row_bytes)
        if (std::memcmp(m_main + offset, m_back_buffer.get() + offset, length) != 0)
            break;
    return y;
}

// The bounding box of the pixels that differ in the block of `length` bytes
// from byte `left`, given that `top` is its first differing row.
Rect zebBuffer::ChangedPixels(int x, size_t left, size_t length, int top, int bottom) const {
    const uint8_t* main = m_main;
    const uint8_t* back = m_back_buffer.get();
    int last = bottom - 1;
    while (last > top && std::memcmp(main + size_t(last) * m_row_bytes + left,
                                     back + size_t(last) * m_row_bytes + left, length) == 0)
        --last;
    const size_t bytes_per_pixel = m_screen.format.bitsPerPixel / 8;
    size_t first_byte = length, end_byte = 0; // differing bytes lie in [first_byte, end_byte)
    // Once the box spans the block's first and last pixels, no row can
    // widen it. The test is per pixel, not per byte: a padding byte that
    // never changes (the fourth of a 24-bit colour) would otherwise keep
    // the search going through every row of a repainted block.
    const auto spans_block = [&] { return first_byte < bytes_per_pixel && end_byte + bytes_per_pixel > length; };
    for (int y = top; y <= last && !spans_block(); ++y) {
        const size_t offset = size_t(y) * m_row_bytes + left;
        const size_t first = FirstDifference(main + offset, back + offset, length);
        if (first == length)
            continue;
        first_byte = std::min(first_byte, first);
        end_byte = std::max(end_byte, EndOfDifference(main + offset, back + offset, std::max(first, end_byte), length));
    }
    return Rect(x + int(first_byte / bytes_per_pixel), top, x + int((end_byte + bytes_per_pixel - 1) / bytes_per_pixel),
                last + 1);
}

void zebBuffer::ChangedBlocks(const Rect& rect, std::vector<Rect>& found) const {
    const int bytes_per_pixel = m_screen.format.bitsPerPixel / 8;
    // Candidates come from the screen's own clip; the cut only guards the
    // buffers against a caller that forgot it.
    Rect r = rect.intersect(ScreenRect());
    // Rows compared from a 4-byte boundary let memcmp take its fast path.
    if (bytes_per_pixel == 1)
        r.x1 -= r.x1 % 4;
    else if (bytes_per_pixel == 2)
        r.x1 -= r.x1 % 2;
    if (r.is_empty())
        return;

    const size_t first_found = found.size();
    int run_top = -1, run_right = -1; // the block that ended the last run
    const size_t band_left = size_t(r.x1) * bytes_per_pixel;
    const size_t band_length = size_t(r.width()) * bytes_per_pixel;
    const size_t block_bytes = size_t(kBlockSize) * bytes_per_pixel;
    std::vector<int> first_rows;
    for (int y = r.y1; y < r.y2; y += kBlockSize) {
        const int bottom = std::min(y + kBlockSize, r.y2);
        // Most of the screen is unchanged: comparing whole rows of the band
        // streams through memory, where block-sized pieces would not. No
        // block can differ above the first row that differs across the band.
        const int first = FirstDifferingRow(band_left, band_length, y, bottom);
        if (first == bottom)
            continue;
        FirstDifferingRows(band_left, band_length, block_bytes, first, bottom, first_rows);
        for (int x = r.x1; x < r.x2; x += kBlockSize) {
            const int row = first_rows[size_t(x - r.x1) / kBlockSize];
            if (row == bottom)
                continue;
            const int right = std::min(x + kBlockSize, r.x2);
            const size_t left = size_t(x) * bytes_per_pixel;
            const size_t length = size_t(right - x) * bytes_per_pixel;
            // Only the changed pixels go to the viewers: a line of text
            // changes a few rows and columns of the blocks it touches.
            const Rect pixels = ChangedPixels(x, left, length, row, bottom);
            if (found.size() > first_found && run_top == y && run_right == x)
                found.back() = found.back().bounding_union(pixels); // neighbours in a block row become one run
            else
                found.push_back(pixels);
            run_top = y;
            run_right = right;
        }
    }
}

// For each block of block_bytes across the band of band_length bytes from
// band_left, the first row in [top, bottom) where it differs, or bottom.
// Each row is compared in runs that reach from one block still unchanged to
// the next known to differ, so that a band with a few changed blocks streams
// through the unchanged rest instead of comparing it block by block.
void zebBuffer::FirstDifferingRows(size_t band_left, size_t band_length, size_t block_bytes, int top, int bottom,
                                   std::vector<int>& first_rows) const {
    const size_t blocks = (band_length + block_bytes - 1) / block_bytes;
    first_rows.assign(blocks, bottom);
    for (int y = top; y < bottom; ++y) {
        const size_t offset = size_t(y) * m_row_bytes + band_left;
        MarkDifferingBlocks(
            m_main + offset, m_back_buffer.get() + offset, blocks,
            [&](size_t block) { return std::min(block * block_bytes, band_length); },
            [&](size_t block) { return first_rows[block] != bottom; }, [&](size_t block) { first_rows[block] = y; });
    }
}

void zebBuffer::ApplyMove(const Rect& dest, const Point& delta) {
    if (m_buffer_size == 0 || dest.is_empty())
        return;
    // A move reaching outside the screen would write outside the buffer.
    // Skipping it is safe: the destination is compared in the next cycle.
    if (!dest.enclosed_by(ScreenRect()) || !dest.translate(delta.negate()).enclosed_by(ScreenRect()))
        return;
    const int bytes_per_pixel = m_screen.format.bitsPerPixel / 8;
    const size_t row_length = size_t(dest.width()) * bytes_per_pixel;
    uint8_t* back = m_back_buffer.get();
    auto move_row = [&](int y) {
        const size_t to = size_t(y) * m_row_bytes + size_t(dest.x1) * bytes_per_pixel;
        const size_t from = size_t(y - delta.y) * m_row_bytes + size_t(dest.x1 - delta.x) * bytes_per_pixel;
        std::memmove(back + to, back + from, row_length);
    };
    // Rows whose source lies below are read before the rows above them
    // overwrite it, and the other way round.
    if (dest.y1 < dest.y1 - delta.y) {
        for (int y = dest.y1; y < dest.y2; ++y)
            move_row(y);
    } else {
        for (int y = dest.y2 - 1; y >= dest.y1; --y)
            move_row(y);
    }
}

bool zebBuffer::ApplyScroll(const Rect& rect, rfb::Region& dest, Point& delta, rfb::Region& unchanged) {
    if (m_buffer_size == 0)
        return false;
    const int bytes_per_pixel = m_screen.format.bitsPerPixel / 8;
    const ScrollPicture before{m_back_buffer.get(), m_row_bytes, bytes_per_pixel};
    const ScrollPicture after{m_main, m_row_bytes, bytes_per_pixel};
    ScrollFound found;
    const bool scrolled = FindVerticalScroll(before, after, rect.intersect(ScreenRect()), found);
    for (const Rect& part : found.unchanged)
        unchanged = unchanged.unite(rfb::Region(part));
    if (!scrolled)
        return false;
    delta = Point(0, found.dy);
    // In the order found: no copy reads rows an earlier one has written. Each
    // copy and its source lie inside the screen, so none is skipped, and the
    // destinations now equal the main buffer.
    for (const Rect& copy : found.dest) {
        ApplyMove(copy, delta);
        dest = dest.unite(rfb::Region(copy));
    }
    return true;
}
