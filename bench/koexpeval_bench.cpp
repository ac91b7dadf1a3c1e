// Evaluations per second of a typical grammar expression whose two variables
// come from a resolver at every evaluation, as the structure mapper uses it.
#include <string.h>

#include <benchmark/benchmark.h>

#include "koexpeval.h"

namespace {

struct Sizes {
    double count;
    double size;
};

// Answers by comparing the name's UTF-8 text, as a mapper's lookup would.
RC Resolve(HEXPEVAL, HSTRING name, HVALUE value, void *userData, bool *found)
{
    const Sizes *sizes = (const Sizes *)userData;
    const char *text = nullptr;
    RC rc = StringQueryUTF8String(name, &text);
    if (rc != RC_SUCCESS) return rc;
    *found = true;
    return ValueSetNumberFloat(value, strcmp(text, "count") == 0 ? sizes->count : sizes->size);
}

void BM_ExpEvalTypicalWithTwoResolvedVariables(benchmark::State &state)
{
    HEXPEVAL expression = nullptr;
    HVALUE result = nullptr;
    HSTRING text = nullptr;
    ExpEvalCreate(&expression, nullptr);
    ValueCreate(&result);
    StringCreateFromUtf8String(&text, nullptr, "count * 4 + header.size - 2");
    if (ExpEvalParse(expression, text) != RC_SUCCESS) state.SkipWithError("parse failed");
    Sizes sizes = {10, 40};
    for (auto _ : state) {
        RC rc = ExpEvalEvaluate(expression, nullptr, Resolve, &sizes, result, VALUE_NUMBER_SIGNED);
        benchmark::DoNotOptimize(rc);
        sizes.count += 1;
    }
    int64 last = 0;
    ValueQueryNumberSigned(result, &last);
    if (last != (int64)((sizes.count - 1) * 4 + sizes.size - 2)) state.SkipWithError("wrong result");
    state.SetItemsProcessed(state.iterations());
    StringDestroy(text);
    ValueDestroy(result);
    ExpEvalDestroy(expression);
}
BENCHMARK(BM_ExpEvalTypicalWithTwoResolvedVariables);

// Baseline: the same object evaluated without a resolver (lock, tree walk, store).
void BM_BaselineExpEvalWithoutResolver(benchmark::State &state)
{
    HEXPEVAL expression = nullptr;
    HVALUE result = nullptr;
    HSTRING text = nullptr;
    ExpEvalCreate(&expression, nullptr);
    ValueCreate(&result);
    StringCreateFromUtf8String(&text, nullptr, "count * 4 + header.size - 2");
    ExpEvalParse(expression, text);
    for (auto _ : state) {
        RC rc = ExpEvalEvaluate(expression, nullptr, nullptr, nullptr, result, VALUE_NUMBER_SIGNED);
        benchmark::DoNotOptimize(rc);
    }
    state.SetItemsProcessed(state.iterations());
    StringDestroy(text);
    ValueDestroy(result);
    ExpEvalDestroy(expression);
}
BENCHMARK(BM_BaselineExpEvalWithoutResolver);

} // namespace
