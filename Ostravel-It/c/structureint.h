// The structure record and the helpers shared by the structure modules:
// structure.cpp (the record, its settings and its element lists),
// structurerefusal.cpp (the rules of edits: why one is refused, in the words
// a user reads) and structurecount.cpp (the count of inherited copies a
// reading of a grammar's save makes, and the profile a grammar keeps of it).
// Nothing outside these modules includes this.
#ifndef OSTRAVEL_STRUCTUREINT_H
#define OSTRAVEL_STRUCTUREINT_H

#include <atomic>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "koexpeval.h"
#include "structure.h"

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

static inline STRUCTURE_ELEMENT **Items(const DYNAMIC_ARRAY *array) { return (STRUCTURE_ELEMENT **)array->data; }
static inline HSTRUCTURE *StructureItems(const DYNAMIC_ARRAY *array) { return (HSTRUCTURE *)array->data; }
static inline int32 Count(HSTRUCTURE structure) { return (int32)structure->elements.count; }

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

// The structures of a grammar that have a base, by their base, each list in
// grammar order: one walk of the grammar serves every lookup of an edit,
// which then costs in proportion to the structures derived from the one
// edited, not a walk of the grammar for each of them.
using DerivedIndex = std::unordered_map<HSTRUCTURE, std::vector<HSTRUCTURE>>;

// Calls visit on every structure nested in structure, at any depth.
template <typename Visit>
inline void ForEachNested(HSTRUCTURE structure, Visit &visit)
{
    for (int32 i = 0; i < Count(structure); i++) {
        STRUCTURE_ELEMENT *element = Items(&structure->elements)[i];
        if (element->data.type != ELEMENT_STRUCTURE || !element->data.structure.structure) continue;
        visit(element->data.structure.structure);
        ForEachNested(element->data.structure.structure, visit);
    }
}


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

// A structure whose base changes and the structures derived from it, at any
// depth (each after its own base), with what they hold while the change
// runs: every element of theirs stays alive, so an override whose base
// element goes can still take that element's settings as its own.
struct BaseChange {
    std::vector<HSTRUCTURE> structures;  // the changed one first
    std::vector<std::vector<STRUCTURE_ELEMENT *>> copies;  // per structure, its plain copies
    std::vector<STRUCTURE_ELEMENT *> held;

    ~BaseChange();

    // Holds structure and its elements and notes its plain copies of base
    // elements (what a save leaves out), while every base element is in place.
    RC Note(HSTRUCTURE structure);

    RC Prepare(HSTRUCTURE structure);

    // Why the change may not go on (empty when it may): a plain copy it
    // takes away, in the structures from first on, is what another element
    // or structure links to (a repeat count, an offset's size, a reference):
    // the fill makes such copies anew, and the link would point at none.
    RC CopyInUse(size_t first, std::string *reason);

    // The plain copies of the structure at n go, wherever they stand: the
    // fill brings back what its base still has.
    RC RemoveCopies(size_t n);

    // An override whose base element its base no longer holds keeps the
    // settings it had as its own, unless the fill links it to a namesake of
    // its kind; a nested structure's elements become its own as well.
    RC KeepOrphans(size_t n);

    // Gives each derived structure its elements anew from its base, as a
    // reading of the saved grammar does.
    RC RefillDerived();
};

// ---------------------------------------------------------------- structure.cpp

// Latin-1 text of the structure's name in effect for messages.
const char *NameText(HSTRUCTURE structure, const char *none);
// Whether target is reached from from through base and enclosing links.
bool InheritanceReaches(HSTRUCTURE from, HSTRUCTURE target);
bool ListContains(HSTRUCTURE structure, STRUCTURE_ELEMENT *element);
// Whether the structure's own element sits in its enclosing structure's list.
bool ListedInEnclosing(HSTRUCTURE structure);
// Whether the structure needs a name (a top-level one, or one listed in its
// enclosing structure).
bool NeedsAName(HSTRUCTURE structure, bool topLevel);
// Whether holder, or a structure nested in it, is derived from structure.
bool HoldsDerivedFrom(HSTRUCTURE holder, HSTRUCTURE structure);
// Whether outer holds structure, at any depth.
bool Encloses(HSTRUCTURE outer, HSTRUCTURE structure);
// Parses text: a constant that finishes within a bound becomes the number;
// anything else keeps text and parsed form for the mapping. parseFailed (may
// be null) turns a parse error into a kept text instead of a failure.
RC ParseText(HSTRUCTURE structure, HSTRING text, Parsed *parsed, bool *parseFailed);
// The structures derived from structure, at any depth, each after its base,
// through index when given (built there when empty).
RC DerivedStructuresAtAnyDepth(HSTRUCTURE structure, std::vector<HSTRUCTURE> *derived,
                               DerivedIndex *index = nullptr);
// Whether element, whose base element is base, is a plain copy of it: what
// a save leaves out and a reading brings back from the base.
RC IsPlainCopy(STRUCTURE_ELEMENT *element, STRUCTURE_ELEMENT *base, bool *plain);
// The structure whose list holds the structure's own element (the grammar's
// root for a top-level one); null while no list does.
HSTRUCTURE ListHolder(HSTRUCTURE structure);
// Whether the file of the structure's grammar holds the structure.
bool InGrammarFile(HSTRUCTURE structure);

// ---------------------------------------------------------------- structurerefusal.cpp

// The element as the user finds it in the tree ("E.N.n2").
std::string QualifiedName(STRUCTURE_ELEMENT *element);
// A structure as the user finds it: in the tree where a list holds it, by
// its name alone otherwise.
std::string StructureText(HSTRUCTURE structure);
// Why the structure may not extend parent because of what parent, or a base
// of parent's, holds (empty when it may).
RC EnclosingBaseRefusal(HSTRUCTURE structure, HSTRUCTURE parent, bool parentItself, std::string *reason);

// ---------------------------------------------------------------- structurecount.cpp

// Counts a change of a structure, or of an element it holds.
void CountChange();
uint64 StructureChanges();
void DropReadingProfile(HSTRUCTURE root);
// The base links from structure up to the end of its chain, counted no
// further than past the bound.
int32 ChainDepth(HSTRUCTURE structure);
// The longest chain of base links that ends at structure.
int32 DerivedHeight(HSTRUCTURE structure);
// What copying the elements of structure and of its nested structures costs,
// in copied elements, counted no further than past limit.
int64 ElementTreeSize(HSTRUCTURE structure, int64 limit);
// Why inserting element at index into structure takes the grammar past the
// reader's bound on inherited copies; empty when it does not. With update,
// the insertion notes what the profile comes to once it is made.
RC InsertionRefusal(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 index,
                    const std::vector<HSTRUCTURE> &derived, const DerivedIndex &derivedIndex, bool joins,
                    std::string *reason, ProfileUpdate *update);
// Brings the profile of structure's grammar up to date after the insertion
// that update was worked out for.
RC KeepProfile(HSTRUCTURE structure, const ProfileUpdate &update);
// Why the base change that rebase describes (structure to take parent as
// its base) takes the grammar past the reader's bound on inherited copies;
// empty when it does not.
RC BaseChangeCopiesRefusal(HSTRUCTURE structure, HSTRUCTURE parent, bool fillDerivedElements,
                           const BaseChange &rebase, std::string *reason);

#endif
