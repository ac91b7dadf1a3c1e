// Worker threads that were asked to stop and have not: the GUI thread never
// waits for them. A window hands such a thread over and goes on (or goes);
// the thread object is deleted on the GUI thread once its thread has exited,
// and quitting waits for the handed-over threads only a bounded time (see
// WaitForLeftBehind).
//
// The worker must deliver nothing to its former owner after the hand-over:
// signals to a deleted receiver are dropped by Qt, but engine objects the
// worker still uses must be its own references, and anything it reports must
// be checked against a request number or a closed gate by the receiver.
#ifndef HELPERS_LEFTBEHIND_H
#define HELPERS_LEFTBEHIND_H

class QThread;

// Takes over thread (GUI thread only, the thread object's own thread): it
// loses its parent, so that deleting its former owner does not destroy it
// while it runs. It is deleted on the GUI thread once its thread has exited,
// not at finished: Qt still uses the object on the thread after that signal.
// A thread that has ended already, or never started, is deleted at the next
// turn of the event loop.
void LeaveBehind(QThread *thread);

// How many left-behind threads have not exited yet.
int LeftBehindRunning();

// Waits at most milliseconds for every left-behind thread to end; true when
// none runs any more. Called at quit: when it returns false the caller must
// neither destroy those threads nor tear down what they may still use (the
// script interpreters), and ends the process without doing so.
bool WaitForLeftBehind(int milliseconds);

#endif
