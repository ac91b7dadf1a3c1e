// The advanced comparison: both arrays walked in step while they agree; at
// each disagreement a block of up to 1024 reference bytes is matched
// against up to 2048 candidate bytes by chains of matching byte pairs to
// find where the two agree again. Before the chains, and where they find
// no good alignment, the next stretch both sides share is looked for within
// 256 KiB of each side, so that longer insertions and deletions are found
// again. Bounded work per block and bounded memory, whatever the size of
// the arrays.
#ifndef OSTRAVEL_KODIFFADVANCED_H
#define OSTRAVEL_KODIFFADVANCED_H

#include "kodiff.h"

// Appends the alignment of both arrays. A cancel request from the progress
// callback closes the result at the positions reached (the rest as one
// difference) and answers RC_CANCELED. The callback's flag and the
// comparison's stop flag (DiffSetCancelFlag) are read before every block;
// the callback's flag stays valid until the run returns, so the callback may
// also hand it to another thread that sets it later (with an atomic store).
RC DiffAdvancedRun(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate, FNDIFFPROGRESS progress,
                   void *userData);

#endif
