// X protocol errors on the platform's own connections (a window that vanished
// while we answered it, a keycode another client changed) must not end the
// process, as Xlib's default handler would. Connections registered here have
// their errors dropped, and a broken connection is left to the display's own
// XSetIOErrorExitHandler; other connections still go to whatever handlers
// were installed before.
//
//   Display* display = XOpenDisplay(nullptr);
//   X11IgnoreErrors(display);
//   ...
//   X11CloseDisplay(display, lost);
#pragma once

#include <X11/Xlib.h>

void X11IgnoreErrors(Display* display);
void X11StopIgnoringErrors(Display* display);

// A connection whose server went away cannot be closed: Xlib keeps it locked
// after the I/O error. It is kept here, still reachable, for the rest of the
// process instead.
void X11AbandonDisplay(Display* display);

// Ends a registered connection: abandons it when lost (its exit handler
// ran), otherwise closes it while still registered, so that a server that
// died unnoticed meets the quiet handlers rather than Xlib's exiting default.
void X11CloseDisplay(Display* display, bool lost);
