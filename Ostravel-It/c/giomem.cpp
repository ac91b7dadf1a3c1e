/*
 * Keeps a gio's bytes in a growing array behind a table of callbacks that GioCreateMemory hands to
 * GioCreate. The callbacks share one state: reads start at a position that opens, reads and seeks
 * move, while writes go to the end of the array and leave that position alone. Opening sets the
 * access flags that reads and writes check. Two further functions reach the state through the
 * gio's handle, so data can be appended or the array borrowed without an open.
 */
#include "giomem.h"

#include <string.h>

#include "sem.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/giomem";

typedef struct _GIO_MEMORY
{
    DYNAMIC_ARRAY bytes;
    int64 position;  // the read position, 0 .. bytes.count
    bool writable;
    bool readable;
} GIO_MEMORY;

static RC MemoryCreate(void **handle)
{
    GIO_MEMORY *state = (GIO_MEMORY *)MemoryAllocZeroed(sizeof(GIO_MEMORY));
    if (!state)
    {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    DynamicArrayInit(&state->bytes, 1);
    *handle = state;
    return RC_SUCCESS;
}

static RC MemoryDestroy(void *handle)
{
    GIO_MEMORY *state = (GIO_MEMORY *)handle;
    DynamicArrayRelease(&state->bytes);
    MemoryFree(state);
    return RC_SUCCESS;
}

static RC MemoryOpen(void *handle, GIO_OPEN_FLAGS flags, HSTRING)
{
    GIO_MEMORY *state = (GIO_MEMORY *)handle;
    state->readable = (flags & GIO_OPEN_READ) != 0;
    state->writable = (flags & GIO_OPEN_WRITE) != 0;
    // Append is tested first, so it wins over create: with both flags set the bytes stay, and the
    // read position starts at their end.
    if (flags & GIO_OPEN_APPEND)
    {
        state->position = (int64)state->bytes.count;
        return RC_SUCCESS;
    }
    // Without create the old bytes stay and are read again from 0.
    if (flags & GIO_OPEN_CREATE)
        state->bytes.count = 0;
    state->position = 0;
    return RC_SUCCESS;
}

static RC MemoryReopen(void *handle, GIO_OPEN_FLAGS flags)
{
    return MemoryOpen(handle, flags, NULL);
}

// Releases nothing: bytes, position and access flags stay in the state, so a reopen can read the
// data again.
static RC MemoryClose(void *)
{
    return RC_SUCCESS;
}

static RC MemoryRead(void *handle, void *buffer, size_t length, size_t *count)
{
    GIO_MEMORY *state = (GIO_MEMORY *)handle;
    if (!state->readable)
    {
        REPORT_RC(RC_INVALID_CONTEXT);
        return RC_INVALID_CONTEXT;
    }
    const uint64 size = state->bytes.count;
    // Seeks keep the position inside the data; the check guards a count
    // that shrank under it (GIO_OPEN_CREATE on reopen).
    const uint64 position = state->position < 0 ? size : (uint64)state->position;
    const uint64 available = position < size ? size - position : 0;
    // A short read is a success: with 10 bytes, position 8 and length 5, 2 bytes are copied. At
    // the end the count is 0.
    const size_t read = length < available ? length : (size_t)available;
    if (read > 0)
        memcpy(buffer, (const uint8 *)state->bytes.data + position, read);
    state->position += (int64)read;
    if (count)
        *count = read;
    return RC_SUCCESS;
}

static RC MemoryWrite(void *handle, const void *data, size_t length)
{
    GIO_MEMORY *state = (GIO_MEMORY *)handle;
    if (!state->writable)
    {
        REPORT_RC(RC_INVALID_CONTEXT);
        return RC_INVALID_CONTEXT;
    }
    // The count grows only after the copy, so a failed ensure leaves it as it was.
    RC rc = DynamicArrayEnsure(&state->bytes, state->bytes.count + length);
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        return rc;
    }
    memcpy((uint8 *)state->bytes.data + state->bytes.count, data, length);
    state->bytes.count += length;
    return RC_SUCCESS;
}

// Refuses positions before the start and past the data, so that no read can
// reach outside the buffer.
static RC MemorySeek(void *handle, int64 offset, int origin)
{
    GIO_MEMORY *state = (GIO_MEMORY *)handle;
    const int64 size = (int64)state->bytes.count;
    int64 base;
    switch (origin)
    {
    case 0:
        base = 0;
        break;
    case 1:
        base = state->position;
        break;
    case 2:
        base = size;
        break;
    // An unknown origin leaves the position unchanged and still returns success.
    default:
        return RC_SUCCESS;
    }
    // Compares with the distance left on either side instead of adding first, so a huge offset
    // cannot overflow. With 10 bytes and position 4, offsets -4 to 6 pass and 7 is refused.
    if (offset < 0 ? offset < -base : offset > size - base)
    {
        REPORT_RC(RC_FILE_SEEK);
        return RC_FILE_SEEK;
    }
    state->position = base + offset;
    return RC_SUCCESS;
}

static RC MemoryTell(void *handle, int64 *position)
{
    *position = ((GIO_MEMORY *)handle)->position;
    return RC_SUCCESS;
}

static const GIO_FUNCTIONS GIO_MEMORY_FUNCTIONS = {
    MemoryCreate, MemoryDestroy, MemoryOpen, MemoryReopen, MemoryClose,
    MemoryRead,   MemoryWrite,   NULL,       MemorySeek,   MemoryTell,
};

RC GioCreateMemory(HGIO *gio)
{
    RC rc = GioCreate(gio, &GIO_MEMORY_FUNCTIONS);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    return rc;
}

static RC QueryMemoryState(HGIO gio, GIO_MEMORY **state)
{
    void *handle = NULL;
    RC rc = GioQueryHandle(gio, &handle);
    if (rc != RC_SUCCESS)
        return rc;
    *state = (GIO_MEMORY *)handle;
    return RC_SUCCESS;
}

RC GioAppendMemoryData(HGIO gio, const void *data, size_t length)
{
    GIO_MEMORY *state = NULL;
    RC rc = QueryMemoryState(gio, &state);
    // Null data is accepted with length 0, which adds no bytes but still makes the gio readable.
    if (rc == RC_SUCCESS && !data && length > 0)
        rc = RC_INVALID_PARAMETER;
    if (rc == RC_SUCCESS)
        rc = DynamicArrayEnsure(&state->bytes, state->bytes.count + length);
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        return rc;
    }
    if (length > 0)
        memcpy((uint8 *)state->bytes.data + state->bytes.count, data, length);
    state->bytes.count += length;
    state->readable = true;
    return RC_SUCCESS;
}

RC GioQueryMemoryArray(HGIO gio, DYNAMIC_ARRAY **bytes)
{
    GIO_MEMORY *state = NULL;
    RC rc = bytes ? QueryMemoryState(gio, &state) : RC_INVALID_PARAMETER;
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        return rc;
    }
    *bytes = &state->bytes;
    return RC_SUCCESS;
}
