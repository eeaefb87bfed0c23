// Encoding 7's compression streams against zlib's own inflate: pieces that
// each inflate whole at their sync flush, a new stream after a reset, and
// no partial output when the room is short.
#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "encoding/zebstreamcompressor.h"

namespace {

// Gradient-like residuals: small values around zero, with runs of zeros.
std::vector<uint8_t> Residuals(size_t length, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i)
        data[i] = (i / 700) % 3 == 0 ? 0 : uint8_t(int(random() % 13) - 6);
    return data;
}

// A viewer's side of one stream: one inflater for as long as the stream.
class Reader {
public:
    Reader() { EXPECT_EQ(inflateInit(&m_stream), Z_OK); }
    ~Reader() { inflateEnd(&m_stream); }
    // "" when compressed inflates to exactly expected, with nothing left over.
    std::string Read(const std::vector<uint8_t>& compressed, const std::vector<uint8_t>& expected)
    {
        std::vector<uint8_t> out(expected.size() + 16);
        m_stream.next_in = const_cast<uint8_t*>(compressed.data());
        m_stream.avail_in = uInt(compressed.size());
        m_stream.next_out = out.data();
        m_stream.avail_out = uInt(out.size());
        const int result = inflate(&m_stream, Z_SYNC_FLUSH);
        if (result != Z_OK)
            return "inflate: " + std::to_string(result);
        if (m_stream.avail_in != 0)
            return "input left";
        out.resize(out.size() - m_stream.avail_out);
        return out == expected ? "" : "different bytes";
    }

private:
    z_stream m_stream = {};
};

}  // namespace

// Each kind at each level, grainy and smooth pieces in turn (zlib changes
// its strategy between them), across a reset.
TEST(TightStreams, EveryKindInflatesPieceByPieceAndAfterAReset)
{
    for (int stream = 0; stream < 4; ++stream)
        for (const int level : {-1, 0, 1, 5, 9})
            for (const int bitsPerPixel : {8, 32}) {
                SCOPED_TRACE("stream " + std::to_string(stream) + " level " + std::to_string(level) + " bpp " +
                             std::to_string(bitsPerPixel));
                for (int reset = 0; reset < 2; ++reset) {
                    std::unique_ptr<zebStreamCompressor> compressor = zebMakeTightStream(stream, level, bitsPerPixel);
                    ASSERT_TRUE(compressor);
                    Reader reader;
                    // Pieces that refer back to earlier ones, a long one past the
                    // window, and a tiny one.
                    const std::vector<uint8_t> first = Residuals(5000, 1);
                    std::vector<uint8_t> second = Residuals(70000, 2);
                    second.insert(second.begin(), first.begin(), first.begin() + 3000);
                    const std::vector<uint8_t> pieces[] = {first, second, Residuals(13, 3), first, second};
                    bool grainy = false;
                    for (const auto& piece : pieces) {
                        compressor->SetGrainy(grainy = !grainy);
                        std::vector<uint8_t> out(piece.size() + piece.size() / 64 + 64);
                        const size_t written = compressor->Compress(piece.data(), piece.size(), out.data(), out.size());
                        ASSERT_GT(written, 0u);
                        out.resize(written);
                        ASSERT_EQ(reader.Read(out, piece), "");
                    }
                }
            }
}

// The deflater's worst case is larger than zlib's: with less room than it
// needs it writes elsewhere first, and fails whole when the output does not
// fit. zlib fails too, rather than cut the flush short.
TEST(TightStreams, ShortRoomFailsWithoutPartialOutput)
{
    std::mt19937 random(9);
    std::vector<uint8_t> noise(20000);
    for (uint8_t& byte : noise)
        byte = uint8_t(random());
    zebDeflaterStream stream;
    std::vector<uint8_t> out(noise.size() + 400, 0xAA);
    const size_t written = stream.Compress(noise.data(), noise.size(), out.data(), out.size());
    ASSERT_GT(written, noise.size());
    out.resize(written);
    Reader reader;
    EXPECT_EQ(reader.Read(out, noise), "");

    zebDeflaterStream deflater;
    std::vector<uint8_t> small(1000, 0xAA);
    EXPECT_EQ(deflater.Compress(noise.data(), noise.size(), small.data(), small.size()), 0u);
    EXPECT_EQ(small, std::vector<uint8_t>(1000, 0xAA));
    zebZlibStream zlib(6);
    EXPECT_EQ(zlib.Compress(noise.data(), noise.size(), small.data(), small.size()), 0u);
}
