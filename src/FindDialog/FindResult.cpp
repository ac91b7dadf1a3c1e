/*
 * Hands out the records of search hits from 64 KiB blocks and frees a block as a whole once
 * nothing holds it. The store holds the block it is filling and every record adds a hold, so
 * records may outlive their store. The collection is given FindResultRelease to let go of its
 * records.
 */
#include "FindResult.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <atomic>
#include <new>

static const char TRACE_MODULE[] = "src/FindDialog/FindResult";

namespace {

// Blocks are aligned to their size, so a record finds its block by masking
// its own address.
const size_t BLOCK_SIZE = 64 * 1024;

}  // namespace

struct FindResultBlock
{
    std::atomic<int32> holds;  // live records plus the store's hold while filling
    int32 used;
    uint64 padding;            // records start 16-byte aligned
    FindResult records[1];
};

static const int32 RECORDS_PER_BLOCK =
    (int32)((BLOCK_SIZE - offsetof(FindResultBlock, records)) / sizeof(FindResult));

static void DropHold(FindResultBlock *block)
{
    if (block->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) free(block);
}

FindResultStore::~FindResultStore()
{
    if (block_) DropHold(block_);
}

FindResult *FindResultStore::create(uint64 position, uint64 length)
{
    if (!block_ || block_->used == RECORDS_PER_BLOCK) {
        FindResultBlock *block = (FindResultBlock *)aligned_alloc(BLOCK_SIZE, BLOCK_SIZE);
        if (!block) return nullptr;
        new (&block->holds) std::atomic<int32>(1);
        block->used = 0;
        // The full block now lives by its records alone. When the allocation fails, the old block
        // stays in place.
        if (block_) DropHold(block_);
        block_ = block;
    }
    FindResult *record = &block_->records[block_->used++];
    record->position = position;
    record->length = length;
    // Relaxed is enough, as the store's own hold keeps the block alive meanwhile.
    block_->holds.fetch_add(1, std::memory_order_relaxed);
    return record;
}

RC FindResultRelease(void *record)
{
    if (!record) return RC_INVALID_PARAMETER;
    // Clears the low 16 bits: a record at 0x12345678 lies in the block at 0x12340000.
    DropHold((FindResultBlock *)((uintptr_t)record & ~(uintptr_t)(BLOCK_SIZE - 1)));
    return RC_SUCCESS;
}

HSORTCOL FindResultCreateCollection()
{
    HSORTCOL hits = nullptr;
    RC rc = SortColCreate(&hits, SortColCompareUInt64, FindResultRelease, nullptr);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return nullptr;
    }
    return hits;
}
