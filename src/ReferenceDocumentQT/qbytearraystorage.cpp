/*
 * Connects QByteArray to the library's byte storages and streams through tables of functions. A
 * storage made here owns a QByteArray of its own and only reads from it, checking each range
 * first. A stream made here only appends, to a QByteArray that stays the caller's and must outlive
 * the stream; it is created without a target, which GioCreateForQByteArray fills in afterwards.
 */
#include "qbytearraystorage.h"

#include <cstring>
#include <limits>

#include "rc.h"

static const char TRACE_MODULE[] = "src/ReferenceDocumentQT/qbytearraystorage";

// ---------------------------------------------------------------- storage

static bool rangeWithin(const BYTEARRAYRANGE *range, uint64 size)
{
    // Subtracts rather than adds, so a huge position or length cannot wrap around. With size 10,
    // position 8 and length 3 fail because only 2 bytes are left, while position 10 and length 0
    // pass.
    return range->position <= size && range->length <= size - range->position;
}

static RC storageDestroy(void *state)
{
    delete static_cast<QByteArray *>(state);
    return RC_SUCCESS;
}

static RC storageSize(void *state, BYTEARRAYLENGTH *size)
{
    *size = (BYTEARRAYLENGTH) static_cast<QByteArray *>(state)->size();
    return RC_SUCCESS;
}

// Gives a pointer into the array itself, valid only while the storage keeps it. constData never
// detaches, so pointers given out earlier stay good.
static RC storageDirect(void *state, const BYTEARRAYRANGE *range, const uint8 **data)
{
    const QByteArray *bytes = static_cast<QByteArray *>(state);
    if (!rangeWithin(range, (uint64)bytes->size())) return RC_OUT_OF_RANGE;
    *data = (const uint8 *)bytes->constData() + range->position;
    return RC_SUCCESS;
}

static RC storageCopy(void *state, const BYTEARRAYRANGE *range, DYNAMIC_ARRAY *destination)
{
    const QByteArray *bytes = static_cast<QByteArray *>(state);
    if (!rangeWithin(range, (uint64)bytes->size())) RC_FAIL(RC_OUT_OF_RANGE);
    if (range->length == 0) return RC_SUCCESS;
    // With 100 bytes present and 20 to add, room for 120 is ensured and the copy starts at 100.
    // The count is raised last, so a failure here leaves the destination's content as it was.
    RC_CHECK(DynamicArrayEnsure(destination, destination->count + range->length));
    std::memcpy((uint8 *)destination->data + destination->count, bytes->constData() + range->position,
                range->length);
    destination->count += range->length;
    return RC_SUCCESS;
}

static RC storageWrite(void *state, const BYTEARRAYRANGE *range, HGIO gio)
{
    const QByteArray *bytes = static_cast<QByteArray *>(state);
    if (!rangeWithin(range, (uint64)bytes->size())) RC_FAIL(RC_OUT_OF_RANGE);
    RC_CHECK(GioWrite(gio, bytes->constData() + range->position, (size_t)range->length));
    return RC_SUCCESS;
}

static const BYTE_STORAGE_FUNCTIONS qbytearrayStorageFunctions = {storageDestroy, storageSize, storageDirect,
                                                                  storageCopy, storageWrite};

RC ByteStorageCreateFromQByteArray(HBYTESTORAGE *storage, const QByteArray &bytes)
{
    if (!storage) RC_FAIL(RC_INVALID_PARAMETER);
    // The copy shares its bytes with the original until one of them changes, so it costs little,
    // and later changes to the caller's array do not show in the storage.
    auto *state = new QByteArray(bytes);
    RC rc = ByteStorageCreate(storage, state, &qbytearrayStorageFunctions, BYTE_STORAGE_MEMORY);
    if (rc != RC_SUCCESS) {
        // Only a storage that was created takes the state over and deletes it through
        // storageDestroy.
        delete state;
        RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- stream

namespace {
struct AppendingStream {
    QByteArray *target = nullptr;
};
}  // namespace

static RC streamCreate(void **handle)
{
    *handle = new AppendingStream;
    return RC_SUCCESS;
}

static RC streamDestroy(void *handle)
{
    delete static_cast<AppendingStream *>(handle);
    return RC_SUCCESS;
}

static RC streamOpen(void *, GIO_OPEN_FLAGS, HSTRING)
{
    return RC_SUCCESS;
}

static RC streamClose(void *)
{
    return RC_SUCCESS;
}

static RC streamRead(void *, void *, size_t, size_t *)
{
    return RC_NOT_IMPLEMENTED;
}

static RC streamWrite(void *handle, const void *data, size_t length)
{
    QByteArray *target = static_cast<AppendingStream *>(handle)->target;
    if (!target) return RC_INVALID_PARAMETER;
    // Added up as uint64 before the cast to int, so the cast cannot cut the length. A total of
    // 2147483647 bytes still passes; one more is refused and nothing is appended.
    if ((uint64)target->size() + length > (uint64)std::numeric_limits<int>::max()) return RC_OUT_OF_MEMORY;
    target->append(static_cast<const char *>(data), (int)length);
    return RC_SUCCESS;
}

static RC streamSeek(void *, int64, int)
{
    return RC_NOT_IMPLEMENTED;
}

// Writes only append, so the size is also the position.
static RC streamTell(void *handle, int64 *position)
{
    QByteArray *target = static_cast<AppendingStream *>(handle)->target;
    *position = target ? target->size() : 0;
    return RC_SUCCESS;
}

static const GIO_FUNCTIONS appendingStreamFunctions = {streamCreate, streamDestroy, streamOpen, nullptr,
                                                       streamClose,  streamRead,    streamWrite, nullptr,
                                                       streamSeek,   streamTell};

RC GioCreateForQByteArray(HGIO *gio, QByteArray *target)
{
    if (!gio || !target) RC_FAIL(RC_INVALID_PARAMETER);
    RC_CHECK(GioCreate(gio, &appendingStreamFunctions));
    void *handle = nullptr;
    RC rc = GioQueryHandle(*gio, &handle);
    if (rc != RC_SUCCESS) {
        // The caller gets either a stream with its target set or a null handle, never one that is
        // half set up.
        GioDestroy(*gio);
        *gio = nullptr;
        RC_FAIL(rc);
    }
    static_cast<AppendingStream *>(handle)->target = target;
    return RC_SUCCESS;
}
