// Script runners: one script run through the entry functions of its kind.
#include "scriptrunner.h"

#include <new>

// Runs one script by calling the entry functions that belong to its type. Creation takes
// references, gives the script an engine of its own or loads it into one handed in, runs it, calls
// its optional "init" and prepares what later calls reuse. Each processing function then checks
// the script's type, builds its arguments on the stack and calls into the engine; results arrive
// one at a time through a callback. "terminate" is tied to a successful "init" and is reached
// either from the callback's closing call or from the release of the last reference, whichever
// comes first.
static const char TRACE_MODULE[] = "Ostravel-It/c/scriptrunner";

struct _SCRIPT_RUNNER {
    int32 refCount;
    // True only when "init" was defined and returned success; without it "terminate" is skipped.
    bool initRan;
    // Shared by the closing callback and the destroy path, so that whichever comes second does
    // nothing.
    bool terminateCalled;
    HSCRIPTENGINE engine;    // one reference
    HSCRIPT script;          // one reference
    HLOGSRC logSource;       // one reference, or null
    HSTRINGFACTORY factory;  // one reference, or null for the default factory
    // Built once for a process-results script; only its object pointer changes from result to
    // result.
    SCRIPT_ARGUMENT_ARRAY resultArgument;  // processResult's one argument
    HSTRING processResultName;
    // The four range names are set for data-type scripts only and stay null otherwise, as
    // processResultName does for types other than process-results.
    HSTRING parseByteRangeName;
    HSTRING parseBitRangeName;
    HSTRING fillByteRangeName;
    HSTRING fillBitRangeName;
};

// Up to five arguments of one entry call, built on the caller's frame.
typedef struct _ENTRY_ARGUMENTS {
    // array.data points at these items, so a filled ENTRY_ARGUMENTS must not be copied or outlive
    // its frame, and the array must not be released or grown like a heap one.
    SCRIPT_ARGUMENT items[5];
    SCRIPT_ARGUMENT_ARRAY array;
} ENTRY_ARGUMENTS;

// Dresses the fixed items up as a dynamic array with count 0 and capacity 5, so that the engine
// gets the same array type as for resultArgument without any allocation.
static void ArgumentsInit(ENTRY_ARGUMENTS *arguments)
{
    *arguments = {};
    arguments->array.elementSize = sizeof(SCRIPT_ARGUMENT);
    arguments->array.growthStep = DYNAMIC_ARRAY_GROWTH_STEP;
    arguments->array.capacity = 5;
    arguments->array.data = arguments->items;
}

// Appends an object argument together with the engine's class record for className. The count goes
// up only after the lookup succeeded, so a failure leaves the list as it was. Neither add function
// checks the capacity: a caller may add five arguments at most.
static RC ArgumentsAddObject(HSCRIPTRUNNER runner, ENTRY_ARGUMENTS *arguments, const char *className, void *object)
{
    SCRIPT_ARGUMENT *argument = &arguments->items[arguments->array.count];
    RC rc = ScriptEngineQueryClass(runner->engine, &argument->value.classRecord, className);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // The lookup can succeed and still yield no class; that case is turned into an error here,
    // before the argument is counted.
    if (!argument->value.classRecord) { REPORT_RC(RC_CLASS_NOT_FOUND); return RC_CLASS_NOT_FOUND; }
    argument->type = SCRIPT_ARGUMENT_OBJECT;
    argument->object = object;
    arguments->array.count++;
    return RC_SUCCESS;
}

static void ArgumentsAddUnsigned(ENTRY_ARGUMENTS *arguments, uint64 value)
{
    SCRIPT_ARGUMENT *argument = &arguments->items[arguments->array.count++];
    argument->type = SCRIPT_ARGUMENT_UNSIGNED;
    argument->value.unsignedValue = value;
}

// Guards the entry functions: a script of another type gives RC_INVALID_CONTEXT before any script
// function is called.
static RC RunnerQueryType(HSCRIPTRUNNER runner, SCRIPT_TYPE expected)
{
    SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
    RC rc = ScriptQueryType(runner->script, &type);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (type != expected) { REPORT_RC(RC_INVALID_CONTEXT); return RC_INVALID_CONTEXT; }
    return RC_SUCCESS;
}

static RC RunnerFunctionExists(HSCRIPTRUNNER runner, HSTRING name, bool *exists)
{
    RC rc = ScriptEngineQueryFunctionExists(runner->engine, name, exists);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// Calls a function by its text name; optional functions only when defined.
static RC RunnerCallNamed(HSCRIPTRUNNER runner, const char *name, const SCRIPT_ARGUMENT_ARRAY *arguments,
                          bool optional, bool *called)
{
    // Cleared first, so the caller reads a defined value even when creating the name fails.
    if (called) *called = false;
    HSTRING nameString = nullptr;
    RC rc = StringCreateFromUtf8String(&nameString, runner->factory, name);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    bool exists = true;
    // A required function is not looked up: exists stays true and a missing one is left for the
    // engine call to deal with. An optional one that is missing gives success with called still
    // false.
    if (optional) rc = RunnerFunctionExists(runner, nameString, &exists);
    if (rc == RC_SUCCESS && exists) {
        // Set before the call, so it means "attempted"; a caller who needs "succeeded" must check
        // the return code too, as creation does for initRan.
        if (called) *called = true;
        rc = ScriptEngineCallFunction(runner->engine, nameString, arguments);
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (StringDestroy(nameString) != RC_SUCCESS) REPORT_DESTROY("nameString", "StringDestroy");
    return rc;
}

// "terminate" at most once, and only for a script whose "init" ran.
static RC ScriptRunnerTerminate(HSCRIPTRUNNER runner)
{
    if (!runner->initRan || runner->terminateCalled) return RC_SUCCESS;
    // Set before the call, so a "terminate" that fails is not tried a second time when the runner
    // is destroyed.
    runner->terminateCalled = true;
    RC rc = RunnerCallNamed(runner, "terminate", nullptr, true, nullptr);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// Also cleans up after a failed creation, hence the null checks: any member may still be unset. It
// does not call "terminate"; ScriptRunnerDestroy does that first, while the engine still exists.
static void RunnerFree(HSCRIPTRUNNER runner)
{
    DynamicArrayRelease32(&runner->resultArgument);
    if (runner->engine && ScriptEngineDestroy(runner->engine) != RC_SUCCESS)
        REPORT_DESTROY("runner->engine", "ScriptEngineDestroy");
    HSTRING names[] = {runner->processResultName, runner->parseByteRangeName, runner->parseBitRangeName,
                       runner->fillByteRangeName, runner->fillBitRangeName};
    for (HSTRING name : names)
        if (name && StringDestroy(name) != RC_SUCCESS) REPORT_DESTROY("name", "StringDestroy");
    if (runner->script && ScriptDestroy(runner->script) != RC_SUCCESS) REPORT_DESTROY("runner->script", "ScriptDestroy");
    if (runner->factory && StringFactoryDestroy(runner->factory) != RC_SUCCESS)
        REPORT_DESTROY("runner->factory", "StringFactoryDestroy");
    // The messages its source keeps are the mapping's that deferred them (a
    // custom element's runner goes at each read): that mapping writes them.
    if (runner->logSource && LogSrcDestroy(runner->logSource) != RC_SUCCESS)
        REPORT_DESTROY("runner->logSource", "LogSrcDestroy");
    delete runner;
}

// Creates the names and the argument for entry functions that may be called many times, so those
// calls need no new strings. Grammar, file and selection scripts get nothing here, since
// RunnerCallNamed makes their names per call.
static RC RunnerPrepareEntries(HSCRIPTRUNNER runner)
{
    SCRIPT_TYPE type = SCRIPT_TYPE_NONE;
    RC rc = ScriptQueryType(runner->script, &type);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (type == SCRIPT_TYPE_PROCESS_RESULTS) {
        rc = StringCreateFromUtf8String(&runner->processResultName, runner->factory, "processResult");
        // Makes room for the one element before its data pointer is used; count is set by hand
        // below because the slot is filled in place.
        if (rc == RC_SUCCESS) rc = DynamicArrayEnsure32(&runner->resultArgument, 1);
        if (rc == RC_SUCCESS) {
            SCRIPT_ARGUMENT *argument = static_cast<SCRIPT_ARGUMENT *>(runner->resultArgument.data);
            argument->type = SCRIPT_ARGUMENT_OBJECT;
            rc = ScriptEngineQueryClass(runner->engine, &argument->value.classRecord, "Result");
            if (rc == RC_SUCCESS && !argument->value.classRecord) rc = RC_CLASS_NOT_FOUND;
            runner->resultArgument.count = 1;
        }
    } else if (type == SCRIPT_TYPE_DATA_TYPE) {
        rc = StringCreateFromUtf8String(&runner->parseByteRangeName, runner->factory, "parseByteRange");
        if (rc == RC_SUCCESS) rc = StringCreateFromUtf8String(&runner->parseBitRangeName, runner->factory, "parseBitRange");
        if (rc == RC_SUCCESS) rc = StringCreateFromUtf8String(&runner->fillByteRangeName, runner->factory, "fillByteRange");
        if (rc == RC_SUCCESS) rc = StringCreateFromUtf8String(&runner->fillBitRangeName, runner->factory, "fillBitRange");
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// Builds the runner step by step, each step running only while rc is still success; any failure
// frees the partial runner and leaves *out untouched. With an engine given, the runner shares it
// through a reference; without one it creates its own.
RC ScriptRunnerCreateWithEngine(HSCRIPTRUNNER *out, HSCRIPT script, HLOGSRC logSource, HSTRINGFACTORY factory,
                                HSCRIPTENGINE engine)
{
    if (!out || !script) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HSCRIPTRUNNER runner = new (std::nothrow) _SCRIPT_RUNNER();
    if (!runner) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    runner->refCount = 1;
    RC rc = DynamicArrayInit32(&runner->resultArgument, sizeof(SCRIPT_ARGUMENT));
    if (rc == RC_SUCCESS) rc = ScriptCreateReference(&runner->script, script);
    if (rc == RC_SUCCESS && logSource) {
        rc = LogSrcCreateReference(&runner->logSource, logSource);
        HLOG log = nullptr;
        // A factory passed in wins. Otherwise the log's factory is used, and with neither a
        // factory nor a log source runner->factory stays null.
        if (rc == RC_SUCCESS && !factory) rc = LogSrcQueryLog(logSource, &log);
        if (rc == RC_SUCCESS && log) rc = LogQueryStringFactory(log, &factory);
    }
    if (rc == RC_SUCCESS && factory) rc = StringFactoryCreateReference(&runner->factory, factory);
    if (rc == RC_SUCCESS) {
        if (engine) {
            HSTRING source = nullptr;
            rc = ScriptEngineCreateReference(&runner->engine, engine);
            if (rc == RC_SUCCESS) rc = ScriptQuerySource(script, &source);
            // A script without a source is not loaded into the shared engine, though the engine is
            // still run below.
            if (rc == RC_SUCCESS && source) rc = ScriptEngineLoadScript(engine, script);
        } else {
            rc = ScriptEngineCreateForScript(&runner->engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, script, logSource,
                                             runner->factory);
        }
    }
    // Must come before "init" is looked up, so that functions the script defines while running can
    // be found.
    if (rc == RC_SUCCESS) rc = ScriptEngineRunScript(runner->engine);
    if (rc == RC_SUCCESS) {
        bool called = false;
        rc = RunnerCallNamed(runner, "init", nullptr, true, &called);
        // Both conditions count: a missing "init" gives success with called false, a failing one
        // gives called true with an error.
        runner->initRan = rc == RC_SUCCESS && called;
    }
    if (rc == RC_SUCCESS) rc = RunnerPrepareEntries(runner);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        RunnerFree(runner);
        return rc;
    }
    *out = runner;
    return RC_SUCCESS;
}

RC ScriptRunnerCreate(HSCRIPTRUNNER *out, HSCRIPT script, HLOGSRC logSource, HSTRINGFACTORY factory)
{
    RC rc = ScriptRunnerCreateWithEngine(out, script, logSource, factory, nullptr);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC ScriptRunnerDestroy(HSCRIPTRUNNER runner)
{
    if (!runner) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // Only the last reference goes on to "terminate" and the release.
    if (--runner->refCount > 0) return RC_SUCCESS;
    // A failing "terminate" is reported, but the runner goes all the same.
    RC rc = ScriptRunnerTerminate(runner);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    RunnerFree(runner);
    return rc;
}

// For grammar scripts only. "processGrammar" is called as a required function, so its absence is
// not passed over silently as it is for "init".
RC ScriptRunnerProcessGrammar(HSCRIPTRUNNER runner, HGRAMMAR grammar)
{
    if (!runner) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = RunnerQueryType(runner, SCRIPT_TYPE_GRAMMAR);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    ENTRY_ARGUMENTS arguments;
    ArgumentsInit(&arguments);
    rc = ArgumentsAddObject(runner, &arguments, "Grammar", grammar);
    if (rc == RC_SUCCESS) rc = RunnerCallNamed(runner, "processGrammar", &arguments.array, false, nullptr);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// The counterpart for file scripts, which get the whole byte array as their one argument.
RC ScriptRunnerProcessByteArray(HSCRIPTRUNNER runner, HBYTEARRAY array)
{
    if (!runner) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = RunnerQueryType(runner, SCRIPT_TYPE_FILE);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    ENTRY_ARGUMENTS arguments;
    ArgumentsInit(&arguments);
    rc = ArgumentsAddObject(runner, &arguments, "ByteArray", array);
    if (rc == RC_SUCCESS) rc = RunnerCallNamed(runner, "processByteArray", &arguments.array, false, nullptr);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// For selection scripts. The range is passed as two numbers, so the script receives view, array,
// position and length in that order.
RC ScriptRunnerProcessByteRange(HSCRIPTRUNNER runner, HBYTEVIEW view, HBYTEARRAY array, const BYTEARRAYRANGE *range)
{
    if (!runner || !range) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = RunnerQueryType(runner, SCRIPT_TYPE_SELECTION);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    ENTRY_ARGUMENTS arguments;
    ArgumentsInit(&arguments);
    rc = ArgumentsAddObject(runner, &arguments, "ByteView", view);
    if (rc == RC_SUCCESS) rc = ArgumentsAddObject(runner, &arguments, "ByteArray", array);
    if (rc == RC_SUCCESS) {
        ArgumentsAddUnsigned(&arguments, range->position);
        ArgumentsAddUnsigned(&arguments, range->length);
        rc = RunnerCallNamed(runner, "processByteRange", &arguments.array, false, nullptr);
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// Calls a data-type script's parse function with element, view, position, length and results,
// which fills all five argument slots. parseBitRange is preferred when defined; otherwise
// parseByteRange is called without a lookup. *bitFunction tells the caller which one ran and is
// written only on success.
RC ScriptRunnerParseRange(HSCRIPTRUNNER runner, STRUCTURE_ELEMENT *element, const BYTEARRAYRANGE *range,
                          HBYTEVIEW view, HPARSINGRESULTS results, bool *bitFunction)
{
    if (!runner || !range || !bitFunction) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = RunnerQueryType(runner, SCRIPT_TYPE_DATA_TYPE);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    ENTRY_ARGUMENTS arguments;
    ArgumentsInit(&arguments);
    rc = ArgumentsAddObject(runner, &arguments, "Element", element);
    if (rc == RC_SUCCESS) rc = ArgumentsAddObject(runner, &arguments, "ByteView", view);
    if (rc == RC_SUCCESS) {
        ArgumentsAddUnsigned(&arguments, range->position);
        ArgumentsAddUnsigned(&arguments, range->length);
        rc = ArgumentsAddObject(runner, &arguments, "Results", results);
    }
    bool bits = false;
    if (rc == RC_SUCCESS) rc = RunnerFunctionExists(runner, runner->parseBitRangeName, &bits);
    HSTRING name = bits ? runner->parseBitRangeName : runner->parseByteRangeName;
    if (rc == RC_SUCCESS) rc = ScriptEngineCallFunction(runner->engine, name, &arguments.array);
    // Data-type scripts share the mapper's engine: the next one defines its own.
    if (rc == RC_SUCCESS) rc = ScriptEngineDeleteFunction(runner->engine, name);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *bitFunction = bits;
    return RC_SUCCESS;
}

// Hands the runner to ResultsProcessNewResults as user data, so each result comes back through
// ScriptRunnerResultCallback; final is passed on unchanged.
RC ScriptRunnerProcessResults(HSCRIPTRUNNER runner, HPARSINGRESULTS results, bool final)
{
    if (!runner || !results) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = RunnerQueryType(runner, SCRIPT_TYPE_PROCESS_RESULTS);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = ResultsProcessNewResults(results, ScriptRunnerResultCallback, runner, final);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// Calls a data-type script's fill function with value, array, start and length. Both numbers are
// in bits whichever function is chosen: a result starting at bit 16 with 8 bits passes 16 and 8 to
// fillByteRange as well.
RC ScriptRunnerFillRange(HSCRIPTRUNNER runner, HPARSINGRESULT result, HVALUE value, HBYTEARRAY array)
{
    if (!runner || !result) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = RunnerQueryType(runner, SCRIPT_TYPE_DATA_TYPE);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    int64 start = 0, length = 0;
    rc = ResultQueryStartBits(result, &start);
    if (rc == RC_SUCCESS) rc = ResultQueryLengthBits(result, &length);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    ENTRY_ARGUMENTS arguments;
    ArgumentsInit(&arguments);
    rc = ArgumentsAddObject(runner, &arguments, "Value", value);
    if (rc == RC_SUCCESS) rc = ArgumentsAddObject(runner, &arguments, "ByteArray", array);
    bool bits = false;
    if (rc == RC_SUCCESS) {
        ArgumentsAddUnsigned(&arguments, static_cast<uint64>(start));
        ArgumentsAddUnsigned(&arguments, static_cast<uint64>(length));
        rc = RunnerFunctionExists(runner, runner->fillBitRangeName, &bits);
    }
    if (rc == RC_SUCCESS)
        rc = ScriptEngineCallFunction(runner->engine, bits ? runner->fillBitRangeName : runner->fillByteRangeName,
                                      &arguments.array);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// Either fill function is enough. The bit variant is looked up only when the byte variant is
// missing, and *canFill is left alone on failure.
RC ScriptRunnerQueryCanFill(HSCRIPTRUNNER runner, bool *canFill)
{
    if (!runner || !canFill) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = RunnerQueryType(runner, SCRIPT_TYPE_DATA_TYPE);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    bool exists = false;
    rc = RunnerFunctionExists(runner, runner->fillByteRangeName, &exists);
    if (rc == RC_SUCCESS && !exists) rc = RunnerFunctionExists(runner, runner->fillBitRangeName, &exists);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    *canFill = exists;
    return RC_SUCCESS;
}

// Has the callback shape with an untyped userData, which must be the runner. A null result is the
// closing call and leads to "terminate"; the flag there makes a later destroy skip it.
RC ScriptRunnerResultCallback(HPARSINGRESULT result, void *userData)
{
    HSCRIPTRUNNER runner = static_cast<HSCRIPTRUNNER>(userData);
    if (!runner) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = RunnerQueryType(runner, SCRIPT_TYPE_PROCESS_RESULTS);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (!result) {
        rc = ScriptRunnerTerminate(runner);
    } else {
        // Overwritten before every call, so the pointer kept from the previous result is not
        // handed to the script again.
        static_cast<SCRIPT_ARGUMENT *>(runner->resultArgument.data)->object = result;
        rc = ScriptEngineCallFunction(runner->engine, runner->processResultName, &runner->resultArgument);
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// Asks the engine directly and, unlike the processing functions, accepts a script of any type.
RC ScriptRunnerQueryReturnValues(HSCRIPTRUNNER runner, SCRIPT_RETURN_VALUE_ARRAY **values)
{
    if (!runner) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = ScriptEngineQueryReturnValues(runner->engine, values);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}
