// Attribute helpers over libxml2's text reader: each reads one attribute of
// the reader's current element by exact name, reports whether it is present
// and leaves the output untouched when it is absent. Either out pointer may
// be null. Texts delivered by libxml2 are UTF-8.
#ifndef OSTRAVEL_XMLUTIL_H
#define OSTRAVEL_XMLUTIL_H

#include "kortypes.h"
#include "rc.h"
#include "strutil.h"
#include "value.h"

typedef struct _xmlTextReader *xmlTextReaderPtr;
typedef unsigned char xmlChar;

// One attribute of the reader's current element, as xmlTextReaderGetAttribute
// gives it (null when absent), without its copy: where libxml2 holds the
// value as one text, text points into the reader's tree and lives until the
// reader moves on; else (entity references, attributes a DTD declares) text
// is libxml2's copy, freed with this object.
struct XmlAttributeText {
    const xmlChar *text = nullptr;
    XmlAttributeText(xmlTextReaderPtr reader, const char *name);
    ~XmlAttributeText();
    XmlAttributeText(const XmlAttributeText &) = delete;
    XmlAttributeText &operator=(const XmlAttributeText &) = delete;
    const char *c() const { return (const char *)text; }

private:
    xmlChar *copy_ = nullptr;
};

// Calls found with the name of each attribute of the reader's current element
// that XmlAttributeText may find by that name, and gives true: a name without
// a prefix, other than "xmlns", that it is not called with is one
// XmlAttributeText does not find. Gives false,
// calling nothing, where a lookup by name may find more (a DTD declares or
// defaults attributes) or the reader stands on no element.
bool XmlReaderForEachAttributeName(xmlTextReaderPtr reader, void (*found)(void *data, const char *name), void *data);

// "unlimited" gives -1; else the leading number in automatic base (0x hex,
// leading 0 octal, else decimal), 0 when the text starts with none.
RC XmlReaderQueryAttributeInt(xmlTextReaderPtr reader, const char *name, int32 *value, bool *found);
// A new engine string (the caller's) made from the attribute's text.
RC XmlReaderQueryAttributeString(xmlTextReaderPtr reader, HSTRINGFACTORY factory, const char *name,
                                 HSTRING *value, bool *found);
// True for exactly "yes" or "true".
RC XmlReaderQueryAttributeBool(xmlTextReaderPtr reader, const char *name, bool *value, bool *found);
// "signed": 0 absent, 2 (signed) for "TRUE", "true", "YES", "yes", else 1.
RC XmlReaderQueryAttributeSigned(xmlTextReaderPtr reader, int32 *value);
// "endian": 2 big, 3 little, 4 dynamic; 0 absent or any other text.
RC XmlReaderQueryAttributeEndian(xmlTextReaderPtr reader, int32 *value);
// "display": 3 hex, 4 octal, 5 binary, 2 exponent, 1 any other text, 0 absent.
RC XmlReaderQueryAttributeDisplay(xmlTextReaderPtr reader, int32 *value);
// Six hexadecimal digits RRGGBB, each byte / 255 as a channel; a text from
// which fewer than three bytes parse is traced and reported as not found.
RC XmlReaderQueryAttributeColor(xmlTextReaderPtr reader, const char *name, RGBCOLOR *color, bool *found);
// "length" and "lengthunit": "actual" gives -2 and "remaining" -1 without
// text; another text gives the whole text as a number in automatic base (0
// when anything follows the number) and a new string (the caller's) with the
// text. bits is set when "lengthunit" is exactly "bit". found: "length" present.
RC XmlReaderQueryAttributeLength(xmlTextReaderPtr reader, HSTRINGFACTORY factory, int64 *number,
                                 HSTRING *text, bool *bits, bool *found);
// "id:N" gives N and isName false; any other text gives 0 and isName true.
RC XmlReaderQueryAttributeIdRef(xmlTextReaderPtr reader, const char *name, int32 *id, bool *isName, bool *found);
// Hexadecimal digits two per byte, other characters skipped; an odd count
// makes the first digit alone the first byte. *bytes is MemoryAlloc'ed and
// the caller's (MemoryFree); null with *length 0 for no digits.
RC XmlReaderQueryAttributeHexBytes(xmlTextReaderPtr reader, const char *name, uint8 **bytes, size_t *length,
                                   bool *found);
// A new value (the caller's) of the type: binary from hex bytes, unsigned and
// signed in automatic base, float as decimal text, string as text; absent:
// *value stays null. Another type: RC_NOT_IMPLEMENTED.
RC XmlReaderQueryAttributeValue(xmlTextReaderPtr reader, HSTRINGFACTORY factory, const char *name,
                                VALUE_TYPE type, HVALUE *value);

// True when the reader stands on a document type node whose internal subset
// declares general or parameter entities. Outside files need none, and
// expanding them has no bound (a small file can grow to gigabytes); external
// ones would read local files.
bool XmlReaderDeclaresEntities(xmlTextReaderPtr reader);

// The leading integer of text in automatic base (strtoll rules); "unlimited"
// gives -1. consumed (may be null) is true when the whole text was the number.
int64 XmlParseInteger(const char *text, bool *consumed);

#endif
