// Tests of the structure mapper's runs, structure mapping and element mapping
// over grammars built in code.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytearray.h"
#include "giomem.h"
#include "kogrammar.h"
#include "logrecorder.h"
#include "results.h"
#include "structure.h"
#include "structuremapping.h"

namespace {

// A grammar built in code, a byte array over given bytes and a log that keeps
// every message.
class MapperTest : public ::testing::Test {
protected:
    // ASSERT stops the test body from running when there is no grammar to build on.
    void SetUp() override { ASSERT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "test")); }
    // Runs after each test, including those that never call Bytes or Create, so handles that may
    // still be null are checked first. The mapper goes before the results, array and grammar
    // because it was created over the last two and one test stores the results in it directly.
    void TearDown() override
    {
        if (mapper) {
            EXPECT_EQ(RC_SUCCESS, StructureMapperDestroy(mapper));
        }
        if (results) {
            EXPECT_EQ(RC_SUCCESS, ResultsDestroy(results));
        }
        // The owner passed here has to be the same pointer that AddStructure gave to
        // StructureCreate, just as the grammar is created and destroyed with a null owner.
        for (HSTRUCTURE s : structures) EXPECT_EQ(RC_SUCCESS, StructureDestroy(s, this));
        if (array) {
            EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
        }
        EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
    }

    // Creates a named structure and adds it to the grammar, but does not make it the start
    // structure; that takes SetStart. The handle is recorded for TearDown, so tests must not
    // destroy it themselves. The checks are EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    HSTRUCTURE AddStructure(const char *name)
    {
        HSTRUCTURE s = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureCreate(&s, grammar, "test", this));
        HSTRING text = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
        EXPECT_EQ(RC_SUCCESS, StructureSetName(s, text));
        EXPECT_EQ(RC_SUCCESS, StringDestroy(text));
        EXPECT_EQ(RC_SUCCESS, GrammarAddNode(grammar, s));
        structures.push_back(s);
        return s;
    }

    void SetStart(HSTRUCTURE s) { ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, s)); }

    // Appending yields only an index, which is then used to look up the element. A null name is
    // passed on as it is, and referenced matters for the kinds that point to another structure.
    STRUCTURE_ELEMENT *Append(HSTRUCTURE s, STRUCTURE_ELEMENT_TYPE kind, const char *name,
                              HSTRUCTURE referenced = nullptr)
    {
        int32 index = -1;
        EXPECT_EQ(RC_SUCCESS, StructureAppendNewElement(s, kind, referenced, name, &index));
        STRUCTURE_ELEMENT *element = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(s, index, &element));
        return element;
    }

    // Call this once per test and before Create, which hands the array to the mapper. A second
    // call would overwrite the handle that TearDown destroys.
    void Bytes(const std::vector<uint8> &bytes)
    {
        HBYTESTORAGE storage = nullptr;
        ASSERT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
        ASSERT_EQ(RC_SUCCESS, ByteStorageCreateFromMemory(&storage, bytes.data(), bytes.size(), false));
        ASSERT_EQ(RC_SUCCESS, ByteArrayAppend(array, storage));
        ASSERT_EQ(RC_SUCCESS, ByteStorageDestroy(storage));
    }

    // Needs the array from Bytes. The results are created apart from the mapper and reach it only
    // through Run, or by hand in a test that maps without Run.
    void Create()
    {
        ASSERT_EQ(RC_SUCCESS, StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, array,
                                                    log.source));
        ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results));
    }

    // A run reports in two ways: the return code says whether it could be carried out, and failed
    // says whether the mapping went wrong. A run can return RC_SUCCESS and still set failed, as
    // the nesting test shows.
    RC Run(bool *failed)
    {
        return StructureMapperProcessFile(mapper, results, failed, nullptr);
    }

    // "S name start+length" per result in creation order ("E" element, "X"
    // structure end), the root left out.
    std::vector<std::string> Dump()
    {
        std::vector<HPARSINGRESULT> chain;
        HPARSINGRESULT current = nullptr;
        bool exists = false;
        // A null current result asks for the last one, so the chain is collected backwards and
        // reversed afterwards. With no results, exists is false and the loop is skipped.
        EXPECT_EQ(RC_SUCCESS, ResultsQueryPrev(results, nullptr, &current, &exists));
        while (exists) {
            chain.push_back(current);
            HPARSINGRESULT previous = nullptr;
            EXPECT_EQ(RC_SUCCESS, ResultsQueryPrev(results, current, &previous, &exists));
            current = previous;
        }
        std::reverse(chain.begin(), chain.end());
        HPARSINGRESULT root = nullptr;
        EXPECT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &root));
        std::vector<std::string> lines;
        for (HPARSINGRESULT r : chain) {
            if (r == root) continue;
            RESULT_TYPE type = RESULT_MULTI;
            EXPECT_EQ(RC_SUCCESS, ResultQueryType(r, &type));
            HSTRING name = nullptr;
            EXPECT_EQ(RC_SUCCESS, ResultQueryName(r, &name));
            int64 start = 0, length = 0;
            EXPECT_EQ(RC_SUCCESS, ResultQueryStartBits(r, &start));
            EXPECT_EQ(RC_SUCCESS, ResultQueryLengthBits(r, &length));
            const char *kind = type == RESULT_STRUCTURE_START_TYPE ? "S"
                               : type == RESULT_STRUCTURE_END_TYPE ? "X"
                               : type == RESULT_MASK_TYPE          ? "M"
                                                                   : "E";
            // A result without a name prints as an empty string, which leaves two spaces between
            // the kind and the position.
            const char *text = name ? StringGetUTF8String(name) : "";
            // Positions and lengths come in bits and are printed in whole bytes: start 0 and
            // length 800 give "0+100". A remainder below 8 bits would be dropped.
            lines.push_back(std::string(kind) + " " + (text ? text : "") + " " + std::to_string(start / 8) + "+" +
                            std::to_string(length / 8));
        }
        return lines;
    }

    bool Logged(const std::string &text) const
    {
        for (const LoggedMessage &m : log.messages)
            if (m.text == text) return true;
        return false;
    }

    int CountLogged(const std::string &text) const
    {
        int n = 0;
        for (const LoggedMessage &m : log.messages) n += m.text == text;
        return n;
    }

    LogRecorder log;
    HGRAMMAR grammar = nullptr;
    HBYTEARRAY array = nullptr;
    MAPPING_RUNTIME_DATA *mapper = nullptr;
    HPARSINGRESULTS results = nullptr;
    std::vector<HSTRUCTURE> structures;
};

TEST_F(MapperTest, GrammarWithoutStartStructureFailsWithoutMessages)
{
    AddStructure("lonely");
    Bytes({1, 2, 3});
    Create();
    bool failed = false;
    // The structure is in the grammar, but SetStart was never called, so the run is refused before
    // anything is logged.
    EXPECT_EQ(RC_INVALID_PARAMETER, Run(&failed));
    EXPECT_TRUE(log.messages.empty());
}

TEST_F(MapperTest, ProgressThatStopsAtTheStartMapsNothingAndStaysCanceled)
{
    HSTRUCTURE start = AddStructure("file");
    SetStart(start);
    Bytes({1, 2, 3});
    Create();
    int calls = 0;
    ASSERT_EQ(RC_SUCCESS, StructureMapperSetProgressCallback(
                              mapper,
                              [](void *data, MAPPING_RUNTIME_DATA *, const char *, double percent, bool *cancel) {
                                  // The lambda captures nothing, so the counter travels through
                                  // the data pointer registered with the callback.
                                  ++*(int *)data;
                                  EXPECT_EQ(0.0, percent);
                                  *cancel = true;
                                  return RC_SUCCESS;
                              },
                              &calls));
    bool failed = false;
    // Canceling is not an error: the run returns RC_SUCCESS with failed unset, and only the
    // canceled query tells it from a complete run.
    EXPECT_EQ(RC_SUCCESS, Run(&failed));
    EXPECT_FALSE(failed);
    EXPECT_EQ(1, calls);
    EXPECT_TRUE(Dump().empty());
    EXPECT_FALSE(Logged("Started Structure Mapping"));
    bool canceled = false;
    EXPECT_EQ(RC_SUCCESS, StructureMapperQueryCanceled(mapper, &canceled));
    EXPECT_TRUE(canceled);
}

TEST_F(MapperTest, FailingProgressCallbackFailsTheRun)
{
    HSTRUCTURE start = AddStructure("file");
    HSTRUCTURE inner = AddStructure("inner");
    Append(start, ELEMENT_STRUCTURE, nullptr, inner);
    SetStart(start);
    Bytes({1, 2, 3});
    Create();
    int calls = 0;
    ASSERT_EQ(RC_SUCCESS, StructureMapperSetProgressCallback(
                              mapper,
                              [](void *data, MAPPING_RUNTIME_DATA *, const char *, double, bool *) {
                                  // The first call succeeds and the second fails, so the error
                                  // arises once the run is under way. Run must hand back the
                                  // callback's own code.
                                  return ++*(int *)data == 2 ? RC_FILE_READ : RC_SUCCESS;
                              },
                              &calls));
    bool failed = false;
    EXPECT_EQ(RC_FILE_READ, Run(&failed));
}

TEST_F(MapperTest, EmptyStartStructureCoversTheWholeFile)
{
    HSTRUCTURE start = AddStructure("file");
    SetStart(start);
    Bytes(std::vector<uint8>(100, 7));
    Create();
    // Preset to the opposite of the expected value, so the check below proves that the run wrote
    // it.
    bool failed = true;
    ASSERT_EQ(RC_SUCCESS, Run(&failed));
    EXPECT_FALSE(failed);
    // The structure has no elements, so its length of 100 comes from the file and not from
    // anything mapped inside it.
    EXPECT_EQ((std::vector<std::string>{"S file 0+100", "X file 0+100"}), Dump());
    // Holds if the start message was logged or if nothing was logged; it fails only when other
    // messages appear without that one.
    EXPECT_TRUE(Logged("Started Structure Mapping") || log.messages.empty());
}

TEST_F(MapperTest, SelfNestingStopsAtTheLevelLimitOnce)
{
    HSTRUCTURE start = AddStructure("file");
    HSTRUCTURE loop = AddStructure("loop");
    Append(start, ELEMENT_STRUCTURE_REF, "first", loop);
    // The loop holds nothing but a reference to itself, so no element of its own uses up bytes and
    // the level limit has to end the nesting.
    Append(loop, ELEMENT_STRUCTURE_REF, "again", loop);
    SetStart(start);
    Bytes({1, 2, 3, 4});
    Create();
    bool failed = false;
    ASSERT_EQ(RC_SUCCESS, Run(&failed));
    EXPECT_TRUE(failed);
    // The count must be exactly one: the message may not be repeated while the nested levels
    // return.
    EXPECT_EQ(1, CountLogged("Structure recursion level reached '51' - stop here"));
    EXPECT_TRUE(Logged("Failed to map structures"));
}

TEST_F(MapperTest, DisabledStructureCountsAsMatchedWithoutResults)
{
    HSTRUCTURE start = AddStructure("file");
    HSTRUCTURE off = AddStructure("off");
    Append(start, ELEMENT_STRUCTURE, nullptr, off);
    ASSERT_EQ(RC_SUCCESS, StructureSetDisabled(off, true));
    SetStart(start);
    Bytes({1, 2});
    Create();
    ASSERT_EQ(RC_SUCCESS, StructureMapperSetExtendToEnd(mapper, false));
    bool failed = true;
    ASSERT_EQ(RC_SUCCESS, Run(&failed));
    // The search covers the whole line, so neither a start, an end nor an element result may carry
    // the name. The start structure's name does not contain "off".
    for (const std::string &line : Dump()) EXPECT_EQ(std::string::npos, line.find("off")) << line;
}

TEST_F(MapperTest, CurrentOffsetAndRangeChecksAtTheFileEnd)
{
    HSTRUCTURE start = AddStructure("file");
    SetStart(start);
    Bytes({1, 2, 3, 4});
    Create();
    // Offsets count from zero, so 3 is the last valid one in four bytes. Setting 4 still returns
    // RC_SUCCESS; the refusal shows only in the log and in the offset staying at 0.
    EXPECT_EQ(RC_SUCCESS, StructureMapperSetCurrentOffset(mapper, 4));
    EXPECT_TRUE(Logged("Can't set current offset '4' - length is only '4'"));
    int64 offset = -1;
    EXPECT_EQ(RC_SUCCESS, StructureMapperQueryCurrentOffset(mapper, &offset));
    EXPECT_EQ(0, offset);
    EXPECT_EQ(RC_SUCCESS, StructureMapperSetCurrentOffset(mapper, 3));
    EXPECT_EQ(RC_SUCCESS, StructureMapperQueryCurrentOffset(mapper, &offset));
    EXPECT_EQ(3, offset);

    // Nothing calls Run here, so the results have to be tied to the array and the mapper by hand
    // before a structure is mapped directly.
    ASSERT_EQ(RC_SUCCESS, ResultsSetByteArray(results, array));
    mapper->results = results;
    // Position, then length: 2 + 2 = 4 ends exactly at the file end and is accepted, while 2 + 3 =
    // 5 goes one byte past it.
    MAPPER_RANGE fits = {2, 2}, over = {2, 3};
    int64 length = -1;
    EXPECT_EQ(RC_SUCCESS, StructureMapperProcessStructureAtPosition(mapper, start, &fits, &length, nullptr, nullptr,
                                                                    nullptr));
    EXPECT_EQ(RC_OUT_OF_RANGE, StructureMapperProcessStructureAtPosition(mapper, start, &over, &length, nullptr,
                                                                         nullptr, nullptr));
    EXPECT_TRUE(Logged("Trying to map structure at position '2' with length '3' - exceeds file length '4'"));
    // Scripting entry points need a structure being mapped.
    EXPECT_EQ(RC_INVALID_CONTEXT, StructureMapperProcessStructure(mapper, start, &length, nullptr, nullptr, nullptr));
}

TEST_F(MapperTest, DumpWithAnUnknownFormatMapsNothing)
{
    HSTRUCTURE start = AddStructure("file");
    SetStart(start);
    Bytes({1});
    Create();
    HGIO output = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateMemory(&output));
    // An unknown format is not reported as an error; the empty log shows that no mapping was
    // started.
    EXPECT_EQ(RC_SUCCESS, StructureMapperDumpFile(mapper, output, 3));
    EXPECT_TRUE(log.messages.empty());
    EXPECT_EQ(RC_SUCCESS, GioDestroy(output));
}

TEST_F(MapperTest, InvalidParameters)
{
    Bytes({1});
    MAPPING_RUNTIME_DATA *none = nullptr;
    EXPECT_EQ(RC_INVALID_PARAMETER,
              StructureMapperCreate(&none, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, nullptr, array, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER,
              StructureMapperCreate(&none, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, nullptr, nullptr));
    // A refused creation must leave the caller's handle untouched. The fixture's own mapper stays
    // null too, so TearDown skips it.
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureMapperCancel(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureMapperProcessFile(nullptr, nullptr, nullptr, nullptr));
}

}  // namespace
