/*
 * Lays out the bytes of a byte array as display lines with an offset, cells and a text column, on
 * top of a variant given as a table of functions. The variant says how much data there is, which
 * bytes a line holds and how it is filled; the shared code keeps the layout, decodes characters
 * and tells listeners of changes. A line query asks the variant for the range, widens it for
 * multi-byte characters, fetches the bytes through the view and has the variant fill the line.
 * Range queries do the same on a second line buffer.
 */
#include "lineproducer.h"

#include <stdio.h>
#include <string.h>

#include "sem.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/lineproducer";

typedef struct _CALLBACK_PAIR
{
    FNLINEPRODUCERCHANGE callback;
    void *userData;
} CALLBACK_PAIR;

struct _LINEPRODUCER
{
    int32 referenceCount;
    LINE_DATA current;   // handed out by LineProducerQueryLine
    // A range query lays out several lines in turn; on a buffer of its own it leaves a line that a
    // caller still holds from LineProducerQueryLine as it was.
    LINE_DATA scratch;   // used by LineProducerQueryRangeSegments only
    HBYTEARRAY array;
    // Borrowed: the table is called up to the variant's destroy in LineProducerDestroy, so it must
    // outlive the producer.
    const LINEPRODUCER_FUNCTIONS *functions;
    void *variantData;
    DYNAMIC_ARRAY callbacks;  // CALLBACK_PAIR
    LINE_LAYOUT layout;
    LINE_CONVERSION conversion;
    bool arrayCallbackRegistered;
};

#define CHECK_PRODUCER(p) \
    if (!(p)) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }

// These casts hold just for arrays set up with the matching element size. Take the pointer after
// DynamicArrayEnsure, since growing may move the data.
static inline uint16 *Units(DYNAMIC_ARRAY *array) { return (uint16 *)array->data; }
static inline int32 *States(DYNAMIC_ARRAY *array) { return (int32 *)array->data; }
static inline BYTEARRAYRANGE *Ranges(DYNAMIC_ARRAY *array) { return (BYTEARRAYRANGE *)array->data; }

static void LineDataInit(LINE_DATA *line)
{
    memset(line, 0, sizeof(*line));
    DynamicArrayInit(&line->cellStates, sizeof(int32));
    DynamicArrayInit(&line->textStates, sizeof(int32));
    DynamicArrayInit(&line->chars, sizeof(uint16));
    DynamicArrayInit(&line->textRanges, sizeof(BYTEARRAYRANGE));
}

static void LineDataRelease(LINE_DATA *line)
{
    DynamicArrayRelease(&line->cellStates);
    DynamicArrayRelease(&line->textStates);
    DynamicArrayRelease(&line->chars);
    DynamicArrayRelease(&line->textRanges);
}

// Counts by repeated division; zero still takes one digit. In base 16, 255 is divided once to 15
// and gives 2, while 256 goes through 16 to 1 and gives 3.
static int32 DigitCount(uint64 value, uint64 base)
{
    int32 digits = 1;
    while (value >= base) {
        value /= base;
        digits++;
    }
    return digits;
}

// chars of both lines hold at least the offset, the cells, the separator
// and a full text column.
static RC GrowLineBuffers(HLINEPRODUCER producer)
{
    LINE_LAYOUT *layout = &producer->layout;
    int32 bytesPerLine = layout->bytesPerLine < 0 ? 0 : layout->bytesPerLine;
    // Three units for each cell, after the offset, and one for the separator. With 16 bytes a line
    // and an offset width of 7 the text starts at 3 * 16 + 7 + 1 = 56, and 7 + 64 + 2 = 73 units
    // are reserved, enough for a text that ends at 72.
    layout->textStart = 3 * bytesPerLine + layout->offsetWidth + 1;
    uint64 needed = (uint64)layout->offsetWidth + 4 * (uint64)bytesPerLine + 2;
    RC rc = DynamicArrayEnsure(&producer->current.chars, needed);
    if (rc == RC_SUCCESS) rc = DynamicArrayEnsure(&producer->scratch.chars, needed);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// Recomputes prefix and digits from the data length; notifies a change of width.
static RC UpdateOffsetWidth(HLINEPRODUCER producer)
{
    BYTEARRAYLENGTH length = 0;
    RC rc = producer->functions->queryDataLength(producer->variantData, &length);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    LINE_LAYOUT *layout = &producer->layout;
    int32 prefix = 0, digits = 1;
    switch (layout->lineNumberFormat) {
    case LINE_NUMBER_FORMAT_HEXADECIMAL:
        // Sized by the length, one more than the last offset: 256 bytes give 3 digits although the
        // last offset is FF. With the prefix the offset is then 2 + 3 + 1 = 6 wide.
        digits = DigitCount(length, 16);
        prefix = layout->displayPrefix ? 2 : 0;
        break;
    case LINE_NUMBER_FORMAT_DECIMAL:
        digits = DigitCount(length, 10);
        break;
    case LINE_NUMBER_FORMAT_OCTAL:
        digits = DigitCount(length, 8);
        prefix = layout->displayPrefix ? 1 : 0;
        break;
    case LINE_NUMBER_FORMAT_LINE_NUMBER:
        // Guards the division while no bytes per line are set. 1000 bytes at 16 a line give 62, so
        // 2 digits.
        digits = layout->bytesPerLine < 1 ? 1 : DigitCount(length / (uint64)layout->bytesPerLine, 10);
        break;
    default:
        break;
    }
    // Edits that keep the width end here without a notice. textStart also depends on the bytes per
    // line, which is why LineProducerSetBytesPerLine calls GrowLineBuffers itself.
    if (prefix == layout->prefixWidth && digits == layout->digitCount) return RC_SUCCESS;
    layout->prefixWidth = prefix;
    layout->digitCount = digits;
    // The 1 is the blank that LineProducerFormatOffset prints after the number;
    // LineProducerQueryOffsetWidth leaves it out.
    layout->offsetWidth = prefix + digits + 1;
    rc = GrowLineBuffers(producer);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = LineProducerNotifyChange(producer, LINEPRODUCER_CHANGE_OFFSET_WIDTH);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

static RC ByteArrayChanged(HBYTEARRAY, void *userData, bool before, BYTEARRAY_CHANGE, BYTEARRAY_OPERATION,
                           const BYTEARRAYRANGE *)
{
    // Before the change the length is still the old one, so the width is worked out on the call
    // that follows the change.
    if (before) return RC_SUCCESS;
    // A longer file may need another digit.
    RC rc = UpdateOffsetWidth((HLINEPRODUCER)userData);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// Builds the producer step by step, each step running only if the ones before it worked, and
// leaves the cleaning up to LineProducerDestroy, which skips members still null. The out pointer
// is written on success alone.
RC LineProducerCreate(HLINEPRODUCER *out, const LINEPRODUCER_FUNCTIONS *functions, void *creationArgument,
                      HBYTEARRAY array, HSTRINGFACTORY factory)
{
    if (!out || !functions || !array || !factory) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HLINEPRODUCER producer = (HLINEPRODUCER)MemoryAllocZeroed(sizeof(struct _LINEPRODUCER));
    if (!producer) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    LineDataInit(&producer->current);
    LineDataInit(&producer->scratch);
    DynamicArrayInit(&producer->callbacks, sizeof(CALLBACK_PAIR));
    DynamicArrayInit32(&producer->conversion.scratch, sizeof(uint16));
    producer->referenceCount = 1;
    producer->functions = functions;

    RC rc = ByteArrayCreateReference(&producer->array, array);
    if (rc == RC_SUCCESS) {
        rc = ByteArrayAddChangeCallback(array, ByteArrayChanged, producer);
        producer->arrayCallbackRegistered = rc == RC_SUCCESS;
    }
    if (rc == RC_SUCCESS) rc = ByteViewCreate(&producer->conversion.view, array);
    if (rc == RC_SUCCESS) rc = CodePageCreate(&producer->conversion.codePage, factory);
    if (rc == RC_SUCCESS) rc = StringFactoryCreateReference(&producer->conversion.factory, factory);
    // The variant is made after the view, the code page and the factory, as it is handed the
    // conversion that holds them. It gets the addresses of members, which stay put for the
    // producer's life.
    if (rc == RC_SUCCESS)
        rc = functions->create(&producer->variantData, creationArgument, &producer->layout, &producer->conversion);
    // The starting values go through the setters so that widths, buffers and encoding data follow
    // from them. They need the variant in place, since UpdateOffsetWidth asks it for the length.
    if (rc == RC_SUCCESS) rc = LineProducerSetBytesPerLine(producer, 1);
    if (rc == RC_SUCCESS) rc = LineProducerSetPlaceholder(producer, '.');
    if (rc == RC_SUCCESS) rc = LineProducerSetEncoding(producer, STRING_ENCODING_LATIN1);
    if (rc == RC_SUCCESS) rc = LineProducerSetLineNumberFormat(producer, LINE_NUMBER_FORMAT_HEXADECIMAL);
    if (rc == RC_SUCCESS) rc = LineProducerSetDisplayPrefix(producer, true);
    if (rc == RC_SUCCESS) rc = LineProducerSetDisplayText(producer, true);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (LineProducerDestroy(producer) != RC_SUCCESS) REPORT_DESTROY("producer", "LineProducerDestroy");
        return rc;
    }
    *out = producer;
    return RC_SUCCESS;
}

RC LineProducerCreateReference(HLINEPRODUCER *out, HLINEPRODUCER producer)
{
    CHECK_PRODUCER(producer);
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    producer->referenceCount++;
    *out = producer;
    return RC_SUCCESS;
}

// Drops one reference; the last one takes the parts down. When a step fails and its code is
// returned, the producer stays allocated, and a further call goes on from there: the count is
// already below 1, and array and variantData are null once released.
RC LineProducerDestroy(HLINEPRODUCER producer)
{
    CHECK_PRODUCER(producer);
    if (--producer->referenceCount > 0) return RC_SUCCESS;
    RC rc;
    if (producer->array) {
        if (producer->arrayCallbackRegistered) {
            // The registration goes first: ByteArrayChanged reaches for the variant and the
            // layout, which are about to go.
            rc = ByteArrayRemoveChangeCallback(producer->array, ByteArrayChanged, producer);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        }
        if (ByteArrayDestroy(producer->array) != RC_SUCCESS) REPORT_DESTROY("producer->array", "ByteArrayDestroy");
        producer->array = NULL;
    }
    if (producer->variantData) {
        rc = producer->functions->destroy(producer->variantData);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        producer->variantData = NULL;
    }
    LINE_CONVERSION *conversion = &producer->conversion;
    if (conversion->view && ByteViewDestroy(conversion->view) != RC_SUCCESS)
        REPORT_DESTROY("conversion->view", "ByteViewDestroy");
    if (conversion->codePage && CodePageDestroy(conversion->codePage) != RC_SUCCESS)
        REPORT_DESTROY("conversion->codePage", "CodePageDestroy");
    if (conversion->factory && StringFactoryDestroy(conversion->factory) != RC_SUCCESS)
        REPORT_DESTROY("conversion->factory", "StringFactoryDestroy");
    DynamicArrayRelease(&producer->callbacks);
    DynamicArrayRelease32(&conversion->scratch);
    LineDataRelease(&producer->current);
    LineDataRelease(&producer->scratch);
    MemoryFree(producer);
    return RC_SUCCESS;
}

RC LineProducerQueryBytesPerLine(HLINEPRODUCER producer, int32 *bytesPerLine)
{
    CHECK_PRODUCER(producer);
    if (!bytesPerLine) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *bytesPerLine = producer->layout.bytesPerLine;
    return RC_SUCCESS;
}

RC LineProducerSetBytesPerLine(HLINEPRODUCER producer, int32 bytesPerLine)
{
    CHECK_PRODUCER(producer);
    if (bytesPerLine == producer->layout.bytesPerLine) return RC_SUCCESS;
    // Just the upper bound is refused. Zero or less is stored, and LineProducerFillTextColumn and
    // LineProducerQueryRangeSegments then answer RC_INVALID_CONTEXT.
    if (bytesPerLine > LINE_MAX_BYTES_PER_LINE) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    producer->layout.bytesPerLine = bytesPerLine;
    RC rc = RC_SUCCESS;
    if (bytesPerLine > 0) {
        LINE_DATA *lines[] = {&producer->current, &producer->scratch};
        for (LINE_DATA *line : lines) {
            rc = DynamicArrayEnsure(&line->cellStates, (uint64)bytesPerLine);
            if (rc == RC_SUCCESS) rc = DynamicArrayEnsure(&line->textStates, (uint64)bytesPerLine);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        }
    }
    rc = UpdateOffsetWidth(producer);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Needed even when UpdateOffsetWidth grew nothing because the width stayed: going from 8 to 16
    // bytes at an offset width of 7 moves textStart from 32 to 56.
    rc = GrowLineBuffers(producer);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (producer->functions->bytesPerLineChanged) {
        rc = producer->functions->bytesPerLineChanged(producer->variantData);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    rc = LineProducerNotifyChange(producer, LINEPRODUCER_CHANGE_BYTES_PER_LINE);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC LineProducerSetEncoding(HLINEPRODUCER producer, const char *encodingName)
{
    CHECK_PRODUCER(producer);
    if (!encodingName) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    LINE_CONVERSION *conversion = &producer->conversion;
    const char *encoding = NULL;
    RC rc = StringFactoryQueryCodePage(conversion->factory, &encoding, encodingName);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    bool changed = false;
    rc = CodePageSetEncoding(conversion->codePage, encoding, &changed);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (!changed) return RC_SUCCESS;
    conversion->encoding = encoding;
    LINE_LAYOUT *layout = &producer->layout;
    int minBytes = 1, maxBytes = 1;
    ENCODING_TYPE type = ENCODING_TYPE_UNKNOWN;
    rc = StringFactoryQueryMinBytesPerChar(conversion->factory, encoding, &minBytes);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    layout->minBytesPerChar = minBytes < 1 ? 1 : minBytes;
    rc = StringFactoryQueryMaxBytesPerChar(conversion->factory, encoding, &maxBytes);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    layout->maxBytesPerChar = maxBytes < 1 ? 1 : maxBytes;
    rc = StringFactoryQueryEncodingType(conversion->factory, encoding, &type);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    layout->encodingType = type;
    rc = LineProducerNotifyChange(producer, LINEPRODUCER_CHANGE_APPEARANCE);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC LineProducerSetDisplayPrefix(HLINEPRODUCER producer, bool displayPrefix)
{
    CHECK_PRODUCER(producer);
    if (displayPrefix == producer->layout.displayPrefix) return RC_SUCCESS;
    producer->layout.displayPrefix = displayPrefix;
    // Just the hexadecimal and octal widths depend on the prefix; with the other formats the width
    // stays and no notice is sent.
    RC rc = UpdateOffsetWidth(producer);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC LineProducerSetLineNumberFormat(HLINEPRODUCER producer, LINE_NUMBER_FORMAT format)
{
    CHECK_PRODUCER(producer);
    if (format == producer->layout.lineNumberFormat) return RC_SUCCESS;
    producer->layout.lineNumberFormat = format;
    RC rc = UpdateOffsetWidth(producer);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC LineProducerSetPlaceholder(HLINEPRODUCER producer, uint16 placeholder)
{
    CHECK_PRODUCER(producer);
    if (placeholder == producer->layout.placeholder) return RC_SUCCESS;
    producer->layout.placeholder = placeholder;
    RC rc = LineProducerNotifyChange(producer, LINEPRODUCER_CHANGE_APPEARANCE);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC LineProducerSetDisplayText(HLINEPRODUCER producer, bool displayText)
{
    CHECK_PRODUCER(producer);
    if (displayText == producer->layout.displayText) return RC_SUCCESS;
    producer->layout.displayText = displayText;
    RC rc = LineProducerNotifyChange(producer, LINEPRODUCER_CHANGE_BYTES_PER_LINE);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC LineProducerSetHighlightInvalid(HLINEPRODUCER producer, bool highlightInvalid)
{
    CHECK_PRODUCER(producer);
    producer->layout.highlightInvalid = highlightInvalid;
    return RC_SUCCESS;
}

RC LineProducerQueryOffsetWidth(HLINEPRODUCER producer, int32 *width)
{
    CHECK_PRODUCER(producer);
    if (!width) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *width = producer->layout.prefixWidth + producer->layout.digitCount;
    return RC_SUCCESS;
}

RC LineProducerQueryDataLength(HLINEPRODUCER producer, BYTEARRAYLENGTH *length)
{
    CHECK_PRODUCER(producer);
    if (!length) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = producer->functions->queryDataLength(producer->variantData, length);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC LineProducerQueryLineCount(HLINEPRODUCER producer, int64 *count)
{
    CHECK_PRODUCER(producer);
    if (!count) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = producer->functions->queryLineCount(producer->variantData, count);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

RC LineProducerQueryLineRange(HLINEPRODUCER producer, int64 line, BYTEARRAYRANGE *range, int32 *byteCount)
{
    CHECK_PRODUCER(producer);
    if (!range) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = producer->functions->queryLineRange(producer->variantData, line, range, byteCount);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// Lays out one line into target (the current or the scratch line).
static RC LayOutLine(HLINEPRODUCER producer, int64 line, LINE_DATA *target)
{
    const LINE_LAYOUT *layout = &producer->layout;
    target->textStart = layout->textStart;
    int32 byteCount = 0;
    RC rc = producer->functions->queryLineRange(producer->variantData, line, &target->range, &byteCount);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // The line's own count and position are noted before the range is widened; they tell the text
    // code where the line lies inside the wider range.
    target->byteCount = byteCount;
    target->linePosition = target->range.position;
    BYTEARRAYLENGTH length = 0;
    rc = producer->functions->queryDataLength(producer->variantData, &length);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    target->leadIn = 0;
    if (layout->maxBytesPerChar >= 2) {
        // Widen by a character's worth on both sides so that characters
        // crossing the line's edges can be decoded.
        uint64 widen = (uint64)(layout->maxBytesPerChar - 1);
        uint64 start = target->range.position;
        uint64 end = start + target->range.length;
        uint64 back = widen < start ? widen : start;
        // Near the end of the data the range stops at the length, but it is never made shorter
        // than the variant gave it.
        uint64 newEnd = end + widen < length ? end + widen : (end > length ? end : length);
        target->leadIn = (int32)back;
        target->range.position = start - back;
        target->range.length = newEnd - target->range.position;
    }
    const uint8 *bytes = NULL;
    if (target->range.length != 0) {
        rc = ByteViewAccess(producer->conversion.view, &target->range, &bytes);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    // Emptied first, so a variant that writes no text column leaves no ranges of the line laid out
    // before. TextCount relies on this.
    target->textRanges.count = 0;
    rc = producer->functions->fillLine(producer->variantData, line, bytes, target);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// The line and the text view both point into the producer's current line: the next call overwrites
// them, and they are not the caller's to free.
RC LineProducerQueryLine(HLINEPRODUCER producer, int64 line, LINE_DATA **lineData, DYNAMIC_ARRAY *textView)
{
    CHECK_PRODUCER(producer);
    if (!lineData) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = LayOutLine(producer, line, &producer->current);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    LINE_DATA *current = &producer->current;
    *lineData = current;
    if (textView) {
        uint64 textStart = (uint64)current->textStart;
        // The view covers the units from textStart on. A line without a text column gives a count
        // of 0 instead of wrapping below zero.
        textView->count = current->chars.count > textStart ? current->chars.count - textStart : 0;
        textView->capacity = textView->count;
        textView->elementSize = sizeof(uint16);
        textView->growthStep = DYNAMIC_ARRAY_GROWTH_STEP;
        textView->data = Units(&current->chars) + textStart;
    }
    return RC_SUCCESS;
}

// Writes the offset at the front of chars and sets the count to its length, so it has to run
// before the cells and the text are added behind it.
RC LineProducerFormatOffset(int64 line, const LINE_LAYOUT *layout, LINE_DATA *lineData)
{
    if (!layout || !lineData) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    char buffer[100];
    int printed = 0;
    unsigned long long position = lineData->linePosition;
    int digits = layout->digitCount;
    switch (layout->lineNumberFormat) {
    case LINE_NUMBER_FORMAT_HEXADECIMAL:
        // The star takes the digit count as width and pads with zeros. Position 416 with 4 digits
        // and the prefix prints as 0x01A0 and a blank, 7 units, which is 2 + 4 + 1.
        printed = snprintf(buffer, sizeof(buffer), layout->displayPrefix ? "0x%0*llX " : "%0*llX ", digits, position);
        break;
    case LINE_NUMBER_FORMAT_DECIMAL:
        printed = snprintf(buffer, sizeof(buffer), "%0*lld ", digits, (long long)position);
        break;
    case LINE_NUMBER_FORMAT_LINE_NUMBER:
        printed = snprintf(buffer, sizeof(buffer), "%0*lld ", digits, (long long)line);
        break;
    case LINE_NUMBER_FORMAT_OCTAL:
        printed = snprintf(buffer, sizeof(buffer), layout->displayPrefix ? "\\%0*llo " : "%0*llo ", digits, position);
        break;
    default:
        break;
    }
    if (printed < 0) printed = 0;
    if (printed >= (int)sizeof(buffer)) printed = (int)sizeof(buffer) - 1;
    RC rc = DynamicArrayEnsure(&lineData->chars, (uint64)printed);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    uint16 *chars = Units(&lineData->chars);
    for (int i = 0; i < printed; i++) chars[i] = (uint8)buffer[i];
    lineData->chars.count = (uint64)printed;
    return RC_SUCCESS;
}

// Text column of a single-byte encoding: one character per cell.
static RC FillSingleByteText(const LINE_LAYOUT *layout, LINE_CONVERSION *conversion, const uint8 *bytes,
                             LINE_DATA *lineData)
{
    const int32 bytesPerLine = layout->bytesPerLine;
    const int32 textStart = lineData->textStart;
    RC result = RC_SUCCESS;
    // Emptied so that a line without bytes shows blanks rather than the characters of the line
    // before.
    conversion->scratch.count = 0;
    if (lineData->byteCount > 0 && bytes) {
        DYNAMIC_ARRAY input = {(uint64)lineData->byteCount, (uint64)lineData->byteCount, 1,
                               DYNAMIC_ARRAY_GROWTH_STEP, (void *)(bytes + lineData->leadIn)};
        result = CodePageDecodeBytes(conversion->codePage, &input, layout->placeholder, true, &conversion->scratch);
        // The failure is held back until the end, so the column is still completed and its counts
        // agree with each other.
        if (result != RC_SUCCESS) TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error converting bytes");
    }
    RC rc = DynamicArrayEnsure(&lineData->chars, (uint64)textStart + bytesPerLine);
    if (rc == RC_SUCCESS) rc = DynamicArrayEnsure(&lineData->textRanges, (uint64)bytesPerLine);
    if (rc == RC_SUCCESS) rc = DynamicArrayEnsure(&lineData->textStates, (uint64)bytesPerLine);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    uint16 *text = Units(&lineData->chars) + textStart;
    const uint16 *converted = (const uint16 *)conversion->scratch.data;
    const int32 convertedCount = conversion->scratch.count;
    const int32 *cells = States(&lineData->cellStates);
    BYTEARRAYRANGE *ranges = Ranges(&lineData->textRanges);
    for (int32 i = 0; i < bytesPerLine; i++) {
        // Cell i, byte i and character i are the same place here. Cells without a byte, and those
        // past what was converted, show a blank.
        text[i] = (cells[i] == CELL_STATE_EMPTY || i >= convertedCount) ? ' ' : converted[i];
        // Blanks get a range too, so each character stands for the byte at its own place: cell 5
        // of a line at 32 has position 37, length 1.
        ranges[i].position = lineData->range.position + (uint64)i;
        ranges[i].length = 1;
    }
    lineData->textRanges.count = (uint64)bytesPerLine;
    lineData->chars.count = (uint64)textStart + bytesPerLine;
    // The text takes over the states of the cells, so all bytesPerLine of them have to be filled
    // in before this runs.
    memcpy(lineData->textStates.data, cells, sizeof(int32) * (size_t)bytesPerLine);
    lineData->textStates.count = (uint64)bytesPerLine;
    if (result != RC_SUCCESS) { REPORT_RC(result); return result; }
    return RC_SUCCESS;
}

// Decodes one character at cursor (before limit); false when it failed.
static bool DecodeOne(LINE_CONVERSION *conversion, const LINE_LAYOUT *layout, const uint8 *cursor,
                      const uint8 *limit, uint16 *character, int32 *used)
{
    const char *source = (const char *)cursor;
    uint16 unit = layout->placeholder;
    int bytesUsed = 0;
    RC rc = CodePageDecodeChar(conversion->codePage, &source, (const char *)limit, layout->placeholder, true,
                               &unit, &bytesUsed);
    *character = unit;
    *used = bytesUsed;
    return rc == RC_SUCCESS;
}

// Text column of a multi-byte encoding: one character per decoded
// sequence, shown at the cell of its first byte.
static RC FillMultiByteText(const LINE_LAYOUT *layout, LINE_CONVERSION *conversion, const uint8 *bytes,
                            LINE_DATA *lineData)
{
    if (lineData->range.length == 0 || !bytes) {
        lineData->chars.count = (uint64)lineData->textStart;
        lineData->textStates.count = 0;
        return RC_SUCCESS;
    }
    const int32 bytesPerLine = layout->bytesPerLine;
    const int32 byteCount = lineData->byteCount;
    const int32 minBytes = layout->minBytesPerChar;
    const int32 maxBytes = layout->maxBytesPerChar;
    const uint8 *lineBytes = bytes + lineData->leadIn;
    // The end of the widened range, not of the line, so the last character can take bytes from the
    // next line.
    const uint8 *rangeEnd = bytes + lineData->range.length;
    RC rc = DynamicArrayEnsure(&lineData->chars, (uint64)lineData->textStart + bytesPerLine);
    if (rc == RC_SUCCESS) rc = DynamicArrayEnsure(&lineData->textRanges, (uint64)bytesPerLine);
    if (rc == RC_SUCCESS) rc = DynamicArrayEnsure(&lineData->textStates, (uint64)bytesPerLine);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = CodePageBeginDecoding(conversion->codePage);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }

    uint16 character = 0;
    int32 used = 0;
    // Bytes at the line's start that finish a character begun on the line before.
    int32 continuation = 0;
    bool continuationDecoded = true;
    if (layout->encodingType == ENCODING_TYPE_UTF8) {
        // Just a trail byte at the start can belong to an earlier character. The search goes back
        // to its lead byte: with E2 82 AC split after E2, the line starts with 82, E2 is found at
        // back 1, 3 bytes are used and the 2 on this line are skipped.
        if (lineData->leadIn > 0 && byteCount > 0 && Utf8IsTrailByte(lineBytes[0])) {
            for (int32 back = 1; back <= maxBytes - 1 && back <= lineData->leadIn; back++) {
                uint8 b = lineBytes[-back];
                if (Utf8IsLeadByte(b)) {
                    const uint8 *limit = lineBytes + byteCount < rangeEnd ? lineBytes + byteCount : rangeEnd;
                    continuationDecoded = DecodeOne(conversion, layout, lineBytes - back, limit, &character, &used);
                    continuation = used > back ? used - back : 0;
                    break;
                }
                // A byte that is neither lead nor trail ends the search: the trail bytes after it
                // belong to no character and are decoded on their own.
                if (!Utf8IsTrailByte(b)) break;
            }
        }
    } else if (minBytes >= 2) {
        // Characters of such encodings start at multiples of the least size. With a least size of
        // 2 and 5 bytes a line, the second line begins at 5, so the character starts at 4 and its
        // second byte is skipped.
        int32 misalignment = (int32)(lineData->linePosition % (uint64)minBytes);
        if (misalignment != 0 && lineData->leadIn >= misalignment) {
            const uint8 *start = lineBytes - misalignment;
            const uint8 *limit = start + maxBytes < rangeEnd ? start + maxBytes : rangeEnd;
            continuationDecoded = DecodeOne(conversion, layout, start, limit, &character, &used);
            continuation = used > misalignment ? used - misalignment : 0;
        }
    }

    uint16 *text = Units(&lineData->chars) + lineData->textStart;
    int32 *cells = States(&lineData->cellStates);
    int32 *textStates = States(&lineData->textStates);
    BYTEARRAYRANGE *ranges = Ranges(&lineData->textRanges);
    int32 characters = 0;
    int32 visited = 0;
    // Carries the outcome of the last decode, so the further bytes of a failed character are
    // marked like its first one.
    bool decoded = continuationDecoded;
    for (int32 i = 0; i < bytesPerLine && visited < byteCount; i++) {
        // An empty cell still takes a place in the text, with a range of length 0 that no byte
        // position falls into.
        if (cells[i] == CELL_STATE_EMPTY) {
            text[characters] = ' ';
            textStates[characters] = CELL_STATE_EMPTY;
            ranges[characters] = BYTEARRAYRANGE{lineData->linePosition + (uint64)visited, 0};
            characters++;
            visited++;
            continue;
        }
        const int32 offset = visited++;
        // The cell shows a byte of a character already placed, so it adds nothing to the text.
        // When that character failed and highlighting is on, the cell is marked too, unless its
        // state is other than CELL_STATE_BYTE.
        if (continuation > 0) {
            continuation--;
            if (!decoded && layout->highlightInvalid && cells[i] == CELL_STATE_BYTE) cells[i] = CELL_STATE_INVALID;
            continue;
        }
        const uint8 *cursor = lineBytes + offset;
        decoded = DecodeOne(conversion, layout, cursor, rangeEnd, &character, &used);
        int64 left = rangeEnd - cursor;
        int32 length;
        // A failed decode may use fewer bytes than the least size. Stepping by a full unit keeps
        // the following characters aligned: with a least size of 2 and 0 used, the step is 2.
        if (used < minBytes && left >= minBytes) {
            length = minBytes;
        } else {
            length = used > maxBytes ? maxBytes : used;
            if (length > left) length = (int32)left;
        }
        if (length < 1) length = 1;  // always make progress
        if (decoded) {
            text[characters] = character;
            textStates[characters] = CELL_STATE_BYTE;
        } else {
            text[characters] = layout->placeholder;
            if (layout->highlightInvalid) {
                textStates[characters] = CELL_STATE_INVALID;
                if (cells[i] == CELL_STATE_BYTE) cells[i] = CELL_STATE_INVALID;
            } else {
                textStates[characters] = CELL_STATE_BYTE;
            }
        }
        // The length counts all bytes, those on the next line included: a 3-byte character in the
        // last cell of a 16-byte line at 0 has position 15, length 3.
        // LineProducerQueryRangeSegments finds split characters by it.
        ranges[characters] = BYTEARRAYRANGE{lineData->linePosition + (uint64)offset, (uint64)length};
        characters++;
        // What is still to skip at the line's end is dropped; the next line works it out anew from
        // its lead-in.
        continuation = length - 1;
    }
    // Blanks up to the line's byte count; they point at the last character's bytes.
    BYTEARRAYRANGE last = characters > 0 ? ranges[characters - 1] : BYTEARRAYRANGE{lineData->linePosition, 1};
    // 8 two-byte characters in 16 bytes leave 8 blanks, so the column has as many units as the
    // line has bytes.
    int32 total = characters > byteCount ? characters : byteCount;
    for (int32 k = characters; k < total; k++) {
        text[k] = ' ';
        textStates[k] = CELL_STATE_EMPTY;
        ranges[k] = last;
    }
    lineData->textRanges.count = (uint64)total;
    lineData->textStates.count = (uint64)total;
    lineData->chars.count = (uint64)lineData->textStart + total;
    rc = CodePageEndDecoding(conversion->codePage);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// Needs the range, the counts and the cell states of the line already in place, as both paths read
// them; the line index is not used.
RC LineProducerFillTextColumn(int64, const LINE_LAYOUT *layout, LINE_CONVERSION *conversion, const uint8 *bytes,
                              LINE_DATA *lineData)
{
    if (!layout || !conversion || !lineData) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (layout->bytesPerLine < 1) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }
    RC rc = layout->maxBytesPerChar < 2 ? FillSingleByteText(layout, conversion, bytes, lineData)
                                        : FillMultiByteText(layout, conversion, bytes, lineData);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    return RC_SUCCESS;
}

// ------------------------------------------------------------ range segments

typedef struct _CHAR_REF
{
    int64 line;
    // Place in the text column, not a cell: in multi-byte text the two differ after the first
    // longer character.
    int32 index;
    BYTEARRAYRANGE range;
} CHAR_REF;

static int32 TextCount(const LINE_DATA *line) { return (int32)line->textRanges.count; }

static RC CopyTextColumn(const LINE_DATA *line, DYNAMIC_ARRAY *out)
{
    DynamicArrayInit(out, sizeof(uint16));
    uint64 start = (uint64)line->textStart;
    uint64 count = line->chars.count > start ? line->chars.count - start : 0;
    RC rc = DynamicArrayEnsure(out, count);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (count) memcpy(out->data, Units((DYNAMIC_ARRAY *)&line->chars) + start, (size_t)count * sizeof(uint16));
    out->count = count;
    return RC_SUCCESS;
}

// The index of the last character of a line, laying it out in the scratch line.
static RC LastCharOfLine(HLINEPRODUCER producer, int64 line, CHAR_REF *ref)
{
    RC rc = LayOutLine(producer, line, &producer->scratch);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    int32 count = TextCount(&producer->scratch);
    ref->line = line;
    ref->index = count > 0 ? count - 1 : 0;
    ref->range = count > 0 ? Ranges(&producer->scratch.textRanges)[count - 1] : BYTEARRAYRANGE{0, 0};
    return RC_SUCCESS;
}

static bool SameChar(const CHAR_REF &a, const CHAR_REF &b) { return a.line == b.line && a.index == b.index; }

// Maps a byte range to runs of characters, splitting off a first or last character that the range
// covers just in part. On success the caller owns firstText and lastText of each segment counted;
// an empty range gives a count of 0.
RC LineProducerQueryRangeSegments(HLINEPRODUCER producer, const BYTEARRAYRANGE *range, LINE_SEGMENT segments[3],
                                  int32 *count)
{
    CHECK_PRODUCER(producer);
    if (!range || !segments || !count) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *count = 0;
    const int64 bytesPerLine = producer->layout.bytesPerLine;
    if (bytesPerLine < 1) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }
    if (range->length == 0) return RC_SUCCESS;
    LINE_DATA *scratch = &producer->scratch;
    const uint64 start = range->position;
    const uint64 end = start + range->length;
    RC rc;

    // Start character S: the character holding start, looking back over as
    // many lines as a character may span.
    CHAR_REF first = {0, 0, {0, 0}};
    CHAR_REF afterFirst = {0, 0, {0, 0}};
    bool found = false;
    const int64 startLine = (int64)(start / (uint64)bytesPerLine);
    // A character of up to 4 bytes may begin 3 lines up when a line holds one byte, so as many as
    // 4 lines are tried then, from startLine backwards.
    for (int64 line = startLine; line >= 0 && line > startLine - producer->layout.maxBytesPerChar && !found;
         line--) {
        rc = LayOutLine(producer, line, scratch);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        const BYTEARRAYRANGE *ranges = Ranges(&scratch->textRanges);
        int32 characters = TextCount(scratch);
        for (int32 j = 0; j < characters; j++) {
            // The first match counts: blanks at the end of a multi-byte line repeat the range of
            // the last character, and the real one comes before them.
            if (ranges[j].position <= start && start < ranges[j].position + ranges[j].length) {
                first = CHAR_REF{line, j, ranges[j]};
                // After the last character of a line comes the first of the next, whose range is
                // not known without laying it out and is not needed.
                afterFirst = j + 1 < characters ? CHAR_REF{line, j + 1, ranges[j + 1]} : CHAR_REF{line + 1, 0, {0, 0}};
                found = true;
                break;
            }
        }
    }
    if (!found) afterFirst = CHAR_REF{0, 1, {0, 0}};
    const bool startExact = found && first.range.position == start;

    // End character E: the first whose range reaches end.
    const int64 endLine = (int64)((end - 1) / (uint64)bytesPerLine);
    CHAR_REF last = {endLine, 0, {0, 0}};
    bool endFound = false;
    if (first.line < endLine) {
        CHAR_REF candidate;
        rc = LastCharOfLine(producer, endLine - 1, &candidate);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        if (TextCount(scratch) > 0 && candidate.range.position + candidate.range.length >= end) {
            last = candidate;
            endFound = true;
        }
    }
    if (!endFound) {
        rc = LayOutLine(producer, endLine, scratch);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        const BYTEARRAYRANGE *ranges = Ranges(&scratch->textRanges);
        int32 characters = TextCount(scratch);
        // On a shared line the search starts at the first character, so the end cannot come out
        // before the start.
        int32 from = first.line == endLine ? first.index : 0;
        last = CHAR_REF{endLine, 0, characters > 0 ? ranges[0] : BYTEARRAYRANGE{0, 0}};
        for (int32 j = from; j < characters; j++) {
            if (ranges[j].position + ranges[j].length >= end) {
                last = CHAR_REF{endLine, j, ranges[j]};
                break;
            }
        }
    }
    const bool endExact = last.range.position + last.range.length == end;
    CHAR_REF beforeLast = last;
    if (last.index > 0) {
        // Just the place is moved; the range still is that of last, and the code below reads line
        // and index alone.
        beforeLast.index = last.index - 1;
    } else if (last.line > 0) {
        rc = LastCharOfLine(producer, last.line - 1, &beforeLast);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }

    // One to three segments: partial first character, whole run, partial last.
    struct Piece {
        CHAR_REF from, to;
        bool complete;
    } pieces[3];
    int32 pieceCount = 0;
    // Two neighbours that are both whole or both partial make one piece. With 3-byte characters at
    // 0 and 3, bytes 1 to 4 give one incomplete piece, and bytes 0 to 5 one complete piece.
    if (SameChar(afterFirst, last) && startExact == endExact) {
        pieces[pieceCount++] = {first, last, startExact};
    } else if (SameChar(first, last)) {
        pieces[pieceCount++] = {first, first, startExact && endExact};
    } else if (!startExact) {
        pieces[pieceCount++] = {first, first, false};
        if (endExact) {
            pieces[pieceCount++] = {afterFirst, last, true};
        } else {
            // With 3-byte characters at 0, 3 and 6, bytes 1 to 7 give three pieces: the first
            // character in part, the second whole, the third in part.
            pieces[pieceCount++] = {afterFirst, beforeLast, true};
            pieces[pieceCount++] = {last, last, false};
        }
    } else if (endExact) {
        pieces[pieceCount++] = {first, last, true};
    } else {
        pieces[pieceCount++] = {first, beforeLast, true};
        pieces[pieceCount++] = {last, last, false};
    }

    for (int32 i = 0; i < pieceCount; i++) {
        LINE_SEGMENT *segment = &segments[i];
        segment->complete = pieces[i].complete;
        segment->firstLine = pieces[i].from.line;
        segment->firstChar = pieces[i].from.index;
        segment->lastLine = pieces[i].to.line;
        segment->lastChar = pieces[i].to.index;
        // The arrays of every piece are made empty before the first text is fetched, so the
        // release loop of a failure may run over all of them.
        DynamicArrayInit(&segment->firstText, sizeof(uint16));
        DynamicArrayInit(&segment->lastText, sizeof(uint16));
    }
    for (int32 i = 0; i < pieceCount; i++) {
        LINE_SEGMENT *segment = &segments[i];
        rc = LayOutLine(producer, segment->firstLine, scratch);
        // The whole text column of the line is copied, not just the characters of the piece.
        if (rc == RC_SUCCESS) rc = CopyTextColumn(scratch, &segment->firstText);
        if (rc == RC_SUCCESS && segment->lastLine != segment->firstLine) {
            rc = LayOutLine(producer, segment->lastLine, scratch);
            if (rc == RC_SUCCESS) rc = CopyTextColumn(scratch, &segment->lastText);
        } else if (rc == RC_SUCCESS) {
            // A piece on one line gets a second copy, so both texts are released the same way.
            rc = CopyTextColumn(scratch, &segment->lastText);
        }
        if (rc != RC_SUCCESS) {
            for (int32 k = 0; k < pieceCount; k++) {
                DynamicArrayRelease(&segments[k].firstText);
                DynamicArrayRelease(&segments[k].lastText);
            }
            REPORT_RC(rc);
            return rc;
        }
    }
    *count = pieceCount;
    return RC_SUCCESS;
}

// ------------------------------------------------------------ callbacks

RC LineProducerAddChangeCallback(HLINEPRODUCER producer, FNLINEPRODUCERCHANGE callback, void *userData)
{
    CHECK_PRODUCER(producer);
    if (!callback) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = DynamicArrayEnsure(&producer->callbacks, producer->callbacks.count + 1);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    ((CALLBACK_PAIR *)producer->callbacks.data)[producer->callbacks.count++] = CALLBACK_PAIR{callback, userData};
    return RC_SUCCESS;
}

RC LineProducerRemoveChangeCallback(HLINEPRODUCER producer, FNLINEPRODUCERCHANGE callback, void *userData)
{
    CHECK_PRODUCER(producer);
    CALLBACK_PAIR *pairs = (CALLBACK_PAIR *)producer->callbacks.data;
    for (uint64 i = 0; i < producer->callbacks.count; i++) {
        // Callback and data together name a registration. One match is taken out, and a pair that
        // is not there counts as success.
        if (pairs[i].callback == callback && pairs[i].userData == userData) {
            memmove(&pairs[i], &pairs[i + 1], sizeof(CALLBACK_PAIR) * (size_t)(producer->callbacks.count - i - 1));
            producer->callbacks.count--;
            break;
        }
    }
    return RC_SUCCESS;
}

RC LineProducerNotifyChange(HLINEPRODUCER producer, LINEPRODUCER_CHANGE kind)
{
    CHECK_PRODUCER(producer);
    // A callback may remove itself; walk by index over the live count.
    for (uint64 i = 0; i < producer->callbacks.count; i++) {
        // Copied out before the call, because the callback may change the array the pair lies in.
        CALLBACK_PAIR pair = ((CALLBACK_PAIR *)producer->callbacks.data)[i];
        RC rc = pair.callback(producer, pair.userData, kind);
        // The first failure ends the round and goes back through the setter to its caller; the
        // value the setter stored stays.
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    return RC_SUCCESS;
}
