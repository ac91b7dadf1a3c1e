// What a script leaves behind in the process, put back; and the guards
// against what could not be.
//
// A state holds what a run may change, read before the run: plain values
// (the signal mask, every signal's disposition, the timers, the resource
// limits, the working directory, what descriptors 0-2 refer to and how the
// C library buffers them, the umask, the environment, the locale, the
// thread's scheduling and prctl settings) and the interpreter's objects
// (Python's signal handlers, the hooks, the trace and profile functions,
// sys.stdin/stdout/stderr and the first ones, the builtins, the import
// machinery's modules, hooks and paths, gc's settings), one reference each.
// A plain state, which Lua's runs put back, holds only plain values: the
// program's one of the process-wide parts and each thread's one of its
// settings, each taken once.
// Each part is a pair of functions in one table, one that reads it and one
// that compares it with what is there now and puts back only what differs,
// so a run that changed nothing costs a few reads.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "koscriptprocess.h"
#include "koscriptpythonexit.h"
#include "korenv.h"

extern char **environ;

static const char TRACE_MODULE[] = "Ostravel-It/c/koscriptprocess";

// ---------------------------------------------------------------- signals

// Whether a signal's default action leaves the program running (ignored,
// or continue).
static bool ScriptSignalDefaultHarmless(int signalNumber)
{
    return signalNumber == SIGCHLD || signalNumber == SIGURG || signalNumber == SIGWINCH || signalNumber == SIGCONT;
}

static bool ScriptReadProcFile(const char *path, char *text, size_t size);
static pid_t guardProcess = 0;  // the program's process, not a forked copy

// Whether the program, seen from a copy of it, neither handles nor ignores
// the signal (its /proc status's masks); true when they cannot be read.
static bool ScriptProgramTakesDefault(int signalNumber)
{
    char path[64], text[4096];
    snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(guardProcess));
    if (!ScriptReadProcFile(path, text, sizeof text)) return true;
    uint64 handled = 0;
    for (const char *name : {"\nSigIgn:", "\nSigCgt:"}) {
        const char *line = strstr(text, name);
        unsigned long long mask = 0;
        if (!line || sscanf(line + strlen(name), "%llx", &mask) != 1) return true;
        handled |= mask;
    }
    return !((handled >> (signalNumber - 1)) & 1);
}

// Whether the signal, sent to the program now, would end or stop it: its
// disposition is the default and that ends or stops a process; SIGKILL and
// SIGSTOP always. Signal 0 and numbers that are no signal do not: the call
// reports them itself. In a forked copy the program's own dispositions
// count, not the copy's.
static bool ScriptSignalEndsProgram(int signalNumber)
{
    if (signalNumber == SIGKILL || signalNumber == SIGSTOP) return true;
    if (signalNumber <= 0 || signalNumber >= NSIG || ScriptSignalDefaultHarmless(signalNumber)) return false;
    if (guardProcess && getpid() != guardProcess) return ScriptProgramTakesDefault(signalNumber);
    struct sigaction current = {};
    if (sigaction(signalNumber, nullptr, &current) != 0) return false;
    return !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL;
}

// The process a pidfd refers to, 0 when unknown.
static long ScriptPidOfDescriptor(int descriptor)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", descriptor);
    const int information = ScriptProcessOpenOwn(path, O_RDONLY);
    FILE *file = information >= 0 ? fdopen(information, "re") : nullptr;
    if (!file) {
        if (information >= 0) close(information);
        return 0;
    }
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
    const int descriptor = ScriptProcessOpenOwn(path, O_RDONLY);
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
// The signals a restore took a script's handler from, one bit each (bit n-1
// for signal n); read and set with the interpreter's lock held.
static uint64 signalsLeftByTheirHandlers = 0;
static bool faultTimerArmed = false;  // a script's faulthandler.dump_traceback_later is armed

// The interpreter's own functions that the guards and the state read and
// set with, taken before a script can replace them (one reference each;
// null where this Python has none); the modules "threading", "os" and
// "warnings", and gc.callbacks.
enum {
    KEPT_SIGNAL, KEPT_GET_SIGNAL, KEPT_SET_SWITCH, KEPT_GET_SWITCH, KEPT_SET_WAKEUP, KEPT_FAULT_IS_ENABLED,
    KEPT_FAULT_ENABLE, KEPT_FAULT_DISABLE, KEPT_FAULT_CANCEL, KEPT_FAULT_UNREGISTER, KEPT_GET_DIGITS,
    KEPT_SET_DIGITS, KEPT_GET_DLOPEN, KEPT_SET_DLOPEN, KEPT_STACK_SIZE, KEPT_GC_GET_THRESHOLD,
    KEPT_GC_SET_THRESHOLD, KEPT_GC_GET_DEBUG, KEPT_GC_SET_DEBUG, KEPT_GC_FROZEN, KEPT_GC_UNFREEZE, KEPT_TZSET, KEPT_EXIT_REGISTER, KEPT_EXIT_CLEAR,
    KEPT_TRACEMALLOC_IS_TRACING, KEPT_TRACEMALLOC_LIMIT, KEPT_TRACEMALLOC_START, KEPT_TRACEMALLOC_STOP,
    KEPT_WARNINGS_MUTATED,
    KEPT_COUNT
};
static const struct {
    const char *module, *name;
} keptNames[KEPT_COUNT] = {
    {"_signal", "signal"},
    {"_signal", "getsignal"},
    {"sys", "setswitchinterval"},
    {"sys", "getswitchinterval"},
    {"_signal", "set_wakeup_fd"},
    {"faulthandler", "is_enabled"},
    {"faulthandler", "enable"},
    {"faulthandler", "disable"},
    {"faulthandler", "cancel_dump_traceback_later"},
    {"faulthandler", "unregister"},
    {"sys", "get_int_max_str_digits"},
    {"sys", "set_int_max_str_digits"},
    {"sys", "getdlopenflags"},
    {"sys", "setdlopenflags"},
    {"_thread", "stack_size"},
    {"gc", "get_threshold"},
    {"gc", "set_threshold"},
    {"gc", "get_debug"},
    {"gc", "set_debug"},
    {"gc", "get_freeze_count"},
    {"gc", "unfreeze"},
    {"time", "tzset"},
    {"atexit", "register"},
    {"atexit", "_clear"},
    {"_tracemalloc", "is_tracing"},
    {"_tracemalloc", "get_traceback_limit"},
    {"_tracemalloc", "start"},
    {"_tracemalloc", "stop"},
    {"_warnings", "_filters_mutated"},
};
static PyObject *kept[KEPT_COUNT] = {};
static PyObject *threadingModule = nullptr;
static PyObject *osModule = nullptr;
static PyObject *warningsModule = nullptr;
static PyObject *gcCallbacks = nullptr;
// The functions registered to run at the interpreter's end before any
// script ran (see PythonExitFunctions), which are the program's: once a
// script changed them, a restore puts them back as they were.
static PyObject *programExitFunctions = nullptr;
static int ScriptRestoreExitFunctions();

bool ScriptProcessDroppingSignals()
{
    return droppingSignals;
}

static uint64 SignalBit(int signalNumber)
{
    return signalNumber >= 1 && signalNumber <= 64 ? 1ULL << (signalNumber - 1) : 0;
}

bool ScriptProcessSignalLeftByItsHandler(int signalNumber)
{
    return (signalsLeftByTheirHandlers & SignalBit(signalNumber)) != 0;
}

// Whom a guarded call reaches, as its arguments name it.
typedef enum _SCRIPT_GUARD_TARGET {
    SCRIPT_TARGET_NONE,
    SCRIPT_TARGET_SELF,     // signal.raise_signal(signal)
    SCRIPT_TARGET_THREAD,   // signal.pthread_kill(thread, signal): every thread it reaches is the program's
    SCRIPT_TARGET_PIDFD,    // signal.pidfd_send_signal(descriptor, signal, ...)
    SCRIPT_TARGET_PROCESS,  // os.kill(pid, signal), resource.prlimit(pid, ...)
    SCRIPT_TARGET_GROUP,    // os.killpg(group, signal)
} SCRIPT_GUARD_TARGET;

// A function of the interpreter's that a guard takes the place of: check
// says whether a call may go on (false with the error set; it may give
// other arguments in *replaced, a new reference), done follows a call that
// went through.
typedef struct _SCRIPT_GUARD {
    const char *name;        // as errors name it
    const char *modules[2];  // the module the original comes from, and one more that holds a copy
    const char *attribute;
    bool (*check)(const struct _SCRIPT_GUARD &guard, PyObject *args, PyObject *keywords, PyObject **replaced);
    SCRIPT_GUARD_TARGET target;
    const char *refusal;     // the error of a refused call, after its name
    void (*done)();
} SCRIPT_GUARD;

static bool ScriptRefuse(const SCRIPT_GUARD &guard, const char *text)
{
    PyErr_Format(PyExc_RuntimeError, "%s: %s", guard.name, text ? text : guard.refusal);
    return false;
}

// why follows the signal's number in the error.
static bool ScriptRefuseSignal(const SCRIPT_GUARD &guard, int signalNumber, const char *why)
{
    PyErr_Format(PyExc_RuntimeError, "%s: signal %d %s", guard.name, signalNumber, why);
    return false;
}

// A signal whose default would end the program, or freeze it (the stop
// signals), refused in words that say which: "signal N [waits and] would
// end|freeze the program; " and what follows.
static bool ScriptRefuseHarmfulSignal(const SCRIPT_GUARD &guard, int signalNumber, bool waits, const char *rest)
{
    const bool stops =
        signalNumber == SIGSTOP || signalNumber == SIGTSTP || signalNumber == SIGTTIN || signalNumber == SIGTTOU;
    PyErr_Format(PyExc_RuntimeError, "%s: signal %d %swould %s the program; %s", guard.name, signalNumber,
                 waits ? "waits and " : "", stops ? "freeze" : "end", rest);
    return false;
}

static const char UNHANDLED_HARMS_PROGRAM[] = "a script sets its handler first";

// Arguments the check does not understand go to the original, which names
// what is wrong with them.
static bool ScriptLetThrough()
{
    PyErr_Clear();
    return true;
}

static bool CheckNothing(const SCRIPT_GUARD &, PyObject *, PyObject *, PyObject **)
{
    return true;
}

static bool CheckRefuse(const SCRIPT_GUARD &guard, PyObject *, PyObject *, PyObject **)
{
    return ScriptRefuse(guard, nullptr);
}

// What the program may not do to itself, a copy of it that a script forked
// may: go on to another program (os.execv, os.execve), or to a session or
// process group of its own (os.setsid, os.setpgrp), as pty.fork does.
static bool CheckProgramOnly(const SCRIPT_GUARD &guard, PyObject *, PyObject *, PyObject **)
{
    if (getpid() == guardProcess) return ScriptRefuse(guard, nullptr);
    // A copy of the program leads a process group its forks share (the
    // stop finds them by it), which a process group leader cannot leave for
    // a session: back in the program's group first, it may.
    if (strcmp(guard.attribute, "setsid") == 0 && getpgrp() == getpid() && getsid(0) != getpid()) {
        const pid_t group = getpgid(guardProcess);
        if (group > 0) setpgid(0, group);
    }
    return true;
}

// Whether a script may take the signal's handler: not one the program
// handles itself (Python names no handler for it) nor the one that wakes a
// waiting script.
static bool ScriptSignalTakable(const SCRIPT_GUARD &guard, int signalNumber)
{
    bool program = wakeSignal && signalNumber == wakeSignal;
    if (!program) {
        PyObject *current = PyObject_CallFunction(kept[KEPT_GET_SIGNAL], "i", signalNumber);
        if (!current) return ScriptLetThrough();
        program = current == Py_None;
        Py_DECREF(current);
    }
    return program ? ScriptRefuseSignal(guard, signalNumber, "is handled by the program; a script cannot take it")
                   : true;
}

// signal.signal: as ScriptSignalTakable, and the default of a signal that
// waits, blocked, and would then end the program is refused.
static bool CheckSignalHandler(const SCRIPT_GUARD &guard, PyObject *args, PyObject *, PyObject **)
{
    int signalNumber = 0;
    PyObject *handler = nullptr;
    if (!PyArg_ParseTuple(args, "iO:signal", &signalNumber, &handler)) return ScriptLetThrough();
    // Elsewhere than on the interpreter's thread Python refuses it itself.
    if (PyThread_get_thread_ident() != guardThread) return true;
    if (!ScriptSignalTakable(guard, signalNumber)) return false;
    sigset_t pending;
    if (PyLong_CheckExact(handler) && PyLong_AsLong(handler) == 0 && !ScriptSignalDefaultHarmless(signalNumber) &&
        sigpending(&pending) == 0 && sigismember(&pending, signalNumber) == 1) {
        return ScriptRefuseHarmfulSignal(guard, signalNumber, true, "a script cannot set its default");
    }
    // From here on a late mark of the signal is this script's to hear of.
    if (PyCallable_Check(handler)) signalsLeftByTheirHandlers &= ~SignalBit(signalNumber);
    return true;
}

// faulthandler.register puts its own handler in place of the signal's.
static bool CheckFaultSignal(const SCRIPT_GUARD &guard, PyObject *args, PyObject *keywords, PyObject **)
{
    static const char *names[] = {"signum", "file", "all_threads", "chain", nullptr};
    int signalNumber = 0;
    PyObject *file = nullptr, *allThreads = nullptr, *chain = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "i|OOO:register", const_cast<char **>(names), &signalNumber,
                                     &file, &allThreads, &chain))
        return ScriptLetThrough();
    return ScriptSignalTakable(guard, signalNumber);
}

// A timed traceback that exits ends the program.
static bool CheckFaultTimer(const SCRIPT_GUARD &guard, PyObject *args, PyObject *keywords, PyObject **)
{
    static const char *names[] = {"timeout", "repeat", "file", "exit", nullptr};
    PyObject *timeout = nullptr, *repeat = nullptr, *file = nullptr, *exits = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "O|OOO:dump_traceback_later", const_cast<char **>(names),
                                     &timeout, &repeat, &file, &exits))
        return ScriptLetThrough();
    const int exit = exits ? PyObject_IsTrue(exits) : 0;
    if (exit < 0) return ScriptLetThrough();
    return exit ? ScriptRefuse(guard, nullptr) : true;
}

static void FaultTimerArmed()
{
    faultTimerArmed = true;
}

static void FaultTimerCancelled()
{
    faultTimerArmed = false;
}

// Before a script arms an interval timer (signal.setitimer, signal.alarm):
// one whose signal has no handler, which would end the program, is refused.
static bool CheckTimer(const SCRIPT_GUARD &guard, PyObject *args, PyObject *, PyObject **)
{
    int which = ITIMER_REAL;
    double seconds = 0;
    PyObject *value = nullptr, *interval = nullptr;
    if (strcmp(guard.attribute, "alarm") == 0) {  // signal.alarm(seconds)
        int whole = 0;
        if (!PyArg_ParseTuple(args, "i:alarm", &whole)) return ScriptLetThrough();
        seconds = whole;
    } else {
        if (!PyArg_ParseTuple(args, "iO|O:setitimer", &which, &value, &interval)) return ScriptLetThrough();
        seconds = PyFloat_AsDouble(value);
        if (seconds == -1.0 && PyErr_Occurred()) return ScriptLetThrough();
    }
    const int timerSignal = which == ITIMER_REAL ? SIGALRM : which == ITIMER_VIRTUAL ? SIGVTALRM
                                                           : which == ITIMER_PROF   ? SIGPROF
                                                                                    : 0;
    if (seconds > 0 && timerSignal && ScriptSignalEndsProgram(timerSignal)) {
        return ScriptRefuseHarmfulSignal(guard, timerSignal, false, UNHANDLED_HARMS_PROGRAM);
    }
    return true;
}

// sys.setswitchinterval: one longer than SCRIPT_MAXIMUM_SWITCH_SECONDS is refused.
static bool CheckSwitch(const SCRIPT_GUARD &guard, PyObject *args, PyObject *, PyObject **)
{
    double interval = 0;
    if (!PyArg_ParseTuple(args, "d:setswitchinterval", &interval)) return ScriptLetThrough();
    if (interval > SCRIPT_MAXIMUM_SWITCH_SECONDS) {
        char text[128];
        snprintf(text, sizeof text, "an interval over %g s would keep the windows waiting; a script cannot set it",
                 SCRIPT_MAXIMUM_SWITCH_SECONDS);
        return ScriptRefuse(guard, text);
    }
    return true;
}

// signal.pthread_sigmask: the wake signal stays out of what it blocks, so a
// waiting script can still be stopped; the rest is blocked as asked.
static bool CheckSignalMask(const SCRIPT_GUARD &, PyObject *args, PyObject *, PyObject **replaced)
{
    int how = 0;
    PyObject *mask = nullptr;
    if (!wakeSignal || !PyArg_ParseTuple(args, "iO:pthread_sigmask", &how, &mask) || how == SIG_UNBLOCK)
        return ScriptLetThrough();
    PyObject *iterator = PyObject_GetIter(mask);
    if (!iterator) return ScriptLetThrough();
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
        return false;
    }
    *replaced = Py_BuildValue("(iN)", how, kept);
    return *replaced != nullptr;
}

// Whether the caller is the program, not a copy of it that a script forked.
static bool ScriptCallerIsProgram()
{
    return !guardProcess || getpid() == guardProcess;
}

// The program's process group (-1: unknown).
static long ScriptProgramGroup()
{
    return guardProcess ? static_cast<long>(getpgid(guardProcess)) : static_cast<long>(getpgrp());
}

// A task (process or thread) of the program: 0 is the caller. A call is
// judged by whom it reaches, not by who makes it: a forked copy may signal
// itself, and nobody the program.
static bool ScriptTaskIsProgram(long pid)
{
    if (pid == 0) return ScriptCallerIsProgram();
    const long program = guardProcess ? static_cast<long>(guardProcess) : static_cast<long>(getpid());
    if (pid == program) return true;
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/task/%ld", program, pid);
    return pid > 0 && access(path, F_OK) == 0;
}

// Whether a process group is the program's: 0 is the caller's.
static bool ScriptGroupIsProgram(long group)
{
    return (group == 0 ? static_cast<long>(getpgrp()) : group) == ScriptProgramGroup();
}

// Whether kill() to pid reaches the program: its process, one of its
// threads (kill signals a thread's whole process), its group (0: the
// caller's), or every process (-1).
static bool ScriptPidIsProgram(long pid)
{
    if (pid == -1) return true;
    if (pid < -1) return ScriptGroupIsProgram(-pid);
    if (pid == 0) return ScriptGroupIsProgram(0);
    return ScriptTaskIsProgram(pid);
}

// A signal to the program whose default action would end it, by whichever
// call sends it.
static bool CheckSignalToProgram(const SCRIPT_GUARD &guard, PyObject *args, PyObject *, PyObject **)
{
    long target = 0;
    int signalNumber = 0, descriptor = -1;
    PyObject *thread = nullptr, *information = nullptr, *flags = nullptr;
    bool program = true;
    switch (guard.target) {
    case SCRIPT_TARGET_SELF:
        if (!PyArg_ParseTuple(args, "i", &signalNumber)) return ScriptLetThrough();
        program = ScriptCallerIsProgram();
        break;
    case SCRIPT_TARGET_THREAD:
        // A thread of the caller's own process.
        if (!PyArg_ParseTuple(args, "Oi", &thread, &signalNumber)) return ScriptLetThrough();
        program = ScriptCallerIsProgram();
        break;
    case SCRIPT_TARGET_PIDFD:
        if (!PyArg_ParseTuple(args, "ii|OO", &descriptor, &signalNumber, &information, &flags))
            return ScriptLetThrough();
        target = ScriptPidOfDescriptor(descriptor);
        program = target > 0 && ScriptTaskIsProgram(target);
        break;
    case SCRIPT_TARGET_PROCESS:
    case SCRIPT_TARGET_GROUP:
        if (!PyArg_ParseTuple(args, "li", &target, &signalNumber)) return ScriptLetThrough();
        program = guard.target == SCRIPT_TARGET_PROCESS ? ScriptPidIsProgram(target) : ScriptGroupIsProgram(target);
        break;
    default:
        return true;
    }
    if (!program || !ScriptSignalEndsProgram(signalNumber)) return true;
    return ScriptRefuseHarmfulSignal(guard, signalNumber, false, "a script cannot send it to the program");
}

// resource.setrlimit, resource.prlimit: a hard limit cannot be raised again
// once lowered; a soft CPU or file-size limit below the present one sends a
// signal that, without a handler, ends the program; a soft limit of
// descriptors or memory below the present one holds the whole program while
// the script runs. Limits the call cannot read are its own error.
static bool CheckLimit(const SCRIPT_GUARD &guard, PyObject *args, PyObject *, PyObject **)
{
    long pid = 0;
    int resource = 0;
    PyObject *limits = nullptr;
    if (guard.target == SCRIPT_TARGET_PROCESS) {
        if (!PyArg_ParseTuple(args, "li|O", &pid, &resource, &limits)) return ScriptLetThrough();
        if (!limits || (pid != 0 && pid != static_cast<long>(getpid()))) return true;
    } else if (!PyArg_ParseTuple(args, "iO", &resource, &limits)) {
        return ScriptLetThrough();
    }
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
    if (static_cast<rlim_t>(hard) < current.rlim_max)
        return ScriptRefuse(guard, "a lowered hard limit cannot be raised again; a script cannot lower it");
    const int limitSignal = resource == RLIMIT_CPU ? SIGXCPU : resource == RLIMIT_FSIZE ? SIGXFSZ : 0;
    if (limitSignal && static_cast<rlim_t>(soft) < current.rlim_cur && ScriptSignalEndsProgram(limitSignal)) {
        return ScriptRefuseHarmfulSignal(guard, limitSignal, false, UNHANDLED_HARMS_PROGRAM);
    }
    // The whole program lives under a soft limit of descriptors or memory
    // until the script ends: fewer of them break its display connection, its
    // saves and its allocations.
    const bool programNeeds = resource == RLIMIT_NOFILE || resource == RLIMIT_AS || resource == RLIMIT_DATA;
    if (programNeeds && static_cast<rlim_t>(soft) < current.rlim_cur)
        return ScriptRefuse(guard, "the program runs under this limit while the script runs; a script cannot lower it");
    return true;
}

// os.setpgid of the program itself (not of a copy a script forked).
static bool CheckProcessGroup(const SCRIPT_GUARD &guard, PyObject *args, PyObject *, PyObject **)
{
    long pid = 0, group = 0;
    if (!PyArg_ParseTuple(args, "ll", &pid, &group)) return ScriptLetThrough();
    const bool program = pid == 0 || pid == static_cast<long>(guardProcess);
    return program && getpid() == guardProcess ? ScriptRefuse(guard, nullptr) : true;
}

// What takes the program's threads' priority down for good: without the
// privilege to, a process cannot lower its nice value again nor leave the
// idle policy. os.nice(increment), os.setpriority(which, who, value) and
// os.sched_setscheduler(pid, policy, parameters), told apart by attribute.
static bool CheckPriority(const SCRIPT_GUARD &guard, PyObject *args, PyObject *, PyObject **)
{
    if (strcmp(guard.attribute, "nice") == 0) {
        int increment = 0;
        if (!PyArg_ParseTuple(args, "i", &increment)) return ScriptLetThrough();
        return increment > 0 ? ScriptRefuse(guard, nullptr) : true;
    }
    if (strcmp(guard.attribute, "sched_setscheduler") == 0) {
        long pid = 0;
        int policy = 0;
        PyObject *parameters = nullptr;
        if (!PyArg_ParseTuple(args, "liO", &pid, &policy, &parameters)) return ScriptLetThrough();
        return ScriptTaskIsProgram(pid) && (policy & ~SCHED_RESET_ON_FORK) == SCHED_IDLE &&
                       (sched_getscheduler(static_cast<pid_t>(pid)) & ~SCHED_RESET_ON_FORK) != SCHED_IDLE
                   ? ScriptRefuse(guard, "the idle policy cannot be left again; a script cannot set it")
                   : true;
    }
    int which = 0, value = 0;
    long who = 0;
    if (!PyArg_ParseTuple(args, "ili", &which, &who, &value)) return ScriptLetThrough();
    const bool program = which == PRIO_PROCESS ? ScriptTaskIsProgram(who)
                         : which == PRIO_PGRP  ? who == 0 || who == static_cast<long>(getpgrp())
                         : which == PRIO_USER  ? who == 0 || who == static_cast<long>(getuid())
                                               : false;
    if (!program) return true;
    errno = 0;
    const int current = getpriority(which, static_cast<id_t>(who));
    return errno == 0 && value > current ? ScriptRefuse(guard, nullptr) : true;
}

static const char RAISED_NICE[] = "a raised nice value cannot be lowered again; a script cannot raise it";
static const char CREDENTIALS[] = "the program's user and groups could not be put back; a script cannot change them";

// Every function a guard takes the place of. signal.signal and
// signal.pthread_sigmask call _signal's at each call; the other functions
// of "signal", and those of "os", are copies made at its import.
static const SCRIPT_GUARD guards[] = {
    {"signal.signal", {"_signal", nullptr}, "signal", CheckSignalHandler, SCRIPT_TARGET_NONE, nullptr, nullptr},
    {"signal.setitimer", {"_signal", "signal"}, "setitimer", CheckTimer, SCRIPT_TARGET_NONE, nullptr, nullptr},
    {"signal.alarm", {"_signal", "signal"}, "alarm", CheckTimer, SCRIPT_TARGET_NONE, nullptr, nullptr},
    {"sys.setswitchinterval", {"sys", nullptr}, "setswitchinterval", CheckSwitch, SCRIPT_TARGET_NONE, nullptr,
     nullptr},
    {"signal.pthread_sigmask", {"_signal", nullptr}, "pthread_sigmask", CheckSignalMask, SCRIPT_TARGET_NONE, nullptr,
     nullptr},
    {"signal.raise_signal", {"_signal", "signal"}, "raise_signal", CheckSignalToProgram, SCRIPT_TARGET_SELF, nullptr,
     nullptr},
    {"signal.pthread_kill", {"_signal", "signal"}, "pthread_kill", CheckSignalToProgram, SCRIPT_TARGET_THREAD,
     nullptr, nullptr},
    {"signal.pidfd_send_signal", {"_signal", "signal"}, "pidfd_send_signal", CheckSignalToProgram,
     SCRIPT_TARGET_PIDFD, nullptr, nullptr},
    {"os.kill", {"posix", "os"}, "kill", CheckSignalToProgram, SCRIPT_TARGET_PROCESS, nullptr, nullptr},
    {"os.killpg", {"posix", "os"}, "killpg", CheckSignalToProgram, SCRIPT_TARGET_GROUP, nullptr, nullptr},
    // os.abort ends the process whatever handles SIGABRT.
    {"os.abort", {"posix", "os"}, "abort", CheckRefuse, SCRIPT_TARGET_NONE,
     "a script cannot end the program; the script ends here", nullptr},
    {"os.execv", {"posix", "os"}, "execv", CheckProgramOnly, SCRIPT_TARGET_NONE,
     "a script cannot replace the program; the script ends here", nullptr},
    {"os.execve", {"posix", "os"}, "execve", CheckProgramOnly, SCRIPT_TARGET_NONE,
     "a script cannot replace the program; the script ends here", nullptr},
    {"resource.setrlimit", {"resource", nullptr}, "setrlimit", CheckLimit, SCRIPT_TARGET_NONE, nullptr, nullptr},
    {"resource.prlimit", {"resource", nullptr}, "prlimit", CheckLimit, SCRIPT_TARGET_PROCESS, nullptr, nullptr},
    {"os.setsid", {"posix", "os"}, "setsid", CheckProgramOnly, SCRIPT_TARGET_NONE,
     "the program's session could not be put back; a script cannot change it", nullptr},
    {"os.setpgrp", {"posix", "os"}, "setpgrp", CheckProgramOnly, SCRIPT_TARGET_NONE,
     "the program's process group could not be put back; a script cannot change it", nullptr},
    {"os.setpgid", {"posix", "os"}, "setpgid", CheckProcessGroup, SCRIPT_TARGET_NONE,
     "the program's process group could not be put back; a script cannot change it", nullptr},
    {"os.nice", {"posix", "os"}, "nice", CheckPriority, SCRIPT_TARGET_NONE, RAISED_NICE, nullptr},
    {"os.setpriority", {"posix", "os"}, "setpriority", CheckPriority, SCRIPT_TARGET_NONE, RAISED_NICE, nullptr},
    {"os.sched_setscheduler", {"posix", "os"}, "sched_setscheduler", CheckPriority, SCRIPT_TARGET_NONE, nullptr,
     nullptr},
    {"os.setuid", {"posix", "os"}, "setuid", CheckRefuse, SCRIPT_TARGET_NONE, CREDENTIALS, nullptr},
    {"os.seteuid", {"posix", "os"}, "seteuid", CheckRefuse, SCRIPT_TARGET_NONE, CREDENTIALS, nullptr},
    {"os.setreuid", {"posix", "os"}, "setreuid", CheckRefuse, SCRIPT_TARGET_NONE, CREDENTIALS, nullptr},
    {"os.setresuid", {"posix", "os"}, "setresuid", CheckRefuse, SCRIPT_TARGET_NONE, CREDENTIALS, nullptr},
    {"os.setgid", {"posix", "os"}, "setgid", CheckRefuse, SCRIPT_TARGET_NONE, CREDENTIALS, nullptr},
    {"os.setegid", {"posix", "os"}, "setegid", CheckRefuse, SCRIPT_TARGET_NONE, CREDENTIALS, nullptr},
    {"os.setregid", {"posix", "os"}, "setregid", CheckRefuse, SCRIPT_TARGET_NONE, CREDENTIALS, nullptr},
    {"os.setresgid", {"posix", "os"}, "setresgid", CheckRefuse, SCRIPT_TARGET_NONE, CREDENTIALS, nullptr},
    {"os.setgroups", {"posix", "os"}, "setgroups", CheckRefuse, SCRIPT_TARGET_NONE, CREDENTIALS, nullptr},
    {"os.initgroups", {"posix", "os"}, "initgroups", CheckRefuse, SCRIPT_TARGET_NONE, CREDENTIALS, nullptr},
    {"os.chroot", {"posix", "os"}, "chroot", CheckRefuse, SCRIPT_TARGET_NONE,
     "the program's root directory could not be put back; a script cannot change it", nullptr},
    {"sys.addaudithook", {"sys", nullptr}, "addaudithook", CheckRefuse, SCRIPT_TARGET_NONE,
     "an audit hook cannot be removed; a script cannot add one", nullptr},
    {"faulthandler.dump_traceback_later", {"faulthandler", nullptr}, "dump_traceback_later", CheckFaultTimer,
     SCRIPT_TARGET_NONE, "an exit would end the program; a script cannot ask for it", FaultTimerArmed},
    {"faulthandler.cancel_dump_traceback_later", {"faulthandler", nullptr}, "cancel_dump_traceback_later",
     CheckNothing, SCRIPT_TARGET_NONE, nullptr, FaultTimerCancelled},
    {"faulthandler.register", {"faulthandler", nullptr}, "register", CheckFaultSignal, SCRIPT_TARGET_NONE, nullptr,
     nullptr},
};
enum { SCRIPT_GUARD_COUNT = sizeof guards / sizeof guards[0] };
// The interpreter's function of each guard (one reference while guarded),
// and the definition of the one put in its place.
static PyObject *guardOriginals[SCRIPT_GUARD_COUNT] = {};
static PyMethodDef guardDefinitions[SCRIPT_GUARD_COUNT] = {};

// Every guarded function: its guard's index is its self.
static PyObject *GuardedCall(PyObject *self, PyObject *args, PyObject *keywords)
{
    const Py_ssize_t index = PyLong_AsSsize_t(self);
    assert(index >= 0 && index < static_cast<Py_ssize_t>(SCRIPT_GUARD_COUNT));
    const SCRIPT_GUARD &guard = guards[index];
    PyObject *replaced = nullptr;
    if (!guard.check(guard, args, keywords, &replaced)) return nullptr;
    PyObject *result = PyObject_Call(guardOriginals[index], replaced ? replaced : args, keywords);
    Py_XDECREF(replaced);
    if (result && guard.done) guard.done();
    return result;
}

RC ScriptProcessGuardedCall(int index, const char **name)
{
    if (!name) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (index < 0 || index >= static_cast<int>(SCRIPT_GUARD_COUNT)) return RC_OUT_OF_RANGE;
    *name = guards[index].name;
    return RC_SUCCESS;
}

RC ScriptProcessGuard(int wake)
{
    wakeSignal = wake;
    guardThread = PyThread_get_thread_ident();
    guardProcess = getpid();
    faultTimerArmed = false;
    threadingModule = PyImport_ImportModule("threading");
    osModule = PyImport_ImportModule("os");
    warningsModule = PyImport_ImportModule("warnings");
    PyObject *gc = PyImport_ImportModule("gc");
    gcCallbacks = gc ? PyObject_GetAttrString(gc, "callbacks") : nullptr;
    Py_XDECREF(gc);
    programExitFunctions = PythonExitFunctions();
    bool failed = !threadingModule || !osModule || !warningsModule || !gcCallbacks || !PyList_Check(gcCallbacks) ||
                  !programExitFunctions;
    for (int index = 0; index < KEPT_COUNT; index++) {
        PyObject *from = PyImport_ImportModule(keptNames[index].module);
        kept[index] = from ? PyObject_GetAttrString(from, keptNames[index].name) : nullptr;
        Py_XDECREF(from);
        PyErr_Clear();
    }
    failed = failed || !kept[KEPT_SIGNAL] || !kept[KEPT_GET_SIGNAL] || !kept[KEPT_SET_SWITCH] ||
             !kept[KEPT_GET_SWITCH];
    for (int index = 0; index < static_cast<int>(SCRIPT_GUARD_COUNT) && !failed; index++) {
        const SCRIPT_GUARD &guard = guards[index];
        PyObject *from = PyImport_ImportModule(guard.modules[0]);
        PyObject *copy = guard.modules[1] ? PyImport_ImportModule(guard.modules[1]) : nullptr;
        failed = !from || (guard.modules[1] && !copy);
        // A function this Python lacks is none a script can call.
        guardOriginals[index] = from ? PyObject_GetAttrString(from, guard.attribute) : nullptr;
        PyErr_Clear();
        if (!failed && guardOriginals[index]) {
            guardDefinitions[index] = {guard.attribute,
                                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(GuardedCall)),
                                       METH_VARARGS | METH_KEYWORDS,
                                       "Does what the interpreter's function does, unless the program could not go "
                                       "on as it was."};
            PyObject *self = PyLong_FromLong(index);
            PyObject *function = self ? PyCFunction_New(&guardDefinitions[index], self) : nullptr;
            for (PyObject *module : {from, copy})
                if (module && (!function || PyObject_SetAttrString(module, guard.attribute, function) != 0))
                    failed = true;
            Py_XDECREF(function);
            Py_XDECREF(self);
        }
        Py_XDECREF(copy);
        Py_XDECREF(from);
    }
    if (failed) {
        PyErr_Clear();
        REPORT_RC(RC_SET_PYTHON_VARIABLE);
        return RC_SET_PYTHON_VARIABLE;
    }
    return RC_SUCCESS;
}

RC ScriptProcessUnguard()
{
    // What a script registered since the last end (a thread left behind)
    // would run at the interpreter's end, which is the program's quit.
    ScriptRestoreExitFunctions();
    for (PyObject *&function : kept) Py_CLEAR(function);
    Py_CLEAR(threadingModule);
    Py_CLEAR(osModule);
    Py_CLEAR(warningsModule);
    Py_CLEAR(gcCallbacks);
    Py_CLEAR(programExitFunctions);
    for (PyObject *&original : guardOriginals) Py_CLEAR(original);
    wakeSignal = 0;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- state

enum { SCRIPT_STREAM_COUNT = 3, SCRIPT_HOOK_COUNT = 5 };

// What decides whether and how a warning is shown, as the warnings module
// holds it (warnings.catch_warnings keeps the filters and the functions):
// its attributes of these names.
static const char *const warningNames[] = {"filters", "defaultaction", "onceregistry", "showwarning",
                                           "_showwarnmsg_impl"};
enum {
    SCRIPT_WARNING_FILTERS,
    SCRIPT_WARNING_DEFAULT_ACTION,
    SCRIPT_WARNING_ONCE_REGISTRY,
    SCRIPT_WARNING_COUNT = sizeof warningNames / sizeof warningNames[0]
};

static const char *const limitNames[RLIM_NLIMITS] = {
    "RLIMIT_CPU",   "RLIMIT_FSIZE", "RLIMIT_DATA",    "RLIMIT_STACK",      "RLIMIT_CORE",     "RLIMIT_RSS",
    "RLIMIT_NPROC", "RLIMIT_NOFILE", "RLIMIT_MEMLOCK", "RLIMIT_AS",        "RLIMIT_LOCKS",    "RLIMIT_SIGPENDING",
    "RLIMIT_MSGQUEUE", "RLIMIT_NICE", "RLIMIT_RTPRIO", "RLIMIT_RTTIME",
};

static const char *const streamNames[SCRIPT_STREAM_COUNT] = {"stdin", "stdout", "stderr"};
// The streams the interpreter started with, which the interpreter itself
// writes to when sys.stdout and sys.stderr fail.
static const char *const firstStreamNames[SCRIPT_STREAM_COUNT] = {"__stdin__", "__stdout__", "__stderr__"};

// The hooks: sys's are read and set as sys's variables, threading's as the
// module's attribute.
static const struct {
    bool threading;
    const char *variable, *name;
} hookNames[SCRIPT_HOOK_COUNT] = {
    {false, "excepthook", "sys.excepthook"},     {false, "unraisablehook", "sys.unraisablehook"},
    {true, "excepthook", "threading.excepthook"}, {false, "displayhook", "sys.displayhook"},
    {false, "breakpointhook", "sys.breakpointhook"},
};

// What a descriptor of 0-2 refers to.
typedef struct _SCRIPT_STREAM {
    bool open = false;
    dev_t device = 0;
    ino_t inode = 0;
    int statusFlags = 0;      // F_GETFL
    int descriptorFlags = 0;  // F_GETFD
    int copy = -1;            // a duplicate that keeps it, or -1
} SCRIPT_STREAM;

// The prctl settings of the thread, and the personality; -1 where unread.
typedef struct _SCRIPT_THREAD_SETTINGS {
    char name[16] = "";
    bool nameRead = false;
    int parentDeathSignal = -1;
    int dumpable = -1;
    int subreaper = -1;
    long timerSlack = -1;
    int noNewPrivileges = -1;
    long personality = -1;
} SCRIPT_THREAD_SETTINGS;

struct _SCRIPT_PROCESS_STATE {
    uint32 parts = 0;    // what it holds
    bool python = true;  // it holds Python's objects: taken under the interpreter lock
    pthread_t thread;
    PyThreadState *threadState = nullptr;
    sigset_t mask;
    bool maskRead = false;
    uint64 handled = 0;       // the signals handled or ignored; all when it could not be read
    struct sigaction actions[NSIG];  // of the handled signals; the others have the default
    bool actionRead[NSIG] = {};
    // Python's handler of each signal whose disposition is a function
    // (Python's own, whatever handler it calls): one reference, else null.
    PyObject *handlers[NSIG] = {};
    int wakeupFd = -1;  // -2: not read (only the interpreter's thread can)
    struct itimerval timers[3] = {};
    double switchInterval = 0;
    bool switchRead = false;
    PyObject *hooks[SCRIPT_HOOK_COUNT] = {};  // hookNames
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
    PyObject *firstStreams[SCRIPT_STREAM_COUNT] = {};  // firstStreamNames
    int buffering[SCRIPT_STREAM_COUNT] = {-1, -1, -1};  // the C library's: _IOFBF, _IOLBF or _IONBF
    mode_t umask = 0;
    bool umaskRead = false;
    std::string environment;  // the C library's entries, each ended by a '\0'
    bool environmentRead = false;
    PyObject *environMapping = nullptr;  // os.environ
    PyObject *environData = nullptr;     // a copy of its dictionary
    std::string timeZone;                // the C library's, as tzset set it from TZ
    std::string locale;                  // setlocale(LC_ALL)'s name
    bool localeRead = false;
    int nice = 0;
    bool niceRead = false;
    int policy = -1;
    struct sched_param parameters = {};
    cpu_set_t affinity;
    bool affinityRead = false;
    SCRIPT_THREAD_SETTINGS settings;
    int recursionLimit = 0;
    long intDigits = -1;
    long dlopenFlags = -1;
    long stackSize = -1;
    int gcEnabled = -1;
    PyObject *gcThreshold = nullptr;
    long gcDebug = -1;
    PyObject *gcCallbacks = nullptr;  // a copy of the list
    long gcFrozen = -1;
    long tracing = -1;        // whether tracemalloc traces; -1: unread
    long tracedFrames = -1;   // the frames it keeps of each allocation
    PyObject *asyncFirstIter = nullptr;
    PyObject *asyncFinalizer = nullptr;
    int coroutineDepth = 0;
    int faultEnabled = -1;
    bool faultTimer = false;
    PyObject *builtins = nullptr;       // the builtins module's dictionary
    PyObject *builtinNames = nullptr;   // a copy of it
    // The import machinery's objects of importNames as sys holds them, and a
    // copy of each (of a dictionary, a list).
    PyObject *imports[5] = {};
    PyObject *importCopies[5] = {};
    PyObject *moduleDictionary = nullptr;  // the interpreter's own, which sys.modules names
    // The warnings module's attributes of warningNames, and a copy of the
    // filters' list and of the once registry.
    PyObject *warnings[SCRIPT_WARNING_COUNT] = {};
    PyObject *warningFilters = nullptr;
    PyObject *onceEntries = nullptr;
};

static const int timerKinds[3] = {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF};

// A kept function called with arguments of Py_BuildValue's format (null:
// none): its result, or null with the error cleared.
static PyObject *ScriptCallKept(int index, const char *format, ...)
{
    if (!kept[index]) return nullptr;
    va_list list;
    va_start(list, format);
    PyObject *args = format ? Py_VaBuildValue(format, list) : PyTuple_New(0);
    va_end(list);
    PyObject *result = args ? PyObject_Call(kept[index], args, nullptr) : nullptr;
    Py_XDECREF(args);
    if (!result) PyErr_Clear();
    return result;
}

// A kept function's result as a number; fallback when it gives none.
static long ScriptKeptLong(int index, long fallback)
{
    PyObject *result = ScriptCallKept(index, nullptr);
    long value = result ? PyLong_AsLong(result) : fallback;
    if (value == -1 && PyErr_Occurred()) value = fallback;
    PyErr_Clear();
    Py_XDECREF(result);
    return value;
}

// Puts the functions registered to run at the interpreter's end back to
// the program's own, whichever atexit module object a script registered
// through (the interpreter keeps one list): -1 when they are the program's
// own, else whether they are again.
static int ScriptRestoreExitFunctions()
{
    if (!programExitFunctions) return -1;
    PyObject *now = PythonExitFunctions();
    bool same = now && PyList_GET_SIZE(now) == PyList_GET_SIZE(programExitFunctions);
    for (Py_ssize_t index = 0; same && index < PyList_GET_SIZE(now); index++) {
        PyObject *entry = PyList_GET_ITEM(now, index), *before = PyList_GET_ITEM(programExitFunctions, index);
        for (Py_ssize_t field = 0; field < 3; field++)
            same = same && PyTuple_GET_ITEM(entry, field) == PyTuple_GET_ITEM(before, field);
    }
    Py_XDECREF(now);
    PyErr_Clear();
    if (same) return -1;
    // Cleared, and the program's own registered again in their order.
    PyObject *cleared = ScriptCallKept(KEPT_EXIT_CLEAR, nullptr);
    bool done = cleared != nullptr && kept[KEPT_EXIT_REGISTER];
    Py_XDECREF(cleared);
    for (Py_ssize_t index = 0; done && index < PyList_GET_SIZE(programExitFunctions); index++) {
        PyObject *entry = PyList_GET_ITEM(programExitFunctions, index);
        PyObject *function = PyTuple_Pack(1, PyTuple_GET_ITEM(entry, 0));
        PyObject *arguments = PyTuple_GET_ITEM(entry, 1);
        PyObject *keywords = PyTuple_GET_ITEM(entry, 2);
        PyObject *all = function && PyTuple_Check(arguments) ? PySequence_Concat(function, arguments) : nullptr;
        PyObject *result = all ? PyObject_Call(kept[KEPT_EXIT_REGISTER], all, keywords == Py_None ? nullptr : keywords)
                               : nullptr;
        done = result != nullptr;
        Py_XDECREF(result);
        Py_XDECREF(all);
        Py_XDECREF(function);
    }
    // What the register calls made is what the next restore compares with.
    if (done) Py_XSETREF(programExitFunctions, PythonExitFunctions());
    done = done && programExitFunctions;
    PyErr_Clear();
    return done ? 1 : 0;
}

// Whether a kept function called with a number went through.
static bool ScriptSetKept(int index, long value)
{
    PyObject *result = ScriptCallKept(index, "(l)", value);
    Py_XDECREF(result);
    return result != nullptr;
}

// Sets the wake-up descriptor (Python's, on the thread that started the
// interpreter only); the one it replaces, or -2 when it cannot be set.
static int ScriptSetWakeupFd(int descriptor)
{
    if (PyThread_get_thread_ident() != guardThread) return -2;
    PyObject *replaced = ScriptCallKept(KEPT_SET_WAKEUP, "(i)", descriptor);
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
    PyObject *value = ScriptCallKept(KEPT_GET_SWITCH, nullptr);
    double interval = value ? PyFloat_AsDouble(value) : 0;
    *read = value && !PyErr_Occurred();
    Py_XDECREF(value);
    PyErr_Clear();
    return interval;
}

// A new reference to a hook of hookNames, or null.
static PyObject *ScriptHook(int index)
{
    if (!hookNames[index].threading) return Py_XNewRef(PySys_GetObject(hookNames[index].variable));
    PyObject *hook = threadingModule ? PyObject_GetAttrString(threadingModule, hookNames[index].variable) : nullptr;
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

// How the C library buffers one of stdin, stdout, stderr (Lua's setvbuf
// changes it): _IONBF is the library's flag 0x2 of the stream. Read
// without the stream's lock, which a thread blocked reading stdin holds.
static FILE *ScriptStandardFile(int descriptor)
{
    return descriptor == 0 ? stdin : descriptor == 1 ? stdout : stderr;
}

static int ScriptBuffering(int descriptor)
{
    FILE *file = ScriptStandardFile(descriptor);
    return __flbf(file) ? _IOLBF : (file->_flags & 0x2) ? _IONBF : _IOFBF;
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

// The C library's environment as one text, each entry ended by a '\0'.
static bool ScriptReadEnvironment(std::string *text)
{
    try {
        text->clear();
        for (char **entry = environ; entry && *entry; entry++) text->append(*entry, strlen(*entry) + 1);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// The entries of an environment text, in the order of their names.
static std::vector<std::string> ScriptSortedEntries(const std::string &text)
{
    std::vector<std::string> entries;
    for (size_t start = 0; start < text.size(); start = text.find('\0', start) + 1)
        entries.emplace_back(text.c_str() + start);
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Whether the C library's environment holds the entries of the text: in
// the same order at once, else in any.
static bool ScriptSameEnvironment(const std::string &text)
{
    size_t position = 0;
    char **entry = environ;
    for (; entry && *entry; entry++) {
        const size_t length = strlen(*entry) + 1;
        if (text.compare(position, length, *entry, length) != 0) break;
        position += length;
    }
    if ((!entry || !*entry) && position == text.size()) return true;
    std::string now;
    try {
        return ScriptReadEnvironment(&now) && ScriptSortedEntries(now) == ScriptSortedEntries(text);
    } catch (const std::bad_alloc &) {
        return true;
    }
}

// ---------------------------------------------------------------- the parts

// What reading or restoring a part is given. status is read at the first
// part that needs it.
typedef struct _SCRIPT_PART_WORK {
    HSCRIPTPROCESSSTATE state;
    SCRIPT_TRACE_FUNCTION *traceFunction;
    PyObject **traceObject;
    struct _SCRIPT_RESTORE_REPORT *report;  // null while reading
    bool statusRead = false;
    bool statusValid = false;
    uint64 handled = ~0ULL;  // the signals handled or ignored
    mode_t umask = 0;
    char name[16] = "";      // of the calling thread, as are the two that follow
    bool nameRead = false;
    int noNewPrivileges = -1;
    cpu_set_t affinity = {};
    bool affinityRead = false;
    bool dropSignals = false;
    bool sameThread() const { return pthread_equal(state->thread, pthread_self()) != 0; }
    bool interpreterThread() const { return PyThreadState_Get() == state->threadState; }
} SCRIPT_PART_WORK;

// A thread's name as /proc writes it, escaped, made raw.
static void ScriptUnescapeName(const char *text, size_t length, char name[16])
{
    size_t used = 0;
    for (size_t i = 0; i < length && used < 15; i++) {
        char c = text[i];
        if (c == '\\' && i + 1 < length) {
            const char escaped = text[++i];
            c = escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped == 'r' ? '\r' : escaped == 'f' ? '\f'
              : escaped == 'v' ? '\v' : escaped == 'a' ? '\a' : escaped == 'e' ? '\033' : escaped;
        }
        name[used++] = c;
    }
    name[used] = '\0';
}

// A CPU mask as /proc writes it ("ff" or "00000000,000000ff": the last
// digit has the first CPUs), as a set.
static bool ScriptParseCpuMask(const char *text, size_t length, cpu_set_t *set)
{
    CPU_ZERO(set);
    int digit = 0;
    for (size_t i = length; i-- > 0;) {
        const char c = text[i];
        if (c == ',') continue;
        const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (value < 0) return false;
        for (int bit = 0; bit < 4; bit++)
            if ((value >> bit) & 1 && digit * 4 + bit < CPU_SETSIZE) CPU_SET(digit * 4 + bit, set);
        digit++;
    }
    return digit > 0;
}

// The value of a line of a /proc status text ("Name:"), and its length.
static const char *ScriptStatusValue(const char *text, const char *key, size_t *length)
{
    const char *line = strstr(text, key);
    if (!line) return nullptr;
    line += strlen(key);
    while (*line == ' ' || *line == '\t') line++;
    *length = strcspn(line, "\n");
    return line;
}

// The calling thread's /proc status, once: the handled and ignored signals
// and the umask, the process's; the thread's name, no_new_privs and CPU
// affinity. (One read in place of a call for each.)
static bool ScriptReadStatus(SCRIPT_PART_WORK *work)
{
    if (work->statusRead) return work->statusValid;
    work->statusRead = true;
    char text[4096];
    if (!ScriptReadProcFile("/proc/thread-self/status", text, sizeof text)) return false;
    unsigned long long ignored = 0, caught = 0;
    unsigned int mask = 0;
    size_t length = 0;
    const char *value = ScriptStatusValue(text, "\nSigIgn:", &length);
    if (!value || sscanf(value, "%llx", &ignored) != 1) return false;
    value = ScriptStatusValue(text, "\nSigCgt:", &length);
    if (!value || sscanf(value, "%llx", &caught) != 1) return false;
    value = ScriptStatusValue(text, "\nUmask:", &length);
    if (!value || sscanf(value, "%o", &mask) != 1) return false;
    work->handled = ignored | caught;
    work->umask = static_cast<mode_t>(mask);
    // The first line.
    value = strncmp(text, "Name:", 5) == 0 ? ScriptStatusValue(text, "Name:", &length) : nullptr;
    work->nameRead = value != nullptr;
    if (work->nameRead) ScriptUnescapeName(value, length, work->name);
    value = ScriptStatusValue(text, "\nNoNewPrivs:", &length);
    if (!value || sscanf(value, "%d", &work->noNewPrivileges) != 1) work->noNewPrivileges = -1;
    value = ScriptStatusValue(text, "\nCpus_allowed:", &length);
    work->affinityRead = value && ScriptParseCpuMask(value, length, &work->affinity);
    work->statusValid = true;
    return true;
}

// The thread's prctl settings and its personality: the name and
// no_new_privs from its status.
static void ScriptReadThreadSettings(SCRIPT_PART_WORK *work, SCRIPT_THREAD_SETTINGS *settings)
{
    ScriptReadStatus(work);
    settings->nameRead = work->nameRead;
    memcpy(settings->name, work->name, sizeof settings->name);
    if (prctl(PR_GET_PDEATHSIG, &settings->parentDeathSignal, 0, 0, 0) != 0) settings->parentDeathSignal = -1;
    settings->dumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    if (prctl(PR_GET_CHILD_SUBREAPER, &settings->subreaper, 0, 0, 0) != 0) settings->subreaper = -1;
    settings->timerSlack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
    settings->noNewPrivileges = work->noNewPrivileges;
    settings->personality = personality(0xffffffff);
}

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

// ...... resource limits

static void ReadLimits(SCRIPT_PART_WORK *work)
{
    ScriptReadLimits(work->state->limits, work->state->limitRead);
}

static void RestoreLimits(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    struct rlimit limits[RLIM_NLIMITS] = {};
    bool read[RLIM_NLIMITS] = {};
    ScriptReadLimits(limits, read);
    for (int resource = 0; resource < RLIM_NLIMITS; resource++) {
        if (!state->limitRead[resource] || !read[resource]) continue;
        const struct rlimit &now = limits[resource];
        const struct rlimit &before = state->limits[resource];
        if (now.rlim_cur == before.rlim_cur && now.rlim_max == before.rlim_max) continue;
        work->report->Note(SCRIPT_PROCESS_LIMITS, setrlimit(resource, &before) == 0,
                           std::string("the limits ") + limitNames[resource]);
    }
}

// ...... interval timers

static void ReadTimers(SCRIPT_PART_WORK *work)
{
    for (int kind = 0; kind < 3; kind++) getitimer(timerKinds[kind], &work->state->timers[kind]);
}

static bool TimerArmed(const struct itimerval &timer)
{
    return timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0;
}

// A timer armed before counts down meanwhile: its period says whether it changed.
static void RestoreTimers(SCRIPT_PART_WORK *work)
{
    for (int kind = 0; kind < 3; kind++) {
        struct itimerval now = {};
        if (getitimer(timerKinds[kind], &now) != 0) continue;
        const struct itimerval &before = work->state->timers[kind];
        if (TimerArmed(now) == TimerArmed(before) && now.it_interval.tv_sec == before.it_interval.tv_sec &&
            now.it_interval.tv_usec == before.it_interval.tv_usec)
            continue;
        work->report->Note(SCRIPT_PROCESS_TIMERS, setitimer(timerKinds[kind], &before, nullptr) == 0,
                           "the interval timer " + std::to_string(kind));
    }
}

// ...... signal mask of the thread

static void ReadMask(SCRIPT_PART_WORK *work)
{
    work->state->maskRead = pthread_sigmask(SIG_BLOCK, nullptr, &work->state->mask) == 0;
}

static void RestoreMask(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    sigset_t now;
    if (!state->maskRead || !work->sameThread() || pthread_sigmask(SIG_BLOCK, nullptr, &now) != 0 ||
        SameSignalSet(now, state->mask))
        return;
    work->report->Note(SCRIPT_PROCESS_SIGNAL_MASK, pthread_sigmask(SIG_SETMASK, &state->mask, nullptr) == 0,
                       "the signal mask");
    work->dropSignals = true;
}

// ...... faulthandler: before the dispositions, which its disable puts back

static void ReadFaulthandler(SCRIPT_PART_WORK *work)
{
    work->state->faultEnabled = static_cast<int>(ScriptKeptLong(KEPT_FAULT_IS_ENABLED, -1));
    work->state->faultTimer = faultTimerArmed;
}

static void RestoreFaulthandler(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    if (faultTimerArmed && !state->faultTimer) {
        PyObject *result = ScriptCallKept(KEPT_FAULT_CANCEL, nullptr);
        work->report->Note(SCRIPT_PROCESS_FAULTHANDLER, result != nullptr, "faulthandler's timed traceback");
        if (result) faultTimerArmed = false;
        Py_XDECREF(result);
    }
    const int enabled = static_cast<int>(ScriptKeptLong(KEPT_FAULT_IS_ENABLED, -1));
    if (enabled < 0 || state->faultEnabled < 0 || enabled == state->faultEnabled) return;
    PyObject *result = ScriptCallKept(state->faultEnabled ? KEPT_FAULT_ENABLE : KEPT_FAULT_DISABLE, nullptr);
    work->report->Note(SCRIPT_PROCESS_FAULTHANDLER, result != nullptr, "faulthandler");
    Py_XDECREF(result);
}

// ...... every signal's disposition and Python's handler

static void ReadHandlers(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    state->handled = ScriptReadStatus(work) ? work->handled : ~0ULL;
    for (int signalNumber = 1; signalNumber < NSIG; signalNumber++) {
        if (signalNumber == SIGKILL || signalNumber == SIGSTOP) continue;
        if (!ScriptSignalHandled(state->handled, signalNumber)) {
            state->actions[signalNumber].sa_handler = SIG_DFL;
            state->actionRead[signalNumber] = true;
            continue;
        }
        state->actionRead[signalNumber] = sigaction(signalNumber, nullptr, &state->actions[signalNumber]) == 0;
        if (state->actionRead[signalNumber] && !DefaultOrIgnored(state->actions[signalNumber]))
            state->handlers[signalNumber] = ScriptCallKept(KEPT_GET_SIGNAL, "(i)", signalNumber);
    }
}

// Python's handler first, through Python, which keeps its own table of
// them and sets the disposition with it; then the disposition itself, as
// it was to the flag. Python's handlers can only be set on the thread that
// started the interpreter. A signal faulthandler took is given back to it
// first: it puts back what it replaced and forgets the signal.
static bool ScriptRestoreHandler(SCRIPT_PART_WORK *work, int signalNumber, bool *changed)
{
    HSCRIPTPROCESSSTATE state = work->state;
    const struct sigaction &before = state->actions[signalNumber];
    struct sigaction now = {};
    if (sigaction(signalNumber, nullptr, &now) != 0) return true;
    // Python's handler is set again after faulthandler's: a script may have
    // set one over it, which faulthandler does not know of.
    bool taken = false;
    if (!SameAction(now, before)) {
        PyObject *result = ScriptCallKept(KEPT_FAULT_UNREGISTER, "(i)", signalNumber);
        taken = result == Py_True;
        Py_XDECREF(result);
        if (taken)
            work->report->Note(SCRIPT_PROCESS_FAULTHANDLER, true,
                               "faulthandler's handler of signal " + std::to_string(signalNumber));
        if (taken && sigaction(signalNumber, nullptr, &now) != 0) now = before;
    }
    // Set where the disposition was a function: Python's handler then, or
    // None for a function Python does not know.
    PyObject *wanted = state->handlers[signalNumber];
    bool pythonDiffers = false;
    if (wanted) {
        PyObject *handler = ScriptCallKept(KEPT_GET_SIGNAL, "(i)", signalNumber);
        pythonDiffers = handler != wanted;
        Py_XDECREF(handler);
    }
    if (!taken && !pythonDiffers && SameAction(now, before)) return true;
    *changed = true;
    bool done = true;
    // An instance the script sent while its handler was in place may still
    // be pending on a thread that blocks it or has not run since; with the
    // default back it would end the program when it comes. Ignoring the
    // signal for a moment discards every pending instance (POSIX), which
    // came for the handler that goes.
    if (DefaultOrIgnored(before) && before.sa_handler == SIG_DFL && !ScriptSignalDefaultHarmless(signalNumber)) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(signalNumber, &ignore, nullptr);
    }
    if (wanted != Py_None && PyThread_get_thread_ident() == guardThread) {
        // Python runs the handlers of the signals that came before it sets
        // one; a handler of the script fails there (ScriptDropTrace), and
        // each failure takes one such signal: the call is made again.
        PyObject *result = nullptr;
        for (int attempt = 0; !result && attempt < NSIG + 2; attempt++) {
            result = wanted ? ScriptCallKept(KEPT_SIGNAL, "(iO)", signalNumber, wanted)
                            : ScriptCallKept(KEPT_SIGNAL, "(ii)", signalNumber, before.sa_handler == SIG_IGN ? 1 : 0);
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

// The trace function of the interpreter's thread while the handlers are put
// back: Python runs the handlers of signals that came meanwhile, the
// script's among them, which may loop or raise (a stop meant for the run
// that has ended comes in the first code it runs). The call of any Python
// function fails at once: such a signal is dropped with its handler.
static int ScriptDropTrace(PyObject *, PyFrameObject *, int what, PyObject *)
{
    if (what != PyTrace_CALL) return 0;
    PyErr_SetString(PyExc_RuntimeError, "a signal that came for a script's handler is dropped");
    return -1;
}

// A signal that came for a handler that is gone now is dropped: Python
// names it as an unraisable error, which is none.
static void RestoreHandlers(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    PyThreadState *thread = PyThreadState_Get();
    const SCRIPT_TRACE_FUNCTION threadTrace = thread->c_tracefunc;
    PyObject *threadTraceObject = Py_XNewRef(thread->c_traceobj);
    const bool dropTrace =
        PyThread_get_thread_ident() == guardThread && _PyEval_SetTrace(thread, ScriptDropTrace, nullptr) == 0;
    PyErr_Clear();
    // A signal that has the default now and had it before is as it was.
    const uint64 handled = (ScriptReadStatus(work) ? work->handled : ~0ULL) | state->handled;
    for (int signalNumber = 1; signalNumber < NSIG; signalNumber++) {
        if (!state->actionRead[signalNumber] || !ScriptSignalHandled(handled, signalNumber)) continue;
        bool changed = false;
        const bool done = ScriptRestoreHandler(work, signalNumber, &changed);
        if (changed) {
            work->report->Note(SCRIPT_PROCESS_SIGNAL_HANDLERS, done,
                               "the handler of signal " + std::to_string(signalNumber));
            work->dropSignals = true;
            signalsLeftByTheirHandlers |= SignalBit(signalNumber);
        }
    }
    if (work->dropSignals && PyThread_get_thread_ident() == guardThread) {
        droppingSignals = true;
        for (int attempt = 0; attempt < NSIG + 2 && PyErr_CheckSignals() != 0; attempt++) PyErr_Clear();
        PyErr_Clear();
        droppingSignals = false;
    }
    if (dropTrace && _PyEval_SetTrace(thread, threadTrace, threadTraceObject) != 0) {
        PyErr_Clear();
        work->report->Note(SCRIPT_PROCESS_TRACE, false, "the trace function");
    }
    Py_XDECREF(threadTraceObject);
}

// ...... the wake-up descriptor: only the interpreter's thread reads and
// sets it, and it alone can have changed it

static void ReadWakeup(SCRIPT_PART_WORK *work)
{
    work->state->wakeupFd = ScriptWakeupFd();
}

static void RestoreWakeup(SCRIPT_PART_WORK *work)
{
    const int before = work->state->wakeupFd;
    const int wakeupFd = before == -2 ? -2 : ScriptWakeupFd();
    if (wakeupFd != -2 && wakeupFd != before)
        work->report->Note(SCRIPT_PROCESS_WAKEUP_FD, ScriptSetWakeupFd(before) != -2, "the wake-up descriptor");
}

// ...... switch interval

static void ReadSwitch(SCRIPT_PART_WORK *work)
{
    work->state->switchInterval = ScriptSwitchInterval(&work->state->switchRead);
}

static void RestoreSwitch(SCRIPT_PART_WORK *work)
{
    bool read = false;
    const double interval = ScriptSwitchInterval(&read);
    if (!read || !work->state->switchRead || interval == work->state->switchInterval) return;
    PyObject *result = ScriptCallKept(KEPT_SET_SWITCH, "(d)", work->state->switchInterval);
    work->report->Note(SCRIPT_PROCESS_SWITCH_INTERVAL, result != nullptr, "the switch interval");
    Py_XDECREF(result);
}

// ...... hooks

static void ReadHooks(SCRIPT_PART_WORK *work)
{
    for (int index = 0; index < SCRIPT_HOOK_COUNT; index++) work->state->hooks[index] = ScriptHook(index);
}

static void RestoreHooks(SCRIPT_PART_WORK *work)
{
    for (int index = 0; index < SCRIPT_HOOK_COUNT; index++) {
        PyObject *before = work->state->hooks[index];
        PyObject *hook = ScriptHook(index);
        Py_XDECREF(hook);
        if (hook == before) continue;
        bool done = false;
        if (!hookNames[index].threading) done = PySys_SetObject(hookNames[index].variable, before) == 0;
        else if (threadingModule && before)
            done = PyObject_SetAttrString(threadingModule, hookNames[index].variable, before) == 0;
        work->report->Note(SCRIPT_PROCESS_HOOKS, done, hookNames[index].name);
        PyErr_Clear();
    }
}

// ...... trace and profile functions: the thread's, and new threads'

static void ReadTrace(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    PyThreadState *thread = state->threadState;
    state->traceFunction = work->traceFunction ? *work->traceFunction : thread->c_tracefunc;
    state->traceObject = Py_XNewRef(work->traceFunction ? *work->traceObject : thread->c_traceobj);
    state->profileFunction = thread->c_profilefunc;
    state->profileObject = Py_XNewRef(thread->c_profileobj);
    state->threadTrace = ScriptThreadingHook("_trace_hook");
    state->threadProfile = ScriptThreadingHook("_profile_hook");
}

static void RestoreTrace(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    SCRIPT_RESTORE_REPORT *report = work->report;
    PyThreadState *thread = PyThreadState_Get();
    if (work->interpreterThread()) {
        SCRIPT_TRACE_FUNCTION function = work->traceFunction ? *work->traceFunction : thread->c_tracefunc;
        PyObject *object = work->traceFunction ? *work->traceObject : thread->c_traceobj;
        if (function != state->traceFunction || object != state->traceObject) {
            bool done = true;
            if (work->traceFunction) {
                Py_XSETREF(*work->traceObject, Py_XNewRef(state->traceObject));
                *work->traceFunction = state->traceFunction;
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

// ...... the interpreter's settings, and the thread's async generator hooks
// and coroutine origin tracking depth

static void ReadInterpreter(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    state->recursionLimit = Py_GetRecursionLimit();
    state->intDigits = ScriptKeptLong(KEPT_GET_DIGITS, -1);
    state->dlopenFlags = ScriptKeptLong(KEPT_GET_DLOPEN, -1);
    // _thread.stack_size() sets the default as it reads.
    state->stackSize = ScriptKeptLong(KEPT_STACK_SIZE, -1);
    if (state->stackSize > 0) ScriptSetKept(KEPT_STACK_SIZE, state->stackSize);
    state->gcEnabled = PyGC_IsEnabled();
    state->gcThreshold = ScriptCallKept(KEPT_GC_GET_THRESHOLD, nullptr);
    state->gcDebug = ScriptKeptLong(KEPT_GC_GET_DEBUG, -1);
    state->gcCallbacks = gcCallbacks ? PyList_GetSlice(gcCallbacks, 0, PY_SSIZE_T_MAX) : nullptr;
    state->gcFrozen = ScriptKeptLong(KEPT_GC_FROZEN, -1);
    state->tracing = ScriptKeptLong(KEPT_TRACEMALLOC_IS_TRACING, -1);
    state->tracedFrames = ScriptKeptLong(KEPT_TRACEMALLOC_LIMIT, -1);
    PyErr_Clear();
    PyThreadState *thread = state->threadState;
    state->asyncFirstIter = Py_XNewRef(thread->async_gen_firstiter);
    state->asyncFinalizer = Py_XNewRef(thread->async_gen_finalizer);
    state->coroutineDepth = thread->coroutine_origin_tracking_depth;
}

// Whether two objects are equal, both null or not there.
static bool ScriptSameValue(PyObject *a, PyObject *b)
{
    if (a == b) return true;
    const int same = a && b ? PyObject_RichCompareBool(a, b, Py_EQ) : 0;
    PyErr_Clear();
    return same == 1;
}

static void RestoreInterpreter(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    SCRIPT_RESTORE_REPORT *report = work->report;
    const uint32 part = SCRIPT_PROCESS_INTERPRETER;
    if (Py_GetRecursionLimit() != state->recursionLimit) {
        Py_SetRecursionLimit(state->recursionLimit);
        report->Note(part, Py_GetRecursionLimit() == state->recursionLimit, "the recursion limit");
    }
    const struct {
        int get, set;
        long before;
        const char *name;
    } numbers[] = {
        {KEPT_GET_DIGITS, KEPT_SET_DIGITS, state->intDigits, "the digits of an int's text"},
        {KEPT_GET_DLOPEN, KEPT_SET_DLOPEN, state->dlopenFlags, "the dlopen flags"},
        {KEPT_GC_GET_DEBUG, KEPT_GC_SET_DEBUG, state->gcDebug, "gc's debug flags"},
    };
    for (const auto &number : numbers)
        if (number.before >= 0 && ScriptKeptLong(number.get, number.before) != number.before)
            report->Note(part, ScriptSetKept(number.set, number.before), number.name);
    const long stackSize = ScriptKeptLong(KEPT_STACK_SIZE, -1);
    if (stackSize >= 0 && state->stackSize >= 0 && stackSize != state->stackSize)
        report->Note(part, ScriptSetKept(KEPT_STACK_SIZE, state->stackSize), "the stack size of new threads");
    else if (stackSize > 0)
        ScriptSetKept(KEPT_STACK_SIZE, stackSize);
    if (state->gcEnabled >= 0 && PyGC_IsEnabled() != state->gcEnabled) {
        if (state->gcEnabled) PyGC_Enable();
        else PyGC_Disable();
        report->Note(part, true, "gc's collection");
    }
    PyObject *threshold = ScriptCallKept(KEPT_GC_GET_THRESHOLD, nullptr);
    if (threshold && state->gcThreshold && !ScriptSameValue(threshold, state->gcThreshold)) {
        PyObject *result = PyObject_Call(kept[KEPT_GC_SET_THRESHOLD], state->gcThreshold, nullptr);
        report->Note(part, result != nullptr, "gc's thresholds");
        Py_XDECREF(result);
    }
    Py_XDECREF(threshold);
    if (gcCallbacks && state->gcCallbacks && !ScriptSameValue(gcCallbacks, state->gcCallbacks))
        report->Note(part, PyList_SetSlice(gcCallbacks, 0, PY_SSIZE_T_MAX, state->gcCallbacks) == 0, "gc.callbacks");
    if (state->gcFrozen == 0 && ScriptKeptLong(KEPT_GC_FROZEN, 0) != 0) {
        PyObject *result = ScriptCallKept(KEPT_GC_UNFREEZE, nullptr);
        report->Note(part, result != nullptr, "gc's frozen objects");
        Py_XDECREF(result);
    }
    // Tracing every allocation slows every later script, and the program.
    const long tracing = ScriptKeptLong(KEPT_TRACEMALLOC_IS_TRACING, -1);
    if (state->tracing >= 0 && tracing >= 0 &&
        (tracing != state->tracing ||
         (tracing && ScriptKeptLong(KEPT_TRACEMALLOC_LIMIT, -1) != state->tracedFrames))) {
        PyObject *stopped = tracing ? ScriptCallKept(KEPT_TRACEMALLOC_STOP, nullptr) : Py_NewRef(Py_None);
        PyObject *started = stopped && state->tracing
                                ? ScriptCallKept(KEPT_TRACEMALLOC_START, "(l)", state->tracedFrames)
                                : Py_XNewRef(stopped);
        report->Note(part, started != nullptr, "tracemalloc's tracing");
        Py_XDECREF(started);
        Py_XDECREF(stopped);
    }
    // A function a script left to run at the interpreter's end would run at
    // the program's quit, could keep it waiting, and keeps what it refers to.
    const int exitFunctions = ScriptRestoreExitFunctions();
    if (exitFunctions >= 0) report->Note(part, exitFunctions == 1, "the functions run at the interpreter's end");
    PyErr_Clear();
    PyThreadState *thread = PyThreadState_Get();
    if (!work->interpreterThread()) return;
    if (thread->async_gen_firstiter != state->asyncFirstIter || thread->async_gen_finalizer != state->asyncFinalizer) {
        Py_XSETREF(thread->async_gen_firstiter, Py_XNewRef(state->asyncFirstIter));
        Py_XSETREF(thread->async_gen_finalizer, Py_XNewRef(state->asyncFinalizer));
        report->Note(part, true, "the async generator hooks");
    }
    if (thread->coroutine_origin_tracking_depth != state->coroutineDepth) {
        thread->coroutine_origin_tracking_depth = state->coroutineDepth;
        report->Note(part, true, "the coroutine origin tracking depth");
    }
}

// ...... the builtins module's names: a name a script replaced (__import__,
// open) or added would hold for every later script

static void ReadBuiltins(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    state->builtins = Py_XNewRef(PyEval_GetBuiltins());
    state->builtinNames = state->builtins ? PyDict_Copy(state->builtins) : nullptr;
    PyErr_Clear();
}

static void RestoreBuiltins(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    PyObject *names = state->builtinNames;
    if (!names || !state->builtins) return;
    // Added names first, from a list of the keys: the dictionary changes.
    PyObject *keys = PyDict_Keys(state->builtins);
    for (Py_ssize_t index = 0; keys && index < PyList_GET_SIZE(keys); index++) {
        PyObject *key = PyList_GET_ITEM(keys, index);
        if (PyDict_Contains(names, key) != 0) continue;
        const char *text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
        work->report->Note(SCRIPT_PROCESS_BUILTINS, PyDict_DelItem(state->builtins, key) == 0,
                           std::string("builtins.") + (text ? text : "?"));
        PyErr_Clear();
    }
    Py_XDECREF(keys);
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(names, &position, &key, &value)) {
        if (PyDict_GetItemWithError(state->builtins, key) == value) continue;
        const char *text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
        work->report->Note(SCRIPT_PROCESS_BUILTINS, PyDict_SetItem(state->builtins, key, value) == 0,
                           std::string("builtins.") + (text ? text : "?"));
        PyErr_Clear();
    }
    PyErr_Clear();
}

// ...... the import machinery: a module a script replaced in sys.modules
// (by None, which refuses its import), removed, or an import hook or path
// list emptied would fail every later script's imports, the program's own
// among them

// The names in sys of what the import finds modules with: dictionaries
// first, then lists.
static const char *const importNames[] = {"modules", "path_importer_cache", "meta_path", "path_hooks", "path"};
enum { SCRIPT_IMPORT_DICTIONARIES = 2, SCRIPT_IMPORT_OBJECTS = sizeof importNames / sizeof importNames[0] };
static_assert(sizeof(_SCRIPT_PROCESS_STATE::imports) / sizeof(PyObject *) == SCRIPT_IMPORT_OBJECTS,
              "one object and one copy of each");

static void ReadImports(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    state->moduleDictionary = Py_XNewRef(PyImport_GetModuleDict());
    for (int index = 0; index < SCRIPT_IMPORT_OBJECTS; index++) {
        PyObject *object = PySys_GetObject(importNames[index]);
        const bool dictionary = index < SCRIPT_IMPORT_DICTIONARIES;
        if (!object || !(dictionary ? PyDict_CheckExact(object) : PyList_CheckExact(object))) continue;
        state->imports[index] = Py_NewRef(object);
        state->importCopies[index] = dictionary ? PyDict_Copy(object) : PyList_GetSlice(object, 0, PY_SSIZE_T_MAX);
    }
    PyErr_Clear();
}

// Whether two lists hold the same objects in the same order (compared as
// objects: a script's == is not run).
static bool ScriptSameEntries(PyObject *list, PyObject *copy)
{
    if (PyList_GET_SIZE(list) != PyList_GET_SIZE(copy)) return false;
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(list); index++)
        if (PyList_GET_ITEM(list, index) != PyList_GET_ITEM(copy, index)) return false;
    return true;
}

// Puts back sys.modules's entries as the state holds them. What a script
// imported stays, as Python keeps a module once imported: other modules
// may hold it, and an extension module cannot be loaded again. But a name
// that a script set to None, which refuses every import of it, goes.
static void ScriptRestoreModules(SCRIPT_RESTORE_REPORT *report, PyObject *modules, PyObject *entries)
{
    PyObject *keys = PyDict_Keys(modules);
    for (Py_ssize_t index = 0; keys && index < PyList_GET_SIZE(keys); index++) {
        PyObject *key = PyList_GET_ITEM(keys, index);
        if (PyDict_Contains(entries, key) != 0 || PyDict_GetItemWithError(modules, key) != Py_None) continue;
        const char *text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
        report->Note(SCRIPT_PROCESS_IMPORT, PyDict_DelItem(modules, key) == 0,
                     std::string("sys.modules['") + (text ? text : "?") + "']");
        PyErr_Clear();
    }
    if (!keys) report->Note(SCRIPT_PROCESS_IMPORT, false, "sys.modules");
    Py_XDECREF(keys);
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(entries, &position, &key, &value)) {
        if (PyDict_GetItemWithError(modules, key) == value) continue;
        const char *text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
        report->Note(SCRIPT_PROCESS_IMPORT, PyDict_SetItem(modules, key, value) == 0,
                     std::string("sys.modules['") + (text ? text : "?") + "']");
        PyErr_Clear();
    }
}

// Puts back the entries of sys.path_importer_cache as the state holds them.
// It is a cache: what it gained stays, but for the paths it gained without
// a finder (None), which the import would then never look in again.
static void ScriptRestoreFinderCache(SCRIPT_RESTORE_REPORT *report, PyObject *cache, PyObject *entries)
{
    PyObject *keys = PyDict_Keys(cache);
    for (Py_ssize_t index = 0; keys && index < PyList_GET_SIZE(keys); index++) {
        PyObject *key = PyList_GET_ITEM(keys, index);
        if (PyDict_Contains(entries, key) == 0 && PyDict_GetItemWithError(cache, key) == Py_None &&
            PyDict_DelItem(cache, key) != 0)
            report->Note(SCRIPT_PROCESS_IMPORT, false, "sys.path_importer_cache");
        PyErr_Clear();
    }
    Py_XDECREF(keys);
    bool changed = false, done = true;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(entries, &position, &key, &value)) {
        if (PyDict_GetItemWithError(cache, key) == value) continue;
        changed = true;
        done = PyDict_SetItem(cache, key, value) == 0 && done;
        PyErr_Clear();
    }
    if (changed) report->Note(SCRIPT_PROCESS_IMPORT, done, "sys.path_importer_cache");
}

static void RestoreImports(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    SCRIPT_RESTORE_REPORT *report = work->report;
    for (int index = 0; index < SCRIPT_IMPORT_OBJECTS; index++) {
        PyObject *object = state->imports[index], *copy = state->importCopies[index];
        if (!object) continue;
        const std::string name = std::string("sys.") + importNames[index];
        if (!copy) {
            report->Note(SCRIPT_PROCESS_IMPORT, false, name);
            continue;
        }
        if (PySys_GetObject(importNames[index]) != object)
            report->Note(SCRIPT_PROCESS_IMPORT, PySys_SetObject(importNames[index], object) == 0, name);
        PyErr_Clear();
        if (index == 0) {
            ScriptRestoreModules(report, object, copy);
        } else if (index < SCRIPT_IMPORT_DICTIONARIES) {
            ScriptRestoreFinderCache(report, object, copy);
        } else if (!ScriptSameEntries(object, copy)) {
            report->Note(SCRIPT_PROCESS_IMPORT, PyList_SetSlice(object, 0, PY_SSIZE_T_MAX, copy) == 0, name);
        }
        PyErr_Clear();
    }
    // The interpreter's own dictionary, which the import code in C looks in.
    if (state->moduleDictionary && state->moduleDictionary != state->imports[0] && state->importCopies[0])
        ScriptRestoreModules(report, state->moduleDictionary, state->importCopies[0]);
    PyErr_Clear();
}

// ...... warnings: a filter a script added (simplefilter('error') turns every
// later script's warnings into errors), its default action, and the
// functions that show warnings

// Whether a dictionary holds the same objects under the same keys, in the
// same order, as a copy of it (compared as objects: no == of a script's runs).
static bool ScriptSameItems(PyObject *dictionary, PyObject *copy)
{
    if (PyDict_GET_SIZE(dictionary) != PyDict_GET_SIZE(copy)) return false;
    Py_ssize_t position = 0, copyPosition = 0;
    PyObject *key = nullptr, *value = nullptr, *copyKey = nullptr, *copyValue = nullptr;
    while (PyDict_Next(dictionary, &position, &key, &value))
        if (!PyDict_Next(copy, &copyPosition, &copyKey, &copyValue) || key != copyKey || value != copyValue)
            return false;
    return true;
}

// Whether two objects are the same text (no == of a script's runs).
static bool ScriptSameText(PyObject *a, PyObject *b)
{
    return a && b && PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && PyUnicode_Compare(a, b) == 0;
}

static void ReadWarnings(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    if (!warningsModule) return;
    for (int index = 0; index < SCRIPT_WARNING_COUNT; index++)
        state->warnings[index] = PyObject_GetAttrString(warningsModule, warningNames[index]);
    PyObject *filters = state->warnings[SCRIPT_WARNING_FILTERS];
    if (filters && PyList_CheckExact(filters)) state->warningFilters = PyList_GetSlice(filters, 0, PY_SSIZE_T_MAX);
    PyObject *once = state->warnings[SCRIPT_WARNING_ONCE_REGISTRY];
    if (once && PyDict_CheckExact(once)) state->onceEntries = PyDict_Copy(once);
    PyErr_Clear();
}

static void RestoreWarnings(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    SCRIPT_RESTORE_REPORT *report = work->report;
    if (!warningsModule) return;
    bool changed = false;
    for (int index = 0; index < SCRIPT_WARNING_COUNT; index++) {
        PyObject *before = state->warnings[index];
        if (!before) continue;
        const std::string name = std::string("warnings.") + warningNames[index];
        PyObject *now = PyObject_GetAttrString(warningsModule, warningNames[index]);
        Py_XDECREF(now);
        PyErr_Clear();
        bool same = now == before;
        if (same && index == SCRIPT_WARNING_FILTERS && state->warningFilters)
            same = ScriptSameEntries(before, state->warningFilters);
        else if (same && index == SCRIPT_WARNING_ONCE_REGISTRY && state->onceEntries)
            same = ScriptSameItems(before, state->onceEntries);
        else if (!same && index == SCRIPT_WARNING_DEFAULT_ACTION)
            same = ScriptSameText(now, before);
        if (same) continue;
        changed = true;
        bool done = now == before || PyObject_SetAttrString(warningsModule, warningNames[index], before) == 0;
        // The list and the registry themselves, which the module's functions hold too.
        if (done && index == SCRIPT_WARNING_FILTERS && state->warningFilters &&
            !ScriptSameEntries(before, state->warningFilters))
            done = PyList_SetSlice(before, 0, PY_SSIZE_T_MAX, state->warningFilters) == 0;
        if (done && index == SCRIPT_WARNING_ONCE_REGISTRY && state->onceEntries &&
            !ScriptSameItems(before, state->onceEntries)) {
            PyDict_Clear(before);
            done = PyDict_Update(before, state->onceEntries) == 0;
        }
        report->Note(SCRIPT_PROCESS_WARNINGS, done, name);
        PyErr_Clear();
    }
    // What each module's registry of warnings shown was made under goes.
    if (changed) Py_XDECREF(ScriptCallKept(KEPT_WARNINGS_MUTATED, nullptr));
    PyErr_Clear();
}

// ...... descriptors 0-2 and sys.stdin/stdout/stderr

// Held while descriptors 0-2 are read or put back, and while the program
// makes a descriptor of its own (ScriptProcessOwnDescriptor): no file of
// the program sits at one of them while they are looked at.
static std::mutex streamNumbersLock;

int ScriptProcessOwnDescriptor(int (*make)(const void *context), const void *context)
{
    // A forked copy puts back no streams, and the lock may have been held
    // by a thread the copy does not have.
    std::unique_lock<std::mutex> guard(streamNumbersLock, std::defer_lock);
    if (!EnvInForkedCopy()) guard.lock();
    const int made = make(context);
    if (made < 0 || made >= SCRIPT_STREAM_COUNT) return made;
    const int moved = fcntl(made, F_DUPFD_CLOEXEC, SCRIPT_STREAM_COUNT);
    const int error = errno;
    close(made);
    errno = error;
    return moved;
}

typedef struct _SCRIPT_OPEN_REQUEST {
    const char *path;
    int flags;
} SCRIPT_OPEN_REQUEST;

static int ScriptOpenAsRequested(const void *context)
{
    const SCRIPT_OPEN_REQUEST *request = static_cast<const SCRIPT_OPEN_REQUEST *>(context);
    return open(request->path, request->flags | O_CLOEXEC);
}

int ScriptProcessOpenOwn(const char *path, int flags)
{
    const SCRIPT_OPEN_REQUEST request = {path, flags};
    return ScriptProcessOwnDescriptor(ScriptOpenAsRequested, &request);
}

static void ReadStreams(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    for (int descriptor = 0; descriptor < SCRIPT_STREAM_COUNT; descriptor++) {
        SCRIPT_STREAM &stream = state->streams[descriptor];
        {
            std::lock_guard<std::mutex> guard(streamNumbersLock);
            ScriptReadStream(descriptor, &stream);
            if (stream.open) stream.copy = fcntl(descriptor, F_DUPFD_CLOEXEC, SCRIPT_STREAM_COUNT);
        }
        state->buffering[descriptor] = ScriptBuffering(descriptor);
        if (!state->python) continue;
        state->sysStreams[descriptor] = Py_XNewRef(PySys_GetObject(streamNames[descriptor]));
        state->firstStreams[descriptor] = Py_XNewRef(PySys_GetObject(firstStreamNames[descriptor]));
    }
}

static void RestoreStreams(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    SCRIPT_RESTORE_REPORT *report = work->report;
    std::unique_lock<std::mutex> numbers(streamNumbersLock);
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
    numbers.unlock();
    for (int descriptor = 0; descriptor < SCRIPT_STREAM_COUNT; descriptor++) {
        if (ScriptBuffering(descriptor) == state->buffering[descriptor]) continue;
        // Not while another thread holds the stream (a read of stdin that waits).
        FILE *file = ScriptStandardFile(descriptor);
        bool done = ftrylockfile(file) == 0;
        if (done) {
            if (descriptor > 0) fflush_unlocked(file);
            done = setvbuf(file, nullptr, state->buffering[descriptor], BUFSIZ) == 0;
            funlockfile(file);
        }
        report->Note(SCRIPT_PROCESS_STREAMS, done, std::string("the buffering of ") + streamNames[descriptor]);
    }
    if (!state->python) return;
    for (int index = 0; index < SCRIPT_STREAM_COUNT; index++) {
        for (const char *const *names : {streamNames, firstStreamNames}) {
            PyObject *before = (names == streamNames ? state->sysStreams : state->firstStreams)[index];
            if (!before || PySys_GetObject(names[index]) == before) continue;
            report->Note(SCRIPT_PROCESS_STREAMS, PySys_SetObject(names[index], before) == 0,
                         std::string("sys.") + names[index]);
            PyErr_Clear();
        }
    }
}

// ...... working directory

static void ReadDirectory(SCRIPT_PART_WORK *work)
{
    work->state->directoryRead = ScriptReadDirectory(&work->state->directory);
}

static void RestoreDirectory(SCRIPT_PART_WORK *work)
{
    std::string now;
    HSCRIPTPROCESSSTATE state = work->state;
    if (!state->directoryRead || (ScriptReadDirectory(&now) && now == state->directory)) return;
    work->report->Note(SCRIPT_PROCESS_DIRECTORY, chdir(state->directory.c_str()) == 0, "the working directory");
}

// ...... umask

static void ReadUmask(SCRIPT_PART_WORK *work)
{
    work->state->umaskRead = ScriptReadStatus(work);
    work->state->umask = work->umask;
}

static void RestoreUmask(SCRIPT_PART_WORK *work)
{
    if (!work->state->umaskRead || !ScriptReadStatus(work) || work->umask == work->state->umask) return;
    umask(work->state->umask);
    work->report->Note(SCRIPT_PROCESS_UMASK, true, "the umask");
}

// ...... environment: the C library's, and os.environ's dictionary

// The time zone that tzset took from TZ, as a text.
static std::string ScriptTimeZone()
{
    try {
        return std::string(tzname[0] ? tzname[0] : "") + "/" + (tzname[1] ? tzname[1] : "") + " " +
               std::to_string(timezone) + " " + std::to_string(daylight);
    } catch (const std::bad_alloc &) {
        return std::string();
    }
}

static void ReadEnvironment(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    state->environmentRead = ScriptReadEnvironment(&state->environment);
    state->timeZone = ScriptTimeZone();
    if (!state->python) return;
    state->environMapping = osModule ? PyObject_GetAttrString(osModule, "environ") : nullptr;
    PyObject *data = state->environMapping ? PyObject_GetAttrString(state->environMapping, "_data") : nullptr;
    state->environData = data && PyDict_Check(data) ? PyDict_Copy(data) : nullptr;
    Py_XDECREF(data);
    PyErr_Clear();
}

// Sets the C library's environment to the entries of the text.
static bool ScriptSetEnvironment(const std::string &text)
{
    try {
        std::vector<std::string> names;
        for (char **entry = environ; entry && *entry; entry++) {
            const char *equals = strchr(*entry, '=');
            if (equals) names.emplace_back(*entry, equals - *entry);
        }
        std::vector<std::string> kept;
        bool done = true;
        for (size_t start = 0; start < text.size(); start = text.find('\0', start) + 1) {
            const char *entry = text.c_str() + start;
            const char *equals = strchr(entry, '=');
            if (!equals) continue;
            const std::string name(entry, equals - entry);
            kept.push_back(name);
            const char *value = getenv(name.c_str());
            if (!value || strcmp(value, equals + 1) != 0) done = setenv(name.c_str(), equals + 1, 1) == 0 && done;
        }
        std::sort(kept.begin(), kept.end());
        for (const std::string &name : names)
            if (!std::binary_search(kept.begin(), kept.end(), name)) done = unsetenv(name.c_str()) == 0 && done;
        return done;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

static void RestoreEnvironment(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    if (state->environmentRead && !ScriptSameEnvironment(state->environment))
        work->report->Note(SCRIPT_PROCESS_ENVIRONMENT, ScriptSetEnvironment(state->environment), "the environment");
    if (!state->python) {
        if (ScriptTimeZone() != state->timeZone) {
            tzset();
            work->report->Note(SCRIPT_PROCESS_ENVIRONMENT, ScriptTimeZone() == state->timeZone, "the time zone");
        }
        return;
    }
    if (!state->environMapping || !osModule) return;
    PyObject *mapping = PyObject_GetAttrString(osModule, "environ");
    Py_XDECREF(mapping);
    if (mapping != state->environMapping)
        work->report->Note(SCRIPT_PROCESS_ENVIRONMENT,
                           PyObject_SetAttrString(osModule, "environ", state->environMapping) == 0, "os.environ");
    PyObject *data = PyObject_GetAttrString(state->environMapping, "_data");
    if (data && PyDict_Check(data) && state->environData && !ScriptSameValue(data, state->environData)) {
        PyDict_Clear(data);
        work->report->Note(SCRIPT_PROCESS_ENVIRONMENT, PyDict_Update(data, state->environData) == 0,
                           "os.environ's entries");
    }
    Py_XDECREF(data);
    PyErr_Clear();
    // time.tzset sets the C library's time zone, and the time module's, from TZ as it is again.
    if (ScriptTimeZone() != state->timeZone) {
        PyObject *result = ScriptCallKept(KEPT_TZSET, nullptr);
        Py_XDECREF(result);
        work->report->Note(SCRIPT_PROCESS_ENVIRONMENT, result && ScriptTimeZone() == state->timeZone,
                           "the time zone");
    }
}

// ...... locale

static void ReadLocale(SCRIPT_PART_WORK *work)
{
    const char *name = setlocale(LC_ALL, nullptr);
    try {
        work->state->localeRead = name != nullptr;
        if (name) work->state->locale = name;
    } catch (const std::bad_alloc &) {
        work->state->localeRead = false;
    }
}

static void RestoreLocale(SCRIPT_PART_WORK *work)
{
    const char *name = setlocale(LC_ALL, nullptr);
    if (!work->state->localeRead || !name || work->state->locale == name) return;
    work->report->Note(SCRIPT_PROCESS_LOCALE, setlocale(LC_ALL, work->state->locale.c_str()) != nullptr,
                       "the locale");
}

// ...... the thread's nice value, scheduling policy and priority, CPU affinity

static void ReadScheduling(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    errno = 0;
    state->nice = getpriority(PRIO_PROCESS, 0);
    state->niceRead = errno == 0;
    state->policy = sched_getscheduler(0);
    if (state->policy >= 0 && sched_getparam(0, &state->parameters) != 0) state->policy = -1;
    state->affinityRead = ScriptReadStatus(work) && work->affinityRead;
    if (state->affinityRead) state->affinity = work->affinity;
}

static void RestoreScheduling(SCRIPT_PART_WORK *work)
{
    HSCRIPTPROCESSSTATE state = work->state;
    if (!work->sameThread()) return;
    struct sched_param parameters = {};
    const int policy = sched_getscheduler(0);
    if (state->policy >= 0 && policy >= 0 && sched_getparam(0, &parameters) == 0 &&
        (policy != state->policy || parameters.sched_priority != state->parameters.sched_priority))
        work->report->Note(SCRIPT_PROCESS_SCHEDULING, sched_setscheduler(0, state->policy, &state->parameters) == 0,
                           "the scheduling policy");
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (state->niceRead && errno == 0 && nice != state->nice)
        work->report->Note(SCRIPT_PROCESS_SCHEDULING, setpriority(PRIO_PROCESS, 0, state->nice) == 0,
                           "the nice value");
    if (state->affinityRead && ScriptReadStatus(work) && work->affinityRead &&
        !CPU_EQUAL(&work->affinity, &state->affinity))
        work->report->Note(SCRIPT_PROCESS_SCHEDULING,
                           sched_setaffinity(0, sizeof state->affinity, &state->affinity) == 0, "the CPU affinity");
}

// ...... prctl's settings and the personality; no_new_privs cannot be
// taken back, and is named as what could not be put back

static void ReadThreadSettings(SCRIPT_PART_WORK *work)
{
    ScriptReadThreadSettings(work, &work->state->settings);
}

static void RestoreThreadSettings(SCRIPT_PART_WORK *work)
{
    if (!work->sameThread()) return;
    const SCRIPT_THREAD_SETTINGS &before = work->state->settings;
    SCRIPT_THREAD_SETTINGS now;
    ScriptReadThreadSettings(work, &now);
    SCRIPT_RESTORE_REPORT *report = work->report;
    const uint32 part = SCRIPT_PROCESS_THREAD_SETTINGS;
    if (before.nameRead && now.nameRead && strcmp(before.name, now.name) != 0)
        report->Note(part, prctl(PR_SET_NAME, before.name, 0, 0, 0) == 0, "the thread's name");
    const struct {
        long before, now;
        int option;
        const char *name;
    } numbers[] = {
        {before.parentDeathSignal, now.parentDeathSignal, PR_SET_PDEATHSIG, "the parent-death signal"},
        {before.dumpable, now.dumpable, PR_SET_DUMPABLE, "the dumpable flag"},
        {before.subreaper, now.subreaper, PR_SET_CHILD_SUBREAPER, "the child subreaper flag"},
        {before.timerSlack, now.timerSlack, PR_SET_TIMERSLACK, "the timer slack"},
        {before.noNewPrivileges, now.noNewPrivileges, -1, "no_new_privs"},
    };
    for (const auto &number : numbers)
        if (number.before >= 0 && number.now >= 0 && number.before != number.now)
            report->Note(part,
                         number.option >= 0 &&
                             prctl(number.option, static_cast<unsigned long>(number.before), 0, 0, 0) == 0,
                         number.name);
    if (before.personality >= 0 && now.personality >= 0 && before.personality != now.personality)
        report->Note(part, personality(static_cast<unsigned long>(before.personality)) >= 0 &&
                               personality(0xffffffff) == before.personality,
                     "the personality");
}

// Every part, in the order of a restore: the limits first, so that what
// follows may open what it needs; the timers before the mask and the
// handlers, so that no signal of theirs comes meanwhile; the mask before
// the handlers, so that a signal that waited, blocked, for a script's
// handler comes to that handler, and is dropped with it, rather than to a
// default that would end the program; faulthandler before the handlers,
// as it puts back the dispositions it took when it is disabled.
static const struct {
    uint32 part;
    void (*read)(SCRIPT_PART_WORK *work);
    void (*restore)(SCRIPT_PART_WORK *work);
} scriptParts[] = {
    {SCRIPT_PROCESS_LIMITS, ReadLimits, RestoreLimits},
    {SCRIPT_PROCESS_TIMERS, ReadTimers, RestoreTimers},
    {SCRIPT_PROCESS_SIGNAL_MASK, ReadMask, RestoreMask},
    {SCRIPT_PROCESS_FAULTHANDLER, ReadFaulthandler, RestoreFaulthandler},
    {SCRIPT_PROCESS_SIGNAL_HANDLERS, ReadHandlers, RestoreHandlers},
    {SCRIPT_PROCESS_WAKEUP_FD, ReadWakeup, RestoreWakeup},
    {SCRIPT_PROCESS_SWITCH_INTERVAL, ReadSwitch, RestoreSwitch},
    {SCRIPT_PROCESS_HOOKS, ReadHooks, RestoreHooks},
    {SCRIPT_PROCESS_IMPORT, ReadImports, RestoreImports},
    {SCRIPT_PROCESS_BUILTINS, ReadBuiltins, RestoreBuiltins},
    {SCRIPT_PROCESS_WARNINGS, ReadWarnings, RestoreWarnings},
    {SCRIPT_PROCESS_TRACE, ReadTrace, RestoreTrace},
    {SCRIPT_PROCESS_INTERPRETER, ReadInterpreter, RestoreInterpreter},
    {SCRIPT_PROCESS_STREAMS, ReadStreams, RestoreStreams},
    {SCRIPT_PROCESS_DIRECTORY, ReadDirectory, RestoreDirectory},
    {SCRIPT_PROCESS_UMASK, ReadUmask, RestoreUmask},
    {SCRIPT_PROCESS_ENVIRONMENT, ReadEnvironment, RestoreEnvironment},
    {SCRIPT_PROCESS_LOCALE, ReadLocale, RestoreLocale},
    {SCRIPT_PROCESS_SCHEDULING, ReadScheduling, RestoreScheduling},
    {SCRIPT_PROCESS_THREAD_SETTINGS, ReadThreadSettings, RestoreThreadSettings},
};

RC ScriptProcessParts(uint32 *parts)
{
    if (!parts) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *parts = 0;
    for (const auto &item : scriptParts) *parts |= item.part;
    return RC_SUCCESS;
}

// The parts that are the whole process's and need no interpreter: those a
// Lua script reaches, but for the calling thread's settings.
static const uint32 SCRIPT_PROGRAM_PARTS = SCRIPT_PROCESS_STREAMS | SCRIPT_PROCESS_DIRECTORY | SCRIPT_PROCESS_UMASK |
                                           SCRIPT_PROCESS_ENVIRONMENT | SCRIPT_PROCESS_LOCALE;

// Serialises every read and restore of the parts of SCRIPT_PROGRAM_PARTS,
// Python's under the interpreter lock and Lua's on whichever thread ends a
// run or releases an engine, and the count of plain runs below. Recursive: a
// restore may release an object whose finaliser runs a script.
static std::recursive_mutex processLock;

// Reads or restores one part, under processLock when it is the process's.
static void ScriptPartStep(uint32 part, void (*step)(SCRIPT_PART_WORK *work), SCRIPT_PART_WORK *work)
{
    if (!(part & SCRIPT_PROGRAM_PARTS)) {
        step(work);
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(processLock);
    step(work);
}

static RC ScriptProcessStateTake(HSCRIPTPROCESSSTATE *out, bool python, uint32 parts,
                                 SCRIPT_TRACE_FUNCTION *traceFunction, PyObject **traceObject)
{
    if (!out) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    *out = nullptr;
    HSCRIPTPROCESSSTATE state = new (std::nothrow) _SCRIPT_PROCESS_STATE();
    if (!state) { REPORT_RC(RC_OUT_OF_MEMORY); return RC_OUT_OF_MEMORY; }
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    if (python) PyErr_Fetch(&type, &value, &traceback);
    state->python = python;
    state->parts = parts;
    state->thread = pthread_self();
    state->threadState = python ? PyThreadState_Get() : nullptr;
    SCRIPT_PART_WORK work = {state, traceFunction, traceObject, nullptr};
    for (const auto &item : scriptParts)
        if (state->parts & item.part) ScriptPartStep(item.part, item.read, &work);
    if (python) {
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    *out = state;
    return RC_SUCCESS;
}

RC ScriptProcessStateCreate(HSCRIPTPROCESSSTATE *out, SCRIPT_TRACE_FUNCTION *traceFunction, PyObject **traceObject)
{
    return ScriptProcessStateTake(out, true, ~0u, traceFunction, traceObject);
}

RC ScriptProcessStateDestroy(HSCRIPTPROCESSSTATE state)
{
    if (!state) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    for (int descriptor = 0; descriptor < SCRIPT_STREAM_COUNT; descriptor++)
        if (state->streams[descriptor].copy >= 0) close(state->streams[descriptor].copy);
    if (!state->python) {
        delete state;
        return RC_SUCCESS;
    }
    for (PyObject *handler : state->handlers) Py_XDECREF(handler);
    for (PyObject *hook : state->hooks) Py_XDECREF(hook);
    for (PyObject *object : {state->traceObject, state->profileObject, state->threadTrace, state->threadProfile,
                             state->environMapping, state->environData, state->gcThreshold, state->gcCallbacks,
                             state->asyncFirstIter, state->asyncFinalizer, state->builtins, state->builtinNames,
                             state->moduleDictionary})
        Py_XDECREF(object);
    for (int index = 0; index < SCRIPT_IMPORT_OBJECTS; index++) {
        Py_XDECREF(state->imports[index]);
        Py_XDECREF(state->importCopies[index]);
    }
    for (PyObject *object : state->warnings) Py_XDECREF(object);
    Py_XDECREF(state->warningFilters);
    Py_XDECREF(state->onceEntries);
    for (int descriptor = 0; descriptor < SCRIPT_STREAM_COUNT; descriptor++) {
        Py_XDECREF(state->sysStreams[descriptor]);
        Py_XDECREF(state->firstStreams[descriptor]);
    }
    delete state;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- restore

static std::string ScriptJoin(const std::vector<std::string> &items)
{
    std::string text;
    try {
        for (size_t i = 0; i < items.size(); i++) text += (i ? ", " : "") + items[i];
    } catch (const std::bad_alloc &) {
    }
    return text;
}

// Puts back what differs from the state into the report.
static void ScriptRestoreState(HSCRIPTPROCESSSTATE state, SCRIPT_TRACE_FUNCTION *traceFunction,
                               PyObject **traceObject, SCRIPT_RESTORE_REPORT *report)
{
    SCRIPT_PART_WORK work = {state, traceFunction, traceObject, report};
    for (const auto &item : scriptParts)
        if (state->parts & item.part) ScriptPartStep(item.part, item.restore, &work);
}

// Says in the trace and the engine's log what the restore put back and what
// it could not.
static void ScriptReportRestore(HSCRIPTENGINE engine, const SCRIPT_RESTORE_REPORT &report)
{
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
}

RC ScriptProcessStateRestore(HSCRIPTPROCESSSTATE state, HSCRIPTENGINE engine, SCRIPT_TRACE_FUNCTION *traceFunction,
                             PyObject **traceObject, uint32 *restored)
{
    if (restored) *restored = 0;
    if (!state) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    if (state->python) PyErr_Fetch(&type, &value, &traceback);
    SCRIPT_RESTORE_REPORT report;
    ScriptRestoreState(state, traceFunction, traceObject, &report);
    if (state->python) {
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
    ScriptReportRestore(engine, report);
    if (restored) *restored = report.parts;
    return RC_SUCCESS;
}

// ---------------------------------------------------------------- plain runs

// The program's state of the process-wide parts, as the first plain run
// found it (under processLock; kept for the program's life), and the plain
// runs in progress in the program.
static HSCRIPTPROCESSSTATE programState = nullptr;
static int plainRuns = 0;
// A restore was asked for while another plain run was in progress: the end
// of the last run does it.
static bool programRestoreOwed = false;

// The calling thread's settings as its first plain run found them, and its
// plain runs in progress; the state goes with the thread.
typedef struct _SCRIPT_PLAIN_THREAD {
    HSCRIPTPROCESSSTATE state = nullptr;
    int runs = 0;
    bool restoreOwed = false;
    ~_SCRIPT_PLAIN_THREAD()
    {
        if (state && ScriptProcessStateDestroy(state) != RC_SUCCESS) REPORT_DESTROY("state", "ScriptProcessStateDestroy");
    }
} SCRIPT_PLAIN_THREAD;
static thread_local SCRIPT_PLAIN_THREAD plainThread;

RC ScriptProcessPlainRunBegin()
{
    std::lock_guard<std::recursive_mutex> guard(processLock);
    RC rc = RC_SUCCESS;
    if (!programState) rc = ScriptProcessStateTake(&programState, false, SCRIPT_PROGRAM_PARTS, nullptr, nullptr);
    if (rc == RC_SUCCESS && !plainThread.state)
        rc = ScriptProcessStateTake(&plainThread.state, false, SCRIPT_PROCESS_THREAD_SETTINGS, nullptr, nullptr);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    plainRuns++;
    plainThread.runs++;
    return RC_SUCCESS;
}

RC ScriptProcessPlainRunEnd(HSCRIPTENGINE engine, bool putBack, uint32 *restored)
{
    if (restored) *restored = 0;
    SCRIPT_RESTORE_REPORT report;
    {
        std::lock_guard<std::recursive_mutex> guard(processLock);
        if (plainRuns <= 0 || plainThread.runs <= 0) { REPORT_RC(RC_INCONSISTENT_STATE); return RC_INCONSISTENT_STATE; }
        plainRuns--;
        plainThread.runs--;
        // Not under a run still in progress, which may depend on what its
        // script set: the last run to end puts it back.
        if (putBack || programRestoreOwed) {
            programRestoreOwed = plainRuns > 0;
            if (!programRestoreOwed && programState) ScriptRestoreState(programState, nullptr, nullptr, &report);
        }
        if (putBack || plainThread.restoreOwed) {
            plainThread.restoreOwed = plainThread.runs > 0;
            if (!plainThread.restoreOwed && plainThread.state)
                ScriptRestoreState(plainThread.state, nullptr, nullptr, &report);
        }
    }
    ScriptReportRestore(engine, report);
    if (restored) *restored = report.parts;
    return RC_SUCCESS;
}
