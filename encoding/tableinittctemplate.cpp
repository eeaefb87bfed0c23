// Table builders for true-colour input: a whole-pixel lookup table (16-bit
// input) and three channel tables (8- and 32-bit input).
#include <new>

#include "encoding/tablebuild.h"
#include "encoding/translate.h"

namespace {

using rfb::FinishPixel;
using rfb::ScaleField;
using rfb::ShiftField;

// Empties the slot before allocating, so the old and new tables are not held at once; on failure
// both the slot and the result are null.
template <typename Out>
Out* Allocate(rfb::TranslateTable& table, size_t entries) {
    table.reset();
    table.reset(new (std::nothrow) uint8_t[entries * sizeof(Out)]);
    return reinterpret_cast<Out*>(table.get());
}

template <typename Out>
void InitTrueColourLookup(rfb::TranslateTable& table, const PixelFormat& in, const PixelFormat& out) {
    // A whole-pixel table only makes sense for small input pixels.
    if (in.bitsPerPixel > 16) {
        table.reset();
        return;
    }
    const size_t entries = size_t(1) << in.bitsPerPixel;
    Out* lookup = Allocate<Out>(table, entries);
    if (lookup == nullptr)
        return;
    for (size_t i = 0; i < entries; ++i) {
        const uint32_t pixel = uint32_t(i);
        // With 5-bit red 16 and an output maximum of 255, (16 x 255 + 15) / 31 gives 132.
        const uint32_t red = ScaleField((pixel >> in.redShift) & in.redMax, in.redMax, out.redMax);
        const uint32_t green = ScaleField((pixel >> in.greenShift) & in.greenMax, in.greenMax, out.greenMax);
        const uint32_t blue = ScaleField((pixel >> in.blueShift) & in.blueMax, in.blueMax, out.blueMax);
        const uint32_t value =
            ShiftField(red, out.redShift) | ShiftField(green, out.greenShift) | ShiftField(blue, out.blueShift);
        lookup[i] = FinishPixel<Out>(value, in, out);
    }
}

// Byte-swapping each entry is enough because a swap only moves bits: the converter can OR three
// swapped entries and get the swapped whole pixel. Returns the position after the last entry,
// where the next channel starts.
template <typename Out>
Out* FillChannel(Out* entry, uint32_t inMax, uint32_t outMax, unsigned outShift, const PixelFormat& in,
                 const PixelFormat& out) {
    // inMax itself is included, so a channel with maximum 0 still gets one entry, which ScaleField
    // makes 0.
    for (uint32_t i = 0; i <= inMax; ++i)
        *entry++ = FinishPixel<Out>(ShiftField(ScaleField(i, inMax, outMax), outShift), in, out);
    return entry;
}

template <typename Out>
void InitTrueColourChannels(rfb::TranslateTable& table, const PixelFormat& in, const PixelFormat& out) {
    // Each channel needs its maximum plus one entries, hence the 3: 768 in all for three 8-bit
    // channels.
    const size_t entries = size_t(in.redMax) + in.greenMax + in.blueMax + 3;
    Out* entry = Allocate<Out>(table, entries);
    if (entry == nullptr)
        return;
    // TranslateChannels looks for green at redMax + 1 and for blue greenMax + 1 after that, so the
    // fill order must stay red, green, blue.
    entry = FillChannel(entry, in.redMax, out.redMax, out.redShift, in, out);
    entry = FillChannel(entry, in.greenMax, out.greenMax, out.greenShift, in, out);
    FillChannel(entry, in.blueMax, out.blueMax, out.blueShift, in, out);
}

} // namespace

const TableBuilder rfbInitTrueColourLookupFns[3] = {
    InitTrueColourLookup<uint8_t>, InitTrueColourLookup<uint16_t>, InitTrueColourLookup<uint32_t>};

const TableBuilder rfbInitTrueColourChannelsFns[3] = {
    InitTrueColourChannels<uint8_t>, InitTrueColourChannels<uint16_t>, InitTrueColourChannels<uint32_t>};
