// Engine byte storage and stream over Qt byte arrays, so that the clipboard
// commands move large selections without extra copies: a cut reads the
// selection once into the clipboard's array, and a paste shares that array
// with the byte array instead of copying it.
#ifndef REFERENCEDOCUMENTQT_QBYTEARRAYSTORAGE_H
#define REFERENCEDOCUMENTQT_QBYTEARRAYSTORAGE_H

#include <QByteArray>

#include "bytearray.h"
#include "gio.h"

// A memory storage holding a shared copy of bytes (no bytes are copied; the
// array is never changed, so readers on any thread see stable data). Count 1.
RC ByteStorageCreateFromQByteArray(HBYTESTORAGE *storage, const QByteArray &bytes);

// A stream that appends everything written to it to *target (not owned; it
// must outlive the stream). Open and close do nothing; it cannot be read.
RC GioCreateForQByteArray(HGIO *gio, QByteArray *target);

#endif
