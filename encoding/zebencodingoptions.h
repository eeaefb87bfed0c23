// zebEncodingOptions: what a viewer's pseudo-encodings ask of the encoders
// beyond the choice of encoding: the compression level (-256..-247), the
// JPEG quality level (-32..-23), the fine quality (-512..-412) and the
// chroma subsampling (-768..-763). Only encoding 7 (Tight) reads them; a
// viewer that lists none of them gets the defaults, which change nothing.
//
//   zebEncodingOptions options = zebEncodingOptions::Parse(list, count, log);
//   if (options.JpegAllowed()) ...   // the viewer listed a quality level
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/zeblog.h"

// RFB pseudo-encoding numbers for the levels.
enum : int32_t {
    rfbEncodingCompressLevel0 = -256,
    rfbEncodingCompressLevel9 = -247,
    rfbEncodingQualityLevel0 = -32,
    rfbEncodingQualityLevel9 = -23,
    rfbEncodingFineQualityLevel0 = -512,
    rfbEncodingFineQualityLevel100 = -412,
    rfbEncodingSubsamp1X = -768,
    rfbEncodingSubsamp16X = -763,
};

// Chroma subsampling in the order of its pseudo-encodings.
enum class zebSubsampling : int8_t { None = 0, FourX, TwoX, Grey, EightX, SixteenX };

struct zebEncodingOptions {
    // -1: not listed.
    int compressLevel = -1;
    int qualityLevel = -1;
    int fineQuality = -1;
    int subsampling = -1;
    // Encoding 7 was among the encodings listed.
    bool listsTight = false;

    // JPEG is sent only to a viewer that listed a quality level.
    bool JpegAllowed() const { return qualityLevel >= 0; }

    // Reads a SetEncodings list: count big-endian 32-bit numbers. The first
    // level of each kind counts, as the first encoding does; what is odd
    // about the list is written to log at level 8.
    static zebEncodingOptions Parse(const uint8_t* list, size_t count, ZEBLogLimit& log);
};
