// String elements: a text read from the mapped bytes.
//
// The length type says how the text ends: a fixed length in bytes, a zero
// character as wide as the encoding's smallest character, a length prefix
// (Pascal) or delimiter bytes. Lengths count bytes; -1 ("remaining") takes
// all bytes that remain, -2 ("actual") the length the text's own end gives.
//
// Settings are inherited from the parent element (queries marked walk accept
// a null element and answer the default). The setters announce their change
// even when the value is unchanged. The encoding is the string factory's copy
// of the name; the element keeps it valid across a change of factory.
#ifndef OSTRAVEL_ELEMENTSTRING_H
#define OSTRAVEL_ELEMENTSTRING_H

#include "element.h"

#define STRING_LENGTH_ACTUAL (-2)
// The most bytes a string value holds; the element still consumes the
// length its end gives.
#define STRING_VALUE_MAX_BYTES (1024 * 1024)

RC StructureElementStringSetType(STRUCTURE_ELEMENT *element, STRING_LENGTH_TYPE type);
RC StructureElementStringSetTypeDerived(STRUCTURE_ELEMENT *element, bool derived);
RC StructureElementStringQueryType(STRUCTURE_ELEMENT *element, STRING_LENGTH_TYPE *out);  // walk
RC StructureElementStringQueryTypeDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementStringSetLength(STRUCTURE_ELEMENT *element, int64 number, HSTRING expression);
RC StructureElementStringSetLengthDerived(STRUCTURE_ELEMENT *element, bool derived);
// Out-parameters may be null.
RC StructureElementStringQueryLength(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *expression,
                                     HEXPEVAL *parsed);
RC StructureElementStringQueryLengthDerived(STRUCTURE_ELEMENT *element, bool *out);
// RC_INVALID_CONTEXT, nothing changed, where the query below gives a reason.
RC StructureElementStringSetEncoding(STRUCTURE_ELEMENT *element, const char *encoding);
// Why the element may not take the encoding name, in the words a user reads;
// empty when it may: a control character that a grammar file cannot hold.
RC StructureElementStringQueryEncodingRefusal(STRUCTURE_ELEMENT *element, const char *encoding, std::string *reason);
RC StructureElementStringSetEncodingDerived(STRUCTURE_ELEMENT *element, bool derived);
// walk: own, else the parent's, else the structure default, else Latin-1.
RC StructureElementStringQueryEncoding(STRUCTURE_ELEMENT *element, const char **out);
RC StructureElementStringQueryEncodingDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementStringSetDelimiter(STRUCTURE_ELEMENT *element, uint64 count, const uint8 *bytes);
RC StructureElementStringSetDelimiterDerived(STRUCTURE_ELEMENT *element, bool derived);
// walk: the element's own bytes when it has any, else the parent's; count 0
// and null at the end. Borrowed until the next change.
RC StructureElementStringQueryDelimiter(STRUCTURE_ELEMENT *element, uint64 *count, const uint8 **bytes);
RC StructureElementStringQueryDelimiterDerived(STRUCTURE_ELEMENT *element, bool *out);
RC StructureElementStringQueryBytesPerChar(STRUCTURE_ELEMENT *element, uint64 *out);  // walk
// Takes a reference to factory (may be null: the default factory).
RC StructureElementStringSetStringFactory(STRUCTURE_ELEMENT *element, HSTRINGFACTORY factory);
// Before the element leaves its base element: the type, encoding and
// delimiter it inherits become its own, so that it maps as it did.
RC StructureElementStringMakeSettingsOwn(STRUCTURE_ELEMENT *element);

// The kind table's string row (see element.h).
RC StructureElementStringInitData(STRUCTURE_ELEMENT_TYPE_DATA *data, STRUCTURE_ELEMENT *element, bool applyDefaults);
RC StructureElementStringFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data);
RC StructureElementStringCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source);
int32 StructureElementStringCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                        STRUCTURE_ELEMENT *elementB);
RC StructureElementStringConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data);
RC StructureElementStringReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                   off_t available, HVALUE *value, long long *length, bool *failed, bool *present);

#endif
