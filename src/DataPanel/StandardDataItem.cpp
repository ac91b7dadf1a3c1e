#include "StandardDataItem.h"

#include <float.h>
#include <math.h>

#include <QApplication>
#include <QBrush>
#include <QColor>

#include "HexStrConverter.h"
#include "QKorvanithString.h"
#include "byteorder.h"
#include "koexpeval.h"
#include "rc.h"

static const char TRACE_MODULE[] = "src/DataPanel/StandardDataItem";

StandardDataItem::StandardDataItem(VALUE_TYPE kind, int width, ENDIAN_TYPE byteOrder, HBYTEARRAY array)
    : QTableWidgetItem(0), kind_(kind), width_(width), byteOrder_(byteOrder)
{
    RC rc = ByteArrayCreateReference(&array_, array);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        array_ = nullptr;
    }
    Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
    if (kind_ != VALUE_BINARY)
        flags |= Qt::ItemIsEditable;
    setFlags(flags);
    setData(Qt::TextAlignmentRole,
            int((kind_ == VALUE_BINARY ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter));
}

StandardDataItem::~StandardDataItem()
{
    if (array_ && ByteArrayDestroy(array_) != RC_SUCCESS)
        REPORT_DESTROY("byte array", "ByteArrayDestroy");
}

void StandardDataItem::showNothing()
{
    QTableWidgetItem::setData(Qt::DisplayRole, QString());
    QTableWidgetItem::setData(Qt::ForegroundRole, QBrush(Qt::black));
    QTableWidgetItem::setData(Qt::BackgroundRole, QBrush(Qt::white, Qt::SolidPattern));
}

void StandardDataItem::showColour(const QColor &colour)
{
    QTableWidgetItem::setData(Qt::BackgroundRole, QBrush(colour, Qt::SolidPattern));
    QTableWidgetItem::setData(Qt::ForegroundRole, QBrush(colour.lightnessF() >= 0.5 ? Qt::black : Qt::white));
}

void StandardDataItem::updateValue(HBYTEVIEW view, BYTEARRAYPOS position, BYTEARRAYLENGTH length)
{
    position_ = position;
    length_ = length;
    BYTEARRAYLENGTH dataLength = 0;
    RC rc = ByteViewQueryLength(view, &dataLength);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    if (length == 0 || (kind_ != VALUE_BINARY && length < (BYTEARRAYLENGTH)width_)) {
        showNothing();
        return;
    }
    const BYTEARRAYRANGE range = {position, std::min(length, (BYTEARRAYLENGTH)width_)};
    const uint8 *bytes = nullptr;
    rc = ByteViewAccess(view, &range, &bytes);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    // Colours show their own colours; every other kind black on white.
    QTableWidgetItem::setData(Qt::ForegroundRole, QBrush(Qt::black));
    QTableWidgetItem::setData(Qt::BackgroundRole, QBrush(Qt::white, Qt::SolidPattern));
    QString text;
    const bool big = byteOrder_ == ENDIAN_TYPE_BIG;
    switch (kind_) {
    case VALUE_BINARY:
        text = HexStrConverter::bytesToHex(bytes, (qsizetype)range.length, true);
        break;
    case VALUE_NUMBER_UNSIGNED: {
        uint64 number = 0;
        rc = QueryUnsignedIntFromData(&number, bytes, (size_t)width_, byteOrder_);
        if (rc == RC_SUCCESS)
            text = QString::asprintf("%llu", (unsigned long long)number);
        break;
    }
    case VALUE_NUMBER_SIGNED: {
        int64 number = 0;
        rc = QuerySignedIntFromData(&number, bytes, (size_t)width_, byteOrder_);
        if (rc == RC_SUCCESS)
            text = QString::asprintf("%lld", (long long)number);
        break;
    }
    case VALUE_NUMBER_FLOAT: {
        double number = 0;
        rc = QueryDoubleFromData(&number, bytes, (size_t)width_, byteOrder_);
        if (rc == RC_SUCCESS)
            text = QString::asprintf("%f", number);
        break;
    }
    case VALUE_RGB: {
        const int red = bytes[big ? 0 : 2], green = bytes[1], blue = bytes[big ? 2 : 0];
        text = QString::asprintf("%02X%02X%02X", red, green, blue);
        showColour(QColor(red, green, blue));
        break;
    }
    case VALUE_CMYK: {
        const int cyan = bytes[big ? 0 : 3], magenta = bytes[big ? 1 : 2], yellow = bytes[big ? 2 : 1],
                  black = bytes[big ? 3 : 0];
        text = QString::asprintf("%02X%02X%02X%02X", cyan, magenta, yellow, black);
        showColour(QColor::fromCmyk(cyan, magenta, yellow, black));
        break;
    }
    default:
        break;
    }
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        text.clear();
    }
    QTableWidgetItem::setData(Qt::DisplayRole, text);
}

void StandardDataItem::setData(int role, const QVariant &value)
{
    if (role != Qt::EditRole) {
        QTableWidgetItem::setData(role, value);
        return;
    }
    if (!array_ || kind_ == VALUE_BINARY || length_ < (BYTEARRAYLENGTH)width_)
        return;
    const QString text = value.toString();
    if (kind_ == VALUE_RGB || kind_ == VALUE_CMYK) {
        uint8 bytes[4];
        if (!colourBytes(text, bytes)) {
            QApplication::beep();
            return;
        }
        // One replace, so that the edit is one step of the undo history.
        const BYTEARRAYRANGE range = {position_, (BYTEARRAYLENGTH)width_};
        RC rc = ByteArrayReplaceBytes(array_, BYTEARRAY_CHANGE_NUMBER, &range, bytes);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
        return;
    }
    if (!writeNumber(text))
        QApplication::beep();
}

bool StandardDataItem::colourBytes(const QString &text, uint8 *bytes) const
{
    const QByteArray typed = HexStrConverter::hexToBytes(text);
    // Fewer bytes are no colour; more would not fit the cell.
    if (typed.size() != width_)
        return false;
    for (int i = 0; i < width_; i++)
        bytes[byteOrder_ == ENDIAN_TYPE_BIG ? i : width_ - 1 - i] = (uint8)typed[i];
    return true;
}

// Whether the number fits the cell. The evaluator computes in double
// precision; a 64-bit limit typed in full rounds to 2^64 or 2^63 and is
// taken as that limit.
static bool NumberFits(VALUE_TYPE kind, int width, double number)
{
    if (number != number)
        return false;
    switch (kind) {
    case VALUE_NUMBER_UNSIGNED:
        return number > -1.0 && (width == 8 ? number <= ldexp(1.0, 64) : number < ldexp(1.0, 8 * width));
    case VALUE_NUMBER_SIGNED: {
        const double limit = ldexp(1.0, 8 * width - 1);
        if (width == 8)
            return number >= -limit && number <= limit;
        return number > -limit - 1.0 && number < limit;
    }
    case VALUE_NUMBER_FLOAT:
        if (isinf(number))
            return false;
        if (width == 2)
            return fabs(number) <= 65504.0;
        if (width == 4)
            return fabs(number) <= FLT_MAX;
        return true;
    default:
        return false;
    }
}

bool StandardDataItem::writeNumber(const QString &text)
{
    QKorvanithString typed(text);
    HVALUE number = nullptr;
    HEXPEVAL expression = nullptr;
    RC rc = ValueCreate(&number);
    if (rc == RC_SUCCESS)
        rc = ExpEvalCreate(&expression, nullptr);
    if (rc == RC_SUCCESS)
        rc = ExpEvalParse(expression, typed.toHString());
    // First as a float to see whether it fits, then as the cell's kind.
    double asFloat = 0.0;
    if (rc == RC_SUCCESS)
        rc = ExpEvalEvaluate(expression, nullptr, nullptr, nullptr, number, VALUE_NUMBER_FLOAT);
    if (rc == RC_SUCCESS)
        rc = ValueQueryNumberFloat(number, &asFloat);
    bool fits = rc == RC_SUCCESS && NumberFits(kind_, width_, asFloat);
    if (fits && kind_ != VALUE_NUMBER_FLOAT)
        rc = ExpEvalEvaluate(expression, nullptr, nullptr, nullptr, number, kind_);
    if (fits && rc == RC_SUCCESS) {
        const BYTEARRAYRANGE range = {position_, (BYTEARRAYLENGTH)width_};
        rc = ValueWriteToByteArray(number, array_, &range, byteOrder_);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
    }
    if (expression && ExpEvalDestroy(expression) != RC_SUCCESS)
        REPORT_DESTROY("expression", "ExpEvalDestroy");
    if (number && ValueDestroy(number) != RC_SUCCESS)
        REPORT_DESTROY("value", "ValueDestroy");
    // A text that is no expression changes nothing, without a beep.
    return rc != RC_SUCCESS || fits;
}
