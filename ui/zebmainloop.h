// The main thread's loop. It dispatches the main message queue (commands,
// timers, the server's notifications, WM_QUIT) and starts the widgets only
// when something is to be shown: a tray for the icon, a dialog, a message
// box. From then on the widgets' event loop runs instead, with the queue
// watched through its eventfd, so the program's own messages keep flowing
// inside modal dialogs too.
//
//   zebMainLoop loop(mainQueue);   // after the termination signals are blocked
//   ... create the tray window ...
//   loop.Run();                    // returns when WM_QUIT arrives
#pragma once

#include <functional>

#include "platform/pmwin.h"
#include "ui/zebwidgets.h"

class zebMainLoop {
public:
    explicit zebMainLoop(pm::HMQ queue);
    ~zebMainLoop();
    zebMainLoop(const zebMainLoop&) = delete;
    zebMainLoop& operator=(const zebMainLoop&) = delete;

    // Dispatches the queue's messages until WM_QUIT.
    void Run();

    // Widgets need the display the program shares; when it breaks under
    // them the process cannot go back into Qt, so this runs the orderly
    // shutdown instead and ends the process with status 0.
    void SetDisplayGoneHandler(std::function<void()> shutdown);

    // There is a display the widgets could be shown on.
    static bool WidgetsPossible();
    // Main thread: the widgets, started now if they are not running yet;
    // nullptr without a display to show them on, when they cannot be
    // loaded, or once the program is quitting.
    static const zebWidgetEntries* Widgets();
    // Any thread: as Widgets(), the main thread starting them if needed
    // while the caller waits.
    static const zebWidgetEntries* WidgetsFromAnyThread();
    // The widgets are running (they are never stopped before the end).
    static bool WidgetsStarted();
    // WM_QUIT has arrived or the display is gone: no new dialog may open.
    static bool Quitting();
    // The X display broke under the widgets.
    static bool DisplayGone();
    // Called by the widgets when their X connection broke: waits briefly for
    // the WM_QUIT the desktop thread asks for, runs the orderly shutdown and
    // ends the process with status 0. Returns only to a second caller.
    static void EndForLostDisplay();

private:
    static void Pump();
};
