/*
 * Runs small Lua and Python scripts through the ScriptRunner functions and checks the return
 * codes, the out parameters and the lines the scripts print. Runner makes a script and its runner
 * and captures the log, while EntryObjects supplies the grammar, byte array, view, element and
 * results handed to entry functions as arguments. Most tests walk a table of sources, so both
 * languages are held to matching expectations, and they prove which function ran by the text it
 * printed. The script kind given at creation decides which entry calls a runner accepts. Creation
 * may already run script code, and releasing a runner may run more.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bytearray.h"
#include "element.h"
#include "kogrammar.h"
#include "mask.h"
#include "results.h"
#include "scriptrunner.h"
#include "scripttesting.h"

namespace {

// A runner over a script of a language and kind; messages land in log.
struct Runner {
    // Stores the creation code instead of asserting it, since some tests expect creation to fail;
    // a test has to check created or runner itself. The environments are set up before the script
    // is made.
    Runner(SCRIPT_ENGINE_TYPE language, SCRIPT_TYPE type, const char *source)
    {
        ScriptTestEnvironments();
        script = MakeScript(language, type, source);
        created = ScriptRunnerCreate(&runner, script, log.source, nullptr);
    }
    // The runner goes before the script it was created from. The handle is null when creation
    // failed or Release already ran, and then just the script is left to destroy.
    ~Runner()
    {
        if (runner) ScriptRunnerDestroy(runner);
        ScriptDestroy(script);
    }
    // A copy would hold the same two handles, and both destructors would release them.
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    // Releases the runner now and gives the code of the release.
    RC Release()
    {
        // The handle is cleared whatever the code is, because a runner is released even when the
        // script's terminate fails. Without the clearing, the destructor would release it a second
        // time.
        RC rc = ScriptRunnerDestroy(runner);
        runner = nullptr;
        return rc;
    }
    // Gives the lines logged so far, not those since the last call, so an unchanged count after a
    // further call means that call printed nothing.
    std::vector<std::string> Printed() const { return log.Texts(4000); }

    // Members are destroyed after the destructor's body, so the log still exists when releasing
    // the runner makes terminate print.
    CaptureLog log;
    HSCRIPT script = nullptr;
    HSCRIPTRUNNER runner = nullptr;
    RC created = RC_SUCCESS;
};

// The same script in both languages: name: the printed prefix.
struct Source {
    SCRIPT_ENGINE_TYPE language;
    const char *name;
    const char *text;
};

// Real engine objects for the entry functions' arguments: the script's
// object of each holds a reference of its own.
struct EntryObjects {
    // Uses EXPECT throughout, because the ASSERT macros return from the function and can't be used
    // in a constructor. A failed step is reported, but the steps after it still run.
    EntryObjects()
    {
        TestString name("e");
        EXPECT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "Test"));
        EXPECT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
        // The view is made before any bytes are in the array. The test of kept arguments inserts
        // two bytes later and expects this view to have length 2, so it relies on the view
        // following its array.
        EXPECT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
        EXPECT_EQ(RC_SUCCESS, StructureElementCreate(&element, ELEMENT_NUMBER, name, true));
        EXPECT_EQ(RC_SUCCESS, ResultsCreate(&results));
        EXPECT_EQ(RC_SUCCESS, ResultsQueryRootResult(results, &result));
        // An element result of the value 7 and a mask result of the value 1 below it.
        HVALUE seven = nullptr;
        HMASK mask = nullptr;
        bool exists = false;
        EXPECT_EQ(RC_SUCCESS, ValueCreate(&seven));
        EXPECT_EQ(RC_SUCCESS, ValueSetNumberUnsigned(seven, 7));
        // The result is put over the view so that a script can reach value and view through it:
        // r.getValue() reads 7 and r.getByteView() gives this view.
        EXPECT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, view, element, 8, 0, seven, &valued));
        EXPECT_EQ(RC_SUCCESS, MaskCreate(&mask));
        EXPECT_EQ(RC_SUCCESS, MaskSetValue(mask, 1));
        EXPECT_EQ(RC_SUCCESS, ResultsAddMask(results, nullptr, mask, nullptr));
        // Adding the mask gave no handle back, so it is looked up here: starting from null yields
        // the last result, which is the mask as long as nothing is added in between.
        EXPECT_EQ(RC_SUCCESS, ResultsQueryPrev(results, nullptr, &masked, &exists));
        // The local handles end here, yet scripts later read 1 and 7 through the results, so the
        // list must not depend on these two handles.
        MaskDestroy(mask);
        ValueDestroy(seven);
    }
    ~EntryObjects()
    {
        // Exact reverse of the creation order: the results go before the element and view they
        // were filled with, and the view before its array. The single result handles are not
        // released, as they belong to the list.
        ResultsDestroy(results);
        StructureElementDestroy(element);
        ByteViewDestroy(view);
        ByteArrayDestroy(array);
        GrammarDestroy(grammar, nullptr);
    }
    EntryObjects(const EntryObjects &) = delete;
    EntryObjects &operator=(const EntryObjects &) = delete;

    HGRAMMAR grammar = nullptr;
    HBYTEARRAY array = nullptr;
    HBYTEVIEW view = nullptr;
    STRUCTURE_ELEMENT *element = nullptr;
    HPARSINGRESULTS results = nullptr;
    HPARSINGRESULT result = nullptr;  // the list's root
    // Like the root, these two are borrowed from the list and must not be used after it is
    // destroyed, unless something else holds them.
    HPARSINGRESULT valued = nullptr;
    HPARSINGRESULT masked = nullptr;
};

// Checks that the kind picks what runs: main code for kinds without an entry, otherwise the one
// function matching the call.
TEST(ScriptRunner, EntryFunctionsByScriptKind)
{
    EntryObjects o;
    const Source generic[] = {
        {SCRIPT_ENGINE_LUA, "Lua", "print('main')"},
        {SCRIPT_ENGINE_PYTHON, "Python", "print('main')"},
    };
    // Kinds without an entry function of their own run their main code.
    for (const Source &s : generic)
        for (SCRIPT_TYPE type : {SCRIPT_TYPE_NONE, SCRIPT_TYPE_GENERIC, SCRIPT_TYPE_ELEMENT}) {
            SCOPED_TRACE(s.name);
            Runner r(s.language, type, s.text);
            // No entry call follows: creation alone has run the main code, and its line is already
            // in the log.
            ASSERT_EQ(RC_SUCCESS, r.created);
            EXPECT_EQ(std::vector<std::string>{std::string(s.name) + ": 'main'"}, r.Printed());
        }
    // One source defines all four functions, so the word printed first shows which of them was
    // called. Lua also prints the wrapped type of the objects, while Python just shows that they
    // are not None. Lua's print joins its arguments with tabs and Python's with spaces, hence the
    // two expected texts below.
    const Source entries[] = {
        {SCRIPT_ENGINE_LUA, "Lua",
         "function processGrammar(g) print('grammar', swig_type(g)) end\n"
         "function processByteArray(a) print('array', swig_type(a)) end\n"
         "function processByteRange(v, a, s, l) print('range', swig_type(v), swig_type(a), s, l) end\n"
         "function processResult(r) print('result', swig_type(r)) end\n"},
        {SCRIPT_ENGINE_PYTHON, "Python",
         "def processGrammar(g): print('grammar', g is not None)\n"
         "def processByteArray(a): print('array', a is not None)\n"
         "def processByteRange(v, a, s, l): print('range', v is not None, a is not None, s, l)\n"
         "def processResult(r): print('result', r is not None)\n"},
    };
    for (const Source &s : entries) {
        SCOPED_TRACE(s.name);
        bool lua = s.language == SCRIPT_ENGINE_LUA;
        Runner grammarRunner(s.language, SCRIPT_TYPE_GRAMMAR, s.text);
        ASSERT_EQ(RC_SUCCESS, ScriptRunnerProcessGrammar(grammarRunner.runner, o.grammar));
        Runner fileRunner(s.language, SCRIPT_TYPE_FILE, s.text);
        ASSERT_EQ(RC_SUCCESS, ScriptRunnerProcessByteArray(fileRunner.runner, o.array));
        Runner selectionRunner(s.language, SCRIPT_TYPE_SELECTION, s.text);
        // The array holds no bytes here, so the range is merely handed through: 16 and 4 arrive in
        // the script as s and l.
        BYTEARRAYRANGE range = {16, 4};
        ASSERT_EQ(RC_SUCCESS, ScriptRunnerProcessByteRange(selectionRunner.runner, o.view,
                                                           o.array, &range));
        Runner resultsRunner(s.language, SCRIPT_TYPE_PROCESS_RESULTS, s.text);
        // The runner comes second, as the context of a results callback. Calling twice on one
        // runner must run processResult twice, which the count of 2 below confirms.
        ASSERT_EQ(RC_SUCCESS, ScriptRunnerResultCallback(o.result, resultsRunner.runner));
        ASSERT_EQ(RC_SUCCESS, ScriptRunnerResultCallback(o.result, resultsRunner.runner));
        std::string prefix = std::string(s.name) + ": '";
        EXPECT_EQ(std::vector<std::string>{prefix + (lua ? "grammar\tstruct Grammar *|Grammar *'" : "grammar True'")}, grammarRunner.Printed());
        EXPECT_EQ(std::vector<std::string>{prefix + (lua ? "array\tstruct ByteArray *|ByteArray *'" : "array True'")}, fileRunner.Printed());
        EXPECT_EQ(std::vector<std::string>{prefix + (lua ? "range\tstruct ByteView *|ByteView *\tstruct ByteArray *|ByteArray *\t16\t4'" : "range True True 16 4'")},
                  selectionRunner.Printed());
        EXPECT_EQ(2u, resultsRunner.Printed().size());

        // An entry of another kind fails without calling anything.
        EXPECT_EQ(RC_INVALID_CONTEXT, ScriptRunnerProcessGrammar(fileRunner.runner, o.grammar));
        // The script does define processResult, so the refusal comes from its kind and not from a
        // missing function.
        EXPECT_EQ(RC_INVALID_CONTEXT, ScriptRunnerResultCallback(nullptr, fileRunner.runner));
        bool bits = false;
        BYTEARRAYRANGE bitRange = {0, 8};
        EXPECT_EQ(RC_INVALID_CONTEXT,
                  ScriptRunnerParseRange(fileRunner.runner, o.element, &bitRange,
                                         o.view, o.results, &bits));
        // Still the single line of processByteArray: the three refused calls printed nothing.
        EXPECT_EQ(1u, fileRunner.Printed().size());
    }
}

// A data type script may define a byte and a bit variant of its parse function. The returned
// number tells which one ran, and the bits flag must agree with it.
TEST(ScriptRunner, DataTypeScriptsPreferTheBitFunctions)
{
    EntryObjects o;
    struct Case {
        SCRIPT_ENGINE_TYPE language;
        const char *text;
        // True when parseBitRange is expected to run, which ScriptRunnerParseRange reports through
        // its last argument.
        bool bitFunction;
        // True when the source defines a fill function; either the bit or the byte variant is
        // enough.
        bool canFill;
        // The number follows a two-character prefix that the check skips: "f:24" compares as 24.
        const char *firstValue;
    };
    // With the range {8, 24}, the rows defining both functions return 1 from the byte variant and
    // l, so 24, from the bit variant; getting 24 proves the bit variant ran. The rows with just
    // the byte variant return s, so 8. The last row returns the pair s, 0, of which the first
    // value is checked.
    const Case cases[] = {
        {SCRIPT_ENGINE_LUA,
         "function parseByteRange(e, v, s, l, r) return 1 end\nfunction parseBitRange(e, v, s, l, r) return l end\n",
         true, false, "f:24"},
        {SCRIPT_ENGINE_LUA, "function parseByteRange(e, v, s, l, r) return s end\nfunction fillBitRange() end\n", false,
         true, "f:8"},
        {SCRIPT_ENGINE_PYTHON,
         "def parseByteRange(e, v, s, l, r): return 1\ndef parseBitRange(e, v, s, l, r): return l\n", true, false, "s:24"},
        {SCRIPT_ENGINE_PYTHON, "def parseByteRange(e, v, s, l, r): return s, 0\ndef fillByteRange(): pass\n", false,
         true, "s:8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Runner r(c.language, SCRIPT_TYPE_DATA_TYPE, c.text);
        ASSERT_EQ(RC_SUCCESS, r.created);
        // Starts as the opposite of the expected answer, so a query that leaves it untouched fails
        // the test. The bits flag below is set up the same way.
        bool canFill = !c.canFill;
        ASSERT_EQ(RC_SUCCESS, ScriptRunnerQueryCanFill(r.runner, &canFill));
        EXPECT_EQ(c.canFill, canFill);
        BYTEARRAYRANGE range = {8, 24};
        bool bits = !c.bitFunction;
        ASSERT_EQ(RC_SUCCESS, ScriptRunnerParseRange(r.runner, o.element, &range,
                                                     o.view,
                                                     o.results, &bits));
        EXPECT_EQ(c.bitFunction, bits);
        SCRIPT_RETURN_VALUE_ARRAY *values = nullptr;
        ASSERT_EQ(RC_SUCCESS, ScriptRunnerQueryReturnValues(r.runner, &values));
        ASSERT_NE(nullptr, values);
        std::vector<std::string> described;
        // Only the first value counts: the number of processed bytes or bits.
        HVALUE first = static_cast<HVALUE *>(values->data)[0];
        double number = 0;
        ASSERT_EQ(RC_SUCCESS, ValueQueryNumberFloat(first, &number));
        EXPECT_EQ(std::stod(c.firstValue + 2), number);
    }
}

// Covers a full walk over a results list and the fill call, using the same source under two kinds.
TEST(ScriptRunner, ResultsWalkAndFillCallTheirEntries)
{
    HPARSINGRESULTS results = nullptr;
    HPARSINGRESULT first = nullptr, second = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsCreate(&results));
    // The lengths 16 and 8 matter further down: the second element starts where the first ends, so
    // filling it must pass 16 as the start and 8 as the length.
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, nullptr, 16, 0, nullptr, &first));
    ASSERT_EQ(RC_SUCCESS, ResultsAddStructureElement(results, nullptr, nullptr, 8, 0, nullptr, &second));
    HVALUE value = nullptr;
    // The value is left unset, since the fill functions below print just the position and length.
    ASSERT_EQ(RC_SUCCESS, ValueCreate(&value));
    EntryObjects o;
    const Source walks[] = {
        {SCRIPT_ENGINE_LUA, "Lua",
         "function init() end\nfunction processResult(r) print('result') end\nfunction terminate() print('end') end\n"
         "function fillByteRange(v, a, s, l) print('bytes', s, l) end\n"},
        {SCRIPT_ENGINE_PYTHON, "Python",
         "def init(): pass\ndef processResult(r): print('result')\ndef terminate(): print('end')\n"
         "def fillBitRange(v, a, s, l): print('bits', s, l)\n"},
    };
    for (const Source &s : walks) {
        SCOPED_TRACE(s.name);
        std::string prefix = std::string(s.name) + ": '";
        Runner walk(s.language, SCRIPT_TYPE_PROCESS_RESULTS, s.text);
        ASSERT_EQ(RC_SUCCESS, ScriptRunnerProcessResults(walk.runner, results, true));
        // The root and the two elements, then the closing call.
        EXPECT_EQ((std::vector<std::string>{prefix + "result'", prefix + "result'", prefix + "result'", prefix + "end'"}),
                  walk.Printed());
        // The source has a fill function, so it is the kind of this runner that is refused.
        EXPECT_EQ(RC_INVALID_CONTEXT,
                  ScriptRunnerFillRange(walk.runner, first, value, o.array));
        EXPECT_EQ(RC_SUCCESS, walk.Release());
        EXPECT_EQ(4u, walk.Printed().size());  // terminate ran once

        // The same text as a data type script: filling is now allowed and walking is not. One
        // printed line is expected, so init and the fill call cause no other output.
        Runner dataType(s.language, SCRIPT_TYPE_DATA_TYPE, s.text);
        ASSERT_EQ(RC_SUCCESS, ScriptRunnerFillRange(dataType.runner, second, value, o.array));
        EXPECT_EQ(std::vector<std::string>{prefix + (s.language == SCRIPT_ENGINE_LUA ? "bytes\t16\t8'" : "bits 16 8'")},
                  dataType.Printed());
        EXPECT_EQ(RC_INVALID_CONTEXT, ScriptRunnerProcessResults(dataType.runner, results, true));
    }
    ValueDestroy(value);
    ResultsDestroy(results);
}

// Two scripts share one interpreter, so a function defined by the first could be found when the
// second parses. As a bit function is preferred over a byte function, a leftover parseBitRange
// would be run in place of the second script's parseByteRange.
TEST(ScriptRunner, ParseFunctionIsDeletedFromASharedPythonEngine)
{
    ScriptTestEnvironments();
    CaptureLog log;
    HSCRIPTENGINE engine = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineCreate(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_PYTHON, log.source, nullptr));
    HSCRIPT first = MakeScript(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_DATA_TYPE, "def parseBitRange(e, v, s, l, r): return 1\n");
    HSCRIPT second = MakeScript(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_DATA_TYPE, "def parseByteRange(e, v, s, l, r): return 2\n");
    HSCRIPTRUNNER firstRunner = nullptr, secondRunner = nullptr;
    // Both runners exist before either parses, and the first must parse before the second for the
    // check to mean anything.
    ASSERT_EQ(RC_SUCCESS, ScriptRunnerCreateWithEngine(&firstRunner, first, log.source, nullptr, engine));
    ASSERT_EQ(RC_SUCCESS, ScriptRunnerCreateWithEngine(&secondRunner, second, log.source, nullptr, engine));
    EntryObjects o;
    BYTEARRAYRANGE range = {0, 8};
    bool bits = false;
    ASSERT_EQ(RC_SUCCESS, ScriptRunnerParseRange(firstRunner, o.element, &range,
                                                 o.view,
                                                 o.results, &bits));
    EXPECT_TRUE(bits);
    // The first script's bit function is gone, so the second runs its own.
    ASSERT_EQ(RC_SUCCESS, ScriptRunnerParseRange(secondRunner, o.element, &range,
                                                 o.view,
                                                 o.results, &bits));
    // The flag was still true from the first call, so false also proves that the second call wrote
    // it.
    EXPECT_FALSE(bits);
    EXPECT_EQ(RC_SUCCESS, ScriptRunnerDestroy(firstRunner));
    EXPECT_EQ(RC_SUCCESS, ScriptRunnerDestroy(secondRunner));
    // The test made the engine and handed it to both runners, so it destroys it itself, after the
    // runners that use it.
    EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(engine));
    ScriptDestroy(first);
    ScriptDestroy(second);
}

// Pins the pairing of the two hooks: init runs at creation, and terminate runs at the end just
// when the script also defines init. The rows with terminate alone therefore expect no output.
TEST(ScriptRunner, InitAndTerminate)
{
    struct Case {
        SCRIPT_ENGINE_TYPE language;
        const char *text;
        std::vector<std::string> printed;
    };
    const Case cases[] = {
        {SCRIPT_ENGINE_LUA, "function init() print('init') end\nfunction terminate() print('terminate') end",
         {"Lua: 'init'", "Lua: 'terminate'"}},
        {SCRIPT_ENGINE_LUA, "function terminate() print('terminate') end", {}},
        {SCRIPT_ENGINE_LUA, "function init() print('init') end", {"Lua: 'init'"}},
        {SCRIPT_ENGINE_PYTHON, "def init(): print('init')\ndef terminate(): print('terminate')\n",
         {"Python: 'init'", "Python: 'terminate'"}},
        {SCRIPT_ENGINE_PYTHON, "def terminate(): print('terminate')\n", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Runner r(c.language, SCRIPT_TYPE_PROCESS_RESULTS, c.text);
        ASSERT_EQ(RC_SUCCESS, r.created);
        // The final walk ends the script; the release calls nothing more.
        EXPECT_EQ(RC_SUCCESS, ScriptRunnerResultCallback(nullptr, r.runner));
        EXPECT_EQ(RC_SUCCESS, r.Release());
        // Compared after the release, so a second run of terminate would show up as an extra line.
        EXPECT_EQ(c.printed, r.Printed());
    }
}

// An error in the main code or in init makes creation fail, while an error in terminate surfaces
// at the release. The code depends on the language.
TEST(ScriptRunner, FailuresAreReturnedAndLogged)
{
    struct Case {
        SCRIPT_ENGINE_TYPE language;
        const char *text;
        RC create;
        // Compared just for rows whose creation succeeds; in the others there is no runner to
        // release.
        RC release;
    };
    const Case cases[] = {
        {SCRIPT_ENGINE_LUA, "this is not lua", RC_EXECUTE_LUA_SCRIPT, RC_SUCCESS},
        {SCRIPT_ENGINE_LUA, "function init() error('no init') end", RC_EXECUTE_LUA_SCRIPT, RC_SUCCESS},
        {SCRIPT_ENGINE_LUA, "function init() end\nfunction terminate() error('no end') end", RC_SUCCESS,
         RC_EXECUTE_LUA_SCRIPT},
        {SCRIPT_ENGINE_PYTHON, "def init(): raise ValueError('no init')\n", RC_CALL_PYTHON_METHOD, RC_SUCCESS},
        {SCRIPT_ENGINE_PYTHON, "def init(): pass\ndef terminate(): raise ValueError('no end')\n", RC_SUCCESS,
         RC_CALL_PYTHON_METHOD},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // No closing callback is made here, so the release itself has to run terminate and return
        // its error. This also shows that generic scripts get init and terminate.
        Runner r(c.language, SCRIPT_TYPE_GENERIC, c.text);
        EXPECT_EQ(c.create, r.created);
        // A failed creation must leave the handle null, which the destructor of Runner relies on.
        EXPECT_EQ(c.create == RC_SUCCESS, r.runner != nullptr);
        if (r.runner) {
            EXPECT_EQ(c.release, r.Release());  // released also when terminate fails
        }
        // The error has to reach the log as well as the return code, whether creation or release
        // failed.
        EXPECT_FALSE(r.log.Texts(2000).empty());
    }

    // A selection script without its entry fails in the engine's call.
    Runner lua(SCRIPT_ENGINE_LUA, SCRIPT_TYPE_SELECTION, "x = 1");
    Runner python(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_SELECTION, "x = 1\n");
    BYTEARRAYRANGE range = {0, 1};
    EntryObjects o;
    // The kind fits the call, so it is not refused with RC_INVALID_CONTEXT; the missing
    // processByteRange is noticed when the engine tries to call it.
    EXPECT_EQ(RC_EXECUTE_LUA_SCRIPT, ScriptRunnerProcessByteRange(lua.runner, o.view,
                                                                  o.array, &range));
    EXPECT_EQ(RC_CALL_PYTHON_METHOD, ScriptRunnerProcessByteRange(python.runner, o.view,
                                                                  o.array, &range));
    HSCRIPTRUNNER none = nullptr;
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptRunnerCreate(&none, nullptr, nullptr, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptRunnerDestroy(nullptr));
}

// An entry function's argument that a Python script keeps past its run (the
// interpreter lives on) holds its object: a later script reads it after every
// other holder let go.
TEST(ScriptRunner, KeptArgumentsOutliveTheirHolders)
{
    struct Case {
        SCRIPT_TYPE type;
        // Defines the entry function that stores its argument, or something reached through it, in
        // kept.value.
        const char *keep;
        // Expression the later script prints, with kept bound to the stored object.
        const char *use;
        const char *printed;
    };
    // The expected texts come from the set-up: two inserted bytes give length 2, and readByte(1)
    // reads the second one, 0x7F, as 127. The 7 and the 1 of getValue and getMask are the value
    // and mask put in by EntryObjects.
    const Case cases[] = {
        {SCRIPT_TYPE_GRAMMAR, "def processGrammar(g):\n    kept.value = g\n", "kept.getStructureCount()", "0"},
        {SCRIPT_TYPE_FILE, "def processByteArray(a):\n    kept.value = a\n", "kept.getLength()", "2"},
        {SCRIPT_TYPE_SELECTION, "def processByteRange(v, a, s, l):\n    kept.value = v\n", "kept.readByte(1)",
         "127"},
        {SCRIPT_TYPE_SELECTION, "def processByteRange(v, a, s, l):\n    kept.value = a\n", "kept.getLength()", "2"},
        {SCRIPT_TYPE_PROCESS_RESULTS, "def processResult(r):\n    kept.value = r\n", "kept.getType()", "1"},
        {SCRIPT_TYPE_PROCESS_RESULTS, "def processResult(r):\n    kept.value = r.getValue()\n",
         "kept.getUnsigned()", "7"},
        {SCRIPT_TYPE_PROCESS_RESULTS, "def processResult(r):\n    kept.value = r.getMask()\n", "kept.getValue()",
         "1"},
        {SCRIPT_TYPE_PROCESS_RESULTS, "def processResult(r):\n    kept.value = r.getByteView()\n",
         "kept.getLength()", "2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keep);
        {
            // The block around this is essential: at its end the keeper's runner and script go
            // first, then these objects. After that the reference held by Python is what keeps the
            // stored object alive.
            EntryObjects o;
            const uint8 bytes[] = {0x03, 0x7F};
            ASSERT_EQ(RC_SUCCESS, ByteArrayInsertBytes(o.array, 0, bytes, sizeof bytes));
            // Kept in a module of the test's: what a script puts in builtins goes with its run.
            const std::string keep = std::string("import sys, types\n"
                                                 "kept = sys.modules.setdefault('kept', types.ModuleType('kept'))\n") +
                                     c.keep;
            // The module is registered in sys.modules, which lives as long as the interpreter and
            // so carries the object over to the next script.
            Runner keeper(SCRIPT_ENGINE_PYTHON, c.type, keep.c_str());
            ASSERT_EQ(RC_SUCCESS, keeper.created);
            BYTEARRAYRANGE range = {0, 2};
            // Picks the call matching the kind. For result scripts the source text picks the
            // result, and getMask has to be tested first: "r.getMask()" also contains "r.get" and
            // would otherwise get the element result. A script storing r itself matches neither
            // and gets the root.
            RC rc = c.type == SCRIPT_TYPE_GRAMMAR ? ScriptRunnerProcessGrammar(keeper.runner, o.grammar)
                    : c.type == SCRIPT_TYPE_FILE  ? ScriptRunnerProcessByteArray(keeper.runner, o.array)
                    : c.type == SCRIPT_TYPE_SELECTION
                        ? ScriptRunnerProcessByteRange(keeper.runner, o.view, o.array, &range)
                        : ScriptRunnerResultCallback(strstr(c.keep, "getMask") ? o.masked
                                                     : strstr(c.keep, "r.get")   ? o.valued
                                                                                 : o.result,
                                                     keeper.runner);
            ASSERT_EQ(RC_SUCCESS, rc);
        }
        // Popping the module lets the next row's setdefault register a fresh one, so no object
        // from an earlier row can be read by mistake.
        std::string source =
            std::string("import sys\nkept = sys.modules.pop('kept').value\nprint(") + c.use + ")\n";
        // A generic script runs its main code at creation, so the line is printed without an entry
        // call.
        Runner user(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GENERIC, source.c_str());
        ASSERT_EQ(RC_SUCCESS, user.created);
        EXPECT_EQ(std::vector<std::string>{std::string("Python: '") + c.printed + "'"}, user.Printed());
    }
}

}  // namespace
