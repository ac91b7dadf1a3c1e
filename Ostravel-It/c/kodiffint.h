// Helpers shared by the comparison algorithms (not part of the engine's
// interface): scanning two buffers for the first agreeing or disagreeing
// byte a word at a time.
#ifndef OSTRAVEL_KODIFFINT_H
#define OSTRAVEL_KODIFFINT_H

#include <string.h>

#include <vector>

#include "kortypes.h"
#include "kodiff.h"

// Whether the stop flag given with DiffSetCancelFlag is set.
bool DiffStopRequested(HDIFF diff);

// Windows through which the byte-wise algorithms read each side.
static const uint64 DIFF_WINDOW_SIZE = 10485760;

// The offset of the first byte where a and b differ, or length.
static inline uint64 DiffFirstMismatch(const uint8 *a, const uint8 *b, uint64 length)
{
    uint64 offset = 0;
    while (length - offset >= 8)
    {
        uint64 x, y;
        memcpy(&x, a + offset, 8);
        memcpy(&y, b + offset, 8);
        if (x != y)
            return offset + (uint64)(__builtin_ctzll(x ^ y) / 8);  // little-endian machine
        offset += 8;
    }
    while (offset < length && a[offset] == b[offset])
        offset++;
    return offset;
}

// The offset of the first byte where a and b agree, or length.
static inline uint64 DiffFirstMatch(const uint8 *a, const uint8 *b, uint64 length)
{
    const uint64 highs = 0x8080808080808080ull;
    uint64 offset = 0;
    while (length - offset >= 8)
    {
        uint64 x, y;
        memcpy(&x, a + offset, 8);
        memcpy(&y, b + offset, 8);
        const uint64 v = x ^ y;
        // Exact test for a zero byte in v (no false positives).
        const uint64 zero = ~(((v & ~highs) + ~highs) | v | ~highs);
        if (zero)
            return offset + (uint64)(__builtin_ctzll(zero) / 8);
        offset += 8;
    }
    while (offset < length && a[offset] != b[offset])
        offset++;
    return offset;
}

// The two byte views of a run and the lengths of both sides; the views are
// released when the run ends, also on failure.
struct DiffViews
{
    HBYTEVIEW reference = nullptr;
    HBYTEVIEW candidate = nullptr;
    uint64 R = 0;
    uint64 C = 0;

    RC Open(HBYTEARRAY referenceArray, HBYTEARRAY candidateArray)
    {
        RC rc = ByteViewCreate(&reference, referenceArray);
        if (rc == RC_SUCCESS)
            rc = ByteViewCreate(&candidate, candidateArray);
        if (rc == RC_SUCCESS)
            rc = ByteViewQueryLength(reference, &R);
        if (rc == RC_SUCCESS)
            rc = ByteViewQueryLength(candidate, &C);
        return rc;
    }
    // Opens both views; when either side is empty, records the run's one
    // difference of both lengths (also for two empty arrays) and sets
    // finished, as nothing is left to compare.
    RC Start(HBYTEARRAY referenceArray, HBYTEARRAY candidateArray, HDIFF diff, bool &finished)
    {
        finished = false;
        RC rc = Open(referenceArray, candidateArray);
        if (rc != RC_SUCCESS || (R > 0 && C > 0))
            return rc;
        finished = true;
        return DiffAppendDifferenceEntry(diff, 8 * R, 8 * C);
    }
    // Both arrays whole (both lengths above 0).
    RC AccessWhole(const uint8 **a, const uint8 **b)
    {
        const BYTEARRAYRANGE referenceRange = {0, R}, candidateRange = {0, C};
        RC rc = ByteViewAccess(reference, &referenceRange, a);
        if (rc == RC_SUCCESS)
            rc = ByteViewAccess(candidate, &candidateRange, b);
        return rc;
    }
    ~DiffViews()
    {
        if (candidate)
            ByteViewDestroy(candidate);
        if (reference)
            ByteViewDestroy(reference);
    }
};

// One stretch of a table walk (LCS and its bit-vector variant); lengths are
// bytes, and an equal stretch has only its reference length.
struct DiffWalkEntry
{
    bool equal;
    uint64 referenceLength;
    uint64 candidateLength;
};

// Appends a walk gathered from the end of both files back to their start,
// one entry per stretch, in file order.
static inline RC DiffAppendWalkBackwards(HDIFF diff, const std::vector<DiffWalkEntry> &walk)
{
    for (size_t k = walk.size(); k-- > 0;)
    {
        const DiffWalkEntry &entry = walk[k];
        RC rc = entry.equal ? DiffAppendEqualEntry(diff, 8 * entry.referenceLength)
                            : DiffAppendDifferenceEntry(diff, 8 * entry.referenceLength, 8 * entry.candidateLength);
        if (rc != RC_SUCCESS)
            return rc;
    }
    return RC_SUCCESS;
}

// Turns a walk in file order into entries: touching stretches of one kind
// are joined, so that equal and difference entries alternate. Lengths are
// bytes.
struct DiffEmitter
{
    HDIFF diff;
    uint64 equal = 0;
    uint64 referenceRest = 0;
    uint64 candidateRest = 0;

    explicit DiffEmitter(HDIFF target) : diff(target) {}

    RC Equal(uint64 length)
    {
        if (length == 0)
            return RC_SUCCESS;
        RC rc = FlushDifference();
        equal += length;
        return rc;
    }
    RC Difference(uint64 referenceLength, uint64 candidateLength)
    {
        if (referenceLength == 0 && candidateLength == 0)
            return RC_SUCCESS;
        RC rc = FlushEqual();
        referenceRest += referenceLength;
        candidateRest += candidateLength;
        return rc;
    }
    RC Finish()
    {
        RC rc = FlushEqual();
        if (rc == RC_SUCCESS)
            rc = FlushDifference();
        return rc;
    }

  private:
    RC FlushEqual()
    {
        if (equal == 0)
            return RC_SUCCESS;
        RC rc = DiffAppendEqualEntry(diff, 8 * equal);
        equal = 0;
        return rc;
    }
    RC FlushDifference()
    {
        if (referenceRest == 0 && candidateRest == 0)
            return RC_SUCCESS;
        RC rc = DiffAppendDifferenceEntry(diff, 8 * referenceRest, 8 * candidateRest);
        referenceRest = candidateRest = 0;
        return rc;
    }
};

#endif
