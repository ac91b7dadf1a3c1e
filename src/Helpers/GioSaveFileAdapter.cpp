/*
 * Connects the engine's I/O callbacks to a QSaveFile. createGio hands over the function table; the
 * engine then calls create for a record, open to put a save file in it, and the other callbacks
 * with that record as handle. commit, cancel and errorString start from the I/O object instead and
 * fetch the same record with GioQueryHandle. The record outlives its save file, so the reason of a
 * failure can still be read after a failed open or a cancel, until destroy frees it.
 */
#include "GioSaveFileAdapter.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "QKorvanithString.h"
#include "rc.h"

static const char TRACE_MODULE[] = "src/Helpers/GioSaveFileAdapter";

namespace {

// Owns the save file; file is null before open, after a failed open and after cancel.
struct SaveFileHandle {
    QSaveFile *file = nullptr;
    QString failure;  // the reason of the last failed call
};

// Gives null for a null handle as well as for a record without a file. The data calls and commit
// turn that into an error, while cancel and destroy accept it.
QSaveFile *FileOf(void *handle)
{
    return handle ? static_cast<SaveFileHandle *>(handle)->file : nullptr;
}

// Records why a call on the file failed. A write that the system cut short
// (a full device, the file size limit) leaves the file only "Unknown error";
// the system's own code, cleared before the call, says more.
void NoteFailure(void *handle, QSaveFile *file, int systemError)
{
    // Without a file there is no new reason to record, so the one from a failed open survives the
    // calls that fail after it.
    if (!handle || !file) return;
    static_cast<SaveFileHandle *>(handle)->failure =
        systemError != 0 ? QString::fromLocal8Bit(strerror(systemError)) : file->errorString();
}

}  // namespace

// The entries go by position and must follow the member order of GIO_FUNCTIONS. destroy, close and
// flush share one signature, so the compiler would not notice if two of them were swapped.
const GIO_FUNCTIONS GioSaveFileAdapter::functions = {
    GioSaveFileAdapter::create, GioSaveFileAdapter::destroy, GioSaveFileAdapter::open, nullptr,
    GioSaveFileAdapter::close,  GioSaveFileAdapter::read,    GioSaveFileAdapter::write, GioSaveFileAdapter::flush,
    GioSaveFileAdapter::seek,   GioSaveFileAdapter::tell,
};

RC GioSaveFileAdapter::createGio(HGIO *gio)
{
    RC rc = GioCreate(gio, &functions);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC GioSaveFileAdapter::commit(HGIO gio)
{
    void *handle = nullptr;
    RC rc = GioQueryHandle(gio, &handle);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    QSaveFile *file = FileOf(handle);
    // Successful calls do not reset errno, so an old code left here would be taken for the reason
    // of this failure.
    errno = 0;
    if (!file || !file->commit()) {
        // Comes before the trace and report calls, which could change errno.
        NoteFailure(handle, file, errno);
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error committing temp save file");
        REPORT_RC(RC_COMMIT_SAVE_FILE);
        return RC_COMMIT_SAVE_FILE;
    }
    return RC_SUCCESS;
}

RC GioSaveFileAdapter::cancel(HGIO gio)
{
    void *handle = nullptr;
    RC rc = GioQueryHandle(gio, &handle);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (QSaveFile *file = FileOf(handle)) {
        file->cancelWriting();
        // An uncommitted save file removes its temporary file when it is closed.
        delete file;
        // Cleared so that destroy does not delete the file a second time; a write, flush or commit
        // after this fails, and a second cancel does nothing and succeeds.
        static_cast<SaveFileHandle *>(handle)->file = nullptr;
    }
    return RC_SUCCESS;
}

QString GioSaveFileAdapter::errorString(HGIO gio)
{
    void *handle = nullptr;
    if (!gio || GioQueryHandle(gio, &handle) != RC_SUCCESS || !handle) return QString();
    return static_cast<SaveFileHandle *>(handle)->failure;
}

RC GioSaveFileAdapter::create(void **handle)
{
    SaveFileHandle *record = new (std::nothrow) SaveFileHandle;
    if (!record) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error allocating struct");
        return RC_OUT_OF_MEMORY;
    }
    *handle = record;
    return RC_SUCCESS;
}

RC GioSaveFileAdapter::destroy(void *handle)
{
    // Deleting an uncommitted save file discards its temporary file.
    delete FileOf(handle);
    // Comes second because the file pointer is read from this record.
    delete static_cast<SaveFileHandle *>(handle);
    return RC_SUCCESS;
}

RC GioSaveFileAdapter::open(void *handle, GIO_OPEN_FLAGS, HSTRING name)
{
    SaveFileHandle *record = static_cast<SaveFileHandle *>(handle);
    // Opening again on the same record drops the earlier save file with its uncommitted data; on
    // the first open this deletes null.
    delete record->file;
    record->file = new QSaveFile(QKorvanithString(name));
    if (!record->file->open(QIODevice::WriteOnly)) {
        // Copied out first, because the file object that holds the text is deleted below.
        record->failure = record->file->errorString();
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error opening temp save file for '%s': %s",
                   record->file->fileName().toUtf8().constData(), record->failure.toUtf8().constData());
        delete record->file;
        record->file = nullptr;
        REPORT_RC(RC_FILE_WRITE);
        return RC_FILE_WRITE;
    }
    return RC_SUCCESS;
}

// Closing never commits: only an explicit commit may replace the target.
RC GioSaveFileAdapter::close(void *)
{
    return RC_SUCCESS;
}

RC GioSaveFileAdapter::read(void *handle, void *buffer, size_t length, size_t *count)
{
    QSaveFile *file = FileOf(handle);
    // open uses WriteOnly, and QIODevice answers a read on such a device with -1, which ends as
    // RC_FILE_READ.
    const qint64 got = file ? file->read((char *)buffer, (qint64)length) : -1;
    if (got < 0) { REPORT_RC(RC_FILE_READ); return RC_FILE_READ; }
    if (count) *count = (size_t)got;
    return RC_SUCCESS;
}

RC GioSaveFileAdapter::write(void *handle, const void *data, size_t length)
{
    QSaveFile *file = FileOf(handle);
    errno = 0;
    const qint64 written = file ? file->write((const char *)data, (qint64)length) : -1;
    // A short write counts as a failure too, and the part already written is not retried. A
    // missing file gives -1, which differs from the length even when that is 0.
    if (written != (qint64)length) {
        NoteFailure(handle, file, errno);
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error writing to temp file");
        return RC_FILE_WRITE;
    }
    return RC_SUCCESS;
}

RC GioSaveFileAdapter::flush(void *handle)
{
    QSaveFile *file = FileOf(handle);
    errno = 0;
    if (!file || !file->flush()) {
        NoteFailure(handle, file, errno);
        REPORT_RC(RC_FILE_FLUSH);
        return RC_FILE_FLUSH;
    }
    return RC_SUCCESS;
}

RC GioSaveFileAdapter::seek(void *handle, int64 offset, int origin)
{
    // Only absolute offsets are passed on, as QSaveFile::seek takes nothing else.
    if (origin != GIO_SEEK_SET) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Relative seeking not supported");
        return RC_INVALID_PARAMETER;
    }
    QSaveFile *file = FileOf(handle);
    if (!file || !file->seek(offset)) { REPORT_RC(RC_FILE_SEEK); return RC_FILE_SEEK; }
    return RC_SUCCESS;
}

RC GioSaveFileAdapter::tell(void *handle, int64 *position)
{
    QSaveFile *file = FileOf(handle);
    if (!file) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }
    *position = file->pos();
    return RC_SUCCESS;
}
