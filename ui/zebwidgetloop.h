// The widget side of the main loop, inside the widget module: the Qt
// application, its event loop watching the main queue, the message boxes,
// and the table of entries the rest of the program calls (ui/zebwidgets.h).
#pragma once

#include <functional>

// A widget application exists, so dialogs can be shown; any widget
// application will do, so dialogs can be tried in tests without the
// program's loop.
bool zebWidgetApplicationRunning();

// Any thread: runs the call on the widgets' thread, in its event loop. Qt's
// own queued calls hand their captured data over through atomics that
// ThreadSanitizer cannot see; this queue's mutex it sees.
void zebRunOnWidgetThread(std::function<void()> call);
