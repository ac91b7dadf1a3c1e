/*
 * Checks the comparison result and the algorithms that fill it: entries and their statistics,
 * change and progress callbacks, and the XML export. Lengths go in as bits, while the entry texts
 * and the matched and unmatched counts are in bytes. Callbacks write into a recorder that can also
 * refuse or cancel, so a test sees both what was reported and how a run reacts. Properties meant
 * for all algorithms are checked by looping over the numbers 1 to 7.
 */
#include <stdio.h>

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "difffixture.h"
#include "giomem.h"
#include "kodiff.h"

namespace {

// Serves as user data for both kinds of callback. Its fields steer the next call as well as record
// it, so a test can change failWith between two operations on the same result.
struct Recorder
{
    std::vector<std::string> calls;
    RC failWith = RC_SUCCESS;
    bool cancelAtFirst = false;
};

RC RecordProgress(void *userData, int32 unused, bool *cancel, double referencePercent, double candidatePercent)
{
    Recorder *recorder = (Recorder *)userData;
    char text[64];
    // The %g format prints whole percentages without decimals, so the start reads 0:0/0 and the
    // end 0:100/100.
    snprintf(text, sizeof text, "%d:%g/%g", unused, referencePercent, candidatePercent);
    recorder->calls.push_back(text);
    // The flag is raised in every call while cancelAtFirst is set, not just in the first one. That
    // only one call is recorded after a cancel is therefore the run's doing.
    if (recorder->cancelAtFirst)
        *cancel = true;
    return recorder->failWith;
}

RC RecordChange(HDIFF, void *userData, int32 change)
{
    Recorder *recorder = (Recorder *)userData;
    // The call is noted before the code is returned, so a refusing listener still shows that it
    // was asked.
    recorder->calls.push_back("change " + std::to_string(change));
    return recorder->failWith;
}

std::string Export(HDIFF diff)
{
    HGIO gio = nullptr;
    EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
    EXPECT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_WRITE, nullptr));
    EXPECT_EQ(RC_SUCCESS, DiffWriteXml(diff, gio));
    DYNAMIC_ARRAY *bytes = nullptr;
    EXPECT_EQ(RC_SUCCESS, GioQueryMemoryArray(gio, &bytes));
    // Built from pointer and length, because the array is a plain byte count. The copy has to be
    // made before the stream is destroyed below.
    std::string text((const char *)bytes->data, (size_t)bytes->count);
    EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
    return text;
}

std::string ReadFile(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "rb");
    // A missing file is recorded as a failure and gives an empty text, so the caller's comparison
    // fails too instead of reading from a null file.
    EXPECT_NE(nullptr, file) << path;
    if (!file)
        return text;
    char buffer[4096];
    size_t count;
    // Reads until nothing more comes: a file of 5000 bytes arrives as 4096, then 904, then 0.
    // Binary mode keeps line ends as they are for a byte-for-byte comparison.
    while ((count = fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, count);
    fclose(file);
    return text;
}

TEST(DiffResult, StatisticsFollowEveryInsertion)
{
    // Inputs are bits, expected totals are bytes. Matched bytes count both sides, so 80 equal bits
    // give 10 + 10 = 20; unmatched bytes add the two lengths, so 8 against 40 bits gives 1 + 5 =
    // 6. A difference with only one side filled is a deletion or an insertion, otherwise a change.
    struct Case { bool equal; uint64 r, c; uint64 matched, unmatched, deletions, insertions, changes; };
    const Case cases[] = {
        {true, 80, 0, 20, 0, 0, 0, 0},    // 10 bytes equal count on both sides
        {false, 24, 0, 0, 3, 1, 0, 0},    // a deletion of 3
        {false, 0, 16, 0, 2, 0, 1, 0},    // an insertion of 2
        {false, 8, 40, 0, 6, 0, 0, 1},    // a change
        {false, 0, 0, 0, 0, 0, 0, 1},     // nothing on either side still counts as a change
        {true, 12, 0, 2, 0, 0, 0, 0},     // bits: whole bytes only
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.r) + "/" + std::to_string(c.c));
        HDIFF diff = nullptr;
        ASSERT_EQ(RC_SUCCESS, DiffCreate(&diff, nullptr));
        ASSERT_EQ(RC_SUCCESS, c.equal ? DiffAppendEqualEntry(diff, c.r) : DiffAppendDifferenceEntry(diff, c.r, c.c));
        const DIFF_STATISTICS *s = nullptr;
        ASSERT_EQ(RC_SUCCESS, DiffQueryStatistics(diff, &s));
        EXPECT_EQ(c.matched, s->matchedBytes);
        EXPECT_EQ(c.unmatched, s->unmatchedBytes);
        EXPECT_EQ(c.deletions, s->deletions);
        EXPECT_EQ(c.insertions, s->insertions);
        EXPECT_EQ(c.changes, s->changes);
        // The bit totals keep the exact length: 12 equal bits count as one whole byte per side
        // above, yet stay 12 here.
        EXPECT_EQ(c.r, s->referenceBits);
        EXPECT_EQ(c.equal ? c.r : c.c, s->candidateBits);
        EXPECT_EQ(RC_SUCCESS, DiffDestroy(diff));
    }
}

TEST(DiffResult, InsertionPlacesEntriesAndQueriesAnswerPerSide)
{
    HDIFF diff = nullptr;
    ASSERT_EQ(RC_SUCCESS, DiffCreate(&diff, nullptr));
    ASSERT_EQ(RC_SUCCESS, DiffAppendEqualEntry(diff, 24));
    ASSERT_EQ(RC_SUCCESS, DiffInsertDifferenceEntry(diff, 16, 40, 0));
    // With two entries present, index 2 is the end and still allowed, so this appends. Index 4
    // would leave a gap after the third entry and is refused without changing the list.
    ASSERT_EQ(RC_SUCCESS, DiffInsertEqualEntry(diff, 8, 2));
    EXPECT_EQ(RC_INVALID_PARAMETER, DiffInsertEqualEntry(diff, 8, 4));
    EXPECT_EQ((std::vector<std::string>{"2/5", "=3", "=1"}), Entries(diff));

    HDIFFENTRY entry = nullptr;
    EXPECT_EQ(RC_OUT_OF_RANGE, DiffQueryEntryByIndex(diff, 3, &entry));
    ASSERT_EQ(RC_SUCCESS, DiffQueryEntryByIndex(diff, 0, &entry));
    uint64 bits = 0;
    // Each query is asked of both kinds of entry. For the difference of 16 against 40 bits the
    // equal length is the smaller side and the maximum the larger; an equal entry answers 24 to
    // all four.
    struct Query { RC (*query)(HDIFFENTRY, uint64 *); uint64 difference, equal; };
    HDIFFENTRY equal = nullptr;
    ASSERT_EQ(RC_SUCCESS, DiffQueryEntryByIndex(diff, 1, &equal));
    const Query queries[] = {
        {DiffEntryQueryEqualLength, 16, 24},
        {DiffEntryQueryMaxLength, 40, 24},
        {DiffEntryQueryReferenceLength, 16, 24},
        {DiffEntryQueryCandidateLength, 40, 24},
    };
    for (const Query &q : queries)
    {
        EXPECT_EQ(RC_SUCCESS, q.query(entry, &bits));
        EXPECT_EQ(q.difference, bits);
        EXPECT_EQ(RC_SUCCESS, q.query(equal, &bits));
        EXPECT_EQ(q.equal, bits);
        EXPECT_EQ(RC_INVALID_PARAMETER, q.query(nullptr, &bits));
    }
    // The flag picks the side: true gives the candidate's 40 bits, false the reference's 16.
    EXPECT_EQ(RC_SUCCESS, DiffEntryQueryLength(entry, true, &bits));
    EXPECT_EQ(40u, bits);
    EXPECT_EQ(RC_SUCCESS, DiffEntryQueryLength(entry, false, &bits));
    EXPECT_EQ(16u, bits);
    EXPECT_EQ(RC_SUCCESS, DiffEntryQueryLength(equal, true, &bits));
    EXPECT_EQ(24u, bits);
    EXPECT_EQ(RC_SUCCESS, DiffDestroy(diff));
}

TEST(DiffResult, ListenersHearClearingInOrderAndCanRefuseIt)
{
    HDIFF diff = nullptr;
    ASSERT_EQ(RC_SUCCESS, DiffCreate(&diff, nullptr));
    Recorder first, second;
    // Registration order is calling order, and the third registration puts the first recorder in
    // the list twice.
    ASSERT_EQ(RC_SUCCESS, DiffAddChangeCallback(diff, RecordChange, &first));
    ASSERT_EQ(RC_SUCCESS, DiffAddChangeCallback(diff, RecordChange, &second));
    ASSERT_EQ(RC_SUCCESS, DiffAddChangeCallback(diff, RecordChange, &first));  // twice is allowed
    // Removal matches the user data as well as the function, so this finds nothing. It still
    // succeeds and leaves the three registrations alone.
    EXPECT_EQ(RC_SUCCESS, DiffRemoveChangeCallback(diff, RecordChange, nullptr));  // never registered
    ASSERT_EQ(RC_SUCCESS, DiffAppendEqualEntry(diff, 8));

    first.failWith = RC_INVALID_FORMAT;
    EXPECT_EQ(RC_INVALID_FORMAT, DiffClear(diff));
    // One call, although this recorder is registered twice: its own refusal stopped the round
    // before the other two registrations were reached.
    EXPECT_EQ(1u, first.calls.size());
    EXPECT_TRUE(second.calls.empty()) << "a refusal stops the notification";
    EXPECT_EQ(1u, Entries(diff).size()) << "a refused clearing keeps the entries";

    first.failWith = RC_SUCCESS;
    first.calls.clear();
    // Only one of its two registrations goes, so each recorder hears the clearing once. The
    // recorder's calls were emptied before, so the earlier refusal is not counted again.
    ASSERT_EQ(RC_SUCCESS, DiffRemoveChangeCallback(diff, RecordChange, &first));  // the first registration
    ASSERT_EQ(RC_SUCCESS, DiffClear(diff));
    EXPECT_EQ((std::vector<std::string>{"change 0"}), first.calls);
    EXPECT_EQ((std::vector<std::string>{"change 0"}), second.calls);
    EXPECT_TRUE(Entries(diff).empty());
    const DIFF_STATISTICS *s = nullptr;
    ASSERT_EQ(RC_SUCCESS, DiffQueryStatistics(diff, &s));
    EXPECT_EQ(0u, s->matchedBytes);
    EXPECT_EQ(0u, s->referenceBits);
    EXPECT_EQ(RC_SUCCESS, DiffDestroy(diff));
    EXPECT_EQ(1u, first.calls.size()) << "destroying notifies nobody";
}

TEST(DiffResult, OffersAdvancedAndByteByByte)
{
    const DIFF_ALGORITHM_INFO *rows = nullptr;
    uint32 count = 0;
    // The list can be queried without a result object. It offers two algorithms by name, although
    // the loops in this file also run the other numbers up to 7.
    ASSERT_EQ(RC_SUCCESS, DiffQueryAlgorithms(nullptr, &rows, &count));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(DIFF_ALGORITHM_ADVANCED, rows[0].algorithm);
    EXPECT_STREQ("Advanced", rows[0].name);
    EXPECT_EQ(DIFF_ALGORITHM_BYTE_BY_BYTE, rows[1].algorithm);
    EXPECT_STREQ("Byte by Byte", rows[1].name);
}

TEST(DiffProcess, ReportsStartEndAndCompletion)
{
    DiffPair pair("ABCD", "AXCDEF");
    Recorder progress, changes;
    ASSERT_EQ(RC_SUCCESS, DiffSetProgressCallback(pair.diff, RecordProgress, &progress));
    ASSERT_EQ(RC_SUCCESS, DiffAddChangeCallback(pair.diff, RecordChange, &changes));
    ASSERT_EQ(RC_SUCCESS, DiffProcess(pair.diff, DIFF_ALGORITHM_BYTE_BY_BYTE, pair.reference, pair.candidate));
    // Two reports frame the run, and the change callback hears 1 for a completed comparison, where
    // clearing sends 0.
    EXPECT_EQ((std::vector<std::string>{"0:0/0", "0:100/100"}), progress.calls);
    EXPECT_EQ((std::vector<std::string>{"change 1"}), changes.calls);
}

TEST(DiffProcess, RefusesUnknownAlgorithmsBeforeAnything)
{
    DiffPair pair("A", "B");
    Recorder progress;
    ASSERT_EQ(RC_SUCCESS, DiffSetProgressCallback(pair.diff, RecordProgress, &progress));
    // 0 and 8 lie just outside the accepted numbers 1 to 7. Neither these nor a missing array may
    // reach the progress callback or leave an entry.
    for (DIFF_ALGORITHM algorithm : {0, 8, -1})
        EXPECT_EQ(RC_INVALID_PARAMETER, DiffProcess(pair.diff, algorithm, pair.reference, pair.candidate));
    EXPECT_EQ(RC_INVALID_PARAMETER, DiffProcess(pair.diff, DIFF_ALGORITHM_ADVANCED, nullptr, pair.candidate));
    EXPECT_TRUE(progress.calls.empty());
    EXPECT_TRUE(Entries(pair.diff).empty());
}

TEST(DiffProcess, CancelAtTheStartIsReportedAsCancelled)
{
    for (DIFF_ALGORITHM algorithm = 1; algorithm <= 7; algorithm++)
    {
        SCOPED_TRACE(algorithm);
        DiffPair pair("ABCDEF", "ABCXEF");
        Recorder progress, changes;
        progress.cancelAtFirst = true;
        ASSERT_EQ(RC_SUCCESS, DiffSetProgressCallback(pair.diff, RecordProgress, &progress));
        ASSERT_EQ(RC_SUCCESS, DiffAddChangeCallback(pair.diff, RecordChange, &changes));
        EXPECT_EQ(RC_CANCELED, DiffProcess(pair.diff, algorithm, pair.reference, pair.candidate));
        EXPECT_EQ((std::vector<std::string>{"0:0/0"}), progress.calls) << "no 100 % after a cancel";
        EXPECT_TRUE(changes.calls.empty()) << "a cancelled run is not complete";
        // A cancelled run still covers both arrays, as one difference of 6 against 6 bytes, even
        // though the two share bytes at the start and end.
        EXPECT_EQ((std::vector<std::string>{"6/6"}), Entries(pair.diff));
    }
}

TEST(DiffProcess, FailingCallbacksEndTheRunWithTheirCode)
{
    DiffPair pair("ABC", "ABD");
    Recorder progress, changes;
    progress.failWith = RC_INVALID_FORMAT;
    ASSERT_EQ(RC_SUCCESS, DiffSetProgressCallback(pair.diff, RecordProgress, &progress));
    ASSERT_EQ(RC_SUCCESS, DiffAddChangeCallback(pair.diff, RecordChange, &changes));
    EXPECT_EQ(RC_INVALID_FORMAT, DiffProcess(pair.diff, DIFF_ALGORITHM_ADVANCED, pair.reference, pair.candidate));
    EXPECT_TRUE(changes.calls.empty());

    // Removing the progress callback lets the second run reach its end, where the listener's code
    // becomes the result. The listener is called even so: completion is reported first and its
    // refusal returned afterwards.
    ASSERT_EQ(RC_SUCCESS, DiffSetProgressCallback(pair.diff, nullptr, nullptr));
    changes.failWith = RC_INVALID_CONTEXT;
    EXPECT_EQ(RC_INVALID_CONTEXT, DiffProcess(pair.diff, DIFF_ALGORITHM_ADVANCED, pair.reference, pair.candidate));
    EXPECT_EQ((std::vector<std::string>{"change 1"}), changes.calls);
}

TEST(DiffProcess, TwoEmptyArrays)
{
    for (DIFF_ALGORITHM algorithm = 1; algorithm <= 7; algorithm++)
    {
        SCOPED_TRACE(algorithm);
        DiffPair pair("", "");
        ASSERT_EQ(RC_SUCCESS, DiffProcess(pair.diff, algorithm, pair.reference, pair.candidate));
        const DIFF_STATISTICS *s = nullptr;
        ASSERT_EQ(RC_SUCCESS, DiffQueryStatistics(pair.diff, &s));
        // The bsdiff algorithm adds no entry for two empty arrays; the others add one empty
        // difference, which counts as a change and is also written to the export.
        if (algorithm == DIFF_ALGORITHM_BSDIFF)
        {
            EXPECT_TRUE(Entries(pair.diff).empty());
            continue;
        }
        EXPECT_EQ((std::vector<std::string>{"0/0"}), Entries(pair.diff));
        EXPECT_EQ(1u, s->changes);
        EXPECT_NE(std::string::npos,
                  Export(pair.diff).find("\t<difference reference=\"0\" candidate=\"0\" unit=\"byte\" />\n"));
    }
}

// The invariant every algorithm keeps, over random pairs of many shapes.
TEST(DiffProcess, EveryAlgorithmAlignsRandomPairsSoundly)
{
    // The fixed seed gives the same pairs on each run with the same library, so the round and
    // algorithm in a failure's trace are enough to find it again.
    std::mt19937 random(27);
    for (int round = 0; round < 120; round++)
    {
        // Two or four different bytes produce many accidental matches, 200 very few, so the
        // algorithms meet both crowded and sparse inputs. Rounds from 100 on draw lengths up to
        // 2999 instead of 299.
        const int alphabet = round % 3 == 0 ? 2 : round % 3 == 1 ? 4 : 200;
        const std::string a = RandomBytes(random, random() % (round < 100 ? 300 : 3000), alphabet);
        // Every fourth round compares unrelated data; the others derive the second array from the
        // first, with 0 to 11 passed as the edit count.
        const std::string b = round % 4 == 0 ? RandomBytes(random, random() % 300, alphabet)
                                             : Edited(random, a, (int)(random() % 12), alphabet);
        for (DIFF_ALGORITHM algorithm = 1; algorithm <= 7; algorithm++)
        {
            SCOPED_TRACE("round " + std::to_string(round) + " algorithm " + std::to_string(algorithm));
            DiffPair pair(a, b);
            ASSERT_EQ(RC_SUCCESS, DiffProcess(pair.diff, algorithm, pair.reference, pair.candidate));
            if (a.empty() && b.empty())
                continue;  // the (0, 0) difference of two empty arrays
            // A fatal failure inside a helper returns only from that helper; this wrapper ends the
            // test as well.
            ASSERT_NO_FATAL_FAILURE(ExpectSoundAlignment(pair.diff, a, b));
        }
    }
}

TEST(DiffProcess, RunsAppendAfterTheEntriesPresent)
{
    for (DIFF_ALGORITHM algorithm = 1; algorithm <= 7; algorithm++)
    {
        SCOPED_TRACE(algorithm);
        DiffPair pair("XAB", "AB");
        ASSERT_EQ(RC_SUCCESS, DiffAppendEqualEntry(pair.diff, 8));
        ASSERT_EQ(RC_SUCCESS, DiffProcess(pair.diff, algorithm, pair.reference, pair.candidate));
        // The entry placed before the run has to stay first and unmerged, so the alignment of XAB
        // with AB begins at index 1.
        ASSERT_EQ("=1", Entries(pair.diff)[0]);
        ASSERT_NO_FATAL_FAILURE(ExpectSoundAlignment(pair.diff, "XAB", "AB", false, 1));
    }
}

TEST(DiffExport, MatchesTheGoldenFileByteForByte)
{
    HDIFF diff = nullptr;
    ASSERT_EQ(RC_SUCCESS, DiffCreate(&diff, nullptr));
    // The names contain the characters that XML reserves, so the golden file also fixes how they
    // are escaped.
    ASSERT_EQ(RC_SUCCESS, DiffSetNames(diff, "/tmp/a & b.bin", "<c>\"d\".bin"));
    ASSERT_EQ(RC_SUCCESS, DiffAppendEqualEntry(diff, 80));
    ASSERT_EQ(RC_SUCCESS, DiffAppendDifferenceEntry(diff, 24, 0));
    ASSERT_EQ(RC_SUCCESS, DiffAppendDifferenceEntry(diff, 0, 16));
    // 4 bits are no whole byte, and neither are the 12 below, so the export has to show lengths
    // that cannot be given in bytes.
    ASSERT_EQ(RC_SUCCESS, DiffAppendDifferenceEntry(diff, 16, 4));
    ASSERT_EQ(RC_SUCCESS, DiffAppendEqualEntry(diff, 12));
    EXPECT_EQ(ReadFile(BYTELOUPE_TEST_DATA "/diff/export.xml"), Export(diff));
    EXPECT_EQ(RC_SUCCESS, DiffDestroy(diff));
}

TEST(DiffExport, EmptyResultHasOnlyDeclarationAndRoot)
{
    HDIFF diff = nullptr;
    ASSERT_EQ(RC_SUCCESS, DiffCreate(&diff, nullptr));
    // A result without names still writes both attributes, empty, and the root keeps separate
    // start and end tags instead of closing itself.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
              "<diff reference=\"\" candidate=\"\" >\n</diff>\n",
              Export(diff));
    EXPECT_EQ(RC_INVALID_PARAMETER, DiffWriteXml(diff, nullptr));
    EXPECT_EQ(RC_SUCCESS, DiffDestroy(diff));
}

TEST(DiffExport, IsWellFormedWithAnyNames)
{
    std::mt19937 random(5);
    // The order matters to the checks below. The first six are valid text; the seventh has a
    // cut-off sequence, a byte that UTF-8 does not use and an encoded surrogate; the eighth has
    // control characters, with its length given explicitly.
    std::vector<std::string> names = {"plain.bin", "tab\there", "line\nbreak\r", "quote\"apos'", "&amp;<]]>",
                                      "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "bad \xC3 \xFF \xED\xA0\x80 end",
                                      std::string("ctl\x01\x1F\x7F", 6)};
    for (int i = 0; i < 200; i++)
    {
        std::string name(1 + random() % 20, '\0');
        // Bytes run from 1 to 255: zero is left out because the name is passed as a C string and
        // would end there.
        for (char &c : name)
            c = (char)(1 + random() % 255);
        names.push_back(name);
    }
    const size_t unchanged = 6;  // the names above that XML carries as they are
    for (size_t n = 0; n < names.size(); n++)
    {
        const std::string &name = names[n];
        HDIFF diff = nullptr;
        ASSERT_EQ(RC_SUCCESS, DiffCreate(&diff, nullptr));
        ASSERT_EQ(RC_SUCCESS, DiffSetNames(diff, name.c_str(), "b"));
        ASSERT_EQ(RC_SUCCESS, DiffAppendEqualEntry(diff, 8));
        const std::string xml = Export(diff);
        // The parser returns null for a document that is not well-formed, so this is the real
        // check for the random names, whose values are not compared.
        xmlDocPtr document = xmlReadMemory(xml.data(), (int)xml.size(), nullptr, nullptr, XML_PARSE_NONET);
        ASSERT_NE(nullptr, document) << "not well-formed for the name " << name;
        xmlChar *value = xmlGetProp(xmlDocGetRootElement(document), (const xmlChar *)"reference");
        ASSERT_NE(nullptr, value);
        // Parsers turn a raw tab or line break in an attribute into a space, so getting these
        // names back unchanged shows that they were written as character references.
        if (n < unchanged) {
            EXPECT_EQ(name, std::string((const char *)value));
        } else if (n < 8) {
            // These bytes are U+FFFD, the replacement character, which stands where XML cannot
            // carry the name's own bytes.
            EXPECT_NE(std::string::npos, std::string((const char *)value).find("\xEF\xBF\xBD"));
        }
        xmlFree(value);
        xmlFreeDoc(document);
        EXPECT_EQ(RC_SUCCESS, DiffDestroy(diff));
    }
}

}  // namespace
