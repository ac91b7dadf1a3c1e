// Custom elements: a data-type script (kind SCRIPT_TYPE_DATA_TYPE) parses the
// bytes through "parseBitRange" or "parseByteRange" and answers how much it
// covered. Whether its values may be edited depends on whether the script
// defines a fill function; that answer is cached until the script changes.
#ifndef OSTRAVEL_ELEMENTCUSTOM_H
#define OSTRAVEL_ELEMENTCUSTOM_H

#include "element.h"

// A custom element with defaults and the script (shared reference).
RC StructureElementCustomCreate(STRUCTURE_ELEMENT **out, HSTRING name, HSCRIPT script);
RC StructureElementCustomSetScript(STRUCTURE_ELEMENT *element, HSCRIPT script);
// walk: own, else the parent's; null at the end.
RC StructureElementCustomQueryScript(STRUCTURE_ELEMENT *element, HSCRIPT *out);

// The kind table's custom row (see element.h); it has no convert operation.
RC StructureElementCustomFreeData(STRUCTURE_ELEMENT_TYPE_DATA *data);
RC StructureElementCustomCopyData(STRUCTURE_ELEMENT_TYPE_DATA *destination, const STRUCTURE_ELEMENT_TYPE_DATA *source);
int32 StructureElementCustomCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                        STRUCTURE_ELEMENT *elementB);
// False without an own script. Asking the script needs a script runner:
// until the runner is linked in, an element with a script gives
// RC_NOT_IMPLEMENTED.
RC StructureElementCustomQueryEditableData(const STRUCTURE_ELEMENT_TYPE_DATA *data, HLOGSRC logSource, bool *editable);
// Checks the length against the available bits (logged, failed) and the
// script (RC_INVALID_PARAMETER without one); calling the script needs a
// script runner: until it is linked in, RC_NOT_IMPLEMENTED.
RC StructureElementCustomReadValue(MAPPING_RUNTIME_DATA *mapper, STRUCTURE_ELEMENT *element, off_t position,
                                   off_t available, HVALUE *value, long long *length, bool *failed, bool *present);

#endif
