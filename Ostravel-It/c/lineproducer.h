// Line producers: lay out the display lines of a byte array for a hex view.
// A display line is one UTF-16 text of three columns: the offset of the
// line's first byte, the hex cells (two upper-case digits and a blank per
// byte) and the text column (the bytes decoded in the chosen encoding),
// with a state per hex cell and per text character and, for every text
// character, the byte range it was decoded from.
//
// The generic producer here asks a variant (a table of seven operations)
// how bytes are distributed over lines; lineproducersimple.h is the variant
// over one byte array with a fixed number of bytes per line.
//
// Ownership: the line handed out by LineProducerQueryLine belongs to the
// producer and stays valid until the next LineProducerQueryLine or the
// producer's end. GUI thread only.
#ifndef OSTRAVEL_LINEPRODUCER_H
#define OSTRAVEL_LINEPRODUCER_H

#include "kortypes.h"
#include "rc.h"
#include "array.h"
#include "bytearray.h"
#include "strutil.h"

// The widest line a producer lays out; wider settings are refused.
#define LINE_MAX_BYTES_PER_LINE (1 << 20)

// How the offset column shows a line.
typedef int32 LINE_NUMBER_FORMAT;
enum
{
    LINE_NUMBER_FORMAT_HEXADECIMAL = 0,
    LINE_NUMBER_FORMAT_DECIMAL = 1,
    LINE_NUMBER_FORMAT_OCTAL = 2,
    LINE_NUMBER_FORMAT_LINE_NUMBER = 3
};

// State of a hex cell or text character; the hex view colours by it.
typedef int32 LINE_CELL_STATE;
enum
{
    CELL_STATE_UNSET = 0,      // never written
    CELL_STATE_BYTE = 1,       // an ordinary byte or character
    CELL_STATE_INVALID = 2,    // part of a character that failed to decode (while highlighting)
    CELL_STATE_EQUAL = 3,      // comparison: equal bytes
    CELL_STATE_DIFFERENT = 4,  // comparison: different bytes
    CELL_STATE_INSERTED = 5,   // comparison: inserted bytes
    CELL_STATE_DELETED = 6,    // comparison: deleted bytes
    CELL_STATE_EMPTY = 7       // no byte at this cell (padding after the last byte)
};

// Kinds passed to the change callbacks.
typedef int32 LINEPRODUCER_CHANGE;
enum
{
    LINEPRODUCER_CHANGE_NONE = 0,
    LINEPRODUCER_CHANGE_BYTES_PER_LINE = 2,  // bytes per line, or whether text is shown
    LINEPRODUCER_CHANGE_LINES = 3,           // distribution of bytes over lines
    LINEPRODUCER_CHANGE_OFFSET_WIDTH = 4,    // width of the offset column
    LINEPRODUCER_CHANGE_APPEARANCE = 5       // encoding or placeholder: same lines, other text
};

// The settings every variant reads; kept by the producer, read by address.
typedef struct _LINE_LAYOUT
{
    int32 bytesPerLine;
    bool displayPrefix;                  // "0x" for hexadecimal, a backslash for octal
    LINE_NUMBER_FORMAT lineNumberFormat;
    int32 prefixWidth;                   // characters of the prefix
    int32 digitCount;                    // digits of the offset: those of the data length
    bool displayText;                    // only tells listeners; the text column is always laid out
    bool highlightInvalid;               // mark bytes of undecodable characters CELL_STATE_INVALID
    int32 encodingType;                  // ENCODING_TYPE of the text encoding
    int32 minBytesPerChar;               // smallest code unit in bytes
    int32 maxBytesPerChar;               // longest character in bytes
    uint16 placeholder;                  // shown for bytes without a printable character
    int32 offsetWidth;                   // prefixWidth + digitCount + 1 (the trailing blank)
    int32 textStart;                     // offsetWidth + 3 * bytesPerLine + 1
} LINE_LAYOUT;

// What a variant needs to read and decode bytes; kept by the producer.
typedef struct _LINE_CONVERSION
{
    HBYTEVIEW view;            // over the producer's byte array
    HSTRINGFACTORY factory;    // retained
    HCODEPAGE codePage;        // decodes the text column
    DYNAMIC_ARRAY32 scratch;   // UTF-16 units of whole-line conversions
    const char *encoding;      // the factory's copy of the encoding name
} LINE_CONVERSION;

// One laid-out display line. Its arrays keep their memory between lines.
typedef struct _LINE_DATA
{
    bool hasData;
    int32 byteCount;              // data bytes on the line
    BYTEARRAYPOS linePosition;    // first byte of the line: the printed offset
    BYTEARRAYRANGE range;         // bytes fetched: the line's, widened for multi-byte characters
    int32 leadIn;                 // bytes of range before linePosition
    DYNAMIC_ARRAY cellStates;     // int32 LINE_CELL_STATE per hex cell, bytesPerLine entries
    DYNAMIC_ARRAY textStates;     // int32 LINE_CELL_STATE per text character
    DYNAMIC_ARRAY chars;          // uint16: the whole line text; count = line length
    DYNAMIC_ARRAY textRanges;     // BYTEARRAYRANGE per text character
    int32 textStart;              // index of the text column in chars
} LINE_DATA;

// A piece of a byte range as seen in the text column. firstText and lastText
// are copies of the text columns of the first and last line (uint16 units);
// their memory is the caller's to release with DynamicArrayRelease.
typedef struct _LINE_SEGMENT
{
    bool complete;        // every character lies wholly inside the range
    int64 firstLine;
    int32 firstChar;      // index in the first line's text column
    int64 lastLine;
    int32 lastChar;       // inclusive
    DYNAMIC_ARRAY firstText;
    DYNAMIC_ARRAY lastText;
} LINE_SEGMENT;

struct _LINEPRODUCER;
typedef struct _LINEPRODUCER *HLINEPRODUCER;

typedef RC (*FNLINEPRODUCERCHANGE)(HLINEPRODUCER producer, void *userData, LINEPRODUCER_CHANGE kind);

// The operations of a variant; data is the variant's private record.
typedef struct _LINEPRODUCER_FUNCTIONS
{
    // Builds the private record; layout and conversion stay valid for the producer's life.
    RC (*create)(void **data, void *creationArgument, const LINE_LAYOUT *layout, LINE_CONVERSION *conversion);
    RC (*destroy)(void *data);
    // Called after every change of bytesPerLine; may be null.
    RC (*bytesPerLineChanged)(void *data);
    RC (*queryDataLength)(void *data, BYTEARRAYLENGTH *length);
    RC (*queryLineCount)(void *data, int64 *count);
    // Lays out one line; bytes points at the first byte of line->range (null when empty).
    // Must set hasData, fill cellStates with bytesPerLine entries, write the offset column
    // with LineProducerFormatOffset, the hex cells and the separating blank, and fill the
    // text column with LineProducerFillTextColumn.
    RC (*fillLine)(void *data, int64 line, const uint8 *bytes, LINE_DATA *lineData);
    // The line's bytes; range.position is the line's offset. byteCount may be null.
    RC (*queryLineRange)(void *data, int64 line, BYTEARRAYRANGE *range, int32 *byteCount);
} LINEPRODUCER_FUNCTIONS;

// Generic constructor used by the variants: count 1, one byte per line,
// placeholder '.', encoding "ISO_8859-1:1987", hexadecimal offsets with prefix,
// text shown. Retains array and factory.
RC LineProducerCreate(HLINEPRODUCER *producer, const LINEPRODUCER_FUNCTIONS *functions,
                      void *creationArgument, HBYTEARRAY array, HSTRINGFACTORY factory);
RC LineProducerCreateReference(HLINEPRODUCER *out, HLINEPRODUCER producer);
// Drops one reference; the last one frees the producer.
RC LineProducerDestroy(HLINEPRODUCER producer);

RC LineProducerQueryBytesPerLine(HLINEPRODUCER producer, int32 *bytesPerLine);
// Notifies LINEPRODUCER_CHANGE_BYTES_PER_LINE when the value changes.
RC LineProducerSetBytesPerLine(HLINEPRODUCER producer, int32 bytesPerLine);
// Notifies LINEPRODUCER_CHANGE_APPEARANCE when the encoding changes.
RC LineProducerSetEncoding(HLINEPRODUCER producer, const char *encodingName);
// Both recompute the offset column (LINEPRODUCER_CHANGE_OFFSET_WIDTH when its width changes).
RC LineProducerSetDisplayPrefix(HLINEPRODUCER producer, bool displayPrefix);
RC LineProducerSetLineNumberFormat(HLINEPRODUCER producer, LINE_NUMBER_FORMAT format);
RC LineProducerSetPlaceholder(HLINEPRODUCER producer, uint16 placeholder);
RC LineProducerSetDisplayText(HLINEPRODUCER producer, bool displayText);
// Stored without notification.
RC LineProducerSetHighlightInvalid(HLINEPRODUCER producer, bool highlightInvalid);
// Prefix and digits, without the trailing blank.
RC LineProducerQueryOffsetWidth(HLINEPRODUCER producer, int32 *width);

RC LineProducerQueryDataLength(HLINEPRODUCER producer, BYTEARRAYLENGTH *length);
RC LineProducerQueryLineCount(HLINEPRODUCER producer, int64 *count);
RC LineProducerQueryLineRange(HLINEPRODUCER producer, int64 line, BYTEARRAYRANGE *range, int32 *byteCount);
// Lays out the line into the producer's current line. textView (may be null)
// receives a descriptor of the text column that does not own its memory.
RC LineProducerQueryLine(HLINEPRODUCER producer, int64 line, LINE_DATA **lineData, DYNAMIC_ARRAY *textView);
// The range as one to three segments of text-column characters (partial
// first character, whole run, partial last character). segments has room for three.
RC LineProducerQueryRangeSegments(HLINEPRODUCER producer, const BYTEARRAYRANGE *range,
                                  LINE_SEGMENT segments[3], int32 *count);

// The same pair may be added twice; removing an absent pair is no error.
RC LineProducerAddChangeCallback(HLINEPRODUCER producer, FNLINEPRODUCERCHANGE callback, void *userData);
RC LineProducerRemoveChangeCallback(HLINEPRODUCER producer, FNLINEPRODUCERCHANGE callback, void *userData);
// Calls every callback in registration order; the first failure ends the
// notification and is returned.
RC LineProducerNotifyChange(HLINEPRODUCER producer, LINEPRODUCER_CHANGE kind);

// For variants: the offset column of a line into lineData->chars.
RC LineProducerFormatOffset(int64 line, const LINE_LAYOUT *layout, LINE_DATA *lineData);
// For variants: the text column; needs cellStates, byteCount, linePosition,
// range and leadIn set. bytes points at the first byte of range.
RC LineProducerFillTextColumn(int64 line, const LINE_LAYOUT *layout, LINE_CONVERSION *conversion,
                              const uint8 *bytes, LINE_DATA *lineData);

#endif
