/*
 * Builds the context menu of the grammar tree and turns a choice in it into a signal, and handles
 * keys and drags inside the tree. A request for the menu refills the insert and append submenus
 * from the item under the mouse, the grammar's structures and the data-type scripts, so they
 * follow the current state of the model. Each selectable entry owns a record whose address it
 * carries as data; that address is what the signal delivers. The grammar is reached through the
 * model set on the view, and without such a model the view offers no menu.
 */
#include "GrammarTreeView.h"

#include <QKeyEvent>
#include <QMenu>

#include "GrammarTreeModel.h"
#include "QKorvanithString.h"
#include "StructureTreeItem.h"
#include "structure.h"

static const char TRACE_MODULE[] = "src/GrammarDocumentQT/grammartreeview";

// The three menus are children of the view and live as long as it does; requests only refill them.
// The custom context menu policy is what makes Qt emit the signal connected at the end instead of
// calling contextMenuEvent.
GrammarTreeView::GrammarTreeView(QWidget *parent)
    : QTreeView(parent), menu_(new QMenu(this)), appendMenu_(new QMenu(tr("Append"), this)),
      insertMenu_(new QMenu(tr("Insert"), this))
{
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    setEditTriggers(QAbstractItemView::DoubleClicked);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragDropMode(QAbstractItemView::DragDrop);
    setDropIndicatorShown(true);
    setDefaultDropAction(Qt::MoveAction);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &GrammarTreeView::slotContextMenuReq);
}

GrammarTreeView::~GrammarTreeView() = default;

// Null when no model is set or the model is of another class, so callers test the result before
// using it.
GrammarTreeModel *GrammarTreeView::grammarModel() const { return qobject_cast<GrammarTreeModel *>(model()); }

HGRAMMAR GrammarTreeView::grammar() const
{
    GrammarTreeModel *treeModel = grammarModel();
    return treeModel ? treeModel->grammar() : nullptr;
}

namespace {
// An entry's record, a child of the entry: the menu that drops the entry
// drops the record with it.
class EntryRecord : public QObject
{
public:
    EntryRecord(const GrammarTreeView::ActionElem &record, QObject *entry) : QObject(entry), record(record) {}
    GrammarTreeView::ActionElem record;
};
}  // namespace

// Copies the record into an object owned by the new entry, so the caller may reuse or drop its
// own. The address is stored as void *, and a reader has to take it out of the QVariant as the
// same type and then cast it.
QAction *GrammarTreeView::addEntry(QMenu *menu, const QString &text, const ActionElem &record)
{
    QAction *entry = menu->addAction(text);
    auto *owned = new EntryRecord(record, entry);
    entry->setData(QVariant::fromValue((void *)&owned->record));
    return entry;
}

QAction *GrammarTreeView::runMenu(QMenu *menu, const QPoint &globalPosition) { return menu->exec(globalPosition); }

// The position is in viewport coordinates, as Qt sends it for scroll areas, which is why indexAt
// takes it unchanged and the viewport maps it to the screen. A click below the last row gives an
// invalid index and no menu.
void GrammarTreeView::slotContextMenuReq(const QPoint &position)
{
    QModelIndex index = indexAt(position);
    GrammarTreeModel *treeModel = grammarModel();
    if (!index.isValid() || !treeModel) return;
    GrammarTreeItem *item = treeModel->itemForIndex(index);
    // The entries of an earlier filling go now, their records with them.
    menu_->clear();
    bool removable = true;
    if (StructureTreeItem *structure = qobject_cast<StructureTreeItem *>(item)) {
        // A top-level structure gets only the append submenu; a nested one gets both.
        if (!structure->isTopLevel()) {
            fillElementMenu(insertMenu_, true);
            menu_->addMenu(insertMenu_);
        }
        fillElementMenu(appendMenu_, false);
        menu_->addMenu(appendMenu_);
        // The start structure is the one item without a Remove entry, since every item that is not
        // a structure keeps removable at true.
        removable = !structure->isStartStructure();
    } else {
        fillElementMenu(insertMenu_, true);
        menu_->addMenu(insertMenu_);
        fillElementMenu(appendMenu_, false);
        menu_->addMenu(appendMenu_);
    }
    if (removable) {
        ActionElem remove;
        remove.action = 1;
        addEntry(menu_, tr("Remove"), remove);
    }
    QAction *chosen = runMenu(menu_, viewport()->mapToGlobal(position));
    // A dismissed menu returns null, and entries without a record carry no data; neither emits.
    // The pointer sent refers to the record inside the entry, so a receiver that needs it after
    // the next filling of the menus must copy the contents.
    if (chosen && chosen->data().value<void *>())
        Q_EMIT sigContextMenuAction(static_cast<ActionElem *>(chosen->data().value<void *>()));
}

void GrammarTreeView::fillElementMenu(QMenu *menu, bool insert)
{
    // A menu filled again drops the entries and submenus of its earlier
    // filling (later: they may be the menu's own sender still).
    menu->clear();
    // Clearing deletes only the actions the menu owns. A submenu's action belongs to the submenu,
    // so without this loop the three submenus of each filling would pile up as children.
    for (QMenu *sub : menu->findChildren<QMenu *>(QString(), Qt::FindDirectChildrenOnly)) sub->deleteLater();
    QMenu *custom = new QMenu(tr("Custom"), menu);
    QMenu *offset = new QMenu(tr("Offset"), menu);
    QMenu *structRef = new QMenu(tr("Structure Reference"), menu);
    fillCustomMenu(custom, insert);
    fillOffsetMenu(offset, structRef, insert);
    // Adds an entry for a kind that needs neither a structure nor a script; those two handles stay
    // null in its record.
    auto plain = [&](const QString &text, STRUCTURE_ELEMENT_TYPE kind) {
        ActionElem record;
        record.insert = insert;
        record.kind = kind;
        addEntry(menu, text, record);
    };
    plain(tr("Binary"), ELEMENT_BINARY);
    menu->addMenu(custom);
    plain(tr("Grammar Reference"), ELEMENT_GRAMMAR_REF);
    plain(tr("Number"), ELEMENT_NUMBER);
    menu->addMenu(offset);
    plain(tr("Script"), ELEMENT_SCRIPT);
    plain(tr("String"), ELEMENT_STRING);
    plain(tr("Structure"), ELEMENT_STRUCTURE);
    menu->addMenu(structRef);
}

// Fills both menus in one pass, because an offset and a structure reference can point to the same
// structures: each one that is not the start structure gives an entry in either menu.
void GrammarTreeView::fillOffsetMenu(QMenu *offsetMenu, QMenu *structRefMenu, bool insert)
{
    HGRAMMAR current = grammar();
    int32 count = 0;
    // Having no grammar is not an error: the count stays 0 and nothing is reported.
    RC rc = current ? GrammarQueryNodeCount(current, &count) : RC_SUCCESS;
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    // One structure is not enough, as the start structure is left out below. With a count of 1
    // both menus get the disabled notice; with 2, one of them the start structure, each gets one
    // entry.
    if (count < 2) {
        for (QMenu *menu : {offsetMenu, structRefMenu})
            menu->addAction(tr("No base structure defined in grammar"))->setEnabled(false);
        return;
    }
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE structure = nullptr;
        HSTRING name = nullptr;
        bool start = false;
        if ((rc = GrammarQueryNodeByIndex(current, i, &structure)) != RC_SUCCESS ||
            (rc = StructureQueryIsStartStructure(structure, &start)) != RC_SUCCESS) {
            REPORT_RC(rc);
            // Entries added for earlier indexes stay in both menus; only the rest of the list is
            // given up.
            return;
        }
        if (start) continue;
        if ((rc = StructureQueryName(structure, &name)) != RC_SUCCESS) {
            REPORT_RC(rc);
            return;
        }
        ActionElem record;
        record.insert = insert;
        record.structure = structure;
        record.kind = ELEMENT_OFFSET;
        addEntry(offsetMenu, QKorvanithString(name), record);
        // The same record serves both menus, as addEntry has already copied it with the offset
        // kind.
        record.kind = ELEMENT_STRUCTURE_REF;
        addEntry(structRefMenu, QKorvanithString(name), record);
    }
}

// Appends one entry per data-type script of the collection; false after a failure.
static int32 scriptCount(HSCRIPTCOLLECTION scripts)
{
    int32 count = 0;
    // A null collection counts as empty, so callers can pass a grammar's missing collection or
    // unset global scripts without a test.
    if (!scripts) return 0;
    RC rc = ScriptCollectionQueryScriptCount(scripts, &count);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return 0;
    }
    return count;
}

// Lists the grammar's own scripts first and the global ones after them. With 2 own and 3 global
// scripts the menu gets five entries; the notice appears only when both counts are 0.
void GrammarTreeView::fillCustomMenu(QMenu *menu, bool insert)
{
    HSCRIPTCOLLECTION own = nullptr;
    if (HGRAMMAR current = grammar()) {
        RC rc = GrammarQueryScriptCollection(current, SCRIPT_TYPE_DATA_TYPE, &own);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            own = nullptr;
        }
    }
    if (scriptCount(own) + scriptCount(globalScripts_) == 0) {
        menu->addAction(tr("No custom (scripted) data type created"))->setEnabled(false);
        return;
    }
    for (HSCRIPTCOLLECTION scripts : {own, globalScripts_}) {
        int32 count = scriptCount(scripts);
        for (int32 i = 0; i < count; i++) {
            HSCRIPT script = nullptr;
            HSTRING name = nullptr;
            RC rc = ScriptCollectionQueryScriptByIndex(scripts, i, &script);
            if (rc == RC_SUCCESS) rc = ScriptQueryName(script, &name);
            if (rc != RC_SUCCESS) {
                REPORT_RC(rc);
                // Ends this collection only; after a failure in the grammar's own scripts the
                // global ones are still listed.
                break;
            }
            ActionElem record;
            record.insert = insert;
            record.kind = ELEMENT_CUSTOM;
            record.script = script;
            addEntry(menu, QKorvanithString(name), record);
        }
    }
}

void GrammarTreeView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // Editing starts in column 0 whichever column is current. The direct call to edit is not
        // bound by the edit triggers, which name the double click alone.
        if (currentIndex().isValid()) edit(currentIndex().siblingAtColumn(0));
        return;
    }

    // Left collapses an open row through the base class and otherwise moves to the parent. On a
    // closed top-level row it does nothing, since there is no valid parent.
    if (event->key() == Qt::Key_Left) {
        QModelIndexList rows = selectionModel() ? selectionModel()->selectedRows(0) : QModelIndexList();
        if (rows.isEmpty()) return;
        QModelIndex first = rows.first();
        // A leaf may be marked expanded (expandAll): only a row with children collapses.
        if (model()->hasChildren(first) && isExpanded(first)) {
            QTreeView::keyPressEvent(event);
            return;
        }
        QModelIndex parentIndex = first.parent();
        if (parentIndex.isValid()) {
            // Replaces a selection of several rows by the whole parent row.
            selectionModel()->setCurrentIndex(parentIndex, QItemSelectionModel::ClearAndSelect |
                                                               QItemSelectionModel::Rows);
            scrollTo(first);
        }
        return;
    }
    QTreeView::keyPressEvent(event);
}

void GrammarTreeView::dragEnterEvent(QDragEnterEvent *event)
{
    QTreeView::dragEnterEvent(event);
    GrammarTreeModel *treeModel = grammarModel();
    if (!treeModel) return;
    // Dropping on the root stays allowed only while each selected item is a structure. A structure
    // selected together with a number forbids it; an empty selection leaves it allowed.
    bool onlyStructures = true;
    const QModelIndexList selected = selectionModel() ? selectionModel()->selectedIndexes() : QModelIndexList();
    for (const QModelIndex &index : selected) {
        GrammarTreeItem *item = index.isValid() ? treeModel->itemForIndex(index) : nullptr;
        if (item && item->elementKind() != ELEMENT_STRUCTURE) onlyStructures = false;
    }
    treeModel->setDropOnRootForbidden(!onlyStructures);
}

void GrammarTreeView::startDrag(Qt::DropActions supportedActions)
{
    GrammarTreeModel *treeModel = grammarModel();
    if (treeModel) treeModel->beginDrag();
    // The base call runs the whole drag and returns after the drop or a cancel, so finishDrop ends
    // in either case what beginDrag started.
    QTreeView::startDrag(supportedActions);
    if (treeModel) treeModel->finishDrop();
}
