// The grammar tree model over a grammar of 10,000 structures of 50 number
// elements each: building the model over it, and opening one structure (its
// rows and both columns of every row, as a view reads them when expanding).
#include <benchmark/benchmark.h>

#include <QApplication>

#include "GrammarTreeModel.h"
#include "OptionsPanelWidgets.h"
#include "kogrammar.h"
#include "strutil.h"
#include "structure.h"

namespace {

// Builds one large grammar, lets every benchmark share it, and times the tree model against direct
// engine queries on that grammar. The grammar is made on the first request, outside the timed
// loops. The model benchmarks construct a new GrammarTreeModel in each iteration, so the figures
// for opening a structure contain the cost of building the model, which BM_ModelCreate shows on
// its own. main must create the QApplication before it runs the benchmarks.
const int kStructures = 10000;
const int kElements = 50;

HGRAMMAR BigGrammar()
{
    // The first caller builds the grammar and later callers get the same handle. It is never
    // destroyed, so no benchmark may change it or release it.
    static HGRAMMAR grammar = nullptr;
    if (grammar) return grammar;
    GrammarCreate(&grammar, nullptr, 0, "bench");
    // Change callbacks stay off while the 10,000 structures are added and are turned on again just
    // before the grammar is returned.
    GrammarDisableChangeCallback(grammar);
    for (int s = 0; s < kStructures; s++) {
        HSTRUCTURE structure = nullptr;
        StructureCreate(&structure, grammar, "bench", nullptr);
        HSTRING name = nullptr;
        StringCreateFromUtf8String(&name, nullptr, ("S" + std::to_string(s)).c_str());
        StructureSetName(structure, name);
        StringDestroy(name);
        for (int e = 0; e < kElements; e++)
            StructureAppendNewElement(structure, ELEMENT_NUMBER, nullptr, ("E" + std::to_string(e)).c_str(), nullptr);
        GrammarAddNode(grammar, structure);
        // This gives up the local handle; the structure lives on in the grammar, where
        // GrammarQueryNodeByIndex finds it later.
        StructureDestroy(structure, nullptr);
    }
    GrammarEnableChangeCallback(grammar, false);
    return grammar;
}

void BM_ModelCreate(benchmark::State &state)
{
    HGRAMMAR grammar = BigGrammar();
    OptionsPanelWidgets none;
    for (auto _ : state) {
        GrammarTreeModel model(grammar, &none, &none);
        benchmark::DoNotOptimize(model.rowCount());
    }
}
BENCHMARK(BM_ModelCreate)->Unit(benchmark::kMicrosecond);

// Opens structure number `which` of a fresh model: its row, its children and
// their two columns and parents.
void OpenStructure(HGRAMMAR grammar, int which, benchmark::State &state)
{
    OptionsPanelWidgets none;
    for (auto _ : state) {
        // A new model per iteration means that nothing cached by an earlier opening can shorten
        // this one. Its construction and destruction are timed too.
        GrammarTreeModel model(grammar, &none, &none);
        QModelIndex structure = model.index(which, 0);
        int rows = model.rowCount(structure);
        for (int r = 0; r < rows; r++) {
            for (int c = 0; c < 2; c++) {
                QModelIndex child = model.index(r, c, structure);
                benchmark::DoNotOptimize(model.data(child, Qt::DisplayRole));
                benchmark::DoNotOptimize(model.parent(child));
            }
        }
    }
}

void BM_OpenFirstStructure(benchmark::State &state) { OpenStructure(BigGrammar(), 0, state); }
// The last structure has index 9999. Comparing it with index 0 shows whether the cost of opening
// depends on the position in the grammar.
void BM_OpenLastStructure(benchmark::State &state) { OpenStructure(BigGrammar(), kStructures - 1, state); }
BENCHMARK(BM_OpenFirstStructure)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenLastStructure)->Unit(benchmark::kMicrosecond);

// Baseline: the same engine queries without the model.
void BM_EngineOnlyOpenLast(benchmark::State &state)
{
    HGRAMMAR grammar = BigGrammar();
    for (auto _ : state) {
        HSTRUCTURE structure = nullptr;
        GrammarQueryNodeByIndex(grammar, kStructures - 1, &structure);
        int32 count = 0;
        StructureQueryElementCount(structure, &count);
        for (int32 i = 0; i < count; i++) {
            STRUCTURE_ELEMENT *element = nullptr;
            HSTRING name = nullptr;
            StructureQueryElementByIndex(structure, i, &element);
            StructureElementQueryName(element, &name);
            benchmark::DoNotOptimize(name);
        }
    }
}
BENCHMARK(BM_EngineOnlyOpenLast)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
    // Qt picks its platform plugin in the QApplication constructor, so this has to come first. It
    // replaces any value the caller has set.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
