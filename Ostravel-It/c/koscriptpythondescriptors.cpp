// The bare descriptors of Python scripts (koscriptpythondescriptors.h).
//
// A file, socket or multiprocessing connection closes its descriptor when
// it is collected; a number from os.pipe or os.open stays open until
// something calls os.close on it. A stopped script never gets there, and
// each stop would leave its numbers open for the life of the program. So
// every number the script's own code makes (not the standard library's,
// see PythonCalledByLibrary) is noted with the engine whose run made it,
// and forgotten again when the script closes it or hands it to an object
// that closes it itself. What a stopped run still has noted is
// closed at the engine's release, once its threads have ended or been left
// behind. A run that ends normally keeps its numbers: a script may keep one
// in a module for its next run.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "koscriptpythondescriptors.h"
#include "korenv.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/koscriptpythondescriptors";

// A number a run made, with the file it led to then.
typedef struct _PYTHON_BARE_DESCRIPTOR {
    HSCRIPTENGINE engine;
    dev_t device;
    ino_t inode;
    bool byThread;  // made on a thread the engine's scripts started
} PYTHON_BARE_DESCRIPTOR;

// The noted numbers of every run (a number is one file of the process at a
// time: noting it again replaces what was noted). Bounded by the numbers a
// process can have open.
static std::unordered_map<int, PYTHON_BARE_DESCRIPTOR> bareDescriptors;

// Numbers a stop closed, not made again since by a call of a script. What
// the stopped script left may still close one of them later (the __del__
// of an object of its own that kept them), when the number may lead to a
// file of the program's: that os.close does nothing, once.
static std::unordered_set<int> closedByStop;

// The functions replaced, one reference each, in the order of the defs below.
enum {
    ORIGINAL_CLOSE,
    ORIGINAL_CLOSERANGE,
    ORIGINAL_DUP2,
    ORIGINAL_SOCKET_INIT,
    ORIGINAL_COUNT,
};
static PyObject *originals[ORIGINAL_COUNT] = {};

// The os functions that make descriptors and give them as numbers (one, or
// a tuple of them); each makes a recording form of its own.
static const char *const makerNames[] = {"pipe", "pipe2", "open", "dup", "eventfd", "memfd_create", "openpty"};
static PyObject *makerOriginals[sizeof(makerNames) / sizeof(makerNames[0])] = {};

// The argument at position, or by name; null when not given (borrowed).
static PyObject *PythonArgument(PyObject *args, PyObject *keywords, Py_ssize_t position, const char *name)
{
    if (args && PyTuple_Check(args) && position < PyTuple_GET_SIZE(args)) return PyTuple_GET_ITEM(args, position);
    if (keywords && PyDict_Check(keywords)) {
        PyObject *found = PyDict_GetItemString(keywords, name);
        if (found) return found;
    }
    return nullptr;
}

// A descriptor number given as an int, else -1.
static int PythonDescriptorNumber(PyObject *number)
{
    if (!number || !PyLong_Check(number)) return -1;
    const long value = PyLong_AsLong(number);
    if (value == -1 && PyErr_Occurred()) PyErr_Clear();
    return value >= 0 && value <= INT_MAX ? static_cast<int>(value) : -1;
}

// The number leads to another file now, or to none.
static void PythonForgetNumber(int descriptor)
{
    if (descriptor < 0) return;
    bareDescriptors.erase(descriptor);
    closedByStop.erase(descriptor);
}

// A number just made by a call of the calling thread.
static void PythonNoteNumber(PyObject *number, HSCRIPTENGINE engine, bool byThread)
{
    const int descriptor = PythonDescriptorNumber(number);
    if (descriptor < 0) return;
    PythonForgetNumber(descriptor);
    struct stat made;
    if (!engine || descriptor <= STDERR_FILENO || fstat(descriptor, &made) != 0) return;
    try {
        bareDescriptors[descriptor] = {engine, made.st_dev, made.st_ino, byThread};
    } catch (const std::bad_alloc &) {
        // Not noted: it stays open with its run, as every number did before.
    }
}

// The folder of the standard library's modules, with its separator, and
// the name's start of a module frozen into the interpreter: see
// PythonCalledByLibrary (one reference each; null until installed).
static PyObject *libraryFolder = nullptr;
static PyObject *frozenPrefix = nullptr;

// Whether the Python code that calls now is the standard library's (its
// own folder, or a module frozen into the interpreter) rather than the
// script's. The library keeps the numbers it makes in objects of its own
// that close them (subprocess's pipes, multiprocessing's connections, the
// finalizers of its processes and heaps): they are not the script's bare
// numbers.
static bool PythonCalledByLibrary()
{
    PyFrameObject *frame = PyEval_GetFrame();
    PyCodeObject *code = frame ? PyFrame_GetCode(frame) : nullptr;
    PyObject *file = code ? code->co_filename : nullptr;
    bool library = false;
    if (file && PyUnicode_Check(file)) {
        library = (libraryFolder && PyUnicode_Tailmatch(file, libraryFolder, 0, PY_SSIZE_T_MAX, -1) == 1) ||
                  (frozenPrefix && PyUnicode_Tailmatch(file, frozenPrefix, 0, PY_SSIZE_T_MAX, -1) == 1);
        PyErr_Clear();
    }
    Py_XDECREF(code);
    return library;
}

static PyObject *PythonMakesDescriptors(PyObject *original, PyObject *args, PyObject *keywords)
{
    PyObject *result = PyObject_Call(original, args, keywords);
    if (!result) return nullptr;
    bool byThread = false;
    HSCRIPTENGINE engine = PythonCalledByLibrary() ? nullptr : PythonDescriptorOwner(&byThread);
    if (PyTuple_Check(result)) {
        for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(result); index++)
            PythonNoteNumber(PyTuple_GET_ITEM(result, index), engine, byThread);
    } else {
        PythonNoteNumber(result, engine, byThread);
    }
    return result;
}

// The closes forget a number before they close it: the close lets go of the
// interpreter lock, and another thread may make the number anew meanwhile.
static PyObject *PythonCloses(PyObject *original, PyObject *args, PyObject *keywords)
{
    const int descriptor = PythonDescriptorNumber(PythonArgument(args, keywords, 0, "fd"));
    // A forked copy's numbers are its own; the copy ends with its script.
    if (descriptor > STDERR_FILENO && !EnvInForkedCopy() && closedByStop.erase(descriptor)) Py_RETURN_NONE;
    bareDescriptors.erase(descriptor);
    return PyObject_Call(original, args, keywords);
}

static PyObject *PythonClosesRange(PyObject *original, PyObject *args, PyObject *keywords)
{
    const int low = PythonDescriptorNumber(PythonArgument(args, keywords, 0, "fd_low"));
    const int high = PythonDescriptorNumber(PythonArgument(args, keywords, 1, "fd_high"));
    if (low >= 0 && high >= 0) {
        for (auto entry = bareDescriptors.begin(); entry != bareDescriptors.end();)
            entry = entry->first >= low && entry->first < high ? bareDescriptors.erase(entry) : std::next(entry);
        for (auto entry = closedByStop.begin(); entry != closedByStop.end();)
            entry = *entry >= low && *entry < high ? closedByStop.erase(entry) : std::next(entry);
    }
    return PyObject_Call(original, args, keywords);
}

// os.dup2: the target number leads to another file now.
static PyObject *PythonDuplicatesOnto(PyObject *original, PyObject *args, PyObject *keywords)
{
    PyObject *result = PyObject_Call(original, args, keywords);
    if (result) PythonForgetNumber(PythonDescriptorNumber(PythonArgument(args, keywords, 1, "fd2")));
    return result;
}

void PythonDescriptorHandedOver(int descriptor)
{
    PythonForgetNumber(descriptor);
}

// socket.socket's __init__ (self first): a socket made of a number closes it.
static PyObject *PythonSocketOfNumber(PyObject *original, PyObject *args, PyObject *keywords)
{
    const int descriptor = PythonDescriptorNumber(PythonArgument(args, keywords, 4, "fileno"));
    PyObject *result = PyObject_Call(original, args, keywords);
    if (result) PythonForgetNumber(descriptor);
    return result;
}

// The C form of a function taking keywords, as a PyMethodDef holds it.
#define PYTHON_KEYWORDS_FUNCTION(function) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function))

static PyMethodDef makerDef = {"make", PYTHON_KEYWORDS_FUNCTION(PythonMakesDescriptors), METH_VARARGS | METH_KEYWORDS,
                               "Makes descriptors that a stop of the script closes."};

static PyMethodDef guardDefs[ORIGINAL_COUNT] = {
    {"close", PYTHON_KEYWORDS_FUNCTION(PythonCloses), METH_VARARGS | METH_KEYWORDS, "Closes a file descriptor."},
    {"closerange", PYTHON_KEYWORDS_FUNCTION(PythonClosesRange), METH_VARARGS | METH_KEYWORDS,
     "Closes all file descriptors in [fd_low, fd_high)."},
    {"dup2", PYTHON_KEYWORDS_FUNCTION(PythonDuplicatesOnto), METH_VARARGS | METH_KEYWORDS,
     "Duplicates a file descriptor onto another."},
    {"__init__", PYTHON_KEYWORDS_FUNCTION(PythonSocketOfNumber), METH_VARARGS | METH_KEYWORDS, "Initializes a socket."},
};

// Replaces owner's attribute name by a recording form of it made of def,
// keeping the original in *original. A method (method) is bound to its
// instance as the function was.
static bool PythonReplace(PyObject *owner, const char *name, PyMethodDef *def, PyObject **original, bool method)
{
    *original = PyObject_GetAttrString(owner, name);
    if (!*original) return false;
    PyObject *function = PyCFunction_NewEx(def, *original, nullptr);
    PyObject *replacement = function && method ? PyInstanceMethod_New(function) : function;
    if (method) Py_XDECREF(function);
    const bool replaced = replacement && PyObject_SetAttrString(owner, name, replacement) == 0;
    Py_XDECREF(replacement);
    return replaced;
}

RC PythonGuardDescriptors()
{
    PyObject *os = PyImport_ImportModule("os");
    PyObject *socket = os ? PyImport_ImportModule("socket") : nullptr;
    PyObject *socketType = socket ? PyObject_GetAttrString(socket, "socket") : nullptr;
    // The folder of os.py, which is the standard library's.
    PyObject *osFile = socketType ? PyModule_GetFilenameObject(os) : nullptr;
    const Py_ssize_t separator = osFile ? PyUnicode_FindChar(osFile, '/', 0, PyUnicode_GetLength(osFile), -1) : -1;
    Py_XSETREF(libraryFolder, separator > 0 ? PyUnicode_Substring(osFile, 0, separator + 1) : nullptr);
    Py_XDECREF(osFile);
    Py_XSETREF(frozenPrefix, PyUnicode_FromString("<frozen "));
    bool replaced = libraryFolder && frozenPrefix;
    for (size_t index = 0; replaced && index < sizeof(makerNames) / sizeof(makerNames[0]); index++)
        replaced = PythonReplace(os, makerNames[index], &makerDef, &makerOriginals[index], false);
    replaced = replaced && PythonReplace(os, "close", &guardDefs[ORIGINAL_CLOSE], &originals[ORIGINAL_CLOSE], false) &&
               PythonReplace(os, "closerange", &guardDefs[ORIGINAL_CLOSERANGE], &originals[ORIGINAL_CLOSERANGE], false) &&
               PythonReplace(os, "dup2", &guardDefs[ORIGINAL_DUP2], &originals[ORIGINAL_DUP2], false) &&
               PythonReplace(socketType, "__init__", &guardDefs[ORIGINAL_SOCKET_INIT], &originals[ORIGINAL_SOCKET_INIT],
                             true);
    Py_XDECREF(socketType);
    Py_XDECREF(socket);
    Py_XDECREF(os);
    if (!replaced) {
        PyErr_Clear();
        REPORT_RC(RC_SET_PYTHON_VARIABLE);
        return RC_SET_PYTHON_VARIABLE;
    }
    return RC_SUCCESS;
}

void PythonEndDescriptors(HSCRIPTENGINE engine, bool closeRun, bool closeThreads)
{
    for (auto entry = bareDescriptors.begin(); entry != bareDescriptors.end();) {
        if (entry->second.engine != engine) {
            ++entry;
            continue;
        }
        const int descriptor = entry->first;
        struct stat now;
        // The number may have been closed past os.close (by a file object
        // made of it with io.FileIO, by native code) and taken again since
        // by the program or another script: only a number that still leads
        // to the file it was made for is the script's to close.
        if ((entry->second.byThread ? closeThreads : closeRun) && fstat(descriptor, &now) == 0 &&
            now.st_dev == entry->second.device && now.st_ino == entry->second.inode) {
            bool kept = false;
            try {
                closedByStop.insert(descriptor);
                kept = true;
            } catch (const std::bad_alloc &) {
                // Unremembered, a later close of the number could end a file of the program's: left open.
            }
            if (kept) close(descriptor);
        }
        entry = bareDescriptors.erase(entry);
    }
}

void PythonDescriptorsClear()
{
    for (PyObject *&original : originals) Py_CLEAR(original);
    for (PyObject *&original : makerOriginals) Py_CLEAR(original);
    Py_CLEAR(libraryFolder);
    Py_CLEAR(frozenPrefix);
    bareDescriptors.clear();
    closedByStop.clear();
}
