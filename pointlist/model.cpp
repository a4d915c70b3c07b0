// The point-list records: lists and elements from two pools, and their lifecycle.
#include "pointlist/mrk.h"

#include <atomic>

#include "platform/check.h"
#include "platform/chunk.h"

// Made on first need (chNewOnce, from any thread) and never destroyed; a failed creation
// leaves the pool null and the next call tries again.
static Chunk pointlistPool = NULLCHUNK;
static Chunk elementPool = NULLCHUNK;

// The pool as made so far, or NULL; never makes it.
static Chunk madeSoFar(Chunk *pool)
{
    return std::atomic_ref<Chunk>(*pool).load(std::memory_order_acquire);
}

static bool validKind(unsigned char kind)
{
    return kind >= ELEM_POINT && kind <= ELEM_FILL;
}

// Steps shared by mrkNewElem and mrkSetElem, for a kind already checked. Points and fills
// leave x2 and y2 as the record held them.
static void fillElem(PointListElem elem, unsigned char kind, const unsigned char *rgb,
                     float size, float x1, float y1, float x2, float y2)
{
    elem->kind = kind;
    elem->size = size < 0 ? 0.0f : size;
    elem->red = rgb[0];
    elem->green = rgb[1];
    elem->blue = rgb[2];
    elem->x1 = x1;
    elem->y1 = y1;
    if (kind == ELEM_LINE || kind == ELEM_ELLIPSE) {
        elem->x2 = x2;
        elem->y2 = y2;
    }
}

PointList mrkNew(unsigned char isColor, float xbase, float ybase, float width,
                 float height, String comment)
{
    const Chunk pointlistchunk = chNewOnce(&pointlistPool, sizeof(PointListRec));
    if (pointlistchunk == NULLCHUNK) return nullptr;
    // Written so that a NaN size is refused too.
    if (!(width > 0) || !(height > 0)) return nullptr;
    PointList mrk = static_cast<PointList>(chAlloc(pointlistchunk));
    if (mrk == nullptr) return nullptr;
    mrk->xbase = xbase;
    mrk->ybase = ybase;
    mrk->width = width;
    mrk->height = height;
    mrk->comment = comment;
    mrk->isColor = isColor;
    mrk->elems = liNew();
    if (mrk->elems == NULLLIST) {
        chFree(pointlistchunk, mrk);
        return nullptr;
    }
    return mrk;
}

PointListElem mrkNewElem(unsigned char kind, const unsigned char *rgb, float size,
                         float x1, float y1, float x2, float y2)
{
    const Chunk elementchunk = chNewOnce(&elementPool, sizeof(PointListElemRec));
    if (elementchunk == NULLCHUNK) return nullptr;
    if (!validKind(kind)) return nullptr;
    PointListElem elem = static_cast<PointListElem>(chAlloc(elementchunk));
    if (elem == nullptr) return nullptr;
    // A fresh point or fill has no second pair; give it zeros rather than pool leftovers.
    elem->x2 = 0.0f;
    elem->y2 = 0.0f;
    fillElem(elem, kind, rgb, size, x1, y1, x2, y2);
    return elem;
}

int mrkSetElem(PointListElem elem, unsigned char kind, const unsigned char *rgb,
               float size, float x1, float y1, float x2, float y2)
{
    PK_ASSERT(elem != (PointListElem) NULL);
    if (!validKind(kind)) return -1;
    fillElem(elem, kind, rgb, size, x1, y1, x2, y2);
    return 0;
}

void mrkAddElem(PointList mrk, PointListElem elem)
{
    PK_ASSERT(mrk != (PointList) NULL && elem != (PointListElem) NULL);
    // Without a node the element is not appended and stays the caller's; the loader
    // appends through liAdd itself so that it can tell.
    liAdd(mrk->elems, elem);
}

void mrkFreeElem(PointListElem elem)
{
    const Chunk elementchunk = madeSoFar(&elementPool);
    PK_ASSERT(elementchunk != NULLCHUNK);
    if (elem == nullptr) return;
    chFree(elementchunk, elem);
}

void mrkFree(PointList mrk)
{
    const Chunk pointlistchunk = madeSoFar(&pointlistPool);
    PK_ASSERT(pointlistchunk != NULLCHUNK);
    if (mrk == nullptr) return;
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln)) {
        mrkFreeElem(static_cast<PointListElem>(liGet(ln)));
    }
    liFree(mrk->elems);
    if (mrk->comment != nullptr) strFree(mrk->comment);
    chFree(pointlistchunk, mrk);
}
