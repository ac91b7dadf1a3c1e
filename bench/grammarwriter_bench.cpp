// Saving grammars whose structures extend others: the writer compares each
// copy of a base element with its base element before it leaves it out.
//  - a chain of derived structures, each extending the next and holding one
//    number of its own, so that the structures hold many copies;
//  - a wide grammar: base structures of 50 elements, each extended by a
//    structure that overrides 5 of them; at 250 bases, about 1 MB written,
//    also saved with the check that reads the writing back, and read alone
//    (what the check's reading back costs).
#include <string>

#include <benchmark/benchmark.h>

#include "giomem.h"
#include "grammarmgr.h"
#include "kogrammar.h"
#include "structurereader.h"
#include "structurewriter.h"

namespace {

std::string Chain(int links)
{
    std::string text = "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='Chain' start='S0'>";
    for (int i = 0; i < links; i++) {
        text += "<structure name='S" + std::to_string(i) + "'" +
                (i + 1 < links ? " extends='S" + std::to_string(i + 1) + "'" : "") + "><number name='n" +
                std::to_string(i) + "' type='integer' length='1' display='hex'/></structure>";
    }
    return text + "</grammar></rero>";
}

std::string Wide(int bases)
{
    std::string text = "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='Wide' start='D0'>";
    for (int b = 0; b < bases; b++) {
        const std::string n = std::to_string(b);
        text += "<structure name='B" + n + "'>";
        for (int e = 0; e < 50; e++)
            text += "<number name='e" + std::to_string(e) + "' type='integer' length='2' display='hex' minval='1'/>";
        text += "</structure><structure name='D" + n + "' extends='B" + n + "'>";
        for (int e = 0; e < 50; e += 10)
            text += "<number name='e" + std::to_string(e) + "' display='decimal'/>";
        text += "</structure>";
    }
    return text + "</grammar></rero>";
}

// A grammar read from text in a manager of its own, released with it.
struct ReadGrammar {
    HGRAMMARMGR manager = nullptr;
    HGRAMMAR grammar = nullptr;
    RC rc = RC_SUCCESS;

    explicit ReadGrammar(const std::string &text)
    {
        GrammarManagerCreate(&manager);
        GrammarCreate(&grammar, manager, 0, "Bench");
        HGIO input = nullptr;
        GioCreateMemory(&input);
        GioAppendMemoryData(input, text.data(), text.size());
        GioOpen(input, GIO_OPEN_READ, nullptr);
        rc = GrammarReadFromGio(grammar, nullptr, input, nullptr);
        GioDestroy(input);
    }
    ~ReadGrammar()
    {
        GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
        GrammarDestroy(grammar, nullptr);
        GrammarManagerDestroy(manager);
    }
};

void Save(benchmark::State &state, const std::string &text)
{
    ReadGrammar read(text);
    HGRAMMAR grammar = read.grammar;
    RC rc = read.rc;
    size_t bytes = 0;
    for (auto _ : state) {
        HGIO output = nullptr;
        GioCreateMemory(&output);
        GioOpen(output, GIO_OPEN_WRITE, nullptr);
        if (rc == RC_SUCCESS) rc = GrammarWriteToGio(grammar, "1.17", output, true, false);
        DYNAMIC_ARRAY *written = nullptr;
        if (GioQueryMemoryArray(output, &written) == RC_SUCCESS && written) bytes = written->count;
        GioDestroy(output);
    }
    if (rc != RC_SUCCESS) state.SkipWithError("the grammar did not read or write");
    state.counters["written_KB"] = double(bytes) / 1024;
}

// The check of a save: the writing read back and compared with the grammar,
// beside the writing alone, on a grammar of about 1 MB.
void SaveChecked(benchmark::State &state, const std::string &text)
{
    ReadGrammar read(text);
    HGRAMMAR grammar = read.grammar;
    RC rc = read.rc;
    size_t bytes = 0;
    for (auto _ : state) {
        std::string written, reason;
        if (rc == RC_SUCCESS) rc = GrammarWriteChecked(grammar, "1.17", true, nullptr, &written, &reason);
        bytes = written.size();
    }
    if (rc != RC_SUCCESS) state.SkipWithError("the grammar did not read or its save check failed");
    state.counters["written_KB"] = double(bytes) / 1024;
}

void BM_SaveWideGrammarOfAboutOneMegabyte(benchmark::State &state) { Save(state, Wide((int)state.range(0))); }
BENCHMARK(BM_SaveWideGrammarOfAboutOneMegabyte)->Arg(250)->Unit(benchmark::kMillisecond);

void BM_SaveCheckedWideGrammarOfAboutOneMegabyte(benchmark::State &state)
{
    SaveChecked(state, Wide((int)state.range(0)));
}
BENCHMARK(BM_SaveCheckedWideGrammarOfAboutOneMegabyte)->Arg(250)->Unit(benchmark::kMillisecond);

// The check's comparison alone: the grammar against the same grammar read again.
void BM_CompareWideGrammarOfAboutOneMegabyte(benchmark::State &state)
{
    const std::string text = Wide((int)state.range(0));
    ReadGrammar held(text), read(text);
    RC rc = held.rc == RC_SUCCESS ? read.rc : held.rc;
    std::string difference;
    for (auto _ : state)
        if (rc == RC_SUCCESS) rc = GrammarCompareForSave(held.grammar, read.grammar, &difference);
    if (rc != RC_SUCCESS || !difference.empty()) state.SkipWithError("the comparison failed or found a difference");
}
BENCHMARK(BM_CompareWideGrammarOfAboutOneMegabyte)->Arg(250)->Unit(benchmark::kMillisecond);

void BM_ReadWideGrammarOfAboutOneMegabyte(benchmark::State &state)
{
    const std::string text = Wide((int)state.range(0));
    RC rc = RC_SUCCESS;
    for (auto _ : state) {
        ReadGrammar read(text);
        if (rc == RC_SUCCESS) rc = read.rc;
    }
    if (rc != RC_SUCCESS) state.SkipWithError("the grammar did not read");
    state.counters["read_KB"] = double(text.size()) / 1024;
}
BENCHMARK(BM_ReadWideGrammarOfAboutOneMegabyte)->Arg(250)->Unit(benchmark::kMillisecond);

void BM_SaveChainOfDerivedStructures(benchmark::State &state) { Save(state, Chain((int)state.range(0))); }
BENCHMARK(BM_SaveChainOfDerivedStructures)->Arg(100)->Arg(250)->Unit(benchmark::kMillisecond);

void BM_SaveWideGrammarWithOverrides(benchmark::State &state) { Save(state, Wide((int)state.range(0))); }
BENCHMARK(BM_SaveWideGrammarWithOverrides)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
