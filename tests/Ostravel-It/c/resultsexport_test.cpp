#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "element.h"
#include "giomem.h"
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

    void Start(int64 start = 0, bool addSize = true, int32 iteration = 0)
    {
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureStart(results, nullptr, nullptr, start, iteration, nullptr, addSize,
                                                       nullptr));
    }
    void End() { ASSERT_EQ(RC_SUCCESS, ResultsAddStructureEnd(results, nullptr, 0, nullptr)); }
    void Binary(std::vector<uint8> bytes, int32 iteration = 0)
    {
        HVALUE value = nullptr;
        ValueCreate(&value);
        ValueSetBinary(value, bytes.data(), bytes.size() * 8, 0);
        ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, nullptr, (int64)bytes.size() * 8,
                                                         iteration, value, nullptr));
        ValueDestroy(value);
    }
    void Text(const char *text)
    {
        HSTRING string = nullptr;
        StringCreateFromUtf8String(&string, nullptr, text);
        HVALUE value = nullptr;
        ValueCreate(&value);
        ValueSetStringRef(value, string);
        ASSERT_EQ(RC_SUCCESS,
                  ResultsAddStructureElement(results, nullptr, nullptr, 8 * (int64)strlen(text), 0, value, nullptr));
        ValueDestroy(value);
    }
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
        HGIO output = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&output));
        EXPECT_EQ(RC_SUCCESS, GioOpen(output, GIO_OPEN_WRITE | GIO_OPEN_CREATE, nullptr));
        RC rc = ResultsExportToFile(results, output, format);
        DYNAMIC_ARRAY *bytes = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioQueryMemoryArray(output, &bytes));
        std::string text = bytes->count ? std::string((const char *)bytes->data, (size_t)bytes->count) : "";
        GioDestroy(output);
        return rc == RC_SUCCESS ? text : "[" + std::to_string(rc) + "]" + text;
    }

    HPARSINGRESULTS results = nullptr;
};

// Runs xmllint over the text; true when it is a well-formed document.
bool WellFormed(const std::string &xml)
{
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/resultsexport_testXXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        return false;
    std::string path = std::string(name.data()) + "/export.xml";
    std::ofstream(path) << xml;
    int status = system(("xmllint --noout '" + path + "' 2>/dev/null").c_str());
    unlink(path.c_str());
    rmdir(name.data());
    return status == 0;
}

std::string Golden(const char *file)
{
    std::ifstream in(std::string(BYTELOUPE_TEST_DATA) + "/results/" + file);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// The list every export test starts from: nested structures, an unaligned
// structure, an empty structure, binary and string values and masks.
void BuildSample(ResultsExportTest &test)
{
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
    EXPECT_EQ(xml, Export(EXPORT_RESULTS_FORMAT_XML));
}

TEST_F(ResultsExportTest, ListWithOnlyTheRootWritesNoResults)
{
    EXPECT_EQ("", Export(EXPORT_RESULTS_FORMAT_TEXT));
    std::string xml = Export(EXPORT_RESULTS_FORMAT_XML);
    EXPECT_TRUE(WellFormed(xml)) << xml;
    EXPECT_EQ(std::string::npos, xml.find("structure"));
}

TEST_F(ResultsExportTest, FailuresAreReturnedNotHidden)
{
    Start();
    Binary({1});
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
    EXPECT_EQ(0u, text.find("[11]")) << text;
    std::string xml = Export(EXPORT_RESULTS_FORMAT_XML);
    EXPECT_EQ(0u, xml.find("[11]")) << xml;
}

TEST_F(ResultsExportTest, NamesComeFromTheGrammarWithUnderscoresInXml)
{
    HSTRING name = nullptr;
    StringCreateFromUtf8String(&name, nullptr, "My Header");
    HSTRUCTURE structure = nullptr;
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
    StructureElementDestroy(magic);
    StructureDestroy(structure, this);
    EXPECT_EQ(" Root [0] (0)\n"
              " {\n"
              "    My Header [0] (0)\n"
              "    {\n"
              "        magic: 89 50 4E 47  [0]\n"
              "    }\n"
              " }\n",
              Export(EXPORT_RESULTS_FORMAT_TEXT));
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<results>\n"
              "    <structure name=\"My_Header\" iteration=\"0\" startpos=\"0\">\n"
              "        <binary name=\"magic\" iteration=\"0\" value=\"89 50 4E 47 \"/>\n"
              "    </structure>\n"
              "</results>\n",
              Export(EXPORT_RESULTS_FORMAT_XML));
}

}  // namespace
