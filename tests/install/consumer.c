/* A program that links an installed pointkit: builds a point list in memory, renders it
 * and writes it as JPEG and TIFF (so the libraries the archive needs are linked too).
 * Exits 0 when the picture has the pixel it should and both writes succeed. */
#include <stdio.h>

#include "containers/list.h"
#include "pointlist/mrk.h"
#include "strings/textbuf.h"

int main(void)
{
    static const unsigned char white[3] = {255, 255, 255};
    PointList mrk = mrkNew(0, 0.0f, 0.0f, 10.0f, 10.0f, strMake("installed"));
    if (mrk == NULL) return 1;
    PointListElem point = mrkNewElem(ELEM_POINT, white, 0.0f, 3.0f, 4.0f, 0.0f, 0.0f);
    if (point == NULL) return 1;
    mrkAddElem(mrk, point);
    signed char outside = 0;
    Image *im = mrkRender(mrk, IMAGE_BINARY, 1.0f, 1.0f, NULL, &outside);
    int ok = im != NULL && im->rows[4][3] == 1 && outside == 0 && liLen(mrk->elems) == 1;
    FILE *fp = tmpfile();
    ok = ok && fp != NULL && imWriteJpegF(im, fp, 90) == 0 && imWriteTiffF(im, fp) == 0;
    if (fp != NULL) fclose(fp);
    printf("consumer: %s\n", ok ? "rendered" : "wrong picture");
    if (im != NULL) im_Free_(im, im->header->type);
    mrkFree(mrk);
    return ok ? 0 : 1;
}
