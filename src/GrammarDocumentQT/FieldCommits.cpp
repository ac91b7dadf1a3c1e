#include "FieldCommits.h"

#include <QApplication>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QTableWidget>
#include <QTextEdit>
#include <QWidget>

#include <cassert>

#include <cstring>
#include <functional>
#include <initializer_list>

#include "Asker.h"
#include "ElementKindItems.h"
#include "FixedValuesDialog.h"
#include "HexStrConverter.h"
#include "QKorvanithString.h"
#include "SignalBlocker.h"
#include "StructureTreeItem.h"
#include "elementbinary.h"
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstring.h"
#include "mask.h"
#include "settingrefusal.h"
#include "structure.h"
#include "structurerefusal.h"
#include "strutil.h"
#include "value.h"

static const char TRACE_MODULE[] = "src/GrammarDocumentQT/FieldCommits";

STRUCTURE_ELEMENT *FieldEdit::element() const { return item ? item->engineElement() : nullptr; }

HSTRUCTURE FieldEdit::structure() const
{
    auto *structureItem = qobject_cast<StructureTreeItem *>(item);
    return structureItem ? structureItem->structure() : nullptr;
}

namespace {

using P = PropertyPanels;
constexpr int Form = FieldCommit::WindowForm, Info = FieldCommit::InfoDialog, Masks = FieldCommit::MaskDialog;

// Texts judged as expressions: what does not parse, fails when worked out,
// lies past the 64-bit range or names nothing of the grammar is refused.
const char Expression[] = "GrammarQueryExpressionRefusal";
const char Length[] = "StructureElementQueryLengthRefusal (an expression, a word the kind takes, a width of 1 to 64 bits)";
const char NumberText[] = "StructureElementNumberQueryValueText (digits of the value type, in range)";
const char XmlText[] = "StringQueryXmlTextRefusal";

std::string Words(const QString &text) { return text.toStdString(); }

// A setter that fails on a text its query took: the failure is traced and
// the text refused in words.
RC SetOrRefuse(RC rc, std::string *refusal, const QString &words)
{
    if (rc == RC_SUCCESS) return RC_SUCCESS;
    REPORT_RC(rc);
    *refusal = Words(words);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- names, descriptions, repeat counts

RC CommitName(const FieldEdit &edit, bool set, std::string *refusal)
{
    GrammarTreeItem *item = edit.item;
    // An unchanged name is the item's own, not one taken.
    if (edit.text == item->name()) return RC_SUCCESS;
    if (!set) {
        *refusal = Words(item->renameRefusal(edit.text));
        return RC_SUCCESS;
    }
    // An element shares its name with the elements derived from it, so the
    // name must be free in every structure of the family: the engine says
    // why, as it does to a script. Other failures are traced by setName.
    const RC rc = item->setName(edit.text);
    if (rc != RC_INVALID_CONTEXT) return rc;
    *refusal = Words(item->renameRefusal(edit.text));
    return RC_SUCCESS;
}

RC CommitDescription(const FieldEdit &edit, bool set, std::string *refusal)
{
    QKorvanithString text(edit.text);
    if (HSTRUCTURE structure = edit.structure()) {
        RC_CHECK(StructureQueryDescriptionRefusal(structure, text.toHString(), refusal));
        return refusal->empty() && set ? StructureSetDescription(structure, text.toHString()) : RC_SUCCESS;
    }
    STRUCTURE_ELEMENT *element = edit.element();
    RC_CHECK(StructureElementQueryDescriptionRefusal(element, text.toHString(), refusal));
    return refusal->empty() && set ? StructureElementSetDescription(element, text.toHString()) : RC_SUCCESS;
}

// A decimal number as a number, anything else as an expression.
RC CommitElementRepeat(const FieldEdit &edit, bool set, std::string *refusal, bool minimum)
{
    STRUCTURE_ELEMENT *element = edit.element();
    const QString text = edit.text.trimmed();
    bool isNumber = false;
    const qlonglong number = text.toLongLong(&isNumber);
    QKorvanithString expression(text);
    HSTRING textArgument = isNumber ? nullptr : expression.toHString();
    RC_CHECK(StructureElementQueryRepeatRefusal(element, minimum, textArgument, refusal));
    if (!refusal->empty() || !set) return RC_SUCCESS;
    return SetOrRefuse(minimum ? StructureElementChangeRepeatMin(element, isNumber ? number : 0, textArgument)
                               : StructureElementChangeRepeatMax(element, isNumber ? number : 0, textArgument),
                       refusal, QObject::tr("'%1' is not a valid repeat count.").arg(text));
}

// A count typed or chosen in a structure's repeat list: "Unlimited" (the
// maximum only) or an expression.
RC CommitStructureRepeat(const FieldEdit &edit, bool set, std::string *refusal, bool minimum)
{
    HSTRUCTURE structure = edit.structure();
    if (edit.text == StructureTreeItem::repeatText(structure, !minimum)) return RC_SUCCESS;
    const bool unlimited = !minimum && edit.text == QLatin1String("Unlimited");
    QKorvanithString text(edit.text);
    HSTRING expression = unlimited ? nullptr : text.toHString();
    RC_CHECK(StructureQueryRepeatRefusal(structure, minimum, expression, refusal));
    if (!refusal->empty() || !set) return RC_SUCCESS;
    const int64 number = unlimited ? -1 : 0;
    return SetOrRefuse(minimum ? StructureChangeRepeatMin(structure, number, expression)
                               : StructureChangeRepeatMax(structure, number, expression),
                       refusal, QObject::tr("'%1' is not a valid repeat count.").arg(edit.text));
}

// ---------------------------------------------------------------- structure

RC CommitStructureLength(const FieldEdit &edit, bool set, std::string *refusal)
{
    HSTRUCTURE structure = edit.structure();
    const QString text = edit.text.trimmed();
    // The length words of strings and binaries give a structure no length
    // when read back, so the field takes none of them.
    if (text == QLatin1String("actual") || text == QLatin1String("remaining")) {
        *refusal = Words(QObject::tr("'%1' is no length for a structure: give a number or an expression.").arg(text));
        return RC_SUCCESS;
    }
    QKorvanithString expression(text);
    HSTRING length = text.isEmpty() ? nullptr : expression.toHString();
    RC_CHECK(StructureQueryLengthRefusal(structure, length, refusal));
    if (!refusal->empty() || !set) return RC_SUCCESS;
    return SetOrRefuse(StructureChangeLength(structure, 0, length, LENGTH_UNIT_BYTES), refusal,
                       QObject::tr("'%1' is not a valid length expression.").arg(text));
}

RC CommitStructureAlignment(const FieldEdit &edit, bool set, std::string *refusal)
{
    HSTRUCTURE structure = edit.structure();
    const QString text = edit.text.trimmed();
    bool isNumber = false;
    const qlonglong alignment = text.toLongLong(&isNumber);
    if (!isNumber) {
        *refusal = Words(QObject::tr("'%1' is no alignment: give a count of bytes, 0 for none. The alignment stays "
                                     "as it was.")
                             .arg(text));
        return RC_SUCCESS;
    }
    RC_CHECK(StructureQueryAlignmentRefusal(structure, alignment, refusal));
    return refusal->empty() && set ? StructureChangeAlignment(structure, alignment) : RC_SUCCESS;
}

// The value is an expression over the structure's results: one that does
// not parse, fails or names nothing is refused as a length is.
RC CommitStructureValue(const FieldEdit &edit, bool set, std::string *refusal)
{
    HSTRUCTURE structure = edit.structure();
    const QString text = edit.text.trimmed();
    QKorvanithString expression(text);
    HSTRING value = text.isEmpty() ? nullptr : expression.toHString();
    HGRAMMAR grammar = nullptr;
    HSTRING name = nullptr;
    RC_CHECK(StructureQueryGrammar(structure, &grammar));
    RC_CHECK(StructureQueryName(structure, &name));
    RC_CHECK(GrammarQueryExpressionRefusal(grammar, value, "value", QString(QKorvanithString(name)).toUtf8().constData(),
                                           refusal));
    return refusal->empty() && set ? StructureSetValueExpression(structure, value) : RC_SUCCESS;
}

// ---------------------------------------------------------------- lengths of the element kinds

// The end of the typing in a length field whose keystrokes wrote their
// texts: a text the engine refuses is refused in its words, and the length
// the panel showed before the keystrokes comes back. A word was judged as it
// was typed.
RC CommitTypedLength(const FieldEdit &edit, bool set, std::string *refusal, KindElementTreeItem::LengthSetter setter)
{
    const QString word = edit.text.trimmed().toLower();
    if (word == QLatin1String("remaining") || word == QLatin1String("actual")) return RC_SUCCESS;
    QKorvanithString length(edit.text);
    RC_CHECK(StructureElementQueryLengthRefusal(edit.element(), length.toHString(), refusal));
    auto *item = qobject_cast<KindElementTreeItem *>(edit.item);
    if (!refusal->empty() && set && item) item->putBackShownLength(setter);
    return RC_SUCCESS;
}

// A string's length, written when its typing ends.
RC CommitStringLength(const FieldEdit &edit, bool set, std::string *refusal)
{
    STRUCTURE_ELEMENT *element = edit.element();
    // A fixed-length string has no end of its own that would give "actual".
    STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
    RC_CHECK(StructureElementStringQueryType(element, &type));
    int64 word = 0;
    QString why;
    const KindElementTreeItem::LengthWord found =
        type == STRING_LENGTH_FIXED
            ? KindElementTreeItem::judgeLengthWord(edit.text, {-1}, QObject::tr("fixed-length string"), &word, &why)
            : KindElementTreeItem::judgeLengthWord(edit.text, {-1, -2}, QObject::tr("string"), &word, &why);
    switch (found) {
    case KindElementTreeItem::LengthWord::Refused: *refusal = Words(why); return RC_SUCCESS;
    case KindElementTreeItem::LengthWord::Taken: return set ? StructureElementStringSetLength(element, word, nullptr) : RC_SUCCESS;
    case KindElementTreeItem::LengthWord::None: break;
    }
    QKorvanithString length(edit.text);
    RC_CHECK(StructureElementQueryLengthRefusal(element, length.toHString(), refusal));
    return refusal->empty() && set ? StructureElementStringSetLength(element, 0, length.toHString()) : RC_SUCCESS;
}

// ---------------------------------------------------------------- numbers and offsets

// The number an edit judged by StructureElementNumberQueryValueText gives, into value.
RC SetEditedNumber(HVALUE value, const VALUE_EDIT &edit)
{
    switch (edit.type) {
    case VALUE_NUMBER_FLOAT: return ValueSetNumberFloat(value, edit.numberFloat);
    case VALUE_NUMBER_SIGNED: return ValueSetNumberSigned(value, edit.numberSigned);
    default: return ValueSetNumberUnsigned(value, edit.numberUnsigned);
    }
}

// A limit is judged as the file reads it back: text that is no number of
// the number's value type, empty text included, is refused in the engine's
// words, as a script's edit of the limit is.
RC CommitLimit(const FieldEdit &edit, bool set, std::string *refusal, bool minimum)
{
    STRUCTURE_ELEMENT *element = edit.element();
    VALUE_EDIT typed = VALUE_EDIT();
    QKorvanithString text(edit.text);
    RC_CHECK(StructureElementNumberQueryValueText(element, minimum ? VALUE_ROLE_MINIMUM : VALUE_ROLE_MAXIMUM,
                                                  text.toHString(), &typed, refusal));
    if (!refusal->empty() || !set) return RC_SUCCESS;
    HVALUE value = nullptr;
    RC_CHECK(ValueCreate(&value));
    RC rc = SetEditedNumber(value, typed);
    if (rc == RC_SUCCESS)
        rc = minimum ? StructureElementSetMinValue(element, value) : StructureElementSetMaxValue(element, value);
    if (rc != RC_SUCCESS) ValueDestroy(value);
    return rc;
}

// The element's own name removes the expression, as does an empty text.
RC CommitValueExpression(const FieldEdit &edit, bool set, const QString &text,
                         RC (*setter)(STRUCTURE_ELEMENT *, HSTRING))
{
    STRUCTURE_ELEMENT *element = edit.element();
    HSTRING name = nullptr;
    RC_CHECK(StructureElementQueryName(element, &name));
    if (!set) return RC_SUCCESS;
    if (text == QKorvanithString(name)) return setter(element, nullptr);
    QKorvanithString expression(text);
    return setter(element, expression.toHString());
}

// What does not parse, fails when worked out or lies past the 64-bit range
// is refused before anything is set; a name is taken, as the offset's
// setter takes it from a script.
RC CommitAdditionalOffset(const FieldEdit &edit, bool set, std::string *refusal)
{
    STRUCTURE_ELEMENT *element = edit.element();
    QKorvanithString text(edit.text);
    RC_CHECK(StructureElementOffsetQueryAdditionalOffsetRefusal(element, text.toHString(), refusal));
    if (!refusal->empty() || !set) return RC_SUCCESS;
    return SetOrRefuse(StructureElementOffsetChangeAdditionalOffset(element, 0, text.toHString(), LENGTH_UNIT_BYTES),
                       refusal,
                       QObject::tr("'%1' is no additional offset: give a count of bytes or an expression. The "
                                   "additional offset stays as it was.")
                           .arg(edit.text));
}

// ---------------------------------------------------------------- strings, grammar references, scripts

// An empty text gives the element no delimiter of its own.
RC CommitDelimiter(const FieldEdit &edit, bool set, std::string *refusal)
{
    if (!HexStrConverter::isHexString(edit.text)) {
        *refusal = Words(QObject::tr("'%1' is no delimiter: give its bytes as hexadecimal digits. The delimiter "
                                     "stays as it was.")
                             .arg(edit.text.trimmed()));
        return RC_SUCCESS;
    }
    if (!set) return RC_SUCCESS;
    const QByteArray bytes = HexStrConverter::hexToBytes(edit.text);
    return StructureElementStringSetDelimiter(edit.element(), uint64(bytes.size()),
                                              reinterpret_cast<const uint8 *>(bytes.constData()));
}

// A text the grammar file cannot hold is refused in the engine's words.
RC CommitXmlText(const FieldEdit &edit, bool set, std::string *refusal, const char *what,
                 RC (*setter)(STRUCTURE_ELEMENT *, HSTRING))
{
    QKorvanithString text(edit.text);
    RC_CHECK(StringQueryXmlTextRefusal(text.toHString(), what, refusal));
    return refusal->empty() && set ? setter(edit.element(), text.toHString()) : RC_SUCCESS;
}

RC CommitScriptSource(const FieldEdit &edit, bool set, std::string *refusal)
{
    QKorvanithString text(edit.text);
    RC_CHECK(StringQueryXmlTextRefusal(text.toHString(), "script", refusal));
    auto *item = qobject_cast<ScriptElementTreeItem *>(edit.item);
    return refusal->empty() && set && item ? item->writeSource(edit.text) : RC_SUCCESS;
}

// ---------------------------------------------------------------- table cells

// The handle a table's row keeps in its name cell.
void *RowHandle(const FieldEdit &edit)
{
    auto *table = qobject_cast<QTableWidget *>(edit.widget);
    QTableWidgetItem *cell = table ? table->item(edit.row, 0) : nullptr;
    return cell ? cell->data(Qt::UserRole).value<void *>() : nullptr;
}

HVALUE RowValue(const FieldEdit &edit) { return static_cast<HVALUE>(RowHandle(edit)); }
// The mask dialog's mask, else the mask of the table's row.
HMASK EditedMask(const FieldEdit &edit) { return edit.mask ? edit.mask : static_cast<HMASK>(RowHandle(edit)); }

// An edit of a fixed value or a mask is a change of the element, announced
// as the dialogs' are: the window counts it and the file holds it.
RC Announced(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_CHANGE change, const std::function<RC()> &edit)
{
    RC_CHECK(StructureElementNotifyChangeBefore(element, change));
    RC rc = edit();
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    RC_CHECK(StructureElementNotifyChangeAfter(element, change));
    return RC_SUCCESS;
}

// A fixed value's name (type VALUE_NONE) or text (VALUE_STRING), judged as
// a script's edit of it is.
RC CommitValueText(const FieldEdit &edit, bool set, std::string *refusal, VALUE_TYPE type,
                   RC (*setter)(HVALUE, HSTRING))
{
    HVALUE value = RowValue(edit);
    if (!value) return RC_SUCCESS;
    QKorvanithString text(edit.text);
    VALUE_EDIT typed = VALUE_EDIT();
    typed.type = type;
    typed.text = text.toHString();
    RC_CHECK(StructureElementQueryValueEditRefusal(edit.element(), VALUE_ROLE_FIXED, &typed, refusal));
    if (!refusal->empty() || !set) return RC_SUCCESS;
    return Announced(edit.element(), STRUCTURE_ELEMENT_CHANGE_FIXED_VALUE_EDITED,
                     [&] { return setter(value, text.toHString()); });
}

// An edit of a mask: the element's own is announced as a change of its
// masks; the mask dialog's working copy is the element's only once its OK
// puts it there.
RC ChangeMask(const FieldEdit &edit, const std::function<RC()> &change)
{
    return edit.mask ? change() : Announced(edit.element(), STRUCTURE_ELEMENT_CHANGE_MASKS, change);
}

RC CommitFixedValueName(const FieldEdit &edit, bool set, std::string *refusal)
{
    return CommitValueText(edit, set, refusal, VALUE_NONE, ValueSetName);
}

QString FixedValueName(const FieldEdit &edit)
{
    HSTRING name = nullptr;
    if (HVALUE value = RowValue(edit)) ValueQueryName(value, &name);
    return QKorvanithString(name);
}

// A number as the file reads it back, in the number's display.
RC CommitNumberFixedValue(const FieldEdit &edit, bool set, std::string *refusal)
{
    HVALUE value = RowValue(edit);
    if (!value) return RC_SUCCESS;
    VALUE_EDIT typed = VALUE_EDIT();
    QKorvanithString text(edit.text);
    RC_CHECK(StructureElementNumberQueryValueText(edit.element(), VALUE_ROLE_FIXED, text.toHString(), &typed, refusal));
    if (!refusal->empty() || !set) return RC_SUCCESS;
    return Announced(edit.element(), STRUCTURE_ELEMENT_CHANGE_FIXED_VALUE_EDITED,
                     [&] { return SetEditedNumber(value, typed); });
}

QString NumberFixedValue(const FieldEdit &edit)
{
    return NumberElementTreeItem::fixedValueText(edit.element(), RowValue(edit));
}

// Bytes are taken as hexadecimal digits; a text with other characters is refused.
RC CommitBinaryFixedValue(const FieldEdit &edit, bool set, std::string *refusal)
{
    HVALUE value = RowValue(edit);
    if (!value) return RC_SUCCESS;
    if (!HexStrConverter::isHexString(edit.text)) {
        *refusal = Words(QObject::tr("'%1' is no binary value: give its bytes as hexadecimal digits. The fixed value "
                                     "'%2' stays as it was.")
                             .arg(edit.text.trimmed(), FixedValueName(edit)));
        return RC_SUCCESS;
    }
    if (!set) return RC_SUCCESS;
    const QByteArray bytes = HexStrConverter::hexToBytes(edit.text);
    return Announced(edit.element(), STRUCTURE_ELEMENT_CHANGE_FIXED_VALUE_EDITED, [&] {
        return ValueSetBinary(value, reinterpret_cast<const uint8 *>(bytes.constData()), uint64(bytes.size()) * 8, 0);
    });
}

QString BinaryFixedValue(const FieldEdit &edit) { return HexValueText(RowValue(edit)); }

// A text as the file can hold it.
RC CommitStringFixedValue(const FieldEdit &edit, bool set, std::string *refusal)
{
    return CommitValueText(edit, set, refusal, VALUE_STRING, ValueSetString);
}

QString StringFixedValue(const FieldEdit &edit) { return StringValueText(RowValue(edit)); }

RC CommitMaskName(const FieldEdit &edit, bool set, std::string *refusal)
{
    HMASK mask = EditedMask(edit);
    if (!mask) return RC_SUCCESS;
    HSTRING old = nullptr;
    RC_CHECK(MaskQueryName(mask, &old));
    if (edit.text == QString(QKorvanithString(old))) return RC_SUCCESS;
    QKorvanithString name(edit.text);
    RC_CHECK(StringQueryXmlTextRefusal(name.toHString(), "name", refusal));
    if (!refusal->empty() || !set) return RC_SUCCESS;
    return ChangeMask(edit, [&] { return MaskSetName(mask, name.toHString()); });
}

QString MaskName(const FieldEdit &edit)
{
    HSTRING name = nullptr;
    if (HMASK mask = EditedMask(edit)) MaskQueryName(mask, &name);
    return QKorvanithString(name);
}

// The bits of a mask, read by read from its text: a text that gives none
// is refused, its words naming the digits wanted.
RC CommitMaskBits(const FieldEdit &edit, bool set, std::string *refusal, bool (*read)(const QString &, uint64 *),
                  const char *digits)
{
    HMASK mask = EditedMask(edit);
    if (!mask) return RC_SUCCESS;
    uint64 kept = 0, bits = 0;
    RC_CHECK(MaskQueryValue(mask, &kept));
    if (!read(edit.text, &bits)) {
        *refusal = Words(QObject::tr("'%1' is no mask value: give its bits as %2 digits. The mask '%3' keeps 0x%4.")
                             .arg(edit.text.trimmed(), QLatin1String(digits), MaskName(edit),
                                  QString::number(qulonglong(kept), 16)));
        return RC_SUCCESS;
    }
    if (bits == kept || !set) return RC_SUCCESS;
    return ChangeMask(edit, [&] { return MaskSetValue(mask, bits); });
}

RC CommitMaskValue(const FieldEdit &edit, bool set, std::string *refusal)
{
    return CommitMaskBits(edit, set, refusal, FixedValuesDialog::readBits, "hexadecimal");
}

RC CommitMaskBinary(const FieldEdit &edit, bool set, std::string *refusal)
{
    return CommitMaskBits(edit, set, refusal, FixedValuesDialog::readBinaryBits, "binary");
}

uint64 MaskBits(const FieldEdit &edit)
{
    uint64 bits = 0;
    if (HMASK mask = EditedMask(edit)) MaskQueryValue(mask, &bits);
    return bits;
}

QString MaskHexDigits(const FieldEdit &edit) { return FixedValuesDialog::hexText(MaskBits(edit)); }
QString MaskBinaryDigits(const FieldEdit &edit) { return FixedValuesDialog::binaryText(MaskBits(edit)); }

// A named value of the mask dialog's mask, edited as a script edits it: the
// mask's rule judges it, in its words.
RC EditMaskFixedValue(HVALUE value, const VALUE_EDIT &typed, bool set, std::string *refusal)
{
    RC_CHECK(ValueQueryEditRefusal(value, &typed, refusal));
    return refusal->empty() && set ? ValueEdit(value, &typed) : RC_SUCCESS;
}

RC CommitMaskFixedValueName(const FieldEdit &edit, bool set, std::string *refusal)
{
    HVALUE value = RowValue(edit);
    if (!value || edit.text == FixedValueName(edit)) return RC_SUCCESS;
    QKorvanithString text(edit.text);
    VALUE_EDIT typed = VALUE_EDIT();
    typed.type = VALUE_NONE;
    typed.text = text.toHString();
    return EditMaskFixedValue(value, typed, set, refusal);
}

// The number: hexadecimal after "0x", else decimal.
RC CommitMaskFixedValue(const FieldEdit &edit, bool set, std::string *refusal)
{
    HVALUE value = RowValue(edit);
    if (!value) return RC_SUCCESS;
    uint64 kept = 0, number = 0;
    RC_CHECK(ValueQueryNumberUnsigned(value, &kept));
    if (!FixedValuesDialog::readValueNumber(edit.text, &number)) {
        *refusal = Words(QObject::tr("'%1' is no value: give a number, or hexadecimal digits after 0x. The value "
                                     "stays 0x%2.")
                             .arg(edit.text.trimmed(), QString::number(qulonglong(kept), 16).toUpper()));
        return RC_SUCCESS;
    }
    if (number == kept) return RC_SUCCESS;
    VALUE_EDIT typed = VALUE_EDIT();
    typed.type = VALUE_NUMBER_UNSIGNED;
    typed.numberUnsigned = number;
    return EditMaskFixedValue(value, typed, set, refusal);
}

QString MaskFixedValue(const FieldEdit &edit)
{
    uint64 number = 0;
    if (HVALUE value = RowValue(edit)) ValueQueryNumberUnsigned(value, &number);
    return FixedValuesDialog::valueText(number);
}

QString MaskValue(const FieldEdit &edit)
{
    uint64 bits = 0;
    if (HMASK mask = EditedMask(edit)) MaskQueryValue(mask, &bits);
    return QStringLiteral("0x%1").arg(qulonglong(bits), 0, 16);
}

// ---------------------------------------------------------------- the Grammar Info dialog

// The header texts: judged as a script's setter judges them.
template <GRAMMAR_CHANGE setting, RC (*setter)(HGRAMMAR, HSTRING)>
RC CommitHeaderText(const FieldEdit &edit, bool set, std::string *refusal)
{
    QKorvanithString text(edit.text);
    RC_CHECK(GrammarQueryHeaderTextRefusal(edit.grammar, setting, text.toHString(), refusal));
    return refusal->empty() && set ? setter(edit.grammar, text.toHString()) : RC_SUCCESS;
}

template <RC (*query)(HGRAMMAR, HSTRING *)>
QString HeaderText(const FieldEdit &edit)
{
    HSTRING text = nullptr;
    RC rc = query(edit.grammar, &text);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return QKorvanithString(text);
}

// ---------------------------------------------------------------- the table

using Edit = const FieldEdit &;
using Out = std::string *;

const std::vector<FieldCommit> rows = {
    {Form, "lineEditName", -1, "name", "StructureQueryRenameRefusal / StructureElementQueryRenameRefusal",
     "StructureSetName / StructureElementSetName", "the name", "Rename", CommitName, nullptr},
    {Form, "textEditDescription", -1, "description",
     "StructureQueryDescriptionRefusal / StructureElementQueryDescriptionRefusal",
     "StructureSetDescription / StructureElementSetDescription", "the text", "Description", CommitDescription,
     nullptr},

    {P::Repeat, "lineEditRepeatMin", -1, "repeatmin", "StructureElementQueryRepeatRefusal",
     "StructureElementChangeRepeatMin", "the number, or the expression's text", "Repeat count",
     [](Edit e, bool set, Out why) { return CommitElementRepeat(e, set, why, true); }, nullptr},
    {P::Repeat, "lineEditRepeatMax", -1, "repeatmax", "StructureElementQueryRepeatRefusal",
     "StructureElementChangeRepeatMax", "the number, or the expression's text", "Repeat count",
     [](Edit e, bool set, Out why) { return CommitElementRepeat(e, set, why, false); }, nullptr},

    {P::Structure, "lineEditLength", -1, "length", "StructureQueryLengthRefusal", "StructureChangeLength",
     "the number, or the expression's text", "Length", CommitStructureLength, nullptr},
    {P::Structure, "lineEditAlignment", -1, "alignment", "StructureQueryAlignmentRefusal (a count 0 to 2^31-1)",
     "StructureChangeAlignment", "the count", "Alignment", CommitStructureAlignment, nullptr},
    {P::Structure, "comboBoxMin", -1, "repeatmin", "StructureQueryRepeatRefusal", "StructureChangeRepeatMin",
     "the number, or the expression's text", "Repeat count",
     [](Edit e, bool set, Out why) { return CommitStructureRepeat(e, set, why, true); }, nullptr},
    {P::Structure, "comboBoxMax", -1, "repeatmax", "StructureQueryRepeatRefusal", "StructureChangeRepeatMax",
     "the number, \"Unlimited\", or the expression's text", "Repeat count",
     [](Edit e, bool set, Out why) { return CommitStructureRepeat(e, set, why, false); }, nullptr},
    {P::Structure, "lineEditValue", -1, "valueexpression", Expression, "StructureSetValueExpression",
     "the expression's text", "Value", CommitStructureValue, nullptr},

    {P::Binary, "comboBoxBinaryLength", -1, "length", Length, "StructureElementSetLength",
     "the number, \"Remaining\", or the expression's text", "Length",
     [](Edit e, bool set, Out why) { return CommitTypedLength(e, set, why, StructureElementBinarySetLength); },
     nullptr},
    {P::Binary, "tableWidgetBinaryFixedValues", 0, "name", "StructureElementQueryValueEditRefusal",
     "ValueSetName", "the name", "Fixed value", CommitFixedValueName, FixedValueName},
    {P::Binary, "tableWidgetBinaryFixedValues", 1, "value", "hexadecimal bytes", "ValueSetBinary",
     "the bytes in upper-case hexadecimal", "Fixed value", CommitBinaryFixedValue, BinaryFixedValue},

    {P::Custom, "lineEditLength", -1, "length", Length, "StructureElementSetLength",
     "the number, or the expression's text", "Length",
     [](Edit e, bool set, Out why) { return CommitTypedLength(e, set, why, StructureElementSetLength); }, nullptr},

    {P::Script, "textEditScriptDescription", -1, "source", XmlText, "StructureElementScriptSetSource", "the text",
     "Script", CommitScriptSource, nullptr},

    {P::GrammarRef, "lineEditGrammarRefFileName", -1, "filename", XmlText,
     "StructureElementGrammarRefSetFileName", "the text", "Grammar reference",
     [](Edit e, bool set, Out why) {
         return CommitXmlText(e, set, why, "file name", StructureElementGrammarRefSetFileName);
     },
     nullptr},
    {P::GrammarRef, "lineEditGrammarRefUTI", -1, "uti", XmlText, "StructureElementGrammarRefSetUTI", "the text",
     "Grammar reference",
     [](Edit e, bool set, Out why) { return CommitXmlText(e, set, why, "UTI", StructureElementGrammarRefSetUTI); },
     nullptr},
    {P::GrammarRef, "lineEditGrammarRefExtension", -1, "fileextension", XmlText,
     "StructureElementGrammarRefSetFileExtension", "the text", "Grammar reference",
     [](Edit e, bool set, Out why) {
         return CommitXmlText(e, set, why, "file extension", StructureElementGrammarRefSetFileExtension);
     },
     nullptr},

    {P::Number, "comboBoxNumberLenSize", -1, "length", Length, "StructureElementNumberSetLength",
     "the width in effect, or the expression's text", "Length",
     [](Edit e, bool set, Out why) { return CommitTypedLength(e, set, why, StructureElementNumberSetLength); },
     nullptr},
    {P::Number, "lineEditNumberMinValue", -1, "minval", NumberText, "StructureElementSetMinValue",
     "the limit in decimal, in the number's value type", "Minimum",
     [](Edit e, bool set, Out why) { return CommitLimit(e, set, why, true); }, nullptr},
    {P::Number, "lineEditNumberMaxValue", -1, "maxval", NumberText, "StructureElementSetMaxValue",
     "the limit in decimal, in the number's value type", "Maximum",
     [](Edit e, bool set, Out why) { return CommitLimit(e, set, why, false); }, nullptr},
    // The text as typed: a number's expression may carry its own spacing.
    {P::Number, "lineEditNumberValue", -1, "valueexpression", "none (hidden)",
     "StructureElementNumberSetValueExpression", "the expression's text", "Value",
     [](Edit e, bool set, Out) {
         return CommitValueExpression(e, set, e.text, StructureElementNumberSetValueExpression);
     },
     nullptr},
    {P::Number, "tableWidgetNumberFixedValues", 0, "name", "StructureElementQueryValueEditRefusal",
     "ValueSetName", "the name", "Fixed value", CommitFixedValueName, FixedValueName},
    {P::Number, "tableWidgetNumberFixedValues", 1, "value", NumberText, "ValueSetNumberUnsigned / Signed / Float",
     "the value in the number's display", "Fixed value", CommitNumberFixedValue, NumberFixedValue},
    {P::Number, "tableWidgetNumberMasks", 0, "name", XmlText, "MaskSetName", "the name", "Mask name", CommitMaskName,
     MaskName},
    {P::Number, "tableWidgetNumberMasks", 1, "value", "FixedValuesDialog::readBits (hexadecimal, 64 bits)",
     "MaskSetValue", "\"0x\" and lower-case hexadecimal", "Mask value", CommitMaskValue, MaskValue},

    {P::Offset, "comboBoxOffsetLenSize", -1, "length", Length, "StructureElementOffsetSetLength",
     "the width in effect, or the expression's text", "Length",
     [](Edit e, bool set, Out why) { return CommitTypedLength(e, set, why, StructureElementOffsetSetLength); },
     nullptr},
    {P::Offset, "lineEditOffsetAdditional", -1, "additional",
     "StructureElementOffsetQueryAdditionalOffsetRefusal (an expression; names taken)",
     "StructureElementOffsetChangeAdditionalOffset", "the number, or the expression's text", "Additional offset",
     CommitAdditionalOffset, nullptr},
    {P::Offset, "lineEditValue", -1, "valueexpression", "none (hidden)", "StructureElementOffsetSetValueExpression",
     "the expression's text", "Value",
     [](Edit e, bool set, Out) {
         return CommitValueExpression(e, set, e.text.trimmed(), StructureElementOffsetSetValueExpression);
     },
     nullptr},

    {P::String, "lineEditStringLength", -1, "length", Length, "StructureElementStringSetLength",
     "the number, the word, or the expression's text", "Length", CommitStringLength, nullptr},
    {P::String, "lineEditStringDelimiter", -1, "delimiter", "hexadecimal bytes",
     "StructureElementStringSetDelimiter", "the bytes in upper-case hexadecimal", "Delimiter", CommitDelimiter,
     nullptr},
    {P::String, "tableWidgetStringFixed", 0, "name", "StructureElementQueryValueEditRefusal", "ValueSetName",
     "the name", "Fixed value", CommitFixedValueName, FixedValueName},
    {P::String, "tableWidgetStringFixed", 1, "value", "StructureElementQueryValueEditRefusal", "ValueSetString",
     "the text", "Fixed value", CommitStringFixedValue, StringFixedValue},

    {Info, "lineEditName", -1, "name", "GrammarQueryHeaderTextRefusal", "GrammarSetName", "the text", "Grammar Info",
     CommitHeaderText<GRAMMAR_CHANGE_NAME, GrammarSetName>, HeaderText<GrammarQueryName>},
    {Info, "textEditDescription", -1, "description", "GrammarQueryHeaderTextRefusal", "GrammarSetDescription",
     "the text", "Grammar Info", CommitHeaderText<GRAMMAR_CHANGE_DESCRIPTION, GrammarSetDescription>,
     HeaderText<GrammarQueryDescription>},
    {Info, "lineEditAuthor", -1, "author", "GrammarQueryHeaderTextRefusal", "GrammarSetAuthor", "the text",
     "Grammar Info", CommitHeaderText<GRAMMAR_CHANGE_AUTHOR, GrammarSetAuthor>, HeaderText<GrammarQueryAuthor>},
    {Info, "lineEditEmail", -1, "email", "GrammarQueryHeaderTextRefusal", "GrammarSetEmail", "the text",
     "Grammar Info", CommitHeaderText<GRAMMAR_CHANGE_EMAIL, GrammarSetEmail>, HeaderText<GrammarQueryEmail>},
    {Info, "lineEditUTI", -1, "uti", "GrammarQueryHeaderTextRefusal", "GrammarSetUTI", "the text", "Grammar Info",
     CommitHeaderText<GRAMMAR_CHANGE_UTI, GrammarSetUTI>, HeaderText<GrammarQueryUTI>},
    {Info, "lineEditExtension", -1, "fileextension", "GrammarQueryHeaderTextRefusal", "GrammarSetFileExtension",
     "the text", "Grammar Info", CommitHeaderText<GRAMMAR_CHANGE_FILE_EXTENSION, GrammarSetFileExtension>,
     HeaderText<GrammarQueryFileExtension>},
    // The file holds no MIME type: the field is read-only and shows none.
    {Info, "lineEditMIMEType", -1, nullptr, nullptr, nullptr, "nothing", nullptr, nullptr, nullptr},

    // The mask dialog's fields are written to its copy of the mask by its OK,
    // its cells as they are typed; the copy is the element's after the OK.
    {Masks, "nameLineEdit", -1, "name", XmlText, "MaskSetName", "the name", "Mask name", CommitMaskName, MaskName},
    {Masks, "hexLineEdit", -1, "value", "FixedValuesDialog::readBits (hexadecimal, 64 bits)", "MaskSetValue",
     "upper-case hexadecimal digits", "Mask value", CommitMaskValue, MaskHexDigits},
    {Masks, "binaryLineEdit", -1, "value", "FixedValuesDialog::readBinaryBits (binary, 64 bits)", "MaskSetValue",
     "binary digits in eights", "Mask value", CommitMaskBinary, MaskBinaryDigits},
    {Masks, "tableWidget", 0, "name", "ValueQueryEditRefusal (the mask's rule)", "ValueEdit", "the name",
     "Fixed value", CommitMaskFixedValueName, FixedValueName},
    {Masks, "tableWidget", 1, "value", "FixedValuesDialog::readValueNumber, ValueQueryEditRefusal", "ValueEdit",
     "\"0x\" and upper-case hexadecimal", "Mask value", CommitMaskFixedValue, MaskFixedValue},
};

}  // namespace

const std::vector<FieldCommit> &FieldCommits() { return rows; }

const FieldCommit *FieldCommitFor(int place, const char *widget, int column)
{
    for (const FieldCommit &row : rows)
        if (row.place == place && row.column == column && std::strcmp(row.widget, widget) == 0) return &row;
    return nullptr;
}

void CommitCell(int place, const char *name, int column, FieldEdit edit)
{
    auto *table = qobject_cast<QTableWidget *>(edit.widget);
    QTableWidgetItem *cell = table ? table->item(edit.row, column) : nullptr;
    const FieldCommit *commit = cell ? FieldCommitFor(place, name, column) : nullptr;
    assert((!cell || commit) && "a table cell without its row in FieldCommits");
    if (!commit || !commit->commit) return;
    edit.text = cell->text();
    std::string refusal;
    const RC rc = commit->commit(edit, true, &refusal);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (!refusal.empty()) {
        // The box takes the keyboard, and the cell's editor closes while it
        // shows: the table has the keyboard back, so that the next keys
        // reach its cells rather than the first field of the window.
        QPointer<QWidget> typing = QApplication::focusWidget();
        Asker::warning(table->window(), QObject::tr(commit->title), QString::fromStdString(refusal));
        if (typing && (typing == table || table->isAncestorOf(typing))) table->setFocus();
    }
    // The row shows what is kept, as the table writes it; only its cells
    // change while the table commits the edit.
    SignalBlocker blocker(table);
    for (int shown = 0; shown < table->columnCount(); shown++) {
        const FieldCommit *of = FieldCommitFor(place, name, shown);
        QTableWidgetItem *item = table->item(edit.row, shown);
        if (!of || !of->kept || !item) continue;
        item->setText(of->kept(edit));
    }
}

// The text a field of a dialog holds; a text box's plain text.
static QString TypedText(QWidget *field)
{
    if (auto *text = qobject_cast<QTextEdit *>(field)) return text->toPlainText();
    auto *line = qobject_cast<QLineEdit *>(field);
    return line ? line->text() : QString();
}

static void ShowText(QWidget *field, const QString &text)
{
    if (auto *box = qobject_cast<QTextEdit *>(field))
        box->setPlainText(text);
    else if (auto *line = qobject_cast<QLineEdit *>(field))
        line->setText(text);
}

bool CommitDialogFields(QWidget *dialog, int place, const FieldEdit &base,
                        const std::function<void(const FieldCommit &, const FieldEdit &)> &taken)
{
    struct Field {
        const FieldCommit *row;
        FieldEdit edit;
    };
    std::vector<Field> fields;
    for (const FieldCommit &row : rows) {
        if (row.place != place || row.column >= 0 || !row.commit) continue;
        QWidget *widget = dialog->findChild<QWidget *>(QString::fromLatin1(row.widget));
        if (!widget) continue;
        FieldEdit edit = base;
        edit.widget = widget;
        edit.text = TypedText(widget);
        fields.push_back({&row, edit});
    }
    for (const Field &field : fields) {
        std::string reason;
        RC rc = field.row->commit(field.edit, false, &reason);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        if (reason.empty()) continue;
        Asker::warning(dialog, QObject::tr(field.row->title), QString::fromStdString(reason));
        // Fields that show one setting (the bits in hexadecimal and in
        // binary) show it as kept together.
        for (const Field &same : fields)
            if (same.row->kept && same.row->setting && field.row->setting &&
                std::strcmp(same.row->setting, field.row->setting) == 0)
                ShowText(same.edit.widget, same.row->kept(same.edit));
        return false;
    }
    for (const Field &field : fields) {
        std::string reason;
        RC rc = field.row->commit(field.edit, true, &reason);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        if (taken) taken(*field.row, field.edit);
    }
    // Each field shows what it now keeps, as a reopening shows it.
    for (const Field &field : fields)
        if (field.row->kept) ShowText(field.edit.widget, field.row->kept(field.edit));
    return true;
}
