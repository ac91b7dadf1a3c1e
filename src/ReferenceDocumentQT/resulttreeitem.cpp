/*
 * Presents one engine result as a tree row: six column texts, a tooltip, children made on demand,
 * and an edit that goes back into the file. Child items and child counts are asked of the engine
 * on first use and then kept, whereas texts, positions and types are asked for again on each call.
 * Failed engine calls are reported, usually by succeeded(), and the caller falls back to an empty
 * text, a zero or a null child. setValue() builds a new engine value according to the element's
 * kind and touches the file only in its last engine call.
 */
#include "resulttreeitem.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>

#include <QLocale>

#include "ByteloupePreferences.h"
#include "HexStrConverter.h"
#include "QKorvanithString.h"
#include "element.h"
#include "elementnumber.h"
#include "rc.h"
#include "resultstreemodel.h"
#include "strutil.h"
#include "structure.h"
#include "value.h"

static const char TRACE_MODULE[] = "src/ReferenceDocumentQT/resulttreeitem";

namespace {

// Owns an engine string for the length of a scope.
struct ScopedString {
    // Null means there is nothing to destroy. A copy of this struct would destroy the same string
    // a second time, so keep it a local and pass on only the handle.
    HSTRING string = nullptr;
    ~ScopedString()
    {
        if (string && StringDestroy(string) != RC_SUCCESS) REPORT_DESTROY("string", "StringDestroy");
    }
};

// The same for an engine value; setValue() returns early from many places and relies on this to
// release the new value.
struct ScopedValue {
    HVALUE value = nullptr;
    ~ScopedValue()
    {
        if (value && ValueDestroy(value) != RC_SUCCESS) REPORT_DESTROY("value", "ValueDestroy");
    }
};

// The engine reads what it cannot parse as 0; a typing slip must not
// become a zero in the file.
bool LooksLikeNumber(const QString &entered, bool isFloat, NUMBER_DISPLAY_TYPE display)
{
    QString text = entered.trimmed();
    if (isFloat) {
        bool ok = false;
        // The C locale makes the point the decimal sign whatever the user's locale is, so 2.5
        // passes.
        QLocale::c().toDouble(text, &ok);
        return ok;
    }
    if (text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-'))) text.remove(0, 1);
    // The display form gives the base, but a 0x prefix overrides it below. With a decimal form
    // 0x1F passes, while 12A fails because A counts as 10, which is not below 10.
    int base = display == NUMBER_DISPLAY_HEX ? 16 : display == NUMBER_DISPLAY_OCTAL ? 8
             : display == NUMBER_DISPLAY_BINARY ? 2 : 10;
    if (text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)) {
        text.remove(0, 2);
        base = 16;
    }
    // A lone sign or a bare 0x has nothing left at this point.
    if (text.isEmpty()) return false;
    for (QChar c : text) {
        // Letters count from 10, so f gives 15. The same sum brings some punctuation into range,
        // an underscore for instance to 95 - 97 + 10 = 8, which is why the letter test below is
        // needed. The limit of 127 keeps out digits and letters of other scripts.
        const int digit = c.isDigit() ? c.digitValue() : c.toLower().unicode() - 'a' + 10;
        if (c.unicode() > 127 || digit < 0 || digit >= base || (!c.isDigit() && !c.isLetter())) return false;
    }
    return true;
}

// Reports a failure where it is noticed, so callers can chain calls with && and simply return
// their fallback.
bool succeeded(RC rc)
{
    if (rc == RC_SUCCESS) return true;
    REPORT_RC(rc);
    return false;
}

QString rcText(RC rc)
{
    // This text stands if the query sets none.
    const char *text = "<unknown>";
    RCQueryText(rc, &text);
    return QString::fromUtf8(text);
}

} // namespace

ResultTreeItem::ResultTreeItem(HPARSINGRESULT result, ResultTreeItem *parent, ResultsTreeModel *model, int row)
    : result_(result), parent_(parent), model_(model), row_(row)
{
}

ResultTreeItem::~ResultTreeItem() = default;

QString ResultTreeItem::columnTitle(int section)
{
    static const char *const titles[columnTotal] = {"Position", "Offset", "Length", "Index", "Name", "Value"};
    return section >= 0 && section < columnTotal ? QString::fromLatin1(titles[section]) : QString();
}

ResultTreeItem *ResultTreeItem::child(int row)
{
    if (row < 0 || row >= childCount()) return nullptr;
    // Asking an empty list for row 4 makes five slots and fills only the last. Growing moves the
    // owning pointers but not the items, so item pointers already handed out stay valid.
    if (size_t(row) >= children_.size()) children_.resize(size_t(row) + 1);
    std::unique_ptr<ResultTreeItem> &slot = children_[size_t(row)];
    if (!slot) {
        HPARSINGRESULT childResult = nullptr;
        // On failure the slot stays empty, and the next request for this row asks the engine
        // again.
        if (!succeeded(ResultQueryChildByIndex(result_, row, &childResult))) return nullptr;
        slot.reset(new ResultTreeItem(childResult, this, model_, row));
    }
    return slot.get();
}

int ResultTreeItem::childCount() const
{
    if (childCount_ < 0) {
        int32 count = 0;
        // A failed query is stored as 0, so the row stays childless and the engine is not asked
        // again.
        childCount_ = succeeded(ResultQueryChildCount(result_, &count)) ? count : 0;
    }
    return childCount_;
}

bool ResultTreeItem::childHasChildren(int row) const
{
    if (row < 0 || row >= childCount()) return false;
    // An item that already exists answers from its stored count. Otherwise the engine is asked
    // twice and nothing is kept, so a check on a row costs no slot in children_.
    if (size_t(row) < children_.size() && children_[size_t(row)]) return children_[size_t(row)]->childCount() > 0;
    HPARSINGRESULT childResult = nullptr;
    int32 count = 0;
    return succeeded(ResultQueryChildByIndex(result_, row, &childResult)) &&
           succeeded(ResultQueryChildCount(childResult, &count)) && count > 0;
}

int ResultTreeItem::shownChildCount() const
{
    // Starts with at most one batch; after that the number changes only through
    // setShownChildCount().
    if (shownChildren_ < 0) shownChildren_ = std::min(childCount(), ResultsTreeModel::childBatch);
    return shownChildren_;
}

RESULT_TYPE ResultTreeItem::type() const
{
    // The starting value is what callers get when the query fails without setting it. It is not an
    // element type, so setValue() refuses such a result.
    RESULT_TYPE kind = RESULT_STRUCTURE_START_TYPE;
    succeeded(ResultQueryType(result_, &kind));
    return kind;
}

int64 ResultTreeItem::start() const
{
    int64 bytes = 0;
    return succeeded(ResultQueryStart(result_, &bytes)) ? bytes : 0;
}

int64 ResultTreeItem::length() const
{
    int64 bytes = 0;
    return succeeded(ResultQueryLength(result_, &bytes)) ? bytes : 0;
}

QString ResultTreeItem::positionText(uint64 startBits, int display)
{
    // Positions come in bits and are shown as byte:bit, with the bit left out when it is 0. Bit
    // 131 is byte 16, bit 3: 0x10:3 in hexadecimal, 20:3 in octal and 16:3 in decimal.
    const unsigned long long byte = startBits / 8, bit = startBits % 8;
    switch (display) {
    case NUMBER_DISPLAY_HEX:
        return bit ? QString::asprintf("0x%02llX:%llu", byte, bit) : QString::asprintf("0x%02llX", byte);
    case NUMBER_DISPLAY_OCTAL:
        return bit ? QString::asprintf("%llo:%llu", byte, bit) : QString::asprintf("%llo", byte);
    case NUMBER_DISPLAY_DECIMAL:
        return bit ? QString::asprintf("%llu:%llu", byte, bit) : QString::asprintf("%llu", byte);
    default:
        TraceHigh(nullptr, TRACE_MODULE, __LINE__, "Unknown result position format: '%d'", display);
        return QString();
    }
}

QString ResultTreeItem::offsetText(int64 relativeBits, int display)
{
    // Offset 0 gets a space in place of the sign, which keeps the text as wide as a signed one. An
    // offset of -12 bits is split by magnitude into 1 byte and 4 bits and reads -0x01:4 in
    // hexadecimal.
    const char sign = relativeBits > 0 ? '+' : relativeBits < 0 ? '-' : ' ';
    // The magnitude as unsigned, so the smallest int64 has one too.
    const unsigned long long magnitude =
        relativeBits < 0 ? 0ULL - static_cast<unsigned long long>(relativeBits)
                         : static_cast<unsigned long long>(relativeBits);
    const unsigned long long byte = magnitude / 8, bit = magnitude % 8;
    switch (display) {
    case NUMBER_DISPLAY_HEX:
        return bit ? QString::asprintf("%c0x%02llX:%llu", sign, byte, bit) : QString::asprintf("%c0x%02llX", sign, byte);
    case NUMBER_DISPLAY_OCTAL:
        return bit ? QString::asprintf("%c%llo:%llu", sign, byte, bit) : QString::asprintf("%c%llo", sign, byte);
    case NUMBER_DISPLAY_DECIMAL:
        return bit ? QString::asprintf("%c%llu:%llu", sign, byte, bit) : QString::asprintf("%c%llu", sign, byte);
    default:
        TraceHigh(nullptr, TRACE_MODULE, __LINE__, "Unknown result position format: '%d'", display);
        return QString();
    }
}

QString ResultTreeItem::text(int column) const
{
    // The display forms are read on each call, so a changed setting shows the next time the text
    // is requested. The column numbers here must stay in the order of the titles in columnTitle().
    ByteloupePreferences *preferences = ByteloupePreferences::instance();
    switch (column) {
    case 0: {
        int64 bits = 0;
        if (!succeeded(ResultQueryStartBits(result_, &bits))) return QString();
        return positionText(uint64(bits), preferences->resultPosDisplayType());
    }
    case 1: {
        int64 bits = 0;
        if (!succeeded(ResultQueryRelativeStartBits(result_, &bits))) return QString();
        return offsetText(bits, preferences->resultOffsetDisplayType());
    }
    case 2:
        return QString::number(length());
    case 3:
        return QString::number(row());
    case 4: {
        // The end of a structure is labelled by its byte length instead of by a name from the
        // engine.
        if (type() == RESULT_STRUCTURE_END_TYPE)
            return QStringLiteral("%1 padding bytes").arg(length());
        HSTRING name = nullptr;
        if (!succeeded(ResultQueryName(result_, &name))) return QString();
        return QKorvanithString(name);
    }
    case 5:
        return valueText();
    default:
        return QString();
    }
}

QString ResultTreeItem::valueText() const
{
    switch (type()) {
    case RESULT_STRUCTURE_START_TYPE:
    case RESULT_STRUCTURE_ELEMENT_TYPE: {
        // This string is created here for the engine to fill, so it must also be destroyed here;
        // the names and descriptions that are queried elsewhere are not.
        ScopedString text;
        if (!succeeded(StringCreate(&text.string, nullptr))) return QString();
        if (!succeeded(ResultQueryStringRepresentation(result_, text.string, false, nullptr, nullptr)))
            return QString();
        return QKorvanithString(text.string);
    }
    case RESULT_MASK_TYPE: {
        HVALUE value = nullptr;
        if (!succeeded(ResultQueryValue(result_, &value)) || !value) return QString();
        ScopedString text;
        if (!succeeded(StringCreate(&text.string, nullptr))) return QString();
        if (!succeeded(ValueConvertToString(value, text.string, NUMBER_DISPLAY_HEX))) return QString();
        QString shown = QKorvanithString(text.string);
        HSTRING name = nullptr;
        // The name is an optional extra: if it is missing, empty or cannot be queried, the
        // hexadecimal value is shown alone.
        if (succeeded(ValueQueryName(value, &name)) && name) {
            const QString nameText = QKorvanithString(name);
            if (!nameText.isEmpty()) shown += QStringLiteral(": ") + nameText;
        }
        return shown;
    }
    default:
        return QString();
    }
}

QString ResultTreeItem::toolTip() const
{
    // Stays null until one of the queries below sets it; a null description gives an empty
    // tooltip.
    HSTRING description = nullptr;
    switch (type()) {
    case RESULT_STRUCTURE_START_TYPE: {
        HSTRUCTURE structure = nullptr;
        if (!succeeded(ResultQueryStructure(result_, &structure, nullptr)) || !structure) return QString();
        if (!succeeded(StructureQueryDescription(structure, &description))) return QString();
        break;
    }
    case RESULT_STRUCTURE_ELEMENT_TYPE: {
        STRUCTURE_ELEMENT *element = nullptr;
        if (!succeeded(ResultQueryStructureElement(result_, &element, nullptr, nullptr)) || !element) return QString();
        if (!succeeded(StructureElementQueryDescription(element, &description))) return QString();
        break;
    }
    default:
        return QString();
    }
    return description ? QString(QKorvanithString(description)) : QString();
}

bool ResultTreeItem::isEditable() const
{
    bool editable = false;
    return succeeded(ResultQueryEditable(result_, &editable)) && editable;
}

bool ResultTreeItem::setValue(const QString &text, QString *why)
{
    // Returns false so that each refusal is a single return statement; why may be null.
    auto refuse = [why](const QString &reason) {
        if (why) *why = reason;
        return false;
    };
    if (type() != RESULT_STRUCTURE_ELEMENT_TYPE) return refuse(QStringLiteral("This result holds no element value."));

    ScopedValue newValue;
    // The new value is filled completely before the file is touched, so a refusal anywhere above
    // ResultUpdateFile() leaves the file as it was.
    RC rc = ValueCreate(&newValue.value);
    if (!succeeded(rc)) return refuse(rcText(rc));
    STRUCTURE_ELEMENT *element = nullptr;
    HVALUE current = nullptr;
    rc = ResultQueryStructureElement(result_, &element, &current, nullptr);
    if (!succeeded(rc)) return refuse(rcText(rc));
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    rc = StructureElementQueryType(element, &kind);
    if (!succeeded(rc)) return refuse(rcText(rc));

    switch (kind) {
    case ELEMENT_BINARY: {
        // Blank text is refused here, before it could become a value of no bytes.
        if (text.trimmed().isEmpty() || !HexStrConverter::isHexString(text))
            return refuse(QStringLiteral("'%1' is not a sequence of hexadecimal digits.").arg(text));
        const QByteArray bytes = HexStrConverter::hexToBytes(text);
        // The length is given in bits: three entered bytes make 24.
        rc = ValueSetBinary(newValue.value, reinterpret_cast<const uint8 *>(bytes.constData()),
                            uint64(bytes.size()) * 8, 0);
        break;
    }
    case ELEMENT_STRING:
    case ELEMENT_CUSTOM: {
        ScopedString engineText;
        // The text goes in untrimmed, unlike a number, because spaces can be part of a string.
        rc = StringCreateFromUtf8String(&engineText.string, nullptr, text.toUtf8().constData());
        if (rc == RC_SUCCESS) rc = ValueSetString(newValue.value, engineText.string);
        break;
    }
    case ELEMENT_NUMBER: {
        uint32 bits = 0;
        NUMBER_TYPE numberType = NUMBER_INTEGER;
        SIGNED_TYPE signedness{};
        NUMBER_DISPLAY_TYPE display = NUMBER_DISPLAY_DECIMAL;
        // The new number takes its width from the current value, so without a current value the
        // edit is refused. Each later step runs only while rc is still a success, so rc ends up
        // holding the first failure.
        rc = current ? ValueQueryNumberBitLength(current, &bits) : RC_INVALID_CONTEXT;
        if (rc == RC_SUCCESS) rc = ValueSetNumberBitLength(newValue.value, bits);
        if (rc == RC_SUCCESS) rc = StructureElementNumberQueryType(element, &numberType);
        if (rc == RC_SUCCESS) rc = StructureElementNumberQuerySigned(element, &signedness);
        if (rc == RC_SUCCESS) rc = StructureElementNumberQueryDisplay(element, &display);
        if (!succeeded(rc)) return refuse(rcText(rc));
        // This must come before the engine's own conversion, which would accept a typing slip as
        // 0.
        if (!LooksLikeNumber(text, numberType == NUMBER_FLOAT, display))
            return refuse(QStringLiteral("'%1' is not a number.").arg(text));
        ScopedString engineText;
        rc = StringCreateFromUtf8String(&engineText.string, nullptr, text.trimmed().toUtf8().constData());
        if (rc == RC_SUCCESS)
            rc = ValueSetNumberFromString(newValue.value, engineText.string, numberType == NUMBER_FLOAT, signedness,
                                          display);
        // Handled here and not by the common check after the switch, so that the user reads about
        // the entered text instead of an engine code.
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            return refuse(QStringLiteral("'%1' is not a number.").arg(text));
        }
        break;
    }
    default:
        return refuse(QStringLiteral("Values of this kind of element cannot be edited."));
    }
    // Catches failures from the binary, string and custom cases, which leave the switch with rc
    // unchecked.
    if (!succeeded(rc)) return refuse(rcText(rc));

    rc = ResultUpdateFile(result_, newValue.value);
    // Tested before the general failure so that the message can name the element's size; REPORT_RC
    // is called directly because succeeded() has not seen this code yet.
    if (rc == RC_OUT_OF_RANGE) {
        REPORT_RC(rc);
        return refuse(QStringLiteral("'%1' does not fit the element's %2 bytes.").arg(text).arg(length()));
    }
    if (!succeeded(rc)) return refuse(QStringLiteral("The value could not be written: %1.").arg(rcText(rc)));
    return true;
}
