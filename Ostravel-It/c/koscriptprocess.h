// What a Python script leaves behind in the process, put back.
//
// Scripts run in the program's own process: a script can block signals on
// the thread that runs scripts, take a signal's handler, arm a timer, set a
// trace function or a hook, lower a resource limit, change the working
// directory or the standard streams, and the next script, or the program,
// would live with it. A state (HSCRIPTPROCESSSTATE) is what a run may change
// there, taken before an engine's first run; restoring it puts back whatever
// differs and says what that was. What could not be put back, or would end
// the program at once, scripts may not do: the guards (ScriptProcessGuard)
// replace the interpreter's functions that would do it with ones that fail
// with an error.
//
// Part of the koscript module. Everything here runs under the interpreter
// lock of the program's own interpreter (SCRIPT_ENGINE_MODULE_MODE_OWN).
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
    SCRIPT_PROCESS_STREAMS = 0x200,        // descriptors 0-2, sys.stdin, sys.stdout, sys.stderr
} SCRIPT_PROCESS_PART;

// A trace function as a thread state holds it.
typedef int (*SCRIPT_TRACE_FUNCTION)(struct _object *, struct _frame *, int, struct _object *);

// Puts the guards in place of the interpreter's functions, on the thread
// that started the interpreter: a signal that would end or stop the program
// sent to its own process, group or threads (os.kill, os.killpg,
// signal.raise_signal, signal.pthread_kill, signal.pidfd_send_signal),
// os.abort, a lowered hard resource limit, a timer or CPU or file-size limit
// whose signal would end the program, a lowered soft limit of descriptors or
// memory (the program runs under it too), a switch interval that keeps the
// windows waiting, and a handler for a signal the program handles itself
// fail with a RuntimeError. wakeSignal (0: none) is the signal that wakes a
// waiting script for its stop: no script takes it or keeps it blocked.
RC ScriptProcessGuard(int wakeSignal);
// Drops what the guards keep, before the interpreter ends.
RC ScriptProcessUnguard();
// Whether a restore is dropping the signals that came for the handlers it
// put back: Python reports each of them as an unraisable error, which is none.
bool ScriptProcessDroppingSignals();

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

#endif
