// Script environments and engines: what all languages share (records,
// dispatch by kind, class lookup, output channels, return values) and the
// binary-template engine, which drives an inner Python engine.
#include "koscript.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include "fileutil.h"
#include "korenv.h"
#include "koscriptint.h"
#include "koscriptprocess.h"
#include "results.h"
#include "../Generated/korbinding.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/koscript";

HSCRIPTENGINE_MODULE scriptModuleLua = nullptr;
HSCRIPTENGINE_MODULE scriptModulePython = nullptr;
HSCRIPTENGINE_MODULE scriptModuleBinaryTemplate = nullptr;

// Log code and severity of each SCRIPT_OUTPUT_CHANNEL.
static const struct {
    int code;
    LOG_SEVERITY severity;
} outputChannels[] = {
    {4000, SEVERITY_INFO},
    {2000, SEVERITY_ERROR},
    {6000, SEVERITY_DEBUG},
};

// BINARY_TEMPLATE_BRIDGE: the bridge program, generated from
// Ostravel-It/bintemp/bridge.py. It imports the template packages of
// "BinTemp.zip", so a missing archive shows as an import error in the log.
#include "binarytemplatebridge.h"

static const char BINARY_TEMPLATE_ENTRY[] = "parseBinaryTemplate";

// ---------------------------------------------------------------- environments

// The folder as a Python string literal: quotes, backslashes and control
// characters escaped, so no folder name can end the literal.
static RC AppendPythonLiteral(HSTRING target, const char *text)
{
    std::string literal = "'";
    try {
        for (const char *c = text; *c; c++) {
            unsigned char byte = static_cast<unsigned char>(*c);
            if (byte == '\\' || byte == '\'') {
                literal += '\\';
                literal += *c;
            } else if (byte < 0x20 || byte == 0x7f) {
                char escaped[5];
                snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                literal += escaped;
            } else {
                literal += *c;
            }
        }
        literal += '\'';
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    HSTRING part = nullptr;
    RC rc = StringCreateFromUtf8String(&part, nullptr, literal.c_str());
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = StringAppend(target, part);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (StringDestroy(part) != RC_SUCCESS) REPORT_DESTROY("part", "StringDestroy");
    return rc;
}

static RC CreatePythonScript(HSCRIPT *out, HSTRING source)
{
    HSCRIPT script = nullptr;
    RC rc = ScriptCreate(&script);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = ScriptSetLanguage(script, SCRIPT_ENGINE_PYTHON);
    if (rc == RC_SUCCESS) rc = ScriptSetSource(script, source);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        if (ScriptDestroy(script) != RC_SUCCESS) REPORT_DESTROY("script", "ScriptDestroy");
        return rc;
    }
    *out = script;
    return RC_SUCCESS;
}

// The path-line script puts the archive on sys.path; the bridge script
// defines the template entry.
static RC BinaryTemplateModuleCreate(HSCRIPTENGINE_MODULE module, HSTRING folder)
{
    HSTRING archive = nullptr, archiveName = nullptr, pathLine = nullptr, bridge = nullptr;
    RC rc = StringCreateCopy(&archive, folder);
    if (rc == RC_SUCCESS) rc = StringCreateFromUtf8String(&archiveName, module->factory, "BinTemp.zip");
    if (rc == RC_SUCCESS) rc = FileAppendPathComponent(archive, archiveName);
    // It may run again in the one interpreter (a module for another folder): the entry goes in once.
    if (rc == RC_SUCCESS) rc = StringCreateFromUtf8String(&pathLine, module->factory, "import sys\narchive = ");
    if (rc == RC_SUCCESS) {
        const char *archiveText = nullptr;
        rc = StringQueryUTF8String(archive, &archiveText);
        if (rc == RC_SUCCESS) rc = AppendPythonLiteral(pathLine, archiveText);
    }
    if (rc == RC_SUCCESS)
        rc = StringAppendFormat(pathLine, "\nif archive not in sys.path:\n    sys.path.insert(1, archive)\n"
                                          "del archive\n");
    if (rc == RC_SUCCESS) rc = CreatePythonScript(&module->pathLineScript, pathLine);
    if (rc == RC_SUCCESS) rc = StringCreateFromUtf8String(&bridge, module->factory, BINARY_TEMPLATE_BRIDGE);
    if (rc == RC_SUCCESS) rc = CreatePythonScript(&module->bridgeScript, bridge);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    HSTRING temporaries[] = {archive, archiveName, pathLine, bridge};
    for (HSTRING string : temporaries)
        if (string && StringDestroy(string) != RC_SUCCESS) REPORT_DESTROY("string", "StringDestroy");
    return rc;
}

// Puts the archive on sys.path as the program's own change, once, before any
// script runs where the module is made at the start: every script's state of
// the process (koscriptprocess.h) then holds it, so no script's end takes it
// away again or is said to have changed the path.
static RC BinaryTemplatePutArchiveOnPath(HSCRIPTENGINE_MODULE module)
{
    if (module->archiveOnPath) return RC_SUCCESS;
    HSCRIPTENGINE engine = nullptr;
    RC rc = ScriptEngineCreate(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_PYTHON, nullptr,
                               module->factory);
    if (rc == RC_SUCCESS) {
        engine->keepsNoProcess = true;
        rc = ScriptEngineLoadScript(engine, module->pathLineScript);
        if (rc == RC_SUCCESS) rc = ScriptEngineRunScript(engine);
        if (ScriptEngineDestroy(engine) != RC_SUCCESS) REPORT_DESTROY("engine", "ScriptEngineDestroy");
    }
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    module->archiveOnPath = true;
    return RC_SUCCESS;
}

static void ModuleFree(HSCRIPTENGINE_MODULE module)
{
    if (module->pathLineScript && ScriptDestroy(module->pathLineScript) != RC_SUCCESS)
        REPORT_DESTROY("module->pathLineScript", "ScriptDestroy");
    if (module->bridgeScript && ScriptDestroy(module->bridgeScript) != RC_SUCCESS)
        REPORT_DESTROY("module->bridgeScript", "ScriptDestroy");
    if (module->factory && StringFactoryDestroy(module->factory) != RC_SUCCESS)
        REPORT_DESTROY("module->factory", "StringFactoryDestroy");
    delete module;
}

RC ScriptEngineModuleCreate(HSCRIPTENGINE_MODULE *out, int32 mode, SCRIPT_ENGINE_TYPE kind,
                            HSTRINGFACTORY factory, HSTRING folder)
{
    if (!out || kind == SCRIPT_ENGINE_NONE) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HSCRIPTENGINE_MODULE module = new (std::nothrow) _SCRIPT_ENGINE_MODULE();
    if (!module) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    module->refCount = 1;
    module->kind = kind;
    module->mode = mode;
    RC rc = RC_SUCCESS;
    if (factory) rc = StringFactoryCreateReference(&module->factory, factory);
    if (rc == RC_SUCCESS) {
        switch (kind) {
        case SCRIPT_ENGINE_LUA:
            scriptModuleLua = module;
            break;
        case SCRIPT_ENGINE_PYTHON:
            rc = PythonModuleCreate(module);
            if (rc == RC_SUCCESS) scriptModulePython = module;
            break;
        case SCRIPT_ENGINE_BINARY_TEMPLATE:
            if (folder) rc = BinaryTemplateModuleCreate(module, folder);
            // Without Python yet, the first template load does it.
            if (rc == RC_SUCCESS && folder && scriptModulePython && BinaryTemplatePutArchiveOnPath(module) != RC_SUCCESS)
                TraceFatal(NULL, TRACE_MODULE, __LINE__, "The template archive could not be put on Python's path");
            if (rc == RC_SUCCESS) scriptModuleBinaryTemplate = module;
            break;
        default:
            break;
        }
    }
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        ModuleFree(module);
        return rc;
    }
    *out = module;
    return RC_SUCCESS;
}

RC ScriptEngineModuleDestroy(HSCRIPTENGINE_MODULE module)
{
    if (!module || module->kind == SCRIPT_ENGINE_NONE) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (--module->refCount > 0) return RC_SUCCESS;
    switch (module->kind) {
    case SCRIPT_ENGINE_LUA:
        if (scriptModuleLua == module) scriptModuleLua = nullptr;
        break;
    case SCRIPT_ENGINE_PYTHON:
        PythonModuleDestroy(module);
        if (scriptModulePython == module) scriptModulePython = nullptr;
        break;
    case SCRIPT_ENGINE_BINARY_TEMPLATE:
        if (scriptModuleBinaryTemplate == module) scriptModuleBinaryTemplate = nullptr;
        break;
    default:
        break;
    }
    ModuleFree(module);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- engine records

void ScriptEngineLogError(HSCRIPTENGINE engine, const char *format, ...)
{
    if (!engine->logSource) return;
    char message[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(message, sizeof message, format, arguments);
    va_end(arguments);
    LOG_POS position = {};
    RC rc = LogSrcMessage(engine->logSource, 0, &position, "SCR", 2000, SEVERITY_ERROR, "%s", message);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

RC ScriptEngineReportStopped(HSCRIPTENGINE engine)
{
    if (engine->memoryStopped.exchange(false) && engine->logSource) {
        uint64 bound = 0;
        ResultsQueryMemoryBound(&bound);
        LOG_POS position = {};
        RC rc = LogSrcMessage(engine->logSource, 0, &position, "SCR", 2000, SEVERITY_ERROR,
                              "The %s script was stopped: the program's memory passed the bound of %llu MiB "
                              "that scripts and results share.",
                              engine->name, (unsigned long long)(bound >> 20));
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
    if (engine->logSource) {
        LOG_POS position = {};
        RC rc = LogSrcMessage(engine->logSource, 0, &position, "SCR", 3000, SEVERITY_WARNING, "%s script stopped",
                              engine->name);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
    return RC_CANCELED;
}

void ScriptEngineClearReturnValues(HSCRIPTENGINE engine)
{
    HVALUE *values = static_cast<HVALUE *>(engine->returnValues.data);
    for (uint64 i = 0; i < engine->returnValues.count; i++)
        if (values[i] && ValueDestroy(values[i]) != RC_SUCCESS) REPORT_DESTROY("return value", "ValueDestroy");
    DynamicArrayRelease(&engine->returnValues);
}

RC ScriptEngineAppendReturnValue(HSCRIPTENGINE engine, HVALUE *value)
{
    RC rc = DynamicArrayEnsure(&engine->returnValues, engine->returnValues.count + 1);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    HVALUE created = nullptr;
    rc = ValueCreate(&created);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    static_cast<HVALUE *>(engine->returnValues.data)[engine->returnValues.count++] = created;
    *value = created;
    return RC_SUCCESS;
}

RC ScriptEngineAppendOutput(HSCRIPTENGINE engine, SCRIPT_OUTPUT_CHANNEL channel, const char *text, size_t length)
{
    try {
        engine->output[channel].append(text, length);
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

static void EngineFree(HSCRIPTENGINE engine)
{
    ScriptEngineClearReturnValues(engine);
    if (engine->logSource) {
        if (LogSrcWriteDeferred(engine->logSource, false) != RC_SUCCESS)
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error writing deferred messages");
        if (LogSrcDestroy(engine->logSource) != RC_SUCCESS) REPORT_DESTROY("engine->logSource", "LogSrcDestroy");
    }
    if (engine->factory && StringFactoryDestroy(engine->factory) != RC_SUCCESS)
        REPORT_DESTROY("engine->factory", "StringFactoryDestroy");
    delete engine->classCache;
    delete engine;
}

static RC EngineCreate(HSCRIPTENGINE *out, SCRIPT_ENGINE_ENVIRONMENT environment, SCRIPT_ENGINE_TYPE kind,
                       HLOGSRC logSource, HSTRINGFACTORY factory, SCRIPT_ENGINE_PERIODIC_CALLBACK callback,
                       void *user);

RC ScriptEngineCreate(HSCRIPTENGINE *out, SCRIPT_ENGINE_ENVIRONMENT environment, SCRIPT_ENGINE_TYPE kind,
                      HLOGSRC logSource, HSTRINGFACTORY factory)
{
    return EngineCreate(out, environment, kind, logSource, factory, nullptr, nullptr);
}

RC ScriptEngineCreateWatched(HSCRIPTENGINE *out, SCRIPT_ENGINE_ENVIRONMENT environment, SCRIPT_ENGINE_TYPE kind,
                             HLOGSRC logSource, HSTRINGFACTORY factory, SCRIPT_ENGINE_PERIODIC_CALLBACK callback,
                             void *user)
{
    if (!callback) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    return EngineCreate(out, environment, kind, logSource, factory, callback, user);
}

static RC EngineCreate(HSCRIPTENGINE *out, SCRIPT_ENGINE_ENVIRONMENT environment, SCRIPT_ENGINE_TYPE kind,
                       HLOGSRC logSource, HSTRINGFACTORY factory, SCRIPT_ENGINE_PERIODIC_CALLBACK callback,
                       void *user)
{
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    HSCRIPTENGINE engine = new (std::nothrow) _SCRIPT_ENGINE();
    if (!engine) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    engine->refCount = 1;
    engine->environment = environment;
    engine->kind = kind;
    engine->name = "None";
    engine->moduleTag = "SCR";
    engine->classCache = new (std::nothrow) std::unordered_map<std::string, const void *>();
    RC rc = engine->classCache ? DynamicArrayInit(&engine->returnValues, sizeof(HVALUE)) : RC_OUT_OF_MEMORY;
    if (rc == RC_SUCCESS && factory) rc = StringFactoryCreateReference(&engine->factory, factory);
    if (rc == RC_SUCCESS && logSource) rc = LogSrcCreateReference(&engine->logSource, logSource);
    if (rc == RC_SUCCESS) {
        switch (kind) {
        case SCRIPT_ENGINE_NONE:
            rc = RC_INVALID_PARAMETER;
            break;
        case SCRIPT_ENGINE_LUA:
            engine->module = scriptModuleLua;
            engine->name = "Lua";
            engine->moduleTag = "LUA";
            rc = LuaEngineCreate(engine);
            break;
        case SCRIPT_ENGINE_PYTHON:
            if (!scriptModulePython) {
                TraceFatal(NULL, TRACE_MODULE, __LINE__, "Python script engine module not initialized");
                rc = RC_INVALID_CONTEXT;
                break;
            }
            engine->module = scriptModulePython;
            engine->name = "Python";
            engine->moduleTag = "PYT";
            // Known before the creation, which may wait for the interpreter.
            rc = ScriptEngineSetPeriodicCallback(engine, callback, user);
            if (rc == RC_SUCCESS) rc = PythonEngineCreate(engine);
            break;
        case SCRIPT_ENGINE_BINARY_TEMPLATE:
            engine->module = scriptModuleBinaryTemplate;
            rc = EngineCreate(&engine->inner, environment, SCRIPT_ENGINE_PYTHON, logSource, factory, callback, user);
            // The bridge logs a template's errors as its line and message;
            // the traceback through the interpreter is no news to the user.
            if (rc == RC_SUCCESS) {
                engine->inner->callerReportsErrors = true;
                engine->inner->stopsWithoutTrace = true;
                engine->inner->resultsHoldMemory = true;
            }
            break;
        default:
            break;
        }
    }
    if (rc == RC_SUCCESS && callback && kind != SCRIPT_ENGINE_PYTHON)
        rc = ScriptEngineSetPeriodicCallback(engine, callback, user);
    if (rc != RC_SUCCESS) {
        if (rc != RC_CANCELED) REPORT_RC(rc);
        if (kind == SCRIPT_ENGINE_LUA) LuaEngineDestroy(engine);
        if (kind == SCRIPT_ENGINE_PYTHON && engine->module) PythonEngineDestroy(engine);
        EngineFree(engine);
        return rc;
    }
    *out = engine;
    return RC_SUCCESS;
}

RC ScriptEngineCreateForScript(HSCRIPTENGINE *out, SCRIPT_ENGINE_ENVIRONMENT environment, HSCRIPT script,
                               HLOGSRC logSource, HSTRINGFACTORY factory)
{
    if (!out || !script) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    SCRIPT_ENGINE_TYPE language = SCRIPT_ENGINE_NONE;
    HSTRING source = nullptr;
    RC rc = ScriptQueryLanguage(script, &language);
    if (rc == RC_SUCCESS) rc = ScriptQuerySource(script, &source);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    HSCRIPTENGINE engine = nullptr;
    rc = ScriptEngineCreate(&engine, environment, language, logSource, factory);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (source) {
        rc = ScriptEngineLoadScript(engine, script);
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            if (ScriptEngineDestroy(engine) != RC_SUCCESS) REPORT_DESTROY("engine", "ScriptEngineDestroy");
            return rc;
        }
    }
    *out = engine;
    return RC_SUCCESS;
}

RC ScriptEngineCreateReference(HSCRIPTENGINE *out, HSCRIPTENGINE engine)
{
    if (!out || !engine) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    engine->refCount++;
    *out = engine;
    return RC_SUCCESS;
}

RC ScriptEngineDestroy(HSCRIPTENGINE engine)
{
    if (!engine || engine->kind == SCRIPT_ENGINE_NONE) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (--engine->refCount > 0) return RC_SUCCESS;
    switch (engine->kind) {
    case SCRIPT_ENGINE_LUA:
        if (engine->periodicCallback) ScriptTickerUnwatch(engine);
        LuaEngineDestroy(engine);
        break;
    case SCRIPT_ENGINE_PYTHON:
        // Values may hold nothing of Python, but release them while the engine still works.
        ScriptEngineClearReturnValues(engine);
        PythonEngineDestroy(engine);
        break;
    case SCRIPT_ENGINE_BINARY_TEMPLATE:
        if (engine->templateText && StringDestroy(engine->templateText) != RC_SUCCESS)
            REPORT_DESTROY("engine->templateText", "StringDestroy");
        if (engine->inner && ScriptEngineDestroy(engine->inner) != RC_SUCCESS)
            REPORT_DESTROY("engine->inner", "ScriptEngineDestroy");
        break;
    default:
        break;
    }
    EngineFree(engine);
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- binary templates

static RC BinaryTemplateLoadScript(HSCRIPTENGINE engine, HSCRIPT script)
{
    if (engine->templateText && StringDestroy(engine->templateText) != RC_SUCCESS)
        REPORT_DESTROY("engine->templateText", "StringDestroy");
    engine->templateText = nullptr;
    HSTRING source = nullptr;
    RC rc = ScriptQuerySource(script, &source);
    if (rc == RC_SUCCESS && source) rc = StringCreateCopy(&engine->templateText, source);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }

    HSCRIPTENGINE_MODULE module = engine->module;
    if (!module || !module->pathLineScript || !module->bridgeScript) {
        ScriptEngineLogError(engine, "Binary templates are not available: no program folder with 'BinTemp.zip' was set up");
        REPORT_RC(RC_INVALID_CONTEXT);
        return RC_INVALID_CONTEXT;
    }
    rc = BinaryTemplatePutArchiveOnPath(module);
    if (rc == RC_SUCCESS) rc = ScriptEngineLoadScript(engine->inner, module->bridgeScript);
    if (rc == RC_SUCCESS) rc = ScriptEngineRunScript(engine->inner);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // Python reports a failed import only in the log: check that the bridge stands.
    HSTRING entry = nullptr;
    bool defined = false;
    rc = StringCreateFromUtf8String(&entry, engine->factory, BINARY_TEMPLATE_ENTRY);
    if (rc == RC_SUCCESS) rc = ScriptEngineQueryFunctionExists(engine->inner, entry, &defined);
    if (entry && StringDestroy(entry) != RC_SUCCESS) REPORT_DESTROY("entry", "StringDestroy");
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (!defined) {
        ScriptEngineLogError(engine, "Binary templates are not available: the template packages of 'BinTemp.zip' "
                                     "could not be loaded");
        REPORT_RC(RC_NOT_IMPLEMENTED);
        return RC_NOT_IMPLEMENTED;
    }
    return RC_SUCCESS;
}

static RC BinaryTemplateRunScript(HSCRIPTENGINE engine)
{
    SCRIPT_ARGUMENT_ARRAY arguments;
    HSTRING entry = nullptr;
    RC rc = DynamicArrayInit32(&arguments, sizeof(SCRIPT_ARGUMENT));
    if (rc == RC_SUCCESS) rc = DynamicArrayEnsure32(&arguments, 2);
    if (rc == RC_SUCCESS) {
        SCRIPT_ARGUMENT *items = static_cast<SCRIPT_ARGUMENT *>(arguments.data);
        items[0].type = SCRIPT_ARGUMENT_STRING;
        items[0].value.string = engine->templateText;
        items[1].type = SCRIPT_ARGUMENT_BYTE_VIEW;
        items[1].value.byteView = engine->currentByteView;
        arguments.count = 2;
        rc = StringCreateFromUtf8String(&entry, engine->factory, BINARY_TEMPLATE_ENTRY);
    }
    if (rc == RC_SUCCESS) rc = ScriptEngineCallFunction(engine->inner, entry, &arguments);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (entry && StringDestroy(entry) != RC_SUCCESS) REPORT_DESTROY("entry", "StringDestroy");
    DynamicArrayRelease32(&arguments);
    return rc;
}

// ---------------------------------------------------------------- operations

RC ScriptEngineLoadScript(HSCRIPTENGINE engine, HSCRIPT script)
{
    if (!engine || !script) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = RC_SUCCESS;
    switch (engine->kind) {
    case SCRIPT_ENGINE_LUA: rc = LuaEngineLoadScript(engine, script); break;
    case SCRIPT_ENGINE_PYTHON: rc = PythonEngineLoadScript(engine, script); break;
    case SCRIPT_ENGINE_BINARY_TEMPLATE: rc = BinaryTemplateLoadScript(engine, script); break;
    case SCRIPT_ENGINE_NONE: rc = RC_NOT_IMPLEMENTED; break;
    default: break;
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC ScriptEngineRunScript(HSCRIPTENGINE engine)
{
    if (!engine) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = RC_SUCCESS;
    switch (engine->kind) {
    case SCRIPT_ENGINE_LUA: rc = LuaEngineRunScript(engine); break;
    case SCRIPT_ENGINE_PYTHON: rc = PythonEngineRunScript(engine); break;
    case SCRIPT_ENGINE_BINARY_TEMPLATE: rc = BinaryTemplateRunScript(engine); break;
    case SCRIPT_ENGINE_NONE: rc = RC_NOT_IMPLEMENTED; break;
    default: break;
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC ScriptEngineQueryFunctionExists(HSCRIPTENGINE engine, HSTRING name, bool *exists)
{
    if (!engine || !name || !exists) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *exists = false;
    RC rc = RC_SUCCESS;
    switch (engine->kind) {
    case SCRIPT_ENGINE_LUA: {
        const char *text = nullptr;
        rc = StringQueryUTF8String(name, &text);
        if (rc == RC_SUCCESS) rc = LuaEngineQueryFunctionExists(engine, text, exists);
        break;
    }
    case SCRIPT_ENGINE_PYTHON: rc = PythonEngineQueryFunctionExists(engine, name, exists); break;
    case SCRIPT_ENGINE_NONE: rc = RC_NOT_IMPLEMENTED; break;
    default: break;
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC ScriptEngineDeleteFunction(HSCRIPTENGINE engine, HSTRING name)
{
    if (!engine || !name) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = RC_SUCCESS;
    if (engine->kind == SCRIPT_ENGINE_PYTHON) rc = PythonEngineDeleteFunction(engine, name);
    else if (engine->kind == SCRIPT_ENGINE_NONE) rc = RC_NOT_IMPLEMENTED;
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC ScriptEngineSetGlobalInteger(HSCRIPTENGINE engine, void *module, const char *name, int64 value)
{
    if (!engine || !name) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = RC_SUCCESS;
    switch (engine->kind) {
    case SCRIPT_ENGINE_LUA: rc = LuaEngineSetGlobalInteger(engine, name, value); break;
    case SCRIPT_ENGINE_PYTHON: rc = PythonEngineSetGlobalInteger(engine, module, name, value); break;
    // The bridge reads where its element stands (currentOffsetBits,
    // remainingSizeBits) in the inner engine's globals.
    case SCRIPT_ENGINE_BINARY_TEMPLATE: rc = ScriptEngineSetGlobalInteger(engine->inner, module, name, value); break;
    case SCRIPT_ENGINE_NONE: rc = RC_NOT_IMPLEMENTED; break;
    default: break;
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC ScriptEngineQueryClass(HSCRIPTENGINE engine, const void **classRecord, const char *className)
{
    if (!engine || !classRecord || !className) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *classRecord = nullptr;
    try {
        auto cached = engine->classCache->find(className);
        if (cached != engine->classCache->end()) {
            *classRecord = cached->second;
            return RC_SUCCESS;
        }
        RC rc;
        switch (engine->kind) {
        case SCRIPT_ENGINE_LUA: rc = LuaBindingQueryClass(className, classRecord); break;
        case SCRIPT_ENGINE_PYTHON:
        case SCRIPT_ENGINE_BINARY_TEMPLATE: rc = PythonBindingQueryClass(className, classRecord); break;
        default: rc = RC_NOT_IMPLEMENTED; break;
        }
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        if (*classRecord) engine->classCache->emplace(className, *classRecord);
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

RC ScriptEngineSetGlobalObject(HSCRIPTENGINE engine, const char *name, const char *className, void *object)
{
    if (!engine || !name || !className) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (engine->kind == SCRIPT_ENGINE_NONE) { REPORT_RC(RC_NOT_IMPLEMENTED); return RC_NOT_IMPLEMENTED; }
    if (engine->kind == SCRIPT_ENGINE_BINARY_TEMPLATE) {
        if (strcmp(name, "currentByteView") == 0) {
            engine->currentByteView = static_cast<HBYTEVIEW>(object);
            return RC_SUCCESS;
        }
        RC rc = ScriptEngineSetGlobalObject(engine->inner, name, className, object);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        return rc;
    }
    const void *record = nullptr;
    RC rc = ScriptEngineQueryClass(engine, &record, className);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (!record) { REPORT_RC(RC_CLASS_NOT_FOUND); return RC_CLASS_NOT_FOUND; }
    HSTRING nameString = nullptr;
    rc = StringCreateFromUtf8String(&nameString, nullptr, name);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (engine->kind == SCRIPT_ENGINE_LUA) rc = LuaEngineSetGlobalObject(engine, nameString, record, object);
    else if (engine->kind == SCRIPT_ENGINE_PYTHON) rc = PythonEngineSetGlobalObject(engine, nameString, record, object);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (StringDestroy(nameString) != RC_SUCCESS) REPORT_DESTROY("nameString", "StringDestroy");
    return rc;
}

RC ScriptEngineCallFunction(HSCRIPTENGINE engine, HSTRING name, const SCRIPT_ARGUMENT_ARRAY *arguments)
{
    if (!engine || !name) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    const char *text = nullptr;
    RC rc = StringQueryUTF8String(name, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    engine->resultCount = 0;
    switch (engine->kind) {
    case SCRIPT_ENGINE_LUA: rc = LuaEngineCallFunction(engine, text, arguments); break;
    case SCRIPT_ENGINE_PYTHON: rc = PythonEngineCallFunction(engine, text, arguments); break;
    case SCRIPT_ENGINE_NONE: rc = RC_NOT_IMPLEMENTED; break;
    default: break;
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC ScriptEngineQueryReturnValues(HSCRIPTENGINE engine, SCRIPT_RETURN_VALUE_ARRAY **values)
{
    if (!engine || !values) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *values = nullptr;
    ScriptEngineClearReturnValues(engine);
    // A template run answers with what the bridge returned: its length in bits.
    if (engine->kind == SCRIPT_ENGINE_BINARY_TEMPLATE) {
        RC rc = ScriptEngineQueryReturnValues(engine->inner, values);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
        return RC_SUCCESS;
    }
    RC rc = RC_SUCCESS;
    switch (engine->kind) {
    case SCRIPT_ENGINE_LUA: rc = LuaEngineQueryReturnValues(engine); break;
    case SCRIPT_ENGINE_PYTHON: rc = PythonEngineQueryReturnValues(engine); break;
    case SCRIPT_ENGINE_NONE: rc = RC_NOT_IMPLEMENTED; break;
    default: break;
    }
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (engine->returnValues.count >= 1) *values = &engine->returnValues;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- output

RC ScriptEngineFlushOutput(HSCRIPTENGINE engine, SCRIPT_OUTPUT_CHANNEL channel)
{
    if (!engine) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (channel < SCRIPT_OUTPUT_STDOUT || channel > SCRIPT_OUTPUT_DEBUG) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "No output channel selected");
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    std::string &buffer = engine->output[channel];
    RC rc = RC_SUCCESS;
    if (engine->logSource) {
        if (!buffer.empty() && buffer.back() == '\n') buffer.pop_back();
        LOG_POS position = {};
        // A mapping keeps back its own messages when it succeeds, never what
        // its scripts print.
        rc = LogSrcMessage(engine->logSource, LOG_FLAG_REPLAYED, &position, engine->moduleTag,
                           outputChannels[channel].code,
                           outputChannels[channel].severity, "%s: '%s'", engine->name, buffer.c_str());
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    } else {
        fwrite(buffer.data(), 1, buffer.size(), stdout);
        fflush(stdout);
    }
    buffer.clear();
    return rc;
}

RC ScriptEngineDebugLog(const char *text)
{
    RC rc = PythonEngineDebugLog(text);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC ScriptEngineRequestStop(HSCRIPTENGINE engine)
{
    if (!engine) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    RC rc = RC_SUCCESS;
    switch (engine->kind) {
    case SCRIPT_ENGINE_LUA: LuaEngineRequestStop(engine); break;
    case SCRIPT_ENGINE_PYTHON: rc = PythonEngineRequestStop(engine); break;
    case SCRIPT_ENGINE_BINARY_TEMPLATE: rc = engine->inner ? ScriptEngineRequestStop(engine->inner) : RC_SUCCESS; break;
    default: break;
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC ScriptEngineSetStopFlag(HSCRIPTENGINE engine, const bool *flag)
{
    if (!engine) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    engine->stopFlag = flag;
    if (engine->kind == SCRIPT_ENGINE_BINARY_TEMPLATE && engine->inner) return ScriptEngineSetStopFlag(engine->inner, flag);
    return RC_SUCCESS;
}

RC ScriptEngineSetPeriodicCallback(HSCRIPTENGINE engine, SCRIPT_ENGINE_PERIODIC_CALLBACK callback, void *user)
{
    if (!engine) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    // A Lua engine is watched as long as it has a callback (the ticker arms
    // only its runs), not run by run: its calls pay nothing for it.
    if (engine->kind == SCRIPT_ENGINE_LUA && !engine->periodicCallback != !callback) {
        if (callback) ScriptTickerWatch(engine);
        else ScriptTickerUnwatch(engine);
    }
    engine->periodicCallback = callback;
    engine->periodicUser = user;
    engine->periodicLastNs = ScriptEngineMonotonicNs();
    if (engine->kind == SCRIPT_ENGINE_BINARY_TEMPLATE && engine->inner) {
        RC rc = ScriptEngineSetPeriodicCallback(engine->inner, callback, user);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
        return rc;
    }
    return RC_SUCCESS;
}

void ScriptEngineCallPeriodic(HSCRIPTENGINE engine)
{
    if (!engine->periodicCallback || engine->inPeriodic || EnvInForkedCopy()) return;
    engine->inPeriodic = true;
    engine->periodicCallback(engine, engine->periodicUser);
    engine->inPeriodic = false;
    engine->periodicLastNs = ScriptEngineMonotonicNs();
}

// ---------------------------------------------------------------- ticker

// Python has no hook that runs every so often without slowing every line,
// and a Lua count hook waits for instructions that a long library call does
// not execute: a thread of its own brings the periodic callback. It sleeps
// while nothing is watched. Its record is made once and never destroyed: a
// program that does not end the Python environment leaves the thread waiting
// at exit, where destroying a running thread or a waited-on condition would
// hang or abort.
namespace {

struct Ticker {
    std::mutex mutex;
    std::condition_variable wake;
    std::thread thread;
    std::vector<HSCRIPTENGINE> watched;  // under mutex
    bool idle = false;  // under mutex: the thread waits for a watched run
    bool quit = false;  // under mutex
};

Ticker &TheTicker()
{
    static Ticker *ticker = new Ticker();
    return *ticker;
}

void TickerRun()
{
    Ticker &ticker = TheTicker();
    std::unique_lock<std::mutex> lock(ticker.mutex);
    while (!ticker.quit) {
        if (ticker.watched.empty()) {
            ticker.idle = true;
            ticker.wake.wait(lock, [&] { return ticker.quit || !ticker.watched.empty(); });
            ticker.idle = false;
            continue;
        }
        ticker.wake.wait_for(lock, std::chrono::milliseconds(SCRIPT_ENGINE_PERIODIC_MILLISECONDS),
                             [&] { return ticker.quit; });
        if (ticker.quit) continue;
        // A watched Lua engine's state lives at least until it is unwatched,
        // which waits for this mutex.
        bool python = false;
        for (HSCRIPTENGINE engine : ticker.watched) {
            if (engine->kind == SCRIPT_ENGINE_LUA) LuaEngineArmHook(engine);
            else python = true;
        }
        if (!python) continue;
        // The interpreter's thread takes the mutex under the interpreter
        // lock, which the tick takes for a moment: not held meanwhile.
        lock.unlock();
        PythonEngineTick();
        lock.lock();
    }
}

}  // namespace

void ScriptTickerWatch(HSCRIPTENGINE engine)
{
    Ticker &ticker = TheTicker();
    std::lock_guard<std::mutex> lock(ticker.mutex);
    try {
        ticker.watched.push_back(engine);
    } catch (const std::bad_alloc &) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "The periodic callback of a script could not be watched");
        return;
    }
    if (!ticker.thread.joinable()) {
        ticker.quit = false;
        try {
            ticker.thread = std::thread(TickerRun);
        } catch (const std::exception &) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error starting the periodic callback thread");
        }
    } else if (ticker.idle) {
        ticker.wake.notify_all();
    }
}

void ScriptTickerUnwatch(HSCRIPTENGINE engine)
{
    Ticker &ticker = TheTicker();
    std::lock_guard<std::mutex> lock(ticker.mutex);
    auto found = std::find(ticker.watched.begin(), ticker.watched.end(), engine);
    if (found != ticker.watched.end()) ticker.watched.erase(found);
}

void ScriptTickerQuit()
{
    Ticker &ticker = TheTicker();
    {
        std::lock_guard<std::mutex> lock(ticker.mutex);
        ticker.quit = true;
        ticker.wake.notify_all();
    }
    if (ticker.thread.joinable()) ticker.thread.join();
}

int64 ScriptEngineMonotonicNs()
{
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// ---------------------------------------------------------------- memory of scripts
//
// What the Lua states and the program's Python interpreter took beyond its
// start-up, counted where the languages allocate and free (koscriptlua.cpp,
// koscriptpython.cpp). Engines on several threads count at once: atomic.
static std::atomic<int64> scriptMemoryInUse{0};

void ScriptMemoryCount(int64 bytes)
{
    scriptMemoryInUse.fetch_add(bytes, std::memory_order_relaxed);
}

bool ScriptMemoryFits(uint64 bytes)
{
    uint64 results = 0, bound = 0;
    ResultsQueryMemoryInUse(&results);
    ResultsQueryMemoryBound(&bound);
    const int64 scripts = scriptMemoryInUse.load(std::memory_order_relaxed);
    const uint64 held = results + (scripts > 0 ? static_cast<uint64>(scripts) : 0);
    return held <= bound && bytes <= bound - held;
}

// ---------------------------------------------------------------- memory watch
//
// What a script makes the process take past the languages' allocators (the
// program's own classes, anonymous mappings, C libraries it drives such as
// sqlite, its threads' stacks) is not counted where it is taken. It is seen
// in the process's memory: resident anonymous and shared memory and swap,
// which a mapping of no file takes once its pages are touched. While a Lua
// run or a bounded Python script holds Python, a thread of its own reads it
// every SCRIPT_MEMORY_WATCH_MILLISECONDS. What the process took beyond the
// counts since the runs began (the untracked growth) is added to the
// scripts' and the results' counts; past the bound the memory the C library
// keeps free is given back, and if that is not enough, the runs in progress
// are stopped and log why. The runs' start is kept for a second after the
// last ends, so that a mapping's many short script calls share it.
namespace {

enum { SCRIPT_MEMORY_WATCH_MILLISECONDS = 5, SCRIPT_MEMORY_WATCH_KEEP_MILLISECONDS = 1000 };

struct MemoryWatch {
    std::mutex mutex;
    std::condition_variable wake;
    bool running = false;            // under mutex: the thread was started
    std::vector<HSCRIPTENGINE> lua;  // under mutex: Lua engines in a run
    bool python = false;             // under mutex: a bounded Python engine holds Python
    bool started = false;            // under mutex: the start below holds
    int64 untrackedAtStart = 0;      // under mutex: the process's memory less the counts then
    bool idle = false;               // under mutex: the thread waits for a run
    bool keeping = false;            // under mutex: the thread keeps the start a while
};

MemoryWatch &TheMemoryWatch()
{
    static MemoryWatch *watch = new MemoryWatch();  // never destroyed, as the ticker
    return *watch;
}

// Resident anonymous and shared memory and swap of the process, in bytes;
// -1 where /proc cannot be read.
int64 ProcessMemory()
{
    const int file = ScriptProcessOpenOwn("/proc/self/status", O_RDONLY);
    if (file < 0) return -1;
    char text[4096];
    ssize_t length = 0;
    for (ssize_t got; length < (ssize_t)sizeof text - 1 &&
                      (got = read(file, text + length, sizeof text - 1 - length)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        length += got;
    }
    close(file);
    text[length > 0 ? length : 0] = 0;
    int64 kib = 0;
    int found = 0;
    for (const char *field : {"RssAnon:", "RssShmem:", "VmSwap:"}) {
        const char *at = strstr(text, field);
        if (!at) continue;
        kib += strtoll(at + strlen(field), nullptr, 10);
        found++;
    }
    return found ? kib * 1024 : -1;
}

int64 CountedMemory()
{
    uint64 results = 0, scripts = 0;
    ResultsQueryMemoryInUse(&results);
    ScriptEngineQueryMemoryInUse(&scripts);
    return static_cast<int64>(results + scripts);
}

// Under the watch's mutex: begins the runs' start when none holds.
void MemoryWatchStart(MemoryWatch &watch)
{
    if (watch.started) return;
    const int64 process = ProcessMemory();
    if (process < 0) return;
    watch.untrackedAtStart = process - CountedMemory();
    watch.started = true;
}

// Under the watch's mutex: what the process took untracked since the runs
// began (0 when it gave back more), or -1 when no start holds.
int64 MemoryWatchUntracked(const MemoryWatch &watch, int64 *counted)
{
    const int64 process = watch.started ? ProcessMemory() : -1;
    *counted = CountedMemory();
    if (process < 0) return -1;
    const int64 untracked = process - *counted - watch.untrackedAtStart;
    return untracked > 0 ? untracked : 0;
}

// The untracked growth the bound tolerates: what the C library keeps of
// freed blocks, the stacks, what the program's own windows take meanwhile.
// The address sanitizer's shadow, redzones and quarantine of freed blocks
// (256 MiB), and the thread sanitizer's shadow of what is touched, take more.
uint64 MemoryWatchTolerance()
{
    uint64 bound = 0;
    ResultsQueryMemoryBound(&bound);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return (512 << 20) + bound / 4;
#else
    return std::max<uint64>(16 << 20, bound / 16);
#endif
}

// The untracked growth beyond the tolerance, which counts against the bound.
uint64 MemoryWatchExcess(int64 untracked)
{
    const uint64 tolerance = MemoryWatchTolerance();
    return untracked > 0 && static_cast<uint64>(untracked) > tolerance ? static_cast<uint64>(untracked) - tolerance
                                                                        : 0;
}

bool MemoryWatchPassed(const MemoryWatch &watch, int64 *counted, int64 *untracked)
{
    *untracked = MemoryWatchUntracked(watch, counted);
    return *untracked >= 0 && !ScriptMemoryFits(MemoryWatchExcess(*untracked));
}

// Under Python's lock, which may have taken a while to come.
bool MemoryWatchStillPassed()
{
    MemoryWatch &watch = TheMemoryWatch();
    std::lock_guard<std::mutex> lock(watch.mutex);
    int64 counted = 0, untracked = 0;
    return MemoryWatchPassed(watch, &counted, &untracked);
}

void MemoryWatchRun()
{
    MemoryWatch &watch = TheMemoryWatch();
    std::unique_lock<std::mutex> lock(watch.mutex);
    for (;;) {
        if (watch.lua.empty() && !watch.python) {
            // The start is kept a while for the next run, then dropped.
            watch.keeping = true;
            watch.wake.wait_for(lock, std::chrono::milliseconds(SCRIPT_MEMORY_WATCH_KEEP_MILLISECONDS),
                                [&] { return !watch.lua.empty() || watch.python; });
            watch.keeping = false;
            if (!watch.lua.empty() || watch.python) continue;
            watch.started = false;
            watch.idle = true;
            watch.wake.wait(lock, [&] { return !watch.lua.empty() || watch.python; });
            watch.idle = false;
            continue;
        }
        watch.wake.wait_for(lock, std::chrono::milliseconds(SCRIPT_MEMORY_WATCH_MILLISECONDS));
        MemoryWatchStart(watch);
        int64 counted = 0, untracked = 0;
        if (!MemoryWatchPassed(watch, &counted, &untracked)) continue;
        malloc_trim(0);
        if (!MemoryWatchPassed(watch, &counted, &untracked)) continue;
        // A Lua engine leaves the list at its run's end, before its release.
        bool stopped = false;
        for (HSCRIPTENGINE engine : watch.lua) {
            if (engine->memoryStopped.exchange(true)) continue;
            LuaEngineRequestStop(engine);
            stopped = true;
        }
        if (watch.python) {
            // Python is entered with the mutex free: its holder registers under Python's lock.
            lock.unlock();
            if (PythonStopForMemory(MemoryWatchStillPassed)) stopped = true;
            lock.lock();
        }
        if (stopped) {
            uint64 bound = 0;
            ResultsQueryMemoryBound(&bound);
            TraceFatal(NULL, TRACE_MODULE, __LINE__,
                       "Scripts stopped: the process took %lld MiB past the counts, %lld MiB are counted, the "
                       "bound is %llu MiB",
                       (long long)(untracked >> 20), (long long)(counted >> 20), (unsigned long long)(bound >> 20));
        }
    }
}

void MemoryWatchChanged(MemoryWatch &watch)
{
    if (!watch.running) {
        try {
            std::thread(MemoryWatchRun).detach();  // it lives as long as the process
            watch.running = true;
        } catch (const std::exception &) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error starting the watch of the scripts' memory");
        }
    }
    if (watch.idle || watch.keeping) watch.wake.notify_all();
}

}  // namespace

void ScriptMemoryWatchLua(HSCRIPTENGINE engine, bool running)
{
    MemoryWatch &watch = TheMemoryWatch();
    std::lock_guard<std::mutex> lock(watch.mutex);
    auto found = std::find(watch.lua.begin(), watch.lua.end(), engine);
    if (!running) {
        if (found != watch.lua.end()) watch.lua.erase(found);
        return;
    }
    if (found != watch.lua.end()) return;
    try {
        watch.lua.push_back(engine);
    } catch (const std::bad_alloc &) {
        return;
    }
    MemoryWatchStart(watch);
    MemoryWatchChanged(watch);
}

void ScriptMemoryWatchPython(bool held)
{
    MemoryWatch &watch = TheMemoryWatch();
    std::lock_guard<std::mutex> lock(watch.mutex);
    watch.python = held;
    if (!held) return;
    MemoryWatchStart(watch);
    MemoryWatchChanged(watch);
}

bool ScriptMemoryAllows(uint64 bytes)
{
    if (bytes < SCRIPT_MEMORY_CHECKED_BYTES) return true;
    MemoryWatch &watch = TheMemoryWatch();
    int64 untracked = 0, counted = 0;
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        untracked = MemoryWatchUntracked(watch, &counted);
    }
    return ScriptMemoryFits(bytes + MemoryWatchExcess(untracked));
}

RC ScriptEngineQueryMemoryInUse(uint64 *bytes)
{
    if (!bytes) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    const int64 scripts = scriptMemoryInUse.load(std::memory_order_relaxed);
    *bytes = scripts > 0 ? static_cast<uint64>(scripts) : 0;
    return RC_SUCCESS;
}

bool ScriptEngineStopFlagged(HSCRIPTENGINE engine)
{
    return engine->stopFlag && __atomic_load_n(engine->stopFlag, __ATOMIC_SEQ_CST);
}

void ScriptEngineYieldInterpreter()
{
    if (!scriptModulePython || !PythonYieldInterpreter()) std::this_thread::yield();
}

RC ScriptEngineLock(HSCRIPTENGINE engine)
{
    if (!engine) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (engine->kind != SCRIPT_ENGINE_PYTHON) return RC_SUCCESS;
    RC rc = PythonEngineLock(engine);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC ScriptEngineUnlock(HSCRIPTENGINE engine)
{
    if (!engine) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (engine->kind != SCRIPT_ENGINE_PYTHON) return RC_SUCCESS;
    RC rc = PythonEngineUnlock(engine);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}
