// zebEncodeTight: encoding 7 (Tight). Each rectangle is cut into pieces of
// at most MaxWidth pixels across (JpegPieceWidth when JPEG is allowed) and
// about MaxPixels pixels, and each piece is sent in the form that suits its
// pixels:
//   - one colour: a fill;
//   - two colours: the palette filter's bitmap, 1 bit per pixel;
//   - 3 to 256 colours: the palette filter, 1 byte per pixel;
//   - more, photo-like (few pixels equal to their left neighbour in at
//     least half of its 32 x 32 blocks, and no block of text), for a
//     true-colour viewer of 16 or 32 bits that listed a quality level: JPEG;
//   - otherwise the gradient filter where it predicts the pixels well, or
//     the pixels as they are.
// Filtered data goes through one of four zlib streams (0 copy, 1 bitmap,
// 2 palette, 3 gradient) that last as long as this encoder
// (zebstreamcompressor.h: zlib, or our deflater for a 32-bit viewer's copy
// data). A new encoder tells the viewer to reset each stream the first time
// it uses it, so the encoder manager may make a new one whenever the viewer
// chooses again.
//
// All but JPEG are lossless: the viewer ends up with exactly the pixels
// the translation gives, as with ZRLE.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "encoding/zebencoder.h"
#include "encoding/zebencodingoptions.h"
#include "encoding/zebjpeg.h"
#include "encoding/zebstreamcompressor.h"

class zebEncodeTight : public zebEncoder {
public:
    static constexpr int MaxWidth = 2048;
    static constexpr int JpegPieceWidth = 512;
    static constexpr int MaxPixels = 65536;
    static constexpr int Streams = 4;

    // How often each form was chosen, for tests and benchmarks.
    struct Choices {
        uint64_t fill = 0, bitmap = 0, palette = 0, copy = 0, gradient = 0, jpeg = 0;
    };

    zebEncodeTight();
    ~zebEncodeTight() override;

    void SetOptions(const zebEncodingOptions& options) override;
    void SetLosslessOnly(bool on) override { m_losslessOnly = on; }
    void TakeLossyRects(std::vector<Rect>& rects) override;
    uint32_t BufferSizeFor(int width, int height) override;
    uint32_t CountRects(const Rect& rect) override;
    uint32_t EncodeRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect) override;

    // The pieces rect is sent as, in order.
    std::vector<Rect> Split(const Rect& rect) const;
    const Choices& Chosen() const { return m_chosen; }
    // Sees what each stream is given to compress, for benchmarks that
    // weigh compressors on the data the streams really get.
    // grainy: the piece's residuals have a grain (zebStreamCompressor::SetGrainy).
    using StreamTap = std::function<void(int stream, const uint8_t* data, size_t length, bool grainy)>;
    void SetStreamTap(StreamTap tap) { m_streamTap = std::move(tap); }
    // The JPEG quality (1..100) pieces are sent at, or 0 for none.
    int JpegQuality() const;

private:
    struct Analysis;
    class Output;

    uint32_t PieceBound(const Rect& piece) const;
    bool EncodePiece(const zebPixelSource& source, const Rect& piece, bool jpeg, Output& out);
    void ReadValues(const zebPixelSource& source, const Rect& piece);
    void Analyse(int width, int height, Analysis& analysis);
    bool JpegUsable();
    bool PhotoLike(const Analysis& analysis, int width, int height) const;
    bool FewEdges(const Rect& block, int width) const;
    bool GradientPays(int width, int height);

    bool WriteFill(Output& out);
    bool WriteJpeg(const Rect& piece, Output& out);
    // The filters: each sets m_head and m_data for Compress.
    void FilterBitmap(const Analysis& analysis, int width, int height);
    void FilterPalette(const Analysis& analysis, int area);
    void FilterCopy(int area);
    void FilterGradient(int width, int height);
    void WritePixel(uint32_t value, std::vector<uint8_t>& data) const;
    void WritePaletteHeader(const Analysis& analysis, std::vector<uint8_t>& data) const;
    bool Compress(Output& out);
    uint8_t TakeResets(int stream);
    bool ThreeBytePixels() const;

    zebEncodingOptions m_options;
    std::unique_ptr<zebStreamCompressor> m_streams[Streams];
    zebJpegCompressor m_jpeg;
    bool m_jpegRefusalLogged = false;
    // The piece in hand: viewer pixels as sent, and as numbers.
    std::vector<uint8_t> m_translated;
    std::vector<uint32_t> m_values;
    // A filtered piece before compression: its control and filter bytes,
    // and its data.
    std::vector<uint8_t> m_head;
    std::vector<uint8_t> m_data;
    // The gradient filter's residuals of the piece in hand have a grain.
    bool m_grainy = false;
    std::vector<uint8_t> m_rgb;
    std::vector<uint8_t> m_jpegData;
    Choices m_chosen;
    bool m_losslessOnly = false;
    std::vector<Rect> m_lossy;
    StreamTap m_streamTap;
};
