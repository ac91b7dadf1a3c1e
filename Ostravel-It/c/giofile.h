// The stdio file adapter of I/O objects.
#ifndef OSTRAVEL_GIOFILE_H
#define OSTRAVEL_GIOFILE_H

#include <stdio.h>

#include "gio.h"

// A closed gio over the file adapter.
RC GioCreateFile(HGIO *gio);
// Lends a stream to a file gio without opening it: GioClose and GioDestroy
// leave the stream alone.
RC GioFileSetStream(HGIO gio, FILE *stream);
// Writes the rest of source (from its current position) to a new file.
RC GioSaveToFile(HGIO source, const char *name);

#endif
