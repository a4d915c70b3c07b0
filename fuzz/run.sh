#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, a build folder of their own) and runs each for a bounded time on a temporary copy
# of its seed corpus and past crash inputs. Any crash, leak, timeout or memory blow-up
# fails the run; the input that did it is kept under <build>/fuzz-artifacts/.
#
#   fuzz/run.sh [seconds per target] [target ...]    (default: every target, by its corpus)
#
# Environment: POINTKIT_FUZZ_BUILD (build folder, default build-fuzz), FUZZ_TIMEOUT
# (seconds for one input, default 10), FUZZ_RSS_MB (memory limit, default 2048), FUZZ_JOBS
# (parallel build jobs, default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  # Every target has a seed corpus of its own, under its name.
  for dir in fuzz/corpus/*/; do
    targets+=("$(basename "$dir")")
  done
fi
build=${POINTKIT_FUZZ_BUILD:-build-fuzz}
timeout=${FUZZ_TIMEOUT:-10}
rss=${FUZZ_RSS_MB:-2048}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPOINTKIT_FUZZ=ON -DPOINTKIT_SANITIZE=ON -DPOINTKIT_WERROR=ON \
  -DPOINTKIT_TESTS=OFF -DPOINTKIT_BENCH=OFF -DPOINTKIT_EXAMPLES=OFF -DPOINTKIT_TOOLS=OFF
cmake --build "$build" -j "${FUZZ_JOBS:-2}" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
for target in "${targets[@]}"; do
  echo "== fuzzing $target for ${seconds}s =="
  # The engine adds what it finds to its corpus folder: give it a copy, never the tree's.
  corpus="$work/$target"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  if [ -d fuzz/regressions/"$target" ]; then
    cp fuzz/regressions/"$target"/* "$corpus"/
  fi
  # A target with a dictionary of its own uses it; the others share the format's words.
  dict=fuzz/$target.dict
  [ -f "$dict" ] || dict=fuzz/pointlist.dict
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout="$timeout" \
      -rss_limit_mb="$rss" -dict="$dict" -print_final_stats=1 \
      -artifact_prefix="$artifacts/$target-" "$corpus"; then
    echo "!! $target failed; the input is under $artifacts/" >&2
    status=1
  fi
done
exit $status
