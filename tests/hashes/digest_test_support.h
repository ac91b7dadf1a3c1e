// Messages and hex printing shared by the digest tests.
#ifndef TESTS_HASHES_DIGEST_TEST_SUPPORT_H
#define TESTS_HASHES_DIGEST_TEST_SUPPORT_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

// Byte i is i mod 251: the period is prime, so no two blocks are alike.
// The expected digests of these messages came from independent programs
// (openssl dgst with the legacy provider, Python's zlib, another Tiger).
inline std::vector<uint8_t> PatternBytes(size_t length)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; i++)
        bytes[i] = (uint8_t)(i % 251);
    return bytes;
}

inline std::string HexOf(const uint8_t *bytes, size_t length)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < length; i++) {
        snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Lengths of the pieces for feeding a message bit by bit, including pieces
// that end exactly on and one byte before a 64-byte boundary.
inline std::vector<size_t> PieceLengths()
{
    return {1, 62, 1, 64, 63, 65, 0, 127, 128, 7, 200, 31, 32, 33, 4096};
}

#endif
