/*
 * Decides whether a repeat count, an alignment or an offset text may be set, and makes the edit
 * when nothing speaks against it. Each Change function first runs its Query function, which leaves
 * either an empty reason or a full sentence for the user, and calls the setter only on an empty
 * one. The expression texts meet in GrammarQueryExpressionRefusal, which parses the text, folds
 * constants and then compares the variable names with those gathered by walking the grammar from
 * its root. A refusal is not a failure of a Query function: the result code reports trouble in the
 * check itself, the reason reports the verdict.
 */
#include "settingrefusal.h"

#include <string.h>

#include <new>
#include <set>
#include <string>
#include <vector>

#include "array.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "koexpeval.h"
#include "mask.h"
#include "strutil.h"
#include "trace.h"
#include "value.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/settingrefusal";

namespace {

// Borrows the bytes of the string, so the pointer must not outlive text. The result is never null,
// which lets callers pass it straight to std::string and strcmp.
const char *Utf8(HSTRING text)
{
    const char *bytes = text ? StringGetUTF8String(text) : nullptr;
    return bytes ? bytes : "";
}

// An expression of its own, parsed without a log: a refusal writes nothing
// to the grammar's messages.
struct Expression {
    // Owned: the destructor releases it on every way out, including the early returns of RC_CHECK.
    // A copy of this struct would release the same handle twice.
    HEXPEVAL handle = nullptr;
    ~Expression()
    {
        if (handle && ExpEvalDestroy(handle) != RC_SUCCESS) REPORT_DESTROY("expression", "ExpEvalDestroy");
    }
};

// The names that a mapping of the grammar may give its results, and whether
// code (a script, a custom element, another grammar) may give it others.
struct Names {
    // One flat set for structures, elements and masks; it does not record which structure a name
    // belongs to.
    std::set<std::string> known;
    // Once true, the walk stops early and known may be incomplete, so known must not be used to
    // refuse a name.
    bool open = false;
    // Structures already entered. Structures can contain each other, and without this set a cycle
    // such as A holding B holding A would recurse without end.
    std::set<HSTRUCTURE> seen;

    // A null name is skipped. Running out of memory becomes a result code, so that no exception
    // passes through callers that expect an RC.
    RC Add(HSTRING name)
    {
        if (!name) return RC_SUCCESS;
        try {
            known.insert(Utf8(name));
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    // Gathers the name of this structure, then those of its elements, then those of its floating
    // structures, depth first. WalkElement calls back here for nested structures.
    RC Walk(HSTRUCTURE structure)
    {
        if (!structure || open) return RC_SUCCESS;
        try {
            if (!seen.insert(structure).second) return RC_SUCCESS;
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        HSTRING name = nullptr;
        // A name that can't be queried is left out and does not end the walk, unlike the failures
        // below.
        if (StructureQueryName(structure, &name) == RC_SUCCESS) RC_CHECK(Add(name));
        int32 count = 0;
        RC_CHECK(StructureQueryElementCount(structure, &count));
        for (int32 i = 0; i < count && !open; i++) {
            STRUCTURE_ELEMENT *element = nullptr;
            RC_CHECK(StructureQueryElementByIndex(structure, i, &element));
            RC_CHECK(WalkElement(element));
        }
        const DYNAMIC_ARRAY *floating = nullptr;
        RC_CHECK(StructureQueryFloatingStructures(structure, &floating));
        // No test of open is needed here: Walk returns at once when it is set.
        for (uint64 i = 0; floating && i < floating->count; i++) RC_CHECK(Walk(((HSTRUCTURE *)floating->data)[i]));
        return RC_SUCCESS;
    }
    RC WalkElement(STRUCTURE_ELEMENT *element)
    {
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        RC_CHECK(StructureElementQueryType(element, &kind));
        // Results of these kinds can carry names that the grammar's own elements don't show, so
        // there is no point in gathering more.
        if (kind == ELEMENT_SCRIPT || kind == ELEMENT_CUSTOM || kind == ELEMENT_GRAMMAR_REF) {
            open = true;
            return RC_SUCCESS;
        }
        // The element's own name is not added here; Walk adds the name of the structure it refers
        // to, and accepts null.
        if (kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE nested = nullptr;
            RC_CHECK(StructureElementStructureQueryStructure(element, &nested));
            return Walk(nested);
        }
        HSTRING name = nullptr;
        RC_CHECK(StructureElementQueryName(element, &name));
        RC_CHECK(Add(name));
        // Number elements can carry named masks, whose names count as well.
        if (kind != ELEMENT_NUMBER) return RC_SUCCESS;
        int32 masks = 0;
        RC_CHECK(StructureElementNumberQueryMaskCount(element, &masks));
        for (int32 i = 0; i < masks; i++) {
            HMASK mask = nullptr;
            HSTRING maskName = nullptr;
            RC_CHECK(StructureElementNumberQueryMaskByIndex(element, i, &mask));
            RC_CHECK(MaskQueryName(mask, &maskName));
            RC_CHECK(Add(maskName));
        }
        return RC_SUCCESS;
    }
};

// A name as a mapping finds it: after "prev." (the last result of that
// name) or "this." (the structure being mapped), a name of the grammar, or
// a path of them through nested structures ("M.k").
RC NamesKnownThing(const Names &names, const char *name, bool *known)
{
    *known = false;
    // Removes one prefix of five characters: "prev.M.k" goes on as "M.k". With nothing after the
    // prefix the path is empty and stays unknown.
    if (strncmp(name, "prev.", 5) == 0 || strncmp(name, "this.", 5) == 0) name += 5;
    try {
        std::string path = name;
        if (path.empty()) return RC_SUCCESS;
        // Every piece between dots must be known. For "M.k" the first pass looks up "M" (start 0,
        // dot 1), the second "k" (start 2, no further dot) and ends the loop. The first unknown
        // piece returns with known still false.
        for (size_t start = 0;;) {
            const size_t dot = path.find('.', start);
            if (!names.known.count(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start)))
                return RC_SUCCESS;
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    *known = true;
    return RC_SUCCESS;
}

// Stores a reason and returns success, so that a caller can end its check with "return
// Assign(...)".
RC Assign(std::string *reason, const std::string &text)
{
    try {
        *reason = text;
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Words for a result code, to stand in brackets within a sentence: the first letter is lowered,
// and a code without text becomes "error" and its number.
std::string CodeText(RC rc)
{
    const char *text = nullptr;
    if (RCQueryText(rc, &text) != RC_SUCCESS || !text) return "error " + std::to_string(rc);
    std::string words = text;
    // The cast to unsigned char matters: tolower is undefined for negative values, which a byte of
    // a UTF-8 sequence can be where char is signed.
    if (!words.empty()) words[0] = (char)tolower((unsigned char)words[0]);
    return words;
}

// The reason holds text the user typed, so it is passed as an argument of "%s"; as the format
// itself, a percent sign in it would be read as a conversion.
RC Refused(const std::string &reason)
{
    TraceHigh(NULL, TRACE_MODULE, __LINE__, "%s", reason.c_str());
    return RC_INVALID_CONTEXT;
}

// For the wording of a reason only: a failed query is not reported, and a null name gives an empty
// text.
std::string StructureName(HSTRUCTURE structure)
{
    HSTRING name = nullptr;
    if (structure) StructureQueryName(structure, &name);
    return Utf8(name);
}

std::string ElementName(STRUCTURE_ELEMENT *element)
{
    HSTRING name = nullptr;
    StructureElementQueryName(element, &name);
    return Utf8(name);
}

// A constant expression's value worked out as a float (0 where the bound
// runs out: the signed fold finished already).
RC FoldAsFloat(HEXPEVAL expression, double *real)
{
    HVALUE value = nullptr;
    RC_CHECK(ValueCreate(&value));
    bool finished = false;
    RC rc = ExpEvalEvaluateBounded(expression, nullptr, value, VALUE_NUMBER_FLOAT, &finished);
    *real = 0;
    // An unfinished evaluation leaves 0, which passes the caller's range test.
    if (rc == RC_SUCCESS && finished) rc = ValueQueryNumberFloat(value, real);
    // Released before rc is examined, so that a failed evaluation does not leak the value.
    if (ValueDestroy(value) != RC_SUCCESS) REPORT_DESTROY("value", "ValueDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

}  // namespace

RC GrammarQueryExpressionRefusal(HGRAMMAR grammar, HSTRING text, const char *what, const char *owner,
                                 std::string *reason)
{
    if (!reason || !what || !owner) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    // No expression at all is a valid setting, so clearing a field is not refused.
    if (!text || StringIsEmpty(text)) return RC_SUCCESS;
    // Both ends of the sentence are built once, so that all refusals below read alike: "The length
    // 'a+' can't be set on 'Header': ... The length stays as it was."
    const std::string start =
        std::string("The ") + what + " '" + Utf8(text) + "' can't be set on '" + owner + "': ";
    const std::string end = std::string(" The ") + what + " stays as it was.";
    Expression expression;
    RC_CHECK(ExpEvalCreate(&expression.handle, nullptr));
    // A parse failure is the answer to the question asked, so its code goes into the reason and
    // the function itself succeeds.
    RC rc = ExpEvalParse(expression.handle, text);
    if (rc != RC_SUCCESS) return Assign(reason, start + "the expression does not parse (" + CodeText(rc) + ")." + end);
    int64 number = 0;
    bool folded = false;
    rc = ExpEvalFoldConstant(expression.handle, &number, &folded);
    if (rc != RC_SUCCESS) return Assign(reason, start + "working it out fails (" + CodeText(rc) + ")." + end);
    if (folded) {
        // The signed result saturates; worked out as a float, a constant
        // past the 64-bit range shows that the file would hold another one.
        double real = 0;
        RC_CHECK(FoldAsFloat(expression.handle, &real));
        // The comparison is strict because 9223372036854775807 has no exact double and rounds up
        // to 9223372036854775808.0; with >= the largest valid count would be refused.
        if (real > 9223372036854775808.0 || real < -9223372036854775808.0)
            return Assign(reason, start + "its value lies past the 64-bit range that a mapping counts in "
                                          "(-9223372036854775808 to 9223372036854775807)." + end);
    }
    // A constant uses no names, and a null grammar is how a caller asks for the names not to be
    // judged.
    if (folded || !grammar) return RC_SUCCESS;
    const DYNAMIC_ARRAY *used = nullptr;
    RC_CHECK(ExpEvalQueryVariableNames(expression.handle, &used));
    if (!used || used->count == 0) return RC_SUCCESS;
    Names names;
    HSTRUCTURE root = nullptr;
    RC_CHECK(GrammarQueryRootNode(grammar, &root));
    RC_CHECK(names.Walk(root));
    if (names.open) return RC_SUCCESS;
    for (uint64 i = 0; i < used->count; i++) {
        const char *name = Utf8(((HSTRING *)used->data)[i]);
        // The whole name is tried first, since a name of the grammar may itself contain a dot,
        // which the split into pieces would miss. The word "unlimited" is accepted without being a
        // name of the grammar.
        if (strcmp(name, "unlimited") == 0 || names.known.count(name)) continue;
        bool known = false;
        RC_CHECK(NamesKnownThing(names, name, &known));
        if (known) continue;
        return Assign(reason, start + "it names '" + name +
                                  "', and no structure, element or mask of the grammar has that name." + end);
    }
    return RC_SUCCESS;
}

RC StructureQueryRepeatRefusal(HSTRUCTURE structure, bool minimum, HSTRING text, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    HGRAMMAR grammar = nullptr;
    RC_CHECK(StructureQueryGrammar(structure, &grammar));
    RC_CHECK(StructureQuerySettingRefusal(structure, minimum ? STRUCTURE_CHANGE_REPEAT_MIN : STRUCTURE_CHANGE_REPEAT_MAX,
                                          reason));
    // A reason from the structure's own rules comes first; the expression query would clear it.
    if (!reason->empty()) return RC_SUCCESS;
    // The temporary string behind c_str() lives until the call has returned, which is long enough
    // because the name is copied into the reason.
    return GrammarQueryExpressionRefusal(grammar, text, minimum ? "minimum repeat count" : "maximum repeat count",
                                         StructureName(structure).c_str(), reason);
}

// Only text is judged; number goes to the setter as given, so the caller must keep the two in
// agreement.
static RC ChangeStructureRepeat(HSTRUCTURE structure, bool minimum, int64 number, HSTRING text)
{
    std::string reason;
    RC_CHECK(StructureQueryRepeatRefusal(structure, minimum, text, &reason));
    if (!reason.empty()) return Refused(reason);
    return minimum ? StructureSetRepeatMin(structure, number, text) : StructureSetRepeatMax(structure, number, text);
}

RC StructureChangeRepeatMin(HSTRUCTURE structure, int64 number, HSTRING text)
{
    return ChangeStructureRepeat(structure, true, number, text);
}

RC StructureChangeRepeatMax(HSTRUCTURE structure, int64 number, HSTRING text)
{
    return ChangeStructureRepeat(structure, false, number, text);
}

// Unlike the query for structures, this one asks for no further rules than those of the
// expression.
RC StructureElementQueryRepeatRefusal(STRUCTURE_ELEMENT *element, bool minimum, HSTRING text, std::string *reason)
{
    if (!element || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    HGRAMMAR grammar = nullptr;
    RC_CHECK(StructureElementQueryGrammar(element, &grammar));
    return GrammarQueryExpressionRefusal(grammar, text, minimum ? "minimum repeat count" : "maximum repeat count",
                                         ElementName(element).c_str(), reason);
}

static RC ChangeElementRepeat(STRUCTURE_ELEMENT *element, bool minimum, int64 number, HSTRING text)
{
    std::string reason;
    RC_CHECK(StructureElementQueryRepeatRefusal(element, minimum, text, &reason));
    if (!reason.empty()) return Refused(reason);
    return minimum ? StructureElementSetRepeatMin(element, number, text)
                   : StructureElementSetRepeatMax(element, number, text);
}

RC StructureElementChangeRepeatMin(STRUCTURE_ELEMENT *element, int64 number, HSTRING text)
{
    return ChangeElementRepeat(element, true, number, text);
}

RC StructureElementChangeRepeatMax(STRUCTURE_ELEMENT *element, int64 number, HSTRING text)
{
    return ChangeElementRepeat(element, false, number, text);
}

RC StructureQueryAlignmentRefusal(HSTRUCTURE structure, int64 alignment, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    // Zero is allowed and means no alignment.
    if (alignment >= 0 && alignment <= INT32_MAX) return RC_SUCCESS;
    return Assign(reason, "The alignment " + std::to_string(alignment) + " can't be set on '" +
                              StructureName(structure) +
                              "': an alignment is a count of bytes from 0 (none) to 2147483647. The alignment "
                              "stays as it was.");
}

RC StructureChangeAlignment(HSTRUCTURE structure, int64 alignment)
{
    std::string reason;
    RC_CHECK(StructureQueryAlignmentRefusal(structure, alignment, &reason));
    if (!reason.empty()) return Refused(reason);
    // The cast relies on the check above: -1 would otherwise turn into 18446744073709551615.
    return StructureSetAlignment(structure, (uint64)alignment);
}

RC StructureElementOffsetQueryAdditionalOffsetRefusal(STRUCTURE_ELEMENT *element, HSTRING text, std::string *reason)
{
    if (!element || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    // The null grammar switches off the check of names, while parsing and constants are still
    // judged.
    return GrammarQueryExpressionRefusal(nullptr, text, "additional offset", ElementName(element).c_str(), reason);
}

RC StructureElementOffsetChangeAdditionalOffset(STRUCTURE_ELEMENT *element, int64 number, HSTRING text,
                                                LENGTH_UNIT unit)
{
    std::string reason;
    RC_CHECK(StructureElementOffsetQueryAdditionalOffsetRefusal(element, text, &reason));
    if (!reason.empty()) return Refused(reason);
    return StructureElementOffsetSetAdditionalOffset(element, number, text, unit);
}
