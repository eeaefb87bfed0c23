#include "ui/zebwidgetloop.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/display.h"
#include "ui/zebaboutbox.h"
#include "ui/zebacceptdialog.h"
#include "ui/zebconndialog.h"
#include "ui/zebmainloop.h"
#include "ui/zebnotebook.h"
#include "ui/zebtrayicon.h"
#include "ui/zebwidgets.h"

// The pictures are compiled into the module; the macro must stand outside
// any namespace.
static void InitResources() { Q_INIT_RESOURCE(quirnui); }

namespace {

struct WidgetLoop {
    std::unique_ptr<QApplication> application;
    std::unique_ptr<QSocketNotifier> notifier;
    std::unique_ptr<QTimer> timerWake;
    pm::HMQ queue = 0;
    void (*pump)() = nullptr;
};

WidgetLoop* theLoop = nullptr;
std::mutex callLock;
std::vector<std::function<void()>> queuedCalls;
std::atomic<bool> applicationRunning{false};
QtMessageHandler previousHandler = nullptr;

int argumentCount = 1;
char programName[] = "quirn";
char* arguments[] = {programName, nullptr};

QMessageBox::Icon IconOf(MsgBoxKind kind) {
    switch (kind) {
    case MsgBoxKind::Error:
        return QMessageBox::Critical;
    case MsgBoxKind::Warning:
        return QMessageBox::Warning;
    case MsgBoxKind::Information:
        return QMessageBox::Information;
    case MsgBoxKind::None:
        break;
    }
    return QMessageBox::NoIcon;
}

// A thread other than the main one cannot own widgets, so its boxes are
// shown by the main thread while the asking thread goes on at once.
void ShowBox(const std::string& text, const std::string& caption, MsgBoxKind kind, bool wait) {
    if (zebMainLoop::Quitting() || !QCoreApplication::instance()) return;
    const QString boxText = QString::fromStdString(text);
    const QString boxCaption = QString::fromStdString(caption);
    const QMessageBox::Icon icon = IconOf(kind);
    if (wait && QThread::currentThread() == QCoreApplication::instance()->thread()) {
        QMessageBox box(icon, boxCaption, boxText, QMessageBox::Ok);
        box.setWindowModality(Qt::WindowModal);  // owned by the desktop: blocks no other window
        box.exec();
        return;
    }
    zebRunOnWidgetThread([boxText, boxCaption, icon] {
        if (zebMainLoop::Quitting()) return;
        auto* box = new QMessageBox(icon, boxCaption, boxText, QMessageBox::Ok);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->show();
    });
}

void RunQueuedCalls() {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard held(callLock);
        calls.swap(queuedCalls);
    }
    for (const std::function<void()>& call : calls) call();
}

// Qt ends the process with status 1 right after this warning; the program
// instead lets the server close its viewers in order.
void WatchQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith("The X11 connection broke")) zebMainLoop::EndForLostDisplay();
    if (previousHandler) {
        previousHandler(type, context, message);
    } else {
        fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }
}

// Queue timers post their WM_TIMER only when the queue is read, so the loop
// wakes itself when the next one is due.
void ScheduleTimerWake() {
    const int wait = pm::WinTimerWaitMs(theLoop->queue);
    if (wait < 0) {
        theLoop->timerWake->stop();
    } else {
        theLoop->timerWake->start(wait);
    }
}

void PumpQueue() {
    theLoop->pump();
    if (theLoop) ScheduleTimerWake();
}

bool Start(pm::HMQ queue, void (*pump)()) {
    if (theLoop) return true;
    // Dialogs belong on the X display that is being shared.
    const bool display = getenv("DISPLAY") && *getenv("DISPLAY");
    // QApplication ends the process when it cannot reach the display (an X
    // server that takes no more clients, say); the server must go on
    // serving without windows instead.
    if (display && !DisplayAvailable()) return false;
    if (display && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    theLoop = new WidgetLoop;
    theLoop->queue = queue;
    theLoop->pump = pump;
    theLoop->application = std::make_unique<QApplication>(argumentCount, arguments);
    theLoop->application->setQuitOnLastWindowClosed(false);
    InitResources();
    previousHandler = qInstallMessageHandler(WatchQtMessages);
    applicationRunning.store(true);

    theLoop->notifier = std::make_unique<QSocketNotifier>(pm::WinQueueFd(queue), QSocketNotifier::Read);
    QObject::connect(theLoop->notifier.get(), &QSocketNotifier::activated, [] { PumpQueue(); });
    theLoop->timerWake = std::make_unique<QTimer>();
    theLoop->timerWake->setSingleShot(true);
    QObject::connect(theLoop->timerWake.get(), &QTimer::timeout, [] { PumpQueue(); });
    ScheduleTimerWake();
    return true;
}

void Run() {
    PumpQueue();  // whatever was posted before the loop started, WM_QUIT included
    if (!zebMainLoop::Quitting()) theLoop->application->exec();
}

void Quit() { QCoreApplication::exit(0); }

void Finish() {
    if (!theLoop) return;
    applicationRunning.store(false);
    theLoop->timerWake.reset();
    theLoop->notifier.reset();
    qInstallMessageHandler(previousHandler);
    theLoop->application.reset();
    delete theLoop;
    theLoop = nullptr;
}

void RunConnectDialog(zebServer* server) { (new zebConnDialog(server))->RunModal(); }

void* CreateTray(pm::HWND commandWindow, const std::string& toolTip, const zebTrayActions& actions) {
    return new zebTrayIcon(commandWindow, QString::fromStdString(toolTip), actions);
}

void SetTrayConnected(void* tray, bool connected) { static_cast<zebTrayIcon*>(tray)->SetConnected(connected); }

void SetTrayViewers(void* tray, const std::vector<zebViewerEntry>& viewers) {
    static_cast<zebTrayIcon*>(tray)->SetViewers(viewers);
}

void NotifyTray(void* tray, const std::string& title, const std::string& text) {
    static_cast<zebTrayIcon*>(tray)->Notify(QString::fromStdString(title), QString::fromStdString(text));
}

void DestroyTray(void* tray) { delete static_cast<zebTrayIcon*>(tray); }

const zebWidgetEntries entries{
    .start = Start,
    .run = Run,
    .quit = Quit,
    .finish = Finish,
    .showBox = ShowBox,
    .showProperties = zebShowProperties,
    .askAccept = zebAcceptDialog::Ask,
    .runConnectDialog = RunConnectDialog,
    .runAboutBox = zebAboutBox::Run,
    .createTray = CreateTray,
    .setTrayConnected = SetTrayConnected,
    .setTrayViewers = SetTrayViewers,
    .notifyTray = NotifyTray,
    .destroyTray = DestroyTray,
};

}  // namespace

void zebRunOnWidgetThread(std::function<void()> call) {
    QCoreApplication* application = QCoreApplication::instance();
    if (!application) return;
    {
        std::lock_guard held(callLock);
        queuedCalls.push_back(std::move(call));
    }
    QMetaObject::invokeMethod(application, [] { RunQueuedCalls(); }, Qt::QueuedConnection);
}

bool zebWidgetApplicationRunning() {
    return applicationRunning.load() || qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

extern "C" const zebWidgetEntries* quirn_widget_entries() { return &entries; }
