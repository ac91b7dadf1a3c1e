// Helpers for the tests of the comparison modules: byte arrays from text,
// a result's entries as short texts, and the check that an alignment is
// sound.
#ifndef BYTELOUPE_TESTS_DIFFFIXTURE_H
#define BYTELOUPE_TESTS_DIFFFIXTURE_H

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytearray.h"
#include "bytearrayfixture.h"
#include "kodiff.h"

// Two arrays and a result, released at the end of the test.
struct DiffPair
{
    HBYTEARRAY reference = nullptr;
    HBYTEARRAY candidate = nullptr;
    HDIFF diff = nullptr;
    std::string referenceBytes;
    std::string candidateBytes;

    DiffPair(const std::string &a, const std::string &b) : referenceBytes(a), candidateBytes(b)
    {
        reference = MakeArray(a);
        candidate = MakeArray(b);
        EXPECT_EQ(RC_SUCCESS, DiffCreate(&diff, nullptr));
    }
    ~DiffPair()
    {
        EXPECT_EQ(RC_SUCCESS, DiffDestroy(diff));
        EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(candidate));
        EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(reference));
    }
    DiffPair(const DiffPair &) = delete;
    DiffPair &operator=(const DiffPair &) = delete;
};

// The entries from index first on, in bytes: "=n" for equal, "r/c" for a difference.
inline std::vector<std::string> Entries(HDIFF diff, uint32 first = 0)
{
    std::vector<std::string> texts;
    uint32 count = 0;
    EXPECT_EQ(RC_SUCCESS, DiffQueryEntryCount(diff, &count));
    for (uint32 i = first; i < count; i++)
    {
        HDIFFENTRY entry = nullptr;
        EXPECT_EQ(RC_SUCCESS, DiffQueryEntryByIndex(diff, i, &entry));
        DIFF_ENTRY_TYPE type = 0;
        uint64 r = 0, c = 0;
        EXPECT_EQ(RC_SUCCESS, DiffEntryQueryType(entry, &type));
        EXPECT_EQ(RC_SUCCESS, DiffEntryQueryLengths(entry, &r, &c));
        texts.push_back(type == DIFF_ENTRY_EQUAL ? "=" + std::to_string(r / 8)
                                                 : std::to_string(r / 8) + "/" + std::to_string(c / 8));
    }
    return texts;
}

// The alignment from index first on covers both sides exactly, every equal
// entry covers equal bytes, no two equal entries touch when asked (the
// advanced algorithm may split an equal stretch), and the statistics equal a
// recount (when the result holds only this run).
inline void ExpectSoundAlignment(HDIFF diff, const std::string &a, const std::string &b, bool merged = false,
                                 uint32 first = 0)
{
    uint32 count = 0;
    ASSERT_EQ(RC_SUCCESS, DiffQueryEntryCount(diff, &count));
    uint64 rp = 0, cp = 0;
    DIFF_STATISTICS recount = {};
    DIFF_ENTRY_TYPE previous = 0;
    for (uint32 i = first; i < count; i++)
    {
        HDIFFENTRY entry = nullptr;
        ASSERT_EQ(RC_SUCCESS, DiffQueryEntryByIndex(diff, i, &entry));
        DIFF_ENTRY_TYPE type = 0;
        uint64 r = 0, c = 0;
        ASSERT_EQ(RC_SUCCESS, DiffEntryQueryType(entry, &type));
        ASSERT_EQ(RC_SUCCESS, DiffEntryQueryReferenceLength(entry, &r));
        ASSERT_EQ(RC_SUCCESS, DiffEntryQueryCandidateLength(entry, &c));
        ASSERT_EQ(0u, r % 8);
        ASSERT_EQ(0u, c % 8);
        r /= 8;
        c /= 8;
        if (type == DIFF_ENTRY_EQUAL)
        {
            ASSERT_EQ(r, c);
            ASSERT_GT(r, 0u) << "entry " << i;
            ASSERT_LE(rp + r, a.size());
            ASSERT_LE(cp + r, b.size());
            ASSERT_EQ(0, memcmp(a.data() + rp, b.data() + cp, r)) << "equal entry " << i << " is not equal";
            if (merged) {
                ASSERT_NE(DIFF_ENTRY_EQUAL, previous) << "touching equal entries at " << i;
            }
            recount.matchedBytes += 2 * r;
        }
        else
        {
            ASSERT_EQ(DIFF_ENTRY_DIFFERENCE, type);
            recount.unmatchedBytes += r + c;
            if (r > 0 && c == 0)
                recount.deletions++;
            else if (r == 0 && c > 0)
                recount.insertions++;
            else
                recount.changes++;
        }
        previous = type;
        rp += r;
        cp += c;
    }
    ASSERT_EQ(a.size(), rp) << "reference lengths do not add up";
    ASSERT_EQ(b.size(), cp) << "candidate lengths do not add up";
    if (first == 0)
    {
        const DIFF_STATISTICS *statistics = nullptr;
        ASSERT_EQ(RC_SUCCESS, DiffQueryStatistics(diff, &statistics));
        EXPECT_EQ(recount.matchedBytes, statistics->matchedBytes);
        EXPECT_EQ(recount.unmatchedBytes, statistics->unmatchedBytes);
        EXPECT_EQ(recount.deletions, statistics->deletions);
        EXPECT_EQ(recount.insertions, statistics->insertions);
        EXPECT_EQ(recount.changes, statistics->changes);
        EXPECT_EQ(8 * a.size(), statistics->referenceBits);
        EXPECT_EQ(8 * b.size(), statistics->candidateBits);
    }
}

// Random bytes from a small alphabet, so that matches are frequent.
template <typename Random>
std::string RandomBytes(Random &random, size_t length, int alphabet)
{
    std::string bytes(length, '\0');
    for (char &byte : bytes)
        byte = (char)('a' + (int)(random() % (unsigned)alphabet));
    return bytes;
}

// b made from a by random edits: replaced, inserted and deleted stretches.
template <typename Random>
std::string Edited(Random &random, const std::string &a, int edits, int alphabet)
{
    std::string b = a;
    for (int e = 0; e < edits; e++)
    {
        const size_t at = b.empty() ? 0 : random() % (b.size() + 1);
        const size_t length = 1 + random() % 6;
        switch (random() % 3)
        {
        case 0: b.insert(at, RandomBytes(random, length, alphabet)); break;
        case 1: b.erase(at, length); break;
        default: b.replace(at, length, RandomBytes(random, length, alphabet)); break;
        }
    }
    return b;
}

#endif
