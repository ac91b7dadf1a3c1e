// The indenting XML writer over an I/O object.
#include "koxmlwriter.h"

#include <stdarg.h>
#include <stdio.h>

#include <libxml/xmlversion.h>
#include <libxml/xmlwriter.h>

#include "sem.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/koxmlwriter";

// Two fields tell three states apart: no library writer and opened false before XmlWriterOpen, a
// library writer while open, and none with opened true after XmlWriterClose. A closed writer may
// be opened again, since XmlWriterOpen asks just for a null library writer.
struct _XMLWRITER {
    xmlOutputBufferPtr output;  // owned by the text writer once that exists
    xmlTextWriterPtr writer;
    bool opened;                // set by a successful open, never cleared
    // Set by a successful XmlWriterStartDocument and cleared once the document has been ended, so
    // an XmlWriterEndDocument followed by XmlWriterClose does not end it twice.
    bool documentStarted;
    HGIO closeOnClose;          // the borrowed output when the writer closes it
};

// Output callbacks: the I/O object is the context.
static int WriteCallback(void *context, const char *bytes, int length) {
    // An empty write succeeds with nothing taken, and a negative length cannot become a huge
    // size_t in the cast below.
    if (length <= 0) return 0;
    RC rc = GioWrite((HGIO)context, bytes, (size_t)length);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        // A negative result makes libxml2 note an error in the output buffer, which XmlWriterClose
        // looks at even when the call that led to this write seemed to succeed.
        return -1;
    }
    return length;
}

// The library's text writer of an opened writer; traced failure otherwise.
static RC OpenedWriter(HXMLWRITER writer, xmlTextWriterPtr *textWriter) {
    // The two codes tell a missing handle from one that is not open, that is, before XmlWriterOpen
    // or after XmlWriterClose.
    if (!writer) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (!writer->writer) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }
    *textWriter = writer->writer;
    return RC_SUCCESS;
}

RC XmlWriterCreate(HXMLWRITER *writer) {
    if (!writer) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    LIBXML_TEST_VERSION
    HXMLWRITER created = (HXMLWRITER)MemoryAllocZeroed(sizeof(struct _XMLWRITER));
    if (!created) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    *writer = created;
    return RC_SUCCESS;
}

// Builds the chain from text writer to buffer to WriteCallback and stores it when each step has
// worked, so a failed open leaves the handle without a library writer and the output not closed.
// The output has to stay alive until XmlWriterClose or XmlWriterDestroy, as buffered bytes may
// reach it that late.
RC XmlWriterOpen(HXMLWRITER writer, HGIO output, bool closeOutput) {
    if (!writer || !output) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (writer->writer) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }
    // No encoder: the UTF-8 bytes pass unchanged.
    // The output is closed by XmlWriterClose itself, not through a close
    // callback, whose failure the library would drop.
    xmlOutputBufferPtr buffer = xmlOutputBufferCreateIO(WriteCallback, nullptr, output, nullptr);
    if (!buffer) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "testXmlwriterFilename: Error creating the xml writer");
        return RC_XML_WRITE;
    }
    xmlTextWriterPtr textWriter = xmlNewTextWriter(buffer);
    if (!textWriter) {
        // Without a text writer the buffer is still ours.
        xmlOutputBufferClose(buffer);
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "testXmlwriterFilename: Error creating the xml writer");
        return RC_XML_WRITE;
    }
    if (xmlTextWriterSetIndent(textWriter, 1) < 0 ||
        xmlTextWriterSetIndentString(textWriter, BAD_CAST "    ") < 0) {
        // From xmlNewTextWriter on the text writer owns the buffer, so freeing it frees both;
        // closing the buffer as well would free it twice.
        xmlFreeTextWriter(textWriter);
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "testXmlwriterFilename: Error at xmlTextWriterSetIndent");
        return RC_XML_WRITE;
    }
    // Kept beside the text writer to read its error field at the close; it must not be closed
    // through this pointer.
    writer->output = buffer;
    writer->writer = textWriter;
    writer->opened = true;
    writer->closeOnClose = closeOutput ? output : nullptr;
    return RC_SUCCESS;
}

RC XmlWriterStartDocument(HXMLWRITER writer) {
    xmlTextWriterPtr textWriter = nullptr;
    RC rc = OpenedWriter(writer, &textWriter);
    if (rc != RC_SUCCESS) return rc;
    // The null version stands for libxml2's default, 1.0, and the null standalone leaves that part
    // out of the declaration.
    if (xmlTextWriterStartDocument(textWriter, nullptr, "UTF-8", nullptr) < 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "testXmlwriterFilename: Error at xmlTextWriterStartDocument");
        return RC_XML_WRITE;
    }
    writer->documentStarted = true;
    return RC_SUCCESS;
}

RC XmlWriterEndDocument(HXMLWRITER writer) {
    if (!writer) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // An unopened, closed or already ended writer is no failure here, which is why this does not
    // go through OpenedWriter.
    if (!writer->documentStarted || !writer->writer) return RC_SUCCESS;
    if (xmlTextWriterEndDocument(writer->writer) < 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "testXmlwriterFilename: Error at xmlTextWriterEndDocument");
        return RC_XML_WRITE;
    }
    // Cleared on success alone: after a failure XmlWriterClose tries the end again.
    writer->documentStarted = false;
    return RC_SUCCESS;
}

RC XmlWriterStartElement(HXMLWRITER writer, const char *name) {
    xmlTextWriterPtr textWriter = nullptr;
    RC rc = OpenedWriter(writer, &textWriter);
    if (rc != RC_SUCCESS) return rc;
    if (!name) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // libxml2 holds back the closing bracket of the start tag until content, a child or the end
    // arrives, which is what lets attributes still be added.
    if (xmlTextWriterStartElement(textWriter, BAD_CAST name) < 0) { REPORT_RC(RC_XML_WRITE); return RC_XML_WRITE; }
    return RC_SUCCESS;
}

RC XmlWriterEndElement(HXMLWRITER writer) {
    xmlTextWriterPtr textWriter = nullptr;
    RC rc = OpenedWriter(writer, &textWriter);
    if (rc != RC_SUCCESS) return rc;
    if (xmlTextWriterEndElement(textWriter) < 0) { REPORT_RC(RC_XML_WRITE); return RC_XML_WRITE; }
    return RC_SUCCESS;
}

RC XmlWriterWriteAttribute(HXMLWRITER writer, const char *name, const char *value) {
    xmlTextWriterPtr textWriter = nullptr;
    RC rc = OpenedWriter(writer, &textWriter);
    if (rc != RC_SUCCESS) return rc;
    // The other attribute forms end here too. A null value is refused, while
    // XmlWriterWriteAttributeString has turned a null string into an empty text before it calls.
    if (!name || !value) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (xmlTextWriterWriteAttribute(textWriter, BAD_CAST name, BAD_CAST value) < 0) {
        REPORT_RC(RC_XML_WRITE);
        return RC_XML_WRITE;
    }
    return RC_SUCCESS;
}

RC XmlWriterWriteAttributeBool(HXMLWRITER writer, const char *name, bool value) {
    RC rc = XmlWriterWriteAttribute(writer, name, value ? "yes" : "no");
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC XmlWriterWriteAttributeInt(HXMLWRITER writer, const char *name, int32 value) {
    RC rc = XmlWriterWriteAttributeFormat(writer, name, "%d", (int)value);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC XmlWriterWriteAttributeLongLong(HXMLWRITER writer, const char *name, int64 value) {
    RC rc = XmlWriterWriteAttributeFormat(writer, name, "%lld", (long long)value);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC XmlWriterWriteAttributeFormat(HXMLWRITER writer, const char *name, const char *format, ...) {
    if (!format) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Ordinary values fit the stack buffer; a longer one gets a block of its
    // own rather than being cut.
    char buffer[1024];
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf returns the length of the full text without its terminator, even when it had to
    // cut. 1023 characters therefore still fit the 1024 bytes, while 1024 characters take a block
    // of 1025 below.
    int needed = vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    if (needed < 0) { REPORT_RC(RC_INVALID_FORMAT); return RC_INVALID_FORMAT; }
    if ((size_t)needed < sizeof buffer) {
        RC rc = XmlWriterWriteAttribute(writer, name, buffer);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        return rc;
    }
    char *value = (char *)MemoryAlloc((size_t)needed + 1);
    if (!value) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    // The first pass used up the argument list, so it is started again for the second.
    va_start(arguments, format);
    vsnprintf(value, (size_t)needed + 1, format, arguments);
    va_end(arguments);
    RC rc = XmlWriterWriteAttribute(writer, name, value);
    MemoryFree(value);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// The UTF-8 text of a string; "" for a null string or one without text.
static RC Utf8Text(HSTRING string, const char **text) {
    *text = "";
    if (!string) return RC_SUCCESS;
    const char *utf8 = nullptr;
    RC rc = StringQueryUTF8String(string, &utf8);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // The text is borrowed: the callers here use it at once and do not free it.
    if (utf8) *text = utf8;
    return RC_SUCCESS;
}

RC XmlWriterWriteAttributeString(HXMLWRITER writer, const char *name, HSTRING value) {
    const char *text = nullptr;
    RC rc = Utf8Text(value, &text);
    if (rc == RC_SUCCESS) rc = XmlWriterWriteAttribute(writer, name, text);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC XmlWriterWriteString(HXMLWRITER writer, HSTRING text) {
    xmlTextWriterPtr textWriter = nullptr;
    RC rc = OpenedWriter(writer, &textWriter);
    if (rc != RC_SUCCESS) return rc;
    const char *utf8 = nullptr;
    rc = Utf8Text(text, &utf8);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (xmlTextWriterWriteString(textWriter, BAD_CAST utf8) < 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "testXmlwriterFilename: Error at xmlTextWriterWriteString");
        return RC_XML_WRITE;
    }
    return RC_SUCCESS;
}

RC XmlWriterWriteComment(HXMLWRITER writer, HSTRING text) {
    xmlTextWriterPtr textWriter = nullptr;
    RC rc = OpenedWriter(writer, &textWriter);
    if (rc != RC_SUCCESS) return rc;
    if (!text) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    const char *utf8 = nullptr;
    rc = Utf8Text(text, &utf8);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (xmlTextWriterWriteComment(textWriter, BAD_CAST utf8) < 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "testXmlwriterFilename: Error at xmlTextWriterWriteComment");
        return RC_XML_WRITE;
    }
    return RC_SUCCESS;
}

RC XmlWriterClose(HXMLWRITER writer) {
    if (!writer) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Makes a second close, and the one in XmlWriterDestroy after an explicit close, a success
    // that touches nothing.
    if (!writer->writer) return RC_SUCCESS;
    if (writer->documentStarted) {
        if (xmlTextWriterEndDocument(writer->writer) < 0) {
            // The library writer stays, so the caller may try again.
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "testXmlwriterFilename: Error at xmlTextWriterEndDocument");
            return RC_XML_WRITE;
        }
        writer->documentStarted = false;
    }
    // Every failed write, the last flush and the output's close reach the
    // caller: a save onto a full disk must not look complete.
    RC rc = RC_SUCCESS;
    // The error field also remembers a write that failed earlier, which the flush need not report
    // again. Both are read before the free below, which takes the buffer with it.
    if (xmlTextWriterFlush(writer->writer) < 0 || writer->output->error != 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "testXmlwriterFilename: Error at xmlTextWriterFlush");
        rc = RC_XML_WRITE;
    }
    xmlFreeTextWriter(writer->writer);
    writer->writer = nullptr;
    writer->output = nullptr;
    // Runs after the free, because freeing the text writer may still push bytes to the output. A
    // failed write does not skip it, so the output is closed in that case too.
    if (writer->closeOnClose) {
        RC closed = GioClose(writer->closeOnClose);
        writer->closeOnClose = nullptr;
        if (closed != RC_SUCCESS) {
            REPORT_RC(closed);
            // The first failure wins: a close error is reported but does not replace the write
            // error.
            if (rc == RC_SUCCESS) rc = closed;
        }
    }
    return rc;
}

RC XmlWriterDestroy(HXMLWRITER writer) {
    if (!writer) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = RC_SUCCESS;
    if (writer->opened) {
        rc = XmlWriterClose(writer);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
    // A failed close is returned, but the writer is freed all the same: the
    // caller destroys a writer once and could not try again.
    if (writer->writer) xmlFreeTextWriter(writer->writer);
    MemoryFree(writer);
    return rc;
}
