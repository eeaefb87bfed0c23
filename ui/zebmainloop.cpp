#include "ui/zebmainloop.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/module.h"
#include "platform/msgbox.h"
#include "platform/zeblog.h"

namespace {

// Posted to the main queue itself (no window) by a thread that needs the
// widgets: a box to show, a viewer to ask about.
constexpr pm::ULONG WM_ZEB_START_WIDGETS = pm::WM_USER + 0x40;
constexpr int StartWaitMs = 10000;

struct PendingBox {
    std::string text;
    std::string caption;
    MsgBoxKind kind;
};

std::atomic<bool> quitting{false};
std::atomic<bool> displayGone{false};
std::atomic<const zebWidgetEntries*> running{nullptr};
std::function<void()> displayGoneShutdown;
pm::HMQ mainQueue = 0;
std::thread::id mainThread;

std::mutex startLock;
std::condition_variable startChanged;
bool loadFailed = false;
uint64_t startAttempts = 0;
std::vector<PendingBox> pendingBoxes;

bool OnMainThread() { return mainQueue != 0 && std::this_thread::get_id() == mainThread; }

// Qt draws on $DISPLAY, or on the platform a test names (offscreen).
bool DisplayToShowOn() {
    const char* display = getenv("DISPLAY");
    const char* platform = getenv("QT_QPA_PLATFORM");
    return (display && *display) || (platform && *platform);
}

// Stays loaded to the end: Qt does not take being unloaded well.
const zebWidgetEntries* LoadModule() {
    void* module = OpenProgramModule("libquirnui.so");
    using EntriesFunction = const zebWidgetEntries* (*)();
    auto entries = module ? reinterpret_cast<EntriesFunction>(dlsym(module, "quirn_widget_entries")) : nullptr;
    if (!entries) {
        const char* reason = dlerror();
        theLog.Print(0, "zebmainloop : cannot load the user interface: %s\n", reason ? reason : "no entries");
        return nullptr;
    }
    return entries();
}

void NoteStartAttempt(const zebWidgetEntries* started) {
    {
        std::lock_guard held(startLock);
        ++startAttempts;
        loadFailed = started == nullptr;
        running.store(started);
    }
    startChanged.notify_all();
}

// Boxes of other threads that waited for the widgets; shown without
// waiting, as such boxes always are.
void ShowPendingBoxes(const zebWidgetEntries* widgets) {
    std::vector<PendingBox> boxes;
    {
        std::lock_guard held(startLock);
        boxes.swap(pendingBoxes);
    }
    if (!widgets) return;
    for (const PendingBox& box : boxes) widgets->showBox(box.text, box.caption, box.kind, false);
}

// A box on the main thread is modal for it; from any other thread it is
// handed to the main thread, which starts the widgets for it if need be.
void ShowBox(const std::string& text, const std::string& caption, MsgBoxKind kind) {
    if (quitting.load()) return;
    if (const zebWidgetEntries* widgets = running.load()) {
        widgets->showBox(text, caption, kind, OnMainThread());
        return;
    }
    if (OnMainThread()) {
        if (const zebWidgetEntries* widgets = zebMainLoop::Widgets()) widgets->showBox(text, caption, kind, true);
        return;
    }
    {
        std::lock_guard held(startLock);
        if (loadFailed) return;
        pendingBoxes.push_back({text, caption, kind});
    }
    pm::WinPostQueueMsg(mainQueue, WM_ZEB_START_WIDGETS, 0, 0);
}

// The desktop thread sees the display go too and asks the tray window to
// close the program; its WM_QUIT is awaited, briefly, before shutting down.
void DrainUntilQuit(int timeoutMs) {
    const uint64_t end = pm::WinMonotonicMs() + uint64_t(timeoutMs);
    pm::QMSG message;
    for (uint64_t now = pm::WinMonotonicMs(); now < end; now = pm::WinMonotonicMs()) {
        if (!pm::WinWaitMsg(int(end - now))) return;
        if (!pm::WinPeekMsg(message, true)) continue;
        if (message.msg == pm::WM_QUIT) return;
        pm::WinDispatchMsg(message);
    }
}

}  // namespace

zebMainLoop::zebMainLoop(pm::HMQ queue) {
    mainQueue = queue;
    mainThread = std::this_thread::get_id();
    if (DisplayToShowOn()) SetMessageBoxHandler(ShowBox);
}

zebMainLoop::~zebMainLoop() {
    SetMessageBoxHandler(nullptr);
    if (const zebWidgetEntries* widgets = running.load()) widgets->finish();
    mainQueue = 0;
}

void zebMainLoop::SetDisplayGoneHandler(std::function<void()> shutdown) {
    displayGoneShutdown = std::move(shutdown);
}

const zebWidgetEntries* zebMainLoop::Widgets() {
    if (const zebWidgetEntries* widgets = running.load()) return widgets;
    if (quitting.load() || !OnMainThread() || !DisplayToShowOn()) return nullptr;
    {
        std::lock_guard held(startLock);
        if (loadFailed) return nullptr;
    }
    const zebWidgetEntries* widgets = LoadModule();
    if (widgets && !widgets->start(mainQueue, Pump)) {
        theLog.Print(0, "zebmainloop : the user interface could not start\n");
        widgets = nullptr;
    }
    NoteStartAttempt(widgets);
    if (widgets) theLog.Print(1, "zebmainloop : the user interface has started\n");
    return widgets;
}

const zebWidgetEntries* zebMainLoop::WidgetsFromAnyThread() {
    if (const zebWidgetEntries* widgets = running.load()) return widgets;
    if (OnMainThread()) return Widgets();
    if (quitting.load() || !DisplayToShowOn() || !mainQueue) return nullptr;
    std::unique_lock held(startLock);
    if (loadFailed) return nullptr;
    const uint64_t attempts = startAttempts;
    held.unlock();
    pm::WinPostQueueMsg(mainQueue, WM_ZEB_START_WIDGETS, 0, 0);
    held.lock();
    startChanged.wait_for(held, std::chrono::milliseconds(StartWaitMs),
                          [attempts] { return startAttempts != attempts || quitting.load(); });
    return quitting.load() ? nullptr : running.load();
}

bool zebMainLoop::WidgetsPossible() { return DisplayToShowOn(); }

bool zebMainLoop::WidgetsStarted() { return running.load() != nullptr; }

bool zebMainLoop::Quitting() { return quitting.load(); }

bool zebMainLoop::DisplayGone() { return displayGone.load(); }

void zebMainLoop::EndForLostDisplay() {
    if (displayGone.exchange(true)) return;
    quitting.store(true);
    startChanged.notify_all();
    theLog.Print(0, "zebmainloop : the X display of the user interface has gone\n");
    DrainUntilQuit(3000);
    if (displayGoneShutdown) displayGoneShutdown();
    fflush(nullptr);
    _exit(0);
}

void zebMainLoop::Run() {
    while (!quitting.load() && !running.load()) {
        pm::WinWaitMsg(-1);
        Pump();
    }
    if (const zebWidgetEntries* widgets = running.load(); widgets && !quitting.load()) widgets->run();
}

// Takes one message at a time, so a dispatch that opens a modal dialog finds
// the rest of the queue still flowing in the dialog's own loop.
void zebMainLoop::Pump() {
    pm::QMSG message;
    while (!quitting.load() && pm::WinPeekMsg(message, true)) {
        if (message.msg == pm::WM_QUIT) {
            quitting.store(true);
            startChanged.notify_all();
            if (const zebWidgetEntries* widgets = running.load()) widgets->quit();  // ends nested dialog loops too
            return;
        }
        // Every box left pending has posted one of these, so its boxes are
        // shown here, whoever started the widgets.
        if (message.msg == WM_ZEB_START_WIDGETS && message.hwnd == 0) {
            const zebWidgetEntries* widgets = Widgets();
            if (!widgets) NoteStartAttempt(nullptr);  // the waiters learn that none will come
            ShowPendingBoxes(widgets);
            continue;
        }
        theLog.Print(9, "quirn : message %d received\n", int(message.msg));
        pm::WinDispatchMsg(message);
    }
}
