// The address patterns of the AuthHosts filter. An IPv4 pattern is the
// leftmost whole numbers of the dotted address ("192.168.1" matches
// 192.168.1.5, not 192.168.10.5). An IPv6 pattern stands in brackets, since
// ":" separates the filter's terms: "[fd00::1]" is that one address in any
// of its text forms, "[fd00::/16]" every address whose first 16 bits are
// those. An IPv4 viewer that reached an IPv6 socket is named by its dotted
// address and so matches the IPv4 patterns; a bracketed pattern of the
// IPv4-mapped range ("[::ffff:10.0.0.0/104]") matches it too.
//
//   for (const std::string& term : zebFilterTerms(filter)) ... zebHostPatternMatches(term.substr(1), host)
#pragma once

#include <string>
#include <vector>

enum class zebPatternMatch { No, Yes, Malformed };

// An empty pattern matches every host; a bracketed one that is no IPv6
// address or prefix is Malformed and matches nothing.
zebPatternMatch zebHostPatternMatches(const std::string& pattern, const char* host);

// The filter cut at every ":" outside brackets; an empty term at the very
// end (a trailing ":") is dropped, as before IPv6 patterns existed.
std::vector<std::string> zebFilterTerms(const std::string& filter);
