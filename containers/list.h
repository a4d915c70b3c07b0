/* Doubly linked lists of one-word values (pointers or integers). A list never looks inside
 * its values and never owns them, but a list may carry a removal hook, called with each
 * value whose node leaves the list (liRem, liRemAndNext, liFree), so the owner can free its
 * values without walking the list. Nodes come from one process-wide pool, safe from many
 * threads, that is made on the first liAdd and never destroyed; list records come from the
 * heap. A list belongs to one thread at a time, but may be handed over: built in one
 * thread, freed in another. A broken contract (a null handle, a node of another list, broken links) is
 * reported through _panic and ends the process with exit status 1. */
#ifndef POINTKIT_CONTAINERS_LIST_H
#define POINTKIT_CONTAINERS_LIST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ListRec *List;
typedef struct ListNodeRec *ListNode;
typedef void (*ListRemHook)(void *value);

#define NULLLIST ((List)NULL)
#define NULLLISTNODE ((ListNode)NULL)

/* A new empty list without removal hook; NULL when the heap is exhausted. */
List liNew(void);

/* Releases every node of `l`, front to back, calling the removal hook (if any) with each
 * value, then the list record. `l` must not be NULL. */
void liFree(List l);

/* The first node of `l`, or NULL when it is empty. `l` must not be NULL. */
ListNode liFirst(List l);

/* The node after `ln`, or NULL at the end. `ln` must not be NULL. */
ListNode liNext(ListNode ln);

/* Appends `value` at the end of `l` and returns its node, in constant time. NULL when no
 * node can be had, and `l` is then unchanged. `l` must not be NULL. */
ListNode liAdd(List l, void *value);

/* Unlinks `ln` from its list, calls the list's removal hook (if any) with its value, and
 * releases the node. `ln` must not be NULL and must belong to a list. */
void liRem(ListNode ln);

/* As liRem, returning the node that followed `ln` (NULL when `ln` was last): the way to
 * remove while walking. */
ListNode liRemAndNext(ListNode ln);

/* The value of `ln`. `ln` must not be NULL. */
void *liGet(ListNode ln);

/* The first node from the front whose value equals `value` as a word, or NULL.
 * `l` must not be NULL. */
ListNode liIsIn(List l, void *value);

/* The number of nodes of `l`, counted by walking it. `l` must not be NULL. */
int liLen(List l);

/* Moves every node of `l2` to the end of `l1`, in order, and frees the record of `l2`;
 * returns `l1`. No hook is called: `l1` keeps its own hook and that of `l2` is dropped.
 * Both must be non-NULL and distinct. Linear in the length of `l2`. */
List liApp(List l1, List l2);

/* Sets the removal hook of `l` (NULL for none) and returns the previous one.
 * `l` must not be NULL. */
ListRemHook liSetRemHook(List l, ListRemHook hook);

#ifdef __cplusplus
}
#endif

#endif
