// Runs a Lua test file in a Lua engine of the script engine, with the
// scripting API installed as the application has it:
//   korvanith_lua_host FILE
// The file raises an error when a case fails; the exit code follows the run.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "korenv.h"
#include "koscript.h"
#include "scripts.h"
#include "trace.h"

// The file's folder first on the module path, as the tests require their
// shared helpers from there; the package library reads it as a state starts.
static void PutFolderOnModulePath(const std::string &file)
{
    size_t slash = file.rfind('/');
    std::string path = (slash == std::string::npos ? std::string(".") : file.substr(0, slash)) + "/?.lua;";
    const char *variable = getenv("LUA_PATH_5_2") ? "LUA_PATH_5_2" : "LUA_PATH";
    const char *old = getenv(variable);
    path += old ? old : ";";  // ";;" stands for the default path
    setenv(variable, path.c_str(), 1);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: korvanith_lua_host FILE\n");
        return 2;
    }
    // As the program does: a script's write into a closed pipe fails.
    if (EnvIgnoreBrokenPipes() != RC_SUCCESS) return 2;
    std::ifstream file(argv[1]);
    if (!file) {
        fprintf(stderr, "korvanith_lua_host: cannot read %s\n", argv[1]);
        return 2;
    }
    std::stringstream source;
    source << file.rdbuf();
    PutFolderOnModulePath(argv[1]);
    const char *folder = getenv("TMPDIR");
    std::string tracePath = std::string(folder && *folder ? folder : "/tmp") + "/korvanith_lua_host.trc";
    TRACE_PARAMS trace = {tracePath.c_str(), TRACE_FATAL, nullptr, nullptr};
    if (TraceInit(nullptr, &trace) != RC_SUCCESS) fprintf(stderr, "korvanith_lua_host: no trace\n");
    HSCRIPTENGINE_MODULE module = nullptr;
    RC rc = ScriptEngineModuleCreate(&module, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_LUA, nullptr, nullptr);
    HSCRIPT script = nullptr;
    HSTRING text = nullptr;
    if (rc == RC_SUCCESS) rc = ScriptCreate(&script);
    if (rc == RC_SUCCESS) rc = ScriptSetLanguage(script, SCRIPT_ENGINE_LUA);
    if (rc == RC_SUCCESS) rc = StringCreateFromUtf8String(&text, nullptr, source.str().c_str());
    if (rc == RC_SUCCESS) rc = ScriptSetSource(script, text);
    HSCRIPTENGINE engine = nullptr;
    // Without a log source the script's output and errors go to standard output.
    if (rc == RC_SUCCESS) rc = ScriptEngineCreate(&engine, SCRIPT_ENGINE_ENVIRONMENT_SCRIPT, SCRIPT_ENGINE_LUA, nullptr, nullptr);
    if (rc == RC_SUCCESS) rc = ScriptEngineLoadScript(engine, script);
    if (rc == RC_SUCCESS) rc = ScriptEngineRunScript(engine);
    if (engine) {
        ScriptEngineFlushOutput(engine, SCRIPT_OUTPUT_STDOUT);
        ScriptEngineFlushOutput(engine, SCRIPT_OUTPUT_STDERR);
        ScriptEngineDestroy(engine);
    }
    if (text) StringDestroy(text);
    if (script) ScriptDestroy(script);
    if (module) ScriptEngineModuleDestroy(module);
    TraceExit(nullptr);
    if (rc != RC_SUCCESS) fprintf(stderr, "korvanith_lua_host: the run failed: %d\n", (int)rc);
    return rc == RC_SUCCESS ? 0 : 1;
}
