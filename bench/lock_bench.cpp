// The engine's recursive lock (sem.h): creating and destroying one, as every
// element, structure and locked string does; taking and giving it back on
// one thread, once and nested, with and without a time limit; and the same
// lock taken by several threads at once, with a short piece of work held.
#include <malloc.h>

#include <vector>

#include <benchmark/benchmark.h>

#include "sem.h"

namespace {

void BM_LockCreateDestroy(benchmark::State &state)
{
    for (auto _ : state) {
        HMUTEX lock = nullptr;
        if (MutexCreate(&lock) != RC_SUCCESS) {
            state.SkipWithError("MutexCreate failed");
            return;
        }
        benchmark::DoNotOptimize(lock);
        MutexDestroy(lock);
    }
}
BENCHMARK(BM_LockCreateDestroy);

// Many locks alive at once, as in a large grammar: the cost of creation when
// the allocator cannot hand back the block just freed, and the heap each
// lock takes (bytes_per_lock, the allocator's own overhead included).
void BM_LockCreateMany(benchmark::State &state)
{
    const int count = (int)state.range(0);
    std::vector<HMUTEX> locks((size_t)count);
    double bytesPerLock = 0;
    for (auto _ : state) {
        const size_t inUse = mallinfo2().uordblks;
        for (HMUTEX &lock : locks)
            if (MutexCreate(&lock) != RC_SUCCESS) {
                state.SkipWithError("MutexCreate failed");
                return;
            }
        bytesPerLock = double(mallinfo2().uordblks - inUse) / count;
        for (HMUTEX lock : locks) MutexDestroy(lock);
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["bytes_per_lock"] = bytesPerLock;
}
BENCHMARK(BM_LockCreateMany)->Arg(100000);

// One thread: range(0) is how deep the lock is taken again before it is
// given back, range(1) whether it is taken with a time limit.
void BM_LockUncontended(benchmark::State &state)
{
    const int depth = (int)state.range(0);
    const bool within = state.range(1) != 0;
    HMUTEX lock = nullptr;
    if (MutexCreate(&lock) != RC_SUCCESS) {
        state.SkipWithError("MutexCreate failed");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < depth; i++) {
            bool locked = true;
            if (within)
                MutexLockWithin(lock, 1000, &locked);
            else
                MutexLock(lock);
            benchmark::DoNotOptimize(locked);
        }
        for (int i = 0; i < depth; i++) MutexUnlock(lock);
    }
    state.SetItemsProcessed(state.iterations() * depth);
    MutexDestroy(lock);
}
BENCHMARK(BM_LockUncontended)->ArgNames({"depth", "within"})->Args({1, 0})->Args({3, 0})->Args({1, 1});

// Several threads take one lock in turn; range(0) is the count of additions
// done while it is held.
HMUTEX sharedLock = nullptr;
long heldCount = 0;  // changed only while the lock is held

void BM_LockContended(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        if (MutexCreate(&sharedLock) != RC_SUCCESS) state.SkipWithError("MutexCreate failed");
        heldCount = 0;
    }
    const int work = (int)state.range(0);
    const bool within = state.range(1) != 0;
    // The threads meet before the first iteration, after the lock exists.
    for (auto _ : state) {
        bool locked = true;
        if (within)
            MutexLockWithin(sharedLock, 10000, &locked);
        else
            MutexLock(sharedLock);
        if (!locked) {
            state.SkipWithError("the lock was not taken within 10 s");
            break;
        }
        for (int i = 0; i < work; i++) benchmark::DoNotOptimize(++heldCount);
        MutexUnlock(sharedLock);
    }
    state.SetItemsProcessed(state.iterations());
    // ... and again once every thread has left the loop.
    if (state.thread_index() == 0) {
        MutexDestroy(sharedLock);
        sharedLock = nullptr;
    }
}
BENCHMARK(BM_LockContended)
    ->ArgNames({"work", "within"})
    ->Args({0, 0})
    ->Args({100, 0})
    ->Args({0, 1})
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();

} // namespace
