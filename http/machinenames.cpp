/*
 * Decides whether a Host value means this machine by bringing it to the form the machine's own
 * names have: no port, lower case, addresses reprinted in their usual text. Loopback passes by
 * itself; anything else must equal an entry of the given list, which zebThisMachineNames builds
 * from the host name and the interfaces.
 */
#include "http/machinenames.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "platform/netinterfaces.h"

namespace {

constexpr size_t HostNameLimit = 255;

std::string Lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = char(tolower(static_cast<unsigned char>(c)));
    return result;
}

// True for empty text too, so "box:" passes as "box" with an empty port.
bool AllDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name or address without brackets and port; empty when malformed.
std::string HostPart(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return {};
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return {};
        // "[fe80::1%eth0]:80" gives "fe80::1".
        std::string_view address = host.substr(1, close - 1);
        return std::string(address.substr(0, address.find('%')));  // no zone
    }
    const size_t colon = host.find(':');
    if (colon == std::string_view::npos) return std::string(host);
    // A second colon is an IPv6 address without brackets: not a Host value.
    if (!AllDigits(host.substr(colon + 1))) return {};
    return std::string(host.substr(0, colon));
}

// An address in its usual text form, or the name unchanged.
std::string Canonical(const std::string& name, bool& loopback) {
    // Parsing and printing again makes spellings agree: "0:0:0:0:0:0:0:1" becomes "::1". inet_pton
    // wants all four IPv4 parts, so "127.1" stays a mere name.
    char text[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
        loopback = (ntohl(v4.s_addr) >> 24) == 127;
        return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : name;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
        loopback = IN6_IS_ADDR_LOOPBACK(&v6);
        return inet_ntop(AF_INET6, &v6, text, sizeof text) ? text : name;
    }
    loopback = name == "localhost";
    return name;
}

void AddInterfaceAddresses(std::vector<std::string>& names) {
    for (const InterfaceAddress& entry : InterfaceAddresses()) names.push_back(entry.text);
}

}  // namespace

bool zebHostNamesThisMachine(std::string_view host, const std::vector<std::string>& machineNames) {
    std::string name = Lower(HostPart(host));
    if (!name.empty() && name.back() == '.') name.pop_back();  // a fully qualified name's root
    // A malformed host ends here, as does a lone "." once its dot is gone.
    if (name.empty()) return false;
    bool loopback = false;
    name = Canonical(name, loopback);
    return loopback || std::find(machineNames.begin(), machineNames.end(), name) != machineNames.end();
}

std::vector<std::string> zebThisMachineNames() {
    std::vector<std::string> names;
    // The spare zeroed byte keeps the name terminated even if gethostname fills its whole limit.
    char hostName[HostNameLimit + 1] = {};
    if (gethostname(hostName, HostNameLimit) == 0 && hostName[0]) {
        names.push_back(Lower(hostName));
        // "box.lan" is listed as "box.lan" and "box".
        const size_t dot = names.back().find('.');
        if (dot != std::string::npos) names.push_back(names.back().substr(0, dot));
    }
    AddInterfaceAddresses(names);
    return names;
}
