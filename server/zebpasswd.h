// The connection password and the RFB challenge-response.
//
// Outside short-lived buffers the password exists only in an 8-byte
// obfuscated form: the DES encryption (RFB key bit order) of its first eight
// characters, padded with zeros, under the obfuscation key. That form is what
// the server holds and what the profile stores under "Password".
//
// The obfuscation key is a setting ("PasswordKey" in the profile, see
// zebproperties.h) whose default is 5B 04 96 21 C8 11 42 81. Changing it
// changes the stored Password format: passwords stored under the old key no
// longer decode, so they must be stored again (quirnpasswd or the notebook).
//
//   uint8_t stored[zebPasswd::Size];
//   zebPasswd::FromClear("secret", stored);
//   zebPasswd::ClearText text = zebPasswd::ToText(stored);  // wiped when it ends
//   if (!text.empty()) ...
#pragma once

#include <cstddef>
#include <cstdint>

class zebPasswd {
public:
    static constexpr size_t Size = 8;  // characters that count, and bytes stored

    // A clear password in a 9-byte buffer that is overwritten with zeros and
    // freed when the holder goes away, on every path.
    class ClearText {
    public:
        ClearText() = default;
        explicit ClearText(char* owned) : m_text(owned) {}
        ~ClearText();
        ClearText(ClearText&& other) noexcept : m_text(other.m_text) { other.m_text = nullptr; }
        ClearText& operator=(ClearText&& other) noexcept;
        ClearText(const ClearText&) = delete;
        ClearText& operator=(const ClearText&) = delete;

        const char* c_str() const { return m_text ? m_text : ""; }
        bool empty() const { return !m_text || m_text[0] == '\0'; }

    private:
        char* m_text = nullptr;
    };

    // Obfuscates a clear text (only its first eight characters count).
    static void FromClear(const char* text, uint8_t stored[Size]);
    // As FromClear, then overwrites the text in the caller's buffer with zeros.
    static void FromText(char* text, uint8_t stored[Size]);
    // The clear text of a stored form; it ends at the first zero byte.
    static ClearText ToText(const uint8_t stored[Size]);
};

// The cipher operations, safe to call from several threads at once.
void EncryptPassword(const char* text, uint8_t stored[zebPasswd::Size]);
char* DecryptPassword(const uint8_t stored[zebPasswd::Size]);  // new char[9]

// Fills a 16-byte challenge from the operating system's random source.
// False only when no random bytes could be had; the handshake must then fail.
bool MakeChallenge(uint8_t challenge[16]);
// Encrypts both 8-byte halves in place with the key made from the password,
// giving the response a viewer that knows the password sends back.
void EncryptChallenge(uint8_t challenge[16], const char* password);
// Compares a response with the challenge encrypted under the password, in
// time independent of where they differ.
bool CheckResponse(const uint8_t challenge[16], const uint8_t response[16], const char* password);

// The obfuscation key (process-wide, default above).
extern const uint8_t kDefaultPasswordKey[zebPasswd::Size];
void SetPasswordKey(const uint8_t key[zebPasswd::Size]);
void GetPasswordKey(uint8_t key[zebPasswd::Size]);
