/*
 * Tests a vector record whose first two fields are a data pointer and a header pointer, created by
 * vec_New_ and released by vec_Free_. The data pointer is biased so that data[i] addresses index i
 * for i from offset to offset + length - 1. The tests show that unrepresentable sizes come back
 * null and that new storage reads zero. Renumbering moves only the bias, and a duplicate copies
 * the header and record fields but owns its storage. Fill and traversal reach every index. Broken
 * contracts end the process with an assert or panic report, checked in a fixed order.
 */
#include "containers/vector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Allocations beyond a sanitizer's limit must come back as null, as they do from the plain
// heap, so that refusals can be tested in every build.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }
// The same option for the thread sanitizer's allocator, so the refusal tests behave alike in that
// build.
extern "C" const char *__tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// A caller's record for VECTOR_STRUCT vectors: the two leading fields, then its own.
struct Elem5 { unsigned char b[5]; };
// Mirrors the layout vec_New_ fills for VECTOR_STRUCT: data and header lead, extra is the caller's
// own field, and sizeof(StructVec) is passed as the record size.
struct StructVec {
    Elem5 *data;
    VectorHeader *header;
    long extra;
};

struct Tag { unsigned char type; int esize; };
// Each tag with the element size in bytes that at() steps by; for VECTOR_STRUCT it is the element
// size the tests pass, 5.
const Tag kTags[] = {
    {VECTOR_UCHAR, 1}, {VECTOR_CHAR, 1}, {VECTOR_SHORT, 2}, {VECTOR_INT, 4},
    {VECTOR_FLOAT, 4}, {VECTOR_DOUBLE, 8}, {VECTOR_UINT, 4}, {VECTOR_RGB, 3},
    {VECTOR_POINT, 12}, {VECTOR_TRIPLE, 12}, {VECTOR_STRUCT, 5},
};

// Only VECTOR_STRUCT takes an element and record size; any other tag must pass 0 for both or
// vec_New_ asserts.
void *newVec(Tag t, int length, int offset)
{
    return t.type == VECTOR_STRUCT
               ? vec_New_(t.type, length, offset, t.esize, sizeof(StructVec), nullptr)
               : vec_New_(t.type, length, offset, 0, 0, nullptr);
}

// Reads the header through the common leading layout, so it works for StructVec records too.
VectorHeader *headerOf(void *vec) { return static_cast<Vector *>(vec)->header; }

// The address of element i, as callers reach it.
unsigned char *at(void *vec, int i, int esize)
{
    // The index is widened before multiplying, so an index near INT_MAX times a 12-byte element
    // does not overflow int.
    return static_cast<unsigned char *>(static_cast<Vector *>(vec)->data) + static_cast<ptrdiff_t>(i) * esize;
}

TEST(Vector, NonPositiveLengthIsRefusedSilently) {
    for (int length : {0, -1, INT_MIN}) {
        EXPECT_EQ(vec_New_(VECTOR_INT, length, 0, 0, 0, nullptr), nullptr) << length;
        // The length is checked before the tag: tag 0, which panics at a positive length, comes
        // back null here.
        EXPECT_EQ(vec_New_(0, length, 0, 0, 0, nullptr), nullptr) << "tag not looked at";
    }
}

TEST(Vector, UnrepresentableVectorsAreRefused) {
    // Offset INT_MAX with length 2 puts the last index one past INT_MAX. INT_MAX elements of 32767
    // bytes cannot be allocated. Sizes of 40000 and 70000 exceed 16 bits, and a record of 8 bytes
    // is smaller than the two leading pointers.
    struct Case { const char *what; unsigned char type; int length, offset, elemsize, recsize; } const cases[] = {
        {"last index past INT_MAX", VECTOR_INT, 2, INT_MAX, 0, 0},
        {"last index past INT_MAX, long vector", VECTOR_UCHAR, INT_MAX, 2, 0, 0},
        {"storage beyond the heap's reach", VECTOR_STRUCT, INT_MAX, 0, 32767, 16},
        {"element size above 16 bits", VECTOR_STRUCT, 1, 0, 40000, 16},
        {"negative element size", VECTOR_STRUCT, 1, 0, -4, 16},
        {"record without room for its two pointers", VECTOR_STRUCT, 1, 0, 4, 8},
        {"record size above 16 bits", VECTOR_STRUCT, 1, 0, 4, 70000},
    };
    for (auto const &c : cases)
        EXPECT_EQ(vec_New_(c.type, c.length, c.offset, c.elemsize, c.recsize, nullptr), nullptr) << c.what;

    // Offset INT_MAX - 1 with length 2 makes the last index INT_MAX, the largest accepted.
    void *v = vec_New_(VECTOR_INT, 2, INT_MAX - 1, 0, 0, nullptr); // last index exactly INT_MAX
    ASSERT_NE(v, nullptr);
    vec_Free_(v, VECTOR_INT);
}

// Every tag, with offsets below, at and above zero: the header is filled in, every index
// of the range reads zero, and writes through `data` land inside the storage (the address
// sanitizer watches the block's ends).
TEST(Vector, NewVectorIsZeroAtEveryIndex) {
    for (Tag t : kTags) {
        for (int offset : {-7, 0, 3}) {
            for (int length : {1, 4}) {
                void *v = newVec(t, length, offset);
                ASSERT_NE(v, nullptr);
                VectorHeader *h = headerOf(v);
                EXPECT_EQ(h->length, length);
                EXPECT_EQ(h->offset, offset);
                EXPECT_EQ(h->type, t.type);
                EXPECT_EQ(h->vec, v);
                // Only VECTOR_STRUCT records its element size; built-in tags store 0 and take
                // their size from the tag.
                EXPECT_EQ(h->elemsize, t.type == VECTOR_STRUCT ? t.esize : 0);
                for (int i = offset; i < offset + length; i++) {
                    for (int b = 0; b < t.esize; b++) EXPECT_EQ(at(v, i, t.esize)[b], 0)
                        << "tag " << int(t.type) << " index " << i;
                    // Filling every element after reading it makes a write past either end of the
                    // block visible to the address sanitizer.
                    std::memset(at(v, i, t.esize), 0xA5, static_cast<size_t>(t.esize));
                }
                if (t.type != VECTOR_STRUCT) {
                    // Without a prototype the user word of a built-in vector starts null; a struct
                    // record's third field is the caller's own.
                    EXPECT_EQ(static_cast<Vector *>(v)->user, nullptr);
                }
                vec_Free_(v, t.type);
            }
        }
    }
}

TEST(Vector, RenumberingMovesIndicesNotContents) {
    void *v = vec_New_(VECTOR_INT, 3, 0, 0, 0, nullptr);
    // The address of the first element at offset 0, which renumbering must keep reaching.
    int32_t *first = reinterpret_cast<int32_t *>(at(v, 0, 4));
    int32_t *data = static_cast<int32_t *>(static_cast<Vector *>(v)->data);
    data[0] = 5; data[1] = 6; data[2] = 7;

    // INT_MAX - 2 with length 3 makes the last index exactly INT_MAX, and INT_MIN is the lowest
    // offset.
    struct Case { int offset; } const cases[] = {{10}, {-20}, {0}, {INT_MAX - 2}, {INT_MIN}};
    for (auto const &c : cases) {
        // After renumbering to 10, index 10 is the old index 0, at the same address.
        vec_SetOffset_(v, headerOf(v), c.offset);
        EXPECT_EQ(headerOf(v)->offset, c.offset);
        EXPECT_EQ(at(v, c.offset, 4), reinterpret_cast<unsigned char *>(first)) << c.offset;
        const int32_t *d = static_cast<int32_t *>(static_cast<Vector *>(v)->data);
        EXPECT_EQ(d[c.offset], 5);
        EXPECT_EQ(d[c.offset + 1], 6);
        EXPECT_EQ(d[c.offset + 2], 7);
    }
    // Freeing at a nonzero offset checks that vec_Free_ undoes the current bias to find the block.
    vec_SetOffset_(v, headerOf(v), 10);
    vec_Free_(v, VECTOR_INT); // the block allocated at offset 0 is the one released
}

TEST(Vector, DuplicateIsEqualAndIndependent) {
    // A record size given with a built-in tag is stored as given; the duplicate must carry it.
    Vector *src = static_cast<Vector *>(vec_New_(VECTOR_SHORT, 4, -2, 0, 77, nullptr));
    // An arbitrary non-null word, only compared and never dereferenced, to see it copied.
    src->user = reinterpret_cast<void *>(0x1234);
    int16_t *d = static_cast<int16_t *>(src->data);
    for (int i = -2; i < 2; i++) d[i] = static_cast<int16_t>(100 + i);
    Vector *dup = static_cast<Vector *>(vec_Dup_(src, src->header));
    ASSERT_NE(dup, nullptr);
    // The copy has a header of its own, whose vec field points back at the copy, not the source.
    EXPECT_NE(dup->header, src->header);
    EXPECT_EQ(dup->header->vec, dup);
    EXPECT_EQ(dup->header->length, 4);
    EXPECT_EQ(dup->header->offset, -2);
    EXPECT_EQ(dup->header->type, VECTOR_SHORT);
    EXPECT_EQ(dup->header->elemsize, 0);
    EXPECT_EQ(dup->header->recsize, 77);
    EXPECT_EQ(dup->user, src->user);
    for (int i = -2; i < 2; i++) d[i] = 0; // the copy keeps its own storage
    const int16_t *c = static_cast<int16_t *>(dup->data);
    for (int i = -2; i < 2; i++) EXPECT_EQ(c[i], 100 + i);
    vec_Free_(src, VECTOR_SHORT);
    vec_Free_(dup, VECTOR_SHORT);

    // A caller's record: its own fields carry over, the two pointers are the copy's.
    StructVec *s = static_cast<StructVec *>(vec_New_(VECTOR_STRUCT, 3, 5, 5, sizeof(StructVec), nullptr));
    s->extra = 42;
    // Offset 5 and length 3 cover indices 5 to 7, so index 7 is the last element.
    std::memcpy(s->data[7].b, "abcde", 5);
    StructVec *t = static_cast<StructVec *>(vec_Dup_(s, s->header));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->extra, 42);
    EXPECT_NE(t->data, s->data);
    EXPECT_EQ(t->header->vec, t);
    EXPECT_EQ(t->header->elemsize, 5);
    // The header keeps the record size in 16 bits, so the expected value is narrowed the same way.
    EXPECT_EQ(t->header->recsize, static_cast<int16_t>(sizeof(StructVec)));
    std::memset(s->data[7].b, 0, 5);
    EXPECT_EQ(std::memcmp(t->data[7].b, "abcde", 5), 0);
    vec_Free_(s, VECTOR_STRUCT);
    vec_Free_(t, VECTOR_STRUCT);
}

TEST(Vector, PrototypeGivesUserWordOrRecordFields) {
    // Only the prototype's user word is taken; its null data and header are replaced by fresh
    // ones.
    Vector proto = {nullptr, nullptr, reinterpret_cast<void *>(0x99)};
    Vector *v = static_cast<Vector *>(vec_New_(VECTOR_RGB, 2, 0, 0, 0, &proto));
    EXPECT_EQ(v->user, proto.user);
    EXPECT_NE(v->data, nullptr);
    vec_Free_(v, VECTOR_RGB);

    // For a struct record the fields after the two pointers come from the prototype, and the
    // pointers are the new vector's.
    StructVec sp = {nullptr, nullptr, -5};
    StructVec *s = static_cast<StructVec *>(vec_New_(VECTOR_STRUCT, 2, 0, 5, sizeof(StructVec), &sp));
    EXPECT_EQ(s->extra, -5);
    EXPECT_NE(s->data, nullptr);
    EXPECT_EQ(s->header->vec, s);
    vec_Free_(s, VECTOR_STRUCT);
}

TEST(Vector, FillCopiesTheValueIntoEveryElement) {
    // Twelve bytes cover the widest element, VECTOR_POINT and VECTOR_TRIPLE; each tag copies only
    // its first esize bytes.
    const unsigned char value[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (Tag t : kTags) {
        void *v = newVec(t, 5, -3);
        vec_Init_(v, headerOf(v), value);
        for (int i = -3; i < 2; i++)
            EXPECT_EQ(std::memcmp(at(v, i, t.esize), value, static_cast<size_t>(t.esize)), 0)
                << "tag " << int(t.type) << " index " << i;
        vec_Free_(v, t.type);
    }
}

// Every call of a traversal, in order.
struct Call { void *elem; int index; };
// Global because vec_Apply_ takes a plain function pointer with no context argument; each
// traversal clears it first.
std::vector<Call> calls;
void record(void *elem, int index) { calls.push_back({elem, index}); }

TEST(Vector, TraversalVisitsEveryIndexInOrder) {
    for (Tag t : kTags) {
        // INT_MAX - 3 with length 4 makes the last index INT_MAX, so the loop must stop without
        // incrementing past it.
        for (int offset : {-2, 0, INT_MAX - 3}) {
            void *v = newVec(t, 4, offset);
            calls.clear();
            vec_Apply_(record, v, headerOf(v));
            ASSERT_EQ(calls.size(), 4u);
            for (int k = 0; k < 4; k++) {
                EXPECT_EQ(calls[k].index, offset + k);
                // Only a caller's record is walked; the other tags get the first element.
                const int step = t.type == VECTOR_STRUCT ? k : 0;
                // For built-in tags every call gets the address of index offset.
                EXPECT_EQ(calls[k].elem, at(v, offset + step, t.esize))
                    << "tag " << int(t.type) << " call " << k;
            }
            vec_Free_(v, t.type);
        }
    }
}

// Contract violations: each ends with status 1 and the report's exact text.
void expectReport(void (*run)(), const char *kind, const char *text)
{
    // kind is "Assert failure" or "Panic"; the three spaces and trailing newline tie the match to
    // the whole reported text.
    EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                testing::HasSubstr(std::string(kind) + ":   " + text + "\n"))
        << text;
}

// Each case runs in its own death-test child, so vectors the lambdas leave behind vanish with it.
void *intVec() { return vec_New_(VECTOR_INT, 2, 0, 0, 0, nullptr); }
// Tag 12 is none of the tags in kTags; writing it after creation reaches each function's tag
// check.
void *badTagVec() { void *v = intVec(); headerOf(v)->type = 12; return v; }
void ignore(void *, int) {}

TEST(VectorDeath, BrokenContracts) {
    const char *assertKind = "Assert failure";
    // Taken together the cases fix the order of checks. vec comes first, then a non-null header,
    // then that the header is vec's own, then the tag. vec_New_ checks the element size against
    // VECTOR_STRUCT before looking at the tag.
    struct Case { void (*run)(); const char *kind, *text; } const cases[] = {
        {[] { vec_New_(VECTOR_INT, 1, 0, 4, 0, nullptr); }, assertKind,
         "!((elemsize == 0) != (type == VECTOR_STRUCT))"},
        {[] { vec_New_(VECTOR_STRUCT, 1, 0, 0, 24, nullptr); }, assertKind,
         "!((elemsize == 0) != (type == VECTOR_STRUCT))"},
        // The element size is tested before the tag.
        {[] { vec_New_(0, 1, 0, 4, 0, nullptr); }, assertKind,
         "!((elemsize == 0) != (type == VECTOR_STRUCT))"},
        {[] { vec_New_(0, 1, 0, 0, 0, nullptr); }, "Panic", "bad vector tag"},
        {[] { vec_New_(12, 1, 0, 0, 0, nullptr); }, "Panic", "bad vector tag"},
        {[] { vec_Free_(intVec(), 0); }, "Panic", "bad vector tag"},
        {[] { vec_Dup_(badTagVec(), headerOf(badTagVec())); }, assertKind,
         "!(header == headerOf(vec))"},
        {[] { void *v = badTagVec(); vec_Dup_(v, headerOf(v)); }, "Panic", "bad vector tag"},
        {[] { void *v = badTagVec(); int x = 0; vec_Init_(v, headerOf(v), &x); }, "Panic", "bad vector tag"},
        {[] { void *v = badTagVec(); vec_SetOffset_(v, headerOf(v), 1); }, "Panic", "bad vector tag"},
        {[] { void *v = badTagVec(); vec_Apply_(ignore, v, headerOf(v)); }, "Panic", "bad vector tag"},
        // Null arguments, tested before the tag.
        {[] { vec_Free_(nullptr, 0); }, assertKind, "!(vec != (void *)NULL)"},
        {[] { vec_Dup_(nullptr, nullptr); }, assertKind, "!(vec != (void *)NULL)"},
        {[] { vec_Init_(nullptr, nullptr, nullptr); }, assertKind, "!(vec != (void *)NULL)"},
        {[] { vec_SetOffset_(nullptr, nullptr, 0); }, assertKind, "!(vec != (void *)NULL)"},
        {[] { vec_Apply_(ignore, nullptr, nullptr); }, assertKind, "!(vec != (void *)NULL)"},
        {[] { vec_Dup_(badTagVec(), nullptr); }, assertKind, "!(header != (VectorHeader *)NULL)"},
        {[] { vec_Init_(badTagVec(), nullptr, nullptr); }, assertKind, "!(header != (VectorHeader *)NULL)"},
        {[] { vec_SetOffset_(badTagVec(), nullptr, 0); }, assertKind, "!(header != (VectorHeader *)NULL)"},
        {[] { vec_Apply_(ignore, badTagVec(), nullptr); }, assertKind, "!(header != (VectorHeader *)NULL)"},
        {[] { void *v = intVec(); static_cast<Vector *>(v)->header = nullptr; vec_Free_(v, 0); }, assertKind,
         "!(header != (VectorHeader *)NULL)"},
        // A header of another vector would walk or copy the wrong storage.
        {[] { vec_Init_(intVec(), headerOf(intVec()), nullptr); }, assertKind, "!(header == headerOf(vec))"},
        {[] { vec_SetOffset_(intVec(), headerOf(intVec()), 0); }, assertKind, "!(header == headerOf(vec))"},
        {[] { vec_Apply_(ignore, intVec(), headerOf(intVec())); }, assertKind, "!(header == headerOf(vec))"},
        // A tag of another size would free a pointer that was never allocated.
        {[] { vec_Free_(intVec(), VECTOR_DOUBLE); }, assertKind,
         "!(esize == elementSize(header->type, header))"},
        {[] { void *v = intVec(); vec_Init_(v, headerOf(v), nullptr); }, assertKind,
         "!(value != (const void *)NULL)"},
        {[] { void *v = intVec(); vec_Apply_(nullptr, v, headerOf(v)); }, assertKind, "!(fn != NULL)"},
        // The last index must stay an int.
        {[] { void *v = intVec(); vec_SetOffset_(v, headerOf(v), INT_MAX); }, assertKind,
         "!(offsetFits(block, header->length, offset, esize, &data))"},
    };
    for (auto const &c : cases) expectReport(c.run, c.kind, c.text);
}

TEST(VectorDeath, ReportNamesLineFileAndModule) {
    // A panic report has the same shape as an assert report, with its lines indented by 9 spaces
    // and naming vector.cpp.
    EXPECT_EXIT(vec_New_(0, 1, 0, 0, 0, nullptr), testing::ExitedWithCode(1),
                testing::MatchesRegex("\nPanic:   bad vector tag\n"
                                      " {9}In line [0-9]+ of vector\\.cpp\n"
                                      " {9}RCS: .*vector.*\n\n"));
}

TEST(Vector, TagsOfTheSameSizeFreeAlike) {
    // Tags 1 and 2 share a size, so either frees the other's vector.
    void *v = vec_New_(VECTOR_CHAR, 3, -1, 0, 0, nullptr);
    // The free check compares element sizes, not tags, so this passes: the test succeeds by
    // neither dying nor drawing a sanitizer report.
    vec_Free_(v, VECTOR_UCHAR);
}

} // namespace
