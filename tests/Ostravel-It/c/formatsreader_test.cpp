/*
 * Exercises the format catalogue reader through its C interface: catalogues are read from a file,
 * from memory or from a gio, or put together by hand, and then searched by name, extension, UTI
 * and grammar link. Lookup keys are made with Str, and a found record is recognised by its first
 * long name or by its address. A catalogue that was handed out is released with FormatsDestroy,
 * after which no record found in it may be used.
 */
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "formatsreader.h"
#include "giomem.h"
#include "logrecorder.h"

namespace {

// Holds one string for a scope and converts to HSTRING, so it can be passed straight to the calls
// under test. Pass it by reference: a copy would release the same string a second time.
struct Str {
    HSTRING s = nullptr;
    explicit Str(const char *text) { EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&s, nullptr, text)); }
    ~Str() { StringDestroy(s); }
    operator HSTRING() const { return s; }
};

std::string Text(HSTRING string)
{
    return string ? StringGetUTF8String(string) : "<none>";
}

// Identifies a record by the long name at index 0. The bitmap record has two names, so a search
// for its second one still gives "Windows Bitmap" here.
std::string LongName(FORMAT_RECORD *record)
{
    FORMAT_NAME *name = nullptr;
    HSTRING text = nullptr;
    EXPECT_EQ(RC_SUCCESS, FormatQueryNameByIndex(record, 0, &name));
    EXPECT_EQ(RC_SUCCESS, FormatNameQueryLongName(name, &text));
    return Text(text);
}

// The length travels beside the pointer, so the empty document arrives as 0 bytes and not as a
// missing argument.
RC ReadMemory(const std::string &xml, HFORMATSREADER *out, HLOG log = nullptr)
{
    return FormatsReadFromMemory(out, xml.data(), (int)xml.size(), nullptr, nullptr, log);
}

}  // namespace

TEST(FormatsReader, ReadsTheSampleCatalogueAndFindsFormatsByNameExtensionUtiAndUrl)
{
    HFORMATSREADER formats = nullptr;
    ASSERT_EQ(RC_SUCCESS, FormatsReadFromFile(&formats, BYTELOUPE_TEST_DATA "/formats.xml", nullptr, nullptr, nullptr));
    int count = 0;
    ASSERT_EQ(RC_SUCCESS, FormatsQueryFormatCount(formats, &count));
    ASSERT_EQ(3, count);

    struct Case {
        const char *key;
        // The lookups share one signature, which lets a single table drive them all.
        RC (*query)(HFORMATSREADER, HSTRING, FORMAT_RECORD **);
        const char *longName;  // null: no record
    };
    // Extensions are compared with their case: "png" finds a record and "PNG" does not, while
    // "PNG" given as a name does. Names must match as a whole, so "Bitmap" does not find "Windows
    // Bitmap".
    const Case cases[] = {
        {"png", FormatsQueryFormatByExtension, "Portable Network Graphics"},
        {"apng", FormatsQueryFormatByExtension, "Portable Network Graphics"},
        {"dib", FormatsQueryFormatByExtension, "Windows Bitmap"},
        {"docx", FormatsQueryFormatByExtension, "ZIP archive"},
        {"PNG", FormatsQueryFormatByExtension, nullptr},
        {"tiff", FormatsQueryFormatByExtension, nullptr},
        {"PNG", FormatsQueryFormatByName, "Portable Network Graphics"},
        {"Device Independent Bitmap", FormatsQueryFormatByName, "Windows Bitmap"},
        {"DIB", FormatsQueryFormatByName, "Windows Bitmap"},
        {"Bitmap", FormatsQueryFormatByName, nullptr},
        {"public.zip-archive", FormatsQueryFormatByUTI, "ZIP archive"},
        {"https://example.org/grammars/bmp.grammar", FormatsQueryFormatByGrammarURL, "Windows Bitmap"},
        // A grammar link inside an unknown element still belongs to its format.
        {"https://example.org/grammars/zip.grammar", FormatsQueryFormatByGrammarURL, "ZIP archive"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        Str key(c.key);
        // Starts at a value that is neither null nor a real record, so a lookup that finds nothing
        // passes only if it really stores null.
        FORMAT_RECORD *record = (FORMAT_RECORD *)1;
        ASSERT_EQ(RC_SUCCESS, c.query(formats, key, &record));
        // A key without a match is a success with a null record, not an error code.
        if (!c.longName) {
            EXPECT_EQ(nullptr, record);
        } else {
            ASSERT_NE(nullptr, record);
            EXPECT_EQ(c.longName, LongName(record));
        }
    }

    FORMAT_RECORD *bmp = nullptr;
    // Indexes count from 0, so this is the second of the three formats.
    ASSERT_EQ(RC_SUCCESS, FormatsQueryFormatByIndex(formats, 1, &bmp));
    int names = 0, grammars = 0;
    EXPECT_EQ(RC_SUCCESS, FormatQueryNameCount(bmp, &names));
    EXPECT_EQ(RC_SUCCESS, FormatQueryGrammarCount(bmp, &grammars));
    EXPECT_EQ(2, names);
    EXPECT_EQ(1, grammars);
    FORMAT_GRAMMAR *link = nullptr;
    // The index equals the count, the first value past the end: grammars is 1 here, and count is 3
    // in the next check.
    EXPECT_EQ(RC_OUT_OF_RANGE, FormatQueryGrammarByIndex(bmp, grammars, &link));
    EXPECT_EQ(RC_OUT_OF_RANGE, FormatsQueryFormatByIndex(formats, count, &bmp));
    EXPECT_EQ(RC_SUCCESS, FormatsDestroy(formats));
}

TEST(FormatsReader, SplitsExtensionListsAtEveryBlankAndComma)
{
    // "a, b" holds three pieces: "a", "" and "b".
    FORMAT_RECORD *record = nullptr;
    FORMAT_TYPE *type = nullptr;
    HFORMATSREADER formats = nullptr;
    ASSERT_EQ(RC_SUCCESS, FormatsCreate(&formats));
    ASSERT_EQ(RC_SUCCESS, FormatCreate(&record));
    ASSERT_EQ(RC_SUCCESS, FormatTypeCreate(&type));
    Str list("a, b");
    ASSERT_EQ(RC_SUCCESS, FormatTypeAddExtensions(type, list));
    // A null list is refused and takes nothing away: the pieces added before it are still found
    // below.
    EXPECT_EQ(RC_INVALID_PARAMETER, FormatTypeAddExtensions(type, nullptr));
    // The type goes into the record and the record into the catalogue. From here on the test
    // releases only the catalogue.
    ASSERT_EQ(RC_SUCCESS, FormatAddType(record, type));
    ASSERT_EQ(RC_SUCCESS, FormatsAddFormat(formats, record));
    // The comma and the blank each end a piece, so the nothing between them is kept as an
    // extension of its own and an empty key finds the record.
    for (const char *extension : {"a", "", "b"}) {
        SCOPED_TRACE(extension);
        Str key(extension);
        FORMAT_RECORD *found = nullptr;
        EXPECT_EQ(RC_SUCCESS, FormatsQueryFormatByExtension(formats, key, &found));
        EXPECT_EQ(record, found);
    }
    // The unsplit text is not an extension itself. Since found starts as the record, the lookup
    // has to overwrite it with null.
    Str whole("a, b");
    FORMAT_RECORD *found = record;
    EXPECT_EQ(RC_SUCCESS, FormatsQueryFormatByExtension(formats, whole, &found));
    EXPECT_EQ(nullptr, found);
    EXPECT_EQ(RC_SUCCESS, FormatsDestroy(formats));
}

TEST(FormatsReader, BuildsAnInstalledGrammarRecordByHand)
{
    HFORMATSREADER formats = nullptr;
    FORMAT_RECORD *record = nullptr;
    FORMAT_GRAMMAR *link = nullptr;
    FORMAT_NAME *name = nullptr;
    FORMAT_TYPE *type = nullptr;
    Str path("/grammars/png.grammar"), title("PNG images"), uti("public.png"), extensions("png");
    ASSERT_EQ(RC_SUCCESS, FormatsCreate(&formats));
    ASSERT_EQ(RC_SUCCESS, FormatCreate(&record));
    ASSERT_EQ(RC_SUCCESS, FormatGrammarCreate(&link));
    ASSERT_EQ(RC_SUCCESS, FormatGrammarSetURL(link, path));
    ASSERT_EQ(RC_SUCCESS, FormatNameCreate(&name));
    ASSERT_EQ(RC_SUCCESS, FormatNameSetLongName(name, title));
    ASSERT_EQ(RC_SUCCESS, FormatAddName(record, name));
    ASSERT_EQ(RC_SUCCESS, FormatTypeCreate(&type));
    ASSERT_EQ(RC_SUCCESS, FormatTypeSetUTI(type, uti));
    ASSERT_EQ(RC_SUCCESS, FormatTypeAddExtensions(type, extensions));
    ASSERT_EQ(RC_SUCCESS, FormatAddType(record, type));
    ASSERT_EQ(RC_SUCCESS, FormatsAddFormat(formats, record));
    // The link joins the record after the record has joined the catalogue, yet the lookup by URL
    // below must find it. Lookups therefore have to see later changes to a record.
    ASSERT_EQ(RC_SUCCESS, FormatAddGrammar(record, link));

    FORMAT_RECORD *found = nullptr;
    ASSERT_EQ(RC_SUCCESS, FormatsQueryFormatByGrammarURL(formats, path, &found));
    EXPECT_EQ(record, found);
    ASSERT_EQ(RC_SUCCESS, FormatsQueryFormatByUTI(formats, uti, &found));
    EXPECT_EQ(record, found);
    HSTRING url = nullptr;
    // Overwrites link with what the record holds at index 0, so the URL is read back through the
    // record and not through the old variable.
    ASSERT_EQ(RC_SUCCESS, FormatQueryGrammarByIndex(record, 0, &link));
    ASSERT_EQ(RC_SUCCESS, FormatGrammarQueryURL(link, &url));
    EXPECT_EQ(path.s, url);  // the same string, retained
    EXPECT_EQ(RC_SUCCESS, FormatsDestroy(formats));
}

TEST(FormatsReader, HandlesOddDocuments)
{
    struct Case {
        const char *xml;
        RC rc;
        int formats;  // -1: no catalogue handed out
    };
    // Input the parser rejects yields no catalogue, even when a complete format came first, as in
    // the fourth case. A wrong root element is different: it returns RC_INVALID_FORMAT and still
    // hands out what was read, one format for "other".
    const Case cases[] = {
        {"<formats/>", RC_SUCCESS, 0},
        {"<formats></formats>", RC_SUCCESS, 0},
        {"<formats>loose<format>text<name long='A'/></format></formats>", RC_SUCCESS, 1},
        {"<formats><format><name long='A'/></format><format>", RC_XML_READ, -1},
        {"not xml at all", RC_XML_READ, -1},
        {"", RC_XML_READ, -1},
        {"<other><format/><x>text</x></other>", RC_INVALID_FORMAT, 1},
        // Entries outside a format are dropped; a nested format adds to the open one.
        {"<formats><name long='stray'/><format><format><name long='B'/></format><type extension='b'/>"
         "</format></formats>", RC_SUCCESS, 1},
        // A declared entity, external or not, refuses the whole document.
        {"<!DOCTYPE formats [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><formats><format>"
         "<description>&x;</description></format></formats>", RC_XML_READ, -1},
        {"<formats><format><description><![CDATA[cdata]]></description></format></formats>", RC_SUCCESS, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.xml);
        // A new recorder for each case keeps the messages of one document out of the checks of the
        // next.
        LogRecorder recorder;
        HFORMATSREADER formats = nullptr;
        EXPECT_EQ(c.rc, ReadMemory(c.xml, &formats, recorder.log));
        if (c.formats < 0) {
            EXPECT_EQ(nullptr, formats);
            // How many messages the parser causes is left open. There must be at least one, and
            // each must carry this module and code.
            EXPECT_FALSE(recorder.messages.empty());
            for (const LoggedMessage &m : recorder.messages) {
                EXPECT_EQ("FRM", m.module);
                EXPECT_EQ(2000, m.code);
            }
            continue;
        }
        ASSERT_NE(nullptr, formats);
        // Starts at -1 so that a count that was never stored cannot pass for an empty catalogue.
        int count = -1;
        EXPECT_EQ(RC_SUCCESS, FormatsQueryFormatCount(formats, &count));
        EXPECT_EQ(c.formats, count);
        if (c.rc == RC_INVALID_FORMAT) {
            ASSERT_EQ(1u, recorder.messages.size());
            EXPECT_EQ("Invalid format of formats.xml file", recorder.messages[0].text);
        }
        // Reached for RC_INVALID_FORMAT too: the caller owns the catalogue whenever one was handed
        // out, whatever the result code.
        EXPECT_EQ(RC_SUCCESS, FormatsDestroy(formats));
    }
}

TEST(FormatsReader, ReadsFromAnIoObjectAndRefusesMissingArguments)
{
    HGIO gio = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
    const char xml[] = "<formats><format><name short='GIF'/><type extension='gif'/></format></formats>";
    // strlen leaves out the terminating zero, which would otherwise follow the root element as
    // part of the document.
    ASSERT_EQ(RC_SUCCESS, GioAppendMemoryData(gio, xml, strlen(xml)));
    ASSERT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_READ, nullptr));
    HFORMATSREADER formats = nullptr;
    // Reading uses the gio without taking it over, so the test destroys both, the catalogue first.
    ASSERT_EQ(RC_SUCCESS, FormatsReadFromGio(&formats, gio, nullptr, nullptr, nullptr));
    Str gif("GIF");
    FORMAT_RECORD *found = nullptr;
    EXPECT_EQ(RC_SUCCESS, FormatsQueryFormatByName(formats, gif, &found));
    // This format has a short name only, so the search by name has to look at short names as well.
    EXPECT_NE(nullptr, found);
    EXPECT_EQ(RC_SUCCESS, FormatsDestroy(formats));
    EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));

    int count = 0;
    EXPECT_EQ(RC_INVALID_PARAMETER, FormatsQueryFormatCount(nullptr, &count));
    EXPECT_EQ(RC_INVALID_PARAMETER, FormatsQueryFormatByUTI(nullptr, gif, &found));
    // A file that cannot be opened gives the same code as a malformed one. The old value of
    // formats is already destroyed and serves only as the place for a result.
    EXPECT_EQ(RC_XML_READ, FormatsReadFromFile(&formats, "/nonexistent/formats.xml", nullptr, nullptr, nullptr));
}
