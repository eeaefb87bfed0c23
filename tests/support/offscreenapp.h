// A widget application on Qt's offscreen platform for dialog tests: widgets
// are real and take real key events, but nothing needs a display.
//
//   QApplication& application = OffscreenApplication();
#pragma once

#include <QApplication>

inline QApplication& OffscreenApplication() {
    static int argumentCount = 1;
    static char name[] = "quirn_tests";
    static char* arguments[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: at exit Qt's own globals may already be gone.
    static QApplication* application = new QApplication(argumentCount, arguments);
    application->setQuitOnLastWindowClosed(false);
    return *application;
}

// The top-level widgets of a type that are on screen now.
template <typename Dialog>
QList<Dialog*> VisibleDialogs() {
    QList<Dialog*> found;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* dialog = dynamic_cast<Dialog*>(widget); dialog && dialog->isVisible()) found.append(dialog);
    return found;
}
