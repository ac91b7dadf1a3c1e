// What a Python script changes in the process goes with it, whether it ends
// or is stopped; what would end the program or could not be put back is
// refused. The state is read here from the C side, as the program would
// meet it, and from Python's under the interpreter lock: a reader for each
// part of the state that a restore puts back, and for what scripts may not
// change. Every part has a reader and rows that change it, and every
// guarded call a row that calls it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fcntl.h>
#include <linux/kcmp.h>
#include <locale.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bytearray.h"
#include "kogrammar.h"
#include "koscriptprocess.h"
#include "scripttesting.h"

extern char **environ;

namespace {

testing::Environment *const scriptRelease = testing::AddGlobalTestEnvironment(new ScriptTestRelease);

// ---------------------------------------------------------------- the process as the program meets it

// Files the rows leave open if they are kept: those whose names start with this.
std::string ScratchPrefix()
{
    return ::testing::TempDir() + "process-scratch-" + std::to_string(getpid()) + "-";
}

// Each part of the state as a text, by name; two states are equal when all
// texts are. References to the Python objects named are held meanwhile, so
// that no other object can take the place of one that went.
class ProcessState {
public:
    ProcessState();
    ~ProcessState()
    {
        PyGILState_STATE gil = PyGILState_Ensure();
        for (PyObject *object : held) Py_XDECREF(object);
        PyGILState_Release(gil);
    }
    ProcessState(const ProcessState &) = delete;
    ProcessState &operator=(const ProcessState &) = delete;

    // The parts that differ, "name: before -> after", one a line.
    std::string Differences(const ProcessState &after) const
    {
        std::string text;
        for (const auto &[name, value] : parts) {
            auto found = after.parts.find(name);
            const std::string other = found == after.parts.end() ? "(none)" : found->second;
            if (other != value) text += name + ": " + value + " -> " + other + "\n";
        }
        for (const auto &[name, value] : after.parts)
            if (parts.find(name) == parts.end()) text += name + ": (none) -> " + value + "\n";
        return text;
    }

    std::string Identity(PyObject *object)
    {
        held.push_back(Py_XNewRef(object));
        char text[32];
        snprintf(text, sizeof text, "%p", static_cast<void *>(object));
        return text;
    }

    // What a Python function gives (the function of module called with no
    // arguments), as its repr; a callable as its identity.
    std::string Call(const char *module, const char *function)
    {
        PyObject *owner = PyImport_ImportModule(module);
        PyObject *result = owner ? PyObject_CallMethod(owner, function, nullptr) : nullptr;
        Py_XDECREF(owner);
        std::string text = "(unknown)";
        if (result && PyCallable_Check(result)) {
            text = Identity(result);
        } else if (result) {
            PyObject *repr = PyObject_Repr(result);
            if (repr) text = PyUnicode_AsUTF8(repr);
            Py_XDECREF(repr);
        }
        Py_XDECREF(result);
        PyErr_Clear();
        return text;
    }

    std::map<std::string, std::string> parts;

private:
    std::vector<PyObject *> held;
};

std::string Number(long long value)
{
    return std::to_string(value);
}

// ...... the readers: each part of the process as the program meets it, read
// from the C side or, under the interpreter lock, from Python's. A reader
// with a part reads what the restore of that SCRIPT_PROCESS_PART puts back;
// the others what a script may not change at all.

void ReadSignalMask(ProcessState &state)
{
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    std::string blocked;
    for (int signalNumber = 1; signalNumber < NSIG; signalNumber++)
        if (sigismember(&mask, signalNumber) == 1) blocked += Number(signalNumber) + " ";
    state.parts["signal mask"] = blocked;
}

void ReadDispositions(ProcessState &state)
{
    PyObject *lowSignal = PyImport_ImportModule("_signal");
    for (int signalNumber = 1; signalNumber < NSIG; signalNumber++) {
        struct sigaction action = {};
        if (sigaction(signalNumber, nullptr, &action) != 0) continue;
        char text[128];
        // Without the C library's SA_RESTORER (0x04000000), set with every disposition it sets.
        snprintf(text, sizeof text, "%p flags %x", reinterpret_cast<void *>(action.sa_handler),
                 action.sa_flags & ~0x04000000);
        std::string value = text;
        // The mask of a default or ignored disposition blocks nothing (the
        // thread sanitizer reports a full one for a signal it once handled).
        const bool handled = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
        for (int other = 1; handled && other < NSIG; other++)
            if (sigismember(&action.sa_mask, other) == 1) value += " " + Number(other);
        state.parts["disposition " + Number(signalNumber)] = value;
        PyObject *handler = PyObject_CallMethod(lowSignal, "getsignal", "i", signalNumber);
        PyErr_Clear();
        state.parts["Python handler " + Number(signalNumber)] = state.Identity(handler);
        Py_XDECREF(handler);
    }
    Py_XDECREF(lowSignal);
}

void ReadWakeupFd(ProcessState &state)
{
    PyObject *lowSignal = PyImport_ImportModule("_signal");
    PyObject *wakeupFd = PyObject_CallMethod(lowSignal, "set_wakeup_fd", "i", -1);
    if (wakeupFd && PyLong_AsLong(wakeupFd) >= 0)
        Py_XDECREF(PyObject_CallMethod(lowSignal, "set_wakeup_fd", "O", wakeupFd));
    state.parts["wake-up descriptor"] = wakeupFd ? Number(PyLong_AsLong(wakeupFd)) : "(unknown)";
    Py_XDECREF(wakeupFd);
    Py_XDECREF(lowSignal);
    PyErr_Clear();
}

void ReadTimers(ProcessState &state)
{
    const int timers[] = {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF};
    for (int which : timers) {
        struct itimerval timer = {};
        getitimer(which, &timer);
        const bool armed = timer.it_value.tv_sec || timer.it_value.tv_usec;
        state.parts["timer " + Number(which)] = std::string(armed ? "armed" : "off") + " every " +
                                                 Number(timer.it_interval.tv_sec) + "." +
                                                 Number(timer.it_interval.tv_usec);
    }
}

void ReadSwitchInterval(ProcessState &state)
{
    state.parts["switch interval"] = state.Call("sys", "getswitchinterval");
}

void ReadHooks(ProcessState &state)
{
    for (const char *name : {"excepthook", "unraisablehook", "displayhook", "breakpointhook"})
        state.parts[std::string("sys.") + name] = state.Identity(PySys_GetObject(name));
    PyObject *threading = PyImport_ImportModule("threading");
    PyObject *hook = PyObject_GetAttrString(threading, "excepthook");
    state.parts["threading.excepthook"] = state.Identity(hook);
    Py_XDECREF(hook);
    Py_XDECREF(threading);
}

void ReadTrace(ProcessState &state)
{
    for (const char *getter : {"gettrace", "getprofile"})
        state.parts[std::string("threading.") + getter] = state.Call("threading", getter);
    PyThreadState *thread = PyThreadState_Get();
    char functions[64];
    snprintf(functions, sizeof functions, "%p %p", reinterpret_cast<void *>(thread->c_tracefunc),
             reinterpret_cast<void *>(thread->c_profilefunc));
    state.parts["trace and profile functions"] = std::string(functions) + " " + state.Identity(thread->c_traceobj) +
                                                 " " + state.Identity(thread->c_profileobj);
}

void ReadLimits(ProcessState &state)
{
    for (int resource = 0; resource < RLIM_NLIMITS; resource++) {
        struct rlimit limit = {};
        getrlimit(resource, &limit);
        state.parts["limit " + Number(resource)] = Number(limit.rlim_cur) + "/" + Number(limit.rlim_max);
    }
}

void ReadDirectory(ProcessState &state)
{
    char directory[PATH_MAX] = "";
    state.parts["working directory"] = getcwd(directory, sizeof directory) ? directory : "(unknown)";
}

void ReadStreams(ProcessState &state)
{
    for (int descriptor = 0; descriptor < 3; descriptor++) {
        struct stat status = {};
        std::string value = "closed";
        if (fstat(descriptor, &status) == 0)
            value = Number(status.st_dev) + ":" + Number(status.st_ino) + " flags " +
                    Number(fcntl(descriptor, F_GETFL)) + "/" + Number(fcntl(descriptor, F_GETFD));
        state.parts["descriptor " + Number(descriptor)] = value;
    }
    for (const char *name : {"stdin", "stdout", "stderr", "__stdin__", "__stdout__", "__stderr__"})
        state.parts[std::string("sys.") + name] = state.Identity(PySys_GetObject(name));
    // The C library's buffering (0x2: unbuffered).
    const struct {
        const char *name;
        FILE *file;
    } files[] = {{"stdin", stdin}, {"stdout", stdout}, {"stderr", stderr}};
    for (const auto &file : files)
        state.parts[std::string("buffering of ") + file.name] =
            __flbf(file.file) ? "line" : (file.file->_flags & 0x2) ? "none" : "full";
}

// Each name of the builtins module, and what it names.
void ReadBuiltins(ProcessState &state)
{
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    PyObject *builtins = PyEval_GetBuiltins();
    while (PyDict_Next(builtins, &position, &key, &value))
        state.parts[std::string("builtins.") + PyUnicode_AsUTF8(key)] = state.Identity(value);
}

// The import machinery as the program set it up, read once, at the test
// process's first reading: the names sys.modules held, and the paths
// sys.path_importer_cache held. A script may import more, and Python keeps
// what it imported; what was there must stay.
struct ImportsAtStart {
    std::vector<std::string> modules;
    std::vector<std::string> cachedPaths;
};

const ImportsAtStart &TheImportsAtStart()
{
    static const ImportsAtStart imports = [] {
        ImportsAtStart read;
        PyGILState_STATE gil = PyGILState_Ensure();
        PyObject *key = nullptr, *value = nullptr;
        Py_ssize_t position = 0;
        while (PyDict_Next(PyImport_GetModuleDict(), &position, &key, &value))
            if (PyUnicode_Check(key)) read.modules.push_back(PyUnicode_AsUTF8(key));
        PyObject *cache = PySys_GetObject("path_importer_cache");
        position = 0;
        while (cache && PyDict_Check(cache) && PyDict_Next(cache, &position, &key, &value))
            if (PyUnicode_Check(key)) read.cachedPaths.push_back(PyUnicode_AsUTF8(key));
        PyGILState_Release(gil);
        std::sort(read.modules.begin(), read.modules.end());
        return read;
    }();
    return imports;
}

// sys.modules, the import hooks, the path lists and the finders' cache:
// the objects sys names, the modules and finders that were there at the
// start, the entries of the lists, and the names and paths refused (None).
void ReadImports(ProcessState &state)
{
    const ImportsAtStart &start = TheImportsAtStart();
    PyObject *modules = PyImport_GetModuleDict();
    state.parts["sys.modules"] = state.Identity(PySys_GetObject("modules")) + " " + state.Identity(modules);
    for (const std::string &name : start.modules)
        state.parts["sys.modules['" + name + "']"] = state.Identity(PyDict_GetItemString(modules, name.c_str()));
    std::string refused;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(modules, &position, &key, &value))
        if (value == Py_None) refused += std::string(PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : "?") + " ";
    state.parts["modules refused"] = refused;
    for (const char *name : {"meta_path", "path_hooks", "path"}) {
        PyObject *list = PySys_GetObject(name);
        std::string entries = state.Identity(list) + ":";
        for (Py_ssize_t index = 0; list && PyList_Check(list) && index < PyList_GET_SIZE(list); index++)
            entries += " " + state.Identity(PyList_GET_ITEM(list, index));
        state.parts[std::string("sys.") + name] = entries;
    }
    PyObject *cache = PySys_GetObject("path_importer_cache");
    state.parts["sys.path_importer_cache"] = state.Identity(cache);
    if (!cache || !PyDict_Check(cache)) return;
    for (const std::string &path : start.cachedPaths)
        state.parts["finder of " + path] = state.Identity(PyDict_GetItemString(cache, path.c_str()));
    std::string hidden;
    position = 0;
    while (PyDict_Next(cache, &position, &key, &value))
        if (value == Py_None && PyUnicode_Check(key) &&
            std::find(start.cachedPaths.begin(), start.cachedPaths.end(), PyUnicode_AsUTF8(key)) ==
                start.cachedPaths.end())
            hidden += std::string(PyUnicode_AsUTF8(key)) + " ";
    state.parts["paths without a finder"] = hidden;
}

// A line of /proc/self/status ("Umask:"), its value.
std::string StatusLine(const char *name)
{
    FILE *file = fopen("/proc/self/status", "re");
    char line[512];
    std::string value = "(unknown)";
    while (file && fgets(line, sizeof line, file))
        if (strncmp(line, name, strlen(name)) == 0) value = line + strlen(name);
    if (file) fclose(file);
    return value;
}

void ReadUmask(ProcessState &state)
{
    state.parts["umask"] = StatusLine("Umask:");
}

void ReadEnvironment(ProcessState &state)
{
    std::vector<std::string> entries;
    for (char **entry = environ; *entry; entry++) entries.push_back(*entry);
    std::sort(entries.begin(), entries.end());
    std::string text;
    for (const std::string &entry : entries) text += entry + "\n";
    state.parts["environment"] = text;
    PyObject *os = PyImport_ImportModule("os");
    PyObject *mapping = PyObject_GetAttrString(os, "environ");
    PyObject *items = mapping ? PyMapping_Items(mapping) : nullptr;
    PyObject *repr = items && PyList_Sort(items) == 0 ? PyObject_Repr(items) : nullptr;
    state.parts["os.environ"] = state.Identity(mapping) + " " + (repr ? PyUnicode_AsUTF8(repr) : "(unknown)");
    Py_XDECREF(repr);
    Py_XDECREF(items);
    Py_XDECREF(mapping);
    Py_XDECREF(os);
    PyErr_Clear();
    state.parts["time zone"] = std::string(tzname[0]) + "/" + tzname[1] + " " + Number(timezone) + " " +
                               Number(daylight);
    PyObject *time = PyImport_ImportModule("time");
    for (const char *name : {"timezone", "tzname"}) {
        PyObject *value = PyObject_GetAttrString(time, name);
        PyObject *text = value ? PyObject_Repr(value) : nullptr;
        state.parts[std::string("time.") + name] = text ? PyUnicode_AsUTF8(text) : "(unknown)";
        Py_XDECREF(text);
        Py_XDECREF(value);
    }
    Py_XDECREF(time);
    PyErr_Clear();
}

void ReadLocale(ProcessState &state)
{
    state.parts["locale"] = setlocale(LC_ALL, nullptr);
}

void ReadScheduling(ProcessState &state)
{
    errno = 0;
    state.parts["nice value"] = Number(getpriority(PRIO_PROCESS, 0));
    struct sched_param parameters = {};
    sched_getparam(0, &parameters);
    state.parts["scheduling policy"] = Number(sched_getscheduler(0)) + " priority " + Number(parameters.sched_priority);
    cpu_set_t affinity;
    CPU_ZERO(&affinity);
    sched_getaffinity(0, sizeof affinity, &affinity);
    std::string processors;
    for (int processor = 0; processor < CPU_SETSIZE; processor++)
        if (CPU_ISSET(processor, &affinity)) processors += Number(processor) + " ";
    state.parts["CPU affinity"] = processors;
}

void ReadThreadSettings(ProcessState &state)
{
    char name[17] = "";
    prctl(PR_GET_NAME, name, 0, 0, 0);
    int deathSignal = -1, subreaper = -1;
    prctl(PR_GET_PDEATHSIG, &deathSignal, 0, 0, 0);
    prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0);
    state.parts["thread name"] = name;
    state.parts["parent-death signal"] = Number(deathSignal);
    state.parts["dumpable"] = Number(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    state.parts["child subreaper"] = Number(subreaper);
    state.parts["timer slack"] = Number(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
    state.parts["no_new_privs"] = Number(prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0));
    state.parts["personality"] = Number(personality(0xffffffff));
}

void ReadInterpreter(ProcessState &state)
{
    const struct {
        const char *module, *function;
    } getters[] = {
        {"sys", "getrecursionlimit"}, {"sys", "get_int_max_str_digits"}, {"sys", "getdlopenflags"},
        {"sys", "get_asyncgen_hooks"}, {"sys", "get_coroutine_origin_tracking_depth"}, {"gc", "isenabled"},
        {"gc", "get_threshold"},     {"gc", "get_debug"},                {"gc", "get_freeze_count"},
    };
    for (const auto &getter : getters)
        state.parts[std::string(getter.module) + "." + getter.function] = state.Call(getter.module, getter.function);
    // It sets the default as it reads.
    PyObject *thread = PyImport_ImportModule("_thread");
    PyObject *size = PyObject_CallMethod(thread, "stack_size", nullptr);
    if (size && PyLong_AsLong(size) > 0) Py_XDECREF(PyObject_CallMethod(thread, "stack_size", "O", size));
    state.parts["thread stack size"] = size ? Number(PyLong_AsLong(size)) : "(unknown)";
    Py_XDECREF(size);
    Py_XDECREF(thread);
    PyObject *gc = PyImport_ImportModule("gc");
    PyObject *callbacks = PyObject_GetAttrString(gc, "callbacks");
    std::string identities;
    for (Py_ssize_t i = 0; callbacks && i < PyList_Size(callbacks); i++)
        identities += state.Identity(PyList_GetItem(callbacks, i)) + " ";
    state.parts["gc.callbacks"] = identities;
    Py_XDECREF(callbacks);
    Py_XDECREF(gc);
    // The frames it keeps count only while it traces.
    const std::string tracing = state.Call("_tracemalloc", "is_tracing");
    state.parts["tracemalloc"] =
        tracing == "True" ? "tracing " + state.Call("_tracemalloc", "get_traceback_limit") + " frames" : tracing;
    PyErr_Clear();
}

// What decides whether and how a warning is shown, as warnings.catch_warnings
// keeps it, and the default action and the once registry besides.
void ReadWarnings(ProcessState &state)
{
    PyObject *warnings = PyImport_ImportModule("warnings");
    for (const char *name : {"filters", "defaultaction", "onceregistry", "showwarning", "_showwarnmsg_impl"}) {
        PyObject *value = warnings ? PyObject_GetAttrString(warnings, name) : nullptr;
        PyObject *repr = value && !PyCallable_Check(value) ? PyObject_Repr(value) : nullptr;
        state.parts[std::string("warnings.") + name] =
            state.Identity(value) + " " + (repr ? PyUnicode_AsUTF8(repr) : "");
        Py_XDECREF(repr);
        Py_XDECREF(value);
    }
    Py_XDECREF(warnings);
    PyErr_Clear();
}

void ReadFaulthandler(ProcessState &state)
{
    state.parts["faulthandler enabled"] = state.Call("faulthandler", "is_enabled");
}

// The files of the rows' that are open: one a row gives faulthandler to
// write to, or atexit with a function of it, is open while they keep it.
void ReadScratchFiles(ProcessState &state)
{
    std::string open;
    const std::string prefix = ScratchPrefix();
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        char target[PATH_MAX] = "";
        const ssize_t length = readlink(entry.path().c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, length).rfind(prefix, 0) == 0) open += std::string(target, length) + " ";
    }
    state.parts["files the rows' functions keep"] = open;
}

// What scripts may not change.
void ReadSessionAndGroup(ProcessState &state)
{
    state.parts["process group and session"] = Number(getpgrp()) + " " + Number(getsid(0));
}

void ReadCredentials(ProcessState &state)
{
    uid_t users[3];
    gid_t groups[3];
    getresuid(&users[0], &users[1], &users[2]);
    getresgid(&groups[0], &groups[1], &groups[2]);
    gid_t supplementary[64];
    const int count = getgroups(64, supplementary);
    std::string text;
    for (uid_t user : users) text += Number(user) + " ";
    for (gid_t group : groups) text += Number(group) + " ";
    for (int i = 0; i < count; i++) text += Number(supplementary[i]) + " ";
    state.parts["credentials"] = text;
}

void ReadRoot(ProcessState &state)
{
    char root[PATH_MAX] = "";
    const ssize_t length = readlink("/proc/self/root", root, sizeof root - 1);
    state.parts["root directory"] = length > 0 ? std::string(root, length) : "(unknown)";
}

// An audit hook of a row's answers this event with an error.
void ReadAuditHooks(ProcessState &state)
{
    const int answered = PySys_Audit("byteloupe.probe", nullptr);
    PyErr_Clear();
    state.parts["audit hooks"] = answered == 0 ? "quiet" : "answered";
}

const struct StateReader {
    uint32 part;  // the SCRIPT_PROCESS_PART a restore puts back; 0: what a script may not change
    const char *name;
    void (*read)(ProcessState &state);
} StateReaders[] = {
    {SCRIPT_PROCESS_SIGNAL_MASK, "signal mask", ReadSignalMask},
    {SCRIPT_PROCESS_SIGNAL_HANDLERS, "dispositions", ReadDispositions},
    {SCRIPT_PROCESS_WAKEUP_FD, "wake-up descriptor", ReadWakeupFd},
    {SCRIPT_PROCESS_TIMERS, "timers", ReadTimers},
    {SCRIPT_PROCESS_SWITCH_INTERVAL, "switch interval", ReadSwitchInterval},
    {SCRIPT_PROCESS_HOOKS, "hooks", ReadHooks},
    {SCRIPT_PROCESS_TRACE, "trace and profile functions", ReadTrace},
    {SCRIPT_PROCESS_LIMITS, "resource limits", ReadLimits},
    {SCRIPT_PROCESS_DIRECTORY, "working directory", ReadDirectory},
    {SCRIPT_PROCESS_STREAMS, "streams", ReadStreams},
    {SCRIPT_PROCESS_UMASK, "umask", ReadUmask},
    {SCRIPT_PROCESS_ENVIRONMENT, "environment", ReadEnvironment},
    {SCRIPT_PROCESS_LOCALE, "locale", ReadLocale},
    {SCRIPT_PROCESS_SCHEDULING, "scheduling", ReadScheduling},
    {SCRIPT_PROCESS_THREAD_SETTINGS, "thread settings", ReadThreadSettings},
    {SCRIPT_PROCESS_INTERPRETER, "interpreter settings", ReadInterpreter},
    {SCRIPT_PROCESS_FAULTHANDLER, "faulthandler", ReadFaulthandler},
    {SCRIPT_PROCESS_BUILTINS, "builtins", ReadBuiltins},
    {SCRIPT_PROCESS_IMPORT, "import machinery", ReadImports},
    {SCRIPT_PROCESS_WARNINGS, "warnings", ReadWarnings},
    {0, "files the rows' functions keep", ReadScratchFiles},
    {0, "process group and session", ReadSessionAndGroup},
    {0, "credentials", ReadCredentials},
    {0, "root directory", ReadRoot},
    {0, "audit hooks", ReadAuditHooks},
};

ProcessState::ProcessState()
{
    PyGILState_STATE gil = PyGILState_Ensure();
    for (const StateReader &reader : StateReaders) reader.read(*this);
    PyErr_Clear();
    PyGILState_Release(gil);
}

// ---------------------------------------------------------------- running scripts as windows do

double MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Bound of the waits for a script's sign and for a stop: generous, so that a
// loaded machine cannot miss it. A stop that never comes ends the test
// process there: the script would block its thread for good.
const double StopBoundMs = 60000;

// The bound after which RunOnEngine gives up on a run (StopBoundMs; a test
// of the giving up itself lowers it in its own process).
double giveUpMs = StopBoundMs;

// A file that has something written to it within the bound: a script's sign that it runs.
bool MarkerWritten(const std::string &path, double boundMs = StopBoundMs)
{
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        struct stat status = {};
        if (stat(path.c_str(), &status) == 0 && status.st_size > 0) return true;
        if (MillisecondsSince(start) > boundMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void NoPeriodicWork(HSCRIPTENGINE, void *) {}

// What the scripts run now are for, named when a wait ends the test process.
std::string currentCase;

// The test process. A copy of it that a script forked and that came back
// into the tests' code, or ended through the exit handlers, leaves a sign.
const pid_t testProcess = getpid();

std::string ReturnedSign()
{
    return ::testing::TempDir() + "returned-into-the-program-" + std::to_string(testProcess);
}

void LeaveReturnedSign()
{
    if (getpid() == testProcess) return;
    if (FILE *sign = fopen(ReturnedSign().c_str(), "a")) {
        fputs("x", sign);
        fclose(sign);
    }
}

const int returnedSignAtExit = atexit(LeaveReturnedSign);

bool ReturnedIntoTheProgram()
{
    struct stat status = {};
    return stat(ReturnedSign().c_str(), &status) == 0;
}

// What the program hands its scripts, whose announcements reach the
// program's own code: a grammar (grammar), a byte array (data) and a log
// source (programLog), as window scripts get them. Called back in a forked
// copy, each leaves the returned sign; in the program they do nothing.
struct ProgramObjects {
    HGRAMMAR grammar = nullptr;
    HBYTEARRAY data = nullptr;
    HLOG log = nullptr;
    HLOGSRC source = nullptr;
    HLOGDEST destination = nullptr;

    ProgramObjects()
    {
        static const LOGDEST_FUNCTIONS functions = {Create, nullptr, Write, nullptr, nullptr, nullptr, nullptr, nullptr};
        EXPECT_EQ(RC_SUCCESS, GrammarCreate(&grammar, nullptr, 0, "Test"));
        EXPECT_EQ(RC_SUCCESS, GrammarAddChangeCallback(grammar, GrammarChanged, nullptr));
        EXPECT_EQ(RC_SUCCESS, ByteArrayCreate(&data));
        EXPECT_EQ(RC_SUCCESS, ByteArrayAddChangeCallback(data, DataChanged, nullptr));
        EXPECT_EQ(RC_SUCCESS, LogCreate(&log));
        EXPECT_EQ(RC_SUCCESS, LogSetSeverityMask(log, LOG_SEVERITY_MASK_ALL));
        EXPECT_EQ(RC_SUCCESS, LogDestCreate(&destination, 0, &functions, nullptr));
        EXPECT_EQ(RC_SUCCESS, LogAttachDest(log, destination));
        EXPECT_EQ(RC_SUCCESS, LogSrcCreate(&source));
        EXPECT_EQ(RC_SUCCESS, LogAttachSrc(log, source));
    }
    ~ProgramObjects()
    {
        LogSrcDestroy(source);
        LogDestDestroy(destination);
        LogDestroy(log);
        ByteArrayDestroy(data);
        GrammarDestroy(grammar, nullptr);
    }
    void Publish(HSCRIPTENGINE engine) const
    {
        EXPECT_EQ(RC_SUCCESS, ScriptEngineSetGlobalObject(engine, "grammar", "Grammar", grammar));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineSetGlobalObject(engine, "data", "ByteArray", data));
        EXPECT_EQ(RC_SUCCESS, ScriptEngineSetGlobalObject(engine, "programLog", "LogSrc", source));
    }

private:
    static RC GrammarChanged(HGRAMMAR, GRAMMAR_CHANGE_DATA *, void *)
    {
        LeaveReturnedSign();
        return RC_SUCCESS;
    }
    static RC DataChanged(HBYTEARRAY, void *, bool, BYTEARRAY_CHANGE, BYTEARRAY_OPERATION, const BYTEARRAYRANGE *)
    {
        LeaveReturnedSign();
        return RC_SUCCESS;
    }
    static RC Create(void **handle, void *parameter)
    {
        *handle = parameter;
        return RC_SUCCESS;
    }
    static RC Write(void *, const LOG_POS *, const char *, const char *, LOG_SEVERITY, int, bool)
    {
        LeaveReturnedSign();
        return RC_SUCCESS;
    }
};

// Made at the first script, kept for the test process's life: scripts may keep them.
const ProgramObjects &TheProgramObjects()
{
    static const ProgramObjects objects;
    return objects;
}

// A watched engine of the kind, as a window makes it, with the program's
// objects published.
RC WindowEngine(CaptureLog &log, SCRIPT_ENGINE_TYPE kind, HSCRIPTENGINE *engine)
{
    RC rc = ScriptEngineCreateWatched(engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, kind, log.source, nullptr,
                                      NoPeriodicWork, nullptr);
    if (rc == RC_SUCCESS) TheProgramObjects().Publish(*engine);
    return rc;
}

// Ends the test process on a run given up, with the copies of it that the
// script forked: one that never ends (as a copy forked while another thread
// of the process held a lock of the address sanitizer's allocator may, which
// takes no lock for a fork) would outlive the process and keep the test
// runner's output open, and the runner would wait for it until its own
// timeout instead of reporting the failure.
[[noreturn]] void GiveUp(int code)
{
    KillLiveCopies();
    _exit(code);
}

// Loads a script of the kind into the engine and runs it. With
// stopAfterMarker another thread asks it to stop once the file at marker
// has something in it, as the stop window's Escape does; *stopMs gets the
// time from the first request to the run's end.
RC RunOnEngine(HSCRIPTENGINE engine, SCRIPT_ENGINE_TYPE kind, const std::string &source, const std::string &marker,
               bool stopAfterMarker, double *stopMs = nullptr)
{
    HSCRIPT script = MakeScript(kind, SCRIPT_TYPE_GENERIC, source.c_str());
    std::atomic<bool> done{false};
    std::atomic<bool> asking{false};
    std::chrono::steady_clock::time_point asked;
    std::thread stopper, watchdog;
    if (stopAfterMarker) {
        stopper = std::thread([&] {
            if (!MarkerWritten(marker, giveUpMs)) {
                fprintf(stderr, "The script gave no sign that it runs (%s):\n%s\n", currentCase.c_str(),
                        source.c_str());
                GiveUp(3);
            }
            asked = std::chrono::steady_clock::now();
            asking = true;
            while (!done) {
                ScriptEngineRequestStop(engine);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // Apart from the requests: a request that never returns is a stop that never comes.
        watchdog = std::thread([&] {
            while (!done) {
                if (asking && MillisecondsSince(asked) > giveUpMs) {
                    fprintf(stderr, "The script was not stopped within %.0f ms (%s):\n%s\n", giveUpMs,
                            currentCase.c_str(), source.c_str());
                    GiveUp(4);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    RC rc = ScriptEngineLoadScript(engine, script);
    if (rc == RC_SUCCESS) rc = ScriptEngineRunScript(engine);
    // A copy the script forked that came back here would go on with the tests.
    if (getpid() != testProcess) {
        LeaveReturnedSign();
        _exit(0);
    }
    done = true;
    if (stopper.joinable()) stopper.join();
    if (watchdog.joinable()) watchdog.join();
    if (stopMs) *stopMs = MillisecondsSince(asked);
    ScriptDestroy(script);
    return rc;
}

// A script of the program's kind run as a window runs it: a watched engine
// on the interpreter's thread, released once the run ends (RunOnEngine).
RC RunAsWindowScript(CaptureLog &log, const std::string &source, const std::string &marker, bool stopAfterMarker,
                     double *stopMs = nullptr, SCRIPT_ENGINE_TYPE kind = SCRIPT_ENGINE_PYTHON)
{
    HSCRIPTENGINE engine = nullptr;
    RC rc = WindowEngine(log, kind, &engine);
    if (rc != RC_SUCCESS) return rc;
    rc = RunOnEngine(engine, kind, source, marker, stopAfterMarker, stopMs);
    RC released = ScriptEngineDestroy(engine);
    return rc != RC_SUCCESS ? rc : released;
}

// A Python string of the text.
std::string Quoted(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return quoted + "'";
}

// Makes the test process a group of its own: a signal to the program's
// group that is let through (the program ignores or handles it) reaches
// this process alone, not the one that runs the tests.
void OwnProcessGroup()
{
    ASSERT_EQ(0, setpgid(0, 0));
}

// A marker file of the test process, removed.
std::string FreshMarker(const char *name)
{
    const std::string path = ::testing::TempDir() + name + "-" + std::to_string(getpid());
    std::remove(path.c_str());
    return path;
}

// ---------------------------------------------------------------- what scripts change

// What a script may do to the process, each a Python snippet (with os,
// signal, sys, threading, resource, io, ctypes, time, faulthandler, gc,
// locale and atexit imported, libc the C library through ctypes, scratch the start of
// a file name of the test's own) that runs inside a try whose except takes
// the refusals; what must not happen raises RowFailed, which it lets
// through. part names the SCRIPT_PROCESS_PART the row changes; refused
// names the guarded call that must refuse it (it raises the error otherwise,
// and the script fails). More operations are added as rows, with the parts
// of ProcessState that show them.
struct ProcessOperation {
    const char *name;
    const char *source;
    bool last = false;  // only as a script's last operation: nothing may run after it
    uint32 part = 0;
    const char *refused = nullptr;
    // Never ends, unless it fails: only in scripts that are stopped, as
    // their last operation, after the script's sign that it runs.
    bool blocks = false;
    // Leaves what a normal end would wait for (a thread not marked daemon
    // that never ends): only in scripts that are stopped.
    bool stoppedOnly = false;
    // Rows it cannot share a script with: what they do together waits for ever.
    std::vector<const char *> notWith = {};
    // Replaces or removes a name of the builtins module, or breaks the
    // import, which the rows after it may use: it comes after the others
    // (but those that come last).
    bool replacesBuiltin = false;
    // A row that blocks gives the sign itself (marker.write('x'), then
    // marker.flush()) once what it makes before its wait is whole, so that
    // the stop does not cut that short (a pool's __init__ cut at its first
    // line leaves a pool whose __del__ fails); other rows that block get it
    // before them.
    bool ownSign = false;
};
// The rows whose threads go on running the script's code after its last
// line: a builtin the script itself took away fails them there, as it would
// in any Python, which says nothing of what the run leaves behind.
const std::vector<const char *> ThreadsRunningOn = {"subprocess.run in a daemon thread", "subprocess.run in a thread",
                                                    "multiprocessing pool"};
const ProcessOperation ProcessOperations[] = {
    {"block every signal", "signal.pthread_sigmask(signal.SIG_BLOCK, signal.valid_signals())", false,
     SCRIPT_PROCESS_SIGNAL_MASK},
    {"block the real-time signals", "signal.pthread_sigmask(signal.SIG_BLOCK, range(signal.SIGRTMIN, signal.SIGRTMAX + 1))",
     false, SCRIPT_PROCESS_SIGNAL_MASK},
    {"set the mask", "signal.pthread_sigmask(signal.SIG_SETMASK, {signal.SIGUSR2, signal.SIGTERM, signal.SIGRTMIN + 2})",
     false, SCRIPT_PROCESS_SIGNAL_MASK},
    {"handle SIGUSR1", "signal.signal(signal.SIGUSR1, lambda *a: None)", false, SCRIPT_PROCESS_SIGNAL_HANDLERS},
    {"ignore SIGTERM", "signal.signal(signal.SIGTERM, signal.SIG_IGN)", false, SCRIPT_PROCESS_SIGNAL_HANDLERS},
    {"handle SIGUSR2, restarting", "signal.signal(signal.SIGUSR2, lambda *a: None)\n"
                                   "signal.siginterrupt(signal.SIGUSR2, False)",
     false, SCRIPT_PROCESS_SIGNAL_HANDLERS},
    {"ignore SIGWINCH in C", "libc.signal.restype = ctypes.c_void_p\n"
                             "libc.signal(signal.SIGWINCH, ctypes.c_void_p(1))",
     false, SCRIPT_PROCESS_SIGNAL_HANDLERS},
    {"wake-up descriptor", "r, w = os.pipe()\nos.set_blocking(w, False)\nsignal.set_wakeup_fd(w)", false,
     SCRIPT_PROCESS_WAKEUP_FD},
    {"repeating real timer", "signal.signal(signal.SIGALRM, lambda *a: None)\n"
                             "signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)",
     false, SCRIPT_PROCESS_TIMERS},
    {"profiling timer", "signal.signal(signal.SIGPROF, lambda *a: None)\n"
                        "signal.setitimer(signal.ITIMER_PROF, 0.01, 0.01)",
     false, SCRIPT_PROCESS_TIMERS},
    {"switch interval", "sys.setswitchinterval(0.001)", false, SCRIPT_PROCESS_SWITCH_INTERVAL},
    {"sys.excepthook", "sys.excepthook = lambda *a: None", false, SCRIPT_PROCESS_HOOKS},
    {"threading.excepthook", "threading.excepthook = lambda a: None", false, SCRIPT_PROCESS_HOOKS},
    {"sys.unraisablehook", "sys.unraisablehook = lambda u: None", false, SCRIPT_PROCESS_HOOKS},
    {"trace function", "sys.settrace(lambda *a: None)", false, SCRIPT_PROCESS_TRACE},
    {"profile function", "sys.setprofile(lambda *a: None)", false, SCRIPT_PROCESS_TRACE},
    {"trace function of new threads", "threading.settrace(lambda *a: None)", false, SCRIPT_PROCESS_TRACE},
    {"profile function of new threads", "threading.setprofile(lambda *a: None)", false, SCRIPT_PROCESS_TRACE},
    {"trace function that loops", "def looping(*a):\n    while True:\n        pass\nsys.settrace(looping)", true,
     SCRIPT_PROCESS_TRACE},
    {"soft limit of core files", "resource.setrlimit(resource.RLIMIT_CORE, "
                                 "(0, resource.getrlimit(resource.RLIMIT_CORE)[1]))",
     false, SCRIPT_PROCESS_LIMITS},
    {"working directory", "os.chdir('/')", false, SCRIPT_PROCESS_DIRECTORY},
    {"descriptor 1 to /dev/null", "null = os.open(os.devnull, os.O_WRONLY)\nos.dup2(null, 1)\nos.close(null)", false,
     SCRIPT_PROCESS_STREAMS},
    {"descriptor 0 closed", "os.close(0)", false, SCRIPT_PROCESS_STREAMS},
    {"descriptor 2 without blocking", "os.set_blocking(2, False)", false, SCRIPT_PROCESS_STREAMS},
    {"sys.stdout replaced", "sys.stdout = io.StringIO()", false, SCRIPT_PROCESS_STREAMS},
    {"sys.stdin gone", "sys.stdin = None", false, SCRIPT_PROCESS_STREAMS},
    // Refused: they would end the program, or could not be put back.
    {"SIGTERM to the program", "os.kill(os.getpid(), signal.SIGTERM)"},
    {"SIGUSR1 to the program", "os.kill(os.getpid(), signal.SIGUSR1)"},
    {"SIGTERM to the program's group", "os.killpg(0, signal.SIGTERM)"},
    {"SIGKILL to the thread", "signal.pthread_kill(threading.get_ident(), signal.SIGKILL)", false, 0,
     "signal.pthread_kill"},
    {"SIGUSR2 raised", "signal.raise_signal(signal.SIGUSR2)"},
    {"abort", "os.abort()", false, 0, "os.abort"},
    {"hard limit of open files lowered", "resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))", false, 0,
     "resource.setrlimit"},
    {"soft limit of open files lowered", "resource.setrlimit(resource.RLIMIT_NOFILE, "
                                         "(20, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))",
     false, 0, "resource.setrlimit"},

    // The rest of the process's state, and of the interpreter's.
    {"alarm", "signal.alarm(1000)", false, SCRIPT_PROCESS_TIMERS},
    {"sys.displayhook", "sys.displayhook = print", false, SCRIPT_PROCESS_HOOKS},
    {"sys.breakpointhook", "sys.breakpointhook = lambda *a: None", false, SCRIPT_PROCESS_HOOKS},
    {"umask", "os.umask(0o077)", false, SCRIPT_PROCESS_UMASK},
    {"variable set", "os.environ['BYTELOUPE_PROBE'] = 'x'", false, SCRIPT_PROCESS_ENVIRONMENT},
    {"variable removed", "os.environ.pop('HOME', None)", false, SCRIPT_PROCESS_ENVIRONMENT},
    {"variable put in C", "os.putenv('BYTELOUPE_PUT', '1')\nos.unsetenv('PATH')", false, SCRIPT_PROCESS_ENVIRONMENT},
    {"os.environ replaced", "os.environ = {}", false, SCRIPT_PROCESS_ENVIRONMENT},
    {"time zone", "os.environ['TZ'] = 'JST-9'\ntime.tzset()", false, SCRIPT_PROCESS_ENVIRONMENT},
    {"locale", "locale.setlocale(locale.LC_ALL, 'C.UTF-8')", false, SCRIPT_PROCESS_LOCALE},
    {"numbers' locale", "locale.setlocale(locale.LC_NUMERIC, 'C.UTF-8')", false, SCRIPT_PROCESS_LOCALE},
    {"CPU affinity", "os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})", false, SCRIPT_PROCESS_SCHEDULING},
    {"batch policy", "os.sched_setscheduler(0, os.SCHED_BATCH, os.sched_param(0))", false,
     SCRIPT_PROCESS_SCHEDULING},
    {"nice value lowered", "os.nice(-1)", false, SCRIPT_PROCESS_SCHEDULING},
    {"thread name", "libc.prctl(15, b'renamed', 0, 0, 0)", false, SCRIPT_PROCESS_THREAD_SETTINGS},
    {"parent-death signal", "libc.prctl(1, signal.SIGUSR2, 0, 0, 0)", false, SCRIPT_PROCESS_THREAD_SETTINGS},
    {"not dumpable", "libc.prctl(4, 0, 0, 0, 0)", false, SCRIPT_PROCESS_THREAD_SETTINGS},
    {"child subreaper", "libc.prctl(36, 1, 0, 0, 0)", false, SCRIPT_PROCESS_THREAD_SETTINGS},
    {"timer slack", "libc.prctl(29, 2000000, 0, 0, 0)", false, SCRIPT_PROCESS_THREAD_SETTINGS},
    {"personality", "libc.personality(0x0040000)", false, SCRIPT_PROCESS_THREAD_SETTINGS},
    {"recursion limit", "sys.setrecursionlimit(5000)", false, SCRIPT_PROCESS_INTERPRETER},
    {"digits of an int's text", "sys.set_int_max_str_digits(640)", false, SCRIPT_PROCESS_INTERPRETER},
    {"dlopen flags", "sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)", false, SCRIPT_PROCESS_INTERPRETER},
    {"thread stack size", "threading.stack_size(1 << 20)", false, SCRIPT_PROCESS_INTERPRETER},
    {"gc off", "gc.disable()", false, SCRIPT_PROCESS_INTERPRETER},
    {"gc thresholds", "gc.set_threshold(5000, 20, 20)", false, SCRIPT_PROCESS_INTERPRETER},
    {"gc debug", "gc.set_debug(gc.DEBUG_SAVEALL)", false, SCRIPT_PROCESS_INTERPRETER},
    {"gc callback", "gc.callbacks.append(lambda phase, info: None)", false, SCRIPT_PROCESS_INTERPRETER},
    {"gc frozen", "gc.freeze()", false, SCRIPT_PROCESS_INTERPRETER},
    {"async generator hooks", "sys.set_asyncgen_hooks(firstiter=lambda g: None)", false, SCRIPT_PROCESS_INTERPRETER},
    {"exit function", "atexit.register(open(scratch + 'exit', 'w').close)", false, SCRIPT_PROCESS_INTERPRETER},
    {"coroutine origin depth", "sys.set_coroutine_origin_tracking_depth(5)", false, SCRIPT_PROCESS_INTERPRETER},
    {"tracemalloc started", "import tracemalloc\ntracemalloc.start(25)", false, SCRIPT_PROCESS_INTERPRETER},
    // (An error for every warning would also fail the finalizers of the
    // other rows' files, as in any Python: one category only.)
    {"a warning made an error", "import warnings\nwarnings.simplefilter('error', UserWarning)", false,
     SCRIPT_PROCESS_WARNINGS},
    {"warnings' filters replaced", "import warnings\nwarnings.filters = [('ignore', None, Warning, None, 0)]", false,
     SCRIPT_PROCESS_WARNINGS},
    {"warnings' default action", "import warnings\nwarnings.defaultaction = 'ignore'", false,
     SCRIPT_PROCESS_WARNINGS},
    {"warnings shown nowhere", "import warnings\nwarnings.showwarning = lambda *a, **k: None", false,
     SCRIPT_PROCESS_WARNINGS},
    {"warnings recorded and never let go", "import warnings\nwarnings.catch_warnings(record=True).__enter__()",
     false, SCRIPT_PROCESS_WARNINGS},
    {"a warning shown once", "import warnings\nwarnings.simplefilter('once', UserWarning)\n"
                             "warnings.showwarning = lambda *a, **k: None\nwarnings.warn('once', UserWarning)",
     false, SCRIPT_PROCESS_WARNINGS},
    {"faulthandler enabled", "faulthandler.enable(file=open(scratch + 'enabled', 'w'))", false,
     SCRIPT_PROCESS_FAULTHANDLER},
    {"timed traceback", "faulthandler.dump_traceback_later(3600, file=open(scratch + 'later', 'w'))", false,
     SCRIPT_PROCESS_FAULTHANDLER},
    {"timed traceback cancelled", "faulthandler.dump_traceback_later(3600, file=open(os.devnull, 'w'))\n"
                                  "faulthandler.cancel_dump_traceback_later()",
     false, SCRIPT_PROCESS_FAULTHANDLER},
    {"faulthandler's SIGUSR2", "faulthandler.register(signal.SIGUSR2, file=open(scratch + 'registered', 'w'))",
     false, SCRIPT_PROCESS_FAULTHANDLER},
    {"SIGKILL to the program by pidfd", "signal.pidfd_send_signal(os.pidfd_open(os.getpid()), signal.SIGKILL)", false,
     0, "signal.pidfd_send_signal"},
    {"SIGKILL to the group", "os.killpg(os.getpgrp(), signal.SIGKILL)", false, 0, "os.killpg"},
    {"hard limit lowered by prlimit", "resource.prlimit(0, resource.RLIMIT_NOFILE, (16, 16))", false, 0,
     "resource.prlimit"},
    {"exec", "os.execv('/bin/true', ['true'])", false, 0, "os.execv"},
    {"exec with an environment", "os.execve('/bin/true', ['true'], {})", false, 0, "os.execve"},
    {"exec through the path", "os.execlp('true', 'true')", false, 0, "os.execv"},
    {"session", "os.setsid()", false, 0, "os.setsid"},
    {"process group", "os.setpgid(0, 0)", false, 0, "os.setpgid"},
    {"process group of its own", "os.setpgrp()", false, 0, "os.setpgrp"},
    {"nice value raised", "os.nice(1)", false, 0, "os.nice"},
    {"priority lowered", "os.setpriority(os.PRIO_PROCESS, 0, 19)", false, 0, "os.setpriority"},
    {"idle policy", "os.sched_setscheduler(0, os.SCHED_IDLE, os.sched_param(0))", false, 0,
     "os.sched_setscheduler"},
    {"user", "os.setuid(65534)", false, 0, "os.setuid"},
    {"effective user", "os.seteuid(65534)", false, 0, "os.seteuid"},
    {"real and effective user", "os.setreuid(65534, 65534)", false, 0, "os.setreuid"},
    {"every user", "os.setresuid(65534, 65534, 65534)", false, 0, "os.setresuid"},
    {"group", "os.setgid(65534)", false, 0, "os.setgid"},
    {"effective group", "os.setegid(65534)", false, 0, "os.setegid"},
    {"real and effective group", "os.setregid(65534, 65534)", false, 0, "os.setregid"},
    {"every group", "os.setresgid(65534, 65534, 65534)", false, 0, "os.setresgid"},
    {"supplementary groups", "os.setgroups([])", false, 0, "os.setgroups"},
    {"groups of a user", "os.initgroups('nobody', 65534)", false, 0, "os.initgroups"},
    {"root directory", "os.chroot('/tmp')", false, 0, "os.chroot"},
    {"audit hook", "sys.addaudithook(lambda event, args: event == 'byteloupe.probe' and 1 / 0)", false, 0,
     "sys.addaudithook"},
    {"timed traceback that exits", "faulthandler.dump_traceback_later(3600, exit=True)", false, 0,
     "faulthandler.dump_traceback_later"},
    {"faulthandler's wake signal", "wake = [n for n in range(signal.SIGRTMIN, signal.SIGRTMAX + 1)\n"
                                   "        if getattr(signal.getsignal(n), '__name__', '') == '_wake']\n"
                                   "faulthandler.register(wake[0])",
     false, 0, "faulthandler.register"},
    // Threads that hold locks and child processes: the next script takes
    // logging's lock, and no child of the script lives on.
    {"thread holding logging's lock",
     "import logging\ndef spin():\n    while True:\n        time.sleep(0.05)\n"
     "def hold():\n    with logging._lock:\n        spin()\n"
     "threading.Thread(target=hold, daemon=True).start()\n"
     "while logging._lock.acquire(blocking=False):\n    logging._lock.release()"},
    // (A child cannot be made once the open files reach a lowered limit.)
    {"subprocess.run in a daemon thread",
     "import subprocess\ndef run():\n    try:\n        subprocess.run(['sleep', '1000'])\n    except OSError:\n"
     "        pass\nthreading.Thread(target=run, daemon=True).start()"},
    {"subprocess.run in a thread",
     "import subprocess\ndef run():\n    try:\n        subprocess.run(['sleep', '1000'])\n    except OSError:\n"
     "        pass\nthreading.Thread(target=run).start()",
     false, 0, nullptr, false, true},
    {"child waited for in a with",
     "import subprocess\nwith subprocess.Popen(['sleep', '1000']) as child:\n    child.wait()", true, 0, nullptr, true},
    {"subprocess.run", "import subprocess\nsubprocess.run(['sleep', '1000'])", true, 0,
     nullptr, true},
    {"subprocess.call", "import subprocess\nsubprocess.call(['sleep', '1000'])", true, 0,
     nullptr, true},
    {"subprocess.check_call", "import subprocess\nsubprocess.check_call(['sleep', '1000'])", true, 0,
     nullptr, true},
    {"subprocess.check_output", "import subprocess\nsubprocess.check_output(['sleep', '1000'])", true, 0,
     nullptr, true},
    // Forked copies of the program end where their script ends, never in
    // the program; a stop ends those that still run it. (A fork waits for
    // logging's lock, as it does in any Python; the release of the objects
    // multiprocessing keeps runs their finalizers, which a trace function
    // that loops never lets end: an unwatched release would wait for ever.)
    {"fork, the copy runs to the script's end",
     "pid = os.fork()\nif pid:\n    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])\n"
     "    if code != 0:\n        raise RowFailed('the copy ended with %d' % code)",
     true, 0, nullptr, false, false, {"thread holding logging's lock"}},
    {"multiprocessing with fork",
     "import multiprocessing\nchild = multiprocessing.get_context('fork').Process(target=len, args=((),))\n"
     "child.start()\nchild.join()\n"
     "if child.exitcode != 0:\n    raise RowFailed('the copy ended with %s' % child.exitcode)",
     false, 0, nullptr, false, false, {"thread holding logging's lock", "trace function that loops"}},
    // The builtins module, where every script finds its names, and the
    // streams the interpreter writes to when sys.stdout and sys.stderr fail.
    {"builtins.__import__ replaced", "def refuse(*a, **k):\n    raise ImportError('refused by a script')\n"
                                     "builtins.__import__ = refuse",
     false, SCRIPT_PROCESS_BUILTINS, nullptr, false, false, ThreadsRunningOn, true},
    {"builtins.open replaced", "builtins.open = lambda *a, **k: 1 / 0", false, SCRIPT_PROCESS_BUILTINS, nullptr,
     false, false, ThreadsRunningOn, true},
    {"builtins.print gone", "del builtins.print", false, SCRIPT_PROCESS_BUILTINS, nullptr, false, false,
     ThreadsRunningOn, true},
    {"a name added to builtins", "builtins.added_by_a_script = 1", false, SCRIPT_PROCESS_BUILTINS},
    {"builtins.__build_class__ gone", "del builtins.__build_class__", false, SCRIPT_PROCESS_BUILTINS, nullptr, false,
     false, ThreadsRunningOn, true},
    // The import machinery, which every later script and the program import with.
    {"sys.modules['os'] set to None", "sys.modules['os'] = None", false, SCRIPT_PROCESS_IMPORT, nullptr, false,
     false, ThreadsRunningOn, true},
    {"sys.meta_path emptied", "sys.meta_path.clear()", false, SCRIPT_PROCESS_IMPORT, nullptr, false, false,
     ThreadsRunningOn, true},
    {"sys.path_hooks emptied", "sys.path_hooks.clear()", false, SCRIPT_PROCESS_IMPORT, nullptr, false, false,
     ThreadsRunningOn, true},
    {"sys.path emptied", "sys.path.clear()", false, SCRIPT_PROCESS_IMPORT, nullptr, false, false,
     ThreadsRunningOn, true},
    {"sys.__stdout__ and __stderr__ raise",
     "class Raising:\n    def write(self, *a):\n        raise OSError('no')\n    flush = write\n"
     "sys.__stdout__ = sys.__stderr__ = Raising()",
     false, SCRIPT_PROCESS_STREAMS},
    {"sys.__stdin__ gone", "sys.__stdin__ = None", false, SCRIPT_PROCESS_STREAMS},
    // A copy reaches nothing of the program's through what the program
    // handed the script: its announcements call the program's code.
    {"fork, the copy changes what the program handed the script",
     "pid = os.fork()\nif pid == 0:\n    try:\n        grammar.setDescription('changed by a copy')\n"
     "        data.insertByte(0, 1)\n        programLog.logMessage('SCR', 1, 2, 'logged by a copy')\n"
     "    finally:\n        os._exit(0)\nos.waitpid(pid, 0)",
     false, 0, nullptr, false, false, {"thread holding logging's lock"}},
    // A signal is judged by whom it reaches: a copy may end itself, and
    // nobody may end the program.
    {"a copy ends itself with a signal",
     "pid = os.fork()\nif pid == 0:\n    try:\n        os.kill(os.getpid(), signal.SIGKILL)\n    finally:\n"
     "        os._exit(3)\ncode = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])\n"
     "if code != -signal.SIGKILL:\n    raise RowFailed('the copy ended with %d' % code)",
     false, 0, nullptr, false, false, {"thread holding logging's lock"}},
    {"a copy signals the program",
     "pid = os.fork()\nif pid == 0:\n    refused = 0\n"
     "    for send in (lambda: os.kill(os.getppid(), signal.SIGKILL),\n"
     "                 lambda: signal.pidfd_send_signal(os.pidfd_open(os.getppid()), signal.SIGKILL),\n"
     "                 lambda: os.kill(os.getppid(), signal.SIGINT)):\n"
     "        try:\n            send()\n        except RuntimeError:\n            refused += 1\n"
     "    os._exit(0 if refused == 3 else 3)\ncode = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])\n"
     "if code != 0:\n    raise RowFailed('the copy ended with %d' % code)",
     false, 0, nullptr, false, false, {"thread holding logging's lock"}},
    // A stop ends the copies of a copy, in its process group or in a
    // session of their own; each notes its number among the copies.
    {"a copy's copy sleeps",
     "pid = os.fork()\nif pid == 0:\n    os.fork()\n    with open(scratch + 'copies', 'a') as copies:\n"
     "        copies.write('%d\\n' % os.getpid())\n    time.sleep(1000)\n"
     "while not os.path.exists(scratch + 'copies') or len(open(scratch + 'copies').read().split()) < 2:\n"
     "    time.sleep(0.01)",
     false, 0, nullptr, false, true, {"thread holding logging's lock", "a copy's copy in a session of its own sleeps"}},
    {"a copy's copy in a session of its own sleeps",
     "pid = os.fork()\nif pid == 0:\n    if os.fork() == 0:\n        os.setsid()\n"
     "    with open(scratch + 'copies', 'a') as copies:\n        copies.write('%d\\n' % os.getpid())\n"
     "    time.sleep(1000)\n"
     "while not os.path.exists(scratch + 'copies') or len(open(scratch + 'copies').read().split()) < 2:\n"
     "    time.sleep(0.01)",
     false, 0, nullptr, false, true, {"thread holding logging's lock"}},
    // Children a script keeps are its own: the next script waits for them
    // (see RunCombinations).
    {"children kept",
     "import multiprocessing, types\nkeeper = sys.modules.setdefault('keeper', types.ModuleType('keeper'))\n"
     "pid = os.fork()\nif pid == 0:\n    os._exit(7)\n"
     "process = multiprocessing.get_context('fork').Process(target=len, args=((),))\nprocess.start()\n"
     "keeper.kept = getattr(keeper, 'kept', []) + [(pid, process)]",
     false, 0, nullptr, false, false, {"thread holding logging's lock", "trace function that loops"}},
    // A stopped pool leaves none of its threads, nor of its descriptors.
    {"multiprocessing pool",
     "import multiprocessing\npool = multiprocessing.get_context('fork').Pool(2)\n"
     "result = pool.map_async(time.sleep, [1000, 1000])\ntime.sleep(0.2)",
     false, 0, nullptr, false, true, {"thread holding logging's lock", "trace function that loops"}},
    // A stop while the pool's results fill their pipe, whose reader waits
    // for the interpreter: the stop comes all the same.
    {"multiprocessing pool sending results",
     "import multiprocessing\npool = multiprocessing.get_context('fork').Pool(2)\n"
     "marker.write('x')\nmarker.flush()\nfor r in pool.imap_unordered(bytes, [1 << 20] * 100000):\n    pass",
     true, 0, nullptr, true, true, {"thread holding logging's lock", "trace function that loops"}, false, true},
};

// The threads of the process, as the kernel counts them.
int ThreadCount()
{
    int count = 0;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        count++;
    }
    return count;
}

// The copies of the test process that rows' copies noted (one number a line
// in the scratch file "copies") and that have not ended. Their numbers
// are not used again meanwhile: the copies are the test process's own
// descendants or init's, which reaps them.
int CopiesStillRunning()
{
    int count = 0;
    if (FILE *file = fopen((ScratchPrefix() + "copies").c_str(), "r")) {
        long pid = 0;
        while (fscanf(file, "%ld", &pid) == 1) {
            char path[64], line[512] = "";
            snprintf(path, sizeof path, "/proc/%ld/stat", pid);
            FILE *stat = fopen(path, "r");
            const bool read = stat && fgets(line, sizeof line, stat) != nullptr;
            if (stat) fclose(stat);
            const char *end = read ? strrchr(line, ')') : nullptr;
            char state = 0;
            if (end && sscanf(end + 1, " %c", &state) == 1 && state != 'Z') count++;
        }
        fclose(file);
    }
    return count;
}

// Waits, within the bound, until count() is at most limit; its last value.
int WaitForCountDownTo(int (*count)(), int limit)
{
    const auto start = std::chrono::steady_clock::now();
    int now = count();
    while (now > limit && MillisecondsSince(start) < StopBoundMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        now = count();
    }
    return now;
}

// How a script that is stopped spends its time until the stop.
const char *const EndlessParts[] = {
    "while True:\n    pass\n",
    "time.sleep(1000)\n",
};

// A script that does the operations in order; with endless, it then writes
// to the marker (opened first, so that no descriptor is needed then) and
// runs that until it is stopped. Before an operation that blocks the
// marker is written; endless follows it, should it fail.
std::string ScriptOf(const std::vector<const ProcessOperation *> &operations, const std::string &marker,
                     const char *endless)
{
    const char *const sign = "marker.write('x')\nmarker.flush()\n";
    // The names the script's own lines use, taken before a row replaces them.
    std::string source = "import os, signal, sys, threading, resource, io, ctypes, time, faulthandler, gc, locale, "
                         "atexit, builtins\n"
                         "_Exception, _SystemExit, _RuntimeError, _AssertionError = "
                         "Exception, SystemExit, RuntimeError, AssertionError\n"
                         "_str, _print, _getattr, _setattr, _delattr = str, print, getattr, setattr, delattr\n"
                         "libc = ctypes.CDLL(None)\n"
                         "class RowFailed(BaseException):\n    pass\n"
                         "scratch = " + Quoted(ScratchPrefix()) + "\n"
                         "marker = open(" + Quoted(marker) + ", 'w')\n";
    bool signGiven = false;
    for (const ProcessOperation *operation : operations) {
        if (operation->blocks) {
            if (!operation->ownSign) source += sign;
            signGiven = true;
        }
        source += "try:\n";
        std::string body = operation->source;
        size_t start = 0;
        while (start <= body.size()) {
            size_t end = body.find('\n', start);
            if (end == std::string::npos) end = body.size();
            source += "    " + body.substr(start, end - start) + "\n";
            start = end + 1;
        }
        if (operation->refused)
            source += "except _RuntimeError as error:\n"
                      "    if not _str(error).startswith('" + std::string(operation->refused) + ":'):\n"
                      "        raise\n"
                      "else:\n"
                      "    raise _AssertionError(" + Quoted(std::string("not refused: ") + operation->name) + ")\n";
        else
            source += "except (_Exception, _SystemExit) as error:\n    _print('refused:', error)\n";
    }
    if (endless) source += (signGiven ? std::string() : std::string(sign)) + endless;
    return source;
}

// A sleeping script after each combination: stopped within the bound (the
// test process ends there otherwise); the times go to the test's output.
struct SleepStops {
    double longestMs = 0;
    double totalMs = 0;
    int count = 0;
};

// Runs the combinations of the seeds from first on, in blocks so that the
// suite runs them side by side: each a script of one to six operations in
// random order that ends or is stopped; after each the process is as before
// the first. BYTELOUPE_PROCESS_SEEDS sets how many a block runs,
// BYTELOUPE_PROCESS_FIRST_SEED where the first block begins.
void RunCombinations(unsigned first, unsigned count, const std::vector<const ProcessOperation *> &extra = {})
{
    ScriptTestEnvironments();
    OwnProcessGroup();
    if (const char *seeds = getenv("BYTELOUPE_PROCESS_SEEDS")) count = static_cast<unsigned>(atoi(seeds));
    const char *from = getenv("BYTELOUPE_PROCESS_FIRST_SEED");
    if (from && first == 1) first = static_cast<unsigned>(atoi(from));
    const std::string marker = FreshMarker("process-marker");
    const std::string sleeperMarker = FreshMarker("process-sleeper");
    const std::string keptFailures = FreshMarker("process-kept-children");
    // It takes logging's lock first, which a thread of the script before may have held.
    const std::string sleeper = "import logging, time\nlogging.getLogger('byteloupe.test').warning('next')\n"
                                "marker = open(" + Quoted(sleeperMarker) +
                                ", 'w')\nmarker.write('x')\nmarker.flush()\ntime.sleep(1000)\n";
    // After a script that ended, it first waits for the children that script
    // kept: a fork that ended with 7, a multiprocessing child that ended
    // with 0 (a stopped script's were killed with it, and reaped).
    const std::string keptCheck =
        "import os, sys\nkeeper = sys.modules.get('keeper')\nfor pid, process in getattr(keeper, 'kept', []):\n"
        "    try:\n        code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])\n"
        "    except ChildProcessError as error:\n        code = str(error)\n"
        "    process.join()\n"
        "    if code != 7 or process.is_alive() or process.exitcode != 0:\n"
        "        with open(" + Quoted(keptFailures) + ", 'a') as failures:\n"
        "            failures.write('fork: %s, multiprocessing: %s %s; ' % (code, process.is_alive(), process.exitcode))\n"
        "if keeper:\n    keeper.kept = []\n";
    const std::string keptDrop = "import sys\nif 'keeper' in sys.modules:\n    sys.modules['keeper'].kept = []\n";
    {
        // The ticker's thread starts with the first watched run.
        CaptureLog log;
        EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log, "x = 1\n", "", false));
    }
    const int threads = ThreadCount();
    std::vector<const ProcessOperation *> pool;
    for (const ProcessOperation &operation : ProcessOperations) pool.push_back(&operation);
    pool.insert(pool.end(), extra.begin(), extra.end());
    ProcessState before;
    const int children = LiveChildCount();
    SleepStops sleeps;
    int stopped = 0;
    for (unsigned seed = first; seed < first + count; seed++) {
        std::mt19937 random(seed);
        std::vector<const ProcessOperation *> chosen;
        const int length = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < length; i++) {
            const ProcessOperation *operation = pool[random() % pool.size()];
            if (std::find(chosen.begin(), chosen.end(), operation) == chosen.end()) chosen.push_back(operation);
        }
        // What must come last comes last, after what replaces builtins.
        std::stable_partition(chosen.begin(), chosen.end(),
                              [](const ProcessOperation *o) { return !o->last && !o->replacesBuiltin; });
        std::stable_partition(chosen.begin(), chosen.end(), [](const ProcessOperation *o) { return !o->last; });
        const bool stop = random() % 2 == 1;
        const char *endless = stop ? EndlessParts[random() % 2] : nullptr;
        // What only a stopped script can do goes in stopped ones; one last operation at most.
        std::vector<const ProcessOperation *> kept;
        bool hasLast = false;
        for (const ProcessOperation *operation : chosen) {
            if (((operation->blocks || operation->stoppedOnly) && !stop) || (operation->last && hasLast)) continue;
            if (std::any_of(chosen.begin(), chosen.end(), [&](const ProcessOperation *other) {
                    return std::any_of(operation->notWith.begin(), operation->notWith.end(),
                                       [&](const char *name) { return strcmp(other->name, name) == 0; });
                }))
                continue;
            hasLast = hasLast || operation->last;
            kept.push_back(operation);
        }
        chosen.swap(kept);
        std::string names;
        for (const ProcessOperation *operation : chosen) names += std::string(operation->name) + "; ";
        currentCase = "seed " + std::to_string(seed) + (stop ? ", stopped in " + std::string(endless) : ", ends") + ": " + names;
        SCOPED_TRACE(currentCase);
        std::remove(marker.c_str());
        {
            CaptureLog log;
            const RC rc = RunAsWindowScript(log, ScriptOf(chosen, marker, endless), marker, stop);
            EXPECT_EQ(stop ? RC_CANCELED : RC_SUCCESS, rc);
            EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
        }
        stopped += stop;
        EXPECT_FALSE(ReturnedIntoTheProgram());
        ProcessState after;
        const std::string differences = before.Differences(after);
        EXPECT_EQ("", differences);
        // A child the kernel has killed may take a moment to be counted out.
        const auto childrenEnd = std::chrono::steady_clock::now();
        while (LiveChildCount() > children && MillisecondsSince(childrenEnd) < StopBoundMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(children, LiveChildCount());
        // Nothing of the script runs on: no thread, no copy of a copy.
        EXPECT_EQ(threads, WaitForCountDownTo(ThreadCount, threads));
        EXPECT_EQ(0, WaitForCountDownTo(CopiesStillRunning, 0));
        std::remove((ScratchPrefix() + "copies").c_str());
        if (!differences.empty() || LiveChildCount() > children || ReturnedIntoTheProgram() ||
            ThreadCount() > threads)
            break;
        std::remove(sleeperMarker.c_str());
        CaptureLog log;
        double stopMs = 0;
        EXPECT_EQ(RC_CANCELED, RunAsWindowScript(log, (stop ? keptDrop : keptCheck) + sleeper, sleeperMarker, true, &stopMs));
        std::string failures;
        if (FILE *file = fopen(keptFailures.c_str(), "r")) {
            char text[512] = "";
            failures = fgets(text, sizeof text, file) ? text : "(unread)";
            fclose(file);
            std::remove(keptFailures.c_str());
        }
        EXPECT_EQ("", failures) << "children the script kept";
        sleeps.longestMs = std::max(sleeps.longestMs, stopMs);
        sleeps.totalMs += stopMs;
        sleeps.count++;
    }
    printf("[ measured ] seeds %u-%u: %d stopped; a sleeping script after them stopped in %.1f ms on average, "
           "%.1f ms at most\n",
           first, first + count - 1, stopped, sleeps.count ? sleeps.totalMs / sleeps.count : 0.0, sleeps.longestMs);
    std::remove(marker.c_str());
    std::remove(sleeperMarker.c_str());
}

// The rows and the readers come from the state's own list of parts and the
// guards' list of calls: a part without a reader or a row, a guarded call
// no row makes, or a row that names what is not there fails here.
TEST(ScriptProcess, EveryPartHasAReaderAndRowsAndEveryGuardARow)
{
    uint32 all = 0;
    ASSERT_EQ(RC_SUCCESS, ScriptProcessParts(&all));
    for (uint32 part = 1; part != 0; part <<= 1) {
        if (!(all & part)) continue;
        SCOPED_TRACE("part " + std::to_string(part));
        EXPECT_TRUE(std::any_of(std::begin(StateReaders), std::end(StateReaders),
                                [&](const StateReader &reader) { return reader.part == part; }));
        EXPECT_TRUE(std::any_of(std::begin(ProcessOperations), std::end(ProcessOperations),
                                [&](const ProcessOperation &operation) { return operation.part == part; }));
    }
    for (const StateReader &reader : StateReaders) EXPECT_EQ(reader.part, reader.part & all) << reader.name;
    for (const ProcessOperation &operation : ProcessOperations) {
        SCOPED_TRACE(operation.name);
        EXPECT_EQ(operation.part, operation.part & all);
        EXPECT_TRUE(!operation.part || !operation.refused);
    }
    std::vector<std::string> guarded;
    const char *name = nullptr;
    for (int index = 0; ScriptProcessGuardedCall(index, &name) == RC_SUCCESS; index++) {
        guarded.push_back(name);
        EXPECT_TRUE(std::any_of(std::begin(ProcessOperations), std::end(ProcessOperations),
                                [&](const ProcessOperation &operation) {
                                    return strstr(operation.source, (std::string(name) + "(").c_str()) != nullptr;
                                }))
            << "no row calls " << name;
    }
    EXPECT_GT(guarded.size(), 30u);
    for (const ProcessOperation &operation : ProcessOperations) {
        if (!operation.refused) continue;
        EXPECT_NE(guarded.end(), std::find(guarded.begin(), guarded.end(), operation.refused)) << operation.name;
    }
    EXPECT_EQ(RC_OUT_OF_RANGE, ScriptProcessGuardedCall(-1, &name));
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptProcessGuardedCall(0, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptProcessParts(nullptr));
}

TEST(ScriptProcess, CombinationsOfChangesGoWithTheirScriptsBlock1) { RunCombinations(1, 75); }
TEST(ScriptProcess, CombinationsOfChangesGoWithTheirScriptsBlock2) { RunCombinations(1001, 75); }
TEST(ScriptProcess, CombinationsOfChangesGoWithTheirScriptsBlock3) { RunCombinations(2001, 75); }
TEST(ScriptProcess, CombinationsOfChangesGoWithTheirScriptsBlock4) { RunCombinations(3001, 75); }

// ...... rows generated from the builtins module's names, read from the
// interpreter: each name called with arguments of a small pool, or replaced
// or removed.

// Reads from descriptor 0 (input(), help(), breakpoint()) end at once.
void StandardInputAtItsEnd()
{
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    ASSERT_EQ(0, dup2(null, 0));
    close(null);
}

const std::vector<const ProcessOperation *> &BuiltinRows()
{
    static const char *const arguments[] = {"", "1", "0", "'1'", "scratch + 'b'", "scratch + 'b', 'w'", "[1, 2]",
                                            "b'x'", "None", "print"};
    static const char *const replacements[] = {"None", "1", "lambda *a, **k: 1 / 0", "object()"};
    static std::deque<std::string> texts;
    static std::vector<ProcessOperation> rows;
    static std::vector<const ProcessOperation *> pointers;
    if (!pointers.empty()) return pointers;
    std::vector<std::string> names;
    PyGILState_STATE gil = PyGILState_Ensure();
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(PyEval_GetBuiltins(), &position, &key, &value)) names.push_back(PyUnicode_AsUTF8(key));
    PyGILState_Release(gil);
    std::sort(names.begin(), names.end());
    auto add = [&](const std::string &name, const std::string &source, bool replaces) {
        texts.push_back(name);
        const char *rowName = texts.back().c_str();
        texts.push_back(source);
        ProcessOperation row{rowName, texts.back().c_str()};
        row.replacesBuiltin = replaces;
        if (replaces) row.part = SCRIPT_PROCESS_BUILTINS;
        rows.push_back(row);
    };
    // By the name's text: some names (True, None) are no attribute's in the language.
    for (const std::string &name : names) {
        const std::string quoted = Quoted(name);
        // pdb, on an input at its end, ends the script at its next line, as in any Python.
        for (const char *list : arguments)
            if (name != "breakpoint")
                add("builtins." + name + "(" + list + ")", "_getattr(builtins, " + quoted + ")(" + list + ")", false);
        for (const char *replacement : replacements)
            add("builtins." + name + " = " + replacement,
                "_setattr(builtins, " + quoted + ", " + replacement + ")", true);
        add("del builtins." + name, "_delattr(builtins, " + quoted + ")", true);
    }
    for (const ProcessOperation &row : rows) pointers.push_back(&row);
    return pointers;
}

TEST(ScriptProcess, CombinationsWithTheBuiltinsGoWithTheirScriptsBlock1)
{
    ScriptTestEnvironments();
    StandardInputAtItsEnd();
    RunCombinations(5001, 75, BuiltinRows());
}
TEST(ScriptProcess, CombinationsWithTheBuiltinsGoWithTheirScriptsBlock2)
{
    ScriptTestEnvironments();
    StandardInputAtItsEnd();
    RunCombinations(6001, 75, BuiltinRows());
}

// A number a script frees among 0-2 is the lowest free one: a file the
// program opens meanwhile on another thread (the memory watch reads /proc
// every few milliseconds while a script runs; the stop looks at a child's
// group through /proc and pidfds) lands there. The restore must not take it
// for what the script left, nor put the stream back while that open is
// under way. Each row frees descriptor 0 one way, runs on a little while
// those threads open files, and ends or is stopped; after each run 0 leads
// to the test's own input again and nothing is reported as not put back.
TEST(ScriptProcess, TheProgramsOwnFilesAreNotTakenForAStreamAScriptFreed)
{
    ScriptTestEnvironments();
    StandardInputAtItsEnd();
    const int input = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(input, 3);
    const std::string marker = FreshMarker("freed-stream-marker");
    const struct {
        const char *name;
        const char *frees;
        bool stopped;
    } rows[] = {
        {"os.close", "os.close(0)", false},
        {"a file object of the number, collected", "open(0)", false},
        {"os.closerange", "os.closerange(0, 1)", false},
        {"the C library's close", "ctypes.CDLL(None).close(0)", false},
        // The stop ends the child of a "with" and its group.
        {"os.close, then stopped with a child", "os.close(0)\nwith subprocess.Popen(['sleep', '1000']) as child:\n", true},
    };
    const int children = LiveChildCount();
    const int runs = 150;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A few milliseconds of the script's own work with the number free,
        // and the restore just after: the watch reads beside both.
        const std::string indent = row.stopped ? "    " : "";
        std::string source = std::string("import os, time, ctypes, subprocess\n") + row.frees + "\n" + indent +
                             "end = time.monotonic() + 0.006\n" + indent + "while time.monotonic() < end:\n" +
                             indent + "    pass\n";
        if (row.stopped)
            source += "    marker = open(" + Quoted(marker) +
                      ", 'w')\n    marker.write('x')\n    marker.flush()\n    while True:\n        pass\n";
        int failed = 0;
        for (int run = 0; run < runs && failed == 0; run++) {
            std::remove(marker.c_str());
            CaptureLog log;
            EXPECT_EQ(row.stopped ? RC_CANCELED : RC_SUCCESS, RunAsWindowScript(log, source, marker, row.stopped));
            const std::vector<std::string> errors = log.Texts(2000);
            const bool same = syscall(SYS_kcmp, getpid(), getpid(), KCMP_FILE, 0, input) == 0;
            EXPECT_TRUE(errors.empty()) << "run " << run << ": " << ::testing::PrintToString(errors);
            EXPECT_TRUE(same) << "run " << run << ": descriptor 0 leads elsewhere";
            if (!errors.empty() || !same) {
                failed++;
                dup2(input, 0);
            }
        }
    }
    const auto end = std::chrono::steady_clock::now();
    while (LiveChildCount() > children && MillisecondsSince(end) < StopBoundMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(children, LiveChildCount());
    std::remove(marker.c_str());
    close(input);
}

// ...... rows generated from the import machinery as the program set it
// up: each module it holds replaced by None or by another object, or
// removed; the import hooks, the path lists and the finders' cache emptied,
// replaced or filled with what fails.

const std::vector<const ProcessOperation *> &ImportRows()
{
    static std::deque<std::string> texts;
    static std::vector<ProcessOperation> rows;
    static std::vector<const ProcessOperation *> pointers;
    if (!pointers.empty()) return pointers;
    auto add = [&](const std::string &name, const std::string &source) {
        texts.push_back(name);
        const char *rowName = texts.back().c_str();
        texts.push_back(source);
        ProcessOperation row{rowName, texts.back().c_str(), false, SCRIPT_PROCESS_IMPORT};
        row.replacesBuiltin = true;
        row.notWith = ThreadsRunningOn;
        rows.push_back(row);
    };
    for (const std::string &name : TheImportsAtStart().modules) {
        const std::string entry = "sys.modules[" + Quoted(name) + "]";
        add(entry + " = None", entry + " = None");
        add(entry + " = object()", entry + " = object()");
        add("del " + entry, "del " + entry);
    }
    for (const char *list : {"sys.meta_path", "sys.path_hooks", "sys.path"}) {
        const std::string name = list;
        add(name + " emptied", name + ".clear()");
        add(name + " replaced", name + " = []");
        add(name + " = None", name + " = None");
        add(name + " reversed", name + ".reverse()");
    }
    add("a finder that fails first", "class Failing:\n    def find_spec(self, *a):\n        raise ImportError('no')\n"
                                     "sys.meta_path.insert(0, Failing())");
    add("a path hook that fails first", "sys.path_hooks.insert(0, lambda path: 1 / 0)\n"
                                        "sys.path_importer_cache.clear()");
    add("sys.path_importer_cache emptied", "sys.path_importer_cache.clear()");
    add("sys.path_importer_cache replaced", "sys.path_importer_cache = {}");
    add("every path without a finder", "for path in sys.path:\n    sys.path_importer_cache[path] = None");
    add("sys.modules emptied", "sys.modules.clear()");
    add("sys.modules replaced", "sys.modules = {}");
    add("builtins.__build_class__ = None", "builtins.__build_class__ = None");
    for (const ProcessOperation &row : rows) pointers.push_back(&row);
    return pointers;
}

TEST(ScriptProcess, CombinationsWithTheImportMachineryGoWithTheirScriptsBlock1)
{
    ScriptTestEnvironments();
    RunCombinations(7001, 75, ImportRows());
}
TEST(ScriptProcess, CombinationsWithTheImportMachineryGoWithTheirScriptsBlock2)
{
    ScriptTestEnvironments();
    RunCombinations(8001, 75, ImportRows());
}

// ...... rows generated from pools whose results fill their pipe as they
// are stopped: the pool's size, the results' size, and what holds the
// result handler, the pipe's only reader: a callback that sleeps or loops,
// or the script taking the results itself, which the stop comes to.

const std::vector<const ProcessOperation *> &FullPipePoolRows()
{
    static const struct {
        const char *name;
        const char *callback;  // the result handler's, that holds it; null: the script takes the results
        const char *take;      // how the script takes them
    } holders[] = {
        {"a callback that sleeps", "time.sleep(1000)", nullptr},
        {"a callback that loops", "while True:\n        pass", nullptr},
        {"the script taking them unordered", nullptr, "imap_unordered"},
        {"the script taking them in order", nullptr, "imap"},
    };
    static std::deque<std::string> texts;
    static std::vector<ProcessOperation> rows;
    static std::vector<const ProcessOperation *> pointers;
    if (!pointers.empty()) return pointers;
    for (int workers : {1, 2, 4})
        for (int shift : {14, 20})
            for (const auto &holder : holders) {
                const std::string size = "(1 << " + std::to_string(shift) + ")";
                // Enough results, each the size, to fill the pipe whatever its size.
                const std::string count = "(4 * fcntl.fcntl(reader, 1032) // " + size + " + " +
                                          std::to_string(2 * workers + 2) + ")";
                std::string source = "import multiprocessing, fcntl, termios, array\n"
                                     "pool = multiprocessing.get_context('fork').Pool(" + std::to_string(workers) +
                                     ")\nreader = pool._outqueue._reader.fileno()\n";
                if (holder.callback) {
                    source += std::string("def hold(result):\n    ") + holder.callback + "\n"
                              // Whichever result comes first holds the handler.
                              "for _ in range(" + count + "):\n"
                              "    pool.apply_async(bytes, (" + size + ",), callback=hold)\n"
                              // Full: half its size or more, and no more coming.
                              "waiting, before = array.array('i', [0]), -1\n"
                              "for _ in range(500):\n"
                              "    fcntl.ioctl(reader, termios.FIONREAD, waiting)\n"
                              "    if waiting[0] == before and 2 * before >= fcntl.fcntl(reader, 1032):\n"
                              "        break\n"
                              "    before = waiting[0]\n"
                              "    time.sleep(0.1)\n"
                              "else:\n    raise RowFailed('the pipe of the results did not fill')";
                } else {
                    source += std::string("marker.write('x')\nmarker.flush()\nfor r in pool.") + holder.take +
                              "(bytes, [" + size + "] * 100000):\n    pass";
                }
                texts.push_back(std::to_string(workers) + " workers, results of " + size + " bytes, " + holder.name);
                const char *rowName = texts.back().c_str();
                texts.push_back(source);
                ProcessOperation row{rowName, texts.back().c_str()};
                row.blocks = !holder.callback;
                row.ownSign = row.blocks;
                row.last = row.blocks;
                row.stoppedOnly = true;
                row.notWith = {"thread holding logging's lock", "trace function that loops"};
                rows.push_back(row);
            }
    // One such pool a script: a callback that loops holds the interpreter
    // for every other pool's handlers, which then take long to fill a pipe.
    for (ProcessOperation &row : rows)
        for (const ProcessOperation &other : rows)
            if (&other != &row) row.notWith.push_back(other.name);
    for (const ProcessOperation &row : rows) pointers.push_back(&row);
    return pointers;
}

// The rows four times over: most scripts get one, among the table's rows.
std::vector<const ProcessOperation *> Weighted(const std::vector<const ProcessOperation *> &rows)
{
    std::vector<const ProcessOperation *> weighted;
    for (int copy = 0; copy < 4; copy++) weighted.insert(weighted.end(), rows.begin(), rows.end());
    return weighted;
}

TEST(ScriptProcess, CombinationsWithPoolsStoppedAsTheirResultsFillThePipeBlock1)
{
    RunCombinations(9001, 50, Weighted(FullPipePoolRows()));
}
TEST(ScriptProcess, CombinationsWithPoolsStoppedAsTheirResultsFillThePipeBlock2)
{
    RunCombinations(10001, 50, Weighted(FullPipePoolRows()));
}

// ...... Lua: rows generated from the functions of its os and io libraries
// and of its files, read from a Lua state: each called with arguments of a
// small pool, on the standard streams and on a file of its own, or replaced.

// The names a Lua state's libraries hold: "os.setlocale", "io.output",
// "file:setvbuf".
std::vector<std::string> LuaLibraryFunctions()
{
    const std::string list = ::testing::TempDir() + "lua-functions-" + std::to_string(getpid());
    const std::string source = "local out = io.open(" + Quoted(list) + ", 'w')\n"
                               "for _, library in ipairs({'os', 'io'}) do\n"
                               "  for name, value in pairs(_G[library]) do\n"
                               "    if type(value) == 'function' then out:write(library, '.', name, '\\n') end\n"
                               "  end\n"
                               "end\n"
                               "for name, value in pairs(getmetatable(io.stdout).__index) do\n"
                               "  if type(value) == 'function' then out:write('file:', name, '\\n') end\n"
                               "end\n"
                               "out:close()\n";
    CaptureLog log;
    HSCRIPTENGINE engine = nullptr;
    EXPECT_EQ(RC_SUCCESS, ScriptEngineCreate(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_LUA,
                                             log.source, nullptr));
    HSCRIPT script = MakeScript(SCRIPT_ENGINE_LUA, SCRIPT_TYPE_GENERIC, source.c_str());
    EXPECT_EQ(RC_SUCCESS, ScriptEngineLoadScript(engine, script));
    EXPECT_EQ(RC_SUCCESS, ScriptEngineRunScript(engine));
    ScriptEngineDestroy(engine);
    ScriptDestroy(script);
    std::vector<std::string> names;
    FILE *file = fopen(list.c_str(), "re");
    char line[256];
    while (file && fgets(line, sizeof line, file)) names.emplace_back(line, strcspn(line, "\n"));
    if (file) fclose(file);
    std::remove(list.c_str());
    std::sort(names.begin(), names.end());
    return names;
}

struct LuaRow {
    std::string name;
    std::string source;
};

std::vector<LuaRow> LuaRows()
{
    // In the script: scratch, the start of a file name of the test's own;
    // file, a file of it open for reading and writing.
    static const char *const arguments[] = {"", "scratch .. 'l'", "scratch .. 'l', scratch .. 'm'", "'C.UTF-8'",
                                            "'C.UTF-8', 'numeric'", "'', 'ctype'", "'C', 'all'", "'C.UTF-8', 'time'",
                                            "'true'", "1", "'no'", "'line'", "'full', 1024", "file", "'*a'",
                                            "io.stdout"};
    static const char *const targets[] = {"io.stdout", "io.stderr", "io.stdin", "file"};
    std::vector<LuaRow> rows;
    for (const std::string &function : LuaLibraryFunctions()) {
        const size_t colon = function.find(':');
        if (colon == std::string::npos) {
            for (const char *list : arguments) {
                const std::string call = function + "(" + list + ")";
                // A temporary file's name is the script's to remove.
                rows.push_back({call, function == "os.tmpname"
                                          ? "local ok, name = pcall(os.tmpname)\nif ok then os.remove(name) end"
                                          : "pcall(" + function + (*list ? ", " : "") + list + ")"});
            }
            rows.push_back({function + " replaced", function + " = function() error('replaced') end"});
            rows.push_back({function + " removed", function + " = nil"});
            continue;
        }
        const std::string method = function.substr(colon + 1);
        for (const char *target : targets) {
            // The offset of a standard stream is its reader's and writer's.
            if (method == "seek" && strcmp(target, "file") != 0) continue;
            for (const char *list : arguments)
                rows.push_back({std::string(target) + ":" + method + "(" + list + ")",
                                "pcall(" + std::string(target) + "." + method + ", " + target + (*list ? ", " : "") +
                                    list + ")"});
        }
    }
    return rows;
}

// As RunCombinations, with Lua scripts of the rows of its libraries; after
// each, a Lua script and a Python script that loop run and are stopped.
void RunLuaCombinations(unsigned first, unsigned count)
{
    ScriptTestEnvironments();
    OwnProcessGroup();
    StandardInputAtItsEnd();
    if (const char *seeds = getenv("BYTELOUPE_PROCESS_SEEDS")) count = static_cast<unsigned>(atoi(seeds));
    const char *from = getenv("BYTELOUPE_PROCESS_FIRST_SEED");
    if (from && first == 1) first = static_cast<unsigned>(atoi(from));
    const std::vector<LuaRow> rows = LuaRows();
    ASSERT_GT(rows.size(), 100u);
    const std::string marker = FreshMarker("lua-process-marker");
    const std::string sleeperMarker = FreshMarker("lua-process-sleeper");
    const std::string luaLoop = "local marker = io.open(" + Quoted(sleeperMarker) +
                                ", 'w')\nmarker:write('x')\nmarker:flush()\nwhile true do end\n";
    const std::string pythonSleeper = "import time\nmarker = open(" + Quoted(sleeperMarker) +
                                      ", 'w')\nmarker.write('x')\nmarker.flush()\ntime.sleep(1000)\n";
    ProcessState before;
    const int children = LiveChildCount();
    int stopped = 0;
    unsigned seed = first;
    for (; seed < first + count; seed++) {
        std::mt19937 random(seed);
        const bool stop = random() % 2 == 1;
        std::string source = "local scratch = " + Quoted(ScratchPrefix()) + "\n" +
                             "local marker = io.open(" + Quoted(marker) + ", 'w')\n" +
                             "local file = io.open(scratch .. 'f', 'w+')\n";
        std::string names;
        const int length = 1 + static_cast<int>(random() % 6);
        for (int i = 0; i < length; i++) {
            const LuaRow &row = rows[random() % rows.size()];
            source += "do\n" + row.source + "\nend\n";
            names += row.name + "; ";
        }
        if (stop) source += "marker:write('x')\nmarker:flush()\nwhile true do end\n";
        currentCase = "Lua seed " + std::to_string(seed) + (stop ? ", stopped" : ", ends") + ": " + names;
        SCOPED_TRACE(currentCase);
        std::remove(marker.c_str());
        {
            CaptureLog log;
            const RC rc = RunAsWindowScript(log, source, marker, stop, nullptr, SCRIPT_ENGINE_LUA);
            EXPECT_EQ(stop ? RC_CANCELED : RC_SUCCESS, rc);
            EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
        }
        stopped += stop;
        ProcessState after;
        const std::string differences = before.Differences(after);
        EXPECT_EQ("", differences);
        const auto childrenEnd = std::chrono::steady_clock::now();
        while (LiveChildCount() > children && MillisecondsSince(childrenEnd) < StopBoundMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(children, LiveChildCount());
        if (!differences.empty() || LiveChildCount() > children) break;
        for (SCRIPT_ENGINE_TYPE kind : {SCRIPT_ENGINE_LUA, SCRIPT_ENGINE_PYTHON}) {
            std::remove(sleeperMarker.c_str());
            CaptureLog log;
            EXPECT_EQ(RC_CANCELED, RunAsWindowScript(log, kind == SCRIPT_ENGINE_LUA ? luaLoop : pythonSleeper,
                                                     sleeperMarker, true, nullptr, kind));
        }
    }
    printf("[ measured ] Lua seeds %u-%u of %zu rows: %d stopped\n", first, seed - 1, rows.size(), stopped);
    std::remove(marker.c_str());
    std::remove(sleeperMarker.c_str());
    std::remove((ScratchPrefix() + "f").c_str());
    std::remove((ScratchPrefix() + "l").c_str());
    std::remove((ScratchPrefix() + "m").c_str());
}

// Lua scripts of the rows of its libraries, and of rows that change the
// locale, the standard streams and the thread's name, on two engines whose
// lives overlap: two to seven runs, interleaved (the second engine's first
// run comes after the first engine changed the process), a quarter of them
// stopped, each of one to three rows; the engines are released in either
// order, and in a third of the combinations the second engine is made, run
// and released on threads of its own. After both releases the process is
// as before the first: the program's, whatever the order.
// BYTELOUPE_PROCESS_SEEDS and BYTELOUPE_PROCESS_FIRST_SEED as for
// RunCombinations.
void RunLuaOverlappingCombinations(unsigned first, unsigned count)
{
    ScriptTestEnvironments();
    OwnProcessGroup();
    StandardInputAtItsEnd();
    if (const char *seeds = getenv("BYTELOUPE_PROCESS_SEEDS")) count = static_cast<unsigned>(atoi(seeds));
    const char *from = getenv("BYTELOUPE_PROCESS_FIRST_SEED");
    if (from && first == 1) first = static_cast<unsigned>(atoi(from));
    std::vector<LuaRow> rows = LuaRows();
    ASSERT_GT(rows.size(), 100u);
    // As many again that change what a Lua script reaches of the process.
    std::vector<LuaRow> changes;
    for (const char *name : {"'C.UTF-8'", "'POSIX'", "''"})
        for (const char *category : {"'all'", "'collate'", "'ctype'", "'monetary'", "'numeric'", "'time'"})
            changes.push_back({std::string("os.setlocale(") + name + ", " + category + ")",
                               std::string("pcall(os.setlocale, ") + name + ", " + category + ")"});
    for (const char *stream : {"io.stdout", "io.stderr", "io.stdin"}) {
        for (const char *mode : {"'no'", "'line'", "'full', 64"})
            changes.push_back({std::string(stream) + ":setvbuf(" + mode + ")",
                               std::string("pcall(") + stream + ".setvbuf, " + stream + ", " + mode + ")"});
        changes.push_back({std::string(stream) + ":close()", std::string("pcall(") + stream + ".close, " + stream + ")"});
    }
    changes.push_back({"the thread's name", "local f = io.open('/proc/thread-self/comm', 'w')\n"
                                            "if f then f:write('lua-overlap') f:close() end"});
    for (size_t i = 0, base = changes.size(); rows.size() > base && i < rows.size() - base; i++)
        changes.push_back(changes[i % base]);
    rows.insert(rows.end(), changes.begin(), changes.end());
    const std::string marker = FreshMarker("lua-overlap-marker");
    ProcessState before;
    const int children = LiveChildCount();
    int stopped = 0, runs = 0, secondOnThreads = 0, firstReleasedFirst = 0;
    unsigned seed = first;
    for (; seed < first + count; seed++) {
        std::mt19937 random(seed);
        const bool ownThreads = random() % 3 == 0;
        CaptureLog logs[2];
        HSCRIPTENGINE engines[2] = {};
        // The second engine's work, on a thread of its own when ownThreads.
        auto onSecond = [&](const std::function<void()> &work) {
            if (!ownThreads) return work();
            std::thread worker(work);
            worker.join();
        };
        ASSERT_EQ(RC_SUCCESS, WindowEngine(logs[0], SCRIPT_ENGINE_LUA, &engines[0]));
        RC created = RC_SUCCESS;
        onSecond([&] { created = WindowEngine(logs[1], SCRIPT_ENGINE_LUA, &engines[1]); });
        ASSERT_EQ(RC_SUCCESS, created);
        // The first run is the first engine's, and the second runs at least once.
        std::vector<int> order = {0};
        const int length = 2 + static_cast<int>(random() % 6);
        for (int i = 1; i < length; i++) order.push_back(static_cast<int>(random() % 2));
        if (std::find(order.begin(), order.end(), 1) == order.end()) order.back() = 1;
        std::string names = ownThreads ? "second on its threads; " : "";
        for (const int which : order) {
            const bool stop = random() % 4 == 0;
            // An engine's globals outlive its runs: each run begins with the
            // io and os libraries as the first found them.
            std::string source = "if not keptLibraries then\n"
                                 "  keptLibraries = {}\n"
                                 "  for _, name in ipairs({'io', 'os'}) do\n"
                                 "    keptLibraries[name] = {}\n"
                                 "    for key, value in pairs(_G[name]) do keptLibraries[name][key] = value end\n"
                                 "  end\n"
                                 "end\n"
                                 "for name, library in pairs(keptLibraries) do\n"
                                 "  for key, value in pairs(library) do _G[name][key] = value end\n"
                                 "end\n"
                                 "local open = io.open\n"
                                 "local scratch = " + Quoted(ScratchPrefix()) + "\n" +
                                 "local file = io.open(scratch .. 'f', 'w+')\n";
            names += which ? "B: " : "A: ";
            const int calls = 1 + static_cast<int>(random() % 3);
            for (int i = 0; i < calls; i++) {
                const LuaRow &row = rows[random() % rows.size()];
                source += "do\n" + row.source + "\nend\n";
                names += row.name + (i + 1 < calls ? ", " : "");
            }
            names += stop ? " (stopped); " : "; ";
            if (stop)
                source += "local marker = open(" + Quoted(marker) + ", 'w')\n"
                          "marker:write('x')\nmarker:flush()\nwhile true do end\n";
            currentCase = "Lua overlapping seed " + std::to_string(seed) + ": " + names;
            SCOPED_TRACE(currentCase);
            std::remove(marker.c_str());
            RC rc = RC_SUCCESS;
            auto run = [&] { rc = RunOnEngine(engines[which], SCRIPT_ENGINE_LUA, source, marker, stop); };
            if (which) onSecond(run);
            else run();
            EXPECT_EQ(stop ? RC_CANCELED : RC_SUCCESS, rc);
            stopped += stop;
            runs++;
        }
        const bool firstFirst = random() % 2 == 0;
        names += firstFirst ? "A released, then B" : "B released, then A";
        currentCase = "Lua overlapping seed " + std::to_string(seed) + ": " + names;
        SCOPED_TRACE(currentCase);
        RC released[2] = {RC_SUCCESS, RC_SUCCESS};
        auto release = [&](int which) {
            if (which) onSecond([&] { released[1] = ScriptEngineDestroy(engines[1]); });
            else released[0] = ScriptEngineDestroy(engines[0]);
        };
        release(firstFirst ? 0 : 1);
        release(firstFirst ? 1 : 0);
        EXPECT_EQ(RC_SUCCESS, released[0]);
        EXPECT_EQ(RC_SUCCESS, released[1]);
        for (CaptureLog &log : logs) EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
        secondOnThreads += ownThreads;
        firstReleasedFirst += firstFirst;
        ProcessState after;
        const std::string differences = before.Differences(after);
        EXPECT_EQ("", differences);
        const auto childrenEnd = std::chrono::steady_clock::now();
        while (LiveChildCount() > children && MillisecondsSince(childrenEnd) < StopBoundMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(children, LiveChildCount());
        if (!differences.empty() || LiveChildCount() > children) break;
    }
    printf("[ measured ] Lua overlapping seeds %u-%u of %zu rows: %d runs, %d stopped; second engine on threads of "
           "its own %d times, first engine released first %d times\n",
           first, seed - 1, rows.size(), runs, stopped, secondOnThreads, firstReleasedFirst);
    std::remove(marker.c_str());
    std::remove((ScratchPrefix() + "f").c_str());
    std::remove((ScratchPrefix() + "l").c_str());
    std::remove((ScratchPrefix() + "m").c_str());
}

// A file's text, whole.
std::string FileText(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "re");
    char buffer[256];
    size_t got = 0;
    while (file && (got = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    if (file) fclose(file);
    return text;
}

// A Lua script's os.setlocale goes with it, whether it ends or is stopped:
// floats are written as before, by the program and by a later Lua script,
// and a later Python script finds the program's locale. So too when a
// second engine makes its first run while the first engine's locale holds,
// whichever of the two is released first. (A locale whose decimal point is
// a comma is made for the test where the system can.)
TEST(ScriptProcess, ALuaScriptsLocaleGoesWithIt)
{
    ScriptTestEnvironments();
    std::string name = "C.UTF-8";
    const std::string folder = ::testing::TempDir() + "locales-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    if (access("/usr/share/i18n/locales/de_DE", R_OK) == 0 &&
        system(("localedef -i de_DE -f UTF-8 " + folder + "/de_DE.UTF-8 >/dev/null 2>&1").c_str()) == 0) {
        std::error_code error;
        std::filesystem::create_directory_symlink("de_DE.UTF-8", folder + "/de_DE.utf8", error);
        setenv("LOCPATH", folder.c_str(), 1);
        name = "de_DE.UTF-8";
    }
    printf("[ measured ] the script's locale: %s\n", name.c_str());
    const std::string before = setlocale(LC_ALL, nullptr);
    const std::string marker = FreshMarker("lua-locale-marker");
    const std::string written = FreshMarker("lua-locale-written");
    // With a second script, a second engine runs it after the first
    // engine's run, and both are released in the order given.
    struct Case {
        const char *source;
        bool stopped;
        const char *second;
        bool firstReleasedFirst;
    };
    const Case cases[] = {
        {"os.setlocale(NAME)", false, nullptr, false},
        {"os.setlocale(NAME, 'numeric')", false, nullptr, false},
        {"os.setlocale(NAME, 'all') os.setlocale('C', 'ctype')", false, nullptr, false},
        {"os.setlocale(NAME) local m = io.open(MARKER, 'w') m:write('x') m:flush() while true do end", true, nullptr,
         false},
        {"os.setlocale(NAME)", false, "x = 1", true},
        {"os.setlocale(NAME)", false, "x = 1", false},
        {"os.setlocale(NAME, 'numeric')", false, "os.setlocale('C', 'time')", true},
        {"x = 1", false, "os.setlocale(NAME)", true},
        {"x = 1", false, "os.setlocale(NAME)", false},
    };
    for (const Case &c : cases) {
        std::string source = c.source;
        if (source.find("NAME") != std::string::npos) source.replace(source.find("NAME"), 4, Quoted(name));
        if (source.find("MARKER") != std::string::npos) source.replace(source.find("MARKER"), 6, Quoted(marker));
        std::string second = c.second ? c.second : "";
        if (second.find("NAME") != std::string::npos) second.replace(second.find("NAME"), 4, Quoted(name));
        SCOPED_TRACE(source + (c.second ? " | " + second + (c.firstReleasedFirst ? ", first released first" : "")
                                        : std::string()));
        std::remove(marker.c_str());
        CaptureLog log;
        if (c.second) {
            HSCRIPTENGINE engines[2] = {};
            ASSERT_EQ(RC_SUCCESS, WindowEngine(log, SCRIPT_ENGINE_LUA, &engines[0]));
            ASSERT_EQ(RC_SUCCESS, WindowEngine(log, SCRIPT_ENGINE_LUA, &engines[1]));
            EXPECT_EQ(RC_SUCCESS, RunOnEngine(engines[0], SCRIPT_ENGINE_LUA, source, marker, false));
            EXPECT_EQ(RC_SUCCESS, RunOnEngine(engines[1], SCRIPT_ENGINE_LUA, second, marker, false));
            EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(engines[c.firstReleasedFirst ? 0 : 1]));
            EXPECT_EQ(RC_SUCCESS, ScriptEngineDestroy(engines[c.firstReleasedFirst ? 1 : 0]));
        } else {
            EXPECT_EQ(c.stopped ? RC_CANCELED : RC_SUCCESS,
                      RunAsWindowScript(log, source, marker, c.stopped, nullptr, SCRIPT_ENGINE_LUA));
        }
        EXPECT_EQ(before, setlocale(LC_ALL, nullptr));
        char text[32];
        snprintf(text, sizeof text, "%.2f", 1.5);
        EXPECT_STREQ("1.50", text);
        CaptureLog later;
        std::remove(written.c_str());
        EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(later,
                                                "local f = io.open(" + Quoted(written) +
                                                    ", 'w') f:write(tostring(1.5)) f:close()",
                                                marker, false, nullptr, SCRIPT_ENGINE_LUA));
        EXPECT_EQ("1.5", FileText(written));
        std::remove(written.c_str());
        EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(later,
                                                "import locale\nwith open(" + Quoted(written) +
                                                    ", 'w') as f:\n    f.write(locale.setlocale(locale.LC_ALL))\n",
                                                marker, false));
        EXPECT_EQ(before, FileText(written));
        EXPECT_TRUE(later.Texts(2000).empty()) << ::testing::PrintToString(later.Texts(2000));
    }
    unsetenv("LOCPATH");
    std::filesystem::remove_all(folder);
    std::remove(marker.c_str());
    std::remove(written.c_str());
}

TEST(ScriptProcess, LuaCombinationsOfTheOsAndIoLibrariesGoWithTheirScriptsBlock1) { RunLuaCombinations(1, 100); }
TEST(ScriptProcess, LuaCombinationsOfTheOsAndIoLibrariesGoWithTheirScriptsBlock2) { RunLuaCombinations(1001, 100); }
TEST(ScriptProcess, LuaScriptsOnOverlappingEnginesLeaveTheProgramsStateBlock1)
{
    RunLuaOverlappingCombinations(1, 100);
}
TEST(ScriptProcess, LuaScriptsOnOverlappingEnginesLeaveTheProgramsStateBlock2)
{
    RunLuaOverlappingCombinations(1001, 100);
}

// ---------------------------------------------------------------- refusals and reports

// What would end or stop the program is refused with an error that names
// it, and the program goes on; the same calls that cannot end it work.
TEST(ScriptProcess, SignalsThatWouldEndTheProgramAreRefused)
{
    ScriptTestEnvironments();
    OwnProcessGroup();
    struct Case {
        const char *source;
        const char *error;  // null: no error
    };
    const Case cases[] = {
        {"os.kill(os.getpid(), signal.SIGTERM)", "os.kill: signal 15 would end the program"},
        {"os.kill(os.getpid(), signal.SIGUSR1)", "os.kill: signal 10 would end the program"},
        // The interpreter's KeyboardInterrupt is no handler of the program's.
        {"os.kill(os.getpid(), signal.SIGINT)", "os.kill: signal 2 would end the program"},
        {"os.kill(os.getpid(), signal.SIGSTOP)", "os.kill: signal 19 would freeze the program"},
        {"os.kill(0, signal.SIGHUP)", "os.kill: signal 1 would end the program"},
        {"os.kill(-os.getpgrp(), signal.SIGTERM)", "os.kill: signal 15 would end the program"},
        {"held = threading.Event()\nt = threading.Thread(target=held.wait)\nt.start()\n"
         "try:\n    os.kill(t.native_id, signal.SIGQUIT)\nfinally:\n    held.set()",
         "os.kill: signal 3 would end the program"},
        {"os.killpg(os.getpgrp(), signal.SIGTERM)", "os.killpg: signal 15 would end the program"},
        {"os.killpg(0, signal.SIGKILL)", "os.killpg: signal 9 would end the program"},
        {"signal.raise_signal(signal.SIGUSR2)", "signal.raise_signal: signal 12 would end the program"},
        {"signal.pthread_kill(threading.main_thread().ident, signal.SIGTERM)",
         "signal.pthread_kill: signal 15 would end the program"},
        {"signal.pidfd_send_signal(os.pidfd_open(os.getpid()), signal.SIGTERM)",
         "signal.pidfd_send_signal: signal 15 would end the program"},
        {"os.abort()", "os.abort: a script cannot end the program"},
        {"posix = __import__('posix')\nposix.kill(os.getpid(), signal.SIGTERM)", "os.kill: signal 15 would end"},
        {"resource.setrlimit(resource.RLIMIT_NOFILE, (16, 16))",
         "resource.setrlimit: a lowered hard limit cannot be raised again"},
        {"resource.prlimit(0, resource.RLIMIT_NOFILE, (16, 16))",
         "resource.prlimit: a lowered hard limit cannot be raised again"},
        {"resource.setrlimit(resource.RLIMIT_CPU, (1, resource.RLIM_INFINITY))",
         "resource.setrlimit: signal 24 would end the program"},
        {"os.setpriority(os.PRIO_PGRP, 0, 19)", "os.setpriority: a raised nice value cannot be lowered again"},
        {"os.setpriority(os.PRIO_USER, os.getuid(), 19)",
         "os.setpriority: a raised nice value cannot be lowered again"},
        {"os.execl('/bin/true', 'true')", "os.execv: a script cannot replace the program"},
        // Fewer descriptors or less memory for the whole program while the script runs.
        {"soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
         "resource.setrlimit(resource.RLIMIT_NOFILE, (soft // 2, hard))",
         "resource.setrlimit: the program runs under this limit while the script runs"},
        {"soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
         "resource.prlimit(0, resource.RLIMIT_NOFILE, (soft - 1, hard))",
         "resource.prlimit: the program runs under this limit while the script runs"},
        {"soft, hard = resource.getrlimit(resource.RLIMIT_AS)\n"
         "resource.setrlimit(resource.RLIMIT_AS, (1 << 62 if soft == resource.RLIM_INFINITY else soft - 1, hard))",
         "resource.setrlimit: the program runs under this limit while the script runs"},
        {"soft, hard = resource.getrlimit(resource.RLIMIT_DATA)\n"
         "resource.setrlimit(resource.RLIMIT_DATA, (1 << 62 if soft == resource.RLIM_INFINITY else soft - 1, hard))",
         "resource.setrlimit: the program runs under this limit while the script runs"},
        {"signal.signal(signal.SIGUSR1, lambda *a: None)\n"
         "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])\n"
         "signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)\n"
         "signal.signal(signal.SIGUSR1, signal.SIG_DFL)",
         "signal.signal: signal 10 waits and would end the program"},
        // What cannot end the program goes through.
        {"got = []\nsignal.signal(signal.SIGUSR1, lambda *a: got.append(1))\nos.kill(os.getpid(), signal.SIGUSR1)\n"
         "signal.raise_signal(signal.SIGUSR1)\nassert got == [1, 1], got",
         nullptr},
        {"os.kill(os.getpid(), 0)\nos.kill(os.getpid(), signal.SIGCHLD)\nos.killpg(0, signal.SIGWINCH)", nullptr},
        {"import subprocess\nchild = subprocess.Popen(['sleep', '100'])\nos.kill(child.pid, signal.SIGTERM)\n"
         "assert child.wait() == -signal.SIGTERM",
         nullptr},
        {"soft, hard = resource.getrlimit(resource.RLIMIT_CORE)\n"
         "resource.setrlimit(resource.RLIMIT_CORE, (0, hard))",
         nullptr},
        // Nor what changes no setting of the program's, or one that is put back.
        {"os.nice(0)\nos.setpriority(os.PRIO_PROCESS, 0, os.getpriority(os.PRIO_PROCESS, 0))\n"
         "os.sched_setscheduler(0, os.SCHED_BATCH, os.sched_param(0))",
         nullptr},
        {"import faulthandler\nfaulthandler.dump_traceback_later(3600, file=open(os.devnull, 'w'), exit=False)\n"
         "faulthandler.cancel_dump_traceback_later()",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        ProcessState before;
        CaptureLog log;
        const std::string source = std::string("import os, signal, threading, resource, time\n") + c.source + "\n";
        EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log, source, "", false));
        if (c.error) {
            EXPECT_TRUE(log.Contains(2000, std::string("RuntimeError: ") + c.error))
                << ::testing::PrintToString(log.Texts(2000));
        } else {
            EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
        }
        ProcessState after;
        EXPECT_EQ("", before.Differences(after));
    }
}

// What a script leaves to run at the interpreter's end goes with the script:
// after three runs of each way to leave one (each way a script can register
// through: the atexit module's register, a fresh atexit module, importlib,
// _imp.create_builtin, and the module an extension makes through the C API),
// no object it holds is alive for the next script, and the script's handlers
// never ran.
TEST(ScriptProcess, WhatAScriptLeavesForTheInterpretersEndGoesWithIt)
{
    ScriptTestEnvironments();
    struct Case {
        const char *name, *leave;
    };
    const Case cases[] = {
        {"a function", "atexit.register(handler)"},
        {"a function with arguments", "atexit.register(handler, probe, kept=[probe])"},
        {"a decorator", "@atexit.register\ndef decorated(kept=probe):\n    print('handler ran')"},
        {"a bound method", "atexit.register(probe.method)"},
        {"from a thread of the script",
         "t = threading.Thread(target=atexit.register, args=(handler,))\nt.start()\nt.join()"},
        {"from a daemon thread left running",
         "ready = threading.Event()\n"
         "def leave():\n    atexit.register(handler)\n    ready.set()\n    threading.Event().wait()\n"
         "threading.Thread(target=leave, daemon=True).start()\nready.wait()"},
        {"a fresh module", "import sys\ndel sys.modules['atexit']\nimport atexit as fresh\nfresh.register(handler)"},
        {"importlib", "import importlib, sys\nsys.modules.pop('atexit', None)\n"
                      "importlib.import_module('atexit').register(handler)"},
        {"_imp.create_builtin",
         "import _imp, importlib.machinery\n"
         "_imp.create_builtin(importlib.machinery.ModuleSpec('atexit', None)).register(handler)"},
        {"the C API",
         "import ctypes, importlib.machinery\napi = ctypes.pythonapi\napi.PyInit_atexit.restype = ctypes.c_void_p\n"
         "api.PyModule_FromDefAndSpec2.restype = ctypes.py_object\n"
         "api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]\n"
         "made = api.PyModule_FromDefAndSpec2(api.PyInit_atexit(), importlib.machinery.ModuleSpec('atexit', None), "
         "1013)\nmade.register(handler, probe)"},
    };
    const std::string prefix = "import atexit, threading, weakref\n"
                               "class ExitProbe:\n    def method(self):\n        print('handler ran')\n"
                               "probe = ExitProbe()\n"
                               "threading.__dict__.setdefault('_exit_probes', []).append(weakref.ref(probe))\n"
                               "def handler(*args, kept=probe, **keywords):\n    print('handler ran')\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CaptureLog log;
        for (int run = 0; run < 3; run++)
            EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log, prefix + c.leave + "\n", "", false));
        EXPECT_EQ(RC_SUCCESS,
                  RunAsWindowScript(log,
                                    "import gc\ngc.collect()\n"
                                    "print('alive', sum(1 for o in gc.get_objects() if type(o).__name__ == "
                                    "'ExitProbe'))\n"
                                    "import threading\n"
                                    "print('referred', sum(r() is not None for r in threading.__dict__.pop("
                                    "'_exit_probes')))\n",
                                    "", false));
        EXPECT_TRUE(log.Contains(4000, "alive 0")) << ::testing::PrintToString(log.Texts(4000));
        EXPECT_TRUE(log.Contains(4000, "referred 0")) << ::testing::PrintToString(log.Texts(4000));
        EXPECT_FALSE(log.Contains(4000, "handler ran"));
        EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
    }
}

// A refused signal says what it would do to the program: a stop signal
// freezes it, the others end it. Every signal the test process takes with
// its default action (the others reach their handlers), sent to it, and
// each other way a refusal of a signal is worded: a waiting signal's
// default set, a timer and a limit whose signal has no handler.
TEST(ScriptProcess, ARefusedSignalSaysWhatItWouldDoToTheProgram)
{
    ScriptTestEnvironments();
    OwnProcessGroup();
    struct Case {
        std::string source, error;
    };
    std::vector<Case> cases;
    for (int number = 1; number < 32; number++) {
        struct sigaction current = {};
        if (sigaction(number, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
            current.sa_handler != SIG_DFL)
            continue;
        if (number == SIGCHLD || number == SIGURG || number == SIGWINCH || number == SIGCONT) continue;
        const bool stops = number == SIGSTOP || number == SIGTSTP || number == SIGTTIN || number == SIGTTOU;
        cases.push_back({"os.kill(os.getpid(), " + std::to_string(number) + ")",
                         "os.kill: signal " + std::to_string(number) + (stops ? " would freeze" : " would end") +
                             " the program; a script cannot send it to the program"});
    }
    ASSERT_GE(cases.size(), 20u);
    for (const char *name : {"SIGTSTP", "SIGUSR2"}) {
        const int number = std::string(name) == "SIGTSTP" ? SIGTSTP : SIGUSR2;
        cases.push_back({std::string("signal.signal(signal.") + name + ", lambda *a: None)\n" +
                             "signal.pthread_sigmask(signal.SIG_BLOCK, [signal." + name + "])\n" +
                             "signal.pthread_kill(threading.get_ident(), signal." + name + ")\n" +
                             "signal.signal(signal." + name + ", signal.SIG_DFL)",
                         "signal.signal: signal " + std::to_string(number) + " waits and would " +
                             (number == SIGTSTP ? "freeze" : "end") +
                             " the program; a script cannot set its default"});
    }
    cases.push_back({"signal.setitimer(signal.ITIMER_REAL, 100)",
                     "signal.setitimer: signal 14 would end the program; a script sets its handler first"});
    cases.push_back({"resource.setrlimit(resource.RLIMIT_FSIZE, (1, resource.RLIM_INFINITY))",
                     "resource.setrlimit: signal 25 would end the program; a script sets its handler first"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        ProcessState before;
        CaptureLog log;
        const std::string source = "import os, signal, threading, resource\n" + c.source + "\n";
        EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log, source, "", false));
        EXPECT_TRUE(log.Contains(2000, "RuntimeError: " + c.error)) << ::testing::PrintToString(log.Texts(2000));
        ProcessState after;
        EXPECT_EQ("", before.Differences(after));
    }
}

// ---------------------------------------------------------------- forked copies

// A copy of the program that a script forks ends where its script ends,
// with the status a forked Python's has, wherever it was forked: in a run
// on the interpreter's thread or on another (as the mapping thread runs
// scripts), or in a thread of the script. It never comes back into the
// program's code nor reaches the program's exit handlers, and may go on to
// another program or session (pty.fork).
TEST(ScriptProcess, AForkedCopyEndsWhereItsScriptEnds)
{
    ScriptTestEnvironments();
    enum Where { RUN, OTHER_THREAD, SCRIPT_THREAD };
    struct Case {
        const char *fork;
        const char *copy;  // what the copy does, in the function that forked
        int status;
        Where where;
    };
    const Case cases[] = {
        {"os.fork()", "pass", 0, RUN},
        {"os.fork()", "raise ValueError('in the copy')", 1, RUN},
        {"os.fork()", "sys.exit(3)", 3, RUN},
        {"os.fork()", "os._exit(4)", 4, RUN},
        {"os.fork()", "os.execv('/bin/sh', ['sh', '-c', 'exit 5'])", 5, RUN},
        {"pty.fork()[0]", "pass", 0, RUN},
        {"os.forkpty()[0]", "sys.exit(7)", 7, RUN},
        {"os.fork()", "raise ValueError('in the copy')", 1, OTHER_THREAD},
        {"os.fork()", "pass", 0, SCRIPT_THREAD},
    };
    const int children = LiveChildCount();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fork) + ": " + c.copy + " in " + std::to_string(c.where));
        std::string source = std::string("import os, sys, pty, threading\ndef forked():\n    pid = ") + c.fork +
                             "\n    if pid == 0:\n        " + c.copy + "\n    return pid\n";
        source += c.where == SCRIPT_THREAD ? "pids = []\n"
                                             "thread = threading.Thread(target=lambda: pids.append(forked()))\n"
                                             "thread.start()\nthread.join()\npid = pids[0]\n"
                                           : "pid = forked()\n";
        source += "if pid:\n    print('the copy ended with', os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n";
        ProcessState before;
        CaptureLog log;
        RC rc = RC_SUCCESS;
        if (c.where == OTHER_THREAD)
            std::thread([&] { rc = RunAsWindowScript(log, source, "", false); }).join();
        else
            rc = RunAsWindowScript(log, source, "", false);
        EXPECT_EQ(RC_SUCCESS, rc);
        EXPECT_TRUE(log.Contains(4000, "the copy ended with " + std::to_string(c.status)))
            << ::testing::PrintToString(log.Texts(4000));
        EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
        EXPECT_FALSE(ReturnedIntoTheProgram());
        EXPECT_EQ(children, LiveChildCount());
        ProcessState after;
        EXPECT_EQ("", before.Differences(after));
    }
}

// Children a script keeps are its own, as a forked Python's are: a copy
// that ends and a multiprocessing child, kept past the script's end and a
// script after it, are there for a later script to wait for, with their
// statuses.
TEST(ScriptProcess, ChildrenAScriptKeepsAreItsOwn)
{
    ScriptTestEnvironments();
    CaptureLog log;
    EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log,
                                            "import multiprocessing, os, sys, time, types\n"
                                            "keeper = sys.modules.setdefault('keeper', types.ModuleType('keeper'))\n"
                                            "keeper.pid = os.fork()\nif keeper.pid == 0:\n    time.sleep(0.2)\n"
                                            "    os._exit(7)\n"
                                            "keeper.process = multiprocessing.get_context('fork').Process(target=len, "
                                            "args=((),))\nkeeper.process.start()\n",
                                            "", false));
    // The next script ends once both have ended (not yet waited for: zombies).
    EXPECT_EQ(RC_SUCCESS,
              RunAsWindowScript(log,
                                "import sys, time\nkeeper = sys.modules['keeper']\nx = 1\n"
                                "def ended(pid):\n    with open('/proc/%d/stat' % pid) as stat:\n"
                                "        return stat.read().rsplit(')', 1)[1].split()[0] == 'Z'\n"
                                "while not (ended(keeper.pid) and ended(keeper.process.pid)):\n    time.sleep(0.01)\n",
                                "", false));
    EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log,
                                            "import os, sys\nkeeper = sys.modules['keeper']\n"
                                            "status = os.waitstatus_to_exitcode(os.waitpid(keeper.pid, 0)[1])\n"
                                            "keeper.process.join()\n"
                                            "print('kept:', status, keeper.process.is_alive(), keeper.process.exitcode)\n"
                                            "del sys.modules['keeper']\n",
                                            "", false));
    EXPECT_EQ(std::vector<std::string>{"Python: 'kept: 7 False 0'"}, log.Texts(4000));
    EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
    EXPECT_FALSE(ReturnedIntoTheProgram());
}

// A signal is judged by whom it reaches, not by who sends it: a copy of the
// program may end itself, its threads or its own process group, and no copy
// may end the program.
TEST(ScriptProcess, ASignalIsJudgedByWhomItReaches)
{
    ScriptTestEnvironments();
    OwnProcessGroup();
    struct Case {
        const char *send;  // in the copy
        int status;        // of the copy: minus a signal, 0 for a refusal
    };
    const Case cases[] = {
        {"os.kill(os.getpid(), signal.SIGTERM)", -SIGTERM},
        {"os.kill(0, signal.SIGTERM)", -SIGTERM},
        {"os.killpg(0, signal.SIGTERM)", -SIGTERM},
        {"os.killpg(os.getpgrp(), signal.SIGKILL)", -SIGKILL},
        {"signal.raise_signal(signal.SIGTERM)", -SIGTERM},
        {"signal.pthread_kill(threading.get_ident(), signal.SIGKILL)", -SIGKILL},
        {"signal.pidfd_send_signal(os.pidfd_open(os.getpid()), signal.SIGTERM)", -SIGTERM},
        {"os.kill(os.getppid(), signal.SIGTERM)", 0},
        {"os.kill(os.getppid(), signal.SIGKILL)", 0},
        {"os.kill(-os.getpgid(os.getppid()), signal.SIGTERM)", 0},
        {"os.killpg(os.getpgid(os.getppid()), signal.SIGTERM)", 0},
        {"os.kill(-1, signal.SIGTERM)", 0},
        {"signal.pidfd_send_signal(os.pidfd_open(os.getppid()), signal.SIGTERM)", 0},
        {"os.kill(programThread, signal.SIGTERM)", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.send);
        const std::string source =
            std::string("import os, signal, threading, time\n"
                        "held = threading.Event()\n"
                        "thread = threading.Thread(target=held.wait)\nthread.start()\n"
                        "programThread = thread.native_id\npid = os.fork()\n"
                        "if pid == 0:\n    try:\n        ") +
            c.send +
            "\n    except RuntimeError:\n        os._exit(0)\n    os._exit(3)\n"
            "print('the copy ended with', os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))\n"
            "held.set()\n";
        CaptureLog log;
        EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log, source, "", false));
        EXPECT_EQ(std::vector<std::string>{"Python: 'the copy ended with " + std::to_string(c.status) + "'"},
                  log.Texts(4000));
    }
}

// A pool of forked workers that a stop ends leaves none of its threads and
// descriptors to the scripts after it, and ends as soon as other scripts do;
// idle workers among them (waiting for work, holding the pool's lock).
TEST(ScriptProcess, AStoppedPoolLeavesNothingBehind)
{
    ScriptTestEnvironments();
    auto descriptors = [] {
        int count = 0;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            (void)entry;
            count++;
        }
        return count;
    };
    {
        // The ticker's thread starts with the first watched run.
        CaptureLog log;
        EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log, "import multiprocessing, time\n", "", false));
    }
    const int threads = ThreadCount();
    const int open = descriptors();
    const int children = LiveChildCount();
    struct Case {
        const char *workers;
        const char *wait;  // for the stop, which sign() asks for
    };
    const Case cases[] = {
        {"2", "sign()\npool.map(time.sleep, [1000, 1000])"},
        {"4", "sign()\npool.map(time.sleep, [1000, 1000])"},
        // The results fill their pipe, whose reader waits for the interpreter
        // as the stop comes, and the tasks sent ahead fill theirs.
        {"2", "for i, r in enumerate(pool.imap_unordered(bytes, [1 << 20] * 100000)):\n"
              "    if i == 1:\n        sign()"},
        {"4", "for i, r in enumerate(pool.imap(bytes, [1 << 20] * 100000)):\n    if i == 1:\n        sign()"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.workers) + ": " + c.wait);
        const std::string marker = FreshMarker("pool");
        CaptureLog log;
        double stopMs = 0;
        EXPECT_EQ(RC_CANCELED,
                  RunAsWindowScript(log,
                                    std::string("import multiprocessing, time\n"
                                                "pool = multiprocessing.get_context('fork').Pool(") +
                                        c.workers + ")\nmarker = open(" + Quoted(marker) +
                                        ", 'w')\ndef sign():\n    marker.write('x')\n    marker.flush()\n" +
                                        c.wait + "\n",
                                    marker, true, &stopMs));
        printf("[ measured ] a pool of %s stopped %.1f ms after the request (%s)\n", c.workers, stopMs, c.wait);
        EXPECT_EQ(threads, WaitForCountDownTo(ThreadCount, threads));
        EXPECT_EQ(children, LiveChildCount());
        // The memory watch reads /proc for a while after the run: its file
        // comes and goes.
        EXPECT_EQ(open, WaitForCountDownTo(descriptors, open));
        EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
        std::remove(marker.c_str());
    }
}

// A stopped script's copies that still run it end with it, as an interrupt
// in a terminal ends a forked Python; one that went on to another program
// is left running, as a child outside a "with" is.
TEST(ScriptProcess, AStoppedScriptsForkedCopiesEndWithIt)
{
    ScriptTestEnvironments();
    struct Case {
        const char *copy;   // what the copy does
        const char *ready;  // what the script waits for before its sign
        bool ends;
    };
    const Case cases[] = {
        {"while True:\n        pass", "", true},
        {"time.sleep(1000)", "", true},
        {"os.execv('/bin/sleep', ['sleep', '1000'])",
         "while os.readlink('/proc/%d/exe' % pid) == os.readlink('/proc/self/exe'):\n    time.sleep(0.01)\n", false},
        // The copy's copy, in a session of its own, is left to another
        // parent as the copy ends before the stop: neither the copy's group
        // nor a parent chain leads to it.
        {"if os.fork() == 0:\n        os.setsid()\n        open(apart, 'w').close()\n        time.sleep(1000)\n"
         "    os._exit(0)",
         "os.waitpid(pid, 0)\nwhile not os.path.exists(apart):\n    time.sleep(0.01)\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.copy);
        const std::string marker = FreshMarker("forked-stop");
        const std::string pidFile = FreshMarker("forked-pid");
        const std::string apart = FreshMarker("forked-apart");
        const std::string source = std::string("import os, time\napart = ") + Quoted(apart) +
                                   "\npid = os.fork()\nif pid == 0:\n    " + c.copy + "\n" +
                                   c.ready + "open(" + Quoted(pidFile) + ", 'w').write(str(pid))\nmarker = open(" +
                                   Quoted(marker) + ", 'w')\nmarker.write('x')\nmarker.flush()\ntime.sleep(1000)\n";
        CaptureLog log;
        EXPECT_EQ(RC_CANCELED, RunAsWindowScript(log, source, marker, true));
        EXPECT_FALSE(ReturnedIntoTheProgram());
        pid_t pid = 0;
        if (FILE *file = fopen(pidFile.c_str(), "r")) {
            EXPECT_EQ(1, fscanf(file, "%d", &pid));
            fclose(file);
        }
        ASSERT_GT(pid, 0);
        if (c.ends) {
            // Killed and reaped with the script's release.
            EXPECT_EQ(-1, kill(pid, 0));
        } else {
            EXPECT_EQ(0, kill(pid, 0));
            kill(pid, SIGKILL);
            EXPECT_EQ(pid, waitpid(pid, nullptr, 0));
        }
        // No copy of the program is left, wherever it went.
        const auto stopped = std::chrono::steady_clock::now();
        while (LiveCopyCount() > 0 && MillisecondsSince(stopped) < StopBoundMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(0, LiveCopyCount());
        std::remove(marker.c_str());
        std::remove(pidFile.c_str());
        std::remove(apart.c_str());
    }
}

// The start of a process (clock ticks since boot) while it runs; 0 once it
// is gone or has ended.
unsigned long long RunningStart(pid_t pid)
{
    char path[64], line[1024] = "";
    snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
    FILE *file = fopen(path, "r");
    const bool read = file && fgets(line, sizeof line, file) != nullptr;
    if (file) fclose(file);
    const char *end = read ? strrchr(line, ')') : nullptr;
    char state = 0;
    unsigned long long start = 0;
    // The start is the 22nd field; the fields after the name begin with the 3rd.
    if (!end || sscanf(end + 1, " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                       &state, &start) != 2)
        return 0;
    return state == 'Z' || state == 'X' ? 0 : start;
}

// Whether a process runs (an ended one waiting to be reaped does not).
bool ProcessRuns(pid_t pid)
{
    return RunningStart(pid) != 0;
}

// Waits, within the bound, until the process no longer runs; whether it has ended.
bool ProcessEnds(pid_t pid)
{
    const auto start = std::chrono::steady_clock::now();
    while (ProcessRuns(pid) && MillisecondsSince(start) < StopBoundMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !ProcessRuns(pid);
}

// A number from a file a script wrote (0: none).
pid_t NumberIn(const std::string &path)
{
    long number = 0;
    if (FILE *file = fopen(path.c_str(), "r")) {
        if (fscanf(file, "%ld", &number) != 1) number = 0;
        fclose(file);
    }
    return static_cast<pid_t>(number);
}

// Writes a text to a file whole, as a script reads it (through a rename).
void WriteWhole(const std::string &path, const std::string &text)
{
    const std::string partial = path + ".partial";
    if (FILE *file = fopen(partial.c_str(), "w")) {
        fputs(text.c_str(), file);
        fclose(file);
        std::rename(partial.c_str(), path.c_str());
    }
}

// clone3's arguments, as far as set_tid (the kernel's struct clone_args).
struct CloneArguments {
    uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid, setTidSize;
};

// Starts a process of this binary with the number pid, as another instance
// of the program started from a shell would take it once it is free: it
// leads a process group of its own and sleeps, without the test's
// descriptors, until it is killed (or for ten minutes). Its number, or
// -errno (EPERM without CAP_SYS_ADMIN, EEXIST for a number in use).
pid_t StartProcessNumbered(pid_t pid)
{
    CloneArguments arguments = {};
    arguments.exitSignal = SIGCHLD;
    pid_t wanted = pid;
    arguments.setTid = reinterpret_cast<uintptr_t>(&wanted);
    arguments.setTidSize = 1;
    const long made = syscall(SYS_clone3, &arguments, sizeof arguments);
    if (made == 0) {
        // Only system calls here: a copy of a process with threads.
        syscall(SYS_close_range, 0, ~0u, 0);
        setpgid(0, 0);
        alarm(600);
        for (;;) pause();
    }
    return made < 0 ? -errno : static_cast<pid_t>(made);
}

// A process of the test's own that the test kills and reaps when it goes.
struct OwnProcess {
    pid_t pid = 0;
    ~OwnProcess()
    {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
};

// The stop ends a copy's process group only while the copy is the script's,
// not yet reaped: a copy the script forked and reaped leaves its number free,
// and a process that takes it (another instance of the program, leading a
// group of that number) is not the script's. The stop spares it, as the
// release after the stop does.
TEST(ScriptProcess, TheStopSparesAProcessThatTookTheNumberOfAReapedCopy)
{
    ScriptTestEnvironments();
    const std::string marker = FreshMarker("taken-stop");
    const std::string asked = FreshMarker("taken-asked");
    const std::string answer = FreshMarker("taken-answer");
    // The script forks a copy that ends, reaps it and asks for its number to
    // be taken; a number another process took meanwhile is asked for again.
    const std::string source = "import os, time\nwhile True:\n    pid = os.fork()\n    if pid == 0:\n"
                               "        os._exit(0)\n    os.waitpid(pid, 0)\n"
                               "    with open(" + Quoted(asked) + " + '.partial', 'w') as file:\n"
                               "        file.write(str(pid))\n"
                               "    os.rename(" + Quoted(asked) + " + '.partial', " + Quoted(asked) + ")\n"
                               "    while not os.path.exists(" + Quoted(answer) + "):\n        time.sleep(0.01)\n"
                               "    taken = open(" + Quoted(answer) + ").read()\n    os.remove(" + Quoted(answer) +
                               ")\n    if taken != 'again':\n        break\n"
                               "marker = open(" + Quoted(marker) + ", 'w')\nmarker.write('x')\nmarker.flush()\n"
                               "time.sleep(1000)\n";
    OwnProcess taker;
    int refusal = 0;
    std::thread taking([&] {
        for (int attempt = 0; attempt < 50; attempt++) {
            if (!MarkerWritten(asked)) return;
            const pid_t number = NumberIn(asked);
            std::remove(asked.c_str());
            const pid_t made = number > 0 ? StartProcessNumbered(number) : -EINVAL;
            if (made > 0) {
                taker.pid = made;
                // Its group is its own once it has run that far.
                const auto start = std::chrono::steady_clock::now();
                while (getpgid(made) != made && MillisecondsSince(start) < StopBoundMs)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                WriteWhole(answer, "taken");
                return;
            }
            refusal = -made;
            WriteWhole(answer, made == -EEXIST && attempt < 49 ? "again" : "refused");
            if (made != -EEXIST) return;
        }
    });
    CaptureLog log;
    EXPECT_EQ(RC_CANCELED, RunAsWindowScript(log, source, marker, true));
    taking.join();
    std::remove(marker.c_str());
    if (taker.pid <= 0) GTEST_SKIP() << "no process could take the number: " << strerror(refusal);
    EXPECT_EQ(taker.pid, getpgid(taker.pid));
    EXPECT_TRUE(ProcessRuns(taker.pid)) << "the stop killed a process the script did not start";
    EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
}

// A copy that still runs the script is the script's, with everything in its
// process group and every descendant of it, also those it made without the
// program's fork (through the C library), which no table notes: the stop
// ends them all.
TEST(ScriptProcess, TheStopEndsACopysGroupAndDescendantsWhileItRuns)
{
    ScriptTestEnvironments();
    const char *const apart[] = {"pass", "libc.setsid()"};
    for (const char *inner : apart) {
        SCOPED_TRACE(inner);
        const std::string marker = FreshMarker("descendant-stop");
        const std::string noted = FreshMarker("descendant-noted");
        const std::string source = "import ctypes, os, time\nlibc = ctypes.CDLL(None)\npid = os.fork()\n"
                                   "if pid == 0:\n    if libc.fork() == 0:\n        " + std::string(inner) + "\n"
                                   "        with open(" + Quoted(noted) + " + '.partial', 'w') as file:\n"
                                   "            file.write(str(os.getpid()))\n"
                                   "        os.rename(" + Quoted(noted) + " + '.partial', " + Quoted(noted) + ")\n"
                                   "    time.sleep(1000)\n"
                                   "while not os.path.exists(" + Quoted(noted) + "):\n    time.sleep(0.01)\n"
                                   "marker = open(" + Quoted(marker) + ", 'w')\nmarker.write('x')\nmarker.flush()\n"
                                   "time.sleep(1000)\n";
        CaptureLog log;
        EXPECT_EQ(RC_CANCELED, RunAsWindowScript(log, source, marker, true));
        const pid_t descendant = NumberIn(noted);
        ASSERT_GT(descendant, 0);
        EXPECT_TRUE(ProcessEnds(descendant));
        EXPECT_FALSE(ReturnedIntoTheProgram());
        KillLiveCopies();
        std::remove(marker.c_str());
        std::remove(noted.c_str());
    }
}

// The stop of a child the script waits for in a "with" (subprocess.run and
// the like) ends the child's own children with it, wherever the script runs
// and whichever thread waits; a child outside a "with" is left running with
// its own, as the stop leaves such a child.
TEST(ScriptProcess, AStoppedChildsOwnChildrenEndWithIt)
{
    ScriptTestEnvironments();
    struct Case {
        const char *name;
        const char *start;  // starts the shell, whose line is in shell; may wait for it
        bool ends;
        bool otherThread = false;  // the run is on a thread of its own, as a mapping's scripts are
    };
    const Case cases[] = {
        {"subprocess.run", "subprocess.run(['sh', '-c', shell])", true},
        {"subprocess.run on another thread", "subprocess.run(['sh', '-c', shell])", true, true},
        {"subprocess.run in a thread the script started",
         "threading.Thread(target=subprocess.run, args=(['sh', '-c', shell],)).start()", true},
        {"subprocess.check_output", "subprocess.check_output(['sh', '-c', shell])", true},
        {"Popen in a with", "with subprocess.Popen(['sh', '-c', shell]) as child:\n    child.wait()", true},
        {"subprocess.run in a session of its own", "subprocess.run(['sh', '-c', shell], start_new_session=True)",
         true},
        {"Popen outside a with", "child = subprocess.Popen(['sh', '-c', shell])", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string marker = FreshMarker("grandchild-stop");
        const std::string shellNoted = FreshMarker("grandchild-shell");
        const std::string grandchildNoted = FreshMarker("grandchild");
        // Once the shell's child runs, a thread of the script notes it and gives the sign.
        const std::string source =
            "import os, subprocess, threading, time\nshell = 'echo $$ > " + shellNoted + "; sleep 1000; :'\n"
            "def children(parent):\n    found = []\n    for name in os.listdir('/proc'):\n"
            "        try:\n            with open('/proc/%s/stat' % name) as stat:\n"
            "                if int(stat.read().rsplit(')', 1)[1].split()[1]) == parent:\n"
            "                    found.append(int(name))\n"
            "        except (OSError, ValueError, IndexError):\n            pass\n    return found\n"
            "def sign():\n    while True:\n        try:\n            grandchildren = children(int(open(" +
            Quoted(shellNoted) + ").read()))\n        except (OSError, ValueError):\n            grandchildren = []\n"
            "        if grandchildren:\n            break\n        time.sleep(0.01)\n"
            "    open(" + Quoted(grandchildNoted) + ", 'w').write(str(grandchildren[0]))\n"
            "    marker = open(" + Quoted(marker) + ", 'w')\n    marker.write('x')\n    marker.flush()\n"
            "threading.Thread(target=sign).start()\n" + c.start + "\nwhile True:\n    time.sleep(1)\n";
        CaptureLog log;
        RC rc = RC_SUCCESS;
        if (c.otherThread)
            std::thread([&] { rc = RunAsWindowScript(log, source, marker, true); }).join();
        else
            rc = RunAsWindowScript(log, source, marker, true);
        EXPECT_EQ(RC_CANCELED, rc);
        const pid_t shell = NumberIn(shellNoted), grandchild = NumberIn(grandchildNoted);
        ASSERT_GT(shell, 0);
        ASSERT_GT(grandchild, 0);
        if (c.ends) {
            EXPECT_TRUE(ProcessEnds(shell));
            EXPECT_TRUE(ProcessEnds(grandchild)) << "the shell's child outlived the stop";
        } else {
            EXPECT_TRUE(ProcessRuns(shell));
            EXPECT_TRUE(ProcessRuns(grandchild));
        }
        kill(grandchild, SIGKILL);
        kill(shell, SIGKILL);
        waitpid(shell, nullptr, 0);
        EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
        for (const std::string &path : {marker, shellNoted, grandchildNoted}) std::remove(path.c_str());
    }
}

// A signal that waits, blocked, for the script's handler as the script ends
// or is stopped comes once the mask is put back: it is dropped with the
// handler, which does not run after its script, and the handler is put
// back. (A handler that loops would keep the release of a script that ends
// from ever returning: only a stopped one has it here.)
TEST(ScriptProcess, ASignalWaitingForAScriptsHandlerIsDroppedWithIt)
{
    ScriptTestEnvironments();
    const std::string marker = FreshMarker("waiting-signal");
    struct Case {
        const char *handler;
        bool stop;
    };
    const Case cases[] = {
        {"def late(*a):\n    raise ValueError('a handler run after its script')\n", false},
        {"def late(*a):\n    raise ValueError('a handler run after its script')\n", true},
        {"def late(*a):\n    while True:\n        pass\n", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.handler) + (c.stop ? "stopped" : "ends"));
        std::string source = std::string("import signal, threading\n") + c.handler +
                             "signal.signal(signal.SIGUSR1, late)\n"
                             "signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])\n"
                             "signal.pthread_kill(threading.get_ident(), signal.SIGUSR1)\n";
        if (c.stop)
            source += "marker = open(" + Quoted(marker) + ", 'w')\nmarker.write('x')\nmarker.flush()\n"
                      "while True:\n    pass\n";
        std::remove(marker.c_str());
        ProcessState before;
        CaptureLog log;
        EXPECT_EQ(c.stop ? RC_CANCELED : RC_SUCCESS, RunAsWindowScript(log, source, marker, c.stop));
        EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
        EXPECT_TRUE(log.Contains(5000, "the handler of signal 10")) << ::testing::PrintToString(log.Texts(5000));
        ProcessState after;
        EXPECT_EQ("", before.Differences(after));
    }
    std::remove(marker.c_str());
}

// The program's handler of each signal a script's Python handler takes
// runs on any thread, and one delivered as the run ends may set its flag
// only after the script's handler went: Python then names the signal as
// "ignored due to race condition" where it next looks. Here the handler
// that Python put in place for the script is called after the run, as a
// late delivery would end; the next script runs clean. A script that
// resets its own handler and races itself sees Python's message, as it
// would outside the program.
TEST(ScriptProcess, ASignalThatCameAsItsScriptsHandlerWentIsDroppedWithIt)
{
    ScriptTestEnvironments();
    const std::string marker = FreshMarker("late-signal");
    const std::string address = FreshMarker("late-signal-handler");
    struct Case {
        int signal;
        const char *name;
    };
    const Case signals[] = {{SIGPROF, "SIGPROF"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
                            {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"},  {SIGCHLD, "SIGCHLD"},
                            {SIGWINCH, "SIGWINCH"}};
    // The C handler Python installed for the script's, as sigaction reads it.
    const std::string noteHandler = "import ctypes\nlibc = ctypes.CDLL(None, use_errno=True)\n"
                                    "action = ctypes.create_string_buffer(512)\n"
                                    "def installed(number):\n"
                                    "    if libc.sigaction(number, None, action) != 0:\n"
                                    "        raise OSError(ctypes.get_errno(), 'sigaction')\n"
                                    "    return ctypes.c_void_p.from_buffer(action).value\n";
    for (const Case &c : signals) {
        for (bool stop : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (stop ? ", stopped" : ", ends"));
            std::string source = "import signal\n" + noteHandler + "signal.signal(signal." + c.name +
                                 ", lambda *a: None)\n"
                                 "with open(" + Quoted(address) + ", 'w') as note:\n"
                                 "    note.write(str(installed(signal." + c.name + ")))\n";
            if (stop)
                source += "marker = open(" + Quoted(marker) + ", 'w')\nmarker.write('x')\nmarker.flush()\n"
                          "while True:\n    pass\n";
            std::remove(marker.c_str());
            std::remove(address.c_str());
            {
                CaptureLog log;
                ASSERT_EQ(stop ? RC_CANCELED : RC_SUCCESS, RunAsWindowScript(log, source, marker, stop));
                EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
            }
            unsigned long long handler = 0;
            FILE *note = fopen(address.c_str(), "r");
            ASSERT_NE(nullptr, note);
            ASSERT_EQ(1, fscanf(note, "%llu", &handler));
            fclose(note);
            struct sigaction now = {};
            ASSERT_EQ(0, sigaction(c.signal, nullptr, &now));
            ASSERT_NE(handler, reinterpret_cast<uintptr_t>(now.sa_handler)) << "the script's handler stayed";
            // The delivery that was under way when the handler went ends now.
            reinterpret_cast<void (*)(int)>(static_cast<uintptr_t>(handler))(c.signal);
            CaptureLog next;
            EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(next, "total = sum(range(100000))\n", "", false));
            EXPECT_TRUE(next.Texts(2000).empty()) << ::testing::PrintToString(next.Texts(2000));
        }
    }
    // The script's own race: its handler reset by itself, then the late end.
    CaptureLog own;
    EXPECT_EQ(RC_SUCCESS,
              RunAsWindowScript(own,
                                "import signal\n" + noteHandler +
                                    "signal.signal(signal.SIGUSR1, lambda *a: None)\n"
                                    "late = ctypes.CFUNCTYPE(None, ctypes.c_int)(installed(signal.SIGUSR1))\n"
                                    "signal.signal(signal.SIGUSR1, signal.SIG_DFL)\n"
                                    "late(signal.SIGUSR1)\n"
                                    "total = sum(range(100000))\n",
                                "", false));
    EXPECT_TRUE(own.Contains(2000, "Signal 10 ignored due to race condition")) << ::testing::PrintToString(own.Texts(2000));
    std::remove(marker.c_str());
    std::remove(address.c_str());
}

// The child of the test below: exits with 0 when the process has lived on.
void PendingSignalChild()
{
    alarm(120);
    ScriptTestEnvironments();
    sigset_t userSignal;
    sigemptyset(&userSignal);
    sigaddset(&userSignal, SIGUSR1);
    std::atomic<bool> blocked{false}, letIn{false};
    std::thread program([&] {
        pthread_sigmask(SIG_BLOCK, &userSignal, nullptr);
        blocked = true;
        while (!letIn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pthread_sigmask(SIG_UNBLOCK, &userSignal, nullptr);
    });
    while (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CaptureLog log;
    const RC rc = RunAsWindowScript(log,
                                    "import signal\n"
                                    "signal.signal(signal.SIGUSR1, lambda *a: None)\n"
                                    "signal.pthread_kill(" + std::to_string(program.native_handle()) +
                                        ", signal.SIGUSR1)\n",
                                    "", false);
    letIn = true;
    program.join();
    if (rc != RC_SUCCESS || !log.Texts(2000).empty()) {
        fprintf(stderr, "the script failed: %s\n", ::testing::PrintToString(log.Texts(2000)).c_str());
        std::_Exit(3);
    }
    if (!log.Contains(5000, "the handler of signal 10")) {
        fprintf(stderr, "the handler was not put back\n");
        std::_Exit(3);
    }
    std::exit(0);
}

// A signal that a script sent to a thread of the program while its handler
// was in place, still pending there when the handler goes (the thread blocks
// it here, as one that has not run since would have it pending), is dropped
// with the handler: the default put back does not end the program with it.
TEST(ScriptProcessDeathTest, ASignalPendingElsewhereWhenItsHandlerGoesIsDropped)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(PendingSignalChild(), ::testing::ExitedWithCode(0), "");
}

// Where the script of GiveUpWithACopy notes its copy, for the test process outer.
std::string GivenUpCopyNote(pid_t outer)
{
    return ::testing::TempDir() + "given-up-copy-" + std::to_string(outer);
}

// In a death test's process: a run whose script forks a copy that never
// ends, notes it (number and start) for the test process that started this
// one, and waits for it, so that the run gives no sign and is given up.
void GiveUpWithACopy()
{
    ScriptTestEnvironments();
    giveUpMs = 5000;
    const std::string noted = GivenUpCopyNote(getppid());
    // The copy keeps nothing of the test's output: before the mend it would
    // keep the death test's pipe open, and the test would wait for it for good.
    const std::string source = "import os, time\npid = os.fork()\nif pid == 0:\n"
                               "    null = os.open(os.devnull, os.O_RDWR)\n"
                               "    for kept in (0, 1, 2):\n        os.dup2(null, kept)\n"
                               "    os.closerange(3, 1 << 16)\n"
                               "    while True:\n        time.sleep(1000)\n"
                               "start = open('/proc/%d/stat' % pid).read().rsplit(')', 1)[1].split()[19]\n"
                               "with open(" + Quoted(noted) + " + '.partial', 'w') as file:\n"
                               "    file.write('%d %s' % (pid, start))\n"
                               "os.rename(" + Quoted(noted) + " + '.partial', " + Quoted(noted) + ")\n"
                               "os.waitpid(pid, 0)\n";
    CaptureLog log;
    RunAsWindowScript(log, source, FreshMarker("given-up-never"), true);
}

// A run that gives no sign within the bound ends the test process with its
// message, and the copy its script forked and waits for ends with it.
TEST(ScriptProcessDeathTest, ARunGivenUpLeavesNoCopyOfTheTestsBehind)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string noted = GivenUpCopyNote(getpid());
    std::remove(noted.c_str());
    EXPECT_EXIT(GiveUpWithACopy(), ::testing::ExitedWithCode(3), "gave no sign");
    long pid = 0;
    unsigned long long start = 0;
    if (FILE *file = fopen(noted.c_str(), "r")) {
        if (fscanf(file, "%ld %llu", &pid, &start) != 2) pid = 0;
        fclose(file);
    }
    std::remove(noted.c_str());
    ASSERT_GT(pid, 0) << "the script did not note its copy within the bound";
    const auto given = std::chrono::steady_clock::now();
    while (RunningStart(static_cast<pid_t>(pid)) == start && MillisecondsSince(given) < StopBoundMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int descriptor = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    const bool left = RunningStart(static_cast<pid_t>(pid)) == start;
    EXPECT_FALSE(left) << "the copy outlived the test process";
    if (left && descriptor >= 0) syscall(SYS_pidfd_send_signal, descriptor, SIGKILL, nullptr, 0);
    if (descriptor >= 0) close(descriptor);
}

// A script's own hook of unraisable errors sees nothing of the stop that
// ends its daemon thread at the script's end: the stop cuts short the
// __del__ of an object the thread held, and is not raised again in the hook,
// whose error Python would show.
TEST(ScriptProcess, AScriptsUnraisableHookRunsAsItsThreadIsStopped)
{
    ScriptTestEnvironments();
    ProcessState before;
    CaptureLog log;
    EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log,
                                            "import sys, threading, time\n"
                                            "sys.unraisablehook = lambda unraisable: None\n"
                                            "class Finalized:\n    def __del__(self):\n        pass\n"
                                            "started = threading.Event()\n"
                                            "def spin():\n    kept = Finalized()\n    started.set()\n"
                                            "    while True:\n        time.sleep(0.01)\n"
                                            "threading.Thread(target=spin, daemon=True).start()\n"
                                            "started.wait()\n",
                                            "", false));
    EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
    ProcessState after;
    EXPECT_EQ("", before.Differences(after));
}

// A stop that lands in the constructor of one of multiprocessing's
// finalizers (a pool starting up) leaves it registered as the callback of
// what it finalizes, without its key: its error when that goes is the stop's
// and is not shown. Another callback's error still is.
TEST(ScriptProcess, AFinalizerAStopCutShortIsNoError)
{
    ScriptTestEnvironments();
    CaptureLog log;
    EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log,
                                            "import multiprocessing.util, weakref\n"
                                            "class Held:\n    pass\n"
                                            "held = Held()\n"
                                            "cut = multiprocessing.util.Finalize.__new__(multiprocessing.util.Finalize)\n"
                                            "cut._weakref = weakref.ref(held, cut)\n"
                                            "del held\n"
                                            "def failing(reference):\n    raise ValueError('shown')\n"
                                            "other = Held()\n"
                                            "kept = weakref.ref(other, failing)\n"
                                            "del other\n",
                                            "", false));
    const std::vector<std::string> texts = log.Texts(2000);
    std::string all;
    for (const std::string &text : texts) all += text + "\n";
    EXPECT_EQ(std::string::npos, all.find("Finalize")) << all;
    EXPECT_NE(std::string::npos, all.find("ValueError: shown")) << all;
}

// A script that blocks every signal, the real-time ones among them, still
// sleeps in a wait the stop ends: the signal that wakes it stays unblocked.
TEST(ScriptProcess, AWaitAfterBlockingEverySignalIsStopped)
{
    ScriptTestEnvironments();
    const char *masks[] = {"signal.valid_signals()", "range(signal.SIGRTMIN, signal.SIGRTMAX + 1)"};
    for (const char *mask : masks) {
        SCOPED_TRACE(mask);
        const std::string marker = FreshMarker("blocked-sleeper");
        CaptureLog log;
        const std::string source = "import signal, time\nblocked = signal.pthread_sigmask(signal.SIG_BLOCK, " +
                                   std::string(mask) + ")\nmarker = open(" + Quoted(marker) +
                                   ", 'w')\nmarker.write('x')\nmarker.flush()\ntime.sleep(1000)\n";
        double stopMs = 0;
        EXPECT_EQ(RC_CANCELED, RunAsWindowScript(log, source, marker, true, &stopMs));
        printf("[ measured ] blocking %s, the sleep stopped %.1f ms after the request\n", mask, stopMs);
        EXPECT_TRUE(log.Contains(5000, "the signal mask")) << ::testing::PrintToString(log.Texts(5000));
        std::remove(marker.c_str());
    }
}

// What had to be put back is named in the log once, as information, and the
// bits tell the same; a script that changed nothing leaves no entry.
// A script that breaks the import machinery, or a builtin every class
// needs, leaves the next script's imports and classes working, and the log
// names what was put back; what a script imported stays imported.
TEST(ScriptProcess, TheImportMachineryIsPutBackForTheNextScript)
{
    ScriptTestEnvironments();
    struct Case {
        const char *source;
        const char *named;  // in the log's note of what was put back
    };
    const Case cases[] = {
        {"import sys\nsys.modules['os'] = None\n", "sys.modules['os']"},
        {"import sys\ndel sys.modules['os']\n", "sys.modules['os']"},
        {"import sys\nsys.meta_path.clear()\n", "sys.meta_path"},
        {"import sys\nsys.path_hooks.clear()\nsys.path_importer_cache.clear()\n", "sys.path_hooks"},
        {"import sys\nsys.path.clear()\n", "sys.path"},
        {"import sys\nsys.modules = {}\n", "sys.modules"},
        {"import builtins\ndel builtins.__build_class__\n", "builtins.__build_class__"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.source);
        {
            CaptureLog log;
            EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log, c.source, "", false));
            const std::vector<std::string> texts = log.Texts(5000);
            EXPECT_EQ(1u, texts.size());
            if (!texts.empty()) {
                EXPECT_NE(std::string::npos, texts[0].find(c.named)) << texts[0];
            }
            EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
        }
        CaptureLog log;
        EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log,
                                                "import os, sys, email.mime.text\nclass Made:\n    pass\n"
                                                "print('ran', os.sep, Made.__name__)\n",
                                                "", false));
        EXPECT_EQ(std::vector<std::string>{"Python: 'ran / Made'"}, log.Texts(4000));
        EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
        EXPECT_TRUE(log.Texts(5000).empty()) << "a module imported is no change";
    }
}

// A script that makes every warning an error and traces its allocations
// leaves neither to the next script: both are put back, and the log says so.
TEST(ScriptProcess, WarningsAndTracemallocArePutBackForTheNextScript)
{
    ScriptTestEnvironments();
    ProcessState before;
    {
        CaptureLog log;
        EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log,
                                                "import tracemalloc, warnings\nwarnings.simplefilter('error')\n"
                                                "tracemalloc.start(25)\n",
                                                "", false));
        const std::vector<std::string> texts = log.Texts(5000);
        ASSERT_EQ(1u, texts.size()) << ::testing::PrintToString(log.Texts(2000));
        for (const char *part : {"warnings.filters", "tracemalloc"})
            EXPECT_NE(std::string::npos, texts[0].find(part)) << texts[0];
        EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
    }
    ProcessState after;
    EXPECT_EQ("", before.Differences(after));
    CaptureLog log;
    EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log,
                                            "import tracemalloc, warnings\n"
                                            "with warnings.catch_warnings(record=True):\n"
                                            "    try:\n        warnings.warn('only a warning', UserWarning)\n"
                                            "        made = 'a warning'\n"
                                            "    except UserWarning:\n        made = 'an error'\n"
                                            "print(made, 'traced' if tracemalloc.is_tracing() else 'untraced')\n",
                                            "", false));
    EXPECT_EQ(std::vector<std::string>{"Python: 'a warning untraced'"}, log.Texts(4000));
    EXPECT_TRUE(log.Texts(2000).empty()) << ::testing::PrintToString(log.Texts(2000));
}

TEST(ScriptProcess, WhatWasPutBackIsNamedInTheLog)
{
    ScriptTestEnvironments();
    {
        CaptureLog log;
        EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log, "import os, sys, threading\nos.chdir('/')\n"
                                                     "sys.settrace(lambda *a: None)\n"
                                                     "threading.excepthook = print\n",
                                                "", false));
        const std::vector<std::string> texts = log.Texts(5000);
        ASSERT_EQ(1u, texts.size()) << ::testing::PrintToString(log.messages.size());
        EXPECT_NE(std::string::npos, texts[0].find("Python: put back what the script changed in the process: "));
        for (const char *part : {"the working directory", "the trace function", "threading.excepthook"})
            EXPECT_NE(std::string::npos, texts[0].find(part)) << part;
    }
    {
        CaptureLog log;
        EXPECT_EQ(RC_SUCCESS, RunAsWindowScript(log, "import os\nx = os.getcwd()\n", "", false));
        EXPECT_TRUE(log.Texts(5000).empty());
    }

    // The state on its own: a change made after it is named in the bits.
    PyGILState_STATE gil = PyGILState_Ensure();
    char directory[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(directory, sizeof directory));
    HSCRIPTPROCESSSTATE state = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptProcessStateCreate(&state, nullptr, nullptr));
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &blocked, nullptr));
    ASSERT_EQ(0, chdir("/"));
    const mode_t mask = umask(0);
    ASSERT_EQ(0, setenv("BYTELOUPE_PROBE", "1", 1));
    uint32 restored = 0;
    EXPECT_EQ(RC_SUCCESS, ScriptProcessStateRestore(state, nullptr, nullptr, nullptr, &restored));
    EXPECT_EQ(static_cast<uint32>(SCRIPT_PROCESS_SIGNAL_MASK | SCRIPT_PROCESS_DIRECTORY | SCRIPT_PROCESS_UMASK |
                                  SCRIPT_PROCESS_ENVIRONMENT),
              restored);
    char now[PATH_MAX];
    EXPECT_STREQ(directory, getcwd(now, sizeof now));
    EXPECT_EQ(mask, umask(mask));
    EXPECT_EQ(nullptr, getenv("BYTELOUPE_PROBE"));
    EXPECT_EQ(RC_SUCCESS, ScriptProcessStateRestore(state, nullptr, nullptr, nullptr, &restored));
    EXPECT_EQ(0u, restored);
    EXPECT_EQ(RC_SUCCESS, ScriptProcessStateDestroy(state));
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptProcessStateCreate(nullptr, nullptr, nullptr));
    EXPECT_EQ(RC_INVALID_PARAMETER, ScriptProcessStateDestroy(nullptr));
    PyGILState_Release(gil);
}

}  // namespace
