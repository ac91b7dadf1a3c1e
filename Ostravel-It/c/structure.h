// Structures: named, ordered lists of elements with the settings that govern
// how a structure is parsed.
//
// Inheritance runs along two chains that queries walk every time they are
// asked: the parent chain (the structure this one extends) for every
// inheritable setting, and the enclosing chain (the structure whose element
// list holds this one) for byte order, signedness, encoding, debug flag,
// colours and the alignment element. Each inheritable setting has a query of
// the value in effect, a Derived query, a setter (makes the value own) and a
// Derived setter.
//
// Every change is announced before and after: to the grammar's listeners
// (translated into a grammar change) and to the structure's own callback.
// Setters return 0 at once when the value is unchanged.
//
// Counts: the strong count belongs to owners (the structure's own structure
// element, a grammar's start mark, referring elements, the editor); the weak
// count to links (a structure extending or nested in this one, building
// blocks, floating lists). The last strong release tears the contents down;
// the record is freed when both counts are 0. A structure with change-callback
// user data attached is torn down when its count falls to 1.
//
// Ownership: queries hand out the structure's own handles borrowed.
#ifndef OSTRAVEL_STRUCTURE_H
#define OSTRAVEL_STRUCTURE_H

#include <string>

#include "array.h"
#include "element.h"
#include "kogrammar.h"
#include "kortypes.h"
#include "rc.h"
#include "sortcol.h"
#include "strutil.h"

typedef struct _STRUCTURE *HSTRUCTURE;

typedef enum _ORDER_TYPE : int32 { ORDER_TYPE_NOT_SET = 0, ORDER_TYPE_FIXED = 1, ORDER_TYPE_VARIABLE = 2 } ORDER_TYPE;

// What changed in a structure; the comment names the grammar change and flags.
enum _STRUCTURE_CHANGE : int32_t {
    STRUCTURE_CHANGE_FLOATING_STRUCTURE_ADDED = 1,    // 12, 2
    STRUCTURE_CHANGE_BUILDING_BLOCK = 2,              // 12, 2
    STRUCTURE_CHANGE_FLOATING = 3,                    // 12, 2
    STRUCTURE_CHANGE_ALIGNMENT = 4,                   // 12, 2
    STRUCTURE_CHANGE_ALIGNMENT_DERIVED = 5,           // 12, 2
    STRUCTURE_CHANGE_COMMENT = 6,                     // 0, 0
    STRUCTURE_CHANGE_DEBUG = 7,                       // 12, 2
    STRUCTURE_CHANGE_DEBUG_DERIVED = 8,               // 12, 2
    STRUCTURE_CHANGE_ENCODING = 9,                    // 12, 2
    STRUCTURE_CHANGE_ENCODING_DERIVED = 10,           // 12, 2
    STRUCTURE_CHANGE_ENDIANNESS = 11,                 // 12, 2
    STRUCTURE_CHANGE_ENDIANNESS_DERIVED = 12,         // 12, 2
    STRUCTURE_CHANGE_SIGNED = 13,                     // 12, 2
    STRUCTURE_CHANGE_SIGNED_DERIVED = 14,             // 12, 2
    STRUCTURE_CHANGE_DESCRIPTION = 15,                // 11, 1
    STRUCTURE_CHANGE_DISABLED = 16,                   // 12, 2
    STRUCTURE_CHANGE_LENGTH = 17,                     // 12, 2
    STRUCTURE_CHANGE_LENGTH_DERIVED = 18,             // 12, 2
    STRUCTURE_CHANGE_LENGTH_OFFSET = 19,              // 12, 2
    STRUCTURE_CHANGE_LENGTH_OFFSET_DERIVED = 20,      // 12, 2 (parent change only)
    STRUCTURE_CHANGE_NAME = 21,                       // 18, 9
    STRUCTURE_CHANGE_REPEAT_COUNT_ELEMENT = 22,       // 12, 2
    STRUCTURE_CHANGE_REPEAT_MIN = 23,                 // 12, 2
    STRUCTURE_CHANGE_REPEAT_MIN_DERIVED = 24,         // 12, 2
    STRUCTURE_CHANGE_REPEAT_MAX = 25,                 // 12, 2
    STRUCTURE_CHANGE_REPEAT_MAX_DERIVED = 26,         // 12, 2
    STRUCTURE_CHANGE_ORDER = 27,                      // 12, 2
    STRUCTURE_CHANGE_ORDER_DERIVED = 28,              // 12, 2
    STRUCTURE_CHANGE_PARENT = 29,                     // 12, 2
    STRUCTURE_CHANGE_VALUE_EXPRESSION = 30,           // 11, 9
    STRUCTURE_CHANGE_VALUE_EXPRESSION_DERIVED = 31,   // 11, 9
    STRUCTURE_CHANGE_FILL_COLOR = 32,                 // 13, 4
    STRUCTURE_CHANGE_FILL_COLOR_DERIVED = 33,         // 13, 4
    STRUCTURE_CHANGE_STROKE_COLOR = 34,               // 13, 4
    STRUCTURE_CHANGE_STROKE_COLOR_DERIVED = 35,       // 13, 4
    STRUCTURE_CHANGE_START_STRUCTURE = 36,            // 12, 2
    STRUCTURE_CHANGE_ELEMENTS = 37,                   // 14, 2
    STRUCTURE_CHANGE_ELEMENT_COLOR_SETTING = 38,      // 13, 4
    STRUCTURE_CHANGE_ELEMENT_DISPLAY_SETTING = 39,    // 11, 1
    STRUCTURE_CHANGE_ELEMENT_OTHER_SETTING = 40       // 12, 2
};

typedef RC (*FNSTRUCTURECHANGE)(HSTRUCTURE structure, bool before, STRUCTURE_CHANGE change);
typedef RC (*FNSTRUCTURERELEASEUSERDATA)(void *userData);

// ---------------------------------------------------------------- life cycle and counts
// Owner texts and owners are for diagnostics; the counting ignores them.

RC StructureCreate(HSTRUCTURE *out, HGRAMMAR grammar, const char *ownerText, void *owner);
RC StructureCreateReference(HSTRUCTURE *out, HSTRUCTURE structure, const char *ownerText, void *owner);
RC StructureCreateWeakReference(HSTRUCTURE *out, HSTRUCTURE structure, const char *ownerText, void *owner);
RC StructureDestroy(HSTRUCTURE structure, void *owner);
RC StructureDestroyWeakReference(HSTRUCTURE structure, void *owner);
RC StructureCreateReferenceCallback(HSTRUCTURE *out, HSTRUCTURE structure);
RC StructureDestroyCallback(HSTRUCTURE structure);
RC StructureDestroyWeakReferenceCallback(HSTRUCTURE structure);
// Whether the structure has been torn down: a weak holder keeps only the
// record, and a torn-down structure must not be used any more.
RC StructureQueryIsTornDown(HSTRUCTURE structure, bool *out);
RC StructureSetRoot(HSTRUCTURE structure);
// Takes a counted reference to element (may be null), releasing the previous one.
RC StructureSetAlignmentElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element);
RC StructureSetUndefined(HSTRUCTURE structure, bool undefined);
// The element that stands for the structure in an element list, made on first
// use and held weakly; a caller that keeps it takes its own reference.
RC StructureQueryStructureElement(HSTRUCTURE structure, STRUCTURE_ELEMENT **out);

// ---------------------------------------------------------------- own values

RC StructureQueryUniqueId(HSTRUCTURE structure, UNIQUE_ID *out);
// For copies that keep the IDs of the structures they were made from.
RC StructureSetUniqueId(HSTRUCTURE structure, UNIQUE_ID id);
RC StructureQueryGrammar(HSTRUCTURE structure, HGRAMMAR *out);
RC StructureQueryParent(HSTRUCTURE structure, HSTRUCTURE *out);
// The first structure of the grammar, in its order, whose base is structure;
// null when none is.
RC StructureQueryFirstDerived(HSTRUCTURE structure, HSTRUCTURE *out);
RC StructureQueryEnclosingStructure(HSTRUCTURE structure, HSTRUCTURE *out);
RC StructureQueryBuildingBlock(HSTRUCTURE structure, HSTRUCTURE *out);
RC StructureQueryComment(HSTRUCTURE structure, HSTRING *out);
RC StructureQueryDescription(HSTRUCTURE structure, HSTRING *out);
RC StructureQueryDisabled(HSTRUCTURE structure, bool *out);
RC StructureQueryFloating(HSTRUCTURE structure, bool *out);
RC StructureQueryFloatingStructures(HSTRUCTURE structure, const DYNAMIC_ARRAY **out);
RC StructureQueryIsRoot(HSTRUCTURE structure, bool *out);
RC StructureQueryUndefined(HSTRUCTURE structure, bool *out);
RC StructureQueryChangeCallbackData(HSTRUCTURE structure, void **out);
RC StructureQueryHasOwnAlignment(HSTRUCTURE structure, bool *out);
// The structure's own length record, in effect or not.
RC StructureQueryLengthData(HSTRUCTURE structure, LENGTH_DATA **out);
// Leaves *out as it was when there is none; a null structure answers null.
RC StructureQueryRepeatCountElement(HSTRUCTURE structure, STRUCTURE_ELEMENT **out);

// ---------------------------------------------------------------- settings in effect
// A null structure answers the end of the chain (except for the name: 11).

// Leaves *out as it was when no structure of the parent chain has a name.
RC StructureQueryName(HSTRUCTURE structure, HSTRING *out);
RC StructureQueryValueExpression(HSTRUCTURE structure, HSTRING *out);
// Every out-parameter may be null.
RC StructureQueryLength(HSTRUCTURE structure, int64 *number, HSTRING *text, HEXPEVAL *expression, LENGTH_UNIT *unit);
RC StructureQueryLengthOffset(HSTRUCTURE structure, int32 *out);
RC StructureQueryAlignment(HSTRUCTURE structure, uint64 *out);
RC StructureQueryRepeatMin(HSTRUCTURE structure, int64 *number, HSTRING *text, HEXPEVAL *expression);
RC StructureQueryRepeatMax(HSTRUCTURE structure, int64 *number, HSTRING *text, HEXPEVAL *expression);
RC StructureQueryOrder(HSTRUCTURE structure, ORDER_TYPE *out);
RC StructureQueryAlignmentElement(HSTRUCTURE structure, STRUCTURE_ELEMENT **out);
RC StructureQueryDebug(HSTRUCTURE structure, bool *out);
RC StructureQueryDefaultEndianness(HSTRUCTURE structure, ENDIAN_TYPE *out);
RC StructureQueryDefaultSigned(HSTRUCTURE structure, SIGNED_TYPE *out);
// A code-page name owned by a string factory.
RC StructureQueryDefaultEncoding(HSTRUCTURE structure, const char **out);
// The colour field of the structure that holds it, or null.
RC StructureQueryFillColor(HSTRUCTURE structure, const RGBCOLOR **out);
RC StructureQueryStrokeColor(HSTRUCTURE structure, const RGBCOLOR **out);

RC StructureQueryNameDerived(HSTRUCTURE structure, bool *out);
RC StructureQueryValueExpressionDerived(HSTRUCTURE structure, bool *out);
RC StructureQueryLengthDerived(HSTRUCTURE structure, bool *out);
RC StructureQueryAlignmentDerived(HSTRUCTURE structure, bool *out);
RC StructureQueryRepeatMinDerived(HSTRUCTURE structure, bool *out);
RC StructureQueryRepeatMaxDerived(HSTRUCTURE structure, bool *out);
RC StructureQueryOrderDerived(HSTRUCTURE structure, bool *out);
RC StructureQueryFillColorDerived(HSTRUCTURE structure, bool *out);
RC StructureQueryStrokeColorDerived(HSTRUCTURE structure, bool *out);
RC StructureQueryDefaultEncodingDerived(HSTRUCTURE structure, bool *out);
RC StructureQueryDefaultEndiannessDerived(HSTRUCTURE structure, bool *out);
RC StructureQueryDefaultSignedDerived(HSTRUCTURE structure, bool *out);
RC StructureQueryDebugDerived(HSTRUCTURE structure, bool *out);

// The settings a structure holds as its own, whatever their value.
typedef enum {
    STRUCTURE_SETTING_LENGTH,
    STRUCTURE_SETTING_LENGTH_OFFSET,
    STRUCTURE_SETTING_ALIGNMENT,
    STRUCTURE_SETTING_DISABLED,
    STRUCTURE_SETTING_DEBUG,
    STRUCTURE_SETTING_FLOATING,
    STRUCTURE_SETTING_ORDER,
    STRUCTURE_SETTING_REPEAT_MIN,
    STRUCTURE_SETTING_REPEAT_MAX,
    STRUCTURE_SETTING_ENCODING,
    STRUCTURE_SETTING_ENDIANNESS,
    STRUCTURE_SETTING_SIGNED,
    STRUCTURE_SETTING_STROKE_COLOR,
    STRUCTURE_SETTING_FILL_COLOR,
    STRUCTURE_SETTING_VALUE_EXPRESSION,
} STRUCTURE_SETTING;
// Whether the setting is the structure's own: set by its setter (the file or
// the window), also where the value equals the inherited one or the default.
RC StructureQuerySettingOwn(HSTRUCTURE structure, STRUCTURE_SETTING setting, bool *out);

// ---------------------------------------------------------------- position in the grammar

RC StructureQueryIsTopLevel(HSTRUCTURE structure, bool *out);
// 11 (and null) when the enclosing chain ends before a top-level structure.
RC StructureQueryTopLevelStructure(HSTRUCTURE structure, HSTRUCTURE *out);
RC StructureQueryIsStartStructure(HSTRUCTURE structure, bool *out);

// ---------------------------------------------------------------- elements

RC StructureQueryElementCount(HSTRUCTURE structure, int32 *out);
// 2 for a null structure or an index outside the list.
RC StructureQueryElementByIndex(HSTRUCTURE structure, int32 index, STRUCTURE_ELEMENT **out);
// Not found: found false and index = count (RC 0), or RC 4 without found.
RC StructureQueryElementIndex(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 *index, bool *found);
RC StructureQueryContainsElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, bool *out);
// out and found may each be null; out is null when nothing is found.
RC StructureQueryElementByName(HSTRUCTURE structure, HSTRING name, STRUCTURE_ELEMENT **out, bool *found);
// Calls callback with each element in name order; stops at the first failure.
RC StructureForEachElement(HSTRUCTURE structure, RC (*callback)(void *element, void *userData), void *userData);

// ---------------------------------------------------------------- candidates for the editor

RC StructureQueryPossibleParentCount(HSTRUCTURE structure, int32 *out);
RC StructureQueryPossibleParentByIndex(HSTRUCTURE structure, int32 n, HSTRUCTURE *out);
RC StructureQueryPossibleBuildingBlockCount(HSTRUCTURE structure, int32 *out);
RC StructureQueryPossibleBuildingBlockByIndex(HSTRUCTURE structure, int32 n, HSTRUCTURE *out);
// Appends HSTRUCTURE entries (null for a grammar without start structure).
RC StructureQueryPossibleParents(HSTRUCTURE structure, DYNAMIC_ARRAY *list);
// Appends element handles, nearest first.
RC StructureQueryPossibleRepeatCountElements(HSTRUCTURE structure, DYNAMIC_ARRAY *list);
RC StructureQueryIsAncestor(HSTRUCTURE structure, HSTRUCTURE other, bool *out);
RC StructureQueryIsAncestorOfEnclosing(HSTRUCTURE structure, HSTRUCTURE other, bool *out);
RC StructureQueryIsBuildingBlockAncestor(HSTRUCTURE structure, HSTRUCTURE other, bool *out);

// ---------------------------------------------------------------- names

// A new string with a name no element of the structure has; the caller releases it.
RC StructureCreateUniqueElementName(HSTRUCTURE structure, const char *baseName, bool angleBrackets, HSTRING *out);
RC StructureQueryNameIsUnique(HSTRUCTURE structure, HSTRING name, bool *out);

// ---------------------------------------------------------------- announcements

RC StructureSetChangeCallback(HSTRUCTURE structure, void *userData, FNSTRUCTURERELEASEUSERDATA release,
                              FNSTRUCTURECHANGE callback);
RC StructureNotifyChangeBefore(HSTRUCTURE structure, STRUCTURE_CHANGE change);
RC StructureNotifyChangeAfter(HSTRUCTURE structure, STRUCTURE_CHANGE change);
RC StructureChangeToGrammarChange(STRUCTURE_CHANGE change, GRAMMAR_CHANGE *code, uint64 *flags);

// ---------------------------------------------------------------- setters

RC StructureAddFloatingStructure(HSTRUCTURE structure, HSTRUCTURE floating);
// The floating structure as an edit adds it: RC_INVALID_CONTEXT, nothing
// changed, where StructureQueryFloatingStructureRefusal gives a reason; one
// the list holds already changes nothing.
RC StructureChangeAddFloatingStructure(HSTRUCTURE structure, HSTRUCTURE floating);
// Refuses a block whose building-block chain leads back to the structure.
// For the reader and copies, whose blocks may come later.
RC StructureSetBuildingBlock(HSTRUCTURE structure, HSTRUCTURE block);
// The building block as an edit sets it: RC_INVALID_CONTEXT, nothing
// changed, where StructureQueryBuildingBlockRefusal gives a reason.
RC StructureChangeBuildingBlock(HSTRUCTURE structure, HSTRUCTURE block);
RC StructureSetFloating(HSTRUCTURE structure, bool floating);
RC StructureSetAlignment(HSTRUCTURE structure, uint64 alignment);
RC StructureSetAlignmentDerived(HSTRUCTURE structure, bool derived);
RC StructureSetComment(HSTRUCTURE structure, HSTRING comment);
RC StructureSetDebug(HSTRUCTURE structure, bool debug);
RC StructureSetDebugDerived(HSTRUCTURE structure, bool derived);
RC StructureSetDefaultEncoding(HSTRUCTURE structure, const char *name);
RC StructureSetDefaultEncodingDerived(HSTRUCTURE structure, bool derived);
RC StructureSetDefaultEndianness(HSTRUCTURE structure, ENDIAN_TYPE endianness);
RC StructureSetDefaultEndiannessDerived(HSTRUCTURE structure, bool derived);
RC StructureSetDefaultSigned(HSTRUCTURE structure, SIGNED_TYPE signedness);
RC StructureSetDefaultSignedDerived(HSTRUCTURE structure, bool derived);
RC StructureSetDescription(HSTRUCTURE structure, HSTRING description);
RC StructureSetDisabled(HSTRUCTURE structure, bool disabled);
// A constant text is folded into the number; unit LENGTH_UNSPECIFIED keeps the unit.
RC StructureSetLength(HSTRUCTURE structure, int64 number, HSTRING text, LENGTH_UNIT unit);
// The length as an edit sets it: RC_INVALID_CONTEXT, nothing changed, where
// StructureQueryLengthRefusal gives a reason; StructureSetLength otherwise.
RC StructureChangeLength(HSTRUCTURE structure, int64 number, HSTRING text, LENGTH_UNIT unit);
RC StructureSetLengthDerived(HSTRUCTURE structure, bool derived);
RC StructureSetLengthOffset(HSTRUCTURE structure, int32 offset);
// 12 when the enclosing structure has an element of that name.
RC StructureSetName(HSTRUCTURE structure, HSTRING name);
RC StructureSetRepeatCountElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element);
// The repeat count as an edit sets it: RC_INVALID_CONTEXT, nothing changed,
// where StructureQueryRepeatCountRefusal gives a reason.
RC StructureChangeRepeatCountElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element);
RC StructureSetRepeatMin(HSTRUCTURE structure, int64 number, HSTRING text);
RC StructureSetRepeatMinDerived(HSTRUCTURE structure, bool derived);
RC StructureSetRepeatMax(HSTRUCTURE structure, int64 number, HSTRING text);
RC StructureSetRepeatMaxDerived(HSTRUCTURE structure, bool derived);
RC StructureSetOrder(HSTRUCTURE structure, ORDER_TYPE order);
// The element order as an edit sets it: RC_INVALID_CONTEXT, nothing changed,
// where StructureQueryOrderRefusal gives a reason; StructureSetOrder otherwise.
RC StructureChangeOrder(HSTRUCTURE structure, ORDER_TYPE order);
RC StructureSetOrderDerived(HSTRUCTURE structure, bool derived);
RC StructureSetValueExpression(HSTRUCTURE structure, HSTRING text);
RC StructureSetValueExpressionDerived(HSTRUCTURE structure, bool derived);
// A null colour clears the own colour (white for fill, black for stroke).
RC StructureSetFillColor(HSTRUCTURE structure, const RGBCOLOR *color);
RC StructureSetFillColorDerived(HSTRUCTURE structure, bool derived);
RC StructureSetStrokeColor(HSTRUCTURE structure, const RGBCOLOR *color);
RC StructureSetStrokeColorDerived(HSTRUCTURE structure, bool derived);
// Refuses an enclosing structure whose enclosing chain leads back to the
// structure (RC_INVALID_PARAMETER) and, nothing changed, where
// StructureQueryEnclosingRefusal gives a reason (RC_INVALID_CONTEXT).
RC StructureSetEnclosingStructure(HSTRUCTURE structure, HSTRUCTURE enclosing);

// ---------------------------------------------------------------- element list

// The structure takes a reference of its own; the element may be in no
// other list (RC_INVALID_CONTEXT). The structures that inherit this one, at
// any depth, get a copy of it at once, after the copy of the element before
// it, as a reading of the saved grammar shows them (one still holding a copy
// of it keeps that one). A name taken here or by an own element of one of
// them gives the element a free name instead.
RC StructureAppendElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 *index);
RC StructureInsertElementAtIndex(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 index);
// The insertion as an edit makes it (the grammar window, scripts):
// RC_INVALID_CONTEXT, nothing changed, where StructureQueryInsertionRefusal
// gives a reason. A nested structure of no grammar takes the structure's; one joining the
// grammar's file, and those nested in it, take their elements anew from
// their bases, as a reading of the saved grammar gives them.
RC StructureChangeInsertElementAtIndex(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 index);
RC StructureChangeAppendElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, int32 *index);
// Whether every setting of element that can be its own or its base
// element's is its base element's (without base element: every one is its
// own). A string's type counts only with withStringType: a grammar file
// names it with every string.
RC StructureElementQuerySettingsInherited(STRUCTURE_ELEMENT *element, bool withStringType, bool *out);
// A new element, named after the referenced structure, name or kind and
// made unique in this structure and those that inherit it; copied into them
// as StructureInsertElementAtIndex does.
RC StructureInsertNewElementAtIndex(HSTRUCTURE structure, STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE referenced,
                                    HSCRIPT script, const char *name, int32 index);
RC StructureAppendNewElement(HSTRUCTURE structure, STRUCTURE_ELEMENT_TYPE kind, HSTRUCTURE referenced,
                             const char *name, int32 *index);
// The rows that StructureDeleteElementAtIndex at index takes from the
// structure: the element, and the unused filler before or after it that the
// merge takes along. *first is index or index - 1, *count 1 or 2.
RC StructureQueryDeletedRange(HSTRUCTURE structure, int32 index, int32 *first, int32 *count);
// Brings the parent's elements in; with a name, stops at the parent element of
// that name and hands it out when its kind is the given one. An own element
// with the name of a parent element overrides that one wherever it stands.
RC StructureFillDerivedElements(HSTRUCTURE structure, HSTRING name, STRUCTURE_ELEMENT_TYPE kind,
                                STRUCTURE_ELEMENT **parentElement);
// Moves elements (an array of element handles of this structure) into a new
// structure whose element takes their place. Both this and the insertion
// below give RC_INVALID_CONTEXT, changing nothing, in a structure that others
// derive from, and over an element that a derived structure takes from its
// base: either change would map otherwise once the grammar is read again.
RC StructureEncloseElements(HSTRUCTURE structure, int32 index, const DYNAMIC_ARRAY *elements);
RC StructureInsertElementAtPosition(HSTRUCTURE structure, STRUCTURE_ELEMENT *anchor, STRUCTURE_ELEMENT *element,
                                    int64 offset);
// Deletes the element with filler merging; in the structures derived from
// this one its plain copies go too and its overrides keep its settings as
// their own. An override is inherited again instead (below).
// RC_INVALID_CONTEXT, nothing changed, where StructureQueryDeleteRefusal
// gives a reason (which goes to the trace).
RC StructureDeleteElementAtIndex(HSTRUCTURE structure, int32 index);
// Whether element overrides a base element: it has one, and holds something
// of its own (not a plain copy, which a save leaves out). A nested
// structure's element answers false.
RC StructureElementQueryIsOverride(STRUCTURE_ELEMENT *element, bool *out);
// The override at index gives up what it holds of its own: a plain copy of
// its base element takes its place, as a reading of the saved grammar
// without it shows. RC_INVALID_CONTEXT, nothing changed, where
// StructureQueryInheritAgainRefusal gives a reason. Deleting an override
// does this.
RC StructureInheritElementAtIndex(HSTRUCTURE structure, int32 index);
// The same without asking: for a caller that asked already, or that repeats
// an edit judged on another grammar.
RC StructureDropElementAtIndex(HSTRUCTURE structure, int32 index);
RC StructureDeleteElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, bool *found);
// The caller receives the list's reference to the element.
RC StructureRemoveElementAtIndex(HSTRUCTURE structure, int32 index, bool merge);
RC StructureRemoveElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element, bool merge, bool *found);
RC StructureRemoveFromEnclosingStructure(HSTRUCTURE structure, bool *removed);
RC StructureAdoptElement(HSTRUCTURE structure, STRUCTURE_ELEMENT *element);

// ---------------------------------------------------------------- parent, copy, comparison

// Whether target is reached from from through base and enclosing links, the
// two a structure's inherited settings follow (from itself included). The
// setters of both refuse a link that would close such a cycle.
RC StructureQueryInheritanceReaches(HSTRUCTURE from, HSTRUCTURE target, bool *out);
// What inheritance multiplies is bounded: a chain of base structures is at
// most as long as the XML reader nests elements, and setting one base makes
// at most so many copies of inherited elements (nested structures' elements
// counted). A grammar reader bounds the copies of a whole file by the same.
#define STRUCTURE_MAX_INHERITANCE_DEPTH 256
#define STRUCTURE_MAX_INHERITED_COPIES 100000
// A copied nested structure, with its name index and its links, takes about
// as much memory as this many copied elements; the copies are counted in
// copied elements.
#define STRUCTURE_COPY_COST 16
// RC_INVALID_CONTEXT, nothing changed, where StructureQueryParentRefusal gives
// a reason. Refuses a parent whose parent chain leads back to the structure, and one
// whose cost passes either bound above (RC_OUT_OF_RANGE). The structure maps
// afterwards as a reading of its saved grammar shows it: with
// fillDerivedElements, the old base's plain copies go (without a new base
// the other elements keep every setting in effect as their own); without
// it, every element stays and keeps the settings in effect as its own. A
// new base's elements come in either way, derived, overriding the elements
// of their names; the structures derived from this one follow.
RC StructureSetParent(HSTRUCTURE structure, HSTRUCTURE parent, bool fillDerivedElements);
// The base as an edit sets it (the grammar window, scripts): RC_INVALID_CONTEXT,
// nothing changed, where StructureQueryBaseChangeRefusal gives a reason;
// StructureSetParent otherwise. The reader and the element module, whose bases may not be in
// a list yet, use StructureSetParent.
RC StructureChangeParent(HSTRUCTURE structure, HSTRUCTURE parent, bool fillDerivedElements);
// Only the link, the element list as it is: for the grammar reader, which
// brings the base's elements in as it reads, a copy, and an element's cut link.
RC StructureLinkParent(HSTRUCTURE structure, HSTRUCTURE parent);
RC StructureMakeSettingsOwn(HSTRUCTURE structure, HSTRUCTURE source);
RC StructureMakeIndependent(HSTRUCTURE structure, bool elementsToo);
// The copy (count 1) in the source's grammar; on failure nothing is handed out.
RC StructureCopy(HSTRUCTURE *out, HSTRUCTURE source, const char *ownerText, void *owner);
// Negative, 0 (equal) or positive.
int32 StructureCompare(HSTRUCTURE a, HSTRUCTURE b);

// The structure kind of elements: stores a reference to structure in a
// structure element (nothing is announced).
RC StructureElementStructureSetStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE structure);
// The kind table's structure row (see element.h): the structure is released
// with the data, copied as a new structure with copies of its elements,
// compared with StructureCompare; converting keeps nothing of the old kind.
RC StructureElementStructureFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data);
RC StructureElementStructureCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source);
int32 StructureElementStructureCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                           STRUCTURE_ELEMENT *elementB);
RC StructureElementStructureConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data);

// The rules of edits (why one is refused) and the count of inherited copies
// are modules of their own; every user of structures has them with this header.
#include "structurecount.h"
#include "structurerefusal.h"

#endif
