// Comparison line producer.
#include "lineproducerdiff.h"

#include <new>

#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/lineproducerdiff";

namespace {

// Passed through LineProducerCreate's untyped creation argument. It lives on the stack of
// LineProducerDiffCreate, so LineProducerDiffInit must copy or reference what it needs before it
// returns.
struct CreationArguments
{
    HDIFFLINE layout;
    int32 side;
    struct DiffProducer *created;  // out: the instance, to learn its producer
};

// State of one comparison producer. The layout is a counted reference, given back in
// LineProducerDiffFree. The settings and conversion pointers are borrowed and read afresh on each
// call, so a new bytesPerLine is seen without copying it here.
struct DiffProducer
{
    int32 side = 0;
    HDIFFLINE layout = nullptr;
    const LINE_LAYOUT *settings = nullptr;
    LINE_CONVERSION *conversion = nullptr;
    HLINEPRODUCER producer = nullptr;  // the owner; no reference (it owns us)
};

}  // namespace

// Turns the layout's change codes into producer notifications: 0 means the lines changed, 1 the
// appearance, 2 that the width may have changed. A code outside these three still notifies, with
// LINEPRODUCER_CHANGE_NONE.
static RC LineProducerDiffLayoutChanged(HDIFFLINE layout, void *userData, int32 change)
{
    DiffProducer *self = static_cast<DiffProducer *>(userData);
    // The callback is registered in LineProducerDiffInit, before LineProducerDiffCreate can store
    // the producer. A change arriving in between has nobody to notify and is dropped.
    if (self->producer == nullptr)
        return RC_SUCCESS;
    LINEPRODUCER_CHANGE kind = LINEPRODUCER_CHANGE_NONE;
    if (change == 0)
        kind = LINEPRODUCER_CHANGE_LINES;
    else if (change == 1)
        kind = LINEPRODUCER_CHANGE_APPEARANCE;
    else if (change == 2)
    {
        int32 bytesPerLine = 0;
        RC rc = DiffLineQueryBytesPerLine(layout, &bytesPerLine);
        // An equal width needs no call. This matters because the width also travels the other way,
        // from the settings into the layout, in LineProducerDiffBytesPerLineChanged.
        if (rc == RC_SUCCESS && bytesPerLine != self->settings->bytesPerLine)
            rc = LineProducerSetBytesPerLine(self->producer, bytesPerLine);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        // A failed width query or update is reported, not returned. The notification still goes
        // out, but then announces no change.
        kind = rc == RC_SUCCESS ? LINEPRODUCER_CHANGE_APPEARANCE : LINEPRODUCER_CHANGE_NONE;
    }
    RC_CHECK(LineProducerNotifyChange(self->producer, kind));
    return RC_SUCCESS;
}

// Acquires in order: the record, the layout reference, the callback. Each failure undoes the
// earlier steps, and the two outputs, *data and arguments->created, are set only once nothing can
// fail any more.
static RC LineProducerDiffInit(void **data, void *creationArgument, const LINE_LAYOUT *settings,
                               LINE_CONVERSION *conversion)
{
    CreationArguments *arguments = static_cast<CreationArguments *>(creationArgument);
    DiffProducer *self = new (std::nothrow) DiffProducer;
    if (self == nullptr)
        RC_FAIL(RC_OUT_OF_MEMORY);
    RC rc = DiffLineCreateReference(&self->layout, arguments->layout);
    if (rc != RC_SUCCESS)
    {
        delete self;
        RC_FAIL(rc);
    }
    // The function and user data given here must be the same pair that LineProducerDiffFree passes
    // to remove the callback.
    rc = DiffLineAddChangeCallback(self->layout, LineProducerDiffLayoutChanged, self);
    if (rc != RC_SUCCESS)
    {
        DiffLineDestroy(self->layout);
        delete self;
        RC_FAIL(rc);
    }
    self->side = arguments->side;
    self->settings = settings;
    self->conversion = conversion;
    arguments->created = self;
    *data = self;
    return RC_SUCCESS;
}

// Runs every release step even when one fails, then returns the first failure.
static RC LineProducerDiffFree(void *data)
{
    DiffProducer *self = static_cast<DiffProducer *>(data);
    // The callback goes first: it holds self as its user data, and a layout shared with others can
    // outlive this producer and would call back into a deleted record.
    RC rc = DiffLineRemoveChangeCallback(self->layout, LineProducerDiffLayoutChanged, self);
    RC released = DiffLineDestroy(self->layout);
    delete self;
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);
    if (released != RC_SUCCESS)
        RC_FAIL(released);
    return RC_SUCCESS;
}

// Line starts come from the layout while the number of cells comes from the settings, so the two
// widths must agree. This carries a new width from the settings to the layout.
static RC LineProducerDiffBytesPerLineChanged(void *data)
{
    DiffProducer *self = static_cast<DiffProducer *>(data);
    RC_CHECK(DiffLineSetBytesPerLine(self->layout, self->settings->bytesPerLine));
    return RC_SUCCESS;
}

// Counts the bytes of this side only. Padding cells are not part of it, so it can't be used to
// work out the number of lines.
static RC LineProducerDiffQueryLength(void *data, BYTEARRAYLENGTH *length)
{
    RC_CHECK(ByteViewQueryLength(static_cast<DiffProducer *>(data)->conversion->view, length));
    return RC_SUCCESS;
}

// Asks the layout instead of dividing the length by the width, because padding cells take up room
// in the lines too.
static RC LineProducerDiffQueryLineCount(void *data, int64 *count)
{
    uint64 lines = 0;
    RC_CHECK(DiffLineQueryLineCount(static_cast<DiffProducer *>(data)->layout, &lines));
    *count = (int64)lines;
    return RC_SUCCESS;
}

// Gives the bytes a line may need: from the start the layout names, up to bytesPerLine of them.
// With a width of 16, a length of 100 and a start of 90, the range is 10 bytes long.
static RC LineProducerDiffQueryLineRange(void *data, int64 line, BYTEARRAYRANGE *range, int32 *byteCount)
{
    DiffProducer *self = static_cast<DiffProducer *>(data);
    const int32 B = self->settings->bytesPerLine;
    if (B < 1)
        RC_FAIL(RC_INVALID_CONTEXT);
    if (line < 0)
        RC_FAIL(RC_INVALID_PARAMETER);
    uint64 start = 0;
    RC_CHECK(DiffLineQueryLine(self->layout, (uint64)line, self->side, &start, nullptr, nullptr));
    BYTEARRAYLENGTH length = 0;
    RC_CHECK(LineProducerDiffQueryLength(data, &length));
    // Keeps the unsigned subtraction below from wrapping. A start past the end becomes an empty
    // range at the end.
    if (start > length)
        start = length;
    uint64 count = (uint64)B;
    if (count > length - start)
        count = length - start;
    range->position = start;
    // This is an upper limit. Where padding takes some of the cells, LineProducerDiffProduceLine
    // uses fewer of these bytes.
    range->length = count;
    if (byteCount != nullptr)
        *byteCount = (int32)count;
    return RC_SUCCESS;
}

// The state of this side's bytes in a difference of reference length R and candidate length C.
static LINE_CELL_STATE DifferenceState(uint64 R, uint64 C)
{
    // Bytes on both sides, or on neither, give DIFFERENT. With R = 16 and C = 0 the bytes exist
    // only in the reference and are DELETED; with R = 0 and C = 8 they are INSERTED.
    if ((R > 0) == (C > 0))
        return CELL_STATE_DIFFERENT;
    return R > 0 ? CELL_STATE_DELETED : CELL_STATE_INSERTED;
}

// Side length, longer length (bytes) and the state of the side's bytes of entry index.
static RC EntryCells(HDIFF diff, uint32 index, int32 side, uint64 &sideLength, uint64 &longer,
                     LINE_CELL_STATE &state)
{
    HDIFFENTRY entry;
    RC_CHECK(DiffQueryEntryByIndex(diff, index, &entry));
    DIFF_ENTRY_TYPE type;
    uint64 R, C;
    RC_CHECK(DiffEntryQueryType(entry, &type));
    // Only side 1 selects the candidate; any other value reads the reference.
    RC_CHECK(DiffEntryQueryLength(entry, side == 1, &sideLength));
    RC_CHECK(DiffEntryQueryMaxLength(entry, &longer));
    RC_CHECK(DiffEntryQueryReferenceLength(entry, &R));
    RC_CHECK(DiffEntryQueryCandidateLength(entry, &C));
    // The entry's lengths are divided by eight to get cells of one byte each, so 24 becomes 3. A
    // remainder is dropped, and an entry shorter than that yields no cell.
    sideLength /= 8;
    longer /= 8;
    // Equal entries must be told apart by type, since their two positive lengths would otherwise
    // come out as DIFFERENT.
    state = type == DIFF_ENTRY_EQUAL ? CELL_STATE_EQUAL : DifferenceState(R, C);
    return RC_SUCCESS;
}

// Finds the entry and offset where the line begins, then walks the entries until the row is full.
// Each entry yields its real bytes first (real) and then blanks up to the longer side (pad).
// Whether a byte was shown decides how the offset and text columns are filled.
static RC LineProducerDiffProduceLine(void *data, int64 line, const uint8 *bytes, LINE_DATA *lineData)
{
    DiffProducer *self = static_cast<DiffProducer *>(data);
    const LINE_LAYOUT *settings = self->settings;
    const int32 B = settings->bytesPerLine;
    if (B < 1)
        RC_FAIL(RC_INVALID_CONTEXT);
    HDIFF diff;
    RC_CHECK(DiffLineQueryDiff(self->layout, &diff));
    uint32 entryCount = 0;
    if (diff != nullptr)
        RC_CHECK(DiffQueryEntryCount(diff, &entryCount));
    // Without a comparison or entries the line succeeds with lineData left as the caller passed
    // it.
    if (entryCount == 0)
        return RC_SUCCESS;

    // The offset column, three characters per byte (two digits and a blank) and one closing blank.
    // An offset width of 10 and 16 bytes give 10 + 48 + 1 = 59.
    const uint64 cellsEnd = (uint64)settings->offsetWidth + 3 * (uint64)B + 1;
    RC rc = DynamicArrayEnsure(&lineData->chars, (uint64)settings->textStart + (uint64)B);
    if (rc == RC_SUCCESS)
        rc = DynamicArrayEnsure(&lineData->chars, cellsEnd);
    if (rc == RC_SUCCESS)
        rc = DynamicArrayEnsure(&lineData->cellStates, (uint64)B);
    if (rc == RC_SUCCESS)
        rc = DynamicArrayEnsure(&lineData->textStates, (uint64)B);
    if (rc == RC_SUCCESS)
        rc = DynamicArrayEnsure(&lineData->textRanges, (uint64)B);
    if (rc != RC_SUCCESS)
        RC_FAIL(rc);

    static const char HEX[] = "0123456789ABCDEF";
    uint16 *cell = (uint16 *)lineData->chars.data + settings->offsetWidth;
    int32 *states = (int32 *)lineData->cellStates.data;
    // The bytes begin leadIn bytes before the line's own, and range.length counts them too: a
    // length of 20 with a lead-in of 4 leaves 16 to show. Null bytes leave none, though rows made
    // of padding can still be built.
    const uint8 *lineBytes = bytes != nullptr ? bytes + lineData->leadIn : nullptr;
    const uint64 available = lineBytes != nullptr ? lineData->range.length - (uint64)lineData->leadIn : 0;
    uint64 used = 0;
    bool showsBytes = false;

    uint32 index = 0;
    uint64 offset = 0, real = 0, pad = 0;
    LINE_CELL_STATE state = CELL_STATE_EMPTY;
    bool more = true;
    rc = DiffLineQueryLine(self->layout, (uint64)line, self->side, nullptr, &index, &offset);
    if (rc == RC_SUCCESS)
    {
        uint64 sideLength, longer;
        rc = EntryCells(diff, index, self->side, sideLength, longer, state);
        if (rc == RC_SUCCESS)
        {
            // The line may begin in the middle of an entry, even within its padding. With 5 bytes
            // on this side and 12 on the longer one, offset 3 leaves 2 bytes and 7 blanks, and
            // offset 8 leaves no bytes and 4 blanks.
            real = offset < sideLength ? sideLength - offset : 0;
            pad = longer > offset + real ? longer - offset - real : 0;
        }
    }
    // A failed lookup does not fail the line; the row comes out blank instead.
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        more = false;
    }
    int32 k = 0;
    for (; k < B && more; k++, cell += 3)
    {
        // A loop, because the next entry may yield no cells at all. Running out of entries ends
        // the row early.
        while (real == 0 && pad == 0)
        {
            if (++index >= entryCount)
            {
                more = false;
                break;
            }
            uint64 sideLength, longer;
            rc = EntryCells(diff, index, self->side, sideLength, longer, state);
            if (rc != RC_SUCCESS)
            {
                REPORT_RC(rc);
                more = false;
                break;
            }
            // Later entries begin at their first cell, so no offset is taken off.
            real = sideLength;
            pad = longer - sideLength;
        }
        if (!more)
            break;
        if (real > 0)
        {
            if (used >= available)
            {
                // The layout and the bytes disagree (the array changed under the result).
                REPORT_RC(RC_INCONSISTENT_STATE);
                more = false;
                break;
            }
            const uint8 value = lineBytes[used++];
            cell[0] = (uint16)HEX[value >> 4];
            cell[1] = (uint16)HEX[value & 0xF];
            cell[2] = ' ';
            states[k] = state;
            real--;
            showsBytes = true;
        }
        else
        {
            cell[0] = cell[1] = cell[2] = ' ';
            states[k] = CELL_STATE_EMPTY;
            pad--;
        }
    }
    // The counts set below cover the full width, so the cells after the last entry or after an
    // error must be written as well.
    for (; k < B; k++, cell += 3)
    {
        cell[0] = cell[1] = cell[2] = ' ';
        states[k] = CELL_STATE_EMPTY;
    }
    *cell = ' ';
    lineData->cellStates.count = (uint64)B;
    lineData->hasData = showsBytes;

    if (showsBytes)
    {
        RC_CHECK(LineProducerFormatOffset(line, settings, lineData));
        RC_CHECK(LineProducerFillTextColumn(line, settings, self->conversion, bytes, lineData));
    }
    else
    {
        // A row without bytes shows no offset and no text. Its cell states, all CELL_STATE_EMPTY
        // here, are repeated for the text column.
        uint16 *chars = (uint16 *)lineData->chars.data;
        for (int32 i = 0; i < settings->offsetWidth; i++)
            chars[i] = ' ';
        uint16 *text = chars + settings->textStart;
        int32 *textStates = (int32 *)lineData->textStates.data;
        BYTEARRAYRANGE *ranges = (BYTEARRAYRANGE *)lineData->textRanges.data;
        for (int32 i = 0; i < B; i++)
        {
            text[i] = ' ';
            textStates[i] = states[i];
            // Zero length, since these text cells stand for no bytes.
            ranges[i] = BYTEARRAYRANGE{lineData->linePosition, 0};
        }
        lineData->textStates.count = (uint64)B;
        lineData->textRanges.count = (uint64)B;
        lineData->chars.count = (uint64)settings->textStart + (uint64)B;
    }
    return RC_SUCCESS;
}

// Filled by position, so the entries must keep the field order of LINEPRODUCER_FUNCTIONS.
static const LINEPRODUCER_FUNCTIONS DIFF_FUNCTIONS = {
    LineProducerDiffInit,           LineProducerDiffFree,        LineProducerDiffBytesPerLineChanged,
    LineProducerDiffQueryLength,    LineProducerDiffQueryLineCount, LineProducerDiffProduceLine,
    LineProducerDiffQueryLineRange,
};

RC LineProducerDiffCreate(HLINEPRODUCER *producer, HBYTEARRAY array, HSTRINGFACTORY factory, HDIFFLINE layout,
                          int32 side)
{
    if (producer == nullptr || layout == nullptr)
        RC_FAIL(RC_INVALID_PARAMETER);
    CreationArguments arguments = {layout, side, nullptr};
    RC_CHECK(LineProducerCreate(producer, &DIFF_FUNCTIONS, &arguments, array, factory));
    // The handle is known only after LineProducerCreate returns, so the back pointer is set here.
    // From now on layout changes reach the producer.
    if (arguments.created != nullptr)
        arguments.created->producer = *producer;
    return RC_SUCCESS;
}
