// The extended clipboard messages: ServerCutText and ClientCutText whose
// length, read as signed, is negative. The payload starts with a flags word
// (formats in the low 16 bits, one action in the high byte); capabilities
// add one size limit per format listed, and a provide adds one zlib stream
// that holds each listed format as a size and its bytes. Text is UTF-8 with
// CR LF line ends and a terminating NUL. Pure compute: no I/O.
//
//   clipmsg::Message message;
//   if (clipmsg::Parse(payload.data(), payload.size(), limit, message) != clipmsg::Fault::None) close();
//   socket.Send(clipmsg::BuildProvide(clipmsg::ServerCutText, &text));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace clipmsg {

// The pseudo-encoding a viewer lists to take these messages.
constexpr int32_t PseudoEncoding = int32_t(0xC0A1E5CE);

constexpr uint8_t ServerCutText = 3;
constexpr uint8_t ClientCutText = 6;

constexpr uint32_t FormatText = 0x00000001;
constexpr uint32_t FormatMask = 0x0000FFFF;
constexpr uint32_t ActionCaps = 0x01000000;
constexpr uint32_t ActionRequest = 0x02000000;
constexpr uint32_t ActionPeek = 0x04000000;
constexpr uint32_t ActionNotify = 0x08000000;
constexpr uint32_t ActionProvide = 0x10000000;
constexpr uint32_t ActionMask = 0xFF000000;
constexpr int FormatCount = 16;

struct Message {
    uint32_t flags = 0;
    // Capabilities: the size limit of each format (index = bit), 0 where
    // none was given.
    std::array<uint32_t, FormatCount> limits{};
    // Provide: the text format's bytes, up to its NUL (line ends as sent),
    // when the provide held that format.
    std::optional<std::string> text;
};

enum class Fault {
    None,
    Truncated,   // shorter than its flags say
    TooLarge,    // a size beyond what this side accepts
    BadStream,   // not one complete zlib stream
};
const char* FaultName(Fault fault);

// The largest payload worth reading when text of at most textLimit bytes is
// accepted (a compressed stream may be a little larger than its contents).
size_t MaxPayload(uint32_t textLimit);

// Reads one payload (the bytes after the length). A provide's text may hold
// at most textLimit bytes, NUL included; sizes are checked before anything
// is allocated for them, and inflating stops once more than every accepted
// size together would come out.
Fault Parse(const uint8_t* payload, size_t size, uint32_t textLimit, Message& message);

// Whole messages, header included, for either direction (type 3 or 6).
std::vector<uint8_t> BuildCaps(uint8_t type, uint32_t flags, const std::array<uint32_t, FormatCount>& limits);
std::vector<uint8_t> BuildFlags(uint8_t type, uint32_t flags);
// A provide of the text (CR LF line ends, a NUL is added), or of no format
// at all when text is null.
std::vector<uint8_t> BuildProvide(uint8_t type, const std::string* text);

}  // namespace clipmsg
