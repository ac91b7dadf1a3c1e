// Python script engines: one embedded interpreter, one namespace per engine.
//
// Every engine runs in the one main interpreter with a globals dictionary of
// its own (the module "__local__" made for it). Sub-interpreters would share
// the interpreter lock anyway in this Python, and one interpreter keeps a
// single thread state per thread, one copy of the API module and of every
// imported module, and lets any engine use a script's compiled code.
//
// Turn-taking: each thread keeps a record with its thread state and a stack
// of the engines it has entered. The outermost entry of a thread takes the
// interpreter lock, the outermost exit gives it up; nested entries (an
// engine's script creating and using another engine) only push and pop.
// Output written by Python goes to the engine on top of the thread's stack.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <algorithm>
#include <limits>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "koscriptint.h"
#include "koscriptpythonwaits.h"
#include "koscriptpythondescriptors.h"
#include "korenv.h"
#include "koscriptprocess.h"
#include "results.h"
#include "../Generated/korbinding.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/koscriptpython";

// ---------------------------------------------------------------- thread records

// Bumped whenever an interpreter is started, so that records and compiled
// code of a finalised interpreter are never touched again.
static std::atomic<uint64> interpreterGeneration{0};
static std::atomic<bool> interpreterAlive{false};
static PyInterpreterState *interpreter = nullptr;
// Held by an ending thread's record from its look at the interpreter until
// its state is gone, and by the module's end while it marks the interpreter
// gone. Otherwise a thread could find the interpreter alive, wait for its
// lock while it is finalised, and be ended there by Python itself
// (pthread_exit), whose unwinding through the record's destructor aborts.
static std::mutex threadRecordsMutex;

typedef struct _SCRIPT_THREAD_DATA {
    PyThreadState *state = nullptr;
    uint64 generation = 0;
    bool ownsState = false;    // made for this thread (deleted when the thread ends)
    bool foreignHold = false;  // the outermost entry found the lock held by this thread already
    std::vector<HSCRIPTENGINE> engines;  // one entry per lock; null for engine-less entries

    ~_SCRIPT_THREAD_DATA()
    {
        std::lock_guard<std::mutex> guard(threadRecordsMutex);
        if (state && ownsState && interpreterAlive && generation == interpreterGeneration) {
            PyEval_RestoreThread(state);
            PyThreadState_Clear(state);
            PyThreadState_DeleteCurrent();
        }
    }
} SCRIPT_THREAD_DATA;

static thread_local SCRIPT_THREAD_DATA threadData;

// While a script's code runs on the calling thread, its allocations are
// refused past the memory bound, but not while the engine reports an error
// there (see PythonRawMalloc).
static thread_local int memoryBoundedDepth = 0;
static thread_local int memorySparedDepth = 0;

// A binary template's interpreter is not bounded here: what a template
// holds grows with the results it makes, which the results' own bound stops
// with its message.
struct PythonMemoryBounded {
    explicit PythonMemoryBounded(HSCRIPTENGINE engine) : bounded(!engine->resultsHoldMemory)
    {
        if (bounded) memoryBoundedDepth++;
    }
    ~PythonMemoryBounded()
    {
        if (bounded) memoryBoundedDepth--;
    }
    const bool bounded;
};

struct PythonMemorySpared {
    PythonMemorySpared() { memorySparedDepth++; }
    ~PythonMemorySpared() { memorySparedDepth--; }
};

// Takes the interpreter for the calling thread unless it holds it already.
static RC PythonEnter(HSCRIPTENGINE engine)
{
    SCRIPT_THREAD_DATA &data = threadData;
    if (data.engines.empty()) {
        if (!interpreterAlive) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Python script engine module not initialized");
            REPORT_RC(RC_INVALID_CONTEXT);
            return RC_INVALID_CONTEXT;
        }
        if (data.state && data.generation != interpreterGeneration) {
            data.state = nullptr;
            data.ownsState = false;
        }
        data.foreignHold = PyGILState_Check() != 0;
        if (!data.foreignHold) {
            if (!data.state) {
                data.state = PyThreadState_New(interpreter);
                if (!data.state) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
                data.ownsState = true;
                data.generation = interpreterGeneration;
            }
            PyEval_RestoreThread(data.state);
        }
    }
    try {
        data.engines.push_back(engine);
    } catch (const std::bad_alloc &) {
        if (data.engines.empty() && !data.foreignHold) PyEval_SaveThread();
        REPORT_RC(RC_OUT_OF_MEMORY);
        return RC_OUT_OF_MEMORY;
    }
    return RC_SUCCESS;
}

static RC PythonLeave()
{
    SCRIPT_THREAD_DATA &data = threadData;
    if (data.engines.empty()) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Can't release python thread - not acquired");
        REPORT_RC(RC_INCONSISTENT_STATE);
        return RC_INCONSISTENT_STATE;
    }
    data.engines.pop_back();
    if (data.engines.empty() && !data.foreignHold) PyEval_SaveThread();
    return RC_SUCCESS;
}

// The engine whose output the calling thread writes.
static RC PythonQueryCurrentEngine(HSCRIPTENGINE *engine)
{
    *engine = nullptr;
    SCRIPT_THREAD_DATA &data = threadData;
    if (data.engines.empty()) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "No thread data found attached to thread");
        return RC_INCONSISTENT_STATE;
    }
    for (auto entry = data.engines.rbegin(); entry != data.engines.rend(); ++entry)
        if (*entry) {
            *engine = *entry;
            break;
        }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- errors

// While an error is shown, the lines written to standard error gather into
// one log entry: a traceback is one message, not one per line.
static thread_local bool gatheringError = false;

// Whether a stop of the engine's run was asked for: a request, or the
// caller's stop flag.
static bool PythonStopAsked(HSCRIPTENGINE engine)
{
    return engine->stopRequested.load(std::memory_order_relaxed) || ScriptEngineStopFlagged(engine);
}

// The engine whose output the calling thread writes, without a trace when
// there is none.
static HSCRIPTENGINE PythonEngineOrNull()
{
    for (auto entry = threadData.engines.rbegin(); entry != threadData.engines.rend(); ++entry)
        if (*entry) return *entry;
    return nullptr;
}

// ---------------------------------------------------------------- forked copies

// A script that forks (os.fork, os.forkpty, pty.fork, multiprocessing's
// fork) makes a copy of the whole program with one thread, the one that
// forked. The copy runs the rest of the script and ends where its script
// ends, as a forked Python does: it never comes back into the program's
// code, which would go on as a second program on the same display
// connection, files and locks. It ends with _exit, as os._exit ends a
// forked Python: no exit handlers, no flush of the program's buffers,
// nothing of Qt.

// Whether this process is such a copy (see EnvInForkedCopy: an interpreter
// that is a host's names no program, and its forks are its own).
static bool PythonInForkedCopy()
{
    return EnvInForkedCopy();
}

// In a forked copy: the thread that forked it, its only one at first.
static unsigned long forkedThread = 0;

// The thread inside os.fork (0: none; under the interpreter lock). The
// functions registered to run at a fork run there, logging's among them,
// which takes its lock before the fork and gives it back after: a stop
// raised in them would leave the lock held for every later script. A stop
// waits until the fork has returned.
static unsigned long forkingThread = 0;

unsigned long PythonForkingThread()
{
    return forkingThread;
}

static bool PythonThreadForked()
{
    return forkedThread == PyThread_get_thread_ident();
}

// What a copy's script writes goes straight to its standard output or error,
// where a forked Python's goes: the program's log belongs to the program,
// and its lock may be held by a thread that the copy does not have.
static void PythonWriteInForkedCopy(SCRIPT_OUTPUT_CHANNEL channel, const char *text, size_t length)
{
    const int descriptor = channel == SCRIPT_OUTPUT_STDERR ? STDERR_FILENO : STDOUT_FILENO;
    while (length > 0) {
        const ssize_t written = write(descriptor, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

static void PythonPrintError();
static bool PythonOwnExceptHook(PyObject *hook);

// Ends a forked copy with the status its script gives: 0, the code of a
// SystemExit, or 1 once the exception it ended with is shown.
[[noreturn]] static void PythonEndForkedCopy()
{
    int status = 0;
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        PyObject *code = value ? PyObject_GetAttrString(value, "code") : nullptr;
        if (code && PyLong_Check(code)) {
            status = static_cast<int>(PyLong_AsLong(code));
        } else if (code && code != Py_None) {
            // sys.exit('text') shows the text and fails.
            PyObject *text = PyObject_Str(code);
            const char *utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
            if (utf8) {
                PythonWriteInForkedCopy(SCRIPT_OUTPUT_STDERR, utf8, strlen(utf8));
                PythonWriteInForkedCopy(SCRIPT_OUTPUT_STDERR, "\n", 1);
            }
            Py_XDECREF(text);
            status = 1;
        }
        Py_XDECREF(code);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    } else if (PyErr_Occurred()) {
        PythonPrintError();
        status = 1;
    }
    _exit(status);
}

static void PythonFlushErrorOutput(HSCRIPTENGINE engine)
{
    // A copy's engine holds only what the program had written before the fork.
    if (PythonInForkedCopy()) return;
    if (!engine || engine->output[SCRIPT_OUTPUT_STDERR].empty()) return;
    RC rc = ScriptEngineFlushOutput(engine, SCRIPT_OUTPUT_STDERR);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

// Shows the pending exception through sys.excepthook, so on the engine's
// standard error, as one log entry. Unlike PyErr_Print a SystemExit never
// ends the process.
static void PythonPrintError()
{
    if (!PyErr_Occurred()) return;
    // A partial line written before stays an entry of its own.
    HSCRIPTENGINE engine = PythonEngineOrNull();
    PythonFlushErrorOutput(engine);
    gatheringError = true;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PythonMemorySpared spared;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback) PyException_SetTraceback(value, traceback);
    PyObject *hook = PySys_GetObject("excepthook");
    bool shown = false;
    // A hook the script set is the script's code.
    const bool scriptHook = hook && hook != Py_None && !PythonOwnExceptHook(hook);
    const int sparedBefore = memorySparedDepth;
    if (scriptHook) {
        memoryBoundedDepth++;
        memorySparedDepth = 0;
    }
    if (hook && hook != Py_None) {
        PyObject *result = PyObject_CallFunctionObjArgs(hook, type ? type : Py_None, value ? value : Py_None,
                                                        traceback ? traceback : Py_None, nullptr);
        shown = result != nullptr;
        Py_XDECREF(result);
        PyErr_Clear();
    }
    if (scriptHook) {
        memoryBoundedDepth--;
        memorySparedDepth = sparedBefore;
    }
    if (!shown && type) PyErr_Display(type, value, traceback);
    gatheringError = false;
    PythonFlushErrorOutput(engine);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

// Writes the pending exception with the innermost frames of its traceback
// to the trace, one entry a line, and clears it.
static void PythonTraceError()
{
    PythonMemorySpared spared;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (!type) return;
    PyObject *module = PyImport_ImportModule("traceback");
    PyObject *lines = module ? PyObject_CallMethod(module, "format_exception", "OOOi", type, value ? value : Py_None,
                                                   traceback ? traceback : Py_None, -8)
                             : nullptr;
    PyObject *text = nullptr;
    if (lines) {
        PyObject *empty = PyUnicode_FromString("");
        if (empty) text = PyUnicode_Join(empty, lines);
        Py_XDECREF(empty);
    }
    const char *utf8 = text ? PyUnicode_AsUTF8(text) : nullptr;
    if (utf8) {
        for (const char *line = utf8; *line;) {
            const char *end = strchr(line, '\n');
            int length = end ? static_cast<int>(end - line) : static_cast<int>(strlen(line));
            if (length > 0) TraceFatal(NULL, TRACE_MODULE, __LINE__, "%.*s", length, line);
            line += length + (end ? 1 : 0);
        }
    } else {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "The traceback of a Python error could not be written");
    }
    PyErr_Clear();
    Py_XDECREF(text);
    Py_XDECREF(lines);
    Py_XDECREF(module);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

// The text of the pending exception's value; the name of its kind when
// the value says nothing (a MemoryError); else "unknown reason".
static std::string PythonErrorText()
{
    std::string text = "unknown reason";
    PythonMemorySpared spared;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value) {
        PyObject *string = PyObject_Str(value);
        const char *utf8 = string ? PyUnicode_AsUTF8(string) : nullptr;
        try {
            if (utf8 && *utf8) text = utf8;
            else if (utf8 && type && PyType_Check(type)) text = reinterpret_cast<PyTypeObject *>(type)->tp_name;
        } catch (const std::bad_alloc &) {
        }
        Py_XDECREF(string);
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
    return text;
}

// Prints a pending exception and logs "<message> '<subject>': '<value>'".
static void PythonReportError(HSCRIPTENGINE engine, const char *message, const char *subject)
{
    if (!PyErr_Occurred()) return;
    std::string text = PythonErrorText();
    PythonPrintError();
    ScriptEngineLogError(engine, "%s '%s': '%s'", message, subject, text.c_str());
    TraceFatal(NULL, TRACE_MODULE, __LINE__, "%s '%s' - '%s'", message, subject, text.c_str());
}

// Text printed without a final line end reaches the log when a run ends.
static void PythonFlushPartialOutput(HSCRIPTENGINE engine)
{
    for (SCRIPT_OUTPUT_CHANNEL channel : {SCRIPT_OUTPUT_STDOUT, SCRIPT_OUTPUT_STDERR})
        if (!engine->output[channel].empty()) {
            RC rc = ScriptEngineFlushOutput(engine, channel);
            if (rc != RC_SUCCESS) REPORT_RC(rc);
        }
}

// ---------------------------------------------------------------- output writers

// On a thread a script started (and that entered no engine itself): the
// engine whose run started it, or null once that engine is released.
static HSCRIPTENGINE PythonThreadOwner();

// What a script's thread printed of a line not yet ended, per channel. Its
// lines reach the owner's log whole, never mixed with another thread's.
static thread_local std::string threadOutput[3];

// Logs the calling script thread's text of a channel as one message of the
// owner (under the interpreter lock, so the owner's own thread is not
// writing meanwhile); the owner's own partial line waits aside.
static void PythonFlushThreadOutput(HSCRIPTENGINE owner, SCRIPT_OUTPUT_CHANNEL channel)
{
    if (threadOutput[channel].empty()) return;
    std::string aside;
    aside.swap(threadOutput[channel]);
    aside.swap(owner->output[channel]);
    RC rc = ScriptEngineFlushOutput(owner, channel);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    owner->output[channel].swap(aside);
}

static void PythonWriteFromThread(HSCRIPTENGINE owner, SCRIPT_OUTPUT_CHANNEL channel, const char *text,
                                  Py_ssize_t length)
{
    try {
        threadOutput[channel].append(text, static_cast<size_t>(length));
    } catch (const std::bad_alloc &) {
        REPORT_RC(RC_OUT_OF_MEMORY);
        return;
    }
    if (text[length - 1] == '\n' && !(gatheringError && channel == SCRIPT_OUTPUT_STDERR))
        PythonFlushThreadOutput(owner, channel);
}

static PyObject *PythonWrite(PyObject *args, SCRIPT_OUTPUT_CHANNEL channel)
{
    const char *text = nullptr;
    Py_ssize_t length = 0;
    if (!PyArg_ParseTuple(args, "s#:write", &text, &length)) return nullptr;
    if (PythonInForkedCopy()) {
        PythonWriteInForkedCopy(channel, text, static_cast<size_t>(length));
        Py_RETURN_NONE;
    }
    if (threadData.engines.empty()) {
        HSCRIPTENGINE owner = PythonThreadOwner();
        if (owner) {
            if (length > 0) PythonWriteFromThread(owner, channel, text, length);
            Py_RETURN_NONE;
        }
    }
    HSCRIPTENGINE engine = nullptr;
    RC rc = PythonQueryCurrentEngine(&engine);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (!engine) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "No Python script engine set (message '%s')", text);
        Py_RETURN_NONE;
    }
    if (length > 0) {
        rc = ScriptEngineAppendOutput(engine, channel, text, static_cast<size_t>(length));
        if (rc != RC_SUCCESS) {
            REPORT_RC(rc);
            Py_RETURN_NONE;
        }
        if (text[length - 1] == '\n' && !(gatheringError && channel == SCRIPT_OUTPUT_STDERR)) {
            rc = ScriptEngineFlushOutput(engine, channel);
            if (rc != RC_SUCCESS) REPORT_RC(rc);
        }
    }
    Py_RETURN_NONE;
}

static PyObject *StdoutWrite(PyObject *, PyObject *args) { return PythonWrite(args, SCRIPT_OUTPUT_STDOUT); }
static PyObject *StderrWrite(PyObject *, PyObject *args) { return PythonWrite(args, SCRIPT_OUTPUT_STDERR); }
// Lines leave as soon as they end; a partial line waits for its end or the end of the run.
static PyObject *OutputFlush(PyObject *, PyObject *) { Py_RETURN_NONE; }

static PyMethodDef stdoutFunctions[] = {
    {"write", StdoutWrite, METH_VARARGS, "Write to stdout."},
    {"flush", OutputFlush, METH_NOARGS, "Flush stdout."},
    {nullptr, nullptr, 0, nullptr},
};
static PyMethodDef stderrFunctions[] = {
    {"write", StderrWrite, METH_VARARGS, "Write to stderr."},
    {"flush", OutputFlush, METH_NOARGS, "Flush stderr."},
    {nullptr, nullptr, 0, nullptr},
};
static PyModuleDef stdoutModuleDef = {PyModuleDef_HEAD_INIT, "StdoutModule", nullptr, -1, stdoutFunctions,
                                      nullptr, nullptr, nullptr, nullptr};
static PyModuleDef stderrModuleDef = {PyModuleDef_HEAD_INIT, "StderrModule", nullptr, -1, stderrFunctions,
                                      nullptr, nullptr, nullptr, nullptr};

static PyObject *HeExceptHook(PyObject *, PyObject *args)
{
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    if (!PyArg_UnpackTuple(args, "excepthook", 3, 3, &type, &value, &traceback)) return nullptr;
    PyErr_Display(type, value, traceback);
    Py_RETURN_NONE;
}

static PyMethodDef excepthookDef = {"he_excepthook", HeExceptHook, METH_VARARGS, "Custom exception handler"};

static PyObject *stdoutModule = nullptr;
static PyObject *stderrModule = nullptr;
static PyObject *excepthook = nullptr;

static bool PythonOwnExceptHook(PyObject *hook)
{
    return hook == excepthook;
}

// sys.stdout, sys.stderr, sys.excepthook and sys.argv as scripts expect them.
static RC PythonInstallOutput()
{
    PyObject *argv = Py_BuildValue("[s]", "KorvanithScript");
    bool failed = !argv || PySys_SetObject("stdout", stdoutModule) != 0 ||
                  PySys_SetObject("stderr", stderrModule) != 0 || PySys_SetObject("excepthook", excepthook) != 0 ||
                  PySys_SetObject("argv", argv) != 0;
    Py_XDECREF(argv);
    if (failed) {
        PyErr_Clear();
        REPORT_RC(RC_SET_PYTHON_VARIABLE);
        return RC_SET_PYTHON_VARIABLE;
    }
    return RC_SUCCESS;
}

// os._exit (and posix._exit, the same function) ends the process at once,
// every window with its unsaved edits: in the program's own interpreter it
// ends the calling script with an error instead, as os.exit does in Lua.
static PyObject *PythonRefusedExit(PyObject *name, PyObject *args)
{
    // A forked copy of the program ends as it asks: the program goes on.
    if (PythonInForkedCopy()) {
        int status = 0;
        if (!PyArg_ParseTuple(args, "i:_exit", &status)) return nullptr;
        _exit(status);
    }
    PyErr_Format(PyExc_RuntimeError, "%U: a script cannot end the program; the script ends here", name);
    return nullptr;
}

static PyMethodDef refusedExitDef = {"_exit", PythonRefusedExit, METH_VARARGS,
                                     "Ends the calling script with an error; the program goes on."};

static RC PythonRefuseProcessExit()
{
    for (const char *moduleName : {"posix", "os"}) {
        PyObject *module = PyImport_ImportModule(moduleName);
        PyObject *name = PyUnicode_FromFormat("%s._exit", moduleName);
        PyObject *function = name ? PyCFunction_New(&refusedExitDef, name) : nullptr;
        bool failed = !module || !function || PyObject_SetAttrString(module, "_exit", function) != 0;
        Py_XDECREF(function);
        Py_XDECREF(name);
        Py_XDECREF(module);
        if (failed) {
            PyErr_Clear();
            REPORT_RC(RC_SET_PYTHON_VARIABLE);
            return RC_SET_PYTHON_VARIABLE;
        }
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- korvanith.ByteView

// A binary reader over a byte view: read returns bytes, seek and tell move
// and give the position in bytes.
typedef struct _PYTHON_BYTE_VIEW {
    PyObject_HEAD
    HBYTEVIEW byteView;  // one reference, or null
    uint64 position;
} PYTHON_BYTE_VIEW;

static PyObject *ByteViewNew(PyTypeObject *type, PyObject *, PyObject *)
{
    PyObject *self = type->tp_alloc(type, 0);
    return self;
}

static void ByteViewRelease(PYTHON_BYTE_VIEW *self)
{
    if (self->byteView && ByteViewDestroy(self->byteView) != RC_SUCCESS)
        REPORT_DESTROY("self->byteView", "ByteViewDestroy");
    self->byteView = nullptr;
}

static int ByteViewInit(PyObject *object, PyObject *args, PyObject *keywords)
{
    static const char *keywordNames[] = {"byteView", nullptr};
    PyObject *handle = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "O:ByteView", const_cast<char **>(keywordNames), &handle))
        return -1;
    // Only a ByteView object of the API is accepted: a bare address from a
    // script could point anywhere.
    const void *record = nullptr;
    void *pointer = nullptr;
    RC rc = PythonBindingQueryClass("ByteView", &record);
    if (rc != RC_SUCCESS || !record) {
        PyErr_SetString(PyExc_TypeError, "ByteView class not available");
        return -1;
    }
    if (PythonBindingUnwrapObject(handle, record, &pointer) != RC_SUCCESS) return -1;
    PYTHON_BYTE_VIEW *self = reinterpret_cast<PYTHON_BYTE_VIEW *>(object);
    HBYTEVIEW view = nullptr;
    rc = ByteViewCreateReference(&view, static_cast<HBYTEVIEW>(pointer));
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        PyErr_SetString(PyExc_ValueError, "invalid byte view");
        return -1;
    }
    ByteViewRelease(self);
    self->byteView = view;
    self->position = 0;
    return 0;
}

static void ByteViewDealloc(PyObject *object)
{
    PyTypeObject *type = Py_TYPE(object);
    ByteViewRelease(reinterpret_cast<PYTHON_BYTE_VIEW *>(object));
    type->tp_free(object);
    Py_DECREF(type);  // instances of a heap type hold their type
}

static PyObject *ByteViewTell(PyObject *object, PyObject *)
{
    return PyLong_FromUnsignedLongLong(reinterpret_cast<PYTHON_BYTE_VIEW *>(object)->position);
}

static PyObject *ByteViewRead(PyObject *object, PyObject *args)
{
    PYTHON_BYTE_VIEW *self = reinterpret_cast<PYTHON_BYTE_VIEW *>(object);
    PyObject *countObject = Py_None;
    if (!PyArg_ParseTuple(args, "|O:read", &countObject)) return nullptr;
    long long count = -1;
    if (countObject != Py_None) {
        count = PyLong_AsLongLong(countObject);
        if (count == -1 && PyErr_Occurred()) return nullptr;
    }
    if (!self->byteView) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
        return nullptr;
    }
    BYTEARRAYLENGTH length = 0;
    RC rc = ByteViewQueryLength(self->byteView, &length);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        PyErr_SetString(PyExc_OSError, "Error querying the length of the byte view");
        return nullptr;
    }
    if (self->position >= length) return PyBytes_FromStringAndSize("", 0);
    uint64 remaining = length - self->position;
    uint64 wanted = count >= 0 && static_cast<uint64>(count) < remaining ? static_cast<uint64>(count) : remaining;
    if (wanted > static_cast<uint64>(PY_SSIZE_T_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "requested number of bytes is more than a Python string can hold");
        return nullptr;
    }
    if (wanted == 0) return PyBytes_FromStringAndSize("", 0);
    BYTEARRAYRANGE range = {self->position, wanted};
    const uint8 *data = nullptr;
    rc = ByteViewAccess(self->byteView, &range, &data);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        PyErr_SetString(PyExc_OSError, "Error reading the byte view");
        return nullptr;
    }
    PyObject *bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(data), static_cast<Py_ssize_t>(wanted));
    if (bytes) self->position += wanted;
    return bytes;
}

static PyObject *ByteViewSeek(PyObject *object, PyObject *args)
{
    PYTHON_BYTE_VIEW *self = reinterpret_cast<PYTHON_BYTE_VIEW *>(object);
    PyObject *offsetObject = nullptr;
    int whence = 0;
    if (!PyArg_ParseTuple(args, "O|i:seek", &offsetObject, &whence)) return nullptr;
    if (!self->byteView) {
        PyErr_SetString(PyExc_ValueError, "I/O operation on closed file");
        return nullptr;
    }
    long long offset = 0;
    if (PyFloat_Check(offsetObject)) {
        if (PyErr_WarnEx(PyExc_DeprecationWarning, "integer argument expected, got float", 1) < 0) return nullptr;
        double real = PyFloat_AsDouble(offsetObject);
        if (!(real > -9.2e18 && real < 9.2e18)) {
            PyErr_SetString(PyExc_OverflowError, "seek offset out of range");
            return nullptr;
        }
        offset = static_cast<long long>(real);
    } else {
        PyObject *index = PyNumber_Index(offsetObject);
        if (!index) return nullptr;
        offset = PyLong_AsLongLong(index);
        Py_DECREF(index);
        if (offset == -1 && PyErr_Occurred()) return nullptr;
    }
    BYTEARRAYLENGTH length = 0;
    RC rc = ByteViewQueryLength(self->byteView, &length);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        Py_RETURN_NONE;
    }
    uint64 position = self->position;
    // Magnitude of a negative offset without overflow for INT64_MIN.
    uint64 back = offset < 0 ? static_cast<uint64>(-(offset + 1)) + 1 : 0;
    switch (whence) {
    case 0:
        if (offset >= 0) position = static_cast<uint64>(offset);
        break;
    case 1:
        if (offset < 0) position = back > position ? 0 : position - back;
        else position += static_cast<uint64>(offset);
        break;
    case 2:
        if (offset > 0) position = length;
        else position = back > length ? 0 : length - back;
        break;
    default:
        break;
    }
    self->position = position > length ? length : position;
    Py_RETURN_NONE;
}

static PyObject *ByteViewTrue(PyObject *, PyObject *) { Py_RETURN_TRUE; }

static PyMethodDef byteViewMethods[] = {
    {"read", ByteViewRead, METH_VARARGS, "Read from ByteView handle"},
    {"seek", ByteViewSeek, METH_VARARGS, "Seek ByteView handle"},
    {"tell", ByteViewTell, METH_NOARGS, "Tell ByteView handle"},
    {"readable", ByteViewTrue, METH_NOARGS, "The reader can read"},
    {"seekable", ByteViewTrue, METH_NOARGS, "The reader can seek"},
    {nullptr, nullptr, 0, nullptr},
};

static PyType_Slot byteViewSlots[] = {
    {Py_tp_doc, const_cast<char *>("PythonByteView objects")},
    {Py_tp_new, reinterpret_cast<void *>(ByteViewNew)},
    {Py_tp_init, reinterpret_cast<void *>(ByteViewInit)},
    {Py_tp_dealloc, reinterpret_cast<void *>(ByteViewDealloc)},
    {Py_tp_methods, byteViewMethods},
    {0, nullptr},
};

static PyType_Spec byteViewSpec = {"korvanith.ByteView", sizeof(PYTHON_BYTE_VIEW), 0, Py_TPFLAGS_DEFAULT, byteViewSlots};

// The type, made when the interpreter starts.
static PyTypeObject *byteViewType = nullptr;

// korvanith.ScriptStopped, raised in a call by a stop request. A
// BaseException, so that "except Exception" in a script lets it pass.
static PyObject *stopException = nullptr;

PyObject *PythonStopException()
{
    return stopException;
}

static PyModuleDef korvanithModuleDef = {PyModuleDef_HEAD_INIT, "korvanith", "Korvanith module", -1, nullptr,
                                         nullptr, nullptr, nullptr, nullptr};

// A korvanith.ByteView over a byte view for a call argument.
static PyObject *ByteViewObjectCreate(HBYTEVIEW view)
{
    if (!view) {
        PyErr_SetString(PyExc_ValueError, "no byte view");
        return nullptr;
    }
    if (!byteViewType) {
        PyErr_SetString(PyExc_SystemError, "korvanith.ByteView not available");
        return nullptr;
    }
    PyObject *object = byteViewType->tp_alloc(byteViewType, 0);
    if (!object) return nullptr;
    PYTHON_BYTE_VIEW *self = reinterpret_cast<PYTHON_BYTE_VIEW *>(object);
    RC rc = ByteViewCreateReference(&self->byteView, view);
    if (rc != RC_SUCCESS) {
        REPORT_RC(rc);
        Py_DECREF(object);
        PyErr_SetString(PyExc_ValueError, "invalid byte view");
        return nullptr;
    }
    return object;
}

static RC PythonCreateKorvanithModule(HSCRIPTENGINE_MODULE module)
{
    byteViewType = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&byteViewSpec));
    if (!byteViewType) { PyErr_Clear(); REPORT_RC(RC_CREATE_PYTHON_OBJECT); return RC_CREATE_PYTHON_OBJECT; }
    PyObject *korvanith = PyModule_Create(&korvanithModuleDef);
    PyObject *modules = PyImport_GetModuleDict();
    // An outside Python that is importing the scripting API "korvanith"
    // keeps that module under the name.
    bool importing = PyDict_GetItemString(modules, "korvanith") != nullptr;
    if (!korvanith || PyModule_AddObjectRef(korvanith, "ByteView", reinterpret_cast<PyObject *>(byteViewType)) != 0 ||
        (!importing && PyDict_SetItemString(modules, "korvanith", korvanith) != 0) ||
        PyModule_AddObjectRef(module->mainModule, "korvanith", korvanith) != 0) {
        Py_XDECREF(korvanith);
        PyErr_Clear();
        REPORT_RC(RC_ADD_PYTHON_MODULE);
        return RC_ADD_PYTHON_MODULE;
    }
    module->korvanithModule = korvanith;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- script threads

// A copy of the program a script forked: its pidfd, its process, which is
// the process group of the copies it forks in turn, and the table where
// those copies, at any depth, note themselves (see PythonKillCopies).
typedef struct _PYTHON_FORKED_COPY {
    int descriptor;
    pid_t pid;
    uint64_t *family;
} PYTHON_FORKED_COPY;

static void PythonForgetForkedCopy(const PYTHON_FORKED_COPY &copy);

// The threads that the scripts of one engine start, and the threads those
// start in turn. The engine's release waits for them (PythonEndScriptThreads),
// so none runs on past the script, with the engine objects it was handed.
// Touched only under the interpreter lock. Held by the engine and by every
// thread started; the last holder frees it.
typedef struct _PYTHON_SCRIPT_THREADS {
    int holders = 1;
    int starting = 0;                     // started, not yet in their bootstrap
    std::vector<PyThreadState *> states;  // running their function
    bool stopping = false;                // every thread is asked to stop; no new one starts
    HSCRIPTENGINE engine = nullptr;       // whose run started them; null once it is released
    // The subprocess.Popen objects whose "with" a thread is in (one
    // reference each), with that thread: their children end with its stop.
    std::vector<std::pair<PyThreadState *, PyObject *>> children;
    // The copies of the program its scripts forked (each the first of a
    // process group that its own copies share), as pidfds, not yet known to
    // be waited for, and whether a stop has killed them: see
    // PythonEndForkedCopies.
    std::vector<PYTHON_FORKED_COPY> forked;
    bool forkedStopped = false;
    bool poolsEnded = false;  // see PythonEndPools
    std::vector<PyObject *> poolFinalizers;  // of the pools it ended, one reference each
    // Threads the release left behind, stopped, in a wait no stop ends: out
    // of threading's table, so that later scripts do not count them; their
    // end, whenever it comes, is quiet (see PythonLeaveThreadsBehind).
    std::vector<PyThreadState *> leftBehind;
} PYTHON_SCRIPT_THREADS;

// On a thread a script started: the threads it belongs to.
static thread_local PYTHON_SCRIPT_THREADS *scriptThreads = nullptr;

static HSCRIPTENGINE PythonThreadOwner()
{
    return scriptThreads ? scriptThreads->engine : nullptr;
}

bool PythonScriptThreadsStopping()
{
    return scriptThreads && scriptThreads->stopping;
}

// _thread.start_new_thread as the interpreter made it (one reference), and
// the globals of "threading", whose own code a stopped thread runs to its
// end (see PythonStopTrace).
static PyObject *startThreadOriginal = nullptr;
static PyObject *threadingGlobals = nullptr;
// The code of threading.Thread.run, which only calls the thread's target
// (one reference): a stop raised there is one raised in the target, which
// may be a function of no Python code (time.sleep, os.read) that a stop ends.
static PyObject *threadRunCode = nullptr;

// Code whose first instruction takes the interpreter's pending work
// (PythonDropPendingStop).
static PyObject *pendingWorkCode = nullptr;

// The opcode that begins every exception handler, found when the
// interpreter starts; -1: not known, and the entry of a handler is not
// spared.
static int handlerEntryOpcode = -1;

// The opcodes that begin a "with", that fill the room of a call's cache
// after it and that return (PythonCallEntersWith); -1: not known.
static int withEntryOpcode = -1;
static int cacheOpcode = -1;
static int returnOpcode = -1;

// The globals of the interpreter's own import code (importlib's bootstrap
// and its external part): see PythonStopWaitsIn.
static PyObject *importGlobals[2] = {nullptr, nullptr};

// Whether a stop must wait while a thread runs the code of a frame with
// these globals: the import code, where a stop raised in a line of its
// cleanup (or as it enters __exit__) would leave a module half made in
// sys.modules, with its import lock held, for every later script; on a
// thread a script started also the code of "threading" (see
// PythonStopScriptThread). The stop comes once the thread is back in a
// module's own code, which the import code then cleans up after.
static bool PythonStopWaitsIn(PyObject *globals, bool scriptThread)
{
    if (!globals) return false;
    if (scriptThread && globals == threadingGlobals) return true;
    return globals == importGlobals[0] || globals == importGlobals[1];
}

// Whether the frame a thread runs now is one a stop waits in.
bool PythonStopWaitsInFrame(PyFrameObject *frame, bool scriptThread)
{
    PyObject *globals = frame ? PyFrame_GetGlobals(frame) : nullptr;
    Py_XDECREF(globals);
    if (!PythonStopWaitsIn(globals, scriptThread)) return false;
    if (!threadRunCode || globals != threadingGlobals) return true;
    PyCodeObject *code = PyFrame_GetCode(frame);
    const bool inRun = reinterpret_cast<PyObject *>(code) == threadRunCode;
    Py_XDECREF(code);
    return !inRun;
}

static int PythonStopTrace(PyObject *, PyFrameObject *, int what, PyObject *);
static bool PythonHandlesStop(PyThreadState *state, PyFrameObject *frame);

// Script threads started and not yet ended, of every engine, also those
// left behind: while one runs, the interpreter is not finalised (see
// PythonModuleDestroy). Under the interpreter lock.
static int scriptThreadsAlive = 0;

static void PythonReleaseScriptThreads(PYTHON_SCRIPT_THREADS *threads)
{
    if (--threads->holders > 0) return;
    for (const auto &child : threads->children) Py_DECREF(child.second);
    for (const PYTHON_FORKED_COPY &copy : threads->forked) PythonForgetForkedCopy(copy);
    for (PyObject *finalizer : threads->poolFinalizers) Py_DECREF(finalizer);
    delete threads;
}

static void PythonKillChild(PyObject *popen);
static void PythonEndChildNotEntered();
static void PythonStopForkedCopies(PYTHON_SCRIPT_THREADS *threads, bool again = false);
static void PythonReapForkedLeftRunning();
static void PythonEndForkedCopies(PYTHON_SCRIPT_THREADS *threads, bool stopped);

// The threads a thread started now would belong to: those of the script
// thread it is, else those of the outermost engine whose run it is in (the
// run the user sees and can stop); null outside every run.
static PYTHON_SCRIPT_THREADS *PythonThreadsOfCaller()
{
    if (scriptThreads) return scriptThreads;
    for (HSCRIPTENGINE engine : threadData.engines)
        if (engine && engine->runDepth > 0) {
            if (!engine->threads) {
                engine->threads = new (std::nothrow) PYTHON_SCRIPT_THREADS();
                if (engine->threads) engine->threads->engine = engine;
            }
            return engine->threads;
        }
    return nullptr;
}

HSCRIPTENGINE PythonDescriptorOwner(bool *byThread)
{
    *byThread = scriptThreads != nullptr;
    if (PythonInForkedCopy()) return nullptr;
    if (scriptThreads) return scriptThreads->engine;
    for (HSCRIPTENGINE engine : threadData.engines)
        if (engine && engine->runDepth > 0) return engine;
    return nullptr;
}

// Stops a script thread (under the interpreter lock, from any thread):
// puts the stop trace on its state, which reaches every call and line from
// then on, and raises the stop between two of its bytecodes, which also
// reaches a loop already running that calls nothing (a trace set from
// another thread need not reach a frame that runs already). The thread's own trace
// function is not given back: the thread ends. Both are asked for again
// and again until the thread has ended, as the thread may catch the stop.
// Neither comes while the thread runs the code of "threading" or of the
// import (PythonStopWaitsIn), or none yet: a raise there could leave a lock
// held, and a traced thread that starts a function while another thread's
// stop waits undelivered (in a wait of its own) goes back to that stop
// again and again: the thread being started would never tell its starter
// that it runs.
// Whether the stop was raised.
static bool PythonStopScriptThread(PyThreadState *state)
{
    if (state->thread_id == forkingThread) return false;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyFrameObject *frame = PyThreadState_GetFrame(state);
    bool raised = false;
    if (frame && !PythonStopWaitsInFrame(frame, true)) {
        // A thread that handles the stop under the trace (a "with" that
        // releases a lock) gets it again from the trace once it is done.
        const bool handling = state->c_tracefunc == PythonStopTrace && PythonHandlesStop(state, nullptr);
        if (state->c_tracefunc != PythonStopTrace && _PyEval_SetTrace(state, PythonStopTrace, nullptr) != 0)
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "The stop trace of a script's thread could not be set");
        if (!handling) {
            PyThreadState_SetAsyncExc(state->thread_id, stopException);
            PythonWakeThread(state->thread_id);
        }
        raised = !handling;
    }
    // A wait for a lock ends with the stop also in the code of "threading"
    // (Event, Condition, Queue), where no stop is raised.
    PythonWakeLockWaits(state);
    Py_XDECREF(frame);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return raised;
}

// Whether one of a script's threads has the ident of a threading.Thread
// (its _ident, a plain attribute: the property would run Python code).
static bool PythonThreadIsScripts(PYTHON_SCRIPT_THREADS *threads, PyObject *thread)
{
    PyObject *ident = thread ? PyObject_GetAttrString(thread, "_ident") : nullptr;
    const unsigned long number = ident && PyLong_Check(ident) ? PyLong_AsUnsignedLong(ident) : 0;
    Py_XDECREF(ident);
    PyErr_Clear();
    for (PyThreadState *state : threads->states)
        if (number && state->thread_id == number) return true;
    return false;
}

// A multiprocessing.Pool's handler threads wait in what no stop reaches off
// the interpreter's main thread: the task handler in the C queue's get, the
// result handler in a read of the results' pipe, which the pool itself
// holds open. When a script's threads are stopped (a stop, or its end with
// threads left), each pool whose handlers are the stopped script's
// gets the ends they wait for, as Pool.terminate sends them (without its
// joins and locks, which the killed workers may hold): None in the task
// queue and the change queue, None written to the results' pipe unless it
// is full (PythonEndPoolResults), and the tasks' pipe emptied
// (PythonDrainPoolTasks). Woken,
// they run the script's code again, where the stop ends them. The pools are
// found through their finalizers (multiprocessing.util's registry), and
// reached through attributes and C functions only, with no code of the
// script's or a trace function of its run. Each finalizer is kept for the
// release, which drops the pool once the threads have ended
// (PythonEndScriptThreads): the finalizer's entry holds the pool's results,
// and they the pool, its pipes and its workers, until then.
// A pool ended so is part of cycles (its results refer to it) that hold
// its pipes: the release that follows collects them (PythonEngineRelease).
static bool collectAtRelease = false;

// Ends the wait of a pool's result handler for its pipe, whose writing end
// is descriptor: one message, its length, then None pickled. Never waits:
// the stop holds the interpreter lock, and the pipe's only reader, the
// result handler, may be waiting for that lock with the pipe full. So the
// message goes through a descriptor of its own on the pipe that does not
// block (the pool's own is shared with its workers, whose writes must go on
// blocking), and a full pipe is left as it is: its reader has results to
// read and, after each, runs the script's code, where the stop ends it. The
// message is no more than the pipe writes at once, so it never lands inside
// another.
static void PythonEndPoolResults(int descriptor)
{
    static const char none[] = {0, 0, 0, 2, 'N', '.'};
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", descriptor);
    const int own = ScriptProcessOpenOwn(path, O_WRONLY | O_NONBLOCK);
    const ssize_t written = own >= 0 ? write(own, none, sizeof none) : -1;
    const int error = errno;
    if (own >= 0) close(own);
    if (written != static_cast<ssize_t>(sizeof none) && !(written < 0 && error == EAGAIN))
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "The results of a stopped pool could not be ended: %s",
                   strerror(error));
}

// Empties the pipe that carries a pool's tasks to its workers (inqueue, a
// multiprocessing SimpleQueue), through a descriptor of its own that never
// waits: the stop kills the workers, its only readers besides the pool, and
// the task handler may be writing a task into it, full, in a write no stop
// ends. Emptied, the write returns, to the script's code, where the stop
// ends the handler. At most PYTHON_POOL_DRAIN_BYTES a call: a task larger
// than that is emptied over the calls of the release (see
// PythonEndScriptThreads). Attributes only.
enum { PYTHON_POOL_DRAIN_BYTES = 1 << 20 };

static void PythonDrainPoolTasks(PyObject *inqueue)
{
    PyObject *reader = PyObject_GetAttrString(inqueue, "_reader");
    PyObject *handle = reader ? PyObject_GetAttrString(reader, "_handle") : nullptr;
    const long descriptor = handle && PyLong_Check(handle) ? PyLong_AsLong(handle) : -1;
    Py_XDECREF(handle);
    Py_XDECREF(reader);
    PyErr_Clear();
    if (descriptor < 0 || descriptor > INT_MAX) return;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%ld", descriptor);
    const int own = ScriptProcessOpenOwn(path, O_RDONLY | O_NONBLOCK);
    if (own < 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "The tasks of a stopped pool could not be dropped: %s",
                   strerror(errno));
        return;
    }
    char buffer[16384];
    for (size_t drained = 0; drained < PYTHON_POOL_DRAIN_BYTES;) {
        const ssize_t got = read(own, buffer, sizeof buffer);
        if (got <= 0) break;
        drained += static_cast<size_t>(got);
    }
    close(own);
}

// Ends one pool's handlers, given as Pool._terminate_pool's arguments:
// (taskqueue, inqueue, outqueue, pool, change_notifier, worker_handler,
// task_handler, result_handler, cache); a handler may be None.
static void PythonEndPool(PyObject *arguments, PyObject *state)
{
    for (Py_ssize_t handler = 5; handler < 8; handler++)
        if (PyTuple_GET_ITEM(arguments, handler) != Py_None &&
            PyObject_SetAttrString(PyTuple_GET_ITEM(arguments, handler), "_state", state) != 0)
            PyErr_Clear();
    for (Py_ssize_t queue : {0, 4}) {
        PyObject *put = PyObject_GetAttrString(PyTuple_GET_ITEM(arguments, queue), "put");
        // queue.SimpleQueue's, in C: it never waits.
        PyObject *result = put && PyCFunction_Check(put) ? PyObject_CallOneArg(put, Py_None) : nullptr;
        Py_XDECREF(result);
        Py_XDECREF(put);
        PyErr_Clear();
    }
    PyObject *writer = PyObject_GetAttrString(PyTuple_GET_ITEM(arguments, 2), "_writer");
    PyObject *handle = writer ? PyObject_GetAttrString(writer, "_handle") : nullptr;
    const long descriptor = handle && PyLong_Check(handle) ? PyLong_AsLong(handle) : -1;
    if (descriptor >= 0 && descriptor <= INT_MAX) PythonEndPoolResults(static_cast<int>(descriptor));
    Py_XDECREF(handle);
    Py_XDECREF(writer);
    PyErr_Clear();
    PythonDrainPoolTasks(PyTuple_GET_ITEM(arguments, 1));
}

// The script's thread among threads whose target is function (compared as
// a function, a bound method by its function) and whose first argument is
// first (any with null); borrowed, or None.
static PyObject *PythonPoolHandler(PYTHON_SCRIPT_THREADS *threads, PyObject *list, PyObject *function,
                                   PyObject *first)
{
    for (Py_ssize_t index = 0; function && index < PyList_GET_SIZE(list); index++) {
        PyObject *thread = PyList_GET_ITEM(list, index);
        if (!PythonThreadIsScripts(threads, thread)) continue;
        PyObject *target = PyObject_GetAttrString(thread, "_target");
        PyObject *arguments = target ? PyObject_GetAttrString(thread, "_args") : nullptr;
        PyErr_Clear();
        PyObject *called = target && PyMethod_Check(target) ? PyMethod_GET_FUNCTION(target) : target;
        const bool found = called && called == function && arguments && PyTuple_Check(arguments) &&
                           PyTuple_GET_SIZE(arguments) > 0 && (!first || PyTuple_GET_ITEM(arguments, 0) == first);
        Py_XDECREF(arguments);
        Py_XDECREF(target);
        if (found) return thread;
    }
    return Py_None;
}

// A pool that a stop reached as it started has its handlers running before
// its finalizer is registered: it is found through its worker handler, one
// of the script's threads, and its other handlers by the queues they wait on.
static void PythonEndUnregisteredPools(PYTHON_SCRIPT_THREADS *threads, PyObject *poolType, PyObject *state)
{
    PyObject *active = threadingGlobals ? PyDict_GetItemString(threadingGlobals, "_active") : nullptr;
    PyObject *list = active && PyDict_Check(active) ? PyDict_Values(active) : nullptr;
    PyObject *workers = list ? PyObject_GetAttrString(poolType, "_handle_workers") : nullptr;
    PyObject *tasks = workers ? PyObject_GetAttrString(poolType, "_handle_tasks") : nullptr;
    PyObject *results = tasks ? PyObject_GetAttrString(poolType, "_handle_results") : nullptr;
    PyErr_Clear();
    PyObject *workersFunction = workers && PyMethod_Check(workers) ? PyMethod_GET_FUNCTION(workers) : workers;
    // Most scripts start no pool.
    const bool any = results && PythonPoolHandler(threads, list, workersFunction, nullptr) != Py_None;
    for (Py_ssize_t index = 0; any && index < PyList_GET_SIZE(list); index++) {
        PyObject *thread = PyList_GET_ITEM(list, index);
        if (!PythonThreadIsScripts(threads, thread)) continue;
        PyObject *target = PyObject_GetAttrString(thread, "_target");
        PyObject *arguments = target ? PyObject_GetAttrString(thread, "_args") : nullptr;
        PyObject *current = arguments ? PyObject_GetAttrString(thread, "_state") : nullptr;
        PyErr_Clear();
        PyObject *called = target && PyMethod_Check(target) ? PyMethod_GET_FUNCTION(target) : target;
        // (cache, taskqueue, ctx, Process, processes, pool, inqueue, outqueue, ..., change_notifier)
        const bool unended = called && called == workersFunction && arguments && PyTuple_Check(arguments) &&
                             PyTuple_GET_SIZE(arguments) >= 14 &&
                             !(current && PyObject_RichCompareBool(current, state, Py_EQ) == 1);
        PyErr_Clear();
        if (unended) {
            PyObject *taskQueue = PyTuple_GET_ITEM(arguments, 1), *outQueue = PyTuple_GET_ITEM(arguments, 7);
            PyObject *pool = PyTuple_Pack(9, taskQueue, PyTuple_GET_ITEM(arguments, 6), outQueue,
                                          PyTuple_GET_ITEM(arguments, 5), PyTuple_GET_ITEM(arguments, 13), thread,
                                          PythonPoolHandler(threads, list, tasks, taskQueue),
                                          PythonPoolHandler(threads, list, results, outQueue),
                                          PyTuple_GET_ITEM(arguments, 0));
            if (pool) PythonEndPool(pool, state);
            Py_XDECREF(pool);
        }
        Py_XDECREF(current);
        Py_XDECREF(arguments);
        Py_XDECREF(target);
        PyErr_Clear();
    }
    Py_XDECREF(results);
    Py_XDECREF(tasks);
    Py_XDECREF(workers);
    Py_XDECREF(list);
    PyErr_Clear();
}

static void PythonEndPools(PYTHON_SCRIPT_THREADS *threads)
{
    if (threads->poolsEnded) return;
    threads->poolsEnded = true;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *util = PyDict_GetItemString(modules, "multiprocessing.util");
    PyObject *poolModule = PyDict_GetItemString(modules, "multiprocessing.pool");
    PyObject *poolType = poolModule ? PyObject_GetAttrString(poolModule, "Pool") : nullptr;
    PyObject *terminate = poolType ? PyObject_GetAttrString(poolType, "_terminate_pool") : nullptr;
    PyObject *state = poolModule ? PyObject_GetAttrString(poolModule, "TERMINATE") : nullptr;
    PyObject *registry = util ? PyObject_GetAttrString(util, "_finalizer_registry") : nullptr;
    PyObject *finalizers = registry && PyDict_Check(registry) ? PyDict_Values(registry) : nullptr;
    const Py_ssize_t count = finalizers ? PyList_GET_SIZE(finalizers) : 0;
    // A pool made before the waits' form of its end was put in place
    // (koscriptpythonwaits.cpp) ends through the library's own.
    PyObject *unwrapped = terminate && PyMethod_Check(terminate)
                              ? PyObject_GetAttrString(PyMethod_GET_FUNCTION(terminate), "__wrapped__")
                              : nullptr;
    PyErr_Clear();
    for (Py_ssize_t index = 0; terminate && PyMethod_Check(terminate) && state && index < count; index++) {
        PyObject *finalizer = PyList_GET_ITEM(finalizers, index);
        PyObject *callback = PyObject_GetAttrString(finalizer, "_callback");
        PyObject *arguments = callback ? PyObject_GetAttrString(finalizer, "_args") : nullptr;
        // (taskqueue, inqueue, outqueue, pool, change_notifier, worker_handler, task_handler, result_handler, cache)
        if (callback && PyMethod_Check(callback) &&
            (PyMethod_GET_FUNCTION(callback) == PyMethod_GET_FUNCTION(terminate) ||
             PyMethod_GET_FUNCTION(callback) == unwrapped) &&
            arguments && PyTuple_Check(arguments) && PyTuple_GET_SIZE(arguments) >= 9 &&
            (PythonThreadIsScripts(threads, PyTuple_GET_ITEM(arguments, 5)) ||
             PythonThreadIsScripts(threads, PyTuple_GET_ITEM(arguments, 6)) ||
             PythonThreadIsScripts(threads, PyTuple_GET_ITEM(arguments, 7)))) {
            PythonEndPool(arguments, state);
            try {
                threads->poolFinalizers.push_back(Py_NewRef(finalizer));
            } catch (const std::bad_alloc &) {
                Py_DECREF(finalizer);
            }
        }
        Py_XDECREF(arguments);
        Py_XDECREF(callback);
        PyErr_Clear();
    }
    if (poolType && state) PythonEndUnregisteredPools(threads, poolType, state);
    Py_XDECREF(unwrapped);
    Py_XDECREF(finalizers);
    Py_XDECREF(registry);
    Py_XDECREF(state);
    Py_XDECREF(terminate);
    Py_XDECREF(poolType);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

// A worker of a pool that PythonEndPools ended, which the stop or
// PythonKillWorker killed:
// reaped here, its status given to its Popen as its own poll would, and out
// of multiprocessing's children, which no poll of a reaped process would
// ever clean, so that its collection closes its pipe.
enum { PYTHON_WORKER_END_MILLISECONDS = 5000 };  // the bound of the wait for a killed worker to end

// A worker of an ended pool that no stop killed (its threads were ended at
// the script's end), killed as the pool's terminate ends it: only a copy
// the script's threads forked, through the descriptor that is that
// process, never through a number another process may have taken since.
static void PythonKillWorker(PYTHON_SCRIPT_THREADS *threads, PyObject *worker)
{
    PyObject *popen = PyObject_GetAttrString(worker, "_popen");
    PyObject *pidObject = popen && popen != Py_None ? PyObject_GetAttrString(popen, "pid") : nullptr;
    PyObject *returnCode = popen && popen != Py_None ? PyObject_GetAttrString(popen, "returncode") : nullptr;
    const long pid = pidObject && PyLong_Check(pidObject) ? PyLong_AsLong(pidObject) : 0;
    if (pid > 0 && returnCode == Py_None)
        for (const PYTHON_FORKED_COPY &copy : threads->forked)
            if (copy.pid == pid && copy.descriptor >= 0) syscall(SYS_pidfd_send_signal, copy.descriptor, SIGKILL, nullptr, 0);
    Py_XDECREF(returnCode);
    Py_XDECREF(pidObject);
    Py_XDECREF(popen);
    PyErr_Clear();
}

static void PythonForgetWorker(PyObject *worker, PyObject *children)
{
    PyObject *popen = PyObject_GetAttrString(worker, "_popen");
    PyObject *pidObject = popen && popen != Py_None ? PyObject_GetAttrString(popen, "pid") : nullptr;
    PyObject *returnCode = popen && popen != Py_None ? PyObject_GetAttrString(popen, "returncode") : nullptr;
    const long pid = pidObject && PyLong_Check(pidObject) ? PyLong_AsLong(pidObject) : 0;
    if (pid > 0 && returnCode == Py_None) {
        int status = 0;
        pid_t reaped = 0;
        Py_BEGIN_ALLOW_THREADS
        const struct timespec pause = {0, 1000000L};
        for (int waited = 0; reaped == 0 && waited < PYTHON_WORKER_END_MILLISECONDS; waited++) {
            reaped = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
            if (reaped == 0) nanosleep(&pause, nullptr);
        }
        Py_END_ALLOW_THREADS
        if (reaped == static_cast<pid_t>(pid)) {
            PyObject *code = PyLong_FromLong(WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status));
            if (!code || PyObject_SetAttrString(popen, "returncode", code) != 0) PyErr_Clear();
            Py_XDECREF(code);
        }
    }
    if (children && PySet_Check(children) && PySet_Discard(children, worker) < 0) PyErr_Clear();
    Py_XDECREF(returnCode);
    Py_XDECREF(pidObject);
    Py_XDECREF(popen);
    PyErr_Clear();
}

// Closes the descriptor of a multiprocessing Connection and marks it
// closed, as its close would, in C: a release that a stop began (a
// cancelled mapping's) raises the stop in every line of Python it runs, so
// in the Connection's own close and __del__ too, and its pipe would stay open.
static void PythonCloseConnection(PyObject *connection)
{
    PyObject *handle = connection ? PyObject_GetAttrString(connection, "_handle") : nullptr;
    const long descriptor = handle && PyLong_Check(handle) ? PyLong_AsLong(handle) : -1;
    if (descriptor >= 0 && descriptor <= INT_MAX && PyObject_SetAttrString(connection, "_handle", Py_None) == 0)
        close(static_cast<int>(descriptor));
    Py_XDECREF(handle);
    PyErr_Clear();
}

// Both ends of a multiprocessing SimpleQueue.
static void PythonCloseQueue(PyObject *queue)
{
    for (const char *end : {"_reader", "_writer"}) {
        PyObject *connection = PyObject_GetAttrString(queue, end);
        PythonCloseConnection(connection);
        Py_XDECREF(connection);
        PyErr_Clear();
    }
}

// What the finalizer of a reaped worker's Popen would close (its sentinel
// pipe's two ends, util.close_fds), closed in C, the finalizer out of the
// registry so that it never closes those numbers again.
static void PythonCloseWorkerPipes(PyObject *popen, PyObject *registry)
{
    PyObject *finalizer = PyObject_GetAttrString(popen, "finalizer");
    PyObject *key = finalizer ? PyObject_GetAttrString(finalizer, "_key") : nullptr;
    PyObject *arguments = finalizer ? PyObject_GetAttrString(finalizer, "_args") : nullptr;
    PyObject *callback = finalizer ? PyObject_GetAttrString(finalizer, "_callback") : nullptr;
    PyObject *name = callback ? PyObject_GetAttrString(callback, "__name__") : nullptr;
    if (registry && PyDict_Check(registry) && key && PyDict_GetItemWithError(registry, key) == finalizer && name &&
        PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "close_fds") == 0 && arguments &&
        PyTuple_Check(arguments) && PyDict_DelItem(registry, key) == 0) {
        for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(arguments); index++) {
            const long descriptor = PyLong_Check(PyTuple_GET_ITEM(arguments, index))
                                        ? PyLong_AsLong(PyTuple_GET_ITEM(arguments, index))
                                        : -1;
            if (descriptor >= 0 && descriptor <= INT_MAX) close(static_cast<int>(descriptor));
        }
    }
    Py_XDECREF(name);
    Py_XDECREF(callback);
    Py_XDECREF(arguments);
    Py_XDECREF(key);
    Py_XDECREF(finalizer);
    PyErr_Clear();
}

// Drops a pool that PythonEndPools ended (see PythonEndScriptThreads): its
// finalizer out of multiprocessing.util's registry, its results, its
// workers, and its running state. Attributes and C functions only.
static void PythonForgetPool(PYTHON_SCRIPT_THREADS *threads, PyObject *finalizer)
{
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *util = PyDict_GetItemString(modules, "multiprocessing.util");
    PyObject *registry = util ? PyObject_GetAttrString(util, "_finalizer_registry") : nullptr;
    PyObject *key = PyObject_GetAttrString(finalizer, "_key");
    if (registry && PyDict_Check(registry) && key && PyDict_GetItemWithError(registry, key) == finalizer &&
        PyDict_DelItem(registry, key) != 0)
        PyErr_Clear();
    PyObject *arguments = PyObject_GetAttrString(finalizer, "_args");
    if (arguments && PyTuple_Check(arguments) && PyTuple_GET_SIZE(arguments) >= 9 &&
        PyDict_Check(PyTuple_GET_ITEM(arguments, 8)))
        PyDict_Clear(PyTuple_GET_ITEM(arguments, 8));
    PyObject *process = PyDict_GetItemString(modules, "multiprocessing.process");
    PyObject *children = process ? PyObject_GetAttrString(process, "_children") : nullptr;
    PyObject *workers = arguments && PyTuple_Check(arguments) && PyTuple_GET_SIZE(arguments) >= 9
                            ? PySequence_List(PyTuple_GET_ITEM(arguments, 3))
                            : nullptr;
    for (Py_ssize_t index = 0; workers && index < PyList_GET_SIZE(workers); index++) {
        PyObject *worker = PyList_GET_ITEM(workers, index);
        PythonKillWorker(threads, worker);
        PythonForgetWorker(worker, children);
        // Its pipes close now, once it is reaped: whatever Python code
        // would close them may run under the stop of a cancelled mapping.
        PyObject *popen = PyObject_GetAttrString(worker, "_popen");
        PyObject *code = popen && popen != Py_None ? PyObject_GetAttrString(popen, "returncode") : nullptr;
        if (code && code != Py_None) PythonCloseWorkerPipes(popen, registry);
        Py_XDECREF(code);
        Py_XDECREF(popen);
        PyErr_Clear();
    }
    Py_XDECREF(workers);
    // The pipes of its queues (tasks, results, changes); the task queue
    // itself is the interpreter's, with no descriptor.
    if (arguments && PyTuple_Check(arguments) && PyTuple_GET_SIZE(arguments) >= 9)
        for (Py_ssize_t queue : {1, 2, 4}) PythonCloseQueue(PyTuple_GET_ITEM(arguments, queue));
    Py_XDECREF(children);
    PyErr_Clear();
    PyObject *reference = PyObject_GetAttrString(finalizer, "_weakref");
    PyObject *pool = reference && PyWeakref_Check(reference) ? PyWeakref_GetObject(reference) : nullptr;
    PyObject *ended = PyUnicode_FromString("TERMINATE");
    if (pool && pool != Py_None && ended && PyObject_SetAttrString(pool, "_state", ended) != 0) PyErr_Clear();
    Py_XDECREF(ended);
    Py_XDECREF(reference);
    Py_XDECREF(arguments);
    Py_XDECREF(key);
    Py_XDECREF(registry);
    PyErr_Clear();
}

// Asks every thread of an engine's scripts to stop, for good (a thread they
// start from now on is refused), and again each time it is called. A thread
// that waits for the child of its "with" (subprocess.run and the like) is
// woken by the child's end: no signal wakes a thread other than the
// interpreter's, as Python retries its waits there.
static void PythonStopScriptThreads(PYTHON_SCRIPT_THREADS *threads)
{
    if (!threads) return;
    threads->stopping = true;
    for (PyThreadState *state : threads->states) {
        if (!PythonStopScriptThread(state)) continue;
        for (const auto &child : threads->children)
            if (child.first == state) PythonKillChild(child.second);
    }
    // The copies it forked go on past the end of daemon threads at a
    // script's normal end, and end with a stop. Its pools end with their
    // threads either way: their handlers are among them.
    HSCRIPTENGINE engine = threads->engine;
    if (engine && PythonStopAsked(engine)) PythonStopForkedCopies(threads);
    if (engine) PythonEndPools(threads);
}

// What every thread a script starts runs first: it counts itself among its
// script's threads while the function it was started with runs.
static PyObject *PythonThreadBootstrap(PyObject *capsule, PyObject *started)
{
    auto *threads = static_cast<PYTHON_SCRIPT_THREADS *>(PyCapsule_GetPointer(capsule, nullptr));
    if (!threads) {
        scriptThreadsAlive--;
        return nullptr;
    }
    threads->starting--;
    PyObject *function = PyTuple_GET_ITEM(started, 0);
    PyObject *arguments = PyTuple_GET_ITEM(started, 1);
    PyObject *keywords = PyTuple_GET_ITEM(started, 2);
    PyThreadState *state = PyThreadState_Get();
    PyObject *result = nullptr;
    try {
        threads->states.push_back(state);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        scriptThreadsAlive--;
        PythonReleaseScriptThreads(threads);
        return nullptr;
    }
    scriptThreads = threads;
    // Until a thread runs, its state carries the ident of the thread that
    // started it: a stop raised in the starter meanwhile lands here too. It
    // is dropped: the thread would end before it tells its starter, which
    // waits for that, that it runs. A stop meant for this thread reaches it
    // later, once it runs the script's code.
    PythonDropPendingStop();
    memoryBoundedDepth++;
    result = PyObject_Call(function, arguments, keywords == Py_None ? nullptr : keywords);
    memoryBoundedDepth--;
    // The thread that forked a copy ends the copy with its function; a
    // thread the copy started ends as threads do.
    if (PythonInForkedCopy() && PythonThreadForked()) PythonEndForkedCopy();
    PythonEndChildNotEntered();
    // A line the thread left unended reaches the log with the thread's end.
    if (threads->engine)
        for (SCRIPT_OUTPUT_CHANNEL channel : {SCRIPT_OUTPUT_STDOUT, SCRIPT_OUTPUT_STDERR})
            PythonFlushThreadOutput(threads->engine, channel);
    scriptThreads = nullptr;
    threads->states.erase(std::find(threads->states.begin(), threads->states.end(), state));
    // A stopped thread ends quietly; so does one left behind, whose end in
    // threading finds it no longer in the table of running threads.
    auto behind = std::find(threads->leftBehind.begin(), threads->leftBehind.end(), state);
    const bool wasLeftBehind = behind != threads->leftBehind.end();
    if (wasLeftBehind) threads->leftBehind.erase(behind);
    if (!result && threads->stopping && stopException && (wasLeftBehind || PyErr_ExceptionMatches(stopException))) {
        PyErr_Clear();
        result = Py_NewRef(Py_None);
    }
    scriptThreadsAlive--;
    PythonReleaseScriptThreads(threads);
    return result;
}

static PyMethodDef threadBootstrapDef = {"bootstrap", PythonThreadBootstrap, METH_O,
                                         "Runs a thread's function as one of its script's threads."};

// _thread.start_new_thread (and threading's copy of it): the thread starts
// as one of the caller's script's threads.
static PyObject *PythonStartThread(PyObject *, PyObject *args)
{
    PyObject *function = nullptr, *arguments = nullptr, *keywords = nullptr;
    if (!PyArg_UnpackTuple(args, "start_new_thread", 2, 3, &function, &arguments, &keywords)) return nullptr;
    PYTHON_SCRIPT_THREADS *threads = PythonThreadsOfCaller();
    if (!threads) return PyObject_Call(startThreadOriginal, args, nullptr);
    if (threads->stopping) {
        PyErr_SetNone(stopException);
        return nullptr;
    }
    if (!PyCallable_Check(function)) {
        PyErr_SetString(PyExc_TypeError, "first arg must be callable");
        return nullptr;
    }
    if (!PyTuple_Check(arguments)) {
        PyErr_SetString(PyExc_TypeError, "2nd arg must be a tuple");
        return nullptr;
    }
    if (keywords && !PyDict_Check(keywords)) {
        PyErr_SetString(PyExc_TypeError, "optional 3rd arg must be a dictionary");
        return nullptr;
    }
    PyObject *capsule = PyCapsule_New(threads, nullptr, nullptr);
    PyObject *bootstrap = capsule ? PyCFunction_New(&threadBootstrapDef, capsule) : nullptr;
    PyObject *started = bootstrap ? PyTuple_Pack(3, function, arguments, keywords ? keywords : Py_None) : nullptr;
    PyObject *packed = started ? PyTuple_Pack(1, started) : nullptr;
    PyObject *startArguments = packed ? PyTuple_Pack(2, bootstrap, packed) : nullptr;
    PyObject *ident = nullptr;
    if (startArguments) {
        // The thread cannot run before this one lets go of the interpreter lock.
        threads->holders++;
        threads->starting++;
        scriptThreadsAlive++;
        ident = PyObject_Call(startThreadOriginal, startArguments, nullptr);
        if (!ident) {
            threads->starting--;
            threads->holders--;
            scriptThreadsAlive--;
        }
    }
    Py_XDECREF(startArguments);
    Py_XDECREF(packed);
    Py_XDECREF(started);
    Py_XDECREF(bootstrap);
    Py_XDECREF(capsule);
    return ident;
}

static PyMethodDef startThreadDef = {"start_new_thread", PythonStartThread, METH_VARARGS,
                                     "Starts a thread that belongs to the calling script: the script's end waits "
                                     "for it and a stop of the script stops it."};

// Whether object is one of multiprocessing's finalizers whose construction a
// stop cut short: it is already the weak reference's callback of what it
// finalizes, but has no key yet, and raises when that goes.
static bool PythonFinalizerCutShort(PyObject *object)
{
    PyObject *util = PyDict_GetItemString(PyImport_GetModuleDict(), "multiprocessing.util");
    PyObject *finalize = util ? PyObject_GetAttrString(util, "Finalize") : nullptr;
    const bool cut = finalize && PyType_Check(finalize) &&
                     PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject *>(finalize)) &&
                     !PyObject_HasAttrString(object, "_key");
    Py_XDECREF(finalize);
    PyErr_Clear();
    return cut;
}

// Whether the unraisable error (its type and object as given) is Python's
// word for a signal marked after its handler went, where the handler was a
// script's that a restore took.
static bool PythonLateSignalOfAGoneHandler(PyObject *unraisable, PyObject *type, PyObject *object)
{
    if (type != PyExc_OSError || object != Py_None) return false;
    PyObject *value = PyObject_GetAttrString(unraisable, "exc_value");
    PyObject *text = value ? PyObject_Str(value) : nullptr;
    const char *words = text ? PyUnicode_AsUTF8(text) : nullptr;
    int signalNumber = 0, length = 0;
    const bool late = words && sscanf(words, "Signal %d ignored due to race condition%n", &signalNumber, &length) == 1 &&
                      words[length] == '\0' && ScriptProcessSignalLeftByItsHandler(signalNumber);
    Py_XDECREF(text);
    Py_XDECREF(value);
    PyErr_Clear();
    return late;
}

// sys.unraisablehook: a __del__ or a thread's end that a stop cut short is
// no error to show, nor the callback of a finalizer it left half made, nor a
// signal dropped with its script's handler, nor one that came as that
// handler went; everything else goes to the interpreter's own hook.
static PyObject *PythonUnraisable(PyObject *, PyObject *unraisable)
{
    PyObject *type = PyObject_GetAttrString(unraisable, "exc_type");
    const bool stop = type && stopException && PyErr_GivenExceptionMatches(type, stopException);
    PyErr_Clear();
    PyObject *object = stop ? nullptr : PyObject_GetAttrString(unraisable, "object");
    const bool cut = object && PythonFinalizerCutShort(object);
    PyErr_Clear();
    const bool dropped = stop || cut || ScriptProcessDroppingSignals() ||
                         PythonLateSignalOfAGoneHandler(unraisable, type, object);
    Py_XDECREF(object);
    Py_XDECREF(type);
    if (dropped) Py_RETURN_NONE;
    PyObject *standard = PySys_GetObject("__unraisablehook__");
    if (!standard) Py_RETURN_NONE;
    return PyObject_CallOneArg(standard, unraisable);
}

static PyMethodDef unraisableDef = {"unraisablehook", PythonUnraisable, METH_O,
                                    "Shows an exception that could not be raised, unless a stop caused it."};

// threading.excepthook as the interpreter made it (one reference).
static PyObject *threadExceptHookOriginal = nullptr;

// threading.excepthook: a thread that a stop ended ends quietly; another
// thread's uncaught exception is one entry of its script's log.
static PyObject *PythonThreadExceptHook(PyObject *, PyObject *hookArguments)
{
    PyObject *type = PyObject_GetAttrString(hookArguments, "exc_type");
    const bool stop = type && stopException && PyErr_GivenExceptionMatches(type, stopException);
    Py_XDECREF(type);
    PyErr_Clear();
    if (stop) Py_RETURN_NONE;
    gatheringError = true;
    PyObject *result = PyObject_CallOneArg(threadExceptHookOriginal, hookArguments);
    gatheringError = false;
    HSCRIPTENGINE owner = threadData.engines.empty() ? PythonThreadOwner() : nullptr;
    if (owner) PythonFlushThreadOutput(owner, SCRIPT_OUTPUT_STDERR);
    return result;
}

static PyMethodDef threadExceptHookDef = {"excepthook", PythonThreadExceptHook, METH_O,
                                          "Shows a thread's uncaught exception, unless a stop caused it."};

// Puts PythonStartThread in place of _thread.start_new_thread, its old name
// start_new, and threading's copy, and PythonUnraisable in place of
// sys.unraisablehook.
static RC PythonTrackScriptThreads()
{
    PyObject *thread = PyImport_ImportModule("_thread");
    PyObject *threading = thread ? PyImport_ImportModule("threading") : nullptr;
    startThreadOriginal = thread ? PyObject_GetAttrString(thread, "start_new_thread") : nullptr;
    PyObject *start = startThreadOriginal ? PyCFunction_New(&startThreadDef, nullptr) : nullptr;
    bool failed = !threading || !start || PyObject_SetAttrString(thread, "start_new_thread", start) != 0 ||
                  PyObject_SetAttrString(thread, "start_new", start) != 0 ||
                  PyObject_SetAttrString(threading, "_start_new_thread", start) != 0;
    PyObject *unraisable = failed ? nullptr : PyCFunction_New(&unraisableDef, nullptr);
    failed = failed || !unraisable || PySys_SetObject("unraisablehook", unraisable) != 0;
    Py_XDECREF(unraisable);
    threadExceptHookOriginal = failed ? nullptr : PyObject_GetAttrString(threading, "excepthook");
    PyObject *hook = threadExceptHookOriginal ? PyCFunction_New(&threadExceptHookDef, nullptr) : nullptr;
    failed = failed || !hook || PyObject_SetAttrString(threading, "excepthook", hook) != 0;
    Py_XDECREF(hook);
    if (!failed) threadingGlobals = Py_NewRef(PyModule_GetDict(threading));
    PyObject *threadType = failed ? nullptr : PyObject_GetAttrString(threading, "Thread");
    PyObject *run = threadType ? PyObject_GetAttrString(threadType, "run") : nullptr;
    threadRunCode = run ? PyObject_GetAttrString(run, "__code__") : nullptr;
    Py_XDECREF(run);
    Py_XDECREF(threadType);
    PyErr_Clear();
    Py_XDECREF(start);
    Py_XDECREF(threading);
    Py_XDECREF(thread);
    if (failed) {
        PyErr_Clear();
        REPORT_RC(RC_SET_PYTHON_VARIABLE);
        return RC_SET_PYTHON_VARIABLE;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- recursion
//
// Each level of a recursion through native code (a key function of
// sorted, __getattr__, __init__, repr) takes up to about 2.5 KiB of the
// thread's stack, and the interpreter checks nothing but its recursion
// limit: a script that raised the limit far enough would overflow the stack
// and end the program. sys.setrecursionlimit keeps the limit to what the
// smaller of the thread's stack and a new thread's bears, at
// PYTHON_STACK_PER_LEVEL a level, with a reserve for the program's own frames
// beneath the script; a higher limit asked for becomes that. A recursion
// then ends with RecursionError.
enum { PYTHON_STACK_PER_LEVEL = 4 << 10, PYTHON_STACK_RESERVE = 512 << 10, PYTHON_RECURSION_FLOOR = 1000 };

static PyObject *setRecursionLimitOriginal = nullptr;

static long PythonRecursionCap()
{
    size_t stack = 0;
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_default_np(&attributes) == 0) {
        if (pthread_attr_getstacksize(&attributes, &size) == 0) stack = size;
        pthread_attr_destroy(&attributes);
    }
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        if (pthread_attr_getstacksize(&attributes, &size) == 0 && size && (!stack || size < stack)) stack = size;
        pthread_attr_destroy(&attributes);
    }
    const long levels = stack > PYTHON_STACK_RESERVE ? (long)((stack - PYTHON_STACK_RESERVE) / PYTHON_STACK_PER_LEVEL) : 0;
    return std::max<long>(levels, PYTHON_RECURSION_FLOOR);
}

static PyObject *PythonSetRecursionLimit(PyObject *, PyObject *limit)
{
    const long asked = PyLong_AsLong(limit);
    if (asked == -1 && PyErr_Occurred()) {
        // Not a number, or one beyond a C long: the original's own error.
        PyErr_Clear();
        return PyObject_CallOneArg(setRecursionLimitOriginal, limit);
    }
    const long cap = PythonRecursionCap();
    if (asked <= cap) return PyObject_CallOneArg(setRecursionLimitOriginal, limit);
    PyObject *capped = PyLong_FromLong(cap);
    PyObject *result = capped ? PyObject_CallOneArg(setRecursionLimitOriginal, capped) : nullptr;
    Py_XDECREF(capped);
    return result;
}

static PyMethodDef setRecursionLimitDef = {"setrecursionlimit", PythonSetRecursionLimit, METH_O,
                                           "Sets the recursion limit, at most to what the thread's stack bears."};

static RC PythonCapRecursionLimit()
{
    PyObject *sys = PyImport_ImportModule("sys");
    setRecursionLimitOriginal = sys ? PyObject_GetAttrString(sys, "setrecursionlimit") : nullptr;
    PyObject *capping = setRecursionLimitOriginal ? PyCFunction_New(&setRecursionLimitDef, nullptr) : nullptr;
    const bool failed = !capping || PyObject_SetAttrString(sys, "setrecursionlimit", capping) != 0;
    Py_XDECREF(capping);
    Py_XDECREF(sys);
    if (failed) {
        PyErr_Clear();
        REPORT_RC(RC_SET_PYTHON_VARIABLE);
        return RC_SET_PYTHON_VARIABLE;
    }
    return RC_SUCCESS;
}

// Finds the opcode that begins an exception handler (PythonHandlesStop).
static void PythonFindHandlerEntry()
{
    PyObject *module = PyImport_ImportModule("opcode");
    PyObject *map = module ? PyObject_GetAttrString(module, "opmap") : nullptr;
    const struct {
        const char *name;
        int *opcode;
    } wanted[] = {{"PUSH_EXC_INFO", &handlerEntryOpcode},
                  {"BEFORE_WITH", &withEntryOpcode},
                  {"CACHE", &cacheOpcode},
                  {"RETURN_VALUE", &returnOpcode}};
    for (const auto &item : wanted) {
        PyObject *number = map ? PyMapping_GetItemString(map, item.name) : nullptr;
        *item.opcode = number ? static_cast<int>(PyLong_AsLong(number)) : -1;
        if (PyErr_Occurred()) *item.opcode = -1;
        PyErr_Clear();
        Py_XDECREF(number);
    }
    if (handlerEntryOpcode < 0) TraceFatal(NULL, TRACE_MODULE, __LINE__, "The entry of exception handlers was not found");
    Py_XDECREF(map);
    Py_XDECREF(module);
}

// Finds the globals of the import code (PythonStopWaitsIn). Without them a
// stop may come in the import code, as it does in any other code.
static void PythonFindImportCode()
{
    const char *names[2] = {"_frozen_importlib", "_frozen_importlib_external"};
    for (int i = 0; i < 2; i++) {
        PyObject *module = PyImport_ImportModule(names[i]);
        if (module) importGlobals[i] = Py_NewRef(PyModule_GetDict(module));
        else TraceFatal(NULL, TRACE_MODULE, __LINE__, "The import code '%s' was not found", names[i]);
        Py_XDECREF(module);
        PyErr_Clear();
    }
}

// Bound of the wait for a script's threads once they are asked to stop: a
// thread inside a native call that does not return is left behind then.
// Meanwhile the stop is raised in them again at every repeat.
// Threads marked daemon, which a script's end does not wait for, get a
// shorter bound: long enough for one whose wait a stop ends.
enum {
    PYTHON_THREADS_STOP_MILLISECONDS = 5000,
    PYTHON_DAEMONS_STOP_MILLISECONDS = 500,
    PYTHON_THREADS_POLL_MILLISECONDS = 2,
    PYTHON_THREADS_REPEAT_MILLISECONDS = 20,
};

// Takes back the stops raised in threads left behind and clears the
// interpreter's note that one is pending, which only a delivery clears:
// while it stays, every call under a trace function of any thread goes back
// to it at its start, again and again.
static void PythonWithdrawStops(PYTHON_SCRIPT_THREADS *threads)
{
    for (PyThreadState *state : threads->states) {
        PyThreadState_SetAsyncExc(state->thread_id, nullptr);
        // One that waits in code the stop spares (PythonStopWaitsIn) ends
        // with the trace once it is out of it.
        if (state->c_tracefunc != PythonStopTrace && _PyEval_SetTrace(state, PythonStopTrace, nullptr) != 0) {
            PyErr_Clear();
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "The stop trace of a script's thread could not be set");
        }
    }
    PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), stopException);
    PythonDropPendingStop();
}

// Threads left behind stay stopped: whatever they run once their wait
// returns ends at its next line. Until then they hold nothing of the next
// script: they leave threading's table of running threads (a later script's
// active_count and enumerate do not show them, and no join of the program
// waits for them), and their end is quiet (PythonThreadBootstrap).
static void PythonLeaveThreadsBehind(PYTHON_SCRIPT_THREADS *threads)
{
    PyObject *active = threadingGlobals ? PyDict_GetItemString(threadingGlobals, "_active") : nullptr;
    for (PyThreadState *state : threads->states) {
        try {
            threads->leftBehind.push_back(state);
        } catch (const std::bad_alloc &) {
            break;  // this one stays in the table and may end with an error shown
        }
        PyObject *ident = PyLong_FromUnsignedLong(state->thread_id);
        if (active && ident && PyDict_Check(active) && PyDict_Contains(active, ident) == 1)
            PyDict_DelItem(active, ident);
        Py_XDECREF(ident);
        PyErr_Clear();
    }
}

// Whether a script thread runs as a threading.Thread marked daemon. One
// that is not yet, or never, known to threading counts as not marked.
static bool PythonThreadIsDaemon(PyThreadState *state)
{
    if (!threadingGlobals) return false;
    PyObject *active = PyDict_GetItemString(threadingGlobals, "_active");
    PyObject *ident = PyLong_FromUnsignedLong(state->thread_id);
    PyObject *thread = active && ident && PyDict_Check(active) ? PyDict_GetItemWithError(active, ident) : nullptr;
    // The flag itself: the property would run Python code, where a stop may come.
    PyObject *daemon = thread ? PyObject_GetAttrString(thread, "_daemonic") : nullptr;
    const bool marked = daemon && PyObject_IsTrue(daemon) == 1;
    Py_XDECREF(daemon);
    Py_XDECREF(ident);
    PyErr_Clear();
    return marked;
}

static bool PythonOnlyDaemonThreads(PYTHON_SCRIPT_THREADS *threads)
{
    for (PyThreadState *state : threads->states)
        if (!PythonThreadIsDaemon(state)) return false;
    return true;
}

// Part of the release of an engine (its run in progress, on its thread):
// waits until the threads its scripts started have ended; once only
// threads marked daemon are left, it ends them. Meanwhile the
// periodic callback comes as during a run, and a stop (a request, the
// caller's state) stops them all. An engine without a periodic callback,
// whose run nobody watches, stops them at once. Whether threads had to be
// stopped; *ended: whether threads were ended, as a stop or as daemons.
static bool PythonEndScriptThreads(HSCRIPTENGINE engine, bool *ended)
{
    *ended = false;
    // Copies of earlier stopped scripts that went on to another program and have ended since.
    PythonReapForkedLeftRunning();
    PYTHON_SCRIPT_THREADS *threads = engine->threads;
    if (!threads) return false;
    bool stopped = false;
    bool daemonsEnded = false;
    int64 stoppedNs = 0, repeatedNs = 0;
    while (threads->starting > 0 || !threads->states.empty()) {
        const int64 now = ScriptEngineMonotonicNs();
        if (!threads->stopping && (!engine->periodicCallback || PythonStopAsked(engine)))
            PythonStopScriptThreads(threads);
        // Threads marked daemon alone left: a script's end does not wait for
        // them, as a program's end does not. They are ended as a stop ends
        // them, with no stop reported.
        if (!threads->stopping && threads->starting == 0 && PythonOnlyDaemonThreads(threads)) {
            daemonsEnded = true;
            PythonStopScriptThreads(threads);
        }
        if (threads->stopping) {
            stopped = !daemonsEnded;
            *ended = true;
            if (!stoppedNs) stoppedNs = repeatedNs = now;
            const int64 boundNs =
                (daemonsEnded ? PYTHON_DAEMONS_STOP_MILLISECONDS : PYTHON_THREADS_STOP_MILLISECONDS) * 1000000LL;
            if (now - stoppedNs >= boundNs) {
                TraceFatal(NULL, TRACE_MODULE, __LINE__, "'%d' threads of a stopped script are left behind",
                           static_cast<int>(threads->states.size()) + threads->starting);
                PythonWithdrawStops(threads);
                PythonLeaveThreadsBehind(threads);
                break;
            }
            if (now - repeatedNs >= PYTHON_THREADS_REPEAT_MILLISECONDS * 1000000LL) {
                repeatedNs = now;
                PythonStopScriptThreads(threads);
                // A task handler still writing a task the workers will never read.
                for (PyObject *finalizer : threads->poolFinalizers) {
                    PyObject *arguments = PyObject_GetAttrString(finalizer, "_args");
                    if (arguments && PyTuple_Check(arguments) && PyTuple_GET_SIZE(arguments) >= 9)
                        PythonDrainPoolTasks(PyTuple_GET_ITEM(arguments, 1));
                    Py_XDECREF(arguments);
                    PyErr_Clear();
                }
            }
        }
        // A stop raised in this thread waits for bytecode that this loop
        // does not run, and meanwhile every traced function call of the
        // other threads goes back to it at its start: it is dropped (this
        // loop has seen the request).
        PythonDropPendingStop();
        PyThreadState *state = PyEval_SaveThread();
        struct timespec pause = {0, PYTHON_THREADS_POLL_MILLISECONDS * 1000000L};
        nanosleep(&pause, nullptr);
        PyEval_RestoreThread(state);
        // What the ticker asked for: the periodic callback comes as in a run.
        if (Py_MakePendingCalls() != 0) PyErr_Clear();
    }
    // The pools a stop ended go once their threads have: their finalizers
    // leave the registry (whose entry holds each pool's results, and they
    // the pool), unrun: Pool's _terminate_pool waits for locks that the
    // killed workers may hold. The results are dropped as terminate drops
    // them, the pool marked ended as terminate marks it; the release's
    // collection then closes its pipes (collectAtRelease).
    if (threads->states.empty() && threads->starting == 0)
        for (PyObject *finalizer : threads->poolFinalizers) PythonForgetPool(threads, finalizer);
    PythonEndForkedCopies(threads, PythonStopAsked(engine));
    collectAtRelease = collectAtRelease || threads->poolsEnded;
    engine->threads = nullptr;
    threads->engine = nullptr;
    PythonReleaseScriptThreads(threads);
    return stopped;
}

// ---------------------------------------------------------------- periodic callback

// Python runs "pending calls" between bytecodes on the thread that started
// the interpreter. While a run or call of an engine with a periodic callback
// is in progress there, the ticker (ScriptTickerWatch) asks for one such
// call per period; with no such run the interpreter pays nothing.
static unsigned long mainThreadIdent = 0;       // the thread that started the interpreter
static pthread_t mainThread;                    // the same thread
static HSCRIPTENGINE periodicEngine = nullptr;  // its outermost watched run; main thread, under the interpreter lock

unsigned long PythonMainThreadIdent()
{
    return mainThreadIdent;
}

static std::atomic<uint64> pendingAsked{0};     // periodic calls the ticker added
static std::atomic<uint64> pendingRun{0};       // of them, those that have run
static std::atomic<bool> periodicCalling{false};  // the callback runs (its window may let events in)
static std::atomic<PyThreadState *> tickerState{nullptr};  // the ticker's, see PythonEngineTick

// Runs on the main thread under the interpreter lock; a request that comes
// after the run ended finds no engine. A stop requested of the run is
// raised here too: that ends a wait of the run on a lock (see PythonWakeSignalNumber).
// Not for an engine that lets a stop through once (stopsWithoutTrace).
static int PythonPeriodicPending(void *)
{
    pendingRun++;
    HSCRIPTENGINE engine = periodicEngine;
    // In a forked copy the callback does nothing (ScriptEngineCallPeriodic).
    if (!engine || PyThread_get_thread_ident() != mainThreadIdent) return 0;
    periodicCalling = true;
    ScriptEngineCallPeriodic(engine);
    periodicCalling = false;
    // Not inside a fork: the functions that run at it hold logging's lock
    // (PythonGuardedFork).
    if (periodicEngine == engine && engine->stopRequested.load(std::memory_order_relaxed) &&
        !engine->stopsWithoutTrace && stopException && !PyErr_Occurred() && forkingThread != mainThreadIdent &&
        !PythonStopWaitsInFrame(PyEval_GetFrame(), false) && !PythonStopSparesHandler(PyEval_GetFrame())) {
        // The request raised it in this thread too: it comes once, here.
        // Else it came again at the next bytecode, in the cleanup of this one.
        PythonDropPendingStop();
        PyErr_SetNone(stopException);
        return -1;
    }
    return 0;
}

void PythonEngineTick()
{
    if (!interpreterAlive) return;
    // The call of the last period has not run, and the callback is not
    // what holds the main thread: it waits, or is inside a native call,
    // which Python retries after the signal.
    const bool waiting = pendingAsked.load() > pendingRun.load();
    const int wake = PythonWakeSignalNumber();
    if (wake && waiting && !periodicCalling.load()) pthread_kill(mainThread, wake);
    // One call at a time: the call not yet run brings the callback; a
    // second one would only call it again right after it, on a busy machine
    // also after the stop that the first one asked for. A full queue (-1)
    // only loses this period's call. Python notes a pending call for the
    // main thread only when the thread that adds it may run it; taking the
    // interpreter lock for a moment makes the main thread stop at its next
    // bytecode, where it runs the call.
    if (!waiting && Py_AddPendingCall(PythonPeriodicPending, nullptr) == 0) pendingAsked++;
    // Through a state of its own, made once under the interpreter lock: a
    // state made and deleted each period (PyGILState_Ensure) takes the
    // interpreter's list lock without the interpreter lock, and a copy a
    // script forks at that moment waits for that lock for ever.
    PyThreadState *state = tickerState.load();
    if (!state) return;
    PyEval_RestoreThread(state);
    PyEval_SaveThread();
}

// Under the interpreter lock: the ticker's state, made by the run that has
// it watch (no fork runs meanwhile). It belongs to no thread the
// interpreter knows: no thread's number is its own.
static void PythonMakeTickerState()
{
    if (tickerState.load()) return;
    PyThreadState *state = _PyThreadState_Prealloc(interpreter);
    if (!state) {
        PyErr_Clear();
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "The periodic callback's thread state could not be made");
        return;
    }
    state->thread_id = 0;
    state->native_thread_id = 0;
    tickerState = state;
}

// Once the ticker has ended: its state goes.
static void PythonDeleteTickerState()
{
    PyThreadState *state = tickerState.exchange(nullptr);
    if (!state) return;
    if (PyGILState_Check()) {
        PyThreadState_Clear(state);
        PyThreadState_Delete(state);
    } else {
        PyEval_RestoreThread(state);
        PyThreadState_Clear(state);
        PyThreadState_DeleteCurrent();
    }
}

// The signal module takes SIGINT for its KeyboardInterrupt when it is first
// imported, though the interpreter installs no handlers of its own: the
// program keeps the disposition it had. Otherwise an interrupt, sent from
// outside or by a script's copy, would pass the guards as a signal the
// program handles and end whichever script runs next.
static void PythonKeepInterruptDisposition(const struct sigaction &before)
{
    PyObject *signalModule = PyImport_ImportModule("_signal");
    PyObject *byDefault = signalModule ? PyObject_GetAttrString(signalModule, "SIG_DFL") : nullptr;
    struct sigaction now = {};
    if (byDefault && !(before.sa_flags & SA_SIGINFO) && before.sa_handler == SIG_DFL &&
        sigaction(SIGINT, nullptr, &now) == 0 && ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_DFL)) {
        PyObject *result = PyObject_CallMethod(signalModule, "signal", "iO", SIGINT, byDefault);
        if (!result)
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "The interpreter's handler of SIGINT could not be taken back");
        Py_XDECREF(result);
    }
    Py_XDECREF(byDefault);
    Py_XDECREF(signalModule);
    PyErr_Clear();
}

// ---------------------------------------------------------------- child processes

// subprocess.Popen.__exit__ as the module made it (one reference).
static PyObject *popenExitOriginal = nullptr;

// Bound of the wait for a stopped script's child once it is killed: a child
// the kernel has not ended by then is left to its Popen object, whose
// release reaps it.
enum { PYTHON_CHILD_END_MILLISECONDS = 5000 };

// The process number of a Popen object's child not known to have ended,
// -1 when none. Popen notes the child as made a line after it has its
// number, where a stop may come.
static long PythonChildPid(PyObject *popen)
{
    PyObject *returnCode = PyObject_GetAttrString(popen, "returncode");
    PyObject *pidObject = returnCode == Py_None ? PyObject_GetAttrString(popen, "pid") : nullptr;
    const long pid = pidObject && PyLong_Check(pidObject) ? PyLong_AsLong(pidObject) : -1;
    Py_XDECREF(pidObject);
    Py_XDECREF(returnCode);
    PyErr_Clear();
    return pid;
}

// Whether a child of the program, as a pidfd, is not yet reaped (it runs,
// or has ended and waits for its parent): until then its number is its own,
// and so is the process group of that number.
static bool PythonChildUnreaped(int descriptor)
{
    siginfo_t info = {};
    int result = 0;
    do {
        result = waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(descriptor), &info,
                        WEXITED | WNOHANG | WNOWAIT);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// A pidfd of the process, made as the program's own descriptors are
// (ScriptProcessOwnDescriptor); -1 with errno set when it cannot be.
static int PythonProcessDescriptor(pid_t pid)
{
    return ScriptProcessOwnDescriptor(
        [](const void *context) {
            return static_cast<int>(syscall(SYS_pidfd_open, *static_cast<const pid_t *>(context), 0));
        },
        &pid);
}

// /proc, to list the processes, opened as the program's own descriptors
// are; null when it cannot be.
static DIR *PythonOpenProcFolder()
{
    const int descriptor = ScriptProcessOpenOwn("/proc", O_RDONLY | O_DIRECTORY);
    DIR *folder = descriptor >= 0 ? fdopendir(descriptor) : nullptr;
    if (!folder && descriptor >= 0) close(descriptor);
    return folder;
}

static bool PythonReadProcess(pid_t pid, pid_t *parent, pid_t *group, unsigned long long *start);

// Bound of the rounds of PythonKillChildGroup: each finds what the group's
// processes started since the last.
enum { PYTHON_CHILD_GROUP_ROUNDS = 64 };

// Kills (SIGKILL) the other processes of the process group that a child of
// the program leads, as an interrupt in a terminal ends a job: the children
// of a shell that a script's "with" waits for end with it, wherever their
// parent went (a script's child in a "with" leads a group of its own: see
// PythonGuardedPopenInit). descriptor is the child's pidfd. The group of
// the child's number is the child's only while the child is not reaped, so
// the child is held stopped meanwhile (no wait of a Popen reaps a stopped
// child) and is found unreaped once the others are held, each through a
// pidfd taken before its group and start are read again. The caller kills
// the child. Any thread; touches no Python object.
static void PythonKillChildGroup(int descriptor, pid_t child)
{
    if (!PythonChildUnreaped(descriptor)) return;
    bool holding = false;
    std::vector<pid_t> killed;
    for (int round = 0; round < PYTHON_CHILD_GROUP_ROUNDS; round++) {
        std::vector<std::pair<pid_t, unsigned long long>> found;  // with its start
        DIR *folder = PythonOpenProcFolder();
        if (!folder) return;
        try {
            while (struct dirent *entry = readdir(folder)) {
                char *end = nullptr;
                const long number = strtol(entry->d_name, &end, 10);
                pid_t parent = 0, group = 0;
                unsigned long long start = 0;
                if (number <= 0 || *end || number == child ||
                    !PythonReadProcess(static_cast<pid_t>(number), &parent, &group, &start) || group != child ||
                    std::find(killed.begin(), killed.end(), static_cast<pid_t>(number)) != killed.end())
                    continue;
                found.emplace_back(static_cast<pid_t>(number), start);
            }
        } catch (const std::bad_alloc &) {
        }
        closedir(folder);
        if (found.empty()) return;
        if (!holding) holding = syscall(SYS_pidfd_send_signal, descriptor, SIGSTOP, nullptr, 0) == 0;
        std::vector<std::pair<pid_t, int>> held;
        for (const auto &[pid, start] : found) {
            const int member = PythonProcessDescriptor(pid);
            if (member < 0) continue;
            pid_t parent = 0, group = 0;
            unsigned long long started = 0;
            if (!PythonReadProcess(pid, &parent, &group, &started) || group != child || started != start) {
                close(member);
                continue;
            }
            try {
                held.emplace_back(pid, member);
            } catch (const std::bad_alloc &) {
                close(member);
            }
        }
        const bool childs = PythonChildUnreaped(descriptor);
        bool more = false;
        for (const auto &[pid, member] : held) {
            if (childs && syscall(SYS_pidfd_send_signal, member, SIGKILL, nullptr, 0) == 0) {
                more = true;
                try {
                    killed.push_back(pid);
                } catch (const std::bad_alloc &) {
                }
            }
            close(member);
        }
        if (!more) return;
    }
}

// Ends the child of a Popen object that a stop takes out of its "with"
// (subprocess.run, call, check_call and check_output wait for their child in
// one): kills it, as those functions do on any exception, reaps it and closes
// its pipes. In C, because the stop is raised again at every call and line
// of Python code (PythonStopTrace), so also in the handler that would kill
// the child and in Popen's own cleanup. made (0: none) names the child
// made for the object, should the object not have kept it yet.
static void PythonEndChild(PyObject *popen, long made = 0)
{
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    long pid = PythonChildPid(popen);
    if (pid <= 0) pid = made;
    if (pid > 0) {
        int status = 0;
        pid_t reaped = 0;
        Py_BEGIN_ALLOW_THREADS
        // Only a child not yet reaped is known to be the script's: the
        // number of one reaped elsewhere may name another process by now.
        // Its group first, while the group of its number is its own: also
        // when the child has ended already (a script's kill of it, as
        // subprocess.run makes on the stop), as its own children may not.
        const int descriptor = PythonProcessDescriptor(static_cast<pid_t>(pid));
        if (descriptor >= 0) {
            PythonKillChildGroup(descriptor, static_cast<pid_t>(pid));
            close(descriptor);
        }
        reaped = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
        if (reaped == 0 && kill(static_cast<pid_t>(pid), SIGKILL) == 0) {
            const struct timespec pause = {0, 1000000L};
            for (int waited = 0; reaped == 0 && waited < PYTHON_CHILD_END_MILLISECONDS; waited++) {
                nanosleep(&pause, nullptr);
                reaped = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
            }
        }
        Py_END_ALLOW_THREADS
        if (reaped == static_cast<pid_t>(pid)) {
            PyObject *code = PyLong_FromLong(WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status));
            if (!code || PyObject_SetAttrString(popen, "returncode", code) != 0) PyErr_Clear();
            Py_XDECREF(code);
        } else if (reaped == 0) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "The child process '%ld' of a stopped script has not ended", pid);
        }
    }
    // After the kill: a flush into the pipe of a child that reads nothing
    // would wait for ever.
    for (const char *name : {"stdout", "stderr", "stdin"}) {
        PyObject *stream = PyObject_GetAttrString(popen, name);
        PyObject *closed = stream && stream != Py_None ? PyObject_CallMethod(stream, "close", nullptr) : nullptr;
        Py_XDECREF(closed);
        Py_XDECREF(stream);
        PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

// The child of a Popen object (its number at *pid), not yet reaped, as a
// pidfd (-1: none): a descriptor of that very process, whose number another
// process may take once it is reaped.
static int PythonChildDescriptor(PyObject *popen, long *pid)
{
    *pid = PythonChildPid(popen);
    if (*pid <= 0) return -1;
    const int descriptor = PythonProcessDescriptor(static_cast<pid_t>(*pid));
    if (descriptor < 0) return -1;
    // Still a child of the program, not yet ended.
    siginfo_t info = {};
    if (waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(descriptor), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

// Kills the child of a Popen object whose wait another thread is in, which
// reaps it.
static void PythonKillChild(PyObject *popen)
{
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    long pid = 0;
    const int descriptor = PythonChildDescriptor(popen, &pid);
    if (descriptor >= 0) {
        PythonKillChildGroup(descriptor, static_cast<pid_t>(pid));
        if (syscall(SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, 0) != 0)
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "The child process of a stopped script's thread was not killed");
        close(descriptor);
    }
    PyErr_Restore(type, value, traceback);
}

// subprocess.Popen.__init__ and subprocess._fork_exec as the module made
// them (one reference each).
static PyObject *popenInitOriginal = nullptr;
static PyObject *forkExecOriginal = nullptr;

// The child the calling thread's last subprocess._fork_exec made (0: none
// since the Popen being made began): a stop that comes as the call returns
// drops its number before Popen keeps it.
static thread_local long forkedPid = 0;

static PyObject *PythonGuardedForkExec(PyObject *, PyObject *args)
{
    PyObject *result = PyObject_Call(forkExecOriginal, args, nullptr);
    if (result && PyLong_Check(result)) {
        forkedPid = PyLong_AsLong(result);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            forkedPid = 0;
        }
    }
    return result;
}

// The instruction after the call that frame makes now, past the room of
// the call's cache; -1: not known.
static int PythonOpcodeAfterCall(PyFrameObject *frame)
{
    if (cacheOpcode < 0) return -1;
    PyCodeObject *code = PyFrame_GetCode(frame);
    PyObject *instructions = PyCode_GetCode(code);
    Py_DECREF(code);
    if (!instructions) {
        PyErr_Clear();
        return -1;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(instructions));
    const Py_ssize_t size = PyBytes_GET_SIZE(instructions);
    Py_ssize_t offset = PyFrame_GetLasti(frame);
    int opcode = -1;
    if (offset >= 0) {
        for (offset += 2; offset < size && bytes[offset] == cacheOpcode; offset += 2) {
        }
        if (offset < size) opcode = bytes[offset];
    }
    Py_DECREF(instructions);
    return opcode;
}

// Whether frame runs the __init__ of object (a subclass's, that makes it
// through Popen's): its caller's call gives the object.
static bool PythonFrameInitialises(PyFrameObject *frame, PyObject *object)
{
    PyCodeObject *code = PyFrame_GetCode(frame);
    bool initialises = false;
    if (code->co_argcount > 0 && PyUnicode_CompareWithASCIIString(code->co_name, "__init__") == 0) {
        PyObject *names = PyCode_GetVarnames(code);
        PyObject *locals = names ? PyFrame_GetLocals(frame) : nullptr;
        PyObject *self = locals && PyTuple_GET_SIZE(names) > 0 ? PyObject_GetItem(locals, PyTuple_GET_ITEM(names, 0))
                                                               : nullptr;
        initialises = self == object;
        Py_XDECREF(self);
        Py_XDECREF(locals);
        Py_XDECREF(names);
        PyErr_Clear();
    }
    Py_DECREF(code);
    return initialises;
}

// How many frames out a Popen object is followed to the "with" that enters it.
enum { PYTHON_WITH_FRAMES = 8 };

// Whether the object that the call frame makes now gives is entered by a
// "with" next: the instruction after the call begins one, or the object
// goes to a caller whose does, through a function that returns it
// ("return subprocess.Popen(...)") or a subclass's __init__.
static bool PythonCallEntersWith(PyFrameObject *frame, PyObject *object)
{
    if (withEntryOpcode < 0) return false;
    bool enters = false;
    PyFrameObject *current = reinterpret_cast<PyFrameObject *>(Py_XNewRef(frame));
    for (int depth = 0; current && depth < PYTHON_WITH_FRAMES; depth++) {
        if (!PythonFrameInitialises(current, object)) {
            const int next = PythonOpcodeAfterCall(current);
            enters = next == withEntryOpcode;
            if (enters || next < 0 || next != returnOpcode) break;
        }
        PyFrameObject *back = PyFrame_GetBack(current);
        Py_DECREF(current);
        current = back;
    }
    Py_XDECREF(current);
    return enters;
}

// The Popen object the calling thread has made for a "with" that has not
// entered it yet (one reference; null: none). A stop that comes between
// the two drops the object, and its child would run on: the end of the
// stopped run, or of the script's thread, ends it.
static thread_local PyObject *popenEntering = nullptr;

static void PythonEndChildNotEntered()
{
    if (!popenEntering) return;
    PyObject *popen = popenEntering;
    popenEntering = nullptr;
    PythonEndChild(popen);
    Py_DECREF(popen);
}

// Whether the program is the foreground job of the terminal it runs on. A
// child in a process group of its own would then be stopped as it reads the
// terminal (a password prompt, a pager), so its children stay in the
// program's group.
static bool PythonTerminalForeground()
{
    const int terminal = ScriptProcessOpenOwn("/dev/tty", O_RDONLY | O_NOCTTY);
    if (terminal < 0) return false;
    const bool foreground = tcgetpgrp(terminal) == getpgrp();
    close(terminal);
    return foreground;
}

// Index in Popen.__init__'s arguments (self first) of start_new_session.
enum { PYTHON_POPEN_NEW_SESSION_ARGUMENT = 16 };

// The keywords of a Popen made for a "with" with the child put in a process
// group of its own (process_group=0), which the stop of the "with" ends with
// the child (PythonKillChildGroup); null (no error) to make it as asked: the
// script chose the group or a session, or the terminal's job control needs
// the program's group.
static PyObject *PythonOwnGroupKeywords(PyObject *args, PyObject *keywords)
{
    if (PyTuple_GET_SIZE(args) > PYTHON_POPEN_NEW_SESSION_ARGUMENT) return nullptr;
    PyObject *group = keywords ? PyDict_GetItemString(keywords, "process_group") : nullptr;
    PyObject *session = keywords ? PyDict_GetItemString(keywords, "start_new_session") : nullptr;
    if ((group && group != Py_None) || (session && PyObject_IsTrue(session) != 0) || PythonTerminalForeground()) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject *grouped = keywords ? PyDict_Copy(keywords) : PyDict_New();
    PyObject *zero = grouped ? PyLong_FromLong(0) : nullptr;
    if (!zero || PyDict_SetItemString(grouped, "process_group", zero) != 0) Py_CLEAR(grouped);
    Py_XDECREF(zero);
    PyErr_Clear();
    return grouped;
}

// subprocess.Popen.__init__: a stop that comes once the child is made, in
// Popen's own code that waits for it to start, or before the caller can
// take the object into its "with", ends the child; Popen's cleanup closes
// only its pipes. The child of a "with" leads a process group of its own,
// whose processes end with it.
static PyObject *PythonGuardedPopenInit(PyObject *, PyObject *args, PyObject *keywords)
{
    PyObject *popen = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    PyFrameObject *frame = PyEval_GetFrame();
    const bool entering = popen && stopException && PythonCallEntersWith(frame, popen);
    PyObject *grouped = entering ? PythonOwnGroupKeywords(args, keywords) : nullptr;
    const long outerPid = forkedPid;
    forkedPid = 0;
    PyObject *result = PyObject_Call(popenInitOriginal, args, grouped ? grouped : keywords);
    Py_XDECREF(grouped);
    const long pid = forkedPid;
    forkedPid = outerPid;
    if (!popen || !stopException) return result;
    if (!result) {
        if (PyErr_ExceptionMatches(stopException)) PythonEndChild(popen, pid);
        return result;
    }
    const bool stopping = scriptThreads ? scriptThreads->stopping : PythonThreadStopping();
    if (stopping && !PythonStopWaitsInFrame(frame, scriptThreads != nullptr) && !PythonStopSparesHandler(frame)) {
        PythonEndChild(popen);
    } else if (entering) {
        // One made before and never entered was dropped so.
        PythonEndChildNotEntered();
        popenEntering = Py_NewRef(popen);
    }
    return result;
}

// Where the child of a "with" on the calling thread is kept for the
// thread's stop to end it, as no signal wakes the thread's wait for it:
// with the threads of its script on a thread a script started, else, on a
// thread other than the interpreter's main thread, with those of the run it
// is in (a mapping's script); null elsewhere (see PythonStopScriptThreads).
static PYTHON_SCRIPT_THREADS *PythonChildrenOfCaller()
{
    if (scriptThreads) return scriptThreads;
    if (PyThread_get_thread_ident() == mainThreadIdent) return nullptr;
    return PythonThreadsOfCaller();
}

// subprocess.Popen.__exit__: a "with" that the stop leaves, in its body or
// in the wait for the child at its end, ends the child.
// The calling thread's stop no longer ends the child of popen.
static void PythonForgetChild(PyObject *popen)
{
    PYTHON_SCRIPT_THREADS *keeper = PythonChildrenOfCaller();
    if (!keeper) return;
    auto &children = keeper->children;
    for (auto child = children.begin(); child != children.end(); ++child)
        if (child->first == PyThreadState_Get() && child->second == popen) {
            Py_DECREF(child->second);
            children.erase(child);
            return;
        }
}

static PyObject *PythonGuardedPopenExit(PyObject *, PyObject *args)
{
    PyObject *popen = nullptr, *type = nullptr, *value = nullptr, *traceback = nullptr;
    if (!PyArg_UnpackTuple(args, "__exit__", 4, 4, &popen, &type, &value, &traceback)) return nullptr;
    if (stopException && type != Py_None && PyErr_GivenExceptionMatches(type, stopException)) {
        PythonForgetChild(popen);
        PythonEndChild(popen);
        Py_RETURN_FALSE;
    }
    // The wait for the child, which no signal ends off the interpreter's main
    // thread, ends with the child that the thread's stop kills until then.
    PyObject *result = PyObject_Call(popenExitOriginal, args, nullptr);
    PythonForgetChild(popen);
    if (!result && stopException && PyErr_ExceptionMatches(stopException)) PythonEndChild(popen);
    return result;
}

// subprocess.Popen.__enter__, in C: as Python code the stop could come in
// it, and the child would be left out of the "with" that ends it.
static PyObject *PythonPopenEnter(PyObject *, PyObject *popen)
{
    if (popen == popenEntering) Py_CLEAR(popenEntering);
    // The stop of the thread ends the child (see PythonChildrenOfCaller).
    if (PYTHON_SCRIPT_THREADS *keeper = PythonChildrenOfCaller()) {
        try {
            keeper->children.emplace_back(PyThreadState_Get(), popen);
            Py_INCREF(popen);
        } catch (const std::bad_alloc &) {
            return PyErr_NoMemory();
        }
    }
    return Py_NewRef(popen);
}

static PyMethodDef guardedPopenExitDef = {"__exit__", PythonGuardedPopenExit, METH_VARARGS,
                                          "Waits for the child; a stop of the script ends it."};
static PyMethodDef popenEnterDef = {"__enter__", PythonPopenEnter, METH_O, "Gives the Popen object."};
// Through a function without parameters, as Python's own modules cast one with keywords.
static PyMethodDef guardedPopenInitDef = {"__init__",
                                          reinterpret_cast<PyCFunction>(
                                              reinterpret_cast<void (*)(void)>(PythonGuardedPopenInit)),
                                          METH_VARARGS | METH_KEYWORDS,
                                          "Starts the child; a stop of the script as it starts ends it."};

static PyMethodDef guardedForkExecDef = {"_fork_exec", PythonGuardedForkExec, METH_VARARGS,
                                         "Starts a child; its number is kept for a stop that comes as it returns."};

// Puts the guarded __init__, __enter__ and __exit__ in place of
// subprocess.Popen's, and the guarded _fork_exec in place of subprocess's.
static RC PythonGuardChildProcesses()
{
    PyObject *subprocess = PyImport_ImportModule("subprocess");
    PyObject *popen = subprocess ? PyObject_GetAttrString(subprocess, "Popen") : nullptr;
    popenExitOriginal = popen ? PyObject_GetAttrString(popen, "__exit__") : nullptr;
    popenInitOriginal = popen ? PyObject_GetAttrString(popen, "__init__") : nullptr;
    bool failed = !popenExitOriginal || !popenInitOriginal;
    // Where Popen starts its children otherwise, a stop as the fork returns has nothing to cover.
    forkExecOriginal = failed ? nullptr : PyObject_GetAttrString(subprocess, "_fork_exec");
    if (!forkExecOriginal) PyErr_Clear();
    PyObject *forkExec = forkExecOriginal ? PyCFunction_New(&guardedForkExecDef, nullptr) : nullptr;
    failed = failed ||
             (forkExecOriginal && (!forkExec || PyObject_SetAttrString(subprocess, "_fork_exec", forkExec) != 0));
    Py_XDECREF(forkExec);
    for (PyMethodDef *definition : {&guardedPopenExitDef, &popenEnterDef, &guardedPopenInitDef}) {
        if (failed) break;
        PyObject *function = PyCFunction_New(definition, nullptr);
        PyObject *method = function ? PyInstanceMethod_New(function) : nullptr;
        failed = !method || PyObject_SetAttrString(popen, definition->ml_name, method) != 0;
        Py_XDECREF(method);
        Py_XDECREF(function);
    }
    Py_XDECREF(popen);
    Py_XDECREF(subprocess);
    if (failed) {
        PyErr_Clear();
        REPORT_RC(RC_SET_PYTHON_VARIABLE);
        return RC_SET_PYTHON_VARIABLE;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- forked copies of a run

// os.fork and os.forkpty as the interpreter made them (one reference each;
// pty.fork and multiprocessing fork through them).
static const char *const forkNames[2] = {"fork", "forkpty"};
static PyObject *forkOriginals[2] = {};

// Whether a forked copy, as a pidfd, has ended or been waited for: it is
// then reaped here (WNOHANG: never waits).
static bool PythonForkedCopyGone(int descriptor)
{
    siginfo_t info = {};
    if (waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(descriptor), &info, WEXITED | WNOHANG) != 0)
        return errno != EINTR;  // ECHILD: the script waited for it
    return info.si_pid != 0;
}

// Copies of a stopped script that went on to another program, which the
// stop leaves running: reaped once they end, as subprocess reaps a dropped
// Popen's child at the next one.
static std::vector<int> forkedLeftRunning;

static void PythonReapForkedLeftRunning()
{
    forkedLeftRunning.erase(std::remove_if(forkedLeftRunning.begin(), forkedLeftRunning.end(),
                                           [](int descriptor) {
                                               if (!PythonForkedCopyGone(descriptor)) return false;
                                               close(descriptor);
                                               return true;
                                           }),
                            forkedLeftRunning.end());
}

// A file of /proc read whole into text; false when it cannot be.
static bool PythonReadProcText(const char *path, std::string *text)
{
    const int descriptor = ScriptProcessOpenOwn(path, O_RDONLY);
    if (descriptor < 0) return false;
    char buffer[4096];
    ssize_t got = 0;
    try {
        text->clear();
        while ((got = read(descriptor, buffer, sizeof buffer)) > 0) text->append(buffer, static_cast<size_t>(got));
    } catch (const std::bad_alloc &) {
        got = -1;
    }
    close(descriptor);
    return got == 0;
}

// Whether a process runs the program's binary, so a script, not a program
// it went on to (os.exec*), which is left as a Popen outside a "with" is.
// The binary of a copy a script made not dumpable (prctl) cannot be read:
// its arguments, the program's, tell it then (a program it went on to
// would be dumpable again, or have its own arguments).
// 1: it does, 0: it runs another, -1: unknown (it is ending, or gone).
static int PythonProcessProgram(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/exe", static_cast<long>(pid));
    struct stat copy = {}, program = {};
    if (pid <= 0 || stat("/proc/self/exe", &program) != 0) return -1;
    if (stat(path, &copy) == 0) return copy.st_dev == program.st_dev && copy.st_ino == program.st_ino;
    if (errno != EACCES) return -1;
    std::string arguments, own;
    snprintf(path, sizeof path, "/proc/%ld/cmdline", static_cast<long>(pid));
    if (!PythonReadProcText(path, &arguments) || !PythonReadProcText("/proc/self/cmdline", &own) || own.empty())
        return -1;
    return arguments == own;
}

static bool PythonProcessRunsProgram(pid_t pid)
{
    return PythonProcessProgram(pid) == 1;
}

// Whether a forked copy, as a pidfd, still runs (not yet ended) the program.
static bool PythonForkedCopyRunsScript(const PYTHON_FORKED_COPY &copy)
{
    siginfo_t info = {};
    if (waitid(static_cast<idtype_t>(3 /* P_PIDFD */), static_cast<id_t>(copy.descriptor), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0)
        return false;
    return PythonProcessRunsProgram(copy.pid);
}

// A process as /proc/N/stat tells it (start: when it started, in clock
// ticks since boot; may be null); false for one gone, or ended (a zombie).
static bool PythonReadProcess(pid_t pid, pid_t *parent, pid_t *group, unsigned long long *start = nullptr)
{
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    const int descriptor = ScriptProcessOpenOwn(path, O_RDONLY);
    if (descriptor < 0) return false;
    const ssize_t length = read(descriptor, text, sizeof text - 1);
    close(descriptor);
    if (length <= 0) return false;
    text[length] = '\0';
    // "pid (name) state parent group ...": the name may hold anything, ')' too.
    const char *end = strrchr(text, ')');
    char state = 0;
    long parentNumber = 0, groupNumber = 0;
    unsigned long long started = 0;
    // The start is the 22nd field; the name, the 2nd, ends at end.
    if (!end ||
        sscanf(end + 1, " %c %ld %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &state,
               &parentNumber, &groupNumber, &started) != 4)
        return false;
    *parent = static_cast<pid_t>(parentNumber);
    *group = static_cast<pid_t>(groupNumber);
    if (start) *start = started;
    return state != 'Z' && state != 'X';
}

// ---- the table of a forked copy's family
//
// A copy's copies may leave its process group (os.setsid) and outlive their
// parents, which leaves them to another parent: neither the group nor the
// parent chain leads to them then. So each copy the first copy's family
// forks, at any depth, notes itself at its fork in a table shared by the
// family (MAP_SHARED, made by the program before the first copy is forked,
// so that no program a copy went on to shares it). An entry is a process
// and its start, so a number used again by another process is never taken
// for it; the stop checks both, and the binary, before it kills, so what a
// copy writes into the table reaches no other process than a copy of the
// program would. A copy's fork takes a free entry first (an entry whose
// process is gone is free): with none free, the fork fails as a fork over
// the process limit does (EAGAIN), so no copy runs unnoted and the table
// never grows. The copy fills the entry itself, at once in its fork; its
// parent fills it too as the fork returns, in case it ends before the copy
// has run.

enum {
    PYTHON_FAMILY_SIZE = 1024,  // entries of a family's table (8 KiB)
    PYTHON_FAMILY_PID_BITS = 22,  // a process number is below 2^22 (the kernel's bound)
};
// Marks the entry the forking copy took for the copy it is about to fork:
// the forking copy's own process and start until it is filled.
static const uint64_t familyTaken = uint64_t(1) << 63;
static const uint64_t familyStartMask = (uint64_t(1) << (63 - PYTHON_FAMILY_PID_BITS)) - 1;

static uint64_t PythonFamilyEntry(pid_t pid, unsigned long long start)
{
    return (static_cast<uint64_t>(start) & familyStartMask) << PYTHON_FAMILY_PID_BITS | static_cast<uint64_t>(pid);
}

static pid_t PythonFamilyPid(uint64_t entry)
{
    return static_cast<pid_t>(entry & ((uint64_t(1) << PYTHON_FAMILY_PID_BITS) - 1));
}

// The entry of a process that runs (0: none, or it has ended).
static uint64_t PythonFamilyEntryOf(pid_t pid)
{
    pid_t parent = 0, group = 0;
    unsigned long long start = 0;
    if (pid <= 0 || pid >= (pid_t(1) << PYTHON_FAMILY_PID_BITS) || !PythonReadProcess(pid, &parent, &group, &start))
        return 0;
    return PythonFamilyEntry(pid, start);
}

// Whether the process an entry names still runs.
static bool PythonFamilyEntryRuns(uint64_t entry)
{
    return entry && PythonFamilyEntryOf(PythonFamilyPid(entry)) == (entry & ~familyTaken);
}

// In a copy: its family's table (null in the program).
static uint64_t *copyFamily = nullptr;
// On the thread that forks: the table the copy takes on, and its entry
// there (-1: none); the copy fills them in at once (PythonForkedChild).
static thread_local uint64_t *forkFamily = nullptr;
static thread_local int forkEntry = -1;

static void PythonForkedChild()
{
    // The interpreter deletes the states of the threads a copy lacks, the ticker's among them.
    tickerState = nullptr;
    PythonForgetLockWaits();
    if (!forkFamily) return;
    copyFamily = forkFamily;
    if (forkEntry >= 0) {
        const uint64_t own = PythonFamilyEntryOf(getpid());
        // A copy that cannot tell its start could not be told from another: it ends.
        if (!own) _exit(127);
        __atomic_store_n(&copyFamily[forkEntry], own, __ATOMIC_SEQ_CST);
    }
    forkFamily = nullptr;
    forkEntry = -1;
}

// Takes a free entry of the copy's family table for a fork; -1 if none.
static int PythonFamilyTake()
{
    const uint64_t taken = PythonFamilyEntryOf(getpid()) | familyTaken;
    if (taken == familyTaken) return -1;
    for (int index = 0; index < PYTHON_FAMILY_SIZE; index++) {
        uint64_t entry = __atomic_load_n(&copyFamily[index], __ATOMIC_SEQ_CST);
        if (entry && PythonFamilyEntryRuns(entry)) continue;
        if (__atomic_compare_exchange_n(&copyFamily[index], &entry, taken, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return index;
    }
    return -1;
}

static uint64_t *PythonFamilyCreate()
{
    void *table =
        mmap(nullptr, PYTHON_FAMILY_SIZE * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return table == MAP_FAILED ? nullptr : static_cast<uint64_t *>(table);
}

static void PythonForgetForkedCopy(const PYTHON_FORKED_COPY &copy)
{
    close(copy.descriptor);
    if (copy.family) munmap(copy.family, PYTHON_FAMILY_SIZE * sizeof(uint64_t));
}

// Bound of the rounds of PythonKillCopies: each finds the copies forked
// since the last, and a copy killed cannot fork again.
enum { PYTHON_COPY_ROUNDS = 64 };

// Kills (SIGKILL) the copies of the program that a copy a script forked
// made in turn, its own included: every process its family's table notes
// (wherever its parent and group went) and, while the copy is not yet
// reaped, every process of its group (the copy's number, which its copies
// share), with every descendant of those (a copy that went to a session of
// its own, as pty.fork's do), that still runs the program's binary. Once
// the script has reaped the copy, its number may name another process, and
// the group of that number another's group: nothing is signalled in its
// name, and only the table, whose entries are processes with their starts,
// leads to its copies. Round after round, until one finds no copy not yet
// killed; each is reached through a pidfd taken before its start and binary
// are checked again, so a number used again by another process is never
// signalled.
static void PythonKillCopies(const PYTHON_FORKED_COPY &copy)
{
    // A process found: its start (as the table keeps it), and whether the
    // copy's group led to it, which holds only while the copy is unreaped.
    struct Found {
        pid_t pid;
        uint64_t start;
        bool throughGroup;
    };
    struct Live {
        pid_t pid, parent;
        uint64_t start;
    };
    const uint64_t *family = copy.family;
    std::vector<pid_t> killed;
    for (int round = 0; round < PYTHON_COPY_ROUNDS; round++) {
        const bool groupIsCopys = PythonChildUnreaped(copy.descriptor);
        std::vector<Live> processes;  // every live process
        std::vector<Found> found;
        auto isFound = [&found](pid_t pid) {
            return std::any_of(found.begin(), found.end(), [pid](const Found &one) { return one.pid == pid; });
        };
        try {
            for (int index = 0; family && index < PYTHON_FAMILY_SIZE; index++) {
                const uint64_t entry = __atomic_load_n(&family[index], __ATOMIC_SEQ_CST) & ~familyTaken;
                const pid_t pid = PythonFamilyPid(entry);
                if (!entry || pid == getpid() || isFound(pid) || !PythonFamilyEntryRuns(entry)) continue;
                found.push_back({pid, entry >> PYTHON_FAMILY_PID_BITS, false});
            }
        } catch (const std::bad_alloc &) {
        }
        DIR *folder = PythonOpenProcFolder();
        if (!folder) return;
        try {
            while (struct dirent *entry = readdir(folder)) {
                char *end = nullptr;
                const long number = strtol(entry->d_name, &end, 10);
                pid_t parent = 0, processGroup = 0;
                unsigned long long started = 0;
                if (number <= 0 || *end ||
                    !PythonReadProcess(static_cast<pid_t>(number), &parent, &processGroup, &started))
                    continue;
                const pid_t pid = static_cast<pid_t>(number);
                const uint64_t start = static_cast<uint64_t>(started) & familyStartMask;
                processes.push_back({pid, parent, start});
                if (groupIsCopys && processGroup == copy.pid && !isFound(pid)) found.push_back({pid, start, true});
            }
            // Descendants, wherever their group is: a process is a child of
            // the one found only if it did not start before it (an earlier
            // holder of that number may have been its parent).
            for (size_t next = 0; next < found.size(); next++)
                for (const Live &process : processes)
                    if (process.parent == found[next].pid && process.start >= found[next].start &&
                        !isFound(process.pid))
                        found.push_back({process.pid, process.start, found[next].throughGroup});
        } catch (const std::bad_alloc &) {
        }
        closedir(folder);
        // Each held, and found again to be what was found.
        std::vector<std::pair<const Found *, int>> held;
        for (const Found &one : found) {
            if (std::find(killed.begin(), killed.end(), one.pid) != killed.end()) continue;
            const int descriptor = PythonProcessDescriptor(one.pid);
            if (descriptor < 0) continue;
            pid_t parent = 0, processGroup = 0;
            unsigned long long started = 0;
            if (!PythonReadProcess(one.pid, &parent, &processGroup, &started) ||
                (static_cast<uint64_t>(started) & familyStartMask) != one.start || !PythonProcessRunsProgram(one.pid)) {
                close(descriptor);
                continue;
            }
            try {
                held.emplace_back(&one, descriptor);
            } catch (const std::bad_alloc &) {
                close(descriptor);
            }
        }
        // The copy unreaped now was unreaped as its group was read: what
        // the group led to was its own.
        const bool stillCopys = groupIsCopys && PythonChildUnreaped(copy.descriptor);
        bool more = false;
        for (const auto &[one, descriptor] : held) {
            if ((!one->throughGroup || stillCopys) &&
                syscall(SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, 0) == 0) {
                more = true;
                try {
                    killed.push_back(one->pid);
                } catch (const std::bad_alloc &) {
                }
            }
            close(descriptor);
        }
        if (!more) return;
    }
    TraceFatal(NULL, TRACE_MODULE, __LINE__, "Copies of a stopped script's copy still fork");
}

// The stop of a script reaches the copies that run it, and their own
// copies, as an interrupt in a terminal reaches a forked Python and its
// forks: they are killed (under the interpreter lock; the script's own
// copies are reaped with the engine's release, their copies by whoever
// they were left to). Once for a stop, and once more as its release ends
// them.
static void PythonStopForkedCopies(PYTHON_SCRIPT_THREADS *threads, bool again)
{
    if (threads->forkedStopped && !again) return;
    threads->forkedStopped = true;
    for (const PYTHON_FORKED_COPY &copy : threads->forked) {
        // Its copies first, found while it still runs (and is their parent).
        PythonKillCopies(copy);
        if (PythonForkedCopyRunsScript(copy) &&
            syscall(SYS_pidfd_send_signal, copy.descriptor, SIGKILL, nullptr, 0) != 0)
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "A forked copy of a stopped script was not killed");
    }
}

// Part of an engine's release, once its threads have ended. A stopped
// script's copies are killed, with theirs, and reaped (waited for
// PYTHON_CHILD_END_MILLISECONDS at most). Those of a script that ended are
// its own, as a forked Python's children are: the program reaps none of
// them, and a later script may wait for them (os.waitpid,
// multiprocessing's is_alive and join).
static void PythonEndForkedCopies(PYTHON_SCRIPT_THREADS *threads, bool stopped)
{
    // A stop of the run, before its release began, killed them already.
    stopped = stopped || threads->forkedStopped;
    if (stopped) PythonStopForkedCopies(threads, true);
    for (const PYTHON_FORKED_COPY &copy : threads->forked) {
        // One the stop killed may be ending still, its binary no longer to be read.
        if (stopped && !PythonForkedCopyGone(copy.descriptor) && PythonProcessProgram(copy.pid) != 0) {
            bool gone = false;
            Py_BEGIN_ALLOW_THREADS
            const struct timespec pause = {0, 1000000L};
            for (int waited = 0; !gone && waited < PYTHON_CHILD_END_MILLISECONDS; waited++) {
                nanosleep(&pause, nullptr);
                gone = PythonForkedCopyGone(copy.descriptor);
            }
            Py_END_ALLOW_THREADS
            if (!gone) TraceFatal(NULL, TRACE_MODULE, __LINE__, "A forked copy of a stopped script has not ended");
        } else if (stopped && !PythonForkedCopyGone(copy.descriptor)) {
            // Gone on to another program: reaped once it ends.
            try {
                forkedLeftRunning.push_back(copy.descriptor);
                if (copy.family) munmap(copy.family, PYTHON_FAMILY_SIZE * sizeof(uint64_t));
                continue;
            } catch (const std::bad_alloc &) {
            }
        }
        PythonForgetForkedCopy(copy);
    }
    threads->forked.clear();
    PythonReapForkedLeftRunning();
}

// os.fork and os.forkpty: the copy notes the thread it goes on in; the
// program notes the copy with the run that forked it, whose stop ends it.
// A copy of the program leads a process group of its own, set before its
// script goes on, which the copies it forks in turn share wherever their
// parents go (PythonKillCopies). A copy forkpty made leads a session of its
// own already; one that asks for a session of its own (os.setsid) leaves
// the group for it (see ScriptProcessGuard), and leads a group of the same
// number.
static PyObject *PythonGuardedFork(PyObject *self, PyObject *args)
{
    const long index = PyLong_AsLong(self);
    const bool fromProgram = !PythonInForkedCopy();
    PythonReapForkedLeftRunning();
    // The family's table: made for a copy of the program, an entry taken in it for a copy's copy.
    uint64_t *family = fromProgram ? PythonFamilyCreate() : nullptr;
    const int entry = !fromProgram && copyFamily ? PythonFamilyTake() : -1;
    if (fromProgram ? !family : copyFamily && entry < 0) {
        errno = EAGAIN;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    uint64_t *const outerFamily = forkFamily;
    const int outerEntry = forkEntry;
    forkFamily = fromProgram ? family : copyFamily;
    forkEntry = entry;
    // The copy's allocations ask for the memory bound, which is worked out
    // once on first use: worked out here, it is not half made by another
    // thread (the memory watch, a mapping) at the fork, which would leave
    // the copy waiting for it for ever.
    uint64 bound = 0;
    ResultsQueryMemoryBound(&bound);
    const unsigned long outerForking = forkingThread;
    forkingThread = PyThread_get_thread_ident();
    PyObject *result = PyObject_Call(forkOriginals[index], args, nullptr);
    forkingThread = outerForking;
    forkFamily = outerFamily;
    forkEntry = outerEntry;
    PyObject *pidObject = result && PyTuple_Check(result) && PyTuple_GET_SIZE(result) > 0 ? PyTuple_GET_ITEM(result, 0)
                                                                                        : result;
    const long pid = pidObject && PyLong_Check(pidObject) ? PyLong_AsLong(pidObject) : -1;
    if (entry >= 0 && pid != 0) {
        // The copy's entry, as the copy fills it; freed if no copy was forked.
        uint64_t taken = __atomic_load_n(&copyFamily[entry], __ATOMIC_SEQ_CST);
        const uint64_t filled = pid > 0 ? PythonFamilyEntryOf(static_cast<pid_t>(pid)) : 0;
        if ((taken & familyTaken) && (pid < 0 || filled))
            __atomic_compare_exchange_n(&copyFamily[entry], &taken, filled, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
    if (pid == 0) {
        forkedThread = PyThread_get_thread_ident();
        if (fromProgram && index == 0) setpgid(0, 0);
    } else if (pid > 0) {
        PYTHON_SCRIPT_THREADS *threads = PythonThreadsOfCaller();
        const int descriptor = threads ? PythonProcessDescriptor(static_cast<pid_t>(pid)) : -1;
        if (descriptor >= 0) {
            try {
                threads->forked.push_back({descriptor, static_cast<pid_t>(pid), family});
                family = nullptr;
            } catch (const std::bad_alloc &) {
                close(descriptor);
            }
        }
        // A stop asked for before this fork (it reaches the script only at
        // its next bytecode) found no copy to end: it ends this one now.
        HSCRIPTENGINE engine = threads ? threads->engine : nullptr;
        if (engine && PythonStopAsked(engine)) PythonStopForkedCopies(threads, true);
    }
    // The copy keeps its family's table.
    if (family && pid != 0) munmap(family, PYTHON_FAMILY_SIZE * sizeof(uint64_t));
    return result;
}

static PyMethodDef guardedForkDefs[2] = {
    {"fork", PythonGuardedFork, METH_VARARGS, "Forks a copy that ends where its script ends."},
    {"forkpty", PythonGuardedFork, METH_VARARGS, "Forks a copy on a new terminal that ends where its script ends."},
};

// Puts PythonGuardedFork in place of os.fork and os.forkpty (and posix's).
static RC PythonGuardForks()
{
    static std::once_flag childHandler;
    std::call_once(childHandler, [] { pthread_atfork(nullptr, nullptr, PythonForkedChild); });
    bool failed = false;
    PyObject *posix = PyImport_ImportModule("posix");
    PyObject *os = PyImport_ImportModule("os");
    for (int index = 0; index < 2 && !failed; index++) {
        forkOriginals[index] = posix ? PyObject_GetAttrString(posix, forkNames[index]) : nullptr;
        // A function this Python lacks is none a script can call.
        if (!forkOriginals[index]) {
            PyErr_Clear();
            continue;
        }
        PyObject *number = PyLong_FromLong(index);
        PyObject *function = number ? PyCFunction_New(&guardedForkDefs[index], number) : nullptr;
        failed = !os || !function || PyObject_SetAttrString(posix, forkNames[index], function) != 0 ||
                 PyObject_SetAttrString(os, forkNames[index], function) != 0;
        Py_XDECREF(function);
        Py_XDECREF(number);
    }
    failed = failed || !posix;
    Py_XDECREF(os);
    Py_XDECREF(posix);
    if (failed) {
        PyErr_Clear();
        REPORT_RC(RC_SET_PYTHON_VARIABLE);
        return RC_SET_PYTHON_VARIABLE;
    }
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- memory
//
// The program's own interpreter counts what it takes from the system after
// its start among the scripts' memory (ScriptMemoryCount): the blocks of its
// raw domain, which hold the objects larger than the small-object
// allocator's, and that allocator's arenas, which hold the others. A count
// per arena and per large block costs a script that makes many small
// objects next to nothing. The raw domain is the C library's malloc
// (PYMEM_ALLOCATOR_PYMALLOC): a block is counted and given back with its
// usable size, which the address sanitizer's malloc answers too. A block
// made before the count began and freed after it makes the count a little
// low: the start-up's are few.
// Past the bound the script's own code is refused and Python raises
// MemoryError: on a run's thread while it runs the script's code, and on
// the threads the script started. The engine's own work (the interpreter's
// start, a run's setup, the report of an error) is never refused.
static PyMemAllocatorEx rawAllocatorOriginal;
static PyObjectArenaAllocator arenaAllocatorOriginal;
static bool memoryHooksInstalled = false;
static std::atomic<bool> memoryCounted{false};

static bool PythonMemoryMayTake(size_t bytes)
{
    return memoryBoundedDepth == 0 || memorySparedDepth > 0 || ScriptMemoryFits(bytes);
}

static void PythonMemoryCount(int64 bytes)
{
    if (memoryCounted.load(std::memory_order_relaxed)) ScriptMemoryCount(bytes);
}

static void *PythonRawMalloc(void *, size_t size)
{
    if (!PythonMemoryMayTake(size)) return nullptr;
    void *block = rawAllocatorOriginal.malloc(rawAllocatorOriginal.ctx, size);
    if (block) PythonMemoryCount(static_cast<int64>(ScriptBlockSize(block)));
    return block;
}

static void *PythonRawCalloc(void *, size_t count, size_t size)
{
    size_t bytes = 0;
    if (!__builtin_mul_overflow(count, size, &bytes) && !PythonMemoryMayTake(bytes)) return nullptr;
    void *block = rawAllocatorOriginal.calloc(rawAllocatorOriginal.ctx, count, size);
    if (block) PythonMemoryCount(static_cast<int64>(ScriptBlockSize(block)));
    return block;
}

static void *PythonRawRealloc(void *, void *block, size_t size)
{
    const size_t before = ScriptBlockSize(block);
    if (size > before && !PythonMemoryMayTake(size - before)) return nullptr;
    void *moved = rawAllocatorOriginal.realloc(rawAllocatorOriginal.ctx, block, size);
    if (moved) PythonMemoryCount(static_cast<int64>(ScriptBlockSize(moved)) - static_cast<int64>(before));
    return moved;
}

static void PythonRawFree(void *, void *block)
{
    if (block) PythonMemoryCount(-static_cast<int64>(ScriptBlockSize(block)));
    rawAllocatorOriginal.free(rawAllocatorOriginal.ctx, block);
}

static void *PythonArenaAlloc(void *, size_t size)
{
    if (!PythonMemoryMayTake(size)) return nullptr;
    void *arena = arenaAllocatorOriginal.alloc(arenaAllocatorOriginal.ctx, size);
    if (arena) PythonMemoryCount(static_cast<int64>(size));
    return arena;
}

static void PythonArenaFree(void *, void *arena, size_t size)
{
    arenaAllocatorOriginal.free(arenaAllocatorOriginal.ctx, arena, size);
    if (arena) PythonMemoryCount(-static_cast<int64>(size));
}

// After the pre-initialisation, before the interpreter starts (once a
// process: the hooks outlive a finalised interpreter).
static void PythonInstallMemoryHooks()
{
    if (memoryHooksInstalled) return;
    memoryHooksInstalled = true;
    PyMem_GetAllocator(PYMEM_DOMAIN_RAW, &rawAllocatorOriginal);
    PyMemAllocatorEx raw = {nullptr, PythonRawMalloc, PythonRawCalloc, PythonRawRealloc, PythonRawFree};
    PyMem_SetAllocator(PYMEM_DOMAIN_RAW, &raw);
    PyObject_GetArenaAllocator(&arenaAllocatorOriginal);
    PyObjectArenaAllocator arenas = {nullptr, PythonArenaAlloc, PythonArenaFree};
    PyObject_SetArenaAllocator(&arenas);
}

// ---------------------------------------------------------------- environment

static PyObject *PythonNothing(PyObject *, PyObject *) { Py_RETURN_NONE; }

static PyMethodDef nothingDef = {"_shutdown", PythonNothing, METH_NOARGS, "Waits for no thread."};

// threading._shutdown, which the interpreter's end calls, joins every
// thread not marked daemon: it waits for no thread now.
static void PythonSkipThreadJoins()
{
    PyObject *name = PyUnicode_FromString("threading");
    PyObject *threading = name ? PyImport_GetModule(name) : nullptr;
    PyObject *nothing = threading ? PyCFunction_New(&nothingDef, nullptr) : nullptr;
    if (threading && (!nothing || PyObject_SetAttrString(threading, "_shutdown", nothing) != 0))
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "The end of the interpreter waits for the threads of scripts");
    Py_XDECREF(nothing);
    Py_XDECREF(threading);
    Py_XDECREF(name);
    PyErr_Clear();
}

RC PythonModuleCreate(HSCRIPTENGINE_MODULE module)
{
    if (module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) {
        if (Py_IsInitialized()) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "The Python interpreter runs already");
            REPORT_RC(RC_INVALID_CONTEXT);
            return RC_INVALID_CONTEXT;
        }
        // Before the interpreter starts, so that Python names no handler of
        // its own for the signal and refuses it to scripts.
        PythonInstallWakeSignal();
        struct sigaction interruptBefore = {};
        sigaction(SIGINT, nullptr, &interruptBefore);
        PyConfig config;
        // Isolated: the PYTHON* environment variables and the user's site folder play no part.
        PyConfig_InitIsolatedConfig(&config);
        config.install_signal_handlers = 0;
        PyPreConfig preconfig;
        PyPreConfig_InitIsolatedConfig(&preconfig);
        preconfig.allocator = PYMEM_ALLOCATOR_PYMALLOC;  // the raw domain is malloc: see PythonRawFree
        PyStatus status = Py_PreInitialize(&preconfig);
        if (!PyStatus_Exception(status)) {
            PythonInstallMemoryHooks();
            status = PyConfig_SetBytesString(&config, &config.program_name, "OstravelIt");
        }
        if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        if (PyStatus_Exception(status)) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error initialising Python: '%s'",
                       status.err_msg ? status.err_msg : "");
            PythonRemoveWakeSignal();
            REPORT_RC(RC_INVALID_CONTEXT);
            return RC_INVALID_CONTEXT;
        }
        PythonKeepInterruptDisposition(interruptBefore);
    } else if (!Py_IsInitialized() || !PyGILState_Check()) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Python script engine module not initialized");
        REPORT_RC(RC_INVALID_CONTEXT);
        return RC_INVALID_CONTEXT;
    }
    // The calling thread holds the interpreter lock from here on.
    if (module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN && EnvSetProgramProcess() != RC_SUCCESS)
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "A forked copy of the program could not be told from it");
    module->mainThreadState = PyThreadState_Get();
    mainThreadIdent = PyThread_get_thread_ident();
    mainThread = pthread_self();
    interpreter = PyThreadState_GetInterpreter(module->mainThreadState);
    SCRIPT_THREAD_DATA &data = threadData;
    data.state = module->mainThreadState;
    data.ownsState = false;
    data.generation = ++interpreterGeneration;

    RC rc = RC_SUCCESS;
    // A Python that imported the engine keeps its __main__, the importing
    // script's namespace, as it was: the binding goes into a module of the
    // engine's own, whose names the engines' scripts get.
    PyObject *main = module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN ? Py_XNewRef(PyImport_AddModule("__main__"))
                                                                   : PyModule_New("korvanith_scripts");
    if (!main) rc = RC_ADD_PYTHON_MODULE;
    if (rc == RC_SUCCESS) {
        module->mainModule = main;
        rc = PythonBindingCreateModule(main);
    }
    if (rc == RC_SUCCESS && PythonCreateKorvanithModule(module) != RC_SUCCESS)
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error creating the module 'korvanith'");
    if (rc == RC_SUCCESS) {
        stopException = PyErr_NewException("korvanith.ScriptStopped", PyExc_BaseException, nullptr);
        if (!stopException) rc = RC_CREATE_PYTHON_OBJECT;
    }
    if (rc == RC_SUCCESS) {
        stdoutModule = PyModule_Create(&stdoutModuleDef);
        stderrModule = PyModule_Create(&stderrModuleDef);
        excepthook = PyCFunction_New(&excepthookDef, nullptr);
        if (!stdoutModule || !stderrModule || !excepthook) rc = RC_CREATE_PYTHON_OBJECT;
        // A Python that loaded the engine keeps its own output, hook and arguments.
        else if (module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) rc = PythonInstallOutput();
    }
    // A Python that loaded the engine decides itself how its process ends.
    if (rc == RC_SUCCESS && module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) rc = PythonRefuseProcessExit();
    if (rc == RC_SUCCESS && module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) rc = PythonTrackScriptThreads();
    if (rc == RC_SUCCESS && module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) rc = PythonCapRecursionLimit();
    if (rc == RC_SUCCESS) PythonFindImportCode();
    if (rc == RC_SUCCESS) PythonFindHandlerEntry();
    if (rc == RC_SUCCESS && module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) PythonHandleWakeInSignalChecks();
    if (rc == RC_SUCCESS && module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) rc = ScriptProcessGuard(PythonWakeSignalNumber());
    if (rc == RC_SUCCESS && module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) rc = PythonGuardChildProcesses();
    if (rc == RC_SUCCESS && module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) rc = PythonGuardForks();
    if (rc == RC_SUCCESS && module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) rc = PythonGuardSleep();
    if (rc == RC_SUCCESS && module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) rc = PythonGuardWaits();
    if (rc == RC_SUCCESS && module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) rc = PythonGuardDescriptors();
    if (rc == RC_SUCCESS) {
        pendingWorkCode = Py_CompileString("pass\n", "<pending>", Py_file_input);
        if (!pendingWorkCode) rc = RC_CREATE_PYTHON_OBJECT;
    }
    if (rc != RC_SUCCESS) {
        PyErr_Clear();
        REPORT_RC(rc);
    } else {
        interpreterAlive = true;
    }
    // What the interpreter took to start is the program's, not a script's.
    if (module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) memoryCounted.store(true, std::memory_order_relaxed);
    // Leave no thread inside the interpreter (a running host keeps its lock).
    if (module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) PyEval_SaveThread();
    return rc;
}

void PythonModuleDestroy(HSCRIPTENGINE_MODULE module)
{
    if (!interpreterAlive) return;
    {
        // A host that runs Python lets go of its lock while an ending thread
        // may need it to delete its state.
        PyThreadState *host = PyGILState_Check() ? PyEval_SaveThread() : nullptr;
        {
            std::lock_guard<std::mutex> guard(threadRecordsMutex);
            interpreterAlive = false;
        }
        if (host) PyEval_RestoreThread(host);
    }
    ScriptTickerQuit();
    PythonDeleteTickerState();
    PythonRemoveWakeSignal();
    if (module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) PyEval_RestoreThread(module->mainThreadState);
    Py_CLEAR(module->korvanithModule);
    Py_XDECREF(byteViewType);
    byteViewType = nullptr;
    Py_CLEAR(stopException);
    Py_CLEAR(module->mainModule);
    Py_CLEAR(stdoutModule);
    Py_CLEAR(stderrModule);
    Py_CLEAR(excepthook);
    Py_CLEAR(pendingWorkCode);
    Py_CLEAR(threadingGlobals);
    Py_CLEAR(threadRunCode);
    Py_CLEAR(importGlobals[0]);
    Py_CLEAR(importGlobals[1]);
    Py_CLEAR(startThreadOriginal);
    Py_CLEAR(setRecursionLimitOriginal);
    Py_CLEAR(threadExceptHookOriginal);
    ScriptProcessUnguard();
    Py_CLEAR(popenExitOriginal);
    Py_CLEAR(popenInitOriginal);
    Py_CLEAR(forkExecOriginal);
    for (PyObject *&original : forkOriginals) Py_CLEAR(original);
    PythonWaitsClear();
    PythonDescriptorsClear();
    // The interpreter's end would wait for every thread not marked daemon:
    // a script's thread still running has been stopped and left behind in
    // a native call that does not return, and is not waited for.
    if (module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) PythonSkipThreadJoins();
    // Nor does it wait for a script's thread that still runs (left behind in
    // a native call, or waiting in code a stop spares): the thread may hold
    // a lock that the end waits for (logging's, in its exit handler). The
    // interpreter is then left as it is, its lock kept by this thread, so
    // that the thread runs no more Python, and the process ends without it.
    if (module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN && scriptThreadsAlive > 0)
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "'%d' threads of scripts still run: Python is not finalised",
                   scriptThreadsAlive);
    else if (module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) {
        PythonKeepWakeSignalPastTheEnd();
        memoryCounted.store(false, std::memory_order_relaxed);
        if (Py_FinalizeEx() != 0) TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error finalising Python");
        PythonPutWakeBack();
    }
    threadData.state = nullptr;
    interpreter = nullptr;
}

// ---------------------------------------------------------------- the engines' lock

// One thread at a time runs engines: its outermost engine entry takes this
// lock, nested entries count its depth (PythonEngineLock). A run asked to
// stop that is still in its script's code SCRIPT_ENGINE_LEFT_BEHIND_MILLISECONDS
// later waits in native code that no stop ends: an engine that waits for the
// lock then leaves that run behind and takes the lock. Should the run's wait
// ever end, its thread finds its hold gone (PythonHoldLeftBehind): it takes
// nothing more, puts nothing back in the process, gives up no lock it does
// not hold, and its run answers the stop. The interpreter lock is no part of
// this: a thread in a native call has given it up, and a left-behind thread
// that comes back takes it in turn like any thread of a script.
//
// Window scripts (engines with a periodic callback, on the interpreter's
// main thread) are never left behind: that thread waiting in native code is
// the program waiting.
static struct {
    std::mutex guard;
    std::condition_variable released;
    std::atomic<uint64> hold{0};  // the hold in force (0: free); changed under the guard
    uint64 holds = 0;             // holds given so far: each has its own number
    HSCRIPTENGINE holder = nullptr;  // the engine whose entry took the hold in force
    bool holderWatched = false;      // it has a periodic callback
    // The holder's thread runs its script's own code while this is above 0.
    const std::atomic<int> *holderInScript = nullptr;
    int waiting = 0;
    int leftBehind = 0;  // holds left behind whose threads have not come back
} engineLock;

static thread_local uint64 lockHold = 0;  // the calling thread's hold (0: none)
static thread_local int lockHoldDepth = 0;
static thread_local std::atomic<int> inScriptCode{0};

// Marks the script's own code on the calling thread, where a stopped run
// that does not end may be left behind.
struct PythonScriptCode {
    PythonScriptCode() { inScriptCode.fetch_add(1); }
    ~PythonScriptCode() { inScriptCode.fetch_sub(1); }
};

enum PYTHON_LOCK_TAKING {
    PYTHON_LOCK_TAKEN,
    PYTHON_LOCK_TIMED_OUT,
    PYTHON_LOCK_STOPPED,      // the caller's cancel state asked for a stop meanwhile
    PYTHON_LOCK_LEFT_BEHIND,  // the calling thread's hold was left behind
    PYTHON_LOCK_REFUSED,      // a stuck run holds it, and SCRIPT_ENGINE_LEFT_BEHIND_MOST are left behind already
};

enum { PYTHON_LOCK_RECHECK_MILLISECONDS = 20 };

// Whether the calling thread held the lock and was left behind.
static bool PythonHoldLeftBehind()
{
    return lockHold && lockHold != engineLock.hold.load();
}

// Under the guard: whether the holder is a run stopped long enough ago that
// still waits in its script's code.
static bool PythonLockHolderStuck(int64 now)
{
    HSCRIPTENGINE holder = engineLock.holder;
    if (!holder || engineLock.holderWatched || !engineLock.holderInScript || engineLock.holderInScript->load() == 0)
        return false;
    const int64 asked = holder->stopAskedNs.load();
    return asked && now - asked >= SCRIPT_ENGINE_LEFT_BEHIND_MILLISECONDS * 1000000LL;
}

// Takes the lock for engine, waiting milliseconds at most (negative: as long
// as it takes); a stuck holder is left behind on the way.
static PYTHON_LOCK_TAKING PythonTakeEngineLock(HSCRIPTENGINE engine, int64 milliseconds, bool stopsWait)
{
    std::unique_lock<std::mutex> guard(engineLock.guard);
    if (lockHold) {
        if (lockHold != engineLock.hold.load()) return PYTHON_LOCK_LEFT_BEHIND;
        lockHoldDepth++;
        return PYTHON_LOCK_TAKEN;
    }
    const int64 deadline = milliseconds < 0 ? 0 : ScriptEngineMonotonicNs() + milliseconds * 1000000LL;
    for (;;) {
        const int64 now = ScriptEngineMonotonicNs();
        if (!engineLock.hold.load()) break;
        if (PythonLockHolderStuck(now)) {
            if (engineLock.leftBehind >= SCRIPT_ENGINE_LEFT_BEHIND_MOST) return PYTHON_LOCK_REFUSED;
            engineLock.leftBehind++;
            TraceFatal(NULL, TRACE_MODULE, __LINE__,
                       "A stopped Python run still waits in native code: it is left behind ('%d' so far)",
                       engineLock.leftBehind);
            engineLock.hold.store(0);
            engineLock.holder = nullptr;
            engineLock.holderInScript = nullptr;
            break;
        }
        if (stopsWait && ScriptEngineStopFlagged(engine)) return PYTHON_LOCK_STOPPED;
        if (deadline && now >= deadline) return PYTHON_LOCK_TIMED_OUT;
        int64 pause = PYTHON_LOCK_RECHECK_MILLISECONDS * 1000000LL;
        if (deadline) pause = std::min(pause, deadline - now);
        engineLock.waiting++;
        engineLock.released.wait_for(guard, std::chrono::nanoseconds(pause));
        engineLock.waiting--;
    }
    engineLock.hold.store(++engineLock.holds);
    engineLock.holder = engine;
    engineLock.holderWatched = engine->periodicCallback != nullptr;
    engineLock.holderInScript = &inScriptCode;
    lockHold = engineLock.hold.load();
    lockHoldDepth = 1;
    return PYTHON_LOCK_TAKEN;
}

// Gives up one depth of the calling thread's hold; the outermost gives up
// the lock, or, left behind, only counts that its thread came back.
static void PythonGiveEngineLock()
{
    if (lockHoldDepth <= 0 || --lockHoldDepth > 0) return;
    std::lock_guard<std::mutex> guard(engineLock.guard);
    if (lockHold == engineLock.hold.load()) {
        engineLock.hold.store(0);
        engineLock.holder = nullptr;
        engineLock.holderInScript = nullptr;
        if (engineLock.waiting) engineLock.released.notify_all();
    } else {
        engineLock.leftBehind--;
    }
    lockHold = 0;
}

// The words past the bound of runs left behind.
static RC PythonRefuseForLeftBehind(HSCRIPTENGINE engine)
{
    ScriptEngineLogError(engine,
                         "The Python script was not run: a stopped Python script still waits in native code and "
                         "holds Python, and %d stopped scripts are left waiting already, the most the program "
                         "leaves. Save your work and restart the program to run Python scripts again.",
                         static_cast<int>(SCRIPT_ENGINE_LEFT_BEHIND_MOST));
    REPORT_RC(RC_INVALID_CONTEXT);
    return RC_INVALID_CONTEXT;
}

// An answer other than PYTHON_LOCK_TAKEN as a code.
static RC PythonEngineLockFailure(HSCRIPTENGINE engine, PYTHON_LOCK_TAKING taking)
{
    if (taking == PYTHON_LOCK_REFUSED) return PythonRefuseForLeftBehind(engine);
    if (taking == PYTHON_LOCK_STOPPED) return ScriptEngineReportStopped(engine);
    REPORT_RC(RC_CANCELED);
    return RC_CANCELED;
}

// ---------------------------------------------------------------- engines

// The engine whose outermost entry holds the module's lock (null: none),
// set and cleared under the interpreter lock while that engine lives: a
// thread that holds the interpreter lock may stop it (PythonStopLockHolder).
static HSCRIPTENGINE moduleLockHolder = nullptr;

// Under the interpreter lock: a new holder, which the memory watch follows.
static void PythonSetLockHolder(HSCRIPTENGINE holder)
{
    if (holder == moduleLockHolder) return;
    moduleLockHolder = holder;
    ScriptMemoryWatchPython(holder && !holder->resultsHoldMemory);
}

static void PythonStopEngine(HSCRIPTENGINE engine);

// A watched engine stopped while it waits for the module's lock: the run
// that holds the lock, a mapping's script that waits or loops, is asked to
// stop as well, with its threads. Otherwise the stop would only give up the
// wait, and every later Python script would wait for the same holder. The
// holder's log says that its script stopped; its mapping goes on as after
// any stopped script.
static void PythonStopLockHolder(HSCRIPTENGINE waiting)
{
    if (PythonEnter(nullptr) != RC_SUCCESS) return;
    HSCRIPTENGINE holder = moduleLockHolder;
    if (holder && holder != waiting) PythonStopEngine(holder);
    if (PythonLeave() != RC_SUCCESS) TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error unlocking");
}

// Takes the module's lock for an engine with a periodic callback, which
// another thread's script may hold for as long as it runs: the callback
// comes while it waits, and a stop request or the caller's stop state ends
// the wait with RC_CANCELED, the lock not taken.
static RC PythonEngineTakeModuleLock(HSCRIPTENGINE engine)
{
    for (;;) {
        const PYTHON_LOCK_TAKING taking = PythonTakeEngineLock(engine, PYTHON_LOCK_RECHECK_MILLISECONDS, false);
        if (taking == PYTHON_LOCK_TAKEN) break;
        if (taking != PYTHON_LOCK_TIMED_OUT) return PythonEngineLockFailure(engine, taking);
        if (!engine->stopRequested.load() && !ScriptEngineStopFlagged(engine)) ScriptEngineCallPeriodic(engine);
        if (engine->stopRequested.load() || ScriptEngineStopFlagged(engine)) {
            PythonStopLockHolder(engine);
            return ScriptEngineReportStopped(engine);
        }
    }
    engine->holdsModuleLock = true;
    return RC_SUCCESS;
}

// Entries for a run or call wait for the lock only while the caller's
// cancel state does not ask for a stop; the release waits in any case.
static RC PythonEngineLockFor(HSCRIPTENGINE engine, bool releasing)
{
    RC rc = RC_SUCCESS;
    bool first = engine->lockDepth == 0;
    bool takesLock = first && !engine->holdsModuleLock;
    const bool outermost = takesLock && !lockHold;
    if (takesLock) {
        const PYTHON_LOCK_TAKING taking = PythonTakeEngineLock(engine, -1, !releasing);
        if (taking != PYTHON_LOCK_TAKEN) return PythonEngineLockFailure(engine, taking);
    } else if (first && PythonHoldLeftBehind()) {
        REPORT_RC(RC_CANCELED);
        return RC_CANCELED;
    }
    rc = PythonEnter(engine);
    if (rc != RC_SUCCESS) {
        if (takesLock) PythonGiveEngineLock();
        REPORT_RC(rc);
        return rc;
    }
    // Under the interpreter lock: the binding's value is shared by all threads.
    if (first) PythonBindingSetInterpreter(engine->savedInterpreter);
    if (outermost || (first && engine->holdsModuleLock)) PythonSetLockHolder(engine);
    engine->lockDepth++;
    return RC_SUCCESS;
}

RC PythonEngineLock(HSCRIPTENGINE engine)
{
    return PythonEngineLockFor(engine, false);
}

RC PythonEngineUnlock(HSCRIPTENGINE engine)
{
    if (engine->lockDepth <= 0) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Can't release python thread - not acquired");
        REPORT_RC(RC_INCONSISTENT_STATE);
        return RC_INCONSISTENT_STATE;
    }
    // A forked copy that would leave its scripts here for the program's code ends.
    if (threadData.engines.size() == 1 && !scriptThreads && PythonInForkedCopy()) PythonEndForkedCopy();
    bool last = --engine->lockDepth == 0;
    // Left behind, the binding's value is another engine's.
    if (last && !PythonHoldLeftBehind()) PythonBindingQueryInterpreter(&engine->savedInterpreter);
    if (last && !engine->holdsModuleLock && moduleLockHolder == engine) PythonSetLockHolder(nullptr);
    RC rc = PythonLeave();
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (last && !engine->holdsModuleLock) PythonGiveEngineLock();
    return rc;
}

RC PythonEngineCreate(HSCRIPTENGINE engine)
{
    RC rc = RC_SUCCESS;
    if (engine->periodicCallback) {
        rc = PythonEngineTakeModuleLock(engine);
        if (rc != RC_SUCCESS) return rc;
    }
    rc = PythonEngineLock(engine);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    engine->globalsModule = PyModule_New("__local__");
    if (engine->globalsModule) {
        engine->globals = PyModule_GetDict(engine->globalsModule);
        if (PyDict_SetItemString(engine->globals, "__builtins__", PyEval_GetBuiltins()) != 0)
            rc = RC_CREATE_PYTHON_OBJECT;
    } else {
        rc = RC_CREATE_PYTHON_OBJECT;
    }
    if (rc == RC_SUCCESS && engine->module->mode == SCRIPT_ENGINE_MODULE_MODE_OWN) rc = PythonInstallOutput();
    if (rc == RC_SUCCESS && PyDict_Merge(engine->globals, PyModule_GetDict(engine->module->mainModule), 0) != 0)
        PythonReportError(engine, "Error merging:", "global dict");
    if (rc != RC_SUCCESS) {
        PyErr_Clear();
        REPORT_RC(rc);
    }
    RC unlocked = PythonEngineUnlock(engine);
    if (unlocked != RC_SUCCESS) { REPORT_RC(unlocked); if (rc == RC_SUCCESS) rc = unlocked; }
    return rc;
}

static void PythonBeginRun(HSCRIPTENGINE engine);
static bool PythonEndRun(HSCRIPTENGINE engine);
static void PythonRestoreProcess(HSCRIPTENGINE engine);

static void PythonEngineRelease(HSCRIPTENGINE engine);

// A watched engine gives up the module's lock it kept since its creation
// once its objects are released.
void PythonEngineDestroy(HSCRIPTENGINE engine)
{
    PythonEngineRelease(engine);
    if (engine->holdsModuleLock) {
        if (interpreterAlive && PythonEnter(nullptr) == RC_SUCCESS) {
            if (moduleLockHolder == engine) PythonSetLockHolder(nullptr);
            if (PythonLeave() != RC_SUCCESS) TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error unlocking");
        }
        engine->holdsModuleLock = false;
        PythonGiveEngineLock();
    }
}

// A script on a thread Python did not start (a mapping's) that asks
// threading for its thread, itself or by starting one, leaves an entry for
// it that threading never removes: later scripts would count it, and a
// thread that gets the same number later would be given it as its own. It
// goes with the release of the thread's outermost engine.
static void PythonForgetForeignThread()
{
    if (!threadingGlobals || threadData.engines.size() != 1) return;
    const unsigned long thread = PyThread_get_thread_ident();
    if (thread == mainThreadIdent) return;
    PyObject *active = PyDict_GetItemString(threadingGlobals, "_active");
    PyObject *dummyType = PyDict_GetItemString(threadingGlobals, "_DummyThread");
    PyObject *ident = PyLong_FromUnsignedLong(thread);
    PyObject *entry = active && ident && PyDict_Check(active) ? PyDict_GetItemWithError(active, ident) : nullptr;
    if (entry && dummyType && PyType_Check(dummyType) &&
        PyObject_TypeCheck(entry, reinterpret_cast<PyTypeObject *>(dummyType)))
        PyDict_DelItem(active, ident);
    Py_XDECREF(ident);
    PyErr_Clear();
}

// The release of the script's objects is part of its run: the periodic
// callback and a stop reach the threads the script left running, which are
// waited for first, and what the release runs (a __del__).
static void PythonEngineRelease(HSCRIPTENGINE engine)
{
    if (engine->sourceText && StringDestroy(engine->sourceText) != RC_SUCCESS)
        REPORT_DESTROY("engine->sourceText", "StringDestroy");
    engine->sourceText = nullptr;
    if (!engine->globalsModule && !engine->code && !engine->lastResult && !engine->processState) return;
    if (!interpreterAlive || PythonEngineLockFor(engine, true) != RC_SUCCESS) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Python engine released without interpreter");
        return;
    }
    // Whether the last run or call was stopped: the release's own run begins anew.
    const bool runStopped = PythonStopAsked(engine);
    PythonBeginRun(engine);
    const bool stopAtBegin = engine->stopRequested.load(std::memory_order_relaxed);
    bool threadsEnded = false;
    const bool threadsStopped = PythonEndScriptThreads(engine, &threadsEnded);
    Py_CLEAR(engine->lastResult);
    Py_CLEAR(engine->code);
    // Functions refer to the namespace that holds them: clear it to break the cycles.
    if (engine->globals) PyDict_Clear(engine->globals);
    engine->globals = nullptr;
    Py_CLEAR(engine->globalsModule);
    PyErr_Clear();
    PythonRestoreProcess(engine);
    if (engine->processState && ScriptProcessStateDestroy(engine->processState) != RC_SUCCESS)
        REPORT_DESTROY("engine->processState", "ScriptProcessStateDestroy");
    engine->processState = nullptr;
    // With the script's trace functions put back: a pool's finalizer runs.
    if (collectAtRelease) {
        collectAtRelease = false;
        PyGC_Collect();
        PyErr_Clear();
    }
    PythonForgetForeignThread();
    // The bare descriptors of a stopped script, and of the threads its end
    // had to end, are let go of; those of a run that ended are its own to keep.
    const bool releaseRun = runStopped || engine->stopRequested.load(std::memory_order_relaxed);
    PythonEndDescriptors(engine, releaseRun, releaseRun || threadsEnded);
    const bool stopAsked = engine->stopRequested.load(std::memory_order_relaxed) && !stopAtBegin;
    PythonEndRun(engine);
    PyErr_Clear();
    if (threadsStopped || stopAsked) ScriptEngineReportStopped(engine);
    PythonFlushPartialOutput(engine);
    if (PythonEngineUnlock(engine) != RC_SUCCESS) TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error unlocking");
}

// The compiled form kept on a script object: interpreter-wide code.
typedef struct _PYTHON_COMPILED_SCRIPT {
    PyObject *code;
    uint64 generation;
} PYTHON_COMPILED_SCRIPT;

static RC PythonCompiledScriptRelease(void *form)
{
    PYTHON_COMPILED_SCRIPT *compiled = static_cast<PYTHON_COMPILED_SCRIPT *>(form);
    if (!compiled) return RC_SUCCESS;
    if (interpreterAlive && compiled->generation == interpreterGeneration && PythonEnter(nullptr) == RC_SUCCESS) {
        Py_XDECREF(compiled->code);
        PythonLeave();
    }
    delete compiled;
    return RC_SUCCESS;
}

RC PythonEngineLoadScript(HSCRIPTENGINE engine, HSCRIPT script)
{
    HSTRING source = nullptr;
    const char *text = "";
    RC rc = ScriptQuerySource(script, &source);
    if (rc == RC_SUCCESS && source) rc = StringQueryUTF8String(source, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = PythonEngineLock(engine);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // The script object is shared between threads: reading and storing its
    // compiled form under the interpreter lock keeps them in turn.
    void *form = nullptr;
    rc = ScriptQueryCompiledForm(script, &form);
    PYTHON_COMPILED_SCRIPT *compiled = static_cast<PYTHON_COMPILED_SCRIPT *>(form);
    if (rc == RC_SUCCESS && compiled && compiled->generation != interpreterGeneration) compiled = nullptr;
    if (rc == RC_SUCCESS && !compiled) {
        PyObject *code = Py_CompileStringExFlags(text, "<string>", Py_file_input, nullptr, -1);
        if (!code) {
            bool syntax = PyErr_ExceptionMatches(PyExc_SyntaxError);
            PythonReportError(engine, syntax ? "Error parsing Python script" : "Error compiling Python script",
                              "<string>");
        } else {
            compiled = new (std::nothrow) PYTHON_COMPILED_SCRIPT{code, interpreterGeneration};
            if (!compiled) {
                Py_DECREF(code);
                rc = RC_OUT_OF_MEMORY;
            } else {
                rc = ScriptSetCompiledForm(script, compiled, PythonCompiledScriptRelease);
                if (rc != RC_SUCCESS) {
                    Py_DECREF(code);
                    delete compiled;
                    compiled = nullptr;
                }
            }
        }
    }
    if (rc == RC_SUCCESS) {
        if (engine->sourceText && StringDestroy(engine->sourceText) != RC_SUCCESS)
            REPORT_DESTROY("engine->sourceText", "StringDestroy");
        engine->sourceText = nullptr;
        Py_CLEAR(engine->code);
        if (compiled) engine->code = Py_NewRef(compiled->code);
        else rc = StringCreateFromUtf8String(&engine->sourceText, engine->factory, text);
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    RC unlocked = PythonEngineUnlock(engine);
    if (unlocked != RC_SUCCESS) { REPORT_RC(unlocked); if (rc == RC_SUCCESS) rc = unlocked; }
    return rc;
}

// ---------------------------------------------------------------- stopping

// Whether an engine whose run the calling thread is in has been asked to stop.
bool PythonThreadStopping()
{
    for (HSCRIPTENGINE engine : threadData.engines)
        if (engine && engine->runDepth > 0 && engine->stopRequested.load(std::memory_order_relaxed)) return true;
    return false;
}

// How long the code that handles a stop may run before the stop is raised
// in it too: ample for a cleanup (a lock's release, a child's kill, a file's
// close), and bounded for a handler that never ends.
enum { PYTHON_STOP_CLEANUP_MILLISECONDS = 1000 };

// Since when the calling thread has run code that handles a stop, with no
// other code between (0: it runs other code).
static thread_local int64 stopHandledSinceNs = 0;

// The exception a thread handles now, or null.
static PyObject *PythonHandledException(PyThreadState *state)
{
    for (_PyErr_StackItem *item = state->exc_info; item; item = item->previous_item)
        if (item->exc_value && item->exc_value != Py_None) return item->exc_value;
    return nullptr;
}

// Whether a thread runs code that handles a stop (the cleanup of a "with",
// a "finally", an "except" that raises again), or, at frame (may be null),
// is about to enter a handler, whose exception is not the handled one yet.
static bool PythonHandlesStop(PyThreadState *state, PyFrameObject *frame)
{
    PyObject *handled = PythonHandledException(state);
    if (handled && PyErr_GivenExceptionMatches(handled, stopException)) return true;
    if (!frame || handlerEntryOpcode < 0) return false;
    PyCodeObject *code = PyFrame_GetCode(frame);
    PyObject *instructions = PyCode_GetCode(code);
    const int offset = PyFrame_GetLasti(frame);
    const bool entry = instructions && offset >= 0 && offset < PyBytes_GET_SIZE(instructions) &&
                       static_cast<unsigned char>(PyBytes_AS_STRING(instructions)[offset]) == handlerEntryOpcode;
    if (!instructions) PyErr_Clear();
    Py_XDECREF(instructions);
    Py_DECREF(code);
    return entry;
}

// How many frames from the innermost on are looked at for the hook below.
enum { PYTHON_HOOK_FRAMES = 8 };

// Whether a thread runs, in one of its innermost frames, the function a
// script put as sys.unraisablehook: Python calls it with the errors of
// __del__ methods, which a stop cuts short in a stopped thread, and shows
// the hook's own error, the stop raised in it, as one.
static bool PythonRunsUnraisableHook(PyFrameObject *frame)
{
    PyObject *hook = PySys_GetObject("unraisablehook");
    if (!frame || !hook || !PyFunction_Check(hook)) return false;
    PyObject *hookCode = PyFunction_GET_CODE(hook);
    bool found = false;
    PyFrameObject *current = reinterpret_cast<PyFrameObject *>(Py_NewRef(frame));
    for (int depth = 0; current && !found && depth < PYTHON_HOOK_FRAMES; depth++) {
        PyCodeObject *code = PyFrame_GetCode(current);
        found = reinterpret_cast<PyObject *>(code) == hookCode;
        Py_DECREF(code);
        PyFrameObject *back = PyFrame_GetBack(current);
        Py_DECREF(current);
        current = back;
    }
    Py_XDECREF(current);
    return found;
}

// Whether the stop spares the calling thread at frame for now: a "with"
// that a stop leaves releases its lock or ends its child only if the stop
// is not raised again in its cleanup, as an interrupt in Python is not; the
// script's hook of unraisable errors runs too. For
// PYTHON_STOP_CLEANUP_MILLISECONDS at most.
bool PythonStopSparesHandler(PyFrameObject *frame)
{
    if (!PythonHandlesStop(PyThreadState_Get(), frame) && !PythonRunsUnraisableHook(frame)) {
        stopHandledSinceNs = 0;
        return false;
    }
    const int64 now = ScriptEngineMonotonicNs();
    if (!stopHandledSinceNs) stopHandledSinceNs = now;
    return now - stopHandledSinceNs < PYTHON_STOP_CLEANUP_MILLISECONDS * 1000000LL;
}

// The trace function of a thread whose script is asked to stop: the stop is
// raised again at every call and line, so also after the handlers that
// caught it, from where it leaves their try; nested handlers run out the
// same way. Handlers of the stop run first (PythonStopSparesHandler). It
// stays until the stopped run ends.
// The import code runs on (PythonStopWaitsIn), and on a thread a script
// started the code of "threading" too, so that the thread that started it,
// which waits for its start, is not left waiting.
static int PythonStopTrace(PyObject *, PyFrameObject *frame, int what, PyObject *)
{
    if ((what != PyTrace_CALL && what != PyTrace_LINE) || !stopException) return 0;
    if (forkingThread && forkingThread == PyThread_get_thread_ident()) return 0;
    const bool scriptThread = scriptThreads && scriptThreads->stopping;
    if (!scriptThread && !PythonThreadStopping()) return 0;
    if (PythonStopWaitsInFrame(frame, scriptThread)) return 0;
    if (PythonStopSparesHandler(frame)) return 0;
    // Set without chaining it to the exception being handled: chaining
    // walks the whole chain of contexts, and raised again in the handler
    // of every frame of a deep recursion that chain grows by one a frame.
    PyErr_Restore(Py_NewRef(stopException), nullptr, nullptr);
    return -1;
}

// Stop traces that pause the cycle collector, and whether it ran before
// the first of them. Under the interpreter lock.
static int collectorPauses = 0;
static bool collectorWasOn = false;

// Frames of a stopped thread from which on the collector pauses: a stopped
// deep recursion leaves millions of frames, each of which gets a frame
// object and a traceback entry as the stop unwinds it, and collecting cycles
// among them meanwhile takes most of the time to stop.
enum { PYTHON_DEEP_FRAMES = 100000 };

// Raises the stop in the thread of the engine's run (under the interpreter
// lock, from any thread): once between two bytecodes, and through the stop
// trace put on that thread's state, which keeps the trace function it finds
// to give it back at the run's end.
static void PythonRaiseStop(HSCRIPTENGINE engine)
{
    if (!stopException || !engine->runThread) return;
    // In a fork, its trace brings it once the fork has returned.
    const bool forking = engine->runThread == forkingThread;
    PyThreadState *state = engine->runState;
    // In the import code the stop trace brings it, once the thread is out;
    // an engine without the trace has this raise only.
    PyFrameObject *frame = PyThreadState_GetFrame(state);
    // A thread that handles the stop under the trace gets it again from the
    // trace once it is done.
    const bool handling = !engine->stopsWithoutTrace && state->c_tracefunc == PythonStopTrace &&
                          PythonHandlesStop(state, nullptr);
    if (!forking && (engine->stopsWithoutTrace || (!PythonStopWaitsInFrame(frame, false) && !handling))) {
        PyThreadState_SetAsyncExc(engine->runThread, stopException);
        // Off the interpreter's main thread nothing else ends the run's
        // waits: the wake ends a sleep, the kill of the child of its "with"
        // the wait for that child (PythonChildrenOfCaller).
        PythonWakeThread(engine->runThread);
        PythonWakeLockWaits(state);
        if (engine->threads)
            for (const auto &child : engine->threads->children)
                if (child.first == state) PythonKillChild(child.second);
    }
    Py_XDECREF(frame);
    if (engine->stopsWithoutTrace || engine->stopTrace.set || state->c_tracefunc == PythonStopTrace) return;
    Py_tracefunc saved = state->c_tracefunc;
    PyObject *savedObject = Py_XNewRef(state->c_traceobj);
    // An audit hook may refuse it (on the calling thread); the raise above holds then.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (_PyEval_SetTrace(state, PythonStopTrace, nullptr) == 0) {
        engine->stopTrace.set = true;
        engine->stopTrace.saved = saved;
        engine->stopTrace.savedObject = savedObject;
        engine->stopTrace.pausesCollector = state->recursion_limit - state->recursion_remaining >= PYTHON_DEEP_FRAMES;
        if (engine->stopTrace.pausesCollector && collectorPauses++ == 0) collectorWasOn = PyGC_Disable() != 0;
    } else {
        PyErr_Clear();
        Py_XDECREF(savedObject);
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "The stop trace could not be set");
    }
    PyErr_Restore(type, value, traceback);
}

// At the end of a run that set the stop trace (on the run's thread): an
// enclosing run of the thread that is stopping too keeps it and gives back
// the saved trace function at its own end; else it goes now.
static void PythonEndStopTrace(HSCRIPTENGINE engine)
{
    if (!engine->stopTrace.set) return;
    for (HSCRIPTENGINE outer : threadData.engines)
        if (outer && outer != engine && outer->runDepth > 0 && !outer->stopTrace.set &&
            outer->stopRequested.load(std::memory_order_relaxed)) {
            outer->stopTrace = engine->stopTrace;
            engine->stopTrace = {};
            return;
        }
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (_PyEval_SetTrace(PyThreadState_Get(), engine->stopTrace.saved, engine->stopTrace.savedObject) != 0) {
        PyErr_Clear();
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "The stop trace could not be removed");
    }
    PyErr_Restore(type, value, traceback);
    Py_XDECREF(engine->stopTrace.savedObject);
    if (engine->stopTrace.pausesCollector && --collectorPauses == 0 && collectorWasOn) PyGC_Enable();
    engine->stopTrace = {};
}

// Delivers a stop raised in the calling thread that has not come yet (it
// was asked for while the run was in a native call, or as it ended) and
// drops it. Withdrawing it instead (PyThreadState_SetAsyncExc with null)
// leaves the interpreter's note that one is pending, which only a delivery
// clears: every later call under a trace function would then go back to
// that note at its start, again and again, and never run.
void PythonDropPendingStop()
{
    PyThreadState *state = PyThreadState_Get();
    if (!state->async_exc || !pendingWorkCode) return;
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject *globals = PyDict_New();
    // Pending calls that fail come first and keep it for the next round.
    for (int round = 0; globals && state->async_exc && round < 8; round++) {
        PyObject *result = PyEval_EvalCode(pendingWorkCode, globals, globals);
        Py_XDECREF(result);
        PyErr_Clear();
    }
    Py_XDECREF(globals);
    if (state->async_exc) TraceFatal(NULL, TRACE_MODULE, __LINE__, "A stop of the script could not be dropped");
    PyErr_Restore(type, value, traceback);
}

// The engine whose stop trace is on the calling thread: the trace function
// of the thread is the one it keeps, to give back at its end.
static HSCRIPTENGINE PythonStopTraceHolder()
{
    for (HSCRIPTENGINE entered : threadData.engines)
        if (entered && entered->stopTrace.set) return entered;
    return nullptr;
}

// Before an engine's first run in the program's own interpreter: the
// process as its scripts find it, put back at the engine's release and at
// the end of a stopped run.
static void PythonKeepProcess(HSCRIPTENGINE engine)
{
    if (engine->processState || engine->keepsNoProcess || engine->module->mode != SCRIPT_ENGINE_MODULE_MODE_OWN)
        return;
    HSCRIPTENGINE holder = PythonStopTraceHolder();
    RC rc = ScriptProcessStateCreate(&engine->processState, holder ? &holder->stopTrace.saved : nullptr,
                                     holder ? &holder->stopTrace.savedObject : nullptr);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

static void PythonRestoreProcess(HSCRIPTENGINE engine)
{
    if (!engine->processState) return;
    HSCRIPTENGINE holder = PythonStopTraceHolder();
    RC rc = ScriptProcessStateRestore(engine->processState, engine, holder ? &holder->stopTrace.saved : nullptr,
                                      holder ? &holder->stopTrace.savedObject : nullptr, nullptr);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
}

// Whether the run of an engine about to end is the calling thread's
// outermost: what follows it is the program's code, not a script's.
static bool PythonOutermostRun(HSCRIPTENGINE engine)
{
    if (engine->runDepth != 1 || scriptThreads) return false;
    for (HSCRIPTENGINE entered : threadData.engines)
        if (entered && entered != engine && entered->runDepth > 0) return false;
    return true;
}

// In a forked copy, at the end of the outermost run, with the exception
// the run ended with (if any) pending: the copy ends there.
static void PythonEndForkedCopyAtRunEnd(HSCRIPTENGINE engine)
{
    if (PythonInForkedCopy() && PythonOutermostRun(engine)) PythonEndForkedCopy();
}

// Brackets a run or call under the interpreter lock: the outermost one
// clears the stop request (unless the caller's own state asks for a stop)
// and names the thread a request raises in.
static void PythonBeginRun(HSCRIPTENGINE engine)
{
    if (engine->runDepth++ > 0) return;
    engine->runThread = PyThread_get_thread_ident();
    engine->runState = PyThreadState_Get();
    PythonKeepProcess(engine);
    if (engine->periodicCallback && !periodicEngine && engine->runThread == mainThreadIdent) {
        periodicEngine = engine;
        PythonMakeTickerState();
        ScriptTickerWatch(engine);
    }
    engine->memoryStopped.store(false);
    // A stop the caller asked for before the run began holds.
    const bool flagged = ScriptEngineStopFlagged(engine);
    engine->stopAskedNs.store(flagged ? ScriptEngineMonotonicNs() : 0);
    engine->stopRequested.store(flagged, std::memory_order_relaxed);
    if (flagged) PythonRaiseStop(engine);
}

// Whether a stop was requested during the run, or a ScriptStopped meant
// for an engine whose script entered this one ended it. The outermost end
// drops a ScriptStopped not yet raised, so that it cannot hit later work of
// the thread, and raises it again for such an outer engine, whose script
// would otherwise go on after this call.
static bool PythonEndRun(HSCRIPTENGINE engine)
{
    bool stopped = engine->stopRequested.load(std::memory_order_relaxed) ||
                   (stopException && PyErr_ExceptionMatches(stopException));
    if (--engine->runDepth > 0) return stopped;
    // A stopped run's copies end with it, whenever they were forked: the
    // release that reaps them no longer knows of the stop.
    if (stopped && engine->threads) PythonStopForkedCopies(engine->threads, true);
    if (periodicEngine == engine) {
        periodicEngine = nullptr;
        ScriptTickerUnwatch(engine);
    }
    // No request raises in this thread from here on.
    unsigned long thread = engine->runThread;
    engine->runThread = 0;
    engine->runState = nullptr;
    // What a stopped script changed in the process goes at once, not only
    // with its release: its handlers and timers would fire into what runs
    // next, its signal mask would keep the next wait from being stopped.
    PythonEndChildNotEntered();
    // Left behind, the process is the next scripts' now.
    if (stopped && !PythonHoldLeftBehind()) PythonRestoreProcess(engine);
    stopHandledSinceNs = 0;
    // Under the stop trace, if any: a trace function of the script sees nothing of it.
    PythonDropPendingStop();
    PythonEndStopTrace(engine);
    const std::vector<HSCRIPTENGINE> &entered = threadData.engines;
    if (entered.size() > 1)
        for (HSCRIPTENGINE outer : entered)
            if (outer && outer != engine && outer->runDepth > 0 && outer->stopRequested.load(std::memory_order_relaxed)) {
                PyThreadState_SetAsyncExc(thread, stopException);
                break;
            }
    return stopped;
}

bool PythonYieldInterpreter()
{
    if (!interpreterAlive || !_PyThreadState_UncheckedGet()) return false;
    PyThreadState *state = PyEval_SaveThread();
    sched_yield();
    PyEval_RestoreThread(state);
    return true;
}

// Under the interpreter lock: asks the engine's run and its threads to stop.
static void PythonStopEngine(HSCRIPTENGINE engine)
{
    int64 unasked = 0;
    engine->stopAskedNs.compare_exchange_strong(unasked, ScriptEngineMonotonicNs());
    engine->stopRequested.store(true, std::memory_order_relaxed);
    PythonRaiseStop(engine);
    PythonStopScriptThreads(engine->threads);
}

bool PythonStopForMemory(bool (*stillPassed)())
{
    if (PythonEnter(nullptr) != RC_SUCCESS) return false;
    HSCRIPTENGINE holder = moduleLockHolder;
    const bool stops = holder && !holder->resultsHoldMemory && !holder->memoryStopped.load() && stillPassed() &&
                       !holder->memoryStopped.exchange(true);
    if (stops) PythonStopEngine(holder);
    if (PythonLeave() != RC_SUCCESS) TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error unlocking");
    return stops;
}

RC PythonEngineRequestStop(HSCRIPTENGINE engine)
{
    RC rc = PythonEnter(nullptr);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    PythonStopEngine(engine);
    rc = PythonLeave();
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC PythonEngineRunScript(HSCRIPTENGINE engine)
{
    RC rc = PythonEngineLock(engine);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    PyObject *result = nullptr;
    PythonBeginRun(engine);
    if (engine->code) {
        PythonMemoryBounded bounded(engine);
        PythonScriptCode script;
        result = PyEval_EvalCode(engine->code, engine->globals, engine->globals);
    } else if (engine->sourceText) {
        const char *text = nullptr;
        rc = StringQueryUTF8String(engine->sourceText, &text);
        PythonMemoryBounded bounded(engine);
        PythonScriptCode script;
        if (rc == RC_SUCCESS) result = PyRun_StringFlags(text, Py_file_input, engine->globals, engine->globals, nullptr);
    } else {
        rc = RC_INVALID_CONTEXT;
    }
    PythonEndForkedCopyAtRunEnd(engine);
    if (PythonHoldLeftBehind()) Py_CLEAR(result);
    if (PythonEndRun(engine) && !result && rc == RC_SUCCESS) {
        PyErr_Clear();
        rc = ScriptEngineReportStopped(engine);
    }
    if (!result) PythonPrintError();
    Py_XSETREF(engine->lastResult, result);
    PythonFlushPartialOutput(engine);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    RC unlocked = PythonEngineUnlock(engine);
    if (unlocked != RC_SUCCESS) { REPORT_RC(unlocked); if (rc == RC_SUCCESS) rc = unlocked; }
    return rc;
}

RC PythonEngineQueryFunctionExists(HSCRIPTENGINE engine, HSTRING name, bool *exists)
{
    const char *text = nullptr;
    RC rc = StringQueryUTF8String(name, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = PythonEngineLock(engine);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    PyObject *key = PyUnicode_FromString(text);
    PyObject *found = key ? PyDict_GetItemWithError(engine->globals, key) : nullptr;
    *exists = found != nullptr;
    Py_XDECREF(key);
    if (PyErr_Occurred()) PythonReportError(engine, "Error checking if method exists in Python interpreter:", text);
    rc = PythonEngineUnlock(engine);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC PythonEngineDeleteFunction(HSCRIPTENGINE engine, HSTRING name)
{
    const char *text = nullptr;
    RC rc = StringQueryUTF8String(name, &text);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    rc = PythonEngineLock(engine);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (PyDict_DelItemString(engine->globals, text) != 0)
        PythonReportError(engine, "Error deleting method in Python interpreter:", text);
    rc = PythonEngineUnlock(engine);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC PythonEngineSetGlobalInteger(HSCRIPTENGINE engine, void *module, const char *name, int64 value)
{
    RC rc = PythonEngineLock(engine);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    PyObject *target = module ? static_cast<PyObject *>(module) : engine->globalsModule;
    PyObject *number = PyLong_FromLongLong(value);
    if (!number || PyObject_SetAttrString(target, name, number) != 0)
        PythonReportError(engine, "Error setting global long long value in Python interpreter:", name);
    Py_XDECREF(number);
    rc = PythonEngineUnlock(engine);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC PythonEngineSetGlobalObject(HSCRIPTENGINE engine, HSTRING name, const void *classRecord, void *object)
{
    RC rc = PythonEngineLock(engine);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    RC published = PythonBindingSetObject(engine->globalsModule, classRecord, name, object);
    if (published != RC_SUCCESS) REPORT_RC(published);
    rc = PythonEngineUnlock(engine);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

// A new Python object for one argument; null with the failure in *rc.
static PyObject *PythonConvertArgument(const SCRIPT_ARGUMENT *argument, int index, RC *rc)
{
    PyObject *object = nullptr;
    *rc = RC_SUCCESS;
    switch (argument->type) {
    case SCRIPT_ARGUMENT_OBJECT:
        if (!argument->value.classRecord) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "No script class specified for parameter '%d'", index);
            *rc = RC_CLASS_NOT_SET;
            return nullptr;
        }
        *rc = PythonBindingWrapObject(&object, argument->value.classRecord, argument->object);
        return object;
    case SCRIPT_ARGUMENT_DOUBLE:
        object = PyLong_FromDouble(argument->value.doubleValue);
        break;
    case SCRIPT_ARGUMENT_SIGNED:
        object = PyLong_FromLongLong(argument->value.signedValue);
        break;
    case SCRIPT_ARGUMENT_UNSIGNED:
        object = PyLong_FromUnsignedLongLong(argument->value.unsignedValue);
        break;
    case SCRIPT_ARGUMENT_STRING: {
        const char *text = nullptr;
        *rc = StringQueryUTF8String(argument->value.string, &text);
        if (*rc != RC_SUCCESS) return nullptr;
        object = PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(strlen(text)), "replace");
        break;
    }
    case SCRIPT_ARGUMENT_BOOL:
        object = PyBool_FromLong(argument->value.boolValue);
        break;
    case SCRIPT_ARGUMENT_BYTE_VIEW:
        object = ByteViewObjectCreate(argument->value.byteView);
        if (!object) PythonPrintError();
        break;
    default:
        break;
    }
    if (!object) {
        PyErr_Clear();
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error creating Python object for method call");
        *rc = RC_CREATE_PYTHON_OBJECT;
    }
    return object;
}

enum { PYTHON_MAXIMUM_ARGUMENTS = 8 };

RC PythonEngineCallFunction(HSCRIPTENGINE engine, const char *name, const SCRIPT_ARGUMENT_ARRAY *arguments)
{
    int32 count = arguments ? arguments->count : 0;
    if (count > PYTHON_MAXIMUM_ARGUMENTS) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Too many arguments for Python method call: '%d'", count);
        REPORT_RC(RC_OUT_OF_RANGE);
        return RC_OUT_OF_RANGE;
    }
    RC rc = PythonEngineLock(engine);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (PyErr_Occurred()) PythonPrintError();
    // A failed call must not leave the values of an earlier one behind.
    Py_CLEAR(engine->lastResult);
    PyObject *objects[PYTHON_MAXIMUM_ARGUMENTS] = {};
    const SCRIPT_ARGUMENT *items = arguments ? static_cast<const SCRIPT_ARGUMENT *>(arguments->data) : nullptr;
    int32 converted = 0;
    for (; converted < count && rc == RC_SUCCESS; converted++)
        objects[converted] = PythonConvertArgument(&items[converted], converted, &rc);
    if (rc == RC_SUCCESS) {
        PyObject *function = PyObject_GetAttrString(engine->globalsModule, name);
        PythonBeginRun(engine);
        PyObject *result = nullptr;
        if (function) {
            PythonMemoryBounded bounded(engine);
            PythonScriptCode script;
            result = PyObject_Vectorcall(function, objects, static_cast<size_t>(count), nullptr);
        }
        PythonEndForkedCopyAtRunEnd(engine);
        if (PythonHoldLeftBehind()) Py_CLEAR(result);
        bool stopped = PythonEndRun(engine);
        Py_XDECREF(function);
        if (result) {
            engine->lastResult = result;
        } else if (stopped) {
            PyErr_Clear();
            rc = ScriptEngineReportStopped(engine);
        } else if (PyErr_Occurred()) {
            std::string reason = PythonErrorText();
            if (!engine->callerReportsErrors)
                ScriptEngineLogError(engine, "Error calling Python method '%s': '%s'", name, reason.c_str());
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Error calling python method '%s' - '%s'", name, reason.c_str());
            if (engine->callerReportsErrors)
                PythonTraceError();
            else
                PythonPrintError();
            rc = RC_CALL_PYTHON_METHOD;
        }
    }
    for (int32 i = 0; i < converted; i++) Py_XDECREF(objects[i]);
    PythonFlushPartialOutput(engine);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    RC unlocked = PythonEngineUnlock(engine);
    if (unlocked != RC_SUCCESS) { REPORT_RC(unlocked); if (rc == RC_SUCCESS) rc = unlocked; }
    return rc;
}

// One returned object as the next value; an unsupported type is logged and skipped.
static RC PythonConvertResult(HSCRIPTENGINE engine, PyObject *object)
{
    HVALUE value = nullptr;
    RC rc = RC_SUCCESS;
    if (PyUnicode_Check(object)) {
        Py_ssize_t length = 0;
        const char *text = PyUnicode_AsUTF8AndSize(object, &length);
        if (!text) {
            PyErr_Clear();
            ScriptEngineLogError(engine, "Unhandled script return value");
            return RC_SUCCESS;
        }
        HSTRING string = nullptr;
        rc = StringCreate(&string, engine->factory);
        if (rc == RC_SUCCESS) rc = StringSetUtf8StringWithLength(string, text, static_cast<size_t>(length));
        if (rc == RC_SUCCESS) rc = ScriptEngineAppendReturnValue(engine, &value);
        if (rc == RC_SUCCESS) {
            rc = ValueSetStringRef(value, string);
            if (rc == RC_SUCCESS) string = nullptr;
        }
        if (string && StringDestroy(string) != RC_SUCCESS) REPORT_DESTROY("string", "StringDestroy");
    } else if (PyBool_Check(object)) {
        rc = ScriptEngineAppendReturnValue(engine, &value);
        if (rc == RC_SUCCESS) rc = ValueSetBoolean(value, object == Py_True);
    } else if (PyFloat_Check(object)) {
        rc = ScriptEngineAppendReturnValue(engine, &value);
        if (rc == RC_SUCCESS) rc = ValueSetNumberFloat(value, PyFloat_AsDouble(object));
    } else if (PyLong_Check(object)) {
        // Beyond 64 bits nothing can hold the number: say so rather than wrap it.
        int overflow = 0;
        long long number = PyLong_AsLongLongAndOverflow(object, &overflow);
        unsigned long long large = 0;
        if (overflow > 0) {
            large = PyLong_AsUnsignedLongLong(object);
            if (PyErr_Occurred()) {
                PyErr_Clear();
                overflow = 2;
            }
        }
        if (overflow < 0 || overflow == 2) {
            ScriptEngineLogError(engine, "Unhandled script return value");
            return RC_SUCCESS;
        }
        rc = ScriptEngineAppendReturnValue(engine, &value);
        if (rc == RC_SUCCESS) rc = overflow ? ValueSetNumberUnsigned(value, large) : ValueSetNumberSigned(value, number);
    } else {
        ScriptEngineLogError(engine, "Unhandled script return value");
        return RC_SUCCESS;
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}

RC PythonEngineQueryReturnValues(HSCRIPTENGINE engine)
{
    RC rc = PythonEngineLock(engine);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    PyObject *result = engine->lastResult;
    if (result && result != Py_None) {
        if (PyTuple_Check(result) || PyList_Check(result)) {
            PyObject *sequence = PySequence_Fast(result, "");
            Py_ssize_t count = sequence ? PySequence_Fast_GET_SIZE(sequence) : 0;
            for (Py_ssize_t i = 0; i < count && rc == RC_SUCCESS; i++)
                rc = PythonConvertResult(engine, PySequence_Fast_GET_ITEM(sequence, i));
            Py_XDECREF(sequence);
            PyErr_Clear();
        } else if (PyIter_Check(result) || PyRange_Check(result)) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Non-implemented Python script return type");
        } else {
            rc = PythonConvertResult(engine, result);
        }
    }
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    RC unlocked = PythonEngineUnlock(engine);
    if (unlocked != RC_SUCCESS) { REPORT_RC(unlocked); if (rc == RC_SUCCESS) rc = unlocked; }
    return rc;
}

RC PythonEngineDebugLog(const char *text)
{
    HSCRIPTENGINE engine = nullptr;
    RC rc = PythonQueryCurrentEngine(&engine);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    if (!engine) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "No script engine object available");
        REPORT_RC(RC_INVALID_PARAMETER);
        return RC_INVALID_PARAMETER;
    }
    if (text) {
        rc = ScriptEngineAppendOutput(engine, SCRIPT_OUTPUT_DEBUG, text, strlen(text));
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
    rc = ScriptEngineFlushOutput(engine, SCRIPT_OUTPUT_DEBUG);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    return rc;
}
