// The attribute lookup of the grammar reader against libxml2's own: every
// name a tag may be asked for gives the same text, or none, on every element
// of documents whose attributes take each form libxml2 can give them; and the
// walk of a tag's attributes names each one the lookup finds.
#include <libxml/xmlreader.h>

#include <string.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "xmlutil.h"

namespace {

struct Document {
    const char *what;
    const char *text;
};

const Document documents[] = {
    {"plain and empty values", "<r><a name='n' length='' type=\"float\"/><b/></r>"},
    {"character and predefined entities",
     "<r><a name='x&amp;y' value='&#x41;&#66;' delimiter='&lt;&gt;' encoding='&quot;&apos;'/></r>"},
    {"a general entity of the internal subset",
     "<!DOCTYPE r [<!ENTITY e 'expanded'>]><r><a name='&e;' type='e&e;e'/></r>"},
    {"attributes the internal subset defaults",
     "<!DOCTYPE r [<!ATTLIST a type CDATA 'float' length CDATA #FIXED '4'>]><r><a name='n'/><a type='integer'/></r>"},
    {"namespaced attributes beside plain ones",
     "<r xmlns:p='urn:p'><a p:name='prefixed' name='plain'/><a p:type='only prefixed'/></r>"},
    {"a namespace declaration", "<r><a xmlns='urn:d' name='n'/></r>"},
    {"whitespace and line ends in values", "<r><a name=' spaced\tout\n' length='&#10;'/></r>"},
};

const char *const names[] = {"name", "type", "length", "value", "delimiter", "encoding", "xmlns", "p:name",
                             "missing"};

std::string Describe(const xmlChar *text) { return text ? "\"" + std::string((const char *)text) + "\"" : "(none)"; }

TEST(XmlAttributeText, GivesWhatLibxml2GivesForEveryForm)
{
    for (const Document &document : documents) {
        SCOPED_TRACE(document.what);
        const std::string text = document.text;
        xmlTextReaderPtr reader = xmlReaderForMemory(text.data(), (int)text.size(), ".", nullptr, XML_PARSE_NONET);
        ASSERT_NE(nullptr, reader);
        int elements = 0, step = 0;
        while ((step = xmlTextReaderRead(reader)) == 1) {
            if (xmlTextReaderNodeType(reader) != XML_READER_TYPE_ELEMENT) continue;
            elements++;
            // The walk of the tag names every attribute a lookup finds, or
            // declines.
            std::set<std::string> walked;
            const bool walks = XmlReaderForEachAttributeName(
                reader, [](void *data, const char *name) { static_cast<std::set<std::string> *>(data)->insert(name); },
                &walked);
            for (const char *name : names) {
                SCOPED_TRACE(name);
                xmlChar *expected = xmlTextReaderGetAttribute(reader, BAD_CAST name);
                XmlAttributeText found(reader, name);
                EXPECT_EQ(Describe(expected), Describe(found.text));
                if (walks && found.text && !strchr(name, ':') && strcmp(name, "xmlns") != 0) {
                    EXPECT_EQ(1u, walked.count(name));
                }
                xmlFree(expected);
            }
        }
        EXPECT_EQ(0, step);
        EXPECT_GT(elements, 1);
        xmlFreeTextReader(reader);
    }
}

// Positioned on an attribute, the reader's lookup answers nothing; so does
// this one.
TEST(XmlAttributeText, GivesNothingWhileTheReaderStandsOnAnAttribute)
{
    const std::string text = "<r><a name='n' type='t'/></r>";
    xmlTextReaderPtr reader = xmlReaderForMemory(text.data(), (int)text.size(), ".", nullptr, XML_PARSE_NONET);
    ASSERT_NE(nullptr, reader);
    ASSERT_EQ(1, xmlTextReaderRead(reader));
    ASSERT_EQ(1, xmlTextReaderRead(reader));
    ASSERT_EQ(1, xmlTextReaderMoveToFirstAttribute(reader));
    xmlChar *expected = xmlTextReaderGetAttribute(reader, BAD_CAST "type");
    XmlAttributeText found(reader, "type");
    EXPECT_EQ(Describe(expected), Describe(found.text));
    xmlFree(expected);
    xmlFreeTextReader(reader);
}

}  // namespace
