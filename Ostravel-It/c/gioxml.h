// libxml2 input callbacks over an I/O object, for xmlReaderForIO with the
// gio as context.
#ifndef OSTRAVEL_GIOXML_H
#define OSTRAVEL_GIOXML_H

#include "gio.h"

// Reads into buffer; the count read, or 0 (end of input) when the read failed.
int GioXmlInputReadCallback(void *context, char *buffer, int length);
// Closes the gio; 0, or 1 when closing failed.
int GioXmlInputCloseCallback(void *context);

#endif
