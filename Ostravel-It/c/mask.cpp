/*
 * Keeps a reference-counted record that pairs a 64-bit number with a name, a description, caller
 * data and an ordered list of fixed values. Callers hold it by handle: creation gives the first
 * reference, and the release of the last one frees what the mask owns. A fixed value joins the
 * list through one function, which makes the mask the value's holder and hands the value a rule
 * table that decides which edits it accepts. Removal ends that tie before the value is let go. The
 * count alone is atomic, so threads that share a mask must order their other calls themselves.
 */
#include "mask.h"

#include "sem.h"

#include <string.h>

#include <atomic>

static const char TRACE_MODULE[] = "Ostravel-It/c/mask";

struct _MASK {
    std::atomic<int32> referenceCount;  // shared across threads (a script may let go on another)
    // Shared with the setter's string by reference, whereas the name is the mask's own copy.
    HSTRING description;
    HSTRING name;
    uint64 value;
    void *userData;
    // Null when the mask has nothing to call for userData; the pointer is then simply dropped.
    FNMASKUSERDATARELEASE releaseUserData;
    DYNAMIC_ARRAY fixedValues;  // HVALUE, owned
};

static HVALUE *Items(HMASK mask) { return (HVALUE *)mask->fixedValues.data; }

// A mask's fixed values are read back as numbers (of its element's type),
// with a name; what a file cannot hold is refused.
static RC MaskValueRefusal(void *, VALUE_ROLE, HVALUE, const VALUE_EDIT *edit, std::string *reason)
{
    reason->clear();
    if (edit->type == VALUE_NONE || edit->type == VALUE_NUMBER_UNSIGNED || edit->type == VALUE_NUMBER_SIGNED ||
        edit->type == VALUE_NUMBER_FLOAT) {
        std::string words;
        if (edit->type == VALUE_NONE && edit->text) RC_CHECK(StringQueryXmlTextRefusal(edit->text, "name", &words));
        if (!words.empty()) *reason = "A fixed value of a mask can't take this name. " + words;
        return RC_SUCCESS;
    }
    *reason = "A fixed value of a mask can't hold a text: the file reads it back as a number.";
    return RC_SUCCESS;
}

// Applies the edit at once, since the mask keeps nothing derived from its fixed values that would
// need updating.
static RC MaskValueChange(void *, VALUE_ROLE, HVALUE value, FNVALUEEDITAPPLY apply, const VALUE_EDIT *edit)
{
    return apply(value, edit);
}

static const VALUE_HOLDER_RULES maskValueRules = {MaskValueRefusal, MaskValueChange};

// Passes the same mask pointer that was set as holder, and does so before the reference goes,
// while the value is surely still there. Failures are just reported, so a loop over the values
// goes on. The array slot stays as it was; the caller removes it or frees the array.
static void ReleaseFixedValue(HMASK mask, HVALUE value)
{
    if (ValueReleaseHolder(value, mask) != RC_SUCCESS) REPORT_DESTROY("mask fixed value", "ValueReleaseHolder");
    if (ValueDestroy(value) != RC_SUCCESS) REPORT_DESTROY("mask fixed value", "ValueDestroy");
}

// The handle is cleared even when the release fails, so it can't be released a second time.
static void ReleaseString(HSTRING *string, const char *what)
{
    if (*string && StringDestroy(*string) != RC_SUCCESS) REPORT_DESTROY(what, "StringDestroy");
    *string = nullptr;
}

RC MaskCreate(HMASK *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    HMASK mask = (HMASK)MemoryAllocZeroed(sizeof(struct _MASK));
    if (!mask) RC_FAIL(RC_OUT_OF_MEMORY);
    // The zeroed allocation already makes every handle, the number and the user data empty; the
    // count and the array's element size are what remains to set.
    mask->referenceCount = 1;
    DynamicArrayInit(&mask->fixedValues, sizeof(HVALUE));
    *out = mask;
    return RC_SUCCESS;
}

RC MaskCreateReference(HMASK *out, HMASK mask)
{
    if (!out || !mask) RC_FAIL(RC_INVALID_PARAMETER);
    mask->referenceCount++;
    *out = mask;
    return RC_SUCCESS;
}

RC MaskDestroy(HMASK mask)
{
    if (!mask) RC_FAIL(RC_INVALID_PARAMETER);
    // Decrement and test are one atomic step: when two threads let go of the last two references
    // together, just one of them sees 0 and goes on to free.
    if (--mask->referenceCount > 0) return RC_SUCCESS;
    ReleaseString(&mask->name, "mask->name");
    ReleaseString(&mask->description, "mask->description");
    if (mask->releaseUserData) {
        RC rc = mask->releaseUserData(mask->userData);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        mask->releaseUserData = nullptr;
        mask->userData = nullptr;
    }
    for (uint64 i = 0; i < mask->fixedValues.count; i++) ReleaseFixedValue(mask, Items(mask)[i]);
    DynamicArrayRelease(&mask->fixedValues);
    MemoryFree(mask);
    return RC_SUCCESS;
}

// The copy gets its own name and its own fixed values but shares the description. User data isn't
// carried over, as both masks would otherwise release the same pointer.
RC MaskCreateCopy(HMASK *out, HMASK source)
{
    if (!out || !source) RC_FAIL(RC_INVALID_PARAMETER);
    HMASK copy = nullptr;
    RC rc = MaskCreate(&copy);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    copy->value = source->value;
    if (rc == RC_SUCCESS && source->name) rc = StringCreateCopy(&copy->name, source->name);
    if (rc == RC_SUCCESS && source->description) rc = StringCreateReference(&copy->description, source->description);
    for (uint64 i = 0; rc == RC_SUCCESS && i < source->fixedValues.count; i++) {
        HVALUE value = nullptr;
        rc = ValueCreateCopy(&value, Items(source)[i]);
        // A failed add leaves the value with its caller, so it is released here; after a
        // successful add it belongs to the copy.
        if (rc == RC_SUCCESS && (rc = MaskAddFixedValue(copy, value)) != RC_SUCCESS) ValueDestroy(value);
    }
    if (rc != RC_SUCCESS) {
        MaskDestroy(copy);
        RC_FAIL(rc);
    }
    *out = copy;
    return RC_SUCCESS;
}

// Null just clears the name. The old name goes first, so a failed copy leaves the mask without
// one.
RC MaskSetName(HMASK mask, HSTRING name)
{
    if (!mask) RC_FAIL(RC_INVALID_PARAMETER);
    ReleaseString(&mask->name, "mask->name");
    if (!name) return RC_SUCCESS;
    RC rc = StringCreateCopy(&mask->name, name);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC MaskSetDescription(HMASK mask, HSTRING description)
{
    if (!mask) RC_FAIL(RC_INVALID_PARAMETER);
    if (mask->description) {
        RC rc = StringDestroy(mask->description);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        mask->description = nullptr;
    }
    if (!description) return RC_SUCCESS;
    RC rc = StringCreateReference(&mask->description, description);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC MaskSetValue(HMASK mask, uint64 value)
{
    if (!mask) RC_FAIL(RC_INVALID_PARAMETER);
    mask->value = value;
    return RC_SUCCESS;
}

// The old data is released before the new is stored, and a failure there is reported without
// stopping the change.
RC MaskSetUserData(HMASK mask, void *userData, FNMASKUSERDATARELEASE release)
{
    if (!mask) RC_FAIL(RC_INVALID_PARAMETER);
    if (mask->releaseUserData && mask->userData && mask->releaseUserData(mask->userData) != RC_SUCCESS)
        REPORT_DESTROY("mask->userData", "release function");
    mask->userData = userData;
    mask->releaseUserData = release;
    return RC_SUCCESS;
}

// The string is borrowed: no reference is added, and it is valid until the name is set again or
// the mask is freed.
RC MaskQueryName(HMASK mask, HSTRING *out)
{
    if (!mask || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = mask->name;
    return RC_SUCCESS;
}

RC MaskQueryDescription(HMASK mask, HSTRING *out)
{
    if (!mask || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = mask->description;
    return RC_SUCCESS;
}

RC MaskQueryValue(HMASK mask, uint64 *out)
{
    if (!mask || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = mask->value;
    return RC_SUCCESS;
}

RC MaskQueryUserData(HMASK mask, void **out)
{
    if (!mask || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = mask->userData;
    return RC_SUCCESS;
}

RC MaskQueryFixedValueCount(HMASK mask, int32 *out)
{
    if (!mask || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = (int32)mask->fixedValues.count;
    return RC_SUCCESS;
}

// The value stays the mask's; no reference is added for the caller.
RC MaskQueryFixedValueByIndex(HMASK mask, int32 index, HVALUE *out)
{
    if (!mask || !out) RC_FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || (uint64)index >= mask->fixedValues.count) RC_FAIL(RC_OUT_OF_RANGE);
    *out = Items(mask)[index];
    return RC_SUCCESS;
}

// On success the mask takes over the caller's reference, even when it stored a copy; on failure
// the caller still owns the value.
RC MaskAddFixedValue(HMASK mask, HVALUE value)
{
    if (!mask || !value) RC_FAIL(RC_INVALID_PARAMETER);
    // Room is made before the value gets its holder, so nothing can fail between that tie and the
    // store in the array.
    RC rc = DynamicArrayEnsure(&mask->fixedValues, mask->fixedValues.count + 1);
    if (rc != RC_SUCCESS) RC_FAIL(RC_OUT_OF_MEMORY);
    // A value another holder has stays its own: the mask holds a copy.
    void *holder = nullptr;
    VALUE_ROLE role = VALUE_ROLE_NONE;
    HVALUE taken = value;
    rc = ValueQueryHolder(value, &holder, &role);
    if (rc == RC_SUCCESS && holder) rc = ValueCreateCopy(&taken, value);
    if (rc == RC_SUCCESS) rc = ValueSetHolder(taken, mask, VALUE_ROLE_MASK_FIXED, &maskValueRules);
    if (rc != RC_SUCCESS) {
        if (taken != value) ValueDestroy(taken);
        RC_FAIL(rc);
    }
    if (taken != value && ValueDestroy(value) != RC_SUCCESS) REPORT_DESTROY("mask fixed value", "ValueDestroy");
    Items(mask)[mask->fixedValues.count++] = taken;
    return RC_SUCCESS;
}

// The number follows the last value in the list, not the largest: an empty list gives 1, a last
// value of 4 gives 8, and the list 8, 2 gives 4.
RC MaskAddDefaultFixedValue(HMASK mask)
{
    if (!mask) RC_FAIL(RC_INVALID_PARAMETER);
    uint64 number = 1;
    RC rc = RC_SUCCESS;
    if (mask->fixedValues.count) {
        rc = ValueQueryNumberUnsigned(Items(mask)[mask->fixedValues.count - 1], &number);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        number *= 2;  // each new default names the next bit
    }
    HVALUE value = nullptr;
    HSTRING name = nullptr;
    if ((rc = ValueCreate(&value)) != RC_SUCCESS) RC_FAIL(rc);
    rc = StringCreateFromLatin1String(&name, nullptr, "<unnamed>");
    if (rc == RC_SUCCESS) rc = ValueSetName(value, name);
    if (name) StringDestroy(name);
    if (rc == RC_SUCCESS) rc = ValueSetNumberUnsigned(value, number);
    if (rc == RC_SUCCESS) rc = MaskAddFixedValue(mask, value);
    if (rc != RC_SUCCESS) {
        ValueDestroy(value);
        RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC MaskDeleteFixedValueAtIndex(HMASK mask, int32 index)
{
    if (!mask) RC_FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || (uint64)index >= mask->fixedValues.count) RC_FAIL(RC_OUT_OF_RANGE);
    ReleaseFixedValue(mask, Items(mask)[index]);
    // Closes the gap so the order is kept: with 4 values and index 1, two handles move down. For
    // the last index the size is 0 and nothing moves.
    memmove(&Items(mask)[index], &Items(mask)[index + 1],
            (mask->fixedValues.count - index - 1) * sizeof(HVALUE));
    mask->fixedValues.count--;
    return RC_SUCCESS;
}

// Stops at the first value that fails; those before it keep the new length.
RC MaskSetFixedValuesBitLength(HMASK mask, int32 bits)
{
    if (!mask) RC_FAIL(RC_INVALID_PARAMETER);
    for (uint64 i = 0; i < mask->fixedValues.count; i++) {
        RC rc = ValueSetNumberBitLength(Items(mask)[i], (uint32)bits);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// Only the sign of the result has meaning: 2 fixed values against 5 give -3. A null mask comes
// before any other, and two nulls are equal. User data takes no part.
int MaskCompare(HMASK left, HMASK right)
{
    if (!left || !right) return left == right ? 0 : (left ? 1 : -1);
    if (left->description) {
        if (!right->description) return 1;
        int order = StringCompare(left->description, right->description);
        if (order) return order;
    }
    int order = StringCompare(left->name, right->name);
    if (order) return order;
    if (left->value != right->value) return left->value < right->value ? -1 : 1;
    if (left->fixedValues.count) {
        if (left->fixedValues.count != right->fixedValues.count)
            return (int)left->fixedValues.count - (int)right->fixedValues.count;
        for (uint64 i = 0; i < left->fixedValues.count; i++)
            if ((order = ValueCompare(Items(left)[i], Items(right)[i]))) return order;
    }
    return 0;
}
