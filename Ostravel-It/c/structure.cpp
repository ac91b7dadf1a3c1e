#include "structure.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "byteorder.h"
#include "elementcustom.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "elementscript.h"
#include "elementstring.h"
#include "elementstructref.h"
#include "koexpeval.h"
#include "kogrammar.h"
#include "korenv.h"
#include "structureint.h"
#include "trace.h"
#include "value.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/structure";

#define STRUCTURE_TAG 0x55525453u  // "STRU" in memory order
#define FREED_TAG 0x44455246u      // "FRED"

static const char DEFAULT_ENCODING[] = "ISO_8859-1:1987";
static const RGBCOLOR defaultFillColor = {1.0f, 1.0f, 1.0f};
static const RGBCOLOR defaultStrokeColor = {0.0f, 0.0f, 0.0f};

// ---------------------------------------------------------------- small helpers

static void ReleaseString(HSTRING *string, const char *what)
{
    if (!*string) return;
    if (StringDestroy(*string) != RC_SUCCESS) REPORT_DESTROY(what, "StringDestroy");
    *string = nullptr;
}

static void ReleaseExpression(HEXPEVAL *expression, const char *what)
{
    if (!*expression) return;
    if (ExpEvalDestroy(*expression) != RC_SUCCESS) REPORT_DESTROY(what, "ExpEvalDestroy");
    *expression = nullptr;
}

// A key of the name index: the UTF-16 text of a name. Names are looked up
// for every element a grammar reads, fills or renames, so the index compares
// plain copies rather than the strings, whose every query takes their lock.
struct NameKey {
    std::u16string text;
};

// Orders keys as StringCompareUTF16Keys orders the names they copy: by the
// stored UTF-16 bytes, then the shorter first.
static int CompareNameKeys(const void *key1, const void *key2)
{
    const std::u16string &first = ((const NameKey *)key1)->text;
    const std::u16string &second = ((const NameKey *)key2)->text;
    const size_t shorter = std::min(first.size(), second.size());
    const int result = shorter ? memcmp(second.data(), first.data(), shorter * sizeof(char16_t)) : 0;
    if (result) return result;
    return first.size() == second.size() ? 0 : (second.size() > first.size() ? 1 : -1);
}

static RC MakeNameKey(HSTRING name, NameKey *key)
{
    const uint16_t *text = nullptr;
    int length = 0;
    RC_CHECK(StringQueryUTF16String(name, &text, &length));
    try {
        key->text.assign((const char16_t *)text, text && length > 0 ? (size_t)length : 0);
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

static RC DestroyKey(void *key)
{
    delete (NameKey *)key;
    return RC_SUCCESS;
}

static HSTRINGFACTORY FactoryOf(HSTRUCTURE structure)
{
    HSTRINGFACTORY factory = nullptr;
    if (structure && structure->grammar) GrammarQueryStringFactory(structure->grammar, &factory);
    return factory;
}

static HLOGSRC LogSourceOf(HSTRUCTURE structure)
{
    HLOGSRC source = nullptr;
    if (structure && structure->grammar) GrammarQueryLogSrc(structure->grammar, &source);
    return source;
}

// The structure's name in effect for messages, in UTF-8 as every message
// and refusal is (a name outside Latin-1 must not lose its characters).
const char *NameText(HSTRUCTURE structure, const char *none)
{
    HSTRING name = nullptr;
    if (structure) StructureQueryName(structure, &name);
    const char *text = name ? StringGetUTF8String(name) : nullptr;
    return text ? text : none;
}

// Whether start is reached from from by following next (a cycle guard for
// the setters of links).
template <typename Next>
static bool ChainReaches(HSTRUCTURE from, HSTRUCTURE target, Next next)
{
    for (HSTRUCTURE walk = from; walk; walk = next(walk))
        if (walk == target) return true;
    return false;
}

// Whether target is reached from from through base and enclosing links, the
// two a structure's inherited settings follow (a cycle guard for the setters
// of both: a cycle of them would send every lookup round for ever).
bool InheritanceReaches(HSTRUCTURE from, HSTRUCTURE target)
{
    std::vector<HSTRUCTURE> pending;
    std::unordered_set<HSTRUCTURE> seen;
    if (from) pending.push_back(from);
    while (!pending.empty()) {
        HSTRUCTURE walk = pending.back();
        pending.pop_back();
        if (walk == target) return true;
        if (!seen.insert(walk).second) continue;
        if (walk->parent) pending.push_back(walk->parent);
        if (walk->enclosing) pending.push_back(walk->enclosing);
    }
    return false;
}

RC StructureQueryInheritanceReaches(HSTRUCTURE from, HSTRUCTURE target, bool *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = InheritanceReaches(from, target);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- name index

// The element's entry under its current name, or -1.
static int32 IndexPositionOf(HSTRUCTURE structure, STRUCTURE_ELEMENT *element)
{
    HSTRING name = nullptr;
    if (StructureElementQueryName(element, &name) == RC_SUCCESS && name) {
        void *value = nullptr;
        int32 position = 0;
        bool found = false;
        NameKey key;
        if (MakeNameKey(name, &key) == RC_SUCCESS &&
            SortColFind(structure->nameIndex, &key, &value, &position, &found) == RC_SUCCESS && found &&
            value == element)
            return position;
    }
    return -1;
}

static RC IndexRemove(HSTRUCTURE structure, STRUCTURE_ELEMENT *element)
{
    if (!structure->nameIndex) return RC_SUCCESS;
    // A name may become free below a remembered suffix: find the lowest again.
    if (structure->nextSuffix) structure->nextSuffix->clear();
    int32 position = IndexPositionOf(structure, element);
    if (position >= 0) {
        RC_CHECK(SortColDeleteAtIndex(structure->nameIndex, position));
        return RC_SUCCESS;
    }
    RC_CHECK(SortColDeleteByValue(structure->nameIndex, element, nullptr, nullptr));
    return RC_SUCCESS;
}

static RC IndexInsert(HSTRUCTURE structure, HSTRING name, STRUCTURE_ELEMENT *element)
{
    if (!name || !structure->nameIndex) return RC_SUCCESS;
    NameKey *key = new (std::nothrow) NameKey;
    if (!key) RC_FAIL(RC_OUT_OF_MEMORY);
    RC rc = MakeNameKey(name, key);
    if (rc == RC_SUCCESS) rc = SortColInsert(structure->nameIndex, key, element, nullptr);
    if (rc != RC_SUCCESS) {
        delete key;
        RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

bool ListContains(HSTRUCTURE structure, STRUCTURE_ELEMENT *element)
{
    STRUCTURE_ELEMENT **items = Items(&structure->elements);
    for (int32 i = 0; i < Count(structure); i++)
        if (items[i] == element) return true;
    return false;
}

// Whether the structure's own element sits in its enclosing structure's list.
bool ListedInEnclosing(HSTRUCTURE structure)
{
    return structure->enclosing && structure->structureElement &&
           ListContains(structure->enclosing, structure->structureElement);
}

// ---------------------------------------------------------------- hooks of the element module

static RC HookQueryName(HSTRUCTURE structure, HSTRING *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    return StructureQueryName(structure, out);
}

static RC HookQueryElementByName(HSTRUCTURE structure, HSTRING name, STRUCTURE_ELEMENT **out)
{
    return StructureQueryElementByName(structure, name, out, nullptr);
}

// Moves an element's entry when the element renames itself; an element that
// has left the list is not indexed again.
static RC HookRenameElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, HSTRING, HSTRING newName)
{
    if (!structure || !element) RC_FAIL(RC_INVALID_PARAMETER);
    if (!ListContains(structure, element)) return RC_SUCCESS;
    RC_CHECK(IndexRemove(structure, element));
    RC_CHECK(IndexInsert(structure, newName, element));
    return RC_SUCCESS;
}

static RC HookQueryElementIndex(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    bool found = false;
    int32 index = 0;
    RC_CHECK(StructureQueryElementIndex(structure, element, &index, &found));
    *out = found ? index : -1;
    return RC_SUCCESS;
}

static RC HookDeleteElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element)
{
    return StructureDeleteElement(structure, element, nullptr);
}

static RC HookRemoveElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, bool merge)
{
    return StructureRemoveElement(structure, element, merge, nullptr);
}

static RC HookCreate(HSTRUCTURE *out, HGRAMMAR grammar) { return StructureCreate(out, grammar, "Element", nullptr); }

static RC HookCreateReference(HSTRUCTURE *out, HSTRUCTURE structure)
{
    return StructureCreateReference(out, structure, "Element", nullptr);
}

static RC HookDestroy(HSTRUCTURE structure) { return StructureDestroy(structure, nullptr); }

static RC HookFillDerived(HSTRUCTURE structure)
{
    return StructureFillDerivedElements(structure, nullptr, ELEMENT_NONE, nullptr);
}

static RC HookCopy(HSTRUCTURE *out, HSTRUCTURE source) { return StructureCopy(out, source, "Copy to Structure", nullptr); }

static RC HookLengthData(HSTRUCTURE structure, LENGTH_DATA **out) { return StructureQueryLengthData(structure, out); }

static RC HookForEachDerivedElement(STRUCTURE_ELEMENT *base, RC (*visit)(STRUCTURE_ELEMENT *, void *), void *userData)
{
    HSTRUCTURE structure = nullptr;
    RC_CHECK(StructureElementQueryHoldingStructure(base, &structure));
    if (!structure || !structure->grammar) return RC_SUCCESS;
    // A nested structure's link names its base structure, not that
    // structure's element.
    HSTRUCTURE baseStructure = nullptr;
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(base, &kind));
    if (kind == ELEMENT_STRUCTURE) RC_CHECK(StructureElementStructureQueryStructure(base, &baseStructure));
    struct Walk {
        STRUCTURE_ELEMENT *base;
        HSTRUCTURE baseStructure;
        RC (*visit)(STRUCTURE_ELEMENT *, void *);
        void *userData;
    } walk = {base, baseStructure, visit, userData};
    RC_CHECK(GrammarForEachLink(
        structure->grammar,
        [](void *data, const GRAMMAR_LINK *link) -> RC {
            const Walk *walk = static_cast<const Walk *>(data);
            if (link->kind != GRAMMAR_REFERENCE_DERIVED) return RC_SUCCESS;
            // A nested structure that stands for the base's and has a base of
            // its own links to the base's by its element only.
            STRUCTURE_ELEMENT *standsFor = nullptr;
            if (walk->baseStructure) RC_CHECK(StructureElementQueryParent(link->from, &standsFor));
            if (link->element != walk->base && !(walk->baseStructure && link->structure == walk->baseStructure) &&
                !(standsFor && standsFor == walk->base))
                return RC_SUCCESS;
            return walk->visit(link->from, walk->userData);
        },
        &walk));
    return RC_SUCCESS;
}

// An element's link to its base element: a derived structure element's
// structure is filled from its base; a cut link keeps the elements as they are.
static RC HookSetParent(HSTRUCTURE structure, HSTRUCTURE parent, bool fill)
{
    return fill ? StructureSetParent(structure, parent, true) : StructureLinkParent(structure, parent);
}

static RC HookGrammarDestroy(HGRAMMAR grammar, const char *, void *owner) { return GrammarDestroy(grammar, owner); }

static RC SetNameOne(HSTRUCTURE structure, HSTRING name);
static RC HookQueryStandIn(HSTRUCTURE structure, HSTRING name, HSTRUCTURE *out);
static RC LinkEnclosing(HSTRUCTURE structure, HSTRUCTURE enclosing);

static bool InstallElementHooks()
{
    static const ELEMENT_STRUCTURE_HOOKS hooks = []() {
        ELEMENT_STRUCTURE_HOOKS hooks = {};
        hooks.notifyChangeBefore = StructureNotifyChangeBefore;
        hooks.notifyChangeAfter = StructureNotifyChangeAfter;
        hooks.queryName = HookQueryName;
        hooks.setName = SetNameOne;
        hooks.queryElementByName = HookQueryElementByName;
        hooks.renameElement = HookRenameElement;
        hooks.queryGrammar = StructureQueryGrammar;
        hooks.forEachDerivedElement = HookForEachDerivedElement;
        hooks.queryIsTopLevel = StructureQueryIsTopLevel;
        hooks.queryElementIndex = HookQueryElementIndex;
        hooks.queryStructureElement = StructureQueryStructureElement;
        hooks.queryEnclosingStructure = StructureQueryEnclosingStructure;
        hooks.queryParent = StructureQueryParent;
        hooks.queryStandIn = HookQueryStandIn;
        hooks.setEnclosingStructure = LinkEnclosing;
        hooks.deleteElement = HookDeleteElement;
        hooks.removeElement = HookRemoveElement;
        hooks.create = HookCreate;
        hooks.createReference = HookCreateReference;
        hooks.destroy = HookDestroy;
        hooks.setParent = HookSetParent;
        hooks.fillDerivedElements = HookFillDerived;
        hooks.copy = HookCopy;
        hooks.compare = StructureCompare;
        hooks.queryRepeatMin = StructureQueryRepeatMin;
        hooks.queryDefaultSigned = StructureQueryDefaultSigned;
        hooks.queryLengthData = HookLengthData;
        hooks.setLength = StructureSetLength;
        hooks.grammarQueryLogSrc = GrammarQueryLogSrc;
        hooks.grammarQueryStringFactory = GrammarQueryStringFactory;
        hooks.grammarDestroy = HookGrammarDestroy;
        return hooks;
    }();
    StructureElementSetStructureHooks(&hooks);
    return true;
}

// Elements made before the first structure find the hooks in place.
static const bool hooksInstalled = InstallElementHooks();

// ---------------------------------------------------------------- life cycle and counts

RC StructureCreate(HSTRUCTURE *out, HGRAMMAR grammar, const char *, void *)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    (void)hooksInstalled;
    HSTRUCTURE structure = (HSTRUCTURE)MemoryAllocZeroed(sizeof(_STRUCTURE));
    if (!structure) RC_FAIL(RC_OUT_OF_MEMORY);
    structure->tag = STRUCTURE_TAG;
    structure->strongCount = 1;
    structure->alignment = 1;
    structure->order = ORDER_TYPE_FIXED;
    DynamicArrayInit(&structure->elements, sizeof(STRUCTURE_ELEMENT *));
    DynamicArrayInit(&structure->floatingStructures, sizeof(HSTRUCTURE));
    RC rc = RC_SUCCESS;
    if (grammar) {
        rc = GrammarCreateUniqueID(grammar, &structure->id);
        if (rc == RC_SUCCESS) rc = GrammarCreateWeakReference(&structure->grammar, grammar);
    }
    if (rc == RC_SUCCESS) rc = SortColCreate(&structure->nameIndex, CompareNameKeys, DestroyKey, nullptr);
    if (rc == RC_SUCCESS) rc = MutexCreate(&structure->lock);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (structure->nameIndex) SortColDestroy(structure->nameIndex);
        if (structure->grammar) GrammarDestroyWeakReference(structure->grammar);
        MemoryFree(structure);
        return rc;
    }
    *out = structure;
    return RC_SUCCESS;
}

RC StructureCreateReference(HSTRUCTURE *out, HSTRUCTURE structure, const char *, void *)
{
    if (!out || !structure) RC_FAIL(RC_INVALID_PARAMETER);
    structure->strongCount.fetch_add(1, std::memory_order_relaxed);
    *out = structure;
    return RC_SUCCESS;
}

RC StructureCreateWeakReference(HSTRUCTURE *out, HSTRUCTURE structure, const char *, void *)
{
    if (!out || !structure) RC_FAIL(RC_INVALID_PARAMETER);
    structure->weakCount.fetch_add(1, std::memory_order_relaxed);
    *out = structure;
    return RC_SUCCESS;
}

static RC StructureFree(HSTRUCTURE structure);

// An element that leaves the structure for good forgets it: the element's link
// to its enclosing structure is not counted, and whoever still holds the
// element may keep it after the structure is gone. A structure element's link
// is its own structure's (counted) and stays.
static void ForgetEnclosing(HSTRUCTURE structure, STRUCTURE_ELEMENT *element)
{
    HSTRUCTURE enclosing = nullptr;
    if (element->data.type == ELEMENT_STRUCTURE) return;
    if (StructureElementQueryEnclosingStructure(element, &enclosing) == RC_SUCCESS && enclosing == structure &&
        StructureElementSetEnclosingStructure(element, nullptr) != RC_SUCCESS)
        REPORT_DESTROY("element enclosing structure", "StructureElementSetEnclosingStructure");
}

// Whether the one reference left is that of the structure's own structure
// element while no list or holder has that element: nobody can reach the
// structure any more, so it is torn down rather than left in that cycle.
static bool HeldOnlyByIdleElement(HSTRUCTURE structure)
{
    STRUCTURE_ELEMENT *own = structure->structureElement;
    return structure->strongCount == 1 && own && own->referenceCount == 0 && own->lock &&
           own->data.structure.structure == structure;
}

RC StructureDestroy(HSTRUCTURE structure, void *)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (structure->strongCount <= 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Structure released more often than referenced");
        return RC_SUCCESS;
    }
    int32 count = structure->strongCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if ((structure->userData && count <= 1) || count <= 0 || HeldOnlyByIdleElement(structure))
        return StructureFree(structure);
    return RC_SUCCESS;
}

RC StructureDestroyWeakReference(HSTRUCTURE structure, void *)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (structure->weakCount <= 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Structure weak reference released more often than taken");
        return RC_SUCCESS;
    }
    int32 count = structure->weakCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count <= 0) return StructureFree(structure);
    return RC_SUCCESS;
}

RC StructureCreateReferenceCallback(HSTRUCTURE *out, HSTRUCTURE structure)
{
    return StructureCreateReference(out, structure, "Create Structure Reference Callback", nullptr);
}

RC StructureDestroyCallback(HSTRUCTURE structure) { return StructureDestroy(structure, nullptr); }

RC StructureDestroyWeakReferenceCallback(HSTRUCTURE structure)
{
    return StructureDestroyWeakReference(structure, nullptr);
}

RC StructureQueryIsTornDown(HSTRUCTURE structure, bool *out)
{
    if (!structure || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = structure->tornDown || structure->tearingDown;
    return RC_SUCCESS;
}

static void ReleaseWeak(HSTRUCTURE *link, const char *what)
{
    if (!*link) return;
    HSTRUCTURE target = *link;
    *link = nullptr;
    if (StructureDestroyWeakReference(target, nullptr) != RC_SUCCESS)
        REPORT_DESTROY(what, "StructureDestroyWeakReference");
}

// Releases the contents once the owners are gone and frees the record once the
// links are gone too. A teardown runs once; the record is never freed while
// its own teardown runs (a nested structure gives its enclosing link back in
// the middle of it), the teardown's end frees it instead.
static RC StructureFree(HSTRUCTURE structure)
{
    bool userData = structure->userData != nullptr;
    int32 strong = structure->strongCount;
    RC result = RC_SUCCESS;
    if (((strong == 1 && (userData || HeldOnlyByIdleElement(structure))) || (strong <= 0 && !userData)) &&
        !structure->tearingDown && !structure->tornDown) {
        structure->tearingDown = true;
        STRUCTURE_ELEMENT *own = structure->structureElement;
        if (own && own->referenceCount <= 1) {
            structure->structureElement = nullptr;
            if (StructureElementDestroyWeakReference(own) != RC_SUCCESS)
                REPORT_DESTROY("structure->structureElement", "StructureElementDestroyWeakReference");
        }
        if (userData) {
            RC rc = StructureSetChangeCallback(structure, nullptr, nullptr, nullptr);
            if (rc != RC_SUCCESS) RC_FAIL(rc);
        }
        RC rc = LinkEnclosing(structure, nullptr);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        ReleaseString(&structure->name, "structure->name");
        ReleaseString(&structure->valueExpression, "structure->valueExpression");
        ReleaseString(&structure->description, "structure->description");
        ReleaseString(&structure->comment, "structure->comment");
        ReleaseString(&structure->length.expression, "structure->length.expression");
        ReleaseExpression(&structure->length.parsed, "structure->length.parsed");
        REPEAT_COUNT *counts[] = {&structure->repeatMin, &structure->repeatMax};
        for (REPEAT_COUNT *count : counts) {
            ReleaseString(&count->expression, "repeat count text");
            ReleaseExpression(&count->parsed, "repeat count expression");
        }
        if (structure->parent) structure->parent->derivedCount--;
        ReleaseWeak(&structure->parent, "structure->parent");
        ReleaseWeak(&structure->buildingBlock, "structure->buildingBlock");
        if (structure->alignmentElement) {
            if (StructureElementDestroy(structure->alignmentElement) != RC_SUCCESS)
                REPORT_DESTROY("structure->alignmentElement", "StructureElementDestroy");
            structure->alignmentElement = nullptr;
        }
        if (structure->repeatCountElement) {
            if (StructureElementDestroyReferrerReference(structure->repeatCountElement) != RC_SUCCESS)
                REPORT_DESTROY("structure->repeatCountElement", "StructureElementDestroyReferrerReference");
            structure->repeatCountElement = nullptr;
        }
        if (structure->nameIndex) {
            if (SortColDestroy(structure->nameIndex) != RC_SUCCESS)
                REPORT_DESTROY("structure->nameIndex", "SortColDestroy");
            structure->nameIndex = nullptr;
        }
        delete structure->nextSuffix;
        structure->nextSuffix = nullptr;
        DropReadingProfile(structure);
        if (structure->grammar) {
            HGRAMMAR grammar = structure->grammar;
            structure->grammar = nullptr;
            if (GrammarDestroyWeakReference(grammar) != RC_SUCCESS)
                REPORT_DESTROY("structure->grammar", "GrammarDestroyWeakReference");
        }
        STRUCTURE_ELEMENT **items = Items(&structure->elements);
        for (int32 i = 0; i < Count(structure); i++) {
            rc = StructureElementSetUserData(items[i], nullptr, nullptr, nullptr);
            if (rc != RC_SUCCESS) {
                REPORT_RC(rc);
                result = rc;
                break;
            }
        }
        // Take the lists out first: releasing an element can come back here.
        DYNAMIC_ARRAY elements = structure->elements, floating = structure->floatingStructures;
        DynamicArrayInit(&structure->elements, sizeof(STRUCTURE_ELEMENT *));
        DynamicArrayInit(&structure->floatingStructures, sizeof(HSTRUCTURE));
        for (uint64 i = 0; i < elements.count; i++) {
            ForgetEnclosing(structure, Items(&elements)[i]);
            if (StructureElementDestroy(Items(&elements)[i]) != RC_SUCCESS)
                REPORT_DESTROY("structure->elements", "StructureElementDestroy");
        }
        DynamicArrayRelease(&elements);
        for (uint64 i = 0; i < floating.count; i++)
            if (StructureDestroyWeakReference(StructureItems(&floating)[i], nullptr) != RC_SUCCESS)
                REPORT_DESTROY("structure->floatingStructures", "StructureDestroyWeakReference");
        DynamicArrayRelease(&floating);
        if (structure->lock) {
            if (MutexDestroy(structure->lock) != RC_SUCCESS) REPORT_DESTROY("structure->lock", "MutexDestroy");
            structure->lock = nullptr;
        }
        structure->tearingDown = false;
        structure->tornDown = true;
    }
    if (structure->strongCount <= 0 && structure->weakCount <= 0 && !structure->tearingDown) {
        structure->tag = FREED_TAG;
        MemoryFree(structure);
    }
    return result;
}

RC StructureSetRoot(HSTRUCTURE structure)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    structure->root = true;
    return RC_SUCCESS;
}

RC StructureSetAlignmentElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    CountChange();
    STRUCTURE_ELEMENT *reference = nullptr;
    if (element) RC_CHECK(StructureElementCreateReference(&reference, element));
    if (structure->alignmentElement && StructureElementDestroy(structure->alignmentElement) != RC_SUCCESS)
        REPORT_DESTROY("structure->alignmentElement", "StructureElementDestroy");
    structure->alignmentElement = reference;
    return RC_SUCCESS;
}

RC StructureSetUndefined(HSTRUCTURE structure, bool undefined)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    CountChange();
    structure->undefined = undefined;
    return RC_SUCCESS;
}

RC StructureQueryStructureElement(HSTRUCTURE structure, STRUCTURE_ELEMENT **out)
{
    if (!structure || !out) RC_FAIL(RC_INVALID_PARAMETER);
    if (!structure->structureElement) {
        STRUCTURE_ELEMENT *element = nullptr;
        RC_CHECK(StructureElementCreateWeak(&element, ELEMENT_STRUCTURE, nullptr, true));
        RC rc = StructureElementStructureSetStructure(element, structure);
        if (rc != RC_SUCCESS) {
            StructureElementDestroyWeakReference(element);
            RC_FAIL(rc);
        }
        structure->structureElement = element;
    }
    *out = structure->structureElement;
    return RC_SUCCESS;
}

RC StructureElementStructureSetStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE structure)
{
    if (!element || element->data.type != ELEMENT_STRUCTURE) RC_FAIL(RC_INVALID_PARAMETER);
    if (element->data.structure.structure == structure) return RC_SUCCESS;
    HSTRUCTURE reference = nullptr;
    if (structure) RC_CHECK(StructureCreateReference(&reference, structure, "Structure of structure element", element));
    HSTRUCTURE old = element->data.structure.structure;
    element->data.structure.structure = reference;
    if (old && StructureDestroy(old, element) != RC_SUCCESS)
        REPORT_DESTROY("element->data.structure.structure", "StructureDestroy");
    return RC_SUCCESS;
}

RC StructureElementStructureFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    if (!data) RC_FAIL(RC_INVALID_PARAMETER);
    if (data->structure.structure && StructureDestroy(data->structure.structure, nullptr) != RC_SUCCESS)
        REPORT_DESTROY("structure of structure element", "StructureDestroy");
    data->structure.structure = nullptr;
    return RC_SUCCESS;
}

RC StructureElementStructureCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source)
{
    if (!destination || !source) RC_FAIL(RC_INVALID_PARAMETER);
    if (!source->structure.structure) return RC_SUCCESS;
    RC_CHECK(StructureCopy(&destination->structure.structure, source->structure.structure, "Copy to Structure", nullptr));
    return RC_SUCCESS;
}

int32 StructureElementStructureCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                           STRUCTURE_ELEMENT *)
{
    HSTRUCTURE left = a->structure.structure, right = b->structure.structure;
    if (left == right) return 0;
    // Without both structures, different elements order by their handles.
    if (!left || !right) return (uintptr_t)left < (uintptr_t)right ? -1 : 1;
    return StructureCompare(left, right);
}

RC StructureElementStructureConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    if (!data) RC_FAIL(RC_INVALID_PARAMETER);
    if (data->type == ELEMENT_STRUCTURE) return RC_SUCCESS;
    RC_CHECK(StructureElementFreeTypeData(data));
    data->type = ELEMENT_STRUCTURE;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- own values

#define OWN_QUERY(Name, Type, expression)                 \
    RC StructureQuery##Name(HSTRUCTURE structure, Type *out) \
    {                                                     \
        if (!structure || !out) RC_FAIL(RC_INVALID_PARAMETER); \
        *out = (expression);                              \
        return RC_SUCCESS;                                \
    }

OWN_QUERY(UniqueId, UNIQUE_ID, structure->id)
OWN_QUERY(Grammar, HGRAMMAR, structure->grammar)

RC StructureSetUniqueId(HSTRUCTURE structure, UNIQUE_ID id)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    structure->id = id;
    return RC_SUCCESS;
}
OWN_QUERY(Parent, HSTRUCTURE, structure->parent)
OWN_QUERY(EnclosingStructure, HSTRUCTURE, structure->enclosing)
OWN_QUERY(BuildingBlock, HSTRUCTURE, structure->buildingBlock)
OWN_QUERY(Comment, HSTRING, structure->comment)
OWN_QUERY(Description, HSTRING, structure->description)
OWN_QUERY(Disabled, bool, structure->disabled)
OWN_QUERY(Floating, bool, structure->floating)
OWN_QUERY(FloatingStructures, const DYNAMIC_ARRAY *, &structure->floatingStructures)
OWN_QUERY(IsRoot, bool, structure->root)
OWN_QUERY(Undefined, bool, structure->undefined)
OWN_QUERY(ChangeCallbackData, void *, structure->userData)
OWN_QUERY(HasOwnAlignment, bool, structure->alignmentOwn)
OWN_QUERY(LengthData, LENGTH_DATA *, &structure->length)

RC StructureQueryRepeatCountElement(HSTRUCTURE structure, STRUCTURE_ELEMENT **out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    if (!structure) {
        *out = nullptr;
        return RC_SUCCESS;
    }
    if (structure->repeatCountElement) *out = structure->repeatCountElement;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- settings in effect

RC StructureQueryName(HSTRUCTURE structure, HSTRING *out)
{
    if (!structure || !out) return RC_INVALID_PARAMETER;
    for (HSTRUCTURE walk = structure; walk; walk = walk->parent) {
        if (walk->name) {
            *out = walk->name;
            return RC_SUCCESS;
        }
    }
    return RC_SUCCESS;
}

// The first structure of the parent chain that holds the setting itself.
template <typename Own>
static HSTRUCTURE Holder(HSTRUCTURE structure, Own own)
{
    for (HSTRUCTURE walk = structure; walk; walk = walk->parent)
        if (own(walk)) return walk;
    return nullptr;
}

RC StructureQueryValueExpression(HSTRUCTURE structure, HSTRING *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE holder = Holder(structure, [](HSTRUCTURE s) { return s->valueExpressionOwn; });
    *out = holder ? holder->valueExpression : nullptr;
    return RC_SUCCESS;
}

RC StructureQueryLength(HSTRUCTURE structure, int64 *number, HSTRING *text, HEXPEVAL *expression, LENGTH_UNIT *unit)
{
    HSTRUCTURE holder = Holder(structure, [](HSTRUCTURE s) { return s->length.own; });
    if (number) *number = holder ? holder->length.number : 0;
    if (text) *text = holder ? holder->length.expression : nullptr;
    if (expression) *expression = holder ? holder->length.parsed : nullptr;
    if (unit) *unit = holder ? holder->length.unit : LENGTH_UNIT_BYTES;
    return RC_SUCCESS;
}

RC StructureQueryLengthOffset(HSTRUCTURE structure, int32 *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE holder = Holder(structure, [](HSTRUCTURE s) { return s->lengthOffsetOwn; });
    *out = holder ? holder->lengthOffset : 0;
    return RC_SUCCESS;
}

RC StructureQueryAlignment(HSTRUCTURE structure, uint64 *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE holder = Holder(structure, [](HSTRUCTURE s) { return s->alignmentOwn; });
    *out = holder ? holder->alignment : 0;
    return RC_SUCCESS;
}

static RC QueryRepeat(HSTRUCTURE structure, bool minimum, int64 *number, HSTRING *text, HEXPEVAL *expression)
{
    HSTRUCTURE holder = Holder(structure, [&](HSTRUCTURE s) { return minimum ? s->repeatMin.own : s->repeatMax.own; });
    const REPEAT_COUNT *count = holder ? (minimum ? &holder->repeatMin : &holder->repeatMax) : nullptr;
    if (number) *number = count ? count->number : 1;
    if (text) *text = count ? count->expression : nullptr;
    if (expression) *expression = count ? count->parsed : nullptr;
    return RC_SUCCESS;
}

RC StructureQueryRepeatMin(HSTRUCTURE structure, int64 *number, HSTRING *text, HEXPEVAL *expression)
{
    return QueryRepeat(structure, true, number, text, expression);
}

RC StructureQueryRepeatMax(HSTRUCTURE structure, int64 *number, HSTRING *text, HEXPEVAL *expression)
{
    return QueryRepeat(structure, false, number, text, expression);
}

RC StructureQueryOrder(HSTRUCTURE structure, ORDER_TYPE *out)
{
    HSTRUCTURE holder = Holder(structure, [](HSTRUCTURE s) { return s->orderOwn; });
    if (out) *out = holder ? holder->order : ORDER_TYPE_FIXED;
    return RC_SUCCESS;
}

static STRUCTURE_ELEMENT *AlignmentElementOf(HSTRUCTURE structure)
{
    if (!structure) return nullptr;
    if (structure->alignmentElement) return structure->alignmentElement;
    STRUCTURE_ELEMENT *inherited = AlignmentElementOf(structure->parent);
    return inherited ? inherited : AlignmentElementOf(structure->enclosing);
}

RC StructureQueryAlignmentElement(HSTRUCTURE structure, STRUCTURE_ELEMENT **out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = AlignmentElementOf(structure);
    return RC_SUCCESS;
}

static bool DebugOf(HSTRUCTURE structure)
{
    if (!structure) return false;
    if (structure->debugOwn) return structure->debug;
    return DebugOf(structure->parent) || DebugOf(structure->enclosing);
}

RC StructureQueryDebug(HSTRUCTURE structure, bool *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = DebugOf(structure);
    return RC_SUCCESS;
}

static ENDIAN_TYPE EndiannessOf(HSTRUCTURE structure)
{
    if (!structure) return ENDIAN_TYPE_UNDEFINED;
    if (structure->endiannessOwn && structure->endianness != ENDIAN_TYPE_UNDEFINED) return structure->endianness;
    ENDIAN_TYPE inherited = EndiannessOf(structure->parent);
    if (inherited == ENDIAN_TYPE_UNDEFINED) inherited = EndiannessOf(structure->enclosing);
    return inherited != ENDIAN_TYPE_UNDEFINED ? inherited : ENDIAN_TYPE_BIG;
}

RC StructureQueryDefaultEndianness(HSTRUCTURE structure, ENDIAN_TYPE *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = EndiannessOf(structure);
    return RC_SUCCESS;
}

static SIGNED_TYPE SignedOf(HSTRUCTURE structure)
{
    if (!structure) return (SIGNED_TYPE)0;
    if (structure->signedOwn && structure->signedness != 0) return structure->signedness;
    SIGNED_TYPE inherited = SignedOf(structure->parent);
    if (inherited == 0) inherited = SignedOf(structure->enclosing);
    return inherited != 0 ? inherited : (SIGNED_TYPE)1;
}

RC StructureQueryDefaultSigned(HSTRUCTURE structure, SIGNED_TYPE *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = SignedOf(structure);
    return RC_SUCCESS;
}

static const char *EncodingOf(HSTRUCTURE structure)
{
    if (!structure) return nullptr;
    if (structure->encodingOwn) return structure->encoding;
    const char *inherited = EncodingOf(structure->parent);
    if (!inherited) inherited = EncodingOf(structure->enclosing);
    if (inherited) return inherited;
    const char *fallback = nullptr;
    if (StringFactoryQueryCodePage(FactoryOf(structure), &fallback, DEFAULT_ENCODING) != RC_SUCCESS) return nullptr;
    return fallback;
}

RC StructureQueryDefaultEncoding(HSTRUCTURE structure, const char **out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = EncodingOf(structure);
    return RC_SUCCESS;
}

static const RGBCOLOR *ColorOf(HSTRUCTURE structure, bool fill)
{
    if (!structure) return nullptr;
    if (fill ? structure->fillColorOwn : structure->strokeColorOwn)
        return fill ? &structure->fillColor : &structure->strokeColor;
    const RGBCOLOR *inherited = ColorOf(structure->parent, fill);
    return inherited ? inherited : ColorOf(structure->enclosing, fill);
}

RC StructureQueryFillColor(HSTRUCTURE structure, const RGBCOLOR **out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = ColorOf(structure, true);
    return RC_SUCCESS;
}

RC StructureQueryStrokeColor(HSTRUCTURE structure, const RGBCOLOR **out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = ColorOf(structure, false);
    return RC_SUCCESS;
}

#define DERIVED_QUERY(Name, expression)                     \
    RC StructureQuery##Name##Derived(HSTRUCTURE structure, bool *out) \
    {                                                       \
        if (!structure || !out) RC_FAIL(RC_INVALID_PARAMETER); \
        *out = (expression);                                \
        return RC_SUCCESS;                                  \
    }

static bool IsTopLevel(HSTRUCTURE structure) { return structure->enclosing && structure->enclosing->root; }

DERIVED_QUERY(Name, !structure->name && structure->parent)
DERIVED_QUERY(ValueExpression, !structure->valueExpressionOwn && structure->parent)
DERIVED_QUERY(Length, !structure->length.own && structure->parent)
DERIVED_QUERY(Alignment, !structure->alignmentOwn && structure->parent)
DERIVED_QUERY(RepeatMin, !structure->repeatMin.own && structure->parent)
DERIVED_QUERY(RepeatMax, !structure->repeatMax.own && structure->parent)
DERIVED_QUERY(Order, !structure->orderOwn && structure->parent)
DERIVED_QUERY(FillColor, !structure->fillColorOwn && (structure->parent || structure->enclosing))
DERIVED_QUERY(StrokeColor, !structure->strokeColorOwn && (structure->parent || structure->enclosing))
DERIVED_QUERY(DefaultEncoding, !structure->encodingOwn && (structure->parent || !IsTopLevel(structure)))
DERIVED_QUERY(DefaultEndianness, !structure->endiannessOwn && (structure->parent || !IsTopLevel(structure)))
DERIVED_QUERY(DefaultSigned, !structure->signedOwn && (structure->parent || !IsTopLevel(structure)))
DERIVED_QUERY(Debug, !structure->debugOwn)

RC StructureQuerySettingOwn(HSTRUCTURE structure, STRUCTURE_SETTING setting, bool *out)
{
    if (!structure || !out) RC_FAIL(RC_INVALID_PARAMETER);
    switch (setting) {
    case STRUCTURE_SETTING_LENGTH: *out = structure->length.own; break;
    case STRUCTURE_SETTING_LENGTH_OFFSET: *out = structure->lengthOffsetOwn; break;
    case STRUCTURE_SETTING_ALIGNMENT: *out = structure->alignmentOwn; break;
    case STRUCTURE_SETTING_DISABLED: *out = structure->disabledOwn; break;
    case STRUCTURE_SETTING_DEBUG: *out = structure->debugOwn; break;
    case STRUCTURE_SETTING_FLOATING: *out = structure->floatingOwn; break;
    case STRUCTURE_SETTING_ORDER: *out = structure->orderOwn; break;
    case STRUCTURE_SETTING_REPEAT_MIN: *out = structure->repeatMin.own; break;
    case STRUCTURE_SETTING_REPEAT_MAX: *out = structure->repeatMax.own; break;
    case STRUCTURE_SETTING_ENCODING: *out = structure->encodingOwn && structure->encoding; break;
    // A stored 0 counts as not set.
    case STRUCTURE_SETTING_ENDIANNESS: *out = structure->endiannessOwn && structure->endianness != 0; break;
    case STRUCTURE_SETTING_SIGNED: *out = structure->signedOwn && structure->signedness != 0; break;
    case STRUCTURE_SETTING_STROKE_COLOR: *out = structure->strokeColorOwn; break;
    case STRUCTURE_SETTING_FILL_COLOR: *out = structure->fillColorOwn; break;
    case STRUCTURE_SETTING_VALUE_EXPRESSION: *out = structure->valueExpressionOwn && structure->valueExpression; break;
    default: RC_FAIL(RC_INVALID_PARAMETER);
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- position in the grammar

RC StructureQueryIsTopLevel(HSTRUCTURE structure, bool *out)
{
    if (!structure || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = IsTopLevel(structure);
    return RC_SUCCESS;
}

RC StructureQueryTopLevelStructure(HSTRUCTURE structure, HSTRUCTURE *out)
{
    if (!structure || !out) RC_FAIL(RC_INVALID_PARAMETER);
    for (HSTRUCTURE walk = structure; walk; walk = walk->enclosing) {
        if (IsTopLevel(walk)) {
            *out = walk;
            return RC_SUCCESS;
        }
    }
    *out = nullptr;
    RC_FAIL(RC_INVALID_PARAMETER);
}

RC StructureQueryIsStartStructure(HSTRUCTURE structure, bool *out)
{
    if (!structure || !out) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE start = nullptr;
    if (structure->grammar) RC_CHECK(GrammarQueryStartNode(structure->grammar, &start));
    *out = start == structure;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- elements

RC StructureQueryElementCount(HSTRUCTURE structure, int32 *out)
{
    if (!structure || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = Count(structure);
    return RC_SUCCESS;
}

RC StructureQueryElementByIndex(HSTRUCTURE structure, int32 index, STRUCTURE_ELEMENT **out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    if (!structure || index < 0 || index >= Count(structure)) RC_FAIL(RC_OUT_OF_RANGE);
    *out = Items(&structure->elements)[index];
    return RC_SUCCESS;
}

RC StructureQueryElementIndex(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 *index, bool *found)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT **items = Items(&structure->elements);
    int32 count = Count(structure);
    for (int32 i = 0; i < count; i++) {
        if (items[i] == element) {
            if (index) *index = i;
            if (found) *found = true;
            return RC_SUCCESS;
        }
    }
    if (!found) return RC_NOT_FOUND;
    *found = false;
    if (index) *index = count;
    return RC_SUCCESS;
}

RC StructureQueryContainsElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, bool *out)
{
    if (!out) RC_FAIL(RC_INVALID_PARAMETER);
    return StructureQueryElementIndex(structure, element, nullptr, out);
}

RC StructureQueryElementByName(HSTRUCTURE structure, HSTRING name, STRUCTURE_ELEMENT **out, bool *found)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    void *value = nullptr;
    bool wasFound = false;
    if (name && structure->nameIndex) {
        NameKey key;
        RC_CHECK(MakeNameKey(name, &key));
        RC_CHECK(SortColFind(structure->nameIndex, &key, &value, nullptr, &wasFound));
    }
    if (out) *out = wasFound ? (STRUCTURE_ELEMENT *)value : nullptr;
    if (found) *found = wasFound;
    return RC_SUCCESS;
}

RC StructureForEachElement(HSTRUCTURE structure, RC (*callback)(void *element, void *userData), void *userData)
{
    if (!structure || !callback) RC_FAIL(RC_INVALID_PARAMETER);
    if (!structure->nameIndex) return RC_SUCCESS;
    RC rc = SortColForEach(structure->nameIndex, callback, userData);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- candidates for the editor

// Whether a structure named `name` stands on the chain from `walk` along
// `next`; unnamed structures on the chain match only when skipUnnamed is off.
static bool ChainHoldsName(HSTRUCTURE walk, HSTRUCTURE _STRUCTURE::*next, HSTRING name, bool skipUnnamed)
{
    for (; walk; walk = walk->*next) {
        HSTRING walkName = nullptr;
        StructureQueryName(walk, &walkName);
        if ((walkName || !skipUnnamed) && StringCompare(walkName, name) == 0) return true;
    }
    return false;
}

// Whether structure is on other's chain that starts at `first` and goes on
// through the parents; a structure without a name is on no chain.
static RC QueryOnParentChain(HSTRUCTURE structure, HSTRUCTURE first, bool *out)
{
    *out = false;
    HSTRING name = nullptr;
    StructureQueryName(structure, &name);
    if (!name) {
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "StructureQueryIsAncestor: Structure with no name");
        return RC_SUCCESS;
    }
    *out = ChainHoldsName(first, &_STRUCTURE::parent, name, true);
    return RC_SUCCESS;
}

RC StructureQueryIsAncestor(HSTRUCTURE structure, HSTRUCTURE other, bool *out)
{
    if (!structure || !other || !out) RC_FAIL(RC_INVALID_PARAMETER);
    return QueryOnParentChain(structure, other->parent, out);
}

RC StructureQueryIsAncestorOfEnclosing(HSTRUCTURE structure, HSTRUCTURE other, bool *out)
{
    if (!structure || !other || !out) RC_FAIL(RC_INVALID_PARAMETER);
    return QueryOnParentChain(structure, other->enclosing, out);
}

RC StructureQueryIsBuildingBlockAncestor(HSTRUCTURE structure, HSTRUCTURE other, bool *out)
{
    if (!structure || !other || !out) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRING name = nullptr;
    StructureQueryName(structure, &name);
    *out = ChainHoldsName(other->buildingBlock, &_STRUCTURE::buildingBlock, name, false);
    return RC_SUCCESS;
}

// Walks the grammar's structures other than structure itself that the
// exclusion test lets through; visit returns false to stop.
template <typename Excluded, typename Visit>
static RC ForEachCandidate(HSTRUCTURE structure, Excluded excluded, Visit visit)
{
    if (!structure->grammar) return RC_SUCCESS;
    int32 count = 0;
    RC_CHECK(GrammarQueryNodeCount(structure->grammar, &count));
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE candidate = nullptr;
        RC_CHECK(GrammarQueryNodeByIndex(structure->grammar, i, &candidate));
        if (!candidate || candidate == structure) continue;
        bool skip = false;
        RC_CHECK(excluded(structure, candidate, &skip));
        if (skip) continue;
        if (!visit(candidate)) break;
    }
    return RC_SUCCESS;
}

template <typename Excluded>
static RC CandidateCount(HSTRUCTURE structure, int32 *out, Excluded excluded)
{
    if (!structure || !out) RC_FAIL(RC_INVALID_PARAMETER);
    int32 found = 0;
    RC rc = ForEachCandidate(structure, excluded, [&](HSTRUCTURE) {
        found++;
        return true;
    });
    *out = found;
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

template <typename Excluded>
static RC CandidateByIndex(HSTRUCTURE structure, int32 n, HSTRUCTURE *out, Excluded excluded)
{
    if (!structure || !out) RC_FAIL(RC_INVALID_PARAMETER);
    int32 seen = 0;
    HSTRUCTURE result = nullptr;
    RC rc = ForEachCandidate(structure, excluded, [&](HSTRUCTURE candidate) {
        if (seen++ == n) {
            result = candidate;
            return false;
        }
        return true;
    });
    if (rc != RC_SUCCESS) RC_FAIL(RC_OUT_OF_RANGE);
    if (!result) return RC_OUT_OF_RANGE;
    *out = result;
    return RC_SUCCESS;
}

// Whether a structure nested in holder, at any depth, has structure on its
// chain of bases: as a base, holder would give structure a copy of a
// structure that takes structure's elements, itself among them, without end.
bool HoldsDerivedFrom(HSTRUCTURE holder, HSTRUCTURE structure)
{
    bool found = false;
    auto visit = [&](HSTRUCTURE nested) {
        int32 links = 0;
        for (HSTRUCTURE walk = nested->parent; walk && !found && links <= STRUCTURE_MAX_INHERITANCE_DEPTH;
             walk = walk->parent, links++)
            found = walk == structure;
    };
    ForEachNested(holder, visit);
    return found;
}

// Whether outer holds structure, at any depth.
bool Encloses(HSTRUCTURE outer, HSTRUCTURE structure)
{
    int depth = 0;
    // Nesting is bounded; a deeper chain is cut rather than followed.
    for (HSTRUCTURE walk = structure->enclosing; walk && depth < 4096; walk = walk->enclosing, depth++)
        if (walk == outer) return true;
    return false;
}

// A base candidate is left out when structure is on its chain of bases, when
// it holds a structure derived from structure, and where an edit may not make
// it the base: when it holds structure.
static RC ParentExcluded(HSTRUCTURE structure, HSTRUCTURE candidate, bool *out)
{
    RC_CHECK(StructureQueryIsAncestor(structure, candidate, out));
    if (!*out) *out = HoldsDerivedFrom(candidate, structure) || Encloses(candidate, structure);
    if (*out || candidate == structure->parent) return RC_SUCCESS;
    // Nor one whose own bases hold it, or a structure based on it.
    try {
        std::string reason;
        RC_CHECK(EnclosingBaseRefusal(structure, candidate, false, &reason));
        *out = !reason.empty();
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC StructureQueryPossibleParentCount(HSTRUCTURE structure, int32 *out)
{
    return CandidateCount(structure, out, ParentExcluded);
}

RC StructureQueryPossibleParentByIndex(HSTRUCTURE structure, int32 n, HSTRUCTURE *out)
{
    return CandidateByIndex(structure, n, out, ParentExcluded);
}

RC StructureQueryPossibleBuildingBlockCount(HSTRUCTURE structure, int32 *out)
{
    return CandidateCount(structure, out, StructureQueryIsBuildingBlockAncestor);
}

RC StructureQueryPossibleBuildingBlockByIndex(HSTRUCTURE structure, int32 n, HSTRUCTURE *out)
{
    return CandidateByIndex(structure, n, out, StructureQueryIsBuildingBlockAncestor);
}

static RC AppendPointer(DYNAMIC_ARRAY *list, void *item)
{
    if (!list->elementSize) RC_CHECK(DynamicArrayInit(list, sizeof(void *)));
    RC_CHECK(DynamicArrayEnsure(list, list->count + 1));
    ((void **)list->data)[list->count++] = item;
    return RC_SUCCESS;
}

RC StructureQueryPossibleParents(HSTRUCTURE structure, DYNAMIC_ARRAY *list)
{
    if (!structure || !list) RC_FAIL(RC_INVALID_PARAMETER);
    if (!structure->grammar) RC_FAIL(RC_INVALID_PARAMETER);
    HGRAMMARMGR manager = nullptr;
    RC_CHECK(GrammarQueryGrammarManager(structure->grammar, &manager));
    if (!manager) RC_FAIL(RC_INVALID_PARAMETER);
    int32 grammars = 0;
    RC rc = GrammarManagerQueryGrammarCount(manager, &grammars);
    for (int32 i = 0; rc == RC_SUCCESS && i < grammars; i++) {
        HGRAMMAR grammar = nullptr;
        rc = GrammarManagerQueryGrammarByIndex(manager, i, &grammar);
        if (rc != RC_SUCCESS) continue;
        HSTRUCTURE start = nullptr;
        if (grammar != structure->grammar) {
            rc = GrammarQueryStartNode(grammar, &start);
            if (rc == RC_SUCCESS) rc = AppendPointer(list, start);
        }
        if (GrammarDestroy(grammar, nullptr) != RC_SUCCESS) REPORT_DESTROY("registered grammar", "GrammarDestroy");
        if (rc == RC_OUT_OF_MEMORY) return rc;
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    int32 count = 0;
    RC_CHECK(StructureQueryPossibleParentCount(structure, &count));
    for (int32 i = 0; i < count; i++) {
        HSTRUCTURE candidate = nullptr;
        RC_CHECK(StructureQueryPossibleParentByIndex(structure, i, &candidate));
        RC_CHECK(AppendPointer(list, candidate));
    }
    return RC_SUCCESS;
}

RC StructureQueryPossibleRepeatCountElements(HSTRUCTURE structure, DYNAMIC_ARRAY *list)
{
    if (!structure || !list) RC_FAIL(RC_INVALID_PARAMETER);
    for (HSTRUCTURE level = structure; level && level->enclosing; level = level->enclosing) {
        HSTRUCTURE enclosing = level->enclosing;
        STRUCTURE_ELEMENT **items = Items(&enclosing->elements);
        int32 i = Count(enclosing) - 1;
        for (; i >= 0; i--) {
            STRUCTURE_ELEMENT *element = items[i];
            HSTRUCTURE nested = nullptr;
            if (element->data.type == ELEMENT_STRUCTURE &&
                StructureElementStructureQueryStructure(element, &nested) == RC_SUCCESS && nested == level)
                break;
        }
        if (i < 0) break;
        for (i--; i >= 0; i--) {
            STRUCTURE_ELEMENT *element = items[i];
            if (element->data.type != ELEMENT_NUMBER) continue;
            // The number type in effect: the own one, else the parent element's.
            NUMBER_TYPE type = NUMBER_TYPE_NOT_SET;
            for (STRUCTURE_ELEMENT *walk = element; walk && walk->data.type == ELEMENT_NUMBER; walk = walk->parent)
                if (walk->data.number.numberTypeOwn) {
                    type = walk->data.number.numberType;
                    break;
                }
            if (type == NUMBER_TYPE_NOT_SET) type = NUMBER_INTEGER;
            if (type == NUMBER_INTEGER) RC_CHECK(AppendPointer(list, element));
        }
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- names

static bool HoldsName(HSTRUCTURE structure, HSTRING name, RC *rc)
{
    bool taken = false;
    if (!structure->nameIndex) return false;
    NameKey key;
    *rc = MakeNameKey(name, &key);
    if (*rc == RC_SUCCESS) *rc = SortColFind(structure->nameIndex, &key, nullptr, nullptr, &taken);
    return taken;
}

// A name free in structure and in every structure of also. The remembered
// suffix is the structure's own: only a name free in the structure alone
// moves it on.
static RC CreateUniqueName(HSTRUCTURE structure, const char *baseName, bool angleBrackets,
                           const std::vector<HSTRUCTURE> &also, HSTRING *out)
{
    if (!structure || !baseName || !out) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRINGFACTORY factory = FactoryOf(structure);
    // Suffixes below the remembered one were taken when it was stored, and
    // stay taken until an element leaves the index (which forgets them all):
    // reading many elements of one name stays linear.
    int *next = nullptr;
    try {
        if (!structure->nextSuffix) structure->nextSuffix = new std::unordered_map<std::string, int>();
        next = &(*structure->nextSuffix)[std::string(angleBrackets ? "<" : "") + baseName];
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    // The whole base name always: a fixed buffer cut long names before their
    // suffix, so that every candidate was the same taken name.
    std::string candidate;
    HSTRING name = nullptr;
    for (int n = *next;; n++) {
        try {
            candidate = angleBrackets ? "<" : "";
            candidate += baseName;
            if (n > 0) candidate += "-" + std::to_string(n);
            if (angleBrackets) candidate += ">";
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        RC_CHECK(StringCreateFromUtf8String(&name, factory, candidate.c_str()));
        RC rc = RC_SUCCESS;
        bool taken = HoldsName(structure, name, &rc);
        for (size_t i = 0; i < also.size() && !taken && rc == RC_SUCCESS; i++) taken = HoldsName(also[i], name, &rc);
        if (rc != RC_SUCCESS) {
            StringDestroy(name);
            RC_FAIL(rc);
        }
        if (!taken) {
            if (also.empty()) *next = n;  // free now; the next call checks it again
            break;
        }
        StringDestroy(name);
        name = nullptr;
    }
    *out = name;
    return RC_SUCCESS;
}

RC StructureCreateUniqueElementName(HSTRUCTURE structure, const char *baseName, bool angleBrackets, HSTRING *out)
{
    return CreateUniqueName(structure, baseName, angleBrackets, {}, out);
}

RC StructureQueryNameIsUnique(HSTRUCTURE structure, HSTRING name, bool *out)
{
    if (!structure || !out) RC_FAIL(RC_INVALID_PARAMETER);
    if ((structure->name && StringCompare(structure->name, name) == 0) || !structure->enclosing) {
        *out = true;
        return RC_SUCCESS;
    }
    bool found = false;
    RC_CHECK(StructureQueryElementByName(structure->enclosing, name, nullptr, &found));
    *out = !found;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- announcements

RC StructureSetChangeCallback(HSTRUCTURE structure, void *userData, FNSTRUCTURERELEASEUSERDATA release,
                              FNSTRUCTURECHANGE callback)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (structure->releaseUserData && structure->userData) {
        void *old = structure->userData;
        structure->userData = nullptr;
        RC rc = structure->releaseUserData(old);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    structure->userData = userData;
    structure->releaseUserData = release;
    structure->changeCallback = callback;
    return RC_SUCCESS;
}

RC StructureChangeToGrammarChange(STRUCTURE_CHANGE change, GRAMMAR_CHANGE *code, uint64 *flags)
{
    if (!code || !flags) RC_FAIL(RC_INVALID_PARAMETER);
    switch ((int)change) {
    case 6: *code = GRAMMAR_CHANGE_NONE; *flags = 0; return RC_SUCCESS;
    case 15: case 39: *code = GRAMMAR_CHANGE_STRUCTURE_DISPLAY; *flags = 1; return RC_SUCCESS;
    case 30: case 31: *code = GRAMMAR_CHANGE_STRUCTURE_DISPLAY; *flags = 9; return RC_SUCCESS;
    case 21: *code = GRAMMAR_CHANGE_STRUCTURE_NAME; *flags = 9; return RC_SUCCESS;
    case 32: case 33: case 34: case 35: case 38:
        *code = GRAMMAR_CHANGE_STRUCTURE_COLOR; *flags = 4; return RC_SUCCESS;
    case 37: *code = GRAMMAR_CHANGE_STRUCTURE_ELEMENTS; *flags = 2; return RC_SUCCESS;
    default: break;
    }
    if (change >= 1 && change <= 40) {
        *code = GRAMMAR_CHANGE_STRUCTURE_ATTRIBUTE;
        *flags = 2;
        return RC_SUCCESS;
    }
    TraceFatal(NULL, TRACE_MODULE, __LINE__, "Unhandled structure change event: '%d'", (int)change);
    return RC_OUT_OF_RANGE;
}

static bool GrammarEnabled(HSTRUCTURE structure)
{
    bool enabled = false;
    return structure->grammar && GrammarQueryChangeCallbackEnabled(structure->grammar, &enabled) == RC_SUCCESS &&
           enabled;
}

RC StructureNotifyChangeBefore(HSTRUCTURE structure, STRUCTURE_CHANGE change)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    CountChange();
    if (GrammarEnabled(structure)) {
        GRAMMAR_CHANGE code = GRAMMAR_CHANGE_NONE;
        uint64 flags = 0;
        RC_CHECK(StructureChangeToGrammarChange(change, &code, &flags));
        RC_CHECK(GrammarNotifyChangeBefore(structure->grammar, code, flags));
    }
    if (structure->changeCallback && !EnvInForkedCopy()) RC_CHECK(structure->changeCallback(structure, true, change));
    return RC_SUCCESS;
}

RC StructureNotifyChangeAfter(HSTRUCTURE structure, STRUCTURE_CHANGE change)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    CountChange();
    if (GrammarEnabled(structure) && structure->changeCallback && !EnvInForkedCopy())
        RC_CHECK(structure->changeCallback(structure, false, change));
    GRAMMAR_CHANGE code = GRAMMAR_CHANGE_NONE;
    uint64 flags = 0;
    RC_CHECK(StructureChangeToGrammarChange(change, &code, &flags));
    if (structure->grammar) RC_CHECK(GrammarNotifyChangeAfter(structure->grammar, code, flags, nullptr));
    return RC_SUCCESS;
}

// Runs change between the two announcements; nothing changes when the before
// announcement fails, and a failing change is announced no further.
static RC Refused(const std::string &reason);

template <typename Change>
static RC Announced(HSTRUCTURE structure, STRUCTURE_CHANGE code, Change change)
{
    // The file keeps nothing of the root node but its list.
    if (structure->root) {
        std::string reason;
        RC_CHECK(StructureQuerySettingRefusal(structure, code, &reason));
        if (!reason.empty()) return Refused(reason);
    }
    RC_CHECK(StructureNotifyChangeBefore(structure, code));
    RC_CHECK(change());
    RC_CHECK(StructureNotifyChangeAfter(structure, code));
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- setters

RC StructureAddFloatingStructure(HSTRUCTURE structure, HSTRUCTURE floating)
{
    if (!structure || !floating) RC_FAIL(RC_INVALID_PARAMETER);
    RC_CHECK(DynamicArrayEnsure(&structure->floatingStructures, structure->floatingStructures.count + 1));
    return Announced(structure, STRUCTURE_CHANGE_FLOATING_STRUCTURE_ADDED, [&]() -> RC {
        HSTRUCTURE reference = nullptr;
        RC_CHECK(StructureCreateWeakReference(&reference, floating, "Reference to floating structure", structure));
        StructureItems(&structure->floatingStructures)[structure->floatingStructures.count++] = reference;
        return RC_SUCCESS;
    });
}

RC StructureChangeAddFloatingStructure(HSTRUCTURE structure, HSTRUCTURE floating)
{
    std::string reason;
    RC_CHECK(StructureQueryFloatingStructureRefusal(structure, floating, &reason));
    if (!reason.empty()) return Refused(reason);
    for (uint64 i = 0; i < structure->floatingStructures.count; i++)
        if (StructureItems(&structure->floatingStructures)[i] == floating) return RC_SUCCESS;
    return StructureAddFloatingStructure(structure, floating);
}

RC StructureSetBuildingBlock(HSTRUCTURE structure, HSTRUCTURE block)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (block == structure->buildingBlock) return RC_SUCCESS;
    if (ChainReaches(block, structure, [](HSTRUCTURE s) { return s->buildingBlock; })) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Structure can't be its own building block");
        return RC_INVALID_PARAMETER;
    }
    return Announced(structure, STRUCTURE_CHANGE_BUILDING_BLOCK, [&]() -> RC {
        HSTRUCTURE reference = nullptr;
        if (block) RC_CHECK(StructureCreateWeakReference(&reference, block, "Building Block Structure", structure));
        ReleaseWeak(&structure->buildingBlock, "structure->buildingBlock");
        structure->buildingBlock = reference;
        return RC_SUCCESS;
    });
}

RC StructureSetFloating(HSTRUCTURE structure, bool floating)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (structure->floatingOwn && floating == structure->floating) return RC_SUCCESS;
    return Announced(structure, STRUCTURE_CHANGE_FLOATING, [&]() -> RC {
        structure->floating = floating;
        structure->floatingOwn = true;
        return RC_SUCCESS;
    });
}

RC StructureSetAlignment(HSTRUCTURE structure, uint64 alignment)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (structure->alignmentOwn && structure->alignment == alignment) return RC_SUCCESS;
    return Announced(structure, STRUCTURE_CHANGE_ALIGNMENT, [&]() -> RC {
        structure->alignment = alignment;
        structure->alignmentOwn = true;
        return RC_SUCCESS;
    });
}

RC StructureSetAlignmentDerived(HSTRUCTURE structure, bool derived)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (derived && !structure->alignmentOwn) return RC_SUCCESS;
    return Announced(structure, STRUCTURE_CHANGE_ALIGNMENT_DERIVED, [&]() -> RC {
        structure->alignmentOwn = !derived;
        return RC_SUCCESS;
    });
}

RC StructureSetComment(HSTRUCTURE structure, HSTRING comment)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (comment == structure->comment) return RC_SUCCESS;
    HSTRING copy = nullptr;
    if (comment) RC_CHECK(StringCreateCopy(&copy, comment));
    RC rc = Announced(structure, STRUCTURE_CHANGE_COMMENT, [&]() -> RC {
        ReleaseString(&structure->comment, "structure->comment");
        structure->comment = copy;
        copy = nullptr;
        return RC_SUCCESS;
    });
    if (copy) StringDestroy(copy);
    return rc;
}

RC StructureSetDebug(HSTRUCTURE structure, bool debug)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (structure->debugOwn && structure->debug == debug) return RC_SUCCESS;
    return Announced(structure, STRUCTURE_CHANGE_DEBUG, [&]() -> RC {
        structure->debug = debug;
        structure->debugOwn = true;
        return RC_SUCCESS;
    });
}

RC StructureSetDebugDerived(HSTRUCTURE structure, bool derived)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (derived == !structure->debugOwn) return RC_SUCCESS;
    return Announced(structure, STRUCTURE_CHANGE_DEBUG_DERIVED, [&]() -> RC {
        bool value = derived ? false : DebugOf(structure);
        if (value != structure->debug) {
            return Announced(structure, STRUCTURE_CHANGE_DEBUG, [&]() -> RC {
                if (!derived) structure->debug = value;
                structure->debugOwn = !derived;
                return RC_SUCCESS;
            });
        }
        structure->debugOwn = !derived;
        return RC_SUCCESS;
    });
}

RC StructureSetDefaultEncoding(HSTRUCTURE structure, const char *name)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (name && name == structure->encoding && structure->encodingOwn) return RC_SUCCESS;
    const char *copy = nullptr;
    if (!name) RC_FAIL(RC_INVALID_PARAMETER);
    {
        std::string reason;
        try {
            RC_CHECK(StructureQueryEncodingRefusal(structure, name, &reason));
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        if (!reason.empty()) {
            TraceHigh(NULL, TRACE_MODULE, __LINE__, "%s", reason.c_str());
            return RC_INVALID_CONTEXT;
        }
    }
    RC_CHECK(StringFactoryQueryCodePage(nullptr, &copy, name));
    if (copy == structure->encoding && structure->encodingOwn) return RC_SUCCESS;
    return Announced(structure, STRUCTURE_CHANGE_ENCODING, [&]() -> RC {
        structure->encoding = copy;
        structure->encodingOwn = true;
        return RC_SUCCESS;
    });
}

RC StructureSetDefaultEncodingDerived(HSTRUCTURE structure, bool derived)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (derived == !structure->encodingOwn) return RC_SUCCESS;
    return Announced(structure, STRUCTURE_CHANGE_ENCODING, [&]() -> RC {
        if (!derived) structure->encoding = EncodingOf(structure);
        structure->encodingOwn = !derived;
        return RC_SUCCESS;
    });
}

RC StructureSetDefaultEndianness(HSTRUCTURE structure, ENDIAN_TYPE endianness)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    // An unknown byte order has no word in the file.
    if ((int)endianness < ENDIAN_TYPE_UNDEFINED || (int)endianness > ENDIAN_TYPE_DYNAMIC ||
        endianness == ENDIAN_TYPE_UNKNOWN)
        RC_FAIL(RC_INVALID_PARAMETER);
    // None: the structure follows its base and enclosing structure, as one
    // without a byte order of its own does; the file writes it so.
    if (endianness == ENDIAN_TYPE_UNDEFINED) return StructureSetDefaultEndiannessDerived(structure, true);
    if (structure->endianness == endianness && structure->endiannessOwn) return RC_SUCCESS;
    return Announced(structure, STRUCTURE_CHANGE_ENDIANNESS, [&]() -> RC {
        structure->endianness = endianness;
        structure->endiannessOwn = true;
        return RC_SUCCESS;
    });
}

RC StructureSetDefaultEndiannessDerived(HSTRUCTURE structure, bool derived)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (derived == !structure->endiannessOwn) return RC_SUCCESS;
    return Announced(structure, STRUCTURE_CHANGE_ENDIANNESS, [&]() -> RC {
        // Made own with no value of its own kept, it takes the value in effect.
        if (!derived && structure->endianness == ENDIAN_TYPE_UNDEFINED) structure->endianness = EndiannessOf(structure);
        structure->endiannessOwn = !derived;
        return RC_SUCCESS;
    });
}

static RC SettleNumbers(HSTRUCTURE structure);

RC StructureSetDefaultSigned(HSTRUCTURE structure, SIGNED_TYPE signedness)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if ((int)signedness < SIGNED_TYPE_NONE || (int)signedness > SIGNED_TYPE_SIGNED) RC_FAIL(RC_INVALID_PARAMETER);
    // None: followed as the byte order is (above).
    if (signedness == SIGNED_TYPE_NONE) return StructureSetDefaultSignedDerived(structure, true);
    if (structure->signedness == signedness && structure->signedOwn) return RC_SUCCESS;
    return Announced(structure, STRUCTURE_CHANGE_SIGNED, [&]() -> RC {
        structure->signedness = signedness;
        structure->signedOwn = true;
        return SettleNumbers(structure);
    });
}

RC StructureSetDefaultSignedDerived(HSTRUCTURE structure, bool derived)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (derived == !structure->signedOwn) return RC_SUCCESS;
    return Announced(structure, STRUCTURE_CHANGE_SIGNED, [&]() -> RC {
        if (!derived && structure->signedness == 0) structure->signedness = SignedOf(structure);
        structure->signedOwn = !derived;
        return SettleNumbers(structure);
    });
}

RC StructureSetDescription(HSTRUCTURE structure, HSTRING description)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    // An empty text, or one of blanks alone, is no description: a reading
    // drops it, so the file keeps none for it.
    if (description && StringIsXmlBlank(description)) description = nullptr;
    if (description == structure->description) return RC_SUCCESS;
    if (StringQueryXmlForbiddenChar(description)) {
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "Description with a character a grammar file cannot hold refused");
        return RC_INVALID_CONTEXT;
    }
    HSTRING reference = nullptr;
    if (description) RC_CHECK(StringCreateReference(&reference, description));
    RC rc = Announced(structure, STRUCTURE_CHANGE_DESCRIPTION, [&]() -> RC {
        ReleaseString(&structure->description, "structure->description");
        structure->description = reference;
        reference = nullptr;
        return RC_SUCCESS;
    });
    if (reference) StringDestroy(reference);
    return rc;
}

RC StructureSetDisabled(HSTRUCTURE structure, bool disabled)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (structure->disabledOwn && structure->disabled == disabled) return RC_SUCCESS;
    return Announced(structure, STRUCTURE_CHANGE_DISABLED, [&]() -> RC {
        structure->disabled = disabled;
        structure->disabledOwn = true;
        return RC_SUCCESS;
    });
}

// Refuses, untraced but for the reason in the trace, what the file cannot hold.
static RC Refused(const std::string &reason);

// Parses text: a constant that finishes within a bound becomes the number;
// anything else keeps text and parsed form for the mapping. parseFailed (may be null) turns a parse error
// into a kept text instead of a failure.
RC ParseText(HSTRUCTURE structure, HSTRING text, Parsed *parsed, bool *parseFailed)
{
    RC_CHECK(ExpEvalCreate(&parsed->expression, LogSourceOf(structure)));
    RC rc = ExpEvalParse(parsed->expression, text);
    if (rc != RC_SUCCESS) {
        if (!parseFailed) RC_FAIL(rc);
        *parseFailed = true;
        ExpEvalDestroy(parsed->expression);
        parsed->expression = nullptr;
        RC_CHECK(StringCreateCopy(&parsed->text, text));
        return RC_SUCCESS;
    }
    bool folded = false;
    RC_CHECK(ExpEvalFoldConstant(parsed->expression, &parsed->number, &folded));
    if (!folded) {
        RC_CHECK(StringCreateCopy(&parsed->text, text));
        return RC_SUCCESS;
    }
    ExpEvalDestroy(parsed->expression);
    parsed->expression = nullptr;
    return RC_SUCCESS;
}

RC StructureSetLength(HSTRUCTURE structure, int64 number, HSTRING text, LENGTH_UNIT unit)
{
    if (!structure) return RC_INVALID_PARAMETER;
    // A unit the file has no word for would be lost at the save.
    if (unit != LENGTH_UNIT_BYTES && unit != LENGTH_UNIT_BITS && unit != LENGTH_UNSPECIFIED)
        RC_FAIL(RC_INVALID_PARAMETER);
    // An empty text is no length: the file writes such a length as 0.
    if (text && StringIsEmpty(text)) {
        text = nullptr;
        number = 0;
    }
    // No length has no unit in the file either.
    if (!text && number == 0) unit = LENGTH_UNIT_BYTES;
    LENGTH_DATA &length = structure->length;
    if (unit == length.unit && number == length.number && StringCompare(text, length.expression) == 0 && length.own)
        return RC_SUCCESS;
    Parsed parsed;
    bool parseFailed = false;
    if (text) {
        RC_CHECK(ParseText(structure, text, &parsed, &parseFailed));
        if (parseFailed && structure->grammar)
            LogSrcMessage(LogSourceOf(structure), 0, nullptr, "STR", 1, SEVERITY_ERROR,
                          "Error evaluating length '%s' of structure '%s'", StringGetUTF8String(text),
                          NameText(structure, ""));
        if (!parsed.text && parsed.number < 0) {
            if (structure->grammar)
                LogSrcMessage(LogSourceOf(structure), 0, nullptr, "STR", 2000, SEVERITY_ERROR,
                              "Length '%ld' not allowed as structure size ('%s')", (long)parsed.number,
                              NameText(structure, "unknown"));
            parsed.number = 0;
        }
    } else {
        parsed.number = number;
    }
    // A text that is the number 0 is no length either.
    if (!parsed.text && parsed.number == 0) unit = LENGTH_UNIT_BYTES;
    return Announced(structure, STRUCTURE_CHANGE_LENGTH, [&]() -> RC {
        ReleaseString(&length.expression, "structure->length.expression");
        ReleaseExpression(&length.parsed, "structure->length.parsed");
        if (unit != LENGTH_UNSPECIFIED) length.unit = unit;
        length.number = parsed.text ? 0 : parsed.number;
        length.expression = parsed.text;
        length.parsed = parsed.expression;
        parsed.text = nullptr;
        parsed.expression = nullptr;
        length.own = true;
        return RC_SUCCESS;
    });
}

RC StructureChangeLength(HSTRUCTURE structure, int64 number, HSTRING text, LENGTH_UNIT unit)
{
    std::string reason;
    RC_CHECK(StructureQueryLengthRefusal(structure, text, &reason));
    if (!reason.empty()) return Refused(reason);
    return StructureSetLength(structure, number, text, unit);
}

RC StructureSetLengthDerived(HSTRUCTURE structure, bool derived)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (derived == !structure->length.own) return RC_SUCCESS;
    // Announced as the other settings are: an own length is written.
    return Announced(structure, STRUCTURE_CHANGE_LENGTH_DERIVED, [&]() -> RC {
        structure->length.own = !derived;
        return RC_SUCCESS;
    });
}

RC StructureSetLengthOffset(HSTRUCTURE structure, int32 offset)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (structure->lengthOffsetOwn && structure->lengthOffset == offset) return RC_SUCCESS;
    return Announced(structure, STRUCTURE_CHANGE_LENGTH_OFFSET, [&]() -> RC {
        structure->lengthOffset = offset;
        structure->lengthOffsetOwn = true;
        return RC_SUCCESS;
    });
}

// Renames the one structure; StructureSetName renames a nested structure's
// family through its element.
static RC SetNameOne(HSTRUCTURE structure, HSTRING name)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (name == structure->name || (name && structure->name && StringCompare(name, structure->name) == 0))
        return RC_SUCCESS;
    HSTRING copy = nullptr;
    if (name) RC_CHECK(StringCreateCopy(&copy, name));
    if (!structure->name && structure->parent && name) {
        HSTRING inherited = nullptr;
        StructureQueryName(structure->parent, &inherited);
        if (inherited && StringCompare(inherited, name) == 0) {
            structure->name = copy;  // the name in effect stays the same
            return RC_SUCCESS;
        }
    }
    HSTRUCTURE enclosing = structure->enclosing;
    STRUCTURE_ELEMENT *own = structure->structureElement;
    if (enclosing && name) {
        STRUCTURE_ELEMENT *holder = nullptr;
        StructureQueryElementByName(enclosing, name, &holder, nullptr);
        if (holder && holder != own) {
            if (copy) StringDestroy(copy);
            TraceHigh(NULL, TRACE_MODULE, __LINE__, "Element of that name exists already in structure");
            return RC_INVALID_CONTEXT;
        }
    }
    RC rc = Announced(structure, STRUCTURE_CHANGE_NAME, [&]() -> RC {
        // The enclosing index maps the name in effect to the structure element.
        bool indexed = ListedInEnclosing(structure);
        if (indexed) RC_CHECK(IndexRemove(enclosing, own));
        ReleaseString(&structure->name, "structure->name");
        structure->name = copy;
        copy = nullptr;
        if (indexed) {
            HSTRING inEffect = nullptr;
            StructureQueryName(structure, &inEffect);
            RC_CHECK(IndexInsert(enclosing, inEffect, own));
        }
        return RC_SUCCESS;
    });
    if (copy) StringDestroy(copy);
    return rc;
}

// Whether the structure needs a name: a structure of the grammar does, and
// so does a nested one listed in its structure (one that overrides a base's
// nested structure is renamed with it, and that one needs a name).
bool NeedsAName(HSTRUCTURE structure, bool topLevel) { return topLevel || ListedInEnclosing(structure); }

// A nested structure shares its name with the nested structures that
// override it or that it overrides, since the grammar file links them by
// name: renamed, they are renamed together (StructureElementSetName), or not
// at all where one of their structures holds the name already.
RC StructureSetName(HSTRUCTURE structure, HSTRING name)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    bool topLevel = true;
    RC_CHECK(StructureQueryIsTopLevel(structure, &topLevel));
    // A structure of the grammar, or one listed in another, is found by its
    // name: without one the file would give it another.
    if (NeedsAName(structure, topLevel) && StringIsEmpty(name)) RC_FAIL(RC_INVALID_CONTEXT);
    if (StringQueryXmlForbiddenChar(name)) {
        TraceHigh(NULL, TRACE_MODULE, __LINE__, "Name with a character a grammar file cannot hold refused");
        return RC_INVALID_CONTEXT;
    }
    if (name && !topLevel && ListedInEnclosing(structure)) {
        HSTRING current = nullptr;
        StructureQueryName(structure, &current);
        if (current && StringCompare(current, name) == 0 && structure->name) return RC_SUCCESS;
        RC_CHECK(StructureElementSetName(structure->structureElement, name));
        return RC_SUCCESS;
    }
    RC_CHECK(SetNameOne(structure, name));
    return RC_SUCCESS;
}

RC StructureChangeRepeatCountElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element)
{
    std::string reason;
    RC_CHECK(StructureQueryRepeatCountRefusal(structure, element, &reason));
    if (!reason.empty()) return Refused(reason);
    return StructureSetRepeatCountElement(structure, element);
}

RC StructureSetRepeatCountElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (element == structure->repeatCountElement) return RC_SUCCESS;
    // The file names a number element as the count; any other kind is not
    // read back.
    if (element) {
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        RC_CHECK(StructureElementQueryType(element, &kind));
        if (kind != ELEMENT_NUMBER) RC_FAIL(RC_INVALID_PARAMETER);
    }
    return Announced(structure, STRUCTURE_CHANGE_REPEAT_COUNT_ELEMENT, [&]() -> RC {
        STRUCTURE_ELEMENT *reference = nullptr;
        if (element) RC_CHECK(StructureElementCreateReferrerReference(&reference, element));
        if (structure->repeatCountElement &&
            StructureElementDestroyReferrerReference(structure->repeatCountElement) != RC_SUCCESS)
            REPORT_DESTROY("structure->repeatCountElement", "StructureElementDestroyReferrerReference");
        structure->repeatCountElement = reference;
        return RC_SUCCESS;
    });
}

static RC SetRepeat(HSTRUCTURE structure, bool minimum, int64 number, HSTRING text)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    REPEAT_COUNT &count = minimum ? structure->repeatMin : structure->repeatMax;
    if (count.own) {
        if (text && count.expression && StringCompare(text, count.expression) == 0) return RC_SUCCESS;
        if (!text && !count.expression && number == count.number) return RC_SUCCESS;
    }
    Parsed parsed;
    if (text) {
        RC_CHECK(ParseText(structure, text, &parsed, nullptr));
    } else {
        parsed.number = number;
    }
    return Announced(structure, minimum ? STRUCTURE_CHANGE_REPEAT_MIN : STRUCTURE_CHANGE_REPEAT_MAX, [&]() -> RC {
        ReleaseString(&count.expression, "repeat count text");
        ReleaseExpression(&count.parsed, "repeat count expression");
        count.number = parsed.text ? 1 : parsed.number;
        count.expression = parsed.text;
        count.parsed = parsed.expression;
        parsed.text = nullptr;
        parsed.expression = nullptr;
        count.own = true;
        return RC_SUCCESS;
    });
}

RC StructureSetRepeatMin(HSTRUCTURE structure, int64 number, HSTRING text)
{
    return SetRepeat(structure, true, number, text);
}

RC StructureSetRepeatMax(HSTRUCTURE structure, int64 number, HSTRING text)
{
    return SetRepeat(structure, false, number, text);
}

static RC SetRepeatDerived(HSTRUCTURE structure, bool minimum, bool derived)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    REPEAT_COUNT &count = minimum ? structure->repeatMin : structure->repeatMax;
    if (derived && !count.own) return RC_SUCCESS;
    return Announced(structure, minimum ? STRUCTURE_CHANGE_REPEAT_MIN : STRUCTURE_CHANGE_REPEAT_MAX, [&]() -> RC {
        count.own = !derived;
        return RC_SUCCESS;
    });
}

RC StructureSetRepeatMinDerived(HSTRUCTURE structure, bool derived) { return SetRepeatDerived(structure, true, derived); }
RC StructureSetRepeatMaxDerived(HSTRUCTURE structure, bool derived)
{
    return SetRepeatDerived(structure, false, derived);
}

RC StructureSetOrder(HSTRUCTURE structure, ORDER_TYPE order)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if ((int)order < ORDER_TYPE_NOT_SET || (int)order > ORDER_TYPE_VARIABLE) RC_FAIL(RC_INVALID_PARAMETER);
    return Announced(structure, STRUCTURE_CHANGE_ORDER, [&]() -> RC {
        structure->order = order;
        structure->orderOwn = true;
        return RC_SUCCESS;
    });
}

RC StructureChangeOrder(HSTRUCTURE structure, ORDER_TYPE order)
{
    std::string reason;
    RC_CHECK(StructureQueryOrderRefusal(structure, order, &reason));
    if (!reason.empty()) return Refused(reason);
    return StructureSetOrder(structure, order);
}

RC StructureSetOrderDerived(HSTRUCTURE structure, bool derived)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (derived == !structure->orderOwn) return RC_SUCCESS;
    return Announced(structure, STRUCTURE_CHANGE_ORDER_DERIVED, [&]() -> RC {
        structure->orderOwn = !derived;
        return RC_SUCCESS;
    });
}

RC StructureSetValueExpression(HSTRUCTURE structure, HSTRING text)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (StringCompare(text, structure->valueExpression) == 0 && (structure->valueExpressionOwn || !text))
        return RC_SUCCESS;
    HSTRING reference = nullptr;
    if (text) RC_CHECK(StringCreateReference(&reference, text));
    RC rc = Announced(structure, STRUCTURE_CHANGE_VALUE_EXPRESSION, [&]() -> RC {
        ReleaseString(&structure->valueExpression, "structure->valueExpression");
        structure->valueExpression = reference;
        if (reference) structure->valueExpressionOwn = true;
        reference = nullptr;
        return RC_SUCCESS;
    });
    if (reference) StringDestroy(reference);
    return rc;
}

RC StructureSetValueExpressionDerived(HSTRUCTURE structure, bool derived)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (derived == !structure->valueExpressionOwn) return RC_SUCCESS;
    return Announced(structure, STRUCTURE_CHANGE_VALUE_EXPRESSION_DERIVED, [&]() -> RC {
        if (derived) {
            structure->valueExpressionOwn = false;
            return RC_SUCCESS;
        }
        HSTRING inherited = nullptr;
        StructureQueryValueExpression(structure, &inherited);
        if (inherited) return StructureSetValueExpression(structure, inherited);
        structure->valueExpressionOwn = true;
        return RC_SUCCESS;
    });
}

static RC SetColor(HSTRUCTURE structure, bool fill, const RGBCOLOR *color)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    std::string reason;
    RC_CHECK(StructureElementQueryColorRefusal(color, &reason));
    if (!reason.empty()) return Refused(reason);
    RGBCOLOR &stored = fill ? structure->fillColor : structure->strokeColor;
    bool &own = fill ? structure->fillColorOwn : structure->strokeColorOwn;
    STRUCTURE_CHANGE code = fill ? STRUCTURE_CHANGE_FILL_COLOR : STRUCTURE_CHANGE_STROKE_COLOR;
    // What the file gives back: memory and a reopened grammar agree.
    const RGBCOLOR value = color ? RGBColorAsWritten(*color) : (fill ? defaultFillColor : defaultStrokeColor);
    if (own && color && RGBColorCompare(value, stored) == 0) return RC_SUCCESS;
    if (!own && !color) return RC_SUCCESS;
    return Announced(structure, code, [&]() -> RC {
        stored = value;
        own = color != nullptr;
        return RC_SUCCESS;
    });
}

static RC SetColorDerived(HSTRUCTURE structure, bool fill, bool derived)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    bool &own = fill ? structure->fillColorOwn : structure->strokeColorOwn;
    if (derived == !own) return RC_SUCCESS;
    STRUCTURE_CHANGE code = fill ? STRUCTURE_CHANGE_FILL_COLOR_DERIVED : STRUCTURE_CHANGE_STROKE_COLOR_DERIVED;
    return Announced(structure, code, [&]() -> RC {
        if (derived) {
            own = false;
            return RC_SUCCESS;
        }
        const RGBCOLOR *inherited = ColorOf(structure, fill);
        if (!inherited) return RC_SUCCESS;
        RGBCOLOR value = *inherited;
        return SetColor(structure, fill, &value);
    });
}

RC StructureSetFillColor(HSTRUCTURE structure, const RGBCOLOR *color) { return SetColor(structure, true, color); }
RC StructureSetStrokeColor(HSTRUCTURE structure, const RGBCOLOR *color) { return SetColor(structure, false, color); }
RC StructureSetFillColorDerived(HSTRUCTURE structure, bool derived) { return SetColorDerived(structure, true, derived); }
RC StructureSetStrokeColorDerived(HSTRUCTURE structure, bool derived)
{
    return SetColorDerived(structure, false, derived);
}

static RC Refused(const std::string &reason);

// The link alone, for the element module's hooks: they set it as the
// structure's element enters or leaves a list.
static RC LinkEnclosing(HSTRUCTURE structure, HSTRUCTURE enclosing)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    CountChange();
    if (enclosing == structure || InheritanceReaches(enclosing, structure)) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Structure can't be the same as its enclosing structure");
        return RC_INVALID_PARAMETER;
    }
    HSTRUCTURE reference = nullptr;
    if (enclosing) RC_CHECK(StructureCreateWeakReference(&reference, enclosing, "Enclosing Structure", structure));
    ReleaseWeak(&structure->enclosing, "structure->enclosing");
    structure->enclosing = reference;
    // Its numbers may take their signedness from the new enclosing structure.
    if (enclosing) RC_CHECK(SettleNumbers(structure));
    return RC_SUCCESS;
}

RC StructureSetEnclosingStructure(HSTRUCTURE structure, HSTRUCTURE enclosing)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    // A cycle is refused as such (by the link) before the list is asked; the
    // root node, which every structure of its grammar reaches, is asked first.
    if (structure->root || (enclosing != structure && !InheritanceReaches(enclosing, structure))) {
        std::string reason;
        RC_CHECK(StructureQueryEnclosingRefusal(structure, enclosing, &reason));
        if (!reason.empty()) return Refused(reason);
    }
    // The grammar's root stays the link of a top-level structure.
    HSTRUCTURE holder = enclosing ? nullptr : ListHolder(structure);
    if (holder && holder->root) return RC_SUCCESS;
    return LinkEnclosing(structure, enclosing);
}

// ---------------------------------------------------------------- element list

// Undoes what adoption put into the index when a later step fails.
static RC Adopt(HSTRUCTURE structure, STRUCTURE_ELEMENT *element)
{
    HGRAMMAR grammar = structure->grammar;
    UNIQUE_ID id = 0;
    RC_CHECK(StructureElementQueryId(element, &id));
    if (id == 0) {
        if (!grammar) RC_FAIL(RC_INVALID_PARAMETER);
        RC_CHECK(GrammarCreateUniqueID(grammar, &id));
        RC_CHECK(StructureElementSetId(element, id));
    }
    if (element->data.type == ELEMENT_STRUCTURE) RC_CHECK(StructureElementSetEnclosingStructure(element, nullptr));
    RC_CHECK(StructureElementNameUnnamed(element));
    HSTRING name = nullptr;
    RC_CHECK(StructureElementQueryName(element, &name));
    bool taken = false;
    if (name) {
        NameKey key;
        RC_CHECK(MakeNameKey(name, &key));
        RC_CHECK(SortColFind(structure->nameIndex, &key, nullptr, nullptr, &taken));
    }
    if (taken) {
        HSTRING unique = nullptr;
        RC_CHECK(StructureCreateUniqueElementName(structure, StringGetUTF8String(name), false, &unique));
        RC rc = StructureElementSetName(element, unique);
        StringDestroy(unique);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
        RC_CHECK(StructureElementQueryName(element, &name));
    }
    RC_CHECK(IndexInsert(structure, name, element));
    RC rc = RC_SUCCESS;
    if (element->data.type == ELEMENT_CUSTOM && element->data.custom.script && grammar) {
        UNIQUE_ID scriptId = 0;
        HSCRIPT known = nullptr;
        rc = ScriptQueryId(element->data.custom.script, &scriptId);
        if (rc == RC_SUCCESS) rc = GrammarQueryScriptById(grammar, scriptId, &known);
        if (rc == RC_SUCCESS && !known) rc = GrammarAddScript(grammar, element->data.custom.script);
    }
    if (rc == RC_SUCCESS) rc = StructureElementSetEnclosingStructure(element, structure);
    if (rc != RC_SUCCESS) {
        IndexRemove(structure, element);
        RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC StructureAdoptElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element)
{
    if (!structure || !element) RC_FAIL(RC_INVALID_PARAMETER);
    return Adopt(structure, element);
}

// An element, or a structure, sits in one list at a time: one still in
// another would be one object in two places, renamed or changed in both and
// written twice. It is removed from there first.
static RC CheckInsertion(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 index)
{
    if (!structure || !element) RC_FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || index > Count(structure)) RC_FAIL(RC_OUT_OF_RANGE);
    HSTRUCTURE holder = nullptr;
    RC_CHECK(StructureElementQueryHoldingStructure(element, &holder));
    bool held = false;
    if (holder) RC_CHECK(StructureQueryContainsElement(holder, element, &held));
    if (held) RC_FAIL(RC_INVALID_CONTEXT);
    return RC_SUCCESS;
}

// Puts element into this structure's list alone: the structures derived
// from it are left as they are (a fill, or the copies being made for them).
static RC InsertOne(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 index)
{
    RC_CHECK(CheckInsertion(structure, element, index));
    // Room first: a list that cannot grow leaves everything as it was.
    RC_CHECK(DynamicArrayEnsure(&structure->elements, structure->elements.count + 1));
    return Announced(structure, STRUCTURE_CHANGE_ELEMENTS, [&]() -> RC {
        STRUCTURE_ELEMENT *reference = nullptr;
        RC_CHECK(StructureElementCreateReference(&reference, element));
        RC rc = Adopt(structure, reference);
        if (rc != RC_SUCCESS) {
            StructureElementDestroy(reference);
            RC_FAIL(rc);
        }
        STRUCTURE_ELEMENT **items = Items(&structure->elements);
        memmove(items + index + 1, items + index, sizeof(*items) * (size_t)(Count(structure) - index));
        items[index] = reference;
        structure->elements.count++;
        return RC_SUCCESS;
    });
}

RC StructureElementQuerySettingsInherited(STRUCTURE_ELEMENT *element, bool withStringType, bool *derived)
{
    if (!element || !derived) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
    RC_CHECK(StructureElementQueryType(element, &kind));
    RC (*const common[])(STRUCTURE_ELEMENT *, bool *) = {
        StructureElementQueryMustMatchDerived,   StructureElementQueryMinValueDerived,
        StructureElementQueryMaxValueDerived,    StructureElementQueryFixedValuesDerived,
        StructureElementQueryStrokeColorDerived, StructureElementQueryFillColorDerived,
        StructureElementQueryRepeatMinDerived,   StructureElementQueryRepeatMaxDerived,
        StructureElementQueryLengthDerived,      StructureElementQueryUnusedDerived,
        StructureElementQueryDisabledDerived};
    // A value expression is a number's or an offset's; other kinds answer own.
    RC (*const number[])(STRUCTURE_ELEMENT *, bool *) = {
        StructureElementNumberQuerySignedDerived, StructureElementNumberQueryEndianessDerived,
        StructureElementNumberQueryByteAlignmentDerived, StructureElementNumberQueryDisplayDerived,
        StructureElementNumberQueryTypeDerived, StructureElementQueryValueExpressionDerived};
    RC (*const offset[])(STRUCTURE_ELEMENT *, bool *) = {
        StructureElementOffsetQueryAdditionalOffsetDerived, StructureElementOffsetQueryDisplayDerived,
        StructureElementOffsetQueryFollowNullReferenceDerived, StructureElementOffsetQueryEndianessDerived,
        StructureElementQueryValueExpressionDerived};
    RC (*const string[])(STRUCTURE_ELEMENT *, bool *) = {
        StructureElementStringQueryEncodingDerived, StructureElementStringQueryDelimiterDerived,
        withStringType ? StructureElementStringQueryTypeDerived : StructureElementStringQueryEncodingDerived};
    RC (*const script[])(STRUCTURE_ELEMENT *, bool *) = {StructureElementScriptQueryScriptDerived};
    auto allDerived = [element](auto &queries, bool *derived) {
        *derived = true;
        for (auto query : queries) {
            bool one = false;
            RC_CHECK(query(element, &one));
            if (!one) *derived = false;
        }
        return RC_SUCCESS;
    };
    RC_CHECK(allDerived(common, derived));
    if (*derived && kind == ELEMENT_NUMBER) RC_CHECK(allDerived(number, derived));
    if (*derived && kind == ELEMENT_OFFSET) RC_CHECK(allDerived(offset, derived));
    if (*derived && kind == ELEMENT_STRING) RC_CHECK(allDerived(string, derived));
    if (*derived && kind == ELEMENT_SCRIPT) RC_CHECK(allDerived(script, derived));
    return RC_SUCCESS;
}

// The structures whose base is structure, in grammar order.
static RC DerivedStructures(HSTRUCTURE structure, std::vector<HSTRUCTURE> *derived)
{
    if (structure->derivedCount <= 0 || !structure->grammar) return RC_SUCCESS;
    HSTRUCTURE root = nullptr;
    RC_CHECK(GrammarQueryRootNode(structure->grammar, &root));
    if (!root) return RC_SUCCESS;
    try {
        auto visit = [&](HSTRUCTURE candidate) {
            if (candidate->parent == structure) derived->push_back(candidate);
        };
        ForEachNested(root, visit);
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

static RC BuildDerivedIndex(HSTRUCTURE structure, DerivedIndex *index)
{
    index->clear();
    if (structure->derivedCount <= 0 || !structure->grammar) return RC_SUCCESS;
    HSTRUCTURE root = nullptr;
    RC_CHECK(GrammarQueryRootNode(structure->grammar, &root));
    if (!root) return RC_SUCCESS;
    try {
        auto visit = [&](HSTRUCTURE candidate) {
            if (candidate->parent) (*index)[candidate->parent].push_back(candidate);
        };
        ForEachNested(root, visit);
    } catch (const std::bad_alloc &) {
        index->clear();
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// The structures derived from structure, at any depth, each after its base
// (a structure has one base, so each comes once), through index when given
// (built here when empty).
RC DerivedStructuresAtAnyDepth(HSTRUCTURE structure, std::vector<HSTRUCTURE> *derived,
                               DerivedIndex *index)
{
    DerivedIndex own;
    if (!index) index = &own;
    if (index->empty()) RC_CHECK(BuildDerivedIndex(structure, index));
    try {
        auto append = [&](HSTRUCTURE base) {
            auto found = index->find(base);
            if (found != index->end()) derived->insert(derived->end(), found->second.begin(), found->second.end());
        };
        append(structure);
        for (size_t next = 0; next < derived->size(); next++) append((*derived)[next]);
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// The first structure derived from structure, at any depth, that holds an
// element of the name linked to no base element: one of another kind that
// stands for the inherited element of that name.
static RC HookQueryStandIn(HSTRUCTURE structure, HSTRING name, HSTRUCTURE *out)
{
    if (!structure || !name || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = nullptr;
    std::vector<HSTRUCTURE> derived;
    try {
        RC_CHECK(DerivedStructuresAtAnyDepth(structure, &derived));
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    for (HSTRUCTURE candidate : derived) {
        STRUCTURE_ELEMENT *element = nullptr, *base = nullptr;
        RC_CHECK(StructureQueryElementByName(candidate, name, &element, nullptr));
        if (!element) continue;
        RC_CHECK(StructureElementQueryParent(element, &base));
        if (!base) {
            *out = candidate;
            return RC_SUCCESS;
        }
    }
    return RC_SUCCESS;
}

// Gives the structures derived from base, at any depth, a copy of the new
// element at index, where a reading of the saved grammar puts it: after the
// copy or override of the base element before it. The new element's name is
// free in all of them (StructureInsertElementAtIndex made it so). A structure
// that still holds a copy of the element (it left the list and came back, as
// a move does) keeps that one.
static RC InsertDerivedCopies(HSTRUCTURE base, int32 index, const DerivedIndex &derivedIndex)
{
    static const std::vector<HSTRUCTURE> none;
    auto found = derivedIndex.find(base);
    const std::vector<HSTRUCTURE> &derived = found == derivedIndex.end() ? none : found->second;
    STRUCTURE_ELEMENT *element = Items(&base->elements)[index];
    STRUCTURE_ELEMENT *before = index > 0 ? Items(&base->elements)[index - 1] : nullptr;
    for (HSTRUCTURE structure : derived) {
        int32 at = before ? Count(structure) : 0;
        bool copied = false;
        for (int32 i = 0; i < Count(structure) && !copied; i++) {
            STRUCTURE_ELEMENT *parent = nullptr;
            RC_CHECK(StructureElementQueryParent(Items(&structure->elements)[i], &parent));
            if (before && parent == before) at = i + 1;
            copied = parent == element;
        }
        if (copied) continue;
        STRUCTURE_ELEMENT *copy = nullptr;
        RC_CHECK(StructureElementCreateDerived(&copy, element));
        RC rc = InsertOne(structure, copy, at);
        if (StructureElementDestroy(copy) != RC_SUCCESS) REPORT_DESTROY("copy", "StructureElementDestroy");
        RC_CHECK(rc);
        RC_CHECK(InsertDerivedCopies(structure, at, derivedIndex));
    }
    return RC_SUCCESS;
}

// Whether name is taken in one of the structures by an element other than
// a copy of element (at any depth: a copy of a copy counts).
static RC NameTakenOutsideFamily(const std::vector<HSTRUCTURE> &structures, HSTRING name,
                                 STRUCTURE_ELEMENT *element, bool *taken)
{
    *taken = false;
    for (HSTRUCTURE structure : structures) {
        STRUCTURE_ELEMENT *holder = nullptr;
        RC_CHECK(StructureQueryElementByName(structure, name, &holder, nullptr));
        int32 depth = 0;
        while (holder && holder != element && depth++ <= STRUCTURE_MAX_INHERITANCE_DEPTH)
            RC_CHECK(StructureElementQueryParent(holder, &holder));
        if (holder != element) {
            *taken = true;
            return RC_SUCCESS;
        }
    }
    return RC_SUCCESS;
}

static RC Refused(const std::string &reason);

RC StructureInsertElementAtIndex(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 index)
{
    RC_CHECK(CheckInsertion(structure, element, index));
    // The element gets copies in the structures derived from this one, which
    // take its name: where one of them holds that name already (an element
    // of its own), the element is renamed as for a name taken here. Left as
    // it is, a reading of the saved grammar would make that element an
    // override of the new one, or rename the copy.
    std::vector<HSTRUCTURE> derived;
    DerivedIndex derivedIndex;
    RC_CHECK(DerivedStructuresAtAnyDepth(structure, &derived, &derivedIndex));
    // The copies it gives the derived structures stay within what a reading
    // of the saved grammar accepts.
    std::string refusal;
    ProfileUpdate update;
    RC_CHECK(InsertionRefusal(structure, element, index, derived, derivedIndex, false, &refusal, &update));
    if (!refusal.empty()) return Refused(refusal);
    HSTRING name = nullptr;
    RC_CHECK(StructureElementQueryName(element, &name));
    bool taken = false;
    if (name && !derived.empty()) {
        RC rc = RC_SUCCESS;
        taken = HoldsName(structure, name, &rc);
        RC_CHECK(rc);
        if (!taken) RC_CHECK(NameTakenOutsideFamily(derived, name, element, &taken));
    }
    if (taken) {
        HSTRING unique = nullptr;
        RC_CHECK(CreateUniqueName(structure, StringGetUTF8String(name), false, derived, &unique));
        RC rc = StructureElementSetName(element, unique);
        StringDestroy(unique);
        RC_CHECK(rc);
    }
    RC_CHECK(InsertOne(structure, element, index));
    // Structures derived from this one show the element at once, as they
    // would after the grammar is saved and read again.
    RC_CHECK(InsertDerivedCopies(structure, index, derivedIndex));
    RC_CHECK(KeepProfile(structure, update));
    return RC_SUCCESS;
}

RC StructureAppendElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 *index)
{
    if (!structure || !element) RC_FAIL(RC_INVALID_PARAMETER);
    int32 position = Count(structure);
    RC_CHECK(StructureInsertElementAtIndex(structure, element, position));
    if (index) *index = position;
    return RC_SUCCESS;
}

RC StructureInsertNewElementAtIndex(HSTRUCTURE structure, STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE referenced,
                                    HSCRIPT script, const char *name, int32 index)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || index > Count(structure)) RC_FAIL(RC_OUT_OF_RANGE);
    const char *baseName = nullptr;
    HSTRING referencedName = nullptr;
    if (referenced) StructureQueryName(referenced, &referencedName);
    if (referencedName)
        baseName = StringGetUTF8String(referencedName);
    else if (name)
        baseName = name;
    else
        baseName = StructureElementTypeQueryName(kind, false);
    if (!baseName) RC_FAIL(RC_INVALID_PARAMETER);
    // The new element gets copies in the structures derived from this one,
    // so its name must be free there too: a derived structure's own element
    // of that name would otherwise stand where the copy belongs, and a
    // reading of the saved grammar links it to the new element instead.
    std::vector<HSTRUCTURE> derived;
    RC_CHECK(DerivedStructuresAtAnyDepth(structure, &derived));
    HSTRING unique = nullptr;
    RC_CHECK(CreateUniqueName(structure, baseName, true, derived, &unique));
    STRUCTURE_ELEMENT *element = nullptr;
    HSTRUCTURE nested = nullptr;
    RC rc = RC_SUCCESS;
    if (kind == ELEMENT_STRUCTURE) {
        rc = StructureCreate(&nested, structure->grammar, "New Structure element", structure);
        if (rc == RC_SUCCESS) rc = StructureSetName(nested, unique);
        if (rc == RC_SUCCESS) rc = StructureElementCreateForStructure(&element, nested);
    } else {
        rc = StructureElementCreate(&element, kind, unique, true);
        ORDER_TYPE order = ORDER_TYPE_FIXED;
        if (rc == RC_SUCCESS) StructureQueryOrder(structure, &order);
        if (rc == RC_SUCCESS && order == ORDER_TYPE_VARIABLE) rc = StructureElementSetRepeatMin(element, 0, nullptr);
        if (rc == RC_SUCCESS) {
            if (kind == ELEMENT_CUSTOM && script) {
                rc = StructureElementCustomSetScript(element, script);
            } else if (kind == ELEMENT_OFFSET || kind == ELEMENT_STRUCTURE_REF) {
                if (referenced) rc = StructureElementSetReferencedStructure(element, referenced);
            } else if (kind == ELEMENT_SCRIPT) {
                rc = StructureElementScriptSetLanguage(element, SCRIPT_ENGINE_LUA);
            } else if (kind == ELEMENT_STRING && structure->grammar) {
                HSTRINGFACTORY factory = nullptr;  // borrowed from the grammar
                GrammarQueryStringFactory(structure->grammar, &factory);
                if (factory) rc = StructureElementStringSetStringFactory(element, factory);
            }
        }
    }
    if (rc == RC_SUCCESS) rc = StructureInsertElementAtIndex(structure, element, index);
    if (element && StructureElementDestroy(element) != RC_SUCCESS) REPORT_DESTROY("element", "StructureElementDestroy");
    if (nested && StructureDestroy(nested, structure) != RC_SUCCESS) REPORT_DESTROY("nested", "StructureDestroy");
    StringDestroy(unique);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureAppendNewElement(HSTRUCTURE structure, STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE referenced,
                             const char *name, int32 *index)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    int32 position = Count(structure);
    RC_CHECK(StructureInsertNewElementAtIndex(structure, kind, referenced, nullptr, name, position));
    if (index) *index = position;
    return RC_SUCCESS;
}

// Whether a nested structure of a derived structure extends a structure of
// its choosing: a base other than the structure of the base element it
// stands for (the one it took from its enclosing structure's base). The file
// names that base, and a refill of the enclosing structure keeps it.
static RC HasOwnBase(STRUCTURE_ELEMENT *element, bool *own)
{
    *own = false;
    HSTRUCTURE nested = element->data.type == ELEMENT_STRUCTURE ? element->data.structure.structure : nullptr;
    if (!nested || !nested->parent) return RC_SUCCESS;
    STRUCTURE_ELEMENT *link = nullptr;
    HSTRUCTURE standsFor = nullptr;
    RC_CHECK(StructureElementQueryParent(element, &link));
    if (link) RC_CHECK(StructureElementStructureQueryStructure(link, &standsFor));
    *own = nested->parent != standsFor;
    return RC_SUCCESS;
}

// An own element that has the name of a parent element overrides it: it takes
// that element as its parent, or, of another kind, is reported and keeps its
// own settings.
static RC OverrideParentElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *own, HSTRING ownName,
                                STRUCTURE_ELEMENT *model)
{
    if (own->data.type == model->data.type) {
        bool ownBase = false;
        RC_CHECK(HasOwnBase(own, &ownBase));
        RC_CHECK(ownBase ? StructureElementLinkParent(own, model) : StructureElementSetParent(own, model, true));
        return RC_SUCCESS;
    }
    LOG_POS position = {};
    LogSrcMessage(LogSourceOf(structure), 0, &position, "STR", 1, SEVERITY_ERROR,
                  "Element '%s' in structure '%s' has different type than parent", StringGetUTF8String(ownName),
                  NameText(structure, ""));
    return RC_SUCCESS;
}

RC StructureFillDerivedElements(HSTRUCTURE structure, HSTRING name, STRUCTURE_ELEMENT_TYPE kind,
                                STRUCTURE_ELEMENT **parentElement)
{
    if (parentElement) *parentElement = nullptr;
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE parent = structure->parent;
    if (!parent) return RC_SUCCESS;
    int32 ownCount = Count(structure);
    HSTRING last = nullptr;
    if (ownCount > 0) RC_CHECK(StructureElementQueryName(Items(&structure->elements)[ownCount - 1], &last));
    bool merging = ownCount > 0;
    for (int32 i = 0; i < Count(parent); i++) {
        STRUCTURE_ELEMENT *model = Items(&parent->elements)[i];
        HSTRING modelName = nullptr;
        RC_CHECK(StructureElementQueryName(model, &modelName));
        // An own element of the model's name elsewhere in the list (its
        // structure orders its elements otherwise than the parent) overrides
        // the model where it stands: a derived copy beside it would only get
        // another name, and be one more element after every save and load.
        STRUCTURE_ELEMENT *holder = nullptr;
        if (merging) {
            // A copy goes in at the model's index, also past the elements the
            // structure held when the merge began (at the end where parent
            // elements of one name left the list shorter).
            STRUCTURE_ELEMENT *own = i < Count(structure) ? Items(&structure->elements)[i] : nullptr;
            HSTRING ownName = nullptr;
            if (own) RC_CHECK(StructureElementQueryName(own, &ownName));
            if (own && StringCompare(ownName, modelName) == 0) {
                RC_CHECK(OverrideParentElement(structure, own, ownName, model));
            } else {
                RC_CHECK(StructureQueryElementByName(structure, modelName, &holder, nullptr));
                if (holder) {
                    RC_CHECK(OverrideParentElement(structure, holder, modelName, model));
                } else {
                    STRUCTURE_ELEMENT *derived = nullptr;
                    RC_CHECK(StructureElementCreateDerived(&derived, model));
                    RC rc = InsertOne(structure, derived, std::min(i, Count(structure)));
                    StructureElementDestroy(derived);
                    if (rc != RC_SUCCESS) RC_FAIL(rc);
                }
            }
            if (last && StringCompare(modelName, last) == 0) merging = false;
            continue;
        }
        if (name && StringCompare(modelName, name) == 0) {
            if (parentElement && model->data.type == kind) *parentElement = model;
            return RC_SUCCESS;
        }
        RC_CHECK(StructureQueryElementByName(structure, modelName, &holder, nullptr));
        if (holder) {
            RC_CHECK(OverrideParentElement(structure, holder, modelName, model));
            continue;
        }
        STRUCTURE_ELEMENT *derived = nullptr;
        RC_CHECK(StructureElementCreateDerived(&derived, model));
        RC rc = InsertOne(structure, derived, Count(structure));
        StructureElementDestroy(derived);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

// Runs work with the grammar's announcements suspended; they resume (with or
// without the summary) also when work fails.
template <typename Work>
static RC Suspended(HSTRUCTURE structure, bool deliver, Work work)
{
    RC_CHECK(GrammarDisableChangeCallback(structure->grammar));
    RC rc = work();
    RC resumed = GrammarEnableChangeCallback(structure->grammar, deliver);
    if (rc != RC_SUCCESS) return rc;
    RC_CHECK(resumed);
    return RC_SUCCESS;
}

static bool IsFiller(STRUCTURE_ELEMENT *element)
{
    bool unused = false;
    const LENGTH_DATA *length = nullptr;
    if (StructureElementQueryUnused(element, &unused) != RC_SUCCESS || !unused) return false;
    if (StructureElementQueryLengthData(element, &length, true) != RC_SUCCESS || !length) return false;
    return !length->expression;
}

// A filler that a merge may take away: one of the structure's own. A copy or
// an override of a base element would come back at the next reading.
static bool FillerGoes(STRUCTURE_ELEMENT *filler)
{
    STRUCTURE_ELEMENT *base = nullptr;
    return StructureElementQueryParent(filler, &base) == RC_SUCCESS && !base;
}

// Adds one length to a sum; a sum that meets bits is kept in bits.
static void AddLength(int64 *sum, LENGTH_UNIT *unit, const LENGTH_DATA *add)
{
    if (add->unit == *unit) {
        *sum += add->number;
    } else if (*unit == LENGTH_UNIT_BITS) {
        *sum += add->number * 8;
    } else {
        *sum = *sum * 8 + add->number;
        *unit = LENGTH_UNIT_BITS;
    }
}

static RC SetFillerLength(STRUCTURE_ELEMENT *filler, std::initializer_list<STRUCTURE_ELEMENT *> added)
{
    const LENGTH_DATA *length = nullptr;
    RC_CHECK(StructureElementQueryLengthData(filler, &length, true));
    int64 sum = length->number;
    LENGTH_UNIT unit = length->unit;
    for (STRUCTURE_ELEMENT *element : added) {
        const LENGTH_DATA *other = nullptr;
        RC_CHECK(StructureElementQueryLengthData(element, &other, true));
        AddLength(&sum, &unit, other);
    }
    RC_CHECK(StructureElementSetLength(filler, sum, nullptr, unit));
    return RC_SUCCESS;
}

static RC RemoveAt(HSTRUCTURE structure, int32 index, bool release, bool merge)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || index >= Count(structure)) RC_FAIL(RC_OUT_OF_RANGE);
    if (!structure->grammar) RC_FAIL(RC_INVALID_PARAMETER);
    // Deleting the start structure's node clears the start structure.
    if (release && structure->root) {
        HSTRUCTURE start = nullptr, nested = nullptr;
        RC_CHECK(GrammarQueryStartNode(structure->grammar, &start));
        RC_CHECK(StructureElementStructureQueryStructure(Items(&structure->elements)[index], &nested));
        if (start && nested == start) RC_CHECK(GrammarSetStartNode(structure->grammar, nullptr));
    }
    RC_CHECK(StructureNotifyChangeBefore(structure, STRUCTURE_CHANGE_ELEMENTS));
    RC_CHECK(Suspended(structure, false, [&]() -> RC {
        STRUCTURE_ELEMENT *element = Items(&structure->elements)[index];
        const LENGTH_DATA *length = nullptr;
        RC_CHECK(StructureElementQueryLengthData(element, &length, true));
        if (merge && length && !length->expression) {
            int32 count = Count(structure);
            STRUCTURE_ELEMENT *previous = index > 0 ? Items(&structure->elements)[index - 1] : nullptr;
            STRUCTURE_ELEMENT *next = index + 1 < count ? Items(&structure->elements)[index + 1] : nullptr;
            bool previousFiller = previous && IsFiller(previous);
            bool nextFiller = next && IsFiller(next);
            if (previousFiller && nextFiller && FillerGoes(next)) {
                RC_CHECK(SetFillerLength(previous, {element, next}));
                RC_CHECK(RemoveAt(structure, index + 1, true, false));
            } else if (previousFiller && next) {
                RC_CHECK(SetFillerLength(previous, {element}));
            } else if (previousFiller && FillerGoes(previous)) {
                RC_CHECK(RemoveAt(structure, index - 1, true, false));
                index--;
            } else if (nextFiller) {
                RC_CHECK(SetFillerLength(next, {element}));
            }
        }
        RC_CHECK(IndexRemove(structure, element));
        STRUCTURE_ELEMENT **items = Items(&structure->elements);
        memmove(items + index, items + index + 1, sizeof(*items) * (size_t)(Count(structure) - index - 1));
        structure->elements.count--;
        if (release) {
            if (StructureElementSetUserData(element, nullptr, nullptr, nullptr) != RC_SUCCESS)
                REPORT_DESTROY("element user data", "StructureElementSetUserData");
            ForgetEnclosing(structure, element);
            if (StructureElementDestroy(element) != RC_SUCCESS) REPORT_DESTROY("element", "StructureElementDestroy");
        }
        return RC_SUCCESS;
    }));
    RC_CHECK(StructureNotifyChangeAfter(structure, STRUCTURE_CHANGE_ELEMENTS));
    return RC_SUCCESS;
}

// Before a base element goes: in the structures derived from its structure,
// a plain copy of it goes too, as a reading of the saved grammar would drop
// it; an override stays, its settings made its own, without base element.
// Nested structures derived from it are left as they are.
static RC DeleteAt(HSTRUCTURE structure, int32 index, bool merge);

// Whether element, whose base element is base, is a plain copy of it: what
// a save leaves out and a reading brings back from the base.
RC IsPlainCopy(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *base, bool *plain)
{
    bool inherited = false;
    RC_CHECK(StructureElementQuerySettingsInherited(element, false, &inherited));
    *plain = inherited && StructureElementCompare(element, base) == 0;
    return RC_SUCCESS;
}

// The elements, in the structures derived from structure, whose base element
// is element (a nested structure's overrides among them): each held by a
// reference of the caller's.
static RC DerivedElements(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, std::vector<STRUCTURE_ELEMENT *> *out)
{
    std::vector<HSTRUCTURE> derived;
    RC_CHECK(DerivedStructures(structure, &derived));
    for (HSTRUCTURE holder : derived) {
        for (int32 i = 0; i < Count(holder); i++) {
            STRUCTURE_ELEMENT *candidate = Items(&holder->elements)[i], *parent = nullptr;
            RC_CHECK(StructureElementQueryParent(candidate, &parent));
            if (parent != element) continue;
            STRUCTURE_ELEMENT *held = nullptr;
            RC_CHECK(StructureElementCreateReference(&held, candidate));
            out->push_back(held);
            break;
        }
    }
    return RC_SUCCESS;
}

// An override of a deleted base's nested structure stays, with every element
// and the settings in effect as its own; one that had the deleted structure
// as its base is left without one (the deleted structure is out of the list
// by now, so nothing makes it its base again), one with a base of its own
// keeps that.
static RC KeepNestedOverrides(HSTRUCTURE deleted, const std::vector<STRUCTURE_ELEMENT *> &overrides)
{
    for (STRUCTURE_ELEMENT *candidate : overrides) {
        HSTRUCTURE nested = candidate->data.structure.structure;
        // The element's link goes through its structure's base: a base of
        // its own is given back after.
        HSTRUCTURE own = nested && nested->parent != deleted ? nested->parent : nullptr;
        RC_CHECK(StructureElementSetParent(candidate, nullptr, false));
        if (own) RC_CHECK(StructureSetParent(nested, own, false));
    }
    return RC_SUCCESS;
}

static RC DetachDerivedElements(HSTRUCTURE structure, STRUCTURE_ELEMENT *element)
{
    if (element->data.type == ELEMENT_STRUCTURE) return RC_SUCCESS;
    std::vector<HSTRUCTURE> derived;
    RC_CHECK(DerivedStructures(structure, &derived));
    for (HSTRUCTURE holder : derived) {
        for (int32 i = 0; i < Count(holder); i++) {
            STRUCTURE_ELEMENT *candidate = Items(&holder->elements)[i];
            STRUCTURE_ELEMENT *parent = nullptr;
            RC_CHECK(StructureElementQueryParent(candidate, &parent));
            if (parent != element) continue;
            bool inherited = false;
            RC_CHECK(StructureElementQuerySettingsInherited(candidate, false, &inherited));
            // The copy goes alone: its neighbours follow the base's merge.
            if (inherited && StructureElementCompare(candidate, element) == 0) {
                RC_CHECK(DeleteAt(holder, i, false));
            } else {
                RC_CHECK(StructureElementMakeSettingsOwn(candidate));
                RC_CHECK(StructureElementSetParent(candidate, nullptr, false));
            }
            break;
        }
    }
    return RC_SUCCESS;
}

// The unused filler that deleting the element at index with merging takes
// along (RemoveAt's cases), or null.
static RC FillerMergedAway(HSTRUCTURE structure, int32 index, STRUCTURE_ELEMENT **filler)
{
    *filler = nullptr;
    const LENGTH_DATA *length = nullptr;
    RC_CHECK(StructureElementQueryLengthData(Items(&structure->elements)[index], &length, true));
    if (!length || length->expression) return RC_SUCCESS;
    const int32 count = Count(structure);
    STRUCTURE_ELEMENT *previous = index > 0 ? Items(&structure->elements)[index - 1] : nullptr;
    STRUCTURE_ELEMENT *next = index + 1 < count ? Items(&structure->elements)[index + 1] : nullptr;
    if (!previous || !IsFiller(previous)) return RC_SUCCESS;
    if (next && IsFiller(next) && FillerGoes(next))
        *filler = next;
    else if (!next && FillerGoes(previous))
        *filler = previous;
    return RC_SUCCESS;
}

// Deletes the element at index and what it takes along in the structures
// derived from this one; a filler that the merge takes along goes from them
// as well, as a reading of the saved grammar shows.
static RC DeleteAt(HSTRUCTURE structure, int32 index, bool merge)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || index >= Count(structure)) RC_FAIL(RC_OUT_OF_RANGE);
    STRUCTURE_ELEMENT *filler = nullptr;
    if (merge) RC_CHECK(FillerMergedAway(structure, index, &filler));
    STRUCTURE_ELEMENT *element = Items(&structure->elements)[index];
    HSTRUCTURE deleted = element->data.type == ELEMENT_STRUCTURE ? element->data.structure.structure : nullptr;
    std::vector<STRUCTURE_ELEMENT *> overrides;
    RC rc = RC_SUCCESS;
    try {
        if (element->data.type == ELEMENT_STRUCTURE) rc = DerivedElements(structure, element, &overrides);
    } catch (const std::bad_alloc &) {
        rc = RC_OUT_OF_MEMORY;
    }
    // While the deleted structure is still whole, an override that has it as
    // its base takes every element and setting it had from it as its own.
    for (STRUCTURE_ELEMENT *candidate : overrides) {
        HSTRUCTURE nested = candidate->data.structure.structure;
        if (rc == RC_SUCCESS && nested && deleted && nested->parent == deleted)
            rc = StructureMakeIndependent(nested, true);
    }
    if (rc == RC_SUCCESS) rc = DetachDerivedElements(structure, element);
    if (rc == RC_SUCCESS && filler) rc = DetachDerivedElements(structure, filler);
    if (rc == RC_SUCCESS) rc = RemoveAt(structure, index, true, merge);
    if (rc == RC_SUCCESS) rc = KeepNestedOverrides(deleted, overrides);
    for (STRUCTURE_ELEMENT *held : overrides)
        if (StructureElementDestroy(held) != RC_SUCCESS) REPORT_DESTROY("override", "StructureElementDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

static RC Refused(const std::string &reason)
{
    TraceHigh(NULL, TRACE_MODULE, __LINE__, "%s", reason.c_str());
    return RC_INVALID_CONTEXT;
}

// The structure whose list holds the structure's own element (the grammar's
// root for a top-level one); null while no list does.
HSTRUCTURE ListHolder(HSTRUCTURE structure)
{
    STRUCTURE_ELEMENT *own = structure->structureElement;
    HSTRUCTURE holder = nullptr;
    if (!own || StructureElementQueryHoldingStructure(own, &holder) != RC_SUCCESS || !holder) return nullptr;
    return ListContains(holder, own) ? holder : nullptr;
}

// Whether the file of the structure's grammar holds the structure: it sits in
// a list, that one's structure in another, up to the grammar's root.
bool InGrammarFile(HSTRUCTURE structure)
{
    HGRAMMAR grammar = structure->grammar;
    // Nesting is bounded; a deeper chain is taken as out of the file.
    for (int depth = 0; structure && depth < 4096; depth++) {
        if (structure->root) return structure->grammar == grammar;
        structure = ListHolder(structure);
    }
    return false;
}

RC StructureChangeBuildingBlock(HSTRUCTURE structure, HSTRUCTURE block)
{
    std::string reason;
    RC_CHECK(StructureQueryBuildingBlockRefusal(structure, block, &reason));
    if (!reason.empty()) return Refused(reason);
    return StructureSetBuildingBlock(structure, block);
}

RC StructureElementQueryIsOverride(STRUCTURE_ELEMENT *element, bool *out)
{
    if (!element || !out) RC_FAIL(RC_INVALID_PARAMETER);
    *out = false;
    STRUCTURE_ELEMENT *base = nullptr;
    RC_CHECK(StructureElementQueryParent(element, &base));
    if (!base || element->data.type == ELEMENT_STRUCTURE) return RC_SUCCESS;
    bool plain = false;
    RC_CHECK(IsPlainCopy(element, base, &plain));
    *out = !plain;
    return RC_SUCCESS;
}

// A plain copy of the base element in the override's place, under a new id:
// the override's own id leaves the file with it. What the derived structures
// made from the override (plain copies, overrides of their own) takes the
// copy as its base element: a reading of the saved grammar finds the
// element of that name there.
static RC InheritAt(HSTRUCTURE structure, int32 index)
{
    STRUCTURE_ELEMENT *element = Items(&structure->elements)[index], *base = nullptr;
    RC_CHECK(StructureElementQueryParent(element, &base));
    if (!base) RC_FAIL(RC_INVALID_CONTEXT);
    std::vector<STRUCTURE_ELEMENT *> followers;
    RC rc = RC_SUCCESS;
    try {
        rc = DerivedElements(structure, element, &followers);
    } catch (const std::bad_alloc &) {
        rc = RC_OUT_OF_MEMORY;
    }
    STRUCTURE_ELEMENT *copy = nullptr;
    if (rc == RC_SUCCESS) rc = StructureElementCreateDerived(&copy, base);
    // One change of the list, which encloses the steps: a listener that
    // repeats it elsewhere sees the override give way to the copy at once.
    if (rc == RC_SUCCESS) rc = StructureNotifyChangeBefore(structure, STRUCTURE_CHANGE_ELEMENTS);
    if (rc == RC_SUCCESS) rc = RemoveAt(structure, index, true, false);
    if (rc == RC_SUCCESS) rc = InsertOne(structure, copy, index);
    for (STRUCTURE_ELEMENT *follower : followers)
        if (rc == RC_SUCCESS) rc = StructureElementSetParent(follower, copy, false);
    if (rc == RC_SUCCESS) rc = StructureNotifyChangeAfter(structure, STRUCTURE_CHANGE_ELEMENTS);
    // The list holds its own reference.
    if (copy && StructureElementDestroy(copy) != RC_SUCCESS) REPORT_DESTROY("copy", "StructureElementDestroy");
    for (STRUCTURE_ELEMENT *held : followers)
        if (StructureElementDestroy(held) != RC_SUCCESS) REPORT_DESTROY("follower", "StructureElementDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureInheritElementAtIndex(HSTRUCTURE structure, int32 index)
{
    std::string reason;
    RC_CHECK(StructureQueryInheritAgainRefusal(structure, index, &reason));
    if (!reason.empty()) return Refused(reason);
    return InheritAt(structure, index);
}

RC StructureDeleteElementAtIndex(HSTRUCTURE structure, int32 index)
{
    std::string reason;
    RC_CHECK(StructureQueryDeleteRefusal(structure, index, &reason));
    if (!reason.empty()) return Refused(reason);
    bool override = false;
    RC_CHECK(StructureElementQueryIsOverride(Items(&structure->elements)[index], &override));
    if (override) return InheritAt(structure, index);
    return DeleteAt(structure, index, true);
}

RC StructureDropElementAtIndex(HSTRUCTURE structure, int32 index) { return DeleteAt(structure, index, true); }

RC StructureQueryDeletedRange(HSTRUCTURE structure, int32 index, int32 *first, int32 *count)
{
    if (!structure || !first || !count) RC_FAIL(RC_INVALID_PARAMETER);
    if (index < 0 || index >= Count(structure)) RC_FAIL(RC_OUT_OF_RANGE);
    STRUCTURE_ELEMENT *filler = nullptr;
    RC_CHECK(FillerMergedAway(structure, index, &filler));
    *first = filler && index > 0 && filler == Items(&structure->elements)[index - 1] ? index - 1 : index;
    *count = filler ? 2 : 1;
    return RC_SUCCESS;
}

RC StructureRemoveElementAtIndex(HSTRUCTURE structure, int32 index, bool merge)
{
    return RemoveAt(structure, index, false, merge);
}

RC StructureDeleteElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, bool *found)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    int32 index = 0;
    bool present = false;
    RC_CHECK(StructureQueryElementIndex(structure, element, &index, &present));
    if (found) *found = present;
    if (!present) return RC_SUCCESS;
    RC_CHECK(StructureDeleteElementAtIndex(structure, index));
    return RC_SUCCESS;
}

RC StructureRemoveElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, bool merge, bool *found)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    int32 index = 0;
    bool present = false;
    RC_CHECK(StructureQueryElementIndex(structure, element, &index, &present));
    if (found) *found = present;
    if (!present) return RC_SUCCESS;
    RC_CHECK(StructureRemoveElementAtIndex(structure, index, merge));
    return RC_SUCCESS;
}

RC StructureRemoveFromEnclosingStructure(HSTRUCTURE structure, bool *removed)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (removed) *removed = false;
    HSTRUCTURE enclosing = structure->enclosing;
    if (!enclosing) return RC_SUCCESS;
    for (int32 i = 0; i < Count(enclosing); i++) {
        STRUCTURE_ELEMENT *element = Items(&enclosing->elements)[i];
        HSTRUCTURE nested = nullptr;
        if (element->data.type != ELEMENT_STRUCTURE) continue;
        RC_CHECK(StructureElementStructureQueryStructure(element, &nested));
        if (nested != structure) continue;
        RC_CHECK(StructureDeleteElementAtIndex(enclosing, i));
        if (removed) *removed = true;
        return RC_SUCCESS;
    }
    return RC_SUCCESS;
}

// Whether moving the given elements of structure, or placing a new one among
// them, would leave a grammar that maps otherwise when read again: a derived
// structure holds the elements it takes from its base (copies and overrides)
// where the base has them, and a structure others derive from would change
// without them.
static RC ReshapesInheritance(HSTRUCTURE structure, STRUCTURE_ELEMENT *const *elements, size_t count, bool *reshapes)
{
    std::vector<HSTRUCTURE> derived;
    RC_CHECK(DerivedStructures(structure, &derived));
    *reshapes = !derived.empty();
    for (size_t i = 0; structure->parent && !*reshapes && i < count; i++) {
        STRUCTURE_ELEMENT *parent = nullptr;
        RC_CHECK(StructureElementQueryParent(elements[i], &parent));
        *reshapes = parent != nullptr;
    }
    return RC_SUCCESS;
}

RC StructureQueryFirstDerived(HSTRUCTURE structure, HSTRUCTURE *out)
{
    if (!structure || !out) RC_FAIL(RC_INVALID_PARAMETER);
    std::vector<HSTRUCTURE> derived;
    RC_CHECK(DerivedStructures(structure, &derived));
    *out = derived.empty() ? nullptr : derived.front();
    return RC_SUCCESS;
}

RC StructureEncloseElements(HSTRUCTURE structure, int32 index, const DYNAMIC_ARRAY *elements)
{
    if (!structure || !elements) RC_FAIL(RC_INVALID_PARAMETER);
    if (!structure->grammar) RC_FAIL(RC_INVALID_PARAMETER);
    STRUCTURE_ELEMENT *const *given = (STRUCTURE_ELEMENT *const *)elements->data;
    std::vector<STRUCTURE_ELEMENT *> moving;
    try {
        for (uint64 i = 0; i < elements->count; i++) {
            // Only elements of this list, each once: anything else changes nothing.
            if (!ListContains(structure, given[i])) RC_FAIL(RC_INVALID_CONTEXT);
            for (STRUCTURE_ELEMENT *seen : moving)
                if (seen == given[i]) RC_FAIL(RC_INVALID_PARAMETER);
            moving.push_back(given[i]);
        }
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    bool reshapes = false;
    RC_CHECK(ReshapesInheritance(structure, moving.data(), moving.size(), &reshapes));
    if (reshapes) RC_FAIL(RC_INVALID_CONTEXT);
    auto isMoving = [&](STRUCTURE_ELEMENT *element) {
        for (STRUCTURE_ELEMENT *candidate : moving)
            if (candidate == element) return true;
        return false;
    };
    HSTRUCTURE enclosing = nullptr;
    HSTRING name = nullptr;
    RC rc = Suspended(structure, true, [&]() -> RC {
        RC_CHECK(StructureNotifyChangeBefore(structure, STRUCTURE_CHANGE_ELEMENTS));
        STRUCTURE_ELEMENT *anchor = nullptr;
        if (index >= 0 && index < Count(structure)) {
            for (int32 i = index; i >= 0 && !anchor; i--)
                if (!isMoving(Items(&structure->elements)[i])) anchor = Items(&structure->elements)[i];
        } else {
            TraceHigh(NULL, TRACE_MODULE, __LINE__, "Index %d outside the element list", (int)index);
        }
        // Everything that can fail for want of memory comes before the move.
        RC_CHECK(StructureCreate(&enclosing, structure->grammar, "Enclosing structure", structure));
        STRUCTURE_ELEMENT *own = nullptr;
        RC_CHECK(StructureQueryStructureElement(enclosing, &own));
        RC_CHECK(StructureCreateUniqueElementName(structure, "Enclosing Structure", true, &name));
        RC_CHECK(DynamicArrayEnsure(&enclosing->elements, moving.size()));
        struct Moved {
            STRUCTURE_ELEMENT *element;  // with the reference its removal handed over
            int32 index;                 // where it stood
            bool appended;               // whether the new structure holds it
        };
        std::vector<Moved> moved;
        try {
            moved.reserve(moving.size());
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        // Puts every moved element back where it was, latest first.
        auto moveBack = [&]() {
            for (auto entry = moved.rbegin(); entry != moved.rend(); ++entry) {
                bool found = false;
                if (entry->appended &&
                    (StructureRemoveElement(enclosing, entry->element, false, &found) != RC_SUCCESS || !found))
                    REPORT_RC(RC_INCONSISTENT_STATE);
                if (found) StructureElementDestroy(entry->element);
                if (StructureInsertElementAtIndex(structure, entry->element, entry->index) != RC_SUCCESS)
                    REPORT_RC(RC_INCONSISTENT_STATE);
                StructureElementDestroy(entry->element);
            }
            moved.clear();
        };
        for (STRUCTURE_ELEMENT *element : moving) {
            int32 at = 0;
            RC step = StructureQueryElementIndex(structure, element, &at, nullptr);
            if (step == RC_SUCCESS) step = StructureRemoveElementAtIndex(structure, at, false);
            if (step != RC_SUCCESS) {
                moveBack();
                RC_FAIL(step);
            }
            moved.push_back({element, at, false});
            step = StructureAppendElement(enclosing, element, nullptr);
            if (step != RC_SUCCESS) {
                moveBack();
                RC_FAIL(step);
            }
            moved.back().appended = true;
        }
        RC step = StructureSetName(enclosing, name);
        int32 position = 0;
        if (step == RC_SUCCESS && anchor) step = StructureQueryElementIndex(structure, anchor, &position, nullptr);
        if (step == RC_SUCCESS) step = StructureInsertElementAtIndex(structure, own, anchor ? position + 1 : 0);
        if (step != RC_SUCCESS) {
            moveBack();
            RC_FAIL(step);
        }
        for (Moved &entry : moved) StructureElementDestroy(entry.element);
        RC_CHECK(StructureNotifyChangeAfter(structure, STRUCTURE_CHANGE_ELEMENTS));
        return RC_SUCCESS;
    });
    if (name) StringDestroy(name);
    if (enclosing && StructureDestroy(enclosing, structure) != RC_SUCCESS)
        REPORT_DESTROY("enclosing", "StructureDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

// Puts an adopted element (with a reference for the list) at index; room must
// have been made.
static void PlaceAt(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 index)
{
    STRUCTURE_ELEMENT **items = Items(&structure->elements);
    memmove(items + index + 1, items + index, sizeof(*items) * (size_t)(Count(structure) - index));
    items[index] = element;
    structure->elements.count++;
}

RC StructureInsertElementAtPosition(HSTRUCTURE structure, STRUCTURE_ELEMENT *anchor, STRUCTURE_ELEMENT *element,
                                    int64 offset)
{
    if (!structure || !element) RC_FAIL(RC_INVALID_PARAMETER);
    if (!structure->grammar) RC_FAIL(RC_INVALID_PARAMETER);
    int32 anchorIndex = 0;
    if (anchor) {
        bool found = false;
        RC_CHECK(StructureQueryElementIndex(structure, anchor, &anchorIndex, &found));
        if (!found) RC_FAIL(RC_INVALID_CONTEXT);
    }
    bool reshapes = false;
    RC_CHECK(ReshapesInheritance(structure, &anchor, anchor ? 1 : 0, &reshapes));
    if (reshapes) RC_FAIL(RC_INVALID_CONTEXT);
    RC_CHECK(DynamicArrayEnsure(&structure->elements, structure->elements.count + 2));
    RC_CHECK(StructureNotifyChangeBefore(structure, STRUCTURE_CHANGE_ELEMENTS));
    RC_CHECK(Suspended(structure, false, [&]() -> RC {
        if (!anchor) {
            if (offset > 0) {
                HSTRING name = nullptr;
                STRUCTURE_ELEMENT *filler = nullptr;
                RC_CHECK(StructureCreateUniqueElementName(structure, "Binary Fill Bytes", true, &name));
                RC rc = StructureElementCreate(&filler, ELEMENT_BINARY, name, true);
                StringDestroy(name);
                if (rc != RC_SUCCESS) RC_FAIL(rc);
                rc = StructureElementSetLength(filler, offset, nullptr, LENGTH_UNIT_BYTES);
                if (rc == RC_SUCCESS) rc = StructureElementSetUnused(filler, true);
                if (rc == RC_SUCCESS) rc = StructureAppendElement(structure, filler, nullptr);
                StructureElementDestroy(filler);
                if (rc != RC_SUCCESS) RC_FAIL(rc);
            }
            RC_CHECK(StructureAppendElement(structure, element, nullptr));
            return RC_SUCCESS;
        }
        int64 anchorLength = 0, elementLength = 0;
        RC_CHECK(StructureElementQueryLength(anchor, &anchorLength, nullptr, nullptr));
        RC_CHECK(StructureElementQueryLength(element, &elementLength, nullptr, nullptr));
        STRUCTURE_ELEMENT *reference = nullptr;
        RC_CHECK(StructureElementCreateReference(&reference, element));
        RC rc = Adopt(structure, reference);
        if (rc != RC_SUCCESS) {
            StructureElementDestroy(reference);
            RC_FAIL(rc);
        }
        if (offset <= 0 && elementLength < anchorLength) {
            rc = StructureElementSetLength(anchor, anchorLength - elementLength, nullptr, LENGTH_UNIT_BYTES);
            if (rc != RC_SUCCESS) {
                IndexRemove(structure, reference);
                StructureElementDestroy(reference);
                RC_FAIL(rc);
            }
            PlaceAt(structure, reference, anchorIndex);
        } else if (offset <= 0) {
            IndexRemove(structure, anchor);
            Items(&structure->elements)[anchorIndex] = reference;
            if (StructureElementSetUserData(anchor, nullptr, nullptr, nullptr) != RC_SUCCESS)
                REPORT_DESTROY("anchor user data", "StructureElementSetUserData");
            if (StructureElementDestroy(anchor) != RC_SUCCESS) REPORT_DESTROY("anchor", "StructureElementDestroy");
        } else {
            rc = StructureElementSetLength(anchor, offset, nullptr, LENGTH_UNIT_BYTES);
            if (rc != RC_SUCCESS) {
                IndexRemove(structure, reference);
                StructureElementDestroy(reference);
                RC_FAIL(rc);
            }
            PlaceAt(structure, reference, anchorIndex + 1);
            if (offset + elementLength < anchorLength) {
                // The remainder takes the anchor's settings as its own: it is
                // no element derived from the anchor, as a reading shows.
                STRUCTURE_ELEMENT *remainder = nullptr;
                RC_CHECK(StructureElementCreateWithParent(&remainder, anchor));
                rc = StructureElementMakeSettingsOwn(remainder);
                if (rc == RC_SUCCESS) rc = StructureElementSetParent(remainder, nullptr, false);
                if (rc == RC_SUCCESS)
                    rc = StructureElementSetLength(remainder, anchorLength - offset - elementLength, nullptr,
                                                   LENGTH_UNIT_BYTES);
                if (rc == RC_SUCCESS) rc = Adopt(structure, remainder);
                if (rc != RC_SUCCESS) {
                    StructureElementDestroy(remainder);
                    RC_FAIL(rc);
                }
                PlaceAt(structure, remainder, anchorIndex + 2);
            }
        }
        return RC_SUCCESS;
    }));
    RC_CHECK(StructureNotifyChangeAfter(structure, STRUCTURE_CHANGE_ELEMENTS));
    RC_CHECK(GrammarNotifyElementChanged(structure->grammar, element));
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- parent, copy, comparison

static const STRUCTURE_CHANGE parentChangesBefore[] = {
    (STRUCTURE_CHANGE)4,  (STRUCTURE_CHANGE)5,  (STRUCTURE_CHANGE)27, (STRUCTURE_CHANGE)28, (STRUCTURE_CHANGE)30,
    (STRUCTURE_CHANGE)31, (STRUCTURE_CHANGE)37, (STRUCTURE_CHANGE)9,  (STRUCTURE_CHANGE)10, (STRUCTURE_CHANGE)11,
    (STRUCTURE_CHANGE)12, (STRUCTURE_CHANGE)13, (STRUCTURE_CHANGE)14, (STRUCTURE_CHANGE)17, (STRUCTURE_CHANGE)18,
    (STRUCTURE_CHANGE)19, (STRUCTURE_CHANGE)20, (STRUCTURE_CHANGE)23, (STRUCTURE_CHANGE)24, (STRUCTURE_CHANGE)25,
    (STRUCTURE_CHANGE)26, (STRUCTURE_CHANGE)32, (STRUCTURE_CHANGE)33, (STRUCTURE_CHANGE)34, (STRUCTURE_CHANGE)35};
static const STRUCTURE_CHANGE parentChangesAfter[] = {
    (STRUCTURE_CHANGE)9,  (STRUCTURE_CHANGE)10, (STRUCTURE_CHANGE)11, (STRUCTURE_CHANGE)12, (STRUCTURE_CHANGE)13,
    (STRUCTURE_CHANGE)14, (STRUCTURE_CHANGE)17, (STRUCTURE_CHANGE)18, (STRUCTURE_CHANGE)19, (STRUCTURE_CHANGE)20,
    (STRUCTURE_CHANGE)23, (STRUCTURE_CHANGE)24, (STRUCTURE_CHANGE)25, (STRUCTURE_CHANGE)26, (STRUCTURE_CHANGE)32,
    (STRUCTURE_CHANGE)33, (STRUCTURE_CHANGE)34, (STRUCTURE_CHANGE)35, (STRUCTURE_CHANGE)37, (STRUCTURE_CHANGE)31,
    (STRUCTURE_CHANGE)30, (STRUCTURE_CHANGE)28, (STRUCTURE_CHANGE)27, (STRUCTURE_CHANGE)5,  (STRUCTURE_CHANGE)4};

BaseChange::~BaseChange()
{
    for (STRUCTURE_ELEMENT *element : held)
        if (StructureElementDestroy(element) != RC_SUCCESS) REPORT_DESTROY("held element", "StructureElementDestroy");
    for (HSTRUCTURE structure : structures)
        if (StructureDestroy(structure, nullptr) != RC_SUCCESS) REPORT_DESTROY("derived structure", "StructureDestroy");
}

RC BaseChange::Note(HSTRUCTURE structure)
{
    HSTRUCTURE reference = nullptr;
    RC_CHECK(StructureCreateReference(&reference, structure, "Structure whose base changes", nullptr));
    structures.push_back(reference);
    copies.emplace_back();
    for (int32 i = 0; i < Count(structure); i++) {
        STRUCTURE_ELEMENT *element = Items(&structure->elements)[i];
        STRUCTURE_ELEMENT *held = nullptr;
        RC_CHECK(StructureElementCreateReference(&held, element));
        this->held.push_back(held);
        STRUCTURE_ELEMENT *base = nullptr;
        bool inherited = false;
        RC_CHECK(StructureElementQueryParent(element, &base));
        if (!base) continue;
        RC_CHECK(StructureElementQuerySettingsInherited(element, false, &inherited));
        if (inherited && StructureElementCompare(element, base) == 0) copies.back().push_back(element);
    }
    return RC_SUCCESS;
}

// Settles the numbers of structure, of the structures nested in it and of
// every structure that inherits from one of them, at any depth
// (StructureElementSettle), after an edit of what they take from structure:
// its default signedness, its base, its place.
static RC SettleNumbers(HSTRUCTURE structure)
{
    try {
        std::vector<HSTRUCTURE> structures{structure};
        std::unordered_set<HSTRUCTURE> seen{structure};
        auto add = [&](HSTRUCTURE nested) {
            if (seen.insert(nested).second) structures.push_back(nested);
        };
        ForEachNested(structure, add);
        bool derived = false;
        for (HSTRUCTURE member : structures) derived = derived || member->derivedCount > 0;
        HSTRUCTURE root = nullptr;
        if (derived && structure->grammar) RC_CHECK(GrammarQueryRootNode(structure->grammar, &root));
        std::unordered_map<HSTRUCTURE, std::vector<HSTRUCTURE>> byBase;
        if (root) {
            auto index = [&](HSTRUCTURE candidate) {
                if (candidate->parent) byBase[candidate->parent].push_back(candidate);
            };
            ForEachNested(root, index);
        }
        for (size_t next = 0; next < structures.size(); next++) {
            auto found = byBase.find(structures[next]);
            if (found == byBase.end()) continue;
            for (HSTRUCTURE heir : found->second) {
                add(heir);
                ForEachNested(heir, add);
            }
        }
        for (HSTRUCTURE member : structures)
            for (int32 i = 0; i < Count(member); i++) RC_CHECK(StructureElementSettle(Items(&member->elements)[i]));
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC BaseChange::Prepare(HSTRUCTURE structure)
{
    try {
        std::vector<HSTRUCTURE> derived;
        RC_CHECK(DerivedStructuresAtAnyDepth(structure, &derived));
        RC_CHECK(Note(structure));
        for (HSTRUCTURE each : derived) RC_CHECK(Note(each));
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC BaseChange::RemoveCopies(size_t n)
{
    HSTRUCTURE structure = structures[n];
    for (STRUCTURE_ELEMENT *copy : copies[n]) {
        int32 index = 0;
        bool present = false;
        RC_CHECK(StructureQueryElementIndex(structure, copy, &index, &present));
        if (present) RC_CHECK(RemoveAt(structure, index, true, false));
    }
    return RC_SUCCESS;
}

RC BaseChange::KeepOrphans(size_t n)
{
    HSTRUCTURE structure = structures[n];
    if (!structure->parent) return RC_SUCCESS;
    for (int32 i = 0; i < Count(structure); i++) {
        STRUCTURE_ELEMENT *element = Items(&structure->elements)[i];
        STRUCTURE_ELEMENT *base = nullptr;
        RC_CHECK(StructureElementQueryParent(element, &base));
        if (!base) continue;
        bool present = false;
        int32 unused = 0;
        RC_CHECK(StructureQueryElementIndex(structure->parent, base, &unused, &present));
        if (present) continue;
        HSTRING name = nullptr;
        STRUCTURE_ELEMENT *namesake = nullptr;
        RC_CHECK(StructureElementQueryName(element, &name));
        RC_CHECK(StructureQueryElementByName(structure->parent, name, &namesake, nullptr));
        if (namesake && namesake->data.type == element->data.type) continue;
        if (element->data.type == ELEMENT_STRUCTURE && element->data.structure.structure)
            RC_CHECK(StructureMakeIndependent(element->data.structure.structure, true));
        RC_CHECK(StructureElementMakeSettingsOwn(element));
        RC_CHECK(StructureElementSetParent(element, nullptr, false));
    }
    return RC_SUCCESS;
}

RC BaseChange::RefillDerived()
{
    for (size_t n = 1; n < structures.size(); n++) {
        HSTRUCTURE structure = structures[n];
        bool tornDown = false;
        RC_CHECK(StructureQueryIsTornDown(structure, &tornDown));
        // A nested copy that went with its holding element needs nothing.
        if (tornDown || !structure->parent) continue;
        RC_CHECK(RemoveCopies(n));
        RC_CHECK(KeepOrphans(n));
        RC_CHECK(StructureFillDerivedElements(structure, nullptr, ELEMENT_NONE, nullptr));
    }
    return RC_SUCCESS;
}

// How a base change treats the element list (StructureSetParent).
enum class BaseMode {
    Link,  // the link alone: the reader, a copy, an element's link cut
    Fill,  // the old base's plain copies go, the new base's elements come
    Keep,  // every element stays with the settings in effect, the new base's elements come
};

static RC SetParent(HSTRUCTURE structure, HSTRUCTURE parent, BaseMode mode)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (parent == structure->parent) return RC_SUCCESS;
    if (mode != BaseMode::Link) {
        std::string reason;
        RC_CHECK(StructureQueryParentRefusal(structure, parent, &reason));
        if (reason.empty()) RC_CHECK(EnclosingBaseRefusal(structure, parent, false, &reason));
        if (!reason.empty()) return Refused(reason);
    }
    // Both modes but the link alone give the structure its new base's elements.
    const bool fillDerivedElements = mode != BaseMode::Link;
    // The bounds first: they keep the cycle check's walk short too. Only a
    // fill copies the base's elements here.
    if (parent) {
        try {
            if (ChainDepth(parent) + 1 + DerivedHeight(structure) > STRUCTURE_MAX_INHERITANCE_DEPTH ||
                (fillDerivedElements && ElementTreeSize(parent, STRUCTURE_MAX_INHERITED_COPIES) >
                                            STRUCTURE_MAX_INHERITED_COPIES))
                RC_FAIL(RC_OUT_OF_RANGE);
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
    }
    if (parent == structure || InheritanceReaches(parent, structure)) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Not allowed to set structure as its own parent");
        return RC_INVALID_PARAMETER;
    }
    // A fill would copy a structure derived from this one into it.
    if (fillDerivedElements && parent && HoldsDerivedFrom(parent, structure)) RC_FAIL(RC_INVALID_PARAMETER);
    if (!structure->grammar) RC_FAIL(RC_INVALID_PARAMETER);
    HGRAMMAR grammar = structure->grammar;
    BaseChange rebase;
    if (fillDerivedElements) {
        RC_CHECK(rebase.Prepare(structure));
        // Checked before anything changes: the fill takes the structure's
        // own copies away, and those of the structures derived from it.
        std::string reason;
        RC_CHECK(rebase.CopyInUse(mode == BaseMode::Fill && structure->parent ? 0 : 1, &reason));
        if (!reason.empty()) return Refused(reason);
    }
    RC_CHECK(StructureNotifyChangeBefore(structure, STRUCTURE_CHANGE_PARENT));
    RC_CHECK(GrammarSetChangeMask(grammar, 2));
    RC rc = [&]() -> RC {
        for (STRUCTURE_CHANGE change : parentChangesBefore) RC_CHECK(StructureNotifyChangeBefore(structure, change));
        HSTRUCTURE old = structure->parent;
        // A name the structure has from its old base stays its name, also
        // where an element's link to its base element is cut.
        if (old && !structure->name) {
            HSTRING name = nullptr;
            StructureQueryName(structure, &name);
            if (name) RC_CHECK(SetNameOne(structure, name));
        }
        if (mode == BaseMode::Fill && old) RC_CHECK(rebase.RemoveCopies(0));
        if ((mode == BaseMode::Fill && !parent) || (mode == BaseMode::Keep && old))
            RC_CHECK(StructureMakeIndependent(structure, true));
        HSTRUCTURE reference = nullptr;
        if (parent) RC_CHECK(StructureCreateWeakReference(&reference, parent, "Parent structure", structure));
        if (structure->parent) structure->parent->derivedCount--;
        ReleaseWeak(&structure->parent, "structure->parent");
        structure->parent = reference;
        if (parent) parent->derivedCount++;
        if (fillDerivedElements && parent) {
            RC_CHECK(rebase.KeepOrphans(0));
            RC_CHECK(StructureFillDerivedElements(structure, nullptr, ELEMENT_NONE, nullptr));
        }
        for (STRUCTURE_CHANGE change : parentChangesAfter) RC_CHECK(StructureNotifyChangeAfter(structure, change));
        return RC_SUCCESS;
    }();
    // The mask never outlives the operation, also when it fails.
    GrammarSetChangeMask(grammar, 0);
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    RC_CHECK(StructureNotifyChangeAfter(structure, STRUCTURE_CHANGE_PARENT));
    // The structures derived from this one follow, as a reading of the saved
    // grammar shows them.
    RC_CHECK(rebase.RefillDerived());
    // Its numbers may take their signedness from the new base.
    RC_CHECK(SettleNumbers(structure));
    return RC_SUCCESS;
}

RC StructureSetParent(HSTRUCTURE structure, HSTRUCTURE parent, bool fillDerivedElements)
{
    return SetParent(structure, parent, fillDerivedElements ? BaseMode::Fill : BaseMode::Keep);
}

RC StructureLinkParent(HSTRUCTURE structure, HSTRUCTURE parent) { return SetParent(structure, parent, BaseMode::Link); }

RC StructureChangeParent(HSTRUCTURE structure, HSTRUCTURE parent, bool fillDerivedElements)
{
    std::string reason;
    RC_CHECK(StructureQueryBaseChangeRefusal(structure, parent, fillDerivedElements, &reason));
    if (!reason.empty()) return Refused(reason);
    return StructureSetParent(structure, parent, fillDerivedElements);
}

// ---------------------------------------------------------------- joining the grammar's file

// A structure of no grammar (a script's new nested structure) takes the
// grammar of the list it joins, with an identifier of it.
static RC JoinGrammar(HSTRUCTURE structure, HGRAMMAR grammar)
{
    if (structure->grammar || !grammar) return RC_SUCCESS;
    if (structure->id == 0) RC_CHECK(GrammarCreateUniqueID(grammar, &structure->id));
    RC_CHECK(GrammarCreateWeakReference(&structure->grammar, grammar));
    return RC_SUCCESS;
}

// A structure that took its base while the grammar's file did not hold it
// missed the base's later edits, which walk the grammar's structures: it
// takes its elements anew from its base, as a reading of the saved grammar
// gives them (its plain copies go, orphaned overrides keep their settings).
static RC FollowBase(HSTRUCTURE structure)
{
    if (!structure->parent) return RC_SUCCESS;
    // A copy of a base element renamed meanwhile goes, the fill brings it
    // back under the new name; an override of it keeps its name and its
    // settings as an element of its own, as a reading finds it.
    for (int32 i = Count(structure) - 1; i >= 0; i--) {
        STRUCTURE_ELEMENT *element = Items(&structure->elements)[i], *base = nullptr;
        HSTRING name = nullptr, baseName = nullptr;
        RC_CHECK(StructureElementQueryParent(element, &base));
        if (!base || element->data.type == ELEMENT_STRUCTURE) continue;
        RC_CHECK(StructureElementQueryName(element, &name));
        RC_CHECK(StructureElementQueryName(base, &baseName));
        if (StringCompare(name, baseName) == 0) continue;
        bool inherited = false;
        RC_CHECK(StructureElementQuerySettingsInherited(element, false, &inherited));
        if (inherited) {
            RC_CHECK(RemoveAt(structure, i, true, false));
            continue;
        }
        RC_CHECK(StructureElementMakeSettingsOwn(element));
        RC_CHECK(StructureElementSetParent(element, nullptr, false));
    }
    BaseChange change;
    RC_CHECK(change.Note(structure));
    RC_CHECK(change.RemoveCopies(0));
    RC_CHECK(change.KeepOrphans(0));
    RC_CHECK(StructureFillDerivedElements(structure, nullptr, ELEMENT_NONE, nullptr));
    return RC_SUCCESS;
}

// The structure joining the file, and those nested in it, follow their bases.
// An enclosing structure's refill can take a nested copy out, and free it,
// before its turn: each is held while the walk runs, and one no longer in
// the file is passed over.
// The file names every structure it holds: one that went by its base's name
// takes that name as its own, as a reading of the saved grammar gives it, so
// that a later rename of the base reaches it in neither.
static RC TakeNameInEffect(HSTRUCTURE structure)
{
    if (structure->name) return RC_SUCCESS;
    HSTRING inEffect = nullptr;
    RC_CHECK(StructureQueryName(structure, &inEffect));
    if (inEffect) RC_CHECK(SetNameOne(structure, inEffect));
    return RC_SUCCESS;
}

static RC FollowBases(HSTRUCTURE structure)
{
    std::vector<HSTRUCTURE> joined;
    try {
        joined.push_back(structure);
        auto visit = [&](HSTRUCTURE nested) { joined.push_back(nested); };
        ForEachNested(structure, visit);
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    size_t held = 0;
    RC rc = RC_SUCCESS;
    for (; held < joined.size() && rc == RC_SUCCESS; held++) {
        HSTRUCTURE reference = nullptr;
        rc = StructureCreateReference(&reference, joined[held], "Structure following its base", nullptr);
        if (rc != RC_SUCCESS) break;
    }
    for (size_t i = 0; i < held && rc == RC_SUCCESS; i++) {
        if (!InGrammarFile(joined[i])) continue;
        rc = TakeNameInEffect(joined[i]);
        if (rc == RC_SUCCESS) rc = FollowBase(joined[i]);
    }
    for (size_t i = 0; i < held; i++)
        if (StructureDestroy(joined[i], nullptr) != RC_SUCCESS) REPORT_DESTROY("structure", "StructureDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
}

RC StructureChangeInsertElementAtIndex(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 index)
{
    std::string reason;
    RC_CHECK(StructureQueryInsertionRefusal(structure, element, &reason));
    if (!reason.empty()) return Refused(reason);
    if (index < 0 || index > Count(structure)) RC_FAIL(RC_OUT_OF_RANGE);
    HSTRUCTURE nested = nullptr;
    if (element->data.type == ELEMENT_STRUCTURE) {
        RC_CHECK(StructureElementStructureQueryStructure(element, &nested));
        RC_CHECK(JoinGrammar(nested, structure->grammar));
    }
    const bool joins = nested && !InGrammarFile(nested);
    RC_CHECK(StructureInsertElementAtIndex(structure, element, index));
    if (joins && InGrammarFile(nested)) RC_CHECK(FollowBases(nested));
    return RC_SUCCESS;
}

RC StructureChangeAppendElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 *index)
{
    if (!structure || !element) RC_FAIL(RC_INVALID_PARAMETER);
    int32 position = Count(structure);
    RC_CHECK(StructureChangeInsertElementAtIndex(structure, element, position));
    if (index) *index = position;
    return RC_SUCCESS;
}

RC StructureMakeSettingsOwn(HSTRUCTURE structure, HSTRUCTURE source)
{
    if (!structure || !source) RC_FAIL(RC_INVALID_PARAMETER);
    bool derived = false;
    RC_CHECK(StructureQueryNameDerived(structure, &derived));
    if (derived) {
        HSTRING name = nullptr;
        StructureQueryName(source, &name);
        RC_CHECK(StructureSetName(structure, name));
    }
    RC_CHECK(StructureQueryLengthDerived(structure, &derived));
    if (derived) {
        int64 number = 0;
        HSTRING text = nullptr;
        LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
        RC_CHECK(StructureQueryLength(source, &number, &text, nullptr, &unit));
        RC_CHECK(StructureSetLength(structure, number, text, unit));
    }
    RC_CHECK(StructureQueryAlignmentDerived(structure, &derived));
    if (derived) {
        uint64 alignment = 0;
        RC_CHECK(StructureQueryAlignment(source, &alignment));
        RC_CHECK(StructureSetAlignment(structure, alignment));
    }
    int32 offset = 0;
    RC_CHECK(StructureQueryLengthOffset(source, &offset));
    RC_CHECK(StructureSetLengthOffset(structure, offset));
    for (bool minimum : {true, false}) {
        RC_CHECK(minimum ? StructureQueryRepeatMinDerived(structure, &derived)
                      : StructureQueryRepeatMaxDerived(structure, &derived));
        if (!derived) continue;
        int64 number = 0;
        HSTRING text = nullptr;
        RC_CHECK(QueryRepeat(source, minimum, &number, &text, nullptr));
        RC_CHECK(SetRepeat(structure, minimum, number, text));
    }
    RC_CHECK(StructureQueryOrderDerived(structure, &derived));
    if (derived) {
        ORDER_TYPE order = ORDER_TYPE_FIXED;
        RC_CHECK(StructureQueryOrder(source, &order));
        RC_CHECK(StructureSetOrder(structure, order));
    }
    RC_CHECK(StructureQueryDefaultEncodingDerived(structure, &derived));
    if (derived) {
        const char *encoding = EncodingOf(source);
        if (encoding) RC_CHECK(StructureSetDefaultEncoding(structure, encoding));
    }
    RC_CHECK(StructureQueryDefaultEndiannessDerived(structure, &derived));
    if (derived) RC_CHECK(StructureSetDefaultEndianness(structure, EndiannessOf(source)));
    RC_CHECK(StructureQueryDefaultSignedDerived(structure, &derived));
    if (derived) RC_CHECK(StructureSetDefaultSigned(structure, SignedOf(source)));
    for (bool fill : {false, true}) {
        RC_CHECK(fill ? StructureQueryFillColorDerived(structure, &derived)
                   : StructureQueryStrokeColorDerived(structure, &derived));
        const RGBCOLOR *color = ColorOf(source, fill);
        if (!derived || !color) continue;
        RGBCOLOR value = *color;
        RC_CHECK(SetColor(structure, fill, &value));
    }
    return RC_SUCCESS;
}

RC StructureMakeIndependent(HSTRUCTURE structure, bool elementsToo)
{
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    if (structure->parent) RC_CHECK(StructureMakeSettingsOwn(structure, structure->parent));
    if (!elementsToo) return RC_SUCCESS;
    for (int32 i = 0; i < Count(structure); i++) {
        STRUCTURE_ELEMENT *element = Items(&structure->elements)[i];
        RC_CHECK(StructureElementMakeSettingsOwn(element));
        // An element of the structure's own has no base element to leave; a
        // nested structure of its own keeps its own base.
        STRUCTURE_ELEMENT *base = nullptr;
        RC_CHECK(StructureElementQueryParent(element, &base));
        if (!base) continue;
        // A nested override keeps what it inherited, its elements included.
        if (element->data.type == ELEMENT_STRUCTURE && element->data.structure.structure)
            RC_CHECK(StructureMakeIndependent(element->data.structure.structure, true));
        RC_CHECK(StructureElementSetParent(element, nullptr, false));
    }
    return RC_SUCCESS;
}

static RC CopyInto(HSTRUCTURE copy, HSTRUCTURE source)
{
    HSTRING text = nullptr;
    StructureQueryName(source, &text);
    RC_CHECK(StructureSetName(copy, text));
    text = nullptr;
    RC_CHECK(StructureQueryValueExpression(source, &text));
    RC_CHECK(StructureSetValueExpression(copy, text));
    RC_CHECK(StructureSetDescription(copy, source->description));
    int64 number = 0;
    LENGTH_UNIT unit = LENGTH_UNIT_BYTES;
    RC_CHECK(StructureQueryLength(source, &number, &text, nullptr, &unit));
    RC_CHECK(StructureSetLength(copy, number, text, unit));
    uint64 alignment = 0;
    RC_CHECK(StructureQueryAlignment(source, &alignment));
    RC_CHECK(StructureSetAlignment(copy, alignment));
    int32 offset = 0;
    RC_CHECK(StructureQueryLengthOffset(source, &offset));
    RC_CHECK(StructureSetLengthOffset(copy, offset));
    for (bool minimum : {true, false}) {
        RC_CHECK(QueryRepeat(source, minimum, &number, &text, nullptr));
        RC_CHECK(SetRepeat(copy, minimum, number, text));
    }
    ORDER_TYPE order = ORDER_TYPE_FIXED;
    RC_CHECK(StructureQueryOrder(source, &order));
    RC_CHECK(StructureSetOrder(copy, order));
    RC_CHECK(StructureSetBuildingBlock(copy, source->buildingBlock));
    RC_CHECK(StructureLinkParent(copy, source->parent));
    if (source->encodingOwn && source->encoding) RC_CHECK(StructureSetDefaultEncoding(copy, source->encoding));
    if (source->endiannessOwn) RC_CHECK(StructureSetDefaultEndianness(copy, source->endianness));
    if (source->signedOwn) RC_CHECK(StructureSetDefaultSigned(copy, source->signedness));
    if (source->strokeColorOwn) RC_CHECK(StructureSetStrokeColor(copy, &source->strokeColor));
    if (source->fillColorOwn) RC_CHECK(StructureSetFillColor(copy, &source->fillColor));
    RC_CHECK(StructureSetFloating(copy, source->floating));
    for (uint64 i = 0; i < source->floatingStructures.count; i++) {
        RC rc = StructureAddFloatingStructure(copy, StructureItems(&source->floatingStructures)[i]);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            break;
        }
    }
    for (int32 i = 0; i < Count(source); i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        RC_CHECK(StructureElementCopy(&element, Items(&source->elements)[i]));
        RC rc = StructureAppendElement(copy, element, nullptr);
        StructureElementDestroy(element);
        if (rc != RC_SUCCESS) RC_FAIL(rc);
    }
    return RC_SUCCESS;
}

RC StructureCopy(HSTRUCTURE *out, HSTRUCTURE source, const char *ownerText, void *owner)
{
    if (!out || !source) RC_FAIL(RC_INVALID_PARAMETER);
    HSTRUCTURE copy = nullptr;
    RC_CHECK(StructureCreate(&copy, source->grammar, ownerText, owner));
    RC rc = CopyInto(copy, source);
    if (rc != RC_SUCCESS) {
        // No partial copy is handed out.
        StructureDestroy(copy, owner);
        RC_FAIL(rc);
    }
    *out = copy;
    return RC_SUCCESS;
}

int32 StructureCompare(HSTRUCTURE a, HSTRUCTURE b)
{
    if (!a || !b) {
        REPORT_RC(RC_INVALID_PARAMETER);
        return 0;
    }
    if (a->description) {
        if (!b->description) return 1;
        int result = StringCompare(a->description, b->description);
        if (result != 0) return result;
    }
    HSTRING nameA = nullptr, nameB = nullptr;
    StructureQueryName(a, &nameA);
    StructureQueryName(b, &nameB);
    if (nameA && nameB) {
        int result = StringCompare(nameA, nameB);
        if (result != 0) return result;
    }
    if (a->orderOwn && a->order != b->order) return (int32)a->order - (int32)b->order;
    if (a->length.own) {
        int32 result = LengthDataCompare(&a->length, &b->length);
        if (result != 0) return result;
    }
    if (a->repeatMin.own) {
        int result = StringCompare(a->repeatMin.expression, b->repeatMin.expression);
        if (result != 0) return result;
    }
    if (a->repeatMax.own) {
        int result = StringCompare(a->repeatMax.expression, b->repeatMax.expression);
        if (result != 0) return result;
    }
    if (a->valueExpressionOwn) {
        int result = StringCompare(a->valueExpression, b->valueExpression);
        if (result != 0) return result;
    }
    if (a->repeatCountElement && b->repeatCountElement) {
        UNIQUE_ID idA = 0, idB = 0;
        StructureElementQueryId(a->repeatCountElement, &idA);
        StructureElementQueryId(b->repeatCountElement, &idB);
        if (idA != idB) return (int32)(idA - idB);
        int32 result = StructureElementCompare(a->repeatCountElement, b->repeatCountElement);
        if (result != 0) return result;
    }
    for (int32 i = 0; i < Count(a); i++) {
        STRUCTURE_ELEMENT *element = Items(&a->elements)[i];
        HSTRING name = nullptr;
        StructureElementQueryName(element, &name);
        STRUCTURE_ELEMENT *other = nullptr;
        bool found = false;
        if (StructureQueryElementByName(b, name, &other, &found) != RC_SUCCESS || !found) return 1;
        int32 result = StructureElementCompare(element, other);
        if (result != 0) return result;
    }
    return 0;
}
