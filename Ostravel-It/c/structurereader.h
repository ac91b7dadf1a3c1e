// The grammar reader: fills an empty grammar from a grammar file. libxml2's
// text reader streams the document, which is validated against the schema of
// the grammar's manager while it is read (a grammar without a manager is read
// without validation). Problems go to the log under the module "SRD", code
// 2000, with the line and column. Nothing is undone on failure: the caller
// releases the grammar it created, also after a failed read.
//
// Grammar files are outside input: no entity expansion, no DTD loading and
// no network access while reading.
#ifndef OSTRAVEL_STRUCTUREREADER_H
#define OSTRAVEL_STRUCTUREREADER_H

#include "gio.h"
#include "kogrammar.h"
#include "log.h"
#include "rc.h"
#include "strutil.h"

typedef struct _xmlTextReader *xmlTextReaderPtr;

// Room a version buffer must offer: 19 characters and the terminator.
#define GRAMMAR_VERSION_BUFFER_SIZE 20

// Reads the file named by fileName's UTF-8 text. version (null or at least
// GRAMMAR_VERSION_BUFFER_SIZE bytes) receives the "rero" version after a
// complete read. headerOnly stops after the "grammar" start tag. On success
// the grammar's file name is set.
RC GrammarReadFromFile(HGRAMMAR grammar, char *version, HSTRING fileName, HLOG log, bool headerOnly);
// Reads a whole grammar from an I/O object open for reading; the object is
// closed when the read ends. The grammar's file name is not touched.
RC GrammarReadFromGio(HGRAMMAR grammar, char *version, HGIO input, HLOG log);
// The reading proper over a reader the caller made; always frees the reader.
RC GrammarReadFromReader(HGRAMMAR grammar, char *version, xmlTextReaderPtr reader, HLOG log, bool headerOnly);

#endif
