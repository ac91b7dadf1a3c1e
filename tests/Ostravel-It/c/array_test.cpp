/*
 * Checks the growing arrays and the two bit operations on them against small results worked out by
 * hand. The helpers Shift and Merge wrap the memory of a vector in a DYNAMIC_ARRAY, run one
 * operation and return the bytes, so the tests read as tables of input and output.
 */
#include <vector>

#include <gtest/gtest.h>

#include "array.h"

namespace {

TEST(DynamicArray, FirstBlockIsExactThenGrowsByTheStep)
{
    DYNAMIC_ARRAY array;
    DynamicArrayInit(&array, 4);
    EXPECT_EQ(0u, array.capacity);
    EXPECT_EQ(nullptr, array.data);
    ASSERT_EQ(RC_SUCCESS, DynamicArrayEnsure(&array, 1));
    EXPECT_EQ(1u, array.capacity);
    ASSERT_EQ(RC_SUCCESS, DynamicArrayEnsure(&array, 2));
    // Growth starts from the number asked for, not the old capacity: 2 + 256 = 258, where 1 + 256
    // would be 257.
    EXPECT_EQ(258u, array.capacity);
    // Items are 4 bytes wide, so all 258 * 4 = 1032 bytes must read as zero, the unused ones
    // included.
    for (uint64 i = 0; i < array.capacity * 4; i++) EXPECT_EQ(0, ((uint8 *)array.data)[i]);
    ASSERT_EQ(RC_SUCCESS, DynamicArrayEnsure(&array, 100));
    EXPECT_EQ(258u, array.capacity);
    DynamicArrayRelease(&array);
    EXPECT_EQ(0u, array.capacity);
    EXPECT_EQ(nullptr, array.data);

    DYNAMIC_ARRAY32 records;
    DynamicArrayInit32(&records, 16);
    ASSERT_EQ(RC_SUCCESS, DynamicArrayEnsure32(&records, 0));
    EXPECT_EQ(1, records.capacity);  // a request for nothing still gives a block
    EXPECT_NE(RC_SUCCESS, DynamicArrayEnsure32(&records, -1));
    EXPECT_EQ(1, records.capacity);
    DynamicArrayRelease32(&records);
}

std::vector<uint8> Shift(std::vector<uint8> source, size_t outCount, uint32 shift,
                         ARRAY_SHIFT_DIRECTION direction)
{
    // The vector owns this memory, so the array is never released here and must be large enough
    // from the start.
    std::vector<uint8> out(outCount, 0);
    DYNAMIC_ARRAY destination{outCount, outCount, 1, 256, out.data()};
    EXPECT_EQ(RC_SUCCESS, ArrayShiftBits(&destination, source.data(), source.size(), shift, direction));
    return out;
}

TEST(ArrayShiftBits, MovesTheWholeBitString)
{
    using V = std::vector<uint8>;
    EXPECT_EQ((V{0xAB, 0xCD}), Shift({0xAB, 0xCD}, 2, 0, ARRAY_SHIFT_TOWARDS_LATER));
    EXPECT_EQ((V{0x0A, 0xBC, 0xD0}), Shift({0xAB, 0xCD}, 3, 4, ARRAY_SHIFT_TOWARDS_LATER));
    // AB is 10101011; one bit later it reads 01010101 1, which fills 55 and the top bit of a
    // second byte.
    EXPECT_EQ((V{0x55, 0x80}), Shift({0xAB}, 2, 1, ARRAY_SHIFT_TOWARDS_LATER));
    EXPECT_EQ((V{0xBC, 0xD0}), Shift({0xAB, 0xCD}, 2, 4, ARRAY_SHIFT_TOWARDS_EARLIER));
    // A destination shorter than the result takes its first bytes: BC D0 is cut to BC.
    EXPECT_EQ((V{0xBC}), Shift({0xAB, 0xCD}, 1, 4, ARRAY_SHIFT_TOWARDS_EARLIER));
}

std::vector<uint8> Merge(std::vector<uint8> bytes, std::vector<uint8> bits, uint32 offset, uint64 length)
{
    DYNAMIC_ARRAY destination{bytes.size(), bytes.size(), 1, 256, bytes.data()};
    DYNAMIC_ARRAY source{bits.size(), bits.size(), 1, 256, bits.data()};
    EXPECT_EQ(RC_SUCCESS, ArrayMergeBits(&destination, &source, offset, length));
    return bytes;
}

TEST(ArrayMergeBits, ReplacesOnlyTheRange)
{
    using V = std::vector<uint8>;
    struct Case {
        V bytes, bits;
        uint32 offset;
        uint64 length;
        V expected;
    };
    // Offsets count from the top bit, and the source bits are the lowest ones of its bytes. In the
    // first case FF keeps its bits 0 to 2 and 6 to 7, and 02 gives 010 for bits 3 to 5: 111 010 11
    // is EB.
    const Case cases[] = {
        {{0xFF}, {0x02}, 3, 3, {0xEB}},
        {{0x00, 0x00}, {0x0F}, 6, 4, {0x03, 0xC0}},
        {{0xFF, 0xFF, 0xFF}, {0x00, 0x00}, 4, 16, {0xF0, 0x00, 0x0F}},
        {{0x00, 0x00}, {0xFF, 0xFF}, 0, 16, {0xFF, 0xFF}},
        {{0x00}, {0xFF}, 2, 3, {0x38}},  // spare source bits never leak
        {{0xAA, 0xAA}, {0x01, 0xFF}, 7, 9, {0xAB, 0xFF}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        EXPECT_EQ(c.expected, Merge(c.bytes, c.bits, c.offset, c.length));
    }
}

TEST(ArrayMergeBits, EmptyDestinationIsOutOfMemory)
{
    uint8 bit = 1;
    DYNAMIC_ARRAY destination{0, 0, 1, 256, nullptr};
    DYNAMIC_ARRAY source{1, 1, 1, 256, &bit};
    EXPECT_EQ(RC_OUT_OF_MEMORY, ArrayMergeBits(&destination, &source, 0, 1));
}

}  // namespace
