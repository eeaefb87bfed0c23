// What a client keeps for a viewer that draws the pointer itself: which of
// the pointer pseudo-encodings it listed, what of the pointer is due to it,
// and the pseudo-rectangles taken for the update being sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "encoding/rfbrect.h"

struct zebClientPointer {
    // Of the list being read: what it names.
    bool listedShape = false;
    bool listedTwoColour = false;
    bool listedPosition = false;
    // -239, -240, or 0 while the viewer gets the pointer drawn into its
    // pixels; and whether it takes the pointer's position.
    int32_t shapeEncoding = 0;
    bool position = false;
    bool shapeDue = false;
    bool positionDue = false;
    uint64_t versionSent = 0;
    Point positionSent{-1, -1};
    // The viewer's own last pointer event, x << 16 | y; written by the
    // client thread without the update lock.
    std::atomic<uint32_t> viewerEvent{0xFFFFFFFFu};
    // Taken under the update lock, sent by the update thread without it.
    std::vector<uint8_t> rects;
    uint16_t rectCount = 0;
};
