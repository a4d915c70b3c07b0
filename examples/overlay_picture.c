/* A C11 program that makes a photo-like picture to draw marks onto: a sky that lightens
 * toward the horizon, a sun, hills, round bushes and a little grain, all computed (no
 * downloaded images), saved as a camera would save it, as a JPEG (or as a PNG when the
 * name ends in .png). `pointkit render examples/overlay.mrk --over PICTURE` then draws the
 * marks of examples/overlay.mrk onto it.
 *
 *   overlay_picture [OUTPUT.jpg]      (default: overlay_picture.jpg) */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "platform/image.h"
#include "strings/textbuf.h"

enum { WIDTH = 480, HEIGHT = 320 };

/* Round bushes on the hills: centre and radius. */
static const float bushes[][3] = {{96, 236, 22}, {300, 250, 30}, {404, 214, 18}};

static unsigned char clamp(float v)
{
    return v < 0 ? 0 : v > 255 ? 255 : (unsigned char)(v + 0.5f);
}

/* A small fixed-seed generator: the same grain on every run. */
static unsigned next_random(unsigned *state)
{
    *state = *state * 1103515245u + 12345u;
    return (*state >> 16) & 0x7fff;
}

static void paint(unsigned char *p, int x, int y, unsigned *seed)
{
    const float fx = (float)x, fy = (float)y;
    const float horizon = 190.0f + 18.0f * sinf(fx / 55.0f) + 9.0f * sinf(fx / 17.0f + 1.0f);
    float r, g, b;
    if (fy < horizon) { /* sky: deep blue at the top, pale near the horizon */
        const float t = fy / horizon;
        r = 70 + 150 * t; g = 120 + 110 * t; b = 210 + 35 * t;
        const float sun = hypotf(fx - 380, fy - 70);
        if (sun < 28) { r = 255; g = 236; b = 150; }
        else if (sun < 60) { const float glow = (60 - sun) / 32; r += 60 * glow; g += 45 * glow; }
    } else { /* hills: green fading to brown, with furrows */
        const float t = (fy - horizon) / (HEIGHT - horizon + 1);
        const float furrow = 10.0f * sinf(fy / 3.0f + fx / 40.0f);
        r = 70 + 70 * t + furrow; g = 140 - 40 * t + furrow; b = 50 + 10 * t;
    }
    for (size_t k = 0; k < sizeof bushes / sizeof bushes[0]; k++) {
        const float d = hypotf(fx - bushes[k][0], fy - bushes[k][1]);
        if (d < bushes[k][2]) {
            const float shade = 1.0f - 0.5f * d / bushes[k][2];
            r = 30 * shade; g = 110 * shade; b = 40 * shade;
        }
    }
    const float grain = (float)(next_random(seed) % 17) - 8.0f;
    p[0] = clamp(r + grain);
    p[1] = clamp(g + grain);
    p[2] = clamp(b + grain);
}

int main(int argc, char **argv)
{
    const char *output = argc > 1 ? argv[1] : "overlay_picture.jpg";
    const size_t length = strlen(output);
    const int png = length >= 4 && strcmp(output + length - 4, ".png") == 0;
    Image *im = im_NewOrWrap_(IMAGE_COLOR, WIDTH, HEIGHT, 0, 0, 0, 0, 0, 0);
    if (im == NULL) return 1;
    unsigned seed = 2026;
    for (int y = 0; y < HEIGHT; y++)
        for (int x = 0; x < WIDTH; x++) paint(&im->rows[y][3 * x], x, y, &seed);
    im->header->comment = strMake("a made-up landscape from examples/overlay_picture.c");
    const int failed = (png ? imWritePng(im, output) : imWriteJpeg(im, output, 90)) != 0;
    if (failed) fprintf(stderr, "cannot write %s\n", output);
    im_Free_(im, IMAGE_COLOR);
    return failed;
}
