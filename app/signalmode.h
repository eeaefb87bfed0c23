// Signal mode: a start with arguments sends commands to the running copy
// instead of serving. The parser is separate from the delivery so the
// command-line rules can be tested without a running copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/controlsocket.h"
#include "platform/msgbox.h"

class SignalTarget {
public:
    virtual ~SignalTarget() = default;
    // Reads the running copy's window afresh; 0 when there is none.
    virtual uint32_t FindRunningWindow() = 0;
    virtual bool Post(uint32_t window, uint32_t command, uint32_t parameter) = 0;
    // Whether the host has an IPv4 or IPv6 address.
    virtual bool Resolves(const std::string& host) = 0;
    // Has the running copy connect out to a listening viewer and waits for
    // the outcome; Unreachable when the copy did not answer.
    virtual ControlOutcome ConnectOut(uint32_t window, const std::string& host, int port) = 0;
    virtual void ShowBox(const std::string& text, const std::string& caption, MsgBoxKind kind) = 0;
    // Why the running copy cannot be looked for (the runtime folder is not
    // fit for use); empty when it can.
    virtual std::string RuntimeProblem() = 0;
};

// Parses the arguments (argv[1] on) and sends their commands. Returns true
// when every command was delivered; false after any failure (usage box,
// no running copy, unresolved host, no viewer listening where -connect
// pointed), so the exit status can tell.
bool RunSignalMode(const std::vector<std::string>& arguments, SignalTarget& target);

// The target that reaches the real running copy through the instance file and
// the control socket.
SignalTarget& SystemSignalTarget();
