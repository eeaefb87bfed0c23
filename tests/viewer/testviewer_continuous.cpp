// The test viewer's side of continuous updates and fences, from the public
// protocol: EnableContinuousUpdates, fences in both directions, and the
// server's fence requests answered as a viewer must answer them.
#include "tests/viewer/testviewer.h"

namespace viewer {

namespace {

constexpr uint8_t EnableContinuousUpdatesMessage = 150;
constexpr uint8_t FenceMessage = 248;
constexpr size_t MaxFencePayload = 64;

void Put16(std::vector<uint8_t>& out, int value) {
    out.push_back(uint8_t(value >> 8));
    out.push_back(uint8_t(value));
}

void Put32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

uint32_t Get32(const uint8_t* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

}  // namespace

bool TestViewer::EnableContinuousUpdates(bool enable, int x, int y, int width, int height) {
    std::vector<uint8_t> message{EnableContinuousUpdatesMessage, uint8_t(enable ? 1 : 0)};
    Put16(message, x);
    Put16(message, y);
    Put16(message, width);
    Put16(message, height);
    return SendAll(message.data(), message.size());
}

bool TestViewer::SendFence(uint32_t flags, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> message{FenceMessage, 0, 0, 0};
    Put32(message, flags);
    message.push_back(uint8_t(payload.size()));
    message.insert(message.end(), payload.begin(), payload.end());
    return SendAll(message.data(), message.size());
}

// A request is answered with its payload and the flags this viewer
// honours: everything before it has been read (BlockBefore), and nothing
// after it is read before the answer is written (BlockAfter). SyncNext
// means nothing to a viewer, which sends the server no pixels.
bool TestViewer::ReadFence() {
    uint8_t header[8];
    if (!ReadExact(header, sizeof header)) return false;
    CheckPadding(header, 3);
    Fence fence;
    fence.flags = Get32(header + 3);
    const size_t length = header[7];
    if (length > MaxFencePayload) return Fail("fence payload of " + std::to_string(length) + " bytes");
    fence.payload.resize(length);
    if (length != 0 && !ReadExact(fence.payload.data(), length)) return false;
    m_counters.fences.push_back(fence);
    if ((fence.flags & FenceRequest) == 0 || !m_answerFences) return true;
    return SendFence(fence.flags & (FenceBlockBefore | FenceBlockAfter), fence.payload);
}

}  // namespace viewer
