// The desktop-size messages of viewers that follow a screen whose size
// changes: the pseudo-rectangles that announce a size (simple, and extended
// with the screens on it) and the viewer's request for a size. Plain bytes in
// and out, no I/O.
//
//   zebSizeListing listing = zebSizeListing::Scan(list, count);  // SetEncodings
//   std::vector<uint8_t> update = zebSizeUpdate(listing, answer, layout);
//   // the whole FramebufferUpdate, with no pixels in it
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/screenlayout.h"

constexpr int32_t rfbEncodingDesktopSize = -223;
constexpr int32_t rfbEncodingExtendedDesktopSize = -308;
constexpr uint8_t rfbSetDesktopSize = 251;

// Why an extended size goes out (the rectangle's x).
enum class zebSizeReason : uint16_t { Server = 0, ThisViewer = 1, OtherViewer = 2 };
// The answer to a viewer's own request (the rectangle's y).
enum class zebSizeStatus : uint16_t { Done = 0, Prohibited = 1, NoResources = 2, InvalidLayout = 3 };

struct zebSizeAnswer {
    zebSizeReason reason = zebSizeReason::Server;
    zebSizeStatus status = zebSizeStatus::Done;
};

// Which of the two pseudo-encodings the viewer listed.
struct zebSizeListing {
    bool simple = false;
    bool extended = false;
    bool Any() const { return simple || extended; }
    // list: count encodings, 4 bytes each, as SetEncodings carries them.
    static zebSizeListing Scan(const uint8_t* list, size_t count);
};

// One FramebufferUpdate holding the one size rectangle the listing calls
// for (the extended one when both are listed); empty when it lists neither.
std::vector<uint8_t> zebSizeUpdate(const zebSizeListing& listing, const zebSizeAnswer& answer,
                                   const ScreenLayout& layout);

// A viewer's request, read from the bytes after the message type.
struct zebSizeRequest {
    int width = 0, height = 0;
    std::vector<ScreenArea> screens;
};
// The fixed part after the type: padding, width, height, screen count, padding.
constexpr size_t zebSizeRequestHeader = 7;
constexpr size_t zebSizeScreenBytes = 16;
// How many screens follow the header.
size_t zebSizeRequestScreens(const uint8_t* header);
zebSizeRequest zebParseSizeRequest(const uint8_t* header, const uint8_t* screens);

// What the request asks of the screen as it is: InvalidLayout for a size
// or screens that cannot be (no size, no screen, an empty screen or one
// off the framebuffer, a size beyond what the X server allows), Done when
// it may be carried out. The server lays out one screen only; more are
// accepted only as the layout that is already there.
zebSizeStatus zebCheckSizeRequest(const zebSizeRequest& request, const ScreenLayout& current);
// The request asks for exactly what the screen already is.
bool zebSizeRequestMatches(const zebSizeRequest& request, const ScreenLayout& current);
