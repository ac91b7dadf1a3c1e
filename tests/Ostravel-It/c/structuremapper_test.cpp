// Tests of the structure mapper's runs, structure mapping and element mapping
// over grammars built in code.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bytearray.h"
#include "bytearrayfixture.h"
#include "byteorder.h"
#include "giofile.h"
#include "giomem.h"
#include "grammarfixture.h"
#include "kogrammar.h"
#include "elementnumber.h"
#include "elementoffset.h"
#include "logrecorder.h"
#include "mask.h"
#include "memorymapping.h"
#include "results.h"
#include "resultsexport.h"
#include "structure.h"
#include "structuremapper.h"
#include "structurereader.h"
#include "scripttesting.h"

namespace {

// A grammar built in code, a byte array over given bytes and a log that keeps
// every message.
class MapperTest : public ::testing::Test {
protected:
    // Each test starts with an empty grammar. What else it needs is built in this order:
    // structures and their elements, the start structure, the bytes, then Create.
    void SetUp() override { ASSERT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "test")); }
    // Also called by tests in the middle of a loop to start over with a new case. It releases the
    // handles but leaves the members as they are, so such a test has to clear the vectors and null
    // the pointers before SetUp; otherwise the next TearDown would release them a second time.
    void TearDown() override
    {
        if (mapper) {
            EXPECT_EQ(RC_SUCCESS, StructureMapperDestroy(mapper));
        }
        if (results) {
            EXPECT_EQ(RC_SUCCESS, ResultsDestroy(results));
        }
        // StructureDestroy gets the same owner, this, that AddStructure passed to StructureCreate.
        for (HSTRUCTURE s : structures) EXPECT_EQ(RC_SUCCESS, StructureDestroy(s, this));
        if (array) {
            EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
        }
        EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
        for (HSTRING text : strings) EXPECT_EQ(RC_SUCCESS, StringDestroy(text));
    }

    // Makes a structure at the grammar's top level and keeps the handle for TearDown. Structures
    // made by Nested come from their element and are not kept there.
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

    // Appends an element and gives it its name in a second step. For ELEMENT_STRUCTURE that step
    // is left out; there Nested names the structure inside. A referenced structure is what
    // references and offsets lead to, or the structure to nest.
    STRUCTURE_ELEMENT *Append(HSTRUCTURE s, STRUCTURE_ELEMENT_TYPE kind, const char *name,
                              HSTRUCTURE referenced = nullptr)
    {
        int32 index = -1;
        EXPECT_EQ(RC_SUCCESS, StructureAppendNewElement(s, kind, referenced, name, &index));
        STRUCTURE_ELEMENT *element = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureQueryElementByIndex(s, index, &element));
        if (name && kind != ELEMENT_STRUCTURE) {
            HSTRING text = nullptr;
            EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
            EXPECT_EQ(RC_SUCCESS, StructureElementSetName(element, text));
            EXPECT_EQ(RC_SUCCESS, StringDestroy(text));
        }
        return element;
    }

    void Bytes(const std::vector<uint8> &bytes)
    {
        array = MakeArray(bytes);
    }

    // Needs the array, so Bytes comes first. Options such as extend-to-end or a progress callback
    // are set between Create and Run, since they belong to the mapper made here.
    void Create()
    {
        ASSERT_EQ(RC_SUCCESS, StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, array,
                                                    log.source));
        ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results));
    }

    RC Run(bool *failed)
    {
        return StructureMapperProcessFile(mapper, results, failed, nullptr);
    }

    // "S name start+length" per result in creation order ("E" element, "X"
    // structure end), the root left out.
    std::vector<std::string> Dump()
    {
        // The results can be walked from the newest to the oldest only, starting from null, so the
        // chain is collected first and then reversed into creation order.
        std::vector<HPARSINGRESULT> chain;
        HPARSINGRESULT current = nullptr;
        bool exists = false;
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
            // The root is there in every list of results and says nothing about the mapping, so it
            // is left out.
            if (r == root) continue;
            RESULT_TYPE type = RESULT_MULTI;
            EXPECT_EQ(RC_SUCCESS, ResultQueryType(r, &type));
            HSTRING name = nullptr;
            EXPECT_EQ(RC_SUCCESS, ResultQueryName(r, &name));
            // Asked in bits and divided by 8: the lines show whole bytes, and bits beyond a byte's
            // border would be cut off.
            int64 start = 0, length = 0;
            EXPECT_EQ(RC_SUCCESS, ResultQueryStartBits(r, &start));
            EXPECT_EQ(RC_SUCCESS, ResultQueryLengthBits(r, &length));
            // Whatever is neither a structure's start, its end nor a mask is shown as an element.
            const char *kind = type == RESULT_STRUCTURE_START_TYPE ? "S"
                               : type == RESULT_STRUCTURE_END_TYPE ? "X"
                               : type == RESULT_MASK_TYPE          ? "M"
                                                                   : "E";
            const char *text = name ? StringGetUTF8String(name) : "";
            lines.push_back(std::string(kind) + " " + (text ? text : "") + " " + std::to_string(start / 8) + "+" +
                            std::to_string(length / 8));
        }
        return lines;
    }

    // Compares the whole text, not a part of it, so the tests hold the exact wording of the
    // messages.
    bool Logged(const std::string &text) const
    {
        for (const LoggedMessage &m : log.messages)
            if (m.text == text) return true;
        return false;
    }

    // Used where a message must come once and not again for each level or element.
    int CountLogged(const std::string &text) const
    {
        int n = 0;
        for (const LoggedMessage &m : log.messages) n += m.text == text;
        return n;
    }


    // Keeps the string for TearDown, so that a name or an expression can be written right in the
    // call that needs it.
    HSTRING Text(const char *text)
    {
        HSTRING out = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&out, nullptr, text));
        strings.push_back(out);
        return out;
    }

    // A number element of bytes bytes (big-endian, unsigned).
    STRUCTURE_ELEMENT *Number(HSTRUCTURE s, const char *name, int64 bytes)
    {
        // Byte order and sign are set on the element itself, so that the expected values don't
        // rest on what the structure or grammar would pass down.
        STRUCTURE_ELEMENT *element = Append(s, ELEMENT_NUMBER, name);
        EXPECT_EQ(RC_SUCCESS, StructureElementSetLength(element, bytes, nullptr, LENGTH_UNIT_BYTES));
        EXPECT_EQ(RC_SUCCESS, StructureElementNumberSetEndianess(element, ENDIAN_TYPE_BIG));
        EXPECT_EQ(RC_SUCCESS, StructureElementNumberSetSigned(element, SIGNED_TYPE_UNSIGNED));
        return element;
    }

    // A structure element with a new structure named name inside s.
    HSTRUCTURE Nested(HSTRUCTURE s, const char *name, STRUCTURE_ELEMENT **out = nullptr)
    {
        // Gives the structure inside the new element. Element and structure have repeat settings
        // of their own, which the tests use for different cases; out gives the element to tests
        // that need its settings.
        STRUCTURE_ELEMENT *element = Append(s, ELEMENT_STRUCTURE, name);
        HSTRUCTURE nested = nullptr;
        EXPECT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(element, &nested));
        EXPECT_EQ(RC_SUCCESS, StructureSetName(nested, Text(name)));
        if (out) *out = element;
        return nested;
    }

    void FixedValue(STRUCTURE_ELEMENT *element, uint64 number, const char *name = "v")
    {
        // The local value is released once the element has been given it. Masks differ:
        // MaskAddFixedValue takes over the reference, so no release follows there.
        HVALUE value = nullptr;
        ASSERT_EQ(RC_SUCCESS, ValueCreate(&value));
        ASSERT_EQ(RC_SUCCESS, ValueSetNumberUnsigned(value, number));
        ASSERT_EQ(RC_SUCCESS, ValueSetName(value, Text(name)));
        ASSERT_EQ(RC_SUCCESS, StructureElementAddFixedValue(element, value));
        ASSERT_EQ(RC_SUCCESS, ValueDestroy(value));
    }

    // Maps and keeps only the element and structure start lines.
    std::vector<std::string> MapLines(bool *failed = nullptr, RC expected = RC_SUCCESS)
    {
        // The return code and the failure flag are two answers: a run whose structures don't match
        // returns RC_SUCCESS and sets the flag. The code is checked here, the flag is handed on.
        bool f = false;
        EXPECT_EQ(expected, Run(&f));
        if (failed) *failed = f;
        return Dump();
    }

    // Filled by Text and released last in TearDown, after the grammar that used them.
    std::vector<HSTRING> strings;

    LogRecorder log;
    HGRAMMAR grammar = nullptr;
    HBYTEARRAY array = nullptr;
    MAPPING_RUNTIME_DATA *mapper = nullptr;
    HPARSINGRESULTS results = nullptr;
    // The top-level structures from AddStructure, each released once by TearDown.
    std::vector<HSTRUCTURE> structures;
};

// The run is refused by its return code alone; nothing is mapped, and so nothing is logged.
TEST_F(MapperTest, GrammarWithoutStartStructureFailsWithoutMessages)
{
    AddStructure("lonely");
    Bytes({1, 2, 3});
    Create();
    bool failed = false;
    EXPECT_EQ(RC_INVALID_PARAMETER, Run(&failed));
    EXPECT_TRUE(log.messages.empty());
}

// The callback is asked once before any structure is mapped, with 0 percent. Canceling there
// leaves the results empty and is not a failure, and the canceled state can still be asked for
// after the run.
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
                                  // Counts the calls: a canceled run must not report progress
                                  // again.
                                  ++*(int *)data;
                                  EXPECT_EQ(0.0, percent);
                                  *cancel = true;
                                  return RC_SUCCESS;
                              },
                              &calls));
    bool failed = false;
    EXPECT_EQ(RC_SUCCESS, Run(&failed));
    EXPECT_FALSE(failed);
    EXPECT_EQ(1, calls);
    EXPECT_TRUE(Dump().empty());
    EXPECT_FALSE(Logged("Started Structure Mapping"));
    bool canceled = false;
    EXPECT_EQ(RC_SUCCESS, StructureMapperQueryCanceled(mapper, &canceled));
    EXPECT_TRUE(canceled);
}

// The first call comes before the mapping, so the error is given on the second, which follows the
// nested structure. The run has to hand back that very code instead of one of its own.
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
                                  return ++*(int *)data == 2 ? RC_FILE_READ : RC_SUCCESS;
                              },
                              &calls));
    bool failed = false;
    EXPECT_EQ(RC_FILE_READ, Run(&failed));
}

// The structure has no elements, so it takes no bytes itself; the extension to the end gives it
// all 100, and its end result covers the same range.
TEST_F(MapperTest, EmptyStartStructureCoversTheWholeFile)
{
    HSTRUCTURE start = AddStructure("file");
    SetStart(start);
    Bytes(std::vector<uint8>(100, 7));
    Create();
    bool failed = true;
    ASSERT_EQ(RC_SUCCESS, Run(&failed));
    EXPECT_FALSE(failed);
    EXPECT_EQ((std::vector<std::string>{"S file 0+100", "X file 0+100"}), Dump());
    // A mapping that succeeds may leave its log empty, so either state is accepted.
    EXPECT_TRUE(Logged("Started Structure Mapping") || log.messages.empty());
}

// Each level nests the next without reading a byte, so the end of the file would never stop it;
// only the level limit does. The message must come once, although all the levels above then fail
// as well.
TEST_F(MapperTest, SelfNestingStopsAtTheLevelLimitOnce)
{
    HSTRUCTURE start = AddStructure("file");
    HSTRUCTURE loop = AddStructure("loop");
    Append(start, ELEMENT_STRUCTURE_REF, "first", loop);
    STRUCTURE_ELEMENT *again = Append(loop, ELEMENT_STRUCTURE_REF, "again", loop);
    SetStart(start);
    Bytes({1, 2, 3, 4});
    Create();
    bool failed = false;
    ASSERT_EQ(RC_SUCCESS, Run(&failed));
    EXPECT_TRUE(failed);
    EXPECT_EQ(1, CountLogged("Structure recursion level reached '51' - stop here"));
    EXPECT_TRUE(Logged("Failed to map structures"));
    // The self-reference holds its structure; point it elsewhere so the grammar can end.
    EXPECT_EQ(RC_SUCCESS, StructureElementSetReferencedStructure(again, AddStructure("spare")));
}

// Extension to the end is switched off so that the results show just what the elements gave. The
// check looks for the name in each line, as a disabled structure must leave neither a start nor an
// end.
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
    for (const std::string &line : Dump()) EXPECT_EQ(std::string::npos, line.find("off")) << line;
}

// Valid offsets in a file of 4 bytes are 0 to 3. Setting 4 is answered with a message and
// RC_SUCCESS, and the offset keeps its earlier value.
TEST_F(MapperTest, CurrentOffsetAndRangeChecksAtTheFileEnd)
{
    HSTRUCTURE start = AddStructure("file");
    SetStart(start);
    Bytes({1, 2, 3, 4});
    Create();
    EXPECT_EQ(RC_SUCCESS, StructureMapperSetCurrentOffset(mapper, 4));
    EXPECT_TRUE(Logged("Can't set current offset '4' - length is only '4'"));
    int64 offset = -1;
    EXPECT_EQ(RC_SUCCESS, StructureMapperQueryCurrentOffset(mapper, &offset));
    EXPECT_EQ(0, offset);
    EXPECT_EQ(RC_SUCCESS, StructureMapperSetCurrentOffset(mapper, 3));
    EXPECT_EQ(RC_SUCCESS, StructureMapperQueryCurrentOffset(mapper, &offset));
    EXPECT_EQ(3, offset);

    // A run would tie the results to the array and the mapper; the call below goes without a run,
    // so both are done by hand.
    ASSERT_EQ(RC_SUCCESS, ResultsSetByteArray(results, array));
    mapper->results = results;
    // Position and length: 2 + 2 = 4 ends exactly at the file's end and fits, 2 + 3 = 5 goes one
    // byte beyond it.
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

// A format the dump has no writer for is answered with RC_SUCCESS before any mapping starts, which
// the empty log shows.
TEST_F(MapperTest, DumpWithAnUnknownFormatMapsNothing)
{
    HSTRUCTURE start = AddStructure("file");
    SetStart(start);
    Bytes({1});
    Create();
    HGIO output = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateMemory(&output));
    EXPECT_EQ(RC_SUCCESS, StructureMapperDumpFile(mapper, output, 3));
    EXPECT_TRUE(log.messages.empty());
    EXPECT_EQ(RC_SUCCESS, GioDestroy(output));
}

TEST_F(MapperTest, DumpWritesTheSameXmlAsTheExportOfTheMappedList)
{
    // The dump wrote the start structure as the document element, the
    // export wrapped it in a "results" element: one document shape now.
    HSTRUCTURE file = AddStructure("file");
    Number(file, "a", 1);
    HSTRUCTURE inner = Nested(file, "inner");
    Number(inner, "b", 2);
    SetStart(file);
    Bytes({1, 2, 3});
    Create();
    // Copies by the array's count, as the memory holds no terminating null byte to go by.
    auto Written = [](HGIO gio) {
        DYNAMIC_ARRAY *bytes = nullptr;
        EXPECT_EQ(RC_SUCCESS, GioQueryMemoryArray(gio, &bytes));
        return std::string((const char *)bytes->data, (size_t)bytes->count);
    };
    HGIO dumped = nullptr, exported = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateMemory(&dumped));
    ASSERT_EQ(RC_SUCCESS, GioOpen(dumped, GIO_OPEN_WRITE | GIO_OPEN_CREATE, nullptr));
    // The dump maps the file on its own and writes as it goes; the run below maps it again with
    // the same mapper into the results that are exported. Equal texts also show that the first
    // mapping left nothing behind in the mapper.
    ASSERT_EQ(RC_SUCCESS, StructureMapperDumpFile(mapper, dumped, EXPORT_RESULTS_FORMAT_XML));
    bool failed = true;
    ASSERT_EQ(RC_SUCCESS, Run(&failed));
    ASSERT_EQ(RC_SUCCESS, GioCreateMemory(&exported));
    ASSERT_EQ(RC_SUCCESS, GioOpen(exported, GIO_OPEN_WRITE | GIO_OPEN_CREATE, nullptr));
    ASSERT_EQ(RC_SUCCESS, ResultsExportToFile(results, exported, EXPORT_RESULTS_FORMAT_XML));
    const std::string xml = Written(exported);
    // Position 0 means that the text begins with this: the start structure is the document
    // element.
    EXPECT_EQ(0u, xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<structure name=\"file\"")) << xml;
    EXPECT_EQ(xml, Written(dumped));
    EXPECT_EQ(RC_SUCCESS, GioDestroy(dumped));
    EXPECT_EQ(RC_SUCCESS, GioDestroy(exported));
}

// A refused call must leave the caller's pointer as it was, so that it can't be taken for a
// mapper.
TEST_F(MapperTest, InvalidParameters)
{
    Bytes({1});
    MAPPING_RUNTIME_DATA *none = nullptr;
    EXPECT_EQ(RC_INVALID_PARAMETER,
              StructureMapperCreate(&none, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, nullptr, array, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER,
              StructureMapperCreate(&none, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, nullptr, nullptr));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureMapperCancel(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, StructureMapperProcessFile(nullptr, nullptr, nullptr, nullptr));
}

}  // namespace

namespace {

// The 10 bytes hold five records of 2 bytes, and -1 stands for no upper limit. So 1..3 stops at
// three and 1..-1 takes all five. A minimum of 6 can't be met: the mapping fails, and the five
// records that did match are taken out again.
TEST_F(MapperTest, RepeatMinimumAndMaximumOfAStructure)
{
    struct Case {
        int64 min, max;
        int records;
        bool failed;
    } cases[] = {{1, 1, 1, false}, {1, 3, 3, false}, {1, -1, 5, false}, {0, -1, 5, false}, {6, -1, 0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.min) + ".." + std::to_string(c.max));
        // Starts over for the next case: release everything, forget the handles, then set up a new
        // grammar.
        TearDown();
        structures.clear();
        strings.clear();
        mapper = nullptr;
        results = nullptr;
        array = nullptr;
        log.messages.clear();
        SetUp();
        HSTRUCTURE file = AddStructure("file");
        HSTRUCTURE record = Nested(file, "rec");
        Number(record, "x", 2);
        ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMin(record, c.min, nullptr));
        ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMax(record, c.max, nullptr));
        SetStart(file);
        Bytes(std::vector<uint8>(10, 1));
        Create();
        bool failed = false;
        std::vector<std::string> lines = MapLines(&failed);
        EXPECT_EQ(c.failed, failed);
        EXPECT_EQ(c.records, (int)std::count_if(lines.begin(), lines.end(),
                                                [](const std::string &l) { return l.rfind("E x", 0) == 0; }));
    }
}

// First x takes byte 0 and y byte 1. With a maximum of 2, x takes bytes 0 and 1, and y would read
// the 3 at byte 2, which is not the 7 it must match now. A mapper that kept its first view of the
// elements would show the old lines.
TEST_F(MapperTest, ElementSettingsChangedBetweenRunsTakeEffect)
{
    // A run may keep what it learnt of an element's settings; the next run
    // must see them afresh.
    HSTRUCTURE file = AddStructure("file");
    STRUCTURE_ELEMENT *x = Number(file, "x", 1);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMax(x, 1, nullptr));
    STRUCTURE_ELEMENT *y = Number(file, "y", 1);
    SetStart(file);
    Bytes({1, 2, 3, 4});
    Create();
    ASSERT_EQ(RC_SUCCESS, StructureMapperSetExtendToEnd(mapper, false));
    bool failed = true;
    EXPECT_EQ((std::vector<std::string>{"S file 0+2", "E x 0+1", "E y 1+1"}), MapLines(&failed));
    EXPECT_FALSE(failed);

    ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMax(x, 2, nullptr));
    FixedValue(y, 7);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetMustMatch(y, true));
    // The mapper stays the same, as that is what is tested; only the results are made anew, so
    // that the lines of the first run don't mix with the second's.
    ASSERT_EQ(RC_SUCCESS, ResultsDestroy(results));
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results));
    std::vector<std::string> lines = MapLines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "E x 1+1")) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.end(), std::find(lines.begin(), lines.end(), "E y 2+1")) << ::testing::PrintToString(lines);
}

TEST_F(MapperTest, ElementSettingsChangedDuringARunTakeEffectAtOnce)
{
    // The mapper plans each element's settings once; a change while the
    // grammar is mapped (here from the progress callback after the first
    // block, as a script might) must reach the next block.
    HSTRUCTURE file = AddStructure("file");
    STRUCTURE_ELEMENT *blocks = nullptr;
    HSTRUCTURE block = Nested(file, "block", &blocks);
    // The repeat is set on the element, not on the structure, because progress is then reported
    // after each block, and the callback needs that moment.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMax(blocks, -1, nullptr));
    STRUCTURE_ELEMENT *n = Number(block, "n", 2);
    STRUCTURE_ELEMENT *m = Number(block, "m", 1);
    SetStart(file);
    // The first block reads 3 bytes, 1 2 as 0x0102 and m. After the change a block is 2 bytes, and
    // 1 2 reads as 0x0201, so the other 4 bytes make two blocks.
    Bytes({1, 2, 3, 1, 2, 1, 2});
    Create();
    // Handed to the callback as its data, since a lambda that serves as a plain function pointer
    // can't capture.
    struct Change {
        STRUCTURE_ELEMENT *n, *m;
        int calls;
    } change = {n, m, 0};
    ASSERT_EQ(RC_SUCCESS, StructureMapperSetProgressCallback(
                              mapper,
                              [](void *data, MAPPING_RUNTIME_DATA *, const char *, double, bool *) {
                                  Change *c = (Change *)data;
                                  // The first call comes before the mapping, the second after the first block.
                                  if (c->calls++ != 1) return RC_SUCCESS;
                                  RC rc = StructureElementNumberSetEndianess(c->n, ENDIAN_TYPE_LITTLE);
                                  if (rc == RC_SUCCESS) rc = StructureElementSetDisabled(c->m, true);
                                  return rc;
                              },
                              &change));
    std::vector<std::string> lines = MapLines();
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "E m 2+1")) << ::testing::PrintToString(lines);
    EXPECT_EQ(0, std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
                  return line.rfind("E m ", 0) == 0 && line != "E m 2+1";
              })) << ::testing::PrintToString(lines);
    std::vector<uint64> numbers;
    HPARSINGRESULT current = nullptr;
    bool exists = false;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryPrev(results, nullptr, &current, &exists));
    // The walk goes from the newest result back, so each number is put in front to get the order
    // of the file.
    for (; exists; ResultsQueryPrev(results, current, &current, &exists)) {
        STRUCTURE_ELEMENT *element = nullptr;
        if (ResultQueryStructureElement(current, &element, nullptr, nullptr) != RC_SUCCESS || element != n) continue;
        HVALUE value = nullptr;
        uint64 number = 0;
        ASSERT_EQ(RC_SUCCESS, ResultQueryValue(current, &value));
        ASSERT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(value, &number));
        numbers.insert(numbers.begin(), number);
    }
    EXPECT_EQ((std::vector<uint64>{0x0102, 0x0201, 0x0201}), numbers);
}

TEST_F(MapperTest, ElementsReplacedWhileTheirStructureRepeatsTakeEffectAtOnce)
{
    // The repetitions of a structure may keep its elements from one to the
    // next; an element replaced meanwhile (here from the progress callback
    // after the first nested tick, as a script might) must be mapped in the
    // next repetition.
    HSTRUCTURE file = AddStructure("file");
    // Here the structure repeats itself, so its elements could be held over from one repetition to
    // the next; the nested "tick" gives a progress call in the middle of one.
    HSTRUCTURE rec = Nested(file, "rec");
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMax(rec, -1, nullptr));
    Number(rec, "a", 1);
    HSTRUCTURE tick = Nested(rec, "tick");
    Number(tick, "t", 1);
    SetStart(file);
    Bytes({1, 2, 3, 4, 5, 6, 7, 8});
    Create();
    ASSERT_EQ(RC_SUCCESS, StructureMapperSetExtendToEnd(mapper, false));
    struct Change {
        HSTRUCTURE rec;
        int calls;
    } change = {rec, 0};
    ASSERT_EQ(RC_SUCCESS, StructureMapperSetProgressCallback(
                              mapper,
                              [](void *data, MAPPING_RUNTIME_DATA *, const char *, double, bool *) {
                                  Change *c = (Change *)data;
                                  // The first call comes before the mapping, the second after the first tick.
                                  if (c->calls++ != 1) return RC_SUCCESS;
                                  // Replaces the 1-byte "a" at index 0 by a 2-byte "w" in front of
                                  // "tick". The repetition that is under way has already read its
                                  // "a" and must end as it began.
                                  RC rc = StructureDeleteElementAtIndex(c->rec, 0);
                                  if (rc == RC_SUCCESS)
                                      rc = StructureInsertNewElementAtIndex(c->rec, ELEMENT_NUMBER, nullptr, nullptr,
                                                                            "w", 0);
                                  STRUCTURE_ELEMENT *w = nullptr;
                                  if (rc == RC_SUCCESS) rc = StructureQueryElementByIndex(c->rec, 0, &w);
                                  if (rc == RC_SUCCESS)
                                      rc = StructureElementSetLength(w, 2, nullptr, LENGTH_UNIT_BYTES);
                                  HSTRING name = nullptr;
                                  if (rc == RC_SUCCESS) rc = StringCreateFromUtf8String(&name, nullptr, "w");
                                  if (rc == RC_SUCCESS) rc = StructureElementSetName(w, name);
                                  // The name is released whether or not setting it worked.
                                  if (name) StringDestroy(name);
                                  return rc;
                              },
                              &change));
    // The first repetition is a and tick, 2 bytes; the next two are w and tick, 3 bytes each: 2 +
    // 3 + 3 = 8, the whole file.
    EXPECT_EQ((std::vector<std::string>{"S file 0+8", "S rec 0+2", "E a 0+1", "S tick 1+1", "E t 1+1", "S rec 2+3",
                                        "E w 2+2", "S tick 4+1", "E t 4+1", "S rec 5+3", "E w 5+2", "S tick 7+1",
                                        "E t 7+1"}),
              MapLines());
}

// The count of 3 limits a structure that otherwise repeats without end. Bytes 1 to 3 become
// records, "tail" reads byte 4, and byte 5 stays outside, since the file is not extended to its
// end.
TEST_F(MapperTest, RepeatCountElementGivesTheRepetitions)
{
    HSTRUCTURE file = AddStructure("file");
    STRUCTURE_ELEMENT *count = Number(file, "n", 1);
    HSTRUCTURE record = Nested(file, "rec");
    Number(record, "x", 1);
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMax(record, -1, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatCountElement(record, count));
    Number(file, "tail", 1);
    SetStart(file);
    Bytes({3, 10, 11, 12, 13, 14});
    Create();
    ASSERT_EQ(RC_SUCCESS, StructureMapperSetExtendToEnd(mapper, false));
    std::vector<std::string> lines = MapLines();
    EXPECT_EQ((std::vector<std::string>{"S file 0+5", "E n 0+1", "S rec 1+1", "E x 1+1", "S rec 2+1", "E x 2+1",
                                        "S rec 3+1", "E x 3+1", "E tail 4+1"}),
              lines);
}

// The length is an expression over an element inside the structure itself, so it is known only
// after "len" was read. With "len + 1" the lengths 2, 1 and 0 make chunks of 3, 2 and 1 bytes,
// which start at 0, 3 and 5.
TEST_F(MapperTest, LengthsFromEarlierAndOwnElements)
{
    struct Case {
        const char *length;
        std::vector<uint8> bytes;
        std::vector<int64> starts;  // of the chunks
    } cases[] = {
        {"this.len", {3, 0, 0, 2, 0, 1}, {0, 3, 5}},
        {"len + 1", {2, 0, 0, 1, 0, 0}, {0, 3, 5}},
        {"len", {2, 0, 1, 0}, {0, 2}},  // a length of 0 ends the chunks
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        TearDown();
        structures.clear();
        strings.clear();
        log.messages.clear();
        mapper = nullptr;
        results = nullptr;
        array = nullptr;
        SetUp();
        HSTRUCTURE file = AddStructure("file");
        HSTRUCTURE chunk = Nested(file, "chunk");
        Number(chunk, "len", 1);
        ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMax(chunk, -1, nullptr));
        ASSERT_EQ(RC_SUCCESS, StructureSetLength(chunk, 0, Text(c.length), LENGTH_UNIT_BYTES));
        SetStart(file);
        Bytes(c.bytes);
        Create();
        // The start is read from the text behind "S chunk "; stoll stops at the plus sign before
        // the length.
        std::vector<int64> starts;
        for (const std::string &line : MapLines())
            if (line.rfind("S chunk ", 0) == 0) starts.push_back(std::stoll(line.substr(8)));
        EXPECT_EQ(c.starts, starts);
    }
}

// "prev." looks among results read before the structure. The size of 4 gives the body bytes 1 to
// 4, although its one element takes a single byte; the rest is skipped, so "tail" stands at byte
// 5.
TEST_F(MapperTest, PrevLengthSkipsTheRestOfTheStructure)
{
    HSTRUCTURE file = AddStructure("file");
    Number(file, "size", 1);
    HSTRUCTURE body = Nested(file, "body");
    Number(body, "x", 1);
    ASSERT_EQ(RC_SUCCESS, StructureSetLength(body, 0, Text("prev.size"), LENGTH_UNIT_BYTES));
    Number(file, "tail", 1);
    SetStart(file);
    Bytes({4, 1, 2, 3, 4, 9});
    Create();
    std::vector<std::string> lines = MapLines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "E tail 5+1"));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "S body 1+4"));
}

// A length whose name is unknown is dropped instead of failing the structure, so "x" is still
// mapped at byte 0. Either of two messages may tell of it.
TEST_F(MapperTest, UnknownPrevLengthIsLoggedAndTheStructureStillMapped)
{
    HSTRUCTURE file = AddStructure("file");
    HSTRUCTURE body = Nested(file, "body");
    Number(body, "x", 1);
    ASSERT_EQ(RC_SUCCESS, StructureSetLength(body, 0, Text("prev.nothing"), LENGTH_UNIT_BYTES));
    SetStart(file);
    Bytes({1, 2});
    Create();
    std::vector<std::string> lines = MapLines();
    EXPECT_TRUE(Logged("Length of name 'prev.nothing' not found in parsed results") ||
                Logged("Length with name 'prev.nothing' of structure 'body' not found"));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "E x 0+1"));
}

// Ten bytes in steps of 4: the third repetition starts at 8 and finds 2 bytes instead of 4. It is
// kept and closed at the file's end with the length 2.
TEST_F(MapperTest, FixedLengthWithUnlimitedRepeatsClosesTheLastRepetitionAtTheEnd)
{
    HSTRUCTURE file = AddStructure("file");
    HSTRUCTURE record = Nested(file, "rec");
    Number(record, "x", 1);
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMax(record, -1, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureSetLength(record, 4, nullptr, LENGTH_UNIT_BYTES));
    SetStart(file);
    Bytes(std::vector<uint8>(10, 5));
    Create();
    std::vector<std::string> starts;
    for (const std::string &line : MapLines())
        if (line[0] == 'S' && line.find("rec") != std::string::npos) starts.push_back(line);
    EXPECT_EQ((std::vector<std::string>{"S rec 0+4", "S rec 4+4", "S rec 8+2"}), starts);
}

TEST_F(MapperTest, RepetitionFilledToTheEndOfTheSpaceIsTheLast)
{
    // A nested structure whose number finds no byte left matches with
    // nothing; it must not make a repetition of its own at the end.
    struct Case {
        const char *name;
        bool fixedLength;  // "rec" is 4 bytes long, else the file extends to its end
        std::vector<std::string> starts;
    };
    const Case cases[] = {
        {"fixed length", true, {"S file 0+8", "S rec 0+4", "S rec 4+4"}},
        {"start structure extended to the end", false, {"S file 0+8", "S rec 0+1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        mapper = nullptr;
        results = nullptr;
        array = nullptr;
        structures.clear();
        strings.clear();
        log.messages.clear();
        SetUp();
        HSTRUCTURE file = AddStructure("file");
        HSTRUCTURE record = Nested(file, "rec");
        HSTRUCTURE wrap = Nested(record, "wrap");
        Number(wrap, "x", 1);
        // The structure that repeats without limit is a different one in each case: the record of
        // fixed length, or the start structure, whose first repetition is extended over all 8
        // bytes and leaves no room for another.
        HSTRUCTURE repeated = c.fixedLength ? record : file;
        ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMax(repeated, -1, nullptr));
        if (c.fixedLength) {
            ASSERT_EQ(RC_SUCCESS, StructureSetLength(record, 4, nullptr, LENGTH_UNIT_BYTES));
        }
        SetStart(file);
        Bytes(std::vector<uint8>(8, 5));
        Create();
        bool failed = true;
        std::vector<std::string> starts;
        for (const std::string &line : MapLines(&failed))
            if (line.rfind("S file", 0) == 0 || line.rfind("S rec", 0) == 0) starts.push_back(line);
        EXPECT_FALSE(failed);
        EXPECT_EQ(c.starts, starts);
    }
}

// With variable order each repetition takes whichever element matches. The bytes 2, 1, 1, 2 give
// B, A, A, B inside a single "tags" result; 9 matches neither and ends it, so "rest" reads it.
TEST_F(MapperTest, VariableOrderTakesOneElementPerRepetitionInOneStructure)
{
    HSTRUCTURE file = AddStructure("file");
    HSTRUCTURE tags = Nested(file, "tags");
    ASSERT_EQ(RC_SUCCESS, StructureSetOrder(tags, ORDER_TYPE_VARIABLE));
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMax(tags, -1, nullptr));
    STRUCTURE_ELEMENT *a = Number(tags, "A", 1);
    STRUCTURE_ELEMENT *b = Number(tags, "B", 1);
    FixedValue(a, 1);
    FixedValue(b, 2);
    // Without must-match the first element would accept any byte, and the order of the bytes would
    // not show.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetMustMatch(a, true));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetMustMatch(b, true));
    Number(file, "rest", 1);
    SetStart(file);
    Bytes({2, 1, 1, 2, 9});
    Create();
    std::vector<std::string> lines = MapLines();
    EXPECT_EQ((std::vector<std::string>{"S file 0+5", "S tags 0+4", "E B 0+1", "E A 1+1", "E A 2+1", "E B 3+1",
                                        "E rest 4+1"}),
              lines);
}

// "h" ends at byte 1; the next multiple of 4 is 4, so the record starts there and bytes 1 to 3 are
// skipped.
TEST_F(MapperTest, AlignmentSkipsToTheNextMultiple)
{
    HSTRUCTURE file = AddStructure("file");
    Number(file, "h", 1);
    HSTRUCTURE record = Nested(file, "rec");
    Number(record, "x", 1);
    ASSERT_EQ(RC_SUCCESS, StructureSetAlignment(record, 4));
    SetStart(file);
    Bytes(std::vector<uint8>(8, 0));
    Create();
    std::vector<std::string> lines = MapLines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "E x 4+1")) << ::testing::PrintToString(lines);
}

// The byte 3 is neither of the two fixed values. As plain names for values they don't matter to
// the mapping, and "n" is mapped; where a match is demanded, the element gives no result and the
// run fails.
TEST_F(MapperTest, FixedValuesWithAndWithoutMustMatch)
{
    for (bool mustMatch : {false, true}) {
        SCOPED_TRACE(mustMatch);
        TearDown();
        structures.clear();
        strings.clear();
        log.messages.clear();
        mapper = nullptr;
        results = nullptr;
        array = nullptr;
        SetUp();
        HSTRUCTURE file = AddStructure("file");
        STRUCTURE_ELEMENT *n = Number(file, "n", 1);
        FixedValue(n, 1);
        FixedValue(n, 2);
        ASSERT_EQ(RC_SUCCESS, StructureElementSetMustMatch(n, mustMatch));
        SetStart(file);
        Bytes({3});
        Create();
        bool failed = false;
        std::vector<std::string> lines = MapLines(&failed);
        EXPECT_EQ(mustMatch, failed);
        EXPECT_EQ(!mustMatch, std::find(lines.begin(), lines.end(), "E n 0+1") != lines.end());
    }
}

// The byte 0x35 gives 5 under the mask 0x0F and 0x30 under 0xF0. The first meets the fixed value
// 5, so the mask's result carries the name "five"; the second has no fixed value and stays a plain
// number.
TEST_F(MapperTest, MaskResultsTakeTheirFixedValue)
{
    HSTRUCTURE file = AddStructure("file");
    STRUCTURE_ELEMENT *n = Number(file, "flags", 1);
    HMASK low = nullptr, high = nullptr;
    ASSERT_EQ(RC_SUCCESS, MaskCreate(&low));
    ASSERT_EQ(RC_SUCCESS, MaskSetName(low, Text("low")));
    ASSERT_EQ(RC_SUCCESS, MaskSetValue(low, 0x0F));
    HVALUE five = nullptr;
    ASSERT_EQ(RC_SUCCESS, ValueCreate(&five));
    ASSERT_EQ(RC_SUCCESS, ValueSetNumberUnsigned(five, 5));
    ASSERT_EQ(RC_SUCCESS, ValueSetName(five, Text("five")));
    ASSERT_EQ(RC_SUCCESS, MaskAddFixedValue(low, five));  // the mask takes the reference
    ASSERT_EQ(RC_SUCCESS, MaskCreate(&high));
    ASSERT_EQ(RC_SUCCESS, MaskSetName(high, Text("high")));
    ASSERT_EQ(RC_SUCCESS, MaskSetValue(high, 0xF0));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberAddMask(n, low));
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberAddMask(n, high));
    // The element keeps the masks it was given, so the local references can go before the mapping.
    ASSERT_EQ(RC_SUCCESS, MaskDestroy(low));
    ASSERT_EQ(RC_SUCCESS, MaskDestroy(high));
    SetStart(file);
    Bytes({0x35});
    Create();
    MapLines();
    HVALUE value = nullptr;
    bool found = false;
    // Results can still be looked up by name in the mapper after the run, and masks are found
    // there like elements.
    ASSERT_EQ(RC_SUCCESS, StructureMapperFindResultValue(mapper, "low", &value, &found));
    ASSERT_TRUE(found);
    HSTRING name = nullptr;
    ASSERT_EQ(RC_SUCCESS, ValueQueryName(value, &name));
    EXPECT_STREQ("five", StringGetUTF8String(name));
    uint64 number = 0;
    ASSERT_EQ(RC_SUCCESS, StructureMapperFindResultValue(mapper, "high", &value, &found));
    ASSERT_TRUE(found);
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(value, &number));
    EXPECT_EQ(0x30u, number);  // the masked bits are not shifted
}

TEST_F(MapperTest, AMaskOfManyFixedValuesGivesTheFirstItHoldsInEveryRepetition)
{
    // More fixed values than the mapper walks before it finds them by lookup,
    // over more repetitions than it walks them: each mask result carries the
    // first fixed value of its number (7 twice: the first one), or its own
    // value where none has it. A float fixed value counts as its integer.
    HSTRUCTURE file = AddStructure("file");
    HSTRUCTURE record = Nested(file, "record");
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMax(record, -1, nullptr));
    STRUCTURE_ELEMENT *n = Number(record, "flags", 1);
    HMASK low = nullptr;
    ASSERT_EQ(RC_SUCCESS, MaskCreate(&low));
    ASSERT_EQ(RC_SUCCESS, MaskSetName(low, Text("low")));
    ASSERT_EQ(RC_SUCCESS, MaskSetValue(low, 0x1F));
    // The values 0 to 18 are named m0 to m18; the last one, m19, holds 7 again and must lose to
    // m7. Value 12 is stored as a float.
    for (int i = 0; i < 20; i++) {
        HVALUE fixed = nullptr;
        ASSERT_EQ(RC_SUCCESS, ValueCreate(&fixed));
        if (i == 12)
            ASSERT_EQ(RC_SUCCESS, ValueSetNumberFloat(fixed, 12.0));
        else
            ASSERT_EQ(RC_SUCCESS, ValueSetNumberUnsigned(fixed, i == 19 ? 7 : (uint64)i));
        ASSERT_EQ(RC_SUCCESS, ValueSetName(fixed, Text(("m" + std::to_string(i)).c_str())));
        ASSERT_EQ(RC_SUCCESS, MaskAddFixedValue(low, fixed));
    }
    ASSERT_EQ(RC_SUCCESS, StructureElementNumberAddMask(n, low));
    ASSERT_EQ(RC_SUCCESS, MaskDestroy(low));
    SetStart(file);
    std::vector<uint8> bytes;
    // The three high bits lie outside the mask 0x1F. They make each byte at least 224, so a lookup
    // by the unmasked number would find no name.
    for (int i = 0; i < 64; i++) bytes.push_back((uint8)(0xE0 | (i % 32)));
    Bytes(bytes);
    Create();
    MapLines();
    int checked = 0;
    HPARSINGRESULT result = nullptr;
    bool exists = false;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryPrev(results, nullptr, &result, &exists));
    for (; exists; checked++) {
        RESULT_TYPE type = RESULT_MULTI;
        ASSERT_EQ(RC_SUCCESS, ResultQueryType(result, &type));
        if (type == RESULT_MASK_TYPE) {
            HVALUE value = nullptr;
            HSTRING name = nullptr;
            uint64 number = 0;
            ASSERT_EQ(RC_SUCCESS, ResultQueryValue(result, &value));
            ASSERT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(value, &number));
            ASSERT_EQ(RC_SUCCESS, ValueQueryName(value, &name));
            // Numbers 19 to 31 have no fixed value, so an empty name is expected for them.
            const std::string expected = number < 19 ? "m" + std::to_string(number) : "";
            EXPECT_EQ(expected, name ? StringGetUTF8String(name) : "") << number;
        }
        HPARSINGRESULT previous = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsQueryPrev(results, result, &previous, &exists));
        result = previous;
    }
    // Each of the 64 records brings a structure, a number and a mask, which is 192 results, and
    // the file's own come on top. A walk that ended early would fail here.
    EXPECT_GT(checked, 64 * 3);
}

// The element ends at byte 2; the end result stands for the remaining 98 bytes, and the start
// result grows to the full 100.
TEST_F(MapperTest, ExtendToEndClosesTheStartStructureAtTheFileEnd)
{
    HSTRUCTURE file = AddStructure("file");
    Number(file, "a", 2);
    SetStart(file);
    Bytes(std::vector<uint8>(100, 0));
    Create();
    std::vector<std::string> lines = MapLines();
    EXPECT_EQ((std::vector<std::string>{"S file 0+100", "E a 0+2", "X file 2+98"}), lines);
}

TEST_F(MapperTest, StructureLongerThanTheBytesLeftStaysEmptyAndTheMappingGoesOn)
{
    // Lengths that do not fit: 8 bytes, and 2^61 bytes, whose bits wrapped
    // to 0 and mapped as if the structure fitted.
    const int64 lengths[] = {8, (int64)1 << 61, INT64_MAX};
    for (int64 length : lengths) {
        SCOPED_TRACE(length);
        TearDown();
        structures.clear();
        strings.clear();
        log.messages.clear();
        mapper = nullptr;
        results = nullptr;
        array = nullptr;
        SetUp();
        HSTRUCTURE file = AddStructure("file");
        HSTRUCTURE body = Nested(file, "body");
        Number(body, "x", 1);
        ASSERT_EQ(RC_SUCCESS, StructureSetLength(body, length, nullptr, LENGTH_UNIT_BYTES));
        Number(file, "after", 1);
        SetStart(file);
        Bytes({1, 2, 3, 4});
        Create();
        ASSERT_EQ(RC_SUCCESS, StructureMapperSetExtendToEnd(mapper, false));
        bool failed = true;
        std::vector<std::string> lines = MapLines(&failed);
        EXPECT_FALSE(failed);
        // The body leaves no result and takes no bytes, so "after" is read at byte 0, where the
        // body would have been.
        EXPECT_EQ((std::vector<std::string>{"S file 0+1", "E after 0+1"}), lines);
    }
}

TEST_F(MapperTest, TruncatedFileMapsWhatItHas)
{
    // Chunks of a length byte and that many bytes; the last one is cut short.
    HSTRUCTURE file = AddStructure("file");
    HSTRUCTURE chunk = Nested(file, "chunk");
    Number(chunk, "len", 1);
    STRUCTURE_ELEMENT *data = Append(chunk, ELEMENT_BINARY, "data");
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(data, 0, Text("len"), LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMax(chunk, -1, nullptr));
    SetStart(file);
    // The chunks are 2 1 1 at byte 0, 3 2 2 2 at byte 3, and one at byte 7 that announces 200
    // bytes where one is left. The two whole ones stay; the last must not appear as if it were
    // whole.
    Bytes({2, 1, 1, 3, 2, 2, 2, 200, 1});
    Create();
    std::vector<std::string> lines = MapLines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "S chunk 3+4"));
    EXPECT_EQ(lines.end(), std::find(lines.begin(), lines.end(), "S chunk 7+2"));
}

TEST_F(MapperTest, FileThatShrankBeforeMappingEndsWithAReadError)
{
    // The array reads the file on demand (as the application and the mapping
    // program do); the file loses its second half after it was opened.
    HSTRUCTURE file = AddStructure("file");
    // "first" lies within the bytes that remain after the file is cut, "skip" and "last" reach
    // beyond them.
    Number(file, "first", 4);
    STRUCTURE_ELEMENT *skip = Append(file, ELEMENT_BINARY, "skip");
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(skip, 600000, nullptr, LENGTH_UNIT_BYTES));
    Number(file, "last", 4);
    SetStart(file);

    const char *base = getenv("TMPDIR");
    std::string folder = std::string(base && *base ? base : "/tmp") + "/structuremapper_test.XXXXXX";
    // mkdtemp writes into the string's own characters; the length stays the same, so the string
    // remains valid.
    ASSERT_NE(nullptr, mkdtemp(&folder[0]));
    const std::string path = folder + "/shrinks.bin";
    std::ofstream(path, std::ios::binary) << std::string(1000000, 'x');
    HGIO input = nullptr;
    HBYTESTORAGE storage = nullptr;
    ASSERT_EQ(RC_SUCCESS, GioCreateFile(&input));
    ASSERT_EQ(RC_SUCCESS, GioOpenFile(input, GIO_OPEN_READ, path.c_str()));
    ASSERT_EQ(RC_SUCCESS, ByteStorageCreateFromFile(&storage, input));
    // The storage goes on reading the file after the local handle to the input has been released.
    ASSERT_EQ(RC_SUCCESS, GioDestroy(input));
    ASSERT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
    ASSERT_EQ(RC_SUCCESS, ByteArrayAppend(array, storage));
    ASSERT_EQ(RC_SUCCESS, ByteStorageDestroy(storage));
    // Cut only after the storage was made over 1,000,000 bytes: the mapper still counts on the old
    // length, and just the first 1000 bytes can be read.
    ASSERT_EQ(0, truncate(path.c_str(), 1000));
    Create();

    // The run ends with the storage's read error; what was read before the
    // missing bytes stays, nothing is made up from them.
    bool failed = false;
    EXPECT_EQ(RC_FILE_READ, Run(&failed));
    EXPECT_EQ((std::vector<std::string>{"S file 0+4", "E first 0+4"}), Dump());
    unlink(path.c_str());
    rmdir(folder.c_str());
}

// Here the 55 levels are different structures, not one that names itself, so the limit counts
// depth and not repeated visits. "deep" lies below the limit and is not reached.
TEST_F(MapperTest, NestingBeyondFiftyLevelsStopsOnce)
{
    HSTRUCTURE file = AddStructure("file");
    HSTRUCTURE level = file;
    for (int i = 0; i < 55; i++) level = Nested(level, ("n" + std::to_string(i)).c_str());
    Number(level, "deep", 1);
    SetStart(file);
    Bytes({1, 2});
    Create();
    bool failed = false;
    MapLines(&failed);
    EXPECT_TRUE(failed);
    EXPECT_EQ(1, CountLogged("Structure recursion level reached '51' - stop here"));
}

// The heads are 2 7 and 3 7; the third, 9 8, fails on its magic and is cut, so the body starts at
// byte 4. Its length must be the 3 of the second head; the 9 was read last but went away with its
// repetition.
TEST_F(MapperTest, LookupsByNameSurviveCutRepetitions)
{
    // "size" is read again by repetitions that fail and are cut; the length
    // that follows must see the last one that stayed.
    HSTRUCTURE file = AddStructure("file");
    HSTRUCTURE head = Nested(file, "head");
    Number(head, "size", 1);
    STRUCTURE_ELEMENT *magic = Number(head, "magic", 1);
    FixedValue(magic, 7);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetMustMatch(magic, true));
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMax(head, -1, nullptr));
    HSTRUCTURE body = Nested(file, "body");
    Number(body, "x", 1);
    ASSERT_EQ(RC_SUCCESS, StructureSetLength(body, 0, Text("prev.size"), LENGTH_UNIT_BYTES));
    SetStart(file);
    Bytes({2, 7, 3, 7, 9, 8, 0, 0, 0, 0});
    Create();
    std::vector<std::string> lines = MapLines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "S body 4+3")) << ::testing::PrintToString(lines);
}

// "first" reads 2. "second" reads 3 7 and then 4 9, which is cut because of the 9. The body starts
// at byte 3 and is 3 bytes long; 2 would be the older element's size and 4 the cut one's.
TEST_F(MapperTest, LookupsByNameTakeTheNewestOfElementsSharingTheName)
{
    // Two elements are named "size": the length sees the newer one's last
    // repetition that stayed, neither the older element nor a cut repetition.
    HSTRUCTURE file = AddStructure("file");
    HSTRUCTURE first = Nested(file, "first");
    Number(first, "size", 1);
    HSTRUCTURE second = Nested(file, "second");
    Number(second, "size", 1);
    STRUCTURE_ELEMENT *magic = Number(second, "magic", 1);
    FixedValue(magic, 7);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetMustMatch(magic, true));
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMax(second, -1, nullptr));
    HSTRUCTURE body = Nested(file, "body");
    Number(body, "x", 1);
    ASSERT_EQ(RC_SUCCESS, StructureSetLength(body, 0, Text("prev.size"), LENGTH_UNIT_BYTES));
    SetStart(file);
    Bytes({2, 3, 7, 4, 9, 8, 8, 8, 8, 8});
    Create();
    std::vector<std::string> lines = MapLines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "S body 3+3")) << ::testing::PrintToString(lines);
}

// 100 MiB in blocks of 4096 bytes are 25600 blocks. The cancel at 50 percent should leave about
// 12800 of them.
TEST_F(MapperTest, CancelingHalfWayStopsPromptlyWithTheResultsSoFar)
{
    const size_t size = 100u << 20;
    HSTRUCTURE file = AddStructure("file");
    STRUCTURE_ELEMENT *blocks = nullptr;
    HSTRUCTURE block = Nested(file, "block", &blocks);
    STRUCTURE_ELEMENT *data = Append(block, ELEMENT_BINARY, "data");
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(data, 4096, nullptr, LENGTH_UNIT_BYTES));
    // Repeated as an element: every block is a structure of its own, and
    // progress is reported after each.
    ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMax(blocks, -1, nullptr));
    SetStart(file);
    Bytes(std::vector<uint8>(size, 0));
    Create();
    struct Progress {
        int calls = 0;
        double last = 0;
    } progress;
    ASSERT_EQ(RC_SUCCESS, StructureMapperSetProgressCallback(
                              mapper,
                              [](void *data, MAPPING_RUNTIME_DATA *, const char *, double percent, bool *cancel) {
                                  Progress *p = (Progress *)data;
                                  p->calls++;
                                  p->last = percent;
                                  // Asks to stop at the first report from 50 percent on. The last
                                  // report must then lie below 51, which holds only if the mapper
                                  // stops soon after being asked.
                                  if (percent >= 50.0) *cancel = true;
                                  return RC_SUCCESS;
                              },
                              &progress));
    bool failed = false;
    ASSERT_EQ(RC_SUCCESS, Run(&failed));
    EXPECT_LT(progress.last, 51.0);
    int count = 0;
    for (const std::string &line : Dump()) count += line.rfind("S block", 0) == 0;
    // A difference of 2 blocks allows for the one at whose report the stop was asked.
    EXPECT_NEAR(size / 4096 / 2, count, 2);
    EXPECT_FALSE(failed);  // a cancelled run is no failure
}

// A structure that repeats itself (rather than an element that repeats it)
// is one structure to the mapper: on a big file its repetitions must still
// report progress along the way, and a stop asked for there must end them.
TEST_F(MapperTest, RepeatedStructureReportsProgressAlongTheWayAndStopsWhenAsked)
{
    const int blocksInFile = 6144;  // 24 MiB
    HSTRUCTURE file = AddStructure("file");
    HSTRUCTURE block = Nested(file, "block");
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMax(block, -1, nullptr));
    STRUCTURE_ELEMENT *data = Append(block, ELEMENT_BINARY, "data");
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(data, 4096, nullptr, LENGTH_UNIT_BYTES));
    SetStart(file);
    Bytes(std::vector<uint8>((size_t)blocksInFile * 4096, 0));
    struct Progress {
        std::vector<double> percents;
        double stopAt;
    };
    // A percentage of 1000 is not reached, so the first round maps the whole file; the second one
    // asks to stop at half.
    for (double stopAt : {1000.0, 50.0}) {
        SCOPED_TRACE(stopAt);
        // The second round keeps the grammar and the bytes and renews just the mapper and the
        // results, so the canceled state or old blocks can't carry over.
        if (mapper) {
            ASSERT_EQ(RC_SUCCESS, StructureMapperDestroy(mapper));
            ASSERT_EQ(RC_SUCCESS, ResultsDestroy(results));
        }
        Create();
        Progress progress{{}, stopAt};
        ASSERT_EQ(RC_SUCCESS, StructureMapperSetProgressCallback(
                                  mapper,
                                  [](void *data, MAPPING_RUNTIME_DATA *, const char *, double percent, bool *cancel) {
                                      Progress *p = (Progress *)data;
                                      p->percents.push_back(percent);
                                      if (percent >= p->stopAt) *cancel = true;
                                      return RC_SUCCESS;
                                  },
                                  &progress));
        bool failed = false;
        ASSERT_EQ(RC_SUCCESS, Run(&failed));
        EXPECT_FALSE(failed);  // a cancelled run is no failure either
        int blocks = 0;
        for (const std::string &line : Dump()) blocks += line.rfind("S block", 0) == 0;
        std::vector<double> along;
        // Leaves out the reports at the very start and the end, which would be there even if the
        // repetitions reported nothing.
        for (double percent : progress.percents)
            if (percent > 0 && percent < 100) along.push_back(percent);
        EXPECT_TRUE(std::is_sorted(along.begin(), along.end()));
        if (stopAt > 100) {
            EXPECT_EQ(blocksInFile, blocks);
            // Ten reports at least, so that a user sees the progress move, and 200 at most: 6144
            // blocks must not cause a report each.
            EXPECT_GE(along.size(), 10u);
            EXPECT_LE(along.size(), 200u);
            EXPECT_EQ(100.0, progress.percents.back());
        } else {
            EXPECT_LT(progress.percents.back(), 60.0);
            // The reports lie some blocks apart, so the stop comes less exactly than with one
            // report per block: 3072 blocks, give or take 614.
            EXPECT_NEAR(blocksInFile / 2, blocks, blocksInFile / 10);
        }
    }
}

}  // namespace

namespace {

// The first pointer leads to byte 3, whose value is mapped. A pointer of 0 is not followed, but
// its own result stays. A pointer of 4 in a file of 4 bytes is already one past the last byte and
// is reported.
TEST_F(MapperTest, OffsetsTargetsNullAndPastTheEnd)
{
    struct Case {
        std::vector<uint8> bytes;
        bool followNull;
        const char *line;     // expected among the results, or ""
        const char *message;  // expected in the log, or ""
    } cases[] = {
        {{3, 0, 0, 42}, false, "E value 3+1", ""},
        {{0, 9}, false, "E ptr 0+1", ""},
        {{4, 0, 0, 0}, false, "", "Offset with value '4'/4' points behind file size '4'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        structures.clear();
        strings.clear();
        log.messages.clear();
        mapper = nullptr;
        results = nullptr;
        array = nullptr;
        SetUp();
        HSTRUCTURE file = AddStructure("file");
        HSTRUCTURE target = AddStructure("target");
        Number(target, "value", 1);
        STRUCTURE_ELEMENT *pointer = Append(file, ELEMENT_OFFSET, "ptr", target);
        ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(pointer, 1, nullptr, LENGTH_UNIT_BYTES));
        ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetFollowNullReference(pointer, c.followNull));
        SetStart(file);
        Bytes(c.bytes);
        Create();
        ASSERT_EQ(RC_SUCCESS, StructureMapperSetExtendToEnd(mapper, false));
        std::vector<std::string> lines = MapLines();
        // An empty text in a case means that there is nothing to check on that side.
        if (*c.line) {
            EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), c.line)) << ::testing::PrintToString(lines);
        }
        if (*c.message) {
            EXPECT_TRUE(Logged(c.message));
        }
    }
}

TEST_F(MapperTest, OffsetIntoItselfEnds)
{
    // Each element reads one byte and refers to the structure that holds it.
    HSTRUCTURE file = AddStructure("file");
    STRUCTURE_ELEMENT *a = Append(file, ELEMENT_OFFSET, "a", file);
    STRUCTURE_ELEMENT *b = Append(file, ELEMENT_OFFSET, "b", file);
    for (STRUCTURE_ELEMENT *e : {a, b}) {
        ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(e, 1, nullptr, LENGTH_UNIT_BYTES));
        // Both offsets have the value 0, which would count as a null reference and not be followed
        // at all. With this set, what stops them is the check for a structure already being mapped
        // at that place.
        ASSERT_EQ(RC_SUCCESS, StructureElementOffsetSetFollowNullReference(e, true));
    }
    SetStart(file);
    Bytes({0, 0, 1, 0});
    Create();
    // Debugged, so that its warnings are kept although the mapping succeeds.
    ASSERT_EQ(RC_SUCCESS, StructureSetDebug(file, true));
    bool failed = true;
    std::vector<std::string> lines = MapLines(&failed);
    EXPECT_FALSE(failed);
    // Both offsets lead back to byte 0, where "file" is being mapped: each is
    // warned about, naming the element and the structure, and not followed.
    EXPECT_EQ((std::vector<std::string>{"S file 0+4", "E a 0+1", "E b 1+1", "X file 2+2"}), lines);
    EXPECT_EQ(1, CountLogged("Offset element 'a' points back into structure 'file' at '0'"))
        << ::testing::PrintToString(log.Texts());
    EXPECT_EQ(1, CountLogged("Offset element 'b' points back into structure 'file' at '0'"));
    // The offsets hold the structure they are in; point them elsewhere so the grammar can end.
    HSTRUCTURE spare = AddStructure("spare");
    EXPECT_EQ(RC_SUCCESS, StructureElementSetReferencedStructure(a, spare));
    EXPECT_EQ(RC_SUCCESS, StructureElementSetReferencedStructure(b, spare));
}

}  // namespace

namespace {

// The eight count bytes give 2^62, while just 4 bytes follow. The repetitions have to end with the
// file's bytes, four records, and not go on or reserve room for the announced count.
TEST_F(MapperTest, HostileCountsAndLengthsEndWithMessages)
{
    // A repeat count of 2^62 over a few bytes, and a length that overflows.
    HSTRUCTURE file = AddStructure("file");
    STRUCTURE_ELEMENT *count = Number(file, "n", 8);
    HSTRUCTURE record = Nested(file, "rec");
    Number(record, "x", 1);
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMax(record, -1, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureSetRepeatCountElement(record, count));
    HSTRUCTURE chunk = Nested(file, "chunk");
    Number(chunk, "len", 1);
    ASSERT_EQ(RC_SUCCESS, StructureSetLength(chunk, 0, Text("len * 4611686018427387904"), LENGTH_UNIT_BYTES));
    SetStart(file);
    Bytes({0x40, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 9});
    Create();
    bool failed = false;
    std::vector<std::string> lines = MapLines(&failed);
    EXPECT_EQ(4, (int)std::count_if(lines.begin(), lines.end(),
                                    [](const std::string &l) { return l.rfind("S rec", 0) == 0; }));
}

}  // namespace

namespace {

// n is 5, so the expression gives 5 - 1000 = -995. The message names the kind of element, so both
// kinds are run.
TEST_F(MapperTest, NegativeLengthFailsOnlyItsElement)
{
    // An optional structure whose element gets a negative length from the
    // data: that element fails with a message, the mapping goes on after it.
    struct Case {
        STRUCTURE_ELEMENT_TYPE kind;
        const char *message;
    };
    const Case cases[] = {
        {ELEMENT_BINARY, "Negative length '-995' of element 'data'"},
        {ELEMENT_NUMBER, "Negative length '-995' of number element 'data'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        TearDown();
        structures.clear();
        strings.clear();
        log.messages.clear();
        mapper = nullptr;
        results = nullptr;
        array = nullptr;
        SetUp();
        HSTRUCTURE file = AddStructure("file");
        Number(file, "n", 1);
        STRUCTURE_ELEMENT *optional = nullptr;
        HSTRUCTURE bad = Nested(file, "bad", &optional);
        // A minimum of 0 on the element makes the structure optional. Its failure then takes no
        // bytes and doesn't fail the file, and "after" is read at byte 1.
        ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMin(optional, 0, nullptr));
        STRUCTURE_ELEMENT *data = Append(bad, c.kind, "data");
        ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(data, 0, Text("n - 1000"), LENGTH_UNIT_BYTES));
        Number(file, "after", 1);
        SetStart(file);
        Bytes({5, 7, 8});
        Create();
        ASSERT_EQ(RC_SUCCESS, StructureMapperSetExtendToEnd(mapper, false));
        bool failed = true;
        std::vector<std::string> lines = MapLines(&failed);
        EXPECT_FALSE(failed);
        EXPECT_EQ((std::vector<std::string>{"S file 0+2", "E n 0+1", "E after 1+1"}), lines);
        EXPECT_TRUE(Logged(c.message)) << ::testing::PrintToString(log.Texts());
    }
}

}  // namespace

namespace {

TEST_F(MapperTest, FixedLengthBelowWhatTheElementsTookMovesTheNextElementBack)
{
    // "rec" reads a 2-byte length that says 1: its fill of -1 byte is kept,
    // so "after" is read at byte 1, and its result stands there with byte 1's
    // value; "rec" keeps the length of what its elements took.
    HSTRUCTURE file = AddStructure("file");
    HSTRUCTURE rec = Nested(file, "rec");
    Number(rec, "len", 2);
    ASSERT_EQ(RC_SUCCESS, StructureSetLength(rec, 0, Text("len"), LENGTH_UNIT_BYTES));
    // The element itself is kept, because its result is asked for directly below.
    STRUCTURE_ELEMENT *after = Number(file, "after", 1);
    SetStart(file);
    Bytes({0, 1, 7, 8});
    Create();
    ASSERT_EQ(RC_SUCCESS, StructureMapperSetExtendToEnd(mapper, false));
    std::vector<std::string> lines = MapLines();
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "E after 1+1")) << ::testing::PrintToString(lines);
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "S rec 0+2")) << ::testing::PrintToString(lines);
    HPARSINGRESULT result = nullptr;
    // The value is checked beside the position: byte 1 holds 1, byte 2 holds 7, so a result placed
    // at byte 1 but read further on would show.
    ASSERT_EQ(RC_SUCCESS, ResultsQueryLastResultOfElement(results, after, &result));
    ASSERT_NE(nullptr, result);
    HVALUE value = nullptr;
    uint64 read = 0;
    ASSERT_EQ(RC_SUCCESS, ResultQueryValue(result, &value));
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(value, &read));
    EXPECT_EQ(1u, read);
}

}  // namespace

namespace {

// The pointer bytes are 3 and 9. The target at byte 3 must be mapped even though the second
// pointer ends the repetition: targets that were found earlier are not dropped with it.
TEST_F(MapperTest, OffsetTargetsOfARepetitionEndedByAnElementStopAreMapped)
{
    // The second pointer leads behind the file and stops the structure; the
    // first one's target is still mapped.
    HSTRUCTURE file = AddStructure("file");
    HSTRUCTURE target = AddStructure("target");
    Number(target, "value", 1);
    STRUCTURE_ELEMENT *pointer = Append(file, ELEMENT_OFFSET, "ptr", target);
    ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(pointer, 1, nullptr, LENGTH_UNIT_BYTES));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetRepeatMax(pointer, -1, nullptr));
    SetStart(file);
    Bytes({3, 9, 0, 42});
    Create();
    ASSERT_EQ(RC_SUCCESS, StructureMapperSetExtendToEnd(mapper, false));
    std::vector<std::string> lines = MapLines();
    EXPECT_TRUE(Logged("Offset with value '9'/9' points behind file size '4'"));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "E value 3+1")) << ::testing::PrintToString(lines);
}

}  // namespace

namespace {

// The bytes of a number, big-endian.
std::vector<uint8> BigEndian(uint64 bits, int bytes)
{
    // Shifts the highest byte down first: BigEndian(0x2E66, 2) gives 2E, 66. Bits above the asked
    // width fall away.
    std::vector<uint8> out;
    for (int i = bytes - 1; i >= 0; i--) out.push_back((uint8)(bits >> (8 * i)));
    return out;
}

std::vector<uint8> Single(float number)
{
    // Copies the bit pattern instead of converting the number, so 0.1f gives 3D CC CC CD.
    uint32 bits = 0;
    memcpy(&bits, &number, 4);
    return BigEndian(bits, 4);
}

std::vector<uint8> Double(double number)
{
    // The same for 8 bytes: 1.0 gives 3F F0 and six zero bytes.
    uint64 bits = 0;
    memcpy(&bits, &number, 8);
    return BigEndian(bits, 8);
}

// A grammar read from the text (the caller's to release).
HGRAMMAR GrammarOfText(const std::string &grammarText)
{
    // Text goes into a memory file first, which is then opened for reading. The checks here don't
    // stop the test, so a text that fails to read still gives the caller a grammar to release,
    // with the failure reported.
    HGRAMMAR grammar = nullptr;
    HGIO text = nullptr;
    EXPECT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "test"));
    EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&text));
    EXPECT_EQ(RC_SUCCESS, GioAppendMemoryData(text, grammarText.data(), grammarText.size()));
    EXPECT_EQ(RC_SUCCESS, GioOpen(text, GIO_OPEN_READ, nullptr));
    LogRecorder log;
    EXPECT_EQ(RC_SUCCESS, GrammarReadFromGio(grammar, nullptr, text, log.log));
    EXPECT_EQ(RC_SUCCESS, GioDestroy(text));
    return grammar;
}

// The text export of the results of the grammar text mapped over the bytes.
std::string ExportOf(const std::string &grammarText, const std::vector<uint8> &bytes)
{
    // Does a whole mapping on its own, from the grammar's text to the exported text, and releases
    // everything before it returns, so tests can call it for many small cases.
    HGRAMMAR grammar = GrammarOfText(grammarText);
    LogRecorder log;
    HBYTEARRAY array = MakeArray(bytes);
    MAPPING_RUNTIME_DATA *mapper = nullptr;
    HPARSINGRESULTS results = nullptr;
    EXPECT_EQ(RC_SUCCESS, StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, array,
                                                log.source));
    EXPECT_EQ(RC_SUCCESS, ResultsCreate(&results));
    bool failed = false;
    EXPECT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapper, results, &failed, nullptr));
    HGIO output = nullptr;
    EXPECT_EQ(RC_SUCCESS, GioCreateMemory(&output));
    EXPECT_EQ(RC_SUCCESS, GioOpen(output, GIO_OPEN_WRITE, nullptr));
    EXPECT_EQ(RC_SUCCESS, ResultsExportToFile(results, output, EXPORT_RESULTS_FORMAT_TEXT));
    DYNAMIC_ARRAY *written = nullptr;
    EXPECT_EQ(RC_SUCCESS, GioQueryMemoryArray(output, &written));
    // Memory that was never written to may have no data, and a string can't be made from a null
    // pointer; the export is empty then.
    const std::string exported = written && written->data ? std::string((const char *)written->data, written->count)
                                                          : std::string();
    EXPECT_EQ(RC_SUCCESS, GioDestroy(output));
    EXPECT_EQ(RC_SUCCESS, ResultsDestroy(results));
    EXPECT_EQ(RC_SUCCESS, StructureMapperDestroy(mapper));
    EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
    EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
    return exported;
}

// What the text export shows of the element "V" that the grammar text maps
// over the bytes (a fixed value's name, ": ", the value), or "-" when the
// mapping has no such result.
std::string ShownOfV(const std::string &grammarText, const std::vector<uint8> &bytes)
{
    // In the export an element stands as " V: ", what is shown of it, and " [". From " V: tenth:
    // 0.100000 [" the part "tenth: 0.100000" is taken. The leading space keeps names that merely
    // end in V from being found.
    const std::string exported = ExportOf(grammarText, bytes);
    const size_t start = exported.find(" V: ");
    if (start == std::string::npos) return "-";
    const size_t end = exported.find(" [", start);
    return exported.substr(start + 4, end == std::string::npos ? std::string::npos : end - start - 4);
}

}  // namespace

// Every way a custom element can be without the script it should run: a
// reference in the file that names none of the grammar's scripts, none at
// all, one inherited from the base element, an element made in memory, a
// script that has no language, no source (a binary template without its
// template) or is of another kind. The mapping fails, as read and as the
// program maps it (a save read back), and its log holds exactly one error,
// which names the element and the script.
TEST(MapperCustomScripts, AScriptTheElementMissesIsNamedOnceByTheMapping)
{
    ScriptTestEnvironments();
    struct Row {
        const char *title;
        const char *scripts;     // the grammar's scripts
        const char *structures;  // its structures; the start is id:1
        bool appendInMemory;     // a custom element without script is appended to the start structure, named '<c>'
        RC rc;
        const char *line;   // the one error of the mapping
        const char *saved;  // the one error after a save read back, when it differs
    };
    const Row rows[] = {
        {"an id the grammar does not hold", "",
         "<structure name='C' id='1'><custom name='c' id='2' length='1' script='id:77'/>"
         "<number name='n' id='3' type='integer' length='1'/></structure>",
         false, RC_INVALID_PARAMETER,
         "The custom element 'c' names the script 'id:77', which the grammar does not hold", nullptr},
        {"a name, where the file refers to scripts by id",
         "<script name='Foo' id='77' type='DataType'><source language='Lua'>x = 1</source></script>",
         "<structure name='C' id='1'><custom name='c' id='2' length='1' script='Foo'/></structure>", false,
         RC_INVALID_PARAMETER, "The custom element 'c' names the script 'Foo', which the grammar does not hold",
         nullptr},
        {"an empty reference", "",
         "<structure name='C' id='1'><custom name='c' id='2' length='1' script=''/></structure>", false,
         RC_INVALID_PARAMETER, "The custom element 'c' names no script (its script reference is empty)",
         "The custom element 'c' has no script"},
        {"no reference", "", "<structure name='C' id='1'><custom name='c' id='2' length='1'/></structure>", false,
         RC_INVALID_PARAMETER, "The custom element 'c' has no script", nullptr},
        {"a missing reference inherited from the base element", "",
         "<structure name='D' id='1' extends='id:4'><custom name='c' id='2' fillcolor='FF0000'/></structure>"
         "<structure name='B' id='4'><custom name='c' id='5' length='1' script='id:77'/></structure>",
         false, RC_INVALID_PARAMETER,
         "The custom element 'c' names the script 'id:77', which the grammar does not hold", nullptr},
        {"an element made in memory", "",
         "<structure name='C' id='1'><number name='n' id='3' type='integer' length='1'/></structure>", true,
         RC_INVALID_PARAMETER, "The custom element '<c>' has no script", nullptr},
        {"a script without language",
         "<script name='S' id='77' type='DataType'><source language='Klingon'>x = 1</source></script>",
         "<structure name='C' id='1'><custom name='c' id='2' length='1' script='id:77'/></structure>", false,
         RC_INVALID_PARAMETER, "The custom element 'c' runs the script 'S', which has no language", nullptr},
        {"a Lua script without source",
         "<script name='S' id='77' type='DataType'><source language='Lua'></source></script>",
         "<structure name='C' id='1'><custom name='c' id='2' length='1' script='id:77'/></structure>", false,
         RC_INVALID_PARAMETER, "The custom element 'c' runs the script 'S', which has no source", nullptr},
        {"a binary template without template",
         "<script name='T' id='77' type='DataType'><source language='BinaryTemplate'/></script>",
         "<structure name='C' id='1'><custom name='c' id='2' length='2' script='id:77'/></structure>", false,
         RC_INVALID_PARAMETER, "The custom element 'c' runs the script 'T', which has no source", nullptr},
        {"an unnamed script of another kind",
         "<script id='77' type='Generic'><source language='Lua'>function parseByteRange() return 1 end</source>"
         "</script>",
         "<structure name='C' id='1'><custom name='c' id='2' length='1' script='id:77'/></structure>", false,
         RC_INVALID_CONTEXT, "The custom element 'c' runs the script 'id:77', which is no data-type script",
         "The custom element 'c' runs the script 'unnamed', which is no data-type script"},
    };
    const std::vector<uint8> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.title);
        // Completes the row's parts to a whole grammar file, whose start structure is the one with
        // id 1.
        grammartest::Model asRead(std::string("<?xml version='1.0'?>\n<rero version='1.17'>"
                                              "<grammar name='G' start='id:1'><scripts>") +
                                  row.scripts + "</scripts>" + row.structures + "</grammar></rero>");
        ASSERT_EQ(RC_SUCCESS, asRead.read);
        // The file format can't give this case, so the element is appended to the model after
        // reading. The element's name is expected in the message as '<c>'.
        if (row.appendInMemory) {
            HSTRUCTURE start = nullptr;
            int32 index = 0;
            ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(asRead.grammar, &start));
            ASSERT_EQ(RC_SUCCESS, StructureAppendNewElement(start, ELEMENT_CUSTOM, nullptr, "c", &index));
        }
        // Writes the model and reads the text back, which gives a second grammar. What the file
        // can't tell apart comes back changed: an empty reference is gone afterwards, and the
        // unnamed script is called 'unnamed' instead of by its id.
        grammartest::Model saved(asRead.Write(true));
        ASSERT_EQ(RC_SUCCESS, saved.read);
        for (const grammartest::Model *model : {&asRead, &saved}) {
            SCOPED_TRACE(model == &asRead ? "as read" : "saved and read back");
            HGRAMMAR grammar = model->grammar;
            LogRecorder log;
            {
                // In a block of its own, so that the mapping is finished and released before the
                // log is searched, and messages from its end are counted too.
                MemoryMapping mapping(grammar, bytes, log);
                ASSERT_NE(nullptr, mapping.mapper);
                bool failed = false;
                EXPECT_EQ(row.rc, StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr));
            }
            std::vector<std::string> errors;
            // Severities up to error are errors or worse, as smaller numbers are more severe.
            // Warnings don't count.
            for (const LoggedMessage &m : log.messages)
                if (m.severity <= SEVERITY_ERROR) errors.push_back(m.text);
            const char *line = model == &saved && row.saved ? row.saved : row.line;
            // Comparing whole lists checks the number as well as the text: a second error for the
            // same element would fail here.
            EXPECT_EQ(std::vector<std::string>{line}, errors);
        }
    }
}

// A float number's limits and fixed values decide by IEEE rules: NaN lies
// within no limit and matches no fixed value but NaN; a limit written nan
// bounds nothing. A number of 4 or 2 bytes holds its limits and fixed values
// as written there: a decimal text meets the number nearest to it.
TEST(FloatLimitsAndFixedValues, MatchByIeeeRulesAtTheNumbersOwnWidth)
{
    // The first is a quiet NaN given by its bits, since a computed one may have another sign or
    // payload. The 4-byte numbers are rounded to float first, as a file holding such numbers would
    // have them.
    const std::vector<uint8> nan8 = BigEndian(0x7FF8000000000000ull, 8), one8 = Double(1.0),
                             infinity8 = Double(INFINITY), tenth4 = Single(0.1f), third4 = Single(1.0f / 3);
    const char *const one = "<fixedvalue name='one' value='1.0'/>";
    const char *const notANumber = "<fixedvalue name='not a number' value='nan'/>";
    const char *const notANumberAndOne =
        "<fixedvalue name='not a number' value='nan'/><fixedvalue name='one' value='1.0'/>";
    struct Case {
        const char *what;
        int length;
        const char *attributes;  // of the number, besides name, type and length
        const char *fixed;       // the number's fixed values
        std::vector<uint8> bytes;
        const char *shown;  // "-": not mapped
    };
    // Limits and fixed values are brought to the number's own width: at 4 bytes 0.1 meets the
    // float 0.1, while at 8 bytes that float is 0.10000000149 and lies above 0.1. The rounding
    // stops at the ends of the range: a maximum of 1e39 doesn't become infinite, so infinity is
    // still outside, and a minimum of 1e-50 doesn't become 0. The half 0x2E66 is (1 + 614/1024) /
    // 16 = 0.099976.
    const Case cases[] = {
        {"NaN, minimum 0", 8, "minval='0' mustmatch='yes'", "", nan8, "-"},
        {"NaN, minimum -1 and maximum 1", 8, "minval='-1' maxval='1' mustmatch='yes'", "", nan8, "-"},
        {"NaN, infinite minimum", 8, "minval='inf' mustmatch='yes'", "", nan8, "-"},
        {"NaN, infinite maximum", 8, "maxval='inf' mustmatch='yes'", "", nan8, "-"},
        {"NaN, minimum -inf", 8, "minval='-inf' mustmatch='yes'", "", nan8, "-"},
        {"NaN of 4 bytes, minimum 0", 4, "minval='0' mustmatch='yes'", "", BigEndian(0x7FC00000, 4), "-"},
        {"NaN, fixed value 1.0", 8, "mustmatch='yes'", one, nan8, "-"},
        {"NaN, fixed value 1.0 not to be matched: no name", 8, "", one, nan8, "nan"},
        {"NaN, fixed value nan", 8, "mustmatch='yes'", notANumber, nan8, "not a number: nan"},
        {"NaN of another payload and sign, fixed value nan", 8, "mustmatch='yes'", notANumber,
         BigEndian(0xFFF0000000000001ull, 8), "not a number: -nan"},
        {"1.0, fixed value nan", 8, "mustmatch='yes'", notANumber, one8, "-"},
        {"1.0, fixed value nan not to be matched: no name", 8, "", notANumber, one8, "1.000000"},
        {"1.0, fixed values nan and 1.0", 8, "mustmatch='yes'", notANumberAndOne, one8,
         "one: 1.000000"},
        {"1.0, limits nan bound nothing", 8, "minval='nan' maxval='nan' mustmatch='yes'", "", one8, "1.000000"},
        {"NaN, limits nan bound nothing", 8, "minval='nan' maxval='nan' mustmatch='yes'", "", nan8, "nan"},
        {"infinity, infinite maximum", 8, "maxval='inf' mustmatch='yes'", "", infinity8, "inf"},
        {"infinity, largest double as maximum", 8, "maxval='1.7976931348623157e308' mustmatch='yes'", "", infinity8,
         "-"},
        {"infinity, fixed value inf", 8, "mustmatch='yes'", "<fixedvalue name='endless' value='inf'/>", infinity8,
         "endless: inf"},
        {"4 bytes, 0.1, fixed value 0.1", 4, "mustmatch='yes'", "<fixedvalue name='tenth' value='0.1'/>", tenth4,
         "tenth: 0.100000"},
        {"4 bytes, 0.1, maximum 0.1", 4, "maxval='0.1' mustmatch='yes'", "", tenth4, "0.100000"},
        {"4 bytes, 0.1, minimum 0.1", 4, "minval='0.1' mustmatch='yes'", "", tenth4, "0.100000"},
        {"4 bytes, next above 0.1, maximum 0.1", 4, "maxval='0.1' mustmatch='yes'", "",
         Single(std::nextafter(0.1f, 1.0f)), "-"},
        {"4 bytes, 1/3, fixed value 0.333333333333", 4, "mustmatch='yes'",
         "<fixedvalue name='third' value='0.333333333333'/>", third4, "third: 0.333333"},
        {"4 bytes, 1/3, maximum 0.333333333333", 4, "maxval='0.333333333333' mustmatch='yes'", "", third4,
         "0.333333"},
        {"2 bytes, the half nearest 0.1, fixed value 0.1", 2, "mustmatch='yes'",
         "<fixedvalue name='tenth' value='0.1'/>", BigEndian(0x2E66, 2), "tenth: 0.099976"},
        {"4 bytes, infinity, maximum beyond the largest float", 4, "maxval='1e39' mustmatch='yes'", "",
         Single(INFINITY), "-"},
        {"4 bytes, 0, minimum below the smallest float", 4, "minval='1e-50' mustmatch='yes'", "", Single(0.0f), "-"},
        {"8 bytes, 0.1, fixed value 0.1", 8, "mustmatch='yes'", "<fixedvalue name='tenth' value='0.1'/>",
         Double(0.1), "tenth: 0.100000"},
        {"8 bytes, the float nearest 0.1, fixed value 0.1", 8, "mustmatch='yes'",
         "<fixedvalue name='tenth' value='0.1'/>", Double(0.1f), "-"},
        {"8 bytes, the float nearest 0.1, maximum 0.1", 8, "maxval='0.1' mustmatch='yes'", "", Double(0.1f), "-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The structure's big byte order fits the way the cases' bytes are written.
        const std::string grammar = std::string("<?xml version='1.0'?>\n<rero version='1.17'>"
                                                "<grammar name='G' start='Main'><structure name='Main' endian='big'>"
                                                "<number name='V' type='float' length='") +
                                    std::to_string(c.length) + "' " + c.attributes + ">" + c.fixed +
                                    "</number></structure></grammar></rero>";
        EXPECT_EQ(c.shown, ShownOfV(grammar, c.bytes)) << grammar;
    }
}

namespace {

// The values of element's results in order.
std::vector<HVALUE> ValuesOfElement(HPARSINGRESULTS results, STRUCTURE_ELEMENT *element)
{
    // The walk goes from the newest result back, and putting each value in front gives the order
    // of the file. The handles are taken from the results and not released here, so they are to be
    // used while the results exist.
    std::vector<HVALUE> values;
    HPARSINGRESULT current = nullptr;
    bool exists = false;
    EXPECT_EQ(RC_SUCCESS, ResultsQueryPrev(results, nullptr, &current, &exists));
    for (; exists; ResultsQueryPrev(results, current, &current, &exists)) {
        STRUCTURE_ELEMENT *of = nullptr;
        HVALUE value = nullptr;
        if (ResultQueryStructureElement(current, &of, &value, nullptr) != RC_SUCCESS || of != element) continue;
        values.insert(values.begin(), value);
    }
    return values;
}

// Numbers from a small pool, so that fixed values repeat and records meet them.
uint64 PooledInteger(std::mt19937 &random)
{
    // Borders of the integer widths and of the signed range, taken in one of three draws; the
    // others give -4 to 4 in two's complement, so -1 is UINT64_MAX. The last one, 16777217, is
    // 2^24 + 1, the first whole number a 4-byte float can't hold.
    static const uint64 edges[] = {0, 1, 2, 7, 127, 128, 255, 256, 65535, 0x7FFFFFFFFFFFFFFFull,
                                   0x8000000000000000ull, UINT64_MAX, UINT64_MAX - 1, 0xFFFFFF80ull, 16777217};
    if (random() % 3 == 0) return edges[random() % (sizeof edges / sizeof edges[0])];
    return (uint64)(int64)((int)(random() % 9) - 4);
}

double PooledFloat(std::mt19937 &random)
{
    // Holds pairs that are close or special: both zeros, 0.1 as double and as float, 65504 as the
    // largest half, the largest float and 1e39 beyond it, the infinities and NaN. The other half
    // of the draws are whole numbers.
    static const double edges[] = {0.0, -0.0, 0.1, (double)0.1f, 1.0 / 3, 0.5, -1.0, 1.0, 65504.0, 1e-5,
                                   3.4028234663852886e38, 1e39, INFINITY, -INFINITY, NAN, 0.099976, 16777217.0};
    if (random() % 2 == 0) return edges[random() % (sizeof edges / sizeof edges[0])];
    return (double)(int64)PooledInteger(random);
}

}  // namespace

// A number with many fixed values that must match, of every width, kind and
// signedness, over records that mostly meet one of them: the records mapped
// end where the first record matches none of them walked in order
// (ValueMatches), however the mapper finds them; and the export names each
// record by the first named fixed value it matches.
TEST(FixedValuesOfMappedNumbers, MatchAsWalkingThemInOrder)
{
    // Sums over the seeds. They are checked at the end, so the totals tell how widespread a
    // difference is and whether the runs were long enough to mean anything.
    int disagreements = 0, mapped = 0;
    for (uint32 seed = 1; seed <= 120; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The generator's numbers are fixed by the standard for a given seed, and plain remainders
        // are used in place of library distributions, so a seed named in a failure gives the same
        // case again.
        std::mt19937 random(seed);
        const bool isFloat = random() % 3 == 0;
        const int floatBytes[] = {2, 4, 8};
        // Floats come in 2, 4 or 8 bytes, integers in any width from 1 to 8.
        const int bytes = isFloat ? floatBytes[random() % 3] : 1 + (int)(random() % 8);
        const bool isSigned = random() % 2 == 0;
        HGRAMMAR grammar = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "test"));
        HSTRUCTURE file = nullptr, record = nullptr;
        // The handle's own address serves as the owner here and has to be given again when the
        // structure is destroyed.
        ASSERT_EQ(RC_SUCCESS, StructureCreate(&file, grammar, "test", &file));
        ASSERT_EQ(RC_SUCCESS, GrammarAddNode(grammar, file));
        ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, file));
        int32 index = 0;
        STRUCTURE_ELEMENT *records = nullptr, *n = nullptr;
        ASSERT_EQ(RC_SUCCESS, StructureAppendNewElement(file, ELEMENT_STRUCTURE, nullptr, "record", &index));
        ASSERT_EQ(RC_SUCCESS, StructureQueryElementByIndex(file, index, &records));
        ASSERT_EQ(RC_SUCCESS, StructureElementStructureQueryStructure(records, &record));
        // Repeats without limit, so that the number of mapped records tells where the first one
        // failed to match.
        ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMax(record, -1, nullptr));
        ASSERT_EQ(RC_SUCCESS, StructureAppendNewElement(record, ELEMENT_NUMBER, nullptr, "n", &index));
        ASSERT_EQ(RC_SUCCESS, StructureQueryElementByIndex(record, index, &n));
        if (isFloat) {
            ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetType(n, NUMBER_FLOAT));
        }
        ASSERT_EQ(RC_SUCCESS, StructureElementSetLength(n, bytes, nullptr, LENGTH_UNIT_BYTES));
        ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetEndianess(n, ENDIAN_TYPE_BIG));
        ASSERT_EQ(RC_SUCCESS, StructureElementNumberSetSigned(n, isSigned ? SIGNED_TYPE_SIGNED : SIGNED_TYPE_UNSIGNED));
        std::vector<HVALUE> fixed;
        // From 9 to 68 fixed values, enough to make a lookup worthwhile for the mapper.
        const uint32 count = 9 + random() % 60;
        for (uint32 i = 0; i < count; i++) {
            HVALUE value = nullptr;
            ASSERT_EQ(RC_SUCCESS, ValueCreate(&value));
            fixed.push_back(value);
            // About one in three gets a name. A record can thus match an unnamed value first and
            // still has to be shown with the name of a later one.
            if (random() % 3 == 0) {
                HSTRING name = nullptr;
                ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, ("v" + std::to_string(i)).c_str()));
                ASSERT_EQ(RC_SUCCESS, ValueSetName(value, name));
                ASSERT_EQ(RC_SUCCESS, StringDestroy(name));
            }
            // The kind of the fixed value is drawn independently of the number's kind, so integers
            // get float values and the other way round.
            switch (random() % 4) {
            case 0: ASSERT_EQ(RC_SUCCESS, ValueSetNumberFloat(value, PooledFloat(random))); break;
            case 1: ASSERT_EQ(RC_SUCCESS, ValueSetNumberSigned(value, (int64)PooledInteger(random))); break;
            default: ASSERT_EQ(RC_SUCCESS, ValueSetNumberUnsigned(value, PooledInteger(random))); break;
            }
        }
        // The records: mostly the bytes of a fixed value, else of a number of the pool.
        std::vector<uint8> data;
        for (int r = 0; r < 60; r++) {
            uint8 buffer[8] = {};
            // In one of 16 draws the record comes from the pool instead of a fixed value, so that
            // runs end at different places.
            HVALUE from = random() % 16 ? fixed[random() % count] : nullptr;
            double number = isFloat ? PooledFloat(random) : 0;
            uint64 integer = isFloat ? 0 : PooledInteger(random);
            if (from) {
                ASSERT_EQ(RC_SUCCESS,
                          isFloat ? ValueQueryNumberFloat(from, &number) : ValueQueryNumberUnsigned(from, &integer));
            }
            // Writes the record in the number's width and byte order; bytes beyond that width in
            // the buffer are not taken over.
            const RC rc = isFloat ? QueryDataFromDouble(buffer, (size_t)bytes, ENDIAN_TYPE_BIG, number)
                                  : QueryDataFromUnsignedInt(buffer, (size_t)bytes, integer, ENDIAN_TYPE_BIG);
            ASSERT_EQ(RC_SUCCESS, rc);
            data.insert(data.end(), buffer, buffer + bytes);
        }
        HBYTEARRAY array = MakeArray(data);
        // Makes a new mapper for each run, so no lookup from an earlier state of the element can
        // be reused. The results belong to the caller. The ASSERTs inside leave just this
        // function, not the test.
        auto map = [&](HPARSINGRESULTS *results) {
            MAPPING_RUNTIME_DATA *mapper = nullptr;
            ASSERT_EQ(RC_SUCCESS, StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar,
                                                        array, nullptr));
            ASSERT_EQ(RC_SUCCESS, ResultsCreate(results));
            bool failed = false;
            ASSERT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapper, *results, &failed, nullptr));
            ASSERT_EQ(RC_SUCCESS, StructureMapperDestroy(mapper));
        };
        // Every record as read, before there are fixed values.
        HPARSINGRESULTS all = nullptr, some = nullptr;
        // Mapped without fixed values, so all 60 records are there. Their values are what the
        // expected matches are worked out from.
        map(&all);
        const std::vector<HVALUE> read = ValuesOfElement(all, n);
        ASSERT_EQ(60u, read.size()) << bytes << (isFloat ? " float" : "") << (isSigned ? " signed" : "");
        for (HVALUE value : fixed) {
            ASSERT_EQ(RC_SUCCESS, StructureElementAddFixedValue(n, value));
            // The local reference ends here, so the handles in "fixed" are not to be used until
            // they have been asked for again from the element.
            ASSERT_EQ(RC_SUCCESS, ValueDestroy(value));
        }
        // The fixed values as the number holds them: one of another number
        // type is held as its save reads it back.
        for (uint32 i = 0; i < count; i++) {
            // These handles belong to the element and are not released by the test.
            ASSERT_EQ(RC_SUCCESS, StructureElementQueryFixedValueByIndex(n, (int32)i, &fixed[i]));
        }
        ASSERT_EQ(RC_SUCCESS, StructureElementSetMustMatch(n, true));
        VALUE_TYPE integers = VALUE_NONE;
        ASSERT_EQ(RC_SUCCESS, StructureElementNumberQueryIntegerType(n, &integers));
        // Counts the records from the start that match any fixed value, up to the first that
        // matches none. This plain walk is the yardstick for whatever faster way the mapper uses.
        size_t expected = 0;
        auto matches = [&](HVALUE value) {
            for (HVALUE f : fixed)
                if (ValueMatches(f, VALUE_MATCH_FIXED, integers, value)) return true;
            return false;
        };
        while (expected < read.size() && matches(read[expected])) expected++;
        map(&some);
        const size_t got = ValuesOfElement(some, n).size();
        EXPECT_EQ(expected, got);
        disagreements += expected != got;
        mapped += (int)got;
        // Every record with the name of the first named fixed value it
        // matches: the export of the list finds them as the dump, which
        // walks them while it maps, does.
        ASSERT_EQ(RC_SUCCESS, StructureElementSetMustMatch(n, false));
        for (int format : {EXPORT_RESULTS_FORMAT_TEXT, EXPORT_RESULTS_FORMAT_XML}) {
            HPARSINGRESULTS results = nullptr;
            // The results are mapped first and exported below, while the dump runs its own mapping
            // with a separate mapper over the same bytes.
            map(&results);
            MAPPING_RUNTIME_DATA *mapper = nullptr;
            ASSERT_EQ(RC_SUCCESS,
                      StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, array, nullptr));
            HGIO dumped = nullptr, exported = nullptr;
            ASSERT_EQ(RC_SUCCESS, GioCreateMemory(&dumped));
            ASSERT_EQ(RC_SUCCESS, GioOpen(dumped, GIO_OPEN_WRITE | GIO_OPEN_CREATE, nullptr));
            ASSERT_EQ(RC_SUCCESS, StructureMapperDumpFile(mapper, dumped, format));
            ASSERT_EQ(RC_SUCCESS, GioCreateMemory(&exported));
            ASSERT_EQ(RC_SUCCESS, GioOpen(exported, GIO_OPEN_WRITE | GIO_OPEN_CREATE, nullptr));
            ASSERT_EQ(RC_SUCCESS, ResultsExportToFile(results, exported, (RESULTS_EXPORT_FORMAT)format));
            DYNAMIC_ARRAY *dumpBytes = nullptr, *exportBytes = nullptr;
            ASSERT_EQ(RC_SUCCESS, GioQueryMemoryArray(dumped, &dumpBytes));
            ASSERT_EQ(RC_SUCCESS, GioQueryMemoryArray(exported, &exportBytes));
            const std::string dump((const char *)dumpBytes->data, (size_t)dumpBytes->count),
                exportText((const char *)exportBytes->data, (size_t)exportBytes->count);
            EXPECT_EQ(dump, exportText);
            disagreements += dump != exportText;
            EXPECT_EQ(RC_SUCCESS, GioDestroy(dumped));
            EXPECT_EQ(RC_SUCCESS, GioDestroy(exported));
            EXPECT_EQ(RC_SUCCESS, StructureMapperDestroy(mapper));
            EXPECT_EQ(RC_SUCCESS, ResultsDestroy(results));
        }
        // Released only here, since the values in "read" were taken from these results.
        EXPECT_EQ(RC_SUCCESS, ResultsDestroy(all));
        EXPECT_EQ(RC_SUCCESS, ResultsDestroy(some));
        EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
        EXPECT_EQ(RC_SUCCESS, StructureDestroy(file, &file));
        EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
    }
    EXPECT_EQ(0, disagreements);
    // More than 10 records per seed on average. Were the runs shorter, equal numbers would say
    // little about repeated lookups.
    EXPECT_GT(mapped, 120 * 10);  // long runs of matching records: the lookup is made and used
}

// A script may change a fixed value in place, which counts as no change of
// the grammar: the records after it are held against the value as it is now.
TEST(FixedValuesOfMappedNumbers, ChangedInPlaceByAScriptTakeEffectAtOnce)
{
    // Twenty values, 1 to 20, of which the first 12 records meet 1 to 12; neither 99 nor 77 is
    // among them.
    std::string fixed;
    for (int i = 1; i <= 20; i++) fixed += "<fixedvalue name='v" + std::to_string(i) + "' value='" + std::to_string(i) + "'/>";
    // Three references map the same record 12 times each, with a script between them. The first
    // script adds the value 99 and keeps it in the Lua global "held"; the second changes that same
    // object to 77 without touching the element. As the number must match, records of 77 are
    // mapped only if the mapper looks at the value afresh.
    const std::string grammar =
        "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='G' start='Main'>"
        "<structure name='Record'><number name='n' type='integer' length='1' mustmatch='yes'><fixedvalues>" +
        fixed +
        "</fixedvalues></number></structure>"
        "<structure name='Main' endian='big'>"
        "<structref name='first' structure='Record' repeatmax='12'/>"
        "<scriptelement name='add'><script name='add'><source language='Lua'>"
        "local n = currentStructure:getGrammar():getStructureByName('Record'):getElementByName('n')\n"
        "held = korvanith.Value()\nheld:setUnsigned(99)\nn:addFixedValue(held)\n"
        "</source></script></scriptelement>"
        "<structref name='second' structure='Record' repeatmax='12'/>"
        "<scriptelement name='change'><script name='change'><source language='Lua'>held:setUnsigned(77)\n"
        "</source></script></scriptelement>"
        "<structref name='third' structure='Record' repeatmax='12'/>"
        "</structure></grammar></rero>";
    std::vector<uint8> bytes;
    for (int i = 0; i < 12; i++) bytes.push_back((uint8)(1 + i));
    bytes.insert(bytes.end(), 12, 99);
    bytes.insert(bytes.end(), 12, 77);
    const std::string exported = ExportOf(grammar, bytes);
    // Counted in the export's text: " n: " stands once for each record, and the blank before 99
    // and 77 and the bracket behind them keep other numbers out.
    size_t numbers = 0, nineNine = 0, sevenSeven = 0;
    for (size_t at = exported.find(" n: "); at != std::string::npos; at = exported.find(" n: ", at + 1)) numbers++;
    for (size_t at = exported.find(" 99 ["); at != std::string::npos; at = exported.find(" 99 [", at + 1)) nineNine++;
    for (size_t at = exported.find(" 77 ["); at != std::string::npos; at = exported.find(" 77 [", at + 1))
        sevenSeven++;
    // Three times 12 records. If the change to 77 were missed, the last 12 would be absent.
    EXPECT_EQ(36u, numbers) << exported;
    EXPECT_EQ(12u, nineNine);
    EXPECT_EQ(12u, sevenSeven);
}

namespace {

// Grammars whose structures reach themselves again through their bases:
// offsets and references that a derived structure inherits from the base
// it points back at, nested structures of the base, a chain of bases, and
// a script that maps its own structure. Each mapping must end by itself
// (a watchdog cancels it after a generous while, which fails the row) with
// a bounded log and the nesting message at most once.
TEST(MapperNesting, EveryMappingThroughBasesEndsWithABoundedLog)
{
    ScriptTestEnvironments();
    struct Row {
        const char *title;
        const char *structures;  // the grammar's structures, the first one its start
    };
    // None of the loops is visible in one structure: the derived one, S1 or S2, has no elements of
    // its own and gets those that lead back to it from its base. Two such elements per structure
    // double the ways at each level, so a limit on depth alone would still allow a huge number of
    // visits.
    const Row rows[] = {
        {"an offset to a derived structure that inherits it",
         "<structure name='S0' id='1'><offset name='o' id='2' length='1' references='id:3'/></structure>"
         "<structure name='S1' id='3' extends='id:1'/>"},
        {"two offsets to a derived structure that inherits them",
         "<structure name='S0' id='1'><offset name='a' id='2' length='1' references='id:3'/>"
         "<offset name='b' id='4' length='1' references='id:3'/></structure>"
         "<structure name='S1' id='3' extends='id:1'/>"},
        {"a number, then two offsets to a derived structure",
         "<structure name='S0' id='1'><number name='n' id='5' type='integer' length='1'/>"
         "<offset name='a' id='2' length='1' references='id:3'/>"
         "<offset name='b' id='4' length='1' references='id:3'/></structure>"
         "<structure name='S1' id='3' extends='id:1'/>"},
        {"two optional references to a derived structure that inherits them",
         "<structure name='S0' id='1'><structref name='r1' id='2' structure='id:3' repeatmin='0'/>"
         "<structref name='r2' id='4' structure='id:3' repeatmin='0'/></structure>"
         "<structure name='S1' id='3' extends='id:1'/>"},
        {"an offset and an optional reference to a derived structure",
         "<structure name='S0' id='1'><offset name='a' id='2' length='1' references='id:3'/>"
         "<structref name='r' id='4' structure='id:3' repeatmin='0'/></structure>"
         "<structure name='S1' id='3' extends='id:1'/>"},
        {"a nested structure of the base with two offsets to the derived one",
         "<structure name='S0' id='1'><structure name='N' id='6'>"
         "<offset name='a' id='2' length='1' references='id:3'/>"
         "<offset name='b' id='4' length='1' references='id:3'/></structure></structure>"
         "<structure name='S1' id='3' extends='id:1'/>"},
        {"two offsets to the end of a chain of bases",
         "<structure name='S0' id='1'><offset name='a' id='2' length='1' references='id:8'/>"
         "<offset name='b' id='4' length='1' references='id:8'/></structure>"
         "<structure name='S1' id='3' extends='id:1'/>"
         "<structure name='S2' id='8' extends='id:3'/>"},
        {"a script that maps its own structure",
         "<structure name='S0' id='1'><scriptelement name='again' id='2'><script name='again'>"
         "<source language='Lua'>currentMapper:mapStructure(currentStructure)\n</source></script>"
         "</scriptelement></structure>"},
    };
    std::vector<uint8> bytes(4096);
    // As 7 is odd, 256 bytes in a row hold each value once. One-byte offsets thus lead to many
    // different places, all within the 4096 bytes, and few of them meet a structure already being
    // mapped at the same place.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = (uint8)(i * 7 + 1);
    const char nesting[] = "Structure recursion level reached '51' - stop here";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.title);
        const std::string text = std::string("<?xml version='1.0'?>\n<rero version='1.17'>"
                                             "<grammar name='G' start='id:1'>") +
                                 row.structures + "</grammar></rero>";
        // Made outside the block below, so that the mapping over it is gone when the grammar is
        // destroyed.
        HGRAMMAR grammar = GrammarOfText(text);
        {
            LogRecorder log;
            MemoryMapping mapping(grammar, bytes, log);
            ASSERT_NE(nullptr, mapping.mapper);
            // The watchdog: a mapping that has not ended after a minute is
            // cancelled, and the row fails.
            std::mutex lock;
            // The pair of lock and condition lets the test end the watchdog at once instead of
            // waiting out its minute.
            std::condition_variable ended;
            bool done = false, fired = false;
            MAPPING_RUNTIME_DATA *mapper = mapping.mapper;
            std::thread watchdog([&] {
                std::unique_lock<std::mutex> hold(lock);
                // The condition is tested under the lock before and after waiting, so a mapping
                // that ends before the thread waits is not missed, and a wake-up without cause
                // doesn't end the wait.
                if (!ended.wait_for(hold, std::chrono::seconds(60), [&] { return done; })) {
                    fired = true;
                    StructureMapperCancel(mapper);
                }
            });
            bool failed = false;
            // The return code and the failure flag are not checked: a row may fail to map. What
            // counts is that it ends and how much it logs.
            StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr);
            {
                // Set under the lock, so that the watchdog sees it either before it starts to wait
                // or when it is woken.
                std::lock_guard<std::mutex> hold(lock);
                done = true;
            }
            ended.notify_all();
            // Joined before "fired" is read and before the mapper is released, since the thread
            // uses both.
            watchdog.join();
            EXPECT_FALSE(fired) << "the mapping did not end by itself";
            EXPECT_LE(log.messages.size(), 1000u);
            // None at all is fine too, as a mapping may end before it gets 50 levels deep.
            size_t nestingMessages = 0;
            for (const LoggedMessage &m : log.messages) nestingMessages += m.text == nesting;
            EXPECT_LE(nestingMessages, 1u);
        }
        ASSERT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
    }
}

}  // namespace

namespace {

// A number's fixed value reads in the type the number has in effect,
// written as the attribute or as a tag, the type the number's own or its
// base element's, the base before or after it in the file: the value read
// from the bytes matches it, as a plain number's fixed value.
TEST(MapperFixedValues, AFixedValueReadsInTheTypeInEffectWhereverItIsWritten)
{
    // The bytes are the fixed value in the type's own form, big-endian: 700 is 0x02BC, -3 in two
    // bytes 0xFFFD, 1.5 as a half 0x3E00. Read in another type, the text would give a value these
    // bytes don't match.
    struct Type {
        const char *attributes;  // of the number's tag
        const char *text;        // the fixed value
        std::vector<uint8> bytes;
    };
    const Type types[] = {
        {"type='integer' length='2' signed='no'", "700", {0x02, 0xBC}},
        {"type='integer' length='2' signed='yes'", "-3", {0xFF, 0xFD}},
        {"type='float' length='2'", "1.5", {0x3E, 0x00}},
        {"type='float' length='4'", "0.25", {0x3E, 0x80, 0x00, 0x00}},
        {"type='float' length='8'", "1.5", {0x3F, 0xF8, 0, 0, 0, 0, 0, 0}},
    };
    int rows = 0, failedRows = 0;
    for (const Type &type : types) {
        // Two ways to write the value, two places of the type and two orders of the structures
        // give 8 forms for each of the 5 types, 40 rows in all.
        for (bool tag : {false, true}) {
            for (bool own : {false, true}) {
                for (bool baseFirst : {true, false}) {
                    const std::string title = std::string(type.attributes) + (tag ? ", tag" : ", attribute") +
                                              (own ? ", own type" : ", inherited type") +
                                              (baseFirst ? ", base first" : ", base later");
                    SCOPED_TRACE(title);
                    // The attribute form closes the number's tag itself, while the tag form needs
                    // a closing tag of its own behind the values.
                    const std::string fixed =
                        tag ? std::string("><fixedvalues><fixedvalue name='v' value='") + type.text +
                                  "'/></fixedvalues></number>"
                            : std::string(" fixedval='") + type.text + "'/>";
                    const std::string base = std::string("<structure name='B' id='1' endian='big'>"
                                                         "<number name='f' id='3' ") +
                                             type.attributes + "/></structure>";
                    // The number has the same name as the base's, so it stands for that one and
                    // inherits what it doesn't set. Without a type of its own, the fixed value can
                    // be read properly only once the base is known.
                    const std::string derived = std::string("<structure name='D' id='2' extends='id:1'>"
                                                            "<number name='f' id='4' mustmatch='yes'") +
                                                (own ? std::string(" ") + type.attributes : std::string()) +
                                                fixed + "</structure>";
                    // With the derived structure first, its fixed value is met in the file before
                    // the base that gives the type.
                    const std::string text = std::string("<?xml version='1.0'?>\n<rero version='1.17'>"
                                                         "<grammar name='G' start='id:2'>") +
                                             (baseFirst ? base + derived : derived + base) + "</grammar></rero>";
                    HGRAMMAR grammar = GrammarOfText(text);
                    bool failed = true;
                    // As the number must match, a fixed value read in the wrong type makes the
                    // mapping fail.
                    const std::string exported = MappingText(grammar, type.bytes, &failed);
                    rows++;
                    failedRows += failed;
                    EXPECT_FALSE(failed) << exported;
                    // Checks that the number was really mapped, and not that the mapping merely
                    // went through without it.
                    EXPECT_NE(std::string::npos, exported.find(" f: ")) << exported;
                    ASSERT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
                }
            }
        }
    }
    EXPECT_EQ(0, failedRows) << "of " << rows << " rows";
}

}  // namespace
