// Sorted collection: a reference-counted array of key/value pairs of opaque
// pointers, kept in the order of a compare callback and searched by binary
// search. The collection owns its keys and values through optional destroy
// callbacks. SortColInsert places by comparison; SortColInsertAtIndex,
// SortColAppend and SortColMoveAll place where they are told, and the caller
// answers for the order staying valid.
#ifndef OSTRAVEL_SORTCOL_H
#define OSTRAVEL_SORTCOL_H

#include <cstdint>

#include "rc.h"

typedef struct _SORTCOL *HSORTCOL;

// Negative when key1 sorts before key2, 0 when equal, positive when after.
// The collection always passes the searched key first, an item's key second.
typedef int (*FNCOMPARE)(const void *key1, const void *key2);
// Releases a key or a value leaving the collection; non-zero is a failure.
typedef RC (*FNDESTROY)(void *item);
// Called per value by SortColForEach; a non-zero result stops the walk.
typedef RC (*FNSORTCOLFOREACH)(void *value, void *userData);

// New empty collection with one reference. keyDestroy and valueDestroy may be
// null (the key is often a pointer into the value).
RC SortColCreate(HSORTCOL *out, FNCOMPARE compare, FNDESTROY keyDestroy, FNDESTROY valueDestroy);
// Adds a reference and stores the same collection in *out.
RC SortColCreateReference(HSORTCOL *out, HSORTCOL collection);
// Drops a reference; the last one destroys every item and frees the collection.
RC SortColDestroy(HSORTCOL collection);

RC SortColQueryCount(HSORTCOL collection, int32_t *count);
// Searches key. Found: *value and *index of the item. Not found: *index is the
// insertion point that keeps the order. value and index may be null.
RC SortColFind(HSORTCOL collection, const void *key, void **value, int32_t *index, bool *found);
// The value at index; RC_OUT_OF_RANGE (not traced) when index >= count.
RC SortColQueryByIndex(HSORTCOL collection, int32_t index, void **value);

// Places the pair by comparison; an item with an equal key is replaced (its old
// key and value are destroyed first). index (may be null) receives the position.
RC SortColInsert(HSORTCOL collection, void *key, void *value, int32_t *index);
// Inserts at index (0..count) without comparing.
RC SortColInsertAtIndex(HSORTCOL collection, int32_t index, void *key, void *value);
// Inserts after the last item without comparing.
RC SortColAppend(HSORTCOL collection, void *key, void *value);

// Destroys the item's key and value and closes the gap; RC_OUT_OF_RANGE for a
// bad index. A failing destroy leaves the item in place.
RC SortColDeleteAtIndex(HSORTCOL collection, int32_t index);
// Deletes the item with an equal key; not found is no failure.
RC SortColDeleteByKey(HSORTCOL collection, const void *key, int32_t *index, bool *found);
// Deletes the first item whose value is this very pointer; not found is no failure.
RC SortColDeleteByValue(HSORTCOL collection, const void *value, int32_t *index, bool *found);
// Destroys every item in order and sets the count to 0; the block stays.
RC SortColRemoveAll(HSORTCOL collection);
// Appends all items of source behind destination's without comparing or
// destroying; ownership passes to destination and source is left empty.
RC SortColMoveAll(HSORTCOL destination, HSORTCOL source);
// Calls callback for each value in collection order; stops at the first failure.
RC SortColForEach(HSORTCOL collection, FNSORTCOLFOREACH callback, void *userData);

// FNCOMPARE for keys that point to uint64_t (positions).
int SortColCompareUInt64(const void *key1, const void *key2);

#endif
