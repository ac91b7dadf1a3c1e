// The growing memory buffer adapter of I/O objects.
#ifndef OSTRAVEL_GIOMEM_H
#define OSTRAVEL_GIOMEM_H

#include "gio.h"

// A closed, empty memory gio, neither readable nor writable until opened.
RC GioCreateMemory(HGIO *gio);
// Appends bytes at the end and makes the gio readable.
RC GioAppendMemoryData(HGIO gio, const void *data, size_t length);
// The array holding the gio's bytes (borrowed, not copied).
RC GioQueryMemoryArray(HGIO gio, DYNAMIC_ARRAY **bytes);

#endif
