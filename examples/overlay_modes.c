/* A C11 program that shows one list drawn onto one picture three ways, side by side: exact
 * (the default), smooth with factor 4, and smooth with factor 4 at opacity 0.5. Each panel
 * is a part of the picture shown twice its size (each pixel repeated), with the list drawn
 * onto it at scale 2, so that the marks' edges are easy to see.
 *
 *   overlay_modes PICTURE LIST OUTPUT.png
 *
 * The main job runs it on the picture of overlay_picture.c and examples/overlay.mrk. */
#include <stdio.h>
#include <string.h>

#include "platform/image.h"
#include "pointlist/mrk.h"

/* The part of the picture shown, in its pixels, and the gap between panels. */
enum { LEFT = 256, TOP = 176, WIDTH = 184, HEIGHT = 116, ZOOM = 2, GAP = 6 };

/* The part of `picture` at LEFT, TOP, each pixel repeated ZOOM x ZOOM times, as an image
 * whose origin is ZOOM times the part's: list coordinates times ZOOM land where they land
 * on the picture. NULL when no memory is left. */
static Image *zoomed_part(const Image *picture)
{
    Image *part = im_NewOrWrap_(IMAGE_COLOR, WIDTH * ZOOM, HEIGHT * ZOOM, LEFT * ZOOM, TOP * ZOOM, 0, 0, 0, 0);
    if (part == NULL) return NULL;
    for (int y = 0; y < HEIGHT * ZOOM; y++)
        for (int x = 0; x < WIDTH * ZOOM; x++) {
            const unsigned char *from = picture->rows[TOP + y / ZOOM] + 3 * (LEFT + x / ZOOM);
            memcpy(part->rows[TOP * ZOOM + y] + 3 * (LEFT * ZOOM + x), from, 3);
        }
    return part;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: overlay_modes PICTURE LIST OUTPUT.png\n");
        return 2;
    }
    Image *picture = imRead(argv[1], (size_t)1 << 28, NULL);
    if (picture == NULL || picture->header->type != IMAGE_COLOR ||
        picture->header->width < LEFT + WIDTH || picture->header->height < TOP + HEIGHT) {
        fprintf(stderr, "overlay_modes: %s: %s\n", argv[1],
                picture == NULL ? imReadError() : "not a colour picture of at least 440 x 292");
        return 1;
    }
    PointList list = mrkLoad(argv[2]);
    if (list == NULL) {
        fprintf(stderr, "overlay_modes: %s does not load\n", argv[2]);
        return 1;
    }

    const int panelWidth = WIDTH * ZOOM, panelHeight = HEIGHT * ZOOM;
    Image *out = im_NewOrWrap_(IMAGE_COLOR, 3 * panelWidth + 2 * GAP, panelHeight, 0, 0, 0, 0, 0, 0);
    const unsigned char white[3] = {255, 255, 255};
    int status = out == NULL;
    if (out != NULL) im_Init_(out, out->header, white);

    /* Exact; smooth, k = 4; smooth, k = 4, at opacity 0.5. */
    const int factors[3] = {1, 4, 4};
    const float opacities[3] = {1.0f, 1.0f, 0.5f};
    for (int panel = 0; panel < 3 && status == 0; panel++) {
        Image *part = zoomed_part(picture);
        MrkOptions options = MRK_OPTIONS_DEFAULT;
        options.smooth = factors[panel];
        options.opacity = opacities[panel];
        signed char outside = 0;
        const unsigned char ink[3] = {255, 0, 0}; /* for plain lists */
        if (part == NULL || mrkRenderOntoWith(list, part, ZOOM, ZOOM, ink, &options, &outside) != 0) {
            status = 1;
        } else {
            for (int y = 0; y < panelHeight; y++)
                memcpy(out->rows[y] + 3 * panel * (panelWidth + GAP), part->rows[TOP * ZOOM + y] + 3 * LEFT * ZOOM,
                       (size_t)3 * panelWidth);
        }
        if (part != NULL) im_Free_(part, IMAGE_COLOR);
    }
    if (status == 0 && imWritePng(out, argv[3]) != 0) {
        fprintf(stderr, "overlay_modes: cannot write %s\n", argv[3]);
        status = 1;
    } else if (status != 0) {
        fprintf(stderr, "overlay_modes: out of memory\n");
    }
    if (out != NULL) im_Free_(out, IMAGE_COLOR);
    im_Free_(picture, picture->header->type);
    mrkFree(list);
    return status;
}
