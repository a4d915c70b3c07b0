#include "containers/vector.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "panic/panic.h"

static const char rcsid[] = "$Id: vector.cpp pointkit offset vectors $";

// The leading fields that every vector record has, Vector and VECTOR_STRUCT records alike;
// also the smallest record a VECTOR_STRUCT vector may have.
struct VectorLead {
    void *data;
    VectorHeader *header;
};

static bool validTag(unsigned type)
{
    return type >= 1 && type <= VECTOR_STRUCT;
}

// The element size of a valid tag; VECTOR_STRUCT takes the header's.
static int elementSize(unsigned type, const VectorHeader *header)
{
    switch (type) {
    case 1: case 2: return 1;
    case 3: return 2;
    case 4: case 5: case 7: return 4;
    case 6: return 8;
    case 8: return 3;
    case 9: case 10: return 12;
    case VECTOR_STRUCT: return header->elemsize;
    default: return 0;
    }
}

static VectorHeader *headerOf(const void *vec)
{
    return static_cast<const VectorLead *>(vec)->header;
}

// Whether the indices offset .. offset + length - 1 fit in an int; if so, `data` is `block`
// set back by offset elements. The arithmetic is done on unsigned integers, modulo the
// address range: the set-back address usually lies outside the block, and where it lands
// depends on where the heap put the block, so it is never a reason to refuse.
static bool setBack(uintptr_t block, int32_t length, int32_t offset, int esize, void **data)
{
    if (static_cast<int64_t>(offset) + length - 1 > INT32_MAX) return false;
    // |offset| <= 2^31 and esize < 2^15: the product is exact in 64 bits.
    const uintptr_t shift = static_cast<uintptr_t>(static_cast<int64_t>(offset) * esize);
    *data = reinterpret_cast<void *>(block - shift);
    return true;
}

// The start of the storage block: the address of the element with index `offset`.
static unsigned char *blockOf(const void *data, int32_t offset, int esize)
{
    const uintptr_t shift = static_cast<uintptr_t>(static_cast<int64_t>(offset) * esize);
    return reinterpret_cast<unsigned char *>(reinterpret_cast<uintptr_t>(data) + shift);
}

// A zero-filled block of `length` elements, returned as its set-back `data` pointer.
// NULL when the block's size or its index range cannot be represented, or the heap
// refuses: a size is refused, never shortened.
static void *allocVector(int length, int offset, int esize)
{
    PANIC_ASSERT(length > 0);
    size_t bytes;
    if (__builtin_mul_overflow(static_cast<size_t>(length), static_cast<size_t>(esize), &bytes) ||
        bytes > static_cast<size_t>(PTRDIFF_MAX))
        return nullptr;
    if (static_cast<int64_t>(offset) + length - 1 > INT32_MAX) return nullptr;
    void *block = std::calloc(static_cast<size_t>(length), static_cast<size_t>(esize));
    if (block == nullptr) return nullptr;
    void *data;
    if (!setBack(reinterpret_cast<uintptr_t>(block), length, offset, esize, &data)) {
        std::free(block);
        return nullptr;
    }
    return data;
}

static void freeVector(void *data, int32_t offset, int esize)
{
    std::free(blockOf(data, offset, esize));
}

// A VECTOR_STRUCT record must hold its two leading pointers, and both sizes must fit the
// header's 16-bit fields.
static bool structSizesFit(int elemsize, int recsize)
{
    return elemsize > 0 && elemsize <= INT16_MAX &&
           recsize >= static_cast<int>(sizeof(VectorLead)) && recsize <= INT16_MAX;
}

void *vec_New_(unsigned char type, int length, int offset, int elemsize, int recsize,
               const void *prototype)
{
    if (length <= 0) return nullptr;
    VectorHeader *header = static_cast<VectorHeader *>(std::malloc(sizeof(VectorHeader)));
    if (header == nullptr) return nullptr;
    header->length = length;
    header->offset = offset;
    header->type = type;
    header->vec = nullptr;
    header->elemsize = static_cast<int16_t>(elemsize);
    header->recsize = static_cast<int16_t>(recsize);
    PANIC_ASSERT((elemsize == 0) != (type == VECTOR_STRUCT));
    if (!validTag(type)) PANIC_IMPOSSIBLE("bad vector tag");

    const bool isStruct = type == VECTOR_STRUCT;
    if (isStruct && !structSizesFit(elemsize, recsize)) {
        std::free(header);
        return nullptr;
    }
    void *rec = std::malloc(isStruct ? static_cast<size_t>(recsize) : sizeof(Vector));
    if (rec == nullptr) {
        std::free(header);
        return nullptr;
    }
    void *data = allocVector(length, offset, elementSize(type, header));
    if (data == nullptr) {
        std::free(rec);
        std::free(header);
        return nullptr;
    }

    if (isStruct) {
        // The prototype's own pointers are overwritten; its further fields carry over.
        if (prototype != nullptr) std::memcpy(rec, prototype, static_cast<size_t>(recsize));
        VectorLead *lead = static_cast<VectorLead *>(rec);
        lead->data = data;
        lead->header = header;
    } else {
        Vector *v = static_cast<Vector *>(rec);
        v->data = data;
        v->header = header;
        v->user = prototype != nullptr ? static_cast<const Vector *>(prototype)->user : nullptr;
    }
    header->vec = rec;
    return rec;
}

void vec_Free_(void *vec, unsigned char type)
{
    PANIC_ASSERT(vec != (void *)NULL);
    VectorHeader *header = headerOf(vec);
    PANIC_ASSERT(header != (VectorHeader *)NULL);
    if (!validTag(type)) PANIC_IMPOSSIBLE("bad vector tag");
    // The block is found from the element size; a tag of another size would free a
    // pointer that was never allocated.
    const int esize = elementSize(type, header);
    PANIC_ASSERT(esize == elementSize(header->type, header));
    freeVector(static_cast<VectorLead *>(vec)->data, header->offset, esize);
    std::free(vec);
    std::free(header);
}

void *vec_Dup_(void *vec, VectorHeader *header)
{
    PANIC_ASSERT(vec != (void *)NULL);
    PANIC_ASSERT(header != (VectorHeader *)NULL);
    PANIC_ASSERT(header == headerOf(vec));
    void *dup = vec_New_(header->type, header->length, header->offset, header->elemsize,
                         header->recsize, vec);
    if (dup == nullptr) return nullptr;
    const int esize = elementSize(header->type, header);
    std::memcpy(blockOf(static_cast<VectorLead *>(dup)->data, header->offset, esize),
                blockOf(static_cast<VectorLead *>(vec)->data, header->offset, esize),
                static_cast<size_t>(header->length) * static_cast<size_t>(esize));
    return dup;
}

// Stores the N bytes at `value` into each of `length` consecutive elements; a fixed-size
// copy compiles to plain stores and says nothing about the elements' types.
template <size_t N>
static void fillFixed(unsigned char *block, int32_t length, const void *value)
{
    unsigned char v[N];
    std::memcpy(v, value, N);
    for (int32_t i = 0; i < length; i++, block += N) std::memcpy(block, v, N);
}

void vec_Init_(void *vec, VectorHeader *header, const void *value)
{
    PANIC_ASSERT(vec != (void *)NULL);
    PANIC_ASSERT(header != (VectorHeader *)NULL);
    PANIC_ASSERT(header == headerOf(vec));
    if (!validTag(header->type)) PANIC_IMPOSSIBLE("bad vector tag");
    PANIC_ASSERT(value != (const void *)NULL);
    const int esize = elementSize(header->type, header);
    unsigned char *block = blockOf(static_cast<VectorLead *>(vec)->data, header->offset, esize);
    const int32_t length = header->length;
    switch (header->type) {
    case 1: case 2: fillFixed<1>(block, length, value); break;
    case 3: fillFixed<2>(block, length, value); break;
    case 4: case 5: case 7: fillFixed<4>(block, length, value); break;
    case 6: fillFixed<8>(block, length, value); break;
    case 8: fillFixed<3>(block, length, value); break;
    case 9: case 10: fillFixed<12>(block, length, value); break;
    default: // VECTOR_STRUCT
        for (int32_t i = 0; i < length; i++, block += esize)
            std::memcpy(block, value, static_cast<size_t>(esize));
        break;
    }
}

// Whether `offset` can number the vector: its last index fits in an int and the set-back
// pointer stays inside the address range.
static bool offsetFits(unsigned char *block, int32_t length, int32_t offset, int esize,
                       void **data)
{
    return setBack(reinterpret_cast<uintptr_t>(block), length, offset, esize, data);
}

void vec_SetOffset_(void *vec, VectorHeader *header, int offset)
{
    PANIC_ASSERT(vec != (void *)NULL);
    PANIC_ASSERT(header != (VectorHeader *)NULL);
    PANIC_ASSERT(header == headerOf(vec));
    const int32_t old = header->offset;
    header->offset = offset;
    if (!validTag(header->type)) PANIC_IMPOSSIBLE("bad vector tag");
    const int esize = elementSize(header->type, header);
    VectorLead *lead = static_cast<VectorLead *>(vec);
    unsigned char *block = blockOf(lead->data, old, esize);
    void *data = nullptr;
    PANIC_ASSERT(offsetFits(block, header->length, offset, esize, &data));
    lead->data = data;
}

void vec_Apply_(void (*fn)(void *elem, int index), void *vec, VectorHeader *header)
{
    PANIC_ASSERT(vec != (void *)NULL);
    PANIC_ASSERT(header != (VectorHeader *)NULL);
    PANIC_ASSERT(header == headerOf(vec));
    if (!validTag(header->type)) PANIC_IMPOSSIBLE("bad vector tag");
    PANIC_ASSERT(fn != NULL);
    const int esize = elementSize(header->type, header);
    const int32_t offset = header->offset;
    const int32_t length = header->length;
    unsigned char *elem = blockOf(static_cast<VectorLead *>(vec)->data, offset, esize);
    // offset + length - 1 fits in an int: creation and renumbering refuse anything else.
    if (header->type == VECTOR_STRUCT) {
        for (int32_t k = 0; k < length; k++, elem += esize) fn(elem, offset + k);
    } else {
        for (int32_t k = 0; k < length; k++) fn(elem, offset + k);
    }
}
