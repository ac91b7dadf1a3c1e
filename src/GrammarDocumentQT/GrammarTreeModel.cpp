/*
 * Wraps the structures and elements of an engine grammar in tree items and answers Qt's model
 * calls through them; an index carries the pointer of its row's item. Items are found again
 * through the pointer registered on the engine object and stay allocated until the destructor,
 * even after their row has gone. Edits run between Qt's begin and end notifications while
 * ownChange_ is raised, which keeps announceLayoutChange quiet. A drag goes from beginDrag through
 * mimeData and itemData, which hand out tokens, to insertRows and setData, which fill placeholder
 * rows; removeRows follows for a move, and finishDrop completes it.
 */
#include "GrammarTreeModel.h"

#include "ElementKindItems.h"

#include <QComboBox>
#include <QMimeData>
#include <QRandomGenerator>
#include <QSet>

#include "ElementTreeItem.h"
#include "QKorvanithString.h"
#include "StructureTreeItem.h"
#include "elementoffset.h"
#include "structure.h"

static const char TRACE_MODULE[] = "src/GrammarDocumentQT/grammartreemodel";

// Marks drag data that this model encoded; its content is the model's own key.
static const char MODEL_MARK_TYPE[] = "application/x-byteloupe-grammar-tree";

// If the engine refuses the reference or the root node, root_ stays null and the model shows an
// empty tree: rowCount answers 0 and columnCount 2.
GrammarTreeModel::GrammarTreeModel(HGRAMMAR grammar, OptionsPanelWidgets *structureWidgets,
                                   OptionsPanelWidgets *common, QObject *parent)
    : QAbstractItemModel(parent), common_(common), structure_(structureWidgets)
{
    // The static initialiser registers the pointer type once per process, however many models are
    // made.
    static const int registered = qRegisterMetaType<STRUCTURE_ELEMENT *>("DUMMY_TYPE*");
    (void)registered;
    // Two 64-bit random numbers make a 16-byte mark that tells this model's drags from those of
    // another model or process. The length is passed explicitly, so zero bytes inside the key do
    // not cut it short.
    quint64 key[2] = {QRandomGenerator::global()->generate64(), QRandomGenerator::global()->generate64()};
    mark_ = QByteArray(reinterpret_cast<const char *>(key), sizeof(key));
    RC rc = GrammarCreateReference(&grammar_, grammar, "Grammar Tree Model", this);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // A null handle tells the destructor that there is no reference to give back.
        grammar_ = nullptr;
        return;
    }
    HSTRUCTURE rootStructure = nullptr;
    if ((rc = GrammarQueryRootNode(grammar_, &rootStructure)) != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    root_ = itemForStructure(rootStructure);
}

// Tokens and items go before the grammar reference, because both point to objects inside that
// grammar. GrammarDestroy takes the same owner, this, that GrammarCreateReference was given.
GrammarTreeModel::~GrammarTreeModel()
{
    forgetDragTokens();
    // The engine objects lead to their items: take the items off them first.
    for (GrammarTreeItem *item : items_) item->unregister();
    for (GrammarTreeItem *item : items_) {
        item->detachPanel();
        delete item;
    }
    items_.clear();
    if (grammar_ && GrammarDestroy(grammar_, this) != RC_SUCCESS) REPORT_DESTROY("Grammar Tree Model", "GrammarDestroy");
}

// ---------------------------------------------------------------- items

StructureTreeItem *GrammarTreeModel::createStructureItem(HSTRUCTURE structure)
{
    return own(new StructureTreeItem(structure_, common_, structure, this));
}

// Makes a new item without looking for a registered one; itemForElement does that first. The
// widget sets are passed on as they are at this moment, so the set...Widgets calls have to come
// before the first element item is made. Null is returned when the kind cannot be read and for the
// kinds that get no element item; a kind without a class of its own becomes a plain
// ElementTreeItem.
GrammarTreeItem *GrammarTreeModel::createElementItem(STRUCTURE_ELEMENT *element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = StructureElementQueryType(element, &kind);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return nullptr;
    }
    if (kind == ELEMENT_STRUCTURE || kind == 10) return nullptr;
    switch (kind) {
    case ELEMENT_NUMBER: return own(new NumberElementTreeItem(number_, repeat_, common_, element, this));
    case ELEMENT_BINARY: return own(new BinaryElementTreeItem(binary_, repeat_, common_, element, this));
    case ELEMENT_STRING: return own(new StringElementTreeItem(string_, repeat_, common_, element, this));
    case ELEMENT_SCRIPT: return own(new ScriptElementTreeItem(script_, repeat_, common_, element, this));
    case ELEMENT_GRAMMAR_REF: return own(new GrammarRefElementTreeItem(grammarRef_, repeat_, common_, element, this));
    case ELEMENT_STRUCTURE_REF: return own(new StructRefElementTreeItem(structRef_, repeat_, common_, element, this));
    case ELEMENT_CUSTOM: return own(new CustomElementTreeItem(custom_, repeat_, common_, element, this));
    case ELEMENT_OFFSET: return own(new OffsetElementTreeItem(offset_, repeat_, common_, element, this));
    default:
        return own(new ElementTreeItem(repeat_, common_, element, QString(), this));
    }
}

// The placeholder belongs to the model like every other item, so its pointer can still be compared
// and asked for its parent after finishDrop has replaced its row.
PlaceHolderTreeItem *GrammarTreeModel::createPlaceholder(StructureTreeItem *owner)
{
    return own(new PlaceHolderTreeItem(owner, common_, this));
}

// Asks the engine object for its item, so that a structure keeps one item across calls. The result
// is null if the query fails or if the registered item is no StructureTreeItem.
StructureTreeItem *GrammarTreeModel::itemForStructure(HSTRUCTURE structure)
{
    void *registered = nullptr;
    RC rc = StructureQueryChangeCallbackData(structure, &registered);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return nullptr;
    }
    // The void pointer is turned back into GrammarTreeItem first and only then cast down: a direct
    // cast to the derived class could give a wrong address.
    if (registered) return qobject_cast<StructureTreeItem *>(static_cast<GrammarTreeItem *>(registered));
    return createStructureItem(structure);
}

// Like itemForStructure, but through the element's user data. An element of kind ELEMENT_STRUCTURE
// with nothing registered yields null, since createElementItem makes no item for it.
GrammarTreeItem *GrammarTreeModel::itemForElement(STRUCTURE_ELEMENT *element)
{
    void *registered = nullptr;
    RC rc = StructureElementQueryUserData(element, &registered);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return nullptr;
    }
    if (registered) return static_cast<GrammarTreeItem *>(registered);
    return createElementItem(element);
}

// The root is represented by the invalid index, as Qt expects. A null item and an item without a
// row give the same answer, so callers that must tell these apart have to check the item
// themselves.
QModelIndex GrammarTreeModel::indexForItem(GrammarTreeItem *item) const
{
    if (!item || item == root_) return QModelIndex();
    int row = item->viewRow();
    if (row < 0) return QModelIndex();
    return createIndex(row, 0, item);
}

// The index must come from this model, since its internal pointer is cast unchecked. An invalid
// index means the root, which is null if the constructor could not read the grammar.
GrammarTreeItem *GrammarTreeModel::itemForIndex(const QModelIndex &index) const
{
    return index.isValid() ? static_cast<GrammarTreeItem *>(index.internalPointer()) : root_;
}

void GrammarTreeModel::announceLayoutChange()
{
    // Changes this model announces itself already tell the views.
    if (ownChange_ > 0) return;
    // No persistent index is remapped here; edits that move rows go through changeLayout, which
    // does that.
    Q_EMIT layoutAboutToBeChanged();
    Q_EMIT layoutChanged();
}

void GrammarTreeModel::announceBaseChange() { Q_EMIT baseStructureChangedSignal(); }

// ---------------------------------------------------------------- editing

QModelIndex GrammarTreeModel::addStructure()
{
    HSTRUCTURE structure = nullptr;
    int32 count = 0;
    RC rc = StructureCreate(&structure, grammar_, "GrammarTreeModel", this);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // When nothing could be created the answer is the first top-level row, or an invalid index
        // in an empty tree.
        return index(0, 0);
    }
    QKorvanithString name(QStringLiteral("<structure>"));
    if ((rc = StructureSetName(structure, name.toHString())) != RC_SUCCESS ||
        (rc = GrammarQueryNodeCount(grammar_, &count)) != RC_SUCCESS) {
        REPORT_RC(rc);
        StructureDestroy(structure, this);
        return index(count, 0);
    }
    // The new structure goes to the end: with 3 structures in the grammar, rows 0 to 2 exist and
    // row 3 is announced.
    ownChange_++;
    beginInsertRows(QModelIndex(), count, count);
    rc = GrammarAddNode(grammar_, structure);
    endInsertRows();
    ownChange_--;
    // This method's own hold is dropped whether the insertion worked or not; once added, the
    // structure lives on through the grammar. The result is not stored in rc, which still has to
    // report on GrammarAddNode below.
    if (StructureDestroy(structure, this) != RC_SUCCESS) REPORT_DESTROY("structure", "StructureDestroy");
    if (rc != RC_SUCCESS) {
        // The announced row does not exist: let the views read everything again.
        REPORT_RC(rc);
        beginResetModel();
        endResetModel();
        return index(count, 0);
    }
    Q_EMIT baseStructureCountChangedSignal();
    return index(count, 0);
}

// A row equal to the child count appends: with 3 children, rows 0 to 3 are accepted. Anything
// outside that, or a null parent, returns an invalid index before the engine is touched.
QModelIndex GrammarTreeModel::addElement(StructureTreeItem *parent, int row, STRUCTURE_ELEMENT_TYPE kind,
                                         HSTRUCTURE structure, HSCRIPT script)
{
    if (!parent) return QModelIndex();
    QModelIndex parentIndex = indexForItem(parent);
    int count = parent->childCount();
    if (row < 0 || row > count) return QModelIndex();
    RC rc = RC_SUCCESS;
    // The lambda runs before changeRows returns, so it can hand its result back through the
    // captured rc; changeRows itself reports nothing.
    changeRows(parent, row, row, true,
               [&] { rc = StructureInsertNewElementAtIndex(parent->structure(), kind, structure, script, nullptr, row); });
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        beginResetModel();
        endResetModel();
        return QModelIndex();
    }
    return index(row, 0, parentIndex);
}

// The cache is emptied afterwards too, because the caller is about to change the grammar and the
// answers kept here may not hold after that.
bool GrammarTreeModel::reachesDerivedStructures(StructureTreeItem *structure)
{
    derivedCache_.clear();  // the grammar may have changed since the last question
    const bool reaches = hasDerivedCopies(structure->engineElement());
    derivedCache_.clear();
    return reaches;
}

// Rows first to last of parent come or go: announced as their insertion or
// removal, or as a layout change where structures derived from parent change
// with them.
void GrammarTreeModel::changeRows(StructureTreeItem *parent, int first, int last, bool inserted,
                                  const std::function<void()> &change)
{
    if (reachesDerivedStructures(parent)) {
        changeLayout(change);
        return;
    }
    const QModelIndex parentIndex = indexForItem(parent);
    // Raised before the begin call and lowered after the end call, so that an announceLayoutChange
    // set off by the change cannot put layout signals in the middle of a row insertion or removal.
    ownChange_++;
    if (inserted)
        beginInsertRows(parentIndex, first, last);
    else
        beginRemoveRows(parentIndex, first, last);
    change();
    if (inserted)
        endInsertRows();
    else
        endRemoveRows();
    ownChange_--;
}

// The rows of structures derived from the changed one change with it, in
// places this model does not know beforehand: the views are told that the
// layout changed, and every index they keep follows its row, or goes with it.
void GrammarTreeModel::changeLayout(const std::function<void()> &change)
{
    // This signal has to come before the list is taken: views and proxy models may create
    // persistent indexes in answer to it, and those must be remapped as well.
    Q_EMIT layoutAboutToBeChanged();
    const QModelIndexList before = persistentIndexList();
    QVector<GrammarTreeItem *> items;
    // Items outlive their rows, so these pointers can still be asked for their place after the
    // change.
    for (const QModelIndex &index : before) items << itemForIndex(index);
    ownChange_++;
    change();
    ownChange_--;
    QModelIndexList after;
    for (int i = 0; i < before.size(); i++) {
        // indexForItem answers for column 0, so the old column is put back: an index at row 4,
        // column 1 whose item now stands at row 3 becomes row 3, column 1. A vanished item adds an
        // invalid index, which keeps both lists equally long and in step.
        const QModelIndex now = indexForItem(items[i]);
        after << (now.isValid() ? now.sibling(now.row(), before[i].column()) : QModelIndex());
    }
    changePersistentIndexList(before, after);
    Q_EMIT layoutChanged();
}

// Lets go of what the offsets and structure references inside a deleted
// element hold: one that points back into the element makes a ring that no
// count ever takes apart.
static void ReleaseInnerLinks(STRUCTURE_ELEMENT *element)
{
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC rc = StructureElementQueryType(element, &kind);
    // Everything but a nested structure lets go of its links directly. A structure reference is
    // released and not followed, so the recursion goes no deeper than the structures are nested.
    if (rc == RC_SUCCESS && kind != ELEMENT_STRUCTURE) rc = StructureElementOffsetReleaseLinks(element);
    if (rc != RC_SUCCESS || kind != ELEMENT_STRUCTURE) {
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        return;
    }
    HSTRUCTURE structure = nullptr;
    int32 count = 0;
    if ((rc = StructureElementStructureQueryStructure(element, &structure)) == RC_SUCCESS && structure)
        rc = StructureQueryElementCount(structure, &count);
    // Errors inside a nested call are reported there and do not stop this loop; only an element
    // that cannot be fetched ends it.
    for (int32 i = 0; rc == RC_SUCCESS && i < count; i++) {
        STRUCTURE_ELEMENT *inner = nullptr;
        if ((rc = StructureQueryElementByIndex(structure, i, &inner)) == RC_SUCCESS) ReleaseInnerLinks(inner);
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

void GrammarTreeModel::removeElement(StructureTreeItem *parent, int row)
{
    if (!parent || row < 0 || row >= parent->childCount()) return;
    bool topLevel = parent->isRoot();
    // What the file cannot hold stays (the engine's reason is in the trace;
    // the window asked before and showed it).
    std::string refused;
    // A query that fails stops the deletion just as a refusal does, before any row has been
    // announced.
    if (StructureQueryDeleteRefusal(parent->structure(), row, &refused) != RC_SUCCESS || !refused.empty()) return;
    // Held past the deletion, to release the links inside it.
    STRUCTURE_ELEMENT *removed = nullptr, *held = nullptr;
    // If no reference can be had the deletion still goes ahead, but the element then counts as no
    // override and its inner links are not released.
    if (StructureQueryElementByIndex(parent->structure(), row, &removed) != RC_SUCCESS ||
        StructureElementCreateReference(&held, removed) != RC_SUCCESS)
        held = nullptr;
    // The deletion may take an unused filler beside the element along; an
    // override deleted gives way to a plain copy of its base element, a row
    // of its name in its place.
    int32 first = row, count = 1;
    bool override = false;
    // Qt must be told the rows before they go, so the engine is asked for the range in advance. If
    // deleting row 3 takes a filler at row 2 along, first is 2 and count is 2, and rows 2 to 3 are
    // announced. An override leaves a row in its place, so it is announced as a layout change
    // instead of a removal.
    RC rc = StructureQueryDeletedRange(parent->structure(), row, &first, &count);
    if (rc == RC_SUCCESS && held) rc = StructureElementQueryIsOverride(held, &override);
    if (rc == RC_SUCCESS && override)
        changeLayout([&] { rc = StructureDeleteElementAtIndex(parent->structure(), row); });
    else if (rc == RC_SUCCESS)
        changeRows(parent, first, first + count - 1, false,
                   [&] { rc = StructureDeleteElementAtIndex(parent->structure(), row); });
    if (held) {
        // Only after a successful deletion: an element that stayed in the grammar still needs its
        // links.
        if (rc == RC_SUCCESS) ReleaseInnerLinks(held);
        if (StructureElementDestroy(held) != RC_SUCCESS) REPORT_DESTROY("element", "StructureElementDestroy");
    }
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // Rows may have been announced as removed that are still there, so the views have to start
        // afresh.
        beginResetModel();
        endResetModel();
        return;
    }
    if (topLevel) Q_EMIT baseStructureCountChangedSignal();
}

QModelIndex GrammarTreeModel::applyAction(GrammarTreeItem *item, int action, bool insert, STRUCTURE_ELEMENT_TYPE kind,
                                          HSTRUCTURE structure, HSCRIPT script)
{
    if (!item) return QModelIndex();
    switch (action) {
    case AddElement:
        return insert ? item->insertElement(kind, structure, script) : item->appendElement(kind, structure, script);
    case RemoveItem:
        // Without a StructureTreeItem as parent the cast yields null, and removeElement returns
        // without doing anything.
        removeElement(qobject_cast<StructureTreeItem *>(item->parent()), item->indexInParent());
        return QModelIndex();
    default:
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "Unknown grammar tree action '%d' ignored", action);
        return QModelIndex();
    }
}

// Appends to whatever the combo already holds. The first structure that cannot be read ends the
// filling and leaves the entries made so far.
void GrammarTreeModel::fillStructureCombo(QComboBox *combo)
{
    int32 count = 0;
    RC rc = GrammarQueryNodeCount(grammar_, &count);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE structure = nullptr;
        HSTRING name = nullptr;
        STRUCTURE_ELEMENT *element = nullptr;
        if ((rc = GrammarQueryNodeByIndex(grammar_, i, &structure)) != RC_SUCCESS ||
            (rc = StructureQueryName(structure, &name)) != RC_SUCCESS ||
            (rc = StructureQueryStructureElement(structure, &element)) != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        // The element is stored as void pointer and has to be read back as that type. The entry
        // takes no reference, so it is of use only while the grammar keeps the structure.
        combo->addItem(QKorvanithString(name), QVariant::fromValue((void *)element));
    }
}

// ---------------------------------------------------------------- drag and drop

void GrammarTreeModel::forgetDragTokens()
{
    for (STRUCTURE_ELEMENT *element : dragTokens_)
        if (StructureElementDestroy(element) != RC_SUCCESS) REPORT_DESTROY("element", "StructureElementDestroy");
    // nextToken_ keeps counting: if one drag used tokens 1 to 3, the next starts at 4, so a token
    // left over from an earlier drag finds no element.
    dragTokens_.clear();
}

// Has to run before each drag. It clears what a drag without finishDrop left behind, and it is the
// one place where rowsRemoved_ goes back to false.
void GrammarTreeModel::beginDrag()
{
    derivedCache_.clear();
    forgetDragTokens();
    dropTarget_ = nullptr;
    rowsRemoved_ = false;
}

// Without a target no rows were inserted, and only the tokens and the cache are cleared.
void GrammarTreeModel::finishDrop()
{
    StructureTreeItem *target = dropTarget_;
    dropTarget_ = nullptr;
    if (target) {
        // Collected before the target replaces its placeholders. The cast to GrammarTreeItem gives
        // the same address that the indexes carry, so the pointers can be compared as void
        // pointers below.
        QSet<void *> placeholders;
        for (PlaceHolderTreeItem *placeholder : target->placeholders())
            placeholders.insert(static_cast<GrammarTreeItem *>(placeholder));
        Q_EMIT layoutAboutToBeChanged();
        ownChange_++;
        // rowsRemoved_ tells the target whether the view also took rows away, as it does after a
        // move.
        target->finishDrop(rowsRemoved_);
        ownChange_--;
        // The placeholder rows are element rows now, at the same positions.
        const QModelIndexList persistent = persistentIndexList();
        // The loop walks a copy, because changePersistentIndex alters the model's own list. Asking
        // the old index for its parent still works, since the placeholder item has not been
        // deleted.
        for (const QModelIndex &old : persistent)
            if (placeholders.contains(old.internalPointer()))
                changePersistentIndex(old, index(old.row(), old.column(), old.parent()));
        Q_EMIT layoutChanged();
    }
    // Released only now: setData passed the placeholders bare element pointers without taking a
    // further reference.
    forgetDragTokens();
    derivedCache_.clear();
}

QStringList GrammarTreeModel::mimeTypes() const
{
    // The mark has to come after the base class's type, because QAbstractItemModel encodes and
    // decodes rows under the first type in this list.
    return QAbstractItemModel::mimeTypes() << QString::fromLatin1(MODEL_MARK_TYPE);
}

QMimeData *GrammarTreeModel::mimeData(const QModelIndexList &indexes) const
{
    derivedCache_.clear();  // a new drag: the grammar may have changed since the last
    // The base class calls itemData for each index; only during that call does itemData add
    // tokens.
    encodingDrag_ = true;
    QMimeData *data = QAbstractItemModel::mimeData(indexes);
    encodingDrag_ = false;
    // The base class returns null when there are no indexes to encode.
    if (!data) return nullptr;
    // Rows whose place their base decides, or that derived elements stand
    // for, may not leave it: a grammar read again would not have them there.
    bool fixed = false, standsFor = false;
    for (const QModelIndex &index : indexes) {
        if (!index.isValid() || index.column() != 0) continue;
        GrammarTreeItem *item = itemForIndex(index);
        if (!item) continue;
        // A top-level structure's base is no place it has to stay in.
        auto *structure = qobject_cast<StructureTreeItem *>(item);
        fixed = fixed || (item->inherits() && !(structure && structure->isTopLevel()));
        standsFor = standsFor || hasDerivedCopies(item->engineElement());
    }
    // One fixed row is enough to withhold the mark from the whole drag, and canDropMimeData then
    // refuses it everywhere in this model. In the same way, one row that derived elements stand
    // for makes the whole drag copy-only below the top level.
    if (!fixed) data->setData(QString::fromLatin1(MODEL_MARK_TYPE), mark_);
    if (standsFor) data->setData(QString::fromLatin1(MODEL_MARK_TYPE) + QStringLiteral("-copy-only"), mark_);
    return data;
}

// Looks for a referrer that extends the element or is derived from it; other kinds of reference do
// not count. A failed query is not cached, so the next call asks the engine again.
bool GrammarTreeModel::hasDerivedCopies(STRUCTURE_ELEMENT *element) const
{
    if (!element) return false;
    if (derivedCache_.contains(element)) return derivedCache_.value(element);
    DYNAMIC_ARRAY found;
    RC rc = GrammarQueryReferrers(grammar_, element, &found);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return true;  // unknown: the cautious answer
    }
    bool derived = false;
    for (uint64 i = 0; i < found.count && !derived; i++) {
        const GRAMMAR_REFERENCE_KIND kind = static_cast<const GRAMMAR_REFERRER *>(found.data)[i].kind;
        derived = kind == GRAMMAR_REFERENCE_EXTENDS || kind == GRAMMAR_REFERENCE_DERIVED;
    }
    DynamicArrayRelease(&found);
    // The key is a bare pointer without a reference, so entries must not outlive the drag or the
    // question they were made for: another element could later have the same address.
    derivedCache_.insert(element, derived);
    return derived;
}

bool GrammarTreeModel::acceptsDropAt(StructureTreeItem *target, int row) const
{
    // A structure others are derived from: they would not show what it gains.
    if (hasDerivedCopies(target->engineElement())) return false;
    // Before the elements a derived structure has from its base: read again,
    // they come first.
    if (row < 0) return true;
    HSTRUCTURE base = nullptr;
    RC rc = StructureQueryParent(target->structure(), &base);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (!base) return true;
    GrammarTreeItem *self = const_cast<StructureTreeItem *>(target);
    // Refuses if an inherited row stands at or after the drop position. With inherited rows 0 and
    // 1 and own rows 2 and 3, a drop at row 2 is accepted, while a drop at row 1 meets inherited
    // row 1 and is refused.
    for (int r = self->childCount() - 1; r >= row; r--) {
        GrammarTreeItem *child = self->child(r);
        if (child && child->inherits()) return false;
    }
    return true;
}

bool GrammarTreeModel::canDropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                                       const QModelIndex &parent) const
{
    // Data without the mark type yields no bytes, which cannot equal the 16-byte mark.
    if (!data || data->data(QString::fromLatin1(MODEL_MARK_TYPE)) != mark_) return false;
    if (!parent.isValid() && dropOnRootForbidden_) return false;
    if (parent.isValid() && !qobject_cast<StructureTreeItem *>(itemForIndex(parent))) return false;
    // The order of the top-level structures makes no difference to the grammar.
    if (parent.isValid() && action == Qt::MoveAction &&
        data->data(QString::fromLatin1(MODEL_MARK_TYPE) + QStringLiteral("-copy-only")) == mark_)
        return false;
    if (parent.isValid() && !acceptsDropAt(qobject_cast<StructureTreeItem *>(itemForIndex(parent)), row)) return false;
    return QAbstractItemModel::canDropMimeData(data, action, row, column, parent);
}

bool GrammarTreeModel::dropMimeData(const QMimeData *data, Qt::DropAction action, int row, int column,
                                    const QModelIndex &parent)
{
    if (!canDropMimeData(data, action, row, column, parent)) return false;
    // The base class turns row -1 into the end of the parent, calls insertRows for the
    // placeholders and then passes each decoded role to setData.
    return QAbstractItemModel::dropMimeData(data, action, row, column, parent);
}

// Adds placeholder rows only; the engine is not touched until finishDrop. A target that still has
// placeholders refuses more, so each drop has to be finished before the next one into the same
// structure.
bool GrammarTreeModel::insertRows(int row, int count, const QModelIndex &parent)
{
    StructureTreeItem *target = qobject_cast<StructureTreeItem *>(itemForIndex(parent));
    if (!target || count <= 0 || target->placeholderCount() > 0) return false;
    dropTarget_ = target;
    beginInsertRows(parent, row, row + count - 1);
    target->insertPlaceholders(row, count);
    endInsertRows();
    return true;
}

bool GrammarTreeModel::removeRows(int row, int count, const QModelIndex &parent)
{
    // Noted for finishDrop.
    rowsRemoved_ = true;
    StructureTreeItem *source = qobject_cast<StructureTreeItem *>(itemForIndex(parent));
    if (!source || count <= 0 || row < 0 || row + count > source->childCount()) return false;
    // A deletion may take an unused filler beside its element along, which
    // shifts the rows: each row is found again from its item before it goes,
    // and a row that went with a later one is gone already.
    QVector<GrammarTreeItem *> going;
    // The items are remembered instead of the row numbers, which works because a deleted row's
    // item stays allocated until the model's end.
    for (int r = row; r < row + count; r++) going << source->child(r);
    for (int i = going.size() - 1; i >= 0; i--) {
        // With rows 2 to 4 going and row 3 a filler that leaves together with row 4, the item of
        // row 3 answers -1 here and is skipped, and row 2 follows.
        const int at = going[i] ? going[i]->viewRow() : -1;
        if (at < 0) continue;
        int first = at, last = at;
        auto change = [&] { source->removeRow(at); };
        // If the rows cannot be told beforehand, changeLayout is used, which needs no range.
        if (source->deletedRows(at, &first, &last))
            changeRows(source, first, last, false, change);
        else
            changeLayout(change);
    }
    if (source->isRoot()) Q_EMIT baseStructureCountChangedSignal();
    return true;
}

bool GrammarTreeModel::moveRows(const QModelIndex &sourceParent, int sourceRow, int count,
                                const QModelIndex &destinationParent, int destinationChild)
{
    StructureTreeItem *source = qobject_cast<StructureTreeItem *>(itemForIndex(sourceParent));
    StructureTreeItem *destination = qobject_cast<StructureTreeItem *>(itemForIndex(destinationParent));
    if (!source || !destination || count <= 0) return false;
    // destinationChild counts rows as they are before the move. Qt refuses a move into the moved
    // rows themselves or below them: for rows 1 to 2 within one parent, destinations 1, 2 and 3
    // give false. This return comes before ownChange_ is raised, so the counter stays balanced.
    if (!beginMoveRows(sourceParent, sourceRow, sourceRow + count - 1, destinationParent, destinationChild))
        return false;
    ownChange_++;
    destination->moveRowsFrom(destinationChild, count, source, sourceRow);
    ownChange_--;
    endMoveRows();
    return true;
}

// ---------------------------------------------------------------- model

QModelIndex GrammarTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    // hasIndex checks the row and column against rowCount and columnCount, so child is asked only
    // for rows that exist. Both columns of a row carry the same item.
    if (!hasIndex(row, column, parent)) return QModelIndex();
    GrammarTreeItem *parentItem = itemForIndex(parent);
    GrammarTreeItem *child = parentItem ? parentItem->child(row) : nullptr;
    return child ? createIndex(row, column, child) : QModelIndex();
}

QModelIndex GrammarTreeModel::parent(const QModelIndex &index) const
{
    if (!index.isValid()) return QModelIndex();
    GrammarTreeItem *parentItem = static_cast<GrammarTreeItem *>(index.internalPointer())->parent();
    // Top-level rows have the invalid index as parent, because the root has no index of its own.
    // Parent indexes use column 0, the only column with children.
    if (!parentItem || parentItem == root_) return QModelIndex();
    int row = parentItem->row();
    return row < 0 ? QModelIndex() : createIndex(row, 0, parentItem);
}

int GrammarTreeModel::rowCount(const QModelIndex &parent) const
{
    // The invalid index has column -1 and passes this test, so the top level is counted.
    if (parent.column() > 0) return 0;
    GrammarTreeItem *item = itemForIndex(parent);
    return item ? item->childCount() : 0;
}

int GrammarTreeModel::columnCount(const QModelIndex &parent) const
{
    GrammarTreeItem *item = itemForIndex(parent);
    return item ? item->columnCount() : 2;
}

QVariant GrammarTreeModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid()) return QVariant();
    GrammarTreeItem *item = static_cast<GrammarTreeItem *>(index.internalPointer());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return item->data(index.column());
    case Qt::DecorationRole:
        return index.column() == 0 ? QVariant(item->icon()) : QVariant();
    case Qt::FontRole:
        return index.column() == 0 ? QVariant(item->font()) : QVariant();
    case Qt::ForegroundRole:
        return item->textColor().isValid() ? QVariant(item->textColor()) : QVariant();
    // Read here, the role gives the engine pointer itself; in drag data and in setData the same
    // role holds a token number.
    case ElementPointerRole:
        return item->engineElement() ? QVariant::fromValue(item->engineElement()) : QVariant();
    default:
        return QVariant();
    }
}

QMap<int, QVariant> GrammarTreeModel::itemData(const QModelIndex &index) const
{
    // The base class collects only roles below Qt::UserRole, so the element has to be added by
    // hand below.
    QMap<int, QVariant> roles = QAbstractItemModel::itemData(index);
    if (!encodingDrag_ || !index.isValid()) return roles;
    // Only the name column travels: the type column's text is no name.
    if (index.column() != 0) return QMap<int, QVariant>();
    STRUCTURE_ELEMENT *element = static_cast<GrammarTreeItem *>(index.internalPointer())->engineElement();
    STRUCTURE_ELEMENT *held = nullptr;
    if (element && StructureElementCreateReference(&held, element) == RC_SUCCESS) {
        // Tokens start at 1, which leaves 0 free: a value that is no number converts to 0 in
        // setData and finds no element. The reference in held keeps the element alive until
        // forgetDragTokens.
        quint64 token = nextToken_++;
        dragTokens_.insert(token, held);
        roles.insert(ElementPointerRole, QVariant(qulonglong(token)));
    }
    return roles;
}

bool GrammarTreeModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // Columns and roles that are not used still answer true, because Qt's setItemData stops at the
    // first false and would then not reach ElementPointerRole, which comes after the name.
    if (!index.isValid() || index.column() != 0) return true;
    GrammarTreeItem *item = static_cast<GrammarTreeItem *>(index.internalPointer());
    if (role == Qt::EditRole) {
        // A dropped row's name comes before its element: no rename of the user's.
        if (qobject_cast<PlaceHolderTreeItem *>(item))
            item->setName(value.toString());
        else
            item->rename(value.toString());
    } else if (role == ElementPointerRole) {
        // Dropped rows name their element by a token of this model's drag.
        STRUCTURE_ELEMENT *element = dragTokens_.value(value.toULongLong(), nullptr);
        // An unknown token changes nothing.
        if (element) item->setDroppedElement(element);
    }
    return true;
}

QVariant GrammarTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::EditRole)) return QVariant();
    if (section == 0) return tr("Element");
    if (section == 1) return tr("Type");
    return QVariant();
}

Qt::ItemFlags GrammarTreeModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags base = QAbstractItemModel::flags(index);
    // The invalid index stands for the empty area and the top level, so this flag decides whether
    // a view offers a drop there.
    if (!index.isValid()) return dropOnRootForbidden_ ? base : base | Qt::ItemIsDropEnabled;
    if (index.column() != 0) return base | Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    GrammarTreeItem *item = static_cast<GrammarTreeItem *>(index.internalPointer());
    return base | Qt::ItemIsSelectable | Qt::ItemIsEditable | Qt::ItemIsEnabled | item->flags();
}

// Move has to be named, since Qt's default is copy only and the base canDropMimeData would
// otherwise refuse moves.
Qt::DropActions GrammarTreeModel::supportedDropActions() const { return Qt::CopyAction | Qt::MoveAction; }
