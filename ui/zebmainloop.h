// The main thread's loop: the Qt event loop, with the main message queue
// watched through its eventfd, so the program's own messages (commands,
// timers, the server's notifications, WM_QUIT) keep flowing inside modal
// dialogs too. It also owns the Qt application object and shows the
// program's message boxes as real dialogs.
//
//   zebMainLoop loop(mainQueue);   // after the termination signals are blocked
//   ... create the tray window ...
//   loop.Run();                    // returns when WM_QUIT arrives
#pragma once

#include <functional>
#include <memory>

#include "platform/pmwin.h"

class QCoreApplication;
class QSocketNotifier;
class QTimer;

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

    // A widget application exists, so dialogs can be shown.
    static bool WidgetsAvailable();
    // WM_QUIT has arrived or the display is gone: no new dialog may open.
    static bool Quitting();
    // The X display broke under the widgets.
    static bool DisplayGone();

private:
    void Pump();
    void ScheduleTimerWake();

    pm::HMQ m_queue;
    std::unique_ptr<QCoreApplication> m_application;
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::unique_ptr<QTimer> m_timerWake;
};
