// bsdiff patch files: a 32-byte header and three bzip2 blocks (control
// triples, difference bytes, extra bytes).
#include "kopatchbs.h"

#include <bzlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "giomem.h"
#include "kogrammar.h"
#include "results.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/kopatchbs";

static const char SIGNATURE[] = "BSDIFF40";
static const size_t HEADER_SIZE = 32;
static const size_t READ_CHUNK = 1 << 16;
static const uint64 REFERENCE_WINDOW = 1 << 20;
// Inserted bytes go into an operation of their own whenever this many are
// pending, so that a long insertion is not held twice while it is copied.
static const size_t INSERT_PIECE = 16 << 20;

namespace {

struct Reader
{
    HLOG log = nullptr;
    HLOGSRC logSource = nullptr;  // attached to log
};

// The file format as a grammar, mapped over every patch read so that a
// malformed file is described in the log as any other file would be. The
// extra block may be missing (a patch that needs no extra bytes, which
// bspatch accepts), hence its minimum repeat count of 0.
const char BUILT_IN_GRAMMAR[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<rero version=\"1.9\">\n"
    "  <grammar name=\"BSDIFF patch grammar\" start=\"id:17\" fileextension=\"bsdiff\">\n"
    "    <description>Grammar for BSDIFF patches</description>\n"
    "    <structure name=\"BSDIFF file\" id=\"17\" encoding=\"ISO_8859-1:1987\" endian=\"little\" signed=\"no\">\n"
    "      <structure name=\"Header\" id=\"23\">\n"
    "        <string name=\"Identifier\" id=\"19\" fillcolor=\"FF84FF\" type=\"fixed-length\" length=\"8\""
    " encoding=\"ISO_8859-3:1988\"/>\n"
    "        <number name=\"CtrlBlockLength\" id=\"20\" fillcolor=\"7980FF\" type=\"integer\" length=\"8\"/>\n"
    "        <number name=\"DiffBlockLength\" id=\"21\" fillcolor=\"72FA78\" type=\"integer\" length=\"8\"/>\n"
    "        <number name=\"NewFileLength\" id=\"22\" fillcolor=\"FF7D78\" type=\"integer\" length=\"8\"/>\n"
    "      </structure>\n"
    "      <binary name=\"ControlBlock\" id=\"25\" fillcolor=\"FFD478\" length=\"CtrlBlockLength\"/>\n"
    "      <binary name=\"DiffBlock\" id=\"26\" fillcolor=\"D4FB78\" length=\"DiffBlockLength\"/>\n"
    "      <binary name=\"ExtraBlock\" id=\"27\" fillcolor=\"75D5FF\" length=\"remaining\" repeatmin=\"0\"/>\n"
    "    </structure>\n"
    "  </grammar>\n"
    "</rero>\n";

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
        // The bytes deleted so far go before this piece; later ones follow it.
        if (inserted.size() >= INSERT_PIECE)
            RC_CHECK(Flush());
        return RC_SUCCESS;
    }
};

// Progress through the patch's callback, reported as the patched file grows
// by a read chunk; a cancel ends the decoding.
struct Progress
{
    HPATCH patch = nullptr;
    uint64 total = 0;  // the new file's length
    uint64 done = 0;

    RC Advance(uint64 count)
    {
        done += count;
        return PatchReportProgress(patch, total == 0 ? 100.0 : 100.0 * (double)done / (double)total);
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
        if (rc == RC_SUCCESS)
            rc = LogSrcCreate(&created->logSource);
        if (rc == RC_SUCCESS)
            rc = LogAttachSrc(log, created->logSource);
        if (rc != RC_SUCCESS)
        {
            BsPatchReaderDestroy(created);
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
    RC rc = RC_SUCCESS;
    if (self->logSource != nullptr)
    {
        if (self->log != nullptr)
            rc = LogDetachSrc(self->log, self->logSource);
        RC destroyed = LogSrcDestroy(self->logSource);
        if (rc == RC_SUCCESS)
            rc = destroyed;
    }
    if (self->log != nullptr)
    {
        RC destroyed = LogDestroy(self->log);
        if (rc == RC_SUCCESS)
            rc = destroyed;
    }
    delete self;
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

// Maps the built-in grammar over the file; the mapping's messages go to the
// reader's log. A file the grammar cannot read answers RC 13 (the mapper's
// own code, if any, is traced).
static RC MapFile(Reader *self, const std::vector<uint8> &file)
{
    HGIO grammarText = nullptr;
    HGRAMMAR grammar = nullptr;
    HPARSINGRESULTS results = nullptr;
    HBYTESTORAGE storage = nullptr;
    HBYTEARRAY array = nullptr;
    MAPPING_RUNTIME_DATA *mapper = nullptr;
    bool failed = false;
    RC rc = GioCreateMemory(&grammarText);
    if (rc == RC_SUCCESS)
        rc = GioAppendMemoryData(grammarText, BUILT_IN_GRAMMAR, sizeof BUILT_IN_GRAMMAR - 1);
    if (rc == RC_SUCCESS)
        rc = GioOpen(grammarText, GIO_OPEN_READ, nullptr);
    if (rc == RC_SUCCESS)
        rc = GrammarCreate(&grammar, nullptr, 0, "Read BS Patch");
    if (rc == RC_SUCCESS)
        rc = GrammarReadFromGio(grammar, nullptr, grammarText, self->log);
    if (rc == RC_SUCCESS)
        rc = ResultsCreate(&results);
    if (rc == RC_SUCCESS)
        rc = ByteStorageCreateFromMemory(&storage, file.data(), file.size(), false);
    if (rc == RC_SUCCESS)
        rc = ByteArrayCreate(&array);
    if (rc == RC_SUCCESS)
        rc = ByteArrayAppend(array, storage);
    if (rc == RC_SUCCESS)
        rc = StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, array, self->logSource);
    if (rc == RC_SUCCESS)
        rc = StructureMapperProcessFile(mapper, results, &failed, nullptr);
    // Cut short at the results' memory bound (the log says so), the file
    // was not checked whole.
    bool stopped = false;
    if (rc == RC_SUCCESS)
        rc = StructureMapperQueryMemoryBoundReached(mapper, &stopped);
    if (stopped)
        failed = true;
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    if (mapper != nullptr && StructureMapperDestroy(mapper) != RC_SUCCESS)
        REPORT_DESTROY("mapper", "StructureMapperDestroy");
    if (array != nullptr && ByteArrayDestroy(array) != RC_SUCCESS)
        REPORT_DESTROY("array", "ByteArrayDestroy");
    if (storage != nullptr && ByteStorageDestroy(storage) != RC_SUCCESS)
        REPORT_DESTROY("storage", "ByteStorageDestroy");
    if (results != nullptr && ResultsDestroy(results) != RC_SUCCESS)
        REPORT_DESTROY("results", "ResultsDestroy");
    if (grammar != nullptr && GrammarDestroy(grammar, nullptr) != RC_SUCCESS)
        REPORT_DESTROY("grammar", "GrammarDestroy");
    if (grammarText != nullptr && GioDestroy(grammarText) != RC_SUCCESS)
        REPORT_DESTROY("grammar text", "GioDestroy");
    if (rc != RC_SUCCESS || failed)
        RC_FAIL(RC_INVALID_FORMAT);
    return RC_SUCCESS;
}

// The file from the stream's position to its end. The stream's size decides
// how much is read (a file stream reports its end as a read failure), never
// how much is allocated up front.
static RC ReadWhole(HGIO input, std::vector<uint8> &file)
{
    int64 size = 0, position = 0;
    RC_CHECK(GioQuerySize(input, &size));
    RC_CHECK(GioTell(input, &position));
    uint64 left = size > position ? (uint64)(size - position) : 0;
    uint8 buffer[READ_CHUNK];
    while (left > 0)
    {
        size_t count = 0;
        RC_CHECK(GioRead(input, buffer, (size_t)std::min<uint64>(left, sizeof buffer), &count));
        if (count == 0)
            break;
        try
        {
            file.insert(file.end(), buffer, buffer + count);
        }
        catch (const std::bad_alloc &)
        {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        left -= count;
    }
    return RC_SUCCESS;
}

// The user's side of a refused file, in the reader's log.
static void SayRefused(Reader *self)
{
    if (self->logSource != nullptr)
        LogSrcMessage(self->logSource, 0, nullptr, "BSDIFF", 13, SEVERITY_ERROR,
                      "The bsdiff patch is inconsistent or its blocks are damaged; it cannot be applied");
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
static RC AddDifference(Builder *builder, Progress &progress, BlockStream &diffStream, HBYTEVIEW view,
                        uint64 referenceSize, int64 oldPosition, uint64 count, uint64 &tail)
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
            RC rc = progress.Advance(piece);
            if (rc != RC_SUCCESS)
                return rc;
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
        RC rc = progress.Advance(piece);
        if (rc != RC_SUCCESS)
            return rc;
    }
    return RC_SUCCESS;
}

static RC AddExtra(Builder *builder, Progress &progress, BlockStream &extraStream, uint64 count)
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
        RC rc = progress.Advance(piece);
        if (rc != RC_SUCCESS)
            return rc;
    }
    return RC_SUCCESS;
}

// A header length with its sign bit set, a negative zero included. The
// lengths are counts: bsdiff never sets that bit on them, and the built-in
// grammar maps them as unsigned numbers, which would make a negative zero a
// length of 2^63 bytes there while the decoding read 0.
static bool SignBitSet(const uint8 *number)
{
    return (number[7] & 0x80) != 0;
}

// The three lengths of the header at bytes (HEADER_SIZE of them), checked
// against the fileSize bytes of the whole file.
static RC CheckHeader(const uint8 *bytes, uint64 fileSize, int64 *controlLength, int64 *diffLength,
                      int64 *newSize)
{
    if (fileSize < HEADER_SIZE)
        return Refuse("header cut short, bytes", (int64)fileSize);
    *controlLength = ReadOffset(bytes + 8);
    *diffLength = ReadOffset(bytes + 16);
    *newSize = ReadOffset(bytes + 24);
    const uint64 blocksSize = fileSize - HEADER_SIZE;
    if (SignBitSet(bytes + 8) || (uint64)*controlLength > blocksSize)
        return Refuse("control block length", *controlLength);
    if (SignBitSet(bytes + 16) || (uint64)*diffLength > blocksSize - (uint64)*controlLength)
        return Refuse("difference block length", *diffLength);
    if (SignBitSet(bytes + 24))
        return Refuse("new file length", *newSize);
    return RC_SUCCESS;
}

// Decodes the whole file; with a builder, records the operations.
static RC Decode(const std::vector<uint8> &file, HPATCH patch, Builder *builder, HBYTEVIEW view,
                 uint64 referenceSize)
{
    int64 controlLength = 0, diffLength = 0, newSize = 0;
    RC rc = CheckHeader(file.data(), file.size(), &controlLength, &diffLength, &newSize);
    if (rc != RC_SUCCESS)
        return rc;
    const uint64 blocksSize = file.size() - HEADER_SIZE;
    Progress progress;
    progress.patch = patch;
    progress.total = (uint64)newSize;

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
        rc = controlStream.Read(triple, sizeof triple);
        if (rc != RC_SUCCESS)
            return Refuse("control block ends before the new file, at", newPosition);
        const int64 diffCount = ReadOffset(triple);
        const int64 extraCount = ReadOffset(triple + 8);
        const int64 seek = ReadOffset(triple + 16);
        if (diffCount < 0 || diffCount > newSize - newPosition || diffCount >= LIMIT)
            return Refuse("difference count", diffCount);
        if (oldPosition + diffCount >= LIMIT)
            return Refuse("reference position", oldPosition);
        rc = AddDifference(builder, progress, diffStream, view, referenceSize, oldPosition, (uint64)diffCount, tail);
        if (rc != RC_SUCCESS)
            return rc;
        newPosition += diffCount;
        oldPosition += diffCount;
        if (extraCount < 0 || extraCount > newSize - newPosition)
            return Refuse("extra count", extraCount);
        rc = AddExtra(builder, progress, extraStream, (uint64)extraCount);
        if (rc != RC_SUCCESS)
            return rc;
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
    Reader *self = static_cast<Reader *>(reader);
    std::vector<uint8> file;
    RC_CHECK(ReadWhole(input, file));
    if (file.size() < 8 || memcmp(file.data(), SIGNATURE, 8) != 0)
        RC_FAIL(RC_INVALID_FORMAT);
    RC_CHECK(MapFile(self, file));

    HBYTEVIEW view = nullptr;
    BYTEARRAYLENGTH referenceSize = 0;
    HPATCH built = nullptr;
    RC rc = RC_SUCCESS;
    if (reference == nullptr)
    {
        rc = Decode(file, patch, nullptr, nullptr, 0);
    }
    else
    {
        rc = ByteViewCreate(&view, reference);
        if (rc == RC_SUCCESS)
            rc = ByteViewQueryLength(view, &referenceSize);
        if (rc == RC_SUCCESS)
            rc = PatchCreate(&built, nullptr);
        if (rc == RC_SUCCESS)
        {
            // Built apart and copied over, so that a failure leaves the patch unchanged.
            Builder builder;
            builder.patch = built;
            rc = Decode(file, patch, &builder, view, referenceSize);
            if (rc == RC_SUCCESS)
                rc = PatchForEachOperation(built, CopyOperation, patch);
        }
    }
    if (built != nullptr)
        PatchDestroy(built);
    if (view != nullptr)
        ByteViewDestroy(view);
    if (rc == RC_INVALID_FORMAT)
        SayRefused(self);
    if (rc == RC_CANCELED)
        return rc;
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    return RC_SUCCESS;
}

RC BsPatchQueryResultLength(void *reader, HGIO input, uint64 *length)
{
    if (reader == nullptr || input == nullptr || length == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    *length = 0;
    Reader *self = static_cast<Reader *>(reader);
    int64 start = 0, size = 0;
    RC_CHECK(GioTell(input, &start));
    RC_CHECK(GioQuerySize(input, &size));
    uint8 header[HEADER_SIZE];
    size_t count = 0;
    // A file stream reports its end as a read failure: the count tells.
    GioRead(input, header, sizeof header, &count);
    RC_CHECK(GioSeek(input, start, 0));
    const uint64 fileSize = size > start ? (uint64)(size - start) : 0;
    int64 controlLength = 0, diffLength = 0, newSize = 0;
    RC rc = count >= 8 && memcmp(header, SIGNATURE, 8) == 0 ? RC_SUCCESS : RC_INVALID_FORMAT;
    if (rc == RC_SUCCESS)
        rc = CheckHeader(header, count < HEADER_SIZE ? count : fileSize, &controlLength, &diffLength, &newSize);
    if (rc != RC_SUCCESS)
    {
        SayRefused(self);
        RC_FAIL(rc);
    }
    *length = (uint64)newSize;
    return RC_SUCCESS;
}
