#!/usr/bin/env bash
# Cross-builds the token's three DLLs for 64-bit Windows with mingw-w64 and runs the Windows
# tests under Wine: the crypto tests against both crypto DLLs, the automation tests
# (CoCreateInstance, the class factory, the unload rule), regsvr32 and the scripts that drive
# OTPLib by name against a native kestro-otpd and chronyd on loopback.
#
#   scripts/build-windows.sh            build and test
#   scripts/build-windows.sh --package  also make build-win/KestroAgent-win64.zip (the DLLs,
#                                       the .tlb, a sample KestroConfiguration.ini and script)
#                                       and build-win/Kestro-VERSION-x64.msi (the same files
#                                       installed per machine, with the class registration as
#                                       registry rows), and test the MSI under Wine
#
# Everything it makes lives under build-win/: mbed TLS and googletest built for Windows (cached
# between runs), the cross-built tree, the Wine prefixes. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

package=0
for arg in "$@"; do
  case $arg in
    --package) package=1 ;;
    *) echo "usage: $0 [--package]" >&2; exit 2 ;;
  esac
done

started=$(date +%s)
win=$root/build-win
mkdir -p "$win"
# One run at a time per tree: the prefixes, the staged files and the servers' ports are shared.
exec 9>"$win/.lock"
if ! flock -n 9; then
  echo "another build-windows.sh is running in this tree; waiting for it"
  flock 9
fi
triple=x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64.cmake
jobs=${KESTRO_JOBS:-$(nproc)}
export WINEDEBUG=-all
wine=/usr/lib/wine/wine64

# --- the cross tools and Wine, and what the native kestro-otpd needs -----------------------
. scripts/deps.sh
kestro_install_deps
# chrony only where it replaces no other time daemon (see kestro_time_server_packages).
# shellcheck disable=SC2207
win_packages=(g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 libwine-dev
              libmbedtls-dev googletest cmake ninja-build zip unzip python3
              nlohmann-json3-dev libssl-dev libsqlite3-dev wixl msitools
              $(kestro_time_server_packages))
missing=()
for p in "${win_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- mbed TLS: Debian's own source of the release the native build links, built static -------
mbed_version=$(dpkg-query -W -f='${Version}' libmbedtls-dev)
mbed_upstream=${mbed_version%-*}
mbed_prefix=$win/deps/mbedtls-$mbed_version
if [ ! -f "$mbed_prefix/.built" ]; then
  echo "== mbed TLS $mbed_version for Windows"
  fetch=$(mktemp -d)
  trap 'rm -rf "$fetch"' EXIT
  # A deb-src list of our own, so the machine's apt configuration stays as it is. The sources
  # are checked as apt checks every package: Debian's signed indexes, then the checksums.
  mkdir -p "$fetch/lists/partial" "$fetch/src"
  suites=$(sed -n 's/^Suites:[[:space:]]*//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null |
           head -1)
  : "${suites:=bookworm bookworm-updates}"
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  for suite in $suites; do
    echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $suite main"
  done >"$fetch/sources.list"
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian-security ${suites%% *}-security main" \
    >>"$fetch/sources.list"
  apt_src=(-o "Dir::Etc::sourcelist=$fetch/sources.list" -o "Dir::Etc::sourceparts=-"
           -o "Dir::State::Lists=$fetch/lists" -o "APT::Sandbox::User=root")
  apt-get -qq "${apt_src[@]}" update
  (cd "$fetch/src" && apt-get -qq "${apt_src[@]}" source --download-only "mbedtls=$mbed_version")
  mkdir -p "$fetch/tree"
  tar -xzf "$fetch/src/mbedtls_${mbed_upstream}.orig.tar.gz" -C "$fetch/tree" --strip-components=1
  rm -rf "$win/deps/mbedtls-build"
  cmake -S "$fetch/tree" -B "$win/deps/mbedtls-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$mbed_prefix" -DENABLE_TESTING=OFF -DENABLE_PROGRAMS=OFF \
    -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DMBEDTLS_FATAL_WARNINGS=OFF \
    >/dev/null
  cmake --build "$win/deps/mbedtls-build" -j "$jobs" >/dev/null
  cmake --install "$win/deps/mbedtls-build" >/dev/null
  touch "$mbed_prefix/.built"
  rm -rf "$fetch" "$win/deps/mbedtls-build"
  trap - EXIT
fi

# --- googletest: Debian has no mingw build of it, so build its sources with our toolchain ----
gtest_prefix=$win/deps/googletest
if [ ! -f "$gtest_prefix/.built" ]; then
  echo "== googletest for Windows"
  rm -rf "$win/deps/googletest-build"
  cmake -S /usr/src/googletest -B "$win/deps/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$gtest_prefix" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF \
    >/dev/null
  cmake --build "$win/deps/googletest-build" -j "$jobs" >/dev/null
  cmake --install "$win/deps/googletest-build" >/dev/null
  touch "$gtest_prefix/.built"
  rm -rf "$win/deps/googletest-build"
fi

# --- Wine: one prefix for the build's test discovery and the C++ tests ---------------------
# A persistent wineserver with Wine's own services already running: each test program then
# starts in a fraction of a second, and no service holds on to a test's output pipe.
export WINEPREFIX=$win/wine/tests
wineserver=/usr/lib/wine/wineserver
stop_wine() { WINEPREFIX=$win/wine/tests "$wineserver" -k 2>/dev/null || true; }
trap stop_wine EXIT
mkdir -p "$WINEPREFIX"
"$wineserver" -p 9>&-
if [ -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot </dev/null >/dev/null 2>&1
else
  "$wine" wineboot -i </dev/null >/dev/null 2>&1
fi

# --- the tree -------------------------------------------------------------------------------
echo "== cross-building the DLLs and the Windows tests"
tree=$win/tree
cmake -S tests/windows -B "$tree" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRO_WIN_DEPS="$mbed_prefix;$gtest_prefix" \
  -DKESTRO_REPO="$root" >/dev/null
cmake --build "$tree" -j "$jobs"

echo "== Windows tests under Wine"
# One at a time: the tests run under a Western and a Korean locale in the one prefix, and a Wine
# process started under another locale than the last rewrites the prefix's regional settings,
# which a test of the other locale running beside it then formats its dates with. They take
# about half a minute in all.
ctest --test-dir "$tree" --output-on-failure -j 1 --timeout 300

# What ships: the three DLLs without their debug information, the type library, the samples.
# The script tests run against exactly these files.
echo "== staging the Windows files"
dist=$win/dist/KestroAgent-win64
rm -rf "$win/dist"
mkdir -p "$dist"
for dll in KestroAgent.dll KestroCryptDH.dll KestroCrypt.dll; do
  "$triple-strip" --strip-debug -o "$dist/$dll" "$tree/bin/$dll"
done
cp "$tree/hosting/KestroAgent.tlb" hosting/win32/package/KestroConfiguration.ini \
   hosting/win32/package/KestroSample.vbs hosting/win32/package/README.txt "$dist/"

echo "== automation under Wine: regsvr32 and the scripts"
tests/windows/run-script-tests.sh "$dist"

if [ "$package" -eq 1 ]; then
  echo "== package"
  zip_file=$win/KestroAgent-win64.zip
  rm -f "$zip_file"
  (cd "$win/dist" && zip -q -r "$zip_file" KestroAgent-win64)
  echo "package: $zip_file"
  unzip -l "$zip_file"

  # The MSI: wixl builds it from Kestro.wxs, finish-msi.sh adds what wixl cannot write, among it
  # the class registration rows that KestroAgent.dll's own DllRegisterServer gives, taken in a
  # prefix of their own (a copy of the clean one the script tests made).
  echo "== MSI"
  version=$(sed -n 's/^project(Kestro VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  msi_work=$win/msi
  rm -rf "$msi_work"
  mkdir -p "$msi_work"
  harvest=$win/wine/harvest
  rm -rf "$harvest"
  cp -a "$win/wine/template" "$harvest"
  # Its words go to a file: a service Wine starts would hold a pipe open (see wine-run.sh).
  status=0
  WINEPREFIX=$harvest "$wine" "$tree/bin/kestro-registration-rows.exe" "Z:$dist/KestroAgent.dll" \
    "Z:$msi_work/class-rows.idt" KestroAgentDll INSTALLDIR KestroAgentDll \
    </dev/null >"$msi_work/rows.out" 2>&1 || status=$?
  WINEPREFIX=$harvest "$wineserver" -k 2>/dev/null || true
  if [ "$status" -ne 0 ]; then
    tr -d '\r' <"$msi_work/rows.out"
    echo "kestro-registration-rows failed ($status)"
    exit 1
  fi
  rm -rf "$harvest"
  make_msi() { # VERSION OUT FILES
    # wixl takes file sources relative to where it runs, never absolute.
    (cd "$3" && wixl -a x64 -D "Version=$1" -D SourceDir=. -o "$2" \
       "$root/hosting/win32/package/Kestro.wxs")
    hosting/win32/package/finish-msi.sh "$2" "$msi_work/class-rows.idt" "$3/KestroAgent.dll"
  }
  msi_file=$win/Kestro-$version-x64.msi
  rm -f "$win"/Kestro-*-x64.msi
  make_msi "$version" "$msi_file" "$dist"
  echo "package: $msi_file"
  # An older version of the same files, for the upgrade and downgrade checks only. Its README
  # has a line more, so the upgrade shows that it replaces what changed.
  IFS=. read -r major minor _ <<<"$version"
  if [ "$minor" -gt 0 ]; then older=$major.$((minor - 1)).0.0; else older=$((major - 1)).0.0.0; fi
  older_dist=$msi_work/older
  cp -a "$dist" "$older_dist"
  printf 'An older build.\r\n' >>"$older_dist/README.txt"
  make_msi "$older" "$msi_work/Kestro-$older-x64.msi" "$older_dist"
  echo "== the MSI under Wine"
  tests/windows/run-msi-tests.sh "$msi_file" "$msi_work/Kestro-$older-x64.msi" \
    "$tree/bin/kestro-progid-client.exe" "$dist"
fi
echo "Windows build passed in $(( $(date +%s) - started )) s"
