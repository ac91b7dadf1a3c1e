// Byte storages, the byte array's piece table and byte views.
//
// The piece table is a vector of pieces ordered by position. Every edit
// reserves the room it needs before it touches a piece, so that a step can
// only fail before it changes anything; operations made of several steps
// (fill, replace) keep a snapshot and put it back when a later step fails.
#include "bytearray.h"

#include <atomic>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <new>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "fileutil.h"
#include "byteorder.h"
#include "korenv.h"
#include "sem.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/bytearray";

// ======================================================================
// Byte storages
// ======================================================================

struct _BYTESTORAGE
{
    std::atomic<int32> referenceCount;  // shared across threads
    // Owned by the storage once creation succeeded; only the functions in the table know what it
    // points to.
    void *state;
    const BYTE_STORAGE_FUNCTIONS *functions;
    // Created with a count of 1, so that it lets one call at a time into the state.
    HSEMAPHORE semaphore;
    BYTE_STORAGE_TYPE type;
};

// On success the storage owns state and hands it to functions->destroy when the last reference
// goes. On failure nothing is taken over, so the caller must still free state.
RC ByteStorageCreate(HBYTESTORAGE *storage, void *state, const BYTE_STORAGE_FUNCTIONS *functions,
                     BYTE_STORAGE_TYPE type)
{
    if (!storage || !functions)
        RC_FAIL(RC_INVALID_PARAMETER);
    HBYTESTORAGE created = (HBYTESTORAGE)MemoryAllocZeroed(sizeof(struct _BYTESTORAGE));
    if (!created)
        RC_FAIL(RC_OUT_OF_MEMORY);
    RC rc = SemaphoreCreate(&created->semaphore, 1);
    if (rc != RC_SUCCESS)
    {
        MemoryFree(created);
        RC_FAIL(rc);
    }
    created->referenceCount = 1;
    created->state = state;
    created->functions = functions;
    created->type = type;
    *storage = created;
    return RC_SUCCESS;
}

RC ByteStorageCreateReference(HBYTESTORAGE *out, HBYTESTORAGE storage)
{
    if (!out || !storage)
        RC_FAIL(RC_INVALID_PARAMETER);
    storage->referenceCount++;
    *out = storage;
    return RC_SUCCESS;
}

// Gives back one reference; the last one runs the storage's own destroy function, then destroys
// the semaphore, then frees the struct. When one of them fails the count goes back up, so the
// handle can be destroyed again later, and the pointers cleared on the way keep a finished part
// from being destroyed twice.
RC ByteStorageDestroy(HBYTESTORAGE storage)
{
    if (!storage)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (--storage->referenceCount > 0)
        return RC_SUCCESS;
    RC rc;
    if (storage->functions->destroy && storage->state)
    {
        rc = storage->functions->destroy(storage->state);
        if (rc != RC_SUCCESS)
        {
            storage->referenceCount++;
            RC_FAIL(rc);
        }
        storage->state = NULL;
    }
    if (storage->semaphore)
    {
        rc = SemaphoreDestroy(storage->semaphore);
        if (rc != RC_SUCCESS)
        {
            storage->referenceCount++;
            RC_FAIL(rc);
        }
        storage->semaphore = NULL;
    }
    MemoryFree(storage);
    return RC_SUCCESS;
}

RC ByteStorageQueryType(HBYTESTORAGE storage, BYTE_STORAGE_TYPE *type)
{
    if (!storage || !type)
        RC_FAIL(RC_INVALID_PARAMETER);
    *type = storage->type;
    return RC_SUCCESS;
}

// Each successful lock must be matched by one ByteStorageUnlock, on error paths too. The callers
// below therefore keep the result of the guarded call and unlock before they look at it.
RC ByteStorageLock(HBYTESTORAGE storage)
{
    if (!storage)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (!storage->semaphore)
        return RC_SUCCESS;
    RC rc = SemaphoreWait(storage->semaphore, 1, 0);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC ByteStorageUnlock(HBYTESTORAGE storage)
{
    if (!storage)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (!storage->semaphore)
        return RC_SUCCESS;
    RC rc = SemaphoreSignal(storage->semaphore, 0);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// A failed unlock is only reported, so the caller returns the result of the guarded call itself.
static void UnlockAfterCall(HBYTESTORAGE storage)
{
    if (ByteStorageUnlock(storage) != RC_SUCCESS)
        REPORT_DESTROY("storage", "ByteStorageUnlock");
}

RC ByteStorageQuerySize(HBYTESTORAGE storage, BYTEARRAYLENGTH *size)
{
    if (!storage || !size || !storage->functions->size)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = ByteStorageLock(storage);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    rc = storage->functions->size(storage->state, size);
    UnlockAfterCall(storage);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC ByteStorageWriteRange(HBYTESTORAGE storage, const BYTEARRAYRANGE *range, HGIO gio)
{
    if (!storage || !range || !gio || !storage->functions->writeRange)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = ByteStorageLock(storage);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    rc = storage->functions->writeRange(storage->state, range, gio);
    UnlockAfterCall(storage);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Appends a range of a storage to a byte buffer under its semaphore.
static RC StorageCopyRange(HBYTESTORAGE storage, const BYTEARRAYRANGE *range, DYNAMIC_ARRAY *destination)
{
    RC rc = ByteStorageLock(storage);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    rc = storage->functions->copyRange(storage->state, range, destination);
    if (ByteStorageUnlock(storage) != RC_SUCCESS)
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error releasing byte storage");
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// True when the range lies within size (no overflow).
static bool RangeWithin(const BYTEARRAYRANGE *range, uint64 size)
{
    // Subtracting instead of adding keeps the test right for huge lengths: position 8 and length 5
    // in size 10 fail because 5 > 2, and position + length is not computed at all. An empty range
    // at position = size passes.
    return range->position <= size && range->length <= size - range->position;
}

// ---- memory storage

static RC MemoryStorageDestroy(void *state)
{
    DYNAMIC_ARRAY *bytes = (DYNAMIC_ARRAY *)state;
    // A block taken over with length 0 has capacity 0 but is freed all the same.
    MemoryFree(bytes->data);
    MemoryFree(bytes);
    return RC_SUCCESS;
}

static RC MemoryStorageSize(void *state, BYTEARRAYLENGTH *size)
{
    *size = ((DYNAMIC_ARRAY *)state)->count;
    return RC_SUCCESS;
}

// Hands out a pointer into the block without copying. An out-of-range request is returned without
// a report, because the views take a refusal as the cue to copy instead.
static RC MemoryStorageDirect(void *state, const BYTEARRAYRANGE *range, const uint8 **data)
{
    DYNAMIC_ARRAY *bytes = (DYNAMIC_ARRAY *)state;
    if (!RangeWithin(range, bytes->count))
        return RC_OUT_OF_RANGE;
    *data = (const uint8 *)bytes->data + range->position;
    return RC_SUCCESS;
}

// Appends length bytes to a byte buffer by the growth rule.
static RC AppendBytes(DYNAMIC_ARRAY *destination, const uint8 *data, uint64 length)
{
    // An empty append leaves a buffer without a block as it is and keeps memcpy away from a null
    // pointer.
    if (length == 0)
        return RC_SUCCESS;
    // Room is counted from the current end. The data must not lie in destination itself, since
    // growing may move the block.
    RC rc = DynamicArrayEnsure(destination, destination->count + length);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    memcpy((uint8 *)destination->data + destination->count, data, length);
    destination->count += length;
    return RC_SUCCESS;
}

static RC MemoryStorageCopy(void *state, const BYTEARRAYRANGE *range, DYNAMIC_ARRAY *destination)
{
    DYNAMIC_ARRAY *bytes = (DYNAMIC_ARRAY *)state;
    if (!RangeWithin(range, bytes->count))
        RC_FAIL(RC_OUT_OF_RANGE);
    return AppendBytes(destination, (const uint8 *)bytes->data + range->position, range->length);
}

static RC MemoryStorageWrite(void *state, const BYTEARRAYRANGE *range, HGIO gio)
{
    DYNAMIC_ARRAY *bytes = (DYNAMIC_ARRAY *)state;
    if (!RangeWithin(range, bytes->count))
        RC_FAIL(RC_OUT_OF_RANGE);
    RC rc = GioWrite(gio, (const uint8 *)bytes->data + range->position, (size_t)range->length);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

static const BYTE_STORAGE_FUNCTIONS MEMORY_STORAGE_FUNCTIONS = {
    MemoryStorageDestroy, MemoryStorageSize, MemoryStorageDirect, MemoryStorageCopy, MemoryStorageWrite,
};

// Makes a storage over a block of bytes. With takeOver the block itself becomes the content, so it
// must be one that MemoryFree can free, and it changes owner only on success. Otherwise the bytes
// are copied and the caller's block is left alone.
RC ByteStorageCreateFromMemory(HBYTESTORAGE *storage, const uint8 *bytes, BYTEARRAYLENGTH length,
                               bool takeOver)
{
    if (!storage || !bytes)
        RC_FAIL(RC_INVALID_PARAMETER);
    DYNAMIC_ARRAY *state = (DYNAMIC_ARRAY *)MemoryAllocZeroed(sizeof(DYNAMIC_ARRAY));
    if (!state)
        RC_FAIL(RC_OUT_OF_MEMORY);
    DynamicArrayInit(state, 1);
    if (takeOver)
    {
        state->data = (void *)bytes;
        state->count = length;
        state->capacity = length;
    }
    else
    {
        void *copy = MemoryAlloc((size_t)length);  // none for 0 bytes
        if (!copy)
        {
            MemoryFree(state);
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        memcpy(copy, bytes, (size_t)length);
        state->data = copy;
        state->count = length;
        state->capacity = length;
    }
    RC rc = ByteStorageCreate(storage, state, &MEMORY_STORAGE_FUNCTIONS, BYTE_STORAGE_MEMORY);
    if (rc != RC_SUCCESS)
    {
        // A block that was to be taken over still belongs to the caller after a failure, as
        // ByteArrayFillRange relies on; only the private copy is freed here.
        if (!takeOver)
            MemoryFree(state->data);
        MemoryFree(state);
        RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// ---- mapped file storage

typedef struct _MAPPED_STORAGE
{
    uint8 *address;  // none for an empty file
    uint64 length;   // the file size at creation
    bool writable;
} MAPPED_STORAGE;

// A writable mapping is flushed before it is unmapped. When the flush fails, the mapping and the
// state stay intact and the error goes up, so ByteStorageDestroy restores the reference and the
// call can be repeated.
static RC MappedStorageDestroy(void *state)
{
    MAPPED_STORAGE *mapped = (MAPPED_STORAGE *)state;
    if (mapped->address)
    {
        if (mapped->writable && msync(mapped->address, (size_t)mapped->length, MS_SYNC) != 0)
        {
            RC rc = RC_MMAP_ERROR;
            TraceErrno(NULL, TRACE_MODULE, __LINE__, "msync", &rc);
            RC_FAIL(rc);
        }
        munmap(mapped->address, (size_t)mapped->length);
    }
    MemoryFree(mapped);
    return RC_SUCCESS;
}

static RC MappedStorageSize(void *state, BYTEARRAYLENGTH *size)
{
    *size = ((MAPPED_STORAGE *)state)->length;
    return RC_SUCCESS;
}

static RC MappedStorageDirect(void *state, const BYTEARRAYRANGE *range, const uint8 **data)
{
    MAPPED_STORAGE *mapped = (MAPPED_STORAGE *)state;
    if (!RangeWithin(range, mapped->length))
        return RC_OUT_OF_RANGE;
    *data = mapped->address + range->position;
    return RC_SUCCESS;
}

static RC MappedStorageCopy(void *state, const BYTEARRAYRANGE *range, DYNAMIC_ARRAY *destination)
{
    MAPPED_STORAGE *mapped = (MAPPED_STORAGE *)state;
    if (!RangeWithin(range, mapped->length))
        RC_FAIL(RC_OUT_OF_RANGE);
    return AppendBytes(destination, mapped->address + range->position, range->length);
}

static RC MappedStorageWrite(void *state, const BYTEARRAYRANGE *range, HGIO gio)
{
    MAPPED_STORAGE *mapped = (MAPPED_STORAGE *)state;
    if (!RangeWithin(range, mapped->length))
        RC_FAIL(RC_OUT_OF_RANGE);
    RC rc = GioWrite(gio, mapped->address + range->position, (size_t)range->length);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

static const BYTE_STORAGE_FUNCTIONS MAPPED_STORAGE_FUNCTIONS = {
    MappedStorageDestroy, MappedStorageSize, MappedStorageDirect, MappedStorageCopy, MappedStorageWrite,
};

// Maps the whole file at the size it has at this moment. Mode 1 reads through a private mapping;
// modes 2 and 3 share the mapping with the file, so changes to the mapped bytes reach it. Any
// other mode fails before the file is opened.
RC ByteStorageCreateFromMappedFile(HBYTESTORAGE *storage, const char *path, int mode)
{
    if (!storage || !path)
        RC_FAIL(RC_INVALID_PARAMETER);
    struct stat status;
    if (stat(path, &status) != 0)
        RC_FAIL(RC_STAT_ERROR);
    // Opening a FIFO would wait for a writer for ever.
    RC_CHECK(FileCheckReadable(path));
    // Mode 2 (write-only) cannot be mapped on this platform: a shared
    // mapping needs the file open for reading too, so it maps like mode 3.
    int openFlags;
    int protection;
    int sharing;
    switch (mode)
    {
    case 1:
        openFlags = O_RDONLY;
        protection = PROT_READ;
        sharing = MAP_PRIVATE;
        break;
    case 2:
    case 3:
        openFlags = O_RDWR;
        protection = PROT_READ | PROT_WRITE;
        sharing = MAP_SHARED;
        break;
    default:
        RC_FAIL(RC_INVALID_PARAMETER);
    }
    const int descriptor = open(path, openFlags | O_CLOEXEC);
    if (descriptor < 0)
        RC_FAIL(RC_FILE_OPEN);
    MAPPED_STORAGE *mapped = (MAPPED_STORAGE *)MemoryAllocZeroed(sizeof(MAPPED_STORAGE));
    if (!mapped)
    {
        close(descriptor);
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    mapped->length = (uint64)status.st_size;
    mapped->writable = mode != 1;
    // mmap refuses a length of 0, so an empty file gets a storage without an address; its length
    // of 0 lets only empty ranges pass the range checks.
    if (mapped->length > 0)
    {
        void *address = mmap(NULL, (size_t)mapped->length, protection, sharing, descriptor, 0);
        if (address == MAP_FAILED)
        {
            RC rc = RC_MMAP_ERROR;
            TraceErrno(NULL, TRACE_MODULE, __LINE__, "mmap", &rc);
            close(descriptor);
            MemoryFree(mapped);
            RC_FAIL(RC_MMAP_ERROR);
        }
        mapped->address = (uint8 *)address;
    }
    // A mapping stays valid after its descriptor is closed, so the storage need not keep one open.
    close(descriptor);
    RC rc = ByteStorageCreate(storage, mapped, &MAPPED_STORAGE_FUNCTIONS, BYTE_STORAGE_MAPPED_FILE);
    if (rc != RC_SUCCESS)
    {
        // The failed creation took nothing over, so the mapping and its state are undone here.
        MappedStorageDestroy(mapped);
        RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// ---- file storage
//
// Reads go through the storage's gio. Small reads are served from a few
// aligned blocks kept in the state (guarded by the storage's semaphore like
// every call into it), so that sequential small reads cost no system call.

enum
{
    // Eight blocks of 65536 bytes hold at most 512 KiB per file storage. Offset 70000 lies in
    // block 1 at 4464.
    FILE_CACHE_BLOCK = 64 * 1024,
    FILE_CACHE_BLOCKS = 8
};

typedef struct _FILE_CACHE_BLOCK
{
    uint64 index;     // block number (offset / FILE_CACHE_BLOCK)
    uint64 valid;     // bytes read into it (short at the end of the file)
    // Value of useCounter at the last hit or fill; the smallest one marks the block to reuse.
    uint64 lastUse;
    bool filled;
    uint8 *bytes;     // FILE_CACHE_BLOCK bytes, allocated on first use
} FILE_CACHE_BLOCK_STATE;

typedef struct _FILE_STORAGE
{
    // A reference of the storage's own, taken at creation and given back in FileStorageDestroy.
    HGIO gio;
    // Where the gio stands after the storage's last read, so that reading on
    // from there needs no seek; the gio is read only through its storage.
    uint64 streamPosition;
    bool streamPositionKnown;
    uint64 useCounter;
    FILE_CACHE_BLOCK_STATE blocks[FILE_CACHE_BLOCKS];
} FILE_STORAGE;

// The gio goes first: when it cannot be given back, the blocks and the state are kept for a later
// attempt.
static RC FileStorageDestroy(void *state)
{
    FILE_STORAGE *file = (FILE_STORAGE *)state;
    if (file->gio)
    {
        RC rc = GioDestroy(file->gio);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        file->gio = NULL;
    }
    for (int i = 0; i < FILE_CACHE_BLOCKS; i++)
        MemoryFree(file->blocks[i].bytes);
    MemoryFree(file);
    return RC_SUCCESS;
}

static RC FileStorageSize(void *state, BYTEARRAYLENGTH *size)
{
    // The stream is treated as standing anywhere after the size query, so the next read seeks
    // again. A negative size counts as 0.
    int64 fileSize = 0;
    ((FILE_STORAGE *)state)->streamPositionKnown = false;
    RC rc = GioQuerySize(((FILE_STORAGE *)state)->gio, &fileSize);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    *size = fileSize < 0 ? 0 : (uint64)fileSize;
    return RC_SUCCESS;
}

// Reads length bytes at offset straight into target; *count receives what
// was read (short at the end of the file).
static RC FileStorageReadAt(FILE_STORAGE *file, uint64 offset, uint8 *target, uint64 length, uint64 *count)
{
    *count = 0;
    // Seeks only when the stream is not known to stand at offset: reading 100 bytes at 0 and then
    // 100 at 100 needs one seek. The flag is dropped before the seek, so a failed one leaves the
    // position unknown.
    if (!file->streamPositionKnown || file->streamPosition != offset)
    {
        file->streamPositionKnown = false;
        RC rc = GioSeek(file->gio, (int64)offset, GIO_SEEK_SET);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
    }
    // Keeps asking until the length is reached or a read comes back short. A short result is still
    // RC_SUCCESS, so the caller must compare *count with what it wanted.
    while (*count < length)
    {
        size_t read = 0;
        const size_t wanted = (size_t)(length - *count);
        // A read at the end of the file is RC_FILE_READ with nothing read:
        // the caller decides whether a short count is a failure.
        if (GioRead(file->gio, target + *count, wanted, &read) != RC_SUCCESS || read == 0)
            break;
        *count += read;
        if (read < wanted)
            break;  // the end of the file: asking again would only fail
    }
    // After a short read the stream may stand anywhere at the end.
    file->streamPositionKnown = *count == length;
    file->streamPosition = offset + *count;
    return RC_SUCCESS;
}

// Returns the cached block of the given number, reading it in on a miss. One pass both looks for
// the block and picks the one to overwrite. The returned pointer holds only until a later call
// reuses that block.
static RC FileStorageBlock(FILE_STORAGE *file, uint64 index, FILE_CACHE_BLOCK_STATE **found)
{
    FILE_CACHE_BLOCK_STATE *victim = &file->blocks[0];
    for (int i = 0; i < FILE_CACHE_BLOCKS; i++)
    {
        FILE_CACHE_BLOCK_STATE *block = &file->blocks[i];
        if (block->filled && block->index == index)
        {
            block->lastUse = ++file->useCounter;
            *found = block;
            return RC_SUCCESS;
        }
        // An unfilled block beats a filled one, and among filled ones the smallest lastUse wins:
        // of 5, 3 and 9 the second is chosen.
        if (!block->filled || (victim->filled && block->lastUse < victim->lastUse))
            victim = block;
    }
    if (!victim->bytes)
    {
        victim->bytes = (uint8 *)MemoryAlloc(FILE_CACHE_BLOCK);
        if (!victim->bytes)
            RC_FAIL(RC_OUT_OF_MEMORY);
    }
    // Unmarked before the read, because the read overwrites the bytes: after a failure the old
    // block number must no longer match them.
    victim->filled = false;
    uint64 count = 0;
    RC rc = FileStorageReadAt(file, index * FILE_CACHE_BLOCK, victim->bytes, FILE_CACHE_BLOCK, &count);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    victim->index = index;
    victim->valid = count;
    victim->filled = true;
    victim->lastUse = ++file->useCounter;
    *found = victim;
    return RC_SUCCESS;
}

static RC FileStorageShortRead(uint64 length)
{
    // The file is shorter than when it was opened: the missing bytes are no
    // data, so the read fails rather than present whatever the buffer held.
    TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error reading '%ld' bytes from file", (long)length);
    RC_FAIL(RC_FILE_READ);
}

// Appends a range of the file to destination. Lengths of at least one block are read straight into
// place, past the cache; shorter ones are pieced together from cached blocks. The count moves only
// at the end, so a failure leaves the content as it was, though perhaps with more capacity.
static RC FileStorageCopy(void *state, const BYTEARRAYRANGE *range, DYNAMIC_ARRAY *destination)
{
    FILE_STORAGE *file = (FILE_STORAGE *)state;
    const uint64 length = range->length;
    if (length == 0)
        return RC_SUCCESS;
    RC rc = DynamicArrayEnsure(destination, destination->count + length);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    uint8 *target = (uint8 *)destination->data + destination->count;
    if (length >= FILE_CACHE_BLOCK)
    {
        uint64 count = 0;
        rc = FileStorageReadAt(file, range->position, target, length, &count);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        if (count < length)
            return FileStorageShortRead(length);
    }
    else
    {
        uint64 offset = range->position;
        uint64 copied = 0;
        // A length below one block touches at most two blocks: 10 bytes at 65530 take 6 from block
        // 0 and 4 from block 1.
        while (copied < length)
        {
            FILE_CACHE_BLOCK_STATE *block = NULL;
            rc = FileStorageBlock(file, offset / FILE_CACHE_BLOCK, &block);
            if (rc != RC_SUCCESS)
                RC_FAIL(rc);
            const uint64 inside = offset % FILE_CACHE_BLOCK;
            // The position lies past the bytes the file could give for this block.
            if (inside >= block->valid)
                return FileStorageShortRead(length);
            uint64 part = std::min<uint64>(block->valid - inside, length - copied);
            memcpy(target + copied, block->bytes + inside, part);
            copied += part;
            offset += part;
            // A block that is not full marks the end of the file, so no later block can supply the
            // rest.
            if (copied < length && block->valid < FILE_CACHE_BLOCK)
                return FileStorageShortRead(length);
        }
    }
    destination->count += length;
    return RC_SUCCESS;
}

// Copies from the storage's gio to the target without using the cache. The remembered stream
// position is given up first, since the copy reads through the same gio.
static RC FileStorageWrite(void *state, const BYTEARRAYRANGE *range, HGIO gio)
{
    ((FILE_STORAGE *)state)->streamPositionKnown = false;
    RC rc = GioCopyRange(gio, (int64)range->position, (int64)range->length, ((FILE_STORAGE *)state)->gio);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// There is no direct pointer function, so views take the copy path for file storages, where the
// semaphore guards the cache and the stream position.
static const BYTE_STORAGE_FUNCTIONS FILE_STORAGE_FUNCTIONS = {
    FileStorageDestroy, FileStorageSize, NULL, FileStorageCopy, FileStorageWrite,
};

// The storage takes its own reference to gio, so the caller still has to give back the one it
// holds.
RC ByteStorageCreateFromFile(HBYTESTORAGE *storage, HGIO gio)
{
    if (!storage || !gio)
        RC_FAIL(RC_INVALID_PARAMETER);
    FILE_STORAGE *file = (FILE_STORAGE *)MemoryAllocZeroed(sizeof(FILE_STORAGE));
    if (!file)
        RC_FAIL(RC_OUT_OF_MEMORY);
    RC rc = GioCreateReference(&file->gio, gio);
    if (rc == RC_SUCCESS)
        rc = ByteStorageCreate(storage, file, &FILE_STORAGE_FUNCTIONS, BYTE_STORAGE_FILE);
    if (rc != RC_SUCCESS)
    {
        if (file->gio && GioDestroy(file->gio) != RC_SUCCESS)
            REPORT_DESTROY("file->gio", "GioDestroy");
        MemoryFree(file);
        RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// ======================================================================
// Byte array
// ======================================================================

typedef struct _PIECE
{
    // Edit counter value of the piece's last Stamp. An insertion shifts the pieces behind it
    // without stamping them.
    int32 sequence;
    BYTEARRAYPOS position;
    // Where the piece's first byte lies in its storage. Cutting a piece changes this number and
    // the length, while the stored bytes stay where they are.
    uint64 storageOffset;
    uint64 length;
    // Each piece holds one reference to its storage, so a storage named by three pieces is counted
    // three times.
    HBYTESTORAGE storage;
    BYTE_STORAGE_TYPE storageType;

    uint64 End() const { return position + length; }
} PIECE;

typedef struct _CHANGE_CALLBACK
{
    FNBYTEARRAYCHANGE callback;
    void *userData;
} CHANGE_CALLBACK;

// The content is the pieces read in order: the first starts at 0, each next one starts where the
// one before it ends, and their lengths add up to length. Pieces of length 0 can occur, so code
// that walks them must step over those. The array has no lock of its own; only the reference count
// is atomic.
struct _BYTEARRAY
{
    std::atomic<int32> referenceCount{1};  // shared across threads
    // Moves on with each stamped piece and each rollback. Views compare it with the value at their
    // last gather to see whether their buffer still holds the array's bytes.
    int32 editCounter = 0;
    BYTEARRAYLENGTH length = 0;
    std::vector<PIECE> pieces;
    HLOG log = NULL;
    std::vector<CHANGE_CALLBACK> callbacks;
    bool notifications = true;
    // Used as a stack: the last entry is the start position in force, and an empty stack means 0.
    std::vector<BYTEARRAYPOS> startPositions;
    // Kind and range of the edit opened by ByteArrayStartEditing. The steps made inside it pass
    // this kind on to the callbacks.
    BYTEARRAY_CHANGE editChange = 0;
    BYTEARRAYRANGE editRange = {0, 0};
    // The step announced by BeginStep, kept so that EndStep can announce the same one as done.
    BYTEARRAY_OPERATION stepOperation = 0;
    BYTEARRAYRANGE stepRange = {0, 0};
    // While an operation of several steps runs, storages of removed pieces
    // are released only when it succeeds (its snapshot still names them).
    std::vector<HBYTESTORAGE> *deferredReleases = NULL;
};

static void ReleaseStorage(HBYTEARRAY array, HBYTESTORAGE storage)
{
    // During a transaction the reference is only noted, since the snapshot takes no references and
    // would otherwise name a freed storage.
    if (array->deferredReleases)
    {
        array->deferredReleases->push_back(storage);  // room reserved by the caller
        return;
    }
    if (ByteStorageDestroy(storage) != RC_SUCCESS)
        REPORT_DESTROY("piece->storage", "ByteStorageDestroy");
}

// Moves the edit counter on. Deletions stamp every piece they move, so a
// long session passes 2^31: the counter wraps instead of overflowing.
static int32 NextEditCounter(HBYTEARRAY array)
{
    array->editCounter = (int32)((uint32)array->editCounter + 1u);
    return array->editCounter;
}

static void Stamp(HBYTEARRAY array, PIECE &piece)
{
    piece.sequence = NextEditCounter(array);
}

// Index of the piece holding position (position < length).
static size_t PieceHolding(HBYTEARRAY array, BYTEARRAYPOS position)
{
    // Of several pieces at one position the last is taken, so empty pieces are passed over in
    // favour of the one with bytes. With pieces at 0, 4 and 10, position 7 ends the loop at low =
    // 2 and gives index 1.
    const std::vector<PIECE> &pieces = array->pieces;
    size_t low = 0;
    size_t high = pieces.size();
    // The last piece whose position is <= position.
    while (low < high)
    {
        const size_t middle = low + (high - low) / 2;
        if (pieces[middle].position <= position)
            low = middle + 1;
        else
            high = middle;
    }
    return low - 1;
}

// Index of the first piece whose position is >= position.
static size_t FirstPieceFrom(HBYTEARRAY array, BYTEARRAYPOS position)
{
    // Of several pieces at one position this gives the first. With pieces at 0, 4 and 10, position
    // 4 gives index 1 and position 7 gives index 2.
    const std::vector<PIECE> &pieces = array->pieces;
    if (!pieces.empty() && pieces.back().position < position)
        return pieces.size();  // appending: one comparison
    size_t low = 0;
    size_t high = pieces.size();
    while (low < high)
    {
        const size_t middle = low + (high - low) / 2;
        if (pieces[middle].position < position)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// Makes room for extra pieces so that the following changes cannot fail.
static RC ReservePieces(HBYTEARRAY array, size_t extra)
{
    try
    {
        // With the capacity in place the vector need not reallocate, so nothing can throw between
        // the announcement of a step and the change itself.
        array->pieces.reserve(array->pieces.size() + extra);
    }
    catch (const std::bad_alloc &)
    {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

static bool Continues(const PIECE &first, const PIECE &second)
{
    // True when the bytes of second follow those of first in the same storage, so that one longer
    // piece can stand for both.
    return first.storage == second.storage && first.storageOffset + first.length == second.storageOffset;
}

// Inserts (storage, offset, length) at position. The caller has checked the
// position and reserved room for two pieces, so this cannot fail.
static void InsertPiece(HBYTEARRAY array, BYTEARRAYPOS position, HBYTESTORAGE storage, uint64 offset,
                        uint64 length)
{
    std::vector<PIECE> &pieces = array->pieces;
    PIECE fresh = {0, position, offset, length, storage, storage->type};
    size_t holder;
    size_t moveFrom;
    const size_t first = FirstPieceFrom(array, position);
    size_t at = first;
    bool boundary = true;
    // Three positions need no cut: the start of the content, the start of an existing piece and
    // the end of the content.
    if (position == 0)
        at = 0;
    else if (first < pieces.size() && pieces[first].position == position)
        at = first;
    else if (position == array->length)
        at = pieces.size();
    else
        boundary = false;  // inside piece first - 1
    if (boundary)
    {
        // At a piece boundary: extend the previous piece or add a new one.
        if (at > 0 && Continues(pieces[at - 1], fresh))
        {
            // The existing piece already holds a reference to this storage, so lengthening it
            // takes no new one.
            holder = at - 1;
            pieces[holder].length += length;
            Stamp(array, pieces[holder]);
        }
        else
        {
            // Raising the count directly leaves no error to handle at a point where the insertion
            // may no longer fail.
            storage->referenceCount++;
            Stamp(array, fresh);
            pieces.insert(pieces.begin() + (ptrdiff_t)at, fresh);
            holder = at;
        }
        moveFrom = holder + 1;
    }
    else
    {
        // Inside piece q: cut it and put the new piece between head and tail.
        const size_t q = first - 1;
        // Inserting 3 bytes at 4 into a piece of 10 bytes at position 0 leaves a head of 4, the
        // new piece at 4 and a tail of 6 at position 7.
        PIECE &head = pieces[q];
        // The tail is worked out before the head is shortened, because End() reads the head's
        // length.
        PIECE tail = {0, position + length, head.storageOffset + (position - head.position),
                      head.End() - position, head.storage, head.storageType};
        head.length = position - head.position;
        Stamp(array, head);
        tail.storage->referenceCount++;
        Stamp(array, tail);
        storage->referenceCount++;
        Stamp(array, fresh);
        PIECE both[2] = {fresh, tail};
        pieces.insert(pieces.begin() + (ptrdiff_t)q + 1, both, both + 2);
        holder = q + 1;
        moveFrom = q + 3;  // the tail is at its final position
    }
    // Merge the piece holding the new bytes with the one after it.
    if (holder + 1 < pieces.size() && Continues(pieces[holder], pieces[holder + 1]))
    {
        // Happens when the new bytes run on into their right neighbour's, for example when a
        // cut-out range is put back from its own storage. One piece then covers both, so the
        // neighbour's reference is given up.
        pieces[holder].length += pieces[holder + 1].length;
        Stamp(array, pieces[holder]);
        ReleaseStorage(array, pieces[holder + 1].storage);
        pieces.erase(pieces.begin() + (ptrdiff_t)holder + 1);
        moveFrom = holder + 1;
    }
    // Later pieces move up without a stamp; the counter has already moved on through the pieces
    // stamped above, which is enough to make view buffers stale.
    for (size_t i = moveFrom; i < pieces.size(); i++)
        pieces[i].position += length;
    array->length += length;
}

// Removes (position, length); the caller has checked the range and reserved
// room for one piece.
static void DeletePieces(HBYTEARRAY array, BYTEARRAYPOS position, uint64 length)
{
    // Nothing changes, so the counter stays and views may go on using their buffers.
    if (length == 0)
        return;
    std::vector<PIECE> &pieces = array->pieces;
    const size_t first = FirstPieceFrom(array, position);
    ptrdiff_t previous;
    size_t current;
    uint64 remaining = length;
    // previous is the piece left of the gap, or -1 when the range starts the content; it is needed
    // later to rejoin the two sides.
    if (first < pieces.size() && pieces[first].position == position)
    {
        previous = (ptrdiff_t)first - 1;
        current = first;
    }
    else
    {
        const size_t q = first - 1;
        PIECE &piece = pieces[q];
        const uint64 end = piece.End();
        // The range ends inside the same piece. Cutting 3 bytes at 4 out of a piece of 10 leaves a
        // head of 4 and a tail of 3 that starts 7 bytes further on in the storage. Two pieces now
        // name the storage, so it gets one more reference.
        if (position + length < end)
        {
            PIECE tail = {0, position, piece.storageOffset + (position - piece.position) + length,
                          end - (position + length), piece.storage, piece.storageType};
            piece.length = position - piece.position;
            Stamp(array, piece);
            tail.storage->referenceCount++;
            Stamp(array, tail);
            pieces.insert(pieces.begin() + (ptrdiff_t)q + 1, tail);
            for (size_t i = q + 2; i < pieces.size(); i++)
            {
                pieces[i].position -= length;
                Stamp(array, pieces[i]);
            }
            array->length -= length;
            return;
        }
        // The range runs to the end of this piece or beyond, so the head stays and the part
        // already cut is subtracted. Deleting 5 bytes at 2 from a piece of 4 at position 0 leaves
        // 3 bytes to remove from the pieces behind it.
        piece.length = position - piece.position;
        Stamp(array, piece);
        remaining = length - (end - position);
        previous = (ptrdiff_t)q;
        current = q + 1;
    }
    size_t removeEnd = current;
    // Whole pieces are only counted and released in this loop; a single erase afterwards removes
    // them together, which moves the rest of the vector once.
    while (remaining > 0 && removeEnd < pieces.size())
    {
        PIECE &piece = pieces[removeEnd];
        if (piece.length <= remaining)
        {
            remaining -= piece.length;
            ReleaseStorage(array, piece.storage);
            removeEnd++;
        }
        else
        {
            // The last piece touched loses its front. Its position moves past the range here, and
            // the loop at the end takes the full length off again, which places it at the start of
            // the gap.
            piece.position += remaining;
            piece.storageOffset += remaining;
            piece.length -= remaining;
            Stamp(array, piece);
            remaining = 0;
        }
    }
    pieces.erase(pieces.begin() + (ptrdiff_t)current, pieces.begin() + (ptrdiff_t)removeEnd);
    size_t moveFrom = current;
    if (previous >= 0 && current < pieces.size() && Continues(pieces[(size_t)previous], pieces[current]))
    {
        // Deleting bytes that were inserted into the middle of a piece brings its two halves
        // together again, so they become one piece and one reference is given up.
        pieces[(size_t)previous].length += pieces[current].length;
        Stamp(array, pieces[(size_t)previous]);
        ReleaseStorage(array, pieces[current].storage);
        pieces.erase(pieces.begin() + (ptrdiff_t)current);
    }
    for (size_t i = moveFrom; i < pieces.size(); i++)
    {
        pieces[i].position -= length;
        Stamp(array, pieces[i]);
    }
    array->length -= length;
}

// Calls the registered callbacks in the order they were added. The first one to return an error
// ends the round and its code goes to the caller, which before a change means that the change is
// refused. With notifications off, or in a forked copy of the process, nobody is asked and the
// change goes ahead.
static RC Notify(HBYTEARRAY array, bool before, BYTEARRAY_CHANGE change, BYTEARRAY_OPERATION operation,
                 const BYTEARRAYRANGE *range)
{
    if (!array->notifications || EnvInForkedCopy())
        return RC_SUCCESS;
    // A callback may remove registrations while it runs: walk a copy.
    std::vector<CHANGE_CALLBACK> callbacks;
    try
    {
        callbacks = array->callbacks;
    }
    catch (const std::bad_alloc &)
    {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    for (const CHANGE_CALLBACK &entry : callbacks)
    {
        RC rc = entry.callback(array, entry.userData, before, change, operation, range);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// Records and announces a step before it happens. The pieces must not be touched until this has
// returned RC_SUCCESS, because a callback may refuse.
static RC BeginStep(HBYTEARRAY array, BYTEARRAY_OPERATION operation, BYTEARRAYPOS position, uint64 length)
{
    array->stepOperation = operation;
    array->stepRange = {position, length};
    return Notify(array, true, array->editChange, operation, &array->stepRange);
}

static RC EndStep(HBYTEARRAY array)
{
    // A local copy, so that the callbacks see one range throughout even if one of them starts
    // another step on this array.
    const BYTEARRAYRANGE range = array->stepRange;
    RC rc = Notify(array, false, array->editChange, array->stepOperation, &range);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    array->stepOperation = 0;
    array->stepRange = {0, 0};
    return RC_SUCCESS;
}

RC ByteArrayCreate(HBYTEARRAY *array)
{
    if (!array)
        RC_FAIL(RC_INVALID_PARAMETER);
    HBYTEARRAY created = new (std::nothrow) _BYTEARRAY();
    if (!created)
        RC_FAIL(RC_OUT_OF_MEMORY);
    *array = created;
    return RC_SUCCESS;
}

RC ByteArrayCreateReference(HBYTEARRAY *out, HBYTEARRAY array)
{
    if (!out || !array)
        RC_FAIL(RC_INVALID_PARAMETER);
    array->referenceCount++;
    *out = array;
    return RC_SUCCESS;
}

// Drops the pieces and the start positions without telling the callbacks. The registrations, the
// log and the state of an open edit stay as they are.
RC ByteArrayClear(HBYTEARRAY array)
{
    if (!array)
        RC_FAIL(RC_INVALID_PARAMETER);
    for (PIECE &piece : array->pieces)
        if (ByteStorageDestroy(piece.storage) != RC_SUCCESS)
            REPORT_DESTROY("piece->storage", "ByteStorageDestroy");
    array->pieces.clear();
    array->startPositions.clear();
    array->length = 0;
    return RC_SUCCESS;
}

RC ByteArrayDestroy(HBYTEARRAY array)
{
    if (!array)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (--array->referenceCount > 0)
        return RC_SUCCESS;
    RC rc = ByteArrayClear(array);
    if (rc != RC_SUCCESS)
    {
        array->referenceCount++;
        RC_FAIL(rc);
    }
    if (array->log && LogDestroy(array->log) != RC_SUCCESS)
        REPORT_DESTROY("array->log", "LogDestroy");
    delete array;
    return RC_SUCCESS;
}

RC ByteArrayQueryLength(HBYTEARRAY array, BYTEARRAYLENGTH *length)
{
    if (!array || !length)
        return RC_INVALID_PARAMETER;
    *length = array->length;
    return RC_SUCCESS;
}

RC ByteArraySetLog(HBYTEARRAY array, HLOG log)
{
    if (!array)
        RC_FAIL(RC_INVALID_PARAMETER);
    // The new log is referenced before the old one is released, so setting the log that is already
    // in place cannot free it in between.
    HLOG held = NULL;
    if (log)
    {
        RC rc = LogCreateReference(&held, log);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
    }
    if (array->log && LogDestroy(array->log) != RC_SUCCESS)
        REPORT_DESTROY("array->log", "LogDestroy");
    array->log = held;
    return RC_SUCCESS;
}

// Lends the log without taking a reference for the caller; *log is null when none was set.
RC ByteArrayQueryLog(HBYTEARRAY array, HLOG *log)
{
    if (!array || !log)
        RC_FAIL(RC_INVALID_PARAMETER);
    *log = array->log;
    return RC_SUCCESS;
}

// The callback and its userData together identify a registration. Adding the same pair twice makes
// it run twice, and ByteArrayRemoveChangeCallback takes out one of them per call.
RC ByteArrayAddChangeCallback(HBYTEARRAY array, FNBYTEARRAYCHANGE callback, void *userData)
{
    if (!array || !callback)
        RC_FAIL(RC_INVALID_PARAMETER);
    try
    {
        array->callbacks.push_back({callback, userData});
    }
    catch (const std::bad_alloc &)
    {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Per thread: an edit refused on one thread says nothing to another.
static thread_local char refusalReason[BYTEARRAY_REFUSAL_REASON_SIZE];

// A null reason clears the text. One too long for the buffer is cut and still ends in a null
// character.
RC ByteArraySetRefusalReason(const char *reason)
{
    snprintf(refusalReason, sizeof(refusalReason), "%s", reason ? reason : "");
    return RC_SUCCESS;
}

// Lends the calling thread's own buffer, which the next ByteArraySetRefusalReason on that thread
// overwrites.
RC ByteArrayQueryRefusalReason(const char **reason)
{
    if (!reason)
        RC_FAIL(RC_INVALID_PARAMETER);
    *reason = refusalReason;
    return RC_SUCCESS;
}

RC ByteArrayRemoveChangeCallback(HBYTEARRAY array, FNBYTEARRAYCHANGE callback, void *userData)
{
    if (!array)
        RC_FAIL(RC_INVALID_PARAMETER);
    for (size_t i = 0; i < array->callbacks.size(); i++)
    {
        if (array->callbacks[i].callback == callback && array->callbacks[i].userData == userData)
        {
            array->callbacks.erase(array->callbacks.begin() + (ptrdiff_t)i);
            break;
        }
    }
    return RC_SUCCESS;
}

RC ByteArraySetNotifications(HBYTEARRAY array, bool on)
{
    if (!array)
        RC_FAIL(RC_INVALID_PARAMETER);
    array->notifications = on;
    return RC_SUCCESS;
}

// Opens an edit that gathers the following steps under one kind of change. Without a range, the
// whole content as it stands now is remembered for the closing announcement.
RC ByteArrayStartEditing(HBYTEARRAY array, BYTEARRAY_CHANGE change, const BYTEARRAYRANGE *range)
{
    if (!array)
        RC_FAIL(RC_INVALID_PARAMETER);
    array->editChange = change;
    array->editRange = range ? *range : BYTEARRAYRANGE{0, array->length};
    RC rc = Notify(array, true, change, BYTEARRAY_OPERATION_EDIT, range);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Announces the end with the range remembered at the start, even if steps have changed the array's
// length since. The kind and range are reset only after the callbacks returned success.
RC ByteArrayEndEditing(HBYTEARRAY array)
{
    if (!array)
        RC_FAIL(RC_INVALID_PARAMETER);
    const BYTEARRAYRANGE range = array->editRange;
    RC rc = Notify(array, false, array->editChange, BYTEARRAY_OPERATION_EDIT, &range);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    array->editChange = 0;
    array->editRange = {0, 0};
    return RC_SUCCESS;
}

// One insertion step of a storage range.
static RC InsertStorageStep(HBYTEARRAY array, BYTEARRAYPOS position, HBYTESTORAGE storage, uint64 offset,
                            uint64 length)
{
    // Checked before any callback hears of the step.
    if (position > array->length || length > UINT64_MAX - array->length)
        RC_FAIL(RC_OUT_OF_RANGE);
    // Room is made before the announcement, because once the callbacks have agreed the insertion
    // must go through. An error from EndStep is returned although the bytes are in place by then.
    RC rc = ReservePieces(array, 2);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    rc = BeginStep(array, BYTEARRAY_OPERATION_INSERT, position, length);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    InsertPiece(array, position, storage, offset, length);
    rc = EndStep(array);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Shares a part of the storage instead of copying bytes. The new piece takes its own reference, so
// the caller still has to give back the one it holds.
RC ByteArrayInsertStorageRange(HBYTEARRAY array, BYTEARRAYPOS position, const BYTEARRAYRANGE *storageRange,
                               HBYTESTORAGE storage)
{
    if (!array || !storageRange || !storage)
        RC_FAIL(RC_INVALID_PARAMETER);
    BYTEARRAYLENGTH size = 0;
    RC rc = ByteStorageQuerySize(storage, &size);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    if (!RangeWithin(storageRange, size))
        RC_FAIL(RC_OUT_OF_RANGE);
    rc = InsertStorageStep(array, position, storage, storageRange->position, storageRange->length);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// An empty storage is accepted and can leave a piece of length 0, which the reading and writing
// code steps over.
RC ByteArrayInsertStorage(HBYTEARRAY array, BYTEARRAYPOS position, HBYTESTORAGE storage)
{
    if (!array || !storage)
        RC_FAIL(RC_INVALID_PARAMETER);
    BYTEARRAYLENGTH size = 0;
    RC rc = ByteStorageQuerySize(storage, &size);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    rc = InsertStorageStep(array, position, storage, 0, size);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC ByteArrayAppend(HBYTEARRAY array, HBYTESTORAGE storage)
{
    if (!array)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = ByteArrayInsertStorage(array, array->length, storage);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC ByteArrayInsertBytes(HBYTEARRAY array, BYTEARRAYPOS position, const uint8 *bytes, BYTEARRAYLENGTH length)
{
    if (!array || !bytes)
        RC_FAIL(RC_INVALID_PARAMETER);
    // ByteStorageCreateFromMemory fails for a copy of 0 bytes, so an empty insertion ends here,
    // without an announcement and without a look at position.
    if (length == 0)
        return RC_SUCCESS;
    HBYTESTORAGE storage = NULL;
    RC rc = ByteStorageCreateFromMemory(&storage, bytes, length, false);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    rc = InsertStorageStep(array, position, storage, 0, length);
    // After a success the piece holds its own reference and keeps the copy alive; after a failure
    // this was the last one, so the copy is freed.
    RC released = ByteStorageDestroy(storage);
    if (released != RC_SUCCESS)
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error destroying byte storage handle: '%d'", (int)released);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Inserts another array's content by sharing its storages piece by piece, announced to the
// callbacks as one step. An array cannot be inserted into itself, because the loop walks the
// pieces of source while the target's piece vector changes.
RC ByteArrayInsertByteArray(HBYTEARRAY array, BYTEARRAYPOS position, HBYTEARRAY source)
{
    if (!array || !source || source == array)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (source->length == 0)
        return RC_SUCCESS;
    if (position > array->length || source->length > UINT64_MAX - array->length)
        RC_FAIL(RC_OUT_OF_RANGE);
    // Each InsertPiece adds at most two pieces, the new one and a tail, so twice the source's
    // number covers the whole loop.
    RC rc = ReservePieces(array, 2 * source->pieces.size());
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    rc = BeginStep(array, BYTEARRAY_OPERATION_INSERT, position, source->length);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    BYTEARRAYPOS at = position;
    for (const PIECE &piece : source->pieces)
    {
        InsertPiece(array, at, piece.storage, piece.storageOffset, piece.length);
        at += piece.length;
    }
    rc = EndStep(array);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// A range past the end is RC_INVALID_PARAMETER here, while insertions answer RC_OUT_OF_RANGE. An
// empty range is still announced, though it changes nothing.
RC ByteArrayDeleteRange(HBYTEARRAY array, const BYTEARRAYRANGE *range)
{
    if (!array || !range)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (!RangeWithin(range, array->length))
        RC_FAIL(RC_INVALID_PARAMETER);
    // A deletion adds at most one piece: the tail left when the range lies inside a single piece.
    RC rc = ReservePieces(array, 1);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    rc = BeginStep(array, BYTEARRAY_OPERATION_DELETE, range->position, range->length);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    DeletePieces(array, range->position, range->length);
    rc = EndStep(array);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Builds a new array over the same storages. Edits change pieces and not stored bytes, so later
// edits of one array leave the other alone.
RC ByteArrayCreateFromRange(HBYTEARRAY *out, const BYTEARRAYRANGE *range, HBYTEARRAY source)
{
    if (!out || !range || !source)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (!RangeWithin(range, source->length))
        RC_FAIL(RC_OUT_OF_RANGE);
    HBYTEARRAY created = NULL;
    RC rc = ByteArrayCreate(&created);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    uint64 needed = range->length;
    // PieceHolding needs a position below the length, which an empty range at the end does not
    // have. Such a range gives an empty array.
    if (needed > 0)
    {
        size_t index = PieceHolding(source, range->position);
        uint64 inside = range->position - source->pieces[index].position;
        // inside applies to the first piece alone and is 0 from then on. Taking 4 bytes at 3 from
        // pieces of 4 and 6 bytes uses 1 byte of the first and 3 of the second.
        for (; needed > 0 && rc == RC_SUCCESS && index < source->pieces.size(); index++, inside = 0)
        {
            const PIECE &piece = source->pieces[index];
            const uint64 take = std::min(piece.length - inside, needed);
            if (take == 0)
                continue;
            rc = InsertStorageStep(created, created->length, piece.storage, piece.storageOffset + inside, take);
            needed -= take;
        }
        if (rc == RC_SUCCESS && needed > 0)
            rc = RC_OUT_OF_RANGE;
    }
    if (rc != RC_SUCCESS)
    {
        if (ByteArrayDestroy(created) != RC_SUCCESS)
            REPORT_DESTROY("created", "ByteArrayDestroy");
        RC_FAIL(rc);
    }
    *out = created;
    return RC_SUCCESS;
}

// A snapshot of the piece table for operations of several steps.
class PieceTableTransaction
{
  public:
    explicit PieceTableTransaction(HBYTEARRAY array) : array_(array) {}
    // Leaving the scope without a decision keeps the changes and carries out the noted releases,
    // so deferredReleases does not outlive the vector it points to.
    ~PieceTableTransaction()
    {
        if (active_)
            Commit();
    }
    RC Begin(size_t extraPieces)
    {
        try
        {
            // The snapshot copies handles without taking references. That works because releases
            // are held back until the transaction ends, so each storage named here stays alive.
            saved_ = array_->pieces;
            array_->pieces.reserve(array_->pieces.size() + extraPieces);
            // Sized so that ReleaseStorage can note the removed pieces without allocating.
            released_.reserve(array_->pieces.size() + extraPieces);
        }
        catch (const std::bad_alloc &)
        {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        length_ = array_->length;
        array_->deferredReleases = &released_;
        active_ = true;
        return RC_SUCCESS;
    }
    void Commit()
    {
        array_->deferredReleases = NULL;
        active_ = false;
        for (HBYTESTORAGE storage : released_)
            if (ByteStorageDestroy(storage) != RC_SUCCESS)
                REPORT_DESTROY("piece->storage", "ByteStorageDestroy");
    }
    // Puts the table back as it was at Begin.
    void Rollback()
    {
        array_->deferredReleases = NULL;
        active_ = false;
        // References the operation added are those the current table holds
        // beyond the snapshot's: count them per storage and drop the surplus.
        // Sorting the storages of both tables pairs them off in n log n.
        std::vector<HBYTESTORAGE> held;
        std::vector<HBYTESTORAGE> kept;
        try
        {
            // Both are reserved before anything is copied, so the push_back and insert calls below
            // cannot throw.
            held.reserve(array_->pieces.size() + released_.size());
            kept.reserve(saved_.size());
        }
        catch (const std::bad_alloc &)
        {
            // Without room to count, leak the surplus references rather than
            // free a storage the restored table still names.
            array_->pieces.swap(saved_);
            array_->length = length_;
            NextEditCounter(array_);
            return;
        }
        for (const PIECE &piece : array_->pieces)
            held.push_back(piece.storage);
        held.insert(held.end(), released_.begin(), released_.end());
        for (const PIECE &piece : saved_)
            kept.push_back(piece.storage);
        std::sort(held.begin(), held.end());
        std::sort(kept.begin(), kept.end());
        std::vector<HBYTESTORAGE> surplus;
        try
        {
            // Handles that occur several times are paired off one by one. If the snapshot named S
            // once and the table now holds S cut in two plus a new N, held is S, S, N and kept is
            // S, so one S and the N are dropped.
            std::set_difference(held.begin(), held.end(), kept.begin(), kept.end(), std::back_inserter(surplus));
        }
        catch (const std::bad_alloc &)
        {
            surplus.clear();
        }
        // The table is restored before any reference goes, so at no time does a piece name a
        // storage that was just freed.
        array_->pieces.swap(saved_);
        array_->length = length_;
        // The counter moves on so that views drop what they gathered.
        NextEditCounter(array_);
        for (HBYTESTORAGE storage : surplus)
            if (ByteStorageDestroy(storage) != RC_SUCCESS)
                REPORT_DESTROY("piece->storage", "ByteStorageDestroy");
    }

  private:
    HBYTEARRAY array_;
    std::vector<PIECE> saved_;
    std::vector<HBYTESTORAGE> released_;
    BYTEARRAYLENGTH length_ = 0;
    bool active_ = false;
};

// Replaces (position, deleteLength) by the whole storage: a deletion step
// (when deleteLength > 0 or position is inside the content) and an insertion
// step. A failure after the deletion puts the table back and announces the
// restored bytes as an insertion, so that the callbacks' picture stays true.
static RC ReplaceWithStorage(HBYTEARRAY array, BYTEARRAYPOS position, uint64 deleteLength, bool deleteStep,
                             HBYTESTORAGE storage, uint64 insertLength)
{
    PieceTableTransaction transaction(array);
    // Four more pieces are enough: a deletion adds at most one and an insertion at most two.
    RC rc = transaction.Begin(4);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    bool deleted = false;
    if (deleteStep)
    {
        rc = BeginStep(array, BYTEARRAY_OPERATION_DELETE, position, deleteLength);
        if (rc != RC_SUCCESS)
        {
            // The step was refused before anything changed, so there is nothing to put back.
            transaction.Commit();
            RC_FAIL(rc);
        }
        DeletePieces(array, position, deleteLength);
        deleted = true;
        // An error here is not returned at once: it skips the insertion and leads to the rollback
        // below.
        rc = EndStep(array);
    }
    if (rc == RC_SUCCESS)
    {
        // A refused insertion undoes the deletion too, so the caller does not end up with the old
        // bytes gone and the new ones missing.
        rc = BeginStep(array, BYTEARRAY_OPERATION_INSERT, position, insertLength);
        if (rc == RC_SUCCESS)
        {
            InsertPiece(array, position, storage, 0, insertLength);
            rc = EndStep(array);
            if (rc != RC_SUCCESS)
            {
                // Both steps took place; only the announcement failed.
                transaction.Commit();
                RC_FAIL(rc);
            }
        }
    }
    if (rc != RC_SUCCESS)
    {
        transaction.Rollback();
        if (deleted)
        {
            // Callbacks heard of the deletion: tell them the bytes came back.
            BeginStep(array, BYTEARRAY_OPERATION_INSERT, position, deleteLength);
            // The results of these two calls are ignored, because the error that led to the
            // rollback is the one to return.
            EndStep(array);
        }
        RC_FAIL(rc);
    }
    transaction.Commit();
    return RC_SUCCESS;
}

// Overwrites a range with a repeated pattern, or appends the bytes when the range starts exactly
// at the end. A range that starts inside the content must also end inside it, since a fill there
// does not extend the array.
RC ByteArrayFillRange(HBYTEARRAY array, const BYTEARRAYRANGE *range, const uint8 *pattern,
                      BYTEARRAYLENGTH patternLength)
{
    if (!array || !range || !pattern || patternLength == 0)
        RC_FAIL(RC_INVALID_PARAMETER);
    const bool inside = range->position < array->length;
    if (inside ? !RangeWithin(range, array->length) : range->position > array->length)
        RC_FAIL(inside ? RC_INVALID_PARAMETER : RC_OUT_OF_RANGE);
    if (range->length > SIZE_MAX)
        RC_FAIL(RC_OUT_OF_MEMORY);
    uint8 *block = (uint8 *)MemoryAllocZeroed((size_t)range->length);  // none for 0 bytes
    if (!block)
        RC_FAIL(RC_OUT_OF_MEMORY);
    // A pattern of 3 bytes over a range of 8 is laid down as 3, 3 and 2 bytes; a pattern longer
    // than the range is cut.
    for (uint64 done = 0; done < range->length;)
    {
        const uint64 part = std::min(patternLength, range->length - done);
        memcpy(block + done, pattern, (size_t)part);
        done += part;
    }
    HBYTESTORAGE storage = NULL;
    // The storage takes the filled block over, which saves a second copy. If that fails the block
    // still belongs to this method and is freed below.
    RC rc = ByteStorageCreateFromMemory(&storage, block, range->length, true);
    if (rc != RC_SUCCESS)
    {
        MemoryFree(block);
        RC_FAIL(rc);
    }
    // inside decides whether old bytes are deleted first; a fill at the end is an insertion only.
    rc = ReplaceWithStorage(array, range->position, range->length, inside, storage, range->length);
    if (ByteStorageDestroy(storage) != RC_SUCCESS)
        REPORT_DESTROY("storage", "ByteStorageDestroy");
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// An edit of the change kind over range whose bytes become the first
// range->length bytes of data.
static RC ReplaceBytes(HBYTEARRAY array, BYTEARRAY_CHANGE change, const BYTEARRAYRANGE *range, const uint8 *data)
{
    HBYTESTORAGE storage = NULL;
    // The new bytes are copied before the edit is announced, so running out of memory here goes
    // unnoticed by the callbacks, and data need not outlive the call.
    RC rc = ByteStorageCreateFromMemory(&storage, data, range->length, false);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    rc = ByteArrayStartEditing(array, change, range);
    if (rc == RC_SUCCESS)
    {
        rc = ReplaceWithStorage(array, range->position, range->length, true, storage, range->length);
        // The edit is closed whether or not the steps went through.
        RC ended = ByteArrayEndEditing(array);
        if (rc == RC_SUCCESS)
            rc = ended;
    }
    if (ByteStorageDestroy(storage) != RC_SUCCESS)
        REPORT_DESTROY("storage", "ByteStorageDestroy");
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// The array keeps its length: range->length bytes are taken from the front of bytes and further
// ones are ignored. The edit is announced as a number change, while ByteArrayReplaceBytes lets the
// caller choose the kind.
RC ByteArrayReplaceRange(HBYTEARRAY array, const BYTEARRAYRANGE *range, const DYNAMIC_ARRAY *bytes)
{
    if (!array || !range || !bytes || range->length == 0 || !bytes->data || bytes->count < range->length)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (!RangeWithin(range, array->length))
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = ReplaceBytes(array, BYTEARRAY_CHANGE_NUMBER, range, (const uint8 *)bytes->data);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC ByteArrayReplaceBytes(HBYTEARRAY array, BYTEARRAY_CHANGE change, const BYTEARRAYRANGE *range, const uint8 *bytes)
{
    if (!array || !range || !bytes || range->length == 0)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (!RangeWithin(range, array->length))
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = ReplaceBytes(array, change, range, bytes);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Overwrites a range of bits with the ones held right-aligned in bits. Whole bytes go straight to
// ByteArrayReplaceRange. Otherwise the touched bytes are read, the new bits merged in and the
// bytes written back, so that neighbouring bits keep their values.
RC ByteArrayReplaceBits(HBYTEARRAY array, const BYTEARRAYRANGE *bitRange, const DYNAMIC_ARRAY *bits)
{
    if (!array || !bitRange || !bits)
        RC_FAIL(RC_INVALID_PARAMETER);
    const uint64 bitPosition = bitRange->position;
    const uint64 bitLength = bitRange->length;
    if (bitLength == 0)
        return RC_SUCCESS;
    // The first test also keeps the subtraction in the second from going below 0.
    if (bitPosition / 8 >= array->length || bitLength > array->length * 8 - bitPosition)
        RC_FAIL(RC_OUT_OF_RANGE);
    if (!bits->data || bits->count < (bitLength + 7) / 8)
        RC_FAIL(RC_INVALID_PARAMETER);
    // Position 6 and length 4 cover bits 6 to 9 and touch bytes 0 and 1: 9 / 8 - 0 + 1 = 2.
    const BYTEARRAYRANGE byteRange = {bitPosition / 8, (bitPosition + bitLength - 1) / 8 - bitPosition / 8 + 1};
    if (bitPosition % 8 == 0 && bitLength % 8 == 0)
        return ByteArrayReplaceRange(array, &byteRange, bits);
    HBYTEVIEW view = NULL;
    DYNAMIC_ARRAY scratch;
    DynamicArrayInit(&scratch, 1);
    // Each step runs only while rc is RC_SUCCESS, so the clean-up below is reached on every path.
    // The copy sets scratch.count to the number of touched bytes, which ArrayMergeBits takes as
    // the size of its destination.
    RC rc = ByteViewCreate(&view, array);
    if (rc == RC_SUCCESS)
        rc = ByteViewCopyToArray(view, &byteRange, &scratch);
    if (rc == RC_SUCCESS)
        rc = ArrayMergeBits(&scratch, bits, (uint32)(bitPosition % 8), bitLength);
    if (rc == RC_SUCCESS)
        rc = ReplaceBytes(array, BYTEARRAY_CHANGE_NUMBER, &byteRange, (const uint8 *)scratch.data);
    DynamicArrayRelease(&scratch);
    if (view && ByteViewDestroy(view) != RC_SUCCESS)
        REPORT_DESTROY("view", "ByteViewDestroy");
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

static RC WriteIntBits(HBYTEARRAY array, const BYTEARRAYRANGE *bitRange, uint64 value, ENDIAN_TYPE endianness)
{
    if (!array || !bitRange)
        RC_FAIL(RC_INVALID_PARAMETER);
    const uint64 byteCount = (bitRange->length + 7) / 8;
    uint8 bytes[8];
    // Counts over 8 are passed on as 9, so the cast to size_t cannot shrink a huge count to one
    // that looks valid.
    RC rc = QueryDataFromUnsignedInt(bytes, byteCount > 8 ? 9 : (size_t)byteCount, value, endianness);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    // Wraps the local buffer without owning it, so this descriptor must be neither grown nor
    // released.
    DYNAMIC_ARRAY bits = {byteCount, byteCount, 1, DYNAMIC_ARRAY_GROWTH_STEP, bytes};
    rc = ByteArrayReplaceBits(array, bitRange, &bits);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC ByteArrayWriteUnsignedInt(HBYTEARRAY array, const BYTEARRAYRANGE *bitRange, uint64 value,
                             ENDIAN_TYPE endianness)
{
    return WriteIntBits(array, bitRange, value, endianness);
}

RC ByteArrayWriteSignedInt(HBYTEARRAY array, const BYTEARRAYRANGE *bitRange, int64 value,
                           ENDIAN_TYPE endianness)
{
    // The cast keeps the two's complement bits, so -1 becomes 64 one bits.
    return WriteIntBits(array, bitRange, (uint64)value, endianness);
}

// Writes the content piece by piece, each under its storage's semaphore. It stops at the first
// failure, and what was written until then stays in the target.
RC ByteArrayWriteToGio(HBYTEARRAY array, HGIO gio)
{
    if (!array || !gio)
        RC_FAIL(RC_INVALID_PARAMETER);
    for (const PIECE &piece : array->pieces)
    {
        if (piece.length == 0)
            continue;
        const BYTEARRAYRANGE range = {piece.storageOffset, piece.length};
        RC rc = ByteStorageWriteRange(piece.storage, &range, gio);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// The position is stored as given, without a check against the array's length.
RC ByteArrayPushStartPosition(HBYTEARRAY array, BYTEARRAYPOS position)
{
    if (!array)
        RC_FAIL(RC_INVALID_PARAMETER);
    try
    {
        array->startPositions.push_back(position);
    }
    catch (const std::bad_alloc &)
    {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC ByteArrayPopStartPosition(HBYTEARRAY array)
{
    if (!array)
        RC_FAIL(RC_INVALID_PARAMETER);
    // Popping an empty stack is traced but still returns RC_SUCCESS and changes nothing.
    if (array->startPositions.empty())
    {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Stack of start positions if empty - can't pop entry");
        return RC_SUCCESS;
    }
    array->startPositions.pop_back();
    return RC_SUCCESS;
}

RC ByteArrayQueryStartPosition(HBYTEARRAY array, BYTEARRAYPOS *position)
{
    if (!array || !position)
        RC_FAIL(RC_INVALID_PARAMETER);
    *position = array->startPositions.empty() ? 0 : array->startPositions.back();
    return RC_SUCCESS;
}

// ======================================================================
// Byte views
// ======================================================================

// Small gathers read ahead up to this many bytes, so that reading a file
// storage field by field costs one gather per window.
static const uint64 VIEW_READ_AHEAD = 16 * 1024;
// Write-outs work in chunks of at most this size.
static const uint64 VIEW_CHUNK = 104857600;
// Searches gather chunks small enough to be searched while still in the
// processor's cache.
static const uint64 VIEW_FIND_CHUNK = 1024 * 1024;

// Reads an array through one buffer that is refilled on demand. Pointers it hands out lead into
// the view or into a storage and may become invalid with the next access or edit, so callers copy
// what they want to keep. The buffers have no lock: only the reference count is atomic, and
// threads must not read through one view at the same time.
struct _BYTEVIEW
{
    std::atomic<int32> referenceCount;  // shared across threads
    HBYTEARRAY array;
    DYNAMIC_ARRAY buffer;
    BYTEARRAYPOS lastPosition;  // the last gathered range as asked for
    BYTEARRAYLENGTH lastLength;
    // The array's editCounter at the last gather; once the two differ, the buffer is stale.
    int32 lastEditCounter;
    // Shifted or masked copies made by ByteViewAccessBits. They are kept apart from buffer because
    // they are computed from bytes that may lie there.
    DYNAMIC_ARRAY bits;
    // What the buffer holds: the last gathered range and its read-ahead.
    BYTEARRAYPOS bufferPosition;
    BYTEARRAYLENGTH bufferLength;
};

RC ByteViewCreate(HBYTEVIEW *view, HBYTEARRAY array)
{
    if (!view || !array)
        RC_FAIL(RC_INVALID_PARAMETER);
    // Zeroed memory leaves bufferLength at 0, which marks the buffer as empty, so the first access
    // cannot be answered from it.
    HBYTEVIEW created = (HBYTEVIEW)MemoryAllocZeroed(sizeof(struct _BYTEVIEW));
    if (!created)
        RC_FAIL(RC_OUT_OF_MEMORY);
    RC rc = ByteArrayCreateReference(&created->array, array);
    if (rc != RC_SUCCESS)
    {
        MemoryFree(created);
        RC_FAIL(rc);
    }
    created->referenceCount = 1;
    DynamicArrayInit(&created->buffer, 1);
    DynamicArrayInit(&created->bits, 1);
    *view = created;
    return RC_SUCCESS;
}

RC ByteViewCreateReference(HBYTEVIEW *out, HBYTEVIEW view)
{
    if (!out || !view)
        RC_FAIL(RC_INVALID_PARAMETER);
    view->referenceCount++;
    *out = view;
    return RC_SUCCESS;
}

RC ByteViewDestroy(HBYTEVIEW view)
{
    if (!view)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (--view->referenceCount > 0)
        return RC_SUCCESS;
    RC rc = ByteArrayDestroy(view->array);
    if (rc != RC_SUCCESS)
    {
        view->referenceCount++;
        RC_FAIL(rc);
    }
    DynamicArrayRelease(&view->buffer);
    DynamicArrayRelease(&view->bits);
    MemoryFree(view);
    return RC_SUCCESS;
}

// Lends the array without a new reference; it stays valid at least as long as the view does.
RC ByteViewQueryByteArray(HBYTEVIEW view, HBYTEARRAY *array)
{
    if (!view || !array)
        RC_FAIL(RC_INVALID_PARAMETER);
    *array = view->array;
    return RC_SUCCESS;
}

RC ByteViewQueryLength(HBYTEVIEW view, BYTEARRAYLENGTH *length)
{
    if (!view || !length)
        return RC_INVALID_PARAMETER;
    *length = view->array->length;
    return RC_SUCCESS;
}

// Tells the last range that needed a gather, without its read-ahead. Reads answered from the
// buffer or straight from a storage do not change it.
RC ByteViewQueryLastRange(HBYTEVIEW view, BYTEARRAYRANGE *range)
{
    if (!view || !range)
        RC_FAIL(RC_INVALID_PARAMETER);
    *range = {view->lastPosition, view->lastLength};
    return RC_SUCCESS;
}

// Fills the buffer with (position, length) from the pieces from index on.
static RC Gather(HBYTEVIEW view, size_t index, BYTEARRAYPOS position, uint64 length)
{
    HBYTEARRAY array = view->array;
    // Marked empty before anything is read, so a failed gather leaves nothing that a later access
    // could take for valid bytes.
    view->bufferLength = 0;
    view->lastLength = 0;
    view->buffer.count = 0;
    RC rc = DynamicArrayEnsure(&view->buffer, length);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    uint64 needed = length;
    uint64 inside = position - array->pieces[index].position;
    for (; needed > 0 && index < array->pieces.size(); index++, inside = 0)
    {
        const PIECE &piece = array->pieces[index];
        const uint64 take = std::min(piece.length - inside, needed);
        if (take == 0)
            continue;
        const BYTEARRAYRANGE storageRange = {piece.storageOffset + inside, take};
        const BYTE_STORAGE_FUNCTIONS *functions = piece.storage->functions;
        const uint8 *direct = NULL;
        // Storages with direct pointers are copied from without their semaphore; file storages,
        // and ranges a storage refuses, go through StorageCopyRange.
        if (functions->directPointer && functions->directPointer(piece.storage->state, &storageRange, &direct) == RC_SUCCESS)
        {
            // Bytes that never change: no lock needed.
            memcpy((uint8 *)view->buffer.data + view->buffer.count, direct, take);
            view->buffer.count += take;
        }
        else
        {
            rc = StorageCopyRange(piece.storage, &storageRange, &view->buffer);
            if (rc != RC_SUCCESS)
            {
                view->buffer.count = 0;
                RC_FAIL(rc);
            }
        }
        needed -= take;
    }
    // The pieces ended before the length was reached, so they do not add up to the array's length.
    if (needed > 0)
    {
        view->buffer.count = 0;
        RC_FAIL(RC_INCONSISTENT_STATE);
    }
    view->bufferPosition = position;
    view->bufferLength = length;
    view->lastEditCounter = array->editCounter;
    return RC_SUCCESS;
}

// ByteViewAccess past the gathered bytes: straight from a piece's storage or
// gathered anew. Out of line, so that the common case stays short.
static __attribute__((noinline)) RC AccessPastBuffer(HBYTEVIEW view, BYTEARRAYPOS position, uint64 length,
                                                     const uint8 **data)
{
    HBYTEARRAY array = view->array;
    const size_t index = PieceHolding(array, position);
    const PIECE &piece = array->pieces[index];
    // A range within one memory or mapped piece costs no copy: the caller gets a pointer into the
    // storage, and the view's buffer stays as it was.
    if (length <= piece.End() - position && piece.storage->functions->directPointer)
    {
        const BYTEARRAYRANGE storageRange = {piece.storageOffset + (position - piece.position), length};
        if (piece.storage->functions->directPointer(piece.storage->state, &storageRange, data) == RC_SUCCESS)
            return RC_SUCCESS;
    }
    uint64 gatherLength = length;
    // A 4-byte read at 100 gathers 16384 bytes when the array has that many left, so a read at 104
    // is then answered from the buffer. Near the end only the remaining bytes are gathered.
    if (length < VIEW_READ_AHEAD)
        gatherLength = std::min(VIEW_READ_AHEAD, array->length - position);
    RC rc = Gather(view, index, position, gatherLength);
    if (rc != RC_SUCCESS && gatherLength > length)
        rc = Gather(view, index, position, length);  // the read-ahead may reach unreadable bytes
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    view->lastPosition = position;
    view->lastLength = length;
    *data = (const uint8 *)view->buffer.data;
    return RC_SUCCESS;
}

// Gives a pointer to the bytes of a range, to be used before the next access through this view and
// before the next change of the array. Empty ranges are refused, since there is no byte to point
// to.
RC ByteViewAccess(HBYTEVIEW view, const BYTEARRAYRANGE *range, const uint8 **data)
{
    if (!view || !range || !data)
        RC_FAIL(RC_INVALID_PARAMETER);
    HBYTEARRAY array = view->array;
    const BYTEARRAYPOS position = range->position;
    const uint64 length = range->length;
    if (!RangeWithin(range, array->length))
        RC_FAIL(RC_OUT_OF_RANGE);
    if (length == 0)
        RC_FAIL(RC_INVALID_PARAMETER);
    // The gathered bytes first: reads in a row mostly fall within the last
    // read-ahead, and they are the array's bytes until it changes.
    if (view->lastEditCounter == array->editCounter && view->bufferLength > 0 &&
        position >= view->bufferPosition && length <= view->bufferLength &&
        position - view->bufferPosition <= view->bufferLength - length)
    {
        *data = (const uint8 *)view->buffer.data + (position - view->bufferPosition);
        return RC_SUCCESS;
    }
    return AccessPastBuffer(view, position, length, data);
}

// Copies a range into an array the caller owns, replacing its content from the start and setting
// its count to the range's length.
RC ByteViewCopyToArray(HBYTEVIEW view, const BYTEARRAYRANGE *range, DYNAMIC_ARRAY *bytes)
{
    if (!view || !range || !bytes)
        RC_FAIL(RC_INVALID_PARAMETER);
    const uint8 *data = NULL;
    RC rc = ByteViewAccess(view, range, &data);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    rc = DynamicArrayEnsure(bytes, range->length);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    memcpy(bytes->data, data, (size_t)range->length);
    bytes->count = range->length;
    return RC_SUCCESS;
}

// Gives the bits of a range moved to the front of the first byte (left), moved to the end of the
// last byte (right), or left in place with the bits around them cleared (masked). If no shift or
// mask is needed the result points at the bytes as read, otherwise into view->bits. Any other kind
// gets the touched bytes unchanged.
RC ByteViewAccessBits(HBYTEVIEW view, const BYTEARRAYRANGE *bitRange, BYTEVIEW_BITS kind, const uint8 **data,
                      uint64 *byteCount)
{
    if (!view || !bitRange || !data)
        RC_FAIL(RC_INVALID_PARAMETER);
    const uint64 b = bitRange->position;
    const uint64 l = bitRange->length;
    if (l == 0)
        RC_FAIL(RC_INVALID_PARAMETER);
    // Keeps b + l - 1 from wrapping around in the lines below.
    if (l - 1 > UINT64_MAX - b)
        RC_FAIL(RC_OUT_OF_RANGE);
    const uint64 firstByte = b / 8;
    const uint64 lastByte = (b + l - 1) / 8;
    if (lastByte >= view->array->length)
        RC_FAIL(RC_OUT_OF_RANGE);
    const uint64 s = lastByte - firstByte + 1;
    const BYTEARRAYRANGE byteRange = {firstByte, s};
    const uint8 *spanned = NULL;
    RC rc = ByteViewAccess(view, &byteRange, &spanned);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    // An example for the cases below: b = 6 and l = 4 over xxxxxxab cdxxxxxx give s = 2, head = 6,
    // end = 2 and tail = 4, with m = 1 for left and right and m = 2 for masked.
    const uint64 m = (kind == BYTEVIEW_BITS_LEFT || kind == BYTEVIEW_BITS_RIGHT) ? (l + 7) / 8 : s;
    const uint32 head = (uint32)(b % 8);
    const uint32 end = (uint32)((b + l) % 8);
    const uint32 tail = (uint32)(l % 8);
    const uint8 *result = spanned;
    DYNAMIC_ARRAY *work = &view->bits;
    // Reserves at least s bytes and sets the count, which tells ArrayShiftBits how many bytes to
    // produce.
    auto prepare = [&](uint64 count) -> RC {
        RC ensured = DynamicArrayEnsure(work, std::max(count, s));
        if (ensured != RC_SUCCESS)
            return ensured;
        work->count = count;
        return RC_SUCCESS;
    };
    switch (kind)
    {
    case BYTEVIEW_BITS_LEFT:
        if (head == 0 && tail == 0)
            break;
        // The example shifts 6 bits earlier, which makes the first byte abcdxxxx, and the tail
        // mask 0xF0 leaves abcd0000. The work array spans s bytes, although only the first m are
        // reported.
        rc = prepare(s);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        if (head == 0)
            memcpy(work->data, spanned, (size_t)s);
        else
            ArrayShiftBits(work, spanned, s, head, ARRAY_SHIFT_TOWARDS_EARLIER);
        if (tail != 0)
            ((uint8 *)work->data)[m - 1] &= (uint8)(0xFF << (8 - tail));
        result = (const uint8 *)work->data;
        break;
    case BYTEVIEW_BITS_RIGHT:
        if (end == 0 && tail == 0)
            break;
        // The example needs fewer bytes than it touches, so it shifts 2 bits earlier into one
        // byte, xxxxabcd, and the mask 0x0F leaves 0000abcd. Where both counts are equal, as for b
        // = 2 and l = 3, end is 5 and the bits move 8 - 5 = 3 places later instead.
        rc = prepare(m);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        if (end == 0)
            memcpy(work->data, spanned, (size_t)m);
        else if (m < s)
            ArrayShiftBits(work, spanned, s, end, ARRAY_SHIFT_TOWARDS_EARLIER);
        else
            ArrayShiftBits(work, spanned, s, 8 - end, ARRAY_SHIFT_TOWARDS_LATER);
        if (tail != 0)
            ((uint8 *)work->data)[0] &= (uint8)(0xFF >> (8 - tail));
        result = (const uint8 *)work->data;
        break;
    case BYTEVIEW_BITS_MASKED:
        if (head == 0 && end == 0)
            break;
        rc = prepare(s);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        // In the example the masks 0x03 and 0xC0 leave 000000ab cd000000. For a range inside one
        // byte both masks fall on that byte.
        memcpy(work->data, spanned, (size_t)s);
        ((uint8 *)work->data)[0] &= (uint8)(0xFF >> head);
        if (end != 0)
            ((uint8 *)work->data)[s - 1] &= (uint8)(0xFF << (8 - end));
        result = (const uint8 *)work->data;
        break;
    default:
        break;
    }
    *data = result;
    if (byteCount)
        *byteCount = m;
    return RC_SUCCESS;
}

// The first start i in [0, length - patternLength] where every pattern byte's
// bits are set in the data byte at the same offset; SIZE_MAX when none. The
// scan tests one filter byte, the pattern byte with the most bits set (the
// fewest candidates), 16 positions at a time, and checks whole candidates.
static size_t FindMasked(const uint8 *data, size_t length, const uint8 *pattern, size_t patternLength)
{
    if (length < patternLength)
        return SIZE_MAX;
    // The highest start at which the pattern still fits. The pattern has at least one byte here,
    // as ByteViewFind returns early for an empty one.
    const size_t last = length - patternLength;
    size_t key = 0;
    int keyBits = -1;
    for (size_t k = 0; k < patternLength; k++)
    {
        const int bits = __builtin_popcount(pattern[k]);
        if (bits > keyBits)
        {
            keyBits = bits;
            key = k;
        }
    }
    if (keyBits == 0)
        return 0;  // a mask without bits matches everywhere
    // For the pattern 01 F0 the key is 1 and the filter 0xF0. The data 31 F2 matches, since 0x31
    // has the lowest bit set and 0xF2 the upper four.
    const uint8 filter = pattern[key];
    auto matchesAt = [&](size_t start) {
        for (size_t k = 0; k < patternLength; k++)
            if ((data[start + k] & pattern[k]) != pattern[k])
                return false;
        return true;
    };
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8((char)filter);
    const uint8 *keyBytes = data + key;
    // Runs only while all 16 starts of a round are valid, which also keeps the load inside data;
    // the last few starts are left to the byte loop below.
    for (; i + 16 <= last + 1; i += 16)
    {
        const __m128i block = _mm_loadu_si128((const __m128i *)(keyBytes + i));
        unsigned candidates = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(block, wanted), wanted));
        while (candidates)
        {
            // The lowest set bit is the earliest start, so the first candidate that passes is the
            // first match.
            const size_t start = i + (size_t)__builtin_ctz(candidates);
            if (matchesAt(start))
                return start;
            candidates &= candidates - 1;
        }
    }
#endif
    for (; i <= last; i++)
        if ((data[i + key] & filter) == filter && matchesAt(i))
            return i;
    return SIZE_MAX;
}

// The first start of an exact pattern in data[0 .. length); SIZE_MAX when
// none. A filter on the pattern's first and last byte tests 16 positions at
// a time and only candidates are compared whole. When candidates that fail
// cost more than the bytes scanned (long runs of the pattern's own bytes),
// the rest goes to memmem, whose Two-Way search stays linear.
static size_t FindExact(const uint8 *data, size_t length, const uint8 *pattern, size_t patternLength)
{
    if (length < patternLength)
        return SIZE_MAX;
    // Taking single bytes out here also keeps patternLength - 2 below from wrapping around.
    if (patternLength == 1)
    {
        const void *found = memchr(data, pattern[0], length);
        return found ? (size_t)((const uint8 *)found - data) : SIZE_MAX;
    }
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8((char)pattern[0]);
    const __m128i last = _mm_set1_epi8((char)pattern[patternLength - 1]);
    const size_t starts = length - patternLength + 1;
    const size_t middle = patternLength - 2;
    size_t wasted = 0;
    // All 16 starts must be valid, so that both loads, at the pattern's first byte and at its
    // last, stay inside data.
    while (i + 16 <= starts)
    {
        const __m128i heads = _mm_loadu_si128((const __m128i *)(data + i));
        const __m128i tails = _mm_loadu_si128((const __m128i *)(data + i + patternLength - 1));
        unsigned candidates = (unsigned)_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpeq_epi8(heads, first), _mm_cmpeq_epi8(tails, last)));
        while (candidates)
        {
            const size_t start = i + (size_t)__builtin_ctz(candidates);
            if (middle == 0 || memcmp(data + start + 1, pattern + 1, middle) == 0)
                return start;
            wasted += middle;
            candidates &= candidates - 1;
        }
        i += 16;
        // The added 65536 gives a short search some room before it may switch. i already stands
        // past the tested starts, so the rest can be handed over without a gap.
        if (wasted > i + 65536)
            break;
    }
#endif
    // Takes the starts that are left: fewer than 16 when the loop ran to its end, more after an
    // early break, and the whole input without SSE2.
    const void *found = memmem(data + i, length - i, pattern, patternLength);
    return found ? (size_t)((const uint8 *)found - data) : SIZE_MAX;
}

// Searches data[0 .. length) for the first match of a byte pattern (masked
// when mask is set); SIZE_MAX when none.
static size_t FindPattern(const uint8 *data, size_t length, const uint8 *pattern, size_t patternLength, bool mask)
{
    return mask ? FindMasked(data, length, pattern, patternLength) : FindExact(data, length, pattern, patternLength);
}

// Reports progress when the percentage grew; true when the caller cancels,
// through the callback or the stop flag.
static bool ReportProgress(const FIND_PARAMS *params, uint64 position, uint64 total, uint64 *lastPercent)
{
    // The stop flag is looked at first, so it works without a progress callback too.
    if (params->stop && params->stop->load(std::memory_order_relaxed))
        return true;
    if (!params->progress || total == 0)
        return false;
    // The product is formed in 128 bits, because position * 100 can exceed 64. The percentage
    // refers to the whole array, so a search that starts halfway begins near 50.
    const uint64 percent = (uint64)((unsigned __int128)position * 100 / total);
    // A percentage is reported once at most, and as the last one starts at 0, a value of 0 is not
    // reported.
    if (percent <= *lastPercent)
        return false;
    *lastPercent = percent;
    bool cancel = false;
    RC rc = params->progress(params->userData, (double)percent, &cancel);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);  // the search goes on: it skipped nothing
    return cancel;
}

// Finds the first match in the given range. A range without a match, an empty pattern and a
// cancelled search all return RC_SUCCESS with *found false, so a caller that cancels must remember
// that itself.
RC ByteViewFind(HBYTEVIEW view, const FIND_PARAMS *params, BYTEARRAYRANGE *match, bool *found)
{
    if (!view || !params || !match || !found)
        RC_FAIL(RC_INVALID_PARAMETER);
    *found = false;
    const bool strings = params->findType == FIND_TYPE_STRINGS;
    const uint64 minimum = strings ? params->minimumStringLength : params->pattern.count;
    if (minimum == 0)
        return RC_SUCCESS;
    if (params->findType < FIND_TYPE_TEXT || params->findType > FIND_TYPE_STRINGS)
        return RC_SUCCESS;
    if (!strings && !params->pattern.data)
        RC_FAIL(RC_INVALID_PARAMETER);
    HBYTEARRAY array = view->array;
    const uint64 total = array->length;
    const BYTEARRAYRANGE searched = {params->start, params->length};
    if (!RangeWithin(&searched, total))
        RC_FAIL(RC_OUT_OF_RANGE);
    const uint64 searchEnd = params->start + params->length;
    const uint8 *pattern = (const uint8 *)params->pattern.data;
    // For a strings search: one flag per byte value, indexed by the byte itself, so the table
    // needs 256 entries.
    const bool *stringBytes = params->stringBytes;
    // Progress and cancel are checked at this granularity.
    const uint64 slice = 4 * 1024 * 1024;
    uint64 lastPercent = 0;
    uint64 current = params->start;
    // A run of string bytes is followed across chunks (absolute positions),
    // so that a run crossing a chunk boundary is judged whole.
    bool inRun = false;
    uint64 runStart = 0;
    // With minimum 4, a run of 4 bytes counts, and a run of 6 counts only when andLonger is set.
    auto judge = [&](uint64 runEnd) {
        const uint64 runLength = runEnd - runStart;
        return runLength == minimum || (runLength > minimum && params->andLonger);
    };
    // Chunks of a pattern search overlap by the pattern length - 1; chunks of
    // a strings search follow each other.
    const uint64 overlap = strings ? 1 : minimum;
    while (current < searchEnd)
    {
        uint64 chunkLength;
        // What is left of the gathered bytes is searched first if a match could fit into it, which
        // saves a gather. Otherwise the chunk is made large enough for at least one whole pattern,
        // unless the searched range ends sooner.
        if (view->lastEditCounter == array->editCounter && view->bufferLength > 0 &&
            current >= view->bufferPosition && current - view->bufferPosition < view->bufferLength &&
            view->bufferLength - (current - view->bufferPosition) >= overlap)
            chunkLength = std::min(view->bufferPosition + view->bufferLength, searchEnd) - current;
        else
            chunkLength = std::min(searchEnd - current, std::max(VIEW_FIND_CHUNK, minimum));
        // Only the end of the searched range gives a chunk this short, so no further start is
        // possible.
        if (!strings && chunkLength < minimum)
            return RC_SUCCESS;
        const BYTEARRAYRANGE chunkRange = {current, chunkLength};
        const uint8 *chunk = NULL;
        RC rc = ByteViewAccess(view, &chunkRange, &chunk);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        if (!strings)
        {
            const bool mask = params->findType == FIND_TYPE_MASK;
            // Slices divide the chunk by the start of a match. Each one reads minimum - 1 bytes
            // further, so that a match crossing its end is still found.
            for (uint64 offset = 0; offset + minimum <= chunkLength; offset += slice)
            {
                // Matches starting in [offset, offset + slice).
                const uint64 sliceEnd = std::min(chunkLength, offset + slice + minimum - 1);
                const size_t at = FindPattern(chunk + offset, (size_t)(sliceEnd - offset), pattern, (size_t)minimum, mask);
                if (at != SIZE_MAX)
                {
                    *match = {current + offset + at, minimum};
                    *found = true;
                    return RC_SUCCESS;
                }
                // The highest start tested so far; the chunk's last slice may hold fewer starts
                // than a full one.
                const uint64 lastTested = std::min(offset + slice, chunkLength - minimum + 1) - 1;
                if (ReportProgress(params, current + lastTested, total, &lastPercent))
                    return RC_SUCCESS;
            }
            // The next chunk begins at the first start not yet tested: after 1048576 bytes with a
            // 4-byte pattern it moves on by 1048573, and 3 bytes are read again.
            current += chunkLength - minimum + 1;
            continue;
        }
        // Two tight loops: skip bytes outside strings, then walk a run.
        uint64 i = 0;
        while (i < chunkLength)
        {
            // When inRun is still set from the chunk before, the search for a start is skipped and
            // runStart lies in an earlier chunk.
            if (!inRun)
            {
                while (i < chunkLength && !stringBytes[chunk[i]])
                    i++;
                if (i == chunkLength)
                    break;
                inRun = true;
                runStart = current + i;
            }
            while (i < chunkLength && stringBytes[chunk[i]])
                i++;
            if (i == chunkLength)
                break;  // the run may go on in the next chunk
            inRun = false;
            // The run ended before chunk[i]. One that is too short, or too long without andLonger,
            // is dropped and the scan goes on behind it.
            if (judge(current + i))
            {
                *match = {runStart, current + i - runStart};
                *found = true;
                return RC_SUCCESS;
            }
        }
        current += chunkLength;
        if (current < searchEnd && ReportProgress(params, current - 1, total, &lastPercent))
            return RC_SUCCESS;
    }
    // A run that reaches the end of the searched range has no other byte to end it, so it is
    // judged here with searchEnd as its end.
    if (strings && inRun && judge(searchEnd))
    {
        *match = {runStart, searchEnd - runStart};
        *found = true;
    }
    return RC_SUCCESS;
}

// Writes a range, or the whole array when range is null, in chunks. Progress is called before each
// chunk and once after the loop, also after an error: 250 MiB give 0, 40, 80 and 100. The return
// code of the progress function is ignored.
RC ByteViewWriteToGio(HBYTEVIEW view, const BYTEARRAYRANGE *range, HGIO gio, FNFINDPROGRESS progress,
                      void *userData)
{
    if (!view || !gio)
        RC_FAIL(RC_INVALID_PARAMETER);
    const BYTEARRAYRANGE whole = range ? *range : BYTEARRAYRANGE{0, view->array->length};
    if (!RangeWithin(&whole, view->array->length))
        RC_FAIL(RC_OUT_OF_RANGE);
    uint64 written = 0;
    RC rc = RC_SUCCESS;
    // An empty range counts as complete, which avoids a division by 0.
    auto share = [&]() { return whole.length == 0 ? 100.0 : (double)written / (double)whole.length * 100.0; };
    while (written < whole.length)
    {
        if (progress)
        {
            bool cancel = false;
            progress(userData, share(), &cancel);
            if (cancel)
            {
                // One more call with the same share comes before RC_CANCELED is returned; the
                // chunks already written stay in the target.
                progress(userData, share(), &cancel);
                RC_FAIL(RC_CANCELED);
            }
        }
        const BYTEARRAYRANGE chunkRange = {whole.position + written, std::min(VIEW_CHUNK, whole.length - written)};
        const uint8 *chunk = NULL;
        rc = ByteViewAccess(view, &chunkRange, &chunk);
        if (rc == RC_SUCCESS)
            rc = GioWrite(gio, chunk, (size_t)chunkRange.length);
        if (rc != RC_SUCCESS)
            break;
        written += chunkRange.length;
    }
    if (progress)
    {
        bool cancel = false;
        progress(userData, share(), &cancel);
    }
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}
