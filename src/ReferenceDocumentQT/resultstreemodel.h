// The results list of one mapping as a six-column tree: Position, Offset,
// Length, Index, Name, Value. Rows are made as the view asks for them.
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
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // Edits the Value cell; false when nothing was written, with the reason
    // in lastEditError() and sigEditRefused.
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    HPARSINGRESULTS results() const { return results_; }
    static ResultTreeItem *itemOf(const QModelIndex &index);
    QString lastEditError() const { return lastEditError_; }

Q_SIGNALS:
    void sigEditRefused(const QString &reason);

private:
    ResultTreeItem *itemOrRoot(const QModelIndex &index) const;

    HPARSINGRESULTS results_ = nullptr;
    std::unique_ptr<ResultTreeItem> root_;
    QString lastEditError_;
};

#endif
