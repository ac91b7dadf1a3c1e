// The longest-common-subsequence comparison: both arrays aligned along a
// longest common subsequence found by dynamic programming over a table of
// (R + 1) x (C + 1) cells.
#ifndef OSTRAVEL_KODIFFLCS_H
#define OSTRAVEL_KODIFFLCS_H

#include "kodiff.h"

// The largest table the comparison builds (4 bytes a cell, 256 MiB).
#define DIFF_LCS_MAX_CELLS (64ull * 1024 * 1024)

// Appends the alignment in file order. Sizes whose table exceeds
// DIFF_LCS_MAX_CELLS are refused with RC_OUT_OF_MEMORY before anything is
// recorded.
RC DiffLcsRun(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate);

#endif
