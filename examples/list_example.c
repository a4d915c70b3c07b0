/* A C11 program using the list module: builds a list of words, removes some while walking,
 * and lets the removal hook free each word that leaves. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "containers/list.h"

static int freed = 0;

static void freeWord(void *value)
{
    free(value);
    freed++;
}

static char *copyOf(const char *text)
{
    char *copy = malloc(strlen(text) + 1);
    if (copy != NULL) strcpy(copy, text);
    return copy;
}

int main(void)
{
    static const char *const words[] = {"red", "green", "blue", "cyan", "magenta"};
    List l = liNew();
    if (l == NULLLIST) return 1;
    liSetRemHook(l, freeWord);

    for (size_t i = 0; i < sizeof words / sizeof words[0]; i++) {
        char *word = copyOf(words[i]);
        if (word == NULL || liAdd(l, word) == NULLLISTNODE) {
            free(word);
            liFree(l);
            return 1;
        }
    }

    /* Remove the words shorter than five letters while walking. */
    for (ListNode ln = liFirst(l); ln != NULLLISTNODE;)
        ln = strlen(liGet(ln)) < 5 ? liRemAndNext(ln) : liNext(ln);

    printf("%d words left:", liLen(l));
    for (ListNode ln = liFirst(l); ln != NULLLISTNODE; ln = liNext(ln))
        printf(" %s", (const char *)liGet(ln));
    printf("\n");

    liFree(l);
    printf("%d words freed by the hook\n", freed);
    return freed == 5 ? 0 : 1;
}
