/*
 * Keeps the settings of number elements in a binary structure grammar and reads such numbers out
 * of mapped data. Each setting is a stored value plus an own flag; when the flag is clear, the
 * value in effect is looked up through the chain of number parents and, for signedness and byte
 * order, in the enclosing structure. Setters check their input, announce the change before and
 * after storing it, and fit lengths and mask widths to the type in effect. Reading goes in two
 * steps: the settings in effect are collected into a plain record, then the bits at a position are
 * decoded with that record.
 */
#include "elementnumber.h"

#include "byteorder.h"
#include "structure.h"
#include "structuremapper.h"

#include <string.h>

#include <algorithm>
#include <type_traits>

static const char TRACE_MODULE[] = "Ostravel-It/c/elementnumber";

// Accepts null, so callers can test a parent or an argument without a check of their own.
static bool IsNumber(STRUCTURE_ELEMENT *element) { return element && element->data.type == ELEMENT_NUMBER; }

// The parent when it is a number element too; the chain ends otherwise.
static STRUCTURE_ELEMENT *NumberParent(STRUCTURE_ELEMENT *element)
{
    return IsNumber(element->parent) ? element->parent : nullptr;
}

// The array stores raw memory that is viewed as mask handles here. Fetch the pointer again after
// the array has grown, as growing may move the items.
static HMASK *MaskItems(const ELEMENT_NUMBER_DATA *number) { return (HMASK *)number->masks.data; }

// Both handles are null afterwards, so releasing the same length twice does no harm. A failed
// destroy is reported but does not stop the release; number, unit and own flag keep their values.
static void ReleaseLength(LENGTH_DATA *length)
{
    if (length->expression && StringDestroy(length->expression) != RC_SUCCESS)
        REPORT_DESTROY("number length text", "StringDestroy");
    length->expression = nullptr;
    if (length->parsed && ExpEvalDestroy(length->parsed) != RC_SUCCESS)
        REPORT_DESTROY("number length expression", "ExpEvalDestroy");
    length->parsed = nullptr;
}

// ---------------------------------------------------------------- settings in effect

// Signedness and endianness end in the enclosing structure's default.
static SIGNED_TYPE SignedInEffect(STRUCTURE_ELEMENT *element)
{
    // This is also what ends the lookup for a missing element: 0 stands for no signedness at all,
    // while an existing element without any setting gets 1 at the end.
    if (!element) return (SIGNED_TYPE)0;
    // An own value ends the search even when it is 0. Byte order below differs here: an own 0 does
    // not count there and the search goes on.
    if (element->data.number.signedOwn) return element->data.number.signedness;
    // Only the topmost number of the chain asks its structure for a default. A child in another
    // structure than its base thus follows the base's structure, not its own.
    if (STRUCTURE_ELEMENT *parent = NumberParent(element)) return SignedInEffect(parent);
    SIGNED_TYPE structureDefault = (SIGNED_TYPE)0;
    if (element->enclosingStructure) StructureQueryDefaultSigned(element->enclosingStructure, &structureDefault);
    return structureDefault ? structureDefault : (SIGNED_TYPE)1;
}

// Same walk as for signedness, with big endian as the last resort. Example: a child without an own
// order, under a parent set to little endian, answers little whatever the structure default says.
static ENDIAN_TYPE EndiannessInEffect(STRUCTURE_ELEMENT *element)
{
    if (!element) return ENDIAN_TYPE_UNDEFINED;
    if (element->data.number.endiannessOwn && element->data.number.endianness != 0)
        return element->data.number.endianness;
    if (STRUCTURE_ELEMENT *parent = NumberParent(element)) return EndiannessInEffect(parent);
    ENDIAN_TYPE structureDefault = ENDIAN_TYPE_UNDEFINED;
    if (element->enclosingStructure) StructureQueryDefaultEndianness(element->enclosingStructure, &structureDefault);
    return structureDefault ? structureDefault : ENDIAN_TYPE_BIG;
}

// Display, number type and bit alignment: own, else the parent's, else 0.
template <typename T>
static T PlainInEffect(STRUCTURE_ELEMENT *element, T ELEMENT_NUMBER_DATA::*field, bool ELEMENT_NUMBER_DATA::*own)
{
    // The flag decides, not the value: an own 0 on the child hides a nonzero setting of the
    // parent. A null element skips the loop and gives 0, which the derived setters rely on when
    // there is no number parent.
    for (; element; element = NumberParent(element))
        if (element->data.number.*own) return element->data.number.*field;
    return (T)0;
}

static NUMBER_DISPLAY_TYPE DisplayInEffect(STRUCTURE_ELEMENT *element)
{
    return PlainInEffect(element, &ELEMENT_NUMBER_DATA::display, &ELEMENT_NUMBER_DATA::displayOwn);
}

static NUMBER_TYPE TypeInEffect(STRUCTURE_ELEMENT *element)
{
    return PlainInEffect(element, &ELEMENT_NUMBER_DATA::numberType, &ELEMENT_NUMBER_DATA::numberTypeOwn);
}

static BYTE_ALIGNMENT AlignmentInEffect(STRUCTURE_ELEMENT *element)
{
    return PlainInEffect(element, &ELEMENT_NUMBER_DATA::alignment, &ELEMENT_NUMBER_DATA::alignmentOwn);
}

// Body of the simple queries. It uses the caller's parameters named element and out and returns
// from the calling function. A null element or one of another kind is answered with 0 and success,
// not with an error. The reference has to be stripped because decltype of *out is a reference
// type, which the 0 could not be cast to.
#define ANSWER(expr)                                          \
    do {                                                      \
        if (!out) RC_FAIL(RC_INVALID_PARAMETER);                 \
        *out = IsNumber(element) ? (expr) : (std::remove_reference<decltype(*out)>::type)0; \
        return RC_SUCCESS;                                    \
    } while (0)

RC StructureElementNumberQuerySigned(STRUCTURE_ELEMENT *element, SIGNED_TYPE *out) { ANSWER(SignedInEffect(element)); }
// Written out instead of using the macro because the answer for a null element or one of another
// kind is VALUE_NONE. The type comes from signedness alone, so a float number still gets an
// integer type here.
RC StructureElementNumberQueryIntegerType(STRUCTURE_ELEMENT *element, VALUE_TYPE *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = IsNumber(element) ? StructureElementTypeQueryValueType(ELEMENT_NUMBER, SignedInEffect(element)) : VALUE_NONE;
    return RC_SUCCESS;
}
// Turns a minimum or maximum into a value of the number's type. The integer type is passed along
// for floats as well, beside the float target type. For an element that is no number the limit is
// copied unchanged.
RC StructureElementNumberCreateLimit(STRUCTURE_ELEMENT *element, bool minimum, HVALUE limit, HVALUE *out)
{
    if (!limit || !out) RC_FAIL(RC_INVALID_PARAMETER);
    if (!IsNumber(element)) return ValueCreateCopy(out, limit);
    const VALUE_TYPE integers = StructureElementTypeQueryValueType(ELEMENT_NUMBER, SignedInEffect(element));
    const VALUE_TYPE type = TypeInEffect(element) == NUMBER_FLOAT ? VALUE_NUMBER_FLOAT : integers;
    return ValueCreateLimitAs(out, limit, minimum ? VALUE_MATCH_MINIMUM : VALUE_MATCH_MAXIMUM, integers, type);
}
RC StructureElementNumberQueryEndianess(STRUCTURE_ELEMENT *element, ENDIAN_TYPE *out)
{
    ANSWER(EndiannessInEffect(element));
}
RC StructureElementNumberQueryDisplay(STRUCTURE_ELEMENT *element, NUMBER_DISPLAY_TYPE *out)
{
    ANSWER(DisplayInEffect(element));
}
RC StructureElementNumberQueryType(STRUCTURE_ELEMENT *element, NUMBER_TYPE *out) { ANSWER(TypeInEffect(element)); }
RC StructureElementNumberQueryByteAlignment(STRUCTURE_ELEMENT *element, BYTE_ALIGNMENT *out)
{
    ANSWER(AlignmentInEffect(element));
}

// Finds the nearest expression, starting with the element itself. What comes back is the handle
// the owning element stores, not a copy, so it ends when that element's expression is replaced or
// cleared. Null with success means nobody in the chain has one.
RC StructureElementNumberQueryValueExpression(STRUCTURE_ELEMENT *element, HEXPEVAL *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    for (; element && IsNumber(element); element = NumberParent(element)) {
        if (element->data.number.valueExpression) {
            *out = element->data.number.valueExpression;
            break;
        }
    }
    return RC_SUCCESS;
}

// Signedness, endianness and alignment: derived whenever the own flag is clear.
static RC AnswerDerived(STRUCTURE_ELEMENT *element, bool own, bool *out)
{
    // The parent plays no part: a root element without an own signedness counts as derived, since
    // the structure default still stands behind it.
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !own;
    return RC_SUCCESS;
}

// Display, type and value expression: derived only with a parent.
static RC AnswerDerivedWithParent(STRUCTURE_ELEMENT *element, bool own, bool *out)
{
    // A parent of any kind is enough here, whereas the lookup of the value follows number parents
    // only. A root element without an own display answers false, as there is nothing to derive
    // from.
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !own && element->parent != nullptr;
    return RC_SUCCESS;
}

// The null test in the argument keeps the flag from being read through a null element before the
// helper can reject it. The other queries of this group do the same.
RC StructureElementNumberQuerySignedDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    return AnswerDerived(element, element && element->data.number.signedOwn, out);
}
RC StructureElementNumberQueryEndianessDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    return AnswerDerived(element, element && element->data.number.endiannessOwn, out);
}
RC StructureElementNumberQueryByteAlignmentDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    return AnswerDerived(element, element && element->data.number.alignmentOwn, out);
}
RC StructureElementNumberQueryDisplayDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    return AnswerDerivedWithParent(element, element && element->data.number.displayOwn, out);
}
RC StructureElementNumberQueryTypeDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    return AnswerDerivedWithParent(element, element && element->data.number.numberTypeOwn, out);
}
// The expression has no own flag; a stored handle takes its place.
RC StructureElementNumberQueryValueExpressionDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    return AnswerDerivedWithParent(element, element && element->data.number.valueExpression, out);
}

// ---------------------------------------------------------------- setters

// Own value: unchanged returns at once; a stored 0 is replaced silently.
// With settle, a setting the number's values are read by (its type, its
// signedness): the number and the elements that inherit it settle to it.
template <typename T>
static RC SetOwn(STRUCTURE_ELEMENT *element, T *field, bool *own, T value, STRUCTURE_ELEMENT_CHANGE code,
                 bool settle = false)
{
    // Both must match: a stored value whose flag is clear still has to be made own, even when the
    // new value is equal.
    if (*own && *field == value) return RC_SUCCESS;
    // Nothing is announced on this path, so a first setting during initialisation stays quiet. The
    // derived setters also count on it: they call a setter inside their own announcement, with a
    // stored 0, and must not cause a second one.
    if (*field == (T)0) {
        *field = value;
        *own = true;
        return settle ? StructureElementSettleInheriting(element) : RC_SUCCESS;
    }
    // Announced while the old value is still in place. When this fails, neither value nor flag has
    // been touched.
    RC rc = StructureElementNotifyChangeBefore(element, code);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    *field = value;
    *own = true;
    // Settling comes before the closing announcement, so that listeners find the inheriting
    // elements already adjusted to the new value.
    if (settle && (rc = StructureElementSettleInheriting(element)) != RC_SUCCESS) RC_FAIL(rc);
    rc = StructureElementNotifyChangeAfter(element, code);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementNumberSetSigned(STRUCTURE_ELEMENT *element, SIGNED_TYPE signedness)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // The value is compared as an integer because callers may cast any number into the enum. 0 is
    // accepted and becomes an own 0, which ends the lookup.
    if ((int)signedness < SIGNED_TYPE_NONE || (int)signedness > SIGNED_TYPE_SIGNED) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    // Settles the inheriting elements because signedness decides which integer type the number's
    // values have.
    return SetOwn(element, &number->signedness, &number->signedOwn, signedness, STRUCTURE_ELEMENT_CHANGE_SIGNED,
                  true);
}

RC StructureElementNumberSetEndianess(STRUCTURE_ELEMENT *element, ENDIAN_TYPE endianness)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // An unknown byte order has no word in the file.
    if ((int)endianness < ENDIAN_TYPE_UNDEFINED || (int)endianness > ENDIAN_TYPE_DYNAMIC ||
        endianness == ENDIAN_TYPE_UNKNOWN)
        RC_FAIL(RC_INVALID_PARAMETER);
    // None: the number follows its base element and structure, as a number
    // without an own byte order does; the file writes it so.
    if (endianness == ENDIAN_TYPE_UNDEFINED) return StructureElementNumberSetEndianessDerived(element, true);
    // Here the order is a real one, so it can be stored as own. The undefined case has already
    // gone to the derived setter, which only clears the flag and does not come back here.
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    return SetOwn(element, &number->endianness, &number->endiannessOwn, endianness,
                  STRUCTURE_ELEMENT_CHANGE_ENDIANESS);
}

RC StructureElementNumberSetDisplay(STRUCTURE_ELEMENT *element, NUMBER_DISPLAY_TYPE display)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // 0: not set, as a copy of an element without its own display hands it on.
    if ((int)display < 0 || (int)display > NUMBER_DISPLAY_BINARY) RC_FAIL(RC_INVALID_PARAMETER);
    // The range is checked first, so a bad display on an element of another kind is reported as a
    // bad parameter and only a valid one as a wrong context.
    if (!IsNumber(element)) RC_FAIL(RC_INVALID_CONTEXT);
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    return SetOwn(element, &number->display, &number->displayOwn, display, STRUCTURE_ELEMENT_CHANGE_DISPLAY);
}

RC StructureElementNumberSetByteAlignment(STRUCTURE_ELEMENT *element, BYTE_ALIGNMENT alignment)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // The not-set value is allowed, as for display, and then stands as an own 0 that hides the
    // parent's alignment.
    if ((int)alignment < BYTE_ALIGNMENT_NOT_SET || (int)alignment > BYTE_ALIGNMENT_RIGHT) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    // The grammar editor listens for the signedness code on this setting.
    return SetOwn(element, &number->alignment, &number->alignmentOwn, alignment, STRUCTURE_ELEMENT_CHANGE_SIGNED);
}

// Saturated: a length of 2^60 bytes or more must not wrap.
static int64 LengthInBits(int64 number, LENGTH_UNIT unit)
{
    // Example: 3 bytes give 24 bits. 2^60 bytes would be 2^63 bits, one more than int64 holds, and
    // give INT64_MAX; a large negative count gives INT64_MIN. A unit that is neither bits nor
    // bytes gives 0.
    int64 bits = 0;
    if (unit == LENGTH_UNIT_BITS) return number;
    if (unit != LENGTH_UNIT_BYTES) return 0;
    if (__builtin_mul_overflow(number, (int64)8, &bits)) return number < 0 ? INT64_MIN : INT64_MAX;
    return bits;
}

// The bit width given to the fixed values of masks: 8 for a computed
// length, else the length in bits within 0..64 (a number holds 64 bits at
// most; a hostile length must not reach the values as a wrapped width).
static int32 MaskBitWidth(const ELEMENT_NUMBER_DATA *number)
{
    // The stored number says nothing about a computed length, so it is not looked at. Otherwise 2
    // bytes give 16, and 9 bytes give 72 and are cut to 64.
    if (number->length.expression) return 8;
    int64 bits = LengthInBits(number->length.number, number->length.unit);
    return bits < 0 ? 0 : bits > 64 ? 64 : (int32)bits;
}

RC StructureElementNumberSetType(STRUCTURE_ELEMENT *element, NUMBER_TYPE type)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // A type the file has no word for would be lost at the save.
    if (type != NUMBER_TYPE_NOT_SET && type != NUMBER_INTEGER && type != NUMBER_FLOAT) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    if (number->numberTypeOwn && number->numberType == type) return RC_SUCCESS;
    // The length is raised before the type changes. SetLength still fits to the old type at this
    // point, and 32 bits is within range for integers and floats alike, so it is stored as given.
    if (type == NUMBER_FLOAT) {
        int64 length = 0;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        RC rc = StructureElementNumberQueryLength(element, &length, nullptr, nullptr, &unit);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        // Everything up to 31 bits goes to 32, so a 1-byte integer turns into a 32-bit float, and
        // 16 bits are widened as well. A length of 40 bits passes here and is left to the settling
        // that follows the type change.
        if (LengthInBits(length, unit) <= 31) {
            rc = StructureElementNumberSetLength(element, 32, nullptr, LENGTH_UNIT_BITS);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
    }
    // With settling, as the type decides both the values and the allowed lengths of this number
    // and of those inheriting from it.
    return SetOwn(element, &number->numberType, &number->numberTypeOwn, type, STRUCTURE_ELEMENT_CHANGE_NUMBER_TYPE,
                  true);
}

// Derived setters of settings whose inherited value ends in 0 (or, for
// signedness, in the structure default). A setting made own keeps the value
// in effect when nothing was stored; a stored value counts again. With
// announceOwn every switch is announced, also where the value in effect stays:
// the own value is what the grammar file holds.
template <typename T, typename InEffect, typename Inherited, typename Setter>
static RC SetDerived(STRUCTURE_ELEMENT *element, T *field, bool *own, bool derived, STRUCTURE_ELEMENT_CHANGE code,
                     InEffect inEffect, Inherited inherited, Setter setter, bool announceOwn = true,
                     bool settle = false)
{
    // Own and derived are opposites, so this is the case where the wanted state already holds. No
    // announcement is made and the stored value stays.
    if (*own == !derived) return RC_SUCCESS;
    // The quiet variant flips the flag on trial and compares the value in effect. If it stays the
    // same, the flip is kept and nothing is announced. Example: own little endian below a little
    // endian parent, switched to derived. Making a stored 0 own is left out of the trial and goes
    // on to the announcement.
    if (!announceOwn && (derived || *field != (T)0)) {
        T before = inEffect(element);
        bool wasOwn = *own;
        *own = !derived;
        T after = inEffect(element);
        if (before == after) return RC_SUCCESS;
        *own = wasOwn;
    }
    // The flag has been put back by now, so listeners called before the change see the old state.
    RC rc = StructureElementNotifyChangeBefore(element, code);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // Switching to derived only clears the flag and leaves the value stored. That is why a later
    // switch back to own finds it again instead of taking over the inherited one.
    if (derived || *field != (T)0) {
        *own = !derived;
        // Needed on this branch only. On the other one the setter is called, and it settles by
        // itself where the setting requires it.
        if (settle && (rc = StructureElementSettleInheriting(element)) != RC_SUCCESS) RC_FAIL(rc);
    } else {
        // The stored 0 is replaced silently, inside this announcement.
        rc = setter(element, inherited(element));
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    rc = StructureElementNotifyChangeAfter(element, code);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Starts one step above the element, ignoring its own flag, and ends in the same defaults as
// SignedInEffect. It supplies the value that an element without a stored one takes over when it is
// made own. The element must not be null.
static SIGNED_TYPE InheritedSigned(STRUCTURE_ELEMENT *element)
{
    if (STRUCTURE_ELEMENT *parent = NumberParent(element)) return SignedInEffect(parent);
    SIGNED_TYPE structureDefault = (SIGNED_TYPE)0;
    if (element->enclosingStructure) StructureQueryDefaultSigned(element->enclosingStructure, &structureDefault);
    return structureDefault ? structureDefault : (SIGNED_TYPE)1;
}

// Its result is what the byte order setter receives. Through the big endian fallback it does not
// come out as undefined, which that setter would take as a request to derive again.
static ENDIAN_TYPE InheritedEndianness(STRUCTURE_ELEMENT *element)
{
    if (STRUCTURE_ELEMENT *parent = NumberParent(element)) return EndiannessInEffect(parent);
    ENDIAN_TYPE structureDefault = ENDIAN_TYPE_UNDEFINED;
    if (element->enclosingStructure) StructureQueryDefaultEndianness(element->enclosingStructure, &structureDefault);
    return structureDefault ? structureDefault : ENDIAN_TYPE_BIG;
}

RC StructureElementNumberSetSignedDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    // Every switch is announced and settles the inheriting elements. Example: no stored value and
    // a parent that is set to signed; making the setting own stores signed, so the value in effect
    // stays the same.
    return SetDerived(element, &number->signedness, &number->signedOwn, derived,
                      STRUCTURE_ELEMENT_CHANGE_SIGNED_DERIVED, SignedInEffect, InheritedSigned,
                      StructureElementNumberSetSigned, true, true);
}

RC StructureElementNumberSetDisplayDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    // Without a number parent the inherited display is 0. The setter accepts that and makes the 0
    // own, so the switch succeeds for a root element too.
    return SetDerived(
        element, &number->display, &number->displayOwn, derived, STRUCTURE_ELEMENT_CHANGE_DISPLAY_DERIVED,
        DisplayInEffect, [](STRUCTURE_ELEMENT *e) { return DisplayInEffect(NumberParent(e)); },
        StructureElementNumberSetDisplay);
}

RC StructureElementNumberSetTypeDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    // Making a float type own this way runs the full type setter, so a length up to 31 bits is
    // raised to 32 in the course of it.
    return SetDerived(
        element, &number->numberType, &number->numberTypeOwn, derived, STRUCTURE_ELEMENT_CHANGE_NUMBER_TYPE_DERIVED,
        TypeInEffect, [](STRUCTURE_ELEMENT *e) { return TypeInEffect(NumberParent(e)); },
        StructureElementNumberSetType, true, true);
}

RC StructureElementNumberSetByteAlignmentDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    // Announced only where the alignment in effect changes, or where a stored 0 is made own.
    return SetDerived(
        element, &number->alignment, &number->alignmentOwn, derived,
        STRUCTURE_ELEMENT_CHANGE_BYTE_ALIGNMENT_DERIVED, AlignmentInEffect,
        [](STRUCTURE_ELEMENT *e) { return AlignmentInEffect(NumberParent(e)); },
        StructureElementNumberSetByteAlignment, false);
}

RC StructureElementNumberSetEndianessDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    // Tested here as well as in the helper, because otherwise the outer announcement would go out
    // for a switch that changes nothing.
    if (number->endiannessOwn == !derived) return RC_SUCCESS;
    // Two codes are nested. The outer one reports each switch between own and derived; the inner
    // one, from the helper, reports the byte order itself and is left out when a switch of a
    // stored value keeps the order in effect. Example: own big endian under a big endian default,
    // set to derived, sends the outer code only; own little endian sends both.
    RC rc = StructureElementNotifyChangeBefore(element, STRUCTURE_ELEMENT_CHANGE_ENDIANESS_DERIVED);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = SetDerived(element, &number->endianness, &number->endiannessOwn, derived,
                    STRUCTURE_ELEMENT_CHANGE_ENDIANESS, EndiannessInEffect, InheritedEndianness,
                    StructureElementNumberSetEndianess, false);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    rc = StructureElementNotifyChangeAfter(element, STRUCTURE_ELEMENT_CHANGE_ENDIANESS_DERIVED);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementNumberSetValueExpression(STRUCTURE_ELEMENT *element, HSTRING text)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    RC rc = StructureElementNotifyChangeBefore(element, STRUCTURE_ELEMENT_CHANGE_VALUE_EXPRESSION);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // An empty text removes the own expression, after which the lookup finds the parent's again.
    if (StringIsEmpty(text)) {
        if (number->valueExpression && ExpEvalDestroy(number->valueExpression) != RC_SUCCESS)
            REPORT_DESTROY("number value expression", "ExpEvalDestroy");
        number->valueExpression = nullptr;
    } else {
        // The new expression is built and parsed on the side, and the old one is released only
        // once that has worked. On this path the element thus keeps a usable expression at every
        // moment.
        HEXPEVAL expression = nullptr;
        rc = StructureElementCreateExpression(element, &expression);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        // A text that does not parse is traced and dropped. The former expression stays in force,
        // the closing announcement is still sent, and the caller gets success, so the return code
        // does not tell whether the text was accepted.
        if (ExpEvalParse(expression, text) != RC_SUCCESS) {
            const char *utf8 = "";
            StringQueryUTF8String(text, &utf8);
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error parsing expression '%s'", utf8 ? utf8 : "");
            ExpEvalDestroy(expression);
        } else {
            if (number->valueExpression && ExpEvalDestroy(number->valueExpression) != RC_SUCCESS)
                REPORT_DESTROY("number value expression", "ExpEvalDestroy");
            number->valueExpression = expression;
        }
    }
    rc = StructureElementNotifyChangeAfter(element, STRUCTURE_ELEMENT_CHANGE_VALUE_EXPRESSION);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementNumberSetValueExpressionDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    // The handle itself is the flag: null means derived. Past this line, a request to derive is
    // certain to have an expression to destroy.
    if (derived == (number->valueExpression == nullptr)) return RC_SUCCESS;
    RC rc = StructureElementNotifyChangeBefore(element, STRUCTURE_ELEMENT_CHANGE_VALUE_EXPRESSION_DERIVED);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (derived) {
        if (ExpEvalDestroy(number->valueExpression) != RC_SUCCESS)
            REPORT_DESTROY("number value expression", "ExpEvalDestroy");
        number->valueExpression = nullptr;
    }
    rc = StructureElementNotifyChangeAfter(element, STRUCTURE_ELEMENT_CHANGE_VALUE_EXPRESSION_DERIVED);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- length

uint32 StructureElementNumberFitLength(int64 number, NUMBER_TYPE type, LENGTH_UNIT unit)
{
    // The result lies in 1 to 64 bits or 1 to 8 bytes; a unit other than bits is handled as bytes.
    // An integer keeps any length in that range, so 24 bits stay 24. A float goes up to the next
    // width: 3 bytes become 4, 17 bits become 32, 5 bytes become 8.
    bool isFloat = type == NUMBER_FLOAT;
    // A length below 1 is 1, which a float widens to its smallest width as it
    // would the number 1: a grammar file holds the fitted length, which must
    // read back as itself.
    if (number <= 0) number = 1;
    if (unit == LENGTH_UNIT_BITS) {
        if (number > 64) return 64;
        if (isFloat) return number <= 16 ? 16 : number <= 32 ? 32 : 64;
        return (uint32)number;
    }
    if (number > 8) return 8;
    if (isFloat) return number <= 2 ? 2 : number <= 4 ? 4 : 8;
    return (uint32)number;
}

// Gives the fixed values of all own masks the current width of the number, to be called after the
// length has changed. For a computed length there is no width to pass on, so the masks keep the
// one they have. The first failure stops the loop, with the masks before it already adjusted.
static RC FitMaskWidths(STRUCTURE_ELEMENT *element)
{
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    if (number->length.expression) return RC_SUCCESS;
    const int32 bits = MaskBitWidth(number);
    for (uint64 i = 0; i < number->masks.count; i++) {
        RC rc = MaskSetFixedValuesBitLength(MaskItems(number)[i], bits);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC StructureElementNumberSetLength(STRUCTURE_ELEMENT *element, int64 number, HSTRING expression, LENGTH_UNIT unit)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // Fitted to the type in effect, which a float inherits too: the file
    // writes a float's length as its float width.
    NUMBER_TYPE ownType = TypeInEffect(element);
    // The number is fitted even when an expression is given. What is finally stored is looked up
    // again below, since the expression may have been turned into a plain number on the way.
    RC rc = StructureElementSetLengthAsGiven(element, StructureElementNumberFitLength(number, ownType, unit),
                                             expression, unit);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // A text without variables is a number by now ("0" the unlimited length):
    // it is fitted as a number is, or the grammar file would hold a length
    // ("remaining") that reads back as another.
    const LENGTH_DATA &length = element->data.number.length;
    // An expression was passed in but none is held, which is how a constant text shows. Example
    // for bytes: a text of 12 is held as the number 12 and then stored again as 8.
    if (expression && !length.expression) {
        const uint32 fitted = StructureElementNumberFitLength(length.number, ownType, length.unit);
        if ((int64)fitted != length.number) {
            rc = StructureElementSetLengthAsGiven(element, fitted, nullptr, length.unit);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
    }
    // Last, because the width of the masks is worked out from the length that is stored in the
    // end.
    return FitMaskWidths(element);
}

RC StructureElementNumberSettleLength(STRUCTURE_ELEMENT *element)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // Settling may reach elements of any kind, and for others than numbers there is nothing to
    // fit.
    if (!IsNumber(element)) return RC_SUCCESS;
    LENGTH_DATA &length = element->data.number.length;
    // An inherited length belongs to the parent and a computed one has no fixed number, so both
    // are left alone.
    if (!length.own || length.expression) return RC_SUCCESS;
    const uint32 fitted = StructureElementNumberFitLength(length.number, TypeInEffect(element), length.unit);
    if ((int64)fitted == length.number) return RC_SUCCESS;
    // Written straight into the data without an announcement, as a consequence of another change.
    // Example: an own length of 3 bytes whose type in effect has become float ends as 4 bytes, and
    // the masks follow to 32 bits.
    length.number = fitted;
    return FitMaskWidths(element);
}

RC StructureElementNumberSetLengthUnit(STRUCTURE_ELEMENT *element, LENGTH_UNIT unit)
{
    return StructureElementSetLengthUnit(element, unit);
}

RC StructureElementNumberSetLengthDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    return StructureElementSetLengthDerived(element, derived);
}

RC StructureElementNumberQueryLength(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *expression,
                                     HEXPEVAL *parsed, LENGTH_UNIT *unit)
{
    RC rc = StructureElementQueryLength(element, number, expression, unit);
    // The parsed expression is fetched only on request, so callers that need number and unit alone
    // can pass null for it.
    if (rc == RC_SUCCESS && parsed) rc = StructureElementQueryLengthExpression(element, parsed);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementNumberQueryLengthInEffect(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *expression,
                                             HEXPEVAL *parsed, LENGTH_UNIT *unit)
{
    // Read into locals first because the decision below needs text, length and unit even where the
    // caller passed null for them.
    int64 length = 0;
    HSTRING text = nullptr;
    LENGTH_UNIT lengthUnit = LENGTH_UNIT_BYTES;
    RC rc = StructureElementNumberQueryLength(element, &length, &text, parsed, &lengthUnit);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // A derived element's own length may have been set before it took its
    // base's float type, which the length setter would have widened.
    const int64 bits = LengthInBits(length, lengthUnit);
    // Only the answer is widened; the element keeps what it stores. Example: 24 bits inherited as
    // a float are answered as 32, and 3 bytes as 4. Computed lengths, lengths of 0 or less and
    // those of 64 bits or more pass unchanged and are dealt with when the number is read.
    if (!text && TypeInEffect(element) == NUMBER_FLOAT && bits > 0 && bits < 64 && bits != 16 && bits != 32)
        length = StructureElementNumberFitLength(length, NUMBER_FLOAT, lengthUnit);
    // The outputs are written after all queries have succeeded and each of them is optional.
    if (number) *number = length;
    if (expression) *expression = text;
    if (unit) *unit = lengthUnit;
    return RC_SUCCESS;
}

RC StructureElementNumberQueryLengthUnit(STRUCTURE_ELEMENT *element, LENGTH_UNIT *unit)
{
    return StructureElementQueryLengthUnit(element, unit);
}

RC StructureElementNumberQueryLengthDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    return StructureElementQueryLengthDerived(element, out);
}

// ---------------------------------------------------------------- masks

RC StructureElementNumberAddMask(STRUCTURE_ELEMENT *element, HMASK mask)
{
    if (!element || !mask) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    RC rc = StructureElementNotifyChangeBefore(element, STRUCTURE_ELEMENT_CHANGE_MASKS);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // An item size of 0 marks an array that has not been set up yet.
    if (!number->masks.elementSize) DynamicArrayInit(&number->masks, sizeof(HMASK));
    // Room is made before the reference is taken, so running out of memory leaves no reference to
    // give back.
    if (DynamicArrayEnsure(&number->masks, number->masks.count + 1) != RC_SUCCESS) RC_FAIL(RC_OUT_OF_MEMORY);
    // The list holds a reference of its own. The caller keeps the one it passed in and remains
    // responsible for it.
    HMASK held = nullptr;
    if ((rc = MaskCreateReference(&held, mask)) != RC_SUCCESS) RC_FAIL(rc);
    const int32 bits = MaskBitWidth(number);
    // If the width cannot be set, the new reference is dropped and the list is as before, because
    // the count only goes up after this step.
    if ((rc = MaskSetFixedValuesBitLength(held, bits)) != RC_SUCCESS) {
        MaskDestroy(held);
        RC_FAIL(rc);
    }
    MaskItems(number)[number->masks.count++] = held;
    rc = StructureElementNotifyChangeAfter(element, STRUCTURE_ELEMENT_CHANGE_MASKS);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementNumberDeleteMaskAtIndex(STRUCTURE_ELEMENT *element, int32 index)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    // The index counts in the element's own list. An index obtained from the query functions may
    // belong to a parent's list and does not fit here in that case.
    if (index < 0 || (uint64)index >= number->masks.count) RC_FAIL(RC_OUT_OF_RANGE);
    RC rc = StructureElementNotifyChangeBefore(element, STRUCTURE_ELEMENT_CHANGE_MASKS);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    HMASK mask = MaskItems(number)[index];
    // Other references may keep the mask alive after it leaves this list, so its user data is
    // detached first.
    MaskSetUserData(mask, nullptr, nullptr);
    if (MaskDestroy(mask) != RC_SUCCESS) REPORT_DESTROY("number mask", "MaskDestroy");
    // The ranges overlap, which memmove allows. Example: 4 masks and index 1 move 2 handles down;
    // for the last index the size is 0 and nothing moves.
    memmove(&MaskItems(number)[index], &MaskItems(number)[index + 1],
            (number->masks.count - index - 1) * sizeof(HMASK));
    number->masks.count--;
    rc = StructureElementNotifyChangeAfter(element, STRUCTURE_ELEMENT_CHANGE_MASKS);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementNumberReplaceMask(STRUCTURE_ELEMENT *element, HMASK oldMask, HMASK newMask)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // A missing old mask means adding, a missing new one means deleting. With both missing the
    // call ends in the add function, which rejects the null mask.
    if (!oldMask) return StructureElementNumberAddMask(element, newMask);
    ELEMENT_NUMBER_DATA *number = &element->data.number;
    if (!number->masks.elementSize) {
        DynamicArrayInit(&number->masks, sizeof(HMASK));
        // Removing a mask from a list that does not exist yet counts as done, while replacing one
        // there is an error. The end of the function treats a mask that is not found in the same
        // way.
        if (!newMask) return RC_SUCCESS;
        RC_FAIL(RC_NOT_FOUND);
    }
    for (uint64 i = 0; i < number->masks.count; i++) {
        // Handles are compared, not contents: an equal mask under another handle does not match.
        // Only the first hit is replaced, and its position in the list is kept.
        if (MaskItems(number)[i] != oldMask) continue;
        if (!newMask) return StructureElementNumberDeleteMaskAtIndex(element, (int32)i);
        HMASK held = nullptr;
        RC rc = MaskCreateReference(&held, newMask);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        // The new reference exists before the old one is released. If the release fails, the new
        // one is given back and the list still holds the old handle.
        if ((rc = MaskDestroy(oldMask)) != RC_SUCCESS) {
            MaskDestroy(held);
            RC_FAIL(rc);
        }
        // The old handle is no longer valid for this list, so the slot is empty while listeners
        // run. Code called from the announcement has to expect a null entry here.
        MaskItems(number)[i] = nullptr;
        if ((rc = StructureElementNotifyChangeBefore(element, STRUCTURE_ELEMENT_CHANGE_MASKS)) != RC_SUCCESS) {
            // The old mask is already released and cannot return, so the new one fills the slot
            // even though the call fails. Otherwise a null handle would stay in the list.
            MaskItems(number)[i] = held;
            RC_FAIL(rc);
        }
        MaskItems(number)[i] = held;
        rc = StructureElementNotifyChangeAfter(element, STRUCTURE_ELEMENT_CHANGE_MASKS);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        return RC_SUCCESS;
    }
    if (!newMask) return RC_SUCCESS;
    RC_FAIL(RC_NOT_FOUND);
}

// The list in effect: the own one when not empty, else the parent's.
static const ELEMENT_NUMBER_DATA *MasksInEffect(STRUCTURE_ELEMENT *element)
{
    // Lists are not merged: a single own mask hides all of the parent's. Deleting the last own
    // mask brings the inherited list back into effect.
    for (; element && IsNumber(element); element = NumberParent(element))
        if (element->data.number.masks.count) return &element->data.number;
    return nullptr;
}

RC StructureElementNumberQueryMaskCount(STRUCTURE_ELEMENT *element, int32 *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    // Counts the list that is in effect, which may be an ancestor's.
    // StructureElementNumberQueryMaskByIndex picks the same list, so count and index fit together.
    const ELEMENT_NUMBER_DATA *number = MasksInEffect(element);
    *out = number ? (int32)number->masks.count : 0;
    return RC_SUCCESS;
}

RC StructureElementNumberQueryMaskByIndex(STRUCTURE_ELEMENT *element, int32 index, HMASK *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    if (!element) return RC_NOT_FOUND;
    const ELEMENT_NUMBER_DATA *number = MasksInEffect(element);
    // No list in the whole chain is returned as a plain result instead of through RC_FAIL, and the
    // output is left untouched. An index beyond an existing list does count as a failure. The mask
    // handed out is the stored handle; no reference is added for the caller.
    if (!number) return RC_NOT_FOUND;
    // Scripts pass the index: check it rather than read beyond the list.
    if (index < 0 || (uint64)index >= number->masks.count) RC_FAIL(RC_OUT_OF_RANGE);
    *out = MaskItems(number)[index];
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- kind table row

RC StructureElementNumberInitData(STRUCTURE_ELEMENT_TYPE_DATA *data, STRUCTURE_ELEMENT *element, bool applyDefaults)
{
    ELEMENT_NUMBER_DATA *number = &data->number;
    // Must come before any mask is stored, since growing the array depends on the item size.
    if (!number->masks.elementSize) DynamicArrayInit(&number->masks, sizeof(HMASK));
    // No length is stored until one is set: a length made own later takes the
    // one in effect rather than a default it never had.
    number->length.unit = LENGTH_UNIT_BYTES;
    if (!applyDefaults) return RC_SUCCESS;
    // The defaults go through the setters and so land in the element's own data. Type comes before
    // length, because a length is fitted to the type in effect: the result is a decimal integer of
    // 1 byte.
    RC rc = StructureElementNumberSetType(element, NUMBER_INTEGER);
    if (rc == RC_SUCCESS) rc = StructureElementNumberSetDisplay(element, NUMBER_DISPLAY_DECIMAL);
    if (rc == RC_SUCCESS) rc = StructureElementNumberSetLength(element, 1, nullptr, LENGTH_UNIT_BYTES);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementNumberFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    ELEMENT_NUMBER_DATA *number = &data->number;
    // Releases the references this list holds. A failure is reported and the remaining masks are
    // still released, so the data ends up empty either way.
    for (uint64 i = 0; i < number->masks.count; i++)
        if (MaskDestroy(MaskItems(number)[i]) != RC_SUCCESS) REPORT_DESTROY("number mask", "MaskDestroy");
    DynamicArrayRelease(&number->masks);
    // Count and pointers are reset so that the emptied data does not lead to released masks or
    // expressions when it is looked at again.
    number->masks.count = 0;
    number->masks.capacity = 0;
    ReleaseLength(&number->length);
    if (number->valueExpression && ExpEvalDestroy(number->valueExpression) != RC_SUCCESS)
        REPORT_DESTROY("number value expression", "ExpEvalDestroy");
    number->valueExpression = nullptr;
    return RC_SUCCESS;
}

RC StructureElementNumberCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source)
{
    ELEMENT_NUMBER_DATA *to = &destination->number;
    const ELEMENT_NUMBER_DATA *from = &source->number;
    to->signedness = from->signedness;
    to->signedOwn = from->signedOwn;
    to->endianness = from->endianness;
    to->endiannessOwn = from->endiannessOwn;
    to->display = from->display;
    to->displayOwn = from->displayOwn;
    to->numberType = from->numberType;
    to->numberTypeOwn = from->numberTypeOwn;
    // The length owns its text and parsed expression, so it cannot be copied by plain assignment
    // like the settings above.
    RC rc = LengthDataCopy(&to->length, &from->length);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (!to->masks.elementSize) DynamicArrayInit(&to->masks, sizeof(HMASK));
    // Masks are copied, not shared, so later changes to one element's masks do not reach the
    // other. They are appended to whatever the destination already holds.
    for (uint64 i = 0; i < from->masks.count; i++) {
        if (DynamicArrayEnsure(&to->masks, to->masks.count + 1) != RC_SUCCESS) RC_FAIL(RC_OUT_OF_MEMORY);
        HMASK copy = nullptr;
        if ((rc = MaskCreateCopy(&copy, MaskItems(from)[i])) != RC_SUCCESS) RC_FAIL(rc);
        // The count rises with each finished copy. If a later one fails, the list covers exactly
        // the masks that exist and can be released as usual.
        MaskItems(to)[to->masks.count++] = copy;
    }
    return RC_SUCCESS;
}

int32 StructureElementNumberCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                        STRUCTURE_ELEMENT *)
{
    // Not symmetric: only what the left side sets as own is compared, and the right side's stored
    // value is taken without a look at its flag. A left side without own settings and masks
    // therefore equals any right side. The first difference decides, and its sign gives the order.
    const ELEMENT_NUMBER_DATA *left = &a->number, *right = &b->number;
    if (left->signedOwn && left->signedness != 0 && left->signedness != right->signedness)
        return (int32)left->signedness - (int32)right->signedness;
    if (left->length.own) {
        int32 order = LengthDataCompare(&left->length, &right->length);
        if (order) return order;
    }
    if (left->endiannessOwn && left->endianness != 0 && left->endianness != right->endianness)
        return (int32)left->endianness - (int32)right->endianness;
    // Decimal on the left is treated like no display at all, so it makes no difference whatever
    // the right side shows.
    if (left->displayOwn && left->display != NUMBER_DISPLAY_DECIMAL && left->display != right->display)
        return (int32)left->display - (int32)right->display;
    if (left->masks.count) {
        // A different count decides before any mask is looked at. With equal counts the masks are
        // compared pair by pair, so the same masks in another order are different.
        if (left->masks.count != right->masks.count) return (int32)left->masks.count - (int32)right->masks.count;
        for (uint64 i = 0; i < left->masks.count; i++)
            if (int order = MaskCompare(MaskItems(left)[i], MaskItems(right)[i])) return order;
    }
    return 0;
}

RC StructureElementNumberConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    if (data->type == ELEMENT_NUMBER) return RC_SUCCESS;
    STRUCTURE_ELEMENT_TYPE old = data->type;
    // Offsets and structure references share one data layout. Any other kind has no length to take
    // over.
    const LENGTH_DATA *length = old == ELEMENT_BINARY                                    ? &data->binary.length
                                : old == ELEMENT_STRING                                  ? &data->string.length
                                : (old == ELEMENT_OFFSET || old == ELEMENT_STRUCTURE_REF) ? &data->offset.length
                                                                                          : nullptr;
    // Everything worth keeping is copied out before the old data is freed; the length pointer must
    // not be used after that.
    int64 keptNumber = length ? length->number : 0;
    bool keptOwn = length && length->own;
    bool fromOffset = old == ELEMENT_OFFSET || old == ELEMENT_STRUCTURE_REF;
    NUMBER_DISPLAY_TYPE display = fromOffset ? data->offset.display : (NUMBER_DISPLAY_TYPE)0;
    bool displayOwn = fromOffset && data->offset.displayOwn;
    ENDIAN_TYPE endianness = fromOffset ? data->offset.endianness : ENDIAN_TYPE_UNDEFINED;
    bool endiannessOwn = fromOffset && data->offset.endiannessOwn;
    RC rc = StructureElementFreeTypeData(data);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    data->type = ELEMENT_NUMBER;
    if (keptOwn) {
        // Only the plain number is taken over and brought into 1 to 8 bytes: a string of 20
        // becomes a number of 8 bytes, a 0 becomes 1 and a 4 stays 4. A length that was not own is
        // not taken over.
        data->number.length.number = StructureElementNumberFitLength(keptNumber, NUMBER_INTEGER, LENGTH_UNIT_BYTES);
        data->number.length.own = true;
        data->number.length.unit = LENGTH_UNIT_BYTES;
    }
    if (fromOffset) {
        data->number.display = display;
        data->number.displayOwn = displayOwn;
        // Unlike the display, the byte order is written only when it was own, so that otherwise
        // the number follows its parent or structure.
        if (endiannessOwn) {
            data->number.endianness = endianness;
            data->number.endiannessOwn = true;
        }
    }
    return RC_SUCCESS;
}

RC StructureElementNumberQueryEditableData(const STRUCTURE_ELEMENT_TYPE_DATA *data, HLOGSRC, bool *editable)
{
    if (!data || !editable) RC_FAIL(RC_INVALID_PARAMETER);
    *editable = data->number.valueExpression == nullptr;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- read step

static const char *NameOf(STRUCTURE_ELEMENT *element)
{
    // For messages only. Any failure gives an empty text rather than null, since the result goes
    // straight into a %s.
    HSTRING name = nullptr;
    const char *text = nullptr;
    if (StructureElementQueryName(element, &name) != RC_SUCCESS || !name ||
        StringQueryUTF8String(name, &text) != RC_SUCCESS || !text)
        return "";
    return text;
}

// The read step: the bits at position as a value or, when held is given and
// the number is a whole-byte integer at a byte boundary, as the integer's bits
// in *held (of *heldType) with no value made.
static RC ReadSettings(STRUCTURE_ELEMENT *element, NUMBER_READ_SETTINGS *settings)
{
    *settings = NUMBER_READ_SETTINGS{0, nullptr, LENGTH_UNIT_BYTES, (NUMBER_TYPE)0, ENDIAN_TYPE_BIG, (SIGNED_TYPE)0,
                                     false, 0};
    // Collects all that a read needs from the element and its chain, so that the record can serve
    // many reads without walking the parents again.
    RC rc = StructureElementQueryDisabled(element, &settings->disabled);
    if (rc == RC_SUCCESS)
        rc = StructureElementNumberQueryLengthInEffect(element, &settings->length, nullptr, &settings->parsed,
                                                       &settings->unit);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    settings->type = TypeInEffect(element);
    settings->endianness = EndiannessInEffect(element);
    settings->signedness = SignedInEffect(element);
    // Marks numbers that can be read by the short way: constant length in bytes, no float, byte
    // order known beforehand. With a single byte the order has no effect, so a dynamic one is
    // allowed there. 0 means the general way, which also applies to 16 bits written in bits
    // instead of 2 bytes.
    if (!settings->parsed && settings->unit == LENGTH_UNIT_BYTES && settings->length >= 1 && settings->length <= 8 &&
        settings->type != NUMBER_FLOAT && (settings->length == 1 || settings->endianness != ENDIAN_TYPE_DYNAMIC))
        settings->directBytes = (uint8)settings->length;
    return RC_SUCCESS;
}

static RC ReadNumber(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, const NUMBER_READ_SETTINGS *settings,
                     off_t position, off_t available, HVALUE *value, uint64 *held, VALUE_TYPE *heldType,
                     long long *length, bool *failed, bool *present)
{
    // Return code and failed flag mean different things: an error code ends the mapping, while
    // failed with success says that this element does not fit the data and the caller may go on.
    // The held outputs and present are optional.
    if (!mapper || !element || !settings || !value || !length || !failed) RC_FAIL(RC_INVALID_PARAMETER);
    if (heldType) *heldType = VALUE_NONE;
    RC rc = RC_SUCCESS;
    const bool disabled = settings->disabled;
    int64 number = settings->length;
    const HEXPEVAL parsed = settings->parsed;
    const LENGTH_UNIT unit = settings->unit;
    const NUMBER_TYPE type = settings->type;
    if (parsed) {
        // The result is left in the mapper's shared value, so it is read out at once, before
        // another evaluation can overwrite it.
        if ((rc = StructureMapperEvaluateExpression(parsed, nullptr, nullptr, mapper, VALUE_NUMBER_SIGNED)) !=
                RC_SUCCESS ||
            (rc = ValueQueryNumberSigned(mapper->value, &number)) != RC_SUCCESS)
            RC_FAIL(rc);
    }
    // A hostile length (2^63 bytes) must not overflow into a small one.
    int64 bits = 0;
    // Any unit other than bytes is counted as bits. From here on length, position and available
    // space are all in bits.
    if (unit != LENGTH_UNIT_BYTES) bits = number;
    else if (__builtin_mul_overflow(number, (int64)8, &bits)) bits = number < 0 ? INT64_MIN : INT64_MAX;
    HLOGSRC log = mapper->logSource;
    LOG_POS where = {(int64)position, LOG_POS_BIT_OFFSET, 0, 0};
    // A float is 16, 32 or 64 bits: a written length is widened by the
    // settings (StructureElementNumberQueryLengthInEffect); a computed one
    // that is no float width fails this element below.
    if (bits > (int64)available) {
        // This comes before the cut to 64 bits, so a length of 100 bytes with 50 left fails
        // instead of being read as 8. The full wanted length is returned along with the failure.
        if (log &&
            (rc = LogSrcMessage(log, LOG_FLAG_HIGHLIGHT, &where, "NUM", 1, SEVERITY_WARNING,
                                "Failed to read number element '%s' - has length '%ld' but only '%ld' bits are "
                                "available",
                                NameOf(element), (long)bits, (long)available)) != RC_SUCCESS)
            RC_FAIL(rc);
        *value = nullptr;
        *length = bits;
        *failed = true;
        if (present) *present = !disabled;
        return RC_SUCCESS;
    }
    // An empty number is no failure: there is no value and nothing is consumed.
    if (bits == 0) {
        if (log && (rc = LogSrcMessage(log, 0, &where, "NUM", 1, SEVERITY_WARNING,
                                       "Skipped number element '%s' - has length 0", NameOf(element))) != RC_SUCCESS)
            RC_FAIL(rc);
        *value = nullptr;
        *length = 0;
        *failed = false;
        if (present) *present = !disabled;
        return RC_SUCCESS;
    }
    if ((uint64)bits > 64) {
        // A negative length counts as too long here; it is never consumed.
        if (bits < 0) {
            // Corrupt data: this element fails, the mapping goes on.
            if (log &&
                (rc = LogSrcMessage(log, LOG_FLAG_HIGHLIGHT, &where, "NUM", 1, SEVERITY_ERROR,
                                    "Negative length '%lld' of number element '%s'", (long long)number,
                                    NameOf(element))) != RC_SUCCESS)
                RC_FAIL(rc);
            *value = nullptr;
            *length = 0;
            *failed = true;
            if (present) *present = !disabled;
            return RC_SUCCESS;
        }
        if (log) {
            // The message gives the length in the unit it was written in. The number then consumes
            // just 64 bits: 10 bytes are read as the first 8, and the length returned is 64, not
            // 80.
            rc = unit != LENGTH_UNIT_BYTES
                     ? LogSrcMessage(log, 0, &where, "NUM", 1, SEVERITY_WARNING,
                                     "Reduced number element '%s' size to 64 bits - has '%lld'", NameOf(element),
                                     (long long)bits)
                     : LogSrcMessage(log, 0, &where, "NUM", 1, SEVERITY_WARNING,
                                     "Reduced number element '%s' size to 8 bytes - has '%lld'", NameOf(element),
                                     (long long)number);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
        bits = 64;
    }
    // Checked after the cut, so a float of 16 bytes is read as one of 64 bits. What fails here is,
    // for example, a computed length of 24 bits.
    if (type == NUMBER_FLOAT && bits != 16 && bits != 32 && bits != 64) {
        if (log && (rc = LogSrcMessage(log, LOG_FLAG_HIGHLIGHT, &where, "NUM", 1, SEVERITY_ERROR,
                                       "Failed to read float number element '%s' - has length '%lld' bits, not 16, "
                                       "32 or 64",
                                       NameOf(element), (long long)bits)) != RC_SUCCESS)
            RC_FAIL(rc);
        *value = nullptr;
        *length = bits;
        *failed = true;
        if (present) *present = !disabled;
        return RC_SUCCESS;
    }
    ENDIAN_TYPE endianness = ENDIAN_TYPE_BIG;
    // Up to 8 bits there are no bytes to order, so big endian stays and the mapper is not asked
    // for a dynamic order.
    if (bits > 8) {
        endianness = settings->endianness;
        if (endianness == ENDIAN_TYPE_DYNAMIC &&
            (rc = StructureMapperQueryCurrentEndianness(mapper, &endianness)) != RC_SUCCESS)
            RC_FAIL(rc);
    }
    const SIGNED_TYPE signedness = settings->signedness;
    const uint8 *bytes = nullptr;
    // The short way without a value object needs whole bytes on both sides: at bit position 24
    // with 16 bits it reads 2 bytes from byte 3. An unaligned number, or one of 12 bits, takes the
    // way through a value below even when the caller asked for a held number.
    if (held && heldType && type != NUMBER_FLOAT && bits % 8 == 0 && position % 8 == 0) {
        BYTEARRAYRANGE byteRange = {(BYTEARRAYPOS)(position / 8), (BYTEARRAYLENGTH)(bits / 8)};
        if ((rc = ByteViewAccess(mapper->byteView, &byteRange, &bytes)) != RC_SUCCESS) RC_FAIL(rc);
        // A signed number is kept as its 64-bit pattern, so -1 is held as all ones. The held type
        // tells the caller to read it back as signed; any signedness other than signed is read as
        // unsigned.
        if (signedness == SIGNED_TYPE_SIGNED) {
            int64 number = 0;
            rc = QuerySignedIntFromData(&number, bytes, (size_t)(bits / 8), endianness);
            *held = (uint64)number;
            *heldType = VALUE_NUMBER_SIGNED;
        } else {
            rc = QueryUnsignedIntFromData(held, bytes, (size_t)(bits / 8), endianness);
            *heldType = VALUE_NUMBER_UNSIGNED;
        }
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        *value = nullptr;
        *length = bits;
        *failed = false;
        if (present) *present = !disabled;
        return RC_SUCCESS;
    }
    // Here the range is given in bits, unlike the byte range above.
    BYTEARRAYRANGE range = {(BYTEARRAYPOS)position, (BYTEARRAYLENGTH)bits};
    // The side on which the bits are packed depends on the byte order, and the same order goes to
    // the conversion below. The two have to stay in step, or numbers with an incomplete byte would
    // be put together wrongly.
    rc = ByteViewAccessBits(mapper->byteView, &range,
                            endianness == ENDIAN_TYPE_LITTLE ? BYTEVIEW_BITS_LEFT : BYTEVIEW_BITS_RIGHT, &bytes,
                            nullptr);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    HVALUE result = nullptr;
    if ((rc = ValueCreate(&result)) != RC_SUCCESS) RC_FAIL(rc);
    rc = ValueSetNumberFromBits(result, bytes, (uint64)bits, type == NUMBER_FLOAT, endianness, signedness);
    // The width is stored with the value, as the value alone does not tell whether a 5 was read
    // from 8 or 32 bits.
    if (rc == RC_SUCCESS) rc = ValueSetNumberBitLength(result, (uint32)bits);
    // A half-built value is destroyed here and not handed out. On success the caller receives the
    // new value.
    if (rc != RC_SUCCESS) {
        ValueDestroy(result);
        RC_FAIL(rc);
    }
    *value = result;
    *length = bits;
    *failed = false;
    if (present) *present = !disabled;
    return RC_SUCCESS;
}

RC StructureElementNumberReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                   off_t available, HVALUE *value, long long *length, bool *failed, bool *present)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // The settings are collected anew for each call. Without held outputs the number comes back as
    // a value object whenever one could be read.
    NUMBER_READ_SETTINGS settings;
    RC rc = ReadSettings(element, &settings);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return ReadNumber(mapper, element, &settings, position, available, value, nullptr, nullptr, length, failed,
                      present);
}

RC StructureElementNumberReadHeld(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                  off_t available, HVALUE *value, uint64 *number, VALUE_TYPE *type, long long *length,
                                  bool *failed, bool *present)
{
    if (!element || !number || !type) RC_FAIL(RC_INVALID_PARAMETER);
    NUMBER_READ_SETTINGS settings;
    RC rc = ReadSettings(element, &settings);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // The caller looks at the type first: if it is not VALUE_NONE, the number is in the held
    // output and the value is null. Otherwise the value counts, and it may be null for an empty or
    // failed element.
    return ReadNumber(mapper, element, &settings, position, available, value, number, type, length, failed, present);
}

RC StructureElementNumberQueryReadSettings(STRUCTURE_ELEMENT *element, NUMBER_READ_SETTINGS *out)
{
    // The record is a snapshot. Once a setting of the element, of its parents or of the structure
    // changes, it has to be fetched again before the next read.
    if (!element || !out || !IsNumber(element)) RC_FAIL(RC_INVALID_PARAMETER);
    return ReadSettings(element, out);
}

RC StructureElementNumberReadHeldWith(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element,
                                      const NUMBER_READ_SETTINGS *settings, off_t position, off_t available,
                                      HVALUE *value, uint64 *number, VALUE_TYPE *type, long long *length, bool *failed,
                                      bool *present)
{
    // ReadNumber treats these two as optional, but the short way writes them without asking, so
    // they are required here.
    if (!number || !type) RC_FAIL(RC_INVALID_PARAMETER);
    // The common case first, as ReadNumber reads it: a constant length of 1
    // to 8 bytes that fits, a byte-aligned integer in a known byte order.
    if (mapper && element && settings && value && length && failed && settings->directBytes &&
        position % 8 == 0 && (int64)settings->directBytes * 8 <= (int64)available) {
        // Null arguments do not get this far; they fall through to ReadNumber, which rejects them.
        // The results below match its held path: null value, length in bits, not failed.
        RC rc = StructureElementNumberReadDirect(mapper->byteView, settings, position, number, type);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        *value = nullptr;
        *length = (long long)settings->directBytes * 8;
        *failed = false;
        if (present) *present = !settings->disabled;
        return RC_SUCCESS;
    }
    // Takes whatever the short way cannot: computed lengths, floats, lengths in bits, dynamic
    // order and unaligned positions. It also takes numbers that do not fit, such as 4 bytes with
    // 24 bits left, so that the warning is written in one place.
    return ReadNumber(mapper, element, settings, position, available, value, number, type, length, failed, present);
}
