#!/usr/bin/env bash
# Installs what building and testing pointkit needs, from Debian's packages, when it is
# missing, and makes a decimal-comma locale for the locale tests. Safe to run again: it
# does nothing when everything is there.
set -euo pipefail

packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev libpng-dev libjpeg62-turbo-dev libtiff-dev
          libcli11-dev
          # benchmark peers, built against only where installed
          libopencv-imgproc-dev libboost-dev
          # number reading and printing
          libfast-float-dev libfmt-dev
          # a second PNG/PNM writer for the image tests, and locales for the locale tests
          netpbm python3-pil locales
          # the Python package: Debian's own python3 and what its binding and tests use
          python3 python3-dev pybind11-dev python3-numpy python3-pytest python3-dask
          python3-distributed python3-setuptools python3-pip
          # profiling
          linux-perf)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

# A locale that writes numbers with a decimal comma.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  echo "setup: generating the de_DE.UTF-8 locale"
  $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8 || echo "setup: could not make de_DE.UTF-8; locale tests will skip"
fi
