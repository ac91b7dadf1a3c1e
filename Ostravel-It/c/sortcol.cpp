// Sorted collection of key/value pointer pairs.
#include "sortcol.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "sem.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/sortcol";

namespace {

// Two bare pointers; what they point to is never copied. Items are moved with memmove and memcpy,
// so this must stay trivially copyable.
struct Item {
    void *key;
    void *value;
};

}  // namespace

// The first count items are in ascending order of compare, which SortColFind relies on.
// SortColInsert keeps that order by itself; the functions that insert by index, append or move
// items leave it to the caller.
struct _SORTCOL {
    // A plain integer, so threads that share a collection must serialize taking and dropping
    // references.
    int32_t referenceCount;
    bool tryLastFirst;
    FNCOMPARE compare;
    // Either destroy callback may be null, in which case that pointer is not released by the
    // collection.
    FNDESTROY keyDestroy;
    FNDESTROY valueDestroy;
    int32_t count;
    int32_t capacity;
    Item *items;
};

static const int32_t GROWTH_STEP = 256;

// Makes room for needed items: the first block holds exactly needed, a
// reallocation needed + 256 or half as much again, whichever is more, so
// that appending n items one by one moves the block O(log n) times, not
// O(n / 256) times; new items are zero-filled.
static RC EnsureCapacity(HSORTCOL collection, int32_t needed)
{
    if (collection->items && needed <= collection->capacity)
        return RC_SUCCESS;
    // Examples for a block that must grow: needed 11 gives 267 (11 + 256, as 16 is less), needed
    // 1001 gives 1501 (half as much again, as 1257 is less). From needed 514 on the half is the
    // larger step.
    int64_t capacity = needed;
    if (collection->items)
        capacity = std::min<int64_t>(INT32_MAX, std::max<int64_t>(needed + GROWTH_STEP, (int64_t)needed + needed / 2));
    // The result goes into a local first: when realloc fails the old block remains valid, and the
    // collection still points to it with its old capacity.
    Item *items = (Item *)MemoryRealloc(collection->items, (size_t)capacity * sizeof(Item));
    if (!items)
        return RC_OUT_OF_MEMORY;
    // For a first block the old capacity is 0, so all of it is cleared.
    if (capacity > collection->capacity)
        memset(items + collection->capacity, 0, (size_t)(capacity - collection->capacity) * sizeof(Item));
    collection->items = items;
    collection->capacity = (int32_t)capacity;
    return RC_SUCCESS;
}

// Key destroy first, then value destroy; a failing key destroy skips the value.
static RC DestroyItem(HSORTCOL collection, Item *item)
{
    RC rc;
    if (collection->keyDestroy) {
        rc = collection->keyDestroy(item->key);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    if (collection->valueDestroy) {
        rc = collection->valueDestroy(item->value);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    return RC_SUCCESS;
}

// The zeroed allocation gives count 0, capacity 0 and no block; the first insertion allocates one.
RC SortColCreate(HSORTCOL *out, FNCOMPARE compare, FNDESTROY keyDestroy, FNDESTROY valueDestroy)
{
    if (!out || !compare) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HSORTCOL collection = (HSORTCOL)MemoryAllocZeroed(sizeof(_SORTCOL));
    if (!collection) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    collection->referenceCount = 1;
    collection->tryLastFirst = true;
    collection->compare = compare;
    collection->keyDestroy = keyDestroy;
    collection->valueDestroy = valueDestroy;
    *out = collection;
    return RC_SUCCESS;
}

RC SortColCreateReference(HSORTCOL *out, HSORTCOL collection)
{
    if (!out || !collection) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    collection->referenceCount++;
    *out = collection;
    return RC_SUCCESS;
}

RC SortColDestroy(HSORTCOL collection)
{
    if (!collection) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (--collection->referenceCount > 0)
        return RC_SUCCESS;
    // Must run before the block is freed, since the callbacks get their pointers from it. A
    // collection that never held an item has a null block, which free accepts.
    RC rc = SortColRemoveAll(collection);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    MemoryFree(collection->items);
    MemoryFree(collection);
    return RC_SUCCESS;
}

RC SortColQueryCount(HSORTCOL collection, int32_t *count)
{
    if (!collection || !count) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *count = collection->count;
    return RC_SUCCESS;
}

// Binary search that begins at the last item. When the key is absent, index receives the position
// where it would have to be inserted and value is left untouched. Both may be null. With equal
// keys in the collection, which of them is found depends on the probes.
RC SortColFind(HSORTCOL collection, const void *key, void **value, int32_t *index, bool *found)
{
    if (!collection || !found) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *found = false;
    int32_t count = collection->count;
    if (count == 0) {
        if (index) *index = 0;
        return RC_SUCCESS;
    }
    int32_t low = 0, high = count - 1;
    int32_t probe = high;
    int comparison = collection->compare(key, collection->items[probe].key);
    // Keys that sort after the last item cost one comparison: appending in order is cheap.
    if (collection->tryLastFirst && comparison > 0) {
        if (index) *index = count;
        return RC_SUCCESS;
    }
    // Once an item proved greater than the key, high is the lowest such position, and everything
    // below low is smaller. Keys 10, 20, 30, 40 and key 25: 40 is greater (high 3), probe 1 holds
    // 20 (low 2), probe 2 holds 30 (high 2), the next probe is 2 again, so the key is absent and
    // belongs at 2.
    for (;;) {
        if (comparison == 0) {
            *found = true;
            if (value) *value = collection->items[probe].value;
            if (index) *index = probe;
            return RC_SUCCESS;
        }
        if (comparison > 0)
            low = probe + 1;
        else
            high = probe;
        // Written this way because low + high could overflow int32_t in a very large collection.
        int32_t next = low + (high - low) / 2;
        if (next == probe || low > high) {
            // After a smaller item the key belongs just behind it, which is low; after a greater
            // one it belongs in that item's place, which is high.
            if (index) *index = comparison > 0 ? low : high;
            return RC_SUCCESS;
        }
        probe = next;
        comparison = collection->compare(key, collection->items[probe].key);
    }
}

RC SortColQueryByIndex(HSORTCOL collection, int32_t index, void **value)
{
    if (!collection || !value) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (index < 0 || index >= collection->count)
        return RC_OUT_OF_RANGE;  // callers probe past the end on purpose: no trace line
    *value = collection->items[index].value;
    return RC_SUCCESS;
}

// Replaces the item with an equal key or inserts a new one in order. On success the collection
// takes over both pointers; on failure they are not stored and remain the caller's.
RC SortColInsert(HSORTCOL collection, void *key, void *value, int32_t *index)
{
    int32_t position = 0;
    bool found = false;
    RC rc = SortColFind(collection, key, NULL, &position, &found);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (found) {
        Item *item = &collection->items[position];
        // The old key and value are released before the new ones are stored. A caller must
        // therefore not pass the stored pointers again when a callback frees them.
        rc = DestroyItem(collection, item);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        item->key = key;
        item->value = value;
    } else {
        rc = SortColInsertAtIndex(collection, position, key, value);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    if (index) *index = position;
    return RC_SUCCESS;
}

// Does not compare keys: the index must be one that keeps the order, such as SortColFind reports.
// An index equal to count appends.
RC SortColInsertAtIndex(HSORTCOL collection, int32_t index, void *key, void *value)
{
    if (!collection) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (index < 0 || index > collection->count) { REPORT_RC(RC_OUT_OF_RANGE); return RC_OUT_OF_RANGE; }
    RC rc = EnsureCapacity(collection, collection->count + 1);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Read after EnsureCapacity, which may have moved the block.
    Item *items = collection->items;
    // The ranges overlap, hence memmove. With 5 items and index 2, items 2 to 4 move to 3 to 5;
    // when appending, nothing moves.
    memmove(items + index + 1, items + index, (size_t)(collection->count - index) * sizeof(Item));
    items[index].key = key;
    items[index].value = value;
    collection->count++;
    return RC_SUCCESS;
}

// Skips the search, so the key must sort after the last one, or later searches can miss items.
RC SortColAppend(HSORTCOL collection, void *key, void *value)
{
    if (!collection) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = SortColInsertAtIndex(collection, collection->count, key, value);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC SortColDeleteAtIndex(HSORTCOL collection, int32_t index)
{
    if (!collection) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (index < 0 || index >= collection->count) { REPORT_RC(RC_OUT_OF_RANGE); return RC_OUT_OF_RANGE; }
    Item *items = collection->items;
    // Runs before the gap is closed, because the move overwrites the item. If it fails, the item
    // keeps its place and is still counted.
    RC rc = DestroyItem(collection, &items[index]);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Deleting index 1 of 4 moves the 2 items behind it. The block keeps its size.
    memmove(items + index, items + index + 1, (size_t)(collection->count - index - 1) * sizeof(Item));
    collection->count--;
    return RC_SUCCESS;
}

// An absent key is no failure: found becomes false and index is not written. The key is not read
// after the search, so it may be the stored key that the deletion releases.
RC SortColDeleteByKey(HSORTCOL collection, const void *key, int32_t *index, bool *found)
{
    int32_t position = 0;
    bool present = false;
    RC rc = SortColFind(collection, key, NULL, &position, &present);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (found) *found = present;
    if (!present)
        return RC_SUCCESS;
    if (index) *index = position;
    rc = SortColDeleteAtIndex(collection, position);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// Compares the pointers, not what they point to, and walks from the start because the order says
// nothing about values. Only the first match is deleted.
RC SortColDeleteByValue(HSORTCOL collection, const void *value, int32_t *index, bool *found)
{
    if (!collection) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (found) *found = false;
    for (int32_t position = 0; position < collection->count; position++) {
        if (collection->items[position].value != value)
            continue;
        if (found) *found = true;
        if (index) *index = position;
        RC rc = SortColDeleteAtIndex(collection, position);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        return RC_SUCCESS;
    }
    return RC_SUCCESS;
}

// Destroys the items in index order and keeps the block, so that refilling needs no allocation up
// to the old capacity.
RC SortColRemoveAll(HSORTCOL collection)
{
    if (!collection) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    int32_t count = collection->count;
    // The count drops first: after a failing destroy the remaining items are
    // dropped without their callbacks rather than destroyed twice later.
    collection->count = 0;
    for (int32_t position = 0; position < count; position++) {
        RC rc = DestroyItem(collection, &collection->items[position]);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    return RC_SUCCESS;
}

// Hands the items over without calling destroy callbacks; from then on the destination's callbacks
// release them, so these must suit the source's items. The items go behind the existing ones
// without a comparison: for searches to work, all source keys must sort after the destination's
// last.
RC SortColMoveAll(HSORTCOL destination, HSORTCOL source)
{
    if (!destination || !source) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Moving a collection into itself has to stop here, since the last step would set its count to
    // 0 and lose the items.
    if (source->count == 0 || destination == source)
        return RC_SUCCESS;
    RC rc = EnsureCapacity(destination, destination->count + source->count);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    memcpy(destination->items + destination->count, source->items, (size_t)source->count * sizeof(Item));
    destination->count += source->count;
    // Ends the source's hold on the items; otherwise both collections would destroy them. The
    // source keeps its block and can be filled again.
    source->count = 0;
    return RC_SUCCESS;
}

RC SortColForEach(HSORTCOL collection, FNSORTCOLFOREACH callback, void *userData)
{
    if (!collection || !callback) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Count and block are read anew on each pass. A callback that deletes the current item shifts
    // the next one into its place, and that one is then skipped. The first failing callback ends
    // the walk.
    for (int32_t position = 0; position < collection->count; position++) {
        RC rc = callback(collection->items[position].value, userData);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    return RC_SUCCESS;
}

// Both keys must point to 64-bit unsigned integers.
int SortColCompareUInt64(const void *key1, const void *key2)
{
    uint64_t first = *(const uint64_t *)key1;
    uint64_t second = *(const uint64_t *)key2;
    // Compared rather than subtracted: the difference may not fit an int, and 4294967296 - 0 cut
    // to 32 bits would look equal.
    return first < second ? -1 : (first > second ? 1 : 0);
}
