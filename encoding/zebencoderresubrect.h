// The subrectangle search shared by RRE, CoRRE and Hextile.
//
// Starting at a pixel of colour c, it grows a block of c in two ways: as wide
// as the first row's run allows while the rows below keep at least that run
// (horizontal candidate), and as deep as rows keep starting with c, with the
// narrowest run as width (vertical candidate); the larger area wins, the
// vertical one on a tie. Pixels are packed viewer pixels compared as whole
// values, so byte order does not matter.
#pragma once

#include <cstdint>
#include <cstring>

namespace rfb {

struct SubrectSize {
    int width;
    int height;
};

template <typename Pixel>
SubrectSize FindSubrect(const Pixel* pixels, int width, int height, int x, int y, Pixel colour)
{
    int hx = x, hy = y - 1, vx = x, vy = y;
    bool growing = true;
    for (int row = y; row < height; ++row) {
        const Pixel* line = pixels + row * width;
        if (line[x] != colour)
            break;
        int last = x;
        while (last + 1 < width && line[last + 1] == colour)
            ++last;
        if (row == y)
            hx = vx = last;
        if (last < vx)
            vx = last;
        if (growing && last >= hx)
            hy = row;
        else
            growing = false;
        vy = row;
    }
    const int horizontalArea = (hx - x + 1) * (hy - y + 1);
    const int verticalArea = (vx - x + 1) * (vy - y + 1);
    if (horizontalArea > verticalArea)
        return {hx - x + 1, hy - y + 1};
    return {vx - x + 1, vy - y + 1};
}

// Paints a found subrectangle with the background so that its pixels are
// not found again.
template <typename Pixel>
void PaintSubrect(Pixel* pixels, int width, int x, int y, SubrectSize size, Pixel background)
{
    for (int row = y; row < y + size.height; ++row)
        for (int column = x; column < x + size.width; ++column)
            pixels[row * width + column] = background;
}

// Finds the subrectangles of the pixels that differ from the background,
// row by row from the top left, and hands each to visit(x, y, colour, size),
// then paints it over so that it is not found again. Stops with false as
// soon as visit returns false; that subrectangle stays unpainted.
template <typename Pixel, typename Visit>
bool ForEachSubrect(Pixel* pixels, int width, int height, Pixel background, Visit visit)
{
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Pixel colour = pixels[y * width + x];
            if (colour == background)
                continue;
            const SubrectSize size = FindSubrect(pixels, width, height, x, y, colour);
            if (!visit(x, y, colour, size))
                return false;
            PaintSubrect(pixels, width, x, y, size, background);
        }
    }
    return true;
}

template <typename Pixel>
void PutPixel(uint8_t* out, Pixel pixel)
{
    std::memcpy(out, &pixel, sizeof pixel);
}

}  // namespace rfb
