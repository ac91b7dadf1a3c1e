// The selections of one hex view with the main selection, the caret, insert
// mode, the data length and the bytes per line. Every caret move and
// selection change caused by keys and the mouse happens here; the hex
// editor core only maps input to these commands and repaints.
//
// In overwrite mode the caret is a byte (0 .. length - 1) and, once a caret
// command ran on non-empty data, the main selection. In insert mode the
// caret is a gap (0 .. length) and a plain caret move leaves no selection.
// Selections never reach beyond the data.
#ifndef HEXEDITOR_SELECTIONMANAGER_H
#define HEXEDITOR_SELECTIONMANAGER_H

#include <deque>
#include <memory>
#include <vector>

#include "Selection.h"

class SelectionManager
{
public:
    explicit SelectionManager(SelectionObserver *observer);
    ~SelectionManager();
    SelectionManager(const SelectionManager &) = delete;
    SelectionManager &operator=(const SelectionManager &) = delete;

    // Announcements of the list, turned into signals by the Qt layer.
    virtual void selectionCountChanged() = 0;
    virtual void selectionChanged(Selection *selection) = 0;

    Selection *mainSelection() const { return main_; }
    std::vector<Selection *> selections() const { return list_; }
    int selectionCount() const { return (int)list_.size(); }
    // Null for an index outside the list.
    Selection *selectionByIndex(int index) const;
    Selection *firstSelection() const { return list_.empty() ? nullptr : list_.front(); }
    Selection *lastSelection() const { return list_.empty() ? nullptr : list_.back(); }
    // Max of the last selection; 0 without one.
    BYTEARRAYPOS lastSelectionEnd() const;
    // The first selection whose range holds position, or null.
    Selection *selectionAt(BYTEARRAYPOS position) const;
    // Whether a selection touches position .. position + length (a selection
    // starting right at position + length counts).
    bool intersects(BYTEARRAYPOS position, BYTEARRAYLENGTH length) const;
    BYTEARRAYLENGTH totalSelectedLength() const;
    BYTEARRAYPOS caretPosition() const { return caret_; }
    bool insertMode() const { return insertMode_; }
    uint32 bytesPerLine() const { return bytesPerLine_; }
    BYTEARRAYLENGTH dataLength() const { return length_; }
    int dragDirection() const { return dragDirection_; }

    void setInsertMode(bool on) { insertMode_ = on; }
    // Values below 1 count as 1.
    void setBytesPerLine(uint32 bytesPerLine);
    // A shorter length pulls the caret and the selections back into the data.
    void setDataLength(BYTEARRAYLENGTH length);

    // A new selection reporting to the observer, owned by the manager, not yet listed.
    Selection *createSelection();
    // Appends and makes it the main selection (after announcing the count).
    void addSelection(Selection *selection);
    // A one-byte selection at the caret when there is none and the data is not empty.
    void ensureSelection();
    void reduceToFirstSelection();
    // Drops every selection; the caret goes to the main selection's min.
    void clearSelections(bool announce = true);

    // Selection commands.
    bool selectAll();
    void selectPosition(BYTEARRAYPOS position);
    void extendMainSelectionTo(BYTEARRAYPOS position);
    void extendMainSelectionToRange(BYTEARRAYPOS position, BYTEARRAYLENGTH length);

    // Caret commands; true when something changed.
    bool moveCaret(BYTEARRAYPOS position);
    bool moveCaretLeft();
    bool moveCaretRight(int32 step);
    bool moveCaretUp();
    bool moveCaretDown();
    bool controlLeft() { return false; }
    bool controlRight() { return false; }
    bool controlUp() { return false; }
    bool controlDown() { return false; }

    // Extending commands (Shift); true when something changed.
    bool extendLeft();
    bool extendRight();
    bool extendUp();
    bool extendDown();
    bool extendToStart();
    bool extendToEnd();
    bool extendToLineStart();
    bool extendToLineEnd();

    // Mouse: the byte (or gap) under the pointer and its length, 1 for one byte.
    void clickAt(BYTEARRAYPOS position, BYTEARRAYLENGTH length, bool extend);
    void dragTo(BYTEARRAYPOS position, BYTEARRAYLENGTH length);

private:
    BYTEARRAYPOS lineStart(BYTEARRAYPOS position) const;
    BYTEARRAYPOS lineEnd(BYTEARRAYPOS position) const;
    BYTEARRAYPOS clampToData(BYTEARRAYPOS position) const;
    BYTEARRAYPOS positionOneLineDown() const;
    void reportCaret(Selection *selection);
    void retire(Selection *selection);

    // Every selection created and not yet freed. Selections that left the
    // list wait in retired_ so that pointers still travelling in the
    // notifications of the current operation stay valid.
    std::vector<std::unique_ptr<Selection>> owned_;
    std::vector<Selection *> list_;
    std::deque<Selection *> retired_;
    Selection *main_ = nullptr;
    BYTEARRAYLENGTH length_ = 0;
    uint32 bytesPerLine_ = 1;
    BYTEARRAYPOS caret_ = 0;
    bool insertMode_ = false;
    int dragDirection_ = 0;  // 0 none, 1 backward, 2 forward
    SelectionObserver *observer_;
};

#endif
