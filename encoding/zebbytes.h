// Word-at-a-time byte comparisons for the framebuffer, the scroll search and
// the deflater's match search: plain buffers in, positions out, no platform
// calls. Loads go through memcpy, so any alignment will do.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint64_t Load64(const uint8_t* bytes) {
    uint64_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Where in a word of eight bytes its first and last nonzero byte lie, in
// memory order.
inline size_t FirstNonzeroByte(uint64_t word) {
    return size_t(std::endian::native == std::endian::little ? std::countr_zero(word) : std::countl_zero(word)) / 8;
}
inline size_t LastNonzeroByte(uint64_t word) {
    return 7 - size_t(std::endian::native == std::endian::little ? std::countl_zero(word) : std::countr_zero(word)) / 8;
}

// The first of the `length` bytes where a and b differ, or length. Four
// words at a time, as most runs compared are long and equal.
inline size_t FirstDifference(const uint8_t* a, const uint8_t* b, size_t length) {
    size_t i = 0;
    for (; i + 32 <= length; i += 32) {
        const uint64_t d0 = Load64(a + i) ^ Load64(b + i), d1 = Load64(a + i + 8) ^ Load64(b + i + 8);
        const uint64_t d2 = Load64(a + i + 16) ^ Load64(b + i + 16), d3 = Load64(a + i + 24) ^ Load64(b + i + 24);
        if ((d0 | d1 | d2 | d3) != 0)
            break;
    }
    for (; i + 8 <= length; i += 8)
        if (const uint64_t differ = Load64(a + i) ^ Load64(b + i))
            return i + FirstNonzeroByte(differ);
    for (; i < length; ++i)
        if (a[i] != b[i])
            return i;
    return length;
}

// One past the last byte in [from, length) where a and b differ, or from.
inline size_t EndOfDifference(const uint8_t* a, const uint8_t* b, size_t from, size_t length) {
    size_t end = length;
    for (; end >= from + 8; end -= 8)
        if (const uint64_t differ = Load64(a + end - 8) ^ Load64(b + end - 8))
            return end - 8 + LastNonzeroByte(differ) + 1;
    for (; end > from; --end)
        if (a[end - 1] != b[end - 1])
            return end;
    return from;
}

// Compares one row of blocks of a and b, block i covering the bytes
// [start(i), start(i + 1)). Blocks known(i) to differ already are skipped;
// the others are compared in runs from one known block to the next, one
// memcmp each (it streams fastest), and mark(i) is called for every block
// of a run that differs.
template <typename Start, typename Known, typename Mark>
void MarkDifferingBlocks(const uint8_t* a, const uint8_t* b, size_t blocks, Start start, Known known, Mark mark) {
    for (size_t block = 0; block < blocks;) {
        if (known(block)) {
            ++block;
            continue;
        }
        size_t end = block + 1;
        while (end < blocks && !known(end))
            ++end;
        const size_t from = start(block), to = start(end);
        if (std::memcmp(a + from, b + from, to - from) == 0) {
            block = end;
            continue;
        }
        // Where memcmp stopped, the difference is near.
        const size_t differs = from + FirstDifference(a + from, b + from, to - from);
        while (start(block + 1) <= differs)
            ++block;
        mark(block);
        ++block;
    }
}

// The first pixel from pixel on (before end) that is not value, or end.
// Runs of a flat background are long, so they are compared 16 bytes at a
// time while that much is left. Pixels of 1, 2 or 4 bytes.
template <typename Pixel>
const Pixel* FirstPixelOtherThan(const Pixel* pixel, const Pixel* end, Pixel value) {
    constexpr size_t perWord = 8 / sizeof(Pixel);
    uint64_t pattern = value;
    for (size_t i = 1; i < perWord; ++i)
        pattern = pattern << (8 * sizeof(Pixel)) | value;
    while (size_t(end - pixel) >= 2 * perWord) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pixel);
        const uint64_t first = Load64(bytes) ^ pattern;
        const uint64_t second = Load64(bytes + 8) ^ pattern;
        if ((first | second) != 0) {
            const size_t byte = first != 0 ? FirstNonzeroByte(first) : 8 + FirstNonzeroByte(second);
            return pixel + byte / sizeof(Pixel);
        }
        pixel += 2 * perWord;
    }
    while (pixel < end && *pixel == value)
        ++pixel;
    return pixel;
}
