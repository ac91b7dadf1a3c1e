// Runs a Python test file inside the embedded interpreter that the engine
// starts, with the scripting API installed as the application has it:
//   korvanith_host FILE
// The file sets KORVANITH_TEST_PASSED in __main__; the exit code follows it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "korenv.h"
#include "koscript.h"
#include "trace.h"

// The interpreter's own records that outlive Py_FinalizeEx are not ours.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libpython3.11.so\n";
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: korvanith_host FILE\n");
        return 2;
    }
    // As the program does: a script's write into a closed pipe raises.
    if (EnvIgnoreBrokenPipes() != RC_SUCCESS) return 2;
    const char *folder = getenv("TMPDIR");
    std::string tracePath = std::string(folder && *folder ? folder : "/tmp") + "/korvanith_host.trc";
    TRACE_PARAMS trace = {tracePath.c_str(), TRACE_FATAL, nullptr, nullptr};
    if (TraceInit(nullptr, &trace) != RC_SUCCESS) fprintf(stderr, "korvanith_host: no trace\n");
    HSCRIPTENGINE_MODULE module = nullptr;
    RC rc = ScriptEngineModuleCreate(&module, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_PYTHON, nullptr, nullptr);
    if (rc != RC_SUCCESS) {
        fprintf(stderr, "korvanith_host: the Python engine module failed: %d\n", (int)rc);
        return 1;
    }
    bool passed = false;
    {
        PyGILState_STATE state = PyGILState_Ensure();
        // The engine sends script output to its log; the tests report to the console.
        PyObject *main = PyImport_AddModule("__main__");  // borrowed
        PyObject *globals = PyModule_GetDict(main);       // borrowed
        PyObject *path = PyUnicode_FromString(argv[1]);
        if (path && PyDict_SetItemString(globals, "KORVANITH_TEST_FILE", path) == 0) {
            // The file's folder first on the module path, as Python puts a
            // script's: the tests import their shared helpers from there.
            PyObject *outcome = PyRun_String(
                "import os, sys\n"
                "sys.path.insert(0, os.path.dirname(os.path.abspath(KORVANITH_TEST_FILE)))\n"
                "sys.stdout, sys.stderr = sys.__stdout__, sys.__stderr__\n"
                "with open(KORVANITH_TEST_FILE) as source:\n"
                "    exec(compile(source.read(), KORVANITH_TEST_FILE, 'exec'), globals())\n",
                Py_file_input, globals, globals);
            if (!outcome) PyErr_Print();
            Py_XDECREF(outcome);
        }
        Py_XDECREF(path);
        PyObject *flag = PyDict_GetItemString(globals, "KORVANITH_TEST_PASSED");  // borrowed
        passed = flag && PyObject_IsTrue(flag) == 1;
        PyGILState_Release(state);
    }
    if (ScriptEngineModuleDestroy(module) != RC_SUCCESS) fprintf(stderr, "korvanith_host: module release failed\n");
    TraceExit(nullptr);
    return passed ? 0 : 1;
}
