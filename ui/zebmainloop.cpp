#include "ui/zebmainloop.h"

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/zeblog.h"
#include "platform/msgbox.h"

namespace {

std::atomic<bool> quitting{false};
std::atomic<bool> widgets{false};
std::atomic<bool> displayGone{false};
std::function<void()> displayGoneShutdown;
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

// The box is modal for the thread that asks, as the program expects; a
// thread other than the main one cannot own widgets, so its boxes are shown
// by the main thread and the asking thread goes on at once.
void ShowBox(const std::string& text, const std::string& caption, MsgBoxKind kind) {
    if (quitting.load() || !QCoreApplication::instance()) return;
    const QString boxText = QString::fromStdString(text);
    const QString boxCaption = QString::fromStdString(caption);
    const QMessageBox::Icon icon = IconOf(kind);
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) {
        QMessageBox box(icon, boxCaption, boxText, QMessageBox::Ok);
        box.setWindowModality(Qt::WindowModal);  // owned by the desktop: blocks no other window
        box.exec();
        return;
    }
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [boxText, boxCaption, icon] {
            if (quitting.load()) return;
            auto* box = new QMessageBox(icon, boxCaption, boxText, QMessageBox::Ok);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->show();
        },
        Qt::QueuedConnection);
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

// Qt ends the process with status 1 right after this warning; the program
// instead lets the server close its viewers in order.
void WatchQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith("The X11 connection broke") && !displayGone.exchange(true)) {
        quitting.store(true);
        theLog.Print(0, "zebmainloop : the X display of the user interface has gone\n");
        DrainUntilQuit(3000);
        if (displayGoneShutdown) displayGoneShutdown();
        fflush(nullptr);
        _exit(0);
    }
    if (previousHandler) {
        previousHandler(type, context, message);
    } else {
        fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    }
}

}  // namespace

zebMainLoop::zebMainLoop(pm::HMQ queue) : m_queue(queue) {
    // Dialogs belong on the X display that is being shared.
    const bool display = getenv("DISPLAY") && *getenv("DISPLAY");
    if (display && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
    if (display || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        auto* application = new QApplication(argumentCount, arguments);
        application->setQuitOnLastWindowClosed(false);
        m_application.reset(application);
        widgets.store(true);
        SetMessageBoxHandler(ShowBox);
    } else {
        m_application = std::make_unique<QCoreApplication>(argumentCount, arguments);
    }
    Q_INIT_RESOURCE(quirnui);
    previousHandler = qInstallMessageHandler(WatchQtMessages);

    m_notifier = std::make_unique<QSocketNotifier>(pm::WinQueueFd(queue), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { Pump(); });
    m_timerWake = std::make_unique<QTimer>();
    m_timerWake->setSingleShot(true);
    QObject::connect(m_timerWake.get(), &QTimer::timeout, [this] { Pump(); });
}

zebMainLoop::~zebMainLoop() {
    SetMessageBoxHandler(nullptr);
    widgets.store(false);
    m_timerWake.reset();
    m_notifier.reset();
    qInstallMessageHandler(previousHandler);
    m_application.reset();
}

void zebMainLoop::SetDisplayGoneHandler(std::function<void()> shutdown) {
    displayGoneShutdown = std::move(shutdown);
}

// Any widget application will do, so dialogs can be tried in tests without
// the program's loop.
bool zebMainLoop::WidgetsAvailable() {
    return widgets.load() || qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr;
}

bool zebMainLoop::Quitting() { return quitting.load(); }

bool zebMainLoop::DisplayGone() { return displayGone.load(); }

void zebMainLoop::Run() {
    Pump();  // whatever was posted before the loop started, WM_QUIT included
    if (!quitting.load()) m_application->exec();
}

// Takes one message at a time, so a dispatch that opens a modal dialog finds
// the rest of the queue still flowing in the dialog's own loop.
void zebMainLoop::Pump() {
    pm::QMSG message;
    while (!quitting.load() && pm::WinPeekMsg(message, true)) {
        if (message.msg == pm::WM_QUIT) {
            quitting.store(true);
            QCoreApplication::exit(0);  // ends nested dialog loops as well
            return;
        }
        theLog.Print(9, "quirn : message %d received\n", int(message.msg));
        pm::WinDispatchMsg(message);
    }
    ScheduleTimerWake();
}

void zebMainLoop::ScheduleTimerWake() {
    const int wait = pm::WinTimerWaitMs(m_queue);
    if (wait < 0) {
        m_timerWake->stop();
    } else {
        m_timerWake->start(wait);
    }
}
