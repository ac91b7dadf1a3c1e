/*
 * Holds DiffCiprRun to the LCS comparison entry by entry on small random inputs, then tries its
 * size limit from both sides. Each algorithm gets its own pair built from the same strings, so
 * their entries never mix.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "difffixture.h"
#include "kodiffcipr.h"
#include "kodifflcs.h"

namespace {

// The bit vectors hold the same table as the LCS comparison and are walked
// back by the same rule: the alignments must be identical.
TEST(DiffCipr, GivesTheAlignmentOfTheLcsTable)
{
    std::mt19937 random(11);
    for (int round = 0; round < 150; round++)
    {
        // Two to six byte values give many equally long alignments, so a different tie-break in
        // the walk back would show.
        const int alphabet = 2 + round % 5;
        const std::string a = RandomBytes(random, random() % 200, alphabet);
        const std::string b = round % 2 ? Edited(random, a, 5, alphabet) : RandomBytes(random, random() % 200, alphabet);
        SCOPED_TRACE(a + " against " + b);
        DiffPair lcs(a, b), cipr(a, b);
        ASSERT_EQ(RC_SUCCESS, DiffLcsRun(lcs.diff, lcs.reference, lcs.candidate));
        ASSERT_EQ(RC_SUCCESS, DiffCiprRun(cipr.diff, cipr.reference, cipr.candidate));
        ASSERT_EQ(Entries(lcs.diff), Entries(cipr.diff));
    }
}

TEST(DiffCipr, TakesSizesBeyondTheLcsTableAndRefusesBeyondItsOwnLimit)
{
    std::mt19937 random(2);
    const std::string a = RandomBytes(random, 20000, 4);
    const std::string b = Edited(random, a, 40, 4);
    {
        DiffPair pair(a, b);
        ASSERT_EQ(RC_SUCCESS, DiffCiprRun(pair.diff, pair.reference, pair.candidate));
        ASSERT_NO_FATAL_FAILURE(ExpectSoundAlignment(pair.diff, a, b, true));
    }
    // The inputs are identical and still refused, so equal content is no way around the limit:
    // 50000 by 50000 is 2.5 billion positions, against about 400 million above.
    DiffPair large(std::string(50000, 'a'), std::string(50000, 'a'));
    EXPECT_EQ(RC_OUT_OF_MEMORY, DiffCiprRun(large.diff, large.reference, large.candidate));
    EXPECT_TRUE(Entries(large.diff).empty());
}

}  // namespace
