#include "structurewriter.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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
#include "fileutil.h"
#include "giofile.h"
#include "giomem.h"
#include "grammarattributes.h"
#include "koexpeval.h"
#include "scripts.h"
#include "trace.h"
#include "value.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/structurewriter";

namespace {

// "actual" is a string's length alone: the reader takes it as the unlimited
// length elsewhere, so another length of -2 (a constant text such as "6-8")
// is written as the number, which reads back as itself.
RC WriteLengthData(HXMLWRITER writer, const LENGTH_DATA *length, const char *name, bool withUnit,
                   bool actualWord = false)
{
    if (!length || !length->own) return RC_SUCCESS;
    const char *text = length->expression ? StringGetUTF8String(length->expression) : nullptr;
    if (text)
        RC_CHECK(XmlWriterWriteAttribute(writer, name, text));
    else if (length->number == -2 && actualWord)
        RC_CHECK(XmlWriterWriteAttribute(writer, name, "actual"));
    else if (length->number == -1)
        RC_CHECK(XmlWriterWriteAttribute(writer, name, "remaining"));
    else
        RC_CHECK(XmlWriterWriteAttributeLongLong(writer, name, length->number));
    if (withUnit && length->unit == LENGTH_UNIT_BITS) RC_CHECK(XmlWriterWriteAttribute(writer, "lengthunit", "bit"));
    return RC_SUCCESS;
}

// The structures that a link names by identity: the start structure, the
// target of a structure reference or an offset, a building block and a base
// written as "extends". The reader finds a nested structure by its id alone,
// so a nested structure in the set is written with its id and the links to it
// use the id form also when ids are not written; and a derived copy of a
// nested structure in the set is written even where it equals its base's, or
// the link would name a structure the file does not hold.
using LinkedStructures = std::unordered_set<HSTRUCTURE>;

// What one write carries from element to element.
struct WriteState {
    bool writeIds = true;
    const LinkedStructures *linked = nullptr;
    // The ids written, by the model's unique id. Every read draws the model's
    // ids anew, so the file numbers them itself, in the order the writing
    // first names them: a grammar saved, read and saved again is written
    // the same, ids included.
    std::unordered_map<UNIQUE_ID, int32> ids;
    // Set while an element is written only to compare it with its base
    // element: no "id" of its own, links as the model's ids.
    bool scratch = false;
    // What a new structure or element of the grammar has, by attribute;
    // shared by the write and its scratch writes.
    struct Defaults {
        std::vector<std::string> structure;
        std::vector<std::string> element;
        std::unordered_map<int, std::vector<std::string>> kinds;
    } *defaults = nullptr;
};

RC WrittenId(WriteState &state, UNIQUE_ID id, int32 *out)
{
    *out = (int32)id;
    if (id == 0 || state.scratch) return RC_SUCCESS;
    try {
        *out = state.ids.emplace(id, (int32)state.ids.size() + 1).first->second;
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC WriteIdAttribute(HXMLWRITER writer, WriteState &state, const char *name, const char *format, UNIQUE_ID id)
{
    int32 written = 0;
    RC_CHECK(WrittenId(state, id, &written));
    RC_CHECK(XmlWriterWriteAttributeFormat(writer, name, format, (int)written));
    return RC_SUCCESS;
}

RC IsReferenced(STRUCTURE_ELEMENT *element, bool *out)
{
    int32 referrers = 0;
    if (element) RC_CHECK(StructureElementQueryReferrerCount(element, &referrers));
    *out = referrers > 0;
    return RC_SUCCESS;
}

// Whether structure is the reader's stand-in for one the file referred to
// and never defined: it is not written, and references to it name it, so
// that a reading makes the same stand-in again, under the same name. One
// that an element refers to by id (an offset relative to it) or one without
// a name is written.
RC IsStandIn(HSTRUCTURE structure, bool *out)
{
    *out = false;
    bool undefined = false;
    int32 elements = 0;
    RC_CHECK(StructureQueryUndefined(structure, &undefined));
    RC_CHECK(StructureQueryElementCount(structure, &elements));
    if (!undefined || elements > 0) return RC_SUCCESS;
    // Only a name reads back as the same stand-in.
    HSTRING name = nullptr;
    RC_CHECK(StructureQueryName(structure, &name));
    if (!name || StringIsEmpty(name)) return RC_SUCCESS;
    STRUCTURE_ELEMENT *own = nullptr;
    RC_CHECK(StructureQueryStructureElement(structure, &own));
    bool referenced = false;
    RC_CHECK(IsReferenced(own, &referenced));
    *out = !referenced;
    return RC_SUCCESS;
}

RC WriteStructureReference(HXMLWRITER writer, const char *name, HSTRUCTURE target, WriteState &state)
{
    if (!target) return RC_SUCCESS;
    bool topLevel = true, standIn = false;
    if (!state.writeIds) RC_CHECK(StructureQueryIsTopLevel(target, &topLevel));
    RC_CHECK(IsStandIn(target, &standIn));
    if (!standIn && (state.writeIds || !topLevel)) {
        UNIQUE_ID id = 0;
        RC_CHECK(StructureQueryUniqueId(target, &id));
        RC_CHECK(WriteIdAttribute(writer, state, name, "id:%d", id));
    } else {
        HSTRING targetName = nullptr;
        RC_CHECK(StructureQueryName(target, &targetName));
        RC_CHECK(XmlWriterWriteAttributeString(writer, name, targetName));
    }
    return RC_SUCCESS;
}

RC WriteDescription(HXMLWRITER writer, HSTRING description)
{
    if (!description || StringIsEmpty(description)) return RC_SUCCESS;
    RC_CHECK(XmlWriterStartElement(writer, "description"));
    RC_CHECK(XmlWriterWriteString(writer, description));
    RC_CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

bool IsInteger(VALUE_TYPE type) { return type == VALUE_NUMBER_SIGNED || type == VALUE_NUMBER_UNSIGNED; }

// The kinds whose limits the reader reads as numbers.
bool IsNumberKind(STRUCTURE_ELEMENT_TYPE kind)
{
    return kind == ELEMENT_NUMBER || kind == ELEMENT_OFFSET || kind == ELEMENT_GRAMMAR_REF;
}

// An integer value is written as the number its bits are in integers (when
// that is an integer type), the type the reader gives it back, or as a float
// where the number is a float in effect (an integer limit it inherits from
// an integer base element); a float as a text the reader gives back the same
// double from.
RC WriteValueAttribute(HXMLWRITER writer, const char *name, HVALUE value, NUMBER_DISPLAY_TYPE display,
                       VALUE_TYPE integers = VALUE_NONE)
{
    VALUE_TYPE type = VALUE_NONE;
    RC_CHECK(ValueQueryType(value, &type));
    HVALUE retyped = nullptr;
    if (IsInteger(type) && (IsInteger(integers) || integers == VALUE_NUMBER_FLOAT) && type != integers) {
        RC_CHECK(ValueCreateCopy(&retyped, value));
        RC rc = ValueChangeType(retyped, integers);
        if (rc != RC_SUCCESS && ValueDestroy(retyped) != RC_SUCCESS) REPORT_DESTROY("value copy", "ValueDestroy");
        RC_CHECK(rc);
        value = retyped;
    } else if (type == VALUE_NUMBER_FLOAT && IsInteger(integers)) {
        // A float limit an integer override inherits from a float base
        // element: the reader reads its text as an integer, which is what is
        // written, so that the next save writes the same.
        HSTRING floatText = nullptr;
        RC rc = StringCreate(&floatText, nullptr);
        if (rc == RC_SUCCESS) rc = ValueConvertToStringExactly(value, floatText, NUMBER_DISPLAY_DECIMAL);
        const char *digits = rc == RC_SUCCESS ? StringGetUTF8String(floatText) : nullptr;
        if (rc == RC_SUCCESS) rc = ValueCreate(&retyped);
        if (rc == RC_SUCCESS && digits) {
            while (isspace((unsigned char)*digits)) digits++;
            if (integers == VALUE_NUMBER_SIGNED)
                rc = ValueSetNumberSigned(retyped, *digits == '-' ? (int64)strtoll(digits, nullptr, 0)
                                                                  : (int64)strtoull(digits, nullptr, 0));
            else
                rc = ValueSetNumberUnsigned(retyped, (uint64)strtoull(digits, nullptr, 0));
        }
        if (floatText && StringDestroy(floatText) != RC_SUCCESS) REPORT_DESTROY("value text", "StringDestroy");
        if (rc != RC_SUCCESS && retyped && ValueDestroy(retyped) != RC_SUCCESS)
            REPORT_DESTROY("value copy", "ValueDestroy");
        RC_CHECK(rc);
        value = retyped;
    }
    HSTRING text = nullptr;
    RC rc = StringCreate(&text, nullptr);
    if (rc == RC_SUCCESS) rc = ValueConvertToStringExactly(value, text, display);
    if (rc == RC_SUCCESS) rc = XmlWriterWriteAttributeString(writer, name, text);
    if (text && StringDestroy(text) != RC_SUCCESS) REPORT_DESTROY("value text", "StringDestroy");
    if (retyped && ValueDestroy(retyped) != RC_SUCCESS) REPORT_DESTROY("value copy", "ValueDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

RC WriteFixedValue(HXMLWRITER writer, HVALUE value, NUMBER_DISPLAY_TYPE display, VALUE_TYPE integers = VALUE_NONE)
{
    RC_CHECK(XmlWriterStartElement(writer, "fixedvalue"));
    HSTRING name = nullptr;
    RC_CHECK(ValueQueryName(value, &name));
    if (name) RC_CHECK(XmlWriterWriteAttributeString(writer, "name", name));
    RC_CHECK(WriteValueAttribute(writer, "value", value, display, integers));
    HSTRING description = nullptr;
    RC_CHECK(ValueQueryDescription(value, &description));
    RC_CHECK(WriteDescription(writer, description));
    RC_CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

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

RC WriteFixedValues(HXMLWRITER writer, STRUCTURE_ELEMENT *element, NUMBER_DISPLAY_TYPE display)
{
    bool derived = true;
    RC_CHECK(StructureElementQueryFixedValuesDerived(element, &derived));
    int32 count = 0;
    RC_CHECK(StructureElementQueryFixedValueCount(element, &count));
    STRUCTURE_ELEMENT *base = nullptr;
    RC_CHECK(StructureElementQueryParent(element, &base));
    if (derived || (!base && count == 0)) return RC_SUCCESS;
    VALUE_TYPE integers = VALUE_NONE;
    RC_CHECK(NumberValueType(element, &integers));
    RC_CHECK(XmlWriterStartElement(writer, "fixedvalues"));
    for (int32 i = 0; i < count; i++) {
        HVALUE value = nullptr;
        RC_CHECK(StructureElementQueryFixedValueByIndex(element, i, &value));
        RC_CHECK(WriteFixedValue(writer, value, display, integers));
    }
    RC_CHECK(XmlWriterEndElement(writer));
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

// The text of each attribute of a new object; on a failure, none.
RC QueryAttributeTexts(void *object, const GRAMMAR_ATTRIBUTE *attributes, size_t count,
                       std::vector<std::string> *texts)
{
    RC rc = RC_SUCCESS;
    try {
        texts->resize(count);
        for (size_t i = 0; rc == RC_SUCCESS && i < count; i++)
            if (attributes[i].query) rc = attributes[i].query(object, &(*texts)[i]);
    } catch (const std::bad_alloc &) {
        rc = RC_OUT_OF_MEMORY;
    }
    if (rc != RC_SUCCESS) texts->clear();
    return rc;
}

// The texts a new element has for each common attribute.
RC QueryElementDefaults(STRUCTURE_ELEMENT_TYPE kind, const GRAMMAR_ATTRIBUTE *attributes, size_t count,
                        std::vector<std::string> *defaults)
{
    if (!defaults->empty() || count == 0) return RC_SUCCESS;
    STRUCTURE_ELEMENT *scratch = nullptr;
    RC_CHECK(StructureElementCreate(&scratch, kind, nullptr, true));
    RC rc = QueryAttributeTexts(scratch, attributes, count, defaults);
    if (StructureElementDestroy(scratch) != RC_SUCCESS) REPORT_DESTROY("scratch", "StructureElementDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

RC WriteCommonAttributes(HXMLWRITER writer, STRUCTURE_ELEMENT *element, WriteState &state)
{
    STRUCTURE_ELEMENT *base = nullptr;
    RC_CHECK(StructureElementQueryParent(element, &base));
    size_t attributeCount = 0;
    const GRAMMAR_ATTRIBUTE *attributes = GrammarElementAttributes(&attributeCount);
    RC_CHECK(QueryElementDefaults(ELEMENT_NUMBER, attributes, attributeCount, &state.defaults->element));
    for (size_t i = 0; i < attributeCount; i++) {
        const GRAMMAR_ATTRIBUTE &attribute = attributes[i];
        if (strcmp(attribute.name, "name") == 0) {
            HSTRING name = nullptr;
            RC_CHECK(StructureElementQueryName(element, &name));
            RC_CHECK(XmlWriterWriteAttributeString(writer, "name", name));
        } else if (strcmp(attribute.name, "id") == 0) {
            UNIQUE_ID id = 0;
            RC_CHECK(StructureElementQueryId(element, &id));
            bool referenced = false;
            RC_CHECK(IsReferenced(element, &referenced));
            if ((state.writeIds || referenced) && id != 0 && !state.scratch)
                RC_CHECK(WriteIdAttribute(writer, state, "id", "%d", id));
        } else if (attribute.query) {
            std::string written;
            RC_CHECK(GrammarAttributeWrittenText(&attribute, element, base != nullptr, state.defaults->element[i],
                                                 &written));
            if (!written.empty()) RC_CHECK(XmlWriterWriteAttribute(writer, attribute.name, written.c_str()));
        }
    }
    return RC_SUCCESS;
}

// The settings of the element's kind that the kind's attribute table holds.
RC WriteKindAttributes(HXMLWRITER writer, STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE kind, WriteState &state)
{
    STRUCTURE_ELEMENT *base = nullptr;
    RC_CHECK(StructureElementQueryParent(element, &base));
    size_t count = 0;
    const GRAMMAR_ATTRIBUTE *attributes = GrammarElementKindAttributes(kind, &count);
    std::vector<std::string> *defaults = nullptr;
    try {
        defaults = &state.defaults->kinds[(int)kind];
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    RC_CHECK(QueryElementDefaults(kind, attributes, count, defaults));
    for (size_t i = 0; i < count; i++) {
        std::string written;
        const bool inherits = base != nullptr || attributes[i].fromEnclosing;
        RC_CHECK(GrammarAttributeWrittenText(&attributes[i], element, inherits, (*defaults)[i], &written));
        if (!written.empty()) RC_CHECK(XmlWriterWriteAttribute(writer, attributes[i].name, written.c_str()));
    }
    return RC_SUCCESS;
}

// The own length. With asFloat a constant length is written as the float
// width it maps as, which is what the reader makes of it next to
// "type"="float".
RC WriteElementLength(HXMLWRITER writer, STRUCTURE_ELEMENT *element, bool asFloat = false)
{
    const LENGTH_DATA *length = nullptr;
    RC rc = StructureElementQueryLengthData(element, &length, false);
    if (rc != RC_SUCCESS || !length) return RC_SUCCESS;  // kinds without a length
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(element, &kind));
    LENGTH_DATA inEffect = *length;
    if (asFloat && !inEffect.expression)
        inEffect.number = StructureElementNumberFitLength(inEffect.number, NUMBER_FLOAT, inEffect.unit);
    RC_CHECK(WriteLengthData(writer, &inEffect, "length", true, kind == ELEMENT_STRING));
    return RC_SUCCESS;
}

RC WriteElementReference(HXMLWRITER writer, const char *name, STRUCTURE_ELEMENT *target, WriteState &state)
{
    if (!target) return RC_SUCCESS;
    UNIQUE_ID id = 0;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(target, &kind));
    HSTRUCTURE structure = nullptr;
    if (kind == ELEMENT_STRUCTURE) RC_CHECK(StructureElementStructureQueryStructure(target, &structure));
    if (structure)
        RC_CHECK(StructureQueryUniqueId(structure, &id));
    else
        RC_CHECK(StructureElementQueryId(target, &id));
    RC_CHECK(WriteIdAttribute(writer, state, name, "id:%d", id));
    return RC_SUCCESS;
}

// The element's own minimum and maximum. A string's or binary's limits bound
// what it maps as a number's do, and the other kinds whose tag takes them keep
// them, so they are written for every kind whose tag the reader takes them on.
RC WriteLimits(HXMLWRITER writer, STRUCTURE_ELEMENT *element, NUMBER_DISPLAY_TYPE display)
{
    VALUE_TYPE integers = VALUE_NONE;
    RC_CHECK(NumberValueType(element, &integers));
    STRUCTURE_ELEMENT *base = nullptr;
    RC_CHECK(StructureElementQueryParent(element, &base));
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(element, &kind));
    for (bool minimum : {true, false}) {
        bool derived = true;
        HVALUE value = nullptr;
        RC_CHECK(minimum ? StructureElementQueryMinValueDerived(element, &derived)
                         : StructureElementQueryMaxValueDerived(element, &derived));
        RC_CHECK(minimum ? StructureElementQueryMinValue(element, &value) : StructureElementQueryMaxValue(element, &value));
        // A number's limit is written as it bounds the number's values, in the
        // type the reader reads it in (a NaN bounds no integer).
        HVALUE typed = nullptr;
        if (!derived && value) {
            RC_CHECK(StructureElementNumberCreateLimitInEffect(element, minimum, &typed));
            if (!typed && !base) continue;
        }
        RC rc = RC_SUCCESS;
        if (typed)
            rc = WriteValueAttribute(writer, minimum ? "minval" : "maxval", typed, display, integers);
        // An own "no limit" over a base element is written empty, which the
        // reader takes as such for number kinds; without a base element it is
        // what an inherited limit gives.
        else if (!derived && base && IsNumberKind(kind))
            rc = XmlWriterWriteAttribute(writer, minimum ? "minval" : "maxval", "");
        if (typed && ValueDestroy(typed) != RC_SUCCESS) REPORT_DESTROY("limit", "ValueDestroy");
        RC_CHECK(rc);
    }
    return RC_SUCCESS;
}

RC WriteMask(HXMLWRITER writer, HMASK mask)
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
    RC_CHECK(WriteDescription(writer, description));
    int32 count = 0;
    RC_CHECK(MaskQueryFixedValueCount(mask, &count));
    for (int32 i = 0; i < count; i++) {
        HVALUE fixed = nullptr;
        RC_CHECK(MaskQueryFixedValueByIndex(mask, i, &fixed));
        RC_CHECK(WriteFixedValue(writer, fixed, NUMBER_DISPLAY_HEX));
    }
    RC_CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

RC WriteNumberPart(HXMLWRITER writer, STRUCTURE_ELEMENT *element, WriteState &state)
{
    STRUCTURE_ELEMENT *base = nullptr;
    RC_CHECK(StructureElementQueryParent(element, &base));
    NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
    RC_CHECK(StructureElementNumberQueryType(element, &type));
    // An inherited type is left to the base element, so that it stays inherited.
    bool typeDerived = false;
    RC_CHECK(StructureElementNumberQueryTypeDerived(element, &typeDerived));
    const bool typeWritten = !base || !typeDerived;
    if (typeWritten && type == NUMBER_INTEGER) RC_CHECK(XmlWriterWriteAttribute(writer, "type", "integer"));
    if (typeWritten && type == NUMBER_FLOAT) RC_CHECK(XmlWriterWriteAttribute(writer, "type", "float"));
    // An own length next to "type"="float" is written as the float width it
    // maps as: read with the type, a length of no float width is widened to
    // one, and each save would write another length. An inherited length
    // stays inherited: the reader leaves it so also where the base comes
    // later in the file.
    const bool typedFloat = typeWritten && type == NUMBER_FLOAT;
    RC_CHECK(WriteElementLength(writer, element, typedFloat));
    bool derived = true;
    // A float's signedness is written only where it is its own: the reader
    // keeps it for when the number becomes an integer again.
    RC_CHECK(StructureElementNumberQuerySignedDerived(element, &derived));
    if (type != NUMBER_FLOAT || !derived) {
        SIGNED_TYPE signedness = (SIGNED_TYPE)0;
        RC_CHECK(StructureElementNumberQuerySigned(element, &signedness));
        // An own signedness is written also where it equals the structure's
        // default, which it would otherwise follow after a reading.
        if ((int)signedness != 0 && !derived)
            RC_CHECK(XmlWriterWriteAttribute(writer, "signed", (int)signedness == 2 ? "yes" : "no"));
    }
    RC_CHECK(WriteKindAttributes(writer, element, ELEMENT_NUMBER, state));
    RC_CHECK(WriteLimits(writer, element, NUMBER_DISPLAY_DECIMAL));
    return RC_SUCCESS;
}

RC WriteOffsetPart(HXMLWRITER writer, STRUCTURE_ELEMENT *element, WriteState &state)
{
    RC_CHECK(WriteElementLength(writer, element));
    HSTRUCTURE structure = nullptr;
    RC_CHECK(StructureElementOffsetQueryReferencedStructure(element, &structure));
    RC_CHECK(WriteStructureReference(writer, "references", structure, state));
    STRUCTURE_ELEMENT *target = nullptr;
    RC_CHECK(StructureElementOffsetQueryReferencedSizeElement(element, &target));
    RC_CHECK(WriteElementReference(writer, "referenced-size", target, state));
    target = nullptr;
    RC_CHECK(StructureElementOffsetQueryRelativeToElement(element, &target));
    RC_CHECK(WriteElementReference(writer, "relative-to", target, state));
    const LENGTH_DATA *additional = nullptr;
    RC_CHECK(StructureElementOffsetQueryAdditionalOffsetData(element, &additional, false));
    RC_CHECK(WriteLengthData(writer, additional, "additional", false));
    RC_CHECK(WriteKindAttributes(writer, element, ELEMENT_OFFSET, state));
    return RC_SUCCESS;
}

// A string's delimiter bytes as upper-case hexadecimal pairs.
RC WriteDelimiter(HXMLWRITER writer, STRUCTURE_ELEMENT *element)
{
    uint64 count = 0;
    const uint8 *bytes = nullptr;
    RC_CHECK(StructureElementStringQueryDelimiter(element, &count, &bytes));
    std::string text;
    try {
        for (uint64 i = 0; i < count; i++) {
            char pair[3];
            snprintf(pair, sizeof(pair), "%02X", bytes[i]);
            text += pair;
        }
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    RC_CHECK(XmlWriterWriteAttribute(writer, "delimiter", text.c_str()));
    return RC_SUCCESS;
}

// The type where it is the string's own (or the string has no base
// element), then its own length and delimiter whatever the type: the mapping
// checks the length of every string against the bytes that remain, and a
// delimiter or a length is inherited by derived strings that set their own
// type. Without a "type" the reader keeps the inherited type and reads both
// as the string's own.
RC WriteStringPart(HXMLWRITER writer, STRUCTURE_ELEMENT *element, WriteState &state)
{
    STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
    RC_CHECK(StructureElementStringQueryType(element, &type));
    STRUCTURE_ELEMENT *base = nullptr;
    RC_CHECK(StructureElementQueryParent(element, &base));
    bool typeDerived = false;
    RC_CHECK(StructureElementStringQueryTypeDerived(element, &typeDerived));
    const bool typeWritten = !base || !typeDerived;
    const char *word = type == STRING_LENGTH_FIXED                ? "fixed-length"
                       : type == STRING_LENGTH_PASCAL              ? "pascal"
                       : type == STRING_LENGTH_DELIMITER_TERMINATED ? "delimiter-terminated"
                                                                    // a type the reader did not know maps so
                                                                    : "zero-terminated";
    if (typeWritten) RC_CHECK(XmlWriterWriteAttribute(writer, "type", word));
    // The reader turns an inherited length "actual" of a string whose tag
    // names the type "fixed-length" into "remaining": that length is written
    // with the type, as the element's own.
    const LENGTH_DATA *inherited = nullptr;
    bool derived = false;
    RC_CHECK(StructureElementQueryLengthDerived(element, &derived));
    RC_CHECK(StructureElementQueryLengthData(element, &inherited, true));
    if (typeWritten && type == STRING_LENGTH_FIXED && derived && inherited &&
        inherited->number == STRING_LENGTH_ACTUAL) {
        LENGTH_DATA own = *inherited;
        own.own = true;
        RC_CHECK(WriteLengthData(writer, &own, "length", true, true));
    } else {
        RC_CHECK(WriteElementLength(writer, element));
    }
    uint64 count = 0;
    const uint8 *bytes = nullptr;
    RC_CHECK(StructureElementStringQueryDelimiter(element, &count, &bytes));
    RC_CHECK(StructureElementStringQueryDelimiterDerived(element, &derived));
    bool delimiterWritten = count > 0;  // without a base element the bytes are the string's own
    if (typeWritten && type == STRING_LENGTH_DELIMITER_TERMINATED)
        delimiterWritten = !derived;
    else if (base)
        delimiterWritten = !derived;
    if (delimiterWritten) RC_CHECK(WriteDelimiter(writer, element));
    RC_CHECK(WriteKindAttributes(writer, element, ELEMENT_STRING, state));
    return RC_SUCCESS;
}

RC WriteStructRefPart(HXMLWRITER writer, STRUCTURE_ELEMENT *element, WriteState &state)
{
    HSTRUCTURE structure = nullptr;
    RC_CHECK(StructureElementStructureRefQueryReferencedStructure(element, &structure));
    if (!structure) return RC_SUCCESS;
    if (!state.writeIds) {
        // A reference without a target is read as one to the top-level
        // structure of the element's name.
        HSTRING target = nullptr, name = nullptr;
        RC_CHECK(StructureQueryName(structure, &target));
        RC_CHECK(StructureElementQueryName(element, &name));
        bool topLevel = false;
        RC_CHECK(StructureQueryIsTopLevel(structure, &topLevel));
        if (topLevel && target && name && StringCompare(target, name) == 0) return RC_SUCCESS;
    }
    RC_CHECK(WriteStructureReference(writer, "structure", structure, state));
    return RC_SUCCESS;
}

// The attributes and children that depend on the element's kind.
RC WriteKindPart(HXMLWRITER writer, STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE kind, WriteState &state,
                 bool *described)
{
    HSTRING description = nullptr;
    RC_CHECK(StructureElementQueryDescription(element, &description));
    NUMBER_DISPLAY_TYPE display = (NUMBER_DISPLAY_TYPE)0;
    switch (kind) {
    case ELEMENT_BINARY:
        RC_CHECK(WriteElementLength(writer, element));
        break;
    case ELEMENT_CUSTOM: {
        RC_CHECK(WriteElementLength(writer, element));
        HSCRIPT script = nullptr;
        UNIQUE_ID id = 0;
        RC_CHECK(StructureElementCustomQueryScript(element, &script));
        if (script) RC_CHECK(ScriptQueryId(script, &id));
        if (id != 0) RC_CHECK(XmlWriterWriteAttributeFormat(writer, "script", "id:%d", (int)id));
        break;
    }
    case ELEMENT_GRAMMAR_REF:
        RC_CHECK(WriteKindAttributes(writer, element, kind, state));
        break;
    case ELEMENT_STRING:
        RC_CHECK(WriteStringPart(writer, element, state));
        break;
    case ELEMENT_NUMBER:
        RC_CHECK(WriteNumberPart(writer, element, state));
        // Numbers are written in decimal, which the reader reads back unchanged.
        display = NUMBER_DISPLAY_DECIMAL;
        break;
    case ELEMENT_OFFSET:
        RC_CHECK(WriteOffsetPart(writer, element, state));
        break;
    case ELEMENT_STRUCTURE_REF:
        RC_CHECK(WriteStructRefPart(writer, element, state));
        break;
    default:
        break;
    }
    // A custom element's or a structure reference's tag takes no limits.
    if (kind == ELEMENT_BINARY || kind == ELEMENT_STRING || kind == ELEMENT_OFFSET || kind == ELEMENT_GRAMMAR_REF ||
        kind == ELEMENT_SCRIPT)
        RC_CHECK(WriteLimits(writer, element, display));
    if (kind == ELEMENT_BINARY || kind == ELEMENT_CUSTOM || kind == ELEMENT_NUMBER || kind == ELEMENT_STRING ||
        kind == ELEMENT_SCRIPT) {
        RC_CHECK(WriteDescription(writer, description));
        *described = true;
        if (kind != ELEMENT_SCRIPT) RC_CHECK(WriteFixedValues(writer, element, display));
    }
    if (kind == ELEMENT_OFFSET || kind == ELEMENT_GRAMMAR_REF || kind == ELEMENT_SCRIPT) {
        // These tags take no fixed-value list: the one fixed value the reader
        // takes from "fixedval" is written back there, as the value the
        // reader reads it as.
        bool derived = true;
        int32 count = 0;
        RC_CHECK(StructureElementQueryFixedValuesDerived(element, &derived));
        RC_CHECK(StructureElementQueryFixedValueCount(element, &count));
        if (!derived && count > 0) {
            HVALUE value = nullptr;
            RC_CHECK(StructureElementQueryFixedValueByIndex(element, 0, &value));
            RC_CHECK(WriteValueAttribute(writer, "fixedval", value, NUMBER_DISPLAY_DECIMAL, VALUE_NUMBER_SIGNED));
        }
    }
    if (kind == ELEMENT_SCRIPT) {
        bool derived = true;
        HSCRIPT script = nullptr;
        RC_CHECK(StructureElementScriptQueryScriptDerived(element, &derived));
        if (!derived) RC_CHECK(StructureElementScriptQueryScript(element, &script));
        if (script) RC_CHECK(ScriptWriteToXml(script, writer));
    }
    if (kind == ELEMENT_NUMBER) {
        // Masks the element does not have of its own are its base element's list.
        int32 count = 0;
        RC_CHECK(StructureElementNumberQueryMaskCount(element, &count));
        STRUCTURE_ELEMENT *base = nullptr;
        RC_CHECK(StructureElementQueryParent(element, &base));
        bool own = true;
        if (base && count > 0) {
            int32 baseCount = 0;
            RC_CHECK(StructureElementNumberQueryMaskCount(base, &baseCount));
            HMASK first = nullptr, baseFirst = nullptr;
            RC_CHECK(StructureElementNumberQueryMaskByIndex(element, 0, &first));
            if (baseCount > 0) RC_CHECK(StructureElementNumberQueryMaskByIndex(base, 0, &baseFirst));
            own = first != baseFirst;
        }
        for (int32 i = 0; own && i < count; i++) {
            HMASK mask = nullptr;
            RC_CHECK(StructureElementNumberQueryMaskByIndex(element, i, &mask));
            RC_CHECK(WriteMask(writer, mask));
        }
    }
    return RC_SUCCESS;
}

// Whether an element's links are its base element's: an offset's
// relative-to and referenced-size elements in effect, and the base of a
// nested structure. The comparison of elements takes links of the same name
// as equal, but the mapper follows the very element linked, so a derived
// offset linked to its own structure's copies is no copy of its base; and a
// nested structure that extends another structure than its base element's
// is none either, also where the two hold the same elements.
RC HasBaseLinks(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *base, bool *same)
{
    *same = true;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(element, &kind));
    if (kind == ELEMENT_STRUCTURE) {
        HSTRUCTURE mine = nullptr, theirs = nullptr, extended = nullptr;
        RC_CHECK(StructureElementStructureQueryStructure(element, &mine));
        RC_CHECK(StructureElementStructureQueryStructure(base, &theirs));
        if (mine) RC_CHECK(StructureQueryParent(mine, &extended));
        *same = extended == theirs;
        return RC_SUCCESS;
    }
    if (kind != ELEMENT_OFFSET) return RC_SUCCESS;
    RC (*const queries[])(STRUCTURE_ELEMENT *, STRUCTURE_ELEMENT **) = {
        StructureElementOffsetQueryRelativeToElement, StructureElementOffsetQueryReferencedSizeElement};
    for (auto query : queries) {
        STRUCTURE_ELEMENT *mine = nullptr, *theirs = nullptr;
        RC_CHECK(query(element, &mine));
        RC_CHECK(query(base, &theirs));
        if (mine != theirs) *same = false;
    }
    return RC_SUCCESS;
}

RC WriteStructure(HSTRUCTURE structure, HXMLWRITER writer, WriteState &state);

// The element's tag with its attributes and children.
RC WriteElementTag(HXMLWRITER writer, STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_TYPE kind, WriteState &state)
{
    const char *tag = TagOf(kind);
    if (!tag) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Element type '%d' not yet implemented", (int)kind);
        RC_CHECK(RC_NOT_IMPLEMENTED);
    }
    RC_CHECK(XmlWriterStartElement(writer, tag));
    RC_CHECK(WriteCommonAttributes(writer, element, state));
    bool described = false;
    RC_CHECK(WriteKindPart(writer, element, kind, state, &described));
    if (!described) {
        HSTRING description = nullptr;
        RC_CHECK(StructureElementQueryDescription(element, &description));
        RC_CHECK(WriteDescription(writer, description));
    }
    HSCRIPT script = nullptr;
    RC_CHECK(StructureElementQueryScript(element, &script));
    if (script) {
        SCRIPT_ENGINE_TYPE language = (SCRIPT_ENGINE_TYPE)0;
        RC_CHECK(ScriptQueryLanguage(script, &language));
        if ((int)language != 0) RC_CHECK(ScriptWriteToXml(script, writer));
    }
    RC_CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

// What write writes, as a text to compare: without ids of their own, and
// with links as the model's ids.
template <typename Write>
RC ScratchText(const WriteState &state, Write write, std::string *text)
{
    WriteState scratch;
    scratch.defaults = state.defaults;
    scratch.writeIds = state.writeIds;
    scratch.linked = state.linked;
    scratch.scratch = true;
    HGIO memory = nullptr;
    HXMLWRITER writer = nullptr;
    RC rc = GioCreateMemory(&memory);
    if (rc == RC_SUCCESS) rc = GioOpen(memory, GIO_OPEN_WRITE, nullptr);
    if (rc == RC_SUCCESS) rc = XmlWriterCreate(&writer);
    if (rc == RC_SUCCESS) rc = XmlWriterOpen(writer, memory, false);
    if (rc == RC_SUCCESS) rc = XmlWriterStartDocument(writer);
    if (rc == RC_SUCCESS) rc = write(writer, scratch);
    if (rc == RC_SUCCESS) rc = XmlWriterEndDocument(writer);
    if (writer) {
        RC closed = XmlWriterClose(writer);
        if (rc == RC_SUCCESS) rc = closed;
        if (XmlWriterDestroy(writer) != RC_SUCCESS) REPORT_DESTROY("scratch writer", "XmlWriterDestroy");
    }
    DYNAMIC_ARRAY *bytes = nullptr;
    if (rc == RC_SUCCESS) rc = GioQueryMemoryArray(memory, &bytes);
    if (rc == RC_SUCCESS) {
        try {
            text->assign(bytes && bytes->data ? (const char *)bytes->data : "", bytes ? bytes->count : 0);
        } catch (const std::bad_alloc &) {
            rc = RC_OUT_OF_MEMORY;
        }
    }
    if (memory && GioDestroy(memory) != RC_SUCCESS) REPORT_DESTROY("scratch memory", "GioDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}


// Whether an element holds nothing of its own that it writes: then it means
// what its base element means, without writing either. Most copies of base
// elements are such; where the answer is no, the texts decide.
RC HoldsNothingOwn(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *base, STRUCTURE_ELEMENT_TYPE kind, bool *nothing)
{
    *nothing = false;
    bool derived = false;
    RC_CHECK(StructureElementQuerySettingsInherited(element, true, &derived));
    if (!derived) return RC_SUCCESS;
    // Settings without a query of their own: the same in effect as the base's.
    bool flag = false, baseFlag = false;
    RC_CHECK(StructureElementQueryUnused(element, &flag));
    RC_CHECK(StructureElementQueryUnused(base, &baseFlag));
    if (flag != baseFlag) return RC_SUCCESS;
    RC_CHECK(StructureElementQueryDisabled(element, &flag));
    RC_CHECK(StructureElementQueryDisabled(base, &baseFlag));
    if (flag != baseFlag) return RC_SUCCESS;
    HSTRING text = nullptr, baseText = nullptr;
    RC_CHECK(StructureElementQueryDescription(element, &text));
    RC_CHECK(StructureElementQueryDescription(base, &baseText));
    if (text != baseText) return RC_SUCCESS;
    HSCRIPT own = nullptr, baseOwn = nullptr;
    RC_CHECK(StructureElementQueryScript(element, &own));
    RC_CHECK(StructureElementQueryScript(base, &baseOwn));
    if (own != baseOwn) return RC_SUCCESS;
    switch (kind) {
    case ELEMENT_NUMBER: {
        int32 count = 0, baseCount = 0;
        RC_CHECK(StructureElementNumberQueryMaskCount(element, &count));
        RC_CHECK(StructureElementNumberQueryMaskCount(base, &baseCount));
        if (count != baseCount) return RC_SUCCESS;
        HMASK first = nullptr, baseFirst = nullptr;
        if (count > 0) {
            RC_CHECK(StructureElementNumberQueryMaskByIndex(element, 0, &first));
            RC_CHECK(StructureElementNumberQueryMaskByIndex(base, 0, &baseFirst));
        }
        if (first != baseFirst) return RC_SUCCESS;
        break;
    }
    case ELEMENT_OFFSET: {
        HSTRUCTURE target = nullptr, baseTarget = nullptr;
        RC_CHECK(StructureElementOffsetQueryReferencedStructure(element, &target));
        RC_CHECK(StructureElementOffsetQueryReferencedStructure(base, &baseTarget));
        if (target != baseTarget) return RC_SUCCESS;
        break;
    }
    case ELEMENT_STRUCTURE_REF: {
        HSTRUCTURE target = nullptr, baseTarget = nullptr;
        RC_CHECK(StructureElementStructureRefQueryReferencedStructure(element, &target));
        RC_CHECK(StructureElementStructureRefQueryReferencedStructure(base, &baseTarget));
        if (target != baseTarget) return RC_SUCCESS;
        break;
    }
    case ELEMENT_CUSTOM: {
        HSCRIPT custom = nullptr, baseCustom = nullptr;
        RC_CHECK(StructureElementCustomQueryScript(element, &custom));
        RC_CHECK(StructureElementCustomQueryScript(base, &baseCustom));
        if (custom != baseCustom) return RC_SUCCESS;
        break;
    }
    case ELEMENT_GRAMMAR_REF: {
        RC (*const queries[])(STRUCTURE_ELEMENT *, HSTRING *) = {StructureElementGrammarRefQueryFileName,
                                                                StructureElementGrammarRefQueryUTI,
                                                                StructureElementGrammarRefQueryFileExtension};
        for (auto query : queries) {
            RC_CHECK(query(element, &text));
            RC_CHECK(query(base, &baseText));
            if (text != baseText) return RC_SUCCESS;
        }
        break;
    }
    default:
        break;
    }
    *nothing = true;
    return RC_SUCCESS;
}

// Whether an element means what its base element means: it holds nothing of
// its own and links what its base element links. An element that holds a
// setting of its own is written with it, also where the value equals its base
// element's, so that a later change of the base element leaves it as it is.
RC MeansItsBase(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *base, STRUCTURE_ELEMENT_TYPE kind, bool *same)
{
    *same = false;
    STRUCTURE_ELEMENT_TYPE baseKind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(base, &baseKind));
    if (baseKind != kind) return RC_SUCCESS;
    bool baseLinks = true;
    RC_CHECK(HasBaseLinks(element, base, &baseLinks));
    if (!baseLinks) return RC_SUCCESS;
    RC_CHECK(HoldsNothingOwn(element, base, kind, same));
    return RC_SUCCESS;
}

// Whether a nested structure that overrides its base element's is written as
// its name alone: the reader then makes it again from its base as it is.
RC WritesItsNameAlone(HSTRUCTURE structure, const WriteState &state, bool *alone)
{
    *alone = false;
    HSTRING name = nullptr;
    RC_CHECK(StructureQueryName(structure, &name));
    if (!name) return RC_SUCCESS;
    std::string text, bare;
    auto write = [structure](HXMLWRITER writer, WriteState &scratch) {
        return WriteStructure(structure, writer, scratch);
    };
    RC_CHECK(ScratchText(state, write, &text));
    const char *nameText = StringGetUTF8String(name);
    RC_CHECK(ScratchText(
        state,
        [nameText](HXMLWRITER writer, WriteState &) {
            RC_CHECK(XmlWriterStartElement(writer, "structure"));
            RC_CHECK(XmlWriterWriteAttribute(writer, "name", nameText ? nameText : ""));
            RC_CHECK(XmlWriterEndElement(writer));
            return RC_SUCCESS;
        },
        &bare));
    *alone = text == bare;
    return RC_SUCCESS;
}

// An element equal to its base element is left out only where the reader puts
// the copy back: in place, among the leading elements that stand where their
// base elements stand. Where such a copy has to be written (out of place, or
// referred to), it is written as what it holds of its own, its name and
// links, so that it reads back as a copy that takes every setting from its
// base element, also from a base later in the file.
RC WriteElement(HXMLWRITER writer, STRUCTURE_ELEMENT *element, bool inPlace, WriteState &state)
{
    HSTRING comment = nullptr;
    RC_CHECK(StructureElementQueryComment(element, &comment));
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(element, &kind));
    HSTRUCTURE structure = nullptr;
    if (kind == ELEMENT_STRUCTURE) RC_CHECK(StructureElementStructureQueryStructure(element, &structure));
    STRUCTURE_ELEMENT *base = nullptr;
    RC_CHECK(StructureElementQueryParent(element, &base));
    int32 referrers = 0;
    RC_CHECK(StructureElementQueryReferrerCount(element, &referrers));
    bool copy = false;
    if (base && kind == ELEMENT_STRUCTURE) {
        if (inPlace && structure && !state.linked->count(structure) && referrers == 0) {
            bool baseLinks = true, alone = false;
            RC_CHECK(HasBaseLinks(element, base, &baseLinks));
            if (baseLinks) RC_CHECK(WritesItsNameAlone(structure, state, &alone));
            if (alone) return RC_SUCCESS;
        }
    } else if (base) {
        RC_CHECK(MeansItsBase(element, base, kind, &copy));
        if (copy && inPlace && referrers == 0) return RC_SUCCESS;
    }
    if (comment) RC_CHECK(XmlWriterWriteComment(writer, comment));
    if (kind == ELEMENT_STRUCTURE) {
        if (structure) RC_CHECK(WriteStructure(structure, writer, state));
        return RC_SUCCESS;
    }
    RC_CHECK(WriteElementTag(writer, element, kind, state));
    return RC_SUCCESS;
}

// The texts a new structure of the grammar has for each attribute: what a
// structure that inherits nothing leaves out. Worked out once per grammar.
RC QueryDefaults(HSTRUCTURE structure, const GRAMMAR_ATTRIBUTE *attributes, size_t count,
                 std::vector<std::string> *defaults)
{
    if (!defaults->empty()) return RC_SUCCESS;
    HGRAMMAR grammar = nullptr;
    RC_CHECK(StructureQueryGrammar(structure, &grammar));
    HSTRUCTURE scratch = nullptr;
    RC_CHECK(StructureCreate(&scratch, grammar, "Grammar writer defaults", nullptr));
    RC rc = QueryAttributeTexts(scratch, attributes, count, defaults);
    if (StructureDestroy(scratch, nullptr) != RC_SUCCESS) REPORT_DESTROY("scratch", "StructureDestroy");
    RC_CHECK(rc);
    return RC_SUCCESS;
}

// Whether base is the one the reader gives a nested structure without
// "extends": the structure of the element of the same name in the base of the
// enclosing structure.
RC IsImplicitBase(HSTRUCTURE structure, HSTRUCTURE base, bool *implicit)
{
    *implicit = false;
    HSTRUCTURE enclosing = nullptr, enclosingBase = nullptr;
    RC_CHECK(StructureQueryEnclosingStructure(structure, &enclosing));
    if (enclosing) RC_CHECK(StructureQueryParent(enclosing, &enclosingBase));
    if (!enclosingBase) return RC_SUCCESS;
    HSTRING name = nullptr;
    RC_CHECK(StructureQueryName(structure, &name));
    if (!name) return RC_SUCCESS;
    STRUCTURE_ELEMENT *namesake = nullptr;
    bool found = false;
    RC_CHECK(StructureQueryElementByName(enclosingBase, name, &namesake, &found));
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    if (found && namesake) RC_CHECK(StructureElementQueryType(namesake, &kind));
    if (kind != ELEMENT_STRUCTURE) return RC_SUCCESS;
    HSTRUCTURE inner = nullptr;
    RC_CHECK(StructureElementStructureQueryStructure(namesake, &inner));
    *implicit = inner == base;
    return RC_SUCCESS;
}

RC AddLink(LinkedStructures *linked, HSTRUCTURE target)
{
    if (!target) return RC_SUCCESS;
    try {
        linked->insert(target);
    } catch (const std::bad_alloc &) {
        RC_CHECK(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC CollectGrammarLinks(HGRAMMAR grammar, LinkedStructures *linked)
{
    HSTRUCTURE start = nullptr;
    RC_CHECK(GrammarQueryStartNode(grammar, &start));
    RC_CHECK(AddLink(linked, start));
    RC rc = GrammarForEachLink(
        grammar,
        [](void *userData, const GRAMMAR_LINK *link) {
            if (!link->structure) return RC_SUCCESS;
            if (link->kind == GRAMMAR_REFERENCE_DERIVED) {
                // A nested structure's base: a link unless the reader infers it.
                HSTRUCTURE derived = nullptr;
                bool implicit = false;
                RC_CHECK(StructureElementStructureQueryStructure(link->from, &derived));
                if (derived) RC_CHECK(IsImplicitBase(derived, link->structure, &implicit));
                if (implicit) return RC_SUCCESS;
            }
            return AddLink(static_cast<LinkedStructures *>(userData), link->structure);
        },
        linked);
    RC_CHECK(rc);
    return RC_SUCCESS;
}

RC WriteStructure(HSTRUCTURE structure, HXMLWRITER writer, WriteState &state)
{
    HSTRING text = nullptr;
    RC_CHECK(StructureQueryComment(structure, &text));
    if (text) RC_CHECK(XmlWriterWriteComment(writer, text));
    RC_CHECK(XmlWriterStartElement(writer, "structure"));
    RC_CHECK(StructureQueryName(structure, &text));
    if (text) RC_CHECK(XmlWriterWriteAttributeString(writer, "name", text));
    UNIQUE_ID id = 0;
    RC_CHECK(StructureQueryUniqueId(structure, &id));
    STRUCTURE_ELEMENT *own = nullptr;
    RC_CHECK(StructureQueryStructureElement(structure, &own));
    bool referenced = false, topLevel = false;
    RC_CHECK(IsReferenced(own, &referenced));
    RC_CHECK(StructureQueryIsTopLevel(structure, &topLevel));
    if (!topLevel && state.linked->count(structure)) referenced = true;
    if ((state.writeIds || referenced) && id != 0 && !state.scratch)
        RC_CHECK(WriteIdAttribute(writer, state, "id", "%d", id));
    HSTRUCTURE base = nullptr;
    RC_CHECK(StructureQueryParent(structure, &base));
    size_t attributeCount = 0;
    const GRAMMAR_ATTRIBUTE *attributes = GrammarStructureAttributes(&attributeCount);
    RC_CHECK(QueryDefaults(structure, attributes, attributeCount, &state.defaults->structure));
    for (size_t i = 0; i < attributeCount; i++) {
        const GRAMMAR_ATTRIBUTE &attribute = attributes[i];
        if (strcmp(attribute.name, "repeat") == 0) {
            STRUCTURE_ELEMENT *repeat = nullptr;
            RC_CHECK(StructureQueryRepeatCountElement(structure, &repeat));
            if (repeat) {
                UNIQUE_ID repeatId = 0;
                RC_CHECK(StructureElementQueryId(repeat, &repeatId));
                RC_CHECK(WriteIdAttribute(writer, state, "repeat", "id:%d", repeatId));
            }
        } else if (strcmp(attribute.name, "extends") == 0) {
            // A nested structure's base is written when the reader would not
            // find it itself.
            bool implicitBase = true;
            if (base && !topLevel) RC_CHECK(IsImplicitBase(structure, base, &implicitBase));
            if (base && (topLevel || !implicitBase)) RC_CHECK(WriteStructureReference(writer, "extends", base, state));
        } else if (strcmp(attribute.name, "consists-of") == 0) {
            HSTRUCTURE block = nullptr;
            RC_CHECK(StructureQueryBuildingBlock(structure, &block));
            RC_CHECK(WriteStructureReference(writer, "consists-of", block, state));
        } else if (attribute.query) {
            bool inherits = false;
            std::string written;
            RC_CHECK(GrammarStructureAttributeInherits(&attribute, structure, &inherits));
            RC_CHECK(GrammarAttributeWrittenText(&attribute, structure, inherits, state.defaults->structure[i], &written));
            if (!written.empty()) RC_CHECK(XmlWriterWriteAttribute(writer, attribute.name, written.c_str()));
        }
    }
    text = nullptr;
    RC_CHECK(StructureQueryDescription(structure, &text));
    RC_CHECK(WriteDescription(writer, text));
    int32 count = 0, baseCount = 0;
    RC_CHECK(StructureQueryElementCount(structure, &count));
    HSTRUCTURE baseStructure = nullptr;
    RC_CHECK(StructureQueryParent(structure, &baseStructure));
    if (baseStructure) RC_CHECK(StructureQueryElementCount(baseStructure, &baseCount));
    bool inPlace = true;
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        RC_CHECK(StructureQueryElementByIndex(structure, i, &element));
        if (inPlace) {
            STRUCTURE_ELEMENT *baseElement = nullptr;
            HSTRING name = nullptr, baseName = nullptr;
            if (i < baseCount) RC_CHECK(StructureQueryElementByIndex(baseStructure, i, &baseElement));
            if (baseElement) RC_CHECK(StructureElementQueryName(baseElement, &baseName));
            RC_CHECK(StructureElementQueryName(element, &name));
            inPlace = baseName && StringCompare(name, baseName) == 0;
        }
        RC_CHECK(WriteElement(writer, element, inPlace, state));
    }
    RC_CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

}  // namespace

RC GrammarWriteStructure(HSTRUCTURE structure, HXMLWRITER writer, bool writeIds)
{
    if (!structure || !writer) RC_CHECK(RC_INVALID_PARAMETER);
    HGRAMMAR grammar = nullptr;
    RC_CHECK(StructureQueryGrammar(structure, &grammar));
    LinkedStructures linked;
    WriteState state;
    WriteState::Defaults defaults;
    state.defaults = &defaults;
    state.writeIds = writeIds;
    state.linked = &linked;
    if (grammar) RC_CHECK(CollectGrammarLinks(grammar, &linked));
    RC_CHECK(WriteStructure(structure, writer, state));
    return RC_SUCCESS;
}

static RC WriteGrammar(HGRAMMAR grammar, HXMLWRITER writer, bool writeIds)
{
    LinkedStructures linked;
    WriteState state;
    WriteState::Defaults defaults;
    state.defaults = &defaults;
    state.writeIds = writeIds;
    state.linked = &linked;
    RC_CHECK(CollectGrammarLinks(grammar, &linked));
    RC_CHECK(XmlWriterStartElement(writer, "grammar"));
    HSTRING text = nullptr;
    RC_CHECK(GrammarQueryName(grammar, &text));
    if (text) RC_CHECK(XmlWriterWriteAttributeString(writer, "name", text));
    HSTRUCTURE start = nullptr;
    RC_CHECK(GrammarQueryStartNode(grammar, &start));
    RC_CHECK(WriteStructureReference(writer, "start", start, state));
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
        RC_CHECK(entry.query(grammar, &text));
        if (text) RC_CHECK(XmlWriterWriteAttributeString(writer, entry.name, text));
    }
    bool complete = false;
    RC_CHECK(GrammarQueryComplete(grammar, &complete));
    if (complete) RC_CHECK(XmlWriterWriteAttribute(writer, "complete", "yes"));
    text = nullptr;
    RC_CHECK(GrammarQueryDescription(grammar, &text));
    RC_CHECK(WriteDescription(writer, text));

    DYNAMIC_ARRAY scripts;
    RC_CHECK(GrammarQueryAllScripts(grammar, &scripts));
    RC rc = RC_SUCCESS;
    if (scripts.count > 0) {
        rc = XmlWriterStartElement(writer, "scripts");
        for (uint64 i = 0; rc == RC_SUCCESS && i < scripts.count; i++)
            rc = ScriptWriteToXml(((HSCRIPT *)scripts.data)[i], writer);
        if (rc == RC_SUCCESS) rc = XmlWriterEndElement(writer);
    }
    DynamicArrayRelease(&scripts);
    RC_CHECK(rc);
    int32 count = 0;
    RC_CHECK(GrammarQueryNodeCount(grammar, &count));
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE structure = nullptr;
        RC_CHECK(GrammarQueryNodeByIndex(grammar, i, &structure));
        // A stand-in stays undefined, so that the saved copy maps as the
        // grammar does, skipping what refers to it.
        bool standIn = false;
        RC_CHECK(IsStandIn(structure, &standIn));
        if (standIn) continue;
        RC_CHECK(WriteStructure(structure, writer, state));
    }
    RC_CHECK(XmlWriterEndElement(writer));
    return RC_SUCCESS;
}

RC GrammarWriteToGio(HGRAMMAR grammar, const char *version, HGIO output, bool writeIds, bool closeOutput)
{
    if (!output) RC_CHECK(RC_INVALID_PARAMETER);
    HXMLWRITER writer = nullptr;
    RC_CHECK(XmlWriterCreate(&writer));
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
    RC_CHECK(rc);
    return RC_SUCCESS;
}

RC GrammarWriteToFile(HGRAMMAR grammar, const char *version, HSTRING fileName, bool writeIds)
{
    if (!fileName) RC_CHECK(RC_INVALID_PARAMETER);
    const char *target = nullptr;
    RC_CHECK(StringQueryUTF8String(fileName, &target));
    if (!target) RC_CHECK(RC_INVALID_PARAMETER);
    // Written beside the target and renamed over it only after a clean
    // close: a grammar saved over itself on a full disk keeps its old text.
    FILE_REPLACEMENT replacement;
    RC_CHECK(FileReplaceBegin(&replacement, target));
    HGIO output = nullptr;
    RC rc = GioCreateFile(&output);
    if (rc == RC_SUCCESS) rc = GioFileSetStream(output, replacement.stream);
    if (rc == RC_SUCCESS) rc = GrammarWriteToGio(grammar, version, output, writeIds, true);
    if (rc == RC_SUCCESS) rc = GioClose(output);
    if (output && GioDestroy(output) != RC_SUCCESS) REPORT_DESTROY("output", "GioDestroy");
    if (rc == RC_SUCCESS)
        rc = FileReplaceCommit(&replacement);
    else
        FileReplaceCancel(&replacement);
    RC_CHECK(rc);
    if (grammar) RC_CHECK(GrammarSetFileName(grammar, fileName));
    return RC_SUCCESS;
}
