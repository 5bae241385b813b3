#!/usr/bin/env bash
# Runs the token's main job end to end on this machine: builds and installs Kestro into a local
# prefix, registers the agent, starts the reference OTP server on loopback with a freshly
# enrolled user, registers the token with it, seals the seed under a PIN, prints a passcode and
# has the server verify it.
#
#   scripts/demo.sh                         install what the build needs, build, install, run
#   scripts/demo.sh --prefix DIR --no-build run against an installed tree (--prefix /usr: the
#                                           installed packages)
#   scripts/demo.sh --user-config           point the token at the server from your own
#                                           ~/.config/kestro/KestroConfiguration.ini (put back
#                                           as it was afterwards) instead of a temporary one
#
# Everything the run makes lives in a temporary directory (the server's database, the token's
# per-user store and, without --user-config, its configuration: KESTRO_HOME and
# XDG_CONFIG_HOME point there, so your own token is never touched). Nothing is left running.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

prefix=$root/out/demo
build=1
user_config=0
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) prefix=$(realpath -m "$2"); shift 2 ;;
    --no-build) build=0; shift ;;
    --user-config) user_config=1; shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--prefix DIR] [--no-build] [--user-config]" >&2; exit 2 ;;
  esac
done

step() { printf '\n== %s\n' "$*"; }

if [ "$build" -eq 1 ]; then
  step "dependencies"
  . scripts/deps.sh
  kestro_install_deps build
  step "build and install into $prefix"
  cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKESTRO_BUILD_TESTS=OFF -DKESTRO_BUILD_BENCH=OFF >/dev/null
  cmake --build build-demo -j "$(nproc)"
  cmake --install build-demo --prefix "$prefix" >/dev/null
fi

kestro=$prefix/bin/kestro
otpd=$prefix/bin/kestro-otpd
for tool in "$kestro" "$otpd"; do
  [ -x "$tool" ] || { echo "demo: $tool is missing; build first (run without --no-build)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestro-demo.XXXXXX")
# The configuration the token reads first after $KESTRO_CONFIG (which is left out here).
unset KESTRO_CONFIG
if [ "$user_config" -eq 0 ]; then
  export XDG_CONFIG_HOME=$work/config
fi
ini=${XDG_CONFIG_HOME:-$HOME/.config}/kestro/KestroConfiguration.ini
saved_ini=""
ini_written=0
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ "$ini_written" -eq 1 ]; then
    if [ -n "$saved_ini" ]; then mv -f "$saved_ini" "$ini"; else rm -f "$ini"; fi
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export KESTRO_HOME=$work/home
db=$work/users.db

# Random secrets for this run only; none of them is ever printed.
random_hex() { head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' | tr 'a-f' 'A-F' | cut -c1-"$1"; }
user=demo-$(random_hex 6)
auth_code=$(random_hex 10)
key=$(random_hex 20)
pin=$(od -An -tu4 -N4 /dev/urandom | tr -d ' ' | cut -c1-6)
while [ ${#pin} -lt 6 ]; do pin=0$pin; done

step "register the agent (class registry in $KESTRO_HOME)"
"$kestro" regsvr

step "start kestro-otpd on 127.0.0.1 with the new user $user"
printf '%s\n' "$auth_code" | "$otpd" enroll --db "$db" "$user" - --label "Kestro Demo" --step 30 --digits 6
"$otpd" serve --db "$db" --listen 127.0.0.1 --port 0 >"$work/serve.out" 2>"$work/serve.log" &
server_pid=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/serve.out")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  echo "demo: kestro-otpd did not start:" >&2
  cat "$work/serve.log" >&2
  exit 1
fi
echo "listening on 127.0.0.1:$port"

step "configure the token: $ini"
if [ -e "$ini" ]; then saved_ini=$work/KestroConfiguration.ini.saved; cp -p "$ini" "$saved_ini"; fi
mkdir -p "$(dirname "$ini")"
ini_written=1
printf '[OTPServer]\nIP=127.0.0.1\nPort=%s\n' "$port" >"$ini"
cat "$ini"

step "register the token (kestro register)"
printf '%s\n' "$auth_code" | "$kestro" register --id "$user" --auth-code -

step "seal it under a PIN (kestro set-pin --stdin)"
printf '%s\n%s\n' "$key" "$pin" | "$kestro" set-pin --stdin

step "token information (kestro info)"
"$kestro" info

step "passcode (kestro passcode --stdin)"
passcode=$(printf '%s\n%s\n' "$key" "$pin" | "$kestro" passcode --stdin)
echo "$passcode"

step "the server checks it (kestro-otpd verify)"
if "$otpd" verify --db "$db" "$user" "$passcode"; then
  echo "accepted: the server agrees with the token"
else
  echo "demo: the server refused the passcode $passcode" >&2
  exit 1
fi

step "kestro doctor"
"$kestro" doctor --no-network | tee "$work/doctor.out"
grep -qF "RegisterOTP reads $ini (from " "$work/doctor.out" ||
  { echo "demo: kestro doctor does not name $ini as the file RegisterOTP reads" >&2; exit 1; }

step "stop the server"
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""
echo "demo passed"
