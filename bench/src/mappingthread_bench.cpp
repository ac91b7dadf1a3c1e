// How long the GUI thread's event loop stalls while a mapping thread maps a
// 1 GB file: a 1 ms timer measures the largest gap between its ticks.
//   bench_mappingthread [FOLDER]   (default /tmp; a sparse 1 GB file is made
//                                    there and removed afterwards)
// Runs: the event loop alone (baseline); a block grammar over the whole file
// to the end; a record grammar for five seconds, then the thread is destroyed
// as a closing window does (the close is part of the measured loop).
#include <stdio.h>

#include <memory>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include "grammarmgr.h"
#include "mappingthread.h"
#include "trace.h"

namespace {

const char blocksGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Blocks" start="File">
        <structure name="File">
            <structure name="Block" repeatmax="unlimited">
                <number name="tag" type="integer" length="4"/>
                <binary name="data" length="4092"/>
            </structure>
        </structure>
    </grammar>
</rero>
)";

const char recordsGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Records" start="File">
        <structure name="File" endian="little">
            <structure name="Record" repeatmax="unlimited">
                <number name="a" type="integer" length="4"/>
                <number name="b" type="integer" length="4"/>
            </structure>
        </structure>
    </grammar>
</rero>
)";

struct Stall {
    qint64 longestMs = 0;
    qint64 ticks = 0;
    qint64 over50 = 0;  // gaps longer than 50 ms
    qint64 over20 = 0;
};

// Runs the event loop until done() is true, timing the gaps between ticks.
template <typename Done>
Stall Measure(Done done)
{
    Stall stall;
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.elapsed();
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QEventLoop loop;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        stall.longestMs = std::max(stall.longestMs, now - last);
        if (now - last > 50) stall.over50++;
        if (now - last > 20) stall.over20++;
        last = now;
        stall.ticks++;
        if (done()) loop.quit();
    });
    timer.start(1);
    loop.exec();
    return stall;
}

HGRAMMAR ReadGrammar(HGRAMMARMGR manager, const QString &path, const char *text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return nullptr;
    file.write(text);
    file.close();
    HSTRING name = nullptr;
    StringCreateFromUtf8String(&name, nullptr, path.toUtf8().constData());
    char version[32] = "";
    HGRAMMAR grammar = nullptr;
    RC rc = GrammarManagerReadFile(manager, version, name, nullptr, &grammar);
    StringDestroy(name);
    QFile::remove(path);
    return rc == RC_SUCCESS ? grammar : nullptr;
}

}  // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TraceInit(nullptr, nullptr);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp");
    const QString dataPath = folder + "/byteloupe-bench-1g.bin";
    {
        QFile data(dataPath);
        if (!data.open(QIODevice::WriteOnly) || !data.resize(1LL << 30)) {
            fprintf(stderr, "cannot make %s\n", qPrintable(dataPath));
            return 1;
        }
    }
    HGRAMMARMGR manager = nullptr;
    GrammarManagerCreate(&manager);
    HGRAMMAR blocks = ReadGrammar(manager, folder + "/byteloupe-bench-blocks.grammar", blocksGrammar);
    HGRAMMAR records = ReadGrammar(manager, folder + "/byteloupe-bench-records.grammar", recordsGrammar);
    HBYTEARRAY array = nullptr;
    HBYTESTORAGE storage = nullptr;
    ByteArrayCreate(&array);
    if (!blocks || !records || ByteStorageCreateFromMappedFile(&storage, dataPath.toUtf8().constData(), 1) ||
        ByteArrayAppend(array, storage)) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    ByteStorageDestroy(storage);

    QElapsedTimer clock;
    clock.start();
    Stall idle = Measure([&] { return clock.elapsed() > 2000; });
    printf("baseline, event loop alone for 2 s: longest stall %lld ms over %lld ticks (%lld over 20 ms)\n",
           (long long)idle.longestMs, (long long)idle.ticks, (long long)idle.over20);

    {
        MappingThread thread;
        bool finished = false;
        int progressEvents = 0;
        QObject::connect(&thread, &MappingThread::mappingResults, [&] { finished = true; });
        QObject::connect(&thread, &MappingThread::progress, [&] { progressEvents++; });
        clock.restart();
        thread.startMapping(blocks, array, nullptr);
        Stall mapped = Measure([&] { return finished; });
        HPARSINGRESULTS results = thread.results();
        int32 count = 0;
        ResultsQueryResultCount(results, &count);
        ResultsDestroy(results);
        printf("block grammar over 1 GB to the end: %.1f s, %d results, %d progress events, "
               "longest stall %lld ms over %lld ticks (%lld over 20 ms, %lld over 50 ms)\n",
               clock.elapsed() / 1000.0, count, progressEvents, (long long)mapped.longestMs, (long long)mapped.ticks,
               (long long)mapped.over20, (long long)mapped.over50);
    }
    {
        auto thread = std::make_unique<MappingThread>();
        clock.restart();
        thread->startMapping(records, array, nullptr);
        qint64 closeMs = -1;
        // The close runs in one tick; the next tick ends the loop, so the
        // close counts as a stall.
        Stall running = Measure([&] {
            if (!thread) return true;
            if (clock.elapsed() < 5000) return false;
            QElapsedTimer closing;
            closing.start();
            thread.reset();
            closeMs = closing.elapsed();
            return false;
        });
        printf("record grammar over 1 GB for 5 s, then closed: longest stall %lld ms (the close took %lld ms) "
               "over %lld ticks (%lld over 20 ms, %lld over 50 ms)\n",
               (long long)running.longestMs, (long long)closeMs, (long long)running.ticks,
               (long long)running.over20, (long long)running.over50);
    }
    ByteArrayDestroy(array);
    GrammarManagerUnregisterGrammar(manager, nullptr, blocks);
    GrammarDestroy(blocks, nullptr);
    GrammarManagerUnregisterGrammar(manager, nullptr, records);
    GrammarDestroy(records, nullptr);
    GrammarManagerDestroy(manager);
    QFile::remove(dataPath);
    return 0;
}
