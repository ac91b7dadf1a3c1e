// Results list: what one mapping run found in a byte array.
//
// The list keeps the same results in three arrangements at once:
//   - a tree: every result but the root and multi results has a parent (a
//     structure start result, or for a mask result its element result), and
//     each parent keeps its children in creation order;
//   - a chain in creation order (previous, next, newest), used to hand new
//     results on in batches, to cut results back and to search backwards;
//   - a position index keyed by start bit; results that share a start bit are
//     gathered under one multi result, which lives only in the index.
//
// Positions and lengths are signed 64-bit bit counts; the queries named
// without "Bits" speak bytes (start rounded down, length rounded up).
//
// Ownership: a new result's first reference belongs to its parent's children
// (the root's to the list); the position index, or the multi result that
// gathers it, holds a second one. Results, lists, values and other handles
// handed out by adds and queries are borrowed: a holder that keeps one takes
// its own reference. Structures, elements, masks, values, names and byte views
// given to the adds are retained by the result.
//
// Threads: one of the module's own, started by the first big list, faults in
// the pages of big lists' rooms ahead of their records and gives the heap's
// free pages back to the system after a big list went; it touches nothing a
// caller sees. A list is used by one thread at a time; the memory functions
// (the last section) may be called from any thread.
#ifndef OSTRAVEL_RESULTS_H
#define OSTRAVEL_RESULTS_H

#include "array.h"
#include "bytearray.h"
#include "kortypes.h"
#include "rc.h"
#include "sortcol.h"
#include "strutil.h"
#include "value.h"

// Grammar-model objects a result stands for; the list treats them as handles.
typedef struct _STRUCTURE *HSTRUCTURE;
typedef struct _MASK *HMASK;
struct _STRUCTURE_ELEMENT;
struct _VALUE;

typedef enum _RESULT_TYPE {
    RESULT_STRUCTURE_START_TYPE = 1,    // a structure was entered (also the root)
    RESULT_STRUCTURE_END_TYPE = 2,      // padding between a structure's content and its end
    RESULT_STRUCTURE_ELEMENT_TYPE = 3,  // an element was read
    RESULT_MASK_TYPE = 4,               // a mask of the element result before it
    RESULT_MULTI = 5                    // results starting at the same bit; index only
} RESULT_TYPE;

typedef struct _RESULT *HPARSINGRESULT;
typedef struct _RESULTS *HPARSINGRESULTS;

// Receives each new result in creation order, and once none at the end of a
// final hand-over. A non-zero result stops the hand-over.
typedef RC (*FNPROCESS_RESULT)(HPARSINGRESULT result, void *userData);

// ---------------------------------------------------------------- life cycle

// A new list (count 1) holding only its root: an open structure start result
// at bit 0 without structure.
RC ResultsCreate(HPARSINGRESULTS *out);
RC ResultsCreateReference(HPARSINGRESULTS *out, HPARSINGRESULTS results);
// Drops a reference; the last one releases the index, the tree, the byte
// array and the pooled records.
RC ResultsDestroy(HPARSINGRESULTS results);
// Retains the byte array the results describe and releases the previous one.
RC ResultsSetByteArray(HPARSINGRESULTS results, HBYTEARRAY byteArray);
// The byte array, borrowed; none when none is set.
RC ResultsQueryByteArray(HPARSINGRESULTS results, HBYTEARRAY *byteArray);

// A record of the list's type (count 1, byte view retained), linked nowhere.
// Used by the adds; with type 1 and no view it makes a free-standing result.
RC ResultCreate(HPARSINGRESULT *out, HPARSINGRESULTS results, RESULT_TYPE type, HBYTEVIEW byteView);
RC ResultCreateReference(HPARSINGRESULT *out, HPARSINGRESULT result);
// Drops a reference; the last one calls the user data release, leaves the
// parent, releases the children and the objects, and corrects the lengths of
// the enclosing structures. A failing user data release keeps the record.
RC ResultDestroy(HPARSINGRESULT result);
// ResultDestroy as an FNDESTROY, tracing a failure.
RC ResultDestroyCallback(void *result);

// ---------------------------------------------------------------- adding

// Opens a structure. A start of 0 with addSizeToEnclosing inside an open
// structure means "where the open structure's content ends". structure and
// name may be none. out (optional) receives the result, borrowed.
RC ResultsAddStructureStart(HPARSINGRESULTS results, HBYTEVIEW byteView, HSTRUCTURE structure, int64 start,
                            int32 iteration, HSTRING name, bool addSizeToEnclosing, HPARSINGRESULT *out);
// Closes the innermost open structure at end; when end lies beyond its
// content, an end result carries the gap as padding (*out is none otherwise).
// When end lies inside the content, past the structure's start, the structure
// keeps its length but the enclosing ones it adds its size to give back the
// overlap: the next result goes at end.
// RC_WRONG_CONTEXT without an open structure.
RC ResultsAddStructureEnd(HPARSINGRESULTS results, HBYTEVIEW byteView, int64 end, HPARSINGRESULT *out);
// The bit where the innermost open structure's content ends, where the next
// element result goes. RC_WRONG_CONTEXT without an open structure.
RC ResultsQueryContentEnd(HPARSINGRESULTS results, int64 *end);
// Appends an element result where the innermost open structure's content
// ends and grows the enclosing lengths. element and value may be none.
RC ResultsAddStructureElement(HPARSINGRESULTS results, HBYTEVIEW byteView, struct _STRUCTURE_ELEMENT *element,
                              int64 length, int32 iteration, struct _VALUE *value, HPARSINGRESULT *out);
// ResultsAddStructureElement for a value that nobody changes afterwards: a
// plain number (no name, description or user data) is held in the result
// itself and a value handle with it is made when one is asked for; any other
// value is retained as usual.
RC ResultsAddStructureElementNumber(HPARSINGRESULTS results, HBYTEVIEW byteView, struct _STRUCTURE_ELEMENT *element,
                                    int64 length, int32 iteration, struct _VALUE *number, HPARSINGRESULT *out);
// ResultsAddStructureElementNumber for a number given as its bits (a float's
// IEEE bits) of type VALUE_NUMBER_UNSIGNED, _SIGNED or _FLOAT and its bit
// width (at most 64), without a value to take it from.
RC ResultsAddStructureElementHeldNumber(HPARSINGRESULTS results, HBYTEVIEW byteView,
                                        struct _STRUCTURE_ELEMENT *element, int64 length, int32 iteration,
                                        VALUE_TYPE type, uint64 number, uint32 bits, HPARSINGRESULT *out);
// A mask result under the newest element result (mask results in between are
// passed over); RC_INVALID_CONTEXT when there is none.
RC ResultsAddMask(HPARSINGRESULTS results, HBYTEVIEW byteView, HMASK mask, struct _VALUE *value);

// ---------------------------------------------------------------- hand-over and cutting

// Hands the results created after the last one handed on to callback, in
// creation order. Not final: only once the root has at least 100 children.
// Final: always (when the root has children), then a closing call with none,
// whose code is the result; the next hand-over starts at the root again.
RC ResultsProcessNewResults(HPARSINGRESULTS results, FNPROCESS_RESULT callback, void *userData, bool final);
// Removes result and everything created after it (with none: everything but
// the root) and reopens the structures that enclose it.
RC ResultsCut(HPARSINGRESULTS results, HPARSINGRESULT result);

// ---------------------------------------------------------------- queries on the list

// Entries of the position index (a multi result counts once).
RC ResultsQueryResultCount(HPARSINGRESULTS results, int32 *count);
// Every result of the list once (the root left out, results that share a
// start each counted): as many as its creation chain holds, while no result
// cut from it is held elsewhere.
RC ResultsQueryRecordCount(HPARSINGRESULTS results, int64 *count);
// Entry at index in start order (a multi result gives the result standing for
// it); RC_OUT_OF_RANGE outside 0 .. count - 1.
RC ResultsQueryResultByIndex(HPARSINGRESULTS results, int32 index, HPARSINGRESULT *out);
// The result that starts at or covers bitPosition. All outs optional; *out is
// written only when found; *index is the index entry looked at.
RC ResultsQueryResultByPosition(HPARSINGRESULTS results, int64 bitPosition, HPARSINGRESULT *out, int32 *index,
                                bool *found);
RC ResultsQueryRootResult(HPARSINGRESULTS results, HPARSINGRESULT *out);
RC ResultsQueryRootChildCount(HPARSINGRESULTS results, int32 *count);
// The result created before result (with none: the newest); *exists false and
// *out untouched when there is none.
RC ResultsQueryPrev(HPARSINGRESULTS results, HPARSINGRESULT result, HPARSINGRESULT *out, bool *exists);
// Emptied, then filled outermost first with the results enclosing the one at
// bitPosition and that result itself, the root left out. pathResults holds
// HPARSINGRESULT entries; indexes (optional) int32 indexes in parent.
RC ResultsQueryResultPathByPosition(HPARSINGRESULTS results, int64 bitPosition, DYNAMIC_ARRAY *pathResults,
                                    DYNAMIC_ARRAY *indexes);
// Appends (HPARSINGRESULT entries) every result whose names from the top
// level down match path, names separated by "/" (empty pieces are skipped).
// No path, or one without names, appends nothing.
RC ResultsQueryResultsByPath(HPARSINGRESULTS results, HSTRING path, DYNAMIC_ARRAY *found);
// Appends (struct _STRUCTURE_ELEMENT * entries, not retained) the grammar
// elements the results in a byte range stand for; a structure counts as its
// structure element and its content is skipped. A nested structure that
// starts where the range starts and ends in it counts whole, and so does one
// that starts where a skipped structure ends, even when it ends past the range.
RC ResultsQueryElementsInRange(HPARSINGRESULTS results, const BYTEARRAYRANGE *byteRange, DYNAMIC_ARRAY *elements);
// The newest result of element (or of a structure whose structure element it
// is); none when there is none.
RC ResultsQueryLastResultOfElement(HPARSINGRESULTS results, struct _STRUCTURE_ELEMENT *element,
                                   HPARSINGRESULT *out);

// ---------------------------------------------------------------- queries on one result

RC ResultQueryType(HPARSINGRESULT result, RESULT_TYPE *out);
RC ResultQueryLevel(HPARSINGRESULT result, int32 *out);
RC ResultQueryByteView(HPARSINGRESULT result, HBYTEVIEW *out);
RC ResultQueryResults(HPARSINGRESULT result, HPARSINGRESULTS *out);
RC ResultQueryChildCount(HPARSINGRESULT result, int32 *out);
// RC_INVALID_PARAMETER for an index outside the children.
RC ResultQueryChildByIndex(HPARSINGRESULT result, int32 index, HPARSINGRESULT *out);
RC ResultQueryIndexInParent(HPARSINGRESULT result, int32 *out);
// single (optional): false when repeated (iteration above 0, or the next result
// on the same level is a later repetition).
RC ResultQueryIteration(HPARSINGRESULT result, int32 *out, bool *single);
RC ResultQueryStartBits(HPARSINGRESULT result, int64 *out);
RC ResultQueryStart(HPARSINGRESULT result, int64 *out);
// Start minus the parent's start (the start itself without a parent).
RC ResultQueryRelativeStartBits(HPARSINGRESULT result, int64 *out);
// Length plus padding.
RC ResultQueryLengthBits(HPARSINGRESULT result, int64 *out);
RC ResultQueryLength(HPARSINGRESULT result, int64 *out);
// Index of the first child whose byte range ends beyond bytePosition.
RC ResultQueryChildIndexByPosition(HPARSINGRESULT result, int64 bytePosition, int32 *index, bool *found);
// Structure start and end results; RC_INVALID_CONTEXT (untraced) otherwise.
RC ResultQueryStructure(HPARSINGRESULT result, HSTRUCTURE *structure, int32 *iteration);
// Element results; RC_INVALID_PARAMETER otherwise. value and iteration optional.
RC ResultQueryStructureElement(HPARSINGRESULT result, struct _STRUCTURE_ELEMENT **element, struct _VALUE **value,
                               int32 *iteration);
// Mask results; RC_INVALID_CONTEXT (untraced) otherwise.
RC ResultQueryMask(HPARSINGRESULT result, HMASK *mask);
// The user interface's data; release (may be none) is called with it when the
// result is destroyed.
RC ResultSetUserData(HPARSINGRESULT result, void *userData, FNDESTROY release);
RC ResultQueryUserData(HPARSINGRESULT result, void **out);

// ---------------------------------------------------------------- names, values, text form, write-back

// The result's own name, else that of its structure, element or mask; none
// for the root and multi results. Borrowed.
RC ResultQueryName(HPARSINGRESULT result, HSTRING *out);
// For a structure start the child named by its structure's value expression
// (followed through nested structures; none when there is none); any other
// result gives itself.
RC ResultQueryValueResult(HPARSINGRESULT result, HPARSINGRESULT *out);
// The value of an element or mask result, of a structure start's value result;
// none otherwise. Borrowed.
RC ResultQueryValue(HPARSINGRESULT result, struct _VALUE **out);
// True for an element result whose element kind allows editing.
RC ResultQueryEditable(HPARSINGRESULT result, bool *out);
// Appends the text form of the value to text. quoteStrings puts string values
// in double quotes. prefix is accepted and unused. With fixedValueName
// (optional) the name of a matching fixed value is handed out there (borrowed,
// none when none matches); without, it is written before the value and ": ".
// The fixed value is the first with a name that the value matches, as
// walking the element's fixed values in effect with ValueMatches finds it;
// the list finds it in a lookup of them, made for the element on the first
// ask and made again once any element changed (under a lock of the list's).
RC ResultQueryStringRepresentation(HPARSINGRESULT result, HSTRING text, bool quoteStrings, const char *prefix,
                                   HSTRING *fixedValueName);
// Replaces an element result's value (the new one retained, the old released).
RC ResultSetValue(HPARSINGRESULT result, struct _VALUE *value);
// Writes value over the result's bits in the list's byte array as one notified
// edit and then makes it the result's value. Binary values are written as they
// are; numbers in the byte order their element is read in (an integer that
// does not fit its bits: RC_OUT_OF_RANGE); strings in the element's encoding
// and length type, the field keeping its length; values of custom elements by
// the fill entry of the element's script. A value of another type than the
// current one (integers of either signedness aside) or of a kind that cannot
// hold it: RC_INVALID_PARAMETER; booleans: RC_NOT_IMPLEMENTED. On failure the
// value stays, and so do the bytes (a fill script's changes are undone).
// RC_INVALID_CONTEXT when the list has no byte array or the result was cut
// from its list.
RC ResultUpdateFile(HPARSINGRESULT result, struct _VALUE *value);

// ---------------------------------------------------------------- memory

// The bytes all lists of the process hold in records, child arrays, position
// indexes and the values results retain (estimated by type and length; small
// side tables left out), counted when they are allocated and freed. A list's
// records go with its last record, also when that outlives the list.
RC ResultsQueryMemoryInUse(uint64 *bytes);
// Sets the bound for the bytes of all lists of the process; 0 restores the
// default, two thirds of the machine's physical memory or of the process's
// cgroup memory limit when that is lower (read once), and less than one list can
// hold under a limit of the address space. A mapping stops adding results
// once the lists hold more (see StructureMapperQueryMemoryBoundReached).
// Scripts allocate within it too, with the lists' bytes counted as theirs
// (ScriptEngineQueryMemoryInUse).
RC ResultsSetMemoryBound(uint64 bytes);
RC ResultsQueryMemoryBound(uint64 *bytes);
// The memory the program's large structures may take together: two thirds
// of the machine's physical memory, or of the process's cgroup memory limit
// when that is lower (read once). The default bound of the lists is this
// share, or less under a limit of the address space.
RC ResultsQueryUsableMemory(uint64 *bytes);
// Whether the lists hold more bytes than the bound. Cheap: a load and a compare.
RC ResultsQueryMemoryBoundPassed(bool *passed);
// The limit a cgroup memory file holds (memory.max, memory.limit_in_bytes): a
// number of bytes, trailing newline allowed; 0 for "max" (no limit), empty,
// garbled or out-of-range text.
RC ResultsMemoryLimitFromText(const char *text, uint64 *bytes);

#endif
