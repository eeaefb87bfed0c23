// quirn_screencheck DISPLAY PORT [PASSWORD]: connects our test viewer to a
// QUIRN on 127.0.0.1:PORT and checks that what it receives is exactly the
// X screen of DISPLAY (the pointer's corner left out). Used against an
// installed QUIRN, where no test kit runs the server. Exit 0 when the
// pictures agree, 1 otherwise with the reason on standard error.
// Before Xlib, whose macros (None, Bool) would clash with the viewer's names.
#include "tests/viewer/testviewer.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int PointerBox = 32;  // parked in the bottom-right corner

// The screen as X reports it, 0x00RRGGBB per pixel (true-colour screens).
std::vector<uint32_t> ScreenPixels(Display* display, int width, int height) {
    std::vector<uint32_t> pixels;
    XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, unsigned(width), unsigned(height),
                              AllPlanes, ZPixmap);
    if (!image) return pixels;
    auto scale = [](unsigned long pixel, unsigned long mask) {
        const int shift = __builtin_ctzl(mask);
        const unsigned long max = mask >> shift;
        return uint32_t((((pixel & mask) >> shift) * 255 + max / 2) / max);
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            pixels.push_back(scale(pixel, image->red_mask) << 16 | scale(pixel, image->green_mask) << 8 |
                             scale(pixel, image->blue_mask));
        }
    XDestroyImage(image);
    return pixels;
}

// The first pixel where the viewer and the screen differ; empty when none.
std::string Difference(const viewer::RfbDecoder& decoder, const std::vector<uint32_t>& screen, int width,
                       int height) {
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            if (x >= width - PointerBox && y >= height - PointerBox) continue;
            const uint32_t seen = decoder.Rgb(x, y), real = screen[size_t(y) * width + x];
            if (seen != real) {
                char text[96];
                snprintf(text, sizeof text, "(%d,%d) viewer %06x screen %06x", x, y, seen, real);
                return text;
            }
        }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: quirn_screencheck DISPLAY PORT [PASSWORD]\n");
        return 2;
    }
    Display* display = XOpenDisplay(argv[1]);
    if (!display) {
        fprintf(stderr, "screencheck: cannot open display %s\n", argv[1]);
        return 1;
    }
    const int width = DisplayWidth(display, 0), height = DisplayHeight(display, 0);
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, width - 1, height - 1);
    XSync(display, False);

    viewer::TestViewer client;
    viewer::TestViewer::Options options;
    options.password = argc > 3 ? argv[3] : "";
    if (!client.Connect("127.0.0.1", atoi(argv[2])) || !client.Handshake(options) ||
        !client.SetPixelFormat(viewer::PixelFormat()) ||
        !client.SetEncodings({viewer::EncodingHextile, viewer::EncodingRaw}) || !client.RequestFullUpdate(false) ||
        !client.WaitForUpdate(20000)) {
        fprintf(stderr, "screencheck: viewer failed: %s\n", client.Error().c_str());
        return 1;
    }
    if (client.Result().width != width || client.Result().height != height) {
        fprintf(stderr, "screencheck: server says %dx%d, the screen is %dx%d\n", client.Result().width,
                client.Result().height, width, height);
        return 1;
    }
    // The first update may still be on its way in parts; keep asking until
    // the picture agrees or the time is up.
    std::string where;
    const bool same = client.UpdateUntil(
        [&] {
            where = Difference(client.Decoder(), ScreenPixels(display, width, height), width, height);
            return where.empty();
        },
        20000);
    XCloseDisplay(display);
    if (!same) {
        fprintf(stderr, "screencheck: the viewer's picture differs from the screen at %s\n", where.c_str());
        return 1;
    }
    printf("screencheck: the viewer sees the %dx%d screen exactly\n", width, height);
    return 0;
}
