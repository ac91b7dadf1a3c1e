/*
 * Converts between hex text and bytes, binary digits, encoded text, floats and integers. Unusable
 * input gives an empty string rather than an error code, and failed engine calls are reported
 * through REPORT_RC. Text goes through a string factory made for the call, floats through the byte
 * order helpers, and integers through swapByteOrder when the format is little-endian. Odd digit
 * counts are the point to watch: hexToBytes groups digits from the right, hexToText from the left.
 */
#include "HexStrConverter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "QKorvanithString.h"
#include "QStringFactory.h"
#include "array.h"
#include "byteorder.h"
#include "rc.h"
#include "strutil.h"

static const char TRACE_MODULE[] = "src/Helpers/HexStrConverter";

namespace {

// Gives -1 for anything but a hex digit; callers use that to skip or reject the character and must
// not shift it into a byte.
int HexValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    return -1;
}

ENDIAN_TYPE Endianness(bool bigEndian)
{
    return bigEndian ? ENDIAN_TYPE_BIG : ENDIAN_TYPE_LITTLE;
}

bool IsIntegerWidth(int width)
{
    return width == 8 || width == 16 || width == 32 || width == 64;
}

bool IsFloatWidth(int width)
{
    return width == 16 || width == 32 || width == 64;
}

uint64 CutToWidth(uint64 value, int width)
{
    // The 64-bit case is separate because shifting a 64-bit value by 64 is undefined. For width 8
    // the mask is 0xFF.
    return width >= 64 ? value : value & ((1ull << width) - 1);
}

// Decodes bytes with a factory made for the call.
QString Decode(const uint8 *bytes, qsizetype length, const QString &encoding, bool replace)
{
    QStringFactory factory;
    if (!factory.factory()) return QString();
    DYNAMIC_ARRAY input;
    DynamicArrayInit(&input, 1);
    // Borrows the caller's bytes, so input is never released; only output has memory of its own to
    // free.
    input.data = const_cast<uint8 *>(bytes);
    input.count = (uint64)length;
    input.capacity = (uint64)length;
    DYNAMIC_ARRAY32 output;
    DynamicArrayInit32(&output, 2);
    RC rc = StringFactoryConvertToUTF16(factory.factory(), encoding.toUtf8().constData(), &input, ' ', replace,
                                        &output);
    QString text;
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    else
        text = QString::fromUtf16(reinterpret_cast<const char16_t *>(output.data), (int)output.count);
    DynamicArrayRelease32(&output);
    return text;
}

}  // namespace

QString HexStrConverter::bytesToHex(const uint8 *bytes, qsizetype length, bool separated)
{
    static const char digits[] = "0123456789ABCDEF";
    QString text;
    if (!bytes || length <= 0) return text;
    // Three bytes need 8 characters with blanks ("01 02 03") and 6 without. The check above keeps
    // the separated size from becoming -1 for no bytes.
    text.reserve((int)(separated ? length * 3 - 1 : length * 2));
    for (qsizetype i = 0; i < length; i++) {
        if (separated && i > 0) text.append(QLatin1Char(' '));
        text.append(QLatin1Char(digits[bytes[i] >> 4]));
        text.append(QLatin1Char(digits[bytes[i] & 15]));
    }
    return text;
}

// Reads from the last digit back and skips what is not a hex digit, so an odd digit count leaves
// the first digit as a byte of its own. "ABC" first joins C and B to BC, then A remains as 0A;
// reversing gives 0A BC.
QByteArray HexStrConverter::hexToBytes(const QString &hex)
{
    QByteArray reversed;
    reversed.reserve(hex.size() / 2 + 1);
    int low = -1;
    for (int i = hex.size() - 1; i >= 0; i--) {
        const int value = HexValue(hex.at(i));
        if (value < 0) continue;
        if (low < 0) {
            low = value;
        } else {
            reversed.append((char)((value << 4) | low));
            low = -1;
        }
    }
    if (low >= 0) reversed.append((char)low);
    std::reverse(reversed.begin(), reversed.end());
    return reversed;
}

bool HexStrConverter::isHexString(const QString &text)
{
    // Blanks and tabs are allowed between digits, and an empty text passes, so callers check for
    // emptiness themselves.
    for (QChar c : text)
        if (c != QLatin1Char(' ') && c != QLatin1Char('\t') && HexValue(c) < 0) return false;
    return true;
}

QString HexStrConverter::hexToBinary(const QString &hex)
{
    const QByteArray bytes = hexToBytes(hex);
    QString text;
    text.reserve(bytes.size() * 8);
    // Each byte gives eight digits, highest bit first, so "5" becomes "00000101". The cast to
    // uint8 avoids shifting a negative char.
    for (char byte : bytes)
        for (int bit = 7; bit >= 0; bit--) text.append(((uint8)byte >> bit) & 1 ? QLatin1Char('1') : QLatin1Char('0'));
    return text;
}

// Collects bits from the right, skipping other characters, and writes each byte low digit first
// because the whole text is reversed at the end. "101" leaves byte 5 with three bits, which
// appends "5" and "0" and ends as "05".
QString HexStrConverter::binaryToHex(const QString &binary)
{
    static const char digits[] = "0123456789abcdef";
    QString reversed;
    int byte = 0;
    int bits = 0;
    for (int i = binary.size() - 1; i >= 0; i--) {
        const QChar c = binary.at(i);
        if (c != QLatin1Char('0') && c != QLatin1Char('1')) continue;
        if (c == QLatin1Char('1')) byte |= 1 << bits;
        if (++bits == 8) {
            reversed.append(QLatin1Char(digits[byte & 15]));
            reversed.append(QLatin1Char(digits[byte >> 4]));
            byte = 0;
            bits = 0;
        }
    }
    // The remaining one to seven bits form the first byte, filled up with zeros on the left.
    if (bits > 0) {
        reversed.append(QLatin1Char(digits[byte & 15]));
        reversed.append(QLatin1Char(digits[byte >> 4]));
    }
    std::reverse(reversed.begin(), reversed.end());
    return reversed;
}

QString HexStrConverter::textToHex(const QString &text, const QString &encoding)
{
    if (text.isEmpty() || encoding.isEmpty()) return QString();
    QStringFactory factory;
    if (!factory.factory()) return QString();
    const QByteArray encodingName = encoding.toUtf8();
    // The converter substitutes what it cannot encode; such a text has no bytes.
    QKorvanithString source(text);
    bool encodable = false;
    RC rc = StringFactoryQueryCanEncode(factory.factory(), encodingName.constData(), source.toHString(), &encodable);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return QString(); }
    if (!encodable) return QString();
    DYNAMIC_ARRAY32 units;
    DynamicArrayInit32(&units, 2);
    // Points into text's own buffer, so units is not released and text has to stay unchanged until
    // the conversion is done. Only bytes is released.
    units.data = (uint8 *)const_cast<ushort *>(text.utf16());
    units.count = text.size();
    units.capacity = text.size();
    DYNAMIC_ARRAY bytes;
    DynamicArrayInit(&bytes, 1);
    rc = StringFactoryConvertFromUTF16(factory.factory(), encodingName.constData(), &units, ' ', &bytes);
    QString hex;
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    else
        hex = bytesToHex((const uint8 *)bytes.data, (qsizetype)bytes.count, false);
    DynamicArrayRelease(&bytes);
    return hex;
}

QString HexStrConverter::hexToText(const QString &hex, const QString &encoding, bool replace)
{
    // Has to come first: the loop below shifts HexValue results without checking for -1.
    if (!isHexString(hex)) return QString();
    QString digits = hex;
    digits.remove(QLatin1Char(' '));
    digits.remove(QLatin1Char('\t'));
    if (digits.isEmpty() || encoding.isEmpty()) return QString();
    QByteArray bytes;
    const int n = digits.size();
    // A lone digit is the low half of the byte, so "A" is 0A. In longer input a last digit without
    // a partner is the high half: "ABC" gives AB C0.
    if (n == 1) {
        bytes.append((char)HexValue(digits.at(0)));
    } else {
        for (int i = 0; i + 1 < n; i += 2)
            bytes.append((char)((HexValue(digits.at(i)) << 4) | HexValue(digits.at(i + 1))));
        if (n % 2) bytes.append((char)(HexValue(digits.at(n - 1)) << 4));
    }
    return Decode((const uint8 *)bytes.constData(), bytes.size(), encoding, replace);
}

QString HexStrConverter::bytesToText(const uint8 *bytes, qsizetype length, const QString &encoding, bool replace)
{
    if (!bytes || length <= 0 || encoding.isEmpty()) return QString();
    return Decode(bytes, length, encoding, replace);
}

QString HexStrConverter::floatToHex(const QString &number, FloatFormat format)
{
    if (!IsFloatWidth(format.width)) return QString();
    bool ok = false;
    const double value = number.trimmed().toDouble(&ok);
    if (!ok) return QString();
    // Eight bytes hold the widest format, 64 bits; the width check above keeps the size at 2, 4 or
    // 8.
    uint8 buffer[8] = {0};
    RC rc = QueryDataFromDouble(buffer, (size_t)format.width / 8, Endianness(format.bigEndian), value);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return QString(); }
    return bytesToHex(buffer, format.width / 8, true);
}

QString HexStrConverter::hexToFloat(const QString &hex, FloatFormat format)
{
    if (!IsFloatWidth(format.width) || !isHexString(hex)) return QString();
    const QByteArray bytes = hexToBytes(hex);
    if (bytes.isEmpty()) return QString();
    const int size = format.width / 8;
    uint8 buffer[8] = {0};
    const int used = bytes.size() < size ? bytes.size() : size;
    // Aligns short input to the right behind zeros: "3F80" at width 32 becomes 00 00 3F 80. From
    // longer input the first bytes are taken and the rest is ignored.
    memcpy(buffer + size - used, bytes.constData(), (size_t)used);
    double value = 0;
    RC rc = QueryDoubleFromData(&value, buffer, (size_t)size, Endianness(format.bigEndian));
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        value = 0;
    }
    // Six significant digits, so converting the result back need not give the same bytes.
    return QString::number(value, 'g', 6);
}

uint64 HexStrConverter::swapByteOrder(uint64 value, int width, bool *ok)
{
    if (ok) *ok = IsIntegerWidth(width);
    if (!IsIntegerWidth(width)) return value;
    uint64 swapped = 0;
    // Takes bytes from the low end and pushes them in from the right: 0x1234 at width 16 gives
    // 0x34, then 0x3412. Bits above the width are dropped. An unsupported width returns above with
    // the value unchanged.
    for (int i = 0; i < width / 8; i++) swapped = (swapped << 8) | ((value >> (8 * i)) & 0xFF);
    return swapped;
}

QString HexStrConverter::integerToHex(const QString &number, IntegerFormat format)
{
    if (!IsIntegerWidth(format.width)) return QString();
    bool ok = false;
    const QString text = number.trimmed();
    // A negative number becomes its 64-bit two's complement here; unsigned formats refuse the
    // minus sign.
    uint64 value = format.isSigned ? (uint64)text.toLongLong(&ok, 10) : (uint64)text.toULongLong(&ok, 10);
    if (!ok) return QString();
    if (!format.bigEndian) value = swapByteOrder(value, format.width);
    const int digits = format.width / 4;
    // Pads to the full width, then keeps the last digits. 5 at 16 bits gives "0005", or "0500"
    // little-endian; -1 at 8 bits is sixteen F digits, of which "FF" remains.
    return QString::number(value, 16).toUpper().rightJustified(digits, QLatin1Char('0')).right(digits);
}

QString HexStrConverter::hexToInteger(const QString &hex, IntegerFormat format)
{
    if (!IsIntegerWidth(format.width)) return QString();
    bool ok = false;
    // Unlike hexToFloat, this refuses blanks between the digits, and a value over 64 bits fails as
    // well.
    uint64 value = hex.toULongLong(&ok, 16);
    if (!ok) return QString();
    // Short input counts as a number with leading zeros before the swap: little-endian "01" at
    // width 16 is 0x0001, becomes 0x0100 and shows as 256.
    if (!format.bigEndian) value = swapByteOrder(value, format.width);
    // Needed for big-endian input, which was not cut by the swap: "1FF" at width 8 becomes FF.
    value = CutToWidth(value, format.width);
    if (!format.isSigned) return QString::number(value);
    // The cast to the exact width brings the sign back: FF at width 8 is 255 unsigned and -1 as
    // int8.
    switch (format.width) {
    case 8: return QString::number((int8)value);
    case 16: return QString::number((int16)value);
    case 32: return QString::number((int32)value);
    default: return QString::number((int64)value);
    }
}
