// The byte-by-byte comparison: both arrays compared position by position in
// one pass, without re-aligning them.
#ifndef OSTRAVEL_KODIFFSIMPLE_H
#define OSTRAVEL_KODIFFSIMPLE_H

#include "kodiff.h"

// Appends the equal and different stretches of the common length, the rest
// of the longer array joined to the closing difference. A cancel request
// from the progress callback closes the result at the position reached and
// answers RC_CANCELED.
RC DiffSimpleRun(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate, FNDIFFPROGRESS progress, void *userData);

#endif
