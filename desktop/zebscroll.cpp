// Scroll detection: row hashes propose a vertical offset, and only rows that
// match pixel for pixel at that offset become copies.
#include "desktop/zebscroll.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// A row hash found more often than this among the old rows (blank lines,
// repeated text) cannot tell where a row came from, so it does not vote.
constexpr size_t kMaxRepeats = 2;
constexpr int kMinVotes = 4;
constexpr size_t kStripPixels = 128;
// Rows that failed the check over the whole width are checked in segments,
// so that drawing over part of a scrolled area costs only its own columns.
constexpr int32_t kSegmentPixels = 64;
constexpr int32_t kMaxSegments = 64;
// Fewer rows than this of one shape are left to the comparison: each copy
// rectangle costs a header, and thin ones save little.
constexpr int32_t kMinCopyRows = 4;

uint64_t Load64(const uint8_t* bytes) {
    uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Only equal rows need equal hashes; a collision merely costs a wasted
// check. Four independent lanes keep the multiplier busy.
uint64_t RowHash(const uint8_t* row, size_t length) {
    constexpr uint64_t prime = 0x9E3779B97F4A7C15ull;
    uint64_t lanes[4] = {1, 2, 3, 4};
    size_t i = 0;
    for (; i + 32 <= length; i += 32)
        for (int lane = 0; lane < 4; ++lane)
            lanes[lane] = (lanes[lane] ^ Load64(row + i + 8 * size_t(lane))) * prime;
    uint64_t hash = length;
    for (; i < length; ++i)
        hash = (hash ^ row[i]) * prime;
    for (uint64_t lane : lanes)
        hash = (hash ^ lane ^ (lane >> 31)) * prime;
    return hash ^ (hash >> 29);
}

struct Columns {
    size_t left = 0;
    size_t length = 0;
};

const uint8_t* Row(const ScrollPicture& picture, int32_t y, size_t left) {
    return picture.pixels + size_t(y) * size_t(picture.row_bytes) + left;
}

bool RowsEqual(const ScrollPicture& after, int32_t afterRow, const ScrollPicture& before, int32_t beforeRow,
               const Columns& columns) {
    return std::memcmp(Row(after, afterRow, columns.left), Row(before, beforeRow, columns.left), columns.length) == 0;
}

// The offset most changed rows agree on, or 0. Rows are hashed in vertical
// strips of the area, so that a scroll of part of it (a terminal beside
// other windows, a page under a fixed toolbar) still finds whole strips that
// moved; they are looked for among the old rows of the same band only, as
// scrolled contents come from inside it.
int32_t BestOffset(const ScrollPicture& before, const ScrollPicture& after, const Columns& columns, int32_t top,
                   int32_t bottom) {
    const int32_t rows = bottom - top;
    const size_t pixel = size_t(after.bytes_per_pixel);
    const size_t width = columns.length / pixel;
    const size_t strips = std::max<size_t>(1, width / kStripPixels);
    std::vector<int> votes(size_t(2 * rows + 1), 0);
    std::vector<uint64_t> oldHashes(static_cast<size_t>(rows));
    std::vector<std::pair<uint64_t, int32_t>> sources(static_cast<size_t>(rows));
    for (size_t strip = 0; strip < strips; ++strip) {
        const size_t first = width * strip / strips, last = width * (strip + 1) / strips;
        const Columns part{columns.left + first * pixel, (last - first) * pixel};
        for (int32_t y = top; y < bottom; ++y) {
            const uint64_t hash = RowHash(Row(before, y, part.left), part.length);
            oldHashes[size_t(y - top)] = hash;
            sources[size_t(y - top)] = {hash, y};
        }
        std::sort(sources.begin(), sources.end());
        for (int32_t y = top; y < bottom; ++y) {
            const uint64_t hash = RowHash(Row(after, y, part.left), part.length);
            if (hash == oldHashes[size_t(y - top)])
                continue;  // most likely unchanged: no evidence of a move
            const auto range = std::equal_range(sources.begin(), sources.end(), std::make_pair(hash, INT32_MIN),
                                                [](const auto& a, const auto& b) { return a.first < b.first; });
            if (range.first == range.second || size_t(range.second - range.first) > kMaxRepeats)
                continue;
            for (auto source = range.first; source != range.second; ++source)
                ++votes[size_t(y - source->second + rows)];
        }
    }
    votes[size_t(rows)] = 0;
    const auto best = std::max_element(votes.begin(), votes.end());
    if (*best < kMinVotes)
        return 0;
    return int32_t(best - votes.begin()) - rows;
}

// Which segments of row y hold the old contents of row y - dy, as bits.
uint64_t MatchingSegments(const ScrollPicture& before, const ScrollPicture& after, const Columns& columns, int32_t y,
                          int32_t dy, size_t segmentBytes, int segments) {
    const uint64_t all = segments == 64 ? ~uint64_t(0) : (uint64_t(1) << segments) - 1;
    if (RowsEqual(after, y, before, y - dy, columns))
        return all;
    uint64_t mask = 0;
    for (int segment = 0; segment < segments; ++segment) {
        const size_t start = size_t(segment) * segmentBytes;
        const Columns part{columns.left + start, std::min(segmentBytes, columns.length - start)};
        if (RowsEqual(after, y, before, y - dy, part))
            mask |= uint64_t(1) << segment;
    }
    return mask;
}

// Rows [top, bottom) that share one segment mask become one rectangle per
// run of set bits.
void AddCopies(const Rect& area, int32_t segmentPixels, uint64_t mask, int32_t top, int32_t bottom,
               std::vector<Rect>& dest) {
    for (int segment = 0; segment < 64 && (mask >> segment) != 0;) {
        if (!(mask >> segment & 1)) {
            ++segment;
            continue;
        }
        int end = segment;
        while (end < 64 && (mask >> end & 1))
            ++end;
        const int32_t left = area.x1 + segment * segmentPixels;
        const int32_t right = std::min(area.x2, area.x1 + end * segmentPixels);
        dest.push_back(Rect(left, top, right, bottom));
        segment = end;
    }
}

void VerifiedCopies(const ScrollPicture& before, const ScrollPicture& after, const Rect& area, const Columns& columns,
                    int32_t top, int32_t bottom, int32_t dy, std::vector<Rect>& dest) {
    const int32_t segmentPixels =
        std::max(kSegmentPixels, (area.width() + kMaxSegments - 1) / kMaxSegments);
    const int segments = int((area.width() + segmentPixels - 1) / segmentPixels);
    const size_t segmentBytes = size_t(segmentPixels) * size_t(after.bytes_per_pixel);
    // Destination rows whose source row lies inside the area.
    const int32_t first = std::max(top, area.y1 + dy);
    const int32_t last = std::min(bottom, area.y2 + dy);
    int32_t runStart = first;
    uint64_t runMask = 0;
    for (int32_t y = first; y <= last; ++y) {
        const uint64_t mask =
            y < last ? MatchingSegments(before, after, columns, y, dy, segmentBytes, segments) : 0;
        if (y < last && mask == runMask)
            continue;
        if (runMask != 0 && y - runStart >= kMinCopyRows)
            AddCopies(area, segmentPixels, runMask, runStart, y, dest);
        runStart = y;
        runMask = mask;
    }
    // Content moving up reads rows below its destination: the top copies go
    // first. Moving down, the other way round.
    if (dy > 0)
        std::stable_sort(dest.begin(), dest.end(), [](const Rect& a, const Rect& b) { return a.y1 > b.y1; });
}

}  // namespace

bool FindVerticalScroll(const ScrollPicture& before, const ScrollPicture& after, const Rect& area, ScrollFound& found) {
    found = ScrollFound();
    if (area.is_empty() || area.area() < kScrollMinArea || area.height() < kScrollMinRows ||
        before.bytes_per_pixel != after.bytes_per_pixel || before.row_bytes != after.row_bytes)
        return false;
    const Columns columns{size_t(area.x1) * size_t(after.bytes_per_pixel),
                          size_t(area.width()) * size_t(after.bytes_per_pixel)};
    // Only the rows between the first and the last changed one can hold a
    // scroll; a small change there is found without hashing anything.
    int32_t top = area.y1, bottom = area.y2;
    while (top < bottom && RowsEqual(after, top, before, top, columns))
        ++top;
    while (bottom > top && RowsEqual(after, bottom - 1, before, bottom - 1, columns))
        --bottom;
    if (bottom - top < kScrollMinRows)
        return false;
    const int32_t dy = BestOffset(before, after, columns, top, bottom);
    if (dy == 0)
        return false;
    VerifiedCopies(before, after, area, columns, top, bottom, dy, found.dest);
    if (found.dest.empty())
        return false;
    found.dy = dy;
    return true;
}
