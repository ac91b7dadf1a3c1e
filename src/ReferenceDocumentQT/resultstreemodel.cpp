/*
 * Serves a parsed results list to Qt views as a tree whose items are made lazily. An index carries
 * its parent's item and a row number, so reading a cell goes through itemOf, which asks the parent
 * item for the child. Rows are announced in batches: fetchMore and fetchUpTo both end in
 * showChildren, which inserts them and raises the shown count that rowCount reports. If root_ is
 * missing, the model has no rows and no columns.
 */
#include "resultstreemodel.h"

#include <algorithm>

#include "rc.h"

static const char TRACE_MODULE[] = "src/ReferenceDocumentQT/resultstreemodel";

ResultsTreeModel::ResultsTreeModel(HPARSINGRESULTS results, QObject *parent) : QAbstractItemModel(parent)
{
    if (!results) return;
    RC rc = ResultsCreateReference(&results_, results);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // Cleared so that the destructor does not release a reference that was not obtained.
        results_ = nullptr;
        return;
    }
    HPARSINGRESULT rootResult = nullptr;
    rc = ResultsQueryRootResult(results_, &rootResult);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // results_ stays set here: the reference is held and the destructor must still release it.
        return;
    }
    root_.reset(new ResultTreeItem(rootResult, nullptr, this, 0));
}

ResultsTreeModel::~ResultsTreeModel()
{
    // The items point into the list: they go first.
    root_.reset();
    if (results_ && ResultsDestroy(results_) != RC_SUCCESS) REPORT_DESTROY("results", "ResultsDestroy");
}

// An index points at the item of its parent (the root's for the top level):
// a view lays out every row it has been given, and a row's own item is made
// only when the row is read.
ResultTreeItem *ResultsTreeModel::itemOf(const QModelIndex &index)
{
    auto *parentItem = index.isValid() ? static_cast<ResultTreeItem *>(index.internalPointer()) : nullptr;
    return parentItem ? parentItem->child(index.row()) : nullptr;
}

ResultTreeItem *ResultsTreeModel::itemOrRoot(const QModelIndex &index) const
{
    // An invalid index stands for the invisible root; the result is null when root_ was not made.
    return index.isValid() ? itemOf(index) : root_.get();
}

QModelIndex ResultsTreeModel::index(int row, int column, const QModelIndex &parent) const
{
    // hasIndex checks against rowCount, so unfetched rows get no index: with 65536 of 100000 rows
    // shown, row 70000 is invalid until it is fetched.
    if (!hasIndex(row, column, parent)) return QModelIndex();
    ResultTreeItem *parentItem = itemOrRoot(parent);
    return parentItem ? createIndex(row, column, parentItem) : QModelIndex();
}

QModelIndex ResultsTreeModel::parent(const QModelIndex &index) const
{
    auto *parentItem = index.isValid() ? static_cast<ResultTreeItem *>(index.internalPointer()) : nullptr;
    // A top-level row carries root_, which has no index of its own.
    if (!parentItem || parentItem == root_.get()) return QModelIndex();
    // Same form as in index(): the pointer is the item one level above the row described, here the
    // grandparent.
    return createIndex(parentItem->row(), 0, parentItem->parentItem());
}

bool ResultsTreeModel::hasChildren(const QModelIndex &parent) const
{
    if (parent.column() > 0) return false;
    // Uses the full child count, not the shown one.
    if (!parent.isValid()) return root_ && root_->childCount() > 0;
    auto *grandparent = static_cast<ResultTreeItem *>(parent.internalPointer());
    return grandparent && grandparent->childHasChildren(parent.row());
}

int ResultsTreeModel::rowCount(const QModelIndex &parent) const
{
    if (parent.column() > 0) return 0;
    ResultTreeItem *item = itemOrRoot(parent);
    return item ? item->shownChildCount() : 0;
}

bool ResultsTreeModel::canFetchMore(const QModelIndex &parent) const
{
    // Not while rows go in: an observer of the insertion would fetch them twice.
    if (parent.column() > 0 || inserting_ || fetchingHeld_) return false;
    ResultTreeItem *item = itemOrRoot(parent);
    return item && item->shownChildCount() < item->childCount();
}

void ResultsTreeModel::fetchMore(const QModelIndex &parent)
{
    if (!canFetchMore(parent)) return;
    showChildren(parent, itemOrRoot(parent), 0);
}

bool ResultsTreeModel::fetchUpTo(const QModelIndex &parent, int row)
{
    ResultTreeItem *item = parent.column() > 0 ? nullptr : itemOrRoot(parent);
    if (!item || row < 0 || row >= item->childCount()) return false;
    // Rows after it too: a row shown last would bring the view's scroll bar
    // to its end, which fetches again.
    const int wanted = int(std::min<qint64>(item->childCount(), qint64(row) + 1 + childBatch / 64));
    // childBatch / 64 is 1024, so row 70000 wants 71025 rows; with 65536 shown, showChildren then
    // doubles to 131072, or stops at the child count.
    if (wanted > item->shownChildCount()) showChildren(parent, item, wanted);
    return true;
}

void ResultsTreeModel::showChildren(const QModelIndex &parent, ResultTreeItem *item, int rows)
{
    const int shown = item->shownChildCount();
    // At least one batch is added: 0 shown gives 65536, 131072 gives 262144. The 64-bit sum keeps
    // the doubling of a large count from overflowing.
    const qint64 doubled = qint64(shown) + std::max(shown, childBatch);
    const int target = int(std::min<qint64>(item->childCount(), std::max<qint64>(rows, doubled)));
    if (target <= shown || inserting_) return;
    inserting_ = true;
    // The last row is inclusive, and the shown count must change between the begin and end calls,
    // as views rely on rowCount matching the announcement.
    beginInsertRows(parent, shown, target - 1);
    item->setShownChildCount(target);
    endInsertRows();
    inserting_ = false;
}

int ResultsTreeModel::columnCount(const QModelIndex &) const
{
    return root_ ? ResultTreeItem::columnTotal : 0;
}

QVariant ResultsTreeModel::data(const QModelIndex &index, int role) const
{
    ResultTreeItem *item = itemOf(index);
    if (!item) return QVariant();
    switch (role) {
    case Qt::TextAlignmentRole:
        // Columns 0 to 3 align right, Name and Value left.
        return int((index.column() >= 4 ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
    case Qt::DisplayRole:
    case Qt::EditRole:
        return item->text(index.column());
    case Qt::ToolTipRole:
        return item->toolTip();
    default:
        return QVariant();
    }
}

bool ResultsTreeModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // The checks below run in order, so setValue is reached only for an editable Value cell and
    // supplies the reason itself when it refuses.
    ResultTreeItem *item = itemOf(index);
    QString why;
    if (role != Qt::EditRole)
        why = tr("Only the edit role can be set.");
    else if (!item || index.column() != ResultTreeItem::columnTotal - 1 || !item->isEditable())
        why = tr("This cell cannot be edited.");
    else if (item->setValue(value.toString(), &why)) {
        lastEditError_.clear();
        Q_EMIT dataChanged(index, index, {Qt::DisplayRole, Qt::EditRole});
        return true;
    }
    // Stored before the signal, so a slot can already read it through lastEditError().
    lastEditError_ = why;
    Q_EMIT sigEditRefused(why);
    return false;
}

QVariant ResultsTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (!root_ || orientation != Qt::Horizontal || (role != Qt::DisplayRole && role != Qt::EditRole))
        return QVariant();
    const QString title = ResultTreeItem::columnTitle(section);
    return title.isNull() ? QVariant() : QVariant(title);
}

Qt::ItemFlags ResultsTreeModel::flags(const QModelIndex &index) const
{
    if (!index.isValid() || !index.internalPointer()) return Qt::NoItemFlags;
    Qt::ItemFlags result = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    // Only the Value cell needs the row's item: the view asks every row it lays out.
    if (index.column() != ResultTreeItem::columnTotal - 1) return result;
    ResultTreeItem *item = itemOf(index);
    if (item && item->isEditable()) result |= Qt::ItemIsEditable;
    return result;
}
