// Message boxes. Every box is also written to standard error, so a headless
// run still tells its user what happened; the user interface installs a
// handler that shows real dialogs, and tests install one that records boxes.
#pragma once

#include <string>

enum class MsgBoxKind { Error, Warning, Information, None };

void WinMessageBox(const std::string& text, const std::string& caption, MsgBoxKind kind);

using MsgBoxHandler = void (*)(const std::string& text, const std::string& caption, MsgBoxKind kind);
void SetMessageBoxHandler(MsgBoxHandler handler);  // nullptr: standard error only
