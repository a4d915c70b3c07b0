#!/usr/bin/env bash
# Builds pointkit, its tests, benchmarks and Python package (warnings are errors) and runs
# the tests with CTest, the Python tests and the stub check among them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
# Everything on, whatever an earlier configuration of this folder (the main job's) chose.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPOINTKIT_WERROR=ON \
  -DPOINTKIT_TOOLS=ON -DPOINTKIT_EXAMPLES=ON -DPOINTKIT_TESTS=ON -DPOINTKIT_BENCH=ON \
  -DPOINTKIT_PYTHON=ON
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
