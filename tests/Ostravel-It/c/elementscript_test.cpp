/*
 * Runs the scripts of a grammar, first on a single element and then inside whole mappings, and
 * checks what they return, how far they move the reading position and what reaches the log. The
 * single-element tests read through a fixture at a given bit position, with or without script
 * engines attached. The mapping tests build a small grammar, attach scripts to its elements or to
 * the mapper, process a few bytes in memory and then look at the result tree or the recorded log.
 * In these the grammar comes first, then the log, then the mapping that uses both. The last tests
 * cancel a looping script, hold Python's lock, and share one grammar between threads.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "elementcustom.h"
#include "elementscript.h"
#include "grammarfixture.h"
#include "kogrammar.h"
#include "mapperfixture.h"
#include "memorymapping.h"
#include "results.h"
#include "structuremapper.h"
#include "value.h"

namespace {

// Owns one script element for the length of a scope. The destructor destroys the element, so a
// copy of this object would destroy it a second time. The conversion lets a test pass the object
// straight to functions that take a STRUCTURE_ELEMENT pointer.
struct Element {
    STRUCTURE_ELEMENT *element = nullptr;
    explicit Element(const char *name = "scr")
    {
        // The checks are EXPECT and not ASSERT because an ASSERT returns from its function with a
        // value expression, which a constructor does not allow. The name is needed just for the
        // create call and is destroyed after it.
        HSTRING text = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
        EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, ELEMENT_SCRIPT, text, true));
        StringDestroy(text);
    }
    ~Element() { StructureElementDestroy(element); }
    operator STRUCTURE_ELEMENT *() const { return element; }
};

TEST(ElementScriptTest, NewElementHoldsAnEmptyLuaScriptAndInherits)
{
    // Locals are destroyed in reverse order, so child goes before the parent it is later linked
    // to.
    Element parent, child;
    SCRIPT_ENGINE_TYPE language;
    HSTRING source = nullptr, text = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementScriptQueryLanguage(parent, &language));
    EXPECT_EQ(SCRIPT_ENGINE_LUA, language);
    ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, "return 4"));
    ASSERT_EQ(RC_SUCCESS, StructureElementScriptSetSource(parent, text));
    StringDestroy(text);
    // The null script leaves the child without a source of its own. Without this step the query
    // below could answer from the child's own script, and the test would not show the inheritance.
    ASSERT_EQ(RC_SUCCESS, StructureElementScriptSetScript(child, nullptr));
    ASSERT_EQ(RC_SUCCESS, StructureElementSetParent(child, parent, false));
    ASSERT_EQ(RC_SUCCESS, StructureElementScriptQuerySource(child, &source));
    EXPECT_STREQ("return 4", StringGetUTF8String(source));
    bool derived = false;
    // The text alone does not tell where it came from. The derived flag does, and it must be true
    // here since the child's script was taken away.
    ASSERT_EQ(RC_SUCCESS, StructureElementScriptQueryScriptDerived(child, &derived));
    EXPECT_TRUE(derived);
}

TEST(ElementScriptTest, ScriptsThatCannotRunAreReported)
{
    // In these rows a null source means that no source is set at all, and a null message means
    // that the log is not checked.
    struct Case {
        const char *name;
        SCRIPT_ENGINE_TYPE language;
        const char *source;
        RC rc;
        const char *message;
    };
    // Two kinds of failure are kept apart. A missing language still returns RC_SUCCESS and marks
    // the read as failed, while a missing engine gives an error code. The row without a source
    // shows both at work: its message is logged although the return code already names the missing
    // Lua engine. A binary template without an engine gives the same code as Python.
    const Case cases[] = {
        {"no language", (SCRIPT_ENGINE_TYPE)0, "return 4", RC_SUCCESS, "Scripting language of element 'scr' not set"},
        {"no source, no Lua engine", SCRIPT_ENGINE_LUA, nullptr, RC_LUA_NOT_INITIALIZED,
         "Script of element 'scr' not set"},
        {"no Python engine", SCRIPT_ENGINE_PYTHON, "x = 1", RC_RUN_PYTHON_SCRIPT, nullptr},
        {"no binary template engine", SCRIPT_ENGINE_BINARY_TEMPLATE, "int x;", RC_RUN_PYTHON_SCRIPT, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // UseScriptEngines is not called here, so the mapper has no engine to offer. Three bytes
        // are 24 bits, which the read at bit 12 with 12 bits available uses up exactly.
        MapperFixture fixture({1, 2, 3});
        Element script;
        ASSERT_EQ(RC_SUCCESS, StructureElementScriptSetLanguage(script, c.language));
        if (c.source) {
            HSTRING text = nullptr;
            ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, c.source));
            ASSERT_EQ(RC_SUCCESS, StructureElementScriptSetSource(script, text));
            StringDestroy(text);
        }
        ReadResult r = fixture.Read(script, 12, 12);
        EXPECT_EQ(c.rc, r.rc);
        // The outputs are checked just for reads that return RC_SUCCESS. After an error code the
        // test expects nothing of them.
        if (c.rc == RC_SUCCESS) {
            EXPECT_TRUE(r.failed);
            EXPECT_EQ(0, r.length);
            EXPECT_EQ(nullptr, r.value);
        }
        if (c.message) {
            EXPECT_TRUE(fixture.Logged(c.message)) << ::testing::PrintToString(fixture.log.Texts());
        }
    }
}

// Sets the element's script to source in language.
void SetScript(STRUCTURE_ELEMENT *element, SCRIPT_ENGINE_TYPE language, const char *source)
{
    // A failing ASSERT leaves this helper but not the test that called it, which is marked as
    // failed and goes on with a half-set script.
    TestString text(source);
    ASSERT_EQ(RC_SUCCESS, StructureElementScriptSetLanguage(element, language));
    ASSERT_EQ(RC_SUCCESS, StructureElementScriptSetSource(element, text));
}

TEST(ElementScriptTest, ScriptAnswersItsLengthOrFailure)
{
    // Positions and lengths are in bits, while the scripts count in bytes. The place row shows the
    // change both ways: at bit 12 with 20 bits available a script sees currentOffset 1 and
    // remainingSize 2, both rounded down, and their product of 2 bytes comes back as 16 bits.
    struct Case {
        const char *name;
        SCRIPT_ENGINE_TYPE language;
        const char *source;
        off_t position, available;
        RC rc;
        long long length;
        bool failed;
        const char *message;  // a logged text, or a part of one
    };
    // A number is a length in bytes, so 4 gives 32 bits, cut to 16 when no more are available. For
    // 2^62 bytes the length in bits would be 2^65, beyond 64 bits, and the answer must still be 16
    // and not a wrapped number. A boolean is a failure flag, where true means failed. A text or no
    // return value covers nothing and is no failure. A Lua error gives an error code, while a
    // Python error is logged and the read returns RC_SUCCESS with length 0.
    const Case cases[] = {
        {"bytes", SCRIPT_ENGINE_LUA, "return 4", 0, 64, RC_SUCCESS, 32, false, nullptr},
        {"more than available", SCRIPT_ENGINE_LUA, "return 4", 0, 16, RC_SUCCESS, 16, false,
         "Scripting element returned length '32' bits but only 16 bits available"},
        {"huge", SCRIPT_ENGINE_LUA, "return 2^62", 0, 16, RC_SUCCESS, 16, false, "but only 16 bits available"},
        {"failure flag", SCRIPT_ENGINE_LUA, "return true", 0, 64, RC_SUCCESS, 0, true, nullptr},
        {"no failure", SCRIPT_ENGINE_LUA, "return false", 0, 64, RC_SUCCESS, 0, false, nullptr},
        {"text", SCRIPT_ENGINE_LUA, "return 'four'", 0, 64, RC_SUCCESS, 0, false, nullptr},
        {"nothing", SCRIPT_ENGINE_LUA, "local x = 1", 0, 64, RC_SUCCESS, 0, false, nullptr},
        {"place in bytes", SCRIPT_ENGINE_LUA, "return remainingSize * currentOffset", 12, 20, RC_SUCCESS, 16,
         false, nullptr},
        {"place in bits", SCRIPT_ENGINE_LUA,
         "print(currentOffset, currentOffsetBits, remainingSize, remainingSizeBits,"
         " currentElement ~= nil, currentStructure ~= nil)",
         // The fixture maps no structure: a null object reaches Lua as nil.
         12, 20, RC_SUCCESS, 0, false, "Lua: '1\t12\t2\t20\ttrue\tfalse'"},
        {"Lua error", SCRIPT_ENGINE_LUA, "error('boom')", 0, 64, RC_EXECUTE_LUA_SCRIPT, 0, false, "boom"},
        {"Lua syntax error", SCRIPT_ENGINE_LUA, "return (", 0, 64, RC_EXECUTE_LUA_SCRIPT, 0, false,
         "Error loading Lua script"},
        // Python's main code returns nothing: it covers no bytes.
        {"Python place", SCRIPT_ENGINE_PYTHON,
         "print(currentOffset, currentOffsetBits, remainingSize, remainingSizeBits)", 12, 20, RC_SUCCESS, 0, false,
         "Python: '1 12 2 20'"},
        {"Python raises", SCRIPT_ENGINE_PYTHON, "raise ValueError('boom')", 0, 64, RC_SUCCESS, 0, false,
         "ValueError: boom"},
        {"Python syntax error", SCRIPT_ENGINE_PYTHON, "def (", 0, 64, RC_SUCCESS, 0, false, "SyntaxError"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Eight bytes are the 64 bits that most rows offer. The rows at bit 12 with 20 available
        // end at bit 32, well inside them.
        MapperFixture fixture(std::vector<uint8>(8, 0));
        fixture.UseScriptEngines();
        // The mapper needs a grammar here because running the script switches that grammar's
        // change announcements, and the end of the loop asks for their state.
        HGRAMMAR grammar = nullptr;
        ASSERT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "Test"));
        fixture.mapper.grammar = grammar;
        Element script;
        SetScript(script, c.language, c.source);
        ReadResult r = fixture.Read(script, c.position, c.available);
        EXPECT_EQ(c.rc, r.rc);
        if (c.rc == RC_SUCCESS) {
            EXPECT_EQ(c.length, r.length);
            EXPECT_EQ(c.failed, r.failed);
            EXPECT_TRUE(r.present);
            EXPECT_EQ(nullptr, r.value);
            // The mapper must still hold the place and the element it was called with, since
            // scripts read their offset and remaining size from the running mapper.
            EXPECT_EQ(c.position, fixture.mapper.currentOffset);
            EXPECT_EQ(c.available, fixture.mapper.currentRemainingSize);
            EXPECT_EQ(script.element, fixture.mapper.currentElement);
        }
        if (c.message) {
            EXPECT_TRUE(fixture.LoggedPart(c.message)) << ::testing::PrintToString(fixture.log.Texts());
        }
        // The grammar announces again after the run, also after a failed one.
        bool enabled = false;
        ASSERT_EQ(RC_SUCCESS, GrammarQueryChangeCallbackEnabled(grammar, &enabled));
        EXPECT_TRUE(enabled);
        EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
    }
}

TEST(ElementScriptTest, DisabledElementRunsButIsNotPresent)
{
    MapperFixture fixture({1, 2, 3, 4});
    fixture.UseScriptEngines();
    Element script;
    SetScript(script, SCRIPT_ENGINE_LUA, "return 2");
    ASSERT_EQ(RC_SUCCESS, StructureElementSetDisabled(script, true));
    ReadResult r = fixture.Read(script, 0, 32);
    ASSERT_EQ(RC_SUCCESS, r.rc);
    // Two bytes are 16 bits. A disabled element still gives its length, so what follows it does
    // not shift, and only the present flag tells it from an enabled one.
    EXPECT_EQ(16, r.length);
    EXPECT_FALSE(r.present);
}

// Adds nothing to its base. It gives these tests a suite name of their own and serves as the base
// of the concurrent fixture further down.
class ScriptedMappingTest : public grammartest::GrammarTest {};

// In a real mapping the mapper's own engines run the scripts, and what the
// script and custom elements cover moves the next element along.
TEST_F(ScriptedMappingTest, ScriptAndCustomElementsMoveTheMappingOn)
{
    ScriptTestEnvironments();
    HSTRUCTURE start = AddStructure("S");
    ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, start));
    STRUCTURE_ELEMENT *skip = AddElement(start, ELEMENT_SCRIPT, "skip");
    SetScript(skip, SCRIPT_ENGINE_LUA, "return remainingSize - 4");
    HSCRIPT parser = MakeScript(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_DATA_TYPE,
                                "def parseByteRange(element, view, start, length, results):\n    return 2\n");
    STRUCTURE_ELEMENT *custom = AddElement(start, ELEMENT_CUSTOM, "c");
    ASSERT_EQ(RC_SUCCESS, StructureElementCustomSetScript(custom, parser));
    // The local handle is given up as soon as the script is attached. The mapping below still runs
    // the script through the element.
    ScriptDestroy(parser);
    STRUCTURE_ELEMENT *number = AddElement(start, ELEMENT_NUMBER, "n", 1);

    const std::vector<uint8> bytes = {9, 8, 7, 6, 5};
    // The log is declared before the mapping that writes to it, so it is destroyed after it. The
    // other mapping tests keep the same order.
    LogRecorder log;
    MemoryMapping mapping(grammar, bytes, log);
    ASSERT_NE(nullptr, mapping.mapper);
    // Starts as true so that a run that never writes the flag cannot pass the check for false.
    bool failed = true;
    EXPECT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr));
    EXPECT_FALSE(failed);
    // skip covers 5 - 4 = 1 byte, c 2 bytes: n reads byte 3. The bytes the
    // scripts covered without results of their own get results of their
    // elements, so that n's result starts at byte 3 too.
    HPARSINGRESULT result = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryLastResultOfElement(mapping.results, number, &result));
    ASSERT_NE(nullptr, result);
    HVALUE value = nullptr;
    uint64 read = 0;
    int64 startBits = 0;
    ASSERT_EQ(RC_SUCCESS, ResultQueryValue(result, &value));
    ASSERT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(value, &read));
    // The value proves the place: byte 3 of the array holds 6, while a start one byte off would
    // read 7 or 5.
    EXPECT_EQ(6u, read);
    ASSERT_EQ(RC_SUCCESS, ResultQueryStartBits(result, &startBits));
    // Result positions are in bits, so byte 3 is bit 24.
    EXPECT_EQ(24, startBits);
}

// A Python script element's main code returns nothing: it covers the bytes
// it moved the running mapper past.
TEST_F(ScriptedMappingTest, PythonScriptElementCoversWhatItMovedTheMapperPast)
{
    ScriptTestEnvironments();
    HSTRUCTURE start = AddStructure("S");
    ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, start));
    STRUCTURE_ELEMENT *skip = AddElement(start, ELEMENT_SCRIPT, "skip");
    // The script's offset is in bytes. It moves from 0 to 2, which must show up as a result of 16
    // bits for skip and a start at bit 16 for n.
    SetScript(skip, SCRIPT_ENGINE_PYTHON, "currentMapper.setCurrentOffset(currentMapper.getCurrentOffset() + 2)\n");
    STRUCTURE_ELEMENT *number = AddElement(start, ELEMENT_NUMBER, "n", 1);

    const std::vector<uint8> bytes = {1, 2, 3};
    LogRecorder log;
    MemoryMapping mapping(grammar, bytes, log);
    ASSERT_NE(nullptr, mapping.mapper);
    bool failed = true;
    EXPECT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr));
    EXPECT_FALSE(failed) << ::testing::PrintToString(log.Texts());
    struct Expected { STRUCTURE_ELEMENT *element; int64 start, length; };
    for (const Expected &e : {Expected{skip, 0, 16}, Expected{number, 16, 8}}) {
        HPARSINGRESULT result = nullptr;
        // Neither value can be -1 in a correct result, so a query that leaves its output untouched
        // is noticed.
        int64 startBits = -1, lengthBits = -1;
        ASSERT_EQ(RC_SUCCESS, ResultsQueryLastResultOfElement(mapping.results, e.element, &result));
        ASSERT_NE(nullptr, result);
        ASSERT_EQ(RC_SUCCESS, ResultQueryStartBits(result, &startBits));
        ASSERT_EQ(RC_SUCCESS, ResultQueryLengthBits(result, &lengthBits));
        EXPECT_EQ(e.start, startBits);
        EXPECT_EQ(e.length, lengthBits);
    }
}

// Whoever shows the mapped bytes may refuse a script's edit of them, with a
// reason: the script's call fails with that reason (pcall gives false, a
// Python exception), and the bytes stay.
TEST_F(ScriptedMappingTest, AnEditTheArraysWatcherRefusesFailsInTheScriptWithItsReason)
{
    ScriptTestEnvironments();
    // Static because Refusal is a local class, whose functions cannot use the automatic variables
    // of the function around them.
    static const char reason[] = "Edits of these bytes are not taken here.";
    struct Refusal {
        // The watcher is called before a change and again after it. It refuses in the first call
        // by setting the reason and returning an error code. The call after a change has nothing
        // left to refuse and returns RC_SUCCESS.
        static RC Refuse(HBYTEARRAY, void *, bool before, BYTEARRAY_CHANGE, BYTEARRAY_OPERATION, const BYTEARRAYRANGE *)
        {
            if (!before) return RC_SUCCESS;
            ByteArraySetRefusalReason(reason);
            return RC_WRONG_CONTEXT;
        }
    };
    // The list mixes edits that keep the length, such as replaceByte, with insertByte and
    // deleteRange, which alter it. That is why both the length and the bytes are compared at the
    // end.
    const char *edits[] = {"replaceByte(0, 7)", "insertByte(1, 7)", "deleteRange(0, 1)", "fillRange(0, 2, 'ab', 2)",
                           "writeUnsignedInt(7, 0, 1, 2)", "writeSignedIntBits(-1, 0, 3, 2)"};
    for (SCRIPT_ENGINE_TYPE language : {SCRIPT_ENGINE_LUA, SCRIPT_ENGINE_PYTHON}) {
        for (const char *edit : edits) {
            // A copy that can be changed for Python. The text replaced there is exactly seven
            // characters long, so fillRange(0, 2, 'ab', 2) becomes fillRange(0, 2, b'ab'). A
            // change to that entry of the list has to be made here too.
            std::string call = edit;
            // The Python pattern is a byte string, its length its own.
            if (language == SCRIPT_ENGINE_PYTHON && call.find("'ab', 2") != std::string::npos)
                call.replace(call.find("'ab', 2"), 7, "b'ab'");
            SCOPED_TRACE((language == SCRIPT_ENGINE_LUA ? "Lua: " : "Python: ") + call);
            // Both scripts end in an error on purpose, because the error text is how the outcome
            // gets into the log. A refused edit ends with "told: " and the message the script
            // caught, an accepted one with "the edit went through". In Lua, level 0 keeps the
            // script position out of the text.
            const std::string source =
                language == SCRIPT_ENGINE_LUA
                    ? "local a = currentMapper:getCurrentByteArray()\n"
                      "local ok, message = pcall(function() a:" + call + " end)\n"
                      "if ok then error('the edit went through', 0) end\n"
                      "error('told: ' .. tostring(message), 0)\n"
                    : "a = currentMapper.getCurrentByteArray()\n"
                      "try:\n"
                      "    a." + call + "\n"
                      "except Exception as e:\n"
                      "    raise Exception('told: %s' % e)\n"
                      "raise Exception('the edit went through')\n";
            // Each round adds a structure to the same grammar and makes it the start node. The
            // structures of earlier rounds stay in the grammar, but the mapping begins at the
            // newest one.
            HSTRUCTURE start = AddStructure(edit);
            ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, start));
            SetScript(AddElement(start, ELEMENT_SCRIPT, "edit"), language, source.c_str());

            const std::vector<uint8> bytes = {1, 2, 3};
            LogRecorder log;
            MemoryMapping mapping(grammar, bytes, log);
            ASSERT_NE(nullptr, mapping.mapper);
            // The watcher is added after the mapping has its array and before the run, so it is in
            // place when the script makes its edit.
            ASSERT_EQ(RC_SUCCESS, ByteArrayAddChangeCallback(mapping.array, Refusal::Refuse, nullptr));
            // The script ends with its own error, which ends the mapping.
            bool failed = false;
            // The return code is not checked, as the script's own error is expected to end the
            // run. The log and the bytes decide the test.
            StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr);
            bool told = false;
            // Both parts must stand in the same logged text. The reason logged on its own would
            // not prove that the script was given it.
            for (const std::string &text : log.Texts())
                told = told || (text.find("told: ") != std::string::npos && text.find(reason) != std::string::npos);
            EXPECT_TRUE(told) << ::testing::PrintToString(log.Texts());
            BYTEARRAYLENGTH length = 0;
            // The length is checked first because the range read below takes three bytes for
            // granted.
            ASSERT_EQ(RC_SUCCESS, ByteArrayQueryLength(mapping.array, &length));
            EXPECT_EQ(3u, length);
            HBYTEVIEW view = nullptr;
            const uint8 *data = nullptr;
            const BYTEARRAYRANGE all = {0, 3};
            ASSERT_EQ(RC_SUCCESS, ByteViewCreate(&view, mapping.array));
            ASSERT_EQ(RC_SUCCESS, ByteViewAccess(view, &all, &data));
            // The bytes are copied into a vector and compared while the view still exists, since
            // data points to memory reached through it.
            EXPECT_EQ(bytes, std::vector<uint8>(data, data + 3));
            EXPECT_EQ(RC_SUCCESS, ByteViewDestroy(view));
        }
    }
}

// A binary-template script element: the bridge appends the template's
// fields to the mapping's results. Needs the scripting API's classes in
// Python; without them the test says so and is skipped.
TEST_F(ScriptedMappingTest, BinaryTemplateElementsAppendTheTemplatesFields)
{
    // Declared first, so that it outlives the mapping further down that runs the template.
    ProgramBinaryTemplates templates;
    // An engine used just to look for names. It has no part in the mapping, which uses the
    // mapper's own engines.
    HSCRIPTENGINE python = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineCreate(&python, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_PYTHON,
                                             nullptr, nullptr));
    bool apiPresent = true;
    // The query is asked for classes and a constant as well as functions. One missing name is
    // enough to skip the test.
    for (const char *name : {"Element", "Value", "Structure", "ELEMENT_NUMBER"}) {
        HSTRING text = nullptr;
        bool exists = false;
        ASSERT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
        ASSERT_EQ(RC_SUCCESS, ScriptEngineQueryFunctionExists(python, text, &exists));
        StringDestroy(text);
        apiPresent = apiPresent && exists;
    }
    // Must come before the skip, because GTEST_SKIP returns from the test and would leave the
    // engine behind.
    ASSERT_EQ(RC_SUCCESS, ScriptEngineDestroy(python));
    if (!apiPresent) GTEST_SKIP() << "the scripting API's Python classes are not in this build";

    HSTRUCTURE start = AddStructure("S");
    ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, start));
    STRUCTURE_ELEMENT *script = AddElement(start, ELEMENT_SCRIPT, "template");
    // With the bytes 1, 0, 2 the two-byte field takes 1 and 0 and the one-byte field takes 2. Read
    // little-endian, first is 1 + 0 * 256 = 1. In the other byte order it would be 256, so the
    // expected value also fixes the default order.
    SetScript(script, SCRIPT_ENGINE_BINARY_TEMPLATE, "ushort first;\nuchar second;\n");

    const std::vector<uint8> bytes = {1, 0, 2};
    LogRecorder log;
    MemoryMapping mapping(grammar, bytes, log);
    ASSERT_NE(nullptr, mapping.mapper);
    bool failed = true;
    EXPECT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr));
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryResultCount(mapping.results, &count));
    // Each field of the template as "name=value".
    std::vector<std::string> fields;
    // Walks the results by index and keeps the two named fields in the order they were appended. A
    // field that is missing, doubled or out of order makes the final comparison fail.
    for (int32 i = 0; i < count; i++) {
        HPARSINGRESULT result = nullptr;
        HSTRING name = nullptr;
        HVALUE value = nullptr;
        uint64 number = 0;
        ASSERT_EQ(RC_SUCCESS, ResultsQueryResultByIndex(mapping.results, i, &result));
        ASSERT_EQ(RC_SUCCESS, ResultQueryName(result, &name));
        // A result may have no name, and a null must not reach the std::string made from it.
        if (!name) continue;
        std::string text = StringGetUTF8String(name);
        if (text != "first" && text != "second") continue;
        ASSERT_EQ(RC_SUCCESS, ResultQueryValue(result, &value));
        ASSERT_NE(nullptr, value);
        ASSERT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(value, &number));
        fields.push_back(text + "=" + std::to_string(number));
    }
    EXPECT_EQ((std::vector<std::string>{"first=1", "second=2"}), fields);
}

// Whether the Python engines have the scripting API's classes, which the
// binary-template bridge needs.
bool ScriptingApiInPython()
{
    // The function returns a bool, so it cannot use ASSERT, which needs a void function. It has to
    // go on after a failure and guard the null engine itself.
    HSCRIPTENGINE python = nullptr;
    EXPECT_EQ(RC_SUCCESS, ScriptEngineCreate(&python, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_PYTHON,
                                             nullptr, nullptr));
    // Without an engine the answer is false from the start. The loop then still creates and
    // destroys its strings but asks the engine nothing.
    bool present = python != nullptr;
    for (const char *name : {"Element", "Value", "Structure", "SEVERITY_WARNING"}) {
        HSTRING text = nullptr;
        bool exists = false;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&text, nullptr, name));
        if (present) {
            EXPECT_EQ(RC_SUCCESS, ScriptEngineQueryFunctionExists(python, text, &exists));
        }
        StringDestroy(text);
        // Once false it stays false, and the guard above skips the queries for the names that are
        // left.
        present = present && exists;
    }
    if (python) {
        EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(python));
    }
    return present;
}

// The results under result in the order of the tree, each as
// "name@start+length=value" in bits ("-" without value); structures as
// "[name@start+length]".
void PlacedResults(HPARSINGRESULT parent, std::vector<std::string> *out)
{
    // Walks the tree depth first and appends to out without clearing it, so the caller must pass
    // an empty list. A number of 8 bits at bit 8 with value 17 becomes "a@8+8=17".
    int32 count = 0;
    ASSERT_EQ(RC_SUCCESS, ResultQueryChildCount(parent, &count));
    for (int32 i = 0; i < count; i++) {
        HPARSINGRESULT result = nullptr;
        RESULT_TYPE type = RESULT_STRUCTURE_START_TYPE;
        HSTRING name = nullptr;
        int64 start = 0, length = 0;
        ASSERT_EQ(RC_SUCCESS, ResultQueryChildByIndex(parent, i, &result));
        ASSERT_EQ(RC_SUCCESS, ResultQueryType(result, &type));
        ASSERT_EQ(RC_SUCCESS, ResultQueryName(result, &name));
        ASSERT_EQ(RC_SUCCESS, ResultQueryStartBits(result, &start));
        ASSERT_EQ(RC_SUCCESS, ResultQueryLengthBits(result, &length));
        std::string text = std::string(name ? StringGetUTF8String(name) : "?") + "@" + std::to_string(start) + "+" +
                           std::to_string(length);
        // A structure is written before its children, and no entry closes it. The list is flat:
        // "[e@8+8]" is followed by "n@8+8=1", and a reader tells the nesting from the positions.
        if (type == RESULT_STRUCTURE_START_TYPE) {
            out->push_back("[" + text + "]");
            PlacedResults(result, out);
            continue;
        }
        HVALUE value = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultQueryValue(result, &value));
        uint64 number = 0;
        // Results for skipped bits carry no value. They are not asked for a number and end in "-",
        // which keeps them apart from a value of 0.
        if (value) {
            ASSERT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(value, &number));
        }
        out->push_back(text + "=" + (value ? std::to_string(number) : "-"));
    }
}

// A template between elements reads from its element's position, its results
// sit on the bits each value was read from (the bits it skipped are results
// of its element), and the element after it reads the byte after its
// furthest field: a template answers in bits, as a script element's and as
// a custom element's data-type script.
TEST_F(ScriptedMappingTest, BinaryTemplateResultsSitOnTheirBits)
{
    ProgramBinaryTemplates templates;
    if (!ScriptingApiInPython()) GTEST_SKIP() << "the scripting API's Python classes are not in this build";
    // In the structures row, each e reads n = 1 and skips one byte. The first skip lies between
    // two fields and becomes "template@16+8=-". The second comes after the last field and does not
    // count, so After reads that very byte at bit 32, which is 0xBB or 187.
    struct Case {
        const char *title, *source;
        std::vector<uint8> bytes;
        std::vector<std::string> expected;
        bool head;  // a number before the template
    };
    // Bit positions count from the top bit of a byte. In the byte 0xF0 at bit 8, lo is the low
    // half, so it sits at bit 12 with value 0, and hi sits at bit 8 with 15. FSeek counts from the
    // template's start: byte 1 + 3 is byte 4, bit 32. In the union row the bitfields fill one byte
    // of a two-byte unit. Its other byte and the two of the union make the 24 bits without value,
    // and c follows at bit 40.
    const Case cases[] = {
        {"fields", "uchar a;\nuchar b;\n", {0x99, 0x11, 0x33, 0x44},
         {"Head@0+8=153", "a@8+8=17", "b@16+8=51", "After@24+8=68"}, true},
        {"fields at the start of a longer file", "uchar a;\nuchar b;\n", {0x11, 0x33, 0x44, 5, 6, 7, 8, 9, 10, 11},
         {"a@0+8=17", "b@8+8=51", "After@16+8=68"}, false},
        {"little-endian bitfields and FSeek", "LittleEndian();\nubyte lo : 4, hi : 4;\nFSeek(3);\nuchar z;\n",
         {1, 0xF0, 0xAA, 0xBB, 7, 9},
         {"Head@0+8=1", "hi@8+4=15", "lo@12+4=0", "template@16+16=-", "z@32+8=7", "After@40+8=9"}, true},
        {"last bitfield of a unit and a union",
         "ushort a : 4, b : 4;\nunion { uchar x; ushort y; } u;\nuchar c;\n", {1, 0x21, 0, 0xAA, 0xBB, 7, 9},
         {"Head@0+8=1", "b@8+4=2", "a@12+4=1", "template@16+24=-", "c@40+8=7", "After@48+8=9"}, true},
        {"structures", "struct { uchar n; FSkip(n); } e[2];\n", {1, 1, 0xAA, 1, 0xBB},
         {"Head@0+8=1", "[e@8+8]", "n@8+8=1", "template@16+8=-", "[e@24+8]", "n@24+8=1", "After@32+8=187"}, true},
    };
    // One row: the placed results of the template as an element of that kind.
    auto placedBy = [&](STRUCTURE_ELEMENT_TYPE kind, const Case &c, std::vector<std::string> *placed) {
        // A failing ASSERT in this lambda leaves just the lambda. The list then stays short, and
        // the row is counted as wrong by the loop below.
        HSTRUCTURE start = AddStructure(c.title);
        ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, start));
        if (c.head) AddElement(start, ELEMENT_NUMBER, "Head", 1);
        STRUCTURE_ELEMENT *element = AddElement(start, kind, "template");
        // The same source is used in both ways: as the element's own script, or as a data-type
        // script attached to a custom element. The expected places are the same for both.
        if (kind == ELEMENT_SCRIPT) {
            SetScript(element, SCRIPT_ENGINE_BINARY_TEMPLATE, c.source);
        } else {
            HSCRIPT script = MakeScript(SCRIPT_ENGINE_BINARY_TEMPLATE, SCRIPT_TYPE_DATA_TYPE, c.source);
            ASSERT_EQ(RC_SUCCESS, StructureElementCustomSetScript(element, script));
            ScriptDestroy(script);
        }
        AddElement(start, ELEMENT_NUMBER, "After", 1);
        LogRecorder log;
        MemoryMapping mapping(grammar, c.bytes, log);
        ASSERT_NE(nullptr, mapping.mapper);
        // The row with ten bytes reads only three of them, so seven are left behind the last
        // element. The run must still succeed, and After must keep its 8 bits.
        ASSERT_EQ(RC_SUCCESS, StructureMapperSetExtendToEnd(mapping.mapper, false));
        bool failed = true;
        EXPECT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr));
        EXPECT_FALSE(failed) << ::testing::PrintToString(log.Texts());
        // The first child of the root is the result of the start structure. Listing what is under
        // it keeps that structure out of the expected rows.
        HPARSINGRESULT root = nullptr, main = nullptr;
        ASSERT_EQ(RC_SUCCESS, ResultsQueryRootResult(mapping.results, &root));
        ASSERT_EQ(RC_SUCCESS, ResultQueryChildByIndex(root, 0, &main));
        PlacedResults(main, placed);
    };
    // Counts over both kinds, so that a failure says how many of the ten rows are wrong. The
    // comparison inside the loop shows which ones.
    int rows = 0, wrong = 0;
    for (STRUCTURE_ELEMENT_TYPE kind : {ELEMENT_SCRIPT, ELEMENT_CUSTOM}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(kind == ELEMENT_SCRIPT ? "script element: " : "custom element: ") + c.title);
            // A fresh list for each row, as PlacedResults only appends.
            std::vector<std::string> placed;
            placedBy(kind, c, &placed);
            rows++;
            wrong += placed != c.expected;
            EXPECT_EQ(c.expected, placed);
        }
    }
    EXPECT_EQ(0, wrong) << "of " << rows << " rows";
}

// What a template prints is the script's output in the mapping's log and
// its warnings are warnings there, both kept also when the mapping succeeds.
TEST_F(ScriptedMappingTest, BinaryTemplatePrintfAndWarningReachTheLog)
{
    ProgramBinaryTemplates templates;
    if (!ScriptingApiInPython()) GTEST_SKIP() << "the scripting API's Python classes are not in this build";
    HSTRUCTURE start = AddStructure("S");
    ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, start));
    STRUCTURE_ELEMENT *script = AddElement(start, ELEMENT_SCRIPT, "template");
    // The first byte of the data is 3, so the condition holds and the warning is given. Its
    // statement stands on the third line of the source, the line number that the log must name.
    SetScript(script, SCRIPT_ENGINE_BINARY_TEMPLATE,
              "uchar count;\nif (count > 2)\n    Warning(\"count %d is high\", count);\n"
              "Printf(\"count %d\\n\", count);\n");
    // A second element that finds no data fails the run, which then writes
    // every message it kept; the successful run writes only the forced ones
    // and what the scripts printed.
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing mapping" : "successful mapping");
        // The element stays in the grammar once added. The successful round therefore has to come
        // first, as the order of the loop ensures.
        if (failing) AddElement(start, ELEMENT_NUMBER, "after", 4);
        // The template covers the first byte: "after" finds one.
        const std::vector<uint8> bytes = {3, 0};
        LogRecorder log;
        MemoryMapping mapping(grammar, bytes, log);
        ASSERT_NE(nullptr, mapping.mapper);
        bool failed = false;
        // The outcome is left unchecked because both rounds must log the same script messages
        // whatever it is.
        StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr);
        // Collects code, severity and text of the messages of one module. The comparison is exact,
        // so a further message of that module or a different order fails too. The warning comes
        // first, as the template gives it before it prints, and the newline that ends the Printf
        // text is not part of the logged line.
        std::vector<std::string> seen;
        for (const LoggedMessage &m : log.messages)
            if (m.module == "PYT") seen.push_back(std::to_string(m.code) + " " + std::to_string(m.severity) + " " + m.text);
        const std::vector<std::string> expected = {"3000 3 Binary template, line 3: count 3 is high",
                                                   "4000 4 Python: 'count 3'"};
        EXPECT_EQ(expected, seen);
    }
}

// Every way a grammar's script runs during a mapping, in each language:
// what it prints, writes to standard error and debugLogs reaches the log
// whether the mapping succeeds or fails, while the mapper's own information
// stays held back when it succeeds.
TEST_F(ScriptedMappingTest, WhatScriptsPrintReachesTheLogAlsoWhenTheMappingSucceeds)
{
    ProgramBinaryTemplates templates;
    // The ways a script is run here: as the main code of a script element, as the parser of a
    // custom element, attached to an ordinary number element, as the mapper's results script, and
    // as a binary template in a script element.
    enum class Kind { SCRIPT_ELEMENT, CUSTOM_ELEMENT, ELEMENT_SCRIPT, RESULTS_SCRIPT, BINARY_TEMPLATE };
    struct Case {
        const char *name;
        Kind kind;
        SCRIPT_ENGINE_TYPE language;
        const char *source;
        std::vector<std::string> lines;  // code, then text
    };
    // The Lua scripts write nothing to standard error, so two lines are expected of them and three
    // of Python.
    const std::vector<std::string> luaLines = {"4000 Lua: 'printed'", "6000 Lua: 'debugged'"};
    const std::vector<std::string> pythonLines = {"4000 Python: 'printed'", "2000 Python: 'erred'",
                                                  "6000 Python: 'debugged'"};
    // Indented by four spaces so that the same text fits under different header lines. At the top
    // level "if True:" serves as that header, since Python rejects an indented block without one.
    const char *pythonBody = "    print('printed')\n    import sys\n    sys.stderr.write('erred\\n')\n"
                             "    debugLog('debugged')\n";
    const std::string pythonMain = "if True:\n" + std::string(pythonBody);
    const std::string pythonCustom = "def parseByteRange(element, view, start, length, results):\n" +
                                     std::string(pythonBody) + "    return 1\n";
    // The done flag limits the printing to the first call of processResult, however many results
    // are handed over. The Lua version does the same.
    const std::string pythonResults = "done = False\ndef processResult(result):\n    global done\n"
                                      "    if done:\n        return\n    done = True\n" + std::string(pythonBody);
    const char *luaMain = "print('printed')\ndebugLog('debugged')\n";
    const char *luaCustom = "function parseByteRange(element, view, start, length, results)\n"
                            "    print('printed')\n    debugLog('debugged')\n    return 1\nend\n";
    const char *luaResults = "done = false\nfunction processResult(result)\n    if done then return end\n"
                             "    done = true\n    print('printed')\n    debugLog('debugged')\nend\n";
    // Cases store plain pointers, some of them from c_str(). The strings they point into are
    // declared above, stay unchanged and outlive this list.
    const std::vector<Case> cases = {
        {"Lua script element", Kind::SCRIPT_ELEMENT, SCRIPT_ENGINE_LUA, luaMain, luaLines},
        {"Python script element", Kind::SCRIPT_ELEMENT, SCRIPT_ENGINE_PYTHON, pythonMain.c_str(), pythonLines},
        {"Lua custom element", Kind::CUSTOM_ELEMENT, SCRIPT_ENGINE_LUA, luaCustom, luaLines},
        {"Python custom element", Kind::CUSTOM_ELEMENT, SCRIPT_ENGINE_PYTHON, pythonCustom.c_str(), pythonLines},
        {"Lua element script", Kind::ELEMENT_SCRIPT, SCRIPT_ENGINE_LUA, luaMain, luaLines},
        {"Python element script", Kind::ELEMENT_SCRIPT, SCRIPT_ENGINE_PYTHON, pythonMain.c_str(), pythonLines},
        {"Lua results script", Kind::RESULTS_SCRIPT, SCRIPT_ENGINE_LUA, luaResults, luaLines},
        {"Python results script", Kind::RESULTS_SCRIPT, SCRIPT_ENGINE_PYTHON, pythonResults.c_str(), pythonLines},
        {"binary template", Kind::BINARY_TEMPLATE, SCRIPT_ENGINE_BINARY_TEMPLATE, "Printf(\"printed\\n\");\n",
         {"4000 Python: 'printed'"}},
    };
    for (const Case &c : cases) {
        // Leaves out just this row. GTEST_SKIP would end the whole test here.
        if (c.kind == Kind::BINARY_TEMPLATE && !ScriptingApiInPython()) continue;
        for (bool failing : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (failing ? ", failing mapping" : ", successful mapping"));
            // The helpers build into the fixture's grammar member, so it is pointed at a new
            // grammar for each run and put back at the end. A new one is needed because the
            // "after" element of a failing run must not be there in the next successful one.
            HGRAMMAR previous = grammar;
            ASSERT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "Test"));
            HSTRUCTURE start = AddStructure("S");
            ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, start));
            // Stays null for the other kinds. A results script belongs to the mapper and not to
            // the grammar, so it has to wait until the mapping exists.
            HSCRIPT resultsScript = nullptr;
            if (c.kind == Kind::SCRIPT_ELEMENT || c.kind == Kind::BINARY_TEMPLATE) {
                SetScript(AddElement(start, ELEMENT_SCRIPT, "scr"), c.language, c.source);
            } else if (c.kind == Kind::CUSTOM_ELEMENT) {
                HSCRIPT parser = MakeScript(c.language, SCRIPT_TYPE_DATA_TYPE, c.source);
                ASSERT_EQ(RC_SUCCESS, StructureElementCustomSetScript(AddElement(start, ELEMENT_CUSTOM, "c"), parser));
                ScriptDestroy(parser);
            } else if (c.kind == Kind::ELEMENT_SCRIPT) {
                HSCRIPT script = MakeScript(c.language, SCRIPT_TYPE_ELEMENT, c.source);
                // The script hangs on a number element, which reads its one byte besides running
                // the script.
                ASSERT_EQ(RC_SUCCESS, StructureElementSetScript(AddElement(start, ELEMENT_NUMBER, "e", 1), script));
                ScriptDestroy(script);
            } else {
                resultsScript = MakeScript(c.language, SCRIPT_TYPE_PROCESS_RESULTS, c.source);
            }
            AddElement(start, ELEMENT_NUMBER, "n", 1);
            // Nothing is left for it: the mapping fails.
            if (failing) AddElement(start, ELEMENT_NUMBER, "after", 4);
            // Three bytes are fewer than the four that "after" wants, so a failing run fails
            // whether or not the script took a byte of its own.
            const std::vector<uint8> bytes = {1, 2, 3};
            LogRecorder log;
            {
                // The block ends the mapping before the messages are read and before the grammar
                // it uses is destroyed.
                MemoryMapping mapping(grammar, bytes, log);
                ASSERT_NE(nullptr, mapping.mapper);
                if (resultsScript) {
                    EXPECT_EQ(RC_SUCCESS, StructureMapperSetResultsScript(mapping.mapper, resultsScript));
                    ScriptDestroy(resultsScript);
                }
                // Starts as the opposite of the expected outcome, so the check below passes only
                // if the run has written it.
                bool failed = !failing;
                StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr);
                EXPECT_EQ(failing, failed);
            }
            // Holds code and text in the form of the expected lines. Lua and Python messages share
            // the list, as each case runs a single language.
            std::vector<std::string> printed;
            bool mapperInformation = false;
            for (const LoggedMessage &m : log.messages) {
                if (m.module == "PYT" || m.module == "LUA") printed.push_back(std::to_string(m.code) + " " + m.text);
                // This message stands for the mapper's own information. It must be in the log of a
                // failing run and missing from that of a successful one, so the flag is compared
                // with failing at the end.
                if (m.module == "MAP" && m.text == "Started Structure Mapping") mapperInformation = true;
            }
            // A failed structure hands no results on to the results script.
            const bool runs = !(failing && c.kind == Kind::RESULTS_SCRIPT);
            // Each line must be found, or must be missing where the script does not run. Further
            // lines are allowed and the order is not checked.
            for (const std::string &line : c.lines)
                EXPECT_EQ(runs, printed.end() != std::find(printed.begin(), printed.end(), line))
                    << line << " in " << ::testing::PrintToString(log.Texts());
            EXPECT_EQ(failing, mapperInformation) << ::testing::PrintToString(log.Texts());
            EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
            grammar = previous;
        }
    }
}

// The log's filter still holds for what scripts print: a debugLog line
// passes only where the log shows debug messages.
TEST_F(ScriptedMappingTest, WhatScriptsPrintPassesTheLogsFilter)
{
    ScriptTestEnvironments();
    HSTRUCTURE start = AddStructure("S");
    ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, start));
    SetScript(AddElement(start, ELEMENT_SCRIPT, "scr"), SCRIPT_ENGINE_LUA, "print('printed')\ndebugLog('debugged')\n");
    AddElement(start, ELEMENT_NUMBER, "n", 1);
    LogRecorder log;
    // Fatal to verbose, as a file window's log shows by default.
    ASSERT_EQ(RC_SUCCESS, LogSetSeverityMask(log.log, 31));
    {
        // One byte is enough, since the script returns nothing and covers none, and n takes the
        // byte.
        MemoryMapping mapping(grammar, {1}, log);
        ASSERT_NE(nullptr, mapping.mapper);
        bool failed = true;
        EXPECT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr));
        EXPECT_FALSE(failed);
    }
    // The whole log is compared. It holds the printed line alone: the debug line is filtered out,
    // and the successful mapping adds nothing of its own.
    EXPECT_EQ(std::vector<std::string>{"Lua: 'printed'"}, log.Texts());
}

// The program puts the template archive on Python's path itself: no script
// of a mapping, the template's or one that ran before it, is said to have
// changed the process.
TEST_F(ScriptedMappingTest, TheTemplateArchiveOnThePathIsNoScriptsChange)
{
    ProgramBinaryTemplates templates;
    if (!ScriptingApiInPython()) GTEST_SKIP() << "the scripting API's Python classes are not in this build";
    for (bool pythonFirst : {false, true}) {
        SCOPED_TRACE(pythonFirst ? "after a Python script element" : "template alone");
        HGRAMMAR previous = grammar;
        ASSERT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "Test"));
        HSTRUCTURE start = AddStructure("S");
        ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, start));
        // The Python script sets a variable and moves nothing, so the template after it still
        // finds the single byte. What matters is that a Python script has run before the template
        // does.
        if (pythonFirst) SetScript(AddElement(start, ELEMENT_SCRIPT, "py"), SCRIPT_ENGINE_PYTHON, "x = 1\n");
        SetScript(AddElement(start, ELEMENT_SCRIPT, "template"), SCRIPT_ENGINE_BINARY_TEMPLATE, "ubyte b;\n");
        LogRecorder log;
        {
            MemoryMapping mapping(grammar, {7}, log);
            ASSERT_NE(nullptr, mapping.mapper);
            bool failed = true;
            EXPECT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapping.mapper, mapping.results, &failed, nullptr));
            EXPECT_FALSE(failed) << ::testing::PrintToString(log.Texts());
        }
        // Looks for the words of the message that tells of a change undone after a script. Neither
        // order of scripts may cause it.
        for (const std::string &text : log.Texts())
            EXPECT_EQ(std::string::npos, text.find("put back")) << text;
        EXPECT_EQ(RC_SUCCESS, GrammarDestroy(grammar, nullptr));
        grammar = previous;
    }
}

// A script that loops never reaches the mapper's own cancel tests: the
// cancel asks the mapper's engines to stop it.
TEST_F(ScriptedMappingTest, CancelStopsALoopingScript)
{
    ScriptTestEnvironments();
    struct Case {
        SCRIPT_ENGINE_TYPE language;
        const char *source;  // runs for many seconds unless stopped
        const char *message;
    };
    // SIGN: a file the script makes as it begins; the cancel comes then.
    const Case cases[] = {
        {SCRIPT_ENGINE_LUA, "io.open('SIGN', 'w'):close()\nlocal n = 0\nfor i = 1, 4e9 do n = n + 1 end\nreturn 1",
         "Lua script stopped"},
        {SCRIPT_ENGINE_PYTHON, "open('SIGN', 'w').close()\nn = 0\nfor i in range(1000000000):\n    n += 1\n",
         "Python script stopped"},
    };
    // The process id keeps test runs that go on at the same time from seeing each other's file.
    const std::string sign = ::testing::TempDir() + "cancel-sign-" + std::to_string(getpid());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // A file left from an earlier run would bring the cancel before the script has begun. If
        // there is none, the call fails without harm.
        std::remove(sign.c_str());
        std::string source = c.source;
        // Replaces the first SIGN, and each source has exactly one. The 4 is the length of that
        // word.
        source.replace(source.find("SIGN"), 4, sign);
        HSTRUCTURE start = AddStructure(c.message);
        ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, start));
        STRUCTURE_ELEMENT *loop = AddElement(start, ELEMENT_SCRIPT, "loop");
        SetScript(loop, c.language, source.c_str());
        LogRecorder log;
        MapAndCancelAfter(grammar, std::vector<uint8>(16, 0), 0, log, sign);
        std::remove(sign.c_str());
        // The test goes by the message and not by the time taken. A script that ran to its end
        // would not log that it was stopped.
        bool stopped = false;
        for (const LoggedMessage &m : log.messages) stopped = stopped || m.text.find(c.message) != std::string::npos;
        EXPECT_TRUE(stopped) << ::testing::PrintToString(log.Texts());
    }
}

// Python's engines share one lock, which a Python script that ignores a stop
// keeps for as long as it runs: a mapping that runs no Python must not need
// it. Here the lock is held by the test while a Lua-only mapping runs.
TEST_F(ScriptedMappingTest, MappingWithoutPythonScriptsRunsWhilePythonIsHeld)
{
    ScriptTestEnvironments();
    HSTRUCTURE start = AddStructure("S");
    ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, start));
    STRUCTURE_ELEMENT *skip = AddElement(start, ELEMENT_SCRIPT, "skip");
    SetScript(skip, SCRIPT_ENGINE_LUA, "return 1");
    AddElement(start, ELEMENT_NUMBER, "n", 1);
    const std::vector<uint8> bytes = {1, 2};
    HBYTEARRAY array = MakeArray(bytes);
    HPARSINGRESULTS results = nullptr;
    // Declared out here because the mapping's thread fills it in and this thread inspects and
    // destroys it. It is not touched here until get() has returned, which makes the other thread's
    // writes visible.
    MAPPING_RUNTIME_DATA *mapper = nullptr;
    LogRecorder log;
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results));

    HSCRIPTENGINE holder = nullptr;
    ASSERT_EQ(RC_SUCCESS,
              ScriptEngineCreate(&holder, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_PYTHON, nullptr, nullptr));
    // Taken before the mapping's thread starts, so that the mapper's creation as well as its run
    // happens while Python is held.
    ASSERT_EQ(RC_SUCCESS, ScriptEngineLock(holder));
    // Made on the mapping's thread, as a file window's worker does.
    std::future<bool> mapped = std::async(std::launch::async, [&] {
        // Processing starts only if the mapper was created, as && stops at the first false. One
        // bool then stands for creation, return code and the failed flag together.
        bool failed = true;
        return StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, array, log.source) ==
                   RC_SUCCESS &&
               StructureMapperProcessFile(mapper, results, &failed, nullptr) == RC_SUCCESS && !failed;
    });
    // Not a measure of speed: without the mend the mapping waits for the
    // lock until the test lets it go.
    bool ended = mapped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Unlocked before anything that can leave the test. The future of std::async waits for its
    // thread when it is destroyed, so a mapping stuck on the lock would hang the test for good if
    // the lock were still held.
    EXPECT_EQ(RC_SUCCESS, ScriptEngineUnlock(holder));
    EXPECT_TRUE(ended);
    ASSERT_TRUE(mapped.get());
    // Shows why the lock was not needed: the mapper made the Lua engine its script calls for and
    // no Python engine at all.
    EXPECT_EQ(nullptr, mapper->pythonEngine);
    EXPECT_NE(nullptr, mapper->luaEngine);
    EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(holder));
    // The mapper goes before the results and the array it worked on.
    EXPECT_EQ(RC_SUCCESS, StructureMapperDestroy(mapper));
    EXPECT_EQ(RC_SUCCESS, ResultsDestroy(results));
    EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
}

// Script elements suspend their grammar's announcements while their main code
// runs, as file windows map one grammar on several threads at once.
class ConcurrentScriptMappingTest : public ScriptedMappingTest {
protected:
    // Builds the grammar once, before any thread starts, so the mappings share it without a
    // structure being added while they read. The base comes first because it sets up the grammar
    // used here.
    void SetUp() override
    {
        ScriptedMappingTest::SetUp();
        ScriptTestEnvironments();
        HSTRUCTURE start = AddStructure("File");
        ASSERT_EQ(RC_SUCCESS, GrammarSetStartNode(grammar, start));
        HSTRUCTURE record = AddNested(start, "Record");
        // The record repeats without a limit of its own, so the end of the data ends it. One
        // script run covers one byte.
        ASSERT_EQ(RC_SUCCESS, StructureSetRepeatMax(record, UNLIMITED_LENGTH, nullptr));
        SetScript(AddElement(record, ELEMENT_SCRIPT, "one"), SCRIPT_ENGINE_LUA, "return 1");
        const std::vector<uint8> bytes(500, 7);
        array = MakeArray(bytes);
    }
    void TearDown() override
    {
        // The array goes before the base tears down what it set up. The tests join their threads
        // before they end, so no mapping is still reading it.
        EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(array));
        ScriptedMappingTest::TearDown();
    }

    // One mapping of the whole array with a byte view of its own, as each
    // mapping thread has; 500 script runs.
    void Map()
    {
        // The view, the results and the mapper are local, so calls on several threads share just
        // the grammar and the array under the view.
        HBYTEARRAY view = nullptr;
        HPARSINGRESULTS results = nullptr;
        MAPPING_RUNTIME_DATA *mapper = nullptr;
        // Must match the number of bytes made in SetUp.
        BYTEARRAYRANGE whole = {0, 500};
        bool failed = true;
        ASSERT_EQ(RC_SUCCESS, ByteArrayCreateFromRange(&view, &whole, array));
        ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results));
        // No log source is passed, so the threads do not write to a common log.
        ASSERT_EQ(RC_SUCCESS, StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, view,
                                                    nullptr));
        EXPECT_EQ(RC_SUCCESS, StructureMapperProcessFile(mapper, results, &failed, nullptr));
        EXPECT_FALSE(failed);
        EXPECT_EQ(RC_SUCCESS, StructureMapperDestroy(mapper));
        EXPECT_EQ(RC_SUCCESS, ResultsDestroy(results));
        // Destroyed last, as the mapper reads through it. The array it was made from stays for the
        // other calls.
        EXPECT_EQ(RC_SUCCESS, ByteArrayDestroy(view));
    }

    // Made in SetUp, destroyed in TearDown and shared by the mappings of a test.
    HBYTEARRAY array = nullptr;
};

TEST_F(ConcurrentScriptMappingTest, FourConcurrentLuaMappingsLeaveTheAnnouncementsOn)
{
    // Four threads with 25 mappings of 500 runs each suspend and resume the announcements 50,000
    // times, with many overlaps. If overlapping pairs did not balance, the grammar could be left
    // silent.
    std::vector<std::thread> mappings;
    for (int thread = 0; thread < 4; thread++)
        mappings.emplace_back([this] {
            for (int i = 0; i < 25; i++) Map();
        });
    // The flag is looked at after the last thread has ended, when no script can still hold the
    // announcements back.
    for (std::thread &mapping : mappings) mapping.join();
    bool enabled = false;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryChangeCallbackEnabled(grammar, &enabled));
    EXPECT_TRUE(enabled);
    // Listening starts after the mappings, so the recorder holds just the events of the rename:
    // one before the change and one after it.
    Listen();
    ASSERT_EQ(RC_SUCCESS, GrammarSetName(grammar, S("Edited")));
    EXPECT_EQ(2u, recorder.events.size()) << "a later edit is announced";
}

TEST_F(ConcurrentScriptMappingTest, AnnouncementsOfAnotherThreadArriveDuringALuaMapping)
{
    // Listening starts before the mapping thread does, so events that the mapping itself caused
    // would be counted as well and would spoil the sum at the end.
    Listen();
    std::atomic<bool> done{false};
    std::atomic<int> mapped{0};
    std::thread mapping([&] {
        // The flag is read between mappings, so a mapping that has begun is finished before the
        // thread ends. The counter goes up only after a whole one.
        while (!done) {
            Map();
            mapped++;
        }
    });
    while (mapped == 0) std::this_thread::yield();
    // Announcements only, all through three whole mappings: the grammar the
    // mapping reads stays as it is.
    size_t announced = 0;
    // The limit is fixed once, at three more than the mappings finished so far. The number of
    // announcements depends on how fast the threads run, so the loop counts its own rounds instead
    // of expecting a fixed sum.
    for (const int until = mapped + 3; mapped < until; announced++) {
        ASSERT_EQ(RC_SUCCESS, GrammarNotifyChangeBefore(grammar, GRAMMAR_CHANGE_NAME, 0));
        ASSERT_EQ(RC_SUCCESS, GrammarNotifyChangeAfter(grammar, GRAMMAR_CHANGE_NAME, 0, nullptr));
    }
    done = true;
    mapping.join();
    // Each round sends one event before and one after. Equality means that none was lost while a
    // script on the other thread had suspended announcements, and that the mappings added none.
    EXPECT_EQ(2u * announced, recorder.events.size());
    bool enabled = false;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryChangeCallbackEnabled(grammar, &enabled));
    EXPECT_TRUE(enabled);
}

}  // namespace
