/*
 * Exercises the engine's string handles, factories, code page handles and text helpers through
 * their C calls, and checks return codes, converted bytes and, where sharing matters, pointer
 * identity. The helpers at the top create a handle from literal text, and their counterparts read
 * it back in one form, so a typical test sets text in one encoding, queries it in another and
 * compares. A scoped owner releases each handle it holds, and a scoped capture of the default
 * trace lets a test check what a failing call reported. Passing a null factory selects the default
 * factory, so those tests share its converters.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <unicode/utypes.h>

#include "sem.h"
#include "strutil.h"
#include "trace.h"

namespace {

// Collects the lines written to the default trace while it lives (and
// writes them to fileName too when one is given).
class TraceCapture {
public:
    // The trace gets this object's address as user data, so the capture must stay where it was
    // built until its destructor has run.
    explicit TraceCapture(const char *fileName = nullptr)
    {
        TRACE_PARAMS params = {fileName, TRACE_INFO, &TraceCapture::Collect, this};
        TraceInit(nullptr, &params);  // null: the default trace
    }
    // The destructor body runs before the members are destroyed, so `lines` still exists if ending
    // the trace delivers one more message.
    ~TraceCapture() { TraceExit(nullptr); }
    // Matches a part of a line, so a test names just the words it cares about. Text spread over
    // two callbacks is not found, because each entry is searched alone.
    bool Contains(const std::string &text) const
    {
        for (const std::string &line : lines)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // Holds one entry per callback, in order of arrival. It has no lock of its own, so read it
    // when the threads that trace have been joined.
    std::vector<std::string> lines;

private:
    // Static because the trace takes a plain function pointer; the instance comes back through
    // userData.
    static RC Collect(void *userData, const char *format, va_list arguments)
    {
        // vsnprintf cuts a message to 2047 characters plus the terminator, so Contains can't find
        // anything that lies beyond that.
        char text[2048];
        vsnprintf(text, sizeof text, format, arguments);
        static_cast<TraceCapture *>(userData)->lines.push_back(text);
        return RC_SUCCESS;
    }
};

// Owns one string for the length of a test.
struct Str {
    // Public so that creating calls can write straight into it, as in `StringCreate(&empty.handle,
    // nullptr)`. It must be null at that moment, or the string it held would be lost.
    HSTRING handle = nullptr;
    Str() = default;
    // Takes over the caller's reference; the caller must not destroy the handle as well.
    explicit Str(HSTRING string) : handle(string) {}
    ~Str()
    {
        // Null is a normal state here: nothing was created, or a split had no head to return.
        // EXPECT is used because ASSERT needs a function that can return early with void, which a
        // destructor is not.
        if (handle) {
            EXPECT_EQ(RC_SUCCESS, StringDestroy(handle));
        }
    }
    // A copy would hold the same handle, and both destructors would release the one reference.
    Str(const Str &) = delete;
    Str &operator=(const Str &) = delete;
    // Lends the handle and keeps ownership, so a Str can be passed straight to the string calls.
    // The result must not outlive the Str.
    operator HSTRING() const { return handle; }
};

// Returns a reference the caller has to release, usually by wrapping it in a Str. The helpers that
// return a value check with EXPECT, since ASSERT compiles only in void functions; the test
// therefore goes on after a failure.
HSTRING Utf8(const char *text, HSTRINGFACTORY factory = nullptr)
{
    HSTRING string = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, factory, text));
    return string;
}

// Expects Latin-1 bytes, not UTF-8: "caf\xE9" is four characters. Without a length argument the
// text ends at its first zero byte.
HSTRING Latin1(const char *text, HSTRINGFACTORY factory = nullptr)
{
    HSTRING string = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromLatin1String(&string, factory, text));
    return string;
}

// Passes the length in 16-bit units, so the text may hold a lone surrogate, which the substitution
// test needs.
HSTRING Utf16(std::u16string text)
{
    HSTRING string = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUTF16String(&string, nullptr, (const uint16_t *)text.data(), (int)text.size()));
    return string;
}

// Copies the text, so the result stays valid after the handle is changed or destroyed. A null
// pointer is turned into a visible marker because std::string can't be built from null. The copy
// ends at the first zero byte; use BytesIn when zeros matter.
std::string Utf8Of(HSTRING string)
{
    const char *text = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringQueryUTF8String(string, &text));
    return text ? text : "<null>";
}

// Builds the result from pointer and length, because encoded text may hold zero bytes: U+1F600 in
// UTF-32BE is 00 01 F6 00 and would look empty if read up to the first zero.
std::string BytesIn(HSTRING string, const char *encoding)
{
    const char *text = nullptr;
    size_t length = 0;
    EXPECT_EQ(RC_SUCCESS, StringQueryCodepageString(string, encoding, &text, &length));
    return text ? std::string(text, length) : "<null>";
}

std::u16string Utf16Of(HSTRING string)
{
    const uint16_t *text = nullptr;
    // The start value makes a query that returns text without setting a length fail loudly: -1
    // becomes a huge size, which std::u16string rejects with an exception.
    int length = -1;
    EXPECT_EQ(RC_SUCCESS, StringQueryUTF16String(string, &text, &length));
    return text ? std::u16string((const char16_t *)text, length) : u"<null>";
}

// Hands back the queried pointer itself instead of a copy, so tests can check whether two strings
// share one name object. "none" comes back when the query succeeds without writing a name, as it
// does for a string with no text.
const char *EncodingOf(HSTRING string)
{
    const char *encoding = "none";
    EXPECT_EQ(RC_SUCCESS, StringQueryEncoding(string, &encoding));
    return encoding;
}

// ---------------------------------------------------------------- conversions

TEST(EngineStrings, TextSurvivesRoundTripThroughEveryKindOfEncoding)
{
    struct Case {
        const char *encoding;
        const char *text;   // UTF-8
        const char *bytes;  // the text in the encoding, when checked
        // Given apart from the bytes because some rows contain zeros. The UTF-16LE row is the pair
        // D83D DE00 followed by 'a', stored as 3D D8 00 DE 61 00, which makes 6.
        size_t length;
    };
    const Case cases[] = {
        {"windows-1252", "Caf\xC3\xA9 \xE2\x82\xAC 5", "Caf\xE9 \x80 5", 8},
        {"ISO_8859-1:1987", "\xC3\xBC\xC3\x9F", "\xFC\xDF", 2},
        {"Shift_JIS", "\xE3\x82\xA2\xE3\x82\xA4 abc \xE6\xBC\xA2", "\x83\x41\x83\x43 abc \x8A\xBF", 11},
        {"IBM037", "Hello", "\xC8\x85\x93\x93\x96", 5},
        {"UTF-8", "smile \xF0\x9F\x98\x80", "smile \xF0\x9F\x98\x80", 10},
        {"UTF-16LE", "\xF0\x9F\x98\x80" "a", "\x3D\xD8\x00\xDE" "a\0", 6},
        {"UTF-32BE", "\xF0\x9F\x98\x80", "\0\x01\xF6\x00", 4},
        {"GB18030", "\xF0\x9F\x98\x80\xE4\xB8\xAD", nullptr, 0},
    };
    // Each row goes from UTF-8 to the encoding and back. The bytes fed to the second string are
    // those the first one produced, so rows without expected bytes still prove that nothing is
    // lost.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encoding);
        Str original(Utf8(c.text));
        const std::string bytes = BytesIn(original, c.encoding);
        if (c.bytes) {
            EXPECT_EQ(std::string(c.bytes, c.length), bytes);
        }

        Str decoded;
        ASSERT_EQ(RC_SUCCESS, StringCreateFromCodepageStringWithLength(&decoded.handle, nullptr, c.encoding,
                                                                       bytes.data(), bytes.size()));
        EXPECT_EQ(c.text, Utf8Of(decoded));
        // Comparing the UTF-16 forms as well checks a second conversion path, which does not
        // depend on how the two strings are stored.
        EXPECT_EQ(Utf16Of(original), Utf16Of(decoded));
        // The strings were set in different encodings, so equality here has to come from the text
        // and not from the stored bytes.
        EXPECT_EQ(0, StringCompare(original, decoded));
        EXPECT_EQ(bytes, BytesIn(decoded, c.encoding));
    }
}

// Shows that a string remembers the form it was set in, that queries convert without altering that
// form, and that the setter decides how trailing zeros are treated.
TEST(EngineStrings, FormsFollowHowTheTextWasSet)
{
    Str utf8(Utf8("abc"));
    EXPECT_STREQ("UTF-8", EncodingOf(utf8));
    EXPECT_EQ(u"abc", Utf16Of(utf8));
    EXPECT_STREQ("UTF-8", EncodingOf(utf8)) << "queries do not change the current form";

    Str latin(Latin1("abc"));
    const char *copy = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringFactoryQueryCodePage(nullptr, &copy, "latin1"));
    // Both sides are plain char pointers, so this compares addresses: the string refers to the
    // factory's name object. The alias "latin1" has been resolved to the full name checked on the
    // next line.
    EXPECT_EQ(copy, EncodingOf(latin)) << "the factory's copy of the name";
    EXPECT_STREQ("ISO_8859-1:1987", copy);

    // Trailing zero bytes end a code-page text, not a UTF-8 text.
    Str zeros;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromCodepageStringWithLength(&zeros.handle, nullptr, STRING_ENCODING_LATIN1,
                                                                   "ab\0\0", 4));
    // Four bytes went in and the two zeros at the end were dropped, leaving "ab".
    EXPECT_EQ(2u, BytesIn(zeros, STRING_ENCODING_LATIN1).size());
    // The same four bytes set as UTF-8 keep their zeros, so the size stays 4.
    ASSERT_EQ(RC_SUCCESS, StringSetUtf8StringWithLength(zeros, "ab\0\0", 4));
    EXPECT_EQ(4u, BytesIn(zeros, "UTF-8").size());

    // Two-byte units are decoded at once; trailing zero units are dropped.
    Str wide;
    // Six bytes are three units: 'a', 'b' and a zero unit. The last is dropped, and the current
    // form becomes UTF-16 instead of the named encoding.
    ASSERT_EQ(RC_SUCCESS, StringCreateFromCodepageStringWithLength(&wide.handle, nullptr, "UTF-16LE", "a\0b\0\0\0", 6));
    EXPECT_STREQ("UTF-16", EncodingOf(wide));
    EXPECT_EQ(u"ab", Utf16Of(wide));

    Str empty;
    ASSERT_EQ(RC_SUCCESS, StringCreate(&empty.handle, nullptr));
    // A string with no text has no encoding to report: the query succeeds and leaves the output
    // alone. Callers must therefore set a start value of their own.
    const char *untouched = "kept";
    EXPECT_EQ(RC_SUCCESS, StringQueryEncoding(empty, &untouched));
    EXPECT_STREQ("kept", untouched);
    EXPECT_TRUE(StringIsEmpty(empty));
    EXPECT_EQ("", Utf8Of(empty));
}

TEST(EngineStrings, MalformedInputBecomesSubstitutesNotCrashes)
{
    struct Case {
        const char *encoding;
        const char *bytes;
        size_t length;
        std::u16string expected;
    };
    // The substitute depends on the encoding: U+FFFD for the Unicode forms, 0x1A for Shift_JIS. In
    // the first row C3 lacks its trail byte, so it alone is replaced and '(' survives; the cut-off
    // F0 9F at the end gives one substitute, not two.
    const Case cases[] = {
        {"UTF-8", "a\xC3(b\xF0\x9F", 6, u"a\uFFFD(b\uFFFD"},
        {"Shift_JIS", "a\x81", 2, u"a\x1A"},
        {"UTF-16LE", "a\0\x00\xD8", 4, u"a\uFFFD"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encoding);
        Str string;
        ASSERT_EQ(RC_SUCCESS, StringCreateFromCodepageStringWithLength(&string.handle, nullptr, c.encoding, c.bytes,
                                                                       c.length));
        EXPECT_EQ(c.expected, Utf16Of(string));
    }
    // A lone surrogate in UTF-16 text becomes U+FFFD in UTF-8.
    Str lone(Utf16(std::u16string(u"x") + (char16_t)0xD800));
    // EF BF BD is the UTF-8 form of U+FFFD, so the unpaired D800 was replaced and the 'x' before
    // it kept.
    EXPECT_EQ("x\xEF\xBF\xBD", Utf8Of(lone));
}

// A setter or append that can't open its converter must fail before it touches the string; the
// text is read again after the failures to prove it.
TEST(EngineStrings, UnknownEncodingFailsAndKeepsText)
{
    Str string(Utf8("before"));
    // The capture has to exist before the failing call, since it sees just the messages traced
    // while it lives.
    TraceCapture trace;
    EXPECT_EQ(RC_OPEN_ICU_CONVERTER, StringSetCodepageStringWithLength(string, "no-such-encoding", "x", 1));
    EXPECT_TRUE(trace.Contains("Error creating code page converter for encoding 'no-such-encoding'"));
    EXPECT_TRUE(trace.Contains("Encountered error 'Open ICU converter' ('39')"));
    EXPECT_EQ("before", Utf8Of(string));

    const char *text = nullptr;
    // Queries and appends go through the same converter lookup as setters, so an unknown name
    // yields the same code from each of them.
    EXPECT_EQ(RC_OPEN_ICU_CONVERTER, StringQueryCodepageString(string, "no-such-encoding", &text, nullptr));
    EXPECT_EQ(RC_OPEN_ICU_CONVERTER, StringAppendCodepageStringWithLength(string, "no-such-encoding", "x", 1));
    EXPECT_EQ(RC_OPEN_ICU_CONVERTER, StringSetCodepageStringWithLength(string, "", "x", 1));
    EXPECT_EQ("before", Utf8Of(string));

    HSTRING none = nullptr;
    EXPECT_EQ(RC_OPEN_ICU_CONVERTER, StringCreateFromCodepageString(&none, nullptr, "no-such-encoding", "x"));
    // A failed creation leaves the output handle null, so the caller has nothing to release.
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(RC_INVALID_PARAMETER, StringCreateFromUtf8String(&none, nullptr, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, StringSetUtf8StringWithLength(nullptr, "x", 1));
    // The getter has no return code to report a null string with, so it returns null, and the
    // emptiness test counts a null handle as empty.
    EXPECT_EQ(nullptr, StringGetUTF8String(nullptr));
    EXPECT_TRUE(StringIsEmpty(nullptr));
}

// Repeated queries in one encoding must return the same buffer, and setting new text must make the
// cached result void.
TEST(EngineStrings, ConversionCacheServesRepeatedQueriesUntilTheTextChanges)
{
    Str string(Utf8("\xC3\xA9t\xC3\xA9"));
    const char *first = nullptr;
    const char *second = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringQueryCodepageString(string, "windows-1252", &first, nullptr));
    ASSERT_EQ(RC_SUCCESS, StringQueryCodepageString(string, "windows-1252", &second, nullptr));
    // An address comparison: equal content alone would not show that the second query was answered
    // from the cache.
    EXPECT_EQ(first, second);
    EXPECT_STREQ("\xE9t\xE9", second);

    ASSERT_EQ(RC_SUCCESS, StringSetUtf8StringWithLength(string, "\xC3\xBC", 2));
    // The string now holds U+00FC, one byte FC in windows-1252. An entry left over from the old
    // text would still give E9 74 E9.
    EXPECT_EQ("\xFC", BytesIn(string, "windows-1252"));

    // The cache is keyed by the name's text: a name buffer reused for another
    // encoding must not be answered from the cache.
    char name[32];
    strcpy(name, "windows-1252");
    EXPECT_EQ("\xFC", BytesIn(string, name));
    strcpy(name, "IBM037");
    // `name` has the same address as in the query before but other text. A cache that compared
    // pointers would answer FC; the right byte in IBM037 is DC.
    EXPECT_EQ("\xDC", BytesIn(string, name));
}

// The sign is the reverse of strcmp: the result is positive when the first argument sorts before
// the second. Code that sorts with these calls depends on it.
TEST(EngineStrings, CompareOrdersSecondAgainstFirst)
{
    Str a(Utf8("a")), b(Utf8("b")), aLatin(Latin1("a"));
    EXPECT_GT(StringCompare(a, b), 0);
    EXPECT_LT(StringCompare(b, a), 0);
    // A null string sorts before any text here, and two nulls are equal, so callers may compare
    // handles that were not set.
    EXPECT_EQ(1, StringCompare(nullptr, a));
    EXPECT_EQ(-1, StringCompare(a, nullptr));
    EXPECT_EQ(0, StringCompare(a, a));
    EXPECT_EQ(0, StringCompare(nullptr, nullptr));
    EXPECT_EQ(0, StringCompare(a, aLatin)) << "equal texts in different forms";

    Str bLatin(Latin1("b")), aaLatin(Latin1("aa")), aaUtf8(Utf8("aa"));
    // Within one code page the shorter text sorts first, so "b" comes before "aa". In UTF-8 the
    // bytes decide, which gives the opposite sign on the next line.
    EXPECT_GT(StringCompare(bLatin, aaLatin), 0) << "code pages order by length first";
    EXPECT_LT(StringCompare(b, aaUtf8), 0);

    Str high(Utf16(u"\u0100")), low(Utf16(u"\u00FF"));
    // On a little-endian machine U+0100 is stored as 00 01 and U+00FF as FF 00, so the higher
    // character sorts first. The order suits lookups, not display.
    EXPECT_GT(StringCompare(high, low), 0) << "UTF-16 orders by stored bytes";
    Str highUtf8(Utf8("\xC4\x80")), lowUtf8(Utf8("\xC3\xBF"));
    // As UTF-8 the same two characters are C4 80 and C3 BF, so here the higher character also
    // sorts later.
    EXPECT_LT(StringCompare(highUtf8, lowUtf8), 0);

    Str wideA(Utf16(u"a"));
    // This key comparison works on the UTF-16 text, so the Latin-1 and the UTF-16 "a" are equal.
    EXPECT_EQ(0, StringCompareUTF16Keys(aLatin.handle, wideA.handle));
    EXPECT_GT(StringCompareKeys(a.handle, b.handle), 0);
}

TEST(EngineStrings, AppendJoinsTextsAcrossForms)
{
    // Pairs a form's name, for failure messages, with a function that makes a string in that form.
    // A plain function pointer is enough because the lambdas below capture nothing.
    struct Case {
        const char *name;
        HSTRING (*make)(const char *);
    };
    auto makeUtf8 = [](const char *text) { return Utf8(text); };
    // Takes UTF-8 like the other makers, so one literal serves all three forms. BytesIn copies the
    // bytes, which is why the temporary string can be destroyed before they are used.
    auto makeLatin = [](const char *text) {
        HSTRING string = Utf8(text);
        const std::string bytes = BytesIn(string, STRING_ENCODING_LATIN1);
        StringDestroy(string);
        return Latin1(bytes.c_str());
    };
    auto makeWide = [](const char *text) {
        HSTRING string = Utf8(text);
        const uint16_t *units = nullptr;
        int length = 0;
        StringQueryUTF16String(string, &units, &length);
        HSTRING wide = nullptr;
        // The units were queried from the temporary string, so the new string is created before
        // that one is destroyed.
        StringCreateFromUTF16String(&wide, nullptr, units, length);
        StringDestroy(string);
        return wide;
    };
    const Case makers[] = {{"utf8", makeUtf8}, {"latin1", makeLatin}, {"utf16", makeWide}};
    for (const Case &target : makers) {
        // Two nested loops over three makers give nine pairs, each form appended to each,
        // including itself.
        for (const Case &source : makers) {
            SCOPED_TRACE(std::string(target.name) + "+" + source.name);
            // The accented letter sits at the end of the target, next to the join, where a mix-up
            // of encodings would show: it is one byte in Latin-1, two in UTF-8 and one unit in
            // UTF-16.
            Str first(target.make("h\xC3\xA9")), second(source.make("llo"));
            ASSERT_EQ(RC_SUCCESS, StringAppend(first, second));
            EXPECT_EQ("h\xC3\xA9llo", Utf8Of(first));
            // The source must come out of the append unchanged, even if it had to be converted for
            // the target.
            EXPECT_EQ("llo", Utf8Of(second));
        }
    }
    for (const Case &maker : makers) {
        SCOPED_TRACE(std::string(maker.name) + " to itself");
        Str twice(maker.make("ab\xC3\xA9"));
        // Source and target are one handle, so the append must not read its input from a buffer it
        // has already moved or extended.
        ASSERT_EQ(RC_SUCCESS, StringAppend(twice, twice));
        // The literal is split because a hex escape takes in as many hex digits as follow;
        // "\xA9ab" would be read as a single escape.
        EXPECT_EQ("ab\xC3\xA9" "ab\xC3\xA9", Utf8Of(twice));
    }

    Str mixed(Utf8("x"));
    ASSERT_EQ(RC_SUCCESS, StringAppendCodepageStringWithLength(mixed, "Shift_JIS", "\x83\x41", 2));
    ASSERT_EQ(RC_SUCCESS, StringAppendCodepageStringWithLength(mixed, "UTF-8", "!", 1));
    // The Shift_JIS bytes 83 41 decode to U+30A2, which is E3 82 A2 in UTF-8. Each append names
    // its own encoding, independent of the string's form.
    EXPECT_EQ("x\xE3\x82\xA2!", Utf8Of(mixed));

    Str same(Latin1("a"));
    // Appends in the encoding the string is already stored in; the single byte E9 must still read
    // back as the two bytes C3 A9.
    ASSERT_EQ(RC_SUCCESS, StringAppendCodepageStringWithLength(same, STRING_ENCODING_LATIN1, "\xE9", 1));
    EXPECT_EQ("a\xC3\xA9", Utf8Of(same));
}

TEST(EngineStrings, AppendFormatKeepsLongOutputWhole)
{
    Str string(Utf8("n="));
    // The formatted text is added behind the existing text: "n=" plus "42-x".
    ASSERT_EQ(RC_SUCCESS, StringAppendFormat(string, "%d-%s", 42, "x"));
    EXPECT_EQ("n=42-x", Utf8Of(string));

    // Long enough that a formatter with a fixed buffer of, say, 2048 bytes would cut the text and
    // lose the final '!'. The whole result is 3001 characters.
    const std::string longText(3000, 'z');
    Str longer;
    ASSERT_EQ(RC_SUCCESS, StringCreate(&longer.handle, nullptr));
    ASSERT_EQ(RC_SUCCESS, StringAppendFormat(longer, "%s!", longText.c_str()));
    EXPECT_EQ(longText + "!", Utf8Of(longer));
}

TEST(EngineStrings, CopiesAssignmentsAndReplacements)
{
    Str source(Latin1("a<b>c"));
    const STRING_REPLACEMENT escapes[] = {{"<", "&lt;"}, {">", "&gt;"}};
    Str escaped;
    ASSERT_EQ(RC_SUCCESS, StringCreateWithReplacements(&escaped.handle, source, escapes, 2));
    // The source is stored as Latin-1 while the replacements are plain char text, so the call has
    // to bring both into one form.
    EXPECT_EQ("a&lt;b&gt;c", Utf8Of(escaped));

    Str aab(Utf8("aab"));
    // The order of the table decides when two patterns start at the same place. With "ab" ahead of
    // "a" the text "aab" becomes "21"; the other way round it would become "22b".
    const STRING_REPLACEMENT ordered[] = {{"ab", "1"}, {"a", "2"}};
    Str replaced;
    ASSERT_EQ(RC_SUCCESS, StringCreateWithReplacements(&replaced.handle, aab, ordered, 2));
    EXPECT_EQ("21", Utf8Of(replaced));

    Str latin(Latin1("caf\xE9")), copy;
    ASSERT_EQ(RC_SUCCESS, StringCreateCopy(&copy.handle, latin));
    EXPECT_EQ(0, StringCompare(copy, latin));
    // An address comparison again: the copy refers to the same name object, not just to an equal
    // name.
    EXPECT_EQ(EncodingOf(latin), EncodingOf(copy)) << "the copy keeps the code page";

    Str empty, target(Utf8("full"));
    ASSERT_EQ(RC_SUCCESS, StringCreate(&empty.handle, nullptr));
    // Assigning a string that has no text clears the target instead of leaving "full" in place.
    ASSERT_EQ(RC_SUCCESS, StringAssign(target, empty));
    EXPECT_TRUE(StringIsEmpty(target));
    ASSERT_EQ(RC_SUCCESS, StringAssign(target, aab));
    EXPECT_EQ("aab", Utf8Of(target));
}

TEST(EngineStrings, LastCharReplaceCharAndSplit)
{
    // Starts at a value no case expects, so the 0 for an empty string proves that the call wrote
    // its output.
    uint16_t last = 99;
    Str empty;
    ASSERT_EQ(RC_SUCCESS, StringCreate(&empty.handle, nullptr));
    ASSERT_EQ(RC_SUCCESS, StringQueryLastChar(empty, &last));
    EXPECT_EQ(0, last);
    Str path(Latin1("dir/sub/file"));
    Str folder(Latin1("dir/"));
    ASSERT_EQ(RC_SUCCESS, StringQueryLastChar(folder, &last));
    EXPECT_EQ('/', last);

    Str slash(Latin1("/"));
    Str head, tail;
    // The separator goes to the second part: "dir/sub/file" gives "dir/sub" and "/file", so
    // joining the two restores the path.
    ASSERT_EQ(RC_SUCCESS, StringSplitAtLastChar(&head.handle, &tail.handle, path, slash));
    EXPECT_EQ("dir/sub", Utf8Of(head));
    EXPECT_EQ("/file", Utf8Of(tail));
    Str plain(Latin1("file")), noHead, whole;
    ASSERT_EQ(RC_SUCCESS, StringSplitAtLastChar(&noHead.handle, &whole.handle, plain, slash));
    // Without a separator there is no head at all, not an empty one, and the whole text goes to
    // the tail. Callers have to expect the null handle.
    EXPECT_EQ(nullptr, noHead.handle);
    EXPECT_EQ("file", Utf8Of(whole));

    Str dots(Utf8("a.b.c"));
    ASSERT_EQ(RC_SUCCESS, StringReplaceChar(dots, '.', '/'));
    EXPECT_EQ("a/b/c", Utf8Of(dots));
    // The string is in UTF-8 form, where U+00E9 and U+00FC take two bytes each; this call refuses
    // them there. In the UTF-16 form below each is one unit and can be swapped in place.
    EXPECT_EQ(RC_NOT_IMPLEMENTED, StringReplaceChar(dots, 0xE9, 0xFC));
    Str wide(Utf16(u"x\u00E9"));
    ASSERT_EQ(RC_SUCCESS, StringReplaceChar(wide, 0xE9, 0xFC));
    EXPECT_EQ(u"x\u00FC", Utf16Of(wide));
}

// ---------------------------------------------------------------- pooling and factories

TEST(StringFactory, PoolingFactoryReusesReleasedStrings)
{
    // A pooling factory keeps a string whose last reference is gone and hands it out again. The
    // test recognises reuse by the handle's address.
    HSTRINGFACTORY factory = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringFactoryCreate(&factory, nullptr, STRING_FACTORY_NO_LOCKS | STRING_FACTORY_POOL));
    HSTRING first = Utf8("parked", factory);
    HSTRING shared = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateReference(&shared, first));
    // Gives back the second reference only, so the string must stay alive with its text.
    ASSERT_EQ(RC_SUCCESS, StringDestroy(shared));
    EXPECT_EQ("parked", Utf8Of(first)) << "a release with references left does not park";
    ASSERT_EQ(RC_SUCCESS, StringDestroy(first));

    HSTRING again = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreate(&again, factory));
    // `first` was released above and serves just as an address to compare. The reused string must
    // come back empty, or the next owner would see the old text.
    EXPECT_EQ(first, again);
    EXPECT_TRUE(StringIsEmpty(again));
    ASSERT_EQ(RC_SUCCESS, StringSetUtf8StringWithLength(again, "new", 3));
    EXPECT_EQ("new", Utf8Of(again));
    ASSERT_EQ(RC_SUCCESS, StringDestroy(again));

    HSTRING other = Utf8("other", factory);
    EXPECT_EQ(first, other);
    HSTRING fresh = Utf8("fresh", factory);
    // One string was parked and `other` has already taken it, so the pool is empty and this
    // creation needs a new object.
    EXPECT_NE(first, fresh);
    StringDestroy(other);
    StringDestroy(fresh);
    // The parked strings hold the factory; its last outside release frees them (no leak).
    EXPECT_EQ(RC_SUCCESS, StringFactoryDestroy(factory));

    // Also when the owner lets go first and a string is parked afterwards.
    ASSERT_EQ(RC_SUCCESS, StringFactoryCreate(&factory, nullptr, STRING_FACTORY_POOL));
    HSTRING parked = Utf8("parked", factory);
    HSTRING outlives = Utf8("outlives", factory);
    StringDestroy(parked);
    // `outlives` still belongs to the factory, so the factory's memory must last until that string
    // is released two lines below, even though its owner has let go.
    EXPECT_EQ(RC_SUCCESS, StringFactoryDestroy(factory));
    EXPECT_EQ("outlives", Utf8Of(outlives));
    EXPECT_EQ(RC_SUCCESS, StringDestroy(outlives));
}

// The name table and the converters are separate matters: a name can be registered, listed and
// reported as known while opening a converter for it still fails.
TEST(StringFactory, NamesAreRegisteredOnceAndListedInOrder)
{
    HSTRINGFACTORY factory = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringFactoryCreate(&factory, nullptr, 0));
    const char *first = nullptr, *second = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringFactoryQueryCodePage(factory, &first, "latin1"));
    ASSERT_EQ(RC_SUCCESS, StringFactoryQueryCodePage(factory, &second, "ISO-8859-1"));
    EXPECT_EQ(first, second) << "aliases share the IANA name object";
    EXPECT_EQ(RC_INVALID_PARAMETER, StringFactoryQueryCodePage(factory, &first, nullptr));

    const char *unknown = nullptr;
    // A name with no known alias is registered as it stands and the call succeeds. Success
    // therefore does not mean that the encoding can be used.
    ASSERT_EQ(RC_SUCCESS, StringFactoryQueryCodePage(factory, &unknown, "my-private-cp"));
    EXPECT_STREQ("my-private-cp", unknown);
    EXPECT_TRUE(StringFactoryIsCodePageKnown("my-private-cp", factory));
    EXPECT_FALSE(StringFactoryIsCodePageKnown("windows-1252", factory)) << "nothing opened or listed yet";

    int count = 0, again = 0;
    ASSERT_EQ(RC_SUCCESS, StringFactoryQueryCodePageCount(factory, &count));
    ASSERT_EQ(RC_SUCCESS, StringFactoryQueryCodePageCount(factory, &again));
    // The first count fills the list. Asking again must not add names a second time.
    EXPECT_EQ(count, again);
    EXPECT_GT(count, 100);
    std::vector<std::string> names;
    for (int index = 0; index < count; index++) {
        const char *name = nullptr;
        ASSERT_EQ(RC_SUCCESS, StringFactoryQueryCodePageByIndex(factory, &name, index));
        names.push_back(name);
    }
    // std::string compares byte by byte, so the order is case-sensitive, with capitals ahead of
    // small letters.
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Left out of the list, although its properties can still be queried by name, as the
    // EncodingProperties test does.
    EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "x11-compound-text"));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "my-private-cp"));
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "Shift_JIS"));

    TraceCapture trace;
    const char *beyond = nullptr;
    // Valid indexes run from 0 to count - 1, so `count` itself is the first one out of range.
    EXPECT_EQ(RC_OUT_OF_RANGE, StringFactoryQueryCodePageByIndex(factory, &beyond, count));
    EXPECT_TRUE(trace.Contains("Error querying code page '" + std::to_string(count) + "'"));
    HSTRING none = nullptr;
    // The registered private name gets as far as the converter and fails there, with the requested
    // name in the trace.
    EXPECT_EQ(RC_OPEN_ICU_CONVERTER, StringCreateFromCodepageString(&none, factory, "my-private-cp", "x"));
    EXPECT_TRUE(trace.Contains("Error creating code page converter for encoding 'my-private-cp'"));
    EXPECT_EQ(RC_SUCCESS, StringFactoryDestroy(factory));
}

TEST(StringFactory, EncodingProperties)
{
    struct Case {
        const char *encoding;
        ENCODING_TYPE type;
        int minBytes;
        int maxBytes;
    };
    // The spelling of a name can matter: "UTF-8" reports up to 4 bytes for a character and "utf8"
    // up to 3, though both have the same type. UTF-16LE reports 2 at most, so a surrogate pair
    // counts as two characters when sizing a buffer.
    const Case cases[] = {
        {"windows-1252", ENCODING_TYPE_SINGLE_BYTE, 1, 1}, {"ISO_8859-1:1987", ENCODING_TYPE_SINGLE_BYTE, 1, 1},
        {"IBM037", ENCODING_TYPE_SINGLE_BYTE, 1, 1},       {"Shift_JIS", ENCODING_TYPE_MULTI_BYTE, 1, 2},
        {"UTF-8", ENCODING_TYPE_UTF8, 1, 4},               {"utf8", ENCODING_TYPE_UTF8, 1, 3},
        {"UTF-16LE", ENCODING_TYPE_TWO_BYTE, 2, 2},        {"UTF-32", ENCODING_TYPE_FOUR_BYTE, 4, 4},
        {"SCSU", ENCODING_TYPE_SINGLE_BYTE, 1, 3},         {"x11-compound-text", ENCODING_TYPE_UNKNOWN, 1, 6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.encoding);
        ENCODING_TYPE type = (ENCODING_TYPE)-1;
        // Zero is not expected by any row, so a call that succeeds without writing its output is
        // noticed.
        int minBytes = 0, maxBytes = 0;
        ASSERT_EQ(RC_SUCCESS, StringFactoryQueryEncodingType(nullptr, c.encoding, &type));
        ASSERT_EQ(RC_SUCCESS, StringFactoryQueryMinBytesPerChar(nullptr, c.encoding, &minBytes));
        ASSERT_EQ(RC_SUCCESS, StringFactoryQueryMaxBytesPerChar(nullptr, c.encoding, &maxBytes));
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(c.minBytes, minBytes);
        EXPECT_EQ(c.maxBytes, maxBytes);
    }
    ENCODING_TYPE type;
    EXPECT_EQ(RC_OPEN_ICU_CONVERTER, StringFactoryQueryEncodingType(nullptr, "bogus-name", &type));
    EXPECT_EQ(RC_INVALID_PARAMETER, StringFactoryQueryEncodingType(nullptr, nullptr, &type));

    bool table[256] = {};
    ASSERT_EQ(RC_SUCCESS, StringFactoryQueryPrintableBytes(nullptr, STRING_ENCODING_LATIN1, table));
    EXPECT_TRUE(table[(unsigned char)'A']);
    EXPECT_TRUE(table[0xE9]);
    EXPECT_FALSE(table[0x01]);
    // 0x85 is a control character in Latin-1, so being above 0x7F does not make a byte printable.
    EXPECT_FALSE(table[0x85]);
    // This initialiser sets the first entry alone to true; that is the one checked below to show
    // that a failed call leaves the table alone.
    bool untouched[256] = {true};
    EXPECT_EQ(RC_CONVERT_STRING, StringFactoryQueryPrintableBytes(nullptr, "UTF-16", untouched));
    EXPECT_TRUE(untouched[0]);

    Str accent(Utf8("caf\xC3\xA9")), katakana(Utf8("\xE3\x82\xA2"));
    bool can = false;
    ASSERT_EQ(RC_SUCCESS, StringFactoryQueryCanEncode(nullptr, "windows-1252", accent, &can));
    EXPECT_TRUE(can);
    ASSERT_EQ(RC_SUCCESS, StringFactoryQueryCanEncode(nullptr, "windows-1252", katakana, &can));
    // "Cannot encode" is an answer and not an error: the call returns success, and the flag tells
    // the result.
    EXPECT_FALSE(can);
    ASSERT_EQ(RC_SUCCESS, StringFactoryQueryCanEncode(nullptr, "Shift_JIS", katakana, &can));
    EXPECT_TRUE(can);
}

// Fills a byte array the caller must release. A literal passed here is converted to std::string
// and so ends at its first zero byte; inputs with zeros need an explicit length.
DYNAMIC_ARRAY Bytes(const std::string &bytes)
{
    DYNAMIC_ARRAY array;
    DynamicArrayInit(&array, 1);
    // One byte more than needed, so that room is requested even for an empty input.
    DynamicArrayEnsure(&array, bytes.size() + 1);
    memcpy(array.data, bytes.data(), bytes.size());
    // memcpy goes past the array's own bookkeeping, so the count has to be set by hand.
    array.count = bytes.size();
    return array;
}

TEST(StringFactory, BufferConversions)
{
    DYNAMIC_ARRAY input = Bytes("a\tb\x01\x83\x41");
    DYNAMIC_ARRAY32 units;
    DynamicArrayInit32(&units, 2);
    // With the flag on, the tab becomes a space, the control byte 01 becomes the given '.', and 83
    // 41 becomes U+30A2. With the flag off, below, the tab and 01 stay as they are.
    ASSERT_EQ(RC_SUCCESS, StringFactoryConvertToUTF16(nullptr, "Shift_JIS", &input, '.', true, &units));
    EXPECT_EQ(u"a b.\u30A2", std::u16string((const char16_t *)units.data, units.count));
    // The same output array is used again: the result replaces the earlier units instead of
    // following them.
    ASSERT_EQ(RC_SUCCESS, StringFactoryConvertToUTF16(nullptr, "Shift_JIS", &input, '.', false, &units));
    EXPECT_EQ(u"a\tb\x01\u30A2", std::u16string((const char16_t *)units.data, units.count));

    uint16_t buffer[16];
    int count = 0;
    // This variant has no flag and treats control characters as if it were on. It writes to the
    // caller's plain buffer; the six input bytes give five units, well within its 16.
    ASSERT_EQ(RC_SUCCESS, StringFactoryConvertToUTF16Buffer(nullptr, "Shift_JIS", &input, '?', buffer, &count));
    EXPECT_EQ(u"a b?\u30A2", std::u16string((const char16_t *)buffer, count));

    DYNAMIC_ARRAY encoded;
    DynamicArrayInit(&encoded, 1);
    // `units` still holds the result made with the flag off, so converting back restores the
    // original bytes, tab and control byte included.
    ASSERT_EQ(RC_SUCCESS, StringFactoryConvertFromUTF16(nullptr, "Shift_JIS", &units, ' ', &encoded));
    EXPECT_EQ(std::string("a\tb\x01\x83\x41"), std::string((const char *)encoded.data, encoded.count));

    // A character beyond U+FFFF cannot be Latin-1: its two units become one byte.
    const std::u16string smile = u"\U0001F600";
    DYNAMIC_ARRAY32 wide;
    DynamicArrayInit32(&wide, 2);
    DynamicArrayEnsure32(&wide, 3);
    // Four bytes are the two units of the surrogate pair; the count set next is in units, not
    // bytes.
    memcpy(wide.data, smile.data(), 4);
    wide.count = 2;
    // An arbitrary marker: the failing conversion below must leave the count as it found it.
    encoded.count = 7;
    EXPECT_EQ(RC_CONVERT_STRING, StringFactoryConvertFromUTF16(nullptr, STRING_ENCODING_LATIN1, &wide, ' ', &encoded));
    EXPECT_EQ(7u, encoded.count);
    ASSERT_EQ(RC_SUCCESS, StringFactoryConvertFromUTF16(nullptr, "UTF-8", &wide, ' ', &encoded));
    EXPECT_EQ("\xF0\x9F\x98\x80", std::string((const char *)encoded.data, encoded.count));

    DYNAMIC_ARRAY recoded;
    DynamicArrayInit(&recoded, 1);
    DYNAMIC_ARRAY japanese = Bytes("\x83\x41\x8A\xBF");
    // The argument order is target first: encoding and output, then source encoding and input.
    ASSERT_EQ(RC_SUCCESS, StringFactoryConvert(nullptr, "UTF-8", &recoded, "Shift_JIS", &japanese));
    EXPECT_EQ("\xE3\x82\xA2\xE6\xBC\xA2", std::string((const char *)recoded.data, recoded.count));
    DYNAMIC_ARRAY back;
    DynamicArrayInit(&back, 1);
    ASSERT_EQ(RC_SUCCESS, StringFactoryConvert(nullptr, "Shift_JIS", &back, "UTF-8", &recoded));
    EXPECT_EQ("\x83\x41\x8A\xBF", std::string((const char *)back.data, back.count));
    EXPECT_EQ(RC_OPEN_ICU_CONVERTER, StringFactoryConvert(nullptr, "bogus", &back, "UTF-8", &recoded));

    {
        // Explicit conversions refuse bad input instead of substituting it.
        TraceCapture trace;
        DYNAMIC_ARRAY broken = Bytes("a\x81");
        const int32_t before = units.count;
        // 81 starts a two-byte character that never ends. The conversion reports this and leaves
        // the earlier contents of `units` in place.
        EXPECT_EQ(RC_CONVERT_STRING, StringFactoryConvertToUTF16(nullptr, "Shift_JIS", &broken, ' ', true, &units));
        EXPECT_EQ(before, units.count);
        EXPECT_TRUE(trace.Contains("Invalid byte sequence for encoding 'Shift_JIS'"));
        EXPECT_EQ(RC_CONVERT_STRING, StringFactoryConvertToUTF16Buffer(nullptr, "Shift_JIS", &broken, ' ', buffer, &count));
        DYNAMIC_ARRAY badUtf8 = Bytes("ok\xFF"), euro = Bytes("\xE2\x82\xAC");
        EXPECT_EQ(RC_CONVERT_STRING, StringFactoryConvert(nullptr, "UTF-16LE", &back, "UTF-8", &badUtf8));
        EXPECT_EQ(RC_CONVERT_STRING, StringFactoryConvert(nullptr, STRING_ENCODING_LATIN1, &back, "UTF-8", &euro));
        // The message uses the full name behind the Latin-1 constant, whichever alias a user may
        // know it by.
        EXPECT_TRUE(trace.Contains("Cannot convert from 'UTF-8' to 'ISO_8859-1:1987'"));
        // The same euro sign that Latin-1 lacks is the single byte 80 in windows-1252, so the
        // refusal above depended on the target and not on the input.
        ASSERT_EQ(RC_SUCCESS, StringFactoryConvert(nullptr, "windows-1252", &back, "UTF-8", &euro));
        EXPECT_EQ("\x80", std::string((const char *)back.data, back.count));
        // The converters are left as they were: strings still substitute.
        Str lenient;
        ASSERT_EQ(RC_SUCCESS, StringCreateFromCodepageStringWithLength(&lenient.handle, nullptr, "Shift_JIS", "a\x81", 2));
        EXPECT_EQ(u"a\x1A", Utf16Of(lenient));
        for (DYNAMIC_ARRAY *array : {&broken, &badUtf8, &euro}) DynamicArrayRelease(array);
    }

    DYNAMIC_ARRAY empty;
    DynamicArrayInit(&empty, 1);
    // A leftover count, to show that an empty input sets it to 0. The call succeeds even with an
    // unknown encoding name, so it is settled before a converter is needed.
    units.count = 5;
    ASSERT_EQ(RC_SUCCESS, StringFactoryConvertToUTF16(nullptr, "bogus", &empty, ' ', false, &units));
    EXPECT_EQ(0, units.count);

    for (DYNAMIC_ARRAY *array : {&input, &encoded, &recoded, &japanese, &back}) DynamicArrayRelease(array);
    DynamicArrayRelease32(&units);
    DynamicArrayRelease32(&wide);
}

TEST(StringFactory, CodePageHandleDecodesCharacterByCharacter)
{
    HSTRINGFACTORY factory = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringFactoryCreate(&factory, nullptr, 0));
    HCODEPAGE codePage = nullptr;
    ASSERT_EQ(RC_SUCCESS, CodePageCreate(&codePage, factory));
    // A code page handle needs a factory of its own; null does not select the default here. The
    // failed call must also leave `codePage` alone, since the rest of the test uses the first
    // handle.
    EXPECT_EQ(RC_INVALID_PARAMETER, CodePageCreate(&codePage, nullptr));
    // The decoding limits below are offsets into this: 0-1 is U+30A2 in Shift_JIS, 2 is 'a', 3 a
    // lead byte with no trail byte, and 4-7 is U+1F600 in UTF-8.
    const char text[] = "\x83\x41" "a\x81\xF0\x9F\x98\x80";
    const char *cursor = text;
    uint16_t character = 0;
    int used = 0;
    // Decoding needs an encoding and a begun session. The refused call must not move the cursor,
    // because the first real decode starts from the same place.
    EXPECT_EQ(RC_INVALID_CONTEXT, CodePageDecodeChar(codePage, &cursor, text + 2, ' ', false, &character, &used));

    bool changed = false;
    ASSERT_EQ(RC_SUCCESS, CodePageSetEncoding(codePage, "Shift_JIS", &changed));
    EXPECT_TRUE(changed);
    // Setting the same encoding again reports no change, so a caller can skip work that depends on
    // the encoding.
    ASSERT_EQ(RC_SUCCESS, CodePageSetEncoding(codePage, "Shift_JIS", &changed));
    EXPECT_FALSE(changed);
    ASSERT_EQ(RC_SUCCESS, CodePageBeginDecoding(codePage));
    // Each call moves the cursor past the character it read and reports how many bytes that took,
    // so repeated calls walk through the text.
    ASSERT_EQ(RC_SUCCESS, CodePageDecodeChar(codePage, &cursor, text + 4, ' ', false, &character, &used));
    EXPECT_EQ(0x30A2, character);
    EXPECT_EQ(2, used);
    ASSERT_EQ(RC_SUCCESS, CodePageDecodeChar(codePage, &cursor, text + 4, ' ', false, &character, &used));
    EXPECT_EQ('a', character);
    {
        TraceCapture trace;
        // The limit is just behind the lead byte 81, so its character is incomplete. Counting the
        // bad byte as used lets a caller's loop move on instead of stopping there for good.
        EXPECT_EQ(RC_CONVERT_STRING, CodePageDecodeChar(codePage, &cursor, text + 4, ' ', false, &character, &used));
        EXPECT_EQ(1, used) << "the bad byte is still consumed";
        EXPECT_FALSE(trace.Contains("Convert String")) << "undecodable data is no trace-worthy fault";
    }
    // The session is closed before the encoding changes, and a new one is begun for UTF-8.
    ASSERT_EQ(RC_SUCCESS, CodePageEndDecoding(codePage));

    ASSERT_EQ(RC_SUCCESS, CodePageSetEncoding(codePage, "UTF-8", &changed));
    ASSERT_EQ(RC_SUCCESS, CodePageBeginDecoding(codePage));
    cursor = text + 4;
    ASSERT_EQ(RC_SUCCESS, CodePageDecodeChar(codePage, &cursor, text + 8, ' ', false, &character, &used));
    // The output is one 16-bit value, so 0x1F600 is reduced to 0xF600. Callers can tell from the 4
    // bytes used that the character lies beyond U+FFFF.
    EXPECT_EQ(0xF600, character) << "beyond U+FFFF the low 16 bits";
    EXPECT_EQ(4, used);
    ASSERT_EQ(RC_SUCCESS, CodePageEndDecoding(codePage));

    DYNAMIC_ARRAY bytes = Bytes("x\ty");
    DYNAMIC_ARRAY32 units;
    DynamicArrayInit32(&units, 2);
    // Decodes a whole array without a begun session. As in the factory's conversion, the flag
    // turns the tab into a space.
    ASSERT_EQ(RC_SUCCESS, CodePageDecodeBytes(codePage, &bytes, '.', true, &units));
    EXPECT_EQ(u"x y", std::u16string((const char16_t *)units.data, units.count));
    DynamicArrayRelease(&bytes);
    DynamicArrayRelease32(&units);

    // The code page was made from the factory, so it is released first.
    EXPECT_EQ(RC_SUCCESS, CodePageDestroy(codePage));
    EXPECT_EQ(RC_SUCCESS, StringFactoryDestroy(factory));
}

TEST(StringFactory, IcuSetUpRegistersCustomConverterFiles)
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/strutil-icu-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a changeable, zero-terminated buffer
    // and not the string itself.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back(0);
    ASSERT_NE(nullptr, mkdtemp(path.data()));
    const std::string root = path.data();
    const std::string first = root + "/first", second = root + "/second";
    // The converter files belong in a subfolder named after ICU's data package, not directly in
    // the folder passed to the set-up.
    std::filesystem::create_directories(first + "/" U_ICUDATA_NAME);
    // The content is not a valid converter on purpose: the factory below knows the name because
    // the file is there, without opening it.
    std::ofstream(first + "/" U_ICUDATA_NAME "/ibm-9999_X.cnv") << "not a real table";

    HICUSETUP setup = nullptr;
    TraceCapture trace;
    ASSERT_EQ(RC_SUCCESS, StringInitICU(&setup, first.c_str(), second.c_str()));
    struct stat info;
    ASSERT_EQ(0, stat((second + "/" U_ICUDATA_NAME).c_str(), &info)) << "the user folder is created";
    // Access for the owner only.
    EXPECT_EQ(0700u, info.st_mode & 0777);

    HICUSETUP later = nullptr;
    // A set-up is already active, so this one succeeds without looking at its path. Its handle is
    // valid but empty, and still has to be released.
    ASSERT_EQ(RC_SUCCESS, StringInitICU(&later, "/nonexistent", nullptr));
    EXPECT_FALSE(trace.Contains("Missing ICU resource path")) << "a second set-up changes nothing";

    const std::string file = root + "/my-table.cnv";
    std::ofstream(file) << "table";
    Str filePath(Utf8(file.c_str()));
    // A null set-up selects the active one, and the file is copied into its second folder, the
    // user's.
    ASSERT_EQ(RC_SUCCESS, StringInstallCodePageFile(nullptr, filePath));
    EXPECT_TRUE(std::filesystem::exists(second + "/" U_ICUDATA_NAME "/my-table.cnv"));
    Str missing(Utf8((root + "/absent.cnv").c_str()));
    EXPECT_EQ(RC_COPY_FILE, StringInstallCodePageFile(nullptr, missing));
    EXPECT_EQ(RC_INVALID_CONTEXT, StringInstallCodePageFile(later, filePath)) << "an empty set-up has no folder";

    HSTRINGFACTORY factory = nullptr;
    // Created only now, when both converter files are in place. They are known by file name
    // without the extension, from either folder.
    ASSERT_EQ(RC_SUCCESS, StringFactoryCreate(&factory, nullptr, 0));
    EXPECT_TRUE(StringFactoryIsCodePageKnown("ibm-9999_X", factory));
    EXPECT_TRUE(StringFactoryIsCodePageKnown("my-table", factory));
    EXPECT_EQ(RC_SUCCESS, StringFactoryDestroy(factory));

    EXPECT_EQ(RC_SUCCESS, StringExitICU(later));
    EXPECT_EQ(RC_SUCCESS, StringExitICU(setup));
    ASSERT_EQ(RC_SUCCESS, StringFactoryCreate(&factory, nullptr, 0));
    // The files are still on disk at this point and are removed two lines later, so the name is
    // unknown because the set-up is gone, not the file.
    EXPECT_FALSE(StringFactoryIsCodePageKnown("my-table", factory)) << "the released set-up is no longer used";
    EXPECT_EQ(RC_SUCCESS, StringFactoryDestroy(factory));
    std::filesystem::remove_all(root);
}

// A trace with a file makes its log, and the log its string factory, under
// the trace's lock; a factory reads the ICU set-up under the set-up's lock.
// The set-up therefore traces nothing while it holds its lock, failures
// included, or a thread starting the trace and one installing a code page
// could deadlock. The thread sanitizer reports the two orders even when the
// threads do not meet, as here.
TEST(StringFactory, IcuSetUpTracesOnlyAfterItsLockIsLetGo)
{
    const char *tmp = getenv("TMPDIR");
    // The process number keeps test runs going on at the same time from sharing one log file.
    const std::string traceFile = std::string(tmp && *tmp ? tmp : "/tmp") + "/strutil-order-" +
                                  std::to_string(getpid()) + ".trc";
    // No set-up has a folder for it, or its name is no file name: it fails either way.
    Str dots(Utf8("/tmp/.."));
    // Held by pointer because the capture is built on another thread and has to keep its address
    // after that thread ends.
    std::unique_ptr<TraceCapture> trace;
    std::thread starting([&] { trace.reset(new TraceCapture(traceFile.c_str())); });
    // Joined before the second thread starts, so the two lock orders occur one after the other and
    // the test can't hang.
    starting.join();
    RC installed = RC_SUCCESS;
    std::thread installing([&] { installed = StringInstallCodePageFile(nullptr, dots); });
    installing.join();
    // Which of the two codes appears depends on whether a set-up is active when the test runs.
    EXPECT_TRUE(installed == RC_INVALID_CONTEXT || installed == RC_INVALID_PARAMETER) << installed;
    EXPECT_TRUE(trace->Contains("Encountered error")) << "the failure is still traced";
    // Ends the trace before its file is removed.
    trace.reset();
    std::filesystem::remove(traceFile);
}

// Two threads convert through the default factory at once: the converters it
// shares must never be used by both at the same time.
TEST(StringFactory, DefaultFactoryConvertsCorrectlyFromTwoThreads)
{
    struct Sample {
        const char *encoding;
        std::string bytes;
        const char *utf8;
    };
    // Long enough texts that the two threads' conversions overlap.
    auto repeat = [](const char *text) {
        std::string result;
        for (int count = 0; count < 200; count++) result += text;
        return result;
    };
    // The samples keep pointers into these strings, so the array must outlive both threads.
    const std::string utf8[] = {repeat("Caf\xC3\xA9 \xE2\x82\xAC "), repeat("\xE3\x82\xA2\xE6\xBC\xA2 "),
                                repeat("Hello ")};
    const Sample samples[] = {
        {"windows-1252", repeat("Caf\xE9 \x80 "), utf8[0].c_str()},
        {"Shift_JIS", repeat("\x83\x41\x8A\xBF "), utf8[1].c_str()},
        {"IBM037", repeat("\xC8\x85\x93\x93\x96\x40"), utf8[2].c_str()},
    };
    // The workers just count failures, and the total is checked once on the main thread after both
    // have finished.
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    auto work = [&](int offset) {
        // A starting gate: each thread reports in and waits until both have. The number waited for
        // must match the number of threads started, or they would wait for ever.
        ready++;
        while (ready.load() < 2) std::this_thread::yield();
        for (int round = 0; round < 1500; round++) {
            // The offset keeps the threads on neighbouring samples: in round 0 one takes
            // windows-1252 and the other Shift_JIS, and they keep changing places after that.
            const Sample &sample = samples[(round + offset) % 3];
            HSTRING string = nullptr;
            if (StringCreateFromCodepageStringWithLength(&string, nullptr, sample.encoding, sample.bytes.data(),
                                                         sample.bytes.size()) != RC_SUCCESS) {
                failures++;
                continue;
            }
            const char *utf8 = nullptr;
            const char *back = nullptr;
            size_t length = 0;
            if (StringQueryUTF8String(string, &utf8) != RC_SUCCESS || strcmp(utf8, sample.utf8) != 0) failures++;
            // Puts a second encoding between setting the text and reading it back. Only the return
            // code is checked, because not every sample has to fit into Shift_JIS.
            if (StringQueryCodepageString(string, "Shift_JIS", &back, &length) != RC_SUCCESS) failures++;
            // The bytes are compared only if the query succeeded; otherwise `back` could be null.
            if (StringQueryCodepageString(string, sample.encoding, &back, &length) != RC_SUCCESS ||
                std::string(back, length) != sample.bytes)
                failures++;
            StringDestroy(string);

            DYNAMIC_ARRAY input = Bytes(sample.bytes), output, again;
            DynamicArrayInit(&output, 1);
            DynamicArrayInit(&again, 1);
            // Thread 0 converts from UTF-8 to the sample's encoding, thread 1 the other way.
            const char *from = offset ? sample.encoding : "UTF-8";
            const char *to = offset ? "UTF-8" : sample.encoding;
            // Opposite directions on the two threads lock the same two converters.
            if (offset) {
                if (StringFactoryConvert(nullptr, to, &output, from, &input) != RC_SUCCESS) failures++;
            } else {
                DYNAMIC_ARRAY text = Bytes(sample.utf8);
                if (StringFactoryConvert(nullptr, to, &output, from, &text) != RC_SUCCESS) failures++;
                DynamicArrayRelease(&text);
            }
            DynamicArrayRelease(&input);
            DynamicArrayRelease(&output);
            DynamicArrayRelease(&again);
        }
    };
    // The argument is both the thread's sample offset and, as zero or not, its direction of
    // conversion. Both threads are joined before the locals they use by reference go away.
    std::thread gui(work, 0), mapping(work, 1);
    gui.join();
    mapping.join();
    EXPECT_EQ(0, failures.load());
}

// ---------------------------------------------------------------- utilities

TEST(StringUtilities, TextTests)
{
    const char *truths[] = {"TRUE", "true", "YES", "yes"};
    for (const char *text : truths) EXPECT_TRUE(StringToBool(text)) << text;
    // Only all-capital or all-small spellings count as true: mixed case, a leading space, "1" and
    // null are false.
    const char *falsehoods[] = {"True", " yes", "1", "", nullptr};
    for (const char *text : falsehoods) EXPECT_FALSE(StringToBool(text)) << (text ? text : "null");
    EXPECT_STREQ("yes", StringYesNo(true));
    EXPECT_STREQ("no", StringYesNo(false));

    struct Version {
        const char *a;
        const char *b;
        int result;
    };
    // The result is the difference of the first parts that are unequal: for "1.2" and "1.10" that
    // is 2 - 10 = -8, so parts compare as numbers and not as text. A missing part counts as 0,
    // which makes "1" equal to "1.0", and null equals "0".
    const Version versions[] = {{"1.2", "1.10", -8}, {"2", "1.99", 1}, {"1", "1.0", 0},
                                {"1.0.1", "1", 1},   {nullptr, "0", 0}, {"1.17", "1.17", 0}};
    for (const Version &v : versions) {
        SCOPED_TRACE(std::string(v.a ? v.a : "null") + " vs " + v.b);
        EXPECT_EQ(v.result, StringCompareVersions(v.a, v.b));
    }

    Str hex(Latin1("09afAF")), notHex(Latin1("0x1")), empty(Latin1(""));
    EXPECT_TRUE(StringIsHexString(hex));
    // The 'x' of a "0x" prefix is not a hex digit, so prefixed numbers are refused.
    EXPECT_FALSE(StringIsHexString(notHex));
    EXPECT_TRUE(StringIsHexString(empty));
    {
        TraceCapture trace;
        // Null passes the test like empty text, but leaves a message. A caller that needs at least
        // one digit has to check for that itself.
        EXPECT_TRUE(StringIsHexString(nullptr));
        EXPECT_TRUE(trace.Contains("String is empty - can't check for hex chars"));
    }

    Str name(Utf8("archive.tar.gz"));
    EXPECT_TRUE(StringHasPrefix(name, "arch"));
    EXPECT_FALSE(StringHasPrefix(name, "tar"));
    EXPECT_TRUE(StringHasSuffix(name, ".gz"));
    // A suffix longer than the text must give false without reading before the start of the text.
    EXPECT_FALSE(StringHasSuffix(name, "archive.tar.gz.bak"));
    EXPECT_FALSE(StringHasSuffix(name, nullptr));

    Str spaced(Utf8("na\xC3\xAFve text here"));
    char *copy = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCopyUTF8Underscored(spaced, &copy));
    EXPECT_STREQ("na\xC3\xAFve_text_here", copy);
    // The copy is separate memory that the caller has to release. Only the spaces were replaced;
    // the two-byte letter came through whole.
    MemoryFree(copy);
    EXPECT_EQ(RC_INVALID_PARAMETER, StringCopyUTF8Underscored(nullptr, &copy));
}

TEST(StringUtilities, FormatBinary)
{
    struct Case {
        unsigned bits;
        uint64_t value;
        const char *expected;
    };
    // A width of 0 lets the value choose: 0x1234 needs 13 digits and gets 16, and 0 gets 8. A
    // fixed width takes the lowest bits, so 3 with one bit is "1".
    const Case cases[] = {
        {4, 5, "0101"},
        {0, 0x1234, "0001001000110100"},
        {0, 0, "00000000"},
        {1, 3, "1"},
        {0, 0x8000000000000000ull, "1000000000000000000000000000000000000000000000000000000000000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        char buffer[80];
        ASSERT_EQ(RC_SUCCESS, StringFormatBinary(buffer, sizeof buffer, c.bits, c.value));
        EXPECT_STREQ(c.expected, buffer);
    }
    TraceCapture trace;
    // Exactly 64 digits and the terminator. The requested 70 is reduced to 64 with a message, and
    // the call still succeeds.
    char buffer[65];
    ASSERT_EQ(RC_SUCCESS, StringFormatBinary(buffer, sizeof buffer, 70, 1));
    EXPECT_EQ(64u, strlen(buffer));
    EXPECT_TRUE(trace.Contains("Format binary requested with more than 64 bit"));
    char small[4];
    // Eight digits and a terminator don't fit into four bytes, so the call refuses instead of
    // cutting the number short.
    EXPECT_EQ(RC_BUFFER_TOO_SMALL, StringFormatBinary(small, sizeof small, 8, 1)) << "never writes past the buffer";
}

TEST(StringUtilities, Utf8ByteTests)
{
    EXPECT_TRUE(Utf8IsSingleByte(0x7F));
    EXPECT_FALSE(Utf8IsSingleByte(0x80));
    // Lead bytes run from C2 to F4. C0 and C1 could only start overlong forms, and F5 and above
    // would lie beyond U+10FFFF.
    EXPECT_TRUE(Utf8IsLeadByte(0xC2));
    EXPECT_TRUE(Utf8IsLeadByte(0xF4));
    EXPECT_FALSE(Utf8IsLeadByte(0xC1));
    EXPECT_FALSE(Utf8IsLeadByte(0xF5));
    EXPECT_TRUE(Utf8IsTrailByte(0xBF));
    EXPECT_FALSE(Utf8IsTrailByte(0xC0));

    struct Case {
        const char *bytes;
        int length;
        int expected;
    };
    // The length returned is that of a complete, valid character, and 0 means there is none at the
    // start of the bytes. ED A0 80 has the right shape but encodes D800, and C0 AF is a two-byte
    // form of '/'.
    const Case cases[] = {
        {"a", 1, 1},     {"\xC3\xA9", 2, 2}, {"\xE2\x82\xAC", 3, 3}, {"\xF0\x9F\x98\x80", 4, 4},
        {"\xED\xA0\x80", 3, 0},  // surrogate code point
        {"\xC3", 1, 0},          // cut short
        {"\x80", 1, 0},          // trail byte alone
        {"\xC0\xAF", 2, 0},      // overlong
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.expected, Utf8CharLength((const uint8_t *)c.bytes, c.length));
    }
}

TEST(StringUtilities, CharsetDetectorRanksCandidates)
{
    HCHARSETDETECTOR detector = nullptr;
    ASSERT_EQ(RC_SUCCESS, CharsetDetectorCreate(&detector));
    // A pointer that is never followed: the query before any detection must overwrite it with null
    // and still succeed.
    CHARSET_MATCH *best = reinterpret_cast<CHARSET_MATCH *>(1);
    ASSERT_EQ(RC_SUCCESS, CharsetDetectorQueryBestMatch(detector, &best));
    EXPECT_EQ(nullptr, best);

    std::string japanese;
    // Nine characters of three bytes, repeated to 540 bytes, give the detector enough text for a
    // confident result.
    for (int repeat = 0; repeat < 20; repeat++)
        japanese += "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82";
    ASSERT_EQ(RC_SUCCESS, CharsetDetectorDetect(detector, japanese.data(), (int)japanese.size()));
    ASSERT_EQ(RC_SUCCESS, CharsetDetectorQueryBestMatch(detector, &best));
    ASSERT_NE(nullptr, best);
    EXPECT_STREQ("UTF-8", best->encoding);
    EXPECT_GT(best->confidence, 50.0f);
    float confidence = -1;
    ASSERT_EQ(RC_SUCCESS, CharsetDetectorQueryConfidence(detector, "UTF-8", &confidence));
    EXPECT_EQ(best->confidence, confidence);
    // A charset that is not among the candidates has confidence 0, and asking for it is not an
    // error.
    ASSERT_EQ(RC_SUCCESS, CharsetDetectorQueryConfidence(detector, "no-such-charset", &confidence));
    EXPECT_EQ(0.0f, confidence);

    // The literal is broken before the 'e', which would otherwise be read as part of the hex
    // escape.
    const std::string french = "Le caf\xE9 est tr\xE8s bon et la cr\xE8me br\xFBl\xE9""e aussi, d\xE9j\xE0 vu.";
    ASSERT_EQ(RC_SUCCESS, CharsetDetectorDetect(detector, french.data(), (int)french.size()));
    // Queried afresh after the new detection, since the earlier match described other data.
    ASSERT_EQ(RC_SUCCESS, CharsetDetectorQueryBestMatch(detector, &best));
    ASSERT_NE(nullptr, best);
    // Several Western single-byte charsets share these accented letters, so any name from those
    // families is accepted.
    EXPECT_TRUE(strncmp(best->encoding, "ISO-8859", 8) == 0 || strncmp(best->encoding, "windows-125", 11) == 0 ||
                strncmp(best->encoding, "ISO_8859", 8) == 0)
        << best->encoding;
    EXPECT_EQ(RC_INVALID_PARAMETER, CharsetDetectorDetect(detector, nullptr, 4));
    EXPECT_EQ(RC_SUCCESS, CharsetDetectorDestroy(detector));
}

}  // namespace
