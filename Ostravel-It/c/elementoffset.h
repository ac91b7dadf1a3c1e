// Offset elements: an unsigned number in the file that points to another
// place of the same file, where the mapper maps the referenced structure.
//
// Settings of the pointer: its length (1..8), byte order, display, an
// additional offset, the element it is relative to, the element that holds
// the referenced data's size, whether a null pointer is followed and a value
// expression. Queries inherit from the parent element; value queries accept a
// null element and answer the end of the chain; setters give
// RC_INVALID_PARAMETER for a null element.
#ifndef OSTRAVEL_ELEMENTOFFSET_H
#define OSTRAVEL_ELEMENTOFFSET_H

#include "element.h"

// The number is clamped to 1..8 whatever the unit.
RC StructureElementOffsetSetLength(STRUCTURE_ELEMENT *element, int64 number, HSTRING expression, LENGTH_UNIT unit);
RC StructureElementOffsetQueryLength(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *expression,
                                     HEXPEVAL *parsed, LENGTH_UNIT *unit);
RC StructureElementOffsetSetLengthDerived(STRUCTURE_ELEMENT *element, bool derived);
RC StructureElementOffsetQueryLengthDerived(STRUCTURE_ELEMENT *element, bool *out);

// A constant expression is stored as its number.
RC StructureElementOffsetSetAdditionalOffset(STRUCTURE_ELEMENT *element, int64 number, HSTRING expression,
                                             LENGTH_UNIT unit);
// Each out-parameter may be null.
RC StructureElementOffsetQueryAdditionalOffset(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *expression,
                                               LENGTH_UNIT *unit);
// inherit: the record in effect; else the element's own.
RC StructureElementOffsetQueryAdditionalOffsetData(STRUCTURE_ELEMENT *element, const LENGTH_DATA **out, bool inherit);
RC StructureElementOffsetQueryAdditionalOffsetDerived(STRUCTURE_ELEMENT *element, bool *out);
// Switches between the inherited and an own additional offset; making it own
// while nothing is stored takes over the inherited one.
RC StructureElementOffsetSetAdditionalOffsetDerived(STRUCTURE_ELEMENT *element, bool derived);

RC StructureElementOffsetQueryDisplay(STRUCTURE_ELEMENT *element, NUMBER_DISPLAY_TYPE *out);
RC StructureElementOffsetSetDisplay(STRUCTURE_ELEMENT *element, NUMBER_DISPLAY_TYPE display);
RC StructureElementOffsetQueryDisplayDerived(STRUCTURE_ELEMENT *element, bool *out);
// Switches between the inherited and an own display; making it own while
// nothing is stored takes over the parent's display.
RC StructureElementOffsetSetDisplayDerived(STRUCTURE_ELEMENT *element, bool derived);

RC StructureElementOffsetQueryFollowNullReference(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementOffsetSetFollowNullReference(STRUCTURE_ELEMENT *element, bool follow);
RC StructureElementOffsetQueryFollowNullReferenceDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementOffsetSetFollowNullReferenceDerived(STRUCTURE_ELEMENT *element, bool derived);

// Own, else the parent's, else the enclosing structure's default (0 without).
RC StructureElementOffsetQueryEndianess(STRUCTURE_ELEMENT *element, ENDIAN_TYPE *out);
RC StructureElementOffsetSetEndianess(STRUCTURE_ELEMENT *element, ENDIAN_TYPE endianness);
RC StructureElementOffsetQueryEndianessDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementOffsetSetEndianessDerived(STRUCTURE_ELEMENT *element, bool derived);

RC StructureElementOffsetQueryValueExpression(STRUCTURE_ELEMENT *element, HEXPEVAL *out);
// An empty text or none removes it (a parent's applies again); a text that
// does not parse fails and changes nothing.
RC StructureElementOffsetSetValueExpression(STRUCTURE_ELEMENT *element, HSTRING text);
RC StructureElementOffsetQueryValueExpressionDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementOffsetSetValueExpressionDerived(STRUCTURE_ELEMENT *element, bool derived);

// The elements are held by referrer references; no new reference handed out.
RC StructureElementOffsetQueryRelativeToElement(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT **out);
RC StructureElementOffsetSetRelativeToElement(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *target);
RC StructureElementOffsetQueryReferencedSizeElement(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT **out);
RC StructureElementOffsetSetReferencedSizeElement(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *target);

// Referenced structure (offsets and structure references). The structure is
// held by a reference; queries hand it out without one.
RC StructureElementOffsetSetReferencedStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE structure);
RC StructureElementOffsetQueryReferencedStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE *out);
// Inside a structure the name (or, when null, the element's own name) is
// looked up in the grammar; outside one a copy is kept for later.
RC StructureElementOffsetSetReferencedStructureName(STRUCTURE_ELEMENT *element, HSTRING name);
// The referenced structure's name, else the stored name, else the parent's.
RC StructureElementOffsetQueryReferencedStructureName(STRUCTURE_ELEMENT *element, HSTRING *out);

// Choices for the grammar editor: element handles (no references) appended
// to an array of elements. Referenced size: the unsigned integer numbers of
// the element's structure (RC_INVALID_PARAMETER outside a structure).
// Relative to: the element and the ones before it, nearest first, then
// likewise from its structure's own element outwards, ending with the
// top-level structure's element in the root.
RC StructureElementOffsetQueryReferencedSizeCandidates(STRUCTURE_ELEMENT *element, DYNAMIC_ARRAY *array);
RC StructureElementOffsetQueryRelativeToCandidates(STRUCTURE_ELEMENT *element, DYNAMIC_ARRAY *array);

// Lets go of the referenced structure and the relative-to and referenced-size
// elements without announcing it (offsets and structure references; other
// kinds: nothing). A grammar being released breaks the rings such links make
// (an offset relative to its own structure, a structure referring to itself).
RC StructureElementOffsetReleaseLinks(STRUCTURE_ELEMENT *element);
// Copies what the element takes from its base element as its own: the
// referenced structure, the related elements, the additional offset, the
// display, the byte order and whether a null pointer is followed.
RC StructureElementOffsetMakeSettingsOwn(STRUCTURE_ELEMENT *element);
// The kind table's offset row (see element.h); structure references share
// its free and copy operations.
RC StructureElementOffsetInitData(STRUCTURE_ELEMENT_TYPE_DATA *data, STRUCTURE_ELEMENT *element, bool applyDefaults);
RC StructureElementOffsetFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data);
RC StructureElementOffsetCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source);
// Only what the left element owns counts; the referenced structures' names last.
int32 StructureElementOffsetCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                        STRUCTURE_ELEMENT *elementB);
RC StructureElementOffsetConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data);
// Converts data to the shared layout of kind (offset or structure reference):
// between the two only the kind changes; from another kind an own length
// (binary, number, string) becomes 1..8 bytes and a number's display stays.
RC StructureElementOffsetConvertLayout(STRUCTURE_ELEMENT_TYPE_DATA *data, STRUCTURE_ELEMENT_TYPE kind);
// Editable unless a value expression computes the value.
RC StructureElementOffsetQueryEditableData(const STRUCTURE_ELEMENT_TYPE_DATA *data, HLOGSRC logSource, bool *editable);

// The offset branch of StructureElementReadValue: the pointer as an unsigned
// number. present stays false.
RC StructureElementOffsetReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                   off_t available, HVALUE *value, long long *length, bool *failed, bool *present);

#endif
