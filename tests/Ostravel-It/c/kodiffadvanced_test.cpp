#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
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
    struct Case { std::string a, b; std::vector<std::string> run; };
    const Case cases[] = {
        {"abcdefgh", "abcdefgh", {"=8"}},
        // The head's byte starts the next equal run.
        {"abcde", "abXde", {"=2", "1/1", "=1", "=1"}},
        {"abcd", "abXYcd", {"=2", "0/2", "=1", "=1"}},
        {"abcdef", "abc", {"=3", "3/0"}},
        {"", "abc", {"0/3"}},
        {"abc", "", {"3/0"}},
        {"xyz", "XYZ", {"3/3"}},  // no chain: the whole block differs
        // A plain change followed by a shared stretch needs no chains.
        {"X" + stretch, "Y" + stretch, {"1/1", "=2000"}},
        // Two changes close together: the chain's alignment, split where it goes on.
        {"X" + stretch.substr(0, 9) + "X" + stretch.substr(10), "Y" + stretch.substr(0, 9) + "Y" + stretch.substr(10),
         {"1/1", "=9", "1/1", "=1012", "=978"}},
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
        // DiffProcess keeps the run's entries as they are: the export lists
        // an equal stretch split by the algorithm as two entries.
        EXPECT_EQ(c.run, Entries(pair.diff));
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
// (a few percent in) leaves almost everything unexamined.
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
    EXPECT_GT(rest, a.size() * 95 / 100);
}

// Bytes without a pattern and one stretch inserted or deleted: the
// alignment is that edit (its bytes may sit a byte or two off where the
// neighbouring bytes repeat). A deleted stretch used to lose the alignment:
// the head of the shifted diagonal was evicted as soon as it was placed.
TEST(DiffAdvanced, FindsTheAlignmentAroundAnInsertionOrADeletion)
{
    std::mt19937 random(1);
    const std::string a = RandomBytes(random, 6000, 256);
    for (size_t length : {1u, 13u, 16u, 40u, 100u, 400u})
    {
        for (bool deletion : {true, false})
        {
            SCOPED_TRACE((deletion ? "deleted " : "inserted ") + std::to_string(length));
            std::string b = a;
            if (deletion)
                b.erase(2000, length);
            else
                b.insert(2000, RandomBytes(random, length, 256));
            DiffPair pair(a, b);
            ASSERT_EQ(RC_SUCCESS, DiffProcess(pair.diff, DIFF_ALGORITHM_ADVANCED, pair.reference, pair.candidate));
            ASSERT_NO_FATAL_FAILURE(ExpectSoundAlignment(pair.diff, a, b));
            const DIFF_STATISTICS *statistics = nullptr;
            ASSERT_EQ(RC_SUCCESS, DiffQueryStatistics(pair.diff, &statistics));
            EXPECT_EQ(length, statistics->unmatchedBytes) << ::testing::PrintToString(Entries(pair.diff));
            EXPECT_EQ(0u, statistics->changes);
            const std::vector<std::string> entries = Entries(pair.diff);
            EXPECT_LE(std::count_if(entries.begin(), entries.end(), [](const std::string &e) { return e[0] != '='; }),
                      3);
        }
    }
}

// Two edits in one block, the second running past the block's end: past
// the real alignment the chain picks up lone matches anywhere in the wide
// candidate block, and going on from there used to throw the walk off the
// alignment for the rest of the files.
TEST(DiffAdvanced, KeepsTheAlignmentWhenABlockEndsInsideAnEdit)
{
    std::mt19937 random(5);
    const std::string a = RandomBytes(random, 8000, 256);
    for (size_t second : {1010u, 1015u, 1020u, 1023u})
    {
        SCOPED_TRACE(second);
        std::string b = a;
        b.replace(2000, 5, RandomBytes(random, 5, 256));
        b.replace(2000 + second, 12, RandomBytes(random, 12, 256));
        DiffPair pair(a, b);
        ASSERT_EQ(RC_SUCCESS, DiffProcess(pair.diff, DIFF_ALGORITHM_ADVANCED, pair.reference, pair.candidate));
        ASSERT_NO_FATAL_FAILURE(ExpectSoundAlignment(pair.diff, a, b));
        const DIFF_STATISTICS *statistics = nullptr;
        ASSERT_EQ(RC_SUCCESS, DiffQueryStatistics(pair.diff, &statistics));
        EXPECT_LE(statistics->unmatchedBytes, 2u * (5 + 12)) << ::testing::PrintToString(Entries(pair.diff));
    }
}

// Random pairs with scattered edits of every kind: the alignment costs no
// more unmatched bytes than the edits themselves (an insertion or a
// deletion its length, a replacement twice its length), give or take a few
// bytes where edits lie close together; a lost alignment would cost
// thousands.
TEST(DiffAdvanced, AlignsScatteredEditsAtNoMoreThanTheirCost)
{
    std::mt19937 random(27);
    for (int round = 0; round < 40; round++)
    {
        SCOPED_TRACE(round);
        const int alphabet = round % 2 == 0 ? 64 : 256;
        const std::string a = RandomBytes(random, 20000 + random() % 40000, alphabet);
        std::vector<size_t> positions;
        for (int e = (int)(1 + random() % 12); e > 0; e--)
            positions.push_back(random() % a.size());
        std::sort(positions.rbegin(), positions.rend());  // from the end, so earlier positions hold
        std::string b = a;
        uint64 cost = 0;
        for (size_t at : positions)
        {
            const size_t length = 1 + random() % 64;
            switch (random() % 3)
            {
            case 0: b.insert(at, RandomBytes(random, length, alphabet)); cost += length; break;
            case 1: cost += std::min(length, b.size() - at); b.erase(at, length); break;
            default: cost += 2 * std::min(length, b.size() - at); b.replace(at, length, RandomBytes(random, length, alphabet)); break;
            }
        }
        DiffPair pair(a, b);
        ASSERT_EQ(RC_SUCCESS, DiffProcess(pair.diff, DIFF_ALGORITHM_ADVANCED, pair.reference, pair.candidate));
        ASSERT_NO_FATAL_FAILURE(ExpectSoundAlignment(pair.diff, a, b));
        const DIFF_STATISTICS *statistics = nullptr;
        ASSERT_EQ(RC_SUCCESS, DiffQueryStatistics(pair.diff, &statistics));
        EXPECT_LE(statistics->unmatchedBytes, cost + 8 * positions.size());
    }
}

// Bytes shaped like a program: records that repeat with small variations,
// runs of zeros, stretches of random bytes.
std::string ProgramLike(size_t length)
{
    std::mt19937 random(13);
    std::string bytes;
    const std::string record = RandomBytes(random, 24, 256);
    while (bytes.size() < length)
    {
        switch (random() % 3)
        {
        case 0: bytes.append(random() % 200, '\0'); break;
        case 1: bytes += RandomBytes(random, random() % 300, 256); break;
        default:
            for (int k = (int)(random() % 8); k > 0; k--)
            {
                std::string copy = record;
                copy[random() % copy.size()] = (char)random();
                bytes += copy;
            }
        }
    }
    bytes.resize(length);
    return bytes;
}

// Lines of words from a small vocabulary, so that phrases repeat.
std::string TextLike(size_t length)
{
    std::mt19937 random(17);
    std::vector<std::string> words;
    for (int w = 0; w < 300; w++)
        words.push_back(RandomBytes(random, 2 + random() % 8, 26));
    std::string text;
    while (text.size() < length)
    {
        text += words[std::min(random() % 300, random() % 300)];  // some words far more common
        text += random() % 12 == 0 ? '\n' : ' ';
    }
    text.resize(length);
    return text;
}

// One edit of real-looking data: "+n" inserts n random bytes in the middle,
// "-n" deletes n there, "x1" changes the middle byte, "x10" ten bytes spread
// over the data. Few bytes stay unmatched, and a changed byte is a change:
// deletions of a repeating byte value, edits longer than a block, and a
// changed byte among equal ones used to lose the alignment for the rest.
TEST(DiffAdvanced, OneEditOfRealLookingDataCostsLittle)
{
    const std::string program = ProgramLike(300000), text = TextLike(300000), zeros(1 << 20, '\0');
    const std::string edits[] = {"+10", "-10", "+60", "-60", "-200", "+1000", "-1000", "+5000", "-5000",
                                 "+65536", "-65536", "x1", "x10"};
    std::mt19937 random(19);
    for (const std::string *data : {&program, &text, &zeros})
        for (const std::string &edit : edits)
        {
            SCOPED_TRACE((data == &program ? "program " : data == &text ? "text " : "zeros ") + edit);
            const size_t count = std::stoul(edit.substr(1)), middle = data->size() / 2;
            std::string b = *data;
            if (edit[0] == '+')
                b.insert(middle, RandomBytes(random, count, 256));
            else if (edit[0] == '-')
                b.erase(middle, count);
            else
                for (size_t k = 0; k < count; k++)
                {
                    const size_t at = count == 1 ? middle : (k + 1) * b.size() / (count + 1);
                    b[at] = (char)(b[at] ^ 0x5A);
                }
            DiffPair pair(*data, b);
            ASSERT_EQ(RC_SUCCESS, DiffProcess(pair.diff, DIFF_ALGORITHM_ADVANCED, pair.reference, pair.candidate));
            ASSERT_NO_FATAL_FAILURE(ExpectSoundAlignment(pair.diff, *data, b));
            const DIFF_STATISTICS *statistics = nullptr;
            ASSERT_EQ(RC_SUCCESS, DiffQueryStatistics(pair.diff, &statistics));
            EXPECT_LE(statistics->unmatchedBytes, count <= 1000 ? 2 * count + 64 : 4 * count + 4096);
            if (edit[0] == 'x')
            {
                EXPECT_EQ(count, statistics->changes);
                EXPECT_EQ(0u, statistics->insertions + statistics->deletions);
            }
        }
}

// A long tail appended to one side is no reason to take a changed byte in
// a run of equal bytes for an insertion: the changes stay changes.
TEST(DiffAdvanced, ALongTailOnOneSideLeavesChangesAsChanges)
{
    std::mt19937 random(23);
    const std::string tail = RandomBytes(random, 500000, 256);
    for (const std::string &data : {ProgramLike(300000), std::string(300000, '\0')})
        for (bool tailOnReference : {false, true})
        {
            SCOPED_TRACE(tailOnReference ? "tail on the reference" : "tail on the candidate");
            std::string edited = data;
            for (size_t k = 1; k <= 10; k++)
                edited[k * 27000] = (char)(edited[k * 27000] ^ 0x5A);
            edited += tail;
            const std::string &a = tailOnReference ? edited : data, &b = tailOnReference ? data : edited;
            DiffPair pair(a, b);
            ASSERT_EQ(RC_SUCCESS, DiffProcess(pair.diff, DIFF_ALGORITHM_ADVANCED, pair.reference, pair.candidate));
            ASSERT_NO_FATAL_FAILURE(ExpectSoundAlignment(pair.diff, a, b));
            const DIFF_STATISTICS *statistics = nullptr;
            ASSERT_EQ(RC_SUCCESS, DiffQueryStatistics(pair.diff, &statistics));
            EXPECT_EQ(tail.size() + 20, statistics->unmatchedBytes);
            EXPECT_EQ(10u, statistics->changes);
        }
}

// A cancel set from another thread between two reports: the flag is read
// at every block, so the run stops long before the next whole percent,
// where the progress callback would have run again.
TEST(DiffAdvanced, CancelFromAnotherThreadStopsBeforeTheNextReport)
{
    // Text with two changes close together every 2,000 bytes: every block
    // builds chains, and one percent is many blocks.
    const std::string a = TextLike(2 << 20);
    std::string b = a;
    for (size_t at = 1000; at + 10 < b.size(); at += 2000)
    {
        b[at] = (char)(b[at] ^ 0x5A);
        b[at + 9] = (char)(b[at + 9] ^ 0x5A);
    }
    struct Shared
    {
        std::atomic<bool *> flag{nullptr};
        std::vector<double> reference;
    } shared;
    std::thread canceller([&shared] {
        bool *flag = nullptr;
        while (!(flag = shared.flag.load()))
            std::this_thread::yield();
        __atomic_store_n(flag, true, __ATOMIC_RELAXED);
    });
    DiffPair pair(a, b);
    const RC rc = DiffAdvancedRun(pair.diff, pair.reference, pair.candidate,
                                  [](void *userData, int32, bool *cancel, double referencePercent, double) {
                                      Shared *shared = (Shared *)userData;
                                      shared->reference.push_back(referencePercent);
                                      shared->flag.store(cancel);
                                      return RC_SUCCESS;
                                  },
                                  &shared);
    canceller.join();
    EXPECT_EQ(RC_CANCELED, rc);
    EXPECT_EQ(1u, shared.reference.size());
    ASSERT_NO_FATAL_FAILURE(ExpectSoundAlignment(pair.diff, a, b, false));
}

// The comparison's own stop flag, set by another thread between reports,
// ends the run at the next block: with the flag already up, not one block
// is compared and no report is made, however far the first one would be.
TEST(DiffAdvanced, StopFlagEndsTheRunAtTheNextBlock)
{
    const std::string a = TextLike(2 << 20);
    std::string b = a;
    for (size_t at = 1000; at + 10 < b.size(); at += 2000)
        b[at] = (char)(b[at] ^ 0x5A);
    DiffPair pair(a, b);
    bool stop = true;
    ASSERT_EQ(RC_SUCCESS, DiffSetCancelFlag(pair.diff, &stop));
    Progress progress;  // never asks to cancel
    EXPECT_EQ(RC_CANCELED, DiffAdvancedRun(pair.diff, pair.reference, pair.candidate, Record, &progress));
    EXPECT_TRUE(progress.reference.empty());
    ASSERT_NO_FATAL_FAILURE(ExpectSoundAlignment(pair.diff, a, b, false));
    const std::vector<std::string> entries = Entries(pair.diff);
    EXPECT_LE(entries.size(), 2u);

    // Taken down again, the same result runs to its end.
    stop = false;
    ASSERT_EQ(RC_SUCCESS, DiffClear(pair.diff));
    EXPECT_EQ(RC_SUCCESS, DiffAdvancedRun(pair.diff, pair.reference, pair.candidate, Record, &progress));
    ASSERT_NO_FATAL_FAILURE(ExpectSoundAlignment(pair.diff, a, b, false));
}

}  // namespace
