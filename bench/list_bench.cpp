// Appending to and emptying a list: the pooled-node hot path.
#include "containers/list.h"

#include <benchmark/benchmark.h>

#include <cstdint>

// Builds and empties one list per iteration; one item is one appended value.
static void BM_ListAddThenRemove(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        List l = liNew();
        for (intptr_t i = 0; i < n; i++) liAdd(l, reinterpret_cast<void *>(i));
        // liRemAndNext returns the following node, so the loop needs no step of its own and ends
        // at NULLLISTNODE.
        for (ListNode ln = liFirst(l); ln != NULLLISTNODE;) ln = liRemAndNext(ln);
        liFree(l);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListAddThenRemove)->Arg(1000)->Arg(100000);
