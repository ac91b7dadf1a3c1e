#include <Python.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <lua.hpp>

#include "bytearray.h"
#include "element.h"
#include "kogrammar.h"
#include "koscript.h"
#include "koscriptint.h"
#include "scripttesting.h"
#include "value.h"

namespace {

testing::Environment *const scriptRelease = testing::AddGlobalTestEnvironment(new ScriptTestRelease);

// One engine of a language over a log that keeps its messages.
class Engine {
public:
    explicit Engine(SCRIPT_ENGINE_TYPE kind, SCRIPT_ENGINE_ENVIRONMENT environment = SCRIPT_ENGINE_ENVIRONMENT_MAPPING)
    {
        ScriptTestEnvironments();
        EXPECT_EQ(RC_SUCCESS, ScriptEngineCreate(&engine, environment, kind, log.source, nullptr));
    }
    ~Engine()
    {
        if (engine) {
            EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(engine));
        }
        for (HSCRIPT script : scripts) ScriptDestroy(script);
    }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    RC Load(const char *source)
    {
        SCRIPT_ENGINE_TYPE language = engine->kind;
        scripts.push_back(MakeScript(language, SCRIPT_TYPE_GENERIC, source));
        return ScriptEngineLoadScript(engine, scripts.back());
    }
    // Loads and runs; both must succeed.
    void Define(const char *source)
    {
        ASSERT_EQ(RC_SUCCESS, Load(source));
        ASSERT_EQ(RC_SUCCESS, ScriptEngineRunScript(engine));
    }
    RC Call(const char *name, const std::vector<SCRIPT_ARGUMENT> &arguments = {})
    {
        SCRIPT_ARGUMENT_ARRAY array;
        DynamicArrayInit32(&array, sizeof(SCRIPT_ARGUMENT));
        DynamicArrayEnsure32(&array, static_cast<int32>(arguments.size()));
        for (const SCRIPT_ARGUMENT &argument : arguments)
            static_cast<SCRIPT_ARGUMENT *>(array.data)[array.count++] = argument;
        TestString nameString(name);
        RC rc = ScriptEngineCallFunction(engine, nameString, arguments.empty() ? nullptr : &array);
        DynamicArrayRelease32(&array);
        return rc;
    }
    // The returned values as "type:text"; "none" when there is no array.
    std::vector<std::string> Returned()
    {
        SCRIPT_RETURN_VALUE_ARRAY *values = nullptr;
        EXPECT_EQ(RC_SUCCESS, ScriptEngineQueryReturnValues(engine, &values));
        if (!values) return {"none"};
        std::vector<std::string> texts;
        for (uint64 i = 0; i < values->count; i++) texts.push_back(Describe(static_cast<HVALUE *>(values->data)[i]));
        return texts;
    }
    bool Exists(const char *name)
    {
        bool exists = false;
        TestString nameString(name);
        EXPECT_EQ(RC_SUCCESS, ScriptEngineQueryFunctionExists(engine, nameString, &exists));
        return exists;
    }

    static std::string Describe(HVALUE value);

    CaptureLog log;
    HSCRIPTENGINE engine = nullptr;
    std::vector<HSCRIPT> scripts;
};

std::string Engine::Describe(HVALUE value)
{
    VALUE_TYPE type = VALUE_NONE;
    EXPECT_EQ(RC_SUCCESS, ValueQueryType(value, &type));
    switch (type) {
    case VALUE_BOOLEAN: {
        bool truth = false;
        EXPECT_EQ(RC_SUCCESS, ValueQueryBoolean(value, &truth));
        return truth ? "b:true" : "b:false";
    }
    case VALUE_NUMBER_SIGNED: {
        int64 number = 0;
        EXPECT_EQ(RC_SUCCESS, ValueQueryNumberSigned(value, &number));
        return "s:" + std::to_string(number);
    }
    case VALUE_NUMBER_UNSIGNED: {
        uint64 number = 0;
        EXPECT_EQ(RC_SUCCESS, ValueQueryNumberUnsigned(value, &number));
        return "u:" + std::to_string(number);
    }
    case VALUE_NUMBER_FLOAT: {
        double number = 0;
        EXPECT_EQ(RC_SUCCESS, ValueQueryNumberFloat(value, &number));
        char text[64];
        snprintf(text, sizeof text, "f:%g", number);
        return text;
    }
    case VALUE_STRING: {
        HSTRING string = nullptr;
        const char *text = nullptr;
        EXPECT_EQ(RC_SUCCESS, ValueQueryString(value, &string));
        EXPECT_EQ(RC_SUCCESS, StringQueryUTF8String(string, &text));
        return std::string("t:") + text;
    }
    default:
        return "e:";
    }
}

SCRIPT_ARGUMENT Signed(int64 value)
{
    SCRIPT_ARGUMENT argument = {};
    argument.type = SCRIPT_ARGUMENT_SIGNED;
    argument.value.signedValue = value;
    return argument;
}

SCRIPT_ARGUMENT Unsigned(uint64 value)
{
    SCRIPT_ARGUMENT argument = {};
    argument.type = SCRIPT_ARGUMENT_UNSIGNED;
    argument.value.unsignedValue = value;
    return argument;
}

SCRIPT_ARGUMENT Double(double value)
{
    SCRIPT_ARGUMENT argument = {};
    argument.type = SCRIPT_ARGUMENT_DOUBLE;
    argument.value.doubleValue = value;
    return argument;
}

SCRIPT_ARGUMENT Bool(bool value)
{
    SCRIPT_ARGUMENT argument = {};
    argument.type = SCRIPT_ARGUMENT_BOOL;
    argument.value.boolValue = value;
    return argument;
}

SCRIPT_ARGUMENT String(HSTRING value)
{
    SCRIPT_ARGUMENT argument = {};
    argument.type = SCRIPT_ARGUMENT_STRING;
    argument.value.string = value;
    return argument;
}

SCRIPT_ARGUMENT View(HBYTEVIEW view)
{
    SCRIPT_ARGUMENT argument = {};
    argument.type = SCRIPT_ARGUMENT_BYTE_VIEW;
    argument.value.byteView = view;
    return argument;
}

SCRIPT_ARGUMENT Object(HSCRIPTENGINE engine, const char *className, void *object)
{
    SCRIPT_ARGUMENT argument = {};
    argument.type = SCRIPT_ARGUMENT_OBJECT;
    EXPECT_EQ(RC_SUCCESS, ScriptEngineQueryClass(engine, &argument.value.classRecord, className));
    argument.object = object;
    return argument;
}

// ---------------------------------------------------------------- output

TEST(ScriptOutput, LuaPrintAndDebugLogGiveOneMessagePerCall)
{
    Engine lua(SCRIPT_ENGINE_LUA);
    lua.Define("print('a', 1, nil)\nprint()\ndebugLog('x', true)\n");
    ASSERT_EQ(3u, lua.log.messages.size());
    const CapturedMessage expected[] = {
        {"LUA", "Lua: 'a\t1\tnil'", SEVERITY_INFO, 4000},
        {"LUA", "Lua: ''", SEVERITY_INFO, 4000},
        {"LUA", "Lua: 'x\ttrue'", SEVERITY_DEBUG, 6000},
    };
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].module, lua.log.messages[i].module);
        EXPECT_EQ(expected[i].text, lua.log.messages[i].text);
        EXPECT_EQ(expected[i].severity, lua.log.messages[i].severity);
        EXPECT_EQ(expected[i].code, lua.log.messages[i].code);
    }
}

TEST(ScriptOutput, LuaPrintWithBadTostringRaises)
{
    Engine lua(SCRIPT_ENGINE_LUA);
    ASSERT_EQ(RC_SUCCESS, lua.Load("print(setmetatable({}, {__tostring = function() return {} end}))"));
    EXPECT_EQ(RC_EXECUTE_LUA_SCRIPT, ScriptEngineRunScript(lua.engine));
    EXPECT_TRUE(lua.log.Contains(2000, "'tostring' must return a string to 'print'"));
    lua.Define("print('after')");
    EXPECT_EQ("Lua: 'after'", lua.log.Texts(4000).back());
}

TEST(ScriptOutput, PythonOutputIsLineBuffered)
{
    Engine python(SCRIPT_ENGINE_PYTHON);
    python.Define("import sys\n"
                  "sys.stdout.write('a')\n"
                  "n = len(__import__('korvanith').__name__)\n"
                  "sys.stdout.write('b\\n')\n"
                  "sys.stdout.write('x\\n\\n')\n"
                  "print('one', 2)\n"
                  "sys.stderr.write('warn\\n')\n"
                  "debugLog('dbg')\n"
                  "print('tail', end='')\n");
    EXPECT_EQ((std::vector<std::string>{"Python: 'ab'", "Python: 'x\n'", "Python: 'one 2'", "Python: 'tail'"}),
              python.log.Texts(4000));
    EXPECT_EQ(std::vector<std::string>{"Python: 'warn'"}, python.log.Texts(2000));
    EXPECT_EQ(std::vector<std::string>{"Python: 'dbg'"}, python.log.Texts(6000));
    for (const CapturedMessage &message : python.log.messages) EXPECT_EQ("PYT", message.module);
}

// A traceback is one entry of the log, whatever its number of lines; a
// partial line written before it stays apart.
TEST(ScriptOutput, PythonTracebackIsOneEntryOnStandardError)
{
    Engine python(SCRIPT_ENGINE_PYTHON);
    python.Define("import sys\nsys.stderr.write('before')\ndef inner():\n    raise ValueError('boom')\ninner()\n");
    std::vector<std::string> errors = python.log.Texts(2000);
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ("Python: 'before'", errors[0]);
    EXPECT_EQ(0u, errors[1].find("Python: 'Traceback (most recent call last):\n")) << errors[1];
    EXPECT_NE(std::string::npos, errors[1].find("in inner\n")) << errors[1];
    EXPECT_EQ("ValueError: boom'", errors[1].substr(errors[1].size() - 17));
    for (const CapturedMessage &message : python.log.messages) EXPECT_EQ(SEVERITY_ERROR, message.severity);
}

TEST(ScriptOutput, FlushWithoutLogSourceAndBadChannel)
{
    ScriptTestEnvironments();
    HSCRIPTENGINE engine = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineCreate(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_LUA, nullptr, nullptr));
    testing::internal::CaptureStdout();
    ASSERT_EQ(RC_SUCCESS, ScriptEngineAppendOutput(engine, SCRIPT_OUTPUT_STDOUT, "raw\n", 4));
    EXPECT_EQ(RC_SUCCESS, ScriptEngineFlushOutput(engine, SCRIPT_OUTPUT_STDOUT));
    EXPECT_EQ("raw\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptEngineFlushOutput(engine, static_cast<SCRIPT_OUTPUT_CHANNEL>(3)));
    EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(engine));
}

TEST(ScriptOutput, HugeOutputIsOneTruncatedMessage)
{
    Engine lua(SCRIPT_ENGINE_LUA);
    lua.Define("print(string.rep('x', 8 * 1024 * 1024))");
    Engine python(SCRIPT_ENGINE_PYTHON);
    python.Define("for i in range(3): print('y' * (4 * 1024 * 1024))\nprint('z' * 100000, end='')\n");
    ASSERT_EQ(1u, lua.log.messages.size());
    EXPECT_EQ(0u, lua.log.messages[0].text.find("Lua: 'xxxx"));
    EXPECT_EQ(4u, python.log.Texts(4000).size());
}

// ---------------------------------------------------------------- failures

TEST(ScriptFailures, LuaSyntaxAndRuntimeErrorsAreLoggedAndTheEngineStaysUsable)
{
    Engine lua(SCRIPT_ENGINE_LUA);
    EXPECT_EQ(RC_EXECUTE_LUA_SCRIPT, lua.Load("function f( end"));
    ASSERT_EQ(1u, lua.log.messages.size());
    EXPECT_EQ("SCR", lua.log.messages[0].module);
    EXPECT_EQ(SEVERITY_ERROR, lua.log.messages[0].severity);
    EXPECT_EQ(0u, lua.log.messages[0].text.find("Error loading Lua script: 'script:1:"));

    ASSERT_EQ(RC_SUCCESS, lua.Load("error('bad run')"));
    EXPECT_EQ(RC_EXECUTE_LUA_SCRIPT, ScriptEngineRunScript(lua.engine));
    EXPECT_TRUE(lua.log.Contains(2000, "Error executing Lua script: 'script:1: bad run'"));

    lua.Define("function f(a, b) return a + b end");
    EXPECT_EQ(RC_SUCCESS, lua.Call("f", {Signed(2), Signed(3)}));
    EXPECT_EQ(std::vector<std::string>{"f:5"}, lua.Returned());
    EXPECT_EQ(RC_EXECUTE_LUA_SCRIPT, lua.Call("missing"));
    EXPECT_TRUE(lua.log.Contains(2000, "attempt to call a nil value"));
}

// os.exit in a script ends the run or call with an error, never the process.
TEST(ScriptFailures, LuaOsExitEndsTheScriptNotTheProcess)
{
    Engine lua(SCRIPT_ENGINE_LUA);
    ASSERT_EQ(RC_SUCCESS, lua.Load("os.exit(3)"));
    EXPECT_EQ(RC_EXECUTE_LUA_SCRIPT, ScriptEngineRunScript(lua.engine));
    EXPECT_TRUE(lua.log.Contains(2000, "script:1: os.exit: a script cannot end the program"));
    lua.Define("function leave() os.exit(true, true) end");
    EXPECT_EQ(RC_EXECUTE_LUA_SCRIPT, lua.Call("leave"));
    lua.Define("function f() return 1 end");
    EXPECT_EQ(RC_SUCCESS, lua.Call("f"));
}

// os._exit and posix._exit in a Python script end the run or call with an
// error, never the process; the engine goes on.
TEST(ScriptFailures, PythonExitEndsTheScriptNotTheProcess)
{
    Engine python(SCRIPT_ENGINE_PYTHON);
    ASSERT_EQ(RC_SUCCESS, python.Load("import os\nos._exit(3)\n"));
    ScriptEngineRunScript(python.engine);
    EXPECT_TRUE(python.log.Contains(2000, "RuntimeError: os._exit: a script cannot end the program; the script ends here"));
    python.Define("import posix\ndef leave():\n    posix._exit(3)\n");
    EXPECT_NE(RC_SUCCESS, python.Call("leave"));
    EXPECT_TRUE(python.log.Contains(2000, "posix._exit: a script cannot end the program"));
    python.Define("def f():\n    return 1\n");
    EXPECT_EQ(RC_SUCCESS, python.Call("f"));
}

// What a script sets for the whole process stays for its later calls and
// goes with its release: signal handlers, interval timers, the switch
// interval. What could not be undone is refused with an error in the log: a
// switch interval that keeps the windows waiting, a timer whose signal would
// end the program, a signal the program handles itself.
TEST(ScriptFailures, PythonProcessSettingsGoWithTheScript)
{
    const char *settings = "import signal, sys\n"
                           "def settings():\n"
                           "    return (signal.getsignal(signal.SIGALRM) == signal.SIG_DFL,\n"
                           "            signal.getitimer(signal.ITIMER_REAL)[1], sys.getswitchinterval())\n";
    Engine before(SCRIPT_ENGINE_PYTHON);
    before.Define(settings);
    ASSERT_EQ(RC_SUCCESS, before.Call("settings"));
    const std::vector<std::string> original = before.Returned();
    ASSERT_EQ((std::vector<std::string>{"b:true", "f:0", "f:0.005"}), original);
    {
        Engine python(SCRIPT_ENGINE_PYTHON);
        python.Define(settings);
        python.Define("def handler(*args):\n    pass\n"
                      "signal.signal(signal.SIGALRM, handler)\n"
                      "signal.setitimer(signal.ITIMER_REAL, 100, 100)\n"
                      "sys.setswitchinterval(0.001)\n");
        ASSERT_EQ(RC_SUCCESS, python.Call("settings"));
        EXPECT_EQ((std::vector<std::string>{"b:false", "f:100", "f:0.001"}), python.Returned());
    }
    ASSERT_EQ(RC_SUCCESS, before.Call("settings"));
    EXPECT_EQ(original, before.Returned());

    struct Case {
        const char *source;
        const char *error;
    };
    const Case cases[] = {
        {"import sys\nsys.setswitchinterval(1000.0)\n", "RuntimeError: sys.setswitchinterval: an interval over 0.05 s"},
        {"import signal\nsignal.alarm(1)\n", "RuntimeError: signal.alarm: signal 14 would end the program"},
        {"import signal\nsignal.setitimer(signal.ITIMER_PROF, 0.5)\n",
         "RuntimeError: signal.setitimer: signal 27 would end the program"},
        {"import signal\nsignal.signal(signal.SIGRTMIN + 2, print)\n",
         "RuntimeError: signal.signal: signal 36 is handled by the program"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        Engine python(SCRIPT_ENGINE_PYTHON);
        python.Define(c.source);
        EXPECT_TRUE(python.log.Contains(2000, c.error)) << ::testing::PrintToString(python.log.Texts(2000));
    }
    ASSERT_EQ(RC_SUCCESS, before.Call("settings"));
    EXPECT_EQ(original, before.Returned());
}

TEST(ScriptFailures, PythonSyntaxErrorLoadsAndRaisesAgainAtRun)
{
    Engine python(SCRIPT_ENGINE_PYTHON);
    EXPECT_EQ(RC_SUCCESS, python.Load("def f(:\n  pass\n"));
    EXPECT_TRUE(python.log.Contains(2000, "Error parsing Python script '<string>'"));
    size_t before = python.log.messages.size();
    EXPECT_EQ(RC_SUCCESS, ScriptEngineRunScript(python.engine));
    ASSERT_GT(python.log.messages.size(), before);
    EXPECT_TRUE(python.log.Contains(2000, "SyntaxError"));

    python.Define("def f(a, b):\n    return a * b\n");
    EXPECT_EQ(RC_SUCCESS, python.Call("f", {Signed(6), Signed(7)}));
    EXPECT_EQ(std::vector<std::string>{"s:42"}, python.Returned());
}

TEST(ScriptFailures, PythonRaisedErrorsAndSystemExit)
{
    Engine python(SCRIPT_ENGINE_PYTHON);
    EXPECT_EQ(RC_SUCCESS, python.Load("raise RuntimeError('at run')"));
    EXPECT_EQ(RC_SUCCESS, ScriptEngineRunScript(python.engine));
    EXPECT_TRUE(python.log.Contains(2000, "\nRuntimeError: at run'"));

    python.Define("import sys\ndef boom():\n    raise KeyError('k')\ndef leave():\n    sys.exit(3)\n"
                  "def starve():\n    raise MemoryError\n");
    EXPECT_EQ(RC_CALL_PYTHON_METHOD, python.Call("boom"));
    EXPECT_TRUE(python.log.Contains(2000, "Error calling Python method 'boom': ''k''"));
    // An error whose value says nothing is named by its kind.
    EXPECT_EQ(RC_CALL_PYTHON_METHOD, python.Call("starve"));
    EXPECT_TRUE(python.log.Contains(2000, "Error calling Python method 'starve': 'MemoryError'"));
    EXPECT_EQ(std::vector<std::string>{"none"}, python.Returned());
    // A script's sys.exit ends the call, never the process.
    EXPECT_EQ(RC_CALL_PYTHON_METHOD, python.Call("leave"));
    EXPECT_EQ(RC_CALL_PYTHON_METHOD, python.Call("missing"));
    EXPECT_TRUE(python.log.Contains(2000, "Error calling Python method 'missing'"));
    python.Define("x = 1");
}

// What the threads of a script print reaches the script's log as its own
// output does, line by line, whole: the threads of a pool, joined threads
// printing at once, a thread's uncaught exception (one entry), and a line
// without an end printed by a thread that ends after the script.
TEST(ScriptOutput, OutputOfTheThreadsAScriptStartsReachesItsLog)
{
    Engine python(SCRIPT_ENGINE_PYTHON);
    // Watched, the release waits for the threads rather than stopping them.
    ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(python.engine, [](HSCRIPTENGINE, void *) {}, nullptr));
    python.Define("import threading, concurrent.futures, time\n"
                  "def lines(n):\n"
                  "    for i in range(300):\n"
                  "        print('thread', n, 'line', i)\n"
                  "ts = [threading.Thread(target=lines, args=(n,)) for n in range(3)]\n"
                  "for t in ts:\n"
                  "    t.start()\n"
                  "for t in ts:\n"
                  "    t.join()\n"
                  "with concurrent.futures.ThreadPoolExecutor(2) as pool:\n"
                  "    pool.submit(print, 'from a pool worker').result()\n"
                  "failing = threading.Thread(target=lambda: 1 / 0)\n"
                  "failing.start()\n"
                  "failing.join()\n"
                  "ended = threading.Event()\n"
                  "def late():\n"
                  "    ended.wait()\n"
                  "    time.sleep(0.05)\n"
                  "    print('after the script', end='')\n"
                  "threading.Thread(target=late).start()\n"
                  "print('joined')\n"
                  "ended.set()\n");
    // The release waits for the late thread.
    EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(python.engine));
    python.engine = nullptr;
    std::vector<std::string> texts = python.log.Texts(4000);
    // Each thread's lines come in its order.
    int next[3] = {0, 0, 0};
    std::vector<std::string> others;
    for (const std::string &text : texts) {
        int n = -1, i = -1;
        if (sscanf(text.c_str(), "Python: 'thread %d line %d'", &n, &i) == 2 && n >= 0 && n < 3) {
            EXPECT_EQ(next[n], i) << text;
            next[n] = i + 1;
        } else {
            others.push_back(text);
        }
    }
    EXPECT_EQ(300, next[0]);
    EXPECT_EQ(300, next[1]);
    EXPECT_EQ(300, next[2]);
    EXPECT_EQ((std::vector<std::string>{"Python: 'from a pool worker'", "Python: 'joined'", "Python: 'after the script'"}),
              others);
    const std::vector<std::string> errors = python.log.Texts(2000);
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].find("ZeroDivisionError")) << errors[0];
}

TEST(ScriptFailures, RunawayRecursionEndsTheCallNotTheProcess)
{
    Engine lua(SCRIPT_ENGINE_LUA);
    lua.Define("function f(n) return 1 + f(n + 1) end");
    EXPECT_EQ(RC_EXECUTE_LUA_SCRIPT, lua.Call("f", {Signed(0)}));
    EXPECT_TRUE(lua.log.Contains(2000, "stack overflow"));
    Engine python(SCRIPT_ENGINE_PYTHON);
    python.Define("def f(n):\n    return 1 + f(n + 1)\n");
    EXPECT_EQ(RC_CALL_PYTHON_METHOD, python.Call("f", {Signed(0)}));
    EXPECT_TRUE(python.log.Contains(2000, "maximum recursion depth exceeded"));
    python.Define("def g():\n    return 'fine'\n");
    ASSERT_EQ(RC_SUCCESS, python.Call("g"));
    EXPECT_EQ(std::vector<std::string>{"t:fine"}, python.Returned());
}

// ---------------------------------------------------------------- calls

TEST(ScriptCalls, ReturnValuesConvertInReturnedOrder)
{
    struct Case {
        SCRIPT_ENGINE_TYPE kind;
        const char *body;
        std::vector<std::string> values;
        bool logged;
    };
    const Case cases[] = {
        {SCRIPT_ENGINE_LUA, "return 1, 2, 3", {"f:3", "f:2", "f:1"}, false},  // Lua: the last value first
        {SCRIPT_ENGINE_LUA, "return", {"none"}, false},
        {SCRIPT_ENGINE_LUA, "return nil", {"s:0"}, false},
        {SCRIPT_ENGINE_LUA, "return true, 'text', 2.5", {"f:2.5", "t:text", "b:true"}, false},
        {SCRIPT_ENGINE_LUA, "return {}", {"e:"}, true},
        {SCRIPT_ENGINE_LUA, "return io.stdout", {"s:0"}, true},
        {SCRIPT_ENGINE_PYTHON, "return (1, 2, 3)", {"s:1", "s:2", "s:3"}, false},
        {SCRIPT_ENGINE_PYTHON, "return [True, 'text', 2.5]", {"b:true", "t:text", "f:2.5"}, false},
        {SCRIPT_ENGINE_PYTHON, "return None", {"none"}, false},
        {SCRIPT_ENGINE_PYTHON, "pass", {"none"}, false},
        {SCRIPT_ENGINE_PYTHON, "return 7", {"s:7"}, false},
        {SCRIPT_ENGINE_PYTHON, "return -2**63", {"s:-9223372036854775808"}, false},
        {SCRIPT_ENGINE_PYTHON, "return 2**64 - 1", {"u:18446744073709551615"}, false},
        {SCRIPT_ENGINE_PYTHON, "return 2**64", {"none"}, true},
        {SCRIPT_ENGINE_PYTHON, "return {'a': 1}", {"none"}, true},
        {SCRIPT_ENGINE_PYTHON, "return (i for i in range(3))", {"none"}, false},
        {SCRIPT_ENGINE_PYTHON, "return range(3)", {"none"}, false},
        {SCRIPT_ENGINE_PYTHON, "return ({}, 5)", {"s:5"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        Engine engine(c.kind);
        std::string source = c.kind == SCRIPT_ENGINE_LUA ? std::string("function f() ") + c.body + " end"
                                                         : std::string("def f():\n    ") + c.body + "\n";
        engine.Define(source.c_str());
        ASSERT_EQ(RC_SUCCESS, engine.Call("f"));
        EXPECT_EQ(c.values, engine.Returned());
        EXPECT_EQ(c.logged, engine.log.Contains(2000, "Unhandled script return value"));
    }
}

TEST(ScriptCalls, ArgumentsReachScriptsAsTheirKinds)
{
    TestString text("Grüße");
    // An object argument holds a reference of the script's own: a real grammar.
    HGRAMMAR object = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarCreate(&object, nullptr, 0, "Test"));
    Engine lua(SCRIPT_ENGINE_LUA);
    lua.Define("function f(...) local r = {} for i = 1, select('#', ...) do r[i] = type((select(i, ...))) .. '=' .. "
               "(type((select(i, ...))) == 'userdata' and swig_type or tostring)((select(i, ...))) end "
               "return table.concat(r, ',') end");
    ASSERT_EQ(RC_SUCCESS, lua.Call("f", {Double(2.9), Signed(-4), Unsigned((1ULL << 63) + 1), String(text), Bool(true),
                                         Object(lua.engine, "Grammar", object)}));
    EXPECT_EQ(std::vector<std::string>{"t:number=2.9,number=-4,number=-9.2233720368548e+18,string=Grüße,"
                                       "boolean=true,userdata=struct Grammar *|Grammar *"},
              lua.Returned());

    Engine python(SCRIPT_ENGINE_PYTHON);
    python.Define("def f(*a):\n    return ','.join(type(x).__name__ + '=' + str(x) for x in a[:5])\n");
    ASSERT_EQ(RC_SUCCESS, python.Call("f", {Double(2.9), Signed(-4), Unsigned((1ULL << 63) + 1), String(text), Bool(true),
                                            Object(python.engine, "Grammar", object)}));
    EXPECT_EQ(std::vector<std::string>{"t:int=2,int=-4,int=9223372036854775809,str=Grüße,bool=True"}, python.Returned());
    EXPECT_EQ(RC_SUCCESS, GrammarDestroy(object, nullptr));
}

TEST(ScriptCalls, ArgumentLimitsAndBadArguments)
{
    Engine python(SCRIPT_ENGINE_PYTHON);
    python.Define("calls = 0\ndef f(*a):\n    global calls\n    calls += 1\n    return calls\n");
    std::vector<SCRIPT_ARGUMENT> eight(8, Signed(1));
    ASSERT_EQ(RC_SUCCESS, python.Call("f", eight));
    EXPECT_EQ(std::vector<std::string>{"s:1"}, python.Returned());
    std::vector<SCRIPT_ARGUMENT> nine(9, Signed(1));
    EXPECT_EQ(RC_OUT_OF_RANGE, python.Call("f", nine));
    ASSERT_EQ(RC_SUCCESS, python.Call("f"));
    EXPECT_EQ(std::vector<std::string>{"s:2"}, python.Returned());

    SCRIPT_ARGUMENT noClass = {};
    noClass.type = SCRIPT_ARGUMENT_OBJECT;
    SCRIPT_ARGUMENT badKind = {};
    badKind.type = 7;
    Engine lua(SCRIPT_ENGINE_LUA);
    lua.Define("function f(...) return select('#', ...) end");
    for (Engine *engine : {&python, &lua}) {
        EXPECT_EQ(RC_CLASS_NOT_SET, engine->Call("f", {noClass}));
        EXPECT_NE(RC_SUCCESS, engine->Call("f", {Signed(1), badKind}));
    }
    ASSERT_EQ(RC_SUCCESS, python.Call("f"));
    EXPECT_EQ(std::vector<std::string>{"s:3"}, python.Returned());
    ASSERT_EQ(RC_SUCCESS, lua.Call("f", std::vector<SCRIPT_ARGUMENT>(40, Bool(false))));
    EXPECT_EQ(std::vector<std::string>{"f:40"}, lua.Returned());
}

TEST(ScriptCalls, ManyLuaCallsDoNotGrowTheStack)
{
    Engine lua(SCRIPT_ENGINE_LUA);
    lua.Define("function f(a, b) return a, b, a + b end");
    for (int i = 0; i < 100000; i++) ASSERT_EQ(RC_SUCCESS, lua.Call("f", {Signed(i), Signed(1)}));
    EXPECT_EQ((std::vector<std::string>{"f:100000", "f:1", "f:99999"}), lua.Returned());
    EXPECT_LE(lua_gettop(lua.engine->lua), 3);
}

// ---------------------------------------------------------------- engine operations

TEST(ScriptEngines, GlobalsFunctionsAndClasses)
{
    // A published object holds a reference of the script's own: a real element.
    TestString elementName("e");
    STRUCTURE_ELEMENT *object = nullptr;
    ASSERT_EQ(RC_SUCCESS, StructureElementCreate(&object, ELEMENT_NUMBER, elementName, true));
    Engine lua(SCRIPT_ENGINE_LUA);
    ASSERT_EQ(RC_SUCCESS, lua.Load("function init() end"));
    EXPECT_FALSE(lua.Exists("init"));  // defined only by running the chunk
    ASSERT_EQ(RC_SUCCESS, ScriptEngineRunScript(lua.engine));
    EXPECT_TRUE(lua.Exists("init"));

    Engine python(SCRIPT_ENGINE_PYTHON);
    for (Engine *engine : {&lua, &python}) {
        SCOPED_TRACE(engine->engine->name);
        EXPECT_EQ(RC_SUCCESS, ScriptEngineSetGlobalInteger(engine->engine, nullptr, "currentOffset", -12));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineSetGlobalObject(engine->engine, "currentElement", "StructureElement", object));
        EXPECT_EQ(RC_CLASS_NOT_FOUND, ScriptEngineSetGlobalObject(engine->engine, "x", "NoSuchClass", object));
        const void *first = nullptr, *second = nullptr, *unknown = &object;
        EXPECT_EQ(RC_SUCCESS, ScriptEngineQueryClass(engine->engine, &first, "Element"));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineQueryClass(engine->engine, &second, "StructureElement"));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineQueryClass(engine->engine, &unknown, "NoSuchClass"));
        EXPECT_TRUE(first && first == second);
        EXPECT_EQ(nullptr, unknown);
    }
    lua.Define("function g() return currentOffset, swig_type(currentElement) end");
    ASSERT_EQ(RC_SUCCESS, lua.Call("g"));
    EXPECT_EQ((std::vector<std::string>{"t:struct Element *|Element *", "f:-12"}), lua.Returned());
    python.Define("def g():\n    return currentOffset, currentElement is not None\n");
    ASSERT_EQ(RC_SUCCESS, python.Call("g"));
    EXPECT_EQ((std::vector<std::string>{"s:-12", "b:true"}), python.Returned());

    TestString g("g"), missing("missing");
    EXPECT_EQ(RC_SUCCESS, ScriptEngineDeleteFunction(python.engine, g));
    EXPECT_FALSE(python.Exists("g"));
    EXPECT_EQ(RC_SUCCESS, ScriptEngineDeleteFunction(python.engine, missing));
    EXPECT_TRUE(python.log.Contains(2000, "Error deleting method in Python interpreter: 'missing'"));
    EXPECT_EQ(RC_SUCCESS, StructureElementDestroy(object));
}

TEST(ScriptEngines, EnginesKeepSeparateNamespaces)
{
    Engine first(SCRIPT_ENGINE_PYTHON), second(SCRIPT_ENGINE_PYTHON);
    first.Define("value = 1\ndef f():\n    return value\n");
    second.Define("value = 2\n");
    EXPECT_FALSE(second.Exists("f"));
    ASSERT_EQ(RC_SUCCESS, first.Call("f"));
    EXPECT_EQ(std::vector<std::string>{"s:1"}, first.Returned());
}

TEST(ScriptEngines, CompiledCodeIsKeptOnTheScript)
{
    Engine first(SCRIPT_ENGINE_PYTHON), second(SCRIPT_ENGINE_PYTHON);
    HSCRIPT script = MakeScript(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GENERIC, "print('ran')\n");
    ASSERT_EQ(RC_SUCCESS, ScriptEngineLoadScript(first.engine, script));
    void *form = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptQueryCompiledForm(script, &form));
    ASSERT_NE(nullptr, form);
    ASSERT_EQ(RC_SUCCESS, ScriptEngineLoadScript(second.engine, script));
    void *again = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptQueryCompiledForm(script, &again));
    EXPECT_EQ(form, again);
    EXPECT_EQ(RC_SUCCESS, ScriptEngineRunScript(second.engine));
    EXPECT_EQ(std::vector<std::string>{"Python: 'ran'"}, second.log.Texts(4000));
    ScriptDestroy(script);
}

TEST(ScriptEngines, BadParametersAndKinds)
{
    ScriptTestEnvironments();
    HSCRIPTENGINE engine = nullptr;
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptEngineCreate(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_NONE, nullptr, nullptr));
    EXPECT_EQ(nullptr, engine);
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptEngineCreate(nullptr, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_LUA, nullptr, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptEngineDestroy(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptEngineRunScript(nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptEngineCallFunction(nullptr, nullptr, nullptr));
    HSCRIPTENGINE_MODULE module = nullptr;
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptEngineModuleCreate(&module, 1, SCRIPT_ENGINE_NONE, nullptr, nullptr));
    Engine lua(SCRIPT_ENGINE_LUA);
    EXPECT_EQ(RC_INVALID_CONTEXT, ScriptEngineRunScript(lua.engine));  // nothing loaded
    // Outside any Python engine there is no engine to write to or to unlock.
    Engine python(SCRIPT_ENGINE_PYTHON);
    EXPECT_EQ(RC_INCONSISTENT_STATE, ScriptEngineDebugLog("nobody listens"));
    EXPECT_EQ(RC_INCONSISTENT_STATE, ScriptEngineUnlock(python.engine));
    python.Define("print('still usable')");
    EXPECT_EQ(std::vector<std::string>{"Python: 'still usable'"}, python.log.Texts(4000));
}

TEST(ScriptEngines, LuaStatesHaveNoNativeModulesPipesOrBinaryChunks)
{
    Engine lua(SCRIPT_ENGINE_LUA);
    lua.Define("function probe()\n"
               "  local binary = string.dump(function() return 1 end)\n"
               "  return package.loadlib == nil, (pcall(io.popen, 'true')), #package.searchers, package.cpath,\n"
               "         load(binary) == nil, load('return 5')(), (pcall(require, 'nonexistent_native_mod'))\n"
               "end\n");
    ASSERT_EQ(RC_SUCCESS, lua.Call("probe"));
    std::vector<std::string> values = lua.Returned();
    ASSERT_EQ(7u, values.size());
    // Last value first.
    EXPECT_EQ((std::vector<std::string>{"b:false", "f:5", "b:true", "t:", "f:2", "b:false", "b:true"}), values);
}

// Coroutines in an engine answer as the plain library's do: values passed
// in and out, yields, errors with their messages, dead and running
// coroutines, bad arguments and wrapped functions.
TEST(ScriptEngines, LuaCoroutinesAnswerAsTheLibrarysDo)
{
    const char *cases[] = {
        "local co = coroutine.create(function(a, b) local c, d = coroutine.yield(a + b, a * b) return c .. d, "
        "coroutine.status(coroutine.running()) end)\n"
        "return table.concat({tostring(coroutine.resume(co, 2, 5))}, ' '), select('#', coroutine.resume(co, 2, 5)),"
        " select(2, coroutine.resume(co)), coroutine.status(co)",
        "local gen = coroutine.wrap(function() for i = 1, 3 do coroutine.yield(i) end return 'end' end)\n"
        "return gen(), gen(), gen(), gen(), pcall(gen)",
        "local co = coroutine.create(function() error('boom') end)\n"
        "return coroutine.resume(co), select(2, coroutine.resume(co)), coroutine.status(co)",
        "return pcall(coroutine.wrap(function() error('boom') end))",
        "return pcall(coroutine.wrap(function() error({}) end)) , type(select(2, pcall(coroutine.wrap(function() "
        "error({}) end))))",
        "return pcall(coroutine.wrap(function() local x = nil; return x.y end))",
        "local co\nco = coroutine.create(function() return coroutine.resume(co) end)\nreturn coroutine.resume(co)",
        "return coroutine.resume(coroutine.running())",
        "return pcall(coroutine.resume, 5)",
        "return pcall(coroutine.wrap, 5)",
        "return pcall(coroutine.resume)",
        "local inner = coroutine.wrap(function(a) local b = coroutine.yield(a * 2) return b + 1 end)\n"
        "local outer = coroutine.create(function() local x = inner(4) local y = inner(x) coroutine.yield(x, y) "
        "return 'done' end)\n"
        "return coroutine.resume(outer), select(2, coroutine.resume(outer)), select(2, coroutine.resume(outer))",
        "local co = coroutine.wrap(function(...) return select('#', ...), ... end)\nreturn co(nil, nil, 3)",
    };
    Engine engine(SCRIPT_ENGINE_LUA);
    for (const char *body : cases) {
        SCOPED_TRACE(body);
        // What the chunk returns, as one text: from the library alone, then from the engine.
        const std::string chunk = std::string("local function f()\n") + body +
                                  "\nend\nlocal t = table.pack(f())\nfor i = 1, t.n do t[i] = tostring(t[i]):gsub("
                                  "'table: 0x%x+', 'table') end\nreturn table.concat(t, '|', 1, t.n)";
        lua_State *plain = luaL_newstate();
        ASSERT_NE(plain, nullptr);
        luaL_openlibs(plain);
        // A line first, as the engine's chunk has "function f()" first.
        const std::string lines = "\n" + chunk;
        ASSERT_EQ(LUA_OK, luaL_loadbufferx(plain, lines.c_str(), lines.size(), "=script", "t"));
        ASSERT_EQ(LUA_OK, lua_pcall(plain, 0, 1, 0)) << lua_tostring(plain, -1);
        const std::string expected = std::string("t:") + lua_tostring(plain, -1);
        lua_close(plain);
        const std::string defined = "function f()\n" + chunk + "\nend";
        engine.Define(defined.c_str());
        ASSERT_EQ(RC_SUCCESS, engine.Call("f"));
        EXPECT_EQ(std::vector<std::string>{expected}, engine.Returned());
    }
}

// ---------------------------------------------------------------- korvanith.ByteView

TEST(ScriptByteView, ReadSeekTellFollowTheTable)
{
    std::vector<uint8> bytes(100);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8>(i);
    HBYTEARRAY array = nullptr;
    HBYTEVIEW view = nullptr;
    ASSERT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
    ASSERT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()));
    ASSERT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
    Engine python(SCRIPT_ENGINE_PYTHON);
    python.Define("import warnings\n"
                  "def probe(v, steps):\n"
                  "    out = []\n"
                  "    for step in steps.split(';'):\n"
                  "        with warnings.catch_warnings(record=True) as caught:\n"
                  "            warnings.simplefilter('always')\n"
                  "            r = eval('v.' + step)\n"
                  "        if isinstance(r, bytes): r = 'b%d:%s' % (len(r), r[:3].hex())\n"
                  "        out.append('%s=%s@%d%s' % (step, r, v.tell(), 'W' if caught else ''))\n"
                  "    return ' '.join(out)\n");
    struct Case {
        const char *steps;
        const char *expected;
    };
    const Case cases[] = {
        {"seek(-5, 2)", "seek(-5, 2)=None@95"},
        {"seek(10, 2)", "seek(10, 2)=None@100"},
        {"seek(20);seek(-500, 1)", "seek(20)=None@20 seek(-500, 1)=None@0"},
        {"seek(250)", "seek(250)=None@100"},
        {"seek(-3)", "seek(-3)=None@0"},
        {"seek(4, 9)", "seek(4, 9)=None@0"},
        {"seek(95);read();read()", "seek(95)=None@95 read()=b5:5f6061@100 read()=b0:@100"},
        {"read(3);read(0);read(-1)", "read(3)=b3:000102@3 read(0)=b0:@3 read(-1)=b97:030405@100"},
        {"seek(1.5)", "seek(1.5)=None@1W"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.steps);
        TestString steps(c.steps);
        ASSERT_EQ(RC_SUCCESS, python.Call("probe", {View(view), String(steps)}));
        EXPECT_EQ(std::vector<std::string>{std::string("t:") + c.expected}, python.Returned());
    }
    // A script cannot make a reader from a bare address.
    python.Define("import korvanith\n"
                  "def forge():\n"
                  "    try:\n"
                  "        korvanith.ByteView(12345)\n"
                  "    except TypeError:\n"
                  "        return 'refused'\n");
    ASSERT_EQ(RC_SUCCESS, python.Call("forge"));
    EXPECT_EQ(std::vector<std::string>{"t:refused"}, python.Returned());
    ByteViewDestroy(view);
    ByteArrayDestroy(array);
}

// ---------------------------------------------------------------- binary templates

TEST(ScriptBinaryTemplates, ArchivePathIsOneQuotedLiteral)
{
    ScriptTestEnvironments();
    HSCRIPTENGINE_MODULE saved = scriptModuleBinaryTemplate;
    const char *folders[] = {"/opt/app", "/opt/app/", "/opt/it's'); import os; os._exit(9); ('", "/opt/back\\slash\n"};
    const char *expected[] = {"/opt/app/BinTemp.zip", "/opt/app/BinTemp.zip",
                              "/opt/it's'); import os; os._exit(9); ('/BinTemp.zip", "/opt/back\\slash\n/BinTemp.zip"};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(folders[i]);
        HSCRIPTENGINE_MODULE module = nullptr;
        TestString folder(folders[i]);
        ASSERT_EQ(RC_SUCCESS, ScriptEngineModuleCreate(&module, 1, SCRIPT_ENGINE_BINARY_TEMPLATE, nullptr, folder));
        Engine python(SCRIPT_ENGINE_PYTHON);
        ASSERT_EQ(RC_SUCCESS, ScriptEngineLoadScript(python.engine, module->pathLineScript));
        ASSERT_EQ(RC_SUCCESS, ScriptEngineRunScript(python.engine));
        python.Define("import sys\ndef first():\n    p = sys.path[1]\n    del sys.path[1]\n    return p\n");
        ASSERT_EQ(RC_SUCCESS, python.Call("first"));
        EXPECT_EQ(std::vector<std::string>{std::string("t:") + expected[i]}, python.Returned());
        EXPECT_EQ(RC_SUCCESS, ScriptEngineModuleDestroy(module));
    }
    scriptModuleBinaryTemplate = saved;
}

TEST(ScriptBinaryTemplates, LoadingFailsClearlyWithoutTheTemplatePackages)
{
    Engine binary(SCRIPT_ENGINE_BINARY_TEMPLATE);
    int mapper = 0;
    EXPECT_EQ(RC_SUCCESS, ScriptEngineSetGlobalObject(binary.engine, "currentByteView", "ByteView", &mapper));
    EXPECT_EQ(reinterpret_cast<HBYTEVIEW>(&mapper), binary.engine->currentByteView);
    // Any other global goes to the inner engine (no mapper here: a published one is held).
    EXPECT_EQ(RC_SUCCESS, ScriptEngineSetGlobalObject(binary.engine, "currentMapper", "StructureMapper", nullptr));
    TestString name("currentMapper");
    bool published = false;
    EXPECT_EQ(RC_SUCCESS, ScriptEngineQueryFunctionExists(binary.engine->inner, name, &published));
    EXPECT_TRUE(published);

    EXPECT_EQ(RC_NOT_IMPLEMENTED, binary.Load("struct { int a; } s;"));
    EXPECT_TRUE(binary.log.Contains(2000, "ModuleNotFoundError: No module named 'pfp'"));
    EXPECT_TRUE(binary.log.Contains(2000, "Binary templates are not available"));

    HSCRIPTENGINE_MODULE saved = scriptModuleBinaryTemplate, bare = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineModuleCreate(&bare, 1, SCRIPT_ENGINE_BINARY_TEMPLATE, nullptr, nullptr));
    Engine withoutFolder(SCRIPT_ENGINE_BINARY_TEMPLATE);
    EXPECT_EQ(RC_INVALID_CONTEXT, withoutFolder.Load("int a;"));
    EXPECT_TRUE(withoutFolder.log.Contains(2000, "no program folder"));
    EXPECT_EQ(RC_SUCCESS, ScriptEngineModuleDestroy(bare));
    scriptModuleBinaryTemplate = saved;
}

// What the bridge needs of the scripting API, recording every result it
// appends as text; run in the inner engine before the template is loaded.
const char BRIDGE_API_STAND_IN[] =
    "ELEMENT_BINARY, ELEMENT_NUMBER, ELEMENT_STRING = 1, 4, 7\n"
    "NUMBER_INTEGER, NUMBER_FLOAT = 1, 2\n"
    "LENGTH_UNIT_BYTES, LENGTH_UNIT_BITS = 0, 1\n"
    "NUMBER_DISPLAY_HEX = 3\n"
    "ENDIAN_BIG, ENDIAN_LITTLE = 2, 3\n"
    "class Value:\n"
    "    def __init__(self): self.v = None\n"
    "    def setName(self, n): pass\n"
    "    def setString(self, t): self.v = repr(t)\n"
    "    def setSigned(self, n): self.v = n\n"
    "    def setUnsigned(self, n): self.v = n\n"
    "    def setFloat(self, n): self.v = n\n"
    "class Element:\n"
    "    def __init__(self, kind, name, defaults): self.kind, self.name, self.length, self.unit = kind, name, '0', 0\n"
    "    def getType(self): return self.kind\n"
    "    def setLength(self, text, unit): self.length, self.unit = text, unit\n"
    "    def getLength(self): return self.length\n"
    "    def getLengthUnit(self): return self.unit\n"
    "    def __getattr__(self, name): return lambda *args: None\n"
    "class Structure:\n"
    "    def __init__(self, grammar): self.name = None\n"
    "    def setName(self, name): self.name = name\n"
    "    def getName(self): return self.name\n"
    "class Results:\n"
    "    def __init__(self): self.lines = []\n"
    "    def addStructureStart(self, s, start, i, name, add): self.lines.append('%s[%d]@%d{' % (name, i, start))\n"
    "    def addStructureEnd(self, end): self.lines.append('}@%r' % end)\n"
    "    def addElement(self, e, n, i, v): self.lines.append('%s[%d]=%s/%d' % (e.name, i, v.v, n * 8))\n"
    "    def addElementBits(self, e, n, i, v): self.lines.append('%s[%d]=%s/%d' % (e.name, i, v.v, n))\n"
    "class Mapper:\n"
    "    def __init__(self): self.results = Results()\n"
    "    def getCurrentResults(self): return self.results\n"
    "    def getCurrentLogSrc(self): return None\n"
    "    def getCurrentGrammar(self): return None\n"
    "currentMapper = Mapper()\n"
    "def recorded(): return ' '.join(currentMapper.results.lines)\n";

// A binary-template engine of the program's environment over bytes, with
// the API stand-in in its inner engine.
class TemplateEngine {
public:
    explicit TemplateEngine(const std::vector<uint8> &bytes)
    {
        EXPECT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
        EXPECT_EQ(RC_SUCCESS, ByteArrayInsertBytes(array, 0, bytes.data(), bytes.size()));
        EXPECT_EQ(RC_SUCCESS, ByteViewCreate(&view, array));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineSetGlobalObject(binary.engine, "currentByteView", "ByteView", view));
        inner = MakeScript(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GENERIC, BRIDGE_API_STAND_IN);
        EXPECT_EQ(RC_SUCCESS, ScriptEngineLoadScript(binary.engine->inner, inner));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineRunScript(binary.engine->inner));
    }
    ~TemplateEngine()
    {
        ScriptDestroy(inner);
        ByteViewDestroy(view);
        ByteArrayDestroy(array);
    }
    // The results the bridge appended, as text.
    std::string Recorded()
    {
        TestString name("recorded");
        EXPECT_EQ(RC_SUCCESS, ScriptEngineCallFunction(binary.engine->inner, name, nullptr));
        SCRIPT_RETURN_VALUE_ARRAY *values = nullptr;
        EXPECT_EQ(RC_SUCCESS, ScriptEngineQueryReturnValues(binary.engine->inner, &values));
        if (!values || values->count != 1) return "none";
        return Engine::Describe(static_cast<HVALUE *>(values->data)[0]);
    }

    ProgramBinaryTemplates environment;
    Engine binary{SCRIPT_ENGINE_BINARY_TEMPLATE};
    HBYTEARRAY array = nullptr;
    HBYTEVIEW view = nullptr;
    HSCRIPT inner = nullptr;
};

// The template reads the mapped bytes through the byte view; the bridge
// appends a result per field.
TEST(ScriptBinaryTemplates, TemplatesRunThroughTheBridgeOverTheByteView)
{
    TemplateEngine run({0x02, 0x00, 'A', 'B', 0x5A, 0x01, 0x02, 0x03});
    // A little-endian unit of bitfields fills from its low bit: the results
    // come in the order of the bits in the view, hi before lo.
    ASSERT_EQ(RC_SUCCESS, run.binary.Load("ushort n;\nchar s[n];\nuchar lo : 4;\nuchar hi : 4;\n"
                                          "struct { uchar v; } rec[3];\n"));
    ASSERT_EQ(RC_SUCCESS, ScriptEngineRunScript(run.binary.engine));
    EXPECT_EQ("t:n[0]=2/16 s[0]='AB'/16 hi[0]=5/4 lo[0]=10/4 "
              "rec[0]@5{ v[0]=1/8 }@6 rec[1]@6{ v[0]=2/8 }@7 rec[2]@7{ v[0]=3/8 }@8",
              run.Recorded());
    EXPECT_TRUE(run.binary.log.Texts(2000).empty());
}

// One interpreter serves every template: loading again adds no second
// search path entry for the archive.
TEST(ScriptBinaryTemplates, LoadingAgainKeepsOneArchiveEntry)
{
    TemplateEngine run({0x01});
    for (int load = 0; load < 3; load++) ASSERT_EQ(RC_SUCCESS, run.binary.Load("uchar a;"));
    HSCRIPT count = MakeScript(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GENERIC,
                               "import sys\n"
                               "def archiveEntries():\n"
                               "    return max(sys.path.count(p) for p in sys.path if p.endswith('BinTemp.zip'))\n");
    ASSERT_EQ(RC_SUCCESS, ScriptEngineLoadScript(run.binary.engine->inner, count));
    ASSERT_EQ(RC_SUCCESS, ScriptEngineRunScript(run.binary.engine->inner));
    TestString name("archiveEntries");
    ASSERT_EQ(RC_SUCCESS, ScriptEngineCallFunction(run.binary.engine->inner, name, nullptr));
    SCRIPT_RETURN_VALUE_ARRAY *values = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineQueryReturnValues(run.binary.engine->inner, &values));
    ASSERT_TRUE(values && values->count == 1);
    EXPECT_EQ("s:1", Engine::Describe(static_cast<HVALUE *>(values->data)[0]));
    ScriptDestroy(count);
}

// The log gets the template's line and message alone: no traceback through
// the interpreter, no second message about the bridge's call.
TEST(ScriptBinaryTemplates, BadTemplatesFailTheRunWithTheirLine)
{
    struct Case {
        const char *source;
        RC rc;
        const char *message;
        const char *recorded;
    };
    const Case cases[] = {
        {"ushort a;\nFOO b;", RC_CALL_PYTHON_METHOD, "Binary template, line 2: unknown type 'FOO' in \"FOO b;\"", "t:"},
        {"ushort a;\nwhile (a) {\n  goto end;\n}", RC_CALL_PYTHON_METHOD,
         "Binary template, line 3: 'goto' statements are not supported in \"goto end;\"", "t:"},
        // A read past the end keeps the fields before it.
        {"ushort a;\nuint b;", RC_SUCCESS,
         "Binary template, line 2: reading 4 bytes at offset 2 goes past the end of the data (3 bytes); "
         "the fields before it are kept",
         "t:a[0]=1/16"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        TemplateEngine run({0x01, 0x00, 0x02});
        ASSERT_EQ(RC_SUCCESS, run.binary.Load(c.source));
        EXPECT_EQ(c.rc, ScriptEngineRunScript(run.binary.engine));
        EXPECT_EQ(std::vector<std::string>{std::string("Python: '") + c.message + "'"}, run.binary.log.Texts(2000));
        EXPECT_EQ(c.recorded, run.Recorded());
    }
}

// A fault of the interpreter itself is one line in the log, with the
// template line it stood at; its traceback goes to the trace only.
TEST(ScriptBinaryTemplates, AnInterpreterFaultIsOneLineInTheLog)
{
    TemplateEngine run({0x01});
    // Loading puts the packages on the path; then FTell gets a bug.
    ASSERT_EQ(RC_SUCCESS, run.binary.Load("uchar a;\nlocal int p = FTell();\n"));
    HSCRIPT fault = MakeScript(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GENERIC,
                               "import pfp.interp\n"
                               "def broken(self, node, frame): return 1 // 0\n"
                               "pfp.interp.BUILTINS['FTell'] = broken\n");
    ASSERT_EQ(RC_SUCCESS, ScriptEngineLoadScript(run.binary.engine->inner, fault));
    ASSERT_EQ(RC_SUCCESS, ScriptEngineRunScript(run.binary.engine->inner));
    EXPECT_EQ(RC_CALL_PYTHON_METHOD, ScriptEngineRunScript(run.binary.engine));
    EXPECT_EQ(std::vector<std::string>{"Python: 'Binary template, line 2: the template interpreter failed "
                                       "(ZeroDivisionError: integer division or modulo by zero)'"},
              run.binary.log.Texts(2000));
    ScriptDestroy(fault);
}

TEST(ScriptBinaryTemplates, AStopRequestEndsAnEndlessTemplate)
{
    TemplateEngine run({0x01});
    // The loop's warning goes to a log source of the stand-in, which makes a
    // file the first time: the template is then past parsing, in its loop.
    const std::string looping = testing::TempDir() + "template-looping-" + std::to_string(getpid());
    std::remove(looping.c_str());
    HSCRIPT marker = MakeScript(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GENERIC,
                                ("class LoopSource:\n"
                                 "    def logMessageForced(self, module, code, severity, message):\n"
                                 "        open('" + looping + "', 'a').close()\n"
                                 "loopSource = LoopSource()\n"
                                 "currentMapper.getCurrentLogSrc = lambda: loopSource\n").c_str());
    ASSERT_EQ(RC_SUCCESS, ScriptEngineLoadScript(run.binary.engine->inner, marker));
    ASSERT_EQ(RC_SUCCESS, ScriptEngineRunScript(run.binary.engine->inner));
    ScriptDestroy(marker);
    ASSERT_EQ(RC_SUCCESS,
              run.binary.Load("uchar a;\nlocal int i = 0;\nwhile (a)\n    Warning(\"%d\", i++);\n"));
    std::atomic<bool> done{false};
    RC rc = RC_SUCCESS;
    std::thread runner([&] {
        rc = ScriptEngineRunScript(run.binary.engine);
        done = true;
    });
    for (int waited = 0; waited < 120000 && access(looping.c_str(), F_OK) != 0; waited += 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(0, access(looping.c_str(), F_OK));
    EXPECT_FALSE(done);
    while (!done) {
        EXPECT_EQ(RC_SUCCESS, ScriptEngineRequestStop(run.binary.engine));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    runner.join();
    std::remove(looping.c_str());
    EXPECT_EQ(RC_CANCELED, rc);
    EXPECT_TRUE(run.binary.log.Contains(4000, "Binary template stopped at line 3")
                || run.binary.log.Contains(4000, "Binary template stopped at line 4"));
    // The engine maps again afterwards.
    ASSERT_EQ(RC_SUCCESS, run.binary.Load("uchar b;"));
    ASSERT_EQ(RC_SUCCESS, ScriptEngineRunScript(run.binary.engine));
}

// Scripts that never end, each in its main code or in a function, some of
// them catching what a stop raises, some spending their time in library
// calls that run no instructions of the script, some leaving what never
// ends behind them: a thread, an object whose release loops. Those end in
// the release of the script's objects (inRelease), after a main code that
// returns at once.
struct EndlessScript {
    const char *name;
    SCRIPT_ENGINE_TYPE kind;
    const char *source;
    const char *function;  // null: the main code loops
    bool inRelease = false;
    // Waits on its threads or sets a signal handler: runs on the
    // interpreter's main thread, where window scripts run and a wait is
    // woken for the periodic callback. The stop unwinds through the wait's
    // cleanup, where a tick may come on a busy machine.
    bool mainThreadOnly = false;
    // Starts a child it waits for outside a "with": the child is left to
    // run, as Python's Popen keeps it (and its input pipe) once released.
    bool leavesChild = false;
    // A wait that the stop ends on any thread, as on a mapping's: a sleep,
    // the wait for the child of a "with".
    bool stopsOnAnyThread = false;
};
const EndlessScript EndlessScripts[] = {
    {"lua call", SCRIPT_ENGINE_LUA, "function spin() while true do end end", "spin"},
    {"lua run", SCRIPT_ENGINE_LUA, "while true do end", nullptr},
    {"lua pcall swallows", SCRIPT_ENGINE_LUA,
     "function spin() while true do pcall(function() while true do end end) end end", "spin"},
    {"lua coroutine", SCRIPT_ENGINE_LUA, "function spin() coroutine.wrap(function() while true do end end)() end",
     "spin"},
    {"python call", SCRIPT_ENGINE_PYTHON, "def spin():\n    while True:\n        pass\n", "spin"},
    {"python run", SCRIPT_ENGINE_PYTHON, "while True:\n    pass\n", nullptr},
    {"python except Exception", SCRIPT_ENGINE_PYTHON,
     "def spin():\n    while True:\n        try:\n            while True:\n                pass\n"
     "        except Exception:\n            pass\n",
     "spin"},
    {"python bare except", SCRIPT_ENGINE_PYTHON,
     "def spin():\n    while True:\n        try:\n            while True:\n                pass\n"
     "        except:\n            pass\n",
     "spin"},
    {"python except BaseException nested twice", SCRIPT_ENGINE_PYTHON,
     "while True:\n    try:\n        try:\n            while True:\n                pass\n"
     "        except BaseException:\n            pass\n    except BaseException:\n        pass\n",
     nullptr},
    // What they change in the process goes with them (the locale is checked after every row).
    {"lua os.setlocale and a stream's buffering, then a loop", SCRIPT_ENGINE_LUA,
     "os.setlocale('C.UTF-8', 'numeric') os.setlocale('C.UTF-8', 'ctype') io.stdout:setvbuf('no') "
     "while true do end",
     nullptr},
    {"python replaces builtins and sys.__stdout__, then a loop", SCRIPT_ENGINE_PYTHON,
     "import builtins, sys\ndef refuse(*a, **k):\n    raise ImportError('refused by the script')\n"
     "builtins.__import__ = refuse\nbuiltins.open = refuse\nsys.__stdout__ = sys.__stderr__ = None\n"
     "while True:\n    pass\n",
     nullptr},
    {"lua string.rep loop", SCRIPT_ENGINE_LUA,
     "function spin() while true do local s = string.rep('ab', 5000000) end end", "spin"},
    {"lua pcall around a string.rep loop", SCRIPT_ENGINE_LUA,
     "while true do pcall(function() while true do local s = string.rep('ab', 5000000) end end) end", nullptr},
    // Coroutines: the stop reaches the one that runs, whatever it did to its hook.
    {"lua coroutine without its hook, resumed in a loop", SCRIPT_ENGINE_LUA,
     "co = coroutine.create(function() debug.sethook(); while true do end end); "
     "while true do coroutine.resume(co) end",
     nullptr},
    {"lua coroutine with a hook of its own", SCRIPT_ENGINE_LUA,
     "function spin() local co = coroutine.create(function() debug.sethook(function() end, '', 1e9) "
     "while true do end end) while true do coroutine.resume(co) end end",
     "spin"},
    {"lua coroutine in library calls", SCRIPT_ENGINE_LUA,
     "function spin() local co = coroutine.create(function() while true do local s = string.rep('ab', 5000000) "
     "end end) while true do coroutine.resume(co) end end",
     "spin"},
    {"lua coroutine.wrap without its hook, under pcall", SCRIPT_ENGINE_LUA,
     "while true do pcall(coroutine.wrap(function() debug.sethook() while true do end end)) end", nullptr},
    {"lua nested coroutines, none with a hook", SCRIPT_ENGINE_LUA,
     "function spin()\n"
     "  debug.sethook()\n"
     "  local inner = coroutine.create(function() debug.sethook() while true do for i = 1, 1000 do end "
     "coroutine.yield() end end)\n"
     "  local outer = coroutine.wrap(function() debug.sethook() while true do coroutine.resume(inner) end end)\n"
     "  while true do pcall(outer) end\n"
     "end",
     "spin"},
    {"python with a trace function of its own", SCRIPT_ENGINE_PYTHON,
     "import sys\nsys.settrace(lambda *a: None)\nwhile True:\n    pass\n", nullptr},
    {"python thread", SCRIPT_ENGINE_PYTHON,
     "import threading\ndef spin():\n    while True:\n        pass\nthreading.Thread(target=spin).start()\n", nullptr,
     true},
    // A release waits for no thread marked daemon (see
    // ScriptStop.AFinishedScriptsDaemonThreadsEndWithItsReleaseUnwaited): one
    // of a script that loops is stopped with it.
    {"python daemon thread", SCRIPT_ENGINE_PYTHON,
     "import threading\ndef spin():\n    while True:\n        pass\n"
     "threading.Thread(target=spin, daemon=True).start()\nwhile True:\n    pass\n",
     nullptr},
    {"python thread with a bare except", SCRIPT_ENGINE_PYTHON,
     "import threading\ndef spin():\n    while True:\n        try:\n            while True:\n                pass\n"
     "        except:\n            pass\nthreading.Thread(target=spin).start()\n",
     nullptr, true},
    {"python thread started by a thread", SCRIPT_ENGINE_PYTHON,
     "import threading\ndef spin():\n    while True:\n        pass\n"
     "def start():\n    threading.Thread(target=spin).start()\n    spin()\n"
     "threading.Thread(target=start).start()\n",
     nullptr, true},
    // The lock is released as the stop unwinds the "with". The thread holds
    // it before the loop begins: a stop asked for while it still starts (in
    // threading's code) would reach it only at the release.
    {"python daemon thread holding logging's lock", SCRIPT_ENGINE_PYTHON,
     "import logging, threading, time\ndef hold():\n    with logging._lock:\n        while True:\n"
     "            time.sleep(0.05)\nthreading.Thread(target=hold, daemon=True).start()\n"
     "while logging._lock.acquire(blocking=False):\n    logging._lock.release()\n"
     "def spin():\n    while True:\n        pass\n",
     "spin"},
    {"python _thread.start_new_thread", SCRIPT_ENGINE_PYTHON,
     "import _thread\ndef spin():\n    while True:\n        pass\n_thread.start_new_thread(spin, ())\n", nullptr, true},
    {"python __del__ of a global", SCRIPT_ENGINE_PYTHON,
     "class Stubborn:\n    def __del__(self):\n        while True:\n            pass\nkept = Stubborn()\n", nullptr, true},
    // Threads whose loops call nothing, stopped while the script runs.
    {"python threads that call nothing and catch the stop", SCRIPT_ENGINE_PYTHON,
     "import threading\ndef spin():\n    while True:\n        try:\n            while True:\n                pass\n"
     "        except BaseException:\n            pass\n"
     "for i in range(3):\n    threading.Thread(target=spin, daemon=i == 0).start()\nwhile True:\n    pass\n",
     nullptr},
    // A thread that sleeps: the stop wakes it, as a mapping's.
    {"python thread in time.sleep", SCRIPT_ENGINE_PYTHON,
     "import threading, time\ndef nap():\n    time.sleep(10 ** 6)\nthreading.Thread(target=nap).start()\n"
     "while True:\n    pass\n",
     nullptr},
    // Threads that start while the stop is asked for again and again.
    {"python threads started as the stop comes", SCRIPT_ENGINE_PYTHON,
     "import threading\ndef spin():\n    while True:\n        pass\n"
     "for i in range(3):\n    threading.Thread(target=spin).start()\nwhile True:\n    pass\n",
     nullptr},
    // Waits of the script on its own threads or on what they hold.
    {"python pool shutdown", SCRIPT_ENGINE_PYTHON,
     "import concurrent.futures\ndef spin():\n    while True:\n        pass\n"
     "pool = concurrent.futures.ThreadPoolExecutor(4)\nfor i in range(4):\n    pool.submit(spin)\n"
     "pool.shutdown(wait=True)\n",
     nullptr, false, true},
    {"python join", SCRIPT_ENGINE_PYTHON,
     "import threading\ndef spin():\n    while True:\n        pass\n"
     "def wait():\n    ts = [threading.Thread(target=spin) for i in range(4)]\n    for t in ts:\n        t.start()\n"
     "    for t in ts:\n        t.join()\n",
     "wait", false, true},
    {"python queue.get on a queue nothing fills, catching the stop", SCRIPT_ENGINE_PYTHON,
     "import queue\nq = queue.Queue()\nwhile True:\n    try:\n        q.get()\n    except BaseException:\n        pass\n",
     nullptr, false, true},
    {"python lock held by a thread", SCRIPT_ENGINE_PYTHON,
     "import threading\nlock = threading.Lock()\ndef hold():\n    with lock:\n        while True:\n            pass\n"
     "threading.Thread(target=hold).start()\nwhile not lock.locked():\n    pass\nlock.acquire()\n",
     nullptr, false, true},
    // Waits of the script in system calls that nothing will end.
    {"python time.sleep for days", SCRIPT_ENGINE_PYTHON, "import time\ntime.sleep(10 ** 6)\n", nullptr, false, true,
     false, true},
    {"python time.sleep for ages", SCRIPT_ENGINE_PYTHON, "import time\ntime.sleep(5 * 10 ** 9)\n", nullptr, false, true,
     false, true},
    {"python os.read of a pipe nothing writes", SCRIPT_ENGINE_PYTHON, "import os\nr, w = os.pipe()\nos.read(r, 1)\n",
     nullptr, false, true},
    {"python select on a pipe nothing writes", SCRIPT_ENGINE_PYTHON,
     "import os, select\nr, w = os.pipe()\nselect.select([r], [], [])\n", nullptr, false, true},
    {"python input() from a pipe nothing writes", SCRIPT_ENGINE_PYTHON,
     "import os, sys\nr, w = os.pipe()\nkept = sys.stdin\nsys.stdin = os.fdopen(r)\ntry:\n    input()\n"
     "finally:\n    sys.stdin = kept\n",
     nullptr, false, true},
    {"python wait for a process that waits for its input", SCRIPT_ENGINE_PYTHON,
     "import subprocess\nsubprocess.Popen(['cat'], stdin=subprocess.PIPE).wait()\n", nullptr, false, true, true},
    // A child that a "with" waits for ends with the stop, as with an interrupt.
    {"python subprocess.run of a child that never ends", SCRIPT_ENGINE_PYTHON,
     "import subprocess\nsubprocess.run(['sleep', '1000'])\n", nullptr, false, true, false, true},
    {"python subprocess.call", SCRIPT_ENGINE_PYTHON, "import subprocess\nsubprocess.call(['sleep', '1000'])\n",
     nullptr, false, true, false, true},
    {"python subprocess.check_call", SCRIPT_ENGINE_PYTHON,
     "import subprocess\nsubprocess.check_call(['sleep', '1000'])\n", nullptr, false, true, false, true},
    {"python subprocess.check_output", SCRIPT_ENGINE_PYTHON,
     "import subprocess\nsubprocess.check_output(['sleep', '1000'])\n", nullptr, false, true, false,
     true},
    {"python Popen in a with, waited for in its body", SCRIPT_ENGINE_PYTHON,
     "import subprocess\nwith subprocess.Popen(['sleep', '1000']) as child:\n    child.wait()\n", nullptr, false,
     true, false, true},
    {"python Popen in a with, waited for at its end", SCRIPT_ENGINE_PYTHON,
     "import subprocess\nwith subprocess.Popen(['sleep', '1000'], stdout=subprocess.PIPE):\n    pass\n", nullptr,
     false, true, false, true},
    // The stop comes in Popen's own code once the child is made, before a "with" holds it.
    {"python Popen stopped as its child starts", SCRIPT_ENGINE_PYTHON,
     "import subprocess\nclass Slow(subprocess.Popen):\n    def _execute_child(self, *args):\n"
     "        super()._execute_child(*args)\n        while True:\n            pass\n"
     "with Slow(['sleep', '1000']):\n    pass\n",
     nullptr, false, true, false, true},
    // The stop comes once the child is made and before the "with" that takes it holds it: in a
    // subclass's __init__, or in a function that returns the Popen to the "with".
    {"python Popen subclass stopped in its __init__ before its with", SCRIPT_ENGINE_PYTHON,
     "import subprocess\nclass Slow(subprocess.Popen):\n    def __init__(self, *args):\n"
     "        super().__init__(*args)\n        while True:\n            pass\n"
     "with Slow(['sleep', '1000']):\n    pass\n",
     nullptr, false, true},
    {"python Popen returned to a with, stopped before it", SCRIPT_ENGINE_PYTHON,
     "import subprocess\nclass Slow(subprocess.Popen):\n    def __init__(self, *args):\n"
     "        super().__init__(*args)\n        while True:\n            pass\n"
     "def started():\n    return Slow(['sleep', '1000'])\nwith started():\n    pass\n",
     nullptr, false, true},
    // The stop comes as the child's number comes back, before Popen keeps it.
    {"python Popen stopped as its child's number comes back", SCRIPT_ENGINE_PYTHON,
     "import subprocess\nmade = subprocess._fork_exec\ndef slow(*args):\n    made(*args)\n    while True:\n"
     "        pass\nsubprocess._fork_exec = slow\ntry:\n    subprocess.run(['sleep', '1000'])\nfinally:\n"
     "    subprocess._fork_exec = made\n",
     nullptr, false, true, false, true},
    // A thread the script started waits for its child: no signal wakes it,
    // the child's end does.
    {"python subprocess.run in a thread", SCRIPT_ENGINE_PYTHON,
     "import os, subprocess, tempfile, threading, time\nfolder = tempfile.mkdtemp()\n"
     "sign = os.path.join(folder, 'started')\n"
     "threading.Thread(target=subprocess.run, args=(['sh', '-c', ': > ' + sign + '; exec sleep 1000'],)).start()\n"
     "while not os.path.exists(sign):\n    time.sleep(0.01)\nos.remove(sign)\nos.rmdir(folder)\n"
     "while True:\n    pass\n",
     nullptr},
    // What a script sets for the whole process goes with its stop.
    {"python looping signal handler on a repeating timer", SCRIPT_ENGINE_PYTHON,
     "import signal\ndef handler(*args):\n    while True:\n        pass\n"
     "signal.signal(signal.SIGALRM, handler)\nsignal.setitimer(signal.ITIMER_REAL, 0.01, 0.2)\n"
     "while True:\n    pass\n",
     nullptr, false, true},
    // Copies of the program the script forked end with it, their own copies
    // too, in its process group or in a session of their own.
    {"python copy whose copies sleep", SCRIPT_ENGINE_PYTHON,
     "import os, time\nif os.fork() == 0:\n    if os.fork() == 0:\n        if os.fork() == 0:\n            os.setsid()\n"
     "    time.sleep(1000)\nwhile True:\n    pass\n",
     nullptr},
    // A copy's copy left to another parent (its own ended before the stop)
    // in a session of its own: no parent chain or group leads to it.
    {"python copy's copy orphaned in a session of its own", SCRIPT_ENGINE_PYTHON,
     "import os, tempfile, time\nfolder = tempfile.mkdtemp()\nsign = os.path.join(folder, 'apart')\n"
     "child = os.fork()\nif child == 0:\n    if os.fork() == 0:\n        os.setsid()\n"
     "        open(sign, 'w').close()\n        time.sleep(1000)\n    os._exit(0)\n"
     "os.waitpid(child, 0)\nwhile not os.path.exists(sign):\n    time.sleep(0.01)\n"
     "os.remove(sign)\nos.rmdir(folder)\nwhile True:\n    pass\n",
     nullptr},
    // A pool of forked workers: they end, and its threads and descriptors with them.
    {"python multiprocessing pool", SCRIPT_ENGINE_PYTHON,
     "import multiprocessing, time\npool = multiprocessing.get_context('fork').Pool(2)\n"
     "pool.map(time.sleep, [1000, 1000])\n",
     nullptr, false, true},
    // Stopped while its results fill their pipe, whose only reader, the
    // pool's result handler, is held in a callback that loops.
    {"python multiprocessing pool whose results fill their pipe", SCRIPT_ENGINE_PYTHON,
     "import array, fcntl, multiprocessing, termios, time\npool = multiprocessing.get_context('fork').Pool(2)\n"
     "def hold(result):\n    while True:\n        pass\n"
     "for _ in range(8):\n    pool.apply_async(bytes, (1 << 20,), callback=hold)\n"
     "reader = pool._outqueue._reader.fileno()\n"
     "waiting, before = array.array('i', [0]), -1\n"
     "while fcntl.ioctl(reader, termios.FIONREAD, waiting) == 0 and (waiting[0] != before or\n"
     "                                                               2 * before < fcntl.fcntl(reader, 1032)):\n"
     "    before = waiting[0]\n    time.sleep(0.1)\nwhile True:\n    pass\n",
     nullptr, false, true},
    // Stopped as it starts, its handler threads running and its finalizer,
    // through which a stop finds a pool, not yet registered.
    {"python multiprocessing pool stopped before its finalizer", SCRIPT_ENGINE_PYTHON,
     "import multiprocessing, multiprocessing.pool, multiprocessing.util, weakref\n"
     "original = multiprocessing.util.Finalize\n"
     "class Cut(original):\n"
     "    def __init__(self, obj, *args, **kwargs):\n"
     "        if isinstance(obj, multiprocessing.pool.Pool):\n"
     "            self._weakref = weakref.ref(obj, self)\n"
     "            while True:\n"
     "                pass\n"
     "        super().__init__(obj, *args, **kwargs)\n"
     "multiprocessing.util.Finalize = Cut\n"
     "try:\n"
     "    pool = multiprocessing.get_context('fork').Pool(2)\n"
     "finally:\n"
     "    multiprocessing.util.Finalize = original\n",
     nullptr, false, true},
    {"python switch interval of 1000 s", SCRIPT_ENGINE_PYTHON,
     "import sys, threading\ntry:\n    sys.setswitchinterval(1000.0)\nexcept RuntimeError:\n    pass\n"
     "def spin():\n    while True:\n        pass\nthreading.Thread(target=spin).start()\nwhile True:\n    pass\n",
     nullptr},
};

// The threads of the process, as the kernel counts them.
int ProcessThreadCount()
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        count++;
    }
    return count;
}

// Bound of the waits for a stop: generous, so that a loaded machine cannot
// miss it; a stop that never comes fails there. The times measured go to the
// test's output.
const double StopBoundMs = 30000;

double MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// True once the file at path exists (a script's sign that it runs), false
// if it does not within the stop bound.
bool FileAppears(const std::string &path)
{
    const auto start = std::chrono::steady_clock::now();
    while (access(path.c_str(), F_OK) != 0 && MillisecondsSince(start) < StopBoundMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return access(path.c_str(), F_OK) == 0;
}

// The threads a script started end (the kernel takes a moment to count a
// thread out once it has ended).
void ExpectThreadCountBackTo(int before)
{
    const auto start = std::chrono::steady_clock::now();
    while (ProcessThreadCount() > before && MillisecondsSince(start) < StopBoundMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(ProcessThreadCount(), before);
}

// The children a script started end, and the copies of the program it
// forked, their own copies included.
void ExpectChildCountBackTo(int before)
{
    const auto start = std::chrono::steady_clock::now();
    while ((LiveChildCount() > before || LiveCopyCount() > 0) && MillisecondsSince(start) < StopBoundMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_LE(LiveChildCount(), before);
    EXPECT_EQ(0, LiveCopyCount());
    // Copies left behind would hold the test's output open for their whole
    // sleep: the failure is reported above, and they go.
    KillLiveCopies();
}

// A periodic callback that stops a script after 200 periods (user: an int
// counting them), so that a script that hangs ends.
void StopAfter200Periods(HSCRIPTENGINE engine, void *user)
{
    if (++*static_cast<int *>(user) >= 200) ScriptEngineRequestStop(engine);
}

// Once a Python script has been stopped, the next ones run as if it never
// was, with a trace function and without. Guarded by a callback that stops
// them after a while: a hang would otherwise never end.
void ExpectPythonRunsAsBefore()
{
    Engine next(SCRIPT_ENGINE_PYTHON);
    int calls = 0;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(next.engine, StopAfter200Periods, &calls));
    const char *scripts[] = {
        "import sys\ndef f():\n    return 1\nsys.settrace(lambda *a: None)\nf()\nsys.settrace(None)\n",
        "def f():\n    return 1\nf()\n",
        // Takes logging's lock, which a stopped script's thread may have held.
        "import logging\nlogging.getLogger('byteloupe.test').info('not shown')\n",
        // The builtins and the interpreter's first streams a stopped script replaced.
        "import os, sys\nopen(os.devnull).close()\n"
        "if sys.__stdout__ is None or sys.__stderr__ is None:\n    raise RuntimeError('sys.__stdout__ gone')\n",
    };
    for (const char *script : scripts) {
        SCOPED_TRACE(script);
        ASSERT_EQ(RC_SUCCESS, next.Load(script));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineRunScript(next.engine));
    }
    EXPECT_TRUE(next.log.Texts(3000).empty());
}

// ---------------------------------------------------------------- periodic callback

// What a window does with the callback: it counts, and after a few calls it
// asks the engine to stop from inside the callback, on the engine's thread.
struct PeriodicRecord {
    int calls = 0;
    int stopAfter = 3;
    bool otherThread = false;
    std::thread::id thread = std::this_thread::get_id();
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double firstCallMs = -1;  // after start
    std::chrono::steady_clock::time_point stopAsked;
};

static void PeriodicStopAfter(HSCRIPTENGINE engine, void *user)
{
    auto *record = static_cast<PeriodicRecord *>(user);
    if (std::this_thread::get_id() != record->thread) record->otherThread = true;
    if (record->calls == 0) record->firstCallMs = MillisecondsSince(record->start);
    if (++record->calls >= record->stopAfter) {
        if (record->calls == record->stopAfter) record->stopAsked = std::chrono::steady_clock::now();
        EXPECT_EQ(RC_SUCCESS, ScriptEngineRequestStop(engine));
    }
}

// Endless runs and calls of both languages call back on the engine's own
// thread until the callback stops them, also while their time goes to long
// library calls; the engine then works as before, and a run after the
// callback is removed calls nothing.
TEST(ScriptPeriodicCallback, EndlessScriptsCallBackUntilTheCallbackStopsThem)
{
    ScriptTestEnvironments();
    {
        // The ticker's thread starts with the first watched run and stays:
        // started here, it is not counted as a script's.
        Engine engine(SCRIPT_ENGINE_PYTHON);
        PeriodicRecord record;
        ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(engine.engine, PeriodicStopAfter, &record));
        engine.Define("x = 1\n");
    }
    for (const EndlessScript &c : EndlessScripts) {
        SCOPED_TRACE(c.name);
        const std::string locale = setlocale(LC_ALL, nullptr);
        Engine engine(c.kind);
        PeriodicRecord record;
        const int threadsBefore = ProcessThreadCount();
        const int childrenBefore = LiveChildCount();
        // A row that ends in its release is watched from its release on.
        if (!c.inRelease) {
            ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(engine.engine, PeriodicStopAfter, &record));
        }
        if (c.function || c.inRelease) {
            engine.Define(c.source);
        } else {
            ASSERT_EQ(RC_SUCCESS, engine.Load(c.source));
        }
        if (c.inRelease) {
            ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(engine.engine, PeriodicStopAfter, &record));
        }
        record.start = std::chrono::steady_clock::now();
        RC rc = RC_CANCELED;
        if (c.inRelease) {
            EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(engine.engine));
            engine.engine = nullptr;
        } else {
            rc = c.function ? engine.Call(c.function) : ScriptEngineRunScript(engine.engine);
        }
        const double stopMs = MillisecondsSince(record.stopAsked);
        printf("[ measured ] %s: first call back after %.1f ms, stopped %.1f ms after the request\n", c.name,
               record.firstCallMs, stopMs);
        EXPECT_EQ(RC_CANCELED, rc);
        EXPECT_EQ(locale, setlocale(LC_ALL, nullptr));
        // A release ends when the threads have seen the stop: a tick may come meanwhile.
        if (c.inRelease || c.mainThreadOnly) {
            EXPECT_GE(record.calls, record.stopAfter);
        } else {
            EXPECT_EQ(record.stopAfter, record.calls);
        }
        EXPECT_FALSE(record.otherThread);
        EXPECT_LT(record.firstCallMs, StopBoundMs);
        EXPECT_LT(stopMs, StopBoundMs);
        const std::string expected = std::string(c.kind == SCRIPT_ENGINE_LUA ? "Lua" : "Python") + " script stopped";
        EXPECT_EQ(std::vector<std::string>{expected}, engine.log.Texts(3000));
        if (!c.leavesChild) ExpectChildCountBackTo(childrenBefore);
        if (c.kind == SCRIPT_ENGINE_PYTHON) {
            // A stopped thread ends quietly.
            EXPECT_EQ(std::vector<std::string>{}, engine.log.Texts(2000));
            ExpectPythonRunsAsBefore();
        }
        if (c.inRelease) {
            ExpectThreadCountBackTo(threadsBefore);
            continue;
        }

        // Without the callback a long run is left alone.
        ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(engine.engine, nullptr, nullptr));
        const int before = record.calls;
        if (c.kind == SCRIPT_ENGINE_LUA) {
            engine.Define("function f() local s = 0 for i = 1, 30000000 do s = s + 1 end return s end");
            ASSERT_EQ(RC_SUCCESS, engine.Call("f"));
            EXPECT_EQ(std::vector<std::string>{"f:3e+07"}, engine.Returned());
        } else {
            engine.Define("def f():\n    s = 0\n    for i in range(3000000):\n        s += 1\n    return s\n");
            ASSERT_EQ(RC_SUCCESS, engine.Call("f"));
            EXPECT_EQ(std::vector<std::string>{"s:3000000"}, engine.Returned());
        }
        EXPECT_EQ(before, record.calls);
        // What the script started has ended with its release.
        if (c.kind == SCRIPT_ENGINE_PYTHON) {
            EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(engine.engine));
            engine.engine = nullptr;
            ExpectThreadCountBackTo(threadsBefore);
        }
    }
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptEngineSetPeriodicCallback(nullptr, nullptr, nullptr));
}

// The ticks bring the callback also to a script that set its own hook, in
// the main state or in a coroutine, and its hook goes on afterwards: it is
// still the script's and is called at its own rate throughout.
TEST(ScriptPeriodicCallback, AScriptsOwnHookGoesOnThroughTheTicks)
{
    ScriptTestEnvironments();
    // Counts with its hook until the callback has come three times (it then
    // makes the file); bounded by processor time against a callback that
    // never comes.
    const std::string body = "local calls = 0\n"
                             "debug.sethook(function() calls = calls + 1 end, '', 100)\n"
                             "local n = 0\n"
                             "while true do\n"
                             "  n = n + 1\n"
                             "  if n % 10000 == 0 then\n"
                             "    local f = io.open(path)\n"
                             "    if f then f:close() break end\n"
                             "    if os.clock() > 300 then break end\n"
                             "  end\n"
                             "end\n"
                             "local hook = debug.gethook()\n"
                             "debug.sethook()\n"
                             "return string.format('%s %d %d', type(hook), calls, n)\n";
    struct Case {
        const char *name;
        std::string source;
    };
    const Case cases[] = {
        {"main state", "function run(path)\n" + body + "end"},
        {"coroutine", "function run(path)\n"
                      "  local co = coroutine.create(function()\n" + body + "  end)\n"
                      "  local ok, text = coroutine.resume(co)\n"
                      "  return text\n"
                      "end"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine(SCRIPT_ENGINE_LUA);
        const std::string path = ::testing::TempDir() + "hook-ticks-" + std::to_string(getpid());
        std::remove(path.c_str());
        struct Ticks {
            int calls = 0;
            std::string path;
        } ticks;
        ticks.path = path;
        ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(engine.engine, [](HSCRIPTENGINE, void *user) {
            auto *record = static_cast<Ticks *>(user);
            if (++record->calls == 3) fclose(fopen(record->path.c_str(), "w"));
        }, &ticks));
        engine.Define(c.source.c_str());
        TestString pathString(path.c_str());
        ASSERT_EQ(RC_SUCCESS, engine.Call("run", {String(pathString)}));
        std::remove(path.c_str());
        const std::vector<std::string> returned = engine.Returned();
        ASSERT_EQ(1u, returned.size());
        char type[32] = "";
        long long calls = 0, instructions = 0;
        ASSERT_EQ(3, sscanf(returned[0].c_str(), "t:%31s %lld %lld", type, &calls, &instructions)) << returned[0];
        printf("[ measured ] %s: %d callbacks, the script's hook called %lld times over %lld iterations\n", c.name,
               ticks.calls, calls, instructions);
        EXPECT_GE(ticks.calls, 3);
        EXPECT_STREQ("function", type);
        // At least one call per 100 instructions, a few iterations each.
        EXPECT_GE(calls * 100, instructions);
        ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(engine.engine, nullptr, nullptr));
    }
}

// A binary template's loop reaches the callback through its Python engine.
TEST(ScriptPeriodicCallback, ABinaryTemplatePassesItOn)
{
    TemplateEngine run({0x01});
    ASSERT_EQ(RC_SUCCESS, run.binary.Load("uchar a;\nlocal int i = 0;\nwhile (a)\n    i++;\n"));
    PeriodicRecord record;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(run.binary.engine, PeriodicStopAfter, &record));
    EXPECT_EQ(RC_CANCELED, ScriptEngineRunScript(run.binary.engine));
    EXPECT_EQ(record.stopAfter, record.calls);
}

// The periodic callback's thread wakes the interpreter through one thread
// state of its own: a state made and deleted each period takes the
// interpreter's list of states without the interpreter lock, and a copy a
// script forks at that moment waits for that list for ever. The states made
// over many periods are counted by the numbers the interpreter gives them.
TEST(ScriptPeriodicCallback, ThePeriodsMakeNoThreadStateEach)
{
    ScriptTestEnvironments();
    auto nextStateNumber = [] {
        PyGILState_STATE gil = PyGILState_Ensure();
        PyThreadState *probe = PyThreadState_New(PyInterpreterState_Main());
        const uint64_t number = PyThreadState_GetID(probe);
        PyThreadState_Clear(probe);
        PyThreadState_Delete(probe);
        PyGILState_Release(gil);
        return number;
    };
    Engine engine(SCRIPT_ENGINE_PYTHON);
    ASSERT_EQ(RC_SUCCESS, engine.Load("while True:\n    pass\n"));
    PeriodicRecord record;
    record.stopAfter = 10;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(engine.engine, PeriodicStopAfter, &record));
    const uint64_t before = nextStateNumber();
    EXPECT_EQ(RC_CANCELED, ScriptEngineRunScript(engine.engine));
    const uint64_t made = nextStateNumber() - before - 1;
    EXPECT_GE(record.calls, 10);
    // The ticker's own, made once for the interpreter.
    EXPECT_LE(made, 1u);
}

// A stop asked for while a fork runs the functions registered to run at it
// comes once the fork has returned: those functions (logging's holds its
// lock across the fork) run whole, and nothing is shown of them.
TEST(ScriptPeriodicCallback, AStopDuringAForkComesAfterIt)
{
    ScriptTestEnvironments();
    const std::string trail = ::testing::TempDir() + "fork-stop-trail-" + std::to_string(getpid());
    const std::string asked = ::testing::TempDir() + "fork-stop-asked-" + std::to_string(getpid());
    std::remove(trail.c_str());
    std::remove(asked.c_str());
    // Asks for the stop once the function before the fork runs, and says so.
    struct Asker {
        std::string trail, asked;
        bool done = false;
    } asker{trail, asked};
    Engine engine(SCRIPT_ENGINE_PYTHON);
    ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(engine.engine, [](HSCRIPTENGINE stopped, void *user) {
        auto *record = static_cast<Asker *>(user);
        if (!record->done && access(record->trail.c_str(), F_OK) == 0) {
            record->done = true;
            EXPECT_EQ(RC_SUCCESS, ScriptEngineRequestStop(stopped));
            fclose(fopen(record->asked.c_str(), "w"));
        } else if (record->done) {
            ScriptEngineRequestStop(stopped);
        }
    }, &asker));
    // The functions stay registered for the interpreter's life: armed for this run only.
    const std::string source =
        "import os, time\n"
        "armed = [True]\n"
        "def before():\n"
        "    if not armed: return\n"
        "    with open('" + trail + "', 'a') as f: f.write('before ')\n"
        "    start = time.monotonic()\n"
        "    while not os.path.exists('" + asked + "') and time.monotonic() - start < 30:\n"
        "        time.sleep(0.01)\n"
        "    time.sleep(0.2)\n"
        "    with open('" + trail + "', 'a') as f: f.write('done ')\n"
        "def parent():\n"
        "    if not armed: return\n"
        "    armed.clear()\n"
        "    with open('" + trail + "', 'a') as f: f.write('parent')\n"
        "os.register_at_fork(before=before, after_in_parent=parent)\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os._exit(0)\n"
        "os.waitpid(pid, 0)\n"
        "while True:\n"
        "    time.sleep(0.01)\n";
    ASSERT_EQ(RC_SUCCESS, engine.Load(source.c_str()));
    EXPECT_EQ(RC_CANCELED, ScriptEngineRunScript(engine.engine));
    std::string written;
    if (FILE *file = fopen(trail.c_str(), "r")) {
        char buffer[256] = "";
        written.assign(buffer, fread(buffer, 1, sizeof buffer, file));
        fclose(file);
    }
    EXPECT_EQ("before done parent", written);
    EXPECT_EQ(std::vector<std::string>{"Python script stopped"}, engine.log.Texts(3000));
    std::remove(trail.c_str());
    std::remove(asked.c_str());
}

// While a script spends many periods in one native call (a long key
// derivation, which no signal interrupts), the periods it missed do not pile
// up: after the call the callback comes once, and then once a period, not
// once for every period missed at once.
TEST(ScriptPeriodicCallback, PeriodsMissedInANativeCallBringOneCallback)
{
    ScriptTestEnvironments();
    Engine engine(SCRIPT_ENGINE_PYTHON);
    int calls = 0;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(
                              engine.engine, [](HSCRIPTENGINE, void *user) { ++*static_cast<int *>(user); }, &calls));
    ASSERT_EQ(RC_SUCCESS, engine.Load("import hashlib, time\n"
                                      "start = time.monotonic()\n"
                                      "hashlib.pbkdf2_hmac('sha256', b'key', b'salt', 2000000)\n"
                                      "native = time.monotonic() - start\n"
                                      "start = time.monotonic()\n"
                                      "while time.monotonic() - start < 0.3:\n"
                                      "    pass\n"));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RC_SUCCESS, ScriptEngineRunScript(engine.engine));
    const double runMs = MillisecondsSince(start);
    const int callsInRun = calls;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(engine.engine, nullptr, nullptr));
    engine.Define("def native_seconds():\n    return native\n");
    ASSERT_EQ(RC_SUCCESS, engine.Call("native_seconds"));
    const std::vector<std::string> returned = engine.Returned();
    ASSERT_EQ(1u, returned.size());
    ASSERT_EQ(0u, returned[0].rfind("f:", 0)) << returned[0];
    const double nativeMs = std::stod(returned[0].substr(2)) * 1000;
    printf("[ measured ] %d callbacks in a run of %.1f ms, %.0f ms of it in one native call\n", callsInRun, runMs,
           nativeMs);
    EXPECT_GT(nativeMs, 4 * SCRIPT_ENGINE_PERIODIC_MILLISECONDS);
    EXPECT_LE(callsInRun, static_cast<int>((runMs - nativeMs) / SCRIPT_ENGINE_PERIODIC_MILLISECONDS) + 3);
}

// A Python callback comes only on the thread that started the interpreter:
// an engine run elsewhere is not called back (and goes on to its end).
TEST(ScriptPeriodicCallback, PythonCallsBackOnlyOnTheInterpretersThread)
{
    ScriptTestEnvironments();
    PeriodicRecord record;
    std::thread other([&] {
        Engine engine(SCRIPT_ENGINE_PYTHON);
        ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(engine.engine, PeriodicStopAfter, &record));
        engine.Define("def f():\n    s = 0\n    for i in range(3000000):\n        s += 1\n    return s\n");
        ASSERT_EQ(RC_SUCCESS, engine.Call("f"));
    });
    other.join();
    EXPECT_EQ(0, record.calls);
}

// ---------------------------------------------------------------- threads

// Each thread runs its own engine in a loop; the interpreter lock makes them
// take turns and every line reaches the log of the engine that printed it.
TEST(ScriptThreads, EnginesOnTwoThreadsTakeTurns)
{
    ScriptTestEnvironments();
    const int calls = 300;
    auto worker = [&](int id, std::vector<std::string> *texts, int *failures) {
        Engine python(SCRIPT_ENGINE_PYTHON);
        python.Define("def f(a, b):\n    s = sum(range(200))\n    print('engine', a, b)\n    return a + b + s - s\n");
        for (int i = 0; i < calls; i++) {
            if (python.Call("f", {Signed(id), Signed(i)}) != RC_SUCCESS) (*failures)++;
            if (python.Returned() != std::vector<std::string>{"s:" + std::to_string(id + i)}) (*failures)++;
        }
        *texts = python.log.Texts(4000);
    };
    std::vector<std::string> mapping, gui;
    int mappingFailures = 0, guiFailures = 0;
    std::thread mappingThread(worker, 1000, &mapping, &mappingFailures);
    worker(2000, &gui, &guiFailures);
    mappingThread.join();
    EXPECT_EQ(0, mappingFailures);
    EXPECT_EQ(0, guiFailures);
    ASSERT_EQ(static_cast<size_t>(calls), mapping.size());
    ASSERT_EQ(static_cast<size_t>(calls), gui.size());
    EXPECT_EQ("Python: 'engine 1000 7'", mapping[7]);
    EXPECT_EQ("Python: 'engine 2000 7'", gui[7]);
}

// While one engine holds the interpreter on a thread, a second engine is
// made and used on the same thread (as a script's call into the API does),
// with another thread working meanwhile.
TEST(ScriptThreads, NestedEngineOnTheSameThread)
{
    ScriptTestEnvironments();
    std::atomic<bool> stop{false};
    int backgroundFailures = 0;
    std::thread background([&] {
        Engine python(SCRIPT_ENGINE_PYTHON);
        python.Define("def f(a, b):\n    return a + b\n");
        while (!stop)
            if (python.Call("f", {Signed(1), Signed(2)}) != RC_SUCCESS) backgroundFailures++;
    });
    for (int round = 0; round < 20; round++) {
        Engine outer(SCRIPT_ENGINE_PYTHON);
        outer.Define("def f():\n    print('outer')\n    return 1\n");
        ASSERT_EQ(RC_SUCCESS, ScriptEngineLock(outer.engine));
        {
            Engine inner(SCRIPT_ENGINE_PYTHON, SCRIPT_ENGINE_ENVIRONMENT_SCRIPT);
            inner.Define("def g(a, b):\n    print('inner')\n    return a * b\n");
            ASSERT_EQ(RC_SUCCESS, inner.Call("g", {Signed(3), Signed(4)}));
            EXPECT_EQ(std::vector<std::string>{"s:12"}, inner.Returned());
            ASSERT_EQ(RC_SUCCESS, outer.Call("f"));
            EXPECT_EQ(std::vector<std::string>{"Python: 'inner'"}, inner.log.Texts(4000));
        }
        ASSERT_EQ(RC_SUCCESS, ScriptEngineUnlock(outer.engine));
        EXPECT_EQ(std::vector<std::string>{"Python: 'outer'"}, outer.log.Texts(4000));
    }
    stop = true;
    background.join();
    EXPECT_EQ(0, backgroundFailures);
}

// Mapping scripts on two threads at once (the mapping thread's and the
// window's): each mapper's processed list is kept and released by the
// binding while the other thread does the same.
TEST(ScriptThreads, MappersOnTwoThreadsProcessAtOnce)
{
    ScriptTestEnvironments();
    const std::string grammar = std::string(BYTELOUPE_TEST_DATA) + "/grammars/lua-plain.grammar";
    const char source[] = "K = korvanith\n"
                          "function run(path, rounds)\n"
                          "  local grammar = K.Grammar(nil)\n"
                          "  grammar:readFromFile(path)\n"
                          "  local array = K.ByteArray()\n"
                          "  for i = 0, 2 do array:insertByte(i, i + 1) end\n"
                          "  local processed = 0\n"
                          "  for round = 1, rounds do\n"
                          "    local mappers = {}\n"
                          "    for i = 1, 8 do mappers[i] = K.StructureMapper(grammar, array, nil) end\n"
                          "    for _, mapper in ipairs(mappers) do\n"
                          "      if mapper:process() and mapper:process() then processed = processed + 1 end\n"
                          "    end\n"
                          "    mappers = nil\n"
                          "    collectgarbage()\n"
                          "  end\n"
                          "  return processed\n"
                          "end\n";
    const int rounds = 60;
    auto worker = [&](std::vector<std::string> *returned) {
        Engine lua(SCRIPT_ENGINE_LUA);
        lua.Define(source);
        TestString path(grammar.c_str());
        ASSERT_EQ(RC_SUCCESS, lua.Call("run", {String(path), Signed(rounds)}));
        *returned = lua.Returned();
    };
    std::vector<std::string> first, second;
    std::thread other(worker, &first);
    worker(&second);
    other.join();
    const std::vector<std::string> expected{"f:" + std::to_string(rounds * 8)};
    EXPECT_EQ(expected, first);
    EXPECT_EQ(expected, second);
}

// ---------------------------------------------------------------- stopping

// Runs work on a thread of its own and asks the engine to stop until the
// work returns; a request before the work starts is forgotten, so asking
// again is what a cancel button does too. Asking ends after StopBoundMs
// (the work is still waited for); *stopMs gets the time from the first
// request to the work's end.
RC StopFromAnotherThread(HSCRIPTENGINE engine, const std::function<RC()> &work, double *stopMs = nullptr)
{
    std::atomic<bool> done{false};
    RC rc = RC_SUCCESS;
    std::thread runner([&] {
        rc = work();
        done = true;
    });
    const auto start = std::chrono::steady_clock::now();
    while (!done && MillisecondsSince(start) < StopBoundMs) {
        EXPECT_EQ(RC_SUCCESS, ScriptEngineRequestStop(engine));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(done) << "not stopped within the bound";
    runner.join();
    if (stopMs) *stopMs = MillisecondsSince(start);
    return rc;
}

TEST(ScriptStop, EndlessScriptsStopFromAnotherThreadAndTheEngineStaysUsable)
{
    ScriptTestEnvironments();
    for (const EndlessScript &c : EndlessScripts) {
        SCOPED_TRACE(c.name);
        // A request from another thread needs a reference to the engine,
        // which its release has given up.
        if (c.inRelease || (c.mainThreadOnly && !c.stopsOnAnyThread)) continue;
        const std::string locale = setlocale(LC_ALL, nullptr);
        Engine engine(c.kind);
        if (c.function) {
            engine.Define(c.source);
        } else {
            ASSERT_EQ(RC_SUCCESS, engine.Load(c.source));
        }
        const int childrenBefore = LiveChildCount();
        double stopMs = 0;
        RC rc = StopFromAnotherThread(
            engine.engine, [&] { return c.function ? engine.Call(c.function) : ScriptEngineRunScript(engine.engine); },
            &stopMs);
        printf("[ measured ] %s: stopped %.1f ms after the first request\n", c.name, stopMs);
        EXPECT_EQ(RC_CANCELED, rc);
        EXPECT_EQ(locale, setlocale(LC_ALL, nullptr));
        const std::string expected = std::string(c.kind == SCRIPT_ENGINE_LUA ? "Lua" : "Python") + " script stopped";
        EXPECT_EQ(std::vector<std::string>{expected}, engine.log.Texts(3000));
        EXPECT_TRUE(engine.log.Texts(2000).empty()) << ::testing::PrintToString(engine.log.Texts(2000));
        if (!c.leavesChild) ExpectChildCountBackTo(childrenBefore);
        if (c.kind == SCRIPT_ENGINE_PYTHON) ExpectPythonRunsAsBefore();
        if (c.kind == SCRIPT_ENGINE_LUA) {
            engine.Define("function f(a, b) local s = 0 for i = 1, 100000 do s = s + 1 end return a + b + s end");
            ASSERT_EQ(RC_SUCCESS, engine.Call("f", {Signed(2), Signed(3)}));
            EXPECT_EQ(std::vector<std::string>{"f:100005"}, engine.Returned());
        } else {
            engine.Define("def f(a, b):\n    return a + b + sum(1 for i in range(100000))\n");
            ASSERT_EQ(RC_SUCCESS, engine.Call("f", {Signed(2), Signed(3)}));
            EXPECT_EQ(std::vector<std::string>{"s:100005"}, engine.Returned());
        }
    }
}

// A stop asked for while the script is in a call that forks before the
// stop reaches its next bytecode ends that copy too: the request found no
// copy to end, and the run's release no longer knows of the stop. The
// script waits, in one call that runs no bytecode, until a file the test
// makes once it has asked exists, and forks in the same call; the stop is
// asked for once only, before that fork.
TEST(ScriptStop, ACopyForkedAfterTheStopWasAskedEndsWithTheScript)
{
    ScriptTestEnvironments();
    const std::string base = testing::TempDir() + "fork-after-stop-" + std::to_string(getpid());
    const std::string go = base + ".go", sign = base + ".sign";
    std::remove(go.c_str());
    std::remove(sign.c_str());
    Engine engine(SCRIPT_ENGINE_PYTHON);
    // The copy sleeps in that call too (no bytecode of its own, which the
    // stop would end), the program goes on to the stop.
    const std::string source =
        "import collections, itertools, operator, os, time\n"
        "open('" + sign + "', 'w').close()\n"
        "waits = map(os.access, itertools.repeat('" + go + "'), itertools.repeat(os.F_OK))\n"
        "pids = itertools.starmap(os.fork, [()])\n"
        "sleeps = map(time.sleep, map(operator.mul, itertools.repeat(1000), map(operator.not_, pids)))\n"
        "collections.deque(itertools.chain(itertools.takewhile(operator.not_, waits), sleeps), 0)\n"
        "while True:\n"
        "    pass\n";
    ASSERT_EQ(RC_SUCCESS, engine.Load(source.c_str()));
    const int childrenBefore = LiveChildCount();
    std::atomic<bool> done{false};
    RC rc = RC_SUCCESS;
    std::thread runner([&] {
        rc = ScriptEngineRunScript(engine.engine);
        done = true;
    });
    // One request, before the fork: a later one would find the copy.
    EXPECT_TRUE(FileAppears(sign)) << "the script did not start";
    EXPECT_EQ(RC_SUCCESS, ScriptEngineRequestStop(engine.engine));
    fclose(fopen(go.c_str(), "w"));
    const auto start = std::chrono::steady_clock::now();
    while (!done && MillisecondsSince(start) < StopBoundMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(done) << "not stopped within the bound";
    runner.join();
    EXPECT_EQ(RC_CANCELED, rc);
    ExpectChildCountBackTo(childrenBefore);
    std::remove(go.c_str());
    std::remove(sign.c_str());
}

// Off the interpreter's main thread time.sleep is one a stop can end; unasked,
// it sleeps its whole length and refuses what the interpreter's refuses.
TEST(ScriptStop, ASleepOffTheMainThreadLastsItsLengthAndKeepsItsErrors)
{
    ScriptTestEnvironments();
    std::thread other([] {
        Engine engine(SCRIPT_ENGINE_PYTHON);
        engine.Define("import time\n"
                      "def f():\n"
                      "    found = []\n"
                      "    for length in (0.2, 1, 0):\n"
                      "        begun = time.monotonic()\n"
                      "        time.sleep(length)\n"
                      "        found.append(time.monotonic() - begun >= length)\n"
                      "    for wrong in (-1, float('nan'), '1', None, 10 ** 30):\n"
                      "        try:\n"
                      "            time.sleep(wrong)\n"
                      "            found.append('slept')\n"
                      "        except (ValueError, TypeError, OverflowError) as error:\n"
                      "            found.append(type(error).__name__)\n"
                      "    return ' '.join(str(item) for item in found)\n");
        ASSERT_EQ(RC_SUCCESS, engine.Call("f"));
        EXPECT_EQ(std::vector<std::string>{"t:True True True ValueError ValueError TypeError TypeError OverflowError"},
                  engine.Returned());
    });
    other.join();
}

// One request, as a mapping's cancel makes, stops a coroutine that takes
// its hook away again and again, whenever the request comes.
TEST(ScriptStop, OneRequestStopsACoroutineThatTakesItsHookAwayInALoop)
{
    ScriptTestEnvironments();
    const std::string path = ::testing::TempDir() + "hook-away-" + std::to_string(getpid());
    Engine engine(SCRIPT_ENGINE_LUA);
    engine.Define("function spin(path)\n"
                  "  local co = coroutine.create(function() while true do debug.sethook() end end)\n"
                  "  io.open(path, 'w'):close()\n"
                  "  while true do coroutine.resume(co) end\n"
                  "end");
    TestString pathString(path.c_str());
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        std::remove(path.c_str());
        std::atomic<bool> done{false};
        RC rc = RC_SUCCESS;
        std::thread runner([&] {
            rc = engine.Call("spin", {String(pathString)});
            done = true;
        });
        // Asked once the run is in its loop (a request before the run begins is forgotten).
        FileAppears(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineRequestStop(engine.engine));
        const auto asked = std::chrono::steady_clock::now();
        while (!done && MillisecondsSince(asked) < StopBoundMs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!done) {
            ADD_FAILURE() << "not stopped within the bound";
            // Ends the run, so that the test can go on.
            while (!done) {
                ScriptEngineRequestStop(engine.engine);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        runner.join();
        EXPECT_EQ(RC_CANCELED, rc);
    }
    std::remove(path.c_str());
}

// The caller's cancel state, set before a run or call begins (a request of
// its own would be forgotten then), stops the run as it starts; cleared, the
// engine runs as usual.
TEST(ScriptStop, TheCallersStopFlagStopsARunThatBeginsAfterIt)
{
    ScriptTestEnvironments();
    struct Case {
        SCRIPT_ENGINE_TYPE kind;
        const char *source;
        const char *expected;
    };
    const Case cases[] = {
        {SCRIPT_ENGINE_LUA, "function spin() while true do end end", "Lua script stopped"},
        {SCRIPT_ENGINE_PYTHON, "def spin():\n    while True:\n        pass\n", "Python script stopped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        Engine engine(c.kind);
        engine.Define(c.source);
        bool cancel = true;
        ASSERT_EQ(RC_SUCCESS, ScriptEngineSetStopFlag(engine.engine, &cancel));
        EXPECT_EQ(RC_CANCELED, engine.Call("spin"));
        EXPECT_EQ(std::vector<std::string>{c.expected}, engine.log.Texts(3000));
        cancel = false;
        if (c.kind == SCRIPT_ENGINE_LUA)
            engine.Define("function f(a, b) return a + b end");
        else
            engine.Define("def f(a, b):\n    return a + b\n");
        ASSERT_EQ(RC_SUCCESS, engine.Call("f", {Signed(2), Signed(3)}));
        EXPECT_EQ(1u, engine.Returned().size());
        ASSERT_EQ(RC_SUCCESS, ScriptEngineSetStopFlag(engine.engine, nullptr));
    }
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptEngineSetStopFlag(nullptr, nullptr));
}

// A request while nothing runs is forgotten when the next call starts.
TEST(ScriptStop, RequestWithNothingRunningDoesNoHarm)
{
    ScriptTestEnvironments();
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptEngineRequestStop(nullptr));
    Engine lua(SCRIPT_ENGINE_LUA), python(SCRIPT_ENGINE_PYTHON), binary(SCRIPT_ENGINE_BINARY_TEMPLATE);
    EXPECT_EQ(RC_SUCCESS, ScriptEngineRequestStop(binary.engine));
    lua.Define("function f(a, b) local s = 0 for i = 1, 100000 do s = s + 1 end return a + b end");
    python.Define("def f(a, b):\n    for i in range(100000):\n        pass\n    return a + b\n");
    for (Engine *engine : {&lua, &python}) {
        EXPECT_EQ(RC_SUCCESS, ScriptEngineRequestStop(engine->engine));
        EXPECT_EQ(RC_SUCCESS, engine->Call("f", {Signed(2), Signed(3)}));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineRunScript(engine->engine));
        EXPECT_TRUE(engine->log.Texts(3000).empty());
    }
}

// A script stopped while it imports a module (the stop comes in the
// module's own code, in the middle of the import) leaves the import
// machinery as it was: the module is not left half made in sys.modules,
// and no import lock stays held. The next script imports the module afresh,
// and its threads import too.
TEST(ScriptStop, AModuleWhoseImportAStopEndedIsImportedAfreshByTheNextScript)
{
    ScriptTestEnvironments();
    const std::string folder = ::testing::TempDir() + "stopped-import-" + std::to_string(getpid());
    const std::string hold = folder + "/hold";
    // A module of its own for each repeat of the test in one process.
    static int repeat = 0;
    const std::string name = "halfway" + std::to_string(repeat++);
    std::filesystem::create_directories(folder);
    {
        FILE *module = fopen((folder + "/" + name + ".py").c_str(), "w");
        ASSERT_NE(nullptr, module);
        fputs(("import os, time\n"
              "while os.path.exists(" + ::testing::PrintToString(hold) + "):\n"
              "    time.sleep(0.001)\n"
              "VALUE = 42\n").c_str(), module);
        fclose(module);
    }
    const std::string path = "import sys\nsys.path.insert(0, " + ::testing::PrintToString(folder) + ")\n";
    fclose(fopen(hold.c_str(), "w"));
    {
        Engine stopped(SCRIPT_ENGINE_PYTHON);
        PeriodicRecord record;
        ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(stopped.engine, PeriodicStopAfter, &record));
        ASSERT_EQ(RC_SUCCESS, stopped.Load((path + "import " + name + "\n").c_str()));
        EXPECT_EQ(RC_CANCELED, ScriptEngineRunScript(stopped.engine));
        EXPECT_EQ(std::vector<std::string>{"Python script stopped"}, stopped.log.Texts(3000));
        EXPECT_EQ(std::vector<std::string>{}, stopped.log.Texts(2000));
    }
    std::remove(hold.c_str());
    // Bounded by a callback that stops it: a held import lock would hang it.
    Engine next(SCRIPT_ENGINE_PYTHON);
    int calls = 0;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(next.engine, StopAfter200Periods, &calls));
    next.Define((path + "import threading\n"
                        "def load():\n"
                        "    try:\n"
                        "        import byteloupe_absent_module\n"
                        "    except ImportError:\n"
                        "        pass\n"
                        "def value():\n"
                        "    t = threading.Thread(target=load)\n"
                        "    t.start()\n"
                        "    t.join()\n"
                        "    import " + name + "\n"
                        "    return " + name + ".VALUE\n").c_str());
    ASSERT_EQ(RC_SUCCESS, next.Call("value"));
    EXPECT_EQ(std::vector<std::string>{"s:42"}, next.Returned());
    EXPECT_TRUE(next.log.messages.empty()) << ::testing::PrintToString(next.log.Texts(2000));
    std::filesystem::remove_all(folder);
}

// Engine A loops on one thread, engine B counts on another; only A stops.
TEST(ScriptStop, StoppingOneEngineLeavesAnotherThreadsEngineRunning)
{
    ScriptTestEnvironments();
    struct Case {
        SCRIPT_ENGINE_TYPE kind;
        const char *spin;
        const char *count;
        std::string expected;
    };
    const Case cases[] = {
        {SCRIPT_ENGINE_LUA, "function f() while true do end end",
         "function f() local s = 0 for i = 1, 20000000 do s = s + 1 end return s end", "f:2e+07"},
        {SCRIPT_ENGINE_PYTHON, "def f():\n    while True:\n        pass\n",
         "def f():\n    s = 0\n    for i in range(1000000):\n        s += 1\n    return s\n", "s:1000000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        Engine spinning(c.kind), counting(c.kind);
        spinning.Define(c.spin);
        counting.Define(c.count);
        RC counted = RC_SUCCESS;
        std::thread counter([&] { counted = counting.Call("f"); });
        EXPECT_EQ(RC_CANCELED, StopFromAnotherThread(spinning.engine, [&] { return spinning.Call("f"); }));
        counter.join();
        EXPECT_EQ(RC_SUCCESS, counted);
        EXPECT_EQ(std::vector<std::string>{c.expected}, counting.Returned());
        EXPECT_TRUE(counting.log.messages.empty());
    }
}

struct LockWaitRecord {
    std::atomic<bool> stop{false};
    int calls = 0;
    bool otherThread = false;
    std::thread::id thread = std::this_thread::get_id();
};

static void LockWaitCallback(HSCRIPTENGINE engine, void *user)
{
    auto *record = static_cast<LockWaitRecord *>(user);
    if (std::this_thread::get_id() != record->thread) record->otherThread = true;
    record->calls++;
    if (record->stop) {
        EXPECT_EQ(RC_SUCCESS, ScriptEngineRequestStop(engine));
    }
}

// A watched engine made while another thread's script holds Python (a
// mapping's script element that loops or waits) waits with its periodic
// callback instead of blocking, and a stop ends the wait with nothing made
// or held, and stops the script that holds Python too: otherwise every
// later Python script would wait for it. A watched engine is then made and
// runs at once, and after its release other threads' engines get Python
// again.
TEST(ScriptStop, AWatchedEngineWaitsForPythonWithItsCallbackAndStopsWhileWaiting)
{
    ScriptTestEnvironments();
    const std::string path =
        (std::filesystem::temp_directory_path() / ("koscript-holder-" + std::to_string(getpid()))).string();
    struct Case {
        SCRIPT_ENGINE_TYPE kind;  // of the engine that waits
        const char *hold;         // what the holder does once it holds Python
    };
    const Case cases[] = {
        {SCRIPT_ENGINE_PYTHON, "    while True:\n        pass\n"},
        {SCRIPT_ENGINE_BINARY_TEMPLATE, "    time.sleep(1e9)\n"},
    };
    CaptureLog log;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hold);
        std::remove(path.c_str());
        Engine holder(SCRIPT_ENGINE_PYTHON);
        holder.Define((std::string("import time\ndef hold(path):\n    open(path, 'w').close()\n") + c.hold).c_str());
        TestString pathString(path.c_str());
        std::atomic<bool> held{false};
        RC heldRc = RC_SUCCESS;
        std::thread holding([&] {
            heldRc = holder.Call("hold", {String(pathString)});
            held = true;
        });
        ASSERT_TRUE(FileAppears(path)) << "the holder never ran";
        LockWaitRecord record;
        HSCRIPTENGINE engine = nullptr;
        std::atomic<bool> created{false};
        // The stop comes from elsewhere once the callback has come a few times.
        std::thread stopper([&] {
            const auto asked = std::chrono::steady_clock::now();
            while (!created && MillisecondsSince(asked) < StopBoundMs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                record.stop = true;
            }
        });
        RC rc = ScriptEngineCreateWatched(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, c.kind, log.source, nullptr,
                                          LockWaitCallback, &record);
        created = true;
        stopper.join();
        EXPECT_EQ(RC_CANCELED, rc);
        EXPECT_EQ(nullptr, engine);
        EXPECT_GE(record.calls, 1);
        EXPECT_FALSE(record.otherThread);
        const auto stopped = std::chrono::steady_clock::now();
        while (!held && MillisecondsSince(stopped) < StopBoundMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(held) << "the holder was not stopped";
        if (!held) ScriptEngineRequestStop(holder.engine);
        holding.join();
        EXPECT_EQ(RC_CANCELED, heldRc);
        EXPECT_EQ(std::vector<std::string>{"Python script stopped"}, holder.log.Texts(3000));
    }
    EXPECT_EQ(std::vector<std::string>(2, "Python script stopped"), log.Texts(3000));
    std::remove(path.c_str());

    LockWaitRecord record;
    HSCRIPTENGINE engine = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineCreateWatched(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_PYTHON,
                                                    log.source, nullptr, LockWaitCallback, &record));
    HSCRIPT script = MakeScript(SCRIPT_ENGINE_PYTHON, SCRIPT_TYPE_GENERIC, "def f():\n    return 6 * 7\n");
    EXPECT_EQ(RC_SUCCESS, ScriptEngineLoadScript(engine, script));
    EXPECT_EQ(RC_SUCCESS, ScriptEngineRunScript(engine));
    TestString name("f");
    EXPECT_EQ(RC_SUCCESS, ScriptEngineCallFunction(engine, name, nullptr));
    SCRIPT_RETURN_VALUE_ARRAY *values = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineQueryReturnValues(engine, &values));
    ASSERT_TRUE(values && values->count == 1);
    EXPECT_EQ("s:42", Engine::Describe(static_cast<HVALUE *>(values->data)[0]));
    EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(engine));
    ScriptDestroy(script);

    // Nothing is left locked: another thread's engine runs.
    RC otherRc = RC_CANCELED;
    std::thread other([&] {
        Engine after(SCRIPT_ENGINE_PYTHON);
        after.Define("def g():\n    return 1\n");
        otherRc = after.Call("g");
    });
    other.join();
    EXPECT_EQ(RC_SUCCESS, otherRc);
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptEngineCreateWatched(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING,
                                                              SCRIPT_ENGINE_PYTHON, log.source, nullptr, nullptr,
                                                              nullptr));
}

// A script's thread that waits in code the stop spares (threading's join, of
// a thread in a native wait the stop does not end) while it holds logging's
// lock is left behind by its script's release; once the wait ends it leaves
// that code, is stopped and releases the lock, so that the next script logs.
TEST(ScriptStop, AThreadLeftBehindInCodeTheStopSparesEndsOnceItLeavesIt)
{
    ScriptTestEnvironments();
    Engine next(SCRIPT_ENGINE_PYTHON);
    int calls = 0;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(next.engine, StopAfter200Periods, &calls));
    // The ticker's thread starts with the first watched run and stays.
    next.Define("x = 1\n");
    const int threadsBefore = ProcessThreadCount();
    {
        Engine holder(SCRIPT_ENGINE_PYTHON);
        holder.Define("import _thread, logging, sys, threading\n"
                      "native = _thread.allocate_lock()\n"
                      "native.acquire()\n"
                      "sys.byteloupe_test_lock = native\n"
                      "waiter = threading.Thread(target=native.acquire, daemon=True)\n"
                      "waiter.start()\n"
                      "def hold():\n"
                      "    with logging._lock:\n"
                      "        waiter.join()\n"
                      "        while True:\n"
                      "            pass\n"
                      "threading.Thread(target=hold, daemon=True).start()\n"
                      "while logging._lock.acquire(blocking=False):\n"
                      "    logging._lock.release()\n");
        // Its release (no periodic callback: it stops the threads at once)
        // leaves the waiting thread behind.
        EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(holder.engine));
        holder.engine = nullptr;
        EXPECT_EQ(std::vector<std::string>{"Python script stopped"}, holder.log.Texts(3000));
    }
    EXPECT_GT(ProcessThreadCount(), threadsBefore);
    next.Define("import logging, sys\n"
                "sys.byteloupe_test_lock.release()\n"
                "del sys.byteloupe_test_lock\n"
                "logging.getLogger('byteloupe.test').warning('logged')\n");
    EXPECT_EQ(std::vector<std::string>{"Python: 'logged'"}, next.log.Texts(2000));
    EXPECT_TRUE(next.log.Texts(3000).empty());
    ExpectThreadCountBackTo(threadsBefore);
}

// A script that ends leaves a thread marked daemon that holds logging's
// lock: its release, watched, does not wait for the thread, as a program's
// end does not, but ends it without a stop to report, and the next script
// logs.
TEST(ScriptStop, AFinishedScriptsDaemonThreadsEndWithItsReleaseUnwaited)
{
    ScriptTestEnvironments();
    {
        Engine warm(SCRIPT_ENGINE_PYTHON);
        int calls = 0;
        ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(warm.engine, StopAfter200Periods, &calls));
        warm.Define("x = 1\n");
    }
    const int threadsBefore = ProcessThreadCount();
    {
        Engine holder(SCRIPT_ENGINE_PYTHON);
        int calls = 0;
        ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(holder.engine, StopAfter200Periods, &calls));
        holder.Define("import logging, threading, time\n"
                      "def spin():\n    while True:\n        time.sleep(0.05)\n"
                      "def hold():\n    with logging._lock:\n        spin()\n"
                      "threading.Thread(target=hold, daemon=True).start()\n"
                      "while logging._lock.acquire(blocking=False):\n    logging._lock.release()\n");
        EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(holder.engine));
        holder.engine = nullptr;
        // Had the release waited, the callback would have stopped it.
        EXPECT_TRUE(holder.log.Texts(3000).empty()) << ::testing::PrintToString(holder.log.Texts(3000));
        EXPECT_TRUE(holder.log.Texts(2000).empty()) << ::testing::PrintToString(holder.log.Texts(2000));
    }
    ExpectPythonRunsAsBefore();
    ExpectThreadCountBackTo(threadsBefore);
}

// The number of threads a fresh Python script sees (threading.active_count).
int ActiveCountSeenByAScript()
{
    Engine probe(SCRIPT_ENGINE_PYTHON);
    int calls = 0;
    EXPECT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(probe.engine, StopAfter200Periods, &calls));
    probe.Define("import threading\ndef count():\n    return threading.active_count()\n");
    EXPECT_EQ(RC_SUCCESS, probe.Call("count"));
    const std::vector<std::string> returned = probe.Returned();
    return returned.size() == 1 && returned[0].rfind("s:", 0) == 0 ? std::stoi(returned[0].substr(2)) : -1;
}

// A window-like callback that stops the engine once the test lets it, at
// its next period: during the release, not during the short run.
struct StopWhenAllowed {
    std::atomic<bool> allowed{false};
    int calls = 0;
};

static void StopOnceAllowed(HSCRIPTENGINE engine, void *user)
{
    auto *record = static_cast<StopWhenAllowed *>(user);
    record->calls++;
    if (record->allowed) ScriptEngineRequestStop(engine);
}

// A script that returns at once leaves a thread whose target is the
// library's own sleep (no Python code of the script's runs in the thread):
// a daemon thread is stopped by the script's end without a stop to report,
// a thread not marked daemon is waited for until the stop box's stop, which
// ends its sleep. Either way the thread ends, and a later script counts the
// threads it counted before.
TEST(ScriptStop, AThreadSleepingInTheLibrarysSleepEndsWithItsScript)
{
    ScriptTestEnvironments();
    const int activeBefore = ActiveCountSeenByAScript();
    struct Case {
        const char *name;
        const char *daemon;
        std::vector<std::string> stopped;
    };
    const Case cases[] = {
        {"daemon thread", "True", {}},
        {"thread not marked daemon", "False", {"Python script stopped"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int threadsBefore = ProcessThreadCount();
        Engine engine(SCRIPT_ENGINE_PYTHON);
        // Nothing stops a daemon thread but the end itself (the callback
        // would, had the end waited for it 200 periods).
        StopWhenAllowed record;
        int periods = 0;
        if (c.stopped.empty()) {
            ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(engine.engine, StopAfter200Periods, &periods));
        } else {
            ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(engine.engine, StopOnceAllowed, &record));
        }
        engine.Define((std::string("import threading, time\n"
                                   "threading.Thread(target=time.sleep, args=(1e9,), daemon=") +
                       c.daemon + ").start()\n")
                          .c_str());
        record.allowed = true;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(engine.engine));
        engine.engine = nullptr;
        printf("[ measured ] %s: the release took %.1f ms\n", c.name, MillisecondsSince(start));
        EXPECT_EQ(c.stopped, engine.log.Texts(3000));
        EXPECT_TRUE(engine.log.Texts(2000).empty()) << ::testing::PrintToString(engine.log.Texts(2000));
        ExpectThreadCountBackTo(threadsBefore);
        EXPECT_EQ(activeBefore, ActiveCountSeenByAScript());
    }
}

// A thread in a wait the stop does not end is left behind by its script's
// release: later scripts do not count it, nothing of it holds Python, and
// once its wait ends it ends quietly.
TEST(ScriptStop, AThreadLeftBehindIsNotSeenByLaterScriptsAndEndsQuietly)
{
    ScriptTestEnvironments();
    const int activeBefore = ActiveCountSeenByAScript();
    const int threadsBefore = ProcessThreadCount();
    {
        Engine holder(SCRIPT_ENGINE_PYTHON);
        StopWhenAllowed record;
        ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(holder.engine, StopOnceAllowed, &record));
        holder.Define("import sys, threading\n"
                      "event = threading.Event()\n"
                      "sys.byteloupe_test_event = event\n"
                      "threading.Thread(target=event.wait).start()\n");
        record.allowed = true;
        EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(holder.engine));
        holder.engine = nullptr;
        EXPECT_EQ(std::vector<std::string>{"Python script stopped"}, holder.log.Texts(3000));
    }
    EXPECT_EQ(activeBefore, ActiveCountSeenByAScript());
    Engine next(SCRIPT_ENGINE_PYTHON);
    int calls = 0;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineSetPeriodicCallback(next.engine, StopAfter200Periods, &calls));
    next.Define("import sys\n"
                "if hasattr(sys, 'byteloupe_test_event'):\n"
                "    sys.byteloupe_test_event.set()\n"
                "    del sys.byteloupe_test_event\n");
    ExpectThreadCountBackTo(threadsBefore);
    EXPECT_TRUE(next.log.Texts(2000).empty()) << ::testing::PrintToString(next.log.Texts(2000));
    EXPECT_EQ(activeBefore, ActiveCountSeenByAScript());
}

// A script on a thread Python did not start (a mapping's) that asks
// threading for its thread, directly or by starting one, gets an entry for
// it that threading never removes. Once the script is released, later
// scripts count the threads they counted before, and one on a new thread
// (which may reuse the number) gets an entry of its own.
TEST(ScriptThreads, AForeignThreadsEntryGoesWithItsScript)
{
    ScriptTestEnvironments();
    const int activeBefore = ActiveCountSeenByAScript();
    struct Case {
        const char *name;
        const char *source;
    };
    const Case cases[] = {
        {"asks for its thread", "import threading\nthreading.current_thread()\n"},
        {"starts a thread and joins it", "import threading\nt = threading.Thread(target=int)\nt.start()\nt.join()\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> seen;
        std::thread mapping([&] {
            Engine engine(SCRIPT_ENGINE_PYTHON);
            engine.Define((std::string(c.source) + "import sys\nsys.byteloupe_test_thread = threading.current_thread()\n")
                              .c_str());
            seen = engine.log.Texts(4000);
        });
        mapping.join();
        EXPECT_TRUE(seen.empty()) << ::testing::PrintToString(seen);
        EXPECT_EQ(activeBefore, ActiveCountSeenByAScript());
        std::thread next([&] {
            Engine engine(SCRIPT_ENGINE_PYTHON);
            engine.Define("import sys, threading\n"
                          "def same():\n    return threading.current_thread() is sys.byteloupe_test_thread\n");
            EXPECT_EQ(RC_SUCCESS, engine.Call("same"));
            EXPECT_EQ(std::vector<std::string>{"b:false"}, engine.Returned());
            engine.Define("import sys\ndel sys.byteloupe_test_thread\n");
        });
        next.join();
        EXPECT_EQ(activeBefore, ActiveCountSeenByAScript());
    }
}

// The end of Python (the program's quit) does not wait for a script's thread
// left behind in a native call that never returns, holding logging's lock,
// which Python's own end would wait for: the environments' release returns
// and the process ends normally. In a process of its own, as it leaves
// Python as it is; an alarm ends it should the release hang.
TEST(ScriptStopDeathTest, TheEndOfPythonDoesNotWaitForAThreadLeftBehindHoldingALock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(120);
            ScriptTestEnvironments();
            Engine *holder = new Engine(SCRIPT_ENGINE_PYTHON);
            holder->Define("import logging, os, threading\n"
                           "logging.getLogger('byteloupe.test').warning('before')\n"
                           "r, w = os.pipe()\n"
                           "def hold():\n"
                           "    with logging._lock:\n"
                           "        os.read(r, 1)\n"
                           "threading.Thread(target=hold, daemon=True).start()\n"
                           "while logging._lock.acquire(blocking=False):\n"
                           "    logging._lock.release()\n");
            delete holder;
            // Last made first, as the program does.
            for (int i = 2; i >= 0; i--)
                if (ScriptEngineModuleDestroy(scriptTestModules[i]) != RC_SUCCESS) std::exit(2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}


// The real-time signals that have a handler (the environments put their wake
// on one of them).
std::vector<int> HandledRealTimeSignals()
{
    std::vector<int> handled;
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; signalNumber++) {
        struct sigaction action = {};
        if (sigaction(signalNumber, nullptr, &action) == 0 &&
            ((action.sa_flags & SA_SIGINFO) || (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN)))
            handled.push_back(signalNumber);
    }
    return handled;
}

// Ends a death test's child with the reason on its standard error.
[[noreturn]] void ChildFails(const std::string &why)
{
    fprintf(stderr, "%s\n", why.c_str());
    fflush(stderr);
    std::_Exit(3);
}

// A run on a thread of its own, stopped once its script has written the
// marker; the thread does before and after around the run, and is joined
// with the object. A run not stopped within the bound fails the child.
class StoppedRun {
public:
    StoppedRun(HSCRIPTENGINE engine, const std::string &marker, const std::function<void()> &before,
               const std::function<void()> &after)
        : thread([this, engine, before, after] {
              before();
              rc = ScriptEngineRunScript(engine);
              done = true;
              after();
          })
    {
        if (!FileAppears(marker)) ChildFails("the script did not start");
        std::remove(marker.c_str());
        if (ScriptEngineRequestStop(engine) != RC_SUCCESS) ChildFails("the stop was refused");
        const auto start = std::chrono::steady_clock::now();
        while (!done && MillisecondsSince(start) < StopBoundMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!done) ChildFails("the script was not stopped within the bound");
    }
    ~StoppedRun() { thread.join(); }
    StoppedRun(const StoppedRun &) = delete;
    StoppedRun &operator=(const StoppedRun &) = delete;

    RC rc = RC_SUCCESS;
    std::atomic<bool> done{false};

private:
    std::thread thread;
};

// The child of the test below: exits with 0 when the process has lived on.
void PendingWakeChild(bool letInAfterTheRestart)
{
    alarm(120);
    ScriptTestEnvironments();
    const std::vector<int> wake = HandledRealTimeSignals();
    if (wake.size() != 1) ChildFails("not one real-time signal handled: " + std::to_string(wake.size()));
    const std::string marker = testing::TempDir() + "pending-wake-" + std::to_string(getpid());
    std::remove(marker.c_str());
    sigset_t realTime;
    sigemptyset(&realTime);
    for (int signalNumber = SIGRTMIN; signalNumber <= SIGRTMAX; signalNumber++)
        sigaddset(&realTime, signalNumber);
    std::atomic<bool> wakePending{false}, letIn{false}, letInDone{false};
    Engine *spinner = new Engine(SCRIPT_ENGINE_PYTHON);
    if (spinner->Load(("open('" + marker + "', 'w').close()\nwhile True:\n    pass\n").c_str()) !=
        RC_SUCCESS)
        ChildFails("the script did not load");
    // The stopped thread lives on past the end, the wake pending.
    auto *blocked = new StoppedRun(
        spinner->engine, marker, [&] { pthread_sigmask(SIG_BLOCK, &realTime, nullptr); },
        [&] {
            sigset_t pending;
            sigemptyset(&pending);
            wakePending = sigpending(&pending) == 0 && sigismember(&pending, wake[0]) == 1;
            while (!letIn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            pthread_sigmask(SIG_UNBLOCK, &realTime, nullptr);
            letInDone = true;
        });
    if (blocked->rc != RC_CANCELED) ChildFails("the run was not stopped");
    delete spinner;
    for (int i = 2; i >= 0; i--)
        if (ScriptEngineModuleDestroy(scriptTestModules[i]) != RC_SUCCESS) ChildFails("an end failed");
    const auto letInAndWait = [&] {
        letIn = true;
        delete blocked;
        if (!wakePending) ChildFails("no wake was pending on the stopped thread");
        if (!letInDone) ChildFails("the wake was not let in");
    };
    if (!letInAfterTheRestart) letInAndWait();
    HSCRIPTENGINE_MODULE python = nullptr;
    if (ScriptEngineModuleCreate(&python, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_PYTHON, nullptr,
                                 nullptr) != RC_SUCCESS)
        ChildFails("Python did not start again");
    if (letInAfterTheRestart) letInAndWait();
    if (HandledRealTimeSignals() != wake) ChildFails("Python started again took another signal");
    Engine *sleeper = new Engine(SCRIPT_ENGINE_PYTHON);
    if (sleeper->Load(("import time\nopen('" + marker + "', 'w').close()\ntime.sleep(1000)\n").c_str()) !=
        RC_SUCCESS)
        ChildFails("the sleep did not load");
    {
        StoppedRun sleeping(sleeper->engine, marker, [] {}, [] {});
        if (sleeping.rc != RC_CANCELED) ChildFails("the sleep was not stopped");
    }
    delete sleeper;
    if (ScriptEngineModuleDestroy(python) != RC_SUCCESS) ChildFails("the second end failed");
    std::exit(0);
}

// A wake that a stop sent to a script's thread is still pending when Python
// ends, as on a loaded machine a wake sent to a thread that has not run since
// is: it comes after the end, and ends nothing. Python started again takes
// the same signal, and its stops still wake a thread that sleeps. The thread
// that runs the script blocks the real-time signals, so that the wake waits
// for it; it lets them in once the environments have ended, or once Python
// runs again.
TEST(ScriptStopDeathTest, AWakePendingWhenPythonEndsComesHarmlesslyAfterIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool letInAfterTheRestart : {false, true}) {
        SCOPED_TRACE(letInAfterTheRestart ? "let in after the restart" : "let in after the end");
        EXPECT_EXIT(PendingWakeChild(letInAfterTheRestart), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
