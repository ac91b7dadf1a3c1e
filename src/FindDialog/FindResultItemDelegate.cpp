/*
 * Paints the table's third column as context, bold hit and context, with the text taken from
 * SearchResultsModel; other columns and other models go to the base class. The constructor
 * measures the character widths once, and paint uses them to turn the cell's width into a number
 * of context characters. The hit is fetched first, because the contexts share only the pixels it
 * leaves over.
 */
#include "FindResultItemDelegate.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>

#include "SearchResultsModel.h"

FindResultItemDelegate::FindResultItemDelegate(QObject *parent)
    : QStyledItemDelegate(parent), font_(QFontDatabase::systemFont(QFontDatabase::FixedFont)),
      textOption_(Qt::AlignLeft | Qt::AlignVCenter)
{
    // Measuring ten digits and dividing by 10 keeps the fraction of a pixel: 78 pixels give 7.8 a
    // character.
    const QString digits = QStringLiteral("0123456789");
    QFont font = font_;
    font.setWeight(50);
    normalWidth_ = (float)(QFontMetricsF(font).horizontalAdvance(digits) / 10);
    font.setWeight(75);
    boldWidth_ = (float)(QFontMetricsF(font).horizontalAdvance(digits) / 10);
}

void FindResultItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                   const QModelIndex &index) const
{
    const SearchResultsModel *model = qobject_cast<const SearchResultsModel *>(index.model());
    if (!model || index.column() != 2) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    const QRect &cell = option.rect;
    const int x0 = cell.left();
    const int x1 = cell.right();
    const int row = index.row();

    const QString hit = model->previewText(row, 1, 0);
    const int hitWidth = (int)(hit.size() * boldWidth_);
    // QRect::right() is left + width - 1, hence the + 1 in the widths here.
    const int room = hitWidth <= x1 - x0 ? x1 - x0 + 1 - hitWidth : 0;
    int before = 0;
    int after = 0;
    if (room > 2 * normalWidth_) {
        // One character is held back as slack. With 100 pixels of room and 8 a character, 12 fit
        // and 11 are used: 5 before the hit, 6 after it.
        const int characters = (int)(room / normalWidth_) - 1;
        before = characters / 2;
        after = characters - before;
    }

    painter->save();
    QFont font = font_;
    font.setWeight(50);
    painter->setFont(font);
    int x = x0;
    if (before > 0) {
        // The model returns whole bytes, so the context can be shorter than asked: 5 characters of
        // hex hold one byte, drawn 2 characters further right.
        const QString context = model->previewText(row, 0, before);
        // The context ends where the hit starts.
        x += (int)((before - context.size()) * normalWidth_);
        if (!context.isEmpty()) {
            painter->drawText(QRectF(x, cell.top(), x1 - x + 1, cell.height()), context, textOption_);
            x += (int)(context.size() * normalWidth_);
        }
    }
    font.setWeight(75);
    painter->setFont(font);
    painter->drawText(QRectF(x, cell.top(), x1 - x + 1, cell.height()), hit, textOption_);
    if (after > 0) {
        font.setWeight(50);
        painter->setFont(font);
        const QString context = model->previewText(row, 2, after);
        painter->drawText(QRectF(x + hitWidth, cell.top(), x1 - x - hitWidth + 1, cell.height()), context,
                          textOption_);
    }
    painter->restore();
}
