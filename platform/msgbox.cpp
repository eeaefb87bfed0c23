/*
 * Writes each message to standard error, then passes it to the installed handler.
 */
#include "platform/msgbox.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<MsgBoxHandler> handler{nullptr};
}

void SetMessageBoxHandler(MsgBoxHandler newHandler) {
    handler.store(newHandler);
}

void WinMessageBox(const std::string& text, const std::string& caption, MsgBoxKind kind) {
    fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    // One load serves both test and call, so a concurrent change cannot null the pointer between
    // them.
    if (MsgBoxHandler show = handler.load()) show(text, caption, kind);
}
