/*
 * Checks the stored password form and the password challenge-response, mixing fixed hex results
 * with round trips and negative cases. Hex makes raw bytes readable in failure messages, and
 * Stored runs FromClear and Hex in one step. The fixed results hold only under the default key.
 * That key is shared by the whole process, so the last test, which replaces it, has to put it
 * back.
 */
#include "server/zebpasswd.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string Hex(const uint8_t* bytes, size_t length) {
    std::string text;
    // Two hex digits and the terminator. The fixed width keeps leading zeros: a byte of 10 gives
    // "0a", so eight bytes make sixteen characters.
    char digits[3];
    for (size_t index = 0; index < length; ++index) {
        snprintf(digits, sizeof digits, "%02x", bytes[index]);
        text += digits;
    }
    return text;
}

std::string Stored(const char* text) {
    uint8_t stored[zebPasswd::Size];
    zebPasswd::FromClear(text, stored);
    return Hex(stored, sizeof stored);
}

TEST(zebPasswdTest, StoredFormsMatchTheObfuscationKey) {
    EXPECT_EQ(Stored(""), "31bdad76673e7223");
    EXPECT_EQ(Stored("password"), "1b451235a54f2110");
    EXPECT_EQ(Stored("secret"), "3fd7ffbe1a7b2ce5");
}

TEST(zebPasswdTest, RoundTripsThroughTheStoredForm) {
    struct Case {
        const char* clear;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"a", "a"},
        {"secret", "secret"},
        {"12345678", "12345678"},    // eight characters, terminated by the ninth byte
        {"123456789", "12345678"},   // only the first eight count
        {"longer than eight", "longer t"},
    };
    for (const Case& item : cases) {
        uint8_t stored[zebPasswd::Size];
        zebPasswd::FromClear(item.clear, stored);
        zebPasswd::ClearText text = zebPasswd::ToText(stored);
        EXPECT_STREQ(text.c_str(), item.expected) << item.clear;
        EXPECT_EQ(text.empty(), item.expected[0] == '\0') << item.clear;
    }
    // Equal stored bytes show that the ninth character is already dropped by FromClear, not later
    // by ToText.
    EXPECT_EQ(Stored("123456789"), Stored("12345678"));
}

TEST(zebPasswdTest, TextEndsAtAnEmbeddedZero) {
    // The zero at index 2 is the only one; nothing terminates the array after 'g'.
    const char withZero[8] = {'a', 'b', '\0', 'c', 'd', 'e', 'f', 'g'};
    uint8_t stored[zebPasswd::Size];
    zebPasswd::FromClear(withZero, stored);  // the zero ends the password already
    EXPECT_STREQ(zebPasswd::ToText(stored).c_str(), "ab");
}

TEST(zebPasswdTest, FromTextWipesTheCallersBuffer) {
    char buffer[] = "secret";
    uint8_t stored[zebPasswd::Size];
    zebPasswd::FromText(buffer, stored);
    EXPECT_EQ(Hex(stored, sizeof stored), "3fd7ffbe1a7b2ce5");
    // Covers all seven bytes, the terminator included.
    for (char character : buffer) EXPECT_EQ(character, '\0');
}

TEST(zebPasswdTest, ChallengeResponseUsesThePasswordKey) {
    uint8_t challenge[16];
    for (int index = 0; index < 16; ++index) challenge[index] = static_cast<uint8_t>(index);
    uint8_t response[16];
    // EncryptChallenge overwrites its buffer, so it gets a copy and CheckResponse still sees the
    // untouched challenge.
    memcpy(response, challenge, sizeof response);
    EncryptChallenge(response, "secret");
    EXPECT_EQ(Hex(response, 16), "ee22539f33a5983ec12f9c2edbc995dd");

    EXPECT_TRUE(CheckResponse(challenge, response, "secret"));
    EXPECT_FALSE(CheckResponse(challenge, response, "Secret"));
    EXPECT_FALSE(CheckResponse(challenge, response, ""));
    for (int index = 0; index < 16; ++index) {
        uint8_t altered[16];
        memcpy(altered, response, sizeof altered);
        // One flipped bit in each byte in turn shows that the comparison covers all sixteen.
        altered[index] ^= 0x01;
        EXPECT_FALSE(CheckResponse(challenge, altered, "secret")) << "byte " << index;
    }
    // The ninth character is ignored in the challenge-response too.
    uint8_t eight[16], nine[16];
    memcpy(eight, challenge, 16);
    memcpy(nine, challenge, 16);
    EncryptChallenge(eight, "12345678");
    EncryptChallenge(nine, "123456789");
    EXPECT_EQ(Hex(eight, 16), Hex(nine, 16));
}

TEST(zebPasswdTest, ChallengesDiffer) {
    uint8_t first[16], second[16];
    // ASSERT ends the test on failure, as comparing unfilled buffers would prove nothing.
    ASSERT_TRUE(MakeChallenge(first));
    ASSERT_TRUE(MakeChallenge(second));
    EXPECT_NE(Hex(first, 16), Hex(second, 16));
}

TEST(zebPasswdTest, ChangingTheKeyChangesTheStoredForm) {
    uint8_t defaultStored[zebPasswd::Size];
    zebPasswd::FromClear("secret", defaultStored);
    const uint8_t otherKey[zebPasswd::Size] = {1, 2, 3, 4, 5, 6, 7, 8};
    SetPasswordKey(otherKey);
    uint8_t otherStored[zebPasswd::Size];
    zebPasswd::FromClear("secret", otherStored);
    // Both conversions must run while the other key is set. The text is copied into a std::string
    // because the ClearText temporary ends with the statement.
    std::string underOtherKey = zebPasswd::ToText(otherStored).c_str();
    std::string oldFormUnderOtherKey = zebPasswd::ToText(defaultStored).c_str();
    SetPasswordKey(kDefaultPasswordKey);
    EXPECT_NE(Hex(defaultStored, 8), Hex(otherStored, 8));
    EXPECT_EQ(underOtherKey, "secret");
    EXPECT_NE(oldFormUnderOtherKey, "secret");
}

}  // namespace
