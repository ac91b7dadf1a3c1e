#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "element.h"
#include "giomem.h"
#include "grammarmgr.h"
#include "kogrammar.h"
#include "logrecorder.h"
#include "structure.h"
#include "structurereader.h"

namespace {

struct Str {
    HSTRING s = nullptr;
    explicit Str(const std::string &text) { EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&s, nullptr, text.c_str())); }
    ~Str() { StringDestroy(s); }
    operator HSTRING() const { return s; }
};

std::string Text(HSTRING string)
{
    const char *text = string ? StringGetUTF8String(string) : nullptr;
    return text ? text : "<none>";
}

std::string Fixture(const char *name)
{
    return std::string(BYTELOUPE_TEST_DATA "/grammars/") + name;
}

// A manager (so that the schema validates) and one grammar created with it.
struct Loaded {
    HGRAMMARMGR manager = nullptr;
    HGRAMMAR grammar = nullptr;
    LogRecorder recorder;
    char version[GRAMMAR_VERSION_BUFFER_SIZE] = "untouched";
    RC rc = RC_SUCCESS;

    Loaded(bool validate = true)
    {
        EXPECT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
        EXPECT_EQ(RC_SUCCESS, GrammarCreate(&grammar, validate ? manager : nullptr, 0, "Test"));
    }
    ~Loaded()
    {
        EXPECT_EQ(RC_SUCCESS, GrammarManagerUnregisterGrammar(manager, nullptr, grammar));
        EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
        EXPECT_EQ(RC_SUCCESS, GrammarManagerDestroy(manager));
    }
    RC File(const std::string &path, bool headerOnly = false)
    {
        Str name(path);
        return rc = GrammarReadFromFile(grammar, version, name, recorder.log, headerOnly);
    }
    RC Memory(const std::string &xml)
    {
        HGIO gio = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&gio));
        EXPECT_EQ(RC_SUCCESS, GioAppendMemoryData(gio, xml.data(), xml.size()));
        EXPECT_EQ(RC_SUCCESS, GioOpen(gio, GIO_OPEN_READ, nullptr));
        rc = GrammarReadFromGio(grammar, version, gio, recorder.log);
        EXPECT_EQ(RC_SUCCESS, GioDestroy(gio));
        return rc;
    }
    HSTRUCTURE Node(int index)
    {
        HSTRUCTURE structure = nullptr;
        EXPECT_EQ(RC_SUCCESS, GrammarQueryNodeByIndex(grammar, index, &structure));
        return structure;
    }
    int NodeCount()
    {
        int32 count = -1;
        EXPECT_EQ(RC_SUCCESS, GrammarQueryNodeCount(grammar, &count));
        return count;
    }
    bool Logged(const std::string &text) const
    {
        for (const LoggedMessage &m : recorder.messages)
            if (m.text.find(text) != std::string::npos) return true;
        return false;
    }
    int Validation() const  // schema and parser messages
    {
        int count = 0;
        for (const LoggedMessage &m : recorder.messages)
            if (m.text.find("Schemas validity") != std::string::npos || m.text.find("attribute") != std::string::npos ||
                m.text.find("Element '") == 0)
                count++;
        return count;
    }
};

std::string StructureName(HSTRUCTURE structure)
{
    HSTRING name = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureQueryName(structure, &name));
    return Text(name);
}

// "name(kind) name(kind) ..." of a structure's elements.
std::string Elements(HSTRUCTURE structure)
{
    int32 count = 0;
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementCount(structure, &count));
    std::string text;
    for (int32 i = 0; i < count; i++) {
        STRUCTURE_ELEMENT *element = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(structure, i, &element));
        STRUCTURE_ELEMENT_TYPE kind = ELEMENT_NONE;
        EXPECT_EQ(RC_SUCCESS, StructureElementQueryType(element, &kind));
        HSTRING name = nullptr;
        if (kind == ELEMENT_STRUCTURE) {
            HSTRUCTURE inner = nullptr;
            EXPECT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(element, &inner));
            EXPECT_EQ(RC_SUCCESS, StructureQueryName(inner, &name));
        } else {
            EXPECT_EQ(RC_SUCCESS, StructureElementQueryName(element, &name));
        }
        if (!text.empty()) text += " ";
        text += Text(name) + "(" + StructureElementTypeQueryName(kind, false) + ")";
    }
    return text;
}

STRUCTURE_ELEMENT *ElementAt(HSTRUCTURE structure, int index)
{
    STRUCTURE_ELEMENT *element = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(structure, index, &element));
    return element;
}

}  // namespace

TEST(GrammarReader, ReadsTheFormatFixturesIntoStructuresAndElements)
{
    struct Case {
        const char *file;
        const char *name;
        const char *start;
        std::vector<std::string> structures;  // "name: elements"
    };
    const Case cases[] = {
        {"png.grammar", "PNG images", "PNG file",
         {"PNG file: Signature(binary) Chunks(structureref)",
          "Chunk: Length(number) Type(string) Data(binary) CRC(number)",
          // A new element brings in the base's remaining elements before it.
          "IHDR: Length(number) Type(string) Data(binary) CRC(number) Width(number) Height(number) Bit depth(number)"}},
        {"bmp.grammar", "BMP images", "BMP file",
         {"BMP file: File header(structure) Info header(structureref)",
          "BITMAPINFOHEADER: Header size(number) Width(number) Height(number) Planes(number) Bits per pixel(number)",
          "Pixel data: Pixels(binary)"}},
        {"gif.grammar", "GIF images", "GIF file",
         {"GIF file: Signature(string) Version(string) Width(number) Height(number) Packed fields(number) "
          "Background colour index(number) Pixel aspect ratio(number) Rest(binary)"}},
        {"zip.grammar", "ZIP archives", "ZIP file",
         {"ZIP file: Local files(structureref) Central directory(structureref) End of central directory(structureref)",
          "Local file: Signature(number) Version needed(number) Flags(number) Compression(number) "
          "Time and date(binary) CRC-32(number) CompressedSize(number) Uncompressed size(number) "
          "FileNameLength(number) ExtraFieldLength(number) File name(string) Extra field(binary) Data(binary)",
          "Central directory entry: Signature(number) Entry(binary)",
          "End of central directory record: Signature(number) Rest(binary)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Loaded loaded;
        ASSERT_EQ(RC_SUCCESS, loaded.File(Fixture(c.file)));
        for (const LoggedMessage &m : loaded.recorder.messages) ADD_FAILURE() << m.text;
        EXPECT_STREQ("1.17", loaded.version);
        HSTRING name = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryName(loaded.grammar, &name));
        EXPECT_EQ(c.name, Text(name));
        HSTRUCTURE start = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(loaded.grammar, &start));
        EXPECT_EQ(c.start, StructureName(start));
        ASSERT_EQ((int)c.structures.size(), loaded.NodeCount());
        for (int i = 0; i < loaded.NodeCount(); i++)
            EXPECT_EQ(c.structures[i], StructureName(loaded.Node(i)) + ": " + Elements(loaded.Node(i)));
    }
}

namespace {
std::string Document(const std::string &structures, const std::string &grammarAttributes = "name='G' start='A'")
{
    return "<?xml version='1.0'?>\n<rero version='1.12'><grammar " + grammarAttributes + ">" + structures +
           "</grammar></rero>";
}
}  // namespace

TEST(GrammarReader, ResolvesForwardReferencesPlaceholdersAndLateBases)
{
    Loaded loaded;
    ASSERT_EQ(RC_SUCCESS,
              loaded.Memory(Document("<structure name='A' id='1' repeat='id:77'>"
                                     "<structref name='r' structure='Later'/>"
                                     "<structref name='byid' structure='id:50'/>"
                                     "<offset name='Missing' length='4'/>"
                                     "</structure>"
                                     "<structure name='Derived' extends='Later'><number name='extra' length='1'/></structure>"
                                     "<structure name='Later'><number name='x' length='2'/></structure>")));
    EXPECT_STREQ("1.12", loaded.version);
    // A, Derived, Later, then the placeholders: by name ("Missing") before by id ("ID: 50").
    ASSERT_EQ(5, loaded.NodeCount());
    EXPECT_EQ("A", StructureName(loaded.Node(0)));
    EXPECT_EQ("Derived", StructureName(loaded.Node(1)));
    EXPECT_EQ("Later", StructureName(loaded.Node(2)));
    EXPECT_EQ("Missing", StructureName(loaded.Node(3)));
    EXPECT_EQ("ID: 50", StructureName(loaded.Node(4)));
    EXPECT_TRUE(loaded.Logged("Grammar inconsistency: Adding referenced structure 'Missing' to grammar"));
    EXPECT_TRUE(loaded.Logged("Grammar inconsistency: Adding referenced structure with id '50' to grammar"));
    EXPECT_TRUE(loaded.Logged("Grammar inconsistency: Referenced structure element 'Repeat count element' with id "
                              "'77' doesn't exist"));
    // The base named before its definition is set after the read, with its elements.
    HSTRUCTURE base = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureQueryParent(loaded.Node(1), &base));
    EXPECT_EQ(loaded.Node(2), base);
    EXPECT_EQ("x(number) extra(number)", Elements(loaded.Node(1)));
    STRUCTURE_ELEMENT *repeat = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureQueryRepeatCountElement(loaded.Node(0), &repeat));
    ASSERT_NE(nullptr, repeat);
    HSTRING repeatName = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryName(repeat, &repeatName));
    EXPECT_EQ("ID: 77", Text(repeatName));
    bool placeholder = true;
    ASSERT_EQ(RC_SUCCESS, StructureQueryUndefined(loaded.Node(2), &placeholder));
    EXPECT_FALSE(placeholder);
}

// The derived structure gets its own copy of the base's nested structure; the
// sanitizer build checks that the copy goes with the grammar.
TEST(GrammarReader, ExtendingABaseWithANestedStructureCopiesTheNestedOne)
{
    Loaded loaded;
    ASSERT_EQ(RC_SUCCESS, loaded.Memory(Document("<structure name='A'><structure name='N'>"
                                                 "<binary name='b' length='1'/></structure></structure>"
                                                 "<structure name='D' extends='A'/>")));
    ASSERT_EQ(2, loaded.NodeCount());
    EXPECT_EQ("N(structure)", Elements(loaded.Node(1)));
    HSTRUCTURE base = nullptr, copy = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(ElementAt(loaded.Node(0), 0), &base));
    ASSERT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(ElementAt(loaded.Node(1), 0), &copy));
    EXPECT_NE(base, copy);
    EXPECT_EQ("b(binary)", Elements(copy));
}

TEST(GrammarReader, KeepsCommentsDescriptionsDuplicatesAndUnnamedStructures)
{
    Loaded loaded;
    ASSERT_EQ(RC_SUCCESS,
              loaded.Memory(Document("<description>The grammar</description>"
                                     "<!-- dropped --><!-- structure comment -->"
                                     "<structure name='A'><description>About A</description>"
                                     "<!-- element comment --><number name='n' length='1'>"
                                     "<description>About n</description><fixedvalue name='one' value='1'>"
                                     "<description>About one</description></fixedvalue></number>"
                                     "<structure><binary name='b' length='1'/></structure></structure>"
                                     "<structure name='A'/>")));
    ASSERT_EQ(2, loaded.NodeCount());
    EXPECT_TRUE(loaded.Logged("Base structure with name 'A' defined more than once"));
    HSTRING text = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryDescription(loaded.grammar, &text));
    EXPECT_EQ("The grammar", Text(text));
    HSTRUCTURE a = loaded.Node(0);
    ASSERT_EQ(RC_SUCCESS, StructureQueryComment(a, &text));
    EXPECT_EQ(" structure comment ", Text(text));
    ASSERT_EQ(RC_SUCCESS, StructureQueryDescription(a, &text));
    EXPECT_EQ("About A", Text(text));
    EXPECT_EQ("n(number) Unnamed-1(structure)", Elements(a));
    STRUCTURE_ELEMENT *n = ElementAt(a, 0);
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryComment(n, &text));
    EXPECT_EQ(" element comment ", Text(text));
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryDescription(n, &text));
    EXPECT_EQ("About n", Text(text));
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueCount(n, &count));
    ASSERT_EQ(1, count);
    HVALUE value = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(n, 0, &value));
    uint64 number = 0;
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(value, &number));
    EXPECT_EQ(1u, number);
    ASSERT_EQ(RC_SUCCESS, ValueQueryDescription(value, &text));
    EXPECT_EQ("About one", Text(text));
}

TEST(GrammarReader, HeaderOnlyReadingStopsAfterTheGrammarTag)
{
    Loaded loaded;
    ASSERT_EQ(RC_SUCCESS, loaded.File(Fixture("png.grammar"), true));
    EXPECT_STREQ("untouched", loaded.version);
    HSTRING text = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryUTI(loaded.grammar, &text));
    EXPECT_EQ("public.png", Text(text));
    ASSERT_EQ(RC_SUCCESS, GrammarQueryFileExtension(loaded.grammar, &text));
    EXPECT_EQ("png, apng", Text(text));
    ASSERT_EQ(RC_SUCCESS, GrammarQueryAuthor(loaded.grammar, &text));
    EXPECT_EQ("Byteloupe tests", Text(text));
    bool complete = false;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryComplete(loaded.grammar, &complete));
    EXPECT_TRUE(complete);
    ASSERT_EQ(RC_SUCCESS, GrammarQueryDescription(loaded.grammar, &text));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(0, loaded.NodeCount());
    HSTRUCTURE start = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(loaded.grammar, &start));
    bool placeholder = false;
    ASSERT_EQ(RC_SUCCESS, StructureQueryUndefined(start, &placeholder));
    EXPECT_TRUE(placeholder);
}

TEST(GrammarReader, ReportsBadInputWithCodesAndPositions)
{
    std::string deep;
    for (int i = 0; i < 400; i++) deep += "<structure name='s'>";
    for (int i = 0; i < 400; i++) deep += "</structure>";
    struct Case {
        const char *what;
        std::string xml;
        RC rc;
        const char *message;  // a logged text that must appear
    };
    const Case cases[] = {
        {"malformed", "<rero><grammar name='G' start='A'><structure name='A'></grammar></rero>", RC_XML_READ, ""},
        {"truncated", Document("<structure name='A'><number name='n'").substr(0, 60), RC_XML_READ, ""},
        {"empty", "", RC_XML_READ, ""},
        {"unclosed nesting", "<structure><structure/>", RC_XML_READ, ""},
        {"wrong doctype", "<!DOCTYPE html><rero/>", RC_WRONG_XML_DOCUMENT_TYPE, "Wrong document type: 'html'"},
        {"text at the top", "<other>words</other>", RC_XML_READ, "Unexpected text found: 'words'"},
        {"number without name", Document("<structure name='A'><number length='1'/></structure>"), RC_XML_READ,
         "Missing attribute 'name' for element 'number'"},
        {"element outside structure", Document("<number name='n'/>"), RC_GRAMMAR_STRUCTURE, "outside of a structure"},
        {"value on a custom element", Document("<structure name='A'><custom name='c' minval='1'/></structure>"),
         RC_NOT_IMPLEMENTED, ""},
        {"extends itself", Document("<structure name='A' extends='A'/>"), RC_SUCCESS,
         "Structure defined as its own parent: 'A'"},
        {"extends in a circle",
         Document("<structure name='A' extends='B'/><structure name='B' extends='C'/><structure name='C' extends='A'/>"),
         RC_GRAMMAR_STRUCTURE, "extends itself through its base structures"},
        {"deep nesting", Document(deep), RC_XML_READ, ""},
        {"huge attribute", Document("<structure name='" + std::string(1 << 20, 'x') + "'/>"), RC_SUCCESS, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded loaded;
        EXPECT_EQ(c.rc, loaded.Memory(c.xml));
        EXPECT_TRUE(loaded.Logged(c.message));
        for (const LoggedMessage &m : loaded.recorder.messages) {
            EXPECT_EQ("SRD", m.module);
            EXPECT_EQ(2000, m.code);
        }
    }
}

TEST(GrammarReader, ValidatesAgainstTheSchemaWithoutFailingTheRead)
{
    // Misplaced elements and attributes the schema does not list are reported
    // with line and column, and read all the same.
    struct Case {
        std::string structures;
        const char *message;
        const char *elements;  // of the first structure
    };
    const Case cases[] = {
        {"<structures><structure name='A'><number name='n' length='1'/></structure></structures>",
         "'structures'", "n(number)"},
        {"<structure name='A' colour='red'><number name='n' length='1'/></structure>", "'colour'", "n(number)"},
        {"<structure name='A'><number name='n' length='1' bytealignment='left'/></structure>", "'bytealignment'",
         "n(number)"},
        {"<structure name='A'><binary name='b' length='1'/><fixedvalue value='1'/></structure>", "'fixedvalue'",
         "b(binary)"},
        {"<structure name='A'>\n  <number name='n' length='1'><mask value='1'/></number>\n"
         "  <binary name='b' length='1'><mask value='1'/></binary></structure>",
         "'mask'", "n(number) b(binary)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        Loaded loaded;
        ASSERT_EQ(RC_SUCCESS, loaded.Memory(Document(c.structures)));
        EXPECT_TRUE(loaded.Logged(c.message));
        ASSERT_EQ(1, loaded.NodeCount());
        EXPECT_EQ(c.elements, Elements(loaded.Node(0)));
    }

    Loaded unvalidated(false);
    ASSERT_EQ(RC_SUCCESS, unvalidated.Memory(Document("<structure name='A' colour='red'/>")));
    EXPECT_TRUE(unvalidated.recorder.messages.empty());
}

TEST(GrammarReader, NeverExpandsExternalEntities)
{
    Loaded loaded;
    ASSERT_EQ(RC_SUCCESS, loaded.Memory("<!DOCTYPE rero [<!ENTITY x SYSTEM 'file:///etc/passwd'>]><rero>"
                                        "<grammar name='G' start='A'><structure name='A'>"
                                        "<description>[&x;]</description></structure></grammar></rero>"));
    HSTRING text = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureQueryDescription(loaded.Node(0), &text));
    EXPECT_EQ(std::string::npos, Text(text).find("root:"));
}

TEST(GrammarReader, ReadsValueAttributesByTheElementsValueType)
{
    Loaded loaded;
    ASSERT_EQ(RC_SUCCESS,
              loaded.Memory(Document("<structure name='A'>"
                                     "<number name='s' length='4' signed='yes' minval='-5' maxval='0x10' fixedval='7'/>"
                                     "<number name='f' length='4' type='float' signed='yes' minval='-1.5'/>"
                                     "<binary name='b' length='2' fixedval='ca fe'/>"
                                     "<string name='t' type='zero-terminated' fixedval='text'/>"
                                     "</structure>")));
    HSTRUCTURE a = loaded.Node(0);
    HVALUE value = nullptr;
    int64 number = 0;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryMinValue(ElementAt(a, 0), &value));
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberSigned(value, &number));
    EXPECT_EQ(-5, number);
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryMaxValue(ElementAt(a, 0), &value));
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberSigned(value, &number));
    EXPECT_EQ(16, number);
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(ElementAt(a, 0), 0, &value));
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberSigned(value, &number));
    EXPECT_EQ(7, number);
    double real = 0;
    VALUE_TYPE type = VALUE_NONE;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryMinValue(ElementAt(a, 1), &value));
    ASSERT_EQ(RC_SUCCESS, ValueQueryType(value, &type));
    EXPECT_EQ(VALUE_NUMBER_FLOAT, type);
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberFloat(value, &real));
    EXPECT_EQ(-1.5, real);
    const uint8 *bytes = nullptr;
    uint64 length = 0;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(ElementAt(a, 2), 0, &value));
    ASSERT_EQ(RC_SUCCESS, ValueQueryBinary(value, &bytes, &length));
    ASSERT_EQ(2u, length);
    EXPECT_EQ(0xCA, bytes[0]);
    EXPECT_EQ(0xFE, bytes[1]);
    HSTRING text = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(ElementAt(a, 3), 0, &value));
    ASSERT_EQ(RC_SUCCESS, ValueQueryString(value, &text));
    EXPECT_EQ("text", Text(text));
}
