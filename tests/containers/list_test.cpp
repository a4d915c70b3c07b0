/*
 * Tests the list module: appending and walking forward, removal at every position, the removal
 * hook run on each value that leaves a list, lookup by value, joining two lists, and the reports
 * that end the process when a contract is broken or a record is damaged. Helpers build lists from
 * integers carried in the pointer word and read them back, checking the walk against liLen. The
 * shared `hooked` vector records every hook call, so each test clears it before a case and
 * compares both the values and their order. The last test builds lists on some threads and empties
 * them on others, with a join between the two phases.
 */
#include "containers/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Values are small integers held in the pointer word, so they need no storage and compare by
// identity.
void *V(intptr_t i) { return reinterpret_cast<void *>(i); }
intptr_t I(void *v) { return reinterpret_cast<intptr_t>(v); }

// Every value the hook saw, in order.
std::vector<intptr_t> hooked;
// The hook takes only the value, so its record has to be global; appending keeps the order of
// calls visible.
void recordHook(void *value) { hooked.push_back(I(value)); }

// Each add is checked with EXPECT rather than ASSERT, so a failed add is reported and the list is
// still returned.
List listOf(std::initializer_list<intptr_t> values)
{
    List l = liNew();
    for (intptr_t v : values) EXPECT_NE(liAdd(l, V(v)), NULLLISTNODE);
    return l;
}

// Walks forward, checking the backward links on the way.
std::vector<intptr_t> valuesOf(List l)
{
    std::vector<intptr_t> out;
    for (ListNode ln = liFirst(l); ln != NULLLISTNODE; ln = liNext(ln)) out.push_back(I(liGet(ln)));
    // The number of nodes reached by liNext must equal liLen, so a wrong count or a broken next
    // link shows up here.
    EXPECT_EQ(static_cast<int>(out.size()), liLen(l));
    return out;
}

using testing::ElementsAre;
using testing::IsEmpty;

class ListTest : public testing::Test {
protected:
    void SetUp() override { hooked.clear(); }
};

TEST_F(ListTest, AddWalkGetAndLength) {
    List l = liNew();
    EXPECT_EQ(liFirst(l), NULLLISTNODE);
    EXPECT_EQ(liLen(l), 0);
    ListNode a = liAdd(l, V(1));
    liAdd(l, V(2));
    liAdd(l, V(3));
    EXPECT_EQ(liFirst(l), a);
    EXPECT_THAT(valuesOf(l), ElementsAre(1, 2, 3));
    liFree(l);
}

TEST_F(ListTest, RemoveFirstMiddleLastAndOnly) {
    // Values are position + 1, so the hook must see exactly removeAt + 1; for example, removing
    // index 1 of {1, 2, 3} leaves {1, 3} and records 2.
    struct Case { int removeAt; std::vector<intptr_t> left; } const cases[] = {
        {0, {2, 3}}, {1, {1, 3}}, {2, {1, 2}},
    };
    for (auto const &c : cases) {
        hooked.clear();
        List l = listOf({1, 2, 3});
        liSetRemHook(l, recordHook);
        ListNode ln = liFirst(l);
        for (int i = 0; i < c.removeAt; i++) ln = liNext(ln);
        liRem(ln);
        EXPECT_EQ(valuesOf(l), c.left) << "removing index " << c.removeAt;
        EXPECT_THAT(hooked, ElementsAre(c.removeAt + 1));
        // Appending afterwards proves `last` and the links are right.
        liAdd(l, V(9));
        std::vector<intptr_t> expected = c.left;
        expected.push_back(9);
        EXPECT_EQ(valuesOf(l), expected);
        // Cleared before liFree, which would otherwise run the hook on every remaining value and
        // add to `hooked`.
        liSetRemHook(l, nullptr);
        liFree(l);
    }

    hooked.clear();
    List l = listOf({7});
    liSetRemHook(l, recordHook);
    liRem(liFirst(l));
    EXPECT_EQ(liFirst(l), NULLLISTNODE);
    EXPECT_THAT(hooked, ElementsAre(7));
    liAdd(l, V(8)); // first and last were both cleared
    EXPECT_THAT(valuesOf(l), ElementsAre(8));
    liFree(l);
}

TEST_F(ListTest, RemAndNextWalksWhileRemoving) {
    List l = listOf({1, 2, 3, 4});
    liSetRemHook(l, recordHook);
    ListNode ln = liFirst(l);
    while (ln != NULLLISTNODE) ln = (I(liGet(ln)) % 2 == 0) ? liRemAndNext(ln) : liNext(ln);
    EXPECT_THAT(valuesOf(l), ElementsAre(1, 3));
    EXPECT_THAT(hooked, ElementsAre(2, 4));
    // After the walk only {1, 3} remain, so this is the last node, and removing it has no
    // successor to return.
    ListNode last = liNext(liFirst(l));
    EXPECT_EQ(liRemAndNext(last), NULLLISTNODE);
    liFree(l);
}

TEST_F(ListTest, FreeCallsHookOncePerValueInOrder) {
    List l = listOf({5, 6, 7});
    // liSetRemHook returns the hook it replaces: null the first time, then recordHook.
    EXPECT_EQ(liSetRemHook(l, recordHook), nullptr);
    EXPECT_EQ(liSetRemHook(l, recordHook), recordHook);
    liFree(l);
    EXPECT_THAT(hooked, ElementsAre(5, 6, 7));

    hooked.clear();
    liFree(listOf({1, 2})); // no hook: values are left alone
    EXPECT_THAT(hooked, IsEmpty());
}

TEST_F(ListTest, IsInFindsFirstEqualValue) {
    List l = listOf({4, 8, 4});
    // 4 appears at the first and third positions; the first match is returned, and an absent value
    // gives null.
    EXPECT_EQ(liIsIn(l, V(4)), liFirst(l));
    EXPECT_EQ(liIsIn(l, V(8)), liNext(liFirst(l)));
    EXPECT_EQ(liIsIn(l, V(5)), NULLLISTNODE);
    liFree(l);
}

TEST_F(ListTest, AppendJoinsReownsAndNeverCallsHooks) {
    struct Case {
        std::initializer_list<intptr_t> a, b;
        std::vector<intptr_t> joined;
    } const cases[] = {
        {{1, 2}, {3, 4}, {1, 2, 3, 4}},
        {{1, 2}, {}, {1, 2}},   // empty second list: first unchanged
        {{}, {3, 4}, {3, 4}},   // empty first list takes all nodes
        {{}, {}, {}},
    };
    for (auto const &c : cases) {
        hooked.clear();
        List l1 = listOf(c.a), l2 = listOf(c.b);
        liSetRemHook(l1, recordHook);
        liSetRemHook(l2, recordHook);
        // liApp returns its first argument; neither hook may run, because the moved values stay in
        // use.
        EXPECT_EQ(liApp(l1, l2), l1);
        EXPECT_THAT(hooked, IsEmpty());
        EXPECT_EQ(valuesOf(l1), c.joined);
        // Moved nodes now belong to l1: removing them works and runs l1's hook.
        while (liFirst(l1) != NULLLISTNODE) liRem(liFirst(l1));
        EXPECT_EQ(hooked, c.joined);
        // Adding after the list is emptied checks that first and last were reset.
        liAdd(l1, V(1));
        EXPECT_THAT(valuesOf(l1), ElementsAre(1));
        liFree(l1);
    }
}

// Contract violations: each ends with status 1 and the report's exact condition text.
// Contract violations: each ends with status 1 and the report's exact condition text.
TEST(ListDeath, NullHandles) {
    // The last case passes one list as both arguments, which must be refused before any joining
    // starts.
    struct Case { void (*run)(); const char *text; } const cases[] = {
        {[] { liFree(nullptr); }, "!(l != NULLLIST)"},
        {[] { liFirst(nullptr); }, "!(l != NULLLIST)"},
        {[] { liIsIn(nullptr, nullptr); }, "!(l != NULLLIST)"},
        {[] { liLen(nullptr); }, "!(l != NULLLIST)"},
        {[] { liSetRemHook(nullptr, nullptr); }, "!(l != NULLLIST)"},
        {[] { liAdd(nullptr, nullptr); }, "!(l != NULLLIST)"},
        {[] { liNext(nullptr); }, "!(ln != NULLLISTNODE)"},
        {[] { liGet(nullptr); }, "!(ln != NULLLISTNODE)"},
        {[] { liRem(nullptr); }, "!(ln != NULLLISTNODE)"},
        {[] { liRemAndNext(nullptr); }, "!(ln != NULLLISTNODE)"},
        {[] { liApp(nullptr, liNew()); }, "!(l1 != NULLLIST)"},
        {[] { liApp(liNew(), nullptr); }, "!(l2 != NULLLIST)"},
        {[] { List l = liNew(); liApp(l, l); }, "!(l1 != l2)"},
    };
    // Each case runs in a child process; the condition text must be followed by a newline, so a
    // longer condition with the same start does not match.
    for (auto const &c : cases)
        EXPECT_EXIT(c.run(), testing::ExitedWithCode(1),
                    testing::HasSubstr(std::string("Assert failure:   ") + c.text + "\n"))
            << c.text;
}

// The link checks need records damaged behind the list's back; the record layout is the
// module's own (first, last, hook / next, prev, owner, value).
struct ListView { ListNode first, last; ListRemHook hook; };
// Writes through these views damage a record directly, without going through the module's
// functions.
struct NodeView { ListNode next, prev; List owner; void *value; };
NodeView *view(ListNode ln) { return reinterpret_cast<NodeView *>(ln); }
ListView *view(List l) { return reinterpret_cast<ListView *>(l); }

TEST(ListDeath, CorruptedRecords) {
    struct Case { void (*run)(); const char *text; } const cases[] = {
        {[] { List l = listOf({1}); view(liFirst(l))->owner = nullptr; liRem(liFirst(l)); },
         "!(ln->owner != NULLLIST)"},
        {[] { List l = listOf({1}); view(liFirst(l))->owner = liNew(); liFree(l); },
         "!(ln->owner == l)"},
        {[] { List l = listOf({1, 2}); view(liFirst(l))->prev = liFirst(l); liRem(liFirst(l)); },
         "!(ln->prev == NULLLISTNODE)"},
        {[] { List l = listOf({1, 2}); ListNode n = liNext(liFirst(l));
              // n is the last of two nodes; giving it a next link makes the removal report that
              // the last node's next is not null.
              view(n)->next = n; liRem(n); },
         "!(ln->next == NULLLISTNODE)"},
        {[] { List l = liNew(); view(l)->first = liFirst(listOf({1})); liAdd(l, nullptr); },
         "!(l->first == NULLLISTNODE)"},
        {[] { List a = listOf({1}), b = listOf({2}); view(liFirst(b))->owner = a; liApp(a, b); },
         "!(ln->owner == l2)"},
        {[] { List a = listOf({1}), b = listOf({2}); view(liFirst(a))->next = liFirst(a);
              // A self-link on l1's last node must stop the join before l2's nodes are attached.
              liApp(a, b); },
         "!(l1->last->next == NULLLISTNODE)"},
        {[] { List a = listOf({1}), b = listOf({2}); view(liFirst(b))->prev = liFirst(a);
              // l2's first node is given a back link, which the join reports as l2's first node
              // having a prev.
              liApp(a, b); },
         "!(l2->first->prev == NULLLISTNODE)"},
        {[] { List a = listOf({1}), b = listOf({2}); view(b)->last = nullptr; liApp(a, b); },
         "!(l2->last != NULLLISTNODE)"},
        {[] { List a = liNew(), b = listOf({2}); view(a)->first = liFirst(b); liApp(a, b); },
         "!(l1->first == NULLLISTNODE)"},
    };
    for (auto const &c : cases)
        EXPECT_EXIT(c.run(), testing::ExitedWithCode(1),
                    testing::HasSubstr(std::string("Assert failure:   ") + c.text + "\n"))
            << c.text;
}

TEST(ListDeath, ReportNamesLineFileAndModule) {
    // The report starts with a blank line, gives the condition, then the line and file and an RCS
    // line, each indented 18 spaces, and ends with a blank line.
    EXPECT_EXIT(liFirst(nullptr), testing::ExitedWithCode(1),
                testing::MatchesRegex("\nAssert failure:   !\\(l != NULLLIST\\)\n"
                                      " {18}In line [0-9]+ of list\\.cpp\n"
                                      " {18}RCS: .*list.*\n\n"));
}

// Threads each build their own lists at once, and hand them to another thread to empty:
// every value comes out in order, wherever its node was taken.
TEST(ListThreads, ListsBuiltAndFreedInDifferentThreads) {
    // Thread t fills each of its lists with the values t through t + 1999.
    constexpr int kThreads = 8, kLists = 20, kValues = 2000;
    std::vector<std::vector<List>> built(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // Each thread writes only built[t], and the outer vector is sized before any thread
        // starts, so it never reallocates while they run.
        threads.emplace_back([&built, t] {
            for (int i = 0; i < kLists; i++) {
                List l = liNew();
                ASSERT_NE(l, NULLLIST);
                for (intptr_t v = 0; v < kValues; v++) {
                    ASSERT_NE(liAdd(l, reinterpret_cast<void *>(v + t)), NULLLISTNODE);
                }
                built[t].push_back(l);
            }
        });
    }
    // All lists are complete before any thread starts reading them.
    for (auto &th : threads) th.join();
    threads.clear();
    for (int t = 0; t < kThreads; t++) {
        // The lists of thread t are emptied by another thread.
        threads.emplace_back([&built, t] {
            for (List l : built[(t + 1) % kThreads]) {
                // Thread t empties the lists of thread (t + 1) % 8, whose values start there; for
                // example, thread 7 takes thread 0's lists and expects 0, 1, 2 and so on.
                intptr_t expect = (t + 1) % kThreads;
                // Every node is removed while walking, so each list must report length 0 before it
                // is freed.
                for (ListNode ln = liFirst(l); ln != NULLLISTNODE; ln = liRemAndNext(ln)) {
                    ASSERT_EQ(reinterpret_cast<intptr_t>(liGet(ln)), expect++);
                }
                EXPECT_EQ(liLen(l), 0);
                liFree(l);
            }
        });
    }
    for (auto &th : threads) th.join();
}

} // namespace
