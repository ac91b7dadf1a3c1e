// The results tree beside the hex view: pressing a result selects its bytes,
// the caret in the hex view selects the result under it.
#ifndef REFERENCEDOCUMENTQT_RESULTSTREEVIEW_H
#define REFERENCEDOCUMENTQT_RESULTSTREEVIEW_H

#include <functional>

#include <QHeaderView>
#include <QItemSelection>
#include <QTreeView>

#include "bytearray.h"

class QMenu;

// Shows and hides the six columns and keeps their visibility in the settings.
class ResultsHeaderView : public QHeaderView
{
    Q_OBJECT

public:
    explicit ResultsHeaderView(QWidget *parent = nullptr);

    // Runs the context menus of the results view and its header (a modal
    // menu at the position by default); tests answer them without a loop.
    static std::function<QAction *(QMenu *, const QPoint &)> &menuRunner();

public Q_SLOTS:
    // Hiding is refused; showing applies the column settings first.
    void setVisible(bool visible) override;
    void slotContextMenuReq(const QPoint &position);
};

class ResultsTreeView : public QTreeView
{
    Q_OBJECT

public:
    explicit ResultsTreeView(QWidget *parent = nullptr);

    // More rows of a results model come only when the view is scrolled to
    // their end or the caret's result lies beyond them: a tree view would
    // fetch more of every expanded row it lays out, and lay out again after
    // each fetch, until all its millions of rows were laid out.
    void setModel(QAbstractItemModel *model) override;
    void setSelectionModel(QItemSelectionModel *selectionModel) override;
    // Rows from the top level down to the result under the hex view's caret.
    void selectResultPath(const QList<int> &path);

Q_SIGNALS:
    void sigExportResultsToText();
    void sigExportResultsToXml();
    void sigSelectRange(BYTEARRAYPOS start, BYTEARRAYLENGTH length);

public Q_SLOTS:
    void slotContextMenuReq(const QPoint &position);
    void slotItemPressed(const QModelIndex &index);
    void slotItemDoubleClicked(const QModelIndex &index);
    void slotItemExpanded(const QModelIndex &index);
    void slotCurrentChanged(const QModelIndex &current, const QModelIndex &previous);
    void slotSelectionChanged(const QItemSelection &selected, const QItemSelection &deselected);

protected:
    void keyPressEvent(QKeyEvent *event) override;

protected Q_SLOTS:
    void verticalScrollbarValueChanged(int value) override;

private:
    bool ignoreNextCurrentChange_ = false;
};

#endif
