// The dialog in which the user names and colours a grammar element that the
// file window has just made from the bytes under the hex view's selection;
// on OK the element is named, coloured and inserted into the structure.
#ifndef REFERENCEDOCUMENTQT_NEWELEMENTPANEL_H
#define REFERENCEDOCUMENTQT_NEWELEMENTPANEL_H

#include <memory>

#include <QColor>
#include <QDialog>

#include "element.h"
#include "structure.h"

namespace Ui {
class NewElementPanel;
}

class NewElementPanel : public QDialog
{
    Q_OBJECT
public:
    explicit NewElementPanel(QWidget *parent = nullptr);
    ~NewElementPanel() override;

    // Replaces the previous request. The panel takes its own reference to the
    // new element and releases it after a commit, or when the next request or
    // the panel's end comes; the structure and the element at the position are
    // borrowed and must outlive the request.
    void setRequest(STRUCTURE_ELEMENT_TYPE kind, int size, qint64 position, HSTRUCTURE structure,
                    STRUCTURE_ELEMENT *elementAtPosition, STRUCTURE_ELEMENT *newElement, qint64 offset);

    QColor color() const { return color_; }

Q_SIGNALS:
    // The element went into the structure.
    void sigElementAdded();

public Q_SLOTS:
    void slotColorClicked();
    void slotElementNameChanged(const QString &text);
    void slotOkClicked();
    void slotCancelClicked();

protected:
    void showEvent(QShowEvent *event) override;

private:
    bool commit();
    void updateColorButton();
    void releaseNewElement();

    std::unique_ptr<Ui::NewElementPanel> form_;
    QColor color_ = Qt::white;
    STRUCTURE_ELEMENT_TYPE kind_ = ELEMENT_BINARY;
    int size_ = 0;
    qint64 position_ = 0;
    HSTRUCTURE structure_ = nullptr;
    STRUCTURE_ELEMENT *elementAtPosition_ = nullptr;
    STRUCTURE_ELEMENT *newElement_ = nullptr;
    qint64 offset_ = 0;
};

#endif
