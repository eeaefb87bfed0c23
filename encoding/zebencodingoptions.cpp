// The level pseudo-encodings of a SetEncodings list.
#include "encoding/zebencodingoptions.h"

#include "encoding/rfbbytes.h"

namespace {

constexpr int32_t TightEncoding = 7;

// Where a viewer that adds a level beyond the top of its range to the
// range's base ends up: fine quality above 100 and subsampling above 16X.
bool BeyondARange(int32_t encoding) {
    return (encoding > rfbEncodingFineQualityLevel100 && encoding < rfbEncodingCompressLevel0) ||
           (encoding > rfbEncodingSubsamp16X && encoding < rfbEncodingFineQualityLevel0);
}

// Stores value in level unless an earlier entry of the list set it.
void Take(int& level, int value, const char* kind, ZEBLogLimit& log) {
    if (level < 0) {
        level = value;
        return;
    }
    log.Print(8, "zebencodingoptions : %s %d listed after %d; the first one counts\n", kind, value, level);
}

}  // namespace

zebEncodingOptions zebEncodingOptions::Parse(const uint8_t* list, size_t count, ZEBLogLimit& log) {
    zebEncodingOptions options;
    for (size_t i = 0; i < count; ++i) {
        const int32_t encoding = int32_t(rfbbytes::Get32(list + i * 4));
        if (encoding == TightEncoding)
            options.listsTight = true;
        else if (encoding >= rfbEncodingCompressLevel0 && encoding <= rfbEncodingCompressLevel9)
            Take(options.compressLevel, encoding - rfbEncodingCompressLevel0, "compression level", log);
        else if (encoding >= rfbEncodingQualityLevel0 && encoding <= rfbEncodingQualityLevel9)
            Take(options.qualityLevel, encoding - rfbEncodingQualityLevel0, "quality level", log);
        else if (encoding >= rfbEncodingFineQualityLevel0 && encoding <= rfbEncodingFineQualityLevel100)
            Take(options.fineQuality, encoding - rfbEncodingFineQualityLevel0, "fine quality", log);
        else if (encoding >= rfbEncodingSubsamp1X && encoding <= rfbEncodingSubsamp16X)
            Take(options.subsampling, encoding - rfbEncodingSubsamp1X, "subsampling", log);
        else if (BeyondARange(encoding))
            log.Print(8, "zebencodingoptions : pseudo-encoding %d is beyond the quality and subsampling ranges; "
                         "ignored\n", encoding);
    }
    const bool anyLevel = options.compressLevel >= 0 || options.qualityLevel >= 0 || options.fineQuality >= 0 ||
                          options.subsampling >= 0;
    if (anyLevel && !options.listsTight)
        log.Print(8, "zebencodingoptions : quality or compression levels listed without encoding 7; ignored\n");
    if (options.listsTight && options.qualityLevel < 0 && (options.fineQuality >= 0 || options.subsampling >= 0))
        log.Print(8, "zebencodingoptions : fine quality or subsampling listed without a quality level; "
                     "no JPEG\n");
    return options;
}
