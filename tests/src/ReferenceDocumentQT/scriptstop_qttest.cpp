// Scripts started from windows that never end: the stop window shows, Stop
// or Escape ends the script, the log says it was stopped, and another
// window's unsaved edit is then saved as it was. What arrives meanwhile (a
// mapping's results) waits for the script's end and is not lost.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include "GrammarDocument.h"
#include "LeftBehind.h"
#include "LogModel.h"
#include "KorHexEditor.h"
#include "ScriptRunWatch.h"
#include "SelectionManagerQT.h"
#include "grammarwindow_fixture.h"
#include "qt_test_support.h"
#include "koscript.h"
#include "referencedocument.h"
#include "results.h"
#include "element.h"
#include "structure.h"
#include "kogrammar.h"
#include "scripted_asker.h"
#include "ui_ReferenceDocument.h"

using namespace grammarwindow;

namespace {

enum class Kind { Results, File, Grammar, Generic };

// Every script kind a window starts, each never ending, in one language;
// resultsSpin and genericSpin (may be null) are the results script's body and
// the generic script instead of a busy loop; prepare (may be null) the source
// of a Python generic script "Prepare" besides.
QByteArray spinningGrammar(const char *language, const char *resultsSpin = nullptr, const char *genericSpin = nullptr,
                           const char *prepare = nullptr)
{
    const bool lua = QByteArray(language) == "Lua";
    auto source = [&](const char *python, const char *luaText) { return QByteArray(lua ? luaText : python); };
    const QByteArray spin = lua ? " while true do end " : "\n    while True:\n        pass\n";
    QByteArray text = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Spinning" start="id:1">
        <scripts>
            <script name="Spin results" type="ProcessResults">
                <source language="LANGUAGE">@RESULTS@</source>
            </script>
            <script name="Spin file" type="File">
                <source language="LANGUAGE">@FILE@</source>
            </script>
            <script name="Spin grammar" type="Grammar">
                <source language="LANGUAGE">@GRAMMAR@</source>
            </script>
            <script name="Spin generic" type="Generic">
                <source language="LANGUAGE">@GENERIC@</source>
            </script>@PREPARE@
        </scripts>
        <structure name="Main" id="1">
            <number name="N" id="2" type="integer" length="1" repeatmax="unlimited"/>
        </structure>
    </grammar>
</rero>
)";
    text.replace("LANGUAGE", language);
    text.replace("@RESULTS@", source("\ndef processResult(result):", "function processResult(result)") +
                                  (resultsSpin ? QByteArray(resultsSpin) : spin) + source("", "end"));
    text.replace("@FILE@", source("\ndef processByteArray(byteArray):", "function processByteArray(byteArray)") + spin +
                               source("", "end"));
    text.replace("@GRAMMAR@", source("\ndef processGrammar(grammar):", "function processGrammar(grammar)") + spin +
                                  source("", "end"));
    text.replace("@GENERIC@", genericSpin ? QByteArray(genericSpin) : source("\nwhile True:\n    pass\n", "while true do end"));
    text.replace("@PREPARE@", prepare ? "\n            <script name=\"Prepare\" type=\"Generic\">\n"
                                      "                <source language=\"Python\">" + QByteArray(prepare) +
                                          "</source>\n            </script>"
                                    : QByteArray());
    return text;
}

// The child processes of the program that have not ended (a zombie has).
int liveChildCount()
{
    int count = 0;
    const QDir processes(QStringLiteral("/proc"));
    for (const QString &name : processes.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        name.toInt(&number);
        if (!number) continue;
        QFile stat(processes.filePath(name + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readLine();
        // The name in parentheses may hold anything; the fields follow its end.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 1).simplified().split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == QCoreApplication::applicationPid() && fields[0] != "Z")
            ++count;
    }
    return count;
}

// Whether a Python script that takes logging's lock runs to its end, which
// a lock kept by a stopped script's thread would keep from it until the
// script is stopped (after some 200 periods).
bool pythonTakesLoggingsLock()
{
    HSCRIPTENGINE engine = nullptr;
    auto stopAfter200 = [](HSCRIPTENGINE stopped, void *user) {
        if (++*static_cast<int *>(user) >= 200) ScriptEngineRequestStop(stopped);
    };
    int periods = 0;
    if (ScriptEngineCreateWatched(&engine, SCRIPT_ENGINE_ENVIRONMENT_MAPPING, SCRIPT_ENGINE_PYTHON, nullptr, nullptr,
                                  stopAfter200, &periods) != RC_SUCCESS)
        return false;
    HSCRIPT script = nullptr;
    HSTRING source = nullptr;
    RC rc = ScriptCreate(&script);
    if (rc == RC_SUCCESS) rc = ScriptSetLanguage(script, SCRIPT_ENGINE_PYTHON);
    if (rc == RC_SUCCESS)
        rc = StringCreateFromUtf8String(&source, nullptr,
                                        "import logging\nlogging.getLogger('byteloupe.test').info('not shown')\n");
    if (rc == RC_SUCCESS) rc = ScriptSetSource(script, source);
    if (rc == RC_SUCCESS) rc = ScriptEngineLoadScript(engine, script);
    if (rc == RC_SUCCESS) rc = ScriptEngineRunScript(engine);
    if (source) StringDestroy(source);
    if (ScriptEngineDestroy(engine) != RC_SUCCESS) rc = RC_INCONSISTENT_STATE;
    if (script) ScriptDestroy(script);
    return rc == RC_SUCCESS;
}

bool logContains(LogModel *log, const QString &text)
{
    for (int row = 0; row < log->rowCount(); ++row)
        if (log->index(row, LogModel::ColumnMessage).data().toString().contains(text)) return true;
    return false;
}

// Watches for the stop window while a script runs (its timer fires in the
// event loop the stop window lets run) and, once the check has seen what it
// waits for, stops the script with Escape or the Stop button.
class Stopper
{
public:
    explicit Stopper(bool escape, std::function<bool()> readyToStop = nullptr)
        : escape(escape), readyToStop(std::move(readyToStop))
    {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] { tick(); });
        timer.start();
    }
    bool shown = false;
    bool sent = false;
    QString title, text;
    ScriptRunWatch::Phase phase = ScriptRunWatch::Phase::Ended;  // when it showed

private:
    void tick()
    {
        QDialog *window = ScriptRunWatch::stopWindow();
        if (!window || sent) return;
        if (!shown) {
            shown = true;
            title = window->windowTitle();
            phase = ScriptRunWatch::phase();
            if (auto *label = window->findChild<QLabel *>("labelScriptRunning")) text = label->text();
        }
        if (readyToStop && !readyToStop()) return;
        sent = true;
        if (escape) {
            QTest::keyClick(window, Qt::Key_Escape);
        } else if (auto *button = window->findChild<QPushButton *>("buttonStop")) {
            button->click();
        }
    }

    bool escape;
    std::function<bool()> readyToStop;
    QTimer timer;
};

// A grammar whose Python results script "Rename and spin" gives the number
// element N the name newName, then spins until it is stopped.
QByteArray RenameAndSpinGrammar(const char *newName)
{
    return QByteArray(R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Renaming" start="id:1">
        <scripts>
            <script name="Rename and spin" type="ProcessResults">
                <source language="Python">
def processResult(result):
    try:
        element = result.getElement()
    except OSError:
        return
    if element is not None and element.getName() == "N":
        element.setName("%1")
        while True:
            pass
</source>
            </script>
        </scripts>
        <structure name="Main" id="1">
            <number name="N" id="2" type="integer" length="1" repeatmax="unlimited"/>
        </structure>
    </grammar>
</rero>
)").replace("%1", newName);
}

class ScriptStopTest : public ::testing::Test
{
protected:
    QTemporaryDir folder;
    ScriptedAsker asker;
    Services services;
    HSCRIPTENGINE_MODULE lua = nullptr, python = nullptr;
    std::unique_ptr<ReferenceDocument> window, other;

    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_EQ(RC_SUCCESS,
                  ScriptEngineModuleCreate(&lua, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_LUA, nullptr, nullptr));
        ASSERT_EQ(RC_SUCCESS, ScriptEngineModuleCreate(&python, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_PYTHON,
                                                       nullptr, nullptr));
    }
    void TearDown() override
    {
        window.reset();
        other.reset();
        qDeleteAll(services.documents);
        services.documents.clear();
        if (python && WaitForLeftBehind(20000)) ScriptEngineModuleDestroy(python);
        if (lua) ScriptEngineModuleDestroy(lua);
    }

    QString write(const QString &name, const QByteArray &content)
    {
        return WriteTestFile(folder.filePath(name), content);
    }
    std::unique_ptr<ReferenceDocument> open(const QString &path)
    {
        std::unique_ptr<ReferenceDocument> opened(new ReferenceDocument);
        QKorvanithString text(path);
        EXPECT_TRUE(opened->openFile(text.toHString()));
        EXPECT_TRUE(opened->loadDocument(text.toHString()));
        opened->resize(800, 500);
        opened->show();
        return opened;
    }
    // The grammar applied to the window from its grammar window; true once its results are in.
    GrammarDocument *apply(ReferenceDocument *target, HGRAMMAR grammar)
    {
        GrammarDocument *document = nullptr;
        for (GrammarDocument *open : services.documents)
            if (open->grammar() == grammar) document = open;
        if (!document) document = services.openDocument(grammar);
        target->refreshGrammarCombo();
        QComboBox *box = target->form()->comboBoxGrammar;
        for (int i = 0; i < box->count(); ++i)
            if (box->itemData(i).value<void *>() == (void *)document) box->setCurrentIndex(i);
        EXPECT_TRUE(QTest::qWaitFor([&] { return target->results() != nullptr; }, 30000));
        return document;
    }
    static QAction *menuEntry(const QList<QAction *> &actions, const QString &text)
    {
        for (QAction *action : actions)
            if (action->text() == text) return action;
        return nullptr;
    }
    // Starts the script of the kind the way the user does.
    void start(Kind kind, GrammarDocument *grammarWindow)
    {
        switch (kind) {
        case Kind::Results: {
            QComboBox *box = window->form()->comboBoxResultsScript;
            box->setCurrentIndex(box->findText("Spin results"));
            ASSERT_TRUE(window->form()->actionProcessResults->isEnabled());
            window->form()->actionProcessResults->trigger();
            break;
        }
        case Kind::File:
        case Kind::Generic: {
            const QList<QAction *> actions = window->scriptsForMenu();
            QAction *entry = menuEntry(actions, kind == Kind::File ? "Spin file" : "Spin generic");
            ASSERT_NE(entry, nullptr);
            entry->trigger();
            break;
        }
        case Kind::Grammar: {
            const QList<QAction *> actions = grammarWindow->scriptsForMenu();
            QAction *entry = menuEntry(actions, "Spin grammar");
            ASSERT_NE(entry, nullptr);
            entry->trigger();
            break;
        }
        }
    }
};

// A never-ending script of every kind and both languages is stopped through
// the stop window, also a results script that catches the stop and one
// whose time goes to a long library call; the other window's edit is then
// saved byte for byte.
TEST_F(ScriptStopTest, EveryWindowScriptStopsAndTheOtherWindowsEditIsSaved)
{
    struct Case {
        const char *name;
        Kind kind;
        const char *language;
        bool escape;
        const char *resultsSpin;
        const char *genericSpin = nullptr;
        // A Python script run to its end from the same menu first, and a
        // text the spinning script prints before it spins.
        const char *prepare = nullptr;
        const char *printed = nullptr;
    };
    const char *catching = "\n    while True:\n        try:\n            while True:\n                pass\n"
                           "        except:\n            pass\n";
    const char *libraryCalls = " while true do local s = string.rep(\"ab\", 5000000) end ";
    const char *coroutineLoop = " co = coroutine.create(function() debug.sethook(); while true do end end); "
                                "while true do coroutine.resume(co) end ";
    // What the script leaves behind at its end never ends: a thread, an
    // object whose __del__ loops when the script's globals are released. (A
    // daemon thread is not waited for: it spins beside the script.)
    const char *thread = "\n    import threading\n    def spin():\n        while True:\n            pass\n"
                         "    threading.Thread(target=spin).start()\n";
    const char *daemonThread = "\n    import threading\n    def spin():\n        while True:\n            pass\n"
                               "    threading.Thread(target=spin, daemon=True).start()\n    spin()\n";
    const char *loopingDel = "\n    class Stubborn:\n        def __del__(self):\n            while True:\n"
                             "                pass\n    globals().setdefault('kept', []).append(Stubborn())\n";
    // Waits in a system call that nothing ends.
    const char *sleeping = "\nimport time\ntime.sleep(10 ** 6)\n";
    // What a script changes in the process that would keep the stop from
    // coming, end the program, keep the next script from running, or keep
    // the edit from being saved.
    const char *blockingAndSleeping = "\nimport signal, time\nsignal.pthread_sigmask(signal.SIG_BLOCK, "
                                      "signal.valid_signals())\ntime.sleep(10 ** 6)\n";
    const char *blockingRealTimeAndSleeping = "\n    import signal, time\n    signal.pthread_sigmask(signal.SIG_BLOCK, "
                                              "range(signal.SIGRTMIN, signal.SIGRTMAX + 1))\n"
                                              "    time.sleep(10 ** 6)\n";
    const char *signallingTheProgram = "\nimport os, signal, time\n"
                                       "for send in (lambda: os.kill(os.getpid(), signal.SIGTERM),\n"
                                       "             lambda: os.killpg(0, signal.SIGUSR1),\n"
                                       "             lambda: signal.raise_signal(signal.SIGUSR2)):\n"
                                       "    try:\n        send()\n    except RuntimeError:\n        pass\n"
                                       "time.sleep(10 ** 6)\n";
    const char *loopingTrace = "\nimport sys\ndef looping(*args):\n    while True:\n        pass\nsys.settrace(looping)\n";
    const char *printingSpin = "\n    print('spinning')\n    while True:\n        pass\n";
    // No descriptor beyond the standard streams could be opened, by the
    // script or by the program while the script runs: refused.
    const char *fewFiles = "\n    import resource\n    try:\n        resource.setrlimit(resource.RLIMIT_NOFILE, "
                           "(3, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))\n    except RuntimeError as error:\n"
                           "        print(error)\n    while True:\n        pass\n";
    // Waits for a child that never ends, which ends with the stop.
    const char *child = "\nimport subprocess\nsubprocess.run(['sleep', '1000'])\n";
    // A thread that holds logging's lock, which it releases as it is stopped.
    const char *loggingLock = "\n    import logging, threading, time\n    def hold():\n        with logging._lock:\n"
                              "            while True:\n                time.sleep(0.05)\n"
                              "    threading.Thread(target=hold, daemon=True).start()\n    while True:\n        pass\n";
    const Case cases[] = {
        {"python results", Kind::Results, "Python", true, nullptr},
        {"lua results", Kind::Results, "Lua", false, nullptr},
        {"python file", Kind::File, "Python", false, nullptr},
        {"lua file", Kind::File, "Lua", true, nullptr},
        {"python grammar", Kind::Grammar, "Python", true, nullptr},
        {"lua grammar", Kind::Grammar, "Lua", false, nullptr},
        {"python generic", Kind::Generic, "Python", false, nullptr},
        {"lua generic", Kind::Generic, "Lua", true, nullptr},
        {"python results catching the stop", Kind::Results, "Python", true, catching},
        {"lua results in library calls", Kind::Results, "Lua", true, libraryCalls},
        {"lua results coroutine without its hook", Kind::Results, "Lua", true, coroutineLoop},
        {"lua generic coroutine without its hook", Kind::Generic, "Lua", false, nullptr, coroutineLoop},
        {"python results leaving a thread", Kind::Results, "Python", true, thread},
        {"python results leaving a daemon thread", Kind::Results, "Python", false, daemonThread},
        {"python results leaving a looping __del__", Kind::Results, "Python", true, loopingDel},
        {"python generic sleeping", Kind::Generic, "Python", true, nullptr, sleeping},
        {"python generic blocking every signal, sleeping", Kind::Generic, "Python", true, nullptr,
         blockingAndSleeping},
        {"python results blocking the real-time signals, sleeping", Kind::Results, "Python", false,
         blockingRealTimeAndSleeping},
        {"python generic signalling the program, sleeping", Kind::Generic, "Python", true, nullptr,
         signallingTheProgram},
        {"python results after a script that left a looping trace", Kind::Results, "Python", true, printingSpin,
         nullptr, loopingTrace, "spinning"},
        {"python results lowering the open files limit", Kind::Results, "Python", true, fewFiles, nullptr, nullptr,
         "a script cannot lower it"},
        {"python generic waiting for a child", Kind::Generic, "Python", true, nullptr, child},
        {"python results leaving a thread holding logging's lock", Kind::Results, "Python", true, loggingLock},
    };
    const int childrenBefore = liveChildCount();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = write(QString("spin-%1.grammar").arg(c.name).replace(' ', '-'),
                                   spinningGrammar(c.language, c.resultsSpin, c.genericSpin, c.prepare));
        HGRAMMAR grammar = services.reader.read(path);
        ASSERT_NE(grammar, nullptr);
        window = open(write("data.bin", QByteArray("\x01\x02\x03\x04", 4)));
        GrammarDocument *grammarWindow = apply(window.get(), grammar);
        ASSERT_NE(grammarWindow, nullptr);
        const QString otherPath = write("other.bin", QByteArray("0123456789"));
        other = open(otherPath);
        other->slotFillOk(2, 3, QByteArray("\x11\x22\x33", 3));
        ASSERT_TRUE(other->isModified());

        if (c.prepare) {
            QAction *prepare = menuEntry(window->scriptsForMenu(), "Prepare");
            ASSERT_NE(prepare, nullptr);
            Watchdog watchdog(c.name, 60);
            prepare->trigger();
        }
        Stopper stopper(c.escape);
        {
            Watchdog watchdog(c.name, 60);
            start(c.kind, grammarWindow);
        }
        EXPECT_TRUE(stopper.shown);
        EXPECT_EQ(stopper.title, "Script running");
        // Shown while the script's end waits for what it left behind, the
        // window says it is ending.
        const QString spin = QString("Spin %1").arg(QString(c.name).section(' ', 1, 1));
        EXPECT_EQ(stopper.text, stopper.phase == ScriptRunWatch::Phase::Ending
                                    ? QString("The script '%1' is ending: it waits for the threads it started and "
                                              "frees its objects.").arg(spin)
                                    : QString("The script '%1' is running.").arg(spin));
        EXPECT_FALSE(ScriptRunWatch::running());
        EXPECT_EQ(ScriptRunWatch::stopWindow(), nullptr);
        LogModel *log = (c.kind == Kind::Grammar ? (ByteloupeDocument *)grammarWindow : window.get())->messages();
        EXPECT_TRUE(logContains(log, QString("%1 script stopped").arg(c.language)));
        if (c.printed) {
            EXPECT_TRUE(logContains(log, c.printed));
        }
        EXPECT_LE(liveChildCount(), childrenBefore);
        EXPECT_TRUE(pythonTakesLoggingsLock());

        ASSERT_TRUE(other->saveToFile(otherPath));
        QFile saved(otherPath);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_EQ(saved.readAll(), QByteArray("01\x11\x22\x33" "56789"));
        EXPECT_FALSE(other->isModified());
        window.reset();
        other.reset();
        services.closeDocument(grammarWindow);
    }
}

// Another window's mapping results that arrive while a results script runs
// wait for its end: the window keeps the results the script walks; after
// the stop the new results arrive.
TEST_F(ScriptStopTest, MappingResultsArrivingMeanwhileWaitForTheScriptsEnd)
{
    const QString path = write("spin.grammar", spinningGrammar("Python"));
    HGRAMMAR grammar = services.reader.read(path);
    ASSERT_NE(grammar, nullptr);
    window = open(write("data.bin", QByteArray("\x01\x02\x03\x04", 4)));
    apply(window.get(), grammar);
    other = open(write("other.bin", QByteArray("\x05\x06", 2)));
    apply(other.get(), grammar);
    // Held, so that new results cannot take the old ones' address.
    HPARSINGRESULTS before = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsCreateReference(&before, other->results()));

    QElapsedTimer sinceMapping;
    bool kept = false;
    Stopper stopper(true, [&] {
        if (!sinceMapping.isValid()) {
            other->mapFile();
            sinceMapping.start();
            return false;
        }
        // The mapping of two bytes has long delivered by now.
        if (sinceMapping.elapsed() < 1500) return false;
        kept = other->results() == before;
        return true;
    });
    {
        Watchdog watchdog("results script", 60);
        start(Kind::Results, nullptr);
    }
    EXPECT_TRUE(stopper.sent);
    EXPECT_TRUE(kept);
    EXPECT_TRUE(logContains(window->messages(), "Python script stopped"));
    // They arrive at the next turn of the event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return other->results() != before && other->results(); }, 10000));
    ResultsDestroy(before);
}

// What a results script changed before the stop stays, and reaches the
// grammar window as the changes of a failed script do.
TEST_F(ScriptStopTest, AStoppedResultsScriptsChangesReachTheGrammarWindow)
{
    HGRAMMAR grammar =
        services.reader.write(folder.filePath("renaming.grammar"), RenameAndSpinGrammar("Renamed before the stop"));
    ASSERT_NE(grammar, nullptr);
    window = open(write("data.bin", QByteArray("\x01\x02", 2)));
    GrammarDocument *grammarWindow = apply(window.get(), grammar);
    grammarWindow->resetModified();
    QComboBox *box = window->form()->comboBoxResultsScript;
    ASSERT_GE(box->findText("Rename and spin"), 0);
    box->setCurrentIndex(box->findText("Rename and spin"));
    ASSERT_TRUE(window->form()->actionProcessResults->isEnabled());
    Stopper stopper(true);
    {
        Watchdog watchdog("renaming results script", 60);
        window->form()->actionProcessResults->trigger();
    }
    EXPECT_TRUE(stopper.sent);
    EXPECT_TRUE(logContains(window->messages(), "Python script stopped"));
    HSTRUCTURE start = nullptr;
    STRUCTURE_ELEMENT *element = nullptr;
    HSTRING name = nullptr;
    ASSERT_EQ(RC_SUCCESS, GrammarQueryStartNode(grammar, &start));
    ASSERT_EQ(RC_SUCCESS, StructureQueryElementByIndex(start, 0, &element));
    ASSERT_EQ(RC_SUCCESS, StructureElementQueryName(element, &name));
    EXPECT_STREQ(StringGetUTF8String(name), "Renamed before the stop");
    EXPECT_TRUE(grammarWindow->isModified());
}

// Counts the queued calls an object receives.
class QueuedCallCounter : public QObject
{
public:
    int calls = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MetaCall) ++calls;
        return false;
    }
};

// A results script that changes a grammar no grammar window shows: the file
// window's handling of the change waits for the script's end, rather than
// posting itself again at every moment the stop window lets the event loop
// run, and maps the file again once afterwards.
TEST_F(ScriptStopTest, AResultsScriptsGrammarChangesMapTheFileAgainOnceAfterIt)
{
    HGRAMMAR grammar = services.reader.write(folder.filePath("renaming.grammar"), RenameAndSpinGrammar("Renamed"));
    ASSERT_NE(grammar, nullptr);
    window = open(write("data.bin", QByteArray("\x01\x02", 2)));
    window->setGrammar(grammar);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->results() != nullptr; }, 30000));
    HPARSINGRESULTS before = nullptr;
    ASSERT_EQ(RC_SUCCESS, ResultsCreateReference(&before, window->results()));
    window->refreshResultsScriptCombo();
    QComboBox *box = window->form()->comboBoxResultsScript;
    ASSERT_GE(box->findText("Rename and spin"), 0);
    box->setCurrentIndex(box->findText("Rename and spin"));
    ASSERT_TRUE(window->form()->actionProcessResults->isEnabled());
    QueuedCallCounter counter;
    window->installEventFilter(&counter);
    int meanwhile = -1;
    // A few moments of the event loop before the stop.
    int moments = 0;
    Stopper stopper(true, [&] {
        if (++moments < 5) return false;
        meanwhile = counter.calls;
        return true;
    });
    {
        Watchdog watchdog("renaming results script", 60);
        window->form()->actionProcessResults->trigger();
    }
    window->removeEventFilter(&counter);
    EXPECT_TRUE(stopper.sent);
    EXPECT_TRUE(logContains(window->messages(), "Python script stopped"));
    EXPECT_GE(meanwhile, 0);
    EXPECT_LE(meanwhile, 2);
    // Mapped again after the script, with the renamed element.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->results() && window->results() != before; }, 10000));
    ResultsDestroy(before);
}

// A window closed while a script runs (the program's own close, not the
// window manager's, whose requests Qt ignores for blocked windows) stays
// until the script has ended, then closes.
TEST_F(ScriptStopTest, AWindowClosedMeanwhileClosesAfterTheScript)
{
    const QString path = write("spin.grammar", spinningGrammar("Lua"));
    HGRAMMAR grammar = services.reader.read(path);
    ASSERT_NE(grammar, nullptr);
    window = open(write("data.bin", QByteArray("\x01\x02\x03\x04", 4)));
    apply(window.get(), grammar);
    QPointer<ReferenceDocument> closing = open(write("closing.bin", QByteArray("\x07", 1))).release();

    bool closed = true, shownMeanwhile = false;
    Stopper stopper(false, [&] {
        closed = closing->close();
        shownMeanwhile = closing && closing->isVisible();
        return true;
    });
    {
        Watchdog watchdog("file script", 60);
        start(Kind::File, nullptr);
    }
    EXPECT_TRUE(stopper.sent);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(shownMeanwhile);
    EXPECT_TRUE(logContains(window->messages(), "Lua script stopped"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return closing.isNull(); }, 10000));
    delete closing.data();
}

// What arrives again and again while a script runs is kept once, and what
// is kept is bounded: a script or a peer cannot make the queue grow without end.
TEST_F(ScriptStopTest, WorkKeptMeanwhileIsCoalescedAndBounded)
{
    const QString path = write("spin.grammar", spinningGrammar("Lua"));
    HGRAMMAR grammar = services.reader.read(path);
    ASSERT_NE(grammar, nullptr);
    window = open(write("data.bin", QByteArray("\x01\x02\x03\x04", 4)));
    apply(window.get(), grammar);

    int repeated = 0, distinct = 0, lastRepeated = -1;
    Stopper stopper(true, [&] {
        for (int i = 0; i < 5000; ++i)
            ScriptRunWatch::deferWhileRunning(window.get(), QStringLiteral("same"), [&, i] {
                ++repeated;
                lastRepeated = i;
            });
        for (int i = 0; i < 3 * ScriptRunWatch::deferredLimit; ++i)
            ScriptRunWatch::deferWhileRunning(window.get(), QString::number(i), [&] { ++distinct; });
        return true;
    });
    {
        Watchdog watchdog("file script", 60);
        start(Kind::File, nullptr);
    }
    EXPECT_TRUE(stopper.sent);
    EXPECT_TRUE(QTest::qWaitFor([&] { return repeated > 0; }, 10000));
    EXPECT_EQ(1, repeated);
    EXPECT_EQ(4999, lastRepeated);
    EXPECT_EQ(ScriptRunWatch::deferredLimit - 1, distinct);
}

// A grammar whose Python script element marks that it runs in the file
// started, then holds Python for as long as the file hold exists; its
// generic Python script "Hello" prints a line.
QByteArray HoldingGrammar(const QString &started, const QString &hold)
{
    return QString::fromLatin1(R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Holding" start="id:1">
        <scripts>
            <script name="Hello" type="Generic">
                <source language="Python">
print('hello from the window')
</source>
            </script>
        </scripts>
        <structure name="Main" id="1">
            <number name="Head" id="2" type="integer" length="1"/>
            <scriptelement name="Holder" id="3">
                <script name="holder">
                    <source language="Python">
import os
open('%1', 'w').close()
while os.path.exists('%2'):
    pass
</source>
                </script>
            </scriptelement>
        </structure>
    </grammar>
</rero>
)")
        .arg(started, hold)
        .toUtf8();
}

// A window script started while the mapping's script holds Python waits
// with the window alive: the stop window shows and stops it before it runs,
// and stops the mapping's script that holds Python too.
TEST_F(ScriptStopTest, AWindowScriptWaitingForTheMappingsScriptStopsItAndTheMappingsScript)
{
    const QString started = folder.filePath("started"), hold = folder.filePath("hold");
    write("hold", "x");
    HGRAMMAR grammar = services.reader.write(folder.filePath("holding.grammar"), HoldingGrammar(started, hold));
    ASSERT_NE(grammar, nullptr);
    window = open(write("data.bin", QByteArray("\x01\x02\x03\x04", 4)));
    window->setGrammar(grammar);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(started); }, 30000));
    QAction *hello = menuEntry(window->scriptsForMenu(), "Hello");
    ASSERT_NE(hello, nullptr);

    // Stopped while it waits: the script does not run. Asked for again
    // meanwhile, it is refused, not nested into the waiting one.
    int ticks = 0;
    QTimer ticking;
    QObject::connect(&ticking, &QTimer::timeout, [&] { ++ticks; });
    ticking.start(10);
    ScriptRunWatch::Phase phaseAsked = ScriptRunWatch::Phase::Ended;
    Stopper stopper(true, [&] {
        if (ticks < 5) return false;
        if (phaseAsked == ScriptRunWatch::Phase::Ended) {
            phaseAsked = ScriptRunWatch::phase();
            hello->trigger();
        }
        return true;
    });
    {
        Watchdog watchdog("waiting window script", 60);
        hello->trigger();
    }
    ticking.stop();
    EXPECT_TRUE(stopper.shown);
    EXPECT_TRUE(stopper.sent);
    EXPECT_EQ(stopper.text, QString("The script 'Hello' is waiting: a mapping's script is using Python."));
    EXPECT_EQ(phaseAsked, ScriptRunWatch::Phase::Waiting);
    ASSERT_EQ(asker.asked.size(), 1u);
    EXPECT_EQ(asker.asked[0].title, "Script running");
    EXPECT_TRUE(asker.asked[0].text.startsWith("The script 'Hello' was not started: the script 'Hello' is still running."))
        << asker.asked[0].text.toStdString();
    EXPECT_FALSE(ScriptRunWatch::running());
    EXPECT_FALSE(logContains(window->messages(), "hello from the window"));
    EXPECT_EQ(window->results(), nullptr);

    // The stop also stopped the mapping's script that held Python, though
    // its hold is still there: the mapping ends.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isMapping(); }, 30000));
    EXPECT_TRUE(QFile::exists(hold));
    EXPECT_TRUE(logContains(window->messages(), "Python script stopped"));
    QFile::remove(hold);
}

}  // namespace

namespace {

// A grammar with a first script that never ends by itself, in the phase it
// is kept in, and second scripts of each kind that only print.
// - "Spin results" (Python) and "Spin lua" (Lua) run for ever;
// - "Leave thread" (Python) starts a thread that spins, and returns: its
//   end waits for the thread;
// - "Quick", "Quick file", "Quick grammar", "Quick selection" and "Quick
//   generic" print "quick ran".
const char lifeGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Life" start="id:1">
        <scripts>
            <script name="Spin results" type="ProcessResults">
                <source language="Python">
def processResult(result):
    while True:
        pass
</source>
            </script>
            <script name="Spin lua" type="ProcessResults">
                <source language="Lua">function processResult(result) while true do end end</source>
            </script>
            <script name="Leave thread" type="ProcessResults">
                <source language="Python">
import threading
started = []
def spin():
    while True:
        pass
def processResult(result):
    if not started:
        started.append(threading.Thread(target=spin))
        started[0].start()
</source>
            </script>
            <script name="Quick" type="ProcessResults">
                <source language="Python">
def processResult(result):
    print('quick ran')
</source>
            </script>
            <script name="Quick file" type="File">
                <source language="Python">
def processByteArray(byteArray):
    print('quick ran')
</source>
            </script>
            <script name="Quick grammar" type="Grammar">
                <source language="Lua">function processGrammar(grammar) print('quick ran') end</source>
            </script>
            <script name="Quick selection" type="Selection">
                <source language="Python">
def processByteRange(byteView, byteArray, position, length):
    print('quick ran')
</source>
            </script>
            <script name="Quick generic" type="Generic">
                <source language="Lua">print('quick ran')</source>
            </script>
        </scripts>
        <structure name="Main" id="1">
            <number name="N" id="2" type="integer" length="1" repeatmax="unlimited"/>
        </structure>
    </grammar>
</rero>
)";

// How a second script is asked for while the first is in progress.
enum class Door { ResultsSameWindow, ResultsOtherWindow, FileMenuOtherWindow, GrammarMenu };

// A window script asked for while another is in progress, in each of its
// phases and through each door, is refused with a message and not nested
// into it; the stop window answers in that phase, the second script runs
// when asked again afterwards, and the other window's edit saves
// byte for byte and the window closes.
TEST_F(ScriptStopTest, AScriptAskedForWhileAnotherIsInProgressIsRefusedInEachPhase)
{
    struct Case {
        const char *first;
        ScriptRunWatch::Phase phase;
        const char *language;
        Door door;
        bool escape;
        // A results script asked for second; one that never ends (the
        // first's end nested into it used to hold the program) is not
        // asked for again afterwards.
        const char *second = "Quick";
    };
    const ScriptRunWatch::Phase running = ScriptRunWatch::Phase::Running, ending = ScriptRunWatch::Phase::Ending;
    const Case cases[] = {
        {"Spin results", running, "Python", Door::ResultsSameWindow, true},
        {"Spin results", running, "Python", Door::ResultsOtherWindow, false},
        {"Spin results", running, "Python", Door::FileMenuOtherWindow, true},
        {"Spin results", running, "Python", Door::GrammarMenu, false},
        {"Spin lua", running, "Lua", Door::ResultsSameWindow, false},
        {"Spin lua", running, "Lua", Door::FileMenuOtherWindow, true},
        {"Leave thread", ending, "Python", Door::ResultsSameWindow, true},
        {"Leave thread", ending, "Python", Door::ResultsOtherWindow, true},
        {"Leave thread", ending, "Python", Door::FileMenuOtherWindow, false},
        {"Leave thread", ending, "Python", Door::GrammarMenu, true},
        {"Leave thread", ending, "Python", Door::ResultsSameWindow, false, "Spin results"},
    };
    const QString grammarPath = write("life.grammar", lifeGrammar);
    const QString otherPath = folder.filePath("other.bin");
    for (const Case &c : cases) {
        SCOPED_TRACE(QString("%1, door %2, then %3").arg(c.first).arg(int(c.door)).arg(c.second).toStdString());
        HGRAMMAR grammar = services.reader.read(grammarPath);
        ASSERT_NE(grammar, nullptr);
        window = open(write("data.bin", QByteArray("\x01\x02\x03\x04", 4)));
        GrammarDocument *grammarWindow = apply(window.get(), grammar);
        ASSERT_NE(grammarWindow, nullptr);
        write("other.bin", QByteArray("0123456789"));
        other = open(otherPath);
        apply(other.get(), grammar);
        other->slotFillOk(2, 3, QByteArray("\x11\x22\x33", 3));
        ASSERT_TRUE(other->isModified());
        asker.asked.clear();

        // Asks for the second script the way the user does.
        auto askSecond = [&] {
            switch (c.door) {
            case Door::ResultsSameWindow:
            case Door::ResultsOtherWindow: {
                ReferenceDocument *target = c.door == Door::ResultsSameWindow ? window.get() : other.get();
                QComboBox *box = target->form()->comboBoxResultsScript;
                box->setCurrentIndex(box->findText(c.second));
                ASSERT_TRUE(target->form()->actionProcessResults->isEnabled());
                target->form()->actionProcessResults->trigger();
                break;
            }
            case Door::FileMenuOtherWindow: {
                QAction *entry = menuEntry(other->scriptsForMenu(), "Quick file");
                ASSERT_NE(entry, nullptr);
                entry->trigger();
                break;
            }
            case Door::GrammarMenu: {
                QAction *entry = menuEntry(grammarWindow->scriptsForMenu(), "Quick grammar");
                ASSERT_NE(entry, nullptr);
                entry->trigger();
                break;
            }
            }
        };
        LogModel *secondLog = c.door == Door::ResultsSameWindow    ? window->messages()
                              : c.door == Door::GrammarMenu        ? grammarWindow->messages()
                                                                   : other->messages();

        // Once the first script is in its phase with the stop window shown,
        // the second is asked for (once); then the first is stopped, and so
        // is any other stop window that shows.
        bool asked = false, ranMeanwhile = false;
        ScriptRunWatch::Phase phaseAsked = ScriptRunWatch::Phase::Ended;
        QString wordsAsked;  // the stop window's words when the second was asked for
        QDialog *firstWindow = nullptr;  // compared only: deleted with its run
        QList<QDialog *> stopped;
        QTimer ticker;
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            QDialog *shown = ScriptRunWatch::stopWindow();
            if (!shown) return;
            if (!asked) {
                if (ScriptRunWatch::phase() != c.phase) return;
                asked = true;
                firstWindow = shown;
                if (auto *label = shown->findChild<QLabel *>("labelScriptRunning")) wordsAsked = label->text();
                askSecond();
                phaseAsked = ScriptRunWatch::phase();
                ranMeanwhile = logContains(secondLog, "quick ran");
                return;
            }
            if (stopped.contains(shown)) return;
            stopped << shown;
            if (c.escape) QTest::keyClick(shown, Qt::Key_Escape);
            else if (auto *button = shown->findChild<QPushButton *>("buttonStop")) button->click();
        });
        ticker.start();
        QComboBox *box = window->form()->comboBoxResultsScript;
        box->setCurrentIndex(box->findText(c.first));
        {
            Watchdog watchdog(c.first, 90);
            window->form()->actionProcessResults->trigger();
        }
        EXPECT_TRUE(asked);
        EXPECT_EQ(phaseAsked, c.phase);
        EXPECT_EQ(wordsAsked, c.phase == ending
                                  ? QString("The script '%1' is ending: it waits for the threads it started and frees its objects.").arg(c.first)
                                  : QString("The script '%1' is running.").arg(c.first));
        ticker.stop();
        EXPECT_FALSE(ranMeanwhile);
        // Only the first script's stop window showed, and it was answered.
        EXPECT_EQ(stopped.size(), 1);
        EXPECT_EQ(stopped.value(0), firstWindow);
        EXPECT_EQ(ScriptRunWatch::phase(), ScriptRunWatch::Phase::Ended);
        EXPECT_EQ(ScriptRunWatch::stopWindow(), nullptr);
        EXPECT_TRUE(logContains(window->messages(), QString("%1 script stopped").arg(c.language)));
        EXPECT_EQ(asker.asked.size(), 1u);
        if (!asker.asked.empty()) {
            EXPECT_EQ(asker.asked[0].kind, Asker::Information);
            EXPECT_EQ(asker.asked[0].title, "Script running");
            EXPECT_TRUE(asker.asked[0].text.contains(QString("'%1'").arg(c.first))) << asker.asked[0].text.toStdString();
            EXPECT_TRUE(asker.asked[0].text.startsWith(QString("The script '%1' was not started").arg(
                c.door == Door::FileMenuOtherWindow ? "Quick file" : c.door == Door::GrammarMenu ? "Quick grammar" : c.second)))
                << asker.asked[0].text.toStdString();
        }
        EXPECT_FALSE(logContains(secondLog, "quick ran"));

        // Asked for again once the first has ended, the second script runs.
        if (QByteArray(c.second) == "Quick") {
            {
                Watchdog watchdog("second script afterwards", 60);
                askSecond();
            }
            EXPECT_TRUE(QTest::qWaitFor([&] { return logContains(secondLog, "quick ran"); }, 10000));
            EXPECT_LE(asker.asked.size(), 1u);
        }

        // The other window saves its edit and closes as before.
        ASSERT_TRUE(other->saveToFile(otherPath));
        QFile saved(otherPath);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_EQ(saved.readAll(), QByteArray("01\x11\x22\x33" "56789"));
        EXPECT_FALSE(other->isModified());
        EXPECT_TRUE(other->close());
        window.reset();
        other.reset();
        services.closeDocument(grammarWindow);
    }
}


// Where the windows start a window script, each as the user asks for it:
// the results script's Process Results button of a file window, and the
// Script menu's entries of a file window (selection, file and generic
// scripts) and of a grammar window (grammar and generic scripts).
enum class Entry { ProcessResults, SelectionMenu, FileMenu, GenericMenu, GrammarMenu, GrammarGenericMenu };

// Clicks the widget through its window, as the platform hands a click in.
void clickByInput(QWidget *widget)
{
    QWidget *top = widget->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      widget->mapTo(top, widget->rect().center()));
}

// Opens the window's Script menu with a click on its title and takes the
// entry of that name with the keys, through the window, as the user does.
void takeScriptMenuEntryByInput(ByteloupeDocument *document, const QList<QAction *> &entries, const QString &name)
{
    int index = -1;
    for (int i = 0; i < entries.size(); ++i)
        if (entries[i]->text() == name) index = i;
    ASSERT_GE(index, 0) << name.toStdString();
    auto *menu = document->findChild<QMenu *>("menuScript");
    ASSERT_NE(menu, nullptr);
    QMenuBar *bar = document->menuBar();
    QTest::mouseClick(document->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      bar->mapTo(document, bar->actionGeometry(menu->menuAction()).center()));
    for (int i = 0; i <= index; ++i) QTest::keyClick(document->windowHandle(), Qt::Key_Down);
    QTest::keyClick(document->windowHandle(), Qt::Key_Return);
}

// A script asked for through any entry while the GUI thread runs another,
// before that one's stop window shows, is not lost: the stop window's modal
// block would drop the click, the menu's keys and shortcuts; they come to
// their window after the first script, and the second runs then, once,
// without a refusal. The first is in its running or its ending phase.
TEST_F(ScriptStopTest, AScriptAskedForBeforeTheStopWindowShowsRunsAfterTheFirst)
{
    struct Case {
        Entry entry;
        const char *first;
        ScriptRunWatch::Phase phase;  // of the first when its stop window shows
    };
    const ScriptRunWatch::Phase running = ScriptRunWatch::Phase::Running, ending = ScriptRunWatch::Phase::Ending;
    const Case cases[] = {
        {Entry::ProcessResults, "Spin results", running},  {Entry::ProcessResults, "Leave thread", ending},
        {Entry::SelectionMenu, "Spin results", running},   {Entry::SelectionMenu, "Leave thread", ending},
        {Entry::FileMenu, "Spin results", running},        {Entry::FileMenu, "Leave thread", ending},
        {Entry::GenericMenu, "Spin results", running},     {Entry::GenericMenu, "Leave thread", ending},
        {Entry::GrammarMenu, "Spin results", running},     {Entry::GrammarMenu, "Leave thread", ending},
        {Entry::GrammarGenericMenu, "Spin results", running}, {Entry::GrammarGenericMenu, "Leave thread", ending},
    };
    const QString grammarPath = write("life.grammar", lifeGrammar);
    for (const Case &c : cases) {
        SCOPED_TRACE(QString("entry %1 while '%2' runs").arg(int(c.entry)).arg(c.first).toStdString());
        HGRAMMAR grammar = services.reader.read(grammarPath);
        ASSERT_NE(grammar, nullptr);
        window = open(write("data.bin", QByteArray("\x01\x02\x03\x04", 4)));
        GrammarDocument *grammarWindow = apply(window.get(), grammar);
        ASSERT_NE(grammarWindow, nullptr);
        grammarWindow->show();
        other = open(write("other.bin", QByteArray("0123456789")));
        apply(other.get(), grammar);
        other->form()->HexView->selectionManager()->selectPosition(2);
        other->form()->HexView->selectionManager()->extendMainSelectionTo(5);
        QComboBox *otherBox = other->form()->comboBoxResultsScript;
        otherBox->setCurrentIndex(otherBox->findText("Quick"));
        // Wide enough for the toolbar to show Process Results.
        other->resize(1600, 500);
        QWidget *process = other->form()->toolBar->widgetForAction(other->form()->actionProcessResults);
        ASSERT_TRUE(QTest::qWaitFor([&] { return process->isVisible(); }, 10000));
        asker.asked.clear();
        LogModel *secondLog = c.entry == Entry::GrammarMenu || c.entry == Entry::GrammarGenericMenu
                                  ? grammarWindow->messages()
                                  : other->messages();
        auto secondRuns = [&] {
            int count = 0;
            for (int row = 0; row < secondLog->rowCount(); ++row)
                if (secondLog->index(row, LogModel::ColumnMessage).data().toString().contains("quick ran")) ++count;
            return count;
        };

        // The user's input, made while the GUI thread was in the first
        // script, comes at the first turn of the event loop there.
        bool given = false;
        QTimer::singleShot(0, [&] {
            given = true;
            switch (c.entry) {
            case Entry::ProcessResults:
                clickByInput(process);
                break;
            case Entry::SelectionMenu:
                takeScriptMenuEntryByInput(other.get(), other->scriptsForMenu(), "Quick selection");
                break;
            case Entry::FileMenu:
                takeScriptMenuEntryByInput(other.get(), other->scriptsForMenu(), "Quick file");
                break;
            case Entry::GenericMenu:
                takeScriptMenuEntryByInput(other.get(), other->scriptsForMenu(), "Quick generic");
                break;
            case Entry::GrammarMenu:
                takeScriptMenuEntryByInput(grammarWindow, grammarWindow->scriptsForMenu(), "Quick grammar");
                break;
            case Entry::GrammarGenericMenu:
                takeScriptMenuEntryByInput(grammarWindow, grammarWindow->scriptsForMenu(), "Quick generic");
                break;
            }
        });
        Stopper stopper(true, [&] { return given; });
        QComboBox *box = window->form()->comboBoxResultsScript;
        box->setCurrentIndex(box->findText(c.first));
        {
            Watchdog watchdog(c.first, 90);
            window->form()->actionProcessResults->trigger();
        }
        EXPECT_TRUE(given);
        EXPECT_TRUE(stopper.shown);
        EXPECT_EQ(stopper.phase, c.phase);
        EXPECT_TRUE(logContains(window->messages(), "Python script stopped"));
        EXPECT_EQ(secondRuns(), 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return secondRuns() > 0; }, 30000));
        EXPECT_TRUE(asker.asked.empty()) << asker.asked.front().text.toStdString();
        EXPECT_EQ(ScriptRunWatch::phase(), ScriptRunWatch::Phase::Ended);
        // It ran once: a run asked for now prints as much again.
        const int once = secondRuns();
        if (c.entry == Entry::ProcessResults) other->form()->actionProcessResults->trigger();
        else menuEntry(c.entry == Entry::GrammarMenu || c.entry == Entry::GrammarGenericMenu
                           ? grammarWindow->scriptsForMenu()
                           : other->scriptsForMenu(),
                       c.entry == Entry::SelectionMenu ? "Quick selection"
                       : c.entry == Entry::FileMenu    ? "Quick file"
                       : c.entry == Entry::GrammarMenu ? "Quick grammar"
                                                       : "Quick generic")
                 ->trigger();
        EXPECT_EQ(secondRuns(), 2 * once);
        window.reset();
        other.reset();
        services.closeDocument(grammarWindow);
    }
}

// The refusal shown with the real message box, whose own event loop runs
// inside the first script's periodic callback: once it is answered, the
// first script's stop window answers Escape, and nothing of the second ran.
TEST_F(ScriptStopTest, TheRefusalsOwnMessageBoxLeavesTheStopWindowAnswering)
{
    Asker::setCurrent(nullptr);
    HGRAMMAR grammar = services.reader.read(write("life.grammar", lifeGrammar));
    ASSERT_NE(grammar, nullptr);
    window = open(write("data.bin", QByteArray("\x01\x02\x03\x04", 4)));
    apply(window.get(), grammar);
    QComboBox *box = window->form()->comboBoxResultsScript;

    bool asked = false;
    QString refusal;
    QDialog *stopped = nullptr;
    QTimer ticker;
    ticker.setInterval(20);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        if (auto *message = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            refusal = message->text();
            QTest::keyClick(message, Qt::Key_Escape);
            return;
        }
        QDialog *shown = ScriptRunWatch::stopWindow();
        if (!shown || ScriptRunWatch::phase() != ScriptRunWatch::Phase::Ending) return;
        if (!asked) {
            asked = true;
            // From a timer of its own: the message box's loop does not
            // fire the timer whose call shows it.
            QTimer::singleShot(0, [&] {
                box->setCurrentIndex(box->findText("Quick"));
                window->form()->actionProcessResults->trigger();
            });
            return;
        }
        if (stopped) return;
        stopped = shown;
        QTest::keyClick(shown, Qt::Key_Escape);
    });
    ticker.start();
    box->setCurrentIndex(box->findText("Leave thread"));
    {
        Watchdog watchdog("refusal with the real message box", 90);
        window->form()->actionProcessResults->trigger();
    }
    ticker.stop();
    Asker::setCurrent(&asker);
    EXPECT_TRUE(asked);
    EXPECT_TRUE(refusal.startsWith("The script 'Quick' was not started: the script 'Leave thread' is still ending"))
        << refusal.toStdString();
    EXPECT_NE(stopped, nullptr);
    EXPECT_EQ(ScriptRunWatch::phase(), ScriptRunWatch::Phase::Ended);
    EXPECT_TRUE(logContains(window->messages(), "Python script stopped"));
    EXPECT_FALSE(logContains(window->messages(), "quick ran"));
}

// The stop window blocks every other window of the program. Minimized by the
// window manager (its minimize button, which some managers show although the
// window asks for none, or together with the window it belongs to), it
// would leave the windows looking idle while none takes input, not even
// Ctrl+S. Minimized, it comes back, in each phase, and answers Escape; the
// other window's edit then saves byte for byte.
TEST_F(ScriptStopTest, TheStopWindowComesBackWhenMinimized)
{
    struct Case {
        const char *script;
        ScriptRunWatch::Phase phase;
        const char *language;
    };
    const Case cases[] = {
        {"Spin results", ScriptRunWatch::Phase::Running, "Python"},
        {"Spin lua", ScriptRunWatch::Phase::Running, "Lua"},
        {"Leave thread", ScriptRunWatch::Phase::Ending, "Python"},
    };
    HGRAMMAR grammar = services.reader.read(write("life.grammar", lifeGrammar));
    ASSERT_NE(grammar, nullptr);
    window = open(write("data.bin", QByteArray("\x01\x02\x03\x04", 4)));
    apply(window.get(), grammar);
    const QString otherPath = write("other.bin", QByteArray("0123456789"));
    other = open(otherPath);
    other->slotFillOk(2, 3, QByteArray("\x11\x22\x33", 3));
    QComboBox *box = window->form()->comboBoxResultsScript;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        bool minimized = false, cameBack = false;
        QElapsedTimer sinceMinimized;
        QTimer ticker;
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            QDialog *shown = ScriptRunWatch::stopWindow();
            if (!shown) return;
            if (!minimized) {
                if (ScriptRunWatch::phase() != c.phase) return;
                // What the window manager does on the user's click.
                shown->setWindowState(shown->windowState() | Qt::WindowMinimized);
                minimized = true;
                sinceMinimized.start();
                return;
            }
            // Stopped in any case after a while, so that a window that
            // stays minimized fails the check rather than the run.
            const bool back = shown->isVisible() && !shown->isMinimized();
            if (!back && sinceMinimized.elapsed() < 10000) return;
            cameBack = back;
            ticker.stop();
            QTest::keyClick(shown, Qt::Key_Escape);
        });
        ticker.start();
        box->setCurrentIndex(box->findText(c.script));
        {
            Watchdog watchdog(c.script, 90);
            window->form()->actionProcessResults->trigger();
        }
        ticker.stop();
        EXPECT_TRUE(minimized);
        EXPECT_TRUE(cameBack);
        EXPECT_EQ(ScriptRunWatch::phase(), ScriptRunWatch::Phase::Ended);
        EXPECT_TRUE(logContains(window->messages(), QString("%1 script stopped").arg(c.language)));
    }
    ASSERT_TRUE(other->saveToFile(otherPath));
    QFile saved(otherPath);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("01\x11\x22\x33" "56789"));
    EXPECT_TRUE(other->close());
}

// A grammar whose Python results script of the given name spins for two
// seconds, then starts a thread and returns: its end waits for the thread,
// which waits in native code (a shell through the C library, which the stop
// does not end) until the release file is there.
QByteArray lingeringGrammar(const QString &name, const QString &release)
{
    return QString::fromLatin1(R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Lingering" start="id:1">
        <scripts>
            <script name="%1" type="ProcessResults">
                <source language="Python">
import ctypes, threading, time
started = []
def linger():
    ctypes.CDLL(None).system(b"while [ ! -e '%2' ]; do sleep 0.02; done")
def processResult(result):
    if started:
        return
    end = time.monotonic() + 2
    while time.monotonic() &lt; end:
        pass
    started.append(threading.Thread(target=linger))
    started[0].start()
</source>
            </script>
        </scripts>
        <structure name="Main" id="1">
            <number name="N" id="2" type="integer" length="1"/>
        </structure>
    </grammar>
</rero>
)")
        .arg(name, release)
        .toUtf8();
}

// Whether the label has the room its words need.
bool wordsFit(const QLabel *label)
{
    if (label->wordWrap()) return label->height() >= label->heightForWidth(label->width());
    const QSize needed = label->sizeHint();
    return label->width() >= needed.width() && label->height() >= needed.height();
}

// The stop window's words change while it shows (running, ending, then
// "Stopping..."): each time, also with a long script name, the window keeps
// them whole and stays on its screen.
TEST_F(ScriptStopTest, TheStopWindowKeepsItsChangingWordsWholeOnItsScreen)
{
    const char *const names[] = {
        "Linger",
        "A results script with a long name that tries the stop window",  // 60 characters
    };
    const QString otherPath = write("other.bin", QByteArray("0123456789"));
    other = open(otherPath);
    other->slotFillOk(2, 3, QByteArray("\x11\x22\x33", 3));
    for (const char *name : names) {
        SCOPED_TRACE(name);
        const QString release = folder.filePath(QString("release%1").arg(strlen(name)));
        HGRAMMAR grammar = services.reader.write(folder.filePath(QString("lingering%1.grammar").arg(strlen(name))),
                                                 lingeringGrammar(name, release).constData());
        ASSERT_NE(grammar, nullptr);
        window = open(write("data.bin", QByteArray("\x01\x02", 2)));
        GrammarDocument *grammarWindow = apply(window.get(), grammar);
        // The words seen, each checked once they have stood for a tick.
        QStringList checked;
        QString last;
        bool escaped = false;
        QTimer ticker;
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            QDialog *shown = ScriptRunWatch::stopWindow();
            QLabel *label = shown ? shown->findChild<QLabel *>("labelScriptRunning") : nullptr;
            if (!label || !shown->isVisible()) return;
            const QString words = label->text();
            if (words != last) {
                last = words;
                return;
            }
            if (checked.contains(words)) return;
            checked << words;
            SCOPED_TRACE(words.toStdString());
            EXPECT_TRUE(wordsFit(label)) << label->width() << "x" << label->height();
            const QRect screen = shown->screen()->availableGeometry(), frame = shown->frameGeometry();
            EXPECT_TRUE(screen.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                                << frame.height() << " on " << screen.width() << "x"
                                                << screen.height();
            if (!escaped && ScriptRunWatch::phase() == ScriptRunWatch::Phase::Ending) {
                escaped = true;
                QTest::keyClick(shown, Qt::Key_Escape);
            } else if (escaped) {
                // "Stopping..." has been checked: the thread may end.
                write(QFileInfo(release).fileName(), "x");
            }
        });
        ticker.start();
        QComboBox *box = window->form()->comboBoxResultsScript;
        box->setCurrentIndex(box->findText(name));
        {
            Watchdog watchdog(name, 90);
            window->form()->actionProcessResults->trigger();
        }
        ticker.stop();
        const QString running = QString("The script '%1' is running.").arg(name);
        const QString ending =
            QString("The script '%1' is ending: it waits for the threads it started and frees its objects.").arg(name);
        EXPECT_EQ(checked.join(" | ").toStdString(),
                  QStringList({running, ending, ending + "\nStopping..."}).join(" | ").toStdString());
        EXPECT_TRUE(logContains(window->messages(), "Python script stopped"));
        window.reset();
        services.closeDocument(grammarWindow);
    }
    ASSERT_TRUE(other->saveToFile(otherPath));
    QFile saved(otherPath);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll(), QByteArray("01\x11\x22\x33" "56789"));
    EXPECT_TRUE(other->close());
}

// A window the stop window blocks may still be given the focus by the window
// manager while the stop window is out of sight (on another desktop): its
// shortcuts then come, and do nothing while the script runs. The other
// window keeps its edit unsaved and asks for no file; afterwards the same
// keys reach its action, and it saves what it holds.
TEST_F(ScriptStopTest, TheShortcutsOfABlockedWindowDoNothingWhileTheStopWindowShows)
{
    struct Case {
        const char *name;
        QKeySequence keys;
        bool undoes;  // the keys, once they come, undo the edit
    };
    const Case cases[] = {
        {"save", QKeySequence::Save, false},
        {"undo", QKeySequence::Undo, true},
        {"open", QKeySequence::Open, false},
    };
    HGRAMMAR grammar = services.reader.read(write("life.grammar", lifeGrammar));
    ASSERT_NE(grammar, nullptr);
    window = open(write("data.bin", QByteArray("\x01\x02\x03\x04", 4)));
    apply(window.get(), grammar);
    QComboBox *box = window->form()->comboBoxResultsScript;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString otherPath = write("other.bin", QByteArray("0123456789"));
        other = open(otherPath);
        other->slotFillOk(2, 3, QByteArray("\x11\x22\x33", 3));
        ASSERT_TRUE(other->isModified());
        asker.fileDialogs = 0;
        asker.files.push_back(otherPath);
        bool focused = false, pressed = false;
        QElapsedTimer sinceFocused;
        QTimer ticker;
        ticker.setInterval(20);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            QDialog *shown = ScriptRunWatch::stopWindow();
            if (!shown || ScriptRunWatch::phase() != ScriptRunWatch::Phase::Running) return;
            if (!focused) {
                // What the window manager does on the user's click.
                other->activateWindow();
                focused = true;
                sinceFocused.start();
                return;
            }
            if (!pressed && QApplication::activeWindow() != other.get() && sinceFocused.elapsed() < 10000) return;
            if (!pressed) {
                EXPECT_EQ(QApplication::activeWindow(), other.get());
                // Through the window, as the platform hands over a key press.
                QTest::keySequence(other->windowHandle(), c.keys);
                pressed = true;
                return;
            }
            ticker.stop();
            QTest::keyClick(shown, Qt::Key_Escape);
        });
        ticker.start();
        box->setCurrentIndex(box->findText("Spin results"));
        {
            Watchdog watchdog(c.name, 90);
            window->form()->actionProcessResults->trigger();
        }
        ticker.stop();
        EXPECT_TRUE(pressed);
        EXPECT_EQ(ScriptRunWatch::phase(), ScriptRunWatch::Phase::Ended);
        EXPECT_EQ(asker.fileDialogs, 0);
        QFile unsaved(otherPath);
        ASSERT_TRUE(unsaved.open(QIODevice::ReadOnly));
        EXPECT_EQ(unsaved.readAll(), QByteArray("0123456789"));
        EXPECT_TRUE(other->isModified());
        // With no stop window, the same keys reach the window's action.
        int fired = 0;
        for (QAction *action : other->findChildren<QAction *>())
            if (action->shortcuts().contains(c.keys))
                QObject::connect(action, &QAction::triggered, [&fired] { ++fired; });
        other->activateWindow();
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == other.get(); }, 10000));
        QTest::keySequence(other->windowHandle(), c.keys);
        EXPECT_EQ(fired, 1);
        ASSERT_TRUE(other->saveToFile(otherPath));
        QFile saved(otherPath);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_EQ(saved.readAll(), c.undoes ? QByteArray("0123456789") : QByteArray("01\x11\x22\x33" "56789"));
        EXPECT_TRUE(other->close());
        asker.files.clear();
        other.reset();
    }
}

}  // namespace
