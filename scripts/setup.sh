#!/usr/bin/env bash
# Installs from Debian's packages what is missing, and says what it installs.
#   scripts/setup.sh          what building the library and the `pointkit` program needs
#                             (the main job, scripts/run.sh), and the web viewer that
#                             `pointkit tiles` copies beside a pyramid's page: npm's
#                             `openseadragon`, the version package-lock.json pins, into
#                             node_modules (npm ci; Debian's npm when there is no npm)
#   scripts/setup.sh --tests  that, and what the tests, benchmarks, fuzzing, the Python
#                             package and its wheel need, with a decimal-comma locale for
#                             the locale tests (the test command, scripts/test.sh)
# Safe to run again: it installs nothing when everything is there.
set -euo pipefail

# The library, the program and the examples the main job renders with.
main_packages=(cmake ninja-build g++ libpng-dev libjpeg62-turbo-dev libtiff-dev libcli11-dev
               # number reading: the library's build only, faster than without
               libfast-float-dev)
# npm fetches the pages' viewer; a machine that has its own (a newer Node.js) keeps it.
command -v npm >/dev/null || main_packages+=(npm)

test_packages=(clang libclang-rt-14-dev pkg-config
               libgtest-dev libgmock-dev libbenchmark-dev
               # benchmark peers, built against only where installed (python3-opencv: the
               # Python overlay benchmark's)
               libopencv-imgproc-dev libboost-dev python3-opencv
               # number printing (no build uses it today)
               libfmt-dev
               # a second PNG/PNM writer for the image tests, and locales for the locale tests
               netpbm python3-pil locales
               # the Python package: Debian's own python3 and what its binding and tests use
               python3 python3-dev pybind11-dev python3-numpy python3-pytest python3-dask
               python3-distributed
               # its wheel, installed into a virtual environment, and its stubs checked
               python3-setuptools python3-pip python3-wheel python3-venv python3-mypy
               # profiling
               linux-perf
               # pyramids' pages looked at in a browser (tests/page)
               chromium)

packages=("${main_packages[@]}")
what="the main job"
case "${1:-}" in
  "") ;;
  --tests) packages+=("${test_packages[@]}"); what="the test command" ;;
  *) echo "usage: scripts/setup.sh [--tests]" >&2; exit 2 ;;
esac

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing for $what: ${missing[*]}"
  $sudo apt-get update -qq
  # The main job takes no recommended packages: g++'s alone bring image codecs and fonts.
  recommends=()
  [ "$what" = "the main job" ] && recommends=(--no-install-recommends)
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${recommends[@]}" "${missing[@]}"
else
  echo "setup: everything $what needs is installed"
fi

# A locale that writes numbers with a decimal comma.
if [ "${1:-}" = --tests ] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  echo "setup: generating the de_DE.UTF-8 locale"
  $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "setup: could not make de_DE.UTF-8; locale tests will skip"
fi

# The pages' viewer, as package-lock.json pins it, unless node_modules holds that version.
cd "$(dirname "$0")/.."
viewer_wanted=$(node -p "require('./package-lock.json').packages['node_modules/openseadragon'].version")
viewer_have=$(node -p "require('./node_modules/openseadragon/package.json').version" 2>/dev/null || true)
if [ "$viewer_have" != "$viewer_wanted" ]; then
  echo "setup: installing OpenSeadragon $viewer_wanted from npm into node_modules (npm ci)"
  npm ci --omit=dev --no-audit --no-fund --loglevel=error
else
  echo "setup: OpenSeadragon $viewer_wanted is in node_modules"
fi
