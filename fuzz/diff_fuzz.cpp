// Compares two inputs cut from the fuzz data with every algorithm and checks
// that each result is a sound alignment: the reference lengths add up to the
// reference's size, the candidate lengths to the candidate's, every equal
// entry covers equal bytes, touching equal entries are merged and the
// statistics equal a recount. A progress callback chosen by the input may
// cancel the run; a cancelled result must be just as sound.
#include <stdlib.h>
#include <string.h>

#include "bytearray.h"
#include "kodiff.h"

namespace {

struct Cancel
{
    int callsLeft;  // negative: never
};

RC Progress(void *userData, int32, bool *cancel, double, double)
{
    Cancel *state = (Cancel *)userData;
    if (state->callsLeft == 0)
        *cancel = true;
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

void Check(HDIFF diff, const uint8 *a, size_t R, const uint8 *b, size_t C)
{
    uint32 count = 0;
    DiffQueryEntryCount(diff, &count);
    uint64 rp = 0, cp = 0, matched = 0, unmatched = 0, deletions = 0, insertions = 0, changes = 0;
    DIFF_ENTRY_TYPE previous = 0;
    for (uint32 i = 0; i < count; i++)
    {
        HDIFFENTRY entry = nullptr;
        DIFF_ENTRY_TYPE type = 0;
        uint64 r = 0, c = 0;
        if (DiffQueryEntryByIndex(diff, i, &entry) != RC_SUCCESS || DiffEntryQueryType(entry, &type) != RC_SUCCESS ||
            DiffEntryQueryReferenceLength(entry, &r) != RC_SUCCESS ||
            DiffEntryQueryCandidateLength(entry, &c) != RC_SUCCESS)
            abort();
        if (r % 8 || c % 8)
            abort();
        r /= 8;
        c /= 8;
        if (rp + r > R || cp + c > C)
            abort();
        if (type == DIFF_ENTRY_EQUAL)
        {
            if (r != c || r == 0 || previous == DIFF_ENTRY_EQUAL || memcmp(a + rp, b + cp, r) != 0)
                abort();
            matched += 2 * r;
        }
        else
        {
            unmatched += r + c;
            if (r > 0 && c == 0)
                deletions++;
            else if (r == 0 && c > 0)
                insertions++;
            else
                changes++;
        }
        previous = type;
        rp += r;
        cp += c;
    }
    if (rp != R || cp != C)
        abort();
    const DIFF_STATISTICS *s = nullptr;
    DiffQueryStatistics(diff, &s);
    if (s->matchedBytes != matched || s->unmatchedBytes != unmatched || s->deletions != deletions ||
        s->insertions != insertions || s->changes != changes || s->referenceBits != 8 * R ||
        s->candidateBits != 8 * C)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    const int cancelAt = (int)(data[0] % 8) - 3;  // -3..-1 never, 0..4 at that call
    const size_t split = ((size_t)data[1] << 8 | data[2]) % (size - 2);
    const uint8 *a = data + 3;
    const size_t R = split;
    const uint8 *b = a + R;
    const size_t C = size - 3 - R;
    HBYTEARRAY reference = Make(a, R), candidate = Make(b, C);
    for (DIFF_ALGORITHM algorithm = 1; algorithm <= 7; algorithm++)
    {
        HDIFF diff = nullptr;
        if (DiffCreate(&diff, nullptr) != RC_SUCCESS)
            abort();
        Cancel state = {cancelAt};
        DiffSetProgressCallback(diff, Progress, &state);
        const RC rc = DiffProcess(diff, algorithm, reference, candidate);
        if (rc != RC_SUCCESS && rc != RC_CANCELED)
            abort();
        if (R + C > 0)
            Check(diff, a, R, b, C);
        DiffDestroy(diff);
    }
    ByteArrayDestroy(candidate);
    ByteArrayDestroy(reference);
    return 0;
}
