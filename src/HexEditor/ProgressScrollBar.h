// A vertical scroll bar that can show the progress of a long task as a
// strip over itself, from the top.
#ifndef HEXEDITOR_PROGRESSSCROLLBAR_H
#define HEXEDITOR_PROGRESSSCROLLBAR_H

#include <QColor>
#include <QScrollBar>

class ProgressScrollBar : public QScrollBar
{
public:
    explicit ProgressScrollBar(QWidget *parent = nullptr) : QScrollBar(parent) {}
    // 0 removes the strip.
    void setProgress(double fraction);
    double progress() const { return progressFraction_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor progressColour_{204, 76, 51};
    double progressFraction_ = 0;
};

#endif
