"""The page that `pointkit tiles` writes beside a pyramid, looked at in headless Chromium.

Three discs of known colours are drawn into a pyramid; the page is opened, shown whole and
then zoomed in to the full resolution, and each screenshot must show every disc's colour
where the viewer puts the disc's centre and the background (plain grey, or the slide under the
marks) where no mark is. The first page is served over HTTP, the second (marks over a
slide, `--under`) opened straight from the disk; neither may fetch anything from elsewhere.
A page that cannot be written (no viewer) leaves the pyramid and exits with status 1.

    page_test.py POINTKIT SCRATCH_FOLDER     (exit 77: skipped, no Chromium or Pillow)

The scratch folder is made anew; the pyramids and the screenshots stay there.
"""

import io
import math
import os
import re
import shutil
import subprocess
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Browser, Server, find_chromium  # noqa: E402

SKIP = 77
WIDTH, HEIGHT = 800, 600            # the browser's page, in pixels
SCALE = 2                           # list units to pixels
LIST_W, LIST_H = 1000, 750          # so the full resolution is 2000 x 1500, 12 levels
TOP_LEVEL = 11
PEN = 80                            # a disc 160 pixels across
DISCS = [(150, 150, (255, 0, 0)), (850, 200, (0, 160, 0)), (500, 550, (0, 0, 255))]
PLAIN = (48, 48, 48)              # the page's background
# The slide: half the marks' resolution, its left half one colour and its right another.
SLIDE_W, SLIDE_H = 1000, 750
SLIDE_LEFT, SLIDE_RIGHT = (40, 90, 160), (200, 190, 120)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def run_tiles(pointkit, args, env=None):
    result = subprocess.run([pointkit, "tiles"] + args, capture_output=True, text=True,
                            env=env, timeout=120)
    return result.returncode, result.stderr


def write_list(path):
    with open(path, "w") as f:
        f.write("CMRK 0 0 %d %d\n\n" % (LIST_W, LIST_H))
        for x, y, (r, g, b) in DISCS:
            f.write("%d.000000p\t%d %d\t0x%02x%02x%02x\n" % (PEN, x, y, r, g, b))


def write_slide(dzi):
    """A slide pyramid of PNG tiles, one level halving the one above (as any viewer
    expects), made with Pillow."""
    from PIL import Image
    tile, overlap = 254, 1
    picture = Image.new("RGB", (SLIDE_W, SLIDE_H), SLIDE_LEFT)
    picture.paste(SLIDE_RIGHT, (SLIDE_W // 2, 0, SLIDE_W, SLIDE_H))
    levels = math.ceil(math.log2(max(SLIDE_W, SLIDE_H))) + 1
    files = dzi[:-len(".dzi")] + "_files"
    for level in range(levels - 1, -1, -1):
        os.makedirs(os.path.join(files, str(level)))
        w, h = picture.size
        for row in range(math.ceil(h / tile)):
            for column in range(math.ceil(w / tile)):
                box = (max(0, column * tile - overlap), max(0, row * tile - overlap),
                       min(w, (column + 1) * tile + overlap), min(h, (row + 1) * tile + overlap))
                picture.crop(box).save(os.path.join(files, str(level), "%d_%d.png" % (column, row)))
        picture = picture.resize((max(1, (w + 1) // 2), max(1, (h + 1) // 2)), Image.BOX)
    with open(dzi, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<Image xmlns="http://schemas.microsoft.com/deepzoom/2008" Format="png" '
                'Overlap="%d" TileSize="%d">\n  <Size Width="%d" Height="%d"/>\n</Image>\n'
                % (overlap, tile, SLIDE_W, SLIDE_H))


def near(pixel, colour, tolerance=12):
    return all(abs(a - b) <= tolerance for a, b in zip(pixel, colour))


def tile_levels(urls):
    levels = set()
    for url in urls:
        m = re.search(r"_files/(\d+)/\d+_\d+\.png$", urllib.parse.unquote(url))
        if m and "slide" not in url:
            levels.add(int(m.group(1)))
    return levels


def look(browser, items, view, name, background, shots):
    """Sets `view` (JavaScript run on the viewport), waits for every tile, and checks a
    screenshot: each disc in its colour at its centre and at 0.8 of its radius, and
    `background(image x, image y)` at 1.3 radii from each centre and halfway between
    discs, wherever those points are on the screen. Returns the levels of the marks'
    tiles requested."""
    from PIL import Image
    browser.requests.clear()
    browser.evaluate("void (%s)" % view)
    loaded = " && ".join("viewer.world.getItemAt(%d).getFullyLoaded()" % i for i in range(items))
    browser.wait_for("viewer.world.getItemCount() == %d && %s" % (items, loaded))
    shot = Image.open(io.BytesIO(browser.screenshot())).convert("RGB")
    marks = "viewer.world.getItemAt(%d)" % (items - 1)

    def screen(x, y):
        p = browser.evaluate("(() => { const p = %s.imageToViewerElementCoordinates("
                             "new OpenSeadragon.Point(%r, %r)); return [p.x, p.y]; })()"
                             % (marks, x, y))
        return round(p[0]), round(p[1])

    def expect(x, y, colour, what):
        sx, sy = screen(x, y)
        # The viewer's buttons and its small map cover the top corners.
        if not (2 <= sx < WIDTH - 2 and 2 <= sy < HEIGHT - 2) or (sy < 130 and (sx < 150 or sx > 620)):
            return False
        got = shot.getpixel((sx, sy))
        check(near(got, colour), "%s: %s at image (%g, %g), screen (%d, %d): %s, not %s"
              % (name, what, x, y, sx, sy, got, colour))
        return True

    radius = PEN * SCALE / 2
    seen = 0
    for x, y, colour in DISCS:
        x, y = x * SCALE, y * SCALE
        seen += expect(x, y, colour, "disc centre")
        for angle in range(0, 360, 45):
            dx, dy = math.cos(math.radians(angle)), math.sin(math.radians(angle))
            expect(x + 0.8 * radius * dx, y + 0.8 * radius * dy, colour, "inside a disc")
            bx, by = x + 1.3 * radius * dx, y + 1.3 * radius * dy
            expect(bx, by, background(bx, by), "beside a disc")
    for (x1, y1, _), (x2, y2, _) in zip(DISCS, DISCS[1:]):
        mx, my = (x1 + x2) / 2 * SCALE, (y1 + y2) / 2 * SCALE
        expect(mx, my, background(mx, my), "between discs")
    check(seen > 0, "%s: no disc centre on the screen" % name)
    shot.save(os.path.join(shots, name + ".png"))
    return tile_levels(browser.requests)


# The whole picture on the screen, then a quarter of the first disc's width per 100
# screen pixels: two screen pixels for each of the full resolution's, centred near it.
HOME = "viewer.viewport.goHome(true)"


def zoomed(items):
    x, y, _ = DISCS[0]
    return ("(() => { const m = viewer.world.getItemAt(%d); const v = viewer.viewport;"
            " v.zoomTo(m.imageToViewportZoom(2), null, true);"
            " v.panTo(m.imageToViewportCoordinates(%d, %d), true); })()"
            % (items - 1, x * SCALE + 60, y * SCALE + 40))


def main():
    pointkit, scratch = sys.argv[1], os.path.abspath(sys.argv[2])
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    marks = os.path.join(scratch, "discs.mrk")
    write_list(marks)

    # Without the viewer the pyramid is still written, and the run fails saying why.
    env = dict(os.environ, POINTKIT_OPENSEADRAGON=os.path.join(scratch, "nowhere"))
    status, err = run_tiles(pointkit, [marks, "-o", os.path.join(scratch, "bare", "discs.dzi")],
                            env)
    check(status == 1, "without a viewer: exit status %d, not 1" % status)
    check("POINTKIT_OPENSEADRAGON" in err, "without a viewer, the message: " + err)
    check(os.path.isfile(os.path.join(scratch, "bare", "discs.dzi")) and
          os.path.isfile(os.path.join(scratch, "bare", "discs_files", "0", "0_0.png")),
          "without a viewer the pyramid is not kept")
    check(not os.path.exists(os.path.join(scratch, "bare", "discs.html")),
          "without a viewer a page is written")

    if find_chromium() is None:
        print("skipped: no Chromium (scripts/setup.sh --tests installs Debian's chromium)")
        return SKIP
    try:
        import PIL  # noqa: F401
    except ImportError:
        print("skipped: no Pillow (scripts/setup.sh --tests installs python3-pil)")
        return SKIP

    # A name that needs escaping in a URL, in HTML and in JavaScript.
    name = "disc's & <co> #1 100%"
    plain = os.path.join(scratch, "plain folder", name + ".dzi")
    status, err = run_tiles(pointkit, [marks, "-o", plain, "--scale", str(SCALE)])
    check(status == 0, "tiles: exit status %d: %s" % (status, err))
    slide = os.path.join(scratch, "slides", "slide one.dzi")
    os.makedirs(os.path.dirname(slide))
    write_slide(slide)
    over = os.path.join(scratch, "over", "discs.dzi")
    status, err = run_tiles(pointkit, [marks, "-o", over, "--scale", str(SCALE),
                                       "--under", os.path.relpath(slide)])
    check(status == 0, "tiles --under: exit status %d: %s" % (status, err))
    if failures:
        return 1

    def on_slide(x, y):
        return SLIDE_LEFT if x < LIST_W * SCALE / 2 else SLIDE_RIGHT

    with Browser(WIDTH, HEIGHT) as browser, Server(scratch) as server:
        pages = [
            (server.url + urllib.parse.quote("plain folder/%s.html" % name), 1,
             lambda x, y: PLAIN, "plain"),
            ("file://" + urllib.parse.quote(over[:-len(".dzi")] + ".html"), 2, on_slide, "under"),
        ]
        for url, items, background, label in pages:
            browser.open(url)
            browser.wait_for("typeof viewer == 'object' && viewer.world.getItemCount() == %d"
                             % items)
            home = look(browser, items, HOME, label + "-whole", background, scratch)
            near_ = look(browser, items, zoomed(items), label + "-zoomed", background, scratch)
            check(home and max(home) < TOP_LEVEL,
                  "%s: the whole picture drew from levels %s" % (label, sorted(home)))
            check(TOP_LEVEL in near_,
                  "%s: zoomed in, the full resolution (level %d) was not drawn: %s"
                  % (label, TOP_LEVEL, sorted(near_)))
        elsewhere = [u for u in map(urllib.parse.unquote, browser.requests_all)
                     if not (u.startswith(server.url) or u.startswith("file://" + scratch + "/")
                             or u.startswith("data:"))]
        check(not elsewhere, "fetched from elsewhere: %s" % elsewhere[:5])

    print("%d checks failed" % len(failures) if failures else "the pages show the marks")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
