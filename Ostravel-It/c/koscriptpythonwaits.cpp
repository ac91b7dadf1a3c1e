// The waits of Python scripts that a stop ends (koscriptpythonwaits.h).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <limits>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "koscriptpythondescriptors.h"
#include "koscriptpythonwaits.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/koscriptpythonwaits";

// ---------------------------------------------------------------- the wake signal

// A run that waits (a join, a lock, a queue, an event of its own threads)
// runs no bytecode, so no pending call. But a lock's wait that a signal
// interrupts runs the pending calls on the main thread and ends with their
// error: while a pending call has not run for a period, the ticker sends
// the main thread this signal, whose handler only notes it, and the call
// that then runs raises a requested stop (in a wait in a system call, the
// interpreter's handler of the signal runs it: PythonWakeHandler).
// Real-time, so that no signal a script or the program uses is taken; 0
// when it was in use already, and once the module has ended. Read by the
// ticker and by threads left behind while the module ends.
static std::atomic<int> wakeSignal{0};
// The signal the wake was put on, which keeps PythonWake for the rest of the
// process (PythonRemoveWakeSignal); a later module takes it again. 0 before.
static int wakeSignalKept = 0;

static void PythonWake(int) {}

static struct sigaction PythonWakeAction()
{
    struct sigaction wake = {};
    wake.sa_handler = PythonWake;
    sigemptyset(&wake.sa_mask);
    // Not restarted: the kernel would restart an untimed semaphore wait.
    // What Python itself waits in, it retries after EINTR.
    wake.sa_flags = 0;
    return wake;
}

// Puts PythonWake on the candidate if it has the default disposition, or
// PythonWake still from an earlier module.
static bool PythonTakeWakeSignal(int candidate)
{
    struct sigaction current = {};
    if (sigaction(candidate, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) ||
        (current.sa_handler != SIG_DFL && current.sa_handler != PythonWake))
        return false;
    const struct sigaction wake = PythonWakeAction();
    if (sigaction(candidate, &wake, nullptr) != 0) return false;
    wakeSignalKept = candidate;
    wakeSignal = candidate;
    return true;
}

// Puts PythonWake on the signal an earlier module kept, else on the first
// real-time signal from SIGRTMIN + 2 on that has the default disposition.
void PythonInstallWakeSignal()
{
    if (wakeSignalKept && PythonTakeWakeSignal(wakeSignalKept)) return;
    for (int candidate = SIGRTMIN + 2; candidate <= SIGRTMAX && candidate < SIGRTMIN + 8; candidate++)
        if (PythonTakeWakeSignal(candidate)) return;
    TraceFatal(NULL, TRACE_MODULE, __LINE__, "No signal free to wake a waiting script: its waits cannot be stopped");
}

// No wake is sent from here on, but one sent before may still be pending on
// a thread that blocks it or has not run since, and one sent by a thread
// that read the signal just before may come later still, to a thread left
// behind: the default of a real-time signal would end the process. The
// signal keeps PythonWake, which does nothing, for the rest of the process
// (a program started from here gets the default back at exec).
void PythonPutWakeBack()
{
    if (!wakeSignalKept) return;
    const struct sigaction wake = PythonWakeAction();
    sigaction(wakeSignalKept, &wake, nullptr);
}

void PythonRemoveWakeSignal()
{
    if (wakeSignal.exchange(0) != 0) PythonPutWakeBack();
}

// _signal.signal as the interpreter made it, before the guards (one
// reference).
static PyObject *wakeSetHandler = nullptr;

// Python's end puts the default back on every signal it holds a handler of,
// the kept wake signal among them. Told that the signal is ignored, it
// leaves it; the ignored disposition drops a pending wake at once, and
// PythonWake comes back right after it. On the thread that started the
// interpreter, under its lock; elsewhere Python refuses the call, and
// PythonWake comes back only after the end (PythonPutWakeBack).
void PythonKeepWakeSignalPastTheEnd()
{
    if (!wakeSignalKept || !wakeSetHandler) return;
    // The call first runs the handlers of signals that came; one that fails
    // fails the call, and takes its signal with it: the call is made again.
    PyObject *result = nullptr;
    for (int attempt = 0; !result && attempt < NSIG + 2; attempt++) {
        result = PyObject_CallFunction(wakeSetHandler, "ii", wakeSignalKept, 1);  // 1: _signal.SIG_IGN
        PyErr_Clear();
    }
    Py_XDECREF(result);
    Py_CLEAR(wakeSetHandler);
    PythonPutWakeBack();
}

// Wakes a thread other than the interpreter's main thread, in which a stop
// has just been raised, from a wait in a system call. Python runs signal
// handlers on its main thread only and resumes such waits elsewhere, so the
// waits that a stop must end there end on the wake themselves (PythonSleep);
// a wait for a child ends with the child, which the stop kills. Under the
// interpreter lock, without which the thread cannot end: it is alive.
void PythonWakeThread(unsigned long thread)
{
    const int wake = wakeSignal.load();
    if (wake && thread && thread != PythonMainThreadIdent() && thread != PyThread_get_thread_ident())
        pthread_kill(static_cast<pthread_t>(thread), wake);
}

// ---------------------------------------------------------------- time.sleep

// time.sleep as the interpreter made it (one reference).
static PyObject *sleepOriginal = nullptr;

// Sleeps of this length or longer (in seconds; about 31 years) last until
// a stop, which is their end in practice.
static const double PYTHON_SLEEP_LONGEST = 1e9;

// The interpreter refuses sleeps whose nanoseconds pass a signed 64-bit
// integer.
static const double PYTHON_SLEEP_TOO_LONG_NS = 9223372036854775808.0;

// time.sleep on a thread other than the interpreter's main thread (a
// mapping's, a script's own): it ends when a stop is raised in the thread,
// which the wake signal tells it, and the stop comes right after it. The
// wake signal is blocked while the thread looks for a stop and let in only
// within the wait, so that one sent in between ends the wait at once. The
// main thread, a sleep of no length (which only lets other threads run), a
// length that is no int or float and what the interpreter refuses go to the
// interpreter's own.
static PyObject *PythonSleep(PyObject *, PyObject *seconds)
{
    const int wakeNumber = wakeSignal.load();
    if (!wakeNumber || PyThread_get_thread_ident() == PythonMainThreadIdent() ||
        !(PyFloat_Check(seconds) || PyLong_Check(seconds)))
        return PyObject_CallOneArg(sleepOriginal, seconds);
    const double length = PyFloat_AsDouble(seconds);
    if (length == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return PyObject_CallOneArg(sleepOriginal, seconds);
    }
    if (!(length > 0.0) || length * 1e9 >= PYTHON_SLEEP_TOO_LONG_NS) return PyObject_CallOneArg(sleepOriginal, seconds);
    const int64 deadlineNs = length >= PYTHON_SLEEP_LONGEST ? std::numeric_limits<int64>::max()
                                                             : ScriptEngineMonotonicNs() + static_cast<int64>(length * 1e9);
    PyThreadState *state = PyThreadState_Get();
    sigset_t wake, before;
    sigemptyset(&wake);
    sigaddset(&wake, wakeNumber);
    for (;;) {
        if (pthread_sigmask(SIG_BLOCK, &wake, &before) != 0) return PyObject_CallOneArg(sleepOriginal, seconds);
        const int64 remainingNs = deadlineNs - ScriptEngineMonotonicNs();
        // A script thread left behind has its stop taken back, not its end.
        if (state->async_exc || remainingNs <= 0 || PythonScriptThreadsStopping()) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            break;
        }
        sigset_t during = before;
        sigdelset(&during, wakeNumber);
        const struct timespec remaining = {static_cast<time_t>(remainingNs / 1000000000),
                                           static_cast<long>(remainingNs % 1000000000)};
        int result = 0;
        int error = 0;
        Py_BEGIN_ALLOW_THREADS
        result = ppoll(nullptr, 0, &remaining, &during);
        error = errno;
        Py_END_ALLOW_THREADS
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (result < 0 && error != EINTR) {
            errno = error;
            return PyErr_SetFromErrno(PyExc_OSError);
        }
        if (PyErr_CheckSignals() != 0) return nullptr;
    }
    Py_RETURN_NONE;
}

static PyMethodDef sleepDef = {"sleep", PythonSleep, METH_O,
                               "Sleeps for the given seconds; a stop of the script ends the sleep."};

// Puts PythonSleep in place of time.sleep.
RC PythonGuardSleep()
{
    PyObject *time = PyImport_ImportModule("time");
    sleepOriginal = time ? PyObject_GetAttrString(time, "sleep") : nullptr;
    PyObject *sleep = sleepOriginal ? PyCFunction_New(&sleepDef, nullptr) : nullptr;
    const bool failed = !sleep || PyObject_SetAttrString(time, "sleep", sleep) != 0;
    Py_XDECREF(sleep);
    Py_XDECREF(time);
    if (failed) {
        PyErr_Clear();
        REPORT_RC(RC_SET_PYTHON_VARIABLE);
        return RC_SET_PYTHON_VARIABLE;
    }
    return RC_SUCCESS;
}


// A wait in a system call (a sleep, a read, select, the wait for a
// process, input()) that the wake signal interrupts is retried by Python
// after it has run the handlers of its own signals, and no pending call. As
// the interpreter's handler of the wake signal, this runs the periodic call
// there, which raises a requested stop; the interpreter's own C handler,
// which notes the signal for it, takes PythonWake's place.
static PyObject *PythonWakeHandler(PyObject *, PyObject *)
{
    if (Py_MakePendingCalls() != 0) return nullptr;
    Py_RETURN_NONE;
}

static PyMethodDef wakeHandlerDef = {"_wake", PythonWakeHandler, METH_VARARGS,
                                     "Runs the periodic call that the wake signal asks for."};

// On the main thread, before the guards (ScriptProcessGuard) refuse the
// wake signal to everyone.
void PythonHandleWakeInSignalChecks()
{
    const int wake = wakeSignal.load();
    if (!wake) return;
    PyObject *lowSignal = PyImport_ImportModule("_signal");
    PyObject *setHandler = lowSignal ? PyObject_GetAttrString(lowSignal, "signal") : nullptr;
    PyObject *handler = setHandler ? PyCFunction_New(&wakeHandlerDef, nullptr) : nullptr;
    PyObject *replaced = handler ? PyObject_CallFunction(setHandler, "iO", wake, handler) : nullptr;
    // Kept for the end (PythonKeepWakeSignalPastTheEnd).
    Py_XSETREF(wakeSetHandler, setHandler);
    Py_XDECREF(lowSignal);
    if (!replaced) {
        PyErr_Clear();
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "A script's waits in system calls cannot be stopped");
    }
    Py_XDECREF(replaced);
    Py_XDECREF(handler);
}


// ---------------------------------------------------------------- the waits

// Off the interpreter's main thread Python retries a lock's wait and a
// system call that a signal interrupted without running anything of the
// program's, and a stop raised in the thread waits for its next bytecode.
// So the locks that "threading" makes (and with them its events,
// conditions and semaphores, the queues of "queue", the results of
// concurrent.futures and of multiprocessing's pools) are the engine's own,
// whose wait a stop ends (PythonLockTake), and os.read and select.select
// wait for their descriptors in a wait that the wake signal ends
// (PythonWaitReady) before they call the interpreter's own.

// How often the cleanup of a stop that waits looks again whether its time
// is up (PythonStopSparesHandler).
enum { PYTHON_WAIT_RECHECK_MILLISECONDS = 50 };

// Whether the calling thread's wait ends with a stop now, under the
// interpreter lock; its exception is set then. A stop raised in the thread
// and not yet delivered is delivered here, as the interpreter would at the
// next bytecode. A thread of a script asked to stop, or in a run asked to
// stop, ends its wait with the stop also where no stop is raised between
// bytecodes (the code of "threading", whose waits are made to be
// interrupted), except in the import code and inside a fork. The cleanup of
// a stop waits on for a while: *recheckNs is then when to look again (0:
// at the next wake).
static bool PythonWaitEndsWithStop(int64 *recheckNs)
{
    *recheckNs = 0;
    // On the interpreter's main thread: its signal handlers and the periodic call.
    if (Py_MakePendingCalls() != 0) return true;
    PyThreadState *state = PyThreadState_Get();
    if (state->async_exc) {
        PyObject *pending = Py_NewRef(state->async_exc);
        PythonDropPendingStop();
        PyErr_SetNone(pending);
        Py_DECREF(pending);
        return true;
    }
    PyObject *stopException = PythonStopException();
    const unsigned long forkingThread = PythonForkingThread();
    if (!stopException || (forkingThread && forkingThread == PyThread_get_thread_ident())) return false;
    if (!PythonScriptThreadsStopping() && !PythonThreadStopping()) return false;
    PyFrameObject *frame = PyEval_GetFrame();
    if (PythonStopWaitsInFrame(frame, false)) return false;
    if (PythonStopSparesHandler(frame)) {
        *recheckNs = ScriptEngineMonotonicNs() + PYTHON_WAIT_RECHECK_MILLISECONDS * 1000000LL;
        return false;
    }
    PyErr_SetNone(stopException);
    return true;
}

// The word of an engine lock: taken, waited for, and a count of the wakes
// a stop sent (PythonWakeLockWaits), which changes the word so that a
// waiter about to sleep on it does not.
enum : uint32_t {
    PYTHON_LOCK_HELD = 1,
    PYTHON_LOCK_WAITERS = 2,
    PYTHON_LOCK_WAKE = 4,
};

// A thread waiting for an engine lock: its state, the lock's word and
// whether a stop woke it (on the waiting thread's stack while it waits).
typedef struct _PYTHON_LOCK_WAIT {
    PyThreadState *state;
    uint32_t *word;
    bool woken;  // atomic
} PYTHON_LOCK_WAIT;

// Every wait for an engine lock, under the interpreter lock (the waiter
// enters and leaves it holding the interpreter lock, and holds the lock
// object meanwhile).
static std::vector<PYTHON_LOCK_WAIT *> lockWaits;

static long PythonFutexWait(uint32_t *word, uint32_t seen, const struct timespec *deadline)
{
    // Absolute on the monotonic clock.
    return syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, deadline, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

static void PythonFutexWake(uint32_t *word, int count)
{
    syscall(SYS_futex, word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, count, nullptr, nullptr, 0);
}

// Ends the waits of a thread for engine locks, in which a stop has just
// been raised or asked for (under the interpreter lock): they look at the
// stop (PythonWaitEndsWithStop).
void PythonWakeLockWaits(PyThreadState *state)
{
    for (PYTHON_LOCK_WAIT *wait : lockWaits)
        if (wait->state == state) {
            __atomic_store_n(&wait->woken, true, __ATOMIC_SEQ_CST);
            __atomic_fetch_add(wait->word, PYTHON_LOCK_WAKE, __ATOMIC_SEQ_CST);
            PythonFutexWake(wait->word, std::numeric_limits<int>::max());
        }
}

// A forked copy has one thread, which waits for no lock; the waits of a
// Python that ends end with it (a thread Python's end finds waiting ends
// there, its record with it).
void PythonForgetLockWaits()
{
    lockWaits.clear();
}

static bool PythonLockTry(uint32_t *word)
{
    uint32_t seen = __atomic_load_n(word, __ATOMIC_RELAXED);
    while (!(seen & PYTHON_LOCK_HELD))
        if (__atomic_compare_exchange_n(word, &seen, seen | PYTHON_LOCK_HELD, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return true;
    return false;
}

// Takes an engine lock, under the interpreter lock, which it gives up while
// it waits: 1 taken, 0 not within timeoutNs (negative: no bound), -1 a stop
// or an error ended the wait (its exception set). The wait ends on the
// lock's release, on the wake signal (the main thread's periodic call runs
// then) and on a stop's wake.
static int PythonLockTake(uint32_t *word, int64 timeoutNs)
{
    if (PythonLockTry(word)) return 1;
    if (timeoutNs == 0) return 0;
    const int64 deadlineNs = timeoutNs < 0 ? -1 : ScriptEngineMonotonicNs() + timeoutNs;
    PYTHON_LOCK_WAIT wait = {PyThreadState_Get(), word, false};
    try {
        lockWaits.push_back(&wait);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
        return -1;
    }
    int result = 0;
    int64 recheckNs = 0;
    for (;;) {
        bool taken = false, timedOut = false;
        Py_BEGIN_ALLOW_THREADS
        for (;;) {
            uint32_t seen = __atomic_load_n(word, __ATOMIC_SEQ_CST);
            if (!(seen & PYTHON_LOCK_HELD)) {
                // Others may wait too: its release wakes the next.
                if (__atomic_compare_exchange_n(word, &seen, seen | PYTHON_LOCK_HELD | PYTHON_LOCK_WAITERS, false,
                                                __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
                    taken = true;
                    break;
                }
                continue;
            }
            if (!(seen & PYTHON_LOCK_WAITERS)) {
                if (!__atomic_compare_exchange_n(word, &seen, seen | PYTHON_LOCK_WAITERS, false, __ATOMIC_SEQ_CST,
                                                 __ATOMIC_SEQ_CST))
                    continue;
                seen |= PYTHON_LOCK_WAITERS;
            }
            if (__atomic_load_n(&wait.woken, __ATOMIC_SEQ_CST)) break;
            int64 untilNs = deadlineNs;
            if (recheckNs && (untilNs < 0 || recheckNs < untilNs)) untilNs = recheckNs;
            if (untilNs >= 0 && ScriptEngineMonotonicNs() >= untilNs) {
                timedOut = untilNs == deadlineNs;
                break;
            }
            const struct timespec until = {static_cast<time_t>(untilNs / 1000000000),
                                           static_cast<long>(untilNs % 1000000000)};
            if (PythonFutexWait(word, seen, untilNs >= 0 ? &until : nullptr) != 0 && errno == EINTR) break;
        }
        Py_END_ALLOW_THREADS
        if (taken) {
            result = 1;
            break;
        }
        if (timedOut) break;
        // No stop can wake the thread meanwhile: it holds the interpreter lock.
        __atomic_store_n(&wait.woken, false, __ATOMIC_SEQ_CST);
        if (PythonWaitEndsWithStop(&recheckNs)) {
            result = -1;
            break;
        }
    }
    // Gone already if Python ended and started again meanwhile.
    const auto entry = std::find(lockWaits.begin(), lockWaits.end(), &wait);
    if (entry != lockWaits.end()) lockWaits.erase(entry);
    return result;
}

static void PythonLockGive(uint32_t *word)
{
    const uint32_t before = __atomic_fetch_and(word, ~(PYTHON_LOCK_HELD | PYTHON_LOCK_WAITERS), __ATOMIC_RELEASE);
    if (before & PYTHON_LOCK_WAITERS) PythonFutexWake(word, 1);
}

// The engine's lock: _thread's lock with a wait a stop ends.
typedef struct _PYTHON_LOCK {
    PyObject_HEAD
    uint32_t word;
    PyObject *weakReferences;
} PYTHON_LOCK;

static PyTypeObject *lockType = nullptr;

static PyObject *LockNew(PyTypeObject *type, PyObject *args, PyObject *keywords)
{
    // As the interpreter's _thread.allocate_lock answers.
    if (keywords && PyDict_GET_SIZE(keywords) > 0) {
        PyErr_SetString(PyExc_TypeError, "_thread.allocate_lock() takes no keyword arguments");
        return nullptr;
    }
    if (args && PyTuple_GET_SIZE(args) > 0) {
        PyErr_Format(PyExc_TypeError, "_thread.allocate_lock() takes no arguments (%zd given)", PyTuple_GET_SIZE(args));
        return nullptr;
    }
    PyObject *object = type->tp_alloc(type, 0);
    if (object) {
        reinterpret_cast<PYTHON_LOCK *>(object)->word = 0;
        reinterpret_cast<PYTHON_LOCK *>(object)->weakReferences = nullptr;
    }
    return object;
}

static void LockDealloc(PyObject *object)
{
    PyTypeObject *type = Py_TYPE(object);
    if (reinterpret_cast<PYTHON_LOCK *>(object)->weakReferences) PyObject_ClearWeakRefs(object);
    type->tp_free(object);
    Py_DECREF(type);
}

// The time of acquire(blocking, timeout) in nanoseconds, as the
// interpreter's lock reads it: -1 none, 0 not blocking; -2 with the error set.
static int64 PythonLockTimeout(PyObject *args, PyObject *keywords)
{
    if ((!args || PyTuple_GET_SIZE(args) == 0) && !keywords) return -1;
    static const char *names[] = {"blocking", "timeout", nullptr};
    int blocking = 1;
    PyObject *timeout = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, keywords, "|pO:acquire", const_cast<char **>(names), &blocking, &timeout))
        return -2;
    double seconds = -1.0;
    if (timeout) {
        if (!PyFloat_Check(timeout) && !PyLong_Check(timeout)) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object cannot be interpreted as an integer",
                         Py_TYPE(timeout)->tp_name);
            return -2;
        }
        seconds = PyFloat_AsDouble(timeout);
        if (seconds == -1.0 && PyErr_Occurred()) return -2;
        if (std::isnan(seconds)) {
            PyErr_SetString(PyExc_ValueError, "Invalid value NaN (not a number)");
            return -2;
        }
    }
    if (!blocking && seconds != -1.0) {
        PyErr_SetString(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
        return -2;
    }
    if (seconds < 0 && seconds != -1.0) {
        PyErr_SetString(PyExc_ValueError, "timeout value must be positive");
        return -2;
    }
    if (!blocking) return 0;
    if (seconds == -1.0) return -1;
    if (seconds * 1e9 >= PYTHON_SLEEP_TOO_LONG_NS) {
        PyErr_SetString(PyExc_OverflowError, "timestamp too large to convert to C _PyTime_t");
        return -2;
    }
    if (seconds * 1e6 > static_cast<double>(PY_TIMEOUT_MAX)) {
        PyErr_SetString(PyExc_OverflowError, "timeout value is too large");
        return -2;
    }
    // At least a nanosecond: a positive timeout waits.
    return std::max<int64>(1, static_cast<int64>(seconds * 1e9));
}

static PyObject *LockAcquire(PyObject *object, PyObject *args, PyObject *keywords)
{
    const int64 timeoutNs = PythonLockTimeout(args, keywords);
    if (timeoutNs == -2) return nullptr;
    const int taken = PythonLockTake(&reinterpret_cast<PYTHON_LOCK *>(object)->word, timeoutNs);
    if (taken < 0) return nullptr;
    return PyBool_FromLong(taken);
}

static PyObject *LockEnter(PyObject *object, PyObject *)
{
    const int taken = PythonLockTake(&reinterpret_cast<PYTHON_LOCK *>(object)->word, -1);
    if (taken < 0) return nullptr;
    return PyBool_FromLong(taken);
}

static PyObject *LockRelease(PyObject *object, PyObject *)
{
    uint32_t *word = &reinterpret_cast<PYTHON_LOCK *>(object)->word;
    if (!(__atomic_load_n(word, __ATOMIC_RELAXED) & PYTHON_LOCK_HELD)) {
        PyErr_SetString(PyExc_RuntimeError, "release unlocked lock");
        return nullptr;
    }
    PythonLockGive(word);
    Py_RETURN_NONE;
}

static PyObject *LockExit(PyObject *object, PyObject *)
{
    return LockRelease(object, nullptr);
}

static PyObject *LockLocked(PyObject *object, PyObject *)
{
    return PyBool_FromLong(__atomic_load_n(&reinterpret_cast<PYTHON_LOCK *>(object)->word, __ATOMIC_RELAXED) &
                           PYTHON_LOCK_HELD);
}

// After a fork: a lock that a thread the copy lacks held is free again.
static PyObject *LockAtForkReinit(PyObject *object, PyObject *)
{
    __atomic_store_n(&reinterpret_cast<PYTHON_LOCK *>(object)->word, 0, __ATOMIC_SEQ_CST);
    Py_RETURN_NONE;
}

static PyObject *LockRepr(PyObject *object)
{
    const bool held = __atomic_load_n(&reinterpret_cast<PYTHON_LOCK *>(object)->word, __ATOMIC_RELAXED) &
                      PYTHON_LOCK_HELD;
    return PyUnicode_FromFormat("<%s %s object at %p>", held ? "locked" : "unlocked", Py_TYPE(object)->tp_name,
                                object);
}

static PyMethodDef lockMethods[] = {
    {"acquire", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(LockAcquire)), METH_VARARGS | METH_KEYWORDS,
     "Takes the lock, waiting at most timeout seconds (-1: no bound) when blocking; a stop ends the wait."},
    {"acquire_lock", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(LockAcquire)),
     METH_VARARGS | METH_KEYWORDS, "An old name of acquire."},
    {"__enter__", LockEnter, METH_NOARGS, "Takes the lock."},
    {"release", LockRelease, METH_NOARGS, "Gives the lock up."},
    {"release_lock", LockRelease, METH_NOARGS, "An old name of release."},
    {"__exit__", LockExit, METH_VARARGS, "Gives the lock up."},
    {"locked", LockLocked, METH_NOARGS, "Whether the lock is taken."},
    {"locked_lock", LockLocked, METH_NOARGS, "An old name of locked."},
    {"_at_fork_reinit", LockAtForkReinit, METH_NOARGS, "Frees the lock in a forked copy."},
    {nullptr, nullptr, 0, nullptr},
};

static PyMemberDef lockMembers[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(PYTHON_LOCK, weakReferences), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyType_Slot lockSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(LockNew)},
    {Py_tp_dealloc, reinterpret_cast<void *>(LockDealloc)},
    {Py_tp_repr, reinterpret_cast<void *>(LockRepr)},
    {Py_tp_methods, lockMethods},
    {Py_tp_members, lockMembers},
    {Py_tp_doc, const_cast<char *>("A lock whose wait the stop of its script ends.")},
    {0, nullptr},
};

static PyType_Spec lockSpec = {"_thread.lock", sizeof(PYTHON_LOCK), 0, Py_TPFLAGS_DEFAULT, lockSlots};

// queue.SimpleQueue, in C as the interpreter's (its put never waits, so it
// may be called from a __del__ or a callback of the collector), whose get
// waits in the engine's lock: the work queue of concurrent.futures's
// threads, the task queue of multiprocessing's pools. As the interpreter's:
// a get that finds the queue empty holds the lock, which the next put gives
// up, and waits to take it again.
typedef struct _PYTHON_SIMPLE_QUEUE {
    PyObject_HEAD
    uint32_t word;
    bool locked;         // a get holds the lock
    PyObject *items;     // a list; those before head are taken (dropped once they are more than half)
    Py_ssize_t head;
    PyObject *weakReferences;
} PYTHON_SIMPLE_QUEUE;

// queue.Empty (one reference).
static PyObject *queueEmpty = nullptr;

static PyObject *SimpleQueueNew(PyTypeObject *type, PyObject *args, PyObject *keywords)
{
    if ((args && PyTuple_GET_SIZE(args) > 0) || (keywords && PyDict_GET_SIZE(keywords) > 0)) {
        PyErr_SetString(PyExc_TypeError, "SimpleQueue() takes no arguments");
        return nullptr;
    }
    PyObject *items = PyList_New(0);
    if (!items) return nullptr;
    PyObject *object = type->tp_alloc(type, 0);
    if (!object) {
        Py_DECREF(items);
        return nullptr;
    }
    PYTHON_SIMPLE_QUEUE *queue = reinterpret_cast<PYTHON_SIMPLE_QUEUE *>(object);
    queue->word = 0;
    queue->locked = false;
    queue->items = items;
    queue->head = 0;
    queue->weakReferences = nullptr;
    return object;
}

static int SimpleQueueTraverse(PyObject *object, visitproc visit, void *arg)
{
    Py_VISIT(Py_TYPE(object));
    Py_VISIT(reinterpret_cast<PYTHON_SIMPLE_QUEUE *>(object)->items);
    return 0;
}

static int SimpleQueueClear(PyObject *object)
{
    Py_CLEAR(reinterpret_cast<PYTHON_SIMPLE_QUEUE *>(object)->items);
    return 0;
}

static void SimpleQueueDealloc(PyObject *object)
{
    PyTypeObject *type = Py_TYPE(object);
    PyObject_GC_UnTrack(object);
    if (reinterpret_cast<PYTHON_SIMPLE_QUEUE *>(object)->weakReferences) PyObject_ClearWeakRefs(object);
    SimpleQueueClear(object);
    type->tp_free(object);
    Py_DECREF(type);
}

static PyObject *SimpleQueueAdd(PYTHON_SIMPLE_QUEUE *queue, PyObject *item)
{
    if (!queue->items) {
        PyErr_SetString(PyExc_RuntimeError, "the queue was cleared");
        return nullptr;
    }
    if (PyList_Append(queue->items, item) != 0) return nullptr;
    if (queue->locked) {
        // A get may wait: it takes the lock.
        queue->locked = false;
        PythonLockGive(&queue->word);
    }
    Py_RETURN_NONE;
}

// Fills values (null where not given) from a call's arguments by their
// names, in their order; false with the error set for what the names do
// not take.
static bool PythonCallArguments(const char *function, const char *const *names, int count, PyObject *const *args,
                                Py_ssize_t given, PyObject *keywordNames, PyObject **values)
{
    for (int i = 0; i < count; i++) values[i] = nullptr;
    if (given > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %d arguments (%zd given)", function, count, given);
        return false;
    }
    for (Py_ssize_t i = 0; i < given; i++) values[i] = args[i];
    const Py_ssize_t keywords = keywordNames ? PyTuple_GET_SIZE(keywordNames) : 0;
    for (Py_ssize_t k = 0; k < keywords; k++) {
        PyObject *name = PyTuple_GET_ITEM(keywordNames, k);
        int found = -1;
        for (int i = 0; i < count && found < 0; i++)
            if (PyUnicode_CompareWithASCIIString(name, names[i]) == 0) found = i;
        // In the interpreter's words.
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", name, function);
            return false;
        }
        if (values[found]) {
            PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%U') and position (%d)", function, name,
                         found + 1);
            return false;
        }
        values[found] = args[given + k];
    }
    return true;
}

static PyObject *SimpleQueuePut(PyObject *object, PyObject *const *args, Py_ssize_t given, PyObject *keywordNames)
{
    if (given == 1 && !keywordNames) return SimpleQueueAdd(reinterpret_cast<PYTHON_SIMPLE_QUEUE *>(object), args[0]);
    static const char *const names[] = {"item", "block", "timeout"};
    PyObject *values[3];
    if (!PythonCallArguments("put", names, 3, args, given, keywordNames, values)) return nullptr;
    if (!values[0]) {
        PyErr_SetString(PyExc_TypeError, "put() missing required argument 'item' (pos 1)");
        return nullptr;
    }
    // Block and timeout are for compatibility with Queue: a put never waits.
    return SimpleQueueAdd(reinterpret_cast<PYTHON_SIMPLE_QUEUE *>(object), values[0]);
}

static PyObject *SimpleQueuePutNowait(PyObject *object, PyObject *item)
{
    return SimpleQueueAdd(reinterpret_cast<PYTHON_SIMPLE_QUEUE *>(object), item);
}

static Py_ssize_t SimpleQueueCount(PYTHON_SIMPLE_QUEUE *queue)
{
    return queue->items ? PyList_GET_SIZE(queue->items) - queue->head : 0;
}

// The first item; the queue holds one.
static PyObject *SimpleQueueTake(PYTHON_SIMPLE_QUEUE *queue)
{
    PyObject *item = PyList_GET_ITEM(queue->items, queue->head);
    PyList_SET_ITEM(queue->items, queue->head, Py_NewRef(Py_None));
    queue->head++;
    const Py_ssize_t size = PyList_GET_SIZE(queue->items);
    if (queue->head * 2 > size) {
        if (PyList_SetSlice(queue->items, 0, queue->head, nullptr) == 0) queue->head = 0;
        else PyErr_Clear();
    }
    return item;
}

static PyObject *SimpleQueueWaitAndTake(PYTHON_SIMPLE_QUEUE *queue, int64 timeoutNs)
{
    const int64 deadlineNs = timeoutNs > 0 ? ScriptEngineMonotonicNs() + timeoutNs : timeoutNs;
    while (SimpleQueueCount(queue) == 0) {
        if (!queue->items) {
            PyErr_SetString(PyExc_RuntimeError, "the queue was cleared");
            return nullptr;
        }
        int64 leftNs = deadlineNs;
        if (deadlineNs > 0) {
            leftNs = deadlineNs - ScriptEngineMonotonicNs();
            if (leftNs <= 0) leftNs = 0;
        }
        const int taken = PythonLockTake(&queue->word, leftNs);
        if (taken < 0) return nullptr;
        if (taken == 0) {
            PyErr_SetNone(queueEmpty);
            return nullptr;
        }
        queue->locked = true;
    }
    PyObject *item = SimpleQueueTake(queue);
    if (queue->locked) {
        PythonLockGive(&queue->word);
        queue->locked = false;
    }
    return item;
}

static PyObject *SimpleQueueGet(PyObject *object, PyObject *const *args, Py_ssize_t given, PyObject *keywordNames)
{
    int64 timeoutNs = -1;
    if (given > 0 || keywordNames) {
        static const char *const names[] = {"block", "timeout"};
        PyObject *values[2];
        if (!PythonCallArguments("get", names, 2, args, given, keywordNames, values)) return nullptr;
        const int block = values[0] ? PyObject_IsTrue(values[0]) : 1;
        if (block < 0) return nullptr;
        if (!block) {
            timeoutNs = 0;
        } else if (values[1] && values[1] != Py_None) {
            const double seconds = PyFloat_AsDouble(values[1]);
            if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
            if (!(seconds >= 0.0)) {
                PyErr_SetString(PyExc_ValueError, "'timeout' must be a non-negative number");
                return nullptr;
            }
            if (seconds * 1e6 > static_cast<double>(PY_TIMEOUT_MAX)) {
                PyErr_SetString(PyExc_OverflowError, "timeout value is too large");
                return nullptr;
            }
            timeoutNs = std::max<int64>(1, static_cast<int64>(seconds * 1e9));
        }
    }
    return SimpleQueueWaitAndTake(reinterpret_cast<PYTHON_SIMPLE_QUEUE *>(object), timeoutNs);
}

static PyObject *SimpleQueueGetNowait(PyObject *object, PyObject *)
{
    return SimpleQueueWaitAndTake(reinterpret_cast<PYTHON_SIMPLE_QUEUE *>(object), 0);
}

static PyObject *SimpleQueueEmpty(PyObject *object, PyObject *)
{
    return PyBool_FromLong(SimpleQueueCount(reinterpret_cast<PYTHON_SIMPLE_QUEUE *>(object)) == 0);
}

static PyObject *SimpleQueueSize(PyObject *object, PyObject *)
{
    return PyLong_FromSsize_t(SimpleQueueCount(reinterpret_cast<PYTHON_SIMPLE_QUEUE *>(object)));
}

static PyMethodDef simpleQueueMethods[] = {
    {"put", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SimpleQueuePut)), METH_FASTCALL | METH_KEYWORDS,
     "Puts the item on the queue; never waits (block and timeout are for compatibility with Queue)."},
    {"put_nowait", SimpleQueuePutNowait, METH_O, "Puts the item on the queue."},
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(SimpleQueueGet)), METH_FASTCALL | METH_KEYWORDS,
     "Takes an item, waiting for one if block (at most timeout seconds); a stop of the script ends the wait."},
    {"get_nowait", SimpleQueueGetNowait, METH_NOARGS, "Takes an item if one is there, else raises Empty."},
    {"empty", SimpleQueueEmpty, METH_NOARGS, "Whether the queue is empty."},
    {"qsize", SimpleQueueSize, METH_NOARGS, "The number of items in the queue."},
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "See PEP 585."},
    {nullptr, nullptr, 0, nullptr},
};

static PyMemberDef simpleQueueMembers[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(PYTHON_SIMPLE_QUEUE, weakReferences), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PyType_Slot simpleQueueSlots[] = {
    {Py_tp_new, reinterpret_cast<void *>(SimpleQueueNew)},
    {Py_tp_dealloc, reinterpret_cast<void *>(SimpleQueueDealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(SimpleQueueTraverse)},
    {Py_tp_clear, reinterpret_cast<void *>(SimpleQueueClear)},
    {Py_tp_methods, simpleQueueMethods},
    {Py_tp_members, simpleQueueMembers},
    {Py_tp_doc, const_cast<char *>("Simple, unbounded, reentrant FIFO queue whose wait a stop of its script ends.")},
    {0, nullptr},
};

static PyType_Spec simpleQueueSpec = {"_queue.SimpleQueue", sizeof(PYTHON_SIMPLE_QUEUE), 0,
                                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, simpleQueueSlots};

// os.read and select.select as the interpreter made them (one reference each).
static PyObject *readOriginal = nullptr;
static PyObject *selectOriginal = nullptr;

// Whether the calling thread's waits in system calls are the engine's to
// end: off the interpreter's main thread, whose waits signals end.
static bool PythonWaitsOffMain()
{
    return wakeSignal.load() != 0 && PyThread_get_thread_ident() != PythonMainThreadIdent();
}

// Waits, under the interpreter lock, which it gives up meanwhile, until one
// of the descriptors is ready as asked or deadlineNs passes (-1: no
// bound): 1 ready (or an error the interpreter's call will report), 0 timed
// out, -1 a stop ended the wait (its exception set). As in PythonSleep, the
// wake signal is let in only within the wait.
static int PythonWaitReady(struct pollfd *descriptors, nfds_t count, int64 deadlineNs)
{
    if (poll(descriptors, count, 0) != 0) return 1;
    const int wakeNumber = wakeSignal.load();
    sigset_t wake, before;
    sigemptyset(&wake);
    sigaddset(&wake, wakeNumber);
    for (;;) {
        if (pthread_sigmask(SIG_BLOCK, &wake, &before) != 0) return 1;
        int64 recheckNs = 0;
        if (PythonWaitEndsWithStop(&recheckNs)) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            return -1;
        }
        int64 untilNs = deadlineNs;
        if (recheckNs && (untilNs < 0 || recheckNs < untilNs)) untilNs = recheckNs;
        const int64 remainingNs = untilNs < 0 ? 0 : std::max<int64>(0, untilNs - ScriptEngineMonotonicNs());
        if (untilNs >= 0 && remainingNs == 0) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            if (untilNs == deadlineNs) return 0;
            continue;
        }
        sigset_t during = before;
        sigdelset(&during, wakeNumber);
        const struct timespec remaining = {static_cast<time_t>(remainingNs / 1000000000),
                                           static_cast<long>(remainingNs % 1000000000)};
        int result = 0, error = 0;
        Py_BEGIN_ALLOW_THREADS
        result = ppoll(descriptors, count, untilNs < 0 ? nullptr : &remaining, &during);
        error = errno;
        Py_END_ALLOW_THREADS
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        if (result > 0 || (result < 0 && error != EINTR)) return 1;
    }
}

// Whether a descriptor blocks its reads (one that does not is read at once).
static bool PythonDescriptorBlocks(int descriptor)
{
    const int flags = fcntl(descriptor, F_GETFL);
    return flags >= 0 && !(flags & O_NONBLOCK);
}

// os.read: off the interpreter's main thread, a blocking descriptor is first
// waited for in a wait a stop ends.
static PyObject *PythonGuardedRead(PyObject *, PyObject *const *args, Py_ssize_t count)
{
    if (count == 2 && PyLong_Check(args[0]) && PythonWaitsOffMain()) {
        const long descriptor = PyLong_AsLong(args[0]);
        if (descriptor == -1 && PyErr_Occurred()) PyErr_Clear();
        else if (descriptor >= 0 && descriptor <= std::numeric_limits<int>::max() &&
                 PythonDescriptorBlocks(static_cast<int>(descriptor))) {
            struct pollfd wanted = {static_cast<int>(descriptor), POLLIN, 0};
            if (PythonWaitReady(&wanted, 1, -1) < 0) return nullptr;
        }
    }
    return PyObject_Vectorcall(readOriginal, args, count, nullptr);
}

// The descriptors of select's three lists as poll asks for them; false
// (no error set) for what the interpreter's select is to refuse itself.
static bool PythonSelectDescriptors(PyObject *const *lists, std::vector<struct pollfd> *descriptors)
{
    static const short events[3] = {POLLIN, POLLOUT, POLLPRI};
    for (int i = 0; i < 3; i++) {
        PyObject *items = PySequence_Fast(lists[i], "");
        if (!items) break;
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(items);
        bool good = true;
        for (Py_ssize_t j = 0; good && j < size; j++) {
            const int descriptor = PyObject_AsFileDescriptor(PySequence_Fast_GET_ITEM(items, j));
            good = descriptor >= 0;
            if (good) descriptors->push_back({descriptor, events[i], 0});
        }
        Py_DECREF(items);
        if (!good) break;
        if (i == 2) return true;
    }
    PyErr_Clear();
    return false;
}

// select.select: off the interpreter's main thread, a wait with a timeout
// (none, or one of more than 0) waits first in a wait a stop ends; the
// interpreter's select then tells what is ready without waiting.
static PyObject *PythonGuardedSelect(PyObject *, PyObject *const *args, Py_ssize_t count)
{
    if ((count != 3 && count != 4) || !PythonWaitsOffMain()) return PyObject_Vectorcall(selectOriginal, args, count, nullptr);
    int64 deadlineNs = -1;
    if (count == 4 && args[3] != Py_None) {
        const double seconds = PyFloat_Check(args[3]) || PyLong_Check(args[3]) ? PyFloat_AsDouble(args[3]) : 0.0;
        PyErr_Clear();
        if (!(seconds > 0.0) || seconds * 1e9 >= PYTHON_SLEEP_TOO_LONG_NS)
            return PyObject_Vectorcall(selectOriginal, args, count, nullptr);
        deadlineNs = ScriptEngineMonotonicNs() + static_cast<int64>(seconds * 1e9);
    }
    std::vector<struct pollfd> descriptors;
    try {
        if (!PythonSelectDescriptors(args, &descriptors)) return PyObject_Vectorcall(selectOriginal, args, count, nullptr);
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    const int ready = PythonWaitReady(descriptors.data(), descriptors.size(), deadlineNs);
    if (ready < 0) return nullptr;
    PyObject *now = PyFloat_FromDouble(0.0);
    if (!now) return nullptr;
    PyObject *const at[4] = {args[0], args[1], args[2], now};
    PyObject *result = PyObject_Vectorcall(selectOriginal, at, 4, nullptr);
    Py_DECREF(now);
    // Ready for poll and not for select (a hang-up of a descriptor asked
    // only for exceptional conditions): the interpreter's select waits.
    if (ready > 0 && result && PyTuple_Check(result) && PyTuple_GET_SIZE(result) == 3 &&
        PyObject_Length(PyTuple_GET_ITEM(result, 0)) == 0 && PyObject_Length(PyTuple_GET_ITEM(result, 1)) == 0 &&
        PyObject_Length(PyTuple_GET_ITEM(result, 2)) == 0) {
        Py_DECREF(result);
        PyObject *left = nullptr;
        if (deadlineNs >= 0) {
            left = PyFloat_FromDouble(std::max<int64>(0, deadlineNs - ScriptEngineMonotonicNs()) / 1e9);
            if (!left) return nullptr;
        }
        PyObject *const again[4] = {args[0], args[1], args[2], left ? left : Py_None};
        result = PyObject_Vectorcall(selectOriginal, again, 4, nullptr);
        Py_XDECREF(left);
    }
    return result;
}

// ---------------------------------------------------------------- file objects

// The file objects of open, io.open, os.fdopen and io.FileIO (and with them
// subprocess's pipes) are the interpreter's own. Their raw file, _io.FileIO,
// reads and writes in C and, off the interpreter's main thread, makes again
// a system call that a signal interrupted: nothing would end such a wait
// there. So the class's read, readinto, readall, write and __init__ are put
// in place in the class itself (its dictionary, and its init slot) by forms
// that first wait for the descriptor, where the interpreter's call would
// wait, in a wait a stop ends, and then call the interpreter's own: the
// class, its instances, its subclasses and open stay the interpreter's, and
// what a call gives is the interpreter's call's.
//
// They wait only where poll tells exactly whether the system call would
// wait: off the interpreter's main thread, for a blocking descriptor of a
// pipe or FIFO, open for what the call does, of a file open for it (the
// interpreter refuses a call the mode does not allow at once). A FIFO open
// for reading only may report no hang-up for a reader opened without
// waiting for a writer (O_NONBLOCK), whose read ends at once when no writer
// is there: its reads wait first only where the file was opened by its name
// (FileIO's own open, which waits for a writer). Every other read or write
// (a terminal, a socket, a FIFO's number) is the interpreter's, whose wait a
// stop does not end.

// _io.FileIO, as the interpreter made it (one reference).
static PyTypeObject *fileBase = nullptr;
// The class's own methods and its init slot, put back at Python's end, and
// the questions the waits ask (one reference each).
enum { FILE_READ, FILE_READINTO, FILE_READALL, FILE_WRITE, FILE_INIT, FILE_GUARDED };
static const char *const fileGuardedNames[FILE_GUARDED] = {"read", "readinto", "readall", "write", "__init__"};
static PyObject *fileOriginals[FILE_GUARDED] = {};
static initproc fileOriginalInit = nullptr;
static PyObject *fileSeekable = nullptr;
static PyObject *fileReadable = nullptr;
static PyObject *fileWritable = nullptr;
static PyObject *fileFileno = nullptr;
// The device of the pipes pipe() makes (their file system's).
static dev_t pipeDevice = 0;
// The FIFOs FileIO opened by their name for reading only: {file: (device,
// inode)}, a weakref.WeakKeyDictionary (one reference).
static PyObject *fifoReaders = nullptr;
// The opener of a FIFO whose open waits for the other end (one reference).
static PyObject *fifoOpener = nullptr;

// Calls one of the class's questions of the file: 1 true, 0 false, -1 the
// question failed (a closed file; no error is left set).
static int PythonFileAsks(PyObject *question, PyObject *file)
{
    PyObject *answer = PyObject_CallOneArg(question, file);
    const int yes = answer ? PyObject_IsTrue(answer) : -1;
    Py_XDECREF(answer);
    if (yes < 0) PyErr_Clear();
    return yes;
}

// Whether a FIFO open for reading only is one FileIO opened by its name
// that still leads to the same FIFO.
static bool PythonFifoOpenedByName(PyObject *file, const struct stat &status)
{
    PyObject *identity = fifoReaders ? PyObject_CallMethod(fifoReaders, "get", "O", file) : nullptr;
    unsigned long long device = 0, inode = 0;
    const bool same = identity && identity != Py_None && PyArg_ParseTuple(identity, "KK", &device, &inode) &&
                      device == status.st_dev && inode == status.st_ino;
    Py_XDECREF(identity);
    PyErr_Clear();
    return same;
}

// The descriptor the interpreter's call on the file would wait on, reading
// or writing (see above), or -1 where the call goes to the interpreter's at
// once. A mode of the file's own is asked (readable, writable) unless the
// call does not look at it (readall).
static int PythonFileWaitsOn(PyObject *file, bool reading, bool askMode)
{
    if (!PythonWaitsOffMain() || !fileSeekable) return -1;
    // A regular file, a block device, a folder, /dev/null: never waits (a
    // pipe is not seekable). The answer is kept by the file.
    if (PythonFileAsks(fileSeekable, file) != 0) return -1;
    if (askMode && PythonFileAsks(reading ? fileReadable : fileWritable, file) != 1) return -1;
    PyObject *number = PyObject_CallOneArg(fileFileno, file);
    const long descriptor = number ? PyLong_AsLong(number) : -1;
    Py_XDECREF(number);
    if (descriptor < 0 || descriptor > std::numeric_limits<int>::max()) {
        PyErr_Clear();
        return -1;
    }
    struct stat status = {};
    const int flags = fcntl(static_cast<int>(descriptor), F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) || fstat(static_cast<int>(descriptor), &status) != 0 ||
        !S_ISFIFO(status.st_mode))
        return -1;
    const int access = flags & O_ACCMODE;
    // A descriptor not open for the call: it fails at once.
    if (access == (reading ? O_WRONLY : O_RDONLY)) return -1;
    if (reading && access == O_RDONLY && status.st_dev != pipeDevice && !PythonFifoOpenedByName(file, status))
        return -1;
    return static_cast<int>(descriptor);
}

// Waits until the descriptor is ready (events as poll's) in a wait a stop
// ends, unless it is set not to block: false when a stop ended the wait
// (its exception set).
static bool PythonFileWaitReady(int descriptor, short events)
{
    struct pollfd wanted = {descriptor, events, 0};
    if (poll(&wanted, 1, 0) != 0 || !PythonDescriptorBlocks(descriptor)) return true;
    return PythonWaitReady(&wanted, 1, -1) >= 0;
}

// Whether the arguments are one buffer of at least a byte, with no
// keywords: what the interpreter's readinto or write reads or writes. For
// anything else the interpreter's answers at once.
static bool PythonFileBufferHolds(PyObject *const *args, Py_ssize_t count, PyObject *keywordNames, int flags)
{
    Py_buffer view;
    if (count != 1 || keywordNames || PyObject_GetBuffer(args[0], &view, flags) != 0) {
        PyErr_Clear();
        return false;
    }
    const bool holds = view.len > 0;
    PyBuffer_Release(&view);
    return holds;
}

// Calls one of the class's own methods on the file with the caller's arguments.
static PyObject *PythonFileCallOriginal(int method, PyObject *file, PyObject *const *args, Py_ssize_t count,
                                        PyObject *keywordNames)
{
    // A thread that ran on past Python's end (which put the class's own back).
    if (!fileOriginals[method]) {
        PyErr_SetString(PyExc_RuntimeError, "Python has ended");
        return nullptr;
    }
    const Py_ssize_t all = count + (keywordNames ? PyTuple_GET_SIZE(keywordNames) : 0);
    PyObject *small[6];
    std::vector<PyObject *> large;
    PyObject **arguments = small;
    if (all + 1 > 6) {
        try {
            large.resize(all + 1);
        } catch (const std::bad_alloc &) {
            return PyErr_NoMemory();
        }
        arguments = large.data();
    }
    arguments[0] = file;
    for (Py_ssize_t i = 0; i < all; i++) arguments[i + 1] = args[i];
    return PyObject_Vectorcall(fileOriginals[method], arguments, count + 1, keywordNames);
}

// The interpreter's read to the end (FileIO.readall) for a descriptor that
// may wait: its first part and its growth (SMALLCHUNK, new_buffersize), its
// reads and its answers (the bytes; None when a descriptor set not to block
// had nothing yet), with a wait a stop ends before each read that would
// wait.
enum { PYTHON_FILE_FIRST_PART = 8192 };

static PyObject *PythonFileReadToEnd(PyObject *file, int descriptor)
{
    if (!fileFileno) return PythonFileCallOriginal(FILE_READALL, file, nullptr, 0, nullptr);
    size_t size = PYTHON_FILE_FIRST_PART;
    PyObject *result = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    Py_ssize_t got = 0;
    while (result) {
        if (static_cast<size_t>(got) >= size) {
            const size_t grown = got > 65536 ? got >> 3 : 256 + got;
            size = got + std::max<size_t>(grown, PYTHON_FILE_FIRST_PART);
            if (size > static_cast<size_t>(PY_SSIZE_T_MAX)) {
                PyErr_SetString(PyExc_OverflowError,
                                "unbounded read returned more bytes than a Python bytes object can hold");
                Py_CLEAR(result);
                break;
            }
            if (PyBytes_GET_SIZE(result) < static_cast<Py_ssize_t>(size) &&
                _PyBytes_Resize(&result, static_cast<Py_ssize_t>(size)) < 0)
                break;
        }
        if (!PythonFileWaitReady(descriptor, POLLIN)) {
            Py_CLEAR(result);
            break;
        }
        // Closed by another thread meanwhile: its read fails as the interpreter's would.
        PyObject *number = PyObject_CallOneArg(fileFileno, file);
        Py_XDECREF(number);
        if (!number) {
            PyErr_Clear();
            errno = EBADF;
            PyErr_SetFromErrno(PyExc_OSError);
            Py_CLEAR(result);
            break;
        }
        char *into = PyBytes_AS_STRING(result) + got;
        const size_t wanted = size - got;
        ssize_t read = 0;
        int error = 0;
        Py_BEGIN_ALLOW_THREADS
        read = ::read(descriptor, into, wanted);
        error = errno;
        Py_END_ALLOW_THREADS
        // Interrupted (a wake): the wait looks for a stop again.
        if (read < 0 && error == EINTR) continue;
        if (read == 0) break;
        if (read < 0 && error == EAGAIN && got > 0) break;
        if (read < 0 && error == EAGAIN) {
            Py_DECREF(result);
            Py_RETURN_NONE;
        }
        if (read < 0) {
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            Py_CLEAR(result);
            break;
        }
        got += read;
    }
    if (result && PyBytes_GET_SIZE(result) > got) _PyBytes_Resize(&result, got);
    return result;
}

// readinto(buffer) and write(buffer): the call the interpreter's would make
// wait first waits for its direction, then the interpreter's own is made.
static PyObject *FileBufferCall(int original, PyObject *file, PyObject *const *args, Py_ssize_t count,
                                PyObject *keywordNames)
{
    const bool reading = original == FILE_READINTO;
    const int descriptor = PythonFileBufferHolds(args, count, keywordNames, reading ? PyBUF_WRITABLE : PyBUF_SIMPLE)
                               ? PythonFileWaitsOn(file, reading, true)
                               : -1;
    if (descriptor >= 0 && !PythonFileWaitReady(descriptor, reading ? POLLIN : POLLOUT)) return nullptr;
    return PythonFileCallOriginal(original, file, args, count, keywordNames);
}

static PyObject *FileReadinto(PyObject *file, PyObject *const *args, Py_ssize_t count, PyObject *keywordNames)
{
    return FileBufferCall(FILE_READINTO, file, args, count, keywordNames);
}

static PyObject *FileWrite(PyObject *file, PyObject *const *args, Py_ssize_t count, PyObject *keywordNames)
{
    return FileBufferCall(FILE_WRITE, file, args, count, keywordNames);
}

static PyObject *FileReadall(PyObject *file, PyObject *const *args, Py_ssize_t count, PyObject *keywordNames)
{
    const int descriptor = count == 0 && !keywordNames ? PythonFileWaitsOn(file, true, false) : -1;
    if (descriptor >= 0) return PythonFileReadToEnd(file, descriptor);
    return PythonFileCallOriginal(FILE_READALL, file, args, count, keywordNames);
}

// read(size=-1, /): a size below 0 (or None) reads to the end; what the
// interpreter's refuses, and a size of 0, go to it at once.
static PyObject *FileRead(PyObject *file, PyObject *const *args, Py_ssize_t count, PyObject *keywordNames)
{
    Py_ssize_t size = 0;
    if (!keywordNames && count == 0) size = -1;
    else if (!keywordNames && count == 1 && args[0] == Py_None) size = -1;
    else if (!keywordNames && count == 1 && PyIndex_Check(args[0])) {
        size = PyNumber_AsSsize_t(args[0], PyExc_OverflowError);
        if (size == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            size = 0;
        }
    }
    const int descriptor = size != 0 ? PythonFileWaitsOn(file, true, true) : -1;
    if (descriptor >= 0 && size < 0) return PythonFileReadToEnd(file, descriptor);
    if (descriptor >= 0 && !PythonFileWaitReady(descriptor, POLLIN)) return nullptr;
    return PythonFileCallOriginal(FILE_READ, file, args, count, keywordNames);
}

// The file (path, or a number) and the opener of FileIO(file, mode='r',
// closefd=True, opener=None), and whether it closes the number.
static void PythonFileArguments(PyObject *args, PyObject *keywords, PyObject **name, PyObject **opener, int *closes)
{
    const Py_ssize_t count = args ? PyTuple_GET_SIZE(args) : 0;
    *name = count > 0 ? PyTuple_GET_ITEM(args, 0) : keywords ? PyDict_GetItemString(keywords, "file") : nullptr;
    *opener = count > 3 ? PyTuple_GET_ITEM(args, 3) : keywords ? PyDict_GetItemString(keywords, "opener") : nullptr;
    PyObject *closefd = count > 2 ? PyTuple_GET_ITEM(args, 2) : keywords ? PyDict_GetItemString(keywords, "closefd") : nullptr;
    *closes = closefd ? PyObject_IsTrue(closefd) : 1;
    if (*closes < 0) PyErr_Clear();
}

// Whether a FileIO to be made opens a FIFO by its name, with no opener of
// its own: its open waits for the other end.
static bool PythonFileOpensFifo(PyObject *name, PyObject *opener)
{
    if (!name || (opener && opener != Py_None) || PyNumber_Check(name)) return false;
    PyObject *path = nullptr;
    if (!PyUnicode_FSConverter(name, &path)) {
        PyErr_Clear();
        return false;
    }
    struct stat status = {};
    int found = -1;
    Py_BEGIN_ALLOW_THREADS
    found = stat(PyBytes_AS_STRING(path), &status);
    Py_END_ALLOW_THREADS
    const bool fifo = found == 0 && S_ISFIFO(status.st_mode);
    Py_DECREF(path);
    return fifo;
}

// FileIO's open: off the main thread, a FIFO opened by its name opens
// through fifoOpener, whose wait for the other end a stop ends; it is the
// same system call.
static int PythonFileOpen(PyObject *file, PyObject *args, PyObject *keywords, PyObject *name, PyObject *opener)
{
    if (!fifoOpener || !PythonWaitsOffMain() || !PythonFileOpensFifo(name, opener))
        return fileOriginalInit(file, args, keywords);
    PyObject *openerArgs = nullptr, *openerKeywords = nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (count > 3) {
        openerArgs = PyTuple_New(count);
        for (Py_ssize_t i = 0; openerArgs && i < count; i++)
            PyTuple_SET_ITEM(openerArgs, i, Py_NewRef(i == 3 ? fifoOpener : PyTuple_GET_ITEM(args, i)));
    } else {
        openerArgs = Py_NewRef(args);
        openerKeywords = keywords ? PyDict_Copy(keywords) : PyDict_New();
        if (openerKeywords && PyDict_SetItemString(openerKeywords, "opener", fifoOpener) != 0) Py_CLEAR(openerKeywords);
        if (!openerKeywords) Py_CLEAR(openerArgs);
    }
    const int result = openerArgs ? fileOriginalInit(file, openerArgs, openerKeywords) : -1;
    Py_XDECREF(openerKeywords);
    Py_XDECREF(openerArgs);
    return result;
}

// Notes a FIFO the file opened by its name for reading only (fifoReaders).
static void PythonFileNoteFifoReader(PyObject *file)
{
    PyObject *number = PyObject_CallOneArg(fileFileno, file);
    const long descriptor = number ? PyLong_AsLong(number) : -1;
    Py_XDECREF(number);
    struct stat status = {};
    if (descriptor >= 0 && descriptor <= std::numeric_limits<int>::max() &&
        (fcntl(static_cast<int>(descriptor), F_GETFL) & O_ACCMODE) == O_RDONLY &&
        fstat(static_cast<int>(descriptor), &status) == 0 && S_ISFIFO(status.st_mode)) {
        PyObject *identity = Py_BuildValue("(KK)", static_cast<unsigned long long>(status.st_dev),
                                           static_cast<unsigned long long>(status.st_ino));
        if (identity) PyObject_SetItem(fifoReaders, file, identity);
        Py_XDECREF(identity);
    }
    PyErr_Clear();
}

// FileIO's init slot: the interpreter's, with the FIFO's open above; a
// number the file closes is the script's no longer
// (koscriptpythondescriptors.h).
static int FileInit(PyObject *file, PyObject *args, PyObject *keywords)
{
    PyObject *name = nullptr, *opener = nullptr;
    int closes = 1;
    PythonFileArguments(args, keywords, &name, &opener, &closes);
    // The arguments stay alive while the file opens.
    Py_XINCREF(name);
    Py_XINCREF(opener);
    const int result = PythonFileOpen(file, args, keywords, name, opener);
    if (result == 0 && name && PyLong_Check(name) && closes == 1) {
        const long descriptor = PyLong_AsLong(name);
        if (descriptor == -1 && PyErr_Occurred()) PyErr_Clear();
        else if (descriptor >= 0 && descriptor <= std::numeric_limits<int>::max())
            PythonDescriptorHandedOver(static_cast<int>(descriptor));
    } else if (result == 0 && name && !PyNumber_Check(name) && (!opener || opener == Py_None) && fifoReaders) {
        PythonFileNoteFifoReader(file);
    }
    Py_XDECREF(opener);
    Py_XDECREF(name);
    return result;
}

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

// How often an open that waits for the other end of a FIFO is interrupted
// to look for a stop.
enum { PYTHON_OPEN_RECHECK_MILLISECONDS = 50 };

// The opener of a FIFO (path, flags), off the main thread: the blocking
// open the interpreter's FileIO makes, the same system call, with the same
// end when the other end comes, made again after each interruption until
// then; a stop ends the wait. No open has a form that lets a signal in
// atomically, as ppoll does: a wake that comes just before the call would
// be missed, so a timer of the thread's own sends the wake signal every
// PYTHON_OPEN_RECHECK_MILLISECONDS while it waits.
static PyObject *PythonOpenFifo(PyObject *, PyObject *args)
{
    PyObject *name = nullptr;
    int flags = 0;
    if (!PyArg_ParseTuple(args, "Oi:_open_fifo", &name, &flags)) return nullptr;
    PyObject *path = nullptr;
    if (!PyUnicode_FSConverter(name, &path)) return nullptr;
    const int wakeNumber = wakeSignal.load();
    timer_t timer = {};
    bool timed = false;
    if (wakeNumber) {
        struct sigevent event = {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = wakeNumber;
        event.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
        timed = timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
        const long everyNs = PYTHON_OPEN_RECHECK_MILLISECONDS * 1000000L;
        const struct itimerspec every = {{0, everyNs}, {0, everyNs}};
        if (timed && timer_settime(timer, 0, &every, nullptr) != 0) {
            timer_delete(timer);
            timed = false;
        }
    }
    sigset_t during;
    pthread_sigmask(SIG_SETMASK, nullptr, &during);
    if (wakeNumber) sigdelset(&during, wakeNumber);
    int descriptor = -1, error = 0;
    bool stopped = false;
    for (;;) {
        int64 recheckNs = 0;
        if (PythonWaitEndsWithStop(&recheckNs)) {
            stopped = true;
            break;
        }
        Py_BEGIN_ALLOW_THREADS
        sigset_t before;
        pthread_sigmask(SIG_SETMASK, &during, &before);
        descriptor = open(PyBytes_AS_STRING(path), flags, 0666);
        error = errno;
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        Py_END_ALLOW_THREADS
        if (descriptor >= 0 || error != EINTR) break;
    }
    if (timed) timer_delete(timer);
    Py_DECREF(path);
    if (stopped) return nullptr;
    if (descriptor < 0) {
        errno = error;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
    }
    return PyLong_FromLong(descriptor);
}

static PyMethodDef openFifoDef = {"_open_fifo", PythonOpenFifo, METH_VARARGS,
                                  "Opens a FIFO as FileIO does; a stop of the script ends the wait for its other end."};

// The forms of FileIO's methods, under the names and words of the class's
// own (set with them).
static PyMethodDef fileMethods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FileRead)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"readinto", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FileReadinto)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"readall", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FileReadall)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
    {"write", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FileWrite)), METH_FASTCALL | METH_KEYWORDS,
     nullptr},
};

// Puts the class's own methods and init slot back (at Python's end, or
// after a failed guard).
static void PythonUnguardFiles()
{
    if (!fileBase) return;
    for (int i = 0; i < FILE_GUARDED; i++)
        if (fileOriginals[i] && PyDict_SetItemString(fileBase->tp_dict, fileGuardedNames[i], fileOriginals[i]) != 0)
            PyErr_Clear();
    // The interpreter's init is kept: a class a script made from FileIO
    // calls FileInit still.
    if (fileOriginalInit) fileBase->tp_init = fileOriginalInit;
    PyType_Modified(fileBase);
    for (PyObject *&original : fileOriginals) Py_CLEAR(original);
    Py_CLEAR(fileSeekable);
    Py_CLEAR(fileReadable);
    Py_CLEAR(fileWritable);
    Py_CLEAR(fileFileno);
    Py_CLEAR(fifoReaders);
    Py_CLEAR(fifoOpener);
    Py_CLEAR(fileBase);
}

// Puts the forms of FileIO's read, readinto, readall, write and __init__ in
// place of the class's own, in the class itself: false with the error set.
static bool PythonGuardFiles()
{
    int ends[2] = {-1, -1};
    struct stat status = {};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    const bool known = fstat(ends[0], &status) == 0;
    close(ends[0]);
    close(ends[1]);
    if (!known) {
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    pipeDevice = status.st_dev;
    PyObject *lowIo = PyImport_ImportModule("_io");
    PyObject *base = lowIo ? PyObject_GetAttrString(lowIo, "FileIO") : nullptr;
    Py_XDECREF(lowIo);
    if (!base || !PyType_Check(base) || !reinterpret_cast<PyTypeObject *>(base)->tp_dict) {
        if (base && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "_io.FileIO is no class");
        Py_XDECREF(base);
        return false;
    }
    fileBase = reinterpret_cast<PyTypeObject *>(base);
    PyObject *dictionary = fileBase->tp_dict;
    bool failed = false;
    for (int i = 0; i < FILE_GUARDED && !failed; i++) {
        PyObject *original = PyDict_GetItemString(dictionary, fileGuardedNames[i]);  // borrowed
        failed = !original || !(i == FILE_INIT ? Py_IS_TYPE(original, &PyWrapperDescr_Type)
                                               : Py_IS_TYPE(original, &PyMethodDescr_Type));
        if (!failed) fileOriginals[i] = Py_NewRef(original);
    }
    const char *const questions[4] = {"seekable", "readable", "writable", "fileno"};
    PyObject **answers[4] = {&fileSeekable, &fileReadable, &fileWritable, &fileFileno};
    for (int i = 0; i < 4 && !failed; i++) {
        *answers[i] = PyDict_GetItemString(dictionary, questions[i]);  // borrowed
        failed = !*answers[i];
        Py_XINCREF(*answers[i]);
    }
    PyObject *weakref = failed ? nullptr : PyImport_ImportModule("weakref");
    fifoReaders = weakref ? PyObject_CallMethod(weakref, "WeakKeyDictionary", nullptr) : nullptr;
    Py_XDECREF(weakref);
    fifoOpener = fifoReaders ? PyCFunction_NewEx(&openFifoDef, nullptr, nullptr) : nullptr;
    failed = !fifoOpener;
    PyObject *forms[FILE_GUARDED] = {};
    for (int i = 0; i < FILE_GUARDED && !failed; i++) {
        if (i == FILE_INIT) {
            forms[i] = PyDescr_NewWrapper(fileBase, reinterpret_cast<PyWrapperDescrObject *>(fileOriginals[i])->d_base,
                                          reinterpret_cast<void *>(FileInit));
        } else {
            fileMethods[i].ml_doc = reinterpret_cast<PyMethodDescrObject *>(fileOriginals[i])->d_method->ml_doc;
            forms[i] = PyDescr_NewMethod(fileBase, &fileMethods[i]);
        }
        failed = !forms[i];
    }
    if (!failed) {
        if (fileBase->tp_init != FileInit) fileOriginalInit = fileBase->tp_init;
        for (int i = 0; i < FILE_GUARDED && !failed; i++)
            failed = PyDict_SetItemString(dictionary, fileGuardedNames[i], forms[i]) != 0;
        fileBase->tp_init = FileInit;
        PyType_Modified(fileBase);
    }
    for (PyObject *form : forms) Py_XDECREF(form);
    if (failed) {
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PythonUnguardFiles();
        PyErr_Restore(type, value, traceback);
    }
    return !failed;
}

// The waits of select's poll and epoll objects and of blocking sockets: off
// the interpreter's main thread, waits until a descriptor of a
// {descriptor: events} dictionary is ready, or timeout (None or below 0: no
// bound) times scale seconds passed, in a wait a stop ends. True: it waited,
// and the caller's own call is only to look; false: the caller's call waits
// (on the main thread, whose waits signals end, or for what it refuses).
static PyObject *PythonWaitDescriptors(PyObject *, PyObject *const *args, Py_ssize_t count)
{
    if (count != 3 || !PyDict_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "_wait_ready(descriptors, timeout, scale)");
        return nullptr;
    }
    if (!PythonWaitsOffMain()) Py_RETURN_FALSE;
    int64 deadlineNs = -1;
    if (args[1] != Py_None) {
        const double seconds = PyFloat_AsDouble(args[1]) * PyFloat_AsDouble(args[2]);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            Py_RETURN_FALSE;
        }
        if (seconds == 0.0 || std::isnan(seconds) || seconds * 1e9 >= PYTHON_SLEEP_TOO_LONG_NS) Py_RETURN_FALSE;
        if (seconds > 0.0) deadlineNs = ScriptEngineMonotonicNs() + static_cast<int64>(seconds * 1e9);
    }
    std::vector<struct pollfd> descriptors;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t position = 0;
    try {
        while (PyDict_Next(args[0], &position, &key, &value)) {
            const long descriptor = PyLong_AsLong(key);
            const long events = PyLong_AsLong(value);
            if (PyErr_Occurred() || descriptor < 0 || descriptor > std::numeric_limits<int>::max()) {
                PyErr_Clear();
                Py_RETURN_FALSE;
            }
            descriptors.push_back({static_cast<int>(descriptor), static_cast<short>(events), 0});
        }
    } catch (const std::bad_alloc &) {
        return PyErr_NoMemory();
    }
    if (PythonWaitReady(descriptors.data(), descriptors.size(), deadlineNs) < 0) return nullptr;
    Py_RETURN_TRUE;
}

static PyMethodDef waitDescriptorsDef = {
    "_wait_ready", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(PythonWaitDescriptors)), METH_FASTCALL,
    "Waits for descriptors; a stop of the script ends the wait."};

// Whether the calling thread's waits are the engine's to end (see
// PythonWaitsOffMain).
static PyObject *PythonWaitsStoppable(PyObject *, PyObject *)
{
    return PyBool_FromLong(PythonWaitsOffMain());
}

// Between the parts of a wait that cannot be woken (see waitFormsSource):
// raises the stop if the wait ends with it, else gives None.
static PyObject *PythonWaitStopped(PyObject *, PyObject *)
{
    int64 recheckNs = 0;
    if (PythonWaitEndsWithStop(&recheckNs)) return nullptr;
    Py_RETURN_NONE;
}

static PyMethodDef waitsStoppableDef = {"_waits_stoppable", PythonWaitsStoppable, METH_NOARGS,
                                        "Whether a stop of the script ends the calling thread's waits."};
static PyMethodDef waitStoppedDef = {"_wait_stopped", PythonWaitStopped, METH_NOARGS,
                                     "Raises the stop of the script if the calling thread's wait ends with it."};

// Poll and epoll objects, the selectors built on them and blocking sockets
// wait first in PythonWaitDescriptors; RLock is the one "threading" builds
// on its (the engine's) lock. File objects wait in the forms of FileIO's
// methods (PythonGuardFiles).
//
// multiprocessing's locks, semaphores, conditions and events (and the locks
// of its queues) wait in a semaphore the copies share, whose wait no signal
// ends off the main thread: there they wait in parts of at most
// PART_SECONDS, and between two parts a stop ends the wait. A pool's end
// (Pool._terminate_pool, which its finalizer, terminate and its "with" run)
// first takes its task queue's lock, which a worker holds while it waits for
// a task; a worker the stop killed there never gives it back. It is waited
// for while a worker of the pool lives, for LOCK_SECONDS at most; then the
// tasks' pipe, which no worker reads any more, is emptied without it, and
// the end goes on (the workers are ended right after).
static const char waitFormsSource[] = R"py(
PART_SECONDS = 0.05
LOCK_SECONDS = 2.0

def guard(select, selectors, socket, threading, wait, os, sys, time, _multiprocessing, stoppable, stopped):
    original_poll = select.poll
    original_epoll = select.epoll

    def number(fd):
        return fd if isinstance(fd, int) else fd.fileno()

    class poll:
        """A poll object whose wait a stop of the script ends."""
        __slots__ = ('_poll', '_events')

        def __init__(self):
            self._poll = original_poll()
            self._events = {}

        def register(self, fd, eventmask=select.POLLIN | select.POLLPRI | select.POLLOUT):
            self._poll.register(fd, eventmask)
            self._events[number(fd)] = eventmask

        def modify(self, fd, eventmask):
            self._poll.modify(fd, eventmask)
            self._events[number(fd)] = eventmask

        def unregister(self, fd):
            self._poll.unregister(fd)
            self._events.pop(number(fd), None)

        def poll(self, timeout=None):
            if wait(self._events, timeout, 0.001):
                timeout = 0
            return self._poll.poll(timeout)

    class epoll:
        """An epoll object whose wait a stop of the script ends."""
        __slots__ = ('_epoll', '__weakref__')
        fromfd = staticmethod(original_epoll.fromfd)

        def __init__(self, sizehint=-1, flags=0):
            self._epoll = original_epoll(sizehint, flags)

        def __getattr__(self, name):
            return getattr(self._epoll, name)

        def __enter__(self):
            self._epoll.__enter__()
            return self

        def __exit__(self, *exception):
            return self._epoll.__exit__(*exception)

        def poll(self, timeout=None, maxevents=-1):
            if wait({self._epoll.fileno(): select.POLLIN}, timeout, 1.0):
                timeout = 0
            return self._epoll.poll(timeout, maxevents)

    select.poll = poll
    select.epoll = epoll
    selectors.PollSelector._selector_cls = poll
    selectors.EpollSelector._selector_cls = epoll

    def guarded(name):
        original = getattr(socket.socket, name)

        def method(self, *args, **kwargs):
            if self.gettimeout() is None and self.fileno() >= 0:
                wait({self.fileno(): select.POLLIN}, None, 1.0)
            return original(self, *args, **kwargs)

        method.__name__ = method.__qualname__ = name
        method.__doc__ = original.__doc__
        setattr(socket.socket, name, method)

    for name in ('recv', 'recv_into', 'recvfrom', 'recvfrom_into', 'recvmsg', 'recvmsg_into', '_accept'):
        guarded(name)
    threading._CRLock = None

    original_semlock = _multiprocessing.SemLock
    original_acquire = original_semlock.acquire
    monotonic = time.monotonic

    def pool_ends_without_dead_holders():
        pool_module = sys.modules.get('multiprocessing.pool')
        Pool = getattr(pool_module, 'Pool', None)
        if Pool is None or getattr(Pool, '_ends_without_dead_holders', False):
            return
        ending = threading.local()
        original_terminate = Pool._terminate_pool.__func__

        def _terminate_pool(cls, taskqueue, inqueue, outqueue, pool, *rest):
            ending.workers = pool
            try:
                return original_terminate(cls, taskqueue, inqueue, outqueue, pool, *rest)
            finally:
                ending.workers = None

        def _help_stuff_finish(inqueue, task_handler, size):
            workers = getattr(ending, 'workers', None)
            lock = inqueue._rlock
            give_up = monotonic() + LOCK_SECONDS
            while not lock.acquire(timeout=PART_SECONDS):
                if (workers is not None and all(worker.exitcode is not None for worker in workers)) or \
                        monotonic() >= give_up:
                    break
            else:
                while task_handler.is_alive() and inqueue._reader.poll():
                    inqueue._reader.recv()
                    time.sleep(0)
                return
            # What the task handler still writes goes: no worker reads it.
            emptied = os.open('/proc/self/fd/%d' % inqueue._reader.fileno(),
                              os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            try:
                while task_handler.is_alive():
                    try:
                        if not os.read(emptied, 65536):
                            break
                    except BlockingIOError:
                        break
            finally:
                os.close(emptied)

        _terminate_pool.__qualname__ = original_terminate.__qualname__
        _terminate_pool.__doc__ = original_terminate.__doc__
        _terminate_pool.__wrapped__ = original_terminate
        Pool._terminate_pool = classmethod(_terminate_pool)
        Pool._help_stuff_finish = staticmethod(_help_stuff_finish)
        Pool._ends_without_dead_holders = True

    class SemLock(original_semlock):
        """multiprocessing's semaphore, whose wait a stop of the script ends."""
        __slots__ = ()

        def __new__(cls, *args, **kwargs):
            # A pool makes its locks once its module is there.
            pool_ends_without_dead_holders()
            return original_semlock.__new__(cls, *args, **kwargs)

        def acquire(self, block=True, timeout=None):
            if not block or not stoppable() or not isinstance(timeout, (int, float, type(None))):
                return original_acquire(self, block, timeout)
            if original_acquire(self, False):
                return True
            deadline = None if timeout is None else monotonic() + max(timeout, 0)
            while True:
                part = PART_SECONDS if deadline is None else min(PART_SECONDS, deadline - monotonic())
                if part <= 0:
                    return False
                if original_acquire(self, True, part):
                    return True
                stopped()

        def __enter__(self):
            return self.acquire()

    SemLock.__module__ = original_semlock.__module__
    _multiprocessing.SemLock = SemLock

)py";

static PyMethodDef guardedReadDef = {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(PythonGuardedRead)),
                                     METH_FASTCALL, "Reads from a descriptor; a stop of the script ends the wait."};
static PyMethodDef guardedSelectDef = {"select",
                                       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(PythonGuardedSelect)),
                                       METH_FASTCALL, "Waits for descriptors; a stop of the script ends the wait."};

// Puts the engine's lock in place of the locks "threading" makes, its
// SimpleQueue in place of the interpreter's, the guarded os.read and
// select.select in place of the interpreter's, the forms of
// waitFormsSource, and the forms of FileIO's methods.
RC PythonGuardWaits()
{
    PyObject *threading = PyImport_ImportModule("threading");
    PyObject *queue = threading ? PyImport_ImportModule("queue") : nullptr;
    PyObject *os = queue ? PyImport_ImportModule("os") : nullptr;
    PyObject *select = os ? PyImport_ImportModule("select") : nullptr;
    lockType = select ? reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&lockSpec)) : nullptr;
    PyObject *simpleQueue = lockType ? PyType_FromSpec(&simpleQueueSpec) : nullptr;
    queueEmpty = simpleQueue ? PyObject_GetAttrString(queue, "Empty") : nullptr;
    bool failed = !queueEmpty || PyObject_SetAttrString(queue, "SimpleQueue", simpleQueue) != 0;
    Py_XDECREF(simpleQueue);
    Py_XDECREF(queue);
    for (const char *name : {"Lock", "_allocate_lock"})
        failed = failed || PyObject_SetAttrString(threading, name, reinterpret_cast<PyObject *>(lockType)) != 0;
    readOriginal = failed ? nullptr : PyObject_GetAttrString(os, "read");
    selectOriginal = readOriginal ? PyObject_GetAttrString(select, "select") : nullptr;
    PyObject *read = selectOriginal ? PyCFunction_NewEx(&guardedReadDef, nullptr, nullptr) : nullptr;
    PyObject *waitSelect = read ? PyCFunction_NewEx(&guardedSelectDef, nullptr, nullptr) : nullptr;
    failed = !waitSelect || PyObject_SetAttrString(os, "read", read) != 0 ||
             PyObject_SetAttrString(select, "select", waitSelect) != 0;
    Py_XDECREF(waitSelect);
    Py_XDECREF(read);
    PyObject *selectors = failed ? nullptr : PyImport_ImportModule("selectors");
    PyObject *socket = selectors ? PyImport_ImportModule("socket") : nullptr;
    PyObject *wait = socket ? PyCFunction_NewEx(&waitDescriptorsDef, nullptr, nullptr) : nullptr;
    PyObject *sys = wait ? PyImport_ImportModule("sys") : nullptr;
    PyObject *time = sys ? PyImport_ImportModule("time") : nullptr;
    PyObject *multiprocessing = time ? PyImport_ImportModule("_multiprocessing") : nullptr;
    PyObject *stoppable = multiprocessing ? PyCFunction_NewEx(&waitsStoppableDef, nullptr, nullptr) : nullptr;
    PyObject *stopped = stoppable ? PyCFunction_NewEx(&waitStoppedDef, nullptr, nullptr) : nullptr;
    PyObject *globals = stopped ? PyDict_New() : nullptr;
    PyObject *defined = globals && PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) == 0
                            ? PyRun_String(waitFormsSource, Py_file_input, globals, globals)
                            : nullptr;
    PyObject *guard = defined ? PyDict_GetItemString(globals, "guard") : nullptr;
    PyObject *guarded = guard ? PyObject_CallFunctionObjArgs(guard, select, selectors, socket, threading, wait, os, sys,
                                                             time, multiprocessing, stoppable, stopped, nullptr)
                              : nullptr;
    failed = !guarded || !PythonGuardFiles();
    Py_XDECREF(stopped);
    Py_XDECREF(stoppable);
    Py_XDECREF(multiprocessing);
    Py_XDECREF(time);
    Py_XDECREF(sys);
    Py_XDECREF(guarded);
    Py_XDECREF(defined);
    Py_XDECREF(globals);
    Py_XDECREF(wait);
    Py_XDECREF(socket);
    Py_XDECREF(selectors);
    Py_XDECREF(select);
    Py_XDECREF(os);
    Py_XDECREF(threading);
    if (failed) {
        PyErr_Clear();
        REPORT_RC(RC_SET_PYTHON_VARIABLE);
        return RC_SET_PYTHON_VARIABLE;
    }
    return RC_SUCCESS;
}

int PythonWakeSignalNumber()
{
    return wakeSignal.load();
}

void PythonWaitsClear()
{
    Py_CLEAR(sleepOriginal);
    Py_CLEAR(readOriginal);
    Py_CLEAR(selectOriginal);
    Py_CLEAR(queueEmpty);
    Py_CLEAR(lockType);
    PythonUnguardFiles();
    PythonForgetLockWaits();
}
