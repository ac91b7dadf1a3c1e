#include "grammarattributes.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementstring.h"
#include "koexpeval.h"
#include "trace.h"
#include "xmlutil.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/grammarattributes";

namespace {

HSTRUCTURE AsStructure(void *object) { return static_cast<HSTRUCTURE>(object); }
STRUCTURE_ELEMENT *AsElement(void *object) { return static_cast<STRUCTURE_ELEMENT *>(object); }

RC Assign(std::string *text, const char *value)
{
    try {
        text->assign(value ? value : "");
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC AssignFormat(std::string *text, const char *format, long long number)
{
    char buffer[32];
    snprintf(buffer, sizeof(buffer), format, number);
    return Assign(text, buffer);
}

RC AssignColor(std::string *text, const RGBCOLOR *color)
{
    if (!color) return Assign(text, "");
    char buffer[8];
    snprintf(buffer, sizeof(buffer), "%02X%02X%02X", (unsigned)(uint8)(int)(color->red * 255.0f),
             (unsigned)(uint8)(int)(color->green * 255.0f), (unsigned)(uint8)(int)(color->blue * 255.0f));
    return Assign(text, buffer);
}

// A count: its expression text, else its number.
RC AssignCount(std::string *text, int64 number, HSTRING expression)
{
    if (expression && !StringIsEmpty(expression)) return Assign(text, StringGetUTF8String(expression));
    return AssignFormat(text, "%lld", (long long)number);
}

const char *EndianWord(int endianness)
{
    switch (endianness) {
    case 2: return "big";
    case 3: return "little";
    case 4: return "dynamic";
    default: return nullptr;
    }
}

struct TextAttribute {
    HSTRING text = nullptr;
    ~TextAttribute()
    {
        if (text && StringDestroy(text) != RC_SUCCESS) REPORT_DESTROY("attribute text", "StringDestroy");
    }
};

// ---- structures ----

template <STRUCTURE_SETTING setting>
RC StructureOwn(void *object, bool *own)
{
    return StructureQuerySettingOwn(AsStructure(object), setting, own);
}

template <RC (*set)(HSTRUCTURE, bool)>
RC ReadStructureBool(void *object, xmlTextReaderPtr reader, const char *name, HSTRINGFACTORY)
{
    bool value = false, found = false;
    RC_CHECK(XmlReaderQueryAttributeBool(reader, name, &value, &found));
    if (found) RC_CHECK(set(AsStructure(object), value));
    return RC_SUCCESS;
}

template <RC (*query)(HSTRUCTURE, bool *)>
RC QueryStructureBool(void *object, std::string *text)
{
    bool value = false;
    RC_CHECK(query(AsStructure(object), &value));
    return Assign(text, value ? "yes" : "no");
}

RC ReadStructureLength(void *object, xmlTextReaderPtr reader, const char *, HSTRINGFACTORY factory)
{
    bool found = false, bits = false;
    int64 number = 0;
    TextAttribute text;
    RC_CHECK(XmlReaderQueryAttributeLength(reader, factory, &number, &text.text, &bits, &found));
    if (found)
        RC_CHECK(StructureSetLength(AsStructure(object), 0, text.text, bits ? LENGTH_UNIT_BITS : LENGTH_UNIT_BYTES));
    return RC_SUCCESS;
}

RC QueryStructureLength(void *object, std::string *text)
{
    int64 number = 0;
    HSTRING expression = nullptr;
    RC_CHECK(StructureQueryLength(AsStructure(object), &number, &expression, nullptr, nullptr));
    return AssignCount(text, number, expression);
}

RC QueryStructureLengthUnit(void *object, std::string *text)
{
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    RC_CHECK(StructureQueryLength(AsStructure(object), nullptr, nullptr, nullptr, &unit));
    return Assign(text, unit == LENGTH_UNIT_BITS ? "bit" : "");
}

RC ReadStructureLengthOffset(void *object, xmlTextReaderPtr reader, const char *name, HSTRINGFACTORY)
{
    int32 number = 0;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeInt(reader, name, &number, &found));
    if (found) RC_CHECK(StructureSetLengthOffset(AsStructure(object), number));
    return RC_SUCCESS;
}

RC QueryStructureLengthOffset(void *object, std::string *text)
{
    int32 number = 0;
    RC_CHECK(StructureQueryLengthOffset(AsStructure(object), &number));
    return AssignFormat(text, "%lld", number);
}

RC ReadStructureAlignment(void *object, xmlTextReaderPtr reader, const char *name, HSTRINGFACTORY)
{
    int32 number = 0;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeInt(reader, name, &number, &found));
    if (found) RC_CHECK(StructureSetAlignment(AsStructure(object), (uint64)(int64)number));
    return RC_SUCCESS;
}

RC QueryStructureAlignment(void *object, std::string *text)
{
    uint64 alignment = 0;
    RC_CHECK(StructureQueryAlignment(AsStructure(object), &alignment));
    return AssignFormat(text, "%lld", (long long)alignment);
}

template <bool minimum>
RC ReadStructureRepeat(void *object, xmlTextReaderPtr reader, const char *name, HSTRINGFACTORY factory)
{
    TextAttribute text;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeString(reader, factory, name, &text.text, &found));
    if (!found) return RC_SUCCESS;
    if (minimum)
        RC_CHECK(StructureSetRepeatMin(AsStructure(object), 0, text.text));
    else
        RC_CHECK(StructureSetRepeatMax(AsStructure(object), 0, text.text));
    return RC_SUCCESS;
}

template <bool minimum>
RC QueryStructureRepeat(void *object, std::string *text)
{
    int64 number = 1;
    HSTRING expression = nullptr;
    if (minimum)
        RC_CHECK(StructureQueryRepeatMin(AsStructure(object), &number, &expression, nullptr));
    else
        RC_CHECK(StructureQueryRepeatMax(AsStructure(object), &number, &expression, nullptr));
    return AssignCount(text, number, expression);
}

RC ReadStructureOrder(void *object, xmlTextReaderPtr reader, const char *name, HSTRINGFACTORY factory)
{
    TextAttribute text;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeString(reader, factory, name, &text.text, &found));
    if (!found) return RC_SUCCESS;
    const char *word = StringGetUTF8String(text.text);
    word = word ? word : "";
    RC_CHECK(StructureSetOrder(AsStructure(object), strcmp(word, "fixed") == 0      ? ORDER_TYPE_FIXED
                                                    : strcmp(word, "variable") == 0 ? ORDER_TYPE_VARIABLE
                                                                                    : ORDER_TYPE_NOT_SET));
    return RC_SUCCESS;
}

RC QueryStructureOrder(void *object, std::string *text)
{
    ORDER_TYPE order = ORDER_TYPE_FIXED;
    RC_CHECK(StructureQueryOrder(AsStructure(object), &order));
    // A structure whose order no word named maps as a fixed one.
    return Assign(text, order == ORDER_TYPE_VARIABLE ? "variable" : "fixed");
}

RC ReadStructureEncoding(void *object, xmlTextReaderPtr reader, const char *name, HSTRINGFACTORY factory)
{
    TextAttribute text;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeString(reader, factory, name, &text.text, &found));
    if (!found) return RC_SUCCESS;
    const char *codePage = nullptr;
    RC_CHECK(StringFactoryQueryCodePage(nullptr, &codePage, StringGetUTF8String(text.text)));
    RC_CHECK(StructureSetDefaultEncoding(AsStructure(object), codePage));
    return RC_SUCCESS;
}

RC QueryStructureEncoding(void *object, std::string *text)
{
    const char *encoding = nullptr;
    RC_CHECK(StructureQueryDefaultEncoding(AsStructure(object), &encoding));
    return Assign(text, encoding);
}

RC ReadStructureEndian(void *object, xmlTextReaderPtr reader, const char *, HSTRINGFACTORY)
{
    int32 endianness = 0;
    RC_CHECK(XmlReaderQueryAttributeEndian(reader, &endianness));
    if (endianness) RC_CHECK(StructureSetDefaultEndianness(AsStructure(object), (ENDIAN_TYPE)endianness));
    return RC_SUCCESS;
}

RC QueryStructureEndian(void *object, std::string *text)
{
    ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
    RC_CHECK(StructureQueryDefaultEndianness(AsStructure(object), &endianness));
    return Assign(text, EndianWord((int)endianness));
}

RC ReadStructureSigned(void *object, xmlTextReaderPtr reader, const char *, HSTRINGFACTORY)
{
    int32 signedness = 0;
    RC_CHECK(XmlReaderQueryAttributeSigned(reader, &signedness));
    if (signedness) RC_CHECK(StructureSetDefaultSigned(AsStructure(object), (SIGNED_TYPE)signedness));
    return RC_SUCCESS;
}

RC QueryStructureSigned(void *object, std::string *text)
{
    SIGNED_TYPE signedness = (SIGNED_TYPE)0;
    RC_CHECK(StructureQueryDefaultSigned(AsStructure(object), &signedness));
    return Assign(text, (int)signedness == 2 ? "yes" : (int)signedness == 1 ? "no" : "");
}

template <RC (*set)(HSTRUCTURE, const RGBCOLOR *)>
RC ReadStructureColor(void *object, xmlTextReaderPtr reader, const char *name, HSTRINGFACTORY)
{
    RGBCOLOR color;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeColor(reader, name, &color, &found));
    if (found) RC_CHECK(set(AsStructure(object), &color));
    return RC_SUCCESS;
}

template <RC (*query)(HSTRUCTURE, const RGBCOLOR **)>
RC QueryStructureColor(void *object, std::string *text)
{
    const RGBCOLOR *color = nullptr;
    RC_CHECK(query(AsStructure(object), &color));
    return AssignColor(text, color);
}

RC ReadStructureValueExpression(void *object, xmlTextReaderPtr reader, const char *name, HSTRINGFACTORY factory)
{
    TextAttribute text;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeString(reader, factory, name, &text.text, &found));
    if (found) RC_CHECK(StructureSetValueExpression(AsStructure(object), text.text));
    return RC_SUCCESS;
}

RC QueryStructureValueExpression(void *object, std::string *text)
{
    HSTRING expression = nullptr;
    RC_CHECK(StructureQueryValueExpression(AsStructure(object), &expression));
    return Assign(text, expression ? StringGetUTF8String(expression) : "");
}

const GRAMMAR_ATTRIBUTE StructureAttributes[] = {
    {"name", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr},
    {"id", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr},
    {"length", GRAMMAR_ATTRIBUTE_COUNT, false, ReadStructureLength, QueryStructureLength,
     StructureOwn<STRUCTURE_SETTING_LENGTH>},
    {"lengthunit", GRAMMAR_ATTRIBUTE_COMPANION, false, nullptr, QueryStructureLengthUnit,
     StructureOwn<STRUCTURE_SETTING_LENGTH>},
    {"disabled", GRAMMAR_ATTRIBUTE_BOOL, false, ReadStructureBool<StructureSetDisabled>,
     QueryStructureBool<StructureQueryDisabled>, StructureOwn<STRUCTURE_SETTING_DISABLED>},
    {"alignment", GRAMMAR_ATTRIBUTE_INTEGER, false, ReadStructureAlignment, QueryStructureAlignment,
     StructureOwn<STRUCTURE_SETTING_ALIGNMENT>},
    {"repeat", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr},
    {"repeatmin", GRAMMAR_ATTRIBUTE_COUNT, false, ReadStructureRepeat<true>, QueryStructureRepeat<true>,
     StructureOwn<STRUCTURE_SETTING_REPEAT_MIN>},
    {"repeatmax", GRAMMAR_ATTRIBUTE_COUNT, false, ReadStructureRepeat<false>, QueryStructureRepeat<false>,
     StructureOwn<STRUCTURE_SETTING_REPEAT_MAX>},
    {"extends", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr},
    {"consists-of", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr},
    {"encoding", GRAMMAR_ATTRIBUTE_TEXT, true, ReadStructureEncoding, QueryStructureEncoding,
     StructureOwn<STRUCTURE_SETTING_ENCODING>},
    {"endian", GRAMMAR_ATTRIBUTE_WORD, true, ReadStructureEndian, QueryStructureEndian,
     StructureOwn<STRUCTURE_SETTING_ENDIANNESS>},
    {"signed", GRAMMAR_ATTRIBUTE_BOOL, true, ReadStructureSigned, QueryStructureSigned,
     StructureOwn<STRUCTURE_SETTING_SIGNED>},
    {"strokecolor", GRAMMAR_ATTRIBUTE_COLOR, true, ReadStructureColor<StructureSetStrokeColor>,
     QueryStructureColor<StructureQueryStrokeColor>, StructureOwn<STRUCTURE_SETTING_STROKE_COLOR>},
    {"fillcolor", GRAMMAR_ATTRIBUTE_COLOR, true, ReadStructureColor<StructureSetFillColor>,
     QueryStructureColor<StructureQueryFillColor>, StructureOwn<STRUCTURE_SETTING_FILL_COLOR>},
    {"order", GRAMMAR_ATTRIBUTE_WORD, false, ReadStructureOrder, QueryStructureOrder,
     StructureOwn<STRUCTURE_SETTING_ORDER>},
    {"lengthoffset", GRAMMAR_ATTRIBUTE_INTEGER, false, ReadStructureLengthOffset,
     QueryStructureLengthOffset, StructureOwn<STRUCTURE_SETTING_LENGTH_OFFSET>},
    {"floating", GRAMMAR_ATTRIBUTE_BOOL, false, ReadStructureBool<StructureSetFloating>,
     QueryStructureBool<StructureQueryFloating>, StructureOwn<STRUCTURE_SETTING_FLOATING>},
    {"debug", GRAMMAR_ATTRIBUTE_BOOL, true, ReadStructureBool<StructureSetDebug>,
     QueryStructureBool<StructureQueryDebug>, StructureOwn<STRUCTURE_SETTING_DEBUG>},
    {"valueexpression", GRAMMAR_ATTRIBUTE_TEXT, false, ReadStructureValueExpression,
     QueryStructureValueExpression, StructureOwn<STRUCTURE_SETTING_VALUE_EXPRESSION>},
    {"longname", GRAMMAR_ATTRIBUTE_UNREAD, false, nullptr, nullptr, nullptr},
};

// ---- elements ----

// Over a base element a setting is own where it is not derived; without one
// every setting is.
template <RC (*derived)(STRUCTURE_ELEMENT *, bool *)>
RC ElementOwn(void *object, bool *own)
{
    bool inherited = false;
    RC_CHECK(derived(AsElement(object), &inherited));
    *own = !inherited;
    return RC_SUCCESS;
}

template <RC (*set)(STRUCTURE_ELEMENT *, bool)>
RC ReadElementBool(void *object, xmlTextReaderPtr reader, const char *name, HSTRINGFACTORY)
{
    bool value = false, found = false;
    RC_CHECK(XmlReaderQueryAttributeBool(reader, name, &value, &found));
    if (found) RC_CHECK(set(AsElement(object), value));
    return RC_SUCCESS;
}

template <RC (*query)(STRUCTURE_ELEMENT *, bool *)>
RC QueryElementBool(void *object, std::string *text)
{
    bool value = false;
    RC_CHECK(query(AsElement(object), &value));
    return Assign(text, value ? "yes" : "no");
}

template <RC (*set)(STRUCTURE_ELEMENT *, const RGBCOLOR *)>
RC ReadElementColor(void *object, xmlTextReaderPtr reader, const char *name, HSTRINGFACTORY)
{
    RGBCOLOR color;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeColor(reader, name, &color, &found));
    if (found) RC_CHECK(set(AsElement(object), &color));
    return RC_SUCCESS;
}

template <RC (*query)(STRUCTURE_ELEMENT *, const RGBCOLOR **)>
RC QueryElementColor(void *object, std::string *text)
{
    const RGBCOLOR *color = nullptr;
    RC_CHECK(query(AsElement(object), &color));
    return AssignColor(text, color);
}

template <RC (*set)(STRUCTURE_ELEMENT *, int64, HSTRING)>
RC ReadElementRepeat(void *object, xmlTextReaderPtr reader, const char *name, HSTRINGFACTORY factory)
{
    TextAttribute text;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeString(reader, factory, name, &text.text, &found));
    if (found) RC_CHECK(set(AsElement(object), 0, text.text));
    return RC_SUCCESS;
}

template <RC (*query)(STRUCTURE_ELEMENT *, int64 *, HSTRING *, HEXPEVAL *)>
RC QueryElementRepeat(void *object, std::string *text)
{
    int64 number = 1;
    HSTRING expression = nullptr;
    RC_CHECK(query(AsElement(object), &number, &expression, nullptr));
    return AssignCount(text, number, expression);
}

const GRAMMAR_ATTRIBUTE ElementAttributes[] = {
    {"name", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr},
    {"mustmatch", GRAMMAR_ATTRIBUTE_BOOL, false, ReadElementBool<StructureElementSetMustMatch>,
     QueryElementBool<StructureElementQueryMustMatch>, ElementOwn<StructureElementQueryMustMatchDerived>},
    {"id", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr},
    {"unused", GRAMMAR_ATTRIBUTE_BOOL, false, ReadElementBool<StructureElementSetUnused>,
     QueryElementBool<StructureElementQueryUnused>, ElementOwn<StructureElementQueryUnusedDerived>},
    {"disabled", GRAMMAR_ATTRIBUTE_BOOL, false, ReadElementBool<StructureElementSetDisabled>,
     QueryElementBool<StructureElementQueryDisabled>, ElementOwn<StructureElementQueryDisabledDerived>},
    {"strokecolor", GRAMMAR_ATTRIBUTE_COLOR, false, ReadElementColor<StructureElementSetStrokeColor>,
     QueryElementColor<StructureElementQueryStrokeColor>, ElementOwn<StructureElementQueryStrokeColorDerived>},
    {"fillcolor", GRAMMAR_ATTRIBUTE_COLOR, false, ReadElementColor<StructureElementSetFillColor>,
     QueryElementColor<StructureElementQueryFillColor>, ElementOwn<StructureElementQueryFillColorDerived>},
    {"repeatmin", GRAMMAR_ATTRIBUTE_COUNT, false, ReadElementRepeat<StructureElementSetRepeatMin>,
     QueryElementRepeat<StructureElementQueryRepeatMin>, ElementOwn<StructureElementQueryRepeatMinDerived>},
    {"repeatmax", GRAMMAR_ATTRIBUTE_COUNT, false, ReadElementRepeat<StructureElementSetRepeatMax>,
     QueryElementRepeat<StructureElementQueryRepeatMax>, ElementOwn<StructureElementQueryRepeatMaxDerived>},
};

// ---- the settings of element kinds that the table holds ----

RC ReadByteAlignment(void *object, xmlTextReaderPtr reader, const char *name, HSTRINGFACTORY factory)
{
    TextAttribute text;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeString(reader, factory, name, &text.text, &found));
    if (!found) return RC_SUCCESS;
    const char *word = StringGetUTF8String(text.text);
    word = word ? word : "";
    const BYTE_ALIGNMENT alignment = strcmp(word, "left") == 0    ? BYTE_ALIGNMENT_LEFT
                                     : strcmp(word, "right") == 0 ? BYTE_ALIGNMENT_RIGHT
                                     : strcmp(word, "no") == 0    ? BYTE_ALIGNMENT_NONE
                                                                  : BYTE_ALIGNMENT_NOT_SET;
    // Other words leave the alignment as it is.
    if (alignment != BYTE_ALIGNMENT_NOT_SET) RC_CHECK(StructureElementNumberSetByteAlignment(AsElement(object), alignment));
    return RC_SUCCESS;
}

RC QueryByteAlignment(void *object, std::string *text)
{
    BYTE_ALIGNMENT alignment = BYTE_ALIGNMENT_NOT_SET;
    RC_CHECK(StructureElementNumberQueryByteAlignment(AsElement(object), &alignment));
    // None set maps as no alignment.
    return Assign(text, alignment == BYTE_ALIGNMENT_LEFT ? "left" : alignment == BYTE_ALIGNMENT_RIGHT ? "right" : "no");
}

template <RC (*set)(STRUCTURE_ELEMENT *, ENDIAN_TYPE)>
RC ReadElementEndian(void *object, xmlTextReaderPtr reader, const char *, HSTRINGFACTORY)
{
    int32 endianness = 0;
    RC_CHECK(XmlReaderQueryAttributeEndian(reader, &endianness));
    if (endianness) RC_CHECK(set(AsElement(object), (ENDIAN_TYPE)endianness));
    return RC_SUCCESS;
}

template <RC (*query)(STRUCTURE_ELEMENT *, ENDIAN_TYPE *)>
RC QueryElementEndian(void *object, std::string *text)
{
    ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
    RC_CHECK(query(AsElement(object), &endianness));
    return Assign(text, EndianWord((int)endianness));
}

const char *const DisplayWords[] = {"decimal", "exponent", "hex", "octal", "binary"};

template <RC (*set)(STRUCTURE_ELEMENT *, NUMBER_DISPLAY_TYPE)>
RC ReadDisplay(void *object, xmlTextReaderPtr reader, const char *, HSTRINGFACTORY)
{
    int32 display = 0;
    RC_CHECK(XmlReaderQueryAttributeDisplay(reader, &display));
    if (display) RC_CHECK(set(AsElement(object), (NUMBER_DISPLAY_TYPE)display));
    return RC_SUCCESS;
}

// None set shows a number in decimal and an offset in hexadecimal.
template <RC (*query)(STRUCTURE_ELEMENT *, NUMBER_DISPLAY_TYPE *), int unset>
RC QueryDisplay(void *object, std::string *text)
{
    NUMBER_DISPLAY_TYPE display = (NUMBER_DISPLAY_TYPE)0;
    RC_CHECK(query(AsElement(object), &display));
    const int shown = (int)display == 0 ? unset : (int)display;
    return Assign(text, shown >= 1 && shown <= 5 ? DisplayWords[shown - 1] : "");
}

template <RC (*set)(STRUCTURE_ELEMENT *, HSTRING)>
RC ReadElementText(void *object, xmlTextReaderPtr reader, const char *name, HSTRINGFACTORY factory)
{
    TextAttribute text;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeString(reader, factory, name, &text.text, &found));
    if (found) RC_CHECK(set(AsElement(object), text.text));
    return RC_SUCCESS;
}

template <RC (*query)(STRUCTURE_ELEMENT *, HSTRING *)>
RC QueryElementText(void *object, std::string *text)
{
    HSTRING value = nullptr;
    RC_CHECK(query(AsElement(object), &value));
    return Assign(text, value ? StringGetUTF8String(value) : "");
}

// The texts of a grammar reference are its own where it holds them.
template <RC (*query)(STRUCTURE_ELEMENT *, HSTRING *)>
RC TextOwn(void *object, bool *own)
{
    HSTRING value = nullptr;
    RC_CHECK(query(AsElement(object), &value));
    *own = value != nullptr;
    return RC_SUCCESS;
}

RC QueryValueExpression(void *object, std::string *text)
{
    HEXPEVAL expression = nullptr;
    RC_CHECK(StructureElementQueryValueExpression(AsElement(object), &expression));
    HSTRING value = nullptr;
    if (expression) RC_CHECK(ExpEvalQueryExpression(expression, &value));
    return Assign(text, value ? StringGetUTF8String(value) : "");
}

RC ReadStringEncoding(void *object, xmlTextReaderPtr reader, const char *name, HSTRINGFACTORY factory)
{
    TextAttribute text;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeString(reader, factory, name, &text.text, &found));
    if (found) RC_CHECK(StructureElementStringSetEncoding(AsElement(object), StringGetUTF8String(text.text)));
    return RC_SUCCESS;
}

RC QueryStringEncoding(void *object, std::string *text)
{
    const char *encoding = nullptr;
    RC_CHECK(StructureElementStringQueryEncoding(AsElement(object), &encoding));
    return Assign(text, encoding);
}

const GRAMMAR_ATTRIBUTE NumberAttributes[] = {
    {"bytealignment", GRAMMAR_ATTRIBUTE_WORD, false, ReadByteAlignment, QueryByteAlignment,
     ElementOwn<StructureElementNumberQueryByteAlignmentDerived>},
    {"endian", GRAMMAR_ATTRIBUTE_WORD, true, ReadElementEndian<StructureElementNumberSetEndianess>,
     QueryElementEndian<StructureElementNumberQueryEndianess>, ElementOwn<StructureElementNumberQueryEndianessDerived>},
    {"display", GRAMMAR_ATTRIBUTE_WORD, false, ReadDisplay<StructureElementNumberSetDisplay>,
     QueryDisplay<StructureElementNumberQueryDisplay, NUMBER_DISPLAY_DECIMAL>,
     ElementOwn<StructureElementNumberQueryDisplayDerived>},
    {"valueexpression", GRAMMAR_ATTRIBUTE_TEXT, false,
     ReadElementText<StructureElementNumberSetValueExpression>, QueryValueExpression,
     ElementOwn<StructureElementQueryValueExpressionDerived>},
};

const GRAMMAR_ATTRIBUTE OffsetAttributes[] = {
    {"endian", GRAMMAR_ATTRIBUTE_WORD, true, ReadElementEndian<StructureElementOffsetSetEndianess>,
     QueryElementEndian<StructureElementOffsetQueryEndianess>, ElementOwn<StructureElementOffsetQueryEndianessDerived>},
    {"display", GRAMMAR_ATTRIBUTE_WORD, false, ReadDisplay<StructureElementOffsetSetDisplay>,
     QueryDisplay<StructureElementOffsetQueryDisplay, NUMBER_DISPLAY_HEX>,
     ElementOwn<StructureElementOffsetQueryDisplayDerived>},
    {"valueexpression", GRAMMAR_ATTRIBUTE_TEXT, false,
     ReadElementText<StructureElementOffsetSetValueExpression>, QueryValueExpression,
     ElementOwn<StructureElementQueryValueExpressionDerived>},
    {"follownullreference", GRAMMAR_ATTRIBUTE_BOOL, false,
     ReadElementBool<StructureElementOffsetSetFollowNullReference>,
     QueryElementBool<StructureElementOffsetQueryFollowNullReference>,
     ElementOwn<StructureElementOffsetQueryFollowNullReferenceDerived>},
};

const GRAMMAR_ATTRIBUTE StringAttributes[] = {
    {"encoding", GRAMMAR_ATTRIBUTE_TEXT, true, ReadStringEncoding, QueryStringEncoding,
     ElementOwn<StructureElementStringQueryEncodingDerived>},
};

const GRAMMAR_ATTRIBUTE GrammarRefAttributes[] = {
    {"filename", GRAMMAR_ATTRIBUTE_TEXT, false, ReadElementText<StructureElementGrammarRefSetFileName>,
     QueryElementText<StructureElementGrammarRefQueryFileName>, TextOwn<StructureElementGrammarRefQueryFileName>},
    {"uti", GRAMMAR_ATTRIBUTE_TEXT, false, ReadElementText<StructureElementGrammarRefSetUTI>,
     QueryElementText<StructureElementGrammarRefQueryUTI>, TextOwn<StructureElementGrammarRefQueryUTI>},
    {"fileextension", GRAMMAR_ATTRIBUTE_TEXT, false,
     ReadElementText<StructureElementGrammarRefSetFileExtension>,
     QueryElementText<StructureElementGrammarRefQueryFileExtension>,
     TextOwn<StructureElementGrammarRefQueryFileExtension>},
};

}  // namespace

const GRAMMAR_ATTRIBUTE *GrammarElementKindAttributes(STRUCTURE_ELEMENT_TYPE kind, size_t *count)
{
    switch (kind) {
    case ELEMENT_NUMBER:
        *count = sizeof(NumberAttributes) / sizeof(NumberAttributes[0]);
        return NumberAttributes;
    case ELEMENT_OFFSET:
        *count = sizeof(OffsetAttributes) / sizeof(OffsetAttributes[0]);
        return OffsetAttributes;
    case ELEMENT_STRING:
        *count = sizeof(StringAttributes) / sizeof(StringAttributes[0]);
        return StringAttributes;
    case ELEMENT_GRAMMAR_REF:
        *count = sizeof(GrammarRefAttributes) / sizeof(GrammarRefAttributes[0]);
        return GrammarRefAttributes;
    default:
        *count = 0;
        return nullptr;
    }
}

const GRAMMAR_ATTRIBUTE *GrammarStructureAttributes(size_t *count)
{
    *count = sizeof(StructureAttributes) / sizeof(StructureAttributes[0]);
    return StructureAttributes;
}

const GRAMMAR_ATTRIBUTE *GrammarElementAttributes(size_t *count)
{
    *count = sizeof(ElementAttributes) / sizeof(ElementAttributes[0]);
    return ElementAttributes;
}

RC GrammarAttributesRead(const GRAMMAR_ATTRIBUTE *table, size_t count, void *object, xmlTextReaderPtr reader,
                         HSTRINGFACTORY factory)
{
    for (size_t i = 0; i < count; i++)
        if (table[i].read) RC_CHECK(table[i].read(object, reader, table[i].name, factory));
    return RC_SUCCESS;
}

RC GrammarAttributeWrittenText(const GRAMMAR_ATTRIBUTE *attribute, void *object, bool inherits,
                               const std::string &defaultText, std::string *text)
{
    RC_CHECK(Assign(text, ""));
    if (!attribute->query || !attribute->own) return RC_SUCCESS;
    bool own = false;
    RC_CHECK(attribute->own(object, &own));
    if (!own) return RC_SUCCESS;
    RC_CHECK(attribute->query(object, text));
    if (!inherits && *text == defaultText) RC_CHECK(Assign(text, ""));
    return RC_SUCCESS;
}

RC GrammarStructureAttributeInherits(const GRAMMAR_ATTRIBUTE *attribute, HSTRUCTURE structure, bool *inherits)
{
    HSTRUCTURE base = nullptr;
    RC_CHECK(StructureQueryParent(structure, &base));
    *inherits = base != nullptr;
    if (*inherits || !attribute->fromEnclosing) return RC_SUCCESS;
    bool topLevel = true;
    HSTRUCTURE enclosing = nullptr;
    RC_CHECK(StructureQueryIsTopLevel(structure, &topLevel));
    RC_CHECK(StructureQueryEnclosingStructure(structure, &enclosing));
    *inherits = enclosing && !topLevel;
    return RC_SUCCESS;
}
