// Table builder for colour-map input: maps each of the 256 palette indices of
// the display to a finished output pixel.
#include <mutex>
#include <new>

#include "platform/zeblog.h"
#include "encoding/tablebuild.h"
#include "encoding/translate.h"

namespace {

std::mutex colourSourceMutex;
rfbColourMapSource* colourSource = nullptr;

constexpr int kPaletteSize = 256;

// Returns the query's count (negative on failure), with colours zero-filled
// before the source sees them.
int32_t QueryDisplayColours(uint32_t* colours) {
    for (int i = 0; i < kPaletteSize; ++i)
        colours[i] = 0;
    std::lock_guard<std::mutex> lock(colourSourceMutex);
    if (colourSource == nullptr)
        return -1;
    return colourSource->QueryRealColours(colours, kPaletteSize);
}

// Indices the display did not report get one of the eight corner colours
// picked by their low three bits, so they are at least distinguishable.
void InventMissingColours(uint32_t* colours, int32_t count) {
    if (count < 0)
        return;
    for (int i = count; i < kPaletteSize; ++i) {
        const uint32_t red = (i & 1) ? 255 : 0;
        const uint32_t green = (i & 2) ? 255 : 0;
        const uint32_t blue = (i & 4) ? 255 : 0;
        colours[i] = red << 16 | green << 8 | blue;
    }
}

template <typename Out>
void InitColourMapSingleTable(rfb::TranslateTable& table, const PixelFormat& in, const PixelFormat& out) {
    using rfb::ScaleField;
    using rfb::ShiftField;
    theLog.Print(10, "tableinitcmtemplate : rfbInitColourMapSingleTable called\n");
    table.reset();
    table.reset(new (std::nothrow) uint8_t[kPaletteSize * sizeof(Out)]);
    if (!table) {
        theLog.Print(0, "tableinitcmtemplate : failed to allocate translation table\n");
        return;
    }
    uint32_t colours[kPaletteSize];
    const int32_t count = QueryDisplayColours(colours);
    theLog.Print(9, "tableinitcmtemplate : got %u palette entries\n", unsigned(count));
    InventMissingColours(colours, count);

    Out* entry = reinterpret_cast<Out*>(table.get());
    for (int i = 0; i < kPaletteSize; ++i) {
        const uint32_t red = (colours[i] >> 16) & 0xFF;
        const uint32_t green = (colours[i] >> 8) & 0xFF;
        const uint32_t blue = colours[i] & 0xFF;
        const uint32_t value = ShiftField(ScaleField(red, 255, out.redMax), out.redShift) |
                               ShiftField(ScaleField(green, 255, out.greenMax), out.greenShift) |
                               ShiftField(ScaleField(blue, 255, out.blueMax), out.blueShift);
        entry[i] = rfb::FinishPixel<Out>(value, in, out);
    }
    theLog.Print(10, "tableinitcmtemplate : rfbInitColourMapSingleTable done\n");
}

} // namespace

void rfbSetColourMapSource(rfbColourMapSource* source) {
    std::lock_guard<std::mutex> lock(colourSourceMutex);
    colourSource = source;
}

const TableBuilder rfbInitColourMapSingleTableFns[3] = {
    InitColourMapSingleTable<uint8_t>, InitColourMapSingleTable<uint16_t>, InitColourMapSingleTable<uint32_t>};
