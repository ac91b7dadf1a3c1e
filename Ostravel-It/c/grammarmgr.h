// Grammar manager: a reference-counted registry of grammars with one counter
// of unique IDs shared by every grammar registered with it.
//
// This is the part of the manager that grammars themselves use: registration,
// references, unique IDs and the registered grammars by index. Grammars hold a
// reference to their manager and the manager holds one to each registered
// grammar; the manager breaks that cycle itself when only its registered
// grammars still hold it (see GrammarManagerDestroy).
#ifndef OSTRAVEL_GRAMMARMGR_H
#define OSTRAVEL_GRAMMARMGR_H

#include "kortypes.h"
#include "rc.h"
#include "strutil.h"

typedef struct _GRAMMARMGR *HGRAMMARMGR;
typedef struct _GRAMMAR *HGRAMMAR;

// New empty manager with one reference; the first unique ID it hands out is 1.
RC GrammarManagerCreate(HGRAMMARMGR *out);
// Adds one reference and hands out the same handle; 11 for a null manager.
RC GrammarManagerCreateReference(HGRAMMARMGR *out, HGRAMMARMGR manager);
// Drops one reference. When the references left are only those of grammars
// registered with it, the manager releases every registered grammar (which
// gives their references back); the record is freed at 0.
RC GrammarManagerDestroy(HGRAMMARMGR manager);
// Drops the entry of the same file name (when given) and any earlier
// registration of the same grammar, then takes a reference to the grammar
// and appends it; with a file name it also indexes the grammar under a copy.
RC GrammarManagerRegisterGrammar(HGRAMMARMGR manager, HSTRING fileName, HGRAMMAR grammar);
// The next ID of the manager's one sequence (the first is 1).
RC GrammarManagerCreateUniqueID(HGRAMMARMGR manager, UNIQUE_ID *out);
RC GrammarManagerQueryGrammarCount(HGRAMMARMGR manager, int32 *out);
// The grammar at index in registration order, borrowed; 2 past the end.
RC GrammarManagerQueryGrammarByIndex(HGRAMMARMGR manager, int32 index, HGRAMMAR *out);

#endif
