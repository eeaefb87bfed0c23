/*
 * Puts one pair of process-wide Xlib error handlers in place on the first registration and then
 * decides by display: an error on a listed display is swallowed, one on another display goes to
 * the handler found at installation. The mutex guards the list and the saved handlers.
 */
#include "platform/x11errors.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

std::mutex errorMutex;
std::vector<Display*> quietDisplays;
XErrorHandler previousHandler = nullptr;
XIOErrorHandler previousIOHandler = nullptr;
bool handlerInstalled = false;

bool IsQuiet(Display* display) {
    return std::find(quietDisplays.begin(), quietDisplays.end(), display) != quietDisplays.end();
}

int QuietErrorHandler(Display* display, XErrorEvent* error) {
    XErrorHandler previous;
    {
        // The lock ends before the earlier handler runs, so that handler may register or
        // unregister a display without deadlocking on this non-recursive mutex.
        std::lock_guard held(errorMutex);
        if (IsQuiet(display)) return 0;
        previous = previousHandler;
    }
    return previous ? previous(display, error) : 0;
}

// Xlib's default reaction to a broken connection is to end the process; for
// our connections the per-display exit handler decides instead.
int QuietIOErrorHandler(Display* display) {
    XIOErrorHandler previous;
    {
        std::lock_guard held(errorMutex);
        if (IsQuiet(display)) return 0;
        previous = previousIOHandler;
    }
    return previous ? previous(display) : 0;
}

}  // namespace

void X11IgnoreErrors(Display* display) {
    std::lock_guard held(errorMutex);
    if (!handlerInstalled) {
        previousHandler = XSetErrorHandler(QuietErrorHandler);
        previousIOHandler = XSetIOErrorHandler(QuietIOErrorHandler);
        handlerInstalled = true;
    }
    // A display registered twice is listed twice, and X11StopIgnoringErrors takes out one entry
    // per call.
    quietDisplays.push_back(display);
}

void X11StopIgnoringErrors(Display* display) {
    std::lock_guard held(errorMutex);
    const auto found = std::find(quietDisplays.begin(), quietDisplays.end(), display);
    if (found != quietDisplays.end()) quietDisplays.erase(found);
}

void X11CloseDisplay(Display* display, bool lost) {
    if (lost) {
        X11AbandonDisplay(display);
        return;
    }
    XCloseDisplay(display);
    X11StopIgnoringErrors(display);
}

void X11AbandonDisplay(Display* display) {
    static std::mutex abandonedMutex;
    // Allocated on the heap and not freed, so static destruction at exit leaves the list and its
    // displays reachable.
    static std::vector<Display*>* abandoned = new std::vector<Display*>;
    std::lock_guard held(abandonedMutex);
    abandoned->push_back(display);
}
