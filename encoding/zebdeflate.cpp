// Streaming raw deflate compressor.
#include "encoding/zebdeflate.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "encoding/zebbytes.h"

namespace {

constexpr uint32_t kWindowBytes = 32768;
constexpr uint32_t kWindowMask = kWindowBytes - 1;
// The window buffer holds two windows; the upper one slides down when the
// buffer is full.
constexpr uint32_t kBufferBytes = 2 * kWindowBytes;
// Word reads past the end of the data stay inside the allocation.
constexpr uint32_t kPadding = 16;
constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 258;
// A position is coded only once this much input follows it (a longest
// match plus the byte the lazy look needs), unless the input ends there.
constexpr uint32_t kLookahead = kMaxMatch + kMinMatch + 1;
// After a slide the buffer still holds this much before the next position.
constexpr uint32_t kMaxDistance = kWindowBytes - kLookahead;

constexpr uint32_t kHashBits = 16;
constexpr uint32_t kHash3Bits = 14;

// Search effort, chosen on ZRLE tile data against zlib's default level.
constexpr uint32_t kMaxDepth = 32;
// A match this long is taken without looking further.
constexpr uint32_t kNiceLength = 128;
// A match this long is not looked past one byte on.
constexpr uint32_t kLazyLength = 16;
// After a match this long the look one byte on searches a quarter as deep.
constexpr uint32_t kGoodLength = 8;
// After this many literals in a row, only every other position goes into
// the tables and is searched there, after four times as many every eighth
// and after sixteen times as many every sixteenth; the others only look up
// the last place of their first four bytes, so that a later copy of the
// run is still found whatever its offset. Data with no matches, a new
// picture, is passed over at a fraction of the cost, at next to no loss
// where matches are.
constexpr uint32_t kSkipAfter = 64;
// Deep in a run of literals the searched positions look this far.
constexpr uint32_t kSparseDepth = 4;
// A three-byte match further back costs more than its literals.
constexpr uint32_t kFarThree = 4096;

// Symbols per block: more of them spread a dynamic header over more data,
// fewer follow changing statistics more closely.
constexpr uint32_t kBlockSymbols = 16384;

constexpr uint32_t kLiteralCodes = 288;
constexpr uint32_t kDistanceCodes = 30;
constexpr uint32_t kLengthCodes = 19;
constexpr uint32_t kEndOfBlock = 256;
constexpr uint32_t kMaxCodeLength = 15;
constexpr uint32_t kMaxLengthCodeLength = 7;
// The most a symbol costs in a fixed block: the longest length code, its
// extra bits, a distance code and its extra bits. Blocks are never coded
// dearer than that.
constexpr uint32_t kMostSymbolBits = 8 + 5 + 5 + 13;
// A literal costs at most 9 bits and a match of three or more bytes at
// most kMostSymbolBits, so no byte of input costs more than this.
constexpr uint32_t kMostBitsPerByte = 11;
// Block header and end of block in a fixed block.
constexpr uint32_t kBlockFrameBits = 3 + 7;
// Three header bits, up to 7 bits to the byte boundary and four bytes.
constexpr uint32_t kMarkerBits = 3 + 7 + 32;

constexpr uint8_t kLengthCodeOrder[kLengthCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct Slots {
    uint8_t lengthSlot[kMaxMatch - kMinMatch + 1];
    uint16_t lengthBase[29];
    uint8_t lengthExtra[29];
    // Distance - 1 below 256 directly; above, 256 + ((distance - 1) >> 7).
    uint8_t distanceSlot[512];
    uint16_t distanceBase[kDistanceCodes];
    uint8_t distanceExtra[kDistanceCodes];
};

constexpr Slots MakeSlots()
{
    Slots slots{};
    uint32_t base = kMinMatch;
    for (uint32_t slot = 0; slot < 28; ++slot) {
        const uint32_t extra = slot < 8 ? 0 : slot / 4 - 1;
        slots.lengthBase[slot] = uint16_t(base);
        slots.lengthExtra[slot] = uint8_t(extra);
        for (uint32_t i = 0; i < (1u << extra); ++i)
            slots.lengthSlot[base - kMinMatch + i] = uint8_t(slot);
        base += 1u << extra;
    }
    // 258 has its own code although 284 with all extra bits set reaches it.
    slots.lengthBase[28] = kMaxMatch;
    slots.lengthExtra[28] = 0;
    slots.lengthSlot[kMaxMatch - kMinMatch] = 28;
    base = 1;
    for (uint32_t slot = 0; slot < kDistanceCodes; ++slot) {
        const uint32_t extra = slot < 4 ? 0 : slot / 2 - 1;
        slots.distanceBase[slot] = uint16_t(base);
        slots.distanceExtra[slot] = uint8_t(extra);
        for (uint32_t i = 0; i < (1u << extra); ++i) {
            const uint32_t distance = base + i - 1;
            if (distance < 256)
                slots.distanceSlot[distance] = uint8_t(slot);
            else if ((distance & 127) == 0)
                slots.distanceSlot[256 + (distance >> 7)] = uint8_t(slot);
        }
        base += 1u << extra;
    }
    return slots;
}

constexpr Slots kSlots = MakeSlots();

uint32_t DistanceSlot(uint32_t distance)
{
    const uint32_t index = distance - 1;
    return kSlots.distanceSlot[index < 256 ? index : 256 + (index >> 7)];
}

uint32_t Load32(const uint8_t* bytes)
{
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

uint32_t Hash4(uint32_t word) { return (word * 0x1E35A7BDu) >> (32 - kHashBits); }

uint32_t Hash3(uint32_t word) { return ((word & 0xFFFFFFu) * 0x9E3779B1u) >> (32 - kHash3Bits); }

// Bytes equal from a and b on, at most limit. Whole words are compared,
// so up to 7 bytes past limit are read (the window's padding).
uint32_t CommonLength(const uint8_t* a, const uint8_t* b, uint32_t limit)
{
    for (uint32_t length = 0; length < limit; length += 8)
        if (const uint64_t difference = Load64(a + length) ^ Load64(b + length))
            return std::min(length + uint32_t(FirstNonzeroByte(difference)), limit);
    return limit;
}

// Every block's codes are reversed, some 300 of them: swapping halves of
// the 16 bits costs a few operations a code where a loop costs one a bit.
// length is 1 to 15.
uint32_t ReverseBits(uint32_t code, uint32_t length)
{
    code = ((code >> 1) & 0x5555u) | ((code & 0x5555u) << 1);
    code = ((code >> 2) & 0x3333u) | ((code & 0x3333u) << 2);
    code = ((code >> 4) & 0x0F0Fu) | ((code & 0x0F0Fu) << 4);
    code = ((code >> 8) & 0x00FFu) | ((code & 0x00FFu) << 8);
    return code >> (16 - length);
}

// Turns weights in ascending order into the depths of the leaves of an
// optimal prefix code, in place, by the method of Moffat and Katajainen:
// parents' weights, then parents' depths, then leaves' depths. n >= 2.
void OptimalDepths(uint32_t* work, int n)
{
    work[0] += work[1];
    int root = 0;
    int leaf = 2;
    for (int next = 1; next < n - 1; ++next) {
        if (leaf >= n || work[root] < work[leaf]) {
            work[next] = work[root];
            work[root++] = uint32_t(next);
        } else {
            work[next] = work[leaf++];
        }
        if (leaf >= n || (root < next && work[root] < work[leaf])) {
            work[next] += work[root];
            work[root++] = uint32_t(next);
        } else {
            work[next] += work[leaf++];
        }
    }
    work[n - 2] = 0;
    for (int next = n - 3; next >= 0; --next)
        work[next] = work[work[next]] + 1;
    int available = 1;
    int depth = 0;
    root = n - 2;
    int next = n - 1;
    while (available > 0) {
        int inner = 0;
        while (root >= 0 && int(work[root]) == depth) {
            ++inner;
            --root;
        }
        while (available > inner) {
            work[next--] = uint32_t(depth);
            --available;
        }
        available = 2 * inner;
        ++depth;
    }
}

// How many codes of each length, none over limit: depths over it are cut
// to it, and the code is made whole again by moving leaves down from the
// longest lengths below the limit that can spare them.
std::array<uint32_t, kLiteralCodes + 1> LimitedLengthCounts(const uint32_t* depths, uint32_t count, uint32_t limit)
{
    std::array<uint32_t, kLiteralCodes + 1> perLength{};
    for (uint32_t i = 0; i < count; ++i)
        ++perLength[std::min(depths[i], limit)];
    uint64_t kraft = 0;
    for (uint32_t length = 1; length <= limit; ++length)
        kraft += uint64_t(perLength[length]) << (limit - length);
    for (; kraft > (uint64_t(1) << limit); --kraft) {
        --perLength[limit];
        for (uint32_t length = limit - 1; length > 0; --length) {
            if (perLength[length] > 0) {
                --perLength[length];
                perLength[length + 1] += 2;
                break;
            }
        }
    }
    return perLength;
}

// Canonical codes, bit-reversed as deflate writes them.
void BuildCodes(const uint8_t* lengths, uint32_t symbols, uint16_t* codes)
{
    uint32_t perLength[kMaxCodeLength + 1] = {};
    for (uint32_t symbol = 0; symbol < symbols; ++symbol)
        ++perLength[lengths[symbol]];
    perLength[0] = 0;
    uint32_t next[kMaxCodeLength + 2] = {};
    for (uint32_t length = 1; length <= kMaxCodeLength; ++length)
        next[length + 1] = (next[length] + perLength[length]) << 1;
    for (uint32_t symbol = 0; symbol < symbols; ++symbol)
        if (lengths[symbol] != 0)
            codes[symbol] = uint16_t(ReverseBits(next[lengths[symbol]]++, lengths[symbol]));
}

}  // namespace

// Code lengths of at most limit bits for the symbols that occur. A lone
// symbol gets a partner, since a reader may refuse a code that is not
// complete.
void zebDeflateCodeLengths(const uint32_t* counts, uint32_t symbols, uint32_t limit, uint8_t* lengths)
{
    std::array<uint32_t, kLiteralCodes> order;
    std::array<uint32_t, kLiteralCodes> work;
    uint32_t used = 0;
    for (uint32_t symbol = 0; symbol < symbols; ++symbol) {
        lengths[symbol] = 0;
        if (counts[symbol] != 0)
            order[used++] = symbol;
    }
    if (used < 2) {
        const uint32_t only = used == 1 ? order[0] : 0;
        lengths[only] = 1;
        lengths[only == 0 ? 1 : 0] = 1;
        return;
    }
    std::stable_sort(order.begin(), order.begin() + used,
                     [counts](uint32_t a, uint32_t b) { return counts[a] < counts[b]; });
    for (uint32_t i = 0; i < used; ++i)
        work[i] = counts[order[i]];
    OptimalDepths(work.data(), int(used));
    const auto perLength = LimitedLengthCounts(work.data(), used, limit);
    // The most frequent symbols take the shortest codes.
    uint32_t index = used;
    for (uint32_t length = 1; length <= limit; ++length)
        for (uint32_t i = 0; i < perLength[length]; ++i)
            lengths[order[--index]] = uint8_t(length);
}

struct zebDeflateCode {
    uint8_t lengths[kLiteralCodes] = {};
    uint16_t codes[kLiteralCodes] = {};

    void Build(uint32_t symbols) { BuildCodes(lengths, symbols, codes); }
};

namespace {

struct FixedCodes {
    zebDeflateCode literals;
    zebDeflateCode distances;
};

const FixedCodes& Fixed()
{
    static const FixedCodes codes = [] {
        FixedCodes fixed;
        for (uint32_t symbol = 0; symbol < kLiteralCodes; ++symbol)
            fixed.literals.lengths[symbol] = symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
        for (uint32_t symbol = 0; symbol < kDistanceCodes; ++symbol)
            fixed.distances.lengths[symbol] = 5;
        fixed.literals.Build(kLiteralCodes);
        fixed.distances.Build(kDistanceCodes);
        return fixed;
    }();
    return codes;
}

}  // namespace

zebDeflater::zebDeflater()
    : m_window(new uint8_t[kBufferBytes + kPadding]()),
      m_head(new uint16_t[size_t(1) << kHashBits]),
      m_head3(new uint16_t[size_t(1) << kHash3Bits]),
      m_previous(new uint16_t[kWindowBytes]),
      m_symbols(new uint32_t[kBlockSymbols]),
      m_literalCounts(new uint32_t[kLiteralCodes]),
      m_distanceCounts(new uint32_t[kDistanceCodes])
{
    Reset();
}

zebDeflater::~zebDeflater() = default;

void zebDeflater::Reset()
{
    // Position 0 marks an empty chain: the first byte of the buffer is never
    // a match target, which costs nothing worth counting.
    std::fill_n(m_head.get(), size_t(1) << kHashBits, uint16_t(0));
    std::fill_n(m_head3.get(), size_t(1) << kHash3Bits, uint16_t(0));
    std::fill_n(m_literalCounts.get(), kLiteralCodes, 0u);
    std::fill_n(m_distanceCounts.get(), kDistanceCodes, 0u);
    m_position = m_end = m_inserted = m_covered = 0;
    m_blockStart = 0;
    m_symbolCount = 0;
    m_waiting = false;
    m_waitingLength = m_waitingDistance = 0;
    m_bitBuffer = 0;
    m_bitCount = 0;
    m_atMarker = false;
}

size_t zebDeflater::BoundWhenEmpty(size_t length)
{
    const size_t blocks = length / kBlockSymbols + 1;
    const size_t bits = 7 + blocks * kBlockFrameBits + length * kMostBitsPerByte + kMarkerBits;
    // The last word written may reach 7 bytes past the output.
    return (bits + 7) / 8 + 8;
}

size_t zebDeflater::Bound(size_t length) const
{
    // Each waiting symbol may cost the most a symbol can; each held byte
    // is new input as far as the bound goes.
    const size_t held = m_end - m_covered;
    return BoundWhenEmpty(held + m_symbolCount + length) + (size_t(m_symbolCount) * kMostSymbolBits + 7) / 8;
}

// Copies data into the window part by part, making room first whenever it
// is full; afterEach deals with each part once it is in.
template <typename AfterEach>
void zebDeflater::AppendAll(const uint8_t* data, size_t length, AfterEach afterEach)
{
    while (length > 0) {
        if (m_end == kBufferBytes)
            Slide();
        const size_t part = std::min<size_t>(length, kBufferBytes - m_end);
        std::memcpy(m_window.get() + m_end, data, part);
        m_end += uint32_t(part);
        data += part;
        length -= part;
        afterEach();
    }
}

size_t zebDeflater::Compress(const uint8_t* data, size_t length, uint8_t* out, bool flush)
{
    m_out = out;
    if (length > 0)
        m_atMarker = false;
    AppendAll(data, length, [this] { Process(false); });
    if (flush) {
        Process(true);
        EndBlock();
        if (!m_atMarker)
            WriteSyncMarker();
        m_atMarker = true;
    } else {
        DrainWholeBytes();
    }
    const size_t written = size_t(m_out - out);
    m_out = nullptr;
    return written;
}

bool zebDeflater::SetHistory(const uint8_t* data, size_t length)
{
    if (m_position != m_end || m_waiting || m_symbolCount != 0 || m_bitCount != 0)
        return false;
    if (length > kWindowBytes) {
        data += length - kWindowBytes;
        length = kWindowBytes;
    }
    AppendAll(data, length, [this] {
        InsertUpTo(m_end);
        m_position = m_covered = m_end;
        m_blockStart = m_end;
    });
    return true;
}

// Moves the upper window down over the lower one; positions in the tables
// that fall out of the buffer become empty.
void zebDeflater::Slide()
{
    std::memcpy(m_window.get(), m_window.get() + kWindowBytes, kWindowBytes);
    auto slide = [](uint16_t& position) {
        position = position >= kWindowBytes ? uint16_t(position - kWindowBytes) : uint16_t(0);
    };
    std::for_each_n(m_head.get(), size_t(1) << kHashBits, slide);
    std::for_each_n(m_head3.get(), size_t(1) << kHash3Bits, slide);
    std::for_each_n(m_previous.get(), kWindowBytes, slide);
    m_position -= kWindowBytes;
    m_end -= kWindowBytes;
    m_inserted -= kWindowBytes;
    m_covered -= kWindowBytes;
    m_blockStart -= kWindowBytes;
}

// Puts the positions before position into the hash tables, as far as four
// bytes of input follow them. Returns the first position not put in.
uint32_t zebDeflater::InsertUpTo(uint32_t position)
{
    const uint8_t* window = m_window.get();
    uint16_t* head = m_head.get();
    uint16_t* head3 = m_head3.get();
    uint16_t* previous = m_previous.get();
    const uint32_t last = std::min(position, m_end >= 4 ? m_end - 3 : 0);
    uint32_t inserted = m_inserted;
    for (; inserted < last; ++inserted) {
        const uint32_t word = Load32(window + inserted);
        uint16_t& first = head[Hash4(word)];
        previous[inserted & kWindowMask] = first;
        first = uint16_t(inserted);
        head3[Hash3(word)] = uint16_t(inserted);
    }
    m_inserted = std::max(m_inserted, inserted);
    return m_inserted;
}

namespace {

// The longest match for position: the last place of its first three bytes
// (candidate3) if it is near, then the chain of places of its first four
// bytes from candidate on, depth places at most. Returns 0 for none.
[[gnu::always_inline]] inline uint32_t FindMatch(const uint8_t* window, const uint16_t* previous, uint32_t position,
                                                 uint32_t end, uint32_t candidate, uint32_t candidate3, uint32_t depth,
                                                 uint32_t& distance)
{
    const uint8_t* current = window + position;
    const uint32_t limit = std::min(kMaxMatch, end - position);
    const uint32_t lowest = position > kMaxDistance ? position - kMaxDistance : 0;
    const uint32_t first = Load32(current);
    uint32_t best = 0;
    if (limit < 4) {
        if (limit < kMinMatch)
            return 0;
        if (candidate3 > lowest && position - candidate3 <= kFarThree &&
            ((Load32(window + candidate3) ^ first) & 0xFFFFFFu) == 0) {
            best = kMinMatch;
            distance = position - candidate3;
        }
        return best;
    }
    // Whether these tests hold is as good as random on pictures: they are
    // combined, and the short match taken, without a branch.
    const bool three = (candidate3 > lowest) & (position - candidate3 <= kFarThree) &
                       (((Load32(window + candidate3) ^ first) & 0xFFFFFFu) == 0);
    best = three ? kMinMatch : 0;
    distance = three ? position - candidate3 : distance;
    uint32_t word = Load32(window + candidate);
    for (;;) {
        // Combined too, so that where matches are rare the branch is the
        // rare outcome.
        if ((word == first) & (candidate > lowest)) {
            const uint8_t* match = window + candidate;
            if (best < 4 || Load32(match + best - 3) == Load32(current + best - 3)) {
                const uint32_t length = 4 + CommonLength(match + 4, current + 4, limit - 4);
                if (length > best) {
                    best = length;
                    distance = position - candidate;
                    if (length >= kNiceLength || length == limit)
                        break;
                }
            }
        }
        if (candidate <= lowest || --depth == 0)
            break;
        candidate = previous[candidate & kWindowMask];
        word = Load32(window + candidate);
    }
    return best;
}

// The match at the last place of position's first four bytes, without
// putting position into the tables. Returns 0 for none.
uint32_t Probe(const uint8_t* window, const uint16_t* head, uint32_t position, uint32_t end, uint32_t& distance)
{
    const uint32_t word = Load32(window + position);
    const uint32_t candidate = head[Hash4(word)];
    const uint32_t lowest = position > kMaxDistance ? position - kMaxDistance : 0;
    if (candidate <= lowest || Load32(window + candidate) != word) [[likely]]
        return 0;
    const uint32_t limit = std::min(kMaxMatch, end - position);
    distance = position - candidate;
    return 4 + CommonLength(window + candidate + 4, window + position + 4, limit - 4);
}

// The positions from position on, short of runEnd and of the next whose
// run count is a multiple of 16, whose look-up finds nothing: each codes
// the byte before it as a literal. Returns how many. Out of line, so that
// the search loop keeps its registers.
[[gnu::noinline]] uint32_t PassLiterals(const uint8_t* window, const uint16_t* head, uint32_t position,
                                        uint32_t runEnd, uint32_t end, uint32_t literalRun, uint32_t* symbols,
                                        uint32_t* literalCounts)
{
    const uint32_t start = position;
    uint32_t unused;
    for (; position < runEnd && ((literalRun + position - start) & 15) != 0; ++position) {
        if (Probe(window, head, position, end, unused) != 0)
            break;
        const uint32_t literal = window[position - 1];
        *symbols++ = literal;
        ++literalCounts[literal];
    }
    return position - start;
}

}  // namespace

void zebDeflater::Process(bool final)
{
    const uint32_t end = m_end;
    const uint32_t stop = final ? end : (end > kLookahead ? end - kLookahead : 0);
    // Positions below this have four bytes of input to hash.
    const uint32_t hashable = end >= 4 ? end - 3 : 0;
    const uint8_t* window = m_window.get();
    uint16_t* head = m_head.get();
    uint16_t* head3 = m_head3.get();
    uint16_t* previous = m_previous.get();
    uint32_t* symbols = m_symbols.get();
    uint32_t* literalCounts = m_literalCounts.get();
    uint32_t* distanceCounts = m_distanceCounts.get();
    uint32_t position = m_position;
    uint32_t symbolCount = m_symbolCount;
    bool waiting = m_waiting;
    uint32_t waitingLength = m_waitingLength;
    uint32_t waitingDistance = m_waitingDistance;

    auto insert = [&](uint32_t at) {
        const uint32_t word = Load32(window + at);
        uint16_t& first = head[Hash4(word)];
        previous[at & kWindowMask] = first;
        first = uint16_t(at);
        head3[Hash3(word)] = uint16_t(at);
    };
    // Puts position into the tables and returns its longest match.
    auto search = [&](uint32_t at, uint32_t depth, uint32_t& distance) -> uint32_t {
        if (at >= hashable) [[unlikely]]
            return 0;
        const uint32_t word = Load32(window + at);
        uint16_t& first = head[Hash4(word)];
        uint16_t& first3 = head3[Hash3(word)];
        // The next position's buckets load while this one searches.
        const uint32_t next = Load32(window + at + 1);
        __builtin_prefetch(&head[Hash4(next)]);
        __builtin_prefetch(&head3[Hash3(next)]);
        const uint32_t candidate = first;
        const uint32_t candidate3 = first3;
        previous[at & kWindowMask] = first;
        first = uint16_t(at);
        first3 = uint16_t(at);
        if (depth == 0)
            return 0;
        return FindMatch(window, previous, at, end, candidate, candidate3, depth, distance);
    };
    // Positions left out for want of input when the last call ended.
    InsertUpTo(position);

    // Each turn holds the match found at position - 1 (waiting) and looks
    // at position: a longer match there makes the held one a literal.
    if (!waiting && position < stop) {
        waitingLength = search(position, kMaxDepth, waitingDistance);
        waiting = true;
        ++position;
    }
    uint32_t literalRun = 0;
    while (position < stop) {
        // Deep in a run of literals, positions that only look up their last
        // place and find nothing go by in a loop of their own; one symbol
        // of the block's room is left for the turn below.
        if (literalRun > 16 * kSkipAfter && waitingLength < kMinMatch) {
            const uint32_t runEnd = std::min({stop, hashable, position + (kBlockSymbols - 1 - symbolCount)});
            const uint32_t passed = PassLiterals(window, head, position, runEnd, end, literalRun,
                                                 symbols + symbolCount, literalCounts);
            position += passed;
            symbolCount += passed;
            literalRun += passed;
            if (position >= stop)
                break;
        }
        uint32_t distance = 0;
        uint32_t length = 0;
        if (literalRun <= kSkipAfter) {
            const uint32_t depth = waitingLength >= kLazyLength ? 0
                                   : waitingLength >= kGoodLength ? kMaxDepth / 4
                                                                  : kMaxDepth;
            length = search(position, depth, distance);
        } else {
            const uint32_t skipMask = literalRun > 16 * kSkipAfter  ? 15
                                      : literalRun > 4 * kSkipAfter ? 7
                                                                    : 1;
            if ((literalRun & skipMask) == 0)
                length = search(position, kSparseDepth, distance);
            else if (position < hashable)
                length = Probe(window, head, position, end, distance);
        }
        if (waitingLength < kMinMatch || length > waitingLength) {
            const uint32_t literal = window[position - 1];
            symbols[symbolCount++] = literal;
            ++literalCounts[literal];
            ++literalRun;
            waitingLength = length;
            waitingDistance = distance;
            ++position;
        } else {
            symbols[symbolCount++] = waitingDistance << 16 | (waitingLength - kMinMatch);
            ++literalCounts[257 + kSlots.lengthSlot[waitingLength - kMinMatch]];
            ++distanceCounts[DistanceSlot(waitingDistance)];
            literalRun = 0;
            // The match began a byte back; the rest of it goes into the
            // tables unsearched, and the byte after it starts afresh.
            const uint32_t next = position + waitingLength - 1;
            const uint32_t last = std::min(next, hashable);
            for (uint32_t at = position + 1; at < last; ++at)
                insert(at);
            position = next;
            waiting = position < stop;
            if (waiting) {
                waitingLength = search(position, kMaxDepth, waitingDistance);
                ++position;
            }
        }
        if (symbolCount == kBlockSymbols) [[unlikely]] {
            m_symbolCount = symbolCount;
            m_covered = waiting ? position - 1 : position;
            EndBlock();
            symbolCount = 0;
        }
    }
    if (final && waiting) {
        const uint32_t literal = window[position - 1];
        symbols[symbolCount++] = literal;
        ++literalCounts[literal];
        waiting = false;
    }
    m_position = position;
    m_inserted = std::min(position, hashable);
    m_symbolCount = symbolCount;
    m_waiting = waiting;
    m_waitingLength = waitingLength;
    m_waitingDistance = waitingDistance;
    m_covered = waiting ? position - 1 : position;
}

void zebDeflater::PutBits(uint32_t value, uint32_t count)
{
    m_bitBuffer |= uint64_t(value) << m_bitCount;
    m_bitCount += count;
    if (m_bitCount >= 32) {
        const uint32_t word = uint32_t(m_bitBuffer);
        m_out[0] = uint8_t(word);
        m_out[1] = uint8_t(word >> 8);
        m_out[2] = uint8_t(word >> 16);
        m_out[3] = uint8_t(word >> 24);
        m_out += 4;
        m_bitBuffer >>= 32;
        m_bitCount -= 32;
    }
}

void zebDeflater::DrainWholeBytes()
{
    for (; m_bitCount >= 8; m_bitCount -= 8) {
        *m_out++ = uint8_t(m_bitBuffer);
        m_bitBuffer >>= 8;
    }
}

void zebDeflater::AlignToByte()
{
    m_bitCount = (m_bitCount + 7) & ~7u;
    DrainWholeBytes();
}

void zebDeflater::WriteSyncMarker()
{
    PutBits(0, 3);
    AlignToByte();
    const uint8_t marker[] = {0x00, 0x00, 0xFF, 0xFF};
    std::memcpy(m_out, marker, sizeof marker);
    m_out += sizeof marker;
}

void zebDeflater::WriteStored(const uint8_t* data, size_t length)
{
    do {
        const uint32_t part = uint32_t(std::min<size_t>(length, 65535));
        PutBits(0, 3);
        AlignToByte();
        const uint8_t header[] = {uint8_t(part), uint8_t(part >> 8), uint8_t(~part), uint8_t(~part >> 8)};
        std::memcpy(m_out, header, sizeof header);
        std::memcpy(m_out + sizeof header, data, part);
        m_out += sizeof header + part;
        data += part;
        length -= part;
    } while (length > 0);
}

void zebDeflater::WriteSymbols(const zebDeflateCode& literals, const zebDeflateCode& distances)
{
    // The bit state lives in locals here: stores through the output
    // pointer would otherwise make the compiler reload the members.
    uint64_t bitBuffer = m_bitBuffer;
    uint32_t bitCount = m_bitCount;
    uint8_t* out = m_out;
    // Whole bytes go out after every code, written as a word whose tail
    // the next write covers (the output bound leaves room for it): no
    // branch to mispredict.
    auto put = [&](uint64_t value, uint32_t count) {
        bitBuffer |= uint64_t(value) << bitCount;
        bitCount += count;
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out, &bitBuffer, sizeof bitBuffer);
        } else {
            for (uint32_t i = 0; i < 8; ++i)
                out[i] = uint8_t(bitBuffer >> (8 * i));
        }
        out += bitCount / 8;
        bitBuffer >>= bitCount & ~7u;
        bitCount &= 7;
    };
    // The header may leave up to 31 bits waiting: whole bytes out first,
    // so that three literals' 45 bits always fit beside the rest.
    put(0, 0);
    const uint32_t* symbols = m_symbols.get();
    const uint32_t count = m_symbolCount;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t symbol = symbols[i];
        const uint32_t distance = symbol >> 16;
        if (distance == 0) {
            // Three literals in a row, at most 45 bits, go out as one
            // code: where literals are most of the symbols, a new picture,
            // that shortens the chain of shifts on the bit state.
            if (i + 2 < count && (symbols[i + 1] | symbols[i + 2]) < 256) {
                const uint32_t first = literals.lengths[symbol];
                const uint32_t second = literals.lengths[symbols[i + 1]];
                const uint64_t codes = literals.codes[symbol] | uint64_t(literals.codes[symbols[i + 1]]) << first |
                                       uint64_t(literals.codes[symbols[i + 2]]) << (first + second);
                put(codes, first + second + literals.lengths[symbols[i + 2]]);
                i += 2;
                continue;
            }
            put(literals.codes[symbol], literals.lengths[symbol]);
            continue;
        }
        const uint32_t lengthIndex = symbol & 0xFFFF;
        const uint32_t lengthSlot = kSlots.lengthSlot[lengthIndex];
        const uint32_t lengthCode = 257 + lengthSlot;
        const uint32_t lengthBits = literals.lengths[lengthCode];
        put(literals.codes[lengthCode] | (lengthIndex + kMinMatch - kSlots.lengthBase[lengthSlot]) << lengthBits,
            lengthBits + kSlots.lengthExtra[lengthSlot]);
        const uint32_t distanceSlot = DistanceSlot(distance);
        const uint32_t distanceBits = distances.lengths[distanceSlot];
        put(distances.codes[distanceSlot] | (distance - kSlots.distanceBase[distanceSlot]) << distanceBits,
            distanceBits + kSlots.distanceExtra[distanceSlot]);
    }
    put(literals.codes[kEndOfBlock], literals.lengths[kEndOfBlock]);
    m_bitBuffer = bitBuffer;
    m_bitCount = bitCount;
    m_out = out;
}

// The header of a dynamic block: how many of each code's lengths are sent,
// and those lengths as one sequence with runs shortened (16 repeats the
// previous length 3-6 times, 17 and 18 give 3-10 and 11-138 zeros), coded
// with a code of its own.
struct zebDeflateHeader {
    uint32_t literalsSent = 286;
    uint32_t distancesSent = kDistanceCodes;
    uint32_t lengthsSent = kLengthCodes;
    // Each item: its symbol, and above it the value of its extra bits.
    uint16_t items[286 + kDistanceCodes];
    uint32_t itemCount = 0;
    uint32_t lengthCounts[kLengthCodes] = {};
    uint8_t lengthLengths[kLengthCodes] = {};

    static constexpr uint8_t kExtraBits[3] = {2, 3, 7};

    zebDeflateHeader(const zebDeflateCode& literals, const zebDeflateCode& distances)
    {
        while (literalsSent > 257 && literals.lengths[literalsSent - 1] == 0)
            --literalsSent;
        while (distancesSent > 1 && distances.lengths[distancesSent - 1] == 0)
            --distancesSent;
        uint8_t sequence[286 + kDistanceCodes];
        std::memcpy(sequence, literals.lengths, literalsSent);
        std::memcpy(sequence + literalsSent, distances.lengths, distancesSent);
        const uint32_t sequenceLength = literalsSent + distancesSent;
        for (uint32_t i = 0; i < sequenceLength;) {
            uint32_t run = 1;
            while (i + run < sequenceLength && sequence[i + run] == sequence[i])
                ++run;
            AddRun(sequence[i], run);
            i += run;
        }
        zebDeflateCodeLengths(lengthCounts, kLengthCodes, kMaxLengthCodeLength, lengthLengths);
        while (lengthsSent > 4 && lengthLengths[kLengthCodeOrder[lengthsSent - 1]] == 0)
            --lengthsSent;
    }

    void Add(uint32_t symbol, uint32_t extra)
    {
        items[itemCount++] = uint16_t(symbol | extra << 8);
        ++lengthCounts[symbol];
    }

    void AddRun(uint8_t length, uint32_t run)
    {
        if (length == 0) {
            for (; run >= 11; run -= std::min(run, 138u))
                Add(18, std::min(run, 138u) - 11);
            if (run >= 3) {
                Add(17, run - 3);
                run = 0;
            }
        } else {
            Add(length, 0);
            --run;
            for (; run >= 3; run -= std::min(run, 6u))
                Add(16, std::min(run, 6u) - 3);
        }
        for (; run > 0; --run)
            Add(length, 0);
    }

    uint64_t Bits() const
    {
        uint64_t bits = 5 + 5 + 4 + 3 * lengthsSent;
        for (uint32_t symbol = 0; symbol < kLengthCodes; ++symbol)
            bits += uint64_t(lengthCounts[symbol]) * lengthLengths[symbol];
        for (uint32_t symbol = 16; symbol < kLengthCodes; ++symbol)
            bits += uint64_t(lengthCounts[symbol]) * kExtraBits[symbol - 16];
        return bits;
    }
};

namespace {

// Bits of the block's symbols in the given codes, extra bits left out
// (they are the same in every code).
uint64_t SymbolBits(const uint32_t* literalCounts, const uint32_t* distanceCounts, const zebDeflateCode& literals,
                    const zebDeflateCode& distances)
{
    uint64_t bits = 0;
    for (uint32_t symbol = 0; symbol < 286; ++symbol)
        bits += uint64_t(literalCounts[symbol]) * literals.lengths[symbol];
    for (uint32_t slot = 0; slot < kDistanceCodes; ++slot)
        bits += uint64_t(distanceCounts[slot]) * distances.lengths[slot];
    return bits;
}

uint64_t ExtraBits(const uint32_t* literalCounts, const uint32_t* distanceCounts)
{
    uint64_t bits = 0;
    for (uint32_t slot = 0; slot < 29; ++slot)
        bits += uint64_t(literalCounts[257 + slot]) * kSlots.lengthExtra[slot];
    for (uint32_t slot = 0; slot < kDistanceCodes; ++slot)
        bits += uint64_t(distanceCounts[slot]) * kSlots.distanceExtra[slot];
    return bits;
}

}  // namespace

void zebDeflater::WriteDynamicHeader(const zebDeflateHeader& header)
{
    PutBits(header.literalsSent - 257, 5);
    PutBits(header.distancesSent - 1, 5);
    PutBits(header.lengthsSent - 4, 4);
    for (uint32_t i = 0; i < header.lengthsSent; ++i)
        PutBits(header.lengthLengths[kLengthCodeOrder[i]], 3);
    uint16_t lengthCodes[kLengthCodes] = {};
    BuildCodes(header.lengthLengths, kLengthCodes, lengthCodes);
    for (uint32_t i = 0; i < header.itemCount; ++i) {
        const uint32_t symbol = header.items[i] & 0xFF;
        PutBits(lengthCodes[symbol], header.lengthLengths[symbol]);
        if (symbol >= 16)
            PutBits(header.items[i] >> 8, zebDeflateHeader::kExtraBits[symbol - 16]);
    }
}

// Writes the block's symbols in whichever of the three forms is smallest.
void zebDeflater::EndBlock()
{
    if (m_symbolCount == 0)
        return;
    uint32_t* literalCounts = m_literalCounts.get();
    uint32_t* distanceCounts = m_distanceCounts.get();
    literalCounts[kEndOfBlock] = 1;

    zebDeflateCode literals;
    zebDeflateCode distances;
    zebDeflateCodeLengths(literalCounts, 286, kMaxCodeLength, literals.lengths);
    zebDeflateCodeLengths(distanceCounts, kDistanceCodes, kMaxCodeLength, distances.lengths);
    const zebDeflateHeader header(literals, distances);

    const uint64_t extraBits = ExtraBits(literalCounts, distanceCounts);
    const uint64_t dynamicBits =
        3 + header.Bits() + SymbolBits(literalCounts, distanceCounts, literals, distances) + extraBits;
    const uint64_t fixedBits =
        3 + SymbolBits(literalCounts, distanceCounts, Fixed().literals, Fixed().distances) + extraBits;
    // Stored needs the block's bytes, which a slide may have moved out.
    uint64_t storedBits = UINT64_MAX;
    const size_t rawLength = m_blockStart >= 0 ? size_t(m_covered - m_blockStart) : 0;
    if (m_blockStart >= 0) {
        const uint64_t parts = std::max<uint64_t>(1, (rawLength + 65534) / 65535);
        // The first header's bits and padding, then whole bytes.
        storedBits = 3 + ((8 - (m_bitCount + 3) % 8) % 8) + 32 + (parts - 1) * 40 + uint64_t(rawLength) * 8;
    }

    if (storedBits <= fixedBits && storedBits <= dynamicBits) {
        WriteStored(m_window.get() + m_blockStart, rawLength);
    } else if (fixedBits <= dynamicBits) {
        PutBits(1 << 1, 3);
        WriteSymbols(Fixed().literals, Fixed().distances);
    } else {
        PutBits(2 << 1, 3);
        WriteDynamicHeader(header);
        literals.Build(286);
        distances.Build(kDistanceCodes);
        WriteSymbols(literals, distances);
    }

    std::fill_n(literalCounts, kLiteralCodes, 0u);
    std::fill_n(distanceCounts, kDistanceCodes, 0u);
    m_symbolCount = 0;
    m_blockStart = m_covered;
}
