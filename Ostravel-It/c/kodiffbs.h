// The bsdiff-style comparison: the candidate described against the
// reference by the procedure of bsdiff 4 (a suffix array of the reference,
// then a scan of the candidate for long approximate matches), recorded as
// equal and difference entries.
#ifndef OSTRAVEL_KODIFFBS_H
#define OSTRAVEL_KODIFFBS_H

#include "kodiff.h"

// The most working memory a run may need: 16 bytes a reference byte for the
// suffix arrays plus both arrays whole.
#define DIFF_BS_MAX_MEMORY (2ull * 1024 * 1024 * 1024)

// Appends an alignment built from the matches the scan accepts: bytes that
// agree inside a matched stretch are equal, the others and the stretches
// between matches are differences; a match that goes back in the reference
// counts as inserted candidate bytes. The progress callback is called while
// sorting and scanning, also without a change of the percentages, so that a
// cancel request is seen promptly (RC_CANCELED, the rest as one
// difference). Inputs whose working memory would exceed DIFF_BS_MAX_MEMORY
// are refused with RC_OUT_OF_MEMORY before anything is recorded.
RC DiffBsRun(HDIFF diff, HBYTEARRAY reference, HBYTEARRAY candidate, FNDIFFPROGRESS progress, void *userData);

#endif
