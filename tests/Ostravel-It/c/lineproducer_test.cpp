/*
 * Tests the line producer, which turns a byte array into hex dump lines: an offset column, one
 * cell per byte and a text column decoded from the bytes. A fixture builds string factory, byte
 * array and producer, and the tests change settings on the producer and query lines by index. The
 * queries give the characters, the state of each cell and the byte range behind each text
 * position. Further tests map byte ranges to character segments and follow the change callbacks,
 * which also fire when an append widens the offset column.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytearray.h"
#include "lineproducersimple.h"
#include "strutil.h"

namespace {

// A simple producer over a memory byte array.
struct Producer {
    HSTRINGFACTORY factory = nullptr;
    HBYTEARRAY array = nullptr;
    HLINEPRODUCER producer = nullptr;

    // A null encoding leaves the producer's default, under which the tests see one character per
    // byte. With empty bytes nothing is appended, so the array has no storage at all.
    explicit Producer(const std::string &bytes, int32 bytesPerLine = 16, const char *encoding = nullptr)
    {
        EXPECT_EQ(RC_SUCCESS, StringFactoryCreate(&factory, nullptr, 0));
        EXPECT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
        if (!bytes.empty()) Append(bytes);
        EXPECT_EQ(RC_SUCCESS, LineProducerSimpleCreate(&producer, array, factory));
        EXPECT_EQ(RC_SUCCESS, LineProducerSetBytesPerLine(producer, bytesPerLine));
        if (encoding) {
            EXPECT_EQ(RC_SUCCESS, LineProducerSetEncoding(producer, encoding));
        }
    }
    // Goes in the reverse order of creation, because the producer was created on the array and the
    // factory.
    ~Producer()
    {
        EXPECT_EQ(RC_SUCCESS, LineProducerDestroy(producer));
        EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
        EXPECT_EQ(RC_SUCCESS, StringFactoryDestroy(factory));
    }
    // The local storage handle is given up right after the append, so the array has to keep its
    // own hold on the storage. ASSERT is possible here because the method returns void.
    void Append(const std::string &bytes)
    {
        HBYTESTORAGE storage = nullptr;
        ASSERT_EQ(RC_SUCCESS, ByteStorageCreateFromMemory(&storage, (const uint8 *)bytes.data(), bytes.size(), false));
        ASSERT_EQ(RC_SUCCESS, ByteArrayAppend(array, storage));
        ASSERT_EQ(RC_SUCCESS, ByteStorageDestroy(storage));
    }
    // The line is not freed by the tests. They fetch it again after asking for another line or
    // changing a setting, rather than keep the old pointer.
    LINE_DATA *Line(int64 index)
    {
        LINE_DATA *line = nullptr;
        EXPECT_EQ(RC_SUCCESS, LineProducerQueryLine(producer, index, &line, nullptr));
        return line;
    }
    // Gives the whole line: offset, byte cells and text. TextColumn gives only the last part,
    // through the view that the query fills.
    std::u16string Text(int64 index)
    {
        LINE_DATA *line = Line(index);
        if (!line) return u"";
        return std::u16string((const char16_t *)line->chars.data, line->chars.count);
    }
    std::u16string TextColumn(int64 index)
    {
        LINE_DATA *line = nullptr;
        DYNAMIC_ARRAY view;
        EXPECT_EQ(RC_SUCCESS, LineProducerQueryLine(producer, index, &line, &view));
        return std::u16string((const char16_t *)view.data, view.count);
    }
};

std::vector<int32> States(const DYNAMIC_ARRAY &array)
{
    return std::vector<int32>((const int32 *)array.data, (const int32 *)array.data + array.count);
}

// Writes one "position+length" per text position, so a character of three bytes at 2 shows as 2+3.
std::string Ranges(const LINE_DATA *line)
{
    std::string out;
    const BYTEARRAYRANGE *ranges = (const BYTEARRAYRANGE *)line->textRanges.data;
    for (uint64 i = 0; i < line->textRanges.count; i++)
        out += std::to_string(ranges[i].position) + "+" + std::to_string(ranges[i].length) + " ";
    return out;
}

TEST(LineProducer, OffsetColumnFormats)
{
    struct Case {
        const char *name;
        LINE_NUMBER_FORMAT format;
        bool prefix;
        size_t length;
        int64 line;
        const char16_t *offset;
        int32 width;
    };
    // The width follows from the array length, not from the line asked for, and leaves out the
    // blank after the column. 256 is 100 in hexadecimal, so three digits and "0x" make 5; in octal
    // it is 400, so three digits and a backslash make 4. Decimal offsets and line numbers get no
    // prefix even when it is on. For line numbers 1000 / 16 is 62, hence two digits.
    const Case cases[] = {
        {"hexadecimal with prefix, digits of 256", LINE_NUMBER_FORMAT_HEXADECIMAL, true, 256, 1, u"0x010 ", 5},
        {"hexadecimal without prefix", LINE_NUMBER_FORMAT_HEXADECIMAL, false, 256, 15, u"0F0 ", 3},
        {"hexadecimal one digit", LINE_NUMBER_FORMAT_HEXADECIMAL, true, 15, 0, u"0x0 ", 3},
        {"decimal", LINE_NUMBER_FORMAT_DECIMAL, true, 1000, 2, u"0032 ", 4},
        {"octal with prefix", LINE_NUMBER_FORMAT_OCTAL, true, 256, 1, u"\\020 ", 4},
        {"octal without prefix", LINE_NUMBER_FORMAT_OCTAL, false, 256, 1, u"020 ", 3},
        {"line numbers: digits of 1000 / 16", LINE_NUMBER_FORMAT_LINE_NUMBER, true, 1000, 0, u"00 ", 2},
        {"line numbers", LINE_NUMBER_FORMAT_LINE_NUMBER, false, 1000, 61, u"61 ", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Producer p(std::string(c.length, 'x'));
        ASSERT_EQ(RC_SUCCESS, LineProducerSetLineNumberFormat(p.producer, c.format));
        ASSERT_EQ(RC_SUCCESS, LineProducerSetDisplayPrefix(p.producer, c.prefix));
        int32 width = 0;
        ASSERT_EQ(RC_SUCCESS, LineProducerQueryOffsetWidth(p.producer, &width));
        EXPECT_EQ(c.width, width);
        std::u16string offset(c.offset);
        EXPECT_EQ(offset, p.Text(c.line).substr(0, offset.size()));
        // Before the text come the offset with its blank, 16 cells of three characters and one
        // more blank. In the first case that is 6 + 48 + 1 = 55.
        EXPECT_EQ((int32)offset.size(), p.Line(c.line)->textStart - 3 * 16 - 1);
    }
}

TEST(LineProducer, EmptyArrayHasNoLines)
{
    Producer p("");
    int64 count = -1;
    ASSERT_EQ(RC_SUCCESS, LineProducerQueryLineCount(p.producer, &count));
    EXPECT_EQ(0, count);
    int32 width = 0;
    ASSERT_EQ(RC_SUCCESS, LineProducerQueryOffsetWidth(p.producer, &width));
    EXPECT_EQ(3, width);  // "0x" and one digit; with the blank the column is 4 wide
    EXPECT_EQ(u"0x0 " + std::u16string(16 * 3 + 1 + 16, u' '), p.Text(0));
}

TEST(LineProducer, SingleByteLinesWithPadding)
{
    // The explicit length 10 keeps the zero byte, which would otherwise end the string. The
    // literal is split after 7F because A to D are hex digits too.
    Producer p(std::string("Hi\0\x7F" "ABCD" "EF", 10), 8);
    int64 count = 0;
    ASSERT_EQ(RC_SUCCESS, LineProducerQueryLineCount(p.producer, &count));
    EXPECT_EQ(2, count);
    EXPECT_EQ(u"0x0 48 69 00 7F 41 42 43 44  Hi..ABCD", p.Text(0));
    EXPECT_EQ(u"0x8 45 46                    EF      ", p.Text(1));
    LINE_DATA *line = p.Line(1);
    EXPECT_EQ(2, line->byteCount);
    EXPECT_EQ(8u, line->linePosition);
    // Bytes 8 and 9 fill two cells; the six cells without data have state 7.
    EXPECT_EQ((std::vector<int32>{1, 1, 7, 7, 7, 7, 7, 7}), States(line->cellStates));
    EXPECT_EQ(States(line->cellStates), States(line->textStates));
    // The ranges run on by position past the end of the data, which stops at 10.
    EXPECT_EQ("8+1 9+1 10+1 11+1 12+1 13+1 14+1 15+1 ", Ranges(line));

    ASSERT_EQ(RC_SUCCESS, LineProducerSetPlaceholder(p.producer, '_'));
    EXPECT_EQ(u"Hi__ABCD", p.TextColumn(0));
}

TEST(LineProducer, Utf8CharacterAcrossLineStart)
{
    // 'a' 'b' then the euro sign (E2 82 AC) starting two bytes before line 1.
    Producer p("ab\xE2\x82\xAC" "cde", 4, "UTF-8");
    EXPECT_EQ(u"ab\u20AC ", p.TextColumn(0));
    LINE_DATA *line = p.Line(0);
    EXPECT_EQ("0+1 1+1 2+3 2+3 ", Ranges(line));
    EXPECT_EQ((std::vector<int32>{1, 1, 1, 7}), States(line->textStates));

    EXPECT_EQ(u"cde ", p.TextColumn(1));
    line = p.Line(1);
    // A UTF-8 character has at most four bytes, so one that reaches into this line can start no
    // more than three bytes before it.
    EXPECT_EQ(3, line->leadIn);
    EXPECT_EQ("5+1 6+1 7+1 7+1 ", Ranges(line));
    // The first cell is the last byte of the euro sign. It counts as valid here because it is
    // decoded together with the bytes before the line.
    EXPECT_EQ((std::vector<int32>{1, 1, 1, 1}), States(line->cellStates));
}

TEST(LineProducer, InvalidUtf8IsMarkedWhileHighlighting)
{
    // FF never occurs in UTF-8. It shows as the placeholder either way; only the states change,
    // from 1 to 2, once highlighting is on.
    Producer p("a\xFF" "bc", 4, "UTF-8");
    EXPECT_EQ(u"a.bc", p.TextColumn(0));
    EXPECT_EQ((std::vector<int32>{1, 1, 1, 1}), States(p.Line(0)->cellStates));
    ASSERT_EQ(RC_SUCCESS, LineProducerSetHighlightInvalid(p.producer, true));
    LINE_DATA *line = p.Line(0);
    EXPECT_EQ((std::vector<int32>{1, 2, 1, 1}), States(line->cellStates));
    EXPECT_EQ((std::vector<int32>{1, 2, 1, 1}), States(line->textStates));
}

TEST(LineProducer, Utf16WithOddBytesPerLine)
{
    Producer p(std::string("A\0B\0C\0D\0", 8), 3, "UTF-16LE");
    EXPECT_EQ(u"AB ", p.TextColumn(0));
    EXPECT_EQ(u"C  ", p.TextColumn(1));  // its first byte finishes 'B'
    EXPECT_EQ("4+2 4+2 4+2 ", Ranges(p.Line(1)));
    EXPECT_EQ(u"D ", p.TextColumn(2));
    EXPECT_EQ(u"0x6 44 00     D ", p.Text(2));
}

TEST(LineProducer, RangeSegmentsSplitPartialCharacters)
{
    // "a€b€c": € at 1..3 and 5..7.
    Producer p("a\xE2\x82\xAC" "b\xE2\x82\xAC" "c", 16, "UTF-8");
    struct Case {
        const char *name;
        BYTEARRAYRANGE range;
        const char *segments;  // first-last:complete per segment
    };
    // A range that cuts a character gives that character its own incomplete segment. For {2, 5},
    // bytes 2..6, the first euro sign lacks byte 1 and the second lacks byte 7, with the whole b
    // between them.
    const Case cases[] = {
        {"inside one character", {2, 1}, "1-1:0 "},
        {"whole characters", {1, 4}, "1-2:1 "},
        {"partial, run, partial", {2, 5}, "1-1:0 2-2:1 3-3:0 "},
        {"partial then whole", {3, 5}, "1-1:0 2-3:1 "},
        {"whole then partial", {0, 6}, "0-2:1 3-3:0 "},
        {"one whole byte", {4, 1}, "2-2:1 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Three are enough: a cut character at the start, a run of whole ones and a cut one at the
        // end.
        LINE_SEGMENT segments[3];
        int32 count = 0;
        ASSERT_EQ(RC_SUCCESS, LineProducerQueryRangeSegments(p.producer, &c.range, segments, &count));
        std::string out;
        for (int32 i = 0; i < count; i++) {
            EXPECT_EQ(0, segments[i].firstLine);
            EXPECT_EQ(9u, segments[i].firstText.count);  // five characters, blanks to the byte count
            out += std::to_string(segments[i].firstChar) + "-" + std::to_string(segments[i].lastChar) + ":" +
                   (segments[i].complete ? "1 " : "0 ");
            // The caller owns both texts of each returned segment and has to release them, even
            // when the segment lies on one line.
            DynamicArrayRelease(&segments[i].firstText);
            DynamicArrayRelease(&segments[i].lastText);
        }
        EXPECT_EQ(c.segments, out);
    }
}

TEST(LineProducer, RangeSegmentsOverSeveralLines)
{
    Producer p(std::string(64, 'x'), 16);
    const BYTEARRAYRANGE range = {5, 40};
    LINE_SEGMENT segments[3];
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, LineProducerQueryRangeSegments(p.producer, &range, segments, &count));
    ASSERT_EQ(1, count);
    EXPECT_TRUE(segments[0].complete);
    EXPECT_EQ(0, segments[0].firstLine);
    EXPECT_EQ(5, segments[0].firstChar);
    EXPECT_EQ(2, segments[0].lastLine);
    EXPECT_EQ(12, segments[0].lastChar);
    DynamicArrayRelease(&segments[0].firstText);
    DynamicArrayRelease(&segments[0].lastText);
}

// What one listener was told, and the code it returns, which lets a test make it fail.
struct Heard {
    std::vector<LINEPRODUCER_CHANGE> kinds;
    RC answer = RC_SUCCESS;
};

RC Listen(HLINEPRODUCER, void *userData, LINEPRODUCER_CHANGE kind)
{
    Heard *heard = (Heard *)userData;
    heard->kinds.push_back(kind);
    return heard->answer;
}

TEST(LineProducer, ChangesAreNotifiedOnce)
{
    Producer p(std::string(15, 'x'));
    Heard heard;
    ASSERT_EQ(RC_SUCCESS, LineProducerAddChangeCallback(p.producer, Listen, &heard));
    // The second round sets the same values again and must add nothing: six setters give six
    // notifications in all.
    for (int twice = 0; twice < 2; twice++) {
        ASSERT_EQ(RC_SUCCESS, LineProducerSetBytesPerLine(p.producer, 8));
        ASSERT_EQ(RC_SUCCESS, LineProducerSetEncoding(p.producer, "UTF-8"));
        ASSERT_EQ(RC_SUCCESS, LineProducerSetPlaceholder(p.producer, '?'));
        ASSERT_EQ(RC_SUCCESS, LineProducerSetDisplayPrefix(p.producer, false));
        ASSERT_EQ(RC_SUCCESS, LineProducerSetLineNumberFormat(p.producer, LINE_NUMBER_FORMAT_DECIMAL));
        ASSERT_EQ(RC_SUCCESS, LineProducerSetDisplayText(p.producer, false));
    }
    // Prefix off: width 3 -> 1; decimal: digits of 15 -> 2.
    EXPECT_EQ((std::vector<LINEPRODUCER_CHANGE>{2, 5, 5, 4, 4, 2}), heard.kinds);

    heard.kinds.clear();
    // No setter is called here: the producer has to notice the growth of the array itself, and it
    // notifies only when the offset width changes.
    p.Append("x");  // 16 bytes: still two decimal digits
    EXPECT_TRUE(heard.kinds.empty());
    p.Append(std::string(84, 'x'));  // 100 bytes: three
    EXPECT_EQ((std::vector<LINEPRODUCER_CHANGE>{4}), heard.kinds);

    heard.kinds.clear();
    heard.answer = RC_INVALID_CONTEXT;
    Heard second;
    // Registered after heard, so it is called later. The setter returns the code of the listener
    // that failed.
    ASSERT_EQ(RC_SUCCESS, LineProducerAddChangeCallback(p.producer, Listen, &second));
    EXPECT_EQ(RC_INVALID_CONTEXT, LineProducerSetPlaceholder(p.producer, '.'));
    EXPECT_EQ(1u, heard.kinds.size());
    EXPECT_TRUE(second.kinds.empty());  // the failure ended the notification
    // A callback is identified by function and user data together, so second stays registered with
    // the same function.
    ASSERT_EQ(RC_SUCCESS, LineProducerRemoveChangeCallback(p.producer, Listen, &heard));
    ASSERT_EQ(RC_SUCCESS, LineProducerRemoveChangeCallback(p.producer, Listen, &heard));  // absent: no error
    // Differs from both earlier placeholders, so it is a change whether or not the failed call
    // kept its value.
    ASSERT_EQ(RC_SUCCESS, LineProducerSetPlaceholder(p.producer, '*'));
    EXPECT_EQ(1u, second.kinds.size());
}

TEST(LineProducer, BadSettingsAndHandles)
{
    EXPECT_EQ(RC_INVALID_PARAMETER, LineProducerSetBytesPerLine(nullptr, 4));
    int64 count = 0;
    EXPECT_EQ(RC_INVALID_PARAMETER, LineProducerQueryLineCount(nullptr, &count));

    Producer p(std::string(40, 'x'));
    // At three characters per byte such a line would need 3221225472 characters, more than an
    // int32 holds.
    EXPECT_EQ(RC_INVALID_PARAMETER, LineProducerSetBytesPerLine(p.producer, 1 << 30));
    EXPECT_EQ(RC_OPEN_ICU_CONVERTER, LineProducerSetEncoding(p.producer, "no-such-encoding"));
    // Zero is accepted as a setting, but there are then no lines and the line and segment queries
    // are refused.
    ASSERT_EQ(RC_SUCCESS, LineProducerSetBytesPerLine(p.producer, 0));
    ASSERT_EQ(RC_SUCCESS, LineProducerQueryLineCount(p.producer, &count));
    EXPECT_EQ(0, count);
    LINE_DATA *line = nullptr;
    EXPECT_EQ(RC_INVALID_CONTEXT, LineProducerQueryLine(p.producer, 0, &line, nullptr));
    LINE_SEGMENT segments[3];
    int32 segmentCount = 0;
    const BYTEARRAYRANGE range = {0, 4};
    EXPECT_EQ(RC_INVALID_CONTEXT, LineProducerQueryRangeSegments(p.producer, &range, segments, &segmentCount));

    // A line beyond the data shows the last byte's line start clipped to nothing.
    ASSERT_EQ(RC_SUCCESS, LineProducerSetBytesPerLine(p.producer, 16));
    BYTEARRAYRANGE lineRange;
    int32 bytes = -1;
    ASSERT_EQ(RC_SUCCESS, LineProducerQueryLineRange(p.producer, 1000, &lineRange, &bytes));
    EXPECT_EQ(39u, lineRange.position);
    EXPECT_EQ(1, bytes);
    EXPECT_EQ(RC_INVALID_PARAMETER, LineProducerQueryLine(p.producer, -1, &line, nullptr));
}

TEST(LineProducer, ReferencesKeepItAlive)
{
    Producer p("abc");
    HLINEPRODUCER second = nullptr;
    // Both handles are given to LineProducerDestroy, second here and the first one in the
    // fixture's destructor, so the producer must survive the first call.
    ASSERT_EQ(RC_SUCCESS, LineProducerCreateReference(&second, p.producer));
    ASSERT_EQ(RC_SUCCESS, LineProducerDestroy(second));
    EXPECT_EQ(u"abc", p.TextColumn(0).substr(0, 3));
}

}  // namespace
