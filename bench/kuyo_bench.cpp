// The priority queue's hot path: adding values and taking the least one until empty,
// and removing elements through arbitrary handles.
#include "containers/kuyo.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

static boolean intGT(void *a, void *b)
{
    return reinterpret_cast<intptr_t>(a) > reinterpret_cast<intptr_t>(b);
}

static std::vector<intptr_t> inputs(int n)
{
    std::mt19937 rng(12345);
    std::vector<intptr_t> values(static_cast<size_t>(n));
    for (auto &v : values) v = static_cast<intptr_t>(rng() % 1000000);
    return values;
}

static void BM_KuyoAddThenPopAll(benchmark::State &state)
{
    const std::vector<intptr_t> values = inputs(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Kuyo p = pqNew(intGT);
        for (intptr_t v : values) pqAdd(p, reinterpret_cast<void *>(v));
        for (KuyoNode h = pqFirst(p); h != NULLKUYONODE; h = pqFirst(p)) {
            benchmark::DoNotOptimize(pqGet(h));
            pqRem(h);
        }
        pqFree(p);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KuyoAddThenPopAll)->Arg(1000)->Arg(100000);

static void BM_KuyoRemoveThroughHandles(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<intptr_t> values = inputs(n);
    std::vector<size_t> order(values.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(54321));
    std::vector<KuyoNode> handles(values.size());
    for (auto _ : state) {
        Kuyo p = pqNew(intGT);
        for (size_t i = 0; i < values.size(); i++)
            handles[i] = pqAdd(p, reinterpret_cast<void *>(values[i]));
        for (size_t i : order) pqRem(handles[i]);
        pqFree(p);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KuyoRemoveThroughHandles)->Arg(1000)->Arg(100000);
