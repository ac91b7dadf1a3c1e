// The threshold comparison: a longest common subsequence found from the
// matching byte pairs, keeping for every length the smallest candidate
// position that ends a common subsequence of that length. Cheap when few
// byte pairs match, costly for bytes that repeat often.
#ifndef OSTRAVEL_KODIFFHUNTSZYMANSKI_H
#define OSTRAVEL_KODIFFHUNTSZYMANSKI_H

#include "kodiff.h"

// The most matching byte pairs (after the common start and end are set
// aside) and the longest side the comparison takes on.
#define DIFF_HUNT_SZYMANSKI_MAX_MATCHES (16ull * 1024 * 1024)
#define DIFF_HUNT_SZYMANSKI_MAX_LENGTH (256ull * 1024 * 1024)

// Appends an alignment along a longest common subsequence, in file order.
// Inputs beyond the limits are refused with RC_OUT_OF_MEMORY before
// anything is recorded.
RC DiffHuntSzymanskiRun(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate);

#endif
