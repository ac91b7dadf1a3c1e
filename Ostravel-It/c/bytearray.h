// Byte arrays: editable, reference-counted byte sequences kept as a piece
// table over immutable byte storages, with change callbacks around every
// edit; byte views: per-thread readers of a byte array (access, bit reads,
// search, write-out).
#ifndef OSTRAVEL_BYTEARRAY_H
#define OSTRAVEL_BYTEARRAY_H

#include <atomic>

#include "kortypes.h"
#include "rc.h"
#include "array.h"
#include "gio.h"
#include "log.h"

typedef uint64 BYTEARRAYPOS;
typedef uint64 BYTEARRAYLENGTH;

typedef struct _BYTEARRAYRANGE
{
    BYTEARRAYPOS position;
    BYTEARRAYLENGTH length;
} BYTEARRAYRANGE;

// ---------------------------------------------------------------- storages

typedef int32 BYTE_STORAGE_TYPE;
enum
{
    BYTE_STORAGE_MEMORY = 0,
    BYTE_STORAGE_MAPPED_FILE = 1,
    BYTE_STORAGE_FILE = 2
};

// The operations of one storage kind. destroy and directPointer may be null.
// copyRange appends the range's bytes to a byte array; writeRange writes them
// to an open gio.
typedef struct _BYTE_STORAGE_FUNCTIONS
{
    RC (*destroy)(void *state);
    RC (*size)(void *state, BYTEARRAYLENGTH *size);
    RC (*directPointer)(void *state, const BYTEARRAYRANGE *range, const uint8 **data);
    RC (*copyRange)(void *state, const BYTEARRAYRANGE *range, DYNAMIC_ARRAY *destination);
    RC (*writeRange)(void *state, const BYTEARRAYRANGE *range, HGIO gio);
} BYTE_STORAGE_FUNCTIONS;

typedef struct _BYTESTORAGE *HBYTESTORAGE;

// Memory storage of the bytes; with takeOver the storage owns the block
// (from MemoryAlloc) instead of copying it.
RC ByteStorageCreateFromMemory(HBYTESTORAGE *storage, const uint8 *bytes, BYTEARRAYLENGTH length,
                               bool takeOver);
// File storage reading on demand through gio (open for reading); holds its
// own reference to the gio.
RC ByteStorageCreateFromFile(HBYTESTORAGE *storage, HGIO gio);
// Mapped-file storage; mode 1 read-only private, 2 and 3 shared read-write.
RC ByteStorageCreateFromMappedFile(HBYTESTORAGE *storage, const char *path, int mode);
// The common constructor: count 1, a semaphore of value 1.
RC ByteStorageCreate(HBYTESTORAGE *storage, void *state, const BYTE_STORAGE_FUNCTIONS *functions,
                     BYTE_STORAGE_TYPE type);
RC ByteStorageCreateReference(HBYTESTORAGE *out, HBYTESTORAGE storage);
RC ByteStorageDestroy(HBYTESTORAGE storage);
RC ByteStorageQueryType(HBYTESTORAGE storage, BYTE_STORAGE_TYPE *type);
// Size, under the storage's semaphore.
RC ByteStorageQuerySize(HBYTESTORAGE storage, BYTEARRAYLENGTH *size);
// Writes a storage range to gio, under the storage's semaphore.
RC ByteStorageWriteRange(HBYTESTORAGE storage, const BYTEARRAYRANGE *range, HGIO gio);
RC ByteStorageLock(HBYTESTORAGE storage);
RC ByteStorageUnlock(HBYTESTORAGE storage);

// -------------------------------------------------------------- byte array

typedef int32 BYTEARRAY_CHANGE;
enum
{
    BYTEARRAY_CHANGE_NONE = 0,
    BYTEARRAY_CHANGE_NUMBER = 1,
    BYTEARRAY_CHANGE_STRING = 2,
    BYTEARRAY_CHANGE_INSERT_TEXT = 3,
    BYTEARRAY_CHANGE_OVERWRITE_TEXT = 4,
    BYTEARRAY_CHANGE_INSERT_BYTE = 5,
    BYTEARRAY_CHANGE_REPLACE_BYTE = 6,
    BYTEARRAY_CHANGE_FILL = 7,
    BYTEARRAY_CHANGE_DELETE = 8,
    BYTEARRAY_CHANGE_CUT = 9,
    BYTEARRAY_CHANGE_PASTE = 10
};

typedef int32 BYTEARRAY_OPERATION;
enum
{
    BYTEARRAY_OPERATION_NONE = 0,
    BYTEARRAY_OPERATION_EDIT = 1,
    BYTEARRAY_OPERATION_INSERT = 2,
    BYTEARRAY_OPERATION_DELETE = 3
};

struct _BYTEARRAY;
typedef struct _BYTEARRAY *HBYTEARRAY;

// Called before (before = true) and after every edit and step; a result
// other than RC_SUCCESS is a failure (before a step it stops the step).
// range is null when the edit was opened without one.
typedef RC (*FNBYTEARRAYCHANGE)(struct _BYTEARRAY *array, void *userData, bool before,
                                BYTEARRAY_CHANGE change, BYTEARRAY_OPERATION operation,
                                const BYTEARRAYRANGE *range);

RC ByteArrayCreate(HBYTEARRAY *array);
RC ByteArrayCreateReference(HBYTEARRAY *out, HBYTEARRAY array);
RC ByteArrayDestroy(HBYTEARRAY array);
RC ByteArrayQueryLength(HBYTEARRAY array, BYTEARRAYLENGTH *length);
// Holds a reference to log (or none) for the array's users.
RC ByteArraySetLog(HBYTEARRAY array, HLOG log);
// The log, borrowed.
RC ByteArrayQueryLog(HBYTEARRAY array, HLOG *log);
// Removes every piece and the start positions; no notification.
RC ByteArrayClear(HBYTEARRAY array);
// A new array sharing the storages of source's range.
RC ByteArrayCreateFromRange(HBYTEARRAY *out, const BYTEARRAYRANGE *range, HBYTEARRAY source);

RC ByteArrayAddChangeCallback(HBYTEARRAY array, FNBYTEARRAYCHANGE callback, void *userData);
// A change callback that refuses an edit may say why in words, so that the
// caller of the edit can pass the reason on (a script's error): the reason
// belongs to the calling thread and stays until set again. Copied, cut to
// BYTEARRAY_REFUSAL_REASON_SIZE - 1 bytes; null clears it.
enum { BYTEARRAY_REFUSAL_REASON_SIZE = 256 };
RC ByteArraySetRefusalReason(const char *reason);
// The reason last set on this thread, borrowed; an empty text when none.
RC ByteArrayQueryRefusalReason(const char **reason);
RC ByteArrayRemoveChangeCallback(HBYTEARRAY array, FNBYTEARRAYCHANGE callback, void *userData);
RC ByteArraySetNotifications(HBYTEARRAY array, bool on);
// Opens an edit over range (null: the whole array) and notifies it.
RC ByteArrayStartEditing(HBYTEARRAY array, BYTEARRAY_CHANGE change, const BYTEARRAYRANGE *range);
RC ByteArrayEndEditing(HBYTEARRAY array);

// Copies the bytes into a new memory storage inserted at position.
RC ByteArrayInsertBytes(HBYTEARRAY array, BYTEARRAYPOS position, const uint8 *bytes,
                        BYTEARRAYLENGTH length);
RC ByteArrayInsertStorage(HBYTEARRAY array, BYTEARRAYPOS position, HBYTESTORAGE storage);
// storageRange is a range of the storage's own positions.
RC ByteArrayInsertStorageRange(HBYTEARRAY array, BYTEARRAYPOS position,
                               const BYTEARRAYRANGE *storageRange, HBYTESTORAGE storage);
RC ByteArrayAppend(HBYTEARRAY array, HBYTESTORAGE storage);
// Inserts all of source (another array) at position, sharing its storages.
RC ByteArrayInsertByteArray(HBYTEARRAY array, BYTEARRAYPOS position, HBYTEARRAY source);
RC ByteArrayDeleteRange(HBYTEARRAY array, const BYTEARRAYRANGE *range);
// Replaces the range by the pattern repeated, the last copy cut short.
RC ByteArrayFillRange(HBYTEARRAY array, const BYTEARRAYRANGE *range, const uint8 *pattern,
                      BYTEARRAYLENGTH patternLength);
// Replaces the range by as many bytes from the start of bytes.
RC ByteArrayReplaceRange(HBYTEARRAY array, const BYTEARRAYRANGE *range, const DYNAMIC_ARRAY *bytes);
// The same as one edit of the change kind: a failed step puts the bytes back,
// and the edit is closed whether or not the steps went through.
RC ByteArrayReplaceBytes(HBYTEARRAY array, BYTEARRAY_CHANGE change, const BYTEARRAYRANGE *range, const uint8 *bytes);
// Replaces a bit range by bits held right-aligned in ceiling(length / 8) bytes.
RC ByteArrayReplaceBits(HBYTEARRAY array, const BYTEARRAYRANGE *bitRange, const DYNAMIC_ARRAY *bits);
RC ByteArrayWriteUnsignedInt(HBYTEARRAY array, const BYTEARRAYRANGE *bitRange, uint64 value,
                             ENDIAN_TYPE endianness);
RC ByteArrayWriteSignedInt(HBYTEARRAY array, const BYTEARRAYRANGE *bitRange, int64 value,
                           ENDIAN_TYPE endianness);

// Writes every piece in order to a gio open for writing.
RC ByteArrayWriteToGio(HBYTEARRAY array, HGIO gio);

// The stack of start positions (bit positions) of nested mappings.
RC ByteArrayPushStartPosition(HBYTEARRAY array, BYTEARRAYPOS position);
RC ByteArrayPopStartPosition(HBYTEARRAY array);
RC ByteArrayQueryStartPosition(HBYTEARRAY array, BYTEARRAYPOS *position);

// -------------------------------------------------------------- byte views

typedef struct _BYTEVIEW *HBYTEVIEW;

typedef int32 BYTEVIEW_BITS;
enum
{
    BYTEVIEW_BITS_MASKED = 1,  // the spanned bytes with the bits outside the range cleared
    BYTEVIEW_BITS_LEFT = 2,    // first bit of the range moved to the top of byte 0
    BYTEVIEW_BITS_RIGHT = 3    // last bit of the range moved to the bottom of the last byte
};

typedef int32 FIND_TYPE;
enum _FIND_TYPE
{
    FIND_TYPE_TEXT = 1,
    FIND_TYPE_INTEGER = 2,
    FIND_TYPE_FLOAT = 3,
    FIND_TYPE_MASK = 4,     // a byte matches when it has every bit of the pattern byte
    FIND_TYPE_STRINGS = 5   // runs of string bytes
};

// Progress in percent; set *cancel to stop.
typedef RC (*FNFINDPROGRESS)(void *userData, double percent, bool *cancel);

typedef struct _FIND_PARAMS
{
    FIND_TYPE findType;
    BYTEARRAYPOS start;
    BYTEARRAYLENGTH length;
    FNFINDPROGRESS progress;
    void *userData;
    DYNAMIC_ARRAY pattern;        // bytes, types 1 to 4
    bool stringBytes[256];        // type 5
    uint64 minimumStringLength;   // type 5
    bool andLonger;               // type 5
    // Optional: another thread sets it to end the search, which then gives
    // RC_SUCCESS and no match. Looked at after every 1 to 4 MiB searched, so a
    // stop is noticed within milliseconds; progress comes once a percent.
    const std::atomic<bool> *stop;
} FIND_PARAMS;

RC ByteViewCreate(HBYTEVIEW *view, HBYTEARRAY array);
RC ByteViewCreateReference(HBYTEVIEW *out, HBYTEVIEW view);
RC ByteViewDestroy(HBYTEVIEW view);
// The array, borrowed.
RC ByteViewQueryByteArray(HBYTEVIEW view, HBYTEARRAY *array);
RC ByteViewQueryLength(HBYTEVIEW view, BYTEARRAYLENGTH *length);
RC ByteViewQueryLastRange(HBYTEVIEW view, BYTEARRAYRANGE *range);
// A read-only pointer to the range's bytes, valid until the next access
// through this view or the next change of the array.
RC ByteViewAccess(HBYTEVIEW view, const BYTEARRAYRANGE *range, const uint8 **data);
// Copies the range to the start of bytes; its count becomes the range length.
RC ByteViewCopyToArray(HBYTEVIEW view, const BYTEARRAYRANGE *range, DYNAMIC_ARRAY *bytes);
// Bytes holding the bits of bitRange as kind says; byteCount is optional.
RC ByteViewAccessBits(HBYTEVIEW view, const BYTEARRAYRANGE *bitRange, BYTEVIEW_BITS kind,
                      const uint8 **data, uint64 *byteCount);
// The first match at or after params->start within params->length.
RC ByteViewFind(HBYTEVIEW view, const FIND_PARAMS *params, BYTEARRAYRANGE *match, bool *found);
// Writes range (null: everything) to gio in chunks; RC_CANCELED when the
// progress callback asks to stop.
RC ByteViewWriteToGio(HBYTEVIEW view, const BYTEARRAYRANGE *range, HGIO gio,
                      FNFINDPROGRESS progress, void *userData);

#endif
