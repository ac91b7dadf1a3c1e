// Grammars: the in-memory form of one grammar file.
//
// A grammar owns a root structure whose element list holds the structure
// elements of its structures (its "nodes"), a start structure, header texts,
// its scripts by kind, a log source, a string factory and the supply of
// unique IDs. Users register change callbacks and hear every change of the
// grammar, its structures and their elements before and after it is made.
// Long operations suspend the announcements and deliver one summary at the
// end, or none.
//
// Counts: the reference count belongs to holders (retained with an owner
// tag, which the counting ignores); the weak count to the grammar's
// structures. The last release of a holder releases the contents; the record
// is freed when both counts are 0.
//
// Ownership: setters keep a new reference to the caller's string; queries
// hand out the stored handles borrowed.
#ifndef OSTRAVEL_KOGRAMMAR_H
#define OSTRAVEL_KOGRAMMAR_H

#include <string>

#include "array.h"
#include "grammarmgr.h"
#include "kortypes.h"
#include "log.h"
#include "rc.h"
#include "scripts.h"
#include "strutil.h"

typedef struct _GRAMMAR *HGRAMMAR;
typedef struct _STRUCTURE *HSTRUCTURE;
struct _STRUCTURE_ELEMENT;

// Creation flag: the grammar's string factory is made without a lock.
#define GRAMMAR_FLAG_NO_LOCKS 1UL

typedef enum _GRAMMAR_CHANGE : int32 {
    GRAMMAR_CHANGE_NONE = 0,
    GRAMMAR_CHANGE_NAME = 1,
    GRAMMAR_CHANGE_FILE_EXTENSION = 2,
    GRAMMAR_CHANGE_UTI = 3,
    GRAMMAR_CHANGE_AUTHOR = 4,
    GRAMMAR_CHANGE_EMAIL = 5,
    GRAMMAR_CHANGE_COMPLETE = 6,
    GRAMMAR_CHANGE_DESCRIPTION = 7,
    GRAMMAR_CHANGE_FILE_NAME = 8,
    GRAMMAR_CHANGE_START_STRUCTURE = 9,
    GRAMMAR_CHANGE_STRUCTURE_DISPLAY = 11,
    GRAMMAR_CHANGE_STRUCTURE_ATTRIBUTE = 12,
    GRAMMAR_CHANGE_STRUCTURE_COLOR = 13,
    GRAMMAR_CHANGE_STRUCTURE_ELEMENTS = 14,
    GRAMMAR_CHANGE_ELEMENT = 15,
    GRAMMAR_CHANGE_SCRIPT = 16,
    GRAMMAR_CHANGE_SCRIPT_ADDED = 17,
    GRAMMAR_CHANGE_STRUCTURE_NAME = 18
} GRAMMAR_CHANGE;

// One announcement, built anew for each call; callbacks must not keep it.
typedef struct _GRAMMAR_CHANGE_DATA {
    bool before;
    GRAMMAR_CHANGE change;
    KORFLAGS flags;  // without the bits of the change mask
    struct _STRUCTURE_ELEMENT *element;  // only for change 15 after the fact
} GRAMMAR_CHANGE_DATA;

// A non-zero result stops the delivery and goes back to the changing operation.
typedef RC (*FNGRAMMARCHANGE)(HGRAMMAR grammar, GRAMMAR_CHANGE_DATA *data, void *userData);

// ---------------------------------------------------------------- life cycle

// New grammar with its root structure "Root node"; registered with manager
// when one is given.
RC GrammarCreate(HGRAMMAR *out, HGRAMMARMGR manager, KORFLAGS flags, const char *ownerText);
RC GrammarCreateReference(HGRAMMAR *out, HGRAMMAR grammar, const char *ownerText, void *owner);
// Drops one reference; the last one releases the contents.
RC GrammarDestroy(HGRAMMAR grammar, void *owner);
RC GrammarCreateWeakReference(HGRAMMAR *out, HGRAMMAR grammar);
RC GrammarDestroyWeakReference(HGRAMMAR grammar);
// A new grammar with the source's header and copies of its structures. On
// failure nothing is handed out.
RC GrammarCopy(HGRAMMAR *out, HGRAMMAR source);

// ---------------------------------------------------------------- header

RC GrammarSetName(HGRAMMAR grammar, HSTRING name);
RC GrammarQueryName(HGRAMMAR grammar, HSTRING *out);
RC GrammarSetFileExtension(HGRAMMAR grammar, HSTRING extension);
RC GrammarQueryFileExtension(HGRAMMAR grammar, HSTRING *out);
RC GrammarSetUTI(HGRAMMAR grammar, HSTRING uti);
RC GrammarQueryUTI(HGRAMMAR grammar, HSTRING *out);
RC GrammarSetAuthor(HGRAMMAR grammar, HSTRING author);
RC GrammarQueryAuthor(HGRAMMAR grammar, HSTRING *out);
RC GrammarSetEmail(HGRAMMAR grammar, HSTRING email);
RC GrammarQueryEmail(HGRAMMAR grammar, HSTRING *out);
RC GrammarSetComplete(HGRAMMAR grammar, bool complete);
RC GrammarQueryComplete(HGRAMMAR grammar, bool *out);
RC GrammarSetDescription(HGRAMMAR grammar, HSTRING description);
// Why the setter of the header text field (GRAMMAR_CHANGE_NAME, _UTI,
// _FILE_EXTENSION, _AUTHOR, _EMAIL or _DESCRIPTION) would refuse text
// (RC_INVALID_CONTEXT, nothing changed), in the words a user reads; empty
// when it may go on: a control character that a grammar file cannot hold.
RC GrammarQueryHeaderTextRefusal(HGRAMMAR grammar, GRAMMAR_CHANGE field, HSTRING text, std::string *reason);
RC GrammarQueryDescription(HGRAMMAR grammar, HSTRING *out);
RC GrammarSetFileName(HGRAMMAR grammar, HSTRING fileName);
RC GrammarQueryFileName(HGRAMMAR grammar, HSTRING *out);
// Keeps a reference to log and attaches the grammar's log source to it.
RC GrammarSetLog(HGRAMMAR grammar, HLOG log);
RC GrammarQueryLog(HGRAMMAR grammar, HLOG *out);
RC GrammarQueryLogSrc(HGRAMMAR grammar, HLOGSRC *out);
RC GrammarQueryStringFactory(HGRAMMAR grammar, HSTRINGFACTORY *out);
// Borrowed: the grammar holds its manager until the grammar is freed.
RC GrammarQueryGrammarManager(HGRAMMAR grammar, HGRAMMARMGR *out);
// Whether extension is one of the blank- or comma-separated file extensions.
RC GrammarQueryHasFileExtension(HGRAMMAR grammar, HSTRING extension, bool *out);

// ---------------------------------------------------------------- structures

RC GrammarQueryRootNode(HGRAMMAR grammar, HSTRUCTURE *out);
RC GrammarQueryNodeCount(HGRAMMAR grammar, int32 *out);
RC GrammarQueryNodeByIndex(HGRAMMAR grammar, int32 index, HSTRUCTURE *out);
// structure and found may each be null.
RC GrammarQueryNodeByName(HGRAMMAR grammar, HSTRING name, HSTRUCTURE *structure, bool *found);
RC GrammarAddNode(HGRAMMAR grammar, HSTRUCTURE structure);
RC GrammarInsertNodeAtIndex(HGRAMMAR grammar, HSTRUCTURE structure, int32 index);
// Why an edit may not add structure to the grammar's structures, in the
// words a user reads; empty when it may: a structure without a name or of
// another grammar, and what StructureQueryInsertionRefusal refuses.
RC GrammarQueryNodeAdditionRefusal(HGRAMMAR grammar, HSTRUCTURE structure, std::string *reason);
// The additions as an edit makes them (scripts): RC_INVALID_CONTEXT, nothing
// changed, where the query above gives a reason; as
// StructureChangeInsertElementAtIndex otherwise.
RC GrammarChangeInsertNodeAtIndex(HGRAMMAR grammar, HSTRUCTURE structure, int32 index);
RC GrammarChangeAddNode(HGRAMMAR grammar, HSTRUCTURE structure);
RC GrammarDeleteNodeAtIndex(HGRAMMAR grammar, int32 index);
// Takes the node's element out without releasing it (the caller receives it).
RC GrammarRemoveNodeAtIndex(HGRAMMAR grammar, int32 index);
RC GrammarRemoveLastNode(HGRAMMAR grammar);
// Calls callback with each node's element in name order.
RC GrammarForEachNode(HGRAMMAR grammar, RC (*callback)(void *element, void *userData), void *userData);
RC GrammarCreateUniqueNodeName(HGRAMMAR grammar, const char *text, HSTRING *out);
RC GrammarQueryNodeNameIsUnique(HGRAMMAR grammar, HSTRUCTURE structure, HSTRING name, bool *out);
RC GrammarSetStartNode(HGRAMMAR grammar, HSTRUCTURE structure);
// The start structure as an edit sets it: a structure of this grammar that
// sits in a list (a node or nested) and never none, which the file cannot
// hold; RC_INVALID_CONTEXT refuses and changes nothing. The reader, which
// meets the start before its structure, uses GrammarSetStartNode.
// Why the edit above refuses structure as the start, in the words a user
// reads; empty when it may.
RC GrammarQueryStartNodeRefusal(HGRAMMAR grammar, HSTRUCTURE structure, std::string *reason);
RC GrammarChangeStartNode(HGRAMMAR grammar, HSTRUCTURE structure);
RC GrammarQueryStartNode(HGRAMMAR grammar, HSTRUCTURE *out);
RC GrammarSetStartNodeName(HGRAMMAR grammar, HSTRING name);
RC GrammarQueryStartNodeName(HGRAMMAR grammar, HSTRING *out);

// ---------------------------------------------------------------- scripts

RC GrammarAddScript(HGRAMMAR grammar, HSCRIPT script);
RC GrammarRemoveScript(HGRAMMAR grammar, HSCRIPT script);
RC GrammarQueryScriptCollection(HGRAMMAR grammar, SCRIPT_TYPE type, HSCRIPTCOLLECTION *out);
// Initialises *out and fills it without references; the caller frees items.
RC GrammarQueryScriptCollections(HGRAMMAR grammar, SCRIPT_COLLECTION_ARRAY *out);
// Initialises *out (element size 8) with the scripts without references.
RC GrammarQueryAllScripts(HGRAMMAR grammar, DYNAMIC_ARRAY *out);
RC GrammarQueryScriptCount(HGRAMMAR grammar, int32 *out);
RC GrammarQueryScriptByIndex(HGRAMMAR grammar, int32 index, HSCRIPT *out);
RC GrammarQueryScriptById(HGRAMMAR grammar, UNIQUE_ID id, HSCRIPT *out);
RC GrammarQueryScriptByName(HGRAMMAR grammar, HSTRING name, HSCRIPT *out);

// ---------------------------------------------------------------- references

// How a structure or element points at another, by the link's name in grammar files.
typedef enum _GRAMMAR_REFERENCE_KIND : int32 {
    GRAMMAR_REFERENCE_STRUCTURE = 1,   // a structure reference's "structure"
    GRAMMAR_REFERENCE_EXTENDS,         // a top-level structure's base ("extends")
    GRAMMAR_REFERENCE_CONSISTS_OF,     // a structure's "consists-of"
    GRAMMAR_REFERENCE_REPEAT,          // a structure's repeat count element ("repeat")
    GRAMMAR_REFERENCE_OFFSET_TARGET,   // an offset's "references"
    GRAMMAR_REFERENCE_OFFSET_SIZE,     // an offset's "referenced-size"
    GRAMMAR_REFERENCE_OFFSET_RELATIVE, // an offset's "relative-to"
    GRAMMAR_REFERENCE_DERIVED,         // an element or nested structure made from it in a derived structure
} GRAMMAR_REFERENCE_KIND;

// One link: from is the referring element; a structure's own links come
// from its structure element.
typedef struct _GRAMMAR_REFERRER {
    struct _STRUCTURE_ELEMENT *from;
    GRAMMAR_REFERENCE_KIND kind;
} GRAMMAR_REFERRER;

// One link as the walk below hands it over: from, as above, links to a
// structure or to an element (the other is null).
typedef struct _GRAMMAR_LINK {
    struct _STRUCTURE_ELEMENT *from;
    GRAMMAR_REFERENCE_KIND kind;
    HSTRUCTURE structure;
    struct _STRUCTURE_ELEMENT *element;
} GRAMMAR_LINK;
typedef RC (*FNGRAMMARLINK)(void *userData, const GRAMMAR_LINK *link);

// Calls callback with every link of the grammar's structures and elements,
// in the grammar's order; a code other than RC_SUCCESS from it ends the walk
// and is returned. The start structure is no link here.
RC GrammarForEachLink(HGRAMMAR grammar, FNGRAMMARLINK callback, void *userData);

// The same walk over one element alone: its links and, for a structure
// element, those of its structure and of everything inside it, in order. The
// element need not be in a grammar.
RC StructureElementForEachLink(struct _STRUCTURE_ELEMENT *element, FNGRAMMARLINK callback, void *userData);

// Initialises *out (element size that of GRAMMAR_REFERRER) with the links
// from everywhere in the grammar but inside target to target or to anything
// inside it (for a structure element: its structure, its elements, nested
// structures and theirs), in the grammar's order. Borrowed handles; the
// caller releases the array. The start structure is no link here.
RC GrammarQueryReferrers(HGRAMMAR grammar, struct _STRUCTURE_ELEMENT *target, DYNAMIC_ARRAY *out);

// ---------------------------------------------------------------- IDs and changes

// From the manager's sequence, which any thread may draw from; a grammar
// without a manager counts its own, one thread at a time.
RC GrammarCreateUniqueID(HGRAMMAR grammar, UNIQUE_ID *out);
RC GrammarAddChangeCallback(HGRAMMAR grammar, FNGRAMMARCHANGE callback, void *userData);
RC GrammarRemoveChangeCallback(HGRAMMAR grammar, FNGRAMMARCHANGE callback, void *userData);
// Suspends the announcements that the calling thread makes; nests. Other
// threads' announcements of the grammar go on being delivered.
RC GrammarDisableChangeCallback(HGRAMMAR grammar);
// Ends one suspension of the calling thread; the outermost delivers the
// summary when deliver is set.
RC GrammarEnableChangeCallback(HGRAMMAR grammar, bool deliver);
// Whether the calling thread's announcements of the grammar are delivered.
RC GrammarQueryChangeCallbackEnabled(HGRAMMAR grammar, bool *out);
RC GrammarSetChangeMask(HGRAMMAR grammar, KORFLAGS mask);
RC GrammarNotifyChangeBefore(HGRAMMAR grammar, GRAMMAR_CHANGE change, KORFLAGS flags);
RC GrammarNotifyChangeAfter(HGRAMMAR grammar, GRAMMAR_CHANGE change, KORFLAGS flags,
                            struct _STRUCTURE_ELEMENT *element);
RC GrammarNotifyElementChanged(HGRAMMAR grammar, struct _STRUCTURE_ELEMENT *element);
// The script change callback installed on every script of the grammar.
RC GrammarScriptChanged(void *grammar, HSCRIPT script);

#endif
