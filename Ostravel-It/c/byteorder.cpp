/*
 * Converts numbers to and from data bytes in a stated byte order: integers of up to 8 bytes, and
 * half, single and double floats, with a few colour helpers beside them. Integer reads gather the
 * bytes into an unsigned 64-bit word, and signed reads then extend the sign from the top bit of
 * the width asked for. Integer writes go byte by byte from the low end of the value. Singles and
 * doubles are copied raw and reversed when the stated order differs from the machine's, while
 * halves pass through the single format. Nothing is kept between calls, and the Query functions
 * check their arguments before they touch an output.
 */
#include "byteorder.h"

#include <endian.h>
#include <math.h>
#include <string.h>

#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/byteorder";

// Looks at the first byte in memory of a 32-bit 1: it is 1 where the least significant byte comes
// first and 0 where the most significant one does.
ENDIAN_TYPE GetCurrentByteOrder(void)
{
    const uint32 one = 1;
    uint8 first;
    memcpy(&first, &one, 1);
    return first == 1 ? ENDIAN_TYPE_LITTLE : ENDIAN_TYPE_BIG;
}

// AssembleWord's other widths, a byte at a time.
static __attribute__((noinline)) uint64 AssembleBytes(const uint8 *data, size_t length, bool big)
{
    // Both loops take the bytes from most to least significant and push what is gathered up by 8
    // bits each time; only the direction through data differs. Bytes 12 34 56 give 0x123456 for
    // big and 0x563412 otherwise, and length 0 leaves 0.
    uint64 word = 0;
    if (big)
    {
        for (size_t i = 0; i < length; i++)
            word = (word << 8) | data[i];
    }
    else
    {
        // Counts down to 1 and reads i - 1, because an unsigned i cannot go below 0 to end the
        // loop.
        for (size_t i = length; i > 0; i--)
            word = (word << 8) | data[i - 1];
    }
    return word;
}

// Places length (<= 8) bytes into the low end of a word, most significant
// byte first for big-endian data, least significant first otherwise.
static inline __attribute__((always_inline)) uint64 AssembleWord(const uint8 *data, size_t length,
                                                                 ENDIAN_TYPE endianness)
{
    // The usual widths in one load (data need not be aligned).
    const bool big = endianness == ENDIAN_TYPE_BIG;
    // The narrow loads are unsigned, so the upper bits of the result are 0 and the signed readers
    // must extend the sign themselves. Lengths 0, 1, 3, 5, 6 and 7 fall through to AssembleBytes.
    switch (length)
    {
    case 2:
    {
        uint16 half;
        memcpy(&half, data, 2);
        return big ? be16toh(half) : le16toh(half);
    }
    case 4:
    {
        uint32 word;
        memcpy(&word, data, 4);
        return big ? be32toh(word) : le32toh(word);
    }
    case 8:
    {
        uint64 word;
        memcpy(&word, data, 8);
        return big ? be64toh(word) : le64toh(word);
    }
    default:
        break;
    }
    return AssembleBytes(data, length, big);
}

// Null data is accepted with length 0, since no byte is read then. On a refusal *value keeps what
// it held.
RC QueryUnsignedIntFromData(uint64 *value, const uint8 *data, size_t length, ENDIAN_TYPE endianness)
{
    if (!value || (!data && length > 0) || length > 8)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    *value = AssembleWord(data, length, endianness);
    return RC_SUCCESS;
}

// Takes the low bitCount bits of word as a two's complement number. bitCount must be at least 1,
// or the shift by bitCount - 1 would be out of range; the callers refuse 0. With 12 bits, 0xFFF
// has the sign bit 0x800 set and becomes -1, while 0x7FF stays 2047.
static int64 SignExtend(uint64 word, uint32 bitCount)
{
    if (bitCount >= 64)
        return (int64)word;
    const uint64 signBit = (uint64)1 << (bitCount - 1);
    const uint64 valueMask = (signBit << 1) - 1;
    // Bits above the width go first: 12 bits read from 2 bytes can bring 4 unrelated bits along,
    // which would otherwise end up in a positive result.
    word &= valueMask;
    if (word & signBit)
        word |= ~valueMask;
    return (int64)word;
}

// Length 0 is refused here, unlike in the unsigned reader, as there would be no sign bit to
// extend.
RC QuerySignedIntFromData(int64 *value, const uint8 *data, size_t length, ENDIAN_TYPE endianness)
{
    if (!value || !data || length == 0)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    if (length > 8)
    {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Data size exceeds size of INT64");
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    *value = SignExtend(AssembleWord(data, length, endianness), (uint32)length * 8);
    return RC_SUCCESS;
}

// With bitCount 12, 2 bytes are read: 0F FF in big-endian order gives the word 0x0FFF, and
// extending from bit 11 gives -1.
RC QuerySignedIntFromDataBits(int64 *value, const uint8 *data, uint32 bitCount, ENDIAN_TYPE endianness)
{
    if (!value || !data || bitCount == 0)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    if (bitCount > 64)
    {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Data size exceeds size of INT64");
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    // The value is right-aligned: its top bitCount mod 8 bits sit in the low
    // bits of the most significant byte, so the word's low bitCount bits are
    // exactly the value whichever byte order holds it.
    const size_t byteCount = (bitCount + 7) / 8;
    *value = SignExtend(AssembleWord(data, byteCount, endianness), bitCount);
    return RC_SUCCESS;
}

// The first test that fails picks the code, so byteCount 0 gives RC_BUFFER_TOO_SMALL even with a
// null buffer. The order must be one of the two named ones, while the integer readers take
// whatever is not big as little.
static RC CheckIntBuffer(const uint8 *buffer, size_t byteCount, ENDIAN_TYPE endianness)
{
    if (byteCount == 0)
        return RC_BUFFER_TOO_SMALL;
    if (byteCount > 8)
        return RC_OUT_OF_RANGE;
    if (!buffer || (endianness != ENDIAN_TYPE_BIG && endianness != ENDIAN_TYPE_LITTLE))
        return RC_INVALID_PARAMETER;
    return RC_SUCCESS;
}

RC QueryDataFromUnsignedInt(uint8 *buffer, size_t byteCount, uint64 value, ENDIAN_TYPE endianness)
{
    RC rc = CheckIntBuffer(buffer, byteCount, endianness);
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        return rc;
    }
    // i counts from the least significant byte: 0x1234 in 2 bytes yields 0x34 first, stored at
    // buffer[1] for big and buffer[0] for little. Bytes of value beyond byteCount are dropped
    // without a failure, so 0x1234 in 1 byte leaves 0x34.
    for (size_t i = 0; i < byteCount; i++)
    {
        const uint8 byte = (uint8)(value >> (8 * i));
        if (endianness == ENDIAN_TYPE_BIG)
            buffer[byteCount - 1 - i] = byte;
        else
            buffer[i] = byte;
    }
    return RC_SUCCESS;
}

// Two's complement needs no path of its own: -2 in 2 big-endian bytes is FF FE, which the signed
// reader turns back into -2.
RC QueryDataFromSignedInt(uint8 *buffer, size_t byteCount, int64 value, ENDIAN_TYPE endianness)
{
    return QueryDataFromUnsignedInt(buffer, byteCount, (uint64)value, endianness);
}

// IEEE 754 binary16 to binary32, exact.
static uint32 HalfToSingleBits(uint16 half)
{
    const uint32 sign = (uint32)(half & 0x8000) << 16;
    const uint32 exponent = (half >> 10) & 0x1F;
    uint32 mantissa = half & 0x3FF;
    if (exponent == 0x1F)
        return sign | 0x7F800000u | (mantissa << 13);  // infinity or NaN, payload in the top bits
    // The exponent moves from bias 15 to bias 127, hence the 112. Half 0x3C00 has exponent 15,
    // which becomes 127 and gives 0x3F800000, that is 1.0.
    if (exponent != 0)
        return sign | ((exponent + 112) << 23) | (mantissa << 13);
    if (mantissa == 0)
        return sign;
    // Subnormal half: normalise.
    int32 e = -1;
    // Shifts until the leading 1 reaches bit 10, which a single leaves implicit. Mantissa 0x200
    // takes one round, so e is 0 and the exponent field 112, 2^-15; mantissa 1 takes ten, so e is
    // 9 and the field 103, 2^-24. Mantissa 0 has to be gone by now, or the loop would not end.
    do
    {
        e++;
        mantissa <<= 1;
    } while ((mantissa & 0x400) == 0);
    return sign | ((uint32)(112 - e) << 23) | ((mantissa & 0x3FF) << 13);
}

// IEEE 754 binary32 to binary16: round to nearest, ties away from zero.
static uint16 SingleToHalfBits(uint32 single)
{
    const uint16 sign = (uint16)((single >> 16) & 0x8000);
    const uint32 exponent = (single >> 23) & 0xFF;
    const uint32 mantissa = single & 0x7FFFFF;
    if (exponent == 0xFF)
        return (uint16)(sign | 0x7C00 | (mantissa >> 13));  // a low-only NaN payload becomes infinity
    const int32 unbiased = (int32)exponent - 127;
    if (unbiased >= 16)
        return (uint16)(sign | 0x7C00);
    if (unbiased >= -14)
    {
        uint32 half = ((uint32)(unbiased + 15) << 10) | (mantissa >> 13);
        // Bit 12 is worth half of the last bit kept, so testing it alone sends ties away from
        // zero. 65520 gives 0x7BFF, and the carry makes it 0x7C00, infinity.
        if (mantissa & 0x1000)
            half++;  // may carry into the exponent, up to infinity: that is right
        return (uint16)(sign | half);
    }
    if (unbiased >= -25)
    {
        // Subnormal: value = m * 2^-24 with m = full mantissa >> shift.
        const uint32 full = mantissa | 0x800000;
        // For 2^-25 the shift is 24: full >> 24 is 0, but bit 23 just below is set, so the result
        // rounds up to 1, the smallest half. Smaller numbers fall through to a signed zero.
        const uint32 shift = (uint32)(-unbiased - 1);  // 14 .. 24
        uint32 half = full >> shift;
        if ((full >> (shift - 1)) & 1)
            half++;
        return (uint16)(sign | half);
    }
    return sign;
}

static void ReverseBytes(uint8 *bytes, size_t length)
{
    for (size_t i = 0; i < length / 2; i++)
    {
        const uint8 keep = bytes[i];
        bytes[i] = bytes[length - 1 - i];
        bytes[length - 1 - i] = keep;
    }
}

// The bytes are reversed in a local copy, so data stays as it was given and need not be aligned.
RC QueryDoubleFromData(double *value, const uint8 *data, size_t length, ENDIAN_TYPE endianness)
{
    RC rc = RC_SUCCESS;
    if (!data || !value)
        rc = RC_INVALID_PARAMETER;
    else if (length < 2)
        rc = RC_BUFFER_TOO_SMALL;
    else if (endianness != ENDIAN_TYPE_BIG && endianness != ENDIAN_TYPE_LITTLE)
        rc = RC_INVALID_PARAMETER;
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        return rc;
    }
    const bool swap = endianness != GetCurrentByteOrder();
    uint8 bytes[8];
    if (length >= 8)
    {
        memcpy(bytes, data, 8);
        if (swap)
            ReverseBytes(bytes, 8);
        double number;
        memcpy(&number, bytes, 8);
        *value = number;
    }
    else if (length >= 4)
    {
        memcpy(bytes, data, 4);
        if (swap)
            ReverseBytes(bytes, 4);
        float number;
        memcpy(&number, bytes, 4);
        *value = number;
    }
    else
    {
        // Shifts build the half from the stated order directly, so swap plays no part in this
        // branch.
        const uint16 half = endianness == ENDIAN_TYPE_BIG ? (uint16)((data[0] << 8) | data[1])
                                                          : (uint16)((data[1] << 8) | data[0]);
        const uint32 singleBits = HalfToSingleBits(half);
        float number;
        memcpy(&number, &singleBits, 4);
        *value = number;
    }
    return RC_SUCCESS;
}

// Writes 8, 4 or 2 bytes by the size that fits and leaves the rest of a longer buffer as it was.
RC QueryDataFromDouble(uint8 *buffer, size_t length, ENDIAN_TYPE endianness, double value)
{
    RC rc = RC_SUCCESS;
    if (length < 2)
        rc = RC_BUFFER_TOO_SMALL;
    else if (!buffer || (endianness != ENDIAN_TYPE_BIG && endianness != ENDIAN_TYPE_LITTLE))
        rc = RC_INVALID_PARAMETER;
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        return rc;
    }
    const bool swap = endianness != GetCurrentByteOrder();
    if (length >= 8)
    {
        memcpy(buffer, &value, 8);
        if (swap)
            ReverseBytes(buffer, 8);
    }
    else if (length >= 4)
    {
        const float number = (float)value;
        memcpy(buffer, &number, 4);
        if (swap)
            ReverseBytes(buffer, 4);
    }
    else
    {
        const float number = (float)value;
        uint32 singleBits;
        memcpy(&singleBits, &number, 4);
        const uint16 half = SingleToHalfBits(singleBits);
        if (endianness == ENDIAN_TYPE_BIG)
        {
            buffer[0] = (uint8)(half >> 8);
            buffer[1] = (uint8)half;
        }
        else
        {
            buffer[0] = (uint8)half;
            buffer[1] = (uint8)(half >> 8);
        }
    }
    return RC_SUCCESS;
}

uint8 RGBColorComponentByte(float component)
{
    return (uint8)(int)(component * 255.0f);
}

// A component of 0.5 gives 127.5, cut to 127, and comes back as 127 / 255, about 0.498.
RGBCOLOR RGBColorAsWritten(RGBCOLOR color)
{
    return {(float)RGBColorComponentByte(color.red) / 255.0f, (float)RGBColorComponentByte(color.green) / 255.0f,
            (float)RGBColorComponentByte(color.blue) / 255.0f};
}

// The first component that differs decides. Two colours never compare as equal while one of them
// holds a NaN.
int RGBColorCompare(RGBCOLOR first, RGBCOLOR second)
{
    const float a[3] = {first.red, first.green, first.blue};
    const float b[3] = {second.red, second.green, second.blue};
    for (int i = 0; i < 3; i++)
    {
        if (isnan(a[i]) || isnan(b[i]))
            return -1;
        if (a[i] < b[i])
            return -1;
        if (a[i] > b[i])
            return 1;
    }
    return 0;
}
