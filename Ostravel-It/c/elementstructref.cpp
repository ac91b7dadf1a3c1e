/*
 * Setters and queries pass their arguments and result codes straight through to the offset
 * element's functions, so a change there also changes references. Only the comparison has logic of
 * its own, reading the offset member of the type data.
 */
#include "elementstructref.h"

#include "structure.h"

RC StructureElementStructureRefSetReferencedStructureName(STRUCTURE_ELEMENT *element, HSTRING name)
{
    return StructureElementOffsetSetReferencedStructureName(element, name);
}

RC StructureElementStructureRefQueryReferencedStructureName(STRUCTURE_ELEMENT *element, HSTRING *out)
{
    return StructureElementOffsetQueryReferencedStructureName(element, out);
}

RC StructureElementStructureRefSetReferencedStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE structure)
{
    return StructureElementOffsetSetReferencedStructure(element, structure);
}

RC StructureElementStructureRefQueryReferencedStructure(STRUCTURE_ELEMENT *element, HSTRUCTURE *out)
{
    return StructureElementOffsetQueryReferencedStructure(element, out);
}

int32 StructureElementStructureRefCompareData(const STRUCTURE_ELEMENT_TYPE_DATA *a, const STRUCTURE_ELEMENT_TYPE_DATA *b,
                                              STRUCTURE_ELEMENT *)
{
    // An empty reference equals any other, so equality isn't transitive: "A" and "B" differ, yet
    // both equal an empty one.
    if (!a->offset.structure || !b->offset.structure) return 0;
    HSTRING nameA = nullptr, nameB = nullptr;
    // A failed name query also yields 0, so callers can't tell it from equal names.
    if (StructureQueryName(a->offset.structure, &nameA) != RC_SUCCESS ||
        StructureQueryName(b->offset.structure, &nameB) != RC_SUCCESS)
        return 0;
    return StringCompare(nameA, nameB);
}

RC StructureElementStructureRefConvertData(STRUCTURE_ELEMENT_TYPE_DATA *data)
{
    // The kind argument is what sets this call apart for the shared conversion.
    return StructureElementOffsetConvertLayout(data, ELEMENT_STRUCTURE_REF);
}
