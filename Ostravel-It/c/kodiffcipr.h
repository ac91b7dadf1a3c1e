// The bit-vector comparison: a longest common subsequence computed 64
// candidate bytes at a time, each row of the table kept as a bit vector,
// so that the table takes one bit a cell.
#ifndef OSTRAVEL_KODIFFCIPR_H
#define OSTRAVEL_KODIFFCIPR_H

#include "kodiff.h"

// The largest memory the bit vectors may take (256 MiB).
#define DIFF_CIPR_MAX_BYTES (256ull * 1024 * 1024)

// Appends the same alignment as DiffLcsRun (the same table walked back the
// same way) for sizes up to 32 times larger. Sizes whose vectors exceed
// DIFF_CIPR_MAX_BYTES are refused with RC_OUT_OF_MEMORY before anything is
// recorded.
RC DiffCiprRun(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate);

#endif
