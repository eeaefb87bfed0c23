/*
 * Puts a yes-or-no question on the desktop for a thread that cannot touch widgets. Ask makes an
 * AcceptRequest, has OpenOnMainThread build the dialog, then sleeps on the request's condition
 * variable. A click, a key or the last countdown tick ends the dialog, whose finished signal goes
 * to Answer, which wakes Ask. If the peer leaves first, Ask marks the request withdrawn and
 * CloseOnMainThread shuts the dialog. The request's lock guards the flags and the dialog pointer
 * that both threads use.
 */
#include "ui/zebacceptdialog.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/zeblog.h"
#include "ui/zebmainloop.h"
#include "ui/zebwidgetloop.h"

namespace {

QLabel* CentredLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

}  // namespace

// m_countdown is initialised from the already clamped m_timeout, so the class must go on declaring
// m_timeout first.
zebAcceptDialog::zebAcceptDialog(int timeoutSeconds, const QString& peer)
    : m_timeout(timeoutSeconds < 0 ? 0 : timeoutSeconds), m_countdown(m_timeout) {
    setWindowTitle("Accept QUIRN Connection?");
    setWindowFlag(Qt::WindowStaysOnTopHint);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(CentredLabel("QUIRN has received an incoming connection from", this));
    QLabel* address = CentredLabel(peer.isEmpty() ? QString("<unknown host>") : peer, this);
    address->setObjectName("130");
    layout->addWidget(address);
    layout->addWidget(CentredLabel("Do you wish to Accept or Reject the connection?", this));
    auto* buttons = new QHBoxLayout();
    auto* accept = new QPushButton("&Accept", this);
    accept->setObjectName("128");
    accept->setDefault(true);
    accept->setAutoDefault(true);
    auto* rejectButton = new QPushButton("&Reject", this);
    rejectButton->setObjectName("129");
    rejectButton->setAutoDefault(false);
    buttons->addWidget(accept);
    buttons->addWidget(rejectButton);
    layout->addLayout(buttons);
    m_countdownLabel = CentredLabel("AutoReject:", this);
    m_countdownLabel->setObjectName("131");
    layout->addWidget(m_countdownLabel);
    connect(accept, &QPushButton::clicked, this, [this] { Accept(); });
    connect(rejectButton, &QPushButton::clicked, this, [this] { Reject(); });
    accept->setFocus();

    m_timer = new QTimer(this);
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, [this] { Tick(); });
    m_timer->start();
}

// With a time-out of T the label reads T-1 ... 0 and the tick after the one
// that showed 0 rejects, about T + 1 seconds after the dialog opened.
void zebAcceptDialog::Tick() {
    if (m_countdown == 0) {
        Reject();
        return;
    }
    --m_countdown;
    m_countdownLabel->setText(QString("AutoReject:%1").arg(unsigned(m_countdown)));
}

// The base class turns Enter into a click on the default button and Escape into reject(), so a
// repeated key must be stopped before it gets there.
void zebAcceptDialog::keyPressEvent(QKeyEvent* event) {
    if (event->isAutoRepeat()) {
        event->ignore();
        return;
    }
    QDialog::keyPressEvent(event);
}

QString zebAcceptDialog::CountdownText() const { return m_countdownLabel->text(); }

namespace {

// Shared by the asking thread and the main thread; whichever lets go last
// frees it, so a viewer that hangs up never waits for the dialog.
struct AcceptRequest {
    std::mutex lock;
    std::condition_variable changed;
    bool answered = false;
    bool accepted = false;
    bool withdrawn = false;
    QPointer<zebAcceptDialog> dialog;
};

// The first answer wins; a second call changes nothing.
void Answer(AcceptRequest& request, bool accepted) {
    std::lock_guard held(request.lock);
    if (request.answered) return;
    request.answered = true;
    request.accepted = accepted;
    request.changed.notify_all();
}

void OpenOnMainThread(const std::shared_ptr<AcceptRequest>& request, const QString& peer, int timeoutSeconds) {
    if (zebMainLoop::Quitting()) {
        Answer(*request, false);
        return;
    }
    auto* dialog = new zebAcceptDialog(timeoutSeconds, peer);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // finished carries the number given to done(), so only 128 counts as yes; 129 is a no.
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [request](int result) { Answer(*request, result == zebAcceptDialog::AcceptId); });
    {
        // Ask may have given up before this ran. Under one lock, either withdrawn is seen here and
        // the dialog is dropped unshown, or the pointer is stored in time for CloseOnMainThread to
        // find it.
        std::lock_guard held(request->lock);
        if (request->withdrawn) {
            delete dialog;
            return;
        }
        request->dialog = dialog;
    }
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    QApplication::alert(dialog);
}

void CloseOnMainThread(const std::shared_ptr<AcceptRequest>& request) {
    zebRunOnWidgetThread([request] {
        QPointer<zebAcceptDialog> dialog;
        {
            std::lock_guard held(request->lock);
            dialog = request->dialog;
        }
        // Called with the lock released: Reject emits finished at once, and its handler, Answer,
        // takes the same mutex, which would deadlock. The QPointer is null if the dialog has
        // already been deleted or was never stored.
        if (dialog) dialog->Reject();
    });
}

}  // namespace

bool zebAcceptDialog::Ask(const char* peer, int timeoutSeconds, const std::function<bool()>& peerGone) {
    if (!zebWidgetApplicationRunning() || zebMainLoop::Quitting()) return false;
    theLog.Print(1, "zebacceptdialog : asking the user about %s\n", peer ? peer : "");
    auto request = std::make_shared<AcceptRequest>();
    // Copied, since the task may run after Ask has returned and the caller's peer text has gone.
    const QString address = QString::fromUtf8(peer ? peer : "");
    zebRunOnWidgetThread([request, address, timeoutSeconds] { OpenOnMainThread(request, address, timeoutSeconds); });
    std::unique_lock held(request->lock);
    while (!request->answered) {
        // Waking every 100 ms bounds how long a lost peer or a quitting program goes unnoticed.
        request->changed.wait_for(held, std::chrono::milliseconds(100));
        if (request->answered) break;
        // Unlocked so that a slow peerGone cannot hold up Answer on the main thread; an answer
        // that arrives meanwhile is honoured by the second test of answered.
        held.unlock();
        const bool gone = (peerGone && peerGone()) || zebMainLoop::Quitting() || !zebWidgetApplicationRunning();
        held.lock();
        if (gone && !request->answered) {
            request->withdrawn = true;
            held.unlock();
            CloseOnMainThread(request);
            theLog.Print(1, "zebacceptdialog : %s gave up waiting\n", peer ? peer : "");
            return false;
        }
    }
    theLog.Print(1, "zebacceptdialog : the user %s %s\n", request->accepted ? "accepted" : "rejected", peer ? peer : "");
    return request->accepted;
}
