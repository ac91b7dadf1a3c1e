// The file log destination: writes each message as one line of a text file.
#ifndef OSTRAVEL_LOGFILE_H
#define OSTRAVEL_LOGFILE_H

#include "log.h"

// A destination over a file that LogDestOpen creates or truncates (the
// name given to the open). flags: LOGDEST_FLAG_AUTOFLUSH, and
// LOGDEST_FLAG_PRIVATE_FILE to remove whatever is at the path and create the
// file exclusively with mode 0600, never following a link.
RC LogDestCreateFile(HLOGDEST *destination, unsigned flags);

#endif
