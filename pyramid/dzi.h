/* Deep Zoom pyramids of a list's marks.
 *
 * A pyramid is a folder of PNG tiles that viewers load a piece at a time: NAME.dzi (an XML
 * descriptor) beside NAME_files/L/C_R.png, one folder per level L. Level numbers are Deep
 * Zoom's: the highest, `levels - 1`, holds the full-resolution rendering; each level below
 * it is half as wide and high (rounded up), down to level 0 of one pixel. A level is cut
 * into tiles of `tile` x `tile` pixels, column C and row R from the top left, each widened
 * by `overlap` pixels on every side where the level goes on.
 *
 * Tiles are RGBA (8 bits a channel, not premultiplied): the marks layer over nothing. The
 * full-resolution tiles are the marks of mrkRenderTileLayer (a drawn pixel takes its colour
 * and alpha 255, any other is 0, 0, 0, 0). A pixel of a lower level is the 2 x 2 box of the
 * level above, pixels beyond its edge counting as 0, 0, 0, 0: with the four alphas a_i and
 * channels c_i,
 *     alpha = (a_0 + a_1 + a_2 + a_3 + 2) div 4,
 *     c     = (sum of c_i * a_i + A / 2) div A, with A = sum of a_i,
 * that is the mean of the premultiplied pixels, its colour divided back by its alpha in
 * integers, rounded half up; a pixel whose alpha comes to 0 (A below 2) is 0, 0, 0, 0, as
 * at the full resolution. Every tile of a level depends only on the level's bytes, so a
 * pyramid written in pieces, by several threads, processes or machines, is the same bytes.
 *
 * A blank tile (every alpha 0, so every byte 0: nothing drawn on it, or too little to show
 * on the tiles it comes from) is written once per tile size, as NAME_files/blank-WxH.png, and hard-linked under its own
 * name (copied where the file system cannot link), so that a viewer finds every tile of
 * every level. Every file is written under a temporary name beside it (NAME.part-...) and
 * renamed into place: a reader never sees part of one, and a run over an old pyramid
 * leaves the new bytes.
 *
 * Failures return -1 with a reason for dziError(); files already written stay. Functions
 * may run in several threads (and processes) at once on one pyramid when they write
 * different tiles. */
#ifndef POINTKIT_PYRAMID_DZI_H
#define POINTKIT_PYRAMID_DZI_H

#include <stddef.h>

#include "pointlist/mrk.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The shape of a pyramid. */
typedef struct DziPlan {
    int width, height;   /* of the full-resolution level, each 1 or more */
    int tile;            /* tile size, 1 to 4096 (254 is usual) */
    int overlap;         /* 0 or more, at most tile / 2 */
    int levels;          /* level count: the full resolution is level levels - 1 */
} DziPlan;

/* Fills *plan for a full-resolution level of `width` x `height` pixels. 0, or -1 for a size,
 * tile or overlap out of range (*plan untouched). */
int dziPlan(int width, int height, int tile, int overlap, DziPlan *plan);

/* The size in pixels and the tile columns and rows of `level` (0 .. levels - 1) of `plan`;
 * each pointer may be NULL. 0, or -1 for a level out of range. */
int dziLevelSize(const DziPlan *plan, int level, int *width, int *height,
                 int *columns, int *rows);

/* Writes the descriptor `dziPath` (ending in ".dzi") of `plan`, whose tiles are PNG, and
 * makes the folder NAME_files beside it. 0 or -1. */
int dziWriteDescriptor(const DziPlan *plan, const char *dziPath);

/* Writes the full-resolution tiles numbered `first` .. `first + count - 1` (a tile's number
 * is R * columns + C) of the rendering that `index` makes, whose geometry gives the plan
 * (mrkIndexGeometry: width, height), with `threads` threads (1 or more). A binary
 * rendering's marks take `ink` (NULL: 255, 0, 0). *outside (when not NULL) becomes 1 when
 * an element drawn in these tiles reaches outside the rendering, else 0 (elements drawn in
 * no tile are mrkIndexOutside's). The descriptor must have been written. 0 or -1. */
int dziWriteBaseTiles(MrkIndex index, const DziPlan *plan, const char *dziPath,
                      const unsigned char *ink, long first, long count, int threads,
                      signed char *outside);

/* Writes rows `firstRow` .. `firstRow + rowCount - 1` of the tiles of `level` (below the
 * full resolution) from the tiles of level + 1, which must all have been written, with
 * `threads` threads. Memory: three rows of the level's tiles (their overlap comes from the
 * rows beside), made from the level above's tiles four at a time per thread. 0 or -1. */
int dziWriteLevelRows(const DziPlan *plan, const char *dziPath, int level, int firstRow,
                      int rowCount, int threads);

/* The whole pyramid of `mrk` (not NULL) rendered at scales `sx`, `sy` as `type`
 * (IMAGE_BINARY in `ink`, or IMAGE_COLOR) into `dziPath`, with `tile`, `overlap` and
 * `threads` threads: the descriptor, the full resolution, then each level below. Memory is
 * bounded by the index and the tiles in flight, never the whole rendering. *outside as for
 * mrkRender. 0 or -1 (a binary list with fills is refused, as by mrkIndexNew). */
int dziWritePyramid(PointList mrk, unsigned short type, float sx, float sy,
                    const unsigned char *ink, int tile, int overlap, int threads,
                    const char *dziPath, signed char *outside);

/* Why the last failing call of this thread failed, in English ("" when none has). */
const char *dziError(void);

#ifdef __cplusplus
}
#endif

#endif
