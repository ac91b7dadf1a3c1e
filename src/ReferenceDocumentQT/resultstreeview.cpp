/*
 * Shows the results tree and links it to a hex view through signals. Pressing a row or moving to
 * it emits the byte range of its item, while selectResultPath works the other way and opens the
 * tree down to a given result; both depend on the resultsConnectedToHexView preference. The header
 * keeps column visibility in ByteloupePreferences, and both context menus run through menuRunner.
 * The view holds back the model's fetching except while it handles a scroll bar change, though
 * following a path can still fetch.
 */
#include "resultstreeview.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMenu>

#include "ByteloupePreferences.h"
#include "resultstreemodel.h"

namespace {

using Setter = void (ByteloupePreferences::*)(bool);
using Getter = bool (ByteloupePreferences::*)() const;
// Indexed by section number, so the order must match the model's columns. Member pointers let one
// loop handle all the visibility preferences.
const Getter columnVisible[ResultTreeItem::columnTotal] = {
    &ByteloupePreferences::resultsPositionColumnVisible, &ByteloupePreferences::resultsOffsetColumnVisible,
    &ByteloupePreferences::resultsLengthColumnVisible,   &ByteloupePreferences::resultsIndexColumnVisible,
    &ByteloupePreferences::resultsNameColumnVisible,     &ByteloupePreferences::resultsValueColumnVisible};
// Must keep the order of columnVisible, or hiding one column would store the choice under another.
const Setter setColumnVisible[ResultTreeItem::columnTotal] = {
    &ByteloupePreferences::setResultsPositionColumnVisible, &ByteloupePreferences::setResultsOffsetColumnVisible,
    &ByteloupePreferences::setResultsLengthColumnVisible,   &ByteloupePreferences::setResultsIndexColumnVisible,
    &ByteloupePreferences::setResultsNameColumnVisible,     &ByteloupePreferences::setResultsValueColumnVisible};

struct DisplayForm {
    const char *text;
    NUMBER_DISPLAY_TYPE type;
};
// QT_TRANSLATE_NOOP only marks the texts for extraction; addDisplayForms translates them later,
// and its context must stay the same as here for the lookup to succeed.
const DisplayForm displayForms[] = {
    {QT_TRANSLATE_NOOP("ResultsTreeView", "Hex"), NUMBER_DISPLAY_HEX},
    {QT_TRANSLATE_NOOP("ResultsTreeView", "Decimal"), NUMBER_DISPLAY_DECIMAL},
    {QT_TRANSLATE_NOOP("ResultsTreeView", "Octal"), NUMBER_DISPLAY_OCTAL}};

// Adds the Hex/Decimal/Octal entries; each entry's data is its form.
void addDisplayForms(QMenu *submenu, NUMBER_DISPLAY_TYPE current)
{
    for (const DisplayForm &form : displayForms) {
        QAction *action = submenu->addAction(QCoreApplication::translate("ResultsTreeView", form.text));
        action->setData(int(form.type));
        // Only the current form is made checkable, so the others show no empty check box.
        if (form.type == current) {
            action->setCheckable(true);
            action->setChecked(true);
        }
    }
}

} // namespace

// Returns a reference to the shared runner, so a caller can replace how menus are run. A
// replacement must return one of the menu's actions, or null for no choice, as QMenu::exec does.
std::function<QAction *(QMenu *, const QPoint &)> &ResultsHeaderView::menuRunner()
{
    static std::function<QAction *(QMenu *, const QPoint &)> runner =
        [](QMenu *menu, const QPoint &globalPosition) { return menu->exec(globalPosition); };
    return runner;
}

// ---------------------------------------------------------------- header

ResultsHeaderView::ResultsHeaderView(QWidget *parent) : QHeaderView(Qt::Horizontal, parent)
{
    setContextMenuPolicy(Qt::CustomContextMenu);
    setStretchLastSection(true);
    setSectionsMovable(true);
    connect(this, &QWidget::customContextMenuRequested, this, &ResultsHeaderView::slotContextMenuReq);
}

void ResultsHeaderView::setVisible(bool visible)
{
    if (!visible) return;
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    int shown = 0;
    for (int section = 0; section < ResultTreeItem::columnTotal; ++section) {
        const bool on = (preferences->*columnVisible[section])();
        setSectionHidden(section, !on);
        shown += on ? 1 : 0;
    }
    // With every preference off, the first column is shown anyway; the stored preferences are left
    // as they are.
    if (shown == 0) setSectionHidden(0, false);
    QHeaderView::setVisible(true);
}

void ResultsHeaderView::slotContextMenuReq(const QPoint &position)
{
    QMenu menu;
    for (int section = 0; section < ResultTreeItem::columnTotal; ++section) {
        QAction *action = menu.addAction(tr(ResultTreeItem::columnTitle(section).toLatin1().constData()));
        // The section travels with the action, so the choice does not depend on the entry's
        // translated text.
        action->setData(section);
        if (!isSectionHidden(section)) {
            action->setCheckable(true);
            action->setChecked(true);
        }
    }
    const int visibleCount = count() - hiddenSectionCount();
    QAction *chosen = menuRunner()(&menu, mapToGlobal(position));
    if (!chosen) return;
    const int section = chosen->data().toInt();
    // The last visible column cannot be hidden: with one column left, only a hidden section can be
    // toggled.
    if (visibleCount > 1 || isSectionHidden(section)) {
        // Read before the section is toggled, since the preference below needs the new state.
        const bool nowVisible = isSectionHidden(section);
        setSectionHidden(section, !nowVisible);
        (ByteloupePreferences::instance()->*setColumnVisible[section])(nowVisible);
    }
}

// ---------------------------------------------------------------- view

ResultsTreeView::ResultsTreeView(QWidget *parent) : QTreeView(parent)
{
    // Registration by name lets these types be passed as arguments through queued connections.
    qRegisterMetaType<QItemSelection>("QItemSelection");
    qRegisterMetaType<BYTEARRAYPOS>("BYTEARRAYPOS");
    qRegisterMetaType<BYTEARRAYLENGTH>("BYTEARRAYLENGTH");
    setContextMenuPolicy(Qt::CustomContextMenu);
    // A million siblings lay out without asking each row its height.
    setUniformRowHeights(true);
    connect(this, &QWidget::customContextMenuRequested, this, &ResultsTreeView::slotContextMenuReq);
    connect(this, &QAbstractItemView::pressed, this, &ResultsTreeView::slotItemPressed);
    connect(this, &QAbstractItemView::doubleClicked, this, &ResultsTreeView::slotItemDoubleClicked);
    connect(this, &QTreeView::expanded, this, &ResultsTreeView::slotItemExpanded);
    setHeader(new ResultsHeaderView(this));
}

// QTreeView::setModel installs a fresh selection model through this method, so the connections are
// renewed with each model. Qt::UniqueConnection keeps a selection model that is set twice from
// reporting each change twice.
void ResultsTreeView::setSelectionModel(QItemSelectionModel *selectionModel)
{
    QTreeView::setSelectionModel(selectionModel);
    if (!selectionModel) return;
    connect(selectionModel, &QItemSelectionModel::currentChanged, this, &ResultsTreeView::slotCurrentChanged,
            Qt::UniqueConnection);
    connect(selectionModel, &QItemSelectionModel::selectionChanged, this, &ResultsTreeView::slotSelectionChanged,
            Qt::UniqueConnection);
}

void ResultsTreeView::setModel(QAbstractItemModel *model)
{
    QTreeView::setModel(model);
    // QTreeView also fetches while laying out an expanded row, so without the hold each layout
    // could bring in another, ever larger batch. Models of another type are left alone.
    if (auto *results = qobject_cast<ResultsTreeModel *>(model)) results->setFetchingHeld(true);
}

void ResultsTreeView::verticalScrollbarValueChanged(int value)
{
    auto *results = qobject_cast<ResultsTreeModel *>(model());
    // Lifted for the base call only, which fetches more rows when the bar reaches its end.
    if (results) results->setFetchingHeld(false);
    QTreeView::verticalScrollbarValueChanged(value);
    if (results) results->setFetchingHeld(true);
}

// Each number in path is a row under the one before: {2, 5} means top-level row 2, then its child
// row 5.
void ResultsTreeView::selectResultPath(const QList<int> &path)
{
    if (!ByteloupePreferences::instance()->resultsConnectedToHexView()) return;
    ignoreNextCurrentChange_ = true;
    if (!model() || path.isEmpty()) return;
    // A row deep among many siblings is fetched first.
    auto *results = qobject_cast<ResultsTreeModel *>(model());
    QModelIndex index;
    for (int row : path) {
        // The result can be ignored: if the row does not exist, the index below is invalid and the
        // walk stops, leaving the ancestors expanded.
        if (results) results->fetchUpTo(index, row);
        index = model()->index(row, 0, index);
        if (!index.isValid()) return;
        expand(index);
    }
    selectionModel()->select(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    scrollTo(index, QAbstractItemView::EnsureVisible);
}

void ResultsTreeView::slotItemPressed(const QModelIndex &index)
{
    if (!ByteloupePreferences::instance()->resultsConnectedToHexView()) return;
    // Null for an invalid index, which slotCurrentChanged can pass on when there is no current
    // row.
    ResultTreeItem *item = ResultsTreeModel::itemOf(index);
    if (!item) return;
    Q_EMIT sigSelectRange(BYTEARRAYPOS(item->start()), BYTEARRAYLENGTH(item->length()));
}

void ResultsTreeView::slotCurrentChanged(const QModelIndex &current, const QModelIndex &)
{
    if (ignoreNextCurrentChange_) {
        ignoreNextCurrentChange_ = false;
        return;
    }
    slotItemPressed(current);
}

void ResultsTreeView::slotSelectionChanged(const QItemSelection &, const QItemSelection &) {}

void ResultsTreeView::slotItemDoubleClicked(const QModelIndex &index)
{
    ResultTreeItem *item = ResultsTreeModel::itemOf(index);
    // Value cells are left out because a double-click there starts editing by Qt's default. The
    // other columns emit their range even while the hex view is disconnected.
    if (!item || index.column() == ResultTreeItem::columnTotal - 1) return;
    Q_EMIT sigSelectRange(BYTEARRAYPOS(item->start()), BYTEARRAYLENGTH(item->length()));
}

void ResultsTreeView::slotItemExpanded(const QModelIndex &)
{
    // Newly opened rows may hold wider numbers; Name and Value keep their widths.
    for (int column = 0; column < 4; ++column) resizeColumnToContents(column);
}

void ResultsTreeView::keyPressEvent(QKeyEvent *event)
{
    const QModelIndexList selected = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: {
        if (selected.isEmpty()) return;
        // selectedRows gives indexes in column 0, while editing needs the Value cell of the same
        // row.
        const QModelIndex value = selected.first().siblingAtColumn(ResultTreeItem::columnTotal - 1);
        ResultTreeItem *item = ResultsTreeModel::itemOf(value);
        if (item && item->isEditable()) edit(value);
        return;
    }
    case Qt::Key_Left: {
        if (selected.isEmpty()) return;
        const QModelIndex row = selected.first().siblingAtColumn(0);
        // An expanded row is left to QTreeView, which collapses it; a collapsed one moves the
        // selection to its parent.
        if (isExpanded(row)) break;
        const QModelIndex parentRow = row.parent();
        // A top-level row has no parent to go to, so the key does nothing.
        if (!parentRow.isValid()) return;
        setCurrentIndex(parentRow);
        selectionModel()->select(parentRow, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        scrollTo(parentRow);
        return;
    }
    default:
        break;
    }
    QTreeView::keyPressEvent(event);
}

void ResultsTreeView::slotContextMenuReq(const QPoint &position)
{
    const QModelIndex index = indexAt(position);
    if (!index.isValid()) return;
    const int column = index.column();
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    // Read once before the menu opens, so the label shown and the value written afterwards agree.
    const bool connected = preferences->resultsConnectedToHexView();

    QMenu menu;
    QAction *link = menu.addAction(connected ? tr("Disconnect from Hex View") : tr("Connect to Hex View"));
    QMenu *exportMenu = menu.addMenu(tr("Export"));
    QAction *toText = exportMenu->addAction(tr("To Text..."));
    QAction *toXml = exportMenu->addAction(tr("To XML..."));
    // At most one of these is created, depending on the clicked column; the other stays null and
    // is skipped when the choice is matched.
    QMenu *positionMenu = nullptr, *offsetMenu = nullptr;
    if (column == 0) {
        positionMenu = menu.addMenu(tr("Display Position"));
        addDisplayForms(positionMenu, preferences->resultPosDisplayType());
    } else if (column == 1) {
        offsetMenu = menu.addMenu(tr("Display Offset"));
        addDisplayForms(offsetMenu, preferences->resultOffsetDisplayType());
    }

    QAction *chosen = ResultsHeaderView::menuRunner()(&menu, viewport()->mapToGlobal(position));
    if (!chosen) return;
    // Hex, Decimal and Octal carry the same data in both submenus, so the action's parent, which
    // QMenu::addAction sets to its menu, tells which preference to write.
    if (chosen == link)
        preferences->setResultsConnectedToHexView(!connected);
    else if (chosen == toText)
        Q_EMIT sigExportResultsToText();
    else if (chosen == toXml)
        Q_EMIT sigExportResultsToXml();
    else if (positionMenu && chosen->parent() == positionMenu)
        preferences->setResultPosDisplayType(NUMBER_DISPLAY_TYPE(chosen->data().toInt()));
    else if (offsetMenu && chosen->parent() == offsetMenu)
        preferences->setResultOffsetDisplayType(NUMBER_DISPLAY_TYPE(chosen->data().toInt()));
    // Changing a preference here emits no dataChanged, so a repaint makes the view read the
    // visible cells again.
    viewport()->update();
}
