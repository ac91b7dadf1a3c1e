// Scripts and script collections.
//
// A script holds one program (Lua, Python or binary template) with its name,
// id, kind and description, a change callback, a modified flag with its time,
// and a slot for the compiled form a script engine keeps. A collection is a
// reference-counted list of scripts in order of addition.
//
// The script XML form: a "script" element with the attributes "name", "type"
// and "id", an optional "description" child and a "source" child carrying the
// attribute "language" and the source text. In the older form the element's
// own text is the source and "language" sits on the "script" element. A
// script file is an XML document whose root is one "script" element.
//
// Ownership: every text setter stores its own copy; queries hand out the
// script's own string, which the caller must not release. A collection holds
// one reference on each of its scripts.
#ifndef OSTRAVEL_SCRIPTS_H
#define OSTRAVEL_SCRIPTS_H

#include <time.h>

#include "array.h"
#include "gio.h"
#include "kortypes.h"
#include "rc.h"
#include "strutil.h"

typedef struct _LOG *HLOG;
typedef struct _LOGSRC *HLOGSRC;
typedef struct _XMLWRITER *HXMLWRITER;
typedef struct _xmlTextReader *xmlTextReaderPtr;

// The language of a script, also the kind of a script engine.
typedef enum _SCRIPT_ENGINE_TYPE {
    SCRIPT_ENGINE_NONE = 0,
    SCRIPT_ENGINE_LUA = 1,
    SCRIPT_ENGINE_PYTHON = 3,
    SCRIPT_ENGINE_BINARY_TEMPLATE = 4
} SCRIPT_ENGINE_TYPE;

// The kind of a script: decides which entry functions a runner calls.
typedef enum _SCRIPT_TYPE {
    SCRIPT_TYPE_NONE = 0,
    SCRIPT_TYPE_GENERIC = 1,
    SCRIPT_TYPE_GRAMMAR = 2,
    SCRIPT_TYPE_FILE = 3,
    SCRIPT_TYPE_PROCESS_RESULTS = 4,
    SCRIPT_TYPE_ELEMENT = 5,
    SCRIPT_TYPE_DATA_TYPE = 6,
    SCRIPT_TYPE_SELECTION = 7
} SCRIPT_TYPE;

typedef struct _SCRIPT *HSCRIPT;
typedef struct _SCRIPT_COLLECTION *HSCRIPTCOLLECTION;

// Called whenever the script is marked modified; a non-zero result goes back
// to the caller of the setter.
typedef RC (*FNSCRIPTCHANGE)(void *userData, HSCRIPT script);
// Releases a compiled form a script engine stored; a failure is only traced.
typedef RC (*FNSCRIPTRELEASECOMPILEDFORM)(void *compiledForm);

// Collections of a grammar by kind, without references (the grammar's order).
typedef struct _SCRIPT_COLLECTION_ARRAY {
    int32 count;
    int32 capacity;
    uint64 elementSize;  // 8
    int32 growthStep;    // 256
    HSCRIPTCOLLECTION *items;
    RC (*release)(void *item);  // null: the array holds no references
} SCRIPT_COLLECTION_ARRAY;

// ---------------------------------------------------------------- scripts

// Count 1, id 0, Lua, empty source, type none, not modified, time now.
RC ScriptCreate(HSCRIPT *out);
RC ScriptCreateReference(HSCRIPT *out, HSCRIPT script);
// Drops a reference; the last one releases the texts and the compiled form.
RC ScriptDestroy(HSCRIPT script);

// Text setters: equal text (StringCompare) does nothing; otherwise store a
// copy (null clears) and mark the script modified. A new source also drops
// the compiled form.
RC ScriptSetName(HSCRIPT script, HSTRING name);
RC ScriptSetDescription(HSCRIPT script, HSTRING description);
RC ScriptSetSource(HSCRIPT script, HSTRING source);
// Stored without comparison, always marking the script modified. The type
// setter drops the compiled form.
RC ScriptSetLanguage(HSCRIPT script, SCRIPT_ENGINE_TYPE language);
RC ScriptSetType(HSCRIPT script, SCRIPT_TYPE type);
RC ScriptSetId(HSCRIPT script, UNIQUE_ID id);
// Stores the flag; true calls the change callback (its failure is returned and
// the time is not stamped), then stamps the modification time.
RC ScriptSetModified(HSCRIPT script, bool modified);
RC ScriptSetChangeCallback(HSCRIPT script, FNSCRIPTCHANGE callback, void *userData);
// Drops the held form through its release function, then stores the new one.
RC ScriptSetCompiledForm(HSCRIPT script, void *form, FNSCRIPTRELEASECOMPILEDFORM release);
// Two opaque owner values; does not mark the script modified.
RC ScriptSetUserData(HSCRIPT script, void *first, void *second);

// The script's own string (not a new reference) or null.
RC ScriptQueryName(HSCRIPT script, HSTRING *out);
RC ScriptQueryDescription(HSCRIPT script, HSTRING *out);
RC ScriptQuerySource(HSCRIPT script, HSTRING *out);
RC ScriptQueryLanguage(HSCRIPT script, SCRIPT_ENGINE_TYPE *out);
RC ScriptQueryType(HSCRIPT script, SCRIPT_TYPE *out);
RC ScriptQueryId(HSCRIPT script, UNIQUE_ID *out);
RC ScriptQueryModified(HSCRIPT script, bool *out);  // out may be null
// Seconds since the epoch.
RC ScriptQueryModificationTime(HSCRIPT script, int64 *out);
RC ScriptQueryCompiledForm(HSCRIPT script, void **out);
RC ScriptQueryUserData(HSCRIPT script, void **first, void **second);  // each may be null

// New script with the description, language, name, source and type of script
// (no id, no callback, no compiled form), marked modified.
RC ScriptCopy(HSCRIPT *out, HSCRIPT script);
// An order, 0 when equal: description, language, name, source, type. A null
// script counts as one with no texts, language 0 and type 0.
int32 ScriptCompare(HSCRIPT first, HSCRIPT second);

// Fills the script from the "script" element the reader is positioned on and
// leaves the reader on its end tag. Texts read through libxml2 are UTF-8
// already; encoding is the document's declared encoding and is only recorded.
// logSource is accepted and not used.
RC ScriptReadFromXml(HSCRIPT script, xmlTextReaderPtr reader, const char *encoding, HLOGSRC logSource);
// Reads a script file (UTF-8 path); libxml2's messages go to log (may be null).
// On success the modified flag is cleared.
RC ScriptReadFromFile(HSCRIPT script, HSTRING path, HLOG log);
// Writes one "script" element.
RC ScriptWriteToXml(HSCRIPT script, HXMLWRITER writer);
// Writes a whole script document to stream (closed when done); script may be
// null (declaration only). On success the modified flag is cleared.
RC ScriptWriteToStream(HSCRIPT script, HGIO stream);
// Writes a script file: into a temporary file beside path, renamed over path
// only when complete, so that a failed write keeps the old file.
RC ScriptWriteToFile(HSCRIPT script, HSTRING path);

// The XML words of languages and kinds ("unknown" for a language without one,
// null for a kind without one) and their reverse lookups (0 when unknown).
const char *ScriptLanguageQueryWord(SCRIPT_ENGINE_TYPE language);
const char *ScriptTypeQueryWord(SCRIPT_TYPE type);

// ---------------------------------------------------------------- collections

// Empty collection, count 1, type 0.
RC ScriptCollectionCreate(HSCRIPTCOLLECTION *out);
RC ScriptCollectionCreateReference(HSCRIPTCOLLECTION *out, HSCRIPTCOLLECTION collection);
// Drops a reference; the last one releases every script in index order.
RC ScriptCollectionDestroy(HSCRIPTCOLLECTION collection);
RC ScriptCollectionSetType(HSCRIPTCOLLECTION collection, SCRIPT_TYPE type);
RC ScriptCollectionQueryType(HSCRIPTCOLLECTION collection, SCRIPT_TYPE *out);
RC ScriptCollectionSetUserData(HSCRIPTCOLLECTION collection, void *first, void *second);
RC ScriptCollectionQueryUserData(HSCRIPTCOLLECTION collection, void **first, void **second);
// Takes a reference on the script and appends it.
RC ScriptCollectionAddScript(HSCRIPTCOLLECTION collection, HSCRIPT script);
// Marks the script modified, drops the collection's reference and closes the
// gap; a script not in the collection is no failure.
RC ScriptCollectionRemoveScript(HSCRIPTCOLLECTION collection, HSCRIPT script);
RC ScriptCollectionQueryScriptCount(HSCRIPTCOLLECTION collection, int32 *out);
// The collection's script, not a new reference; RC_OUT_OF_RANGE outside 0..count-1.
RC ScriptCollectionQueryScriptByIndex(HSCRIPTCOLLECTION collection, int32 index, HSCRIPT *out);

#endif
