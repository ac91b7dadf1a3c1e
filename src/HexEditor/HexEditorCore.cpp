/*
 * Holds the state and behaviour of a hex view: which bytes, line producer, results and search hits
 * it shows, the column widths and scroll position, and what keys, typing and the mouse do. A
 * setting or data change updates the widths and the content height and then asks for a repaint,
 * while positions, caret and selections are kept by the selection manager, which must be told each
 * new data length and line length. Each edit runs in a fixed order: open the edit, change the byte
 * array, hand over the new length, move the caret, close the edit. Byte array changes from
 * elsewhere arrive through a callback that setLineProducer registers, so setByteArray comes first
 * and setLineProducer after it. A half-typed hex byte is remembered between two key presses and is
 * forgotten as soon as the caret or the selection is moved by a key or the mouse.
 */
#include "HexEditorCore.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "lineproducersimple.h"
#include "trace.h"

static const char TRACE_MODULE[] = "src/HexEditor/HexEditorCore";

HexEditorCore::HexEditorCore(SelectionManager *selectionManager) : selectionManager_(selectionManager)
{
    // The arrays are set up before the string factory, whose creation can fail and end the
    // constructor early, because the destructor releases them in either case.
    DynamicArrayInit(&textBuffer_, sizeof(uint16));
    DynamicArrayInit(&widths_, sizeof(double));
    DynamicArrayInit(&rangeWidths_, sizeof(double));
    RC rc = StringFactoryCreate(&stringFactory_, nullptr, 0);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    const char *encoding = nullptr;
    rc = StringFactoryQueryCodePage(stringFactory_, &encoding, STRING_ENCODING_LATIN1);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    else encoding_ = encoding;
}

HexEditorCore::~HexEditorCore()
{
    // Everything the core holds goes, in the order a null byte array and a
    // null producer would release it.
    detachLineProducer();
    // A failed release is reported and the next one still goes ahead, so one bad handle does not
    // keep the others alive. The view goes before the array it was created over.
    if (byteArray_) {
        if (ByteArrayRemoveChangeCallback(byteArray_, byteArrayChanged, this) != RC_SUCCESS)
            REPORT_DESTROY("byteArrayChanged", "ByteArrayRemoveChangeCallback");
        if (byteView_ && ByteViewDestroy(byteView_) != RC_SUCCESS) REPORT_DESTROY("byteView", "ByteViewDestroy");
        if (ByteArrayDestroy(byteArray_) != RC_SUCCESS) REPORT_DESTROY("byteArray", "ByteArrayDestroy");
    }
    if (results_ && ResultsDestroy(results_) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
    // The second argument names this core as the holder, the same pointer setGrammar passed when
    // it took the reference.
    if (grammar_ && GrammarDestroy(grammar_, this) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
    if (searchHits_ && SortColDestroy(searchHits_) != RC_SUCCESS) REPORT_DESTROY("searchHits", "SortColDestroy");
    if (stringFactory_ && StringFactoryDestroy(stringFactory_) != RC_SUCCESS)
        REPORT_DESTROY("stringFactory", "StringFactoryDestroy");
    DynamicArrayRelease(&textBuffer_);
    DynamicArrayRelease(&widths_);
    DynamicArrayRelease(&rangeWidths_);
}

// ------------------------------------------------------------ observer

void HexEditorCore::caretMoved(BYTEARRAYPOS) { requestRepaint(); }

void HexEditorCore::insertCaretMoved(BYTEARRAYPOS) { requestRepaint(); }

void HexEditorCore::selectionGrew() { requestRepaint(); }

void HexEditorCore::selectionCreated()
{
    caretStateChanged();
    requestRepaint();
}

bool HexEditorCore::acceptsPosition(BYTEARRAYPOS position) { return position < dataLength_; }

// The selection passed in is not looked at, so toggleColumn may hand over a null main selection.
// Clearing the flag makes the next hex digit begin a new byte instead of completing one at another
// place.
void HexEditorCore::selectionContentChanged(Selection *)
{
    nibblePending_ = false;
    requestRepaint();
}

// ------------------------------------------------------------ engine objects

void HexEditorCore::detachLineProducer()
{
    // When a callback can't be removed the producer is kept, since it could still call into this
    // core; setLineProducer sees the pointer that is left and gives up. Once both callbacks are
    // gone the pointer is cleared even if the destroy call fails.
    if (!lineProducer_) return;
    RC rc;
    if (byteArray_) {
        rc = ByteArrayRemoveChangeCallback(byteArray_, byteArrayChanged, this);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    }
    rc = LineProducerRemoveChangeCallback(lineProducer_, lineProducerChanged, this);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    rc = LineProducerDestroy(lineProducer_);
    lineProducer_ = nullptr;
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

// Takes a reference of its own to the array and puts a simple line producer over it, so that lines
// exist before setLineProducer brings another one. No change callbacks are registered here;
// setLineProducer does that for both the producer and the array. A null array leaves the core
// empty with length 0.
void HexEditorCore::setByteArray(HBYTEARRAY array)
{
    RC rc;
    if (byteArray_) {
        rc = ByteArrayRemoveChangeCallback(byteArray_, byteArrayChanged, this);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
        if (byteView_ && ByteViewDestroy(byteView_) != RC_SUCCESS) REPORT_DESTROY("byteView", "ByteViewDestroy");
        byteView_ = nullptr;
        if (ByteArrayDestroy(byteArray_) != RC_SUCCESS) REPORT_DESTROY("byteArray", "ByteArrayDestroy");
        // With the pointer null, detachLineProducer below handles only the producer and does not
        // try to remove the array's callback a second time.
        byteArray_ = nullptr;
    }
    // A producer over the old data must not go on describing it.
    detachLineProducer();
    if (array) {
        rc = ByteArrayCreateReference(&byteArray_, array);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
        rc = LineProducerSimpleCreate(&lineProducer_, array, stringFactory_);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
        // Updates the layout only if the length differs from that of the former array, which is
        // why the offset column and the content height are computed again at the end.
        updateDataLength();
        rc = ByteViewCreate(&byteView_, array);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    } else {
        dataLength_ = 0;
    }
    selectionManager_->setDataLength(dataLength_);
    updateOffsetColumn();
    updateContentHeight();
    requestRepaint();
}

void HexEditorCore::setLineProducer(HLINEPRODUCER producer)
{
    detachLineProducer();
    if (lineProducer_) return;  // detaching failed and was traced
    if (!producer) return;
    RC rc = LineProducerCreateReference(&lineProducer_, producer);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    // The producer gets this core's settings before the change callback is added, so these calls
    // do not come back through lineProducerChanged.
    rc = LineProducerSetDisplayPrefix(producer, displayPrefix_);
    if (rc == RC_SUCCESS) rc = LineProducerSetEncoding(producer, encodingName_.c_str());
    if (rc == RC_SUCCESS) rc = LineProducerSetBytesPerLine(producer, bytesPerLine_);
    if (rc == RC_SUCCESS) rc = LineProducerAddChangeCallback(producer, lineProducerChanged, this);
    // This is the one place where byteArrayChanged is registered, and only while an array is held.
    // An array set later needs another setLineProducer call after it for its changes to be heard.
    if (rc == RC_SUCCESS && byteArray_) rc = ByteArrayAddChangeCallback(byteArray_, byteArrayChanged, this);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    updateOffsetColumn();
    updateContentHeight();
    requestRepaint();
}

void HexEditorCore::setResults(HPARSINGRESULTS results)
{
    // Holding results hides the text column unless showTextWithResults_ is set, so the visibility
    // is compared before and after the exchange and the widths are recomputed only when it really
    // changed.
    const bool textWasShown = isTextColumnShown();
    if (results_ && ResultsDestroy(results_) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
    results_ = nullptr;
    if (results) {
        HPARSINGRESULTS held = nullptr;
        RC rc = ResultsCreateReference(&held, results);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        else results_ = held;
    }
    if (isTextColumnShown() != textWasShown) textColumnVisibilityChanged();
    requestRepaint();
}

void HexEditorCore::setGrammar(HGRAMMAR grammar)
{
    if (grammar_ && GrammarDestroy(grammar_, this) != RC_SUCCESS) REPORT_DESTROY("grammar", "GrammarDestroy");
    grammar_ = nullptr;
    // A grammar is kept only together with results, so setResults has to be called before
    // setGrammar; in the other order the grammar is dropped without a report.
    if (!grammar || !results_) return;
    HGRAMMAR held = nullptr;
    RC rc = GrammarCreateReference(&held, grammar, "HexEditorCore", this);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    else grammar_ = held;
}

void HexEditorCore::setSearchResults(HSORTCOL hits)
{
    if (searchHits_ && SortColDestroy(searchHits_) != RC_SUCCESS) REPORT_DESTROY("searchHits", "SortColDestroy");
    searchHits_ = nullptr;
    if (hits) {
        RC rc = SortColCreateReference(&searchHits_, hits);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
    requestRepaint();
}

RC HexEditorCore::byteArrayChanged(HBYTEARRAY, void *userData, bool before, BYTEARRAY_CHANGE,
                                   BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE *)
{
    // The callback comes before and after a change. Only the call after it counts, because the
    // length queried earlier would still be the old one.
    if (before) return RC_SUCCESS;
    HexEditorCore *core = (HexEditorCore *)userData;
    switch (operation) {
    case BYTEARRAY_OPERATION_NONE:
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Unknown byte array operation: '%d'", (int)operation);
        break;
    case BYTEARRAY_OPERATION_INSERT:
    case BYTEARRAY_OPERATION_DELETE:
        // Only the core's own length and layout follow here. The selection manager is told at the
        // end of the edit, so one edit made of a deletion and an insertion does not push
        // selections back while the data is briefly shorter.
        core->updateDataLength();
        break;
    case BYTEARRAY_OPERATION_EDIT:
        // The end of an edit: selections and caret follow the new length.
        core->syncDataLength();
        break;
    default:
        break;
    }
    return RC_SUCCESS;
}

RC HexEditorCore::lineProducerChanged(HLINEPRODUCER, void *userData, LINEPRODUCER_CHANGE kind)
{
    HexEditorCore *core = (HexEditorCore *)userData;
    switch (kind) {
    case 1:
    case LINEPRODUCER_CHANGE_LINES:
        core->updateContentHeight();
        break;
    case LINEPRODUCER_CHANGE_BYTES_PER_LINE:
        // If this core manages the line length, fitBytesPerLine writes its own count back to the
        // producer; otherwise it takes over the producer's count. The line count depends on the
        // result, so the content height comes second.
        core->fitBytesPerLine();
        core->updateContentHeight();
        break;
    case LINEPRODUCER_CHANGE_OFFSET_WIDTH:
        core->updateOffsetColumn();
        core->requestRepaint();
        break;
    case LINEPRODUCER_CHANGE_APPEARANCE:
        core->requestRepaint();
        break;
    default:
        break;
    }
    return RC_SUCCESS;
}

// Leaves the selection manager untouched; syncDataLength is the variant that tells it as well. A
// failed query keeps the old length, and an unchanged length costs only a repaint.
void HexEditorCore::updateDataLength()
{
    if (!byteArray_) return;
    BYTEARRAYLENGTH length = 0;
    RC rc = ByteArrayQueryLength(byteArray_, &length);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    if (length != dataLength_) {
        dataLength_ = length;
        updateOffsetColumn();
        updateHexAndTextWidths();
        updateContentHeight();
    }
    requestRepaint();
}

void HexEditorCore::syncDataLength()
{
    updateDataLength();
    selectionManager_->setDataLength(dataLength_);
}

// ------------------------------------------------------------ settings

void HexEditorCore::setColour(RGBCOLOR &field, RGBCOLOR colour)
{
    field = colour;
    requestRepaint();
}

void HexEditorCore::setEncodingName(const char *encodingName)
{
    encodingName_ = encodingName ? encodingName : "";
    RC rc;
    if (lineProducer_) {
        rc = LineProducerSetEncoding(lineProducer_, encodingName_.c_str());
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    }
    // A null name leaves encoding_ and encodingType_ as they were. With a name, both are assigned
    // only after both queries succeeded, so a failure can't leave the encoding of one name beside
    // the type of another.
    if (encodingName) {
        const char *encoding = nullptr;
        ENCODING_TYPE type = ENCODING_TYPE_UNKNOWN;
        rc = StringFactoryQueryCodePage(stringFactory_, &encoding, encodingName);
        if (rc == RC_SUCCESS) rc = StringFactoryQueryEncodingType(stringFactory_, encoding, &type);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
        encoding_ = encoding;
        encodingType_ = type;
    }
    requestRepaint();
}

void HexEditorCore::setDisplayPrefix(bool displayPrefix)
{
    displayPrefix_ = displayPrefix;
    if (lineProducer_) {
        RC rc = LineProducerSetDisplayPrefix(lineProducer_, displayPrefix);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    }
    updateOffsetColumn();
    updateContentHeight();
    requestRepaint();
}

void HexEditorCore::setLineNumberFormat(LINE_NUMBER_FORMAT format)
{
    if (format == lineNumberFormat_) return;
    lineNumberFormat_ = format;
    if (lineProducer_) {
        RC rc = LineProducerSetLineNumberFormat(lineProducer_, format);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    }
    updateOffsetColumn();
    updateContentHeight();
    requestRepaint();
}

void HexEditorCore::setDisplayTextWithResults(bool show)
{
    const bool textWasShown = isTextColumnShown();
    showTextWithResults_ = show;
    // Without results the text column is shown whatever the flag says, so the flag may change here
    // while the layout stays the same.
    if (isTextColumnShown() != textWasShown) textColumnVisibilityChanged();
    else updateContentHeight();
    requestRepaint();
}

void HexEditorCore::setHighlightInvalidBytes(bool highlight)
{
    highlightInvalidBytes_ = highlight;
    requestRepaint();
}

void HexEditorCore::setBytesPerColumn(int bytesPerColumn)
{
    bytesPerColumn_ = bytesPerColumn;
    requestRepaint();
}

// ------------------------------------------------------------ layout

void HexEditorCore::updateOffsetColumn()
{
    if (!lineProducer_) return;
    // The format and the prefix go to the producer before the width is asked for, because the
    // width in characters depends on them. Ten characters of 8 pixels, for example, give a column
    // of 80 pixels.
    RC rc = LineProducerSetLineNumberFormat(lineProducer_, lineNumberFormat_);
    if (rc == RC_SUCCESS) rc = LineProducerSetDisplayPrefix(lineProducer_, displayPrefix_);
    if (rc == RC_SUCCESS) rc = LineProducerQueryOffsetWidth(lineProducer_, &offsetColumnCharacters_);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    leftMargin_ = 4.0;
    double width = offsetColumnCharacters_ * characterWidth_;
    bool changed = width != offsetColumnWidth_;
    offsetColumnWidth_ = width;
    if (changed) linePropertiesChanged();
    requestRepaint();
}

void HexEditorCore::updateHexAndTextWidths()
{
    // Each byte takes two digits and a blank. The first term counts no blank after the last byte
    // and the second adds it again, so 16 bytes at 8 pixels give 47 * 8 + 8 = 384 pixels. The text
    // column takes one character per byte, here 128 pixels.
    hexColumnWidth_ = (3.0 * bytesPerLine_ - 1) * characterWidth_ + characterWidth_;
    if (isTextColumnShown() && viewWidth_ > 0) {
        textGap_ = characterWidth_;
        textColumnWidth_ = bytesPerLine_ * characterWidth_;
    } else {
        textGap_ = 0;
        textColumnWidth_ = 0;
    }
}

bool HexEditorCore::isTextColumnShown() const
{
    return !results_ || showTextWithResults_;
}

// The text column appeared or went: its widths, the bytes that fit on a
// line and the content height follow.
void HexEditorCore::textColumnVisibilityChanged()
{
    // The widths come first because fittingBytesPerLine subtracts textGap_, which is set there.
    updateHexAndTextWidths();
    fitBytesPerLine();
    updateContentHeight();
}

bool HexEditorCore::isInLineOffsetColumn(HexPoint point) const
{
    // The first half of the gap after the offsets still counts as offset column; the second half
    // belongs to the hex bytes.
    return point.x < leftMargin_ + offsetColumnWidth_ + offsetGap_ / 2;
}

int HexEditorCore::lineProducerBytesPerLine()
{
    if (!lineProducer_) return 1;
    int32 bytesPerLine = 1;
    RC rc = LineProducerQueryBytesPerLine(lineProducer_, &bytesPerLine);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return 1;
    }
    return bytesPerLine;
}

int HexEditorCore::fittingBytesPerLine() const
{
    if (characterWidth_ <= 0) return 0;
    bool textShown = isTextColumnShown();
    double room = viewWidth_ - leftMargin_ - offsetColumnWidth_ - offsetGap_ - (textShown ? textGap_ : 0);
    double fitting = room / ((textShown ? 4 : 3) * characterWidth_);
    if (!(fitting > 0)) return 0;
    return fitting > LINE_MAX_BYTES_PER_LINE ? LINE_MAX_BYTES_PER_LINE : (int)fitting;
}

int HexEditorCore::minimumWidth() const
{
    int width = (int)(hexStart() + hexColumnWidth_);
    if (isTextColumnShown()) width = (int)(width + textGap_ + textColumnWidth_);
    return width;
}

// The count comes from one of three sources: the fixed count, the one that fits the view, or the
// producer's own when this core does not manage it. The content height is left to the callers:
// resize, textColumnVisibilityChanged and lineProducerChanged each update it afterwards.
void HexEditorCore::fitBytesPerLine()
{
    int wanted;
    if (managesBytesPerLine_) {
        wanted = bytesPerLineFixed_ ? bytesPerLine_ : fittingBytesPerLine();
    } else if (!lineProducer_) {
        wanted = 1;
    } else {
        int32 producerBytes = 1;
        RC rc = LineProducerQueryBytesPerLine(lineProducer_, &producerBytes);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
        wanted = producerBytes;
    }
    if (wanted > 0 && wanted != bytesPerLine_) setBytesPerLine(wanted);
    // The producer is told even when the count did not change here, since this method also runs
    // after the producer changed its own count.
    if (managesBytesPerLine_ && lineProducer_) {
        RC rc = LineProducerSetBytesPerLine(lineProducer_, bytesPerLine_);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
}

void HexEditorCore::setBytesPerLine(int bytesPerLine)
{
    // An unchanged or out of range count leaves the line length and scroll position alone and only
    // resets the minimum view width.
    if (bytesPerLine <= 0 || bytesPerLine == bytesPerLine_ || bytesPerLine > LINE_MAX_BYTES_PER_LINE) {
        setMinimumViewWidth(0);
        return;
    }
    // The byte at the top stays on the top line.
    uint64 topByte = (uint64)(scrollPosition_ / lineHeight_ * bytesPerLine_);
    // The new count is stored before the producer is told, so a change callback raised by that
    // call already meets the new value in this core.
    bytesPerLine_ = bytesPerLine;
    selectionManager_->setBytesPerLine((uint32)bytesPerLine);
    if (lineProducer_) {
        RC rc = LineProducerSetBytesPerLine(lineProducer_, bytesPerLine);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    }
    updateOffsetColumn();
    updateHexAndTextWidths();
    scrollTo((int64)((double)(topByte / (uint64)bytesPerLine) * lineHeight_), false);
    requestRepaint();
}

void HexEditorCore::setBytesPerLineFixed(bool fixed)
{
    if (fixed == bytesPerLineFixed_) return;
    bytesPerLineFixed_ = fixed;
    // Releasing the fixed count does not refit the line at once; the next fitBytesPerLine does,
    // for example from resize.
    if (!fixed) updateContentHeight();
    requestRepaint();
}

void HexEditorCore::resize(double width)
{
    viewWidth_ = width;
    fitBytesPerLine();
    updateHexAndTextWidths();
    updateContentHeight();
}

void HexEditorCore::updateContentHeight()
{
    int64 lines = 1;
    if (lineProducer_) {
        RC rc = LineProducerQueryLineCount(lineProducer_, &lines);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
        // An empty view still has the height of one line.
        if (lines <= 0) lines = 1;
    }
    // Has to be set before scrollTo, which limits the position by it. If 1000 lines of 20 pixels
    // shrink to 500, a view 600 high that stood at 15000 is pulled back to 10000 - 600 = 9400.
    contentHeight_ = (uint64)((double)lines * lineHeight_);
    double height = viewHeight();
    if ((double)scrollPosition_ + height > (double)contentHeight_)
        scrollTo((int64)((double)contentHeight_ - height), false);
    setVerticalRange(contentHeight_);
}

// Moves to value, or by value when relative is set, and keeps the position between 0 and the last
// one that still fills the view. An absolute call for the present position returns without telling
// anyone.
void HexEditorCore::scrollTo(int64 value, bool relative)
{
    int64 position;
    if (relative) {
        if (value == 0) return;
        position = (int64)scrollPosition_ + value;
        if (position < 0) position = 0;
    } else {
        position = value < 0 ? 0 : value;
        if ((uint64)position == scrollPosition_) return;
    }
    double last = (double)contentHeight_ - viewHeight();
    if ((double)position > last) position = (int64)last;
    // Comes after the limit at the end, because that limit is negative when the content is shorter
    // than the view: 100 pixels of content in a view of 600 give -500, which becomes 0 here.
    if (position < 0) position = 0;
    scrollPosition_ = (uint64)position;
    setVerticalPosition(scrollPosition_);
    requestRepaint();
}

void HexEditorCore::scrollLineDown() { scrollTo((int64)lineHeight_, true); }

void HexEditorCore::scrollLineUp() { scrollTo(-(int64)lineHeight_, true); }

// A page is one line less than the view, so a line of the old page stays visible: 580 pixels for a
// view of 600 and lines of 20.
void HexEditorCore::scrollPageDown() { scrollTo((int64)(viewHeight() - lineHeight_), true); }

void HexEditorCore::scrollPageUp() { scrollTo(-(int64)(viewHeight() - lineHeight_), true); }

void HexEditorCore::scrollToTop() { scrollTo(0, false); }

void HexEditorCore::scrollToBottom() { scrollTo((int64)((double)contentHeight_ - viewHeight()), false); }

void HexEditorCore::setCharacterWidth(double width)
{
    characterWidth_ = width > 0 ? width : 0;
    offsetGap_ = characterWidth_;
    // Every column width is counted in characters.
    updateOffsetColumn();
    updateHexAndTextWidths();
    updateContentHeight();
}

void HexEditorCore::setCharacterHeight(double height)
{
    characterHeight_ = height;
    textTop_ = (int32)(lineHeight_ - height + lineMargin_);
}

void HexEditorCore::setLineSpacing(double spacing)
{
    // A line is at least one pixel high: positions are divided by it.
    lineHeight_ = std::max(1.0, spacing + 2 * lineMargin_);
    textTop_ = (int32)(spacing - characterHeight_ + lineMargin_);
    updateContentHeight();
}

// Finds the byte under a point of the view. Left of the hex bytes means the first byte of the
// line, right of the columns the last one. With insert set the answer is a gap between bytes and
// may be dataLength_, behind the last byte; otherwise it is an existing byte. length exceeds 1
// only in the text column, where one character can stand for several bytes. Empty data gives
// position 0 and length 1.
void HexEditorCore::positionAt(HexPoint point, bool insert, BYTEARRAYPOS *position, BYTEARRAYLENGTH *length)
{
    *position = 0;
    *length = 1;
    if (dataLength_ == 0) return;
    double y = (double)scrollPosition_ + point.y;
    uint64 line = y > 0 ? (uint64)(y / lineHeight_) : 0;
    const double cellLeft = hexStart() - offsetGap_ / 2;
    int64 cell;
    if (point.x < cellLeft) {
        cell = 0;
    } else if (point.x < hexStart() + hexColumnWidth_) {
        // A cell is three characters wide. With cellLeft 96 and 8 pixels per character, x = 160
        // gives 64 / 24 = 2.7, so cell 2. With insert, half a cell is added, which makes 76 / 24 =
        // 3.2 and so the gap before cell 3, the nearer one.
        cell = characterWidth_ > 0
                   ? (int64)((point.x + (insert ? 1.5 * characterWidth_ : 0) - cellLeft) / (3 * characterWidth_))
                   : 0;
        if (cell < 0) cell = 0;
    } else if (isTextColumnShown() && point.x < textColumnStart() + textColumnWidth_ && lineProducer_) {
        LINE_DATA *lineData = nullptr;
        DYNAMIC_ARRAY text;
        RC rc = LineProducerQueryLine(lineProducer_, (int64)line, &lineData, &text);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        // Stays in force for a line without characters, which then goes through the common
        // calculation below.
        cell = 0;
        uint64 characters = lineData->textRanges.count;
        if (characters > 0) {
            measureGlyphWidths(&text, &rangeWidths_);
            const double *widths = (const double *)rangeWidths_.data;
            // With insert, the right half of a character means the gap after it.
            double target = point.x + (insert ? characterWidth_ / 2 : 0) - textColumnStart();
            // Starting from the last character makes a point behind the text fall on it. Otherwise
            // the widths are added up until they pass the target: with widths 8, 16 and 8 and a
            // target of 20, the sums 8 and 24 lead to the second character.
            uint64 found = characters - 1;
            double sum = 0;
            for (uint64 i = 0; i < characters && i < rangeWidths_.count; i++) {
                sum += widths[i];
                if (sum > target) {
                    found = i;
                    break;
                }
            }
            const BYTEARRAYRANGE range = ((const BYTEARRAYRANGE *)lineData->textRanges.data)[found];
            *position = range.position;
            *length = range.length;
            return;
        }
    } else {
        cell = bytesPerLine_ - 1;
    }
    // With insert, the right half of the last cell gives one cell too many; cell 16 of a line of
    // 16 bytes becomes 15, so the result does not slip onto the next line.
    if (cell > bytesPerLine_ - 1) cell = bytesPerLine_ - 1;
    BYTEARRAYPOS result = line * (uint64)bytesPerLine_ + (uint64)cell;
    // A point below the data lands on this last position as well.
    BYTEARRAYPOS last = insert ? dataLength_ : dataLength_ - 1;
    *position = std::min(result, last);
}

// ------------------------------------------------------------ caret

HexRect HexEditorCore::caretRect() const
{
    BYTEARRAYPOS caret = selectionManager_->caretPosition();
    uint64 line = caret / (uint64)bytesPerLine_;
    uint64 cell = caret % (uint64)bytesPerLine_;
    double x = textColumnFocus_ ? textColumnStart() + cell * characterWidth_
                                : hexStart() + 3.0 * cell * characterWidth_ - 1;
    return HexRect{x, (double)line * lineHeight_, 1, lineHeight_};
}

void HexEditorCore::updateCaretRect()
{
    if (caretShown_) {
        caretRect_ = caretRect();
    } else {
        caretRect_.x = 0;
        caretRect_.y = 0;
    }
    requestRepaint();
}

void HexEditorCore::setCaretShown(bool shown)
{
    // The rectangle is emptied even when the caret is already hidden. updateCaretRect reads
    // caretShown_, so the flag is set before it is called.
    if (!shown) caretRect_ = HexRect{0, 0, 0, 0};
    if (shown == caretShown_) return;
    caretShown_ = shown;
    updateCaretRect();
}

// The closing step of caret, selection and edit commands. The insert caret has a rectangle to
// update only in insert mode without a main selection. The selection is reported in either case,
// and may be null.
void HexEditorCore::finishCaretCommand(bool repaint)
{
    if (!selectionManager_->mainSelection() && selectionManager_->insertMode()) {
        updateCaretRect();
        caretStateChanged();
    }
    if (repaint) requestRepaint();
    selectionChanged(selectionManager_->mainSelection());
}

// ------------------------------------------------------------ keys

void HexEditorCore::keyLeft()
{
    // The pending digit is dropped by every movement key, also when the caret can't move, because
    // the second digit must meet the byte the first one wrote. The plain arrow keys report the
    // selection even after a refused move; the Shift keys do so only after a change.
    nibblePending_ = false;
    if (selectionManager_->moveCaretLeft()) finishCaretCommand(true);
    selectionChanged(selectionManager_->mainSelection());
}

void HexEditorCore::keyRight()
{
    nibblePending_ = false;
    if (selectionManager_->moveCaretRight(1)) finishCaretCommand(true);
    selectionChanged(selectionManager_->mainSelection());
}

void HexEditorCore::keyUp()
{
    nibblePending_ = false;
    if (selectionManager_->moveCaretUp()) finishCaretCommand(true);
    selectionChanged(selectionManager_->mainSelection());
}

void HexEditorCore::keyDown()
{
    nibblePending_ = false;
    if (selectionManager_->moveCaretDown()) finishCaretCommand(true);
    selectionChanged(selectionManager_->mainSelection());
}

void HexEditorCore::keyShiftLeft()
{
    nibblePending_ = false;
    // No repaint is asked for here, unlike with the plain arrow keys; the observer methods above
    // request one when a selection grows or changes.
    if (selectionManager_->extendLeft()) finishCaretCommand(false);
}

void HexEditorCore::keyShiftRight()
{
    nibblePending_ = false;
    if (selectionManager_->extendRight()) finishCaretCommand(false);
}

void HexEditorCore::keyShiftUp()
{
    nibblePending_ = false;
    if (selectionManager_->extendUp()) finishCaretCommand(false);
}

void HexEditorCore::keyShiftDown()
{
    nibblePending_ = false;
    if (selectionManager_->extendDown()) finishCaretCommand(false);
}

void HexEditorCore::keyControlLeft()
{
    nibblePending_ = false;
    selectionManager_->controlLeft();
    selectionChanged(selectionManager_->mainSelection());
}

void HexEditorCore::keyControlRight()
{
    nibblePending_ = false;
    selectionManager_->controlRight();
    selectionChanged(selectionManager_->mainSelection());
}

void HexEditorCore::keyControlUp()
{
    nibblePending_ = false;
    selectionManager_->controlUp();
    // Control with up or down ends in a hook of its own instead of reporting the selection, as
    // Control with left or right does.
    controlUpKey();
}

void HexEditorCore::keyControlDown()
{
    nibblePending_ = false;
    selectionManager_->controlDown();
    controlDownKey();
}

void HexEditorCore::keyControlShiftUp()
{
    nibblePending_ = false;
    if (selectionManager_->extendToStart()) finishCaretCommand(false);
}

void HexEditorCore::keyControlShiftDown()
{
    nibblePending_ = false;
    if (selectionManager_->extendToEnd()) finishCaretCommand(false);
}

void HexEditorCore::keyControlShiftLeft()
{
    nibblePending_ = false;
    if (selectionManager_->extendToLineStart()) finishCaretCommand(false);
}

void HexEditorCore::keyControlShiftRight()
{
    nibblePending_ = false;
    if (selectionManager_->extendToLineEnd()) finishCaretCommand(false);
}

void HexEditorCore::keySelectAll()
{
    nibblePending_ = false;
    if (selectionManager_->selectAll()) finishCaretCommand(true);
}

void HexEditorCore::toggleInsertMode()
{
    selectionManager_->setInsertMode(!selectionManager_->insertMode());
    caretStateChanged();
}

void HexEditorCore::toggleColumn()
{
    textColumnFocus_ = !textColumnFocus_;
    nibblePending_ = false;
    caretStateChanged();
    selectionContentChanged(selectionManager_->mainSelection());
}

// ------------------------------------------------------------ editing

bool HexEditorCore::startEditing(BYTEARRAY_CHANGE change, BYTEARRAYRANGE range)
{
    // False means that no edit is open, so the caller returns without endEditing. After true,
    // every path of the caller has to reach endEditing.
    if (!byteArray_) return false;
    RC rc = ByteArrayStartEditing(byteArray_, change, &range);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return false;
    }
    return true;
}

// Every started edit is ended, also after a failed step, so that undo
// and the other listeners see a closed edit.
void HexEditorCore::endEditing()
{
    RC rc = ByteArrayEndEditing(byteArray_);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

// Spans from the first selection to the last, including unselected bytes between them: 4 to 7 and
// 12 to 15 give position 4 and length 12. Length 0 means that nothing is selected.
BYTEARRAYRANGE HexEditorCore::selectedRange() const
{
    Selection *first = selectionManager_->firstSelection();
    Selection *last = selectionManager_->lastSelection();
    if (!first) return BYTEARRAYRANGE{0, 0};
    return BYTEARRAYRANGE{first->min(), last->max() - first->min() + 1};
}

// Expects an edit opened by the caller. Deleting from the last range to the first keeps the
// earlier positions valid; if 4 to 7 went first, the bytes at 12 would have moved to 8. The ranges
// are copied beforehand so that the loop does not depend on the selection objects while the data
// changes. Without a selection nothing is deleted.
void HexEditorCore::deleteSelectedBytes()
{
    std::vector<Selection *> selections = selectionManager_->selections();
    std::vector<BYTEARRAYRANGE> ranges;
    for (Selection *selection : selections) ranges.push_back(BYTEARRAYRANGE{selection->min(), selection->length()});
    for (size_t i = ranges.size(); i-- > 0;) {
        RC rc = ByteArrayDeleteRange(byteArray_, &ranges[i]);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            break;
        }
    }
    selectionManager_->clearSelections(true);
    finishCaretCommand(true);
}

// Without a selection, backspace at 5 removes byte 4 and puts the caret there, while deleting
// forward removes byte 5 and leaves the caret. With a selection the direction makes no difference
// and all selected bytes go.
void HexEditorCore::removeBytes(bool forward)
{
    if (!byteArray_) return;
    BYTEARRAYRANGE range;
    BYTEARRAYPOS newCaret;
    bool selected = selectionManager_->selectionCount() > 0;
    BYTEARRAYPOS caret = selectionManager_->caretPosition();
    if (!selected) {
        if (forward ? caret >= dataLength_ : caret == 0) {
            beep();
            return;
        }
        range = forward ? BYTEARRAYRANGE{caret, 1} : BYTEARRAYRANGE{caret - 1, 1};
        newCaret = range.position;
    } else {
        range = selectedRange();
        newCaret = range.position;
        // After a single selected byte the caret goes to the byte before it: removing byte 5 leads
        // to 4, but removing 5 to 8 leads to 5. At position 0 there is none before it.
        if (range.length == 1 && range.position != 0) newCaret--;
    }
    if (!startEditing(BYTEARRAY_CHANGE_DELETE, range)) return;
    if (selected) {
        deleteSelectedBytes();
    } else {
        RC rc = ByteArrayDeleteRange(byteArray_, &range);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            endEditing();
            return;
        }
    }
    // The selection manager needs the shorter length before it is given the new caret, and both
    // happen before the edit is closed, so listeners to its end find the caret in place.
    syncDataLength();
    selectionManager_->moveCaret(newCaret);
    endEditing();
    caretStateChanged();
}

void HexEditorCore::backspace() { removeBytes(false); }

void HexEditorCore::deleteForward() { removeBytes(true); }

// Leaves value unwritten when the character is no hex digit.
static bool HexDigitValue(char digit, uint8 *value)
{
    if (digit >= '0' && digit <= '9') *value = (uint8)(digit - '0');
    else if (digit >= 'a' && digit <= 'f') *value = (uint8)(digit - 'a' + 10);
    else if (digit >= 'A' && digit <= 'F') *value = (uint8)(digit - 'A' + 10);
    else return false;
    return true;
}

// The focused column decides whether the input is text to encode or a hex digit, of which only the
// first character is used. In both, insert mode with nothing selected inserts, and anything else
// replaces. The choice is made anew for each digit, so the two digits of a byte can take different
// paths and share only pendingNibble_.
void HexEditorCore::typeText(HSTRING text)
{
    if (!byteArray_) return;
    bool nothingSelected = selectionManager_->totalSelectedLength() == 0;
    if (textColumnFocus_) {
        if (selectionManager_->insertMode() && nothingSelected)
            insertText(text);
        else
            replaceWithText(text);
        endComposition();
        return;
    }
    if (!StringIsHexString(text)) {
        beep();
        return;
    }
    const char *latin = StringGetLatin1String(text);
    uint8 value = 0;
    if (!latin || !HexDigitValue(latin[0], &value)) return;
    if (selectionManager_->insertMode() && nothingSelected)
        insertNibble(value);
    else
        replaceWithNibble(value);
}

// Each digit is an edit of its own. Typing 4 inserts the byte 04 and leaves the caret before it;
// typing A then deletes that byte and inserts 4A at the same position. Only then does the caret
// move on, so it marks the unfinished byte in between.
void HexEditorCore::insertNibble(uint8 value)
{
    BYTEARRAYPOS position = selectionManager_->caretPosition();
    if (!startEditing(BYTEARRAY_CHANGE_INSERT_TEXT, BYTEARRAYRANGE{position, 0})) return;
    uint8 byte = value;
    RC rc = RC_SUCCESS;
    if (nibblePending_) {
        // The second digit replaces the byte typed with the first.
        byte = (uint8)(pendingNibble_ * 16 + value);
        nibblePending_ = false;
        const BYTEARRAYRANGE first = {position, 1};
        rc = ByteArrayDeleteRange(byteArray_, &first);
    } else {
        pendingNibble_ = value;
        nibblePending_ = true;
    }
    if (rc == RC_SUCCESS) rc = ByteArrayInsertBytes(byteArray_, position, &byte, 1);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        nibblePending_ = false;
        endEditing();
        return;
    }
    // Must precede the caret move: behind a byte inserted at the end there is a position only
    // under the new length.
    syncDataLength();
    if (!nibblePending_) selectionManager_->moveCaretRight(1);
    endEditing();
    finishCaretCommand(true);
}

// Replaces count bytes at the main selection's start (the caret without
// one) by the same number of bytes, so that the data keeps its length.
bool HexEditorCore::overwriteBytes(const uint8 *bytes, BYTEARRAYLENGTH count, BYTEARRAYPOS *start)
{
    // On true the edit is still open, so that the caller can place the caret before it calls
    // endEditing. On false no edit is open.
    Selection *main = selectionManager_->mainSelection();
    BYTEARRAYPOS position = main ? main->min() : selectionManager_->caretPosition();
    // The position is checked first, so the subtraction can't wrap below zero. With 10 bytes of
    // data, three bytes at position 8 are refused because only two are left; nothing is written in
    // part.
    if (count == 0 || position >= dataLength_ || count > dataLength_ - position) {
        beep();
        return false;
    }
    const BYTEARRAYRANGE range = {position, count};
    if (!startEditing(BYTEARRAY_CHANGE_OVERWRITE_TEXT, range)) return false;
    RC rc = ByteArrayDeleteRange(byteArray_, &range);
    if (rc == RC_SUCCESS) rc = ByteArrayInsertBytes(byteArray_, position, bytes, count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        endEditing();
        return false;
    }
    *start = position;
    return true;
}

void HexEditorCore::replaceWithNibble(uint8 value)
{
    // Kept in a local variable because the selection calls below can lead to
    // selectionContentChanged, which clears nibblePending_.
    bool second = nibblePending_;
    uint8 byte = second ? (uint8)(pendingNibble_ * 16 + value) : value;
    if (!selectionManager_->insertMode()) {
        BYTEARRAYPOS start = 0;
        if (!overwriteBytes(&byte, 1, &start)) {
            nibblePending_ = false;
            return;
        }
        if (second) {
            nibblePending_ = false;
            selectionManager_->moveCaretRight(1);
        } else {
            // The new byte alone stays selected until the second digit.
            selectionManager_->selectPosition(start);
            // The pending state is set after the selection call for the same reason; set earlier,
            // it could be cleared before the second digit arrives.
            pendingNibble_ = value;
            nibblePending_ = true;
        }
        endEditing();
        finishCaretCommand(true);
        return;
    }
    // Insert mode with a selection: the selected bytes give way to one byte.
    BYTEARRAYRANGE range = selectedRange();
    if (!startEditing(BYTEARRAY_CHANGE_OVERWRITE_TEXT, range)) return;
    // Clears the selections, so the range had to be read before. Its position stays valid, since
    // the deleted bytes start there. Bytes that lay between several selections are kept and follow
    // the new byte.
    deleteSelectedBytes();
    RC rc = ByteArrayInsertBytes(byteArray_, range.position, &byte, 1);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        nibblePending_ = false;
        endEditing();
        return;
    }
    syncDataLength();
    if (second) {
        nibblePending_ = false;
        selectionManager_->moveCaretRight(1);
    } else {
        selectionManager_->reduceToFirstSelection();
        pendingNibble_ = value;
        nibblePending_ = true;
    }
    endEditing();
    finishCaretCommand(true);
}

// True means there is at least one byte to write. Callers ask before they open an edit, so text
// that the encoding lacks, or that yields no bytes, leaves no empty edit behind.
bool HexEditorCore::encodeText(HSTRING text, const char **bytes, size_t *count)
{
    bool encodable = false;
    RC rc = StringFactoryQueryCanEncode(stringFactory_, encoding_, text, &encodable);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return false;
    }
    if (!encodable) {
        beep();
        return false;
    }
    rc = StringQueryCodepageString(text, encoding_, bytes, count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return false;
    }
    return *count > 0;
}

void HexEditorCore::insertText(HSTRING text)
{
    const char *bytes = nullptr;
    size_t count = 0;
    if (!encodeText(text, &bytes, &count)) return;
    BYTEARRAYPOS position = selectionManager_->caretPosition();
    if (!startEditing(BYTEARRAY_CHANGE_INSERT_TEXT, BYTEARRAYRANGE{position, 0})) return;
    deleteSelectedBytes();
    RC rc = ByteArrayInsertBytes(byteArray_, position, (const uint8 *)bytes, count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        endEditing();
        return;
    }
    syncDataLength();
    // The move takes a signed 32-bit count, so a larger size is limited instead of turning
    // negative.
    selectionManager_->moveCaretRight((int32)std::min<size_t>(count, INT32_MAX));
    endEditing();
    finishCaretCommand(true);
}

// In overwrite mode the text covers as many bytes as its encoding needs, so a character of three
// bytes replaces three and the data keeps its length. In insert mode the selection gives way to
// the text and the length may change.
void HexEditorCore::replaceWithText(HSTRING text)
{
    const char *bytes = nullptr;
    size_t count = 0;
    if (!encodeText(text, &bytes, &count)) return;
    if (!selectionManager_->insertMode()) {
        BYTEARRAYPOS start = 0;
        if (!overwriteBytes((const uint8 *)bytes, count, &start)) return;
        selectionManager_->moveCaret(start + count);
        endEditing();
        finishCaretCommand(true);
        return;
    }
    BYTEARRAYRANGE range = selectedRange();
    if (!startEditing(BYTEARRAY_CHANGE_OVERWRITE_TEXT, range)) return;
    deleteSelectedBytes();
    RC rc = ByteArrayInsertBytes(byteArray_, range.position, (const uint8 *)bytes, count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        endEditing();
        return;
    }
    syncDataLength();
    selectionManager_->moveCaretRight((int32)std::min<size_t>(count, INT32_MAX));
    endEditing();
    finishCaretCommand(true);
}

void HexEditorCore::composeText(HSTRING preedit)
{
    // An empty pre-edit text only drops a pending digit; the composing state ends in
    // endComposition, which typeText calls once the text is committed.
    if (StringIsEmpty(preedit)) {
        nibblePending_ = false;
        return;
    }
    if (!textColumnFocus_) {
        beep();
        return;
    }
    // The pre-edit text stays out of the data until it is committed.
    composing_ = true;
    requestRepaint();
}

void HexEditorCore::endComposition()
{
    if (composing_) requestRepaint();
    composing_ = false;
}

// ------------------------------------------------------------ mouse

void HexEditorCore::selectColumnAt(HexPoint point)
{
    // Uses the same border as positionAt, so the focused column and the byte found belong
    // together. A point on the offsets counts as hex column.
    bool inText = isTextColumnShown() && point.x >= hexStart() + hexColumnWidth_;
    if (inText != textColumnFocus_) toggleColumn();
}

void HexEditorCore::mousePress(HexPoint point, bool extend)
{
    // The column is switched before the press is handled, so the caret rectangle is computed for
    // the column that was clicked.
    selectColumnAt(point);
    nibblePending_ = false;
    BYTEARRAYPOS position = 0;
    BYTEARRAYLENGTH length = 1;
    positionAt(point, selectionManager_->insertMode(), &position, &length);
    selectionManager_->clickAt(position, length, extend);
    finishCaretCommand(true);
}

void HexEditorCore::mouseRelease(HexPoint) {}

void HexEditorCore::mouseDrag(HexPoint point)
{
    double height = viewHeight();
    // Keeps the point within the visible lines: at a height of 600, a drag to 700 counts as 599.
    // Dragging beyond the edge therefore does not scroll here.
    point.y = std::max(0.0, std::min(point.y, height - 1));
    selectColumnAt(point);
    BYTEARRAYPOS position = 0;
    BYTEARRAYLENGTH length = 1;
    positionAt(point, selectionManager_->insertMode(), &position, &length);
    Selection *main = selectionManager_->mainSelection();
    // Compares the last byte under the mouse with the selection's moving end, so small movements
    // over one byte do nothing. With the end at 9, a point on byte 9 gives 9 + 1 - 1 = 9 and the
    // drag is ignored.
    bool moved = main ? position + length - 1 != main->end() : position != selectionManager_->caretPosition();
    if (!moved) return;
    selectionManager_->dragTo(position, length);
    finishCaretCommand(false);
}
