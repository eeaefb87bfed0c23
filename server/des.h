// The DES block cipher (FIPS 46-3) in ECB mode on single 8-byte blocks, used
// to obfuscate the stored connection password and to answer the RFB
// challenge. A schedule is built once per key and direction; it is wiped when
// it goes out of scope, since it is as secret as the key it came from.
//
//   DesCipher cipher(key, DesCipher::Encrypt, DesCipher::ReversedKeyBits);
//   cipher.Process(block, block);
#pragma once

#include <cstdint>

class DesCipher {
public:
    enum Direction { Encrypt, Decrypt };
    // RFB reads every key byte with its bit order reversed (the least
    // significant bit stands where standard DES takes the most significant).
    enum KeyOrder { StandardKeyBits, ReversedKeyBits };

    DesCipher(const uint8_t key[8], Direction direction, KeyOrder order);
    ~DesCipher();
    DesCipher(const DesCipher&) = delete;
    DesCipher& operator=(const DesCipher&) = delete;

    // Encrypts or decrypts one block; input and output may be the same.
    void Process(const uint8_t input[8], uint8_t output[8]) const;

private:
    uint64_t m_subkeys[16];  // 48-bit round keys, already in processing order
};

// Overwrites a secret buffer in a way the compiler may not optimise away.
void WipeSecret(void* buffer, unsigned long length);
