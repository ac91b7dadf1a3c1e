// One value cell of the data panel: the bytes at a position read as a number,
// a colour or hex in one byte order, and a typed value written back as one
// edit of the byte array.
#ifndef DATAPANEL_STANDARDDATAITEM_H
#define DATAPANEL_STANDARDDATAITEM_H

#include <QTableWidgetItem>

#include "bytearray.h"
#include "value.h"

class StandardDataItem : public QTableWidgetItem
{
public:
    // kind: VALUE_BINARY, VALUE_NUMBER_UNSIGNED, _SIGNED, _FLOAT, VALUE_RGB or
    // VALUE_CMYK; width in bytes (for binary the most shown). Keeps a
    // reference to array.
    StandardDataItem(VALUE_TYPE kind, int width, ENDIAN_TYPE byteOrder, HBYTEARRAY array);
    ~StandardDataItem() override;

    // The edit role writes the typed value into the bytes; the cell shows
    // what the next updateValue reads back.
    void setData(int role, const QVariant &value) override;
    // Reads and shows the value at position; length is how many bytes the
    // value may use.
    virtual void updateValue(HBYTEVIEW view, BYTEARRAYPOS position, BYTEARRAYLENGTH length);

private:
    void showNothing();
    void showColour(const QColor &colour);
    // The typed text as bytes for the range; false (and a beep) when it
    // does not make a value that fits the cell.
    bool colourBytes(const QString &text, uint8 *bytes) const;
    // Writes the typed number: a whole number exactly, an expression through
    // the evaluator; a value outside the cell's range is refused with a message.
    void writeNumber(const QString &text);
    void refuse(const QString &text, const QString &why) const;

    VALUE_TYPE kind_;
    int width_;
    ENDIAN_TYPE byteOrder_;
    BYTEARRAYPOS position_ = 0;
    BYTEARRAYLENGTH length_ = 0;
    HBYTEARRAY array_ = nullptr;
};

#endif
