// Records of the script environments and engines, shared by the language
// parts of the koscript module (koscript.cpp, koscriptlua.cpp,
// koscriptpython.cpp, koscriptpythonwaits.cpp). Nothing outside the module
// includes this.
#ifndef OSTRAVEL_KOSCRIPTINT_H
#define OSTRAVEL_KOSCRIPTINT_H

#include <malloc.h>

#include <atomic>
#include <string>
#include <unordered_map>

#include "koscript.h"
#include "sem.h"

struct lua_State;
struct lua_Debug;
struct _object;
struct _ts;
struct _frame;
struct _PYTHON_SCRIPT_THREADS;
struct _SCRIPT_PROCESS_STATE;

struct _SCRIPT_ENGINE_MODULE {
    int32 refCount;
    SCRIPT_ENGINE_TYPE kind;
    int32 mode;
    HSTRINGFACTORY factory;     // one reference, or null for the default factory
    struct _ts *mainThreadState;  // Python: current after start-up
    struct _object *mainModule;   // Python: __main__ with the scripting API
    struct _object *korvanithModule;  // Python: "korvanith" with ByteView
    HMUTEX mutex;               // unused: Python engines take turns through their own lock (koscriptpython.cpp)
    HSCRIPT pathLineScript;     // binary template
    HSCRIPT bridgeScript;       // binary template
    bool archiveOnPath;         // binary template: the path line ran as the program's own code
};

struct _SCRIPT_ENGINE {
    int32 refCount;
    const char *name;       // "Lua", "Python", "None": prefix of output messages
    const char *moduleTag;  // "LUA", "PYT", "SCR"
    HSCRIPTENGINE_MODULE module;
    HLOGSRC logSource;      // one reference, or null
    std::unordered_map<std::string, const void *> *classCache;
    HSTRINGFACTORY factory;  // one reference, or null for the default factory
    SCRIPT_ENGINE_ENVIRONMENT environment;
    SCRIPT_ENGINE_TYPE kind;
    SCRIPT_RETURN_VALUE_ARRAY returnValues;  // HVALUE items
    std::string output[3];  // per SCRIPT_OUTPUT_CHANNEL
    std::atomic<bool> stopRequested{false};  // set by ScriptEngineRequestStop from any thread
    std::atomic<bool> memoryStopped{false};  // the memory watch asked the stop of the run in progress
    std::atomic<int64> stopAskedNs{0};  // Python: monotonic time of the first request of the run in progress, or 0
    const bool *stopFlag = nullptr;  // the caller's cancel state (read atomically), or null
    int32 runDepth;         // runs and calls in progress (nested ones count); the engine's thread only
    SCRIPT_ENGINE_PERIODIC_CALLBACK periodicCallback = nullptr;  // the engine's thread only
    void *periodicUser = nullptr;
    int64 periodicLastNs = 0;    // Lua: monotonic time of the last callback (or of setting it)
    bool inPeriodic = false;     // the callback runs: it is not called again from inside itself

    // Lua
    struct lua_State *lua;
    int chunkReference;     // registry reference of the loaded chunk, LUA_NOREF
    int32 resultCount;      // values the last call left on top of the stack
    // The bytes the state holds, and the part of the scripts' memory it
    // counts for them (whole steps, LuaAllocate); the engine's thread only.
    size_t luaMemoryHeld = 0;
    size_t luaMemoryCounted = 0;
    int luaMemoryBounded = 0;  // the script's code runs: growth past the bound is refused
    // Who may set the running state's hook: 0 while nothing runs, 1 while a
    // run or call does (any thread may then arm it), 2 while one thread sets
    // it or changes the fields below. Only lua_sethook is safe on a running
    // state from another thread; no state is touched from elsewhere once it
    // no longer runs.
    std::atomic<int> hookAccess{0};
    // Under hookAccess: the state that runs the script's code, the main
    // state or the coroutine it resumed (coroutine.resume and wrap hand it
    // over); it cannot be collected while it runs.
    struct lua_State *hookState = nullptr;
    // Under hookAccess: the state whose hook is armed (null or hookState),
    // and the hook it had before, which comes back once the armed hook ran.
    struct lua_State *armedState = nullptr;
    void (*armedSavedHook)(struct lua_State *, struct lua_Debug *) = nullptr;
    int armedSavedMask = 0;
    int armedSavedCount = 0;
    // The library's debug.sethook, which the engine's own calls after the
    // script's hook is set.
    int (*luaSetHook)(struct lua_State *) = nullptr;
    // The outermost run in progress is counted among the program's plain
    // runs (koscriptprocess.h), and one was: its release puts back the
    // process. The engine's thread only.
    bool plainRun = false;
    bool plainRan = false;

    // Python
    int32 lockDepth;
    // Created with a periodic callback: the engine took the module's lock
    // at its creation, waiting with the callback, and keeps it until its
    // release, so that none of its later entries waits for another thread.
    bool holdsModuleLock;
    HSTRING sourceText;         // source of a script that did not compile
    struct _object *code;       // compiled main code (one reference)
    struct _object *globalsModule;  // "__local__" (one reference)
    struct _object *globals;    // its dictionary (borrowed from the module)
    struct _object *lastResult; // of the last run or call (one reference)
    void *savedInterpreter;     // the binding's interpreter value between locks
    unsigned long runThread;    // ident of the thread running a call, 0 when none (under the interpreter lock)
    struct _ts *runState;       // that thread's state, null when none (under the interpreter lock)
    // The stop trace put on runState by a request to this engine, with the
    // trace function it replaced, given back at the run's end (under the
    // interpreter lock).
    struct {
        bool set;
        bool pausesCollector;  // the cycle collector pauses until then
        int (*saved)(struct _object *, struct _frame *, int, struct _object *);
        struct _object *savedObject;  // one reference, or null
    } stopTrace;
    bool callerReportsErrors;   // a failed call's exception goes to the trace only: its caller told the user
    // The code it runs lets a stop through and has cleanup of its own to
    // run (the binary-template interpreter): a stop is raised once, without
    // the stop trace.
    bool stopsWithoutTrace;
    // Its scripts' memory is held by the results' bound alone (the inner
    // engine of a binary template), not by the scripts' count.
    bool resultsHoldMemory = false;
    // It runs the program's own code, whose changes of the process stay:
    // it keeps no state of the process to put back.
    bool keepsNoProcess = false;
    // The threads its scripts started (null until the first): its release
    // waits for them (under the interpreter lock).
    struct _PYTHON_SCRIPT_THREADS *threads;
    // The process as its first run found it (koscriptprocess.h): its
    // release puts it back (null until the first run; under the interpreter
    // lock).
    struct _SCRIPT_PROCESS_STATE *processState;

    // binary template
    HSCRIPTENGINE inner;
    HSTRING templateText;
    HBYTEVIEW currentByteView;  // not retained
};

// A Python run asked to stop that still waits in native code (no stop ends
// it) after SCRIPT_ENGINE_LEFT_BEHIND_MILLISECONDS is left behind by the next
// engine that waits for Python: that one takes its turn, and the run, should
// its wait ever end, ends without touching what others use. At most
// SCRIPT_ENGINE_LEFT_BEHIND_MOST runs are left behind at a time; past that,
// Python scripts are refused with a message until one of them ends.
enum { SCRIPT_ENGINE_LEFT_BEHIND_MILLISECONDS = 2000, SCRIPT_ENGINE_LEFT_BEHIND_MOST = 8 };

// Process-wide environments (null when not created).
extern HSCRIPTENGINE_MODULE scriptModuleLua;
extern HSCRIPTENGINE_MODULE scriptModulePython;
extern HSCRIPTENGINE_MODULE scriptModuleBinaryTemplate;

// Appends text to a channel's buffer. RC_OUT_OF_MEMORY keeps what was there.
RC ScriptEngineAppendOutput(HSCRIPTENGINE engine, SCRIPT_OUTPUT_CHANNEL channel, const char *text, size_t length);
// Logs "SCR" code 2000 severity error with a printf-style message.
void ScriptEngineLogError(HSCRIPTENGINE engine, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Logs "SCR" code 3000 severity warning "<name> script stopped"; gives RC_CANCELED.
RC ScriptEngineReportStopped(HSCRIPTENGINE engine);
// Whether the caller's cancel state asks the engine to stop (see ScriptEngineSetStopFlag).
bool ScriptEngineStopFlagged(HSCRIPTENGINE engine);
// Releases every return value and empties the array.
void ScriptEngineClearReturnValues(HSCRIPTENGINE engine);
// A new value appended to the return values (RC_OUT_OF_MEMORY).
RC ScriptEngineAppendReturnValue(HSCRIPTENGINE engine, HVALUE *value);

// Lua part.
RC LuaEngineCreate(HSCRIPTENGINE engine);
void LuaEngineDestroy(HSCRIPTENGINE engine);
RC LuaEngineLoadScript(HSCRIPTENGINE engine, HSCRIPT script);
RC LuaEngineRunScript(HSCRIPTENGINE engine);
RC LuaEngineQueryFunctionExists(HSCRIPTENGINE engine, const char *name, bool *exists);
RC LuaEngineSetGlobalInteger(HSCRIPTENGINE engine, const char *name, int64 value);
RC LuaEngineSetGlobalObject(HSCRIPTENGINE engine, HSTRING name, const void *classRecord, void *object);
RC LuaEngineCallFunction(HSCRIPTENGINE engine, const char *name, const SCRIPT_ARGUMENT_ARRAY *arguments);
RC LuaEngineQueryReturnValues(HSCRIPTENGINE engine);

// Python part.
RC PythonModuleCreate(HSCRIPTENGINE_MODULE module);
void PythonModuleDestroy(HSCRIPTENGINE_MODULE module);
RC PythonEngineCreate(HSCRIPTENGINE engine);
void PythonEngineDestroy(HSCRIPTENGINE engine);
RC PythonEngineLock(HSCRIPTENGINE engine);
RC PythonEngineUnlock(HSCRIPTENGINE engine);
RC PythonEngineLoadScript(HSCRIPTENGINE engine, HSCRIPT script);
RC PythonEngineRunScript(HSCRIPTENGINE engine);
RC PythonEngineQueryFunctionExists(HSCRIPTENGINE engine, HSTRING name, bool *exists);
RC PythonEngineDeleteFunction(HSCRIPTENGINE engine, HSTRING name);
RC PythonEngineSetGlobalInteger(HSCRIPTENGINE engine, void *module, const char *name, int64 value);
RC PythonEngineSetGlobalObject(HSCRIPTENGINE engine, HSTRING name, const void *classRecord, void *object);
RC PythonEngineCallFunction(HSCRIPTENGINE engine, const char *name, const SCRIPT_ARGUMENT_ARRAY *arguments);
RC PythonEngineQueryReturnValues(HSCRIPTENGINE engine);
RC PythonEngineDebugLog(const char *text);
RC PythonEngineRequestStop(HSCRIPTENGINE engine);
// Whether the calling thread holds the interpreter lock; if so, gives it up
// for a moment.
bool PythonYieldInterpreter();
// Asks the interpreter for a pending call that brings the periodic callback
// to the watched run on the interpreter's thread (the ticker's thread).
void PythonEngineTick();
// Lua: makes the next instruction or call of the run in progress run the
// hook, also from another thread; does nothing while nothing runs.
void LuaEngineArmHook(HSCRIPTENGINE engine);
void LuaEngineRequestStop(HSCRIPTENGINE engine);
// Calls the engine's periodic callback unless it runs already.
void ScriptEngineCallPeriodic(HSCRIPTENGINE engine);

// The ticker thread: while runs with a periodic callback are watched, it
// wakes every SCRIPT_ENGINE_PERIODIC_MILLISECONDS and brings the callback
// to each of them, also while it is inside a long native call: Lua runs get
// their hook armed, a Python run a pending call (PythonEngineTick). A Python
// engine is watched from its outermost run's begin to its end, a Lua engine
// while it has a callback (the arming does nothing between its runs); an
// unwatched engine is not touched by the ticker any more.
void ScriptTickerWatch(HSCRIPTENGINE engine);
void ScriptTickerUnwatch(HSCRIPTENGINE engine);
// Ends the ticker thread (before the interpreter goes); the next watch starts it again.
void ScriptTickerQuit();
// Nanoseconds of the monotonic clock.
int64 ScriptEngineMonotonicNs();
// The memory of scripts (ScriptEngineQueryMemoryInUse): adds bytes (less
// when negative) to the count, from any thread.
void ScriptMemoryCount(int64 bytes);
// Whether bytes more keep the scripts' and the results' memory together
// within the results' bound (ResultsQueryMemoryBound).
bool ScriptMemoryFits(uint64 bytes);
// The memory watch (koscript.cpp): a Lua engine's run begins or ends; a
// bounded Python engine takes Python or gives it up (under Python's lock).
// While either holds, the watch stops the runs when the process's memory
// passes the bound.
void ScriptMemoryWatchLua(HSCRIPTENGINE engine, bool running);
void ScriptMemoryWatchPython(bool held);
// For the memory watch, on its own thread: stops the engine that holds
// Python if it is bounded, not stopped so already, and the memory is still
// past the bound once Python is entered; whether it did.
bool PythonStopForMemory(bool (*stillPassed)());
// What the C library takes for a block of malloc: its usable size and the
// size word before it (0 for null). The address sanitizer's malloc answers
// the size asked for.
inline size_t ScriptBlockSize(void *block) { return block ? malloc_usable_size(block) + sizeof(size_t) : 0; }
// The most the C library takes for a block of that size from its heap: the
// size word added, rounded to 16 bytes, at least 32 (a large block, which
// has a mapping of its own, takes up to a page more).
inline size_t ScriptBlockSizeFor(size_t size)
{
    const size_t block = (size + sizeof(size_t) + 15) & ~static_cast<size_t>(15);
    return block < 32 ? 32 : block;
}

#endif
