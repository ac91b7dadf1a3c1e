// The rules of edits: why an edit of a structure or of its element list is
// refused, in the words a user reads (empty where it may go on). The grammar
// window and the script bindings ask these queries before they edit; the
// Change functions of the structure module refuse with RC_INVALID_CONTEXT,
// nothing changed, where one gives a reason. What is refused is what the
// grammar's file cannot hold, or would read back otherwise.
#include "structurerefusal.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "elementstructref.h"
#include "kogrammar.h"
#include "settingrefusal.h"
#include "structurecount.h"
#include "structureint.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/structurerefusal";

// The words for the setting a change names, as in "the root node's length".
static const char *SettingWords(STRUCTURE_CHANGE change)
{
    switch (change) {
    case STRUCTURE_CHANGE_FLOATING_STRUCTURE_ADDED: return "floating structures";
    case STRUCTURE_CHANGE_BUILDING_BLOCK: return "building block";
    case STRUCTURE_CHANGE_FLOATING: return "floating flag";
    case STRUCTURE_CHANGE_ALIGNMENT:
    case STRUCTURE_CHANGE_ALIGNMENT_DERIVED: return "alignment";
    case STRUCTURE_CHANGE_COMMENT: return "comment";
    case STRUCTURE_CHANGE_DEBUG:
    case STRUCTURE_CHANGE_DEBUG_DERIVED: return "debug flag";
    case STRUCTURE_CHANGE_ENCODING:
    case STRUCTURE_CHANGE_ENCODING_DERIVED: return "default encoding";
    case STRUCTURE_CHANGE_ENDIANNESS:
    case STRUCTURE_CHANGE_ENDIANNESS_DERIVED: return "default byte order";
    case STRUCTURE_CHANGE_SIGNED:
    case STRUCTURE_CHANGE_SIGNED_DERIVED: return "default signedness";
    case STRUCTURE_CHANGE_DESCRIPTION: return "description";
    case STRUCTURE_CHANGE_DISABLED: return "disabled flag";
    case STRUCTURE_CHANGE_LENGTH:
    case STRUCTURE_CHANGE_LENGTH_DERIVED: return "length";
    case STRUCTURE_CHANGE_LENGTH_OFFSET:
    case STRUCTURE_CHANGE_LENGTH_OFFSET_DERIVED: return "length offset";
    case STRUCTURE_CHANGE_NAME: return "name";
    case STRUCTURE_CHANGE_REPEAT_COUNT_ELEMENT: return "repeat count";
    case STRUCTURE_CHANGE_REPEAT_MIN:
    case STRUCTURE_CHANGE_REPEAT_MIN_DERIVED: return "minimum repeat count";
    case STRUCTURE_CHANGE_REPEAT_MAX:
    case STRUCTURE_CHANGE_REPEAT_MAX_DERIVED: return "maximum repeat count";
    case STRUCTURE_CHANGE_ORDER:
    case STRUCTURE_CHANGE_ORDER_DERIVED: return "element order";
    case STRUCTURE_CHANGE_PARENT: return "base";
    case STRUCTURE_CHANGE_VALUE_EXPRESSION:
    case STRUCTURE_CHANGE_VALUE_EXPRESSION_DERIVED: return "value expression";
    case STRUCTURE_CHANGE_FILL_COLOR:
    case STRUCTURE_CHANGE_FILL_COLOR_DERIVED: return "fill colour";
    case STRUCTURE_CHANGE_STROKE_COLOR:
    case STRUCTURE_CHANGE_STROKE_COLOR_DERIVED: return "stroke colour";
    default: return "settings";
    }
}

RC StructureQuerySettingRefusal(HSTRUCTURE structure, STRUCTURE_CHANGE change, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    if (!structure->root || change == STRUCTURE_CHANGE_ELEMENTS) return RC_SUCCESS;
    try {
        *reason = std::string("The root node's ") + SettingWords(change) +
                  " can't be set: the grammar file keeps nothing of the root node but the grammar's structures, "
                  "so the setting would be lost. Nothing was changed.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC StructureQueryDescriptionRefusal(HSTRUCTURE structure, HSTRING description, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    if (StringIsXmlBlank(description)) return RC_SUCCESS;
    RC_CHECK(StructureQuerySettingRefusal(structure, STRUCTURE_CHANGE_DESCRIPTION, reason));
    if (reason->empty()) RC_CHECK(StringQueryXmlTextRefusal(description, "description", reason));
    return RC_SUCCESS;
}

RC StructureQueryEncodingRefusal(HSTRUCTURE structure, const char *name, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    RC_CHECK(StructureQuerySettingRefusal(structure, STRUCTURE_CHANGE_ENCODING, reason));
    if (reason->empty()) RC_CHECK(StringQueryXmlTextRefusalUtf8(name, "encoding name", reason));
    return RC_SUCCESS;
}

RC StructureQueryOrderRefusal(HSTRUCTURE structure, ORDER_TYPE order, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    RC_CHECK(StructureQuerySettingRefusal(structure, STRUCTURE_CHANGE_ORDER, reason));
    if (!reason->empty() || order == ORDER_TYPE_FIXED || order == ORDER_TYPE_VARIABLE) return RC_SUCCESS;
    try {
        *reason = "The order " + std::to_string((int)order) + " can't be set on '" + StructureText(structure) +
                  "': the file has a word for 1 (fixed) and 2 (variable) only. The order stays as it was.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC StructureQueryFloatingStructureRefusal(HSTRUCTURE structure, HSTRUCTURE floating, std::string *reason)
{
    if (!structure || !floating || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    for (uint64 i = 0; i < structure->floatingStructures.count; i++)
        if (StructureItems(&structure->floatingStructures)[i] == floating) return RC_SUCCESS;
    bool topLevel = false;
    RC_CHECK(StructureQueryIsTopLevel(floating, &topLevel));
    if (floating->floating && floating->parent == structure && topLevel && floating->grammar == structure->grammar &&
        InGrammarFile(structure))
        return RC_SUCCESS;
    try {
        *reason = "The structure '" + StructureText(floating) + "' can't be a floating structure of '" +
                  (structure->root ? std::string("Root node") : StructureText(structure)) +
                  "': the grammar file gives a structure the floating top-level structures that extend it, and "
                  "no others. Mark a structure that extends it floating instead.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC StructureQueryLengthRefusal(HSTRUCTURE structure, HSTRING text, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    RC_CHECK(StructureQuerySettingRefusal(structure, STRUCTURE_CHANGE_LENGTH, reason));
    if (!reason->empty() || !text || StringIsEmpty(text)) return RC_SUCCESS;
    // A reading takes either length word as no length for a structure.
    const char *written = StringGetUTF8String(text);
    if (written && (strcmp(written, "remaining") == 0 || strcmp(written, "actual") == 0)) {
        try {
            *reason = "The length '" + std::string(written) + "' can't be set on '" + NameText(structure, "") +
                      "': the file reads the word as no length for a structure, which then takes what its "
                      "elements take. Leave the length empty for that. The length stays as it was.";
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    // A text that does not parse or names nothing would be kept as typed,
    // and the mapping would fail on it.
    RC_CHECK(GrammarQueryExpressionRefusal(structure->grammar, text, "length", NameText(structure, ""), reason));
    if (!reason->empty()) return RC_SUCCESS;
    Parsed parsed;
    bool parseFailed = false;
    RC_CHECK(ParseText(structure, text, &parsed, &parseFailed));
    if (parsed.text || parsed.number >= 0) return RC_SUCCESS;
    try {
        *reason = "The length '" + std::string(StringGetUTF8String(text) ? StringGetUTF8String(text) : "") +
                  "' can't be set on '" + NameText(structure, "") +
                  "': a structure's length is not negative. The length stays as it was.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC StructureQueryRenameRefusal(HSTRUCTURE structure, HSTRING name, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    HSTRUCTURE enclosing = structure->enclosing;
    STRUCTURE_ELEMENT *own = structure->structureElement;
    bool topLevel = true;
    RC_CHECK(StructureQueryIsTopLevel(structure, &topLevel));
    if (structure->root) {
        HSTRING current = nullptr;
        StructureQueryName(structure, &current);
        if (name && current && StringCompare(current, name) == 0) return RC_SUCCESS;
        return StructureQuerySettingRefusal(structure, STRUCTURE_CHANGE_NAME, reason);
    }
    if (NeedsAName(structure, topLevel) && StringIsEmpty(name)) {
        try {
            *reason = topLevel ? "A structure of the grammar needs a name."
                               : "A nested structure needs a name: the file finds it by its name.";
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    if (!name) return RC_SUCCESS;
    HSTRING current = nullptr;
    StructureQueryName(structure, &current);
    if (current && StringCompare(current, name) == 0) return RC_SUCCESS;
    RC_CHECK(StringQueryXmlTextRefusal(name, "name", reason));
    if (!reason->empty()) return RC_SUCCESS;
    if (!topLevel && ListedInEnclosing(structure))
        return StructureElementQueryRenameRefusal(own, name, reason);
    if (!enclosing) return RC_SUCCESS;
    STRUCTURE_ELEMENT *holder = nullptr;
    StructureQueryElementByName(enclosing, name, &holder, nullptr);
    if (!holder || holder == own) return RC_SUCCESS;
    RC_CHECK(StructureElementQueryNameTakenText(name, current, reason));
    return RC_SUCCESS;
}

RC StructureQueryRepeatCountRefusal(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    if (!element || element == structure->repeatCountElement) return RC_SUCCESS;
    RC_CHECK(StructureQuerySettingRefusal(structure, STRUCTURE_CHANGE_REPEAT_COUNT_ELEMENT, reason));
    if (!reason->empty()) return RC_SUCCESS;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(element, &kind));
    HSTRUCTURE holder = nullptr;
    RC_CHECK(StructureElementQueryHoldingStructure(element, &holder));
    const bool inFile = holder && holder->grammar == structure->grammar && ListContains(holder, element) &&
                        InGrammarFile(holder);
    // A structure outside the grammar's file has its link held by no rule of
    // the grammar's (a base change may make the element anew, a delete take
    // it), and the element, counted as used, would be written as if the file
    // referred to it.
    const bool structureInFile = InGrammarFile(structure);
    if (kind == ELEMENT_NUMBER && inFile && structureInFile) return RC_SUCCESS;
    HSTRING name = nullptr;
    RC_CHECK(StructureElementQueryName(element, &name));
    try {
        const std::string what = inFile ? QualifiedName(element) : std::string(name ? StringGetUTF8String(name) : "");
        const std::string named = StructureText(structure);
        if (kind == ELEMENT_NUMBER && inFile)
            *reason = (named.empty() ? std::string("A structure") : "The structure '" + named + "'") +
                      " that is not in the grammar's structures can't take '" + what +
                      "' as its repeat count: the file holds its links only once it holds the structure. Add the "
                      "structure to the grammar first.";
        else
            *reason = "The element '" + what + "' can't be the repeat count of '" + named + "': " +
                      (kind != ELEMENT_NUMBER ? "only a number element counts repeats."
                                              : "it is not in the grammar's structures, and the file refers only to "
                                                "elements it holds. Add it to a structure of the grammar first.");
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- what an edit may do

// The element as the user finds it in the tree: the names of the structures
// that hold it, outermost first, and its own ("E.N.n2"); a top-level
// structure by its name alone.
std::string QualifiedName(STRUCTURE_ELEMENT *element)
{
    std::string text;
    RC rc = RC_SUCCESS;
    // Nesting is bounded; a deeper chain is cut rather than followed.
    for (int depth = 0; element && depth < 64 && rc == RC_SUCCESS; depth++) {
        HSTRING name = nullptr;
        HSTRUCTURE holder = nullptr;
        bool root = true;
        rc = StructureElementQueryName(element, &name);
        if (rc == RC_SUCCESS) rc = StructureElementQueryHoldingStructure(element, &holder);
        if (rc == RC_SUCCESS && holder) rc = StructureQueryIsRoot(holder, &root);
        const char *own = name ? StringGetUTF8String(name) : nullptr;
        text = text.empty() ? std::string(own ? own : "") : std::string(own ? own : "") + "." + text;
        element = nullptr;
        if (rc == RC_SUCCESS && holder && !root) rc = StructureQueryStructureElement(holder, &element);
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return text;
}

// The users of element, each once, in the grammar's order: "'Holder.name'",
// followed by the kind of link in brackets where it is not a plain use. With
// throughCopies, an element's copies and overrides in derived structures go
// or stay with it, and what points at them counts in their place.
static RC ReferrerNames(HGRAMMAR grammar, STRUCTURE_ELEMENT *element, bool throughCopies,
                        std::vector<std::string> *names, int depth = 0, bool withDerived = true)
{
    DYNAMIC_ARRAY found;
    RC_CHECK(GrammarQueryReferrers(grammar, element, &found));
    RC rc = RC_SUCCESS;
    try {
        for (uint64 i = 0; i < found.count && rc == RC_SUCCESS; i++) {
            const GRAMMAR_REFERRER &referrer = static_cast<const GRAMMAR_REFERRER *>(found.data)[i];
            if (!withDerived && referrer.kind == GRAMMAR_REFERENCE_DERIVED) continue;
            // An override stays with what points at it, a plain copy goes
            // with the base element (of a nested structure it counts as a
            // use). Copies of copies end where inheritance is bounded.
            if (throughCopies && referrer.kind == GRAMMAR_REFERENCE_DERIVED &&
                depth <= STRUCTURE_MAX_INHERITANCE_DEPTH) {
                bool plain = false;
                rc = IsPlainCopy(referrer.from, element, &plain);
                if (rc == RC_SUCCESS && !plain) continue;
                if (rc == RC_SUCCESS && element->data.type != ELEMENT_STRUCTURE)
                    rc = ReferrerNames(grammar, referrer.from, true, names, depth + 1);
                if (element->data.type != ELEMENT_STRUCTURE) continue;
            }
            const char *kind = nullptr;
            switch (referrer.kind) {
            case GRAMMAR_REFERENCE_EXTENDS: kind = "extends"; break;
            case GRAMMAR_REFERENCE_CONSISTS_OF: kind = "consists of"; break;
            case GRAMMAR_REFERENCE_REPEAT: kind = "repeat"; break;
            case GRAMMAR_REFERENCE_OFFSET_SIZE: kind = "size"; break;
            case GRAMMAR_REFERENCE_OFFSET_RELATIVE: kind = "relative to"; break;
            case GRAMMAR_REFERENCE_DERIVED: kind = "derived"; break;
            default: break;  // a structure reference, an offset's target: the plain use
            }
            std::string name = "'" + QualifiedName(referrer.from) + "'";
            if (kind) name += std::string(" (") + kind + ")";
            if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
        }
    } catch (const std::bad_alloc &) {
        rc = RC_OUT_OF_MEMORY;
    }
    DynamicArrayRelease(&found);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// A long list of users is cut: the first few say enough.
static std::string UserList(const std::vector<std::string> &users)
{
    const size_t shown = 8;
    std::string list;
    for (size_t i = 0; i < users.size() && i < shown; i++) list += (i ? ", " : "") + users[i];
    if (users.size() > shown) list += ", " + std::to_string(users.size() - shown) + " more";
    return list;
}

// An override inherited again is a new plain copy of its base element: what
// points at the override would lose it. Its copies and overrides in derived
// structures take the new copy as their base element, as a reading of the
// saved grammar links them.
static RC InheritAgainRefusal(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, std::string *reason)
{
    reason->clear();
    if (!structure->grammar) return RC_SUCCESS;
    std::vector<std::string> users;
    RC_CHECK(ReferrerNames(structure->grammar, element, false, &users, 0, false));
    if (users.empty()) return RC_SUCCESS;
    *reason = "The element '" + QualifiedName(element) + "' can't be inherited again: it is used by " +
              UserList(users) + ".";
    return RC_SUCCESS;
}

static RC DeleteRefusal(HSTRUCTURE structure, int32 index, std::string *reason)
{
    reason->clear();
    STRUCTURE_ELEMENT *element = Items(&structure->elements)[index];
    const bool isStructure = element->data.type == ELEMENT_STRUCTURE;
    HSTRUCTURE nested = isStructure ? element->data.structure.structure : nullptr;
    if (nested && structure->grammar) {
        HSTRUCTURE start = nullptr;
        RC_CHECK(GrammarQueryStartNode(structure->grammar, &start));
        if (start == nested) {
            *reason = "The start structure can't be deleted.";
            return RC_SUCCESS;
        }
        // Nor the structures that hold it, which it would go with.
        for (HSTRUCTURE holder = start ? ListHolder(start) : nullptr; holder && !holder->root;
             holder = ListHolder(holder)) {
            if (holder != nested) continue;
            *reason = "The structure '" + QualifiedName(element) + "' can't be deleted: it holds the start structure '" +
                      StructureText(start) + "'.";
            return RC_SUCCESS;
        }
    }
    const std::string what = std::string(isStructure ? "The structure '" : "The element '") +
                             QualifiedName(element) + "' can't be deleted: ";
    // What a derived structure has from its base comes back when the grammar
    // is read again; a top-level structure's base is no such origin.
    STRUCTURE_ELEMENT *origin = nullptr;
    if (!isStructure) {
        RC_CHECK(StructureElementQueryParent(element, &origin));
    } else if (nested && !structure->root && nested->parent) {
        RC_CHECK(StructureQueryStructureElement(nested->parent, &origin));
    }
    if (origin) {
        // An override gives up what it holds of its own and is inherited
        // again, unless something holds on to it.
        bool override = false;
        if (!isStructure) RC_CHECK(StructureElementQueryIsOverride(element, &override));
        if (override) return InheritAgainRefusal(structure, element, reason);
        *reason = what + "it comes from '" + QualifiedName(origin) + "'.";
        return RC_SUCCESS;
    }
    // One that stands for a base element of another kind gives way to it.
    if (!isStructure) RC_CHECK(StructureElementQueryStandsFor(element, &origin));
    if (origin) {
        *reason = what + "it stands for '" + QualifiedName(origin) + "', which would come back in its place.";
        return RC_SUCCESS;
    }
    if (!structure->grammar) return RC_SUCCESS;
    // An element deleted from a base takes its plain copies in derived
    // structures along and leaves its overrides there as elements of their
    // own; so does a nested structure its overrides, while its plain copies,
    // structures of their own, count as uses.
    std::vector<std::string> users;
    RC_CHECK(ReferrerNames(structure->grammar, element, !isStructure || !structure->root, &users));
    if (users.empty()) return RC_SUCCESS;
    *reason = what + "it is used by " + UserList(users) + ".";
    return RC_SUCCESS;
}

RC StructureQueryInheritAgainRefusal(HSTRUCTURE structure, int32 index, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || index >= Count(structure)) RC_FAIL(RC_OUT_OF_RANGE);
    STRUCTURE_ELEMENT *element = Items(&structure->elements)[index];
    bool override = false;
    RC_CHECK(StructureElementQueryIsOverride(element, &override));
    try {
        if (!override) {
            *reason = "The element '" + QualifiedName(element) + "' can't be inherited again: it overrides no base "
                      "element, or holds nothing of its own.";
            return RC_SUCCESS;
        }
        RC_CHECK(InheritAgainRefusal(structure, element, reason));
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC StructureQueryDeleteRefusal(HSTRUCTURE structure, int32 index, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || index >= Count(structure)) RC_FAIL(RC_OUT_OF_RANGE);
    try {
        RC_CHECK(DeleteRefusal(structure, index, reason));
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}


// A structure as the user finds it: in the tree where a list holds it, by its
// name alone otherwise.
std::string StructureText(HSTRUCTURE structure)
{
    if (ListHolder(structure)) return QualifiedName(structure->structureElement);
    HSTRING name = nullptr;
    if (StructureQueryName(structure, &name) != RC_SUCCESS || !name) return "";
    return StringGetUTF8String(name);
}

RC StructureQueryEnclosingRefusal(HSTRUCTURE structure, HSTRUCTURE enclosing, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    if (structure->root) {
        if (!enclosing) return RC_SUCCESS;
        try {
            *reason = "The root node can't take an enclosing structure: it holds the grammar's structures, and "
                      "every structure of the grammar is in it.";
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    HSTRUCTURE holder = ListHolder(structure);
    // A top-level structure has no enclosing structure for the file: none
    // is what it has.
    if (!holder || enclosing == holder || (holder->root && !enclosing)) return RC_SUCCESS;
    try {
        const std::string name = QualifiedName(structure->structureElement);
        if (holder->root)
            *reason = "The structure '" + name +
                      "' can't take an enclosing structure: it is a top-level structure of the grammar. "
                      "It is nested by moving it into a structure's element list.";
        else
            *reason = "The structure '" + name + "' can't take another enclosing structure: '" +
                      QualifiedName(holder->structureElement) +
                      "', whose element list holds it, encloses it. It moves by moving its element.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Why the structure may not link to target as its role: a reading of the
// saved grammar would make a structure the file does not hold one of the
// grammar's. Empty when it may (target null or the one it has).
static RC OutsideRefusal(HSTRUCTURE structure, HSTRUCTURE target, HSTRUCTURE current, const char *role,
                         std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    if (!target || target == current) return RC_SUCCESS;
    if (target->root) {
        try {
            *reason = std::string("The root node can't be the ") + role + " of '" + StructureText(structure) +
                      "': it holds the grammar's structures, and the grammar file does not name it.";
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    if (target->grammar == structure->grammar && InGrammarFile(target)) return RC_SUCCESS;
    try {
        *reason = "The structure '" + StructureText(target) + "' can't be the " + role + " of '" +
                  StructureText(structure) +
                  "': it is not in the grammar's structures, and the grammar's file holds only those. "
                  "Add it to the grammar first.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC StructureQueryBuildingBlockRefusal(HSTRUCTURE structure, HSTRUCTURE block, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    if (block != structure->buildingBlock)
        RC_CHECK(StructureQuerySettingRefusal(structure, STRUCTURE_CHANGE_BUILDING_BLOCK, reason));
    if (!reason->empty()) return RC_SUCCESS;
    return OutsideRefusal(structure, block, structure->buildingBlock, "building block", reason);
}

RC BaseChange::CopyInUse(size_t first, std::string *reason)
{
    reason->clear();
    if (structures.empty() || !structures[0]->grammar) return RC_SUCCESS;
    struct Targets {
        std::unordered_set<STRUCTURE_ELEMENT *> elements;
        std::unordered_set<HSTRUCTURE> structures;
        std::unordered_map<HSTRUCTURE, STRUCTURE_ELEMENT *> copyOf;  // a nested copy's structure: its element
        STRUCTURE_ELEMENT *used = nullptr, *user = nullptr;
        GRAMMAR_REFERENCE_KIND kind = GRAMMAR_REFERENCE_DERIVED;
    } targets;
    try {
        // A copy and everything inside a nested one.
        std::vector<std::pair<STRUCTURE_ELEMENT *, STRUCTURE_ELEMENT *>> pending;
        for (size_t n = first; n < copies.size(); n++)
            for (STRUCTURE_ELEMENT *copy : copies[n]) pending.push_back({copy, copy});
        while (!pending.empty()) {
            auto [element, copy] = pending.back();
            pending.pop_back();
            if (!targets.elements.insert(element).second) continue;
            HSTRUCTURE nested = element->data.type == ELEMENT_STRUCTURE ? element->data.structure.structure : nullptr;
            if (!nested) continue;
            targets.structures.insert(nested);
            targets.copyOf[nested] = copy;
            for (int32 i = 0; i < Count(nested); i++) pending.push_back({Items(&nested->elements)[i], copy});
        }
        if (targets.elements.empty()) return RC_SUCCESS;
        // The start structure is a link of the grammar's too: a nested
        // copy made anew would leave it on a structure the grammar no
        // longer holds.
        HSTRUCTURE start = nullptr;
        RC_CHECK(GrammarQueryStartNode(structures[0]->grammar, &start));
        if (start && targets.structures.count(start)) {
            STRUCTURE_ELEMENT *copy = targets.copyOf[start];
            *reason = "The base of '" + StructureText(structures[0]) + "' can't change: '" + QualifiedName(copy) +
                      "', a copy of a base element that the change makes anew, " +
                      (copy->data.structure.structure == start
                           ? std::string("is the start structure.")
                           : "holds the start structure '" + StructureText(start) + "'.") +
                      " Make another structure the start first.";
            return RC_SUCCESS;
        }
        RC_CHECK(GrammarForEachLink(
            structures[0]->grammar,
            [](void *data, const GRAMMAR_LINK *link) -> RC {
                Targets *targets = static_cast<Targets *>(data);
                // Copies of copies are made anew with them.
                if (targets->used || link->kind == GRAMMAR_REFERENCE_DERIVED ||
                    targets->elements.count(link->from))
                    return RC_SUCCESS;
                if (link->element && targets->elements.count(link->element)) {
                    targets->used = link->element;
                } else if (link->structure && targets->structures.count(link->structure)) {
                    targets->used = targets->copyOf[link->structure];
                } else {
                    return RC_SUCCESS;
                }
                targets->user = link->from;
                targets->kind = link->kind;
                return RC_SUCCESS;
            },
            &targets));
        if (!targets.used) return RC_SUCCESS;
        const char *kind = "";
        switch (targets.kind) {
        case GRAMMAR_REFERENCE_EXTENDS: kind = " (extends)"; break;
        case GRAMMAR_REFERENCE_CONSISTS_OF: kind = " (consists of)"; break;
        case GRAMMAR_REFERENCE_REPEAT: kind = " (repeat)"; break;
        case GRAMMAR_REFERENCE_OFFSET_SIZE: kind = " (size)"; break;
        case GRAMMAR_REFERENCE_OFFSET_RELATIVE: kind = " (relative to)"; break;
        default: break;
        }
        *reason = "The base of '" + StructureText(structures[0]) + "' can't change: '" +
                  QualifiedName(targets.used) + "', a copy of a base element that the change makes anew, is used by '" +
                  QualifiedName(targets.user) + "'" + kind + ". Link that to another element first.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC StructureQueryParentRefusal(HSTRUCTURE structure, HSTRUCTURE parent, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    HSTRUCTURE enclosing = structure->enclosing;
    if (parent || parent == structure->parent || !enclosing || enclosing->root || !structure->structureElement)
        return RC_SUCCESS;
    // A grammar file gives the nested structure of a derived structure its
    // enclosing base's namesake as base unless it names another one.
    HSTRUCTURE enclosingBase = nullptr;
    RC_CHECK(StructureQueryParent(enclosing, &enclosingBase));
    if (!enclosingBase) return RC_SUCCESS;
    HSTRING name = nullptr;
    STRUCTURE_ELEMENT *namesake = nullptr;
    RC_CHECK(StructureQueryName(structure, &name));
    if (name) RC_CHECK(StructureQueryElementByName(enclosingBase, name, &namesake, nullptr));
    if (!namesake || namesake->data.type != ELEMENT_STRUCTURE) return RC_SUCCESS;
    try {
        *reason = "The structure '" + QualifiedName(structure->structureElement) +
                  "' can't be without a base: in a derived structure it extends '" + QualifiedName(namesake) +
                  "', its namesake in the base, unless it names another base.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Why the structure may not extend parent (empty when it may): parent (with
// parentItself), or a base of parent's, holds the structure, or a structure
// based on the structure. A file may name parent itself (its reading gives
// the structure the elements read before it), but an edit's fill would give
// the structure a copy of itself; a reading of a file whose base holds the
// structure through its own bases refuses the file, and a nested structure
// based on the structure would take copies of itself without end.
RC EnclosingBaseRefusal(HSTRUCTURE structure, HSTRUCTURE parent, bool parentItself, std::string *reason)
{
    reason->clear();
    if (!parent || parent == structure->parent) return RC_SUCCESS;
    try {
        if (parentItself && Encloses(parent, structure)) {
            *reason = "The structure '" + StructureText(structure) + "' can't extend '" + StructureText(parent) +
                      "', which holds it: it would take a copy of itself.";
            return RC_SUCCESS;
        }
        int32 links = 0;
        for (HSTRUCTURE base = parent->parent; base && links <= STRUCTURE_MAX_INHERITANCE_DEPTH;
             base = base->parent, links++) {
            if (!Encloses(base, structure)) continue;
            *reason = "The structure '" + StructureText(structure) + "' can't extend '" + StructureText(parent) +
                      "': its base '" + StructureText(base) +
                      "' holds it, and a structure that extends a structure enclosing it would hold copies of itself.";
            return RC_SUCCESS;
        }
        // Nor one whose chain holds a structure based on the structure: the
        // fill would copy that one into the structure, and into the copy.
        links = 0;
        for (HSTRUCTURE base = parentItself ? parent : parent->parent; base && links <= STRUCTURE_MAX_INHERITANCE_DEPTH;
             base = base->parent, links++) {
            HSTRUCTURE derived = nullptr;
            auto visit = [&](HSTRUCTURE nested) {
                int32 up = 0;
                for (HSTRUCTURE walk = nested->parent; walk && !derived && up <= STRUCTURE_MAX_INHERITANCE_DEPTH;
                     walk = walk->parent, up++)
                    if (walk == structure) derived = nested;
            };
            ForEachNested(base, visit);
            if (!derived) continue;
            *reason = "The structure '" + StructureText(structure) + "' can't extend '" + StructureText(parent) +
                      "': '" + StructureText(derived) + "', which '" + StructureText(parent) +
                      (base == parent ? "' holds, " : "' has from its base '" + StructureText(base) + "', ") +
                      "is based on it, and would hold copies of itself without end.";
            return RC_SUCCESS;
        }
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Why the elements of the structure at rebase.structures[0] and of the
// structures derived from it may not take parent as their base (empty when
// they may). After the change an element that stays (all but the plain
// copies that go: the structure's own with a fill, those of the derived
// structures, which are filled anew) and bears the name of one of parent's
// elements stands for it, as a reading of the file has it, and must be of
// its kind: the reader reports one of another kind ("different type than
// parent"). A nested structure standing for one of parent's is filled from
// that one as it is read, a base of its own coming after: its elements are
// held to the same rule, where they are no plain copies.
static RC KindChangeRefusal(const BaseChange &rebase, HSTRUCTURE parent, bool ownCopiesGo, std::string *reason)
{
    reason->clear();
    try {
        std::unordered_set<STRUCTURE_ELEMENT *> going;
        for (size_t n = ownCopiesGo ? 0 : 1; n < rebase.copies.size(); n++)
            going.insert(rebase.copies[n].begin(), rebase.copies[n].end());
        // Each structure with the base its elements stand for; nested marks
        // a nested structure, whose plain copies are found as it is walked.
        struct Pair {
            HSTRUCTURE structure, base;
            bool nested;
        };
        std::vector<Pair> pending;
        for (HSTRUCTURE structure : rebase.structures) pending.push_back({structure, parent, false});
        while (!pending.empty()) {
            const Pair pair = pending.back();
            pending.pop_back();
            for (int32 i = 0; i < Count(pair.structure); i++) {
                STRUCTURE_ELEMENT *element = Items(&pair.structure->elements)[i];
                if (going.count(element)) continue;
                if (pair.nested) {
                    STRUCTURE_ELEMENT *base = nullptr;
                    bool inherited = false;
                    RC_CHECK(StructureElementQueryParent(element, &base));
                    if (base) RC_CHECK(StructureElementQuerySettingsInherited(element, false, &inherited));
                    if (base && inherited && StructureElementCompare(element, base) == 0) continue;
                }
                HSTRING name = nullptr;
                STRUCTURE_ELEMENT *model = nullptr;
                RC_CHECK(StructureElementQueryName(element, &name));
                if (StringIsEmpty(name)) continue;
                RC_CHECK(StructureQueryElementByName(pair.base, name, &model, nullptr));
                if (!model) continue;
                if (model->data.type != element->data.type) {
                    *reason = "The structure '" + StructureText(rebase.structures[0]) + "' can't extend '" +
                              StructureText(parent) + "': its element '" + QualifiedName(element) + "' (" +
                              StructureElementTypeQueryName(element->data.type, true) + ") has the name of '" +
                              QualifiedName(model) + "' (" + StructureElementTypeQueryName(model->data.type, true) +
                              "), which it would stand for, and an element stands only for one of its kind. Rename "
                              "it first.";
                    return RC_SUCCESS;
                }
                HSTRUCTURE nested = element->data.type == ELEMENT_STRUCTURE ? element->data.structure.structure : nullptr;
                HSTRUCTURE modelNested = model->data.type == ELEMENT_STRUCTURE ? model->data.structure.structure : nullptr;
                if (nested && modelNested && nested != modelNested) pending.push_back({nested, modelNested, true});
            }
        }
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC StructureQueryBaseChangeRefusal(HSTRUCTURE structure, HSTRUCTURE parent, bool fillDerivedElements,
                                   std::string *reason)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    RC_CHECK(OutsideRefusal(structure, parent, structure->parent, "base", reason));
    if (!reason->empty()) return RC_SUCCESS;
    RC_CHECK(EnclosingBaseRefusal(structure, parent, true, reason));
    if (!reason->empty()) return RC_SUCCESS;
    // A base whose settings come from the structure, through bases or
    // enclosing structures, would close a cycle; a base holding a structure
    // derived from this one would have the fill copy it into itself.
    if (parent && parent != structure->parent && !Encloses(parent, structure)) {
        const char *why = nullptr;
        if (parent == structure || InheritanceReaches(parent, structure))
            why = "', which takes its settings from it through its bases or enclosing structures: the chain of "
                  "bases would lead back to it.";
        else if (HoldsDerivedFrom(parent, structure))
            why = "', which holds a structure derived from it: the base's elements, that one among them, would be "
                  "copied into it without end.";
        else if (!structure->grammar)
            why = "': a structure of no grammar takes no base.";
        if (why) {
            try {
                *reason = "The structure '" + StructureText(structure) + "' can't extend '" + StructureText(parent) +
                          why;
            } catch (const std::bad_alloc &) {
                RC_FAIL(RC_OUT_OF_MEMORY);
            }
            return RC_SUCCESS;
        }
    }
    // A file may name it (its reading gives the structure the elements read
    // before it), an edit's fill would give the structure a copy of itself.
    if (parent && parent != structure->parent && Encloses(parent, structure)) {
        try {
            *reason = "The structure '" + StructureText(structure) + "' can't extend '" + StructureText(parent) +
                      "', which holds it: it would take a copy of itself.";
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }
    RC_CHECK(StructureQueryParentRefusal(structure, parent, reason));
    if (!reason->empty() || parent == structure->parent) return RC_SUCCESS;
    BaseChange rebase;
    RC_CHECK(rebase.Prepare(structure));
    RC_CHECK(rebase.CopyInUse(fillDerivedElements && structure->parent ? 0 : 1, reason));
    if (!reason->empty() || !parent) return RC_SUCCESS;
    RC_CHECK(KindChangeRefusal(rebase, parent, fillDerivedElements && structure->parent, reason));
    if (!reason->empty()) return RC_SUCCESS;
    return BaseChangeCopiesRefusal(structure, parent, fillDerivedElements, rebase, reason);
}

RC StructureQueryParentChangeRefusal(HSTRUCTURE structure, HSTRUCTURE parent, std::string *reason)
{
    return StructureQueryBaseChangeRefusal(structure, parent, true, reason);
}

// Whether the element stands in a list of the grammar's file.
static bool ElementInGrammarFile(STRUCTURE_ELEMENT *element, HGRAMMAR grammar)
{
    HSTRUCTURE holder = nullptr;
    if (StructureElementQueryHoldingStructure(element, &holder) != RC_SUCCESS || !holder) return false;
    return holder->grammar == grammar && ListContains(holder, element) && InGrammarFile(holder);
}

// The element and, for a structure element, its structure and everything in it.
static void CollectInside(STRUCTURE_ELEMENT *element, std::unordered_set<const void *> *inside)
{
    inside->insert(element);
    if (element->data.type != ELEMENT_STRUCTURE || !element->data.structure.structure) return;
    HSTRUCTURE structure = element->data.structure.structure;
    inside->insert(structure);
    for (int32 i = 0; i < Count(structure); i++) CollectInside(Items(&structure->elements)[i], inside);
}

// What a link is to the structure or element it comes from, in words.
static const char *LinkRole(const GRAMMAR_LINK *link)
{
    switch (link->kind) {
    case GRAMMAR_REFERENCE_STRUCTURE:
    case GRAMMAR_REFERENCE_OFFSET_TARGET: return "referenced structure";
    case GRAMMAR_REFERENCE_EXTENDS: return "base";
    case GRAMMAR_REFERENCE_CONSISTS_OF: return "building block";
    case GRAMMAR_REFERENCE_REPEAT: return "repeat count";
    case GRAMMAR_REFERENCE_OFFSET_SIZE: return "referenced size";
    case GRAMMAR_REFERENCE_OFFSET_RELATIVE: return "relative-to element";
    case GRAMMAR_REFERENCE_DERIVED: return link->from->data.type == ELEMENT_STRUCTURE ? "base" : "base element";
    }
    return "link";
}

// Why the element may not join the lists of grammar's file with the links it
// brings, its own and those of everything in it: the file refers only to
// what it holds, so each link names a structure or an element of the
// grammar's file, or one that joins with it. Empty when it may.
static RC JoiningLinksRefusal(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, std::string *reason)
{
    struct Walk {
        HGRAMMAR grammar;
        STRUCTURE_ELEMENT *joining;
        std::unordered_set<const void *> inside;
        const GRAMMAR_LINK *outside = nullptr;
        GRAMMAR_LINK found = {};
    } walk;
    walk.grammar = structure->grammar;
    walk.joining = element;
    try {
        CollectInside(element, &walk.inside);
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    RC rc = StructureElementForEachLink(
        element,
        [](void *userData, const GRAMMAR_LINK *link) -> RC {
            Walk *walk = static_cast<Walk *>(userData);
            if (walk->outside) return RC_SUCCESS;
            // A copy of a base element, and a nested structure standing for
            // the base's namesake, follow the base as the join takes its
            // elements anew; the base is checked on its own.
            if (link->kind == GRAMMAR_REFERENCE_DERIVED) {
                if (link->element) return RC_SUCCESS;
                STRUCTURE_ELEMENT *base = nullptr;
                RC_CHECK(StructureElementQueryParent(link->from, &base));
                if (base && base->data.type == ELEMENT_STRUCTURE && base->data.structure.structure == link->structure)
                    return RC_SUCCESS;
            }
            bool held = false;
            if (link->structure) {
                HSTRUCTURE target = link->structure;
                held = walk->inside.count(target) ||
                       (!target->tornDown && target->grammar == walk->grammar && InGrammarFile(target));
            } else if (link->element) {
                held = walk->inside.count(link->element) || ElementInGrammarFile(link->element, walk->grammar);
            } else {
                held = true;
            }
            if (!held) {
                walk->found = *link;
                walk->outside = &walk->found;
            }
            return RC_SUCCESS;
        },
        &walk);
    RC_CHECK(rc);
    if (!walk.outside) return RC_SUCCESS;
    const GRAMMAR_LINK *link = walk.outside;
    HSTRING name = nullptr;
    RC_CHECK(StructureElementQueryName(element, &name));
    try {
        const char *own = name ? StringGetUTF8String(name) : nullptr;
        const bool nested = element->data.type == ELEMENT_STRUCTURE;
        std::string text = std::string(nested ? "The structure '" : "The element '") + (own ? own : "") +
                           "' can't be added";
        if (!structure->root) text += " to '" + StructureText(structure) + "'";
        // The structure element stands for its structure: its links are the structure's.
        text += link->from == element ? std::string(": its ") + LinkRole(link)
                                      : std::string(": the ") + LinkRole(link) + " of '" + QualifiedName(link->from) +
                                            "'";
        std::string target;
        if (link->structure) target = link->structure->tornDown ? "" : StructureText(link->structure);
        else target = QualifiedName(link->element);
        if (target.empty())
            text += std::string(", ") + (link->structure ? "a structure" : "an element") +
                    " no longer in the grammar, is not in the grammar's structures";
        else
            text += ", '" + target + "', is not in the grammar's structures";
        text += ", and the file refers only to what it holds. Link it to what the grammar holds first.";
        *reason = text;
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC StructureQueryInsertionRefusal(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, std::string *reason)
{
    if (!structure || !element || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    HSTRUCTURE holder = nullptr, nested = nullptr, referenced = nullptr;
    HSTRING name = nullptr, referencedName = nullptr;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    bool held = false;
    RC_CHECK(StructureElementQueryType(element, &kind));
    RC_CHECK(StructureElementQueryName(element, &name));
    RC_CHECK(StructureElementQueryHoldingStructure(element, &holder));
    if (holder) RC_CHECK(StructureQueryContainsElement(holder, element, &held));
    if (kind == ELEMENT_STRUCTURE) RC_CHECK(StructureElementStructureQueryStructure(element, &nested));
    if (kind == ELEMENT_STRUCTURE_REF || kind == ELEMENT_OFFSET) {
        RC_CHECK(StructureElementStructureRefQueryReferencedStructure(element, &referenced));
        RC_CHECK(StructureElementStructureRefQueryReferencedStructureName(element, &referencedName));
    }
    const char *own = name ? StringGetUTF8String(name) : nullptr;
    try {
        const std::string quoted = "'" + std::string(own ? own : "") + "'";
        // In the user's words: a structure is a structure, and the root
        // node's list is the grammar's structures.
        if (held && kind == ELEMENT_STRUCTURE && holder->root)
            *reason = "The structure " + quoted + " can't be added: it is one of the grammar's structures already, "
                      "and a structure stands in one place.";
        else if (held && kind == ELEMENT_STRUCTURE)
            *reason = "The structure " + quoted + " can't be added: it is nested in '" + StructureText(holder) +
                      "' already, and a structure stands in one place.";
        else if (held)
            *reason = "The element " + quoted + " can't be added: it is in the element list of '" +
                      StructureText(holder) + "' already, and an element stands in one list.";
        else if (StringQueryXmlForbiddenChar(name))
            RC_CHECK(StringQueryXmlTextRefusal(name, "name of an element the grammar holds", reason));
        else if (structure->root && kind != ELEMENT_STRUCTURE)
            *reason = "The element " + quoted + " can't be added to the root node: its list holds the grammar's "
                      "structures, and the grammar file has no place for another element there. Add it to a "
                      "structure.";
        else if (kind == ELEMENT_STRUCTURE && nested && nested->root)
            // The root's list holds every structure of its grammar: in a list
            // itself, it would hold itself.
            *reason = "The root node can't be added: it holds the grammar's structures, and added to a list it "
                      "would hold itself.";
        else if (kind == ELEMENT_STRUCTURE && !nested)
            *reason = "An element of kind structure without a structure can't be added: it stands for a nested "
                      "structure, which the file writes in its place.";
        else if (kind == ELEMENT_STRUCTURE && StringIsEmpty(name))
            *reason = "A nested structure without a name can't be added: the file finds a structure by its name. "
                      "Give it a name first.";
        else if (kind == ELEMENT_STRUCTURE && nested->grammar && nested->grammar != structure->grammar)
            *reason = "The structure " + quoted + " can't be added to '" + StructureText(structure) +
                      "': it is a structure of another grammar.";
        else if ((kind == ELEMENT_STRUCTURE_REF || kind == ELEMENT_OFFSET) && !referenced && !referencedName)
            *reason = std::string(kind == ELEMENT_OFFSET ? "The offset " : "The structure reference ") + quoted +
                      " can't be added: it refers to no structure, and the file would read it back as a reference "
                      "to the structure named " + quoted + ", whichever that is.";
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    if (!reason->empty()) return RC_SUCCESS;
    if (InGrammarFile(structure)) {
        RC_CHECK(JoiningLinksRefusal(structure, element, reason));
        if (!reason->empty()) return RC_SUCCESS;
    }
    std::vector<HSTRUCTURE> derived;
    DerivedIndex derivedIndex;
    RC_CHECK(DerivedStructuresAtAnyDepth(structure, &derived, &derivedIndex));
    return InsertionRefusal(structure, element, Count(structure), derived, derivedIndex, true, reason, nullptr);
}
