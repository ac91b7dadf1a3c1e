// The line layout of a comparison: display lines for two hex views side by
// side, so that line n of both views shows the same stretch of the result.
// Lines are computed on demand from checkpoints every DIFF_LINE_BLOCK entries;
// no record is kept per display line.
#ifndef OSTRAVEL_KODIFFLINE_H
#define OSTRAVEL_KODIFFLINE_H

#include "kortypes.h"
#include "rc.h"
#include "kodiff.h"

#define DIFF_LINE_BLOCK 64

typedef struct _DIFF_LINE *HDIFFLINE;

// Codes: 0 and then 1 after the layout was rebuilt; 2 when the bytes per
// line changed (before the rebuild).
typedef RC (*FNDIFFLINECHANGE)(HDIFFLINE layout, void *userData, int32 change);

// A layout with bytes per line 0 (no lines); with a result it holds a
// reference to it and follows its changes.
RC DiffLineCreate(HDIFFLINE *layout, HDIFF diff);
RC DiffLineCreateReference(HDIFFLINE *out, HDIFFLINE layout);
RC DiffLineDestroy(HDIFFLINE layout);
// The result, without a new reference.
RC DiffLineQueryDiff(HDIFFLINE layout, HDIFF *diff);
RC DiffLineQueryBytesPerLine(HDIFFLINE layout, int32 *bytesPerLine);
// Nothing when unchanged; otherwise notifies 2 (a failure ends here, the new
// value stays stored) and rebuilds.
RC DiffLineSetBytesPerLine(HDIFFLINE layout, int32 bytesPerLine);
RC DiffLineQueryLineCount(HDIFFLINE layout, uint64 *count);
// Line index's first position on the side (1 candidate, otherwise the
// reference), the entry in which it starts and the cells of that entry on
// earlier lines; RC 2 when the index is not below the count.
RC DiffLineQueryLine(HDIFFLINE layout, uint64 line, int32 side, uint64 *position, uint32 *entry,
                     uint64 *offset);
RC DiffLineAddChangeCallback(HDIFFLINE layout, FNDIFFLINECHANGE callback, void *userData);
RC DiffLineRemoveChangeCallback(HDIFFLINE layout, FNDIFFLINECHANGE callback, void *userData);

#endif
