/*
 * Keeps doubly linked lists whose nodes each record their owning list, so a node alone is enough
 * for liRem to unlink it, and owner checks catch nodes from another list. Nodes come from one
 * shared pool created lazily by mallocLn, while list records come from malloc. liFree, liRem and
 * liRemAndNext call the list's removal hook before returning a node to the pool. liApp relinks
 * nodes without calling any hook.
 */
#include "containers/list.h"

#include <atomic>
#include <cstdlib>

#include "panic/panic.h"
#include "platform/chunk.h"

static const char rcsid[] = "$Id: list.cpp pointkit lists $";

// first and last are both null when the list is empty and both non-null otherwise; last lets liAdd
// append in constant time.
struct ListRec {
    ListNode first;
    ListNode last;
    ListRemHook remHook;
};

struct ListNodeRec {
    ListNode next;
    ListNode prev;
    // Lets liRem reach the list from the node; liApp rewrites it when nodes move.
    List owner;
    void *value;
};

// The node pool, made on the first liAdd (chNewOnce, from any thread); when that fails it
// stays null and the next liAdd tries again.
static Chunk lnChunk = NULLCHUNK;

static Chunk nodePool()
{
    // Read atomically because another thread's first liAdd may be setting lnChunk at the same
    // moment.
    return std::atomic_ref<Chunk>(lnChunk).load(std::memory_order_acquire);
}

static ListNode mallocLn()
{
    Chunk pool = nodePool();
    if (pool == NULLCHUNK) pool = chNewOnce(&lnChunk, sizeof(ListNodeRec));
    if (pool == NULLCHUNK) return NULLLISTNODE;
    return static_cast<ListNode>(chAlloc(pool));
}

static void freeLn(ListNode ln)
{
    PANIC_ASSERT(ln != NULLLISTNODE);
    // A node exists only if a liAdd succeeded, so the pool must already exist here.
    PANIC_ASSERT(nodePool() != NULLCHUNK);
    chFree(nodePool(), ln);
}

List liNew(void)
{
    List l = static_cast<List>(std::malloc(sizeof(ListRec)));
    if (l == NULLLIST) return NULLLIST;
    l->first = NULLLISTNODE;
    l->last = NULLLISTNODE;
    l->remHook = nullptr;
    return l;
}

void liFree(List l)
{
    PANIC_ASSERT(l != NULLLIST);
    ListNode ln = l->first;
    while (ln != NULLLISTNODE) {
        PANIC_ASSERT(ln->owner == l);
        // Saved before freeLn, since the node's memory goes back to the pool.
        ListNode next = ln->next;
        if (l->remHook != nullptr) l->remHook(ln->value);
        freeLn(ln);
        ln = next;
    }
    std::free(l);
}

ListNode liFirst(List l)
{
    PANIC_ASSERT(l != NULLLIST);
    return l->first;
}

ListNode liNext(ListNode ln)
{
    PANIC_ASSERT(ln != NULLLISTNODE);
    return ln->next;
}

ListNode liAdd(List l, void *value)
{
    PANIC_ASSERT(l != NULLLIST);
    ListNode ln = mallocLn();
    if (ln == NULLLISTNODE) return NULLLISTNODE;
    ln->next = NULLLISTNODE;
    ln->owner = l;
    ln->value = value;
    // Appending B to [A] gives B.prev = A, A.next = B and last = B; with an empty list, B becomes
    // both first and last.
    ln->prev = l->last;
    if (l->last != NULLLISTNODE) {
        l->last->next = ln;
        l->last = ln;
    } else {
        PANIC_ASSERT(l->first == NULLLISTNODE);
        l->first = ln;
        l->last = ln;
    }
    return ln;
}

void liRem(ListNode ln)
{
    PANIC_ASSERT(ln != NULLLISTNODE);
    PANIC_ASSERT(ln->owner != NULLLIST);
    List l = ln->owner;
    // The first node has no predecessor, so the list's first moves on. Otherwise the predecessor
    // skips ln: for B in A,B,C, A.next becomes C.
    if (l->first == ln) {
        l->first = ln->next;
        PANIC_ASSERT(ln->prev == NULLLISTNODE);
    } else {
        ln->prev->next = ln->next;
    }
    if (l->last == ln) {
        l->last = ln->prev;
        PANIC_ASSERT(ln->next == NULLLISTNODE);
    } else {
        ln->next->prev = ln->prev;
    }
    // The hook runs only after unlinking, so it sees the list without this node.
    if (l->remHook != nullptr) l->remHook(ln->value);
    freeLn(ln);
}

ListNode liRemAndNext(ListNode ln)
{
    PANIC_ASSERT(ln != NULLLISTNODE);
    PANIC_ASSERT(ln->owner != NULLLIST);
    // Read before liRem frees the node.
    ListNode next = ln->next;
    liRem(ln);
    return next;
}

void *liGet(ListNode ln)
{
    PANIC_ASSERT(ln != NULLLISTNODE);
    return ln->value;
}

ListNode liIsIn(List l, void *value)
{
    PANIC_ASSERT(l != NULLLIST);
    for (ListNode ln = l->first; ln != NULLLISTNODE; ln = ln->next)
        if (ln->value == value) return ln;
    return NULLLISTNODE;
}

int liLen(List l)
{
    PANIC_ASSERT(l != NULLLIST);
    int n = 0;
    for (ListNode ln = l->first; ln != NULLLISTNODE; ln = ln->next) n++;
    return n;
}

List liApp(List l1, List l2)
{
    PANIC_ASSERT(l1 != NULLLIST);
    PANIC_ASSERT(l2 != NULLLIST);
    PANIC_ASSERT(l1 != l2);
    // Every node of l2 must point to l1 before l2's record is freed.
    for (ListNode ln = l2->first; ln != NULLLISTNODE; ln = ln->next) {
        PANIC_ASSERT(ln->owner == l2);
        ln->owner = l1;
    }
    if (l1->last != NULLLISTNODE) {
        PANIC_ASSERT(l1->last->next == NULLLISTNODE);
        l1->last->next = l2->first;
        // If l2 is empty, l1 stays as it was: its last node's next is already null.
        if (l2->first != NULLLISTNODE) {
            PANIC_ASSERT(l2->first->prev == NULLLISTNODE);
            l2->first->prev = l1->last;
            PANIC_ASSERT(l2->last != NULLLISTNODE);
            l1->last = l2->last;
        }
    } else {
        PANIC_ASSERT(l1->first == NULLLISTNODE);
        // If l1 is empty, it takes l2's ends, which may both be null.
        l1->first = l2->first;
        l1->last = l2->last;
    }
    std::free(l2);
    return l1;
}

ListRemHook liSetRemHook(List l, ListRemHook hook)
{
    PANIC_ASSERT(l != NULLLIST);
    // Returning the old hook lets a caller restore it later.
    ListRemHook old = l->remHook;
    l->remHook = hook;
    return old;
}
