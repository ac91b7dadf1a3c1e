// The indenting XML writer over an I/O object: libxml2's text writer formats
// and escapes, the I/O object receives the bytes. Nested elements are indented
// by four blanks; the document is declared as UTF-8 and every text given to
// the writer is UTF-8. Callers write in document order; no tree is kept.
//
// Order of calls: XmlWriterCreate, XmlWriterOpen, XmlWriterStartDocument,
// elements, attributes (right after their XmlWriterStartElement), text and
// comments, XmlWriterEndDocument, then XmlWriterClose (optional) and
// XmlWriterDestroy. Failures of the library give RC_XML_WRITE; failures of
// engine calls are passed on. A writer is used by one thread at a time.
#ifndef OSTRAVEL_KOXMLWRITER_H
#define OSTRAVEL_KOXMLWRITER_H

#include "gio.h"
#include "kortypes.h"
#include "rc.h"
#include "strutil.h"

typedef struct _XMLWRITER *HXMLWRITER;

// An unopened writer.
RC XmlWriterCreate(HXMLWRITER *writer);
// Puts the writer over the I/O object, which is borrowed, not retained; with
// closeOutput the object is closed when the writer is closed.
RC XmlWriterOpen(HXMLWRITER writer, HGIO output, bool closeOutput);
// The XML declaration: version 1.0, encoding "UTF-8".
RC XmlWriterStartDocument(HXMLWRITER writer);
// Closes every open element and flushes; nothing when no document is started.
RC XmlWriterEndDocument(HXMLWRITER writer);
RC XmlWriterStartElement(HXMLWRITER writer, const char *name);
RC XmlWriterEndElement(HXMLWRITER writer);
// Attributes of the element just started; the library escapes the value.
RC XmlWriterWriteAttribute(HXMLWRITER writer, const char *name, const char *value);
// "yes" or "no".
RC XmlWriterWriteAttributeBool(HXMLWRITER writer, const char *name, bool value);
RC XmlWriterWriteAttributeInt(HXMLWRITER writer, const char *name, int32 value);
RC XmlWriterWriteAttributeLongLong(HXMLWRITER writer, const char *name, int64 value);
// printf-style; a value of any length is written whole.
RC XmlWriterWriteAttributeFormat(HXMLWRITER writer, const char *name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// The string's UTF-8 text; a null string or one without text writes an empty value.
RC XmlWriterWriteAttributeString(HXMLWRITER writer, const char *name, HSTRING value);
// Escaped element content; a null string or one without text writes nothing.
RC XmlWriterWriteString(HXMLWRITER writer, HSTRING text);
// A comment; a null string gives RC_INVALID_PARAMETER.
RC XmlWriterWriteComment(HXMLWRITER writer, HSTRING text);
// Ends a started document and frees the library's writer, which flushes and,
// when asked at opening, closes the I/O object; a failed write, the last
// flush or the close failing gives RC_XML_WRITE or the close's code.
// Closing twice is harmless.
RC XmlWriterClose(HXMLWRITER writer);
// Closes an opened writer, then frees it.
RC XmlWriterDestroy(HXMLWRITER writer);

#endif
