// Draws the Result column of the find dialog's table as a short context:
// the bytes before the hit, the hit in bold and the bytes after it, so that
// hits of equal length start at the same x in every row.
#ifndef FINDDIALOG_FINDRESULTITEMDELEGATE_H
#define FINDDIALOG_FINDRESULTITEMDELEGATE_H

#include <QFont>
#include <QStyledItemDelegate>
#include <QTextOption>

class FindResultItemDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit FindResultItemDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    float normalCharacterWidth() const { return normalWidth_; }
    float boldCharacterWidth() const { return boldWidth_; }

private:
    QFont font_;
    QTextOption textOption_;
    float normalWidth_ = 0;
    float boldWidth_ = 0;
};

#endif
