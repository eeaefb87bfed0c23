// Makes screen changes for a benchmark that is not written in C++, without
// the start of a new process per change (which costs more than the change
// itself takes to reach a viewer). It keeps one X connection open on
// $DISPLAY and reads one command per line from stdin:
//
//   map WINDOW            map the window (decimal or 0x hex id)
//   unmap WINDOW          unmap it
//   fill X Y W H RRGGBB   fill a rectangle of the root window
//
// Each command is complete in the X server (XSync) before the answer "ok" or
// "error: ..." is written back as one line. End of input ends the program.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

// Last: Xlib defines None and Bool as macros.
#include <X11/Xlib.h>

namespace {

// A bad window id must not end the drawer; the command reports it instead.
int lastXError = 0;
int RememberError(Display*, XErrorEvent* event) {
    lastXError = event->error_code;
    return 0;
}

std::string Run(Display* display, GC gc, const std::string& line) {
    lastXError = 0;
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "map" || command == "unmap") {
        std::string id;
        words >> id;
        const Window window = std::strtoul(id.c_str(), nullptr, 0);
        if (!window) return "error: no window id";
        if (command == "map") XMapWindow(display, window);
        else XUnmapWindow(display, window);
    } else if (command == "fill") {
        int x, y;
        unsigned width, height;
        std::string colour;
        if (!(words >> x >> y >> width >> height >> colour)) return "error: fill X Y W H RRGGBB";
        XSetForeground(display, gc, std::strtoul(colour.c_str(), nullptr, 16));
        XFillRectangle(display, DefaultRootWindow(display), gc, x, y, width, height);
    } else {
        return "error: unknown command " + command;
    }
    XSync(display, False);
    return lastXError ? "error: X error " + std::to_string(lastXError) : "ok";
}

}  // namespace

int main() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "benchdrawer: cannot open display %s\n", XDisplayName(nullptr));
        return 1;
    }
    XSetErrorHandler(RememberError);
    GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        // Flushed per answer: the other side waits for it.
        std::cout << Run(display, gc, line) << std::endl;
    }
    XFreeGC(display, gc);
    XCloseDisplay(display);
    return 0;
}
