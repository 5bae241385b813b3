#!/usr/bin/env bash
# Builds the Debian packages kestro, kestro-otpd and libkestro-dev from this tree (a Release
# build for prefix /usr, no tests or benchmarks) and leaves them in out/packages/.
#
#   scripts/package.sh [OUTPUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-out/packages}")
. scripts/deps.sh
kestro_install_deps build
kestro_install_packages dpkg-dev file # dpkg-shlibdeps, and what CPack reads the binaries with
build=build-package

rm -rf "$build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DKESTRO_PACKAGING=ON -DKESTRO_BUILD_TESTS=OFF -DKESTRO_BUILD_BENCH=OFF \
  -DKESTRO_WERROR="${KESTRO_WERROR:-OFF}" >/dev/null
cmake --build "$build" -j "${KESTRO_JOBS:-$(nproc)}"
(cd "$build" && cpack -G DEB >/dev/null)
mkdir -p "$out"
rm -f "$out"/*.deb
cp "$build"/*.deb "$out"/
ls -1 "$out"/*.deb
