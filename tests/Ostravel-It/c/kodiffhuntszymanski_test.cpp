/*
 * Compares DiffHuntSzymanskiRun with the LCS table by matched bytes instead of entries, since
 * several alignments can share the greatest length. Larger inputs then show that its cost depends
 * on the matching pairs left between the common start and end.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "difffixture.h"
#include "kodiffhuntszymanski.h"
#include "kodifflcs.h"

namespace {

uint64 Matched(HDIFF diff)
{
    const DIFF_STATISTICS *statistics = nullptr;
    // ASSERT_EQ needs a function returning void, so this one uses EXPECT_EQ.
    EXPECT_EQ(RC_SUCCESS, DiffQueryStatistics(diff, &statistics));
    return statistics->matchedBytes;
}

// Any longest common subsequence will do; its length must be the LCS table's.
TEST(DiffHuntSzymanski, FindsALongestCommonSubsequence)
{
    std::mt19937 random(13);
    for (int round = 0; round < 150; round++)
    {
        const int alphabet = 2 + round % 5;
        const std::string a = RandomBytes(random, random() % 200, alphabet);
        const std::string b = round % 2 ? Edited(random, a, 5, alphabet) : RandomBytes(random, random() % 200, alphabet);
        SCOPED_TRACE(a + " against " + b);
        DiffPair lcs(a, b), threshold(a, b);
        ASSERT_EQ(RC_SUCCESS, DiffLcsRun(lcs.diff, lcs.reference, lcs.candidate));
        ASSERT_EQ(RC_SUCCESS, DiffHuntSzymanskiRun(threshold.diff, threshold.reference, threshold.candidate));
        ASSERT_EQ(Matched(lcs.diff), Matched(threshold.diff));
        // Lengths run from 0 to 199, so empty inputs do occur; for them only the matched totals
        // are compared.
        if (!a.empty() && !b.empty()) {
            ASSERT_NO_FATAL_FAILURE(ExpectSoundAlignment(threshold.diff, a, b, true));
        }
    }
}

TEST(DiffHuntSzymanski, CommonStartAndEndCostNothingButManyPairsAreRefused)
{
    const std::string big(4 * 1024 * 1024, 'z');
    {
        // Pairing every z would give some 70 trillion pairs; success depends on setting the common
        // ends aside, which leaves only A against B.
        DiffPair pair(big + "A" + big, big + "B" + big);
        ASSERT_EQ(RC_SUCCESS, DiffHuntSzymanskiRun(pair.diff, pair.reference, pair.candidate));
        EXPECT_EQ((std::vector<std::string>{"=4194304", "1/1", "=4194304"}), Entries(pair.diff));
    }
    // X and Y keep the ends from matching, so nothing can be set aside and all the a's pair up.
    DiffPair pair("X" + std::string(5000, 'a'), std::string(5000, 'a') + "Y");  // 25 million pairs
    EXPECT_EQ(RC_OUT_OF_MEMORY, DiffHuntSzymanskiRun(pair.diff, pair.reference, pair.candidate));
    EXPECT_TRUE(Entries(pair.diff).empty());
}

}  // namespace
