// Grammar manager: a reference-counted registry of grammars with one counter
// of unique IDs shared by every grammar registered with it, the compiled
// grammar schema, and lookups of grammars by file name, UTI and file
// extension (reading a named file on demand).
//
// Every grammar created with a manager registers itself (without a path);
// grammars read from files are also indexed under their path. Grammars hold
// a reference to their manager and the manager one to each registered
// grammar; owners unregister a grammar before releasing it. The manager
// breaks the cycle itself when only its registered grammars still hold it
// (see GrammarManagerDestroy). Lookups hand out borrowed grammars.
//
// The manager takes no lock: one thread at a time.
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
// gives their references back); the record is freed at 0.
RC GrammarManagerDestroy(HGRAMMARMGR manager);

// The folder of installed grammars (a copy is kept; null: none).
RC GrammarManagerSetGrammarDirectory(HGRAMMARMGR manager, HSTRING directory);
RC GrammarManagerQueryGrammarDirectory(HGRAMMARMGR manager, HSTRING *out);
// The log for schema messages and grammars read on demand (retained; null: none).
RC GrammarManagerSetLogSrc(HGRAMMARMGR manager, HLOG log);
RC GrammarManagerSetQueryGrammarCallback(HGRAMMARMGR manager, FNQUERYGRAMMAR callback, void *userData);

// Unregisters (path, grammar) first, then takes a reference to the grammar,
// appends it and, with a path, indexes it under a copy of the path.
RC GrammarManagerRegisterGrammar(HGRAMMARMGR manager, HSTRING fileName, HGRAMMAR grammar);
// With a path: removes that index entry. With a grammar: removes its first
// index entry and its registration (releasing the manager's reference).
RC GrammarManagerUnregisterGrammar(HGRAMMARMGR manager, HSTRING fileName, HGRAMMAR grammar);
// Creates a grammar with the manager, reads the whole file into it and
// registers it under the path. The caller owns the creation reference. On
// failure nothing is registered and nothing is handed out.
RC GrammarManagerReadFile(HGRAMMARMGR manager, char *version, HSTRING fileName, HLOG log, HGRAMMAR *out);

// The next ID of the manager's one sequence (the first is 1).
RC GrammarManagerCreateUniqueID(HGRAMMARMGR manager, UNIQUE_ID *out);
// IDs handed out from now on are above last (a copy of grammars made with
// another manager keeps their IDs, and new ones must not meet them).
RC GrammarManagerReserveUniqueIDs(HGRAMMARMGR manager, UNIQUE_ID last);
// Number of grammars indexed under a path.
RC GrammarManagerQueryGrammarCount(HGRAMMARMGR manager, int32 *out);
// The grammar of the index entry at index (path order), borrowed; 2 past the end.
RC GrammarManagerQueryGrammarByIndex(HGRAMMARMGR manager, int32 index, HGRAMMAR *out);
// The grammar of a grammar reference's file name, read and registered on
// first use. The name is resolved next to the referring grammar's file
// (referrer, may be null), then in the grammar directory; absolute names and
// names with a ".." component are refused (RC_INVALID_PARAMETER). A file
// that exists nowhere gives null and success.
RC GrammarManagerQueryGrammarByFileName(HGRAMMARMGR manager, HSTRING fileName, HSTRING referrer, HGRAMMAR *out);
// The first registered grammar whose UTI equals (resp. whose blank- or
// comma-separated file extensions hold the extension); else the callback's
// file, when a callback is set; else null.
RC GrammarManagerQueryGrammarByUTI(HGRAMMARMGR manager, HSTRING uti, HGRAMMAR *out);
RC GrammarManagerQueryGrammarByFileExtension(HGRAMMARMGR manager, HSTRING extension, HGRAMMAR *out);
// The built-in grammar schema, compiled on the first request that succeeds.
RC GrammarManagerQuerySchema(HGRAMMARMGR manager, xmlSchemaPtr *out);
// Compiles the schema in a local file (no URL, no network) in place of the
// one held.
RC GrammarManagerReadSchema(HGRAMMARMGR manager, HSTRING location);

#endif
