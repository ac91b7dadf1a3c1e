// The waits of Python scripts that a stop ends: the wake signal, time.sleep,
// the engine's lock in place of _thread's (and with it the waits of
// "threading", "queue" and concurrent.futures), its SimpleQueue, os.read,
// select, poll, epoll and the blocking sockets' waits, and the reads, writes
// and FIFO opens of FileIO, the raw file of the file objects open makes.
// Shared by the Python part of the koscript module (koscriptpython.cpp) and
// this one (koscriptpythonwaits.cpp); nothing else includes this. Everything here is
// called under the interpreter lock unless said otherwise.
#ifndef OSTRAVEL_KOSCRIPTPYTHONWAITS_H
#define OSTRAVEL_KOSCRIPTPYTHONWAITS_H

#include "koscriptint.h"

// The waits' part.

// The real-time signal that wakes a waiting thread (0: none; any thread).
int PythonWakeSignalNumber();
// Puts the wake's handler on a free real-time signal, before the interpreter starts.
void PythonInstallWakeSignal();
// No wake is sent from here on; the signal keeps a handler that does nothing.
void PythonRemoveWakeSignal();
// Puts the do-nothing handler back on the kept signal (after Python's end).
void PythonPutWakeBack();
// Before Python's end, on the thread that started it: the end leaves the
// wake signal's handler to the process.
void PythonKeepWakeSignalPastTheEnd();
// Wakes another thread than the interpreter's main thread, in which a stop
// has just been raised, from a wait in a system call.
void PythonWakeThread(unsigned long thread);
// On the main thread: the interpreter's handler of the wake signal runs the
// periodic call (a requested stop) in a wait in a system call.
void PythonHandleWakeInSignalChecks();
// Put the stoppable forms in place of time.sleep, of the locks and
// SimpleQueue, of the waits on descriptors and of FileIO's reads, writes
// and open (RC_SET_PYTHON_VARIABLE).
RC PythonGuardSleep();
RC PythonGuardWaits();
// Ends a thread's waits for engine locks, in which a stop has just been
// raised or asked for: they look at the stop.
void PythonWakeLockWaits(struct _ts *state);
// Forgets every wait for an engine lock (in a forked copy, at Python's end).
void PythonForgetLockWaits();
// At Python's end: drops what the guards kept of the interpreter's.
void PythonWaitsClear();

// The engine's part the waits read (koscriptpython.cpp).

// The thread that started the interpreter.
unsigned long PythonMainThreadIdent();
// korvanith.ScriptStopped, or null while there is no interpreter.
struct _object *PythonStopException();
// The thread inside os.fork, 0 when none.
unsigned long PythonForkingThread();
// Whether the calling thread is a script's thread whose threads are all asked to stop.
bool PythonScriptThreadsStopping();
// Whether a stop asked of the calling thread's run comes now.
bool PythonThreadStopping();
// Whether the frame a thread runs now is one a stop waits in.
bool PythonStopWaitsInFrame(struct _frame *frame, bool scriptThread);
// Whether the frame is in a cleanup that a stop spares for a while.
bool PythonStopSparesHandler(struct _frame *frame);
// Takes back a stop raised in the calling thread and not yet delivered.
void PythonDropPendingStop();

#endif
