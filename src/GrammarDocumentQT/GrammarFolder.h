// The process-wide engine grammar manager and the folder of installed
// grammars, as the grammar windows need them. The application's grammar
// manager hands its own engine manager over with setEngineGrammarManager;
// until then the first request creates one.
#ifndef GRAMMARDOCUMENTQT_GRAMMARFOLDER_H
#define GRAMMARDOCUMENTQT_GRAMMARFOLDER_H

#include <QDir>

#include "grammarmgr.h"

namespace GrammarFolder {

// The engine grammar manager (borrowed), created on first use; null only
// when creating it failed (traced).
HGRAMMARMGR engineGrammarManager();
// Replaces the manager in use by manager (a reference is taken; null drops
// the one held).
void setEngineGrammarManager(HGRAMMARMGR manager);
// "Grammars" in the application's data folder, created when missing.
QDir grammarsFolder();

}  // namespace GrammarFolder

#endif
