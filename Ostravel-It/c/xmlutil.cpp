#include "xmlutil.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <libxml/hash.h>
#include <libxml/xmlreader.h>

#include "sem.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/xmlutil";

// libxml2 sets up its globals on first use, which is not safe when two
// threads (a mapping reading a referenced grammar, the window reading
// another) use it first at once: it is set up here, before main starts
// any thread; the readers use this module, so it is linked wherever XML is read.
[[maybe_unused]] static const bool xmlLibraryReady = (xmlInitParser(), true);

// The current element where its attributes are all on its tag, as the
// parser gave them: null where a DTD may declare or default some (only
// libxml2's lookup by name finds those), or the reader stands elsewhere.
static xmlNodePtr TagOnly(xmlTextReaderPtr reader)
{
    xmlNodePtr node = reader ? xmlTextReaderCurrentNode(reader) : nullptr;
    if (!node || node->type != XML_ELEMENT_NODE || (node->doc && node->doc->intSubset)) return nullptr;
    return node;
}

XmlAttributeText::XmlAttributeText(xmlTextReaderPtr reader, const char *name)
{
    // The text reader's own lookup splits the name at a prefix and copies the
    // value; the grammar reader asks for many attributes a tag may have, so
    // the common case walks the tag's few attributes. Whatever else
    // xmlGetNoNsProp would do (a prefixed name, the default namespace,
    // attributes a DTD declares or defaults, values holding entity
    // references) is left to libxml2.
    xmlNodePtr node = TagOnly(reader);
    if (node) {
        for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next) {
            if (attribute->ns || !xmlStrEqual(attribute->name, BAD_CAST name)) continue;
            xmlNodePtr value = attribute->children;
            if (!value)
                text = BAD_CAST "";
            else if (!value->next && (value->type == XML_TEXT_NODE || value->type == XML_CDATA_SECTION_NODE))
                text = value->content;
            else
                text = copy_ = xmlTextReaderGetAttribute(reader, BAD_CAST name);
            return;
        }
        // A tag's own attribute never has a prefixed name, nor is it the
        // default namespace's declaration.
        if (!strchr(name, ':') && strcmp(name, "xmlns") != 0) return;
    }
    if (reader) text = copy_ = xmlTextReaderGetAttribute(reader, BAD_CAST name);
}

bool XmlReaderForEachAttributeName(xmlTextReaderPtr reader, void (*found)(void *data, const char *name), void *data)
{
    xmlNodePtr node = TagOnly(reader);
    if (!node) return false;
    for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next)
        if (!attribute->ns) found(data, (const char *)attribute->name);
    return true;
}

XmlAttributeText::~XmlAttributeText() { xmlFree(copy_); }

namespace {
using AttributeText = XmlAttributeText;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

int64 XmlParseInteger(const char *text, bool *consumed)
{
    if (consumed) *consumed = false;
    if (!text) return 0;
    if (strcmp(text, "unlimited") == 0) {
        if (consumed) *consumed = true;
        return -1;
    }
    char *end = nullptr;
    errno = 0;
    long long number = strtoll(text, &end, 0);
    if (end == text) return 0;
    if (consumed) *consumed = *end == '\0';
    return (int64)number;
}

RC XmlReaderQueryAttributeInt(xmlTextReaderPtr reader, const char *name, int32 *value, bool *found)
{
    AttributeText text(reader, name);
    if (found) *found = text.text != nullptr;
    if (text.text && value) {
        int64 number = XmlParseInteger(text.c(), nullptr);
        // Out-of-range texts saturate instead of wrapping into a different id.
        if (number > INT32_MAX) number = INT32_MAX;
        if (number < INT32_MIN) number = INT32_MIN;
        *value = (int32)number;
    }
    return RC_SUCCESS;
}

RC XmlReaderQueryAttributeString(xmlTextReaderPtr reader, HSTRINGFACTORY factory, const char *name,
                                 HSTRING *value, bool *found)
{
    AttributeText text(reader, name);
    if (found) *found = text.text != nullptr;
    if (!text.text || !value) return RC_SUCCESS;
    HSTRING string = nullptr;
    RC rc = StringCreateFromUtf8String(&string, factory, text.c());
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *value = string;
    return RC_SUCCESS;
}

RC XmlReaderQueryAttributeBool(xmlTextReaderPtr reader, const char *name, bool *value, bool *found)
{
    AttributeText text(reader, name);
    if (found) *found = text.text != nullptr;
    if (text.text && value) *value = strcmp(text.c(), "yes") == 0 || strcmp(text.c(), "true") == 0;
    return RC_SUCCESS;
}

RC XmlReaderQueryAttributeSigned(xmlTextReaderPtr reader, int32 *value)
{
    AttributeText text(reader, "signed");
    if (!value) return RC_SUCCESS;
    if (!text.text)
        *value = 0;
    else
        *value = StringToBool(text.c()) ? 2 : 1;
    return RC_SUCCESS;
}

RC XmlReaderQueryAttributeEndian(xmlTextReaderPtr reader, int32 *value)
{
    AttributeText text(reader, "endian");
    if (!value) return RC_SUCCESS;
    *value = 0;
    if (!text.text) return RC_SUCCESS;
    if (strcmp(text.c(), "big") == 0) *value = 2;
    else if (strcmp(text.c(), "little") == 0) *value = 3;
    else if (strcmp(text.c(), "dynamic") == 0) *value = 4;
    return RC_SUCCESS;
}

RC XmlReaderQueryAttributeDisplay(xmlTextReaderPtr reader, int32 *value)
{
    AttributeText text(reader, "display");
    if (!value) return RC_SUCCESS;
    if (!text.text) *value = 0;
    else if (strcmp(text.c(), "hex") == 0) *value = 3;
    else if (strcmp(text.c(), "octal") == 0) *value = 4;
    else if (strcmp(text.c(), "binary") == 0) *value = 5;
    else if (strcmp(text.c(), "exponent") == 0) *value = 2;
    else *value = 1;
    return RC_SUCCESS;
}

RC XmlReaderQueryAttributeColor(xmlTextReaderPtr reader, const char *name, RGBCOLOR *color, bool *found)
{
    AttributeText text(reader, name);
    if (found) *found = false;
    if (!text.text) return RC_SUCCESS;
    int channels[3];
    int parsed = 0;
    const char *p = text.c();
    for (; parsed < 3; parsed++, p += 2) {
        int high = HexDigit(p[0]);
        int low = high < 0 ? -1 : HexDigit(p[1]);
        if (high < 0 || low < 0) break;
        channels[parsed] = high * 16 + low;
    }
    if (parsed < 3) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Can't convert '%s' to an RGB color", text.c());
        return RC_SUCCESS;
    }
    if (color) {
        color->red = (float)channels[0] / 255.0f;
        color->green = (float)channels[1] / 255.0f;
        color->blue = (float)channels[2] / 255.0f;
    }
    if (found) *found = true;
    return RC_SUCCESS;
}

RC XmlReaderQueryAttributeLength(xmlTextReaderPtr reader, HSTRINGFACTORY factory, int64 *number,
                                 HSTRING *text, bool *bits, bool *found)
{
    AttributeText length(reader, "length");
    if (found) *found = length.text != nullptr;
    if (length.text) {
        if (strcmp(length.c(), "actual") == 0) {
            if (number) *number = -2;
        } else if (strcmp(length.c(), "remaining") == 0) {
            if (number) *number = -1;
        } else {
            if (number) {
                bool whole = false;
                int64 parsed = XmlParseInteger(length.c(), &whole);
                *number = whole ? parsed : 0;
            }
            if (text) {
                HSTRING string = nullptr;
                RC rc = StringCreateFromUtf8String(&string, factory, length.c());
                if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
                *text = string;
            }
        }
    }
    if (bits) {
        AttributeText unit(reader, "lengthunit");
        *bits = unit.text && strcmp(unit.c(), "bit") == 0;
    }
    return RC_SUCCESS;
}

RC XmlReaderQueryAttributeIdRef(xmlTextReaderPtr reader, const char *name, int32 *id, bool *isName, bool *found)
{
    AttributeText text(reader, name);
    if (found) *found = text.text != nullptr;
    if (!text.text) return RC_SUCCESS;
    bool idForm = strncmp(text.c(), "id:", 3) == 0;
    if (id) *id = idForm ? (int32)strtol(text.c() + 3, nullptr, 10) : 0;
    if (isName) *isName = !idForm;
    return RC_SUCCESS;
}

RC XmlReaderQueryAttributeHexBytes(xmlTextReaderPtr reader, const char *name, uint8 **bytes, size_t *length,
                                   bool *found)
{
    AttributeText text(reader, name);
    if (found) *found = text.text != nullptr;
    if (!text.text || !bytes || !length) return RC_SUCCESS;
    size_t digits = 0;
    for (const char *p = text.c(); *p; p++)
        if (HexDigit(*p) >= 0) digits++;
    *bytes = nullptr;
    *length = 0;
    if (digits == 0) return RC_SUCCESS;
    size_t count = (digits + 1) / 2;
    uint8 *buffer = (uint8 *)MemoryAllocZeroed(count);
    if (!buffer) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    // With an odd count the first digit stands alone: start as if a 0 preceded it.
    size_t nibble = digits % 2;
    for (const char *p = text.c(); *p; p++) {
        int digit = HexDigit(*p);
        if (digit < 0) continue;
        buffer[nibble / 2] = (uint8)(buffer[nibble / 2] | (nibble % 2 ? digit : digit << 4));
        nibble++;
    }
    *bytes = buffer;
    *length = count;
    return RC_SUCCESS;
}

// A negative number as strtoll reads it; any other as the bits strtoull
// reads, so that a number's unsigned form (a hexadecimal fixed value, a
// value saved under another signedness) gives back its bits instead of the
// largest signed number.
static int64 SignedFromText(const char *text)
{
    const char *p = text;
    while (isspace((unsigned char)*p)) p++;
    return *p == '-' ? (int64)strtoll(text, nullptr, 0) : (int64)strtoull(text, nullptr, 0);
}

RC XmlReaderQueryAttributeValue(xmlTextReaderPtr reader, HSTRINGFACTORY factory, const char *name,
                                VALUE_TYPE type, HVALUE *value)
{
    if (!value) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    AttributeText text(reader, name);
    if (!text.text) return RC_SUCCESS;
    if (type != VALUE_BINARY && type != VALUE_NUMBER_UNSIGNED && type != VALUE_NUMBER_SIGNED &&
        type != VALUE_NUMBER_FLOAT && type != VALUE_STRING) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Not implemented for value type '%d'", (int)type);
        REPORT_RC(RC_NOT_IMPLEMENTED);
        return RC_NOT_IMPLEMENTED;
    }
    HVALUE made = nullptr;
    RC rc = ValueCreate(&made);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    switch (type) {
    case VALUE_BINARY: {
        uint8 *bytes = nullptr;
        size_t length = 0;
        rc = XmlReaderQueryAttributeHexBytes(reader, name, &bytes, &length, nullptr);
        if (rc == RC_SUCCESS) rc = ValueSetBinary(made, bytes, (uint64)length * 8, 0);
        MemoryFree(bytes);
        break;
    }
    case VALUE_NUMBER_UNSIGNED:
        rc = ValueSetNumberUnsigned(made, (uint64)strtoull(text.c(), nullptr, 0));
        break;
    case VALUE_NUMBER_SIGNED:
        rc = ValueSetNumberSigned(made, SignedFromText(text.c()));
        break;
    case VALUE_NUMBER_FLOAT:
        rc = ValueSetNumberFloat(made, StringToDouble(text.c(), nullptr));
        break;
    default: {
        HSTRING string = nullptr;
        rc = StringCreateFromUtf8String(&string, factory, text.c());
        if (rc == RC_SUCCESS) {
            rc = ValueSetStringRef(made, string);
            if (rc != RC_SUCCESS) StringDestroy(string);
        }
        break;
    }
    }
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (ValueDestroy(made) != RC_SUCCESS) REPORT_DESTROY("value", "ValueDestroy");
        return rc;
    }
    *value = made;
    return RC_SUCCESS;
}

bool XmlReaderDeclaresEntities(xmlTextReaderPtr reader)
{
    xmlNodePtr node = reader ? xmlTextReaderCurrentNode(reader) : nullptr;
    if (!node || node->type != XML_DTD_NODE) return false;
    xmlDtdPtr dtd = (xmlDtdPtr)node;
    return (dtd->entities && xmlHashSize((xmlHashTablePtr)dtd->entities) > 0) ||
           (dtd->pentities && xmlHashSize((xmlHashTablePtr)dtd->pentities) > 0);
}
