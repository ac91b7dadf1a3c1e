#include "FieldCommits.h"

#include <QComboBox>
#include <QWidget>

#include <cstring>

namespace {

using P = PropertyPanels;
constexpr int Form = FieldCommit::WindowForm, Info = FieldCommit::InfoDialog;

// Texts judged as expressions: what does not parse, fails when worked out,
// lies past the 64-bit range or names nothing of the grammar is refused.
const char Expression[] = "GrammarQueryExpressionRefusal";
const char Length[] = "StructureElementQueryLengthRefusal (an expression, a word the kind takes, a width of 1 to 64 bits)";
const char NumberText[] = "StructureElementNumberQueryValueText (digits of the value type, in range)";
const char XmlText[] = "StringQueryXmlTextRefusal";

const std::vector<FieldCommit> rows = {
    {Form, "lineEditName", -1, "name", "StructureQueryRenameRefusal / StructureElementQueryRenameRefusal",
     "StructureSetName / StructureElementSetName", "the name"},

    {P::Repeat, "lineEditRepeatMin", -1, "repeatmin", "StructureElementQueryRepeatRefusal",
     "StructureElementChangeRepeatMin", "the number, or the expression's text"},
    {P::Repeat, "lineEditRepeatMax", -1, "repeatmax", "StructureElementQueryRepeatRefusal",
     "StructureElementChangeRepeatMax", "the number, or the expression's text"},

    {P::Structure, "lineEditLength", -1, "length", "StructureQueryLengthRefusal", "StructureChangeLength",
     "the number, or the expression's text"},
    {P::Structure, "lineEditAlignment", -1, "alignment", "StructureQueryAlignmentRefusal (a count 0 to 2^31-1)",
     "StructureChangeAlignment", "the count"},
    {P::Structure, "comboBoxMin", -1, "repeatmin", "StructureQueryRepeatRefusal", "StructureChangeRepeatMin",
     "the number, or the expression's text"},
    {P::Structure, "comboBoxMax", -1, "repeatmax", "StructureQueryRepeatRefusal", "StructureChangeRepeatMax",
     "the number, \"Unlimited\", or the expression's text"},
    {P::Structure, "lineEditValue", -1, "valueexpression", Expression, "StructureSetValueExpression",
     "the expression's text"},

    {P::Binary, "comboBoxBinaryLength", -1, "length", Length, "StructureElementSetLength",
     "the number, \"Remaining\", or the expression's text"},
    {P::Binary, "tableWidgetBinaryFixedValues", 0, "name", "StructureElementQueryValueEditRefusal",
     "ValueSetName", "the name"},
    {P::Binary, "tableWidgetBinaryFixedValues", 1, "value", "hexadecimal bytes", "ValueSetBinary",
     "the bytes in upper-case hexadecimal"},

    {P::Custom, "lineEditLength", -1, "length", Length, "StructureElementSetLength",
     "the number, or the expression's text"},

    {P::GrammarRef, "lineEditGrammarRefFileName", -1, "filename", XmlText,
     "StructureElementGrammarRefSetFileName", "the text"},
    {P::GrammarRef, "lineEditGrammarRefUTI", -1, "uti", XmlText, "StructureElementGrammarRefSetUTI", "the text"},
    {P::GrammarRef, "lineEditGrammarRefExtension", -1, "fileextension", XmlText,
     "StructureElementGrammarRefSetFileExtension", "the text"},

    {P::Number, "comboBoxNumberLenSize", -1, "length", Length, "StructureElementNumberSetLength",
     "the width in effect, or the expression's text"},
    {P::Number, "lineEditNumberMinValue", -1, "minval", NumberText, "StructureElementSetMinValue",
     "the limit in decimal, in the number's value type"},
    {P::Number, "lineEditNumberMaxValue", -1, "maxval", NumberText, "StructureElementSetMaxValue",
     "the limit in decimal, in the number's value type"},
    {P::Number, "lineEditNumberValue", -1, "valueexpression", "none (hidden)",
     "StructureElementNumberSetValueExpression", "the expression's text"},
    {P::Number, "tableWidgetNumberFixedValues", 0, "name", "StructureElementQueryValueEditRefusal",
     "ValueSetName", "the name"},
    {P::Number, "tableWidgetNumberFixedValues", 1, "value", NumberText, "ValueSetNumberUnsigned / Signed / Float",
     "the value in the number's display"},
    {P::Number, "tableWidgetNumberMasks", 0, "name", XmlText, "MaskSetName", "the name"},
    {P::Number, "tableWidgetNumberMasks", 1, "value", "FixedValuesDialog::readBits (hexadecimal, 64 bits)",
     "MaskSetValue", "\"0x\" and lower-case hexadecimal"},

    {P::Offset, "comboBoxOffsetLenSize", -1, "length", Length, "StructureElementOffsetSetLength",
     "the width in effect, or the expression's text"},
    {P::Offset, "lineEditOffsetAdditional", -1, "additional",
     "GrammarQueryExpressionRefusal without names (a name is taken, as a script's call takes it)",
     "StructureElementOffsetSetAdditionalOffset", "the number, or the expression's text"},
    {P::Offset, "lineEditValue", -1, "valueexpression", "none (hidden)", "StructureElementOffsetSetValueExpression",
     "the expression's text"},

    {P::String, "lineEditStringLength", -1, "length", Length, "StructureElementSetLength",
     "the number, the word, or the expression's text"},
    {P::String, "lineEditStringDelimiter", -1, "delimiter", "hexadecimal bytes",
     "StructureElementStringSetDelimiter", "the bytes in upper-case hexadecimal"},
    {P::String, "tableWidgetStringFixed", 0, "name", "StructureElementQueryValueEditRefusal", "ValueSetName",
     "the name"},
    {P::String, "tableWidgetStringFixed", 1, "value", "StructureElementQueryValueEditRefusal", "ValueSetString",
     "the text"},

    {Info, "lineEditName", -1, "name", "GrammarQueryHeaderTextRefusal", "GrammarSetName", "the text"},
    {Info, "lineEditAuthor", -1, "author", "GrammarQueryHeaderTextRefusal", "GrammarSetAuthor", "the text"},
    {Info, "lineEditEmail", -1, "email", "GrammarQueryHeaderTextRefusal", "GrammarSetEmail", "the text"},
    {Info, "lineEditUTI", -1, "uti", "GrammarQueryHeaderTextRefusal", "GrammarSetUTI", "the text"},
    {Info, "lineEditExtension", -1, "fileextension", "GrammarQueryHeaderTextRefusal", "GrammarSetFileExtension",
     "the text"},
    // The file holds no MIME type: the field is read-only and shows none.
    {Info, "lineEditMIMEType", -1, nullptr, nullptr, nullptr, "nothing"},
};

}  // namespace

const std::vector<FieldCommit> &FieldCommits() { return rows; }

const FieldCommit *FieldCommitFor(int place, const char *widget, int column)
{
    for (const FieldCommit &row : rows)
        if (row.place == place && row.column == column && std::strcmp(row.widget, widget) == 0) return &row;
    return nullptr;
}

QByteArray FieldCommitWidgetName(const QWidget *field)
{
    if (!field) return QByteArray();
    if (const auto *list = qobject_cast<const QComboBox *>(field->parentWidget())) return list->objectName().toLatin1();
    return field->objectName().toLatin1();
}

bool FieldCommitNames(const QWidget *field)
{
    if (!field) return false;
    const QByteArray name = FieldCommitWidgetName(field);
    for (const FieldCommit &row : rows)
        if (name == row.widget) return true;
    return false;
}
