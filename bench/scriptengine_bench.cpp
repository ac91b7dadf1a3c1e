// Calls per second of a trivial two-argument script function through
// ScriptEngineCallFunction, interpreter lock included (Python), as the
// structure mapper calls element scripts once per repetition.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <benchmark/benchmark.h>
#include <lua.hpp>

#include "koscript.h"
#include "scripts.h"
#include "strutil.h"

namespace {

// Creates one Lua and one Python module for the whole process, on the first call only. Benchmarks
// that go through ScriptEngineCreate or ScriptEngineCreateForScript call this first, and so does
// the raw Python one, which has no interpreter start-up of its own. The module handles are locals
// that are not kept, so nothing here can destroy the modules later.
void CreateEnvironments()
{
    static bool created = false;
    // Google Benchmark may enter the same benchmark function several times while it settles on an
    // iteration count, so later entries have to return here without creating the modules again.
    if (created) return;
    created = true;
    HSCRIPTENGINE_MODULE lua = nullptr, python = nullptr;
    ScriptEngineModuleCreate(&lua, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_LUA, nullptr, nullptr);
    ScriptEngineModuleCreate(&python, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_PYTHON, nullptr, nullptr);
}

void NoPeriodicWork(HSCRIPTENGINE, void *) {}

// Shared body of the call benchmarks. The source must define a global function f taking two
// numbers. Loading and running the script happen once, before the timed loop, so an iteration
// costs one ScriptEngineCallFunction and, with returnValues, one query of its results.
void CallTwoArguments(benchmark::State &state, SCRIPT_ENGINE_TYPE language, const char *source, bool returnValues,
                      bool periodic = false)
{
    CreateEnvironments();
    HSCRIPTENGINE engine = nullptr;
    HSCRIPT script = nullptr;
    HSTRING text = nullptr, name = nullptr;
    // The order matters: the script gets its language and source before it is loaded, and it is
    // run so that its definition of f takes effect before the loop calls f by name. The || chain
    // stops at the first step that fails.
    if (ScriptEngineCreate(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, language, nullptr, nullptr) != RC_SUCCESS ||
        ScriptCreate(&script) != RC_SUCCESS || ScriptSetLanguage(script, language) != RC_SUCCESS ||
        StringCreateFromUtf8String(&text, nullptr, source) != RC_SUCCESS || ScriptSetSource(script, text) != RC_SUCCESS ||
        ScriptEngineLoadScript(engine, script) != RC_SUCCESS || ScriptEngineRunScript(engine) != RC_SUCCESS ||
        StringCreateFromUtf8String(&name, nullptr, "f") != RC_SUCCESS) {
        state.SkipWithError("set-up failed");
        return;
    }
    // Installed only after the script's first run, so the callback is in place for the timed calls
    // but not for the set-up.
    if (periodic) ScriptEngineSetPeriodicCallback(engine, NoPeriodicWork, nullptr);
    SCRIPT_ARGUMENT items[2] = {};
    // One argument is signed and the other unsigned, so both integer kinds are passed on every
    // call. With a = 40 and b = 2 the plain function returns 42.
    items[0].type = SCRIPT_ARGUMENT_SIGNED;
    items[0].value.signedValue = 40;
    items[1].type = SCRIPT_ARGUMENT_UNSIGNED;
    items[1].value.unsignedValue = 2;
    // The array wraps the two stack items directly, and both leading 2s match the length of items.
    // The same array serves every iteration, so building arguments is not part of the measured
    // time.
    SCRIPT_ARGUMENT_ARRAY arguments = {2, 2, sizeof(SCRIPT_ARGUMENT), DYNAMIC_ARRAY_GROWTH_STEP, items};
    for (auto _ : state) {
        if (ScriptEngineCallFunction(engine, name, &arguments) != RC_SUCCESS) {
            state.SkipWithError("call failed");
            // SkipWithError only marks the run as failed; the loop has to be left explicitly.
            break;
        }
        if (returnValues) {
            SCRIPT_RETURN_VALUE_ARRAY *values = nullptr;
            ScriptEngineQueryReturnValues(engine, &values);
            benchmark::DoNotOptimize(values);
        }
    }
    // One item is one call, so the loop variants also count a call of 10,000 rounds as a single
    // item.
    state.SetItemsProcessed(state.iterations());
    StringDestroy(name);
    StringDestroy(text);
    ScriptDestroy(script);
    ScriptEngineDestroy(engine);
}

void BM_LuaCall(benchmark::State &state)
{
    CallTwoArguments(state, SCRIPT_ENGINE_LUA, "function f(a, b) return a + b end", false);
}
void BM_PythonCall(benchmark::State &state)
{
    CallTwoArguments(state, SCRIPT_ENGINE_PYTHON, "def f(a, b):\n    return a + b\n", false);
}
// Differs from BM_LuaCall only in querying the results, so the gap between the two is the price of
// ScriptEngineQueryReturnValues.
void BM_LuaCallAndReturnValues(benchmark::State &state)
{
    CallTwoArguments(state, SCRIPT_ENGINE_LUA, "function f(a, b) return a + b end", true);
}
void BM_PythonCallAndReturnValues(benchmark::State &state)
{
    CallTwoArguments(state, SCRIPT_ENGINE_PYTHON, "def f(a, b):\n    return a + b\n", true);
}

// A call that runs a loop of 10,000 rounds: what polling for a stop request
// costs inside a running script.
void BM_LuaLoopCall(benchmark::State &state)
{
    // With a = 40 and b = 2 the rounds 1 to 10000 sum to 50,005,000, so f returns 40 * 50,005,000
    // + 2 = 2,000,200,002.
    CallTwoArguments(state, SCRIPT_ENGINE_LUA,
                     "function f(a, b) local s = 0 for i = 1, 10000 do s = s + i * a end return s + b end", false);
}
void BM_PythonLoopCall(benchmark::State &state)
{
    // range(10000) runs from 0 to 9999, so the result is 40 * 49,995,000 + 2 = 1,999,800,002. It
    // differs from the Lua one, but the number of rounds is the same.
    CallTwoArguments(state, SCRIPT_ENGINE_PYTHON,
                     "def f(a, b):\n    s = 0\n    for i in range(10000):\n        s += i * a\n    return s + b\n", false);
}

// The same calls with a periodic callback that does nothing, as a window's
// script runs: what looking at the clock (Lua) or the timer thread (Python)
// costs.
void BM_LuaCallWithPeriodic(benchmark::State &state)
{
    CallTwoArguments(state, SCRIPT_ENGINE_LUA, "function f(a, b) return a + b end", false, true);
}
void BM_PythonCallWithPeriodic(benchmark::State &state)
{
    CallTwoArguments(state, SCRIPT_ENGINE_PYTHON, "def f(a, b):\n    return a + b\n", false, true);
}
void BM_LuaLoopCallWithPeriodic(benchmark::State &state)
{
    CallTwoArguments(state, SCRIPT_ENGINE_LUA,
                     "function f(a, b) local s = 0 for i = 1, 10000 do s = s + i * a end return s + b end", false, true);
}
void BM_PythonLoopCallWithPeriodic(benchmark::State &state)
{
    CallTwoArguments(state, SCRIPT_ENGINE_PYTHON,
                     "def f(a, b):\n    s = 0\n    for i in range(10000):\n        s += i * a\n    return s + b\n", false,
                     true);
}

// A call that takes and gives up a lock 10,000 times, uncontended: the lock
// "threading" makes (the engine's, whose wait a stop ends) against the
// interpreter's own; and a queue.SimpleQueue (the engine's) put and got
// 10,000 times against the interpreter's.
void BM_PythonLockLoopCall(benchmark::State &state)
{
    // The lock is made when the script is run in set-up, so its creation is not timed. Each round
    // takes it twice, once through "with" and once through acquire and release, which makes 20,000
    // lock and unlock pairs per call.
    CallTwoArguments(state, SCRIPT_ENGINE_PYTHON,
                     "import threading\nlock = threading.Lock()\ndef f(a, b):\n    for i in range(10000):\n"
                     "        with lock:\n            pass\n        lock.acquire()\n        lock.release()\n"
                     "    return a + b\n",
                     false);
}
void BM_PythonInterpreterLockLoopCall(benchmark::State &state)
{
    // Apart from where the lock comes from, the script must stay identical to the one above, or
    // the two times no longer compare.
    CallTwoArguments(state, SCRIPT_ENGINE_PYTHON,
                     "import _thread\nlock = _thread.allocate_lock()\ndef f(a, b):\n    for i in range(10000):\n"
                     "        with lock:\n            pass\n        lock.acquire()\n        lock.release()\n"
                     "    return a + b\n",
                     false);
}
void BM_PythonSimpleQueueLoopCall(benchmark::State &state)
{
    // Each put is followed by its own get, so the queue never holds more than one item and get
    // never has to wait.
    CallTwoArguments(state, SCRIPT_ENGINE_PYTHON,
                     "import queue\nq = queue.SimpleQueue()\ndef f(a, b):\n    for i in range(10000):\n"
                     "        q.put(i)\n        q.get()\n    return a + b\n",
                     false);
}
void BM_PythonInterpreterSimpleQueueLoopCall(benchmark::State &state)
{
    CallTwoArguments(state, SCRIPT_ENGINE_PYTHON,
                     "import _queue\nq = _queue.SimpleQueue()\ndef f(a, b):\n    for i in range(10000):\n"
                     "        q.put(i)\n        q.get()\n    return a + b\n",
                     false);
}

// Baselines: the same call straight through each language's C API.
void BM_LuaRawCall(benchmark::State &state)
{
    // No standard libraries are opened, because f needs nothing but addition.
    lua_State *lua = luaL_newstate();
    luaL_dostring(lua, "function f(a, b) return a + b end");
    for (auto _ : state) {
        lua_getglobal(lua, "f");
        lua_pushnumber(lua, 40);
        lua_pushnumber(lua, 2);
        // The call pops the function and both arguments and leaves the sum on top, where index -1
        // reads 42.
        lua_pcall(lua, 2, LUA_MULTRET, 0);
        benchmark::DoNotOptimize(lua_tonumber(lua, -1));
        // Clears the result, so the stack does not grow from one iteration to the next.
        lua_settop(lua, 0);
    }
    state.SetItemsProcessed(state.iterations());
    lua_close(lua);
}

void BM_PythonRawCall(benchmark::State &state)
{
    CreateEnvironments();
    // Python objects may only be touched while holding the interpreter lock. It is given up again
    // before the loop, so that each iteration pays for taking it, as a call through the engine
    // does.
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject *globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject *result = PyRun_String("def f(a, b):\n    return a + b\n", Py_file_input, globals, globals);
    Py_XDECREF(result);
    // This is a borrowed reference: globals keeps the function alive, so globals must not be
    // released until the loop is over, and the function itself is not released.
    PyObject *function = PyDict_GetItemString(globals, "f");
    PyGILState_Release(gil);
    for (auto _ : state) {
        gil = PyGILState_Ensure();
        // The call does not take over the argument references, so both are released after it. The
        // sum is a new reference, or null if the call raised, hence Py_XDECREF.
        PyObject *arguments[2] = {PyLong_FromLongLong(40), PyLong_FromUnsignedLongLong(2)};
        PyObject *sum = PyObject_Vectorcall(function, arguments, 2, nullptr);
        Py_XDECREF(sum);
        Py_DECREF(arguments[0]);
        Py_DECREF(arguments[1]);
        PyGILState_Release(gil);
    }
    state.SetItemsProcessed(state.iterations());
    gil = PyGILState_Ensure();
    Py_DECREF(globals);
    PyGILState_Release(gil);
}

// Engines per second made, run once and released, as a custom element's
// data-type script is for each parse: the process state a run may change is
// taken before the run and compared at the release.
void BM_PythonEngineLife(benchmark::State &state)
{
    CreateEnvironments();
    HSCRIPT script = nullptr;
    HSTRING text = nullptr;
    // The script object is prepared once and shared by all the engines, so the loop times only
    // creating, running and destroying an engine.
    if (ScriptCreate(&script) != RC_SUCCESS || ScriptSetLanguage(script, SCRIPT_ENGINE_PYTHON) != RC_SUCCESS ||
        StringCreateFromUtf8String(&text, nullptr, "x = 40 + 2\n") != RC_SUCCESS ||
        ScriptSetSource(script, text) != RC_SUCCESS) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        HSCRIPTENGINE engine = nullptr;
        // The engine receives its script at creation, so no separate load step comes before the
        // run. A failing destroy ends the benchmark just like a failing run.
        if (ScriptEngineCreateForScript(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, script, nullptr, nullptr) !=
                RC_SUCCESS ||
            ScriptEngineRunScript(engine) != RC_SUCCESS || ScriptEngineDestroy(engine) != RC_SUCCESS) {
            state.SkipWithError("run failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    StringDestroy(text);
    ScriptDestroy(script);
}

// Runs of a script that makes a million small objects, keeps them and lets
// them go (or a hundred thousand of a kilobyte, which Python takes from
// malloc one by one, not from its arenas): what counting the scripts'
// memory against the bound costs.
void RunAllocating(benchmark::State &state, SCRIPT_ENGINE_TYPE language, const char *source)
{
    CreateEnvironments();
    HSCRIPTENGINE engine = nullptr;
    HSCRIPT script = nullptr;
    HSTRING text = nullptr;
    // Unlike in CallTwoArguments, the script is loaded but not run here, since the run itself is
    // what the loop times. One engine serves all iterations.
    if (ScriptEngineCreate(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, language, nullptr, nullptr) != RC_SUCCESS ||
        ScriptCreate(&script) != RC_SUCCESS || ScriptSetLanguage(script, language) != RC_SUCCESS ||
        StringCreateFromUtf8String(&text, nullptr, source) != RC_SUCCESS || ScriptSetSource(script, text) != RC_SUCCESS ||
        ScriptEngineLoadScript(engine, script) != RC_SUCCESS) {
        state.SkipWithError("set-up failed");
        return;
    }
    for (auto _ : state) {
        if (ScriptEngineRunScript(engine) != RC_SUCCESS) {
            state.SkipWithError("run failed");
            break;
        }
    }
    // One item is a whole run of the script, not one allocated object.
    state.SetItemsProcessed(state.iterations());
    StringDestroy(text);
    ScriptDestroy(script);
    ScriptEngineDestroy(engine);
}

void BM_LuaMillionSmallObjects(benchmark::State &state)
{
    // Clearing t and forcing a full collection puts the freeing inside the same run, instead of
    // leaving the garbage to a later iteration.
    RunAllocating(state, SCRIPT_ENGINE_LUA, "local t = {} for i = 1, 1000000 do t[i] = {i} end t = nil collectgarbage()");
}
void BM_PythonMillionSmallObjects(benchmark::State &state)
{
    // The list is a local of f, so returning from f drops the last reference and frees all the
    // small lists within the run. A module-level t would outlive it.
    RunAllocating(state, SCRIPT_ENGINE_PYTHON, "def f():\n    t = [[i] for i in range(1000000)]\nf()\n");
}
void BM_LuaKilobyteObjects(benchmark::State &state)
{
    // Appending i makes every string different, so each needs its own memory: 1,001 characters for
    // i = 1, up to 1,006 for i = 100000.
    RunAllocating(state, SCRIPT_ENGINE_LUA,
                  "local s = string.rep('x', 1000) local t = {} for i = 1, 100000 do t[i] = s .. i end t = nil "
                  "collectgarbage()");
}
void BM_PythonKilobyteObjects(benchmark::State &state)
{
    RunAllocating(state, SCRIPT_ENGINE_PYTHON, "def f():\n    t = [bytearray(1000) for i in range(100000)]\nf()\n");
}

BENCHMARK(BM_LuaRawCall);
BENCHMARK(BM_PythonRawCall);
BENCHMARK(BM_LuaCall);
BENCHMARK(BM_PythonCall);
BENCHMARK(BM_LuaCallAndReturnValues);
BENCHMARK(BM_PythonCallAndReturnValues);
BENCHMARK(BM_LuaLoopCall);
BENCHMARK(BM_PythonLoopCall);
BENCHMARK(BM_LuaCallWithPeriodic);
BENCHMARK(BM_PythonCallWithPeriodic);
BENCHMARK(BM_LuaLoopCallWithPeriodic);
BENCHMARK(BM_PythonLoopCallWithPeriodic);
BENCHMARK(BM_PythonEngineLife);
BENCHMARK(BM_PythonLockLoopCall);
BENCHMARK(BM_PythonInterpreterLockLoopCall);
BENCHMARK(BM_PythonSimpleQueueLoopCall);
BENCHMARK(BM_PythonInterpreterSimpleQueueLoopCall);
// These runs make up to a million objects each, so they are reported in milliseconds. The unit
// changes only the display, not how many iterations are run.
BENCHMARK(BM_LuaMillionSmallObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonMillionSmallObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LuaKilobyteObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonKilobyteObjects)->Unit(benchmark::kMillisecond);

}  // namespace
