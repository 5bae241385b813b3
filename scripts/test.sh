#!/usr/bin/env bash
# Installs the dependencies, builds the whole tree and runs every test, then does it all again
# with AddressSanitizer and UndefinedBehaviorSanitizer. Warnings are errors here. Exits non-zero
# on any failure.
#   KESTRO_CLANG=1    also a Clang Release build and its suite (CI sets it)
#   KESTRO_WINDOWS=1  also the Windows build under Wine, installing its cross tools (CI sets it)
#   KESTRO_JOBS=N     parallel jobs (default: the number of processors; tests at least 4)
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
kestro_install_deps build test

jobs=${KESTRO_JOBS:-$(nproc)}
# Many tests spend their time waiting on a server, a timeout or a child process: on a machine of
# one or two cores, four at a time finish a suite about a third sooner, and pass as well.
test_jobs=${KESTRO_JOBS:-$(( jobs < 4 ? 4 : jobs ))}
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DKESTRO_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 600
}

echo "== plain build"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo

echo "== sanitizer build (ASan + UBSan)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DKESTRO_SANITIZE=ON -DKESTRO_BUILD_BENCH=OFF

if [ "${KESTRO_CLANG:-0}" = 1 ]; then
  echo "== Clang Release build"
  CC=clang CXX=clang++ run_suite build-clang -DCMAKE_BUILD_TYPE=Release -DKESTRO_BUILD_BENCH=OFF
fi

# The Windows build runs where its cross tools are installed, and always with KESTRO_WINDOWS=1
# (CI), which installs them. With its packages: the MSI's checks (install, upgrade, uninstall
# under Wine) are tests like the others, and take well under a minute.
if [ "${KESTRO_WINDOWS:-0}" = 1 ] || command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  echo "== Windows build under Wine"
  scripts/build-windows.sh --package
fi
echo "all suites passed"
