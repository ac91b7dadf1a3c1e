// Structure-reference elements: map a referenced structure at the element's
// own position. They share the offset kind's data; these operations call the
// offset ones (see elementoffset.h).
#ifndef OSTRAVEL_ELEMENTSTRUCTREF_H
#define OSTRAVEL_ELEMENTSTRUCTREF_H

#include "elementoffset.h"

RC StructureElementStructureRefSetReferencedStructureName(STRUCTURE_ELEMENT *element, HSTRING name);
RC StructureElementStructureRefQueryReferencedStructureName(STRUCTURE_ELEMENT *element, HSTRING *out);
RC StructureElementStructureRefSetReferencedStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE structure);
RC StructureElementStructureRefQueryReferencedStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE *out);

#endif
