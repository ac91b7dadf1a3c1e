// Why an edit may not give a structure or an element a repeat count, an
// alignment or an expression text: the texts and numbers its grammar file
// could not hold, or that would map otherwise than the edit shows. The
// grammar window's fields and the script classes ask the same queries, so
// that both refuse alike and in the same words; the grammar reader sets what
// a file holds without asking them.
//
// A reason is in the words a user reads, empty when the edit may go on. The
// Change operations make the edit: RC_INVALID_CONTEXT, nothing changed, where
// their query gives a reason (which goes to the trace).
#ifndef OSTRAVEL_SETTINGREFUSAL_H
#define OSTRAVEL_SETTINGREFUSAL_H

#include <string>

#include "element.h"
#include "kogrammar.h"
#include "kortypes.h"
#include "rc.h"
#include "structure.h"

// Why the text may not be the expression of a setting (what: "length",
// "minimum repeat count", ...) of owner (a name, for the words): a text that
// does not parse, a constant whose working out fails (a division by zero),
// and one that names what nothing of grammar is named (no structure, element
// or mask): the mapping would find no value. Names are judged only where
// nothing but the grammar's own elements gives results: a grammar with
// script, custom or grammar-reference elements may make results of any name.
RC GrammarQueryExpressionRefusal(HGRAMMAR grammar, HSTRING text, const char *what, const char *owner,
                                 std::string *reason);

// A repeat count typed as text (a number or an expression; null: none): what
// the query above refuses.
RC StructureQueryRepeatRefusal(HSTRUCTURE structure, bool minimum, HSTRING text, std::string *reason);
RC StructureChangeRepeatMin(HSTRUCTURE structure, int64 number, HSTRING text);
RC StructureChangeRepeatMax(HSTRUCTURE structure, int64 number, HSTRING text);
RC StructureElementQueryRepeatRefusal(STRUCTURE_ELEMENT *element, bool minimum, HSTRING text, std::string *reason);
RC StructureElementChangeRepeatMin(STRUCTURE_ELEMENT *element, int64 number, HSTRING text);
RC StructureElementChangeRepeatMax(STRUCTURE_ELEMENT *element, int64 number, HSTRING text);

// An alignment in bytes: the file holds 0 (none) to 2147483647; a negative
// one would be stored as a huge unsigned count.
RC StructureQueryAlignmentRefusal(HSTRUCTURE structure, int64 alignment, std::string *reason);
RC StructureChangeAlignment(HSTRUCTURE structure, int64 alignment);

// An offset's additional offset typed as text (a number or an expression;
// null: none): what the expression query above refuses. Names are not
// judged: the addition may name a result of the mapping of any name.
RC StructureElementOffsetQueryAdditionalOffsetRefusal(STRUCTURE_ELEMENT *element, HSTRING text, std::string *reason);
RC StructureElementOffsetChangeAdditionalOffset(STRUCTURE_ELEMENT *element, int64 number, HSTRING text,
                                                LENGTH_UNIT unit);

#endif
