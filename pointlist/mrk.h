/* Point lists: in-memory drawings made of points, lines, ellipses and flood fills, each
 * with a pen size and a colour; their line-oriented text format; and their rendering into
 * binary or colour images at chosen scale factors, new ones or the caller's own.
 *
 * A PointList owns its element list `elems`, every element in it and its `comment`;
 * mrkFree releases all of them. List and element records come from pools made on first use
 * and never destroyed. Rendered images belong to the caller, with the String in their
 * header's comment (release them with im_Free_).
 *
 * Any number of threads may load, save and render at once, each with lists, streams and
 * images of its own: the record pools are shared and safe, and a list made in one thread
 * may be freed in another; the last magic word, the last streamed comment, the coverage
 * image and the plotting state of colour rendering are kept per thread, made by the
 * thread's first call that needs them (which fails as on any lack of memory when they
 * cannot be had) and freed when it ends. One list, stream or image is used by one thread
 * at a time. A broken contract (a null list or stream) fails an assertion and aborts. */
#ifndef POINTKIT_POINTLIST_MRK_H
#define POINTKIT_POINTLIST_MRK_H

#include <stdio.h>

#include "containers/list.h"
#include "platform/image.h"
#include "strings/textbuf.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ELEM_POINT 1
#define ELEM_LINE 2
#define ELEM_ELLIPSE 3
#define ELEM_FILL 4

typedef struct PointListRec {
    float xbase, ybase;   /* origin of the drawing area, in list units */
    float width, height;  /* extent of the drawing area, always > 0 */
    String comment;       /* free text, or NULL */
    unsigned char isColor;/* nonzero: element colours are meaningful and saved */
    List elems;           /* the elements in drawing order (values: PointListElem) */
} *PointList;

typedef struct PointListElemRec {
    unsigned char kind;              /* ELEM_POINT .. ELEM_FILL */
    unsigned char red, green, blue;
    float size;                      /* pen size in list units, never negative */
    float x1, y1;                    /* point, line start, ellipse centre or fill seed */
    float x2, y2;                    /* line end, or the ellipse's semi-axes along x and y */
} *PointListElem;

/* ---- the model ---- */

/* A new empty list that takes over `comment` (it stays the caller's when the call
 * fails). NULL when `width` or `height` is not > 0 or memory runs out. */
PointList mrkNew(unsigned char isColor, float xbase, float ybase, float width,
                 float height, String comment);

/* A new pooled element; `rgb` (not NULL) points to red, green, blue. A negative size is
 * stored as 0; points and fills ignore x2, y2 and get 0 there. NULL when `kind` is not 1
 * to 4 or memory runs out. */
PointListElem mrkNewElem(unsigned char kind, const unsigned char *rgb, float size,
                         float x1, float y1, float x2, float y2);

/* Refills `elem` (not NULL) in place as mrkNewElem fills a new one, except that points
 * and fills keep the record's x2, y2; 0, or -1 when `kind` is not 1 to 4 and the element
 * is left unchanged. */
int mrkSetElem(PointListElem elem, unsigned char kind, const unsigned char *rgb,
               float size, float x1, float y1, float x2, float y2);

/* Appends `elem` to the list, which owns it from then on. Both must be non-NULL. When no
 * list node can be had the element is not appended and stays the caller's (the list's
 * length tells). */
void mrkAddElem(PointList mrk, PointListElem elem);

/* Returns a pooled element that is in no list; NULL is ignored. Calling it before any
 * element was ever made fails an assertion. */
void mrkFreeElem(PointListElem elem);

/* Frees the list, its elements and its comment; NULL is ignored, but only once some list
 * has been made: before that the call fails an assertion. */
void mrkFree(PointList mrk);

/* ---- the text format ---- */

/* Loads the file at `path` (the standard input for NULL); NULL when it cannot be opened
 * or read, or is malformed. */
PointList mrkLoad(const char *path);

/* Loads a list from `fp` (not NULL) up to the end of input, leaving the stream open; NULL
 * on a bad header, a malformed element line, a read error or no memory, with nothing kept:
 * a list is never returned with an element missing. */
PointList mrkLoadF(FILE *fp);

/* Reads a header ("MRK" or "CMRK" and four numbers, each a finite float) and, when
 * `comment` is not NULL, its comment (a new String or NULL). 0 with the outputs set, or -1
 * with *isColor and *comment left as they were. */
int mrkReadHeader(FILE *fp, unsigned char *isColor, float *xbase, float *ybase,
                  float *width, float *height, String *comment);

/* Reads the next element line of `fp` (not NULL) into `elem`, or into a new element when
 * `elem` is NULL. NULL at the end of input (*error 0), or with *error 1 after a malformed
 * line (consumed; a size or coordinate that is no finite float counts as malformed), a
 * read error or a failed creation. The stream then stands just past the line read, as
 * after fgets, and nothing is kept between calls. */
PointListElem mrkGetElem(PointListElem elem, unsigned char isColor, FILE *fp,
                         unsigned char *error);

/* Saves to the file at `path` (the standard output for NULL); 0, or -1 when it cannot
 * be written. `mrk` must not be NULL. */
int mrkSave(PointList mrk, const char *path);

/* Writes the list to `fp`; 0, or -1 at the first failed write (what was written stays).
 * Neither may be NULL. */
int mrkSaveF(PointList mrk, FILE *fp);

/* Writes the header line ("%f" numbers; a positive width or height that "%f" would print
 * as 0.000000 gets "%.9g" so that it loads back), an empty line and the comment block;
 * 0, or -1 when `fp` is NULL or a write fails. */
int mrkWriteHeader(FILE *fp, unsigned char isColor, float xbase, float ybase,
                   float width, float height, String comment);

/* Writes one element line, with its colour when `isColor` is nonzero; 0, or -1 when the
 * kind is not 1 to 4 (nothing written) or a write fails. */
int mrkPutElem(PointListElem elem, unsigned char isColor, FILE *fp);

/* ---- rendering ----
 * The image covers ceil(W*sx) by ceil(H*sy) pixels from the origin (X0*sx, Y0*sy) rounded
 * half away from zero, where X0, Y0, W, H are the list's xbase, ybase, width and height.
 * *outside (when not NULL) is set to 0, then to 1 once an element reached outside the
 * image, got no memory or was refused: elements whose scaled values are not finite or
 * too large to step through in single precision (2^24; 2^23 along a binary line's walk)
 * are not drawn. A thread's colour renderings share its coverage image: in one thread they
 * must not overlap.
 * Cost: points, lines and ellipses are discs of the pen along their path; each disc costs
 * about the pixels it covers inside the image (however large the pen), and the steps whose
 * discs miss the image cost little (a path has at most 2^25 steps). So a huge pen drawn
 * along a long path through the image costs the covered area at every step. */

/* How the bytes of an IMAGE_COLOR picture drawn onto hold a pixel: red, green, blue (the
 * layout of every image this library makes), blue, green, red, or either with a fourth
 * byte (alpha) that drawing leaves as it is. Rows are still indexed by absolute y, and
 * pixel x starts at byte 3 * x (4 * x for the four-byte layouts) of its row. */
#define MRK_RGB 0
#define MRK_BGR 1
#define MRK_RGBA 2
#define MRK_BGRA 3

/* How to draw, beyond the list, the picture and the scales. Start from MRK_OPTIONS_DEFAULT
 * and change what differs; a NULL options pointer means the defaults. */
typedef struct MrkOptions {
    int layout;  /* MRK_RGB .. MRK_BGRA: the byte layout of an IMAGE_COLOR picture drawn onto */
    int threads; /* threads drawing the rendering, the calling one among them: 0 or 1 for the
                    calling thread alone; more share the image's rows in bands and give the
                    same bytes. Threads that cannot be started leave their share to others. */
    int smooth;  /* 0 or 1: the exact rendering; k = 2 to 8: smooth (anti-aliased), below */
    float opacity; /* 0 to 1, onto a picture only (new images take 1): below */
    size_t maxPixels; /* fine pixels a smooth rendering of a plain list with fills may hold
                         at once (such a list is drawn on the whole fine grid); 0 means
                         IMAGE_DEFAULT_MAX_PIXELS */
} MrkOptions;

/* The defaults: RGB, the calling thread, exact, opaque. A struct filled with zeros is NOT
 * the defaults (its opacity is 0): start from this. */
#define MRK_OPTIONS_DEFAULT {MRK_RGB, 1, 1, 1.0f, 0}

/* Smooth rendering with factor k, exact to the bit: the list is rendered exactly as
 * always at scales (k*sx, k*sy) (pens k times larger too) on a grid k times finer, whose
 * origin and size are k times the image's; each image pixel takes the mean of its k x k
 * fine pixels, D of them drawn (hit at least once in colour, set in binary) with channel
 * sums S (binary: D times the ink): out = (S + (k*k - D) * P + k*k/2) / (k*k) in
 * integers, P being the picture's pixel or the background. A binary rendering into a new
 * image gives an IMAGE_GRAY image, drawn black on white: 255 - (255*D + k*k/2) / (k*k).
 * The outside flag is the fine rendering's. Opacity A (a = round(A*256)) then mixes, onto
 * a picture: pixel = (P * (256 - a) + out * a + 128) >> 8, for k = 1 too. Binary pictures
 * cannot hold partial coverage: smooth or translucent drawing onto them is refused.
 * Memory follows a band of the fine grid, except for a binary drawing of a list with
 * fills, which takes the whole fine grid when it is within maxPixels and is refused
 * otherwise. */

/* Renders `mrk` (not NULL) into a new image of `type` IMAGE_BINARY or IMAGE_COLOR at scales
 * `sx`, `sy` (> 0), colour ones on `background` (red, green, blue), with a copy of the
 * comment. NULL for a bad type, scale or geometry (beyond 32 bits), or no memory. */
Image *mrkRender(PointList mrk, unsigned short type, float sx, float sy,
                 const unsigned char *background, signed char *outside);

/* As mrkRender, with `options` (NULL: the defaults): options->threads threads draw it, with
 * the same bytes (a negative count is refused); options->smooth renders smoothly (see
 * above: a binary one then makes an IMAGE_GRAY image). NULL also for options out of range
 * or an opacity other than 1. Several threads or a smooth rendering do not use the calling
 * thread's coverage image: they keep counts of their own, one byte per (fine) pixel. */
Image *mrkRenderWith(PointList mrk, unsigned short type, float sx, float sy,
                     const unsigned char *background, const MrkOptions *options,
                     signed char *outside);

/* As mrkRender, from `fp` (not NULL) after its magic word ("CMRK": nonzero `isColor`); the
 * image owns the header's comment. NULL also on a bad header number (*outside untouched)
 * or a malformed element line (the half-drawn image is freed). */
Image *mrkLoadAndRender(FILE *fp, signed char isColor, unsigned short type,
                        float sx, float sy, const unsigned char *background,
                        signed char *outside);

/* As mrkLoadAndRender, with `options` as for mrkRenderWith: with several threads, element
 * lines are read in chunks, each drawn by the threads together. */
Image *mrkLoadAndRenderWith(FILE *fp, signed char isColor, unsigned short type,
                            float sx, float sy, const unsigned char *background,
                            const MrkOptions *options, signed char *outside);

/* Draws every element of `mrk` (not NULL) into `im`, an image the caller owns, at scales
 * `sx`, `sy` (> 0); its size, origin, comment and every pixel no element covers are kept.
 * A list point (x, y) lands on the absolute pixel (x*sx, y*sy) of `im` (rounded as
 * mrkRender rounds): rows are indexed by absolute coordinates, so a picture with origin
 * (0, 0) gets the element at (100, 50) on its pixel (100, 50) at scale 1.
 * - A colour list onto IMAGE_COLOR blends into the pixels as mrkRender blends into its
 *   background, coverage counts starting at 0: onto an image filled with one colour it
 *   draws exactly what mrkRender draws on that background.
 * - Any other pairing draws what a binary rendering of the list draws (fills flood the
 *   region the list's own outlines enclose, whatever the image holds): in IMAGE_BINARY
 *   those pixels become 1, in IMAGE_COLOR they become `ink` (red, green, blue; NULL means
 *   255, 0, 0). A list that holds fills is drawn into a one-byte-per-pixel mask of the
 *   image's geometry too, which the fills flood.
 * - IMAGE_GRAY is refused: the caller chooses how a grey picture turns into colour.
 * *outside (when not NULL) as for mrkRender. 0, or -1 (the image untouched) for a NULL or
 * headerless image, a scale not > 0, a grey or unknown type, a geometry beyond 32 bits, or
 * no memory. The thread's coverage image takes the image's geometry.
 * Cost: the pixels the marks reach (and the elements), not the image's size; the
 * thread's coverage counts are kept for the next rendering and cleared where touched. */
int mrkRenderOnto(PointList mrk, Image *im, float sx, float sy, const unsigned char *ink,
                  signed char *outside);

/* As mrkRenderOnto, with `options` (NULL: the defaults): an IMAGE_COLOR picture in the
 * byte layout options->layout, drawn by options->threads threads (the same bytes), smoothly
 * and with an opacity as options say (see above). -1 also for options out of range, a
 * layout other than MRK_RGB with an IMAGE_BINARY picture, smooth or translucent drawing
 * onto an IMAGE_BINARY picture, or a list with fills too large to draw smoothly. */
int mrkRenderOntoWith(PointList mrk, Image *im, float sx, float sy, const unsigned char *ink,
                      const MrkOptions *options, signed char *outside);

/* As mrkRenderOnto, with the element lines of `fp` (not NULL) after its header, which the
 * caller has read (mrkReadHeader); nonzero `isColor` for a colour list. -1 also after a
 * malformed element line or a read that got no memory: what was drawn before it stays
 * drawn. The stream is left where reading stopped. */
int mrkRenderStreamOnto(FILE *fp, signed char isColor, Image *im, float sx, float sy,
                        const unsigned char *ink, signed char *outside);

/* As mrkRenderStreamOnto, with `options` as for mrkRenderOntoWith. A stream may bring a
 * fill at any line, so a drawing that is not blended keeps a mask. */
int mrkRenderStreamOntoWith(FILE *fp, signed char isColor, Image *im, float sx, float sy,
                            const unsigned char *ink, const MrkOptions *options,
                            signed char *outside);

/* ---- tiles ----
 * A rendering cut into tiles: an index of a list's elements by where they draw, made once,
 * gives each tile the elements that reach it, so that a tile costs its own marks. A tile
 * holds exactly the bytes of the same rectangle of mrkRender's image. */

typedef struct MrkIndexRec *MrkIndex;

/* An index of the elements of `mrk` (not NULL) for tiles of its rendering of `type`
 * (IMAGE_BINARY or IMAGE_COLOR) at scales `sx`, `sy` (> 0). It keeps copies of the
 * elements: the list may change or go afterwards. NULL for a bad argument or geometry (as
 * mrkRender), for a binary rendering of a list with fill elements (a fill floods whatever
 * region it is in, anywhere in the image: such a rendering cannot be cut into tiles), or
 * when memory runs out. Tiles of one index may be rendered by several threads at once. */
MrkIndex mrkIndexNew(PointList mrk, unsigned short type, float sx, float sy);

/* Releases the index; NULL is ignored. */
void mrkIndexFree(MrkIndex index);

/* The origin and size of the whole rendering (of the image mrkRender would make); each
 * pointer may be NULL. `index` must not be NULL. */
void mrkIndexGeometry(MrkIndex index, int *xbase, int *ybase, int *width, int *height);

/* 1 when an element of the index draws in no tile (all of it lies outside the image, or it
 * was refused), else 0: the outside flag of the whole rendering is this one or'ed with
 * those of all its tiles. `index` must not be NULL. */
signed char mrkIndexOutside(MrkIndex index);

/* A new image of the tile of `width` x `height` pixels at (`xbase`, `ybase`), which must lie
 * within the whole rendering, holding the bytes of that rectangle of the rendering (colour
 * ones on `background`). *outside (when not NULL) is 1 when an element drawn in the tile
 * reaches outside the whole image or was refused. NULL for a tile beyond the rendering, no
 * background for colour, or no memory. A colour tile takes the thread's coverage image. */
Image *mrkRenderTile(MrkIndex index, int xbase, int ybase, int width, int height,
                     const unsigned char *background, signed char *outside);

/* The tile as a layer of marks over nothing, four bytes a pixel (red, green, blue, alpha)
 * into `rgba` (not NULL), rows `stride` bytes apart from the tile's first pixel: a pixel
 * drawn (hit at least once in colour, set in binary) takes its colour (a colour
 * rendering's, or `ink` for a binary one; NULL means 255, 0, 0) and alpha 255, any other
 * 0, 0, 0, 0. *outside as for mrkRenderTile. 0, or -1 for a tile beyond the rendering, a
 * stride below 4 * width, or no memory. */
int mrkRenderTileLayer(MrkIndex index, int xbase, int ybase, int width, int height,
                       const unsigned char *ink, unsigned char *rgba, size_t stride,
                       signed char *outside);

/* Draws one element into `im` (header `header`) at scales `sx`, `sy`: 0 all inside, 1 when
 * something fell outside, a fill got no memory or the element was refused, -1 for an
 * unsupported type or kind. Colour needs mrkStartRendering with the image's geometry. */
signed char mrk_RenderElem_(PointListElem elem, Image *im, ImageHeader *header,
                            float sx, float sy);

/* Prepares a rendering of `type` into an image of this geometry: for colour, makes (or
 * reuses, for the same geometry) the coverage image and clears it. 0, or -1 for a bad
 * argument (a last column or row beyond 32 bits too) or no memory. */
int mrkStartRendering(unsigned short type, float sx, float sy,
                      int xbase, int ybase, int width, int height);

#ifdef __cplusplus
}
#endif

#endif
