/*
 * Lets a cell show one text and sort by a separate number, so that 9 comes before 10.
 */
#include "TableWidgetItemNumber.h"

TableWidgetItemNumber::TableWidgetItemNumber(const QString &text, const QVariant &sortValue)
    : QTableWidgetItem(text, 0), sortValue_(sortValue)
{
}

bool TableWidgetItemNumber::operator<(const QTableWidgetItem &other) const
{
    // The items carry the base class's type value 0, so only the cast tells them apart.
    const TableWidgetItemNumber *number = dynamic_cast<const TableWidgetItemNumber *>(&other);
    if (!number)
        return QTableWidgetItem::operator<(other);
    const QVariant &mine = sortValue_, &theirs = number->sortValue_;
    // Counts are unsigned 64-bit; compare them without a detour through double.
    if (mine.type() == QVariant::ULongLong && theirs.type() == QVariant::ULongLong)
        return mine.toULongLong() < theirs.toULongLong();
    // One double suffices to compare both as doubles, which keeps fractions.
    if (mine.type() == QVariant::Double || theirs.type() == QVariant::Double)
        return mine.toDouble() < theirs.toDouble();
    return mine.toLongLong() < theirs.toLongLong();
}
