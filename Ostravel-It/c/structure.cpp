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
#include "trace.h"
#include "value.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/structure";

#define STRUCTURE_TAG 0x55525453u  // "STRU" in memory order
#define FREED_TAG 0x44455246u      // "FRED"

static const char DEFAULT_ENCODING[] = "ISO_8859-1:1987";
static const RGBCOLOR defaultFillColor = {1.0f, 1.0f, 1.0f};
static const RGBCOLOR defaultStrokeColor = {0.0f, 0.0f, 0.0f};

struct _STRUCTURE {
    uint32 tag;
    // Changed by the GUI thread and a mapping thread at once.
    std::atomic<int32> strongCount;
    std::atomic<int32> weakCount;
    UNIQUE_ID id;
    HMUTEX lock;
    HSTRUCTURE parent;     // weak
    int32 derivedCount;    // structures whose parent this one is
    HSTRUCTURE enclosing;  // weak
    STRUCTURE_ELEMENT *structureElement;  // held by its weak count
    STRUCTURE_ELEMENT *alignmentElement;  // counted
    HSTRING comment;
    HSTRING description;
    HSTRING name;
    HSTRING valueExpression;
    bool valueExpressionOwn;
    bool disabled;
    bool disabledOwn;  // set by the file or the window, also where it equals the default
    LENGTH_DATA length;
    uint64 alignment;
    bool alignmentOwn;
    int32 lengthOffset;
    bool lengthOffsetOwn;
    bool undefined;
    bool tearingDown;
    bool tornDown;
    bool debug;
    bool debugOwn;
    STRUCTURE_ELEMENT *repeatCountElement;  // referrer reference
    REPEAT_COUNT repeatMin;
    REPEAT_COUNT repeatMax;
    ORDER_TYPE order;
    bool orderOwn;
    DYNAMIC_ARRAY elements;  // STRUCTURE_ELEMENT *, one reference each
    // Name in effect -> element. Keys are NameKeys, copies of the names made
    // with the entries: a name replaced elsewhere never leaves a dangling
    // key, and a search takes no string's lock.
    HSORTCOL nameIndex;
    // Made names ("<base-n>", "base-n") -> the suffix to try next, so that
    // many elements of one name do not each try 1, 2, ... again.
    std::unordered_map<std::string, int> *nextSuffix;
    // A root's: what a reading of its grammar's save counts against the
    // bound on inherited copies, as of some count of structure changes.
    struct ReadingProfile *readingProfile;
    bool root;
    bool floating;
    bool floatingOwn;  // set by the file or the window, also where it equals the default
    DYNAMIC_ARRAY floatingStructures;  // HSTRUCTURE, weak
    HSTRUCTURE buildingBlock;          // weak
    RGBCOLOR strokeColor;
    bool strokeColorOwn;
    RGBCOLOR fillColor;
    bool fillColorOwn;
    ENDIAN_TYPE endianness;
    bool endiannessOwn;
    SIGNED_TYPE signedness;
    bool signedOwn;
    const char *encoding;
    bool encodingOwn;
    HGRAMMAR grammar;  // weak
    void *userData;
    FNSTRUCTURERELEASEUSERDATA releaseUserData;
    FNSTRUCTURECHANGE changeCallback;
};

// ---------------------------------------------------------------- small helpers

static STRUCTURE_ELEMENT **Items(const DYNAMIC_ARRAY *array) { return (STRUCTURE_ELEMENT **)array->data; }
static HSTRUCTURE *StructureItems(const DYNAMIC_ARRAY *array) { return (HSTRUCTURE *)array->data; }
static int32 Count(HSTRUCTURE structure) { return (int32)structure->elements.count; }

// What a reading of a grammar's save counts against the bound on copies of
// inherited elements, for the grammar as it stands: the total (not cut at
// the bound), how often the reading counts each structure's size (once for
// each base it sets to that structure), the structures it meets as the save
// writes them, and the structures that hold a nested structure. Kept with
// the grammar's root, and valid while the count of structure changes
// (CountChange) is the one it was made or last brought up to date at.
struct ReadingProfile {
    uint64 changes = 0;
    int64 total = 0;
    std::unordered_map<HSTRUCTURE, int64> uses;
    std::unordered_set<HSTRUCTURE> written;
    std::unordered_set<HSTRUCTURE> holdingNested;
};

// An insertion checked against a valid profile: what the profile's total
// comes to once the insertion is made, and the change count it was valid at.
struct ProfileUpdate {
    ReadingProfile *profile = nullptr;
    uint64 changes = 0;
    int64 total = 0;
};

// Changes of structures, and of the elements they hold, in any grammar: the
// structures a grammar's file lists can belong to another grammar (a copy's
// do) and extend another grammar's structures, so that one count serves
// them all. Elements outside every structure (new ones) count nothing.
static std::atomic<uint64> structureChanges{0};

// Counts a change of a structure, or of an element it holds, in the
// engine's count (StructureElementQueryChangeCount) and in structureChanges.
// Every change of a structure or of an element in one comes here, whatever
// door it comes through and whether or not announcements are on.
static void CountChange()
{
    StructureElementCountChange();
    structureChanges.fetch_add(1, std::memory_order_relaxed);
}

static uint64 StructureChanges() { return structureChanges.load(std::memory_order_relaxed); }

static void DropReadingProfile(HSTRUCTURE root)
{
    delete root->readingProfile;
    root->readingProfile = nullptr;
}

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

// Latin-1 text of the structure's name in effect for messages.
static const char *NameText(HSTRUCTURE structure, const char *none)
{
    HSTRING name = nullptr;
    if (structure) StructureQueryName(structure, &name);
    const char *text = name ? StringGetLatin1String(name) : nullptr;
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
static bool InheritanceReaches(HSTRUCTURE from, HSTRUCTURE target)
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

static bool ListContains(HSTRUCTURE structure, STRUCTURE_ELEMENT *element)
{
    STRUCTURE_ELEMENT **items = Items(&structure->elements);
    for (int32 i = 0; i < Count(structure); i++)
        if (items[i] == element) return true;
    return false;
}

// Whether the structure's own element sits in its enclosing structure's list.
static bool ListedInEnclosing(HSTRUCTURE structure)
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

template <typename Visit>
static void ForEachNested(HSTRUCTURE structure, Visit &visit);

// Whether a structure nested in holder, at any depth, has structure on its
// chain of bases: as a base, holder would give structure a copy of a
// structure that takes structure's elements, itself among them, without end.
static bool HoldsDerivedFrom(HSTRUCTURE holder, HSTRUCTURE structure)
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
static bool Encloses(HSTRUCTURE outer, HSTRUCTURE structure)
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
static RC EnclosingBaseRefusal(HSTRUCTURE structure, HSTRUCTURE parent, bool parentItself, std::string *reason);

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
template <typename Change>
static RC Announced(HSTRUCTURE structure, STRUCTURE_CHANGE code, Change change)
{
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

namespace {
// A number or expression text worked out before the record is touched, so a
// failing evaluation leaves the structure as it was.
struct Parsed {
    int64 number = 0;
    HSTRING text = nullptr;
    HEXPEVAL expression = nullptr;
    ~Parsed()
    {
        if (text) StringDestroy(text);
        if (expression) ExpEvalDestroy(expression);
    }
};
}  // namespace

// Refuses, untraced but for the reason in the trace, what the file cannot hold.
static RC Refused(const std::string &reason);

// Parses text: a constant that finishes within a bound becomes the number;
// anything else keeps text and parsed form for the mapping. parseFailed (may be null) turns a parse error
// into a kept text instead of a failure.
static RC ParseText(HSTRUCTURE structure, HSTRING text, Parsed *parsed, bool *parseFailed)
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
                          "Error evaluating length '%s' of structure '%s'", StringGetLatin1String(text),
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

RC StructureQueryLengthRefusal(HSTRUCTURE structure, HSTRING text, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    if (!text || StringIsEmpty(text)) return RC_SUCCESS;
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
static bool NeedsAName(HSTRUCTURE structure, bool topLevel) { return topLevel || ListedInEnclosing(structure); }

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

RC StructureQueryRenameRefusal(HSTRUCTURE structure, HSTRING name, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    HSTRUCTURE enclosing = structure->enclosing;
    STRUCTURE_ELEMENT *own = structure->structureElement;
    bool topLevel = true;
    RC_CHECK(StructureQueryIsTopLevel(structure, &topLevel));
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
    if (!topLevel && ListedInEnclosing(structure))
        return StructureElementQueryRenameRefusal(own, name, reason);
    if (!enclosing) return RC_SUCCESS;
    STRUCTURE_ELEMENT *holder = nullptr;
    StructureQueryElementByName(enclosing, name, &holder, nullptr);
    if (!holder || holder == own) return RC_SUCCESS;
    RC_CHECK(StructureElementQueryNameTakenText(name, current, reason));
    return RC_SUCCESS;
}

static bool InGrammarFile(HSTRUCTURE structure);
static std::string StructureText(HSTRUCTURE structure);
static std::string QualifiedName(STRUCTURE_ELEMENT *element);
static HSTRUCTURE ListHolder(HSTRUCTURE structure);

RC StructureQueryRepeatCountRefusal(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    if (!element || element == structure->repeatCountElement) return RC_SUCCESS;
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
    // A cycle is refused as such (by the link) before the list is asked.
    if (enclosing != structure && !InheritanceReaches(enclosing, structure)) {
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

template <typename Visit>
static void ForEachNested(HSTRUCTURE structure, Visit &visit);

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

// The structures of a grammar that have a base, by their base, each list in
// grammar order: one walk of the grammar serves every lookup of an edit,
// which then costs in proportion to the structures derived from the one
// edited, not a walk of the grammar for each of them.
using DerivedIndex = std::unordered_map<HSTRUCTURE, std::vector<HSTRUCTURE>>;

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
static RC DerivedStructuresAtAnyDepth(HSTRUCTURE structure, std::vector<HSTRUCTURE> *derived,
                                      DerivedIndex *index = nullptr)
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

static RC InsertionRefusal(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 index,
                           const std::vector<HSTRUCTURE> &derived, const DerivedIndex &derivedIndex, bool joins,
                           std::string *reason, ProfileUpdate *update);
static RC KeepProfile(HSTRUCTURE structure, const ProfileUpdate &update);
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
static RC IsPlainCopy(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *base, bool *plain)
{
    bool inherited = false;
    RC_CHECK(StructureElementQuerySettingsInherited(element, false, &inherited));
    *plain = inherited && StructureElementCompare(element, base) == 0;
    return RC_SUCCESS;
}

// The overrides, in the structures derived from structure, of its nested
// structure's element: each held by a reference of the caller's.
static RC NestedOverrides(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, std::vector<STRUCTURE_ELEMENT *> *out)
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
        if (element->data.type == ELEMENT_STRUCTURE) rc = NestedOverrides(structure, element, &overrides);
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

// ---------------------------------------------------------------- what an edit may do

// The element as the user finds it in the tree: the names of the structures
// that hold it, outermost first, and its own ("E.N.n2"); a top-level
// structure by its name alone.
static std::string QualifiedName(STRUCTURE_ELEMENT *element)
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
                        std::vector<std::string> *names, int depth = 0)
{
    DYNAMIC_ARRAY found;
    RC_CHECK(GrammarQueryReferrers(grammar, element, &found));
    RC rc = RC_SUCCESS;
    try {
        for (uint64 i = 0; i < found.count && rc == RC_SUCCESS; i++) {
            const GRAMMAR_REFERRER &referrer = static_cast<const GRAMMAR_REFERRER *>(found.data)[i];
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

static HSTRUCTURE ListHolder(HSTRUCTURE structure);
static std::string StructureText(HSTRUCTURE structure);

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
    // A long list is cut: the first few say enough.
    const size_t shown = 8;
    std::string list;
    for (size_t i = 0; i < users.size() && i < shown; i++) list += (i ? ", " : "") + users[i];
    if (users.size() > shown) list += ", " + std::to_string(users.size() - shown) + " more";
    *reason = what + "it is used by " + list + ".";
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

// Refuses, untraced but for the reason in the trace, what the file cannot hold.
static RC Refused(const std::string &reason)
{
    TraceHigh(NULL, TRACE_MODULE, __LINE__, "%s", reason.c_str());
    return RC_INVALID_CONTEXT;
}

// The structure whose list holds the structure's own element (the grammar's
// root for a top-level one); null while no list does.
static HSTRUCTURE ListHolder(HSTRUCTURE structure)
{
    STRUCTURE_ELEMENT *own = structure->structureElement;
    HSTRUCTURE holder = nullptr;
    if (!own || StructureElementQueryHoldingStructure(own, &holder) != RC_SUCCESS || !holder) return nullptr;
    return ListContains(holder, own) ? holder : nullptr;
}

// Whether the file of the structure's grammar holds the structure: it sits in
// a list, that one's structure in another, up to the grammar's root.
static bool InGrammarFile(HSTRUCTURE structure)
{
    HGRAMMAR grammar = structure->grammar;
    // Nesting is bounded; a deeper chain is taken as out of the file.
    for (int depth = 0; structure && depth < 4096; depth++) {
        if (structure->root) return structure->grammar == grammar;
        structure = ListHolder(structure);
    }
    return false;
}

// A structure as the user finds it: in the tree where a list holds it, by its
// name alone otherwise.
static std::string StructureText(HSTRUCTURE structure)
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
    if (!structure) RC_FAIL(RC_INVALID_PARAMETER);
    return OutsideRefusal(structure, block, structure->buildingBlock, "building block", reason);
}

RC StructureChangeBuildingBlock(HSTRUCTURE structure, HSTRUCTURE block)
{
    std::string reason;
    RC_CHECK(StructureQueryBuildingBlockRefusal(structure, block, &reason));
    if (!reason.empty()) return Refused(reason);
    return StructureSetBuildingBlock(structure, block);
}

RC StructureDeleteElementAtIndex(HSTRUCTURE structure, int32 index)
{
    std::string reason;
    RC_CHECK(StructureQueryDeleteRefusal(structure, index, &reason));
    if (!reason.empty()) return Refused(reason);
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

// The base links from structure up to the end of its chain, counted no
// further than past the bound.
static int32 ChainDepth(HSTRUCTURE structure)
{
    int32 depth = 0;
    for (HSTRUCTURE walk = structure->parent; walk && depth <= STRUCTURE_MAX_INHERITANCE_DEPTH; walk = walk->parent)
        depth++;
    return depth;
}

// Calls visit on every structure nested in structure, at any depth.
template <typename Visit>
static void ForEachNested(HSTRUCTURE structure, Visit &visit)
{
    for (int32 i = 0; i < Count(structure); i++) {
        STRUCTURE_ELEMENT *element = Items(&structure->elements)[i];
        if (element->data.type != ELEMENT_STRUCTURE || !element->data.structure.structure) continue;
        visit(element->data.structure.structure);
        ForEachNested(element->data.structure.structure, visit);
    }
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

// The longest chain of base links that ends at structure, over the
// structures of its grammar. Only a structure that others extend is looked
// for, so setting the bases of a file's structures one by one costs nothing.
static int32 DerivedHeight(HSTRUCTURE structure)
{
    if (structure->derivedCount <= 0 || !structure->grammar) return 0;
    HSTRUCTURE root = nullptr;
    if (GrammarQueryRootNode(structure->grammar, &root) != RC_SUCCESS || !root) return 0;
    int32 height = 0;
    auto visit = [&](HSTRUCTURE candidate) {
        int32 links = 0;
        for (HSTRUCTURE walk = candidate; walk && links <= STRUCTURE_MAX_INHERITANCE_DEPTH; walk = walk->parent, links++)
            if (walk == structure) {
                height = std::max(height, links);
                break;
            }
    };
    ForEachNested(root, visit);
    return height;
}

// What copying the elements of structure and of its nested structures costs,
// in copied elements (a nested structure counts STRUCTURE_COPY_COST), counted
// no further than past limit.
static int64 ElementTreeSize(HSTRUCTURE structure, int64 limit)
{
    int64 size = 0;
    std::vector<HSTRUCTURE> pending{structure};
    while (!pending.empty() && size <= limit) {
        HSTRUCTURE walk = pending.back();
        pending.pop_back();
        size += Count(walk);
        for (int32 i = 0; i < Count(walk) && size <= limit; i++) {
            STRUCTURE_ELEMENT *element = Items(&walk->elements)[i];
            if (element->data.type == ELEMENT_STRUCTURE && element->data.structure.structure) {
                size += STRUCTURE_COPY_COST - 1;
                pending.push_back(element->data.structure.structure);
            }
        }
    }
    return size;
}

RC StructureQueryInheritanceCost(HSTRUCTURE structure, HSTRUCTURE parent, int32 *depth, int64 *copies)
{
    if (!structure || !depth || !copies) RC_FAIL(RC_INVALID_PARAMETER);
    *depth = 0;
    *copies = 0;
    if (!parent) return RC_SUCCESS;
    try {
        *depth = ChainDepth(parent) + 1 + DerivedHeight(structure);
        *copies = ElementTreeSize(parent, STRUCTURE_MAX_INHERITED_COPIES);
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

RC StructureQueryInheritedCopiesRefusal(HSTRUCTURE structure, int64 copies, std::string *reason)
{
    if (!structure || !reason) RC_FAIL(RC_INVALID_PARAMETER);
    reason->clear();
    if (copies <= STRUCTURE_MAX_INHERITED_COPIES) return RC_SUCCESS;
    HSTRING name = nullptr;
    RC_CHECK(StructureQueryName(structure, &name));
    const char *text = name ? StringGetUTF8String(name) : nullptr;
    char words[512];
    snprintf(words, sizeof words, "Structure '%s' takes the grammar past %d copies of inherited elements",
             text ? text : "", STRUCTURE_MAX_INHERITED_COPIES);
    try {
        *reason = words;
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// What a reading of a saved grammar counts against the bound on copies of
// inherited elements, worked out for the grammar an edit would make. The
// reader counts what a base holds (as ElementTreeSize counts it) once for
// each base it sets from the file: the one a structure names ("extends", a
// top-level structure's, or a nested structure's that is not the one the
// reader finds itself), and the one it finds itself for a nested structure
// the file lists in a structure whose base it has set by then: the
// structure of that name in the enclosing structure's base. A structure's
// base waits for the end of the reading where the base comes later in the
// file, waits itself, holds a structure that waits, or where a structure
// enclosing the one that names it has a base. The nested structures a fill
// copies get their base from the fill, and a save leaves out those that
// hold nothing of their own: they count nothing.
//
// One walk of the grammar in file order, each structure's size worked out
// once, counting stops past the bound.
class ReadingCount {
public:
    // The edit: each structure Grow names holds so many more (or fewer)
    // copied elements; rebased (with rebasing) takes newBase as its base,
    // which may be none; joining, a structure with its nested structures,
    // joins the list of into (the grammar's root for a new top-level
    // structure).
    bool rebasing = false;
    HSTRUCTURE rebased = nullptr, newBase = nullptr;
    HSTRUCTURE into = nullptr, joining = nullptr;

    // Counting stops past limit; a profile's count (of the grammar as it
    // stands) goes to the end and notes what the profile keeps.
    int64 limit = STRUCTURE_MAX_INHERITED_COPIES;
    ReadingProfile *profile = nullptr;

    RC Grow(HSTRUCTURE structure, int64 growth)
    {
        try {
            facts[structure].growth = growth;
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }

    RC Grow(HSTRUCTURE structure, const std::vector<HSTRUCTURE> &derived, int64 growth)
    {
        try {
            facts.reserve(2 * (derived.size() + 1));
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        RC_CHECK(Grow(structure, growth));
        for (HSTRUCTURE each : derived) RC_CHECK(Grow(each, growth));
        return RC_SUCCESS;
    }

    RC Count(HSTRUCTURE root, int64 *copies)
    {
        *copies = 0;
        try {
            for (int32 i = 0; i < ::Count(root) && total <= limit; i++) {
                STRUCTURE_ELEMENT *element = Items(&root->elements)[i];
                if (element->data.type == ELEMENT_STRUCTURE && element->data.structure.structure)
                    RC_CHECK(Visit(element->data.structure.structure, nullptr, false, false, false));
            }
            if (into == root && joining && total <= limit) RC_CHECK(Visit(joining, nullptr, false, false, false));
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        *copies = total;
        return RC_SUCCESS;
    }

private:
    // What the count knows of a structure: its size once worked out (as
    // ElementTreeSize counts it, no further than just past the limit),
    // whether it holds a nested structure, by how much the edit grows it,
    // and, on the walk in file order, whether the reading has met it,
    // whether its base waits for the end of the reading, and whether it
    // holds a structure whose base waits.
    struct Facts {
        int64 size = -1, growth = 0;
        bool holdsNested = false, started = false, waiting = false, holdingWaiting = false;
    };
    std::unordered_map<HSTRUCTURE, Facts> facts;
    std::vector<HSTRUCTURE> open;
    int64 total = 0;
    // The structures a link names (the start structure, a reference's,
    // an offset's or a building block's target, a base the file names),
    // which a save writes whatever they hold; collected when a plain copy
    // is first met.
    // The elements a link of the grammar's, or of the structure joining it,
    // names (a repeat count, an offset's size or relative-to element): a
    // save writes them whatever they hold. Links from structures outside
    // the grammar count for nothing.
    bool linksCollected = false;
    std::unordered_set<HSTRUCTURE> linked;
    std::unordered_set<STRUCTURE_ELEMENT *> referred;

    static RC AddLink(void *userData, const GRAMMAR_LINK *link)
    {
        ReadingCount *count = static_cast<ReadingCount *>(userData);
        HSTRUCTURE target = link->structure;
        try {
            if (link->element && link->kind != GRAMMAR_REFERENCE_DERIVED) count->referred.insert(link->element);
            if (!target) return RC_SUCCESS;
            if (link->kind == GRAMMAR_REFERENCE_DERIVED && link->from && link->from->data.type == ELEMENT_STRUCTURE &&
                link->from->data.structure.structure) {
                // A nested structure's base is named unless the reader
                // finds it itself.
                HSTRUCTURE derived = link->from->data.structure.structure;
                HSTRING name = nullptr;
                RC_CHECK(StructureQueryName(derived, &name));
                if (derived->enclosing && NestedNamed(derived->enclosing->parent, name) == target)
                    return RC_SUCCESS;
            }
            count->linked.insert(target);
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        return RC_SUCCESS;
    }

    RC CollectLinks(HGRAMMAR grammar)
    {
        linksCollected = true;
        if (!grammar) return RC_SUCCESS;
        HSTRUCTURE start = nullptr;
        RC_CHECK(GrammarQueryStartNode(grammar, &start));
        try {
            if (start) linked.insert(start);
        } catch (const std::bad_alloc &) {
            RC_FAIL(RC_OUT_OF_MEMORY);
        }
        RC_CHECK(GrammarForEachLink(grammar, AddLink, this));
        if (joining && joining->structureElement)
            RC_CHECK(StructureElementForEachLink(joining->structureElement, AddLink, this));
        return RC_SUCCESS;
    }

    HSTRUCTURE BaseOf(HSTRUCTURE structure) const
    {
        return rebasing && structure == rebased ? newBase : structure->parent;
    }

    // The structure's facts with its size worked out (what copying its
    // elements costs once the edit is made). The map's entries stay where
    // they are as it grows.
    Facts &SizeOf(HSTRUCTURE structure)
    {
        Facts &known = facts[structure];
        if (known.size >= 0) return known;
        int64 size = ::Count(structure) + known.growth;
        for (int32 i = 0; i < ::Count(structure); i++) {
            STRUCTURE_ELEMENT *element = Items(&structure->elements)[i];
            if (element->data.type != ELEMENT_STRUCTURE || !element->data.structure.structure) continue;
            known.holdsNested = true;
            if (size <= limit) size += STRUCTURE_COPY_COST + SizeOf(element->data.structure.structure).size - 1;
        }
        known.size = std::min<int64>(size, limit + 1);
        if (profile && known.holdsNested) profile->holdingNested.insert(structure);
        return known;
    }

    int64 Size(HSTRUCTURE structure) { return SizeOf(structure).size; }

    // The reading sets a base: it counts what the base holds.
    RC CountBase(HSTRUCTURE base)
    {
        total += Size(base);
        if (profile) {
            try {
                profile->uses[base]++;
            } catch (const std::bad_alloc &) {
                RC_FAIL(RC_OUT_OF_MEMORY);
            }
        }
        return RC_SUCCESS;
    }

    // The element of name in structure, where it is a nested structure's.
    static HSTRUCTURE NestedNamed(HSTRUCTURE structure, HSTRING name)
    {
        if (!structure || !name) return nullptr;
        STRUCTURE_ELEMENT *element = nullptr;
        if (StructureQueryElementByName(structure, name, &element, nullptr) != RC_SUCCESS || !element ||
            element->data.type != ELEMENT_STRUCTURE)
            return nullptr;
        return element->data.structure.structure;
    }

    // Whether a save writes the nested structure that stands in enclosing
    // for its base's namesake, base: not where it is a plain copy in place
    // that nothing links to, which the fill makes again. (A save compares
    // what it would write; a plain copy is the model's sense of the same.)
    RC Written(HSTRUCTURE structure, HSTRUCTURE base, bool inPlace, bool *written)
    {
        *written = true;
        STRUCTURE_ELEMENT *own = structure->structureElement, *baseElement = nullptr;
        if (!inPlace || !own || structure == into) return RC_SUCCESS;
        RC_CHECK(StructureElementQueryParent(own, &baseElement));
        if (!baseElement || baseElement->data.type != ELEMENT_STRUCTURE ||
            baseElement->data.structure.structure != base)
            return RC_SUCCESS;
        bool plain = false;
        RC_CHECK(IsPlainCopy(own, baseElement, &plain));
        if (!plain) return RC_SUCCESS;
        if (!linksCollected) RC_CHECK(CollectLinks(structure->grammar));
        *written = linked.count(structure) > 0 || referred.count(own) > 0;
        return RC_SUCCESS;
    }

    // Counts structure, read at its place in the file within enclosing (none
    // for a top-level structure), then what it holds. inPlace: its element
    // stands where its base element stands; ancestorsDerive: a structure
    // enclosing it has a base; enclosingHasBase: the reading has set
    // enclosing's base by the time it reads structure.
    RC Visit(HSTRUCTURE structure, HSTRUCTURE enclosing, bool inPlace, bool ancestorsDerive, bool enclosingHasBase)
    {
        if (total > limit) return RC_SUCCESS;
        HSTRUCTURE base = BaseOf(structure);
        // A structure whose base changes leaves the copies of its old base:
        // they go with the fill, or stay as its own elements.
        if (base && enclosing && rebasing && enclosing == rebased && structure->structureElement) {
            STRUCTURE_ELEMENT *baseElement = nullptr;
            RC_CHECK(StructureElementQueryParent(structure->structureElement, &baseElement));
            HSTRING name = nullptr;
            RC_CHECK(StructureQueryName(structure, &name));
            if (baseElement && baseElement->data.type == ELEMENT_STRUCTURE &&
                baseElement->data.structure.structure == base && base != NestedNamed(newBase, name))
                base = nullptr;
        }
        bool hasBase = false;
        if (base) {
            HSTRING name = nullptr;
            if (enclosing) RC_CHECK(StructureQueryName(structure, &name));
            const bool found = enclosing && NestedNamed(BaseOf(enclosing), name) == base;
            if (!found) {
                const Facts &baseFacts = facts[base];
                const bool later =
                    !baseFacts.started || baseFacts.waiting || baseFacts.holdingWaiting || ancestorsDerive;
                if (later) {
                    facts[structure].waiting = true;
                    for (HSTRUCTURE each : open) facts[each].holdingWaiting = true;
                }
                hasBase = !later;
                RC_CHECK(CountBase(base));
            } else {
                bool written = true;
                RC_CHECK(Written(structure, base, inPlace, &written));
                facts[structure].started = true;
                if (!written) return RC_SUCCESS;
                hasBase = enclosingHasBase;
                if (hasBase) RC_CHECK(CountBase(base));
            }
        }
        if (profile) {
            try {
                profile->written.insert(structure);
            } catch (const std::bad_alloc &) {
                RC_FAIL(RC_OUT_OF_MEMORY);
            }
        }
        Facts &own = SizeOf(structure);
        own.started = true;
        if (!own.holdsNested && structure != into) return RC_SUCCESS;
        open.push_back(structure);
        // An element stands in place while the elements up to it have the
        // names of the base's elements at their places; looked at only up
        // to a nested structure.
        bool inPlaceSoFar = base != nullptr;
        int32 checked = 0;
        const int32 baseCount = base ? ::Count(base) : 0;
        for (int32 i = 0; i < ::Count(structure) && total <= limit; i++) {
            STRUCTURE_ELEMENT *element = Items(&structure->elements)[i];
            if (element->data.type != ELEMENT_STRUCTURE || !element->data.structure.structure) continue;
            for (; inPlaceSoFar && checked <= i; checked++) {
                HSTRING name = nullptr, baseName = nullptr;
                inPlaceSoFar = checked < baseCount;
                if (!inPlaceSoFar) break;
                RC_CHECK(StructureElementQueryName(Items(&structure->elements)[checked], &name));
                RC_CHECK(StructureElementQueryName(Items(&base->elements)[checked], &baseName));
                inPlaceSoFar = name && baseName && StringCompare(name, baseName) == 0;
            }
            RC_CHECK(Visit(element->data.structure.structure, structure, inPlaceSoFar, ancestorsDerive || base,
                           hasBase));
        }
        if (structure == into && joining && total <= limit)
            RC_CHECK(Visit(joining, structure, false, ancestorsDerive || base, hasBase));
        open.pop_back();
        return RC_SUCCESS;
    }
};

// Why the edit that count describes takes structure's grammar past the
// reader's bound, in the reader's words, which name structure, or the one
// that joins the grammar's structures; empty when it does not.
static RC ReadingCountRefusal(HSTRUCTURE structure, ReadingCount &count, std::string *reason)
{
    reason->clear();
    if (!structure->grammar) return RC_SUCCESS;
    HSTRUCTURE root = nullptr;
    RC_CHECK(GrammarQueryRootNode(structure->grammar, &root));
    if (!root) return RC_SUCCESS;
    int64 copies = 0;
    RC_CHECK(count.Count(root, &copies));
    RC_CHECK(StructureQueryInheritedCopiesRefusal(structure == root && count.joining ? count.joining : structure,
                                                  copies, reason));
    return RC_SUCCESS;
}

// The profile of the grammar of structure, as it stands; made anew with make
// where none is valid, else null. Null too for a structure of no grammar.
static RC CurrentProfile(HSTRUCTURE structure, bool make, ReadingProfile **out)
{
    *out = nullptr;
    if (!structure->grammar) return RC_SUCCESS;
    HSTRUCTURE root = nullptr;
    RC_CHECK(GrammarQueryRootNode(structure->grammar, &root));
    if (!root) return RC_SUCCESS;
    const uint64 changes = StructureChanges();
    if (root->readingProfile && root->readingProfile->changes == changes) {
        *out = root->readingProfile;
        return RC_SUCCESS;
    }
    DropReadingProfile(root);
    if (!make) return RC_SUCCESS;
    try {
        std::unique_ptr<ReadingProfile> made(new ReadingProfile);
        ReadingCount count;
        count.limit = std::numeric_limits<int64>::max() / 4;
        count.profile = made.get();
        RC_CHECK(count.Count(root, &made->total));
        // Kept only where the walk changed nothing on its way.
        if (StructureChanges() != changes) return RC_SUCCESS;
        made->changes = changes;
        root->readingProfile = made.release();
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    *out = root->readingProfile;
    return RC_SUCCESS;
}

// By how much a reading's count grows for each element added to structure
// and to each of derived: a structure's size counts where the reading sets
// it as a base, and so does the size of each structure enclosing it.
static int64 ProfileWeight(const ReadingProfile &profile, HSTRUCTURE structure, const std::vector<HSTRUCTURE> &derived)
{
    int64 weight = 0;
    auto chain = [&](HSTRUCTURE grown) {
        for (HSTRUCTURE up = grown; up; up = up->enclosing) {
            auto uses = profile.uses.find(up);
            if (uses != profile.uses.end()) weight += uses->second;
        }
    };
    chain(structure);
    for (HSTRUCTURE each : derived) chain(each);
    return weight;
}

// Brings the profile of structure's grammar up to date after the insertion
// that update was worked out for, where the profile was not made anew
// meanwhile: the changes counted since are the insertion's own (a grammar is
// edited on one thread at a time, and what its announcements reach changes
// no structure).
static RC KeepProfile(HSTRUCTURE structure, const ProfileUpdate &update)
{
    if (!update.profile || !structure->grammar) return RC_SUCCESS;
    HSTRUCTURE root = nullptr;
    RC_CHECK(GrammarQueryRootNode(structure->grammar, &root));
    if (!root || root->readingProfile != update.profile || update.profile->changes != update.changes)
        return RC_SUCCESS;
    update.profile->total = update.total;
    update.profile->changes = StructureChanges();
    return RC_SUCCESS;
}

RC StructureQueryInheritedCopiesCounts(HSTRUCTURE structure, bool make, bool *kept, int64 *keptCopies,
                                       int64 *counted)
{
    if (!structure || !kept || !keptCopies || !counted) RC_FAIL(RC_INVALID_PARAMETER);
    *kept = false;
    *keptCopies = *counted = 0;
    ReadingProfile *profile = nullptr;
    RC_CHECK(CurrentProfile(structure, make, &profile));
    if (profile) {
        *kept = true;
        *keptCopies = profile->total;
    }
    if (!structure->grammar) return RC_SUCCESS;
    HSTRUCTURE root = nullptr;
    RC_CHECK(GrammarQueryRootNode(structure->grammar, &root));
    if (!root) return RC_SUCCESS;
    ReadingCount count;
    count.limit = std::numeric_limits<int64>::max() / 4;
    RC_CHECK(count.Count(root, counted));
    return RC_SUCCESS;
}

// Whether inserting element at index into structure, and its copies into the
// structures derived from it where InsertDerivedCopies puts them, leaves
// every nested structure of theirs where it stands against its base's
// elements: no nested structure stands at or after an insertion, in a
// structure or in its base. (A save writes a nested structure moved against
// its base's elements, and a reading counts its base.) The profile, valid,
// tells which structures hold a nested structure; only theirs are looked
// at. Not for an element that was in a list: derived structures may hold
// copies of it still, which take no new copy.
static RC InsertionKeepsNestedInPlace(const ReadingProfile &profile, HSTRUCTURE structure,
                                      STRUCTURE_ELEMENT *element, int32 index, const DerivedIndex &derivedIndex,
                                      bool *kept)
{
    auto nestedFrom = [&](HSTRUCTURE holder, int32 from) {
        if (!profile.holdingNested.count(holder)) return false;
        for (int32 i = std::max(from, 0); i < Count(holder); i++)
            if (Items(&holder->elements)[i]->data.type == ELEMENT_STRUCTURE) return true;
        return false;
    };
    HSTRUCTURE listed = nullptr;
    RC_CHECK(StructureElementQueryEnclosingStructure(element, &listed));
    *kept = !listed && !nestedFrom(structure, index);
    try {
        // Each structure with where its copy goes; -1 where that was not
        // worked out (nothing below held a nested structure to look at).
        std::vector<std::pair<HSTRUCTURE, int32>> pending{{structure, index}};
        while (*kept && !pending.empty()) {
            const auto [base, at] = pending.back();
            pending.pop_back();
            auto found = derivedIndex.find(base);
            if (found == derivedIndex.end()) continue;
            for (HSTRUCTURE derived : found->second) {
                int32 place = -1;
                if (profile.holdingNested.count(derived)) {
                    if (at < 0) {
                        *kept = false;
                        return RC_SUCCESS;
                    }
                    STRUCTURE_ELEMENT *before = at > 0 ? Items(&base->elements)[at - 1] : nullptr;
                    place = before ? Count(derived) : 0;
                    for (int32 i = 0; before && i < Count(derived); i++) {
                        STRUCTURE_ELEMENT *parent = nullptr;
                        RC_CHECK(StructureElementQueryParent(Items(&derived->elements)[i], &parent));
                        if (parent == before) place = i + 1;
                    }
                    if (nestedFrom(derived, std::min(place, at))) {
                        *kept = false;
                        return RC_SUCCESS;
                    }
                }
                pending.push_back({derived, place});
            }
        }
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return RC_SUCCESS;
}

// Whether structure, or a structure nested in it, has a base.
static bool HoldsABase(HSTRUCTURE structure)
{
    if (structure->parent) return true;
    bool found = false;
    auto visit = [&](HSTRUCTURE nested) { found = found || nested->parent; };
    ForEachNested(structure, visit);
    return found;
}

// Why inserting element into structure, which gives each of the structures
// derived from it, at any depth, a copy, takes the grammar past the reader's
// bound; empty when it does not. With joins, a nested structure's element
// counts the bases it and its nested structures have (its copies get theirs
// from the fill); the edits ask so, and a reading, which counts its bases
// itself, does not.
//
// Where only sizes change (an element other than a nested structure's, which
// moves no nested structure against its base's elements) and the reading
// meets structure as it stands, the grammar's profile gives the count at the
// cost of the structures that grow: an insertion into a base costs in
// proportion to the structures derived from it, not a walk of the grammar.
// With update, the insertion notes what the profile comes to once it is
// made (KeepProfile).
static RC InsertionRefusal(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 index,
                           const std::vector<HSTRUCTURE> &derived, const DerivedIndex &derivedIndex, bool joins,
                           std::string *reason, ProfileUpdate *update)
{
    reason->clear();
    HSTRUCTURE nested = element->data.type == ELEMENT_STRUCTURE ? element->data.structure.structure : nullptr;
    ReadingCount count;
    int64 added = 1;
    try {
        if (joins && nested && HoldsABase(nested)) {
            count.into = structure;
            count.joining = nested;
        }
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    if (!nested) {
        // Without copies in derived structures the insertion is not
        // checked; a valid profile is only kept up to date.
        ReadingProfile *profile = nullptr;
        RC_CHECK(CurrentProfile(structure, !derived.empty(), &profile));
        bool inPlace = false;
        if (profile && profile->written.count(structure))
            RC_CHECK(InsertionKeepsNestedInPlace(*profile, structure, element, index, derivedIndex, &inPlace));
        if (inPlace) {
            const int64 copies = profile->total + added * ProfileWeight(*profile, structure, derived);
            if (update) *update = {profile, profile->changes, copies};
#ifndef NDEBUG
            // The profile answers as a walk of the grammar does.
            if (!derived.empty()) {
                int64 walked = 0;
                RC_CHECK(count.Grow(structure, derived, added));
                HSTRUCTURE root = nullptr;
                RC_CHECK(GrammarQueryRootNode(structure->grammar, &root));
                RC_CHECK(count.Count(root, &walked));
                assert(std::min<int64>(walked, STRUCTURE_MAX_INHERITED_COPIES + 1) ==
                       std::min<int64>(copies, STRUCTURE_MAX_INHERITED_COPIES + 1));
            }
#endif
            if (derived.empty()) return RC_SUCCESS;
            return StructureQueryInheritedCopiesRefusal(structure, copies, reason);
        }
    }
    if (!count.joining && derived.empty()) return RC_SUCCESS;
    try {
        if (nested) added += STRUCTURE_COPY_COST - 1 + ElementTreeSize(nested, STRUCTURE_MAX_INHERITED_COPIES);
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    RC_CHECK(count.Grow(structure, derived, added));
    return ReadingCountRefusal(structure, count, reason);
}

// A structure whose base changes and the structures derived from it, at any
// depth (each after its own base), with what they hold while the change
// runs: every element of theirs stays alive, so an override whose base
// element goes can still take that element's settings as its own.
struct BaseChange {
    std::vector<HSTRUCTURE> structures;  // the changed one first
    std::vector<std::vector<STRUCTURE_ELEMENT *>> copies;  // per structure, its plain copies
    std::vector<STRUCTURE_ELEMENT *> held;

    ~BaseChange()
    {
        for (STRUCTURE_ELEMENT *element : held)
            if (StructureElementDestroy(element) != RC_SUCCESS) REPORT_DESTROY("held element", "StructureElementDestroy");
        for (HSTRUCTURE structure : structures)
            if (StructureDestroy(structure, nullptr) != RC_SUCCESS) REPORT_DESTROY("derived structure", "StructureDestroy");
    }

    // Holds structure and its elements and notes its plain copies of base
    // elements (what a save leaves out), while every base element is in place.
    RC Note(HSTRUCTURE structure)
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

    RC Prepare(HSTRUCTURE structure)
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

    // Why the change may not go on (empty when it may): a plain copy it
    // takes away, in the structures from first on, is what another element
    // or structure links to (a repeat count, an offset's size, a reference):
    // the fill makes such copies anew, and the link would point at none.
    RC CopyInUse(size_t first, std::string *reason)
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

    // The plain copies of the structure at n go, wherever they stand: the
    // fill brings back what its base still has.
    RC RemoveCopies(size_t n)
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

    // An override whose base element its base no longer holds keeps the
    // settings it had as its own, unless the fill links it to a namesake of
    // its kind; a nested structure's elements become its own as well.
    RC KeepOrphans(size_t n)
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

    // Gives each derived structure its elements anew from its base, as a
    // reading of the saved grammar does.
    RC RefillDerived()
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
};

// How a base change treats the element list (StructureSetParent).
enum class BaseMode {
    Link,  // the link alone: the reader, a copy, an element's link cut
    Fill,  // the old base's plain copies go, the new base's elements come
    Keep,  // every element stays with the settings in effect, the new base's elements come
};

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
static RC EnclosingBaseRefusal(HSTRUCTURE structure, HSTRUCTURE parent, bool parentItself, std::string *reason)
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
    // The new base's elements come into the structure and every structure
    // derived from it, and the structure counts what the base holds. With a
    // fill, the structure's plain copies of its old base's elements go, and
    // so do the plain copies of those down the family; the other plain
    // copies of the derived structures come back with their refill. (Where
    // an element of the structure has the name of one of the new base's,
    // it stands for it and nothing is copied: the count stays above what a
    // reading makes there.)
    ReadingCount count;
    try {
        count.rebasing = true;
        count.rebased = structure;
        count.newBase = parent;
        const int64 whole = std::numeric_limits<int64>::max() / 4;
        const int64 added = ElementTreeSize(parent, whole);
        std::unordered_set<STRUCTURE_ELEMENT *> gone;
        for (size_t n = 0; n < rebase.structures.size(); n++) {
            int64 lost = 0;
            for (STRUCTURE_ELEMENT *copy : rebase.copies[n]) {
                bool goes = n == 0 && fillDerivedElements && structure->parent;
                if (n > 0) {
                    STRUCTURE_ELEMENT *base = nullptr;
                    RC_CHECK(StructureElementQueryParent(copy, &base));
                    goes = gone.count(base) > 0;
                }
                if (!goes) continue;
                gone.insert(copy);
                lost++;
                if (copy->data.type == ELEMENT_STRUCTURE && copy->data.structure.structure)
                    lost += STRUCTURE_COPY_COST - 1 + ElementTreeSize(copy->data.structure.structure, whole);
            }
            RC_CHECK(count.Grow(rebase.structures[n], added - lost));
        }
    } catch (const std::bad_alloc &) {
        RC_FAIL(RC_OUT_OF_MEMORY);
    }
    return ReadingCountRefusal(structure, count, reason);
}

RC StructureQueryParentChangeRefusal(HSTRUCTURE structure, HSTRUCTURE parent, std::string *reason)
{
    return StructureQueryBaseChangeRefusal(structure, parent, true, reason);
}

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
    for (size_t i = 0; i < held && rc == RC_SUCCESS; i++)
        if (InGrammarFile(joined[i])) rc = FollowBase(joined[i]);
    for (size_t i = 0; i < held; i++)
        if (StructureDestroy(joined[i], nullptr) != RC_SUCCESS) REPORT_DESTROY("structure", "StructureDestroy");
    if (rc != RC_SUCCESS) RC_FAIL(rc);
    return RC_SUCCESS;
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
        if (held)
            *reason = "The element " + quoted + " can't be added: it is in the element list of '" +
                      StructureText(holder) + "' already, and an element stands in one list.";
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
