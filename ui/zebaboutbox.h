// The About box: program name, version, credits and two pictures.
#pragma once

#include <QDialog>

class zebAboutBox : public QDialog {
public:
    zebAboutBox();
    // Shows the box modally and destroys it when it is closed.
    static void Run();
};
