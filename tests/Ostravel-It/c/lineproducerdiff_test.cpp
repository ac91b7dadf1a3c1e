// Comparison line producer: cell states, hex cells and blank lines of both
// sides of a comparison.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "difffixture.h"
#include "lineproducerdiff.h"
#include "strutil.h"

namespace {

// Both sides' producers over one layout of a hand-made result.
struct Sides
{
    HSTRINGFACTORY factory = nullptr;
    HBYTEARRAY arrays[2] = {nullptr, nullptr};
    HDIFF diff = nullptr;
    // Both producers are created on this one layout, with side 0 for the reference and side 1 for
    // the candidate, so a setting kept in the layout reaches both.
    HDIFFLINE layout = nullptr;
    HLINEPRODUCER producers[2] = {nullptr, nullptr};

    // entries: {reference bytes, candidate bytes}, equal when candidate < 0.
    Sides(const std::string &reference, const std::string &candidate, const std::vector<std::pair<int, int>> &entries,
          int32 bytesPerLine)
    {
        EXPECT_EQ(RC_SUCCESS, StringFactoryCreate(&factory, nullptr, 0));
        arrays[0] = MakeArray(reference);
        arrays[1] = MakeArray(candidate);
        EXPECT_EQ(RC_SUCCESS, DiffCreate(&diff, nullptr));
        for (const auto &e : entries)
        {
            // Entry lengths are passed as eight times the byte count, so 10 bytes go in as 80. The
            // cast precedes the product, which keeps the multiplication in 64 bits.
            if (e.second < 0) {
                EXPECT_EQ(RC_SUCCESS, DiffAppendEqualEntry(diff, 8 * (uint64)e.first));
            } else {
                EXPECT_EQ(RC_SUCCESS, DiffAppendDifferenceEntry(diff, 8 * (uint64)e.first, 8 * (uint64)e.second));
            }
        }
        EXPECT_EQ(RC_SUCCESS, DiffLineCreate(&layout, diff));
        for (int side = 0; side < 2; side++) {
            EXPECT_EQ(RC_SUCCESS, LineProducerDiffCreate(&producers[side], arrays[side], factory, layout, side));
        }
        // The width is given to side 0 alone. Tests that read side 1 rely on it arriving there
        // through the shared layout.
        EXPECT_EQ(RC_SUCCESS, LineProducerSetBytesPerLine(producers[0], bytesPerLine));
    }
    ~Sides()
    {
        // Teardown runs against the order of construction: the producers go before the arrays,
        // layout and factory they were created with, and the layout before its diff.
        for (int side = 0; side < 2; side++)
        {
            EXPECT_EQ(RC_SUCCESS, LineProducerDestroy(producers[side]));
            EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(arrays[side]));
        }
        EXPECT_EQ(RC_SUCCESS, DiffLineDestroy(layout));
        EXPECT_EQ(RC_SUCCESS, DiffDestroy(diff));
        EXPECT_EQ(RC_SUCCESS, StringFactoryDestroy(factory));
    }

    // The cell states as one character each: = equal, x changed, + inserted, - deleted, . empty.
    std::string States(int side, int64 line)
    {
        LINE_DATA *data = nullptr;
        EXPECT_EQ(RC_SUCCESS, LineProducerQueryLine(producers[side], line, &data, nullptr));
        std::string out;
        // Each state value indexes the string, so 3 prints '=' and 7 prints '.'. Values 0 to 2
        // would show up as digits. The null check matters because a failed EXPECT does not stop
        // the function; the result is then an empty string.
        for (uint64 i = 0; data != nullptr && i < data->cellStates.count; i++)
            out += "012=x+-."[((const int32 *)data->cellStates.data)[i]];
        return out;
    }
    // Narrows the 16-bit characters to char one by one, which is enough for the ASCII text these
    // tests produce.
    std::string Text(int side, int64 line)
    {
        LINE_DATA *data = nullptr;
        EXPECT_EQ(RC_SUCCESS, LineProducerQueryLine(producers[side], line, &data, nullptr));
        std::string out;
        for (uint64 i = 0; data != nullptr && i < data->chars.count; i++)
            out += (char)((const uint16 *)data->chars.data)[i];
        return out;
    }
    int64 LineCount(int side)
    {
        int64 count = -1;
        EXPECT_EQ(RC_SUCCESS, LineProducerQueryLineCount(producers[side], &count));
        return count;
    }
};

}  // namespace

TEST(LineProducerDiff, InsertionPadsTheReferenceSide)
{
    // The layout holds 10 equal, 20 inserted and 10 equal cells, 40 in all, which at 16 per line
    // makes three lines. The inserted cells take up room on the reference side too, as empty ones.
    Sides s("ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJ" + std::string(20, 'z') + "KLMNOPQRST", {{10, -1}, {0, 20}, {10, -1}},
            16);
    int32 bytesPerLine = 0;
    ASSERT_EQ(RC_SUCCESS, LineProducerQueryBytesPerLine(s.producers[1], &bytesPerLine));
    EXPECT_EQ(16, bytesPerLine);  // the other side followed through the layout
    EXPECT_EQ(3, s.LineCount(0));
    EXPECT_EQ(3, s.LineCount(1));
    struct Case { int side; int64 line; const char *states; };
    const Case cases[] = {
        {0, 0, "==========......"}, {0, 1, "..............=="}, {0, 2, "========........"},
        {1, 0, "==========++++++"}, {1, 1, "++++++++++++++=="}, {1, 2, "========........"},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE("side " + std::to_string(c.side) + " line " + std::to_string(c.line));
        EXPECT_EQ(c.states, s.States(c.side, c.line));
    }
    // The two equal bytes at the end of line 1 of the reference are K and L.
    const std::string text = s.Text(0, 1);
    LINE_DATA *data = nullptr;
    ASSERT_EQ(RC_SUCCESS, LineProducerQueryLine(s.producers[0], 1, &data, nullptr));
    // Each hex cell takes three characters, two digits and a space, and one more character
    // separates the cells from the text column. Counting back from textStart spares the test from
    // knowing the width of the offset column.
    const int32 hexStart = data->textStart - 3 * 16 - 1;
    EXPECT_EQ(std::string(14 * 3, ' ') + "4B 4C ", text.substr(hexStart, 16 * 3));
    EXPECT_EQ((size_t)(data->textStart + 16), text.size());

    BYTEARRAYRANGE range = {};
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, LineProducerQueryLineRange(s.producers[0], 2, &range, &count));
    EXPECT_EQ(12u, range.position);
    EXPECT_EQ(8u, range.length);  // cut to the data's end
    EXPECT_EQ(8, count);
}

TEST(LineProducerDiff, DeletionAndChangeStates)
{
    // The cells are 2 equal, 20 deleted, 2 equal and 3 changed, 27 in all or four lines of 8. The
    // change is 3 bytes against 2 and takes the longer length, so the candidate's last line has
    // one more empty cell.
    Sides s("ab" + std::string(20, 'D') + "cdXYZ", "abcdQR", {{2, -1}, {20, 0}, {2, -1}, {3, 2}}, 8);
    EXPECT_EQ("==------", s.States(0, 0));
    EXPECT_EQ("==......", s.States(1, 0));
    EXPECT_EQ("--------", s.States(0, 1));
    EXPECT_EQ("........", s.States(1, 1));  // nothing of the candidate on this line
    EXPECT_EQ("------==", s.States(0, 2));
    EXPECT_EQ("xxx.....", s.States(0, 3));
    EXPECT_EQ("xx......", s.States(1, 3));

    LINE_DATA *data = nullptr;
    ASSERT_EQ(RC_SUCCESS, LineProducerQueryLine(s.producers[1], 1, &data, nullptr));
    EXPECT_FALSE(data->hasData);
    const std::string blank = s.Text(1, 1);
    EXPECT_EQ(std::string(blank.size(), ' '), blank);  // offset column, cells and text all blank
}

TEST(LineProducerDiff, EmptyResultAndUnsetWidth)
{
    // Without entries the layout has no lines, although both arrays hold three bytes: the line
    // count comes from the result and not from the data.
    Sides s("abc", "abd", {}, 16);
    EXPECT_EQ(0, s.LineCount(0));
    // A width of zero is accepted when set; the failure is expected from the query for a line.
    ASSERT_EQ(RC_SUCCESS, LineProducerSetBytesPerLine(s.producers[1], 0));
    LINE_DATA *data = nullptr;
    EXPECT_NE(RC_SUCCESS, LineProducerQueryLine(s.producers[1], 0, &data, nullptr));
}
