// The test viewer's side of screens that change size: the desktop-size
// pseudo-rectangles and the SetDesktopSize message, from the public protocol.
#include "tests/viewer/testviewer.h"

namespace viewer {

namespace {

uint16_t Get16(const uint8_t* bytes) { return uint16_t(bytes[0] << 8 | bytes[1]); }

uint32_t Get32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

void Put16(std::vector<uint8_t>& out, int value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

}  // namespace

bool TestViewer::ReadDesktopSize(int x, int y, int width, int height, int32_t encoding) {
    Counters::DesktopSize size{encoding, x, y, width, height, {}};
    if (encoding == EncodingExtendedDesktopSize) {
        uint8_t header[4];
        if (!ReadExact(header, sizeof header)) return false;
        CheckPadding(header + 1, 3);
        for (int i = 0; i < header[0]; ++i) {
            uint8_t in[16];
            if (!ReadExact(in, sizeof in)) return false;
            size.screens.push_back(Screen{Get32(in), Get16(in + 4), Get16(in + 6), Get16(in + 8), Get16(in + 10),
                                          Get32(in + 12)});
        }
    }
    // A failed request leaves the framebuffer as it is; any other size is
    // the framebuffer's from now on, with nothing of the old picture kept.
    if (width != m_decoder.Width() || height != m_decoder.Height()) m_decoder.Resize(width, height);
    m_counters.desktopSizes.push_back(std::move(size));
    return true;
}

bool TestViewer::SetDesktopSize(int width, int height, const std::vector<Screen>& screens) {
    std::vector<uint8_t> message{251, 0};
    Put16(message, width);
    Put16(message, height);
    message.push_back(uint8_t(screens.size()));
    message.push_back(0);
    for (const Screen& screen : screens) {
        Put32(message, screen.id);
        Put16(message, screen.x);
        Put16(message, screen.y);
        Put16(message, screen.width);
        Put16(message, screen.height);
        Put32(message, screen.flags);
    }
    return SendAll(message.data(), message.size());
}

}  // namespace viewer
