#include "app/signalmode.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/appname.h"
#include "platform/controlsocket.h"
#include "platform/instance.h"
#include "ui/zeboutgoing.h"

#include <netdb.h>

namespace {

const char* const UsageText =
    "To send signal to running copy, use:\nquirn [-kill] [-connect <host>] [-connect] [-settings] [-about]\n";

struct Option {
    const char* name;
    uint32_t command;
};
// Compared in this order, each by the length of its own name.
const Option Options[] = {{"-settings", 1}, {"-about", 5}, {"-kill", 6}, {"-connect", 2}};

std::string JoinLowered(const std::vector<std::string>& arguments) {
    std::string text;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i) text += ' ';
        text += arguments[i];
    }
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Without the cast, bytes above 127 could be negative where char is signed and would count as
// blanks.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

const char* const NoCopyText = "No existing instance of QUIRN could be contacted.";

// The running copy's window, 0 after telling the user why there is none.
uint32_t RunningWindow(SignalTarget& target) {
    const uint32_t window = target.FindRunningWindow();
    if (window != 0) return window;
    // A folder we will not use hides any running copy; saying so tells the
    // user what to mend.
    if (const std::string problem = target.RuntimeProblem(); !problem.empty()) {
        target.ShowBox(problem, szAppName, MsgBoxKind::Error);
    } else {
        target.ShowBox(NoCopyText, szAppName, MsgBoxKind::Error);
    }
    return 0;
}

bool PostToRunningCopy(SignalTarget& target, uint32_t command, uint32_t parameter) {
    const uint32_t window = RunningWindow(target);
    if (window == 0) return false;
    if (!target.Post(window, command, parameter)) {
        target.ShowBox(NoCopyText, szAppName, MsgBoxKind::Error);
        return false;
    }
    return true;
}

// The running copy makes the connection, so the viewer becomes its client;
// it answers whether anybody listened there.
bool ConnectOut(const zebOutgoingTarget& viewer, SignalTarget& target) {
    const uint32_t window = RunningWindow(target);
    if (window == 0) return false;
    switch (target.ConnectOut(window, viewer.host, viewer.port)) {
    case ControlOutcome::Done:
        return true;
    case ControlOutcome::Unreachable:
        target.ShowBox(NoCopyText, szAppName, MsgBoxKind::Error);
        return false;
    case ControlOutcome::Failed:
        break;
    }
    target.ShowBox("Failed to connect to a listening viewer at " + viewer.host + " port " +
                       std::to_string(viewer.port) + ": nothing accepted the connection there.",
                   "Add New Client Error", MsgBoxKind::Error);
    return false;
}

// Handles the text after "-connect"; advances position past the host.
bool Connect(const std::string& text, size_t& position, SignalTarget& target) {
    while (position < text.size() && IsBlank(text[position])) ++position;
    size_t start = position;
    while (position < text.size() && !IsBlank(text[position])) ++position;
    if (position == start) return PostToRunningCopy(target, 2, 0);
    const std::optional<zebOutgoingTarget> viewer = ParseOutgoingTarget(text.substr(start, position - start));
    if (!viewer) {
        target.ShowBox("Unable to process specified hostname and display/port", "Add New Client Error",
                       MsgBoxKind::Error);
        return false;
    }
    if (!target.Resolves(viewer->host)) {
        target.ShowBox("Unable to resolve host name", "Add New Client Error", MsgBoxKind::None);
        return false;
    }
    return ConnectOut(*viewer, target);
}

class RealTarget : public SignalTarget {
public:
    uint32_t FindRunningWindow() override {
        pm::HWND window = 0;
        return ReadInstanceHandle(window) ? window : 0;
    }
    bool Post(uint32_t window, uint32_t command, uint32_t parameter) override {
        return ControlPost(window, pm::WM_COMMAND, command, parameter);
    }
    bool Resolves(const std::string& host) override {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        const bool resolved = getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0 && found;
        if (found) freeaddrinfo(found);
        return resolved;
    }
    ControlOutcome ConnectOut(uint32_t window, const std::string& host, int port) override {
        return ControlConnectOut(window, host, port);
    }
    void ShowBox(const std::string& text, const std::string& caption, MsgBoxKind kind) override {
        WinMessageBox(text, caption, kind);
    }
    std::string RuntimeProblem() override { return RuntimeDirProblem(); }
};

}  // namespace

bool RunSignalMode(const std::vector<std::string>& arguments, SignalTarget& target) {
    const std::string text = JoinLowered(arguments);
    bool allDelivered = true;
    size_t position = 0;
    while (position < text.size()) {
        if (IsBlank(text[position])) {
            ++position;
            continue;
        }
        const Option* match = nullptr;
        for (const Option& option : Options)
            if (text.compare(position, strlen(option.name), option.name) == 0) {
                match = &option;
                break;
            }
        if (!match) {
            target.ShowBox(UsageText, "QUIRN Usage", MsgBoxKind::Information);
            return false;
        }
        // Only the name's own length is consumed. "-killer" therefore sends command 6, then stops
        // at "er" with the usage box.
        position += strlen(match->name);
        bool delivered = match->command == 2 ? Connect(text, position, target)
                                             : PostToRunningCopy(target, match->command, 0);
        // The command has already run by now, so an earlier failure cannot make && skip it.
        allDelivered = allDelivered && delivered;
    }
    return allDelivered;
}

SignalTarget& SystemSignalTarget() {
    static RealTarget target;
    return target;
}
