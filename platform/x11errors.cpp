#include "platform/x11errors.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

std::mutex errorMutex;
std::vector<Display*> quietDisplays;
XErrorHandler previousHandler = nullptr;
bool handlerInstalled = false;

int QuietErrorHandler(Display* display, XErrorEvent* error) {
    XErrorHandler previous;
    {
        std::lock_guard held(errorMutex);
        if (std::find(quietDisplays.begin(), quietDisplays.end(), display) != quietDisplays.end()) return 0;
        previous = previousHandler;
    }
    return previous ? previous(display, error) : 0;
}

}  // namespace

void X11IgnoreErrors(Display* display) {
    std::lock_guard held(errorMutex);
    if (!handlerInstalled) {
        previousHandler = XSetErrorHandler(QuietErrorHandler);
        handlerInstalled = true;
    }
    quietDisplays.push_back(display);
}

void X11StopIgnoringErrors(Display* display) {
    std::lock_guard held(errorMutex);
    const auto found = std::find(quietDisplays.begin(), quietDisplays.end(), display);
    if (found != quietDisplays.end()) quietDisplays.erase(found);
}
