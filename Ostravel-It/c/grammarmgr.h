// Grammar manager: a reference-counted registry of grammars with one counter
// of unique IDs shared by every grammar registered with it, the grammar schema
// its reads validate against, and lookups of grammars by file name, UTI and file
// extension (reading a named file on demand).
//
// Every grammar created with a manager registers itself (without a path);
// grammars read from files are also indexed under their path. Grammars hold
// a reference to their manager and the manager one to each registered
// grammar; owners unregister a grammar before releasing it. The manager
// breaks the cycle itself when only its registered grammars still hold it
// (see GrammarManagerDestroy).
//
// Threads: every function may be called on any thread at any time, with a
// handle the caller holds a reference to (directly or through a grammar of
// the manager). The reference count and the ID counter are atomic; the
// registrations, the path index, the directory, the log, the callback and
// the schema are guarded by one lock of the manager, held only inside these
// functions and never while a grammar is read or released, nor while the
// query-grammar callback runs. What the manager does not guard is the
// grammars themselves: a lookup by UTI or file extension reads each
// registered grammar's UTI or extensions, so a thread that changes those
// of a registered grammar must not do so while other threads look up.
//
// Ownership: lookups (by index, file name, UTI, file extension) hand out a
// new reference that the caller releases with GrammarDestroy; the grammar
// stays valid for the caller even when another thread unregisters it.
#ifndef OSTRAVEL_GRAMMARMGR_H
#define OSTRAVEL_GRAMMARMGR_H

#include "kortypes.h"
#include "log.h"
#include "rc.h"
#include "strutil.h"

typedef struct _GRAMMARMGR *HGRAMMARMGR;
typedef struct _GRAMMAR *HGRAMMAR;
typedef struct _xmlSchema *xmlSchemaPtr;

// Asked for a grammar file that serves uti or fileExtension (exactly one is
// given); stores a path or null. The stored string stays the callback's.
typedef RC (*FNQUERYGRAMMAR)(void *userData, HSTRING uti, HSTRING fileExtension, HSTRING *fileName);

// New empty manager with one reference; the first unique ID it hands out is 1.
RC GrammarManagerCreate(HGRAMMARMGR *out);
// Adds one reference and hands out the same handle; 11 for a null manager.
RC GrammarManagerCreateReference(HGRAMMARMGR *out, HGRAMMARMGR manager);
// Drops one reference. When the references left are only those of grammars
// registered with it, the manager releases every registered grammar (which
// gives their references back); the record is freed at 0. Often called on a
// mapping thread, by the release of the last grammar that holds the manager;
// the decision is taken under the lock, so registrations made meanwhile on
// another thread are counted.
RC GrammarManagerDestroy(HGRAMMARMGR manager);

// The folder of installed grammars (a copy is kept; null: none).
RC GrammarManagerSetGrammarDirectory(HGRAMMARMGR manager, HSTRING directory);
// A copy of the folder of installed grammars, the caller's to release; null: none.
RC GrammarManagerQueryGrammarDirectory(HGRAMMARMGR manager, HSTRING *out);
// The log for schema messages and grammars read on demand (retained; null:
// none). A read or compilation under way keeps the log it started with.
RC GrammarManagerSetLogSrc(HGRAMMARMGR manager, HLOG log);
// The callback runs on the thread of the lookup that asks it, without the
// manager's lock; it may call the manager.
RC GrammarManagerSetQueryGrammarCallback(HGRAMMARMGR manager, FNQUERYGRAMMAR callback, void *userData);

// Unregisters (path, grammar) first, then takes a reference to the grammar,
// appends it and, with a path, indexes it under a copy of the path.
RC GrammarManagerRegisterGrammar(HGRAMMARMGR manager, HSTRING fileName, HGRAMMAR grammar);
// With a path: removes that index entry. With a grammar: removes its first
// index entry and its registration (releasing the manager's reference).
RC GrammarManagerUnregisterGrammar(HGRAMMARMGR manager, HSTRING fileName, HGRAMMAR grammar);
// Creates a grammar with the manager, reads the whole file into it and
// registers it under the path (moving the path from a grammar indexed under
// it before). The caller owns the creation reference. Lookups on other
// threads find the grammar only once it is read. On failure nothing is
// registered and nothing is handed out.
RC GrammarManagerReadFile(HGRAMMARMGR manager, char *version, HSTRING fileName, HLOG log, HGRAMMAR *out);

// The next ID of the manager's one sequence (the first is 1); never the same
// ID twice, whichever threads ask.
RC GrammarManagerCreateUniqueID(HGRAMMARMGR manager, UNIQUE_ID *out);
// IDs handed out from now on are above last (a copy of grammars made with
// another manager keeps their IDs, and new ones must not meet them).
RC GrammarManagerReserveUniqueIDs(HGRAMMARMGR manager, UNIQUE_ID last);
// Number of grammars indexed under a path.
RC GrammarManagerQueryGrammarCount(HGRAMMARMGR manager, int32 *out);
// The grammar of the index entry at index (path order), retained; 2 past the end.
RC GrammarManagerQueryGrammarByIndex(HGRAMMARMGR manager, int32 index, HGRAMMAR *out);
// The path a grammar reference's file name leads to (the caller's string), or
// null and success when the file exists nowhere. The name is resolved next to
// the referring grammar's file (referrer, may be null), then in the grammar
// directory; absolute names, names with a ".." component and paths that lead
// outside their folder are refused (RC_INVALID_PARAMETER).
RC GrammarManagerResolveFileName(HGRAMMARMGR manager, HSTRING fileName, HSTRING referrer, HSTRING *out);
// The grammar of a grammar reference's file name (retained), resolved as
// GrammarManagerResolveFileName does, and read and registered under that path
// on first use. Two threads asking for a file not read yet may both read it,
// without the lock; the first to finish registers its grammar and the other's
// answer is that one, so a path is registered once. A file that exists
// nowhere gives null and success.
RC GrammarManagerQueryGrammarByFileName(HGRAMMARMGR manager, HSTRING fileName, HSTRING referrer, HGRAMMAR *out);
// The first registered grammar whose UTI equals (resp. whose blank- or
// comma-separated file extensions hold the extension), retained; else the
// callback's file, when a callback is set; else null.
RC GrammarManagerQueryGrammarByUTI(HGRAMMARMGR manager, HSTRING uti, HGRAMMAR *out);
RC GrammarManagerQueryGrammarByFileExtension(HGRAMMARMGR manager, HSTRING extension, HGRAMMAR *out);
// The grammar schema: the one GrammarManagerReadSchema compiled last, else the
// built-in one. The built-in schema is compiled once per process, on the first
// request that succeeds whichever managers and threads ask, and shared
// read-only by every manager: each read validates against it with a
// validation context of its own. Borrowed: the built-in schema stays valid
// for the rest of the process, a schema read from a file until its manager is
// freed (even after another replaces it).
RC GrammarManagerQuerySchema(HGRAMMARMGR manager, xmlSchemaPtr *out);
// Compiles the schema in a local file (no URL, no network); this manager
// validates against it from now on, the others keep theirs.
RC GrammarManagerReadSchema(HGRAMMARMGR manager, HSTRING location);

#endif
