/*
 * Takes the process from start to exit as the serving copy. RunServerMode blocks the signals,
 * makes the message queue, claims the instance, opens the log and loads the hook library, and
 * returns 1 if the display, the instance or the hooks cannot be had. Serve then builds the server
 * and its menu and runs the loop until it ends. Signals enter as WM_QUIT on mainQueue, and
 * shutdownDone tells the exit routine that the hooks are already released.
 */
#include "app/quirnapp.h"

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "hooks/quirnhooks.h"
#include "platform/appname.h"
#include "platform/zeblog.h"
#include "ui/zebproperties.h"
#include "platform/controlsocket.h"
#include "platform/display.h"
#include "platform/instance.h"
#include "platform/msgbox.h"
#include "platform/osthread.h"
#include "server/zebserver.h"
#include "ui/zebmainloop.h"
#include "ui/zebmenu.h"

namespace {

std::atomic<bool> shutdownDone{false};
pm::HMQ mainQueue = 0;

// Runs at every process end: installed hooks must not outlive the program.
void ExitListRoutine() {
    if (shutdownDone.load()) return;
    ReleaseHooks();
    FreeHookLibrary();
}

// SIGINT and SIGTERM are blocked in every thread and taken here, so the
// program ends through the same orderly shutdown as the Close command.
void BlockTerminationSignals(sigset_t& signals) {
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WatchTerminationSignals(sigset_t signals, pm::HMQ queue) {
    // The thread is detached and outlives this call, so it captures copies. The loop goes on after
    // a signal, so a second Ctrl+C posts a second WM_QUIT.
    std::thread([signals, queue] {
        int received = 0;
        while (sigwait(&signals, &received) == 0)
            if (received == SIGINT || received == SIGTERM) pm::WinPostQueueMsg(queue, pm::WM_QUIT, 0, 0);
    }).detach();
}

void ConfigureLog() {
    theLog.SetLevel(zebProperties::ReadProfileInt("LogLevel", 0));
    std::unique_ptr<char[]> stored = zebProperties::ReadProfileString("LogFilename");
    // Only a null result selects quirn.log; an empty stored name is passed on as it is.
    std::string fileName = stored ? stored.get() : "quirn.log";
    theLog.SetFile(fileName.c_str(), zebProperties::ReadProfileInt("LogAppend", 0) != 0);
    theLog.SetMode(zebProperties::ReadProfileInt("Logging", 1) != 0 ? ZEBLog::ToFile : 0);
    theLog.Print(0, "quirn : Starting QUIRN...\n");
}

int Serve(InstanceLock& instance, InstanceLock::Result claimed) {
    atexit(ExitListRoutine);
    QuirnSetScreenHeight(int16_t(ScreenHeightPels()));
    zebMainLoop loop(mainQueue);

    zebServer* server = new zebServer();
    theLog.Print(0, "quirn : server created ok\n");

    zebMenu* menu = new zebMenu(server);
    ControlServer control;
    // A claim that ended neither as Created nor as AlreadyExists still serves, but publishes no
    // window and starts no control socket.
    if (claimed == InstanceLock::Created && menu->ClientWindow()) {
        instance.Publish(menu->ClientWindow());
        control.Start(menu->ClientWindow());
    }

    auto shutdown = [&] {
        theLog.Print(0, "quirn : shutting down server\n");
        // Commands stop arriving before their target window goes, and the menu goes before the
        // server it was given.
        control.Stop();
        delete menu;
        delete server;
        shutdownDone.store(true);
        ReleaseHooks();
        FreeHookLibrary();
    };
    loop.SetDisplayGoneHandler(shutdown);
    loop.Run();
    // Cleared first, because the handler is this same lambda and would delete menu and server
    // again.
    loop.SetDisplayGoneHandler(nullptr);
    shutdown();
    return 0;
}

}  // namespace

int RunServerMode() {
    setvbuf(stderr, nullptr, _IONBF, 0);
    sigset_t signals;
    // Threads inherit the signal mask of their creator, so this precedes the first thread started
    // here.
    BlockTerminationSignals(signals);

    if (!DisplayAvailable() || !(mainQueue = pm::WinCreateMsgQueue())) {
        OsBeep(100, 100);
        fprintf(stderr, "quirn : cannot open the X display \"%s\"\n", getenv("DISPLAY") ? getenv("DISPLAY") : "");
        return 1;
    }
    WatchTerminationSignals(signals, mainQueue);

    // The instance check comes before the log is opened: a second copy that
    // opened it first would move the running copy's log aside to the backup.
    InstanceLock instance;
    InstanceLock::Result claimed = instance.Acquire();
    if (claimed == InstanceLock::AlreadyExists) {
        WinMessageBox("Another instance of QUIRN is already running.", szAppName, MsgBoxKind::Error);
        return 1;
    }
    ConfigureLog();
    if (!LoadHookLibrary()) {
        WinMessageBox("Error loading QUIRNHK.DLL", szAppName, MsgBoxKind::Error);
        return 1;
    }
    int status = Serve(instance, claimed);
    pm::WinDestroyMsgQueue(mainQueue);
    return status;
}
