#!/usr/bin/env bash
# Runs the token's main job end to end on this machine: builds and installs Kestro into a local
# prefix, registers the agent, starts the reference OTP server on loopback with a freshly
# enrolled user, registers the token with it, seals the seed under a PIN, prints a passcode and
# has the server verify it.
#
#   scripts/demo.sh                         install the dependencies, build, install, run
#   scripts/demo.sh --prefix DIR --no-build run against an installed tree (what the tests do)
#
# Everything the run makes lives in a temporary directory (the server's database and the
# token's per-user store: KESTRO_HOME points there, so your own token is never touched); the
# configuration written beside kestro is taken away again. Nothing is left running.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

prefix=$root/out/demo
build=1
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) prefix=$(realpath -m "$2"); shift 2 ;;
    --no-build) build=0; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--prefix DIR] [--no-build]" >&2; exit 2 ;;
  esac
done

step() { printf '\n== %s\n' "$*"; }

if [ "$build" -eq 1 ]; then
  step "dependencies"
  . scripts/deps.sh
  kestro_install_deps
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
ini=$prefix/bin/KestroConfiguration.ini
saved_ini=""
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ -n "$saved_ini" ]; then mv -f "$saved_ini" "$ini"; else rm -f "$ini"; fi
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
"$kestro" doctor --no-network

step "stop the server"
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""
echo "demo passed"
