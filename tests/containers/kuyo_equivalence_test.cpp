// The queue against a plain reference: the linked heap with one malloc per node and per
// handle, written out here as the queue's algorithm reads. Both run the same seeded
// sequences of additions, removals through random handles and pops, and must make the same
// comparisons (pairs, order, count), return the same handles and values, and hold the
// same values in the same level order after every step.
#include "containers/kuyo.h"
#include "containers/kuyo_private.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Log = std::vector<std::pair<uintptr_t, uintptr_t>>;
Log queueLog, referenceLog;

boolean queueGT(void *a, void *b)
{
    queueLog.emplace_back(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
    return reinterpret_cast<uintptr_t>(a) > reinterpret_cast<uintptr_t>(b);
}

boolean referenceGT(void *a, void *b)
{
    referenceLog.emplace_back(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
    return reinterpret_cast<uintptr_t>(a) > reinterpret_cast<uintptr_t>(b);
}

// ---- The reference heap ----

struct RHandle;
struct RNode {
    RNode *left, *right, *parent, *next, *prev;
    RHandle *owner;
    void *value;
};
struct RHandle {
    RNode *val;
};
struct RQueue {
    RNode *root = nullptr, *last = nullptr;
};

void rSwap(RNode *a, RNode *b)
{
    std::swap(a->value, b->value);
    std::swap(a->owner, b->owner);
    a->owner->val = a;
    b->owner->val = b;
}

void rSiftUp(RNode *n)
{
    while (n->parent != nullptr && referenceGT(n->parent->value, n->value)) {
        rSwap(n->parent, n);
        n = n->parent;
    }
}

void rSiftDown(RNode *n)
{
    while (n->left != nullptr) {
        RNode *child = n->left;
        if (n->right != nullptr && !referenceGT(n->right->value, n->left->value)) child = n->right;
        if (!referenceGT(n->value, child->value)) return;
        rSwap(n, child);
        n = child;
    }
}

void rUnlinkLast(RQueue &q)
{
    RNode *l = q.last;
    if (l->parent->right == l) l->parent->right = nullptr;
    else l->parent->left = nullptr;
    l->prev->next = nullptr;
    q.last = l->prev;
}

RHandle *rAdd(RQueue &q, void *value)
{
    auto *h = static_cast<RHandle *>(std::malloc(sizeof(RHandle)));
    auto *n = static_cast<RNode *>(std::malloc(sizeof(RNode)));
    *n = RNode{nullptr, nullptr, nullptr, nullptr, nullptr, h, value};
    h->val = n;
    if (q.root == nullptr) {
        q.root = q.last = n;
        return h;
    }
    n->prev = q.last;
    RNode *parent = q.last->parent == nullptr      ? q.last
                    : q.last->parent->right == nullptr ? q.last->parent
                                                       : q.last->parent->next;
    if (parent->left == nullptr) parent->left = n;
    else parent->right = n;
    n->parent = parent;
    q.last->next = n;
    q.last = n;
    rSiftUp(n);
    return h;
}

void rRem(RQueue &q, RHandle *h)
{
    RNode *hole = h->val, *last = q.last;
    if (q.root == last) {
        std::free(q.root);
        q.root = q.last = nullptr;
    } else if (hole == last) {
        rUnlinkLast(q);
        std::free(last);
    } else {
        hole->value = last->value;
        last->owner->val = hole;
        hole->owner = last->owner;
        rUnlinkLast(q);
        std::free(last);
        if (hole->parent != nullptr && !referenceGT(hole->value, hole->parent->value)) rSiftUp(hole);
        else rSiftDown(hole);
    }
    std::free(h);
}

void rFree(RQueue &q)
{
    for (RNode *n = q.root; n != nullptr;) {
        RNode *next = n->next;
        std::free(n->owner);
        std::free(n);
        n = next;
    }
}

// ---- Running both ----

// A live element: the queue's handle and the reference's.
struct Pair {
    KuyoNode handle;
    RHandle *reference;
};

// The live elements, findable by the queue's handle.
struct Live {
    std::vector<Pair> pairs;
    std::unordered_map<KuyoNode, size_t> at;

    void add(Pair e) { at[e.handle] = pairs.size(); pairs.push_back(e); }
    void remove(size_t k)
    {
        at.erase(pairs[k].handle);
        if (k + 1 != pairs.size()) {
            pairs[k] = pairs.back();
            at[pairs[k].handle] = k;
        }
        pairs.pop_back();
    }
};

// The values in level order.
std::vector<uintptr_t> levelOrder(RNode *root)
{
    std::vector<uintptr_t> values;
    for (RNode *n = root; n != nullptr; n = n->next) values.push_back(reinterpret_cast<uintptr_t>(n->value));
    return values;
}

// The queue's values in level order: position k (from 1) lies in the block of level
// floor(log2 k), in slot k - 2^level. Each node's handle must lead back to it.
std::vector<uintptr_t> levelOrder(Kuyo p)
{
    std::vector<uintptr_t> values;
    for (size_t k = 1; k <= p->count; k++) {
        size_t level = 0;
        while ((k >> level) > 1) level++;
        KuyoIntNode n = p->levels[level] + (k - (size_t{1} << level));
        EXPECT_EQ(n->owner->val, n);
        EXPECT_EQ(n->owner->position, k);
        values.push_back(reinterpret_cast<uintptr_t>(n->value));
    }
    return values;
}

// Applies `steps` random operations; `growPercent` is the share of additions. Values are
// drawn below `range` (small ranges make ties common). Stops at the first difference.
void run(uint32_t seed, int steps, int growPercent, uint32_t range, Kuyo p, RQueue &r, Live &live)
{
    std::mt19937 rng(seed);
    for (int step = 0; step < steps; step++) {
        queueLog.clear();
        referenceLog.clear();
        const uint32_t op = rng() % 100;
        if (live.pairs.empty() || op < static_cast<uint32_t>(growPercent)) {
            void *value = reinterpret_cast<void *>(static_cast<uintptr_t>(rng() % range));
            KuyoNode h = pqAdd(p, value);
            ASSERT_NE(h, NULLKUYONODE);
            live.add({h, rAdd(r, value)});
        } else {
            size_t k = 0;
            if (op % 2 == 0) { // pop: the queue's first must be the reference's root
                auto found = live.at.find(pqFirst(p));
                ASSERT_NE(found, live.at.end()) << "step " << step;
                k = found->second;
                ASSERT_EQ(live.pairs[k].reference->val, r.root) << "seed " << seed << " step " << step;
            } else {
                k = rng() % live.pairs.size();
            }
            ASSERT_EQ(pqGet(live.pairs[k].handle), live.pairs[k].reference->val->value) << "step " << step;
            pqRem(live.pairs[k].handle);
            rRem(r, live.pairs[k].reference);
            live.remove(k);
        }
        ASSERT_EQ(queueLog, referenceLog) << "seed " << seed << " step " << step;
        // The whole tree now and then: every step while small, seldom while large.
        const size_t size = live.pairs.size();
        if (size < 64 || (step % 64 == 0 && size <= 4096) || step % 4096 == 0) {
            ASSERT_EQ(levelOrder(p),
                      levelOrder(r.root))
                << "seed " << seed << " step " << step;
            for (auto const &e : live.pairs) ASSERT_EQ(pqGet(e.handle), e.reference->val->value);
        }
    }
}

TEST(KuyoEquivalence, RandomMixesMatchTheReference) {
    struct Case { int steps, growPercent; uint32_t range; } const cases[] = {
        {4000, 60, 4},           // mostly ties
        {4000, 55, 1000},
        {4000, 70, 0xffffffffu}, // nearly all distinct
        {4000, 40, 50},          // empties and refills often
    };
    uint32_t seed = 1000;
    for (auto const &c : cases) {
        for (int repeat = 0; repeat < 5; repeat++, seed++) {
            Kuyo p = pqNew(queueGT);
            RQueue r;
            Live live;
            run(seed, c.steps, c.growPercent, c.range, p, r, live);
            pqFree(p);
            rFree(r);
            if (HasFatalFailure()) return;
        }
    }
}

// Large enough for several level blocks, the large-page path and blocks given back while
// the queue shrinks: grow to ~70,000, drain to empty, grow again, drain by pops and
// removals.
TEST(KuyoEquivalence, GrowingAndDrainingAcrossLevels) {
    Kuyo p = pqNew(queueGT);
    RQueue r;
    Live live;
    const struct { int steps, growPercent; } phases[] = {{80000, 95}, {90000, 0}, {40000, 80}, {40000, 10}};
    uint32_t seed = 77;
    for (auto const &phase : phases) {
        run(seed++, phase.steps, phase.growPercent, 1u << 20, p, r, live);
        if (HasFatalFailure()) break;
    }
    pqFree(p);
    rFree(r);
}

} // namespace
