/*
 * Implements the stream adapter for stdio files and, on top of it, saving a whole stream to a
 * named file. The generic layer calls these functions through one static table and hands each the
 * same small state: the stdio stream, the name it was opened with and whether the stream is the
 * adapter's own. Opening fills that state, reopening reuses the name, and closing clears the
 * stream, after which reads, writes and seeks fail instead of touching a closed stream. A caller
 * can also lend a stream it opened itself.
 */
#include "giofile.h"

#include <stdio.h>
#include <string.h>

#include "fileutil.h"
#include "sem.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/giofile";

typedef struct _GIO_FILE
{
    FILE *stream;
    HSTRING name;     // kept for reopen
    // Looked at only when FileOpen replaces a stream: a lent one is then left open for its owner.
    bool ownsStream;  // false for a stream lent through GioFileSetStream
} GIO_FILE;

// The stdio mode of a set of open flags.
static void ModeFromFlags(GIO_OPEN_FLAGS flags, char mode[4])
{
    // Append wins over create, and create over plain opening. READ|WRITE (3) gives "r+b",
    // WRITE|CREATE (6) gives "wb", READ|CREATE (5) gives "w+b". Three characters and the zero are
    // the longest result, which just fills the four bytes.
    size_t length = 0;
    if (flags & GIO_OPEN_APPEND)
    {
        mode[length++] = 'a';
        if (flags & GIO_OPEN_READ)
            mode[length++] = '+';
    }
    else if (flags & GIO_OPEN_CREATE)
    {
        mode[length++] = 'w';
        if (flags & GIO_OPEN_READ)
            mode[length++] = '+';
    }
    else
    {
        mode[length++] = 'r';
        if (flags & GIO_OPEN_WRITE)
            mode[length++] = '+';
    }
    if (!(flags & GIO_OPEN_TEXT))
        mode[length++] = 'b';
    mode[length] = '\0';
}

static RC FileCreate(void **handle)
{
    GIO_FILE *state = (GIO_FILE *)MemoryAllocZeroed(sizeof(GIO_FILE));
    if (!state)
    {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    *handle = state;
    return RC_SUCCESS;
}

static RC FileDestroy(void *handle)
{
    // Does not close the stream: GioDestroy has closed an open gio before it calls this.
    GIO_FILE *state = (GIO_FILE *)handle;
    if (state->name && StringDestroy(state->name) != RC_SUCCESS)
        REPORT_DESTROY("state->name", "StringDestroy");
    MemoryFree(state);
    return RC_SUCCESS;
}

static RC FileOpen(void *handle, GIO_OPEN_FLAGS flags, HSTRING name)
{
    GIO_FILE *state = (GIO_FILE *)handle;
    const char *path = NULL;
    RC rc = name ? StringQueryUTF8String(name, &path) : RC_INVALID_PARAMETER;
    if (rc != RC_SUCCESS || !path)
    {
        rc = rc != RC_SUCCESS ? rc : RC_INVALID_PARAMETER;
        REPORT_RC(rc);
        return rc;
    }
    // Reading a FIFO or a device would block or never end.
    if (!(flags & (GIO_OPEN_WRITE | GIO_OPEN_CREATE | GIO_OPEN_APPEND)))
    {
        rc = FileCheckReadable(path);
        if (rc != RC_SUCCESS)
        {
            REPORT_RC(rc);
            return rc;
        }
    }
    char mode[4];
    ModeFromFlags(flags, mode);
    FILE *stream = fopen(path, mode);
    if (!stream)
    {
        REPORT_RC(RC_FILE_OPEN);
        return RC_FILE_OPEN;
    }
    // The caller's string may go right after the open, as in GioOpenFile, so the adapter keeps its
    // own for reopen. The old name and stream are replaced only once this has worked; until then a
    // failure leaves the previous state usable.
    HSTRING copy = NULL;
    rc = StringCreateCopy(&copy, name);
    if (rc != RC_SUCCESS)
    {
        fclose(stream);
        REPORT_RC(rc);
        return rc;
    }
    if (state->name && StringDestroy(state->name) != RC_SUCCESS)
        REPORT_DESTROY("state->name", "StringDestroy");
    // Opening an open gio again must not leak the stream it had.
    if (state->stream && state->ownsStream && fclose(state->stream) != 0)
        REPORT_RC(RC_FILE_CLOSE);
    state->name = copy;
    state->stream = stream;
    state->ownsStream = true;
    return RC_SUCCESS;
}

static RC FileReopen(void *handle, GIO_OPEN_FLAGS flags)
{
    GIO_FILE *state = (GIO_FILE *)handle;
    const char *path = NULL;
    if (!state->stream || !state->name || StringQueryUTF8String(state->name, &path) != RC_SUCCESS || !path)
    {
        REPORT_RC(RC_FILE_OPEN);
        return RC_FILE_OPEN;
    }
    char mode[4];
    ModeFromFlags(flags, mode);
    FILE *stream = freopen(path, mode, state->stream);
    if (!stream)
    {
        // freopen closed the old stream whatever happened.
        state->stream = NULL;
        REPORT_RC(RC_FILE_OPEN);
        return RC_FILE_OPEN;
    }
    state->stream = stream;
    return RC_SUCCESS;
}

static RC FileClose(void *handle)
{
    GIO_FILE *state = (GIO_FILE *)handle;
    // Null after a failed reopen, when the gio itself still counts as open; closing is then a
    // success with nothing to do.
    if (!state->stream)
        return RC_SUCCESS;
    // fclose releases the stream even when its last flush fails: forget it
    // first so that nothing closes it a second time.
    FILE *stream = state->stream;
    state->stream = NULL;
    if (fclose(stream) != 0)
    {
        REPORT_RC(RC_FILE_CLOSE);
        return RC_FILE_CLOSE;
    }
    return RC_SUCCESS;
}

static RC FileRead(void *handle, void *buffer, size_t length, size_t *count)
{
    GIO_FILE *state = (GIO_FILE *)handle;
    size_t read = 0;
    if (state->stream && length > 0)
        read = fread(buffer, 1, length, state->stream);
    if (count)
        *count = read;
    // End of file, a read error and a missing stream all end here. With 30 bytes left, a read of
    // 100 succeeds with count 30, and the next one gives RC_FILE_READ, so loops must expect that
    // code at the end.
    if (read == 0)
    {
        REPORT_RC(RC_FILE_READ);
        return RC_FILE_READ;
    }
    return RC_SUCCESS;
}

static RC FileWrite(void *handle, const void *data, size_t length)
{
    GIO_FILE *state = (GIO_FILE *)handle;
    // Written as one item of length bytes, so the result is 1 only when everything was taken. A
    // length of 0 would give 0 and look like a failure; GioWrite returns before that.
    if (!state->stream || fwrite(data, length, 1, state->stream) != 1)
    {
        REPORT_RC(RC_FILE_WRITE);
        return RC_FILE_WRITE;
    }
    return RC_SUCCESS;
}

static RC FileFlush(void *handle)
{
    GIO_FILE *state = (GIO_FILE *)handle;
    if (!state->stream || fflush(state->stream) != 0)
    {
        REPORT_RC(RC_FILE_FLUSH);
        return RC_FILE_FLUSH;
    }
    return RC_SUCCESS;
}

static RC FileSeek(void *handle, int64 offset, int origin)
{
    GIO_FILE *state = (GIO_FILE *)handle;
    // Maps GIO_SEEK_CUR and GIO_SEEK_END by value; any other origin counts from the start.
    const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
    if (!state->stream || fseeko(state->stream, (off_t)offset, whence) != 0)
    {
        REPORT_RC(RC_FILE_SEEK);
        return RC_FILE_SEEK;
    }
    return RC_SUCCESS;
}

static RC FileTell(void *handle, int64 *position)
{
    GIO_FILE *state = (GIO_FILE *)handle;
    if (!state->stream)
    {
        REPORT_RC(RC_INVALID_CONTEXT);
        return RC_INVALID_CONTEXT;
    }
    const off_t where = ftello(state->stream);
    if (where < 0)
    {
        REPORT_RC(RC_FILE_TELL);
        return RC_FILE_TELL;
    }
    *position = (int64)where;
    return RC_SUCCESS;
}

// Filled by position, so the order must follow GIO_FUNCTIONS. Destroy, close and flush have the
// same signature, and the compiler would not notice if they were swapped.
static const GIO_FUNCTIONS GIO_FILE_FUNCTIONS = {
    FileCreate, FileDestroy, FileOpen, FileReopen, FileClose,
    FileRead,   FileWrite,   FileFlush, FileSeek,  FileTell,
};

RC GioCreateFile(HGIO *gio)
{
    RC rc = GioCreate(gio, &GIO_FILE_FUNCTIONS);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    return rc;
}

// Works only on a gio from GioCreateFile, because the handle is cast unchecked. The gio's open
// flag stays as it is: on one that was never opened, GioClose does nothing and GioReopen gives
// RC_INVALID_CONTEXT, while reads and writes work.
RC GioFileSetStream(HGIO gio, FILE *stream)
{
    void *handle = NULL;
    RC rc = GioQueryHandle(gio, &handle);
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        return rc;
    }
    ((GIO_FILE *)handle)->stream = stream;
    ((GIO_FILE *)handle)->ownsStream = false;
    return RC_SUCCESS;
}

// Holds the whole content in memory between reading and writing. The target is created or
// truncated before the source is measured, so a failing source still leaves a file behind.
RC GioSaveToFile(HGIO source, const char *name)
{
    HGIO file = NULL;
    DYNAMIC_ARRAY bytes;
    DynamicArrayInit(&bytes, 1);
    int64 size = 0;
    RC rc = GioCreateFile(&file);
    if (rc == RC_SUCCESS)
        rc = GioOpenFile(file, GIO_OPEN_WRITE | GIO_OPEN_CREATE, name);
    if (rc == RC_SUCCESS)
        rc = GioQuerySize(source, &size);
    // Starts at the source's current position, which GioQuerySize has put back.
    if (rc == RC_SUCCESS)
        rc = GioReadToArray(source, &bytes, (size_t)size, NULL);
    if (rc == RC_SUCCESS)
        rc = GioWrite(file, bytes.data, (size_t)bytes.count);
    // Closed here rather than left to GioDestroy, because the last flush can fail and that failure
    // must reach the caller; the cleanup below only reports its own.
    if (rc == RC_SUCCESS)
        rc = GioClose(file);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    if (file && GioDestroy(file) != RC_SUCCESS)
        REPORT_DESTROY("file", "GioDestroy");
    DynamicArrayRelease(&bytes);
    return rc;
}
