#include "structurewriter.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>

#include "array.h"
#include "element.h"
#include "elementcustom.h"
#include "elementgrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementscript.h"
#include "elementstring.h"
#include "elementstructref.h"
#include "mask.h"
#include "giofile.h"
#include "koexpeval.h"
#include "scripts.h"
#include "trace.h"
#include "value.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/structurewriter";

#define CHECK(expression)             \
    do {                              \
        RC checked_ = (expression);   \
        if (checked_ != RC_SUCCESS) { \
            REPORT_RC(checked_);      \
            return checked_;          \
        }                             \
    } while (0)

namespace {

const uint8 Black[3] = {0, 0, 0};
const uint8 White[3] = {255, 255, 255};

void ColorBytes(const RGBCOLOR *color, uint8 bytes[3])
{
    bytes[0] = (uint8)(int)(color->red * 255.0f);
    bytes[1] = (uint8)(int)(color->green * 255.0f);
    bytes[2] = (uint8)(int)(color->blue * 255.0f);
}

// Writes the colour unless it equals the comparison bytes.
RC WriteColor(HXMLWRITER writer, const char *name, const RGBCOLOR *color, const uint8 compare[3])
{
    if (!color) return RC_SUCCESS;
    uint8 bytes[3];
    ColorBytes(color, bytes);
    if (bytes[0] == compare[0] && bytes[1] == compare[1] && bytes[2] == compare[2]) return RC_SUCCESS;
    CHECK(XmlWriterWriteAttributeFormat(writer, name, "%02X%02X%02X", bytes[0], bytes[1], bytes[2]));
    return RC_SUCCESS;
}

const char *EndianWord(ENDIAN_TYPE endianness)
{
    switch ((int)endianness) {
    case 0: return "undefined";
    case 1: return "unknown";
    case 2: return "big";
    case 3: return "little";
    case 4: return "dynamic";
    default: return nullptr;
    }
}

RC WriteLengthData(HXMLWRITER writer, const LENGTH_DATA *length, const char *name, bool withUnit)
{
    if (!length || !length->own) return RC_SUCCESS;
    const char *text = length->expression ? StringGetUTF8String(length->expression) : nullptr;
    if (text)
        CHECK(XmlWriterWriteAttribute(writer, name, text));
    else if (length->number == -2)
        CHECK(XmlWriterWriteAttribute(writer, name, "actual"));
    else if (length->number == -1)
        CHECK(XmlWriterWriteAttribute(writer, name, "remaining"));
    else
        CHECK(XmlWriterWriteAttributeLongLong(writer, name, length->number));
    if (withUnit && length->unit == LENGTH_UNIT_BITS) CHECK(XmlWriterWriteAttribute(writer, "lengthunit", "bit"));
    return RC_SUCCESS;
}

RC WriteRepeat(HXMLWRITER writer, const char *name, int64 number, HSTRING text)
{
    if (text && !StringIsEmpty(text)) {
        CHECK(XmlWriterWriteAttributeString(writer, name, text));
    } else if (number != 1) {
        CHECK(XmlWriterWriteAttributeLongLong(writer, name, number));
    }
    return RC_SUCCESS;
}

RC WriteStructureReference(HXMLWRITER writer, const char *name, HSTRUCTURE target, bool writeIds)
{
    if (!target) return RC_SUCCESS;
    if (writeIds) {
        UNIQUE_ID id = 0;
        CHECK(StructureQueryUniqueId(target, &id));
        CHECK(XmlWriterWriteAttributeFormat(writer, name, "id:%d", (int)id));
    } else {
        HSTRING targetName = nullptr;
        CHECK(StructureQueryName(target, &targetName));
        CHECK(XmlWriterWriteAttributeString(writer, name, targetName));
    }
    return RC_SUCCESS;
}

RC WriteDescription(HXMLWRITER writer, HSTRING description)
{
    if (!description || StringIsEmpty(description)) return RC_SUCCESS;
    CHECK(XmlWriterStartElement(writer, "description"));
    CHECK(XmlWriterWriteString(writer, description));
    CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

RC WriteValueAttribute(HXMLWRITER writer, const char *name, HVALUE value, NUMBER_DISPLAY_TYPE display)
{
    HSTRING text = nullptr;
    CHECK(StringCreate(&text, nullptr));
    RC rc = ValueConvertToString(value, text, display);
    if (rc == RC_SUCCESS) rc = XmlWriterWriteAttributeString(writer, name, text);
    if (StringDestroy(text) != RC_SUCCESS) REPORT_DESTROY("value text", "StringDestroy");
    CHECK(rc);
    return RC_SUCCESS;
}

RC WriteFixedValue(HXMLWRITER writer, HVALUE value, NUMBER_DISPLAY_TYPE display)
{
    CHECK(XmlWriterStartElement(writer, "fixedvalue"));
    HSTRING name = nullptr;
    CHECK(ValueQueryName(value, &name));
    if (name) CHECK(XmlWriterWriteAttributeString(writer, "name", name));
    CHECK(WriteValueAttribute(writer, "value", value, display));
    HSTRING description = nullptr;
    CHECK(ValueQueryDescription(value, &description));
    CHECK(WriteDescription(writer, description));
    CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

RC WriteFixedValues(HXMLWRITER writer, STRUCTURE_ELEMENT *element, NUMBER_DISPLAY_TYPE display)
{
    bool derived = true;
    CHECK(StructureElementQueryFixedValuesDerived(element, &derived));
    int32 count = 0;
    CHECK(StructureElementQueryFixedValueCount(element, &count));
    STRUCTURE_ELEMENT *base = nullptr;
    CHECK(StructureElementQueryParent(element, &base));
    if (derived || (!base && count == 0)) return RC_SUCCESS;
    CHECK(XmlWriterStartElement(writer, "fixedvalues"));
    for (int32 i = 0; i < count; i++) {
        HVALUE value = nullptr;
        CHECK(StructureElementQueryFixedValueByIndex(element, i, &value));
        CHECK(WriteFixedValue(writer, value, display));
    }
    CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

const char *TagOf(STRUCTURE_ELEMENT_TYPE kind)
{
    switch (kind) {
    case ELEMENT_BINARY: return "binary";
    case ELEMENT_CUSTOM: return "custom";
    case ELEMENT_GRAMMAR_REF: return "grammarref";
    case ELEMENT_NUMBER: return "number";
    case ELEMENT_OFFSET: return "offset";
    case ELEMENT_SCRIPT: return "scriptelement";
    case ELEMENT_STRING: return "string";
    case ELEMENT_STRUCTURE_REF: return "structref";
    default: return nullptr;
    }
}

// References to elements ("repeat", "referenced-size", "relative-to") exist
// only in the id form: their targets keep their ids also when ids are not
// written, or a file written without ids would lose the references.
RC IsReferenced(STRUCTURE_ELEMENT *element, bool *out)
{
    int32 referrers = 0;
    if (element) CHECK(StructureElementQueryReferrerCount(element, &referrers));
    *out = referrers > 0;
    return RC_SUCCESS;
}

RC WriteCommonAttributes(HXMLWRITER writer, STRUCTURE_ELEMENT *element, bool writeIds)
{
    HSTRING name = nullptr;
    CHECK(StructureElementQueryName(element, &name));
    CHECK(XmlWriterWriteAttributeString(writer, "name", name));
    STRUCTURE_ELEMENT *base = nullptr;
    CHECK(StructureElementQueryParent(element, &base));
    bool mustMatch = false, baseMustMatch = false;
    CHECK(StructureElementQueryMustMatch(element, &mustMatch));
    if (base) CHECK(StructureElementQueryMustMatch(base, &baseMustMatch));
    if (mustMatch != baseMustMatch) CHECK(XmlWriterWriteAttributeBool(writer, "mustmatch", mustMatch));
    UNIQUE_ID id = 0;
    CHECK(StructureElementQueryId(element, &id));
    bool referenced = false;
    CHECK(IsReferenced(element, &referenced));
    if ((writeIds || referenced) && id != 0) CHECK(XmlWriterWriteAttributeFormat(writer, "id", "%d", (int)id));
    bool flag = false;
    CHECK(StructureElementQueryUnused(element, &flag));
    if (flag) CHECK(XmlWriterWriteAttribute(writer, "unused", "yes"));
    CHECK(StructureElementQueryDisabled(element, &flag));
    if (flag) CHECK(XmlWriterWriteAttribute(writer, "disabled", "yes"));
    const RGBCOLOR *color = nullptr, *baseColor = nullptr;
    uint8 compare[3];
    CHECK(StructureElementQueryStrokeColor(element, &color));
    if (base) CHECK(StructureElementQueryStrokeColor(base, &baseColor));
    if (color && baseColor) {
        ColorBytes(baseColor, compare);
        uint8 own[3];
        ColorBytes(color, own);
        if (own[0] != compare[0] || own[1] != compare[1] || own[2] != compare[2]) CHECK(WriteColor(writer, "strokecolor", color, Black));
    } else {
        CHECK(WriteColor(writer, "strokecolor", color, Black));
    }
    baseColor = nullptr;
    CHECK(StructureElementQueryFillColor(element, &color));
    if (base) CHECK(StructureElementQueryFillColor(base, &baseColor));
    if (color && baseColor) {
        ColorBytes(baseColor, compare);
        uint8 own[3];
        ColorBytes(color, own);
        if (own[0] != compare[0] || own[1] != compare[1] || own[2] != compare[2]) CHECK(WriteColor(writer, "fillcolor", color, White));
    } else {
        CHECK(WriteColor(writer, "fillcolor", color, White));
    }
    int64 number = 1;
    HSTRING text = nullptr;
    CHECK(StructureElementQueryRepeatMin(element, &number, &text, nullptr));
    CHECK(WriteRepeat(writer, "repeatmin", number, text));
    number = 1;
    text = nullptr;
    CHECK(StructureElementQueryRepeatMax(element, &number, &text, nullptr));
    CHECK(WriteRepeat(writer, "repeatmax", number, text));
    return RC_SUCCESS;
}

RC WriteElementLength(HXMLWRITER writer, STRUCTURE_ELEMENT *element)
{
    const LENGTH_DATA *length = nullptr;
    RC rc = StructureElementQueryLengthData(element, &length, false);
    if (rc != RC_SUCCESS || !length) return RC_SUCCESS;  // kinds without a length
    CHECK(WriteLengthData(writer, length, "length", true));
    return RC_SUCCESS;
}

RC WriteValueExpression(HXMLWRITER writer, STRUCTURE_ELEMENT *element)
{
    bool derived = true;
    HEXPEVAL expression = nullptr;
    if (StructureElementQueryValueExpressionDerived(element, &derived) != RC_SUCCESS || derived) return RC_SUCCESS;
    if (StructureElementQueryValueExpression(element, &expression) != RC_SUCCESS || !expression) return RC_SUCCESS;
    HSTRING text = nullptr;
    CHECK(ExpEvalQueryExpression(expression, &text));
    if (text) CHECK(XmlWriterWriteAttributeString(writer, "valueexpression", text));
    return RC_SUCCESS;
}

RC WriteElementReference(HXMLWRITER writer, const char *name, STRUCTURE_ELEMENT *target)
{
    if (!target) return RC_SUCCESS;
    UNIQUE_ID id = 0;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    CHECK(StructureElementQueryType(target, &kind));
    HSTRUCTURE structure = nullptr;
    if (kind == ELEMENT_STRUCTURE) CHECK(StructureElementStructureQueryStructure(target, &structure));
    if (structure)
        CHECK(StructureQueryUniqueId(structure, &id));
    else
        CHECK(StructureElementQueryId(target, &id));
    CHECK(XmlWriterWriteAttributeFormat(writer, name, "id:%d", (int)id));
    return RC_SUCCESS;
}

const char *DisplayWord(NUMBER_DISPLAY_TYPE display)
{
    switch ((int)display) {
    case 1: return "decimal";
    case 2: return "exponent";
    case 3: return "hex";
    case 4: return "octal";
    case 5: return "binary";
    default: return nullptr;
    }
}

RC WriteMask(HXMLWRITER writer, HMASK mask)
{
    CHECK(XmlWriterStartElement(writer, "mask"));
    HSTRING name = nullptr;
    CHECK(MaskQueryName(mask, &name));
    if (name) CHECK(XmlWriterWriteAttributeString(writer, "name", name));
    uint64 value = 0;
    CHECK(MaskQueryValue(mask, &value));
    CHECK(XmlWriterWriteAttributeFormat(writer, "value", "0x%llX", (unsigned long long)value));
    HSTRING description = nullptr;
    CHECK(MaskQueryDescription(mask, &description));
    CHECK(WriteDescription(writer, description));
    int32 count = 0;
    CHECK(MaskQueryFixedValueCount(mask, &count));
    for (int32 i = 0; i < count; i++) {
        HVALUE fixed = nullptr;
        CHECK(MaskQueryFixedValueByIndex(mask, i, &fixed));
        CHECK(WriteFixedValue(writer, fixed, NUMBER_DISPLAY_HEX));
    }
    CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

RC WriteNumberPart(HXMLWRITER writer, STRUCTURE_ELEMENT *element)
{
    STRUCTURE_ELEMENT *base = nullptr;
    CHECK(StructureElementQueryParent(element, &base));
    NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
    CHECK(StructureElementNumberQueryType(element, &type));
    if (type == NUMBER_INTEGER) CHECK(XmlWriterWriteAttribute(writer, "type", "integer"));
    if (type == NUMBER_FLOAT) CHECK(XmlWriterWriteAttribute(writer, "type", "float"));
    CHECK(WriteElementLength(writer, element));
    bool derived = true;
    CHECK(StructureElementNumberQueryByteAlignmentDerived(element, &derived));
    if (!derived) {
        BYTE_ALIGNMENT alignment = BYTE_ALIGNMENT_NOT_SET, baseAlignment = BYTE_ALIGNMENT_NOT_SET;
        CHECK(StructureElementNumberQueryByteAlignment(element, &alignment));
        if (base) CHECK(StructureElementNumberQueryByteAlignment(base, &baseAlignment));
        if (alignment != baseAlignment && alignment == BYTE_ALIGNMENT_LEFT)
            CHECK(XmlWriterWriteAttribute(writer, "bytealignment", "left"));
        if (alignment != baseAlignment && alignment == BYTE_ALIGNMENT_RIGHT)
            CHECK(XmlWriterWriteAttribute(writer, "bytealignment", "right"));
    }
    CHECK(StructureElementNumberQuerySignedDerived(element, &derived));
    if (!derived && type != NUMBER_FLOAT) {
        SIGNED_TYPE signedness = (SIGNED_TYPE)0, compare = (SIGNED_TYPE)0;
        CHECK(StructureElementNumberQuerySigned(element, &signedness));
        if (base) {
            CHECK(StructureElementNumberQuerySigned(base, &compare));
        } else {
            HSTRUCTURE structure = nullptr;
            CHECK(StructureElementQueryEnclosingStructure(element, &structure));
            if (structure) CHECK(StructureQueryDefaultSigned(structure, &compare));
        }
        if ((int)signedness != 0 && signedness != compare)
            CHECK(XmlWriterWriteAttribute(writer, "signed", (int)signedness == 2 ? "yes" : "no"));
    }
    CHECK(StructureElementNumberQueryEndianessDerived(element, &derived));
    if (!derived) {
        ENDIAN_TYPE endianness = (ENDIAN_TYPE)0;
        CHECK(StructureElementNumberQueryEndianess(element, &endianness));
        const char *word = EndianWord(endianness);
        if ((int)endianness != 0 && word) CHECK(XmlWriterWriteAttribute(writer, "endian", word));
    }
    CHECK(StructureElementNumberQueryDisplayDerived(element, &derived));
    if (!derived) {
        NUMBER_DISPLAY_TYPE display = (NUMBER_DISPLAY_TYPE)0;
        CHECK(StructureElementNumberQueryDisplay(element, &display));
        const char *word = DisplayWord(display);
        if (word && (int)display != 1) CHECK(XmlWriterWriteAttribute(writer, "display", word));
    }
    HVALUE value = nullptr;
    CHECK(StructureElementQueryMinValueDerived(element, &derived));
    CHECK(StructureElementQueryMinValue(element, &value));
    if (!derived && value) CHECK(WriteValueAttribute(writer, "minval", value, NUMBER_DISPLAY_DECIMAL));
    value = nullptr;
    CHECK(StructureElementQueryMaxValueDerived(element, &derived));
    CHECK(StructureElementQueryMaxValue(element, &value));
    if (!derived && value) CHECK(WriteValueAttribute(writer, "maxval", value, NUMBER_DISPLAY_DECIMAL));
    CHECK(WriteValueExpression(writer, element));
    return RC_SUCCESS;
}

RC WriteOffsetPart(HXMLWRITER writer, STRUCTURE_ELEMENT *element, bool writeIds)
{
    CHECK(WriteElementLength(writer, element));
    bool derived = true;
    CHECK(StructureElementOffsetQueryEndianessDerived(element, &derived));
    if (!derived) {
        ENDIAN_TYPE endianness = (ENDIAN_TYPE)0;
        CHECK(StructureElementOffsetQueryEndianess(element, &endianness));
        const char *word = EndianWord(endianness);
        if ((int)endianness != 0 && word) CHECK(XmlWriterWriteAttribute(writer, "endian", word));
    }
    HSTRUCTURE structure = nullptr;
    CHECK(StructureElementOffsetQueryReferencedStructure(element, &structure));
    CHECK(WriteStructureReference(writer, "references", structure, writeIds));
    STRUCTURE_ELEMENT *target = nullptr;
    CHECK(StructureElementOffsetQueryReferencedSizeElement(element, &target));
    CHECK(WriteElementReference(writer, "referenced-size", target));
    target = nullptr;
    CHECK(StructureElementOffsetQueryRelativeToElement(element, &target));
    CHECK(WriteElementReference(writer, "relative-to", target));
    const LENGTH_DATA *additional = nullptr;
    CHECK(StructureElementOffsetQueryAdditionalOffsetData(element, &additional, false));
    CHECK(WriteLengthData(writer, additional, "additional", false));
    CHECK(WriteValueExpression(writer, element));
    CHECK(StructureElementOffsetQueryFollowNullReferenceDerived(element, &derived));
    if (!derived) {
        bool follow = false;
        CHECK(StructureElementOffsetQueryFollowNullReference(element, &follow));
        CHECK(XmlWriterWriteAttributeBool(writer, "follownullreference", follow));
    }
    CHECK(StructureElementOffsetQueryDisplayDerived(element, &derived));
    if (!derived) {
        NUMBER_DISPLAY_TYPE display = (NUMBER_DISPLAY_TYPE)0;
        CHECK(StructureElementOffsetQueryDisplay(element, &display));
        if ((int)display == 1 || (int)display == 4 || (int)display == 5)
            CHECK(XmlWriterWriteAttribute(writer, "display", DisplayWord(display)));
    }
    return RC_SUCCESS;
}

RC WriteStringPart(HXMLWRITER writer, STRUCTURE_ELEMENT *element)
{
    STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
    CHECK(StructureElementStringQueryType(element, &type));
    switch (type) {
    case STRING_LENGTH_ZERO_TERMINATED:
        CHECK(XmlWriterWriteAttribute(writer, "type", "zero-terminated"));
        break;
    case STRING_LENGTH_DELIMITER_TERMINATED: {
        CHECK(XmlWriterWriteAttribute(writer, "type", "delimiter-terminated"));
        uint64 count = 0;
        const uint8 *bytes = nullptr;
        CHECK(StructureElementStringQueryDelimiter(element, &count, &bytes));
        std::string text;
        try {
            for (uint64 i = 0; i < count; i++) {
                char pair[3];
                snprintf(pair, sizeof(pair), "%02X", bytes[i]);
                text += pair;
            }
        } catch (const std::bad_alloc &) {
            CHECK(RC_OUT_OF_MEMORY);
        }
        CHECK(XmlWriterWriteAttribute(writer, "delimiter", text.c_str()));
        break;
    }
    case STRING_LENGTH_PASCAL:
        CHECK(XmlWriterWriteAttribute(writer, "type", "pascal"));
        CHECK(WriteElementLength(writer, element));
        break;
    default:
        CHECK(XmlWriterWriteAttribute(writer, "type", "fixed-length"));
        CHECK(WriteElementLength(writer, element));
        break;
    }
    bool derived = true;
    CHECK(StructureElementStringQueryEncodingDerived(element, &derived));
    if (!derived) {
        const char *encoding = nullptr;
        CHECK(StructureElementStringQueryEncoding(element, &encoding));
        if (encoding) CHECK(XmlWriterWriteAttribute(writer, "encoding", encoding));
    }
    return RC_SUCCESS;
}

RC WriteGrammarRefPart(HXMLWRITER writer, STRUCTURE_ELEMENT *element)
{
    struct Query {
        const char *name;
        RC (*query)(STRUCTURE_ELEMENT *, HSTRING *);
    };
    const Query queries[] = {{"filename", StructureElementGrammarRefQueryFileName},
                             {"uti", StructureElementGrammarRefQueryUTI},
                             {"fileextension", StructureElementGrammarRefQueryFileExtension}};
    for (const Query &entry : queries) {
        HSTRING text = nullptr;
        CHECK(entry.query(element, &text));
        if (text) CHECK(XmlWriterWriteAttributeString(writer, entry.name, text));
    }
    return RC_SUCCESS;
}

RC WriteStructRefPart(HXMLWRITER writer, STRUCTURE_ELEMENT *element, bool writeIds)
{
    HSTRUCTURE structure = nullptr;
    CHECK(StructureElementStructureRefQueryReferencedStructure(element, &structure));
    if (!structure) return RC_SUCCESS;
    if (!writeIds) {
        HSTRING target = nullptr, name = nullptr;
        CHECK(StructureQueryName(structure, &target));
        CHECK(StructureElementQueryName(element, &name));
        if (target && name && StringCompare(target, name) == 0) return RC_SUCCESS;
    }
    CHECK(WriteStructureReference(writer, "structure", structure, writeIds));
    return RC_SUCCESS;
}

// The attributes and children that depend on the element's kind.
RC WriteKindPart(HXMLWRITER writer, STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE kind, bool writeIds,
                 bool *described)
{
    HSTRING description = nullptr;
    CHECK(StructureElementQueryDescription(element, &description));
    NUMBER_DISPLAY_TYPE display = (NUMBER_DISPLAY_TYPE)0;
    switch (kind) {
    case ELEMENT_BINARY:
        CHECK(WriteElementLength(writer, element));
        break;
    case ELEMENT_CUSTOM: {
        CHECK(WriteElementLength(writer, element));
        HSCRIPT script = nullptr;
        UNIQUE_ID id = 0;
        CHECK(StructureElementCustomQueryScript(element, &script));
        if (script) CHECK(ScriptQueryId(script, &id));
        if (id != 0) CHECK(XmlWriterWriteAttributeFormat(writer, "script", "id:%d", (int)id));
        break;
    }
    case ELEMENT_GRAMMAR_REF:
        CHECK(WriteGrammarRefPart(writer, element));
        break;
    case ELEMENT_STRING:
        CHECK(WriteStringPart(writer, element));
        break;
    case ELEMENT_NUMBER:
        CHECK(WriteNumberPart(writer, element));
        // Numbers are written in decimal, which the reader reads back unchanged.
        display = NUMBER_DISPLAY_DECIMAL;
        break;
    case ELEMENT_OFFSET:
        CHECK(WriteOffsetPart(writer, element, writeIds));
        break;
    case ELEMENT_STRUCTURE_REF:
        CHECK(WriteStructRefPart(writer, element, writeIds));
        break;
    default:
        break;
    }
    if (kind == ELEMENT_BINARY || kind == ELEMENT_CUSTOM || kind == ELEMENT_NUMBER || kind == ELEMENT_STRING ||
        kind == ELEMENT_SCRIPT) {
        CHECK(WriteDescription(writer, description));
        *described = true;
        CHECK(WriteFixedValues(writer, element, display));
    }
    if (kind == ELEMENT_SCRIPT) {
        bool derived = true;
        HSCRIPT script = nullptr;
        CHECK(StructureElementScriptQueryScriptDerived(element, &derived));
        if (!derived) CHECK(StructureElementScriptQueryScript(element, &script));
        if (script) CHECK(ScriptWriteToXml(script, writer));
    }
    if (kind == ELEMENT_NUMBER) {
        // Masks the element does not have of its own are its base element's list.
        int32 count = 0;
        CHECK(StructureElementNumberQueryMaskCount(element, &count));
        STRUCTURE_ELEMENT *base = nullptr;
        CHECK(StructureElementQueryParent(element, &base));
        bool own = true;
        if (base && count > 0) {
            int32 baseCount = 0;
            CHECK(StructureElementNumberQueryMaskCount(base, &baseCount));
            HMASK first = nullptr, baseFirst = nullptr;
            CHECK(StructureElementNumberQueryMaskByIndex(element, 0, &first));
            if (baseCount > 0) CHECK(StructureElementNumberQueryMaskByIndex(base, 0, &baseFirst));
            own = first != baseFirst;
        }
        for (int32 i = 0; own && i < count; i++) {
            HMASK mask = nullptr;
            CHECK(StructureElementNumberQueryMaskByIndex(element, i, &mask));
            CHECK(WriteMask(writer, mask));
        }
    }
    return RC_SUCCESS;
}

RC WriteElement(HXMLWRITER writer, STRUCTURE_ELEMENT *element, bool writeIds)
{
    HSTRING comment = nullptr;
    CHECK(StructureElementQueryComment(element, &comment));
    STRUCTURE_ELEMENT *base = nullptr;
    CHECK(StructureElementQueryParent(element, &base));
    if (base) {
        int32 referrers = 0;
        CHECK(StructureElementQueryReferrerCount(element, &referrers));
        if (referrers == 0 && StructureElementCompare(element, base) == 0) return RC_SUCCESS;
    }
    if (comment) CHECK(XmlWriterWriteComment(writer, comment));
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    CHECK(StructureElementQueryType(element, &kind));
    if (kind == ELEMENT_STRUCTURE) {
        HSTRUCTURE structure = nullptr;
        CHECK(StructureElementStructureQueryStructure(element, &structure));
        if (structure) CHECK(GrammarWriteStructure(structure, writer, writeIds));
        return RC_SUCCESS;
    }
    const char *tag = TagOf(kind);
    if (!tag) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Element type '%d' not yet implemented", (int)kind);
        CHECK(RC_NOT_IMPLEMENTED);
    }
    CHECK(XmlWriterStartElement(writer, tag));
    CHECK(WriteCommonAttributes(writer, element, writeIds));
    bool described = false;
    CHECK(WriteKindPart(writer, element, kind, writeIds, &described));
    if (!described) {
        HSTRING description = nullptr;
        CHECK(StructureElementQueryDescription(element, &description));
        CHECK(WriteDescription(writer, description));
    }
    HSCRIPT script = nullptr;
    CHECK(StructureElementQueryScript(element, &script));
    if (script) {
        SCRIPT_ENGINE_TYPE language = (SCRIPT_ENGINE_TYPE)0;
        CHECK(ScriptQueryLanguage(script, &language));
        if ((int)language != 0) CHECK(ScriptWriteToXml(script, writer));
    }
    CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

struct Defaults {
    bool known = false;
    const char *encoding = nullptr;
    ENDIAN_TYPE endianness = (ENDIAN_TYPE)0;
    SIGNED_TYPE signedness = (SIGNED_TYPE)0;
};

// The settings a structure of the grammar has when nothing is set on it.
RC QueryDefaults(HSTRUCTURE structure, Defaults *defaults)
{
    HGRAMMAR grammar = nullptr;
    CHECK(StructureQueryGrammar(structure, &grammar));
    HSTRUCTURE scratch = nullptr;
    CHECK(StructureCreate(&scratch, grammar, "Grammar writer defaults", nullptr));
    RC rc = StructureQueryDefaultEncoding(scratch, &defaults->encoding);
    if (rc == RC_SUCCESS) rc = StructureQueryDefaultEndianness(scratch, &defaults->endianness);
    if (rc == RC_SUCCESS) rc = StructureQueryDefaultSigned(scratch, &defaults->signedness);
    if (StructureDestroy(scratch, nullptr) != RC_SUCCESS) REPORT_DESTROY("scratch", "StructureDestroy");
    CHECK(rc);
    defaults->known = true;
    return RC_SUCCESS;
}

}  // namespace

RC GrammarWriteStructure(HSTRUCTURE structure, HXMLWRITER writer, bool writeIds)
{
    if (!structure || !writer) CHECK(RC_INVALID_PARAMETER);
    HSTRING text = nullptr;
    CHECK(StructureQueryComment(structure, &text));
    if (text) CHECK(XmlWriterWriteComment(writer, text));
    CHECK(XmlWriterStartElement(writer, "structure"));
    CHECK(StructureQueryName(structure, &text));
    if (text) CHECK(XmlWriterWriteAttributeString(writer, "name", text));
    UNIQUE_ID id = 0;
    CHECK(StructureQueryUniqueId(structure, &id));
    STRUCTURE_ELEMENT *own = nullptr;
    CHECK(StructureQueryStructureElement(structure, &own));
    bool referenced = false;
    CHECK(IsReferenced(own, &referenced));
    if ((writeIds || referenced) && id != 0) CHECK(XmlWriterWriteAttributeFormat(writer, "id", "%d", (int)id));
    LENGTH_DATA *length = nullptr;
    CHECK(StructureQueryLengthData(structure, &length));
    CHECK(WriteLengthData(writer, length, "length", true));
    bool flag = false;
    CHECK(StructureQueryDisabled(structure, &flag));
    if (flag) CHECK(XmlWriterWriteAttribute(writer, "disabled", "yes"));
    CHECK(StructureQueryHasOwnAlignment(structure, &flag));
    if (flag) {
        uint64 alignment = 0;
        CHECK(StructureQueryAlignment(structure, &alignment));
        CHECK(XmlWriterWriteAttributeFormat(writer, "alignment", "%ld", (long)alignment));
    }
    STRUCTURE_ELEMENT *repeat = nullptr;
    CHECK(StructureQueryRepeatCountElement(structure, &repeat));
    if (repeat) {
        UNIQUE_ID repeatId = 0;
        CHECK(StructureElementQueryId(repeat, &repeatId));
        CHECK(XmlWriterWriteAttributeFormat(writer, "repeat", "id:%d", (int)repeatId));
    }
    int64 number = 1;
    bool derived = false;
    text = nullptr;
    CHECK(StructureQueryRepeatMin(structure, &number, &text, nullptr));
    CHECK(StructureQueryRepeatMinDerived(structure, &derived));
    CHECK(WriteRepeat(writer, "repeatmin", number, derived ? nullptr : text));
    number = 1;
    text = nullptr;
    CHECK(StructureQueryRepeatMax(structure, &number, &text, nullptr));
    CHECK(StructureQueryRepeatMaxDerived(structure, &derived));
    CHECK(WriteRepeat(writer, "repeatmax", number, derived ? nullptr : text));
    HSTRUCTURE base = nullptr;
    CHECK(StructureQueryParent(structure, &base));
    bool topLevel = false;
    CHECK(StructureQueryIsTopLevel(structure, &topLevel));
    if (topLevel && base) CHECK(WriteStructureReference(writer, "extends", base, writeIds));
    HSTRUCTURE block = nullptr;
    CHECK(StructureQueryBuildingBlock(structure, &block));
    CHECK(WriteStructureReference(writer, "consists-of", block, writeIds));
    // A top-level structure without a base reports the grammar's defaults as
    // its own settings: those are left out.
    Defaults defaults;
    if (topLevel && !base) CHECK(QueryDefaults(structure, &defaults));
    CHECK(StructureQueryDefaultEncodingDerived(structure, &derived));
    if (!derived) {
        const char *encoding = nullptr;
        CHECK(StructureQueryDefaultEncoding(structure, &encoding));
        if (encoding && !(defaults.known && defaults.encoding && strcmp(encoding, defaults.encoding) == 0))
            CHECK(XmlWriterWriteAttribute(writer, "encoding", encoding));
    }
    CHECK(StructureQueryDefaultEndiannessDerived(structure, &derived));
    if (!derived) {
        ENDIAN_TYPE endianness = (ENDIAN_TYPE)0;
        CHECK(StructureQueryDefaultEndianness(structure, &endianness));
        const char *word = EndianWord(endianness);
        if ((int)endianness != 0 && word && !(defaults.known && endianness == defaults.endianness))
            CHECK(XmlWriterWriteAttribute(writer, "endian", word));
    }
    CHECK(StructureQueryDefaultSignedDerived(structure, &derived));
    if (!derived) {
        SIGNED_TYPE signedness = (SIGNED_TYPE)0;
        CHECK(StructureQueryDefaultSigned(structure, &signedness));
        if ((int)signedness != 0 && !(defaults.known && signedness == defaults.signedness))
            CHECK(XmlWriterWriteAttribute(writer, "signed", (int)signedness == 2 ? "yes" : "no"));
    }
    const RGBCOLOR *color = nullptr, *baseColor = nullptr;
    uint8 compare[3];
    CHECK(StructureQueryStrokeColorDerived(structure, &derived));
    if (!derived) {
        CHECK(StructureQueryStrokeColor(structure, &color));
        if (base) CHECK(StructureQueryStrokeColor(base, &baseColor));
        if (baseColor) ColorBytes(baseColor, compare);
        CHECK(WriteColor(writer, "strokecolor", color, baseColor ? compare : Black));
    }
    baseColor = nullptr;
    CHECK(StructureQueryFillColorDerived(structure, &derived));
    if (!derived) {
        CHECK(StructureQueryFillColor(structure, &color));
        if (base) CHECK(StructureQueryFillColor(base, &baseColor));
        if (baseColor) ColorBytes(baseColor, compare);
        CHECK(WriteColor(writer, "fillcolor", color, baseColor ? compare : White));
    }
    ORDER_TYPE order = ORDER_TYPE_NOT_SET;
    CHECK(StructureQueryOrder(structure, &order));
    if (order == ORDER_TYPE_VARIABLE) CHECK(XmlWriterWriteAttribute(writer, "order", "variable"));
    int32 lengthOffset = 0;
    CHECK(StructureQueryLengthOffset(structure, &lengthOffset));
    if (lengthOffset != 0) CHECK(XmlWriterWriteAttributeFormat(writer, "lengthoffset", "%d", (int)lengthOffset));
    CHECK(StructureQueryFloating(structure, &flag));
    if (flag) CHECK(XmlWriterWriteAttribute(writer, "floating", "yes"));
    CHECK(StructureQueryDebugDerived(structure, &derived));
    if (!derived) {
        CHECK(StructureQueryDebug(structure, &flag));
        CHECK(XmlWriterWriteAttributeBool(writer, "debug", flag));
    }
    CHECK(StructureQueryValueExpressionDerived(structure, &derived));
    if (!derived) {
        text = nullptr;
        CHECK(StructureQueryValueExpression(structure, &text));
        if (text) CHECK(XmlWriterWriteAttributeString(writer, "valueexpression", text));
    }
    text = nullptr;
    CHECK(StructureQueryDescription(structure, &text));
    CHECK(WriteDescription(writer, text));
    int32 count = 0;
    CHECK(StructureQueryElementCount(structure, &count));
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        CHECK(StructureQueryElementByIndex(structure, i, &element));
        CHECK(WriteElement(writer, element, writeIds));
    }
    CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

static RC WriteGrammar(HGRAMMAR grammar, HXMLWRITER writer, bool writeIds)
{
    CHECK(XmlWriterStartElement(writer, "grammar"));
    HSTRING text = nullptr;
    CHECK(GrammarQueryName(grammar, &text));
    if (text) CHECK(XmlWriterWriteAttributeString(writer, "name", text));
    HSTRUCTURE start = nullptr;
    CHECK(GrammarQueryStartNode(grammar, &start));
    CHECK(WriteStructureReference(writer, "start", start, writeIds));
    struct Header {
        const char *name;
        RC (*query)(HGRAMMAR, HSTRING *);
    };
    const Header header[] = {{"author", GrammarQueryAuthor},
                             {"email", GrammarQueryEmail},
                             {"fileextension", GrammarQueryFileExtension},
                             {"uti", GrammarQueryUTI}};
    for (const Header &entry : header) {
        text = nullptr;
        CHECK(entry.query(grammar, &text));
        if (text) CHECK(XmlWriterWriteAttributeString(writer, entry.name, text));
    }
    bool complete = false;
    CHECK(GrammarQueryComplete(grammar, &complete));
    if (complete) CHECK(XmlWriterWriteAttribute(writer, "complete", "yes"));
    text = nullptr;
    CHECK(GrammarQueryDescription(grammar, &text));
    CHECK(WriteDescription(writer, text));

    DYNAMIC_ARRAY scripts;
    CHECK(GrammarQueryAllScripts(grammar, &scripts));
    RC rc = RC_SUCCESS;
    if (scripts.count > 0) {
        rc = XmlWriterStartElement(writer, "scripts");
        for (uint64 i = 0; rc == RC_SUCCESS && i < scripts.count; i++)
            rc = ScriptWriteToXml(((HSCRIPT *)scripts.data)[i], writer);
        if (rc == RC_SUCCESS) rc = XmlWriterEndElement(writer);
    }
    DynamicArrayRelease(&scripts);
    CHECK(rc);
    int32 count = 0;
    CHECK(GrammarQueryNodeCount(grammar, &count));
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE structure = nullptr;
        CHECK(GrammarQueryNodeByIndex(grammar, i, &structure));
        CHECK(GrammarWriteStructure(structure, writer, writeIds));
    }
    CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

RC GrammarWriteToGio(HGRAMMAR grammar, const char *version, HGIO output, bool writeIds, bool closeOutput)
{
    if (!output) CHECK(RC_INVALID_PARAMETER);
    HXMLWRITER writer = nullptr;
    CHECK(XmlWriterCreate(&writer));
    RC rc = XmlWriterOpen(writer, output, closeOutput);
    if (rc == RC_SUCCESS) rc = XmlWriterStartDocument(writer);
    if (rc == RC_SUCCESS) rc = XmlWriterStartElement(writer, "rero");
    if (rc == RC_SUCCESS && version) rc = XmlWriterWriteAttribute(writer, "version", version);
    if (rc == RC_SUCCESS && grammar) rc = WriteGrammar(grammar, writer, writeIds);
    if (rc == RC_SUCCESS) rc = XmlWriterEndElement(writer);
    if (rc == RC_SUCCESS) rc = XmlWriterEndDocument(writer);
    // Closing flushes: its failure is the write's failure too.
    RC closed = XmlWriterClose(writer);
    if (rc == RC_SUCCESS) rc = closed;
    if (XmlWriterDestroy(writer) != RC_SUCCESS) REPORT_DESTROY("writer", "XmlWriterDestroy");
    CHECK(rc);
    return RC_SUCCESS;
}

RC GrammarWriteToFile(HGRAMMAR grammar, const char *version, HSTRING fileName, bool writeIds)
{
    if (!fileName) CHECK(RC_INVALID_PARAMETER);
    HGIO output = nullptr;
    CHECK(GioCreateFile(&output));
    RC rc = GioOpen(output, GIO_OPEN_WRITE | GIO_OPEN_CREATE, fileName);
    if (rc == RC_SUCCESS) rc = GrammarWriteToGio(grammar, version, output, writeIds, true);
    if (rc == RC_SUCCESS && grammar) rc = GrammarSetFileName(grammar, fileName);
    if (GioDestroy(output) != RC_SUCCESS) REPORT_DESTROY("output", "GioDestroy");
    CHECK(rc);
    return RC_SUCCESS;
}
