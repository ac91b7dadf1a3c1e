// Fixed-value lookups: which of a list of fixed values a value read from a
// file matches, found without walking the list.
//
// A lookup is made once from a list of fixed values (an element's fixed
// values in effect, with the element's integer type) and answers as walking
// the list in order with ValueMatches (VALUE_MATCH_FIXED) answers: the first
// fixed value the value matches, and the first one with a name that it
// matches. Unsigned, signed and float values are found in sorted tables, and
// texts, bytes and truths by their content in a hash table, so a look-up
// costs the same however long the list is. Only what has no such key (a text
// holding a substitute character, a value of no type) is held against the
// fixed values one after the other.
//
// Ownership: the lookup holds a reference to each fixed value. It does not
// follow later changes of the list or of the values: whoever keeps a lookup
// drops it when they may have changed. One thread uses a lookup at a time.
#ifndef OSTRAVEL_FIXEDVALUELOOKUP_H
#define OSTRAVEL_FIXEDVALUELOOKUP_H

#include "kortypes.h"
#include "rc.h"
#include "value.h"

typedef struct _FIXED_VALUE_LOOKUP *HFIXEDVALUELOOKUP;
struct _STRUCTURE_ELEMENT;

// A lookup over values[0 .. count - 1] (null entries match nothing), their
// integers counted in integers as ValueMatches counts them.
// RC_INVALID_PARAMETER for a null out, a negative count or null values with a
// count; RC_OUT_OF_MEMORY.
RC FixedValueLookupCreate(HFIXEDVALUELOOKUP *out, const HVALUE *values, int32 count, VALUE_TYPE integers);
// A lookup over the first count fixed values in effect of element, as
// StructureElementQueryFixedValueByIndex gives them. What that query and
// FixedValueLookupCreate return; RC_OUT_OF_MEMORY.
RC FixedValueLookupCreateOfElement(HFIXEDVALUELOOKUP *out, struct _STRUCTURE_ELEMENT *element, int32 count,
                                   VALUE_TYPE integers);
// Releases the lookup and its references.
RC FixedValueLookupDestroy(HFIXEDVALUELOOKUP lookup);
// The number of fixed values and the integer type the lookup was made with.
RC FixedValueLookupQueryCount(HFIXEDVALUELOOKUP lookup, int32 *out);
RC FixedValueLookupQueryIntegerType(HFIXEDVALUELOOKUP lookup, VALUE_TYPE *out);
// *first: the index of the first fixed value that data matches; *named: of
// the first with a name that it matches; -1 where none does. Either out may
// be null. RC_INVALID_PARAMETER for a null lookup or data; RC_OUT_OF_MEMORY.
RC FixedValueLookupFind(HFIXEDVALUELOOKUP lookup, HVALUE data, int32 *first, int32 *named);

#endif
