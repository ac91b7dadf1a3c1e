// What a Python script leaves behind in the process, put back; and the
// guards against what could not be.
//
// A state holds what a run may change, read before the run: plain values
// (the signal mask, every signal's disposition, the timers, the resource
// limits, the working directory, what descriptors 0-2 refer to) and the
// interpreter's objects (Python's signal handlers, the hooks, the trace and
// profile functions, sys.stdin/stdout/stderr), one reference each. A
// restore compares each part with what is there now and puts back only
// what differs, so a run that changed nothing costs a few reads.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "koscriptprocess.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/koscriptprocess";

// ---------------------------------------------------------------- signals

// Whether a signal's default action leaves the program running (ignored,
// or continue).
static bool ScriptSignalDefaultHarmless(int signalNumber)
{
    return signalNumber == SIGCHLD || signalNumber == SIGURG || signalNumber == SIGWINCH || signalNumber == SIGCONT;
}

// Whether the signal, sent to the program now, would end or stop it: its
// disposition is the default and that ends or stops a process; SIGKILL and
// SIGSTOP always. Signal 0 and numbers that are no signal do not: the call
// reports them itself.
static bool ScriptSignalEndsProgram(int signalNumber)
{
    if (signalNumber == SIGKILL || signalNumber == SIGSTOP) return true;
    if (signalNumber <= 0 || signalNumber >= NSIG || ScriptSignalDefaultHarmless(signalNumber)) return false;
    struct sigaction current = {};
    if (sigaction(signalNumber, nullptr, &current) != 0) return false;
    return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
}

// Whether kill() to pid reaches the program: its process, one of its
// threads (kill signals a thread's whole process), its group, or every
// process (-1).
static bool ScriptPidIsProgram(long pid)
{
    if (pid == 0 || pid == -1) return true;
    if (pid < -1) return -pid == static_cast<long>(getpgrp());
    if (pid == static_cast<long>(getpid())) return true;
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%ld", pid);
    return access(path, F_OK) == 0;
}

// The process a pidfd refers to, 0 when unknown.
static long ScriptPidOfDescriptor(int descriptor)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", descriptor);
    FILE *file = fopen(path, "re");
    if (!file) return 0;
    long pid = 0;
    char line[256];
    while (fgets(line, sizeof line, file))
        if (sscanf(line, "Pid:\t%ld", &pid) == 1) break;
    fclose(file);
    return pid;
}

static bool SameSignalSet(const sigset_t &a, const sigset_t &b)
{
    for (int signalNumber = 1; signalNumber < NSIG; signalNumber++)
        if (sigismember(&a, signalNumber) != sigismember(&b, signalNumber)) return false;
    return true;
}

// The C library sets the kernel's SA_RESTORER with every disposition it
// sets: a signal never set has it not, one set back to the same has it.
#ifndef SA_RESTORER
#define SA_RESTORER 0x04000000
#endif

// A disposition without a handler function.
static bool DefaultOrIgnored(const struct sigaction &action)
{
    return !(action.sa_flags & SA_SIGINFO) && (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN);
}

// The mask of a default or ignored disposition blocks nothing, and is not
// compared: the thread sanitizer reports a full one for a signal it once
// handled.
static bool SameAction(const struct sigaction &a, const struct sigaction &b)
{
    return reinterpret_cast<void *>(a.sa_handler) == reinterpret_cast<void *>(b.sa_handler) &&
           (a.sa_flags & ~SA_RESTORER) == (b.sa_flags & ~SA_RESTORER) &&
           (DefaultOrIgnored(a) || SameSignalSet(a.sa_mask, b.sa_mask));
}

// Reads a file of /proc into text whole; false when it cannot. (One call
// each to open, read and close: the kernel lists in one what would take a
// call for each signal or limit.)
static bool ScriptReadProcFile(const char *path, char *text, size_t size)
{
    const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    size_t length = 0;
    for (;;) {
        const ssize_t got = read(descriptor, text + length, size - 1 - length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        length += static_cast<size_t>(got);
        if (length == size - 1) break;
    }
    close(descriptor);
    text[length] = '\0';
    return length > 0 && length < size - 1;
}

// The signals whose disposition is a handler or ignored (bit n - 1 for signal n).
static bool ScriptReadHandledSignals(uint64 *handled)
{
    char text[4096];
    if (!ScriptReadProcFile("/proc/self/status", text, sizeof text)) return false;
    unsigned long long ignored = 0, caught = 0;
    const char *line = strstr(text, "\nSigIgn:");
    if (!line || sscanf(line, "\nSigIgn: %llx", &ignored) != 1) return false;
    line = strstr(text, "\nSigCgt:");
    if (!line || sscanf(line, "\nSigCgt: %llx", &caught) != 1) return false;
    *handled = ignored | caught;
    return true;
}

// Whether a signal's disposition must be read: one that is neither handled
// nor ignored is the default, as the kernel starts it (SIGCHLD's flags
// matter with the default too).
static bool ScriptSignalHandled(uint64 handled, int signalNumber)
{
    return signalNumber == SIGCHLD || (handled >> (signalNumber - 1)) & 1;
}

// ---------------------------------------------------------------- guards

// The longest switch interval a script may set: the main thread waits that
// long for the interpreter lock while the script's threads run, and the
// windows with it.
static const double SCRIPT_MAXIMUM_SWITCH_SECONDS = 0.05;

static int wakeSignal = 0;
static unsigned long guardThread = 0;  // the thread that started the interpreter
static bool droppingSignals = false;

// The interpreter's own functions (one reference each; null where this
// Python has none) and the module "threading".
static PyObject *signalOriginal = nullptr;
static PyObject *getSignalOriginal = nullptr;
static PyObject *setTimerOriginal = nullptr;
static PyObject *alarmOriginal = nullptr;
static PyObject *setSwitchOriginal = nullptr;
static PyObject *getSwitchOriginal = nullptr;
static PyObject *signalMaskOriginal = nullptr;
static PyObject *raiseOriginal = nullptr;
static PyObject *threadKillOriginal = nullptr;
static PyObject *pidfdSendOriginal = nullptr;
static PyObject *killOriginal = nullptr;
static PyObject *killGroupOriginal = nullptr;
static PyObject *abortOriginal = nullptr;
static PyObject *setLimitOriginal = nullptr;
static PyObject *processLimitOriginal = nullptr;
static PyObject *setWakeupOriginal = nullptr;
static PyObject *threadingModule = nullptr;

bool ScriptProcessDroppingSignals()
{
    return droppingSignals;
}

static PyObject *ScriptRefuseSignal(const char *name, int signalNumber)
{
    PyErr_Format(PyExc_RuntimeError, "%s: signal %d would end the program; a script cannot send it to the program",
                 name, signalNumber);
    return nullptr;
}

// signal.signal: a signal that the program handles itself (Python names no
// handler for it) or that wakes a waiting script is refused, as is the
// default of a signal that waits, blocked, and would then end the program.
static PyObject *GuardedSignal(PyObject *, PyObject *args)
{
    int signalNumber = 0;
    PyObject *handler = nullptr;
    if (!PyArg_ParseTuple(args, "iO:signal", &signalNumber, &handler)) return nullptr;
    // Elsewhere than on the interpreter's thread Python refuses it itself.
    if (PyThread_get_thread_ident() == guardThread) {
        PyObject *current = PyObject_CallFunction(getSignalOriginal, "i", signalNumber);
        if (!current) return nullptr;
        const bool program = current == Py_None;
        Py_DECREF(current);
        if (program || signalNumber == wakeSignal) {
            PyErr_Format(PyExc_RuntimeError, "signal.signal: signal %d is handled by the program; a script cannot "
                         "take it", signalNumber);
            return nullptr;
        }
        sigset_t pending;
        if (PyLong_CheckExact(handler) && PyLong_AsLong(handler) == 0 && !ScriptSignalDefaultHarmless(signalNumber) &&
            sigpending(&pending) == 0 && sigismember(&pending, signalNumber) == 1) {
            PyErr_Format(PyExc_RuntimeError, "signal.signal: signal %d waits and would end the program; a script "
                         "cannot set its default", signalNumber);
            return nullptr;
        }
    }
    return PyObject_Call(signalOriginal, args, nullptr);
}

// Before a script arms an interval timer: one whose signal has no handler,
// which would end the program, is refused.
static bool ScriptTimerAllowed(int which, double seconds, const char *name)
{
    const int timerSignal = which == ITIMER_REAL ? SIGALRM : which == ITIMER_VIRTUAL ? SIGVTALRM
                                                           : which == ITIMER_PROF   ? SIGPROF
                                                                                    : 0;
    if (seconds > 0 && timerSignal && ScriptSignalEndsProgram(timerSignal)) {
        PyErr_Format(PyExc_RuntimeError, "%s: signal %d would end the program; a script sets its handler first",
                     name, timerSignal);
        return false;
    }
    return true;
}

static PyObject *GuardedSetTimer(PyObject *, PyObject *args)
{
    int which = 0;
    PyObject *seconds = nullptr, *interval = nullptr;
    if (!PyArg_ParseTuple(args, "iO|O:setitimer", &which, &seconds, &interval)) return nullptr;
    double value = PyFloat_AsDouble(seconds);
    if (value == -1.0 && PyErr_Occurred()) return nullptr;
    if (!ScriptTimerAllowed(which, value, "signal.setitimer")) return nullptr;
    return PyObject_Call(setTimerOriginal, args, nullptr);
}

static PyObject *GuardedAlarm(PyObject *, PyObject *args)
{
    int seconds = 0;
    if (!PyArg_ParseTuple(args, "i:alarm", &seconds)) return nullptr;
    if (!ScriptTimerAllowed(ITIMER_REAL, seconds, "signal.alarm")) return nullptr;
    return PyObject_Call(alarmOriginal, args, nullptr);
}

// sys.setswitchinterval: one longer than SCRIPT_MAXIMUM_SWITCH_SECONDS is refused.
static PyObject *GuardedSetSwitch(PyObject *, PyObject *args)
{
    double interval = 0;
    if (!PyArg_ParseTuple(args, "d:setswitchinterval", &interval)) return nullptr;
    if (interval > SCRIPT_MAXIMUM_SWITCH_SECONDS) {
        char text[128];
        snprintf(text, sizeof text, "sys.setswitchinterval: an interval over %g s would keep the windows "
                 "waiting; a script cannot set it", SCRIPT_MAXIMUM_SWITCH_SECONDS);
        PyErr_SetString(PyExc_RuntimeError, text);
        return nullptr;
    }
    return PyObject_Call(setSwitchOriginal, args, nullptr);
}

// signal.pthread_sigmask: the wake signal stays out of what it blocks, so a
// waiting script can still be stopped; the rest is blocked as asked.
static PyObject *GuardedSignalMask(PyObject *, PyObject *args)
{
    int how = 0;
    PyObject *mask = nullptr;
    if (!wakeSignal || !PyArg_ParseTuple(args, "iO:pthread_sigmask", &how, &mask) || how == SIG_UNBLOCK) {
        PyErr_Clear();
        return PyObject_Call(signalMaskOriginal, args, nullptr);
    }
    PyObject *iterator = PyObject_GetIter(mask);
    if (!iterator) {
        PyErr_Clear();
        return PyObject_Call(signalMaskOriginal, args, nullptr);
    }
    PyObject *kept = PyList_New(0);
    PyObject *item = nullptr;
    while (kept && (item = PyIter_Next(iterator))) {
        long number = PyLong_AsLong(item);
        if (number == -1 && PyErr_Occurred()) PyErr_Clear();  // the original names what is wrong with it
        if (number != wakeSignal && PyList_Append(kept, item) != 0) Py_CLEAR(kept);
        Py_DECREF(item);
    }
    Py_DECREF(iterator);
    if (!kept || PyErr_Occurred()) {
        Py_XDECREF(kept);
        return nullptr;
    }
    PyObject *result = PyObject_CallFunction(signalMaskOriginal, "iO", how, kept);
    Py_DECREF(kept);
    return result;
}

static PyObject *GuardedRaise(PyObject *, PyObject *args)
{
    int signalNumber = 0;
    if (PyArg_ParseTuple(args, "i:raise_signal", &signalNumber) && ScriptSignalEndsProgram(signalNumber))
        return ScriptRefuseSignal("signal.raise_signal", signalNumber);
    PyErr_Clear();
    return PyObject_Call(raiseOriginal, args, nullptr);
}

// Every thread it can reach is one of the program's.
static PyObject *GuardedThreadKill(PyObject *, PyObject *args)
{
    PyObject *thread = nullptr;
    int signalNumber = 0;
    if (PyArg_ParseTuple(args, "Oi:pthread_kill", &thread, &signalNumber) && ScriptSignalEndsProgram(signalNumber))
        return ScriptRefuseSignal("signal.pthread_kill", signalNumber);
    PyErr_Clear();
    return PyObject_Call(threadKillOriginal, args, nullptr);
}

static PyObject *GuardedPidfdSend(PyObject *, PyObject *args)
{
    int descriptor = -1, signalNumber = 0;
    PyObject *information = nullptr, *flags = nullptr;
    if (PyArg_ParseTuple(args, "ii|OO:pidfd_send_signal", &descriptor, &signalNumber, &information, &flags) &&
        ScriptPidOfDescriptor(descriptor) == static_cast<long>(getpid()) && ScriptSignalEndsProgram(signalNumber))
        return ScriptRefuseSignal("signal.pidfd_send_signal", signalNumber);
    PyErr_Clear();
    return PyObject_Call(pidfdSendOriginal, args, nullptr);
}

static PyObject *GuardedKill(PyObject *, PyObject *args)
{
    long pid = 0;
    int signalNumber = 0;
    if (PyArg_ParseTuple(args, "li:kill", &pid, &signalNumber) && ScriptPidIsProgram(pid) &&
        ScriptSignalEndsProgram(signalNumber))
        return ScriptRefuseSignal("os.kill", signalNumber);
    PyErr_Clear();
    return PyObject_Call(killOriginal, args, nullptr);
}

static PyObject *GuardedKillGroup(PyObject *, PyObject *args)
{
    long group = 0;
    int signalNumber = 0;
    if (PyArg_ParseTuple(args, "li:killpg", &group, &signalNumber) &&
        (group == 0 || group == static_cast<long>(getpgrp())) && ScriptSignalEndsProgram(signalNumber))
        return ScriptRefuseSignal("os.killpg", signalNumber);
    PyErr_Clear();
    return PyObject_Call(killGroupOriginal, args, nullptr);
}

// os.abort ends the process whatever handles SIGABRT.
static PyObject *GuardedAbort(PyObject *, PyObject *)
{
    PyErr_SetString(PyExc_RuntimeError, "os.abort: a script cannot end the program; the script ends here");
    return nullptr;
}

// Whether the program may take new limits of one of its resources: a hard
// limit cannot be raised again once lowered; a soft CPU or file-size limit
// below the present one sends a signal that, without a handler, ends the
// program. Limits the call cannot read are its own error.
static bool ScriptLimitAllowed(const char *name, int resource, PyObject *limits)
{
    PyObject *pair = PySequence_Fast(limits, "");
    long long soft = 0, hard = 0;
    bool read = pair && PySequence_Fast_GET_SIZE(pair) == 2;
    if (read) {
        soft = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(pair, 0));
        hard = PyLong_AsLongLong(PySequence_Fast_GET_ITEM(pair, 1));
        read = !PyErr_Occurred();
    }
    Py_XDECREF(pair);
    PyErr_Clear();
    struct rlimit current = {};
    if (!read || getrlimit(resource, &current) != 0) return true;
    // Python passes RLIM_INFINITY as -1.
    if (static_cast<rlim_t>(hard) < current.rlim_max) {
        PyErr_Format(PyExc_RuntimeError, "%s: a lowered hard limit cannot be raised again; a script cannot lower it",
                     name);
        return false;
    }
    const int limitSignal = resource == RLIMIT_CPU ? SIGXCPU : resource == RLIMIT_FSIZE ? SIGXFSZ : 0;
    if (limitSignal && static_cast<rlim_t>(soft) < current.rlim_cur && ScriptSignalEndsProgram(limitSignal)) {
        PyErr_Format(PyExc_RuntimeError, "%s: signal %d would end the program; a script sets its handler first", name,
                     limitSignal);
        return false;
    }
    return true;
}

static PyObject *GuardedSetLimit(PyObject *, PyObject *args)
{
    int resource = 0;
    PyObject *limits = nullptr;
    if (PyArg_ParseTuple(args, "iO:setrlimit", &resource, &limits)) {
        if (!ScriptLimitAllowed("resource.setrlimit", resource, limits)) return nullptr;
    } else {
        PyErr_Clear();
    }
    return PyObject_Call(setLimitOriginal, args, nullptr);
}

static PyObject *GuardedProcessLimit(PyObject *, PyObject *args)
{
    long pid = 0;
    int resource = 0;
    PyObject *limits = nullptr;
    if (PyArg_ParseTuple(args, "li|O:prlimit", &pid, &resource, &limits)) {
        if (limits && (pid == 0 || pid == static_cast<long>(getpid())) &&
            !ScriptLimitAllowed("resource.prlimit", resource, limits))
            return nullptr;
    } else {
        PyErr_Clear();
    }
    return PyObject_Call(processLimitOriginal, args, nullptr);
}

static PyMethodDef guardedSignalDef = {"signal", GuardedSignal, METH_VARARGS,
                                       "Sets a signal's handler, unless the program handles the signal."};
static PyMethodDef guardedSetTimerDef = {"setitimer", GuardedSetTimer, METH_VARARGS,
                                         "Arms an interval timer whose signal has a handler."};
static PyMethodDef guardedAlarmDef = {"alarm", GuardedAlarm, METH_VARARGS, "Arms the alarm once SIGALRM has a handler."};
static PyMethodDef guardedSetSwitchDef = {"setswitchinterval", GuardedSetSwitch, METH_VARARGS,
                                          "Sets a switch interval that keeps no window waiting."};
static PyMethodDef guardedSignalMaskDef = {"pthread_sigmask", GuardedSignalMask, METH_VARARGS,
                                           "Changes the thread's signal mask; a script's stop is never blocked."};
static PyMethodDef guardedRaiseDef = {"raise_signal", GuardedRaise, METH_VARARGS,
                                      "Sends a signal to the program, unless it would end it."};
static PyMethodDef guardedThreadKillDef = {"pthread_kill", GuardedThreadKill, METH_VARARGS,
                                           "Sends a signal to a thread, unless it would end the program."};
static PyMethodDef guardedPidfdSendDef = {"pidfd_send_signal", GuardedPidfdSend, METH_VARARGS,
                                          "Sends a signal to a process, unless it would end the program."};
static PyMethodDef guardedKillDef = {"kill", GuardedKill, METH_VARARGS,
                                     "Sends a signal to a process, unless it would end the program."};
static PyMethodDef guardedKillGroupDef = {"killpg", GuardedKillGroup, METH_VARARGS,
                                          "Sends a signal to a process group, unless it would end the program."};
static PyMethodDef guardedAbortDef = {"abort", GuardedAbort, METH_NOARGS,
                                      "Ends the calling script with an error; the program goes on."};
static PyMethodDef guardedSetLimitDef = {"setrlimit", GuardedSetLimit, METH_VARARGS,
                                         "Sets a resource's limits, unless they could not be put back."};
static PyMethodDef guardedProcessLimitDef = {"prlimit", GuardedProcessLimit, METH_VARARGS,
                                             "Sets a process's resource limits, unless they could not be put back."};

RC ScriptProcessGuard(int wake)
{
    wakeSignal = wake;
    guardThread = PyThread_get_thread_ident();
    PyObject *lowSignal = PyImport_ImportModule("_signal");
    PyObject *signalModule = PyImport_ImportModule("signal");
    PyObject *sys = PyImport_ImportModule("sys");
    PyObject *posix = PyImport_ImportModule("posix");
    PyObject *os = PyImport_ImportModule("os");
    PyObject *resource = PyImport_ImportModule("resource");
    threadingModule = PyImport_ImportModule("threading");
    bool failed = !lowSignal || !signalModule || !sys || !posix || !os || !resource || !threadingModule;
    PyErr_Clear();
    const struct {
        PyObject **original;
        PyObject *from;
        const char *name;
    } kept[] = {
        {&signalOriginal, lowSignal, "signal"},          {&getSignalOriginal, lowSignal, "getsignal"},
        {&setTimerOriginal, lowSignal, "setitimer"},     {&alarmOriginal, lowSignal, "alarm"},
        {&setSwitchOriginal, sys, "setswitchinterval"},  {&getSwitchOriginal, sys, "getswitchinterval"},
        {&signalMaskOriginal, lowSignal, "pthread_sigmask"}, {&raiseOriginal, lowSignal, "raise_signal"},
        {&threadKillOriginal, lowSignal, "pthread_kill"}, {&pidfdSendOriginal, lowSignal, "pidfd_send_signal"},
        {&killOriginal, posix, "kill"},                  {&killGroupOriginal, posix, "killpg"},
        {&abortOriginal, posix, "abort"},                {&setLimitOriginal, resource, "setrlimit"},
        {&processLimitOriginal, resource, "prlimit"},    {&setWakeupOriginal, lowSignal, "set_wakeup_fd"},
    };
    for (const auto &item : kept) {
        if (failed) break;
        *item.original = PyObject_GetAttrString(item.from, item.name);
        PyErr_Clear();
    }
    failed = failed || !signalOriginal || !getSignalOriginal || !setSwitchOriginal || !getSwitchOriginal;
    // signal.signal and signal.pthread_sigmask call _signal's at each call;
    // the other functions of "signal" are copies made at its import.
    const struct {
        PyMethodDef *definition;
        PyObject *original;
        PyObject *modules[2];
    } guarded[] = {
        {&guardedSignalDef, signalOriginal, {lowSignal, nullptr}},
        {&guardedSetTimerDef, setTimerOriginal, {lowSignal, signalModule}},
        {&guardedAlarmDef, alarmOriginal, {lowSignal, signalModule}},
        {&guardedSetSwitchDef, setSwitchOriginal, {sys, nullptr}},
        {&guardedSignalMaskDef, signalMaskOriginal, {lowSignal, nullptr}},
        {&guardedRaiseDef, raiseOriginal, {lowSignal, signalModule}},
        {&guardedThreadKillDef, threadKillOriginal, {lowSignal, signalModule}},
        {&guardedPidfdSendDef, pidfdSendOriginal, {lowSignal, signalModule}},
        {&guardedKillDef, killOriginal, {posix, os}},
        {&guardedKillGroupDef, killGroupOriginal, {posix, os}},
        {&guardedAbortDef, abortOriginal, {posix, os}},
        {&guardedSetLimitDef, setLimitOriginal, {resource, nullptr}},
        {&guardedProcessLimitDef, processLimitOriginal, {resource, nullptr}},
    };
    for (const auto &item : guarded) {
        if (failed) break;
        if (!item.original) continue;
        PyObject *function = PyCFunction_New(item.definition, nullptr);
        for (PyObject *module : item.modules)
            if (module && (!function || PyObject_SetAttrString(module, item.definition->ml_name, function) != 0))
                failed = true;
        Py_XDECREF(function);
    }
    Py_XDECREF(resource);
    Py_XDECREF(os);
    Py_XDECREF(posix);
    Py_XDECREF(sys);
    Py_XDECREF(signalModule);
    Py_XDECREF(lowSignal);
    if (failed) {
        PyErr_Clear();
        REPORT_RC(RC_SET_PYTHON_VARIABLE);
        return RC_SET_PYTHON_VARIABLE;
    }
    return RC_SUCCESS;
}

RC ScriptProcessUnguard()
{
    for (PyObject **kept : {&signalOriginal, &getSignalOriginal, &setTimerOriginal, &alarmOriginal, &setSwitchOriginal,
                            &getSwitchOriginal, &signalMaskOriginal, &raiseOriginal, &threadKillOriginal,
                            &pidfdSendOriginal, &killOriginal, &killGroupOriginal, &abortOriginal, &setLimitOriginal,
                            &processLimitOriginal, &setWakeupOriginal, &threadingModule})
        Py_CLEAR(*kept);
    wakeSignal = 0;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- state

enum { SCRIPT_STREAM_COUNT = 3 };

static const char *const limitNames[RLIM_NLIMITS] = {
    "RLIMIT_CPU",   "RLIMIT_FSIZE", "RLIMIT_DATA",    "RLIMIT_STACK",      "RLIMIT_CORE",     "RLIMIT_RSS",
    "RLIMIT_NPROC", "RLIMIT_NOFILE", "RLIMIT_MEMLOCK", "RLIMIT_AS",        "RLIMIT_LOCKS",    "RLIMIT_SIGPENDING",
    "RLIMIT_MSGQUEUE", "RLIMIT_NICE", "RLIMIT_RTPRIO", "RLIMIT_RTTIME",
};

static const char *const streamNames[SCRIPT_STREAM_COUNT] = {"stdin", "stdout", "stderr"};
static const char *const hookNames[3] = {"sys.excepthook", "sys.unraisablehook", "threading.excepthook"};

// What a descriptor of 0-2 refers to.
typedef struct _SCRIPT_STREAM {
    bool open = false;
    dev_t device = 0;
    ino_t inode = 0;
    int statusFlags = 0;      // F_GETFL
    int descriptorFlags = 0;  // F_GETFD
    int copy = -1;            // a duplicate that keeps it, or -1
} SCRIPT_STREAM;

struct _SCRIPT_PROCESS_STATE {
    pthread_t thread;
    PyThreadState *threadState = nullptr;
    sigset_t mask;
    bool maskRead = false;
    uint64 handled = 0;       // ScriptReadHandledSignals; all when it could not be read
    struct sigaction actions[NSIG];  // of the handled signals; the others have the default
    bool actionRead[NSIG] = {};
    // Python's handler of each signal whose disposition is a function
    // (Python's own, whatever handler it calls): one reference, else null.
    PyObject *handlers[NSIG] = {};
    int wakeupFd = -1;  // -2: not read (only the interpreter's thread can)
    struct itimerval timers[3] = {};
    double switchInterval = 0;
    bool switchRead = false;
    PyObject *hooks[3] = {};  // hookNames
    SCRIPT_TRACE_FUNCTION traceFunction = nullptr;
    PyObject *traceObject = nullptr;
    SCRIPT_TRACE_FUNCTION profileFunction = nullptr;
    PyObject *profileObject = nullptr;
    PyObject *threadTrace = nullptr;    // threading._trace_hook (threading.settrace)
    PyObject *threadProfile = nullptr;  // threading._profile_hook (threading.setprofile)
    struct rlimit limits[RLIM_NLIMITS] = {};
    bool limitRead[RLIM_NLIMITS] = {};
    std::string directory;
    bool directoryRead = false;
    SCRIPT_STREAM streams[SCRIPT_STREAM_COUNT];
    PyObject *sysStreams[SCRIPT_STREAM_COUNT] = {};
};

static const int timerKinds[3] = {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF};

// Sets the wake-up descriptor (Python's, on the thread that started the
// interpreter only); the one it replaces, or -2 when it cannot be set.
static int ScriptSetWakeupFd(int descriptor)
{
    if (!setWakeupOriginal || PyThread_get_thread_ident() != guardThread) return -2;
    PyObject *replaced = PyObject_CallFunction(setWakeupOriginal, "i", descriptor);
    const int before = replaced ? static_cast<int>(PyLong_AsLong(replaced)) : -2;
    Py_XDECREF(replaced);
    PyErr_Clear();
    return before;
}

// The wake-up descriptor, read by setting none and setting it back at once
// (-2 when it cannot be read).
static int ScriptWakeupFd()
{
    const int current = ScriptSetWakeupFd(-1);
    if (current >= 0) ScriptSetWakeupFd(current);
    return current;
}

static double ScriptSwitchInterval(bool *read)
{
    PyObject *value = getSwitchOriginal ? PyObject_CallNoArgs(getSwitchOriginal) : nullptr;
    double interval = value ? PyFloat_AsDouble(value) : 0;
    *read = value && !PyErr_Occurred();
    Py_XDECREF(value);
    PyErr_Clear();
    return interval;
}

// A new reference to a hook of hookNames, or null.
static PyObject *ScriptHook(int index)
{
    if (index < 2) return Py_XNewRef(PySys_GetObject(index == 0 ? "excepthook" : "unraisablehook"));
    PyObject *hook = threadingModule ? PyObject_GetAttrString(threadingModule, "excepthook") : nullptr;
    PyErr_Clear();
    return hook;
}

// What threading.settrace or setprofile set for new threads (read and set
// as the module's variable, so that no Python function runs under the trace
// function of the thread): a new reference, or null.
static PyObject *ScriptThreadingHook(const char *name)
{
    PyObject *hook = threadingModule ? PyObject_GetAttrString(threadingModule, name) : nullptr;
    PyErr_Clear();
    return hook;
}

static void ScriptReadStream(int descriptor, SCRIPT_STREAM *stream)
{
    struct stat status = {};
    stream->open = fstat(descriptor, &status) == 0;
    if (!stream->open) return;
    stream->device = status.st_dev;
    stream->inode = status.st_ino;
    stream->statusFlags = fcntl(descriptor, F_GETFL);
    stream->descriptorFlags = fcntl(descriptor, F_GETFD);
}

// The limits of every resource, from the kernel's list of them (in the
// order of the resources), else one by one.
static void ScriptReadLimits(struct rlimit limits[RLIM_NLIMITS], bool read[RLIM_NLIMITS])
{
    char text[4096];
    int resource = 0;
    if (ScriptReadProcFile("/proc/self/limits", text, sizeof text)) {
        const char *line = strchr(text, '\n');  // after the heading
        for (; line && resource < RLIM_NLIMITS; resource++) {
            line++;
            const char *end = strchr(line, '\n');
            // "Max open files            1024                 1048576              files"
            char soft[32], hard[32];
            if (!end || end - line < 26 || sscanf(line + 26, "%31s %31s", soft, hard) != 2) break;
            char *rest = nullptr;
            limits[resource].rlim_cur = strcmp(soft, "unlimited") == 0 ? RLIM_INFINITY : strtoull(soft, &rest, 10);
            limits[resource].rlim_max = strcmp(hard, "unlimited") == 0 ? RLIM_INFINITY : strtoull(hard, &rest, 10);
            read[resource] = true;
            line = end;
        }
    }
    for (; resource < RLIM_NLIMITS; resource++) read[resource] = getrlimit(resource, &limits[resource]) == 0;
}

static bool ScriptReadDirectory(std::string *directory)
{
    char path[PATH_MAX];
    if (!getcwd(path, sizeof path)) return false;
    try {
        *directory = path;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

RC ScriptProcessStateCreate(HSCRIPTPROCESSSTATE *out, SCRIPT_TRACE_FUNCTION *traceFunction, PyObject **traceObject)
{
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *out = nullptr;
    HSCRIPTPROCESSSTATE state = new (std::nothrow) _SCRIPT_PROCESS_STATE();
    if (!state) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    state->thread = pthread_self();
    state->threadState = PyThreadState_Get();
    state->maskRead = pthread_sigmask(SIG_BLOCK, nullptr, &state->mask) == 0;
    if (!ScriptReadHandledSignals(&state->handled)) state->handled = ~0ULL;
    for (int signalNumber = 1; signalNumber < NSIG; signalNumber++) {
        if (signalNumber == SIGKILL || signalNumber == SIGSTOP) continue;
        if (!ScriptSignalHandled(state->handled, signalNumber)) {
            state->actions[signalNumber].sa_handler = SIG_DFL;
            state->actionRead[signalNumber] = true;
            continue;
        }
        state->actionRead[signalNumber] = sigaction(signalNumber, nullptr, &state->actions[signalNumber]) == 0;
        if (state->actionRead[signalNumber] && !DefaultOrIgnored(state->actions[signalNumber]) && getSignalOriginal) {
            state->handlers[signalNumber] = PyObject_CallFunction(getSignalOriginal, "i", signalNumber);
            PyErr_Clear();
        }
    }
    state->wakeupFd = ScriptWakeupFd();
    for (int kind = 0; kind < 3; kind++) getitimer(timerKinds[kind], &state->timers[kind]);
    state->switchInterval = ScriptSwitchInterval(&state->switchRead);
    for (int index = 0; index < 3; index++) state->hooks[index] = ScriptHook(index);
    PyThreadState *thread = state->threadState;
    state->traceFunction = traceFunction ? *traceFunction : thread->c_tracefunc;
    state->traceObject = Py_XNewRef(traceFunction ? *traceObject : thread->c_traceobj);
    state->profileFunction = thread->c_profilefunc;
    state->profileObject = Py_XNewRef(thread->c_profileobj);
    state->threadTrace = ScriptThreadingHook("_trace_hook");
    state->threadProfile = ScriptThreadingHook("_profile_hook");
    ScriptReadLimits(state->limits, state->limitRead);
    state->directoryRead = ScriptReadDirectory(&state->directory);
    for (int descriptor = 0; descriptor < SCRIPT_STREAM_COUNT; descriptor++) {
        SCRIPT_STREAM &stream = state->streams[descriptor];
        ScriptReadStream(descriptor, &stream);
        if (stream.open) stream.copy = fcntl(descriptor, F_DUPFD_CLOEXEC, SCRIPT_STREAM_COUNT);
        state->sysStreams[descriptor] = Py_XNewRef(PySys_GetObject(streamNames[descriptor]));
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    *out = state;
    return RC_SUCCESS;
}

RC ScriptProcessStateDestroy(HSCRIPTPROCESSSTATE state)
{
    if (!state) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    for (PyObject *handler : state->handlers) Py_XDECREF(handler);
    for (PyObject *hook : state->hooks) Py_XDECREF(hook);
    Py_XDECREF(state->traceObject);
    Py_XDECREF(state->profileObject);
    Py_XDECREF(state->threadTrace);
    Py_XDECREF(state->threadProfile);
    for (int descriptor = 0; descriptor < SCRIPT_STREAM_COUNT; descriptor++) {
        if (state->streams[descriptor].copy >= 0) close(state->streams[descriptor].copy);
        Py_XDECREF(state->sysStreams[descriptor]);
    }
    delete state;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- restore

// What a restore put back and what it could not, as the log names them.
typedef struct _SCRIPT_RESTORE_REPORT {
    uint32 parts = 0;
    std::vector<std::string> putBack;
    std::vector<std::string> failed;

    void Note(uint32 part, bool done, const std::string &what)
    {
        try {
            (done ? putBack : failed).push_back(what);
        } catch (const std::bad_alloc &) {
        }
        if (done) parts |= part;
    }
} SCRIPT_RESTORE_REPORT;

static void ScriptRestoreLimits(HSCRIPTPROCESSSTATE state, SCRIPT_RESTORE_REPORT *report)
{
    struct rlimit limits[RLIM_NLIMITS] = {};
    bool read[RLIM_NLIMITS] = {};
    ScriptReadLimits(limits, read);
    for (int resource = 0; resource < RLIM_NLIMITS; resource++) {
        if (!state->limitRead[resource] || !read[resource]) continue;
        const struct rlimit &now = limits[resource];
        const struct rlimit &before = state->limits[resource];
        if (now.rlim_cur == before.rlim_cur && now.rlim_max == before.rlim_max) continue;
        report->Note(SCRIPT_PROCESS_LIMITS, setrlimit(resource, &before) == 0,
                     std::string("the limits ") + limitNames[resource]);
    }
}

static bool TimerArmed(const struct itimerval &timer)
{
    return timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0;
}

// A timer armed before counts down meanwhile: its period says whether it changed.
static void ScriptRestoreTimers(HSCRIPTPROCESSSTATE state, SCRIPT_RESTORE_REPORT *report)
{
    for (int kind = 0; kind < 3; kind++) {
        struct itimerval now = {};
        if (getitimer(timerKinds[kind], &now) != 0) continue;
        const struct itimerval &before = state->timers[kind];
        if (TimerArmed(now) == TimerArmed(before) && now.it_interval.tv_sec == before.it_interval.tv_sec &&
            now.it_interval.tv_usec == before.it_interval.tv_usec)
            continue;
        report->Note(SCRIPT_PROCESS_TIMERS, setitimer(timerKinds[kind], &before, nullptr) == 0,
                     "the interval timer " + std::to_string(kind));
    }
}

static void ScriptRestoreMask(HSCRIPTPROCESSSTATE state, SCRIPT_RESTORE_REPORT *report)
{
    sigset_t now;
    if (!state->maskRead || !pthread_equal(state->thread, pthread_self()) ||
        pthread_sigmask(SIG_BLOCK, nullptr, &now) != 0 || SameSignalSet(now, state->mask))
        return;
    report->Note(SCRIPT_PROCESS_SIGNAL_MASK, pthread_sigmask(SIG_SETMASK, &state->mask, nullptr) == 0,
                 "the signal mask");
}

// Python's handler first, through Python, which keeps its own table of
// them and sets the disposition with it; then the disposition itself, as
// it was to the flag. Python's handlers can only be set on the thread that
// started the interpreter.
static bool ScriptRestoreHandler(HSCRIPTPROCESSSTATE state, int signalNumber, bool *changed)
{
    const struct sigaction &before = state->actions[signalNumber];
    struct sigaction now = {};
    if (sigaction(signalNumber, nullptr, &now) != 0) return true;
    // Set where the disposition was a function: Python's handler then, or
    // None for a function Python does not know.
    PyObject *wanted = state->handlers[signalNumber];
    bool pythonDiffers = false;
    if (wanted) {
        PyObject *handler = PyObject_CallFunction(getSignalOriginal, "i", signalNumber);
        PyErr_Clear();
        pythonDiffers = handler != wanted;
        Py_XDECREF(handler);
    }
    if (!pythonDiffers && SameAction(now, before)) return true;
    *changed = true;
    bool done = true;
    if (wanted != Py_None && PyThread_get_thread_ident() == guardThread) {
        // Python runs the handlers of the signals that came before it sets
        // one; a handler of the script fails there (ScriptDropTrace), and
        // each failure takes one such signal: the call is made again.
        PyObject *result = nullptr;
        for (int attempt = 0; !result && attempt < NSIG + 2; attempt++) {
            result = wanted ? PyObject_CallFunction(signalOriginal, "iO", signalNumber, wanted)
                            : PyObject_CallFunction(signalOriginal, "ii", signalNumber,
                                                    before.sa_handler == SIG_IGN ? 1 : 0);
            PyErr_Clear();
        }
        done = result != nullptr;
        Py_XDECREF(result);
    } else if (pythonDiffers) {
        done = false;
    }
    if (sigaction(signalNumber, nullptr, &now) == 0 && !SameAction(now, before))
        done = sigaction(signalNumber, &before, nullptr) == 0 && done;
    return done;
}

// The trace function of the interpreter's thread while a restore puts the
// handlers back: Python runs the handlers of signals that came meanwhile,
// the script's among them, which may loop or raise (a stop meant for the
// run that has ended comes in the first code it runs). The call of any
// Python function fails at once: such a signal is dropped with its handler.
static int ScriptDropTrace(PyObject *, PyFrameObject *, int what, PyObject *)
{
    if (what != PyTrace_CALL) return 0;
    PyErr_SetString(PyExc_RuntimeError, "a signal that came for a script's handler is dropped");
    return -1;
}

static void ScriptRestoreHandlers(HSCRIPTPROCESSSTATE state, SCRIPT_RESTORE_REPORT *report, bool *dropSignals)
{
    // A signal that has the default now and had it before is as it was.
    uint64 handled = 0;
    if (!ScriptReadHandledSignals(&handled)) handled = ~0ULL;
    handled |= state->handled;
    for (int signalNumber = 1; signalNumber < NSIG; signalNumber++) {
        if (!state->actionRead[signalNumber] || !ScriptSignalHandled(handled, signalNumber)) continue;
        bool changed = false;
        const bool done = ScriptRestoreHandler(state, signalNumber, &changed);
        if (changed) {
            report->Note(SCRIPT_PROCESS_SIGNAL_HANDLERS, done, "the handler of signal " + std::to_string(signalNumber));
            *dropSignals = true;
        }
    }
}

static void ScriptRestoreInterpreter(HSCRIPTPROCESSSTATE state, SCRIPT_RESTORE_REPORT *report,
                                     SCRIPT_TRACE_FUNCTION *traceFunction, PyObject **traceObject)
{
    // Only the interpreter's thread reads and sets it, and it alone can have changed it.
    const int wakeupFd = state->wakeupFd == -2 ? -2 : ScriptWakeupFd();
    if (wakeupFd != -2 && wakeupFd != state->wakeupFd)
        report->Note(SCRIPT_PROCESS_WAKEUP_FD, ScriptSetWakeupFd(state->wakeupFd) != -2, "the wake-up descriptor");
    bool read = false;
    const double interval = ScriptSwitchInterval(&read);
    if (read && state->switchRead && interval != state->switchInterval) {
        PyObject *result = PyObject_CallFunction(setSwitchOriginal, "d", state->switchInterval);
        report->Note(SCRIPT_PROCESS_SWITCH_INTERVAL, result != nullptr, "the switch interval");
        Py_XDECREF(result);
        PyErr_Clear();
    }
    for (int index = 0; index < 3; index++) {
        PyObject *hook = ScriptHook(index);
        Py_XDECREF(hook);
        if (hook == state->hooks[index]) continue;
        bool done = false;
        if (index < 2) done = PySys_SetObject(index == 0 ? "excepthook" : "unraisablehook", state->hooks[index]) == 0;
        else if (threadingModule && state->hooks[index])
            done = PyObject_SetAttrString(threadingModule, "excepthook", state->hooks[index]) == 0;
        report->Note(SCRIPT_PROCESS_HOOKS, done, hookNames[index]);
        PyErr_Clear();
    }
    PyThreadState *thread = PyThreadState_Get();
    if (thread == state->threadState) {
        SCRIPT_TRACE_FUNCTION function = traceFunction ? *traceFunction : thread->c_tracefunc;
        PyObject *object = traceFunction ? *traceObject : thread->c_traceobj;
        if (function != state->traceFunction || object != state->traceObject) {
            bool done = true;
            if (traceFunction) {
                Py_XSETREF(*traceObject, Py_XNewRef(state->traceObject));
                *traceFunction = state->traceFunction;
            } else {
                done = _PyEval_SetTrace(thread, state->traceFunction, state->traceObject) == 0;
            }
            report->Note(SCRIPT_PROCESS_TRACE, done, "the trace function");
            PyErr_Clear();
        }
        if (thread->c_profilefunc != state->profileFunction || thread->c_profileobj != state->profileObject) {
            report->Note(SCRIPT_PROCESS_TRACE,
                         _PyEval_SetProfile(thread, state->profileFunction, state->profileObject) == 0,
                         "the profile function");
            PyErr_Clear();
        }
    }
    const struct {
        PyObject *before;
        const char *variable, *name;
    } threadHooks[] = {{state->threadTrace, "_trace_hook", "the trace function of new threads"},
                       {state->threadProfile, "_profile_hook", "the profile function of new threads"}};
    for (const auto &item : threadHooks) {
        PyObject *now = ScriptThreadingHook(item.variable);
        Py_XDECREF(now);
        if (now == item.before || !item.before) continue;
        report->Note(SCRIPT_PROCESS_TRACE, PyObject_SetAttrString(threadingModule, item.variable, item.before) == 0,
                     item.name);
        PyErr_Clear();
    }
}

static void ScriptRestoreStreams(HSCRIPTPROCESSSTATE state, SCRIPT_RESTORE_REPORT *report)
{
    for (int descriptor = 0; descriptor < SCRIPT_STREAM_COUNT; descriptor++) {
        const SCRIPT_STREAM &before = state->streams[descriptor];
        SCRIPT_STREAM now;
        ScriptReadStream(descriptor, &now);
        const std::string name = "descriptor " + std::to_string(descriptor);
        if (!before.open) {
            if (now.open) report->Note(SCRIPT_PROCESS_STREAMS, close(descriptor) == 0, name);
            continue;
        }
        // The same file opened anew for another access is another stream.
        if (!now.open || now.device != before.device || now.inode != before.inode ||
            (now.statusFlags & O_ACCMODE) != (before.statusFlags & O_ACCMODE)) {
            bool done = before.copy >= 0 && dup2(before.copy, descriptor) == descriptor;
            if (done) ScriptReadStream(descriptor, &now);
            report->Note(SCRIPT_PROCESS_STREAMS, done, name);
            if (!done) continue;
        }
        if (now.statusFlags != before.statusFlags || now.descriptorFlags != before.descriptorFlags)
            report->Note(SCRIPT_PROCESS_STREAMS,
                         fcntl(descriptor, F_SETFL, before.statusFlags) == 0 &&
                             fcntl(descriptor, F_SETFD, before.descriptorFlags) == 0,
                         "the flags of " + name);
    }
    for (int index = 0; index < SCRIPT_STREAM_COUNT; index++) {
        PyObject *stream = PySys_GetObject(streamNames[index]);
        if (stream == state->sysStreams[index] || !state->sysStreams[index]) continue;
        report->Note(SCRIPT_PROCESS_STREAMS, PySys_SetObject(streamNames[index], state->sysStreams[index]) == 0,
                     std::string("sys.") + streamNames[index]);
        PyErr_Clear();
    }
}

static void ScriptRestoreDirectory(HSCRIPTPROCESSSTATE state, SCRIPT_RESTORE_REPORT *report)
{
    std::string now;
    if (!state->directoryRead || (ScriptReadDirectory(&now) && now == state->directory)) return;
    report->Note(SCRIPT_PROCESS_DIRECTORY, chdir(state->directory.c_str()) == 0, "the working directory");
}

static std::string ScriptJoin(const std::vector<std::string> &items)
{
    std::string text;
    try {
        for (size_t i = 0; i < items.size(); i++) text += (i ? ", " : "") + items[i];
    } catch (const std::bad_alloc &) {
    }
    return text;
}

RC ScriptProcessStateRestore(HSCRIPTPROCESSSTATE state, HSCRIPTENGINE engine, SCRIPT_TRACE_FUNCTION *traceFunction,
                             PyObject **traceObject, uint32 *restored)
{
    if (restored) *restored = 0;
    if (!state) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    SCRIPT_RESTORE_REPORT report;
    // The limits first, so that what follows may open what it needs; the
    // timers before the mask and the handlers, so that no signal of theirs
    // comes meanwhile; the mask before the handlers, so that a signal that
    // waited, blocked, for a script's handler comes to that handler, and is
    // dropped with it, rather than to a default that would end the program.
    ScriptRestoreLimits(state, &report);
    ScriptRestoreTimers(state, &report);
    ScriptRestoreMask(state, &report);
    bool dropSignals = (report.parts & SCRIPT_PROCESS_SIGNAL_MASK) != 0;
    PyThreadState *thread = PyThreadState_Get();
    const SCRIPT_TRACE_FUNCTION threadTrace = thread->c_tracefunc;
    PyObject *threadTraceObject = Py_XNewRef(thread->c_traceobj);
    const bool dropTrace = PyThread_get_thread_ident() == guardThread &&
                           _PyEval_SetTrace(thread, ScriptDropTrace, nullptr) == 0;
    PyErr_Clear();
    ScriptRestoreHandlers(state, &report, &dropSignals);
    // A signal that came for a handler that is gone now: Python names it as
    // an unraisable error, which is none.
    if (dropSignals && PyThread_get_thread_ident() == guardThread) {
        droppingSignals = true;
        for (int attempt = 0; attempt < NSIG + 2 && PyErr_CheckSignals() != 0; attempt++) PyErr_Clear();
        PyErr_Clear();
        droppingSignals = false;
    }
    if (dropTrace && _PyEval_SetTrace(thread, threadTrace, threadTraceObject) != 0) {
        PyErr_Clear();
        report.Note(SCRIPT_PROCESS_TRACE, false, "the trace function");
    }
    Py_XDECREF(threadTraceObject);
    ScriptRestoreInterpreter(state, &report, traceFunction, traceObject);
    ScriptRestoreStreams(state, &report);
    ScriptRestoreDirectory(state, &report);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    const char *name = engine ? engine->name : "Python";
    if (!report.putBack.empty()) {
        const std::string text = ScriptJoin(report.putBack);
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Put back what a script changed in the process: %s", text.c_str());
        if (engine && engine->logSource) {
            LOG_POS position = {};
            RC rc = LogSrcMessage(engine->logSource, 0, &position, "SCR", 5000, SEVERITY_INFO,
                                  "%s: put back what the script changed in the process: %s", name, text.c_str());
            if (rc != RC_SUCCESS) REPORT_RC(rc);
        }
    }
    if (!report.failed.empty()) {
        const std::string text = ScriptJoin(report.failed);
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Could not put back what a script changed in the process: %s",
                   text.c_str());
        if (engine) ScriptEngineLogError(engine, "%s: could not put back what the script changed in the process: %s",
                                         name, text.c_str());
    }
    if (restored) *restored = report.parts;
    return RC_SUCCESS;
}
