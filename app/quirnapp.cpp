#include "app/quirnapp.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
#include "ui/zeboutgoing.h"
#include "server/zebpasswd.h"

namespace {

std::atomic<bool> shutdownDone{false};
pm::HMQ mainQueue = 0;

// Runs at every process end: installed hooks must not outlive the program.
void ExitListRoutine() {
    if (shutdownDone.load()) return;
    ReleaseHooks();
    FreeHookLibrary();
}

// SIGINT, SIGTERM and SIGHUP (the terminal or session went away) are blocked
// in every thread and taken here, so the program ends through the same
// orderly shutdown as the Close command.
void BlockTerminationSignals(sigset_t& signals) {
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void WatchTerminationSignals(sigset_t signals, pm::HMQ queue) {
    std::thread([signals, queue] {
        int received = 0;
        while (sigwait(&signals, &received) == 0)
            if (received == SIGINT || received == SIGTERM || received == SIGHUP)
                pm::WinPostQueueMsg(queue, pm::WM_QUIT, 0, 0);
    }).detach();
}

// A copy that is refused before it holds the instance mark appends, so it
// cannot move aside the log of a copy that may still be running.
void ConfigureLog(bool append = false) {
    theLog.SetLevel(zebProperties::ReadProfileInt("LogLevel", 0));
    std::unique_ptr<char[]> stored = zebProperties::ReadProfileString("LogFilename");
    std::string fileName = stored ? stored.get() : "quirn.log";
    theLog.SetFile(fileName.c_str(), append || zebProperties::ReadProfileInt("LogAppend", 0) != 0);
    theLog.SetMode(zebProperties::ReadProfileInt("Logging", 1) != 0 ? ZEBLog::ToFile : 0);
    theLog.Print(0, "quirn : Starting QUIRN...\n");
}

// The tray window registers for the server's notices the moment it exists,
// before the menu applies the settings, which may open a modal box (no
// password, a port in use). Publishing it and opening the control socket at
// that moment lets "quirn -kill" and the other commands reach this copy
// while such a box waits for its click.
void PublishOnFirstWindow(zebServer& server, InstanceLock& instance, ControlServer& control) {
    server.SetFirstNotifyWindowHook([&instance, &control](pm::HWND window) {
        instance.Publish(window);
        if (!control.Start(window)) theLog.Print(0, "quirn : the control socket could not be opened\n");
    });
}

// quirnpasswd stored a new password: viewers from now on must prove that one.
bool ReloadStoredPassword(zebServer& server) {
    uint8_t stored[zebPasswd::Size];
    const bool read = zebProperties::ReadStoredPassword(stored);
    if (read) server.SetPassword(stored);
    memset(stored, 0, sizeof stored);
    theLog.Print(0, read ? "quirn : the stored password was read again\n"
                         : "quirn : no stored password to read again - the old one stays\n");
    return read;
}

// Opened once the settings have been applied. The control socket answers
// from the moment the tray window exists, but applying the settings restarts
// the listener and closes every connection, an outgoing one made meanwhile
// included: such a request waits for the gate (bounded, so that a box left
// open at start-up cannot hold the control socket for good).
class SettingsApplied {
public:
    void Open() {
        std::lock_guard held(m_mutex);
        m_open = true;
        m_opened.notify_all();
    }
    void Wait() {
        std::unique_lock held(m_mutex);
        m_opened.wait_for(held, std::chrono::seconds(60), [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

// Requests of the control socket whose sender waits for the outcome.
void AnswerControlRequests(ControlServer& control, zebServer* server, SettingsApplied& applied) {
    control.SetConnectHandler([server, &applied](const std::string& host, int port) {
        applied.Wait();
        return ConnectOutgoing(server, {host, port});
    });
    control.SetReloadPasswordHandler([server] { return ReloadStoredPassword(*server); });
}

int Serve(InstanceLock& instance) {
    atexit(ExitListRoutine);
    zebMainLoop loop(mainQueue);

    SettingsApplied applied;
    ControlServer control;
    zebServer* server = new zebServer();
    PublishOnFirstWindow(*server, instance, control);
    AnswerControlRequests(control, server, applied);
    theLog.Print(0, "quirn : server created ok\n");

    zebMenu* menu = new zebMenu(server);
    applied.Open();
    // Applying the settings started the listener; a server nobody can reach
    // must not run on silently (the user has been told why).
    const int status = server->ListenerFailed() ? 1 : 0;
    if (status != 0) pm::WinPostQueueMsg(mainQueue, pm::WM_QUIT, 0, 0);

    auto shutdown = [&] {
        theLog.Print(0, "quirn : shutting down server\n");
        control.Stop();
        delete menu;
        delete server;
        shutdownDone.store(true);
        ReleaseHooks();
        FreeHookLibrary();
    };
    loop.SetDisplayGoneHandler(shutdown);
    loop.Run();
    loop.SetDisplayGoneHandler(nullptr);
    shutdown();
    return status;
}

// A start that fails before the main loop runs. Standard error always hears
// of it; a copy started from the menu or the session has nobody reading
// that, so without a terminal the box is shown as well, and the program
// ends once it is closed.
int FailStart(const std::string& text) {
    if (isatty(STDERR_FILENO) || !zebMainLoop::WidgetsPossible()) {
        WinMessageBox(text, szAppName, MsgBoxKind::Error);
        return 1;
    }
    zebMainLoop boxes(mainQueue);
    WinMessageBox(text, szAppName, MsgBoxKind::Error);
    return 1;
}

// Without its own runtime folder QUIRN would run with no instance mark and
// no control socket: a second copy could start beside it and no command
// could reach it. It does not run at all then, and says why.
int Refuse(const std::string& problem) {
    ConfigureLog(true);
    theLog.Print(0, "quirn : %s\n", problem.c_str());
    return FailStart(problem);
}

}  // namespace

int RunServerMode() {
    setvbuf(stderr, nullptr, _IONBF, 0);
    sigset_t signals;
    BlockTerminationSignals(signals);

    if (!DisplayAvailable() || !(mainQueue = pm::WinCreateMsgQueue())) {
        OsBeep(100, 100);
        fprintf(stderr, "quirn : cannot open the X display \"%s\"\n", getenv("DISPLAY") ? getenv("DISPLAY") : "");
        return 1;
    }
    WatchTerminationSignals(signals, mainQueue);

    // The instance check comes before the log is opened: a second copy that
    // opened it first would move the running copy's log aside to the backup.
    if (const std::string problem = RuntimeDirProblem(); !problem.empty()) return Refuse(problem);
    InstanceLock instance;
    InstanceLock::Result claimed = instance.Acquire();
    if (claimed == InstanceLock::AlreadyExists) return FailStart("Another instance of QUIRN is already running.");
    if (claimed == InstanceLock::Failed) return Refuse("QUIRN cannot take its instance mark in " + RuntimeDir() + ".");
    ConfigureLog();
    if (!LoadHookLibrary()) return FailStart("Error loading QUIRNHK.DLL");
    int status = Serve(instance);
    pm::WinDestroyMsgQueue(mainQueue);
    return status;
}
