// What may run while a window script is stopped in its periodic callback:
// the event loop runs there for at most pumpMilliseconds at a time, with the
// application-modal stop window shown. User input reaches only the stop
// window (Qt blocks the other windows and ignores the window manager's close
// requests of blocked windows). Timers and queued signals are delivered:
// - kept until the script ends (deferWhileRunning), because they free or
//   change what a window script may hold: a file window's mapping results
//   (they release the results and grammar copy a results script walks), the
//   controller's handling of grammar change announcements (it maps files
//   again and drops their results), a file window's handling of the
//   changes a results script makes to its grammar (it maps again, once for
//   all of them), files and links handed over by a second start (they open
//   windows, apply grammars, run grammar suggestions), and the program's own
//   window closes (a closed window releases its byte array and grammar; the
//   window manager's closes do not arrive, see above);
// - refused with a message: another window script (a results script, a
//   menu script of any window), which would nest into this one (admit);
// - kept until the script ends, and then handed in as it came (HeldInput):
//   the user's input that came before the stop window showed. The event
//   loop first runs when the stop window is about to show, and with it
//   shown Qt drops the input of the windows it blocks; a click on Process
//   Results or a Script menu made while the GUI thread was busy with the
//   script would be lost without a word. It is taken in the moment before
//   the window shows instead, under a filter that lets none of it reach a
//   window, and the clicks, keys, shortcuts and window closes come to
//   their windows after the script, as they do after a script that ends
//   before its stop window shows;
// - left to run, as they touch nothing a window script reaches: mapping
//   progress, comparison results (a comparison window's own byte arrays),
//   search, histogram and encoding results (their panels' models), network
//   replies (downloads only add grammar and script files), the reaper of
//   left-behind threads (threads no window owns any more), and repaints.
// Objects given to deleteLater before the script began are not deleted by
// this inner event loop (Qt deletes them at the loop level that asked).
// A Python script keeps the interpreter lock while the loop runs, so Python
// on mapping threads waits for those moments: a release would let every
// Python entry the loop makes on this thread find the lock gone. A script
// that must first wait for a mapping's script to give Python up waits in
// the same loop, with the same stop window.
#include "ScriptRunWatch.h"

#include <cassert>
#include <memory>
#include <vector>

#include <QApplication>
#include <QCloseEvent>
#include <QDateTime>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include "Asker.h"
#include "QKorvanithString.h"
#include "rc.h"
#include "trace.h"

static const char TRACE_MODULE[] = "src/Helpers/ScriptRunWatch";

namespace {

// The longest the event loop runs inside one periodic callback.
const int pumpMilliseconds = 25;

// The stop window: Escape, closing and Stop all ask the script to stop; it
// stays until the script has ended.
class ScriptRunningWindow : public QDialog
{
public:
    ScriptRunningWindow(QWidget *parent, const QString &name, ScriptRunWatch::Phase phase, std::function<void()> stop)
        : QDialog(parent), name(name), stop(std::move(stop))
    {
        setObjectName(QStringLiteral("scriptRunningWindow"));
        setWindowTitle(tr("Script running"));
        setWindowModality(Qt::ApplicationModal);
        text = new QLabel(this);
        text->setObjectName(QStringLiteral("labelScriptRunning"));
        text->setTextFormat(Qt::PlainText);
        button = new QPushButton(tr("Stop"), this);
        button->setObjectName(QStringLiteral("buttonStop"));
        button->setDefault(true);
        connect(button, &QPushButton::clicked, this, [this] { reject(); });
        auto *buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(button);
        auto *layout = new QVBoxLayout(this);
        layout->addWidget(text);
        layout->addLayout(buttons);
        showPhase(phase);
    }
    // The words follow the script's life: a script that waits for Python
    // or for its threads is not said to run.
    void showPhase(ScriptRunWatch::Phase phase)
    {
        if (phase == shownPhase) return;
        shownPhase = phase;
        showWords();
    }
    void reject() override
    {
        if (!button->isEnabled()) return;
        button->setEnabled(false);
        showWords();
        stop();
    }

protected:
    // The window blocks every other window of the program, so it stays in
    // sight: minimized (by a window manager that offers a minimize button
    // although the window asks for none, or together with the window it
    // belongs to), the program would look idle while no window took input,
    // and the window manager no longer hands an iconified window the focus
    // that a click on a blocked window asks for. It comes back at once.
    void changeEvent(QEvent *event) override
    {
        QDialog::changeEvent(event);
        if (event->type() != QEvent::WindowStateChange || !(windowState() & Qt::WindowMinimized)) return;
        QTimer::singleShot(0, this, [this] {
            if (!(windowState() & Qt::WindowMinimized)) return;
            setWindowState(windowState() & ~Qt::WindowMinimized);
            show();
            raise();
            activateWindow();
        });
    }

private:
    // The words of the phase shown, and "Stopping..." once the stop is asked.
    void showWords()
    {
        QString words;
        switch (shownPhase) {
        case ScriptRunWatch::Phase::Waiting:
            words = tr("The script '%1' is waiting: a mapping's script is using Python.");
            break;
        case ScriptRunWatch::Phase::Ending:
            words = tr("The script '%1' is ending: it waits for the threads it started and frees its objects.");
            break;
        default:
            words = tr("The script '%1' is running.");
            break;
        }
        words = words.arg(name);
        if (!button->isEnabled()) words += QLatin1Char('\n') + tr("Stopping...");
        text->setText(words);
        fitWords();
    }

    // Sizes the window to its words and, once shown, keeps it on its screen:
    // words that grow while it shows would otherwise grow it to the right and
    // down from where it stands, past the screen's edge. Words wider than
    // the screen wrap at its width.
    void fitWords()
    {
        QScreen *screen = this->screen();
        if (!screen) return;
        const QRect available = screen->availableGeometry();
        const QRect frame = frameGeometry();
        const QSize decoration = frame.size() - size();  // the window manager's frame; none before the first show
        const int room = available.width() - decoration.width();
        text->setWordWrap(false);
        layout()->activate();
        QSize wanted = sizeHint();
        if (wanted.width() > room) {
            text->setWordWrap(true);
            layout()->activate();
            wanted = QSize(room, layout()->totalHeightForWidth(room));
        }
        resize(wanted);
        if (!isVisible()) return;  // Qt places it on its screen when it shows
        QRect placed(frame.topLeft(), wanted + decoration);
        if (placed.right() > available.right()) placed.moveRight(available.right());
        if (placed.bottom() > available.bottom()) placed.moveBottom(available.bottom());
        if (placed.left() < available.left()) placed.moveLeft(available.left());
        if (placed.top() < available.top()) placed.moveTop(available.top());
        if (placed.topLeft() != frame.topLeft()) move(placed.topLeft());
    }

    QString name;
    ScriptRunWatch::Phase shownPhase = ScriptRunWatch::Phase::Ended;
    std::function<void()> stop;
    QLabel *text = nullptr;
    QPushButton *button = nullptr;
};

struct DeferredWork {
    QPointer<QObject> context;
    const QObject *contextKey;  // the context as given, to compare while it lives
    bool hasContext;
    QString key;
    std::function<void()> work;
};

ScriptRunWatch *current = nullptr;  // the window script in progress; GUI thread only
std::vector<DeferredWork> deferred;
bool drainPosted = false;

// The user's input that reaches the program while it is installed, kept
// (as deferred work) for the end of the window script: presses, releases,
// moves with a button held (one between two others), wheels, keys, the
// shortcuts they trigger and the window manager's closes. Qt hands them to
// a window first and from there to its widgets (shortcuts to their action),
// so they are taken there, before any widget sees them; handed to the same
// window afterwards they take the way they would have taken then, into a
// menu that an earlier click opened among them. Drags and drops, touch and
// tablet input are refused (a drop's data does not outlive its delivery).
// While a modal window shows (a refusal box), Qt decides for itself.
class HeldInput : public QObject
{
public:
    HeldInput() { qApp->installEventFilter(this); }
    ~HeldInput() override { qApp->removeEventFilter(this); }

    // More than a user can give in a moment; what comes past it is dropped
    // with a trace line.
    enum { limit = 256 };

protected:
    bool eventFilter(QObject *receiver, QEvent *event) override
    {
        if (QGuiApplication::modalWindow()) return false;
        const bool window = receiver->isWindowType() && event->spontaneous();
        std::shared_ptr<QEvent> copy;
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove: {
            if (!window) return false;
            auto *mouse = static_cast<QMouseEvent *>(event);
            if (event->type() == QEvent::MouseMove && mouse->buttons() == Qt::NoButton) return true;  // hover
            copy = std::make_shared<QMouseEvent>(mouse->type(), mouse->localPos(), mouse->windowPos(),
                                                 mouse->screenPos(), mouse->button(), mouse->buttons(),
                                                 mouse->modifiers(), mouse->source());
            break;
        }
        case QEvent::Wheel: {
            if (!window) return false;
            auto *wheel = static_cast<QWheelEvent *>(event);
            copy = std::make_shared<QWheelEvent>(wheel->position(), wheel->globalPosition(), wheel->pixelDelta(),
                                                 wheel->angleDelta(), wheel->buttons(), wheel->modifiers(),
                                                 wheel->phase(), wheel->inverted(), wheel->source());
            break;
        }
        case QEvent::KeyPress:
        case QEvent::KeyRelease: {
            if (!window) return false;
            auto *key = static_cast<QKeyEvent *>(event);
            copy = std::make_shared<QKeyEvent>(key->type(), key->key(), key->modifiers(), key->nativeScanCode(),
                                               key->nativeVirtualKey(), key->nativeModifiers(), key->text(),
                                               key->isAutoRepeat(), key->count());
            break;
        }
        case QEvent::Shortcut: {
            // Sent by Qt's shortcut map, never spontaneous.
            auto *shortcut = static_cast<QShortcutEvent *>(event);
            copy = std::make_shared<QShortcutEvent>(shortcut->key(), shortcut->shortcutId(), shortcut->isAmbiguous());
            break;
        }
        case QEvent::Close:
            if (!window) return false;
            copy = std::make_shared<QCloseEvent>();
            break;
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::Drop:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletMove:
        case QEvent::TabletRelease:
            if (!window) return false;
            event->ignore();
            return true;
        default:
            return false;
        }
        event->accept();
        if (count >= limit) {
            TraceFatal(NULL, TRACE_MODULE, __LINE__, "Dropped input given while a window script ran: %d kept already",
                       int(limit));
            return true;
        }
        // Moves in a row take one place: the last of them. The keys stay
        // apart from those of input kept in an earlier run and not yet
        // handed in.
        static quint64 sequence = 0;
        const bool move = event->type() == QEvent::MouseMove;
        if (!move) {
            ++count;
            ++sequence;
        }
        QPointer<QObject> target(receiver);
        ScriptRunWatch::deferWhileRunning(receiver, QStringLiteral("input %1%2").arg(sequence).arg(move ? " move" : ""),
                                          [target, copy] {
                                              if (target) QCoreApplication::sendEvent(target, copy.get());
                                          });
        return true;
    }

private:
    int count = 0;
};

}  // namespace

int &ScriptRunWatch::showDelayMilliseconds()
{
    static int delay = 1000;
    return delay;
}

ScriptRunWatch::Phase ScriptRunWatch::phase()
{
    return current ? current->runPhase : Phase::Ended;
}

bool ScriptRunWatch::running()
{
    return current != nullptr;
}

QDialog *ScriptRunWatch::stopWindow()
{
    return current ? current->dialog : nullptr;
}

static QString scriptName(HSCRIPT script)
{
    HSTRING name = nullptr;
    if (ScriptQueryName(script, &name) == RC_SUCCESS && name) return QKorvanithString(name);
    return QString();
}

bool ScriptRunWatch::admit(QWidget *window, HSCRIPT script)
{
    if (!current) return true;
    const QString asked = scriptName(script), other = scriptName(current->script);
    const QString text =
        current->runPhase == Phase::Ending
            ? QCoreApplication::translate("ScriptRunWatch",
                                          "The script '%1' was not started: the script '%2' is still ending, "
                                          "waiting for the threads it started.\n\nStop it or let it end, then "
                                          "start '%1' again.")
            : QCoreApplication::translate("ScriptRunWatch",
                                          "The script '%1' was not started: the script '%2' is still running."
                                          "\n\nStop it or let it end, then start '%1' again.");
    TraceInfo(NULL, TRACE_MODULE, __LINE__, "Script '%s' not started while '%s' is in progress",
              asked.toUtf8().constData(), other.toUtf8().constData());
    Asker::information(window, QCoreApplication::translate("ScriptRunWatch", "Script running"),
                       text.arg(asked, other));
    return false;
}

bool ScriptRunWatch::deferWhileRunning(QObject *context, const QString &key, std::function<void()> work)
{
    if (!running()) return false;
    for (DeferredWork &item : deferred)
        if (item.contextKey == context && (!item.hasContext || item.context) && item.key == key) {
            item.work = std::move(work);
            return true;
        }
    if (deferred.size() >= deferredLimit) {
        TraceFatal(NULL, TRACE_MODULE, __LINE__, "Dropped '%s' arriving while a window script runs: %d kept already",
                   key.toUtf8().constData(), int(deferredLimit));
        return true;
    }
    deferred.push_back(DeferredWork{context, context, context != nullptr, key, std::move(work)});
    return true;
}

void ScriptRunWatch::runDeferred()
{
    drainPosted = false;
    // Work kept meanwhile by a script that began since waits for its end.
    if (running()) return;
    std::vector<DeferredWork> work;
    work.swap(deferred);
    // A window script that some work starts ends before the work returns;
    // what arrives during it is kept for a later turn.
    for (DeferredWork &item : work)
        if (!item.hasContext || item.context) item.work();
}

ScriptRunWatch::ScriptRunWatch(QWidget *window, HSCRIPT script)
    : window(window), script(script), startMs(QDateTime::currentMSecsSinceEpoch())
{
    // Admitted by run: one window script at a time.
    assert(!current);
    current = this;
}

ScriptRunWatch::~ScriptRunWatch()
{
    current = nullptr;
    delete dialog;
    if (!deferred.empty() && !drainPosted) {
        drainPosted = true;
        QTimer::singleShot(0, qApp, &ScriptRunWatch::runDeferred);
    }
}

void ScriptRunWatch::periodic(HSCRIPTENGINE engine, void *user)
{
    auto *watch = static_cast<ScriptRunWatch *>(user);
    if (watch != current) return;
    if (!watch->dialog) {
        if (QDateTime::currentMSecsSinceEpoch() - watch->startMs < showDelayMilliseconds()) return;
        {
            // What came meanwhile is taken before the stop window blocks
            // the other windows (HeldInput).
            HeldInput held;
            QCoreApplication::processEvents(QEventLoop::AllEvents, pumpMilliseconds);
        }
        watch->showStopWindow();
    }
    static_cast<ScriptRunningWindow *>(watch->dialog)->showPhase(watch->runPhase);
    QCoreApplication::processEvents(QEventLoop::AllEvents, pumpMilliseconds);
    // Asked again at every call: a script that catches the stop, or a
    // "terminate" that the runner calls after it (as after an error) and
    // that does not end, is stopped again.
    if (watch->stopAsked) {
        RC rc = ScriptEngineRequestStop(engine);
        if (rc != RC_SUCCESS) REPORT_RC(rc);
    }
}

void ScriptRunWatch::showStopWindow()
{
    // Sized to its words already.
    dialog = new ScriptRunningWindow(window, scriptName(script), runPhase, [this] { askStop(); });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

void ScriptRunWatch::askStop()
{
    stopAsked = true;
}

RC ScriptRunWatch::run(QWidget *window, HSCRIPT script, HLOGSRC logSource, HSTRINGFACTORY factory,
                       const std::function<RC(HSCRIPTRUNNER)> &entry)
{
    if (!script) { REPORT_RC(RC_INVALID_PARAMETER); return RC_INVALID_PARAMETER; }
    if (!admit(window, script)) return RC_CANCELED;
    SCRIPT_ENGINE_TYPE language = SCRIPT_ENGINE_NONE;
    RC rc = ScriptQueryLanguage(script, &language);
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    // The factory the runner would take: the log's, unless one is given.
    if (!factory && logSource) {
        HLOG log = nullptr;
        rc = LogSrcQueryLog(logSource, &log);
        if (rc == RC_SUCCESS && log) rc = LogQueryStringFactory(log, &factory);
        if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    }
    ScriptRunWatch watch(window, script);
    // Python runs one script at a time: while a mapping's script holds it,
    // the engine's creation waits under the watch, which the user can stop
    // (the script then does not run). The engine then keeps Python until
    // its release, so that nothing later waits again.
    rc = ScriptEngineCreateWatched(&watch.engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, language, logSource, factory,
                                   &ScriptRunWatch::periodic, &watch);
    if (rc == RC_CANCELED) return rc;
    if (rc != RC_SUCCESS) { REPORT_RC(rc); return rc; }
    watch.runPhase = Phase::Running;
    HSCRIPTRUNNER runner = nullptr;
    if (rc == RC_SUCCESS) rc = ScriptRunnerCreateWithEngine(&runner, script, logSource, factory, watch.engine);
    if (rc == RC_SUCCESS && entry) rc = entry(runner);
    if (rc != RC_SUCCESS) REPORT_RC(rc);
    if (runner) {
        RC destroyed = ScriptRunnerDestroy(runner);
        if (destroyed != RC_SUCCESS) {
            REPORT_DESTROY("script runner", "ScriptRunnerDestroy");
            if (rc == RC_SUCCESS) rc = destroyed;
        }
    }
    // The release of the script's objects (its __del__ methods, the threads
    // it left running, its finalizers) is part of the run and watched too.
    // This is the last reference: the engine, which points into this frame,
    // goes with it.
    watch.runPhase = Phase::Ending;
    if (ScriptEngineDestroy(watch.engine) != RC_SUCCESS) REPORT_DESTROY("watch.engine", "ScriptEngineDestroy");
    // Stopped in its release, the script was stopped as well.
    if (rc == RC_SUCCESS && watch.stopAsked) rc = RC_CANCELED;
    return rc;
}
