/*
 * Keeps the settings of offset and structure reference elements, which share one data record, and
 * reads an offset's bits into an unsigned value. A setting an element does not own comes from the
 * nearest parent of either kind that does; the walk ends at the first parent of another kind.
 * Setters change the record between a before and an after announcement, so listeners see the old
 * state first and the new one afterwards. The kind table functions set up, copy, compare, convert
 * and free the record. The read step asks for the settings in effect, length and byte order, each
 * time it runs.
 */
#include "elementoffset.h"

#include "elementnumber.h"
#include "elementstructref.h"
#include "kogrammar.h"
#include "structure.h"
#include "structuremapper.h"

#include <stdint.h>

#include <algorithm>

static const char TRACE_MODULE[] = "Ostravel-It/c/elementoffset";

// The answer at the end of the inheritance chain. It is recognised by its address, not by its
// content, so it has to stay the one shared object.
static const LENGTH_DATA emptyLength = {nullptr, 0, nullptr, LENGTH_UNIT_BYTES, false};

// Guards each use of data.offset: only these two kinds keep their settings there. A null element
// answers false, which is what ends the loops that walk up the parents.
static bool IsOffset(STRUCTURE_ELEMENT *element)
{
    return element && (element->data.type == ELEMENT_OFFSET || element->data.type == ELEMENT_STRUCTURE_REF);
}

// The next step of the inheritance chain. A parent of another kind ends the chain just as no
// parent does, even where an offset stands further up. The element itself must not be null.
static STRUCTURE_ELEMENT *OffsetParent(STRUCTURE_ELEMENT *element)
{
    return IsOffset(element->parent) ? element->parent : nullptr;
}

// Runs change between the two announcements of code. If the before announcement fails, change does
// not run and nothing is altered. If the after announcement fails, the error is returned although
// the change stays in place, so a caller handing over objects has to note inside change whether
// they were taken.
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

// Declared here because the setters for the additional offset need them; the bodies stand with the
// kind table functions further down.
static void ReleaseString(HSTRING *string, const char *what);
static void ReleaseExpression(HEXPEVAL *expression, const char *what);

// ---------------------------------------------------------------- length

// An offset is 1 to 8 bytes long, in the unit its length is given in: 1 to
// 64 bits is as long.
static int64 FitOffsetLength(int64 number, LENGTH_UNIT unit)
{
    // For example, 0 becomes 1 in either unit, 12 bytes become 8, 12 bits stay 12 and 100 bits
    // become 64.
    return std::min<int64>(std::max<int64>(number, 1), unit == LENGTH_UNIT_BITS ? 64 : 8);
}

// Stores the length through the setter common to the element kinds, fitted to what an offset can
// hold. A length with variables is stored unfitted, as its result is known only when it is read;
// the read step checks the range then.
RC StructureElementOffsetSetLength(STRUCTURE_ELEMENT *element, int64 number, HSTRING expression, LENGTH_UNIT unit)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = StructureElementSetLengthAsGiven(element, FitOffsetLength(number, unit), expression, unit);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // A text without variables is a number by now ("0" the unlimited length):
    // it is fitted as a number is, or the grammar file would hold a length
    // ("remaining") that reads back as another.
    const LENGTH_DATA &length = element->data.offset.length;
    // The reference shows the record as the call above left it. A text "20" in bytes is by now the
    // number 20 without an expression; it fits to 8, which differs, so it is stored again as 8. A
    // text "4" fits to itself and needs no second call.
    if (expression && !length.expression && FitOffsetLength(length.number, length.unit) != length.number) {
        rc = StructureElementSetLengthAsGiven(element, FitOffsetLength(length.number, length.unit), nullptr,
                                              length.unit);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// The parsed expression is asked for separately, and only when the caller wants it and the first
// query succeeded. The other out-parameters are handed on as they come.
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
    // The additional offset uses the same record type as a length but is not fitted: zero,
    // negative and large numbers are stored as given.
    LENGTH_DATA *record = &element->data.offset.additionalOffset;
    // Parsed before anything changes: a text that does not parse leaves the
    // addition as it was and announces nothing. A constant is kept as its
    // number; only an expression with variables keeps its text and parsed form.
    HEXPEVAL parsed = nullptr;
    HSTRING text = nullptr;
    if (expression) {
        // With a text, the number argument is ignored. It stays 0 for an expression with variables
        // and takes the folded result for a constant.
        number = 0;
        RC rc = StructureElementCreateExpression(element, &parsed);
        if (rc == RC_SUCCESS) rc = ExpEvalParse(parsed, expression);
        bool folded = false;
        // A text "16" folds to the number 16: the parsed form is released, no text is copied, and
        // the record looks as if 16 had been passed as a number. Text and parsed form are
        // therefore either both stored or both null.
        if (rc == RC_SUCCESS) rc = ExpEvalFoldConstant(parsed, &number, &folded);
        if (rc == RC_SUCCESS && folded) ReleaseExpression(&parsed, "additional offset");
        if (rc == RC_SUCCESS && !folded) rc = StringCreateCopy(&text, expression);
        if (rc != RC_SUCCESS) {
            ReleaseExpression(&parsed, "additional offset");
            RC_FAIL(rc);
        }
    }
    // Tells whether the record took over text and parsed. The return code alone cannot: it is also
    // an error when only the after announcement fails, and by then the record owns both.
    bool taken = false;
    RC rc = Announced(element, STRUCTURE_ELEMENT_CHANGE_ADDITIONAL_OFFSET, [&] {
        // The old text and expression go only after the before announcement succeeded. The new
        // text was copied earlier, so passing the text already stored here is fine.
        ReleaseString(&record->expression, "additional offset text");
        ReleaseExpression(&record->parsed, "additional offset");
        record->number = number;
        record->expression = text;
        record->parsed = parsed;
        record->unit = unit;
        record->own = true;
        taken = true;
        return RC_SUCCESS;
    });
    // The change did not run, so the new objects still belong to this function. Releasing them
    // when taken is set would leave the record with dangling pointers.
    if (!taken) {
        ReleaseString(&text, "additional offset text");
        ReleaseExpression(&parsed, "additional offset");
    }
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Gives the record itself, not a copy; it belongs to the element and must not be released. With
// inherit false it is the element's own record, even if its own flag is off. On success the answer
// is not null.
RC StructureElementOffsetQueryAdditionalOffsetData(STRUCTURE_ELEMENT *element, const LENGTH_DATA **out, bool inherit)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    // Reached for a null element too, which is how the recursion below ends when no parent owns
    // the setting.
    if (!IsOffset(element)) {
        *out = &emptyLength;
        return RC_SUCCESS;
    }
    if (inherit && !element->data.offset.additionalOffset.own)
        return StructureElementOffsetQueryAdditionalOffsetData(OffsetParent(element), out, true);
    *out = &element->data.offset.additionalOffset;
    return RC_SUCCESS;
}

// The setting in effect, with the text borrowed from the element that owns it. Since the end of
// the chain leaves expression and unit untouched, the caller must give them starting values.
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

// An element without a parent answers false even when it owns nothing. Any parent counts here,
// also one that is neither an offset nor a structure reference.
RC StructureElementOffsetQueryAdditionalOffsetDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->data.offset.additionalOffset.own && element->parent;
    return RC_SUCCESS;
}

// The additional offset in effect: number, text (borrowed, may be null) and unit.
struct AdditionalOffset {
    // These defaults are the answer when no element of the chain owns the setting, as the query
    // then writes only the number: 0 bytes without a text.
    int64 number = 0;
    HSTRING text = nullptr;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    bool operator==(const AdditionalOffset &other) const
    {
        // Two texts are the same if they are one string, both null, or equal in content. Comparing
        // content matters because an element and its parent hold separate copies.
        bool sameText = text == other.text || (text && other.text && StringCompare(text, other.text) == 0);
        return number == other.number && unit == other.unit && sameText;
    }
};

// The return code can be left aside: the query fails only for a null out-parameter, and record is
// passed by address there.
static AdditionalOffset AdditionalOffsetInEffect(STRUCTURE_ELEMENT *element)
{
    AdditionalOffset effect;
    StructureElementOffsetQueryAdditionalOffset(element, &effect.number, &effect.text, &effect.unit);
    return effect;
}

// Switches between the own and the inherited setting. The stored number stays when the element
// becomes derived, so that it can be made own again later.
RC StructureElementOffsetSetAdditionalOffsetDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    LENGTH_DATA *record = &element->data.offset.additionalOffset;
    if (record->own == !derived) return RC_SUCCESS;
    // The flag is switched on trial to compare what is in effect before and after. With 16 stored
    // and 4 inherited, making it own changes 4 to 16 and is announced; with 4 stored it changes
    // nothing, and the switched flag simply stays.
    if (derived || record->number != 0) {
        AdditionalOffset before = AdditionalOffsetInEffect(element);
        record->own = !derived;
        AdditionalOffset after = AdditionalOffsetInEffect(element);
        if (before == after) return RC_SUCCESS;
        // Switched back so that the before announcement still finds the old setting; the change
        // itself sets the flag again.
        record->own = derived;
        return Announced(element, STRUCTURE_ELEMENT_CHANGE_ADDITIONAL_OFFSET_DERIVED, [&] {
            record->own = !derived;
            return RC_SUCCESS;
        });
    }
    // Made own while nothing is stored: the inherited setting becomes own.
    AdditionalOffset inherited = AdditionalOffsetInEffect(element);
    // The inherited text is borrowed from a parent and the setter makes its own copy. The setter
    // also sets the own flag and makes the announcement. With no owner in the chain this stores 0
    // bytes as an own setting.
    RC rc = StructureElementOffsetSetAdditionalOffset(element, inherited.number, inherited.text, inherited.unit);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- display, follow null reference

RC StructureElementOffsetQueryDisplay(STRUCTURE_ELEMENT *element, NUMBER_DISPLAY_TYPE *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = (NUMBER_DISPLAY_TYPE)0;
    // The nearest element that owns its display decides. If none does the answer stays 0, even
    // though the elements may have a display stored.
    for (; IsOffset(element); element = OffsetParent(element)) {
        if (element->data.offset.displayOwn) {
            *out = element->data.offset.display;
            break;
        }
    }
    return RC_SUCCESS;
}

// Storing also makes the display own. An element that has the same display stored but not own
// therefore does not return early; it goes on to become own.
RC StructureElementOffsetSetDisplay(STRUCTURE_ELEMENT *element, NUMBER_DISPLAY_TYPE display)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    if (offset->displayOwn && offset->display == display) return RC_SUCCESS;
    // Nothing was stored before, so this counts as a first setting and nobody is told. From the
    // second setting on, each change is announced.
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

// Follows the same steps as the switch for the additional offset: try the flag, compare what is in
// effect, and announce only a real difference.
RC StructureElementOffsetSetDisplayDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    if (offset->displayOwn == !derived) return RC_SUCCESS;
    if (derived || offset->display != 0) {
        NUMBER_DISPLAY_TYPE before = (NUMBER_DISPLAY_TYPE)0, after = (NUMBER_DISPLAY_TYPE)0;
        StructureElementOffsetQueryDisplay(element, &before);
        // Switched on trial. If both queries agree the flag stays switched without an
        // announcement; otherwise it is put back first, so that listeners asking during the before
        // announcement get the old display.
        offset->displayOwn = !derived;
        StructureElementOffsetQueryDisplay(element, &after);
        if (before == after) return RC_SUCCESS;
        offset->displayOwn = derived;
        return Announced(element, STRUCTURE_ELEMENT_CHANGE_DISPLAY_DERIVED, [&] {
            offset->displayOwn = !derived;
            return RC_SUCCESS;
        });
    }
    // Made own while nothing is stored: the parent's display becomes own.
    NUMBER_DISPLAY_TYPE inherited = (NUMBER_DISPLAY_TYPE)0;
    // Asks the parent directly, which gives the same as asking the element while it owns nothing.
    // Without an offset parent this is 0, and 0 is then stored as the own display.
    StructureElementOffsetQueryDisplay(OffsetParent(element), &inherited);
    RC rc = StructureElementOffsetSetDisplay(element, inherited);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Unlike the display, this setting has a real default: with no owner in the chain, null references
// are followed.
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

// There is no silent first setting here, since false is a proper value and cannot mean that
// nothing is stored. Making the setting own is announced even if its effect stays the same.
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

// Needs no branch for an empty store: the record starts with true, so there is a stored value to
// make own. An element without a parent that still stores true is switched silently, as the
// default in effect before was true as well.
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

static ENDIAN_TYPE EndiannessInEffect(STRUCTURE_ELEMENT *element)
{
    // Also the answer for a null element. Callers have to expect an undefined order, because an
    // offset outside any structure may have no source for one.
    if (!IsOffset(element)) return ENDIAN_TYPE_UNDEFINED;
    if (element->data.offset.endiannessOwn) return element->data.offset.endianness;
    ENDIAN_TYPE endianness = ENDIAN_TYPE_UNDEFINED;
    // The parent is asked for its order in effect, which includes the default of the parent's own
    // structure. That default therefore wins over the default of the structure this element stands
    // in, which is used only if the parent chain yields nothing.
    if (STRUCTURE_ELEMENT *parent = OffsetParent(element)) endianness = EndiannessInEffect(parent);
    if (endianness == ENDIAN_TYPE_UNDEFINED && element->enclosingStructure)
        StructureQueryDefaultEndianness(element->enclosingStructure, &endianness);
    return endianness;
}

// Succeeds with ENDIAN_TYPE_UNDEFINED if neither the chain nor a structure gives an order.
// ENDIAN_TYPE_DYNAMIC is handed out as it is, not resolved.
RC StructureElementOffsetQueryEndianess(STRUCTURE_ELEMENT *element, ENDIAN_TYPE *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = EndiannessInEffect(element);
    return RC_SUCCESS;
}

RC StructureElementOffsetSetEndianess(STRUCTURE_ELEMENT *element, ENDIAN_TYPE endianness)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // An unknown byte order has no word in the file.
    if ((int)endianness < ENDIAN_TYPE_UNDEFINED || (int)endianness > ENDIAN_TYPE_DYNAMIC ||
        endianness == ENDIAN_TYPE_UNKNOWN)
        RC_FAIL(RC_INVALID_PARAMETER);
    // None: the offset follows its base element and structure (see numbers).
    if (endianness == ENDIAN_TYPE_UNDEFINED) return StructureElementOffsetSetEndianessDerived(element, true);
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    // Both conditions are needed: the same order stored but not own still has to go through the
    // announcement to become own.
    if (offset->endianness == endianness && offset->endiannessOwn) return RC_SUCCESS;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_ENDIANESS, [&] {
        offset->endianness = endianness;
        offset->endiannessOwn = true;
        return RC_SUCCESS;
    });
}

// No parent is required here, in contrast to the other settings: an element without one can still
// take its byte order from its structure's default.
RC StructureElementOffsetQueryEndianessDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->data.offset.endiannessOwn;
    return RC_SUCCESS;
}

// The switch of the flag is always announced, with the code for derived. A second announcement,
// for the byte order itself, is nested in it only if the order in effect changes.
RC StructureElementOffsetSetEndianessDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    if (offset->endiannessOwn == !derived) return RC_SUCCESS;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_ENDIANESS_DERIVED, [&] {
        if (derived || offset->endianness != 0) {
            ENDIAN_TYPE before = EndiannessInEffect(element);
            // Tried and compared as for the other settings. An own big order over an inherited big
            // one ends here with the flag switched and only the outer announcement made; over an
            // inherited little one the flag goes back and the inner announcement follows.
            offset->endiannessOwn = !derived;
            ENDIAN_TYPE after = EndiannessInEffect(element);
            if (before == after) return RC_SUCCESS;
            offset->endiannessOwn = derived;
            return Announced(element, STRUCTURE_ELEMENT_CHANGE_ENDIANESS, [&] {
                offset->endiannessOwn = !derived;
                return RC_SUCCESS;
            });
        }
        // No order is stored yet, so the one in effect is looked up and stored: first the
        // parent's, then the structure's default.
        ENDIAN_TYPE inherited = ENDIAN_TYPE_UNDEFINED;
        if (STRUCTURE_ELEMENT *parent = OffsetParent(element)) inherited = EndiannessInEffect(parent);
        if (!inherited && element->enclosingStructure)
            StructureQueryDefaultEndianness(element->enclosingStructure, &inherited);
        // The setter below would take an undefined order as a request to derive, and the element
        // would not become own. Big makes sure it gets a real order.
        if (!inherited) inherited = ENDIAN_TYPE_BIG;
        return StructureElementOffsetSetEndianess(element, inherited);
    });
}

// ---------------------------------------------------------------- value expression

RC StructureElementOffsetQueryValueExpression(STRUCTURE_ELEMENT *element, HEXPEVAL *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    // An element that owns an empty expression ends the walk as well. It then has no value
    // expression although a parent has one.
    for (; IsOffset(element); element = OffsetParent(element)) {
        if (element->data.offset.valueExpressionOwn) {
            *out = element->data.offset.valueExpression;
            break;
        }
    }
    return RC_SUCCESS;
}

// An empty text removes the own expression and clears the own flag, so that a parent's expression
// takes effect again.
RC StructureElementOffsetSetValueExpression(STRUCTURE_ELEMENT *element, HSTRING text)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    // Parsed before anything changes: a text that does not parse leaves the
    // expression in place and announces nothing.
    HEXPEVAL parsed = nullptr;
    if (!StringIsEmpty(text)) {
        RC rc = StructureElementCreateExpression(element, &parsed);
        if (rc == RC_SUCCESS) rc = ExpEvalParse(parsed, text);
        if (rc != RC_SUCCESS) {
            if (parsed && ExpEvalDestroy(parsed) != RC_SUCCESS) REPORT_DESTROY("parsed", "ExpEvalDestroy");
            RC_FAIL(rc);
        }
    }
    // As for the additional offset, this follows who owns the new expression: this function until
    // the change has run, the record afterwards.
    bool taken = false;
    RC rc = Announced(element, STRUCTURE_ELEMENT_CHANGE_VALUE_EXPRESSION, [&] {
        if (offset->valueExpression && ExpEvalDestroy(offset->valueExpression) != RC_SUCCESS)
            REPORT_DESTROY("offset value expression", "ExpEvalDestroy");
        offset->valueExpression = parsed;
        offset->valueExpressionOwn = parsed != nullptr;
        taken = true;
        return RC_SUCCESS;
    });
    // Only reached with something to destroy if the before announcement failed. After a failed
    // after announcement the record already holds the expression.
    if (!taken && parsed && ExpEvalDestroy(parsed) != RC_SUCCESS) REPORT_DESTROY("parsed", "ExpEvalDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementOffsetQueryValueExpressionDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->data.offset.valueExpressionOwn && element->parent;
    return RC_SUCCESS;
}

// Only the flag changes; the stored expression is kept while derived and takes effect again once
// it is made own. The switch is announced without comparing effects. Making an element without an
// expression own shuts out the parent's.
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
    // These links have no own flag: a link that is not null is own, and null means inherited. The
    // member pointer lets one walk serve both links.
    for (; IsOffset(element); element = OffsetParent(element)) {
        if (element->data.offset.*field) {
            *out = element->data.offset.*field;
            break;
        }
    }
    return RC_SUCCESS;
}

// Replaces a link and the referrer reference that goes with it. A null target only releases the
// old one, after which a parent's link takes effect. The last argument decides what a failed
// release does: true returns the error before the new target is taken, false reports it and goes
// on.
static RC SetRelated(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *ELEMENT_OFFSET_DATA::*field,
                     STRUCTURE_ELEMENT *target, STRUCTURE_ELEMENT_CHANGE code, bool releaseFailureIsError)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT *&held = element->data.offset.*field;
    if (held == target) return RC_SUCCESS;
    return Announced(element, code, [&] {
        // The field is cleared before the result is looked at, so it does not keep pointing at a
        // released element whichever way the release ended. If taking the new reference then
        // fails, no new link has been made own either.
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

// Drops the references to other elements and to the structure without any announcement; lengths,
// expressions and the stored structure name remain. Elements of other kinds are left alone, and a
// second call finds null fields and does nothing.
RC StructureElementOffsetReleaseLinks(STRUCTURE_ELEMENT *element)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->data.type != ELEMENT_OFFSET && element->data.type != ELEMENT_STRUCTURE_REF) return RC_SUCCESS;
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    for (STRUCTURE_ELEMENT **held : {&offset->relativeTo, &offset->referencedSize}) {
        // Each field is cleared before its reference is released, so anything the release sets off
        // finds the link already gone. The structure below is handled in the same order.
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
    // More than a shortcut: the change releases the held structure before it takes the new one,
    // and for the same structure that could be the last reference.
    if (held == structure) return RC_SUCCESS;
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_REFERENCED_STRUCTURE, [&] {
        if (held && StructureDestroy(held, nullptr) != RC_SUCCESS)
            REPORT_DESTROY("referenced structure", "StructureDestroy");
        held = nullptr;
        // The field is null when this runs, so a failure is not left with the released structure.
        // The element is named as the owner of the reference.
        RC rc = StructureCreateReference(&held, structure, STRUCTURE_OWNER, element);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        return RC_SUCCESS;
    });
}

RC StructureElementOffsetQueryReferencedStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    // As with the related elements, there is no own flag; the nearest element holding a structure
    // decides.
    for (; IsOffset(element); element = OffsetParent(element)) {
        if (element->data.offset.structure) {
            *out = element->data.offset.structure;
            break;
        }
    }
    return RC_SUCCESS;
}

// Gives the reference by name. Inside a structure the name is looked up in the grammar and the
// structure found is held; outside of one there is no grammar to ask, so a copy of the name is
// kept instead.
RC StructureElementOffsetSetReferencedStructureName(STRUCTURE_ELEMENT *element, HSTRING name)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    // Announced by hand rather than through Announced, because the lookup below makes further
    // announcements of its own between this one and the last.
    RC rc = StructureElementNotifyChangeBefore(element, STRUCTURE_ELEMENT_CHANGE_REFERENCED_STRUCTURE);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // Structure and name are both dropped first, so that the element does not end up with an old
    // structure beside a new name or the reverse.
    if (offset->structure && StructureDestroy(offset->structure, nullptr) != RC_SUCCESS)
        REPORT_DESTROY("referenced structure", "StructureDestroy");
    offset->structure = nullptr;
    if (offset->structureName && StringDestroy(offset->structureName) != RC_SUCCESS)
        REPORT_DESTROY("referenced structure name", "StringDestroy");
    offset->structureName = nullptr;
    if (element->enclosingStructure) {
        // Without a name the element's own name is looked up, so an element named like a structure
        // refers to that structure.
        HSTRING lookup = name;
        if (!lookup && (rc = StructureElementQueryName(element, &lookup)) != RC_SUCCESS) RC_FAIL(rc);
        HGRAMMAR grammar = nullptr;
        HSTRUCTURE found = nullptr;
        bool known = false;
        if ((rc = StructureQueryGrammar(element->enclosingStructure, &grammar)) != RC_SUCCESS) RC_FAIL(rc);
        if (grammar && lookup && (rc = GrammarQueryNodeByName(grammar, lookup, &found, &known)) != RC_SUCCESS)
            RC_FAIL(rc);
        if (known && found) {
            // Setting the structure announces itself once more, inside a change of name. Listeners
            // therefore get the referenced structure announcement nested in itself, with the name
            // change between the two.
            if ((rc = StructureElementNotifyChangeBefore(element, STRUCTURE_ELEMENT_CHANGE_NAME)) != RC_SUCCESS ||
                (rc = StructureElementOffsetSetReferencedStructure(element, found)) != RC_SUCCESS ||
                (rc = StructureElementNotifyChangeAfter(element, STRUCTURE_ELEMENT_CHANGE_NAME)) != RC_SUCCESS)
                RC_FAIL(rc);
        } else {
            // A name that is not found is traced but is no error: the call goes on to the after
            // announcement and succeeds, with no structure held by this element.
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

// At each level a held structure comes before a stored name, and its current name is asked for, so
// renaming the structure shows here. Null with success means that no element of the chain has
// either.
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

// ---------------------------------------------------------------- settings made own

// The nearest element of the chain above element that holds the setting, or
// null where none does.
template <typename Holds>
static STRUCTURE_ELEMENT *InheritedHolder(STRUCTURE_ELEMENT *element, Holds holds)
{
    // Starts above the element, whose own setting is not considered. In contrast to the queries,
    // null tells apart a setting nobody holds from one that happens to equal the default.
    for (STRUCTURE_ELEMENT *walk = OffsetParent(element); walk; walk = OffsetParent(walk))
        if (holds(walk->data.offset)) return walk;
    return nullptr;
}

// Copies what the element inherits from its offset parents into the element, so that it no longer
// depends on them for it. Settings that no parent holds stay derived. Each copy is announced
// separately, and a failure stops there with the earlier ones already own. Length, value
// expression and a structure known only by name are not covered.
RC StructureElementOffsetMakeSettingsOwn(STRUCTURE_ELEMENT *element)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    if (!IsOffset(element) || !OffsetParent(element)) return RC_SUCCESS;
    ELEMENT_OFFSET_DATA *offset = &element->data.offset;
    RC rc = RC_SUCCESS;
    if (!offset->structure) {
        if (STRUCTURE_ELEMENT *holder = InheritedHolder(element, [](const ELEMENT_OFFSET_DATA &d) { return d.structure; }))
            if ((rc = StructureElementOffsetSetReferencedStructure(element, holder->data.offset.structure)) != RC_SUCCESS)
                RC_FAIL(rc);
    }
    // The two links differ only in field and announcement code, so one loop over this table serves
    // both.
    const struct {
        STRUCTURE_ELEMENT *ELEMENT_OFFSET_DATA::*field;
        STRUCTURE_ELEMENT_CHANGE code;
    } related[] = {{&ELEMENT_OFFSET_DATA::relativeTo, STRUCTURE_ELEMENT_CHANGE_RELATIVE_TO},
                   {&ELEMENT_OFFSET_DATA::referencedSize, STRUCTURE_ELEMENT_CHANGE_REFERENCED_SIZE}};
    for (const auto &link : related) {
        if (offset->*link.field) continue;
        STRUCTURE_ELEMENT *target = nullptr;
        // The query starts at the element itself, but its field is null at this point, so what it
        // finds belongs to a parent.
        if ((rc = QueryRelated(element, link.field, &target)) != RC_SUCCESS) RC_FAIL(rc);
        if (target && (rc = SetRelated(element, link.field, target, link.code, true)) != RC_SUCCESS) RC_FAIL(rc);
    }
    // The search for a holder is needed: without one, the setting in effect would be 0 bytes and
    // would be stored as if someone had chosen it.
    if (!offset->additionalOffset.own &&
        InheritedHolder(element, [](const ELEMENT_OFFSET_DATA &d) { return d.additionalOffset.own; })) {
        // The text belongs to the holder; the setter parses it anew for this element and keeps its
        // own copy.
        const AdditionalOffset inherited = AdditionalOffsetInEffect(element);
        if ((rc = StructureElementOffsetSetAdditionalOffset(element, inherited.number, inherited.text, inherited.unit)) !=
            RC_SUCCESS)
            RC_FAIL(rc);
    }
    if (!offset->displayOwn) {
        if (STRUCTURE_ELEMENT *holder = InheritedHolder(element, [](const ELEMENT_OFFSET_DATA &d) { return d.displayOwn; }))
            if ((rc = StructureElementOffsetSetDisplay(element, holder->data.offset.display)) != RC_SUCCESS) RC_FAIL(rc);
    }
    if (!offset->followNullReferenceOwn) {
        if (STRUCTURE_ELEMENT *holder =
                InheritedHolder(element, [](const ELEMENT_OFFSET_DATA &d) { return d.followNullReferenceOwn; }))
            if ((rc = StructureElementOffsetSetFollowNullReference(element, holder->data.offset.followNullReference)) !=
                RC_SUCCESS)
                RC_FAIL(rc);
    }
    // Only an order held in the chain is taken over. One that comes from a structure's default
    // stays derived and goes on following that default.
    if (!offset->endiannessOwn) {
        if (STRUCTURE_ELEMENT *holder =
                InheritedHolder(element, [](const ELEMENT_OFFSET_DATA &d) { return d.endiannessOwn; })) {
            // The setter leaves a stored value that equals the new one unowned.
            const ENDIAN_TYPE endianness = holder->data.offset.endianness;
            if ((rc = Announced(element, STRUCTURE_ELEMENT_CHANGE_ENDIANESS, [&] {
                     offset->endianness = endianness;
                     offset->endiannessOwn = true;
                     return RC_SUCCESS;
                 })) != RC_SUCCESS)
                RC_FAIL(rc);
        }
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- choices for the editor

static RC Append(DYNAMIC_ARRAY *array, STRUCTURE_ELEMENT *element)
{
    // Room is made before the count grows, so a failure leaves the array as it was. The array must
    // be set up for element pointers; they are stored without taking a reference.
    RC rc = DynamicArrayEnsure(array, array->count + 1);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    ((STRUCTURE_ELEMENT **)array->data)[array->count++] = element;
    return RC_SUCCESS;
}

// Collects, in structure order, the numbers of the element's structure that can hold a size,
// whether they stand before or after the element. They are added to what the array already
// contains, and a failure part way leaves those added so far.
RC StructureElementOffsetQueryReferencedSizeCandidates(STRUCTURE_ELEMENT *element, DYNAMIC_ARRAY *array)
{
    if (!element || !element->enclosingStructure || !array) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE structure = element->enclosingStructure;
    int32 count = 0;
    RC rc = StructureQueryElementCount(structure, &count);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *candidate = nullptr;
        if ((rc = StructureQueryElementByIndex(structure, i, &candidate)) != RC_SUCCESS) RC_FAIL(rc);
        if (!candidate || candidate->data.type != ELEMENT_NUMBER) continue;
        // Sizes are unsigned integers.
        NUMBER_TYPE type = (NUMBER_TYPE)0;
        SIGNED_TYPE signedness = (SIGNED_TYPE)0;
        // Both are the settings in effect, so a number that inherits its type or signedness is
        // judged by what it inherits.
        if ((rc = StructureElementNumberQueryType(candidate, &type)) != RC_SUCCESS ||
            (rc = StructureElementNumberQuerySigned(candidate, &signedness)) != RC_SUCCESS)
            RC_FAIL(rc);
        if (type == NUMBER_INTEGER && signedness == (SIGNED_TYPE)1 && (rc = Append(array, candidate)) != RC_SUCCESS)
            RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// The index of element in structure, searched from the end; -1 when absent.
static RC IndexFromEnd(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 *out)
{
    int32 count = 0;
    *out = -1;
    RC rc = StructureQueryElementCount(structure, &count);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // An absent element is no error: the call succeeds and leaves -1, which the caller uses to
    // skip its loop.
    for (int32 i = count - 1; i >= 0; i--) {
        STRUCTURE_ELEMENT *candidate = nullptr;
        if ((rc = StructureQueryElementByIndex(structure, i, &candidate)) != RC_SUCCESS) RC_FAIL(rc);
        if (candidate == element) {
            *out = i;
            break;
        }
    }
    return RC_SUCCESS;
}

// The structure element of nested in enclosing, searched from the end; null
// when absent.
static RC StructureElementOf(HSTRUCTURE enclosing, HSTRUCTURE nested, STRUCTURE_ELEMENT **out, int32 *index)
{
    int32 count = 0;
    *out = nullptr;
    RC rc = StructureQueryElementCount(enclosing, &count);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // The index is written only together with a found element, so it may be used only when *out is
    // not null.
    for (int32 i = count - 1; i >= 0; i--) {
        STRUCTURE_ELEMENT *candidate = nullptr;
        HSTRUCTURE structure = nullptr;
        if ((rc = StructureQueryElementByIndex(enclosing, i, &candidate)) != RC_SUCCESS) RC_FAIL(rc);
        // Only elements that contain a structure are looked at; one that merely refers to it does
        // not enclose it.
        if (!candidate || candidate->data.type != ELEMENT_STRUCTURE) continue;
        if ((rc = StructureElementStructureQueryStructure(candidate, &structure)) != RC_SUCCESS) RC_FAIL(rc);
        if (structure == nested) {
            *out = candidate;
            *index = i;
            break;
        }
    }
    return RC_SUCCESS;
}

// Take element a1 in structure A with a0 before it, where A is the second element of the top-level
// structure B, after b0. The result is a1, a0, then A's element, b0, and last B's element in the
// root. Elements after the current place are left out at each level.
RC StructureElementOffsetQueryRelativeToCandidates(STRUCTURE_ELEMENT *element, DYNAMIC_ARRAY *array)
{
    if (!element || !array) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE structure = element->enclosingStructure;
    if (!structure) return RC_SUCCESS;
    int32 index = -1;
    // If the element is not found in its structure, the index is -1, the loop does not run and the
    // array stays unchanged.
    RC rc = IndexFromEnd(structure, element, &index);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // The element and the ones before it, nearest first, then the same from
    // the structure's own element outwards, up to the top-level structure's
    // element in the root.
    while (index >= 0) {
        for (int32 i = index; i >= 0; i--) {
            STRUCTURE_ELEMENT *candidate = nullptr;
            if ((rc = StructureQueryElementByIndex(structure, i, &candidate)) != RC_SUCCESS ||
                (rc = Append(array, candidate)) != RC_SUCCESS)
                RC_FAIL(rc);
        }
        bool topLevel = false;
        HSTRUCTURE enclosing = nullptr;
        STRUCTURE_ELEMENT *own = nullptr;
        if ((rc = StructureQueryIsTopLevel(structure, &topLevel)) != RC_SUCCESS ||
            (rc = StructureQueryEnclosingStructure(structure, &enclosing)) != RC_SUCCESS)
            RC_FAIL(rc);
        if (!enclosing) return RC_SUCCESS;
        // This also sets the index for the next round, which begins at the structure's own element
        // and works towards the front of the enclosing structure.
        if ((rc = StructureElementOf(enclosing, structure, &own, &index)) != RC_SUCCESS) RC_FAIL(rc);
        if (!own) return RC_SUCCESS;
        // For a top-level structure only its own element is added. Going round again would add the
        // elements that come before it in the root as well.
        if (topLevel) {
            if ((rc = Append(array, own)) != RC_SUCCESS) RC_FAIL(rc);
            return RC_SUCCESS;
        }
        structure = enclosing;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- kind table row

static void ReleaseString(HSTRING *string, const char *what)
{
    // Accepts a null string. The pointer is cleared even if destroying fails, which is only
    // reported, so a second release does nothing. The two functions below follow the same rule.
    if (*string && StringDestroy(*string) != RC_SUCCESS) REPORT_DESTROY(what, "StringDestroy");
    *string = nullptr;
}

static void ReleaseExpression(HEXPEVAL *expression, const char *what)
{
    if (*expression && ExpEvalDestroy(*expression) != RC_SUCCESS) REPORT_DESTROY(what, "ExpEvalDestroy");
    *expression = nullptr;
}

// For links to other elements: it gives back the referrer reference and does not destroy the
// element pointed at.
static void ReleaseReferrer(STRUCTURE_ELEMENT **element, const char *what)
{
    if (*element && StructureElementDestroyReferrerReference(*element) != RC_SUCCESS)
        REPORT_DESTROY(what, "StructureElementDestroyReferrerReference");
    *element = nullptr;
}

// Writes only the fields that start with something other than zero, so the record has to come in
// cleared.
RC StructureElementOffsetInitData(STRUCTURE_ELEMENT_TYPE_DATA *data, STRUCTURE_ELEMENT *, bool applyDefaults)
{
    ELEMENT_OFFSET_DATA *offset = &data->offset;
    // No length is stored until one is set (or the defaults are applied): a
    // length made own later takes the one in effect.
    offset->length.unit = LENGTH_UNIT_BYTES;
    // Display and null handling are stored without their own flags. An element made without
    // defaults thus inherits both, and these values take effect only once they are made own.
    offset->display = NUMBER_DISPLAY_HEX;
    offset->followNullReference = true;
    if (applyDefaults) {
        // With defaults the length is one byte and own, together with display and null handling.
        // The byte order stays derived and comes from the structure.
        offset->length.number = 1;
        offset->length.own = true;
        offset->displayOwn = true;
        offset->followNullReferenceOwn = true;
    }
    return RC_SUCCESS;
}

// Releases everything the record holds and clears each pointer, so freeing it twice does no harm,
// nor does freeing it after the links were released. Numbers and flags are left as they are.
// Failures are reported and the remaining fields are still released.
RC StructureElementOffsetFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    ELEMENT_OFFSET_DATA *offset = &data->offset;
    ReleaseString(&offset->structureName, "referenced structure name");
    ReleaseReferrer(&offset->referencedSize, "referenced-size element");
    ReleaseReferrer(&offset->relativeTo, "relative-to element");
    if (offset->structure && StructureDestroy(offset->structure, nullptr) != RC_SUCCESS)
        REPORT_DESTROY("referenced structure", "StructureDestroy");
    offset->structure = nullptr;
    ReleaseString(&offset->length.expression, "offset length");
    ReleaseExpression(&offset->length.parsed, "offset length");
    ReleaseString(&offset->additionalOffset.expression, "additional offset");
    ReleaseExpression(&offset->additionalOffset.parsed, "additional offset");
    ReleaseExpression(&offset->valueExpression, "offset value expression");
    return RC_SUCCESS;
}

// Copies byte order, length, additional offset and the structure. Display, null handling, the
// related elements, the value expression and the stored structure name are not copied; the
// destination keeps what it has for them.
RC StructureElementOffsetCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source)
{
    ELEMENT_OFFSET_DATA *to = &destination->offset;
    const ELEMENT_OFFSET_DATA *from = &source->offset;
    to->endianness = from->endianness;
    to->endiannessOwn = from->endiannessOwn;
    RC rc = LengthDataCopy(&to->length, &from->length);
    if (rc == RC_SUCCESS) rc = LengthDataCopy(&to->additionalOffset, &from->additionalOffset);
    // The copy takes its own reference, so both records can be freed independently. After a
    // failure the parts already copied stay in the destination, to be released when it is freed.
    if (rc == RC_SUCCESS && from->structure) rc = StructureCreateReference(&to->structure, from->structure, "Element", nullptr);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Different elements order by their handles, the same way every time.
static int32 CompareIdentity(const void *a, const void *b)
{
    if (a == b) return 0;
    // Compared as integers because C++ does not define an order for unrelated pointers under the
    // plain operator. The order holds within one run but says nothing about content.
    return (uintptr_t)a < (uintptr_t)b ? -1 : 1;
}

// Elements an offset points at, compared by kind and name: the offset of
// another grammar (a copy, a grammar read again) points at its own elements.
// Their content is not compared, which could lead back to the offset itself.
static int32 ReferencedElementCompare(STRUCTURE_ELEMENT *a, STRUCTURE_ELEMENT *b)
{
    if (a == b) return 0;
    // Just one of them is null here, so the result is never 0: an element with a link differs from
    // one without.
    if (!a || !b) return CompareIdentity(a, b);
    if (a->data.type != b->data.type) return (int32)a->data.type - (int32)b->data.type;
    HSTRING nameA = nullptr, nameB = nullptr;
    // If a name cannot be read, the handles decide, and two different elements then count as
    // different.
    if (StructureElementQueryName(a, &nameA) != RC_SUCCESS || StructureElementQueryName(b, &nameB) != RC_SUCCESS)
        return CompareIdentity(a, b);
    // Two elements of one kind that both lack a name compare equal, as both pointers are null.
    // With only one name missing they differ.
    if (!nameA || !nameB) return CompareIdentity(nameA, nameB);
    return StringCompare(nameA, nameB);
}

// Compares only what the left element holds itself, so the result depends on the order of the
// arguments: a left element that owns nothing passes all the checks here, whatever the right one
// stores.
int32 StructureElementOffsetCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                        STRUCTURE_ELEMENT *elementB)
{
    const ELEMENT_OFFSET_DATA *left = &a->offset, *right = &b->offset;
    int32 order = 0;
    if (left->length.own && (order = LengthDataCompare(&left->length, &right->length))) return order;
    // The right element's stored order is used whether it owns it or not. A left order that is own
    // but zero counts as not set.
    if (left->endiannessOwn && left->endianness != 0 && left->endianness != right->endianness)
        return (int32)left->endianness - (int32)right->endianness;
    if (left->additionalOffset.own &&
        (order = LengthDataCompare(&left->additionalOffset, &right->additionalOffset)))
        return order;
    // A link the left element does not hold is its parent's, as the other settings
    // it does not own: a derived copy compares equal to the element it copies.
    if (left->relativeTo && (order = ReferencedElementCompare(left->relativeTo, right->relativeTo))) return order;
    if (left->referencedSize && (order = ReferencedElementCompare(left->referencedSize, right->referencedSize)))
        return order;
    // What is left to compare is handed to the comparison for structure references, which works on
    // the same record.
    return StructureElementStructureRefCompareData(a, b, elementB);
}

// Turns a record of any kind into an offset or a structure reference. It makes no announcement;
// that is left to the caller.
RC StructureElementOffsetConvertLayout(STRUCTURE_ELEMENT_TYPE_DATA *data, STRUCTURE_ELEMENT_TYPE kind)
{
    // The two kinds share their layout, so between them only the type is changed and each setting
    // stays as it is, references included.
    STRUCTURE_ELEMENT_TYPE twin = kind == ELEMENT_OFFSET ? ELEMENT_STRUCTURE_REF : ELEMENT_OFFSET;
    if (data->type == kind) return RC_SUCCESS;
    if (data->type == twin) {
        data->type = kind;
        return RC_SUCCESS;
    }
    // A length of its own carries over from binary, number and string
    // elements, fitted to 1..8 bytes; a number's display carries over too.
    STRUCTURE_ELEMENT_TYPE old = data->type;
    const LENGTH_DATA *length = old == ELEMENT_BINARY   ? &data->binary.length
                                : old == ELEMENT_NUMBER ? &data->number.length
                                : old == ELEMENT_STRING ? &data->string.length
                                                        : nullptr;
    // Everything to be carried over is read now, because the old record is released below and
    // length points into it. A length that is not own is not carried over.
    bool keepLength = length && length->own;
    int64 number = keepLength ? length->number : 0;
    NUMBER_DISPLAY_TYPE display = old == ELEMENT_NUMBER ? data->number.display : (NUMBER_DISPLAY_TYPE)0;
    bool displayOwn = old == ELEMENT_NUMBER && data->number.displayOwn;
    RC rc = StructureElementFreeTypeData(data);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // Set only after the release, which has to find the old kind in the record along with its
    // data.
    data->type = kind;
    if (keepLength) {
        // A string of 20 bytes becomes an offset of 8 bytes, and a stored 0 becomes 1.
        data->offset.length.number = std::min<int64>(std::max<int64>(number, 1), 8);
        data->offset.length.own = true;
        data->offset.length.unit = LENGTH_UNIT_BYTES;
    }
    if (old == ELEMENT_NUMBER) {
        // The flag moves along with the value, so a display that the number only inherited remains
        // inherited.
        data->offset.display = display;
        data->offset.displayOwn = displayOwn;
    }
    return RC_SUCCESS;
}

RC StructureElementOffsetConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    return StructureElementOffsetConvertLayout(data, ELEMENT_OFFSET);
}

// Goes by the expression stored in this record alone. Neither the own flag nor a parent's
// expression is considered, as only the data is available here.
RC StructureElementOffsetQueryEditableData(const STRUCTURE_ELEMENT_TYPE_DATA *data, HLOGSRC, bool *editable)
{
    if (!data || !editable) RC_FAIL(RC_INVALID_PARAMETER);
    *editable = data->offset.valueExpression == nullptr;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- read step

static const char *NameOf(STRUCTURE_ELEMENT *element)
{
    // For messages only: any failure or a missing name gives an empty text instead of null, so the
    // result can go straight to a %s. The text belongs to the element's name and must not be
    // freed.
    HSTRING name = nullptr;
    const char *text = nullptr;
    if (StructureElementQueryName(element, &name) != RC_SUCCESS || !name ||
        StringQueryUTF8String(name, &text) != RC_SUCCESS || !text)
        return "";
    return text;
}

// Position, available and *length are in bits. There are three outcomes: a value; too few bits,
// which is a success with *failed set and no value; or an error, which leaves the out-parameters
// untouched. The caller owns the value. A value expression is not applied here.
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
        // Evaluated at each read, since its variables may have changed. The result is passed
        // through the mapper's value and taken as signed, so a negative length shows as such and
        // is rejected below.
        if ((rc = StructureMapperEvaluateExpression(parsed, nullptr, nullptr, mapper, VALUE_NUMBER_SIGNED)) !=
                RC_SUCCESS ||
            (rc = ValueQueryNumberSigned(mapper->value, &number)) != RC_SUCCESS)
            RC_FAIL(rc);
    }
    // The length in bits: 4 bytes give 32. A product too large for 64 bits is held at the nearest
    // limit instead of wrapping, so a huge byte count cannot turn into a small, seemingly valid
    // width.
    int64 bits = 0;
    if (unit != LENGTH_UNIT_BYTES) bits = number;
    else if (__builtin_mul_overflow(number, (int64)8, &bits)) bits = number < 0 ? INT64_MIN : INT64_MAX;
    LOG_POS where = {(int64)position, LOG_POS_BIT_OFFSET, 0, 0};
    // Tested before the width is checked: 100 bits with 50 left are a short read, with 200 left an
    // invalid length. A negative length passes this test and is caught by the next.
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
        // The result of logging is ignored because an error is returned in any case.
        if (mapper->logSource)
            LogSrcMessage(mapper->logSource, LOG_FLAG_HIGHLIGHT, &where, "OFF", 1, SEVERITY_ERROR,
                          "Invalid length '%lld' bits of offset element '%s'", (long long)bits, NameOf(element));
        RC_FAIL(RC_OUT_OF_RANGE);
    }
    // Up to 8 bits there is only one byte, so the order makes no difference and need not be looked
    // up.
    ENDIAN_TYPE endianness = ENDIAN_TYPE_BIG;
    if (bits > 8) {
        endianness = EndiannessInEffect(element);
        // A dynamic order is only a marker. The mapper knows the order that holds at this moment
        // of the mapping, and the calls below need a real one.
        if (endianness == ENDIAN_TYPE_DYNAMIC &&
            (rc = StructureMapperQueryCurrentEndianness(mapper, &endianness)) != RC_SUCCESS)
            RC_FAIL(rc);
    }
    const uint8 *bytes = nullptr;
    BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)bits};
    // Bits that do not fill whole bytes are placed on the side that goes with the byte order, left
    // for little and right for the others. The conversion below must therefore be given the same
    // order.
    rc = ByteViewAccessBits(mapper->byteView, &range,
                            endianness == ENDIAN_TYPE_LITTLE ? BYTEVIEW_BITS_LEFT : BYTEVIEW_BITS_RIGHT, &bytes,
                            nullptr);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    HVALUE result = nullptr;
    if ((rc = ValueCreate(&result)) != RC_SUCCESS) RC_FAIL(rc);
    // Uses the same signedness as the filter for size elements above, so offsets are unsigned: a
    // set top bit gives a large number, not a negative one.
    rc = ValueSetNumberFromBits(result, bytes, (uint64)bits, false, endianness, (SIGNED_TYPE)1);
    // The value also records how wide it was in the data, for example 32 for an offset of 4 bytes.
    if (rc == RC_SUCCESS) rc = ValueSetNumberBitLength(result, (uint32)bits);
    if (rc != RC_SUCCESS) {
        // The value has not been handed out yet, so it has to be destroyed here or it would be
        // lost.
        ValueDestroy(result);
        RC_FAIL(rc);
    }
    *value = result;
    *length = bits;
    *failed = false;
    return RC_SUCCESS;
}
