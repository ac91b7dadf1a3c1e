// The results list of one mapping as a six-column tree: Position, Offset,
// Length, Index, Name, Value. Rows are made as the view asks for them, and a
// result of many children hands them to the view in batches (fetchMore), so
// that an expanded row of millions of records costs the view only the rows
// it has been given.
#ifndef REFERENCEDOCUMENTQT_RESULTSTREEMODEL_H
#define REFERENCEDOCUMENTQT_RESULTSTREEMODEL_H

#include <memory>

#include <QAbstractItemModel>

#include "resulttreeitem.h"

class ResultsTreeModel : public QAbstractItemModel
{
    Q_OBJECT

public:
    // Keeps its own reference on results (null: a model without rows).
    explicit ResultsTreeModel(HPARSINGRESULTS results, QObject *parent = nullptr);
    ~ResultsTreeModel() override;

    QModelIndex index(int row, int column, const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &index) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    // Answered without making the row's item.
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // Edits the Value cell; false when nothing was written, with the reason
    // in lastEditError() and sigEditRefused.
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool canFetchMore(const QModelIndex &parent) const override;
    // At least doubles the rows of parent, up to all its children.
    void fetchMore(const QModelIndex &parent) override;
    // Makes row a row of parent, with some rows after it, fetching what is
    // missing at once; false when parent has no such child.
    bool fetchUpTo(const QModelIndex &parent, int row);
    // While held, canFetchMore answers false; fetchUpTo still fetches.
    void setFetchingHeld(bool held) { fetchingHeld_ = held; }

    // The rows a parent has before anything is fetched, and the smallest fetch.
    static constexpr int childBatch = 65536;

    HPARSINGRESULTS results() const { return results_; }
    // The row's item, made on first request; null for an invalid index.
    static ResultTreeItem *itemOf(const QModelIndex &index);
    QString lastEditError() const { return lastEditError_; }

Q_SIGNALS:
    void sigEditRefused(const QString &reason);

private:
    ResultTreeItem *itemOrRoot(const QModelIndex &index) const;
    // Shows at least rows children of parent: all when fewer, else at least
    // twice what was shown, as the view lays out all its rows after each fetch.
    void showChildren(const QModelIndex &parent, ResultTreeItem *item, int rows);

    HPARSINGRESULTS results_ = nullptr;
    std::unique_ptr<ResultTreeItem> root_;
    QString lastEditError_;
    bool inserting_ = false;
    bool fetchingHeld_ = false;
};

#endif
