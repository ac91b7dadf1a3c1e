/*
 * Passes the length settings of a binary element on to the shared StructureElement functions and
 * supplies what this kind does itself: set up, release, copy, compare and convert its data, and
 * read its value. A read takes the length from the stored number or from an expression evaluated
 * on the mapper, turns it into bits and checks it against the bits available before it touches the
 * byte view. A length that is negative or too large is answered with RC_SUCCESS and the failed
 * flag; error codes are kept for missing parameters and for calls that fail.
 */
#include "elementbinary.h"

#include "structuremapper.h"

#include <algorithm>

static const char TRACE_MODULE[] = "Ostravel-It/c/elementbinary";

RC StructureElementBinarySetLength(STRUCTURE_ELEMENT *element, int64 number, HSTRING expression, LENGTH_UNIT unit)
{
    return StructureElementSetLength(element, number, expression, unit);
}

RC StructureElementBinarySetLengthDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    return StructureElementSetLengthDerived(element, derived);
}

RC StructureElementBinaryQueryLengthDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    return StructureElementQueryLengthDerived(element, out);
}

RC StructureElementBinaryQueryLength(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *expression,
                                     LENGTH_UNIT *unit)
{
    if (!element) {
        if (number) *number = UNLIMITED_LENGTH;
        if (expression) *expression = nullptr;
        if (unit) *unit = LENGTH_UNIT_BYTES;
        return RC_SUCCESS;
    }
    return StructureElementQueryLength(element, number, expression, unit);
}

RC StructureElementBinaryQueryLengthExpression(STRUCTURE_ELEMENT *element, HEXPEVAL *out)
{
    return StructureElementQueryLengthExpression(element, out);
}

// Touches the data only when defaults are wanted. The own flag set here is what makes
// StructureElementBinaryCompareData look at the length at all.
RC StructureElementBinaryInitData(STRUCTURE_ELEMENT_TYPE_DATA *data, STRUCTURE_ELEMENT *, bool applyDefaults)
{
    if (applyDefaults) {
        data->binary.length.number = UNLIMITED_LENGTH;
        data->binary.length.unit = LENGTH_UNIT_BYTES;
        data->binary.length.own = true;
    }
    return RC_SUCCESS;
}

// Each pointer is cleared after its release, so a second call finds nothing to destroy.
RC StructureElementBinaryFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    LENGTH_DATA *length = &data->binary.length;
    if (length->expression && StringDestroy(length->expression) != RC_SUCCESS)
        REPORT_DESTROY("binary length text", "StringDestroy");
    length->expression = nullptr;
    if (length->parsed && ExpEvalDestroy(length->parsed) != RC_SUCCESS)
        REPORT_DESTROY("binary length expression", "ExpEvalDestroy");
    length->parsed = nullptr;
    return RC_SUCCESS;
}

RC StructureElementBinaryCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source)
{
    return LengthDataCopy(&destination->binary.length, &source->binary.length);
}

// Only the own flag of a counts: when it is not set, the two pass as equal whatever length b has.
int32 StructureElementBinaryCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                        STRUCTURE_ELEMENT *)
{
    return a->binary.length.own ? LengthDataCompare(&a->binary.length, &b->binary.length) : 0;
}

// Carries the length over from the kinds that have one: a number element with length 4 and own set
// becomes a binary element with the same two values. Only the number and the flag are copied, not
// a length expression.
RC StructureElementBinaryConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    if (data->type == ELEMENT_BINARY) return RC_SUCCESS;
    STRUCTURE_ELEMENT_TYPE old = data->type;
    const LENGTH_DATA *length = old == ELEMENT_NUMBER                                    ? &data->number.length
                                : old == ELEMENT_STRING                                  ? &data->string.length
                                : (old == ELEMENT_OFFSET || old == ELEMENT_STRUCTURE_REF) ? &data->offset.length
                                                                                          : nullptr;
    // The length pointer leads into the same data that StructureElementFreeTypeData works on, so
    // both values must be saved before that call.
    int64 keptNumber = length ? length->number : 0;
    bool keptOwn = length && length->own;
    RC rc = StructureElementFreeTypeData(data);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (length) {
        data->binary.length.number = keptNumber;
        data->binary.length.own = keptOwn;
    }
    data->type = ELEMENT_BINARY;
    return RC_SUCCESS;
}

// A failed query or a missing name gives an empty string, so the %s in the log formats does not
// receive a null pointer.
static const char *NameOf(STRUCTURE_ELEMENT *element)
{
    HSTRING name = nullptr;
    const char *text = nullptr;
    if (StructureElementQueryName(element, &name) != RC_SUCCESS || !name ||
        StringQueryUTF8String(name, &text) != RC_SUCCESS || !text)
        return "";
    return text;
}

RC StructureElementBinaryReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                   off_t available, HVALUE *value, long long *length, bool *failed, bool *present)
{
    if (!mapper || !element || !value || !length || !failed) RC_FAIL(RC_INVALID_PARAMETER);
    bool disabled = false;
    const LENGTH_DATA *record = nullptr;
    RC rc = StructureElementQueryDisabled(element, &disabled);
    if (rc == RC_SUCCESS) rc = StructureElementQueryLengthData(element, &record, true);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    int64 number = record->number;
    // The evaluation leaves its result in mapper->value, which is read at once, before anything
    // else can evaluate on the same mapper.
    if (record->parsed) {
        if ((rc = StructureMapperEvaluateExpression(record->parsed, nullptr, nullptr, mapper, VALUE_NUMBER_SIGNED)) !=
                RC_SUCCESS ||
            (rc = ValueQueryNumberSigned(mapper->value, &number)) != RC_SUCCESS)
            RC_FAIL(rc);
    }
    LOG_POS where = {(int64)position, LOG_POS_BIT_OFFSET, 0, 0};
    // Lengths not given in bits count bytes, so 3 becomes 24 bits. A product that overflows is
    // pinned to the end of the range on its own side, so a huge negative length still lands in the
    // negative branch and a huge positive one in the branch for too little data.
    int64 bits = 0;
    // Only a written length of -1 is the unlimited one; a computed -1 is negative.
    if (number == UNLIMITED_LENGTH && !record->parsed) bits = available;
    else if (record->unit == LENGTH_UNIT_BITS) bits = number;
    else if (__builtin_mul_overflow(number, (int64)8, &bits)) bits = number < 0 ? INT64_MIN : INT64_MAX;
    if (bits < 0) {
        // A negative length (corrupt data) fails this element only; consuming
        // it would move the mapper backwards.
        if (mapper->logSource &&
            (rc = LogSrcMessage(mapper->logSource, LOG_FLAG_HIGHLIGHT, &where, "BIN", 1, SEVERITY_ERROR,
                                "Negative length '%lld' of element '%s'", (long long)number, NameOf(element))) !=
                RC_SUCCESS)
            RC_FAIL(rc);
        *value = nullptr;
        *length = 0;
        *failed = true;
        if (present) *present = !disabled;
        return RC_SUCCESS;
    }
    // With nothing available even a length of 0 fails here, so this test must stay ahead of the
    // one for 0 bits. The length asked for is still reported.
    if (bits > (int64)available || available == 0) {
        if (mapper->logSource &&
            (rc = LogSrcMessage(mapper->logSource, LOG_FLAG_HIGHLIGHT, &where, "BIN", 1, SEVERITY_DEBUG,
                                "Length '%lld' bits for element '%s' exceeds remaining size of '%lld' bits",
                                (long long)bits, NameOf(element), (long long)available)) != RC_SUCCESS)
            RC_FAIL(rc);
        *value = nullptr;
        *length = bits;
        *failed = true;
        if (present) *present = !disabled;
        return RC_SUCCESS;
    }
    // An empty element in the middle of the data is no failure, but it counts as not present even
    // when it is enabled.
    if (bits == 0) {
        *value = nullptr;
        *length = 0;
        *failed = false;
        if (present) *present = false;
        return RC_SUCCESS;
    }
    // Only the value is capped, not the length: an element of 2048 bytes reads 8192 bits into its
    // value and still answers a length of 16384 bits.
    BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)std::min<int64>(bits, BINARY_VALUE_MAX_BITS)};
    const uint8 *bytes = nullptr;
    uint64 byteCount = 0;
    rc = ByteViewAccessBits(mapper->byteView, &range, BYTEVIEW_BITS_RIGHT, &bytes, &byteCount);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    HVALUE result = nullptr;
    if ((rc = ValueCreate(&result)) != RC_SUCCESS) RC_FAIL(rc);
    // The new value is not yet handed to the caller here, so it must be destroyed on failure.
    if ((rc = ValueSetBinary(result, bytes, byteCount * 8, 0)) != RC_SUCCESS) {
        ValueDestroy(result);
        RC_FAIL(rc);
    }
    *value = result;
    *length = bits;
    *failed = false;
    // A disabled element still gets its value and covers its length; it is only marked as not
    // present.
    if (present) *present = !disabled;
    return RC_SUCCESS;
}
