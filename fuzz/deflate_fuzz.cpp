// The streaming deflater against zlib's inflate: data split into calls,
// some of them sync-flushed, on one stream, perhaps after history set from
// outside. At every flush the reader must have exactly the data so far;
// at the end, all of it. Every output goes into room of exactly the bound
// the deflater gave, so that AddressSanitizer catches a write past it.
//
// Input: a flags byte (bit 0: history, bit 1: data tiled past the window,
// bit 2: copies of the tile differ), a history length byte (x 256), eight
// split bytes used in turn (bit 7: flush; the rest a length, x 2048 when
// tiled), then the data, whose first bytes are the history.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoding/zebdeflate.h"
#include "tests/support/streaminflater.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const std::string& what)
{
    fprintf(stderr, "==fuzz== %s\n", what.c_str());
    fflush(stderr);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 10)
        return 0;
    const uint8_t flags = data[0];
    const uint8_t* splits = data + 2;
    Bytes input(data + 10, data + size);
    Bytes history;
    if (flags & 1) {
        const size_t length = std::min(input.size(), size_t(data[1]) * 256 + 1);
        history.assign(input.begin(), input.begin() + ptrdiff_t(length));
        input.erase(input.begin(), input.begin() + ptrdiff_t(length));
    }
    const bool tiled = (flags & 2) != 0 && !input.empty();
    if (tiled) {
        const Bytes tile = input;
        for (uint8_t copy = 1; input.size() < 150000; ++copy)
            for (const uint8_t byte : tile)
                input.push_back((flags & 4) ? uint8_t(byte ^ copy) : byte);
    }

    // One deflater for all inputs, reset for each, as a ZlibPiece is.
    static zebDeflater deflater;
    deflater.Reset();
    if (!deflater.SetHistory(history.data(), history.size()))
        Fail("history refused after a reset");
    StreamInflater reader(StreamInflater::Raw);
    if (!history.empty() &&
        !reader.SetHistory(history.size() > 32768 ? Bytes(history.end() - 32768, history.end()) : history))
        Fail(reader.Error());
    Bytes read;
    size_t offset = 0;
    for (size_t call = 0; offset < input.size() || call == 0; ++call) {
        const uint8_t split = splits[call % 8];
        size_t length = std::min(input.size() - offset, size_t(split & 0x7F) * (tiled ? 2048 : 1));
        // Every eighth call takes a part of the data at least, so that it
        // ends within a few thousand calls.
        if (call % 8 == 7)
            length = std::min(input.size() - offset, std::max(length, input.size() / 512 + 1));
        const bool flush = (split & 0x80) != 0 || offset + length == input.size();
        Bytes out(deflater.Bound(length));
        out.resize(deflater.Compress(input.data() + offset, length, out.data(), flush));
        offset += length;
        const size_t checked = read.size();
        if (!reader.Read(out, read))
            Fail(reader.Error());
        if (read.size() > offset || !std::equal(read.begin() + ptrdiff_t(checked), read.end(),
                                                input.begin() + ptrdiff_t(checked)))
            Fail("output does not give the start of the input");
        if (flush && read.size() != offset)
            Fail("flushed output does not give all the input so far");
    }
    if (read.size() != input.size())
        Fail("output does not give all the input");
    return 0;
}
