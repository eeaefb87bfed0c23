/*
 * Checks DesCipher against known triples of key, plain text and cipher text, in both directions
 * and both key orders, and then checks that the parity bits of a key have no effect. Blocks are
 * written and compared as hex text, which keeps the tables short and failures readable.
 */
#include "server/des.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Needs 16 hex digits. The width in "%2x" stops each read after two of them, so "0123..." gives
// 0x01, then 0x23.
void FromHex(const char* hex, uint8_t bytes[8]) {
    for (int index = 0; index < 8; ++index) {
        unsigned value = 0;
        sscanf(hex + 2 * index, "%2x", &value);
        bytes[index] = static_cast<uint8_t>(value);
    }
}

std::string ToHex(const uint8_t bytes[8]) {
    char text[17];
    // Each call writes two digits and a zero that the next call overwrites; the last zero lands in
    // text[16], hence the 17 bytes.
    for (int index = 0; index < 8; ++index) snprintf(text + 2 * index, 3, "%02x", bytes[index]);
    return text;
}

// Hex fields are 16 digits in lower case, since plain and cipher are compared as text with what
// ToHex returns.
struct KnownAnswer {
    const char* key;
    const char* plain;
    const char* cipher;
    DesCipher::KeyOrder order;
};

// Standard vectors from the DES validation literature, and vectors of the
// RFB key order (every key byte bit-reversed) checked against an independent
// DES implementation.
const KnownAnswer kKnownAnswers[] = {
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405", DesCipher::StandardKeyBits},
    {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815", DesCipher::StandardKeyBits},
    {"0101010101010101", "95f8a5e5dd31d900", "8000000000000000", DesCipher::StandardKeyBits},
    {"8001010101010101", "0000000000000000", "95a8d72813daa94d", DesCipher::StandardKeyBits},
    {"5b049621c8114281", "0000000000000000", "31bdad76673e7223", DesCipher::ReversedKeyBits},
    {"5b049621c8114281", "70617373776f7264", "1b09833e703595a3", DesCipher::ReversedKeyBits},
    // Reversing the bits of every key byte gives the same schedule.
    {"da20698413884281", "70617373776f7264", "1b09833e703595a3", DesCipher::StandardKeyBits},
};

TEST(DesCipherTest, KnownAnswersEncryptAndDecrypt) {
    for (const KnownAnswer& vector : kKnownAnswers) {
        uint8_t key[8], plain[8], cipher[8], block[8];
        FromHex(vector.key, key);
        FromHex(vector.plain, plain);
        FromHex(vector.cipher, cipher);
        DesCipher encrypt(key, DesCipher::Encrypt, vector.order);
        encrypt.Process(plain, block);
        EXPECT_EQ(ToHex(block), vector.cipher) << "key " << vector.key << " plain " << vector.plain;
        DesCipher decrypt(key, DesCipher::Decrypt, vector.order);
        // Starts from the block just encrypted, so this checks the round trip and also that input
        // and output may be the same buffer.
        decrypt.Process(block, block);  // in place
        EXPECT_EQ(ToHex(block), vector.plain) << "key " << vector.key;
    }
}

TEST(DesCipherTest, ParityBitsOfTheKeyAreIgnored) {
    uint8_t key[8], flipped[8], plain[8], first[8], second[8];
    FromHex("133457799bbcdff1", key);
    FromHex("0123456789abcdef", plain);
    // DES uses 56 of the 64 key bits and leaves out the lowest of each byte: 0x13 and 0x12 must
    // give the same schedule.
    for (int index = 0; index < 8; ++index) flipped[index] = key[index] ^ 0x01;
    DesCipher(key, DesCipher::Encrypt, DesCipher::StandardKeyBits).Process(plain, first);
    DesCipher(flipped, DesCipher::Encrypt, DesCipher::StandardKeyBits).Process(plain, second);
    EXPECT_EQ(ToHex(first), ToHex(second));
    // In the RFB order the parity bit is the most significant one.
    for (int index = 0; index < 8; ++index) flipped[index] = key[index] ^ 0x80;
    // Reversed, 0x13 reads as 0xC8 and its flipped form 0x93 as 0xC9, which differ only in the
    // ignored lowest bit.
    DesCipher(key, DesCipher::Encrypt, DesCipher::ReversedKeyBits).Process(plain, first);
    DesCipher(flipped, DesCipher::Encrypt, DesCipher::ReversedKeyBits).Process(plain, second);
    EXPECT_EQ(ToHex(first), ToHex(second));
}

}  // namespace
