// The mapping thread with real grammars over real files: a PNG made here with
// the PNG grammar fixture, record files of any size with a record grammar.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include "LeftBehind.h"
#include "grammarmgr.h"
#include "koscript.h"
#include "mappingthread.h"
#include "qt_test_support.h"
#include "scripttesting.h"

namespace {

const char recordsGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Records" start="Records file">
        <structure name="Records file" endian="little">
            <structure name="Record" repeatmax="unlimited">
                <number name="a" type="integer" length="4"/>
                <number name="b" type="integer" length="4"/>
            </structure>
        </structure>
    </grammar>
</rero>
)";

// A custom element whose reader in the language never returns.
QByteArray spinningGrammar(const char *language, const char *reader)
{
    QByteArray text = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Spin" start="Main">
        <scripts>
            <script name="Spinner" type="DataType" id="100" language="LANGUAGE">
                <source language="LANGUAGE">READER</source>
            </script>
        </scripts>
        <structure name="Main">
            <custom name="Forever" length="4" script="id:100"/>
        </structure>
    </grammar>
</rero>
)";
    text.replace("LANGUAGE", language);
    text.replace("READER", reader);
    return text;
}

struct Engine {
    HGRAMMARMGR manager = nullptr;
    HLOG log = nullptr;
    HLOGSRC source = nullptr;
    std::vector<HGRAMMAR> grammars;
    std::vector<HBYTEARRAY> arrays;
    QTemporaryDir folder;

    Engine()
    {
        EXPECT_EQ(RC_SUCCESS, GrammarManagerCreate(&manager));
        EXPECT_EQ(RC_SUCCESS, LogCreate(&log));
        EXPECT_EQ(RC_SUCCESS, LogSrcCreate(&source));
        EXPECT_EQ(RC_SUCCESS, LogAttachSrc(log, source));
    }
    ~Engine()
    {
        for (HBYTEARRAY array : arrays) ByteArrayDestroy(array);
        for (HGRAMMAR grammar : grammars) {
            GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
            GrammarDestroy(grammar, nullptr);
        }
        GrammarManagerDestroy(manager);
        LogSrcDestroy(source);
        LogDestroy(log);
    }
    HGRAMMAR grammar(const QString &path)
    {
        HSTRING name = nullptr;
        EXPECT_EQ(RC_SUCCESS, StringCreateFromUtf8String(&name, nullptr, path.toUtf8().constData()));
        char version[32] = "";
        HGRAMMAR grammar = nullptr;
        EXPECT_EQ(RC_SUCCESS, GrammarManagerReadFile(manager, version, name, log, &grammar));
        StringDestroy(name);
        if (grammar) grammars.push_back(grammar);
        return grammar;
    }
    HGRAMMAR grammarText(const char *text)
    {
        const QString path = folder.filePath(QString("g%1.grammar").arg(grammars.size()));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
        file.close();
        return grammar(path);
    }
    HBYTEARRAY bytes(const QString &path)
    {
        HBYTEARRAY array = nullptr;
        HBYTESTORAGE storage = nullptr;
        EXPECT_EQ(RC_SUCCESS, ByteArrayCreate(&array));
        EXPECT_EQ(RC_SUCCESS, ByteStorageCreateFromMappedFile(&storage, path.toUtf8().constData(), 1));
        EXPECT_EQ(RC_SUCCESS, ByteArrayAppend(array, storage));
        ByteStorageDestroy(storage);
        arrays.push_back(array);
        return array;
    }
    // A file of the size: zeros, sparse on disk.
    QString zeros(const QString &name, qint64 size)
    {
        const QString path = folder.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        EXPECT_TRUE(file.resize(size));
        return path;
    }
    QString png()
    {
        const QString path = folder.filePath("picture.png");
        QImage image(37, 21, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }
};

QString RootName(HPARSINGRESULTS results)
{
    HPARSINGRESULT root = nullptr, first = nullptr;
    int32 count = 0;
    if (ResultsQueryRootResult(results, &root) || ResultQueryChildCount(root, &count) || count == 0 ||
        ResultQueryChildByIndex(root, 0, &first))
        return QString();
    HSTRING name = nullptr;
    if (ResultQueryName(first, &name) || !name) return QString();
    return QString::fromUtf8(StringGetUTF8String(name));
}

int32 ResultCount(HPARSINGRESULTS results)
{
    int32 count = -1;
    EXPECT_EQ(RC_SUCCESS, ResultsQueryResultCount(results, &count));
    return count;
}

// The thread's signals as the window receives them: queued, in the GUI
// thread (a QSignalSpy would record them on the worker).
struct Recorder : QObject {
    QList<double> progress;
    QList<bool> results;  // the failed flags
    bool onGuiThread = true;

    explicit Recorder(MappingThread &thread)
    {
        connect(&thread, &MappingThread::progress, this, [this](double percent) { progress << percent; },
                Qt::QueuedConnection);
        connect(&thread, &MappingThread::mappingResults, this, [this](bool failed) {
            results << failed;
            onGuiThread = onGuiThread && QThread::currentThread() == qApp->thread();
        }, Qt::QueuedConnection);
    }
    // Runs the event loop until the condition holds or the time is up.
    template <typename Condition>
    static bool waitFor(Condition condition, int milliseconds = 180000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!condition()) {
            if (clock.elapsed() > milliseconds) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }
    bool waitResults(int count) { return waitFor([&] { return results.size() >= count; }); }
    bool waitProgress() { return waitFor([&] { return !progress.isEmpty(); }); }
};

// Counts the mappings that have ended on the workers made while it exists;
// made before them, gone after them.
struct EndedMappings {
    std::atomic<int> count{0};
    EndedMappings() { MappingWorker::mappingEnded = [this] { ++count; }; }
    ~EndedMappings()
    {
        WaitForLeftBehind(30000);  // a worker the thread left behind may still call it
        MappingWorker::mappingEnded = nullptr;
    }
    // Until that many have ended, without turning the event loop: their
    // deliveries wait in the queue.
    bool waitFor(int mappings)
    {
        QElapsedTimer clock;
        clock.start();
        while (count < mappings && clock.elapsed() < 180000) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return count >= mappings;
    }
};

// Delivers what the workers have posted so far, and what the mapping thread
// passed on from it in turn.
void DeliverPosted()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents();
}

// The delivered list: checked, then released.
struct Delivered {
    HPARSINGRESULTS list;
    explicit Delivered(MappingThread &thread) : list(thread.results()) {}
    ~Delivered()
    {
        if (list) ResultsDestroy(list);
    }
};

TEST(MappingThreadTest, MapsAPngAndDeliversOnTheGuiThread)
{
    Engine engine;
    MappingThread thread;
    EXPECT_EQ(nullptr, thread.results());
    Recorder recorder(thread);

    thread.startMapping(engine.grammar(BYTELOUPE_TEST_DATA "/grammars/png.grammar"), engine.bytes(engine.png()),
                        engine.source);
    EXPECT_TRUE(thread.isBusy());
    ASSERT_TRUE(recorder.waitResults(1));
    EXPECT_EQ(QList<bool>{false}, recorder.results);
    EXPECT_TRUE(recorder.onGuiThread);
    ASSERT_GE(recorder.progress.size(), 1);
    EXPECT_EQ(0.0, recorder.progress.last());
    EXPECT_TRUE(Recorder::waitFor([&] { return !thread.isBusy(); }));

    Delivered results(thread);
    ASSERT_NE(nullptr, results.list);
    EXPECT_GT(ResultCount(results.list), 10);
    HBYTEARRAY attached = nullptr;
    EXPECT_EQ(RC_SUCCESS, ResultsQueryByteArray(results.list, &attached));
    EXPECT_EQ(engine.arrays[0], attached);
}

TEST(MappingThreadTest, ProgressIsThrottledToWholePercentSteps)
{
    Engine engine;
    MappingThread thread;
    Recorder recorder(thread);
    thread.startMapping(engine.grammarText(recordsGrammar), engine.bytes(engine.zeros("records", 4 << 20)),
                        engine.source);
    ASSERT_TRUE(recorder.waitResults(1));
    const QList<double> &progress = recorder.progress;
    ASSERT_GE(progress.size(), 3);
    EXPECT_LE(progress.size(), 103);
    double last = 0;
    for (int i = 0; i < progress.size() - 1; i++) {
        const double value = progress[i];
        if (value != 0.0) {
            EXPECT_GT(value, last + 1.0) << "report " << i;
        }
        last = value;
    }
    EXPECT_EQ(0.0, progress.last());
    Delivered results(thread);
    EXPECT_GE(ResultCount(results.list), 2 * (4 << 20) / 8) << "both numbers of every record";
}

TEST(MappingThreadTest, FailedMappingStillDeliversItsList)
{
    Engine engine;
    MappingThread thread;
    Recorder recorder(thread);
    thread.startMapping(engine.grammar(BYTELOUPE_TEST_DATA "/grammars/png.grammar"),
                        engine.bytes(engine.zeros("not-a-png", 64)), engine.source);
    ASSERT_TRUE(recorder.waitResults(1));
    EXPECT_EQ(QList<bool>{true}, recorder.results);
    Delivered results(thread);
    EXPECT_NE(nullptr, results.list);
}

// The bytes all results lists of the process hold.
int64_t ListsMemory()
{
    uint64 bytes = 0;
    EXPECT_EQ(RC_SUCCESS, ResultsQueryMemoryInUse(&bytes));
    return int64_t(bytes);
}

TEST(MappingThreadTest, DroppedListsAreKeptNowhere)
{
    Engine engine;
    EndedMappings ended;
    MappingThread thread;
    Recorder recorder(thread);
    HGRAMMAR records = engine.grammarText(recordsGrammar);
    const int64_t before = ListsMemory();
    // Dropped after its worker finished, while the delivery waits unseen in
    // the queue.
    thread.startMapping(records, engine.bytes(engine.zeros("small", 64 << 10)), engine.source);
    ASSERT_TRUE(ended.waitFor(1));
    thread.abandonMapping();
    ASSERT_TRUE(WaitForLeftBehind(10000));
    // The stopped mapping ends on the worker and its stale delivery is
    // dropped by the event loop, both whenever the machine gets to them.
    EXPECT_TRUE(Recorder::waitFor([&] { return !thread.droppedMappingRuns() && ListsMemory() <= before; }));
    EXPECT_TRUE(recorder.results.isEmpty());

    // Delivered, then dropped by the window.
    thread.startMapping(records, engine.bytes(engine.zeros("small2", 64 << 10)), engine.source);
    ASSERT_TRUE(recorder.waitResults(1));
    ResultsDestroy(thread.results());
    thread.releaseResults();
    EXPECT_EQ(nullptr, thread.results());
    EXPECT_LE(ListsMemory(), before);
}

TEST(MappingThreadTest, NewestRequestReplacesTheRunningOne)
{
    Engine engine;
    MappingThread thread;
    Recorder recorder(thread);
    HGRAMMAR records = engine.grammarText(recordsGrammar);
    HBYTEARRAY big = engine.bytes(engine.zeros("big", 8 << 20));
    thread.startMapping(records, big, engine.source);
    // The same data again: each request replaces the one before; only the newest delivers.
    thread.startMapping(records, big, engine.source);
    thread.startMapping(records, big, engine.source);
    EXPECT_EQ(nullptr, thread.results());
    ASSERT_TRUE(recorder.waitResults(1));
    EXPECT_TRUE(Recorder::waitFor([&] { return !thread.isBusy(); }));
    // Checks that no other delivery follows within a while (none may come).
    QTest::qWait(200);
    EXPECT_EQ(1, recorder.results.size());
    {
        Delivered first(thread);
        EXPECT_NE(nullptr, first.list);
    }

    // Another grammar replaces the running mapping at once.
    recorder.progress.clear();
    thread.startMapping(records, engine.bytes(engine.zeros("huge", 1LL << 30)), engine.source);
    EXPECT_EQ(nullptr, thread.results()) << "a new request releases the delivered list";
    ASSERT_TRUE(recorder.waitProgress());
    HGRAMMAR png = engine.grammar(BYTELOUPE_TEST_DATA "/grammars/png.grammar");
    thread.startMapping(png, engine.bytes(engine.png()), engine.source);
    ASSERT_TRUE(recorder.waitResults(2));
    EXPECT_TRUE(Recorder::waitFor([&] { return !thread.isBusy(); }));
    EXPECT_EQ((QList<bool>{false, false}), recorder.results);
    Delivered results(thread);
    EXPECT_EQ("PNG file", RootName(results.list).left(8)) << RootName(results.list).toStdString();
}

TEST(MappingThreadTest, AbandonedMappingDeliversNothingAndTheNextRequestIsServed)
{
    Engine engine;
    MappingThread thread;
    Recorder recorder(thread);
    HGRAMMAR records = engine.grammarText(recordsGrammar);
    thread.startMapping(records, engine.bytes(engine.zeros("huge", 1LL << 30)), engine.source);
    ASSERT_TRUE(recorder.waitFor([&] { return !recorder.progress.isEmpty() && recorder.progress.last() > 0; }));
    thread.abandonMapping();
    EXPECT_FALSE(thread.isBusy());
    // It stops when asked; it is only not waited for.
    ASSERT_TRUE(Recorder::waitFor([&] { return !thread.droppedMappingRuns(); }, 10000));
    DeliverPosted();  // all it reported before it ended
    const int progressSeen = recorder.progress.size();
    EXPECT_EQ(0.0, recorder.progress.last()) << "the dropped mapping's progress ends";
    EXPECT_TRUE(recorder.results.isEmpty());
    EXPECT_EQ(nullptr, thread.results());

    // The next request is served, and its delivery is the only one.
    thread.startMapping(records, engine.bytes(engine.zeros("small", 64)), engine.source);
    ASSERT_TRUE(recorder.waitResults(1));
    EXPECT_EQ(QList<bool>{false}, recorder.results);
    EXPECT_GT(recorder.progress.size(), progressSeen);
    Delivered results(thread);
    EXPECT_GE(ResultCount(results.list), 16) << "both numbers of eight records";

    thread.abandonMapping();
    thread.startMapping(records, engine.bytes(engine.zeros("small2", 64)), engine.source);
    ASSERT_TRUE(recorder.waitResults(2));
    EXPECT_EQ(0, LeftBehindRunning());
}

// The results of a dropped mapping go when it is dropped, or when its mapper
// returns: also a list that was finished and not yet handed over.
TEST(MappingThreadTest, DroppedMappingGivesItsResultsMemoryBack)
{
    Engine engine;
    EndedMappings ended;
    MappingThread thread;
    Recorder recorder(thread);
    HGRAMMAR records = engine.grammarText(recordsGrammar);
    uint64 before = 0, inUse = 0;
    ASSERT_EQ(RC_SUCCESS, ResultsQueryMemoryInUse(&before));

    // Finished on the worker; its delivery waits for the event loop, which
    // does not run meanwhile.
    thread.startMapping(records, engine.bytes(engine.zeros("records", 64)), engine.source);
    ASSERT_TRUE(ended.waitFor(1));
    ASSERT_EQ(RC_SUCCESS, ResultsQueryMemoryInUse(&inUse));
    ASSERT_GT(inUse, before);
    thread.abandonMapping();
    ASSERT_EQ(RC_SUCCESS, ResultsQueryMemoryInUse(&inUse));
    EXPECT_EQ(inUse, before) << "a finished list that was not handed over";

    // Dropped while it maps: its list goes as soon as it has stopped.
    thread.startMapping(records, engine.bytes(engine.zeros("huge", 1LL << 30)), engine.source);
    ASSERT_TRUE(Recorder::waitFor([&] { return ResultsQueryMemoryInUse(&inUse) == RC_SUCCESS && inUse > before; }));
    thread.abandonMapping();
    ASSERT_TRUE(Recorder::waitFor([&] { return !thread.droppedMappingRuns(); }, 10000));
    ASSERT_EQ(RC_SUCCESS, ResultsQueryMemoryInUse(&inUse));
    EXPECT_EQ(inUse, before);
    EXPECT_TRUE(recorder.results.isEmpty());
}

TEST(MappingThreadTest, ClosingDuringAGigabyteMappingReturnsPromptly)
{
    Engine engine;
    auto thread = std::make_unique<MappingThread>();
    Recorder recorder(*thread);
    thread->startMapping(engine.grammarText(recordsGrammar), engine.bytes(engine.zeros("huge", 1LL << 30)),
                         engine.source);
    ASSERT_TRUE(recorder.waitProgress());
    thread.reset();
    // Left behind, it still stops as soon as it looks at the request.
    EXPECT_TRUE(WaitForLeftBehind(10000));
}

// A worker whose script never returns is left behind: closing does not wait
// for it, and neither does an edit of the bytes it maps, which maps its own
// snapshot. The script stops when asked, so the worker ends soon after: also
// a Python script that catches the stop, a Lua script whose time goes to a
// long library call, and one whose coroutine took its hook away. Each reader
// makes the file SIGN as it begins to spin.
TEST(MappingThreadTest, NeitherClosingNorAnEditWaitsForAScriptThatNeverReturns)
{
    HSCRIPTENGINE_MODULE lua = nullptr, python = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineModuleCreate(&lua, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_LUA, nullptr,
                                                   nullptr));
    ASSERT_EQ(RC_SUCCESS, ScriptEngineModuleCreate(&python, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_PYTHON,
                                                   nullptr, nullptr));
    struct Case {
        const char *language;
        const char *reader;
    };
    const Case cases[] = {
        {"Lua", "function parseByteRange(element, byteView, start, length, results)\n"
                "  io.open('SIGN', 'w'):close()\n  while true do end\nend"},
        {"Lua", "function parseByteRange(element, byteView, start, length, results)\n"
                "  io.open('SIGN', 'w'):close()\n"
                "  while true do local s = string.rep('ab', 5000000) end\nend"},
        {"Lua", "function parseByteRange(element, byteView, start, length, results)\n"
                "  io.open('SIGN', 'w'):close()\n"
                "  local co = coroutine.create(function() debug.sethook() while true do end end)\n"
                "  while true do coroutine.resume(co) end\nend"},
        {"Python", "\ndef parseByteRange(element, byteView, start, length, results):\n"
                   "    open('SIGN', 'w').close()\n"
                   "    while True:\n        try:\n            while True:\n                pass\n"
                   "        except:\n            pass\n"},
    };
    bool ended = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reader);
        Engine engine;
        auto thread = std::make_unique<MappingThread>();
        Recorder recorder(*thread);
        HBYTEARRAY bytes = engine.bytes(engine.zeros("four", 16));
        const QString sign = engine.folder.filePath("sign");
        QByteArray reader(c.reader);
        reader.replace("SIGN", sign.toUtf8());
        const QByteArray grammar = spinningGrammar(c.language, reader.constData());
        thread->startMapping(engine.grammarText(grammar.constData()), bytes, engine.source);
        ASSERT_TRUE(Recorder::waitFor([&] { return QFile::exists(sign); }, 30000)) << "the reader spins";
        ASSERT_TRUE(thread->isBusy());
        const BYTEARRAYRANGE range = {0, 4};
        EXPECT_EQ(RC_SUCCESS, ByteArrayDeleteRange(bytes, &range));
        ASSERT_TRUE(QFile::remove(sign));
        thread->abandonMapping();
        thread->startMapping(engine.grammarText(grammar.constData()), bytes, engine.source);
        ASSERT_TRUE(Recorder::waitFor([&] { return QFile::exists(sign); }, 30000)) << "the next reader spins";
        thread.reset();
        EXPECT_EQ(0, recorder.results.size());
        ended = WaitForLeftBehind(30000);
        EXPECT_TRUE(ended);
        if (!ended) break;
    }
    // The interpreter stays while a thread left behind may still use it.
    if (ended) ScriptEngineModuleDestroy(python);
    ScriptEngineModuleDestroy(lua);
}

// Whether a thread named name (Qt names a QThread's thread after its class)
// is in one of the system calls: there a script waits once it has begun its wait.
bool ThreadWaitsIn(const char *name, const std::vector<long> &calls)
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        QFile syscall(tasks.filePath(task + QStringLiteral("/syscall")));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name ||
            !syscall.open(QIODevice::ReadOnly))
            continue;
        bool number = false;
        const long call = syscall.readAll().split(' ').value(0).trimmed().toLong(&number);
        if (number && std::find(calls.begin(), calls.end(), call) != calls.end()) return true;
    }
    return false;
}

// A script element that waits in a system call or for a child, or loops:
// the stop of its mapping (its window closed) reaches it on the worker as a
// window script's stop reaches it, so the wait ends, the child with it, and
// the worker soon after. SIGN is a file the script or its child makes once
// it runs; the window closes once the worker is in the script's wait. What
// the script changed in the process (its working folder) is put back.
TEST(MappingThreadTest, AClosedWindowsScriptElementEndsItsWaitAndItsChild)
{
    HSCRIPTENGINE_MODULE lua = nullptr, python = nullptr;
    ASSERT_EQ(RC_SUCCESS, ScriptEngineModuleCreate(&lua, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_LUA, nullptr,
                                                   nullptr));
    ASSERT_EQ(RC_SUCCESS, ScriptEngineModuleCreate(&python, SCRIPT_ENGINE_MODULE_MODE_OWN, SCRIPT_ENGINE_PYTHON,
                                                   nullptr, nullptr));
    struct Case {
        const char *name;
        const char *language;
        const char *source;
        bool custom;  // the reader of a custom element rather than a script element
        std::vector<long> waits;  // the system calls of the wait (none: a loop)
    };
    const std::vector<long> sleep = {SYS_clock_nanosleep, SYS_ppoll};
    const Case cases[] = {
        {"time.sleep", "Python", "import time\nopen('SIGN', 'w').close()\ntime.sleep(1000)\n", false, sleep},
        {"time.sleep in a reader", "Python",
         "\nimport time\ndef parseByteRange(element, byteView, start, length, results):\n"
         "    open('SIGN', 'w').close()\n    time.sleep(1000)\n",
         true, sleep},
        {"subprocess.run", "Python", "import subprocess\nsubprocess.run(['sh', '-c', ': > SIGN; exec sleep 1000'])\n",
         false, {SYS_wait4}},
        // Its read of the child's output waits first in the stoppable wait.
        {"subprocess.check_output", "Python",
         "import subprocess\nsubprocess.check_output(['sh', '-c', ': > SIGN; exec sleep 1000'])\n", false,
         {SYS_ppoll}},
        {"Popen in a with", "Python",
         "import subprocess\nwith subprocess.Popen(['sh', '-c', ': > SIGN; exec sleep 1000']) as child:\n"
         "    child.wait()\n",
         false, {SYS_wait4}},
        {"time.sleep in another working folder", "Python",
         "import os, time\nos.chdir('/')\nopen('SIGN', 'w').close()\ntime.sleep(1000)\n", false, sleep},
        {"python loop", "Python", "open('SIGN', 'w').close()\nwhile True:\n    pass\n", false, {}},
        {"lua loop", "Lua", "io.open('SIGN', 'w'):close()\nwhile true do end\n", false, {}},
    };
    bool ended = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Engine engine;
        const QString sign = engine.folder.filePath("sign");
        QByteArray source(c.source);
        source.replace("SIGN", sign.toUtf8());
        QByteArray grammar;
        if (c.custom) {
            grammar = spinningGrammar(c.language, source.constData());
        } else {
            grammar = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Waits" start="Main">
        <structure name="Main">
            <scriptelement name="Waiter">
                <script name="waiter">
                    <source language="LANGUAGE">SOURCE</source>
                </script>
            </scriptelement>
        </structure>
    </grammar>
</rero>
)";
            grammar.replace("LANGUAGE", c.language);
            grammar.replace("SOURCE", source);
        }
        const int childrenBefore = LiveChildCount();
        const QString folderBefore = QDir::currentPath();
        auto thread = std::make_unique<MappingThread>();
        Recorder recorder(*thread);
        thread->startMapping(engine.grammarText(grammar.constData()), engine.bytes(engine.zeros("four", 16)),
                             engine.source);
        ASSERT_TRUE(Recorder::waitFor([&] { return QFile::exists(sign); }, 30000));
        if (!c.waits.empty()) {
            ASSERT_TRUE(Recorder::waitFor([&] { return ThreadWaitsIn("MappingWorker", c.waits); }, 30000));
        }
        QElapsedTimer closed;
        closed.start();
        thread.reset();
        ended = WaitForLeftBehind(30000);
        printf("[ measured ] %s: the worker ended %lld ms after the close\n", c.name,
               static_cast<long long>(closed.elapsed()));
        EXPECT_TRUE(ended);
        EXPECT_TRUE(Recorder::waitFor([&] { return LiveChildCount() <= childrenBefore; }, 30000));
        EXPECT_EQ(folderBefore, QDir::currentPath());
        EXPECT_EQ(0, recorder.results.size());
        if (!ended) break;
    }
    // The interpreter stays while a thread left behind may still use it.
    if (ended) ScriptEngineModuleDestroy(python);
    ScriptEngineModuleDestroy(lua);
}

}  // namespace
