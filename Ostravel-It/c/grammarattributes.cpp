#include "grammarattributes.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libxml/xmlreader.h>

#include <algorithm>
#include <charconv>
#include <new>

#include "byteorder.h"
#include "elementbinary.h"
#include "elementcustom.h"
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementscript.h"
#include "elementstring.h"
#include "koexpeval.h"
#include "mask.h"
#include "scripts.h"
#include "sem.h"
#include "trace.h"
#include "value.h"
#include "xmlutil.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/grammarattributes";

namespace {

HSTRUCTURE AsStructure(void *object) { return static_cast<HSTRUCTURE>(object); }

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

// A number in decimal, as "%lld" gives it. Settings are queried as text for
// every element a save writes or checks, so this takes no printf.
RC AssignDecimal(std::string *text, long long number)
{
    char buffer[24];
    const auto written = std::to_chars(buffer, buffer + sizeof(buffer), number);
    try {
        text->assign(buffer, written.ptr);
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC AssignColor(std::string *text, const RGBCOLOR *color)
{
    if (!color) return Assign(text, "");
    static const char digits[] = "0123456789ABCDEF";
    const uint8 components[3] = {RGBColorComponentByte(color->red), RGBColorComponentByte(color->green),
                                 RGBColorComponentByte(color->blue)};
    char buffer[6];
    for (int i = 0; i < 3; i++) {
        buffer[2 * i] = digits[components[i] >> 4];
        buffer[2 * i + 1] = digits[components[i] & 0xF];
    }
    try {
        text->assign(buffer, sizeof(buffer));
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// A count: its expression text, else its number.
RC AssignCount(std::string *text, int64 number, HSTRING expression)
{
    if (expression && !StringIsEmpty(expression)) return Assign(text, StringGetUTF8String(expression));
    return AssignDecimal(text, (long long)number);
}

bool IsPlainDecimal(HSTRING text)
{
    const char *p = text ? StringGetUTF8String(text) : nullptr;
    if (!p || *p < '1' || *p > '9') return false;
    for (; *p; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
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

// The object type a setter or query takes first: a structure or an element.
template <typename Function>
struct ObjectOf;
template <typename Object, typename... Rest>
struct ObjectOf<RC (*)(Object, Rest...)> {
    using type = Object;
};

template <auto function>
typename ObjectOf<decltype(function)>::type As(void *object)
{
    return static_cast<typename ObjectOf<decltype(function)>::type>(object);
}

// ---- the shapes of settings, for structures and elements alike ----

// Calls set with the attribute's text where the tag has it.
template <typename Set>
RC WithText(const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name, Set set)
{
    TextAttribute text;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeString(source->reader, source->factory, name, &text.text, &found));
    if (found) RC_CHECK(set(text.text));
    return RC_SUCCESS;
}


template <auto set>
RC ReadBool(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    bool value = false, found = false;
    RC_CHECK(XmlReaderQueryAttributeBool(source->reader, name, &value, &found));
    if (found) RC_CHECK(set(As<set>(object), value));
    return RC_SUCCESS;
}

template <auto query>
RC QueryBool(void *object, std::string *text)
{
    bool value = false;
    RC_CHECK(query(As<query>(object), &value));
    return Assign(text, value ? "yes" : "no");
}

template <auto set>
RC ReadColor(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    RGBCOLOR color;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeColor(source->reader, name, &color, &found));
    if (found) RC_CHECK(set(As<set>(object), &color));
    return RC_SUCCESS;
}

template <auto query>
RC QueryColor(void *object, std::string *text)
{
    const RGBCOLOR *color = nullptr;
    RC_CHECK(query(As<query>(object), &color));
    return AssignColor(text, color);
}

// A count: set from its text, queried as its expression or its number.
template <auto set>
RC ReadCount(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    return WithText(source, name, [object](HSTRING text) { return set(As<set>(object), 0, text); });
}

template <auto query>
RC QueryCount(void *object, std::string *text)
{
    int64 number = 1;
    HSTRING expression = nullptr;
    RC_CHECK(query(As<query>(object), &number, &expression, nullptr));
    return AssignCount(text, number, expression);
}

template <auto set, typename Stored>
RC ReadInteger(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    int32 number = 0;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeInt(source->reader, name, &number, &found));
    if (found) RC_CHECK(set(As<set>(object), (Stored)(int64)number));
    return RC_SUCCESS;
}

template <auto query, typename Stored>
RC QueryInteger(void *object, std::string *text)
{
    Stored number = 0;
    RC_CHECK(query(As<query>(object), &number));
    return AssignDecimal(text, (long long)number);
}

template <auto set>
RC ReadText(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    return WithText(source, name, [object](HSTRING text) { return set(As<set>(object), text); });
}

template <auto query>
RC QueryText(void *object, std::string *text)
{
    HSTRING value = nullptr;
    RC_CHECK(query(As<query>(object), &value));
    return Assign(text, value ? StringGetUTF8String(value) : "");
}

template <auto set>
RC ReadEndian(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *)
{
    int32 endianness = 0;
    RC_CHECK(XmlReaderQueryAttributeEndian(source->reader, &endianness));
    if (endianness) RC_CHECK(set(As<set>(object), (ENDIAN_TYPE)endianness));
    return RC_SUCCESS;
}

template <auto query>
RC QueryEndian(void *object, std::string *text)
{
    ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
    RC_CHECK(query(As<query>(object), &endianness));
    return Assign(text, EndianWord((int)endianness));
}

template <auto set>
RC ReadSigned(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *)
{
    int32 signedness = 0;
    RC_CHECK(XmlReaderQueryAttributeSigned(source->reader, &signedness));
    if (signedness) RC_CHECK(set(As<set>(object), (SIGNED_TYPE)signedness));
    return RC_SUCCESS;
}

template <auto query>
RC QuerySigned(void *object, std::string *text)
{
    SIGNED_TYPE signedness = (SIGNED_TYPE)0;
    RC_CHECK(query(As<query>(object), &signedness));
    return Assign(text, (int)signedness == 2 ? "yes" : (int)signedness == 1 ? "no" : "");
}

// ---- structures ----

template <STRUCTURE_SETTING setting>
RC StructureOwn(void *object, bool *own)
{
    return StructureQuerySettingOwn(AsStructure(object), setting, own);
}

RC ReadStructureLength(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *)
{
    bool found = false, bits = false;
    int64 number = 0;
    TextAttribute text;
    RC_CHECK(XmlReaderQueryAttributeLength(source->reader, source->factory, &number, &text.text, &bits, &found));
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

RC ReadStructureOrder(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    return WithText(source, name, [object](HSTRING text) {
        const char *word = StringGetUTF8String(text);
        word = word ? word : "";
        return StructureSetOrder(AsStructure(object), strcmp(word, "fixed") == 0      ? ORDER_TYPE_FIXED
                                                      : strcmp(word, "variable") == 0 ? ORDER_TYPE_VARIABLE
                                                                                      : ORDER_TYPE_NOT_SET);
    });
}

RC QueryStructureOrder(void *object, std::string *text)
{
    ORDER_TYPE order = ORDER_TYPE_FIXED;
    RC_CHECK(StructureQueryOrder(AsStructure(object), &order));
    // A structure whose order no word named maps as a fixed one.
    return Assign(text, order == ORDER_TYPE_VARIABLE ? "variable" : "fixed");
}

RC ReadStructureEncoding(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    return WithText(source, name, [object](HSTRING text) {
        const char *codePage = nullptr;
        RC_CHECK(StringFactoryQueryCodePage(nullptr, &codePage, StringGetUTF8String(text)));
        RC_CHECK(StructureSetDefaultEncoding(AsStructure(object), codePage));
        return RC_SUCCESS;
    });
}

// An encoding's name.
template <auto query>
RC QueryEncoding(void *object, std::string *text)
{
    const char *encoding = nullptr;
    RC_CHECK(query(As<query>(object), &encoding));
    return Assign(text, encoding);
}

const GRAMMAR_ATTRIBUTE StructureAttributes[] = {
    {"name", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr, nullptr},
    {"id", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr, nullptr},
    {"length", GRAMMAR_ATTRIBUTE_COUNT, false, ReadStructureLength, QueryStructureLength,
     StructureOwn<STRUCTURE_SETTING_LENGTH>, nullptr},
    {"lengthunit", GRAMMAR_ATTRIBUTE_COMPANION, false, nullptr, QueryStructureLengthUnit,
     StructureOwn<STRUCTURE_SETTING_LENGTH>, nullptr},
    {"disabled", GRAMMAR_ATTRIBUTE_BOOL, false, ReadBool<StructureSetDisabled>, QueryBool<StructureQueryDisabled>,
     StructureOwn<STRUCTURE_SETTING_DISABLED>, nullptr},
    {"alignment", GRAMMAR_ATTRIBUTE_INTEGER, false, ReadInteger<StructureSetAlignment, uint64>,
     QueryInteger<StructureQueryAlignment, uint64>, StructureOwn<STRUCTURE_SETTING_ALIGNMENT>, nullptr},
    {"repeat", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr, nullptr},
    {"repeatmin", GRAMMAR_ATTRIBUTE_COUNT, false, ReadCount<StructureSetRepeatMin>,
     QueryCount<StructureQueryRepeatMin>, StructureOwn<STRUCTURE_SETTING_REPEAT_MIN>, nullptr},
    {"repeatmax", GRAMMAR_ATTRIBUTE_COUNT, false, ReadCount<StructureSetRepeatMax>,
     QueryCount<StructureQueryRepeatMax>, StructureOwn<STRUCTURE_SETTING_REPEAT_MAX>, nullptr},
    {"extends", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr, nullptr},
    {"consists-of", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr, nullptr},
    {"encoding", GRAMMAR_ATTRIBUTE_TEXT, true, ReadStructureEncoding, QueryEncoding<StructureQueryDefaultEncoding>,
     StructureOwn<STRUCTURE_SETTING_ENCODING>, nullptr},
    {"endian", GRAMMAR_ATTRIBUTE_WORD, true, ReadEndian<StructureSetDefaultEndianness>,
     QueryEndian<StructureQueryDefaultEndianness>, StructureOwn<STRUCTURE_SETTING_ENDIANNESS>, nullptr},
    {"signed", GRAMMAR_ATTRIBUTE_BOOL, true, ReadSigned<StructureSetDefaultSigned>,
     QuerySigned<StructureQueryDefaultSigned>, StructureOwn<STRUCTURE_SETTING_SIGNED>, nullptr},
    {"strokecolor", GRAMMAR_ATTRIBUTE_COLOR, true, ReadColor<StructureSetStrokeColor>,
     QueryColor<StructureQueryStrokeColor>, StructureOwn<STRUCTURE_SETTING_STROKE_COLOR>, nullptr},
    {"fillcolor", GRAMMAR_ATTRIBUTE_COLOR, true, ReadColor<StructureSetFillColor>,
     QueryColor<StructureQueryFillColor>, StructureOwn<STRUCTURE_SETTING_FILL_COLOR>, nullptr},
    {"order", GRAMMAR_ATTRIBUTE_WORD, false, ReadStructureOrder, QueryStructureOrder,
     StructureOwn<STRUCTURE_SETTING_ORDER>, nullptr},
    {"lengthoffset", GRAMMAR_ATTRIBUTE_INTEGER, false, ReadInteger<StructureSetLengthOffset, int32>,
     QueryInteger<StructureQueryLengthOffset, int32>, StructureOwn<STRUCTURE_SETTING_LENGTH_OFFSET>, nullptr},
    {"floating", GRAMMAR_ATTRIBUTE_BOOL, false, ReadBool<StructureSetFloating>, QueryBool<StructureQueryFloating>,
     StructureOwn<STRUCTURE_SETTING_FLOATING>, nullptr},
    {"debug", GRAMMAR_ATTRIBUTE_BOOL, true, ReadBool<StructureSetDebug>, QueryBool<StructureQueryDebug>,
     StructureOwn<STRUCTURE_SETTING_DEBUG>, nullptr},
    {"valueexpression", GRAMMAR_ATTRIBUTE_TEXT, false, ReadText<StructureSetValueExpression>,
     QueryText<StructureQueryValueExpression>, StructureOwn<STRUCTURE_SETTING_VALUE_EXPRESSION>, nullptr},
    {"longname", GRAMMAR_ATTRIBUTE_UNREAD, false, nullptr, nullptr, nullptr, nullptr},
};

// ---- elements ----

STRUCTURE_ELEMENT *AsElement(void *object) { return static_cast<STRUCTURE_ELEMENT *>(object); }

// Own where not derived: for the settings whose Derived query tells so also
// without a base element (those that follow the structure, a number's byte
// alignment), and for a custom element's script, which it owns where it has one.
template <RC (*derived)(STRUCTURE_ELEMENT *, bool *)>
RC ElementOwn(void *object, bool *own)
{
    bool inherited = false;
    RC_CHECK(derived(AsElement(object), &inherited));
    *own = !inherited;
    return RC_SUCCESS;
}

// Held as own, with or without a base element: the file writes it so.
template <STRUCTURE_ELEMENT_SETTING setting>
RC ElementHeld(void *object, bool *own)
{
    return StructureElementQuerySettingOwn(AsElement(object), setting, own);
}

const GRAMMAR_ATTRIBUTE ElementAttributes[] = {
    {"name", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr, nullptr},
    {"mustmatch", GRAMMAR_ATTRIBUTE_BOOL, false, ReadBool<StructureElementSetMustMatch>,
     QueryBool<StructureElementQueryMustMatch>, ElementHeld<STRUCTURE_ELEMENT_SETTING_MUST_MATCH>, nullptr},
    {"id", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr, nullptr},
    {"unused", GRAMMAR_ATTRIBUTE_BOOL, false, ReadBool<StructureElementSetUnused>,
     QueryBool<StructureElementQueryUnused>, ElementHeld<STRUCTURE_ELEMENT_SETTING_UNUSED>, nullptr},
    {"disabled", GRAMMAR_ATTRIBUTE_BOOL, false, ReadBool<StructureElementSetDisabled>,
     QueryBool<StructureElementQueryDisabled>, ElementHeld<STRUCTURE_ELEMENT_SETTING_DISABLED>, nullptr},
    {"strokecolor", GRAMMAR_ATTRIBUTE_COLOR, false, ReadColor<StructureElementSetStrokeColor>,
     QueryColor<StructureElementQueryStrokeColor>, ElementHeld<STRUCTURE_ELEMENT_SETTING_STROKE_COLOR>, nullptr},
    {"fillcolor", GRAMMAR_ATTRIBUTE_COLOR, false, ReadColor<StructureElementSetFillColor>,
     QueryColor<StructureElementQueryFillColor>, ElementHeld<STRUCTURE_ELEMENT_SETTING_FILL_COLOR>, nullptr},
    {"repeatmin", GRAMMAR_ATTRIBUTE_COUNT, false, ReadCount<StructureElementSetRepeatMin>,
     QueryCount<StructureElementQueryRepeatMin>, ElementHeld<STRUCTURE_ELEMENT_SETTING_REPEAT_MIN>, nullptr},
    {"repeatmax", GRAMMAR_ATTRIBUTE_COUNT, false, ReadCount<StructureElementSetRepeatMax>,
     QueryCount<StructureElementQueryRepeatMax>, ElementHeld<STRUCTURE_ELEMENT_SETTING_REPEAT_MAX>, nullptr},
};

// ---- lengths ----

RC WriteLengthData(HXMLWRITER writer, const LENGTH_DATA *length, const char *name, bool withUnit,
                   bool actualWord = false)
{
    if (!length || !length->own) return RC_SUCCESS;
    const char *text = length->expression ? StringGetUTF8String(length->expression) : nullptr;
    if (text)
        RC_CHECK(XmlWriterWriteAttribute(writer, name, text));
    // "actual" is a string's length alone: the reader takes it as the
    // unlimited length elsewhere, so another length of -2 (a constant text
    // such as "6-8") is written as the number, which reads back as itself.
    else if (length->number == -2 && actualWord)
        RC_CHECK(XmlWriterWriteAttribute(writer, name, "actual"));
    else if (length->number == -1)
        RC_CHECK(XmlWriterWriteAttribute(writer, name, "remaining"));
    else
        RC_CHECK(XmlWriterWriteAttributeLongLong(writer, name, length->number));
    if (withUnit && length->unit == LENGTH_UNIT_BITS) RC_CHECK(XmlWriterWriteAttribute(writer, "lengthunit", "bit"));
    return RC_SUCCESS;
}

// A length as the comparison of a save takes it: its expression or its
// number, with its unit.
RC AssignLength(std::string *text, const LENGTH_DATA *length)
{
    if (!length) return Assign(text, "");
    RC_CHECK(AssignCount(text, length->number, length->expression));
    if (length->unit != LENGTH_UNIT_BITS) return RC_SUCCESS;
    try {
        text->append(" bit");
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// A length record in effect (an element's length, an offset's addition), and
// whether the file holds it as the element's own.
template <auto query>
RC QueryLengthData(void *object, std::string *text)
{
    const LENGTH_DATA *length = nullptr;
    RC_CHECK(query(AsElement(object), &length, true));
    return AssignLength(text, length);
}

template <auto query>
RC LengthDataOwn(void *object, bool *own)
{
    const LENGTH_DATA *length = nullptr;
    RC_CHECK(query(AsElement(object), &length, false));
    *own = length && length->own;
    return RC_SUCCESS;
}

const auto QueryElementLength = QueryLengthData<StructureElementQueryLengthData>;
const auto ElementLengthOwn = LengthDataOwn<StructureElementQueryLengthData>;

// The element's own length with its unit, as the file keeps it.
RC WriteElementLength(void *object, HXMLWRITER writer, const char *name)
{
    const LENGTH_DATA *length = nullptr;
    RC_CHECK(StructureElementQueryLengthData(AsElement(object), &length, false));
    RC_CHECK(WriteLengthData(writer, length, name, true));
    return RC_SUCCESS;
}

// A length attribute as the kind setters take it: a plain decimal count as
// the number alone (sparing an expression parse per element), else the text.
struct LengthAttribute {
    TextAttribute text;
    int64 number = 0;
    bool bits = false;
    bool found = false;
    // Elements other than strings take the words "actual" and "remaining" as
    // 0: the unlimited length.
    RC Read(const GRAMMAR_ATTRIBUTE_SOURCE *source, bool keepWords)
    {
        RC_CHECK(XmlReaderQueryAttributeLength(source->reader, source->factory, &number, &text.text, &bits, &found));
        if (found && number > 0 && IsPlainDecimal(text.text)) {
            RC_CHECK(StringDestroy(text.text));
            text.text = nullptr;
        } else if (text.text || (!keepWords && number < 0)) {
            number = 0;
        }
        return RC_SUCCESS;
    }
    LENGTH_UNIT Unit() const { return bits ? LENGTH_UNIT_BITS : LENGTH_UNIT_BYTES; }
};

template <RC (*set)(STRUCTURE_ELEMENT *, int64, HSTRING, LENGTH_UNIT)>
RC ReadElementLength(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *)
{
    LengthAttribute length;
    RC_CHECK(length.Read(source, false));
    if (length.found) RC_CHECK(set(AsElement(object), length.number, length.text.text, length.Unit()));
    return RC_SUCCESS;
}

// ---- values: limits and fixed values ----

bool IsInteger(VALUE_TYPE type) { return type == VALUE_NUMBER_SIGNED || type == VALUE_NUMBER_UNSIGNED; }

// The type a number's limits and fixed values are read back in: float for a
// float, else the integer type of its signedness; none for other kinds.
RC NumberValueType(STRUCTURE_ELEMENT *element, VALUE_TYPE *out)
{
    RC_CHECK(StructureElementNumberQueryIntegerType(element, out));
    NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
    if (*out != VALUE_NONE) RC_CHECK(StructureElementNumberQueryType(element, &type));
    if (type == NUMBER_FLOAT) *out = VALUE_NUMBER_FLOAT;
    return RC_SUCCESS;
}

// The type a value attribute is read in: the kind's, or for a number the
// type in effect now, as a "fixedvalue" tag's value is read: its own type,
// or its base element's (the number's tag is read up to its type and
// signedness). A base element read later in the file may still change it;
// the reader reads the kept text again then. Read in another type than the
// one in effect, the value would be held as a copy retyped from its integer.
VALUE_TYPE TagValueType(const GRAMMAR_ATTRIBUTE_SOURCE *source, VALUE_TYPE kindType, STRUCTURE_ELEMENT *element)
{
    if (kindType != VALUE_NONE) return kindType;
    VALUE_TYPE inEffect = VALUE_NONE;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    if (element && StructureElementQueryType(element, &kind) == RC_SUCCESS && kind == ELEMENT_NUMBER &&
        StructureElementQueryValueType(element, &inEffect) == RC_SUCCESS && inEffect != VALUE_NONE)
        return inEffect;
    XmlAttributeText type(source->reader, "type");
    if (type.text && strcmp(type.c(), "float") == 0) return VALUE_NUMBER_FLOAT;
    int32 signedness = 0;
    if (XmlReaderQueryAttributeSigned(source->reader, &signedness) != RC_SUCCESS) signedness = 0;
    return signedness == 2 ? VALUE_NUMBER_SIGNED : VALUE_NUMBER_UNSIGNED;
}

// A limit or a fixed value in the tag's value type (kindType, or VALUE_NONE
// for a number's). An empty limit of a number kind is an own "no limit": it
// keeps a base element's limit from being inherited.
RC ReadValueAs(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name,
                RC (*set)(STRUCTURE_ELEMENT *, HVALUE), bool takesOver, VALUE_TYPE kindType)
{
    XmlAttributeText present(source->reader, name);
    if (!present.text) return RC_SUCCESS;
    const VALUE_TYPE valueType = TagValueType(source, kindType, AsElement(object));
    const bool noLimit = takesOver && !*present.text && (IsInteger(valueType) || valueType == VALUE_NUMBER_FLOAT);
    HVALUE value = nullptr;
    RC rc = RC_SUCCESS;
    if (!noLimit) rc = XmlReaderQueryAttributeValue(source->reader, source->factory, name, valueType, &value);
    if (rc == RC_SUCCESS) rc = set(AsElement(object), value);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    if (rc == RC_SUCCESS) rc = StructureElementQueryType(AsElement(object), &kind);
    if (rc == RC_SUCCESS && kind == ELEMENT_NUMBER && value && source->keepText)
        rc = source->keepText(source->keepData, AsElement(object), value, present.c());
    if ((rc != RC_SUCCESS || !takesOver) && value && ValueDestroy(value) != RC_SUCCESS)
        REPORT_DESTROY("value", "ValueDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

template <RC (*set)(STRUCTURE_ELEMENT *, HVALUE), bool takesOver, VALUE_TYPE kindType>
RC ReadValue(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    return ReadValueAs(object, source, name, set, takesOver, kindType);
}

// A fixed value, in the type the element module gives the kind's fixed
// values (StructureElementTypeQueryValueType), which a "fixedvalue" tag is
// read in too: both forms of the file read a value alike. A number's type
// is the one in effect (TagValueType). A kind the module gives no value type (a
// script element, a grammar reference) has no "fixedvalue" tags: its one
// fixed value is this attribute, read in the type attributeOnly.
template <STRUCTURE_ELEMENT_TYPE kind, VALUE_TYPE attributeOnly>
RC ReadFixedValue(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    VALUE_TYPE type = kind == ELEMENT_NUMBER ? VALUE_NONE : StructureElementTypeQueryValueType(kind, (SIGNED_TYPE)0);
    if (kind != ELEMENT_NUMBER && type == VALUE_NONE) type = attributeOnly;
    return ReadValueAs(object, source, name, StructureElementAddFixedValue, false, type);
}

// The value as the reader gives it back from its text, where that is
// another value (an integer in the type integers, a float limit of an
// integer number); else a null *out.
RC RetypedForFile(HVALUE value, VALUE_TYPE integers, HVALUE *out)
{
    *out = nullptr;
    HVALUE retyped = nullptr;
    VALUE_TYPE type = VALUE_NONE;
    RC_CHECK(ValueQueryType(value, &type));
    // An integer in another integer type or as a float; a float limit an
    // integer override inherits from a float base element is read as the
    // integer its text begins with, which is what is written, so that the
    // next save writes the same.
    if ((IsInteger(type) && (IsInteger(integers) || integers == VALUE_NUMBER_FLOAT) && type != integers) ||
        (type == VALUE_NUMBER_FLOAT && IsInteger(integers))) {
        RC_CHECK(ValueCreateCopy(&retyped, value));
        RC rc = ValueChangeTypeAsText(retyped, integers);
        if (rc != RC_SUCCESS && ValueDestroy(retyped) != RC_SUCCESS) REPORT_DESTROY("value copy", "ValueDestroy");
        RC_CHECK(rc);
    }
    *out = retyped;
    return RC_SUCCESS;
}

// The kinds whose limits the reader reads as numbers.
bool IsNumberKind(STRUCTURE_ELEMENT_TYPE kind)
{
    return kind == ELEMENT_NUMBER || kind == ELEMENT_OFFSET || kind == ELEMENT_GRAMMAR_REF;
}

// The element's own minimum or maximum. A number's limit is written as it
// bounds the number's values, in the type the reader reads it in (a NaN
// bounds no integer); an own "no limit" is written empty, which the reader
// takes as such for number kinds, so that it stays own once the element
// takes a base element.
template <bool minimum, NUMBER_DISPLAY_TYPE display>
RC WriteLimit(void *object, HXMLWRITER writer, const char *name)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    STRUCTURE_ELEMENT *base = nullptr;
    RC_CHECK(StructureElementQueryParent(element, &base));
    bool own = false;
    HVALUE value = nullptr;
    RC_CHECK(StructureElementQuerySettingOwn(
        element, minimum ? STRUCTURE_ELEMENT_SETTING_MIN_VALUE : STRUCTURE_ELEMENT_SETTING_MAX_VALUE, &own));
    RC_CHECK(minimum ? StructureElementQueryMinValue(element, &value) : StructureElementQueryMaxValue(element, &value));
    if (!own) return RC_SUCCESS;
    VALUE_TYPE integers = VALUE_NONE;
    RC_CHECK(NumberValueType(element, &integers));
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(element, &kind));
    HVALUE typed = nullptr;
    if (value) {
        RC_CHECK(StructureElementNumberCreateLimitInEffect(element, minimum, &typed));
        if (!typed && !base) return RC_SUCCESS;
    }
    RC rc = RC_SUCCESS;
    if (typed)
        rc = GrammarWriteValueAttribute(writer, name, typed, display, integers);
    else if (IsNumberKind(kind))
        rc = XmlWriterWriteAttribute(writer, name, "");
    if (typed && ValueDestroy(typed) != RC_SUCCESS) REPORT_DESTROY("limit", "ValueDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

// Fixed values the element holds of its own, as a "fixedvalues" list; an own
// empty list too, which keeps a base element's values from being inherited.
template <NUMBER_DISPLAY_TYPE display>
RC WriteFixedValueList(void *object, HXMLWRITER writer, const char *)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    bool own = false;
    RC_CHECK(StructureElementQuerySettingOwn(element, STRUCTURE_ELEMENT_SETTING_FIXED_VALUES, &own));
    if (!own) return RC_SUCCESS;
    int32 count = 0;
    RC_CHECK(StructureElementQueryFixedValueCount(element, &count));
    VALUE_TYPE integers = VALUE_NONE;
    RC_CHECK(NumberValueType(element, &integers));
    RC_CHECK(XmlWriterStartElement(writer, "fixedvalues"));
    for (int32 i = 0; i < count; i++) {
        HVALUE value = nullptr;
        RC_CHECK(StructureElementQueryFixedValueByIndex(element, i, &value));
        RC_CHECK(GrammarWriteFixedValue(writer, value, display, integers));
    }
    RC_CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

// Tags that take no fixed-value list: the one fixed value the reader takes
// from "fixedval" is written back there, as the value the reader reads it as.
RC WriteFixedValueAttribute(void *object, HXMLWRITER writer, const char *name)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    bool derived = true;
    int32 count = 0;
    RC_CHECK(StructureElementQueryFixedValuesDerived(element, &derived));
    RC_CHECK(StructureElementQueryFixedValueCount(element, &count));
    if (derived || count == 0) return RC_SUCCESS;
    HVALUE value = nullptr;
    RC_CHECK(StructureElementQueryFixedValueByIndex(element, 0, &value));
    RC_CHECK(GrammarWriteValueAttribute(writer, name, value, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_SIGNED));
    return RC_SUCCESS;
}

// ---- what a save's check compares for the settings written by a write of
// their own: the setting in effect as the file gives it back, and whether the
// file holds it as the element's own (which the write decides) ----

template <bool minimum, NUMBER_DISPLAY_TYPE display>
RC QueryLimitText(void *object, std::string *text)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    RC_CHECK(Assign(text, ""));
    HVALUE stored = nullptr;
    RC_CHECK(minimum ? StructureElementQueryMinValue(element, &stored) : StructureElementQueryMaxValue(element, &stored));
    if (!stored) return RC_SUCCESS;
    HVALUE typed = nullptr;
    RC_CHECK(StructureElementNumberCreateLimitInEffect(element, minimum, &typed));
    if (!typed) return RC_SUCCESS;
    VALUE_TYPE integers = VALUE_NONE;
    RC rc = NumberValueType(element, &integers);
    if (rc == RC_SUCCESS) rc = GrammarValueText(typed, display, integers, text);
    if (ValueDestroy(typed) != RC_SUCCESS) REPORT_DESTROY("limit", "ValueDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

// As WriteLimit decides: an own limit, or an own "no limit" of a number kind.
template <bool minimum>
RC LimitOwn(void *object, bool *own)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    bool held = false;
    HVALUE value = nullptr;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQuerySettingOwn(
        element, minimum ? STRUCTURE_ELEMENT_SETTING_MIN_VALUE : STRUCTURE_ELEMENT_SETTING_MAX_VALUE, &held));
    RC_CHECK(minimum ? StructureElementQueryMinValue(element, &value) : StructureElementQueryMaxValue(element, &value));
    RC_CHECK(StructureElementQueryType(element, &kind));
    *own = held && (value || IsNumberKind(kind));
    return RC_SUCCESS;
}

// A value's name, its text as the file writes it, and its description.
RC AppendValueText(HVALUE value, NUMBER_DISPLAY_TYPE display, VALUE_TYPE integers, std::string *text)
{
    HSTRING name = nullptr, description = nullptr;
    RC_CHECK(ValueQueryName(value, &name));
    RC_CHECK(ValueQueryDescription(value, &description));
    std::string written;
    RC_CHECK(GrammarValueText(value, display, integers, &written));
    const char *nameText = name ? StringGetUTF8String(name) : nullptr;
    const char *descriptionText = description ? StringGetUTF8String(description) : nullptr;
    try {
        text->append(nameText ? nameText : "").append("\x1f").append(written).append("\x1f");
        text->append(descriptionText ? descriptionText : "").append("\x1e");
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Every fixed value in effect, as the file writes it in display and integers.
RC FixedValuesText(STRUCTURE_ELEMENT *element, NUMBER_DISPLAY_TYPE display, VALUE_TYPE integers, std::string *text)
{
    RC_CHECK(Assign(text, ""));
    int32 count = 0;
    RC_CHECK(StructureElementQueryFixedValueCount(element, &count));
    for (int32 i = 0; i < count; i++) {
        HVALUE value = nullptr;
        RC_CHECK(StructureElementQueryFixedValueByIndex(element, i, &value));
        RC_CHECK(AppendValueText(value, display, integers, text));
    }
    return RC_SUCCESS;
}

template <NUMBER_DISPLAY_TYPE display>
RC QueryFixedValueList(void *object, std::string *text)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    int32 count = 0;
    RC_CHECK(StructureElementQueryFixedValueCount(element, &count));
    VALUE_TYPE integers = VALUE_NONE;
    if (count > 0) RC_CHECK(NumberValueType(element, &integers));
    RC_CHECK(FixedValuesText(element, display, integers, text));
    return RC_SUCCESS;
}

// All fixed values in effect: the tag keeps one, without name or description.
RC QueryFixedValueAttribute(void *object, std::string *text)
{
    return FixedValuesText(AsElement(object), NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_SIGNED, text);
}

RC FixedValueListOwn(void *object, bool *own)
{
    return StructureElementQuerySettingOwn(AsElement(object), STRUCTURE_ELEMENT_SETTING_FIXED_VALUES, own);
}

RC FixedValueAttributeOwn(void *object, bool *own)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    bool derived = true;
    int32 count = 0;
    RC_CHECK(StructureElementQueryFixedValuesDerived(element, &derived));
    RC_CHECK(StructureElementQueryFixedValueCount(element, &count));
    *own = !derived && count > 0;
    return RC_SUCCESS;
}

// The value attributes of a kind whose tag takes them, the fixed value as a
// list (children) or as the attribute, read in the kind's value type.
#define GRAMMAR_LIMITS(kindType, display)                                                                      \
    {"minval", GRAMMAR_ATTRIBUTE_VALUE, false, ReadValue<StructureElementSetMinValue, true, kindType>,          \
     QueryLimitText<true, display>, LimitOwn<true>, WriteLimit<true, display>},                                \
    {                                                                                                          \
        "maxval", GRAMMAR_ATTRIBUTE_VALUE, false, ReadValue<StructureElementSetMaxValue, true, kindType>,       \
            QueryLimitText<false, display>, LimitOwn<false>, WriteLimit<false, display>                        \
    }
#define GRAMMAR_FIXED_LIST(kind, display)                                                                      \
    {                                                                                                          \
        "fixedval", GRAMMAR_ATTRIBUTE_CHILDREN, false, ReadFixedValue<kind, VALUE_NONE>,                       \
            QueryFixedValueList<display>, FixedValueListOwn, WriteFixedValueList<display>                      \
    }
#define GRAMMAR_FIXED_ATTRIBUTE(kind, attributeOnly)                                                           \
    {                                                                                                          \
        "fixedval", GRAMMAR_ATTRIBUTE_VALUE, false, ReadFixedValue<kind, attributeOnly>,                       \
            QueryFixedValueAttribute, FixedValueAttributeOwn, WriteFixedValueAttribute                         \
    }

// ---- numbers ----

// The type setter widens a length under 32 bits to a float's. A length the
// float inherits stays inherited, whether its base element comes earlier or
// later in the file (then it is not known yet): it maps as the base's length
// fitted to a float width.
RC ReadNumberType(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    bool isFloat = false, isInteger = false;
    {
        XmlAttributeText type(source->reader, name);
        isFloat = type.text && strcmp(type.c(), "float") == 0;
        isInteger = type.text && strcmp(type.c(), "integer") == 0;
    }
    if (isInteger) RC_CHECK(StructureElementNumberSetType(element, NUMBER_INTEGER));
    if (!isFloat) return RC_SUCCESS;
    STRUCTURE_ELEMENT *base = nullptr;
    RC_CHECK(StructureElementQueryParent(element, &base));
    const bool inherited = base || source->baseComesLater;
    const LENGTH_DATA *length = nullptr;
    RC_CHECK(StructureElementQueryLengthData(element, &length, false));
    const bool ownBefore = length && length->own;
    RC_CHECK(StructureElementNumberSetType(element, NUMBER_FLOAT));
    RC_CHECK(StructureElementQueryLengthData(element, &length, false));
    if (inherited && !ownBefore && length && length->own) RC_CHECK(StructureElementNumberSetLengthDerived(element, true));
    return RC_SUCCESS;
}

// An inherited type is left to the base element, so that it stays inherited.
// An own type that names none over a base element maps as an integer, which
// is what is written: left out, the base element's type would count.
RC WriteNumberType(void *object, HXMLWRITER writer, const char *name)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    // The tag names the type where it is the number's own.
    bool written = false;
    RC_CHECK(StructureElementQuerySettingOwn(element, STRUCTURE_ELEMENT_SETTING_NUMBER_TYPE, &written));
    NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
    RC_CHECK(StructureElementNumberQueryType(element, &type));
    if (type == NUMBER_TYPE_NOT_SET && written) type = NUMBER_INTEGER;
    if (written && type == NUMBER_INTEGER) RC_CHECK(XmlWriterWriteAttribute(writer, name, "integer"));
    if (written && type == NUMBER_FLOAT) RC_CHECK(XmlWriterWriteAttribute(writer, name, "float"));
    return RC_SUCCESS;
}

// An own constant length is written as the length in effect, which the
// window shows and the mapping uses: a float's (its type its own or
// inherited) is the float width it maps as. Read next to "type"="float", a
// length of no float width is widened to one, and over an inherited float
// type it maps so. An inherited length stays inherited: the reader leaves it
// so also where the base comes later in the file.
RC WriteNumberLength(void *object, HXMLWRITER writer, const char *name)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    const LENGTH_DATA *length = nullptr;
    RC_CHECK(StructureElementQueryLengthData(element, &length, false));
    if (!length) return RC_SUCCESS;
    LENGTH_DATA inEffect = *length;
    if (!inEffect.expression)
        RC_CHECK(StructureElementNumberQueryLengthInEffect(element, &inEffect.number, nullptr, nullptr, nullptr));
    RC_CHECK(WriteLengthData(writer, &inEffect, name, true));
    return RC_SUCCESS;
}

// The type the number maps as: an own type that names none, or one over a
// base element, is an integer, as it is written.
RC QueryNumberType(void *object, std::string *text)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
    STRUCTURE_ELEMENT *base = nullptr;
    bool own = false;
    RC_CHECK(StructureElementNumberQueryType(element, &type));
    RC_CHECK(StructureElementQueryParent(element, &base));
    RC_CHECK(StructureElementQuerySettingOwn(element, STRUCTURE_ELEMENT_SETTING_NUMBER_TYPE, &own));
    if (type == NUMBER_TYPE_NOT_SET && (base || own)) type = NUMBER_INTEGER;
    return Assign(text, type == NUMBER_INTEGER ? "integer" : type == NUMBER_FLOAT ? "float" : "");
}

RC QueryNumberLength(void *object, std::string *text)
{
    LENGTH_DATA inEffect = {};
    RC_CHECK(StructureElementNumberQueryLengthInEffect(AsElement(object), &inEffect.number, &inEffect.expression,
                                                       nullptr, &inEffect.unit));
    return AssignLength(text, &inEffect);
}

// A mask as the file keeps it: name, value, description and fixed values.
RC AppendMaskText(HMASK mask, VALUE_TYPE integers, std::string *text)
{
    HSTRING name = nullptr, description = nullptr;
    uint64 value = 0;
    int32 count = 0;
    RC_CHECK(MaskQueryName(mask, &name));
    RC_CHECK(MaskQueryValue(mask, &value));
    RC_CHECK(MaskQueryDescription(mask, &description));
    RC_CHECK(MaskQueryFixedValueCount(mask, &count));
    const char *nameText = name ? StringGetUTF8String(name) : nullptr;
    const char *descriptionText = description && !StringIsEmpty(description) ? StringGetUTF8String(description) : nullptr;
    try {
        text->append(nameText ? nameText : "").append("\x1f").append(std::to_string(value)).append("\x1f");
        text->append(descriptionText ? descriptionText : "").append("\x1f");
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    for (int32 i = 0; i < count; i++) {
        HVALUE fixed = nullptr;
        RC_CHECK(MaskQueryFixedValueByIndex(mask, i, &fixed));
        RC_CHECK(AppendValueText(fixed, NUMBER_DISPLAY_HEX, integers, text));
    }
    try {
        text->push_back('\x1d');
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC QueryMasks(void *object, std::string *text)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    RC_CHECK(Assign(text, ""));
    int32 count = 0;
    RC_CHECK(StructureElementNumberQueryMaskCount(element, &count));
    VALUE_TYPE integers = VALUE_NONE;
    if (count > 0) RC_CHECK(NumberValueType(element, &integers));
    for (int32 i = 0; i < count; i++) {
        HMASK mask = nullptr;
        RC_CHECK(StructureElementNumberQueryMaskByIndex(element, i, &mask));
        RC_CHECK(AppendMaskText(mask, integers, text));
    }
    return RC_SUCCESS;
}

// Masks a number does not have of its own are its base element's list.
RC MasksOwn(void *object, bool *own)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    int32 count = 0;
    RC_CHECK(StructureElementNumberQueryMaskCount(element, &count));
    STRUCTURE_ELEMENT *base = nullptr;
    RC_CHECK(StructureElementQueryParent(element, &base));
    *own = count > 0;
    if (!base || count == 0) return RC_SUCCESS;
    int32 baseCount = 0;
    RC_CHECK(StructureElementNumberQueryMaskCount(base, &baseCount));
    HMASK first = nullptr, baseFirst = nullptr;
    RC_CHECK(StructureElementNumberQueryMaskByIndex(element, 0, &first));
    if (baseCount > 0) RC_CHECK(StructureElementNumberQueryMaskByIndex(base, 0, &baseFirst));
    *own = first != baseFirst;
    return RC_SUCCESS;
}

// A mask's fixed values are read back in the number's value type: they are
// written as that type gives them back.
RC WriteMask(HXMLWRITER writer, HMASK mask, VALUE_TYPE integers)
{
    RC_CHECK(XmlWriterStartElement(writer, "mask"));
    HSTRING name = nullptr;
    RC_CHECK(MaskQueryName(mask, &name));
    if (name) RC_CHECK(XmlWriterWriteAttributeString(writer, "name", name));
    uint64 value = 0;
    RC_CHECK(MaskQueryValue(mask, &value));
    RC_CHECK(XmlWriterWriteAttributeFormat(writer, "value", "0x%llX", (unsigned long long)value));
    HSTRING description = nullptr;
    RC_CHECK(MaskQueryDescription(mask, &description));
    RC_CHECK(GrammarWriteDescription(writer, description));
    int32 count = 0;
    RC_CHECK(MaskQueryFixedValueCount(mask, &count));
    for (int32 i = 0; i < count; i++) {
        HVALUE fixed = nullptr;
        RC_CHECK(MaskQueryFixedValueByIndex(mask, i, &fixed));
        RC_CHECK(GrammarWriteFixedValue(writer, fixed, NUMBER_DISPLAY_HEX, integers));
    }
    RC_CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

RC WriteMasks(void *object, HXMLWRITER writer, const char *)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    bool own = false;
    RC_CHECK(MasksOwn(object, &own));
    if (!own) return RC_SUCCESS;
    int32 count = 0;
    RC_CHECK(StructureElementNumberQueryMaskCount(element, &count));
    VALUE_TYPE integers = VALUE_NONE;
    RC_CHECK(NumberValueType(element, &integers));
    for (int32 i = 0; i < count; i++) {
        HMASK mask = nullptr;
        RC_CHECK(StructureElementNumberQueryMaskByIndex(element, i, &mask));
        RC_CHECK(WriteMask(writer, mask, integers));
    }
    return RC_SUCCESS;
}

RC ReadByteAlignment(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    return WithText(source, name, [object](HSTRING text) {
        const char *word = StringGetUTF8String(text);
        word = word ? word : "";
        const BYTE_ALIGNMENT alignment = strcmp(word, "left") == 0    ? BYTE_ALIGNMENT_LEFT
                                         : strcmp(word, "right") == 0 ? BYTE_ALIGNMENT_RIGHT
                                         : strcmp(word, "no") == 0    ? BYTE_ALIGNMENT_NONE
                                                                      : BYTE_ALIGNMENT_NOT_SET;
        // Other words leave the alignment as it is.
        if (alignment == BYTE_ALIGNMENT_NOT_SET) return RC_SUCCESS;
        return StructureElementNumberSetByteAlignment(AsElement(object), alignment);
    });
}

RC QueryByteAlignment(void *object, std::string *text)
{
    BYTE_ALIGNMENT alignment = BYTE_ALIGNMENT_NOT_SET;
    RC_CHECK(StructureElementNumberQueryByteAlignment(AsElement(object), &alignment));
    // None set maps as no alignment.
    return Assign(text, alignment == BYTE_ALIGNMENT_LEFT ? "left" : alignment == BYTE_ALIGNMENT_RIGHT ? "right" : "no");
}

const char *const DisplayWords[] = {"decimal", "exponent", "hex", "octal", "binary"};

template <RC (*set)(STRUCTURE_ELEMENT *, NUMBER_DISPLAY_TYPE)>
RC ReadDisplay(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *)
{
    int32 display = 0;
    RC_CHECK(XmlReaderQueryAttributeDisplay(source->reader, &display));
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

RC QueryValueExpression(void *object, std::string *text)
{
    HEXPEVAL expression = nullptr;
    RC_CHECK(StructureElementQueryValueExpression(AsElement(object), &expression));
    HSTRING value = nullptr;
    if (expression) RC_CHECK(ExpEvalQueryExpression(expression, &value));
    return Assign(text, value ? StringGetUTF8String(value) : "");
}

// Read after the type (which widens a float's length) and before the limits
// (read in the type and signedness the tag names).
const GRAMMAR_ATTRIBUTE NumberAttributes[] = {
    {"type", GRAMMAR_ATTRIBUTE_WORD, false, ReadNumberType, QueryNumberType,
     ElementHeld<STRUCTURE_ELEMENT_SETTING_NUMBER_TYPE>, WriteNumberType},
    {"length", GRAMMAR_ATTRIBUTE_COUNT, false, ReadElementLength<StructureElementNumberSetLength>, QueryNumberLength,
     ElementLengthOwn, WriteNumberLength},
    {"lengthunit", GRAMMAR_ATTRIBUTE_COMPANION, false, nullptr, nullptr, nullptr, nullptr},
    // A float's own signedness is kept too: its values stay floats, and it is
    // the signedness the number has when it becomes an integer again. An own
    // signedness is written also where it equals the structure's default,
    // which it would otherwise follow after a reading.
    {"signed", GRAMMAR_ATTRIBUTE_BOOL, true, ReadSigned<StructureElementNumberSetSigned>,
     QuerySigned<StructureElementNumberQuerySigned>, ElementOwn<StructureElementNumberQuerySignedDerived>, nullptr},
    {"bytealignment", GRAMMAR_ATTRIBUTE_WORD, false, ReadByteAlignment, QueryByteAlignment,
     ElementOwn<StructureElementNumberQueryByteAlignmentDerived>, nullptr},
    {"endian", GRAMMAR_ATTRIBUTE_WORD, true, ReadEndian<StructureElementNumberSetEndianess>,
     QueryEndian<StructureElementNumberQueryEndianess>, ElementOwn<StructureElementNumberQueryEndianessDerived>,
     nullptr},
    {"display", GRAMMAR_ATTRIBUTE_WORD, false, ReadDisplay<StructureElementNumberSetDisplay>,
     QueryDisplay<StructureElementNumberQueryDisplay, NUMBER_DISPLAY_DECIMAL>,
     ElementHeld<STRUCTURE_ELEMENT_SETTING_DISPLAY>, nullptr},
    {"valueexpression", GRAMMAR_ATTRIBUTE_TEXT, false, ReadText<StructureElementNumberSetValueExpression>,
     QueryValueExpression, ElementHeld<STRUCTURE_ELEMENT_SETTING_VALUE_EXPRESSION>, nullptr},
    // Numbers are written in decimal, which the reader reads back unchanged.
    GRAMMAR_LIMITS(VALUE_NONE, NUMBER_DISPLAY_DECIMAL),
    GRAMMAR_FIXED_LIST(ELEMENT_NUMBER, NUMBER_DISPLAY_DECIMAL),
    // Child tags after the fixed values.
    {"mask", GRAMMAR_ATTRIBUTE_CHILDREN, false, nullptr, QueryMasks, MasksOwn, WriteMasks},
    {"longname", GRAMMAR_ATTRIBUTE_UNREAD, false, nullptr, nullptr, nullptr, nullptr},
    {"repeat", GRAMMAR_ATTRIBUTE_UNREAD, false, nullptr, nullptr, nullptr, nullptr},
};

// ---- offsets ----

RC ReadAdditional(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    return WithText(source, name, [object](HSTRING text) {
        return StructureElementOffsetSetAdditionalOffset(AsElement(object), 0, text, LENGTH_UNIT_BYTES);
    });
}

// An addition is a number, a negative one too: the words a length is written
// with for -1 and -2 would read back as an expression of that name.
RC WriteAdditional(void *object, HXMLWRITER writer, const char *name)
{
    const LENGTH_DATA *additional = nullptr;
    RC_CHECK(StructureElementOffsetQueryAdditionalOffsetData(AsElement(object), &additional, false));
    if (!additional || !additional->own) return RC_SUCCESS;
    const char *text = additional->expression ? StringGetUTF8String(additional->expression) : nullptr;
    if (text)
        RC_CHECK(XmlWriterWriteAttribute(writer, name, text));
    else
        RC_CHECK(XmlWriterWriteAttributeLongLong(writer, name, additional->number));
    return RC_SUCCESS;
}

const GRAMMAR_ATTRIBUTE OffsetAttributes[] = {
    {"length", GRAMMAR_ATTRIBUTE_COUNT, false, ReadElementLength<StructureElementOffsetSetLength>, QueryElementLength,
     ElementLengthOwn, WriteElementLength},
    {"lengthunit", GRAMMAR_ATTRIBUTE_COMPANION, false, nullptr, nullptr, nullptr, nullptr},
    {"references", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr, nullptr},
    {"referenced-size", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr, nullptr},
    {"relative-to", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr, nullptr},
    {"additional", GRAMMAR_ATTRIBUTE_COUNT, false, ReadAdditional,
     QueryLengthData<StructureElementOffsetQueryAdditionalOffsetData>,
     LengthDataOwn<StructureElementOffsetQueryAdditionalOffsetData>, WriteAdditional},
    {"endian", GRAMMAR_ATTRIBUTE_WORD, true, ReadEndian<StructureElementOffsetSetEndianess>,
     QueryEndian<StructureElementOffsetQueryEndianess>, ElementOwn<StructureElementOffsetQueryEndianessDerived>,
     nullptr},
    {"display", GRAMMAR_ATTRIBUTE_WORD, false, ReadDisplay<StructureElementOffsetSetDisplay>,
     QueryDisplay<StructureElementOffsetQueryDisplay, NUMBER_DISPLAY_HEX>,
     ElementHeld<STRUCTURE_ELEMENT_SETTING_DISPLAY>, nullptr},
    {"valueexpression", GRAMMAR_ATTRIBUTE_TEXT, false, ReadText<StructureElementOffsetSetValueExpression>,
     QueryValueExpression, ElementHeld<STRUCTURE_ELEMENT_SETTING_VALUE_EXPRESSION>, nullptr},
    {"follownullreference", GRAMMAR_ATTRIBUTE_BOOL, false, ReadBool<StructureElementOffsetSetFollowNullReference>,
     QueryBool<StructureElementOffsetQueryFollowNullReference>,
     ElementHeld<STRUCTURE_ELEMENT_SETTING_FOLLOW_NULL_REFERENCE>, nullptr},
    GRAMMAR_LIMITS(VALUE_NUMBER_SIGNED, (NUMBER_DISPLAY_TYPE)0),
    GRAMMAR_FIXED_ATTRIBUTE(ELEMENT_OFFSET, VALUE_NONE),
    {"longname", GRAMMAR_ATTRIBUTE_UNREAD, false, nullptr, nullptr, nullptr, nullptr},
    {"repeat", GRAMMAR_ATTRIBUTE_UNREAD, false, nullptr, nullptr, nullptr, nullptr},
};

// ---- strings ----

RC ReadStringType(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    XmlAttributeText type(source->reader, name);
    if (!type.text) return RC_SUCCESS;
    const char *word = type.c();
    const STRING_LENGTH_TYPE value = strcmp(word, "fixed-length") == 0           ? STRING_LENGTH_FIXED
                                     : strcmp(word, "zero-terminated") == 0      ? STRING_LENGTH_ZERO_TERMINATED
                                     : strcmp(word, "pascal") == 0               ? STRING_LENGTH_PASCAL
                                     : strcmp(word, "delimiter-terminated") == 0 ? STRING_LENGTH_DELIMITER_TERMINATED
                                                                                 : STRING_LENGTH_NOT_SET;
    RC_CHECK(StructureElementStringSetType(AsElement(object), value));
    return RC_SUCCESS;
}

// Whether the string's tag names its type: where it is its own, or the
// string has no base element.
RC StringTypeWritten(STRUCTURE_ELEMENT *element, STRING_LENGTH_TYPE *type, bool *written)
{
    RC_CHECK(StructureElementStringQueryType(element, type));
    STRUCTURE_ELEMENT *base = nullptr;
    RC_CHECK(StructureElementQueryParent(element, &base));
    bool derived = false;
    RC_CHECK(StructureElementStringQueryTypeDerived(element, &derived));
    *written = !base || !derived;
    return RC_SUCCESS;
}

RC WriteStringType(void *object, HXMLWRITER writer, const char *name)
{
    STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
    bool written = false;
    RC_CHECK(StringTypeWritten(AsElement(object), &type, &written));
    // No type at all (a new element made without the kind's defaults, or a
    // word the reader did not know) is written as none: a tag without a type
    // reads back as none, which maps like "zero-terminated".
    if (!written || type == STRING_LENGTH_NOT_SET) return RC_SUCCESS;
    const char *word = type == STRING_LENGTH_FIXED                ? "fixed-length"
                       : type == STRING_LENGTH_PASCAL              ? "pascal"
                       : type == STRING_LENGTH_DELIMITER_TERMINATED ? "delimiter-terminated"
                                                                    : "zero-terminated";
    RC_CHECK(XmlWriterWriteAttribute(writer, name, word));
    return RC_SUCCESS;
}

// Whatever the type, a length or a delimiter is the string's own: the
// mapping checks every string's length against the bytes that remain, and
// strings derived from this one may take either for a type of their own.
// Without a type the string keeps the type it inherits (its base element may
// come later in the file). A string keeps the words "actual" and "remaining".
RC ReadStringLength(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *)
{
    LengthAttribute length;
    RC_CHECK(length.Read(source, true));
    // In the unit the file names, which the writer writes for a string too.
    if (length.found)
        RC_CHECK(StructureElementSetLength(AsElement(object), length.number, length.text.text, length.Unit()));
    return RC_SUCCESS;
}

// The reader turns an inherited length "actual" of a string whose tag names
// the type "fixed-length" into "remaining": that length is written with the
// type, as the element's own.
RC WriteStringLength(void *object, HXMLWRITER writer, const char *name)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
    bool typeWritten = false, derived = false;
    RC_CHECK(StringTypeWritten(element, &type, &typeWritten));
    const LENGTH_DATA *length = nullptr;
    RC_CHECK(StructureElementQueryLengthDerived(element, &derived));
    RC_CHECK(StructureElementQueryLengthData(element, &length, true));
    if (typeWritten && type == STRING_LENGTH_FIXED && derived && length && length->number == STRING_LENGTH_ACTUAL) {
        LENGTH_DATA own = *length;
        own.own = true;
        RC_CHECK(WriteLengthData(writer, &own, name, true, true));
        return RC_SUCCESS;
    }
    RC_CHECK(StructureElementQueryLengthData(element, &length, false));
    RC_CHECK(WriteLengthData(writer, length, name, true, true));
    return RC_SUCCESS;
}

RC ReadDelimiter(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    uint8 *bytes = nullptr;
    size_t count = 0;
    bool found = false;
    RC_CHECK(XmlReaderQueryAttributeHexBytes(source->reader, name, &bytes, &count, &found));
    RC rc = found ? StructureElementStringSetDelimiter(AsElement(object), count, bytes) : RC_SUCCESS;
    MemoryFree(bytes);
    RC_CHECK(rc);
    return RC_SUCCESS;
}

RC QueryStringType(void *object, std::string *text)
{
    STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
    RC_CHECK(StructureElementStringQueryType(AsElement(object), &type));
    return Assign(text, type == STRING_LENGTH_FIXED                  ? "fixed-length"
                        : type == STRING_LENGTH_PASCAL               ? "pascal"
                        : type == STRING_LENGTH_DELIMITER_TERMINATED ? "delimiter-terminated"
                        : type == STRING_LENGTH_NOT_SET              ? ""
                                                                     : "zero-terminated");
}

// As WriteStringType decides: an own type that names one.
RC StringTypeOwn(void *object, bool *own)
{
    STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
    bool derived = true;
    RC_CHECK(StructureElementStringQueryType(AsElement(object), &type));
    RC_CHECK(StructureElementStringQueryTypeDerived(AsElement(object), &derived));
    *own = !derived && type != STRING_LENGTH_NOT_SET;
    return RC_SUCCESS;
}

// As WriteStringLength decides: an own length, or an inherited "actual" the
// tag's own fixed-length type keeps.
RC StringLengthOwn(void *object, bool *own)
{
    STRUCTURE_ELEMENT *element = AsElement(object);
    STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
    bool typeWritten = false, derived = false;
    RC_CHECK(StringTypeWritten(element, &type, &typeWritten));
    const LENGTH_DATA *length = nullptr;
    RC_CHECK(StructureElementQueryLengthDerived(element, &derived));
    RC_CHECK(StructureElementQueryLengthData(element, &length, true));
    *own = typeWritten && type == STRING_LENGTH_FIXED && derived && length && length->number == STRING_LENGTH_ACTUAL;
    if (*own) return RC_SUCCESS;
    RC_CHECK(ElementLengthOwn(object, own));
    return RC_SUCCESS;
}

RC QueryDelimiter(void *object, std::string *text)
{
    uint64 count = 0;
    const uint8 *bytes = nullptr;
    RC_CHECK(StructureElementStringQueryDelimiter(AsElement(object), &count, &bytes));
    static const char digits[] = "0123456789ABCDEF";
    try {
        text->clear();
        for (uint64 i = 0; bytes && i < count; i++) {
            text->push_back(digits[bytes[i] >> 4]);
            text->push_back(digits[bytes[i] & 0xF]);
        }
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC ReadStringEncoding(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    return WithText(source, name, [object](HSTRING text) {
        return StructureElementStringSetEncoding(AsElement(object), StringGetUTF8String(text));
    });
}

// The length and delimiter after the type, which decides how they are written.
const GRAMMAR_ATTRIBUTE StringAttributes[] = {
    {"type", GRAMMAR_ATTRIBUTE_WORD, false, ReadStringType, QueryStringType, StringTypeOwn, WriteStringType},
    {"length", GRAMMAR_ATTRIBUTE_COUNT, false, ReadStringLength, QueryElementLength, StringLengthOwn,
     WriteStringLength},
    {"lengthunit", GRAMMAR_ATTRIBUTE_COMPANION, false, nullptr, nullptr, nullptr, nullptr},
    // Own bytes, with or without a base element; an own empty delimiter
    // follows the base element's, as a tag without one does.
    {"delimiter", GRAMMAR_ATTRIBUTE_TEXT, false, ReadDelimiter, QueryDelimiter,
     ElementHeld<STRUCTURE_ELEMENT_SETTING_DELIMITER>, nullptr},
    {"encoding", GRAMMAR_ATTRIBUTE_TEXT, true, ReadStringEncoding, QueryEncoding<StructureElementStringQueryEncoding>,
     ElementOwn<StructureElementStringQueryEncodingDerived>, nullptr},
    GRAMMAR_LIMITS(VALUE_STRING, (NUMBER_DISPLAY_TYPE)0),
    GRAMMAR_FIXED_LIST(ELEMENT_STRING, (NUMBER_DISPLAY_TYPE)0),
    {"longname", GRAMMAR_ATTRIBUTE_UNREAD, false, nullptr, nullptr, nullptr, nullptr},
};

// ---- binaries, custom elements, script elements ----

const GRAMMAR_ATTRIBUTE BinaryAttributes[] = {
    {"length", GRAMMAR_ATTRIBUTE_COUNT, false, ReadElementLength<StructureElementBinarySetLength>, QueryElementLength,
     ElementLengthOwn, WriteElementLength},
    {"lengthunit", GRAMMAR_ATTRIBUTE_COMPANION, false, nullptr, nullptr, nullptr, nullptr},
    GRAMMAR_LIMITS(VALUE_BINARY, (NUMBER_DISPLAY_TYPE)0),
    GRAMMAR_FIXED_LIST(ELEMENT_BINARY, (NUMBER_DISPLAY_TYPE)0),
    {"longname", GRAMMAR_ATTRIBUTE_UNREAD, false, nullptr, nullptr, nullptr, nullptr},
};

// The grammar's script a custom element runs, named by its id. A reference
// that names none of the grammar's scripts (an unknown id, a name, nothing)
// leaves the element without a script; the element keeps the reference, so
// that its mapping can name the script it misses and a save writes it again.
RC ReadCustomScript(void *object, const GRAMMAR_ATTRIBUTE_SOURCE *source, const char *name)
{
    int32 id = 0;
    bool isName = true, found = false;
    RC_CHECK(XmlReaderQueryAttributeIdRef(source->reader, name, &id, &isName, &found));
    if (!found || !source->grammar) return RC_SUCCESS;
    HSCRIPT script = nullptr;
    if (!isName) RC_CHECK(GrammarQueryScriptById(source->grammar, (UNIQUE_ID)id, &script));
    if (script) return StructureElementCustomSetScript(AsElement(object), script);
    return WithText(source, name, [object](HSTRING text) {
        const char *reference = StringGetUTF8String(text);
        return StructureElementCustomSetUnresolvedScript(AsElement(object), reference ? reference : "");
    });
}

// The script's id, or the reference that named none as it was read.
RC QueryCustomScript(void *object, std::string *text)
{
    HSCRIPT script = nullptr;
    UNIQUE_ID id = 0;
    RC_CHECK(StructureElementCustomQueryScript(AsElement(object), &script));
    if (script) RC_CHECK(ScriptQueryId(script, &id));
    if (!script) {
        HSTRING reference = nullptr;
        RC_CHECK(StructureElementCustomQueryUnresolvedScript(AsElement(object), &reference));
        const char *unresolved = reference ? StringGetUTF8String(reference) : nullptr;
        return Assign(text, unresolved ? unresolved : "");
    }
    if (id == 0) return Assign(text, "");
    return AssignFormat(text, "id:%lld", (long long)id);
}

const GRAMMAR_ATTRIBUTE CustomAttributes[] = {
    {"length", GRAMMAR_ATTRIBUTE_COUNT, false, ReadElementLength<StructureElementSetLength>, QueryElementLength,
     ElementLengthOwn, WriteElementLength},
    {"lengthunit", GRAMMAR_ATTRIBUTE_COMPANION, false, nullptr, nullptr, nullptr, nullptr},
    {"script", GRAMMAR_ATTRIBUTE_TEXT, false, ReadCustomScript, QueryCustomScript,
     ElementOwn<StructureElementCustomQueryScriptDerived>, nullptr},
    // The tag takes no fixed value; those a custom element holds are kept as a list.
    {"fixedval", GRAMMAR_ATTRIBUTE_CHILDREN, false, nullptr, QueryFixedValueList<(NUMBER_DISPLAY_TYPE)0>,
     FixedValueListOwn, WriteFixedValueList<(NUMBER_DISPLAY_TYPE)0>},
};

// The script a script element runs of its own.
RC QueryScriptElementScript(void *object, std::string *text)
{
    HSCRIPT script = nullptr;
    RC_CHECK(StructureElementScriptQueryScript(AsElement(object), &script));
    return GrammarScriptText(script, text);
}

RC ScriptElementScriptOwn(void *object, bool *own)
{
    bool derived = true;
    HSCRIPT script = nullptr;
    RC_CHECK(StructureElementScriptQueryScriptDerived(AsElement(object), &derived));
    if (!derived) RC_CHECK(StructureElementScriptQueryScript(AsElement(object), &script));
    *own = script != nullptr;
    return RC_SUCCESS;
}

RC WriteScriptElementScript(void *object, HXMLWRITER writer, const char *)
{
    bool own = false;
    RC_CHECK(ScriptElementScriptOwn(object, &own));
    HSCRIPT script = nullptr;
    if (own) RC_CHECK(StructureElementScriptQueryScript(AsElement(object), &script));
    if (script) RC_CHECK(ScriptWriteToXml(script, writer));
    return RC_SUCCESS;
}

const GRAMMAR_ATTRIBUTE ScriptAttributes[] = {
    GRAMMAR_LIMITS(VALUE_STRING, (NUMBER_DISPLAY_TYPE)0),
    GRAMMAR_FIXED_ATTRIBUTE(ELEMENT_SCRIPT, VALUE_STRING),
    {"script", GRAMMAR_ATTRIBUTE_CHILDREN, false, nullptr, QueryScriptElementScript, ScriptElementScriptOwn,
     WriteScriptElementScript},
};

// ---- grammar references, structure references ----

// The texts of a grammar reference are its own where it holds them.
template <RC (*query)(STRUCTURE_ELEMENT *, HSTRING *)>
RC TextOwn(void *object, bool *own)
{
    HSTRING value = nullptr;
    RC_CHECK(query(AsElement(object), &value));
    *own = value != nullptr;
    return RC_SUCCESS;
}

const GRAMMAR_ATTRIBUTE GrammarRefAttributes[] = {
    {"filename", GRAMMAR_ATTRIBUTE_TEXT, false, ReadText<StructureElementGrammarRefSetFileName>,
     QueryText<StructureElementGrammarRefQueryFileName>, TextOwn<StructureElementGrammarRefQueryFileName>, nullptr},
    {"uti", GRAMMAR_ATTRIBUTE_TEXT, false, ReadText<StructureElementGrammarRefSetUTI>,
     QueryText<StructureElementGrammarRefQueryUTI>, TextOwn<StructureElementGrammarRefQueryUTI>, nullptr},
    {"fileextension", GRAMMAR_ATTRIBUTE_TEXT, false, ReadText<StructureElementGrammarRefSetFileExtension>,
     QueryText<StructureElementGrammarRefQueryFileExtension>, TextOwn<StructureElementGrammarRefQueryFileExtension>,
     nullptr},
    GRAMMAR_LIMITS(VALUE_NUMBER_SIGNED, (NUMBER_DISPLAY_TYPE)0),
    GRAMMAR_FIXED_ATTRIBUTE(ELEMENT_GRAMMAR_REF, VALUE_NUMBER_SIGNED),
};

const GRAMMAR_ATTRIBUTE StructRefAttributes[] = {
    {"structure", GRAMMAR_ATTRIBUTE_LINK, false, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

RC GrammarNumberValueType(STRUCTURE_ELEMENT *element, VALUE_TYPE *out)
{
    if (!element || !out) RC_CHECK(RC_INVALID_PARAMETER);
    RC_CHECK(NumberValueType(element, out));
    return RC_SUCCESS;
}

#define TABLE(attributes)                                    \
    *count = sizeof(attributes) / sizeof((attributes)[0]); \
    return attributes

const GRAMMAR_ATTRIBUTE *GrammarElementKindAttributes(STRUCTURE_ELEMENT_TYPE kind, size_t *count)
{
    switch (kind) {
    case ELEMENT_BINARY: TABLE(BinaryAttributes);
    case ELEMENT_CUSTOM: TABLE(CustomAttributes);
    case ELEMENT_GRAMMAR_REF: TABLE(GrammarRefAttributes);
    case ELEMENT_NUMBER: TABLE(NumberAttributes);
    case ELEMENT_OFFSET: TABLE(OffsetAttributes);
    case ELEMENT_SCRIPT: TABLE(ScriptAttributes);
    case ELEMENT_STRING: TABLE(StringAttributes);
    case ELEMENT_STRUCTURE_REF: TABLE(StructRefAttributes);
    default:
        *count = 0;
        return nullptr;
    }
}

const GRAMMAR_ATTRIBUTE *GrammarStructureAttributes(size_t *count) { TABLE(StructureAttributes); }

const GRAMMAR_ATTRIBUTE *GrammarElementAttributes(size_t *count) { TABLE(ElementAttributes); }

#undef TABLE

namespace {
// The entries of a table whose attribute a tag has, by their place.
struct PresentAttributes {
    const GRAMMAR_ATTRIBUTE *table;
    size_t count;
    uint64 present;
};

void MarkPresent(void *data, const char *name)
{
    PresentAttributes *found = static_cast<PresentAttributes *>(data);
    for (size_t i = 0; i < found->count; i++)
        if (found->table[i].name[0] == name[0] && strcmp(found->table[i].name, name) == 0)
            found->present |= uint64(1) << i;
}
}  // namespace

RC GrammarAttributesRead(const GRAMMAR_ATTRIBUTE *table, size_t count, void *object,
                         const GRAMMAR_ATTRIBUTE_SOURCE *source, const char **failed)
{
    if (failed) *failed = nullptr;
    // Every read sets its setting where the tag has its attribute, and does
    // nothing where it has not: the tag's few attributes, walked once, choose
    // the reads, in the table's order, instead of a lookup for every entry.
    PresentAttributes found = {table, count, 0};
    const bool walked = count <= 64 && XmlReaderForEachAttributeName(source->reader, MarkPresent, &found);
    for (size_t i = 0; i < count; i++) {
        if (!table[i].read || (walked && !(found.present & (uint64(1) << i)))) continue;
        RC rc = table[i].read(object, source, table[i].name);
        if (rc != RC_SUCCESS && failed) *failed = table[i].name;
        RC_CHECK(rc);
    }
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

RC GrammarAttributeWrite(const GRAMMAR_ATTRIBUTE *attribute, void *object, HXMLWRITER writer, bool inherits,
                         const std::string &defaultText, bool children)
{
    if (children != (attribute->form == GRAMMAR_ATTRIBUTE_CHILDREN)) return RC_SUCCESS;
    if (attribute->write) {
        RC_CHECK(attribute->write(object, writer, attribute->name));
        return RC_SUCCESS;
    }
    std::string written;
    RC_CHECK(GrammarAttributeWrittenText(attribute, object, inherits, defaultText, &written));
    if (!written.empty()) RC_CHECK(XmlWriterWriteAttribute(writer, attribute->name, written.c_str()));
    return RC_SUCCESS;
}

// An integer value is written as the number its bits are in integers (when
// that is an integer type), the type the reader gives it back, or as a float
// where the number is a float in effect (an integer limit it inherits from
// an integer base element); a float as a text the reader gives back the same
// double from.
RC GrammarWriteValueAttribute(HXMLWRITER writer, const char *name, HVALUE value, NUMBER_DISPLAY_TYPE display,
                              VALUE_TYPE integers)
{
    HVALUE retyped = nullptr;
    RC_CHECK(RetypedForFile(value, integers, &retyped));
    if (retyped) value = retyped;
    // A number's text, ASCII as it nearly always is, is written as it is
    // formatted: a save writes limits for many elements, and a string made
    // for each went from Latin-1 to UTF-16 to UTF-8 on the way.
    RC rc = RC_SUCCESS;
    bool written = false;
    VALUE_TYPE textType = VALUE_NONE;
    if (ValueQueryType(value, &textType) == RC_SUCCESS &&
        (textType == VALUE_NUMBER_SIGNED || textType == VALUE_NUMBER_UNSIGNED || textType == VALUE_NUMBER_FLOAT)) {
        char buffer[VALUE_NUMBER_TEXT_SIZE];
        if (ValueConvertNumberToStringExactly(value, buffer, sizeof buffer, display) == RC_SUCCESS &&
            std::all_of(buffer, buffer + strlen(buffer), [](char c) { return (unsigned char)c < 0x80; })) {
            rc = XmlWriterWriteAttribute(writer, name, buffer);
            written = true;
        }
    }
    HSTRING text = nullptr;
    if (!written) rc = StringCreate(&text, nullptr);
    if (!written && rc == RC_SUCCESS) rc = ValueConvertToStringExactly(value, text, display);
    if (!written && rc == RC_SUCCESS) rc = XmlWriterWriteAttributeString(writer, name, text);
    if (text && StringDestroy(text) != RC_SUCCESS) REPORT_DESTROY("value text", "StringDestroy");
    if (retyped && ValueDestroy(retyped) != RC_SUCCESS) REPORT_DESTROY("value copy", "ValueDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

RC GrammarValueText(HVALUE value, NUMBER_DISPLAY_TYPE display, VALUE_TYPE integers, std::string *text)
{
    if (!value || !text) RC_CHECK(RC_INVALID_PARAMETER);
    HVALUE retyped = nullptr;
    RC_CHECK(RetypedForFile(value, integers, &retyped));
    value = retyped ? retyped : value;
    // A number's text without an engine string, as the writer writes it: the
    // check of a save takes the limit of nearly every number.
    RC rc = RC_SUCCESS;
    VALUE_TYPE type = VALUE_NONE;
    if (ValueQueryType(value, &type) == RC_SUCCESS &&
        (type == VALUE_NUMBER_SIGNED || type == VALUE_NUMBER_UNSIGNED || type == VALUE_NUMBER_FLOAT)) {
        char buffer[VALUE_NUMBER_TEXT_SIZE];
        if (ValueConvertNumberToStringExactly(value, buffer, sizeof buffer, display) == RC_SUCCESS &&
            std::all_of(buffer, buffer + strlen(buffer), [](char c) { return (unsigned char)c < 0x80; })) {
            rc = Assign(text, buffer);
            if (retyped && ValueDestroy(retyped) != RC_SUCCESS) REPORT_DESTROY("value copy", "ValueDestroy");
            RC_CHECK(rc);
            return RC_SUCCESS;
        }
    }
    HSTRING converted = nullptr;
    rc = StringCreate(&converted, nullptr);
    if (rc == RC_SUCCESS) rc = ValueConvertToStringExactly(value, converted, display);
    if (rc == RC_SUCCESS) rc = Assign(text, StringGetUTF8String(converted));
    if (converted && StringDestroy(converted) != RC_SUCCESS) REPORT_DESTROY("value text", "StringDestroy");
    if (retyped && ValueDestroy(retyped) != RC_SUCCESS) REPORT_DESTROY("value copy", "ValueDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

RC GrammarScriptText(HSCRIPT script, std::string *text)
{
    if (!text) RC_CHECK(RC_INVALID_PARAMETER);
    RC_CHECK(Assign(text, ""));
    if (!script) return RC_SUCCESS;
    HSTRING name = nullptr, description = nullptr, source = nullptr;
    SCRIPT_TYPE type = (SCRIPT_TYPE)0;
    SCRIPT_ENGINE_TYPE language = (SCRIPT_ENGINE_TYPE)0;
    RC_CHECK(ScriptQueryName(script, &name));
    RC_CHECK(ScriptQueryDescription(script, &description));
    RC_CHECK(ScriptQuerySource(script, &source));
    RC_CHECK(ScriptQueryType(script, &type));
    RC_CHECK(ScriptQueryLanguage(script, &language));
    const char *typeWord = ScriptTypeQueryWord(type);
    const char *languageWord = ScriptLanguageQueryWord(language);
    const char *sourceText = source && !StringIsEmpty(source) ? StringGetUTF8String(source) : nullptr;
    const char *descriptionText = description ? StringGetUTF8String(description) : nullptr;
    const char *nameText = name ? StringGetUTF8String(name) : "unnamed";
    try {
        text->append(nameText ? nameText : "").append("\x1f").append(typeWord ? typeWord : "").append("\x1f");
        text->append(languageWord ? languageWord : "").append("\x1f");
        text->append(descriptionText ? descriptionText : "").append("\x1f").append(sourceText ? sourceText : "");
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC GrammarWriteFixedValue(HXMLWRITER writer, HVALUE value, NUMBER_DISPLAY_TYPE display, VALUE_TYPE integers)
{
    RC_CHECK(XmlWriterStartElement(writer, "fixedvalue"));
    HSTRING name = nullptr;
    RC_CHECK(ValueQueryName(value, &name));
    if (name) RC_CHECK(XmlWriterWriteAttributeString(writer, "name", name));
    RC_CHECK(GrammarWriteValueAttribute(writer, "value", value, display, integers));
    HSTRING description = nullptr;
    RC_CHECK(ValueQueryDescription(value, &description));
    RC_CHECK(GrammarWriteDescription(writer, description));
    RC_CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

RC GrammarWriteDescription(HXMLWRITER writer, HSTRING description)
{
    if (!description || StringIsEmpty(description)) return RC_SUCCESS;
    RC_CHECK(XmlWriterStartElement(writer, "description"));
    RC_CHECK(XmlWriterWriteString(writer, description));
    RC_CHECK(XmlWriterEndElement(writer));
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
