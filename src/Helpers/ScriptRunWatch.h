// Scripts started from a window run on the GUI thread (they edit byte arrays
// and grammars whose change callbacks drive the windows, their undo stacks
// and hex views), and the user can stop every one of them.
//
// ScriptRunWatch::run wraps a script runner from its creation (the script's
// main code and "init") through its entry call to its release ("terminate")
// and the engine's release of the script's objects (threads the script left
// running are waited for there, its __del__ methods and finalizers run).
// It gives the engine a periodic callback; once the script has run for
// about a second the callback shows the application-modal "Script running"
// window with the script's name and a Stop button (Escape or closing it is
// Stop too) and from then on lets the event loop run for a moment at every
// call, so that the windows repaint and Stop can be clicked. Stop asks the
// engine to stop, and asks again at every later callback of the run; the
// stopped run fails as after an error (the engine logs "<Lua|Python> script
// stopped", and the runner still calls "terminate", which is stopped too
// when it does not end). A script blocked in a native call (time.sleep, a
// blocking read) is not called back until the call returns: the stop window
// shows, and the stop takes effect, only then.
//
// While a window script runs, nothing that arrives through the event loop
// may free or change what the script holds: the receivers of such arrivals
// (mapping results, grammar change announcements, files handed over by a
// second start, the program's own window closes) hand their work to
// deferWhileRunning, which keeps it until the window script has ended. A close the window manager asks for does not arrive at all: Qt
// ignores it for the windows the stop window blocks, which stay open with
// their edits and are closed again by the user after the script. See
// ScriptRunWatch.cpp for what is left to run meanwhile and why that is safe.
#ifndef HELPERS_SCRIPTRUNWATCH_H
#define HELPERS_SCRIPTRUNWATCH_H

#include <functional>

#include <QPointer>
#include <QString>

#include "koscript.h"
#include "scriptrunner.h"

class QDialog;
class QWidget;

class ScriptRunWatch
{
public:
    // Creates a runner for the script with an engine of the script's
    // language (logSource and factory as ScriptRunnerCreate takes them),
    // calls entry with it when entry is set (a generic script is only its
    // main code), and releases the runner; all of it watched. window (may be
    // null) is where the stop window shows. The first failure is returned;
    // RC_CANCELED when the user stopped the script, or when it was not
    // admitted (see admit).
    static RC run(QWidget *window, HSCRIPT script, HLOGSRC logSource, HSTRINGFACTORY factory,
                  const std::function<RC(HSCRIPTRUNNER)> &entry);

    // The life of a window script, one at a time: it waits for Python
    // (held by a mapping's script), runs (its main code, its entry call and
    // "terminate"), ends (the engine's release: the threads it started are
    // waited for, its objects freed), and has ended once run returns. The
    // stop window and Escape answer in each of the first three phases.
    enum class Phase { Ended, Waiting, Running, Ending };
    // The phase of the window script in progress; Ended while none is.
    static Phase phase();
    // Whether a script started from a window is in progress (any phase but Ended).
    static bool running();

    // The door every window script passes, run included: true when no
    // window script is in progress. Otherwise the user is told (through the
    // Asker, parent window) that the script was not started because the
    // other one is still running or ending, and false is given. A script
    // asked for while another is in progress can only come through the
    // event loop the other's stop window lets run. Nested there, inside the
    // other's periodic callback, it would hold the other until it ended; a
    // nested Python script gets no periodic callback of its own (Python
    // calls back the outermost watched run only), so it could show no stop
    // window, not be stopped, and, if it did not end, never let the event
    // loop run again. Callers that prepare state for their script (a
    // results script's carry-back, a grammar window's pending edits) ask
    // here first.
    static bool admit(QWidget *window, HSCRIPT script);

    // While a window script runs: keeps work (GUI thread) and gives true;
    // the kept work runs in order at the first turn of the event loop after
    // the window script has ended, except the work of a context
    // (may be null) that has been deleted by then. Work kept under the
    // context and key of earlier work replaces it in its place, so a script
    // that causes the same arrival again and again keeps one; past
    // deferredLimit kept items, new work is dropped with a trace line. With
    // no window script running: gives false, and the caller does the work
    // itself now.
    static bool deferWhileRunning(QObject *context, const QString &key, std::function<void()> work);
    enum { deferredLimit = 1024 };

    // How long a script runs before the stop window shows; tests make it short.
    static int &showDelayMilliseconds();
    // The stop window of the window script in progress, or null while none shows.
    static QDialog *stopWindow();

private:
    explicit ScriptRunWatch(QWidget *window, HSCRIPT script);
    ~ScriptRunWatch();
    static void periodic(HSCRIPTENGINE engine, void *user);
    void showStopWindow();
    void askStop();
    static void runDeferred();

    QPointer<QWidget> window;
    HSCRIPT script;
    Phase runPhase = Phase::Waiting;
    HSCRIPTENGINE engine = nullptr;
    qint64 startMs = 0;
    bool stopAsked = false;
    QDialog *dialog = nullptr;
};

#endif
