// Comparison line layout: the records of the display lines, checked against
// the tables and against a plain record-per-line layout.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "difffixture.h"
#include "kodiffline.h"

namespace {

// One display line: the byte positions in reference and candidate where it begins, the index of
// the entry it begins in, and how many columns of that entry lie on earlier lines.
struct Record { uint64 reference, candidate; uint32 entry; uint64 offset; };
bool operator==(const Record &a, const Record &b)
{
    return a.reference == b.reference && a.candidate == b.candidate && a.entry == b.entry && a.offset == b.offset;
}
std::ostream &operator<<(std::ostream &out, const Record &r)
{
    return out << "{" << r.reference << ", " << r.candidate << ", " << r.entry << ", " << r.offset << "}";
}

// An entry in bytes: equal when candidate < 0.
struct Entry { uint64 reference; int64 candidate; };

// Lengths go in as bits, hence the factor 8. The caller owns the returned result and destroys it.
HDIFF MakeResult(const std::vector<Entry> &entries)
{
    HDIFF diff = nullptr;
    EXPECT_EQ(RC_SUCCESS, DiffCreate(&diff, nullptr));
    for (const Entry &e : entries)
    {
        // The sign has to be tested before the cast below, which would turn the marker -1 into a
        // huge length.
        if (e.candidate < 0) {
            EXPECT_EQ(RC_SUCCESS, DiffAppendEqualEntry(diff, 8 * e.reference));
        } else {
            EXPECT_EQ(RC_SUCCESS, DiffAppendDifferenceEntry(diff, 8 * e.reference, 8 * (uint64)e.candidate));
        }
    }
    return diff;
}

// Asks for both sides of each line; entry index and offset are taken from side 0 alone. With no
// lines the count is 0 and the vector stays empty.
std::vector<Record> Records(HDIFFLINE layout)
{
    uint64 count = 0;
    EXPECT_EQ(RC_SUCCESS, DiffLineQueryLineCount(layout, &count));
    std::vector<Record> records;
    for (uint64 line = 0; line < count; line++)
    {
        Record r = {};
        uint64 candidate = 0;
        EXPECT_EQ(RC_SUCCESS, DiffLineQueryLine(layout, line, 0, &r.reference, &r.entry, &r.offset));
        EXPECT_EQ(RC_SUCCESS, DiffLineQueryLine(layout, line, 1, &candidate, nullptr, nullptr));
        r.candidate = candidate;
        records.push_back(r);
    }
    return records;
}

// The layout as a table with a record per line, step by step.
std::vector<Record> PlainLayout(const std::vector<Entry> &entries, uint64 B)
{
    std::vector<Record> records;
    // No entries means no lines, while a single empty difference still gets the first line.
    if (B < 1 || entries.empty())
        return records;
    records.push_back({0, 0, 0, 0});
    // c and d are the positions reached in reference and candidate, used the columns taken on the
    // current line.
    uint64 c = 0, d = 0, used = 0;
    for (uint32 i = 0; i < entries.size(); i++)
    {
        uint64 r = entries[i].reference, k = entries[i].candidate < 0 ? r : (uint64)entries[i].candidate;
        // The longer side decides how many columns an entry fills. off starts at room because the
        // first break inside the entry comes after that many of its columns.
        uint64 span = std::max(r, k), room = B - used, off = room;
        while (span > 0)
        {
            // An entry that ends exactly at the line end opens no line; the next entry with a
            // length does. For 16 and 16 at B = 16 the second finds room 0 and records {16, 16, 1,
            // 0}. An empty entry skips the loop, so it opens no line either.
            if (span <= room)
            {
                used += span; c += r; d += k; span = 0;
            }
            else
            {
                // The shorter side runs out first and then stands still: entry 30/2 after 4 equal
                // bytes has room 12, takes 12 and 2 to reach {16, 6, 1, 12}, then 16 and 0 to
                // reach {32, 6, 1, 28}.
                const uint64 a = std::min(room, r), b = std::min(room, k);
                c += a; r -= a; d += b; k -= b;
                records.push_back({c, d, i, off});
                span -= room; used = 0; room = B; off += B;
            }
        }
    }
    return records;
}

// Collects the change codes and replies with answer, so a test can make the layout's notification
// fail. Changed is static to fit a plain callback; the object arrives through userData.
struct Listener
{
    std::vector<int32> codes;
    RC answer = RC_SUCCESS;
    static RC Changed(HDIFFLINE, void *userData, int32 change)
    {
        Listener *self = static_cast<Listener *>(userData);
        self->codes.push_back(change);
        return self->answer;
    }
};

}  // namespace

TEST(DiffLine, RecordsFollowTheTable)
{
    struct Case { const char *name; std::vector<Entry> entries; std::vector<Record> records; };
    const Case cases[] = {
        {"one equal entry of 40", {{40, -1}}, {{0, 0, 0, 0}, {16, 16, 0, 16}, {32, 32, 0, 32}}},
        {"insertion between equal entries", {{10, -1}, {0, 20}, {10, -1}},
         {{0, 0, 0, 0}, {10, 16, 1, 6}, {12, 32, 2, 2}}},
        {"two full lines", {{16, -1}, {16, -1}}, {{0, 0, 0, 0}, {16, 16, 1, 0}}},
        {"empty difference only", {{0, 0}}, {{0, 0, 0, 0}}},
        {"empty difference at a line end", {{16, -1}, {0, 0}, {3, 5}}, {{0, 0, 0, 0}, {16, 16, 2, 0}}},
        {"deletion across lines", {{4, -1}, {30, 2}}, {{0, 0, 0, 0}, {16, 6, 1, 12}, {32, 6, 1, 28}}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        HDIFF diff = MakeResult(c.entries);
        HDIFFLINE layout = nullptr;
        ASSERT_EQ(RC_SUCCESS, DiffLineCreate(&layout, diff));
        EXPECT_TRUE(Records(layout).empty());  // no lines before the bytes per line is set
        ASSERT_EQ(RC_SUCCESS, DiffLineSetBytesPerLine(layout, 16));
        EXPECT_EQ(c.records, Records(layout));
        EXPECT_EQ(PlainLayout(c.entries, 16), Records(layout));
        uint64 count = 0;
        ASSERT_EQ(RC_SUCCESS, DiffLineQueryLineCount(layout, &count));
        EXPECT_EQ(RC_OUT_OF_RANGE, DiffLineQueryLine(layout, count, 0, nullptr, nullptr, nullptr));
        EXPECT_EQ(RC_SUCCESS, DiffLineDestroy(layout));
        EXPECT_EQ(RC_SUCCESS, DiffDestroy(diff));
    }
}

// Many entries (several checkpoint blocks) with random lengths and widths.
TEST(DiffLine, OnDemandLinesEqualARecordPerLine)
{
    // The fixed seed and the plain remainders below give the same sequence with any standard
    // library, so a failing round can be repeated.
    std::mt19937 random(105);
    for (int round = 0; round < 40; round++)
    {
        std::vector<Entry> entries;
        const int count = 1 + random() % 400;
        for (int i = 0; i < count; i++)
        {
            // Kind 1 makes an equal entry of 1 to 50 bytes, kind 2 a difference without candidate
            // bytes, kind 0 a difference with at most 2 reference bytes. Lengths of 0 on both
            // sides can occur and exercise the empty entries.
            const int kind = random() % 4;
            const uint64 a = random() % (kind == 0 ? 3 : 50), b = random() % 50;
            entries.push_back(kind == 1 ? Entry{a + 1, -1} : Entry{a, (int64)(kind == 2 ? 0 : b)});
        }
        const int32 B = 1 + random() % 40;
        SCOPED_TRACE("round " + std::to_string(round) + ", bytes per line " + std::to_string(B));
        HDIFF diff = MakeResult(entries);
        HDIFFLINE layout = nullptr;
        ASSERT_EQ(RC_SUCCESS, DiffLineCreate(&layout, diff));
        ASSERT_EQ(RC_SUCCESS, DiffLineSetBytesPerLine(layout, B));
        ASSERT_EQ(PlainLayout(entries, B), Records(layout));
        EXPECT_EQ(RC_SUCCESS, DiffLineDestroy(layout));
        EXPECT_EQ(RC_SUCCESS, DiffDestroy(diff));
    }
}

TEST(DiffLine, NotifiesAndFollowsTheResult)
{
    DiffPair pair("abcdefghijklmnopqrstuvwxyz", "abcdefghijXYklmnopqrstuvwxyz");
    HDIFFLINE layout = nullptr;
    ASSERT_EQ(RC_SUCCESS, DiffLineCreate(&layout, pair.diff));
    Listener listener;
    ASSERT_EQ(RC_SUCCESS, DiffLineAddChangeCallback(layout, Listener::Changed, &listener));

    ASSERT_EQ(RC_SUCCESS, DiffLineSetBytesPerLine(layout, 8));
    // Code 2 tells of the new width; 0 and 1 belong to the rebuilding of the lines, as they also
    // come without the 2 after a run.
    EXPECT_EQ((std::vector<int32>{2, 0, 1}), listener.codes);
    listener.codes.clear();
    ASSERT_EQ(RC_SUCCESS, DiffLineSetBytesPerLine(layout, 8));
    EXPECT_TRUE(listener.codes.empty());  // unchanged: nobody hears of it
    EXPECT_TRUE(Records(layout).empty());  // the result has no entries yet

    ASSERT_EQ(RC_SUCCESS, DiffProcess(pair.diff, DIFF_ALGORITHM_BYTE_BY_BYTE, pair.reference, pair.candidate));
    EXPECT_EQ((std::vector<int32>{0, 1}), listener.codes);  // rebuilt after the run
    // The longer text has 28 bytes, so at 8 per line it takes 4 lines.
    EXPECT_EQ(4u, Records(layout).size());
    ASSERT_EQ(RC_SUCCESS, DiffClear(pair.diff));
    EXPECT_TRUE(Records(layout).empty());  // emptied by the clearing, unnotified
    EXPECT_EQ(2u, listener.codes.size());

    ASSERT_EQ(RC_SUCCESS, DiffProcess(pair.diff, DIFF_ALGORITHM_BYTE_BY_BYTE, pair.reference, pair.candidate));
    listener.codes.clear();
    listener.answer = RC_INVALID_CONTEXT;
    // The listener's refusal of code 2 is returned and ends the call before the rebuilding. Width
    // 16 would give 2 lines; the 4 of width 8 remain.
    EXPECT_EQ(RC_INVALID_CONTEXT, DiffLineSetBytesPerLine(layout, 16));
    int32 bytesPerLine = 0;
    ASSERT_EQ(RC_SUCCESS, DiffLineQueryBytesPerLine(layout, &bytesPerLine));
    EXPECT_EQ(16, bytesPerLine);             // stored
    EXPECT_EQ(4u, Records(layout).size());   // the old lines stay
    EXPECT_EQ((std::vector<int32>{2}), listener.codes);

    HDIFF queried = nullptr;
    ASSERT_EQ(RC_SUCCESS, DiffLineQueryDiff(layout, &queried));
    EXPECT_EQ(pair.diff, queried);
    ASSERT_EQ(RC_SUCCESS, DiffLineRemoveChangeCallback(layout, Listener::Changed, &listener));
    ASSERT_EQ(RC_SUCCESS, DiffLineRemoveChangeCallback(layout, Listener::Changed, &listener));  // none left
    EXPECT_EQ(RC_INVALID_PARAMETER, DiffLineQueryLineCount(nullptr, nullptr));
    EXPECT_EQ(RC_SUCCESS, DiffLineDestroy(layout));
    // The layout unregistered itself: a later run must not reach it.
    EXPECT_EQ(RC_SUCCESS, DiffProcess(pair.diff, DIFF_ALGORITHM_BYTE_BY_BYTE, pair.reference, pair.candidate));
}
