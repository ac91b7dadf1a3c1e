/*
 * Checks the conversions between raw bytes and integers or floating-point numbers, in big-endian,
 * little-endian and dynamic order, and the ordering of two colours. The conversion tests mostly
 * run a table: each case is read from its bytes and compared with the expected value, and many are
 * also written back and compared byte for byte. Return codes are asserted before the output is
 * looked at, so a failed call ends the test instead of comparing stale values. The failure tests
 * preload their outputs with marker values and check afterwards that these survived. No state
 * passes from one test to another.
 */
#include <math.h>
#include <string.h>

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "byteorder.h"

namespace {

typedef std::vector<uint8> Bytes;
const ENDIAN_TYPE BIG = ENDIAN_TYPE_BIG;
const ENDIAN_TYPE LITTLE = ENDIAN_TYPE_LITTLE;

// The dynamic-order expectations further down are written as little-endian results, so they hold
// only on a host where this passes.
TEST(ByteOrder, MachineIsLittleEndian)
{
    EXPECT_EQ(ENDIAN_TYPE_LITTLE, GetCurrentByteOrder());
}

TEST(ByteOrder, IntegersFromData)
{
    struct Case
    {
        Bytes data;
        ENDIAN_TYPE order;
        // Both values come from the same bytes: the signed one takes the top bit of the data's own
        // width as its sign.
        uint64 unsignedValue;
        int64 signedValue;
    };
    // For example, FF FE in big-endian order is 0xFFFE = 65534 unsigned; its top bit is set, so
    // the signed value is 65534 - 65536 = -2. Three bytes have no native integer type, yet 00 00
    // 80 in little-endian order must still extend its sign, from 0x800000 to -0x800000.
    const Case cases[] = {
        {{0x01, 0x02}, BIG, 258, 258},
        {{0x01, 0x02}, LITTLE, 513, 513},
        {{0x01, 0x02}, ENDIAN_TYPE_DYNAMIC, 513, 513},
        {{0xFF, 0xFE}, BIG, 0xFFFE, -2},
        {{0xFE, 0xFF}, LITTLE, 0xFFFE, -2},
        {{0x80}, BIG, 0x80, -128},
        {{0x7F, 0xFF, 0xFF}, BIG, 0x7FFFFF, 0x7FFFFF},
        {{0x00, 0x00, 0x80}, LITTLE, 0x800000, -0x800000},
        {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}, BIG, 0x123456789ABCDEF0ull, 0x123456789ABCDEF0ll},
        {{0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12}, LITTLE, 0x123456789ABCDEF0ull, 0x123456789ABCDEF0ll},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, BIG, UINT64_MAX, -1},
        {{0x80, 0, 0, 0, 0, 0, 0, 0}, BIG, 1ull << 63, INT64_MIN},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.data.size() << " bytes, order " << c.order << ", " << c.unsignedValue);
        uint64 u = 0;
        int64 s = 0;
        ASSERT_EQ(RC_SUCCESS, QueryUnsignedIntFromData(&u, c.data.data(), c.data.size(), c.order));
        ASSERT_EQ(RC_SUCCESS, QuerySignedIntFromData(&s, c.data.data(), c.data.size(), c.order));
        EXPECT_EQ(c.unsignedValue, u);
        EXPECT_EQ(c.signedValue, s);
        // Every bit count that is a whole number of bytes reads the same.
        ASSERT_EQ(RC_SUCCESS, QuerySignedIntFromDataBits(&s, c.data.data(), (uint32)c.data.size() * 8, c.order));
        EXPECT_EQ(c.signedValue, s);
        // And writing the value back gives the same bytes.
        if (c.order == BIG || c.order == LITTLE)
        {
            // Dynamic order is left out of the write-back because the writer accepts only a
            // definite order; the failure test below expects RC_INVALID_PARAMETER for it.
            Bytes back(c.data.size());
            ASSERT_EQ(RC_SUCCESS, QueryDataFromSignedInt(back.data(), back.size(), c.signedValue, c.order));
            EXPECT_EQ(c.data, back);
            ASSERT_EQ(RC_SUCCESS, QueryDataFromUnsignedInt(back.data(), back.size(), c.unsignedValue, c.order));
            EXPECT_EQ(c.data, back);
        }
    }
    // Reading zero bytes as unsigned succeeds and gives 0, whereas the signed reader refuses that
    // length. Starting from 99 proves that the call stored the 0.
    uint64 zero = 99;
    const uint8 any = 1;
    EXPECT_EQ(RC_SUCCESS, QueryUnsignedIntFromData(&zero, &any, 0, BIG));
    EXPECT_EQ(0u, zero);
}

TEST(ByteOrder, EveryWholeByteWidthAtEveryAlignmentReadsLikeOneByteAtATime)
{
    // Widths with a load of their own and those without, at addresses of any
    // alignment, against the byte-by-byte rule: big-endian data has its most
    // significant byte first, any other order (dynamic, undefined) its least.
    uint8 buffer[24];
    // The step 0x37 is odd, so all 24 bytes differ (0x91, 0xC8, 0xFF, 0x36 and so on) and a
    // swapped or misplaced byte changes the result. The furthest read, 8 bytes at offset 7, ends
    // at index 14.
    for (size_t i = 0; i < sizeof buffer; i++)
        buffer[i] = (uint8)(0x91 + i * 0x37);
    for (ENDIAN_TYPE order : {BIG, LITTLE, ENDIAN_TYPE_DYNAMIC, ENDIAN_TYPE_UNDEFINED})
        for (size_t length = 1; length <= 8; length++)
            for (size_t at = 0; at < 8; at++)
            {
                SCOPED_TRACE(testing::Message() << length << " bytes at " << at << ", order " << order);
                const uint8 *data = buffer + at;
                uint64 expected = 0;
                // Gathers the value from the most significant byte down: the two bytes at offset 0
                // give 0x91C8 in big-endian order and 0xC891 in any other.
                for (size_t i = 0; i < length; i++)
                    expected = (expected << 8) | data[order == BIG ? i : length - 1 - i];
                int64 expectedSigned = (int64)expected;
                // Extends the sign by setting every bit above the data's width: 0x91C8 becomes
                // 0xFFFFFFFFFFFF91C8, which is -28216. Eight bytes are excluded because the shift
                // by 64 would be undefined and the cast above already gives the right value.
                if (length < 8 && (expected >> (length * 8 - 1)) != 0)
                    expectedSigned = (int64)(expected | ~(((uint64)1 << (length * 8)) - 1));
                uint64 u = 0;
                int64 s = 0;
                ASSERT_EQ(RC_SUCCESS, QueryUnsignedIntFromData(&u, data, length, order));
                ASSERT_EQ(RC_SUCCESS, QuerySignedIntFromData(&s, data, length, order));
                EXPECT_EQ(expected, u);
                EXPECT_EQ(expectedSigned, s);
            }
}

TEST(ByteOrder, SignedIntegersOfAnyBitCount)
{
    struct Case
    {
        Bytes data;
        // The width counts from the least significant bit of the number the bytes form; the data
        // holds just enough whole bytes for it, so 12 bits take two.
        uint32 bits;
        ENDIAN_TYPE order;
        int64 value;
    };
    // Bits above the width must be ignored: F1 23 with 12 bits leaves 0x123 = 291. The sign is the
    // width's own top bit: 08 00 gives 0x800 = 2048, bit 11 is set, and 2048 - 4096 = -2048.
    const Case cases[] = {
        {{0x01, 0x23}, 12, BIG, 291},
        {{0x23, 0x01}, 12, LITTLE, 291},
        {{0x08, 0x00}, 12, BIG, -2048},
        {{0x00, 0x08}, 12, LITTLE, -2048},
        {{0xF1, 0x23}, 12, BIG, 291},
        {{0x01}, 1, BIG, -1},
        {{0x00}, 1, BIG, 0},
        {{0x07}, 3, BIG, -1},
        {{0x03}, 3, BIG, 3},
        {{0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 63, BIG, -1},
        {{0x3F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 63, BIG, 0x3FFFFFFFFFFFFFFFll},
        {{0x10, 0x00, 0x00}, 21, BIG, -1048576},
        {{0x00, 0x00, 0x10}, 21, LITTLE, -1048576},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, order " << c.order << ", " << c.value);
        int64 value = 0;
        ASSERT_EQ(RC_SUCCESS, QuerySignedIntFromDataBits(&value, c.data.data(), c.bits, c.order));
        EXPECT_EQ(c.value, value);
    }
}

TEST(ByteOrder, IntegerFailuresWriteNothing)
{
    uint8 buffer[9] = {0xEE, 0xEE};
    int64 s = 7;
    uint64 u = 7;
    // Nine real bytes back the oversized requests, since 65 bits also reach into a ninth byte.
    const uint8 nine[9] = {};
    struct Case
    {
        const char *what;
        RC expected;
        RC actual;
    };
    // The calls run while this table is being initialised, so all of them have returned before the
    // loop compares their codes and the markers are checked.
    const Case cases[] = {
        {"unsigned without data", RC_INVALID_PARAMETER, QueryUnsignedIntFromData(&u, nullptr, 2, BIG)},
        {"signed without data", RC_INVALID_PARAMETER, QuerySignedIntFromData(&s, nullptr, 2, BIG)},
        {"signed of no bytes", RC_INVALID_PARAMETER, QuerySignedIntFromData(&s, nine, 0, BIG)},
        {"signed of nine bytes", RC_INVALID_PARAMETER, QuerySignedIntFromData(&s, nine, 9, BIG)},
        {"bits of no bits", RC_INVALID_PARAMETER, QuerySignedIntFromDataBits(&s, nine, 0, BIG)},
        {"bits of 65 bits", RC_INVALID_PARAMETER, QuerySignedIntFromDataBits(&s, nine, 65, BIG)},
        {"into no bytes", RC_BUFFER_TOO_SMALL, QueryDataFromUnsignedInt(buffer, 0, 1, BIG)},
        {"into nine bytes", RC_OUT_OF_RANGE, QueryDataFromUnsignedInt(buffer, 9, 1, BIG)},
        {"into no buffer", RC_INVALID_PARAMETER, QueryDataFromSignedInt(nullptr, 2, 1, BIG)},
        {"in dynamic order", RC_INVALID_PARAMETER, QueryDataFromSignedInt(buffer, 2, 1, ENDIAN_TYPE_DYNAMIC)},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, c.actual);
    }
    // The source bytes are all zero, so a reader that stored something despite failing would most
    // likely have replaced the 7 with 0.
    EXPECT_EQ(7, s);
    EXPECT_EQ(7u, u);
    EXPECT_EQ(0xEE, buffer[0]);
    // A value too large for the buffer is not an error: the low bytes are kept, so 0x1234 in one
    // byte becomes 0x34.
    uint8 one[1];
    ASSERT_EQ(RC_SUCCESS, QueryDataFromUnsignedInt(one, 1, 0x1234, BIG));
    EXPECT_EQ(0x34, one[0]);
}

TEST(ByteOrder, FloatsOfEveryWidth)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        Bytes data;  // big-endian bytes
        double value;
    };
    // The byte count selects half, single or double precision. Each value is exactly representable
    // in its width, which is why plain equality works in both directions; 7B FF, for instance, is
    // (1 + 1023/1024) * 2^15 = 65504, the largest finite half.
    const Case cases[] = {
        {{0x3C, 0x00}, 1.0},
        {{0x7C, 0x00}, inf},
        {{0xFC, 0x00}, -inf},
        {{0xC0, 0x00}, -2.0},
        {{0x00, 0x01}, ldexp(1.0, -24)},   // smallest subnormal half
        {{0x03, 0xFF}, ldexp(1023.0, -24)},
        {{0x7B, 0xFF}, 65504.0},
        {{0x3F, 0x80, 0x00, 0x00}, 1.0},
        {{0xC0, 0x49, 0x0F, 0xDB}, (double)-3.14159274101257324f},
        {{0x3F, 0xF8, 0, 0, 0, 0, 0, 0}, 1.5},
        {{0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, 3.141592653589793},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.data.size() << " bytes, " << c.value);
        Bytes little(c.data.rbegin(), c.data.rend());
        double value = 0;
        ASSERT_EQ(RC_SUCCESS, QueryDoubleFromData(&value, c.data.data(), c.data.size(), BIG));
        EXPECT_EQ(c.value, value);
        ASSERT_EQ(RC_SUCCESS, QueryDoubleFromData(&value, little.data(), little.size(), LITTLE));
        EXPECT_EQ(c.value, value);
        Bytes back(c.data.size());
        ASSERT_EQ(RC_SUCCESS, QueryDataFromDouble(back.data(), back.size(), BIG, c.value));
        EXPECT_EQ(c.data, back);
        ASSERT_EQ(RC_SUCCESS, QueryDataFromDouble(back.data(), back.size(), LITTLE, c.value));
        EXPECT_EQ(little, back);
    }
    // Lengths between the widths read the narrower width's first bytes.
    const uint8 three[] = {0x3C, 0x00, 0x77};
    double value = 0;
    ASSERT_EQ(RC_SUCCESS, QueryDoubleFromData(&value, three, 3, BIG));
    EXPECT_EQ(1.0, value);
    // A NaN half keeps its payload.
    const uint8 nan[] = {0x7E, 0x00};
    ASSERT_EQ(RC_SUCCESS, QueryDoubleFromData(&value, nan, 2, BIG));
    // A NaN compares unequal even to itself, so equality cannot be used here.
    EXPECT_TRUE(isnan(value));
}

TEST(ByteOrder, DoublesNarrowedToHalves)
{
    struct Case
    {
        double value;
        uint16 half;
    };
    // Halves near 1 are 2^-10 apart, so 1 + 2^-11 lies midway and must go up to 0x3C01, where
    // rounding ties to even would give 0x3C00. At the top, 65520 is midway between 65504 and 65536
    // and becomes infinity, while 65519 still rounds down to 65504.
    const Case cases[] = {
        {1.00048828125, 0x3C01},     // 1 + 2^-11: a tie, away from zero
        {-1.00048828125, 0xBC01},
        {1.000244140625, 0x3C00},    // 1 + 2^-12: below the tie
        {ldexp(1.0, -25), 0x0001},   // rounds up to the smallest subnormal
        {ldexp(1.5, -25), 0x0001},
        {ldexp(1.0, -26), 0x0000},
        {ldexp(1.5, -24), 0x0002},   // subnormal tie, away from zero
        {65504.0, 0x7BFF},
        {65519.0, 0x7BFF},
        {65520.0, 0x7C00},
        {1e10, 0x7C00},
        {-0.0, 0x8000},
        {ldexp(1.0, -14), 0x0400},   // smallest normal
        {std::numeric_limits<double>::infinity(), 0x7C00},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.value);
        uint8 bytes[2];
        ASSERT_EQ(RC_SUCCESS, QueryDataFromDouble(bytes, 2, BIG, c.value));
        // Comparing bit patterns rather than numbers tells -0.0 (0x8000) from 0.0.
        EXPECT_EQ(c.half, (uint16)((bytes[0] << 8) | bytes[1]));
    }
    // A NaN stays a NaN (narrowing to single quiets it, so its payload's top bit survives).
    uint8 bytes[2];
    ASSERT_EQ(RC_SUCCESS, QueryDataFromDouble(bytes, 2, BIG, std::numeric_limits<double>::quiet_NaN()));
    // The mask drops the sign and the lowest bit of the first byte, leaving the five exponent bits
    // and the top fraction bit. Infinity would give 0x7C and fail.
    EXPECT_EQ(0x7E, bytes[0] & 0x7E);
}

TEST(ByteOrder, FloatFailures)
{
    const uint8 data[8] = {};
    uint8 buffer[8] = {0xEE};
    double value = 7;
    EXPECT_EQ(RC_INVALID_PARAMETER, QueryDoubleFromData(&value, nullptr, 8, BIG));
    // One byte is less than the narrowest width, a half.
    EXPECT_EQ(RC_BUFFER_TOO_SMALL, QueryDoubleFromData(&value, data, 1, BIG));
    EXPECT_EQ(RC_INVALID_PARAMETER, QueryDoubleFromData(&value, data, 8, ENDIAN_TYPE_UNKNOWN));
    EXPECT_EQ(RC_BUFFER_TOO_SMALL, QueryDataFromDouble(buffer, 1, BIG, 1.0));
    EXPECT_EQ(RC_INVALID_PARAMETER, QueryDataFromDouble(nullptr, 8, BIG, 1.0));
    EXPECT_EQ(RC_INVALID_PARAMETER, QueryDataFromDouble(buffer, 8, ENDIAN_TYPE_DYNAMIC, 1.0));
    EXPECT_EQ(7, value);
    EXPECT_EQ(0xEE, buffer[0]);
}

TEST(ByteOrder, ColourComparison)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        RGBCOLOR a, b;
        int expected;
    };
    // The first differing component decides: 0.5 against 0.25 in the second gives 1 although the
    // third is smaller. A NaN gives -1 in either operand, so with NaNs the result is no consistent
    // ordering.
    const Case cases[] = {
        {{1, 0, 0}, {0, 1, 1}, 1},
        {{0, 0, 0}, {0, 0, 0.5f}, -1},
        {{0.2f, 0.3f, 0.4f}, {0.2f, 0.3f, 0.4f}, 0},
        {{0, 0.5f, 0}, {0, 0.25f, 1}, 1},
        {{nan, 0, 0}, {0, 0, 0}, -1},
        {{0, 0, 0}, {0, nan, 0}, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, RGBColorCompare(c.a, c.b));
}

}  // namespace
