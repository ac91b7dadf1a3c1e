// One row of the results tree: an engine result with its place in the tree.
#ifndef REFERENCEDOCUMENTQT_RESULTTREEITEM_H
#define REFERENCEDOCUMENTQT_RESULTTREEITEM_H

#include <memory>
#include <vector>

#include <QString>

#include "results.h"

class ResultsTreeModel;

class ResultTreeItem
{
public:
    static constexpr int columnTotal = 6;

    // row is the result's index among its parent's children (0 for the root).
    ResultTreeItem(HPARSINGRESULT result, ResultTreeItem *parent, ResultsTreeModel *model, int row);
    ~ResultTreeItem();
    ResultTreeItem(const ResultTreeItem &) = delete;
    ResultTreeItem &operator=(const ResultTreeItem &) = delete;

    // Made on first request and owned by this item; null when the engine
    // cannot give the child.
    ResultTreeItem *child(int row);
    // All children of the result; asked of the engine once, as the list
    // never changes.
    int childCount() const;
    // The first children, those the model has handed to the view (its rows).
    int shownChildCount() const;
    // Whether the child at row has children, without making its item.
    bool childHasChildren(int row) const;
    void setShownChildCount(int count) { shownChildren_ = count; }
    int row() const { return row_; }
    ResultTreeItem *parentItem() const { return parent_; }
    ResultsTreeModel *model() const { return model_; }
    HPARSINGRESULT result() const { return result_; }
    int columnCount() const { return columnTotal; }
    static QString columnTitle(int section);

    QString text(int column) const;
    QString toolTip() const;
    bool isEditable() const;
    // Writes the entered text as the element's new value. False with the
    // reason in why when nothing could be written.
    bool setValue(const QString &text, QString *why);
    // Start in bytes; length in bytes, rounded up.
    int64 start() const;
    int64 length() const;
    RESULT_TYPE type() const;

    // Number texts of the Position and Offset columns, by display form.
    static QString positionText(uint64 startBits, int display);
    static QString offsetText(int64 relativeBits, int display);

private:
    QString valueText() const;

    HPARSINGRESULT result_;
    ResultTreeItem *parent_;
    ResultsTreeModel *model_;
    int row_;
    mutable int childCount_ = -1;  // -1 until asked
    mutable int shownChildren_ = -1;
    // Grows to the highest row asked for: a row of millions of children of
    // which the view has seen a few costs a few slots.
    std::vector<std::unique_ptr<ResultTreeItem>> children_;
};

#endif
