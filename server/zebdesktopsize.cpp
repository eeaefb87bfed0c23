// The desktop-size messages: building the pseudo-rectangles and judging a
// viewer's request.
#include "server/zebdesktopsize.h"

#include <algorithm>

#include "encoding/rfbbytes.h"

namespace {

using rfbbytes::Get16;
using rfbbytes::Get32;
using rfbbytes::Put16;
using rfbbytes::Put32;

constexpr size_t UpdateHeader = 4;
constexpr size_t RectHeader = 12;
// At most 255 screens travel: the count is one byte.
constexpr size_t MaxScreens = 255;

void PutRect(uint8_t* out, unsigned x, unsigned y, unsigned width, unsigned height, int32_t encoding) {
    Put16(out, x);
    Put16(out + 2, y);
    Put16(out + 4, width);
    Put16(out + 6, height);
    Put32(out + 8, uint32_t(encoding));
}

void PutScreens(std::vector<uint8_t>& message, const std::vector<ScreenArea>& areas) {
    const size_t count = std::min(areas.size(), MaxScreens);
    const size_t start = message.size();
    message.resize(start + 4 + count * zebSizeScreenBytes, 0);
    uint8_t* out = message.data() + start;
    out[0] = uint8_t(count);
    out += 4;
    for (size_t i = 0; i < count; ++i, out += zebSizeScreenBytes) {
        const ScreenArea& area = areas[i];
        Put32(out, area.id);
        Put16(out + 4, uint32_t(area.x));
        Put16(out + 6, uint32_t(area.y));
        Put16(out + 8, uint32_t(area.width));
        Put16(out + 10, uint32_t(area.height));
        Put32(out + 12, 0);
    }
}

}  // namespace

zebSizeListing zebSizeListing::Scan(const uint8_t* list, size_t count) {
    zebSizeListing listing;
    for (size_t i = 0; i < count; ++i) {
        const int32_t encoding = int32_t(Get32(list + i * 4));
        if (encoding == rfbEncodingDesktopSize) listing.simple = true;
        if (encoding == rfbEncodingExtendedDesktopSize) listing.extended = true;
    }
    return listing;
}

std::vector<uint8_t> zebSizeUpdate(const zebSizeListing& listing, const zebSizeAnswer& answer,
                                   const ScreenLayout& layout) {
    if (!listing.Any()) return {};
    std::vector<uint8_t> message(UpdateHeader + RectHeader, 0);
    Put16(message.data() + 2, 1);
    const unsigned width = unsigned(layout.width), height = unsigned(layout.height);
    if (!listing.extended) {
        PutRect(message.data() + UpdateHeader, 0, 0, width, height, rfbEncodingDesktopSize);
        return message;
    }
    PutRect(message.data() + UpdateHeader, unsigned(answer.reason), unsigned(answer.status), width, height,
            rfbEncodingExtendedDesktopSize);
    PutScreens(message, layout.areas);
    return message;
}

size_t zebSizeRequestScreens(const uint8_t* header) { return header[5]; }

zebSizeRequest zebParseSizeRequest(const uint8_t* header, const uint8_t* screens) {
    zebSizeRequest request;
    request.width = Get16(header + 1);
    request.height = Get16(header + 3);
    const size_t count = zebSizeRequestScreens(header);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* in = screens + i * zebSizeScreenBytes;
        request.screens.push_back(ScreenArea{Get32(in), Get16(in + 4), Get16(in + 6), Get16(in + 8), Get16(in + 10)});
    }
    return request;
}

bool zebSizeRequestMatches(const zebSizeRequest& request, const ScreenLayout& current) {
    return request.width == current.width && request.height == current.height && request.screens == current.areas;
}

zebSizeStatus zebCheckSizeRequest(const zebSizeRequest& request, const ScreenLayout& current) {
    if (zebSizeRequestMatches(request, current)) return zebSizeStatus::Done;
    if (request.width <= 0 || request.height <= 0 || request.screens.size() != 1)
        return zebSizeStatus::InvalidLayout;
    if (current.maxWidth > 0 && (request.width > current.maxWidth || request.height > current.maxHeight))
        return zebSizeStatus::InvalidLayout;
    const ScreenArea& screen = request.screens.front();
    if (screen.width <= 0 || screen.height <= 0 || screen.x + screen.width > request.width ||
        screen.y + screen.height > request.height)
        return zebSizeStatus::InvalidLayout;
    return zebSizeStatus::Done;
}
