// Number elements: integers and floats of a fixed or computed length in bytes
// or bits, with signedness, byte order, display form, bit alignment, a value
// expression and masks (named bit fields).
//
// Settings are inherited from the parent element; signedness and byte order
// end in the enclosing structure's defaults (unsigned, big). Value queries
// accept a null element and answer 0; setters give RC_INVALID_PARAMETER.
// A value setter on a stored 0 stores silently (that is how defaults are set).
//
// The read step turns the bits at the mapper's position into a value; the
// mapper applies value expressions, limits, fixed values and masks itself.
#ifndef OSTRAVEL_ELEMENTNUMBER_H
#define OSTRAVEL_ELEMENTNUMBER_H

#include "bytearray.h"
#include "byteorder.h"
#include "element.h"
#include "mask.h"

RC StructureElementNumberQuerySigned(STRUCTURE_ELEMENT *element, SIGNED_TYPE *out);
RC StructureElementNumberSetSigned(STRUCTURE_ELEMENT *element, SIGNED_TYPE signedness);
RC StructureElementNumberQuerySignedDerived(STRUCTURE_ELEMENT *element, bool *out);
// The type in which a number's integer limits and fixed values count: the
// integer type of its signedness in effect. VALUE_NONE for other kinds.
RC StructureElementNumberQueryIntegerType(STRUCTURE_ELEMENT *element, VALUE_TYPE *out);
RC StructureElementNumberSetSignedDerived(STRUCTURE_ELEMENT *element, bool derived);
// A new copy of limit, a minimum or maximum of the element, in the type its
// values are mapped in (the float type for a float, else its integer type),
// bounding them as limit does (see ValueCreateLimitAs): what a limit made own
// holds, the window shows and a file keeps. A null *out where limit bounds
// nothing. Limits of other kinds are copied as they are.
RC StructureElementNumberCreateLimit(STRUCTURE_ELEMENT *element, bool minimum, HVALUE limit, HVALUE *out);
// Where the element inherits its minimum or maximum from a number that
// stores it in the other kind than the one that number maps its values in
// (an integer limit of a float, a float limit of an integer), the limit
// bounds as that number holds it, which a file keeps: a new value in that
// number's type. Else a null *out, and the stored limit holds as it is.
RC StructureElementNumberCreateInheritedLimit(STRUCTURE_ELEMENT *element, bool minimum, HVALUE *out);
// The element's minimum or maximum in effect as StructureElementNumberCreateLimit
// gives it, taken as inherited where it is; a null *out where there is none.
RC StructureElementNumberCreateLimitInEffect(STRUCTURE_ELEMENT *element, bool minimum, HVALUE *out);
// The number's own constant length fitted to the type it has in effect (a
// float inherited from its base element included), without announcement:
// the length a grammar file writes and reads back for it.
RC StructureElementNumberSettleLength(STRUCTURE_ELEMENT *element);

RC StructureElementNumberQueryEndianess(STRUCTURE_ELEMENT *element, ENDIAN_TYPE *out);
RC StructureElementNumberSetEndianess(STRUCTURE_ELEMENT *element, ENDIAN_TYPE endianness);
RC StructureElementNumberQueryEndianessDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementNumberSetEndianessDerived(STRUCTURE_ELEMENT *element, bool derived);

RC StructureElementNumberQueryDisplay(STRUCTURE_ELEMENT *element, NUMBER_DISPLAY_TYPE *out);
// RC_INVALID_CONTEXT for an element of another kind.
RC StructureElementNumberSetDisplay(STRUCTURE_ELEMENT *element, NUMBER_DISPLAY_TYPE display);
RC StructureElementNumberQueryDisplayDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementNumberSetDisplayDerived(STRUCTURE_ELEMENT *element, bool derived);

RC StructureElementNumberQueryType(STRUCTURE_ELEMENT *element, NUMBER_TYPE *out);
// Float makes a length under 32 bits 32 bits.
RC StructureElementNumberSetType(STRUCTURE_ELEMENT *element, NUMBER_TYPE type);
RC StructureElementNumberQueryTypeDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementNumberSetTypeDerived(STRUCTURE_ELEMENT *element, bool derived);

RC StructureElementNumberQueryByteAlignment(STRUCTURE_ELEMENT *element, BYTE_ALIGNMENT *out);
RC StructureElementNumberSetByteAlignment(STRUCTURE_ELEMENT *element, BYTE_ALIGNMENT alignment);
RC StructureElementNumberQueryByteAlignmentDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementNumberSetByteAlignmentDerived(STRUCTURE_ELEMENT *element, bool derived);

// The value expression in effect (own when not null); no new reference.
RC StructureElementNumberQueryValueExpression(STRUCTURE_ELEMENT *element, HEXPEVAL *out);
// An empty text removes it; a text that does not parse keeps the old one.
RC StructureElementNumberSetValueExpression(STRUCTURE_ELEMENT *element, HSTRING text);
RC StructureElementNumberQueryValueExpressionDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementNumberSetValueExpressionDerived(STRUCTURE_ELEMENT *element, bool derived);

// The number is fitted to the element's own number type (1..8 bytes,
// 1..64 bits; floats 2, 4 or 8 bytes, 16, 32 or 64 bits).
RC StructureElementNumberSetLength(STRUCTURE_ELEMENT *element, int64 number, HSTRING expression, LENGTH_UNIT unit);
RC StructureElementNumberSetLengthUnit(STRUCTURE_ELEMENT *element, LENGTH_UNIT unit);
RC StructureElementNumberSetLengthDerived(STRUCTURE_ELEMENT *element, bool derived);
// Out-parameters may be null; parsed is the expression in effect.
RC StructureElementNumberQueryLength(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *expression,
                                     HEXPEVAL *parsed, LENGTH_UNIT *unit);
// The length the number maps with: a float's constant length of 1 to 63 bits
// that is no float width is the float width StructureElementNumberFitLength
// widens it to, in its unit; otherwise as StructureElementNumberQueryLength.
RC StructureElementNumberQueryLengthInEffect(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *expression,
                                             HEXPEVAL *parsed, LENGTH_UNIT *unit);
RC StructureElementNumberQueryLengthUnit(STRUCTURE_ELEMENT *element, LENGTH_UNIT *unit);
RC StructureElementNumberQueryLengthDerived(STRUCTURE_ELEMENT *element, bool *out);
uint32 StructureElementNumberFitLength(int64 number, NUMBER_TYPE type, LENGTH_UNIT unit);

// Masks (change 22). The element takes its own reference to an added mask.
RC StructureElementNumberAddMask(STRUCTURE_ELEMENT *element, HMASK mask);
RC StructureElementNumberDeleteMaskAtIndex(STRUCTURE_ELEMENT *element, int32 index);
RC StructureElementNumberReplaceMask(STRUCTURE_ELEMENT *element, HMASK oldMask, HMASK newMask);
// The own list when not empty, else the parent's; 0 for a null element.
RC StructureElementNumberQueryMaskCount(STRUCTURE_ELEMENT *element, int32 *out);
// RC_NOT_FOUND for a null element, RC_OUT_OF_RANGE for an index outside the list.
RC StructureElementNumberQueryMaskByIndex(STRUCTURE_ELEMENT *element, int32 index, HMASK *out);

// The kind table's number row (see element.h).
RC StructureElementNumberInitData(STRUCTURE_ELEMENT_TYPE_DATA *data, STRUCTURE_ELEMENT *element, bool applyDefaults);
RC StructureElementNumberFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data);
RC StructureElementNumberCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source);
int32 StructureElementNumberCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                        STRUCTURE_ELEMENT *elementB);
RC StructureElementNumberConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data);
RC StructureElementNumberQueryEditableData(const STRUCTURE_ELEMENT_TYPE_DATA *data, HLOGSRC logSource, bool *editable);
RC StructureElementNumberReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                   off_t available, HVALUE *value, long long *length, bool *failed, bool *present);
// The read step without a value for a whole-byte integer at a byte boundary:
// its bits in *number, *type VALUE_NUMBER_SIGNED or _UNSIGNED and *value none.
// Any other number comes as *value with *type VALUE_NONE, as from ReadValue.
RC StructureElementNumberReadHeld(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                  off_t available, HVALUE *value, uint64 *number, VALUE_TYPE *type, long long *length,
                                  bool *failed, bool *present);

// The settings in effect the read step goes by. They hold while the change
// count (StructureElementQueryChangeCount) stays; the length expression is the
// element's own and is evaluated at each read, as is a dynamic byte order.
typedef struct _NUMBER_READ_SETTINGS {
    int64 length;       // in unit
    HEXPEVAL parsed;    // a length that uses variables, or null
    LENGTH_UNIT unit;
    NUMBER_TYPE type;
    ENDIAN_TYPE endianness;  // ENDIAN_TYPE_DYNAMIC: the mapper's at the read
    SIGNED_TYPE signedness;
    bool disabled;
    // 1 to 8 for a constant whole-byte integer in a known byte order (a single
    // byte in any): at a byte boundary and where it fits, its bytes are the
    // number. 0 for any other.
    uint8 directBytes;
} NUMBER_READ_SETTINGS;

RC StructureElementNumberQueryReadSettings(STRUCTURE_ELEMENT *element, NUMBER_READ_SETTINGS *out);
// The number of settings with direct bytes at position (bits), a byte
// boundary where its bytes fit: those bytes, read through view. In line: it
// is the common read of a mapping. Failures are the caller's to trace.
static inline RC StructureElementNumberReadDirect(HBYTEVIEW view, const NUMBER_READ_SETTINGS *settings,
                                                  int64 position, uint64 *number, VALUE_TYPE *type)
{
    const size_t bytes = settings->directBytes;
    const ENDIAN_TYPE endianness = bytes > 1 ? settings->endianness : ENDIAN_TYPE_BIG;
    BYTEARRAYRANGE range = {(BYTEARRAYPOS)(position / 8), (BYTEARRAYLENGTH)bytes};
    const uint8 *data = nullptr;
    RC rc = ByteViewAccess(view, &range, &data);
    if (rc != RC_SUCCESS) return rc;
    if (settings->signedness == SIGNED_TYPE_SIGNED) {
        int64 signedNumber = 0;
        rc = QuerySignedIntFromData(&signedNumber, data, bytes, endianness);
        *number = (uint64)signedNumber;
        *type = VALUE_NUMBER_SIGNED;
    } else {
        rc = QueryUnsignedIntFromData(number, data, bytes, endianness);
        *type = VALUE_NUMBER_UNSIGNED;
    }
    return rc;
}
// ReadHeld by settings asked before with QueryReadSettings and still holding.
RC StructureElementNumberReadHeldWith(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element,
                                      const NUMBER_READ_SETTINGS *settings, off_t position, off_t available,
                                      HVALUE *value, uint64 *number, VALUE_TYPE *type, long long *length, bool *failed,
                                      bool *present);

#endif
