// Compares two inputs cut from the fuzz data with every algorithm and checks
// the rules each result must keep:
// - every result is a sound alignment: the entries cover both inputs in
//   order (the reference lengths add up to the reference's size, the
//   candidate lengths to the candidate's), every equal entry covers equal
//   bytes, no entry is empty unless both inputs are, and the statistics
//   equal a recount;
// - the advanced comparison lists its entries as it makes them (touching
//   equal entries are allowed), and its first entry is the inputs' common
//   start when they have one;
// - the other algorithms alternate equal and difference entries; byte by
//   byte gives exactly the position-by-position runs, and the sequence
//   algorithms align along a longest common subsequence (the bit-vector one
//   along the same as the table).
// A progress callback chosen by the input may cancel a run; a cancelled
// result must still be a sound alignment.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "bytearray.h"
#include "kodiff.h"
#include "quiettrace.h"

namespace {

struct Progress
{
    int callsLeft;       // negative: never cancel
    bool asked = false;  // a cancel was asked for
};

RC OnProgress(void *userData, int32, bool *cancel, double referencePercent, double candidatePercent)
{
    // The percentages run from 0 to 100 (a NaN fails both tests).
    if (!(referencePercent >= 0.0 && referencePercent <= 100.0) ||
        !(candidatePercent >= 0.0 && candidatePercent <= 100.0))
        abort();
    Progress *state = (Progress *)userData;
    if (state->callsLeft == 0)
    {
        *cancel = true;
        state->asked = true;
    }
    state->callsLeft--;
    return RC_SUCCESS;
}

HBYTEARRAY Make(const uint8 *bytes, size_t length)
{
    HBYTEARRAY array = nullptr;
    if (ByteArrayCreate(&array) != RC_SUCCESS)
        abort();
    // Two pieces when long enough, so that windows may gather across them.
    const size_t half = length / 2;
    if (half > 0 && ByteArrayInsertBytes(array, 0, bytes, half) != RC_SUCCESS)
        abort();
    if (length > half && ByteArrayInsertBytes(array, half, bytes + half, length - half) != RC_SUCCESS)
        abort();
    return array;
}

// One entry in bytes; an equal entry has both lengths.
struct Entry
{
    bool equal;
    uint64 r;
    uint64 c;

    bool operator==(const Entry &other) const { return equal == other.equal && r == other.r && c == other.c; }
};

std::vector<Entry> Entries(HDIFF diff)
{
    uint32 count = 0;
    if (DiffQueryEntryCount(diff, &count) != RC_SUCCESS)
        abort();
    std::vector<Entry> entries;
    for (uint32 i = 0; i < count; i++)
    {
        HDIFFENTRY entry = nullptr;
        DIFF_ENTRY_TYPE type = 0;
        uint64 r = 0, c = 0;
        if (DiffQueryEntryByIndex(diff, i, &entry) != RC_SUCCESS || DiffEntryQueryType(entry, &type) != RC_SUCCESS ||
            DiffEntryQueryReferenceLength(entry, &r) != RC_SUCCESS ||
            DiffEntryQueryCandidateLength(entry, &c) != RC_SUCCESS)
            abort();
        if ((type != DIFF_ENTRY_EQUAL && type != DIFF_ENTRY_DIFFERENCE) || r % 8 || c % 8)
            abort();
        entries.push_back({type == DIFF_ENTRY_EQUAL, r / 8, c / 8});
    }
    return entries;
}

void CheckSound(HDIFF diff, const std::vector<Entry> &entries, const uint8 *a, size_t R, const uint8 *b, size_t C)
{
    uint64 rp = 0, cp = 0, matched = 0, unmatched = 0, deletions = 0, insertions = 0, changes = 0;
    for (const Entry &entry : entries)
    {
        if (rp + entry.r > R || cp + entry.c > C)
            abort();
        if (entry.equal)
        {
            if (entry.r != entry.c || entry.r == 0 || memcmp(a + rp, b + cp, entry.r) != 0)
                abort();
            matched += 2 * entry.r;
        }
        else
        {
            // Only two empty inputs give an empty difference, and only one.
            if (entry.r == 0 && entry.c == 0 && (R + C > 0 || entries.size() > 1))
                abort();
            unmatched += entry.r + entry.c;
            if (entry.r > 0 && entry.c == 0)
                deletions++;
            else if (entry.r == 0 && entry.c > 0)
                insertions++;
            else
                changes++;
        }
        rp += entry.r;
        cp += entry.c;
    }
    if (rp != R || cp != C)
        abort();
    const DIFF_STATISTICS *s = nullptr;
    if (DiffQueryStatistics(diff, &s) != RC_SUCCESS)
        abort();
    if (s->matchedBytes != matched || s->unmatchedBytes != unmatched || s->deletions != deletions ||
        s->insertions != insertions || s->changes != changes || s->referenceBits != 8 * R ||
        s->candidateBits != 8 * C)
        abort();
}

void CheckAlternating(const std::vector<Entry> &entries)
{
    for (size_t i = 1; i < entries.size(); i++)
        if (entries[i].equal == entries[i - 1].equal)
            abort();
}

size_t CommonStart(const uint8 *a, size_t R, const uint8 *b, size_t C)
{
    size_t n = 0;
    while (n < R && n < C && a[n] == b[n])
        n++;
    return n;
}

// The walk of the byte-by-byte comparison: runs of agreeing and differing
// positions, the unpaired rest of the longer input joined to the closing
// difference.
std::vector<Entry> ByteByByte(const uint8 *a, size_t R, const uint8 *b, size_t C)
{
    std::vector<Entry> entries;
    if (R == 0 || C == 0)
        return {{false, R, C}};
    const size_t shorter = std::min(R, C);
    size_t k = 0;
    while (k < shorter)
    {
        const bool equal = a[k] == b[k];
        size_t n = 0;
        while (k + n < shorter && (a[k + n] == b[k + n]) == equal)
            n++;
        k += n;
        if (equal)
            entries.push_back({true, n, n});
        else if (k < shorter)
            entries.push_back({false, n, n});
        else
        {
            entries.push_back({false, n + R - k, n + C - k});
            return entries;
        }
    }
    if (R > k || C > k)
        entries.push_back({false, R - k, C - k});
    return entries;
}

uint64 CommonSubsequenceLength(const uint8 *a, size_t R, const uint8 *b, size_t C)
{
    std::vector<uint32> above(C + 1, 0), row(C + 1, 0);
    for (size_t i = 1; i <= R; i++)
    {
        for (size_t j = 1; j <= C; j++)
            row[j] = a[i - 1] == b[j - 1] ? above[j - 1] + 1 : std::max(above[j], row[j - 1]);
        std::swap(above, row);
    }
    return above[C];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    StartQuietTrace();
    if (size < 3)
        return 0;
    const int cancelAt = (int)(data[0] % 8) - 3;  // -3..-1 never, 0..4 at that call
    const size_t split = ((size_t)data[1] << 8 | data[2]) % (size - 2);
    const uint8 *a = data + 3;
    const size_t R = split;
    const uint8 *b = a + R;
    const size_t C = size - 3 - R;
    HBYTEARRAY reference = Make(a, R), candidate = Make(b, C);
    std::vector<Entry> bitVector;  // the bit-vector comparison's entries
    uint64 common = 0;
    bool commonKnown = false;
    for (DIFF_ALGORITHM algorithm = 1; algorithm <= 7; algorithm++)
    {
        HDIFF diff = nullptr;
        if (DiffCreate(&diff, nullptr) != RC_SUCCESS)
            abort();
        Progress state = {cancelAt};
        DiffSetProgressCallback(diff, OnProgress, &state);
        const RC rc = DiffProcess(diff, algorithm, reference, candidate);
        if (rc != RC_SUCCESS && !(rc == RC_CANCELED && state.asked))
            abort();
        const std::vector<Entry> entries = Entries(diff);
        CheckSound(diff, entries, a, R, b, C);
        if (algorithm != DIFF_ALGORITHM_ADVANCED)
            CheckAlternating(entries);
        // The rules of each algorithm's walk, for complete runs.
        if (rc == RC_SUCCESS && R > 0 && C > 0)
        {
            switch (algorithm)
            {
            case DIFF_ALGORITHM_ADVANCED:
            {
                const size_t start = CommonStart(a, R, b, C);
                if (entries[0].equal != (start > 0) || (start > 0 && entries[0].r != start))
                    abort();
                break;
            }
            case DIFF_ALGORITHM_BYTE_BY_BYTE:
            case DIFF_ALGORITHM_SIMPLE:
                if (entries != ByteByByte(a, R, b, C))
                    abort();
                break;
            case DIFF_ALGORITHM_CIPR:
            case DIFF_ALGORITHM_HUNT_SZYMANSKI:
            case DIFF_ALGORITHM_LCS:
            {
                if (!commonKnown)
                    common = CommonSubsequenceLength(a, R, b, C);
                commonKnown = true;
                uint64 matched = 0;
                for (const Entry &entry : entries)
                    matched += entry.equal ? entry.r : 0;
                if (matched != common)
                    abort();
                if (algorithm == DIFF_ALGORITHM_CIPR)
                    bitVector = entries;
                else if (algorithm == DIFF_ALGORITHM_LCS && !bitVector.empty() && entries != bitVector)
                    abort();
                break;
            }
            default: break;
            }
        }
        DiffDestroy(diff);
    }
    ByteArrayDestroy(candidate);
    ByteArrayDestroy(reference);
    return 0;
}
