// The streaming deflater, read back with zlib's inflate as a viewer does.
#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "encoding/rdroutstream.h"
#include "encoding/rdrzliboutstream.h"
#include "encoding/zebdeflate.h"
#include "tests/support/streaminflater.h"

namespace {

using Bytes = std::vector<uint8_t>;

// All that one flushed piece gives, which must be all of it.
Bytes Inflate(StreamInflater& inflater, const Bytes& compressed)
{
    Bytes out;
    EXPECT_TRUE(inflater.Read(compressed, out)) << inflater.Error();
    return out;
}

// Output of one call, in room of exactly the bound the deflater gave, so
// that AddressSanitizer sees a write past it.
Bytes Compress(zebDeflater& deflater, const Bytes& input, bool flush, size_t from = 0, size_t length = SIZE_MAX)
{
    length = std::min(length, input.size() - from);
    Bytes out(deflater.Bound(length));
    out.resize(deflater.Compress(input.data() + from, length, out.data(), flush));
    return out;
}

Bytes Random(size_t length, uint32_t seed)
{
    std::mt19937 generator(seed);
    Bytes bytes(length);
    for (uint8_t& byte : bytes)
        byte = uint8_t(generator());
    return bytes;
}

// Random bytes in which a block of period bytes repeats.
Bytes Repeating(size_t period, size_t length, uint32_t seed)
{
    const Bytes block = Random(period, seed);
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = block[i % period];
    return bytes;
}

// Copies of exactly the given lengths of earlier bytes, each between
// random bytes that end it.
Bytes CopiesOfLengths(std::initializer_list<size_t> lengths)
{
    Bytes bytes = Random(1000, 7);
    std::mt19937 generator(8);
    for (const size_t length : lengths) {
        const size_t from = generator() % 500;
        for (size_t i = 0; i < length; ++i)
            bytes.push_back(bytes[from + i]);
        const Bytes gap = Random(40, uint32_t(length));
        bytes.insert(bytes.end(), gap.begin(), gap.end());
    }
    return bytes;
}

// Bytes of very skewed frequencies, so that codes of all lengths up to the
// longest follow each other, after headers that end anywhere in a byte.
Bytes Skewed(size_t length, uint32_t seed)
{
    std::mt19937 generator(seed);
    Bytes bytes(length);
    for (uint8_t& byte : bytes)
        byte = uint8_t(std::countr_zero(generator() | 1u << 30) * 8 + generator() % 8);
    return bytes;
}

// Tile-data-like bytes: runs, repeated three-byte pixels and noise.
Bytes Mixed(size_t length, uint32_t seed)
{
    std::mt19937 generator(seed);
    Bytes bytes;
    while (bytes.size() < length) {
        const uint32_t kind = generator() % 4;
        const size_t count = 1 + generator() % 300;
        if (kind == 0) {
            bytes.insert(bytes.end(), count, uint8_t(generator()));
        } else if (kind == 1 && bytes.size() > 3000) {
            const size_t from = bytes.size() - 1 - generator() % 3000;
            for (size_t i = 0; i < count; ++i)
                bytes.push_back(bytes[from + i]);
        } else if (kind == 2) {
            const uint32_t pixel = generator();
            for (size_t i = 0; i < count; ++i)
                for (int b = 0; b < 3; ++b)
                    bytes.push_back(uint8_t(pixel >> (8 * b) ^ ((i % 5 == 0) ? b : 0)));
        } else {
            for (size_t i = 0; i < count; ++i)
                bytes.push_back(uint8_t(generator()));
        }
    }
    bytes.resize(length);
    return bytes;
}

struct Case {
    std::string name;
    Bytes input;
};

std::vector<Case> Inputs()
{
    Bytes atDistance32K = Random(32768, 3);
    atDistance32K.insert(atDistance32K.end(), atDistance32K.begin(), atDistance32K.end());
    atDistance32K.push_back(1);
    return {
        {"empty", {}},
        {"one byte", {42}},
        {"random", Random(100000, 1)},
        {"long run", Bytes(300000, 0xAB)},
        {"repeats at distance 1", Repeating(1, 1000, 2)},
        {"repeats at distance 32768", atDistance32K},
        {"repeats at distance 32767", Repeating(32767, 100000, 4)},
        {"match lengths around 3 and 258", CopiesOfLengths({3, 4, 5, 256, 257, 258, 259, 260, 516, 3})},
        {"many blocks of mixed data", Mixed(2000000, 5)},
    };
}

TEST(ZebDeflater, EachInputRoundTripsInOneFlushedCall)
{
    for (const Case& test : Inputs()) {
        zebDeflater deflater;
        StreamInflater inflater(StreamInflater::Raw);
        const Bytes compressed = Compress(deflater, test.input, true);
        EXPECT_EQ(Inflate(inflater, compressed), test.input) << test.name;
        ASSERT_GE(compressed.size(), 4u) << test.name;
        EXPECT_EQ(Bytes(compressed.end() - 4, compressed.end()), (Bytes{0x00, 0x00, 0xFF, 0xFF})) << test.name;
    }
}

// The compressor finds what there is to find: no more than zlib's default
// level needs, give or take a little.
TEST(ZebDeflater, CompressesAboutAsWellAsZlib)
{
    for (const Case& test : Inputs()) {
        if (test.input.size() < 1000)
            continue;
        zebDeflater deflater;
        const size_t ours = Compress(deflater, test.input, true).size();
        uLongf theirs = compressBound(uLong(test.input.size()));
        Bytes zlibOut(theirs);
        ASSERT_EQ(compress2(zlibOut.data(), &theirs, test.input.data(), uLong(test.input.size()), 6), Z_OK);
        EXPECT_LE(double(ours), double(theirs) * 1.02 + 16) << test.name;
    }
}

// Calls of every size, unflushed ones among them, on one stream: at each
// sync flush the reader has all input so far.
TEST(ZebDeflater, EverySyncFlushLetsTheReaderInflateAllInputSoFar)
{
    for (const Case& test : Inputs()) {
        zebDeflater deflater;
        StreamInflater inflater(StreamInflater::Raw);
        std::mt19937 generator(9);
        Bytes read;
        Bytes pending;
        size_t offset = 0;
        int call = 0;
        do {
            const size_t length = std::min<size_t>(test.input.size() - offset, generator() % 70000);
            const bool flush = ++call % 3 != 0;
            pending = Compress(deflater, test.input, flush, offset, length);
            offset += length;
            const Bytes got = Inflate(inflater, pending);
            read.insert(read.end(), got.begin(), got.end());
            if (flush) {
                ASSERT_EQ(read, Bytes(test.input.begin(), test.input.begin() + ptrdiff_t(offset))) << test.name;
            }
        } while (offset < test.input.size());
        const Bytes last = Compress(deflater, test.input, true, offset, 0);
        const Bytes got = Inflate(inflater, last);
        read.insert(read.end(), got.begin(), got.end());
        EXPECT_EQ(read, test.input) << test.name;
    }
}

// Deep in a long run of literals most positions stay out of the tables; a
// later copy of part of the run is found all the same, at every offset
// against the positions that went in, and at every depth of the run.
TEST(ZebDeflater, CopyOfALongRunOfLiteralsIsFoundAtEveryOffset)
{
    const Bytes run = Random(6000, 15);
    zebDeflater alone;
    const size_t runOnly = Compress(alone, run, true).size();
    for (const size_t start : {100, 300, 2000}) {
        for (size_t offset = 0; offset < 16; ++offset) {
            Bytes input = run;
            input.insert(input.end(), run.begin() + ptrdiff_t(start + offset),
                         run.begin() + ptrdiff_t(start + offset + 500));
            zebDeflater deflater;
            const Bytes compressed = Compress(deflater, input, true);
            EXPECT_LT(compressed.size(), runOnly + 100) << "copy from " << start + offset;
            StreamInflater inflater(StreamInflater::Raw);
            EXPECT_EQ(Inflate(inflater, compressed), input) << "copy from " << start + offset;
        }
    }
}

// Each flushed call a block of its own that opens with three bytes seen
// nowhere else, whose codes are the longest, right after headers that
// leave anything from 0 to 31 bits waiting.
TEST(ZebDeflater, LongestCodesRightAfterABlockHeaderRoundTrip)
{
    zebDeflater deflater;
    StreamInflater inflater(StreamInflater::Raw);
    for (uint32_t call = 0; call < 64; ++call) {
        Bytes input = {253, 254, 255};
        const Bytes common = Skewed(8000 + 101 * call, call);
        input.insert(input.end(), common.begin(), common.end());
        EXPECT_EQ(Inflate(inflater, Compress(deflater, input, true)), input) << "call " << call;
    }
}

TEST(ZebDeflater, FlushWithNothingNewAddsNothing)
{
    zebDeflater deflater;
    const Bytes input = Random(100, 10);
    const Bytes first = Compress(deflater, input, true);
    EXPECT_TRUE(Compress(deflater, input, true, 0, 0).empty());
    zebDeflater fresh;
    EXPECT_EQ(Compress(fresh, input, true, 0, 0), (Bytes{0x00, 0x00, 0x00, 0xFF, 0xFF}));
}

TEST(ZebDeflater, HistoryFromOutsideIsReferredTo)
{
    const Bytes history = Random(40000, 11);
    // Only the last 32 KB count; the input repeats the last 20 KB of them.
    const Bytes input(history.end() - 20000, history.end());
    zebDeflater deflater;
    ASSERT_TRUE(deflater.SetHistory(history.data(), history.size()));
    const Bytes compressed = Compress(deflater, input, true);
    EXPECT_LT(compressed.size(), 200u);
    StreamInflater inflater(StreamInflater::Raw);
    ASSERT_TRUE(inflater.SetHistory(Bytes(history.end() - 32768, history.end()))) << inflater.Error();
    EXPECT_EQ(Inflate(inflater, compressed), input);
}

TEST(ZebDeflater, HistoryIsRefusedWhileInputWaits)
{
    zebDeflater deflater;
    const Bytes input = Random(5000, 12);
    Compress(deflater, input, false);
    EXPECT_FALSE(deflater.SetHistory(input.data(), input.size()));
    Compress(deflater, input, true, 0, 0);
    EXPECT_TRUE(deflater.SetHistory(input.data(), input.size()));
}

// As ZRLE splits a rectangle: the stream deflates the first half, a piece
// the second apart with the first as history, and the stream goes on
// after the piece's output, referring back into both.
TEST(ZebDeflater, PieceDeflatedApartContinuesTheStream)
{
    const Bytes first = Mixed(50000, 13);
    Bytes second(first.begin() + 10000, first.begin() + 30000);
    const Bytes tail = Mixed(5000, 14);
    second.insert(second.end(), tail.begin(), tail.end());
    Bytes third(second.begin() + 100, second.begin() + 20100);
    rdr::MemOutStream sink;
    rdr::ZlibOutStream stream(&sink, 4096);
    stream.WriteFlushed(first.data(), first.size());
    rdr::ZlibPiece piece;
    Bytes pieceOut(piece.Bound(second.size()));
    pieceOut.resize(piece.Deflate(first.data(), first.size(), second.data(), second.size(), pieceOut.data()));
    sink.putBytes(pieceOut.data(), pieceOut.size());
    stream.AppendHistory(second.data(), second.size());
    stream.putBytes(third.data(), third.size());
    stream.flushOut();
    EXPECT_EQ(stream.totalLength(), first.size() + second.size() + third.size());

    z_stream reader{};
    ASSERT_EQ(inflateInit(&reader), Z_OK);
    Bytes out(first.size() + second.size() + third.size() + 1);
    reader.next_in = const_cast<uint8_t*>(sink.data());
    reader.avail_in = uInt(sink.length());
    reader.next_out = out.data();
    reader.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&reader, Z_SYNC_FLUSH), Z_OK) << (reader.msg ? reader.msg : "");
    EXPECT_EQ(reader.avail_in, 0u);
    out.resize(out.size() - reader.avail_out);
    inflateEnd(&reader);
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    expected.insert(expected.end(), third.begin(), third.end());
    EXPECT_EQ(out, expected);
    // The third part repeats the second: it costs next to nothing.
    EXPECT_LT(sink.length(), first.size());
}

// Skewed counts (Fibonacci's need a depth of one per symbol) are where a
// code outgrows the limit; the cut must leave a complete code within it.
TEST(ZebDeflater, CodeLengthsStayWithinTheLimitAndMakeACompleteCode)
{
    auto fibonacci = [](size_t symbols) {
        std::vector<uint32_t> counts(symbols);
        uint32_t a = 1, b = 1;
        for (uint32_t& count : counts) {
            count = a;
            a = std::exchange(b, a + b);
        }
        return counts;
    };
    std::mt19937 random(7);
    std::vector<uint32_t> scattered(286);
    for (uint32_t& count : scattered)
        count = random() % 3 == 0 ? 0 : 1u << (random() % 20);
    std::vector<uint32_t> oneDominant(288, 1);
    oneDominant[100] = 1u << 30;
    const struct {
        const char* name;
        std::vector<uint32_t> counts;
        uint32_t limit;
    } cases[] = {
        {"Fibonacci, 30 literals", fibonacci(30), 15},
        {"Fibonacci, 19 code lengths", fibonacci(19), 7},
        {"scattered powers of two", scattered, 15},
        {"one symbol dominates 288", oneDominant, 15},
        {"two symbols", {0, 5, 0, 9}, 15},
        {"one symbol", {0, 0, 4}, 7},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> lengths(c.counts.size(), 99);
        zebDeflateCodeLengths(c.counts.data(), uint32_t(c.counts.size()), c.limit, lengths.data());
        uint64_t kraft = 0;
        for (size_t i = 0; i < c.counts.size(); ++i) {
            EXPECT_LE(lengths[i], c.limit) << c.name << ", symbol " << i;
            if (c.counts[i] != 0) {
                EXPECT_GT(lengths[i], 0) << c.name << ", symbol " << i;
            }
            if (lengths[i] != 0) kraft += uint64_t(1) << (c.limit - lengths[i]);
            for (size_t j = 0; j < c.counts.size(); ++j) {
                if (c.counts[i] > c.counts[j] && c.counts[j] != 0) {
                    EXPECT_LE(lengths[i], lengths[j]) << c.name << ", symbols " << i << " and " << j;
                }
            }
        }
        EXPECT_EQ(kraft, uint64_t(1) << c.limit) << c.name << ": the code is not complete";
    }
}

}  // namespace
