// The properties notebook "QUIRN Properties": four pages (General, Update
// handling, Advanced, Misc) that show the server's and the logger's current
// values and, on OK, write them back in a fixed order and store them through
// zebProperties. zebShowProperties drives it: it refuses to go on without a
// password while one is required, and opens one notebook at a time.
#pragma once

#include <QDialog>
#include <string>

class QTabWidget;
class QLabel;
class zebProperties;
class zebGeneralPage;
class zebUpdatePage;
class zebAdvancedPage;
class zebMiscPage;

// The password field holds one mark per character of the stored password:
// the characters with codes 1, 2, ... n. Returns the new clear password when
// the field asks for a change (marks left in place stand for the old
// characters, typed ones replace them; an empty field is the empty password).
// newClear receives at most 8 characters and a terminating zero.
bool ResolvePasswordField(const char* field, const char* oldClear, char newClear[9]);
std::string PasswordMarks(size_t length);

class zebPropertiesNotebook : public QDialog {
public:
    static constexpr int ResultOk = 1;
    static constexpr int ResultCancel = 2;

    explicit zebPropertiesNotebook(zebProperties& properties);
    ~zebPropertiesNotebook() override;

    // OK: every page applies its controls in order, then the settings are saved.
    void Confirm();
    void Cancel();

protected:
    void reject() override { Cancel(); }  // Escape and the window's close button

private:
    zebProperties& m_properties;
    QTabWidget* m_tabs;
    QLabel* m_status;
    zebGeneralPage* m_general;
    zebUpdatePage* m_update;
    zebAdvancedPage* m_advanced;
    zebMiscPage* m_misc;
};

// ShowDialog of zebProperties with the notebook (installed by the tray window).
void zebShowProperties(zebProperties& properties, bool show);

// The notebook on screen, if any (tests and the screenshot tool find it).
zebPropertiesNotebook* zebOpenNotebook();
