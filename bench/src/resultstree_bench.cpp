// The results tree over mappings of a record grammar (one structure and one
// number per record, all records children of one top-level row): building the
// model, expanding the row of 100,000 records in a real view, and the heap the
// tree adds per result while a 1,000,000-record row is expanded and shown.
#include <malloc.h>

#include <map>

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include "grammarmgr.h"
#include "resultstreemodel.h"
#include "resultstreeview.h"
#include "structuremapper.h"

namespace {

const char recordsGrammar[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<rero version="1.17">
    <grammar name="Records" start="Records file">
        <structure name="Records file" endian="little">
            <structure name="Record" repeatmax="unlimited">
                <number name="a" type="integer" length="4"/>
            </structure>
        </structure>
    </grammar>
</rero>
)";

// Results of a mapping of records 4-byte records, kept for the whole run.
HPARSINGRESULTS Mapped(int records)
{
    static std::map<int, HPARSINGRESULTS> lists;
    static QTemporaryDir folder;
    static HGRAMMAR grammar = nullptr;
    if (lists.count(records)) return lists[records];
    if (!grammar) {
        const QString path = folder.filePath("records.grammar");
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(recordsGrammar);
        file.close();
        HGRAMMARMGR manager = nullptr;
        GrammarManagerCreate(&manager);
        HSTRING name = nullptr;
        StringCreateFromUtf8String(&name, nullptr, path.toUtf8().constData());
        char version[32] = "";
        GrammarManagerReadFile(manager, version, name, nullptr, &grammar);
        StringDestroy(name);
    }
    const QByteArray content(records * 4, '\x01');
    HBYTEARRAY bytes = nullptr;
    HBYTESTORAGE storage = nullptr;
    ByteArrayCreate(&bytes);
    ByteStorageCreateFromMemory(&storage, reinterpret_cast<const uint8 *>(content.constData()),
                                BYTEARRAYLENGTH(content.size()), false);
    ByteArrayAppend(bytes, storage);
    ByteStorageDestroy(storage);
    HPARSINGRESULTS results = nullptr;
    ResultsCreate(&results);
    ResultsSetByteArray(results, bytes);
    MAPPING_RUNTIME_DATA *mapper = nullptr;
    StructureMapperCreate(&mapper, STRUCTURE_MAPPER_ENVIRONMENT_MAPPING, grammar, bytes, nullptr);
    bool failed = false;
    StructureMapperProcessFile(mapper, results, &failed, nullptr);
    StructureMapperDestroy(mapper);
    ByteArrayDestroy(bytes);
    return lists[records] = results;
}

int32 ResultCount(HPARSINGRESULTS results)
{
    int32 count = 0;
    ResultsQueryResultCount(results, &count);
    return count;
}

void BM_ModelCreate(benchmark::State &state)
{
    HPARSINGRESULTS results = Mapped(int(state.range(0)));
    for (auto _ : state) {
        ResultsTreeModel model(results);
        benchmark::DoNotOptimize(model.index(0, 0).data());
    }
    state.counters["results"] = ResultCount(results);
}
BENCHMARK(BM_ModelCreate)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// A fresh model each time: every item of the expanded row is new.
void BM_ExpandRow(benchmark::State &state)
{
    HPARSINGRESULTS results = Mapped(int(state.range(0)));
    ResultsTreeView view;
    view.resize(800, 600);
    view.show();
    for (auto _ : state) {
        state.PauseTiming();
        auto model = std::make_unique<ResultsTreeModel>(results);
        view.setModel(model.get());
        QCoreApplication::processEvents();
        state.ResumeTiming();
        view.expand(model->index(0, 0));
        view.viewport()->repaint();
        QCoreApplication::processEvents();
        state.PauseTiming();
        view.setModel(nullptr);
        model.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ExpandRow)->Arg(100000)->Unit(benchmark::kMillisecond);

// Heap the tree holds while the row of all records is expanded and its first
// screen and its last screen have been shown, per result of the list.
void BM_BytesPerResult(benchmark::State &state)
{
    HPARSINGRESULTS results = Mapped(int(state.range(0)));
    double bytesPerResult = 0;
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        {
            ResultsTreeView view;
            view.resize(800, 600);
            view.show();
            ResultsTreeModel model(results);
            view.setModel(&model);
            view.expand(model.index(0, 0));
            view.viewport()->repaint();
            view.scrollToBottom();
            view.viewport()->repaint();
            QCoreApplication::processEvents();
            bytesPerResult = double(mallinfo2().uordblks - before) / ResultCount(results);
            view.setModel(nullptr);
        }
    }
    state.counters["bytes_per_result"] = bytesPerResult;
}
BENCHMARK(BM_BytesPerResult)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same without a view: the model's own share, rows asked as a view
// asks for one screen.
void BM_ModelBytesPerResult(benchmark::State &state)
{
    HPARSINGRESULTS results = Mapped(int(state.range(0)));
    double bytesPerResult = 0;
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        ResultsTreeModel model(results);
        const QModelIndex row = model.index(0, 0);
        const int count = model.rowCount(row);
        for (int r = 0; r < 40; ++r)
            for (int column = 0; column < 6; ++column) benchmark::DoNotOptimize(model.index(r, column, row).data());
        benchmark::DoNotOptimize(model.index(count - 1, 0, row).data());
        bytesPerResult = double(mallinfo2().uordblks - before) / ResultCount(results);
    }
    state.counters["bytes_per_result"] = bytesPerResult;
}
BENCHMARK(BM_ModelBytesPerResult)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
