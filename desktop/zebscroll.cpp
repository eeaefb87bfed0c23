// Scroll detection: row hashes propose a vertical offset, and only rows that
// match pixel for pixel at that offset become copies.
#include "desktop/zebscroll.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "encoding/zebbytes.h"

namespace {

// A row hash found more often than this among the old rows (blank lines,
// repeated text) cannot tell where a row came from, so it does not vote.
constexpr size_t kMaxRepeats = 2;
constexpr int kMinVotes = 4;
constexpr size_t kStripPixels = 128;
constexpr int32_t kAskingRowStep = 4;
constexpr int32_t kSampleRowStep = 8;
constexpr size_t kProbeStrips = 3;
// Rows that failed the check over the whole width are checked in segments,
// so that drawing over part of a scrolled area costs only its own columns.
constexpr int32_t kSegmentPixels = 64;
constexpr int32_t kMaxSegments = 64;
// Fewer rows than this of one shape are left to the comparison: each copy
// rectangle costs a header, and thin ones save little.
constexpr int32_t kMinCopyRows = 4;

// Only equal rows need equal hashes; a collision merely costs a wasted
// check. Four independent lanes, kept in registers, let the multiplies of
// one word overlap with the loads of the next.
uint64_t RowHash(const uint8_t* row, size_t length) {
    constexpr uint64_t prime = 0x9E3779B97F4A7C15ull;
    uint64_t lane0 = 1, lane1 = 2, lane2 = 3, lane3 = 4;
    size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        lane0 = (lane0 ^ Load64(row + i)) * prime;
        lane1 = (lane1 ^ Load64(row + i + 8)) * prime;
        lane2 = (lane2 ^ Load64(row + i + 16)) * prime;
        lane3 = (lane3 ^ Load64(row + i + 24)) * prime;
    }
    uint64_t hash = length;
    for (; i < length; ++i)
        hash = (hash ^ row[i]) * prime;
    for (const uint64_t lane : {lane0, lane1, lane2, lane3})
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

// Hashes of rows [top, bottom) cut into strips, strip-major.
// The store is kept between calls: the desktop thread searches every cycle
// of a scrolling terminal, and a fresh store of a few hundred kilobytes each
// time comes as new pages from the system, to be faulted in and cleared.
class StripHashes {
public:
    StripHashes(std::vector<uint64_t>& store, size_t strips, int32_t rows) : m_rows(size_t(rows)), m_hashes(store) {
        if (m_hashes.size() < strips * m_rows)
            m_hashes.resize(strips * m_rows);
    }
    uint64_t& At(size_t strip, int32_t row) { return m_hashes[strip * m_rows + size_t(row)]; }

private:
    size_t m_rows;
    std::vector<uint64_t>& m_hashes;
};

// The offset most changed rows agree on, or 0. Rows are hashed in vertical
// strips of the area, so that a scroll of part of it (a terminal beside
// other windows, a page under a fixed toolbar) still finds whole strips that
// moved; they are looked for among the old rows of the same band only, as
// scrolled contents come from inside it. Every fourth row asks where it came
// from, and a strip that did not change is not hashed: most of a wide area
// (the blank right half of a terminal) does not change; unchanged gets its
// columns. Rows are walked top to bottom, which streams through memory.
// changedPixels gets the columns from the first to the last changed strip,
// relative to the area.
int32_t BestOffset(const ScrollPicture& before, const ScrollPicture& after, const Rect& area, const Columns& columns,
                   int32_t top, int32_t bottom, std::pair<int32_t, int32_t>& changedPixels,
                   std::vector<Rect>& unchanged) {
    const int32_t rows = bottom - top;
    const size_t pixel = size_t(after.bytes_per_pixel);
    const size_t width = columns.length / pixel;
    const size_t strips = std::max<size_t>(1, width / kStripPixels);
    // Strip s holds the area's pixels [stripStart(s), stripStart(s + 1)).
    auto stripStart = [&](size_t strip) { return int32_t(width * strip / strips); };
    std::vector<Columns> parts(strips);
    for (size_t strip = 0; strip < strips; ++strip)
        parts[strip] = Columns{columns.left + size_t(stripStart(strip)) * pixel,
                               size_t(stripStart(strip + 1) - stripStart(strip)) * pixel};
    // Which strips changed in any row. Each row is compared in runs of the
    // strips not known to differ yet, which streams through memory; a
    // strip that never differs is known equal in every row, and the
    // comparison need not look at it again.
    std::vector<bool> stripChanged(strips, false);
    for (int32_t y = top; y < bottom; ++y)
        MarkDifferingBlocks(
            Row(after, y, columns.left), Row(before, y, columns.left), strips,
            [&](size_t strip) { return size_t(stripStart(strip)) * pixel; },
            [&](size_t strip) { return bool(stripChanged[strip]); }, [&](size_t strip) { stripChanged[strip] = true; });
    std::vector<size_t> changedStrips;
    for (size_t strip = 0; strip < strips; ++strip) {
        if (stripChanged[strip])
            changedStrips.push_back(strip);
        else
            unchanged.push_back(Rect(area.x1 + stripStart(strip), area.y1, area.x1 + stripStart(strip + 1), area.y2));
    }
    if (changedStrips.empty())
        return 0;
    changedPixels = {stripStart(changedStrips.front()), stripStart(changedStrips.back() + 1)};

    // Every old row and the asking new rows of the changed strips in
    // [from, to) of changedStrips, walked row by row.
    thread_local std::vector<uint64_t> oldStore, newStore;
    StripHashes oldHashes(oldStore, strips, rows), newHashes(newStore, strips, rows);
    auto hashRows = [&](size_t from, size_t to) {
        for (int32_t y = top; y < bottom; ++y) {
            const bool asking = (y - top) % kAskingRowStep == 0;
            for (size_t i = from; i < to; ++i) {
                const Columns& part = parts[changedStrips[i]];
                oldHashes.At(changedStrips[i], y - top) = RowHash(Row(before, y, part.left), part.length);
                if (asking)
                    newHashes.At(changedStrips[i], y - top) = RowHash(Row(after, y, part.left), part.length);
            }
        }
    };
    std::vector<int> votes(size_t(2 * rows + 1), 0);
    std::vector<std::pair<uint64_t, int32_t>> sources(static_cast<size_t>(rows));
    auto vote = [&](size_t strip) {
        for (int32_t y = top; y < bottom; ++y)
            sources[size_t(y - top)] = {oldHashes.At(strip, y - top), y};
        std::sort(sources.begin(), sources.end());
        for (int32_t y = top; y < bottom; y += kAskingRowStep) {
            const uint64_t hash = newHashes.At(strip, y - top);
            if (hash == oldHashes.At(strip, y - top))
                continue;  // most likely unchanged: no evidence of a move
            const auto range = std::equal_range(sources.begin(), sources.end(), std::make_pair(hash, INT32_MIN),
                                                [](const auto& a, const auto& b) { return a.first < b.first; });
            if (range.first == range.second || size_t(range.second - range.first) > kMaxRepeats)
                continue;
            for (auto source = range.first; source != range.second; ++source)
                if (source->second != y)
                    ++votes[size_t(y - source->second + rows)];
        }
    };
    // A new picture over the whole area gives the first changed strips no
    // votes at all; the rest is then not worth hashing. (A scroll to the
    // right of several strips changed otherwise is missed and sent as
    // pixels.)
    const size_t probe = std::min(changedStrips.size(), kProbeStrips);
    hashRows(0, probe);
    for (size_t i = 0; i < probe; ++i)
        vote(changedStrips[i]);
    if (*std::max_element(votes.begin(), votes.end()) == 0)
        return 0;
    hashRows(probe, changedStrips.size());
    for (size_t i = probe; i < changedStrips.size(); ++i)
        vote(changedStrips[i]);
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
    // A scroll changes nearly every row it moves: a few sampled rows tell
    // an area that did not change much (a polled window, a blinking cursor)
    // at an eighth of the cost of comparing it.
    int sampledChanges = 0;
    for (int32_t y = area.y1; y < area.y2 && sampledChanges < kScrollMinRows / kSampleRowStep; y += kSampleRowStep)
        if (!RowsEqual(after, y, before, y, columns))
            ++sampledChanges;
    if (sampledChanges < kScrollMinRows / kSampleRowStep)
        return false;
    // Only the rows between the first and the last changed one can hold a
    // scroll.
    int32_t top = area.y1, bottom = area.y2;
    while (top < bottom && RowsEqual(after, top, before, top, columns))
        ++top;
    while (bottom > top && RowsEqual(after, bottom - 1, before, bottom - 1, columns))
        --bottom;
    if (bottom - top < kScrollMinRows)
        return false;
    if (top > area.y1)
        found.unchanged.push_back(Rect(area.x1, area.y1, area.x2, top));
    if (bottom < area.y2)
        found.unchanged.push_back(Rect(area.x1, bottom, area.x2, area.y2));
    std::pair<int32_t, int32_t> changedPixels;
    const int32_t dy = BestOffset(before, after, area, columns, top, bottom, changedPixels, found.unchanged);
    if (dy == 0)
        return false;
    // Strips that looked unchanged are left out of the copies: moving them
    // would cost the back buffer and every viewer work for nothing, and the
    // comparison still sees them.
    const Rect moved(area.x1 + changedPixels.first, area.y1, area.x1 + changedPixels.second, area.y2);
    const Columns movedColumns{size_t(moved.x1) * size_t(after.bytes_per_pixel),
                               size_t(moved.width()) * size_t(after.bytes_per_pixel)};
    VerifiedCopies(before, after, moved, movedColumns, top, bottom, dy, found.dest);
    if (found.dest.empty())
        return false;
    found.dy = dy;
    return true;
}
