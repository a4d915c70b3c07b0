/*
 * Exercises the String buffer API end to end: how capacity is chosen on creation and growth, how
 * NULL strings and NULL text are treated, byte-wise comparison, and the assertions that stop a
 * program. The mutators strInit, strCopy, strCat, strAddChar and strNewLen are handed the String
 * variable itself and can replace it, creating a string when it holds NULL; strCat_ shows the same
 * call taking the variable's address. Capacity counts characters without the terminator, so strRef
 * accepts indices 0 to capacity minus 1. Each test frees what it makes, and strFree accepts NULL.
 */
#include "strings/textbuf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A string of capacity `cap` holding `text` (which must fit).
String sized(int cap, const char *text)
{
    // strNew alone gives the default of 10 for a capacity of 0 or less, so strNewLen then sets it
    // to exactly `cap`, which is allowed because the text is still empty; the text must fit, or
    // strInit would grow the buffer and the check on the capacity would fail.
    String s = strNew(cap);
    // strNewLen reports success with 0 and refusal with 1.
    EXPECT_EQ(strNewLen(s, cap), 0);
    EXPECT_NE(strInit(s, text), nullptr);
    EXPECT_EQ(strMaxLen(s), cap);
    return s;
}

// A length of 0 or less selects the default capacity of 10, and a positive length is used exactly.
TEST(TextBuf, NewAndMakeCapacities) {
    struct Case { int len; int cap; } const cases[] = {
        {0, 10}, {-5, 10},   // no length: the default capacity
        {1, 1}, {37, 37},
    };
    for (auto const &c : cases) {
        String s = strNew(c.len);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(strMaxLen(s), c.cap) << "len " << c.len;
        EXPECT_STREQ(strGet(s), "");
        strFree(s);
    }

    // Empty text also gets the default of 10 rather than 0; any other text gets a capacity equal
    // to its length.
    String empty = strMake("");
    EXPECT_EQ(strMaxLen(empty), 10);
    EXPECT_EQ(strLen(empty), 0);
    strFree(empty);
    String abc = strMake("abc");
    EXPECT_EQ(strMaxLen(abc), 3);
    EXPECT_STREQ(strGet(abc), "abc");
    strFree(abc);
    EXPECT_EQ(strMake(nullptr), nullptr);
}

// Each reader treats NULL as an empty string, strClear and strNewCopy pass NULL through, and
// strFree ignores it.
TEST(TextBuf, NullReadsAsEmpty) {
    String empty = strMake("");
    EXPECT_STREQ(strGet(nullptr), "");
    EXPECT_EQ(strLen(nullptr), 0);
    EXPECT_EQ(strMaxLen(nullptr), 0);
    EXPECT_EQ(strCmp(nullptr, empty), 0);
    EXPECT_EQ(strCmp(nullptr, nullptr), 0);
    EXPECT_EQ(strRef(nullptr, 5), 0);
    EXPECT_EQ(strClear(nullptr), nullptr);
    EXPECT_EQ(strNewCopy(nullptr), nullptr);
    strFree(nullptr);
    strFree(empty);
}

// "\xff" sorts above "abc" only because byte 255 is compared with 'a' (97) as unsigned; as a
// signed char it would be -1 and sort below.
TEST(TextBuf, CompareIsBytewise) {
    String a = strMake("abc"), b = strMake("abd"), hi = strMake("\xff");
    EXPECT_LT(strCmp(a, b), 0);
    EXPECT_GT(strCmp(b, a), 0);
    EXPECT_GT(strCmp(a, nullptr), 0);
    EXPECT_GT(strCmp(hi, a), 0);  // bytes compare unsigned
    strFree(a); strFree(b); strFree(hi);
}

// A buffer grows only when the text is longer than its capacity, and then to exactly the text's
// length with no spare room.
TEST(TextBuf, InitGrowsOnlyWhenNeeded) {
    struct Case { const char *text; int cap; } const cases[] = {
        {"abc", 10},                 // fits: capacity kept
        {"abcdefghijklmno", 15},     // 15 letters: grows to exactly the length
        {"", 10},
    };
    for (auto const &c : cases) {
        String s = strNew(10);
        EXPECT_EQ(strInit(s, c.text), s);
        EXPECT_STREQ(strGet(s), c.text);
        EXPECT_EQ(strMaxLen(s), c.cap) << c.text;
        strFree(s);
    }
}

// NULL text on a NULL variable makes nothing; empty text does create a string, with the default
// capacity.
TEST(TextBuf, InitOnNullVariableCreates) {
    String s = nullptr;
    EXPECT_EQ(strInit(s, nullptr), nullptr);  // NULL text on a NULL variable: nothing made
    EXPECT_EQ(s, nullptr);
    ASSERT_NE(strInit(s, ""), nullptr);
    EXPECT_EQ(strMaxLen(s), 10);
    strFree(s);
}

TEST(TextBuf, InitWithNullTextEmptiesAndKeepsCapacity) {
    String s = strMake("hello");
    EXPECT_EQ(strInit(s, nullptr), s);
    EXPECT_STREQ(strGet(s), "");
    EXPECT_EQ(strMaxLen(s), 5);
    strFree(s);
}

// The source begins two bytes into the destination's own buffer, so the copy must cope with
// overlap; copying a string onto itself leaves it unchanged.
TEST(TextBuf, InitFromOwnText) {
    String s = strMake("abcdef");
    EXPECT_EQ(strInit(s, strGet(s) + 2), s);  // overlapping copy
    EXPECT_STREQ(strGet(s), "cdef");
    EXPECT_EQ(strCopy(s, s), s);
    EXPECT_STREQ(strGet(s), "cdef");
    strFree(s);
}

TEST(TextBuf, CopyAndNewCopy) {
    // A capacity of 50 is chosen so the copy can show that its capacity comes from the text's
    // length (4), not from the source.
    String src = sized(50, "abcd");
    String dst = nullptr;
    EXPECT_NE(strCopy(dst, src), nullptr);
    EXPECT_STREQ(strGet(dst), "abcd");
    EXPECT_EQ(strCopy(dst, nullptr), dst);  // NULL source: emptied
    EXPECT_STREQ(strGet(dst), "");

    String copy = strNewCopy(src);
    EXPECT_STREQ(strGet(copy), "abcd");
    EXPECT_EQ(strMaxLen(copy), 4);  // the text's length, not the source's capacity
    EXPECT_NE(strGet(copy), strGet(src));
    String emptyCopy = strNewCopy(dst);
    EXPECT_EQ(strMaxLen(emptyCopy), 10);
    strFree(src); strFree(dst); strFree(copy); strFree(emptyCopy);
}

// The buffer grows only when the joined length exceeds the capacity: "abc"+"defg" is 7, which is
// more than 3, so the capacity becomes 14; with a capacity of 7 the result fits exactly and
// nothing changes.
TEST(TextBuf, CatGrowsToTwiceTheJoinedLength) {
    struct Case { int cap; const char *left; const char *right; int newCap; } const cases[] = {
        {3, "abc", "defg", 14},     // 7 > 3: twice the joined length
        {10, "abc", "defg", 10},    // fits: capacity kept
        {7, "abc", "defg", 7},      // exactly full
        {3, "abc", "", 3},
    };
    for (auto const &c : cases) {
        String s = sized(c.cap, c.left);
        String t = strMake(c.right);
        EXPECT_EQ(strCat(s, t), s);
        EXPECT_EQ(std::string(strGet(s)), std::string(c.left) + c.right);
        EXPECT_EQ(strMaxLen(s), c.newCap) << c.left << "+" << c.right << " cap " << c.cap;
        strFree(s); strFree(t);
    }
}

// Appending to NULL creates a string sized to the appended text (3), without doubling; appending s
// to itself gives 6, which is more than 3, so the capacity becomes 12, and the next doubling
// reaches exactly 12 and fits.
TEST(TextBuf, CatOntoNullAndOntoItself) {
    String s = nullptr;
    String t = strMake("xyz");
    EXPECT_NE(strCat(s, t), nullptr);
    EXPECT_STREQ(strGet(s), "xyz");
    EXPECT_EQ(strMaxLen(s), 3);
    EXPECT_EQ(strCat(s, s), s);  // doubling itself through a regrown buffer
    EXPECT_STREQ(strGet(s), "xyzxyz");
    EXPECT_EQ(strMaxLen(s), 12);
    EXPECT_EQ(strCat(s, s), s);  // now it fits without growing
    EXPECT_STREQ(strGet(s), "xyzxyzxyzxyz");
    strFree(s); strFree(t);

    String e = nullptr;
    String empty = strMake("");
    EXPECT_NE(strCat(e, empty), nullptr);
    EXPECT_EQ(strMaxLen(e), 10);
    strFree(e); strFree(empty);
}

// A string created by strAddChar starts at capacity 20; the first 20 characters fit, and the 21st
// doubles the capacity to 40.
TEST(TextBuf, AddCharCreatesAndDoubles) {
    String s = nullptr;
    ASSERT_NE(strAddChar(s, 'a'), nullptr);
    EXPECT_EQ(strMaxLen(s), 20);
    for (int i = 1; i < 20; i++) strAddChar(s, static_cast<char>('a' + i % 26));
    EXPECT_EQ(strLen(s), 20);
    EXPECT_EQ(strMaxLen(s), 20);
    EXPECT_EQ(strAddChar(s, '!'), s);  // full at 20: doubles
    EXPECT_EQ(strMaxLen(s), 40);
    EXPECT_EQ(strLen(s), 21);
    EXPECT_EQ(strRef(s, 20), '!');
    strFree(s);
}

// Shrinking an empty string to capacity 0 is allowed, so this checks that strAddChar still makes
// room when there is nothing to double.
TEST(TextBuf, AddCharToZeroCapacityMakesRoom) {
    String s = strNew(5);
    ASSERT_EQ(strNewLen(s, 0), 0);
    EXPECT_EQ(strMaxLen(s), 0);
    EXPECT_EQ(strAddChar(s, 'q'), s);
    EXPECT_GE(strMaxLen(s), 1);
    EXPECT_STREQ(strGet(s), "q");
    strFree(s);
}

// The capacity may shrink to the text's length but not below it; a refused request, including a
// negative one, keeps the same buffer pointer and contents.
TEST(TextBuf, NewLenGrowsShrinksAndRefusesToCut) {
    String s = strMake("hello");
    EXPECT_EQ(strNewLen(s, 30), 0);
    EXPECT_EQ(strMaxLen(s), 30);
    EXPECT_EQ(strNewLen(s, 5), 0);  // down to the text's length
    EXPECT_EQ(strMaxLen(s), 5);
    const char *before = strGet(s);
    EXPECT_EQ(strNewLen(s, 4), 1);  // shorter than the text: refused, untouched
    EXPECT_EQ(strNewLen(s, -1), 1);
    EXPECT_EQ(strGet(s), before);
    EXPECT_STREQ(strGet(s), "hello");
    EXPECT_EQ(strMaxLen(s), 5);
    strFree(s);

    // On a NULL variable strNewLen creates the string, with the default of 10 for a length of 0 or
    // less.
    struct Case { int len; int cap; } const created[] = {{0, 10}, {-3, 10}, {7, 7}};
    for (auto const &c : created) {
        String n = nullptr;
        EXPECT_EQ(strNewLen(n, c.len), 0);
        EXPECT_EQ(strMaxLen(n), c.cap) << "len " << c.len;
        EXPECT_STREQ(strGet(n), "");
        strFree(n);
    }
}

TEST(TextBuf, ClearKeepsCapacity) {
    String s = strMake("hello world");
    EXPECT_EQ(strClear(s), s);
    EXPECT_EQ(strLen(s), 0);
    EXPECT_EQ(strMaxLen(s), 11);
    strFree(s);
}

// The literal is split after "\xe9" because a hex escape would otherwise swallow the following
// 'c'; strRef returns a sign-extended char, so byte 233 reads as 233 - 256 = -23.
TEST(TextBuf, RefReadsUpToCapacitySignExtended) {
    String s = strNew(8);
    strInit(s, "a\xe9" "cdefg");
    EXPECT_EQ(strRef(s, 0), 'a');
    EXPECT_EQ(strRef(s, 1), -23);  // 0xe9 sign-extended
    EXPECT_EQ(strRef(s, 6), 'g');
    EXPECT_EQ(strRef(s, 7), 0);    // the terminator, at the last position inside the capacity
    strFree(s);
}

// The pattern requires the source file's name and a line number before the assertion text; both
// index -1 and index 3 (which equals the capacity) fail.
TEST(TextBufDeath, RefOutsideCapacity) {
    String s = strMake("abc");
    EXPECT_DEATH(strRef(s, -1), "textbuf.cpp:[0-9]+: failed assertion `0'");
    EXPECT_DEATH(strRef(s, 3), "failed assertion `0'");
    strFree(s);
}

TEST(TextBufDeath, CatFromNull) {
    String s = strMake("abc");
    // Unlike strCopy, which empties its destination for a NULL source, the append asserts that its
    // source is not NULL.
    EXPECT_DEATH(strCat_(&s, nullptr), "failed assertion `src != NULL'");
    strFree(s);
}

}  // namespace
