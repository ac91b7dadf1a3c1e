// Results list: tree, creation chain and position index of one mapping run.
#include "results.h"

#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "byteorder.h"
#include "element.h"
#include "elementcustom.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstring.h"
#include "fixedvaluelookup.h"
#include "korenv.h"
#include "mask.h"
#include "scriptrunner.h"
#include "sem.h"
#include "structure.h"
#include "trace.h"
#include "value.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/results";

// A list's records live in its room: one reservation of address space, a
// power of two bytes long (see ComputeRoomBytes) and aligned to its size,
// committed in growing steps as records are taken (see TakeRecord); its second
// half holds the children's arrays. The room's first record-sized slot names
// the list: a record finds its list by masking its address, and the records of
// a list link each other by their number in the room (4 bytes instead of an
// 8-byte pointer; 0, the header's slot, is none). A record stays at its address
// for its whole life, so a handle is the record's address.
//
// Records that join the tree and the creation chain are always taken from the
// top of the room, so the room's order is the creation order: the chain needs
// no links of its own (see Previous, Next). A record given back at the top
// lowers the top; one given back below it is a hole, reused only for
// free-standing records (ResultCreate), which never join the chain.

// Root children before a non-final hand-over passes anything on.
static const int32 BATCH_THRESHOLD = 100;

// The user interface's data of a result and its release.
struct RESULT_USER_DATA {
    void *data;
    FNDESTROY release;
};

// A result's byte view: none, the one its list shares among its results, or
// one of its own kept in the list's side table (a list fed by several views).
enum ResultView { VIEW_NONE = 0, VIEW_SHARED = 1, VIEW_OWN = 2 };

// A record's reference count up to this value is in the record; the
// references beyond it in its list's extraReferences (see ResultCreateReference).
static const uint8 COUNT_IN_LIST = 255;

struct _RESULT {
    // The tree's, the index's and outside references; at COUNT_IN_LIST
    // those beyond it are counted in the list. A byte of its own, apart from
    // the flags.
    uint8 referenceCount;
    uint8 level : 7;                // up to DEEP_LEVEL; deeper ones count their way up (see Level)
    uint8 padded : 1;               // structure start with a padding other than 0 (see Padding)
    uint16 type : 3;                // RESULT_TYPE; 0 for a record given back (see IsFree)
    uint16 numberType : 3;          // VALUE_TYPE of a number held in the record instead of a value
    uint16 addSizeToEnclosing : 1;  // structure start: content and padding count for the enclosing ones
    uint16 linked : 1;              // in the list's tree (or its detached tops) and chain
    uint16 detached : 1;            // outlived the list's hold: belongs to no list any more
    uint16 hasUserData : 1;         // has an entry in the list's user data
    uint16 view : 2;                // VIEW_NONE, VIEW_SHARED or VIEW_OWN
    uint16 indexed : 1;             // holds an index reference
    uint16 wide : 1;                // start and length are in the list's wides (see Start, Length)
    uint16 childRun : 1;            // the children are the records right after this one (see Child)
    int32 iteration;
    // HSTRUCTURE or STRUCTURE_ELEMENT * (held by the list) by type: its slot
    // in the list's objects (see ObjectOf); for a mask result its mask's, in
    // the same objects; 0 for none. Both set once, when the result is added.
    uint32 objectSlot : 24;
    uint32 numberBits : 8;  // a held number's bit width (0 = not set)
    // Start (bits; key of the position index) and length (bits; of a
    // structure start: its content so far) in 48 bits each, signed: the low
    // halves, then both high halves in one word (see Start, Length).
    uint32 startLow;
    uint32 lengthLow;
    int16 startHigh;
    int16 lengthHigh;
    // The number of the parent's record in the same room (see Parent); 0 for none.
    uint32 parentNumber;
    // The children's array (see ChildArray; one reference each, a multi
    // result's entries); 0 for none. With childRun: the children's count.
    uint32 childrenReference;
    // The 4-byte fields first, the 8-byte union last: the record is naturally aligned.
    union {
        HSTRING name;          // structure start
        struct _VALUE *value;  // element and mask
        uint64 number;         // element with numberType set: the number's bits
    };
};

// Starts and lengths beyond 48 bits (a hostile offset or length, a structure
// grown past them) are kept whole in the list's wides, both of the record's.
struct WidePlace {
    int64 start;
    int64 length;
};

// Whether bits fit the record's 48 signed bits.
static bool FitsNarrow(int64 bits)
{
    return (int64)((uint64)bits << 16) >> 16 == bits;
}

static int64 Joined(uint32 low, int16 high)
{
    return (int64)((uint64)(int64)high << 32 | low);
}

// The wide records' side: out of line, to keep the narrow paths short.
#define RARELY_USED __attribute__((noinline, cold))
// The few small steps every added result takes.
#define OFTEN_USED inline __attribute__((always_inline))
RARELY_USED static WidePlace &WideOf(HPARSINGRESULT result);
RARELY_USED static bool SetWideStart(HPARSINGRESULT result, int64 start);
RARELY_USED static bool SetWideLength(HPARSINGRESULT result, int64 length);
RARELY_USED static void AddWideLength(HPARSINGRESULT result, int64 delta);

static int64 Start(HPARSINGRESULT result)
{
    if (__builtin_expect(result->wide, 0))
        return WideOf(result).start;
    return Joined(result->startLow, result->startHigh);
}

static int64 Length(HPARSINGRESULT result)
{
    if (__builtin_expect(result->wide, 0))
        return WideOf(result).length;
    return Joined(result->lengthLow, result->lengthHigh);
}

// The setters fail only without memory for a wide record (nothing changes then).
static bool SetStart(HPARSINGRESULT result, int64 start)
{
    if (__builtin_expect(result->wide || !FitsNarrow(start), 0))
        return SetWideStart(result, start);
    result->startLow = (uint32)start;
    result->startHigh = (int16)((uint64)start >> 32);
    return true;
}

static bool SetLength(HPARSINGRESULT result, int64 length)
{
    if (__builtin_expect(result->wide || !FitsNarrow(length), 0))
        return SetWideLength(result, length);
    result->lengthLow = (uint32)length;
    result->lengthHigh = (int16)((uint64)length >> 32);
    return true;
}

// AddLength beyond the low half.
static bool AddLengthCarrying(HPARSINGRESULT result, int64 delta)
{
    if (__builtin_expect(result->wide, 0)) {
        AddWideLength(result, delta);
        return true;
    }
    return SetLength(result, (int64)((uint64)Joined(result->lengthLow, result->lengthHigh) + (uint64)delta));
}

// Adds as 64-bit numbers that wrap: taking delta back again restores the
// length, and so cannot fail. Most adds (an element's length) change the low
// half alone.
static bool AddLength(HPARSINGRESULT result, int64 delta)
{
    uint32 low;
    if (!result->wide && (uint64)delta <= UINT32_MAX &&
        !__builtin_add_overflow(result->lengthLow, (uint32)delta, &low)) {
        result->lengthLow = low;
        return true;
    }
    return AddLengthCarrying(result, delta);
}

static int64 Negated(int64 bits)
{
    return (int64)(0 - (uint64)bits);
}

// The size of every list's room: the machine's physical memory rounded up to
// a power of two (a list cannot usefully outgrow it: the memory bound stops a
// mapping before it fills half of it), from 1 GiB to 128 GiB. A list takes at most
// MAX_RECORDS records (see TakeRecord). One value for the process: a record
// finds its room's start by masking with it.
//
// Under a limit of the process's address space (ulimit -v, or a tool that
// runs the program in address space of its own) rooms are smaller: at most a
// sixteenth of the limit, since a room the kernel places takes twice its size
// for a moment (see PlaceRoom) and a program holds several lists, and no more
// than a reservation can get (asked once, halving down to MIN_ROOM_BYTES). A
// list then holds fewer results, and one that outgrows its room fails its
// adds without memory.
static const size_t MIN_ROOM_BYTES = (size_t)64 << 20;

// The machine's physical memory; 0 when it does not say.
static uint64 PhysicalMemory()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? (uint64)pages * (uint64)pageSize : 0;
}

static size_t ComputeRoomBytes()
{
    const uint64 memory = PhysicalMemory();
    size_t bytes = (size_t)1 << 30;
    while (bytes < memory && bytes < ((size_t)1 << 37))
        bytes <<= 1;
    struct rlimit limit;
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        while (bytes > MIN_ROOM_BYTES && (uint64)bytes * 16 > (uint64)limit.rlim_cur)
            bytes >>= 1;
    for (; bytes > MIN_ROOM_BYTES; bytes >>= 1) {
        void *space = mmap(NULL, 2 * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (space != MAP_FAILED) {
            munmap(space, 2 * bytes);
            break;
        }
    }
    return bytes;
}

static const size_t ROOM_BYTES = ComputeRoomBytes();

static uintptr_t RoomOf(const void *inRoom)
{
    return (uintptr_t)inRoom & ~(uintptr_t)(ROOM_BYTES - 1);
}

// The record of a number in the room of inRoom (a record or the room itself).
static HPARSINGRESULT RecordAt(const void *inRoom, uint32 number)
{
    return number ? (HPARSINGRESULT)(RoomOf(inRoom) + (size_t)number * sizeof(_RESULT)) : NULL;
}

static uint32 NumberOf(HPARSINGRESULT result)
{
    return result ? (uint32)(((uintptr_t)result & (ROOM_BYTES - 1)) / sizeof(_RESULT)) : 0;
}

static HPARSINGRESULT Parent(HPARSINGRESULT result)
{
    return RecordAt(result, result->parentNumber);
}

// Links within one list: to a record of the same room, or none.
static void SetParent(HPARSINGRESULT result, HPARSINGRESULT parent)
{
    result->parentNumber = NumberOf(parent);
}

// An array of results with its room: a record's children are the numbers of
// its entries; the multi result of the position index (the results that share
// a start, one index reference each) is one rather than a full record, whose
// entries are pointers of two slots each (see GroupEntries).
struct ResultArray {
    int32 count;     // entries in use (a record's children, or a group's results)
    int32 capacity;  // slots; a power of two up to LARGEST_SLAB_CAPACITY
    uint32 entries[1];  // capacity slots
};
typedef ResultArray ResultGroup;

static const int32 GROUP_SLOTS = (int32)(sizeof(HPARSINGRESULT) / sizeof(uint32));

// A group's results; the array starts on 8 bytes, and so do its entries.
static HPARSINGRESULT *GroupEntries(ResultGroup *group)
{
    return (HPARSINGRESULT *)(void *)group->entries;
}

static int32 GroupCapacity(const ResultGroup *group)
{
    return group->capacity / GROUP_SLOTS;
}

// A record's children come in creation order, so their numbers rise. Those
// of a run, leaves added one after the other right after their parent (a
// flat structure), are the records numbered after it: the record keeps their
// count and no array. Others are listed in an array.
static ResultArray *ChildArray(HPARSINGRESULT result);

static int32 ChildCount(HPARSINGRESULT result)
{
    if (result->childRun)
        return (int32)result->childrenReference;
    ResultArray *array = ChildArray(result);
    return array ? array->count : 0;
}

static HPARSINGRESULT Child(HPARSINGRESULT result, int32 index)
{
    if (result->childRun)
        return result + 1 + index;
    return RecordAt(result, ChildArray(result)->entries[index]);
}

// Where child is among parent's children; -1 when it is none of them.
static int32 IndexAmongChildren(HPARSINGRESULT parent, HPARSINGRESULT child)
{
    const int32 count = ChildCount(parent);
    const uint32 number = NumberOf(child);
    if (parent->childRun) {
        int64 index = (int64)number - (int64)NumberOf(parent) - 1;
        return index >= 0 && index < count ? (int32)index : -1;
    }
    if (count == 0)
        return -1;
    const uint32 *entries = ChildArray(parent)->entries;
    const uint32 *place = std::lower_bound(entries, entries + count, number);
    return place != entries + count && *place == number ? (int32)(place - entries) : -1;
}

// A result's index in its parent's children; 0 without a parent.
static int32 IndexInParent(HPARSINGRESULT result)
{
    HPARSINGRESULT parent = Parent(result);
    return parent ? std::max(IndexAmongChildren(parent, result), 0) : 0;
}

// Levels beyond this are not stored: the record holds it and its depth is
// counted from the nearest ancestor below it.
static const uint8 DEEP_LEVEL = 127;

static int32 Level(HPARSINGRESULT result)
{
    int32 steps = 0;
    while (result->level == DEEP_LEVEL && Parent(result)) {
        steps++;
        result = Parent(result);
    }
    return result->level + steps;
}

static size_t ArrayBytes(int32 capacity)
{
    return offsetof(ResultArray, entries) + (size_t)capacity * sizeof(uint32);
}

// Arrays of up to LARGEST_SLAB_CAPACITY entries are carved from the second
// half of the list's room, one free list per power of two; larger ones (the
// root's children) come from the heap (see HeapArrayResize). A record names
// its children's array by a 32-bit reference: the array's place in the room
// in ARRAY_UNITs, or with HEAP_ARRAY_BIT the list's slot for a heap array.
static const int32 ARRAY_CLASSES = 9;
static const int32 LARGEST_SLAB_CAPACITY = 1 << (ARRAY_CLASSES - 1);
static const size_t ARRAY_UNIT = 8;
static const uint32 HEAP_ARRAY_BIT = 0x80000000u;

// One entry of the position index: a result, or a group (the lowest bit set)
// of the results that share the start, in 32 bits: the tag bits below the
// result's number in its list's room or the group's slot in the list (see
// GroupOf). The start is read from the result (a group's first one): every
// entry holds a reference, and a group leaves the index with its last result.
// Results mostly arrive in position order, so most searches compare with the
// last entry only.
struct IndexEntry {
    uint32 item;
};

// The commonest shared start, a structure start and its first child, is a
// pair: the entry names the start (with the pair bit), which finds the child
// as its first one, and spares the group's array. A pair stays one while both
// are in the index: the child leaves the index before it can leave its parent
// (cuts take the newest first; the index holds a reference).
static const uint32 GROUP_BIT = 1;
static const uint32 PAIR_BIT = 2;
static const int ENTRY_TAG_BITS = 2;
// Record numbers leave room for the tags (a full 128 GiB room's records' half
// would hold more).
static const uint32 MAX_RECORDS = (uint32)1 << (32 - ENTRY_TAG_BITS);

static bool IsGroup(const IndexEntry &entry)
{
    return (entry.item & GROUP_BIT) != 0;
}

static bool IsPair(const IndexEntry &entry)
{
    return (entry.item & PAIR_BIT) != 0;
}

static IndexEntry EntryOf(HPARSINGRESULT result, uint32 tag)
{
    return IndexEntry{NumberOf(result) << ENTRY_TAG_BITS | tag};
}

static IndexEntry GroupEntry(uint32 slot)
{
    return IndexEntry{slot << ENTRY_TAG_BITS | GROUP_BIT};
}

static uint32 EntryPayload(const IndexEntry &entry)
{
    return entry.item >> ENTRY_TAG_BITS;
}

static ResultGroup *GroupOf(HPARSINGRESULTS results, const IndexEntry &entry);
static HPARSINGRESULT ResultOf(HPARSINGRESULTS results, const IndexEntry &entry);

// The results of an entry in the order they came: a group's, a pair's two (in
// room the caller gives), or the one.
static int32 EntryMembers(HPARSINGRESULTS results, const IndexEntry &entry, HPARSINGRESULT room[2],
                          HPARSINGRESULT **members)
{
    if (IsGroup(entry)) {
        *members = GroupEntries(GroupOf(results, entry));
        return GroupOf(results, entry)->count;
    }
    room[0] = ResultOf(results, entry);
    room[1] = IsPair(entry) ? Child(room[0], 0) : NULL;
    *members = room;
    return IsPair(entry) ? 2 : 1;
}

static OFTEN_USED uint64 EntryStart(HPARSINGRESULTS results, const IndexEntry &entry)
{
    return (uint64)Start(IsGroup(entry) ? GroupEntries(GroupOf(results, entry))[0] : ResultOf(results, entry));
}

// ---------------------------------------------------------------- memory accounting
//
// The bytes all lists of the process hold in the committed parts of their
// rooms, heap arrays, position indexes and (estimated) retained values,
// counted where those are allocated and freed: the total moves at those points
// and for values in steps (see CountValue), never for every result. Lists are
// built on a mapping thread while windows hold others: the total is atomic. A
// room goes with its list as a whole: each list also keeps its own share of
// it (see CountHeld).
static std::atomic<int64> memoryInUse{0};
static std::atomic<uint64> memoryBound{0};  // 0: the default

static void CountMemory(int64 bytes)
{
    memoryInUse.fetch_add(bytes, std::memory_order_relaxed);
}

// Half the machine's physical memory: results are most of a big mapping, but
// the rest of the program (the file's pages, the window's items, the undo
// history, other windows) and the system need room too, values are only
// estimated and small side tables left out. None when the machine does not say.
static uint64 CgroupMemoryLimit();

// Two thirds of the machine's memory, or of a lower cgroup limit: the rest
// is left to the program's other memory and the system's.
static uint64 UsableMemory()
{
    static const uint64 share = [] {
        uint64 memory = PhysicalMemory();
        uint64 limit = CgroupMemoryLimit();  // a container's or service's share of it
        if (limit > 0 && (memory == 0 || limit < memory))
            memory = limit;
        return memory == 0 ? (uint64)INT64_MAX : memory / 3 * 2;
    }();
    return share;
}

static uint64 DefaultMemoryBound()
{
    static const uint64 bound = [] {
        uint64 share = UsableMemory();
        // A list cannot hold more than half its room in records, nor in
        // arrays: a mapping stops before its room is full (rooms are small
        // under an address space limit, see ComputeRoomBytes).
        return std::min(share, (uint64)(ROOM_BYTES / 2 - ROOM_BYTES / 16));
    }();
    return bound;
}

static uint64 MemoryBound()
{
    uint64 bound = memoryBound.load(std::memory_order_relaxed);
    return bound ? bound : DefaultMemoryBound();
}

// Room for an array that may grow large (the position index, the children of
// a big mapping's root). From a megabyte on it is a mapping of its own and
// grows by remapping its pages: the heap would copy it into fresh pages at
// each doubling. A mapping asks for huge pages as a whole: advice for a part
// would split it, and a split mapping cannot be remapped as one.
static const size_t MAPPED_ROOM_BYTES = 1 << 20;

static bool RoomMapped(size_t bytes)
{
    return bytes >= MAPPED_ROOM_BYTES;
}

// Arrays that grow one entry at a time (the position index, children's
// arrays) double while they are small; a mapped one grows by a quarter in
// whole pages: its pages are remapped, not copied, and what it holds beyond
// its entries stays below a quarter of them rather than as much again.
static const size_t PAGE_BYTES = 4096;

static size_t GrownMappedBytes(size_t bytes)
{
    return (bytes + bytes / 4 + PAGE_BYTES - 1) & ~(PAGE_BYTES - 1);
}

// The thread checker does not follow mremap: the pages moved keep the record
// of accesses made where they land (a stack, another list's array given back
// on another thread), and the old place keeps theirs. Its builds grow a room
// in a way it follows: a new mapping, a copy and the old one unmapped.
#if defined(__SANITIZE_THREAD__)
#define RESULTS_THREAD_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RESULTS_THREAD_CHECKER 1
#endif
#endif
#ifdef RESULTS_THREAD_CHECKER
static const bool REMAP_ROOMS = false;
#else
static const bool REMAP_ROOMS = true;
#endif

static void FreeRoom(void *room, size_t bytes)
{
    if (RoomMapped(bytes))
        munmap(room, bytes);
    else
        MemoryFree(room);
}

// Room of bytes holding what old (of oldBytes, or none) held, which is given
// back; none without memory (old stays as it was).
static void *ResizeRoom(void *old, size_t oldBytes, size_t bytes)
{
    if (!RoomMapped(bytes) && !(old && RoomMapped(oldBytes)))
        return MemoryRealloc(old, bytes);
    void *room;
    if (REMAP_ROOMS && old && RoomMapped(oldBytes) && RoomMapped(bytes)) {
        room = mremap(old, oldBytes, bytes, MREMAP_MAYMOVE);
        return room == MAP_FAILED ? NULL : room;
    }
    if (RoomMapped(bytes)) {
        room = mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (room == MAP_FAILED)
            return NULL;
        madvise(room, bytes, MADV_HUGEPAGE);  // advice only: failure changes nothing
    } else {
        room = MemoryAlloc(bytes);
        if (!room)
            return NULL;
    }
    if (old) {
        memcpy(room, old, std::min(oldBytes, bytes));
        FreeRoom(old, oldBytes);
    }
    return room;
}

// The position index's array, in the manner of std::vector, in room that
// grows by remapping (see ResizeRoom). insert throws std::bad_alloc when it
// cannot grow. Its room counts in the process's results memory.

class IndexArray {
public:
    IndexArray() = default;
    IndexArray(const IndexArray &) = delete;
    IndexArray &operator=(const IndexArray &) = delete;
    ~IndexArray()
    {
        CountMemory(-(int64)(capacity_ * sizeof(IndexEntry)));
        FreeRoom(data_, capacity_ * sizeof(IndexEntry));
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    IndexEntry *begin() { return data_; }
    IndexEntry *end() { return data_ + size_; }
    const IndexEntry *begin() const { return data_; }
    const IndexEntry *end() const { return data_ + size_; }
    IndexEntry &operator[](size_t i) { return data_[i]; }
    const IndexEntry &operator[](size_t i) const { return data_[i]; }
    const IndexEntry &back() const { return data_[size_ - 1]; }
    void swap(IndexArray &other)
    {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }
    void insert(IndexEntry *place, const IndexEntry &entry)
    {
        size_t at = (size_t)(place - data_);
        if (size_ == capacity_)
            Grow();
        if (at < size_)  // mostly an entry at the end
            memmove(data_ + at + 1, data_ + at, (size_ - at) * sizeof(IndexEntry));
        data_[at] = entry;
        size_++;
    }
    void erase(IndexEntry *place)
    {
        memmove(place, place + 1, (size_t)(end() - place - 1) * sizeof(IndexEntry));
        size_--;
    }

private:
    void Grow()
    {
        size_t bytes = capacity_ * sizeof(IndexEntry);
        size_t capacity = capacity_ ? capacity_ * 2 : 16;
        if (RoomMapped(bytes))
            capacity = GrownMappedBytes(bytes) / sizeof(IndexEntry);
        void *data = ResizeRoom(data_, bytes, capacity * sizeof(IndexEntry));
        if (!data)
            throw std::bad_alloc();
        CountMemory((int64)((capacity - capacity_) * sizeof(IndexEntry)));
        data_ = (IndexEntry *)data;
        capacity_ = capacity;
    }

    IndexEntry *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

static_assert(sizeof(_RESULT) == 40, "a result record takes 40 bytes of its room");

// Structures or elements the list's results point at, each retained once for
// all of them until the list record goes (FreeList, after its last record):
// a result never outlives its object and keeps no count of its own, only the
// object's slot in the list's objects. A mapping repeats a few objects: a
// small direct-mapped cache spares the map's lookup.
static const size_t RECENT_OBJECTS = 16;

// Slots fit the record's 24 bits; slot 0 is none.
static const uint32 MAX_OBJECT_SLOTS = ((uint32)1 << 24) - 1;

struct RetainedObjects {
    const void *recent[RECENT_OBJECTS];
    uint32 recentSlots[RECENT_OBJECTS];
    std::unordered_map<const void *, uint32> all;  // the object's slot
};

struct _RESULTS {
    std::atomic<int32> referenceCount;  // shared across threads (a script may let go on another)
    int64 liveCount;  // records taken from this list's room and not yet given back
    bool released;    // the last reference went while records were still held elsewhere
    int32 batchThreshold;
    HBYTEARRAY byteArray;
    HPARSINGRESULT newest;
    HPARSINGRESULT lastHandedOn;
    HPARSINGRESULT root;
    // Sorted by start (compared as unsigned numbers); one index reference each.
    IndexArray positionIndex;
    std::vector<HPARSINGRESULT> openStructures;  // innermost last; not retained
    std::vector<HPARSINGRESULT> pathScratch;
    std::vector<HPARSINGRESULT> detached;  // structure starts added while nothing was open; one reference each
    // The room (see ROOM_BYTES). Of its records' half the first recordsUsed
    // records (the header's slot counted) are the top: the newest of them is
    // live, those below are live or holes. The first committedBytes are
    // writable, roomLimit bytes may be.
    char *room;
    size_t committedBytes;
    size_t commitMark;  // a take of a record that ends past this commits more (see TakeRecord)
    bool prefaulted;    // steps of the room were handed to the prefaulter
    uint32 recordsUsed;
    size_t roomLimit;
    size_t arraysLimit;  // bytes of the arrays' half that may be used
    // Numbers of holes, newest last; some may have been taken back since
    // (see TakeRecord). Cleared of those when it reaches holesLimit.
    std::vector<uint32> holes;
    size_t holesLimit;
    // The arrays' half of the room: the first arraysUsed bytes were handed
    // out, the first arraysCommitted are writable.
    size_t arraysUsed;
    size_t arraysCommitted;
    ResultArray *freeArrays[ARRAY_CLASSES];  // linked by their first word
    // The heap arrays records name (see ChildArray), and the free slots.
    std::vector<ResultArray *> heapSlots;
    std::vector<uint32> freeHeapSlots;
    // The groups index entries name (see GroupOf), and the free slots.
    std::vector<ResultGroup *> groups;
    std::vector<uint32> freeGroupSlots;
    // The bytes of the room and values counted in the process's
    // results memory; given back when the room goes.
    int64 heldBytes;
    int64 valueBytes;  // the estimate for the values results retain and side entries (see CountValue, CountSideEntry)
    int64 valueBytesCounted;  // of it, the part in heldBytes
    // The padding of structure starts that have one (bits): their end gap, or
    // below 0 how far their content overlaps the next result (see
    // ResultsAddStructureEnd). Kept apart to keep the records small: most
    // results are no structure starts, and most starts end with their content.
    std::unordered_map<HPARSINGRESULT, int64> paddings;
    // Starts and lengths beyond the record's 48 bits (see Start, Length): few
    // records have them. An entry goes with its record (GiveBackRecord), also
    // once the record outlived the list's hold, or with the list record (teardown in bulk).
    std::unordered_map<HPARSINGRESULT, WidePlace> wides;
    // Set by few results (the user interface's items): kept apart to keep the records small.
    std::unordered_map<HPARSINGRESULT, RESULT_USER_DATA> userData;
    // The byte view of the results (retained once for all of them, until the
    // last record goes), and the views of results given another one.
    HBYTEVIEW sharedView;
    std::unordered_map<HPARSINGRESULT, HBYTEVIEW> ownViews;
    RetainedObjects structures;  // HSTRUCTURE
    RetainedObjects elements;    // STRUCTURE_ELEMENT *
    RetainedObjects masks;       // HMASK: held for the list, as a mask may leave its element
    std::vector<void *> objects;  // of all three, slot n at n - 1 (see ObjectOf)
    // References to records beyond the count a record holds (see
    // COUNT_IN_LIST): taken from outside, so few records have them. Guarded:
    // holders on different threads may reach it through different records.
    std::mutex extraReferencesGuard;
    std::unordered_map<HPARSINGRESULT, int64> extraReferences;
    // What the teardown in bulk needs to know (see FreeInBulk): whether a
    // record was ever held from outside (a reference taken, on any thread) or
    // held something of its own to release (a name, a value handle, a mask),
    // and the arrays taken from the heap.
    std::atomic<bool> referencedOutside;
    bool recordsHoldHandles;
    bool heapArraysUntracked;  // one could not be recorded: no teardown in bulk
    std::unordered_set<ResultArray *> heapArrays;
    HVALUE scratchValue;  // stands in for numbers held in records while they are read
    // The lookups of the fixed values of elements whose results' texts were
    // asked (see FixedValueName), by element (held by the list); all are
    // dropped when any element of any grammar changed since they were made.
    std::mutex fixedLookupsGuard;
    std::unordered_map<STRUCTURE_ELEMENT *, HFIXEDVALUELOOKUP> fixedLookups;
    uint64 fixedLookupsChanges;
};

// The head of a room, in its first record's slot: the list whose room it
// is, not retained (the list record stays until its last record goes, see
// FreeList).
struct RoomHeader {
    HPARSINGRESULTS results;
};

// The list whose room holds the record, also once the record outlived the list's hold.
static HPARSINGRESULTS ListOf(HPARSINGRESULT result)
{
    return ((const RoomHeader *)RoomOf(result))->results;
}

// Room for one more entry at the end of vector, made before the entry is, so
// that a failure changes nothing. Grows as push_back would (reserve alone
// takes exactly what it is asked for: one more each time would copy the
// whole vector at every entry). Throws std::bad_alloc.
template <typename T>
static void ReserveOneMore(std::vector<T> &vector)
{
    if (vector.size() == vector.capacity())
        vector.reserve(std::max<size_t>(8, vector.capacity() * 2));
}

// Slot tables (a list's heap arrays, its index groups): a slot is made sure
// of before what goes in it is made, so that a failure changes nothing, and
// taken once it is; freed slots are used again first.
template <typename T>
static bool ReserveSlot(std::vector<T *> &table, const std::vector<uint32> &freeSlots)
{
    if (!freeSlots.empty())
        return true;
    try {
        ReserveOneMore(table);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

template <typename T>
static uint32 PutInSlot(std::vector<T *> &table, std::vector<uint32> &freeSlots, T *item)
{
    if (!freeSlots.empty()) {
        uint32 slot = freeSlots.back();
        freeSlots.pop_back();
        table[slot] = item;
        return slot;
    }
    table.push_back(item);  // made sure of by ReserveSlot
    return (uint32)table.size() - 1;
}

// Where the arrays' half of a room starts.
static const size_t ARRAYS_OFFSET = ROOM_BYTES / 2;

// The group of an index entry with the group bit.
static ResultGroup *GroupOf(HPARSINGRESULTS results, const IndexEntry &entry)
{
    return results->groups[EntryPayload(entry)];
}

// The result of a single entry, or a pair's structure start.
static HPARSINGRESULT ResultOf(HPARSINGRESULTS results, const IndexEntry &entry)
{
    return (HPARSINGRESULT)(results->room + (size_t)EntryPayload(entry) * sizeof(_RESULT));
}

static ResultArray *ChildArray(HPARSINGRESULT result)
{
    uint32 reference = result->childrenReference;
    if (!reference || result->childRun)
        return NULL;
    if (reference & HEAP_ARRAY_BIT)
        return ListOf(result)->heapSlots[reference & ~HEAP_ARRAY_BIT];
    return (ResultArray *)(RoomOf(result) + ARRAYS_OFFSET + (size_t)reference * ARRAY_UNIT);
}

// The list a result belongs to; none once the result outlived the list's hold.
static HPARSINGRESULTS Owner(HPARSINGRESULT result)
{
    return result->detached ? NULL : ListOf(result);
}

// The result's structure, element or mask (by its type); none if it has none.
static void *ObjectOf(HPARSINGRESULT result)
{
    if (!result->objectSlot)
        return NULL;
    return ListOf(result)->objects[result->objectSlot - 1];
}

static WidePlace &WideOf(HPARSINGRESULT result)
{
    auto entry = ListOf(result)->wides.find(result);
    assert(entry != ListOf(result)->wides.end());
    return entry->second;
}

// Moves a record's start and length to its list's wides; false without memory.
static bool MakeWide(HPARSINGRESULT result)
{
    if (result->wide)
        return true;
    const WidePlace place{Start(result), Length(result)};
    try {
        ListOf(result)->wides[result] = place;
    } catch (const std::bad_alloc &) {
        return false;
    }
    result->wide = true;
    return true;
}

static bool SetWideStart(HPARSINGRESULT result, int64 start)
{
    if (!MakeWide(result))
        return false;
    WideOf(result).start = start;
    return true;
}

static bool SetWideLength(HPARSINGRESULT result, int64 length)
{
    if (!MakeWide(result))
        return false;
    WideOf(result).length = length;
    return true;
}

static void AddWideLength(HPARSINGRESULT result, int64 delta)
{
    WidePlace &place = WideOf(result);
    place.length = (int64)((uint64)place.length + (uint64)delta);
}

// A structure start's padding (bits; see _RESULTS::paddings); 0 for other results.
static int64 Padding(HPARSINGRESULT result)
{
    if (!result->padded)
        return 0;
    const auto &paddings = ListOf(result)->paddings;
    auto entry = paddings.find(result);
    return entry == paddings.end() ? 0 : entry->second;
}

static void CountSideEntry(HPARSINGRESULTS results, int sign);

// Sets a structure start's padding; fails only without memory (the padding stays).
static RC SetPadding(HPARSINGRESULT result, int64 padding)
{
    HPARSINGRESULTS results = ListOf(result);
    if (padding == 0) {
        if (result->padded) {
            results->paddings.erase(result);
            CountSideEntry(results, -1);
        }
        result->padded = false;
        return RC_SUCCESS;
    }
    try {
        results->paddings[result] = padding;
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    if (!result->padded)
        CountSideEntry(results, 1);
    result->padded = true;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- record rooms

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON_RECORDS(records, count) ASAN_POISON_MEMORY_REGION((records), (count) * sizeof(_RESULT))
#define RECORD_GIVEN_BACK(record) __asan_address_is_poisoned(record)
#define UNPOISON_RECORD(record) ASAN_UNPOISON_MEMORY_REGION((record), sizeof(_RESULT))
#define POISON_BYTES(bytes, count) ASAN_POISON_MEMORY_REGION((bytes), (count))
#define UNPOISON_BYTES(bytes, count) ASAN_UNPOISON_MEMORY_REGION((bytes), (count))
#else
#define POISON_RECORDS(records, count) ((void)(records), (void)(count))
#define RECORD_GIVEN_BACK(record) ((void)(record), false)
#define UNPOISON_RECORD(record) ((void)(record))
#define POISON_BYTES(bytes, count) ((void)(bytes), (void)(count))
#define UNPOISON_BYTES(bytes, count) ((void)(bytes), (void)(count))
#endif

static void UnreserveRoom(HPARSINGRESULTS results);

// Counts memory that stays with the list until its room goes.
static void CountHeld(HPARSINGRESULTS results, size_t bytes)
{
    results->heldBytes += (int64)bytes;
    CountMemory((int64)bytes);
}

// What a value a result retains holds, estimated from what stays the same
// while the result has it: the value's type and the result's length. Measured
// on fixed-length fields: a value takes a 48-byte allocation and its bytes; a
// string some 250 bytes more, whatever its length, and up to two bytes a
// character.
static const int64 VALUE_BYTES = 64;
static const int64 STRING_VALUE_BYTES = 320;
// Value estimates reach the process's total in steps of this size at most.
static const int64 VALUE_COUNT_STEP = 1 << 20;

static int64 ValueMemory(HPARSINGRESULT result, HVALUE value)
{
    VALUE_TYPE type = VALUE_NONE;
    if (ValueQueryType(value, &type) != RC_SUCCESS)
        type = VALUE_NONE;
    int64 bytes = std::max<int64>(Length(result), 0) / 8;
    return type == VALUE_STRING ? STRING_VALUE_BYTES + 2 * bytes : VALUE_BYTES + bytes;
}

// Passes the list's estimates (values, side entries) on to the process's
// total once they moved by a step.
static void PassOnEstimates(HPARSINGRESULTS results)
{
    // A value whose type changed while it was retained can leave the sum below 0.
    int64 pending = std::max<int64>(results->valueBytes, 0) - results->valueBytesCounted;
    if (pending >= VALUE_COUNT_STEP || pending <= -VALUE_COUNT_STEP) {
        results->heldBytes += pending;
        results->valueBytesCounted += pending;
        CountMemory(pending);
    }
}

// Counts (sign 1) or gives back (-1) a value the result retains. The list
// adds up its values and passes the sum on in steps, not for every result.
static void CountValue(HPARSINGRESULT result, HVALUE value, int sign)
{
    HPARSINGRESULTS results = ListOf(result);
    results->valueBytes += sign * ValueMemory(result, value);
    PassOnEstimates(results);
}

// An entry of a list's side table (a structure start's padding): a node of a
// pointer and 8 bytes and its share of the buckets, as measured on a mapping
// that makes one for every record.
static const int64 SIDE_ENTRY_BYTES = 48;

// Counts (sign 1) or gives back (-1) an entry of a side table, with the values.
static void CountSideEntry(HPARSINGRESULTS results, int sign)
{
    results->valueBytes += sign * SIDE_ENTRY_BYTES;
    PassOnEstimates(results);
}

// A list that held this much has the heap's free pages given back to the
// system when it goes: the values and side tables of its results were
// allocated among what others keep, and the allocator returns only the free
// space at the heap's end by itself.
static const int64 TRIM_AFTER_BYTES = 32 << 20;

static void GiveBackHeap();

static void DropFixedLookups(HPARSINGRESULTS results)
{
    for (auto &held : results->fixedLookups)
        if (FixedValueLookupDestroy(held.second) != RC_SUCCESS)
            REPORT_DESTROY("results->fixedLookups", "FixedValueLookupDestroy");
    results->fixedLookups.clear();
}

static void FreeList(HPARSINGRESULTS results)
{
    const bool trim = results->heldBytes >= TRIM_AFTER_BYTES;
    DropFixedLookups(results);
    CountMemory(-results->heldBytes);
    UnreserveRoom(results);
    if (results->scratchValue && ValueDestroy(results->scratchValue) != RC_SUCCESS)
        REPORT_DESTROY("results->scratchValue", "ValueDestroy");
    if (results->sharedView && ByteViewDestroy(results->sharedView) != RC_SUCCESS)
        REPORT_DESTROY("results->sharedView", "ByteViewDestroy");
    for (auto &own : results->ownViews)
        if (ByteViewDestroy(own.second) != RC_SUCCESS)
            REPORT_DESTROY("results->ownViews", "ByteViewDestroy");
    // Masks before the elements that hold them, elements before the structures.
    for (const auto &mask : results->masks.all)
        if (MaskDestroy((HMASK)mask.first) != RC_SUCCESS)
            REPORT_DESTROY("results->masks", "MaskDestroy");
    for (const auto &element : results->elements.all)
        if (StructureElementDestroy((STRUCTURE_ELEMENT *)element.first) != RC_SUCCESS)
            REPORT_DESTROY("results->elements", "StructureElementDestroy");
    for (const auto &structure : results->structures.all)
        if (StructureDestroy((HSTRUCTURE)structure.first, results) != RC_SUCCESS)
            REPORT_DESTROY("results->structures", "StructureDestroy");
    delete results;
    if (trim)
        GiveBackHeap();
}

// Commit steps of a room: the first a page, then doubling up to 4 MiB (two
// huge pages), then 4 MiB at a time. Tests and small files make many small
// lists; the memory bound counts committed bytes, so a step stays small
// beside the bound.
static const size_t FIRST_COMMIT_BYTES = 4096;
static const size_t LARGEST_COMMIT_BYTES = 4 << 20;

// The largest room a list may use: the whole room, unless a test asks for less.
static std::atomic<size_t> roomLimitForTests{0};

// Used by tests only (declared there): lists created from now on may commit
// at most bytes of their room (0: all of it), so that a full room can be
// reached cheaply.
void ResultsSetRoomLimitForTests(size_t bytes)
{
    roomLimitForTests.store(bytes, std::memory_order_relaxed);
}

// Makes the next step of one half of the room writable (counted as held by
// the list): of the records' half at part, or of the arrays' half; false
// when the half is full or no memory is left.
static bool CommitStep(HPARSINGRESULTS results, char *part, size_t *committed, size_t limit)
{
    size_t step = std::min(std::max(*committed, FIRST_COMMIT_BYTES), LARGEST_COMMIT_BYTES);
    step = std::min(step, limit - *committed);
    if (step == 0 || mprotect(part + *committed, step, PROT_READ | PROT_WRITE) != 0)
        return false;
    POISON_BYTES(part + *committed, step);
    *committed += step;
    CountHeld(results, step);
    return true;
}

// ---------------------------------------------------------------- prefaulting
//
// The kernel clears every page a list touches first, and for a big mapping
// that is a good part of its time. Once a list commits whole steps, each step
// is committed one step ahead of the records and handed to a thread of the
// process that faults its pages in (MADV_POPULATE_WRITE, which writes
// nothing), so the mapping thread finds them cleared. A room is given back
// only once the thread is done with it.
//
// The same thread gives the heap's free pages back to the system after a big
// list went (see FreeList): the allocator hands them back page run by page
// run, which takes long enough on a big heap to be kept off the thread that
// let the list go.

struct Prefaulter {
    std::mutex mutex;
    std::condition_variable wake;  // a step was queued, or a trim asked for
    std::condition_variable done;  // the thread finished a step
    std::vector<std::pair<char *, size_t>> steps;  // oldest first
    char *busy = nullptr;  // the step being faulted in
    size_t busyBytes = 0;
    bool trimWanted = false;  // the heap's free pages are to go back
    bool started = false;
};

// Cleared when the kernel cannot prefault (or the thread cannot start):
// the mapping thread then clears its pages itself, as without.
static std::atomic<bool> prefaultingWorks{true};

// Never destroyed: its thread outlives static destruction.
static Prefaulter &ThePrefaulter()
{
    static Prefaulter *prefaulter = new Prefaulter;
    return *prefaulter;
}

static void Prefault(Prefaulter *prefaulter)
{
    std::unique_lock<std::mutex> lock(prefaulter->mutex);
    for (;;) {
        prefaulter->wake.wait(lock, [prefaulter] { return !prefaulter->steps.empty() || prefaulter->trimWanted; });
        // Steps first: a mapping waits for them.
        if (prefaulter->steps.empty()) {
            prefaulter->trimWanted = false;
            lock.unlock();
#ifdef __GLIBC__
            malloc_trim(0);
#endif
            lock.lock();
            continue;
        }
        prefaulter->busy = prefaulter->steps.front().first;
        prefaulter->busyBytes = prefaulter->steps.front().second;
        prefaulter->steps.erase(prefaulter->steps.begin());
        lock.unlock();
        bool unknown = madvise(prefaulter->busy, prefaulter->busyBytes, MADV_POPULATE_WRITE) != 0 && errno == EINVAL;
        lock.lock();
        if (unknown)  // a kernel before 5.14
            prefaultingWorks.store(false, std::memory_order_relaxed);
        prefaulter->busy = nullptr;
        prefaulter->done.notify_all();
    }
}

// Starts the thread unless it runs (mutex held); false when it cannot start.
static bool StartPrefaulter(Prefaulter &prefaulter)
{
    if (prefaulter.started)
        return true;
    try {
        std::thread(Prefault, &prefaulter).detach();
    } catch (const std::system_error &) {
        return false;
    }
    prefaulter.started = true;
    return true;
}

// Hands a committed step of a list's room to the prefaulter.
static void HandToPrefaulter(HPARSINGRESULTS results, char *step, size_t bytes)
{
    Prefaulter &prefaulter = ThePrefaulter();
    std::lock_guard<std::mutex> lock(prefaulter.mutex);
    if (!StartPrefaulter(prefaulter)) {
        prefaultingWorks.store(false, std::memory_order_relaxed);
        return;
    }
    prefaulter.steps.emplace_back(step, bytes);
    results->prefaulted = true;
    prefaulter.wake.notify_one();
}

// Has the heap's free pages given back to the system, on the prefaulter's
// thread (here when it cannot start). Asks made while one waits are one.
static void GiveBackHeap()
{
    Prefaulter &prefaulter = ThePrefaulter();
    {
        std::lock_guard<std::mutex> lock(prefaulter.mutex);
        if (StartPrefaulter(prefaulter)) {
            prefaulter.trimWanted = true;
            prefaulter.wake.notify_one();
            return;
        }
    }
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// Takes a list's steps back from the prefaulter: none of them is queued or
// being faulted in afterwards, so its room may be given back.
static void TakeBackFromPrefaulter(HPARSINGRESULTS results)
{
    if (!results->prefaulted)
        return;
    Prefaulter &prefaulter = ThePrefaulter();
    char *room = results->room;
    auto inRoom = [room](const char *step) { return step >= room && step < room + ROOM_BYTES; };
    std::unique_lock<std::mutex> lock(prefaulter.mutex);
    auto &steps = prefaulter.steps;
    steps.erase(std::remove_if(steps.begin(), steps.end(), [&](const std::pair<char *, size_t> &step) { return inRoom(step.first); }),
                steps.end());
    prefaulter.done.wait(lock, [&] { return !prefaulter.busy || !inRoom(prefaulter.busy); });
    results->prefaulted = false;
}

// Commits the room's records' half up to end at least (false when it cannot),
// and a step beyond it for the prefaulter once steps are whole.
static RARELY_USED bool CommitRecords(HPARSINGRESULTS results, size_t end)
{
    while (end > results->committedBytes)
        if (!CommitStep(results, results->room, &results->committedBytes, results->roomLimit))
            return false;
    results->commitMark = results->committedBytes;
    size_t committed = results->committedBytes;
    if (committed >= 2 * LARGEST_COMMIT_BYTES && prefaultingWorks.load(std::memory_order_relaxed) &&
        CommitStep(results, results->room, &results->committedBytes, results->roomLimit)) {
        HandToPrefaulter(results, results->room + committed, results->committedBytes - committed);
        results->commitMark = committed;
    }
    return true;
}

// The list of holes is first cleared of numbers taken back at this length.
static const size_t MIN_HOLES_LIMIT = 64;

// ---------------------------------------------------------------- room places
//
// A room is aligned to its size, and the kernel places a reservation at any
// page: one placed by the kernel must be twice as long and trimmed to its
// aligned part. What is trimmed off lies between rooms, too short for the
// next one, so half the address space would go to holes. Rooms are therefore
// asked for at places that are aligned already: first where rooms were given
// back, then right below the room placed last (the kernel fills the address
// space from the top down: the rest trimmed off below that room is part of
// that place). Only when none of these is free is a room trimmed out of twice
// its size.

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0  // older headers: the place is a hint, checked below
#endif

static const int ROOM_MAP_FLAGS = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
// Places of rooms given back that are remembered for the next rooms.
static const size_t KEPT_ROOM_PLACES = 64;

struct RoomPlaces {
    std::mutex mutex;
    uintptr_t givenBack[KEPT_ROOM_PLACES];  // newest last
    size_t givenBackCount = 0;
    uintptr_t below = 0;  // the place right below the room placed last; 0 for none
};

// Never destroyed: lists may go during static destruction.
static RoomPlaces &TheRoomPlaces()
{
    static RoomPlaces *places = new RoomPlaces;
    return *places;
}

// Reserves a room at place, when that is free.
static bool ReserveRoomAt(uintptr_t place)
{
    void *space = mmap((void *)place, ROOM_BYTES, PROT_NONE, ROOM_MAP_FLAGS | MAP_FIXED_NOREPLACE, -1, 0);
    if (space == MAP_FAILED)
        return false;
    if ((uintptr_t)space == place)
        return true;
    munmap(space, ROOM_BYTES);  // a kernel before 4.17 took the place as a hint only
    return false;
}

// A room trimmed out of twice its size wherever the kernel places that; 0
// when the address space has no room for it.
static uintptr_t ReserveTrimmedRoom()
{
    void *space = mmap(NULL, 2 * ROOM_BYTES, PROT_NONE, ROOM_MAP_FLAGS, -1, 0);
    if (space == MAP_FAILED)
        return 0;
    uintptr_t room = ((uintptr_t)space + ROOM_BYTES - 1) & ~(uintptr_t)(ROOM_BYTES - 1);
    if (room > (uintptr_t)space)
        munmap(space, room - (uintptr_t)space);
    if ((uintptr_t)space + 2 * ROOM_BYTES > room + ROOM_BYTES)
        munmap((void *)(room + ROOM_BYTES), (uintptr_t)space + 2 * ROOM_BYTES - (room + ROOM_BYTES));
    return room;
}

// The address of a newly reserved room (inaccessible), aligned to its size;
// 0 when the address space has no room for it.
static uintptr_t PlaceRoom()
{
    RoomPlaces &places = TheRoomPlaces();
    std::lock_guard<std::mutex> lock(places.mutex);
    // A place given back may have been taken by another mapping since.
    while (places.givenBackCount > 0) {
        uintptr_t place = places.givenBack[--places.givenBackCount];
        if (ReserveRoomAt(place))
            return place;
    }
    uintptr_t room = places.below && ReserveRoomAt(places.below) ? places.below : ReserveTrimmedRoom();
    if (room)
        places.below = room >= 2 * ROOM_BYTES ? room - ROOM_BYTES : 0;
    return room;
}

// Gives a room's address space back and remembers its place (the oldest
// place is forgotten when too many are remembered). The pages go outside the
// lock: that takes a while for a big room.
static void GiveBackRoom(uintptr_t room)
{
    munmap((void *)room, ROOM_BYTES);
    RoomPlaces &places = TheRoomPlaces();
    std::lock_guard<std::mutex> lock(places.mutex);
    if (places.givenBackCount == KEPT_ROOM_PLACES) {
        memmove(places.givenBack, places.givenBack + 1, (KEPT_ROOM_PLACES - 1) * sizeof(uintptr_t));
        places.givenBackCount--;
    }
    places.givenBack[places.givenBackCount++] = room;
}

// Used by tests only (declared there): the size of every list's room.
size_t ResultsRoomBytesForTests()
{
    return ROOM_BYTES;
}

// Reserves a list's room (see PlaceRoom). The whole room asks for huge pages
// (advice for a part would split the mapping); committed parts keep the
// advice. Records take the first half, arrays the second (at most as much as
// their references reach).
static bool ReserveRoom(HPARSINGRESULTS results)
{
    const uintptr_t room = PlaceRoom();
    if (!room)
        return false;
    madvise((void *)room, ROOM_BYTES, MADV_HUGEPAGE);  // advice only: failure changes nothing
    size_t limit = roomLimitForTests.load(std::memory_order_relaxed) & ~(size_t)4095;  // whole pages
    results->committedBytes = 0;
    results->prefaulted = false;
    results->recordsUsed = 1;  // the header's slot
    results->holesLimit = MIN_HOLES_LIMIT;
    results->roomLimit = limit && limit < ARRAYS_OFFSET ? limit : ARRAYS_OFFSET;
    results->arraysCommitted = 0;
    results->arraysUsed = ARRAY_UNIT;  // reference 0 is none
    results->arraysLimit = std::min(ROOM_BYTES - ARRAYS_OFFSET, (size_t)HEAP_ARRAY_BIT * ARRAY_UNIT);
    if (limit)
        results->arraysLimit = std::min(results->arraysLimit, limit);
    if (!CommitStep(results, (char *)room, &results->committedBytes, results->roomLimit)) {
        GiveBackRoom(room);
        return false;
    }
    results->room = (char *)room;
    results->commitMark = results->committedBytes;
    UNPOISON_BYTES(results->room, sizeof(_RESULT));
    ((RoomHeader *)results->room)->results = results;
    return true;
}

static void UnreserveRoom(HPARSINGRESULTS results)
{
    if (!results->room)
        return;
    TakeBackFromPrefaulter(results);
    // The address checker would hold a later mapping here for given-back records.
    UNPOISON_BYTES(results->room, results->committedBytes);
    UNPOISON_BYTES(results->room + ARRAYS_OFFSET, results->arraysCommitted);
    GiveBackRoom((uintptr_t)results->room);
    results->room = NULL;
}

// Whether a record up to the top of its room was given back (a hole).
static bool IsFree(HPARSINGRESULT record)
{
    return RECORD_GIVEN_BACK(record) || record->type == 0;
}

// A zeroed record from the list's room: from the top, or for a record that
// never joins the chain (free-standing) a hole if there is one; none when
// the room is full or no memory is left.
static OFTEN_USED HPARSINGRESULT TakeRecord(HPARSINGRESULTS results, bool freeStanding)
{
    HPARSINGRESULT record = NULL;
    // A hole's number stays listed when the top came down past it or it
    // was taken back from the top: only a free record below the top is one.
    while (freeStanding && !record && !results->holes.empty()) {
        uint32 number = results->holes.back();
        results->holes.pop_back();
        HPARSINGRESULT hole = RecordAt(results->room, number);
        if (number < results->recordsUsed && IsFree(hole)) {
            record = hole;
            UNPOISON_RECORD(record);
        }
    }
    if (!record) {
        size_t end = ((size_t)results->recordsUsed + 1) * sizeof(_RESULT);
        if (results->recordsUsed >= MAX_RECORDS)
            return NULL;
        if (end > results->commitMark && !CommitRecords(results, end))
            return NULL;
        record = (HPARSINGRESULT)(results->room + (size_t)results->recordsUsed++ * sizeof(_RESULT));
        UNPOISON_RECORD(record);
    }
    memset(record, 0, sizeof(*record));
    results->liveCount++;
    return record;
}

// Keeps the numbers of the list's holes that still are holes, once each: the
// list's records given back below the top and not taken since.
static void PruneHoles(HPARSINGRESULTS results)
{
    std::vector<uint32> &holes = results->holes;
    std::sort(holes.begin(), holes.end());
    holes.erase(std::unique(holes.begin(), holes.end()), holes.end());
    holes.erase(std::remove_if(holes.begin(), holes.end(),
                               [results](uint32 number) {
                                   return number >= results->recordsUsed ||
                                          !IsFree(RecordAt(results->room, number));
                               }),
                holes.end());
    results->holesLimit = std::max(MIN_HOLES_LIMIT, 2 * holes.size());
}

// Gives a destroyed record back to its list: the top comes down past it and
// the holes below it, or it becomes a hole. The last record of a list whose
// last reference is gone frees the list.
static void GiveBackRecord(HPARSINGRESULT record)
{
    HPARSINGRESULTS results = ListOf(record);
    if (record->wide)
        results->wides.erase(record);
    record->type = 0;
    POISON_RECORDS(record, 1);
    // A list being torn down (no reference left) frees its room as a whole.
    if (!results->released && results->referenceCount > 0) {
        if (NumberOf(record) + 1 == results->recordsUsed) {
            results->recordsUsed--;
            while (results->recordsUsed > 1 && IsFree(RecordAt(record, results->recordsUsed - 1)))
                results->recordsUsed--;
        } else {
            if (results->holes.size() >= results->holesLimit)
                PruneHoles(results);
            try {
                results->holes.push_back(NumberOf(record));
            } catch (const std::bad_alloc &) {
                // The hole stays unused.
            }
        }
    }
    results->liveCount--;
    if (results->released && results->liveCount == 0)
        FreeList(results);
}

// Whether a record is in its list's creation chain: linked into the tree
// (or the detached tops) of a list that still holds it.
static bool InChain(HPARSINGRESULT record)
{
    return !RECORD_GIVEN_BACK(record) && record->linked && !record->detached;
}

// The chain's neighbours of a record in it (none for a record out of the
// chain): the nearest records in the room's order that are in the chain.
// Without holes and records held past a cut, the next record in the room.
static HPARSINGRESULT Previous(HPARSINGRESULT result)
{
    if (!InChain(result))
        return NULL;
    const uintptr_t room = RoomOf(result);
    for (HPARSINGRESULT step = result - 1; (uintptr_t)step > room; step--)
        if (InChain(step))
            return step;
    return NULL;
}

static HPARSINGRESULT Next(HPARSINGRESULT result)
{
    if (!InChain(result))
        return NULL;
    HPARSINGRESULT top = RecordAt(result, ListOf(result)->recordsUsed);
    for (HPARSINGRESULT step = result + 1; step < top; step++)
        if (InChain(step))
            return step;
    return NULL;
}

// ---------------------------------------------------------------- result arrays

static int32 ArrayClass(int32 capacity)
{
    int32 arrayClass = 0;
    while ((1 << arrayClass) < capacity)
        arrayClass++;
    return arrayClass;
}

// Arrays too large for the room's classes live in room of their own (see ResizeRoom): the
// root of a big mapping has millions of children.
static void HeapArrayFree(ResultArray *array)
{
    FreeRoom(array, ArrayBytes(array->capacity));
}

// A heap array with room for capacity entries holding what old (a heap array
// or none) held, which is given back; none without memory (old stays). The
// caller sets the capacity.
static ResultArray *HeapArrayResize(ResultArray *old, int32 capacity)
{
    return (ResultArray *)ResizeRoom(old, old ? ArrayBytes(old->capacity) : 0, ArrayBytes(capacity));
}

// Gives an array back to the list (or the heap).
static void ArrayRelease(HPARSINGRESULTS results, ResultArray *array)
{
    if (!array)
        return;
    if (array->capacity > LARGEST_SLAB_CAPACITY) {
        CountMemory(-(int64)ArrayBytes(array->capacity));
        results->heapArrays.erase(array);
        HeapArrayFree(array);
        return;
    }
    size_t bytes = ArrayBytes(array->capacity);
    int32 arrayClass = ArrayClass(array->capacity);
    // A free array's first bytes link it to the next free one of its class.
    memcpy((void *)array, &results->freeArrays[arrayClass], sizeof(ResultArray *));
    POISON_BYTES((char *)array + sizeof(ResultArray *), bytes - sizeof(ResultArray *));
    results->freeArrays[arrayClass] = array;
}

static void TrackHeapArray(HPARSINGRESULTS results, ResultArray *array)
{
    try {
        results->heapArrays.insert(array);
    } catch (const std::bad_alloc &) {
        results->heapArraysUntracked = true;
    }
}

// An array with room for at least capacity entries and its count copied from
// old, which is given back; none without memory (old stays as it was).
static ResultArray *ArrayResize(HPARSINGRESULTS results, ResultArray *old, int32 capacity)
{
    int32 arrayClass = 0;
    if (capacity <= LARGEST_SLAB_CAPACITY) {
        arrayClass = ArrayClass(capacity);
        capacity = 1 << arrayClass;
    }
    ResultArray *array;
    if (capacity > LARGEST_SLAB_CAPACITY && (!old || old->capacity > LARGEST_SLAB_CAPACITY)) {
        size_t oldBytes = old ? ArrayBytes(old->capacity) : 0;
        array = HeapArrayResize(old, capacity);
        if (!array)
            return NULL;
        if (old)
            results->heapArrays.erase(old);
        TrackHeapArray(results, array);
        CountMemory((int64)ArrayBytes(capacity) - (int64)oldBytes);
        array->capacity = capacity;
        return array;
    }
    if (capacity > LARGEST_SLAB_CAPACITY) {
        array = HeapArrayResize(NULL, capacity);
        if (!array)
            return NULL;
        CountMemory((int64)ArrayBytes(capacity));
        TrackHeapArray(results, array);
    } else if (results->freeArrays[arrayClass]) {
        array = results->freeArrays[arrayClass];
        UNPOISON_BYTES(array, ArrayBytes(capacity));
        memcpy(&results->freeArrays[arrayClass], (const void *)array, sizeof(ResultArray *));
    } else {
        size_t bytes = ArrayBytes(capacity);
        while (results->arraysUsed + bytes > results->arraysCommitted)
            if (!CommitStep(results, results->room + ARRAYS_OFFSET, &results->arraysCommitted, results->arraysLimit))
                return NULL;
        array = (ResultArray *)(results->room + ARRAYS_OFFSET + results->arraysUsed);
        results->arraysUsed += bytes;
        UNPOISON_BYTES(array, bytes);
    }
    array->count = 0;
    if (old) {
        array->count = old->count;
        memcpy(array->entries, old->entries, (size_t)std::min(old->capacity, capacity) * sizeof(uint32));
        ArrayRelease(results, old);
    }
    array->capacity = capacity;
    return array;
}

// Makes sure the list holds one reference to a structure, element or mask
// (by type, a result's); its slot in the list's objects.
static RC RetainForList(HPARSINGRESULTS results, RetainedObjects &retained, void *object, uint8 type,
                        uint32 *slot)
{
    size_t way = ((uintptr_t)object >> 4) % RECENT_OBJECTS;
    if (retained.recent[way] == object) {
        *slot = retained.recentSlots[way];
        return RC_SUCCESS;
    }
    try {
        auto known = retained.all.find(object);
        if (known != retained.all.end()) {
            *slot = known->second;
        } else {
            if (results->objects.size() >= MAX_OBJECT_SLOTS) {
                REPORT_RC(RC_OUT_OF_MEMORY);
                return RC_OUT_OF_MEMORY;
            }
            ReserveOneMore(results->objects);
            uint32 fresh = (uint32)results->objects.size() + 1;
            retained.all.emplace(object, fresh);
            void *held = NULL;
            RC rc = type == RESULT_STRUCTURE_ELEMENT_TYPE
                        ? StructureElementCreateReference((STRUCTURE_ELEMENT **)&held, (STRUCTURE_ELEMENT *)object)
                    : type == RESULT_MASK_TYPE
                        ? MaskCreateReference((HMASK *)&held, (HMASK)object)
                        : StructureCreateReference((HSTRUCTURE *)&held, (HSTRUCTURE)object, "Results List", results);
            if (rc != RC_SUCCESS) {
                retained.all.erase(object);
                REPORT_RC(rc);
                return rc;
            }
            results->objects.push_back(object);  // reserved above
            *slot = fresh;
        }
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    retained.recent[way] = object;
    retained.recentSlots[way] = *slot;
    return RC_SUCCESS;
}

// Gives a new result its structure, element or mask (by its type).
static RC RetainObjectSlow(HPARSINGRESULT result, void *object);

// The objects the list holds for results of a type: structures for
// structure starts and ends, elements, masks (apart from their elements: a
// mask may leave its element while the result lives on); none for others.
static inline RetainedObjects *RetainedFor(HPARSINGRESULTS results, uint8 type)
{
    switch (type) {
    case RESULT_STRUCTURE_START_TYPE:
    case RESULT_STRUCTURE_END_TYPE:
        return &results->structures;
    case RESULT_STRUCTURE_ELEMENT_TYPE:
        return &results->elements;
    case RESULT_MASK_TYPE:
        return &results->masks;
    default:
        return NULL;
    }
}

static OFTEN_USED RC RetainObject(HPARSINGRESULT result, void *object)
{
    // Mostly an object the list holds already and saw lately.
    const RetainedObjects *retained = RetainedFor(ListOf(result), result->type);
    if (retained) {
        size_t way = ((uintptr_t)object >> 4) % RECENT_OBJECTS;
        if (retained->recent[way] == object) {
            result->objectSlot = retained->recentSlots[way];
            return RC_SUCCESS;
        }
    }
    return RetainObjectSlow(result, object);
}

static RC RetainObjectSlow(HPARSINGRESULT result, void *object)
{
    HPARSINGRESULTS results = ListOf(result);
    RetainedObjects *retained = RetainedFor(results, result->type);
    if (!retained) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    uint32 slot = 0;
    RC rc = RetainForList(results, *retained, object, result->type, &slot);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    result->objectSlot = slot;
    return RC_SUCCESS;
}

// Releases the result's value (its list holds structures, elements and
// masks); failures are traced and the clean-up goes on.
static void ReleaseObjects(HPARSINGRESULT result)
{
    result->objectSlot = 0;
    if (result->numberType) {
        result->numberType = 0;
        result->number = 0;
    } else if ((result->type == RESULT_STRUCTURE_ELEMENT_TYPE || result->type == RESULT_MASK_TYPE) && result->value) {
        CountValue(result, result->value, -1);
        if (ValueDestroy(result->value) != RC_SUCCESS)
            REPORT_DESTROY("result->value", "ValueDestroy");
        result->value = NULL;
    }
}

// ---------------------------------------------------------------- numbers held in records

// Sets value to the number a record holds.
static RC SetHeldNumber(HVALUE value, HPARSINGRESULT result)
{
    RC rc;
    switch (result->numberType) {
    case VALUE_NUMBER_UNSIGNED:
        rc = ValueSetNumberUnsigned(value, result->number);
        break;
    case VALUE_NUMBER_SIGNED:
        rc = ValueSetNumberSigned(value, (int64)result->number);
        break;
    default: {
        double number;
        memcpy(&number, &result->number, sizeof number);
        rc = ValueSetNumberFloat(value, number);
        break;
    }
    }
    if (rc == RC_SUCCESS)
        rc = ValueSetNumberBitLength(value, result->numberBits);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// Gives a record that holds a number a value handle with it, kept from then on.
static RC MakeValueHandle(HPARSINGRESULT result)
{
    if (!result->numberType)
        return RC_SUCCESS;
    HVALUE value = NULL;
    RC rc = ValueCreate(&value);
    if (rc == RC_SUCCESS)
        rc = SetHeldNumber(value, result);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (value && ValueDestroy(value) != RC_SUCCESS)
            REPORT_DESTROY("value", "ValueDestroy");
        return rc;
    }
    result->numberType = 0;
    result->value = value;
    CountValue(result, value, 1);
    ListOf(result)->recordsHoldHandles = true;
    return RC_SUCCESS;
}

// The value of an element or mask result for a moment's reading (borrowed):
// for a number held in the record, the list's scratch value set to it.
static RC ReadableValue(HPARSINGRESULT result, HVALUE *out)
{
    if (!result->numberType) {
        *out = result->value;
        return RC_SUCCESS;
    }
    HPARSINGRESULTS results = ListOf(result);
    RC rc = results->scratchValue ? RC_SUCCESS : ValueCreate(&results->scratchValue);
    if (rc == RC_SUCCESS)
        rc = SetHeldNumber(results->scratchValue, result);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *out = results->scratchValue;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- small helpers

static RC ReleaseLinked(HPARSINGRESULT result);

// The next capacity of a children's array that grows (see GrownMappedBytes).
static int32 GrownChildCapacity(int32 capacity)
{
    size_t bytes = ArrayBytes(capacity);
    if (!RoomMapped(bytes))
        return capacity * 2;
    return (int32)((GrownMappedBytes(bytes) - offsetof(ResultArray, entries)) / sizeof(uint32));
}

// Whether the record numbered number, as result's next child, would start
// or go on a run of its children (see ChildCount). Children are newer than
// their parent, so only a parent without children has the record right after
// it as its next child.
static OFTEN_USED bool ContinuesRun(HPARSINGRESULT result, uint32 number)
{
    const uint32 next = NumberOf(result) + 1;
    if (result->childRun)
        return number == next + result->childrenReference;
    return number == next && ChildCount(result) == 0;
}

// Makes room for one more child of result, the record numbered number (0:
// none in particular): a run needs none while the child goes on with it;
// else the children's array grows geometrically from 4 entries (2 for a
// multi result; a structure usually has a handful of children, the root may
// have millions), a run turning into one first. Nothing changes on failure.
static RC EnsureChildArrayRoom(HPARSINGRESULT result);

static OFTEN_USED RC EnsureChildRoom(HPARSINGRESULT result, uint32 number)
{
    if (ContinuesRun(result, number))
        return RC_SUCCESS;
    return EnsureChildArrayRoom(result);
}

static RC EnsureChildArrayRoom(HPARSINGRESULT result)
{
    HPARSINGRESULTS results = ListOf(result);
    ResultArray *old = ChildArray(result);
    const int32 count = ChildCount(result);
    int32 capacity = old ? old->capacity : 0;
    if (count + 1 <= capacity)
        return RC_SUCCESS;
    capacity = capacity ? GrownChildCapacity(capacity) : (result->type == RESULT_MULTI ? 2 : 4);
    while (capacity < count + 1)
        capacity = GrownChildCapacity(capacity);
    // A heap array needs a slot: made before the array moves, so that
    // nothing changes on failure.
    bool inSlot = old && (result->childrenReference & HEAP_ARRAY_BIT) != 0;
    if (!inSlot && capacity > LARGEST_SLAB_CAPACITY && !ReserveSlot(results->heapSlots, results->freeHeapSlots)) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    ResultArray *array = ArrayResize(results, old, capacity);
    if (!array) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    if (result->childRun) {
        for (int32 i = 0; i < count; i++)
            array->entries[i] = NumberOf(result) + 1 + (uint32)i;
        array->count = count;
        result->childRun = false;
    }
    if (inSlot) {
        results->heapSlots[result->childrenReference & ~HEAP_ARRAY_BIT] = array;
    } else if (array->capacity > LARGEST_SLAB_CAPACITY) {
        result->childrenReference = HEAP_ARRAY_BIT | PutInSlot(results->heapSlots, results->freeHeapSlots, array);
    } else {
        result->childrenReference = (uint32)(((char *)array - (results->room + ARRAYS_OFFSET)) / ARRAY_UNIT);
    }
    return RC_SUCCESS;
}

// Gives the children's array back (not the children).
static void ReleaseChildArray(HPARSINGRESULT result)
{
    if (result->childRun) {
        result->childRun = false;
        result->childrenReference = 0;
        return;
    }
    ResultArray *array = ChildArray(result);
    if (!array)
        return;
    HPARSINGRESULTS results = ListOf(result);
    if (result->childrenReference & HEAP_ARRAY_BIT) {
        uint32 slot = result->childrenReference & ~HEAP_ARRAY_BIT;
        results->heapSlots[slot] = NULL;
        try {
            results->freeHeapSlots.push_back(slot);
        } catch (const std::bad_alloc &) {
            // The slot stays unused.
        }
    }
    result->childrenReference = 0;
    ArrayRelease(results, array);
}

// Lists a new child of result, room for which was made (see EnsureChildRoom).
static void AppendChild(HPARSINGRESULT result, HPARSINGRESULT child)
{
    if (ContinuesRun(result, NumberOf(child))) {
        if (!result->childRun) {
            ReleaseChildArray(result);  // an empty one
            result->childRun = true;
        }
        result->childrenReference++;
        return;
    }
    ResultArray *array = ChildArray(result);
    array->entries[array->count++] = NumberOf(child);
}

// Takes result's last child off its list.
static void DropLastChild(HPARSINGRESULT result)
{
    if (!result->childRun) {
        ChildArray(result)->count--;
    } else if (--result->childrenReference == 0) {
        result->childRun = false;
    }
}

// Takes child off parent's children; the later ones move down.
static void RemoveChild(HPARSINGRESULT parent, HPARSINGRESULT child)
{
    int32 index = IndexAmongChildren(parent, child);
    int32 count = ChildCount(parent);
    if (index < 0)
        return;
    if (index == count - 1) {
        DropLastChild(parent);
        return;
    }
    // From within a run (only when a holder drops the tree's own reference):
    // the run becomes an array. Without memory for it the later children
    // leave the tree, parentless; they go with a cut.
    if (parent->childRun && EnsureChildRoom(parent, 0) != RC_SUCCESS) {
        for (int32 i = count - 1; i > index; i--) {
            SetParent(Child(parent, i), NULL);
            DropLastChild(parent);
        }
        DropLastChild(parent);
        return;
    }
    ResultArray *siblings = ChildArray(parent);
    memmove(siblings->entries + index, siblings->entries + index + 1, (size_t)(count - index - 1) * sizeof(uint32));
    siblings->count--;
}

static HPARSINGRESULT InnermostOpen(HPARSINGRESULTS results)
{
    return results->openStructures.empty() ? NULL : results->openStructures.back();
}

// AddToEnclosing's way back: the lengths from structure up to failed, where
// no memory was left for a wide one, lose delta again.
RARELY_USED static RC TakeBackFromEnclosing(HPARSINGRESULT structure, HPARSINGRESULT failed, int64 delta)
{
    for (HPARSINGRESULT back = structure; back != failed; back = Parent(back))
        AddLength(back, Negated(delta));
    REPORT_RC(RC_OUT_OF_MEMORY);
    return RC_OUT_OF_MEMORY;
}

// Adds delta to structure's length and, while the structure just changed adds
// its size to the enclosing one, to that one in turn. Fails only without
// memory for a length beyond 48 bits, and then changes nothing.
static inline RC AddToEnclosing(HPARSINGRESULT structure, int64 delta)
{
    for (HPARSINGRESULT step = structure; step; step = Parent(step)) {
        if (!AddLength(step, delta))
            return TakeBackFromEnclosing(structure, step, delta);
        if (!step->addSizeToEnclosing)
            break;
    }
    return RC_SUCCESS;
}

// The entry standing for a multi result: its last element result, else its
// last end result, else its last entry.
static HPARSINGRESULT ResultMultiQueryEntry(int32 entryCount, HPARSINGRESULT *entries)
{
    for (int32 i = entryCount - 1; i >= 0; i--)
        if (entries[i]->type == RESULT_STRUCTURE_ELEMENT_TYPE)
            return entries[i];
    for (int32 i = entryCount - 1; i >= 0; i--)
        if (entries[i]->type == RESULT_STRUCTURE_END_TYPE)
            return entries[i];
    return entryCount > 0 ? entries[entryCount - 1] : NULL;
}

static HPARSINGRESULT StandIn(HPARSINGRESULTS results, const IndexEntry &entry)
{
    if (!IsGroup(entry) && !IsPair(entry))
        return ResultOf(results, entry);
    HPARSINGRESULT room[2];
    HPARSINGRESULT *members = NULL;
    int32 count = EntryMembers(results, entry, room, &members);
    return ResultMultiQueryEntry(count, members);
}

// Adds result to the group at an index entry, taking an index reference.
static RC ResultMultiAddEntry(HPARSINGRESULTS results, IndexEntry &entry, HPARSINGRESULT result)
{
    ResultGroup *group = GroupOf(results, entry);
    if (group->count == GroupCapacity(group)) {
        group = ArrayResize(results, group, group->capacity * 2);
        if (!group) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
        results->groups[EntryPayload(entry)] = group;
    }
    result->referenceCount++;  // a new result's second reference: in the record
    result->indexed = true;
    GroupEntries(group)[group->count++] = result;
    return RC_SUCCESS;
}

// Length plus padding; an overlap (negative padding) does not shorten a result.
static int64 Extent(HPARSINGRESULT result)
{
    return Length(result) + std::max<int64>(Padding(result), 0);
}

static bool Covers(HPARSINGRESULT result, int64 position)
{
    int64 start = Start(result);
    return start <= position && position < start + Extent(result);
}

// ---------------------------------------------------------------- life cycle

RC ResultsCreate(HPARSINGRESULTS *out)
{
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HPARSINGRESULTS results = new (std::nothrow) _RESULTS();
    if (!results) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    results->referenceCount = 1;
    results->batchThreshold = BATCH_THRESHOLD;
    if (!ReserveRoom(results)) {
        delete results;
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    RC rc = ResultsAddStructureStart(results, NULL, NULL, 0, 0, NULL, false, &results->root);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        results->referenceCount = 1;
        if (ResultsDestroy(results) != RC_SUCCESS)
            REPORT_DESTROY("results", "ResultsDestroy");
        return rc;
    }
    *out = results;
    return RC_SUCCESS;
}

RC ResultsCreateReference(HPARSINGRESULTS *out, HPARSINGRESULTS results)
{
    if (!out || !results) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    results->referenceCount++;
    *out = results;
    return RC_SUCCESS;
}

// Calls visit for every live record in the list's room: records up to
// recordsUsed were handed out, and a record given back holds a count of 0 (and
// is poisoned under the address checker).
template <typename Visit>
static void ForEachLiveRecord(HPARSINGRESULTS results, Visit visit)
{
    for (uint32 r = 1; r < results->recordsUsed; r++) {
        HPARSINGRESULT result = (HPARSINGRESULT)(results->room + (size_t)r * sizeof(_RESULT));
        if (RECORD_GIVEN_BACK(result) || result->referenceCount == 0)
            continue;
        if (!visit(result))
            return;
    }
}

// Whether nothing but the list's own tree and index holds its records (and
// no user data waits for its release): then no record needs to leave the tree
// one by one. Records never referenced from outside are held by the tree and
// the index alone; else each record's count is checked.
static bool CanFreeInBulk(HPARSINGRESULTS results)
{
    if (!results->userData.empty() || results->heapArraysUntracked)
        return false;
    if (!results->referencedOutside.load(std::memory_order_relaxed))
        return true;
    bool ownOnly = true;
    ForEachLiveRecord(results, [&](HPARSINGRESULT result) {
        ownOnly = result->referenceCount == (result->linked ? 1 : 0) + (result->indexed ? 1 : 0);
        return ownOnly;
    });
    return ownOnly;
}

// Frees a list none of whose records is held from outside: what records hold
// of their own is released by a walk over the room (only if any record ever
// held something), then the room and heap arrays go as a whole.
static void FreeInBulk(HPARSINGRESULTS results)
{
    if (results->recordsHoldHandles) {
        ForEachLiveRecord(results, [](HPARSINGRESULT result) {
            if (result->type == RESULT_STRUCTURE_START_TYPE && result->name && StringDestroy(result->name) != RC_SUCCESS)
                REPORT_DESTROY("result->name", "StringDestroy");
            if ((result->type == RESULT_STRUCTURE_ELEMENT_TYPE || result->type == RESULT_MASK_TYPE) &&
                !result->numberType && result->value && ValueDestroy(result->value) != RC_SUCCESS)
                REPORT_DESTROY("result->value", "ValueDestroy");
            return true;
        });
    }
    // Through ArrayRelease, like every heap array that goes.
    std::unordered_set<ResultArray *> arrays;
    arrays.swap(results->heapArrays);
    for (ResultArray *array : arrays)
        ArrayRelease(results, array);
    if (results->byteArray && ByteArrayDestroy(results->byteArray) != RC_SUCCESS)
        REPORT_DESTROY("results->byteArray", "ByteArrayDestroy");
    results->byteArray = NULL;
    FreeList(results);
}

RC ResultsDestroy(HPARSINGRESULTS results)
{
    if (!results) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (--results->referenceCount > 0)
        return RC_SUCCESS;
    if (CanFreeInBulk(results)) {
        FreeInBulk(results);
        return RC_SUCCESS;
    }
    results->openStructures.clear();
    results->lastHandedOn = NULL;
    IndexArray index;
    index.swap(results->positionIndex);
    for (const IndexEntry &entry : index) {
        if (IsGroup(entry)) {
            ResultGroup *group = GroupOf(results, entry);
            for (int32 i = group->count - 1; i >= 0; i--)
                if (ResultDestroy(GroupEntries(group)[i]) != RC_SUCCESS)
                    REPORT_DESTROY("entry", "ResultDestroy");
            ArrayRelease(results, group);
        } else if (IsPair(entry)) {
            // The start is in the tree still: its first child is the pair's.
            HPARSINGRESULT start = ResultOf(results, entry);
            if (ResultDestroy(Child(start, 0)) != RC_SUCCESS)
                REPORT_DESTROY("entry", "ResultDestroy");
            if (ResultDestroy(start) != RC_SUCCESS)
                REPORT_DESTROY("entry", "ResultDestroy");
        } else if (ResultDestroy(ResultOf(results, entry)) != RC_SUCCESS) {
            REPORT_DESTROY("results->positionIndex", "ResultDestroy");
        }
    }
    if (results->root && ReleaseLinked(results->root) != RC_SUCCESS)
        REPORT_DESTROY("results->root", "ResultDestroy");
    results->root = NULL;
    while (!results->detached.empty()) {
        HPARSINGRESULT top = results->detached.back();
        if (ReleaseLinked(top) != RC_SUCCESS) {
            REPORT_DESTROY("results->detached", "ResultDestroy");
            if (!results->detached.empty() && results->detached.back() == top)
                results->detached.pop_back();
        }
    }
    if (results->byteArray && ByteArrayDestroy(results->byteArray) != RC_SUCCESS)
        REPORT_DESTROY("results->byteArray", "ByteArrayDestroy");
    results->byteArray = NULL;
    if (results->liveCount == 0) {
        FreeList(results);
        return RC_SUCCESS;
    }
    // Results held elsewhere live in the room: the list record and its
    // room stay until the last of them is destroyed.
    results->released = true;
    std::vector<uint32>().swap(results->holes);
    std::vector<HPARSINGRESULT>().swap(results->openStructures);
    std::vector<HPARSINGRESULT>().swap(results->pathScratch);
    std::vector<HPARSINGRESULT>().swap(results->detached);
    return RC_SUCCESS;
}

RC ResultsSetByteArray(HPARSINGRESULTS results, HBYTEARRAY byteArray)
{
    if (!results) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (byteArray == results->byteArray)
        return RC_SUCCESS;
    HBYTEARRAY retained = NULL;
    if (byteArray) {
        RC rc = ByteArrayCreateReference(&retained, byteArray);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    if (results->byteArray && ByteArrayDestroy(results->byteArray) != RC_SUCCESS)
        REPORT_DESTROY("results->byteArray", "ByteArrayDestroy");
    results->byteArray = retained;
    return RC_SUCCESS;
}

RC ResultsQueryByteArray(HPARSINGRESULTS results, HBYTEARRAY *byteArray)
{
    if (!results || !byteArray) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *byteArray = results->byteArray;
    return RC_SUCCESS;
}

RARELY_USED static RC GiveOwnView(HPARSINGRESULTS results, HPARSINGRESULT result, HBYTEVIEW byteView);

// A free-standing record never joins the chain and may take a hole (see TakeRecord).
static OFTEN_USED RC CreateResult(HPARSINGRESULT *out, HPARSINGRESULTS results, RESULT_TYPE type, HBYTEVIEW byteView,
                                  bool freeStanding)
{
    if (!out || !results || type < RESULT_STRUCTURE_START_TYPE || type > RESULT_MULTI) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    if (byteView && !results->sharedView) {
        RC rc = ByteViewCreateReference(&results->sharedView, byteView);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    HPARSINGRESULT result = TakeRecord(results, freeStanding);
    if (!result) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    result->referenceCount = 1;
    result->type = (uint8)type;
    if (!byteView) {
        result->view = VIEW_NONE;
    } else if (byteView == results->sharedView) {
        result->view = VIEW_SHARED;
    } else {
        RC rc = GiveOwnView(results, result, byteView);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    *out = result;
    return RC_SUCCESS;
}

// A new result's view other than the list's shared one; on failure the
// record is given back.
static RC GiveOwnView(HPARSINGRESULTS results, HPARSINGRESULT result, HBYTEVIEW byteView)
{
    HBYTEVIEW view = NULL;
    RC rc = ByteViewCreateReference(&view, byteView);
    if (rc == RC_SUCCESS) {
        try {
            results->ownViews[result] = view;
        } catch (const std::bad_alloc &) {
            rc = RC_OUT_OF_MEMORY;
            if (ByteViewDestroy(view) != RC_SUCCESS)
                REPORT_DESTROY("view", "ByteViewDestroy");
        }
    }
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        result->referenceCount = 0;
        GiveBackRecord(result);
        return rc;
    }
    result->view = VIEW_OWN;
    return RC_SUCCESS;
}

// A record made for a caller is held by the caller, outside the list's tree.
RC ResultCreate(HPARSINGRESULT *out, HPARSINGRESULTS results, RESULT_TYPE type, HBYTEVIEW byteView)
{
    RC rc = CreateResult(out, results, type, byteView, true);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    results->referencedOutside.store(true, std::memory_order_relaxed);
    return RC_SUCCESS;
}

RC ResultCreateReference(HPARSINGRESULT *out, HPARSINGRESULT result)
{
    if (!out || !result) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (result->referenceCount < COUNT_IN_LIST) {
        result->referenceCount++;
    } else {
        HPARSINGRESULTS results = ListOf(result);
        std::lock_guard<std::mutex> guard(results->extraReferencesGuard);
        try {
            results->extraReferences[result]++;
        } catch (const std::bad_alloc &) {
            REPORT_RC(RC_OUT_OF_MEMORY);
            return RC_OUT_OF_MEMORY;
        }
    }
    ListOf(result)->referencedOutside.store(true, std::memory_order_relaxed);
    *out = result;
    return RC_SUCCESS;
}

// Takes a linked result out of the tree and the chain: it leaves its parent's
// children (the later siblings move down), gives back what
// it added to the enclosing lengths and drops out of the chain. Drops no
// reference.
static void Unlink(HPARSINGRESULT result)
{
    HPARSINGRESULTS results = Owner(result);
    HPARSINGRESULT parent = Parent(result);
    if (parent) {
        RemoveChild(parent, result);
        // Giving back cannot fail but for lengths cut out of order: traced, they stay.
        switch (result->type) {
        case RESULT_STRUCTURE_ELEMENT_TYPE:
            AddToEnclosing(parent, Negated(Length(result)));
            break;
        case RESULT_STRUCTURE_END_TYPE:
            SetPadding(parent, 0);
            if (parent->addSizeToEnclosing)
                AddToEnclosing(Parent(parent), Negated(Length(result)));
            break;
        case RESULT_STRUCTURE_START_TYPE:
            // Its elements have left already (they are newer); what its
            // overlap took from the enclosing lengths comes back.
            if (Padding(result) < 0 && result->addSizeToEnclosing)
                AddToEnclosing(parent, Negated(Padding(result)));
            SetPadding(result, 0);
            break;
        default:
            break;
        }
    } else if (results) {
        for (size_t i = results->detached.size(); i-- > 0;) {
            if (results->detached[i] == result) {
                results->detached.erase(results->detached.begin() + (ptrdiff_t)i);
                break;
            }
        }
    }
    if (results) {
        if (results->newest == result)
            results->newest = Previous(result);
        if (results->lastHandedOn == result)
            results->lastHandedOn = Previous(result);
        if (results->root == result)
            results->root = NULL;
    }
    SetParent(result, NULL);
    result->linked = false;
}

// A record that outlives its list's hold (someone kept a reference) forgets
// the list, it and its subtree, so that their later release touches nothing
// the list owned.
static void Detach(HPARSINGRESULT result)
{
    result->detached = true;
    for (int32 i = 0; i < ChildCount(result); i++)
        Detach(Child(result, i));
}

// Drops the tree's reference to a linked result after taking it out of the
// tree and the chain; a result someone else still holds is detached.
static RC ReleaseLinked(HPARSINGRESULT result)
{
    if (result->linked)
        Unlink(result);
    bool survives = result->referenceCount > 1;
    RC rc = ResultDestroy(result);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (survives)
        Detach(result);
    return RC_SUCCESS;
}

static void ReleaseChildren(HPARSINGRESULT result)
{
    if (result->type == RESULT_MULTI) {
        // A multi result's entries are index references; the tree keeps them.
        while (ChildCount(result) > 0) {
            HPARSINGRESULT entry = Child(result, ChildCount(result) - 1);
            DropLastChild(result);
            if (ResultDestroy(entry) != RC_SUCCESS)
                REPORT_DESTROY("entry", "ResultDestroy");
        }
    } else {
        while (ChildCount(result) > 0) {
            HPARSINGRESULT child = Child(result, ChildCount(result) - 1);
            if (ReleaseLinked(child) != RC_SUCCESS) {
                REPORT_DESTROY("child", "ResultDestroy");
                if (ChildCount(result) > 0 && Child(result, ChildCount(result) - 1) == child)
                    DropLastChild(result);
            }
        }
    }
    ReleaseChildArray(result);
}

RC ResultDestroy(HPARSINGRESULT result)
{
    if (!result)
        return RC_INVALID_PARAMETER;
    if (result->referenceCount == COUNT_IN_LIST) {
        std::lock_guard<std::mutex> guard(ListOf(result)->extraReferencesGuard);
        auto &extra = ListOf(result)->extraReferences;
        auto entry = extra.find(result);
        if (entry != extra.end()) {
            if (--entry->second == 0)
                extra.erase(entry);
            return RC_SUCCESS;
        }
    }
    if (result->referenceCount > 1) {
        result->referenceCount--;
        return RC_SUCCESS;
    }
    if (result->hasUserData) {
        // The list record outlives every record taken from it, detached ones too.
        auto entry = ListOf(result)->userData.find(result);
        if (entry != ListOf(result)->userData.end()) {
            if (entry->second.release) {
                RC rc = entry->second.release(entry->second.data);
                if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
            }
            ListOf(result)->userData.erase(entry);
        }
        result->hasUserData = false;
    }
    result->referenceCount = 0;
    if (result->type == RESULT_STRUCTURE_START_TYPE && result->name) {
        if (StringDestroy(result->name) != RC_SUCCESS)
            REPORT_DESTROY("result->name", "StringDestroy");
        result->name = NULL;
    }
    if (result->view == VIEW_OWN) {
        auto own = ListOf(result)->ownViews.find(result);
        if (own != ListOf(result)->ownViews.end()) {
            if (ByteViewDestroy(own->second) != RC_SUCCESS)
                REPORT_DESTROY("own->second", "ByteViewDestroy");
            ListOf(result)->ownViews.erase(own);
        }
    }
    result->view = VIEW_NONE;
    ReleaseChildren(result);
    if (result->linked)
        Unlink(result);
    SetPadding(result, 0);
    ReleaseObjects(result);
    GiveBackRecord(result);
    return RC_SUCCESS;
}

RC ResultDestroyCallback(void *result)
{
    RC rc = ResultDestroy((HPARSINGRESULT)result);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- adding

// IndexFind's search among the entries before the last.
__attribute__((noinline)) static size_t IndexSearch(HPARSINGRESULTS results, uint64 start, bool *found)
{
    const IndexArray &index = results->positionIndex;
    auto place = std::lower_bound(index.begin(), index.end(), start, [results](const IndexEntry &entry, uint64 key) {
        return EntryStart(results, entry) < key;
    });
    *found = place != index.end() && EntryStart(results, *place) == start;
    return (size_t)(place - index.begin());
}

// The place of start in the index: found, or where it would be inserted.
// Results arrive mostly in ascending order: a start beyond or at the last
// entry (a structure and its first element share theirs) costs a comparison.
static OFTEN_USED size_t IndexFind(HPARSINGRESULTS results, uint64 start, bool *found)
{
    const IndexArray &index = results->positionIndex;
    *found = false;
    if (index.empty())
        return 0;
    uint64 last = EntryStart(results, index.back());
    if (start > last)
        return index.size();
    if (start == last) {
        *found = true;
        return index.size() - 1;
    }
    return IndexSearch(results, start, found);
}

static RC IndexInsert(IndexArray &index, size_t place, HPARSINGRESULT entry)
{
    try {
        index.insert(index.begin() + (ptrdiff_t)place, EntryOf(entry, 0));
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

// Puts a new result (held by its tree alone so far) into the position index
// at its start, gathering results that share a start under a multi result (a
// pair for a structure start and its first child: parent is the one result
// will be linked to next). Nothing changes on failure.
static RC IndexResult(HPARSINGRESULTS results, HPARSINGRESULT result, HPARSINGRESULT parent)
{
    IndexArray &index = results->positionIndex;
    bool found = false;
    size_t place = IndexFind(results, (uint64)Start(result), &found);
    RC rc;
    if (!found) {
        rc = IndexInsert(index, place, result);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        result->referenceCount++;
        result->indexed = true;
        return RC_SUCCESS;
    }
    if (IsGroup(index[place])) {
        rc = ResultMultiAddEntry(results, index[place], result);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        return RC_SUCCESS;
    }
    HPARSINGRESULT alone = ResultOf(results, index[place]);
    if (!IsPair(index[place]) && alone == parent && parent->type == RESULT_STRUCTURE_START_TYPE &&
        ChildCount(parent) == 0) {
        result->referenceCount++;
        result->indexed = true;
        index[place] = EntryOf(alone, PAIR_BIT);
        return RC_SUCCESS;
    }
    // The group's slot is made before the group, so that nothing changes on failure.
    if (!ReserveSlot(results->groups, results->freeGroupSlots)) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    HPARSINGRESULT room[2];
    HPARSINGRESULT *members = NULL;
    int32 count = EntryMembers(results, index[place], room, &members);
    ResultGroup *group = ArrayResize(results, NULL, (count + 1) * GROUP_SLOTS);
    if (!group) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    // The old entry's index references pass to the group, which takes the
    // index place.
    group->count = count;
    memcpy(GroupEntries(group), members, (size_t)count * sizeof(HPARSINGRESULT));
    index[place] = GroupEntry(PutInSlot(results->groups, results->freeGroupSlots, group));
    ResultMultiAddEntry(results, index[place], result);  // room was made above
    return RC_SUCCESS;
}

// The common step of the adds: a new result linked into the tree, the chain
// and the index. Without a given parent the innermost open structure is the
// parent.
static RC ResultsAddResult(HPARSINGRESULTS results, RESULT_TYPE type, HBYTEVIEW byteView, int64 start,
                           int64 length, HPARSINGRESULT parent, HPARSINGRESULT *out)
{
    if (!parent)
        parent = InnermostOpen(results);
    RC rc;
    if (parent) {
        // The new record is taken from the top of the room (see TakeRecord).
        rc = EnsureChildRoom(parent, results->recordsUsed);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    } else {
        try {
            ReserveOneMore(results->detached);
        } catch (const std::bad_alloc &) {
            REPORT_RC(RC_OUT_OF_MEMORY);
            return RC_OUT_OF_MEMORY;
        }
    }
    HPARSINGRESULT result = NULL;
    rc = CreateResult(&result, results, type, byteView, false);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (parent)
        result->level = parent->level == DEEP_LEVEL ? DEEP_LEVEL : (uint8)(parent->level + 1);
    rc = SetStart(result, start) && SetLength(result, length) ? IndexResult(results, result, parent) : RC_OUT_OF_MEMORY;
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (ResultDestroy(result) != RC_SUCCESS)
            REPORT_DESTROY("result", "ResultDestroy");
        return rc;
    }
    if (parent) {
        SetParent(result, parent);
        AppendChild(parent, result);  // made room for above
    } else {
        results->detached.push_back(result);  // reserved above
    }
    results->newest = result;  // taken from the top: the newest record in the room
    result->linked = true;
    *out = result;
    return RC_SUCCESS;
}

RC ResultsAddStructureStart(HPARSINGRESULTS results, HBYTEVIEW byteView, HSTRUCTURE structure, int64 start,
                            int32 iteration, HSTRING name, bool addSizeToEnclosing, HPARSINGRESULT *out)
{
    if (!results) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HPARSINGRESULT open = InnermostOpen(results);
    if (start == 0 && addSizeToEnclosing && open)
        start = Start(open) + Length(open);
    try {
        ReserveOneMore(results->openStructures);
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    HPARSINGRESULT result = NULL;
    RC rc = ResultsAddResult(results, RESULT_STRUCTURE_START_TYPE, byteView, start, 0, NULL, &result);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (out)
        *out = result;
    result->iteration = iteration;
    result->addSizeToEnclosing = addSizeToEnclosing;
    if (structure) {
        rc = RetainObject(result, structure);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    if (name) {
        rc = StringCreateReference(&result->name, name);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        results->recordsHoldHandles = true;
    }
    results->openStructures.push_back(result);  // reserved above
    return RC_SUCCESS;
}

RC ResultsAddStructureEnd(HPARSINGRESULTS results, HBYTEVIEW byteView, int64 end, HPARSINGRESULT *out)
{
    if (!results) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HPARSINGRESULT open = InnermostOpen(results);
    if (!open) { REPORT_RC(RC_WRONG_CONTEXT); return RC_WRONG_CONTEXT; }
    if (out)
        *out = NULL;
    int64 contentEnd = Start(open) + Length(open);
    int64 gap = end - contentEnd;
    if (gap > 0) {
        // The enclosing lengths first: their failure changes nothing; a later
        // failure takes them back.
        HPARSINGRESULT enclosing = open->addSizeToEnclosing ? Parent(open) : NULL;
        RC rc = AddToEnclosing(enclosing, gap);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        HPARSINGRESULT result = NULL;
        rc = ResultsAddResult(results, RESULT_STRUCTURE_END_TYPE, byteView, contentEnd, gap, open, &result);
        if (rc == RC_SUCCESS)
            rc = SetPadding(open, gap);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            AddToEnclosing(enclosing, Negated(gap));
            return rc;
        }
        if (out)
            *out = result;
        // The start's structure, held by the list already.
        result->objectSlot = open->objectSlot;
    } else if (gap < 0 && end > Start(open) && open->addSizeToEnclosing && Parent(open)) {
        // An end inside the content (elements took more than a fixed length):
        // the structure keeps its length, but the next result of the enclosing
        // structures starts at end, where the next read happens. An end at or
        // before the start (0 closes a structure anywhere) only closes it.
        RC rc = AddToEnclosing(Parent(open), gap);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        rc = SetPadding(open, gap);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            AddToEnclosing(Parent(open), Negated(gap));
            return rc;
        }
    }
    results->openStructures.pop_back();
    return RC_SUCCESS;
}

RC ResultsQueryContentEnd(HPARSINGRESULTS results, int64 *end)
{
    if (!results || !end) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HPARSINGRESULT open = InnermostOpen(results);
    if (!open) { REPORT_RC(RC_WRONG_CONTEXT); return RC_WRONG_CONTEXT; }
    *end = Start(open) + Length(open);
    return RC_SUCCESS;
}

// ResultsAddStructureElement's work, in line where a number held in the record is added.
static OFTEN_USED RC AddStructureElement(HPARSINGRESULTS results, HBYTEVIEW byteView,
                                         struct _STRUCTURE_ELEMENT *element, int64 length, int32 iteration,
                                         struct _VALUE *value, HPARSINGRESULT *out)
{
    if (!results) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HPARSINGRESULT open = InnermostOpen(results);
    if (!open) { REPORT_RC(RC_WRONG_CONTEXT); return RC_WRONG_CONTEXT; }
    // The element starts where the content ends. The lengths grow first:
    // their failure changes nothing; a later failure takes them back.
    int64 start = Start(open) + Length(open);
    RC rc = AddToEnclosing(open, length);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    HPARSINGRESULT result = NULL;
    rc = ResultsAddResult(results, RESULT_STRUCTURE_ELEMENT_TYPE, byteView, start, length, open, &result);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        AddToEnclosing(open, Negated(length));
        return rc;
    }
    result->iteration = iteration;
    if (out)
        *out = result;
    if (element) {
        rc = RetainObject(result, element);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    if (value) {
        rc = ValueCreateReference(&result->value, value);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        CountValue(result, value, 1);
        results->recordsHoldHandles = true;
    }
    return RC_SUCCESS;
}

RC ResultsAddStructureElement(HPARSINGRESULTS results, HBYTEVIEW byteView, struct _STRUCTURE_ELEMENT *element,
                              int64 length, int32 iteration, struct _VALUE *value, HPARSINGRESULT *out)
{
    return AddStructureElement(results, byteView, element, length, iteration, value, out);
}

RC ResultsAddStructureElementNumber(HPARSINGRESULTS results, HBYTEVIEW byteView, struct _STRUCTURE_ELEMENT *element,
                                    int64 length, int32 iteration, struct _VALUE *number, HPARSINGRESULT *out)
{
    if (!results || !number) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Only a plain number can be held in the record; anything else is retained.
    VALUE_TYPE type = VALUE_NONE;
    HSTRING name = NULL, description = NULL;
    void *userData = NULL;
    uint32 bits = 0;
    uint64 held = 0;
    RC rc = ValueQueryType(number, &type);
    if (rc == RC_SUCCESS)
        rc = ValueQueryName(number, &name);
    if (rc == RC_SUCCESS)
        rc = ValueQueryDescription(number, &description);
    if (rc == RC_SUCCESS)
        rc = ValueQueryUserData(number, &userData);
    if (rc == RC_SUCCESS)
        rc = ValueQueryNumberBitLength(number, &bits);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (name || description || userData ||
        (type != VALUE_NUMBER_UNSIGNED && type != VALUE_NUMBER_SIGNED && type != VALUE_NUMBER_FLOAT)) {
        rc = ResultsAddStructureElement(results, byteView, element, length, iteration, number, out);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        return RC_SUCCESS;
    }
    if (type == VALUE_NUMBER_FLOAT) {
        double real = 0;
        rc = ValueQueryNumberFloat(number, &real);
        memcpy(&held, &real, sizeof held);
    } else {
        rc = ValueQueryNumberUnsigned(number, &held);
    }
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = ResultsAddStructureElementHeldNumber(results, byteView, element, length, iteration, type, held, bits, out);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC ResultsAddStructureElementHeldNumber(HPARSINGRESULTS results, HBYTEVIEW byteView,
                                        struct _STRUCTURE_ELEMENT *element, int64 length, int32 iteration,
                                        VALUE_TYPE type, uint64 number, uint32 bits, HPARSINGRESULT *out)
{
    if (!results || bits > 64 ||
        (type != VALUE_NUMBER_UNSIGNED && type != VALUE_NUMBER_SIGNED && type != VALUE_NUMBER_FLOAT)) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    HPARSINGRESULT result = NULL;
    RC rc = AddStructureElement(results, byteView, element, length, iteration, NULL, &result);
    if (out)
        *out = result;
    if (!result) { REPORT_RC(rc); return rc; }
    result->number = number;
    result->numberType = (uint8)type;
    result->numberBits = (uint8)bits;
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC ResultsAddMask(HPARSINGRESULTS results, HBYTEVIEW byteView, HMASK mask, struct _VALUE *value)
{
    if (!results) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (!InnermostOpen(results)) { REPORT_RC(RC_WRONG_CONTEXT); return RC_WRONG_CONTEXT; }
    HPARSINGRESULT element = results->newest;
    while (element && element->type == RESULT_MASK_TYPE)
        element = Previous(element);
    if (!element || element->type != RESULT_STRUCTURE_ELEMENT_TYPE) {
        REPORT_RC(RC_INVALID_CONTEXT);
        return RC_INVALID_CONTEXT;
    }
    HPARSINGRESULT result = NULL;
    RC rc = ResultsAddResult(results, RESULT_MASK_TYPE, byteView, Start(element), Length(element), element, &result);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (mask) {
        rc = RetainObject(result, mask);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    if (value) {
        rc = ValueCreateReference(&result->value, value);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        CountValue(result, value, 1);
        results->recordsHoldHandles = true;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- hand-over and cutting

RC ResultsProcessNewResults(HPARSINGRESULTS results, FNPROCESS_RESULT callback, void *userData, bool final)
{
    if (!results) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (!callback || !results->root || EnvInForkedCopy())
        return RC_SUCCESS;
    int32 rootChildren = ChildCount(results->root);
    if (rootChildren == 0)
        return RC_SUCCESS;
    if (!final && rootChildren < results->batchThreshold)
        return RC_SUCCESS;
    HPARSINGRESULT result = results->lastHandedOn ? Next(results->lastHandedOn) : results->root;
    RC walkRc = RC_SUCCESS;
    for (; result; result = Next(result)) {
        walkRc = callback(result, userData);
        if (walkRc != RC_SUCCESS) {
            REPORT_RC(walkRc);
            break;
        }
        results->lastHandedOn = result;
    }
    if (!final)
        return walkRc;
    results->lastHandedOn = NULL;
    RC closeRc = callback(NULL, userData);
    if (closeRc != RC_SUCCESS)
        REPORT_RC(closeRc);
    // A failure while handing on is not hidden by a closing call that succeeds.
    return walkRc != RC_SUCCESS ? walkRc : closeRc;
}

// Takes result out of the position index: out of its multi result's entries
// (the multi result leaves the index with its last entry) or the index itself.
static RC Unindex(HPARSINGRESULTS results, HPARSINGRESULT result)
{
    IndexArray &index = results->positionIndex;
    bool found = false;
    size_t place = IndexFind(results, (uint64)Start(result), &found);
    if (!found) { REPORT_RC(RC_INCONSISTENT_STATE); return RC_INCONSISTENT_STATE; }
    RC rc;
    if (IsPair(index[place])) {
        // The pair's other result stays as the entry.
        HPARSINGRESULT start = ResultOf(results, index[place]);
        HPARSINGRESULT child = Child(start, 0);
        if (result != start && result != child) { REPORT_RC(RC_INCONSISTENT_STATE); return RC_INCONSISTENT_STATE; }
        result->indexed = false;
        rc = ResultDestroy(result);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        index[place] = EntryOf(result == start ? child : start, 0);
        return RC_SUCCESS;
    }
    if (!IsGroup(index[place])) {
        if (ResultOf(results, index[place]) != result) { REPORT_RC(RC_INCONSISTENT_STATE); return RC_INCONSISTENT_STATE; }
        result->indexed = false;
        rc = ResultDestroy(result);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        index.erase(index.begin() + (ptrdiff_t)place);
        return RC_SUCCESS;
    }
    ResultGroup *existing = GroupOf(results, index[place]);
    int32 i = existing->count - 1;
    while (i >= 0 && GroupEntries(existing)[i] != result)
        i--;
    if (i < 0) { REPORT_RC(RC_INCONSISTENT_STATE); return RC_INCONSISTENT_STATE; }
    result->indexed = false;
    rc = ResultDestroy(result);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    memmove(GroupEntries(existing) + i, GroupEntries(existing) + i + 1,
            (size_t)(existing->count - i - 1) * sizeof(HPARSINGRESULT));
    existing->count--;
    if (existing->count == 0) {
        uint32 slot = EntryPayload(index[place]);
        index.erase(index.begin() + (ptrdiff_t)place);
        ArrayRelease(results, existing);
        results->groups[slot] = NULL;
        try {
            results->freeGroupSlots.push_back(slot);
        } catch (const std::bad_alloc &) {
            // The slot stays unused.
        }
    }
    return RC_SUCCESS;
}

RC ResultsCut(HPARSINGRESULTS results, HPARSINGRESULT result)
{
    if (!results) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HPARSINGRESULT root = results->root;
    HPARSINGRESULT target = result ? result : root;
    if (result && (Owner(result) != results || !result->linked || result->type == RESULT_MULTI)) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    // The structures enclosing the cut result are the open ones again. Taken
    // from its ancestors, which the walk below never removes: the same
    // structures as the first "level" entries of the stack whenever the
    // caller cuts back inside the structures still open.
    std::vector<HPARSINGRESULT> &open = results->openStructures;
    try {
        open.clear();
        if (!result) {
            if (root)
                open.push_back(root);
        } else {
            for (HPARSINGRESULT step = Parent(result); step; step = Parent(step))
                open.push_back(step);
            std::reverse(open.begin(), open.end());
        }
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    while (results->newest && results->newest != root) {
        HPARSINGRESULT victim = results->newest;
        RC rc = Unindex(results, victim);
        if (rc == RC_SUCCESS)
            rc = ReleaseLinked(victim);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        if (victim == target)
            break;
    }
    if (result && result == root) {
        // The root leaves the tree but stays in the position index.
        RC rc = ReleaseLinked(root);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- queries on the list

RC ResultsQueryResultCount(HPARSINGRESULTS results, int32 *count)
{
    if (!results || !count) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *count = (int32)results->positionIndex.size();
    return RC_SUCCESS;
}

RC ResultsQueryResultByIndex(HPARSINGRESULTS results, int32 index, HPARSINGRESULT *out)
{
    if (!results || !out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (index < 0 || (size_t)index >= results->positionIndex.size()) {
        REPORT_RC(RC_OUT_OF_RANGE);
        return RC_OUT_OF_RANGE;
    }
    *out = StandIn(results, results->positionIndex[(size_t)index]);
    return RC_SUCCESS;
}

RC ResultsQueryResultByPosition(HPARSINGRESULTS results, int64 bitPosition, HPARSINGRESULT *out, int32 *index,
                                bool *found)
{
    if (!results) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (bitPosition < 0) {
        // Before every result; the unsigned order of the index would put it last.
        if (index)
            *index = 0;
        if (found)
            *found = false;
        return RC_SUCCESS;
    }
    const IndexArray &entries = results->positionIndex;
    bool exact = false;
    size_t place = IndexFind(results, (uint64)bitPosition, &exact);
    bool covered = false;
    HPARSINGRESULT hit = NULL;
    if (exact) {
        covered = true;
        hit = StandIn(results, entries[place]);
    } else if (place > 0) {
        place--;
        const IndexEntry &candidate = entries[place];
        HPARSINGRESULT room[2];
        HPARSINGRESULT *members = NULL;
        int32 count = EntryMembers(results, candidate, room, &members);
        for (int32 i = 0; i < count && !covered; i++)
            covered = Covers(members[i], bitPosition);
        hit = StandIn(results, candidate);
    }
    if (index)
        *index = (int32)place;
    if (found)
        *found = covered;
    if (covered && out)
        *out = hit;
    return RC_SUCCESS;
}

RC ResultsQueryRootResult(HPARSINGRESULTS results, HPARSINGRESULT *out)
{
    if (!results || !out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *out = results->root;
    return RC_SUCCESS;
}

RC ResultsQueryRootChildCount(HPARSINGRESULTS results, int32 *count)
{
    if (!results || !count) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *count = results->root ? ChildCount(results->root) : 0;
    return RC_SUCCESS;
}

RC ResultsQueryPrev(HPARSINGRESULTS results, HPARSINGRESULT result, HPARSINGRESULT *out, bool *exists)
{
    if (!results || !out || !exists) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (result && Owner(result) != results) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HPARSINGRESULT previous = result ? Previous(result) : results->newest;
    *exists = previous != NULL;
    if (previous)
        *out = previous;
    return RC_SUCCESS;
}

static RC CheckPointerArray(DYNAMIC_ARRAY *array, uint64 elementSize)
{
    if (!array || array->elementSize != elementSize) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    return RC_SUCCESS;
}

static RC AppendPointer(DYNAMIC_ARRAY *array, const void *pointer)
{
    RC rc = DynamicArrayEnsure(array, array->count + 1);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    ((const void **)array->data)[array->count++] = pointer;
    return RC_SUCCESS;
}

RC ResultsQueryResultPathByPosition(HPARSINGRESULTS results, int64 bitPosition, DYNAMIC_ARRAY *pathResults,
                                    DYNAMIC_ARRAY *indexes)
{
    if (!results) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = CheckPointerArray(pathResults, sizeof(HPARSINGRESULT));
    if (rc == RC_SUCCESS && indexes)
        rc = CheckPointerArray(indexes, sizeof(int32));
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    pathResults->count = 0;
    if (indexes)
        indexes->count = 0;
    if (!results->root)
        return RC_SUCCESS;
    HPARSINGRESULT hit = NULL;
    bool found = false;
    rc = ResultsQueryResultByPosition(results, bitPosition, &hit, NULL, &found);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (!found || hit == results->root)
        return RC_SUCCESS;
    std::vector<HPARSINGRESULT> &scratch = results->pathScratch;
    scratch.clear();
    try {
        for (HPARSINGRESULT step = hit; step && step != results->root; step = Parent(step))
            scratch.push_back(step);
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    rc = DynamicArrayEnsure(pathResults, scratch.size());
    if (rc == RC_SUCCESS && indexes)
        rc = DynamicArrayEnsure(indexes, scratch.size());
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    for (size_t i = scratch.size(); i-- > 0;) {
        ((HPARSINGRESULT *)pathResults->data)[pathResults->count++] = scratch[i];
        if (indexes)
            ((int32 *)indexes->data)[indexes->count++] = IndexInParent(scratch[i]);
    }
    return RC_SUCCESS;
}

RC ResultsQueryResultsByPath(HPARSINGRESULTS results, HSTRING path, DYNAMIC_ARRAY *found)
{
    if (!results) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = CheckPointerArray(found, sizeof(HPARSINGRESULT));
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (!path || !results->root)
        return RC_SUCCESS;
    const char *text = NULL;
    rc = StringQueryUTF8String(path, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (!text)
        return RC_SUCCESS;
    try {
        std::vector<std::string> names;
        for (const char *piece = text; *piece;) {
            const char *slash = strchr(piece, '/');
            size_t length = slash ? (size_t)(slash - piece) : strlen(piece);
            if (length > 0)
                names.emplace_back(piece, length);
            piece += length + (slash ? 1 : 0);
        }
        if (names.empty())
            return RC_SUCCESS;
        // Breadth by breadth: the results matching the first n names.
        std::vector<HPARSINGRESULT> level(1, results->root);
        for (const std::string &name : names) {
            std::vector<HPARSINGRESULT> matches;
            for (HPARSINGRESULT parent : level) {
                for (int32 i = 0; i < ChildCount(parent); i++) {
                    HPARSINGRESULT child = Child(parent, i);
                    HSTRING childName = NULL;
                    rc = ResultQueryName(child, &childName);
                    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
                    const char *childText = NULL;
                    if (childName && StringQueryUTF8String(childName, &childText) == RC_SUCCESS && childText &&
                        name == childText)
                        matches.push_back(child);
                }
            }
            level.swap(matches);
            if (level.empty())
                break;
        }
        for (HPARSINGRESULT match : level) {
            rc = AppendPointer(found, match);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        }
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

// The outermost of result and the nested structures around it that start
// where it starts and end at or before limit (bits). A top-level structure
// (the start structure, a referenced one) or one in no structure stands
// beside no element of the file: the walk stays inside it.
static RC OutermostStartingHere(HPARSINGRESULT result, int64 limit, HPARSINGRESULT *out)
{
    *out = result;
    for (HPARSINGRESULT parent = Parent(result); parent && parent->type == RESULT_STRUCTURE_START_TYPE &&
                                                 ObjectOf(parent) && Start(parent) == Start(result) &&
                                                 Start(parent) + Extent(parent) <= limit;
         parent = Parent(parent)) {
        HSTRUCTURE structure = (HSTRUCTURE)ObjectOf(parent), enclosing = NULL;
        bool topLevel = true;
        RC rc = StructureQueryEnclosingStructure(structure, &enclosing);
        if (rc == RC_SUCCESS)
            rc = StructureQueryIsTopLevel(structure, &topLevel);
        if (rc != RC_SUCCESS)
            return rc;
        if (!enclosing || topLevel)
            break;
        *out = parent;
    }
    return RC_SUCCESS;
}

RC ResultsQueryElementsInRange(HPARSINGRESULTS results, const BYTEARRAYRANGE *byteRange, DYNAMIC_ARRAY *elements)
{
    if (!results || !byteRange) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = CheckPointerArray(elements, sizeof(STRUCTURE_ELEMENT *));
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    HPARSINGRESULT result = NULL;
    bool found = false;
    rc = ResultsQueryResultByPosition(results, (int64)(byteRange->position * 8), &result, NULL, &found);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (!found)
        return RC_SUCCESS;
    uint64 rangeEnd = byteRange->position + byteRange->length;
    // The position gives the innermost result that starts there; a nested
    // structure that starts there too and ends in the range is taken whole.
    rc = OutermostStartingHere(result, (int64)rangeEnd * 8, &result);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Every step moves on in the chain or jumps past a structure of some
    // length; the bound only guards against lists that overlap in odd ways.
    for (int64 steps = (int64)results->liveCount + 1; result && steps > 0; steps--) {
        HPARSINGRESULT next = Next(result);
        if (result->type == RESULT_STRUCTURE_ELEMENT_TYPE) {
            if (ObjectOf(result)) {
                rc = AppendPointer(elements, ObjectOf(result));
                if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
            }
        } else if (result->type == RESULT_STRUCTURE_START_TYPE) {
            if (ObjectOf(result)) {
                STRUCTURE_ELEMENT *element = NULL;
                rc = StructureQueryStructureElement((HSTRUCTURE)ObjectOf(result), &element);
                if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
                rc = AppendPointer(elements, element);
                if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
            }
            int64 extent = Length(result) + Padding(result);
            if (extent > 0) {
                next = NULL;
                found = false;
                rc = ResultsQueryResultByPosition(results, Start(result) + extent, &next, NULL, &found);
                if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
                if (!found)
                    next = NULL;
                // What follows the structure: a nested structure that starts
                // there stands beside it, not the first of its content.
                if (next && (rc = OutermostStartingHere(next, INT64_MAX, &next)) != RC_SUCCESS) {
                    REPORT_RC(rc);
                    return rc;
                }
            }
        }
        if (!next || (uint64)(Start(next) / 8) >= rangeEnd)
            break;
        result = next;
    }
    return RC_SUCCESS;
}

RC ResultsQueryLastResultOfElement(HPARSINGRESULTS results, struct _STRUCTURE_ELEMENT *element,
                                   HPARSINGRESULT *out)
{
    if (!results || !out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *out = NULL;
    for (HPARSINGRESULT result = results->newest; result; result = Previous(result)) {
        if (result->type == RESULT_STRUCTURE_ELEMENT_TYPE && ObjectOf(result) == element) {
            *out = result;
            return RC_SUCCESS;
        }
        if (result->type == RESULT_STRUCTURE_START_TYPE && ObjectOf(result)) {
            STRUCTURE_ELEMENT *own = NULL;
            RC rc = StructureQueryStructureElement((HSTRUCTURE)ObjectOf(result), &own);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
            if (own == element) {
                *out = result;
                return RC_SUCCESS;
            }
        }
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- queries on one result

#define CHECK_RESULT_AND_OUT(result, out)                                  \
    if (!(result) || !(out)) {                                             \
        REPORT_RC(RC_INVALID_PARAMETER);                                   \
        return RC_INVALID_PARAMETER;                                       \
    }

RC ResultQueryType(HPARSINGRESULT result, RESULT_TYPE *out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = (RESULT_TYPE)result->type;
    return RC_SUCCESS;
}

RC ResultQueryLevel(HPARSINGRESULT result, int32 *out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = Level(result);
    return RC_SUCCESS;
}

RC ResultQueryByteView(HPARSINGRESULT result, HBYTEVIEW *out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = NULL;
    if (result->view == VIEW_SHARED) {
        *out = ListOf(result)->sharedView;
    } else if (result->view == VIEW_OWN) {
        auto own = ListOf(result)->ownViews.find(result);
        if (own != ListOf(result)->ownViews.end())
            *out = own->second;
    }
    return RC_SUCCESS;
}

RC ResultQueryResults(HPARSINGRESULT result, HPARSINGRESULTS *out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = Owner(result);
    return RC_SUCCESS;
}

RC ResultQueryChildCount(HPARSINGRESULT result, int32 *out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = ChildCount(result);
    return RC_SUCCESS;
}

RC ResultQueryChildByIndex(HPARSINGRESULT result, int32 index, HPARSINGRESULT *out)
{
    CHECK_RESULT_AND_OUT(result, out);
    if (index < 0 || index >= ChildCount(result)) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *out = Child(result, index);
    return RC_SUCCESS;
}

RC ResultQueryIndexInParent(HPARSINGRESULT result, int32 *out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = IndexInParent(result);
    return RC_SUCCESS;
}

RC ResultQueryIteration(HPARSINGRESULT result, int32 *out, bool *single)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = result->iteration;
    if (single) {
        HPARSINGRESULT next = Next(result);
        *single = result->iteration <= 0 &&
                  (!next || Level(next) != Level(result) || next->iteration == 0);
    }
    return RC_SUCCESS;
}

RC ResultQueryStartBits(HPARSINGRESULT result, int64 *out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = Start(result);
    return RC_SUCCESS;
}

RC ResultQueryStart(HPARSINGRESULT result, int64 *out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = Start(result) / 8;
    return RC_SUCCESS;
}

RC ResultQueryRelativeStartBits(HPARSINGRESULT result, int64 *out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = Parent(result) ? Start(result) - Start(Parent(result)) : Start(result);
    return RC_SUCCESS;
}

RC ResultQueryLengthBits(HPARSINGRESULT result, int64 *out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = Extent(result);
    return RC_SUCCESS;
}

static int64 LengthInBytes(HPARSINGRESULT result)
{
    return (Extent(result) + 7) / 8;
}

RC ResultQueryLength(HPARSINGRESULT result, int64 *out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = LengthInBytes(result);
    return RC_SUCCESS;
}

RC ResultQueryChildIndexByPosition(HPARSINGRESULT result, int64 bytePosition, int32 *index, bool *found)
{
    CHECK_RESULT_AND_OUT(result, index);
    bool any = false;
    for (int32 i = 0; i < ChildCount(result); i++) {
        HPARSINGRESULT child = Child(result, i);
        if ((uint64)((Start(child) >> 3) + LengthInBytes(child)) > (uint64)bytePosition) {
            *index = i;
            any = true;
            break;
        }
    }
    if (found)
        *found = any;
    return RC_SUCCESS;
}

RC ResultQueryStructure(HPARSINGRESULT result, HSTRUCTURE *structure, int32 *iteration)
{
    if (!result) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (result->type != RESULT_STRUCTURE_START_TYPE && result->type != RESULT_STRUCTURE_END_TYPE)
        return RC_INVALID_CONTEXT;
    if (structure)
        *structure = (HSTRUCTURE)ObjectOf(result);
    if (iteration)
        *iteration = result->iteration;
    return RC_SUCCESS;
}

RC ResultQueryStructureElement(HPARSINGRESULT result, struct _STRUCTURE_ELEMENT **element, struct _VALUE **value,
                               int32 *iteration)
{
    CHECK_RESULT_AND_OUT(result, element);
    if (result->type != RESULT_STRUCTURE_ELEMENT_TYPE) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *element = (STRUCTURE_ELEMENT *)ObjectOf(result);
    if (value) {
        RC rc = MakeValueHandle(result);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        *value = result->value;
    }
    if (iteration)
        *iteration = result->iteration;
    return RC_SUCCESS;
}

RC ResultQueryMask(HPARSINGRESULT result, HMASK *mask)
{
    if (!result) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (result->type != RESULT_MASK_TYPE)
        return RC_INVALID_CONTEXT;
    if (mask)
        *mask = (HMASK)ObjectOf(result);
    return RC_SUCCESS;
}

RC ResultSetUserData(HPARSINGRESULT result, void *userData, FNDESTROY release)
{
    if (!result) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (!result->hasUserData && !userData && !release)
        return RC_SUCCESS;
    try {
        ListOf(result)->userData[result] = RESULT_USER_DATA{userData, release};
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    result->hasUserData = true;
    return RC_SUCCESS;
}

RC ResultQueryUserData(HPARSINGRESULT result, void **out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = NULL;
    if (result->hasUserData) {
        auto entry = ListOf(result)->userData.find(result);
        if (entry != ListOf(result)->userData.end())
            *out = entry->second.data;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- names, values, text form, write-back

RC ResultQueryName(HPARSINGRESULT result, HSTRING *out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = NULL;
    if (result->type == RESULT_STRUCTURE_START_TYPE && result->name) {
        *out = result->name;
        return RC_SUCCESS;
    }
    if (!ObjectOf(result))
        return RC_SUCCESS;
    RC rc = RC_SUCCESS;
    switch (result->type) {
    case RESULT_STRUCTURE_START_TYPE:
    case RESULT_STRUCTURE_END_TYPE:
        rc = StructureQueryName((HSTRUCTURE)ObjectOf(result), out);
        break;
    case RESULT_STRUCTURE_ELEMENT_TYPE:
        rc = StructureElementQueryName((STRUCTURE_ELEMENT *)ObjectOf(result), out);
        break;
    case RESULT_MASK_TYPE:
        rc = MaskQueryName((HMASK)ObjectOf(result), out);
        break;
    default:
        break;
    }
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC ResultQueryValueResult(HPARSINGRESULT result, HPARSINGRESULT *out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = result;
    // A structure whose value names a nested structure passes on to that
    // structure's value child; the depth of the tree bounds the walk.
    while (*out && (*out)->type == RESULT_STRUCTURE_START_TYPE) {
        HPARSINGRESULT structure = *out;
        *out = NULL;
        HSTRING valueName = NULL;
        if (ObjectOf(structure)) {
            RC rc = StructureQueryValueExpression((HSTRUCTURE)ObjectOf(structure), &valueName);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        }
        if (!valueName)
            return RC_SUCCESS;
        for (int32 i = 0; i < ChildCount(structure); i++) {
            HSTRING childName = NULL;
            RC rc = ResultQueryName(Child(structure, i), &childName);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
            if (childName && StringCompare(childName, valueName) == 0) {
                *out = Child(structure, i);
                break;
            }
        }
    }
    return RC_SUCCESS;
}

RC ResultQueryValue(HPARSINGRESULT result, struct _VALUE **out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = NULL;
    HPARSINGRESULT valueResult = NULL;
    RC rc = ResultQueryValueResult(result, &valueResult);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (valueResult &&
        (valueResult->type == RESULT_STRUCTURE_ELEMENT_TYPE || valueResult->type == RESULT_MASK_TYPE)) {
        rc = MakeValueHandle(valueResult);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        *out = valueResult->value;
    }
    return RC_SUCCESS;
}

RC ResultQueryEditable(HPARSINGRESULT result, bool *out)
{
    CHECK_RESULT_AND_OUT(result, out);
    *out = false;
    if (result->type != RESULT_STRUCTURE_ELEMENT_TYPE || !ObjectOf(result))
        return RC_SUCCESS;
    RC rc = StructureElementQueryEditable((STRUCTURE_ELEMENT *)ObjectOf(result), out);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC ResultSetValue(HPARSINGRESULT result, struct _VALUE *value)
{
    if (!result || result->type != RESULT_STRUCTURE_ELEMENT_TYPE) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    if (result->numberType) {
        result->numberType = 0;  // the number held in the record gives way
        result->value = NULL;
    } else if (value == result->value) {
        return RC_SUCCESS;
    }
    HVALUE retained = NULL;
    if (value) {
        RC rc = ValueCreateReference(&retained, value);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    if (result->value) {
        CountValue(result, result->value, -1);
        if (ValueDestroy(result->value) != RC_SUCCESS)
            REPORT_DESTROY("result->value", "ValueDestroy");
    }
    result->value = retained;
    if (retained) {
        CountValue(result, retained, 1);
        ListOf(result)->recordsHoldHandles = true;
    }
    return RC_SUCCESS;
}

static RC AppendLatin1(HSTRING text, const char *bytes)
{
    RC rc = StringAppendCodepageStringWithLength(text, STRING_ENCODING_LATIN1, bytes, strlen(bytes));
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// The text of a value that is neither binary nor a string, by element kind.
static RC AppendNumberText(HSTRING text, STRUCTURE_ELEMENT *element, HVALUE value)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc;
    if (element) {
        rc = StructureElementQueryType(element, &kind);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    switch (kind) {
    case ELEMENT_NUMBER:
    case ELEMENT_OFFSET: {
        // An unset display shows numbers in decimal and offsets in hexadecimal.
        NUMBER_DISPLAY_TYPE display = (NUMBER_DISPLAY_TYPE)0;
        rc = kind == ELEMENT_NUMBER ? StructureElementNumberQueryDisplay(element, &display)
                                    : StructureElementOffsetQueryDisplay(element, &display);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        if ((int)display == 0)
            display = kind == ELEMENT_NUMBER ? NUMBER_DISPLAY_DECIMAL : NUMBER_DISPLAY_HEX;
        // The exponent form is a float's: an integer shown so (a float
        // element made an integer keeps its display) shows in decimal.
        VALUE_TYPE type = VALUE_NONE;
        if (display == NUMBER_DISPLAY_EXPONENT && ValueQueryType(value, &type) == RC_SUCCESS &&
            type != VALUE_NUMBER_FLOAT)
            display = NUMBER_DISPLAY_DECIMAL;
        char buffer[VALUE_NUMBER_TEXT_SIZE] = "";  // a value that is no number leaves it empty
        rc = ValueConvertNumberToString(value, buffer, sizeof buffer, display);
        if (rc == RC_SUCCESS)
            rc = AppendLatin1(text, buffer);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        return RC_SUCCESS;
    }
    case ELEMENT_CUSTOM:
    case ELEMENT_SCRIPT: {
        HSTRING converted = NULL;
        rc = StringCreate(&converted, NULL);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        rc = ValueConvertToString(value, converted, NUMBER_DISPLAY_DECIMAL);
        if (rc == RC_SUCCESS)
            rc = StringAppend(text, converted);
        if (StringDestroy(converted) != RC_SUCCESS)
            REPORT_DESTROY("converted", "StringDestroy");
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        return RC_SUCCESS;
    }
    default:
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Invalid element type '%d'", (int)kind);
        return RC_INVALID_PARAMETER;
    }
}

// The name of the first fixed value of element with a name that value
// matches (as the mapping matches them), or none: found in the list's lookup
// of the element's fixed values, made on the first ask.
static RC FixedValueName(HPARSINGRESULTS results, STRUCTURE_ELEMENT *element, HVALUE value, HSTRING *name)
{
    *name = NULL;
    int32 count = 0;
    VALUE_TYPE integers = VALUE_NONE;
    uint64 changes = 0;
    RC rc = StructureElementNumberQueryIntegerType(element, &integers);
    if (rc == RC_SUCCESS)
        rc = StructureElementQueryFixedValueCount(element, &count);
    if (rc == RC_SUCCESS)
        rc = StructureElementQueryChangeCount(&changes);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (count <= 0)
        return RC_SUCCESS;
    std::lock_guard<std::mutex> hold(results->fixedLookupsGuard);
    if (changes != results->fixedLookupsChanges) {
        DropFixedLookups(results);
        results->fixedLookupsChanges = changes;
    }
    HFIXEDVALUELOOKUP lookup = NULL;
    auto kept = results->fixedLookups.find(element);
    if (kept != results->fixedLookups.end()) {
        int32 held = 0;
        VALUE_TYPE heldIntegers = VALUE_NONE;
        rc = FixedValueLookupQueryCount(kept->second, &held);
        if (rc == RC_SUCCESS)
            rc = FixedValueLookupQueryIntegerType(kept->second, &heldIntegers);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        if (held == count && heldIntegers == integers) {
            lookup = kept->second;
        } else {
            if (FixedValueLookupDestroy(kept->second) != RC_SUCCESS)
                REPORT_DESTROY("results->fixedLookups", "FixedValueLookupDestroy");
            results->fixedLookups.erase(kept);
        }
    }
    if (!lookup) {
        rc = FixedValueLookupCreateOfElement(&lookup, element, count, integers);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        try {
            results->fixedLookups.emplace(element, lookup);
        } catch (const std::bad_alloc &) {
            FixedValueLookupDestroy(lookup);
            REPORT_RC(RC_OUT_OF_MEMORY);
            return RC_OUT_OF_MEMORY;
        }
    }
    int32 named = -1;
    rc = FixedValueLookupFind(lookup, value, NULL, &named);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (named < 0)
        return RC_SUCCESS;
    HVALUE fixed = NULL;
    rc = StructureElementQueryFixedValueByIndex(element, named, &fixed);
    if (rc == RC_SUCCESS)
        rc = ValueQueryName(fixed, name);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC ResultQueryStringRepresentation(HPARSINGRESULT result, HSTRING text, bool quoteStrings, const char *prefix,
                                   HSTRING *fixedValueName)
{
    (void)prefix;  // the text form is one line; the prefix is kept for callers that pass it
    CHECK_RESULT_AND_OUT(result, text);
    RC rc;
    if (result->type == RESULT_STRUCTURE_START_TYPE) {
        rc = ResultQueryValueResult(result, &result);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        if (!result)
            return RC_SUCCESS;
    }
    if (result->type == RESULT_MASK_TYPE) {
        if (!result->value)
            return RC_SUCCESS;
        char buffer[VALUE_NUMBER_TEXT_SIZE];
        rc = ValueConvertNumberToString(result->value, buffer, sizeof buffer, NUMBER_DISPLAY_HEX);
        if (rc == RC_SUCCESS)
            rc = AppendLatin1(text, buffer);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        return RC_SUCCESS;
    }
    if (result->type != RESULT_STRUCTURE_ELEMENT_TYPE)
        return RC_SUCCESS;
    HVALUE value = NULL;
    rc = ReadableValue(result, &value);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (!value)
        return RC_SUCCESS;
    STRUCTURE_ELEMENT *element = (STRUCTURE_ELEMENT *)ObjectOf(result);

    // The first fixed value the value matches that has a name, as the mapping
    // matches them.
    HSTRING match = NULL;
    if (element) {
        rc = FixedValueName(ListOf(result), element, value, &match);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);  // the value is still written
            match = NULL;
        }
    }
    if (match && !fixedValueName) {
        rc = StringAppend(text, match);
        if (rc == RC_SUCCESS)
            rc = AppendLatin1(text, ": ");
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }

    VALUE_TYPE type = VALUE_NONE;
    rc = ValueQueryType(value, &type);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (type == VALUE_BINARY) {
        const uint8 *bytes = NULL;
        uint64 length = 0;
        rc = ValueQueryBinary(value, &bytes, &length);
        // At most twelve pairs and "...", appended at once.
        static const char HEX[] = "0123456789ABCDEF";
        char pairs[12 * 3 + 4];
        size_t used = 0;
        for (uint64 i = 0; rc == RC_SUCCESS && i < length && i < 12; i++) {
            pairs[used++] = HEX[bytes[i] >> 4];
            pairs[used++] = HEX[bytes[i] & 15];
            pairs[used++] = ' ';
        }
        if (length >= 12) {
            memcpy(pairs + used, "...", 3);
            used += 3;
        }
        pairs[used] = 0;
        if (rc == RC_SUCCESS && used > 0)
            rc = AppendLatin1(text, pairs);
    } else if (type == VALUE_STRING) {
        HSTRING content = NULL;
        rc = ValueQueryString(value, &content);
        if (rc == RC_SUCCESS && quoteStrings)
            rc = AppendLatin1(text, "\"");
        if (rc == RC_SUCCESS && content)
            rc = StringAppend(text, content);
        if (rc == RC_SUCCESS && quoteStrings)
            rc = AppendLatin1(text, "\"");
    } else {
        rc = AppendNumberText(text, element, value);
    }
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (fixedValueName)
        *fixedValueName = match;
    return RC_SUCCESS;
}


static bool IsInteger(VALUE_TYPE type)
{
    return type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_SIGNED;
}

// The byte order the element readers take a number's or offset's bits in:
// big-endian up to a byte, else the element's own. An offset without any
// order is read least significant byte first.
static RC ReadByteOrder(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE kind, int64 bits, ENDIAN_TYPE *order)
{
    *order = ENDIAN_TYPE_BIG;
    if (bits <= 8)
        return RC_SUCCESS;
    RC rc = kind == ELEMENT_OFFSET ? StructureElementOffsetQueryEndianess(element, order)
                                   : StructureElementNumberQueryEndianess(element, order);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (kind == ELEMENT_OFFSET && *order == ENDIAN_TYPE_UNDEFINED)
        *order = ENDIAN_TYPE_LITTLE;
    return RC_SUCCESS;
}

// RC_OUT_OF_RANGE unless the integer comes back unchanged when its field of
// `bits` bits is read again: it must fit as an unsigned or a signed number.
static RC CheckIntegerFits(HVALUE value, VALUE_TYPE type, int64 bits)
{
    if (bits <= 0 || bits >= 64)
        return RC_SUCCESS;
    uint64 pattern = 0;
    RC rc;
    if (type == VALUE_NUMBER_SIGNED) {
        int64 number = 0;
        rc = ValueQueryNumberSigned(value, &number);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        if (number < 0) {
            if (number < -((int64)1 << (bits - 1))) { REPORT_RC(RC_OUT_OF_RANGE); return RC_OUT_OF_RANGE; }
            return RC_SUCCESS;
        }
        pattern = (uint64)number;
    } else {
        rc = ValueQueryNumberUnsigned(value, &pattern);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    if ((pattern >> bits) != 0) { REPORT_RC(RC_OUT_OF_RANGE); return RC_OUT_OF_RANGE; }
    return RC_SUCCESS;
}

static RC WriteNumber(HPARSINGRESULT result, STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE kind, HVALUE value,
                      VALUE_TYPE type, HBYTEARRAY byteArray)
{
    if (kind != ELEMENT_NUMBER && kind != ELEMENT_OFFSET) {
        // Only these kinds say in which byte order their bits are read.
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    int64 start = 0, bits = 0;
    RC rc = ResultQueryStartBits(result, &start);
    if (rc == RC_SUCCESS)
        rc = ResultQueryLengthBits(result, &bits);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    ENDIAN_TYPE order = ENDIAN_TYPE_BIG;
    rc = ReadByteOrder(element, kind, bits, &order);
    if (rc == RC_SUCCESS && IsInteger(type))
        rc = CheckIntegerFits(value, type, bits);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    const BYTEARRAYRANGE range = {(BYTEARRAYPOS)start, (BYTEARRAYLENGTH)bits};
    rc = ValueWriteToByteArrayBits(value, byteArray, &range, order);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// The string's field keeps its length: as much of the text as fits in whole
// characters of the encoding, after the length prefix of a Pascal string
// (which counts what was written) or followed by the terminator, zeros after.
static RC WriteString(HPARSINGRESULT result, STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE kind, HVALUE value,
                      HBYTEARRAY byteArray)
{
    if (kind != ELEMENT_STRING) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    int64 start = 0, bits = 0;
    STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
    const char *encoding = NULL;
    HSTRING text = NULL;
    RC rc = ResultQueryStartBits(result, &start);
    if (rc == RC_SUCCESS)
        rc = ResultQueryLengthBits(result, &bits);
    if (rc == RC_SUCCESS)
        rc = StructureElementStringQueryType(element, &type);
    if (rc == RC_SUCCESS)
        rc = StructureElementStringQueryEncoding(element, &encoding);
    if (rc == RC_SUCCESS)
        rc = ValueQueryString(value, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    const char *bytes = NULL;
    size_t count = 0;
    if (text) {
        rc = StringQueryCodepageString(text, encoding, &bytes, &count);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    int width = 1;
    rc = StringFactoryQueryMinBytesPerChar(NULL, encoding, &width);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (width < 1 || width > 8) { REPORT_RC(RC_INVALID_FORMAT); return RC_INVALID_FORMAT; }
    // A field of no bytes gets no buffer.
    const uint64 field = bits > 0 ? (uint64)(bits + 7) / 8 : 0;
    if (field == 0 || field > SIZE_MAX) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }

    static const uint8 ZEROS[8] = {0};
    const uint64 unit = (uint64)width;
    uint64 prefix = 0, terminatorLength = 0;
    const uint8 *terminator = NULL;
    switch (type) {
    case STRING_LENGTH_PASCAL:
        prefix = unit;
        break;
    case STRING_LENGTH_FIXED:
        break;
    case STRING_LENGTH_DELIMITER_TERMINATED:
        rc = StructureElementStringQueryDelimiter(element, &terminatorLength, &terminator);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        if (terminatorLength > 0)
            break;
        [[fallthrough]];  // without delimiter bytes the text ends with a zero character
    default:
        terminator = ZEROS;
        terminatorLength = unit;
        break;
    }
    if (prefix > field) { REPORT_RC(RC_OUT_OF_RANGE); return RC_OUT_OF_RANGE; }
    uint64 written = std::min<uint64>(count, field - prefix);
    if (terminator)
        written = field - prefix >= terminatorLength ? std::min(written, field - prefix - terminatorLength) : 0;
    uint64 units = 0;
    if (prefix) {
        const uint64 most = prefix >= 8 ? UINT64_MAX : ((uint64)1 << (8 * prefix)) - 1;
        units = std::min(written / unit, most);
        written = units * unit;
    }
    written -= written % unit;

    uint8 *buffer = (uint8 *)MemoryAllocZeroed((size_t)field);
    if (!buffer) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    if (prefix) {
        // In the order the reader takes a prefix of several bytes in.
        HSTRUCTURE structure = NULL;
        ENDIAN_TYPE order = ENDIAN_TYPE_BIG;
        rc = StructureElementQueryEnclosingStructure(element, &structure);
        if (rc == RC_SUCCESS && structure)
            rc = StructureQueryDefaultEndianness(structure, &order);
        if (rc == RC_SUCCESS)
            rc = QueryDataFromUnsignedInt(buffer, (size_t)prefix, units,
                                          order == ENDIAN_TYPE_LITTLE ? ENDIAN_TYPE_LITTLE : ENDIAN_TYPE_BIG);
    }
    if (written > 0)
        memcpy(buffer + prefix, bytes, (size_t)written);
    if (terminator && prefix + written + terminatorLength <= field)
        memcpy(buffer + prefix + written, terminator, (size_t)terminatorLength);
    if (rc == RC_SUCCESS) {
        if (start % 8 == 0) {
            const BYTEARRAYRANGE range = {(BYTEARRAYPOS)start / 8, field};
            rc = ByteArrayReplaceBytes(byteArray, BYTEARRAY_CHANGE_STRING, &range, buffer);
        } else {
            // A fixed text that starts inside a byte: its bits only, the
            // neighbours' bits stay.
            const DYNAMIC_ARRAY fieldBits = {field, field, 1, DYNAMIC_ARRAY_GROWTH_STEP, buffer};
            const BYTEARRAYRANGE range = {(BYTEARRAYPOS)start, field * 8};
            rc = ByteArrayReplaceBits(byteArray, &range, &fieldBits);
        }
    }
    MemoryFree(buffer);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

static RC WriteThroughScriptRunner(HPARSINGRESULT result, STRUCTURE_ELEMENT *element, HVALUE value,
                                   HBYTEARRAY byteArray);

// Puts the pieces of before back as the whole content of byteArray, as one
// notified edit.
static RC RestoreBytes(HBYTEARRAY byteArray, HBYTEARRAY before)
{
    RC rc = ByteArrayStartEditing(byteArray, BYTEARRAY_CHANGE_PASTE, NULL);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = ByteArrayClear(byteArray);
    if (rc == RC_SUCCESS)
        rc = ByteArrayInsertByteArray(byteArray, 0, before);
    RC closed = ByteArrayEndEditing(byteArray);
    if (rc == RC_SUCCESS)
        rc = closed;
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// The fill entry of the element's script writes the result's bits. A script
// that fails after changing bytes leaves them as they were: the pieces from
// before the call are kept aside (sharing the storages) and put back.
static RC WriteThroughScript(HPARSINGRESULT result, STRUCTURE_ELEMENT *element, HVALUE value, HBYTEARRAY byteArray)
{
    HBYTEARRAY before = NULL;
    BYTEARRAYLENGTH length = 0;
    RC kept = ByteArrayQueryLength(byteArray, &length);
    if (kept == RC_SUCCESS) {
        const BYTEARRAYRANGE whole = {0, length};
        kept = ByteArrayCreateFromRange(&before, &whole, byteArray);
    }
    if (kept != RC_SUCCESS) { REPORT_RC(kept); return kept; }
    RC rc = WriteThroughScriptRunner(result, element, value, byteArray);
    if (rc != RC_SUCCESS && RestoreBytes(byteArray, before) != RC_SUCCESS)
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Can't restore the bytes a failed fill script changed");
    if (ByteArrayDestroy(before) != RC_SUCCESS)
        REPORT_DESTROY("before", "ByteArrayDestroy");
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

static RC WriteThroughScriptRunner(HPARSINGRESULT result, STRUCTURE_ELEMENT *element, HVALUE value,
                                   HBYTEARRAY byteArray)
{
    HSCRIPT script = NULL;
    HLOG log = NULL;
    RC rc = StructureElementCustomQueryScript(element, &script);
    if (rc == RC_SUCCESS)
        rc = ByteArrayQueryLog(byteArray, &log);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    HLOGSRC logSource = NULL;
    if (log) {
        rc = LogSrcCreate(&logSource);
        if (rc == RC_SUCCESS)
            rc = LogAttachSrc(log, logSource);
    }
    HSCRIPTRUNNER runner = NULL;
    if (rc == RC_SUCCESS)
        rc = ScriptRunnerCreate(&runner, script, logSource, NULL);
    if (rc == RC_SUCCESS)
        rc = ScriptRunnerFillRange(runner, result, value, byteArray);
    if (runner && ScriptRunnerDestroy(runner) != RC_SUCCESS)
        REPORT_DESTROY("runner", "ScriptRunnerDestroy");
    if (logSource && LogSrcDestroy(logSource) != RC_SUCCESS)
        REPORT_DESTROY("logSource", "LogSrcDestroy");
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC ResultUpdateFile(HPARSINGRESULT result, struct _VALUE *value)
{
    if (!result || !value) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HPARSINGRESULTS results = NULL;
    HBYTEARRAY byteArray = NULL;
    RC rc = ResultQueryResults(result, &results);
    if (rc == RC_SUCCESS && results)
        rc = ResultsQueryByteArray(results, &byteArray);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (!byteArray) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Can't update byte array - not set in results");
        return RC_INVALID_CONTEXT;
    }
    STRUCTURE_ELEMENT *element = NULL;
    HVALUE current = NULL;
    rc = ResultQueryStructureElement(result, &element, &current, NULL);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // A value the current one matches writes the bytes there already; NaN
    // matches none but NaN, so NaN and a number replace each other.
    if (current && ValueMatches(value, VALUE_MATCH_FIXED, VALUE_NONE, current))
        return RC_SUCCESS;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    VALUE_TYPE type = VALUE_NONE, currentType = VALUE_NONE;
    if (element)
        rc = StructureElementQueryType(element, &kind);
    if (rc == RC_SUCCESS)
        rc = ValueQueryType(value, &type);
    if (rc == RC_SUCCESS && current)
        rc = ValueQueryType(current, &currentType);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // A value of another type than the one read is refused; integers of
    // either signedness stand for each other.
    if (current && currentType != type && !(IsInteger(currentType) && IsInteger(type))) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    if (kind == ELEMENT_CUSTOM) {
        rc = WriteThroughScript(result, element, value, byteArray);
    } else {
        switch (type) {
        case VALUE_BINARY: {
            int64 start = 0, bits = 0;
            rc = ResultQueryStartBits(result, &start);
            if (rc == RC_SUCCESS)
                rc = ResultQueryLengthBits(result, &bits);
            const BYTEARRAYRANGE range = {(BYTEARRAYPOS)start, (BYTEARRAYLENGTH)bits};
            if (rc == RC_SUCCESS)
                rc = ValueWriteToByteArrayBits(value, byteArray, &range, ENDIAN_TYPE_BIG);
            break;
        }
        case VALUE_NUMBER_UNSIGNED:
        case VALUE_NUMBER_SIGNED:
        case VALUE_NUMBER_FLOAT:
            rc = WriteNumber(result, element, kind, value, type, byteArray);
            break;
        case VALUE_STRING:
            rc = WriteString(result, element, kind, value, byteArray);
            break;
        case VALUE_NONE:
            break;  // nothing to write
        default:
            rc = RC_NOT_IMPLEMENTED;  // booleans and colours have no bytes of their own
            break;
        }
    }
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = ResultSetValue(result, value);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- memory

RC ResultsQueryRecordCount(HPARSINGRESULTS results, int64 *count)
{
    if (!results || !count) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *count = results->liveCount - (results->root ? 1 : 0);
    return RC_SUCCESS;
}

RC ResultsQueryMemoryInUse(uint64 *bytes)
{
    if (!bytes) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    int64 inUse = memoryInUse.load(std::memory_order_relaxed);
    *bytes = inUse > 0 ? (uint64)inUse : 0;
    return RC_SUCCESS;
}

RC ResultsSetMemoryBound(uint64 bytes)
{
    memoryBound.store(bytes, std::memory_order_relaxed);
    return RC_SUCCESS;
}

RC ResultsQueryMemoryBound(uint64 *bytes)
{
    if (!bytes) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *bytes = MemoryBound();
    return RC_SUCCESS;
}

RC ResultsQueryUsableMemory(uint64 *bytes)
{
    if (!bytes) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *bytes = UsableMemory();
    return RC_SUCCESS;
}

RC ResultsQueryMemoryBoundPassed(bool *passed)
{
    if (!passed) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    int64 inUse = memoryInUse.load(std::memory_order_relaxed);
    *passed = inUse > 0 && (uint64)inUse > MemoryBound();
    return RC_SUCCESS;
}

RC ResultsMemoryLimitFromText(const char *text, uint64 *bytes)
{
    if (!bytes) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *bytes = 0;
    if (!text) return RC_SUCCESS;
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == ' ')) length--;
    if (length == 0 || length > 20) return RC_SUCCESS;
    uint64 number = 0;
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9') return RC_SUCCESS;  // "max" or garbage
        unsigned digit = (unsigned)(text[i] - '0');
        if (number > (UINT64_MAX - digit) / 10) return RC_SUCCESS;
        number = number * 10 + digit;
    }
    *bytes = number;
    return RC_SUCCESS;
}

// The text of a small system file, or empty.
static std::string SmallFileText(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "re");
    if (!file) return text;
    char buffer[4096];
    size_t got = fread(buffer, 1, sizeof buffer, file);
    fclose(file);
    text.assign(buffer, got);
    return text;
}

// The lowest memory limit of this process's cgroup and the cgroups above it
// (version 2: memory.max; version 1: the memory controller's
// memory.limit_in_bytes); 0 for none.
static uint64 CgroupMemoryLimit()
{
    std::string lines = SmallFileText("/proc/self/cgroup");
    uint64 lowest = 0;
    size_t start = 0;
    while (start < lines.size()) {
        size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        std::string line = lines.substr(start, end - start);
        start = end + 1;
        // "hierarchy:controllers:path"; version 2 has hierarchy 0 and no controllers.
        size_t first = line.find(':'), second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        std::string path = line.substr(second + 1);
        std::string folder, file;
        if (line.compare(0, first, "0") == 0 && controllers == ",,") {
            folder = "/sys/fs/cgroup";
            file = "/memory.max";
        } else if (controllers.find(",memory,") != std::string::npos) {
            folder = "/sys/fs/cgroup/memory";
            file = "/memory.limit_in_bytes";
        } else {
            continue;
        }
        if (path.empty() || path[0] != '/' || path.find("/..") != std::string::npos) continue;
        // The cgroup's own limit and those of the cgroups above it, the root's last.
        for (;;) {
            uint64 limit = 0;
            ResultsMemoryLimitFromText(SmallFileText(folder + (path == "/" ? "" : path) + file).c_str(), &limit);
            if (limit > 0 && (lowest == 0 || limit < lowest)) lowest = limit;
            if (path == "/") break;
            size_t slash = path.rfind('/');
            path = slash == 0 ? "/" : path.substr(0, slash);
        }
    }
    return lowest;
}
