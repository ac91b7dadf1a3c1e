#include "elementstructref.h"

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
