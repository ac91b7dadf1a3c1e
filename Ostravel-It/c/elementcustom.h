// Custom elements: a data-type script (kind SCRIPT_TYPE_DATA_TYPE) parses the
// bytes through "parseBitRange" or "parseByteRange" and answers how much it
// covered. Whether its values may be edited depends on whether the script
// defines a fill function; that answer is cached until the script changes.
#ifndef OSTRAVEL_ELEMENTCUSTOM_H
#define OSTRAVEL_ELEMENTCUSTOM_H

#include "element.h"

// A custom element with defaults and the script (shared reference).
RC StructureElementCustomCreate(STRUCTURE_ELEMENT **out, HSTRING name, HSCRIPT script);
// A script clears the unresolved reference below.
RC StructureElementCustomSetScript(STRUCTURE_ELEMENT *element, HSCRIPT script);
// walk: own, else the parent's; null at the end.
RC StructureElementCustomQueryScript(STRUCTURE_ELEMENT *element, HSCRIPT *out);
// Whether the script is the base element's: the element has a base element
// and holds no script of its own.
RC StructureElementCustomQueryScriptDerived(STRUCTURE_ELEMENT *element, bool *out);
// The reference an element was read with that named no script of its
// grammar ("id:77", a name, or empty), kept so that its mapping can say which
// script it misses; null clears it. The element's own copy.
RC StructureElementCustomSetUnresolvedScript(STRUCTURE_ELEMENT *element, const char *reference);
// walk, as the script's: the reference of the first element of the chain
// that holds a script or a reference; null when that one holds a script or
// none does. No new reference.
RC StructureElementCustomQueryUnresolvedScript(STRUCTURE_ELEMENT *element, HSTRING *out);

// The kind table's custom row (see element.h); it has no convert operation.
RC StructureElementCustomFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data);
RC StructureElementCustomCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source);
int32 StructureElementCustomCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                        STRUCTURE_ELEMENT *elementB);
// False without an own script. Otherwise the script is asked, on an engine
// of its own, whether it defines "fillByteRange" or "fillBitRange"; the
// answer is cached until the script's modification time moves past it.
// RC_INVALID_CONTEXT for a script of another kind than data type.
RC StructureElementCustomQueryEditableData(const STRUCTURE_ELEMENT_TYPE_DATA *data, HLOGSRC logSource, bool *editable);
// Checks the length against the available bits (logged, failed); then runs
// the script in effect through a runner
// on the mapper's engine of its language (a missing engine gives the code of
// that language, see StructureMapperRequireScriptEngine) and calls its parse
// entry over the element's length, or all available bits for length 0. The
// element covers what the entry answered (bits from "parseBitRange", bytes
// from "parseByteRange", plus bits in a second value), else its length. A
// binary template is parsed by its main code where the element stands
// (published as a script element's place) and answers in bits. Without a
// script in effect, or with one that has no language or no source or is of
// another kind, the log says so, naming the element and the script (or the
// reference it was read with), and the read fails (RC_INVALID_CONTEXT for
// the kind, else RC_INVALID_PARAMETER).
RC StructureElementCustomReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                   off_t available, HVALUE *value, long long *length, bool *failed, bool *present);

#endif
