/*
 * Compares small string pairs through DiffLcsRun and checks the resulting table as text, then
 * checks that a pair needing too large a table is refused and leaves the result empty.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "difffixture.h"
#include "kodifflcs.h"

namespace {

TEST(DiffLcs, CaseTable)
{
    // In entries, "=2" is two equal bytes and "1/0" one reference byte against no candidate byte,
    // so "XAB" against "AB" gives both.
    struct Case { const char *a, *b; std::vector<std::string> entries; };
    const Case cases[] = {
        {"XAB", "AB", {"1/0", "=2"}},
        {"AB", "AXB", {"=1", "0/1", "=1"}},
        {"ABCDEF", "ABCDEF", {"=6"}},
        {"ABCD", "XYZW", {"4/4"}},
        {"AXBYC", "ABC", {"=1", "1/0", "=1", "1/0", "=1"}},
        {"", "AB", {"0/2"}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.a) + " against " + c.b);
        DiffPair pair(c.a, c.b);
        ASSERT_EQ(RC_SUCCESS, DiffLcsRun(pair.diff, pair.reference, pair.candidate));
        EXPECT_EQ(c.entries, Entries(pair.diff));
    }
}

TEST(DiffLcs, RefusesTablesBeyondTheLimit)
{
    DiffPair pair(std::string(9000, 'a'), std::string(9000, 'b'));  // 81 million cells
    EXPECT_EQ(RC_OUT_OF_MEMORY, DiffLcsRun(pair.diff, pair.reference, pair.candidate));
    EXPECT_TRUE(Entries(pair.diff).empty());
}

}  // namespace
