// bsdiff patch files: a 32-byte header and three bzip2 blocks (control
// triples, difference bytes, extra bytes).
#include "kopatchbs.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/kopatchbs";

static const char SIGNATURE[] = "BSDIFF40";
static const size_t HEADER_SIZE = 32;
static const size_t READ_CHUNK = 1 << 16;
static const uint64 REFERENCE_WINDOW = 1 << 20;

namespace {

struct Reader
{
    HLOG log = nullptr;
};

// A bzip2 stream decompressed on demand from one block of the patch, so that
// no length from the file decides an allocation.
struct BlockStream
{
    bz_stream stream;
    bool open = false;
    bool ended = false;
    const uint8 *input = nullptr;
    uint64 inputLeft = 0;

    RC Open(const uint8 *block, uint64 length)
    {
        memset(&stream, 0, sizeof stream);
        int bz = BZ2_bzDecompressInit(&stream, 0, 0);
        if (bz != BZ_OK)
            RC_FAIL(bz == BZ_MEM_ERROR ? RC_OUT_OF_MEMORY : RC_INVALID_FORMAT);
        open = true;
        input = block;
        inputLeft = length;
        return RC_SUCCESS;
    }

    ~BlockStream()
    {
        if (open)
            BZ2_bzDecompressEnd(&stream);
    }

    // Exactly count bytes, or RC 13 when the block ends first or is corrupt.
    RC Read(uint8 *out, size_t count)
    {
        stream.next_out = reinterpret_cast<char *>(out);
        stream.avail_out = (unsigned)count;  // callers ask for at most READ_CHUNK
        while (stream.avail_out > 0)
        {
            if (ended)
                RC_FAIL(RC_INVALID_FORMAT);
            if (stream.avail_in == 0)
            {
                if (inputLeft == 0)
                    RC_FAIL(RC_INVALID_FORMAT);
                const uint64 piece = std::min<uint64>(inputLeft, 1u << 30);
                stream.next_in = const_cast<char *>(reinterpret_cast<const char *>(input));
                stream.avail_in = (unsigned)piece;
                input += piece;
                inputLeft -= piece;
            }
            int bz = BZ2_bzDecompress(&stream);
            if (bz == BZ_STREAM_END)
                ended = true;
            else if (bz == BZ_MEM_ERROR)
                RC_FAIL(RC_OUT_OF_MEMORY);
            else if (bz != BZ_OK)
                RC_FAIL(RC_INVALID_FORMAT);
        }
        return RC_SUCCESS;
    }
};

// The operations being built, with the pending change at the write position:
// deleteCount bytes removed there and inserted put in their place.
struct Builder
{
    HPATCH patch;
    uint64 position = 0;  // bytes of the patched file produced so far
    uint64 pendingStart = 0;
    uint64 deleteCount = 0;
    std::vector<uint8> inserted;

    RC Flush()
    {
        if (deleteCount > 0)
            RC_CHECK(PatchAddDelete(patch, pendingStart, deleteCount));
        if (!inserted.empty())
            RC_CHECK(PatchAddInsertBytes(patch, pendingStart, inserted.data(), inserted.size()));
        deleteCount = 0;
        inserted.clear();
        pendingStart = position;
        return RC_SUCCESS;
    }

    RC Keep()
    {
        if (deleteCount > 0 || !inserted.empty())
            RC_CHECK(Flush());
        position++;
        pendingStart = position;
        return RC_SUCCESS;
    }

    RC Put(uint8 value, bool replacesReference)
    {
        try
        {
            inserted.push_back(value);
        }
        catch (const std::bad_alloc &)
        {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        if (replacesReference)
            deleteCount++;
        position++;
        return RC_SUCCESS;
    }
};

}  // namespace

// The format's numbers: 8 bytes little-endian, magnitude in 63 bits, sign in the top bit.
static int64 ReadOffset(const uint8 *bytes)
{
    uint64 magnitude = bytes[7] & 0x7F;
    for (int i = 6; i >= 0; i--)
        magnitude = (magnitude << 8) | bytes[i];
    return (bytes[7] & 0x80) ? -(int64)magnitude : (int64)magnitude;
}

RC BsPatchProbe(HGIO input, bool *recognised)
{
    if (input == nullptr || recognised == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    *recognised = false;
    int64 start;
    RC_CHECK(GioTell(input, &start));
    char bytes[8];
    size_t count = 0;
    RC_CHECK(GioRead(input, bytes, sizeof bytes, &count));
    *recognised = count == sizeof bytes && memcmp(bytes, SIGNATURE, sizeof bytes) == 0;
    RC_CHECK(GioSeek(input, start, 0));
    return RC_SUCCESS;
}

RC BsPatchReaderCreate(void **reader, HLOG log)
{
    if (reader == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    *reader = nullptr;
    Reader *created = new (std::nothrow) Reader;
    if (created == nullptr)
        RC_FAIL(RC_OUT_OF_MEMORY);
    if (log != nullptr)
    {
        RC rc = LogCreateReference(&created->log, log);
        if (rc != RC_SUCCESS)
        {
            delete created;
            RC_FAIL(rc);
        }
    }
    *reader = created;
    return RC_SUCCESS;
}

RC BsPatchReaderDestroy(void *reader)
{
    if (reader == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    Reader *self = static_cast<Reader *>(reader);
    RC rc = self->log != nullptr ? LogDestroy(self->log) : RC_SUCCESS;
    delete self;
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

static RC ReadWhole(HGIO input, std::vector<uint8> &file)
{
    uint8 buffer[READ_CHUNK];
    for (;;)
    {
        size_t count = 0;
        RC_CHECK(GioRead(input, buffer, sizeof buffer, &count));
        if (count == 0)
            return RC_SUCCESS;
        try
        {
            file.insert(file.end(), buffer, buffer + count);
        }
        catch (const std::bad_alloc &)
        {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
    }
}

static RC Refuse(const char *what, int64 value)
{
    TraceHigh(NULL, TRACE_MODULE, __LINE__, "bsdiff patch refused: %s (%lld)", what, (long long)value);
    RC_FAIL(RC_INVALID_FORMAT);
}

// The difference bytes of one control triple: count bytes added to the
// reference from oldPosition on (reference bytes outside the reference count
// as 0, as bspatch does). Where the reference byte at tail is the one used,
// an unchanged byte is kept and a changed one replaces it.
static RC AddDifference(Builder *builder, BlockStream &diffStream, HBYTEVIEW view, uint64 referenceSize,
                        int64 oldPosition, uint64 count, uint64 &tail)
{
    if (builder != nullptr && oldPosition >= 0 && (uint64)oldPosition > tail)
    {
        // Reference bytes jumped over forward are deleted.
        const uint64 skipped = std::min<uint64>((uint64)oldPosition, referenceSize) - tail;
        builder->deleteCount += skipped;
        tail += skipped;
    }
    uint8 diff[READ_CHUNK];
    const uint8 *window = nullptr;
    uint64 windowStart = 0, windowLength = 0;
    uint64 done = 0;
    while (done < count)
    {
        const size_t piece = (size_t)std::min<uint64>(count - done, sizeof diff);
        RC_CHECK(diffStream.Read(diff, piece));
        if (builder == nullptr)
        {
            done += piece;
            continue;
        }
        for (size_t i = 0; i < piece; i++, done++)
        {
            // oldPosition + done cannot overflow: both were checked against 2^62.
            const int64 at = oldPosition + (int64)done;
            uint8 value = diff[i];
            const bool inside = at >= 0 && (uint64)at < referenceSize;
            if (inside)
            {
                if (!((uint64)at >= windowStart && (uint64)at < windowStart + windowLength))
                {
                    windowStart = (uint64)at;
                    windowLength = std::min<uint64>(REFERENCE_WINDOW, referenceSize - windowStart);
                    const BYTEARRAYRANGE range = {windowStart, windowLength};
                    RC rc = ByteViewAccess(view, &range, &window);
                    if (rc != RC_SUCCESS)
                    {
                        windowLength = 0;
                        RC_FAIL(rc);
                    }
                }
                value = (uint8)(value + window[at - windowStart]);
            }
            if (inside && (uint64)at == tail)
            {
                tail++;
                if (diff[i] == 0)
                    RC_CHECK(builder->Keep());
                else
                    RC_CHECK(builder->Put(value, true));
            }
            else
                RC_CHECK(builder->Put(value, false));
        }
    }
    return RC_SUCCESS;
}

static RC AddExtra(Builder *builder, BlockStream &extraStream, uint64 count)
{
    uint8 extra[READ_CHUNK];
    uint64 done = 0;
    while (done < count)
    {
        const size_t piece = (size_t)std::min<uint64>(count - done, sizeof extra);
        RC_CHECK(extraStream.Read(extra, piece));
        if (builder != nullptr)
            for (size_t i = 0; i < piece; i++)
                RC_CHECK(builder->Put(extra[i], false));
        done += piece;
    }
    return RC_SUCCESS;
}

// Decodes the whole file; with a builder, records the operations.
static RC Decode(const std::vector<uint8> &file, Builder *builder, HBYTEVIEW view, uint64 referenceSize)
{
    if (file.size() < HEADER_SIZE)
        return Refuse("header cut short, bytes", (int64)file.size());
    const int64 controlLength = ReadOffset(&file[8]);
    const int64 diffLength = ReadOffset(&file[16]);
    const int64 newSize = ReadOffset(&file[24]);
    const uint64 blocksSize = file.size() - HEADER_SIZE;
    if (controlLength < 0 || (uint64)controlLength > blocksSize)
        return Refuse("control block length", controlLength);
    if (diffLength < 0 || (uint64)diffLength > blocksSize - (uint64)controlLength)
        return Refuse("difference block length", diffLength);
    if (newSize < 0)
        return Refuse("new file length", newSize);

    const uint8 *blocks = file.data() + HEADER_SIZE;
    BlockStream controlStream, diffStream, extraStream;
    RC_CHECK(controlStream.Open(blocks, (uint64)controlLength));
    RC_CHECK(diffStream.Open(blocks + controlLength, (uint64)diffLength));
    RC_CHECK(extraStream.Open(blocks + controlLength + diffLength,
                              blocksSize - (uint64)controlLength - (uint64)diffLength));

    // Offsets stay within +-2^62 so that adding two of them cannot overflow.
    const int64 LIMIT = (int64)1 << 62;
    int64 newPosition = 0, oldPosition = 0;
    uint64 tail = 0;  // first reference byte not yet used in place
    while (newPosition < newSize)
    {
        uint8 triple[24];
        RC rc = controlStream.Read(triple, sizeof triple);
        if (rc != RC_SUCCESS)
            return Refuse("control block ends before the new file, at", newPosition);
        const int64 diffCount = ReadOffset(triple);
        const int64 extraCount = ReadOffset(triple + 8);
        const int64 seek = ReadOffset(triple + 16);
        if (diffCount < 0 || diffCount > newSize - newPosition || diffCount >= LIMIT)
            return Refuse("difference count", diffCount);
        if (oldPosition + diffCount >= LIMIT)
            return Refuse("reference position", oldPosition);
        RC_CHECK(AddDifference(builder, diffStream, view, referenceSize, oldPosition, (uint64)diffCount, tail));
        newPosition += diffCount;
        oldPosition += diffCount;
        if (extraCount < 0 || extraCount > newSize - newPosition)
            return Refuse("extra count", extraCount);
        RC_CHECK(AddExtra(builder, extraStream, (uint64)extraCount));
        newPosition += extraCount;
        if (seek <= -LIMIT || seek >= LIMIT || oldPosition + seek <= -LIMIT || oldPosition + seek >= LIMIT)
            return Refuse("reference offset", seek);
        oldPosition += seek;
    }
    if (builder != nullptr)
    {
        builder->deleteCount += referenceSize - tail;
        RC_CHECK(builder->Flush());
    }
    return RC_SUCCESS;
}

static RC CopyOperation(const PATCH_OPERATION *operation, void *userData)
{
    HPATCH patch = static_cast<HPATCH>(userData);
    PATCH_OPERATION_TYPE type;
    RC_CHECK(PatchOperationQueryType(operation, &type));
    BYTEARRAYPOS position;
    if (type == PATCH_OPERATION_DELETE)
    {
        BYTEARRAYLENGTH length;
        RC_CHECK(PatchOperationQueryDelete(operation, &position, &length));
        RC_CHECK(PatchAddDelete(patch, position, length));
    }
    else
    {
        const uint8 *bytes;
        uint64 count;
        RC_CHECK(PatchOperationQueryInsertBytes(operation, &position, &bytes, &count));
        RC_CHECK(PatchAddInsertBytes(patch, position, bytes, count));
    }
    return RC_SUCCESS;
}

RC BsPatchRead(void *reader, HPATCH patch, HGIO input, HBYTEARRAY reference)
{
    if (reader == nullptr || patch == nullptr || input == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    std::vector<uint8> file;
    RC_CHECK(ReadWhole(input, file));
    if (file.size() < 8 || memcmp(file.data(), SIGNATURE, 8) != 0)
        RC_FAIL(RC_INVALID_FORMAT);
    if (reference == nullptr)
    {
        RC_CHECK(Decode(file, nullptr, nullptr, 0));
        return RC_SUCCESS;
    }

    HBYTEVIEW view;
    RC_CHECK(ByteViewCreate(&view, reference));
    BYTEARRAYLENGTH referenceSize = 0;
    HPATCH built = nullptr;
    RC rc = ByteViewQueryLength(view, &referenceSize);
    if (rc == RC_SUCCESS)
        rc = PatchCreate(&built, nullptr);
    if (rc == RC_SUCCESS)
    {
        // Built apart and copied over, so that a failure leaves the patch unchanged.
        Builder builder;
        builder.patch = built;
        rc = Decode(file, &builder, view, referenceSize);
        if (rc == RC_SUCCESS)
            rc = PatchForEachOperation(built, CopyOperation, patch);
    }
    if (built != nullptr)
        PatchDestroy(built);
    ByteViewDestroy(view);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}
