// Comparison line layout, computed on demand.
#include "kodiffline.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/kodiffline";

namespace {

// Cells, reference bytes and candidate bytes before an entry.
struct Checkpoint
{
    uint64 cells;
    uint64 reference;
    uint64 candidate;
};

}  // namespace

struct _DIFF_LINE
{
    int32 references = 1;
    int32 bytesPerLine = 0;
    int32 tableWidth = 0;  // the bytes per line the lines were laid out for; 0: no lines
    HDIFF diff = nullptr;
    // Checkpoint j is taken before entry j * DIFF_LINE_BLOCK; one more after the last entry.
    std::vector<Checkpoint> checkpoints;
    uint32 entryCount = 0;
    std::vector<std::pair<FNDIFFLINECHANGE, void *>> callbacks;
};

static RC Notify(HDIFFLINE layout, int32 change)
{
    for (size_t i = 0; i < layout->callbacks.size(); i++)
    {
        RC rc = layout->callbacks[i].first(layout, layout->callbacks[i].second, change);
        if (rc != RC_SUCCESS)
            RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

static RC EntryBytes(HDIFF diff, uint32 index, uint64 &reference, uint64 &candidate)
{
    HDIFFENTRY entry;
    RC_CHECK(DiffQueryEntryByIndex(diff, index, &entry));
    RC_CHECK(DiffEntryQueryReferenceLength(entry, &reference));
    RC_CHECK(DiffEntryQueryCandidateLength(entry, &candidate));
    reference /= 8;
    candidate /= 8;
    return RC_SUCCESS;
}

static void Empty(HDIFFLINE layout)
{
    layout->checkpoints.clear();
    layout->entryCount = 0;
    layout->tableWidth = 0;
}

// Walks the entries once and keeps the sums every DIFF_LINE_BLOCK entries.
static RC Build(HDIFFLINE layout)
{
    Empty(layout);
    if (layout->bytesPerLine < 1 || layout->diff == nullptr)
        return RC_SUCCESS;
    uint32 count = 0;
    RC_CHECK(DiffQueryEntryCount(layout->diff, &count));
    if (count == 0)
        return RC_SUCCESS;
    Checkpoint sum = {0, 0, 0};
    try
    {
        layout->checkpoints.reserve(count / DIFF_LINE_BLOCK + 2);
        for (uint32 i = 0; i < count; i++)
        {
            if (i % DIFF_LINE_BLOCK == 0)
                layout->checkpoints.push_back(sum);
            uint64 r, k;
            RC rc = EntryBytes(layout->diff, i, r, k);
            if (rc != RC_SUCCESS)
            {
                Empty(layout);
                RC_FAIL(rc);
            }
            sum.cells += std::max(r, k);
            sum.reference += r;
            sum.candidate += k;
        }
        layout->checkpoints.push_back(sum);
    }
    catch (const std::bad_alloc &)
    {
        Empty(layout);
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    layout->entryCount = count;
    layout->tableWidth = layout->bytesPerLine;
    return RC_SUCCESS;
}

static RC Rebuild(HDIFFLINE layout)
{
    RC rc = Build(layout);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);  // the layout stays empty; the listeners still hear of it
    RC_CHECK(Notify(layout, 0));
    RC_CHECK(Notify(layout, 1));
    return RC_SUCCESS;
}

static RC ResultChanged(HDIFF, void *userData, int32 change)
{
    HDIFFLINE layout = static_cast<HDIFFLINE>(userData);
    if (change == 0)
        Empty(layout);
    else if (change == 1)
        RC_CHECK(Rebuild(layout));
    return RC_SUCCESS;
}

RC DiffLineCreate(HDIFFLINE *layout, HDIFF diff)
{
    if (layout == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    *layout = nullptr;
    _DIFF_LINE *created = new (std::nothrow) _DIFF_LINE;
    if (created == nullptr)
        RC_FAIL(RC_OUT_OF_MEMORY);
    if (diff != nullptr)
    {
        RC rc = DiffCreateReference(&created->diff, diff);
        if (rc == RC_SUCCESS)
        {
            rc = DiffAddChangeCallback(diff, ResultChanged, created);
            if (rc != RC_SUCCESS)
                DiffDestroy(created->diff);
        }
        if (rc != RC_SUCCESS)
        {
            delete created;
            RC_FAIL(rc);
        }
    }
    *layout = created;
    return RC_SUCCESS;
}

RC DiffLineCreateReference(HDIFFLINE *out, HDIFFLINE layout)
{
    if (out == nullptr || layout == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    layout->references++;
    *out = layout;
    return RC_SUCCESS;
}

RC DiffLineDestroy(HDIFFLINE layout)
{
    if (layout == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (--layout->references > 0)
        return RC_SUCCESS;
    RC result = RC_SUCCESS;
    if (layout->diff != nullptr)
    {
        RC rc = DiffRemoveChangeCallback(layout->diff, ResultChanged, layout);
        if (rc != RC_SUCCESS)
            result = rc;
        rc = DiffDestroy(layout->diff);
        if (rc != RC_SUCCESS && result == RC_SUCCESS)
            result = rc;
    }
    delete layout;
    if (result != RC_SUCCESS)
        RC_FAIL(result);
    return RC_SUCCESS;
}

RC DiffLineQueryDiff(HDIFFLINE layout, HDIFF *diff)
{
    if (layout == nullptr || diff == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    *diff = layout->diff;
    return RC_SUCCESS;
}

RC DiffLineQueryBytesPerLine(HDIFFLINE layout, int32 *bytesPerLine)
{
    if (layout == nullptr || bytesPerLine == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    *bytesPerLine = layout->bytesPerLine;
    return RC_SUCCESS;
}

RC DiffLineSetBytesPerLine(HDIFFLINE layout, int32 bytesPerLine)
{
    if (layout == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    if (bytesPerLine == layout->bytesPerLine)
        return RC_SUCCESS;
    layout->bytesPerLine = bytesPerLine;
    // A refusing listener keeps the old lines (laid out for the old width).
    RC_CHECK(Notify(layout, 2));
    RC_CHECK(Rebuild(layout));
    return RC_SUCCESS;
}

RC DiffLineQueryLineCount(HDIFFLINE layout, uint64 *count)
{
    if (layout == nullptr || count == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    *count = 0;
    if (layout->entryCount == 0 || layout->tableWidth < 1)
        return RC_SUCCESS;
    const uint64 cells = layout->checkpoints.back().cells;
    const uint64 B = (uint64)layout->tableWidth;
    *count = std::max<uint64>(1, cells / B + (cells % B != 0));
    return RC_SUCCESS;
}

RC DiffLineQueryLine(HDIFFLINE layout, uint64 line, int32 side, uint64 *position, uint32 *entry,
                     uint64 *offset)
{
    if (layout == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    uint64 count;
    RC_CHECK(DiffLineQueryLineCount(layout, &count));
    if (line >= count)
        RC_FAIL(RC_OUT_OF_RANGE);
    uint32 index = 0;
    uint64 cellOffset = 0, reference = 0, candidate = 0;
    if (line > 0)
    {
        const uint64 cell = line * (uint64)layout->tableWidth;
        // The last block that starts at or before the line's first cell.
        const std::vector<Checkpoint> &points = layout->checkpoints;
        size_t block = std::upper_bound(points.begin(), points.end() - 1, cell,
                                        [](uint64 value, const Checkpoint &point) { return value < point.cells; }) -
                       points.begin() - 1;
        Checkpoint at = points[block];
        index = (uint32)(block * DIFF_LINE_BLOCK);
        // The first entry whose cells reach past the line's first cell; entries
        // that end exactly there, or have no cells, are passed over.
        for (;; index++)
        {
            if (index >= layout->entryCount)
                RC_FAIL(RC_INCONSISTENT_STATE);
            uint64 r, k;
            RC_CHECK(EntryBytes(layout->diff, index, r, k));
            const uint64 span = std::max(r, k);
            if (at.cells + span > cell)
            {
                cellOffset = cell - at.cells;
                reference = at.reference + std::min(cellOffset, r);
                candidate = at.candidate + std::min(cellOffset, k);
                break;
            }
            at.cells += span;
            at.reference += r;
            at.candidate += k;
        }
    }
    if (position != nullptr)
        *position = side == 1 ? candidate : reference;
    if (entry != nullptr)
        *entry = index;
    if (offset != nullptr)
        *offset = cellOffset;
    return RC_SUCCESS;
}

RC DiffLineAddChangeCallback(HDIFFLINE layout, FNDIFFLINECHANGE callback, void *userData)
{
    if (layout == nullptr || callback == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    try
    {
        layout->callbacks.emplace_back(callback, userData);
    }
    catch (const std::bad_alloc &)
    {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC DiffLineRemoveChangeCallback(HDIFFLINE layout, FNDIFFLINECHANGE callback, void *userData)
{
    if (layout == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    for (auto it = layout->callbacks.begin(); it != layout->callbacks.end(); ++it)
        if (it->first == callback && it->second == userData)
        {
            layout->callbacks.erase(it);
            break;
        }
    return RC_SUCCESS;
}
