// Comparison results and the dispatch to the comparison algorithms.
#include "kodiff.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>

#include "kodiffadvanced.h"
#include "kodiffbs.h"
#include "kodiffcipr.h"
#include "kodiffhuntszymanski.h"
#include "kodifflcs.h"
#include "kodiffsimple.h"
#include "sem.h"
#include "trace.h"

// Keeps the result of comparing two byte arrays as an ordered list of equal and difference
// entries, measured in bits, and updates the statistics as each entry goes in. DiffProcess picks
// an algorithm, which gets the diff itself to fill, and wraps the run in progress calls, time
// measurement and a closing change notification. Readers then walk the entries by index or
// callback, or have them written as XML. The diff is reference counted and owns its entries,
// listener list and names; entries handed to readers are borrowed.
static const char TRACE_MODULE[] = "Ostravel-It/c/kodiff";

// One stretch of the comparison, with lengths in bits. An equal entry stores its length once, in
// `first`, and leaves `second` at zero, so code that wants the candidate side has to look at the
// type first.
struct _DIFF_ENTRY
{
    int32 referenceCount;
    DIFF_ENTRY_TYPE type;
    uint64 first;   // equal: the stretch; difference: the reference side
    uint64 second;  // difference: the candidate side
};

// A listener is identified by function and user data together, so one function can serve several
// owners.
typedef struct _DIFF_CALLBACK
{
    FNDIFFCHANGE function;
    void *userData;
} DIFF_CALLBACK;

// Must start out zeroed: null blocks with zero capacity are what Grow expects for an empty list,
// and a null name or log means that none is set.
struct _DIFF
{
    int32 referenceCount;
    HLOG log;
    // An array of pointers, not of entries: growing or shifting it leaves the address of each
    // entry unchanged.
    HDIFFENTRY *entries;
    uint32 entryCount;
    uint32 entryCapacity;
    DIFF_CALLBACK *callbacks;
    uint32 callbackCount;
    uint32 callbackCapacity;
    FNDIFFPROGRESS progress;
    void *progressUserData;
    const bool *stopFlag;  // set by another thread, read with an atomic load
    // Kept in step by InsertEntry and zeroed by ReleaseEntries, so the counts match the list
    // without a second walk over it.
    DIFF_STATISTICS statistics;
    char *referenceName;  // UTF-8 or null
    char *candidateName;
};

// What a caller can present for selection. It is shorter than the set DiffProcess accepts: the
// other algorithms run when asked for by value but are not listed here.
static const DIFF_ALGORITHM_INFO OFFERED_ALGORITHMS[] = {
    {DIFF_ALGORITHM_ADVANCED, "Advanced"},
    {DIFF_ALGORITHM_BYTE_BY_BYTE, "Byte by Byte"},
};

// Grows a block of elements so that it holds needed; geometric growth keeps
// appending millions of entries linear.
static RC Grow(void **block, uint32 *capacity, uint32 needed, size_t elementSize)
{
    // Capacity never shrinks, so a list that was emptied fills up again without new allocations.
    if (needed <= *capacity)
        return RC_SUCCESS;
    // The largest 32-bit value is refused, so a count plus one passed in by the callers can never
    // wrap to zero later.
    if (needed == UINT32_MAX)
        RC_FAIL(RC_OUT_OF_MEMORY);
    // Doubles from one: appending five elements one at a time takes the capacity through 1, 2, 4
    // and 8. The 64-bit type keeps the doubling from overflowing before the cap below is applied.
    uint64 grown = *capacity ? (uint64)*capacity * 2 : 1;
    if (grown < needed)
        grown = needed;
    if (grown > UINT32_MAX - 1)
        grown = UINT32_MAX - 1;
    // The result goes into a separate variable because a failed reallocation leaves the old block
    // in place; the caller's pointer and capacity then still describe it.
    void *moved = MemoryRealloc(*block, (size_t)grown * elementSize);
    if (!moved)
        RC_FAIL(RC_OUT_OF_MEMORY);
    // Only the new tail is cleared; the elements before the old capacity were carried over by the
    // reallocation.
    memset((char *)moved + (size_t)*capacity * elementSize, 0, (size_t)(grown - *capacity) * elementSize);
    *block = moved;
    *capacity = (uint32)grown;
    return RC_SUCCESS;
}

// Drops one reference of an entry; the last frees it.
static RC EntryRelease(HDIFFENTRY entry)
{
    if (--entry->referenceCount > 0)
        return RC_SUCCESS;
    // Read before the entry is freed, because the check below still needs it. An entry of unknown
    // type is freed as well and only then reported.
    const DIFF_ENTRY_TYPE type = entry->type;
    MemoryFree(entry);
    if (type != DIFF_ENTRY_EQUAL && type != DIFF_ENTRY_DIFFERENCE)
    {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Unexpected diff entry: '%d'", (int)type);
        return RC_INVALID_PARAMETER;
    }
    return RC_SUCCESS;
}

// Adds one entry to the totals. Matched bytes count both sides, so an equal entry of 24 bits adds
// 6. Each length is rounded down to whole bytes on its own: a difference of 12 against 20 bits
// adds 1 + 2 = 3 unmatched bytes, while the bit totals stay exact.
static void CountEntry(DIFF_STATISTICS *statistics, const _DIFF_ENTRY *entry)
{
    if (entry->type == DIFF_ENTRY_EQUAL)
    {
        statistics->matchedBytes += 2 * (entry->first / 8);
        statistics->referenceBits += entry->first;
        statistics->candidateBits += entry->first;
        return;
    }
    const uint64 r = entry->first, c = entry->second;
    statistics->unmatchedBytes += c / 8 + r / 8;
    statistics->referenceBits += r;
    statistics->candidateBits += c;
    // A side of length zero decides the kind: 16 against 0 bits is a deletion, 0 against 16 an
    // insertion, and 16 against 8 a change.
    if (r > 0 && c == 0)
        statistics->deletions++;
    else if (r == 0 && c > 0)
        statistics->insertions++;
    else
        statistics->changes++;
}

// The one place where entries enter the list; the insert and append functions all end here. An
// index equal to the entry count appends, a larger one is refused.
static RC InsertEntry(HDIFF diff, DIFF_ENTRY_TYPE type, uint64 first, uint64 second, uint32 index)
{
    if (!diff || index > diff->entryCount)
        RC_FAIL(RC_INVALID_PARAMETER);
    // Room is made before the entry is allocated, so a failure of either step leaves the list and
    // the statistics as they were.
    RC rc = Grow((void **)&diff->entries, &diff->entryCapacity, diff->entryCount + 1, sizeof(HDIFFENTRY));
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    HDIFFENTRY entry = (HDIFFENTRY)MemoryAlloc(sizeof(_DIFF_ENTRY));
    if (!entry)
        RC_FAIL(RC_OUT_OF_MEMORY);
    entry->referenceCount = 1;
    entry->type = type;
    entry->first = first;
    // The second length of an equal entry is forced to zero whatever the caller passes, which
    // keeps the storage rule of the entry.
    entry->second = type == DIFF_ENTRY_EQUAL ? 0 : second;
    if (index < diff->entryCount)
        memmove(&diff->entries[index + 1], &diff->entries[index],
                (size_t)(diff->entryCount - index) * sizeof(HDIFFENTRY));
    diff->entries[index] = entry;
    diff->entryCount++;
    CountEntry(&diff->statistics, entry);
    return RC_SUCCESS;
}

// Calls the listeners in the order of their registration. The first one that fails ends the round,
// and its code goes back to the caller.
static RC Notify(HDIFF diff, int32 change)
{
    for (uint32 i = 0; i < diff->callbackCount; i++)
    {
        // Copied: a listener may unregister itself while being called.
        const DIFF_CALLBACK callback = diff->callbacks[i];
        RC rc = callback.function(diff, callback.userData, change);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// Empties the list but keeps the pointer array for reuse. A failing entry does not stop the loop,
// otherwise the entries after it would leak; the first error is remembered and returned at the
// end. The run time is reset along with the counts.
static RC ReleaseEntries(HDIFF diff)
{
    RC first = RC_SUCCESS;
    for (uint32 i = 0; i < diff->entryCount; i++)
    {
        RC rc = EntryRelease(diff->entries[i]);
        if (rc != RC_SUCCESS && first == RC_SUCCESS)
            first = rc;
    }
    diff->entryCount = 0;
    memset(&diff->statistics, 0, sizeof diff->statistics);
    return first;
}

// The caller receives the first reference and gives it back with DiffDestroy. The output is
// written only on success. A log is optional; when given, the diff holds its own reference to it.
RC DiffCreate(HDIFF *diff, HLOG log)
{
    if (!diff)
        RC_FAIL(RC_INVALID_PARAMETER);
    // Zeroed memory, so that each list, name, callback and the stop flag starts out as not set.
    HDIFF created = (HDIFF)MemoryAllocZeroed(sizeof(_DIFF));
    if (!created)
        RC_FAIL(RC_OUT_OF_MEMORY);
    if (log)
    {
        RC rc = LogCreateReference(&created->log, log);
        if (rc != RC_SUCCESS)
        {
            MemoryFree(created);
            RC_FAIL(rc);
        }
    }
    created->referenceCount = 1;
    *diff = created;
    return RC_SUCCESS;
}

RC DiffCreateReference(HDIFF *out, HDIFF diff)
{
    if (!out || !diff)
        RC_FAIL(RC_INVALID_PARAMETER);
    diff->referenceCount++;
    *out = diff;
    return RC_SUCCESS;
}

// Drops one reference; the teardown runs only with the last. Listeners are not told of it. A log
// that fails to close is merely reported, and an error from the entries is returned after
// everything has been freed, so the handle is gone even when this call fails.
RC DiffDestroy(HDIFF diff)
{
    if (!diff)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (--diff->referenceCount > 0)
        return RC_SUCCESS;
    MemoryFree(diff->callbacks);
    diff->callbacks = NULL;
    diff->callbackCount = 0;
    if (diff->log && LogDestroy(diff->log) != RC_SUCCESS)
        REPORT_DESTROY("log", "LogDestroy");
    RC rc = ReleaseEntries(diff);
    MemoryFree(diff->entries);
    MemoryFree(diff->referenceName);
    MemoryFree(diff->candidateName);
    MemoryFree(diff);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC DiffClear(HDIFF diff)
{
    if (!diff)
        RC_FAIL(RC_INVALID_PARAMETER);
    // Sent while the entries are still there, so a listener can read them a last time. If a
    // listener fails, nothing is cleared.
    RC rc = Notify(diff, DIFF_CHANGE_CLEARING);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    rc = ReleaseEntries(diff);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// The processor time of the process in microseconds.
static int64 ProcessorMicroseconds(void)
{
    // This clock counts processor time of the whole process, over all its threads, and stands
    // still while they wait. A reading of 2 s and 500000 ns gives 2000500.
    struct timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return (int64)now.tv_sec * 1000000 + now.tv_nsec / 1000;
}

// The algorithms that take no progress callback.
static RC RunLcs(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate, FNDIFFPROGRESS, void *)
{
    return DiffLcsRun(diff, reference, candidate);
}

static RC RunCipr(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate, FNDIFFPROGRESS, void *)
{
    return DiffCiprRun(diff, reference, candidate);
}

static RC RunHuntSzymanski(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate, FNDIFFPROGRESS, void *)
{
    return DiffHuntSzymanskiRun(diff, reference, candidate);
}

// Runs one comparison and returns when it is finished. It does not empty the diff first, so a
// caller reusing one decides about DiffClear itself. RC_CANCELED is an expected outcome, not a
// failure; listeners hear DIFF_CHANGE_COMPLETE only after a run that was not cancelled.
RC DiffProcess(HDIFF diff, DIFF_ALGORITHM algorithm, HBYTEARRAY reference, HBYTEARRAY candidate)
{
    if (!diff || !reference || !candidate)
        RC_FAIL(RC_INVALID_PARAMETER);
    FNDIFFRUN run = NULL;
    // The choice is made before the first progress call, so an unknown algorithm is refused before
    // any callback has run or any entry exists.
    switch (algorithm)
    {
    case DIFF_ALGORITHM_ADVANCED: run = DiffAdvancedRun; break;
    case DIFF_ALGORITHM_BSDIFF: run = DiffBsRun; break;
    // Two values, one implementation: both names select the simple comparison.
    case DIFF_ALGORITHM_BYTE_BY_BYTE:
    case DIFF_ALGORITHM_SIMPLE: run = DiffSimpleRun; break;
    case DIFF_ALGORITHM_CIPR: run = RunCipr; break;
    case DIFF_ALGORITHM_HUNT_SZYMANSKI: run = RunHuntSzymanski; break;
    case DIFF_ALGORITHM_LCS: run = RunLcs; break;
    default: RC_FAIL(RC_INVALID_PARAMETER);
    }
    RC rc;
    if (diff->progress)
    {
        bool cancel = false;
        // Gives the caller the chance to cancel before any work is done.
        rc = diff->progress(diff->progressUserData, 0, &cancel, 0.0, 0.0);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        if (cancel)
        {
            // Nothing examined: both arrays whole form the one difference.
            BYTEARRAYLENGTH referenceLength = 0, candidateLength = 0;
            rc = ByteArrayQueryLength(reference, &referenceLength);
            if (rc == RC_SUCCESS)
                rc = ByteArrayQueryLength(candidate, &candidateLength);
            // Array lengths are in bytes, entries in bits: arrays of 10 and 12 bytes become one
            // difference of 80 against 96 bits. The list thus covers both inputs completely even
            // though nothing was compared.
            if (rc == RC_SUCCESS)
                rc = DiffAppendDifferenceEntry(diff, 8 * referenceLength, 8 * candidateLength);
            if (rc != RC_SUCCESS)
                RC_FAIL(rc);
            return RC_CANCELED;
        }
    }
    const int64 start = ProcessorMicroseconds();
    rc = run(diff, reference, candidate, diff->progress, diff->progressUserData);
    const int64 end = ProcessorMicroseconds();
    // The entries stay as the algorithm made them: touching equal entries
    // are not joined, so that the export lists each one.
    diff->statistics.runTime = (int32)((end - start) / 1000);
    // The run time has been stored by now, so it is available after a cancelled or failed run too.
    // It is in whole milliseconds, rounded down: 2500 microseconds give 2.
    if (rc == RC_CANCELED)
        return rc;  // asked for: no failure
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    if (diff->progress)
    {
        bool cancel = false;  // the run is complete: too late to cancel it
        rc = diff->progress(diff->progressUserData, 0, &cancel, 100.0, 100.0);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
    }
    // Comes last, when entries, statistics and run time are complete, so listeners can read the
    // final result.
    rc = Notify(diff, DIFF_CHANGE_COMPLETE);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Puts the entry in front of the one now at the index. The null check of the diff is left to
// InsertEntry.
RC DiffInsertEqualEntry(HDIFF diff, uint64 bits, uint32 index)
{
    RC rc = InsertEntry(diff, DIFF_ENTRY_EQUAL, bits, 0, index);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC DiffAppendEqualEntry(HDIFF diff, uint64 bits)
{
    // Needed here although InsertEntry checks as well: the entry count is read from the diff
    // before that call is made.
    if (!diff)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = InsertEntry(diff, DIFF_ENTRY_EQUAL, bits, 0, diff->entryCount);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC DiffInsertDifferenceEntry(HDIFF diff, uint64 referenceBits, uint64 candidateBits, uint32 index)
{
    RC rc = InsertEntry(diff, DIFF_ENTRY_DIFFERENCE, referenceBits, candidateBits, index);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC DiffAppendDifferenceEntry(HDIFF diff, uint64 referenceBits, uint64 candidateBits)
{
    if (!diff)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = InsertEntry(diff, DIFF_ENTRY_DIFFERENCE, referenceBits, candidateBits, diff->entryCount);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// The same pair may be registered more than once and is then called once per registration. The
// diff stores the user data pointer without taking ownership.
RC DiffAddChangeCallback(HDIFF diff, FNDIFFCHANGE callback, void *userData)
{
    if (!diff || !callback)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = Grow((void **)&diff->callbacks, &diff->callbackCapacity, diff->callbackCount + 1, sizeof(DIFF_CALLBACK));
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    diff->callbacks[diff->callbackCount].function = callback;
    diff->callbacks[diff->callbackCount].userData = userData;
    diff->callbackCount++;
    return RC_SUCCESS;
}

RC DiffRemoveChangeCallback(HDIFF diff, FNDIFFCHANGE callback, void *userData)
{
    if (!diff || !callback)
        RC_FAIL(RC_INVALID_PARAMETER);
    for (uint32 i = 0; i < diff->callbackCount; i++)
    {
        // Both parts must match. Only the first match is removed, so a pair added twice needs two
        // calls, and a pair that was never added counts as success.
        if (diff->callbacks[i].function == callback && diff->callbacks[i].userData == userData)
        {
            // Closing the gap by moving the rest keeps the remaining listeners in their order.
            memmove(&diff->callbacks[i], &diff->callbacks[i + 1],
                    (size_t)(diff->callbackCount - i - 1) * sizeof(DIFF_CALLBACK));
            diff->callbackCount--;
            break;
        }
    }
    return RC_SUCCESS;
}

// There is one progress callback, and a new one replaces the old. Null switches progress off, and
// with it the chance to cancel through that callback.
RC DiffSetProgressCallback(HDIFF diff, FNDIFFPROGRESS callback, void *userData)
{
    if (!diff)
        RC_FAIL(RC_INVALID_PARAMETER);
    diff->progress = callback;
    diff->progressUserData = userData;
    return RC_SUCCESS;
}

RC DiffSetCancelFlag(HDIFF diff, const bool *flag)
{
    if (!diff)
        RC_FAIL(RC_INVALID_PARAMETER);
    // Only the address is kept, so the flag must outlive its use by this diff or be replaced
    // before it goes away. Null removes it.
    diff->stopFlag = flag;
    return RC_SUCCESS;
}

// Without a flag the answer is no. The relaxed load suffices because the flag carries no other
// data that would have to become visible with it. The diff must not be null here. DiffProcess does
// not ask this itself.
bool DiffStopRequested(HDIFF diff)
{
    return diff->stopFlag && __atomic_load_n(diff->stopFlag, __ATOMIC_RELAXED);
}

RC DiffQueryAlgorithms(HDIFF, const DIFF_ALGORITHM_INFO **rows, uint32 *count)
{
    if (!rows || !count)
        RC_FAIL(RC_INVALID_PARAMETER);
    *rows = OFFERED_ALGORITHMS;
    *count = (uint32)(sizeof OFFERED_ALGORITHMS / sizeof OFFERED_ALGORITHMS[0]);
    return RC_SUCCESS;
}

// Hands out a pointer into the diff, not a copy: the numbers move with later inserts and clears,
// and the pointer ends with the diff.
RC DiffQueryStatistics(HDIFF diff, const DIFF_STATISTICS **statistics)
{
    if (!diff || !statistics)
        RC_FAIL(RC_INVALID_PARAMETER);
    *statistics = &diff->statistics;
    return RC_SUCCESS;
}

RC DiffQueryEntryCount(HDIFF diff, uint32 *count)
{
    if (!diff || !count)
        RC_FAIL(RC_INVALID_PARAMETER);
    *count = diff->entryCount;
    return RC_SUCCESS;
}

// The entry is borrowed, no reference is added, so it must not be used after the diff has been
// cleared or destroyed.
RC DiffQueryEntryByIndex(HDIFF diff, uint32 index, HDIFFENTRY *entry)
{
    if (!diff || !entry)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (index >= diff->entryCount)
        return RC_OUT_OF_RANGE;  // a caller walking to the end; not traced
    *entry = diff->entries[index];
    return RC_SUCCESS;
}

// Visits the entries in list order and stops at the first callback that does not return success,
// passing its code on.
RC DiffForEachEntry(HDIFF diff, FNDIFFFOREACH callback, void *userData)
{
    if (!diff || !callback)
        RC_FAIL(RC_INVALID_PARAMETER);
    for (uint32 i = 0; i < diff->entryCount; i++)
    {
        RC rc = callback(diff->entries[i], userData);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// Replaces a stored name with a private copy; a null name clears it. The old text is freed only
// after the copy exists, so running out of memory keeps the old name, and passing in the stored
// name itself works.
static RC CopyName(char **target, const char *name)
{
    char *copy = NULL;
    if (name)
    {
        const size_t length = strlen(name);
        copy = (char *)MemoryAlloc(length + 1);
        if (!copy)
            RC_FAIL(RC_OUT_OF_MEMORY);
        memcpy(copy, name, length + 1);
    }
    MemoryFree(*target);
    *target = copy;
    return RC_SUCCESS;
}

RC DiffSetNames(HDIFF diff, const char *reference, const char *candidate)
{
    if (!diff)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = CopyName(&diff->referenceName, reference);
    if (rc == RC_SUCCESS)
        rc = CopyName(&diff->candidateName, candidate);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Whether XML 1.0 allows the character at all.
static bool XmlAllowed(uint32 c)
{
    if (c < 0x20)
        return c == 0x09 || c == 0x0A || c == 0x0D;
    if (c >= 0xD800 && c <= 0xDFFF)
        return false;
    return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

// Appends text as an attribute value: markup characters and the blanks that
// attribute normalisation would change become references; bytes that are no
// valid UTF-8 and characters that XML cannot carry become U+FFFD, so that
// any file name gives a well-formed document.
static void AppendAttributeText(std::string &out, const char *text)
{
    const unsigned char *p = (const unsigned char *)(text ? text : "");
    while (*p)
    {
        uint32 c = *p;
        int extra = 0;
        // The lead byte gives the number of continuation bytes, and the mask leaves its payload
        // bits. Stray continuation bytes and the leads 0xC0, 0xC1 and 0xF5 upward match none of
        // the three ranges and fall through to the replacement character.
        if (c >= 0xF0 && c <= 0xF4) { extra = 3; c &= 0x07; }
        else if (c >= 0xE0 && c <= 0xEF) { extra = 2; c &= 0x0F; }
        else if (c >= 0xC2 && c <= 0xDF) { extra = 1; c &= 0x1F; }
        else if (c >= 0x80) { out += "\xEF\xBF\xBD"; p++; continue; }
        int taken = 1;
        bool valid = true;
        for (int i = 1; i <= extra; i++, taken++)
        {
            // This test also guards the end of the text: the terminating zero is no continuation
            // byte, so a sequence cut short ends the loop before anything behind the zero is read.
            if ((p[i] & 0xC0) != 0x80) { valid = false; break; }
            // Each continuation byte adds six bits: C3 A9 gives 3 shifted left by six, plus 0x29,
            // which is 0xE9.
            c = (c << 6) | (p[i] & 0x3F);
        }
        // Overlong three- and four-byte forms.
        if (valid && ((extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000)))
            valid = false;
        if (!valid || !XmlAllowed(c))
        {
            out += "\xEF\xBF\xBD";
            // A well-formed but forbidden character is skipped whole and leaves one replacement.
            // After a broken sequence only the lead byte is skipped, so that reading resumes at
            // the very next byte: E2 82 41 becomes two replacements and then the letter A, which
            // is not lost.
            p += valid ? taken : 1;
            continue;
        }
        switch (c)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out.append((const char *)p, (size_t)taken); break;
        }
        p += taken;
    }
}

// Writes straight to the output, so a failure part of the way leaves the beginning of the document
// there. Names that were not set appear as empty attributes.
RC DiffWriteXml(HDIFF diff, HGIO output)
{
    if (!diff || !output)
        RC_FAIL(RC_INVALID_PARAMETER);
    std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<diff reference=\"";
    AppendAttributeText(head, diff->referenceName);
    head += "\" candidate=\"";
    AppendAttributeText(head, diff->candidateName);
    head += "\" >\n";
    RC rc = GioWriteString(output, head.c_str());
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    // Large enough for the longest line: two numbers of 20 digits and the fixed text of a
    // difference come to less than 100 characters.
    char line[160];
    for (uint32 i = 0; i < diff->entryCount; i++)
    {
        const _DIFF_ENTRY *entry = diff->entries[i];
        // The unit is chosen per entry, and both sides of a difference share it. An equal stretch
        // of 24 bits is written as 3 bytes; a difference of 16 against 5 bits is written in bits,
        // since 5 is no whole number of bytes.
        const bool bytes = entry->first % 8 == 0 && (entry->type == DIFF_ENTRY_EQUAL || entry->second % 8 == 0);
        const uint64 scale = bytes ? 8 : 1;
        const char *unit = bytes ? "byte" : "bit";
        if (entry->type == DIFF_ENTRY_EQUAL)
            snprintf(line, sizeof line, "\t<equal length=\"%lld\" unit=\"%s\" />\n", (long long)(entry->first / scale),
                     unit);
        else
            snprintf(line, sizeof line, "\t<difference reference=\"%lld\" candidate=\"%lld\" unit=\"%s\" />\n",
                     (long long)(entry->first / scale), (long long)(entry->second / scale), unit);
        rc = GioWriteString(output, line);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
    }
    rc = GioWriteString(output, "</diff>\n");
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// ------------------------------------------------------------------ entries

RC DiffEntryQueryType(HDIFFENTRY entry, DIFF_ENTRY_TYPE *type)
{
    if (!entry || !type)
        RC_FAIL(RC_INVALID_PARAMETER);
    *type = entry->type;
    return RC_SUCCESS;
}

// Does not look at the type: for a difference it yields the reference side.
RC DiffEntryQueryEqualLength(HDIFFENTRY entry, uint64 *bits)
{
    if (!entry || !bits)
        RC_FAIL(RC_INVALID_PARAMETER);
    *bits = entry->first;
    return RC_SUCCESS;
}

// Returns the two stored values as they are. For an equal entry the candidate length therefore
// comes out as zero; DiffEntryQueryCandidateLength gives the real length for both types.
RC DiffEntryQueryLengths(HDIFFENTRY entry, uint64 *referenceBits, uint64 *candidateBits)
{
    if (!entry || !referenceBits || !candidateBits)
        RC_FAIL(RC_INVALID_PARAMETER);
    *referenceBits = entry->first;
    *candidateBits = entry->second;
    return RC_SUCCESS;
}

// Guards the length queries that interpret the type. Each caller passes its own message for the
// trace.
static RC CheckType(HDIFFENTRY entry, const char *message)
{
    if (entry->type == DIFF_ENTRY_EQUAL || entry->type == DIFF_ENTRY_DIFFERENCE)
        return RC_SUCCESS;
    TraceFatal(NULL, TRACE_MODULE, __LINE__, "%s", message);
    return RC_INVALID_CONTEXT;
}

// Picks one side by flag. An equal entry answers with its single length for either side, so 24
// equal bits give 24 both ways.
RC DiffEntryQueryLength(HDIFFENTRY entry, bool candidateSide, uint64 *bits)
{
    if (!entry || !bits)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = CheckType(entry, "Invalid diff entry type");
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    *bits = candidateSide && entry->type == DIFF_ENTRY_DIFFERENCE ? entry->second : entry->first;
    return RC_SUCCESS;
}

// The longer of the two sides: a difference of 24 against 40 bits gives 40. For an equal entry it
// is the common length.
RC DiffEntryQueryMaxLength(HDIFFENTRY entry, uint64 *bits)
{
    if (!entry || !bits)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = CheckType(entry, "Unexpected diff entry");
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    *bits = entry->type == DIFF_ENTRY_DIFFERENCE && entry->second > entry->first ? entry->second : entry->first;
    return RC_SUCCESS;
}

RC DiffEntryQueryReferenceLength(HDIFFENTRY entry, uint64 *bits)
{
    if (!entry || !bits)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = CheckType(entry, "Invalid diff entry type");
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    *bits = entry->first;
    return RC_SUCCESS;
}

// The counterpart that needs the type: the candidate side of an equal entry is stored in `first`,
// because `second` is zero there.
RC DiffEntryQueryCandidateLength(HDIFFENTRY entry, uint64 *bits)
{
    if (!entry || !bits)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = CheckType(entry, "Invalid diff entry type");
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    *bits = entry->type == DIFF_ENTRY_DIFFERENCE ? entry->second : entry->first;
    return RC_SUCCESS;
}
