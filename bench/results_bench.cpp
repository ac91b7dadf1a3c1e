// Results list speed and size, each measured beside a baseline in the same run.
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "element.h"
#include "giomem.h"
#include "results.h"
#include "resultsexport.h"
#include "value.h"

namespace {

const int64 ELEMENTS = 10 * 1000 * 1000;
const int64 ELEMENTS_PER_STRUCTURE = 4;
const int64 ELEMENT_BITS = 16;

// Heap bytes in use, blocks the allocator maps on their own included.
size_t HeapInUse()
{
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Freed memory stays with the process, so that a fill after the first one
// measures the list and not the operating system handing out fresh pages
// (which costs about 20 microseconds a page on virtual machines).
const bool heapKept = [] {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    return true;
}();

// A mapping's shape: a structure start every four elements, each element with
// its own value. Returns the number of results added.
int64 Fill(HPARSINGRESULTS results, int64 elements)
{
    int64 added = 0;
    for (int64 i = 0; i < elements; i++) {
        if (i % ELEMENTS_PER_STRUCTURE == 0) {
            if (i > 0)
                ResultsAddStructureEnd(results, nullptr, 0, nullptr);
            ResultsAddStructureStart(results, nullptr, nullptr, 0, 0, nullptr, true, nullptr);
            added++;
        }
        HVALUE value = nullptr;
        ValueCreate(&value);
        ValueSetNumberUnsigned(value, (uint64)i);
        ResultsAddStructureElement(results, nullptr, nullptr, ELEMENT_BITS, 0, value, nullptr);
        ValueDestroy(value);
        added++;
    }
    return added;
}

// Adding 10 million element results: results per second and heap bytes per
// result, values and index entries included.
void BM_AddElementResults(benchmark::State &state)
{
    int64 added = 0;
    HPARSINGRESULTS warmUp = nullptr;
    ResultsCreate(&warmUp);
    Fill(warmUp, ELEMENTS);
    ResultsDestroy(warmUp);
    for (auto _ : state) {
        state.PauseTiming();
        size_t before = HeapInUse();
        HPARSINGRESULTS results = nullptr;
        ResultsCreate(&results);
        state.ResumeTiming();
        added = Fill(results, ELEMENTS);
        state.PauseTiming();
        size_t after = HeapInUse();
        state.counters["bytes_per_result"] = (double)(after - before) / (double)added;
        state.counters["bytes_per_element"] = (double)(after - before) / (double)ELEMENTS;
        ResultsDestroy(results);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * added);
}
BENCHMARK(BM_AddElementResults)->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: only the values the adds above hold, created and kept.
void BM_BaselineValuesOnly(benchmark::State &state)
{
    std::vector<HVALUE> values((size_t)ELEMENTS);
    for (auto _ : state) {
        size_t before = HeapInUse();
        for (int64 i = 0; i < ELEMENTS; i++) {
            ValueCreate(&values[(size_t)i]);
            ValueSetNumberUnsigned(values[(size_t)i], (uint64)i);
        }
        state.PauseTiming();
        state.counters["bytes_per_value"] = (double)(HeapInUse() - before) / (double)ELEMENTS;
        for (HVALUE value : values)
            ValueDestroy(value);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * ELEMENTS);
}
BENCHMARK(BM_BaselineValuesOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: writing one byte into every page of as many fresh bytes as the
// adds above use (4 GiB at most), the price of memory the process never had.
void BM_BaselineTouchFreshPages(benchmark::State &state)
{
    const size_t bytes = (size_t)state.range(0) << 20;
    for (auto _ : state) {
        state.PauseTiming();
        char *block = (char *)mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        state.ResumeTiming();
        for (size_t i = 0; i < bytes; i += 4096)
            block[i] = 1;
        state.PauseTiming();
        munmap(block, bytes);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * (int64)bytes);
}
BENCHMARK(BM_BaselineTouchFreshPages)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3);

// Random position lookups in a list of 10 million element results.
void BM_LookupByPosition(benchmark::State &state)
{
    static HPARSINGRESULTS results = nullptr;
    if (!results) {
        ResultsCreate(&results);
        Fill(results, ELEMENTS);
    }
    std::mt19937_64 random(7);
    std::vector<int64> positions(4096);
    for (int64 &position : positions)
        position = (int64)(random() % (uint64)(ELEMENTS * ELEMENT_BITS));
    size_t next = 0;
    int64 hits = 0;
    for (auto _ : state) {
        HPARSINGRESULT found = nullptr;
        bool hit = false;
        ResultsQueryResultByPosition(results, positions[next++ & 4095], &found, nullptr, &hit);
        hits += hit;
        benchmark::DoNotOptimize(found);
    }
    if (hits != (int64)state.iterations())
        state.SkipWithError("a position inside the list was not found");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupByPosition);

// Baseline: binary search over a sorted array of as many start positions.
void BM_BaselineSortedArraySearch(benchmark::State &state)
{
    std::vector<int64> starts((size_t)(ELEMENTS + ELEMENTS / ELEMENTS_PER_STRUCTURE));
    for (size_t i = 0; i < starts.size(); i++)
        starts[i] = (int64)i * ELEMENT_BITS;
    std::mt19937_64 random(7);
    std::vector<int64> positions(4096);
    for (int64 &position : positions)
        position = (int64)(random() % (uint64)(ELEMENTS * ELEMENT_BITS));
    size_t next = 0;
    for (auto _ : state) {
        auto place = std::upper_bound(starts.begin(), starts.end(), positions[next++ & 4095]);
        benchmark::DoNotOptimize(place);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineSortedArraySearch);

// A list of a million four-byte binary elements, a structure every four.
HPARSINGRESULTS ExportSample()
{
    static HPARSINGRESULTS results = nullptr;
    if (!results) {
        HSTRING name = nullptr;
        StringCreateFromUtf8String(&name, nullptr, "magic");
        STRUCTURE_ELEMENT *element = nullptr;
        StructureElementCreate(&element, ELEMENT_BINARY, name, false);
        StringDestroy(name);
        ResultsCreate(&results);
        const uint8 bytes[] = {0x89, 0x50, 0x4E, 0x47};
        for (int64 i = 0; i < 1000 * 1000; i++) {
            if (i % ELEMENTS_PER_STRUCTURE == 0) {
                if (i > 0)
                    ResultsAddStructureEnd(results, nullptr, 0, nullptr);
                ResultsAddStructureStart(results, nullptr, nullptr, 0, 0, nullptr, true, nullptr);
            }
            HVALUE value = nullptr;
            ValueCreate(&value);
            ValueSetBinary(value, bytes, 32, 0);
            ResultsAddStructureElement(results, nullptr, element, 32, 0, value, nullptr);
            ValueDestroy(value);
        }
        StructureElementDestroy(element);
    }
    return results;
}

// Export throughput in bytes written per second.
void BM_Export(benchmark::State &state)
{
    HPARSINGRESULTS results = ExportSample();
    int64 written = 0;
    for (auto _ : state) {
        HGIO output = nullptr;
        GioCreateMemory(&output);
        GioOpen(output, GIO_OPEN_WRITE | GIO_OPEN_CREATE, nullptr);
        if (ResultsExportToFile(results, output, (RESULTS_EXPORT_FORMAT)state.range(0)) != RC_SUCCESS)
            state.SkipWithError("export failed");
        DYNAMIC_ARRAY *bytes = nullptr;
        GioQueryMemoryArray(output, &bytes);
        written += (int64)bytes->count;
        GioDestroy(output);
    }
    state.SetBytesProcessed(written);
}
BENCHMARK(BM_Export)->Arg(EXPORT_RESULTS_FORMAT_TEXT)->Arg(EXPORT_RESULTS_FORMAT_XML)->Unit(benchmark::kMillisecond);

// Baseline: the same number of lines of the same length written straight to
// a memory I/O object.
void BM_BaselineWriteLines(benchmark::State &state)
{
    const std::string line = "        magic: 89 50 4E 47  [0]\n";
    const int64 lines = 1250 * 1000 + 1000 * 1000;
    for (auto _ : state) {
        HGIO output = nullptr;
        GioCreateMemory(&output);
        GioOpen(output, GIO_OPEN_WRITE | GIO_OPEN_CREATE, nullptr);
        for (int64 i = 0; i < lines; i++)
            GioWriteString(output, line.c_str());
        GioDestroy(output);
    }
    state.SetBytesProcessed(state.iterations() * lines * (int64)line.size());
}
BENCHMARK(BM_BaselineWriteLines)->Unit(benchmark::kMillisecond);

}  // namespace
