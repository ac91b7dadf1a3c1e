/*
 * Checks the text and XML exports of a parsing results list against exact output, reference
 * documents and outputs that fail. The fixture creates an empty list for a test, its helpers
 * append structures, elements and masks, and Export runs the list into a memory output and hands
 * the bytes back as a string. A start opens a structure that takes what is added until its end,
 * and a mask goes under the element added just before it, so the order of the helper calls is the
 * shape of the tree. A derived fixture begins with a small list made from real grammar objects,
 * which supply names and number displays.
 */
#include <float.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "element.h"
#include "elementnumber.h"
#include "giofile.h"
#include "giomem.h"
#include "mask.h"
#include "results.h"
#include "resultsexport.h"
#include "structure.h"
#include "value.h"

namespace {

// A results list built through the adds, with values but without grammar
// objects: structures show as "Root" and elements without a name.
class ResultsExportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results)); }
    void TearDown() override { EXPECT_EQ(RC_SUCCESS, ResultsDestroy(results)); }

public:

    // Public, like the other adding helpers, because the free function BuildSample calls them.
    // start is in bits. With addSize the position shown follows from what the parent already
    // holds: after 4 + 3 bytes a start of 0 shows as 7. Without it, start 13 shows as 1:5 (13 = 1
    // * 8 + 5) and the parent does not grow, so the next structure in BuildSample is still at 7. A
    // failing ASSERT in a helper leaves the helper, not the calling test.
    void Start(int64 start = 0, bool addSize = true, int32 iteration = 0)
    {
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(results, nullptr, nullptr, start, iteration, nullptr, addSize,
                                                       nullptr));
    }
    void End() { ASSERT_EQ(RC_SUCCESS, ResultsAddStructureEnd(results, nullptr, 0, nullptr)); }
    // Lengths go to the list in bits: four bytes are added as 32. The value is destroyed after the
    // add, and the later export still shows it, so the list does not depend on this handle.
    void Binary(std::vector<uint8> bytes, int32 iteration = 0)
    {
        HVALUE value = nullptr;
        ValueCreate(&value);
        ValueSetBinary(value, bytes.data(), bytes.size() * 8, 0);
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, nullptr, (int64)bytes.size() * 8,
                                                         iteration, value, nullptr));
        ValueDestroy(value);
    }
    // An empty list in place of the one there was.
    void Renew()
    {
        ASSERT_EQ(RC_SUCCESS, ResultsDestroy(results));
        ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results));
    }
    void Text(const char *text) { Encoded(text, "UTF-8"); }
    // A string value made from bytes in an encoding.
    void Encoded(const std::string &bytes, const char *encoding)
    {
        // The length is passed along with the bytes because UTF-16 text holds zero bytes that
        // would end a C string early. The result's size counts the encoded bytes, so six bytes of
        // UTF-16 take 48 bits whatever the converted text is.
        HSTRING string = nullptr;
        ASSERT_EQ(RC_SUCCESS,
                  StringCreateFromCodepageStringWithLength(&string, nullptr, encoding, bytes.data(), bytes.size()));
        HVALUE value = nullptr;
        ValueCreate(&value);
        ValueSetStringRef(value, string);
        ASSERT_EQ(RC_SUCCESS,
                  ResultsAddStructureElement(results, nullptr, nullptr, 8 * (int64)bytes.size(), 0, value, nullptr));
        ValueDestroy(value);
    }
    // Must follow an element, under which the mask is shown. There is no mask object here, so the
    // text has the value alone: 0x0F with a fixed name gives "0xF: low", and 0xF0 without one
    // gives "0xF0".
    void Mask(uint64 bits, const char *fixedName)
    {
        HVALUE value = nullptr;
        ValueCreate(&value);
        ValueSetNumberUnsigned(value, bits);
        if (fixedName) {
            HSTRING name = nullptr;
            StringCreateFromUtf8String(&name, nullptr, fixedName);
            ValueSetName(value, name);
            StringDestroy(name);
        }
        ASSERT_EQ(RC_SUCCESS, ResultsAddMask(results, nullptr, nullptr, value));
        ValueDestroy(value);
    }

protected:
    // The export's bytes, or the return code's number in brackets.
    std::string Export(RESULTS_EXPORT_FORMAT format)
    {
        // EXPECT is used here because ASSERT needs a function that returns void.
        HGIO output = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&output));
        EXPECT_EQ(RC_SUCCESS, GioOpen(output, GIO_OPEN_WRITE | GIO_OPEN_CREATE, nullptr));
        RC rc = ResultsExportToFile(results, output, format);
        DYNAMIC_ARRAY *bytes = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioQueryMemoryArray(output, &bytes));
        // The bytes are copied before GioDestroy, since the array belongs to output. An empty
        // array takes the other branch, so its data pointer is not read.
        std::string text = bytes->count ? std::string((const char *)bytes->data, (size_t)bytes->count) : "";
        GioDestroy(output);
        // The output written before a failure stays after the brackets, so a test can tell a
        // failure that wrote nothing, "[11]" alone, from one that came midway.
        return rc == RC_SUCCESS ? text : "[" + std::to_string(rc) + "]" + text;
    }

    // Replaced by Renew, so a handle to a result taken from it must not be used after that call.
    HPARSINGRESULTS results = nullptr;
};

// Runs xmllint over the text; true when it is a well-formed document.
bool WellFormed(const std::string &xml)
{
    // An unset and an empty TMPDIR both fall back to /tmp.
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/resultsexport_testXXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    // mkdtemp overwrites the six X characters in place, which needs a writable buffer with its own
    // terminating zero.
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        return false;
    std::string path = std::string(name.data()) + "/export.xml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before xmllint reads it.
    std::ofstream(path) << xml;
    // The quotes keep a directory name with spaces in one piece. A missing xmllint also gives a
    // status other than 0 and so counts as not well-formed; the messages are dropped, which is why
    // the tests print the XML when this fails.
    int status = system(("xmllint --noout '" + path + "' 2>/dev/null").c_str());
    unlink(path.c_str());
    rmdir(name.data());
    return status == 0;
}

std::string Golden(const char *file)
{
    // A file that cannot be opened gives an empty string, so a missing reference shows up as a
    // mismatch with the exported document.
    std::ifstream in(std::string(BYTELOUPE_TEST_DATA) + "/results/" + file);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The list every export test starts from: nested structures, an unaligned
// structure, an empty structure, binary and string values and masks.
void BuildSample(ResultsExportTest &test)
{
    // The iterations 1 and 2 below differ from the default so that the expected text shows that
    // each result carries its own number.
    test.Start();
    test.Binary({0x89, 0x50, 0x4E, 0x47});
    test.Text("a<b");
    test.Start(13, false, 1);  // elsewhere, not byte aligned
    test.Binary({0x01}, 2);
    test.Mask(0x0F, "low");
    test.Mask(0xF0, nullptr);
    test.End();
    test.Start();  // empty
    test.End();
    test.Binary({0xFF});
    test.End();
    test.Start();  // a second top-level structure
    test.Text("z");
    test.End();
}

TEST_F(ResultsExportTest, TextIsAnIndentedTreeThatClosesEveryBrace)
{
    // Each level indents by four blanks, after one blank in front of the whole tree. Brackets hold
    // the iteration and parentheses the position in bytes, with the bits after a colon if it is
    // not on a byte. Each byte of a binary is followed by a blank, hence the two blanks before its
    // iteration. The second top-level structure is at 8: 4 + 3 + 1 bytes, without the structure
    // that did not add its size.
    BuildSample(*this);
    const char *expected =
        " Root [0] (0)\n"
        " {\n"
        "    Root [0] (0)\n"
        "    {\n"
        "        : 89 50 4E 47  [0]\n"
        "        : \"a<b\" [0]\n"
        "        Root [1] (1:5)\n"
        "        {\n"
        "            : 01  [2]\n"
        "            {\n"
        "                : 0xF: low\n"
        "                : 0xF0\n"
        "            }\n"
        "        }\n"
        "        Root [0] (7)\n"
        "        {\n"
        "        }\n"
        "        : FF  [0]\n"
        "    }\n"
        "    Root [0] (8)\n"
        "    {\n"
        "        : \"z\" [0]\n"
        "    }\n"
        " }\n";
    EXPECT_EQ(expected, Export(EXPORT_RESULTS_FORMAT_TEXT));
    EXPECT_EQ(expected, Export(EXPORT_RESULTS_FORMAT_TEXT)) << "the same output the second time";
}

TEST_F(ResultsExportTest, XmlIsAWellFormedDocumentMatchingTheReviewedFile)
{
    BuildSample(*this);
    std::string xml = Export(EXPORT_RESULTS_FORMAT_XML);
    EXPECT_TRUE(WellFormed(xml)) << xml;
    EXPECT_EQ(Golden("export.xml"), xml);
    // A second export must give the same bytes, so exporting may not change the list or leave
    // state behind.
    EXPECT_EQ(xml, Export(EXPORT_RESULTS_FORMAT_XML));
}

TEST_F(ResultsExportTest, ListWithOnlyTheRootWritesNoResults)
{
    // The outer Root line and its braces are left out too when nothing is below the root.
    EXPECT_EQ("", Export(EXPORT_RESULTS_FORMAT_TEXT));
    std::string xml = Export(EXPORT_RESULTS_FORMAT_XML);
    EXPECT_TRUE(WellFormed(xml)) << xml;
    EXPECT_EQ(std::string::npos, xml.find("structure"));
}

TEST_F(ResultsExportTest, FailuresAreReturnedNotHidden)
{
    Start();
    Binary({1});
    // The cast makes a value outside the formats used here. Comparing the whole string also proves
    // that no byte was written.
    EXPECT_EQ("[11]", Export((RESULTS_EXPORT_FORMAT)3)) << "an unknown format writes nothing";
    EXPECT_EQ(RC_INVALID_PARAMETER, ResultsExportToFile(nullptr, nullptr, EXPORT_RESULTS_FORMAT_TEXT));
    // A number value needs its element to be shown: the export fails with
    // the code of the text form, after what was written before it.
    HVALUE number = nullptr;
    ValueCreate(&number);
    ValueSetNumberUnsigned(number, 7);
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, nullptr, 8, 0, number, nullptr));
    ValueDestroy(number);
    std::string text = Export(EXPORT_RESULTS_FORMAT_TEXT);
    // Position 0 is compared instead of the whole string, because the output written before the
    // failing element follows the code.
    EXPECT_EQ(0u, text.find("[11]")) << text;
    std::string xml = Export(EXPORT_RESULTS_FORMAT_XML);
    EXPECT_EQ(0u, xml.find("[11]")) << xml;
}

TEST_F(ResultsExportTest, FullDiskFailsTheExport)
{
    // /dev/full takes the buffered writes; the text export's flush and the
    // XML export's close reach it and fail. Both were reported as success.
    Start();
    // One short string keeps the output small enough to stay in the buffer, so that no write
    // reaches the device before the flush or the close.
    Text("data");
    End();
    struct Case {
        RESULTS_EXPORT_FORMAT format;
        RC rc;
    };
    // Each format gets an output of its own. The expected codes differ because the text export
    // already fails at its flush, while the XML export fails at its close.
    for (const Case &c : {Case{EXPORT_RESULTS_FORMAT_TEXT, RC_FILE_FLUSH}, Case{EXPORT_RESULTS_FORMAT_XML, RC_FILE_CLOSE}}) {
        SCOPED_TRACE(c.format);
        HGIO output = nullptr;
        ASSERT_EQ(RC_SUCCESS, GioCreateFile(&output));
        ASSERT_EQ(RC_SUCCESS, GioOpenFile(output, GIO_OPEN_WRITE | GIO_OPEN_CREATE, "/dev/full"));
        EXPECT_EQ(c.rc, ResultsExportToFile(results, output, c.format));
        GioDestroy(output);
    }
}

// Bytes that are no valid text give one U+FFFD per maximal ill-formed part
// (the longest start of a valid sequence, else one byte), as Unicode
// recommends; a character XML cannot carry gives one too.
TEST_F(ResultsExportTest, IllFormedTextInAStringValueIsReplacedInXmlOnly)
{
    // U+FFFD in UTF-8.
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        const char *what;
        std::string bytes;
        const char *encoding;
        std::string value;  // the attribute as written
    };
    // In the first case F0 9A starts a four-byte sequence that the carriage return cuts off, so
    // both bytes give one replacement; the return itself is written as a reference, since an XML
    // parser would normalise a raw one. The UTF-16 cases need explicit lengths for their zero
    // bytes: 00 D8 in little-endian is U+D800, and DC 00 in big-endian is U+DC00, each without its
    // partner. The literal is split before B because B is a hex digit and would become part of the
    // escape.
    const Case cases[] = {
        {"cut four-byte sequence before a line end", std::string("a\xF0\x9A\rb"), "UTF-8", "a" + R + "&#13;b"},
        {"cut three-byte sequence", "ok \xC3\xA9 \xE2\x82 end", "UTF-8", "ok \xC3\xA9 " + R + " end"},
        {"stray continuation byte", "\x80x", "UTF-8", R + "x"},
        // C0 starts no sequence and ED A0 no valid one: each byte is a part.
        {"overlong slash", "\xC0\xAF", "UTF-8", R + R},
        {"surrogate in UTF-8", "\xED\xA0\x80", "UTF-8", R + R + R},
        {"control character", "a\x01", "UTF-8", "a" + R},
        {"lone UTF-16 surrogate", std::string("A\0\x00\xD8" "B\0", 6), "UTF-16LE", "A" + R + "B"},
        {"lone UTF-16 trail surrogate", std::string("\xDC\x00\0C", 4), "UTF-16BE", R + "C"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // With a fresh list the document holds this case's value alone, so text from an earlier
        // case can neither satisfy the search nor spoil the check for well-formedness.
        Renew();
        Start();
        Encoded(c.bytes, c.encoding);
        End();
        std::string xml = Export(EXPORT_RESULTS_FORMAT_XML);
        EXPECT_TRUE(WellFormed(xml)) << xml;
        // The quotes on both sides pin the whole attribute, so an extra or a missing replacement
        // character fails.
        EXPECT_NE(std::string::npos, xml.find("value=\"" + c.value + "\"")) << xml;
    }
    // The value in the list keeps its bytes.
    HPARSINGRESULT element = nullptr;
    bool exists = false;
    Renew();
    Start();
    Text("ok \xE2\x82 end");
    End();
    // End adds no result of its own, so the newest one is still the string.
    ASSERT_EQ(RC_SUCCESS, ResultsQueryPrev(results, nullptr, &element, &exists));  // the newest result
    HVALUE value = nullptr;
    HSTRING text = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultQueryValue(element, &value));
    ASSERT_EQ(RC_SUCCESS, ValueQueryString(value, &text));
    EXPECT_STREQ("ok \xE2\x82 end", StringGetUTF8String(text));
}

TEST_F(ResultsExportTest, NamesComeFromTheGrammarWithUnderscoresInXml)
{
    HSTRING name = nullptr;
    StringCreateFromUtf8String(&name, nullptr, "My Header");
    HSTRUCTURE structure = nullptr;
    // The pointer passed last names the owner; StructureDestroy below gets the same one.
    ASSERT_EQ(RC_SUCCESS, StructureCreate(&structure, nullptr, "test", this));
    ASSERT_EQ(RC_SUCCESS, StructureSetName(structure, name));
    StringDestroy(name);
    StringCreateFromUtf8String(&name, nullptr, "magic");
    STRUCTURE_ELEMENT *magic = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&magic, ELEMENT_BINARY, name, false));
    StringDestroy(name);
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(results, nullptr, structure, 0, 0, nullptr, true, nullptr));
    const uint8 bytes[] = {0x89, 0x50, 0x4E, 0x47};
    HVALUE value = nullptr;
    ValueCreate(&value);
    ValueSetBinary(value, bytes, 32, 0);
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, magic, 32, 0, value, nullptr));
    ValueDestroy(value);
    // Both grammar objects are given up before the export, yet their names must still appear: the
    // results hold on to what they need.
    StructureElementDestroy(magic);
    StructureDestroy(structure, this);
    // The text keeps the blank in "My Header", while the XML below writes an underscore. The root
    // has a line in the text but no element in the XML.
    EXPECT_EQ(" Root [0] (0)\n"
              " {\n"
              "    My Header [0] (0)\n"
              "    {\n"
              "        magic: 89 50 4E 47  [0]\n"
              "    }\n"
              " }\n",
              Export(EXPORT_RESULTS_FORMAT_TEXT));
    // One top-level structure: it is the document element.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<structure name=\"My_Header\" iteration=\"0\" startpos=\"0\">\n"
              "    <binary name=\"magic\" iteration=\"0\" value=\"89 50 4E 47 \"/>\n"
              "</structure>\n",
              Export(EXPORT_RESULTS_FORMAT_XML));
}

// A small list: the root, a structure Header at byte 0 with the binary magic
// 89 50 4E 47 and the number version 1 (no display set), closed without
// padding.
class ResultsExportExampleTest : public ResultsExportTest {
protected:
    void SetUp() override
    {
        // The base creates the list first, as everything below adds to it.
        ResultsExportTest::SetUp();
        ASSERT_EQ(RC_SUCCESS, StructureCreate(&header, nullptr, "test", this));
        HSTRING name = Name("Header");
        ASSERT_EQ(RC_SUCCESS, StructureSetName(header, name));
        StringDestroy(name);
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(results, nullptr, header, 0, 0, nullptr, true, nullptr));
        const uint8 magic[] = {0x89, 0x50, 0x4E, 0x47};
        HVALUE value = nullptr;
        ValueCreate(&value);
        ValueSetBinary(value, magic, 32, 0);
        AddElement(ELEMENT_BINARY, "magic", 32, value);
        // AddElement destroyed the previous value, so the variable needs a new one.
        ValueCreate(&value);
        ValueSetNumberUnsigned(value, 1);
        AddElement(ELEMENT_NUMBER, "version", 8, value);
        // Closes Header, so what a test adds afterwards lands beside it at the top level, not
        // inside it.
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureEnd(results, nullptr, 0, nullptr));
    }
    void TearDown() override
    {
        ResultsExportTest::TearDown();
        StructureDestroy(header, this);
    }
    static HSTRING Name(const char *text)
    {
        HSTRING name = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, text));
        return name;
    }
    // Adds a result of a new element of the kind; takes over value; hands out
    // the element, which the results keep.
    STRUCTURE_ELEMENT *AddElement(STRUCTURE_ELEMENT_TYPE kind, const char *text, int64 bits, HVALUE value)
    {
        HSTRING name = Name(text);
        STRUCTURE_ELEMENT *element = nullptr;
        // A failure is recorded without leaving the function, which must return a pointer.
        EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, kind, name, false));
        StringDestroy(name);
        EXPECT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, element, bits, 0, value, nullptr));
        ValueDestroy(value);
        // Gives up this function's hold on the element. The returned pointer stays usable as long
        // as the list does, so it must not be used after Renew or TearDown.
        StructureElementDestroy(element);
        return element;
    }
    HSTRUCTURE header = nullptr;
};

TEST_F(ResultsExportExampleTest, TextOfAStructureWithABinaryAndANumberByteForByte)
{
    EXPECT_EQ(" Root [0] (0)\n"
              " {\n"
              "    Header [0] (0)\n"
              "    {\n"
              "        magic: 89 50 4E 47  [0]\n"
              "        version: 1 [0]\n"
              "    }\n"
              " }\n",
              Export(EXPORT_RESULTS_FORMAT_TEXT));
}

TEST_F(ResultsExportExampleTest, XmlOfTheExampleIsWellFormedAndMatchesTheReviewedFile)
{
    std::string xml = Export(EXPORT_RESULTS_FORMAT_XML);
    EXPECT_TRUE(WellFormed(xml)) << xml;
    EXPECT_EQ(Golden("example.xml"), xml);
}

TEST_F(ResultsExportExampleTest, MasksCarryTheirNamesAndNumbersTheirDisplay)
{
    HVALUE value = nullptr;
    ValueCreate(&value);
    ValueSetNumberUnsigned(value, 0x5A);
    STRUCTURE_ELEMENT *flags = AddElement(ELEMENT_NUMBER, "flags", 8, value);
    // Set after the result was added and still effective, because the export reads the display
    // from the element when it runs.
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetDisplay(flags, NUMBER_DISPLAY_HEX));
    // The values are 0x5A under each mask, left in place and not shifted down: 0x5A & 0x0F = 0x0A,
    // 0x5A & 0xF0 = 0x50, and 0x5A & 0x80 = 0, as bit 7 is clear. The last mask has no name, which
    // the text shows as a blank before the parentheses and the XML by leaving out the attribute.
    const struct {
        const char *name;
        uint64 bits, value;
        const char *fixedName;
    } masks[] = {{"low", 0x0F, 0x0A, "ten"}, {"high", 0xF0, 0x50, nullptr}, {nullptr, 0x80, 0, nullptr}};
    for (const auto &m : masks) {
        HMASK mask = nullptr;
        ASSERT_EQ(RC_SUCCESS, MaskCreate(&mask));
        if (m.name) {
            HSTRING name = Name(m.name);
            MaskSetName(mask, name);
            StringDestroy(name);
        }
        MaskSetValue(mask, m.bits);
        ASSERT_EQ(RC_SUCCESS, StructureElementNumberAddMask(flags, mask));  // the element keeps its masks
        ValueCreate(&value);
        ValueSetNumberUnsigned(value, m.value);
        if (m.fixedName) {
            HSTRING name = Name(m.fixedName);
            ValueSetName(value, name);
            StringDestroy(name);
        }
        ASSERT_EQ(RC_SUCCESS, ResultsAddMask(results, nullptr, mask, value));
        ValueDestroy(value);
        MaskDestroy(mask);
    }
    ValueCreate(&value);
    ValueSetNumberUnsigned(value, 16);
    AddElement(ELEMENT_OFFSET, "pointer", 32, value);
    // The text shows a mask's bits in parentheses after its name; the XML has the name and value
    // without the bits. The offset 16 appears as 0x10 although no display was set for it.
    EXPECT_EQ(" Root [0] (0)\n"
              " {\n"
              "    Header [0] (0)\n"
              "    {\n"
              "        magic: 89 50 4E 47  [0]\n"
              "        version: 1 [0]\n"
              "    }\n"
              "    flags: 0x5A [0]\n"
              "    {\n"
              "        low (0xF): 0xA: ten\n"
              "        high (0xF0): 0x50\n"
              "         (0x80): 0x0\n"
              "    }\n"
              "    pointer: 0x10 [0]\n"
              " }\n",
              Export(EXPORT_RESULTS_FORMAT_TEXT));
    std::string xml = Export(EXPORT_RESULTS_FORMAT_XML);
    EXPECT_TRUE(WellFormed(xml)) << xml;
    // Header, flags and pointer are three top-level results, and a document may have one outermost
    // element, so they are wrapped in results. A single structure stands there without the
    // wrapper.
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<results>\n"
              "    <structure name=\"Header\" iteration=\"0\" startpos=\"0\">\n"
              "        <binary name=\"magic\" iteration=\"0\" value=\"89 50 4E 47 \"/>\n"
              "        <number name=\"version\" iteration=\"0\" value=\"1\"/>\n"
              "    </structure>\n"
              "    <number name=\"flags\" iteration=\"0\" display=\"hex\" value=\"0x5A\">\n"
              "        <mask name=\"low\" value=\"0xA\" fixedval=\"ten\"/>\n"
              "        <mask name=\"high\" value=\"0x50\"/>\n"
              "        <mask value=\"0x0\"/>\n"
              "    </number>\n"
              "    <offset name=\"pointer\" iteration=\"0\" value=\"0x10\"/>\n"
              "</results>\n",
              xml);
}

// A float shows its whole value in both exports (and so in the results tree
// and the scripts, which take the same text): the largest doubles in the
// decimal display have more than 300 digits.
TEST_F(ResultsExportExampleTest, FloatsShowTheirWholeValue)
{
    // The octal display has no form for a float, so the whole decimal text is expected there; the
    // exponent display uses %e.
    const struct {
        const char *name;
        double number;
        NUMBER_DISPLAY_TYPE display;
        const char *format;
    } floats[] = {{"big", 1e300, NUMBER_DISPLAY_DECIMAL, "%f"},
                  {"largest", DBL_MAX, NUMBER_DISPLAY_DECIMAL, "%f"},
                  {"lowest", -DBL_MAX, NUMBER_DISPLAY_OCTAL, "%f"},
                  {"exponent", -DBL_MAX, NUMBER_DISPLAY_EXPONENT, "%e"}};
    for (const auto &f : floats) {
        HVALUE value = nullptr;
        ValueCreate(&value);
        ValueSetNumberFloat(value, f.number);
        STRUCTURE_ELEMENT *element = AddElement(ELEMENT_NUMBER, f.name, 64, value);
        ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetDisplay(element, f.display));
    }
    const std::string text = Export(EXPORT_RESULTS_FORMAT_TEXT), xml = Export(EXPORT_RESULTS_FORMAT_XML);
    for (const auto &f : floats) {
        SCOPED_TRACE(f.name);
        // DBL_MAX has 309 digits before the point; with the point, six decimals, a sign and the
        // terminating zero that makes 318 characters.
        char whole[400];
        snprintf(whole, sizeof whole, f.format, f.number);
        // The name in front and the iteration behind pin both ends of the number, so a text cut
        // short does not match. In the XML the quotes do the same and also keep the largest value
        // from matching inside the lowest, which has a minus sign after the quote.
        EXPECT_NE(std::string::npos, text.find(std::string(f.name) + ": " + whole + " [0]\n")) << text;
        EXPECT_NE(std::string::npos, xml.find(std::string("value=\"") + whole + "\"")) << xml;
    }
}

}  // namespace
