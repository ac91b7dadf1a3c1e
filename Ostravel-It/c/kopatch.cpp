// Patches: ordered edit operations over a byte array.
#include "kopatch.h"

#include <new>
#include <vector>

#include "kopatchbs.h"
#include "trace.h"

// Keeps an ordered list of insertions and deletions and replays them on a byte array. Operations
// come from the PatchAdd functions or from a patch file, for which the format table supplies a
// probe and a reader that appends to the patch. PatchApply then walks the list in order, and
// PatchForEachOperation shows it to a callback that reads the details through the
// PatchOperationQuery functions. Applying and reading share one progress callback, which can stop
// either. The patch is reference counted and owns its operations, so pointers handed out from them
// live no longer than the patch.
static const char TRACE_MODULE[] = "Ostravel-It/c/kopatch";

// The type decides which fields count: bytes for 1, array for 2, length for 3, while position
// serves all three. The initial type 0 is none of these, so it must be set before the operation
// joins a patch.
struct _PATCH_OPERATION
{
    PATCH_OPERATION_TYPE type = 0;
    BYTEARRAYPOS position = 0;
    std::vector<uint8> bytes;      // insert bytes
    // Holds a counted reference, which only ReleaseOperation gives back; a plain delete of the
    // record would leak it.
    HBYTEARRAY array = nullptr;    // insert byte array, referenced
    BYTEARRAYLENGTH length = 0;    // delete
};

struct _PATCH
{
    // Starts at 1 for the creator. It is changed without a lock, so holders on different threads
    // must not take or drop references at the same time.
    int32 references = 1;
    HLOG log = nullptr;
    std::vector<_PATCH_OPERATION *> operations;
    FNPATCHPROGRESS progress = nullptr;
    void *progressUserData = nullptr;
};

// Searched from the top, and the first format that recognises the stream wins. The entries of a
// row must follow the member order of PATCH_FORMAT.
static const PATCH_FORMAT patchFormats[] = {
    {"BsPatch", BsPatchProbe, BsPatchReaderCreate, BsPatchReaderDestroy, BsPatchRead, BsPatchQueryResultLength},
};

// Frees the record in every case, even when it returns an error, so the caller must not touch or
// release the operation again.
static RC ReleaseOperation(_PATCH_OPERATION *operation)
{
    RC rc = RC_SUCCESS;
    switch (operation->type)
    {
    case PATCH_OPERATION_INSERT_BYTES:
    case PATCH_OPERATION_DELETE:
        break;
    case PATCH_OPERATION_INSERT_BYTEARRAY:
        rc = ByteArrayDestroy(operation->array);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        break;
    default:
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "Unexpected diff operation: '%d'", (int)operation->type);
        rc = RC_INVALID_PARAMETER;
        REPORT_RC(rc);
        break;
    }
    delete operation;
    return rc;
}

RC PatchCreate(HPATCH *patch, HLOG log)
{
    if (patch == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    *patch = nullptr;
    _PATCH *created = new (std::nothrow) _PATCH;
    if (created == nullptr)
        RC_FAIL(RC_OUT_OF_MEMORY);
    if (log != nullptr)
    {
        HLOG reference;
        // The reference goes into a local first, so the patch gets a log to release only once the
        // reference exists. Until then a plain delete undoes everything.
        RC rc = LogCreateReference(&reference, log);
        if (rc != RC_SUCCESS)
        {
            delete created;
            RC_FAIL(rc);
        }
        created->log = reference;
    }
    *patch = created;
    return RC_SUCCESS;
}

RC PatchCreateReference(HPATCH *out, HPATCH patch)
{
    if (out == nullptr || patch == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    // Both handles name the same patch, so an operation or progress callback set through one is
    // seen through the other.
    patch->references++;
    *out = patch;
    return RC_SUCCESS;
}

RC PatchDestroy(HPATCH patch)
{
    if (patch == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    // With two holders the first call takes the count from 2 to 1 and stops here; the second
    // reaches 0 and goes on to release the contents.
    if (--patch->references > 0)
        return RC_SUCCESS;
    RC result = RC_SUCCESS;
    // A failure does not end the clean-up: the remaining operations, the log and the patch are
    // still released, and the first error is returned at the end. The handle is therefore dead
    // even when the last release reports an error.
    for (_PATCH_OPERATION *operation : patch->operations)
    {
        RC rc = ReleaseOperation(operation);
        if (rc != RC_SUCCESS && result == RC_SUCCESS)
            result = rc;
    }
    if (patch->log != nullptr)
    {
        RC rc = LogDestroy(patch->log);
        if (rc != RC_SUCCESS && result == RC_SUCCESS)
            result = rc;
    }
    delete patch;
    if (result != RC_SUCCESS)
        RC_FAIL(result);
    return RC_SUCCESS;
}

// The patch takes ownership only on success. On failure the list is unchanged and the caller still
// has to free the operation.
static RC Append(HPATCH patch, _PATCH_OPERATION *operation)
{
    try
    {
        patch->operations.push_back(operation);
    }
    catch (const std::bad_alloc &)
    {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC PatchAddInsertBytes(HPATCH patch, BYTEARRAYPOS position, const uint8 *bytes, uint64 count)
{
    if (patch == nullptr || (bytes == nullptr && count > 0))
        RC_FAIL(RC_INVALID_PARAMETER);
    if (count == 0)
        RC_FAIL(RC_OUT_OF_MEMORY);  // no block is made for nothing
    _PATCH_OPERATION *operation = new (std::nothrow) _PATCH_OPERATION;
    if (operation == nullptr)
        RC_FAIL(RC_OUT_OF_MEMORY);
    try
    {
        operation->bytes.assign(bytes, bytes + count);
    }
    catch (const std::bad_alloc &)
    {
        delete operation;
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    operation->type = PATCH_OPERATION_INSERT_BYTES;
    operation->position = position;
    RC rc = Append(patch, operation);
    if (rc != RC_SUCCESS)
    {
        delete operation;
        RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC PatchAddInsertByteArray(HPATCH patch, BYTEARRAYPOS position, HBYTEARRAY array)
{
    if (patch == nullptr || array == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    _PATCH_OPERATION *operation = new (std::nothrow) _PATCH_OPERATION;
    if (operation == nullptr)
        RC_FAIL(RC_OUT_OF_MEMORY);
    RC rc = ByteArrayCreateReference(&operation->array, array);
    if (rc != RC_SUCCESS)
    {
        delete operation;
        RC_FAIL(rc);
    }
    // Set before Append because ReleaseOperation picks its clean-up by type. From here on the
    // array reference is held, so the failure path below needs that function, while the one above
    // could simply delete.
    operation->type = PATCH_OPERATION_INSERT_BYTEARRAY;
    operation->position = position;
    rc = Append(patch, operation);
    if (rc != RC_SUCCESS)
    {
        ReleaseOperation(operation);
        RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC PatchAddDelete(HPATCH patch, BYTEARRAYPOS position, BYTEARRAYLENGTH length)
{
    if (patch == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    _PATCH_OPERATION *operation = new (std::nothrow) _PATCH_OPERATION;
    if (operation == nullptr)
        RC_FAIL(RC_OUT_OF_MEMORY);
    operation->type = PATCH_OPERATION_DELETE;
    operation->position = position;
    operation->length = length;
    RC rc = Append(patch, operation);
    if (rc != RC_SUCCESS)
    {
        delete operation;
        RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC PatchQueryOperationCount(HPATCH patch, uint64 *count)
{
    if (patch == nullptr || count == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    *count = patch->operations.size();
    return RC_SUCCESS;
}

RC PatchForEachOperation(HPATCH patch, FNPATCHOPERATION function, void *userData)
{
    if (patch == nullptr || function == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    // The callback must not add operations to this patch, since growing the vector would
    // invalidate the running iteration.
    for (const _PATCH_OPERATION *operation : patch->operations)
    {
        RC rc = function(operation, userData);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC PatchApply(HPATCH patch, HBYTEARRAY array)
{
    if (patch == nullptr || array == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    // The count is fixed before the first operation, so operations added by a progress callback
    // during the run are not applied and the percentages keep one divisor.
    const size_t count = patch->operations.size();
    for (size_t index = 0; index < count; index++)
    {
        const _PATCH_OPERATION *operation = patch->operations[index];
        RC rc;
        switch (operation->type)
        {
        case PATCH_OPERATION_INSERT_BYTES:
            rc = ByteArrayInsertBytes(array, operation->position, operation->bytes.data(),
                                      operation->bytes.size());
            break;
        case PATCH_OPERATION_INSERT_BYTEARRAY:
            rc = ByteArrayInsertByteArray(array, operation->position, operation->array);
            break;
        case PATCH_OPERATION_DELETE:
        {
            // The range refers to the array as it stands now. After an insertion of 3 bytes at 0,
            // a deletion at 5 of length 2 removes the bytes that were originally at 2 and 3.
            const BYTEARRAYRANGE range = {operation->position, operation->length};
            rc = ByteArrayDeleteRange(array, &range);
            break;
        }
        default:
            TraceHigh(NULL, TRACE_MODULE, __LINE__, "Unexpected diff operation: '%d'", (int)operation->type);
            rc = RC_INVALID_PARAMETER;
            break;
        }
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
        // The operation just applied counts as done, hence index + 1: four operations report 25,
        // 50, 75 and 100. An empty patch reports nothing.
        rc = PatchReportProgress(patch, 100.0 * (double)(index + 1) / (double)count);
        // The operation just applied stays applied too. A cancel at 100 percent still returns
        // RC_CANCELED, although the whole patch is in the array.
        if (rc != RC_SUCCESS)
            return rc;  // a cancel is no failure to trace
    }
    return RC_SUCCESS;
}

RC PatchSetProgressCallback(HPATCH patch, FNPATCHPROGRESS callback, void *userData)
{
    if (patch == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    patch->progress = callback;
    patch->progressUserData = userData;
    return RC_SUCCESS;
}

RC PatchReportProgress(HPATCH patch, double percent)
{
    if (patch == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (patch->progress == nullptr)
        return RC_SUCCESS;
    // Starts false, so a callback that ignores the flag lets the work go on. An error code from
    // the callback takes precedence over the flag.
    bool cancel = false;
    RC rc = patch->progress(patch->progressUserData, percent, &cancel);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return cancel ? RC_CANCELED : RC_SUCCESS;
}

// The format that recognises the stream, or null (RC 13 when the probe fails
// before it matched).
static const PATCH_FORMAT *RecognisingFormat(HGIO input)
{
    for (const PATCH_FORMAT &format : patchFormats)
    {
        // Reset for each format, so a probe that fails without setting it passes the search to the
        // next one. A probe that set it before failing still selects its format.
        bool recognised = false;
        RC rc = format.probe(input, &recognised);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);  // counts only if the signature had already matched
        if (recognised)
            return &format;
    }
    return nullptr;
}

// Runs work(format, reader) with a reader of the format that recognises the
// stream (RC 13 when none does) and destroys the reader after it (a failing
// destroy is traced); work's RC is the answer, reported by the caller.
template <typename Work>
static RC WithReader(HPATCH patch, HGIO input, Work work)
{
    const PATCH_FORMAT *format = RecognisingFormat(input);
    if (format == nullptr)
        RC_FAIL(RC_INVALID_FORMAT);
    void *reader = nullptr;
    RC rc = format->readerCreate(&reader, patch->log);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    // The result is held back so that the reader is destroyed whether work succeeded or not. Work
    // must report failure through its code, as an exception would skip the destroy.
    RC workRc = work(*format, reader);
    rc = format->readerDestroy(reader);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    return workRc;
}

RC PatchQueryResultLength(HPATCH patch, HGIO input, uint64 *length)
{
    if (patch == nullptr || input == nullptr || length == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    *length = 0;
    RC rc = WithReader(patch, input, [&](const PATCH_FORMAT &format, void *reader) {
        return format.resultLength(reader, input, length);
    });
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC PatchReadFromStream(HPATCH patch, HGIO input, HBYTEARRAY reference)
{
    if (patch == nullptr || input == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = WithReader(patch, input, [&](const PATCH_FORMAT &format, void *reader) {
        return format.read(reader, patch, input, reference);
    });
    // Tested before the general failure check, so that a cancel passed up from PatchReportProgress
    // through the format's read is not traced as an error.
    if (rc == RC_CANCELED)
        return rc;  // asked for, no failure
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC PatchOperationQueryType(const PATCH_OPERATION *operation, PATCH_OPERATION_TYPE *type)
{
    if (operation == nullptr || type == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    *type = operation->type;
    return RC_SUCCESS;
}

// Refuses an operation of another type, so query the type first. Each output may be null when it
// is not wanted.
RC PatchOperationQueryInsertBytes(const PATCH_OPERATION *operation, BYTEARRAYPOS *position,
                                  const uint8 **bytes, uint64 *count)
{
    if (operation == nullptr || operation->type != PATCH_OPERATION_INSERT_BYTES)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (position != nullptr)
        *position = operation->position;
    if (bytes != nullptr)
        *bytes = operation->bytes.data();
    if (count != nullptr)
        *count = operation->bytes.size();
    return RC_SUCCESS;
}

// A caller that needs the array after the patch is gone must take its own reference.
RC PatchOperationQueryInsertByteArray(const PATCH_OPERATION *operation, BYTEARRAYPOS *position,
                                      HBYTEARRAY *array)
{
    if (operation == nullptr || operation->type != PATCH_OPERATION_INSERT_BYTEARRAY)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (position != nullptr)
        *position = operation->position;
    if (array != nullptr)
        *array = operation->array;
    return RC_SUCCESS;
}

// The position counts in the array as left by the operations before this one, not in the original
// array.
RC PatchOperationQueryDelete(const PATCH_OPERATION *operation, BYTEARRAYPOS *position,
                             BYTEARRAYLENGTH *length)
{
    if (operation == nullptr || operation->type != PATCH_OPERATION_DELETE)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (position != nullptr)
        *position = operation->position;
    if (length != nullptr)
        *length = operation->length;
    return RC_SUCCESS;
}
