#!/usr/bin/env bash
# The main job: builds the library and the `pointkit` program, then renders the colour
# example at scale 2 into docs/colour.png and prints what the list holds.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target pointkit_cli
build/tools/pointkit render examples/colour.mrk --scale 2 -o docs/colour.png
build/tools/pointkit info examples/colour.mrk
echo "wrote docs/colour.png"
