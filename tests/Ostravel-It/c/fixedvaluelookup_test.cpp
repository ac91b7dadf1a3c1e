/*
 * Checks that a lookup built from a list of fixed values answers as a walk through the list would:
 * with the index of the first match and that of the first match that has a name. A table of chosen
 * cases fixes the rules for numbers, texts and bytes, and a random test compares the lookup with
 * WalkFixedValues. Values makes the engine values and owns them until it goes out of scope, and
 * Draw supplies repeatable random numbers. A lookup is created from a complete list, asked through
 * Look and then destroyed.
 */
#include <math.h>
#include <string.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixedvaluelookup.h"
#include "value.h"

namespace {

// Values made by the tests, released at the end.
class Values
{
public:
    ~Values()
    {
        for (HVALUE value : made_) ValueDestroy(value);
    }
    HVALUE Unsigned(uint64 number, uint32 bits = 0) { return Number(VALUE_NUMBER_UNSIGNED, number, 0, bits); }
    // The cast lets signed and unsigned numbers share one parameter. Number casts back, so -1
    // travels as 2^64 - 1 and arrives as -1 again.
    HVALUE Signed(int64 number, uint32 bits = 0) { return Number(VALUE_NUMBER_SIGNED, (uint64)number, 0, bits); }
    HVALUE Float(double number, uint32 bits = 0) { return Number(VALUE_NUMBER_FLOAT, 0, number, bits); }
    HVALUE Text(const char *text)
    {
        HVALUE value = New();
        HSTRING string = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, text));
        EXPECT_EQ(RC_SUCCESS, ValueSetString(value, string));
        // The test gives up its own hold on the string here, although the value is compared later;
        // the value must not depend on this handle.
        StringDestroy(string);
        return value;
    }
    // A text held in a code page's form (another form than a UTF-8 text's).
    HVALUE CodePageText(const char *encoding, const char *bytes)
    {
        HVALUE value = New();
        HSTRING string = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreate(&string, nullptr));
        // The length comes from strlen, so bytes ends at its first zero byte.
        EXPECT_EQ(RC_SUCCESS, StringSetCodepageStringWithLength(string, encoding, bytes, strlen(bytes)));
        EXPECT_EQ(RC_SUCCESS, ValueSetString(value, string));
        StringDestroy(string);
        return value;
    }
    HVALUE Binary(const std::vector<uint8> &bytes)
    {
        HVALUE value = New();
        // The length is given in bits: two bytes are passed as 16.
        EXPECT_EQ(RC_SUCCESS, ValueSetBinary(value, bytes.data(), bytes.size() * 8, 0));
        return value;
    }
    HVALUE Boolean(bool truth)
    {
        HVALUE value = New();
        EXPECT_EQ(RC_SUCCESS, ValueSetBoolean(value, truth));
        return value;
    }
    HVALUE None() { return New(); }
    // Returns the value it was given, so that a list can name an entry in the place where it is
    // made.
    HVALUE Named(HVALUE value, const char *name)
    {
        HSTRING string = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, name));
        EXPECT_EQ(RC_SUCCESS, ValueSetName(value, string));
        StringDestroy(string);
        return value;
    }

private:
    HVALUE New()
    {
        HVALUE value = nullptr;
        EXPECT_EQ(RC_SUCCESS, ValueCreate(&value));
        // The value is registered before anything is set in it, so it is released even if a later
        // step reports a failure.
        made_.push_back(value);
        return value;
    }
    HVALUE Number(VALUE_TYPE type, uint64 integer, double number, uint32 bits)
    {
        HVALUE value = New();
        // The type decides which of the two numbers is used; the other is ignored. Any type but
        // the two integer types is taken as a float.
        RC rc = type == VALUE_NUMBER_UNSIGNED ? ValueSetNumberUnsigned(value, integer)
                : type == VALUE_NUMBER_SIGNED   ? ValueSetNumberSigned(value, (int64)integer)
                                                : ValueSetNumberFloat(value, number);
        EXPECT_EQ(RC_SUCCESS, rc);
        EXPECT_EQ(RC_SUCCESS, ValueSetNumberBitLength(value, bits));
        return value;
    }
    std::vector<HVALUE> made_;
};

// The rule the lookup stands in for: the fixed values walked in order.
void WalkFixedValues(const std::vector<HVALUE> &fixed, VALUE_TYPE integers, HVALUE data, int32 *first, int32 *named)
{
    *first = *named = -1;
    for (size_t i = 0; i < fixed.size(); i++) {
        // A null entry is passed over but still counts as a position, so the indices stay those of
        // the original list.
        if (!fixed[i] || !ValueMatches(fixed[i], VALUE_MATCH_FIXED, integers, data)) continue;
        HSTRING name = nullptr;
        if (*first < 0) *first = (int32)i;
        // A successful query with a null name means that the value has no name.
        if (*named < 0 && ValueQueryName(fixed[i], &name) == RC_SUCCESS && name) *named = (int32)i;
    }
}

struct Found {
    int32 first;
    int32 named;
};

Found Look(HFIXEDVALUELOOKUP lookup, HVALUE data)
{
    // -2 is neither an index nor the -1 for no match, so a result that the lookup failed to write
    // stands out.
    Found found = {-2, -2};
    EXPECT_EQ(RC_SUCCESS, FixedValueLookupFind(lookup, data, &found.first, &found.named));
    return found;
}

HFIXEDVALUELOOKUP Make(const std::vector<HVALUE> &fixed, VALUE_TYPE integers)
{
    HFIXEDVALUELOOKUP lookup = nullptr;
    // An empty vector may hand over a null pointer together with a count of 0, which the lookup
    // accepts.
    EXPECT_EQ(RC_SUCCESS, FixedValueLookupCreate(&lookup, fixed.data(), (int32)fixed.size(), integers));
    return lookup;
}

TEST(FixedValueLookupTest, FindsTheFirstMatchAndTheFirstNamedMatch)
{
    Values v;
    // 7 twice unnamed, then named; 7.0 as a float named before; NaN named.
    const std::vector<HVALUE> fixed = {
        v.Unsigned(7),       v.Signed(7),   v.Named(v.Float(7.0), "seven as a float"),
        v.Named(v.Unsigned(7), "seven"), v.Named(v.Signed(-1), "minus one"), v.Named(v.Float(NAN), "not a number"),
        v.Named(v.Float(0.1), "tenth"),  v.Named(v.Text("7"), "seven as text"), nullptr,
        v.Named(v.Binary({1, 2}), "bytes")};
    HFIXEDVALUELOOKUP lookup = Make(fixed, VALUE_NUMBER_UNSIGNED);
    ASSERT_NE(nullptr, lookup);
    struct Case {
        const char *what;
        HVALUE data;
        Found expected;
    };
    // Unsigned 7 matches positions 0 to 3, of which 2 is the first with a name, hence {0, 2}.
    // Integers are counted unsigned in this lookup, so the fixed -1 at position 4 equals 2^64 - 1
    // but not the float -1.0. A float of 4 bytes is compared after narrowing: 0.1 becomes 0.1f and
    // matches, whereas the same 0.1f given as 8 bytes differs from 0.1.
    const Case cases[] = {
        {"unsigned 7", v.Unsigned(7, 32), {0, 2}},
        {"signed 7", v.Signed(7, 8), {0, 2}},
        {"float 7 of 8 bytes", v.Float(7.0, 64), {0, 2}},
        {"unsigned 2^64 - 1 has the bits of -1", v.Unsigned(UINT64_MAX), {4, 4}},
        {"float -1 against -1 counted unsigned", v.Float(-1.0, 64), {-1, -1}},
        {"NaN of any payload", v.Float(-NAN, 64), {5, 5}},
        {"0.1 of 8 bytes", v.Float(0.1, 64), {6, 6}},
        {"0.1 of 4 bytes: the fixed value narrowed", v.Float((double)0.1f, 32), {6, 6}},
        {"the float nearest 0.1 of 8 bytes", v.Float((double)0.1f, 64), {-1, -1}},
        {"the text 7", v.Text("7"), {7, 7}},
        {"bytes", v.Binary({1, 2}), {9, 9}},
        {"other bytes", v.Binary({1, 3}), {-1, -1}},
        {"boolean", v.Boolean(true), {-1, -1}},
        {"8", v.Unsigned(8), {-1, -1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Found found = Look(lookup, c.data);
        EXPECT_EQ(c.expected.first, found.first);
        EXPECT_EQ(c.expected.named, found.named);
    }
    int32 count = 0;
    VALUE_TYPE integers = VALUE_NONE;
    EXPECT_EQ(RC_SUCCESS, FixedValueLookupQueryCount(lookup, &count));
    EXPECT_EQ(RC_SUCCESS, FixedValueLookupQueryIntegerType(lookup, &integers));
    // The count includes the null entry, so it is 10 here.
    EXPECT_EQ((int32)fixed.size(), count);
    EXPECT_EQ(VALUE_NUMBER_UNSIGNED, integers);
    EXPECT_EQ(RC_SUCCESS, FixedValueLookupDestroy(lookup));
}

TEST(FixedValueLookupTest, RefusesBadArguments)
{
    Values v;
    HVALUE one = v.Unsigned(1);
    HFIXEDVALUELOOKUP lookup = nullptr;
    EXPECT_EQ(RC_INVALID_PARAMETER, FixedValueLookupCreate(nullptr, &one, 1, VALUE_NONE));
    EXPECT_EQ(RC_INVALID_PARAMETER, FixedValueLookupCreate(&lookup, nullptr, 1, VALUE_NONE));
    EXPECT_EQ(RC_INVALID_PARAMETER, FixedValueLookupCreate(&lookup, &one, -1, VALUE_NONE));
    // A null list is refused for a count of 1 but accepted for 0. The resulting empty lookup finds
    // nothing.
    ASSERT_EQ(RC_SUCCESS, FixedValueLookupCreate(&lookup, nullptr, 0, VALUE_NONE));
    EXPECT_EQ(-1, Look(lookup, one).first);
    EXPECT_EQ(RC_INVALID_PARAMETER, FixedValueLookupFind(lookup, nullptr, nullptr, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, FixedValueLookupFind(nullptr, one, nullptr, nullptr));
    EXPECT_EQ(RC_SUCCESS, FixedValueLookupDestroy(lookup));
    EXPECT_EQ(RC_INVALID_PARAMETER, FixedValueLookupDestroy(nullptr));
}

// The lookup keeps its own references: the list's owner may let go.
TEST(FixedValueLookupTest, HoldsItsFixedValues)
{
    HVALUE fixed = nullptr;
    ASSERT_EQ(RC_SUCCESS, ValueCreate(&fixed));
    ASSERT_EQ(RC_SUCCESS, ValueSetNumberUnsigned(fixed, 3));
    HFIXEDVALUELOOKUP lookup = nullptr;
    ASSERT_EQ(RC_SUCCESS, FixedValueLookupCreate(&lookup, &fixed, 1, VALUE_NONE));
    // The test's own reference goes before the first search, so from here on the lookup alone
    // keeps the value alive.
    ASSERT_EQ(RC_SUCCESS, ValueDestroy(fixed));
    Values v;
    EXPECT_EQ(0, Look(lookup, v.Unsigned(3)).first);
    // A text of the digit 3 is not the number 3.
    EXPECT_EQ(-1, Look(lookup, v.Text("3")).first);
    EXPECT_EQ(RC_SUCCESS, FixedValueLookupDestroy(lookup));
}

// Numbers drawn from a small pool, so that fixed values repeat and data meet
// them often: integers near 0 and at the edges of 64 bits, and floats that
// narrow differently at 2, 3 and 4 bytes, or not at all.
class Draw
{
public:
    // The seed fixes the sequence, so the seed in a failure message is enough to repeat that round
    // with the same library.
    explicit Draw(uint32 seed) : random_(seed) {}
    uint64 Integer()
    {
        static const uint64 edges[] = {0, 1, 2, 3, 7, 255, 256, 65504, 65505, 0x7FFFFFFFFFFFFFFFull,
                                       0x8000000000000000ull, UINT64_MAX, UINT64_MAX - 1, 1ull << 53,
                                       (1ull << 53) + 1, 16777217};
        // One draw in three comes from the table. The others lie from -4 to 4, with negative ones
        // wrapped: -4 becomes 2^64 - 4, which DrawValue may use as unsigned or cast back to
        // signed.
        if (Pick(3) == 0) return edges[Pick(sizeof edges / sizeof edges[0])];
        return (uint64)(int64)((int)Pick(9) - 4);
    }
    double Float()
    {
        // Some entries change as soon as they are stored: 9007199254740993.0 is 2^53 + 1, which a
        // double rounds to 2^53. Both zeros and both signs of NaN are included, since they differ
        // in their bits.
        static const double edges[] = {0.0, -0.0, 0.1, (double)0.1f, 1.0 / 3, (double)(1.0f / 3), 0.5, -1.0, 1.0,
                                       7.0, 65504.0, 65520.0, 1e-5, 1e-8, 3.4028234663852886e38, 1e39, 1e300,
                                       INFINITY, -INFINITY, NAN, -NAN, 9007199254740993.0, 18446744073709551616.0,
                                       9223372036854775808.0, -9223372036854775808.0, 16777217.0, 0.099976};
        if (Pick(2) == 0) return edges[Pick(sizeof edges / sizeof edges[0])];
        // Half of the floats are whole numbers from the integer pool, read as signed, so that
        // floats and integers of equal value meet often. UINT64_MAX turns into -1.0 here.
        return (double)(int64)Integer();
    }
    // Gives 0 up to below - 1. The argument must be at least 1, because 0 - 1 would wrap to the
    // largest uint32.
    uint32 Pick(uint32 below) { return std::uniform_int_distribution<uint32>(0, below - 1)(random_); }

private:
    std::mt19937 random_;
};

HVALUE DrawValue(Draw &draw, Values &v, bool data)
{
    static const uint32 floatBits[] = {0, 16, 24, 32, 40, 48, 56, 64, 12, 20};
    // Data takes kinds 0 to 11. A fixed list can also hold kind 12, a value without content, and
    // kind 13, a null entry.
    const uint32 kind = draw.Pick(data ? 12 : 14);
    HVALUE value = nullptr;
    if (kind < 4) {
        // The bit length is 8 to 64 in steps of 8, drawn apart from the number.
        value = v.Unsigned(draw.Integer(), 8 * (1 + draw.Pick(8)));
    } else if (kind < 7) {
        value = v.Signed((int64)draw.Integer(), 8 * (1 + draw.Pick(8)));
    } else if (kind < 10) {
        value = v.Float(draw.Float(), floatBits[draw.Pick(sizeof floatBits / sizeof floatBits[0])]);
    } else if (kind == 10) {
        // Texts in UTF-8 and in code pages, equal ones among them, and texts
        // holding a substitute character.
        const char *const texts[] = {"1", "-1", "a", "", "\xC3\xA9", "\xEF\xBF\xBD", "a\x1A"};
        // Picks 0 to 6 take a text from the table. Pick 7 writes as the single byte E9 the same
        // letter that the table holds as C3 A9, so equal texts in different forms can meet.
        const uint32 pick = draw.Pick(10);
        if (pick < 7)
            value = v.Text(texts[pick]);
        else if (pick == 7)
            value = v.CodePageText("ISO-8859-1", "\xE9");
        else if (pick == 8)
            value = v.CodePageText("ISO-8859-1", "a");
        else
            value = v.CodePageText("UTF-16LE", "a");
    } else if (kind == 11) {
        // The bytes {1} and {0, 1} differ by a leading zero byte, and an empty binary and a
        // boolean are drawn as well, so that length and type matter and not just the number.
        const uint32 pick = draw.Pick(4);
        value = pick == 0   ? v.Binary({(uint8)draw.Pick(2)})
                : pick == 1 ? v.Binary({0, (uint8)draw.Pick(2)})
                : pick == 2 ? v.Binary({})
                            : v.Boolean(draw.Pick(2));
    } else if (kind == 12) {
        value = v.None();
    } else {
        return nullptr;
    }
    // About a third of the fixed values get a name, so the first match and the first named match
    // often differ. Data stays unnamed, and a null entry has already returned above.
    if (!data && draw.Pick(3) == 0) v.Named(value, "n");
    return value;
}

// Random lists of every kind of value, held against random data of every
// kind: the lookup finds what the walk finds.
TEST(FixedValueLookupTest, FindsWhatWalkingTheListFinds)
{
    int mismatches = 0, matched = 0, checked = 0;
    for (uint32 seed = 1; seed <= 300; seed++) {
        Draw draw(seed);
        Values v;
        const VALUE_TYPE integerTypes[] = {VALUE_NONE, VALUE_NUMBER_UNSIGNED, VALUE_NUMBER_SIGNED};
        const VALUE_TYPE integers = integerTypes[draw.Pick(3)];
        std::vector<HVALUE> fixed;
        // Lists have 0 to 39 entries, and every tenth seed allows up to 399. A count of 0 tests
        // the empty list.
        const uint32 count = draw.Pick(seed % 10 == 0 ? 400 : 40);
        for (uint32 i = 0; i < count; i++) fixed.push_back(DrawValue(draw, v, false));
        HFIXEDVALUELOOKUP lookup = Make(fixed, integers);
        ASSERT_NE(nullptr, lookup);
        for (int i = 0; i < 200; i++) {
            HVALUE data = DrawValue(draw, v, true);
            int32 first = 0, named = 0;
            // The walk and the lookup get the same list, the same integer type and the same data,
            // so any difference lies in how they search.
            WalkFixedValues(fixed, integers, data, &first, &named);
            Found found = Look(lookup, data);
            checked++;
            if (first >= 0) matched++;
            if (found.first != first || found.named != named) {
                // All mismatches are counted, but only the first ten are reported in detail, which
                // keeps the output readable when a rule is broken throughout.
                if (++mismatches <= 10) {
                    HSTRING text = nullptr;
                    StringCreate(&text, nullptr);
                    ValueConvertToString(data, text, NUMBER_DISPLAY_DECIMAL);
                    ADD_FAILURE() << "seed " << seed << ", data " << StringGetUTF8String(text) << ": walk " << first
                                  << "/" << named << ", lookup " << found.first << "/" << found.named;
                    StringDestroy(text);
                }
            }
        }
        EXPECT_EQ(RC_SUCCESS, FixedValueLookupDestroy(lookup));
    }
    EXPECT_EQ(0, mismatches) << "of " << checked;
    // 300 seeds with 200 values each make 60000 checks, so more than 12000 have to match. Without
    // this, the test could pass with nearly every answer being -1 on both sides.
    EXPECT_GT(matched, checked / 5);  // the draw meets fixed values often
}

}  // namespace
