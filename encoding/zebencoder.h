// zebEncoder: the base of the encoder family. It owns the translation state
// (local and viewer pixel formats, the chosen converter and its table),
// produces colour-map data for palette viewers and implements Raw (0).
//
// Other encodings derive from it and replace BufferSizeFor, CountRects and
// EncodeRect; they translate pixels with TranslateRect and may fall back to
// Raw by calling zebEncoder::EncodeRect. EncodeRect itself writes without a
// length check, so every caller outside the encoders goes through Encode,
// which refuses a rectangle whose worst case (WorstCaseFor) does not fit the
// buffer, or any rectangle while the formats have no working translation.
//
// Encoders read local pixels through a zebPixelSource: a block of the
// screen with its own row length, such as one rectangle of the encoder
// manager's snapshot or (ScreenSource) a whole picture in the screen's
// layout. Only rectangles inside the block are read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encoding/pixelformat.h"
#include "encoding/rfbrect.h"
#include "encoding/translate.h"

// RFB encoding numbers understood by the server.
enum : int32_t {
    rfbEncodingRaw = 0,
    rfbEncodingCopyRect = 1,
    rfbEncodingRRE = 2,
    rfbEncodingCoRRE = 4,
    rfbEncodingHextile = 5,
    rfbEncodingTight = 7,
    rfbEncodingZRLE = 16,
};

struct zebEncodingOptions;

// Size of the header in front of every encoded rectangle.
inline constexpr uint32_t rfbRectHeaderSize = 12;

// Local pixels of the screen area `area`: `pixels` is its top-left pixel,
// rows follow each other rowBytes apart.
struct zebPixelSource {
    const uint8_t* pixels = nullptr;
    int32_t rowBytes = 0;
    Rect area;
};

class zebEncoder {
public:
    zebEncoder() = default;
    virtual ~zebEncoder() = default;
    zebEncoder(const zebEncoder&) = delete;
    zebEncoder& operator=(const zebEncoder&) = delete;

    // Called once right after the encoder is made current.
    virtual void Prepare() {}
    // The viewer's level pseudo-encodings; only encodings that have levels
    // read them.
    virtual void SetOptions(const zebEncodingOptions&) {}
    // For encodings that can be lossy: while on, every rectangle is sent
    // exactly; and the rectangles sent lossy since the last call.
    virtual void SetLosslessOnly(bool) {}
    virtual void TakeLossyRects(std::vector<Rect>&) {}
    // The update is complete: what an encoder kept for its rectangles
    // between one and the next can go, so an idle viewer holds none of it.
    virtual void EndUpdate() {}
    // Bytes needed for the worst rectangle of this size.
    virtual uint32_t BufferSizeFor(int width, int height);
    // The same bound without side effects: Encode asks it between the
    // rectangles of one update, where an encoder must not change how it
    // cuts the rectangles it has already counted.
    virtual uint32_t WorstCaseFor(int width, int height) { return BufferSizeFor(width, height); }
    // Number of wire rectangles EncodeRect will produce for rect.
    virtual uint32_t CountRects(const Rect& rect);
    // Converts rect's local pixels (rect inside source.area) into packed
    // viewer pixels.
    void TranslateRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect);
    // Writes header and payload for rect (inside source.area); returns the
    // bytes written.
    virtual uint32_t EncodeRect(const zebPixelSource& source, uint8_t* destination, const Rect& rect);
    // EncodeRect behind the checks every encoder relies on: a translation
    // for the formats held now, rect inside the screen and the source, and
    // its worst case within capacity. Returns 0 (and writes nothing) when
    // one fails.
    uint32_t Encode(const zebPixelSource& source, uint8_t* destination, uint32_t capacity, const Rect& rect);
    // A whole picture in the screen's layout (as SetLocalPixelFormat set it).
    zebPixelSource ScreenSource(const uint8_t* picture) const;
    bool TranslationReady() const { return m_translationReady; }

    bool SetLocalPixelFormat(const PixelFormat& format, int width, int height);
    bool SetRemotePixelFormat(const PixelFormat& format);
    bool SetTranslateFunction();
    // count colour entries of 4 bytes each (blue, green, red, unused).
    bool FillRemotePalette(uint8_t* entries, int count);

    const PixelFormat& LocalFormat() const { return m_localFormat; }
    const PixelFormat& RemoteFormat() const { return m_remoteFormat; }
    const PixelFormat& TargetFormat() const { return m_targetFormat; }
    int BytesPerRow() const { return m_bytesPerRow; }
    TranslateFunction Translator() const { return m_translateFn; }
    const uint8_t* Table() const { return m_translateTable.get(); }

    // The 12-byte big-endian rectangle header: x, y, width, height, encoding.
    static void WriteRectHeader(uint8_t* destination, const Rect& rect, int32_t encoding);

protected:
    PixelFormat m_localFormat;
    PixelFormat m_remoteFormat;
    PixelFormat m_targetFormat;
    TranslateFunction m_translateFn = nullptr;
    rfb::TranslateTable m_translateTable;
    int32_t m_bytesPerRow = 0;
    // Room in the destination of the Encode call under way; encoders whose
    // output length is only known at the end check it before copying out.
    uint32_t m_destinationCapacity = UINT32_MAX;
    int m_screenWidth = 0;
    int m_screenHeight = 0;
    std::unique_ptr<uint8_t[]> m_remotePalette;
    int m_remotePaletteEntries = 0;

private:
    bool TranslationStillValid(const PixelFormat& local, const PixelFormat& remote) const;
    bool SwitchFormats(const PixelFormat& local, const PixelFormat& remote);
    bool BuildTranslation();
    void BuildTrueColourPalette();

    // The last SetTranslateFunction succeeded for the formats held now.
    bool m_translationReady = false;
};

// Makes the encoder for an RFB encoding number, or returns nullptr when this
// build has no such encoder; on a failure to set one up (for example a
// compression stream that cannot start) it returns nullptr and puts the
// reason into error.
//
// The encoder manager calls it for every encoding except Raw, which it makes
// itself. It is defined in zebencoderfactory.cpp, which belongs to the
// encoders: adding an encoding means adding its case there, nothing in the
// manager changes.
zebEncoder* zebMakeEncoder(int32_t encoding, std::string& error);
