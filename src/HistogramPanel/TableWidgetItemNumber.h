// A table item whose column sorts by a number instead of its text.
#ifndef HISTOGRAMPANEL_TABLEWIDGETITEMNUMBER_H
#define HISTOGRAMPANEL_TABLEWIDGETITEMNUMBER_H

#include <QTableWidgetItem>
#include <QVariant>

class TableWidgetItemNumber : public QTableWidgetItem
{
public:
    // sortValue: an integer, an unsigned 64-bit count or a double.
    TableWidgetItemNumber(const QString &text, const QVariant &sortValue);
    bool operator<(const QTableWidgetItem &other) const override;
    QVariant sortValue() const { return sortValue_; }

private:
    QVariant sortValue_;
};

#endif
