// Script environments and script engines.
//
// An environment (HSCRIPTENGINE_MODULE) holds what one script language needs
// once per process; the program creates one for Lua, Python and binary
// templates at start and keeps them until it ends. An engine (HSCRIPTENGINE)
// is one place where scripts of a language run: a Lua state of its own, a
// namespace of its own in the one embedded Python interpreter, or a
// binary-template engine that drives an inner Python engine. Engines load a
// script, run its main code, call its functions with typed arguments, hand
// back what the functions returned as values and send everything the
// scripts print to their log source.
//
// Threads: an engine is used by one thread at a time. Python engines on
// different threads take turns in the interpreter: every entry into Python
// is bracketed by ScriptEngineLock/ScriptEngineUnlock, which take the
// interpreter lock on the outermost lock of a thread and give it up on the
// outermost unlock, so one engine's script may create and use another
// engine on the same thread. Lua engines take no lock.
#ifndef OSTRAVEL_KOSCRIPT_H
#define OSTRAVEL_KOSCRIPT_H

#include "kortypes.h"
#include "rc.h"
#include "array.h"
#include "strutil.h"
#include "log.h"
#include "value.h"
#include "scripts.h"
#include "bytearray.h"

typedef struct _SCRIPT_ENGINE_MODULE *HSCRIPTENGINE_MODULE;
typedef struct _SCRIPT_ENGINE *HSCRIPTENGINE;

// Who owns the Python interpreter.
typedef enum _SCRIPT_ENGINE_MODULE_MODE {
    SCRIPT_ENGINE_MODULE_MODE_OWN = 1,      // the environment starts and finalises it
    SCRIPT_ENGINE_MODULE_MODE_RUNNING = 2,  // it runs already (the engine was loaded into Python)
} SCRIPT_ENGINE_MODULE_MODE;

// The structure mapper's environment number plus one.
typedef enum _SCRIPT_ENGINE_ENVIRONMENT {
    SCRIPT_ENGINE_ENVIRONMENT_MAPPING = 1,     // mapping thread, patch reader, script runners
    SCRIPT_ENGINE_ENVIRONMENT_SCRIPT = 2,      // a structure mapper created by a script
    SCRIPT_ENGINE_ENVIRONMENT_UNUSED = 3,
    SCRIPT_ENGINE_ENVIRONMENT_REFERENCE = 4,   // mapping of a referenced grammar
} SCRIPT_ENGINE_ENVIRONMENT;

// ---------------------------------------------------------------- arguments

typedef enum _SCRIPT_ARGUMENT_TYPE {
    SCRIPT_ARGUMENT_OBJECT = 0,     // engine object; value.classRecord names its scripting class
    SCRIPT_ARGUMENT_DOUBLE = 1,     // Python receives it truncated to an integer
    SCRIPT_ARGUMENT_SIGNED = 2,
    SCRIPT_ARGUMENT_UNSIGNED = 3,   // Lua receives the 64 bits taken as signed
    SCRIPT_ARGUMENT_STRING = 4,     // HSTRING, passed as its UTF-8 text
    SCRIPT_ARGUMENT_BOOL = 5,
    SCRIPT_ARGUMENT_BYTE_VIEW = 6,  // Python only: a korvanith.ByteView reader
} SCRIPT_ARGUMENT_TYPE;

// One argument of a script function call (24 bytes).
typedef struct _SCRIPT_ARGUMENT {
    int32 type;  // SCRIPT_ARGUMENT_TYPE
    union {
        double doubleValue;
        int64 signedValue;
        uint64 unsignedValue;
        HSTRING string;
        bool boolValue;
        HBYTEVIEW byteView;
        const void *classRecord;  // SCRIPT_ARGUMENT_OBJECT: from ScriptEngineQueryClass
    } value;
    void *object;  // SCRIPT_ARGUMENT_OBJECT only
} SCRIPT_ARGUMENT;

// Arguments of one call; element size sizeof(SCRIPT_ARGUMENT). The caller
// builds and frees it (DynamicArrayInit32 / DynamicArrayRelease32).
typedef DYNAMIC_ARRAY32 SCRIPT_ARGUMENT_ARRAY;

// Values of the last call, one HVALUE per element; owned by the engine and
// valid until its next call, run or load.
typedef DYNAMIC_ARRAY SCRIPT_RETURN_VALUE_ARRAY;

// Output channels of a script.
typedef enum _SCRIPT_OUTPUT_CHANNEL {
    SCRIPT_OUTPUT_STDOUT = 0,  // log code 4000, SEVERITY_INFO
    SCRIPT_OUTPUT_STDERR = 1,  // log code 2000, SEVERITY_ERROR
    SCRIPT_OUTPUT_DEBUG = 2,   // log code 6000, SEVERITY_DEBUG
} SCRIPT_OUTPUT_CHANNEL;

// ---------------------------------------------------------------- environments

// Creates the environment of a language kind (SCRIPT_ENGINE_TYPE) and makes
// it the process-wide one of its kind. The Python environment starts the
// interpreter (mode 1) and leaves it with no thread inside. The binary
// template environment needs the program folder (may be null: no template
// can be loaded then). factory may be null (the default factory).
// RC_INVALID_PARAMETER for kind 0.
RC ScriptEngineModuleCreate(HSCRIPTENGINE_MODULE *out, int32 mode, SCRIPT_ENGINE_TYPE kind,
                            HSTRINGFACTORY factory, HSTRING folder);
// Drops one reference; the last one clears the process-wide pointer of its
// kind (the Python environment finalises the interpreter in mode 1).
RC ScriptEngineModuleDestroy(HSCRIPTENGINE_MODULE module);

// ---------------------------------------------------------------- engines

// A new engine of a kind with one reference. logSource and factory may be
// null (output then goes to the process's standard output; the default
// factory). RC_INVALID_CONTEXT for a Python engine without the Python
// environment.
RC ScriptEngineCreate(HSCRIPTENGINE *out, SCRIPT_ENGINE_ENVIRONMENT environment, SCRIPT_ENGINE_TYPE kind,
                      HLOGSRC logSource, HSTRINGFACTORY factory);
// An engine of the script's language with the script loaded when it has source.
RC ScriptEngineCreateForScript(HSCRIPTENGINE *out, SCRIPT_ENGINE_ENVIRONMENT environment, HSCRIPT script,
                               HLOGSRC logSource, HSTRINGFACTORY factory);
RC ScriptEngineCreateReference(HSCRIPTENGINE *out, HSCRIPTENGINE engine);
// Drops one reference. The last one releases the script's objects as part
// of its run, under its periodic callback and stop flag: Python waits for
// the threads its scripts started (see ScriptEngineRequestStop), then frees
// its globals (their __del__ methods run); Lua closes its state (its
// finalizers run, which Lua runs with hooks off: no stop reaches them).
RC ScriptEngineDestroy(HSCRIPTENGINE engine);

// Prepares the script's main code. Lua: a syntax error is logged and gives
// RC_EXECUTE_LUA_SCRIPT. Python: compiled once per script object and kept on
// it; a syntax error is logged and is no failure (the run raises it again).
RC ScriptEngineLoadScript(HSCRIPTENGINE engine, HSCRIPT script);
// Runs the loaded main code. A Lua error is logged and gives
// RC_EXECUTE_LUA_SCRIPT; a Python exception goes to the log and is no failure.
RC ScriptEngineRunScript(HSCRIPTENGINE engine);
// Whether the script's globals hold a function (Lua) or a name (Python).
RC ScriptEngineQueryFunctionExists(HSCRIPTENGINE engine, HSTRING name, bool *exists);
// Removes a name from the globals (Python only; a missing name is logged).
RC ScriptEngineDeleteFunction(HSCRIPTENGINE engine, HSTRING name);
// Sets an integer global; module is a Python module to set it in instead of
// the globals (null for the globals; Lua engines always set a global; a
// binary-template engine sets it in its inner engine, for the bridge).
RC ScriptEngineSetGlobalInteger(HSCRIPTENGINE engine, void *module, const char *name, int64 value);
// Publishes an engine object (not retained) as a global of a scripting class.
// RC_CLASS_NOT_FOUND for a class the binding does not know.
RC ScriptEngineSetGlobalObject(HSCRIPTENGINE engine, const char *name, const char *className, void *object);
// The binding's class record of a class name (cached per engine); null for
// a name the binding does not know.
RC ScriptEngineQueryClass(HSCRIPTENGINE engine, const void **classRecord, const char *className);

// Calls a function of the loaded script with at most 8 arguments (arguments
// may be null). Lua: an error is logged, RC_EXECUTE_LUA_SCRIPT. Python: a
// raised exception is logged with its traceback, RC_CALL_PYTHON_METHOD; more
// than 8 arguments give RC_OUT_OF_RANGE without calling.
RC ScriptEngineCallFunction(HSCRIPTENGINE engine, HSTRING name, const SCRIPT_ARGUMENT_ARRAY *arguments);
// What the last call returned, in the order the function returned it; null
// when it returned nothing usable. The engine owns the array and its values.
// A binary-template engine answers what its last run's bridge returned.
RC ScriptEngineQueryReturnValues(HSCRIPTENGINE engine, SCRIPT_RETURN_VALUE_ARRAY **values);

// Emits the collected text of a channel as one log message "<Lua|Python>: '<text>'"
// (a final line feed cut) and empties the channel.
RC ScriptEngineFlushOutput(HSCRIPTENGINE engine, SCRIPT_OUTPUT_CHANNEL channel);
// Writes text (may be null) to the debug channel of the Python engine that
// runs on the calling thread and flushes it: the scripting API's debugLog.
RC ScriptEngineDebugLog(const char *text);

// Asks the run or call the engine has in progress to stop; callable from
// any thread while the caller holds a reference to the engine. The stopped
// run or call logs "<Lua|Python> script stopped" and returns RC_CANCELED;
// the engine stays usable. Every run or call starts with the request
// cleared, so a request made while nothing runs does nothing (callers keep
// their own cancel state for the work between calls). Binary-template
// engines pass the request to their Python engine.
// Lua: a hook, present only during runs and calls, raises the error
// "Script stopped" at the next instruction or function call (the request
// arms it, from any thread) and then at every instruction, so a pcall in
// the script cannot swallow it.
// Python: takes the interpreter lock (waiting while another thread holds it
// in a long native operation) and raises korvanith.ScriptStopped, derived
// from BaseException, in the thread of this engine's call only; "except
// Exception" lets it pass. Until the run ends, a trace function on that
// thread raises it again at every line and call, so a script that catches
// it (bare except, except BaseException) ends too: its handlers do not run
// to their end. A stop delivered after the run has ended is dropped there,
// so that nothing of it remains for later runs. Threads started by the
// engine's scripts (and by their threads) are the script's too: the request
// stops them through the same trace function, for good (the script starts
// no thread after it), and the engine's release waits for them while they
// run: an engine with a periodic callback calls it meanwhile and stops them
// when asked, one without stops them at once; a thread stuck in a native
// call is left behind after a few seconds. Native code in either language
// (a long string operation, a blocking read) is not interrupted: the stop
// comes when it returns. Python off the interpreter's main thread (a
// mapping's script, a script's thread), where no signal handler interrupts
// a wait: the stop wakes time.sleep, os.read and select.select, ends the
// waits for the locks "threading" makes (and so of its events, conditions
// and semaphores, of queue.Queue and queue.SimpleQueue, of the results of
// concurrent.futures and of multiprocessing's pools), also inside the code
// of "threading", and kills the child that a "with" (subprocess.run and the
// like) waits for, so those waits end too.
RC ScriptEngineRequestStop(HSCRIPTENGINE engine);

// The caller's own cancel state (null: none), read atomically from the
// engine's thread: a run or call that begins while it is set is stopped as
// if asked by ScriptEngineRequestStop, so a request made between the
// caller's last look at its state and the start of the run is not lost. The
// flag must outlive the engine or be set back to null first. Binary-template
// engines pass it to their Python engine.
RC ScriptEngineSetStopFlag(HSCRIPTENGINE engine, const bool *flag);

// The bytes scripts hold: what the Lua states hold and what the program's
// own Python interpreter took beyond its start-up. Scripts allocate within
// the results' memory bound (ResultsQueryMemoryBound), together with the
// results: past it an allocation of a script's code fails with the
// language's memory error (Lua's "not enough memory", Python's MemoryError),
// which ends the script unless it handles it; the engines' own work (their
// start, the report of an error) is never refused. A Python that loaded the
// engine keeps its memory uncounted.
RC ScriptEngineQueryMemoryInUse(uint64 *bytes);
// Whether a script's call of the program's classes may take bytes more: the
// counts and what the process took untracked since the scripts' runs began
// (their memory watch) stay within the bound. Calls of less than
// SCRIPT_MEMORY_CHECKED_BYTES always may: the watch sees what they add up to.
enum { SCRIPT_MEMORY_CHECKED_BYTES = 1 << 20 };
bool ScriptMemoryAllows(uint64 bytes);

// Called on the engine's thread while one of its runs or calls, or its last
// release (ScriptEngineDestroy), is in progress, at most about every
// SCRIPT_ENGINE_PERIODIC_MILLISECONDS of run time (never from inside a call
// of itself); it may ask the engine to stop
// (ScriptEngineRequestStop) and may do other work of its thread, but must not
// use, change or release this engine.
typedef void (*SCRIPT_ENGINE_PERIODIC_CALLBACK)(HSCRIPTENGINE engine, void *user);
enum { SCRIPT_ENGINE_PERIODIC_MILLISECONDS = 50 };

// Sets the periodic callback of the engine's runs and calls (null: none, the
// default). While a run or call of an engine with a callback is in progress,
// a timer thread brings the callback every period; nothing is asked while no
// such run is in progress. Lua: the timer thread arms the hook of the run,
// which calls back at the next instruction or function call (after a long
// library call, when it returns); the hook also looks at the clock every
// 10,000 instructions. Python: on the thread that started the interpreter
// only, the timer thread asks the interpreter to call back there (Python
// runs such requests only on that thread and only between bytecodes: not on
// other threads, not during a blocking native call such as time.sleep).
// Binary-template engines pass it to their Python engine. Set it from the
// engine's thread while nothing runs.
RC ScriptEngineSetPeriodicCallback(HSCRIPTENGINE engine, SCRIPT_ENGINE_PERIODIC_CALLBACK callback, void *user);
// As ScriptEngineCreate, with the periodic callback set from the start (see
// ScriptEngineSetPeriodicCallback). Python runs one script at a time: a
// Python engine made so waits here, with the callback, while another
// thread's script holds the interpreter, then keeps it until its release;
// a stop request (ScriptEngineRequestStop from the callback) or the stop
// flag ends the wait with RC_CANCELED, nothing created or held. For a
// window script, which must not wait without bound.
RC ScriptEngineCreateWatched(HSCRIPTENGINE *out, SCRIPT_ENGINE_ENVIRONMENT environment, SCRIPT_ENGINE_TYPE kind,
                             HLOGSRC logSource, HSTRINGFACTORY factory, SCRIPT_ENGINE_PERIODIC_CALLBACK callback,
                             void *user);

// For a thread that waits, in a short loop, for another thread that may
// need the Python interpreter: gives the interpreter lock up for a moment
// when the calling thread holds it, else only lets other threads run.
void ScriptEngineYieldInterpreter();

// Brackets every entry into the Python interpreter (Python engines; other
// kinds do nothing). Nested locks of a thread only count.
RC ScriptEngineLock(HSCRIPTENGINE engine);
RC ScriptEngineUnlock(HSCRIPTENGINE engine);

#endif
