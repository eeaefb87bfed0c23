// Streaming raw deflate (RFC 1951) for a stream whose reader never reaches
// its end: one compressed stream across any number of calls, with a 32 KB
// history, sync flushes, and history that the reader already holds put in
// from outside. No block is ever marked final. Matches reach back at most
// 32,506 bytes, as zlib's do, which leaves the window room to slide.
//
//   zebDeflater deflater;
//   std::vector<uint8_t> out(deflater.Bound(length));
//   out.resize(deflater.Compress(data, length, out.data(), true));
//
// On ZRLE tile data it is about 1.5 to 6 times as fast as zlib at its
// default level for output within a third of a percent of zlib's: hash
// chains over 4 bytes with a table of the last place of each 3 bytes, lazy
// matching, long runs of literals (a new picture) passed over with few
// positions put into the tables, and per block the smallest of stored,
// fixed and dynamic Huffman coding. About 360 KB per deflater; one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// A Huffman code of a block (its lengths and bit-reversed codes), and the
// header that sends a dynamic block's codes.
struct zebDeflateCode;
struct zebDeflateHeader;

class zebDeflater {
public:
    zebDeflater();
    ~zebDeflater();
    zebDeflater(const zebDeflater&) = delete;
    zebDeflater& operator=(const zebDeflater&) = delete;

    // The most that Compress may write for length more bytes, counting
    // what the deflater already holds and a sync flush.
    size_t Bound(size_t length) const;
    // The same for a deflater that holds nothing: new, reset or flushed.
    static size_t BoundWhenEmpty(size_t length);

    // Compresses length bytes into out, which has room for Bound(length)
    // bytes, and returns the bytes written. Without a flush, some input
    // and up to 7 bits of output may wait inside for the next call. A
    // sync flush ends the output on a byte boundary after an empty stored
    // block, so that a reader can inflate all input so far.
    size_t Compress(const uint8_t* data, size_t length, uint8_t* out, bool flush);

    // Bytes that the reader holds next in its history without their being
    // in this output (the last 32 KB count), to be referred back to from
    // now on. Only at a flush point (or new, or reset); returns false,
    // doing nothing, when input or bits are waiting.
    bool SetHistory(const uint8_t* data, size_t length);

    // Starts a new stream with no history.
    void Reset();

private:
    void Process(bool final);
    uint32_t InsertUpTo(uint32_t position);
    void Slide();
    template <typename AfterEach>
    void AppendAll(const uint8_t* data, size_t length, AfterEach afterEach);

    void EndBlock();
    void WriteStored(const uint8_t* data, size_t length);
    void WriteDynamicHeader(const zebDeflateHeader& header);
    void WriteSymbols(const zebDeflateCode& literals, const zebDeflateCode& distances);
    void WriteSyncMarker();

    void PutBits(uint32_t value, uint32_t count);
    void AlignToByte();
    void DrainWholeBytes();

    std::unique_ptr<uint8_t[]> m_window;
    std::unique_ptr<uint16_t[]> m_head;
    std::unique_ptr<uint16_t[]> m_head3;
    std::unique_ptr<uint16_t[]> m_previous;
    std::unique_ptr<uint32_t[]> m_symbols;
    std::unique_ptr<uint32_t[]> m_literalCounts;
    std::unique_ptr<uint32_t[]> m_distanceCounts;

    // Window positions: m_position is the next byte to code, m_end the end
    // of the input, m_inserted the first position not yet in the hash
    // tables, m_covered the end of what the block's symbols code, and
    // m_blockStart its start (below zero once the window slid past it).
    uint32_t m_position = 0;
    uint32_t m_end = 0;
    uint32_t m_inserted = 0;
    uint32_t m_covered = 0;
    int64_t m_blockStart = 0;
    uint32_t m_symbolCount = 0;

    // The match found at m_position - 1, waiting for a look one byte on.
    bool m_waiting = false;
    uint32_t m_waitingLength = 0;
    uint32_t m_waitingDistance = 0;

    uint64_t m_bitBuffer = 0;
    uint32_t m_bitCount = 0;
    uint8_t* m_out = nullptr;
    // Nothing was compressed since the last sync marker.
    bool m_atMarker = false;
};

// Code lengths of at most limit bits (limit 15 at most) for the symbols
// whose counts are not zero, at most 288 of them: the most frequent take
// the shortest, and the code is complete, a lone symbol given a partner.
// Every block's codes come from here.
void zebDeflateCodeLengths(const uint32_t* counts, uint32_t symbols, uint32_t limit, uint8_t* lengths);
