// One selected byte range of a hex view and the observer that hears about
// it. Both ends are included, so a selection always covers at least one
// byte. No toolkit types: the Qt layer derives from these.
#ifndef HEXEDITOR_SELECTION_H
#define HEXEDITOR_SELECTION_H

#include "bytearray.h"

class Selection;

// Implemented by the hex editor core; every call comes from the GUI thread.
class SelectionObserver
{
public:
    // The caret, or the main selection's end, is now at position.
    virtual void caretMoved(BYTEARRAYPOS position) = 0;
    virtual void insertCaretMoved(BYTEARRAYPOS position) = 0;
    virtual void selectionGrew() = 0;
    // A first selection was made at the caret.
    virtual void selectionCreated() = 0;
    // Scroll so that the line holding position is visible.
    virtual void ensurePositionVisible(BYTEARRAYPOS position) = 0;
    // Whether position may become a selection's upper bound.
    virtual bool acceptsPosition(BYTEARRAYPOS position) = 0;
    virtual void selectionContentChanged(Selection *selection) = 0;

protected:
    ~SelectionObserver() = default;
};

class Selection
{
public:
    explicit Selection(SelectionObserver *observer) : observer_(observer) {}

    BYTEARRAYPOS anchor() const { return anchor_; }
    BYTEARRAYPOS end() const { return end_; }
    BYTEARRAYPOS min() const { return anchor_ < end_ ? anchor_ : end_; }
    BYTEARRAYPOS max() const { return anchor_ < end_ ? end_ : anchor_; }
    BYTEARRAYLENGTH length() const { return max() - min() + 1; }
    // (min + max) / 2, computed without overflow.
    BYTEARRAYPOS middle() const { return min() + (max() - min()) / 2; }
    bool isValid() const { return valid_; }

    // Store one end without any notification (for the manager only).
    void storeAnchor(BYTEARRAYPOS position) { anchor_ = position; }
    void storeEnd(BYTEARRAYPOS position) { end_ = position; }

    // False when the range is already (anchor, end) on a valid selection.
    // show asks the observer to scroll to the moved bound; announce reports
    // the new content.
    bool setRange(BYTEARRAYPOS anchor, BYTEARRAYPOS end, bool show, bool announce);
    void setAnchor(BYTEARRAYPOS position, bool show, bool announce);
    void setEnd(BYTEARRAYPOS position, bool show, bool announce);
    // Moves the lower bound; a position that is negative read as signed is ignored.
    void setMin(BYTEARRAYPOS position);
    // Moves the upper bound when the observer accepts the position.
    void setMax(BYTEARRAYPOS position, bool show = true, bool announce = true);
    // Sets the upper bound to min + length - 1; ignored for length <= 0.
    void setLength(int64 length);

private:
    BYTEARRAYPOS anchor_ = 0;
    BYTEARRAYPOS end_ = 0;
    bool valid_ = false;
    SelectionObserver *observer_;
};

#endif
