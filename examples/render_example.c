/* A C11 program using the point-list module: builds a small colour list in memory, saves
 * it, loads it back, renders it at twice its size and writes the picture as a PNG.
 *
 *   render_example [OUTPUT.png]      (default: render_example.png) */
#include <stdio.h>

#include "platform/image.h"
#include "pointlist/mrk.h"
#include "strings/textbuf.h"

/* Appends one element to `mrk`; 0, or -1 when there is no memory. */
static int add(PointList mrk, unsigned char kind, unsigned long colour, float size,
               float x1, float y1, float x2, float y2)
{
    const unsigned char rgb[3] = {(unsigned char)(colour >> 16), (unsigned char)(colour >> 8),
                                  (unsigned char)colour};
    PointListElem elem = mrkNewElem(kind, rgb, size, x1, y1, x2, y2);
    if (elem == NULL) return -1;
    mrkAddElem(mrk, elem);
    return 0;
}

int main(int argc, char **argv)
{
    const char *output = argc > 1 ? argv[1] : "render_example.png";
    const char *saved = "render_example.mrk";

    /* 1. Build: a 60 x 40 drawing area at the origin, in colour, with a comment. */
    PointList mrk = mrkNew(1, 0.0f, 0.0f, 60.0f, 40.0f, strMake("made by render_example"));
    if (mrk == NULL) return 1;
    int failed = add(mrk, ELEM_ELLIPSE, 0xff3030, 3.0f, 22.0f, 20.0f, 14.0f, 14.0f) |
                 add(mrk, ELEM_ELLIPSE, 0x3060ff, 3.0f, 38.0f, 20.0f, 14.0f, 14.0f) |
                 add(mrk, ELEM_LINE, 0xffe040, 2.0f, 4.0f, 36.0f, 56.0f, 4.0f) |
                 add(mrk, ELEM_POINT, 0xffffff, 6.0f, 30.0f, 20.0f, 0.0f, 0.0f);
    if (failed) {
        mrkFree(mrk);
        return 1;
    }

    /* 2. Save it as text, then load it back: the list that comes back is equal. */
    if (mrkSave(mrk, saved) != 0) {
        fprintf(stderr, "cannot save %s\n", saved);
        mrkFree(mrk);
        return 1;
    }
    mrkFree(mrk);
    PointList loaded = mrkLoad(saved);
    if (loaded == NULL) {
        fprintf(stderr, "cannot load %s\n", saved);
        return 1;
    }
    printf("%s: %d elements, comment \"%s\"\n", saved, liLen(loaded->elems),
           strGet(loaded->comment));

    /* 3. Render at scale 2 on a dark background, and write the picture. */
    static const unsigned char background[3] = {16, 16, 32};
    signed char outside = 0;
    Image *im = mrkRender(loaded, IMAGE_COLOR, 2.0f, 2.0f, background, &outside);
    mrkFree(loaded);
    if (im == NULL) {
        fprintf(stderr, "cannot render\n");
        return 1;
    }
    int status = imWritePng(im, output);
    printf("%s: %d x %d pixels%s\n", output, im->header->width, im->header->height,
           outside ? ", some elements outside" : "");
    im_Free_(im, im->header->type);
    return status == 0 ? 0 : 1;
}
