// Password obfuscation and the challenge-response of RFB 3.3.
#include "server/zebpasswd.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/zeblog.h"
#include "server/des.h"

// Uses DES in two roles: for storage the password is the data, encrypted under the process-wide
// key, while for a challenge the password itself becomes the key. The zebPasswd methods log and
// pass on to the free functions. The shared passwordKey is copied out under its mutex before use,
// so the lock is not held while the cipher runs.
const uint8_t kDefaultPasswordKey[zebPasswd::Size] = {0x5B, 0x04, 0x96, 0x21, 0xC8, 0x11, 0x42, 0x81};

namespace {

std::mutex passwordKeyMutex;
// Starts with the same bytes as kDefaultPasswordKey, so the two lists have to be changed together.
uint8_t passwordKey[zebPasswd::Size] = {0x5B, 0x04, 0x96, 0x21, 0xC8, 0x11, 0x42, 0x81};

// The key bytes of a password: its first eight characters, zero padded.
void KeyFromText(const char* text, uint8_t key[zebPasswd::Size]) {
    // Null counts as no characters. At most eight bytes are examined, so "secret" gives six bytes
    // and two zeros.
    size_t length = text ? strnlen(text, zebPasswd::Size) : 0;
    memset(key, 0, zebPasswd::Size);
    memcpy(key, text, length);
}

}  // namespace

void SetPasswordKey(const uint8_t key[zebPasswd::Size]) {
    std::lock_guard<std::mutex> lock(passwordKeyMutex);
    memcpy(passwordKey, key, zebPasswd::Size);
}

void GetPasswordKey(uint8_t key[zebPasswd::Size]) {
    std::lock_guard<std::mutex> lock(passwordKeyMutex);
    memcpy(key, passwordKey, zebPasswd::Size);
}

void EncryptPassword(const char* text, uint8_t stored[zebPasswd::Size]) {
    uint8_t obfuscationKey[zebPasswd::Size];
    GetPasswordKey(obfuscationKey);
    uint8_t block[zebPasswd::Size];
    KeyFromText(text, block);
    DesCipher cipher(obfuscationKey, DesCipher::Encrypt, DesCipher::ReversedKeyBits);
    cipher.Process(block, stored);
    WipeSecret(block, sizeof block);
}

char* DecryptPassword(const uint8_t stored[zebPasswd::Size]) {
    uint8_t obfuscationKey[zebPasswd::Size];
    GetPasswordKey(obfuscationKey);
    // The ninth byte is for the terminator, since an eight-character password fills the whole
    // block. The caller owns the array.
    char* text = new char[zebPasswd::Size + 1];
    DesCipher cipher(obfuscationKey, DesCipher::Decrypt, DesCipher::ReversedKeyBits);
    cipher.Process(stored, reinterpret_cast<uint8_t*>(text));
    text[zebPasswd::Size] = '\0';
    return text;
}

bool MakeChallenge(uint8_t challenge[16]) {
    size_t filled = 0;
    while (filled < 16) {
        // One call may deliver fewer bytes than asked, so the loop continues after those already
        // filled.
        ssize_t got = getrandom(challenge + filled, 16 - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            theLog.Print(0, "zebpasswd : no random bytes for the challenge (errno %d)\n", errno);
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    return true;
}

void EncryptChallenge(uint8_t challenge[16], const char* password) {
    uint8_t key[zebPasswd::Size];
    KeyFromText(password, key);
    DesCipher cipher(key, DesCipher::Encrypt, DesCipher::ReversedKeyBits);
    // The key is wiped before Process runs, which relies on the constructor having taken all it
    // needs from it.
    WipeSecret(key, sizeof key);
    cipher.Process(challenge, challenge);
    cipher.Process(challenge + 8, challenge + 8);
}

bool CheckResponse(const uint8_t challenge[16], const uint8_t response[16], const char* password) {
    uint8_t expected[16];
    // EncryptChallenge overwrites its argument, so it works on a copy.
    memcpy(expected, challenge, sizeof expected);
    EncryptChallenge(expected, password);
    uint8_t difference = 0;
    // Collects differing bits from all 16 bytes instead of stopping at the first mismatch.
    for (size_t index = 0; index < sizeof expected; ++index) difference |= expected[index] ^ response[index];
    WipeSecret(expected, sizeof expected);
    return difference == 0;
}

zebPasswd::ClearText::~ClearText() {
    if (m_text) {
        // Wipes all nine bytes, including those behind an early zero.
        WipeSecret(m_text, Size + 1);
        delete[] m_text;
    }
}

zebPasswd::ClearText& zebPasswd::ClearText::operator=(ClearText&& other) noexcept {
    if (this != &other) {
        // Takes over the old buffer, so its destructor wipes and frees it when the block ends.
        ClearText discarded(m_text);
        m_text = other.m_text;
        other.m_text = nullptr;
    }
    return *this;
}

void zebPasswd::FromClear(const char* text, uint8_t stored[Size]) {
    theLog.Print(9, "zebPasswd : PASSWD : FromClear called\n");
    EncryptPassword(text, stored);
}

void zebPasswd::FromText(char* text, uint8_t stored[Size]) {
    theLog.Print(9, "zebPasswd : PASSWD : FromText called\n");
    EncryptPassword(text, stored);
    // Runs after encryption has read the text, and also clears characters past the eighth.
    if (text) WipeSecret(text, strlen(text));
}

zebPasswd::ClearText zebPasswd::ToText(const uint8_t stored[Size]) {
    theLog.Print(9, "zebPasswd : PASSWD : ToText called\n");
    return ClearText(DecryptPassword(stored));
}
