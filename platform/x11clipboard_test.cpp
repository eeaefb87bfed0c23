#include <gtest/gtest.h>

#include "platform/x11clipboard.h"

namespace pm::cliptext {
namespace {

TEST(ClipboardText, EveryLatin1CharacterSurvivesUtf8) {
    for (int code = 1; code < 256; ++code) {
        const std::string latin1(1, static_cast<char>(code));
        const std::string utf8 = Latin1ToUtf8(latin1);
        // Codes below 0x80 are ASCII and stay one byte; 0x80 to 0xFF take two, as 0xE4 becomes C3
        // A4.
        EXPECT_EQ(utf8.size(), code < 0x80 ? 1u : 2u) << code;
        EXPECT_EQ(Utf8ToLatin1(utf8), latin1) << code;
    }
    EXPECT_EQ(Latin1ToUtf8("\xE4"), "\xC3\xA4");
}

TEST(ClipboardText, CharactersBeyondLatin1AndBrokenSequencesBecomeQuestionMarks) {
    const struct {
        const char* utf8;
        const char* latin1;
    } cases[] = {
        {"\xE2\x82\xAC", "?"},            // euro sign
        {"a\xF0\x9F\x98\x80z", "a?z"},    // four-byte sequence
        {"\xC3", "?"},                    // truncated
        {"\xC3(", "?("},                  // bad continuation
        {"\x80x", "?x"},                  // stray continuation
        {"\xC0\xAF", "??"},               // overlong form
        {"a\xE0\x80\x80z", "a???z"},       // overlong NUL, which would cut the text short
        {"\xF0\x80\x80\x8D", "????"},       // overlong carriage return
        {"\xED\xA0\x80", "???"},           // surrogate
        {"\xF4\x90\x80\x80", "????"},       // past U+10FFFF
        {"caf\xC3\xA9", "caf\xE9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utf8ToLatin1(c.utf8), c.latin1) << c.utf8;
        // The well-formed form reads as the same Latin-1, so both kinds of
        // viewer see one text.
        EXPECT_EQ(Utf8ToLatin1(ValidUtf8(c.utf8)), c.latin1) << c.utf8;
    }
    EXPECT_EQ(ValidUtf8("\xD0\x81\xF0\x9F\xA6\x94"), "\xD0\x81\xF0\x9F\xA6\x94");
    EXPECT_EQ(ValidUtf8("a\xC3(\x80"), "a\xEF\xBF\xBD(\xEF\xBF\xBD");
}

TEST(ClipboardText, LineEnds) {
    EXPECT_EQ(CrLfToLf("a\r\nb\r\n"), "a\nb\n");
    EXPECT_EQ(CrLfToLf("a\rb\r"), "a\rb\r");
    // Only the CR directly before the LF goes, so the first CR survives.
    EXPECT_EQ(CrLfToLf("\r\r\n"), "\r\n");
    EXPECT_EQ(LfToCrLf("a\nb\n\n"), "a\r\nb\r\n\r\n");
    EXPECT_EQ(LfToCrLf(""), "");
}

}  // namespace
}  // namespace pm::cliptext
