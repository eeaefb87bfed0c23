// The accept dialog: asks the person at the desktop whether an incoming
// connection may go on, showing the caller's address and rejecting by itself
// when nobody answers within the query time-out. Several may be open at once,
// one per waiting viewer, each counting down on its own.
//
// A client thread asks through zebAcceptDialog::Ask, which hands the dialog to
// the main thread (widgets live there) and waits for the answer.
#pragma once

#include <QDialog>
#include <functional>

class QKeyEvent;
class QLabel;
class QTimer;

class zebAcceptDialog : public QDialog {
public:
    static constexpr int AcceptId = 128;
    static constexpr int RejectId = 129;

    // A negative time-out counts as 0: the question is then withdrawn after
    // a second instead of never.
    zebAcceptDialog(int timeoutSeconds, const QString& peer);

    // The once-a-second step of the countdown; public so tests need not wait.
    void Tick();
    QString CountdownText() const;
    // Emits finished() with AcceptId or RejectId.
    void Accept() { done(AcceptId); }
    void Reject() { done(RejectId); }

    // Called on a client thread: true only when the person accepted. False
    // at once when there is no user interface; peerGone is polled while the
    // question is open, and a viewer that hangs up closes its dialog.
    static bool Ask(const char* peer, int timeoutSeconds, const std::function<bool()>& peerGone);

protected:
    void reject() override { Reject(); }  // Escape and the window's close button
    // A key held down since before the dialog appeared is not an answer.
    void keyPressEvent(QKeyEvent* event) override;

private:
    int m_timeout;
    int m_countdown;
    QLabel* m_countdownLabel;
    QTimer* m_timer;
};
