// JPEG compression for encoding 7.
#include "encoding/zebjpeg.h"

#include <turbojpeg.h>

#include <algorithm>

#include "platform/zeblog.h"

namespace {

// 8X and 16X have no TurboJPEG equivalent; 4:2:0 is the nearest it has.
int LibrarySubsampling(zebSubsampling subsampling) {
    switch (subsampling) {
    case zebSubsampling::None:
        return TJSAMP_444;
    case zebSubsampling::TwoX:
        return TJSAMP_422;
    case zebSubsampling::Grey:
        return TJSAMP_GRAY;
    default:
        return TJSAMP_420;
    }
}

}  // namespace

zebJpegCompressor::~zebJpegCompressor() {
    if (m_handle != nullptr)
        tjDestroy(m_handle);
}

bool zebJpegCompressor::Compress(const uint8_t* rgb, int width, int height, int quality,
                                 zebSubsampling subsampling, std::vector<uint8_t>& out) {
    out.clear();
    if (m_handle == nullptr)
        m_handle = tjInitCompress();
    if (m_handle == nullptr) {
        theLog.Print(0, "zebjpeg : the JPEG compressor cannot start: %s\n", tjGetErrorStr());
        return false;
    }
    const int samples = LibrarySubsampling(subsampling);
    const unsigned long bound = tjBufSize(width, height, samples);
    if (bound == static_cast<unsigned long>(-1))
        return false;
    out.resize(bound);
    unsigned char* buffer = out.data();
    unsigned long size = bound;
    // The buffer is the library's worst case, so it never reallocates it.
    if (tjCompress2(m_handle, rgb, width, width * 3, height, TJPF_RGB, &buffer, &size, samples,
                    std::clamp(quality, 1, 100), TJFLAG_NOREALLOC | TJFLAG_FASTDCT) != 0) {
        theLog.Print(0, "zebjpeg : JPEG compression failed: %s\n", tjGetErrorStr2(m_handle));
        out.clear();
        return false;
    }
    out.resize(size);
    return true;
}
