/*
 * Checks how a string element is read from bytes: where the text ends, how it is decoded, how many
 * bits it uses up and what is reported when it can't be read. A small owner type builds the
 * element, a setup step gives it type, length, encoding and delimiter, and the mapper fixture then
 * reads it from a byte vector. The returned value, bit count and flags are compared with a table
 * row. Configured lengths are in bytes, while positions and consumed lengths are in bits. The last
 * test leaves reading aside and checks how settings are inherited, adjusted, kept and copied.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "elementstring.h"
#include "mapperfixture.h"

namespace {

// Owns one string element for the length of a scope. The conversion operator lets it be passed
// straight to the C functions, so hand it over that way rather than copying it, since the
// destructor destroys the element.
struct Element {
    STRUCTURE_ELEMENT *element = nullptr;
    explicit Element(const char *name = "str")
    {
        HSTRING text = nullptr;
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
        // can't be used in a constructor.
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
        EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, ELEMENT_STRING, text, true));
        // The element has to keep its name after this release: the log messages checked below
        // still quote 'str'.
        StringDestroy(text);
    }
    ~Element() { StructureElementDestroy(element); }
    operator STRUCTURE_ELEMENT *() const { return element; }
};

// Keeps two outcomes apart that both lack text: a null value or a failed query gives "<no value>",
// a value whose string handle is null gives "<empty>".
std::string TextOf(HVALUE value)
{
    HSTRING text = nullptr;
    if (!value || ValueQueryString(value, &text) != RC_SUCCESS) return "<no value>";
    return text ? StringGetUTF8String(text) : "<empty>";
}

struct StringCase {
    const char *name;
    std::vector<uint8> bytes;
    STRING_LENGTH_TYPE type;
    // Bytes, with -1 for "remaining" and -2 for "actual". For Pascal strings it covers the length
    // prefix too: 4 leaves three bytes of text.
    int64 length;
    const char *encoding;
    // Empty means the delimiter setter isn't called, so the element stays as created.
    std::string delimiter;
    off_t position;
    const char *text;  // "<no value>", "<empty>" or the UTF-8 text
    // Bits, terminator, delimiter or prefix included. Rows without a value can still expect the
    // configured length times 8: 9 gives 72, and -2 gives -16.
    long long consumed;
    // False for a skipped element, which has no value either but isn't an error.
    bool failed;
};

TEST(ElementStringTest, ReadsEveryLengthTypeAndEncoding)
{
    const std::vector<uint8> abc0 = {'a', 'b', 'c', 0, 'x'};
    // Some rows worked out. From bit 4, 46 16 20 reads as 61 62, "ab". In the "even offsets" row
    // the zeros at bytes 3 and 4 straddle two UTF-16 units and end nothing; the units are 0061,
    // 6200 and 0063, and the pair at byte 6 terminates, so 8 bytes or 64 bits. The Pascal UTF-16
    // prefix takes 2 bytes and counts 2 characters, so 2 + 4 bytes, 48 bits. The literal is split
    // before "c" because a hex escape would otherwise swallow that letter.
    const StringCase cases[] = {
        {"fixed", abc0, STRING_LENGTH_FIXED, 2, nullptr, "", 0, "ab", 16, false},
        {"fixed remaining", {'a', 'b', 'c', 'd'}, STRING_LENGTH_FIXED, -1, nullptr, "", 8, "bcd", 24, false},
        {"fixed too long", abc0, STRING_LENGTH_FIXED, 9, nullptr, "", 0, "<no value>", 72, true},
        {"fixed actual is skipped", abc0, STRING_LENGTH_FIXED, -2, nullptr, "", 0, "<no value>", -16, false},
        {"fixed at bit 4", {0x46, 0x16, 0x20}, STRING_LENGTH_FIXED, 2, nullptr, "", 4, "ab", 16, false},
        {"negative", abc0, STRING_LENGTH_FIXED, -7, nullptr, "", 0, "<no value>", 0, true},
        {"zero terminated", abc0, STRING_LENGTH_ZERO_TERMINATED, -2, nullptr, "", 0, "abc", 32, false},
        {"zero terminated, no terminator", {'a', 'b'}, STRING_LENGTH_ZERO_TERMINATED, 5, nullptr, "", 0, "<no value>",
         40, true},
        {"zero terminated runs to the end", {'a', 'b'}, STRING_LENGTH_ZERO_TERMINATED, -2, nullptr, "", 0, "ab", 16,
         false},
        {"empty text", {0, 'a'}, STRING_LENGTH_ZERO_TERMINATED, -2, nullptr, "", 0, "<empty>", 8, false},
        {"not set reads to zero", abc0, STRING_LENGTH_NOT_SET, -2, nullptr, "", 0, "abc", 32, false},
        {"utf-8", {0xC3, 0xA9, 't', 0}, STRING_LENGTH_ZERO_TERMINATED, -2, "UTF-8", "", 0, "\xC3\xA9t", 32, false},
        {"utf-16 even offsets only", {0, 'a', 'b', 0, 0, 'c', 0, 0}, STRING_LENGTH_ZERO_TERMINATED, -2, "UTF-16BE",
         "", 0, "a\xE6\x88\x80" "c", 64, false},
        {"utf-16 odd tail", {0, 'a', 0}, STRING_LENGTH_ZERO_TERMINATED, -2, "UTF-16BE", "", 0, "a\xEF\xBF\xBD", 24,
         false},
        {"delimiter", {'k', '=', 'v', ';', ';', 'z'}, STRING_LENGTH_DELIMITER_TERMINATED, -2, nullptr, ";;", 0,
         "k=v", 40, false},
        {"delimiter longer than the rest", {'k', ';'}, STRING_LENGTH_DELIMITER_TERMINATED, -2, nullptr, ";;;", 0,
         "k", 16, false},
        {"delimiter not set ends at zero", abc0, STRING_LENGTH_DELIMITER_TERMINATED, -2, nullptr, "", 0, "abc", 32,
         false},
        {"pascal", {3, 'a', 'b', 'c', 'd'}, STRING_LENGTH_PASCAL, -2, nullptr, "", 0, "abc", 32, false},
        {"pascal cut by its length", {5, 'a', 'b', 'c', 'd', 'e', 'f'}, STRING_LENGTH_PASCAL, 4, nullptr, "", 0, "abc",
         32, false},
        {"pascal with declared 0", {5, 'a', 'b', 'c', 'd', 'e', 'f'}, STRING_LENGTH_PASCAL, 0, nullptr, "", 0,
         "abcde", 48, false},
        {"pascal utf-16 counts characters", {0, 2, 0, 'h', 0, 'i'}, STRING_LENGTH_PASCAL, -2, "UTF-16BE", "", 0, "hi",
         48, false},
        {"pascal past the end", {9, 'a'}, STRING_LENGTH_PASCAL, -2, nullptr, "", 0, "<no value>", -16, true},
    };
    for (const StringCase &c : cases) {
        SCOPED_TRACE(c.name);
        MapperFixture fixture(c.bytes);
        Element string;
        // Type before length: switching to fixed turns a stored -2 into -1, and the "fixed actual
        // is skipped" row would then read the remaining bytes.
        ASSERT_EQ(RC_SUCCESS, StructureElementStringSetType(string, c.type));
        ASSERT_EQ(RC_SUCCESS, StructureElementStringSetLength(string, c.length, nullptr));
        // The setter reads 0 as "remaining"; grammar files can still carry 0.
        if (c.length == 0) string.element->data.string.length.number = 0;
        // Without a name the element uses its default, Latin-1, one byte per character.
        if (c.encoding) {
            ASSERT_EQ(RC_SUCCESS, StructureElementStringSetEncoding(string, c.encoding));
        }
        if (!c.delimiter.empty()) {
            ASSERT_EQ(RC_SUCCESS, StructureElementStringSetDelimiter(string, c.delimiter.size(),
                                                                     (const uint8 *)c.delimiter.data()));
        }
        // The mapper is offered the bits from the position to the end of the data: 4 bytes read
        // from bit 8 leave 24.
        ReadResult r = fixture.Read(string, c.position, (off_t)c.bytes.size() * 8 - c.position);
        // A length that doesn't fit is still a successful call; it shows in the failed flag, not
        // in the return code.
        ASSERT_EQ(RC_SUCCESS, r.rc);
        EXPECT_EQ(c.text, TextOf(r.value));
        EXPECT_EQ(c.consumed, r.length);
        EXPECT_EQ(c.failed, r.failed);
        // A failed read still leaves a result behind, a skipped one leaves none.
        EXPECT_EQ(r.failed || r.value != nullptr, r.present);
    }
}

TEST(ElementStringTest, ReportsWhyItSkipsOrFails)
{
    struct Case {
        int64 length;
        STRING_LENGTH_TYPE type;
        std::vector<uint8> bytes;
        const char *message;
    };
    // The first two rows are skips, the other three failures. The Pascal message counts the
    // prefix: 4 + 1 = 5 bytes against 2 remaining.
    const Case cases[] = {
        {-1, STRING_LENGTH_FIXED, {}, "String size set to zero - skip element 'str'"},
        {-2, STRING_LENGTH_FIXED, {1}, "String size 'Actual' not valid for fixed-length strings - skip element 'str'"},
        {-5, STRING_LENGTH_FIXED, {1}, "Negative string size value '-5' is invalid - element 'str'"},
        {3, STRING_LENGTH_FIXED, {1}, "Remaining '1' bytes less than string length '3' - element 'str'"},
        {-2, STRING_LENGTH_PASCAL, {4, 1}, "Pascal string of length '5' larger than remaining '2' bytes - element 'str'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        MapperFixture fixture(c.bytes);
        Element string;
        ASSERT_EQ(RC_SUCCESS, StructureElementStringSetType(string, c.type));
        ASSERT_EQ(RC_SUCCESS, StructureElementStringSetLength(string, c.length, nullptr));
        ReadResult r = fixture.Read(string, 0, (off_t)c.bytes.size() * 8);
        EXPECT_EQ(RC_SUCCESS, r.rc);
        EXPECT_EQ(nullptr, r.value);
        EXPECT_TRUE(fixture.Logged(c.message)) << ::testing::PrintToString(fixture.log.Texts());
    }
}

// The mapper claims more bits than the data holds: every read stops at the
// byte view with its code instead of reading beyond the data.
TEST(ElementStringTest, DataThatEndsEarlyIsAnError)
{
    struct Case { STRING_LENGTH_TYPE type; int64 length; };
    // Each setting must pass the check against the claimed 8 bytes and only then run out of data.
    // Fixed asks for 6, the Pascal prefix 5 makes 1 + 5 = 6, and the two searches find no zero in
    // the 2 real bytes.
    const Case cases[] = {{STRING_LENGTH_FIXED, 6}, {STRING_LENGTH_ZERO_TERMINATED, -2}, {STRING_LENGTH_PASCAL, -2},
                          {STRING_LENGTH_DELIMITER_TERMINATED, -2}};
    for (const Case &c : cases) {
        SCOPED_TRACE((int)c.type);
        MapperFixture fixture({5, 'a'});
        Element string;
        ASSERT_EQ(RC_SUCCESS, StructureElementStringSetType(string, c.type));
        ASSERT_EQ(RC_SUCCESS, StructureElementStringSetLength(string, c.length, nullptr));
        ReadResult r = fixture.Read(string, 0, 64);
        EXPECT_EQ(RC_OUT_OF_RANGE, r.rc);
        EXPECT_EQ(nullptr, r.value);
    }
}

TEST(ElementStringTest, DisabledElementConsumesWithoutValue)
{
    MapperFixture fixture({'a', 'b', 0});
    Element string;
    ASSERT_EQ(RC_SUCCESS, StructureElementStringSetType(string, STRING_LENGTH_ZERO_TERMINATED));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetDisabled(string, true));
    ReadResult r = fixture.Read(string, 0, 24);
    ASSERT_EQ(RC_SUCCESS, r.rc);
    EXPECT_EQ(nullptr, r.value);
    // The text and its terminator are still used up, 3 bytes or 24 bits, though nothing is stored.
    EXPECT_EQ(24, r.length);
    EXPECT_FALSE(r.present);
}

// A terminator far away is found, but the value keeps only a sane prefix.
TEST(ElementStringTest, LongTextWithoutTerminatorIsCutButConsumed)
{
    // With the final zero the text is 4095 bytes over the limit.
    std::vector<uint8> bytes(STRING_VALUE_MAX_BYTES + 4096, 'x');
    bytes.back() = 0;
    MapperFixture fixture(bytes);
    Element string;
    ASSERT_EQ(RC_SUCCESS, StructureElementStringSetType(string, STRING_LENGTH_ZERO_TERMINATED));
    ReadResult r = fixture.Read(string, 0, (off_t)bytes.size() * 8);
    ASSERT_EQ(RC_SUCCESS, r.rc);
    EXPECT_EQ((long long)bytes.size() * 8, r.length);
    // Each 'x' is one byte in UTF-8, so the size of the text equals the number of bytes kept.
    EXPECT_EQ((size_t)STRING_VALUE_MAX_BYTES, TextOf(r.value).size());
    // The cut must leave a message in the log.
    EXPECT_FALSE(fixture.log.Texts().empty());
}

TEST(ElementStringTest, SettingsInheritAndSurviveAChangeOfFactory)
{
    // Locals are destroyed in reverse order, so the child goes before its parent.
    Element parent, child;
    const char *encoding = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementStringQueryEncoding(child, &encoding));
    // The baseline: the child has no parent yet, so the later "UTF-8" can only come from the
    // parent.
    EXPECT_STREQ(STRING_ENCODING_LATIN1, encoding);
    ASSERT_EQ(RC_SUCCESS, StructureElementStringSetEncoding(parent, "UTF-8"));
    const uint8 semicolon = ';';
    ASSERT_EQ(RC_SUCCESS, StructureElementStringSetDelimiter(parent, 1, &semicolon));
    ASSERT_EQ(RC_SUCCESS, StructureElementStringSetType(parent, STRING_LENGTH_DELIMITER_TERMINATED));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetParent(child, parent, false));
    // The child sets no encoding or delimiter of its own, but its type is explicitly marked as
    // derived.
    ASSERT_EQ(RC_SUCCESS, StructureElementStringSetTypeDerived(child, true));
    STRING_LENGTH_TYPE type;
    uint64 count = 0;
    const uint8 *bytes = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementStringQueryEncoding(child, &encoding));
    EXPECT_STREQ("UTF-8", encoding);
    ASSERT_EQ(RC_SUCCESS, StructureElementStringQueryType(child, &type));
    EXPECT_EQ(STRING_LENGTH_DELIMITER_TERMINATED, type);
    ASSERT_EQ(RC_SUCCESS, StructureElementStringQueryDelimiter(child, &count, &bytes));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(';', bytes[0]);

    // Making the type fixed turns "actual" into "remaining".
    ASSERT_EQ(RC_SUCCESS, StructureElementStringSetLength(parent, -2, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureElementStringSetType(parent, STRING_LENGTH_FIXED));
    int64 length = 0;
    ASSERT_EQ(RC_SUCCESS, StructureElementStringQueryLength(parent, &length, nullptr, nullptr));
    EXPECT_EQ(-1, length);

    // The encoding name belongs to the factory: releasing the factory the
    // element held must not leave it pointing into freed memory.
    HSTRINGFACTORY factory = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringFactoryCreate(&factory, nullptr, 0));
    ASSERT_EQ(RC_SUCCESS, StructureElementStringSetStringFactory(parent, factory));
    ASSERT_EQ(RC_SUCCESS, StructureElementStringSetEncoding(parent, "UTF-16BE"));
    // The test gives up its own hold first, so the next call makes the element let go of a factory
    // that nothing here keeps alive.
    ASSERT_EQ(RC_SUCCESS, StringFactoryDestroy(factory));
    ASSERT_EQ(RC_SUCCESS, StructureElementStringSetStringFactory(parent, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureElementStringQueryEncoding(parent, &encoding));
    EXPECT_STREQ("UTF-16BE", encoding);

    STRUCTURE_ELEMENT *copy = nullptr;
    // Copied after all the changes above, so the comparison covers settings that differ from the
    // defaults. The copy is a plain pointer and has to be destroyed by hand.
    ASSERT_EQ(RC_SUCCESS, StructureElementCopy(&copy, parent));
    EXPECT_EQ(0, StructureElementCompare(parent, copy));
    StructureElementDestroy(copy);
}

}  // namespace
