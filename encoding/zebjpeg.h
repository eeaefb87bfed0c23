// zebJpegCompressor: RGB pictures to JPEG through the TurboJPEG API, for
// encoding 7's JPEG rectangles. One per encoder; not shared between threads.
//
//   zebJpegCompressor jpeg;
//   std::vector<uint8_t> out;
//   if (jpeg.Compress(rgb, width, height, 75, zebSubsampling::FourX, out)) ...
#pragma once

#include <cstdint>
#include <vector>

#include "encoding/zebencodingoptions.h"

class zebJpegCompressor {
public:
    zebJpegCompressor() = default;
    ~zebJpegCompressor();
    zebJpegCompressor(const zebJpegCompressor&) = delete;
    zebJpegCompressor& operator=(const zebJpegCompressor&) = delete;

    // rgb: width x height pixels of 3 bytes (red, green, blue), rows
    // without gaps; quality 1..100. out receives the JPEG data. false
    // (and a log line) when the library fails; out is then empty.
    bool Compress(const uint8_t* rgb, int width, int height, int quality, zebSubsampling subsampling,
                  std::vector<uint8_t>& out);

private:
    void* m_handle = nullptr;
};
