/*
 * Shows a byte array as rows of hexadecimal digits with an offset and a text column, each row
 * holding the same number of bytes. The functions are reached through a table handed to
 * LineProducerCreate, which calls the first to make the record that the others receive as data.
 * That record only borrows the layout and conversion, so the width and the array length are read
 * anew on each call. Line counts and ranges follow by arithmetic from these two, and the fill
 * function then turns a range's bytes into characters and cell states.
 */
#include "lineproducersimple.h"

#include "sem.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/lineproducersimple";

typedef struct _SIMPLE_DATA
{
    const LINE_LAYOUT *layout;
    LINE_CONVERSION *conversion;
} SIMPLE_DATA;

static RC SimpleCreate(void **data, void *, const LINE_LAYOUT *layout, LINE_CONVERSION *conversion)
{
    SIMPLE_DATA *simple = (SIMPLE_DATA *)MemoryAllocZeroed(sizeof(SIMPLE_DATA));
    if (!simple) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    simple->layout = layout;
    simple->conversion = conversion;
    *data = simple;
    return RC_SUCCESS;
}

static RC SimpleDestroy(void *data)
{
    MemoryFree(data);
    return RC_SUCCESS;
}

static RC SimpleQueryDataLength(void *data, BYTEARRAYLENGTH *length)
{
    RC rc = ByteViewQueryLength(((SIMPLE_DATA *)data)->conversion->view, length);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

static RC SimpleQueryLineCount(void *data, int64 *count)
{
    SIMPLE_DATA *simple = (SIMPLE_DATA *)data;
    int32 bytesPerLine = simple->layout->bytesPerLine;
    // A width not yet usable counts as no lines here, whereas the range and fill functions refuse
    // it with RC_INVALID_CONTEXT.
    if (bytesPerLine < 1) {
        *count = 0;
        return RC_SUCCESS;
    }
    // The division below rounds up so that a partly filled last line counts: 33 bytes at 16 per
    // line give (33 + 15) / 16 = 3, and an empty array gives 0.
    BYTEARRAYLENGTH length = 0;
    RC rc = SimpleQueryDataLength(data, &length);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *count = (int64)((length + (uint64)bytesPerLine - 1) / (uint64)bytesPerLine);
    return RC_SUCCESS;
}

static RC SimpleQueryLineRange(void *data, int64 line, BYTEARRAYRANGE *range, int32 *byteCount)
{
    SIMPLE_DATA *simple = (SIMPLE_DATA *)data;
    int32 bytesPerLine = simple->layout->bytesPerLine;
    if (bytesPerLine < 1) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }
    if (line < 0) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    BYTEARRAYLENGTH length = 0;
    RC rc = SimpleQueryDataLength(data, &length);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    uint64 start = (uint64)line * (uint64)bytesPerLine;
    if (start > length) start = length == 0 ? 0 : length - 1;
    uint64 count = (uint64)bytesPerLine;
    if (count > length - start) count = length - start;
    range->position = start;
    range->length = count;
    if (byteCount) *byteCount = (int32)count;
    return RC_SUCCESS;
}

static RC SimpleFillLine(void *data, int64 line, const uint8 *bytes, LINE_DATA *lineData)
{
    SIMPLE_DATA *simple = (SIMPLE_DATA *)data;
    const LINE_LAYOUT *layout = simple->layout;
    const int32 bytesPerLine = layout->bytesPerLine;
    if (bytesPerLine < 1) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }
    lineData->hasData = true;
    RC rc = LineProducerFormatOffset(line, layout, lineData);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    const uint64 cellsEnd = (uint64)layout->offsetWidth + 3 * (uint64)bytesPerLine + 1;
    rc = DynamicArrayEnsure(&lineData->chars, cellsEnd);
    if (rc == RC_SUCCESS) rc = DynamicArrayEnsure(&lineData->cellStates, (uint64)bytesPerLine);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    static const char HEX[] = "0123456789ABCDEF";
    uint16 *cell = (uint16 *)lineData->chars.data + layout->offsetWidth;
    int32 *states = (int32 *)lineData->cellStates.data;
    // The bytes begin with leadIn bytes that precede this line; they are skipped for the cells,
    // while the text column below gets the whole block.
    const uint8 *lineBytes = bytes ? bytes + lineData->leadIn : NULL;
    int32 i = 0;
    // Needs byteCount to be no more than bytesPerLine, the number of cells that room was made for.
    // Null bytes skip this loop, and the next one leaves the row blank.
    for (; i < lineData->byteCount && lineBytes; i++, cell += 3) {
        states[i] = CELL_STATE_BYTE;
        cell[0] = (uint16)HEX[lineBytes[i] >> 4];
        cell[1] = (uint16)HEX[lineBytes[i] & 0xF];
        cell[2] = ' ';
    }
    // A short last line is filled up with blanks, so the closing blank and the text column keep
    // their place.
    for (; i < bytesPerLine; i++, cell += 3) {
        states[i] = CELL_STATE_EMPTY;
        cell[0] = cell[1] = cell[2] = ' ';
    }
    *cell = ' ';
    lineData->cellStates.count = (uint64)bytesPerLine;
    rc = LineProducerFillTextColumn(line, layout, simple->conversion, bytes, lineData);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// The NULL slot is the one for a changed width: nothing derived from the width is stored, so there
// is nothing to update.
static const LINEPRODUCER_FUNCTIONS SIMPLE_FUNCTIONS = {
    SimpleCreate, SimpleDestroy, NULL, SimpleQueryDataLength, SimpleQueryLineCount, SimpleFillLine,
    SimpleQueryLineRange,
};

RC LineProducerSimpleCreate(HLINEPRODUCER *producer, HBYTEARRAY array, HSTRINGFACTORY factory)
{
    RC rc = LineProducerCreate(producer, &SIMPLE_FUNCTIONS, NULL, array, factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}
