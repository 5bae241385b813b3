#!/usr/bin/env bash
# The packages as a user meets them: builds kestro, kestro-otpd, libkestro-dev and
# libpam-kestro from a clean clone of this tree's HEAD, checks them with lintian, installs them
# with apt-get, and then, with nothing but the installed files:
#   - man kestro, man kestro-otpd, man pam_kestro and the bash completion of the programs;
#   - libpam loading pam_kestro.so by its bare name from the installed package;
#   - systemd-analyze verify of kestro-otpd.service;
#   - the demo's flow (scripts/demo.sh --prefix /usr) as a new unprivileged user whose token
#     reads its server from ~/.config/kestro/;
#   - tests/consumer built against libkestro-dev with find_package(Kestro) and pkg-config,
#     computing known passcodes;
#   - a Release build of the clone (-Werror) passing the whole suite beside the installed
#     packages.
# It installs packages and creates users, so it runs only as root, and only where that is
# acceptable: on CI, or when asked (KESTRO_PACKAGE_CHECK=1). The packages, the users and the
# clone are removed at the end unless --keep is given (the packages are never removed when
# they were installed before the check).
#
#   KESTRO_PACKAGE_CHECK=1 scripts/package-check.sh [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

keep=0
[ "${1:-}" = --keep ] && keep=1
if [ "$(id -u)" -ne 0 ]; then
  echo "package-check: needs root (it installs packages and creates a user)" >&2
  exit 2
fi
if [ "${KESTRO_CI:-0}" != 1 ] && [ "${KESTRO_PACKAGE_CHECK:-0}" != 1 ]; then
  echo "package-check: installs packages on this machine; run it on CI or with" \
    "KESTRO_PACKAGE_CHECK=1" >&2
  exit 2
fi

. scripts/deps.sh
kestro_install_deps package

jobs=${KESTRO_JOBS:-$(nproc)}
# As scripts/test.sh: at least four tests at a time, since most of them wait more than they work.
test_jobs=${KESTRO_JOBS:-$(( jobs < 4 ? 4 : jobs ))}
packages=(kestro kestro-otpd libkestro-dev libpam-kestro)
step() { printf '\n== package check: %s\n' "$*"; }
failures=0
check() { # check DESCRIPTION COMMAND...: runs COMMAND, counts a failure
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

work=$(mktemp -d /tmp/kestro-package-check.XXXXXX)
chmod 755 "$work"
preinstalled=()
for p in "${packages[@]}"; do kestro_is_installed "$p" && preinstalled+=("$p"); done
service_user_existed=0
getent passwd kestro-otpd >/dev/null && service_user_existed=1
test_user=""
pam_service=/etc/pam.d/kestro-package-check-$$
cleanup() {
  set +e
  if [ -n "$test_user" ]; then
    userdel -r "$test_user" 2>/dev/null
  fi
  if [ "$keep" -eq 0 ] && [ ${#preinstalled[@]} -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1
    [ "$service_user_existed" -eq 0 ] && userdel kestro-otpd 2>/dev/null
  fi
  rm -f "$pam_service"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ ${#preinstalled[@]} -gt 0 ]; then
  echo "package-check: ${preinstalled[*]} already installed; they are replaced and kept"
fi

step "a clean clone of HEAD"
git clone --quiet --no-hardlinks "$root" "$work/clone"
# The tests read the public vectors from ../shared beside the tree.
ln -s "$(realpath "$root/../shared")" "$work/shared"
clone=$work/clone

step "build the packages"
(cd "$clone" && KESTRO_JOBS=$jobs KESTRO_WERROR=ON scripts/package.sh "$work/debs")

step "lintian"
check "lintian reports no errors" lintian --fail-on error --suppress-tags \
  maintscript-calls-ldconfig "$work"/debs/*.deb

step "install with apt-get"
(cd "$work/debs" && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./*.deb >/dev/null)
for p in "${packages[@]}"; do
  check "$p is installed" kestro_is_installed "$p"
done
check "/usr/bin/kestro and /usr/bin/kestro-otpd come from the packages" \
  sh -c 'dpkg -S /usr/bin/kestro >/dev/null && dpkg -S /usr/bin/kestro-otpd >/dev/null'
check "the installed programs carry no RUNPATH and the agent only \$ORIGIN/.." sh -c '
  ! readelf -d /usr/bin/kestro /usr/bin/kestro-otpd | grep -q "R.*PATH" &&
  readelf -d /usr/lib/*/kestro/libKestroAgent.so | grep -q "RUNPATH.*\[\$ORIGIN/\.\./\?\]"'
check "libKestroCryptDH.so.1 is the SONAME" sh -c \
  'readelf -d /usr/lib/*/libKestroCryptDH.so.1 | grep -q "SONAME.*\[libKestroCryptDH.so.1\]"'
check "shlibs names the crypto libraries and not the agent (a plugin)" sh -c \
  'grep -q "^libKestroCryptDH 1 kestro" /var/lib/dpkg/info/kestro.shlibs &&
   ! grep -q Agent /var/lib/dpkg/info/kestro.shlibs'
check "kestro and kestro-otpd recommend bash-completion" sh -c \
  'for p in kestro kestro-otpd; do
     dpkg-query -W -f="\${Recommends}\n" $p | grep -qw bash-completion || exit 1; done'
check "the example configuration asks for the 2048-bit prime its comment recommends" \
  grep -qx MinPrimeBits=2048 /usr/share/doc/kestro/examples/KestroConfiguration.ini
check "pkg-config --cflags kestro-crypt is -I/usr/include or nothing" sh -c \
  'cflags=$(pkg-config --cflags kestro-crypt | tr -d " "); [ -z "$cflags" ] || [ "$cflags" = -I/usr/include ]'
check "pam_kestro.so is in the multiarch security folder and exports only pam_sm_*" sh -c '
  module=$(echo /usr/lib/*/security/pam_kestro.so)
  dpkg -S "$module" | grep -q "^libpam-kestro:" &&
  [ "$(nm -D --defined-only "$module" | awk "{print \$3}" | sort | tr "\n" " ")" = \
    "pam_sm_authenticate pam_sm_setcred " ]'
# By its bare name, as a site's PAM file names it; with no options it refuses to run (the
# answer of a module that loaded, not "Module is unknown").
printf 'auth required pam_kestro.so\naccount required pam_permit.so\n' >"$pam_service"
check "libpam loads pam_kestro.so by name" sh -c \
  "pamtester $(basename "$pam_service") root authenticate </dev/null 2>&1 | grep -q 'Error in service module'"
rm -f "$pam_service"

step "man pages and completion"
check "man kestro" sh -c 'MANPAGER=cat MANWIDTH=80 man kestro 2>/dev/null | grep -q "kestro register"'
check "man 8 kestro-otpd" sh -c \
  'MANPAGER=cat MANWIDTH=80 man 8 kestro-otpd 2>/dev/null | grep -q "kestro-otpd enroll"'
check "man 8 pam_kestro" sh -c \
  'MANPAGER=cat MANWIDTH=80 man 8 pam_kestro 2>/dev/null | grep -q "unenrolled=deny"'
# What bash completion offers for the last of the words given, as an interactive shell would.
cat >"$work/complete.sh" <<'SH'
. /usr/share/bash-completion/bash_completion
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
_completion_loader "$1"
function=$(complete -p "$1" | sed 's/.*-F \([^ ]*\) .*/\1/')
"$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
SH
offers() { # offers EXPECTED WORD...
  local expected=$1; shift
  (cd / && bash "$work/complete.sh" "$@") | grep -qx -- "$expected"
}
check "kestro re<TAB> offers register" offers register kestro re
check "kestro re<TAB> offers regsvr" offers regsvr kestro re
check "kestro register --<TAB> offers --auth-code" offers --auth-code kestro register --
check "kestro help d<TAB> offers doctor" offers doctor kestro help d
check "kestro-otpd <TAB> offers enroll" offers enroll kestro-otpd ""
check "kestro-otpd serve --<TAB> offers --listen" offers --listen kestro-otpd serve --

step "systemd-analyze verify kestro-otpd.service"
check "systemd-analyze accepts the unit" systemd-analyze verify kestro-otpd.service
# The server tells systemd it is ready and pings its watchdog; a unit of another type would
# take it as started at once and never hear the pings.
check "the unit waits for READY=1 and has a watchdog" sh -c \
  'grep -qx "Type=notify" /lib/systemd/system/kestro-otpd.service &&
   grep -q "^WatchdogSec=" /lib/systemd/system/kestro-otpd.service'
# ~@resources holds setrlimit: the unit sets the descriptor limit so the server never needs it.
check "the unit sets LimitNOFILE and its filter denies setrlimit" sh -c \
  'grep -q "^LimitNOFILE=" /lib/systemd/system/kestro-otpd.service &&
   systemd-analyze syscall-filter @resources | grep -qx " *setrlimit"'
check "the service account exists" sh -c "getent passwd kestro-otpd >/dev/null"
check "its state directory is its own and private" sh -c \
  '[ "$(stat -c %U:%a /var/lib/kestro-otpd)" = kestro-otpd:700 ]'

step "the demo's flow with the installed binaries, as a new user"
test_user=kestro-check-$$
useradd --create-home --shell /bin/bash "$test_user"
cp "$clone/scripts/demo.sh" "$work/demo.sh"
chmod 755 "$work/demo.sh"
check "demo against /usr/bin/kestro and /usr/bin/kestro-otpd with ~/.config/kestro" \
  runuser -u "$test_user" -- env -i HOME="/home/$test_user" PATH=/usr/bin:/bin \
  TMPDIR=/tmp bash "$work/demo.sh" --prefix /usr --no-build --user-config
check "the user's configuration is put back as it was (none)" \
  test ! -e "/home/$test_user/.config/kestro/KestroConfiguration.ini"

step "a consumer of libkestro-dev"
check "tests/consumer builds with find_package(Kestro) and pkg-config and computes the vectors" \
  sh -c "cmake -S '$clone/tests/consumer' -B '$work/consumer' -G Ninja >/dev/null &&
         cmake --build '$work/consumer' >/dev/null &&
         ctest --test-dir '$work/consumer' --output-on-failure >/dev/null"
check "plain cc with pkg-config --cflags --libs kestro-crypt" sh -c \
  "cc '$clone/tests/consumer/passcode_vector.c' \$(pkg-config --cflags --libs kestro-crypt) \
     -o '$work/plain' && '$work/plain'"

step "a Release build of the clean clone passes the suite (the packages installed beside it)"
# The build is quiet unless it fails; then its last lines say why.
check "Release build and suite" sh -c "cd '$clone' &&
  { { cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRO_WERROR=ON \
        -DKESTRO_BUILD_BENCH=OFF &&
      cmake --build build-release -j $jobs; } >'$work/release-build.log' 2>&1 ||
    { tail -n 60 '$work/release-build.log'; false; }; } &&
  ctest --test-dir build-release -j $test_jobs --timeout 600 --output-on-failure"

if [ "$failures" -ne 0 ]; then
  echo "package check: $failures failed"
  exit 1
fi
echo "package check passed"
