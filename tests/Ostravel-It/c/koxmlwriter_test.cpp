/*
 * Tests the XML writer by the bytes it sends to an I/O object and by the codes its calls return.
 * Text goes from the writer through a GIO handle into a memory array, or into callback tables that
 * record or refuse the bytes. The calls follow one order: create, open on an output that is
 * already open, start the document, write elements, end, destroy. The output outlives the writer,
 * so the tests destroy the writer first and the GIO handle after it. Documents from the memory
 * output are also given to xmllint, which must be on the path.
 */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "giomem.h"
#include "koxmlwriter.h"

namespace {

// A memory I/O object open for writing, and what it received.
struct MemoryOutput {
    HGIO gio = nullptr;
    MemoryOutput()
    {
        // These checks are EXPECT because gtest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
        EXPECT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_WRITE, nullptr));
    }
    ~MemoryOutput() { EXPECT_EQ(RC_SUCCESS, GioDestroy(gio)); }
    // Copies the bytes received so far, so a later write does not change the returned string. The
    // array stays with the GIO object and is not freed here.
    std::string Text() const
    {
        DYNAMIC_ARRAY *bytes = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioQueryMemoryArray(gio, &bytes));
        return std::string((const char *)bytes->data, bytes->count);
    }
};

// The caller owns the returned handle and must pass it to StringDestroy. The text must be
// zero-terminated, as no length is passed.
HSTRING Utf8(const char *text)
{
    HSTRING string = nullptr;
    EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&string, nullptr, text));
    return string;
}

// True when xmllint accepts the document.
bool XmllintAccepts(const std::string &document)
{
    const char *tmp = getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/xmlwriterXXXXXX";
    // mkstemp replaces the six X characters in place, so it needs the string's own writable
    // buffer; afterwards path names the real file.
    int fd = mkstemp(&path[0]);
    EXPECT_GE(fd, 0);
    EXPECT_EQ((ssize_t)document.size(), write(fd, document.data(), document.size()));
    close(fd);
    // Status 0 means well-formed. Without xmllint the shell returns 127, so the test fails rather
    // than being skipped. The file is removed only after this call, because xmllint opens it by
    // name.
    int status = system(("xmllint --noout " + path + " 2>&1").c_str());
    unlink(path.c_str());
    return status == 0;
}

TEST(XmlWriter, WritesAnIndentedUtf8DocumentWithEveryAttributeForm)
{
    MemoryOutput output;
    HXMLWRITER writer = nullptr;
    ASSERT_EQ(RC_SUCCESS, XmlWriterCreate(&writer));
    ASSERT_EQ(RC_SUCCESS, XmlWriterOpen(writer, output.gio, false));
    // The literal is split before the e because a hex escape takes in the hex digits that follow,
    // so the e would become part of it. C3 BC and C3 9F are the UTF-8 bytes of ü and ß.
    HSTRING umlauts = Utf8("Gr\xc3\xbc\xc3\x9f" "e <&>");
    HSTRING empty = nullptr;
    ASSERT_EQ(RC_SUCCESS, StringCreate(&empty, nullptr));
    HSTRING note = Utf8("a note");

    ASSERT_EQ(RC_SUCCESS, XmlWriterStartDocument(writer));
    ASSERT_EQ(RC_SUCCESS, XmlWriterStartElement(writer, "rero"));
    EXPECT_EQ(RC_SUCCESS, XmlWriterWriteAttribute(writer, "plain", "a<b&\"c"));
    EXPECT_EQ(RC_SUCCESS, XmlWriterWriteAttributeBool(writer, "yes", true));
    EXPECT_EQ(RC_SUCCESS, XmlWriterWriteAttributeBool(writer, "no", false));
    EXPECT_EQ(RC_SUCCESS, XmlWriterWriteAttributeInt(writer, "int", -5));
    // This is 2 to the power 40, so a value cut to 32 bits would come out as 0.
    EXPECT_EQ(RC_SUCCESS, XmlWriterWriteAttributeLongLong(writer, "long", 1099511627776LL));
    EXPECT_EQ(RC_SUCCESS, XmlWriterWriteAttributeFormat(writer, "format", "%s-%d", "id", 7));
    EXPECT_EQ(RC_SUCCESS, XmlWriterWriteAttributeString(writer, "string", umlauts));
    EXPECT_EQ(RC_SUCCESS, XmlWriterWriteAttributeString(writer, "empty", empty));
    // A null handle is accepted and gives the same empty value as the empty string above.
    EXPECT_EQ(RC_SUCCESS, XmlWriterWriteAttributeString(writer, "none", nullptr));
    // Starting a child ends the attribute list of rero, so its attributes have to come before this
    // call.
    ASSERT_EQ(RC_SUCCESS, XmlWriterStartElement(writer, "grammar"));
    ASSERT_EQ(RC_SUCCESS, XmlWriterWriteComment(writer, note));
    ASSERT_EQ(RC_SUCCESS, XmlWriterStartElement(writer, "structure"));
    ASSERT_EQ(RC_SUCCESS, XmlWriterStartElement(writer, "description"));
    ASSERT_EQ(RC_SUCCESS, XmlWriterWriteString(writer, umlauts));
    ASSERT_EQ(RC_SUCCESS, XmlWriterEndElement(writer));
    ASSERT_EQ(RC_SUCCESS, XmlWriterStartElement(writer, "number"));
    // A null string adds no text but still counts as content: the element gets separate start and
    // end tags, not the short form that e gets in the closing test.
    ASSERT_EQ(RC_SUCCESS, XmlWriterWriteString(writer, nullptr));
    ASSERT_EQ(RC_SUCCESS, XmlWriterEndElement(writer));
    ASSERT_EQ(RC_SUCCESS, XmlWriterEndDocument(writer));  // closes the open elements
    ASSERT_EQ(RC_SUCCESS, XmlWriterDestroy(writer));

    // Each level is indented by four blanks. An element that holds text stays on one line, since
    // added blanks would become part of its content.
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<rero plain=\"a&lt;b&amp;&quot;c\" yes=\"yes\" no=\"no\" int=\"-5\" long=\"1099511627776\" "
        "format=\"id-7\" string=\"Gr\xc3\xbc\xc3\x9f" "e &lt;&amp;&gt;\" empty=\"\" none=\"\">\n"
        "    <grammar>\n"
        "        <!--a note-->\n"
        "        <structure>\n"
        "            <description>Gr\xc3\xbc\xc3\x9f" "e &lt;&amp;&gt;</description>\n"
        "            <number></number>\n"
        "        </structure>\n"
        "    </grammar>\n"
        "</rero>\n";
    EXPECT_EQ(expected, output.Text());
    EXPECT_TRUE(XmllintAccepts(output.Text()));

    // the I/O object was not closed: its owner writes on
    EXPECT_EQ(RC_SUCCESS, GioWriteString(output.gio, "<!-- after -->"));
    StringDestroy(umlauts);
    StringDestroy(empty);
    StringDestroy(note);
}

TEST(XmlWriter, LongFormattedAttributesAreWrittenWhole)
{
    MemoryOutput output;
    HXMLWRITER writer = nullptr;
    ASSERT_EQ(RC_SUCCESS, XmlWriterCreate(&writer));
    ASSERT_EQ(RC_SUCCESS, XmlWriterOpen(writer, output.gio, false));
    ASSERT_EQ(RC_SUCCESS, XmlWriterStartDocument(writer));
    ASSERT_EQ(RC_SUCCESS, XmlWriterStartElement(writer, "e"));
    std::string value(1500, 'x');
    ASSERT_EQ(RC_SUCCESS, XmlWriterWriteAttributeFormat(writer, "v", "%s", value.c_str()));
    ASSERT_EQ(RC_SUCCESS, XmlWriterDestroy(writer));  // ends the document itself
    // The closing quote is part of the search, so a value cut short would not be found.
    EXPECT_NE(std::string::npos, output.Text().find("v=\"" + value + "\""));
    EXPECT_TRUE(XmllintAccepts(output.Text()));
}

// An I/O object that records its bytes and its closing.
struct Recording {
    std::string bytes;
    int closes = 0;
};
// RecordingCreate gets no argument that says which object to use, so the test leaves the address
// here. It must be set before GioCreate.
Recording *recording = nullptr;

RC RecordingCreate(void **handle)
{
    *handle = recording;
    return RC_SUCCESS;
}
// Frees nothing, because the Recording is a local variable of the test.
RC RecordingDestroy(void *)
{
    return RC_SUCCESS;
}
RC RecordingOpen(void *, GIO_OPEN_FLAGS, HSTRING)
{
    return RC_SUCCESS;
}
RC RecordingClose(void *handle)
{
    ((Recording *)handle)->closes++;
    return RC_SUCCESS;
}
// Appending makes the result independent of how the writer splits its output into writes.
RC RecordingWrite(void *handle, const void *data, size_t length)
{
    ((Recording *)handle)->bytes.append((const char *)data, length);
    return RC_SUCCESS;
}

TEST(XmlWriter, ClosingIsIdempotentAndClosesTheOutputOnlyWhenAsked)
{
    // Entries are matched by position, so the null ones must stay to keep the later functions in
    // their slots.
    static const GIO_FUNCTIONS table = {RecordingCreate, RecordingDestroy, RecordingOpen, nullptr, RecordingClose,
                                        nullptr,         RecordingWrite,   nullptr,       nullptr, nullptr};
    for (bool closeOutput : {false, true}) {
        SCOPED_TRACE(closeOutput);
        Recording record;
        recording = &record;
        HGIO gio = nullptr;
        ASSERT_EQ(RC_SUCCESS, GioCreate(&gio, &table));
        ASSERT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_WRITE, nullptr));
        HXMLWRITER writer = nullptr;
        ASSERT_EQ(RC_SUCCESS, XmlWriterCreate(&writer));
        ASSERT_EQ(RC_SUCCESS, XmlWriterOpen(writer, gio, closeOutput));
        EXPECT_EQ(RC_SUCCESS, XmlWriterEndDocument(writer));  // none started: nothing
        ASSERT_EQ(RC_SUCCESS, XmlWriterStartDocument(writer));
        ASSERT_EQ(RC_SUCCESS, XmlWriterStartElement(writer, "e"));
        ASSERT_EQ(RC_SUCCESS, XmlWriterEndDocument(writer));
        EXPECT_EQ(RC_SUCCESS, XmlWriterClose(writer));
        // With closeOutput true, this second call must not close the output again: the count
        // checked below stays 1.
        EXPECT_EQ(RC_SUCCESS, XmlWriterClose(writer));
        EXPECT_EQ(RC_INVALID_CONTEXT, XmlWriterStartElement(writer, "late"));
        EXPECT_EQ(RC_SUCCESS, XmlWriterDestroy(writer));
        EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<e/>\n", record.bytes);
        // Read before GioDestroy, so that only closing done by the writer can be counted.
        EXPECT_EQ(closeOutput ? 1 : 0, record.closes);
        EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
    }

    HXMLWRITER unopened = nullptr;
    ASSERT_EQ(RC_SUCCESS, XmlWriterCreate(&unopened));
    EXPECT_EQ(RC_INVALID_CONTEXT, XmlWriterStartDocument(unopened));
    EXPECT_EQ(RC_SUCCESS, XmlWriterClose(unopened));
    EXPECT_EQ(RC_SUCCESS, XmlWriterDestroy(unopened));
    EXPECT_EQ(RC_INVALID_PARAMETER, XmlWriterOpen(nullptr, nullptr, false));
}

// An I/O object whose writes fail.
RC FailingCreate(void **handle)
{
    *handle = nullptr;
    return RC_SUCCESS;
}
// Fills both the destroy and the close slot, which take the same signature.
RC Nothing(void *)
{
    return RC_SUCCESS;
}
RC FailingOpen(void *, GIO_OPEN_FLAGS, HSTRING)
{
    return RC_SUCCESS;
}
RC FailingWrite(void *, const void *, size_t)
{
    return RC_FILE_WRITE;
}

TEST(XmlWriter, AFailingOutputFailsTheWriterWhichStillFreesEverything)
{
    static const GIO_FUNCTIONS failing = {FailingCreate, Nothing,  FailingOpen, nullptr, Nothing,
                                          nullptr,       FailingWrite, nullptr, nullptr, nullptr};
    HGIO gio = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreate(&gio, &failing));
    ASSERT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_WRITE, nullptr));
    HXMLWRITER writer = nullptr;
    ASSERT_EQ(RC_SUCCESS, XmlWriterCreate(&writer));
    ASSERT_EQ(RC_SUCCESS, XmlWriterOpen(writer, gio, false));
    // the library buffers: the failure shows when the document is flushed
    RC rc = XmlWriterStartDocument(writer);
    // Stops at the first failure, so the check holds whichever call first reaches the output. The
    // writer reports its own RC_XML_WRITE, not the callback's RC_FILE_WRITE.
    if (rc == RC_SUCCESS) rc = XmlWriterStartElement(writer, "e");
    if (rc == RC_SUCCESS) rc = XmlWriterEndDocument(writer);
    EXPECT_EQ(RC_XML_WRITE, rc);
    EXPECT_EQ(RC_XML_WRITE, XmlWriterDestroy(writer));
    EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
}

} // namespace
