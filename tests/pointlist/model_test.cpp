#include "pointlist/mrk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

const unsigned char RGB[3] = {10, 20, 30};

std::vector<PointListElem> elemsOf(PointList mrk)
{
    std::vector<PointListElem> out;
    for (ListNode ln = liFirst(mrk->elems); ln != NULLLISTNODE; ln = liNext(ln)) {
        out.push_back(static_cast<PointListElem>(liGet(ln)));
    }
    return out;
}

TEST(PointListModel, NewRefusesEmptyArea) {
    struct Case { float width, height; } const cases[] = {
        {0, 5}, {5, 0}, {5, -1}, {-2, 5}, {NAN, 5}, {5, NAN},
    };
    for (auto const &c : cases) {
        EXPECT_EQ(mrkNew(0, 0, 0, c.width, c.height, nullptr), nullptr)
            << c.width << " x " << c.height;
    }
    PointList mrk = mrkNew(0, 0, 0, 1, 1, nullptr);  // a later good call succeeds
    EXPECT_NE(mrk, nullptr);
    mrkFree(mrk);
}

TEST(PointListModel, NewStoresHeaderAndTakesComment) {
    String comment = strMake("hello");
    PointList mrk = mrkNew(7, -1.5f, 2.5f, 10, 20, comment);
    ASSERT_NE(mrk, nullptr);
    EXPECT_EQ(mrk->isColor, 7);
    EXPECT_EQ(mrk->xbase, -1.5f);
    EXPECT_EQ(mrk->ybase, 2.5f);
    EXPECT_EQ(mrk->width, 10.0f);
    EXPECT_EQ(mrk->height, 20.0f);
    EXPECT_EQ(mrk->comment, comment);
    EXPECT_EQ(liLen(mrk->elems), 0);
    mrkFree(mrk);  // frees the comment too: the leak checker would tell otherwise
}

TEST(PointListModel, NewElemStoresFieldsByKind) {
    struct Case {
        unsigned char kind; float size;
        float x2, y2;             // what the record holds afterwards
        float wantSize;
    } const cases[] = {
        {ELEM_POINT, 1.5f, 0, 0, 1.5f},    // points keep no second pair
        {ELEM_LINE, 0, 3, 4, 0},
        {ELEM_ELLIPSE, -3, 3, 4, 0},       // a negative size is stored as 0
        {ELEM_FILL, 2, 0, 0, 2},
    };
    for (auto const &c : cases) {
        PointListElem e = mrkNewElem(c.kind, RGB, c.size, 1, 2, 3, 4);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->kind, c.kind);
        EXPECT_EQ(e->size, c.wantSize);
        EXPECT_EQ(e->red, 10);
        EXPECT_EQ(e->green, 20);
        EXPECT_EQ(e->blue, 30);
        EXPECT_EQ(e->x1, 1.0f);
        EXPECT_EQ(e->y1, 2.0f);
        EXPECT_EQ(e->x2, c.x2) << "kind " << int(c.kind);
        EXPECT_EQ(e->y2, c.y2);
        mrkFreeElem(e);
    }
}

TEST(PointListModel, BadKindsAreRefused) {
    for (unsigned char kind : {0, 5, 255}) {
        EXPECT_EQ(mrkNewElem(kind, RGB, 1, 1, 2, 3, 4), nullptr) << int(kind);
    }
    PointListElem e = mrkNewElem(ELEM_LINE, RGB, 1, 1, 2, 3, 4);
    PointListElemRec before = *e;
    EXPECT_EQ(mrkSetElem(e, 5, RGB, 9, 9, 9, 9, 9), -1);
    EXPECT_EQ(std::memcmp(&before, e, sizeof before), 0);
    mrkFreeElem(e);
}

TEST(PointListModel, SetElemRefillsInPlace) {
    const unsigned char other[3] = {1, 2, 3};
    PointListElem e = mrkNewElem(ELEM_LINE, RGB, 1, 1, 2, 3, 4);
    EXPECT_EQ(mrkSetElem(e, ELEM_POINT, other, -1, 5, 6, 7, 8), 0);
    EXPECT_EQ(e->kind, ELEM_POINT);
    EXPECT_EQ(e->size, 0.0f);
    EXPECT_EQ(e->red, 1);
    EXPECT_EQ(e->blue, 3);
    EXPECT_EQ(e->x1, 5.0f);
    EXPECT_EQ(e->y1, 6.0f);
    EXPECT_EQ(e->x2, 3.0f);  // the line's end stays
    EXPECT_EQ(e->y2, 4.0f);
    EXPECT_EQ(mrkSetElem(e, ELEM_ELLIPSE, other, 0, 5, 6, 7, 8), 0);
    EXPECT_EQ(e->x2, 7.0f);
    EXPECT_EQ(e->y2, 8.0f);
    mrkFreeElem(e);

    // A record of the caller's own, as the streaming renderer keeps one.
    PointListElemRec own{};
    EXPECT_EQ(mrkSetElem(&own, ELEM_FILL, RGB, 2, 1, 1, 9, 9), 0);
    EXPECT_EQ(own.kind, ELEM_FILL);
    EXPECT_EQ(own.x2, 0.0f);
}

TEST(PointListModel, ElementsKeepTheirOrderAndAreFreedWithTheList) {
    PointList mrk = mrkNew(1, 0, 0, 10, 10, nullptr);
    std::vector<PointListElem> added;
    for (int i = 0; i < 5; i++) {
        added.push_back(mrkNewElem(ELEM_POINT, RGB, 0, float(i), 0, 0, 0));
        mrkAddElem(mrk, added.back());
    }
    EXPECT_EQ(elemsOf(mrk), added);
    mrkFree(mrk);  // null comment: only elements, list and record go
    mrkFree(nullptr);
    mrkFreeElem(nullptr);
}

TEST(PointListModelDeath, NullHandles) {
    PointList mrk = mrkNew(0, 0, 0, 1, 1, nullptr);
    PointListElem e = mrkNewElem(ELEM_POINT, RGB, 0, 0, 0, 0, 0);
    EXPECT_DEATH(mrkSetElem(nullptr, ELEM_POINT, RGB, 0, 0, 0, 0, 0),
                 "model.cpp:[0-9]+: failed assertion `elem != \\(PointListElem\\) NULL'");
    const char *addText =
        "failed assertion `mrk != \\(PointList\\) NULL && elem != \\(PointListElem\\) NULL'";
    EXPECT_DEATH(mrkAddElem(nullptr, e), addText);
    EXPECT_DEATH(mrkAddElem(mrk, nullptr), addText);
    mrkFreeElem(e);
    mrkFree(mrk);
}

// The pools are made on first use and never go away, so these checks need a process in
// which no list or element was made yet: the "threadsafe" style runs the test body anew in
// a freshly started copy of this program.
TEST(PointListModelDeath, FreeingBeforeAnyPoolExists) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(mrkFree(nullptr), "failed assertion `pointlistchunk != NULLCHUNK'");
    EXPECT_DEATH(mrkFreeElem(nullptr), "failed assertion `elementchunk != NULLCHUNK'");
    // A list holding a record of the caller's own while no element pool exists yet.
    EXPECT_DEATH(
        {
            PointListElemRec own{};
            PointList mrk = mrkNew(0, 0, 0, 1, 1, nullptr);
            mrkAddElem(mrk, &own);
            mrkFree(mrk);
        },
        "failed assertion `elementchunk != NULLCHUNK'");
}

}  // namespace
