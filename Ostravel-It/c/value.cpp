/*
 * Implements a reference-counted variant record that holds binary bytes, a boolean, an integer, a
 * float or a string, and can be converted, compared, matched against limits, printed and written
 * into byte or bit ranges. A new payload is stored after SetType has freed the old one according
 * to the old type; queries convert on the fly and leave the value unchanged. Name, description,
 * user data and holder live in a side record that is made on first use. ValueEdit asks the
 * holder's rules before it changes a held value, whereas the plain setters do not consult the
 * holder. Pointers handed out by the name, description, string and binary queries are borrowed: no
 * reference is added for the caller.
 */
#include "value.h"

#include <atomic>

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <charconv>
#include <new>

#include "byteorder.h"
#include "sem.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/value";

// What few values carry, kept apart so that a plain number stays small.
struct VALUE_EXTRAS
{
    HSTRING name;
    HSTRING description;
    // Opaque to this code; it is handed to release when it is replaced or when the last reference
    // to the value goes, and only if both fields are set.
    void *userData;
    FNVALUEUSERDATARELEASE release;
    // Not owned: nothing here frees it. It is compared by address to tell one holder from another.
    void *holder;  // null: a free value
    VALUE_ROLE role;
    // Set and cleared together with holder, so it may be used without a null check whenever holder
    // is set.
    const VALUE_HOLDER_RULES *rules;
};

// A binary payload: count bytes at data (none when count is 0).
struct VALUE_BYTES
{
    void *data;
    uint64 count;
};

// Mappings make millions of values: the record is 40 bytes.
struct _VALUE
{
    // Drops to 0 in exactly one thread, the one that then frees the record. Only the count is
    // atomic; concurrent changes to the payload need a lock of the caller's.
    std::atomic<int32> referenceCount;  // shared across threads
    // Decides which union member is live and what ReleasePayload must free, so it may change only
    // after the old payload is gone.
    VALUE_TYPE type : 8;
    // Independent of type: the setters leave it as it is. It feeds the binary text form, and the
    // width at which ValueMatches compares float data; 0 means no width is known there.
    uint32 numberBits : 8;         // 0 to 64
    struct VALUE_EXTRAS *extras;  // none until a name, description or user data is set
    union                         // payload by type; zeroed when the type changes
    {
        uint8 boolean;
        uint64 numberUnsigned;
        int64 numberSigned;
        double numberFloat;
        HSTRING string;
        // The largest member of the union, 24 bytes. Clearing it therefore clears the other
        // payload forms too.
        struct
        {
            VALUE_BYTES binary;
            uint64 binaryBits;
        };
    };
};

// The sum is 4 bytes of count, 4 of bit fields, 8 of pointer and 24 of payload, which is 40. A
// field added outside the union breaks this limit.
static_assert(sizeof(_VALUE) <= 40, "a value fits a 48-byte allocation");

static HSTRING NameOf(HVALUE value)
{
    return value->extras ? value->extras->name : NULL;
}

static HSTRING DescriptionOf(HVALUE value)
{
    return value->extras ? value->extras->description : NULL;
}

// The extras, made on first use; none when no memory is left.
static VALUE_EXTRAS *Extras(HVALUE value)
{
    if (!value->extras)
        value->extras = (VALUE_EXTRAS *)MemoryAllocZeroed(sizeof(VALUE_EXTRAS));
    return value->extras;
}

// Indexed by the enum's number, so the order here must follow VALUE_TYPE from 0 up to VALUE_CMYK.
static const char *const TYPE_NAMES[] = {"None",           "Binary", "Boolean", "Unsigned Integer", "Signed Integer",
                                         "Float",          "String", "RGB",     "CMYK"};

const char *ValueQueryTypeName(VALUE_TYPE type)
{
    // The unsigned cast turns a negative number into a huge one, so a single comparison rejects
    // both ends before the table is indexed.
    return (unsigned)type <= VALUE_CMYK ? TYPE_NAMES[type] : "Unknown";
}

RC ValueCreate(HVALUE *value)
{
    if (!value)
        RC_FAIL(RC_INVALID_PARAMETER);
    // Plain allocation and clearing: unlike a zeroed allocation it reuses the
    // values freed a moment ago, which the mapper makes and drops all the time.
    HVALUE created = (HVALUE)MemoryAlloc(sizeof(struct _VALUE));
    if (!created)
        RC_FAIL(RC_OUT_OF_MEMORY);
    memset((void *)created, 0, sizeof(struct _VALUE));
    // Must follow the memset, which wipes the count as well. The caller owns this first reference
    // and gives it back through ValueDestroy.
    created->referenceCount = 1;
    *value = created;
    return RC_SUCCESS;
}

// Hands out the same record under one more reference, not a copy: a change through either handle
// shows in both. Each reference needs its own ValueDestroy.
RC ValueCreateReference(HVALUE *out, HVALUE value)
{
    if (!out || !value)
        RC_FAIL(RC_INVALID_PARAMETER);
    value->referenceCount++;
    *out = value;
    return RC_SUCCESS;
}

// Frees a string or binary payload; the type stays.
static RC ReleasePayload(HVALUE value)
{
    if (value->type == VALUE_BINARY)
        MemoryFree(value->binary.data);
    else if (value->type == VALUE_STRING && value->string)
    {
        RC rc = StringDestroy(value->string);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
    }
    // Clears the whole union, not just the binary part, because two sizes of VALUE_BYTES plus
    // binaryBits span it. A second call then finds null pointers and frees nothing twice. When
    // StringDestroy fails this is not reached and the string stays in place.
    memset(&value->binary, 0, sizeof(VALUE_BYTES) + sizeof(uint64));
    return RC_SUCCESS;
}

// Drops one reference and tears the value down when it was the last. The steps that can fail leave
// the value in a state from which the same call can be repeated, so a caller that gets an error
// still owns its reference.
RC ValueDestroy(HVALUE value)
{
    if (!value)
        RC_FAIL(RC_INVALID_PARAMETER);
    // Decrement and test are one atomic step: of several threads dropping references at once, just
    // one sees 0 and goes on to free.
    if (--value->referenceCount > 0)
        return RC_SUCCESS;
    VALUE_EXTRAS *extras = value->extras;
    if (extras)
    {
        if (extras->name && StringDestroy(extras->name) != RC_SUCCESS)
            REPORT_DESTROY("value->name", "StringDestroy");
        // Cleared even if the destroy failed, which is only reported, so that a repeated
        // ValueDestroy does not touch the same string again.
        extras->name = NULL;
        if (extras->description && StringDestroy(extras->description) != RC_SUCCESS)
            REPORT_DESTROY("value->description", "StringDestroy");
        extras->description = NULL;
    }
    RC rc = ReleasePayload(value);
    // User data is released after the payload, and only if that succeeded. The pointer is cleared
    // on success alone, so a failed release is tried again by the next ValueDestroy.
    if (rc == RC_SUCCESS && extras && extras->userData && extras->release)
    {
        rc = extras->release(extras->userData);
        if (rc == RC_SUCCESS)
            extras->userData = NULL;
    }
    if (rc != RC_SUCCESS)
    {
        // Takes the reference back, since the caller was told that the value was not destroyed.
        // Without it a retry would bring the count to -1.
        value->referenceCount++;
        RC_FAIL(rc);
    }
    MemoryFree(extras);
    MemoryFree(value);
    return RC_SUCCESS;
}

// Same as ValueDestroy but with an untyped parameter, so that it fits where a generic destroy
// callback is expected.
RC ValueDestroyCallback(void *value)
{
    RC rc = ValueDestroy((HVALUE)value);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC ValueQueryType(HVALUE value, VALUE_TYPE *type)
{
    if (!value || !type)
        return RC_INVALID_PARAMETER;
    *type = value->type;
    return RC_SUCCESS;
}

// Takes its own reference to name, so the caller keeps and later drops its own. A null name
// removes the present one.
RC ValueSetName(HVALUE value, HSTRING name)
{
    if (!value)
        RC_FAIL(RC_INVALID_PARAMETER);
    HSTRING held = NULL;
    if (name)
    {
        // The new reference is taken before the old one is dropped. Setting the name the value
        // already has therefore cannot free the string in between.
        RC rc = StringCreateReference(&held, name);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
    }
    // Clearing a name that was never set must not cost an allocation for the extras.
    if (!held && !value->extras)
        return RC_SUCCESS;
    VALUE_EXTRAS *extras = Extras(value);
    if (!extras)
    {
        StringDestroy(held);
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    if (extras->name)
    {
        RC rc = StringDestroy(extras->name);
        if (rc != RC_SUCCESS)
        {
            // The old name stays in place on failure, so the reference just taken for the new one
            // has to be given back.
            if (held)
                StringDestroy(held);
            RC_FAIL(rc);
        }
    }
    extras->name = held;
    return RC_SUCCESS;
}

// Yields a borrowed handle, or null if there is no name. It holds as long as the value keeps that
// name; a caller that needs it longer adds its own reference.
RC ValueQueryName(HVALUE value, HSTRING *name)
{
    if (!value || !name)
        RC_FAIL(RC_INVALID_PARAMETER);
    *name = NameOf(value);
    return RC_SUCCESS;
}

// Unlike ValueSetName this rejects null, so a description can be replaced but not removed. The old
// one is dropped only after the reference to the new one is held, and a failure to drop it is
// reported without failing the call.
RC ValueSetDescription(HVALUE value, HSTRING description)
{
    if (!value || !description)
        RC_FAIL(RC_INVALID_PARAMETER);
    VALUE_EXTRAS *extras = Extras(value);
    if (!extras)
        RC_FAIL(RC_OUT_OF_MEMORY);
    HSTRING held = NULL;
    RC rc = StringCreateReference(&held, description);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    // The previous description is released rather than leaked.
    if (extras->description && StringDestroy(extras->description) != RC_SUCCESS)
        REPORT_DESTROY("value->description", "StringDestroy");
    extras->description = held;
    return RC_SUCCESS;
}

RC ValueQueryDescription(HVALUE value, HSTRING *description)
{
    if (!value || !description)
        RC_FAIL(RC_INVALID_PARAMETER);
    *description = DescriptionOf(value);
    return RC_SUCCESS;
}

// Replaces the user data after giving the old data to the old release function. If that function
// fails, both the old pointer and the old function stay in place and the new data still belong to
// the caller.
RC ValueSetUserData(HVALUE value, void *userData, FNVALUEUSERDATARELEASE release)
{
    if (!value)
        RC_FAIL(RC_INVALID_PARAMETER);
    // Setting nothing on a value without extras would only allocate an empty side record.
    if (!value->extras && !userData && !release)
        return RC_SUCCESS;
    VALUE_EXTRAS *extras = Extras(value);
    if (!extras)
        RC_FAIL(RC_OUT_OF_MEMORY);
    if (extras->userData && extras->release)
    {
        RC rc = extras->release(extras->userData);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
    }
    extras->userData = userData;
    extras->release = release;
    return RC_SUCCESS;
}

RC ValueQueryUserData(HVALUE value, void **userData)
{
    if (!value || !userData)
        RC_FAIL(RC_INVALID_PARAMETER);
    *userData = value->extras ? value->extras->userData : NULL;
    return RC_SUCCESS;
}

// Every setter frees a string or binary payload it replaces.
static RC SetType(HVALUE value, VALUE_TYPE type)
{
    if (!value)
        RC_FAIL(RC_INVALID_PARAMETER);
    // Runs while type still names the old payload, because that is how ReleasePayload knows what
    // to free. Afterwards the union is all zero, so a setter needs to write only its own member.
    RC rc = ReleasePayload(value);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    value->type = type;
    return RC_SUCCESS;
}

RC ValueSetBoolean(HVALUE value, bool truth)
{
    RC rc = SetType(value, VALUE_BOOLEAN);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    value->boolean = truth ? 1 : 0;
    return RC_SUCCESS;
}

RC ValueSetNumberUnsigned(HVALUE value, uint64 number)
{
    RC rc = SetType(value, VALUE_NUMBER_UNSIGNED);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    value->numberUnsigned = number;
    return RC_SUCCESS;
}

RC ValueSetNumberSigned(HVALUE value, int64 number)
{
    RC rc = SetType(value, VALUE_NUMBER_SIGNED);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    value->numberSigned = number;
    return RC_SUCCESS;
}

RC ValueSetNumberFloat(HVALUE value, double number)
{
    RC rc = SetType(value, VALUE_NUMBER_FLOAT);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    value->numberFloat = number;
    return RC_SUCCESS;
}

// May be called before or after the number is set, since the setters do not touch the width. It
// does not cut the number down to that many bits. Anything above 64 is rejected.
RC ValueSetNumberBitLength(HVALUE value, uint32 bits)
{
    if (!value || bits > 64)
        RC_FAIL(RC_INVALID_PARAMETER);
    value->numberBits = bits;
    return RC_SUCCESS;
}

RC ValueQueryNumberBitLength(HVALUE value, uint32 *bits)
{
    if (!value || !bits)
        RC_FAIL(RC_INVALID_PARAMETER);
    *bits = value->numberBits;
    return RC_SUCCESS;
}

// Takes over the caller's reference to text instead of adding one. Null is accepted and gives a
// string value without a string, which reads as RC_INVALID_CONTEXT when a number is asked for.
RC ValueSetStringRef(HVALUE value, HSTRING text)
{
    if (!value)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (text && value->type == VALUE_STRING && value->string == text)
    {
        // Setting the string it holds: drop the extra reference only.
        value->type = VALUE_STRING;
        RC rc = StringDestroy(text);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        return RC_SUCCESS;
    }
    RC rc = SetType(value, VALUE_STRING);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    value->string = text;
    return RC_SUCCESS;
}

// Adds a reference and passes it on to ValueSetStringRef, so the caller's own stays untouched. For
// a string the value already holds, the count goes up by one here and down by one there.
RC ValueSetString(HVALUE value, HSTRING text)
{
    if (!value || !text)
        RC_FAIL(RC_INVALID_PARAMETER);
    HSTRING held = NULL;
    RC rc = StringCreateReference(&held, text);
    if (rc == RC_SUCCESS)
        rc = ValueSetStringRef(value, held);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Copies bitLength bits, starting bitOffset bits into data, to the top of a new buffer. With
// offset 3 and length 10 the result takes 2 bytes: the first is in[0] << 3 joined with in[1] >> 5,
// the second in[1] << 3 with its low 6 bits cleared. The copy is complete before SetType frees the
// old payload, so data may point into the value's own bytes, and running out of memory leaves the
// value unchanged.
RC ValueSetBinary(HVALUE value, const uint8 *data, uint64 bitLength, int bitOffset)
{
    if (!value || bitOffset < 0 || (!data && bitLength > 0))
        RC_FAIL(RC_INVALID_PARAMETER);
    const uint64 byteCount = (bitLength + 7) / 8;
    VALUE_BYTES bytes = {NULL, 0};
    if (byteCount > 0)
    {
        // On a platform with a 32-bit size_t the cast alone could shorten the count and give a
        // buffer that is too small.
        bytes.data = byteCount <= SIZE_MAX ? MemoryAlloc((size_t)byteCount) : NULL;
        if (!bytes.data)
            RC_FAIL(RC_OUT_OF_MEMORY);
        uint8 *out = (uint8 *)bytes.data;
        const uint8 *in = data + bitOffset / 8;
        const int shift = bitOffset % 8;
        // The number of bytes the bits really touch, counted from in. It keeps the loop from
        // reading one byte too far: with shift 3 and 10 bits it is 2, so the second pass does not
        // look at in[2].
        const uint64 sourceBytes = (shift + bitLength + 7) / 8;
        for (uint64 i = 0; i < byteCount; i++)
        {
            uint8 byte = (uint8)(in[i] << shift);
            if (shift && i + 1 < sourceBytes)
                byte |= (uint8)(in[i + 1] >> (8 - shift));
            out[i] = byte;
        }
        // Clears the unused low bits of the last byte, so that two binaries with equal bits are
        // also equal for memcmp. With 10 bits the mask is 0xC0.
        if (bitLength % 8)
            out[byteCount - 1] &= (uint8)(0xFF << (8 - bitLength % 8));
        bytes.count = byteCount;
    }
    RC rc = SetType(value, VALUE_BINARY);
    if (rc != RC_SUCCESS)
    {
        MemoryFree(bytes.data);
        RC_FAIL(rc);
    }
    value->binary = bytes;
    value->binaryBits = bitLength;
    return RC_SUCCESS;
}

// Decodes whole bytes into the widest form of their kind and stores that. The value is changed
// only if decoding succeeded. The width is not recorded; a caller that needs it sets it through
// ValueSetNumberBitLength.
RC ValueSetNumberFromBytes(HVALUE value, const uint8 *data, size_t length, bool isFloat, ENDIAN_TYPE endianness,
                           SIGNED_TYPE signedness)
{
    if (!value || length == 0 || !data)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc;
    if (isFloat)
    {
        double number = 0;
        rc = QueryDoubleFromData(&number, data, length, endianness);
        if (rc == RC_SUCCESS)
            rc = ValueSetNumberFloat(value, number);
    }
    else if (signedness == SIGNED_TYPE_SIGNED)
    {
        int64 number = 0;
        rc = QuerySignedIntFromData(&number, data, length, endianness);
        if (rc == RC_SUCCESS)
            rc = ValueSetNumberSigned(value, number);
    }
    else
    {
        uint64 number = 0;
        rc = QueryUnsignedIntFromData(&number, data, length, endianness);
        if (rc == RC_SUCCESS)
            rc = ValueSetNumberUnsigned(value, number);
    }
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Reads a number from a field of any bit length that has already been cut out to start at data.
// Floats, unsigned numbers and whole-byte fields go the byte way; a signed field with a partial
// byte needs its exact bit length, because its sign bit is not at the top of a byte.
RC ValueSetNumberFromBits(HVALUE value, const uint8 *data, uint64 bitLength, bool isFloat, ENDIAN_TYPE endianness,
                          SIGNED_TYPE signedness)
{
    if (!value || bitLength == 0 || !data)
        RC_FAIL(RC_INVALID_PARAMETER);
    const size_t byteCount = (size_t)((bitLength + 7) / 8);
    // A little-endian bit read gives the bits left-aligned: the partial last
    // byte, the number's most significant one, holds its bits at the top.
    // They are moved down so that a field of n bits gives a number of n bits.
    uint8 aligned[8];
    // A length below 64 with a remainder takes at most 8 bytes, which is what aligned holds. The
    // shift works on this copy, so the caller's data stay as they are. For 12 bits held as AB C0,
    // the last byte becomes 0C and the number reads as 0xCAB.
    if (!isFloat && endianness == ENDIAN_TYPE_LITTLE && bitLength % 8 != 0 && bitLength < 64)
    {
        memcpy(aligned, data, byteCount);
        aligned[byteCount - 1] = (uint8)(aligned[byteCount - 1] >> (8 - bitLength % 8));
        data = aligned;
    }
    RC rc;
    if (isFloat || signedness == SIGNED_TYPE_UNSIGNED || bitLength % 8 == 0)
        rc = ValueSetNumberFromBytes(value, data, byteCount, isFloat, endianness, signedness);
    else if (signedness == SIGNED_TYPE_SIGNED)
    {
        int64 number = 0;
        rc = bitLength > 64 ? RC_INVALID_PARAMETER
                            : QuerySignedIntFromDataBits(&number, data, (uint32)bitLength, endianness);
        if (rc == RC_SUCCESS)
            rc = ValueSetNumberSigned(value, number);
    }
    else
    {
        uint64 number = 0;
        rc = QueryUnsignedIntFromData(&number, data, byteCount, endianness);
        if (rc == RC_SUCCESS)
            rc = ValueSetNumberUnsigned(value, number);
    }
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// The ISO-8859-1 text of a string.
static RC Latin1Text(HSTRING text, const char **out)
{
    size_t length = 0;
    RC rc = StringQueryCodepageString(text, STRING_ENCODING_LATIN1, out, &length);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    if (!*out)
        *out = "";
    return RC_SUCCESS;
}

RC ValueSetNumberFromString(HVALUE value, HSTRING text, bool isFloat, SIGNED_TYPE signedness,
                            NUMBER_DISPLAY_TYPE display)
{
    if (!value || !text)
        RC_FAIL(RC_INVALID_PARAMETER);
    const char *chars = NULL;
    RC rc = Latin1Text(text, &chars);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    static const int BASES[] = {10, 10, 16, 8, 2};
    int base = 0;
    // A "0x" prefix wins over the display type: base 0 lets strtoll recognise it, while base 10
    // would stop at the x and give 0. A display type outside the range also leaves the base at 0,
    // where a leading 0 means octal.
    if (strncmp(chars, "0x", 2) != 0 && display >= NUMBER_DISPLAY_DECIMAL && display <= NUMBER_DISPLAY_BINARY)
        base = BASES[display - 1];
    if (isFloat)
        rc = ValueSetNumberFloat(value, StringToDouble(chars, NULL));
    else
    {
        const long long number = strtoll(chars, NULL, base);
        rc = signedness == SIGNED_TYPE_SIGNED ? ValueSetNumberSigned(value, (int64)number)
                                              : ValueSetNumberUnsigned(value, (uint64)number);
    }
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Reads a string value's text as a number; leftovers are only traced.
static RC NumberFromStringValue(HVALUE value, bool isFloat, long long *integer, double *real)
{
    const char *chars = NULL;
    if (!value->string)
        RC_FAIL(RC_INVALID_CONTEXT);
    RC rc = Latin1Text(value->string, &chars);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    char *end = NULL;
    if (isFloat)
        *real = StringToDouble(chars, &end);
    else
        *integer = strtoll(chars, &end, 10);
    if (end && *end)
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Not whole string '%s' converted to number", chars);
    return RC_SUCCESS;
}

// Float to integer conversions that stay defined for every double.
static int64 FloatToSigned(double number)
{
    if (isnan(number))
        return 0;
    if (number >= 9223372036854775808.0)
        return INT64_MAX;
    if (number <= -9223372036854775808.0)
        return INT64_MIN;
    return (int64)number;
}

// From 2^63 up the number is cast directly and clamps at 2^64. Everything below goes through the
// signed conversion, so a negative number keeps its two's complement bits: -1.0 gives UINT64_MAX.
// NaN fails the first comparison and ends up as 0.
static uint64 FloatToUnsigned(double number)
{
    if (number >= 9223372036854775808.0)
        return number >= 18446744073709551616.0 ? UINT64_MAX : (uint64)number;
    return (uint64)FloatToSigned(number);
}

// Converts what the value holds without changing it. A signed number is passed on bit by bit, so
// -1 reads as UINT64_MAX. Types without a numeric reading, binary among them, give
// RC_INVALID_CONTEXT and leave number as it was.
RC ValueQueryNumberUnsigned(HVALUE value, uint64 *number)
{
    if (!value || !number)
        RC_FAIL(RC_INVALID_PARAMETER);
    long long integer = 0;
    switch (value->type)
    {
    case VALUE_BOOLEAN:
        *number = value->boolean ? 1 : 0;
        return RC_SUCCESS;
    case VALUE_NUMBER_UNSIGNED:
        *number = value->numberUnsigned;
        return RC_SUCCESS;
    case VALUE_NUMBER_SIGNED:
        *number = (uint64)value->numberSigned;
        return RC_SUCCESS;
    case VALUE_NUMBER_FLOAT:
        *number = FloatToUnsigned(value->numberFloat);
        return RC_SUCCESS;
    case VALUE_STRING:
    {
        RC rc = NumberFromStringValue(value, false, &integer, NULL);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        *number = (uint64)integer;
        return RC_SUCCESS;
    }
    default:
        RC_FAIL(RC_INVALID_CONTEXT);
    }
}

RC ValueQueryNumberSigned(HVALUE value, int64 *number)
{
    if (!value || !number)
        RC_FAIL(RC_INVALID_PARAMETER);
    long long integer = 0;
    switch (value->type)
    {
    case VALUE_BOOLEAN:
        *number = value->boolean ? 1 : 0;
        return RC_SUCCESS;
    // Same bits, other sign reading: numbers from 2^63 up come out negative.
    case VALUE_NUMBER_UNSIGNED:
        *number = (int64)value->numberUnsigned;
        return RC_SUCCESS;
    case VALUE_NUMBER_SIGNED:
        *number = value->numberSigned;
        return RC_SUCCESS;
    case VALUE_NUMBER_FLOAT:
        *number = FloatToSigned(value->numberFloat);
        return RC_SUCCESS;
    case VALUE_STRING:
    {
        RC rc = NumberFromStringValue(value, false, &integer, NULL);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        *number = (int64)integer;
        return RC_SUCCESS;
    }
    default:
        RC_FAIL(RC_INVALID_CONTEXT);
    }
}

RC ValueQueryNumberFloat(HVALUE value, double *number)
{
    if (!value || !number)
        RC_FAIL(RC_INVALID_PARAMETER);
    double real = 0;
    switch (value->type)
    {
    case VALUE_BOOLEAN:
        *number = value->boolean ? 1.0 : 0.0;
        return RC_SUCCESS;
    // Integers above 2^53 may be rounded here, since a double has 53 bits of precision.
    case VALUE_NUMBER_UNSIGNED:
        *number = (double)value->numberUnsigned;
        return RC_SUCCESS;
    case VALUE_NUMBER_SIGNED:
        *number = (double)value->numberSigned;
        return RC_SUCCESS;
    case VALUE_NUMBER_FLOAT:
        *number = value->numberFloat;
        return RC_SUCCESS;
    case VALUE_STRING:
    {
        RC rc = NumberFromStringValue(value, true, NULL, &real);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        *number = real;
        return RC_SUCCESS;
    }
    default:
        RC_FAIL(RC_INVALID_CONTEXT);
    }
}

// Anything that is not a boolean is judged through its float reading: a number or numeric text is
// true unless it equals 0, and NaN counts as true. A type without a numeric reading passes on the
// error.
RC ValueQueryBoolean(HVALUE value, bool *truth)
{
    if (!value || !truth)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (value->type == VALUE_BOOLEAN)
    {
        *truth = value->boolean != 0;
        return RC_SUCCESS;
    }
    double number = 0;
    RC rc = ValueQueryNumberFloat(value, &number);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    *truth = number != 0;
    return RC_SUCCESS;
}

// Converts in place by reading the content in the new type and then setting it. The read must come
// first, because the setter frees the string it was read from. If the read fails the value keeps
// its type and content.
RC ValueChangeType(HVALUE value, VALUE_TYPE type)
{
    if (!value)
        RC_FAIL(RC_INVALID_PARAMETER);
    // An unchanged or unknown type counts as done and succeeds, so success does not prove that the
    // value now has the requested type.
    if (value->type == type || (unsigned)type > VALUE_CMYK)
        return RC_SUCCESS;
    RC rc;
    switch (type)
    {
    case VALUE_BOOLEAN:
    {
        bool truth = false;
        rc = ValueQueryBoolean(value, &truth);
        if (rc == RC_SUCCESS)
            rc = ValueSetBoolean(value, truth);
        break;
    }
    case VALUE_NUMBER_UNSIGNED:
    {
        uint64 number = 0;
        rc = ValueQueryNumberUnsigned(value, &number);
        if (rc == RC_SUCCESS)
            rc = ValueSetNumberUnsigned(value, number);
        break;
    }
    case VALUE_NUMBER_SIGNED:
    {
        int64 number = 0;
        rc = ValueQueryNumberSigned(value, &number);
        if (rc == RC_SUCCESS)
            rc = ValueSetNumberSigned(value, number);
        break;
    }
    case VALUE_NUMBER_FLOAT:
    {
        double number = 0;
        rc = ValueQueryNumberFloat(value, &number);
        if (rc == RC_SUCCESS)
            rc = ValueSetNumberFloat(value, number);
        break;
    }
    default:
        return RC_NOT_IMPLEMENTED;
    }
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Turns a float into an integer through its decimal text rather than its magnitude; all other
// conversions go to ValueChangeType. 255.7 prints as "255.700000" and gives 255 either way, but
// 0.0000015 prints as "1.500000e-06" and gives 1 here, where ValueChangeType gives 0.
RC ValueChangeTypeAsText(HVALUE value, VALUE_TYPE type)
{
    if (!value)
        RC_FAIL(RC_INVALID_PARAMETER);
    const bool integer = type == VALUE_NUMBER_SIGNED || type == VALUE_NUMBER_UNSIGNED;
    if (value->type != VALUE_NUMBER_FLOAT || !integer)
        return ValueChangeType(value, type);
    char buffer[VALUE_NUMBER_TEXT_SIZE];
    RC rc = ValueConvertNumberToStringExactly(value, buffer, sizeof buffer, NUMBER_DISPLAY_DECIMAL);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    const char *digits = buffer;
    // strtoll would skip blanks by itself; it is done here so that the test for '-' below looks at
    // the first real character. That test picks strtoll for negative text, and strtoull otherwise.
    while (isspace((unsigned char)*digits))
        digits++;
    // The leading integer of the text, as the grammar reader reads an integer.
    if (type == VALUE_NUMBER_SIGNED)
        rc = ValueSetNumberSigned(value, *digits == '-' ? (int64)strtoll(digits, NULL, 0)
                                                        : (int64)strtoull(digits, NULL, 0));
    else
        rc = ValueSetNumberUnsigned(value, (uint64)strtoull(digits, NULL, 0));
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// A new string with the same text in the same factory, or none.
static RC CopyString(HSTRING source, HSTRING *copy)
{
    *copy = NULL;
    if (!source)
        return RC_SUCCESS;
    RC rc = StringCreateCopy(copy, source);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Makes the strings of destination separate from those of source by copying their text. User data,
// release function and holder are not carried over, as they belong to the one value they were set
// on.
RC ValueCopy(HVALUE destination, HVALUE source)
{
    if (!destination || !source)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (destination == source)
        return RC_SUCCESS;
    HSTRING name = NULL;
    HSTRING description = NULL;
    RC rc = CopyString(NameOf(source), &name);
    if (rc == RC_SUCCESS)
        rc = CopyString(DescriptionOf(source), &description);
    if (rc == RC_SUCCESS)
        rc = ValueSetName(destination, name);
    // ValueSetDescription rejects null, hence the test. ValueSetName accepts it and then clears
    // the name of destination.
    if (rc == RC_SUCCESS && description)
        rc = ValueSetDescription(destination, description);
    // Both setters added references of their own, so the ones made by the copying are dropped
    // here, on success and on failure alike.
    if (name)
        StringDestroy(name);
    if (description)
        StringDestroy(description);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    switch (source->type)
    {
    case VALUE_NONE:
        break;
    case VALUE_BINARY:
        rc = ValueSetBinary(destination, (const uint8 *)source->binary.data, source->binary.count * 8, 0);
        break;
    case VALUE_BOOLEAN:
        rc = ValueSetBoolean(destination, source->boolean != 0);
        break;
    case VALUE_NUMBER_UNSIGNED:
        rc = ValueSetNumberUnsigned(destination, source->numberUnsigned);
        // The number setters do not touch the width, so it has to be copied separately.
        destination->numberBits = source->numberBits;
        break;
    case VALUE_NUMBER_SIGNED:
        rc = ValueSetNumberSigned(destination, source->numberSigned);
        destination->numberBits = source->numberBits;
        break;
    case VALUE_NUMBER_FLOAT:
        rc = ValueSetNumberFloat(destination, source->numberFloat);
        break;
    case VALUE_STRING:
        if (source->string)
        {
            // The fresh copy's only reference goes straight to the value through
            // ValueSetStringRef, so there is nothing to drop afterwards.
            HSTRING text = NULL;
            rc = CopyString(source->string, &text);
            if (rc == RC_SUCCESS)
                rc = ValueSetStringRef(destination, text);
        }
        break;
    default:
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Value type '%d' not implemented", (int)source->type);
        break;
    }
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC ValueCreateCopy(HVALUE *copy, HVALUE source)
{
    if (!copy || !source)
        RC_FAIL(RC_INVALID_PARAMETER);
    HVALUE created = NULL;
    RC rc = ValueCreate(&created);
    if (rc == RC_SUCCESS)
        rc = ValueCopy(created, source);
    if (rc != RC_SUCCESS)
    {
        // created is null when ValueCreate itself failed; otherwise the half-filled copy is
        // removed and the caller's copy is not written.
        if (created && ValueDestroy(created) != RC_SUCCESS)
            REPORT_DESTROY("created", "ValueDestroy");
        RC_FAIL(rc);
    }
    *copy = created;
    return RC_SUCCESS;
}

// Gives a pointer into the value, not a copy: it is valid until the payload is replaced or the
// value is freed. An empty binary gives a null pointer with length 0. Any other type is an error,
// with no conversion.
RC ValueQueryBinary(HVALUE value, const uint8 **data, uint64 *length)
{
    if (!value || !data || !length || value->type != VALUE_BINARY)
        RC_FAIL(RC_INVALID_PARAMETER);
    *data = (const uint8 *)value->binary.data;
    *length = value->binary.count;
    return RC_SUCCESS;
}

RC ValueQueryString(HVALUE value, HSTRING *text)
{
    if (!value || !text || value->type != VALUE_STRING)
        RC_FAIL(RC_INVALID_PARAMETER);
    *text = value->string;
    return RC_SUCCESS;
}

// Encodes a number into exactly length bytes through the byte order functions. Binary values are
// rejected here, which is why the byte array writers handle them on their own.
RC ValueQueryData(HVALUE value, uint8 *data, size_t length, ENDIAN_TYPE endianness)
{
    if (!value)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc;
    switch (value->type)
    {
    case VALUE_NUMBER_FLOAT:
        rc = QueryDataFromDouble(data, length, endianness, value->numberFloat);
        break;
    case VALUE_NUMBER_SIGNED:
        rc = QueryDataFromSignedInt(data, length, value->numberSigned, endianness);
        break;
    case VALUE_NUMBER_UNSIGNED:
        rc = QueryDataFromUnsignedInt(data, length, value->numberUnsigned, endianness);
        break;
    default:
        rc = RC_INVALID_PARAMETER;
        break;
    }
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// snprintf of the whole text: a text longer than the buffer is an error and
// leaves the buffer empty, never a shorter number.
static RC Format(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
static RC Format(char *buffer, size_t size, const char *format, ...)
{
    // Held across vsnprintf because the decimal point it prints depends on the numeric locale in
    // force.
    StringNumericLocaleGuard numeric;
    va_list arguments;
    va_start(arguments, format);
    const int written = vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the whole text would need, without its terminator, so a result
    // equal to size is already one too long. Clearing buffer[0] needs a size of at least 1, which
    // ConvertNumberToString ensures.
    if (written < 0 || (size_t)written >= size)
    {
        buffer[0] = 0;
        RC_FAIL(written < 0 ? RC_INVALID_PARAMETER : RC_BUFFER_TOO_SMALL);
    }
    return RC_SUCCESS;
}

static RC FormatFloat(char *buffer, size_t size, double number, NUMBER_DISPLAY_TYPE display)
{
    // "%f" prints six decimals, so tiny numbers would lose most or all digits: 0.0000004 would
    // become "0.000000". They take the exponent form whatever display asks for. Zero is exempt,
    // and NaN and infinity fail the comparisons and go on to the forms below.
    if (number != 0 && number > -1e-5 && number < 1e-5)
        return Format(buffer, size, "%e", number);
    if (display == NUMBER_DISPLAY_DECIMAL || display == NUMBER_DISPLAY_OCTAL || display == NUMBER_DISPLAY_BINARY)
        return Format(buffer, size, "%f", number);
    if (display == NUMBER_DISPLAY_EXPONENT)
        return Format(buffer, size, "%e", number);
    if (display == NUMBER_DISPLAY_HEX)
        return Format(buffer, size, "%a", number);
    RC_FAIL(RC_INVALID_PARAMETER);
}

// Whether strtod gives the number back from text: the same double, with the
// sign of a zero; any NaN for a NaN.
static bool ReadsBackAs(const char *text, double number)
{
    const double read = StringToDouble(text, NULL);
    // NaN is unequal even to itself, so the comparison detects it without a library call.
    if (number != number)
        return read != read;
    // 0.0 == -0.0 holds in floating point, so the sign bit has to be compared as well.
    return read == number && signbit(read) == signbit(number);
}

// The float's text form when strtod reads it back as the same number, else
// the shortest text that it does.
static RC FormatFloatExactly(char *buffer, size_t size, double number, NUMBER_DISPLAY_TYPE display)
{
    RC rc = FormatFloat(buffer, size, number, display);
    if (rc != RC_SUCCESS || ReadsBackAs(buffer, number))
        return rc;
    // One byte is held back because std::to_chars does not write the terminating zero, which is
    // added below at the end it reports.
    const std::to_chars_result shortest = std::to_chars(buffer, buffer + size - 1, number);
    if (shortest.ec != std::errc())
    {
        buffer[0] = 0;
        RC_FAIL(RC_BUFFER_TOO_SMALL);
    }
    *shortest.ptr = 0;
    return RC_SUCCESS;
}

// Shared body of the two public conversions; exact matters for floats only, since integers always
// print in full. The internal callers pass number types, and other types leave the buffer
// untouched.
static RC ConvertNumberToString(HVALUE value, char *buffer, size_t size, NUMBER_DISPLAY_TYPE display, bool exact)
{
    if (!value || !buffer || size == 0)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = RC_SUCCESS;
    switch (value->type)
    {
    case VALUE_NUMBER_FLOAT:
        rc = exact ? FormatFloatExactly(buffer, size, value->numberFloat, display)
                   : FormatFloat(buffer, size, value->numberFloat, display);
        break;
    case VALUE_NUMBER_SIGNED:
    case VALUE_NUMBER_UNSIGNED:
    {
        const bool isSigned = value->type == VALUE_NUMBER_SIGNED;
        // Only the decimal form shows a sign. The other bases print the two's complement bits, so
        // a signed -1 in hex is 0xFFFFFFFFFFFFFFFF. Octal is marked by a trailing "o": 8 gives
        // "10o".
        const uint64 bits = isSigned ? (uint64)value->numberSigned : value->numberUnsigned;
        if ((int)display == 0 || display == NUMBER_DISPLAY_DECIMAL)
            rc = isSigned ? Format(buffer, size, "%lld", (long long)value->numberSigned)
                          : Format(buffer, size, "%llu", (unsigned long long)bits);
        else if (display == NUMBER_DISPLAY_HEX)
            rc = Format(buffer, size, "0x%llX", (unsigned long long)bits);
        else if (display == NUMBER_DISPLAY_OCTAL)
            rc = Format(buffer, size, "%lloo", (unsigned long long)bits);
        else if (display == NUMBER_DISPLAY_BINARY)
            rc = StringFormatBinary(buffer, size, value->numberBits, bits);
        else
            rc = RC_INVALID_PARAMETER;
        break;
    }
    default:
        break;
    }
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC ValueConvertNumberToString(HVALUE value, char *buffer, size_t size, NUMBER_DISPLAY_TYPE display)
{
    return ConvertNumberToString(value, buffer, size, display, false);
}

RC ValueConvertNumberToStringExactly(HVALUE value, char *buffer, size_t size, NUMBER_DISPLAY_TYPE display)
{
    return ConvertNumberToString(value, buffer, size, display, true);
}

static RC SetLatin1(HSTRING text, const char *chars, size_t length)
{
    RC rc = StringSetCodepageStringWithLength(text, STRING_ENCODING_LATIN1, chars, length);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

static RC ConvertToString(HVALUE value, HSTRING text, NUMBER_DISPLAY_TYPE display, bool exact)
{
    if (!value || !text)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = RC_SUCCESS;
    switch (value->type)
    {
    case VALUE_NONE:
    case VALUE_RGB:
    case VALUE_CMYK:
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Value type '%d' not implemented", (int)value->type);
        return RC_SUCCESS;
    case VALUE_BINARY:
    {
        static const char DIGITS[] = "0123456789ABCDEF";
        const uint64 count = value->binary.count;
        if (count == 0)
        {
            rc = SetLatin1(text, "", 0);
            break;
        }
        // Makes sure that count * 2 + 1 fits in size_t; a product that wrapped round would give a
        // buffer smaller than the loop below fills.
        if (count > (SIZE_MAX - 1) / 2)
            RC_FAIL(RC_OUT_OF_MEMORY);
        char *hex = (char *)MemoryAlloc((size_t)count * 2 + 1);
        if (!hex)
            RC_FAIL(RC_OUT_OF_MEMORY);
        const uint8 *bytes = (const uint8 *)value->binary.data;
        // The high half of each byte goes first, so the bytes 0A FF become "0AFF". No terminator
        // is written, as the length is passed along with the text.
        for (uint64 i = 0; i < count; i++)
        {
            hex[2 * i] = DIGITS[bytes[i] >> 4];
            hex[2 * i + 1] = DIGITS[bytes[i] & 0xF];
        }
        rc = SetLatin1(text, hex, (size_t)count * 2);
        MemoryFree(hex);
        break;
    }
    case VALUE_BOOLEAN:
        rc = value->boolean ? SetLatin1(text, "true", 4) : SetLatin1(text, "false", 5);
        break;
    case VALUE_NUMBER_UNSIGNED:
    case VALUE_NUMBER_SIGNED:
    case VALUE_NUMBER_FLOAT:
    {
        char buffer[VALUE_NUMBER_TEXT_SIZE];
        rc = ConvertNumberToString(value, buffer, sizeof buffer, display, exact);
        if (rc == RC_SUCCESS)
            rc = SetLatin1(text, buffer, strlen(buffer));
        break;
    }
    case VALUE_STRING:
        if (value->string)
            rc = StringAssign(text, value->string);
        break;
    default:
        break;
    }
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC ValueConvertToString(HVALUE value, HSTRING text, NUMBER_DISPLAY_TYPE display)
{
    return ConvertToString(value, text, display, false);
}

RC ValueConvertToStringExactly(HVALUE value, HSTRING text, NUMBER_DISPLAY_TYPE display)
{
    return ConvertToString(value, text, display, true);
}

// Gives 0 when either side is NaN, because both comparisons fail. ValueMatches therefore sorts NaN
// out before it compares.
static int Order(double first, double second)
{
    return first > second ? 1 : first < second ? -1 : 0;
}

static bool IsInteger(VALUE_TYPE type)
{
    return type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED;
}

// Valid for the two integer types only; other types would read the bits of a different union
// member.
static uint64 IntegerBits(HVALUE value)
{
    return value->type == VALUE_NUMBER_SIGNED ? (uint64)value->numberSigned : value->numberUnsigned;
}

static double IntegerAsDouble(HVALUE value)
{
    return value->type == VALUE_NUMBER_SIGNED ? (double)value->numberSigned : (double)value->numberUnsigned;
}

// Orders by content when the types agree or both are numbers, otherwise by the type's enum number.
// The result's sign is what counts, as memcmp and the type differences may give more than 1 or -1.
int ValueCompare(HVALUE first, HVALUE second)
{
    if (!first || !second)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        // A null value sorts before any other and two nulls are equal; the error is reported but
        // cannot be returned.
        return first ? 1 : second ? -1 : 0;
    }
    const VALUE_TYPE a = first->type;
    const VALUE_TYPE b = second->type;
    if (a == b)
    {
        switch (a)
        {
        case VALUE_BINARY:
        {
            const uint64 length = first->binary.count;
            if (length != second->binary.count)
                return (int32)length - (int32)second->binary.count;
            return length == 0 ? 0 : memcmp(first->binary.data, second->binary.data, (size_t)length);
        }
        case VALUE_BOOLEAN:
            return (int)first->boolean - (int)second->boolean;
        case VALUE_NUMBER_UNSIGNED:
            return first->numberUnsigned > second->numberUnsigned ? 1
                   : first->numberUnsigned < second->numberUnsigned ? -1
                                                                    : 0;
        case VALUE_NUMBER_SIGNED:
            return first->numberSigned > second->numberSigned ? 1 : first->numberSigned < second->numberSigned ? -1 : 0;
        case VALUE_NUMBER_FLOAT:
            return Order(first->numberFloat, second->numberFloat);
        case VALUE_STRING:
            return StringCompare(first->string, second->string);
        default:
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Unexpected type in compare: '%d'", (int)a);
            return 0;
        }
    }
    if (IsInteger(a) && IsInteger(b))
    {
        // Integers of different signedness compare by their 64 bits as unsigned numbers. A signed
        // -1 thus equals the unsigned UINT64_MAX and ranks above an unsigned 5.
        const uint64 x = IntegerBits(first), y = IntegerBits(second);
        return x > y ? 1 : x < y ? -1 : 0;
    }
    // Mixed pairs compare as doubles, so an integer above 2^53 can tie with a float that is not
    // exactly its number: 2^53 + 1 equals the float 2^53.
    if (a == VALUE_NUMBER_FLOAT && IsInteger(b))
        return Order(first->numberFloat, IntegerAsDouble(second));
    if (IsInteger(a) && b == VALUE_NUMBER_FLOAT)
        return Order(IntegerAsDouble(first), second->numberFloat);
    return (int)a - (int)b;
}

// Compares as if first had been converted to type, without making a temporary value. With first
// the unsigned UINT64_MAX, type signed and second a signed 5, the bits read as -1 and the result
// is -1; plain ValueCompare would give 1.
int ValueCompareAs(HVALUE first, VALUE_TYPE type, HVALUE second)
{
    if (!first || !second || !IsInteger(first->type) || !IsInteger(type) || first->type == type)
        return ValueCompare(first, second);
    // first's bits in the other integer type, compared as ValueCompare
    // compares a value of that type.
    const uint64 bits = IntegerBits(first);
    const VALUE_TYPE b = second->type;
    // Only when both sides count as signed does the sign matter. Every other pair of integers
    // compares by bits, just as ValueCompare does.
    if (b == type && type == VALUE_NUMBER_SIGNED)
        return (int64)bits > second->numberSigned ? 1 : (int64)bits < second->numberSigned ? -1 : 0;
    if (IsInteger(b))
    {
        const uint64 y = IntegerBits(second);
        return bits > y ? 1 : bits < y ? -1 : 0;
    }
    if (b == VALUE_NUMBER_FLOAT)
        return Order(type == VALUE_NUMBER_SIGNED ? (double)(int64)bits : (double)bits, second->numberFloat);
    return (int)type - (int)b;
}

// number as a float read from bytes (2 to 7) gives back what is written
// there; number itself when that width's range does not hold it.
static double AtWidth(double number, uint32 bytes)
{
    if (!isfinite(number) || number == 0)
        return number;
    double narrowed = number;
    if (bytes >= 4)
    {
        // Widths 5 to 7 take this way too, so they are rounded as 4-byte floats.
        narrowed = (float)number;  // as the byte order conversions write and read it
    }
    else
    {
        // Writes the number and reads it back at the narrow width. Both calls use the same byte
        // order, so which one it is does not affect the result; if either fails, the number stays
        // unrounded.
        uint8 buffer[8];
        if (QueryDataFromDouble(buffer, bytes, ENDIAN_TYPE_BIG, number) != RC_SUCCESS ||
            QueryDoubleFromData(&narrowed, buffer, bytes, ENDIAN_TYPE_BIG) != RC_SUCCESS)
            return number;
    }
    // Rounded to infinity or 0 it would admit data that lie beyond it.
    return isfinite(narrowed) && narrowed != 0 ? narrowed : number;
}

// An integer of expected as a double, its bits taken in the integer type
// integers when that is one (see ValueCompareAs).
static double ExpectedAsDouble(HVALUE expected, VALUE_TYPE integers)
{
    if (expected->type == VALUE_NUMBER_FLOAT)
        return expected->numberFloat;
    const VALUE_TYPE type = IsInteger(integers) ? integers : expected->type;
    const uint64 bits = IntegerBits(expected);
    return type == VALUE_NUMBER_SIGNED ? (double)(int64)bits : (double)bits;
}

// Tells whether data equals expected, or lies on the right side of it when expected is a minimum
// or maximum; both limits are inclusive. Pairs with a float are compared as doubles at the width
// of data, all others through ValueCompareAs.
bool ValueMatches(HVALUE expected, VALUE_MATCH match, VALUE_TYPE integers, HVALUE data)
{
    if (!expected || !data)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return false;
    }
    const bool expectedNumber = IsInteger(expected->type) || expected->type == VALUE_NUMBER_FLOAT;
    const bool dataNumber = IsInteger(data->type) || data->type == VALUE_NUMBER_FLOAT;
    if (expectedNumber && dataNumber &&
        (expected->type == VALUE_NUMBER_FLOAT || data->type == VALUE_NUMBER_FLOAT))
    {
        double want = ExpectedAsDouble(expected, integers);
        const double have = data->type == VALUE_NUMBER_FLOAT ? data->numberFloat : IntegerAsDouble(data);
        // A NaN limit bounds nothing, so any number passes as minimum or maximum, while a fixed
        // NaN is matched only by NaN. NaN data fail against every expected number.
        if (isnan(want))
            return match != VALUE_MATCH_FIXED || isnan(have);
        if (isnan(have))
            return false;
        // Rounds the width up to whole bytes. An unset width gives 0 and a full double gives 8;
        // neither needs rounding, and AtWidth is meant for 2 to 7 only.
        const uint32 bytes = (data->numberBits + 7) / 8;
        if (data->type == VALUE_NUMBER_FLOAT && bytes >= 2 && bytes < 8)
            want = AtWidth(want, bytes);
        switch (match)
        {
        case VALUE_MATCH_MINIMUM:
            return have >= want;
        case VALUE_MATCH_MAXIMUM:
            return have <= want;
        default:
            return have == want;
        }
    }
    // The order is that of expected against data, so a minimum holds at 0 or below: expected 3 and
    // data 5 give -1, and 5 passes.
    const int order = ValueCompareAs(expected, integers, data);
    switch (match)
    {
    case VALUE_MATCH_MINIMUM:
        return order <= 0;
    case VALUE_MATCH_MAXIMUM:
        return order >= 0;
    default:
        return order == 0;
    }
}

// Gives the number ValueMatches would compare float data of this many bytes with, using the same
// narrowing conditions, so the two must be changed together.
RC ValueQueryMatchNumber(HVALUE expected, VALUE_TYPE integers, uint32 bytes, double *out)
{
    if (!expected || !out || !(IsInteger(expected->type) || expected->type == VALUE_NUMBER_FLOAT))
        RC_FAIL(RC_INVALID_PARAMETER);
    const double want = ExpectedAsDouble(expected, integers);
    *out = !isnan(want) && bytes >= 2 && bytes < 8 ? AtWidth(want, bytes) : want;
    return RC_SUCCESS;
}

// Makes a new value of the given type from a limit. A null out together with RC_SUCCESS means
// there is no limit, so callers must check both. Fixed values, and pairs where either side is not
// a number, are copied unchanged.
RC ValueCreateLimitAs(HVALUE *out, HVALUE expected, VALUE_MATCH match, VALUE_TYPE integers, VALUE_TYPE type)
{
    if (!out || !expected)
        RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    const bool expectedNumber = IsInteger(expected->type) || expected->type == VALUE_NUMBER_FLOAT;
    if (!expectedNumber || !(IsInteger(type) || type == VALUE_NUMBER_FLOAT) || match == VALUE_MATCH_FIXED)
        return ValueCreateCopy(out, expected);
    const double number = expected->type == VALUE_NUMBER_FLOAT ? expected->numberFloat : 0;
    // An integer cannot express NaN, and a NaN limit bounds nothing, so no value is made.
    if (expected->type == VALUE_NUMBER_FLOAT && isnan(number) && type != VALUE_NUMBER_FLOAT)
        return RC_SUCCESS;
    HVALUE made = nullptr;
    RC rc = ValueCreate(&made);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    if (type == VALUE_NUMBER_FLOAT)
    {
        rc = ValueSetNumberFloat(made, ExpectedAsDouble(expected, integers));
    }
    else if (IsInteger(expected->type))
    {
        const uint64 bits = IntegerBits(expected);
        rc = type == VALUE_NUMBER_SIGNED ? ValueSetNumberSigned(made, (int64)bits) : ValueSetNumberUnsigned(made, bits);
    }
    else
    {
        // 2^64 and 2^63 are exact doubles; every double below them converts.
        const double inner = match == VALUE_MATCH_MINIMUM ? ceil(number) : floor(number);
        if (type == VALUE_NUMBER_UNSIGNED)
            rc = ValueSetNumberUnsigned(made, inner <= 0 ? 0 : inner >= 18446744073709551616.0 ? UINT64_MAX : (uint64)inner);
        else
            rc = ValueSetNumberSigned(made, inner < -9223372036854775808.0 ? INT64_MIN
                                            : inner >= 9223372036854775808.0 ? INT64_MAX
                                                                             : (int64)inner);
    }
    if (rc != RC_SUCCESS)
    {
        // made has not been passed to the caller yet, so it must be freed here; out stays null.
        if (ValueDestroy(made) != RC_SUCCESS)
            REPORT_DESTROY("limit", "ValueDestroy");
        RC_FAIL(rc);
    }
    *out = made;
    return RC_SUCCESS;
}

// Fills a work buffer as long as the range and replaces the range with it in one call, so a value
// that cannot be encoded leaves the array unchanged. A binary shorter than the range is padded
// with zero bytes, a longer one is cut off.
RC ValueWriteToByteArray(HVALUE value, HBYTEARRAY array, const BYTEARRAYRANGE *range, ENDIAN_TYPE endianness)
{
    if (!value || !array || !range)
        RC_FAIL(RC_INVALID_PARAMETER);
    // An empty range has no work buffer (the buffer rule never allocates 0 bytes).
    if (range->length == 0)
        RC_FAIL(RC_OUT_OF_MEMORY);
    BYTEARRAYLENGTH arrayLength = 0;
    ByteArrayQueryLength(array, &arrayLength);
    // The position is checked first, since the subtraction would wrap round if it lay beyond the
    // end. With 10 bytes and position 8, a length of 3 exceeds the remaining 2 and is rejected.
    if (range->position > arrayLength || range->length > arrayLength - range->position)
        RC_FAIL(RC_INVALID_PARAMETER);
    DYNAMIC_ARRAY buffer;
    // Comes before anything that can fail, so that DynamicArrayRelease below is valid on every
    // path.
    DynamicArrayInit(&buffer, 1);
    RC rc = DynamicArrayEnsure(&buffer, range->length);
    if (rc == RC_SUCCESS)
    {
        buffer.count = range->length;
        memset(buffer.data, 0, (size_t)range->length);
        if (value->type == VALUE_BINARY)
        {
            if (value->binary.count > 0)
                memcpy(buffer.data, value->binary.data, (size_t)std::min(range->length, value->binary.count));
        }
        else
            rc = ValueQueryData(value, (uint8 *)buffer.data, (size_t)range->length, endianness);
    }
    if (rc == RC_SUCCESS)
        rc = ByteArrayReplaceRange(array, range, &buffer);
    DynamicArrayRelease(&buffer);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Writes a value into a range given in bits. Ranges on byte boundaries go to
// ValueWriteToByteArray; otherwise the bits are prepared right-aligned in a buffer and put in
// place by ByteArrayReplaceBits.
RC ValueWriteToByteArrayBits(HVALUE value, HBYTEARRAY array, const BYTEARRAYRANGE *bitRange, ENDIAN_TYPE endianness)
{
    if (!value || !array || !bitRange)
        RC_FAIL(RC_INVALID_PARAMETER);
    const uint64 position = bitRange->position;
    const uint64 length = bitRange->length;
    if (length == 0)
        return RC_SUCCESS;
    RC rc;
    if (position % 8 == 0 && length % 8 == 0)
    {
        const BYTEARRAYRANGE byteRange = {position / 8, length / 8};
        rc = ValueWriteToByteArray(value, array, &byteRange, endianness);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        return RC_SUCCESS;
    }
    // The bits are prepared in ceiling(length / 8) bytes; a binary value may
    // be longer than the 8 bytes a number can fill.
    const uint64 byteCount = (length + 7) / 8;
    DYNAMIC_ARRAY buffer;
    DynamicArrayInit(&buffer, 1);
    rc = DynamicArrayEnsure(&buffer, std::max<uint64>(byteCount, 8));
    if (rc == RC_SUCCESS)
    {
        buffer.count = byteCount;
        memset(buffer.data, 0, (size_t)byteCount);
        if (value->type == VALUE_BINARY)
        {
            // The range takes the low bits of the buffer. A binary value of
            // whole bytes is taken as right-aligned already; one with a
            // partial last byte holds its bits left-aligned, so it is moved
            // down to end at the lowest bit first.
            const uint64 count = std::min(byteCount, value->binary.count);
            // The count of unused low bits in the last byte; the outer % 8 turns 8 into 0 for
            // whole bytes. A 12-bit value AB C0 has 4 spare bits and is shifted to 0A BC, whose
            // low 12 bits are the field.
            const uint32 spare = (uint32)((8 - value->binaryBits % 8) % 8);
            if (count > 0 && spare == 0)
                memcpy(buffer.data, value->binary.data, (size_t)count);
            else if (count > 0)
                rc = ArrayShiftBits(&buffer, (const uint8 *)value->binary.data, count, spare,
                                    ARRAY_SHIFT_TOWARDS_LATER);
        }
        else if (endianness == ENDIAN_TYPE_LITTLE && length % 8 != 0)
        {
            // The field's bits in file order are the number's little-endian
            // bytes with only the low bits of the last, most significant one:
            // those move to the top of that byte, then the whole string moves
            // down to end at the lowest bit (the inverse of the number read).
            uint8 number[8] = {0};
            // Numbers fill at most 8 bytes, so a longer field is refused before number would
            // overflow.
            rc = byteCount > sizeof number ? RC_OUT_OF_RANGE
                                           : ValueQueryData(value, number, (size_t)byteCount, endianness);
            const uint32 spare = (uint32)(8 - length % 8);
            if (rc == RC_SUCCESS)
            {
                // For 12 bits, 0xCAB gives the bytes AB 0C. This step makes them AB C0, and the
                // shift by 4 then gives 0A BC, so the field receives the bits ABC that
                // ValueSetNumberFromBits reads back as 0xCAB.
                number[byteCount - 1] = (uint8)(number[byteCount - 1] << spare);
                rc = ArrayShiftBits(&buffer, number, byteCount, spare, ARRAY_SHIFT_TOWARDS_LATER);
            }
        }
        else
            rc = ValueQueryData(value, (uint8 *)buffer.data, (size_t)byteCount, endianness);
    }
    if (rc == RC_SUCCESS)
        rc = ByteArrayReplaceBits(array, bitRange, &buffer);
    DynamicArrayRelease(&buffer);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- holders

RC ValueSetHolder(HVALUE value, void *holder, VALUE_ROLE role, const VALUE_HOLDER_RULES *rules)
{
    if (!value || !holder || role == VALUE_ROLE_NONE || !rules)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (value->extras && value->extras->holder)
    {
        if (value->extras->holder == holder && value->extras->role == role)
            return RC_SUCCESS;
        return RC_INVALID_CONTEXT;
    }
    VALUE_EXTRAS *extras = Extras(value);
    if (!extras)
        RC_FAIL(RC_OUT_OF_MEMORY);
    extras->holder = holder;
    extras->role = role;
    extras->rules = rules;
    return RC_SUCCESS;
}

RC ValueReleaseHolder(HVALUE value, void *holder)
{
    if (!value || !holder)
        RC_FAIL(RC_INVALID_PARAMETER);
    // A holder can undo only its own bond. A call from anyone else changes nothing and still
    // succeeds, so it can be made without asking first.
    if (value->extras && value->extras->holder == holder)
    {
        value->extras->holder = NULL;
        value->extras->role = VALUE_ROLE_NONE;
        value->extras->rules = NULL;
    }
    return RC_SUCCESS;
}

RC ValueQueryHolder(HVALUE value, void **holder, VALUE_ROLE *role)
{
    if (!value || !holder || !role)
        RC_FAIL(RC_INVALID_PARAMETER);
    *holder = value->extras ? value->extras->holder : NULL;
    *role = *holder ? value->extras->role : VALUE_ROLE_NONE;
    return RC_SUCCESS;
}

static bool IsEditType(VALUE_TYPE type)
{
    return type == VALUE_NONE || type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED ||
           type == VALUE_NUMBER_FLOAT || type == VALUE_STRING;
}

// Asks without changing the value. The answer is in reason, not in the return code: empty means
// the edit is allowed, as it always is for a value without a holder.
RC ValueQueryEditRefusal(HVALUE value, const VALUE_EDIT *edit, std::string *reason)
{
    if (!value || !edit || !reason || !IsEditType(edit->type))
        RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    const VALUE_EXTRAS *extras = value->extras;
    if (!extras || !extras->holder)
        return RC_SUCCESS;
    RC rc = extras->rules->queryRefusal(extras->holder, extras->role, value, edit, reason);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Carries out an edit with no question asked; ValueEdit uses it directly for free values and hands
// it to the holder's change function otherwise. VALUE_NONE stands for renaming: the text becomes
// the name, and a null text removes it.
static RC ApplyEdit(HVALUE value, const VALUE_EDIT *edit)
{
    RC rc = RC_SUCCESS;
    switch (edit->type)
    {
    case VALUE_NONE:
        rc = ValueSetName(value, edit->text);
        break;
    case VALUE_NUMBER_UNSIGNED:
        rc = ValueSetNumberUnsigned(value, edit->numberUnsigned);
        break;
    case VALUE_NUMBER_SIGNED:
        rc = ValueSetNumberSigned(value, edit->numberSigned);
        break;
    case VALUE_NUMBER_FLOAT:
        rc = ValueSetNumberFloat(value, edit->numberFloat);
        break;
    case VALUE_STRING:
        // ValueSetString rejects null, so an edit without text stores a string value without a
        // string by way of ValueSetStringRef.
        rc = edit->text ? ValueSetString(value, edit->text) : ValueSetStringRef(value, NULL);
        break;
    default:
        rc = RC_INVALID_PARAMETER;
        break;
    }
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Changes a value in two steps: ask for a refusal, then apply. A refusal is traced and returned as
// RC_INVALID_CONTEXT with the value unchanged. Null arguments are rejected by the query, so the
// code after it may use value and edit freely.
RC ValueEdit(HVALUE value, const VALUE_EDIT *edit)
{
    std::string reason;
    RC rc = RC_SUCCESS;
    try
    {
        rc = ValueQueryEditRefusal(value, edit, &reason);
    }
    catch (const std::bad_alloc &)
    {
        rc = RC_OUT_OF_MEMORY;
    }
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    if (!reason.empty())
    {
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "%s", reason.c_str());
        return RC_INVALID_CONTEXT;
    }
    const VALUE_EXTRAS *extras = value->extras;
    // A held value is changed through its holder, which gets ApplyEdit and the edit to run, so it
    // can do its own work around the change.
    rc = extras && extras->holder ? extras->rules->change(extras->holder, extras->role, value, ApplyEdit, edit)
                                  : ApplyEdit(value, edit);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}
