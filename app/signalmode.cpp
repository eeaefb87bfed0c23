#include "app/signalmode.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/appname.h"
#include "platform/controlsocket.h"
#include "platform/instance.h"
#include "platform/vsocket.h"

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

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

bool PostToRunningCopy(SignalTarget& target, uint32_t command, uint32_t parameter) {
    uint32_t window = target.FindRunningWindow();
    if (window == 0) {
        // A folder we will not use hides any running copy; saying so tells
        // the user what to mend.
        if (const std::string problem = target.RuntimeProblem(); !problem.empty()) {
            target.ShowBox(problem, szAppName, MsgBoxKind::Error);
            return false;
        }
    }
    if (window == 0 || !target.Post(window, command, parameter)) {
        target.ShowBox("No existing instance of QUIRN could be contacted.", szAppName, MsgBoxKind::Error);
        return false;
    }
    return true;
}

// Handles the text after "-connect"; advances position past the host.
bool Connect(const std::string& text, size_t& position, SignalTarget& target) {
    while (position < text.size() && IsBlank(text[position])) ++position;
    size_t start = position;
    while (position < text.size() && !IsBlank(text[position])) ++position;
    if (position == start) return PostToRunningCopy(target, 2, 0);
    uint32_t address = target.Resolve(text.substr(start, position - start));
    if (address == 0) {
        target.ShowBox("Unable to resolve host name", "Add New Client Error", MsgBoxKind::None);
        return false;
    }
    return PostToRunningCopy(target, 3, address);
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
    uint32_t Resolve(const std::string& host) override { return VSocket::Resolve(host.c_str()); }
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
        position += strlen(match->name);
        bool delivered = match->command == 2 ? Connect(text, position, target)
                                             : PostToRunningCopy(target, match->command, 0);
        allDelivered = allDelivered && delivered;
    }
    return allDelivered;
}

SignalTarget& SystemSignalTarget() {
    static RealTarget target;
    return target;
}
