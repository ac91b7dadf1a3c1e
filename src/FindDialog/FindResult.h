// One search hit and the compact store its records come from.
//
// A search may find millions of hits. Their records are carved from shared
// 64 KiB blocks instead of one allocation each; a block counts the records
// still alive in it (and the store's own hold on the block it is filling)
// and frees itself when the last one goes. Records can therefore be moved
// between hits collections freely and are released one by one through
// FindResultRelease, from any thread.
#ifndef FINDDIALOG_FINDRESULT_H
#define FINDDIALOG_FINDRESULT_H

#include "kortypes.h"
#include "rc.h"
#include "sortcol.h"

// The record layout the results model and the hex view read: the position of
// the hit's first byte and its length in bytes. The position comes first, so
// the collection orders records with SortColCompareUInt64.
struct FindResult
{
    uint64 position;
    uint64 length;
};

struct FindResultBlock;

class FindResultStore
{
public:
    FindResultStore() = default;
    ~FindResultStore();
    FindResultStore(const FindResultStore &) = delete;
    FindResultStore &operator=(const FindResultStore &) = delete;

    // A new record, or null when memory runs out. Used by one thread at a time.
    FindResult *create(uint64 position, uint64 length);

private:
    struct FindResultBlock *block_ = nullptr;
};

// FNDESTROY for the keys of a hits collection: releases one record.
RC FindResultRelease(void *record);
// A new empty hits collection that releases its records; null (traced) on failure.
HSORTCOL FindResultCreateCollection();

#endif
