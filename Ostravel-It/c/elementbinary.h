// Binary elements: a run of bytes or bits the grammar does not interpret.
//
// The only setting is the length; -1 (UNLIMITED_LENGTH) takes all that
// remains. The read step covers the whole length but keeps at most 1024
// bytes in the value.
#ifndef OSTRAVEL_ELEMENTBINARY_H
#define OSTRAVEL_ELEMENTBINARY_H

#include "element.h"

// The most bits a binary value holds; the element still covers its length.
#define BINARY_VALUE_MAX_BITS 8192

RC StructureElementBinarySetLength(STRUCTURE_ELEMENT *element, int64 number, HSTRING expression, LENGTH_UNIT unit);
RC StructureElementBinarySetLengthDerived(STRUCTURE_ELEMENT *element, bool derived);
RC StructureElementBinaryQueryLengthDerived(STRUCTURE_ELEMENT *element, bool *out);
// Out-parameters may be null; a null element answers -1, null, bytes.
RC StructureElementBinaryQueryLength(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *expression,
                                     LENGTH_UNIT *unit);
RC StructureElementBinaryQueryLengthExpression(STRUCTURE_ELEMENT *element, HEXPEVAL *out);

// The kind table's binary row (see element.h).
RC StructureElementBinaryInitData(STRUCTURE_ELEMENT_TYPE_DATA *data, STRUCTURE_ELEMENT *element, bool applyDefaults);
RC StructureElementBinaryFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data);
RC StructureElementBinaryCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source);
int32 StructureElementBinaryCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                        STRUCTURE_ELEMENT *elementB);
RC StructureElementBinaryConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data);
RC StructureElementBinaryReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                   off_t available, HVALUE *value, long long *length, bool *failed, bool *present);

#endif
