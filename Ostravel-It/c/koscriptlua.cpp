// Lua script engines: one Lua state per engine.
//
// Lua reports errors with longjmp: the native functions registered in a
// state keep no C++ objects with destructors alive across a Lua call, and
// outside protected calls the engine touches globals only with raw access
// so no script metamethod can raise an error there.
#include <lua.hpp>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "koscriptint.h"
#include "koscriptprocess.h"
#include "../Generated/korbinding.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/koscriptlua";

// Registry key of the engine that owns a state.
static const char ENGINE_REGISTRY_KEY[] = "_OstravelItScriptEngine";

// The io library's default input and output (its registry keys), and where
// the engine keeps the ones the state began with.
static const char *const IO_DEFAULT_KEYS[2] = {"_IO_input", "_IO_output"};
static const char *const IO_FIRST_KEYS[2] = {"_OstravelItIOInput", "_OstravelItIOOutput"};

// Lua's standard libraries without native modules, pipes or binary chunks
// (a crafted binary chunk can corrupt memory): loaders are limited to text,
// the C searchers and package.loadlib removed; io.popen refuses in words.
// os.exit ends the calling script with an error instead of the whole program.
static const char HARDENING_CHUNK[] =
    "local load, loadfile, select, searchpath = load, loadfile, select, package.searchpath\n"
    "package.loadlib = nil\n"
    "package.cpath = ''\n"
    "package.searchers[4] = nil\n"
    "package.searchers[3] = nil\n"
    "package.searchers[2] = function(name)\n"
    "  local path, message = searchpath(name, package.path)\n"
    "  if not path then return message end\n"
    "  local chunk, failure = loadfile(path, 't')\n"
    "  if not chunk then error(failure, 2) end\n"
    "  return chunk, path\n"
    "end\n"
    "io.popen = function()\n"
    "  error(\"io.popen is not available in this program's scripts\", 2)\n"
    "end\n"
    "os.exit = function()\n"
    "  error('os.exit: a script cannot end the program; the script ends here', 2)\n"
    "end\n"
    "_G.load = function(chunk, name, mode, ...)\n"
    "  if select('#', ...) > 0 then return load(chunk, name, 't', (...)) end\n"
    "  return load(chunk, name, 't')\n"
    "end\n"
    "_G.loadfile = function(file, mode, ...)\n"
    "  if select('#', ...) > 0 then return loadfile(file, 't', (...)) end\n"
    "  return loadfile(file, 't')\n"
    "end\n"
    "local textLoadfile = _G.loadfile\n"
    "_G.dofile = function(file)\n"
    "  local chunk, failure = textLoadfile(file)\n"
    "  if not chunk then error(failure, 2) end\n"
    "  return chunk()\n"
    "end\n"
    "if _G.loadstring then _G.loadstring = _G.load end\n";

static int LuaPanic(lua_State *state)
{
    const char *message = lua_tostring(state, -1);
    TraceFatal(NULL, TRACE_MODULE, __LINE__, "Lua panic: '%s'", message ? message : "");
    return 0;
}

static HSCRIPTENGINE LuaQueryEngine(lua_State *state)
{
    lua_getfield(state, LUA_REGISTRYINDEX, ENGINE_REGISTRY_KEY);
    HSCRIPTENGINE engine = static_cast<HSCRIPTENGINE>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    return engine;
}

// Instructions between two looks at the engine's stop request.
enum { LUA_STOP_CHECK_INSTRUCTIONS = 10000 };

static void LuaStopHook(lua_State *state, lua_Debug *);

// The hooks of a run in progress are set under engine->hookAccess: a thread
// that finds another one holding it waits for the moment that takes, so the
// later setting holds. False while no run is in progress: nothing is armed
// then.
static bool LuaLockHooks(HSCRIPTENGINE engine)
{
    for (;;) {
        int running = 1;
        if (engine->hookAccess.compare_exchange_weak(running, 2, std::memory_order_acquire)) return true;
        if (running == 0) return false;
        if (running == 2) std::this_thread::yield();
    }
}

static void LuaUnlockHooks(HSCRIPTENGINE engine)
{
    engine->hookAccess.store(1, std::memory_order_release);
}

// Hooks locked: the running state runs the hook at its next instruction or
// function call, the first instruction after a long library call included,
// as the interpreter's own Ctrl+C handler does. The hook the state had (the
// engine's, the script's own or none) is kept to come back afterwards.
static void LuaArmLocked(HSCRIPTENGINE engine)
{
    lua_State *state = engine->hookState;
    if (!state) return;
    if (engine->armedState != state) {
        engine->armedState = state;
        engine->armedSavedHook = lua_gethook(state);
        engine->armedSavedMask = lua_gethookmask(state);
        engine->armedSavedCount = lua_gethookcount(state);
    }
    lua_sethook(state, LuaStopHook, LUA_MASKCOUNT | LUA_MASKCALL, 1);
}

// Hooks locked: the armed state gets its own hook back.
static void LuaDisarmLocked(HSCRIPTENGINE engine)
{
    if (!engine->armedState) return;
    lua_sethook(engine->armedState, engine->armedSavedHook, engine->armedSavedMask, engine->armedSavedCount);
    engine->armedState = nullptr;
}

// On the engine's thread, when another state takes over the script's code
// (a coroutine resumed, or the resumer again once it yields or ends): an arm
// still pending moves to the state that runs now, and during a stop that
// state is armed, whatever the script did to its hook.
static void LuaHandOver(HSCRIPTENGINE engine, lua_State *to)
{
    if (!LuaLockHooks(engine)) return;
    const bool pending = engine->armedState != nullptr;
    LuaDisarmLocked(engine);
    engine->hookState = to;
    if (pending || engine->stopRequested.load(std::memory_order_acquire)) LuaArmLocked(engine);
    LuaUnlockHooks(engine);
}

void LuaEngineArmHook(HSCRIPTENGINE engine)
{
    if (!LuaLockHooks(engine)) return;
    LuaArmLocked(engine);
    LuaUnlockHooks(engine);
}

void LuaEngineRequestStop(HSCRIPTENGINE engine)
{
    // Seen by the hook that the arming makes run.
    engine->stopRequested.store(true, std::memory_order_release);
    LuaEngineArmHook(engine);
}

// Hook of runs and calls: every LUA_STOP_CHECK_INSTRUCTIONS instructions,
// and at once when armed by the ticker or a stop request. It calls the
// periodic callback when its time has come (an armed hook is the ticker's
// tick), and the callback may ask for the stop. Once a stop is requested it
// raises an error at every instruction, so a pcall in the script cannot
// swallow the stop and go on. Otherwise an armed state gets its own hook
// back, and a coroutine left at the stop's rate by an earlier stop returns
// to the normal rate.
static void LuaStopHook(lua_State *state, lua_Debug *)
{
    HSCRIPTENGINE engine = LuaQueryEngine(state);
    if (!engine || engine->runDepth == 0) return;
    const bool normal =
        lua_gethookcount(state) == LUA_STOP_CHECK_INSTRUCTIONS && lua_gethookmask(state) == LUA_MASKCOUNT;
    if (engine->periodicCallback && !engine->stopRequested.load(std::memory_order_relaxed) &&
        (!normal || ScriptEngineMonotonicNs() - engine->periodicLastNs >= SCRIPT_ENGINE_PERIODIC_MILLISECONDS * 1000000LL))
        ScriptEngineCallPeriodic(engine);
    bool stopping = engine->stopRequested.load(std::memory_order_acquire);
    if (!stopping && normal) return;
    if (LuaLockHooks(engine)) {
        if (state == engine->hookState) {
            // A stop asked for before this setting armed the state first:
            // it is seen here, and one asked for afterwards arms it again.
            stopping = engine->stopRequested.load(std::memory_order_acquire);
            if (stopping) {
                LuaArmLocked(engine);
            } else if (engine->armedState == state) {
                LuaDisarmLocked(engine);
            } else {
                lua_sethook(state, LuaStopHook, LUA_MASKCOUNT, LUA_STOP_CHECK_INSTRUCTIONS);
            }
            LuaUnlockHooks(engine);
        } else {
            LuaUnlockHooks(engine);
            lua_sethook(state, LuaStopHook, LUA_MASKCOUNT, stopping ? 1 : LUA_STOP_CHECK_INSTRUCTIONS);
        }
    }
    if (stopping) luaL_error(state, "Script stopped");
}

// What a Lua script may change in the process (os.setlocale, a standard
// stream's buffering, files of /proc) is put back to the program's state at
// the end of a stopped run and at the engine's release, as after a Python
// script, whatever other engines live meanwhile. Only where the program
// owns the interpreters.
static void LuaPlainRunBegin(HSCRIPTENGINE engine)
{
    engine->plainRun = false;
    if (!engine->module || engine->module->mode != SCRIPT_ENGINE_MODULE_MODE_OWN) return;
    RC rc = ScriptProcessPlainRunBegin();
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return; }
    engine->plainRun = true;
    engine->plainRan = true;
}

static void LuaPlainRunEnd(HSCRIPTENGINE engine, bool putBack)
{
    if (!engine->plainRun) return;
    engine->plainRun = false;
    RC rc = ScriptProcessPlainRunEnd(engine, putBack, nullptr);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

// The io library's default input and output as the state began, after a
// stopped run: io.input and io.output of the stopped script go with it.
static void LuaRestoreIoDefaults(lua_State *state)
{
    for (int index = 0; index < 2; index++) {
        lua_getfield(state, LUA_REGISTRYINDEX, IO_FIRST_KEYS[index]);
        if (!lua_isnil(state, -1)) lua_setfield(state, LUA_REGISTRYINDEX, IO_DEFAULT_KEYS[index]);
        else lua_pop(state, 1);
    }
}

// Brackets a run or call: the outermost one clears the stop request (unless
// the caller's own state asks for a stop), watches for the next one
// (coroutines made meanwhile inherit the hook) and lets other threads arm
// the hook: a stop request, and the ticker for an engine with a periodic
// callback (ScriptEngineSetPeriodicCallback). A nested one runs on the main
// state until it ends; it answers the state that ran before it.
static lua_State *LuaBeginRun(HSCRIPTENGINE engine)
{
    if (engine->runDepth++ > 0) {
        // Only this thread changes it.
        lua_State *before = engine->hookState;
        LuaHandOver(engine, engine->lua);
        return before;
    }
    LuaPlainRunBegin(engine);
    engine->memoryStopped.store(false);
    ScriptMemoryWatchLua(engine, true);
    // A stop the caller asked for before the run began holds.
    const bool flagged = ScriptEngineStopFlagged(engine);
    engine->stopRequested.store(flagged, std::memory_order_relaxed);
    lua_sethook(engine->lua, LuaStopHook, LUA_MASKCOUNT, flagged ? 1 : LUA_STOP_CHECK_INSTRUCTIONS);
    engine->hookState = engine->lua;
    engine->armedState = nullptr;
    engine->hookAccess.store(1, std::memory_order_release);
    return nullptr;
}

// Whether a stop was requested during the run. No other thread touches the
// state afterwards.
static bool LuaEndRun(HSCRIPTENGINE engine, lua_State *before)
{
    bool stopped = engine->stopRequested.load(std::memory_order_relaxed);
    if (--engine->runDepth > 0) {
        if (before) LuaHandOver(engine, before);
        return stopped;
    }
    for (int running = 1; !engine->hookAccess.compare_exchange_weak(running, 0, std::memory_order_acquire);)
        running = 1;
    ScriptMemoryWatchLua(engine, false);
    lua_sethook(engine->lua, nullptr, 0, 0);
    engine->hookState = nullptr;
    engine->armedState = nullptr;
    if (stopped) LuaRestoreIoDefaults(engine->lua);
    LuaPlainRunEnd(engine, stopped);
    return stopped;
}

// coroutine.resume and coroutine.wrap as the library has them, except that
// the engine learns which state runs the script's code: a stop or a tick
// arms the coroutine that runs, not the main state that waits for it.
// Resuming raises no error, so the resumer always takes over again; the
// coroutine cannot be collected meanwhile, since the resumer's stack holds it.
static int LuaResume(lua_State *state, lua_State *coroutine, int count)
{
    if (!lua_checkstack(coroutine, count)) {
        lua_pushliteral(state, "too many arguments to resume");
        return -1;
    }
    if (lua_status(coroutine) == LUA_OK && lua_gettop(coroutine) == 0) {
        lua_pushliteral(state, "cannot resume dead coroutine");
        return -1;
    }
    HSCRIPTENGINE engine = LuaQueryEngine(state);
    lua_xmove(state, coroutine, count);
    if (engine) LuaHandOver(engine, coroutine);
    const int status = lua_resume(coroutine, state, count);
    if (engine) LuaHandOver(engine, state);
    if (status != LUA_OK && status != LUA_YIELD) {
        lua_xmove(coroutine, state, 1);
        return -1;
    }
    const int results = lua_gettop(coroutine);
    if (!lua_checkstack(state, results + 1)) {
        lua_pop(coroutine, results);
        lua_pushliteral(state, "too many results to resume");
        return -1;
    }
    lua_xmove(coroutine, state, results);
    return results;
}

static int LuaCoroutineResume(lua_State *state)
{
    lua_State *coroutine = lua_tothread(state, 1);
    luaL_argcheck(state, coroutine, 1, "coroutine expected");
    const int results = LuaResume(state, coroutine, lua_gettop(state) - 1);
    if (results < 0) {
        lua_pushboolean(state, 0);
        lua_insert(state, -2);
        return 2;
    }
    lua_pushboolean(state, 1);
    lua_insert(state, -(results + 1));
    return results + 1;
}

static int LuaCoroutineWrapped(lua_State *state)
{
    lua_State *coroutine = lua_tothread(state, lua_upvalueindex(1));
    const int results = LuaResume(state, coroutine, lua_gettop(state));
    if (results >= 0) return results;
    if (lua_isstring(state, -1)) {
        luaL_where(state, 1);
        lua_insert(state, -2);
        lua_concat(state, 2);
    }
    return lua_error(state);
}

static int LuaCoroutineWrap(lua_State *state)
{
    luaL_checktype(state, 1, LUA_TFUNCTION);
    lua_State *coroutine = lua_newthread(state);
    lua_pushvalue(state, 1);
    lua_xmove(state, coroutine, 1);
    lua_pushcclosure(state, LuaCoroutineWrapped, 1);
    return 1;
}

// debug.sethook as the library has it; the running state's hook set while
// an arm was pending becomes the hook that comes back after it, and the arm
// holds: a script that takes its hook away in a loop is stopped and ticked
// all the same.
static int LuaDebugSetHook(lua_State *state)
{
    HSCRIPTENGINE engine = LuaQueryEngine(state);
    if (!engine || !engine->luaSetHook) return 0;
    lua_State *target = lua_isthread(state, 1) ? lua_tothread(state, 1) : state;
    lua_pushcfunction(state, engine->luaSetHook);
    lua_insert(state, 1);
    lua_call(state, lua_gettop(state) - 1, 0);
    if (!LuaLockHooks(engine)) return 0;
    if (target == engine->hookState) {
        if (engine->armedState == target && lua_gethook(target) != LuaStopHook) {
            engine->armedSavedHook = lua_gethook(target);
            engine->armedSavedMask = lua_gethookmask(target);
            engine->armedSavedCount = lua_gethookcount(target);
            LuaArmLocked(engine);
        } else if (engine->stopRequested.load(std::memory_order_acquire)) {
            LuaArmLocked(engine);
        }
    }
    LuaUnlockHooks(engine);
    return 0;
}

// print and debugLog: the arguments through tostring, separated by tabs, as
// one message.
static int LuaWriteChannel(lua_State *state, SCRIPT_OUTPUT_CHANNEL channel)
{
    HSCRIPTENGINE engine = LuaQueryEngine(state);
    if (!engine) return 0;
    int count = lua_gettop(state);
    bool appending = true;
    lua_getglobal(state, "tostring");
    for (int i = 1; i <= count; i++) {
        lua_pushvalue(state, -1);
        lua_pushvalue(state, i);
        lua_call(state, 1, 1);
        size_t length = 0;
        const char *text = lua_tolstring(state, -1, &length);
        if (!text) {
            engine->output[channel].clear();
            return luaL_error(state, "'tostring' must return a string to 'print'");
        }
        if (appending) {
            RC rc = i > 1 ? ScriptEngineAppendOutput(engine, channel, "\t", 1) : RC_SUCCESS;
            if (rc == RC_SUCCESS) rc = ScriptEngineAppendOutput(engine, channel, text, length);
            if (rc != RC_SUCCESS) { REPORT_RC(rc); appending = false; }
        }
        lua_pop(state, 1);
    }
    RC rc = ScriptEngineFlushOutput(engine, channel);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return 0;
}

static int LuaPrint(lua_State *state) { return LuaWriteChannel(state, SCRIPT_OUTPUT_STDOUT); }
static int LuaDebugLog(lua_State *state) { return LuaWriteChannel(state, SCRIPT_OUTPUT_DEBUG); }

// Called in protected mode with the function name and the arguments: looks
// the function up and calls it, so that a failing lookup is an ordinary Lua error.
static int LuaCallTrampoline(lua_State *state)
{
    lua_getglobal(state, lua_tostring(state, 1));
    lua_replace(state, 1);
    lua_call(state, lua_gettop(state) - 1, LUA_MULTRET);
    return lua_gettop(state);
}

static void LuaRawSetGlobal(lua_State *state, const char *name)
{
    lua_rawgeti(state, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushstring(state, name);
    lua_pushvalue(state, -3);
    lua_rawset(state, -3);
    lua_pop(state, 2);
}

// The state's memory is counted among the scripts' (ScriptMemoryCount) in
// steps, so that states on several threads seldom meet at the count. While
// the engine runs a script's code, in protected mode, growth past the bound
// is refused: Lua collects its garbage and tries again, and then raises
// "not enough memory". The engine's own calls are never refused, also when
// a script's code calls back into the engine: Lua would panic there, or
// leave the engine's code half done.
enum { LUA_MEMORY_STEP = 256 << 10 };

struct LuaMemorySpared {
    explicit LuaMemorySpared(HSCRIPTENGINE engine) : engine(engine), bounded(engine->luaMemoryBounded)
    {
        engine->luaMemoryBounded = 0;
    }
    ~LuaMemorySpared() { engine->luaMemoryBounded = bounded; }
    HSCRIPTENGINE engine;
    int bounded;
};

// Keeps one step counted beyond what the state holds.
static void LuaGiveBackMemory(HSCRIPTENGINE engine)
{
    const size_t keep = (engine->luaMemoryHeld / LUA_MEMORY_STEP + 1) * LUA_MEMORY_STEP;
    ScriptMemoryCount(-static_cast<int64>(engine->luaMemoryCounted - keep));
    engine->luaMemoryCounted = keep;
}

// Counts whole steps for bytes more than the state holds now, unless the
// bound refuses them while the script's code runs.
__attribute__((noinline)) static bool LuaCountMore(HSCRIPTENGINE engine, size_t bytes, bool refusable)
{
    const size_t needed = engine->luaMemoryHeld + bytes - engine->luaMemoryCounted;
    const size_t step = (needed + LUA_MEMORY_STEP - 1) / LUA_MEMORY_STEP * LUA_MEMORY_STEP;
    if (refusable && engine->luaMemoryBounded > 0 && !ScriptMemoryFits(step)) return false;
    ScriptMemoryCount(static_cast<int64>(step));
    engine->luaMemoryCounted += step;
    return true;
}

// Lua's allocator with the count. What counts is what the C library takes
// for each block (ScriptBlockSize), not the size Lua asks for: a table of
// small tables takes a third more than it asks. A growth is checked against
// the bound with what the library will take at most for the new size, and
// counted with what it took.
static void *LuaAllocate(void *user, void *block, size_t before, size_t after)
{
    HSCRIPTENGINE engine = static_cast<HSCRIPTENGINE>(user);
    const size_t held = ScriptBlockSize(block);
    if (after == 0) {
        free(block);
        engine->luaMemoryHeld -= held;
    } else {
        if (!block) before = 0;  // then the kind of object, not a size
        if (after > before) {
            const size_t most = ScriptBlockSizeFor(after);
            if (most > held && engine->luaMemoryHeld + (most - held) > engine->luaMemoryCounted &&
                !LuaCountMore(engine, most - held, true))
                return nullptr;
        }
        void *moved = realloc(block, after);  // a block that shrinks: never fails
        if (!moved) return nullptr;
        engine->luaMemoryHeld = engine->luaMemoryHeld - held + ScriptBlockSize(moved);
        block = moved;
        // A large block may take a page more than foreseen.
        if (engine->luaMemoryHeld > engine->luaMemoryCounted) LuaCountMore(engine, 0, false);
    }
    // Two steps more counted than held give back all but one.
    if (engine->luaMemoryCounted - engine->luaMemoryHeld > 2 * LUA_MEMORY_STEP) LuaGiveBackMemory(engine);
    return after == 0 ? nullptr : block;
}

RC LuaEngineCreate(HSCRIPTENGINE engine)
{
    engine->chunkReference = LUA_NOREF;
    lua_State *state = lua_newstate(LuaAllocate, engine);
    if (!state) {
        ScriptMemoryCount(-static_cast<int64>(engine->luaMemoryCounted));
        engine->luaMemoryCounted = 0;
        REPORT_RC(RC_INIT_LUA);
        return RC_INIT_LUA;
    }
    engine->lua = state;
    lua_atpanic(state, LuaPanic);
    luaL_openlibs(state);
    if (luaL_loadbufferx(state, HARDENING_CHUNK, sizeof HARDENING_CHUNK - 1, "=setup", "t") != LUA_OK ||
        lua_pcall(state, 0, 0, 0) != LUA_OK) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "%s", lua_tostring(state, -1));
        REPORT_RC(RC_INIT_LUA);
        return RC_INIT_LUA;
    }
    // The coroutine and hook functions that let the engine follow the
    // state that runs (LuaResume, LuaDebugSetHook).
    lua_settop(state, 0);
    lua_rawgeti(state, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushliteral(state, "coroutine");
    lua_rawget(state, -2);
    if (lua_istable(state, -1)) {
        lua_pushcfunction(state, LuaCoroutineResume);
        lua_setfield(state, -2, "resume");
        lua_pushcfunction(state, LuaCoroutineWrap);
        lua_setfield(state, -2, "wrap");
    }
    lua_settop(state, 1);
    lua_pushliteral(state, "debug");
    lua_rawget(state, -2);
    if (lua_istable(state, -1)) {
        lua_getfield(state, -1, "sethook");
        engine->luaSetHook = lua_tocfunction(state, -1);
        lua_pop(state, 1);
        if (engine->luaSetHook) {
            lua_pushcfunction(state, LuaDebugSetHook);
            lua_setfield(state, -2, "sethook");
        }
    }
    lua_settop(state, 0);
    lua_pushcfunction(state, LuaPrint);
    LuaRawSetGlobal(state, "print");
    lua_pushcfunction(state, LuaDebugLog);
    LuaRawSetGlobal(state, "debugLog");
    RC rc = LuaBindingOpen(state);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    lua_pushlightuserdata(state, engine);
    lua_setfield(state, LUA_REGISTRYINDEX, ENGINE_REGISTRY_KEY);
    for (int index = 0; index < 2; index++) {
        lua_getfield(state, LUA_REGISTRYINDEX, IO_DEFAULT_KEYS[index]);
        lua_setfield(state, LUA_REGISTRYINDEX, IO_FIRST_KEYS[index]);
    }
    lua_settop(state, 0);
    return RC_SUCCESS;
}

// Closing the state runs the finalizers of the script's objects: that is
// part of the script's run. Lua calls them with hooks off, so neither a stop
// nor the periodic callback reaches a finalizer's own code, only the
// coroutines it runs; and no other thread arms the hook of a state that
// closes (its run is not marked for that). What the scripts left in the
// process is put back after it.
void LuaEngineDestroy(HSCRIPTENGINE engine)
{
    if (engine->lua) {
        if (engine->plainRan) LuaPlainRunBegin(engine);
        engine->runDepth++;
        lua_close(engine->lua);
        engine->runDepth--;
        ScriptMemoryCount(-static_cast<int64>(engine->luaMemoryCounted));
        engine->luaMemoryCounted = 0;
        engine->luaMemoryHeld = 0;
    }
    engine->lua = nullptr;
    LuaPlainRunEnd(engine, true);
}

// Logs and traces the message on top of the stack.
static void LuaReportError(HSCRIPTENGINE engine, const char *format)
{
    const char *message = lua_tostring(engine->lua, -1);
    if (!message) message = "(error object is not a string)";
    ScriptEngineLogError(engine, format, message);
    TraceFatal(NULL, TRACE_MODULE, __LINE__, "%s", message);
}

RC LuaEngineLoadScript(HSCRIPTENGINE engine, HSCRIPT script)
{
    LuaMemorySpared spared(engine);
    lua_State *state = engine->lua;
    if (!state) { REPORT_RC(RC_INIT_LUA); return RC_INIT_LUA; }
    HSTRING source = nullptr;
    const char *text = "";
    RC rc = ScriptQuerySource(script, &source);
    if (rc == RC_SUCCESS && source) rc = StringQueryUTF8String(source, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    lua_settop(state, 0);
    engine->resultCount = 0;
    luaL_unref(state, LUA_REGISTRYINDEX, engine->chunkReference);
    engine->chunkReference = LUA_NOREF;
    if (luaL_loadbufferx(state, text, strlen(text), "=script", "t") != LUA_OK) {
        LuaReportError(engine, "Error loading Lua script: '%s'");
        lua_settop(state, 0);
        REPORT_RC(RC_EXECUTE_LUA_SCRIPT);
        return RC_EXECUTE_LUA_SCRIPT;
    }
    engine->chunkReference = luaL_ref(state, LUA_REGISTRYINDEX);
    return RC_SUCCESS;
}

RC LuaEngineRunScript(HSCRIPTENGINE engine)
{
    LuaMemorySpared spared(engine);
    lua_State *state = engine->lua;
    if (!state) { REPORT_RC(RC_INIT_LUA); return RC_INIT_LUA; }
    if (engine->chunkReference == LUA_NOREF) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }
    lua_settop(state, 0);
    engine->resultCount = 0;
    lua_rawgeti(state, LUA_REGISTRYINDEX, engine->chunkReference);
    lua_State *before = LuaBeginRun(engine);
    engine->luaMemoryBounded++;
    int status = lua_pcall(state, 0, LUA_MULTRET, 0);
    engine->luaMemoryBounded--;
    bool stopped = LuaEndRun(engine, before);
    if (status != LUA_OK && stopped) {
        lua_settop(state, 0);
        REPORT_RC(RC_CANCELED);
        return ScriptEngineReportStopped(engine);
    }
    if (status != LUA_OK) {
        LuaReportError(engine, "Error executing Lua script: '%s'");
        engine->resultCount = 1;
        REPORT_RC(RC_EXECUTE_LUA_SCRIPT);
        return RC_EXECUTE_LUA_SCRIPT;
    }
    // What the main code returned stays for ScriptEngineQueryReturnValues
    // (a script element answers its length that way) until the next call,
    // run or load.
    engine->resultCount = lua_gettop(state);
    return RC_SUCCESS;
}

RC LuaEngineQueryFunctionExists(HSCRIPTENGINE engine, const char *name, bool *exists)
{
    LuaMemorySpared spared(engine);
    lua_State *state = engine->lua;
    if (!state) { REPORT_RC(RC_INIT_LUA); return RC_INIT_LUA; }
    lua_rawgeti(state, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_pushstring(state, name);
    lua_rawget(state, -2);
    *exists = lua_isfunction(state, -1);
    lua_pop(state, 2);
    return RC_SUCCESS;
}

RC LuaEngineSetGlobalInteger(HSCRIPTENGINE engine, const char *name, int64 value)
{
    LuaMemorySpared spared(engine);
    if (!engine->lua) { REPORT_RC(RC_INIT_LUA); return RC_INIT_LUA; }
    lua_pushnumber(engine->lua, static_cast<lua_Number>(value));
    LuaRawSetGlobal(engine->lua, name);
    return RC_SUCCESS;
}

RC LuaEngineSetGlobalObject(HSCRIPTENGINE engine, HSTRING name, const void *classRecord, void *object)
{
    LuaMemorySpared spared(engine);
    if (!engine->lua) { REPORT_RC(RC_INIT_LUA); return RC_INIT_LUA; }
    RC rc = LuaBindingPushObject(engine->lua, classRecord, name, object);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

static RC LuaPushArgument(HSCRIPTENGINE engine, const SCRIPT_ARGUMENT *argument, int index)
{
    lua_State *state = engine->lua;
    switch (argument->type) {
    case SCRIPT_ARGUMENT_OBJECT: {
        if (!argument->value.classRecord) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "No script class specified for parameter '%d'", index);
            REPORT_RC(RC_CLASS_NOT_SET);
            return RC_CLASS_NOT_SET;
        }
        RC rc = LuaBindingPushObject(state, argument->value.classRecord, nullptr, argument->object);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        return rc;
    }
    case SCRIPT_ARGUMENT_DOUBLE:
        lua_pushnumber(state, argument->value.doubleValue);
        return RC_SUCCESS;
    case SCRIPT_ARGUMENT_SIGNED:
        lua_pushnumber(state, static_cast<lua_Number>(argument->value.signedValue));
        return RC_SUCCESS;
    case SCRIPT_ARGUMENT_UNSIGNED:
        lua_pushnumber(state, static_cast<lua_Number>(static_cast<int64>(argument->value.unsignedValue)));
        return RC_SUCCESS;
    case SCRIPT_ARGUMENT_STRING: {
        const char *text = nullptr;
        RC rc = StringQueryUTF8String(argument->value.string, &text);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        lua_pushstring(state, text);
        return RC_SUCCESS;
    }
    case SCRIPT_ARGUMENT_BOOL:
        lua_pushboolean(state, argument->value.boolValue);
        return RC_SUCCESS;
    case SCRIPT_ARGUMENT_BYTE_VIEW: {
        // Lua has no file-like reader: the view comes as a ByteView object.
        const void *record = nullptr;
        RC rc = ScriptEngineQueryClass(engine, &record, "ByteView");
        if (rc == RC_SUCCESS && !record) rc = RC_CLASS_NOT_FOUND;
        if (rc == RC_SUCCESS) rc = LuaBindingPushObject(state, record, nullptr, argument->value.byteView);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        return rc;
    }
    default:
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error creating Lua value for parameter '%d'", index);
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
}

// Results of a call stay on the stack until the next call, run or load;
// every call starts on an empty stack so that repeated calls do not pile up.
RC LuaEngineCallFunction(HSCRIPTENGINE engine, const char *name, const SCRIPT_ARGUMENT_ARRAY *arguments)
{
    LuaMemorySpared spared(engine);
    lua_State *state = engine->lua;
    if (!state) { REPORT_RC(RC_INIT_LUA); return RC_INIT_LUA; }
    int32 count = arguments ? arguments->count : 0;
    lua_settop(state, 0);
    if (!lua_checkstack(state, count + 2)) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    lua_pushcfunction(state, LuaCallTrampoline);
    lua_pushstring(state, name);
    const SCRIPT_ARGUMENT *items = arguments ? static_cast<const SCRIPT_ARGUMENT *>(arguments->data) : nullptr;
    for (int32 i = 0; i < count; i++) {
        RC rc = LuaPushArgument(engine, &items[i], i);
        if (rc != RC_SUCCESS) {
            lua_settop(state, 0);
            REPORT_RC(rc);
            return rc;
        }
    }
    lua_State *before = LuaBeginRun(engine);
    engine->luaMemoryBounded++;
    int status = lua_pcall(state, count + 1, LUA_MULTRET, 0);
    engine->luaMemoryBounded--;
    bool stopped = LuaEndRun(engine, before);
    if (status != LUA_OK && stopped) {
        lua_settop(state, 0);
        REPORT_RC(RC_CANCELED);
        return ScriptEngineReportStopped(engine);
    }
    if (status != LUA_OK) {
        LuaReportError(engine, "Error executing Lua script: '%s'");
        engine->resultCount = 1;
        REPORT_RC(RC_EXECUTE_LUA_SCRIPT);
        return RC_EXECUTE_LUA_SCRIPT;
    }
    engine->resultCount = lua_gettop(state);
    return RC_SUCCESS;
}

// The values read from the top of the stack down: the first value is the
// last one the function returned (a Lua "return 1, 2, 3" gives 3, 2, 1), the
// order Lua scripts of data types and custom elements are written for.
RC LuaEngineQueryReturnValues(HSCRIPTENGINE engine)
{
    LuaMemorySpared spared(engine);
    lua_State *state = engine->lua;
    if (!state) { REPORT_RC(RC_INIT_LUA); return RC_INIT_LUA; }
    int32 count = engine->resultCount;
    if (count > lua_gettop(state)) count = lua_gettop(state);
    for (int32 i = 0; i < count; i++) {
        int slot = lua_gettop(state) - i;
        HVALUE value = nullptr;
        RC rc = ScriptEngineAppendReturnValue(engine, &value);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        int type = lua_type(state, slot);
        switch (type) {
        case LUA_TNIL:
            rc = ValueSetNumberSigned(value, 0);
            break;
        case LUA_TBOOLEAN:
            rc = ValueSetBoolean(value, lua_toboolean(state, slot) != 0);
            break;
        case LUA_TNUMBER:
            rc = ValueSetNumberFloat(value, lua_tonumber(state, slot));
            break;
        case LUA_TSTRING: {
            size_t length = 0;
            const char *text = lua_tolstring(state, slot, &length);
            HSTRING string = nullptr;
            rc = StringCreate(&string, engine->factory);
            if (rc == RC_SUCCESS) rc = StringSetUtf8StringWithLength(string, text, length);
            if (rc == RC_SUCCESS) {
                rc = ValueSetStringRef(value, string);
                if (rc == RC_SUCCESS) string = nullptr;
            }
            if (string && StringDestroy(string) != RC_SUCCESS) REPORT_DESTROY("string", "StringDestroy");
            break;
        }
        case LUA_TUSERDATA:
            ScriptEngineLogError(engine, "Unhandled script return value of type '%s'", lua_typename(state, type));
            rc = ValueSetNumberSigned(value, 0);
            break;
        default:
            ScriptEngineLogError(engine, "Unhandled script return value of type '%s'", lua_typename(state, type));
            break;
        }
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
    return RC_SUCCESS;
}
