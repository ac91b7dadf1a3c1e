// Comparison results: the outcome of comparing two byte arrays, the
// reference and the candidate, as an ordered list of equal and difference
// stretches with running statistics. A result runs one of the comparison
// algorithms, reports their progress, tells its listeners when it is cleared
// or complete and writes itself as XML.
//
// Lengths of entries are bit counts; every algorithm produces whole bytes.
// The reference lengths of all entries add up to the reference's length, the
// candidate lengths to the candidate's, and an equal entry covers bytes that
// are the same on both sides.
//
// A result has no lock: it is filled by one thread and read by others only
// after the run has reported its end.
#ifndef OSTRAVEL_KODIFF_H
#define OSTRAVEL_KODIFF_H

#include "kortypes.h"
#include "rc.h"
#include "bytearray.h"
#include "gio.h"
#include "log.h"

typedef struct _DIFF *HDIFF;
typedef struct _DIFF_ENTRY *HDIFFENTRY;

typedef int32 DIFF_ENTRY_TYPE;
enum
{
    DIFF_ENTRY_EQUAL = 1,       // first length: the stretch, the same on both sides
    DIFF_ENTRY_DIFFERENCE = 2   // first length: reference side, second: candidate side
};

typedef int32 DIFF_ALGORITHM;
enum
{
    DIFF_ALGORITHM_ADVANCED = 1,
    DIFF_ALGORITHM_BSDIFF = 2,
    DIFF_ALGORITHM_BYTE_BY_BYTE = 3,
    DIFF_ALGORITHM_CIPR = 4,
    DIFF_ALGORITHM_HUNT_SZYMANSKI = 5,
    DIFF_ALGORITHM_LCS = 6,
    DIFF_ALGORITHM_SIMPLE = 7   // the byte-by-byte algorithm again
};

// One row of the list of algorithms offered to users.
typedef struct _DIFF_ALGORITHM_INFO
{
    DIFF_ALGORITHM algorithm;
    const char *name;
} DIFF_ALGORITHM_INFO;

typedef struct _DIFF_STATISTICS
{
    uint64 matchedBytes;    // bytes of equal entries, both sides counted
    uint64 unmatchedBytes;  // bytes of difference entries, both sides
    uint64 deletions;       // differences with only a reference side
    uint64 insertions;      // differences with only a candidate side
    uint64 changes;         // other differences (also those with no side)
    int32 runTime;          // processor time of the last run, milliseconds
    uint64 referenceBits;
    uint64 candidateBits;
} DIFF_STATISTICS;

// Change codes of FNDIFFCHANGE.
enum
{
    DIFF_CHANGE_CLEARING = 0,   // before the entries are cleared
    DIFF_CHANGE_COMPLETE = 1    // after a run has completed (not after a cancelled one)
};

// A non-zero result stops the notification (and the clearing or the run)
// with that code.
typedef RC (*FNDIFFCHANGE)(HDIFF diff, void *userData, int32 change);

// Progress of a run in percent of each side (0.0 to 100.0); unused is always
// 0. Setting *cancel asks the algorithm to stop; a non-zero result stops the
// run with that code.
typedef RC (*FNDIFFPROGRESS)(void *userData, int32 unused, bool *cancel, double referencePercent,
                             double candidatePercent);

// The signature of the algorithms' run functions as DiffProcess calls them.
typedef RC (*FNDIFFRUN)(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate, FNDIFFPROGRESS progress,
                        void *userData);

// A new empty result (count 1); holds a reference to log when one is given.
RC DiffCreate(HDIFF *diff, HLOG log);
RC DiffCreateReference(HDIFF *out, HDIFF diff);
// The last reference drops the change callbacks unnotified and frees everything.
RC DiffDestroy(HDIFF diff);
// Announces the clearing (code 0); when no listener refuses, releases every
// entry and zeroes the statistics.
RC DiffClear(HDIFF diff);

// Runs the algorithm and appends its entries after those present. Answers
// RC_CANCELED when the progress callback asked to stop: the entries then
// still cover both arrays (the unexamined rest as one difference), but no
// 100 % report and no completion notice follow. Touching equal entries of
// the run are merged into one.
RC DiffProcess(HDIFF diff, DIFF_ALGORITHM algorithm, HBYTEARRAY reference, HBYTEARRAY candidate);

RC DiffInsertEqualEntry(HDIFF diff, uint64 bits, uint32 index);
RC DiffAppendEqualEntry(HDIFF diff, uint64 bits);
RC DiffInsertDifferenceEntry(HDIFF diff, uint64 referenceBits, uint64 candidateBits, uint32 index);
RC DiffAppendDifferenceEntry(HDIFF diff, uint64 referenceBits, uint64 candidateBits);

// The same pair may be registered twice; removing takes the first match.
RC DiffAddChangeCallback(HDIFF diff, FNDIFFCHANGE callback, void *userData);
RC DiffRemoveChangeCallback(HDIFF diff, FNDIFFCHANGE callback, void *userData);
// Replaces the progress callback; callback may be null.
RC DiffSetProgressCallback(HDIFF diff, FNDIFFPROGRESS callback, void *userData);
// A stop flag that another thread sets (with __atomic_store_n) to end a
// running comparison without waiting for the next progress report: the
// advanced comparison reads it before every block and ends as if the
// progress callback had asked. The flag must outlive every run; null: none.
RC DiffSetCancelFlag(HDIFF diff, const bool *flag);

// The algorithms offered to users (static table); diff is not used.
RC DiffQueryAlgorithms(HDIFF diff, const DIFF_ALGORITHM_INFO **rows, uint32 *count);
// The live statistics, valid while the result lives.
RC DiffQueryStatistics(HDIFF diff, const DIFF_STATISTICS **statistics);
RC DiffQueryEntryCount(HDIFF diff, uint32 *count);
// The entry, borrowed; RC_OUT_OF_RANGE when index >= count.
RC DiffQueryEntryByIndex(HDIFF diff, uint32 index, HDIFFENTRY *entry);
typedef RC (*FNDIFFFOREACH)(HDIFFENTRY entry, void *userData);
// Stops at the first failing call and answers its code.
RC DiffForEachEntry(HDIFF diff, FNDIFFFOREACH callback, void *userData);

// The texts naming the two sides in the export (UTF-8, typically the paths
// of the compared files); null clears a name. Copies are kept.
RC DiffSetNames(HDIFF diff, const char *reference, const char *candidate);
// Writes the comparison export to a gio open for writing.
RC DiffWriteXml(HDIFF diff, HGIO output);

RC DiffEntryQueryType(HDIFFENTRY entry, DIFF_ENTRY_TYPE *type);
// The first length, whatever the type.
RC DiffEntryQueryEqualLength(HDIFFENTRY entry, uint64 *bits);
RC DiffEntryQueryLengths(HDIFFENTRY entry, uint64 *referenceBits, uint64 *candidateBits);
// candidateSide and a difference: the candidate length; else the first length.
RC DiffEntryQueryLength(HDIFFENTRY entry, bool candidateSide, uint64 *bits);
RC DiffEntryQueryMaxLength(HDIFFENTRY entry, uint64 *bits);
RC DiffEntryQueryReferenceLength(HDIFFENTRY entry, uint64 *bits);
RC DiffEntryQueryCandidateLength(HDIFFENTRY entry, uint64 *bits);

#endif
