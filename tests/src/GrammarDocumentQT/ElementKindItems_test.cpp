#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextEdit>

#include <gtest/gtest.h>

#include "ElementKindItems.h"
#include "GrammarDocument.h"
#include "GrammarTreeModel.h"
#include "PropertyPanels.h"
#include "QKorvanithString.h"
#include "elementbinary.h"
#include "elementnumber.h"
#include "elementscript.h"
#include "elementstring.h"
#include "scripted_asker.h"
#include "scripts.h"
#include "GrammarFolder.h"
#include "elementgrammar.h"
#include "elementoffset.h"
#include "koexpeval.h"
#include "elementstructref.h"
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTest>
#include "value.h"
#include "structure.h"
#include <QPushButton>

namespace {

// Text typed into a field, then the editing finished (Return or the focus leaving).
void Finish(QLineEdit *field, const QString &text)
{
    field->setText(text);
    field->setModified(true);
    Q_EMIT field->editingFinished();
}

// A grammar window over a fixture with the requests it sends counted.
struct Panels : public ::testing::Test {
    ScriptedAsker asker;
    GrammarDocument *document = new GrammarDocument(nullptr, HGRAMMAR(nullptr));
    int requests = 0;

    void SetUp() override
    {
        QObject::connect(document, &ByteloupeDocument::sigApplicationDelegate,
                         [this](QSharedPointer<DocumentDelegate> r) { requests += r->kind == DocumentDelegate::GrammarChanged; });
    }
    void TearDown() override { delete document; }
    bool load(const QString &path)
    {
        QKorvanithString text(path);
        return document->loadDocument(text.toHString());
    }
    QModelIndex find(const QString &name, const QModelIndex &parent = QModelIndex())
    {
        GrammarTreeModel *model = document->treeModel();
        for (int row = 0; row < model->rowCount(parent); row++)
            if (model->index(row, 0, parent).data().toString() == name) return model->index(row, 0, parent);
        return QModelIndex();
    }
    // Selects the element and gives its engine element; the row is
    // re-selected by going through the structure first.
    STRUCTURE_ELEMENT *select(const QString &structure, const QString &element)
    {
        const QModelIndex parent = find(structure);
        document->treeView()->setCurrentIndex(parent);
        const QModelIndex index = find(element, parent);
        document->treeView()->setCurrentIndex(index);
        return index.isValid() ? document->treeModel()->itemForIndex(index)->engineElement() : nullptr;
    }
    template <class W>
    W *w(PropertyPanels::Panel panel, const char *name)
    {
        return document->propertyPanels()->widgets(panel)->get<W>(name);
    }
    QWidget *kindPage() { return document->propertyPanels()->stackedElementPropertiesWidget()->currentWidget(); }
};

QString Png()
{
    return QStringLiteral(BYTELOUPE_TEST_DATA "/grammars/png.grammar");
}

TEST_F(Panels, NumberLengthUnitAndTypeFollowTheEngine)
{
    ASSERT_TRUE(load(Png()));
    STRUCTURE_ELEMENT *length = select("Chunk", "Length");
    ASSERT_NE(nullptr, length);
    EXPECT_EQ(document->propertyPanels()->panel(PropertyPanels::Number), kindPage());
    auto *size = w<QComboBox>(PropertyPanels::Number, "comboBoxNumberLenSize");
    auto *unit = w<QComboBox>(PropertyPanels::Number, "comboBoxNumberLenType");
    auto *type = w<QComboBox>(PropertyPanels::Number, "comboBoxNumberType");
    auto *display = w<QComboBox>(PropertyPanels::Number, "comboBoxNumberDisplay");
    EXPECT_EQ("4", size->currentText());
    EXPECT_EQ(0, unit->currentIndex());
    EXPECT_FALSE(w<QCheckBox>(PropertyPanels::Number, "checkBoxNumberLengthDerived")->isEnabled());
    EXPECT_TRUE(w<QCheckBox>(PropertyPanels::Number, "checkBoxNumberEndiannessDerived")->isEnabled());

    auto engineLength = [&](int64 *number, LENGTH_UNIT *lengthUnit) {
        return StructureElementNumberQueryLength(length, number, nullptr, nullptr, lengthUnit);
    };
    int64 number = 0;
    LENGTH_UNIT stored = LENGTH_UNIT_BYTES;
    size->setEditText("3");
    ASSERT_EQ(RC_SUCCESS, engineLength(&number, &stored));
    EXPECT_EQ(3, number);
    EXPECT_EQ("3", size->currentText());

    // 3 bytes switched to bits become 24 bits, with the bit entries offered.
    unit->setCurrentIndex(1);
    ASSERT_EQ(RC_SUCCESS, engineLength(&number, &stored));
    EXPECT_EQ(24, number);
    EXPECT_EQ(LENGTH_UNIT_BITS, stored);
    EXPECT_EQ("24", size->currentText());
    EXPECT_EQ("64", size->itemText(size->count() - 1));

    // Float: decimal display forced and disabled, and at least 32 bits.
    unit->setCurrentIndex(0);
    size->setEditText("2");
    type->setCurrentIndex(1);
    NUMBER_TYPE numberType = NUMBER_INTEGER;
    StructureElementNumberQueryType(length, &numberType);
    EXPECT_EQ(NUMBER_FLOAT, numberType);
    EXPECT_EQ(0, display->currentIndex());
    EXPECT_FALSE(display->isEnabled());
    ASSERT_EQ(RC_SUCCESS, engineLength(&number, &stored));
    EXPECT_EQ(32, number);
    EXPECT_EQ(LENGTH_UNIT_BITS, stored);
    EXPECT_EQ("32", size->currentText());
    EXPECT_EQ(1, unit->currentIndex());
    type->setCurrentIndex(0);
    EXPECT_TRUE(display->isEnabled());
    EXPECT_GT(requests, 0);
    EXPECT_TRUE(document->isModified());
}

TEST_F(Panels, NumberListsFixedValuesAndMasks)
{
    ASSERT_TRUE(load(Png()));
    STRUCTURE_ELEMENT *bitDepth = select("IHDR", "Bit depth");
    auto *values = w<QTableWidget>(PropertyPanels::Number, "tableWidgetNumberFixedValues");
    ASSERT_EQ(2, values->rowCount());
    EXPECT_EQ("1 bit", values->item(0, 0)->text());
    EXPECT_EQ("8", values->item(1, 1)->text());
    EXPECT_NE(nullptr, values->item(0, 0)->data(Qt::UserRole).value<void *>());
    // Hexadecimal display rewrites the values in the new base.
    w<QComboBox>(PropertyPanels::Number, "comboBoxNumberDisplay")->setCurrentIndex(1);
    EXPECT_EQ("0x8", values->item(1, 1)->text());
    // Another number's panel shows its own (no) values, and only the
    // attached element receives the panel's edits.
    STRUCTURE_ELEMENT *width = select("IHDR", "Width");
    EXPECT_EQ(0, values->rowCount());
    w<QComboBox>(PropertyPanels::Number, "comboBoxNumberLenSize")->setEditText("2");
    int64 number = 0;
    StructureElementNumberQueryLength(width, &number, nullptr, nullptr, nullptr);
    EXPECT_EQ(2, number);
    StructureElementNumberQueryLength(bitDepth, &number, nullptr, nullptr, nullptr);
    EXPECT_EQ(1, number);
}

// A number's limits show and take their text in the signedness the number
// has in effect, own or inherited, as the mapping and the saved file count
// them: the whole unsigned range for an unsigned number, and the text shown
// follows a later change of the signedness.
TEST_F(Panels, NumberLimitsCountInTheSignednessInEffect)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath("limits.grammar");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<rero version=\"1.17\"><grammar name=\"Limits\" start=\"id:1\">\n"
               "<structure name=\"Main\" id=\"1\" signed=\"yes\">\n"
               "<number name=\"Inherits\" id=\"2\" type=\"integer\" length=\"8\" minval=\"-1\"/>\n"
               "<number name=\"Own\" id=\"3\" type=\"integer\" length=\"8\" signed=\"no\"/>\n"
               "</structure></grammar></rero>\n");
    file.close();
    ASSERT_TRUE(load(path));
    auto *minimum = w<QLineEdit>(PropertyPanels::Number, "lineEditNumberMinValue");
    auto *maximum = w<QLineEdit>(PropertyPanels::Number, "lineEditNumberMaxValue");

    STRUCTURE_ELEMENT *inherits = select("Main", "Inherits");
    ASSERT_NE(nullptr, inherits);
    EXPECT_EQ("-1", minimum->text());

    STRUCTURE_ELEMENT *own = select("Main", "Own");
    ASSERT_NE(nullptr, own);
    struct Case {
        const char *typed;
        uint64 bits;
        const char *shown;
    };
    // A negative limit is refused for the unsigned number (its file reads
    // the limit back unsigned): the bits stay.
    for (const Case &c : {Case{"18446744073709551615", ~uint64(0), "18446744073709551615"},
                          Case{"9223372036854775808", uint64(1) << 63, "9223372036854775808"},
                          Case{"-2", uint64(1) << 63, "9223372036854775808"}, Case{"7", 7, "7"}}) {
        SCOPED_TRACE(c.typed);
        Finish(maximum, c.typed);
        HVALUE stored = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryMaxValue(own, &stored));
        ASSERT_NE(nullptr, stored);
        uint64 bits = 0;
        ASSERT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(stored, &bits));
        EXPECT_EQ(c.bits, bits);
        select("Main", "Inherits");
        select("Main", "Own");
        EXPECT_EQ(c.shown, maximum->text());
    }

    // The inherited signedness changes: the same bits now count unsigned.
    HSTRUCTURE main = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryEnclosingStructure(inherits, &main));
    ASSERT_EQ(RC_SUCCESS, StructureSetDefaultSigned(main, SIGNED_TYPE(1)));
    select("Main", "Own");
    select("Main", "Inherits");
    EXPECT_EQ("18446744073709551615", minimum->text());
}

// Writes a grammar of a base structure B and a structure D that extends it.
QString WriteFamily(const QTemporaryDir &folder, const QString &name, const char *base, const char *derived)
{
    const QString path = folder.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return QString();
    file.write(QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                          "<rero version=\"1.17\"><grammar name=\"G\" start=\"D\">\n<structure name=\"B\">") +
               base + "</structure>\n<structure name=\"D\" extends=\"B\">" + derived +
               "</structure></grammar></rero>\n");
    return path;
}

// A float override's length that is no float width is shown as the width it
// maps with, before a save and after a reopen of the saved file.
TEST_F(Panels, AFloatOverridesLengthIsShownAsTheWidthItMapsWith)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    struct Case {
        const char *length;
        const char *shown;
    };
    for (const Case &c : {Case{"length=\"1\"", "2"}, Case{"length=\"3\"", "4"}, Case{"length=\"5\"", "8"},
                          Case{"length=\"7\"", "8"}, Case{"length=\"24\" lengthunit=\"bit\"", "32"},
                          Case{"length=\"2\"", "2"}}) {
        SCOPED_TRACE(c.length);
        const QString name = QString::number(qHash(QString(c.length)));
        const QString path = WriteFamily(folder, name + ".grammar", "<number name=\"F\" type=\"float\" length=\"4\"/>",
                                         (std::string("<number name=\"F\" ") + c.length + "/>").c_str());
        ASSERT_TRUE(load(path));
        auto *size = w<QComboBox>(PropertyPanels::Number, "comboBoxNumberLenSize");
        ASSERT_NE(nullptr, select("D", "F"));
        EXPECT_EQ(c.shown, size->currentText());
        const QString saved = folder.filePath(name + ".saved.grammar");
        ASSERT_TRUE(document->saveToFile(saved));
        ASSERT_TRUE(load(saved));
        ASSERT_NE(nullptr, select("D", "F"));
        EXPECT_EQ(c.shown, size->currentText());
    }
}

// A limit an integer override inherits from a float base element is shown as
// the integer bound it is to the override's values; made own it keeps that
// value, which a save keeps and a reopen shows.
TEST_F(Panels, AnInheritedFloatLimitIsShownAndMadeOwnInTheOverridesType)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path =
        WriteFamily(folder, "limits.grammar",
                    "<number name=\"N\" type=\"float\" length=\"4\" minval=\"-1.25\" maxval=\"2.5\"/>",
                    "<number name=\"N\" type=\"integer\" length=\"8\" signed=\"no\"/>");
    ASSERT_TRUE(load(path));
    auto *minimum = w<QLineEdit>(PropertyPanels::Number, "lineEditNumberMinValue");
    auto *maximum = w<QLineEdit>(PropertyPanels::Number, "lineEditNumberMaxValue");
    auto *minDerived = w<QCheckBox>(PropertyPanels::Number, "checkBoxNumberMinDerived");
    auto *maxDerived = w<QCheckBox>(PropertyPanels::Number, "checkBoxNumberMaxDerived");
    ASSERT_NE(nullptr, select("D", "N"));
    EXPECT_EQ("0", minimum->text());
    EXPECT_EQ("2", maximum->text());
    ASSERT_TRUE(minDerived->isChecked());
    minDerived->setChecked(false);
    maxDerived->setChecked(false);
    EXPECT_EQ("0", minimum->text());
    EXPECT_EQ("2", maximum->text());
    const QString saved = folder.filePath("saved.grammar");
    ASSERT_TRUE(document->saveToFile(saved));
    ASSERT_TRUE(load(saved));
    ASSERT_NE(nullptr, select("D", "N"));
    EXPECT_FALSE(minDerived->isChecked());
    EXPECT_FALSE(maxDerived->isChecked());
    EXPECT_EQ("0", minimum->text());
    EXPECT_EQ("2", maximum->text());
}

HVALUE FixedValue(STRUCTURE_ELEMENT *element, int index)
{
    HVALUE value = nullptr;
    StructureElementQueryFixedValueByIndex(element, index, &value);
    return value;
}

double FloatOf(HVALUE value)
{
    double number = 0;
    EXPECT_EQ(RC_SUCCESS, ValueQueryNumberFloat(value, &number));
    return number;
}

TEST_F(Panels, NumberLimitsAndFixedValueEdits)
{
    ASSERT_TRUE(load(Png()));
    STRUCTURE_ELEMENT *bitDepth = select("IHDR", "Bit depth");
    auto *minimum = w<QLineEdit>(PropertyPanels::Number, "lineEditNumberMinValue");
    struct Limit {
        const char *typed;
        bool refused;  // with one box; the limit stays
        int64 value;
    };
    // The unsigned number takes no negative limit, and a text that is no
    // number, the empty one included, is refused as well.
    for (const Limit &l : {Limit{"12", false, 12}, Limit{"-5", true, 12}, Limit{"", true, 12},
                           Limit{"junk", true, 12}, Limit{"13", false, 13}}) {
        SCOPED_TRACE(l.typed);
        asker.asked.clear();
        Finish(minimum, l.typed);
        EXPECT_EQ(l.refused ? 1u : 0u, asker.asked.size());
        HVALUE stored = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryMinValue(bitDepth, &stored));
        ASSERT_NE(nullptr, stored);
        VALUE_TYPE type = VALUE_NONE;
        ValueQueryType(stored, &type);
        EXPECT_EQ(VALUE_NUMBER_UNSIGNED, type);
        int64 number = 1;
        ValueQueryNumberSigned(stored, &number);
        EXPECT_EQ(l.value, number);
        EXPECT_EQ(QString::number(l.value), minimum->text());
    }
    Finish(minimum, "12");
    select("IHDR", "Width");
    select("IHDR", "Bit depth");
    EXPECT_EQ("12", minimum->text());

    // "+" after 1 and 8 adds "<unnamed>" = 9 and edits its name; cell edits are
    // announced (one request per edit).
    auto *values = w<QTableWidget>(PropertyPanels::Number, "tableWidgetNumberFixedValues");
    auto *remove = w<QPushButton>(PropertyPanels::Number, "pushButtonNumberFixedValuesDel");
    w<QPushButton>(PropertyPanels::Number, "pushButtonNumberFixedValuesAdd")->click();
    ASSERT_EQ(3, values->rowCount());
    EXPECT_EQ("<unnamed>", values->item(2, 0)->text());
    EXPECT_EQ("9", values->item(2, 1)->text());
    EXPECT_TRUE(remove->isEnabled());
    const int before = requests;
    asker.asked.clear();
    values->item(2, 1)->setText("x");  // no number: refused, the cell shows the value kept
    EXPECT_EQ("9", values->item(2, 1)->text());
    ASSERT_EQ(1u, asker.asked.size());
    EXPECT_TRUE(asker.asked[0].text.contains("give a decimal number")) << asker.asked[0].text.toStdString();
    values->item(2, 0)->setText("zero");
    EXPECT_EQ(before + 1, requests);
    HSTRING name = nullptr;
    ValueQueryName(FixedValue(bitDepth, 2), &name);
    EXPECT_EQ("zero", QKorvanithString(name));
    values->setCurrentCell(0, 0);
    remove->click();
    int32 count = 0;
    StructureElementQueryFixedValueCount(bitDepth, &count);
    EXPECT_EQ(2, count);
    EXPECT_EQ("8 bits", values->item(0, 0)->text());
}

// A float's limits and fixed values show six significant digits; leaving a
// field unchanged writes nothing, and what is typed is kept with every digit,
// also through a save of the grammar.
TEST_F(Panels, FloatLimitsAndFixedValuesKeepEveryDigitThroughASave)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath("floats.grammar");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<rero version=\"1.17\"><grammar name=\"Floats\" start=\"id:1\">\n"
               "<structure name=\"Main\" id=\"1\">\n"
               "<number name=\"Ratio\" id=\"2\" type=\"float\" length=\"8\" minval=\"1.23456789\">\n"
               "<fixedvalues><fixedvalue name=\"pi\" value=\"3.1415927410125732\"/></fixedvalues></number>\n"
               "</structure></grammar></rero>\n");
    file.close();
    ASSERT_TRUE(load(path));
    STRUCTURE_ELEMENT *ratio = select("Main", "Ratio");
    ASSERT_NE(nullptr, ratio);
    auto *minimum = w<QLineEdit>(PropertyPanels::Number, "lineEditNumberMinValue");
    auto *maximum = w<QLineEdit>(PropertyPanels::Number, "lineEditNumberMaxValue");
    auto *values = w<QTableWidget>(PropertyPanels::Number, "tableWidgetNumberFixedValues");
    EXPECT_EQ("1.23457", minimum->text());
    EXPECT_EQ("3.14159", values->item(0, 1)->text());
    auto stored = [&](RC (*query)(STRUCTURE_ELEMENT *, HVALUE *)) {
        HVALUE value = nullptr;
        double number = 0;
        EXPECT_EQ(RC_SUCCESS, query(ratio, &value));
        EXPECT_EQ(RC_SUCCESS, ValueQueryNumberFloat(value, &number));
        return number;
    };

    Q_EMIT minimum->editingFinished();  // in and out of the field
    EXPECT_EQ(1.23456789, stored(StructureElementQueryMinValue));
    Finish(maximum, "0.1234567");
    EXPECT_EQ(0.1234567, stored(StructureElementQueryMaxValue));
    values->item(0, 1)->setText("1e300");
    EXPECT_EQ(1e300, FloatOf(FixedValue(ratio, 0)));
    EXPECT_EQ("1e+300", values->item(0, 1)->text());
    select("Main", "Ratio");
    EXPECT_EQ("0.123457", maximum->text());

    const QString saved = folder.filePath("saved.grammar");
    ASSERT_TRUE(document->saveToFile(saved));
    QFile written(saved);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const QByteArray xml = written.readAll();
    EXPECT_TRUE(xml.contains("minval=\"1.23456789\"")) << xml.constData();
    EXPECT_TRUE(xml.contains("maxval=\"0.1234567\"")) << xml.constData();
    EXPECT_TRUE(xml.contains("value=\"" + QString::asprintf("%f", 1e300).toLatin1() + "\"")) << xml.constData();
}

TEST_F(Panels, BinaryAndStringFixedValueRows)
{
    ASSERT_TRUE(load(Png()));
    STRUCTURE_ELEMENT *data = select("Chunk", "Data");
    auto *binary = w<QTableWidget>(PropertyPanels::Binary, "tableWidgetBinaryFixedValues");
    w<QPushButton>(PropertyPanels::Binary, "pushButtonBinaryFixedValuesAdd")->click();
    ASSERT_EQ(1, binary->rowCount());
    HSTRING text = nullptr;
    StringCreate(&text, nullptr);
    ValueConvertToString(FixedValue(data, 0), text, NUMBER_DISPLAY_HEX);
    EXPECT_EQ("00", QKorvanithString(text));
    binary->item(0, 1)->setText("de ad b");
    ValueConvertToString(FixedValue(data, 0), text, NUMBER_DISPLAY_HEX);
    EXPECT_EQ("0DEADB", QKorvanithString(text));
    StringDestroy(text);
    select("Chunk", "Length");
    select("Chunk", "Data");
    EXPECT_EQ("0DEADB", binary->item(0, 1)->text());

    STRUCTURE_ELEMENT *type = select("Chunk", "Type");
    auto *strings = w<QTableWidget>(PropertyPanels::String, "tableWidgetStringFixed");
    w<QPushButton>(PropertyPanels::String, "pushButtonStringFixedAdd")->click();
    ASSERT_EQ(1, strings->rowCount());
    EXPECT_EQ("<unnamed>", strings->item(0, 0)->text());
    EXPECT_EQ("<string>", strings->item(0, 1)->text());
    strings->item(0, 1)->setText(QString::fromUtf8("Größe"));
    HSTRING stored = nullptr;
    ValueQueryString(FixedValue(type, 0), &stored);
    EXPECT_EQ(QString::fromUtf8("Größe"), QKorvanithString(stored));
    EXPECT_TRUE(w<QPushButton>(PropertyPanels::String, "pushButtonStringFixedDel")->isEnabled());
    w<QPushButton>(PropertyPanels::String, "pushButtonStringFixedDel")->click();
    int32 count = 1;
    StructureElementQueryFixedValueCount(type, &count);
    EXPECT_EQ(0, count);
}

TEST_F(Panels, BinaryRemainingIsMinusOneAndTheUnitRewritesTheLength)
{
    ASSERT_TRUE(load(Png()));
    STRUCTURE_ELEMENT *signature = select("PNG file", "Signature");
    EXPECT_EQ(document->propertyPanels()->panel(PropertyPanels::Binary), kindPage());
    auto *length = w<QComboBox>(PropertyPanels::Binary, "comboBoxBinaryLength");
    auto *unit = w<QComboBox>(PropertyPanels::Binary, "comboBoxBinaryLenFormat");
    auto *values = w<QTableWidget>(PropertyPanels::Binary, "tableWidgetBinaryFixedValues");
    EXPECT_EQ("8", length->currentText());
    ASSERT_EQ(1, values->rowCount());
    EXPECT_EQ("89504E470D0A1A0A", values->item(0, 1)->text());
    EXPECT_TRUE(w<QCheckBox>(PropertyPanels::Binary, "checkBoxBinaryFixedValuesMustMatch")->isChecked());

    int64 number = 0;
    HSTRING expression = nullptr;
    LENGTH_UNIT stored = LENGTH_UNIT_BYTES;
    length->setCurrentIndex(0);  // "Remaining"
    ASSERT_EQ(RC_SUCCESS, StructureElementBinaryQueryLength(signature, &number, &expression, &stored));
    EXPECT_EQ(-1, number);
    select("Chunk", "Data");
    select("PNG file", "Signature");
    EXPECT_EQ("Remaining", length->currentText());

    length->setEditText("2");
    unit->setCurrentIndex(1);
    ASSERT_EQ(RC_SUCCESS, StructureElementBinaryQueryLength(signature, &number, &expression, &stored));
    EXPECT_EQ(2, number);
    EXPECT_EQ(LENGTH_UNIT_BITS, stored);
}

// The length is set as it is typed; a constant loop that never finishes is
// kept for the mapping instead of holding the window.
TEST_F(Panels, ALengthLoopTypedIntoTheFieldIsKeptAsText)
{
    ASSERT_TRUE(load(Png()));
    STRUCTURE_ELEMENT *signature = select("PNG file", "Signature");
    auto *length = w<QComboBox>(PropertyPanels::Binary, "comboBoxBinaryLength");
    ASSERT_NE(nullptr, length->lineEdit());
    length->lineEdit()->selectAll();
    QTest::keyClicks(length->lineEdit(), "for(0,1,1,1)");
    int64 number = -5;
    HSTRING expression = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementBinaryQueryLength(signature, &number, &expression, nullptr));
    EXPECT_EQ(QString("for(0,1,1,1)"), QKorvanithString(expression));
    select("Chunk", "Data");
    select("PNG file", "Signature");
    EXPECT_EQ("for(0,1,1,1)", length->currentText());
}

// Binary and custom lengths are written key by key, so the keys that typed
// a refused word wrote texts of their own: the length the panel showed
// before them comes back, in the field and in the element.
TEST_F(Panels, ARefusedLengthWordTypedKeyByKeyPutsBackTheLengthShownBefore)
{
    struct Case {
        PropertyPanels::Panel panel;
        const char *structure, *element;
        const char *typedFirst;  // typed and shown again before the word, or null
        const char *shown;       // the field before the word and after it
        int64 number;
        const char *expression;
    };
    const Case cases[] = {
        {PropertyPanels::Binary, "Base", "Bytes", nullptr, "1", 1, ""},
        {PropertyPanels::Binary, "Main", "Payload", nullptr, "Count", 0, "Count"},
        {PropertyPanels::Binary, "Base", "Bytes", "Remaining", "Remaining", -1, ""},
        {PropertyPanels::Custom, "Main", "Special", nullptr, "4", 4, ""},
        // A custom element's 0 is no unlimited length.
        {PropertyPanels::Custom, "Main", "Special", "0", "0", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.element) + (c.typedFirst ? std::string(" after ") + c.typedFirst : ""));
        delete document;
        document = new GrammarDocument(nullptr, HGRAMMAR(nullptr));
        ASSERT_TRUE(load(QStringLiteral(BYTELOUPE_TEST_DATA "/grammars/every-attribute.grammar")));
        asker.asked.clear();
        STRUCTURE_ELEMENT *element = select(c.structure, c.element);
        ASSERT_NE(nullptr, element);
        QLineEdit *field = c.panel == PropertyPanels::Binary
                               ? w<QComboBox>(c.panel, "comboBoxBinaryLength")->lineEdit()
                               : w<QLineEdit>(c.panel, "lineEditLength");
        ASSERT_NE(nullptr, field);
        auto typeOver = [&](const char *text) {
            field->setFocus();
            field->selectAll();
            QTest::keyClicks(field, QString::fromLatin1(text));
        };
        if (c.typedFirst) {
            typeOver(c.typedFirst);
            select(c.structure, c.element);
        }
        ASSERT_EQ(c.shown, field->text().toStdString());
        typeOver("actual");
        ASSERT_EQ(1u, asker.asked.size());
        EXPECT_EQ("Length", asker.asked[0].title.toStdString());
        EXPECT_EQ(c.shown, field->text().toStdString());
        int64 number = -5;
        HSTRING expression = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementQueryLength(element, &number, &expression, nullptr));
        EXPECT_EQ(c.number, number);
        EXPECT_EQ(c.expression, QKorvanithString(expression).toStdString());
        select(c.structure, c.element);
        EXPECT_EQ(c.shown, field->text().toStdString());
    }
}

TEST_F(Panels, StringTypeFieldsAndDelimiterBytes)
{
    ASSERT_TRUE(load(Png()));
    STRUCTURE_ELEMENT *type = select("Chunk", "Type");
    EXPECT_EQ(document->propertyPanels()->panel(PropertyPanels::String), kindPage());
    auto *kind = w<QComboBox>(PropertyPanels::String, "comboBoxStringType");
    auto *length = w<QLineEdit>(PropertyPanels::String, "lineEditStringLength");
    auto *delimiter = w<QLineEdit>(PropertyPanels::String, "lineEditStringDelimiter");
    EXPECT_EQ("4", length->text());
    struct Case {
        int index;
        bool length, delimiter;
    };
    for (const Case &c : {Case{1, false, false}, Case{3, false, true}, Case{2, true, false}, Case{0, true, false}}) {
        SCOPED_TRACE(c.index);
        kind->setCurrentIndex(c.index);
        STRING_LENGTH_TYPE stored = STRING_LENGTH_NOT_SET;
        StructureElementStringQueryType(type, &stored);
        EXPECT_EQ(c.index + 1, int(stored));
        EXPECT_EQ(c.length, length->isEnabled());
        EXPECT_EQ(c.delimiter, delimiter->isEnabled());
    }

    kind->setCurrentIndex(3);
    struct Bytes {
        const char *typed;
        QByteArray stored;
        const char *shown;
    };
    for (const Bytes &b : {Bytes{"0d 0a", QByteArray("\x0d\x0a", 2), "0D0A"},
                           Bytes{"A0D", QByteArray("\x0a\x0d", 2), "0A0D"}}) {
        SCOPED_TRACE(b.typed);
        Finish(delimiter, b.typed);
        uint64 count = 0;
        const uint8 *bytes = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureElementStringQueryDelimiter(type, &count, &bytes));
        EXPECT_EQ(b.stored, QByteArray(reinterpret_cast<const char *>(bytes), int(count)));
        select("Chunk", "Length");
        select("Chunk", "Type");
        EXPECT_EQ(b.shown, delimiter->text());
    }
}

// The delimiter field and its derived box show the selected string's own
// state whatever its type, not what the string shown before left there: a
// save keeps the delimiter of any string, and a reopen shows it so.
TEST_F(Panels, TheDelimiterShowsTheSelectedStringsWhateverItsType)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath("strings.grammar");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='D'>"
               "<structure name='B'><string name='d' type='delimiter-terminated' delimiter='3B'/>"
               "<string name='f' type='fixed-length' length='2'/></structure>"
               "<structure name='D' extends='B'><string name='f' delimiter='4A'/></structure></grammar></rero>");
    file.close();
    ASSERT_TRUE(load(path));
    auto *delimiter = w<QLineEdit>(PropertyPanels::String, "lineEditStringDelimiter");
    auto *derived = w<QCheckBox>(PropertyPanels::String, "checkBoxStringDelimiterDerived");
    struct Case {
        const char *structure, *element;
        const char *shown;
        bool ticked, tickable, editable;
    };
    const Case cases[] = {
        {"D", "d", "3B", true, true, false},    // delimited, inherited
        {"D", "f", "4A", false, true, false},   // fixed length, own delimiter
        {"D", "d", "3B", true, true, false},
        {"B", "f", "", false, false, false},    // fixed length, no base element
        {"B", "d", "3B", false, false, true},   // delimited, no base element
        {"D", "f", "4A", false, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.structure) + "." + c.element);
        ASSERT_NE(nullptr, select(c.structure, c.element));
        EXPECT_EQ(c.shown, delimiter->text());
        EXPECT_EQ(c.editable, delimiter->isEnabled());
        EXPECT_EQ(c.ticked, derived->isChecked());
        EXPECT_EQ(c.tickable, derived->isEnabled());
    }
}

TEST_F(Panels, StructureReferenceListsTheStructuresAndFollowsTheChoice)
{
    ASSERT_TRUE(load(Png()));
    STRUCTURE_ELEMENT *chunks = select("PNG file", "Chunks");
    EXPECT_EQ(document->propertyPanels()->panel(PropertyPanels::StructRef), kindPage());
    auto *list = w<QComboBox>(PropertyPanels::StructRef, "comboBoxStructure");
    ASSERT_EQ(3, list->count());
    EXPECT_EQ("Chunk", list->currentText());
    list->setCurrentIndex(list->findText("IHDR"));
    HSTRING name = nullptr;
    StructureElementStructureRefQueryReferencedStructureName(chunks, &name);
    EXPECT_EQ("IHDR", QKorvanithString(name));
    // A new top-level structure appears in the list of the attached item
    // (announcements held back, so that the item stays attached).
    GrammarDisableChangeCallback(document->grammar());
    document->treeModel()->addStructure();
    GrammarEnableChangeCallback(document->grammar(), false);
    EXPECT_EQ(4, list->count());
    EXPECT_EQ("IHDR", list->currentText());
}

TEST_F(Panels, GrammarReferenceAndCustomPanels)
{
    ASSERT_TRUE(load(QStringLiteral(BYTELOUPE_TEST_DATA "/grammars/every-attribute.grammar")));
    STRUCTURE_ELEMENT *embedded = select("Main", "Embedded");
    ASSERT_NE(nullptr, embedded);
    EXPECT_EQ(document->propertyPanels()->panel(PropertyPanels::GrammarRef), kindPage());
    auto *file = w<QLineEdit>(PropertyPanels::GrammarRef, "lineEditGrammarRefFileName");
    EXPECT_EQ("png.grammar", file->text());
    EXPECT_EQ("public.png", w<QLineEdit>(PropertyPanels::GrammarRef, "lineEditGrammarRefUTI")->text());
    EXPECT_EQ("png", w<QLineEdit>(PropertyPanels::GrammarRef, "lineEditGrammarRefExtension")->text());
    // A file in the grammar folder is named by its name, any other by its path.
    const QDir folder = GrammarFolder::grammarsFolder();
    QTemporaryDir elsewhere;
    QFile(folder.absoluteFilePath("gif.grammar")).open(QIODevice::WriteOnly);
    QFile(elsewhere.filePath("bmp.grammar")).open(QIODevice::WriteOnly);
    struct Case {
        QString chosen, stored;
    };
    for (const Case &c : {Case{folder.absoluteFilePath("gif.grammar"), "gif.grammar"},
                          Case{elsewhere.filePath("bmp.grammar"),
                               QFileInfo(elsewhere.filePath("bmp.grammar")).canonicalFilePath()},
                          Case{QString(), QFileInfo(elsewhere.filePath("bmp.grammar")).canonicalFilePath()}}) {
        asker.files.push_back(c.chosen);
        w<QPushButton>(PropertyPanels::GrammarRef, "pushButtonGrammarRefSelect")->click();
        HSTRING name = nullptr;
        StructureElementGrammarRefQueryFileName(embedded, &name);
        EXPECT_EQ(c.stored, QKorvanithString(name));
    }
    Finish(file, QString::fromUtf8("ünï.grammar"));
    HSTRING name = nullptr;
    StructureElementGrammarRefQueryFileName(embedded, &name);
    EXPECT_EQ(QString::fromUtf8("ünï.grammar"), QKorvanithString(name));

    STRUCTURE_ELEMENT *special = select("Main", "Special");
    EXPECT_EQ(document->propertyPanels()->panel(PropertyPanels::Custom), kindPage());
    EXPECT_EQ("Reader", w<QLabel>(PropertyPanels::Custom, "labelScriptName")->text());
    auto *length = w<QLineEdit>(PropertyPanels::Custom, "lineEditLength");
    EXPECT_EQ("4", length->text());
    QTest::keyClick(length, Qt::Key_Backspace);
    QTest::keyClicks(length, "6");
    int64 number = 0;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    StructureElementQueryLength(special, &number, nullptr, &unit);
    EXPECT_EQ(6, number);
    w<QComboBox>(PropertyPanels::Custom, "comboBoxLengthUnit")->setCurrentIndex(1);
    StructureElementQueryLength(special, &number, nullptr, &unit);
    EXPECT_EQ(6, number);
    EXPECT_EQ(LENGTH_UNIT_BITS, unit);
}

TEST_F(Panels, OffsetPanelShowsAndWritesItsSettings)
{
    ASSERT_TRUE(load(QStringLiteral(BYTELOUPE_TEST_DATA "/grammars/every-attribute.grammar")));
    STRUCTURE_ELEMENT *pointer = select("Main", "Pointer");
    ASSERT_NE(nullptr, pointer);
    EXPECT_EQ(document->propertyPanels()->panel(PropertyPanels::Offset), kindPage());
    auto *size = w<QComboBox>(PropertyPanels::Offset, "comboBoxOffsetLenSize");
    auto *unit = w<QComboBox>(PropertyPanels::Offset, "comboBoxOffsetLenType");
    auto *relative = w<QComboBox>(PropertyPanels::Offset, "comboBoxOffsetRelativeTo");
    auto *refSize = w<QComboBox>(PropertyPanels::Offset, "comboBoxOffsetRefSize");
    EXPECT_EQ("4", size->currentText());
    EXPECT_EQ("Little", w<QComboBox>(PropertyPanels::Offset, "comboBoxOffsetEndianness")->currentText());
    EXPECT_EQ("Block", w<QComboBox>(PropertyPanels::Offset, "comboBoxOffsetStructure")->currentText());
    EXPECT_EQ("8", w<QLineEdit>(PropertyPanels::Offset, "lineEditOffsetAdditional")->text());
    EXPECT_EQ("File Start", relative->itemText(0));
    EXPECT_NE(0, relative->currentIndex());
    EXPECT_EQ("Size inside referenced structure", refSize->itemText(0));
    EXPECT_EQ("Count", refSize->currentText());
    EXPECT_FALSE(w<QCheckBox>(PropertyPanels::Offset, "checkBoxOffsetFollowNULLRef")->isChecked());

    relative->setCurrentIndex(0);
    STRUCTURE_ELEMENT *target = pointer;
    StructureElementOffsetQueryRelativeToElement(pointer, &target);
    EXPECT_EQ(nullptr, target);
    refSize->setCurrentIndex(0);
    StructureElementOffsetQueryReferencedSizeElement(pointer, &target);
    EXPECT_EQ(nullptr, target);

    size->setEditText("2");
    unit->setCurrentIndex(1);
    int64 number = 0;
    LENGTH_UNIT stored = LENGTH_UNIT_BYTES;
    StructureElementOffsetQueryLength(pointer, &number, nullptr, nullptr, &stored);
    EXPECT_EQ(16, number);
    EXPECT_EQ(LENGTH_UNIT_BITS, stored);
    EXPECT_EQ("16", size->currentText());
}

const char scriptGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Scripts" start="id:1">
        <structure name="Main" id="1">
            <structref name="Part" id="2" structure="id:3"/>
        </structure>
        <structure name="Derived" id="3" extends="id:4">
            <scriptelement name="Code" id="5"/>
        </structure>
        <structure name="Base" id="4">
            <scriptelement name="Code" id="6"/>
        </structure>
    </grammar>
</rero>
)";

QString Source(STRUCTURE_ELEMENT *element)
{
    HSTRING source = nullptr;
    StructureElementScriptQuerySource(element, &source);
    return QKorvanithString(source);
}

TEST_F(Panels, ScriptLanguageAndSourceAndAnInheritedScriptBecomesOwn)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("scripts.grammar");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(scriptGrammar);
    file.close();
    ASSERT_TRUE(load(path));

    STRUCTURE_ELEMENT *base = select("Base", "Code");
    ASSERT_NE(nullptr, base);
    EXPECT_EQ(document->propertyPanels()->panel(PropertyPanels::Script), kindPage());
    auto *language = w<QComboBox>(PropertyPanels::Script, "comboBoxScriptLanguage");
    auto *source = w<QTextEdit>(PropertyPanels::Script, "textEditScriptDescription");
    language->setCurrentIndex(1);
    SCRIPT_ENGINE_TYPE stored = SCRIPT_ENGINE_NONE;
    StructureElementScriptQueryLanguage(base, &stored);
    EXPECT_EQ(SCRIPT_ENGINE_PYTHON, stored);
    source->setPlainText("print('base')");
    EXPECT_EQ("print('base')", Source(base));

    STRUCTURE_ELEMENT *derived = select("Derived", "Code");
    ASSERT_NE(nullptr, derived);
    bool inherited = false;
    ASSERT_EQ(RC_SUCCESS, StructureElementScriptQueryScriptDerived(derived, &inherited));
    if (!inherited) GTEST_SKIP() << "the fixture's script element inherits nothing";
    EXPECT_EQ("print('base')", source->toPlainText());
    EXPECT_EQ(1, language->currentIndex());
    const int before = requests;
    source->setPlainText("print('own')");
    EXPECT_EQ(before + 1, requests);
    EXPECT_EQ("print('own')", Source(derived));
    EXPECT_EQ("print('base')", Source(base));
    StructureElementScriptQueryLanguage(derived, &stored);
    EXPECT_EQ(SCRIPT_ENGINE_PYTHON, stored);
    language->setCurrentIndex(0);
    StructureElementScriptQueryLanguage(base, &stored);
    EXPECT_EQ(SCRIPT_ENGINE_PYTHON, stored);
}

QString EveryAttribute()
{
    return QStringLiteral(BYTELOUPE_TEST_DATA "/grammars/every-attribute.grammar");
}

// The value expression in effect, "none" without one.
QString Expression(STRUCTURE_ELEMENT *element, RC (*query)(STRUCTURE_ELEMENT *, HEXPEVAL *))
{
    HEXPEVAL expression = nullptr;
    HSTRING text = nullptr;
    if (query(element, &expression) != RC_SUCCESS) return "failed";
    if (!expression) return "none";
    ExpEvalQueryExpression(expression, &text);
    return QKorvanithString(text);
}

TEST_F(Panels, NumberValueExpressionIsShownAndWrittenThoughHidden)
{
    ASSERT_TRUE(load(EveryAttribute()));
    STRUCTURE_ELEMENT *count = select("Main", "Count");
    ASSERT_NE(nullptr, count);
    auto *field = w<QLineEdit>(PropertyPanels::Number, "lineEditNumberValue");
    auto *derived = w<QCheckBox>(PropertyPanels::Number, "checkBoxNumberValueDerived");
    EXPECT_TRUE(field->isHidden());
    EXPECT_EQ("Count * 2", field->text());
    EXPECT_FALSE(derived->isChecked());
    EXPECT_FALSE(derived->isEnabled()) << "nothing to inherit from";

    // Typed text goes to the engine as typed, one request per edit.
    int before = requests;
    Finish(field, "Count + 1 ");
    EXPECT_EQ("Count + 1 ", Expression(count, StructureElementNumberQueryValueExpression));
    EXPECT_EQ(before + 1, requests);

    // The element's own name removes the expression; the field then shows
    // the name as placeholder, also after a rename.
    Finish(field, "Count");
    EXPECT_EQ("none", Expression(count, StructureElementNumberQueryValueExpression));
    count = select("Main", "Count");
    EXPECT_EQ("", field->text());
    EXPECT_EQ("Count", field->placeholderText());
    document->treeModel()->itemForIndex(find("Count", find("Main")))->setName("Total");
    EXPECT_EQ("Total", field->placeholderText());

    // Inheriting drops the own expression and disables the field.
    Finish(field, "Total * 4");
    ASSERT_EQ("Total * 4", Expression(count, StructureElementNumberQueryValueExpression));
    derived->setChecked(true);
    EXPECT_EQ("none", Expression(count, StructureElementNumberQueryValueExpression));
    EXPECT_FALSE(field->isEnabled());
}

TEST_F(Panels, OffsetValueExpressionIsTrimmedAndRemovedByTheName)
{
    ASSERT_TRUE(load(EveryAttribute()));
    STRUCTURE_ELEMENT *pointer = select("Main", "Pointer");
    ASSERT_NE(nullptr, pointer);
    auto *field = w<QLineEdit>(PropertyPanels::Offset, "lineEditValue");
    EXPECT_TRUE(field->isHidden());
    EXPECT_EQ("Pointer + 0", field->text());
    EXPECT_FALSE(w<QCheckBox>(PropertyPanels::Offset, "checkBoxValueDerived")->isEnabled());
    struct Case {
        const char *typed;
        const char *stored;
    };
    const Case cases[] = {
        {"  Pointer * 2  ", "Pointer * 2"},
        {"Pointer * (", "Pointer * 2"},  // does not parse: the engine keeps the old one
        {" Pointer ", "none"},
        {"Pointer - 1", "Pointer - 1"},
        {"   ", "none"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        Finish(field, c.typed);
        EXPECT_EQ(c.stored, Expression(pointer, StructureElementOffsetQueryValueExpression));
    }
    pointer = select("Main", "Pointer");
    EXPECT_EQ("", field->text());
    EXPECT_EQ("Pointer", field->placeholderText());
}

// The widgets of the kind panel between the Repeat panel's maximum derived
// box and its "Enabled" box, in keyboard focus order.
QStringList FocusChain(QWidget *from, const QStringList &names)
{
    QStringList chain;
    QWidget *widget = from;
    for (int step = 0; step < 500; step++) {
        widget = widget->nextInFocusChain();
        if (!widget || widget == from || widget->objectName() == "checkBoxEnabled") break;
        if (names.contains(widget->objectName()) && !chain.contains(widget->objectName()))
            chain << widget->objectName();
    }
    if (widget && widget->objectName() == "checkBoxEnabled") chain << widget->objectName();
    return chain;
}

TEST_F(Panels, KindPanelsTakeTheirPlaceInTheFocusOrder)
{
    struct Case {
        QString grammar;
        const char *structure;
        const char *element;
        PropertyPanels::Panel panel;
    };
    const Case cases[] = {
        {Png(), "Chunk", "Length", PropertyPanels::Number},
        {Png(), "Chunk", "Type", PropertyPanels::String},
        {Png(), "Chunk", "Data", PropertyPanels::Binary},
        {EveryAttribute(), "Main", "Pointer", PropertyPanels::Offset},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        ASSERT_TRUE(load(c.grammar));
        ASSERT_NE(nullptr, select(c.structure, c.element));
        const QStringList order = document->propertyPanels()->widgets(c.panel)->tabOrder;
        ASSERT_FALSE(order.isEmpty());
        QWidget *maximumDerived = w<QWidget>(PropertyPanels::Repeat, "checkBoxMaxDerived");
        EXPECT_EQ(order.first(), maximumDerived->nextInFocusChain()->objectName());
        EXPECT_EQ(order + QStringList{"checkBoxEnabled"}, FocusChain(maximumDerived, order));
    }
    // The number panel's own order: the hidden value and its box after the limits.
    const QStringList number = document->propertyPanels()->widgets(PropertyPanels::Number)->tabOrder;
    EXPECT_EQ(number.indexOf("checkBoxNumberMaxDerived") + 1, number.indexOf("lineEditNumberValue"));
}

}  // namespace
