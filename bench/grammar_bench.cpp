// Building, copying and releasing a large grammar, and element lookups by
// name, each beside a baseline of the same run.
#include <sys/resource.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "element.h"
#include "giomem.h"
#include "grammarmgr.h"
#include "kogrammar.h"
#include "structure.h"
#include "structurereader.h"
#include "structurewriter.h"

namespace {

// Times work on grammars whose structures and elements take their names from handle lists made
// before the timed loops and released after them. Two benchmarks share one builder and split each
// iteration into phases by reading the CPU clock between steps, then report the phases as
// counters. The container and map benchmarks repeat the same sizes with standard library types, so
// their figures can be set beside the others. The two lookup benchmarks walk their names in the
// same order.
const int STRUCTURES = 10000;
const int ELEMENTS = 50;

// The caller owns the returned handles and gives them back through ReleaseNames. Numbering starts
// at 0, so prefix "e" with count 50 gives e0 to e49.
std::vector<HSTRING> MakeNames(const char *prefix, int count)
{
    std::vector<HSTRING> names;
    for (int i = 0; i < count; i++) {
        HSTRING name = nullptr;
        StringCreateFromUtf8String(&name, nullptr, (prefix + std::to_string(i)).c_str());
        names.push_back(name);
    }
    return names;
}

void ReleaseNames(std::vector<HSTRING> &names)
{
    for (HSTRING name : names) StringDestroy(name);
    // Emptying the list leaves no released handle behind to be used or released again.
    names.clear();
}

// The figure is the high-water mark of the whole process: it never falls when memory is freed, and
// it includes whatever ran earlier in the same process. Linux gives ru_maxrss in kilobytes, so
// 204800 becomes 200.
double PeakMegabytes()
{
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// Every structure is given the same 50 element name handles, while the elements themselves are
// created anew: 10,000 times 50 makes 500,000. The caller destroys the returned grammar.
HGRAMMAR BuildGrammar(const std::vector<HSTRING> &structureNames, const std::vector<HSTRING> &elementNames)
{
    HGRAMMAR grammar = nullptr;
    GrammarCreate(&grammar, nullptr, 0, "Bench");
    for (int s = 0; s < STRUCTURES; s++) {
        HSTRUCTURE structure = nullptr;
        StructureCreate(&structure, grammar, "Bench", nullptr);
        StructureSetName(structure, structureNames[(size_t)s]);
        for (int e = 0; e < ELEMENTS; e++) {
            STRUCTURE_ELEMENT *element = nullptr;
            StructureElementCreate(&element, ELEMENT_BINARY, elementNames[(size_t)e], true);
            StructureAppendElement(structure, element, nullptr);
            // The local handle is given up once the element is appended; the structure goes on
            // using the element. The structure is treated the same way after it joins the grammar.
            StructureElementDestroy(element);
        }
        GrammarAddNode(grammar, structure);
        StructureDestroy(structure, nullptr);
    }
    return grammar;
}

// Build, copy and release a grammar of 10,000 structures with 50 elements each.
void BM_GrammarBuildCopyDestroy(benchmark::State &state)
{
    std::vector<HSTRING> structureNames = MakeNames("s", STRUCTURES), elementNames = MakeNames("e", ELEMENTS);
    // Sums over all iterations. kAvgIterations divides them by the iteration count, so three
    // builds of 2 seconds add up to 6 and are reported as 2.
    double build = 0, copy = 0, destroy = 0;
    for (auto _ : state) {
        // std::clock counts processor time, not elapsed time. Each reading ends one phase and
        // starts the next, so nothing between t0 and t3 goes uncounted.
        std::clock_t t0 = std::clock();
        HGRAMMAR grammar = BuildGrammar(structureNames, elementNames);
        std::clock_t t1 = std::clock();
        HGRAMMAR copied = nullptr;
        GrammarCopy(&copied, grammar);
        std::clock_t t2 = std::clock();
        // Both grammars go within the same phase, so destroy_cpu_s covers two releases, against
        // one build and one copy.
        GrammarDestroy(copied, nullptr);
        GrammarDestroy(grammar, nullptr);
        std::clock_t t3 = std::clock();
        build += double(t1 - t0) / CLOCKS_PER_SEC;
        copy += double(t2 - t1) / CLOCKS_PER_SEC;
        destroy += double(t3 - t2) / CLOCKS_PER_SEC;
    }
    state.counters["build_cpu_s"] = benchmark::Counter(build, benchmark::Counter::kAvgIterations);
    state.counters["copy_cpu_s"] = benchmark::Counter(copy, benchmark::Counter::kAvgIterations);
    state.counters["destroy_cpu_s"] = benchmark::Counter(destroy, benchmark::Counter::kAvgIterations);
    state.counters["peak_rss_MB"] = PeakMegabytes();
    ReleaseNames(structureNames);
    ReleaseNames(elementNames);
}
BENCHMARK(BM_GrammarBuildCopyDestroy)->Unit(benchmark::kMillisecond)->Iterations(3);

// The copy a file window maps in place of the grammar it applies, taken on
// the GUI thread when a mapping starts: the grammar written to memory as a
// save writes it and read back into a grammar of the same manager (so the
// read is validated, as in the program). 10,000 structures of 50 elements.
void BM_MappingCopyOfALargeGrammar(benchmark::State &state)
{
    std::vector<HSTRING> structureNames = MakeNames("s", STRUCTURES), elementNames = MakeNames("e", ELEMENTS);
    HGRAMMARMGR manager = nullptr;
    GrammarManagerCreate(&manager);
    HGRAMMAR grammar = BuildGrammar(structureNames, elementNames);
    double write = 0, read = 0;
    // Kept outside the loop so that the first failure sticks: later iterations skip both the write
    // and the read, and the error is reported once after the loop.
    RC rc = RC_SUCCESS;
    for (auto _ : state) {
        std::clock_t t0 = std::clock();
        HGIO memory = nullptr;
        GioCreateMemory(&memory);
        GioOpen(memory, GIO_OPEN_WRITE, nullptr);
        if (rc == RC_SUCCESS) rc = GrammarWriteToGio(grammar, nullptr, memory, true, false);
        // The same memory object is switched from writing to reading, so the read gets the text
        // just written. This falls within the write phase.
        GioReopen(memory, GIO_OPEN_READ);
        std::clock_t t1 = std::clock();
        HGRAMMAR copy = nullptr;
        char version[GRAMMAR_VERSION_BUFFER_SIZE] = "";
        GrammarCreate(&copy, manager, 0, "Bench");
        // The copy is taken off the manager's register before it is read, so copies do not pile up
        // there from one iteration to the next.
        GrammarManagerUnregisterGrammar(manager, nullptr, copy);
        if (rc == RC_SUCCESS) rc = GrammarReadFromGio(copy, version, memory, nullptr);
        std::clock_t t2 = std::clock();
        // Released after t2, so freeing the buffer and the copy counts in neither phase.
        GioDestroy(memory);
        GrammarDestroy(copy, nullptr);
        write += double(t1 - t0) / CLOCKS_PER_SEC;
        read += double(t2 - t1) / CLOCKS_PER_SEC;
    }
    if (rc != RC_SUCCESS) state.SkipWithError("the copy failed");
    state.counters["write_cpu_s"] = benchmark::Counter(write, benchmark::Counter::kAvgIterations);
    state.counters["read_cpu_s"] = benchmark::Counter(read, benchmark::Counter::kAvgIterations);
    GrammarDestroy(grammar, nullptr);
    GrammarManagerDestroy(manager);
    ReleaseNames(structureNames);
    ReleaseNames(elementNames);
}
BENCHMARK(BM_MappingCopyOfALargeGrammar)->Unit(benchmark::kMillisecond)->Iterations(3);

// Baseline: the same count of records in plain containers (a name and a
// vector of 50 element records per structure), built, copied and released.
void BM_BaselinePlainContainers(benchmark::State &state)
{
    struct Element {
        std::string name;
        int64_t length;
    };
    struct Structure {
        std::string name;
        std::vector<Element> elements;
        // Maps an element's name to its position in elements, so each name is stored twice per
        // structure.
        std::map<std::string, size_t> index;
    };
    for (auto _ : state) {
        std::vector<Structure> grammar(STRUCTURES);
        for (int s = 0; s < STRUCTURES; s++) {
            grammar[(size_t)s].name = "s" + std::to_string(s);
            for (int e = 0; e < ELEMENTS; e++) {
                grammar[(size_t)s].elements.push_back({"e" + std::to_string(e), -1});
                grammar[(size_t)s].index["e" + std::to_string(e)] = (size_t)e;
            }
        }
        // Copies every string, vector and map node. Both sets are freed at the end of the loop
        // body, so release is part of the measured time.
        std::vector<Structure> copied = grammar;
        benchmark::DoNotOptimize(copied.data());
    }
    state.counters["peak_rss_MB"] = PeakMegabytes();
}
BENCHMARK(BM_BaselinePlainContainers)->Unit(benchmark::kMillisecond)->Iterations(3);

// Element lookups by name in a structure of 10,000 elements.
void BM_StructureElementByName(benchmark::State &state)
{
    const int count = 10000;
    std::vector<HSTRING> names = MakeNames("element", count);
    HGRAMMAR grammar = nullptr;
    GrammarCreate(&grammar, nullptr, 0, "Bench");
    HSTRUCTURE structure = nullptr;
    StructureCreate(&structure, grammar, "Bench", nullptr);
    for (HSTRING name : names) {
        STRUCTURE_ELEMENT *element = nullptr;
        StructureElementCreate(&element, ELEMENT_BINARY, name, true);
        StructureAppendElement(structure, element, nullptr);
        StructureElementDestroy(element);
    }
    size_t i = 0;
    for (auto _ : state) {
        STRUCTURE_ELEMENT *element = nullptr;
        StructureQueryElementByName(structure, names[i], &element, nullptr);
        benchmark::DoNotOptimize(element);
        // 7919 shares no factor with 10,000, so the steps reach every name once before repeating,
        // in scattered order: 0, 7919, 5838, 3757. A new count must keep that property.
        i = (i + 7919) % names.size();
    }
    // One lookup per iteration, so the items per second reported are lookups per second.
    state.SetItemsProcessed((int64_t)state.iterations());
    StructureDestroy(structure, nullptr);
    GrammarDestroy(grammar, nullptr);
    ReleaseNames(names);
}
BENCHMARK(BM_StructureElementByName);

// Baseline: the same lookups in a std::map keyed by UTF-8 text.
void BM_BaselineMapByName(benchmark::State &state)
{
    // Count, name text and step must match BM_StructureElementByName, or the two would no longer
    // look up the same sequence.
    const int count = 10000;
    std::map<std::string, int> index;
    std::vector<std::string> names;
    for (int n = 0; n < count; n++) {
        names.push_back("element" + std::to_string(n));
        index[names.back()] = n;
    }
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(index.find(names[i]));
        i = (i + 7919) % names.size();
    }
    state.SetItemsProcessed((int64_t)state.iterations());
}
BENCHMARK(BM_BaselineMapByName);

}  // namespace
