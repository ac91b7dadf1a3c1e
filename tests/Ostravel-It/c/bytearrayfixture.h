// Byte arrays over bytes in memory, for the engine's tests.
#ifndef BYTELOUPE_TESTS_BYTEARRAYFIXTURE_H
#define BYTELOUPE_TESTS_BYTEARRAYFIXTURE_H

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytearray.h"

// A byte array holding a copy of the bytes (memory storage); the caller
// releases it.
inline HBYTEARRAY MakeArray(const uint8 *bytes, size_t length)
{
    HBYTEARRAY array = nullptr;
    EXPECT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
    if (length > 0) {
        EXPECT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, 0, bytes, length));
    }
    return array;
}

inline HBYTEARRAY MakeArray(const std::string &bytes)
{
    return MakeArray((const uint8 *)bytes.data(), bytes.size());
}

inline HBYTEARRAY MakeArray(const std::vector<uint8> &bytes)
{
    return MakeArray(bytes.data(), bytes.size());
}

#endif
