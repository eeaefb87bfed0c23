#pragma once

#include <memory>

#include "desktop/zebdesktop.h"

class RecursiveMutex;
class zebBuffer;

// What the server and its clients need of the desktop (screen capture, change
// detection, local framebuffer, clipboard). The real one wraps zebDesktop;
// tests supply a picture of their own so that sessions run without X.
class zebDesktopAccess {
public:
    virtual ~zebDesktopAccess() = default;
    // Starts capture and the desktop thread; false when the desktop cannot run.
    virtual bool Init(zebDesktopHost* host) = 0;
    virtual zebBuffer& Framebuffer() = 0;
    // The desktop's recursive update mutex: every client's update lock.
    virtual RecursiveMutex& UpdateMutex() = 0;
    virtual void DescribeScreen(zebScreenRecord& screen) = 0;
    virtual void RequestCompare(const Rect& rect) = 0;
    virtual void WakeUp() = 0;
    virtual void PutClipboardText(const char* text) = 0;
    // UTF-8 text, LF line ends.
    virtual void PutClipboardUnicode(const char* utf8) = 0;
};
using zebDesktopFactory = std::unique_ptr<zebDesktopAccess> (*)();
// Makes the real desktop (X screen capture).
zebDesktopFactory zebDefaultDesktopFactory();
