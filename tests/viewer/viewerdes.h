// The test viewer's own DES, kept apart from the server's cipher so that a
// successful login proves the server agrees with an independent
// implementation. It works on arrays of single bits, the way the standard
// describes the algorithm; slow, and plain to check against the text.
//
//   uint8_t response[16];
//   viewer::ChallengeResponse(challenge, "secret", response);
#pragma once

#include <cstdint>
#include <string>

namespace viewer {

// Standard DES on one block (the key's parity bits are ignored).
void DesBlock(const uint8_t key[8], const uint8_t input[8], uint8_t output[8], bool decrypt);

// The RFB response: both 8-byte halves of the challenge encrypted with the
// password's first eight characters (zero padded), each key byte read with
// its bits reversed.
void ChallengeResponse(const uint8_t challenge[16], const std::string& password, uint8_t response[16]);

// The 8-byte stored form of a password under an obfuscation key (RFB key
// order), and back; the default key is the program's default.
extern const uint8_t kDefaultObfuscationKey[8];
void ObfuscatePassword(const std::string& password, uint8_t stored[8],
                       const uint8_t key[8] = kDefaultObfuscationKey);
std::string RevealPassword(const uint8_t stored[8], const uint8_t key[8] = kDefaultObfuscationKey);

}  // namespace viewer
