// Text conversions at the boundary between the clipboard contract (bytes read
// as Latin-1, CR LF line ends) and X applications (LF line ends, UTF-8 or
// Latin-1). Pure functions, shared by the X11 clipboard and its tests.
#pragma once

#include <string>
#include <string_view>

namespace pm::cliptext {

// Every byte is one Latin-1 character.
std::string Latin1ToUtf8(std::string_view latin1);
// Characters beyond Latin-1 and malformed sequences become '?', one for
// every byte of a malformed sequence.
std::string Utf8ToLatin1(std::string_view utf8);
// Well-formed UTF-8: every byte of a malformed sequence becomes U+FFFD, so
// that Utf8ToLatin1 of the result equals Utf8ToLatin1 of the input.
std::string ValidUtf8(std::string_view utf8);
// CR LF pairs become LF; a lone CR stays.
std::string CrLfToLf(std::string_view text);
// Every LF becomes CR LF.
std::string LfToCrLf(std::string_view text);

}  // namespace pm::cliptext
