#!/usr/bin/env bash
# Installs what the build, the tests, the benchmarks and the demo need from Debian's packages.
# Sourced by the other scripts; does nothing when everything is already there.
set -euo pipefail

kestro_packages=(
  build-essential cmake ninja-build pkg-config binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  libmbedtls-dev libssl-dev libsqlite3-dev
  clang libclang-rt-14-dev valgrind
  nlohmann-json3-dev chrony uuid-runtime iproute2 python3
  libcli11-dev
  libasio-dev libcpp-httplib-dev curl
  libpq-dev postgresql
)

kestro_install_deps() {
  local missing=()
  for p in "${kestro_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
