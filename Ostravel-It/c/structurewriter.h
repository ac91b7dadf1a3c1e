// The grammar writer: turns a grammar into a grammar file through the XML
// writer. It omits what the reader would give anyway: inherited settings,
// settings equal to the base element's, and the model's defaults where no
// base element says otherwise. A base element's copy that has to be written
// is written whole.
//
// With writeIds, structures and elements carry "id" attributes and structure
// references use the form "id:N", numbered by the file in the order the
// writing first names them, so that a grammar read back writes the same ids;
// without, structure references are names,
// but for references to nested structures, which the reader finds by id
// alone. References to elements and scripts always use the id form. A failure in
// any part of the document fails the write with its code.
#ifndef OSTRAVEL_STRUCTUREWRITER_H
#define OSTRAVEL_STRUCTUREWRITER_H

#include <string>

#include "gio.h"
#include "kogrammar.h"
#include "koxmlwriter.h"
#include "rc.h"
#include "structure.h"

// Writes the whole document to an I/O object open for writing; a null grammar
// gives the "rero" envelope alone. version (may be null) becomes the "rero"
// "version". With closeOutput the object is closed when the write ends.
RC GrammarWriteToGio(HGRAMMAR grammar, const char *version, HGIO output, bool writeIds, bool closeOutput);
// Compares a grammar held with the grammar its writing reads back as: the
// grammar's texts and scripts, its structures and elements in order, each with
// its name, every setting and child tag the writer writes (in effect, and
// where it can be inherited whether it is its own), descriptions, comments,
// scripts, and every link. *difference is empty where they agree, else it
// names the structure (or the grammar) and says what differs.
RC GrammarCompareForSave(HGRAMMAR held, HGRAMMAR read, std::string *difference);
// Writes the grammar into *written as GrammarWriteToGio writes it, and checks
// the writing: read back as an open of fileName (may be null) reads it, it
// compares with the grammar as GrammarCompareForSave compares. Where it does
// not, or does not read at all:
// RC_GRAMMAR_STRUCTURE, *written empty, and *reason names the structure and
// says what differs, in the words a user reads; the grammar's log and the
// trace have it too.
RC GrammarWriteChecked(HGRAMMAR grammar, const char *version, bool writeIds, HSTRING fileName, std::string *written,
                       std::string *reason);
// Writes to a file (created or replaced) what GrammarWriteChecked passes,
// through a temporary file beside it, renamed over it only once written
// whole: a failed check or write leaves the file as it was. reason (may be
// null) receives the check's words. On success the grammar's file name
// becomes fileName.
RC GrammarWriteToFile(HGRAMMAR grammar, const char *version, HSTRING fileName, bool writeIds,
                      std::string *reason = nullptr);
// One "structure" element with its elements and nested structures.
RC GrammarWriteStructure(HSTRUCTURE structure, HXMLWRITER writer, bool writeIds);

#endif
