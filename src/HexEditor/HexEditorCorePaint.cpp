// How the hex editor core paints: backgrounds, selections, results, search hits,
// cell states, the line texts, the caret and the column header. Later
// drawing covers earlier, so the order of the steps is the order of
// precedence.
#include "HexEditorCore.h"

#include <math.h>

#include "element.h"
#include "structure.h"
#include "trace.h"

// Turns the scroll position and an exposed rectangle into drawing calls for the lines on show, all
// made between beginPaint and endPaint. Selections, results and search hits are byte ranges that
// end up in drawHexRange, which works out its outline by arithmetic alone, or in drawTextRange,
// which asks the line producer where the characters lie. The helpers share y0, the content y at
// the top of the painted area, and subtract it from content coordinates. A helper that meets an
// engine failure reports it and returns, and the pass goes on with the next step. The column
// header is a separate pass that needs no byte data.
static const char TRACE_MODULE[] = "src/HexEditor/HexEditorCore";

static const char HEX_DIGITS[] = "0123456789ABCDEF";

// How far a pass gets depends on the data. Without a byte view, or when its length can't be read,
// only the two column backgrounds appear. An empty array adds the caret, and a failing line ends
// the line texts but still lets the caret be drawn. Every exit goes through done, so endPaint
// matches beginPaint.
void HexEditorCore::paint(HexRect exposed)
{
    beginPaint();
    // From here on y counts from the top of the exposed area, while x stays a view coordinate.
    translate(HexPoint{0, exposed.y});
    // The offset colour reaches halfway into the gap before the hex column, and the background
    // colour takes over there. With a margin of 5, a column of 80 and a gap of 20 the border lies
    // at 95.
    const double offsetFill = leftMargin_ + offsetColumnWidth_ + offsetGap_ / 2;
    fillRect(HexRect{0, 0, offsetFill, exposed.height}, lineOffset_);
    fillRect(HexRect{offsetFill, 0, offsetGap_ / 2 + hexColumnWidth_ + textGap_ + textColumnWidth_ + textGap_ / 2,
                     exposed.height},
             background_);

    BYTEARRAYLENGTH length = 0;
    RC rc = RC_SUCCESS;
    // length, rc and y0 are declared ahead of the first goto because C++ does not allow a jump
    // past an initialised variable into its scope. The locals of the later steps sit in blocks of
    // their own for the same reason.
    const double y0 = trunc((double)scrollPosition_ + exposed.y);
    if (!byteView_) goto done;
    rc = ByteViewQueryLength(byteView_, &length);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        goto done;
    }
    if (length > 0) {
        const uint64 bytesPerLine = (uint64)bytesPerLine_;
        // Rounds up so that a partly filled last line counts: 17 bytes at 8 per line give 24 / 8 =
        // 3 lines.
        const uint64 dataLines = (length + bytesPerLine - 1) / bytesPerLine;
        // The 2 extra lines allow for lines cut off at the top and bottom edges. A height of 100
        // with lines of 11 gives 11 lines, where the plain quotient would give 9.
        uint64 visibleLines = (uint64)(exposed.height / lineHeight_ + 2);
        if (visibleLines > dataLines) visibleLines = dataLines;
        visibleLineCount_ = visibleLines;
        const double top = (double)scrollPosition_ + exposed.y;
        const uint64 firstLine = top > 0 ? (uint64)(top / lineHeight_) : 0;
        const uint64 wholeLineHeight = (uint64)lineHeight_;
        // A line height below 1 truncates to 0, and the test keeps the modulo from dividing by
        // zero.
        const double rem = wholeLineHeight ? (double)(scrollPosition_ % wholeLineHeight) : 0;
        const double G = hexStart();
        const bool textShown = isTextColumnShown();

        // Shading: groups of bytes-per-column cells, else every odd line.
        if (bytesPerColumn_ >= 2) {
            const double hexEnd = G + hexColumnWidth_;
            // Starts at the second group and steps over two groups at a time, so every other group
            // is shaded. With 4 bytes per column and 16 per line the shaded groups start at cells
            // 4 and 12.
            for (int64 cell = bytesPerColumn_; cell < bytesPerLine_; cell += 2 * (int64)bytesPerColumn_) {
                double x = G - offsetGap_ / 2 + 3.0 * cell * characterWidth_;
                if (x > exposed.x + exposed.width) break;  // the rest lies outside the view
                // The last group may be incomplete, and the minimum stops its shading at the end
                // of the hex column.
                double width = std::min(3.0 * bytesPerColumn_ * characterWidth_, hexEnd - x);
                fillRect(HexRect{x, 0, width, exposed.height}, line_);
            }
        } else {
            for (uint64 i = 0; i < visibleLines; i++) {
                // The parity is that of the line's own number, not of its place in the view, so a
                // stripe stays with its line while scrolling.
                if (((firstLine + i) & 1) == 0) continue;
                fillRect(HexRect{G - offsetGap_ / 2, i * lineHeight_ - exposed.y - rem, hexColumnWidth_, lineHeight_},
                         line_);
            }
        }

        BYTEARRAYRANGE visible = {firstLine * bytesPerLine, visibleLines * bytesPerLine};
        if (encodingType_ == ENCODING_TYPE_UTF8) visible.length += 6;
        else if (encodingType_ == ENCODING_TYPE_TWO_BYTE) visible.length += 1;
        // The line count was limited by the size of the data, not by what is left after firstLine,
        // so the range can still run past the end. Testing the position first keeps length -
        // visible.position from wrapping around. With 100 bytes and a range starting at 96, the
        // length becomes 4.
        if (visible.position >= length) visible.length = 0;
        else if (visible.length > length - visible.position) visible.length = length - visible.position;

        drawSelections(visible, y0, false);
        if (results_) drawResults(visible, y0);
        if (searchHits_) drawSearchHits(visible, y0, textShown);
        // The second pass puts the outlines over results and search hits. It also fills again in
        // the pending colour while a nibble or a composition is open, so that this state stays
        // visible above them.
        drawSelections(visible, y0, true);

        setPenColour(text_);
        // Stays 0 without a line producer, which makes the text loop below end before it would use
        // the null handle.
        int64 lineCount = 0;
        if (lineProducer_) {
            // Both settings go to the producer before the line count and the lines are asked for,
            // so the lines match what this pass shows.
            rc = LineProducerSetDisplayText(lineProducer_, textShown);
            if (rc == RC_SUCCESS) rc = LineProducerSetHighlightInvalid(lineProducer_, highlightInvalidBytes_);
            if (rc == RC_SUCCESS) rc = LineProducerQueryLineCount(lineProducer_, &lineCount);
            if (rc != RC_SUCCESS) {
                REPORT_RC(rc);
                goto done;
            }
        }
        for (uint64 i = 0; i < visibleLines && (int64)(firstLine + i) < lineCount; i++) {
            LINE_DATA *lineData = nullptr;
            DYNAMIC_ARRAY text;
            rc = LineProducerQueryLine(lineProducer_, (int64)(firstLine + i), &lineData, &text);
            if (rc != RC_SUCCESS) {
                REPORT_RC(rc);
                break;
            }
            if (lineData->chars.count == 0) continue;
            measureGlyphWidths(&text, &widths_);
            // The state backgrounds have to come before the line's text, or they would cover its
            // characters.
            drawLineStates((int64)(firstLine + i), y0, lineData, &widths_, textShown);
            // The producer always lays out the text column; a hidden one is
            // left out of the drawn text.
            DYNAMIC_ARRAY shown = lineData->chars;
            // Only the count in the local array header is lowered; the producer's own line data
            // keeps its full length.
            if (!textShown && lineData->textStart >= 0 && (uint64)lineData->textStart < shown.count)
                shown.count = (uint64)lineData->textStart;
            drawText(HexPoint{leftMargin_, i * lineHeight_ + textTop_ - exposed.y - rem}, &shown);
        }
    }

    {
        // The insert caret, clipped to the painted area (content coordinates).
        double left = std::max(caretRect_.x, exposed.x);
        double right = std::min(caretRect_.x + caretRect_.width, exposed.x + exposed.width);
        double upper = std::max(caretRect_.y, y0);
        double lower = std::min(caretRect_.y + caretRect_.height, y0 + exposed.height);
        // The overlap of caret and painted area is empty when the caret is scrolled out of view or
        // has no size, and nothing is drawn then. Subtracting y0 turns the content y into the
        // painter's y.
        if (right - left > 0 && lower - upper > 0)
            fillRect(HexRect{left, upper - y0, right - left, lower - upper}, caret_);
    }

done:
    endPaint();
}

// Fill (outline false) or outline pass over the selections that touch the
// visible range; the focused column gets the main colours.
void HexEditorCore::drawSelections(BYTEARRAYRANGE visible, double y0, bool outline)
{
    const bool textShown = isTextColumnShown();
    const RGBCOLOR *hexStroke = nullptr, *hexFill = nullptr, *textStroke = nullptr, *textFill = nullptr;
    // In the fill pass a composition gives the text column the secondary colour, while a pending
    // nibble colours the hex column at once. The outline pass leaves a fill null unless one of
    // these two states is active in the focused column.
    if (!outline) {
        if (textColumnFocus_) {
            hexFill = &secondarySelectionFill_;
            textFill = composing_ ? &secondarySelectionFill_ : &mainSelectionFill_;
        } else {
            hexFill = nibblePending_ ? &pending_ : &mainSelectionFill_;
            textFill = &secondarySelectionFill_;
        }
    } else if (textColumnFocus_) {
        hexStroke = &secondarySelectionStroke_;
        textStroke = &mainSelectionStroke_;
        textFill = composing_ ? &pending_ : nullptr;
    } else {
        hexStroke = &mainSelectionStroke_;
        hexFill = nibblePending_ ? &pending_ : nullptr;
        textStroke = &secondarySelectionStroke_;
    }
    for (Selection *selection : selectionManager_->selections()) {
        // Both comparisons are strict, so a selection that only touches an end of the visible
        // range is still drawn.
        if (selection->min() > visible.position + visible.length || selection->max() < visible.position) continue;
        // The range is passed on whole, not cut to the visible part. An empty selection draws
        // nothing, since both range methods return on length 0.
        const BYTEARRAYRANGE range = {selection->min(), selection->length()};
        drawHexRange(range, hexStroke, hexFill, y0, 1);
        if (textShown) drawTextRange(range, textStroke, textFill, y0);
    }
}

void HexEditorCore::drawHexRange(BYTEARRAYRANGE range, const RGBCOLOR *stroke, const RGBCOLOR *fill, double y0,
                                 double margin)
{
    if (range.length == 0) return;
    const uint64 bytesPerLine = (uint64)bytesPerLine_;
    // The last byte is inclusive, which is why an empty range has to be turned away first: the
    // subtraction would otherwise name the byte before it, or wrap around at position 0.
    const uint64 last = range.position + range.length - 1;
    const double firstLine = (double)(range.position / bytesPerLine);
    const double lastLine = (double)(last / bytesPerLine);
    const uint64 f = range.position % bytesPerLine;
    const uint64 e = last % bytesPerLine;
    const double cw = characterWidth_;
    // A cell takes three character widths, and the shape begins half a character before its first
    // digit. With hexStart at 100, a width of 10 and a margin of 1, X is 96, and cell 2 runs from
    // 156 to 185.
    const double X = hexStart() + margin - cw / 2;
    auto left = [&](uint64 c) { return X + 3.0 * c * cw; };
    auto right = [&](uint64 c) { return X + 3.0 * (c + 1) * cw - 2 * margin + 1; };
    const double rightEdge = X + 3.0 * bytesPerLine * cw - 2 * margin + 1;
    auto top = [&](double k) { return k * lineHeight_ + margin - y0; };
    auto bottom = [&](double k) { return (k + 1) * lineHeight_ - margin - 1 - y0; };
    const bool oneLine = firstLine == lastLine;

    beginPath();
    moveTo(left(f), top(firstLine));
    if (oneLine) {
        lineTo(right(e), top(firstLine));
    } else {
        lineTo(rightEdge, top(firstLine));
        // The lower right step is needed only if the last line ends early. In a full last line
        // right(e) equals rightEdge, and one straight side is enough.
        if (e < bytesPerLine - 1) {
            lineTo(rightEdge, top(lastLine));
            lineTo(right(e), top(lastLine));
        }
    }
    lineTo(right(e), bottom(lastLine));
    if (!oneLine) {
        lineTo(X, bottom(lastLine));
        // Likewise the upper left step is left out when the range starts at cell 0, where left(f)
        // is X itself.
        if (f > 0) {
            lineTo(X, bottom(firstLine));
            lineTo(left(f), bottom(firstLine));
        }
    } else {
        lineTo(left(f), bottom(lastLine));
    }
    lineTo(left(f), top(firstLine));
    if (fill) {
        closePath();
        fillPath(*fill);
    }
    if (stroke) strokePath(*stroke);
}

// Gives the x offset of character number count from measured widths, as glyphs may differ in
// width. Widths of 10, 10 and 20 give 20 for a count of 2. A count past the end of the array
// yields the full sum, 40 here, and a count of 0 or less yields 0.
static double SumWidths(const DYNAMIC_ARRAY *widths, int64 count)
{
    const double *values = (const double *)widths->data;
    double sum = 0;
    for (int64 i = 0; i < count && (uint64)i < widths->count; i++) sum += values[i];
    return sum;
}

// The text column cannot be reckoned from byte positions as the hex column is, so the producer
// splits the range into up to three segments with line and character indexes. Each becomes a shape
// like that of drawHexRange, but with its ends placed by measured glyph widths.
void HexEditorCore::drawTextRange(BYTEARRAYRANGE range, const RGBCOLOR *stroke, const RGBCOLOR *fill, double y0)
{
    if (!lineProducer_ || range.length == 0) return;
    LINE_SEGMENT segments[3];
    int32 count = 0;
    RC rc = LineProducerQueryRangeSegments(lineProducer_, &range, segments, &count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    const double X = textColumnStart();
    const double rightEdge = X + bytesPerLine_ * characterWidth_ + 1;
    auto top = [&](double k) { return k * lineHeight_ - y0; };
    auto bottom = [&](double k) { return (k + 1) * lineHeight_ - 1 - y0; };
    for (int32 i = 0; i < count; i++) {
        const LINE_SEGMENT &segment = segments[i];
        measureGlyphWidths(&segment.firstText, &rangeWidths_);
        // Has to be summed before the last line is measured, because that measurement reuses
        // rangeWidths_.
        const double start = SumWidths(&rangeWidths_, segment.firstChar);
        const bool oneLine = segment.firstLine == segment.lastLine;
        const DYNAMIC_ARRAY *lastText = &segment.firstText;
        if (!oneLine) {
            lastText = &segment.lastText;
            measureGlyphWidths(lastText, &rangeWidths_);
        }
        // lastChar is inclusive, so one more character is summed to reach its right edge.
        const double end = SumWidths(&rangeWidths_, (int64)segment.lastChar + 1);
        const double F = (double)segment.firstLine;
        const double E = (double)segment.lastLine;
        const bool outlineOnly = !fill;

        beginPath();
        moveTo(X + start, top(F));
        if (oneLine) {
            lineTo(X + end, top(F));
        } else {
            lineTo(rightEdge, top(F));
            // Steps back from the right edge only when characters follow the last one selected on
            // that line.
            if ((uint64)segment.lastChar + 1 < lastText->count) {
                lineTo(rightEdge, top(E));
                lineTo(X + end, top(E));
            }
        }
        // Adjacent segments read as one outline: no right edge before the
        // last segment, no closing left edge after the first.
        if (outlineOnly && i < count - 1)
            moveTo(X + end, bottom(E));
        else
            lineTo(X + end, bottom(E));
        if (!oneLine) {
            lineTo(X, bottom(E));
            if (start > 0) {
                lineTo(X, bottom(F));
                lineTo(X + start, bottom(F));
            }
        } else {
            lineTo(X + start, bottom(E));
        }
        if (!(outlineOnly && i > 0)) lineTo(X + start, top(F));
        if (fill) {
            closePath();
            // A segment marked as not complete takes the pending colour whatever fill the caller
            // passed, search highlight included.
            fillPath(segment.complete ? *fill : pending_);
        }
        if (stroke) strokePath(*stroke);
    }
    // The segment texts are released here, after the drawing that reads them. A return added to
    // the loop above would have to release them as well.
    for (int32 i = 0; i < count; i++) {
        DynamicArrayRelease(&segments[i].firstText);
        DynamicArrayRelease(&segments[i].lastText);
    }
}

// Outlines and fills of the results that reach into the visible range, in
// the colours of their structures and elements, in the hex column only. The
// walk starts at the result at or covering the first visible byte.
void HexEditorCore::drawResults(BYTEARRAYRANGE visible, double y0)
{
    static const RGBCOLOR WHITE = {1.0f, 1.0f, 1.0f};
    int32 index = 0;
    int32 count = 0;
    // The lookup takes a position in bits, so byte 32 is passed as 256. The starts and lengths
    // read below are compared and drawn as bytes.
    RC rc = ResultsQueryResultByPosition(results_, (int64)visible.position * 8, nullptr, &index, nullptr);
    if (rc == RC_SUCCESS) rc = ResultsQueryResultCount(results_, &count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    const int64 visibleEnd = (int64)(visible.position + visible.length);
    for (; index < count; index++) {
        HPARSINGRESULT result = nullptr;
        int64 start = 0;
        int64 length = 0;
        RESULT_TYPE type = RESULT_STRUCTURE_START_TYPE;
        rc = ResultsQueryResultByIndex(results_, index, &result);
        if (rc == RC_SUCCESS) rc = ResultQueryStart(result, &start);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        // Ending the walk here relies on the results being ordered by their start.
        if (start >= visibleEnd) break;
        rc = ResultQueryLength(result, &length);
        if (rc == RC_SUCCESS) rc = ResultQueryType(result, &type);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        const RGBCOLOR *stroke = nullptr;
        const RGBCOLOR *fill = nullptr;
        double margin;
        if (type == RESULT_STRUCTURE_START_TYPE || type == RESULT_STRUCTURE_END_TYPE) {
            HSTRUCTURE structure = nullptr;
            rc = ResultQueryStructure(result, &structure, nullptr);
            if (rc == RC_SUCCESS) rc = StructureQueryStrokeColor(structure, &stroke);
            if (rc == RC_SUCCESS) rc = StructureQueryFillColor(structure, &fill);
            // Structures are outlined without a margin and elements with a margin of 1, so an
            // element's outline stays inside that of a structure covering the same bytes.
            margin = 0;
        } else if (type == RESULT_STRUCTURE_ELEMENT_TYPE) {
            STRUCTURE_ELEMENT *element = nullptr;
            rc = ResultQueryStructureElement(result, &element, nullptr, nullptr);
            if (rc == RC_SUCCESS) rc = StructureElementQueryStrokeColor(element, &stroke);
            if (rc == RC_SUCCESS) rc = StructureElementQueryFillColor(element, &fill);
            margin = 1;
        } else {
            continue;
        }
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        // White is the colour of "no fill".
        if (fill && fill->red == WHITE.red && fill->green == WHITE.green && fill->blue == WHITE.blue) fill = nullptr;
        if (!stroke && !fill) continue;
        // Checked before the casts below, since a negative start or length would turn into a huge
        // unsigned value.
        if (start < 0 || length <= 0) continue;
        drawHexRange(BYTEARRAYRANGE{(uint64)start, (uint64)length}, stroke, fill, y0, margin);
    }
}

void HexEditorCore::drawSearchHits(BYTEARRAYRANGE visible, double y0, bool textShown)
{
    int32 count = 0;
    RC rc = SortColQueryCount(searchHits_, &count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    if (count == 0) return;
    uint64 start = visible.position;
    int32 index = 0;
    bool found = false;
    // On a miss, index is the place where the key would go. With hits at 10, 50 and 90 and a
    // visible start of 64 it is 2, and the step back below makes the walk begin with the hit at
    // 50.
    rc = SortColFind(searchHits_, &start, nullptr, &index, &found);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    // A hit that begins before the visible start may still reach into it.
    if (!found && index > 0) index--;
    const uint64 visibleEnd = visible.position + visible.length;
    for (; index < count; index++) {
        void *value = nullptr;
        rc = SortColQueryByIndex(searchHits_, index, &value);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        const BYTEARRAYRANGE hit = *(const BYTEARRAYRANGE *)value;
        if (hit.position >= visibleEnd) break;
        // Drops the hit stepped back to when it ends before the visible range.
        if (hit.position + hit.length < visible.position) continue;
        drawHexRange(hit, nullptr, &searchHighlight_, y0, 1);
        if (textShown) drawTextRange(hit, nullptr, &searchHighlight_, y0);
    }
}

// Null means that no background is drawn. Cells that are unset or empty share the colour for bytes
// without a match.
const RGBCOLOR *HexEditorCore::stateColour(LINE_CELL_STATE state) const
{
    switch (state) {
    case CELL_STATE_INVALID: return &invalidCharacter_;
    case CELL_STATE_EQUAL: return &diffEqual_;
    case CELL_STATE_DIFFERENT: return &diffDifferent_;
    case CELL_STATE_INSERTED: return &diffInserted_;
    case CELL_STATE_DELETED: return &diffDeleted_;
    case CELL_STATE_UNSET:
    case CELL_STATE_EMPTY: return &diffNotMatched_;
    default: return nullptr;
    }
}

// Joins neighbouring cells of equal state into runs and fills each run with one rectangle. For the
// states byte, different, different, equal, the second run has i = 1 and j = 3, so it starts 3
// character widths into the column and is 6 wide. line is the absolute line number, which y0 turns
// into a painter position.
void HexEditorCore::drawLineStates(int64 line, double y0, const LINE_DATA *lineData, const DYNAMIC_ARRAY *widths,
                                   bool textShown)
{
    const double y = (double)line * lineHeight_ - y0;
    const double cellLeft = hexStart() - offsetGap_ / 2;
    const int32 *cells = (const int32 *)lineData->cellStates.data;
    const uint64 cellCount = lineData->cellStates.count;
    for (uint64 i = 0; i < cellCount;) {
        uint64 j = i;
        while (j < cellCount && cells[j] == cells[i]) j++;
        const RGBCOLOR *colour = cells[i] == CELL_STATE_BYTE ? nullptr : stateColour(cells[i]);
        if (colour)
            fillRect(HexRect{ceil(cellLeft + 3.0 * i * characterWidth_), y, ceil((j - i) * 3.0 * characterWidth_),
                             lineHeight_},
                     *colour);
        i = j;
    }
    if (!textShown) return;
    const int32 *states = (const int32 *)lineData->textStates.data;
    const uint64 stateCount = lineData->textStates.count;
    const double *advance = (const double *)widths->data;
    const double textLeft = textColumnStart();
    double before = 0;  // widths of the characters before i
    for (uint64 i = 0; i < stateCount;) {
        uint64 j = i;
        double runStart = before;
        while (j < stateCount && states[j] == states[i]) {
            // Advances for uncoloured characters too, because the start of each later run depends
            // on the widths of all characters before it.
            if (j < widths->count) before += advance[j];
            j++;
        }
        const RGBCOLOR *colour = states[i] == CELL_STATE_BYTE ? nullptr : stateColour(states[i]);
        if (colour)
            fillRect(HexRect{ceil(textLeft + runStart), y, ceil((j - i) * characterWidth_), lineHeight_}, *colour);
        i = j;
    }
}

void HexEditorCore::paintHeader(HexRect exposed, double headerHeight)
{
    beginPaint();
    fillRect(HexRect{0, 0, exposed.width, exposed.height}, background_);
    // The blanks carry the header text across the offset column, as it starts at the same left
    // margin as the lines.
    const uint64 blanks = (uint64)offsetColumnCharacters_ + 1;
    const uint64 needed = blanks + 3 * (uint64)bytesPerLine_;
    // The room for the whole header is reserved up front, as the loops below write without
    // checking. With 8 offset characters and 16 bytes per line that is 9 + 48 = 57 units. If it
    // fails, the header shows only its background.
    RC rc = DynamicArrayEnsure(&textBuffer_, needed);
    if (rc != RC_SUCCESS) {
        REPORT_RC(RC_OUT_OF_MEMORY);
    } else {
        uint16 *text = (uint16 *)textBuffer_.data;
        uint64 n = 0;
        for (uint64 i = 0; i < blanks; i++) text[n++] = ' ';
        for (int32 cell = 0; cell < bytesPerLine_; cell++) {
            // Two digits hold the low eight bits of the column number: 26 becomes 1A, and 256
            // starts again at 00.
            text[n++] = (uint16)HEX_DIGITS[(cell >> 4) & 0xF];
            text[n++] = (uint16)HEX_DIGITS[cell & 0xF];
            text[n++] = ' ';
        }
        textBuffer_.count = n;
        // Dividing by 1.3 rather than 2 sets the text below the middle: a header of 26 with
        // characters of 13 puts its top at 10, not 6.5.
        drawText(HexPoint{leftMargin_, (headerHeight - characterHeight_) / 1.3}, &textBuffer_);
    }
    endPaint();
}
