/*
 * Checks the entries that DiffBsRun leaves behind in three situations: small edits with a known
 * answer, a cancelled run and a refused one. A Progress travels through the userData pointer to
 * the callback, which counts reports and can ask for a stop. Expected entries read "=n" for n
 * equal bytes and "r/c" for r reference bytes against c candidate bytes.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "difffixture.h"
#include "kodiffbs.h"

namespace {

struct Progress
{
    int calls = 0;
    bool cancel = false;
};

// The stop request travels only through the flag; the return code stays RC_SUCCESS, so RC_CANCELED
// must come from the run itself.
RC Count(void *userData, int32, bool *cancel, double, double)
{
    Progress *progress = (Progress *)userData;
    progress->calls++;
    *cancel = progress->cancel;
    return RC_SUCCESS;
}

TEST(DiffBs, RecordsWhatItsMatchesFound)
{
    std::mt19937 random(17);
    const std::string a = RandomBytes(random, 4000, 256);
    std::string changed = a;
    // XOR with a nonzero value guarantees a different byte, whatever the random one was.
    changed[1000] = (char)(changed[1000] ^ 0x55);
    const std::string moved = a.substr(2000) + a.substr(0, 2000);
    struct Case { std::string name, b; std::vector<std::string> entries; };
    const Case cases[] = {
        {"identical", a, {"=4000"}},
        {"one byte changed", changed, {"=1000", "1/1", "=2999"}},
        {"inserted", a.substr(0, 1500) + "INSERTED" + a.substr(1500), {"=1500", "0/8", "=2500"}},
        {"deleted", a.substr(0, 1500) + a.substr(1600), {"=1500", "100/0", "=2400"}},
        // The second half goes back in the reference: it can only be inserted.
        {"halves swapped", moved, {"2000/0", "=2000", "0/2000"}},
        {"empty candidate", "", {"4000/0"}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.name);
        DiffPair pair(a, c.b);
        ASSERT_EQ(RC_SUCCESS, DiffBsRun(pair.diff, pair.reference, pair.candidate, nullptr, nullptr));
        EXPECT_EQ(c.entries, Entries(pair.diff));
        ASSERT_NO_FATAL_FAILURE(ExpectSoundAlignment(pair.diff, a, c.b, true));
    }
}

TEST(DiffBs, CancelEndsPromptlyWithTheRestAsOneDifference)
{
    std::mt19937 random(19);
    const std::string a = RandomBytes(random, 4 * 1024 * 1024, 256);
    const std::string b = Edited(random, a, 100, 256);
    DiffPair pair(a, b);
    Progress progress;
    progress.cancel = true;
    EXPECT_EQ(RC_CANCELED, DiffBsRun(pair.diff, pair.reference, pair.candidate, Count, &progress));
    // The first report already asks to cancel, so a second call would mean the run went on.
    EXPECT_EQ(1, progress.calls);
    ASSERT_NO_FATAL_FAILURE(ExpectSoundAlignment(pair.diff, a, b, true));
}

TEST(DiffBs, RefusesInputsBeyondTheMemoryLimit)
{
    // The candidate is a single byte, so the reference's length alone has to trigger the refusal.
    DiffPair pair(std::string(DIFF_BS_MAX_MEMORY / 32 + 1, 'a'), "a");
    EXPECT_EQ(RC_OUT_OF_MEMORY, DiffBsRun(pair.diff, pair.reference, pair.candidate, nullptr, nullptr));
    EXPECT_TRUE(Entries(pair.diff).empty());
}

}  // namespace
