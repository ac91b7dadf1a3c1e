/*
 * Holds one inclusive byte range as two loose ends, either of which may be the lower, and asks the
 * observer to scroll and refresh as they move. The bound setters forward to setAnchor or setEnd,
 * whichever currently holds that bound.
 */
#include "Selection.h"

bool Selection::setRange(BYTEARRAYPOS anchor, BYTEARRAYPOS end, bool show, bool announce)
{
    if (anchor == anchor_ && end == end_ && valid_) return false;
    BYTEARRAYPOS oldMin = min();
    BYTEARRAYPOS oldMax = max();
    anchor_ = anchor;
    end_ = end;
    if (show) {
        bool minMoved = min() != oldMin;
        bool maxMoved = max() != oldMax;
        // A single moved bound is scrolled into view; if both or neither moved, the anchor is.
        if (minMoved && !maxMoved)
            observer_->ensurePositionVisible(min());
        else if (maxMoved && !minMoved)
            observer_->ensurePositionVisible(max());
        else
            observer_->ensurePositionVisible(anchor);
    }
    if (announce) observer_->selectionContentChanged(this);
    valid_ = true;
    return true;
}

void Selection::setAnchor(BYTEARRAYPOS position, bool show, bool announce)
{
    if (position == anchor_ && valid_) return;
    anchor_ = position;
    if (show) observer_->ensurePositionVisible(position);
    if (announce) observer_->selectionContentChanged(this);
}

void Selection::setEnd(BYTEARRAYPOS position, bool show, bool announce)
{
    if (position == end_ && valid_) return;
    BYTEARRAYPOS oldMin = min();
    BYTEARRAYPOS oldMax = max();
    end_ = position;
    if (show) {
        if (max() != oldMax) observer_->ensurePositionVisible(max());
        if (min() != oldMin) observer_->ensurePositionVisible(min());
    }
    if (announce) observer_->selectionContentChanged(this);
    valid_ = true;
}

void Selection::setMin(BYTEARRAYPOS position)
{
    // extendLeft passes min() - 1, which wraps at byte 0 and reads as -1 here, so the selection
    // stays put.
    if ((int64)position < 0) return;
    if (end_ >= anchor_)
        setAnchor(position, true, true);
    else
        setEnd(position, true, true);
}

void Selection::setMax(BYTEARRAYPOS position, bool show, bool announce)
{
    if (!observer_->acceptsPosition(position)) return;
    if (end_ >= anchor_)
        setEnd(position, show, announce);
    else
        setAnchor(position, show, announce);
}

void Selection::setLength(int64 length)
{
    if (length <= 0) return;
    // Both ends count: from byte 16, a length of 4 puts the upper bound at 19.
    setMax(min() + (BYTEARRAYLENGTH)length - 1);
}
