// Inherited queries against the depth of the parent chain, and the element
// life cycle (create, copy, destroy) per second.
#include <vector>

#include <benchmark/benchmark.h>

#include "element.h"

namespace {

// A chain of `depth` elements below a root that owns every setting; the
// leaf inherits all of them.
struct Chain {
    // Ordered from root to leaf, each element derived from the one before it. The destructor
    // destroys what is listed here, so a new element must be pushed as soon as it is created.
    std::vector<STRUCTURE_ELEMENT *> elements;
    explicit Chain(int depth)
    {
        STRUCTURE_ELEMENT *root = nullptr;
        StructureElementCreate(&root, ELEMENT_NUMBER, nullptr, true);
        const RGBCOLOR red = {1, 0, 0};
        StructureElementSetFillColor(root, &red);
        StructureElementSetMustMatch(root, true);
        StructureElementSetLength(root, 4, nullptr, LENGTH_UNIT_BYTES);
        elements.push_back(root);
        // Each pass derives from the current last element, so the chain grows by one level at a
        // time. Depth 100 gives 101 elements with the leaf 100 steps from the root; depth 0 skips
        // the loop and leaves the root as its own leaf.
        for (int i = 0; i < depth; i++) {
            STRUCTURE_ELEMENT *child = nullptr;
            StructureElementCreateDerived(&child, elements.back());
            elements.push_back(child);
        }
    }
    ~Chain()
    {
        // Walks backwards so that a child is destroyed before the parent it was derived from.
        for (auto element = elements.rbegin(); element != elements.rend(); ++element) StructureElementDestroy(*element);
    }
    STRUCTURE_ELEMENT *Leaf() const { return elements.back(); }
};

void BM_InheritedFillColor(benchmark::State &state)
{
    // Built before the timed loop, so the cost of creating the chain stays out of the measurement.
    Chain chain((int)state.range(0));
    const RGBCOLOR *color = nullptr;
    for (auto _ : state) {
        StructureElementQueryFillColor(chain.Leaf(), &color);
        benchmark::DoNotOptimize(color);
    }
}
BENCHMARK(BM_InheritedFillColor)->Arg(1)->Arg(10)->Arg(100);

void BM_InheritedLength(benchmark::State &state)
{
    Chain chain((int)state.range(0));
    int64 number = 0;
    for (auto _ : state) {
        StructureElementQueryLength(chain.Leaf(), &number, nullptr, nullptr);
        benchmark::DoNotOptimize(number);
    }
}
BENCHMARK(BM_InheritedLength)->Arg(1)->Arg(10)->Arg(100);

// Baseline: the same query answered by the element's own value.
void BM_OwnFillColor(benchmark::State &state)
{
    // With depth 0, Leaf() returns the root, which has the colour set on itself.
    Chain chain(0);
    const RGBCOLOR *color = nullptr;
    for (auto _ : state) {
        StructureElementQueryFillColor(chain.Leaf(), &color);
        benchmark::DoNotOptimize(color);
    }
}
BENCHMARK(BM_OwnFillColor);

void BM_CreateDestroy(benchmark::State &state)
{
    for (auto _ : state) {
        STRUCTURE_ELEMENT *element = nullptr;
        StructureElementCreate(&element, ELEMENT_NUMBER, nullptr, true);
        StructureElementDestroy(element);
    }
    // One item is a create and destroy pair.
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CreateDestroy);

void BM_CopyDestroy(benchmark::State &state)
{
    STRUCTURE_ELEMENT *source = nullptr;
    HSTRING name = nullptr;
    StringCreateFromUtf8String(&name, nullptr, "source");
    StructureElementCreate(&source, ELEMENT_NUMBER, name, true);
    StringDestroy(name);
    const RGBCOLOR red = {1, 0, 0};
    StructureElementSetFillColor(source, &red);
    StructureElementSetMustMatch(source, true);
    // These settings and the name give each copy some content to duplicate.
    StructureElementSetRepeatMax(source, 4, nullptr);
    for (auto _ : state) {
        STRUCTURE_ELEMENT *copy = nullptr;
        StructureElementCopy(&copy, source);
        // Destroyed within the iteration so that copies don't pile up; source stays alive for the
        // next one.
        StructureElementDestroy(copy);
    }
    state.SetItemsProcessed(state.iterations());
    StructureElementDestroy(source);
}
BENCHMARK(BM_CopyDestroy);

}  // namespace
