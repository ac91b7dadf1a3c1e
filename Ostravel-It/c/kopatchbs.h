// The "BsPatch" patch format: bsdiff patch files ("BSDIFF40").
#ifndef OSTRAVEL_KOPATCHBS_H
#define OSTRAVEL_KOPATCHBS_H

#include "kopatch.h"

// Recognised exactly when the next 8 bytes are "BSDIFF40"; the stream is left
// where it was.
RC BsPatchProbe(HGIO input, bool *recognised);
// A reader holding a reference to the optional log.
RC BsPatchReaderCreate(void **reader, HLOG log);
RC BsPatchReaderDestroy(void *reader);
// Reads the patch file from the stream's position: decompresses the control,
// difference and extra blocks and, with a reference, appends operations that
// turn the reference into the patched file. Inconsistent lengths or corrupt
// blocks answer RC 13 and add nothing.
// Progress goes through the patch's callback, which may stop the read
// (RC_CANCELED, nothing added).
RC BsPatchRead(void *reader, HPATCH patch, HGIO input, HBYTEARRAY reference);
// NewFileLength of the header at the stream's position, once the header is
// consistent with the stream's length; the stream is left where it was.
RC BsPatchQueryResultLength(void *reader, HGIO input, uint64 *length);

#endif
