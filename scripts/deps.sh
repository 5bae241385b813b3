#!/usr/bin/env bash
# The Debian packages Kestro needs, in sets, and kestro_install_deps to install a set.
# Sourced by the other scripts; installs nothing that is already there.
#
#   kestro_install_deps            build and tests (scripts/test.sh)
#   kestro_install_deps build      only what building and the demo need (scripts/demo.sh)
#   kestro_install_deps package    what building and checking the Debian packages needs
set -euo pipefail

# Building the tree, its man pages, and running the demo.
kestro_build_packages=(
  build-essential cmake ninja-build pkg-config binutils
  libmbedtls-dev libssl-dev libsqlite3-dev
  nlohmann-json3-dev libcli11-dev help2man
  libboost-dev libpq-dev
  libpam0g-dev libcurl4-openssl-dev
)

# Only the tests, the fuzz targets and the benchmarks (cpp-httplib: their HTTP client; chromium,
# its driver and Selenium: the console's browser test; libjs-chart.js: the chart it serves).
kestro_test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  clang libclang-rt-14-dev valgrind
  uuid-runtime iproute2 python3
  dbus gnome-keyring libsecret-1-0 libsecret-tools
  oathtool
  curl postgresql
  freeradius-utils freeradius libpam-radius-auth pamtester
  openssh-server openssh-client sshpass sudo
  chromium chromium-driver python3-selenium libjs-chart.js
)

# Building the packages from a clone and checking them installed (scripts/package-check.sh;
# pamtester: libpam loading the installed module).
kestro_package_packages=(
  git dpkg-dev file lintian man-db bash-completion systemd adduser
  pamtester
)

# Installing chrony replaces the machine's time daemon (the packages conflict), so it is only
# installed where none other is, or on CI (KESTRO_CI=1); elsewhere the tests that need a time
# server on loopback skip, saying why.
kestro_other_time_daemons=(systemd-timesyncd ntp ntpsec openntpd)

kestro_is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

# chrony, when it may be installed here; prints why not otherwise.
kestro_time_server_packages() {
  if [ "${KESTRO_CI:-0}" = 1 ]; then
    echo chrony
    return
  fi
  local daemon
  for daemon in "${kestro_other_time_daemons[@]}"; do
    if kestro_is_installed "$daemon"; then
      echo "not installing chrony: it would replace $daemon, the time daemon of this machine;" \
        "the tests that need a time server on loopback skip" >&2
      return
    fi
  done
  echo chrony
}

kestro_install_packages() {
  local missing=() p
  for p in "$@"; do
    kestro_is_installed "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

kestro_install_deps() {
  local sets=("$@")
  [ ${#sets[@]} -eq 0 ] && sets=(build test)
  local wanted=() set
  for set in "${sets[@]}"; do
    case $set in
      build) wanted+=("${kestro_build_packages[@]}") ;;
      test) wanted+=("${kestro_test_packages[@]}")
            # shellcheck disable=SC2207
            wanted+=($(kestro_time_server_packages)) ;;
      package) wanted+=("${kestro_build_packages[@]}" "${kestro_package_packages[@]}") ;;
      *) echo "kestro_install_deps: unknown set '$set'" >&2; return 2 ;;
    esac
  done
  kestro_install_packages "${wanted[@]}"
}
