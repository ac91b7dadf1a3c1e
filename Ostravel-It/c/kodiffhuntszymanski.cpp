// Threshold longest-common-subsequence comparison.
#include "kodiffhuntszymanski.h"

#include <algorithm>
#include <vector>

#include "kodiffint.h"
#include "trace.h"

// Finds a longest common subsequence from the matching byte pairs alone and appends it as equal
// and difference entries. DiffHuntSzymanskiRun checks the sizes, sets the common start and end
// aside and counts the pairs before CommonPairs may store any. The pairs then come back in
// ascending order, and the emitter fills the gaps between them with differences.
static const char TRACE_MODULE[] = "Ostravel-It/c/kodiffhuntszymanski";

namespace {

// Ends a chain of nodes, so no node may ever get this index. CommonPairs makes at most one node
// for each matching pair, which lets the caller's limit on matches bound their number.
const uint32 NO_NODE = UINT32_MAX;

// A matching pair on a common subsequence and the pair before it.
struct Node
{
    uint32 i;
    uint32 j;
    uint32 previous;
};

}  // namespace

// The pairs of a longest common subsequence of a and b, in file order.
static void CommonPairs(const uint8 *a, uint32 R, const uint8 *b, uint32 C, std::vector<Node> &pairs)
{
    // Candidate positions of each byte value, ascending.
    std::vector<uint32> start(257, 0), positions(C);
    // Counting sort: the positions of value v end up at start[v] up to, not including, start[v +
    // 1].
    for (uint32 j = 0; j < C; j++)
        start[b[j] + 1]++;
    for (int v = 0; v < 256; v++)
        start[v + 1] += start[v];
    // The write positions advance in a copy, because start is still needed for the lookups below.
    std::vector<uint32> fill(start.begin(), start.end() - 1);
    for (uint32 j = 0; j < C; j++)
        positions[fill[b[j]]++] = j;

    // thresholds[k] is the smallest candidate position at which a common subsequence of length k +
    // 1 can end so far, and links[k] is the node ending it. The thresholds stay strictly
    // ascending, which the binary search relies on.
    std::vector<uint32> thresholds, links;
    std::vector<Node> nodes;
    for (uint32 i = 0; i < R; i++)
    {
        const uint32 first = start[a[i]], end = start[a[i] + 1];
        // Descending, so that one reference byte extends each length at most once.
        for (uint32 p = end; p-- > first;)
        {
            const uint32 j = positions[p];
            const size_t k = (size_t)(std::lower_bound(thresholds.begin(), thresholds.end(), j) - thresholds.begin());
            // lower_bound never answers a smaller threshold, so this skips exactly the equal case,
            // which would gain nothing.
            if (k < thresholds.size() && thresholds[k] <= j)
                continue;
            nodes.push_back({i, j, k > 0 ? links[k - 1] : NO_NODE});
            if (k == thresholds.size())
            {
                thresholds.push_back(j);
                links.push_back((uint32)(nodes.size() - 1));
            }
            else
            {
                thresholds[k] = j;
                links[k] = (uint32)(nodes.size() - 1);
            }
        }
    }
    // The chain runs from the last pair to the first, hence the reversal afterwards.
    for (uint32 n = links.empty() ? NO_NODE : links.back(); n != NO_NODE; n = nodes[n].previous)
        pairs.push_back(nodes[n]);
    std::reverse(pairs.begin(), pairs.end());
}

RC DiffHuntSzymanskiRun(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate)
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
    if (R > DIFF_HUNT_SZYMANSKI_MAX_LENGTH || C > DIFF_HUNT_SZYMANSKI_MAX_LENGTH)
    {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Inputs of %llu and %llu bytes exceed the limit of %llu bytes",
                   (unsigned long long)R, (unsigned long long)C, (unsigned long long)DIFF_HUNT_SZYMANSKI_MAX_LENGTH);
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    const uint8 *a = NULL, *b = NULL;
    rc = views.AccessWhole(&a, &b);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    // The common start and end belong to every longest common subsequence
    // that the search would find; setting them aside keeps the pairs few.
    const uint64 head = DiffFirstMismatch(a, b, std::min(R, C));
    uint64 tail = 0;
    // The bounds leave out the head so that no byte counts twice: "aa" against "aaa" gives head 2,
    // tail 0 and one inserted byte.
    while (tail < R - head && tail < C - head && a[R - 1 - tail] == b[C - 1 - tail])
        tail++;
    const uint32 innerR = (uint32)(R - head - tail), innerC = (uint32)(C - head - tail);
    const uint8 *innerA = a + head, *innerB = b + head;
    // Each value contributes the product of its counts, so 3 and 4 occurrences make 12 pairs. This
    // gives the cost of the search before its memory is taken.
    uint64 countA[256] = {0}, countB[256] = {0}, matches = 0;
    for (uint32 i = 0; i < innerR; i++)
        countA[innerA[i]]++;
    for (uint32 j = 0; j < innerC; j++)
        countB[innerB[j]]++;
    for (int v = 0; v < 256; v++)
        matches += countA[v] * countB[v];
    if (matches > DIFF_HUNT_SZYMANSKI_MAX_MATCHES)
    {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "%llu matching byte pairs exceed the limit of %llu",
                   (unsigned long long)matches, (unsigned long long)DIFF_HUNT_SZYMANSKI_MAX_MATCHES);
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    std::vector<Node> pairs;
    try
    {
        CommonPairs(innerA, innerR, innerB, innerC, pairs);
    }
    catch (const std::bad_alloc &)
    {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    // The emitter starts only after the search, so running out of memory there leaves no partial
    // alignment.
    DiffEmitter emitter(diff);
    rc = emitter.Equal(head);
    uint64 i = 0, j = 0;  // inner positions after the last pair
    for (const Node &pair : pairs)
    {
        // Bytes between two pairs become one difference. Pairs (0, 0) and (2, 1) give one equal
        // byte, one deleted reference byte and one equal byte.
        if (rc == RC_SUCCESS)
            rc = emitter.Difference(pair.i - i, pair.j - j);
        if (rc == RC_SUCCESS)
            rc = emitter.Equal(1);
        i = pair.i + 1;
        j = pair.j + 1;
    }
    if (rc == RC_SUCCESS)
        rc = emitter.Difference(innerR - i, innerC - j);
    if (rc == RC_SUCCESS)
        rc = emitter.Equal(tail);
    if (rc == RC_SUCCESS)
        rc = emitter.Finish();
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}
