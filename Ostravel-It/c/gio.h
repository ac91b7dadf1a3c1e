// I/O objects: a reference-counted byte stream over an adapter table.
// Adapters in this library: stdio files (giofile.h) and growing memory
// buffers (giomem.h); libxml2 input callbacks over a gio are in gioxml.h.
#ifndef OSTRAVEL_GIO_H
#define OSTRAVEL_GIO_H

#include <stddef.h>

#include "kortypes.h"
#include "rc.h"
#include "array.h"
#include "strutil.h"

typedef uint32 GIO_OPEN_FLAGS;
enum
{
    GIO_OPEN_READ = 1,
    GIO_OPEN_WRITE = 2,
    GIO_OPEN_CREATE = 4,  // create or truncate
    GIO_OPEN_APPEND = 8,
    GIO_OPEN_TEXT = 0x10
};

// Seek origins.
enum
{
    GIO_SEEK_SET = 0,
    GIO_SEEK_CUR = 1,
    GIO_SEEK_END = 2
};

// The adapter table; every slot receives the adapter handle first.
// reopen and flush may be null.
typedef struct _GIO_FUNCTIONS
{
    RC (*create)(void **handle);
    RC (*destroy)(void *handle);
    RC (*open)(void *handle, GIO_OPEN_FLAGS flags, HSTRING name);
    RC (*reopen)(void *handle, GIO_OPEN_FLAGS flags);
    RC (*close)(void *handle);
    RC (*read)(void *handle, void *buffer, size_t length, size_t *count);
    RC (*write)(void *handle, const void *data, size_t length);
    RC (*flush)(void *handle);
    RC (*seek)(void *handle, int64 offset, int origin);
    RC (*tell)(void *handle, int64 *position);
} GIO_FUNCTIONS;

typedef struct _GIO *HGIO;

// Creates a closed gio over the adapter (count 1); nothing is stored when
// the adapter's create fails.
RC GioCreate(HGIO *gio, const GIO_FUNCTIONS *functions);
// Adds a reference and hands out the same handle.
RC GioCreateReference(HGIO *out, HGIO gio);
// Drops a reference; the last one closes (when open) and destroys the adapter,
// and gives back the close's failure, if any, with the gio gone all the same.
RC GioDestroy(HGIO gio);

// Opens through the adapter; the name is the adapter's business.
RC GioOpen(HGIO gio, GIO_OPEN_FLAGS flags, HSTRING name);
// GioOpen with a UTF-8 file name.
RC GioOpenFile(HGIO gio, GIO_OPEN_FLAGS flags, const char *name);
// RC_NOT_IMPLEMENTED without a reopen slot, RC_INVALID_CONTEXT when closed.
RC GioReopen(HGIO gio, GIO_OPEN_FLAGS flags);
// Nothing when not open; a failed close (the last flush on a full disk)
// is returned once and leaves the gio closed all the same.
RC GioClose(HGIO gio);

// Reads up to length bytes; count (optional) receives the number read.
RC GioRead(HGIO gio, void *buffer, size_t length, size_t *count);
// Appends up to length bytes read from the gio to a byte array.
RC GioReadToArray(HGIO gio, DYNAMIC_ARRAY *bytes, size_t length, size_t *count);
// Writes length bytes; a length of 0 does nothing.
RC GioWrite(HGIO gio, const void *data, size_t length);
// Writes the text without its terminating zero.
RC GioWriteString(HGIO gio, const char *text);
RC GioFlush(HGIO gio);
RC GioSeek(HGIO gio, int64 offset, int origin);
RC GioTell(HGIO gio, int64 *position);
// The size of the stream; the position is left where it was.
RC GioQuerySize(HGIO gio, int64 *size);
// Copies length bytes of source from start to destination's current position,
// in chunks of at most 50 MiB.
RC GioCopyRange(HGIO destination, int64 start, int64 length, HGIO source);
// The adapter handle itself (borrowed).
RC GioQueryHandle(HGIO gio, void **handle);

#endif
