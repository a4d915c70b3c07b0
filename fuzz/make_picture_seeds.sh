#!/usr/bin/env bash
# Makes the seed corpora of jpeg_read_fuzzer and tiff_read_fuzzer again with the project's
# own writer of test pictures (fuzz/picture_seeds.cpp, built in BUILD_DIR, default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" -j 2 --target picture_seeds
mkdir -p fuzz/corpus/jpeg_read_fuzzer fuzz/corpus/tiff_read_fuzzer
rm -f fuzz/corpus/jpeg_read_fuzzer/* fuzz/corpus/tiff_read_fuzzer/*
"$build/fuzz/picture_seeds" fuzz/corpus
ls fuzz/corpus/jpeg_read_fuzzer fuzz/corpus/tiff_read_fuzzer
