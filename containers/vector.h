/* Fixed-length typed vectors whose indices run over [offset, offset + length), any
 * offset. Element i is reached directly as the i-th element of `data`, which is stored
 * already set back by offset elements, so access needs no subtraction and has no bounds
 * check. A vector is three heap blocks (header, record, zero-filled storage) made by
 * vec_New_ and released by vec_Free_; the contents belong to the caller. One thread at a
 * time. A broken contract (a null vector or header, a header of another vector, an
 * invalid tag) is reported through _panic and ends the process with exit status 1. */
#ifndef POINTKIT_CONTAINERS_VECTOR_H
#define POINTKIT_CONTAINERS_VECTOR_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Element tags and sizes. Tags of equal size behave the same in every operation. */
#define VECTOR_UCHAR 1  /* 1 byte */
#define VECTOR_CHAR 2   /* 1 byte */
#define VECTOR_SHORT 3  /* 2 bytes */
#define VECTOR_INT 4    /* 4 bytes */
#define VECTOR_FLOAT 5  /* 4 bytes */
#define VECTOR_DOUBLE 6 /* 8 bytes */
#define VECTOR_UINT 7   /* 4 bytes */
#define VECTOR_RGB 8    /* 3 bytes: a colour triple */
#define VECTOR_POINT 9  /* 12 bytes: three floats */
#define VECTOR_TRIPLE 10 /* 12 bytes: three 32-bit integers */
#define VECTOR_STRUCT 11 /* the header's elemsize: a caller-defined record */

typedef struct VectorHeader {
    int32_t length;   /* number of elements, at least 1 */
    int32_t offset;   /* index of the first element */
    uint8_t type;     /* the tag */
    void *vec;        /* the record that owns this header */
    int16_t elemsize; /* element size for VECTOR_STRUCT, 0 otherwise */
    int16_t recsize;  /* record size for VECTOR_STRUCT; only carried for the other tags */
} VectorHeader;

/* The record of tags 1 to 10. A VECTOR_STRUCT record is the caller's own, of recsize
 * bytes, starting with the same `data` and `header` fields. */
typedef struct Vector {
    void *data;           /* element i at data + i * element size */
    VectorHeader *header;
    void *user;           /* the caller's word, never interpreted */
} Vector;

/* A new zero-filled vector of `length` elements of tag `type`, indexed from `offset`; a
 * `prototype` record, if given, supplies `user` (VECTOR_STRUCT: the fields after `header`).
 * NULL, unreported, when `length` < 1, when sizes or indices cannot be represented, or when
 * memory runs out. `elemsize` is 0 except for VECTOR_STRUCT (1 to 32767; `recsize` from two
 * pointers to 32767). */
void *vec_New_(unsigned char type, int length, int offset, int elemsize, int recsize,
               const void *prototype);

/* Releases the storage, the record and the header of `vec`. `type` must have the element
 * size of the vector's own tag. */
void vec_Free_(void *vec, unsigned char type);

/* A new vector with the same header values, `user` word (or further record fields) and
 * contents as `vec`, sharing nothing with it; NULL when memory runs out. `header` must be
 * the header of `vec`. */
void *vec_Dup_(void *vec, VectorHeader *header);

/* Copies the element at `value` (element-size bytes) into every element of `vec`.
 * `header` must be the header of `vec`; `value` must not be NULL. */
void vec_Init_(void *vec, VectorHeader *header, const void *value);

/* Renumbers `vec` so that its first element has index `offset`, in constant time; the
 * contents stay in place. `header` must be the header of `vec`, and the new last index,
 * offset + length - 1, must fit in an int. */
void vec_SetOffset_(void *vec, VectorHeader *header, int offset);

/* Calls `fn` once per index i from offset to offset + length - 1, in order. For
 * VECTOR_STRUCT `elem` is the address of element i; for the other tags it is the address
 * of the first element in every call (element i lies i - offset elements further).
 * `header` must be the header of `vec`; `fn` must not be NULL. */
void vec_Apply_(void (*fn)(void *elem, int index), void *vec, VectorHeader *header);

#ifdef __cplusplus
}
#endif

#endif
