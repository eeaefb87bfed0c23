// The state a Tight (encoding 7) decoder keeps for its connection: four
// zlib streams, each made when first needed or when a rectangle resets it.
#pragma once

#include <memory>

#include "tests/support/streaminflater.h"
#include "tests/viewer/rfbdecoder.h"

namespace viewer {

struct RfbDecoder::TightState {
    std::unique_ptr<StreamInflater> streams[4];
    uint64_t jpegRects = 0;
    uint64_t jpegPixels = 0;
};

}  // namespace viewer
