/*
 * Presents one engine structure as a node of the grammar tree and as the contents of the options
 * panel, keeping no copy of the structure's properties: reads go to the engine through structure_.
 * A user's edit travels from a widget signal to a slot and from there into an engine setter. The
 * engine then reports the change to the registered callback, which moves to the item's thread and
 * has applyChange() refresh the matching widget. editingWidget_ links both directions by marking
 * the widget an edit came from, so that the refresh does not overwrite it. During drag and drop a
 * block of placeholder rows lies among the element rows, so tree rows and engine indices differ
 * until finishDrop() turns the placeholders into elements. Widgets are filled and connected in
 * attachPanel() and let go in detachPanel().
 */
#include "StructureTreeItem.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTextEdit>

#include "ElementTreeItem.h"
#include "FieldCommits.h"
#include "GrammarTreeModel.h"
#include "QKorvanithString.h"
#include "QStringFactory.h"
#include "SignalBlocker.h"
#include "settingrefusal.h"

static const char TRACE_MODULE[] = "src/GrammarDocumentQT/structuretreeitem";

static const char STRUCTURE_ICON[] = "://Images/StructureElement.png";

// Takes a counted reference on the structure under this item as owner, then registers for its
// changes. If the reference fails, structure_ stays null and no callback is set, which is why the
// destructor and unregister() test it first. A failed registration is only reported: the item
// still works but hears of no changes.
StructureTreeItem::StructureTreeItem(OptionsPanelWidgets *structureWidgets, OptionsPanelWidgets *common,
                                     HSTRUCTURE structure, GrammarTreeModel *model)
    : GrammarTreeItem(common, QString::fromLatin1(STRUCTURE_ICON), model, nullptr), structure_(nullptr),
      structureWidgets_(structureWidgets)
{
    RC rc = StructureCreateReference(&structure_, structure, "StructureTreeItem", this);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        structure_ = nullptr;
        return;
    }
    // The callback data is a void pointer, so the cast to GrammarTreeItem matters:
    // structureChangeCallback() casts back to exactly that type and unregister() compares with it.
    // Passing plain this could give another address if GrammarTreeItem is not the first base.
    rc = StructureSetChangeCallback(structure_, static_cast<GrammarTreeItem *>(this), nullptr,
                                    &StructureTreeItem::structureChangeCallback);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    refreshStartFont();
}

// Gives back the reference under the same owner pointer the constructor used to take it.
StructureTreeItem::~StructureTreeItem()
{
    if (structure_ && StructureDestroy(structure_, this) != RC_SUCCESS)
        REPORT_DESTROY("structure", "StructureDestroy");
}

// Stops the engine from calling this item. The callback data is read back first, because a
// structure holds one registration at a time and another item may have replaced this one; that
// item's callback must stay.
void StructureTreeItem::unregister()
{
    void *registered = nullptr;
    if (!structure_ || StructureQueryChangeCallbackData(structure_, &registered) != RC_SUCCESS) return;
    if (registered == static_cast<GrammarTreeItem *>(this)) {
        RC rc = StructureSetChangeCallback(structure_, nullptr, nullptr, nullptr);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
}

// ---------------------------------------------------------------- tree

int StructureTreeItem::elementIndexOfRow(int row) const
{
    // Rows before the placeholder block equal element indices; rows after it are reduced by the
    // block's size. With placeholderRow_ 2 and three placeholders, row 1 is element 1 and row 5 is
    // element 2. Rows 2 to 4 belong to placeholders and have no element, so callers must sort them
    // out first, as child() does.
    return row >= placeholderRow_ + placeholders_.size() ? row - placeholders_.size() : row;
}

// Finds the item for a row: a placeholder if the row lies in the block, otherwise the model's item
// for the engine element at that index. Returns null when a query fails or an element of structure
// kind has no structure behind it.
GrammarTreeItem *StructureTreeItem::child(int row)
{
    if (!placeholders_.isEmpty() && row >= placeholderRow_ && row < placeholderRow_ + placeholders_.size())
        return placeholders_[row - placeholderRow_];
    STRUCTURE_ELEMENT *element = nullptr;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = StructureQueryElementByIndex(structure_, elementIndexOfRow(row), &element);
    if (rc == RC_SUCCESS) rc = StructureElementQueryType(element, &kind);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return nullptr;
    }
    GrammarTreeItem *item = nullptr;
    // A nested structure is looked up by its handle and not by its list entry, so the item found
    // is the one that parent() and other handle lookups also lead to.
    if (kind == ELEMENT_STRUCTURE) {
        HSTRUCTURE nested = nullptr;
        if ((rc = StructureElementStructureQueryStructure(element, &nested)) != RC_SUCCESS || !nested) {
            if (rc != RC_SUCCESS) REPORT_RC(rc);
            return nullptr;
        }
        item = model_->itemForStructure(nested);
    } else {
        item = model_->itemForElement(element);
    }
    // The item's row is this one (past the placeholders): remember it.
    if (item) item->rowHintFrom(elementIndexOfRow(row));
    return item;
}

// Counts element rows and placeholder rows together, matching the rows child() accepts. If the
// engine cannot give a count, the placeholders alone remain, so a running drop keeps its rows.
int StructureTreeItem::childCount()
{
    int32 count = 0;
    RC rc = StructureQueryElementCount(structure_, &count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return placeholders_.size();
    }
    return count + placeholders_.size();
}

QString StructureTreeItem::name()
{
    HSTRING name = nullptr;
    RC rc = StructureQueryName(structure_, &name);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return QKorvanithString(name);
}

// Column 0 is the structure's own name and column 1 the name of the structure it inherits from,
// empty if there is none. Further columns get an empty string.
QVariant StructureTreeItem::data(int column)
{
    if (column == 0) return name();
    if (column != 1) return QVariant(QString());
    HSTRUCTURE base = nullptr;
    RC rc = StructureQueryParent(structure_, &base);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (!base) return QString("");
    HSTRING name = nullptr;
    if ((rc = StructureQueryName(base, &name)) != RC_SUCCESS) REPORT_RC(rc);
    return QString(QKorvanithString(name));
}

// The tree parent is the enclosing structure, whereas StructureQueryParent(), used in data() and
// inherits(), yields the base structure. The two relations are independent and must not be mixed
// up. Null means that no structure encloses this one or that the query failed.
GrammarTreeItem *StructureTreeItem::parent()
{
    HSTRUCTURE enclosing = nullptr;
    RC rc = StructureQueryEnclosingStructure(structure_, &enclosing);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return nullptr;
    }
    return enclosing ? model_->itemForStructure(enclosing) : nullptr;
}

bool StructureTreeItem::inherits()
{
    HSTRUCTURE base = nullptr;
    RC rc = StructureQueryParent(structure_, &base);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return base != nullptr;
}

// Each structure accepts drops, but the start structure cannot be dragged from its place.
Qt::ItemFlags StructureTreeItem::flags()
{
    Qt::ItemFlags result = Qt::ItemIsSelectable | Qt::ItemIsDropEnabled | Qt::ItemIsEnabled;
    if (!isStartStructure()) result |= Qt::ItemIsDragEnabled;
    return result;
}

// True if the element is a list entry that refers to this item's structure. A null element,
// another kind of element or a failed query counts as no match and is not reported.
bool StructureTreeItem::represents(STRUCTURE_ELEMENT *element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    HSTRUCTURE structure = nullptr;
    if (!element || StructureElementQueryType(element, &kind) != RC_SUCCESS || kind != ELEMENT_STRUCTURE) return false;
    return StructureElementStructureQueryStructure(element, &structure) == RC_SUCCESS && structure == structure_;
}

// Yields the engine element that stands for this item. Without an enclosing item, without a valid
// index, or when the lookup in the enclosing list fails, it falls back to the element the engine
// names for the structure itself; only a failure of that second query is reported.
STRUCTURE_ELEMENT *StructureTreeItem::engineElement()
{
    // The entry of the enclosing structure's list, when the structure is in one.
    StructureTreeItem *enclosing = qobject_cast<StructureTreeItem *>(parent());
    int index = enclosing ? indexInParent() : -1;
    STRUCTURE_ELEMENT *element = nullptr;
    if (index >= 0 && StructureQueryElementByIndex(enclosing->structure(), index, &element) == RC_SUCCESS)
        return element;
    RC rc = StructureQueryStructureElement(structure_, &element);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return element;
}

// Adds behind the last row. childCount() includes placeholders, so the position equals the element
// count only while no drop is in progress.
QModelIndex StructureTreeItem::appendElement(STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure, HSCRIPT script)
{
    return model_->addElement(this, childCount(), kind, structure, script);
}

// Adds to the enclosing structure at this item's own position, not inside this structure. Without
// an enclosing item there is no list to insert into, and the returned index is invalid.
QModelIndex StructureTreeItem::insertElement(STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE structure, HSCRIPT script)
{
    StructureTreeItem *enclosing = qobject_cast<StructureTreeItem *>(parent());
    if (!enclosing) return QModelIndex();
    return model_->addElement(enclosing, indexInParent(), kind, structure, script);
}

// Asks the engine why the name would be refused, without setting it; setName() does the writing.
// The text is empty when the engine gives no reason, which is also the case if a failed query left
// it untouched.
QString StructureTreeItem::renameRefusal(const QString &name)
{
    QKorvanithString text(name);
    std::string reason;
    const RC rc = StructureQueryRenameRefusal(structure_, text.toHString(), &reason);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return QString::fromStdString(reason);
}

RC StructureTreeItem::setName(const QString &name)
{
    QKorvanithString text(name);
    RC rc = StructureSetName(structure_, text.toHString());
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// Hands on the engine's pointer without copying the colour. It stays null if the query does not
// fill it, so callers need to allow for null.
const RGBCOLOR *StructureTreeItem::strokeColor()
{
    const RGBCOLOR *color = nullptr;
    RC rc = StructureQueryStrokeColor(structure_, &color);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return color;
}

const RGBCOLOR *StructureTreeItem::fillColor()
{
    const RGBCOLOR *color = nullptr;
    RC rc = StructureQueryFillColor(structure_, &color);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return color;
}

// Shared body of the yes/no queries. The value starts as false, so a failed query that writes
// nothing is reported and then reads as false.
static bool queryFlag(RC (*query)(HSTRUCTURE, bool *), HSTRUCTURE structure)
{
    bool value = false;
    RC rc = query(structure, &value);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return value;
}

bool StructureTreeItem::strokeColorDerived() { return queryFlag(StructureQueryStrokeColorDerived, structure_); }
bool StructureTreeItem::fillColorDerived() { return queryFlag(StructureQueryFillColorDerived, structure_); }
// The engine stores the opposite flag. Through the negation, a failed query that leaves the flag
// false shows the structure as enabled.
bool StructureTreeItem::isEnabled() { return !queryFlag(StructureQueryDisabled, structure_); }
bool StructureTreeItem::isRoot() { return queryFlag(StructureQueryIsRoot, structure_); }
bool StructureTreeItem::isTopLevel() { return queryFlag(StructureQueryIsTopLevel, structure_); }
bool StructureTreeItem::isStartStructure() { return queryFlag(StructureQueryIsStartStructure, structure_); }

// ---------------------------------------------------------------- drag and drop

void StructureTreeItem::insertPlaceholders(int row, int count)
{
    // The placeholders form one unbroken block, described by its first row and the length of the
    // list. Since rows before the block equal element indices, placeholderRow_ is also the element
    // index at which the dropped elements will go in.
    placeholderRow_ = row;
    for (int i = 0; i < count; i++) placeholders_.append(model_->createPlaceholder(this));
}

// Tells which rows vanish when the element at this row is deleted, since the engine may remove
// neighbours along with it. If the query fails, the starting values make it the single row.
bool StructureTreeItem::deletedRows(int row, int *first, int *last)
{
    const int index = elementIndexOfRow(row);
    int32 from = index, count = 1;
    RC rc = StructureQueryDeletedRange(structure_, index, &from, &count);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    *first = rowOfElementIndex(from);
    *last = rowOfElementIndex(from + count - 1);
    // False means that the placeholder block splits the range, so that it cannot be removed as one
    // run of rows. With two placeholders at row 3, elements 2 and 3 sit in rows 2 and 5: the
    // distance is 3 instead of 1.
    return *last - *first == count - 1;
}

void StructureTreeItem::removeRow(int row)
{
    const int index = elementIndexOfRow(row);
    // The range must be asked for before the drop, because afterwards the index means another
    // element. It is needed to move the block up by the number of removed elements that lay before
    // it: with the block at row 3 and elements 1 to 3 removed, min(4, 3) - 1 = 2, so it moves to
    // row 1. A range wholly behind the block gives a negative number, which qMax turns into 0.
    int32 from = index, count = 1;
    RC rc = StructureQueryDeletedRange(structure_, index, &from, &count);
    if (rc == RC_SUCCESS) rc = StructureDropElementAtIndex(structure_, index);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    // The elements that went before the placeholder block move it up.
    if (!placeholders_.isEmpty()) placeholderRow_ -= qMax(0, qMin(from + count, placeholderRow_) - from);
}

void StructureTreeItem::finishDrop(bool rowsRemoved)
{
    int index = placeholderRow_;
    // The copy keeps the placeholders reachable for the loops below, while the member is emptied
    // before the first insertion. From then on rows and element indices are the same, also for
    // code that runs because of an insertion.
    QList<PlaceHolderTreeItem *> placeholders = placeholders_;
    // The rows become element rows at the same positions.
    placeholders_.clear();
    for (PlaceHolderTreeItem *placeholder : placeholders) {
        STRUCTURE_ELEMENT *element = placeholder->engineElement();
        if (!element) continue;  // nothing was dropped on this row
        STRUCTURE_ELEMENT *copy = nullptr;
        // If the source rows stay where they are, the element still belongs to its old list, so a
        // copy goes in here. If the rows were removed, the element itself is inserted again.
        if (!rowsRemoved) {
            RC rc = StructureElementCopy(&copy, element);
            if (rc != RC_SUCCESS) {
                REPORT_RC(rc);
                break;
            }
            element = copy;
        }
        RC rc = StructureInsertElementAtIndex(structure_, element, index);
        if (copy) StructureElementDestroy(copy);  // the structure holds its own reference
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            break;
        }
        // Advances only after a successful insertion, so an empty placeholder leaves no gap: with
        // the block at row 4 and the second of three placeholders empty, the elements go to
        // indices 4 and 5.
        index++;
    }
    // Runs over all placeholders, also after a break, so that none of them keeps hold of a dropped
    // element. The layout is announced afterwards because the number of rows may have changed:
    // empty placeholders are gone.
    for (PlaceHolderTreeItem *placeholder : placeholders) placeholder->setDroppedElement(nullptr);
    announceLayoutChange();
}

void StructureTreeItem::insertItemElement(GrammarTreeItem *item, int index)
{
    RC rc = StructureInsertElementAtIndex(structure_, item->engineElement(), index);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

// Moves a run of elements in two passes, first taking them out of the source and then inserting
// them here in the same order. The rows are used directly as element indices, so neither structure
// may have a placeholder block before them. If taking stops at an error, the elements already
// taken are still inserted and not lost.
void StructureTreeItem::moveRowsFrom(int destinationRow, int count, StructureTreeItem *source, int sourceRow)
{
    QVector<STRUCTURE_ELEMENT *> taken;
    for (int i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        // sourceRow does not advance, because each removal moves the next element up into the same
        // index.
        RC rc = StructureQueryElementByIndex(source->structure_, sourceRow, &element);
        if (rc == RC_SUCCESS) rc = StructureRemoveElementAtIndex(source->structure_, sourceRow, false);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            break;
        }
        taken.append(element);
    }
    // Rows taken from before the destination in this same structure move it up.
    int index = destinationRow;
    // Uses the number actually taken, which can be below count after an error. Moving rows 1 and 2
    // of A B C D E to destination 4 leaves A D E and index 4 - 2 = 2, giving A D B C E, so the run
    // stands before E as asked.
    if (source == this && sourceRow < destinationRow) index -= taken.size();
    for (STRUCTURE_ELEMENT *element : taken) {
        RC rc = StructureInsertElementAtIndex(structure_, element, index++);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        // Gives up the reference held since the removal. This has to follow the insertion, by
        // which the structure takes its own, or the element could be gone before it is inserted.
        StructureElementDestroy(element);
    }
}

// ---------------------------------------------------------------- the panel

void StructureTreeItem::attachPanel()
{
    // The base class attaches first; the rest applies only with a structure panel. The helpers
    // below look widgets up by name and skip a list or box that the panel does not have. Their
    // connections are collected in connections_ so that detachPanel() can undo exactly these.
    GrammarTreeItem::attachPanel();
    if (!structureWidgets_) return;
    auto combo = [this](const char *name) { return widget<QComboBox>(name); };
    auto box = [this](const char *name) { return widget<QCheckBox>(name); };
    auto line = [this](const char *name) { return widget<QLineEdit>(name); };
    auto onIndex = [&](const char *name, void (StructureTreeItem::*slot)(int)) {
        // A choice from the list; typing into a list is not an edit here.
        if (QComboBox *w = combo(name)) connections_ << connect(w, QOverload<int>::of(&QComboBox::activated), this, slot);
    };
    // The connected lambda runs long after this function has returned, so it captures by value. It
    // passes on the current text; the order, endianness and sign slots ignore it and read the
    // index instead.
    auto onText = [&](const char *name, void (StructureTreeItem::*slot)(const QString &)) {
        if (QComboBox *w = combo(name))
            connections_ << connect(w, QOverload<int>::of(&QComboBox::activated), this,
                                    [this, w, slot](int) { (this->*slot)(w->currentText()); });
    };
    // toggled also fires when code changes the box, unlike activated on the lists. Refreshes
    // therefore have to block the box's signals, or showing a value would write it back to the
    // engine.
    auto onToggle = [&](const char *name, void (StructureTreeItem::*slot)(bool)) {
        if (QCheckBox *w = box(name)) connections_ << connect(w, &QCheckBox::toggled, this, slot);
    };
    auto onFinished = [&](const char *name) { linkTextField(PropertyPanels::Structure, name, line(name)); };
    // The editable repeat lists commit when their text is finished or an entry is chosen.
    auto onComboText = [&](const char *name) {
        QComboBox *w = combo(name);
        if (!w) return;
        // Typed text is no entry of the list; Return ends the typing, which
        // the field's commit writes once (the list would activate it too).
        w->setInsertPolicy(QComboBox::NoInsert);
        const FieldCommit *row = FieldCommitFor(PropertyPanels::Structure, name);
        // An entry chosen from the list leaves the line edit unmodified and is committed here.
        // Typed text sets the modified flag and is left to the handler linked below, so that it is
        // not written twice. The list must be editable, because lineEdit() is null otherwise.
        connections_ << connect(w, QOverload<int>::of(&QComboBox::activated), this, [this, w, row](int) {
            if (!w->lineEdit()->isModified()) commitField(row, w, w->currentText());
        });
        linkTextField(PropertyPanels::Structure, name, w->lineEdit());
    };
    onIndex("comboBoxConsists", &StructureTreeItem::slotStructureConsistsOfChanged);
    onIndex("comboBoxExtends", &StructureTreeItem::slotStructureExtendsChanged);
    onIndex("comboBoxRepeat", &StructureTreeItem::slotStructureElementRepeatChanged);
    onToggle("checkBoxElementOrderDerived", &StructureTreeItem::slotStructureElementOrderDerivedChanged);
    onToggle("checkBoxAlignmentDerived", &StructureTreeItem::slotStructureAlignmentDerivedChanged);
    onComboText("comboBoxMax");
    onFinished("lineEditAlignment");
    onComboText("comboBoxMin");
    onToggle("checkBoxRepeatMaxDerived", &StructureTreeItem::slotStructureMaxDerivedChanged);
    onText("comboBoxElementOrder", &StructureTreeItem::slotStructureElementOrderChanged);
    onToggle("checkBoxRepeatMinDerived", &StructureTreeItem::slotStructureMinDerivedChanged);
    onFinished("lineEditLength");
    onToggle("checkBoxLengthDerived", &StructureTreeItem::slotStructureLengthDerivedChanged);
    onFinished("lineEditValue");
    onToggle("checkBoxValueDerived", &StructureTreeItem::slotStructureValueDerivedChanged);
    onText("comboBoxEndianness", &StructureTreeItem::slotStructureEndiannessChanged);
    onToggle("checkBoxEndiannessDerived", &StructureTreeItem::slotStructureEndiannessDerivedChanged);
    onText("comboBoxSigned", &StructureTreeItem::slotStructureSignedChanged);
    onText("comboBoxEncoding", &StructureTreeItem::slotStructureEncodingChanged);
    onToggle("checkBoxSignedDerived", &StructureTreeItem::slotStructureSignedDerivedChanged);
    onToggle("checkBoxEncodingDerived", &StructureTreeItem::slotStructureEncodingDerivedChanged);
    onToggle("checkBoxEnabled", &StructureTreeItem::slotStructureEnabledChanged);
    onToggle("checkBoxDebug", &StructureTreeItem::slotStructureDebugChanged);
    onToggle("checkBoxDebugDerived", &StructureTreeItem::slotStructureDebugDerivedChanged);
    // The window may show this panel in the middle of another structure's
    // change of base (it shows the start structure when element lists
    // change): the list follows once that base is set.
    connections_ << connect(model(), &GrammarTreeModel::baseStructureChangedSignal, this,
                            &StructureTreeItem::refreshBaseCandidates);
    // The lists need their entries before refreshAll(), which selects the current value among
    // them. refreshEnabled() is called separately because refreshAll() does not include it.
    fillExtendsCombo();
    fillConsistsOfCombo();
    fillRepeatCombo();
    refreshAll();
    refreshEnabled();
}

// After this, signals of the panel's widgets no longer reach the slots through connections_, so
// the same widgets can show another item without writing into this structure.
void StructureTreeItem::detachPanel()
{
    GrammarTreeItem::detachPanel();
    for (const QMetaObject::Connection &connection : connections_) disconnect(connection);
    connections_.clear();
}

// Fills a list with "<none>" and the candidates; enabled only with candidates.
template <class Candidate>
static void fillCombo(QComboBox *combo, const QVector<Candidate> &candidates, const QStringList &names)
{
    // names must run parallel to candidates, with the same length and order. Signals are blocked
    // because clearing and refilling changes the current index.
    if (!combo) return;
    SignalBlocker blocker(combo);
    combo->clear();
    // This entry carries no data, so entryData() returns null for it. The slots pass that null to
    // the engine as the choice of no structure or no element.
    combo->addItem("<none>");
    for (int i = 0; i < candidates.size(); i++) combo->addItem(names[i], QVariant::fromValue((void *)candidates[i]));
    combo->setEnabled(!candidates.isEmpty());
}

void StructureTreeItem::fillExtendsCombo()
{
    QVector<HSTRUCTURE> candidates;
    QStringList names;
    int32 count = 0;
    RC rc = StructureQueryPossibleParentCount(structure_, &count);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE candidate = nullptr;
        HSTRING name = nullptr;
        if ((rc = StructureQueryPossibleParentByIndex(structure_, i, &candidate)) != RC_SUCCESS ||
            (rc = StructureQueryName(candidate, &name)) != RC_SUCCESS) {
            REPORT_RC(rc);
            break;
        }
        // Handle and name are appended together once both queries have succeeded, which keeps the
        // two lists in step for fillCombo().
        candidates << candidate;
        names << QKorvanithString(name);
    }
    fillCombo(widget<QComboBox>("comboBoxExtends"), candidates, names);
}

// Refilling loses the selection and applies fillCombo()'s own rule for enabling, so
// refreshExtends() has to follow to restore both. mayRefresh() also guards the pointer, which is
// used afterwards without a null test.
void StructureTreeItem::refreshBaseCandidates()
{
    QComboBox *combo = widget<QComboBox>("comboBoxExtends");
    if (!mayRefresh(combo)) return;
    fillExtendsCombo();
    refreshExtends();
}

void StructureTreeItem::fillConsistsOfCombo()
{
    QVector<HSTRUCTURE> candidates;
    QStringList names;
    int32 count = 0;
    RC rc = StructureQueryPossibleBuildingBlockCount(structure_, &count);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE candidate = nullptr;
        HSTRING name = nullptr;
        if ((rc = StructureQueryPossibleBuildingBlockByIndex(structure_, i, &candidate)) != RC_SUCCESS ||
            (rc = StructureQueryName(candidate, &name)) != RC_SUCCESS) {
            REPORT_RC(rc);
            break;
        }
        candidates << candidate;
        names << QKorvanithString(name);
    }
    fillCombo(widget<QComboBox>("comboBoxConsists"), candidates, names);
}

// The entries carry element pointers rather than names, so that candidates with equal names stay
// distinct. The array is read only after a successful query and is released on each path, also
// after an error inside the loop.
void StructureTreeItem::fillRepeatCombo()
{
    QVector<STRUCTURE_ELEMENT *> candidates;
    QStringList names;
    DYNAMIC_ARRAY list;
    DynamicArrayInit(&list, sizeof(STRUCTURE_ELEMENT *));
    RC rc = StructureQueryPossibleRepeatCountElements(structure_, &list);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    STRUCTURE_ELEMENT **items = (STRUCTURE_ELEMENT **)list.data;
    for (uint64 i = 0; rc == RC_SUCCESS && i < list.count; i++) {
        HSTRING name = nullptr;
        if ((rc = StructureElementQueryName(items[i], &name)) != RC_SUCCESS) {
            REPORT_RC(rc);
            break;
        }
        candidates << items[i];
        names << QKorvanithString(name);
    }
    DynamicArrayRelease(&list);
    fillCombo(widget<QComboBox>("comboBoxRepeat"), candidates, names);
}

void StructureTreeItem::slotBaseStructureCountChanged()
{
    if (!attached_) return;
    fillConsistsOfCombo();
    fillExtendsCombo();
}

// Shows the engine's present state in the panel. The editing mark is cleared first, since
// otherwise the widget last edited would be passed over.
void StructureTreeItem::refreshAll()
{
    editingWidget_ = nullptr;
    refreshExtends();
    refreshConsistsOf();
    refreshAlignment();
    refreshAlignmentDerived();
    refreshOrder();
    refreshOrderDerived();
    refreshRepeatElement();
    refreshMin();
    refreshMinDerived();
    refreshMax();
    refreshMaxDerived();
    refreshLength();
    refreshLengthDerived();
    refreshValue();
    refreshValueDerived();
    refreshEndianness();
    refreshEndiannessDerived();
    refreshSigned();
    refreshSignedDerived();
    refreshEncoding();
    refreshEncodingDerived();
    refreshStartFont();
    refreshDebug();
    refreshDebugDerived();
    refreshDescription();
}

void StructureTreeItem::selectByName(QComboBox *combo, HSTRING name)
{
    SignalBlocker blocker(combo);
    int index = name ? combo->findText(QKorvanithString(name)) : 0;
    combo->setCurrentIndex(index < 0 ? 0 : index);
}

void StructureTreeItem::refreshExtends()
{
    QComboBox *combo = widget<QComboBox>("comboBoxExtends");
    if (!mayRefresh(combo)) return;
    HSTRUCTURE base = nullptr;
    HSTRING name = nullptr;
    RC rc = StructureQueryParent(structure_, &base);
    if (rc == RC_SUCCESS && base) rc = StructureQueryName(base, &name);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    selectByName(combo, base ? name : nullptr);
    combo->setEnabled(isTopLevel() && combo->count() > 1);
}

void StructureTreeItem::refreshConsistsOf()
{
    QComboBox *combo = widget<QComboBox>("comboBoxConsists");
    if (!mayRefresh(combo)) return;
    HSTRUCTURE block = nullptr;
    HSTRING name = nullptr;
    RC rc = StructureQueryBuildingBlock(structure_, &block);
    if (rc == RC_SUCCESS && block) rc = StructureQueryName(block, &name);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    selectByName(combo, block ? name : nullptr);
}

void StructureTreeItem::refreshRepeatElement()
{
    QComboBox *combo = widget<QComboBox>("comboBoxRepeat");
    if (!mayRefresh(combo)) return;
    STRUCTURE_ELEMENT *element = nullptr;
    RC rc = StructureQueryRepeatCountElement(structure_, &element);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // Found by the element, not by its name: a candidate may bear the same
    // name. A count of another structure, listed as well, can be taken away.
    bool added = false;
    if ((rc = SelectListedElement(combo, element, &added)) != RC_SUCCESS) REPORT_RC(rc);
    if (added) combo->setEnabled(true);
}

// Text put in by code must not look like typing: signals stay blocked and the modified flag is
// cleared, so a later commit can tell whether the user changed anything.
static void setLine(QLineEdit *field, const QString &text)
{
    SignalBlocker blocker(field);
    field->setText(text);
    field->setModified(false);
}

static void setComboText(QComboBox *combo, const QString &text)
{
    SignalBlocker blocker(combo);
    combo->setCurrentText(text);
    // The flag matters for the repeat lists, where attachPanel() uses it to tell a chosen entry
    // from typed text. A list that is not editable has no line edit.
    if (combo->lineEdit()) combo->lineEdit()->setModified(false);
}

void StructureTreeItem::refreshAlignment()
{
    QLineEdit *field = widget<QLineEdit>("lineEditAlignment");
    if (!mayRefresh(field)) return;
    uint64 alignment = 0;
    RC rc = StructureQueryAlignment(structure_, &alignment);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    setLine(field, QString::number(alignment));
}

void StructureTreeItem::refreshLength()
{
    QLineEdit *field = widget<QLineEdit>("lineEditLength");
    if (!mayRefresh(field)) return;
    int64 number = 0;
    HSTRING text = nullptr;
    RC rc = StructureQueryLength(structure_, &number, &text, nullptr, nullptr);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // A length given as text is shown as it stands, before any number. Without text, 4 shows as
    // "4", while 0 or a negative number leaves the field empty.
    setLine(field, text ? QString(QKorvanithString(text)) : number >= 1 ? QString::number(number) : QString());
}

void StructureTreeItem::refreshValue()
{
    QLineEdit *field = widget<QLineEdit>("lineEditValue");
    if (!mayRefresh(field)) return;
    HSTRING text = nullptr;
    RC rc = StructureQueryValueExpression(structure_, &text);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    setLine(field, QKorvanithString(text));
}

// Formats either repeat limit, as the two engine queries share one signature. An expression text
// takes precedence over the number.
QString StructureTreeItem::repeatText(HSTRUCTURE structure, bool maximum)
{
    RC (*query)(HSTRUCTURE, int64 *, HSTRING *, HEXPEVAL *) = maximum ? StructureQueryRepeatMax : StructureQueryRepeatMin;
    int64 number = 0;
    HSTRING text = nullptr;
    RC rc = query(structure, &number, &text, nullptr);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (text) return QKorvanithString(text);
    // The maximum uses -1 for no limit: -1 becomes "Unlimited" and 3 becomes "3". For the minimum,
    // -1 has no such meaning and would be printed as a number.
    return maximum && number == -1 ? QString("Unlimited") : QString::number(number);
}

void StructureTreeItem::refreshMin()
{
    QComboBox *combo = widget<QComboBox>("comboBoxMin");
    if (!mayRefresh(combo)) return;
    setComboText(combo, repeatText(structure_, false));
}

void StructureTreeItem::refreshMax()
{
    QComboBox *combo = widget<QComboBox>("comboBoxMax");
    if (!mayRefresh(combo)) return;
    setComboText(combo, repeatText(structure_, true));
}

void StructureTreeItem::refreshOrder()
{
    QComboBox *combo = widget<QComboBox>("comboBoxElementOrder");
    if (!mayRefresh(combo)) return;
    ORDER_TYPE order = ORDER_TYPE_NOT_SET;
    RC rc = StructureQueryOrder(structure_, &order);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    SignalBlocker blocker(combo);
    // The entries must stand in the order of the enum, shifted by one: value 1 selects entry 0.
    // slotStructureElementOrderChanged() adds the 1 back, so both offsets have to change together.
    combo->setCurrentIndex((int)order - 1);
}

void StructureTreeItem::refreshEndianness()
{
    QComboBox *combo = widget<QComboBox>("comboBoxEndianness");
    if (!mayRefresh(combo)) return;
    ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
    RC rc = StructureQueryDefaultEndianness(structure_, &endianness);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // Values below the first real choice have no entry, so the list keeps what it showed before.
    if (endianness < ENDIAN_TYPE_BIG) return;
    SignalBlocker blocker(combo);
    // Here the first entry stands for value 2, so value 3 selects entry 1.
    // slotStructureEndiannessChanged() applies the reverse shift.
    combo->setCurrentIndex((int)endianness - 2);
}

void StructureTreeItem::refreshSigned()
{
    QComboBox *combo = widget<QComboBox>("comboBoxSigned");
    if (!mayRefresh(combo)) return;
    SIGNED_TYPE signedness = SIGNED_TYPE_NONE;
    RC rc = StructureQueryDefaultSigned(structure_, &signedness);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (signedness < SIGNED_TYPE_UNSIGNED) return;
    SignalBlocker blocker(combo);
    // Shifted by one, the counterpart of the + 1 in slotStructureSignedChanged().
    combo->setCurrentIndex((int)signedness - 1);
}

void StructureTreeItem::refreshEncoding()
{
    QComboBox *combo = widget<QComboBox>("comboBoxEncoding");
    if (!mayRefresh(combo)) return;
    // Blocks signals for the whole rebuild, because the entries are replaced on each refresh
    // before the current one is selected.
    SignalBlocker blocker(combo);
    combo->clear();
    combo->addItems(QStringFactory().encodingNames());
    const char *encoding = nullptr;
    RC rc = StructureQueryDefaultEncoding(structure_, &encoding);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // Decodes with the local 8-bit codec, matching toLocal8Bit() in
    // slotStructureEncodingChanged(). A name that is not in the list gives index -1, which shows
    // no selection instead of a wrong one.
    if (encoding) combo->setCurrentIndex(combo->findText(QString::fromLocal8Bit(encoding)));
}

void StructureTreeItem::refreshDescription()
{
    // The description field belongs to the common widgets and not to the structure panel, so it is
    // fetched from common_, which may be null.
    QTextEdit *field = common_ ? common_->get<QTextEdit>("textEditDescription") : nullptr;
    if (!mayRefresh(field)) return;
    HSTRING text = nullptr;
    RC rc = StructureQueryDescription(structure_, &text);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    SignalBlocker blocker(field);
    field->setPlainText(QKorvanithString(text));
    field->document()->setModified(false);
}

// Touches only the item's font and no widget, so it also works without an attached panel, as in
// the constructor.
void StructureTreeItem::refreshStartFont()
{
    font_.setWeight(isStartStructure() ? QFont::Bold : QFont::Normal);
}

void StructureTreeItem::refreshDebug()
{
    QCheckBox *box = widget<QCheckBox>("checkBoxDebug");
    if (!mayRefresh(box)) return;
    SignalBlocker blocker(box);
    box->setChecked(queryFlag(StructureQueryDebug, structure_));
}

// Keeps a pair of widgets consistent: the box tells whether the value is inherited, and the field
// can be edited only when it is not. Both must exist, or neither is changed.
void StructureTreeItem::refreshDerived(RC (*query)(HSTRUCTURE, bool *), const char *boxName, const char *fieldName,
                                       bool onlyWhenInherits)
{
    QCheckBox *box = widget<QCheckBox>(boxName);
    QWidget *field = widget<QWidget>(fieldName);
    if (!attached_ || !box || !field) return;
    // While the user's own click on the box is being written, the box keeps its state and the
    // field just stays usable; writeDerived() brings both up to date after the setter returns.
    if (box == editingWidget_) {
        field->setEnabled(true);
        return;
    }
    bool derived = queryFlag(query, structure_);
    {
        SignalBlocker blocker(box);
        box->setChecked(derived);
    }
    // With the flag set, the box can be used only if there is a base to inherit from. The
    // encoding, endianness and sign boxes pass false, so their enabled state is left alone here.
    if (onlyWhenInherits) box->setEnabled(inherits());
    field->setEnabled(!derived);
}

void StructureTreeItem::refreshAlignmentDerived()
{
    refreshDerived(StructureQueryAlignmentDerived, "checkBoxAlignmentDerived", "lineEditAlignment", true);
}
void StructureTreeItem::refreshLengthDerived()
{
    refreshDerived(StructureQueryLengthDerived, "checkBoxLengthDerived", "lineEditLength", true);
}
void StructureTreeItem::refreshValueDerived()
{
    refreshDerived(StructureQueryValueExpressionDerived, "checkBoxValueDerived", "lineEditValue", true);
}
void StructureTreeItem::refreshMinDerived()
{
    refreshDerived(StructureQueryRepeatMinDerived, "checkBoxRepeatMinDerived", "comboBoxMin", true);
}
void StructureTreeItem::refreshMaxDerived()
{
    refreshDerived(StructureQueryRepeatMaxDerived, "checkBoxRepeatMaxDerived", "comboBoxMax", true);
}
void StructureTreeItem::refreshOrderDerived()
{
    refreshDerived(StructureQueryOrderDerived, "checkBoxElementOrderDerived", "comboBoxElementOrder", true);
}
void StructureTreeItem::refreshEncodingDerived()
{
    refreshDerived(StructureQueryDefaultEncodingDerived, "checkBoxEncodingDerived", "comboBoxEncoding", false);
}
void StructureTreeItem::refreshEndiannessDerived()
{
    refreshDerived(StructureQueryDefaultEndiannessDerived, "checkBoxEndiannessDerived", "comboBoxEndianness", false);
}
void StructureTreeItem::refreshSignedDerived()
{
    refreshDerived(StructureQueryDefaultSignedDerived, "checkBoxSignedDerived", "comboBoxSigned", false);
}

void StructureTreeItem::refreshDebugDerived()
{
    QCheckBox *debug = widget<QCheckBox>("checkBoxDebug");
    QCheckBox *box = widget<QCheckBox>("checkBoxDebugDerived");
    if (!attached_ || !debug || !box) return;
    // Unlike refreshDerived(), this tests the value box and not the derived box. While the user is
    // toggling checkBoxDebug it therefore remains enabled, whatever the engine says about
    // inheritance.
    if (debug == editingWidget_) {
        debug->setEnabled(true);
        return;
    }
    bool derived = queryFlag(StructureQueryDebugDerived, structure_);
    {
        SignalBlocker blocker(box);
        box->setChecked(derived);
    }
    debug->setEnabled(!derived);
}

// Does not ask mayRefresh(), so the box is set from the engine even when it is the widget being
// edited. slotStructureEnabledChanged() relies on this to show the state that took effect.
void StructureTreeItem::refreshEnabled()
{
    GrammarTreeItem::refreshEnabled();
    QCheckBox *box = widget<QCheckBox>("checkBoxEnabled");
    if (!attached_ || !box) return;
    SignalBlocker blocker(box);
    box->setChecked(isEnabled());
}

// ---------------------------------------------------------------- slots

static void *entryData(QComboBox *combo, int index) { return combo->itemData(index).value<void *>(); }

void StructureTreeItem::slotStructureExtendsChanged(int index)
{
    QComboBox *combo = widget<QComboBox>("comboBoxExtends");
    // Set before the engine call, because the change callback can arrive while that call is still
    // running and its refresh must find the mark. The other slots keep the same order.
    editingWidget_ = combo;
    RC rc = StructureChangeParent(structure_, (HSTRUCTURE)entryData(combo, index), true);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

void StructureTreeItem::slotStructureConsistsOfChanged(int index)
{
    QComboBox *combo = widget<QComboBox>("comboBoxConsists");
    editingWidget_ = combo;
    RC rc = StructureChangeBuildingBlock(structure_, (HSTRUCTURE)entryData(combo, index));
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

void StructureTreeItem::slotStructureElementRepeatChanged(int index)
{
    QComboBox *combo = widget<QComboBox>("comboBoxRepeat");
    editingWidget_ = combo;
    RC rc = StructureSetRepeatCountElement(structure_, (STRUCTURE_ELEMENT *)entryData(combo, index));
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

// Writes one "derived" flag for the slots below. After a success the whole panel is refreshed, not
// just the pair, because switching between the inherited and the own value changes what the field
// has to show. After an error the function ends before the field is touched.
void StructureTreeItem::writeDerived(RC (*setter)(HSTRUCTURE, bool), const char *boxName, const char *fieldName,
                                     bool derived)
{
    QCheckBox *box = widget<QCheckBox>(boxName);
    editingWidget_ = box;
    RC rc = setter(structure_, derived);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    if (QWidget *field = widget<QWidget>(fieldName)) field->setEnabled(!derived);
    // The panel shows at once what is in effect now, the inherited value or the own one.
    editingWidget_ = nullptr;
    refreshAll();
}

void StructureTreeItem::slotStructureLengthDerivedChanged(bool derived)
{
    writeDerived(StructureSetLengthDerived, "checkBoxLengthDerived", "lineEditLength", derived);
}
void StructureTreeItem::slotStructureValueDerivedChanged(bool derived)
{
    writeDerived(StructureSetValueExpressionDerived, "checkBoxValueDerived", "lineEditValue", derived);
}
void StructureTreeItem::slotStructureAlignmentDerivedChanged(bool derived)
{
    writeDerived(StructureSetAlignmentDerived, "checkBoxAlignmentDerived", "lineEditAlignment", derived);
}
void StructureTreeItem::slotStructureElementOrderDerivedChanged(bool derived)
{
    writeDerived(StructureSetOrderDerived, "checkBoxElementOrderDerived", "comboBoxElementOrder", derived);
}
void StructureTreeItem::slotStructureMinDerivedChanged(bool derived)
{
    writeDerived(StructureSetRepeatMinDerived, "checkBoxRepeatMinDerived", "comboBoxMin", derived);
}
void StructureTreeItem::slotStructureMaxDerivedChanged(bool derived)
{
    writeDerived(StructureSetRepeatMaxDerived, "checkBoxRepeatMaxDerived", "comboBoxMax", derived);
}
void StructureTreeItem::slotStructureEndiannessDerivedChanged(bool derived)
{
    writeDerived(StructureSetDefaultEndiannessDerived, "checkBoxEndiannessDerived", "comboBoxEndianness", derived);
}
void StructureTreeItem::slotStructureSignedDerivedChanged(bool derived)
{
    writeDerived(StructureSetDefaultSignedDerived, "checkBoxSignedDerived", "comboBoxSigned", derived);
}
void StructureTreeItem::slotStructureEncodingDerivedChanged(bool derived)
{
    writeDerived(StructureSetDefaultEncodingDerived, "checkBoxEncodingDerived", "comboBoxEncoding", derived);
}

void StructureTreeItem::slotStructureElementOrderChanged(const QString &)
{
    QComboBox *combo = widget<QComboBox>("comboBoxElementOrder");
    editingWidget_ = combo;
    // Reverses the shift in refreshOrder(): entry 0 is written as value 1.
    RC rc = StructureSetOrder(structure_, (ORDER_TYPE)(combo->currentIndex() + 1));
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

void StructureTreeItem::slotStructureEndiannessChanged(const QString &)
{
    QComboBox *combo = widget<QComboBox>("comboBoxEndianness");
    editingWidget_ = combo;
    // Entry 0 is written as value 2, the reverse of refreshEndianness().
    RC rc = StructureSetDefaultEndianness(structure_, (ENDIAN_TYPE)(combo->currentIndex() + 2));
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

void StructureTreeItem::slotStructureSignedChanged(const QString &)
{
    QComboBox *combo = widget<QComboBox>("comboBoxSigned");
    editingWidget_ = combo;
    RC rc = StructureSetDefaultSigned(structure_, (SIGNED_TYPE)(combo->currentIndex() + 1));
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

void StructureTreeItem::slotStructureEncodingChanged(const QString &text)
{
    editingWidget_ = widget<QComboBox>("comboBoxEncoding");
    // The byte array needs a name of its own: constData() points into it and has to stay valid
    // until the engine call returns.
    QByteArray name = text.toLocal8Bit();
    RC rc = StructureSetDefaultEncoding(structure_, name.constData());
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

void StructureTreeItem::slotStructureEnabledChanged(bool enabled)
{
    editingWidget_ = widget<QCheckBox>("checkBoxEnabled");
    // The box says enabled while the engine stores disabled, hence the negation, as in
    // isEnabled().
    RC rc = StructureSetDisabled(structure_, !enabled);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    refreshEnabled();
}

void StructureTreeItem::slotStructureDebugChanged(bool debug)
{
    editingWidget_ = widget<QCheckBox>("checkBoxDebug");
    RC rc = StructureSetDebug(structure_, debug);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

void StructureTreeItem::slotStructureDebugDerivedChanged(bool derived)
{
    editingWidget_ = widget<QCheckBox>("checkBoxDebugDerived");
    RC rc = StructureSetDebugDerived(structure_, derived);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    // The mark is dropped before the refreshes so that they are not held back. Only the two debug
    // widgets depend on this flag here, so no full refresh follows.
    editingWidget_ = nullptr;
    refreshDebug();
    refreshDebugDerived();
}

void StructureTreeItem::slotStrokeColorClicked()
{
    RGBCOLOR color;
    // color has no value until chooseColor() fills it, so a false result must leave before it is
    // used. After the write the colour is read back from the engine, which shows the old one if
    // the setter failed.
    if (!chooseColor(strokeColor(), &color)) return;
    RC rc = StructureSetStrokeColor(structure_, &color);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    refreshStrokeColor();
}

void StructureTreeItem::slotFillColorClicked()
{
    RGBCOLOR color;
    if (!chooseColor(fillColor(), &color)) return;
    RC rc = StructureSetFillColor(structure_, &color);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    refreshFillColor();
}

// ---------------------------------------------------------------- engine listener

RC StructureTreeItem::structureChangeCallback(HSTRUCTURE structure, bool before, STRUCTURE_CHANGE change)
{
    // The engine calls both before and after a change. Only the second call is of use, since the
    // refreshes read the new values from the engine.
    if (before) return RC_SUCCESS;
    void *registered = nullptr;
    // The item is taken from the structure's current registration. Once unregister() has cleared
    // it, the data is null, the cast below gives null and the change is ignored without an error.
    RC rc = StructureQueryChangeCallbackData(structure, &registered);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return rc;
    }
    StructureTreeItem *item = qobject_cast<StructureTreeItem *>(static_cast<GrammarTreeItem *>(registered));
    if (!item) return RC_SUCCESS;
    // The item and its widgets belong to its thread.
    item->onOwnThread([item, change] { item->applyChange(change); });
    return RC_SUCCESS;
}

void StructureTreeItem::applyChange(STRUCTURE_CHANGE change)
{
    // The case numbers are the engine's STRUCTURE_CHANGE values and must stay in step with that
    // enum. A number without a case refreshes nothing but still reaches the reset at the end.
    switch ((int)change) {
    case 2: refreshConsistsOf(); break;
    case 4: refreshAlignment(); break;
    case 5: refreshAlignmentDerived(); break;
    case 7: refreshDebug(); break;
    case 8: refreshDebugDerived(); break;
    case 9: refreshEncoding(); break;
    case 10: refreshEncodingDerived(); break;
    case 11: refreshEndianness(); break;
    case 12: refreshEndiannessDerived(); break;
    case 13: refreshSigned(); break;
    case 14: refreshSignedDerived(); break;
    case 15: refreshDescription(); break;
    case 16: refreshEnabled(); break;
    case 17: refreshLength(); break;
    case 18: refreshLengthDerived(); break;
    case 21: refreshName(); break;
    case 22: refreshRepeatElement(); break;
    case 23: refreshMin(); break;
    case 24: refreshMinDerived(); break;
    case 25: refreshMax(); break;
    case 26: refreshMaxDerived(); break;
    case 27: refreshOrder(); break;
    case 28: refreshOrderDerived(); break;
    case 29:
        // The item's own list shows the new base first; the model then announces it, so that lists
        // of possible bases can be filled again with the new inheritance in effect.
        refreshExtends();
        model()->announceBaseChange();
        break;
    case 30: refreshValue(); break;
    case 31: refreshValueDerived(); break;
    // The weight of the font changes without any row changing, so the layout is announced to make
    // the views draw the item anew.
    case 36: refreshStartFont(); announceLayoutChange(); break;
    case 37: refreshName(); break;
    default: break;
    }
    // Must come after the refresh, which needs the mark to spare the edited widget. Clearing it
    // here lets the next change, perhaps from elsewhere, update that widget again.
    editingWidget_ = nullptr;
}
