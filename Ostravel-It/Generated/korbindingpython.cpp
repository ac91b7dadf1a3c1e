// Installation of the generated Python binding into the embedded
// interpreter, and the operations through which the script engines hand
// engine objects to Python scripts.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "korbinding.h"
#include "korbindingclasses.h"

static const char TRACE_MODULE[] = "korvanith_wrap_python";

// The generated module (korvanithPYTHON_wrap.cpp) and its proxy text.
PyObject *KorvanithPythonCreateExtension(void);
PyObject *KorvanithPythonWrap(const char *typeName, void *object);
bool KorvanithPythonUnwrap(PyObject *pythonObject, const char *typeName, void **object);
void KorvanithPythonSetThisName(PyObject *name);
PyObject *KorvanithPythonQueryThisName(void);
extern const char korvanithProxyText[];

static const char EXTENSION_NAME[] = "_korvanith";

// Prints the pending Python error to the interpreter's error output.
static void PrintPythonError()
{
    if (PyErr_Occurred()) PyErr_Print();
}

// Some modules (Tkinter among them) expect sys.argv; an outside Python that
// imported the module keeps its own.
static void SetDefaultArgv()
{
    PyObject *argv = PySys_GetObject("argv");  // borrowed
    if (argv && PyList_Check(argv) && PyList_GET_SIZE(argv) > 0) return;
    PyObject *list = Py_BuildValue("[s]", ".");
    if (!list || PySys_SetObject("argv", list) != 0) PyErr_Clear();
    Py_XDECREF(list);
}

RC PythonBindingCreateModule(PyObject *mainModule)
{
    if (!mainModule) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    PyObject *modules = PyImport_GetModuleDict();  // borrowed
    PyObject *extension = PyDict_GetItemString(modules, EXTENSION_NAME);  // borrowed
    if (extension) {
        Py_INCREF(extension);
    } else {
        extension = KorvanithPythonCreateExtension();
        if (!extension || PyDict_SetItemString(modules, EXTENSION_NAME, extension) != 0) {
            Py_XDECREF(extension);
            PrintPythonError();
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error adding Python module '%s'", EXTENSION_NAME);
            REPORT_RC(RC_ADD_PYTHON_MODULE);
            return RC_ADD_PYTHON_MODULE;
        }
    }
    int failed = PyModule_AddObjectRef(mainModule, EXTENSION_NAME, extension);
    Py_DECREF(extension);
    if (failed != 0) {
        PyErr_Clear();
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error adding Python module object '%s'", EXTENSION_NAME);
        REPORT_RC(RC_ADD_PYTHON_OBJECT);
        return RC_ADD_PYTHON_OBJECT;
    }
    // With "." the proxy text finds no extension beside its own file and
    // takes the one registered above.
    if (PyModule_AddStringConstant(mainModule, "__file__", ".") != 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error defining __file__");
        PrintPythonError();
    }
    // The proxy text imports the extension relatively when it runs inside a
    // package; __main__ of "python -m package" claims one, so it runs without.
    PyObject *globals = PyModule_GetDict(mainModule);  // borrowed
    PyObject *package = PyDict_GetItemString(globals, "__package__");  // borrowed
    Py_XINCREF(package);
    if (package && PyDict_SetItemString(globals, "__package__", Py_None) != 0) PyErr_Clear();
    PyObject *outcome = PyRun_String(korvanithProxyText, Py_file_input, globals, globals);
    if (package) {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        if (PyDict_SetItemString(globals, "__package__", package) != 0) PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        Py_DECREF(package);
    }
    if (!outcome) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error running Python SWIG init script");
        PrintPythonError();
        REPORT_RC(RC_ADD_PYTHON_OBJECT);
        return RC_ADD_PYTHON_OBJECT;
    }
    Py_DECREF(outcome);
    SetDefaultArgv();
    return RC_SUCCESS;
}

// The value the engines swap is the interned attribute name under which
// proxies keep their object; none means "keep the one in use".
RC PythonBindingSetInterpreter(void *value)
{
    if (value) KorvanithPythonSetThisName(static_cast<PyObject *>(value));
    return RC_SUCCESS;
}

RC PythonBindingQueryInterpreter(void **value)
{
    if (!value) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *value = KorvanithPythonQueryThisName();
    return RC_SUCCESS;
}

RC PythonBindingQueryClass(const char *className, const void **record)
{
    if (!className || !record) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *record = BindingFindClass(className);
    return RC_SUCCESS;
}

RC PythonBindingWrapObject(PyObject **out, const void *record, void *object)
{
    if (!out || !record) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *out = KorvanithPythonWrap(static_cast<const BINDING_CLASS *>(record)->typeName, object);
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
    const BINDING_CLASS *entry = static_cast<const BINDING_CLASS *>(record);
    *object = nullptr;
    if (!KorvanithPythonUnwrap(pythonObject, entry->typeName, object) || !*object) {
        PyErr_Format(PyExc_TypeError, "expected a %s object", entry->name);
        return RC_INVALID_PARAMETER;
    }
    return RC_SUCCESS;
}

RC PythonBindingSetObject(PyObject *module, const void *record, HSTRING name, void *object)
{
    if (!module) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    PyObject *wrapped = nullptr;
    RC rc = PythonBindingWrapObject(&wrapped, record, object);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    const char *text = nullptr;
    rc = StringQueryUTF8String(name, &text);
    if (rc != RC_SUCCESS) {
        Py_DECREF(wrapped);
        REPORT_RC(rc);
        return rc;
    }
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
