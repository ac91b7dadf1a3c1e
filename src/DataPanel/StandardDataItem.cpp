/*
 * Fills one table cell with a reading of the bytes at a position and turns text typed into the
 * cell back into bytes. updateValue stores position and length before it reads, and a later edit
 * writes to that stored place, so an update must come before an edit can have an effect. Colours
 * are written as one replace of their bytes. Numbers go through writeNumber, which takes plain
 * whole numbers exactly and gives other text to the expression evaluator. An edit does not change
 * the shown text itself; the next updateValue does.
 */
#include "StandardDataItem.h"

#include <float.h>
#include <math.h>

#include <QApplication>
#include <QBrush>
#include <QColor>
#include <QTableWidget>

#include "Asker.h"
#include "HexStrConverter.h"
#include "QKorvanithString.h"
#include "byteorder.h"
#include "koexpeval.h"
#include "rc.h"

static const char TRACE_MODULE[] = "src/DataPanel/StandardDataItem";

// If the reference to the array cannot be made, array_ is null: the cell can still show values,
// because updateValue reads through the view it is given, but setData then ignores edits.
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

// The text colour follows the lightness of the background so that it stays readable: 808080 has
// lightness 0.502 and gets black text, 7F7F7F has 0.498 and gets white.
void StandardDataItem::showColour(const QColor &colour)
{
    QTableWidgetItem::setData(Qt::BackgroundRole, QBrush(colour, Qt::SolidPattern));
    QTableWidgetItem::setData(Qt::ForegroundRole, QBrush(colour.lightnessF() >= 0.5 ? Qt::black : Qt::white));
}

// Position and length are stored even when the read fails, since setData depends on them. A
// failing view leaves the old text standing, while a failed conversion further down empties it.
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
    // A number or colour needs its full width, so a 4-byte number with 3 bytes left shows nothing.
    // Binary shows what there is, up to width_ bytes.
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
        // Big order takes the bytes as red, green, blue; little order takes them reversed. The
        // bytes 11 22 33 show as 112233 or as 332211.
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

// The edit role never reaches the base class, so typed text is not kept in the item. The other
// roles pass straight through, including those the constructor sets.
void StandardDataItem::setData(int role, const QVariant &value)
{
    if (role != Qt::EditRole) {
        QTableWidgetItem::setData(role, value);
        return;
    }
    // length_ starts at 0 and follows updateValue, so nothing is written before the first update
    // or where fewer than width_ bytes are available; the write would otherwise run past the
    // value's range.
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
    writeNumber(text);
}

// Mirrors the byte order used by updateValue: 112233 typed into a little-endian cell is stored as
// 33 22 11. The caller's buffer must hold width_ bytes.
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

// Whether a float fits the cell: 16-bit floats reach 65504, 32-bit ones FLT_MAX.
static bool FloatFits(int width, double number)
{
    if (number != number || isinf(number))
        return false;
    if (width == 2)
        return fabs(number) <= 65504.0;
    if (width == 4)
        return fabs(number) <= FLT_MAX;
    return true;
}

namespace {

// A whole number as sign and magnitude, so that every 64-bit value of either
// signedness is held exactly.
struct WholeNumber {
    bool negative = false;
    uint64 magnitude = 0;
    bool overflow = false;   // more than 64 bits of magnitude
};

}  // namespace

// The text as a whole number when it is one: an optional sign, then decimal
// digits or "0x" and hexadecimal digits. Such a text is read exactly, never
// through the evaluator's double precision.
static bool ParseWholeNumber(const QString &typed, WholeNumber *number)
{
    const QByteArray text = typed.trimmed().toLatin1();
    int i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        number->negative = text[i++] == '-';
    int base = 10;
    if (i + 1 < text.size() && text[i] == '0' && text[i + 1] == 'x') {
        base = 16;
        i += 2;
    }
    // An empty text, a lone sign or a bare "0x" has no digits and is left to the evaluator.
    if (i == text.size())
        return false;
    for (; i < text.size(); i++) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // The test comes before the multiplication, which would wrap silently. In base 10,
        // 1844674407370955161 followed by 5 still passes and gives UINT64_MAX; followed by 6 the
        // limit drops to 1844674407370955160 and overflow is set. The loop goes on so that a later
        // character can still show the text to be no whole number.
        if (number->magnitude > (UINT64_MAX - (uint64)digit) / (uint64)base)
            number->overflow = true;
        else
            number->magnitude = number->magnitude * (uint64)base + (uint64)digit;
    }
    return true;
}

static QString KindName(VALUE_TYPE kind, int width)
{
    const int bits = 8 * width;
    if (kind == VALUE_NUMBER_UNSIGNED)
        return QObject::tr("%1 bit Unsigned Integer").arg(bits);
    if (kind == VALUE_NUMBER_SIGNED)
        return QObject::tr("%1 bit Signed Integer").arg(bits);
    return QObject::tr("%1 bit Float").arg(bits);
}

void StandardDataItem::refuse(const QString &text, const QString &why) const
{
    Asker::warning(tableWidget() ? tableWidget()->window() : nullptr, QObject::tr("Data Panel"),
                   QObject::tr("'%1' is not written: %2").arg(text, why));
}

// Brings the text to a whole number or a double, checks it against the cell's range, and writes
// only if rc is still RC_SUCCESS at the end. A refusal sets RC_INVALID_PARAMETER to skip that
// write. The value handle made first has to be destroyed on each way out.
void StandardDataItem::writeNumber(const QString &text)
{
    HVALUE number = nullptr;
    RC rc = ValueCreate(&number);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        return;
    }
    WholeNumber whole;
    bool isWhole = kind_ != VALUE_NUMBER_FLOAT && ParseWholeNumber(text, &whole);
    if (!isWhole) {
        // An expression: the evaluator computes in double precision.
        QKorvanithString typed(text);
        HEXPEVAL expression = nullptr;
        rc = ExpEvalCreate(&expression, nullptr);
        if (rc == RC_SUCCESS)
            rc = ExpEvalParse(expression, typed.toHString());
        // Bounded: a typed loop that never ends must not hold the window.
        bool finished = false;
        if (rc == RC_SUCCESS)
            rc = ExpEvalEvaluateBounded(expression, nullptr, number, VALUE_NUMBER_FLOAT, &finished);
        if (rc == RC_SUCCESS && !finished)
            rc = RC_EXPEVAL_EVALUATE;
        if (expression && ExpEvalDestroy(expression) != RC_SUCCESS)
            REPORT_DESTROY("expression", "ExpEvalDestroy");
        double result = 0.0;
        if (rc == RC_SUCCESS)
            rc = ValueQueryNumberFloat(number, &result);
        if (rc != RC_SUCCESS) {
            // A text that is no expression changes nothing, without a word.
            if (ValueDestroy(number) != RC_SUCCESS)
                REPORT_DESTROY("value", "ValueDestroy");
            return;
        }
        // Up to 2^53 each whole number has a double of its own; 9007199254740993 has none, so a
        // larger result may already be rounded.
        const double exactLimit = ldexp(1.0, 53);
        if (kind_ == VALUE_NUMBER_FLOAT) {
            if (!FloatFits(width_, result)) {
                refuse(text, QObject::tr("it is outside the range of a %1.").arg(KindName(kind_, width_)));
                rc = RC_INVALID_PARAMETER;
            }
        } else if (result != result || fabs(trunc(result)) > exactLimit) {
            refuse(text, QObject::tr("the expression's result is not exact beyond 2^53; type the whole number "
                                     "itself."));
            rc = RC_INVALID_PARAMETER;
        } else {
            // Whole kinds keep the integer part, as the evaluator's integer results do.
            isWhole = true;
            // The fraction is cut off, not rounded: 7.9 becomes 7. A result of -0.5 becomes a
            // negative zero magnitude, which fits an unsigned cell too because its negativeLimit
            // is 0.
            whole.negative = result < 0;
            whole.magnitude = (uint64)fabs(trunc(result));
        }
    }
    if (isWhole) {
        const int bits = 8 * width_;
        const bool isSigned = kind_ == VALUE_NUMBER_SIGNED;
        // Shifting UINT64_MAX down leaves just the usable bits: for 8 bits 255 unsigned (shift by
        // 56) or 127 signed (shift by 57), with 128 as the negative limit. At 64 bits the shifts
        // are 0 and 1, so neither reaches the undefined shift by 64.
        const uint64 positiveLimit = isSigned ? (UINT64_MAX >> (65 - bits)) : (UINT64_MAX >> (64 - bits));
        const uint64 negativeLimit = isSigned ? positiveLimit + 1 : 0;
        const bool fits = !whole.overflow && whole.magnitude <= (whole.negative ? negativeLimit : positiveLimit);
        if (!fits) {
            const QString low = isSigned ? QStringLiteral("-%1").arg(negativeLimit) : QStringLiteral("0");
            refuse(text, QObject::tr("it is outside the range of a %1 (%2 to %3).")
                             .arg(KindName(kind_, width_), low, QString::number(positiveLimit)));
            rc = RC_INVALID_PARAMETER;
        } else if (isSigned) {
            // The two's complement of the magnitude is the negative value, -2^63 included.
            const uint64 bitsOfValue = whole.negative ? ~whole.magnitude + 1 : whole.magnitude;
            // The value is set with 64 bits whatever the cell's width: -128 arrives here as
            // 0xFFFFFFFFFFFFFF80.
            rc = ValueSetNumberSigned(number, (int64)bitsOfValue);
        } else {
            rc = ValueSetNumberUnsigned(number, whole.magnitude);
        }
        // A refused value has had its message already and is not reported a second time.
        if (rc != RC_SUCCESS && rc != RC_INVALID_PARAMETER)
            REPORT_RC(rc);
    }
    if (rc == RC_SUCCESS) {
        const BYTEARRAYRANGE range = {position_, (BYTEARRAYLENGTH)width_};
        rc = ValueWriteToByteArray(number, array_, &range, byteOrder_);
        if (rc != RC_SUCCESS)
            REPORT_RC(rc);
    }
    if (ValueDestroy(number) != RC_SUCCESS)
        REPORT_DESTROY("value", "ValueDestroy");
}
