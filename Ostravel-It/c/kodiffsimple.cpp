// Byte-by-byte comparison.
#include "kodiffsimple.h"

#include <algorithm>

#include "kodiffint.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/kodiffsimple";

namespace {

enum RunKind { RUN_NONE, RUN_EQUAL, RUN_DIFFERENT };

struct Window
{
    uint64 start = 0;
    uint64 length = 0;  // 0: nothing mapped
    const uint8 *data = nullptr;

    bool Holds(uint64 position) const { return length > 0 && position >= start && position - start < length; }

    RC Map(HBYTEVIEW view, uint64 position, uint64 total)
    {
        const BYTEARRAYRANGE range = {position, std::min(DIFF_WINDOW_SIZE, total - position)};
        length = 0;
        RC rc = ByteViewAccess(view, &range, &data);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        start = position;
        length = range.length;
        return RC_SUCCESS;
    }
};

}  // namespace

// The walk over the common length; stops early on a failure or a cancel
// request and leaves k at the position reached.
static RC Walk(HDIFF diff, HBYTEVIEW referenceView, HBYTEVIEW candidateView, uint64 R, uint64 C,
               FNDIFFPROGRESS progress, void *userData, uint64 &k, RunKind &run, uint64 &n, bool &cancel)
{
    Window referenceWindow, candidateWindow;
    int64 lastReference = 0, lastCandidate = 0;  // whole percents last reported
    RC rc;
    while (k < R && k < C)
    {
        if (!candidateWindow.Holds(k))
        {
            rc = candidateWindow.Map(candidateView, k, C);
            if (rc != RC_SUCCESS)
                RC_FAIL(rc);
        }
        if (!referenceWindow.Holds(k))
        {
            rc = referenceWindow.Map(referenceView, k, R);
            if (rc != RC_SUCCESS)
                RC_FAIL(rc);
            const double referencePercent = 100.0 * (double)k / (double)R;
            const double candidatePercent = 100.0 * (double)candidateWindow.start / (double)C;
            if (progress && ((int64)(10 * referencePercent) > 10 * lastReference ||
                             (int64)(10 * candidatePercent) > 10 * lastCandidate))
            {
                rc = progress(userData, 0, &cancel, referencePercent, candidatePercent);
                if (rc != RC_SUCCESS)
                    RC_FAIL(rc);
                if (cancel)
                    return RC_SUCCESS;
                lastReference = (int64)referencePercent;
                lastCandidate = (int64)candidatePercent;
            }
        }
        const uint64 span = std::min(referenceWindow.start + referenceWindow.length,
                                     candidateWindow.start + candidateWindow.length) - k;
        const uint8 *a = referenceWindow.data + (k - referenceWindow.start);
        const uint8 *b = candidateWindow.data + (k - candidateWindow.start);
        uint64 offset = 0;
        while (offset < span)
        {
            if (a[offset] == b[offset])
            {
                if (run == RUN_DIFFERENT)
                {
                    rc = DiffAppendDifferenceEntry(diff, 8 * n, 8 * n);
                    if (rc != RC_SUCCESS)
                    {
                        k += offset;
                        RC_FAIL(rc);
                    }
                    run = RUN_NONE;
                }
                if (run == RUN_NONE)
                {
                    run = RUN_EQUAL;
                    n = 0;
                }
                const uint64 same = DiffFirstMismatch(a + offset, b + offset, span - offset);
                n += same;
                offset += same;
            }
            else
            {
                if (run == RUN_EQUAL)
                {
                    rc = DiffAppendEqualEntry(diff, 8 * n);
                    if (rc != RC_SUCCESS)
                    {
                        k += offset;
                        RC_FAIL(rc);
                    }
                    run = RUN_NONE;
                }
                if (run == RUN_NONE)
                {
                    run = RUN_DIFFERENT;
                    n = 0;
                }
                const uint64 different = DiffFirstMatch(a + offset, b + offset, span - offset);
                n += different;
                offset += different;
            }
        }
        k += span;
    }
    return RC_SUCCESS;
}

RC DiffSimpleRun(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate, FNDIFFPROGRESS progress, void *userData)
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
    bool cancel = false;
    uint64 k = 0, n = 0;
    RunKind run = RUN_NONE;
    rc = Walk(diff, views.reference, views.candidate, R, C, progress, userData, k, run, n, cancel);
    // The closing entries, also after a failed access or progress call.
    RC closing = RC_SUCCESS;
    if (run == RUN_EQUAL && n > 0)
        closing = DiffAppendEqualEntry(diff, 8 * n);
    const uint64 d = run == RUN_DIFFERENT ? n : 0;
    if (closing == RC_SUCCESS && (d + R - k > 0 || d + C - k > 0))
        closing = DiffAppendDifferenceEntry(diff, 8 * (d + R - k), 8 * (d + C - k));
    if (rc == RC_SUCCESS)
        rc = closing;
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return cancel ? RC_CANCELED : RC_SUCCESS;
}
