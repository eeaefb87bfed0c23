// The test viewer's side of bench/browser_viewer_bench.mjs: the same figures
// as the browser viewer's, over plain TCP, on the screen and quirn that
// benchmark set up, with the viewer behaving as the browser viewer does (its
// pixel format and encoding list, a new incremental request as soon as an
// update is read):
//  - full screen: a non-incremental request of the whole screen, timed from
//    the request to the decoded update;
//  - a change: the window is unmapped or mapped (alternately, unmapped first)
//    and the time runs from just before the X call to the decoded update that
//    changes the pixel in the window's middle.
// Prints one JSON line: the times in milliseconds, and how long the X call
// (with its XSync) took alone.
//
//   tcpviewer_bench DISPLAY PORT PASSWORD WINDOW X Y ENCODING [FULL_ROUNDS CHANGES]
//   (ENCODING: raw, hextile or zrle; X Y: the window's top-left corner)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/viewer/testviewer.h"
// Last: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// The browser viewer's choices: its encoding first, then CopyRect, then Raw.
std::vector<int32_t> EncodingList(const std::string& name) {
    if (name == "raw") return {viewer::EncodingRaw, viewer::EncodingCopyRect};
    const int32_t chosen = name == "zrle" ? viewer::EncodingZRLE : viewer::EncodingHextile;
    return {chosen, viewer::EncodingCopyRect, viewer::EncodingRaw};
}

// 32 bits, depth 24, little-endian, red in the lowest byte: the byte order
// of a canvas's image data, which the browser viewer asks for.
viewer::PixelFormat CanvasFormat() {
    viewer::PixelFormat format;
    format.redShift = 0;
    format.greenShift = 8;
    format.blueShift = 16;
    return format;
}

// Reads one update and asks for the next at once.
bool NextUpdate(viewer::TestViewer& client) {
    return client.WaitForUpdate(10000) && client.RequestFullUpdate(true);
}

std::string Json(const std::vector<double>& values) {
    std::string text = "[";
    char number[32];
    for (size_t i = 0; i < values.size(); ++i) {
        std::snprintf(number, sizeof number, "%s%.3f", i ? "," : "", values[i]);
        text += number;
    }
    return text + "]";
}

int Fail(const std::string& what) {
    std::fprintf(stderr, "tcpviewer_bench: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) return Fail("usage: tcpviewer_bench DISPLAY PORT PASSWORD WINDOW X Y ENCODING [FULL_ROUNDS CHANGES]");
    const std::string displayName = argv[1], password = argv[3], encoding = argv[7];
    const int port = std::atoi(argv[2]);
    const Window window = std::strtoul(argv[4], nullptr, 0);
    const int watchedX = std::atoi(argv[5]) + 50, watchedY = std::atoi(argv[6]) + 50;
    const int fullRounds = argc > 8 ? std::atoi(argv[8]) : 30;
    const int changes = argc > 9 ? std::atoi(argv[9]) : 200;

    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return Fail("cannot open display " + displayName);
    viewer::TestViewer client;
    viewer::TestViewer::Options options;
    options.password = password;
    if (!client.Connect("127.0.0.1", port) || !client.Handshake(options) || !client.SetPixelFormat(CanvasFormat()) ||
        !client.SetEncodings(EncodingList(encoding)) || !client.RequestFullUpdate(false) || !NextUpdate(client))
        return Fail("no session with quirn: " + client.Error());

    std::vector<double> fullScreen, latencies, changeCalls;
    for (int round = 0; round < fullRounds; ++round) {
        const auto begin = Clock::now();
        if (!client.RequestFullUpdate(false) || !client.WaitForUpdate(10000)) return Fail(client.Error());
        fullScreen.push_back(MillisecondsSince(begin));
        if (!client.RequestFullUpdate(true)) return Fail(client.Error());
    }
    for (int change = 0; change < changes; ++change) {
        const uint32_t before = client.Decoder().Rgb(watchedX, watchedY);
        const auto begin = Clock::now();
        if (change % 2) XMapWindow(display, window);
        else XUnmapWindow(display, window);
        XSync(display, False);
        changeCalls.push_back(MillisecondsSince(begin));
        while (client.Decoder().Rgb(watchedX, watchedY) == before) {
            if (!client.WaitForUpdate(10000)) return Fail("the change never arrived: " + client.Error());
            if (client.Decoder().Rgb(watchedX, watchedY) != before) latencies.push_back(MillisecondsSince(begin));
            if (!client.RequestFullUpdate(true)) return Fail(client.Error());
        }
    }
    std::printf("{\"fullScreen\":%s,\"latencies\":%s,\"changeCalls\":%s}\n", Json(fullScreen).c_str(),
                Json(latencies).c_str(), Json(changeCalls).c_str());
    XCloseDisplay(display);
    return 0;
}
