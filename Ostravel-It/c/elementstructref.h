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

// The kind table's structure-reference row (see element.h); free and copy are
// the offset's. Two references compare by their structures' names when both
// hold one, else equal.
int32 StructureElementStructureRefCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                              STRUCTURE_ELEMENT *elementB);
RC StructureElementStructureRefConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data);

#endif
