// The toolkit-free heart of the hex view: the pixel layout of the offset,
// hex and text columns, scrolling, hit-testing, the caret, keys, mouse and
// byte editing, and painting. It draws only through its own abstract
// operations (a drawing layer implements them with a painter) and keeps its
// selections in a SelectionManager that reports back to it.
//
// Geometry is in pixels as doubles. Content coordinates count from the top
// of the first display line, view coordinates from the top of the view; the
// scroll position is the content y shown at the view's top.
//
// Engine failures are written to the trace and end the operation at that
// point; no operation reports a code to its caller. GUI thread only.
#ifndef HEXEDITOR_HEXEDITORCORE_H
#define HEXEDITOR_HEXEDITORCORE_H

#include <string>

#include "kortypes.h"
#include "array.h"
#include "bytearray.h"
#include "kogrammar.h"
#include "lineproducer.h"
#include "results.h"
#include "sortcol.h"
#include "strutil.h"

#include "Selection.h"
#include "SelectionManager.h"

struct HexPoint {
    double x;
    double y;
};

struct HexRect {
    double x;
    double y;
    double width;
    double height;
};

class HexEditorCore : public SelectionObserver
{
public:
    explicit HexEditorCore(SelectionManager *selectionManager);
    ~HexEditorCore();
    HexEditorCore(const HexEditorCore &) = delete;
    HexEditorCore &operator=(const HexEditorCore &) = delete;

    // SelectionObserver; ensurePositionVisible is the drawing layer's.
    void caretMoved(BYTEARRAYPOS position) override;
    void insertCaretMoved(BYTEARRAYPOS position) override;
    void selectionGrew() override;
    void selectionCreated() override;
    bool acceptsPosition(BYTEARRAYPOS position) override;
    void selectionContentChanged(Selection *selection) override;

    // The drawing and widget interface, implemented by the drawing layer.
    virtual void selectionChanged(Selection *selection) = 0;
    virtual void linePropertiesChanged() = 0;
    virtual double viewHeight() = 0;
    virtual void setMinimumViewWidth(int width) = 0;
    virtual void setVerticalRange(uint64 contentHeight) = 0;
    virtual void setVerticalPosition(uint64 position) = 0;
    virtual int maximumCoordinate() = 0;
    virtual void requestRepaint() = 0;
    virtual void beginPaint() = 0;
    virtual void endPaint() = 0;
    virtual void translate(HexPoint offset) = 0;
    virtual void fillRect(HexRect rect, RGBCOLOR colour) = 0;
    virtual void beginPath() = 0;
    virtual void closePath() = 0;
    virtual void strokePath(RGBCOLOR colour) = 0;
    virtual void fillPath(RGBCOLOR colour) = 0;
    virtual void moveTo(double x, double y) = 0;
    virtual void lineTo(double x, double y) = 0;
    virtual void setPenColour(RGBCOLOR colour) = 0;
    // Draws the characters with the line's top-left corner at point.
    virtual void drawText(HexPoint point, const DYNAMIC_ARRAY *text) = 0;
    // One advance width (double) per character of text into widths, grown as needed.
    virtual void measureGlyphWidths(const DYNAMIC_ARRAY *text, DYNAMIC_ARRAY *widths) = 0;
    virtual void controlUpKey() = 0;
    virtual void controlDownKey() = 0;
    virtual void startCaretTimer() = 0;
    virtual void stopCaretTimer() = 0;
    virtual void caretStateChanged() = 0;
    virtual void beep() = 0;

    // Engine objects (retained while held).
    void setByteArray(HBYTEARRAY array);
    void setLineProducer(HLINEPRODUCER producer);
    // The producer in use (borrowed), or null.
    HLINEPRODUCER lineProducer() const { return lineProducer_; }
    // Parsing results whose structures and elements colour the hex column;
    // while results are set the text column shows only with
    // setDisplayTextWithResults(true).
    void setResults(HPARSINGRESULTS results);
    // The grammar the results came from; taken (and the previous one
    // released) only while results are set, else none is held.
    void setGrammar(HGRAMMAR grammar);
    // Search hits: BYTEARRAYRANGE values ordered by position (keys compare positions).
    void setSearchResults(HSORTCOL hits);

    // Settings; each repaints.
    void setEncodingName(const char *encodingName);
    void setDisplayPrefix(bool displayPrefix);
    void setLineNumberFormat(LINE_NUMBER_FORMAT format);
    void setDisplayTextWithResults(bool show);
    void setHighlightInvalidBytes(bool highlight);
    void setBytesPerColumn(int bytesPerColumn);
    void setBytesPerLine(int bytesPerLine);
    void setBytesPerLineFixed(bool fixed);
    void setManagesBytesPerLine(bool manages) { managesBytesPerLine_ = manages; }
    void fitBytesPerLine();
    void setMainSelectionFillColor(RGBCOLOR c) { setColour(mainSelectionFill_, c); }
    void setMainSelectionStrokeColor(RGBCOLOR c) { setColour(mainSelectionStroke_, c); }
    void setSecondarySelectionFillColor(RGBCOLOR c) { setColour(secondarySelectionFill_, c); }
    void setSecondarySelectionStrokeColor(RGBCOLOR c) { setColour(secondarySelectionStroke_, c); }
    void setTextColor(RGBCOLOR c) { setColour(text_, c); }
    void setLineColor(RGBCOLOR c) { setColour(line_, c); }
    void setLineOffsetColor(RGBCOLOR c) { setColour(lineOffset_, c); }
    void setBackgroundColor(RGBCOLOR c) { setColour(background_, c); }
    void setSearchHighlightColor(RGBCOLOR c) { setColour(searchHighlight_, c); }
    void setInvalidCharacterColor(RGBCOLOR c) { setColour(invalidCharacter_, c); }
    void setDiffEqualColor(RGBCOLOR c) { setColour(diffEqual_, c); }
    void setDiffDifferentColor(RGBCOLOR c) { setColour(diffDifferent_, c); }
    void setDiffInsertedColor(RGBCOLOR c) { setColour(diffInserted_, c); }
    void setDiffDeletedColor(RGBCOLOR c) { setColour(diffDeleted_, c); }
    void setDiffNotMatchedColor(RGBCOLOR c) { setColour(diffNotMatched_, c); }

    // Font metrics, in the order width, height, line spacing.
    void setCharacterWidth(double width);
    void setCharacterHeight(double height);
    void setLineSpacing(double spacing);

    // Geometry queries.
    double lineHeight() const { return lineHeight_; }
    uint64 verticalPosition() const { return scrollPosition_; }
    uint64 contentHeight() const { return contentHeight_; }
    LINE_NUMBER_FORMAT lineNumberFormat() const { return lineNumberFormat_; }
    bool isBytesPerLineFixed() const { return bytesPerLineFixed_; }
    int bytesPerLine() const { return bytesPerLine_; }
    BYTEARRAYLENGTH dataLength() const { return dataLength_; }
    // The producer's bytes per line; 1 without one or when the query fails.
    int lineProducerBytesPerLine();
    int fittingBytesPerLine() const;
    int minimumWidth() const;
    bool isTextColumnShown() const;
    bool isInLineOffsetColumn(HexPoint point) const;
    // The byte (or with insert, the gap) under a view point and its length.
    void positionAt(HexPoint point, bool insert, BYTEARRAYPOS *position, BYTEARRAYLENGTH *length);

    void setHasFocus(bool focus) { hasFocus_ = focus; }

    // View.
    void resize(double width);
    void scrollTo(int64 value, bool relative);
    void scrollLineDown();
    void scrollLineUp();
    void scrollPageDown();
    void scrollPageUp();
    void scrollToTop();
    void scrollToBottom();
    void paint(HexRect exposed);
    void paintHeader(HexRect exposed, double headerHeight);

    // Keys.
    void keyLeft();
    void keyRight();
    void keyUp();
    void keyDown();
    void keyShiftLeft();
    void keyShiftRight();
    void keyShiftUp();
    void keyShiftDown();
    void keyControlLeft();
    void keyControlRight();
    void keyControlUp();
    void keyControlDown();
    void keyControlShiftLeft();
    void keyControlShiftRight();
    void keyControlShiftUp();
    void keyControlShiftDown();
    void keySelectAll();
    void backspace();
    void deleteForward();
    void toggleColumn();
    void toggleInsertMode();

    // Text: committed text is written; input-method pre-edit text is only
    // shown (the composition state colours the selection).
    void typeText(HSTRING text);
    void composeText(HSTRING preedit);
    void endComposition();
    void cancelNibbleEntry() { nibblePending_ = false; }

    // Mouse, in view coordinates.
    void mousePress(HexPoint point, bool extend);
    void mouseRelease(HexPoint point);
    void mouseDrag(HexPoint point);

    // Caret.
    bool isCaretInTextColumn() const { return textColumnFocus_; }
    bool isComposing() const { return composing_; }
    bool isNibblePending() const { return nibblePending_; }
    HexRect caretRect() const;
    void updateCaretRect();
    void setCaretShown(bool shown);
    void toggleCaretShown() { setCaretShown(!caretShown_); }

protected:
    SelectionManager *selectionManager_;

    // Colours, in this order: caret, line offset column, background, line
    // stripes, text, selections, pending, search, invalid, comparison.
    RGBCOLOR caret_{0, 0, 0};
    RGBCOLOR lineOffset_{1.0f, 0.5f, 0.8f};
    RGBCOLOR background_{0.8f, 0.8f, 0.8f};
    RGBCOLOR line_{0.7f, 0.7f, 0.7f};
    RGBCOLOR text_{0, 0, 0};
    RGBCOLOR mainSelectionStroke_{0, 0, 0.7f};
    RGBCOLOR mainSelectionFill_{0, 0, 0.7f};
    RGBCOLOR secondarySelectionStroke_{0, 0, 0.2f};
    RGBCOLOR secondarySelectionFill_{0, 0, 0.6f};
    RGBCOLOR pending_{1.0f, 0.85f, 0.4f};
    RGBCOLOR searchHighlight_{1.0f, 1.0f, 0};
    RGBCOLOR invalidCharacter_{1.0f, 0.6f, 0.6f};
    RGBCOLOR diffEqual_{0.8f, 0.8f, 0.8f};
    RGBCOLOR diffDifferent_{1.0f, 0.6f, 0.6f};
    RGBCOLOR diffInserted_{0.6f, 1.0f, 0.6f};
    RGBCOLOR diffDeleted_{0.6f, 0.6f, 1.0f};
    RGBCOLOR diffNotMatched_{0.9f, 0.9f, 0.9f};

private:
    void setColour(RGBCOLOR &field, RGBCOLOR colour);
    void updateOffsetColumn();
    void updateHexAndTextWidths();
    void updateContentHeight();
    void updateDataLength();
    void detachLineProducer();
    void textColumnVisibilityChanged();
    double hexStart() const { return leftMargin_ + offsetColumnWidth_ + offsetGap_; }
    double textColumnStart() const { return hexStart() + hexColumnWidth_ + textGap_; }

    static RC byteArrayChanged(HBYTEARRAY array, void *userData, bool before, BYTEARRAY_CHANGE change,
                               BYTEARRAY_OPERATION operation, const BYTEARRAYRANGE *range);
    static RC lineProducerChanged(HLINEPRODUCER producer, void *userData, LINEPRODUCER_CHANGE kind);

    // Editing.
    void finishCaretCommand(bool repaint);
    void deleteSelectedBytes();
    BYTEARRAYRANGE selectedRange() const;
    void insertNibble(uint8 value);
    void replaceWithNibble(uint8 value);
    bool encodeText(HSTRING text, const char **bytes, size_t *count);
    void insertText(HSTRING text);
    void replaceWithText(HSTRING text);
    bool startEditing(BYTEARRAY_CHANGE change, BYTEARRAYRANGE range);
    void endEditing();
    void syncDataLength();
    bool isTyping() const;
    void selectColumnAt(HexPoint point);
    void removeBytes(bool forward);
    bool overwriteBytes(const uint8 *bytes, BYTEARRAYLENGTH count, BYTEARRAYPOS *start);

    // Painting.
    void drawHexRange(BYTEARRAYRANGE range, const RGBCOLOR *stroke, const RGBCOLOR *fill, double y0, double margin);
    void drawTextRange(BYTEARRAYRANGE range, const RGBCOLOR *stroke, const RGBCOLOR *fill, double y0);
    void drawResults(BYTEARRAYRANGE visible, double y0);
    void drawSearchHits(BYTEARRAYRANGE visible, double y0, bool textShown);
    void drawLineStates(int64 line, double y0, const LINE_DATA *lineData, const DYNAMIC_ARRAY *widths,
                        bool textShown);
    void drawSelections(BYTEARRAYRANGE visible, double y0, bool outline);
    const RGBCOLOR *stateColour(LINE_CELL_STATE state) const;

    double viewWidth_ = 0;
    uint64 scrollPosition_ = 0;
    uint64 contentHeight_ = 0;
    int32 bytesPerLine_ = 8;
    bool bytesPerLineFixed_ = true;
    bool managesBytesPerLine_ = true;
    uint64 visibleLineCount_ = 0;
    double characterHeight_ = 10.0;
    double lineHeight_ = 11.0;
    int32 textTop_ = 0;
    int32 offsetColumnCharacters_ = 0;
    double leftMargin_ = 0;
    double offsetColumnWidth_ = 0;
    double offsetGap_ = 0;
    double hexColumnWidth_ = 0;
    double textGap_ = 0;
    double textColumnWidth_ = 0;
    double characterWidth_ = 0;
    double lineMargin_ = 1.0;
    LINE_NUMBER_FORMAT lineNumberFormat_ = LINE_NUMBER_FORMAT_HEXADECIMAL;
    bool caretShown_ = false;
    HexRect caretRect_{0, 0, 0, 0};
    bool textColumnFocus_ = false;
    bool composing_ = false;
    bool nibblePending_ = false;
    uint8 pendingNibble_ = 0;
    bool displayPrefix_ = true;
    bool showTextWithResults_ = true;
    bool highlightInvalidBytes_ = false;
    bool hasFocus_ = false;
    int32 bytesPerColumn_ = 1;
    HSTRINGFACTORY stringFactory_ = nullptr;
    std::string encodingName_ = STRING_ENCODING_LATIN1;
    const char *encoding_ = STRING_ENCODING_LATIN1;  // the factory's copy of the name
    int32 encodingType_ = 0;
    HBYTEARRAY byteArray_ = nullptr;
    HBYTEVIEW byteView_ = nullptr;
    HLINEPRODUCER lineProducer_ = nullptr;
    BYTEARRAYLENGTH dataLength_ = 0;
    HPARSINGRESULTS results_ = nullptr;
    HGRAMMAR grammar_ = nullptr;
    HSORTCOL searchHits_ = nullptr;
    DYNAMIC_ARRAY textBuffer_;  // header text, uint16 units
    DYNAMIC_ARRAY widths_;       // glyph widths of the lines of a paint pass
    DYNAMIC_ARRAY rangeWidths_;  // glyph widths of range segments
};

#endif
