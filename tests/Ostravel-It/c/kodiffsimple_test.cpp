/*
 * Runs DiffSimpleRun over short pairs and checks the resulting entries, then over two 30 MiB texts
 * with a callback that ends the walk at its first report. Position is compared with position, so
 * an inserted byte is not realigned.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "difffixture.h"
#include "kodiffsimple.h"

namespace {

struct Progress
{
    int calls = 0;
    RC answer = RC_SUCCESS;
};

// Requests the cancel only along with a success code; with a failing answer the flag stays false,
// so the code alone must end the walk.
RC CancelAtOnce(void *userData, int32, bool *cancel, double, double)
{
    Progress *progress = (Progress *)userData;
    progress->calls++;
    *cancel = progress->answer == RC_SUCCESS;
    return progress->answer;
}

TEST(DiffSimple, CaseTable)
{
    struct Case { const char *a, *b; std::vector<std::string> entries; };
    const Case cases[] = {
        {"ABCDEF", "ABCDEF", {"=6"}},
        {"ABCD", "AXCDEF", {"=1", "1/1", "=2", "0/2"}},
        {"ABXY", "ABZ", {"=2", "2/1"}},  // the open different run joins the rest
        {"XYZ", "ABC", {"3/3"}},
        {"", "AB", {"0/2"}},
        {"AB", "", {"2/0"}},
        {"", "", {"0/0"}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(std::string(c.a) + " against " + c.b);
        DiffPair pair(c.a, c.b);
        ASSERT_EQ(RC_SUCCESS, DiffSimpleRun(pair.diff, pair.reference, pair.candidate, nullptr, nullptr));
        EXPECT_EQ(c.entries, Entries(pair.diff));
    }
}

// The walk stops at the first progress report (after the first 10 MiB
// window) and closes the result there.
TEST(DiffSimple, CancelOrFailingProgressEndsAtTheNextWindow)
{
    const size_t size = 30 * 1024 * 1024;
    std::string a(size, 'a'), b(size, 'a');
    b[size - 1] = 'b';
    for (RC answer : {RC_SUCCESS, RC_INVALID_FORMAT})
    {
        DiffPair pair(a, b);
        Progress progress;
        progress.answer = answer;
        EXPECT_EQ(answer == RC_SUCCESS ? RC_CANCELED : answer,
                  DiffSimpleRun(pair.diff, pair.reference, pair.candidate, CancelAtOnce, &progress));
        EXPECT_EQ(1, progress.calls);
        // The first window is 10 * 1024 * 1024 = 10485760 equal bytes. The other 31457280 -
        // 10485760 = 20971520 are entered as different, though only the last one differs, since
        // the walk did not reach them.
        EXPECT_EQ((std::vector<std::string>{"=10485760", "20971520/20971520"}), Entries(pair.diff));
    }
}

}  // namespace
