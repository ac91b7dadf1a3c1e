// A Qt save file presented to the engine as an I/O object. Writes go to a
// temporary file beside the target; only commit() replaces the target.
// Releasing the I/O object without commit (or after cancel) discards the
// temporary file and leaves the target untouched.
//
// Order of a save: createGio, GioOpen on the target path, GioWrite...,
// GioFlush, then commit (or cancel after a failure), then GioDestroy.
#ifndef HELPERS_GIOSAVEFILEADAPTER_H
#define HELPERS_GIOSAVEFILEADAPTER_H

#include <QSaveFile>

#include "gio.h"

class GioSaveFileAdapter : public QSaveFile
{
public:
    static RC createGio(HGIO *gio);
    // RC_COMMIT_SAVE_FILE when the temporary file cannot replace the target.
    static RC commit(HGIO gio);
    // Drops what was written; the target stays as it was.
    static RC cancel(HGIO gio);
    // Why the last open, write, flush or commit failed, in the system's words
    // ("No space left on device"); empty when none did.
    static QString errorString(HGIO gio);

private:
    static RC create(void **handle);
    static RC destroy(void *handle);
    static RC open(void *handle, GIO_OPEN_FLAGS flags, HSTRING name);
    static RC close(void *handle);
    static RC read(void *handle, void *buffer, size_t length, size_t *count);
    static RC write(void *handle, const void *data, size_t length);
    static RC flush(void *handle);
    static RC seek(void *handle, int64 offset, int origin);
    static RC tell(void *handle, int64 *position);

    static const GIO_FUNCTIONS functions;
};

#endif
