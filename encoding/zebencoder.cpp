// The encoder base: pixel-format selection, Raw encoding and colour-map data.
#include "encoding/zebencoder.h"
#include "encoding/rfbbytes.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/zeblog.h"

namespace {

bool SupportedWidth(int bitsPerPixel) { return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 32; }

// Formats that produce the same bytes need no translation. Byte order means
// nothing for 8-bit pixels, and the colour fields nothing for a colour map.
bool SameFormat(const PixelFormat& target, const PixelFormat& local) {
    if (target.bitsPerPixel != local.bitsPerPixel || target.depth != local.depth ||
        (target.trueColour != 0) != (local.trueColour != 0))
        return false;
    if (target.bitsPerPixel != 8 && (target.bigEndian != 0) != (local.bigEndian != 0))
        return false;
    if (target.trueColour == 0)
        return true;
    return target.redMax == local.redMax && target.greenMax == local.greenMax &&
           target.blueMax == local.blueMax && target.redShift == local.redShift &&
           target.greenShift == local.greenShift && target.blueShift == local.blueShift;
}

// The palette of a colour-map desktop as blue, green, red, 0 entries.
constexpr PixelFormat kPaletteEntryFormat = {32, 24, 0, 1, 255, 255, 255, 16, 8, 0, 0, 0};

} // namespace

uint32_t zebEncoder::BufferSizeFor(int width, int height) {
    return uint32_t(width) * uint32_t(height) * m_remoteFormat.bitsPerPixel / 8 + rfbRectHeaderSize;
}

uint32_t zebEncoder::CountRects(const Rect&) { return 1; }

zebPixelSource zebEncoder::ScreenSource(const uint8_t* picture) const {
    return zebPixelSource{picture, m_bytesPerRow, Rect(0, 0, m_screenWidth, m_screenHeight)};
}

void zebEncoder::TranslateRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect) {
    // Encode has checked the rectangle; this guards the encoders' own calls,
    // which address only inside it.
    if (m_translateFn == nullptr || rect.is_empty() || !rect.enclosed_by(source.area))
        return;
    const uint8_t* input = source.pixels + ptrdiff_t(source.rowBytes) * (rect.y1 - source.area.y1) +
                           ptrdiff_t(m_localFormat.bitsPerPixel / 8) * (rect.x1 - source.area.x1);
    m_translateFn(m_translateTable.get(), m_localFormat, m_targetFormat, input, destination, source.rowBytes,
                  rect.width(), rect.height());
}

uint32_t zebEncoder::EncodeRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect) {
    WriteRectHeader(destination, rect, rfbEncodingRaw);
    TranslateRect(source, destination + rfbRectHeaderSize, rect);
    return uint32_t(rect.width()) * uint32_t(rect.height()) * m_remoteFormat.bitsPerPixel / 8 + rfbRectHeaderSize;
}

uint32_t zebEncoder::Encode(const zebPixelSource& source, uint8_t* destination, uint32_t capacity,
                            const Rect& rect) {
    if (!m_translationReady || m_translateFn == nullptr) {
        theLog.Print(0, "zebencoder : no translation for the pixel formats in use\n");
        return 0;
    }
    const Rect screen(0, 0, m_screenWidth, m_screenHeight);
    if (rect.is_empty() || !rect.enclosed_by(screen)) {
        theLog.Print(0, "zebencoder : rectangle outside the screen\n");
        return 0;
    }
    if (source.pixels == nullptr || !rect.enclosed_by(source.area)) {
        theLog.Print(0, "zebencoder : rectangle outside the pixels given\n");
        return 0;
    }
    if (WorstCaseFor(rect.width(), rect.height()) > capacity) {
        theLog.Print(0, "zebencoder : rectangle does not fit the client buffer\n");
        return 0;
    }
    m_destinationCapacity = capacity;
    const uint32_t written = EncodeRect(source, destination, rect);
    m_destinationCapacity = UINT32_MAX;
    return written;
}

void zebEncoder::WriteRectHeader(uint8_t* destination, const Rect& rect, int32_t encoding) {
    rfbbytes::Put16(destination, uint16_t(rect.x1));
    rfbbytes::Put16(destination + 2, uint16_t(rect.y1));
    rfbbytes::Put16(destination + 4, uint16_t(rect.width()));
    rfbbytes::Put16(destination + 6, uint16_t(rect.height()));
    rfbbytes::Put32(destination + 8, uint32_t(encoding));
}

bool zebEncoder::SetLocalPixelFormat(const PixelFormat& format, int width, int height) {
    m_bytesPerRow = format.bitsPerPixel * width / 8;
    m_screenWidth = width;
    m_screenHeight = height;
    if (TranslationStillValid(format, m_remoteFormat))
        return true;
    // The screen is what it is: its format is taken even when the viewer's
    // is not known yet or cannot be reached from it; Encode refuses to work
    // until a translation exists.
    m_localFormat = format;
    // A new encoder learns the viewer's format right after the screen's;
    // a translation to no format yet would only fail and say so.
    if (m_remoteFormat.bitsPerPixel == 0)
        return false;
    return SetTranslateFunction();
}

bool zebEncoder::SetRemotePixelFormat(const PixelFormat& format) {
    if (TranslationStillValid(m_localFormat, format))
        return true;
    // Until a local format is known there is nothing to translate from, so
    // the viewer's format is only remembered.
    if (m_localFormat.bitsPerPixel == 0) {
        m_remoteFormat = format;
        m_translationReady = false;
        return false;
    }
    return SwitchFormats(m_localFormat, format);
}

// A format pair without a translation is refused as a whole: the encoder
// keeps the formats, table and converter it had, so a rectangle encoded
// afterwards still matches the buffers sized for them.
bool zebEncoder::SwitchFormats(const PixelFormat& local, const PixelFormat& remote) {
    const PixelFormat oldLocal = m_localFormat, oldRemote = m_remoteFormat, oldTarget = m_targetFormat;
    const TranslateFunction oldFn = m_translateFn;
    const bool oldReady = m_translationReady;
    rfb::TranslateTable oldTable = std::move(m_translateTable);
    m_localFormat = local;
    m_remoteFormat = remote;
    if (SetTranslateFunction())
        return true;
    m_localFormat = oldLocal;
    m_remoteFormat = oldRemote;
    m_targetFormat = oldTarget;
    m_translateFn = oldFn;
    m_translateTable = std::move(oldTable);
    m_translationReady = oldReady;
    return false;
}

// Encoder switches and screen resizes hand in the formats already in use; a
// 16-bit desktop's table has 64K entries, so it is only rebuilt when a format
// changes. A colour-map desktop's table follows its palette, which can change
// under the same format, so that one is always rebuilt.
bool zebEncoder::TranslationStillValid(const PixelFormat& local, const PixelFormat& remote) const {
    return m_translationReady && local.trueColour && local == m_localFormat && remote == m_remoteFormat;
}

bool zebEncoder::SetTranslateFunction() {
    m_translationReady = BuildTranslation();
    return m_translationReady;
}

bool zebEncoder::BuildTranslation() {
    theLog.Print(9, "zebencoder : settranslatefunction called\n");
    m_targetFormat = m_remoteFormat;

    if (!SupportedWidth(m_remoteFormat.bitsPerPixel)) {
        theLog.Print(0, "zebencoder : only 8, 16 or 32 bits supported remotely - %d requested\n",
                     m_remoteFormat.bitsPerPixel);
        return false;
    }
    if (!SupportedWidth(m_localFormat.bitsPerPixel)) {
        theLog.Print(0, "zebencoder : only 8, 16 or 32 bits supported locally - %d in use\n",
                     m_localFormat.bitsPerPixel);
        return false;
    }
    if (!m_remoteFormat.trueColour && m_remoteFormat.bitsPerPixel != 8) {
        theLog.Print(0, "zebencoder : only 8-bit palette format supported remotely\n");
        return false;
    }
    if (!m_localFormat.trueColour && m_localFormat.bitsPerPixel != 8) {
        theLog.Print(0, "zebencoder : only 8-bit palette format supported locally\n");
        return false;
    }

    if (!m_remoteFormat.trueColour) {
        if (!m_localFormat.trueColour) {
            theLog.Print(9, "zebencoder : no encoding required - both 8-bit palettized\n");
            m_translateFn = rfbTranslateCopy;
            return true;
        }
        theLog.Print(9, "zebencoder : local truecolour, remote palettized.  using BGR233 palette\n");
        m_targetFormat = BGR233;
    } else if (!m_localFormat.trueColour) {
        theLog.Print(9, "zebencoder : using 8-bit colourmap to truecolour translation\n");
        m_translateFn = rfbTranslateLookupFns[rfbTranslateIndex(m_localFormat, m_targetFormat)];
        rfbInitColourMapSingleTableFns[rfbOutputIndex(m_targetFormat)](m_translateTable, m_localFormat,
                                                                        m_targetFormat);
        return m_translateTable != nullptr;
    }

    if (SameFormat(m_targetFormat, m_localFormat)) {
        theLog.Print(9, "zebencoder : no translation required\n");
        m_translateFn = rfbTranslateCopy;
        return true;
    }
    if (m_localFormat.bitsPerPixel == 16) {
        theLog.Print(9, "zebencoder : single LUT used\n");
        m_translateFn = rfbTranslateLookupFns[rfbTranslateIndex(m_localFormat, m_targetFormat)];
        rfbInitTrueColourLookupFns[rfbOutputIndex(m_targetFormat)](m_translateTable, m_localFormat,
                                                                    m_targetFormat);
    } else {
        theLog.Print(9, "zebencoder : triple LUT used\n");
        m_translateFn = rfbTranslateChannelsFns[rfbTranslateIndex(m_localFormat, m_targetFormat)];
        rfbInitTrueColourChannelsFns[rfbOutputIndex(m_targetFormat)](m_translateTable, m_localFormat,
                                                                      m_targetFormat);
    }
    return m_translateTable != nullptr;
}

bool zebEncoder::FillRemotePalette(uint8_t* entries, int count) {
    theLog.Print(9, "zebencoder : remote palette data requested\n");
    // A true-colour viewer of a colour-map desktop needs no colour map, but
    // its table must follow the palette as it is now.
    if (!m_localFormat.trueColour && !SetTranslateFunction())
        return false;
    if (m_remoteFormat.trueColour)
        return false;

    if (m_localFormat.trueColour) {
        theLog.Print(9, "zebencoder : generating BGR233 palette data\n");
        BuildTrueColourPalette();
    } else {
        theLog.Print(9, "zebencoder : generating 8-bit palette data\n");
        rfb::TranslateTable table = std::move(m_remotePalette);
        rfbInitColourMapSingleTableFns[rfbOutputIndex(kPaletteEntryFormat)](table, m_localFormat,
                                                                             kPaletteEntryFormat);
        m_remotePalette = std::move(table);
        m_remotePaletteEntries = m_remotePalette ? 256 : 0;
    }
    if (!m_remotePalette) {
        theLog.Print(0, "zebencoder : failed to obtain colour map data!\n");
        return false;
    }
    // Never hand out more entries than were built.
    const int available = std::min(count, m_remotePaletteEntries);
    std::memcpy(entries, m_remotePalette.get(), size_t(available) * 4);
    if (available < count)
        std::memset(entries + size_t(available) * 4, 0, size_t(count - available) * 4);
    return true;
}

void zebEncoder::BuildTrueColourPalette() {
    const PixelFormat& target = m_targetFormat;
    const int entries = 1 << std::min<int>(target.bitsPerPixel, 8);
    m_remotePalette.reset(new (std::nothrow) uint8_t[size_t(entries) * 4]);
    m_remotePaletteEntries = m_remotePalette ? entries : 0;
    if (!m_remotePalette)
        return;
    auto field = [](int i, unsigned shift, unsigned max) {
        return max == 0 ? uint8_t(0) : uint8_t(((unsigned(i) >> shift) & max) * 255 / max);
    };
    for (int i = 0; i < entries; ++i) {
        uint8_t* entry = m_remotePalette.get() + size_t(i) * 4;
        entry[0] = field(i, target.blueShift, target.blueMax);
        entry[1] = field(i, target.greenShift, target.greenMax);
        entry[2] = field(i, target.redShift, target.redMax);
        entry[3] = 0;
    }
}
