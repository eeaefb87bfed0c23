#include "server/zebhostpattern.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int IPv6Bits = 128;

// A prefix of the dotted host that ends at the host's end or at a "."
// in it.
bool DottedPrefixMatches(const std::string& pattern, const char* host) {
    const size_t hostLength = strlen(host);
    if (pattern.size() > hostLength) return false;
    if (strncmp(pattern.c_str(), host, pattern.size()) != 0) return false;
    return pattern.size() == hostLength || host[pattern.size()] == '.';
}

// The host's address as IPv6 bytes; an IPv4 host as its mapped form.
bool HostBytes(const char* host, in6_addr& bytes) {
    if (inet_pton(AF_INET6, host, &bytes) == 1) return true;
    in_addr ipv4{};
    if (inet_pton(AF_INET, host, &ipv4) != 1) return false;
    bytes = in6_addr{};
    bytes.s6_addr[10] = 0xff;
    bytes.s6_addr[11] = 0xff;
    memcpy(&bytes.s6_addr[12], &ipv4, 4);
    return true;
}

bool PrefixLength(const std::string& digits, int& bits) {
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    bits = atoi(digits.c_str());
    return bits <= IPv6Bits;
}

bool SameLeadingBits(const in6_addr& a, const in6_addr& b, int bits) {
    const int whole = bits / 8;
    if (memcmp(a.s6_addr, b.s6_addr, size_t(whole)) != 0) return false;
    if (bits % 8 == 0) return true;
    const uint8_t mask = uint8_t(0xff << (8 - bits % 8));
    return (a.s6_addr[whole] & mask) == (b.s6_addr[whole] & mask);
}

zebPatternMatch BracketedMatches(const std::string& pattern, const char* host) {
    if (pattern.size() < 3 || pattern.back() != ']') return zebPatternMatch::Malformed;
    std::string address = pattern.substr(1, pattern.size() - 2);
    int bits = IPv6Bits;
    const size_t slash = address.find('/');
    if (slash != std::string::npos) {
        if (!PrefixLength(address.substr(slash + 1), bits)) return zebPatternMatch::Malformed;
        address.resize(slash);
    }
    in6_addr wanted{};
    if (inet_pton(AF_INET6, address.c_str(), &wanted) != 1) return zebPatternMatch::Malformed;
    in6_addr actual{};
    if (!HostBytes(host, actual)) return zebPatternMatch::No;
    return SameLeadingBits(wanted, actual, bits) ? zebPatternMatch::Yes : zebPatternMatch::No;
}

}  // namespace

zebPatternMatch zebHostPatternMatches(const std::string& pattern, const char* host) {
    if (pattern.empty()) return zebPatternMatch::Yes;
    if (pattern[0] == '[') return BracketedMatches(pattern, host);
    return DottedPrefixMatches(pattern, host) ? zebPatternMatch::Yes : zebPatternMatch::No;
}

std::vector<std::string> zebFilterTerms(const std::string& filter) {
    std::vector<std::string> terms;
    std::string term;
    bool bracketed = false;
    for (char c : filter) {
        if (c == ':' && !bracketed) {
            terms.push_back(term);
            term.clear();
            continue;
        }
        if (c == '[') bracketed = true;
        if (c == ']') bracketed = false;
        term += c;
    }
    if (!term.empty()) terms.push_back(term);
    return terms;
}
