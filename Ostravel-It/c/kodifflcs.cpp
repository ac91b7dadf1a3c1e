// Longest-common-subsequence comparison by dynamic programming.
#include "kodifflcs.h"

#include <vector>

#include "kodiffint.h"
#include "sem.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/kodifflcs";

// The walk back from the table's corner, entries collected last first.
static RC WalkBack(const int32 *table, uint64 R, uint64 C, std::vector<DiffWalkEntry> &walk)
{
    const uint64 width = C + 1;
    uint64 i = R, j = C, eq = 0, dr = 0, dc = 0;
    while (i > 0 && j > 0)
    {
        const int32 here = table[i * width + j];
        if (here == table[(i - 1) * width + j] || here == table[i * width + j - 1])
        {
            if (eq > 0)
                walk.push_back({true, eq, eq});
            eq = 0;
            if (here == table[(i - 1) * width + j])
            {
                dr++;
                i--;
            }
            else
            {
                dc++;
                j--;
            }
        }
        else
        {
            if (dr > 0 || dc > 0)
                walk.push_back({false, dr, dc});
            dr = dc = 0;
            eq++;
            i--;
            j--;
        }
    }
    if (eq > 0)
        walk.push_back({true, eq, eq});
    if (dr + i > 0 || dc + j > 0)
        walk.push_back({false, dr + i, dc + j});
    return RC_SUCCESS;
}

static RC Align(HDIFF diff, const uint8 *a, uint64 R, const uint8 *b, uint64 C)
{
    const uint64 cells = (R + 1) * (C + 1);  // checked against the limit by the caller
    int32 *table = (int32 *)MemoryAlloc((size_t)cells * sizeof(int32));
    if (!table)
        RC_FAIL(RC_OUT_OF_MEMORY);
    const uint64 width = C + 1;
    for (uint64 j = 0; j <= C; j++)
        table[j] = 0;
    for (uint64 i = 1; i <= R; i++)
    {
        int32 *row = table + i * width;
        const int32 *above = row - width;
        const uint8 byte = a[i - 1];
        row[0] = 0;
        for (uint64 j = 1; j <= C; j++)
            row[j] = byte == b[j - 1] ? above[j - 1] + 1 : (above[j] > row[j - 1] ? above[j] : row[j - 1]);
    }
    std::vector<DiffWalkEntry> walk;
    RC rc = RC_SUCCESS;
    try
    {
        rc = WalkBack(table, R, C, walk);
    }
    catch (const std::bad_alloc &)
    {
        rc = RC_OUT_OF_MEMORY;
    }
    MemoryFree(table);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    rc = DiffAppendWalkBackwards(diff, walk);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC DiffLcsRun(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate)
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
    if (R >= DIFF_LCS_MAX_CELLS || C >= DIFF_LCS_MAX_CELLS || (R + 1) * (C + 1) > DIFF_LCS_MAX_CELLS)
    {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "LCS table of %llu x %llu cells exceeds the limit of %llu cells",
                   (unsigned long long)(R + 1), (unsigned long long)(C + 1), (unsigned long long)DIFF_LCS_MAX_CELLS);
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    const uint8 *a = NULL, *b = NULL;
    rc = views.AccessWhole(&a, &b);
    if (rc == RC_SUCCESS)
        rc = Align(diff, a, R, b, C);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}
