/*
 * Keeps the caret and the selections of a hex view and turns clicks, drags and cursor steps into
 * range changes, which reach the observer through Selection or directly. In overwrite mode a caret
 * move leaves one selected byte under the caret; in insert mode it drops the selections, and the
 * caret is the gap before the byte of that number. Commands mostly act on main_, which can be
 * null. dragDirection_ carries the moving side from one extension to the next: 1 for the lower
 * bound, 2 for the upper, 0 for undecided.
 */
#include "SelectionManager.h"

#include <algorithm>

// Retired selections kept alive; far more than one operation retires.
static const size_t RETIRED_KEPT = 16;

SelectionManager::SelectionManager(SelectionObserver *observer) : observer_(observer) {}

SelectionManager::~SelectionManager() = default;

Selection *SelectionManager::selectionByIndex(int index) const
{
    if (index < 0 || index >= (int)list_.size()) return nullptr;
    return list_[index];
}

BYTEARRAYPOS SelectionManager::lastSelectionEnd() const
{
    return list_.empty() ? 0 : list_.back()->max();
}

Selection *SelectionManager::selectionAt(BYTEARRAYPOS position) const
{
    for (Selection *selection : list_)
        if (selection->min() <= position && position <= selection->max()) return selection;
    return nullptr;
}

bool SelectionManager::intersects(BYTEARRAYPOS position, BYTEARRAYLENGTH length) const
{
    for (Selection *selection : list_)
        if (selection->min() <= position + length && selection->max() >= position) return true;
    return false;
}

BYTEARRAYLENGTH SelectionManager::totalSelectedLength() const
{
    BYTEARRAYLENGTH total = 0;
    for (Selection *selection : list_) total += selection->length();
    return total;
}

void SelectionManager::setBytesPerLine(uint32 bytesPerLine)
{
    // At least 1, because lineStart and the step down a line divide by it.
    bytesPerLine_ = bytesPerLine < 1 ? 1 : bytesPerLine;
}

void SelectionManager::setDataLength(BYTEARRAYLENGTH length)
{
    bool shrinks = length < length_;
    length_ = length;
    if (!shrinks) return;
    if (length == 0) {
        // This sets caret_ to the start of the main selection, so the caret clamp below has to
        // come after it.
        clearSelections(true);
    } else {
        for (Selection *selection : list_) {
            if (selection->max() < length) continue;
            // Cut to 10 bytes, a selection 8..20 becomes 8..9, and one at 12..20 collapses to 9..9
            // instead of being removed.
            selection->storeAnchor(std::min(selection->anchor(), length - 1));
            selection->storeEnd(std::min(selection->end(), length - 1));
            observer_->selectionContentChanged(selection);
        }
    }
    // The insert caret may stand on the gap after the last byte, the
    // overwrite caret only on a byte.
    BYTEARRAYPOS last = insertMode_ || length == 0 ? length : length - 1;
    if (caret_ > last) {
        caret_ = last;
        observer_->caretMoved(caret_);
    }
}

Selection *SelectionManager::createSelection()
{
    owned_.push_back(std::make_unique<Selection>(observer_));
    return owned_.back().get();
}

void SelectionManager::addSelection(Selection *selection)
{
    list_.push_back(selection);
    selectionCountChanged();
    main_ = selection;
}

// Delays the deletion so that pointers to a dropped selection stay usable for a while: it is freed
// by the 16th retirement after its own. Only owned_ owns the objects.
void SelectionManager::retire(Selection *selection)
{
    retired_.push_back(selection);
    while (retired_.size() > RETIRED_KEPT) {
        Selection *oldest = retired_.front();
        retired_.pop_front();
        auto it = std::find_if(owned_.begin(), owned_.end(),
                               [oldest](const std::unique_ptr<Selection> &s) { return s.get() == oldest; });
        if (it != owned_.end()) owned_.erase(it);
    }
}

// Makes a selection at the caret if the list is empty. Without data it makes none, so callers test
// main_ afterwards.
void SelectionManager::ensureSelection()
{
    if (!list_.empty() || length_ == 0) return;
    Selection *selection = createSelection();
    addSelection(selection);
    BYTEARRAYPOS position = caret_;
    if (position >= length_) {
        // The gap after the last byte selects the last byte; an overwrite
        // caret there moves onto it.
        position = length_ - 1;
        if (!insertMode_) caret_ = position;
    }
    // The new selection is not valid yet, so setRange announces it even when the range is 0..0.
    selection->setRange(position, position, true, true);
    observer_->selectionCreated();
    reportCaret(selection);
    // addSelection reported the count while the range was still unset; this call follows once it
    // is in place.
    selectionCountChanged();
}

void SelectionManager::reduceToFirstSelection()
{
    if (list_.empty()) {
        ensureSelection();
        return;
    }
    if (list_.size() == 1) return;
    // The first selection survives, even when another one was the main selection.
    for (size_t i = 1; i < list_.size(); i++) retire(list_[i]);
    list_.resize(1);
    main_ = list_.front();
}

void SelectionManager::clearSelections(bool announce)
{
    // The caret falls back to the start of the main selection, read before retire() can free that
    // object.
    if (main_) caret_ = main_->min();
    bool hadSelections = !list_.empty();
    for (Selection *selection : list_) retire(selection);
    list_.clear();
    if (hadSelections && announce) selectionCountChanged();
    main_ = nullptr;
}

// Returns false when there is nothing to select or all bytes are selected already; in the second
// case any further selections have still been dropped.
bool SelectionManager::selectAll()
{
    dragDirection_ = 0;
    reduceToFirstSelection();
    if (!main_) return false;
    if (main_->min() == 0 && main_->max() == length_ - 1) return false;
    main_->setRange(0, length_ - 1, true, true);
    reportCaret(main_);
    return true;
}

void SelectionManager::selectPosition(BYTEARRAYPOS position)
{
    ensureSelection();
    if (!main_) return;
    // moveCaret stores caret_ first, so a selection just made by ensureSelection already stands
    // here and setRange returns early.
    main_->setRange(position, position, true, true);
    reportCaret(main_);
}

void SelectionManager::extendMainSelectionTo(BYTEARRAYPOS position)
{
    if (!main_) return;
    if (position < main_->middle()) {
        main_->storeAnchor(main_->max());
        dragDirection_ = 1;
        main_->setEnd(position, true, true);
    } else {
        main_->storeAnchor(main_->min());
        dragDirection_ = 2;
        main_->setEnd(clampToData(position), true, true);
    }
}

void SelectionManager::extendMainSelectionToRange(BYTEARRAYPOS position, BYTEARRAYLENGTH length)
{
    if (!main_) return;
    // Going up, the last byte of the item is the target, so that it is covered whole: with 0..9
    // selected, an item of 4 bytes at 16 extends to 19.
    BYTEARRAYPOS target = position >= main_->middle() && length != 0 ? position + length - 1 : position;
    extendMainSelectionTo(target);
}

BYTEARRAYPOS SelectionManager::lineStart(BYTEARRAYPOS position) const
{
    return position - position % bytesPerLine_;
}

BYTEARRAYPOS SelectionManager::lineEnd(BYTEARRAYPOS position) const
{
    if (length_ == 0) return 0;
    // The last line may be short: with 40 bytes and 16 per line, position 35 gives 39, not 47.
    return std::min(lineStart(position) + bytesPerLine_ - 1, length_ - 1);
}

BYTEARRAYPOS SelectionManager::clampToData(BYTEARRAYPOS position) const
{
    if (position < length_) return position;
    return length_ == 0 ? 0 : length_ - 1;
}

BYTEARRAYPOS SelectionManager::positionOneLineDown() const
{
    BYTEARRAYPOS column, line;
    if (insertMode_ || !main_) {
        column = caret_ % bytesPerLine_;
        line = caret_ / bytesPerLine_;
    } else {
        column = main_->min() % bytesPerLine_;
        line = main_->max() / bytesPerLine_;
    }
    BYTEARRAYPOS position = (line + 1) * bytesPerLine_ + column;
    BYTEARRAYPOS last = insertMode_ ? length_ : clampToData(length_);
    return std::min(position, last);
}

void SelectionManager::reportCaret(Selection *selection)
{
    observer_->caretMoved(selection->end());
}

// Every caret step ends here. The result is true in insert mode regardless of movement; in
// overwrite mode it is true if several bytes or selections collapsed or the caret moved.
bool SelectionManager::moveCaret(BYTEARRAYPOS position)
{
    dragDirection_ = 0;
    BYTEARRAYLENGTH total = totalSelectedLength();
    bool changed;
    if (insertMode_ || list_.size() > 1) {
        clearSelections(true);
        changed = true;
    } else {
        changed = total > 1;
    }
    if (insertMode_)
        position = std::min(position, length_);
    else
        position = clampToData(position);
    if (position != caret_) {
        caret_ = position;
        changed = true;
    }
    if (!insertMode_) selectPosition(position);
    if (changed) {
        if (insertMode_) observer_->insertCaretMoved(position);
        observer_->ensurePositionVisible(position);
    }
    // Sent even if nothing changed, unlike the scrolling above.
    observer_->caretMoved(position);
    return changed;
}

bool SelectionManager::moveCaretLeft()
{
    dragDirection_ = 0;
    if (!main_) {
        if (caret_ == 0) return false;
        return moveCaret(caret_ - 1);
    }
    if (main_->min() == 0 && main_->max() == 0) return false;
    // A longer selection first collapses to its lower end: 5..9 goes to 5, and the next step to 4.
    // In insert mode 5 is the gap before the selection.
    if (main_->length() > 1 || insertMode_) return moveCaret(main_->min());
    return moveCaret(main_->min() - 1);
}

bool SelectionManager::moveCaretRight(int32 step)
{
    dragDirection_ = 0;
    if (!main_) {
        // Stops at 0 where a negative step would wrap the unsigned position. The step counts only
        // while there is no main selection.
        if (step < 0 && (BYTEARRAYPOS)(-(int64)step) > caret_) return moveCaret(0);
        return moveCaret(caret_ + step);
    }
    if (main_->min() == length_ - 1 && main_->max() == length_ - 1) return false;
    if (!insertMode_ && main_->length() > 1) return moveCaret(main_->max());
    return moveCaret(main_->max() + 1);
}

bool SelectionManager::moveCaretUp()
{
    dragDirection_ = 0;
    if (!main_) {
        if (caret_ < bytesPerLine_) return false;
        return moveCaret(caret_ - bytesPerLine_);
    }
    if (main_->min() < bytesPerLine_) return false;
    return moveCaret(main_->min() - bytesPerLine_);
}

bool SelectionManager::moveCaretDown()
{
    dragDirection_ = 0;
    BYTEARRAYPOS position = positionOneLineDown();
    // Only the last byte maps to itself. Elsewhere in the last line the clamp moves the caret to
    // the end: with 40 bytes and 16 per line, 36 goes to 39.
    if (main_ && position == main_->min() && position == main_->max()) return false;
    return moveCaret(position);
}

bool SelectionManager::extendLeft()
{
    if (length_ == 0) return false;
    if (!main_) {
        // The byte before the gap gets selected: an insert caret at 8 takes byte 7.
        if (insertMode_ && caret_ != 0) caret_--;
        ensureSelection();
        if (!main_) return false;
        if (insertMode_) return true;
    }
    // The side chosen by the first step keeps moving, so reversing shrinks the range: 10..10 grows
    // left to 9..10, and a step right brings back 10..10.
    if (dragDirection_ == 0 || dragDirection_ == 1)
        main_->setMin(main_->min() - 1);
    else
        main_->setMax(main_->max() - 1);
    // With one byte left either side may move next, so the direction is open again.
    if (main_->min() == main_->max())
        dragDirection_ = 0;
    else if (dragDirection_ == 0)
        dragDirection_ = 1;
    reportCaret(main_);
    return true;
}

bool SelectionManager::extendRight()
{
    if (length_ == 0) return false;
    if (!main_) {
        // No byte lies after an insert caret at the end of the data.
        if (insertMode_ && caret_ >= length_) return false;
        ensureSelection();
        if (!main_) return false;
        if (insertMode_) return true;
    }
    if (dragDirection_ == 0 || dragDirection_ == 2)
        main_->setMax(main_->max() + 1);
    else
        main_->setMin(main_->min() + 1);
    if (main_->min() == main_->max()) {
        dragDirection_ = 0;
        if (insertMode_) clearSelections(true);
    } else if (dragDirection_ == 0) {
        dragDirection_ = 2;
    }
    // Clearing in insert mode has reset main_ to null.
    if (main_) reportCaret(main_);
    return true;
}

bool SelectionManager::extendUp()
{
    ensureSelection();
    if (!main_) return false;
    if (dragDirection_ == 0) dragDirection_ = 1;
    BYTEARRAYPOS min = main_->min();
    BYTEARRAYPOS max = main_->max();
    if (dragDirection_ == 1) {
        BYTEARRAYPOS up = min < bytesPerLine_ ? 0 : min - bytesPerLine_;
        main_->setRange(up, max, true, true);
    } else {
        // The upper bound moves up and may cross the lower one. With 16 per line, 10..26 collapses
        // to 10..10, 20..25 flips to 9..20 with the lower bound moving from then on, and 10..40
        // shrinks to 10..24.
        BYTEARRAYLENGTH length = main_->length();
        if (length == (BYTEARRAYLENGTH)bytesPerLine_ + 1) {
            main_->setRange(min, min, true, true);
            dragDirection_ = 0;
        } else if (length < bytesPerLine_) {
            BYTEARRAYPOS up = max < bytesPerLine_ ? 0 : max - bytesPerLine_;
            main_->setRange(up, min, true, true);
            dragDirection_ = 1;
        } else {
            main_->setRange(min, max - bytesPerLine_, true, true);
        }
    }
    reportCaret(main_);
    return true;
}

bool SelectionManager::extendDown()
{
    ensureSelection();
    if (!main_) return false;
    if (dragDirection_ == 0) dragDirection_ = 2;
    BYTEARRAYPOS min = main_->min();
    BYTEARRAYPOS max = main_->max();
    if (dragDirection_ == 2) {
        main_->setRange(min, clampToData(max + bytesPerLine_), true, true);
    } else {
        // Mirror of extendUp: 10..26 collapses to 26..26, 20..25 flips to 25..36, and 10..40
        // shrinks to 26..40, with the flipped end held inside the data.
        BYTEARRAYLENGTH length = main_->length();
        if (length == (BYTEARRAYLENGTH)bytesPerLine_ + 1) {
            main_->setRange(max, max, true, true);
            dragDirection_ = 0;
        } else if (length < bytesPerLine_) {
            main_->setRange(max, clampToData(min + bytesPerLine_), true, true);
            dragDirection_ = 2;
        } else {
            main_->setRange(min + bytesPerLine_, max, true, true);
        }
    }
    reportCaret(main_);
    return true;
}

bool SelectionManager::extendToStart()
{
    ensureSelection();
    if (!main_) return false;
    // Set even if the range already starts at 0, so a following extendRight moves the lower bound.
    dragDirection_ = 1;
    bool changed = main_->min() != 0;
    if (changed) main_->setMin(0);
    reportCaret(main_);
    return changed;
}

bool SelectionManager::extendToEnd()
{
    ensureSelection();
    if (!main_) return false;
    dragDirection_ = 2;
    bool changed = main_->max() < length_ - 1;
    if (changed) main_->setMax(length_ - 1);
    reportCaret(main_);
    return changed;
}

bool SelectionManager::extendToLineStart()
{
    ensureSelection();
    if (!main_) return false;
    // Works on the line of the lower bound and leaves dragDirection_ alone: 35..50 at 16 per line
    // becomes 32..50.
    BYTEARRAYPOS start = lineStart(main_->min());
    bool changed = start != main_->min();
    if (changed) main_->setMin(start);
    reportCaret(main_);
    return changed;
}

bool SelectionManager::extendToLineEnd()
{
    ensureSelection();
    if (!main_) return false;
    // Here the line of the upper bound counts: 35..50 becomes 35..63, or less if the data ends
    // sooner.
    BYTEARRAYPOS end = lineEnd(main_->max());
    bool changed = end != main_->max();
    if (changed) main_->setMax(end);
    reportCaret(main_);
    return changed;
}

void SelectionManager::clickAt(BYTEARRAYPOS position, BYTEARRAYLENGTH length, bool extend)
{
    dragDirection_ = 0;
    if (!extend) {
        if (length <= 1) {
            moveCaret(position);
        } else {
            ensureSelection();
            // An item of several bytes is selected whole: 4 bytes at 8 give 8..11.
            if (main_) main_->setRange(position, clampToData(position + length - 1), true, true);
        }
        return;
    }
    if (insertMode_ && !main_) {
        // Extending to the gap where the caret already stands covers no byte.
        if (position == caret_) {
            observer_->caretMoved(position);
            return;
        }
        ensureSelection();
        if (!main_) return;
        // A click on the gap after the last byte extends to the last byte.
        position = clampToData(position);
        // With the caret at 10, ensureSelection has made 10..10. A click on 4 widens it to 4..10,
        // and setMax then cuts it to 4..9, as byte 10 lies after the gap. A click on 15 carries
        // the anchor past the end, giving 10..15.
        main_->setMin(position);
        if (position + length - 1 < caret_)
            main_->setMax(caret_ - 1);
        else
            main_->setMax(position + length - 1);
        observer_->caretMoved(position);
        return;
    }
    ensureSelection();
    if (!main_) return;
    extendMainSelectionToRange(position, length);
    reportCaret(main_);
    // The clicked position is reported last, so it replaces the selection end as the caret shown.
    observer_->caretMoved(position);
}

void SelectionManager::dragTo(BYTEARRAYPOS position, BYTEARRAYLENGTH length)
{
    if (!main_) {
        if (position == caret_) {
            observer_->caretMoved(position);
            return;
        }
        ensureSelection();
        if (!main_) return;
        // With the gap at 10, a drag to 6 selects 9 down to 6, and a drag to 14 selects 10 to 13:
        // the bytes between the two gaps.
        if (position < caret_) {
            dragDirection_ = 1;
            main_->setRange(caret_ - 1, position, true, true);
        } else {
            dragDirection_ = 2;
            main_->setRange(clampToData(caret_), clampToData(position - 1), true, true);
        }
        reportCaret(main_);
        observer_->caretMoved(position);
        return;
    }
    if (!insertMode_) {
        if (length > 1)
            extendMainSelectionToRange(position, length);
        else
            main_->setEnd(clampToData(position), true, true);
        reportCaret(main_);
        observer_->caretMoved(position);
        return;
    }
    // Insert mode: the anchor is the byte next to the gap where the drag
    // began, on the side the drag goes.
    BYTEARRAYPOS anchor = main_->anchor();
    if (position <= anchor) {
        main_->setEnd(position, true, true);
        // The drag has crossed its starting gap, so the anchor changes sides: begun at gap 10 with
        // anchor 10, a drag back to 7 moves it to 9 and leaves 7..9.
        if (dragDirection_ == 2) {
            dragDirection_ = 1;
            main_->storeAnchor(anchor - 1);
        }
    } else {
        // The gap at position follows byte position - 1, the last one covered.
        main_->setEnd(position - 1, true, true);
        if (dragDirection_ == 1) {
            dragDirection_ = 2;
            main_->storeAnchor(clampToData(anchor + 1));
        }
    }
    // Back at the starting gap nothing is covered, so moveCaret drops the selection; main_ is null
    // after that.
    if (position == caret_) moveCaret(position);
    if (main_) reportCaret(main_);
    observer_->caretMoved(position);
}
