#include "containers/kuyo.h"
#include "containers/kuyo_private.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// Values are small integers carried in the pointer word; the ordering counts its calls
// and, when asked, logs each compared pair.
void *V(intptr_t i) { return reinterpret_cast<void *>(i); }
intptr_t I(void *v) { return reinterpret_cast<intptr_t>(v); }

int compares = 0;
std::vector<std::pair<intptr_t, intptr_t>> compareLog;

boolean intGT(void *a, void *b)
{
    compares++;
    compareLog.emplace_back(I(a), I(b));
    return I(a) > I(b);
}

// Orders by value / 100, so 501 and 502 are equal and the low digits tell them apart.
boolean coarseGT(void *a, void *b)
{
    compares++;
    compareLog.emplace_back(I(a), I(b));
    return I(a) / 100 > I(b) / 100;
}

// The node at level-order position `k` (1 for the top).
KuyoIntNode nodeAt(Kuyo p, size_t k)
{
    size_t level = 0;
    while ((k >> level) > 1) level++;
    return p->levels[level] + (k - (size_t{1} << level));
}

// Checks every invariant of the queue against its records: each node of positions 1 to
// count has a handle that leads back to it, knows its position and names the queue; no
// node is greater than its children; and an empty queue answers no first element. Returns
// the nodes in level order.
std::vector<KuyoIntNode> checkInvariants(Kuyo p)
{
    std::vector<KuyoIntNode> nodes;
    const int before = compares;
    const size_t logged = compareLog.size();
    if (p->count == 0) {
        EXPECT_EQ(pqFirst(p), NULLKUYONODE);
        return nodes;
    }
    for (size_t k = 1; k <= p->count; k++) nodes.push_back(nodeAt(p, k));
    for (size_t i = 0; i < nodes.size(); i++) {
        KuyoIntNode n = nodes[i];
        EXPECT_NE(n->owner, NULLKUYONODE) << "node " << i;
        if (n->owner == NULLKUYONODE) continue;
        EXPECT_EQ(n->owner->val, n) << "node " << i;
        EXPECT_EQ(n->owner->position, i + 1) << "node " << i;
        EXPECT_EQ(n->owner->queue, p) << "node " << i;
        if (i > 0) { EXPECT_FALSE(p->compareGT(nodes[(i - 1) / 2]->value, n->value)) << "node " << i; }
    }
    EXPECT_EQ(pqFirst(p), nodes[0]->owner);
    compares = before;
    compareLog.resize(logged);
    return nodes;
}

class KuyoTest : public testing::Test {
protected:
    void SetUp() override { resetCompares(); }
    static void resetCompares() { compares = 0; compareLog.clear(); }
};

TEST_F(KuyoTest, EmptyQueue) {
    Kuyo p = pqNew(intGT);
    ASSERT_NE(p, NULLKUYO);
    EXPECT_EQ(pqFirst(p), NULLKUYONODE);
    checkInvariants(p);
    pqFree(p);
}

TEST_F(KuyoTest, NodesFillLevelsLeftToRight) {
    // Ascending values never move, so the k-th added value sits in the k-th node.
    Kuyo p = pqNew(intGT);
    std::vector<KuyoNode> handles;
    for (intptr_t v = 1; v <= 12; v++) {
        handles.push_back(pqAdd(p, V(v)));
        std::vector<KuyoIntNode> nodes = checkInvariants(p);
        ASSERT_EQ(nodes.size(), handles.size());
        for (size_t i = 0; i < nodes.size(); i++) EXPECT_EQ(handles[i]->val, nodes[i]);
    }
    pqFree(p);
}

TEST_F(KuyoTest, FirstNeverChangesTheQueue) {
    Kuyo p = pqNew(intGT);
    KuyoNode three = pqAdd(p, V(3));
    pqAdd(p, V(5));
    resetCompares();
    EXPECT_EQ(pqFirst(p), three);
    EXPECT_EQ(pqFirst(p), three);
    EXPECT_EQ(compares, 0);
    EXPECT_EQ(I(pqGet(three)), 3);
    pqFree(p);
}

TEST_F(KuyoTest, AddSiftsUpPastStrictlyGreaterParentsOnly) {
    struct Case { std::vector<intptr_t> adds; intptr_t firstValue; size_t firstAdded; } const cases[] = {
        {{500, 400, 300, 200, 100}, 100, 4}, // each new value climbs to the root
        {{502, 501}, 502, 0},          // equal to its parent: the new one stays below
        {{300, 502, 501, 200}, 200, 3},
    };
    for (auto const &c : cases) {
        Kuyo p = pqNew(coarseGT);
        std::vector<KuyoNode> handles;
        for (intptr_t v : c.adds) handles.push_back(pqAdd(p, V(v)));
        checkInvariants(p);
        EXPECT_EQ(pqFirst(p), handles[c.firstAdded]);
        EXPECT_EQ(I(pqGet(pqFirst(p))), c.firstValue);
        for (size_t i = 0; i < handles.size(); i++) EXPECT_EQ(I(pqGet(handles[i])), c.adds[i]);
        pqFree(p);
    }
}

TEST_F(KuyoTest, RemovingTheLastNodeComparesNothing) {
    Kuyo p = pqNew(intGT);
    KuyoNode only = pqAdd(p, V(1));
    resetCompares();
    pqRem(only);                                 // the only element
    EXPECT_EQ(compares, 0);
    EXPECT_EQ(pqFirst(p), NULLKUYONODE);
    checkInvariants(p);

    KuyoNode root = pqAdd(p, V(9));              // an emptied queue works as before
    EXPECT_EQ(nodeAt(p, 1), root->val);
    EXPECT_EQ(pqFirst(p), root);
    std::vector<std::pair<KuyoNode, intptr_t>> left = {{root, 9}};
    for (intptr_t v : {4, 7, 1, 8, 3, 5}) left.emplace_back(pqAdd(p, V(v)), v);
    resetCompares();
    while (left.size() > 1) {                    // always the one last in level order
        KuyoNode last = nodeAt(p, p->count)->owner;
        left.erase(std::find_if(left.begin(), left.end(), [&](auto const &e) { return e.first == last; }));
        pqRem(last);
        EXPECT_EQ(compares, 0);
        checkInvariants(p);
        for (auto const &[h, v] : left) EXPECT_EQ(I(pqGet(h)), v);
    }
    pqFree(p);
}

TEST_F(KuyoTest, RemovalRestoresOrderInOneDirection) {
    using Log = std::vector<std::pair<intptr_t, intptr_t>>;
    struct Case {
        const char *what;
        std::vector<intptr_t> levelOrder; // added in this order, none of them moves
        intptr_t removed;
        Log compared;                     // every comparison of the removal, in order
        std::vector<intptr_t> after;      // level order afterwards
    } const cases[] = {
        {"last value smaller than the hole's parent climbs",
         {100, 500, 200, 600, 700, 300}, 600,
         {{300, 500}, {500, 300}, {100, 300}},
         {100, 300, 200, 500, 700}},
        {"last value equal to the hole's parent stays",
         {100, 500, 200, 600, 700, 501}, 600,
         {{501, 500}, {500, 501}},
         {100, 500, 200, 501, 700}},
        {"last value greater than the hole's parent sinks",
         {100, 200, 300, 400, 500, 600, 700, 800}, 200,
         {{800, 100}, {500, 400}, {800, 400}},
         {100, 400, 300, 800, 500, 600, 700}},
        {"hole at the root sinks below the right one of equal children",
         {100, 201, 202, 900}, 100,
         {{202, 201}, {900, 202}},
         {202, 201, 900}},
        {"hole at the root stops above a child that is not smaller",
         {100, 900, 1000, 901}, 100,
         {{1000, 900}, {901, 900}},
         {901, 900, 1000}},
    };
    for (auto const &c : cases) {
        Kuyo p = pqNew(coarseGT);
        std::vector<KuyoNode> handles;
        for (intptr_t v : c.levelOrder) handles.push_back(pqAdd(p, V(v)));
        std::vector<KuyoIntNode> nodes = checkInvariants(p);
        for (size_t i = 0; i < nodes.size(); i++) ASSERT_EQ(I(nodes[i]->value), c.levelOrder[i]) << c.what;
        auto it = std::find(c.levelOrder.begin(), c.levelOrder.end(), c.removed);
        resetCompares();
        pqRem(handles[it - c.levelOrder.begin()]);
        EXPECT_EQ(compareLog, c.compared) << c.what;
        std::vector<intptr_t> after;
        for (KuyoIntNode n : checkInvariants(p)) after.push_back(I(n->value));
        EXPECT_EQ(after, c.after) << c.what;
        for (size_t i = 0; i < handles.size(); i++)
            if (c.levelOrder[i] != c.removed) { EXPECT_EQ(I(pqGet(handles[i])), c.levelOrder[i]) << c.what; }
        pqFree(p);
    }
}

// Thousands of additions and removals through arbitrary handles, checked after every step
// against a plain list of (handle, value) pairs. Small values make ties common.
TEST_F(KuyoTest, RandomSequenceMatchesModel) {
    std::mt19937 rng(20261212);
    Kuyo p = pqNew(intGT);
    std::vector<std::pair<KuyoNode, intptr_t>> model;
    int pops = 0;
    for (int step = 0; step < 6000; step++) {
        const int op = static_cast<int>(rng() % 10);
        // Grow for the first half, then mostly shrink so the queue empties and refills.
        const bool grow = model.empty() || (step % 3000 < 1800 ? op < 6 : op < 3);
        if (grow) {
            intptr_t v = static_cast<intptr_t>(rng() % 40);
            KuyoNode h = pqAdd(p, V(v));
            ASSERT_NE(h, NULLKUYONODE);
            model.emplace_back(h, v);
        } else if (op % 2 == 0) {
            KuyoNode first = pqFirst(p);
            ASSERT_NE(first, NULLKUYONODE);
            intptr_t least = std::min_element(model.begin(), model.end(),
                [](auto const &a, auto const &b) { return a.second < b.second; })->second;
            ASSERT_EQ(I(pqGet(first)), least) << "step " << step;
            auto it = std::find_if(model.begin(), model.end(), [&](auto const &e) { return e.first == first; });
            ASSERT_NE(it, model.end());
            model.erase(it);
            pqRem(first);
            pops++;
        } else {
            size_t k = rng() % model.size();
            pqRem(model[k].first);
            model.erase(model.begin() + static_cast<long>(k));
        }
        std::vector<KuyoIntNode> nodes = checkInvariants(p);
        ASSERT_EQ(nodes.size(), model.size()) << "step " << step;
        for (auto const &[h, v] : model) ASSERT_EQ(I(pqGet(h)), v) << "step " << step;
        if (model.empty()) { ASSERT_EQ(pqFirst(p), NULLKUYONODE); }
        if (testing::Test::HasFailure()) FAIL() << "step " << step;
    }
    EXPECT_GT(pops, 500);
    pqFree(p); // the leak checker proves every remaining handle and node is released
}

TEST_F(KuyoTest, PoppingGivesNonDecreasingValues) {
    std::mt19937 rng(7);
    Kuyo p = pqNew(intGT);
    std::vector<intptr_t> added;
    for (int i = 0; i < 500; i++) {
        added.push_back(static_cast<intptr_t>(rng() % 100));
        pqAdd(p, V(added.back()));
    }
    std::vector<intptr_t> popped;
    for (KuyoNode h = pqFirst(p); h != NULLKUYONODE; h = pqFirst(p)) {
        popped.push_back(I(pqGet(h)));
        pqRem(h);
    }
    std::sort(added.begin(), added.end());
    EXPECT_EQ(popped, added);
    pqFree(p);
}

// Contract violations: each ends with status 1 and the report's exact condition text.
void expectReport(void (*run)(), const char *text)
{
    EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                testing::HasSubstr(std::string("Assert failure:   ") + text + "\n"))
        << text;
}

Kuyo queueOf(std::initializer_list<intptr_t> values)
{
    Kuyo p = pqNew(intGT);
    for (intptr_t v : values) pqAdd(p, V(v));
    return p;
}

// The handle of the n-th node in level order, counted from 0.
KuyoNode at(Kuyo p, int n)
{
    return nodeAt(p, static_cast<size_t>(n) + 1)->owner;
}

KuyoIntNode lastNode(Kuyo p) { return nodeAt(p, p->count); }

TEST(KuyoDeath, ReportNamesLineFileAndModule) {
    EXPECT_EXIT(pqFirst(nullptr), testing::ExitedWithCode(1),
                testing::MatchesRegex("\nAssert failure:   !\\(p != NULLKUYO\\)\n"
                                      " {18}In line [0-9]+ of kuyo\\.cpp\n"
                                      " {18}RCS: .*kuyo.*\n\n"));
}

TEST(KuyoDeath, NullArguments) {
    struct Case { void (*run)(); const char *text; } const cases[] = {
        {[] { pqNew(nullptr); }, "!(compareGT != (boolean (*)())NULL)"},
        {[] { pqFree(nullptr); }, "!(p != NULLKUYO)"},
        {[] { pqFirst(nullptr); }, "!(p != NULLKUYO)"},
        {[] { pqAdd(nullptr, nullptr); }, "!(p != NULLKUYO)"},
        {[] { pqRem(nullptr); }, "!(pqn != NULLKUYONODE)"},
        {[] { pqGet(nullptr); }, "!(pqn != NULLKUYONODE)"},
    };
    for (auto const &c : cases) expectReport(c.run, c.text);
}

// The remaining checks need records damaged behind the queue's back.
TEST(KuyoDeath, DamagedRecords) {
    struct Case { void (*run)(); const char *text; } const cases[] = {
        {[] { Kuyo p = queueOf({1}); KuyoNode h = pqFirst(p); h->val = nullptr; pqGet(h); },
         "!(pqn->val != NULLKUYOINTNODE)"},
        {[] { Kuyo p = queueOf({1}); KuyoNode h = pqFirst(p); h->val = nullptr; pqRem(h); },
         "!(pqn->val != NULLKUYOINTNODE)"},
        {[] { Kuyo p = queueOf({1, 2}); KuyoNode h = at(p, 0); h->val = at(p, 1)->val; pqRem(h); },
         "!(pqn->val->owner == pqn)"},
        {[] { Kuyo p = queueOf({1}); KuyoNode h = pqFirst(p); h->queue = nullptr; pqRem(h); },
         "!(p != NULLKUYO)"},
        {[] { Kuyo p = queueOf({1}); KuyoNode h = pqFirst(p); p->count = 0; pqRem(h); },
         "!(p->root != NULLKUYOINTNODE)"},
        {[] { Kuyo a = queueOf({1}), b = queueOf({2}); KuyoNode h = pqFirst(a); h->queue = b; pqRem(h); },
         "!(pqn->val == p->root)"},
        {[] { Kuyo p = queueOf({1, 2, 3}); lastNode(p)->owner = nullptr; pqRem(at(p, 0)); },
         "!(pqlast->owner != NULLKUYONODE)"},
        {[] { Kuyo p = queueOf({1, 2, 3}); lastNode(p)->owner = at(p, 1); pqRem(at(p, 0)); },
         "!(pqlast->owner->val == pqlast)"},
        // Elements that step aside in a sift: on the way up the parent is the first of the
        // pair, on the way down the child is the second.
        {[] { Kuyo p = queueOf({5}); nodeAt(p, 1)->owner = nullptr; pqAdd(p, V(1)); },
         "!(pqin1->owner != NULLKUYONODE)"},
        {[] { Kuyo p = queueOf({5, 6}); nodeAt(p, 1)->owner = at(p, 1); pqAdd(p, V(1)); },
         "!(pqin1->owner->val == pqin1)"},
        {[] { Kuyo p = queueOf({1, 5, 6}); nodeAt(p, 2)->owner = nullptr; pqRem(at(p, 0)); },
         "!(pqin2->owner != NULLKUYONODE)"},
        {[] { Kuyo p = queueOf({1, 5, 6}); KuyoNode h = at(p, 0); nodeAt(p, 2)->owner = h; pqRem(h); },
         "!(pqin2->owner->val == pqin2)"},
        // Two steps down: the first mover's handle is wrong, the second has none. The first
        // step's report comes first, as exchanges one after another would give it.
        {[] { Kuyo p = queueOf({1, 5, 9, 6, 7, 10, 11, 20});
              nodeAt(p, 2)->owner = at(p, 2); nodeAt(p, 4)->owner = nullptr; pqRem(at(p, 0)); },
         "!(pqin2->owner->val == pqin2)"},
    };
    for (auto const &c : cases) expectReport(c.run, c.text);
}

} // namespace
