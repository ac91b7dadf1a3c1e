#include "elementoffset.h"

#include "kogrammar.h"
#include "structure.h"
#include "structuremapper.h"

#include <algorithm>

static const char TRACE_MODULE[] = "Ostravel-It/c/elementoffset";

static const LENGTH_DATA emptyLength = {nullptr, 0, nullptr, LENGTH_UNIT_BYTES, false};

static bool IsOffset(STRUCTURE_ELEMENT *element)
{
    return element && (element->data.type == ELEMENT_OFFSET || element->data.type == ELEMENT_STRUCTURE_REF);
}

static STRUCTURE_ELEMENT *OffsetParent(STRUCTURE_ELEMENT *element)
{
    return IsOffset(element->parent) ? element->parent : nullptr;
}

template <typename Change>
static RC Announced(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_CHANGE code, Change change)
{
    RC rc = StructureElementNotifyChangeBefore(element, code);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if ((rc = change()) != RC_SUCCESS) RC_FAIL(rc);
    rc = StructureElementNotifyChangeAfter(element, code);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- length

RC StructureElementOffsetSetLength(STRUCTURE_ELEMENT *element, int64 number, HSTRING expression, LENGTH_UNIT unit)
{
    return StructureElementSetLength(element, std::min<int64>(std::max<int64>(number, 1), 8), expression, unit);
}

RC StructureElementOffsetQueryLength(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *expression,
                                     HEXPEVAL *parsed, LENGTH_UNIT *unit)
{
    RC rc = StructureElementQueryLength(element, number, expression, unit);
    if (rc == RC_SUCCESS && parsed) rc = StructureElementQueryLengthExpression(element, parsed);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementOffsetSetLengthDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    return StructureElementSetLengthDerived(element, derived);
}

RC StructureElementOffsetQueryLengthDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    return StructureElementQueryLengthDerived(element, out);
}

// ---------------------------------------------------------------- additional offset

RC StructureElementOffsetSetAdditionalOffset(STRUCTURE_ELEMENT *element, int64 number, HSTRING expression,
                                             LENGTH_UNIT unit)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    LENGTH_DATA *record = &element->data.offset.additionalOffset;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_ADDITIONAL_OFFSET, [&] {
        if (record->expression && StringDestroy(record->expression) != RC_SUCCESS)
            REPORT_DESTROY("additional offset text", "StringDestroy");
        record->expression = nullptr;
        RC rc = RC_SUCCESS;
        if (!expression) {
            record->number = number;
        } else {
            record->number = 0;
            if (!record->parsed && (rc = StructureElementCreateExpression(element, &record->parsed)) != RC_SUCCESS)
                RC_FAIL(rc);
            if ((rc = ExpEvalParse(record->parsed, expression)) != RC_SUCCESS) RC_FAIL(rc);
            bool variables = false;
            if ((rc = ExpEvalQueryUsesVariables(record->parsed, &variables)) != RC_SUCCESS) RC_FAIL(rc);
            if (variables) {
                if ((rc = StringCreateCopy(&record->expression, expression)) != RC_SUCCESS) RC_FAIL(rc);
            } else {
                HVALUE result = nullptr;
                if ((rc = ValueCreate(&result)) != RC_SUCCESS) RC_FAIL(rc);
                rc = ExpEvalEvaluate(record->parsed, nullptr, nullptr, nullptr, result, VALUE_NUMBER_SIGNED);
                if (rc == RC_SUCCESS) rc = ValueQueryNumberSigned(result, &record->number);
                ValueDestroy(result);
                if (rc != RC_SUCCESS) RC_FAIL(rc);
                ExpEvalDestroy(record->parsed);
                record->parsed = nullptr;
            }
        }
        record->unit = unit;
        record->own = true;
        return RC_SUCCESS;
    });
}

RC StructureElementOffsetQueryAdditionalOffsetData(STRUCTURE_ELEMENT *element, const LENGTH_DATA **out, bool inherit)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    if (!IsOffset(element)) {
        *out = &emptyLength;
        return RC_SUCCESS;
    }
    if (inherit && !element->data.offset.additionalOffset.own)
        return StructureElementOffsetQueryAdditionalOffsetData(OffsetParent(element), out, true);
    *out = &element->data.offset.additionalOffset;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryAdditionalOffset(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *expression,
                                               LENGTH_UNIT *unit)
{
    const LENGTH_DATA *record = nullptr;
    RC rc = StructureElementOffsetQueryAdditionalOffsetData(element, &record, true);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (number) *number = record->number;
    if (record == &emptyLength) return RC_SUCCESS;  // the end of the chain writes only the number
    if (expression) *expression = record->expression;
    if (unit) *unit = record->unit;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryAdditionalOffsetDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->data.offset.additionalOffset.own && element->parent;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- display, follow null reference

RC StructureElementOffsetQueryDisplay(STRUCTURE_ELEMENT *element, NUMBER_DISPLAY_TYPE *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = (NUMBER_DISPLAY_TYPE)0;
    for (; IsOffset(element); element = OffsetParent(element)) {
        if (element->data.offset.displayOwn) {
            *out = element->data.offset.display;
            break;
        }
    }
    return RC_SUCCESS;
}

RC StructureElementOffsetSetDisplay(STRUCTURE_ELEMENT *element, NUMBER_DISPLAY_TYPE display)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    if (offset->displayOwn && offset->display == display) return RC_SUCCESS;
    if (offset->display == 0) {
        offset->display = display;
        offset->displayOwn = true;
        return RC_SUCCESS;
    }
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_DISPLAY, [&] {
        offset->display = display;
        offset->displayOwn = true;
        return RC_SUCCESS;
    });
}

RC StructureElementOffsetQueryDisplayDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->data.offset.displayOwn && element->parent;
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryFollowNullReference(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = true;
    for (; IsOffset(element); element = OffsetParent(element)) {
        if (element->data.offset.followNullReferenceOwn) {
            *out = element->data.offset.followNullReference;
            break;
        }
    }
    return RC_SUCCESS;
}

RC StructureElementOffsetSetFollowNullReference(STRUCTURE_ELEMENT *element, bool follow)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    if (offset->followNullReferenceOwn && offset->followNullReference == follow) return RC_SUCCESS;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_FOLLOW_NULL_REFERENCE, [&] {
        offset->followNullReference = follow;
        offset->followNullReferenceOwn = true;
        return RC_SUCCESS;
    });
}

RC StructureElementOffsetQueryFollowNullReferenceDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->data.offset.followNullReferenceOwn && element->parent;
    return RC_SUCCESS;
}

RC StructureElementOffsetSetFollowNullReferenceDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    if (offset->followNullReferenceOwn == !derived) return RC_SUCCESS;
    bool before = true, after = true;
    StructureElementOffsetQueryFollowNullReference(element, &before);
    offset->followNullReferenceOwn = !derived;
    StructureElementOffsetQueryFollowNullReference(element, &after);
    if (before == after) return RC_SUCCESS;
    offset->followNullReferenceOwn = derived;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_FOLLOW_NULL_REFERENCE, [&] {
        offset->followNullReferenceOwn = !derived;
        return RC_SUCCESS;
    });
}

// ---------------------------------------------------------------- endianness

// declared: 0 where the grammar names no byte order, in place of the
// enclosing structure's big-endian default.
static ENDIAN_TYPE EndiannessInEffect(STRUCTURE_ELEMENT *element, bool declared = false)
{
    if (!IsOffset(element)) return ENDIAN_TYPE_UNDEFINED;
    if (element->data.offset.endiannessOwn) return element->data.offset.endianness;
    ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
    if (STRUCTURE_ELEMENT *parent = OffsetParent(element)) endianness = EndiannessInEffect(parent, declared);
    if (endianness == ENDIAN_TYPE_UNDEFINED && element->enclosingStructure) {
        if (declared) StructureQueryDeclaredEndianness(element->enclosingStructure, &endianness);
        else StructureQueryDefaultEndianness(element->enclosingStructure, &endianness);
    }
    return endianness;
}

RC StructureElementOffsetQueryEndianess(STRUCTURE_ELEMENT *element, ENDIAN_TYPE *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = EndiannessInEffect(element);
    return RC_SUCCESS;
}

RC StructureElementOffsetSetEndianess(STRUCTURE_ELEMENT *element, ENDIAN_TYPE endianness)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    if (offset->endianness == endianness) return RC_SUCCESS;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_ENDIANESS, [&] {
        offset->endianness = endianness;
        offset->endiannessOwn = true;
        return RC_SUCCESS;
    });
}

RC StructureElementOffsetQueryEndianessDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->data.offset.endiannessOwn;
    return RC_SUCCESS;
}

RC StructureElementOffsetSetEndianessDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    if (offset->endiannessOwn == !derived) return RC_SUCCESS;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_ENDIANESS_DERIVED, [&] {
        if (derived || offset->endianness != 0) {
            ENDIAN_TYPE before = EndiannessInEffect(element);
            offset->endiannessOwn = !derived;
            ENDIAN_TYPE after = EndiannessInEffect(element);
            if (before == after) return RC_SUCCESS;
            offset->endiannessOwn = derived;
            return Announced(element, STRUCTURE_ELEMENT_CHANGE_ENDIANESS, [&] {
                offset->endiannessOwn = !derived;
                return RC_SUCCESS;
            });
        }
        ENDIAN_TYPE inherited = ENDIAN_TYPE_UNDEFINED;
        if (STRUCTURE_ELEMENT *parent = OffsetParent(element)) inherited = EndiannessInEffect(parent);
        if (!inherited && element->enclosingStructure)
            StructureQueryDefaultEndianness(element->enclosingStructure, &inherited);
        if (!inherited) inherited = ENDIAN_TYPE_BIG;
        return StructureElementOffsetSetEndianess(element, inherited);
    });
}

// ---------------------------------------------------------------- value expression

RC StructureElementOffsetQueryValueExpression(STRUCTURE_ELEMENT *element, HEXPEVAL *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    for (; IsOffset(element); element = OffsetParent(element)) {
        if (element->data.offset.valueExpressionOwn) {
            *out = element->data.offset.valueExpression;
            break;
        }
    }
    return RC_SUCCESS;
}

RC StructureElementOffsetSetValueExpression(STRUCTURE_ELEMENT *element, HSTRING text)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    RC rc = StructureElementNotifyChangeBefore(element, STRUCTURE_ELEMENT_CHANGE_VALUE_EXPRESSION);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (offset->valueExpression && ExpEvalDestroy(offset->valueExpression) != RC_SUCCESS)
        REPORT_DESTROY("offset value expression", "ExpEvalDestroy");
    offset->valueExpression = nullptr;
    if (text && StringIsEmpty(text)) {
        offset->valueExpressionOwn = false;
    } else {
        if ((rc = StructureElementCreateExpression(element, &offset->valueExpression)) != RC_SUCCESS) RC_FAIL(rc);
        if ((rc = ExpEvalParse(offset->valueExpression, text)) != RC_SUCCESS) RC_FAIL(rc);
        offset->valueExpressionOwn = true;
    }
    rc = StructureElementNotifyChangeAfter(element, STRUCTURE_ELEMENT_CHANGE_VALUE_EXPRESSION);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryValueExpressionDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->data.offset.valueExpressionOwn && element->parent;
    return RC_SUCCESS;
}

RC StructureElementOffsetSetValueExpressionDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    if (offset->valueExpressionOwn == !derived) return RC_SUCCESS;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_VALUE_EXPRESSION_DERIVED, [&] {
        offset->valueExpressionOwn = !derived;
        return RC_SUCCESS;
    });
}

// ---------------------------------------------------------------- related elements

static RC QueryRelated(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *ELEMENT_OFFSET_DATA::*field,
                       STRUCTURE_ELEMENT **out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    for (; IsOffset(element); element = OffsetParent(element)) {
        if (element->data.offset.*field) {
            *out = element->data.offset.*field;
            break;
        }
    }
    return RC_SUCCESS;
}

static RC SetRelated(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *ELEMENT_OFFSET_DATA::*field,
                     STRUCTURE_ELEMENT *target, STRUCTURE_ELEMENT_CHANGE code, bool releaseFailureIsError)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT *&held = element->data.offset.*field;
    if (held == target) return RC_SUCCESS;
    return Announced(element, code, [&] {
        if (held) {
            RC rc = StructureElementDestroyReferrerReference(held);
            held = nullptr;
            if (rc != RC_SUCCESS) {
                if (releaseFailureIsError) RC_FAIL(rc);
                REPORT_DESTROY("related element", "StructureElementDestroyReferrerReference");
            }
        }
        if (target) {
            RC rc = StructureElementCreateReferrerReference(&held, target);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
        return RC_SUCCESS;
    });
}

RC StructureElementOffsetReleaseLinks(STRUCTURE_ELEMENT *element)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->data.type != ELEMENT_OFFSET && element->data.type != ELEMENT_STRUCTURE_REF) return RC_SUCCESS;
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    for (STRUCTURE_ELEMENT **held : {&offset->relativeTo, &offset->referencedSize}) {
        STRUCTURE_ELEMENT *target = *held;
        *held = nullptr;
        if (target && StructureElementDestroyReferrerReference(target) != RC_SUCCESS)
            REPORT_DESTROY("related element", "StructureElementDestroyReferrerReference");
    }
    HSTRUCTURE structure = offset->structure;
    offset->structure = nullptr;
    if (structure && StructureDestroy(structure, nullptr) != RC_SUCCESS)
        REPORT_DESTROY("referenced structure", "StructureDestroy");
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryRelativeToElement(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT **out)
{
    return QueryRelated(element, &ELEMENT_OFFSET_DATA::relativeTo, out);
}

RC StructureElementOffsetSetRelativeToElement(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *target)
{
    return SetRelated(element, &ELEMENT_OFFSET_DATA::relativeTo, target, STRUCTURE_ELEMENT_CHANGE_RELATIVE_TO, false);
}

RC StructureElementOffsetQueryReferencedSizeElement(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT **out)
{
    return QueryRelated(element, &ELEMENT_OFFSET_DATA::referencedSize, out);
}

RC StructureElementOffsetSetReferencedSizeElement(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *target)
{
    return SetRelated(element, &ELEMENT_OFFSET_DATA::referencedSize, target,
                      STRUCTURE_ELEMENT_CHANGE_REFERENCED_SIZE, true);
}

// ---------------------------------------------------------------- referenced structure

static const char STRUCTURE_OWNER[] = "Structure Element";

RC StructureElementOffsetSetReferencedStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE structure)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE &held = element->data.offset.structure;
    if (held == structure) return RC_SUCCESS;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_REFERENCED_STRUCTURE, [&] {
        if (held && StructureDestroy(held, nullptr) != RC_SUCCESS)
            REPORT_DESTROY("referenced structure", "StructureDestroy");
        held = nullptr;
        RC rc = StructureCreateReference(&held, structure, STRUCTURE_OWNER, element);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        return RC_SUCCESS;
    });
}

RC StructureElementOffsetQueryReferencedStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    for (; IsOffset(element); element = OffsetParent(element)) {
        if (element->data.offset.structure) {
            *out = element->data.offset.structure;
            break;
        }
    }
    return RC_SUCCESS;
}

RC StructureElementOffsetSetReferencedStructureName(STRUCTURE_ELEMENT *element, HSTRING name)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    RC rc = StructureElementNotifyChangeBefore(element, STRUCTURE_ELEMENT_CHANGE_REFERENCED_STRUCTURE);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (offset->structure && StructureDestroy(offset->structure, nullptr) != RC_SUCCESS)
        REPORT_DESTROY("referenced structure", "StructureDestroy");
    offset->structure = nullptr;
    if (offset->structureName && StringDestroy(offset->structureName) != RC_SUCCESS)
        REPORT_DESTROY("referenced structure name", "StringDestroy");
    offset->structureName = nullptr;
    if (element->enclosingStructure) {
        HSTRING lookup = name;
        if (!lookup && (rc = StructureElementQueryName(element, &lookup)) != RC_SUCCESS) RC_FAIL(rc);
        HGRAMMAR grammar = nullptr;
        HSTRUCTURE found = nullptr;
        bool known = false;
        if ((rc = StructureQueryGrammar(element->enclosingStructure, &grammar)) != RC_SUCCESS) RC_FAIL(rc);
        if (grammar && lookup && (rc = GrammarQueryNodeByName(grammar, lookup, &found, &known)) != RC_SUCCESS)
            RC_FAIL(rc);
        if (known && found) {
            if ((rc = StructureElementNotifyChangeBefore(element, STRUCTURE_ELEMENT_CHANGE_NAME)) != RC_SUCCESS ||
                (rc = StructureElementOffsetSetReferencedStructure(element, found)) != RC_SUCCESS ||
                (rc = StructureElementNotifyChangeAfter(element, STRUCTURE_ELEMENT_CHANGE_NAME)) != RC_SUCCESS)
                RC_FAIL(rc);
        } else {
            TraceFatal(NULL, TRACE_MODULE, __LINE__,
                       "Structure with name '%s' not found in grammar - maybe forward reference",
                       lookup ? StringGetUTF8String(lookup) : "");
        }
    } else if (name && (rc = StringCreateCopy(&offset->structureName, name)) != RC_SUCCESS) {
        RC_FAIL(rc);
    }
    rc = StructureElementNotifyChangeAfter(element, STRUCTURE_ELEMENT_CHANGE_REFERENCED_STRUCTURE);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryReferencedStructureName(STRUCTURE_ELEMENT *element, HSTRING *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    for (; IsOffset(element); element = OffsetParent(element)) {
        if (element->data.offset.structure) {
            RC rc = StructureQueryName(element->data.offset.structure, out);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
            return RC_SUCCESS;
        }
        if (element->data.offset.structureName) {
            *out = element->data.offset.structureName;
            return RC_SUCCESS;
        }
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- read step

static const char *NameOf(STRUCTURE_ELEMENT *element)
{
    HSTRING name = nullptr;
    const char *text = nullptr;
    if (StructureElementQueryName(element, &name) != RC_SUCCESS || !name ||
        StringQueryUTF8String(name, &text) != RC_SUCCESS || !text)
        return "";
    return text;
}

RC StructureElementOffsetReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                   off_t available, HVALUE *value, long long *length, bool *failed, bool *)
{
    if (!mapper || !element || !value || !length || !failed) RC_FAIL(RC_INVALID_PARAMETER);
    int64 number = 0;
    HEXPEVAL parsed = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    RC rc = StructureElementOffsetQueryLength(element, &number, nullptr, &parsed, &unit);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (parsed) {
        if ((rc = StructureMapperEvaluateExpression(parsed, nullptr, nullptr, mapper, VALUE_NUMBER_SIGNED)) !=
                RC_SUCCESS ||
            (rc = ValueQueryNumberSigned(mapper->value, &number)) != RC_SUCCESS)
            RC_FAIL(rc);
    }
    int64 bits = 0;
    if (unit != LENGTH_UNIT_BYTES) bits = number;
    else if (__builtin_mul_overflow(number, (int64)8, &bits)) bits = number < 0 ? INT64_MIN : INT64_MAX;
    LOG_POS where = {(int64)position, LOG_POS_BIT_OFFSET, 0, 0};
    if (bits > (int64)available) {
        if (mapper->logSource &&
            (rc = LogSrcMessage(mapper->logSource, LOG_FLAG_HIGHLIGHT, &where, "OFF", 1, SEVERITY_WARNING,
                                "Failed to read offset element '%s' - has length '%ld' but only '%ld' bits are "
                                "available",
                                NameOf(element), (long)bits, (long)available)) != RC_SUCCESS)
            RC_FAIL(rc);
        *value = nullptr;
        *length = bits;
        *failed = true;
        return RC_SUCCESS;
    }
    // A pointer wider than 64 bits or of no width cannot be read as a number:
    // an error of the element, never a read of a negative or huge size.
    if (bits <= 0 || bits > 64) {
        if (mapper->logSource)
            LogSrcMessage(mapper->logSource, LOG_FLAG_HIGHLIGHT, &where, "OFF", 1, SEVERITY_ERROR,
                          "Invalid length '%lld' bits of offset element '%s'", (long long)bits, NameOf(element));
        RC_FAIL(RC_OUT_OF_RANGE);
    }
    ENDIAN_TYPE endianness = ENDIAN_TYPE_BIG;
    if (bits > 8) {
        // Named by nothing in the grammar: the order of the structures being
        // mapped, which reaches through structure references.
        endianness = EndiannessInEffect(element, true);
        if (endianness == ENDIAN_TYPE_UNDEFINED &&
            (rc = StructureMapperQueryMappedEndianness(mapper, &endianness)) != RC_SUCCESS)
            RC_FAIL(rc);
        if (endianness == ENDIAN_TYPE_DYNAMIC &&
            (rc = StructureMapperQueryCurrentEndianness(mapper, &endianness)) != RC_SUCCESS)
            RC_FAIL(rc);
        if (endianness == ENDIAN_TYPE_UNDEFINED) endianness = ENDIAN_TYPE_BIG;
    }
    const uint8 *bytes = nullptr;
    BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)bits};
    rc = ByteViewAccessBits(mapper->byteView, &range,
                            endianness == ENDIAN_TYPE_LITTLE ? BYTEVIEW_BITS_LEFT : BYTEVIEW_BITS_RIGHT, &bytes,
                            nullptr);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    HVALUE result = nullptr;
    if ((rc = ValueCreate(&result)) != RC_SUCCESS) RC_FAIL(rc);
    rc = ValueSetNumberFromBits(result, bytes, (uint64)bits, false, endianness, (SIGNED_TYPE)1);
    if (rc == RC_SUCCESS) rc = ValueSetNumberBitLength(result, (uint32)bits);
    if (rc != RC_SUCCESS) {
        ValueDestroy(result);
        RC_FAIL(rc);
    }
    *value = result;
    *length = bits;
    *failed = false;
    return RC_SUCCESS;
}
