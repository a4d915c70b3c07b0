// The priority queue's hot path: adding values and taking the least one until empty, and
// removing elements through arbitrary handles. Where Boost is installed the same program
// runs Boost.Heap's mutable heaps and std::priority_queue on the same values and prints
// the ratios at the end.
#include "containers/kuyo.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#ifdef POINTKIT_HAVE_BOOST
#include <boost/heap/d_ary_heap.hpp>
#include <boost/heap/fibonacci_heap.hpp>
#include <boost/heap/pairing_heap.hpp>
#endif

#include "ratios.h"

// Compares the integers stored in the pointer bits as signed values, so the queue here orders by
// the drawn numbers and not by addresses.
static boolean intGT(void *a, void *b)
{
    return reinterpret_cast<intptr_t>(a) > reinterpret_cast<intptr_t>(b);
}

// Draws n values below 1,000,000 from a fixed seed, so every run and both benchmarks below see the
// same sequence; inputs(1000) is the first 1000 draws of that stream.
static std::vector<intptr_t> inputs(int n)
{
    std::mt19937 rng(12345);
    std::vector<intptr_t> values(static_cast<size_t>(n));
    for (auto &v : values) v = static_cast<intptr_t>(rng() % 1000000);
    return values;
}

// The values are drawn before the timed loop, so each iteration times only building the queue,
// draining it and freeing it.
static void BM_KuyoAddThenPopAll(benchmark::State &state)
{
    const std::vector<intptr_t> values = inputs(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Kuyo p = pqNew(intGT);
        for (intptr_t v : values) pqAdd(p, reinterpret_cast<void *>(v));
        // pqFirst is asked again after every pqRem instead of keeping a cursor, so each step takes
        // whatever is first now; the loop stops when pqFirst gives NULLKUYONODE.
        for (KuyoNode h = pqFirst(p); h != NULLKUYONODE; h = pqFirst(p)) {
            // Keeps the read of each value from being dropped, so the pop is timed the same way as
            // the peers' top().
            benchmark::DoNotOptimize(pqGet(h));
            pqRem(h);
        }
        pqFree(p);
    }
    // One item is one value, added once and removed once.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_KuyoAddThenPopAll)->Arg(1000)->Arg(100000);

// Removal in a fixed shuffled order of insertion positions, unrelated to priority, through the
// handles that pqAdd returned.
static void BM_KuyoRemoveThroughHandles(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<intptr_t> values = inputs(n);
    // order is a permutation of 0..n-1, shuffled once with its own seed, so every iteration
    // removes in the same sequence.
    std::vector<size_t> order(values.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(54321));
    // Allocated once outside the timed loop; each iteration overwrites every slot before using it.
    std::vector<KuyoNode> handles(values.size());
    for (auto _ : state) {
        Kuyo p = pqNew(intGT);
        for (size_t i = 0; i < values.size(); i++)
            handles[i] = pqAdd(p, reinterpret_cast<void *>(values[i]));
        // Every handle is removed once, so pqFree receives an empty queue.
        for (size_t i : order) pqRem(handles[i]);
        pqFree(p);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KuyoRemoveThroughHandles)->Arg(1000)->Arg(100000);

// The two workloads set against the peers. Values: the first million draws of
// std::mt19937(42), a min-heap on unsigned <. A: add all, pop all. B: add all keeping the
// handles, remove half through handles picked by a seeded Fisher-Yates shuffle, pop the rest.
namespace {

// kRemoved is half of kCount: workload B removes that many through handles and pops the other
// half.
constexpr size_t kCount = 1000000;
constexpr size_t kRemoved = 500000;

// Built on the first call, which each contender makes before its timed loop, so drawing the values
// is never timed, and all contenders share one copy.
const std::vector<uint32_t> &values()
{
    static const std::vector<uint32_t> v = [] {
        std::mt19937 rng(42);
        std::vector<uint32_t> out(kCount);
        for (auto &x : out) x = static_cast<uint32_t>(rng());
        return out;
    }();
    return v;
}

const std::vector<uint32_t> &removalOrder()
{
    static const std::vector<uint32_t> idx = [] {
        std::mt19937 rng(43);
        std::vector<uint32_t> out(kCount);
        for (uint32_t i = 0; i < kCount; i++) out[i] = i;
        // Fisher-Yates from the top: j falls in 0..i and out[i] is swapped with out[j]; the loop
        // stops at i = 1, so the unsigned i never wraps below zero. With kCount 4, i takes 3, 2,
        // 1.
        for (size_t i = kCount - 1; i >= 1; i--) {
            const size_t j = static_cast<uint32_t>(rng()) % (i + 1);
            std::swap(out[i], out[j]);
        }
        // The first kRemoved entries of a permutation are distinct, so no handle is removed twice.
        out.resize(kRemoved);
        return out;
    }();
    return idx;
}

// What the pops of each workload must give: the values left, in ascending order.
const std::vector<uint32_t> &expectedPops(bool removeHalf)
{
    static const std::vector<uint32_t> all = [] {
        std::vector<uint32_t> v = values();
        std::sort(v.begin(), v.end());
        return v;
    }();
    // Marks the removed positions and keeps the rest; a value drawn more than once is kept once
    // per position, as the heaps hold each push separately.
    static const std::vector<uint32_t> rest = [] {
        std::vector<bool> gone(kCount);
        for (uint32_t i : removalOrder()) gone[i] = true;
        std::vector<uint32_t> v;
        for (size_t i = 0; i < kCount; i++)
            if (!gone[i]) v.push_back(values()[i]);
        std::sort(v.begin(), v.end());
        return v;
    }();
    // Both vectors are built once on first use and returned by reference, so the sorting falls
    // outside every timed loop.
    return removeHalf ? rest : all;
}

void check(benchmark::State &state, const std::vector<uint32_t> &popped, bool removeHalf)
{
    // Whole-vector equality catches a wrong count as well as a wrong order; only the last
    // iteration's pops are checked.
    if (popped != expectedPops(removeHalf)) state.SkipWithError("wrong pop order or count");
}

// Compares the low 32 bits as unsigned; with this greater-than test the pops must come out least
// first to match expectedPops.
boolean u32GT(void *a, void *b)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a)) >
           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(b));
}

// The value is widened to uintptr_t before becoming a pointer and narrowed back after, so any
// uint32_t round-trips unchanged.
void *word(uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }
uint32_t unword(void *w) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(w)); }

void popAll(Kuyo p, std::vector<uint32_t> &popped)
{
    for (KuyoNode h = pqFirst(p); h != NULLKUYONODE; h = pqFirst(p)) {
        popped.push_back(unword(pqGet(h)));
        pqRem(h);
    }
}

void A_pointkit(benchmark::State &state)
{
    const std::vector<uint32_t> &v = values();
    std::vector<uint32_t> popped;
    // Reserved once, so push_back never reallocates inside the timed loop.
    popped.reserve(kCount);
    for (auto _ : state) {
        popped.clear();
        Kuyo p = pqNew(u32GT);
        for (uint32_t x : v) pqAdd(p, word(x));
        popAll(p, popped);
        pqFree(p);
    }
    check(state, popped, false);
}

void B_pointkit(benchmark::State &state)
{
    const std::vector<uint32_t> &v = values();
    const std::vector<uint32_t> &order = removalOrder();
    std::vector<KuyoNode> handles(kCount);
    std::vector<uint32_t> popped;
    popped.reserve(kCount);
    for (auto _ : state) {
        popped.clear();
        Kuyo p = pqNew(u32GT);
        for (size_t i = 0; i < kCount; i++) handles[i] = pqAdd(p, word(v[i]));
        // Half the elements leave through handles in shuffled order before the rest are drained.
        for (uint32_t i : order) pqRem(handles[i]);
        popAll(p, popped);
        pqFree(p);
    }
    check(state, popped, true);
}

void A_std_priority_queue(benchmark::State &state)
{
    const std::vector<uint32_t> &v = values();
    std::vector<uint32_t> popped;
    popped.reserve(kCount);
    for (auto _ : state) {
        popped.clear();
        // std::greater turns the max-heap into a min-heap, so top() gives the least value, as the
        // other contenders do.
        std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>> q;
        for (uint32_t x : v) q.push(x);
        while (!q.empty()) {
            popped.push_back(q.top());
            q.pop();
        }
    }
    check(state, popped, false);
}

#ifdef POINTKIT_HAVE_BOOST
using Least = boost::heap::compare<std::greater<uint32_t>>;
using DAry = boost::heap::d_ary_heap<uint32_t, boost::heap::arity<2>, boost::heap::mutable_<true>, Least>;
using Pairing = boost::heap::pairing_heap<uint32_t, Least>;
using Fibonacci = boost::heap::fibonacci_heap<uint32_t, Least>;

template <class Heap> void popAll(Heap &q, std::vector<uint32_t> &popped)
{
    while (!q.empty()) {
        popped.push_back(q.top());
        q.pop();
    }
}

template <class Heap> void A_boost(benchmark::State &state)
{
    const std::vector<uint32_t> &v = values();
    std::vector<uint32_t> popped;
    popped.reserve(kCount);
    for (auto _ : state) {
        popped.clear();
        // Built and destroyed inside the loop, so teardown is timed as pqFree is for pointkit.
        Heap q;
        for (uint32_t x : v) q.push(x);
        popAll(q, popped);
    }
    check(state, popped, false);
}

template <class Heap> void B_boost(benchmark::State &state)
{
    const std::vector<uint32_t> &v = values();
    const std::vector<uint32_t> &order = removalOrder();
    // Holds what push returns; d_ary_heap hands out handles only as a mutable heap, which DAry
    // requests.
    std::vector<typename Heap::handle_type> handles(kCount);
    std::vector<uint32_t> popped;
    popped.reserve(kCount);
    for (auto _ : state) {
        popped.clear();
        Heap q;
        for (size_t i = 0; i < kCount; i++) handles[i] = q.push(v[i]);
        for (uint32_t i : order) q.erase(handles[i]);
        popAll(q, popped);
    }
    check(state, popped, true);
}
#endif

} // namespace

// pointkit first in each group: the ratios are taken against it.
BENCHMARK(A_pointkit)->Name("A/pointkit")->Unit(benchmark::kMillisecond);
#ifdef POINTKIT_HAVE_BOOST
BENCHMARK(A_boost<DAry>)->Name("A/boost_d_ary_heap")->Unit(benchmark::kMillisecond);
BENCHMARK(A_boost<Pairing>)->Name("A/boost_pairing_heap")->Unit(benchmark::kMillisecond);
BENCHMARK(A_boost<Fibonacci>)->Name("A/boost_fibonacci_heap")->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(A_std_priority_queue)->Name("A/std_priority_queue")->Unit(benchmark::kMillisecond);
BENCHMARK(B_pointkit)->Name("B/pointkit")->Unit(benchmark::kMillisecond);
#ifdef POINTKIT_HAVE_BOOST
BENCHMARK(B_boost<DAry>)->Name("B/boost_d_ary_heap")->Unit(benchmark::kMillisecond);
BENCHMARK(B_boost<Pairing>)->Name("B/boost_pairing_heap")->Unit(benchmark::kMillisecond);
BENCHMARK(B_boost<Fibonacci>)->Name("B/boost_fibonacci_heap")->Unit(benchmark::kMillisecond);
#endif

RATIO_BENCHMARK_MAIN();
