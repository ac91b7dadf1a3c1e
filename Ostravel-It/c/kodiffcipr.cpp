// Bit-vector longest-common-subsequence comparison.
//
// Row i of the table is kept as a vector V_i of C bits: bit j - 1 is clear
// exactly where L[i][j] = L[i][j - 1] + 1, so L[i][j] is the number of clear
// bits below j. Each row follows from the one above and the mask M of the
// candidate positions holding the reference byte:
//     U = V & M;  V' = (V + U) | (V - U)
// with the additions carried across the 64-bit words.
#include "kodiffcipr.h"

#include <vector>

#include "kodiffint.h"
#include "sem.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/kodiffcipr";

namespace {

struct Rows
{
    const uint64 *bits;  // R + 1 rows of `words` words
    uint64 words;

    uint64 Bit(uint64 i, uint64 j) const { return (bits[i * words + j / 64] >> (j % 64)) & 1; }
    // L[i][j]: the clear bits of row i below j.
    uint64 Prefix(uint64 i, uint64 j) const
    {
        const uint64 *row = bits + i * words;
        uint64 ones = 0;
        for (uint64 w = 0; w < j / 64; w++)
            ones += (uint64)__builtin_popcountll(row[w]);
        if (j % 64)
            ones += (uint64)__builtin_popcountll(row[j / 64] & ((1ull << (j % 64)) - 1));
        return j - ones;
    }
};

}  // namespace

static void WalkBack(const Rows &rows, uint64 R, uint64 C, std::vector<DiffWalkEntry> &walk)
{
    uint64 i = R, j = C, eq = 0, dr = 0, dc = 0;
    uint64 here = rows.Prefix(i, j), above = rows.Prefix(i - 1, j);
    while (i > 0 && j > 0)
    {
        const uint64 left = here - (1 - rows.Bit(i, j - 1));
        if (here == above || here == left)
        {
            if (eq > 0)
                walk.push_back({true, eq, eq});
            eq = 0;
            if (here == above)
            {
                dr++;
                i--;
                here = above;
                above = i > 0 ? rows.Prefix(i - 1, j) : 0;
            }
            else
            {
                dc++;
                above -= 1 - rows.Bit(i - 1, j - 1);
                here = left;
                j--;
            }
        }
        else
        {
            if (dr > 0 || dc > 0)
                walk.push_back({false, dr, dc});
            dr = dc = 0;
            eq++;
            here = above - (1 - rows.Bit(i - 1, j - 1));
            i--;
            j--;
            above = i > 0 ? rows.Prefix(i - 1, j) : 0;
        }
    }
    if (eq > 0)
        walk.push_back({true, eq, eq});
    if (dr + i > 0 || dc + j > 0)
        walk.push_back({false, dr + i, dc + j});
}

static RC Align(HDIFF diff, const uint8 *a, uint64 R, const uint8 *b, uint64 C, uint64 words)
{
    uint64 *masks = (uint64 *)MemoryAllocZeroed((size_t)(256 * words * 8));
    uint64 *bits = (uint64 *)MemoryAlloc((size_t)((R + 1) * words * 8));
    if (!masks || !bits)
    {
        MemoryFree(masks);
        MemoryFree(bits);
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    for (uint64 j = 0; j < C; j++)
        masks[b[j] * words + j / 64] |= 1ull << (j % 64);
    for (uint64 w = 0; w < words; w++)
        bits[w] = ~0ull;
    for (uint64 i = 1; i <= R; i++)
    {
        const uint64 *v = bits + (i - 1) * words;
        const uint64 *m = masks + a[i - 1] * words;
        uint64 *out = bits + i * words;
        uint64 carry = 0, borrow = 0;
        for (uint64 w = 0; w < words; w++)
        {
            const uint64 u = v[w] & m[w];
            const uint64 partialSum = v[w] + u;
            const uint64 sum = partialSum + carry;
            carry = (partialSum < u) | (sum < partialSum);
            const uint64 partialDifference = v[w] - u;  // u never exceeds v: it is a subset of v's bits
            const uint64 difference = partialDifference - borrow;
            borrow = partialDifference < borrow;
            out[w] = sum | difference;
        }
    }
    MemoryFree(masks);
    std::vector<DiffWalkEntry> walk;
    RC rc = RC_SUCCESS;
    try
    {
        WalkBack(Rows{bits, words}, R, C, walk);
    }
    catch (const std::bad_alloc &)
    {
        rc = RC_OUT_OF_MEMORY;
    }
    MemoryFree(bits);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    rc = DiffAppendWalkBackwards(diff, walk);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC DiffCiprRun(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate)
{
    if (!diff || !reference || !candidate)
        RC_FAIL(RC_INVALID_PARAMETER);
    DiffViews views;
    bool finished = false;
    RC rc = views.Start(reference, candidate, diff, finished);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    if (finished)
        return RC_SUCCESS;
    const uint64 R = views.R, C = views.C;
    const uint64 words = (C + 63) / 64;
    const uint64 limitWords = DIFF_CIPR_MAX_BYTES / 8;
    if (words > limitWords || R + 1 + 256 > limitWords / words)
    {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Bit vectors for %llu x %llu bytes exceed the limit of %llu bytes",
                   (unsigned long long)R, (unsigned long long)C, (unsigned long long)DIFF_CIPR_MAX_BYTES);
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    const uint8 *a = NULL, *b = NULL;
    rc = views.AccessWhole(&a, &b);
    if (rc == RC_SUCCESS)
        rc = Align(diff, a, R, b, C, words);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}
