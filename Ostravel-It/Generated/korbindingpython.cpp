// Python side of the scripting API binding: handle objects of the scripting
// classes and the module function debugLog.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

#include "korbinding.h"
#include "korbindingclasses.h"
#include "koscript.h"

static const char TRACE_MODULE[] = "Ostravel-It/Generated/korbindingpython";

static void *currentInterpreter = nullptr;

static PyObject *BindingDebugLog(PyObject *, PyObject *args)
{
    const char *text = nullptr;
    if (!PyArg_ParseTuple(args, "s:debugLog", &text))
        return nullptr;
    RC rc = ScriptEngineDebugLog(text);
    if (rc != RC_SUCCESS)
        REPORT_RC(rc);
    Py_RETURN_NONE;
}

static PyMethodDef bindingFunctions[] = {
    {"debugLog", BindingDebugLog, METH_VARARGS, "Write a message to the debug log."},
    {nullptr, nullptr, 0, nullptr},
};

static PyModuleDef bindingModule = {
    PyModuleDef_HEAD_INIT, "_korvanith", "Korvanith scripting API", -1, bindingFunctions,
    nullptr, nullptr, nullptr, nullptr,
};

RC PythonBindingCreateModule(PyObject *mainModule)
{
    if (!mainModule) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    PyObject *module = PyModule_Create(&bindingModule);
    if (!module || PyModule_AddObjectRef(mainModule, "_korvanith", module) != 0) {
        Py_XDECREF(module);
        PyErr_Clear();
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error adding Python module object '%s'", "_korvanith");
        REPORT_RC(RC_ADD_PYTHON_MODULE);
        return RC_ADD_PYTHON_MODULE;
    }
    // What a generated proxy module would do: the API's names in __main__.
    PyObject *mainDict = PyModule_GetDict(mainModule);
    int failed = PyDict_Merge(mainDict, PyModule_GetDict(module), 0);
    Py_DECREF(module);
    if (failed == 0)
        failed = PyModule_AddStringConstant(mainModule, "__file__", ".");
    if (failed != 0) {
        PyErr_Clear();
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error running Python SWIG init script");
        REPORT_RC(RC_ADD_PYTHON_OBJECT);
        return RC_ADD_PYTHON_OBJECT;
    }
    return RC_SUCCESS;
}

RC PythonBindingSetInterpreter(void *value)
{
    currentInterpreter = value;
    return RC_SUCCESS;
}

RC PythonBindingQueryInterpreter(void **value)
{
    if (!value) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *value = currentInterpreter;
    return RC_SUCCESS;
}

RC PythonBindingQueryClass(const char *className, const void **record)
{
    if (!className || !record) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *record = BindingFindClass(className);
    return RC_SUCCESS;
}

// A handle object is a capsule named after its class: it carries the pointer
// back into the engine and nothing else.
RC PythonBindingWrapObject(PyObject **out, const void *record, void *object)
{
    if (!out || !record || !object) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *out = PyCapsule_New(object, static_cast<const BINDING_CLASS *>(record)->name, nullptr);
    if (!*out) {
        PyErr_Clear();
        REPORT_RC(RC_CREATE_PYTHON_OBJECT);
        return RC_CREATE_PYTHON_OBJECT;
    }
    return RC_SUCCESS;
}

RC PythonBindingUnwrapObject(PyObject *pythonObject, const void *record, void **object)
{
    if (!pythonObject || !record || !object) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    const char *name = static_cast<const BINDING_CLASS *>(record)->name;
    if (!PyCapsule_IsValid(pythonObject, name)) {
        PyErr_Format(PyExc_TypeError, "expected a %s object", name);
        return RC_INVALID_PARAMETER;
    }
    *object = PyCapsule_GetPointer(pythonObject, name);
    return RC_SUCCESS;
}

RC PythonBindingSetObject(PyObject *module, const void *record, HSTRING name, void *object)
{
    const char *text = nullptr;
    RC rc = StringQueryUTF8String(name, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    PyObject *wrapped = nullptr;
    rc = PythonBindingWrapObject(&wrapped, record, object);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    int failed = PyObject_SetAttrString(module, text, wrapped);
    Py_DECREF(wrapped);
    if (failed != 0) {
        PyErr_Clear();
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error setting object variable in Python interpreter");
        REPORT_RC(RC_SET_PYTHON_VARIABLE);
        return RC_SET_PYTHON_VARIABLE;
    }
    return RC_SUCCESS;
}
