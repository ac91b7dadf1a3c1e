// Masks: named bit fields of a number element.
//
// A mask's 64-bit value selects the bits of the field; its fixed values name
// values of the field, compared in place (without shifting). Number elements
// hold masks by reference (see elementnumber.h).
//
// Ownership: queries hand out the mask's own handles without a new reference.
// The name is the mask's own copy, the description a shared reference to the
// caller's string; fixed values are owned by the mask.
#ifndef OSTRAVEL_MASK_H
#define OSTRAVEL_MASK_H

#include "array.h"
#include "kortypes.h"
#include "rc.h"
#include "strutil.h"
#include "value.h"

typedef struct _MASK *HMASK;
typedef RC (*FNMASKUSERDATARELEASE)(void *userData);

// A zeroed mask with reference count 1.
RC MaskCreate(HMASK *out);
RC MaskCreateReference(HMASK *out, HMASK mask);
// Drops one reference; the last one releases everything. A failing user-data
// release is returned and the record stays.
RC MaskDestroy(HMASK mask);
// Copies name, value, description (shared) and every fixed value.
RC MaskCreateCopy(HMASK *out, HMASK source);

RC MaskSetName(HMASK mask, HSTRING name);
RC MaskSetDescription(HMASK mask, HSTRING description);
RC MaskSetValue(HMASK mask, uint64 value);
// Releases stored user data through its release function first.
RC MaskSetUserData(HMASK mask, void *userData, FNMASKUSERDATARELEASE release);

// RC_INVALID_PARAMETER for a null mask or out; RC_OUT_OF_RANGE for an index
// outside the fixed values (scripts pass these).
RC MaskQueryName(HMASK mask, HSTRING *out);
RC MaskQueryDescription(HMASK mask, HSTRING *out);
RC MaskQueryValue(HMASK mask, uint64 *out);
RC MaskQueryUserData(HMASK mask, void **out);
RC MaskQueryFixedValueCount(HMASK mask, int32 *out);
RC MaskQueryFixedValueByIndex(HMASK mask, int32 index, HVALUE *out);

// Takes over the caller's reference to value; a value another holder has (see
// ValueSetHolder) is copied, and the reference dropped.
RC MaskAddFixedValue(HMASK mask, HVALUE value);
// Appends "<unnamed>" with 1, or twice the last fixed value.
RC MaskAddDefaultFixedValue(HMASK mask);
RC MaskDeleteFixedValueAtIndex(HMASK mask, int32 index);
RC MaskSetFixedValuesBitLength(HMASK mask, int32 bits);
// 0 when equal.
int MaskCompare(HMASK left, HMASK right);

#endif
