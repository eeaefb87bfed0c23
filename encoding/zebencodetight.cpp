// Encoding 7 (Tight): fill, palette, gradient, copy and JPEG pieces over
// four zlib streams.
#include "encoding/zebencodetight.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/zeblog.h"

namespace {

enum : uint8_t {
    ControlFill = 0x80,
    ControlJpeg = 0x90,
    ControlFilter = 0x40,
    FilterPaletteId = 1,
    FilterGradientId = 2,
};

enum Stream { CopyStream = 0, BitmapStream = 1, PaletteStream = 2, GradientStream = 3 };

// Filtered data shorter than this goes uncompressed and without a length.
constexpr size_t MinToCompress = 12;
// Room a piece's header, control, filter and palette take at most.
constexpr uint32_t PieceOverhead = rfbRectHeaderSize + 3 + 256 * 4 + 3;

// JPEG quality for each quality level: the low levels for slow links,
// the top ones close to the picture.
constexpr std::array<int, 10> QualityForLevel = {15, 25, 35, 45, 55, 65, 75, 82, 90, 95};

// Deflate's worst case for length bytes with a sync flush behind them.
size_t DeflateBound(size_t length) { return length + length / 64 + 64; }

void PutCompactLength(std::vector<uint8_t>& out, size_t length) {
    out.push_back(uint8_t((length & 0x7F) | (length > 0x7F ? 0x80 : 0)));
    if (length > 0x7F) {
        out.push_back(uint8_t(((length >> 7) & 0x7F) | (length > 0x3FFF ? 0x80 : 0)));
        if (length > 0x3FFF)
            out.push_back(uint8_t(length >> 14));
    }
}

// A component field of a true-colour pixel.
struct Field {
    int shift;
    uint32_t max;
    uint32_t Of(uint32_t value) const { return (value >> shift) & max; }
};

bool AllOnes(uint32_t max) { return max != 0 && (max & (max + 1)) == 0; }

std::array<Field, 3> FieldsOf(const PixelFormat& f) {
    return {Field{f.redShift, f.redMax}, Field{f.greenShift, f.greenMax}, Field{f.blueShift, f.blueMax}};
}

}  // namespace

// What the scan of a piece found: its colours when there are at most 256
// (in order of appearance, with each pixel's index), and how many pixels
// differ from their left neighbour.
struct zebEncodeTight::Analysis {
    static constexpr int Slots = 1024;
    std::vector<uint32_t> colours;
    std::vector<uint8_t> indices;
    bool manyColours = false;
    // Pixels that differ from their left neighbour (the last of the row
    // above for the first of a row), in blocks of Block x Block pixels.
    static constexpr int Block = 32;
    int blocksAcross = 0;
    std::vector<int> blockChanges;
};

// The piece output: bytes written into the client buffer, never beyond
// its room.
class zebEncodeTight::Output {
public:
    Output(uint8_t* start, size_t room) : m_start(start), m_room(room) {}
    bool Put(const uint8_t* bytes, size_t length) {
        if (length > m_room - m_length)
            return false;
        std::memcpy(m_start + m_length, bytes, length);
        m_length += length;
        return true;
    }
    bool Put(const std::vector<uint8_t>& bytes) { return Put(bytes.data(), bytes.size()); }
    uint8_t* Next() const { return m_start + m_length; }
    size_t Left() const { return m_room - m_length; }
    void Advance(size_t length) { m_length += length; }
    size_t Length() const { return m_length; }
    void Rewind(size_t length) { m_length = length; }

private:
    uint8_t* m_start;
    size_t m_room;
    size_t m_length = 0;
};

zebEncodeTight::zebEncodeTight() = default;

zebEncodeTight::~zebEncodeTight() = default;

void zebEncodeTight::SetOptions(const zebEncodingOptions& options) { m_options = options; }

void zebEncodeTight::TakeLossyRects(std::vector<Rect>& rects) {
    rects.insert(rects.end(), m_lossy.begin(), m_lossy.end());
    m_lossy.clear();
}

int zebEncodeTight::JpegQuality() const {
    if (!m_options.JpegAllowed())
        return 0;
    if (m_options.fineQuality >= 0)
        return std::max(1, m_options.fineQuality);
    return QualityForLevel[size_t(m_options.qualityLevel)];
}

// Pieces depend on the geometry alone, since they are counted before their
// pixels are at hand. For a viewer that may get JPEG they are narrower, so
// that a picture in a window is sent as JPEG in pieces apart from the text
// around it; each JPEG piece costs its tables (about 600 bytes) more.
std::vector<Rect> zebEncodeTight::Split(const Rect& rect) const {
    std::vector<Rect> pieces;
    const int width = std::min(rect.width(), m_options.JpegAllowed() ? JpegPieceWidth : MaxWidth);
    if (width <= 0 || rect.height() <= 0)
        return pieces;
    int rows = std::max(1, MaxPixels / width);
    // Whole JPEG blocks wherever the rectangle allows.
    if (rows >= 16)
        rows -= rows % 16;
    for (int y = rect.y1; y < rect.y2; y += rows)
        for (int x = rect.x1; x < rect.x2; x += width)
            pieces.push_back(Rect(x, y, std::min(x + width, rect.x2), std::min(y + rows, rect.y2)));
    return pieces;
}

uint32_t zebEncodeTight::PieceBound(const Rect& piece) const {
    return PieceOverhead + uint32_t(DeflateBound(size_t(piece.area()) * 4));
}

uint32_t zebEncodeTight::BufferSizeFor(int width, int height) {
    uint32_t bound = 0;
    for (const Rect& piece : Split(Rect(0, 0, width, height)))
        bound += PieceBound(piece);
    return bound;
}

uint32_t zebEncodeTight::CountRects(const Rect& rect) { return uint32_t(Split(rect).size()); }

uint32_t zebEncodeTight::EncodeRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect) {
    const size_t room = std::min<size_t>(WorstCaseFor(rect.width(), rect.height()), m_destinationCapacity);
    Output out(destination, room);
    const bool jpeg = JpegUsable();
    for (const Rect& piece : Split(rect)) {
        if (!EncodePiece(source, piece, jpeg, out)) {
            // The streams may hold input the viewer never saw: they start
            // again, and tell the viewer so, on their next use.
            for (auto& stream : m_streams)
                stream.reset();
            theLog.Print(0, "zebencodetight : rectangle did not fit its buffer\n");
            return 0;
        }
    }
    return uint32_t(out.Length());
}

// A viewer's pixel of 32 bits, depth 24 and 8 bits a colour travels as
// 3 bytes: red, green, blue.
bool zebEncodeTight::ThreeBytePixels() const {
    const PixelFormat& f = m_targetFormat;
    return f.trueColour && f.bitsPerPixel == 32 && f.depth == 24 && f.redMax == 255 && f.greenMax == 255 &&
           f.blueMax == 255;
}

void zebEncodeTight::WritePixel(uint32_t value, std::vector<uint8_t>& data) const {
    const PixelFormat& f = m_targetFormat;
    if (ThreeBytePixels()) {
        data.push_back(uint8_t(value >> f.redShift));
        data.push_back(uint8_t(value >> f.greenShift));
        data.push_back(uint8_t(value >> f.blueShift));
        return;
    }
    const int bytes = f.bitsPerPixel / 8;
    for (int i = 0; i < bytes; ++i)
        data.push_back(uint8_t(value >> (f.bigEndian ? 8 * (bytes - 1 - i) : 8 * i)));
}

void zebEncodeTight::ReadValues(const zebPixelSource& source, const Rect& piece) {
    const int bytes = m_targetFormat.bitsPerPixel / 8;
    const size_t area = size_t(piece.area());
    // The translation may write a few bytes past the last pixel.
    m_translated.resize(area * bytes + 4);
    TranslateRect(source, m_translated.data(), piece);
    m_values.resize(area);
    const uint8_t* in = m_translated.data();
    const bool swap = bool(m_targetFormat.bigEndian) != (std::endian::native == std::endian::big);
    switch (bytes) {
    case 4:
        for (size_t i = 0; i < area; ++i) {
            uint32_t value;
            std::memcpy(&value, in + i * 4, 4);
            m_values[i] = swap ? __builtin_bswap32(value) : value;
        }
        break;
    case 2:
        for (size_t i = 0; i < area; ++i) {
            uint16_t value;
            std::memcpy(&value, in + i * 2, 2);
            m_values[i] = swap ? __builtin_bswap16(value) : value;
        }
        break;
    default:
        std::copy(in, in + area, m_values.begin());
    }
}

// Counts colours up to 257 in an open-addressed table; runs of one colour,
// the common case on a desktop, cost one comparison a pixel.
void zebEncodeTight::Analyse(int width, int height, Analysis& analysis) {
    std::array<uint32_t, Analysis::Slots> keys{};
    std::array<uint16_t, Analysis::Slots> slots{};  // colour index + 1; 0 = empty
    analysis.colours.clear();
    analysis.indices.resize(size_t(width) * height);
    analysis.blocksAcross = (width + Analysis::Block - 1) / Analysis::Block;
    analysis.blockChanges.assign(size_t(analysis.blocksAcross) * ((height + Analysis::Block - 1) / Analysis::Block), 0);
    uint32_t previous = m_values[0];
    uint8_t previousIndex = 0;
    // The colour's index, or false once there are more than 256.
    const auto index = [&](uint32_t value, uint8_t& found) {
        size_t slot = (value * 2654435761u) >> 22;
        while (slots[slot] != 0 && keys[slot] != value)
            slot = (slot + 1) % Analysis::Slots;
        if (slots[slot] == 0) {
            if (analysis.colours.size() == 256)
                return false;
            analysis.colours.push_back(value);
            keys[slot] = value;
            slots[slot] = uint16_t(analysis.colours.size());
        }
        found = uint8_t(slots[slot] - 1);
        return true;
    };
    for (int y = 0; y < height; ++y) {
        int* blockRow = &analysis.blockChanges[size_t(y / Analysis::Block) * analysis.blocksAcross];
        const size_t rowStart = size_t(y) * width;
        for (int x = 0; x < width; ++x) {
            const size_t i = rowStart + x;
            const uint32_t value = m_values[i];
            if (value != previous || i == 0) {
                blockRow[x / Analysis::Block] += i > 0;
                previous = value;
                if (!analysis.manyColours && !index(value, previousIndex))
                    analysis.manyColours = true;
            }
            analysis.indices[i] = previousIndex;
        }
    }
}

// JPEG needs a quality from the viewer and pixels it can rebuild from RGB.
bool zebEncodeTight::JpegUsable() {
    if (!m_options.JpegAllowed() || m_losslessOnly)
        return false;
    const PixelFormat& f = m_remoteFormat;
    if (f.trueColour && (f.bitsPerPixel == 16 || f.bitsPerPixel == 32))
        return true;
    if (!m_jpegRefusalLogged)
        theLog.Print(8, "zebencodetight : the viewer listed a JPEG quality but its pixels are %s of %d bits; "
                        "lossless only\n", f.trueColour ? "true colour" : "colour-map entries", f.bitsPerPixel);
    m_jpegRefusalLogged = true;
    return false;
}

// Text and flat areas repeat their left neighbour most of the time, even
// when anti-aliasing gives them many colours; photographs seldom do. A piece
// goes as JPEG when at least half of its 32 x 32 blocks look so and the rest
// are quiet: flat, or crossed by a few edges only, as a logo, a border or
// the flat part beside a picture is. One block of text, whose glyphs make
// many sharp edges, keeps the whole piece lossless, so that text beside a
// picture is never sent with it.
bool zebEncodeTight::PhotoLike(const Analysis& analysis, int width, int height) const {
    if (!analysis.manyColours || width * height < 256)
        return false;
    size_t photoBlocks = 0;
    for (size_t block = 0; block < analysis.blockChanges.size(); ++block) {
        const int bx = int(block % size_t(analysis.blocksAcross)) * Analysis::Block;
        const int by = int(block / size_t(analysis.blocksAcross)) * Analysis::Block;
        const Rect area(bx, by, std::min(bx + Analysis::Block, width), std::min(by + Analysis::Block, height));
        const int changes = analysis.blockChanges[block];
        if (changes * 2 > area.area())
            ++photoBlocks;
        else if (changes * 16 > area.area() && !FewEdges(area, width))
            return false;
    }
    return photoBlocks * 2 >= analysis.blockChanges.size();
}

// At most two sharp steps (a quarter of a channel's range or more) from a
// pixel to its left neighbour per row of the block of the piece in hand.
bool zebEncodeTight::FewEdges(const Rect& block, int width) const {
    const std::array<Field, 3> fields = FieldsOf(m_targetFormat);
    int edges = 0;
    const int allowed = 2 * block.height();
    for (int y = block.y1; y < block.y2; ++y)
        for (int x = std::max(1, block.x1); x < block.x2; ++x) {
            const uint32_t here = m_values[size_t(y) * width + x], left = m_values[size_t(y) * width + x - 1];
            if (here == left)
                continue;
            for (const Field& field : fields) {
                const int step = std::abs(int(field.Of(here)) - int(field.Of(left)));
                if (uint32_t(step) * 4 >= field.max + 1) {
                    if (++edges > allowed)
                        return false;
                    break;
                }
            }
        }
    return true;
}

bool zebEncodeTight::EncodePiece(const zebPixelSource& source, const Rect& piece, bool jpeg, Output& out) {
    uint8_t header[rfbRectHeaderSize];
    WriteRectHeader(header, piece, rfbEncodingTight);
    if (!out.Put(header, sizeof header))
        return false;
    ReadValues(source, piece);
    const int width = piece.width(), height = piece.height(), area = piece.area();
    Analysis analysis;
    Analyse(width, height, analysis);
    if (!analysis.manyColours && analysis.colours.size() == 1)
        return WriteFill(out);
    if (jpeg && PhotoLike(analysis, width, height) && WriteJpeg(piece, out))
        return true;
    m_head.clear();
    m_data.clear();
    if (!analysis.manyColours && analysis.colours.size() == 2)
        FilterBitmap(analysis, width, height);
    else if (!analysis.manyColours && m_targetFormat.bitsPerPixel > 8)
        FilterPalette(analysis, area);
    else if (analysis.manyColours && GradientPays(width, height))
        FilterGradient(width, height);
    else
        FilterCopy(area);
    return Compress(out);
}

// The reset bits of stream's first use by this encoder; the stream starts.
uint8_t zebEncodeTight::TakeResets(int stream) {
    if (m_streams[stream])
        return 0;
    m_streams[stream] = zebMakeTightStream(stream, m_options.compressLevel, m_targetFormat.bitsPerPixel);
    if (!m_streams[stream])
        return 0xFF;
    return uint8_t(1 << stream);
}

bool zebEncodeTight::WriteFill(Output& out) {
    std::vector<uint8_t> fill = {ControlFill};
    WritePixel(m_values[0], fill);
    ++m_chosen.fill;
    return out.Put(fill);
}

void zebEncodeTight::WritePaletteHeader(const Analysis& analysis, std::vector<uint8_t>& data) const {
    data.push_back(uint8_t(analysis.colours.size() - 1));
    for (uint32_t colour : analysis.colours)
        WritePixel(colour, data);
}

// The first colour met is index 0: set bits are the other colour.
void zebEncodeTight::FilterBitmap(const Analysis& analysis, int width, int height) {
    m_head = {uint8_t(BitmapStream << 4 | ControlFilter), FilterPaletteId};
    WritePaletteHeader(analysis, m_head);
    const size_t rowBytes = size_t(width + 7) / 8;
    m_data.assign(rowBytes * height, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (analysis.indices[size_t(y) * width + x] != 0)
                m_data[size_t(y) * rowBytes + x / 8] |= uint8_t(0x80 >> (x % 8));
    ++m_chosen.bitmap;
}

void zebEncodeTight::FilterPalette(const Analysis& analysis, int area) {
    m_head = {uint8_t(PaletteStream << 4 | ControlFilter), FilterPaletteId};
    WritePaletteHeader(analysis, m_head);
    m_data.assign(analysis.indices.begin(), analysis.indices.begin() + area);
    ++m_chosen.palette;
}

// Copy is the filter a basic rectangle without a filter byte has.
void zebEncodeTight::FilterCopy(int area) {
    m_head = {uint8_t(CopyStream << 4)};
    if (ThreeBytePixels()) {
        for (int i = 0; i < area; ++i)
            WritePixel(m_values[size_t(i)], m_data);
    } else {
        const size_t bytes = size_t(area) * (m_targetFormat.bitsPerPixel / 8);
        m_data.insert(m_data.end(), m_translated.begin(), m_translated.begin() + bytes);
    }
    ++m_chosen.copy;
}

namespace {

// The gradient filter's prediction for every component of a pixel: left +
// above - above-left, held within the component's range; the rows above
// and left of the piece count as zero.
template <typename Emit>
void Gradient(const std::vector<uint32_t>& values, int width, int height, const std::array<Field, 3>& fields,
              Emit&& emit) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const size_t i = size_t(y) * width + x;
            uint32_t residual = 0;
            for (const Field& field : fields) {
                const int left = x > 0 ? int(field.Of(values[i - 1])) : 0;
                const int above = y > 0 ? int(field.Of(values[i - width])) : 0;
                const int corner = x > 0 && y > 0 ? int(field.Of(values[i - width - 1])) : 0;
                const int predicted = std::clamp(left + above - corner, 0, int(field.max));
                residual |= (uint32_t(int(field.Of(values[i])) - predicted) & field.max) << field.shift;
            }
            emit(residual);
        }
}

}  // namespace

// Gradient only for true colour of 16 or 32 bits whose fields are whole
// bit runs (the residuals wrap at the field's size), and only where it
// predicts well: small residuals, as smooth pictures give, deflate better
// than the pixels themselves.
bool zebEncodeTight::GradientPays(int width, int height) {
    const PixelFormat& f = m_targetFormat;
    if (!f.trueColour || f.bitsPerPixel < 16 || !AllOnes(f.redMax) || !AllOnes(f.greenMax) || !AllOnes(f.blueMax))
        return false;
    const std::array<Field, 3> fields = FieldsOf(f);
    uint64_t small = 0;
    Gradient(m_values, width, height, fields, [&](uint32_t residual) {
        bool near = true;
        for (const Field& field : fields) {
            const uint32_t r = field.Of(residual);
            near = near && std::min(r, field.max + 1 - r) <= (field.max + 1) / 8;
        }
        small += near;
    });
    return small * 4 >= uint64_t(width) * height * 3;
}

// Residuals of a smooth picture are nearly all 0 and 1 either way, and
// repeat in long patterns that matches find; a photograph's grain spreads
// them wider, and then only their runs (flat areas) are worth a match.
void zebEncodeTight::FilterGradient(int width, int height) {
    m_head = {uint8_t(GradientStream << 4 | ControlFilter), FilterGradientId};
    const std::array<Field, 3> fields = FieldsOf(m_targetFormat);
    uint64_t tiny = 0;
    Gradient(m_values, width, height, fields, [&](uint32_t residual) {
        for (const Field& field : fields) {
            const uint32_t r = field.Of(residual);
            tiny += r <= 1 || r == field.max;
        }
        WritePixel(residual, m_data);
    });
    m_grainy = tiny * 10 < uint64_t(width) * height * 3 * 9;
    ++m_chosen.gradient;
}

// Writes m_head (the control byte, whose bits 4-5 name the stream, and the
// filter's bytes) and m_data, compressed when long enough. The control
// byte gains the stream's reset bit on its first use.
bool zebEncodeTight::Compress(Output& out) {
    const size_t length = m_data.size();
    if (length < MinToCompress)
        return out.Put(m_head) && out.Put(m_data);
    const int stream = (m_head[0] >> 4) & 3;
    if (m_streamTap)
        m_streamTap(stream, m_data.data(), length, stream == GradientStream && m_grainy);
    const uint8_t resets = TakeResets(stream);
    if (resets == 0xFF)
        return false;
    std::vector<uint8_t>& head = m_head;
    head[0] |= resets;
    // Deflated behind the room of the longest compact length, then moved
    // up to the length it turns out to need.
    const size_t headAt = out.Length();
    if (!out.Put(head) || out.Left() < 3)
        return false;
    uint8_t* place = out.Next() + 3;
    if (stream == GradientStream)
        m_streams[stream]->SetGrainy(m_grainy);
    const size_t compressed = m_streams[stream]->Compress(m_data.data(), length, place, out.Left() - 3);
    if (compressed == 0) {
        out.Rewind(headAt);
        return false;
    }
    std::vector<uint8_t> lengthBytes;
    PutCompactLength(lengthBytes, compressed);
    std::memmove(out.Next() + lengthBytes.size(), place, compressed);
    std::memcpy(out.Next(), lengthBytes.data(), lengthBytes.size());
    out.Advance(lengthBytes.size() + compressed);
    return true;
}

bool zebEncodeTight::WriteJpeg(const Rect& piece, Output& out) {
    const int width = piece.width(), height = piece.height();
    const PixelFormat& f = m_targetFormat;
    const std::array<Field, 3> fields = FieldsOf(f);
    const size_t area = size_t(width) * height;
    m_rgb.resize(area * 3);
    for (size_t i = 0; i < area; ++i)
        for (int c = 0; c < 3; ++c) {
            const uint32_t max = fields[size_t(c)].max;
            m_rgb[i * 3 + c] = uint8_t((fields[size_t(c)].Of(m_values[i]) * 255 + max / 2) / max);
        }
    zebSubsampling subsampling = m_options.qualityLevel >= 8   ? zebSubsampling::None
                                 : m_options.qualityLevel >= 6 ? zebSubsampling::TwoX
                                                               : zebSubsampling::FourX;
    if (m_options.subsampling >= 0)
        subsampling = zebSubsampling(m_options.subsampling);
    if (!m_jpeg.Compress(m_rgb.data(), width, height, JpegQuality(), subsampling, m_jpegData))
        return false;
    // A JPEG larger than the piece's lossless worst case would take the room
    // of the pieces after it: the piece goes lossless then.
    std::vector<uint8_t> head = {ControlJpeg};
    PutCompactLength(head, m_jpegData.size());
    if (head.size() + m_jpegData.size() > PieceBound(piece) - rfbRectHeaderSize)
        return false;
    out.Put(head);
    out.Put(m_jpegData);
    ++m_chosen.jpeg;
    m_lossy.push_back(piece);
    return true;
}
