// The functions registered to run at the interpreter's end
// (koscriptpythonexit.h). The atexit module keeps them in the interpreter's
// own state, out of reach of its public functions: this file reads that
// state, and is C because the interpreter's internal headers are.
#define PY_SSIZE_T_CLEAN
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_interp.h>

#include "koscriptpythonexit.h"

PyObject *PythonExitFunctions(void)
{
    // The list is read again at each entry: an allocation below may collect,
    // and what that runs may register or unregister.
    const struct atexit_state *state = &PyInterpreterState_Get()->atexit;
    PyObject *functions = PyList_New(0);
    for (int index = 0; functions && index < state->ncallbacks; index++) {
        const atexit_callback *callback = state->callbacks[index];
        if (!callback) continue;  // unregistered
        PyObject *function = Py_NewRef(callback->func);
        PyObject *arguments = Py_NewRef(callback->args ? callback->args : Py_None);
        PyObject *keywords = Py_NewRef(callback->kwargs ? callback->kwargs : Py_None);
        PyObject *entry = Py_BuildValue("(NNN)", function, arguments, keywords);
        if (!entry || PyList_Append(functions, entry) != 0) Py_CLEAR(functions);
        Py_XDECREF(entry);
    }
    return functions;
}
