#!/usr/bin/env bash
# The main job: builds the library and the `pointkit` program, then renders the colour
# example at scale 2 into docs/colour.png and prints what the list holds; makes the
# photo-like JPEG of examples/overlay_picture.c and draws examples/overlay.mrk onto it,
# into docs/overlay.png, and the same marks exact, smooth and half opaque side by side into
# docs/overlay_modes.png; writes the Deep Zoom pyramid of the colour example at scale 8 with
# its page into docs/pyramid/ (colour.dzi, colour_files/, colour.html and the viewer).
# It installs only what those need (scripts/setup.sh); the tests, benchmarks and the Python
# package are the test command's (scripts/test.sh), which may run before or after it in the
# same build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPOINTKIT_TOOLS=ON -DPOINTKIT_EXAMPLES=ON -DPOINTKIT_TESTS=OFF -DPOINTKIT_BENCH=OFF
cmake --build build -j "$(nproc)" --target pointkit_cli overlay_picture overlay_modes
build/tools/pointkit render examples/colour.mrk --scale 2 -o docs/colour.png
build/tools/pointkit info examples/colour.mrk
build/examples/overlay_picture build/overlay_picture.jpg
build/tools/pointkit info build/overlay_picture.jpg
build/tools/pointkit render examples/overlay.mrk --over build/overlay_picture.jpg -o docs/overlay.png
build/examples/overlay_modes build/overlay_picture.jpg examples/overlay.mrk docs/overlay_modes.png
rm -rf docs/pyramid
build/tools/pointkit tiles examples/colour.mrk --scale 8 -o docs/pyramid/colour.dzi
echo "wrote docs/colour.png, docs/overlay.png, docs/overlay_modes.png and docs/pyramid/colour.html"
