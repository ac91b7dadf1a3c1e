/*
 * Tests HexStrConverter between hexadecimal text and bytes, binary digits, text in a named
 * encoding, integers and floats, then the string helpers QKorvanithString and QStringFactory.
 * Tables pair an input, and a format where one is needed, with the expected text; input that
 * cannot be converted is expected to give an empty string. Some structs are reused for the
 * opposite direction, so a field's name does not always match what it holds.
 */
#include <QString>

#include <gtest/gtest.h>

#include "HexStrConverter.h"
#include "QKorvanithString.h"
#include "QStringFactory.h"
#include "strutil.h"

namespace {

// Shows bytes as separated upper-case pairs, so that a converted array can be compared with plain
// text. It relies on bytesToHex, which the first test checks before using this helper.
QString Hex(const QByteArray &bytes)
{
    return HexStrConverter::bytesToHex((const uint8 *)bytes.constData(), bytes.size(), true);
}

TEST(HexStrConverter, ConversionsBetweenTextsAndBytes)
{
    const uint8 bytes[] = {0x00, 0xFF, 0x10};
    EXPECT_EQ("00 FF 10", HexStrConverter::bytesToHex(bytes, 3, true));
    EXPECT_EQ("00FF10", HexStrConverter::bytesToHex(bytes, 3, false));
    EXPECT_EQ("", HexStrConverter::bytesToHex(bytes, 0, true));

    struct Case {
        const char *hex;
        const char *bytes;  // as separated hex
    };
    // Separators are dropped and an odd count of digits gets a zero in front, so ABC and A B-C
    // both become 0A BC. Text that is not hexadecimal gives no bytes.
    const Case toBytes[] = {{"ABC", "0A BC"}, {"A B-C", "0A BC"}, {"1 23", "01 23"}, {"", ""}, {"zz", ""}};
    for (const Case &c : toBytes) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(c.bytes, Hex(HexStrConverter::hexToBytes(c.hex)));
    }

    EXPECT_TRUE(HexStrConverter::isHexString("0A b"));
    EXPECT_TRUE(HexStrConverter::isHexString(""));
    EXPECT_FALSE(HexStrConverter::isHexString("0x1"));
    // QChar counts this character as a digit, so a check built on QChar::isDigit would let it
    // pass.
    EXPECT_FALSE(HexStrConverter::isHexString(QString(QChar(0x0661))));  // Arabic-Indic digit one

    EXPECT_EQ("00001010", HexStrConverter::hexToBinary("A"));
    // Here hex holds the binary digits and bytes the expected lower-case hexadecimal. Zeros in
    // front fill up to whole bytes: the nine digits of 1 00000001 become 00000001 00000001, that
    // is 0101.
    const Case fromBinary[] = {{"101", "05"}, {"11111111", "ff"}, {"1 00000001", "0101"}, {"", ""}, {"2x", ""}};
    for (const Case &c : fromBinary) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(c.bytes, HexStrConverter::binaryToHex(c.hex));
    }
}

TEST(HexStrConverter, TextInCodePages)
{
    EXPECT_EQ("FC", HexStrConverter::textToHex(QString::fromUtf8("ü"), "ISO-8859-1"));
    EXPECT_EQ("C3BC", HexStrConverter::textToHex(QString::fromUtf8("ü"), "UTF-8"));
    EXPECT_EQ("", HexStrConverter::textToHex(QString::fromUtf8("€"), "ISO-8859-1")) << "not in the code page";
    EXPECT_EQ("", HexStrConverter::textToHex("a", "no-such-encoding"));
    EXPECT_EQ("", HexStrConverter::textToHex("", "UTF-8"));

    EXPECT_EQ(QString::fromUtf8("ü"), HexStrConverter::hexToText("FC", "ISO-8859-1", false));
    EXPECT_EQ("Hi", HexStrConverter::hexToText("48 69", "ISO-8859-1", false));
    // hexToBytes completes the same ABC in front and gives 0A BC; here the spare last digit is
    // completed behind, to C0.
    EXPECT_EQ(QString::fromUtf8("«À"), HexStrConverter::hexToText("ABC", "ISO-8859-1", false)) << "AB C0";
    EXPECT_EQ(" ", HexStrConverter::hexToText("A", "ISO-8859-1", true)) << "0A, a line feed, replaced";
    EXPECT_EQ("", HexStrConverter::hexToText("4G", "ISO-8859-1", false));
    EXPECT_EQ("", HexStrConverter::hexToText("41", "", false));
    EXPECT_EQ("", HexStrConverter::hexToText("41", "no-such-encoding", false));

    const uint8 text[] = {'o', 'k', 0x01};
    // The byte 01 has no printable character. The last argument asks for a space in its place, so
    // the text keeps its three characters.
    EXPECT_EQ("ok ", HexStrConverter::bytesToText(text, 3, "ISO-8859-1", true));
    EXPECT_EQ("", HexStrConverter::bytesToText(text, 0, "ISO-8859-1", true));
}

TEST(HexStrConverter, Numbers)
{
    struct IntCase {
        const char *text;
        IntegerFormat format;
        const char *hex;
    };
    // A format is the width in bits, signed or not, and big-endian or not. A number too large for
    // the width keeps its low bits: 300 is 0x12C, and eight bits leave 2C. A number beyond 64
    // bits, or a width such as 24, gives an empty result.
    const IntCase integers[] = {
        {"-1", {8, true, true}, "FF"},
        {"258", {16, false, true}, "0102"},
        {"258", {16, false, false}, "0201"},
        {"300", {8, false, true}, "2C"},
        {"-1", {32, true, true}, "FFFFFFFF"},
        {"-2", {64, true, false}, "FEFFFFFFFFFFFFFF"},
        {"18446744073709551615", {64, false, true}, "FFFFFFFFFFFFFFFF"},
        {"abc", {32, true, true}, ""},
        {"", {32, true, true}, ""},
        {"99999999999999999999", {64, false, true}, ""},
        {"1", {24, false, true}, ""},
    };
    for (const IntCase &c : integers) {
        SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.format.width));
        EXPECT_EQ(c.hex, HexStrConverter::integerToHex(c.text, c.format));
    }

    // The same struct the other way round: text holds the hexadecimal digits and hex the expected
    // decimal number. Little-endian 0102 reads as 0x0201, which is 513. Seventeen digits exceed 64
    // bits and are refused, not cut, and a space between digits is refused too, unlike in
    // hexToBytes.
    const IntCase hexes[] = {
        {"FF", {8, true, true}, "-1"},
        {"FF", {8, false, true}, "255"},
        {"1FF", {8, false, true}, "255"},  // cut to the width, as signed values are
        {"1FF", {8, false, false}, "255"},
        {"0102", {16, false, false}, "513"},
        {"FFFE", {16, true, true}, "-2"},
        {"FFFFFFFFFFFFFFFF", {64, true, true}, "-1"},
        {"FFFFFFFFFFFFFFFF", {64, false, true}, "18446744073709551615"},
        {"12345678901234567", {64, false, true}, ""},
        {"F F", {8, false, true}, ""},
        {"xyz", {8, false, true}, ""},
        {"1", {12, true, true}, ""},
    };
    for (const IntCase &c : hexes) {
        SCOPED_TRACE(std::string(c.text) + "/" + std::to_string(c.format.width));
        EXPECT_EQ(c.hex, HexStrConverter::hexToInteger(c.text, c.format));
    }

    struct FloatCase {
        const char *text;
        FloatFormat format;
        const char *hex;
    };
    // A format is the width in bits and big-endian or not.
    const FloatCase floats[] = {
        {"1", {32, true}, "3F 80 00 00"},
        {"1", {32, false}, "00 00 80 3F"},
        {"-2.5", {64, true}, "C0 04 00 00 00 00 00 00"},
        {"1", {16, true}, "3C 00"},
        {"one", {32, true}, ""},
        {"1", {24, true}, ""},
    };
    for (const FloatCase &c : floats) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.hex, HexStrConverter::floatToHex(c.text, c.format));
    }
    // Short input is filled with zeros in front: the single digit 1 becomes 00 00 00 01, the
    // smallest positive float, about 1.4e-45.
    const FloatCase fromHex[] = {
        {"3F800000", {32, true}, "1"},
        {"1", {32, true}, "1.4013e-45"},
        {"0000803F", {32, false}, "1"},
        {"3C00", {16, true}, "1"},
        {"C004000000000000", {64, true}, "-2.5"},
        {"3F80000000", {32, true}, "1"},  // only the first four bytes count
        {"nope", {32, true}, ""},
        {"", {32, true}, ""},
    };
    for (const FloatCase &c : fromHex) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.hex, HexStrConverter::hexToFloat(c.text, c.format));
    }

    bool ok = false;
    // The value is cut to the width: at 8 bits 0x1234 leaves 0x34.
    EXPECT_EQ(0x34u, HexStrConverter::swapByteOrder(0x1234, 8, &ok));
    EXPECT_TRUE(ok);
    EXPECT_EQ(0x3412u, HexStrConverter::swapByteOrder(0x1234, 16));
    EXPECT_EQ(0x78563412u, HexStrConverter::swapByteOrder(0x12345678, 32));
    EXPECT_EQ(0x0807060504030201ull, HexStrConverter::swapByteOrder(0x0102030405060708ull, 64));
    EXPECT_EQ(0x123456u, HexStrConverter::swapByteOrder(0x123456, 24, &ok)) << "unsupported widths change nothing";
    EXPECT_FALSE(ok);
}

TEST(QKorvanithString, ConvertsToAndFromEngineStrings)
{
    EXPECT_TRUE(QKorvanithString((HSTRING) nullptr).isEmpty());

    HSTRING engine = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&engine, nullptr, "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC"));
    EXPECT_EQ(QString::fromUtf8("grüß €"), QKorvanithString(engine));
    StringDestroy(engine);

    QString withZero("a");
    withZero.append(QChar(0)).append("b");
    // The caller owns the new string and destroys it. Text behind an embedded zero is lost.
    HSTRING cut = QKorvanithString(withZero).toNewHString();
    ASSERT_NE(nullptr, cut);
    EXPECT_STREQ("a", StringGetUTF8String(cut));
    StringDestroy(cut);

    // The cached form: the second call replaces the first, and the object
    // releases the last one (the sanitizer build finds a leak otherwise).
    QKorvanithString text(QString::fromUtf8("ä"));
    HSTRING first = text.toHString();
    HSTRING second = text.toHString();
    ASSERT_NE(nullptr, second);
    (void)first;
    EXPECT_STREQ("\xC3\xA4", StringGetUTF8String(second));
}

TEST(QStringFactory, EncodingNamesAndPrintableBytes)
{
    QStringFactory factory;
    const QStringList names = factory.encodingNames();
    EXPECT_GT(names.size(), 50);
    EXPECT_TRUE(names.contains("UTF-8"));

    bool table[256];
    factory.queryPrintableBytes("ISO-8859-1", table);
    EXPECT_TRUE(table['A']);
    EXPECT_FALSE(table[0x01]);
    // The table still holds true entries from ISO-8859-1, so an unknown encoding has to clear it
    // and not just leave it alone.
    factory.queryPrintableBytes("no-such-encoding", table);
    for (bool printable : table) EXPECT_FALSE(printable);
}

}  // namespace
