/*
 * Checks masks through their handles: the bits that default fixed values take, removal and range
 * checks by index, and which of a mask's texts are its own copies. Each test creates its masks,
 * reads them back through queries whose return codes are checked as well, and destroys what it
 * created. FixedNumber turns an indexed fixed value into a plain number for the comparisons.
 */
#include <string>

#include <gtest/gtest.h>

#include "mask.h"

namespace {

// The value handle is only borrowed from the mask: it is read here and not destroyed.
uint64 FixedNumber(HMASK mask, int32 index)
{
    HVALUE value = nullptr;
    uint64 number = 0;
    EXPECT_EQ(RC_SUCCESS, MaskQueryFixedValueByIndex(mask, index, &value));
    EXPECT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(value, &number));
    return number;
}

TEST(MaskTest, DefaultFixedValuesNameTheNextBit)
{
    HMASK mask = nullptr;
    ASSERT_EQ(RC_SUCCESS, MaskCreate(&mask));
    for (int i = 0; i < 3; i++) ASSERT_EQ(RC_SUCCESS, MaskAddDefaultFixedValue(mask));
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, MaskQueryFixedValueCount(mask, &count));
    ASSERT_EQ(3, count);
    EXPECT_EQ(1u, FixedNumber(mask, 0));
    EXPECT_EQ(2u, FixedNumber(mask, 1));
    EXPECT_EQ(4u, FixedNumber(mask, 2));
    HVALUE value = nullptr;
    HSTRING name = nullptr;
    ASSERT_EQ(RC_SUCCESS, MaskQueryFixedValueByIndex(mask, 0, &value));
    ASSERT_EQ(RC_SUCCESS, ValueQueryName(value, &name));
    EXPECT_STREQ("<unnamed>", StringGetUTF8String(name));

    ASSERT_EQ(RC_SUCCESS, MaskDeleteFixedValueAtIndex(mask, 1));
    // Deleting index 1 takes the 2 out and moves the 4 down into its place, so index 2 is now one
    // past the end.
    EXPECT_EQ(4u, FixedNumber(mask, 1));
    EXPECT_EQ(RC_OUT_OF_RANGE, MaskDeleteFixedValueAtIndex(mask, 2));
    EXPECT_EQ(RC_OUT_OF_RANGE, MaskQueryFixedValueByIndex(mask, 2, &value));
    EXPECT_EQ(RC_OUT_OF_RANGE, MaskQueryFixedValueByIndex(mask, -1, &value));
    EXPECT_EQ(RC_INVALID_PARAMETER, MaskQueryFixedValueCount(nullptr, &count));
    ASSERT_EQ(RC_SUCCESS, MaskDestroy(mask));
}

TEST(MaskTest, NameIsCopiedDescriptionShared)
{
    HMASK mask = nullptr, copy = nullptr;
    HSTRING name = nullptr, description = nullptr, held = nullptr;
    ASSERT_EQ(RC_SUCCESS, MaskCreate(&mask));
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, "flags"));
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&description, nullptr, "the flags"));
    ASSERT_EQ(RC_SUCCESS, MaskSetName(mask, name));
    ASSERT_EQ(RC_SUCCESS, MaskSetDescription(mask, description));
    ASSERT_EQ(RC_SUCCESS, MaskQueryName(mask, &held));
    EXPECT_NE(name, held);
    ASSERT_EQ(RC_SUCCESS, MaskQueryDescription(mask, &held));
    EXPECT_EQ(description, held);
    StringDestroy(name);
    StringDestroy(description);

    ASSERT_EQ(RC_SUCCESS, MaskSetValue(mask, 0xF0));
    ASSERT_EQ(RC_SUCCESS, MaskAddDefaultFixedValue(mask));
    ASSERT_EQ(RC_SUCCESS, MaskCreateCopy(&copy, mask));
    EXPECT_EQ(0, MaskCompare(mask, copy));
    // Bit 40 lies above the low 32 bits, so a comparison that cut the values to 32 bits would miss
    // this difference.
    ASSERT_EQ(RC_SUCCESS, MaskSetValue(copy, 0xF0 | (1ULL << 40)));
    EXPECT_NE(0, MaskCompare(mask, copy));
    EXPECT_EQ(RC_INVALID_PARAMETER, MaskCreateCopy(&copy, nullptr));
    ASSERT_EQ(RC_SUCCESS, MaskDestroy(copy));
    ASSERT_EQ(RC_SUCCESS, MaskDestroy(mask));
    EXPECT_EQ(RC_INVALID_PARAMETER, MaskDestroy(nullptr));
}

}  // namespace
