/*
 * Draws the scroll bar as usual, then fills a strip over it, as high as the progress fraction of
 * the widget.
 */
#include "ProgressScrollBar.h"

#include <QPainter>

void ProgressScrollBar::setProgress(double fraction)
{
    progressFraction_ = fraction;
    update();
}

void ProgressScrollBar::paintEvent(QPaintEvent *event)
{
    QScrollBar::paintEvent(event);
    if (progressFraction_ <= 0) return;
    QPainter painter(this);
    const QRect frame = rect();
    painter.fillRect(QRectF(2, 0, frame.width() - 4, frame.height() * progressFraction_), progressColour_);
}
