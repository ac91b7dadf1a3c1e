// What a script leaves behind in the process, put back.
//
// Scripts run in the program's own process: a script can block signals on
// the thread that runs scripts, take a signal's handler, arm a timer, set a
// trace function or a hook, lower a resource limit, change the working
// directory, the standard streams or the modules and paths the import finds,
// and the next script, or the program, would live with it. A state (HSCRIPTPROCESSSTATE) is what a run may change
// there, taken before an engine's first run; restoring it puts back whatever
// differs and says what that was. What could not be put back, or would end
// the program at once, scripts may not do: the guards (ScriptProcessGuard)
// replace the interpreter's functions that would do it with ones that fail
// with an error.
//
// Left to scripts: what only ctypes reaches, which reaches everything
// (POSIX timers, memory locks, capabilities, seccomp, namespaces, I/O
// priority); the alternate signal stack, which harms nothing; descriptors
// above 2, whose owner cannot be told (other threads open and close theirs
// meanwhile); the terminal's foreground group, the terminal's own;
// functions registered to run at a fork, which libraries register at their
// import, which cannot be taken back and which run only at a fork of the
// interpreter; functions registered through the C API's Py_AtExit, which
// cannot be taken back; the modules scripts import, which Python keeps once imported;
// and what scripts put in modules (any module's attributes but the builtins
// module's and warnings' own), the interpreter's shared namespace.
//
// Part of the koscript module. Everything here runs under the interpreter
// lock of the program's own interpreter (SCRIPT_ENGINE_MODULE_MODE_OWN),
// except the plain runs' functions (Lua's runs), which take none. One lock
// of this module serialises every read and restore of the process-wide
// parts (the standard streams, the working directory, the umask, the
// environment and time zone, the locale), whoever makes them.
#ifndef OSTRAVEL_KOSCRIPTPROCESS_H
#define OSTRAVEL_KOSCRIPTPROCESS_H

#include "koscriptint.h"

typedef struct _SCRIPT_PROCESS_STATE *HSCRIPTPROCESSSTATE;

// The parts of a state, as bits of what a restore put back.
typedef enum _SCRIPT_PROCESS_PART {
    SCRIPT_PROCESS_SIGNAL_MASK = 0x1,      // of the thread that took the state
    SCRIPT_PROCESS_SIGNAL_HANDLERS = 0x2,  // every signal's disposition and Python handler
    SCRIPT_PROCESS_WAKEUP_FD = 0x4,        // signal.set_wakeup_fd
    SCRIPT_PROCESS_TIMERS = 0x8,           // the three interval timers
    SCRIPT_PROCESS_SWITCH_INTERVAL = 0x10,
    SCRIPT_PROCESS_HOOKS = 0x20,           // sys.excepthook, sys.unraisablehook, threading.excepthook
    SCRIPT_PROCESS_TRACE = 0x40,           // trace and profile functions: the thread's and new threads'
    SCRIPT_PROCESS_LIMITS = 0x80,          // resource limits
    SCRIPT_PROCESS_DIRECTORY = 0x100,      // the working directory
    SCRIPT_PROCESS_STREAMS = 0x200,        // descriptors 0-2, the C library's buffering of stdin, stdout and
                                           // stderr, sys.stdin, sys.stdout, sys.stderr and sys.__stdin__,
                                           // sys.__stdout__, sys.__stderr__
    SCRIPT_PROCESS_UMASK = 0x400,          // the file mode creation mask
    SCRIPT_PROCESS_ENVIRONMENT = 0x800,    // the C library's environment, os.environ, the time zone
    SCRIPT_PROCESS_LOCALE = 0x1000,        // setlocale's, every category
    SCRIPT_PROCESS_SCHEDULING = 0x2000,    // the thread's nice value, policy and priority, CPU affinity
    SCRIPT_PROCESS_THREAD_SETTINGS = 0x4000,  // prctl's: name, parent-death signal, dumpable, child
                                              // subreaper, timer slack, no_new_privs; the personality
    SCRIPT_PROCESS_INTERPRETER = 0x8000,   // recursion limit, int digits, gc, dlopen flags, thread stack
                                           // size, atexit's functions, tracemalloc's tracing; the thread's
                                           // async generator hooks, coroutine depth
    SCRIPT_PROCESS_FAULTHANDLER = 0x10000, // enabled, its timed traceback, the signals it took
    SCRIPT_PROCESS_BUILTINS = 0x20000,     // the names of the builtins module, which every script looks in
    SCRIPT_PROCESS_IMPORT = 0x40000,       // the import machinery: sys.modules (the modules it held; a name
                                           // set to None, which refuses its import), sys.meta_path,
                                           // sys.path_hooks, sys.path, sys.path_importer_cache (its finders)
    SCRIPT_PROCESS_WARNINGS = 0x80000,     // warnings.filters, defaultaction, onceregistry, showwarning and
                                           // _showwarnmsg_impl (what warnings.catch_warnings replaces)
} SCRIPT_PROCESS_PART;

// The SCRIPT_PROCESS_PART bits of every part a state holds.
RC ScriptProcessParts(uint32 *parts);
// The name of the index-th function the guards take the place of, as their
// errors name it ("os.kill"); RC_OUT_OF_RANGE past the last.
RC ScriptProcessGuardedCall(int index, const char **name);

// A trace function as a thread state holds it.
typedef int (*SCRIPT_TRACE_FUNCTION)(struct _object *, struct _frame *, int, struct _object *);

// Puts the guards in place of the interpreter's functions, on the thread
// that started the interpreter: a signal that would end or stop the program
// sent to its own process, group or threads (os.kill, os.killpg,
// signal.raise_signal, signal.pthread_kill, signal.pidfd_send_signal),
// os.abort, os.execv and os.execve, a
// lowered hard resource limit, a timer or CPU or file-size limit whose
// signal would end the program, a lowered soft
// limit of descriptors or memory (the program runs under it too), a switch
// interval that keeps the windows waiting, a handler (signal.signal,
// faulthandler.register) for a signal the program handles itself, a timed
// traceback that exits, a raised nice value or the idle policy of the
// program's threads, a new session or process group, the user and groups,
// the root directory, and an audit hook (none can be removed) fail with a
// RuntimeError. A copy of the program that a script forked may go on to
// another program, session or process group. wakeSignal (0: none) is the signal that wakes a
// waiting script for its stop: no script takes it or keeps it blocked.
RC ScriptProcessGuard(int wakeSignal);
// Drops what the guards keep, before the interpreter ends.
RC ScriptProcessUnguard();
// Whether a restore is dropping the signals that came for the handlers it
// put back: Python reports each of them as an unraisable error, which is none.
bool ScriptProcessDroppingSignals();
// Whether the signal's Python handler was a script's that a restore took
// away, and no script has set one since: a delivery that was under way as
// the handler went marks the signal for Python only afterwards, and Python
// then names it as ignored "due to race condition", which is no error.
bool ScriptProcessSignalLeftByItsHandler(int signalNumber);

// Takes the state of the process and of the calling thread. The thread's
// trace function is read from traceFunction/traceObject when they are given
// (a stop's trace keeps the script's trace there until it ends), else from
// the thread itself. The caller destroys the state.
RC ScriptProcessStateCreate(HSCRIPTPROCESSSTATE *out, SCRIPT_TRACE_FUNCTION *traceFunction,
                            struct _object **traceObject);
// Puts back what differs from the state, the calling thread's parts only on
// the thread that took it (traceFunction/traceObject as at the creation;
// traceObject holds one reference). Logs to the engine's log (engine may be
// null) what was put back and, as an error, what could not be. *restored
// (may be null) gets the SCRIPT_PROCESS_PART bits of what was put back.
RC ScriptProcessStateRestore(HSCRIPTPROCESSSTATE state, HSCRIPTENGINE engine, SCRIPT_TRACE_FUNCTION *traceFunction,
                             struct _object **traceObject, uint32 *restored);
RC ScriptProcessStateDestroy(HSCRIPTPROCESSSTATE state);

// Plain runs (Lua's, in the program's own environment) reach, through
// their os and io libraries and the files they open, the parts that need no
// interpreter: the locale, the standard streams (their descriptors and the
// C library's buffering), the working directory, the umask, the C
// library's environment and time zone, and the thread's prctl settings
// (its name among them). What they are put back to is the program's, not a
// run's nor an engine's: the process-wide parts as the program's first
// plain run found them, a thread's settings as its first plain run found
// them. Any thread, without the interpreter lock.
//
// An outermost run begins: the first one takes the program's state, a
// thread's first one the thread's settings.
RC ScriptProcessPlainRunBegin();
// An outermost run begun with ScriptProcessPlainRunBegin ends. With putBack
// (a stopped run, an engine's release) what differs is put back, and
// logged to the engine's log as ScriptProcessStateRestore does; the
// process-wide parts only once no plain run is in progress in the program,
// the thread's settings once none is on the thread: the last run to end
// then puts them back. *restored (may be null) gets the bits of what was
// put back.
RC ScriptProcessPlainRunEnd(HSCRIPTENGINE engine, bool putBack, uint32 *restored);

// A descriptor of the program's own made on any thread while a script may
// run: make (given context) returns a new descriptor, or -1 with errno set.
// A script may close any of 0-2, and the next descriptor made anywhere in
// the process takes the lowest free number; a restore that found one of
// the program's own files there would put the stream back over it, and
// the program would then close the stream. So the descriptor is made while
// no read or restore of 0-2 looks, and moved above 2 before they look
// again. Returns the descriptor (close-on-exec), or -1 with errno set.
int ScriptProcessOwnDescriptor(int (*make)(const void *context), const void *context);
// open(path, flags | O_CLOEXEC) as ScriptProcessOwnDescriptor makes it.
int ScriptProcessOpenOwn(const char *path, int flags);

#endif
