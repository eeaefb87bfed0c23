// zeboutgoing: parsing "host[:display | ::port]" and connecting out.
#include "ui/zeboutgoing.h"

#include "platform/vsocket.h"
#include "platform/zeblog.h"
#include "server/zebserver.h"

namespace {

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }

std::string Trimmed(const std::string& text) {
    size_t first = 0, end = text.size();
    while (first < end && IsBlank(text[first])) ++first;
    while (end > first && IsBlank(text[end - 1])) --end;
    return text.substr(first, end - first);
}

// Decimal digits only, at most five of them (so no overflow); -1 otherwise.
int Number(const std::string& digits) {
    if (digits.empty() || digits.size() > 5) return -1;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The part after the host: "", ":display", ":port" or "::port".
int PortOf(const std::string& suffix) {
    if (suffix.empty()) return ListeningViewerPort;
    if (suffix.compare(0, 2, "::") == 0) return Number(suffix.substr(2));
    if (suffix[0] != ':') return -1;
    const int number = Number(suffix.substr(1));
    return number >= 0 && number < 100 ? ListeningViewerPort + number : number;
}

}  // namespace

std::optional<zebOutgoingTarget> ParseOutgoingTarget(const std::string& text) {
    const std::string trimmed = Trimmed(text);
    zebOutgoingTarget target;
    size_t suffixStart;
    if (!trimmed.empty() && trimmed[0] == '[') {
        const size_t close = trimmed.find(']');
        if (close == std::string::npos) return std::nullopt;
        target.host = trimmed.substr(1, close - 1);
        if (target.host.find(':') == std::string::npos) return std::nullopt;  // brackets hold IPv6 only
        suffixStart = close + 1;
    } else {
        suffixStart = trimmed.find(':');
        if (suffixStart == std::string::npos) suffixStart = trimmed.size();
        target.host = trimmed.substr(0, suffixStart);
    }
    if (target.host.empty()) return std::nullopt;
    for (char c : target.host)
        if (IsBlank(c) || c == '[' || c == ']') return std::nullopt;
    target.port = PortOf(trimmed.substr(suffixStart));
    if (target.port < 1 || target.port > 65535) return std::nullopt;
    return target;
}

bool ConnectOutgoing(zebServer* server, const zebOutgoingTarget& target) {
    auto* socket = new VSocket();
    // The control socket's thread makes this connection for "quirn
    // -connect" and answers nothing else meanwhile ("-kill" included).
    if (socket->Create() && socket->Connect(target.host.c_str(), target.port, OutgoingConnectTimeoutMs)) {
        theLog.Print(1, "zeboutgoing : connected to %s port %d\n", target.host.c_str(), target.port);
        server->AddClient(socket, true, true);
        return true;
    }
    theLog.Print(1, "zeboutgoing : no listening viewer at %s port %d\n", target.host.c_str(), target.port);
    delete socket;
    return false;
}
