#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "difffixture.h"
#include "kodiffadvanced.h"

namespace {

struct Progress
{
    std::vector<double> reference;
    bool cancel = false;
};

RC Record(void *userData, int32, bool *cancel, double referencePercent, double)
{
    Progress *progress = (Progress *)userData;
    progress->reference.push_back(referencePercent);
    *cancel = progress->cancel;
    return RC_SUCCESS;
}

// Bytes without a pattern: the only long chain is the diagonal.
std::string Stretch(size_t length)
{
    std::mt19937 random(9);
    return RandomBytes(random, length, 256);
}

TEST(DiffAdvanced, CaseTable)
{
    const std::string stretch = Stretch(2000);
    struct Case { std::string a, b; std::vector<std::string> run, merged; };
    const Case cases[] = {
        {"abcdefgh", "abcdefgh", {"=8"}, {"=8"}},
        // The head's byte starts the next equal run.
        {"abcde", "abXde", {"=2", "1/1", "=1", "=1"}, {"=2", "1/1", "=2"}},
        {"abcd", "abXYcd", {"=2", "0/2", "=1", "=1"}, {"=2", "0/2", "=2"}},
        {"abcdef", "abc", {"=3", "3/0"}, {"=3", "3/0"}},
        {"", "abc", {"0/3"}, {"0/3"}},
        {"abc", "", {"3/0"}, {"3/0"}},
        {"xyz", "XYZ", {"3/3"}, {"3/3"}},  // no chain: the whole block differs
        // Split where the best chain of the 1024-byte block ends.
        {"X" + stretch, "Y" + stretch, {"1/1", "=1022", "=978"}, {"1/1", "=2000"}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.a.substr(0, 10) + " against " + c.b.substr(0, 10));
        {
            DiffPair pair(c.a, c.b);
            Progress progress;
            ASSERT_EQ(RC_SUCCESS, DiffAdvancedRun(pair.diff, pair.reference, pair.candidate, Record, &progress));
            EXPECT_EQ(c.run, Entries(pair.diff));
            if (c.a.empty() || c.b.empty()) {
                EXPECT_TRUE(progress.reference.empty());
            }
        }
        DiffPair pair(c.a, c.b);
        ASSERT_EQ(RC_SUCCESS, DiffProcess(pair.diff, DIFF_ALGORITHM_ADVANCED, pair.reference, pair.candidate));
        EXPECT_EQ(c.merged, Entries(pair.diff));
    }
}

TEST(DiffAdvanced, CancelDuringABlockKeepsTheEqualRunAndClosesTheRest)
{
    const std::string a = std::string(50, 'a') + std::string(50, 'b');
    const std::string b = std::string(50, 'a') + std::string(60, 'c');
    DiffPair pair(a, b);
    Progress progress;
    progress.cancel = true;
    EXPECT_EQ(RC_CANCELED, DiffAdvancedRun(pair.diff, pair.reference, pair.candidate, Record, &progress));
    EXPECT_EQ((std::vector<double>{50.0}), progress.reference);
    EXPECT_EQ((std::vector<std::string>{"=50", "50/60"}), Entries(pair.diff));
}

// Dense differences: every block is work, and a cancel at the first report
// (one percent in) leaves almost everything unexamined.
TEST(DiffAdvanced, CancelEndsPromptlyOnLargeDifferentArrays)
{
    std::mt19937 random(3);
    const std::string a = RandomBytes(random, 8 * 1024 * 1024, 256);
    const std::string b = RandomBytes(random, 8 * 1024 * 1024, 256);
    DiffPair pair(a, b);
    Progress progress;
    progress.cancel = true;
    EXPECT_EQ(RC_CANCELED, DiffAdvancedRun(pair.diff, pair.reference, pair.candidate, Record, &progress));
    EXPECT_EQ(1u, progress.reference.size());
    ASSERT_NO_FATAL_FAILURE(ExpectSoundAlignment(pair.diff, a, b, false));
    const std::vector<std::string> entries = Entries(pair.diff);
    uint64 rest = std::stoull(entries.back());
    EXPECT_GT(rest, a.size() * 98 / 100);
}

}  // namespace

namespace {

// Known fault, not mended yet: after a stretch deleted from the candidate
// (the reference runs ahead), the chains of a block often miss the shifted
// diagonal, and after about 40 deleted bytes the walk loses the alignment
// for good: every later block pairs random bytes. On 1 GiB with 1000 small
// edits this turned a seconds-long comparison into one of hours.
TEST(DiffAdvanced, DISABLED_FindsTheAlignmentAfterADeletion)
{
    for (size_t deleted : {13u, 16u, 40u})
    {
        SCOPED_TRACE(deleted);
        std::mt19937 random(1);
        const std::string a = RandomBytes(random, 6000, 256);
        std::string b = a;
        b.erase(2000, deleted);
        DiffPair pair(a, b);
        ASSERT_EQ(RC_SUCCESS, DiffProcess(pair.diff, DIFF_ALGORITHM_ADVANCED, pair.reference, pair.candidate));
        EXPECT_EQ((std::vector<std::string>{"=2000", std::to_string(deleted) + "/0", "=" + std::to_string(4000 - deleted)}),
                  Entries(pair.diff));
    }
}

}  // namespace
