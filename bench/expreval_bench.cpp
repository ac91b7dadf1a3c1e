// Speed of the expression library: evaluating a typical grammar expression,
// and parsing against expression length (which must grow linearly).
#include <malloc.h>
#include <string.h>

#include <string>

#include <benchmark/benchmark.h>

#include "expreval.h"

namespace {

struct Lists {
    CALC_FUNCTION_LIST *functions = nullptr;
    CALC_VALUE_LIST *variables = nullptr;
    CALC_VALUE_LIST *constants = nullptr;
    CALC_OBJECT *object = nullptr;

    Lists()
    {
        CalcFunctionListCreate(&functions);
        CalcFunctionListInitBuiltins(functions);
        CalcValueListCreate(&constants);
        CalcValueListInitConstants(constants);
        CalcValueListCreate(&variables);
        CalcCreate(&object, functions, variables, constants, nullptr, nullptr);
    }
    ~Lists()
    {
        CalcDestroy(object);
        CalcValueListDestroy(variables);
        CalcValueListDestroy(constants);
        CalcFunctionListDestroy(functions);
    }
};

const char TYPICAL[] = "count * 4 + header.size - 2";

// What a resolver does: answer a value by name.
double Resolve(const char *name, double round)
{
    return strcmp(name, "count") == 0 ? round : 100.0 + round;
}

// Every evaluation first fetches both variables by walking the variable list,
// as the grammar-expression object does with its resolver.
void BM_EvaluateWithTwoResolvedVariables(benchmark::State &state)
{
    Lists lists;
    CalcParse(lists.object, TYPICAL);
    double round = 0;
    for (auto _ : state) {
        const char *name = nullptr;
        double *address = nullptr;
        for (CALC_VALUE_ENTRY *entry = CalcValueListNext(lists.variables, nullptr, &name, nullptr, &address); entry;
             entry = CalcValueListNext(lists.variables, entry, &name, nullptr, &address)) {
            *address = Resolve(name, round);
        }
        double value = 0;
        CalcEvaluate(lists.object, &value);
        benchmark::DoNotOptimize(value);
        round += 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateWithTwoResolvedVariables);

// The tree walk alone, variables set once.
void BM_EvaluateOnly(benchmark::State &state)
{
    Lists lists;
    CalcParse(lists.object, TYPICAL);
    CalcValueListSet(lists.variables, "count", 10);
    CalcValueListSet(lists.variables, "header.size", 40);
    for (auto _ : state) {
        double value = 0;
        CalcEvaluate(lists.object, &value);
        benchmark::DoNotOptimize(value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EvaluateOnly);

// Baseline: the same arithmetic compiled, with the two lookups by name.
void BM_BaselineCompiledArithmetic(benchmark::State &state)
{
    double round = 0;
    for (auto _ : state) {
        double count = Resolve("count", round);
        double size = Resolve("header.size", round);
        benchmark::DoNotOptimize(count);
        benchmark::DoNotOptimize(size);
        double value = count * 4 + size - 2;
        benchmark::DoNotOptimize(value);
        round += 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineCompiledArithmetic);

// A parse allocates memory in proportion to the text. glibc's adaptive
// thresholds otherwise switch, part-way through the size series, to handing
// large blocks back to the kernel after every parse, and the page faults of
// getting them again (costly in a virtual machine) would swamp the parser's
// own time. Fixed thresholds keep the memory in the process for every size.
const bool FIXED_MALLOC_THRESHOLDS = mallopt(M_MMAP_THRESHOLD, 64 << 20) && mallopt(M_TRIM_THRESHOLD, 256 << 20);

std::string FlatExpression(int64_t terms, bool distinctNames)
{
    std::string text = "x0";
    for (int64_t i = 1; i < terms; i++) {
        text += i % 3 == 0 ? " + " : (i % 3 == 1 ? " * " : " - ");
        text += distinctNames ? "v" + std::to_string(i) : std::to_string(i);
    }
    return text;
}

void ParseFlat(benchmark::State &state, bool distinctNames)
{
    benchmark::DoNotOptimize(FIXED_MALLOC_THRESHOLDS);
    std::string text = FlatExpression(state.range(0), distinctNames);
    Lists lists;
    for (auto _ : state) {
        CALC_VALUE_LIST *variables = nullptr;
        CALC_OBJECT *object = nullptr;
        CalcValueListCreate(&variables);
        CalcCreate(&object, lists.functions, variables, lists.constants, nullptr, nullptr);
        CALC_ERROR rc = CalcParse(object, text.c_str());
        benchmark::DoNotOptimize(rc);
        CalcDestroy(object);
        CalcValueListDestroy(variables);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}

void BM_ParseFlatNumbers(benchmark::State &state)
{
    ParseFlat(state, false);
}
BENCHMARK(BM_ParseFlatNumbers)->RangeMultiplier(4)->Range(16, 65536)->Complexity(benchmark::oN);

void BM_ParseFlatDistinctVariables(benchmark::State &state)
{
    ParseFlat(state, true);
}
BENCHMARK(BM_ParseFlatDistinctVariables)->RangeMultiplier(4)->Range(16, 65536)->Complexity(benchmark::oN);

// Baseline: tokenising alone, the least any parse must do.
void BM_BaselineTokenizeFlat(benchmark::State &state)
{
    std::string text = FlatExpression(state.range(0), false);
    for (auto _ : state) {
        CALC_TOKEN *tokens = nullptr;
        int32_t count = 0;
        CalcTokenize(text.c_str(), &tokens, &count, nullptr, nullptr);
        CalcTokensFree(tokens);
        benchmark::DoNotOptimize(count);
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
}
BENCHMARK(BM_BaselineTokenizeFlat)->RangeMultiplier(4)->Range(16, 65536)->Complexity(benchmark::oN);

} // namespace
