/*
 * Puts one stream interface over interchangeable adapters: an object holds an adapter's function
 * table, the state that adapter made and a reference count, and calls are checked here before they
 * pass through the table. A caller creates the object, opens it, moves bytes and drops its
 * reference; dropping the last one closes an open stream, then destroys the adapter's state.
 * Copying a range and measuring the size are built from the basic read, write, seek and tell
 * calls, so they need no slots of their own.
 */
#include "gio.h"

#include <string.h>

#include "sem.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/gio";

// Copies move through one buffer of at most this size.
static const int64 GIO_COPY_CHUNK = 52428800;

struct _GIO
{
    // Changed by plain increments and decrements, so threads that share a gio need their own
    // locking.
    int32 referenceCount;
    // Borrowed, not copied: the table must outlive the gio.
    const GIO_FUNCTIONS *functions;
    void *handle;
    // Set by a successful GioOpen, cleared by GioClose. Reading, writing, seeking and telling do
    // not look at it, so an adapter that was given its stream another way still works.
    bool open;
};

RC GioCreate(HGIO *gio, const GIO_FUNCTIONS *functions)
{
    if (!gio || !functions || !functions->create)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    HGIO created = (HGIO)MemoryAllocZeroed(sizeof(struct _GIO));
    if (!created)
    {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    created->referenceCount = 1;
    created->functions = functions;
    RC rc = functions->create(&created->handle);
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        // Null makes GioDestroy skip the adapter's destroy, so whatever a failed create stored is
        // not passed on.
        created->handle = NULL;
        if (GioDestroy(created) != RC_SUCCESS)
            REPORT_DESTROY("gio", "GioDestroy");
        return rc;
    }
    *gio = created;
    return RC_SUCCESS;
}

RC GioCreateReference(HGIO *out, HGIO gio)
{
    if (!out || !gio)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    // Both handles are the same object with one position and one open state: closing through one
    // closes it for the other. Each reference needs its own GioDestroy.
    gio->referenceCount++;
    *out = gio;
    return RC_SUCCESS;
}

RC GioDestroy(HGIO gio)
{
    if (!gio)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    if (--gio->referenceCount > 0)
        return RC_SUCCESS;
    RC rc;
    // A failed close leaves the gio closed, so the adapter still goes and
    // the close failure is what the caller gets.
    RC closed = RC_SUCCESS;
    if (gio->open)
    {
        // Has to come before the adapter's destroy, which frees the state that close works on.
        closed = GioClose(gio);
        if (closed != RC_SUCCESS)
            REPORT_RC(closed);
    }
    if (gio->handle && gio->functions->destroy)
    {
        rc = gio->functions->destroy(gio->handle);
        if (rc != RC_SUCCESS)
        {
            // Takes back the decrement, so the caller still holds a reference and can call again.
            // The stream is already closed by then, so a second call goes straight to the
            // adapter's destroy.
            gio->referenceCount++;
            REPORT_RC(rc);
            return rc;
        }
    }
    MemoryFree(gio);
    return closed;
}

// Every operation below checks the handle and the slot, calls the slot and
// reports a failure it returns.
#define GIO_CHECK(gio)                          \
    if (!(gio))                                 \
    {                                           \
        REPORT_RC(RC_INVALID_PARAMETER);        \
        return RC_INVALID_PARAMETER;            \
    }

// The slot argument is a member name of GIO_FUNCTIONS. The macro returns from the function that
// uses it, so it belongs before anything that would need releasing.
#define GIO_SLOT_CHECK(gio, slot)               \
    if (!(gio) || !(gio)->functions->slot)      \
    {                                           \
        REPORT_RC(RC_INVALID_PARAMETER);        \
        return RC_INVALID_PARAMETER;            \
    }

RC GioOpen(HGIO gio, GIO_OPEN_FLAGS flags, HSTRING name)
{
    GIO_SLOT_CHECK(gio, open);
    RC rc = gio->functions->open(gio->handle, flags, name);
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        return rc;
    }
    gio->open = true;
    return RC_SUCCESS;
}

RC GioOpenFile(HGIO gio, GIO_OPEN_FLAGS flags, const char *name)
{
    GIO_CHECK(gio);
    if (!name)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    HSTRING text = NULL;
    RC rc = StringCreateFromUtf8String(&text, NULL, name);
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        return rc;
    }
    rc = GioOpen(gio, flags, text);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    // The string lives only for this call, so an adapter that needs the name later must keep its
    // own, as the stdio adapter does for reopen.
    if (StringDestroy(text) != RC_SUCCESS)
        REPORT_DESTROY("text", "StringDestroy");
    return rc;
}

RC GioReopen(HGIO gio, GIO_OPEN_FLAGS flags)
{
    GIO_CHECK(gio);
    if (!gio->functions->reopen)
    {
        REPORT_RC(RC_NOT_IMPLEMENTED);
        return RC_NOT_IMPLEMENTED;
    }
    if (!gio->open)
    {
        REPORT_RC(RC_INVALID_CONTEXT);
        return RC_INVALID_CONTEXT;
    }
    RC rc = gio->functions->reopen(gio->handle, flags);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    return rc;
}

RC GioClose(HGIO gio)
{
    GIO_CHECK(gio);
    if (!gio->open)
        return RC_SUCCESS;
    // A failed close still ends the stream (stdio releases it either way);
    // the failure is reported once and never retried.
    gio->open = false;
    if (gio->functions->close)
    {
        RC rc = gio->functions->close(gio->handle);
        if (rc != RC_SUCCESS)
        {
            REPORT_RC(rc);
            return rc;
        }
    }
    return RC_SUCCESS;
}

RC GioRead(HGIO gio, void *buffer, size_t length, size_t *count)
{
    GIO_SLOT_CHECK(gio, read);
    if (!buffer && length > 0)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    RC rc = gio->functions->read(gio->handle, buffer, length, count);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    return rc;
}

RC GioReadToArray(HGIO gio, DYNAMIC_ARRAY *bytes, size_t length, size_t *count)
{
    GIO_CHECK(gio);
    if (!bytes)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    // Room comes first because the read writes straight behind the present content. The count
    // serves as a byte offset there, so the array must hold one-byte elements.
    RC rc = DynamicArrayEnsure(bytes, bytes->count + length);
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        return rc;
    }
    if (count)
        *count = 0;
    if (length == 0)
        return RC_SUCCESS;  // nothing to read is no failure: an empty source saves an empty file
    size_t read = 0;
    rc = GioRead(gio, (uint8 *)bytes->data + bytes->count, length, &read);
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        return rc;
    }
    // Counts only the bytes that arrived: 10 bytes present, 100 asked for and 30 read make 40. A
    // failed read has returned earlier and leaves the old count.
    bytes->count += read;
    if (count)
        *count = read;
    return RC_SUCCESS;
}

RC GioWrite(HGIO gio, const void *data, size_t length)
{
    GIO_SLOT_CHECK(gio, write);
    // Stands before the data check, so a null pointer with length 0 succeeds, as an empty array
    // may give.
    if (length == 0)
        return RC_SUCCESS;
    if (!data)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    RC rc = gio->functions->write(gio->handle, data, length);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    return rc;
}

RC GioWriteString(HGIO gio, const char *text)
{
    if (!text)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    RC rc = GioWrite(gio, text, strlen(text));
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    return rc;
}

RC GioFlush(HGIO gio)
{
    GIO_CHECK(gio);
    // Unlike a missing reopen, a missing flush counts as success, so an adapter with nothing to
    // flush can leave the slot null.
    if (!gio->functions->flush)
        return RC_SUCCESS;
    RC rc = gio->functions->flush(gio->handle);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    return rc;
}

RC GioSeek(HGIO gio, int64 offset, int origin)
{
    GIO_SLOT_CHECK(gio, seek);
    RC rc = gio->functions->seek(gio->handle, offset, origin);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    return rc;
}

RC GioTell(HGIO gio, int64 *position)
{
    GIO_SLOT_CHECK(gio, tell);
    if (!position)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    RC rc = gio->functions->tell(gio->handle, position);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    return rc;
}

RC GioQuerySize(HGIO gio, int64 *size)
{
    if (!size)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    int64 position = 0;
    int64 end = 0;
    // Measures by moving: at position 10 of a 100-byte stream it notes 10, seeks to the end, reads
    // 100 there and seeks back to 10. The adapter must therefore support seek and tell, and size
    // is stored only when all four steps succeed.
    RC rc = GioTell(gio, &position);
    if (rc == RC_SUCCESS)
        rc = GioSeek(gio, 0, GIO_SEEK_END);
    if (rc == RC_SUCCESS)
        rc = GioTell(gio, &end);
    if (rc == RC_SUCCESS)
        rc = GioSeek(gio, position, GIO_SEEK_SET);
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        return rc;
    }
    *size = end;
    return RC_SUCCESS;
}

RC GioCopyRange(HGIO destination, int64 start, int64 length, HGIO source)
{
    if (!destination || !source)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    if (length <= 0)
        return RC_SUCCESS;
    const int64 bufferSize = length < GIO_COPY_CHUNK ? length : GIO_COPY_CHUNK;
    uint8 *buffer = (uint8 *)MemoryAlloc((size_t)bufferSize);
    if (!buffer)
    {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    RC rc = GioSeek(source, start, GIO_SEEK_SET);
    int64 remaining = length;
    while (rc == RC_SUCCESS && remaining > 0)
    {
        // A length of 125829120 goes in two chunks of 52428800 and a last one of 20971520. The
        // buffer was sized for the largest of them.
        const int64 chunk = remaining < GIO_COPY_CHUNK ? remaining : GIO_COPY_CHUNK;
        size_t count = 0;
        rc = GioRead(source, buffer, (size_t)chunk, &count);
        if (rc != RC_SUCCESS)
            break;
        rc = GioWrite(destination, buffer, count);
        if (rc != RC_SUCCESS)
            break;
        // A short read means the source ended early. The bytes that came are already written, so
        // the destination keeps a partial copy when RC_FILE_READ is returned.
        if ((int64)count < chunk)
            rc = RC_FILE_READ;
        remaining -= chunk;
    }
    MemoryFree(buffer);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    return rc;
}

RC GioQueryHandle(HGIO gio, void **handle)
{
    if (!gio || !handle)
    {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    *handle = gio->handle;
    return RC_SUCCESS;
}
