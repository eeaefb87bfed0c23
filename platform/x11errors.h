// X protocol errors on the platform's own connections (a window that vanished
// while we answered it, a keycode another client changed) must not end the
// process, as Xlib's default handler would. Connections registered here have
// their errors dropped; errors on other connections still go to whatever
// handler was installed before.
//
//   Display* display = XOpenDisplay(nullptr);
//   X11IgnoreErrors(display);
//   ...
//   X11StopIgnoringErrors(display);
//   XCloseDisplay(display);
#pragma once

#include <X11/Xlib.h>

void X11IgnoreErrors(Display* display);
void X11StopIgnoringErrors(Display* display);
