#include "tests/viewer/viewerpointer.h"

namespace viewer {

namespace {

bool ReadBits(ByteSource& in, int width, int height, std::vector<bool>& bits) {
    const size_t rowBytes = size_t(width + 7) / 8;
    std::vector<uint8_t> bytes(rowBytes * size_t(height));
    if (!bytes.empty() && !in.Read(bytes.data(), bytes.size())) return false;
    bits.assign(size_t(width) * height, false);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column)
            bits[size_t(row) * width + column] = (bytes[size_t(row) * rowBytes + column / 8] >> (7 - column % 8)) & 1;
    return true;
}

}  // namespace

bool ViewerPointer::Decode(int rectX, int rectY, int rectWidth, int rectHeight, int32_t encoding,
                           const RfbDecoder& decoder, ByteSource& in, std::string& error) {
    if (encoding == EncodingPointerPosition) {
        if (rectWidth != 0 || rectHeight != 0) {
            error = "pointer position with a size";
            return false;
        }
        x = rectX, y = rectY;
        ++positions;
        return true;
    }
    if (rectWidth > 1024 || rectHeight > 1024) {
        error = "pointer shape of " + std::to_string(rectWidth) + "x" + std::to_string(rectHeight);
        return false;
    }
    if ((rectWidth == 0) != (rectHeight == 0) || (rectWidth > 0 && (rectX >= rectWidth || rectY >= rectHeight))) {
        error = "pointer shape with its hot spot outside";
        return false;
    }
    const size_t count = size_t(rectWidth) * rectHeight;
    std::vector<uint32_t> colours(count), sent;
    std::vector<bool> shown;
    if (encoding == EncodingCursorWithMask) {
        const int bytes = decoder.Format().BytesPerPixel();
        std::vector<uint8_t> raw(count * bytes);
        if (!raw.empty() && !in.Read(raw.data(), raw.size())) return false;
        sent.resize(count);
        for (size_t i = 0; i < count; ++i) {
            uint32_t value = 0;
            for (int b = 0; b < bytes; ++b) {
                const uint32_t byte = raw[i * bytes + b];
                value |= decoder.Format().bigEndian ? byte << (8 * (bytes - 1 - b)) : byte << (8 * b);
            }
            sent[i] = value;
            colours[i] = decoder.ToRgb(value);
        }
    } else {
        uint8_t pair[6] = {};
        std::vector<bool> bitmap;
        if (count > 0 && (!in.Read(pair, sizeof pair) || !ReadBits(in, rectWidth, rectHeight, bitmap))) return false;
        const uint32_t foreground = uint32_t(pair[0]) << 16 | uint32_t(pair[1]) << 8 | pair[2];
        const uint32_t background = uint32_t(pair[3]) << 16 | uint32_t(pair[4]) << 8 | pair[5];
        for (size_t i = 0; i < count; ++i) colours[i] = bitmap[i] ? foreground : background;
    }
    if (!ReadBits(in, rectWidth, rectHeight, shown)) return false;
    shapeEncoding = encoding;
    hotX = rectX, hotY = rectY, width = rectWidth, height = rectHeight;
    rgb = std::move(colours);
    values = std::move(sent);
    mask = std::move(shown);
    ++shapes;
    return true;
}

}  // namespace viewer
