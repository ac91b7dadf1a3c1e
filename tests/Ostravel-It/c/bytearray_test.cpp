/*
 * Tests the byte array, a sequence of pieces that point into shared storages, together with the
 * views that read it. Helpers build an array from bytes or a file, read it back through a view and
 * record its change callbacks. Many tests compare raw pointers with a known block, which shows
 * whether a range lies in one piece or had to be gathered. Others compare the array with a plain
 * vector or a running checksum that goes through the same edits. Arrays, views, storages and
 * streams are plain handles that each test destroys itself.
 */
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bytearray.h"
#include "fileutil.h"
#include "giofile.h"
#include "giomem.h"
#include "sem.h"
#include "trace.h"

namespace {

typedef std::vector<uint8> Bytes;

// A private folder under TMPDIR, removed with everything in it.
class TempFolder
{
  public:
    TempFolder()
    {
        // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp writes its own letters over
        // the six X in the string itself, so path_ then holds the real name.
        const char *tmp = getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bytearrayXXXXXX";
        if (!mkdtemp(&path_[0]))
            path_.clear();
    }
    ~TempFolder()
    {
        // Only the names handed out by File are unlinked, and rmdir removes nothing but an empty
        // folder. A test that creates a file here must therefore get its path from File, or the
        // folder stays behind.
        for (const std::string &file : files_)
            unlink(file.c_str());
        rmdir(path_.c_str());
    }
    const std::string &Path() const { return path_; }
    // Notes the path for removal and returns a copy of it; the file itself is made by the caller.
    // Unlinking a name that was never created does no harm.
    std::string File(const char *name)
    {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

  private:
    std::string path_;
    std::vector<std::string> files_;
};

// Returns void because the ASSERT macros need that. A failed one leaves only this helper, and the
// calling test runs on with the failure recorded.
void WriteFile(const std::string &path, const Bytes &bytes)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    // The data is written as one item of the full size, so success counts 1; with no bytes fwrite
    // would return 0 and the check would fail.
    if (!bytes.empty())
    {
        ASSERT_EQ(1u, fwrite(bytes.data(), bytes.size(), 1, file));
    }
    fclose(file);
}

// The caller owns the opened stream and ends it with GioDestroy.
HGIO OpenRead(const std::string &path)
{
    HGIO gio = nullptr;
    EXPECT_EQ(RC_SUCCESS, GioCreateFile(&gio));
    EXPECT_EQ(RC_SUCCESS, GioOpenFile(gio, GIO_OPEN_READ, path.c_str()));
    return gio;
}

// A byte array over one file storage of the file at path.
HBYTEARRAY ArrayOverFile(const std::string &path)
{
    HGIO gio = OpenRead(path);
    HBYTESTORAGE storage = nullptr;
    HBYTEARRAY array = nullptr;
    EXPECT_EQ(RC_SUCCESS, ByteStorageCreateFromFile(&storage, gio));
    EXPECT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
    EXPECT_EQ(RC_SUCCESS, ByteArrayAppend(array, storage));
    // The handles are given up here while the array goes on reading the file through them: the
    // array keeps the storage alive and the storage keeps the stream.
    ByteStorageDestroy(storage);
    GioDestroy(gio);
    return array;
}

HBYTEARRAY ArrayOf(const Bytes &bytes)
{
    HBYTEARRAY array = nullptr;
    EXPECT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
    // An empty vector may have a null data pointer, which the insertion refuses, so an empty array
    // is left as created.
    if (!bytes.empty())
    {
        EXPECT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()));
    }
    return array;
}

Bytes Contents(HBYTEARRAY array)
{
    BYTEARRAYLENGTH length = 0;
    ByteArrayQueryLength(array, &length);
    // A view refuses a range of length 0, so an empty array is answered without one.
    if (length == 0)
        return Bytes();
    HBYTEVIEW view = nullptr;
    EXPECT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
    const uint8 *data = nullptr;
    BYTEARRAYRANGE range = {0, length};
    EXPECT_EQ(RC_SUCCESS, ByteViewAccess(view, &range, &data));
    // The bytes are copied out before the view goes, since data may point into the view's own
    // buffer.
    Bytes bytes(data, data + length);
    ByteViewDestroy(view);
    return bytes;
}

// Makes an array with room for the bytes and then sets count by hand, because DynamicArrayEnsure
// takes care of the capacity. The caller releases it.
DYNAMIC_ARRAY ArrayHolding(const Bytes &bytes)
{
    DYNAMIC_ARRAY array;
    DynamicArrayInit(&array, 1);
    DynamicArrayEnsure(&array, bytes.size());
    memcpy(array.data, bytes.data(), bytes.size());
    array.count = bytes.size();
    return array;
}

// A memory storage over a block we know, so that direct pointers show which
// piece a range lies in.
struct KnownStorage
{
    HBYTESTORAGE storage = nullptr;
    uint8 *block = nullptr;
    explicit KnownStorage(const Bytes &bytes)
    {
        block = (uint8 *)MemoryAlloc(bytes.size());
        memcpy(block, bytes.data(), bytes.size());
        // With true the storage works on this very block and takes it over, so the destructor
        // destroys the storage and does not free block. With a copy the pointer comparisons in the
        // tests could not hold.
        EXPECT_EQ(RC_SUCCESS, ByteStorageCreateFromMemory(&storage, block, bytes.size(), true));
    }
    ~KnownStorage() { ByteStorageDestroy(storage); }
};

// Returns the address the view gives for a range. Inside one memory piece that is a place in the
// storage's block; across pieces it is the view's gather buffer. After an edit the tests ask again
// instead of keeping the old pointer.
const uint8 *Pointer(HBYTEVIEW view, BYTEARRAYPOS position, BYTEARRAYLENGTH length)
{
    BYTEARRAYRANGE range = {position, length};
    const uint8 *data = nullptr;
    EXPECT_EQ(RC_SUCCESS, ByteViewAccess(view, &range, &data));
    return data;
}

// Records every notification.
struct Event
{
    bool before;
    BYTEARRAY_CHANGE change;
    BYTEARRAY_OPERATION operation;
    bool hasRange;
    BYTEARRAYRANGE range;
    // Two events without a range are equal whatever their range fields hold.
    bool operator==(const Event &o) const
    {
        return before == o.before && change == o.change && operation == o.operation && hasRange == o.hasRange &&
               (!hasRange || (range.position == o.range.position && range.length == o.range.length));
    }
};

struct Recorder
{
    std::vector<Event> events;
    // Counted from 0 since events was last cleared; -1 lets every callback succeed.
    int failAt = -1;  // index of the event whose callback fails
    RC failWith = RC_INVALID_CONTEXT;
    static RC Callback(struct _BYTEARRAY *, void *userData, bool before, BYTEARRAY_CHANGE change,
                       BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE *range)
    {
        Recorder *self = (Recorder *)userData;
        // The event is stored before the failure is decided, so a refused step also shows up in
        // the list. The range is copied, and a null one is kept as hasRange false.
        self->events.push_back({before, change, operation, range != nullptr, range ? *range : BYTEARRAYRANGE{0, 0}});
        return (int)self->events.size() - 1 == self->failAt ? self->failWith : RC_SUCCESS;
    }
};

// An expected event with a range. In the lists below the change is written as a number: 7 for a
// fill edit, 9 for a cut, 10 for a paste, 1 for the replacing calls and 0 for a step outside an
// edit. The operation is 1 for the edit itself, 2 for an insertion and 3 for a deletion.
Event E(bool before, BYTEARRAY_CHANGE change, BYTEARRAY_OPERATION operation, BYTEARRAYPOS p, BYTEARRAYLENGTH n)
{
    return {before, change, operation, true, {p, n}};
}

// Writes one line an event for failure messages, such as "B c7 o1 (1,1)" for the start of a fill
// edit at 1 of length 1. An event without a range prints as (0,0).
std::string Describe(const std::vector<Event> &events)
{
    std::string text;
    for (const Event &e : events)
        text += std::string(e.before ? "B" : "A") + " c" + std::to_string(e.change) + " o" +
                std::to_string(e.operation) + " (" + std::to_string(e.range.position) + "," +
                std::to_string(e.range.length) + ")\n";
    return text;
}

// ---------------------------------------------------------------- piece table

TEST(PieceTable, InsertSplitsAndDeletingTheInsertionRestoresOnePiece)
{
    KnownStorage file(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    HBYTEARRAY array = nullptr;
    ASSERT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
    ASSERT_EQ(RC_SUCCESS, ByteArrayAppend(array, file.storage));
    const uint8 inserted[] = {0xA, 0xB, 0xC};
    ASSERT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, 2, inserted, 3));
    EXPECT_EQ((Bytes{0, 1, 0xA, 0xB, 0xC, 2, 3, 4, 5, 6, 7, 8, 9}), Contents(array));

    HBYTEVIEW view = nullptr;
    ASSERT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
    EXPECT_EQ(file.block, Pointer(view, 0, 2));      // F offset 0 length 2 at 0
    EXPECT_EQ(file.block + 2, Pointer(view, 5, 8));  // F offset 2 length 8 at 5
    EXPECT_NE(file.block + 1, Pointer(view, 1, 2));  // crosses into the memory piece

    BYTEARRAYRANGE range = {2, 3};
    ASSERT_EQ(RC_SUCCESS, ByteArrayDeleteRange(array, &range));
    // The first two and the last eight bytes touch in the storage, 0 to 1 and 2 to 9. Only when
    // they are joined into one piece again can all ten come back as a direct pointer; two pieces
    // would be gathered into another buffer. The view was made before the deletion and still sees
    // it.
    EXPECT_EQ(file.block, Pointer(view, 0, 10));  // one piece again
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}

TEST(PieceTable, ReinsertingADeletedRangeJoinsThePiecesAgain)
{
    KnownStorage file(Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    HBYTEARRAY array = nullptr;
    ASSERT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
    ASSERT_EQ(RC_SUCCESS, ByteArrayAppend(array, file.storage));
    BYTEARRAYRANGE range = {3, 2};
    HBYTEARRAY cut = nullptr;
    // The cut is an array of its own over the same storage: it refers to bytes 3 and 4 there and
    // outlives their deletion from the first array.
    ASSERT_EQ(RC_SUCCESS, ByteArrayCreateFromRange(&cut, &range, array));
    ASSERT_EQ(RC_SUCCESS, ByteArrayDeleteRange(array, &range));
    EXPECT_EQ((Bytes{0, 1, 2, 5, 6, 7, 8, 9}), Contents(array));

    HBYTEVIEW view = nullptr;
    ASSERT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
    EXPECT_EQ(file.block, Pointer(view, 0, 3));
    // Position 3 now lies at offset 5 of the storage, since the deletion only changed which parts
    // the pieces cover.
    EXPECT_EQ(file.block + 5, Pointer(view, 3, 5));

    // The piece put back covers offsets 3 to 4 and touches its neighbours on both sides, 0 to 2
    // and 5 to 9. It must join with both, or the ten bytes would not be one direct pointer.
    ASSERT_EQ(RC_SUCCESS, ByteArrayInsertByteArray(array, 3, cut));
    EXPECT_EQ(file.block, Pointer(view, 0, 10));

    range = {0, 10};
    ASSERT_EQ(RC_SUCCESS, ByteArrayDeleteRange(array, &range));
    // Starts at 99 so that the 0 read afterwards must have been written by the call.
    BYTEARRAYLENGTH length = 99;
    ByteArrayQueryLength(array, &length);
    EXPECT_EQ(0u, length);
    ByteViewDestroy(view);
    ByteArrayDestroy(cut);
    ByteArrayDestroy(array);
}

TEST(PieceTable, MatchesAReferenceModelUnderRandomEdits)
{
    TempFolder folder;
    Bytes base(5000);
    // Since 7 is odd, the values repeat only after 256 bytes, so a piece with a wrong offset shows
    // up as wrong content.
    for (size_t i = 0; i < base.size(); i++)
        base[i] = (uint8)(i * 7 + 3);
    const std::string path = folder.File("base.bin");
    WriteFile(path, base);
    HBYTEARRAY array = ArrayOverFile(path);
    Bytes model = base;
    // A fixed seed makes each run perform the same edits, so a failing round number can be run
    // again.
    std::mt19937 random(42);
    for (int round = 0; round < 600; round++)
    {
        SCOPED_TRACE(round);
        // Kinds 0 and 1 both insert, so insertions are twice as likely as each other edit. A kind
        // whose length condition is not met does nothing in that round.
        const int kind = (int)(random() % 5);
        const uint64 length = model.size();
        if (kind <= 1)
        {
            // The + 1 allows a position equal to the length, which appends.
            const uint64 at = random() % (length + 1);
            Bytes fresh(1 + random() % 20);
            for (uint8 &b : fresh)
                b = (uint8)random();
            ASSERT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, at, fresh.data(), fresh.size()));
            model.insert(model.begin() + (ptrdiff_t)at, fresh.begin(), fresh.end());
        }
        else if (kind == 2 && length > 0)
        {
            const uint64 at = random() % length;
            // The length is cut at the end because a range reaching beyond it is refused: at 4990
            // of 5000 bytes at most 10 are deleted.
            BYTEARRAYRANGE range = {at, std::min<uint64>(1 + random() % 300, length - at)};
            ASSERT_EQ(RC_SUCCESS, ByteArrayDeleteRange(array, &range));
            model.erase(model.begin() + (ptrdiff_t)at, model.begin() + (ptrdiff_t)(at + range.length));
        }
        else if (kind == 3 && length > 0)
        {
            const uint64 at = random() % length;
            BYTEARRAYRANGE range = {at, std::min<uint64>(1 + random() % 50, length - at)};
            const uint8 pattern[] = {(uint8)random(), (uint8)random(), (uint8)random()};
            ASSERT_EQ(RC_SUCCESS, ByteArrayFillRange(array, &range, pattern, 1 + random() % 3));
            HBYTEVIEW check = nullptr;
            ByteViewCreate(&check, array);
            // The model takes the filled bytes from the array itself, so this branch shows that a
            // fill keeps the length and leaves its surroundings alone. The repeated pattern is
            // checked with fixed values in the Edits tests.
            const uint8 *data = Pointer(check, at, range.length);
            std::copy(data, data + range.length, model.begin() + (ptrdiff_t)at);
            ByteViewDestroy(check);
        }
        else if (kind == 4 && length > 10)
        {
            // Cut and paste elsewhere: shares storages.
            const uint64 at = random() % (length - 10);
            // The start is at most length - 11 and the size at most 10, so the range needs no
            // cutting at the end.
            BYTEARRAYRANGE range = {at, 1 + random() % 10};
            HBYTEARRAY cut = nullptr;
            ASSERT_EQ(RC_SUCCESS, ByteArrayCreateFromRange(&cut, &range, array));
            ASSERT_EQ(RC_SUCCESS, ByteArrayDeleteRange(array, &range));
            Bytes moved(model.begin() + (ptrdiff_t)at, model.begin() + (ptrdiff_t)(at + range.length));
            model.erase(model.begin() + (ptrdiff_t)at, model.begin() + (ptrdiff_t)(at + range.length));
            // The target is drawn after the bytes are gone from the model, so it fits the
            // shortened array, its end included.
            const uint64 to = random() % (model.size() + 1);
            ASSERT_EQ(RC_SUCCESS, ByteArrayInsertByteArray(array, to, cut));
            model.insert(model.begin() + (ptrdiff_t)to, moved.begin(), moved.end());
            ByteArrayDestroy(cut);
        }
        // Reading the whole array each round would be slow, so the contents are compared every
        // 25th round and after the last. A mismatch may thus come from any edit since the previous
        // comparison.
        if (round % 25 == 0 || round == 599)
        {
            ASSERT_EQ(model, Contents(array));
        }
    }
    ByteArrayDestroy(array);
}

TEST(PieceTable, EmptyStorageAddsNothingAndBadRangesChangeNothing)
{
    HBYTEARRAY array = ArrayOf(Bytes{1, 2, 3, 4, 5});
    Recorder recorder;
    ASSERT_EQ(RC_SUCCESS, ByteArrayAddChangeCallback(array, Recorder::Callback, &recorder));
    // A valid address, so that in the "no array" case the missing array is the only thing wrong.
    uint8 none = 0;
    HBYTESTORAGE empty = nullptr;
    ASSERT_EQ(RC_SUCCESS, ByteStorageCreateFromMemory(&empty, (uint8 *)MemoryAlloc(1), 0, true));
    recorder.events.clear();

    const uint8 pattern[] = {0x41, 0x42};
    // The array has 5 bytes. This range starts inside and ends at 6, the next one starts at 6,
    // past the end; fills answer the two with different codes.
    BYTEARRAYRANGE beyond = {3, 3};
    BYTEARRAYRANGE past = {6, 1};
    BYTEARRAYRANGE whole = {0, 5};
    DYNAMIC_ARRAY two = ArrayHolding(Bytes{1, 2});
    // Here positions count bits: 36 + 8 = 44, while the array has 40.
    BYTEARRAYRANGE bitsOver = {36, 8};
    struct Case
    {
        const char *what;
        RC rc;
        std::function<RC()> call;
    };
    // The calls are stored and run one at a time below. Each must give its code, keep the five
    // bytes and send no event, which shows that the parameters are judged before the callbacks
    // hear of an edit.
    const Case cases[] = {
        {"delete beyond the end", RC_INVALID_PARAMETER, [&] { return ByteArrayDeleteRange(array, &beyond); }},
        {"insert past the length", RC_OUT_OF_RANGE, [&] { return ByteArrayInsertBytes(array, 6, pattern, 2); }},
        {"fill reaching beyond", RC_INVALID_PARAMETER, [&] { return ByteArrayFillRange(array, &beyond, pattern, 2); }},
        {"fill past the end", RC_OUT_OF_RANGE, [&] { return ByteArrayFillRange(array, &past, pattern, 2); }},
        {"fill with empty pattern", RC_INVALID_PARAMETER, [&] { return ByteArrayFillRange(array, &whole, pattern, 0); }},
        {"replace beyond", RC_INVALID_PARAMETER, [&] { return ByteArrayReplaceRange(array, &beyond, &two); }},
        {"replace with too few bytes", RC_INVALID_PARAMETER, [&] { return ByteArrayReplaceRange(array, &whole, &two); }},
        {"bits over the end", RC_OUT_OF_RANGE, [&] { return ByteArrayReplaceBits(array, &bitsOver, &two); }},
        {"no bytes", RC_INVALID_PARAMETER, [&] { return ByteArrayInsertBytes(array, 0, nullptr, 1); }},
        {"no array", RC_INVALID_PARAMETER, [&] { return ByteArrayInsertBytes(nullptr, 0, &none, 1); }},
        {"integer wider than 64 bits", RC_OUT_OF_RANGE,
         [&] { BYTEARRAYRANGE r = {0, 72}; return ByteArrayWriteUnsignedInt(array, &r, 1, ENDIAN_TYPE_BIG); }},
        {"integer of no bits", RC_BUFFER_TOO_SMALL,
         [&] { BYTEARRAYRANGE r = {0, 0}; return ByteArrayWriteUnsignedInt(array, &r, 1, ENDIAN_TYPE_BIG); }},
        {"integer in no byte order", RC_INVALID_PARAMETER,
         [&] { BYTEARRAYRANGE r = {0, 8}; return ByteArrayWriteUnsignedInt(array, &r, 1, ENDIAN_TYPE_DYNAMIC); }},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.rc, c.call());
        EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), Contents(array));
        EXPECT_TRUE(recorder.events.empty()) << Describe(recorder.events);
    }
    // Appending an empty storage is a step of length 0 and keeps the content.
    ASSERT_EQ(RC_SUCCESS, ByteArrayAppend(array, empty));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5}), Contents(array));
    DynamicArrayRelease(&two);
    ByteStorageDestroy(empty);
    ByteArrayDestroy(array);
}

TEST(PieceTable, NullHandlesAreInvalidParameters)
{
    HBYTEARRAY array = nullptr;
    HBYTEVIEW view = nullptr;
    HBYTESTORAGE storage = nullptr;
    BYTEARRAYLENGTH length = 0;
    BYTEARRAYRANGE range = {0, 1};
    const uint8 *data = nullptr;
    bool found = false;
    // The calls run in the order listed, and a failure reports its index in this list. Keep
    // entries independent of each other, since the handles stay null throughout.
    const RC results[] = {
        ByteArrayCreate(nullptr),
        ByteArrayCreateReference(&array, nullptr),
        ByteArrayDestroy(nullptr),
        ByteArrayQueryLength(nullptr, &length),
        ByteArraySetLog(nullptr, nullptr),
        ByteArrayStartEditing(nullptr, BYTEARRAY_CHANGE_FILL, nullptr),
        ByteArrayRemoveChangeCallback(nullptr, nullptr, nullptr),
        ByteArrayDeleteRange(nullptr, &range),
        ByteArrayAppend(nullptr, nullptr),
        ByteArrayWriteToGio(nullptr, nullptr),
        ByteViewCreate(&view, nullptr),
        ByteViewAccess(nullptr, &range, &data),
        ByteViewFind(nullptr, nullptr, &range, &found),
        ByteViewQueryLength(nullptr, &length),
        ByteStorageCreateFromFile(&storage, nullptr),
        ByteStorageDestroy(nullptr),
        ByteStorageLock(nullptr),
    };
    for (size_t i = 0; i < sizeof results / sizeof results[0]; i++)
    {
        SCOPED_TRACE(i);
        EXPECT_EQ(RC_INVALID_PARAMETER, results[i]);
    }
}

// ---------------------------------------------------------------- edits

TEST(Edits, FillReplaceAndIntegerWrites)
{
    struct Case
    {
        const char *what;
        Bytes start;
        std::function<RC(HBYTEARRAY)> edit;
        Bytes expected;
    };
    // Fills and ReplaceRange count bytes, while ReplaceBits and the integer writes count bits from
    // the top of the first byte. In 12 34 the bits 4 to 11 are 2 and 3, so AB turns them into 1A
    // B4. The value ABC in 12 bits gives AB C0 big-endian; little-endian its bytes are BC 0A,
    // whose low 12 bits C0A are stored as C0 A0. For the signed case -2 is FFFE, which between the
    // outer nibbles F and F reads FF FF EF.
    const Case cases[] = {
        {"fill with a two-byte pattern", {1, 2, 3, 4, 5},
         [](HBYTEARRAY a) { BYTEARRAYRANGE r = {0, 5}; const uint8 p[] = {0x41, 0x42}; return ByteArrayFillRange(a, &r, p, 2); },
         {0x41, 0x42, 0x41, 0x42, 0x41}},
        {"fill starting at the end appends", {1, 2},
         [](HBYTEARRAY a) { BYTEARRAYRANGE r = {2, 3}; const uint8 p[] = {9}; return ByteArrayFillRange(a, &r, p, 1); },
         {1, 2, 9, 9, 9}},
        {"replace bits across a byte boundary", {0x12, 0x34},
         [](HBYTEARRAY a) { BYTEARRAYRANGE r = {4, 8}; DYNAMIC_ARRAY b = ArrayHolding({0xAB}); RC rc = ByteArrayReplaceBits(a, &r, &b); DynamicArrayRelease(&b); return rc; },
         {0x1A, 0xB4}},
        {"replace whole bytes", {1, 2, 3, 4},
         [](HBYTEARRAY a) { BYTEARRAYRANGE r = {8, 16}; DYNAMIC_ARRAY b = ArrayHolding({7, 8}); RC rc = ByteArrayReplaceBits(a, &r, &b); DynamicArrayRelease(&b); return rc; },
         {1, 7, 8, 4}},
        {"replace range", {1, 2, 3, 4},
         [](HBYTEARRAY a) { BYTEARRAYRANGE r = {1, 2}; DYNAMIC_ARRAY b = ArrayHolding({7, 8, 9}); RC rc = ByteArrayReplaceRange(a, &r, &b); DynamicArrayRelease(&b); return rc; },
         {1, 7, 8, 4}},
        {"12-bit integer big-endian", {0, 0},
         [](HBYTEARRAY a) { BYTEARRAYRANGE r = {0, 12}; return ByteArrayWriteUnsignedInt(a, &r, 0xABC, ENDIAN_TYPE_BIG); },
         {0xAB, 0xC0}},
        {"12-bit integer little-endian", {0, 0},
         [](HBYTEARRAY a) { BYTEARRAYRANGE r = {0, 12}; return ByteArrayWriteUnsignedInt(a, &r, 0xABC, ENDIAN_TYPE_LITTLE); },
         {0xC0, 0xA0}},
        {"signed integer keeps the low bits", {0xFF, 0xFF, 0xFF},
         [](HBYTEARRAY a) { BYTEARRAYRANGE r = {4, 16}; return ByteArrayWriteSignedInt(a, &r, -2, ENDIAN_TYPE_BIG); },
         {0xFF, 0xFF, 0xEF}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        HBYTEARRAY array = ArrayOf(c.start);
        EXPECT_EQ(RC_SUCCESS, c.edit(array));
        EXPECT_EQ(c.expected, Contents(array));
        ByteArrayDestroy(array);
    }
}

TEST(Edits, CallbacksHearEveryStepInOrder)
{
    HBYTEARRAY array = ArrayOf(Bytes{0x12, 0x34, 0x56});
    Recorder recorder;
    ASSERT_EQ(RC_SUCCESS, ByteArrayAddChangeCallback(array, Recorder::Callback, &recorder));

    BYTEARRAYRANGE edit = {1, 1};
    ASSERT_EQ(RC_SUCCESS, ByteArrayStartEditing(array, BYTEARRAY_CHANGE_FILL, &edit));
    BYTEARRAYRANGE fill = {1, 1};
    const uint8 pattern[] = {0};
    ASSERT_EQ(RC_SUCCESS, ByteArrayFillRange(array, &fill, pattern, 1));
    ASSERT_EQ(RC_SUCCESS, ByteArrayEndEditing(array));
    // A fill is a deletion followed by an insertion of the same range, each heard before and
    // after. Both lie between the two events of the edit and carry its change, 7.
    std::vector<Event> expected = {
        E(true, 7, 1, 1, 1),  E(true, 7, 3, 1, 1), E(false, 7, 3, 1, 1),
        E(true, 7, 2, 1, 1),  E(false, 7, 2, 1, 1), E(false, 7, 1, 1, 1),
    };
    EXPECT_EQ(expected, recorder.events) << Describe(recorder.events);

    recorder.events.clear();
    BYTEARRAYRANGE bits = {4, 8};
    DYNAMIC_ARRAY ab = ArrayHolding({0xAB});
    ASSERT_EQ(RC_SUCCESS, ByteArrayReplaceBits(array, &bits, &ab));
    // Bits 4 to 11 touch bytes 0 and 1, so the events name the byte range (0,2). No edit was open,
    // so the call opens and closes one of its own around its two steps.
    expected = {E(true, 1, 1, 0, 2), E(true, 1, 3, 0, 2), E(false, 1, 3, 0, 2),
                E(true, 1, 2, 0, 2), E(false, 1, 2, 0, 2), E(false, 1, 1, 0, 2)};
    EXPECT_EQ(expected, recorder.events) << Describe(recorder.events);
    DynamicArrayRelease(&ab);

    // An edit without a range is announced without one and ends over the
    // whole array; edits do not nest; steps outside an edit report change 0.
    recorder.events.clear();
    ASSERT_EQ(RC_SUCCESS, ByteArrayStartEditing(array, BYTEARRAY_CHANGE_PASTE, nullptr));
    ASSERT_EQ(RC_SUCCESS, ByteArrayStartEditing(array, BYTEARRAY_CHANGE_CUT, &edit));
    ASSERT_EQ(RC_SUCCESS, ByteArrayEndEditing(array));
    ASSERT_EQ(RC_SUCCESS, ByteArrayEndEditing(array));
    ASSERT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, 0, pattern, 1));
    // The second start takes the place of the first, and the first end closes it as the cut. The
    // second end finds no edit open and reports change 0 with range (0,0).
    expected = {{true, 10, 1, false, {0, 0}}, E(true, 9, 1, 1, 1), E(false, 9, 1, 1, 1),
                E(false, 0, 1, 0, 0),         E(true, 0, 2, 0, 1), E(false, 0, 2, 0, 1)};
    EXPECT_EQ(expected, recorder.events) << Describe(recorder.events);

    // Notifications off: the content changes silently.
    recorder.events.clear();
    ASSERT_EQ(RC_SUCCESS, ByteArraySetNotifications(array, false));
    ASSERT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, 0, pattern, 1));
    EXPECT_TRUE(recorder.events.empty());
    ASSERT_EQ(RC_SUCCESS, ByteArraySetNotifications(array, true));

    // Registered twice, removed once: still called once per step side.
    ASSERT_EQ(RC_SUCCESS, ByteArrayAddChangeCallback(array, Recorder::Callback, &recorder));
    ASSERT_EQ(RC_SUCCESS, ByteArrayRemoveChangeCallback(array, Recorder::Callback, &recorder));
    ASSERT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, 0, pattern, 1));
    // One insertion is heard before and after, so one remaining registration gives 2 events; with
    // both still there it would be 4, with none 0.
    EXPECT_EQ(2u, recorder.events.size());
    ByteArrayDestroy(array);
}

TEST(Edits, AFailureHalfwayLeavesTheArrayAsItWas)
{
    // The callback refuses the insertion step after the deletion went
    // through: the bytes come back, and the callbacks hear them come back
    // and the edit end.
    HBYTEARRAY array = ArrayOf(Bytes{1, 2, 3, 4});
    Recorder recorder;
    ASSERT_EQ(RC_SUCCESS, ByteArrayAddChangeCallback(array, Recorder::Callback, &recorder));
    recorder.failAt = 3;  // edit, delete before, delete after, insert before
    BYTEARRAYRANGE range = {1, 2};
    DYNAMIC_ARRAY bytes = ArrayHolding({8, 9});
    // The caller gets the callback's own code back unchanged.
    EXPECT_EQ(RC_INVALID_CONTEXT, ByteArrayReplaceRange(array, &range, &bytes));
    EXPECT_EQ((Bytes{1, 2, 3, 4}), Contents(array));
    // The fourth event is the insertion that was refused. The next two are the old bytes going
    // back in, which the recorder lets pass because only index 3 fails, and the last one ends the
    // edit.
    const std::vector<Event> expected = {
        E(true, 1, 1, 1, 2),  E(true, 1, 3, 1, 2), E(false, 1, 3, 1, 2), E(true, 1, 2, 1, 2),
        E(true, 1, 2, 1, 2),  E(false, 1, 2, 1, 2), E(false, 1, 1, 1, 2),
    };
    EXPECT_EQ(expected, recorder.events) << Describe(recorder.events);
    DynamicArrayRelease(&bytes);

    // A fill that removed whole pieces before failing gets them back.
    HBYTEARRAY pieces = ArrayOf(Bytes{1, 2});
    const uint8 middle[] = {3, 4}, last[] = {5, 6};
    ByteArrayInsertBytes(pieces, 2, middle, 2);
    ByteArrayInsertBytes(pieces, 4, last, 2);
    Recorder fillRecorder;
    ASSERT_EQ(RC_SUCCESS, ByteArrayAddChangeCallback(pieces, Recorder::Callback, &fillRecorder));
    fillRecorder.failAt = 2;  // delete before, delete after, insert before
    BYTEARRAYRANGE over = {1, 4};
    const uint8 zero[] = {0};
    EXPECT_EQ(RC_INVALID_CONTEXT, ByteArrayFillRange(pieces, &over, zero, 1));
    EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6}), Contents(pieces));
    // Unlike ReplaceRange, a fill outside an edit opens none: there is no operation 1, and each
    // step reports change 0.
    const std::vector<Event> fillExpected = {
        E(true, 0, 3, 1, 4), E(false, 0, 3, 1, 4), E(true, 0, 2, 1, 4), E(true, 0, 2, 1, 4), E(false, 0, 2, 1, 4),
    };
    EXPECT_EQ(fillExpected, fillRecorder.events) << Describe(fillRecorder.events);
    fillRecorder.failAt = -1;
    ASSERT_EQ(RC_SUCCESS, ByteArrayFillRange(pieces, &over, zero, 1));  // and the table still works
    EXPECT_EQ((Bytes{1, 0, 0, 0, 0, 6}), Contents(pieces));
    ByteArrayDestroy(pieces);

    // A storage read error stops the edit before anything changes.
    TempFolder folder;
    const std::string path = folder.File("shrinks.bin");
    WriteFile(path, Bytes(200000, 0x5A));
    HBYTEARRAY file = ArrayOverFile(path);
    Recorder fileRecorder;
    ASSERT_EQ(RC_SUCCESS, ByteArrayAddChangeCallback(file, Recorder::Callback, &fileRecorder));
    ASSERT_EQ(0, truncate(path.c_str(), 100000));
    // The range is the lower half of byte 150000, which the shortened file no longer has.
    // Replacing half a byte means reading the other half first, so the read fails before a
    // callback is called.
    BYTEARRAYRANGE bits = {150000 * 8 + 4, 4};
    DYNAMIC_ARRAY one = ArrayHolding({0x0F});
    EXPECT_EQ(RC_FILE_READ, ByteArrayReplaceBits(file, &bits, &one));
    EXPECT_TRUE(fileRecorder.events.empty());
    BYTEARRAYLENGTH length = 0;
    ByteArrayQueryLength(file, &length);
    // The array keeps the length it had when the file was added, even though the file has shrunk.
    EXPECT_EQ(200000u, length);
    DynamicArrayRelease(&one);
    ByteArrayDestroy(file);
    ByteArrayDestroy(array);
}

TEST(Edits, StartPositionStack)
{
    HBYTEARRAY array = ArrayOf(Bytes{});
    // An unlikely start value, so the 0 of an empty stack must come from the call.
    BYTEARRAYPOS top = 99;
    EXPECT_EQ(RC_SUCCESS, ByteArrayPopStartPosition(array));  // empty: traced, no failure
    EXPECT_EQ(RC_SUCCESS, ByteArrayQueryStartPosition(array, &top));
    EXPECT_EQ(0u, top);
    ASSERT_EQ(RC_SUCCESS, ByteArrayPushStartPosition(array, 64));
    ASSERT_EQ(RC_SUCCESS, ByteArrayPushStartPosition(array, 128));
    ByteArrayQueryStartPosition(array, &top);
    EXPECT_EQ(128u, top);
    ASSERT_EQ(RC_SUCCESS, ByteArrayPopStartPosition(array));
    ByteArrayQueryStartPosition(array, &top);
    EXPECT_EQ(64u, top);
    // Clearing the array drops the remaining start position 64 as well, which is why the top reads
    // 0 again.
    ByteArrayClear(array);
    ByteArrayQueryStartPosition(array, &top);
    EXPECT_EQ(0u, top);
    ByteArrayDestroy(array);
}

// ---------------------------------------------------------------- storages

TEST(Storages, MemoryCopyRangesAndEmptyCopies)
{
    HBYTESTORAGE storage = nullptr;
    const uint8 none = 0;
    // Copying no bytes fails as out of memory, whereas taking over a block with size 0, a few
    // lines down, succeeds and gives an empty storage.
    EXPECT_EQ(RC_OUT_OF_MEMORY, ByteStorageCreateFromMemory(&storage, &none, 0, false));
    EXPECT_EQ(RC_INVALID_PARAMETER, ByteStorageCreateFromMemory(&storage, nullptr, 1, false));
    uint8 *block = (uint8 *)MemoryAlloc(1);
    ASSERT_EQ(RC_SUCCESS, ByteStorageCreateFromMemory(&storage, block, 0, true));
    ByteStorageDestroy(storage);

    const Bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    HBYTEARRAY array = ArrayOf(ten);
    HBYTEVIEW view = nullptr;
    ByteViewCreate(&view, array);
    DYNAMIC_ARRAY copy;
    DynamicArrayInit(&copy, 1);
    // The range ends at 12 in an array of 10 bytes. The next one, (6,4), ends exactly at 10 and is
    // accepted.
    BYTEARRAYRANGE range = {8, 4};
    EXPECT_EQ(RC_OUT_OF_RANGE, ByteViewCopyToArray(view, &range, &copy));
    range = {6, 4};
    ASSERT_EQ(RC_SUCCESS, ByteViewCopyToArray(view, &range, &copy));
    EXPECT_EQ((Bytes{6, 7, 8, 9}), Bytes((uint8 *)copy.data, (uint8 *)copy.data + copy.count));
    DynamicArrayRelease(&copy);
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}

TEST(Storages, MappedFileGivesDirectPointersAndItsSizeAtCreation)
{
    TempFolder folder;
    const std::string path = folder.File("mapped.bin");
    WriteFile(path, Bytes{1, 2, 3, 4, 5, 6});
    HBYTESTORAGE storage = nullptr;
    // Modes 1 to 3 are accepted and 4 is refused. The next call shows that a missing file is a
    // different error, found when its size is asked.
    EXPECT_EQ(RC_INVALID_PARAMETER, ByteStorageCreateFromMappedFile(&storage, path.c_str(), 4));
    EXPECT_EQ(RC_STAT_ERROR, ByteStorageCreateFromMappedFile(&storage, (path + "x").c_str(), 1));
    for (int mode : {1, 2, 3})
    {
        SCOPED_TRACE(mode);
        ASSERT_EQ(RC_SUCCESS, ByteStorageCreateFromMappedFile(&storage, path.c_str(), mode));
        BYTE_STORAGE_TYPE type = -1;
        ByteStorageQueryType(storage, &type);
        EXPECT_EQ(BYTE_STORAGE_MAPPED_FILE, type);
        HBYTEARRAY array = nullptr;
        ByteArrayCreate(&array);
        ASSERT_EQ(RC_SUCCESS, ByteArrayAppend(array, storage));
        EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6}), Contents(array));
        ByteArrayDestroy(array);
        ASSERT_EQ(RC_SUCCESS, ByteStorageDestroy(storage));
    }
    ASSERT_EQ(RC_SUCCESS, ByteStorageCreateFromMappedFile(&storage, path.c_str(), 1));
    // The file has 6 bytes, so this makes it longer, up to 100. The storage must still report the
    // 6 it found when it was created.
    ASSERT_EQ(0, truncate(path.c_str(), 100));
    BYTEARRAYLENGTH size = 0;
    ByteStorageQuerySize(storage, &size);
    EXPECT_EQ(6u, size);
    ByteStorageDestroy(storage);
}

// Collects trace lines.
struct TraceLines
{
    std::vector<std::string> lines;
    static RC Collect(void *userData, const char *format, va_list arguments)
    {
        char text[1024];
        // Longer lines are cut to 1023 characters, and vsnprintf ends the text with a zero either
        // way.
        vsnprintf(text, sizeof text, format, arguments);
        ((TraceLines *)userData)->lines.push_back(text);
        return RC_SUCCESS;
    }
    // Looks for a part of a line, so a test need not know what the trace puts around the message.
    bool Has(const std::string &part) const
    {
        for (const std::string &line : lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
};

TEST(Storages, FileThatShrankFailsForTheMissingBytes)
{
    TraceLines trace;
    TRACE_PARAMS params = {nullptr, TRACE_FATAL, TraceLines::Collect, &trace};
    ASSERT_EQ(RC_SUCCESS, TraceInit(nullptr, &params));
    TempFolder folder;
    const std::string path = folder.File("shrinks.bin");
    Bytes bytes(200000);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8)i;
    WriteFile(path, bytes);
    HBYTEARRAY array = ArrayOverFile(path);
    HBYTEVIEW view = nullptr;
    ByteViewCreate(&view, array);
    const uint8 *data = nullptr;
    // Reading up to the end of an intact file traces nothing.
    BYTEARRAYRANGE range = {199990, 10};
    ASSERT_EQ(RC_SUCCESS, ByteViewAccess(view, &range, &data));
    // Each byte holds the low part of its position: 199990 is 781 * 256 + 54, so this one is 54.
    EXPECT_EQ(199990 % 256, data[0]);
    EXPECT_TRUE(trace.lines.empty()) << trace.lines[0];
    // Well past what the stream may have buffered when it was opened.
    ASSERT_EQ(0, truncate(path.c_str(), 100000));
    // The first 100000 of these bytes still exist, yet the whole access fails; a view never hands
    // out part of a range. The next two ranges lie behind the cut and across it. The last one ends
    // exactly at 100000 and succeeds.
    range = {0, 150000};
    EXPECT_EQ(RC_FILE_READ, ByteViewAccess(view, &range, &data));
    EXPECT_TRUE(trace.Has("Error reading '150000' bytes from file"));
    range = {150000, 10};
    EXPECT_EQ(RC_FILE_READ, ByteViewAccess(view, &range, &data));
    range = {99990, 20};
    EXPECT_EQ(RC_FILE_READ, ByteViewAccess(view, &range, &data));
    range = {90000, 10000};
    ASSERT_EQ(RC_SUCCESS, ByteViewAccess(view, &range, &data));
    EXPECT_EQ(0, memcmp(data, bytes.data() + 90000, 10000));
    // The file storage's size is asked each time.
    HGIO gio = OpenRead(path);
    HBYTESTORAGE storage = nullptr;
    ByteStorageCreateFromFile(&storage, gio);
    BYTEARRAYLENGTH size = 0;
    ByteStorageQuerySize(storage, &size);
    // A storage made after the cut sees the new size, while the array above goes on with the
    // length it was given.
    EXPECT_EQ(100000u, size);
    ByteStorageDestroy(storage);
    GioDestroy(gio);
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
    // Ends the tracing while the collector it writes to still exists.
    TraceExit(nullptr);
}

TEST(Storages, ThreadsWithTheirOwnViewsReadOneFileStorage)
{
    TempFolder folder;
    const std::string path = folder.File("shared.bin");
    Bytes bytes(3 * 1024 * 1024 + 17);
    // Multiplying and shifting scatters the values, so bytes read from a wrong position hardly
    // ever match the expected ones.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (uint8)((i * 2654435761u) >> 13);
    WriteFile(path, bytes);
    HBYTEARRAY array = ArrayOverFile(path);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Views are made up front: reference counts are plain integers.
    std::vector<HBYTEVIEW> views(4);
    for (HBYTEVIEW &view : views)
        ByteViewCreate(&view, array);
    for (int t = 0; t < 4; t++)
    {
        threads.emplace_back([&, t] {
            // Each thread has its own seed, so the threads read different places but do the same
            // on every run.
            std::mt19937_64 random(100 + t);
            for (int i = 0; i < 20000; i++)
            {
                // Every 50th read takes up to 100000 bytes and the others 1 to 8, which mixes
                // small reads with ones large enough to overlap in time with other threads.
                const uint64 length = 1 + random() % (i % 50 == 0 ? 100000 : 8);
                const uint64 position = random() % (bytes.size() - length);
                BYTEARRAYRANGE range = {position, length};
                const uint8 *data = nullptr;
                // A thread uses only its own view, since a view holds the buffer its results lie
                // in. Errors are counted in an atomic and judged after the join, because an ASSERT
                // here would merely leave the lambda.
                if (ByteViewAccess(views[t], &range, &data) != RC_SUCCESS ||
                    memcmp(data, bytes.data() + position, length) != 0)
                    wrong++;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(0, wrong.load());
    for (HBYTEVIEW view : views)
        ByteViewDestroy(view);
    ByteArrayDestroy(array);
}

// ---------------------------------------------------------------- views

TEST(Views, AccessRangesAndTheGatherBuffer)
{
    HBYTEARRAY array = ArrayOf(Bytes{1, 2, 3});
    const uint8 more[] = {4, 5, 6};
    ASSERT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, 3, more, 3));  // two storages, two pieces
    const uint8 again[] = {7};
    ASSERT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, 6, again, 1));
    HBYTEVIEW view = nullptr;
    ASSERT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
    const uint8 *data = nullptr;
    BYTEARRAYRANGE range = {6, 1};
    EXPECT_EQ(RC_SUCCESS, ByteViewAccess(view, &range, &data));
    range = {7, 1};
    EXPECT_EQ(RC_OUT_OF_RANGE, ByteViewAccess(view, &range, &data));
    range = {0, 0};
    EXPECT_EQ(RC_INVALID_PARAMETER, ByteViewAccess(view, &range, &data));
    // The sum wraps round to 1, which is below the length of 7. A plain check of position + length
    // would let this range through.
    range = {UINT64_MAX, 2};
    EXPECT_EQ(RC_OUT_OF_RANGE, ByteViewAccess(view, &range, &data));

    const uint8 *gathered = Pointer(view, 1, 4);  // crosses pieces
    EXPECT_EQ((Bytes{2, 3, 4, 5}), Bytes(gathered, gathered + 4));
    BYTEARRAYRANGE last = {};
    ByteViewQueryLastRange(view, &last);
    // The view remembers the last range it gave out, here (1,4). The next access, (2,2), lies
    // within it and is answered from the same buffer one byte further on, without gathering again.
    EXPECT_EQ(1u, last.position);
    EXPECT_EQ(4u, last.length);
    EXPECT_EQ(gathered + 1, Pointer(view, 2, 2));  // inside the gathered range: same buffer

    const uint8 zero[] = {0};
    ASSERT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, 0, zero, 1));
    // The inserted zero moves all bytes one place up, so the same four are now found at 2. The
    // result must come from the pieces as they are now and not from the range gathered before.
    const uint8 *after = Pointer(view, 2, 4);  // gathered again after the edit
    EXPECT_EQ((Bytes{2, 3, 4, 5}), Bytes(after, after + 4));
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}

TEST(Views, BitReadsOfEveryKind)
{
    struct Case
    {
        Bytes bytes;
        uint64 position, length;
        BYTEVIEW_BITS kind;
        Bytes expected;
    };
    // B4 is 1011 0100, and its bits 2 to 5 are 1101. LEFT puts them at the top of the result, D0;
    // RIGHT puts them at the bottom, 0D; MASKED leaves them in place and clears the rest, 34. Kind
    // 0 gives the touched bytes unchanged. The last case starts at the lowest bit of 81 and takes
    // 1, eight zeros and a zero, which right-aligned is 02 00.
    const Case cases[] = {
        {{0x12, 0x34}, 4, 8, BYTEVIEW_BITS_LEFT, {0x23}},
        {{0x12, 0x34}, 4, 8, BYTEVIEW_BITS_RIGHT, {0x23}},
        {{0x12, 0x34}, 4, 8, BYTEVIEW_BITS_MASKED, {0x02, 0x30}},
        {{0xB4}, 2, 4, BYTEVIEW_BITS_LEFT, {0xD0}},
        {{0xB4}, 2, 4, BYTEVIEW_BITS_RIGHT, {0x0D}},
        {{0xB4}, 2, 4, BYTEVIEW_BITS_MASKED, {0x34}},
        {{0xFF, 0xFF}, 3, 10, BYTEVIEW_BITS_RIGHT, {0x03, 0xFF}},
        {{0xFF, 0xFF}, 3, 10, BYTEVIEW_BITS_LEFT, {0xFF, 0xC0}},
        {{0xAB, 0xCD}, 0, 16, BYTEVIEW_BITS_LEFT, {0xAB, 0xCD}},
        {{0xAB, 0xCD}, 0, 16, BYTEVIEW_BITS_RIGHT, {0xAB, 0xCD}},
        {{0xAB, 0xCD}, 0, 16, BYTEVIEW_BITS_MASKED, {0xAB, 0xCD}},
        {{0xAB, 0xCD}, 0, 12, BYTEVIEW_BITS_RIGHT, {0x0A, 0xBC}},
        {{0xAB, 0xCD}, 4, 12, BYTEVIEW_BITS_RIGHT, {0x0B, 0xCD}},
        {{0xAB, 0xCD}, 4, 12, BYTEVIEW_BITS_LEFT, {0xBC, 0xD0}},
        {{0xAB, 0xCD}, 3, 2, 0, {0xAB}},
        {{0x03, 0xC0}, 6, 4, BYTEVIEW_BITS_RIGHT, {0x0F}},  // fewer result bytes than spanned
        {{0x03, 0xC0}, 6, 4, BYTEVIEW_BITS_LEFT, {0xF0}},
        {{0x03, 0xC0}, 6, 4, BYTEVIEW_BITS_MASKED, {0x03, 0xC0}},
        {{0x81, 0x00, 0x7E}, 7, 10, BYTEVIEW_BITS_RIGHT, {0x02, 0x00}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.position << "+" << c.length << " kind " << c.kind);
        HBYTEARRAY array = ArrayOf(c.bytes);
        HBYTEVIEW view = nullptr;
        ByteViewCreate(&view, array);
        BYTEARRAYRANGE range = {c.position, c.length};
        const uint8 *data = nullptr;
        uint64 count = 0;
        ASSERT_EQ(RC_SUCCESS, ByteViewAccessBits(view, &range, c.kind, &data, &count));
        // The count is compared too, through the length of the vector: it is the number of result
        // bytes, which can be smaller than the number of bytes the range touches.
        EXPECT_EQ(c.expected, Bytes(data, data + count));
        ByteViewDestroy(view);
        ByteArrayDestroy(array);
    }
    HBYTEARRAY array = ArrayOf(Bytes{1, 2});
    HBYTEVIEW view = nullptr;
    ByteViewCreate(&view, array);
    const uint8 *data = nullptr;
    BYTEARRAYRANGE range = {0, 0};
    EXPECT_EQ(RC_INVALID_PARAMETER, ByteViewAccessBits(view, &range, BYTEVIEW_BITS_LEFT, &data, nullptr));
    // Bits 9 to 16 of an array with bits 0 to 15, one too many.
    range = {9, 8};
    EXPECT_EQ(RC_OUT_OF_RANGE, ByteViewAccessBits(view, &range, BYTEVIEW_BITS_LEFT, &data, nullptr));
    // The position is 3 below the wrap and the length 8, so the sum comes out as 5 and looks valid
    // unless the overflow is noticed.
    range = {UINT64_MAX - 2, 8};
    EXPECT_EQ(RC_OUT_OF_RANGE, ByteViewAccessBits(view, &range, BYTEVIEW_BITS_LEFT, &data, nullptr));
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}

// Search parameters that own their pattern. Everything starts at zero: search from 0, no progress
// callback, no stop flag and no byte marked as part of a string. The length is zero as well, so
// each test sets it before searching. The pattern array is set up after the memset, which would
// otherwise wipe it.
struct Find
{
    FIND_PARAMS params;
    explicit Find(FIND_TYPE type, const Bytes &pattern = Bytes())
    {
        memset(&params, 0, sizeof params);
        params.findType = type;
        DynamicArrayInit(&params.pattern, 1);
        if (!pattern.empty())
        {
            DynamicArrayEnsure(&params.pattern, pattern.size());
            memcpy(params.pattern.data, pattern.data(), pattern.size());
            params.pattern.count = pattern.size();
        }
    }
    ~Find() { DynamicArrayRelease(&params.pattern); }
};

TEST(Views, FindOfEveryType)
{
    struct Case
    {
        const char *what;
        Bytes haystack;
        FIND_TYPE type;
        Bytes pattern;
        uint64 start;
        bool found;
        BYTEARRAYRANGE match;
    };
    // A mask matches when all of its bits are set in the data, whatever the other bits are. With
    // 81, the byte 80 lacks the lowest bit and fails, while C3 and FF have both. An unknown type
    // and an empty pattern are no errors: the call succeeds and finds nothing.
    const Case cases[] = {
        {"overlapping from 0", {0, 0, 0}, FIND_TYPE_TEXT, {0, 0}, 0, true, {0, 2}},
        {"overlapping from 1", {0, 0, 0}, FIND_TYPE_TEXT, {0, 0}, 1, true, {1, 2}},
        {"integer", {9, 1, 2, 3, 4}, FIND_TYPE_INTEGER, {3, 4}, 0, true, {3, 2}},
        {"float", {9, 1, 2, 3, 4}, FIND_TYPE_FLOAT, {1, 2, 3}, 0, true, {1, 3}},
        {"absent", {9, 1, 2, 3, 4}, FIND_TYPE_TEXT, {4, 3}, 0, false, {}},
        {"mask 81 skips 80", {0x80, 0x81}, FIND_TYPE_MASK, {0x81}, 0, true, {1, 1}},
        {"mask 81 matches C3", {0x80, 0xC3}, FIND_TYPE_MASK, {0x81}, 0, true, {1, 1}},
        {"mask 81 matches FF", {0xFF}, FIND_TYPE_MASK, {0x81}, 0, true, {0, 1}},
        {"unknown type finds nothing", {1}, 9, {1}, 0, false, {}},
        {"empty pattern finds nothing", {1}, FIND_TYPE_TEXT, {}, 0, false, {}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.what);
        HBYTEARRAY array = ArrayOf(c.haystack);
        HBYTEVIEW view = nullptr;
        ByteViewCreate(&view, array);
        Find find(c.type, c.pattern);
        find.params.start = c.start;
        // The length counts from start, not from the beginning of the array.
        find.params.length = c.haystack.size() - c.start;
        BYTEARRAYRANGE match = {};
        // Starts as the opposite of the expected answer, so a call that leaves it alone is
        // noticed.
        bool found = !c.found;
        ASSERT_EQ(RC_SUCCESS, ByteViewFind(view, &find.params, &match, &found));
        EXPECT_EQ(c.found, found);
        if (c.found)
        {
            EXPECT_EQ(c.match.position, match.position);
            EXPECT_EQ(c.match.length, match.length);
        }
        ByteViewDestroy(view);
        ByteArrayDestroy(array);
    }
}

TEST(Views, FindStrings)
{
    struct Case
    {
        const char *text;
        bool andLonger;
        bool found;
        BYTEARRAYRANGE match;
    };
    // A match is a whole run of marked bytes. Without andLonger the run must have exactly 4, so
    // "12345" has no match, not even its first four digits. With andLonger the match is the full
    // run of 5. In the last text the runs have 1, 5 and 4 digits, and only the one at 8 fits.
    const Case cases[] = {
        {"ab1234xyz", false, true, {2, 4}},
        {"12345", false, false, {}},
        {"12345", true, true, {0, 5}},
        {"1x12345x1234", false, true, {8, 4}},
    };
    for (const Case &c : cases)
    {
        SCOPED_TRACE(c.text);
        HBYTEARRAY array = ArrayOf(Bytes(c.text, c.text + strlen(c.text)));
        HBYTEVIEW view = nullptr;
        ByteViewCreate(&view, array);
        Find find(FIND_TYPE_STRINGS);
        // For this type the marked bytes say what belongs to a string; the pattern stays empty.
        for (char digit = '0'; digit <= '9'; digit++)
            find.params.stringBytes[(uint8)digit] = true;
        find.params.minimumStringLength = 4;
        find.params.andLonger = c.andLonger;
        find.params.length = strlen(c.text);
        BYTEARRAYRANGE match = {};
        bool found = false;
        ASSERT_EQ(RC_SUCCESS, ByteViewFind(view, &find.params, &match, &found));
        EXPECT_EQ(c.found, found);
        if (c.found)
        {
            EXPECT_EQ(c.match.position, match.position);
            EXPECT_EQ(c.match.length, match.length);
        }
        ByteViewDestroy(view);
        ByteArrayDestroy(array);
    }
}

TEST(Views, FindStringsJudgesARunAcrossChunksWhole)
{
    // The search works in 1 MiB chunks; a run of six digits crosses the first
    // boundary and is no match of exactly four.
    const uint64 boundary = 1024 * 1024;
    Bytes bytes(2 * boundary, 'x');
    memcpy(&bytes[boundary - 4], "123456", 6);  // four digits before the boundary
    HBYTEARRAY array = ArrayOf(bytes);
    HBYTEVIEW view = nullptr;
    ByteViewCreate(&view, array);
    // Judged by the first chunk alone, the run would end at the boundary after exactly four digits
    // and be reported. Seen whole it has six, so it counts only when longer runs are allowed, and
    // then with its full length.
    for (bool andLonger : {false, true})
    {
        SCOPED_TRACE(andLonger);
        Find find(FIND_TYPE_STRINGS);
        for (char digit = '0'; digit <= '9'; digit++)
            find.params.stringBytes[(uint8)digit] = true;
        find.params.minimumStringLength = 4;
        find.params.andLonger = andLonger;
        find.params.length = bytes.size();
        BYTEARRAYRANGE match = {};
        bool found = false;
        ASSERT_EQ(RC_SUCCESS, ByteViewFind(view, &find.params, &match, &found));
        EXPECT_EQ(andLonger, found);
        if (andLonger)
        {
            EXPECT_EQ(boundary - 4, match.position);
            EXPECT_EQ(6u, match.length);
        }
    }
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}

// Every match of the pattern (masked or exact) by trying each position.
std::vector<uint64> PlainMatches(const Bytes &data, const Bytes &pattern, bool mask)
{
    std::vector<uint64> matches;
    // Adding the pattern size on the left avoids subtracting it from an unsigned data size, which
    // would wrap for data shorter than the pattern.
    for (size_t i = 0; i + pattern.size() <= data.size(); i++)
    {
        size_t k = 0;
        while (k < pattern.size() && (mask ? (data[i + k] & pattern[k]) == pattern[k] : data[i + k] == pattern[k]))
            k++;
        if (k == pattern.size())
            matches.push_back(i);
    }
    return matches;
}

TEST(Views, FindAgreesWithAPlainScanOverRandomData)
{
    // Bytes with few distinct values make matches, near misses and
    // candidates that fail late; the search must find exactly the positions
    // that trying every position finds, across chunk boundaries too.
    std::mt19937 random(31);
    Bytes data(3 * 1024 * 1024 + 77);
    for (uint8 &byte : data)
        byte = (uint8)(random() % 4 == 0 ? 0xFF : random() & 0x31);
    HBYTEARRAY array = ArrayOf(data);
    HBYTEVIEW view = nullptr;
    ByteViewCreate(&view, array);
    for (int round = 0; round < 24; round++)
    {
        const bool mask = round % 2 == 0;
        // Even rounds search by mask and odd ones exactly, with lengths from 1 to 5. The 24 rounds
        // thus cover each length in both ways.
        Bytes pattern(1 + round % 5);
        const size_t from = random() % (data.size() - pattern.size());
        // The pattern is taken from the data, so at least one match exists. For a mask some bits
        // are cleared at random; the bits left are set in the data at that place, so it still
        // matches there.
        for (size_t k = 0; k < pattern.size(); k++)
            pattern[k] = mask ? (uint8)(data[from + k] & random()) : data[from + k];
        SCOPED_TRACE(testing::Message() << "round " << round);
        Find find(mask ? FIND_TYPE_MASK : FIND_TYPE_TEXT, pattern);
        std::vector<uint64> matches;
        for (;;)
        {
            find.params.length = data.size() - find.params.start;
            if (find.params.length < pattern.size())
                break;
            BYTEARRAYRANGE match = {};
            bool found = false;
            ASSERT_EQ(RC_SUCCESS, ByteViewFind(view, &find.params, &match, &found));
            if (!found)
                break;
            matches.push_back(match.position);
            // Going on one byte after the match, not after its end, also finds matches that
            // overlap.
            find.params.start = match.position + 1;
            if (matches.size() > 5000)
                break;  // enough to compare; masks with few bits match often
        }
        std::vector<uint64> expected = PlainMatches(data, pattern, mask);
        if (expected.size() > matches.size())
            expected.resize(matches.size());
        EXPECT_EQ(expected, matches);
    }
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}

TEST(Views, FindInRunsOfThePatternsOwnBytesIsExact)
{
    // Zeros and a pattern of zeros around a 01: every position passes the
    // first-and-last-byte filter and fails in the middle, until the search
    // hands over to its linear fallback; the match is still found exactly.
    Bytes data(2 * 1024 * 1024, 0);
    Bytes pattern(17, 0);
    pattern[8] = 1;
    const uint64 at = 1536 * 1024 + 3;
    // The single 01 lies at the pattern's index 8, so the only match starts at 1.5 MiB + 3, in the
    // second chunk and off any round address.
    data[at + 8] = 1;
    HBYTEARRAY array = ArrayOf(data);
    HBYTEVIEW view = nullptr;
    ByteViewCreate(&view, array);
    for (const Bytes &sought : {pattern, Bytes{0, 1}, Bytes{0, 0, 1}})
    {
        Find find(FIND_TYPE_TEXT, sought);
        find.params.length = data.size();
        BYTEARRAYRANGE match = {};
        bool found = false;
        ASSERT_EQ(RC_SUCCESS, ByteViewFind(view, &find.params, &match, &found));
        ASSERT_TRUE(found);
        // The long pattern has its 01 at index 8 and the short ones have it at their end. The
        // matches are therefore at, at + 7 for 00 01 and at + 6 for 00 00 01.
        EXPECT_EQ(at + 8 - (sought.size() == 17 ? 8 : sought.size() - 1), match.position);
    }
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}

TEST(Views, FindMaskWithoutBitsMatchesEverywhereAndMaskKeyNeedNotBeFirst)
{
    HBYTEARRAY array = ArrayOf(Bytes{0x7F, 0x80, 0xFF, 0x00, 0x01, 0xF0});
    HBYTEVIEW view = nullptr;
    ByteViewCreate(&view, array);
    struct Case
    {
        Bytes mask;
        uint64 start;
        uint64 expected;
    };
    // A mask byte of 00 asks for nothing, so the search stops at its start. For 01 F0 position 0
    // fails, since 7F has the low bit but 80 lacks part of F0; position 4 holds 01 and F0 and
    // fits.
    const Case cases[] = {
        {{0x00}, 3, 3},
        {{0x00, 0x00}, 0, 0},
        {{0x01, 0xF0}, 0, 4},  // the key byte F0 is the second one
        {{0x80, 0x80}, 0, 1},
    };
    for (const Case &c : cases)
    {
        Find find(FIND_TYPE_MASK, c.mask);
        find.params.start = c.start;
        find.params.length = 6 - c.start;
        BYTEARRAYRANGE match = {};
        bool found = false;
        ASSERT_EQ(RC_SUCCESS, ByteViewFind(view, &find.params, &match, &found));
        ASSERT_TRUE(found);
        EXPECT_EQ(c.expected, match.position);
    }
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}

TEST(Views, FindEndsWithoutMatchWhenTheStopFlagIsSet)
{
    // A stop flag set by another thread is seen after the first chunk, long
    // before progress reaches its next percent.
    Bytes data(8 * 1024 * 1024, 0);
    // The only match is 4 bytes before the end, so a search that ends after its first chunk cannot
    // have met it.
    data[data.size() - 4] = 1;
    HBYTEARRAY array = ArrayOf(data);
    HBYTEVIEW view = nullptr;
    ByteViewCreate(&view, array);
    std::atomic<bool> stop{true};
    for (FIND_TYPE type : {FIND_TYPE_TEXT, FIND_TYPE_MASK, FIND_TYPE_STRINGS})
    {
        SCOPED_TRACE(type);
        // The text and mask searches use the pattern 01; the string search uses the marked byte 1
        // with a minimum length of 1 instead. All three therefore seek the same place.
        Find find(type, Bytes{1});
        find.params.stringBytes[1] = true;
        find.params.minimumStringLength = 1;
        find.params.length = data.size();
        find.params.stop = &stop;
        BYTEARRAYRANGE match = {};
        bool found = true;
        // A stopped search returns success with found false, just like a search without a match.
        // Whoever sets the flag has to tell the two apart by it.
        ASSERT_EQ(RC_SUCCESS, ByteViewFind(view, &find.params, &match, &found));
        EXPECT_FALSE(found);
        stop = false;
        ASSERT_EQ(RC_SUCCESS, ByteViewFind(view, &find.params, &match, &found));
        EXPECT_TRUE(found);
        EXPECT_EQ(data.size() - 4, match.position);
        // Set again for the next type, whose first search must be the stopped one.
        stop = true;
    }
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}

// A progress callback that asks to cancel on its first call. The request goes through the flag and
// the return code stays success. userData points to an int that counts the calls.
RC CancelAtOnce(void *userData, double, bool *cancel)
{
    (*(int *)userData)++;
    *cancel = true;
    return RC_SUCCESS;
}

TEST(Views, FindAcrossPiecesAndChunksOnceAndCancel)
{
    // A 3 MiB sparse file: one match straddles the search's internal 1 MiB
    // chunk boundary, another straddles two pieces.
    TempFolder folder;
    const std::string path = folder.File("sparse.bin");
    const uint64 size = 3ull * 1024 * 1024;
    const uint64 chunk = 1024 * 1024;
    int descriptor = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(0, ftruncate(descriptor, (off_t)size));
    const uint8 pattern[] = {0xDE, 0xAD, 0xBE, 0xEF};
    // The six bytes inserted near position 100 later on push this match from chunk - 8 to chunk -
    // 2, so two of its bytes lie on each side of the boundary. The second one moves from later - 6
    // to later in the same way.
    ASSERT_EQ(4, pwrite(descriptor, pattern, 4, (off_t)(chunk - 8)));
    const uint64 later = 5 * chunk / 2;
    ASSERT_EQ(4, pwrite(descriptor, pattern, 4, (off_t)(later - 6)));
    close(descriptor);
    HBYTEARRAY array = ArrayOverFile(path);
    const uint8 tail[] = {0xBE, 0xEF, 0xDE, 0xAD};
    ASSERT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, 100, tail, 4));

    HBYTEVIEW view = nullptr;
    ByteViewCreate(&view, array);
    const uint8 head[] = {0xBE, 0xEF};
    // DE AD at 102 ended the first insertion; this one adds BE EF right behind it, so the match at
    // 102 begins in one storage and ends in another.
    ASSERT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, 104, head, 2));  // DE AD | BE EF: two pieces
    Find find(FIND_TYPE_TEXT, Bytes(pattern, pattern + 4));
    BYTEARRAYLENGTH length = 0;
    ByteArrayQueryLength(array, &length);
    find.params.length = length;
    std::vector<uint64> matches;
    for (;;)
    {
        BYTEARRAYRANGE match = {};
        bool found = false;
        ASSERT_EQ(RC_SUCCESS, ByteViewFind(view, &find.params, &match, &found));
        if (!found)
            break;
        matches.push_back(match.position);
        find.params.start = match.position + 1;
        // The length shrinks as the start moves on, so the range keeps ending at the end of the
        // array.
        find.params.length = length - find.params.start;
    }
    EXPECT_EQ((std::vector<uint64>{102, chunk - 2, later}), matches);

    int calls = 0;
    // Starts behind the match at chunk - 2, which leaves only the one at 2.5 MiB.
    find.params.start = chunk;
    find.params.length = length - chunk;
    find.params.progress = CancelAtOnce;
    find.params.userData = &calls;
    BYTEARRAYRANGE match = {};
    bool found = true;
    ASSERT_EQ(RC_SUCCESS, ByteViewFind(view, &find.params, &match, &found));
    EXPECT_FALSE(found);  // the first report comes before the match at 2.5 MiB
    EXPECT_EQ(1, calls);
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}

TEST(Views, WriteToGioAndCancel)
{
    HBYTEARRAY array = ArrayOf(Bytes{1, 2, 3, 4, 5});
    HBYTEVIEW view = nullptr;
    ByteViewCreate(&view, array);
    HGIO memory = nullptr;
    GioCreateMemory(&memory);
    GioOpen(memory, GIO_OPEN_WRITE, nullptr);
    BYTEARRAYRANGE range = {1, 3};
    ASSERT_EQ(RC_SUCCESS, ByteViewWriteToGio(view, &range, memory, nullptr, nullptr));
    int calls = 0;
    // No range means the whole array. Unlike a cancelled search, a cancelled write is reported by
    // its own return code.
    EXPECT_EQ(RC_CANCELED, ByteViewWriteToGio(view, nullptr, memory, CancelAtOnce, &calls));
    // The callback is called twice before the write gives up. The memory read next still holds
    // only the three bytes of the first write.
    EXPECT_EQ(2, calls);
    DYNAMIC_ARRAY *bytes = nullptr;
    GioQueryMemoryArray(memory, &bytes);
    EXPECT_EQ((Bytes{2, 3, 4}), Bytes((uint8 *)bytes->data, (uint8 *)bytes->data + bytes->count));
    range = {3, 3};
    EXPECT_EQ(RC_OUT_OF_RANGE, ByteViewWriteToGio(view, &range, memory, nullptr, nullptr));
    GioDestroy(memory);
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}

// A pipe whose reader goes while the array is written into it: the write
// fails with the system's reason and the process lives on, since the test's
// main, like the program's, turns the signal into the error.
TEST(Storages, WritingIntoAPipeWhoseReaderWentFailsWithBrokenPipe)
{
    TempFolder folder;
    const std::string fifo = folder.File("fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Opening a pipe for reading waits for a writer unless O_NONBLOCK is given. With a reader
    // already there, opening it for writing further down does not wait either.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_LE(0, reader);
    std::thread readOneByte([reader] {
        pollfd ready = {reader, POLLIN, 0};
        // The reading end does not block, so poll waits for the first data, up to a minute. After
        // one byte the end is closed, and the writer, which still has most of its 1 MiB to
        // deliver, meets a pipe without a reader.
        EXPECT_EQ(1, poll(&ready, 1, 60000));
        char byte = 0;
        EXPECT_EQ(1, read(reader, &byte, 1));
        close(reader);
    });
    HBYTEARRAY array = ArrayOf(Bytes(1 << 20, 'x'));  // beyond the pipe's buffer
    TraceLines trace;  // the system's codes come through the trace
    TRACE_PARAMS params = {nullptr, TRACE_FATAL, TraceLines::Collect, &trace};
    ASSERT_EQ(RC_SUCCESS, TraceInit(nullptr, &params));
    FILE_REPLACEMENT replacement;
    ASSERT_EQ(RC_SUCCESS, FileReplaceBegin(&replacement, fifo.c_str()));
    HGIO gio = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateFile(&gio));
    ASSERT_EQ(RC_SUCCESS, GioFileSetStream(gio, replacement.stream));
    // Here any failure will do; the exact reason is checked below, where cancelling the
    // replacement returns the broken pipe.
    EXPECT_NE(RC_SUCCESS, ByteArrayWriteToGio(array, gio));
    readOneByte.join();
    EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
    EXPECT_EQ(RC_ERRNO_EPIPE, FileReplaceCancel(&replacement));
    TraceExit(nullptr);
    ByteArrayDestroy(array);
}

// ---------------------------------------------------------------- big files

// CRC-32 of a stream that is zero except for the given marks.
struct Stream
{
    // zlib's start value. The checksum can be fed in parts, so the expected 4 GiB are never held
    // in memory; one block of 1 MiB of zeros is passed in again and again.
    uLong crc = crc32(0, Z_NULL, 0);
    void Zeros(uint64 count)
    {
        static const Bytes zeros(1 << 20);
        while (count > 0)
        {
            const uint64 part = std::min<uint64>(count, zeros.size());
            crc = crc32(crc, zeros.data(), (uInt)part);
            count -= part;
        }
    }
    void Data(const Bytes &bytes) { crc = crc32(crc, bytes.data(), (uInt)bytes.size()); }
};

TEST(BigFiles, EditAndSaveA4GiBSparseFile)
{
    TempFolder folder;
    const std::string path = folder.File("big.bin");
    const std::string saved = folder.File("saved.bin");
    // 4 GiB is 2 to the power 32, which no longer fits in 32 bits, and the middle is the first
    // value beyond a signed 32-bit number. Positions and lengths cut to 32 bits would show up
    // here.
    const uint64 size = 4ull << 30;
    const uint64 middle = 2ull << 30;
    // The source is sparse, the saved copy is not: it needs its 4 GiB on
    // the disk. Without them the save fails as it should, and that says
    // nothing about the edits.
    struct statvfs disk;
    ASSERT_EQ(0, statvfs(folder.Path().c_str(), &disk));
    // f_bavail counts the blocks open to ordinary users in units of f_frsize. Half a GiB is asked
    // for on top of the copy.
    const uint64 room = (uint64)disk.f_bavail * disk.f_frsize;
    if (room < size + (512ull << 20))
        GTEST_SKIP() << "the temporary folder has " << (room >> 20) << " MiB free; the saved copy needs "
                     << ((size >> 20) + 512) << " MiB";
    int descriptor = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(descriptor, 0);
    // Extending the empty file leaves a hole that reads as zeros and takes hardly any space; only
    // the three marks are written.
    ASSERT_EQ(0, ftruncate(descriptor, (off_t)size));
    const uint8 first = 0x11, last = 0x99, mark[] = {0xA0, 0xA1, 0xA2, 0xA3};
    ASSERT_EQ(1, pwrite(descriptor, &first, 1, 0));
    // The four marks lie around the middle: A0 A1 before it and A2 A3 from it on. The insertion in
    // the middle separates them.
    ASSERT_EQ(4, pwrite(descriptor, mark, 4, (off_t)(middle - 2)));
    ASSERT_EQ(1, pwrite(descriptor, &last, 1, (off_t)(size - 1)));
    close(descriptor);

    HBYTEARRAY array = ArrayOverFile(path);
    HBYTEVIEW view = nullptr;
    ByteViewCreate(&view, array);
    EXPECT_EQ(0x11, *Pointer(view, 0, 1));
    EXPECT_EQ(0x99, *Pointer(view, size - 1, 1));

    const uint8 inserted[] = {0xC0, 0xC1, 0xC2};
    ASSERT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, middle, inserted, 3));
    // Delete across the three pieces: the last byte before the insertion,
    // the inserted bytes but the last, nothing else.
    BYTEARRAYRANGE range = {middle - 1, 3};
    ASSERT_EQ(RC_SUCCESS, ByteArrayDeleteRange(array, &range));
    // file .. A0 | C2 | A2 A3 ..
    range = {10, 4};
    const uint8 fill[] = {0xF0, 0xF1, 0xF2};
    ASSERT_EQ(RC_SUCCESS, ByteArrayFillRange(array, &range, fill, 3));
    BYTEARRAYRANGE bits = {4, 8};
    DYNAMIC_ARRAY ab = ArrayHolding({0xAB});
    ASSERT_EQ(RC_SUCCESS, ByteArrayReplaceBits(array, &bits, &ab));  // 0x11 0x00 -> 0x1A 0xB0
    DynamicArrayRelease(&ab);
    // Both calls ask for the same range, so the second must give the same address as the first;
    // otherwise the two pointers would not bound one block.
    EXPECT_EQ((Bytes{0xA0, 0xC2, 0xA2}), Bytes(Pointer(view, middle - 2, 3), Pointer(view, middle - 2, 3) + 3));

    HGIO out = nullptr;
    GioCreateFile(&out);
    ASSERT_EQ(RC_SUCCESS, GioOpenFile(out, GIO_OPEN_WRITE | GIO_OPEN_CREATE, saved.c_str()));
    ASSERT_EQ(RC_SUCCESS, ByteArrayWriteToGio(array, out));
    ASSERT_EQ(RC_SUCCESS, GioClose(out));
    GioDestroy(out);

    // The parts follow the edited file from start to end: 2 + 8 reaches the fill at 10, its 4
    // bytes reach 14, zeros go up to middle - 2, the four bytes there end at middle + 2, and zeros
    // fill up to the last byte, 99.
    Stream expected;
    expected.Data({0x1A, 0xB0});
    expected.Zeros(8);
    expected.Data({0xF0, 0xF1, 0xF2, 0xF0});
    expected.Zeros(middle - 2 - 14);
    expected.Data({0xA0, 0xC2, 0xA2, 0xA3});
    expected.Zeros(size - (middle + 2) - 1);
    expected.Data({0x99});

    Stream written;
    FILE *file = fopen(saved.c_str(), "rb");
    ASSERT_NE(nullptr, file);
    Bytes buffer(8 << 20);
    uint64 total = 0;
    size_t count;
    while ((count = fread(buffer.data(), 1, buffer.size(), file)) > 0)
    {
        written.crc = crc32(written.crc, buffer.data(), (uInt)count);
        total += count;
    }
    fclose(file);
    // The size is compared as well as the checksum, so a copy that ended early is seen as such.
    EXPECT_EQ(size, total);
    EXPECT_EQ(expected.crc, written.crc);
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}

}  // namespace
