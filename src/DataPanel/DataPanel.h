// The data panel: the bytes at the caret (or the start of the selection) as
// fourteen kinds of values in both byte orders, editable in place.
#ifndef DATAPANEL_DATAPANEL_H
#define DATAPANEL_DATAPANEL_H

#include <QDialog>

#include "bytearray.h"

class StandardDataItem;
namespace Ui { class DataPanel; }

class DataPanel : public QDialog
{
    Q_OBJECT

public:
    // Reads array through a view of its own; the value cells keep references.
    DataPanel(HBYTEARRAY array, QWidget *parent = nullptr);
    ~DataPanel() override;

    void bringToFront();
    // The selection's start and length, or the caret and 0. Unless only the
    // selection is used, the values may run on to the end of the data.
    void setPosition(BYTEARRAYPOS position, BYTEARRAYLENGTH length);

    // The row names in table order.
    static QStringList typeNames();

public Q_SLOTS:
    void useOnlySelectedChecked(bool checked);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    Ui::DataPanel *ui_;
    HBYTEVIEW view_ = nullptr;
    BYTEARRAYPOS position_ = 0;
    BYTEARRAYLENGTH length_ = 0;
    bool useOnlySelected_ = false;
};

#endif
