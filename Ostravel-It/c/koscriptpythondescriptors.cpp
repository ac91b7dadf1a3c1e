// The bare descriptors of Python scripts (koscriptpythondescriptors.h).
//
// A file, socket or multiprocessing connection closes its descriptor when
// it is collected; a number from os.pipe or os.open stays open until
// something calls os.close on it. A stopped script never gets there, and
// each stop would leave its numbers open for the life of the program. So
// every number the script's own code makes (not the standard library's,
// see PythonCalledByLibrary) is noted with the engine whose run made it,
// and forgotten again when the script closes it or hands it to an object
// that closes it itself. What a stopped run still has noted is let go of
// at the engine's release, once its threads have ended or been left behind.
// A run that ends normally keeps its numbers: a script may keep one in a
// module for its next run.
//
// The stop does not close such a number: what is left of the stopped script
// (an object kept in another module, a library's connection, a C object, a
// ctypes call) may still hold it and close it later, when the program or a
// later script would have the number. Instead the null device is put at the
// number in one step (dup3): that lets go of the script's open file (a
// pipe's other end sees its end, a peer the close, locks and a removed
// file's space go) while the number stays taken until whatever holds it
// closes it. A number nothing ever closes stays taken, a number and never
// the file it led to.
//
// A number can also go past everything noted here (posix.close, ctypes, a
// file object that closes it, an open that fails) and be taken again by the
// program or another script. Neither the number nor the file it leads to
// (two opens of one file, the one inode of every eventfd and epoll) tell
// that apart; only the open file description does. So the stop touches a
// number only while it still leads to the open file description the script
// made, seen without keeping it open where the kernel allows:
// - a file that can be polled (pipes, sockets, terminals, eventfd, epoll,
//   timerfd, inotify, pidfd, ...) is added to an epoll set of the engine,
//   which keys it by description and number and drops it by itself when
//   the description is freed; epoll_ctl(EPOLL_CTL_MOD) finds it again only
//   while the number still leads to that description;
// - any other (regular files, directories, memfd): a duplicate of the
//   number is kept, above the numbers scripts usually get, and compared with
//   kcmp(KCMP_FILE). Such a file gains nothing from its other end staying
//   open; the duplicate only keeps its locks and storage until the number
//   is closed or the engine released.
// Where neither can be had, the number is not noted and stays open; so
// does a number where the stop cannot put the null device.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <unordered_map>
#include <vector>

#include "koscriptpythondescriptors.h"
#include "koscriptprocess.h"
#include "korenv.h"
#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/koscriptpythondescriptors";

// A number a run made, with what proves it still leads to the open file
// description made then.
typedef struct _PYTHON_BARE_DESCRIPTOR {
    HSCRIPTENGINE engine;
    int duplicate;  // the kept duplicate, or -1: the description is in the engine's epoll set
    bool byThread;  // made on a thread the engine's scripts started
} PYTHON_BARE_DESCRIPTOR;

// The noted numbers of every run (a number is one file of the process at a
// time: noting it again replaces what was noted). Bounded by the numbers a
// process can have open.
static std::unordered_map<int, PYTHON_BARE_DESCRIPTOR> bareDescriptors;

// The epoll set of each engine with noted numbers; closed, and with it
// whatever it still holds, at the engine's release.
static std::unordered_map<HSCRIPTENGINE, int> engineWatches;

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
// a tuple of them); each makes a recording form of its own. A name the
// interpreter's os does not have is left out.
static const char *const makerNames[] = {"pipe",         "pipe2",   "open",       "dup",
                                         "eventfd",      "memfd_create", "openpty", "pidfd_open"};
static PyObject *makerOriginals[sizeof(makerNames) / sizeof(makerNames[0])] = {};
// socket.socket's detach, which gives the socket's number to the caller.
static PyObject *detachOriginal = nullptr;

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

// The engine's epoll set, made on first use; -1 when none can be had.
static int PythonWatchOf(HSCRIPTENGINE engine)
{
    const auto found = engineWatches.find(engine);
    if (found != engineWatches.end()) return found->second;
    const int watch = ScriptProcessOwnDescriptor([](const void *) { return epoll_create1(EPOLL_CLOEXEC); }, nullptr);
    if (watch < 0) return -1;
    try {
        engineWatches.emplace(engine, watch);
    } catch (const std::bad_alloc &) {
        close(watch);
        return -1;
    }
    return watch;
}

// Whether the number still leads to the open file description noted.
static bool PythonStillAsMade(int descriptor, const PYTHON_BARE_DESCRIPTOR &made)
{
    if (made.duplicate >= 0) {
        const pid_t self = getpid();
        return syscall(SYS_kcmp, self, self, KCMP_FILE, descriptor, made.duplicate) == 0;
    }
    const auto watch = engineWatches.find(made.engine);
    struct epoll_event unchanged = {};
    return watch != engineWatches.end() && epoll_ctl(watch->second, EPOLL_CTL_MOD, descriptor, &unchanged) == 0;
}

// Lets go of what proves the noted description; called while the number
// still leads to it, where it does.
static void PythonUnwatch(int descriptor, const PYTHON_BARE_DESCRIPTOR &made)
{
    if (made.duplicate >= 0) {
        close(made.duplicate);
        return;
    }
    // When the number leads elsewhere already, the set keeps the entry until
    // the description is freed or the set closed.
    const auto watch = engineWatches.find(made.engine);
    if (watch != engineWatches.end()) epoll_ctl(watch->second, EPOLL_CTL_DEL, descriptor, nullptr);
}

// The number leads to another file now, or to none, or is about to.
static void PythonForgetNumber(int descriptor)
{
    if (descriptor < 0) return;
    const auto entry = bareDescriptors.find(descriptor);
    if (entry == bareDescriptors.end()) return;
    PythonUnwatch(descriptor, entry->second);
    bareDescriptors.erase(entry);
}

// The lowest number of the duplicates kept: half the process's limit as it
// was first asked for, so that they do not change which numbers a script's
// own calls get. A limit lowered since below it makes the duplicate fail,
// and it is made from 3 then. Never below 3: a script may free one of 0-2,
// which the restore of the streams puts back over whatever it finds there.
static int PythonDuplicateFloor()
{
    static int floor = -1;
    if (floor >= 0) return floor;
    struct rlimit limit;
    floor = getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
                ? STDERR_FILENO + 1
                : static_cast<int>(std::max<rlim_t>(std::min<rlim_t>(limit.rlim_cur / 2, INT_MAX), STDERR_FILENO + 1));
    return floor;
}

// A number just made by a call of the calling thread.
static void PythonNoteNumber(PyObject *number, HSCRIPTENGINE engine, bool byThread)
{
    const int descriptor = PythonDescriptorNumber(number);
    if (descriptor < 0) return;
    PythonForgetNumber(descriptor);
    if (!engine || descriptor <= STDERR_FILENO) return;
    PYTHON_BARE_DESCRIPTOR made = {engine, -1, byThread};
    const int watch = PythonWatchOf(engine);
    struct epoll_event none = {};
    if (watch < 0) return;
    if (epoll_ctl(watch, EPOLL_CTL_ADD, descriptor, &none) != 0) {
        // Only a file that cannot be polled is kept open by a duplicate; any
        // other failure (a nest of epoll sets too deep, no memory) leaves
        // the number unnoted.
        if (errno != EPERM) return;
        made.duplicate = fcntl(descriptor, F_DUPFD_CLOEXEC, PythonDuplicateFloor());
        if (made.duplicate < 0) made.duplicate = fcntl(descriptor, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (made.duplicate < 0) return;
    }
    try {
        bareDescriptors[descriptor] = made;
    } catch (const std::bad_alloc &) {
        // Not noted: it stays open with its run, as every number did before.
        PythonUnwatch(descriptor, made);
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
    if (!result || EnvInForkedCopy()) return result;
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

// The closes forget a number before they close it: while the number still
// leads to the noted file, and before the close lets go of the interpreter
// lock (another thread may make the number anew meanwhile). A forked copy's
// numbers are its own, and the engine's epoll sets are the program's too:
// the copy touches nothing noted.
static PyObject *PythonCloses(PyObject *original, PyObject *args, PyObject *keywords)
{
    const int descriptor = PythonDescriptorNumber(PythonArgument(args, keywords, 0, "fd"));
    if (descriptor > STDERR_FILENO && !EnvInForkedCopy()) PythonForgetNumber(descriptor);
    return PyObject_Call(original, args, keywords);
}

static PyObject *PythonClosesRange(PyObject *original, PyObject *args, PyObject *keywords)
{
    const int low = PythonDescriptorNumber(PythonArgument(args, keywords, 0, "fd_low"));
    const int high = PythonDescriptorNumber(PythonArgument(args, keywords, 1, "fd_high"));
    if (low >= 0 && high >= 0 && !EnvInForkedCopy()) {
        std::vector<int> inRange;
        try {
            for (const auto &entry : bareDescriptors)
                if (entry.first >= low && entry.first < high) inRange.push_back(entry.first);
        } catch (const std::bad_alloc &) {
            return PyErr_NoMemory();
        }
        for (int descriptor : inRange) PythonForgetNumber(descriptor);
    }
    return PyObject_Call(original, args, keywords);
}

// os.dup2: the target number leads to another open file description, the
// script's own bare number again.
static PyObject *PythonDuplicatesOnto(PyObject *original, PyObject *args, PyObject *keywords)
{
    if (!EnvInForkedCopy()) PythonForgetNumber(PythonDescriptorNumber(PythonArgument(args, keywords, 1, "fd2")));
    return PythonMakesDescriptors(original, args, keywords);
}

void PythonDescriptorHandedOver(int descriptor)
{
    if (!EnvInForkedCopy()) PythonForgetNumber(descriptor);
}

// socket.socket's __init__ (self first): a socket made of a number closes it.
static PyObject *PythonSocketOfNumber(PyObject *original, PyObject *args, PyObject *keywords)
{
    const int descriptor = PythonDescriptorNumber(PythonArgument(args, keywords, 4, "fileno"));
    PyObject *result = PyObject_Call(original, args, keywords);
    if (result && !EnvInForkedCopy()) PythonForgetNumber(descriptor);
    return result;
}

// The C form of a function taking keywords, as a PyMethodDef holds it.
#define PYTHON_KEYWORDS_FUNCTION(function) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function))

static PyMethodDef makerDef = {"make", PYTHON_KEYWORDS_FUNCTION(PythonMakesDescriptors), METH_VARARGS | METH_KEYWORDS,
                               "Makes descriptors that a stop of the script closes."};
static PyMethodDef detachDef = {"detach", PYTHON_KEYWORDS_FUNCTION(PythonMakesDescriptors),
                                METH_VARARGS | METH_KEYWORDS,
                                "Gives the socket's descriptor up, as a number a stop of the script closes."};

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
        if (PyObject_HasAttrString(os, makerNames[index]))
            replaced = PythonReplace(os, makerNames[index], &makerDef, &makerOriginals[index], false);
    replaced = replaced && PythonReplace(os, "close", &guardDefs[ORIGINAL_CLOSE], &originals[ORIGINAL_CLOSE], false) &&
               PythonReplace(os, "closerange", &guardDefs[ORIGINAL_CLOSERANGE], &originals[ORIGINAL_CLOSERANGE], false) &&
               PythonReplace(os, "dup2", &guardDefs[ORIGINAL_DUP2], &originals[ORIGINAL_DUP2], false) &&
               PythonReplace(socketType, "__init__", &guardDefs[ORIGINAL_SOCKET_INIT], &originals[ORIGINAL_SOCKET_INIT],
                             true) &&
               PythonReplace(socketType, "detach", &detachDef, &detachOriginal, true);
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

void PythonEndDescriptors(HSCRIPTENGINE engine, bool releaseRun, bool releaseThreads)
{
    const auto releases = [&](const PYTHON_BARE_DESCRIPTOR &made) {
        return made.engine == engine && (made.byThread ? releaseThreads : releaseRun);
    };
    // What of the stopped script nothing reaches any more closes its own
    // numbers first (a file object, the __del__ of an object of its own).
    bool releasing = false;
    for (const auto &entry : bareDescriptors) releasing = releasing || releases(entry.second);
    if (releasing) {
        PyGC_Collect();
        PyErr_Clear();
    }
    // The null device put at each number let go of: opened at the first, it
    // may take a number the script closed past the record, which is then
    // found to lead elsewhere. With no number free, the duplicates closed on
    // the way may make room for it.
    int inert = -1;
    bool left = false;
    for (auto entry = bareDescriptors.begin(); entry != bareDescriptors.end();) {
        if (entry->second.engine != engine) {
            ++entry;
            continue;
        }
        const int descriptor = entry->first;
        if (releases(entry->second) && PythonStillAsMade(descriptor, entry->second)) {
            if (inert < 0) inert = ScriptProcessOpenOwn("/dev/null", O_RDONLY);
            if (inert < 0 || dup3(inert, descriptor, O_CLOEXEC) != descriptor) left = true;
        }
        if (entry->second.duplicate >= 0) close(entry->second.duplicate);
        entry = bareDescriptors.erase(entry);
    }
    if (inert >= 0) close(inert);
    if (left)
        TraceHigh(NULL, TRACE_MODULE, __LINE__,
                  "The null device could not take the place of a stopped script's descriptor: it stays open");
    const auto watch = engineWatches.find(engine);
    if (watch != engineWatches.end()) {
        close(watch->second);
        engineWatches.erase(watch);
    }
}

void PythonDescriptorsClear()
{
    for (PyObject *&original : originals) Py_CLEAR(original);
    for (PyObject *&original : makerOriginals) Py_CLEAR(original);
    Py_CLEAR(detachOriginal);
    Py_CLEAR(libraryFolder);
    Py_CLEAR(frozenPrefix);
    for (const auto &entry : bareDescriptors)
        if (entry.second.duplicate >= 0) close(entry.second.duplicate);
    bareDescriptors.clear();
    for (const auto &watch : engineWatches) close(watch.second);
    engineWatches.clear();
}
