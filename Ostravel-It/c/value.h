// Typed values: one boolean, unsigned, signed, float, string or binary datum
// with an optional name, description and user data; parsing from text, text
// forms, comparison and writing back into a byte array.
#ifndef OSTRAVEL_VALUE_H
#define OSTRAVEL_VALUE_H

#include <stddef.h>

#include <string>

#include "kortypes.h"
#include "rc.h"
#include "array.h"
#include "strutil.h"
#include "bytearray.h"

typedef enum _VALUE_TYPE
{
    VALUE_NONE = 0,
    VALUE_BINARY = 1,
    VALUE_BOOLEAN = 2,
    VALUE_NUMBER_UNSIGNED = 3,
    VALUE_NUMBER_SIGNED = 4,
    VALUE_NUMBER_FLOAT = 5,
    VALUE_STRING = 6,
    VALUE_RGB = 7,   // named, without payload
    VALUE_CMYK = 8   // named, without payload
} VALUE_TYPE;

#ifndef OSTRAVEL_NUMBER_DISPLAY_TYPE
#define OSTRAVEL_NUMBER_DISPLAY_TYPE
typedef enum _NUMBER_DISPLAY_TYPE
{
    NUMBER_DISPLAY_DECIMAL = 1,
    NUMBER_DISPLAY_EXPONENT = 2,
    NUMBER_DISPLAY_HEX = 3,
    NUMBER_DISPLAY_OCTAL = 4,
    NUMBER_DISPLAY_BINARY = 5
} NUMBER_DISPLAY_TYPE;

typedef enum _SIGNED_TYPE
{
    SIGNED_TYPE_NONE = 0,
    SIGNED_TYPE_UNSIGNED = 1,
    SIGNED_TYPE_SIGNED = 2
} SIGNED_TYPE;
#endif

typedef struct _VALUE *HVALUE;

// Releases a value's user data.
typedef RC (*FNVALUEUSERDATARELEASE)(void *userData);

// A value of type none, count 1.
RC ValueCreate(HVALUE *value);
RC ValueCreateReference(HVALUE *out, HVALUE value);
// Drops a reference; the last one releases name, description, payload and
// user data.
RC ValueDestroy(HVALUE value);
// ValueDestroy as a release callback (FNDESTROY) for lists of values.
RC ValueDestroyCallback(void *value);

RC ValueQueryType(HVALUE value, VALUE_TYPE *type);
// Holds a reference to name (none clears it).
RC ValueSetName(HVALUE value, HSTRING name);
// The name, borrowed.
RC ValueQueryName(HVALUE value, HSTRING *name);
// Holds a reference to description.
RC ValueSetDescription(HVALUE value, HSTRING description);
RC ValueQueryDescription(HVALUE value, HSTRING *description);
// Releases the previous user data through its release function first.
RC ValueSetUserData(HVALUE value, void *userData, FNVALUEUSERDATARELEASE release);
RC ValueQueryUserData(HVALUE value, void **userData);

RC ValueSetBoolean(HVALUE value, bool truth);
RC ValueSetNumberUnsigned(HVALUE value, uint64 number);
RC ValueSetNumberSigned(HVALUE value, int64 number);
RC ValueSetNumberFloat(HVALUE value, double number);
// The number's bit width (0 to 64, 0 = not set), used by the binary text form.
RC ValueSetNumberBitLength(HVALUE value, uint32 bits);
RC ValueQueryNumberBitLength(HVALUE value, uint32 *bits);
// Takes over the caller's reference to text.
RC ValueSetStringRef(HVALUE value, HSTRING text);
// Takes a new reference to text.
RC ValueSetString(HVALUE value, HSTRING text);
// bitLength bits of data starting bitOffset bits in, left-aligned, the bits
// after the last cleared.
RC ValueSetBinary(HVALUE value, const uint8 *data, uint64 bitLength, int bitOffset);
RC ValueSetNumberFromBytes(HVALUE value, const uint8 *data, size_t length, bool isFloat, ENDIAN_TYPE endianness,
                           SIGNED_TYPE signedness);
// data holds ceiling(bitLength / 8) bytes as a bit read of a byte view gave them.
RC ValueSetNumberFromBits(HVALUE value, const uint8 *data, uint64 bitLength, bool isFloat, ENDIAN_TYPE endianness,
                          SIGNED_TYPE signedness);
RC ValueSetNumberFromString(HVALUE value, HSTRING text, bool isFloat, SIGNED_TYPE signedness,
                            NUMBER_DISPLAY_TYPE display);
// Converts in place to boolean or a number type; RC_NOT_IMPLEMENTED otherwise.
RC ValueChangeType(HVALUE value, VALUE_TYPE type);
// As ValueChangeType, but a float becomes the integer its exact decimal text
// begins with, as a grammar file's reader reads that text as an integer
// ("1e+20" gives 1): the type a value is written and read back in.
RC ValueChangeTypeAsText(HVALUE value, VALUE_TYPE type);

// Copies name, description and payload (not the user data).
RC ValueCopy(HVALUE destination, HVALUE source);
RC ValueCreateCopy(HVALUE *copy, HVALUE source);

// The bytes of a binary value, borrowed; length in bytes.
RC ValueQueryBinary(HVALUE value, const uint8 **data, uint64 *length);
// The string of a string value, borrowed.
RC ValueQueryString(HVALUE value, HSTRING *text);
RC ValueQueryNumberUnsigned(HVALUE value, uint64 *number);
RC ValueQueryNumberSigned(HVALUE value, int64 *number);
RC ValueQueryNumberFloat(HVALUE value, double *number);
RC ValueQueryBoolean(HVALUE value, bool *truth);
// A number value as length bytes in the byte order.
RC ValueQueryData(HVALUE value, uint8 *data, size_t length, ENDIAN_TYPE endianness);
// A buffer of this size holds every number's text form; the longest, the
// largest negative double in decimal, has 317 characters.
#define VALUE_NUMBER_TEXT_SIZE 320
// The text form of a number value into buffer; RC_BUFFER_TOO_SMALL, and an
// empty buffer, when the whole text does not fit.
RC ValueConvertNumberToString(HVALUE value, char *buffer, size_t size, NUMBER_DISPLAY_TYPE display);
// ValueConvertNumberToString with the text ValueConvertToStringExactly gives.
RC ValueConvertNumberToStringExactly(HVALUE value, char *buffer, size_t size, NUMBER_DISPLAY_TYPE display);
// Sets text to the text form of the value.
RC ValueConvertToString(HVALUE value, HSTRING text, NUMBER_DISPLAY_TYPE display);
// ValueConvertToString for a text that is read back: a float whose text form
// strtod would read as another number gets the shortest text that it reads
// as the same double instead. The text of the number read back is the same
// again.
RC ValueConvertToStringExactly(HVALUE value, HSTRING text, NUMBER_DISPLAY_TYPE display);
// Negative, zero or positive comparing first with second.
int ValueCompare(HVALUE first, HVALUE second);
// ValueCompare with first's 64 bits taken as type when first is an unsigned
// or signed number and type is one of these two (a limit or fixed value of a
// number counts in the number's signedness); otherwise first as it is.
int ValueCompareAs(HVALUE first, VALUE_TYPE type, HVALUE second);

// What a value read from a file is held against: one of its element's limits
// or fixed values.
typedef enum _VALUE_MATCH
{
    VALUE_MATCH_MINIMUM = 0,  // the value lies at or above it
    VALUE_MATCH_MAXIMUM = 1,  // the value lies at or below it
    VALUE_MATCH_FIXED = 2     // the value equals it
} VALUE_MATCH;

// Whether data, a value read from a file, meets expected, a limit or fixed
// value of its element. Integers of expected count as integers (see
// ValueCompareAs). Numbers follow IEEE rules, unlike ValueCompare, which
// orders NaN with everything as equal: NaN data lie within no limit and match
// no fixed value but a NaN (whatever its payload); a NaN limit bounds
// nothing; a NaN fixed value matches NaN data only. A float read from fewer
// than 8 bytes (its bit width says so) is held against expected as far as
// that width holds it: expected as writing it there and reading it back
// would give it, unless it lies beyond that width's range (it would become
// infinite or 0). Other values meet expected as ValueCompareAs orders them.
bool ValueMatches(HVALUE expected, VALUE_MATCH match, VALUE_TYPE integers, HVALUE data);
// The double that ValueMatches holds a float of bytes bytes against for
// expected, a number: its integer counted in integers (see ValueCompareAs) or
// its float, narrowed as that width holds it (bytes 2 to 7; any other width
// leaves the double as it is). NaN for a NaN float. With bytes 0 it is also
// the double an integer is held against a float fixed value as. RC 11 when
// expected is no number.
RC ValueQueryMatchNumber(HVALUE expected, VALUE_TYPE integers, uint32 bytes, double *out);
// A new limit of type (an integer or the float type) that bounds values of
// that type as expected, a minimum or maximum, bounds them under ValueMatches
// with integers. An integer keeps its 64 bits counted as integers, as a float
// where type is the float type. A float becomes the nearest integer on its
// inner side (up for a minimum, down for a maximum) held within type's range;
// a NaN bounds no integer and gives a null *out. Other values, and other types,
// are copied as they are.
RC ValueCreateLimitAs(HVALUE *out, HVALUE expected, VALUE_MATCH match, VALUE_TYPE integers, VALUE_TYPE type);
// "None", "Binary", ... "Unknown".
const char *ValueQueryTypeName(VALUE_TYPE type);

// Replaces the range's bytes by the value (the array keeps its length).
RC ValueWriteToByteArray(HVALUE value, HBYTEARRAY array, const BYTEARRAYRANGE *range, ENDIAN_TYPE endianness);
// Replaces the bits of bitRange by the value's low bits. A little-endian
// number of a partial last byte is written as a little-endian bit read of
// the range gives it back: its bytes left-aligned in the range.
RC ValueWriteToByteArrayBits(HVALUE value, HBYTEARRAY array, const BYTEARRAYRANGE *bitRange, ENDIAN_TYPE endianness);

// ---------------------------------------------------------------- holders
// A value of a grammar has one holder at most: an element's minimum, maximum
// or fixed value, or a mask's fixed value. The holder's rules say which edits
// its file keeps; ValueEdit asks them (the setters above do not: a holder
// settles its own values with them). The holder sets the link when it takes
// the value and clears it when it lets the value go, so that the link never
// outlives it; it changes the link as its other settings, on the thread that
// edits it.
typedef enum _VALUE_ROLE
{
    VALUE_ROLE_NONE = 0,
    VALUE_ROLE_MINIMUM = 1,
    VALUE_ROLE_MAXIMUM = 2,
    VALUE_ROLE_FIXED = 3,
    VALUE_ROLE_MASK_FIXED = 4
} VALUE_ROLE;

// An edit of a value as a script makes it: a payload of type (an unsigned,
// signed or float number, or a string: text, null for one without text), or,
// with type VALUE_NONE, the name text.
typedef struct _VALUE_EDIT
{
    VALUE_TYPE type;
    uint64 numberUnsigned;
    int64 numberSigned;
    double numberFloat;
    HSTRING text;
} VALUE_EDIT;

typedef RC (*FNVALUEEDITAPPLY)(HVALUE value, const VALUE_EDIT *edit);

typedef struct _VALUE_HOLDER_RULES
{
    // Why the holder's file cannot keep the value after the edit, in the
    // words a user reads; empty when it can.
    RC (*queryRefusal)(void *holder, VALUE_ROLE role, HVALUE value, const VALUE_EDIT *edit, std::string *reason);
    // Carries out apply as a change of the holder, announced as its other
    // changes are.
    RC (*change)(void *holder, VALUE_ROLE role, HVALUE value, FNVALUEEDITAPPLY apply, const VALUE_EDIT *edit);
} VALUE_HOLDER_RULES;

// Links the value to its holder (rules stay the caller's, static);
// RC_INVALID_CONTEXT where another holder has it (the caller holds a copy).
RC ValueSetHolder(HVALUE value, void *holder, VALUE_ROLE role, const VALUE_HOLDER_RULES *rules);
// Clears the link where holder holds the value; nothing otherwise.
RC ValueReleaseHolder(HVALUE value, void *holder);
// The holder (null: none) and its role.
RC ValueQueryHolder(HVALUE value, void **holder, VALUE_ROLE *role);
// Why the value's holder refuses the edit, in the words a user reads; empty
// for a free value and where the holder keeps it.
RC ValueQueryEditRefusal(HVALUE value, const VALUE_EDIT *edit, std::string *reason);
// The edit: on a free value as it is; on a held one, RC_INVALID_CONTEXT and
// nothing changed where ValueQueryEditRefusal gives a reason, else carried
// out as the holder's change.
RC ValueEdit(HVALUE value, const VALUE_EDIT *edit);

#endif
