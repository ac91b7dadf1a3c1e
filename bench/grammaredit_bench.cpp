// Editing a base structure that many structures extend: each element added
// to the base gets a copy in every structure derived from it, at any depth.
//  - a flat family: one base of 10 elements and 300 structures extending it;
//  - a deep family: the same 300 structures as 30 chains of 10.
// Each run reads the grammar and appends 100 numbers to the base.
#include <string>

#include <benchmark/benchmark.h>

#include "element.h"
#include "giomem.h"
#include "grammarmgr.h"
#include "kogrammar.h"
#include "structure.h"
#include "structurereader.h"

namespace {

std::string Family(int derived, int chainLength)
{
    std::string text = "<?xml version='1.0'?>\n<rero version='1.17'><grammar name='Family' start='B'>"
                       "<structure name='B'>";
    for (int e = 0; e < 10; e++) text += "<number name='b" + std::to_string(e) + "' type='integer' length='1'/>";
    text += "</structure>";
    for (int i = 0; i < derived; i++) {
        const std::string base = i % chainLength == 0 ? "B" : "D" + std::to_string(i - 1);
        text += "<structure name='D" + std::to_string(i) + "' extends='" + base + "'><number name='d" +
                std::to_string(i) + "' type='integer' length='1'/></structure>";
    }
    return text + "</grammar></rero>";
}

void Append(benchmark::State &state, const std::string &text)
{
    HGRAMMARMGR manager = nullptr;
    GrammarManagerCreate(&manager);
    bool failed = false;
    for (auto _ : state) {
        state.PauseTiming();
        HGRAMMAR grammar = nullptr;
        GrammarCreate(&grammar, manager, 0, "Bench");
        HGIO input = nullptr;
        GioCreateMemory(&input);
        GioAppendMemoryData(input, text.data(), text.size());
        GioOpen(input, GIO_OPEN_READ, nullptr);
        failed = failed || GrammarReadFromGio(grammar, nullptr, input, nullptr) != RC_SUCCESS;
        GioDestroy(input);
        HSTRUCTURE base = nullptr;
        GrammarQueryNodeByIndex(grammar, 0, &base);
        state.ResumeTiming();
        for (int i = 0; i < 100 && !failed; i++) {
            HSTRING name = nullptr;
            StringCreateFromUtf8String(&name, nullptr, ("new" + std::to_string(i)).c_str());
            STRUCTURE_ELEMENT *element = nullptr;
            StructureElementCreate(&element, ELEMENT_NUMBER, name, true);
            failed = StructureAppendElement(base, element, nullptr) != RC_SUCCESS;
            StructureElementDestroy(element);
            StringDestroy(name);
        }
        state.PauseTiming();
        GrammarManagerUnregisterGrammar(manager, nullptr, grammar);
        GrammarDestroy(grammar, nullptr);
        state.ResumeTiming();
    }
    if (failed) state.SkipWithError("the grammar did not read or an append failed");
    GrammarManagerDestroy(manager);
}

void BM_HundredAppendsToABaseOfAFlatFamily(benchmark::State &state) { Append(state, Family(300, 1)); }
BENCHMARK(BM_HundredAppendsToABaseOfAFlatFamily)->Unit(benchmark::kMillisecond);

void BM_HundredAppendsToABaseOfChains(benchmark::State &state) { Append(state, Family(300, 10)); }
BENCHMARK(BM_HundredAppendsToABaseOfChains)->Unit(benchmark::kMillisecond);

}  // namespace
