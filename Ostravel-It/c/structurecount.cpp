// The count of inherited copies: what a reading of a grammar's save counts
// against the bound on copies of inherited elements, worked out for the
// grammar an edit would make, and the profile of that count a grammar keeps
// with its root, so that an insertion into a base costs in proportion to the
// structures derived from it rather than a walk of the grammar.
#include "structurecount.h"

#include <stdio.h>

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

#include "kogrammar.h"
#include "structureint.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/structurecount";

// Changes of structures, and of the elements they hold, in any grammar: the
// structures a grammar's file lists can belong to another grammar (a copy's
// do) and extend another grammar's structures, so that one count serves
// them all. Elements outside every structure (new ones) count nothing.
static std::atomic<uint64> structureChanges{0};

// Counts a change of a structure, or of an element it holds, in the
// engine's count (StructureElementQueryChangeCount) and in structureChanges.
// Every change of a structure or of an element in one comes here, whatever
// door it comes through and whether or not announcements are on.
void CountChange()
{
    StructureElementCountChange();
    structureChanges.fetch_add(1, std::memory_order_relaxed);
}

uint64 StructureChanges() { return structureChanges.load(std::memory_order_relaxed); }

void DropReadingProfile(HSTRUCTURE root)
{
    delete root->readingProfile;
    root->readingProfile = nullptr;
}

// The base links from structure up to the end of its chain, counted no
// further than past the bound.
int32 ChainDepth(HSTRUCTURE structure)
{
    int32 depth = 0;
    for (HSTRUCTURE walk = structure->parent; walk && depth <= STRUCTURE_MAX_INHERITANCE_DEPTH; walk = walk->parent)
        depth++;
    return depth;
}

// The longest chain of base links that ends at structure, over the
// structures of its grammar. Only a structure that others extend is looked
// for, so setting the bases of a file's structures one by one costs nothing.
int32 DerivedHeight(HSTRUCTURE structure)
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
int64 ElementTreeSize(HSTRUCTURE structure, int64 limit)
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
RC KeepProfile(HSTRUCTURE structure, const ProfileUpdate &update)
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
RC InsertionRefusal(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 index,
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

RC BaseChangeCopiesRefusal(HSTRUCTURE structure, HSTRUCTURE parent, bool fillDerivedElements,
                            const BaseChange &rebase, std::string *reason)
{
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
