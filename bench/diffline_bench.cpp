// The comparison line layout on a large result: about 4 GiB a side in
// synthetic entries (equal stretches with small differences between them),
// over sparse files of that size. Each measurement has its baseline in the
// same run:
//   rebuild (a change of bytes per line)  vs. one plain pass over the entries
//   one line looked up at random          vs. one entry looked up at random
//   one comparison line produced          vs. one plain hex line of the same file
// The layout's memory is reported as the resident growth of building it.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "array.h"
#include "bytearray.h"
#include "giofile.h"
#include "kodiff.h"
#include "kodiffline.h"
#include "lineproducerdiff.h"
#include "lineproducersimple.h"
#include "strutil.h"

namespace {

const uint64 GiB = 1024ull * 1024 * 1024;

long ResidentKiB()
{
    long pages = 0, resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm) return 0;
    if (fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(statm);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A sparse file of the size, read on demand (zeros).
HBYTEARRAY SparseArray(const std::string &path, uint64 size)
{
    FILE *file = fopen(path.c_str(), "wb");
    if (!file || ftruncate(fileno(file), (off_t)size) != 0) abort();
    fclose(file);
    HGIO gio = nullptr;
    HBYTESTORAGE storage = nullptr;
    HBYTEARRAY array = nullptr;
    if (GioCreateFile(&gio) != RC_SUCCESS || GioOpenFile(gio, GIO_OPEN_READ, path.c_str()) != RC_SUCCESS ||
        ByteStorageCreateFromFile(&storage, gio) != RC_SUCCESS || ByteArrayCreate(&array) != RC_SUCCESS ||
        ByteArrayAppend(array, storage) != RC_SUCCESS)
        abort();
    ByteStorageDestroy(storage);
    GioDestroy(gio);
    unlink(path.c_str());  // the open file keeps its bytes
    return array;
}

// One result, its layout and both kinds of producer over 4 GiB sides; built
// once for every benchmark of the same entry count.
struct Comparison
{
    uint32 entries = 0;
    uint64 referenceSize = 0, candidateSize = 0;
    HDIFF diff = nullptr;
    HDIFFLINE layout = nullptr;
    HBYTEARRAY arrays[2] = {nullptr, nullptr};
    HLINEPRODUCER producers[2] = {nullptr, nullptr};
    HLINEPRODUCER plain = nullptr;
    HSTRINGFACTORY factory = nullptr;
    long layoutKiB = 0;

    explicit Comparison(uint32 pairs)
    {
        // Pairs of (equal stretch, difference); the stretch length is chosen
        // so that a side comes to about 4 GiB.
        const uint64 stretch = 4 * GiB / pairs;
        std::mt19937_64 random(5);
        if (DiffCreate(&diff, nullptr) != RC_SUCCESS) abort();
        for (uint32 pair = 0; pair < pairs; pair++)
        {
            const uint64 equal = stretch - 16 + random() % 16;
            const uint64 r = random() % 24, c = random() % 24;
            if (DiffAppendEqualEntry(diff, 8 * equal) != RC_SUCCESS ||
                DiffAppendDifferenceEntry(diff, 8 * r, 8 * c) != RC_SUCCESS)
                abort();
            referenceSize += equal + r;
            candidateSize += equal + c;
        }
        entries = 2 * pairs;
        const char *tmp = getenv("TMPDIR");
        const std::string folder = tmp && *tmp ? tmp : "/tmp";
        arrays[0] = SparseArray(folder + "/diffline_bench_reference", referenceSize);
        arrays[1] = SparseArray(folder + "/diffline_bench_candidate", candidateSize);
        if (StringFactoryCreate(&factory, nullptr, 0) != RC_SUCCESS) abort();
        const long before = ResidentKiB();
        if (DiffLineCreate(&layout, diff) != RC_SUCCESS || DiffLineSetBytesPerLine(layout, 16) != RC_SUCCESS) abort();
        layoutKiB = ResidentKiB() - before;
        for (int side = 0; side < 2; side++)
            if (LineProducerDiffCreate(&producers[side], arrays[side], factory, layout, side) != RC_SUCCESS ||
                LineProducerSetBytesPerLine(producers[side], 16) != RC_SUCCESS)
                abort();
        if (LineProducerSimpleCreate(&plain, arrays[0], factory) != RC_SUCCESS ||
            LineProducerSetBytesPerLine(plain, 16) != RC_SUCCESS)
            abort();
    }

    static Comparison &Get(uint32 pairs)
    {
        static Comparison *held = nullptr;
        if (!held || held->entries != 2 * pairs)
        {
            delete held;
            held = new Comparison(pairs);
        }
        return *held;
    }

    ~Comparison()
    {
        for (HLINEPRODUCER producer : {producers[0], producers[1], plain}) LineProducerDestroy(producer);
        DiffLineDestroy(layout);
        DiffDestroy(diff);
        for (HBYTEARRAY array : arrays) ByteArrayDestroy(array);
        StringFactoryDestroy(factory);
    }

    uint64 LineCount()
    {
        uint64 count = 0;
        if (DiffLineQueryLineCount(layout, &count) != RC_SUCCESS) abort();
        return count;
    }
};

void Describe(benchmark::State &state, Comparison &comparison)
{
    state.counters["entries"] = comparison.entries;
    state.counters["sideGiB"] = (double)comparison.referenceSize / GiB;
    state.counters["lines"] = (double)comparison.LineCount();
    state.counters["layoutKiB"] = (double)comparison.layoutKiB;
}

void BM_LayoutRebuild(benchmark::State &state)
{
    Comparison &comparison = Comparison::Get((uint32)state.range(0));
    int32 width = 16;
    for (auto _ : state)
    {
        width = width == 16 ? 17 : 16;
        if (DiffLineSetBytesPerLine(comparison.layout, width) != RC_SUCCESS) abort();
    }
    if (DiffLineSetBytesPerLine(comparison.layout, 16) != RC_SUCCESS) abort();
    Describe(state, comparison);
}

// Baseline: the least any rebuild must do, one pass over the entries.
void BM_EntryPass(benchmark::State &state)
{
    Comparison &comparison = Comparison::Get((uint32)state.range(0));
    for (auto _ : state)
    {
        uint64 cells = 0;
        DiffForEachEntry(
            comparison.diff,
            [](HDIFFENTRY entry, void *userData) {
                uint64 bits = 0;
                RC rc = DiffEntryQueryMaxLength(entry, &bits);
                *(uint64 *)userData += bits / 8;
                return rc;
            },
            &cells);
        benchmark::DoNotOptimize(cells);
    }
    Describe(state, comparison);
}

void BM_QueryLine(benchmark::State &state)
{
    Comparison &comparison = Comparison::Get((uint32)state.range(0));
    const uint64 lines = comparison.LineCount();
    std::mt19937_64 random(1);
    for (auto _ : state)
    {
        uint64 position = 0, offset = 0;
        uint32 entry = 0;
        if (DiffLineQueryLine(comparison.layout, random() % lines, 1, &position, &entry, &offset) != RC_SUCCESS)
            abort();
        benchmark::DoNotOptimize(position);
    }
    Describe(state, comparison);
}

// Baseline: one random entry and its lengths.
void BM_QueryEntry(benchmark::State &state)
{
    Comparison &comparison = Comparison::Get((uint32)state.range(0));
    std::mt19937_64 random(1);
    for (auto _ : state)
    {
        HDIFFENTRY entry = nullptr;
        uint64 r = 0, c = 0;
        if (DiffQueryEntryByIndex(comparison.diff, (uint32)(random() % comparison.entries), &entry) != RC_SUCCESS ||
            DiffEntryQueryLengths(entry, &r, &c) != RC_SUCCESS)
            abort();
        benchmark::DoNotOptimize(r + c);
    }
    Describe(state, comparison);
}

void ProduceLines(benchmark::State &state, HLINEPRODUCER producer, Comparison &comparison)
{
    int64 lines = 0;
    if (LineProducerQueryLineCount(producer, &lines) != RC_SUCCESS || lines <= 0) abort();
    std::mt19937_64 random(2);
    for (auto _ : state)
    {
        LINE_DATA *data = nullptr;
        if (LineProducerQueryLine(producer, (int64)(random() % (uint64)lines), &data, nullptr) != RC_SUCCESS)
            abort();
        benchmark::DoNotOptimize(data);
    }
    Describe(state, comparison);
}

void BM_ProduceComparisonLine(benchmark::State &state)
{
    Comparison &comparison = Comparison::Get((uint32)state.range(0));
    ProduceLines(state, comparison.producers[0], comparison);
}

// Baseline: the plain hex line of the same 4 GiB file.
void BM_ProducePlainLine(benchmark::State &state)
{
    Comparison &comparison = Comparison::Get((uint32)state.range(0));
    ProduceLines(state, comparison.plain, comparison);
}

}  // namespace

// 1 Mi and 8 Mi pairs of entries (2 Mi and 16 Mi entries), 4 GiB a side;
// all of one size first, so that each result is built once.
#define ALL(pairs)                                                                          \
    BENCHMARK(BM_LayoutRebuild)->Arg(pairs)->Unit(benchmark::kMillisecond);                 \
    BENCHMARK(BM_EntryPass)->Arg(pairs)->Unit(benchmark::kMillisecond);                     \
    BENCHMARK(BM_QueryLine)->Arg(pairs)->Unit(benchmark::kMicrosecond);                     \
    BENCHMARK(BM_QueryEntry)->Arg(pairs)->Unit(benchmark::kMicrosecond);                    \
    BENCHMARK(BM_ProduceComparisonLine)->Arg(pairs)->Unit(benchmark::kMicrosecond);         \
    BENCHMARK(BM_ProducePlainLine)->Arg(pairs)->Unit(benchmark::kMicrosecond)
ALL(1 << 20);
ALL(8 << 20);
