// The test viewer's extended clipboard, written from the public protocol:
// cut-text messages whose length, as a signed number, is negative carry a
// flags word (formats in the low 16 bits, the action in the top byte), then
// per format either a size limit (caps) or, inside one zlib stream, a size
// and the data (provide). Text is UTF-8, CR LF, with a terminating NUL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace viewer {

constexpr int32_t EncodingExtendedClipboard = int32_t(0xC0A1E5CE);

namespace clip {
constexpr uint32_t Text = 1u << 0;
constexpr uint32_t Rtf = 1u << 1;
constexpr uint32_t Html = 1u << 2;
constexpr uint32_t Caps = 1u << 24;
constexpr uint32_t Request = 1u << 25;
constexpr uint32_t Peek = 1u << 26;
constexpr uint32_t Notify = 1u << 27;
constexpr uint32_t Provide = 1u << 28;
}  // namespace clip

// One extended message from the server, as the viewer read it.
struct ClipboardMessage {
    uint32_t flags = 0;
    std::vector<uint32_t> limits;     // caps: one per format bit, in bit order
    std::optional<std::string> text;  // provide: the text format, NUL dropped
    size_t payloadBytes = 0;          // on the wire, after the length
};

// Decodes a payload; false with a reason when it does not follow the format.
bool DecodeClipboardPayload(const std::vector<uint8_t>& payload, ClipboardMessage& message, std::string& error);

// Whole client messages (type 6, negative length).
std::vector<uint8_t> ClipboardFlagsMessage(uint32_t flags, const std::vector<uint32_t>& limits = {});
// A provide whose stream holds the given bytes as they are (sizes included),
// for crafted contents.
std::vector<uint8_t> ClipboardProvideRaw(uint32_t flags, const std::vector<uint8_t>& contents);
// A well-formed provide of one text.
std::vector<uint8_t> ClipboardProvideText(const std::string& text);

}  // namespace viewer
