#!/usr/bin/env bash
# Installs the library from BUILD_DIR into a temporary prefix, then builds and runs the
# consumer program against the installed copy twice: found with find_package(pointkit),
# and compiled with `pkg-config --cflags --libs pointkit`. Last, builds it a third time with
# the source tree added by add_subdirectory, with the test, benchmark and CLI packages hidden.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: check.sh BUILD_DIR}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S "$here/cmake" -B "$prefix/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/consumer-cmake" >/dev/null
"$prefix/consumer-cmake/consumer"

pcdir=$(dirname "$(find "$prefix" -name pointkit.pc | head -n 1)")
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Werror "$here/consumer.c" -o "$prefix/consumer-pc" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs pointkit)
"$prefix/consumer-pc"

cmake -S "$here/subdir" -B "$prefix/consumer-subdir" --no-warn-unused-cli -DPOINTKIT_SOURCE_DIR="$here/../.." \
  -DCMAKE_DISABLE_FIND_PACKAGE_CLI11=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null
cmake --build "$prefix/consumer-subdir" -j "$(nproc)" >/dev/null
"$prefix/consumer-subdir/consumer"
echo "install check: find_package, pkg-config and add_subdirectory consumers built and ran"
