/*
 * Checks the value API from the outside: parsing numbers from text, bytes and bits, printing them,
 * converting, comparing and matching them, copying a value, and writing it back over a byte array.
 * The table tests keep one row per rule, and each loop builds fresh values, lets the row's
 * callback fill them through the setters, makes the call under test and compares the outcome with
 * the row. Helpers turn literals into string handles and handles back into std::string, so rows
 * can be written as plain literals. Handles are released by hand, apart from those held in the
 * scope guard, which destroys its value when a loop pass or a test ends.
 */
#include <float.h>
#include <math.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytearray.h"
#include "value.h"

namespace {

typedef std::vector<uint8> Bytes;

// The caller owns the returned string and passes it to StringDestroy once a setter or parser is
// done with it. A failed creation is reported by EXPECT, which does not stop the test, because
// ASSERT cannot be used in a function that returns a value.
HSTRING Text(const char *text)
{
    HSTRING string = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, text));
    return string;
}

// Returns a copy, so the text outlives the handle; Shown relies on this when it destroys its
// string before returning. A null text pointer becomes an empty string, since building a
// std::string from null is undefined.
std::string Utf8(HSTRING string)
{
    const char *text = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringQueryUTF8String(string, &text));
    return text ? text : "";
}

// A value made by a setter, released at the end of the scope.
struct Value
{
    // Keep this struct as a local and do not copy it: the implicit copy would hold the same
    // handle, and both destructors would pass it to ValueDestroy.
    HVALUE value = nullptr;
    Value() { EXPECT_EQ(RC_SUCCESS, ValueCreate(&value)); }
    ~Value() { EXPECT_EQ(RC_SUCCESS, ValueDestroy(value)); }
    // Lets a Value be passed straight to the API and to the rows' callbacks, which take an HVALUE.
    operator HVALUE() const { return value; }
};

// Gives the text ValueConvertToString leaves behind, and checks its return code on the way. The
// string starts as "<untouched>", so a row can tell a call that wrote nothing from one that wrote
// an empty text: empty binary yields "", while a value that was never set succeeds and leaves the
// marker.
std::string Shown(HVALUE value, NUMBER_DISPLAY_TYPE display, RC expected = RC_SUCCESS)
{
    HSTRING text = Text("<untouched>");
    EXPECT_EQ(expected, ValueConvertToString(value, text, display));
    std::string shown = Utf8(text);
    StringDestroy(text);
    return shown;
}

TEST(Values, ParseFromText)
{
    struct Case
    {
        const char *text;
        bool isFloat;
        SIGNED_TYPE signedness;
        // Kept as an int because some rows use 0, which C++ does not convert to an enum
        // implicitly; the cast is made at the call.
        int display;
        VALUE_TYPE type;
        uint64 bits;  // the number's 64 bits
        // Compared only in rows with isFloat set; the other rows compare bits.
        double real;
    };
    // The display chooses the base for integers: "17" is 15 as octal (1 * 8 + 7), "101" is 5 as
    // binary, and "1F" needs no prefix as hex. With display 0 the leading zero of "017" selects
    // octal, again 15. Parsing stops at the first character that does not fit, so "42abc" gives
    // 42, and an empty text gives 0 without an error. The float rows ignore signedness and
    // display: "-0.125" keeps its sign and its decimal reading although the row says unsigned and
    // hex.
    const Case cases[] = {
        {"0x1F", false, SIGNED_TYPE_UNSIGNED, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_UNSIGNED, 31, 0},
        {"1F", false, SIGNED_TYPE_UNSIGNED, NUMBER_DISPLAY_HEX, VALUE_NUMBER_UNSIGNED, 31, 0},
        {"17", false, SIGNED_TYPE_UNSIGNED, NUMBER_DISPLAY_OCTAL, VALUE_NUMBER_UNSIGNED, 15, 0},
        {"101", false, SIGNED_TYPE_UNSIGNED, NUMBER_DISPLAY_BINARY, VALUE_NUMBER_UNSIGNED, 5, 0},
        {"017", false, SIGNED_TYPE_UNSIGNED, 0, VALUE_NUMBER_UNSIGNED, 15, 0},
        {"12", false, SIGNED_TYPE_SIGNED, NUMBER_DISPLAY_EXPONENT, VALUE_NUMBER_SIGNED, 12, 0},
        {"", false, SIGNED_TYPE_UNSIGNED, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_UNSIGNED, 0, 0},
        {"-1", false, SIGNED_TYPE_UNSIGNED, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_UNSIGNED, UINT64_MAX, 0},
        {"-7", false, SIGNED_TYPE_SIGNED, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_SIGNED, (uint64)-7, 0},
        {"18446744073709551615", false, SIGNED_TYPE_UNSIGNED, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_UNSIGNED,
         9223372036854775807ull, 0},
        {"42abc", false, SIGNED_TYPE_SIGNED, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_SIGNED, 42, 0},
        {"2.5e3", true, SIGNED_TYPE_SIGNED, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_FLOAT, 0, 2500.0},
        {"-0.125", true, SIGNED_TYPE_UNSIGNED, NUMBER_DISPLAY_HEX, VALUE_NUMBER_FLOAT, 0, -0.125},
    };
    for (const Case &c : cases)
    {
        // The rows share the same assertion lines, so the trace is what tells which row failed.
        SCOPED_TRACE(c.text);
        Value value;
        HSTRING text = Text(c.text);
        ASSERT_EQ(RC_SUCCESS,
                  ValueSetNumberFromString(value, text, c.isFloat, c.signedness, (NUMBER_DISPLAY_TYPE)c.display));
        StringDestroy(text);
        VALUE_TYPE type = VALUE_NONE;
        ValueQueryType(value, &type);
        EXPECT_EQ(c.type, type);
        if (c.isFloat)
        {
            double real = 0;
            ASSERT_EQ(RC_SUCCESS, ValueQueryNumberFloat(value, &real));
            // Exact equality is fine here, as 2500 and -0.125 both have exact binary forms.
            EXPECT_EQ(c.real, real);
        }
        else
        {
            uint64 bits = 0;
            // Signed rows are read through the unsigned query too, so one field can hold the
            // expected bits of either type: -7 is listed as (uint64)-7.
            ASSERT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(value, &bits));
            EXPECT_EQ(c.bits, bits);
        }
    }
}

TEST(Values, TextFormsOfEveryDisplay)
{
    struct Case
    {
        const char *what;
        // Fills the value under test; the row for an unset value uses an empty callback.
        std::function<void(HVALUE)> set;
        int display;
        RC rc;
        const char *text;
    };
    // Integers print as decimal when the display is 0, but a float needs a display and otherwise
    // fails. Octal carries a trailing o: 255 is 3 * 64 + 7 * 8 + 7, so "377o". Binary is padded to
    // the bit length if one is set and to whole bytes if not, which gives "00000101" for 5 either
    // way. Decimal floats have six places, except that 0.000001 switches to exponent form while
    // 0.0 stays "0.000000". The lowest double takes a sign, 309 digits, a point and six places:
    // 317 characters.
    const Case cases[] = {
        {"unsigned decimal", [](HVALUE v) { ValueSetNumberUnsigned(v, 255); }, NUMBER_DISPLAY_DECIMAL, RC_SUCCESS, "255"},
        {"unsigned no display", [](HVALUE v) { ValueSetNumberUnsigned(v, 255); }, 0, RC_SUCCESS, "255"},
        {"unsigned hex", [](HVALUE v) { ValueSetNumberUnsigned(v, 255); }, NUMBER_DISPLAY_HEX, RC_SUCCESS, "0xFF"},
        {"unsigned octal", [](HVALUE v) { ValueSetNumberUnsigned(v, 255); }, NUMBER_DISPLAY_OCTAL, RC_SUCCESS, "377o"},
        {"unsigned exponent", [](HVALUE v) { ValueSetNumberUnsigned(v, 255); }, NUMBER_DISPLAY_EXPONENT,
         RC_INVALID_PARAMETER, "<untouched>"},
        {"signed -1 hex", [](HVALUE v) { ValueSetNumberSigned(v, -1); }, NUMBER_DISPLAY_HEX, RC_SUCCESS,
         "0xFFFFFFFFFFFFFFFF"},
        {"signed -1 decimal", [](HVALUE v) { ValueSetNumberSigned(v, -1); }, NUMBER_DISPLAY_DECIMAL, RC_SUCCESS, "-1"},
        {"5 in 8 bits", [](HVALUE v) { ValueSetNumberUnsigned(v, 5); ValueSetNumberBitLength(v, 8); },
         NUMBER_DISPLAY_BINARY, RC_SUCCESS, "00000101"},
        {"5 in whole bytes", [](HVALUE v) { ValueSetNumberSigned(v, 5); }, NUMBER_DISPLAY_BINARY, RC_SUCCESS,
         "00000101"},
        {"float decimal", [](HVALUE v) { ValueSetNumberFloat(v, 1.5); }, NUMBER_DISPLAY_DECIMAL, RC_SUCCESS,
         "1.500000"},
        {"float exponent", [](HVALUE v) { ValueSetNumberFloat(v, 1.5); }, NUMBER_DISPLAY_EXPONENT, RC_SUCCESS,
         "1.500000e+00"},
        {"float hex", [](HVALUE v) { ValueSetNumberFloat(v, 1.5); }, NUMBER_DISPLAY_HEX, RC_SUCCESS, "0x1.8p+0"},
        {"tiny float", [](HVALUE v) { ValueSetNumberFloat(v, 0.000001); }, NUMBER_DISPLAY_DECIMAL, RC_SUCCESS,
         "1.000000e-06"},
        {"zero float", [](HVALUE v) { ValueSetNumberFloat(v, 0.0); }, NUMBER_DISPLAY_DECIMAL, RC_SUCCESS, "0.000000"},
        // 317 characters, all of them.
        {"lowest float", [](HVALUE v) { ValueSetNumberFloat(v, -DBL_MAX); }, NUMBER_DISPLAY_DECIMAL, RC_SUCCESS,
         "-1797693134862315708145274237317043567980705675258449965989174768031572607800285387605895586327668781715404589"
         "53514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304583"
         "236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368.000000"},
        {"float without display", [](HVALUE v) { ValueSetNumberFloat(v, 2.0); }, 0, RC_INVALID_PARAMETER,
         "<untouched>"},
        {"binary", [](HVALUE v) { const uint8 b[] = {0x0A, 0xFF}; ValueSetBinary(v, b, 16, 0); }, 0, RC_SUCCESS,
         "0AFF"},
        {"empty binary", [](HVALUE v) { ValueSetBinary(v, nullptr, 0, 0); }, 0, RC_SUCCESS, ""},
        {"true", [](HVALUE v) { ValueSetBoolean(v, true); }, 0, RC_SUCCESS, "true"},
        {"false", [](HVALUE v) { ValueSetBoolean(v, false); }, 0, RC_SUCCESS, "false"},
        {"string", [](HVALUE v) { HSTRING t = Text("caf\xC3\xA9"); ValueSetString(v, t); StringDestroy(t); }, 0,
         RC_SUCCESS, "caf\xC3\xA9"},
        {"none", [](HVALUE) {}, 0, RC_SUCCESS, "<untouched>"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Value value;
        c.set(value);
        EXPECT_EQ(c.text, Shown(value, (NUMBER_DISPLAY_TYPE)c.display, c.rc));
    }
}

// A number text longer than the buffer is an error with an empty buffer,
// never a shorter number; the buffer every caller may use holds the longest.
TEST(Values, NumberTextLongerThanTheBufferIsAnError)
{
    Value value;
    ValueSetNumberFloat(value, -DBL_MAX);
    // Has to hold at least 318 bytes for this test, the 317 characters of -DBL_MAX and the
    // terminator.
    char buffer[VALUE_NUMBER_TEXT_SIZE];
    ASSERT_EQ(RC_SUCCESS, ValueConvertNumberToString(value, buffer, sizeof buffer, NUMBER_DISPLAY_DECIMAL));
    EXPECT_EQ(317u, strlen(buffer));
    // The size passed is smaller than the real buffer, so the limit alone causes the error: 256
    // bytes cannot hold the 318 needed. The buffer still holds the full text from the call before,
    // so the empty string expected next shows that the failing call cleared it.
    EXPECT_EQ(RC_BUFFER_TOO_SMALL, ValueConvertNumberToString(value, buffer, 256, NUMBER_DISPLAY_DECIMAL));
    EXPECT_STREQ("", buffer);
    ValueSetNumberUnsigned(value, UINT64_MAX);
    // The largest unsigned number has 20 digits, so 20 bytes fall short by just the terminator.
    EXPECT_EQ(RC_BUFFER_TOO_SMALL, ValueConvertNumberToString(value, buffer, 20, NUMBER_DISPLAY_DECIMAL));
    EXPECT_STREQ("", buffer);
}

TEST(Values, QueriesAndConversions)
{
    Value text;
    HSTRING twelve = Text("12abc");
    ASSERT_EQ(RC_SUCCESS, ValueSetString(text, twelve));
    StringDestroy(twelve);
    uint64 number = 0;
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(text, &number));  // leftovers are only traced
    EXPECT_EQ(12u, number);

    Value real;
    ValueSetNumberFloat(real, -2.75);
    int64 truncated = 0;
    // Conversion to an integer drops the fraction towards zero, so -2.75 becomes -2 and not -3.
    ValueQueryNumberSigned(real, &truncated);
    EXPECT_EQ(-2, truncated);
    ValueSetNumberFloat(real, 1e300);  // beyond 64 bits: saturates, never undefined
    ValueQueryNumberSigned(real, &truncated);
    EXPECT_EQ(INT64_MAX, truncated);
    // NaN has no integer counterpart and reads as 0.
    ValueSetNumberFloat(real, NAN);
    ValueQueryNumberUnsigned(real, &number);
    EXPECT_EQ(0u, number);
    // The first factor is 2^64 as a double, so the product is 3 * 2^62, exact in a double and
    // above INT64_MAX. A conversion that went through a signed integer could not return it.
    ValueSetNumberFloat(real, 1.8446744073709552e19 * 0.75);
    ValueQueryNumberUnsigned(real, &number);
    EXPECT_EQ(13835058055282163712ull, number);

    Value binary;
    const uint8 bytes[] = {0xAB, 0xCD};
    // Only 12 of the 16 bits are taken. They are held left-aligned with the spare low bits
    // cleared, so AB CD becomes AB C0.
    ASSERT_EQ(RC_SUCCESS, ValueSetBinary(binary, bytes, 12, 0));
    const uint8 *data = nullptr;
    uint64 length = 0;
    ASSERT_EQ(RC_SUCCESS, ValueQueryBinary(binary, &data, &length));
    EXPECT_EQ((Bytes{0xAB, 0xC0}), Bytes(data, data + length));
    // The last argument is a bit offset into the source: skipping four bits of AB CD and taking
    // eight gives BC.
    ASSERT_EQ(RC_SUCCESS, ValueSetBinary(binary, bytes, 8, 4));
    ValueQueryBinary(binary, &data, &length);
    EXPECT_EQ((Bytes{0xBC}), Bytes(data, data + length));
    // Binary content is not converted to a number or a truth value: these queries return an error,
    // unlike the same number query on the string above.
    EXPECT_EQ(RC_INVALID_CONTEXT, ValueQueryNumberSigned(binary, &truncated));
    bool truth = false;
    EXPECT_EQ(RC_INVALID_CONTEXT, ValueQueryBoolean(binary, &truth));
    uint8 out[4];
    EXPECT_EQ(RC_INVALID_PARAMETER, ValueQueryData(binary, out, 4, ENDIAN_TYPE_BIG));
    EXPECT_EQ(RC_NOT_IMPLEMENTED, ValueChangeType(binary, VALUE_STRING));

    ASSERT_EQ(RC_SUCCESS, ValueChangeType(text, VALUE_NUMBER_SIGNED));  // the string becomes 12
    ValueQueryNumberSigned(text, &truncated);
    EXPECT_EQ(12, truncated);
    // Starts from the 12 left by the change just before, and a number other than zero becomes
    // true.
    ASSERT_EQ(RC_SUCCESS, ValueChangeType(text, VALUE_BOOLEAN));
    ValueQueryBoolean(text, &truth);
    EXPECT_TRUE(truth);

    uint32 bits = 0;
    ASSERT_EQ(RC_SUCCESS, ValueSetNumberBitLength(real, 12));
    // A number has at most 64 bits. The refused 65 must leave the earlier length in place, which
    // is why 12 is expected afterwards.
    EXPECT_EQ(RC_INVALID_PARAMETER, ValueSetNumberBitLength(real, 65));
    ValueQueryNumberBitLength(real, &bits);
    EXPECT_EQ(12u, bits);

    // Numbers from bytes and bits, as the element kinds read them.
    struct Case
    {
        Bytes data;
        uint64 bitLength;
        bool isFloat;
        ENDIAN_TYPE order;
        SIGNED_TYPE signedness;
        // A double serves for integer and float rows alike, because the integers used here are
        // small enough to be exact in it.
        double expected;
    };
    // Big-endian bits are right-aligned: 08 00 in 12 bits is 0x800, which is 2048 unsigned and
    // -2048 signed, as bit 11 is the sign. In little-endian order the first byte is the lowest,
    // and the rest sits in the top bits of the last one: AB C0 gives AB plus C above it, 0xCAB or
    // 3243, and signed 3243 - 4096 = -853. With 19 bits, E0 adds its top three bits, 7, as
    // 0x7CDAB. The bytes 3C 00 are 1.0 as a half.
    const Case cases[] = {
        {{0xFF, 0xFE}, 16, false, ENDIAN_TYPE_BIG, SIGNED_TYPE_SIGNED, -2},
        {{0xFE, 0xFF}, 16, false, ENDIAN_TYPE_LITTLE, SIGNED_TYPE_UNSIGNED, 65534},
        {{0x08, 0x00}, 12, false, ENDIAN_TYPE_BIG, SIGNED_TYPE_SIGNED, -2048},
        {{0x08, 0x00}, 12, false, ENDIAN_TYPE_BIG, SIGNED_TYPE_UNSIGNED, 2048},
        // Little-endian bits come left-aligned: the last byte's top bits count.
        {{0x00, 0x80}, 12, false, ENDIAN_TYPE_LITTLE, SIGNED_TYPE_SIGNED, -2048},
        {{0xAB, 0xC0}, 12, false, ENDIAN_TYPE_LITTLE, SIGNED_TYPE_SIGNED, -853},
        {{0xAB, 0xC0}, 12, false, ENDIAN_TYPE_LITTLE, SIGNED_TYPE_UNSIGNED, 0xCAB},
        {{0xAB, 0xCD, 0xE0}, 19, false, ENDIAN_TYPE_LITTLE, SIGNED_TYPE_NONE, 0x7CDAB},
        {{0x3C, 0x00}, 16, true, ENDIAN_TYPE_BIG, SIGNED_TYPE_SIGNED, 1.0},
        {{0x05}, 3, false, ENDIAN_TYPE_BIG, SIGNED_TYPE_NONE, 5},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.expected);
        Value value;
        ASSERT_EQ(RC_SUCCESS, ValueSetNumberFromBits(value, c.data.data(), c.bitLength, c.isFloat, c.order,
                                                     c.signedness));
        double got = 0;
        ValueQueryNumberFloat(value, &got);
        EXPECT_EQ(c.expected, got);
    }
    Value empty;
    // The pointer is valid in both calls, so the zero length is what gets refused.
    EXPECT_EQ(RC_INVALID_PARAMETER, ValueSetNumberFromBits(empty, bytes, 0, false, ENDIAN_TYPE_BIG, SIGNED_TYPE_SIGNED));
    EXPECT_EQ(RC_INVALID_PARAMETER, ValueSetNumberFromBytes(empty, bytes, 0, false, ENDIAN_TYPE_BIG, SIGNED_TYPE_SIGNED));
}

TEST(Values, Compare)
{
    struct Case
    {
        const char *what;
        std::function<void(HVALUE)> first, second;
        // Most kinds of comparison promise only a sign, so the exact number is checked just where
        // a row sets exact.
        int sign;  // of the result, or the exact result when exact is set
        bool exact;
    };
    // These helpers return callbacks that run after the helper has ended, so they capture by
    // value. The one for strings copies just the pointer, which is enough for literals, as they
    // live as long as the program.
    auto u = [](uint64 n) { return [n](HVALUE v) { ValueSetNumberUnsigned(v, n); }; };
    auto s = [](int64 n) { return [n](HVALUE v) { ValueSetNumberSigned(v, n); }; };
    auto f = [](double n) { return [n](HVALUE v) { ValueSetNumberFloat(v, n); }; };
    auto t = [](const char *text) {
        return [text](HVALUE v) { HSTRING string = Text(text); ValueSetString(v, string); StringDestroy(string); };
    };
    auto b = [](Bytes bytes) { return [bytes](HVALUE v) { ValueSetBinary(v, bytes.data(), bytes.size() * 8, 0); }; };
    // Unsigned 5 sorts below signed -1 because a mixed pair is compared as unsigned, where -1 is
    // the largest number. A NaN compares as 0, the same as equal, so the result alone cannot prove
    // equality for floats. Length decides before content for binary: three bytes against one gives
    // 2, although the first byte 1 is below 9.
    const Case cases[] = {
        {"unsigned 5 with signed -1", u(5), s(-1), -1, false},
        {"signed 3 with float 2.5", s(3), f(2.5), 1, false},
        {"float 2.5 with unsigned 3", f(2.5), u(3), -1, false},
        {"string with a number", t("x"), u(1), 3, true},
        {"equal unsigned", u(7), u(7), 0, false},
        {"signed order", s(-5), s(3), -1, false},
        {"float with NaN", f(NAN), f(1), 0, false},
        {"longer binary", b({1, 2, 3}), b({9}), 2, true},
        {"binary bytes", b({1, 2}), b({1, 3}), -1, false},
        {"equal strings", t("abc"), t("abc"), 0, false},
        {"boolean", [](HVALUE v) { ValueSetBoolean(v, true); }, [](HVALUE v) { ValueSetBoolean(v, false); }, 1, true},
        {"none", [](HVALUE) {}, [](HVALUE) {}, 0, true},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Value first, second;
        c.first(first);
        c.second(second);
        const int result = ValueCompare(first, second);
        if (c.exact)
            EXPECT_EQ(c.sign, result);
        else
            EXPECT_EQ(c.sign, (result > 0) - (result < 0));
    }
}

// A limit or fixed value of a number counts in the number's signedness: its
// bits are taken as the type asked for, whatever type it was stored with.
TEST(Values, CompareAsTakesAnIntegersBitsInTheTypeAskedFor)
{
    struct Case
    {
        const char *what;
        std::function<void(HVALUE)> first;
        // Applies to the first value only; the second keeps the type it was stored with.
        VALUE_TYPE as;
        std::function<void(HVALUE)> second;
        int sign;
    };
    auto u = [](uint64 n) { return [n](HVALUE v) { ValueSetNumberUnsigned(v, n); }; };
    auto s = [](int64 n) { return [n](HVALUE v) { ValueSetNumberSigned(v, n); }; };
    auto f = [](double n) { return [n](HVALUE v) { ValueSetNumberFloat(v, n); }; };
    // All ones taken as signed is -1, so it is below 5 and equal to the float -1; -3 taken as
    // unsigned is 2^64 - 3 and so above 5. If the second value is unsigned, the pair still
    // compares as unsigned, and all ones stays above 5. The type has no effect on a float: 1.5 cut
    // to 1 would no longer equal 1.5. Asking for the float type leaves an integer as stored.
    const Case cases[] = {
        {"all ones as signed below 5", u(~0ull), VALUE_NUMBER_SIGNED, s(5), -1},
        {"minus three as unsigned above 5", s(-3), VALUE_NUMBER_UNSIGNED, u(5), 1},
        {"all ones as signed equal to float -1", u(~0ull), VALUE_NUMBER_SIGNED, f(-1), 0},
        {"minus one as unsigned above float 1e6", s(-1), VALUE_NUMBER_UNSIGNED, f(1e6), 1},
        {"all ones as signed, with an unsigned number, by its bits", u(~0ull), VALUE_NUMBER_SIGNED, u(5), 1},
        {"the same type as stored", s(-3), VALUE_NUMBER_SIGNED, s(5), -1},
        {"a float stays a float", f(1.5), VALUE_NUMBER_SIGNED, f(1.5), 0},
        {"no integer type asked for", u(~0ull), VALUE_NUMBER_FLOAT, s(5), 1},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Value first, second;
        c.first(first);
        c.second(second);
        const int result = ValueCompareAs(first, c.as, second);
        // Only the sign matters, so the result is reduced to -1, 0 or 1.
        EXPECT_EQ(c.sign, (result > 0) - (result < 0));
    }
}

// Whether a value read meets a limit or fixed value of its element: IEEE
// rules for numbers, the float's own width for what it is held against.
TEST(Values, MatchesFollowsIeeeRulesAndTheDataWidth)
{
    struct Case
    {
        const char *what;
        std::function<void(HVALUE)> expected;
        VALUE_MATCH match;
        // The integer type in which the limit's bits are read, as in ValueCompareAs; VALUE_NONE
        // asks for none.
        VALUE_TYPE integers;
        std::function<void(HVALUE)> data;
        bool matches;
    };
    auto u = [](uint64 n) { return [n](HVALUE v) { ValueSetNumberUnsigned(v, n); }; };
    auto s = [](int64 n) { return [n](HVALUE v) { ValueSetNumberSigned(v, n); }; };
    // The bit length tells ValueMatches how wide the data was when read; 0 means no width is
    // known.
    auto f = [](double n, uint32 bits = 0) {
        return [n, bits](HVALUE v) {
            ValueSetNumberFloat(v, n);
            ValueSetNumberBitLength(v, bits);
        };
    };
    const double nan = std::nan("");
    // NaN data fails a minimum and a maximum, while a NaN minimum lets 0 through. The expected
    // number is rounded to the data's width first: 2^24 + 1 has no single form and becomes 2^24,
    // and 0.1 equals (float)0.1 at 32 bits but not at 64 or with no width. A 24-bit float counts
    // as a half, where 0.1 is 0.0999755859375. Rounding must not widen a limit, though: 70000 is
    // beyond the largest half, 65504, yet a half's infinity still exceeds that maximum.
    const Case cases[] = {
        {"NaN data below an integer minimum", s(-5), VALUE_MATCH_MINIMUM, VALUE_NUMBER_SIGNED, f(nan, 64), false},
        {"NaN data above an integer maximum", u(5), VALUE_MATCH_MAXIMUM, VALUE_NUMBER_UNSIGNED, f(nan, 64), false},
        {"integer data and a NaN fixed value", f(nan), VALUE_MATCH_FIXED, VALUE_NUMBER_UNSIGNED, u(0), false},
        {"integer data within a NaN minimum", f(nan), VALUE_MATCH_MINIMUM, VALUE_NUMBER_UNSIGNED, u(0), true},
        {"all ones as signed is the minimum -1 of float data", u(~0ull), VALUE_MATCH_MINIMUM, VALUE_NUMBER_SIGNED,
         f(-1, 32), true},
        {"all ones as signed is above float data -2", u(~0ull), VALUE_MATCH_MINIMUM, VALUE_NUMBER_SIGNED, f(-2, 32),
         false},
        {"integer 2^24 + 1 is the float 2^24", u(16777217), VALUE_MATCH_FIXED, VALUE_NUMBER_UNSIGNED,
         f(16777216, 32), true},
        {"a float of no width is taken as a double", f(0.1), VALUE_MATCH_FIXED, VALUE_NONE, f((float)0.1), false},
        {"a float of 32 bits holds 0.1 as a float", f(0.1), VALUE_MATCH_FIXED, VALUE_NONE, f((float)0.1, 32), true},
        {"a float of 24 bits holds 0.1 as a half", f(0.1), VALUE_MATCH_FIXED, VALUE_NONE, f(0.0999755859375, 24),
         true},
        {"a float of 64 bits holds 0.1 as a double", f(0.1), VALUE_MATCH_MAXIMUM, VALUE_NONE, f((float)0.1, 64),
         false},
        {"a half's infinity above a maximum beyond the half's range", f(70000), VALUE_MATCH_MAXIMUM, VALUE_NONE,
         f(INFINITY, 16), false},
        {"-0 equals 0", f(0), VALUE_MATCH_FIXED, VALUE_NONE, f(-0.0, 32), true},
        {"integers as ordered", s(-1), VALUE_MATCH_MAXIMUM, VALUE_NUMBER_SIGNED, u(~0ull), true},
        {"a string and a number", [](HVALUE v) { ValueSetStringRef(v, Text("1")); }, VALUE_MATCH_FIXED, VALUE_NONE,
         f(1, 32), false},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        Value expected, data;
        c.expected(expected);
        c.data(data);
        EXPECT_EQ(c.matches, ValueMatches(expected, c.match, c.integers, data));
    }
    Value one;
    ValueSetNumberFloat(one, 1);
    // A null on either side is simply no match.
    EXPECT_FALSE(ValueMatches(nullptr, VALUE_MATCH_FIXED, VALUE_NONE, one));
    EXPECT_FALSE(ValueMatches(one, VALUE_MATCH_FIXED, VALUE_NONE, nullptr));
}

TEST(Values, CopyNameDescriptionAndUserData)
{
    Value source;
    HSTRING name = Text("magic");
    HSTRING description = Text("the first bytes");
    ASSERT_EQ(RC_SUCCESS, ValueSetName(source, name));
    ASSERT_EQ(RC_SUCCESS, ValueSetDescription(source, description));
    // Setting the same description again is deliberate, as it runs the path that replaces a string
    // already held.
    ASSERT_EQ(RC_SUCCESS, ValueSetDescription(source, description));  // replacing releases the old one
    // The value must keep its own hold on both strings, since the copy made further down still
    // reads them after these calls.
    StringDestroy(name);
    StringDestroy(description);
    ValueSetNumberSigned(source, -9);
    ValueSetNumberBitLength(source, 12);
    static int released = 0;
    // The callback counts releases through the data pointer itself, so the test can tell when, and
    // how often, the value lets go of its user data.
    ASSERT_EQ(RC_SUCCESS, ValueSetUserData(source, &released, [](void *data) { (*(int *)data)++; return RC_SUCCESS; }));

    HVALUE copy = nullptr;
    ASSERT_EQ(RC_SUCCESS, ValueCreateCopy(&copy, source));
    HSTRING copied = nullptr;
    // Strings obtained from the name and description queries are not destroyed here, unlike those
    // made by Text.
    ValueQueryName(copy, &copied);
    EXPECT_EQ("magic", Utf8(copied));
    ValueQueryDescription(copy, &copied);
    EXPECT_EQ("the first bytes", Utf8(copied));
    EXPECT_EQ(0, ValueCompare(source, copy));
    uint32 bits = 0;
    ValueQueryNumberBitLength(copy, &bits);
    EXPECT_EQ(12u, bits);
    // Starts as a non-null pointer, so the null expected below must have been written by the
    // query.
    void *userData = &bits;
    ValueQueryUserData(copy, &userData);
    EXPECT_EQ(nullptr, userData);  // user data is not copied
    // Destroying the copy must not run the source's callback, hence the count of 0 that follows.
    ASSERT_EQ(RC_SUCCESS, ValueDestroy(copy));
    EXPECT_EQ(0, released);
    // Replacing the user data with null releases the old data once, while the source itself stays
    // alive.
    ASSERT_EQ(RC_SUCCESS, ValueSetUserData(source, nullptr, nullptr));
    EXPECT_EQ(1, released);

    EXPECT_STREQ("Unsigned Integer", ValueQueryTypeName(VALUE_NUMBER_UNSIGNED));
    EXPECT_STREQ("CMYK", ValueQueryTypeName(VALUE_CMYK));
    EXPECT_STREQ("Unknown", ValueQueryTypeName((VALUE_TYPE)9));
    EXPECT_EQ(RC_INVALID_PARAMETER, ValueDestroy(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ValueSetNumberSigned(nullptr, 1));
}

// Reads the whole array through a temporary view. The bytes are copied out before the view is
// destroyed, because the data pointer comes from that view.
Bytes Contents(HBYTEARRAY array)
{
    BYTEARRAYLENGTH length = 0;
    ByteArrayQueryLength(array, &length);
    HBYTEVIEW view = nullptr;
    ByteViewCreate(&view, array);
    const uint8 *data = nullptr;
    BYTEARRAYRANGE range = {0, length};
    EXPECT_EQ(RC_SUCCESS, ByteViewAccess(view, &range, &data));
    Bytes bytes(data, data + length);
    ByteViewDestroy(view);
    return bytes;
}

TEST(Values, WriteBackOverBytesAndBits)
{
    struct Case
    {
        const char *what;
        std::function<void(HVALUE)> set;
        // Chooses the call and with it the unit of range: bits for ValueWriteToByteArrayBits,
        // bytes for ValueWriteToByteArray.
        bool bits;
        BYTEARRAYRANGE range;
        ENDIAN_TYPE order;
        RC rc;
        Bytes expected;
    };
    // Failing rows expect these bytes again, so an error must leave the array unchanged. Five
    // bytes are 40 bits, which is why the bit range from 36 with length 6 runs past the end.
    const Bytes start = {0x11, 0x22, 0x33, 0x44, 0x55};
    // Ranges are start and length. Binary that is too short is filled up with zeros. Twelve bits
    // from bit 4 keep the first nibble: 0xABC over 11 22 gives 1A BC. Little-endian 0xCAB gives
    // the same bytes, as its low byte AB goes first and C follows. Binary of exactly 12 bits is
    // read from the left, AB C0 as ABC, whereas whole bytes 0A BC give their last 12 bits, also
    // ABC. A length of 0 succeeds for bits and fails for bytes.
    const Case cases[] = {
        {"binary shorter than the range", [](HVALUE v) { const uint8 b[] = {0xAA, 0xBB}; ValueSetBinary(v, b, 16, 0); },
         false, {1, 4}, ENDIAN_TYPE_BIG, RC_SUCCESS, {0x11, 0xAA, 0xBB, 0x00, 0x00}},
        {"unsigned big-endian", [](HVALUE v) { ValueSetNumberUnsigned(v, 0x0102); }, false, {0, 2}, ENDIAN_TYPE_BIG,
         RC_SUCCESS, {0x01, 0x02, 0x33, 0x44, 0x55}},
        {"signed little-endian", [](HVALUE v) { ValueSetNumberSigned(v, -2); }, false, {3, 2}, ENDIAN_TYPE_LITTLE,
         RC_SUCCESS, {0x11, 0x22, 0x33, 0xFE, 0xFF}},
        {"float single", [](HVALUE v) { ValueSetNumberFloat(v, 1.0); }, false, {0, 4}, ENDIAN_TYPE_BIG, RC_SUCCESS,
         {0x3F, 0x80, 0x00, 0x00, 0x55}},
        {"aligned bits", [](HVALUE v) { ValueSetNumberUnsigned(v, 0xEE); }, true, {16, 8}, ENDIAN_TYPE_BIG,
         RC_SUCCESS, {0x11, 0x22, 0xEE, 0x44, 0x55}},
        {"unaligned bits", [](HVALUE v) { ValueSetNumberUnsigned(v, 0xABC); }, true, {4, 12}, ENDIAN_TYPE_BIG,
         RC_SUCCESS, {0x1A, 0xBC, 0x33, 0x44, 0x55}},
        {"little-endian bits, the top four in the last byte",
         [](HVALUE v) { ValueSetNumberUnsigned(v, 0xCAB); }, true, {4, 12}, ENDIAN_TYPE_LITTLE, RC_SUCCESS,
         {0x1A, 0xBC, 0x33, 0x44, 0x55}},
        {"binary of 12 bits, held left-aligned", [](HVALUE v) { const uint8 b[] = {0xAB, 0xCD}; ValueSetBinary(v, b, 12, 0); },
         true, {12, 12}, ENDIAN_TYPE_BIG, RC_SUCCESS, {0x11, 0x2A, 0xBC, 0x44, 0x55}},
        {"binary of whole bytes, taken right-aligned", [](HVALUE v) { const uint8 b[] = {0x0A, 0xBC}; ValueSetBinary(v, b, 16, 0); },
         true, {12, 12}, ENDIAN_TYPE_BIG, RC_SUCCESS, {0x11, 0x2A, 0xBC, 0x44, 0x55}},
        {"no bits", [](HVALUE v) { ValueSetNumberUnsigned(v, 1); }, true, {4, 0}, ENDIAN_TYPE_BIG, RC_SUCCESS, start},
        {"string has no number", [](HVALUE v) { HSTRING t = Text("1"); ValueSetString(v, t); StringDestroy(t); },
         false, {0, 1}, ENDIAN_TYPE_BIG, RC_INVALID_PARAMETER, start},
        {"empty range", [](HVALUE v) { ValueSetNumberUnsigned(v, 1); }, false, {0, 0}, ENDIAN_TYPE_BIG,
         RC_OUT_OF_MEMORY, start},
        {"range past the end", [](HVALUE v) { ValueSetNumberUnsigned(v, 1); }, false, {4, 2}, ENDIAN_TYPE_BIG,
         RC_INVALID_PARAMETER, start},
        {"bits past the end", [](HVALUE v) { ValueSetNumberUnsigned(v, 1); }, true, {36, 6}, ENDIAN_TYPE_BIG,
         RC_OUT_OF_RANGE, start},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each row gets a new array, so bytes written by one row cannot reach the next.
        HBYTEARRAY array = nullptr;
        ByteArrayCreate(&array);
        ByteArrayInsertBytes(array, 0, start.data(), start.size());
        Value value;
        c.set(value);
        EXPECT_EQ(c.rc, c.bits ? ValueWriteToByteArrayBits(value, array, &c.range, c.order)
                               : ValueWriteToByteArray(value, array, &c.range, c.order));
        // Checked for failing rows as well, and over the whole array, so a write outside the range
        // shows up too.
        EXPECT_EQ(c.expected, Contents(array));
        ByteArrayDestroy(array);
    }
}

}  // namespace
