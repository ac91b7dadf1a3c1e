// Grammar-reference elements: parse the bytes at their position with another
// grammar, found by file name, then UTI, then file extension through the
// grammar manager. The element keeps the grammar it found and relays that
// grammar's change announcements to the grammar that contains the element.
#ifndef OSTRAVEL_ELEMENTGRAMMAR_H
#define OSTRAVEL_ELEMENTGRAMMAR_H

#include "element.h"

// Each setter announces its change (even for an unchanged text), stores a
// copy (none for null) and drops the referenced grammar.
RC StructureElementGrammarRefSetFileName(STRUCTURE_ELEMENT *element, HSTRING fileName);
RC StructureElementGrammarRefSetUTI(STRUCTURE_ELEMENT *element, HSTRING uti);
RC StructureElementGrammarRefSetFileExtension(STRUCTURE_ELEMENT *element, HSTRING extension);
// walk: own, else the parent's; null at the end. No new reference.
RC StructureElementGrammarRefQueryFileName(STRUCTURE_ELEMENT *element, HSTRING *out);
RC StructureElementGrammarRefQueryUTI(STRUCTURE_ELEMENT *element, HSTRING *out);
RC StructureElementGrammarRefQueryFileExtension(STRUCTURE_ELEMENT *element, HSTRING *out);
// Whether a file name from a grammar file may be looked up: relative and not
// climbing out with "..".
bool StructureElementGrammarRefIsSafeFileName(const char *fileName);

// The kind table's grammar-reference row (see element.h).
RC StructureElementGrammarRefFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data);
RC StructureElementGrammarRefCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination,
                                      const STRUCTURE_ELEMENT_TYPE_DATA *source);
int32 StructureElementGrammarRefCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                            STRUCTURE_ELEMENT *elementB);
RC StructureElementGrammarRefConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data);
// Finds the grammar (file name, then UTI, then file extension, through the
// manager of the grammar being mapped; an unsafe file name is logged and
// refused with RC_INVALID_PARAMETER; nothing found is logged and yields
// nothing) and maps its start structure from byte position / 8 over the
// available whole bytes with a nested mapper into the mapping's results.
// References nest at most 16 deep on a thread: deeper, the read logs it and
// fails with RC_GRAMMAR_STRUCTURE (a grammar that references itself).
RC StructureElementGrammarRefReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                       off_t available, HVALUE *value, long long *length, bool *failed,
                                       bool *present);

#endif
