// Conversions between bytes, hex text, binary digits, encoded text,
// integers and floating-point numbers, for the tools that let the user type
// bytes as text. Every failure gives an empty text (or empty bytes) and,
// where an engine call failed, a trace line; nothing throws.
#ifndef HELPERS_HEXSTRCONVERTER_H
#define HELPERS_HEXSTRCONVERTER_H

#include <QByteArray>
#include <QString>

#include "kortypes.h"

struct FloatFormat {
    int32 width;      // 16 (half), 32 or 64 bits
    bool bigEndian;
};

struct IntegerFormat {
    int32 width;      // 8, 16, 32 or 64 bits
    bool isSigned;
    bool bigEndian;
};

class HexStrConverter
{
public:
    // Two upper-case digits per byte, with one blank between bytes when separated.
    static QString bytesToHex(const uint8 *bytes, qsizetype length, bool separated);
    // Digits pair up from the right; other characters are skipped ("ABC" is 0A BC).
    static QByteArray hexToBytes(const QString &hex);
    // Only blanks, tabs and hex digits (true for the empty text).
    static bool isHexString(const QString &text);
    static QString hexToBinary(const QString &hex);
    // Binary digits grouped into bytes from the right, as lower-case hex;
    // other characters are skipped.
    static QString binaryToHex(const QString &binary);
    // The text encoded in the encoding, as unseparated hex.
    static QString textToHex(const QString &text, const QString &encoding);
    // Hex digits and blanks decoded from the encoding; anything else gives
    // the empty text. With replace, white space, control and unassigned
    // characters become blanks.
    static QString hexToText(const QString &hex, const QString &encoding, bool replace);
    static QString bytesToText(const uint8 *bytes, qsizetype length, const QString &encoding, bool replace);
    // A decimal number as the bytes of the float format, separated hex.
    static QString floatToHex(const QString &number, FloatFormat format);
    // Hex bytes (right-aligned when fewer than the width) read as a float.
    static QString hexToFloat(const QString &hex, FloatFormat format);
    // The low width / 8 bytes of value reversed (8, 16, 32 or 64 bits). Any
    // other width gives the value unchanged and *ok (when given) false.
    static uint64 swapByteOrder(uint64 value, int width, bool *ok = nullptr);
    // A decimal integer as width / 4 hex digits in the format's byte order;
    // wider values are cut to the width.
    static QString integerToHex(const QString &number, IntegerFormat format);
    // Hex digits (no blanks) read in the format's byte order and cut to the
    // width, shown in decimal (sign-extended when signed).
    static QString hexToInteger(const QString &hex, IntegerFormat format);
};

#endif
