// The count of inherited copies: what setting a base costs, and the bound
// on the copies of inherited elements of a whole grammar as a reading of its
// save counts them (STRUCTURE_MAX_INHERITED_COPIES, in structure.h).
#ifndef OSTRAVEL_STRUCTURECOUNT_H
#define OSTRAVEL_STRUCTURECOUNT_H

#include <string>

#include "structure.h"

// What giving structure the base parent costs: *depth, the longest chain of
// base structures that would then run through structure (structures derived
// from it included), and *copies, the elements parent holds with those of its
// nested structures, which a fill copies, each nested structure counted as
// STRUCTURE_COPY_COST elements. Counting stops past the bounds.
RC StructureQueryInheritanceCost(HSTRUCTURE structure, HSTRUCTURE parent, int32 *depth, int64 *copies);
// The bound on the copies of inherited elements of a whole grammar, as a
// reading counts them: why a grammar that makes copies of them, structure's
// base the last one set, is refused, in the words a user reads; empty
// within the bound. The reader and the edits that add copies ask it.
RC StructureQueryInheritedCopiesRefusal(HSTRUCTURE structure, int64 copies, std::string *reason);
// For checks: the copies of inherited elements a reading of the save of
// structure's grammar counts, as the grammar keeps the figure for its edits
// (*kept false where it keeps none now; with make it works one out) and as
// a walk of the grammar counts them anew, neither cut at the bound.
RC StructureQueryInheritedCopiesCounts(HSTRUCTURE structure, bool make, bool *kept, int64 *keptCopies,
                                       int64 *counted);

#endif
