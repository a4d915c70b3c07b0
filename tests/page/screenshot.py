"""Makes the README's picture of a pyramid's page: the pyramid of examples/colour.mrk at
scale 8 (1600 x 1200 pixels, as the main job writes it into docs/pyramid/), its page opened
in headless Chromium and zoomed in one and a half times from the whole picture, the small map in the
corner showing where the view is.

    python3 tests/page/screenshot.py build/tools/pointkit docs/pyramid_page.png
"""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Browser, Server, find_chromium  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: screenshot.py POINTKIT OUTPUT.png")
    pointkit, output = sys.argv[1], sys.argv[2]
    if find_chromium() is None:
        sys.exit("screenshot.py: no Chromium (scripts/setup.sh --tests installs it)")
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([pointkit, "tiles", os.path.join(ROOT, "examples", "colour.mrk"),
                        "--scale", "8", "-o", os.path.join(folder, "colour.dzi")], check=True)
        with Browser(720, 480) as browser, Server(folder) as server:
            browser.open(server.url + "colour.html")
            browser.wait_for("typeof viewer == 'object' && viewer.world.getItemCount() == 1")
            browser.evaluate("void viewer.viewport.zoomBy(1.5, new OpenSeadragon.Point(0.5, 0.36),"
                             " true)")
            browser.wait_for("viewer.world.getItemAt(0).getFullyLoaded()")
            png = browser.screenshot()
    with open(output, "wb") as f:
        f.write(png)
    print("wrote", output)


if __name__ == "__main__":
    main()
