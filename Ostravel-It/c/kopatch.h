// A patch: an ordered list of edit operations applied to a byte array, and
// the reading of patch files into one.
#ifndef OSTRAVEL_KOPATCH_H
#define OSTRAVEL_KOPATCH_H

#include "kortypes.h"
#include "rc.h"
#include "bytearray.h"
#include "gio.h"
#include "log.h"

typedef int32 PATCH_OPERATION_TYPE;
#define PATCH_OPERATION_INSERT_BYTES 1
#define PATCH_OPERATION_INSERT_BYTEARRAY 2
#define PATCH_OPERATION_DELETE 3

// One operation; owned by its patch, read through PatchOperationQuery...
typedef struct _PATCH_OPERATION PATCH_OPERATION;

typedef struct _PATCH *HPATCH;

typedef RC (*FNPATCHOPERATION)(const PATCH_OPERATION *operation, void *userData);
// Progress of reading into or applying a patch, in percent (0.0 to 100.0).
// Setting *cancel stops the work with RC_CANCELED; a non-zero result stops it
// with that code.
typedef RC (*FNPATCHPROGRESS)(void *userData, double percent, bool *cancel);

// A patch file format: the probe says whether a stream holds one (and leaves
// the stream where it was); read appends the file's operations to a patch;
// result length gives the length of the file the patch makes from its header
// alone (the stream left where it was).
typedef struct _PATCH_FORMAT
{
    const char *name;
    RC (*probe)(HGIO input, bool *recognised);
    RC (*readerCreate)(void **reader, HLOG log);
    RC (*readerDestroy)(void *reader);
    RC (*read)(void *reader, HPATCH patch, HGIO input, HBYTEARRAY reference);
    RC (*resultLength)(void *reader, HGIO input, uint64 *length);
} PATCH_FORMAT;

// An empty patch, count 1; takes a reference to the optional log.
RC PatchCreate(HPATCH *patch, HLOG log);
RC PatchCreateReference(HPATCH *out, HPATCH patch);
// Drops one reference; the last releases the log and every operation.
RC PatchDestroy(HPATCH patch);

// Appends an insertion of a copy of the bytes (RC 1 for a count of 0).
RC PatchAddInsertBytes(HPATCH patch, BYTEARRAYPOS position, const uint8 *bytes, uint64 count);
// Appends an insertion of the whole content of array (the patch keeps a reference).
RC PatchAddInsertByteArray(HPATCH patch, BYTEARRAYPOS position, HBYTEARRAY array);
RC PatchAddDelete(HPATCH patch, BYTEARRAYPOS position, BYTEARRAYLENGTH length);

RC PatchQueryOperationCount(HPATCH patch, uint64 *count);
// Calls function for each operation in order; stops at the first failing RC.
RC PatchForEachOperation(HPATCH patch, FNPATCHOPERATION function, void *userData);
// Applies the operations in order; the first failure ends the run, the
// operations before it stay applied. Positions count in the array as changed
// by the operations before. Reports progress after each operation.
RC PatchApply(HPATCH patch, HBYTEARRAY array);

// Replaces the progress callback of reading into and applying the patch;
// callback may be null.
RC PatchSetProgressCallback(HPATCH patch, FNPATCHPROGRESS callback, void *userData);
// For the formats' readers: passes percent to the progress callback, if any;
// RC_CANCELED when the callback asks to stop.
RC PatchReportProgress(HPATCH patch, double percent);

// Reads a patch file with the format that recognises it (RC 13 when none
// does). The operations turn reference into the patched file; without a
// reference the file is only checked and no operation is added. On a failure
// the patch keeps the operations it had.
RC PatchReadFromStream(HPATCH patch, HGIO input, HBYTEARRAY reference);
// The length of the file that the patch file in the stream makes, from its
// header alone: nothing is decompressed, so a caller can weigh the memory a
// read would take before it starts. The stream is left where it was; RC 13
// when no format recognises it or its header is inconsistent (said in the
// patch's log). The patch itself is not changed.
RC PatchQueryResultLength(HPATCH patch, HGIO input, uint64 *length);

RC PatchOperationQueryType(const PATCH_OPERATION *operation, PATCH_OPERATION_TYPE *type);
// The bytes stay owned by the operation.
RC PatchOperationQueryInsertBytes(const PATCH_OPERATION *operation, BYTEARRAYPOS *position,
                                  const uint8 **bytes, uint64 *count);
// No new reference to the array.
RC PatchOperationQueryInsertByteArray(const PATCH_OPERATION *operation, BYTEARRAYPOS *position,
                                      HBYTEARRAY *array);
RC PatchOperationQueryDelete(const PATCH_OPERATION *operation, BYTEARRAYPOS *position,
                             BYTEARRAYLENGTH *length);

#endif
