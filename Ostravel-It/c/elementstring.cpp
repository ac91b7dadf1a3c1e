/*
 * Holds the settings of a string element and cuts its text out of the mapped bytes. Most settings
 * carry an own flag; where it is off, the queries climb through the string parents, and the
 * encoding can also come from the enclosing structure or end at Latin-1. Changes made through the
 * setters of type, encoding and delimiter are announced before and after. The read step gathers
 * the settings in effect, finds where the text starts and ends according to the length type, and
 * builds a string value from those bytes. Encoding names are pointers owned by a string factory,
 * so factory and name have to change together.
 */
#include "elementstring.h"

#include "byteorder.h"
#include "structure.h"
#include "structuremapper.h"

#include <string.h>

#include <algorithm>

static const char TRACE_MODULE[] = "Ostravel-It/c/elementstring";

// Accepts null, which lets the query loops end at the top of the chain without a check of their
// own.
static bool IsString(STRUCTURE_ELEMENT *element) { return element && element->data.type == ELEMENT_STRING; }

// A parent of another kind counts as none, so string settings are inherited through an unbroken
// run of string elements. The element itself must not be null.
static STRUCTURE_ELEMENT *StringParent(STRUCTURE_ELEMENT *element)
{
    return IsString(element->parent) ? element->parent : nullptr;
}

// Announces code around change(); a failing before-announcement stops it.
template <typename Change>
static RC Announced(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT_CHANGE code, Change change)
{
    RC rc = StructureElementNotifyChangeBefore(element, code);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // After a failing change the second announcement is left out, as nothing complete has
    // happened.
    if ((rc = change()) != RC_SUCCESS) RC_FAIL(rc);
    rc = StructureElementNotifyChangeAfter(element, code);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- settings

RC StructureElementStringQueryType(STRUCTURE_ELEMENT *element, STRING_LENGTH_TYPE *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = STRING_LENGTH_NOT_SET;
    // An own type of 0 does not end the walk; the search goes on at the parent as if nothing were
    // stored.
    for (; IsString(element); element = StringParent(element)) {
        if (element->data.string.lengthTypeOwn && element->data.string.lengthType != 0) {
            *out = element->data.string.lengthType;
            break;
        }
    }
    return RC_SUCCESS;
}

// Besides storing the type, choosing a fixed length makes sure the length in effect is one the
// read step can use.
RC StructureElementStringSetType(STRUCTURE_ELEMENT *element, STRING_LENGTH_TYPE type)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    RC rc = Announced(element, STRUCTURE_ELEMENT_CHANGE_STRING_LENGTH_TYPE, [&] {
        element->data.string.lengthType = type;
        element->data.string.lengthTypeOwn = true;
        return RC_SUCCESS;
    });
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (type != STRING_LENGTH_FIXED) return RC_SUCCESS;
    int64 number = 0;
    if ((rc = StructureElementQueryLength(element, &number, nullptr, nullptr)) != RC_SUCCESS) RC_FAIL(rc);
    // The read step skips a fixed string whose length is "actual", so such a length, own or
    // inherited, is replaced by an own one that takes all remaining bytes.
    if (number == STRING_LENGTH_ACTUAL) return StructureElementStringSetLength(element, UNLIMITED_LENGTH, nullptr);
    return RC_SUCCESS;
}

// Made own, the element takes its stored type again or, with none stored,
// the type in effect, so that it goes on mapping as it did; the switch is
// announced, since a save writes it.
RC StructureElementStringSetTypeDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    // The flag already says what is asked for, so nothing is announced.
    if (element->data.string.lengthTypeOwn == !derived) return RC_SUCCESS;
    // Read before the flag changes, while the element still takes the type from its parent. It is
    // stored only if the element has no type of its own from earlier.
    STRING_LENGTH_TYPE inEffect = STRING_LENGTH_NOT_SET;
    RC rc = StructureElementStringQueryType(element, &inEffect);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_STRING_LENGTH_TYPE, [&] {
        if (!derived && element->data.string.lengthType == STRING_LENGTH_NOT_SET)
            element->data.string.lengthType = inEffect;
        element->data.string.lengthTypeOwn = !derived;
        return RC_SUCCESS;
    });
}

RC StructureElementStringQueryTypeDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->data.string.lengthTypeOwn && element->parent;
    return RC_SUCCESS;
}

// String lengths are counted in bytes whatever the encoding, so there is no unit to pass.
RC StructureElementStringSetLength(STRUCTURE_ELEMENT *element, int64 number, HSTRING expression)
{
    return StructureElementSetLength(element, number, expression, LENGTH_UNIT_BYTES);
}

RC StructureElementStringSetLengthDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    return StructureElementSetLengthDerived(element, derived);
}

// The parsed expression comes from a second query, made only when the caller asks for it and the
// first one succeeded.
RC StructureElementStringQueryLength(STRUCTURE_ELEMENT *element, int64 *number, HSTRING *expression,
                                     HEXPEVAL *parsed)
{
    RC rc = StructureElementQueryLength(element, number, expression, nullptr);
    if (rc == RC_SUCCESS && parsed) rc = StructureElementQueryLengthExpression(element, parsed);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureElementStringQueryLengthDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    return StructureElementQueryLengthDerived(element, out);
}

// A refusal is not an error code: the call succeeds and reason holds the text, while an empty
// reason means the name is accepted. Filling the string may throw std::bad_alloc, which the caller
// has to handle.
RC StructureElementStringQueryEncodingRefusal(STRUCTURE_ELEMENT *element, const char *encoding, std::string *reason)
{
    if (!element || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    RC_CHECK(StringQueryXmlTextRefusalUtf8(encoding, "encoding name", reason));
    return RC_SUCCESS;
}

RC StructureElementStringSetEncoding(STRUCTURE_ELEMENT *element, const char *encoding)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    {
        // Checked before anything is announced, so a refused name neither reaches the listeners
        // nor changes the element.
        std::string reason;
        // Running out of memory in the std::string is turned into a return code here, since
        // callers of this function expect codes and not exceptions.
        try {
            RC_CHECK(StructureElementStringQueryEncodingRefusal(element, encoding, &reason));
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        if (!reason.empty()) {
            TraceHigh(NULL, TRACE_MODULE, __LINE__, "%s", reason.c_str());
            return RC_INVALID_CONTEXT;
        }
    }
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_ENCODING, [&] {
        // The factory's own copy of the name is stored, not the caller's pointer, whose buffer may
        // be gone after the call.
        const char *name = nullptr;
        RC rc = StringFactoryQueryCodePage(element->data.string.factory, &name, encoding);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        element->data.string.encoding = name;
        element->data.string.encodingOwn = true;
        return RC_SUCCESS;
    });
}

RC StructureElementStringSetEncodingDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_ENCODING_DERIVED, [&] {
        // The stored name stays in place and is passed over while the flag is off. Made own again,
        // the element returns to it.
        element->data.string.encodingOwn = !derived;
        return RC_SUCCESS;
    });
}

// The encoding in effect without the final default; null when none.
static const char *EncodingFromChain(STRUCTURE_ELEMENT *element)
{
    if (!IsString(element)) return nullptr;
    if (element->data.string.encodingOwn && element->data.string.encoding) return element->data.string.encoding;
    // The parent's answer, down to its Latin-1, comes before the default of the element's own
    // structure. That default is therefore reached only without a string parent, or when the
    // factory cannot supply the Latin-1 name.
    if (STRUCTURE_ELEMENT *parent = StringParent(element)) {
        const char *inherited = EncodingFromChain(parent);
        if (inherited) return inherited;
        // The parent's rule ends in its own factory's Latin-1.
        const char *latin1 = nullptr;
        if (StringFactoryQueryCodePage(parent->data.string.factory, &latin1, STRING_ENCODING_LATIN1) == RC_SUCCESS)
            return latin1;
    }
    const char *structureDefault = nullptr;
    if (element->enclosingStructure &&
        StructureQueryDefaultEncoding(element->enclosingStructure, &structureDefault) == RC_SUCCESS &&
        structureDefault)
        return structureDefault;
    return nullptr;
}

// A null element gives null. Any other element gets a name or an error, Latin-1 being the last
// resort even for an element that is not a string.
RC StructureElementStringQueryEncoding(STRUCTURE_ELEMENT *element, const char **out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    if (!element) return RC_SUCCESS;
    const char *encoding = EncodingFromChain(element);
    if (!encoding) {
        RC rc = StringFactoryQueryCodePage(IsString(element) ? element->data.string.factory : nullptr, &encoding,
                                           STRING_ENCODING_LATIN1);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    *out = encoding;
    return RC_SUCCESS;
}

RC StructureElementStringQueryEncodingDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->data.string.encodingOwn) {
        *out = false;
        return RC_SUCCESS;
    }
    // The element counts as derived only if there is something to derive from. With no string
    // parent and no structure default the answer is false, although reading then falls back to
    // Latin-1.
    const char *inherited = nullptr;
    if (STRUCTURE_ELEMENT *parent = StringParent(element)) StructureElementStringQueryEncoding(parent, &inherited);
    if (!inherited && element->enclosingStructure)
        StructureQueryDefaultEncoding(element->enclosingStructure, &inherited);
    *out = inherited != nullptr;
    return RC_SUCCESS;
}

// The bytes are copied, so the caller keeps its buffer. A count of 0 is accepted with null bytes
// and stores an empty delimiter.
RC StructureElementStringSetDelimiter(STRUCTURE_ELEMENT *element, uint64 count, const uint8 *bytes)
{
    if (!element || (count && !bytes)) RC_FAIL(RC_INVALID_PARAMETER);
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_DELIMITER, [&] {
        ELEMENT_STRING_DATA *string = &element->data.string;
        uint8 *copy = nullptr;
        if (count) {
            if (!(copy = (uint8 *)MemoryAlloc(count))) RC_FAIL(RC_OUT_OF_MEMORY);
            memcpy(copy, bytes, count);
        }
        // The old bytes are freed only after the copy exists. A failed allocation thus leaves the
        // old delimiter in place, and the caller may pass the element's own stored bytes.
        MemoryFree(string->delimiter);
        string->delimiter = copy;
        string->delimiterCount = count;
        string->delimiterOwn = true;
        return RC_SUCCESS;
    });
}

RC StructureElementStringSetDelimiterDerived(STRUCTURE_ELEMENT *element, bool derived)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    return Announced(element, STRUCTURE_ELEMENT_CHANGE_DELIMITER_DERIVED, [&] {
        element->data.string.delimiterOwn = !derived;
        return RC_SUCCESS;
    });
}

RC StructureElementStringQueryDelimiter(STRUCTURE_ELEMENT *element, uint64 *count, const uint8 **bytes)
{
    if (!count || !bytes) RC_FAIL(RC_INVALID_PARAMETER);
    *count = 0;
    *bytes = nullptr;
    // A delimiter made derived again leaves its bytes stored, but follows the
    // base element's, as a save (which leaves them out) reads back.
    for (; IsString(element); element = StringParent(element)) {
        // Without a string parent there is nothing to follow, so stored bytes count even when the
        // flag says derived. An own but empty delimiter does not end the walk either; the parent's
        // is used.
        const bool own = element->data.string.delimiterOwn || !StringParent(element);
        if (own && element->data.string.delimiterCount) {
            *count = element->data.string.delimiterCount;
            *bytes = element->data.string.delimiter;
            break;
        }
    }
    return RC_SUCCESS;
}

RC StructureElementStringQueryDelimiterDerived(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = !element->data.string.delimiterOwn && element->parent;
    return RC_SUCCESS;
}

// Gives 1 when no element in the chain owns a value. The read step does not ask here; it takes the
// character width from the encoding.
RC StructureElementStringQueryBytesPerChar(STRUCTURE_ELEMENT *element, uint64 *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = 1;
    for (; IsString(element); element = StringParent(element)) {
        if (element->data.string.bytesPerCharOwn) {
            *out = element->data.string.bytesPerChar;
            break;
        }
    }
    return RC_SUCCESS;
}

// Swaps the factory without any announcement. On failure the element keeps its old factory and its
// old encoding pointer.
RC StructureElementStringSetStringFactory(STRUCTURE_ELEMENT *element, HSTRINGFACTORY factory)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    ELEMENT_STRING_DATA *string = &element->data.string;
    // The encoding points into the held factory: take the new factory's copy
    // of the name before the old factory may go.
    const char *encoding = nullptr;
    RC rc = RC_SUCCESS;
    if (string->encoding && (rc = StringFactoryQueryCodePage(factory, &encoding, string->encoding)) != RC_SUCCESS)
        RC_FAIL(rc);
    HSTRINGFACTORY held = nullptr;
    if (factory && (rc = StringFactoryCreateReference(&held, factory)) != RC_SUCCESS) RC_FAIL(rc);
    // If the old factory cannot be released, the new reference is given back so that it does not
    // leak.
    if (string->factory && (rc = StringFactoryDestroy(string->factory)) != RC_SUCCESS) {
        if (held) StringFactoryDestroy(held);
        RC_FAIL(rc);
    }
    string->factory = held;
    string->encoding = encoding;
    return RC_SUCCESS;
}

// Reads from the parent, so it has to run while the parent is still linked. Settings the element
// already owns are left as they are, and without a string parent there is nothing to take over.
RC StructureElementStringMakeSettingsOwn(STRUCTURE_ELEMENT *element)
{
    if (!element) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT *parent = StringParent(element);
    if (!IsString(element) || !parent) return RC_SUCCESS;
    ELEMENT_STRING_DATA *string = &element->data.string;
    RC rc = RC_SUCCESS;
    STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
    // For an own type the variable stays "not set", which skips the block below.
    if (!string->lengthTypeOwn && (rc = StructureElementStringQueryType(parent, &type)) != RC_SUCCESS) RC_FAIL(rc);
    // Set as it is: the type setter would turn an inherited length "actual"
    // into "remaining". No type in effect is none to hold: an own one would
    // still follow a base element taken later.
    if (type != STRING_LENGTH_NOT_SET) {
        if ((rc = Announced(element, STRUCTURE_ELEMENT_CHANGE_STRING_LENGTH_TYPE, [&] {
                 string->lengthType = type;
                 string->lengthTypeOwn = true;
                 return RC_SUCCESS;
             })) != RC_SUCCESS)
            RC_FAIL(rc);
    }
    if (!string->encodingOwn) {
        // Only where the encoding the element would fall back to differs.
        const char *inherited = nullptr, *fallback = nullptr;
        if ((rc = StructureElementStringQueryEncoding(parent, &inherited)) != RC_SUCCESS) RC_FAIL(rc);
        // The name the element would end up with if it had no parent: its structure's default,
        // else Latin-1.
        if (element->enclosingStructure) StructureQueryDefaultEncoding(element->enclosingStructure, &fallback);
        if (!fallback &&
            (rc = StringFactoryQueryCodePage(string->factory, &fallback, STRING_ENCODING_LATIN1)) != RC_SUCCESS)
            RC_FAIL(rc);
        // With an inherited "UTF-8" and a fallback of Latin-1 the name is stored as own. If both
        // are the same the element stays derived, because it would read the same without the
        // parent.
        if (inherited && (!fallback || strcmp(inherited, fallback) != 0) &&
            (rc = StructureElementStringSetEncoding(element, inherited)) != RC_SUCCESS)
            RC_FAIL(rc);
    }
    if (!string->delimiterOwn) {
        uint64 count = 0;
        const uint8 *bytes = nullptr;
        if ((rc = StructureElementStringQueryDelimiter(parent, &count, &bytes)) != RC_SUCCESS) RC_FAIL(rc);
        // The bytes still belong to the parent here; the setter makes the element's copy.
        if (count && (rc = StructureElementStringSetDelimiter(element, count, bytes)) != RC_SUCCESS) RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- kind table row

RC StructureElementStringInitData(STRUCTURE_ELEMENT_TYPE_DATA *data, STRUCTURE_ELEMENT *element, bool applyDefaults)
{
    data->string.delimiterCount = 0;
    if (applyDefaults) {
        // Goes through the public setter, so the default type is announced and an "actual" length
        // is replaced as for any other caller.
        RC rc = StructureElementStringSetType(element, STRING_LENGTH_FIXED);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        return RC_SUCCESS;
    }
    // No type stored: made own, the element takes the type in effect.
    data->string.lengthType = STRING_LENGTH_NOT_SET;
    data->string.lengthTypeOwn = false;
    data->string.length.number = 0;
    return RC_SUCCESS;
}

// Each pointer is nulled after its release, so a second call finds nothing left to free.
RC StructureElementStringFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    ELEMENT_STRING_DATA *string = &data->string;
    if (string->length.expression && StringDestroy(string->length.expression) != RC_SUCCESS)
        REPORT_DESTROY("string length text", "StringDestroy");
    string->length.expression = nullptr;
    if (string->length.parsed && ExpEvalDestroy(string->length.parsed) != RC_SUCCESS)
        REPORT_DESTROY("string length expression", "ExpEvalDestroy");
    string->length.parsed = nullptr;
    if (string->factory && StringFactoryDestroy(string->factory) != RC_SUCCESS)
        REPORT_DESTROY("string factory", "StringFactoryDestroy");
    string->factory = nullptr;
    string->encoding = nullptr;  // the factory's, never the element's
    MemoryFree(string->delimiter);
    string->delimiter = nullptr;
    string->delimiterCount = 0;
    return RC_SUCCESS;
}

RC StructureElementStringCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source)
{
    ELEMENT_STRING_DATA *to = &destination->string;
    const ELEMENT_STRING_DATA *from = &source->string;
    to->lengthType = from->lengthType;
    to->lengthTypeOwn = from->lengthTypeOwn;
    to->bytesPerChar = from->bytesPerChar;
    to->bytesPerCharOwn = from->bytesPerCharOwn;
    // Only the pointer is copied. It points into the source's factory, of which the destination
    // takes a reference below, so the name lives as long as that reference.
    to->encoding = from->encoding;
    to->encodingOwn = from->encodingOwn;
    to->delimiterOwn = from->delimiterOwn;
    RC rc = LengthDataCopy(&to->length, &from->length);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (from->delimiterCount) {
        // Each record frees its own delimiter, so the bytes cannot be shared between the two.
        uint8 *bytes = (uint8 *)MemoryAlloc(from->delimiterCount);
        if (!bytes) RC_FAIL(RC_OUT_OF_MEMORY);
        memcpy(bytes, from->delimiter, from->delimiterCount);
        MemoryFree(to->delimiter);
        to->delimiter = bytes;
        to->delimiterCount = from->delimiterCount;
    }
    if (from->factory) {
        HSTRINGFACTORY held = nullptr;
        // The new reference is taken before the old one is released. If both records hold the same
        // factory, it is never without a holder in between.
        if ((rc = StringFactoryCreateReference(&held, from->factory)) != RC_SUCCESS) RC_FAIL(rc);
        if (to->factory && StringFactoryDestroy(to->factory) != RC_SUCCESS)
            REPORT_DESTROY("string factory", "StringFactoryDestroy");
        to->factory = held;
    }
    return RC_SUCCESS;
}

// Settings the left side merely inherits are passed over, so an element that owns nothing compares
// equal to its base. The sign of the result gives the order.
int32 StructureElementStringCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                        STRUCTURE_ELEMENT *elementB)
{
    const ELEMENT_STRING_DATA *left = &a->string, *right = &b->string;
    STRING_LENGTH_TYPE rightType = right->lengthType;
    // With an element at hand the right side's type is the one in effect, climbing its parents;
    // without one it is the type stored in the record.
    if (elementB) StructureElementStringQueryType(elementB, &rightType);
    if (left->lengthTypeOwn && left->lengthType != 0 && left->lengthType != rightType)
        return (int32)left->lengthType - (int32)rightType;
    if (left->length.own) {
        int32 order = LengthDataCompare(&left->length, &right->length);
        if (order) return order;
    }
    if (left->encodingOwn && left->encoding) {
        if (!right->encoding) return 1;
        int order = strcmp(left->encoding, right->encoding);
        if (order) return order;
    }
    // The delimiter matters only if the right side ends at one. For the other length types a
    // stored delimiter makes no difference.
    if (left->delimiterOwn && rightType == STRING_LENGTH_DELIMITER_TERMINATED) {
        uint64 shorter = std::min(left->delimiterCount, right->delimiterCount);
        if (shorter) return memcmp(left->delimiter, right->delimiter, shorter);
    }
    return 0;
}

// Keeps the length number and its own flag when coming from a binary, number, offset or structure
// reference. A length expression is not carried over, and other kinds bring no length at all.
RC StructureElementStringConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    if (data->type == ELEMENT_STRING) return RC_SUCCESS;
    STRUCTURE_ELEMENT_TYPE old = data->type;
    const LENGTH_DATA *length = old == ELEMENT_BINARY                                    ? &data->binary.length
                                : old == ELEMENT_NUMBER                                  ? &data->number.length
                                : (old == ELEMENT_OFFSET || old == ELEMENT_STRUCTURE_REF) ? &data->offset.length
                                                                                          : nullptr;
    // Copied out before the free, because length points into the very record that is about to be
    // released. Afterwards the pointer serves only as a yes or no.
    int64 keptNumber = length ? length->number : 0;
    bool keptOwn = length && length->own;
    RC rc = StructureElementFreeTypeData(data);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    if (length) {
        data->string.length.number = keptNumber;
        data->string.length.own = keptOwn;
    }
    data->type = ELEMENT_STRING;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- read step

static const char *NameOf(STRUCTURE_ELEMENT *element)
{
    HSTRING name = nullptr;
    const char *text = nullptr;
    // A name that cannot be had gives an empty text, so the message being built still goes out.
    if (StructureElementQueryName(element, &name) != RC_SUCCESS || !name ||
        StringQueryUTF8String(name, &text) != RC_SUCCESS || !text)
        return "";
    return text;
}

// Bytes fetched per access while scanning for an end mark.
static const uint64 SCAN_CHUNK = 64 * 1024;

// Looks at offsets 0, step, 2*step, ... from start (offset + markLength <= remaining)
// for markLength bytes equal to mark; found false when none matches.
static RC FindMark(HBYTEVIEW view, uint64 start, uint64 remaining, const uint8 *mark, uint64 markLength,
                   uint64 step, uint64 *offset, bool *found)
{
    *found = false;
    // Rounded down to a multiple of step so that each chunk begins on a character boundary: step 3
    // gives 65535 instead of 65536. The step must be at least 1, which the caller ensures by
    // checking the width.
    uint64 chunk = SCAN_CHUNK - SCAN_CHUNK % step;
    for (uint64 base = 0; base + markLength <= remaining; base += chunk) {
        // Fetches markLength - 1 bytes beyond the chunk, so a mark lying across the border is seen
        // whole. With a two-byte mark and step 1, 65537 bytes are fetched and a mark at offset
        // 65535 is still found.
        uint64 fetch = std::min(chunk + markLength - 1, remaining - base);
        BYTEARRAYRANGE range = {start + base, fetch};
        const uint8 *bytes = nullptr;
        RC rc = ByteViewAccess(view, &range, &bytes);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        // A candidate needs room for the whole mark: a last fetch of 10 bytes with a two-byte mark
        // has 9 candidates, 0 to 8.
        uint64 limit = std::min(chunk, fetch - markLength + 1);  // candidate offsets below limit
        if (step == 1) {
            // At step 1 memchr jumps to the next possible first byte. After a mismatch the search
            // moves on by one byte only, so "aab" is found in "aaab".
            const uint8 *at = bytes;
            const uint8 *end = bytes + limit;
            while (at < end && (at = (const uint8 *)memchr(at, mark[0], end - at))) {
                if (markLength == 1 || memcmp(at, mark, markLength) == 0) {
                    *offset = base + (at - bytes);
                    *found = true;
                    return RC_SUCCESS;
                }
                at++;
            }
            continue;
        }
        // Wider characters are tested on their boundaries only. In the bytes 41 00 00 01 with step
        // 2, the two zeros in the middle belong to different characters and are no end mark.
        for (uint64 p = 0; p < limit; p += step) {
            if (bytes[p] == mark[0] && memcmp(bytes + p, mark, markLength) == 0) {
                *offset = base + p;
                *found = true;
                return RC_SUCCESS;
            }
        }
    }
    return RC_SUCCESS;
}

// Position and available are in bits, the work below is in bytes, and the answer goes back to
// bits. Bad lengths in the data are answered through the failed flag, while a returned error code
// means the reading itself could not be carried out.
RC StructureElementStringReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                   off_t available, HVALUE *value, long long *length, bool *failed, bool *present)
{
    if (!mapper || !element || !value || !length || !failed) RC_FAIL(RC_INVALID_PARAMETER);
    bool disabled = false;
    int64 declared = 0;
    HEXPEVAL parsed = nullptr;
    RC rc = StructureElementQueryDisabled(element, &disabled);
    if (rc == RC_SUCCESS) rc = StructureElementStringQueryLength(element, &declared, nullptr, &parsed);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    // An expression takes precedence over the stored number. Its result is picked up from the
    // mapper's value, where the evaluation leaves it.
    if (parsed) {
        if ((rc = StructureMapperEvaluateExpression(parsed, nullptr, nullptr, mapper, VALUE_NUMBER_SIGNED)) !=
                RC_SUCCESS ||
            (rc = ValueQueryNumberSigned(mapper->value, &declared)) != RC_SUCCESS)
            RC_FAIL(rc);
    }
    // Whole bytes only: position 20 becomes byte 2. The lost bits matter just for fixed texts,
    // which go back to position itself.
    int64 start = (int64)position / 8;
    int64 remaining = (int64)available / 8;
    HLOGSRC log = mapper->logSource;
    LOG_POS where = {start, 0, 0, 0};
    auto answer = [&](HVALUE result, int64 bytes, bool failure, bool isPresent) {
        *value = result;
        // Lengths past 2^60 bytes stay as they are rather than wrap.
        *length = (bytes > INT64_MAX / 8 || bytes < INT64_MIN / 8) ? (long long)bytes : (long long)bytes * 8;
        *failed = failure;
        if (present) *present = isPresent;
        return RC_SUCCESS;
    };
    // "Unlimited" becomes the remaining size here, so the checks and branches below deal with a
    // real number or with the marker "actual", which the sign check lets through.
    int64 L = declared;
    if (L == UNLIMITED_LENGTH) L = remaining;
    if (L < 0 && L != STRING_LENGTH_ACTUAL) {
        if (log &&
            (rc = LogSrcMessage(log, LOG_FLAG_HIGHLIGHT, &where, "ELM", 1, SEVERITY_ERROR,
                                "Negative string size value '%lld' is invalid - element '%s'", (long long)L,
                                NameOf(element))) != RC_SUCCESS)
            RC_FAIL(rc);
        return answer(nullptr, 0, true, !disabled);
    }
    // Applies to every length type, including those that find their end by a mark. The answer
    // reports the declared length although fewer bytes are left.
    if (L >= 0 && L > remaining) {
        if (log &&
            (rc = LogSrcMessage(log, LOG_FLAG_HIGHLIGHT, &where, "ELM", 1, SEVERITY_ERROR,
                                "Remaining '%lld' bytes less than string length '%lld' - element '%s'",
                                (long long)remaining, (long long)L, NameOf(element))) != RC_SUCCESS)
            RC_FAIL(rc);
        return answer(nullptr, L, true, !disabled);
    }
    STRING_LENGTH_TYPE type = STRING_LENGTH_NOT_SET;
    const char *encoding = nullptr;
    if ((rc = StructureElementStringQueryType(element, &type)) != RC_SUCCESS ||
        (rc = StructureElementStringQueryEncoding(element, &encoding)) != RC_SUCCESS)
        RC_FAIL(rc);
    // The text is built by the mapper's factory, not by the one the element holds.
    HSTRINGFACTORY factory = mapper->stringFactory;
    HBYTEVIEW view = mapper->byteView;
    int64 textStart = start, textBytes = 0, consumed = 0;
    const uint8 *fixedBits = nullptr;  // a fixed text that starts inside a byte
    bool skipped = false;
    if (type == STRING_LENGTH_FIXED) {
        if (L <= 0) {
            skipped = true;
            consumed = L;
            // A computed zero is an ordinary outcome and only noted, whereas a zero or "actual"
            // set by hand is logged as an error. In each case the element is skipped without being
            // marked as failed.
            if (parsed)
                rc = log ? LogSrcMessage(log, 0, &where, "ELM", 1, SEVERITY_INFO,
                                         "String size evaluated to zero - skip element '%s'", NameOf(element))
                         : RC_SUCCESS;
            else if (L == STRING_LENGTH_ACTUAL)
                rc = log ? LogSrcMessage(log, LOG_FLAG_HIGHLIGHT, &where, "ELM", 1, SEVERITY_ERROR,
                                         "String size 'Actual' not valid for fixed-length strings - skip element "
                                         "'%s'",
                                         NameOf(element))
                         : RC_SUCCESS;
            else
                rc = log ? LogSrcMessage(log, LOG_FLAG_HIGHLIGHT, &where, "ELM", 1, SEVERITY_ERROR,
                                         "String size set to zero - skip element '%s'", NameOf(element))
                         : RC_SUCCESS;
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        } else {
            textBytes = consumed = L;
            // A start inside a byte needs the bits fetched as a range of their own: position 20
            // with 3 bytes takes 24 bits from bit 20. The size is capped before the
            // multiplication, as the value keeps no more than that.
            if (position % 8) {
                BYTEARRAYRANGE bits = {(BYTEARRAYPOS)position,
                                       (BYTEARRAYLENGTH)std::min<int64>(L, STRING_VALUE_MAX_BYTES) * 8};
                if ((rc = ByteViewAccessBits(view, &bits, BYTEVIEW_BITS_LEFT, &fixedBits, nullptr)) != RC_SUCCESS)
                    RC_FAIL(rc);
            }
        }
    } else if (type == STRING_LENGTH_PASCAL) {
        // The length prefix is as wide as the smallest character of the encoding, and it counts
        // characters of that width.
        int width = 1;
        if ((rc = StringFactoryQueryMinBytesPerChar(factory, encoding, &width)) != RC_SUCCESS) RC_FAIL(rc);
        if (width < 1 || width > 8) RC_FAIL(RC_INVALID_FORMAT);
        int64 count = 0;
        if (width <= remaining) {
            BYTEARRAYRANGE prefix = {(BYTEARRAYPOS)start, (BYTEARRAYLENGTH)width};
            const uint8 *bytes = nullptr;
            if ((rc = ByteViewAccess(view, &prefix, &bytes)) != RC_SUCCESS) RC_FAIL(rc);
            if (width == 1) {
                count = bytes[0];
            } else {
                // The byte order comes from the enclosing structure, and anything other than
                // little means big. In a two-byte encoding the prefix 00 05 then stands for 5
                // characters, which is 10 bytes of text.
                ENDIAN_TYPE order = ENDIAN_TYPE_BIG;
                if (element->enclosingStructure) StructureQueryDefaultEndianness(element->enclosingStructure, &order);
                if (order != ENDIAN_TYPE_LITTLE) order = ENDIAN_TYPE_BIG;
                uint64 prefixNumber = 0;
                if ((rc = QueryUnsignedIntFromData(&prefixNumber, bytes, width, order)) != RC_SUCCESS) RC_FAIL(rc);
                // Capped so that the product with a width of up to 8 still fits in 64 signed bits.
                count = (int64)std::min<uint64>(prefixNumber, (uint64)INT64_MAX / 8) * width;
            }
        }
        // Also catches a prefix that did not fit: count is 0 then, and the width alone exceeds
        // what remains.
        if (width + count > remaining) {
            if (log &&
                (rc = LogSrcMessage(log, LOG_FLAG_HIGHLIGHT, &where, "ELM", 1, SEVERITY_DEBUG,
                                    "Pascal string of length '%lld' larger than remaining '%lld' bytes - element "
                                    "'%s'",
                                    (long long)(width + count), (long long)remaining, NameOf(element))) != RC_SUCCESS)
                RC_FAIL(rc);
            return answer(nullptr, L, true, !disabled);
        }
        // A declared length limits prefix and text together: with 10 declared, a one-byte prefix
        // saying 20 leaves 9 bytes of text. A declared 1 with a two-byte prefix would give -1,
        // hence the floor at 0 below.
        if (L > 0 && width + count > L) count = L - width;
        if (count < 0) count = 0;
        textStart = start + width;
        textBytes = count;
        // With a declared length the field keeps its full size: 20 declared and 5 bytes of text
        // behind a one-byte prefix consume 20. With "actual" the same string consumes 6.
        consumed = L == STRING_LENGTH_ACTUAL ? width + count : std::max<int64>(L, width + count);
    } else {
        // Takes in the zero-terminated and delimiter-terminated types and also a type that is not
        // set. The search runs to the end of the remaining bytes.
        int width = 1;
        if ((rc = StringFactoryQueryMinBytesPerChar(factory, encoding, &width)) != RC_SUCCESS) RC_FAIL(rc);
        if (width < 1 || width > 8) RC_FAIL(RC_INVALID_FORMAT);
        static const uint8 zeros[8] = {0};
        // The default mark is one zero character, as many zero bytes as the character is wide. It
        // also serves a delimiter type for which no delimiter is stored.
        const uint8 *mark = zeros;
        uint64 markLength = (uint64)width;
        if (type == STRING_LENGTH_DELIMITER_TERMINATED) {
            uint64 count = 0;
            const uint8 *bytes = nullptr;
            StructureElementStringQueryDelimiter(element, &count, &bytes);
            if (count) {
                mark = bytes;
                markLength = count;
            }
        }
        uint64 offset = 0;
        bool found = false;
        if ((int64)markLength <= remaining) {
            if ((rc = FindMark(view, start, remaining, mark, markLength, width, &offset, &found)) != RC_SUCCESS)
                RC_FAIL(rc);
            // The mark is consumed but is not part of the text: "abc" and a zero byte give 3 bytes
            // of text and 4 consumed. Without a mark everything that remains is text.
            textBytes = found ? (int64)offset : remaining;
            consumed = found ? (int64)(offset + markLength) : remaining;
        } else if (width <= remaining) {
            // The whole delimiter no longer fits but a character does, so only its first width
            // bytes are looked for. It has that many, being longer than the remaining bytes.
            if ((rc = FindMark(view, start, remaining, mark, width, width, &offset, &found)) != RC_SUCCESS) RC_FAIL(rc);
            textBytes = found ? (int64)offset : remaining;
            consumed = found ? (int64)offset + width : remaining;
        } else {
            textBytes = consumed = remaining;
        }
    }
    // Checked only now because the consumed size has to be worked out for elements that yield no
    // value as well.
    if (disabled || skipped) return answer(nullptr, consumed, false, false);

    HVALUE result = nullptr;
    // From here on each failing path has to destroy the value before it returns.
    if ((rc = ValueCreate(&result)) != RC_SUCCESS) RC_FAIL(rc);
    // An empty text still gives a present value, one that holds a null string.
    if (textBytes > 0) {
        int64 keep = textBytes;
        if (keep > STRING_VALUE_MAX_BYTES) {
            // The element consumes the whole text; the value holds its start.
            keep = STRING_VALUE_MAX_BYTES;
            if (log)
                LogSrcMessage(log, 0, &where, "ELM", 1, SEVERITY_WARNING,
                              "String of element '%s' cut to '%lld' of '%lld' bytes", NameOf(element),
                              (long long)keep, (long long)textBytes);
        }
        const uint8 *bytes = fixedBits;
        // Bits fetched earlier are used as they are. Otherwise the read starts at textStart, which
        // lies behind the prefix of a Pascal string.
        if (!bytes) {
            BYTEARRAYRANGE text = {(BYTEARRAYPOS)textStart, (BYTEARRAYLENGTH)keep};
            if ((rc = ByteViewAccess(view, &text, &bytes)) != RC_SUCCESS) {
                ValueDestroy(result);
                RC_FAIL(rc);
            }
        }
        HSTRING string = nullptr;
        rc = StringCreateFromCodepageStringWithLength(&string, factory, encoding, (const char *)bytes, (size_t)keep);
        // Bytes that cannot be decoded end the call with an error code, unlike a bad length, and
        // the message points at the text, not at the element's start.
        if (rc != RC_SUCCESS) {
            LOG_POS textWhere = {textStart, 0, 0, 0};
            if (log)
                LogSrcMessage(log, 0, &textWhere, "ELM", 1, SEVERITY_ERROR, "Error creating string with encoding '%s'",
                              encoding ? encoding : "");
            ValueDestroy(result);
            RC_FAIL(rc);
        }
        rc = ValueSetStringRef(result, string);  // the value takes over the reference
        if (rc != RC_SUCCESS) {
            // The reference was not taken over, so it has to be released here.
            StringDestroy(string);
            ValueDestroy(result);
            RC_FAIL(rc);
        }
    } else if ((rc = ValueSetStringRef(result, nullptr)) != RC_SUCCESS) {
        ValueDestroy(result);
        RC_FAIL(rc);
    }
    return answer(result, consumed, false, true);
}
