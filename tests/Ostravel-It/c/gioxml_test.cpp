/*
 * Lets libxml2 pull a document out of a memory gio through the two callbacks, then calls them
 * directly on a gio that was never opened.
 */
#include <string.h>

#include <libxml/xmlreader.h>

#include <gtest/gtest.h>

#include "giomem.h"
#include "gioxml.h"

namespace {

TEST(GioXml, TextReaderReadsThroughAGio)
{
    const char text[] = "<root a=\"1\"><child>text</child></root>";
    HGIO gio = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
    ASSERT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_READ, nullptr));
    ASSERT_EQ(RC_SUCCESS, GioAppendMemoryData(gio, text, strlen(text)));
    xmlTextReaderPtr reader =
        xmlReaderForIO(GioXmlInputReadCallback, GioXmlInputCloseCallback, gio, ".", nullptr, XML_PARSE_NONET);
    ASSERT_NE(nullptr, reader);
    std::string names;
    int rc;
    while ((rc = xmlTextReaderRead(reader)) == 1)
        if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT)
            names += (const char *)xmlTextReaderConstName(reader) + std::string(" ");
    // xmlTextReaderRead returns 1 for each node, 0 at the end and -1 on an error, so 0 shows that
    // the whole document was parsed.
    EXPECT_EQ(0, rc);
    EXPECT_EQ("root child ", names);
    xmlFreeTextReader(reader);
    // Freeing the reader does not free the gio, which remains the test's to destroy.
    GioDestroy(gio);

    // A failed read looks like the end of the input.
    ASSERT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
    char buffer[4];
    EXPECT_EQ(0, GioXmlInputReadCallback(gio, buffer, 4));  // not readable
    EXPECT_EQ(0, GioXmlInputCloseCallback(gio));
    GioDestroy(gio);
}

}  // namespace
