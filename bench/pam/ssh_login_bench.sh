#!/usr/bin/env bash
# What pam_kestro adds to an SSH login: the median of many loopback logins through a real sshd
# whose PAM stack asks kestro-otpd over TLS, beside the same login through pam_permit alone.
# The kestro logins are of a user the server does not know, with unenrolled=ignore and
# pam_permit after it, so that each one makes the module's whole round trip (TLS handshake,
# request, the server's lookup and answer) without using up a passcode. Prints the figures; a
# bench, not a test. Needs root (PAM files in /etc/pam.d, removed at the end), openssh-server
# and sshpass.
#
#   bench/pam/ssh_login_bench.sh [BUILD_DIR] [LOGINS]
set -euo pipefail
build=$(realpath "${1:-build}")
logins=${2:-30}
otpd=$build/bin/kestro-otpd
module=$build/pam/pam_kestro.so
[ "$(id -u)" -eq 0 ] || { echo "ssh_login_bench: needs root (it writes /etc/pam.d)" >&2; exit 2; }
for f in "$otpd" "$module" /usr/sbin/sshd /usr/bin/sshpass; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "ssh_login_bench: $f is missing" >&2; exit 2; }
done

work=$(mktemp -d /tmp/kestro-ssh-bench.XXXXXX)
services=()
pids=()
made_run_sshd=0
cleanup() {
  set +e
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  for s in "${services[@]}"; do rm -f "/etc/pam.d/$s"; done
  [ "$made_run_sshd" -eq 1 ] && rmdir /run/sshd
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The server: TLS on a certificate made here, an API token only root reads.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=otpd \
  -addext subjectAltName=IP:127.0.0.1 -days 1 -keyout "$work/otpd.key" -out "$work/otpd.crt" \
  2>/dev/null
(umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/api.token")
"$otpd" enroll --db "$work/users.db" somebody CODE123456 >/dev/null 2>&1
"$otpd" serve --db "$work/users.db" --port 0 --http-port 0 --api-token-file "$work/api.token" \
  --tls-cert "$work/otpd.crt" --tls-key "$work/otpd.key" >"$work/otpd.out" 2>"$work/otpd.log" &
pids+=($!)
for _ in $(seq 100); do
  grep -q "http listening on" "$work/otpd.out" 2>/dev/null && break
  sleep 0.05
done
http_port=$(sed -n 's/.*http listening on [^ ]*:\([0-9]*\).*/\1/p' "$work/otpd.out" | head -1)
[ -n "$http_port" ] || { echo "ssh_login_bench: the server did not start" >&2; cat "$work/otpd.log" >&2; exit 1; }

if [ ! -d /run/sshd ]; then mkdir -m 0755 /run/sshd; made_run_sshd=1; fi
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"

# start_sshd NAME PORT AUTH_LINES: sshd under the PAM service NAME.
start_sshd() {
  local name=$1 port=$2
  services+=("$name")
  printf '%saccount required pam_permit.so\nsession required pam_permit.so\n' "$3" \
    >"/etc/pam.d/$name"
  cat >"$work/$name.config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/$name.pid
UsePAM yes
KbdInteractiveAuthentication yes
PasswordAuthentication no
PubkeyAuthentication no
AuthenticationMethods keyboard-interactive
PermitRootLogin yes
AllowUsers root
CONF
  ln -s /usr/sbin/sshd "$work/$name"
  "$work/$name" -D -e -f "$work/$name.config" 2>"$work/$name.log" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q "Server listening" "$work/$name.log" && return 0
    sleep 0.05
  done
  echo "ssh_login_bench: sshd $name did not start" >&2; cat "$work/$name.log" >&2; exit 1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
kestro_port=$(free_port)
permit_port=$(free_port)
start_sshd "kestro-bench-$$-kestro" "$kestro_port" \
  "auth [success=done ignore=ignore default=die] $module url=https://127.0.0.1:$http_port token_file=$work/api.token ca_file=$work/otpd.crt unenrolled=ignore
auth required pam_permit.so
"
start_sshd "kestro-bench-$$-permit" "$permit_port" "auth required pam_permit.so
"

# median_login PORT: the median wall time of $logins logins, in milliseconds.
median_login() {
  local port=$1 times=() start end
  for _ in $(seq "$logins"); do
    start=$(date +%s%N)
    echo 123456 | sshpass -P Passcode ssh -F /dev/null -p "$port" -o StrictHostKeyChecking=no \
      -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR -o PreferredAuthentications=keyboard-interactive \
      -o NumberOfPasswordPrompts=1 root@127.0.0.1 true ||
      { echo "ssh_login_bench: a login on port $port failed" >&2; exit 1; }
    end=$(date +%s%N)
    times+=($(((end - start) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f", m/1000}'
}

permit=$(median_login "$permit_port")
kestro=$(median_login "$kestro_port")
# Each kestro login asked the server: one audit line of the unknown user each.
asked=$(cat "$work/otpd.out" "$work/otpd.log" | grep -c '"outcome":"unknown-user"' || true)
[ "$asked" -eq "$logins" ] ||
  { echo "ssh_login_bench: the server saw $asked verifies for $logins logins" >&2; exit 1; }
echo "[ measured ] loopback SSH login (keyboard-interactive), median of $logins on $(nproc) cores:"
echo "             pam_permit alone:              $permit ms"
echo "             pam_kestro (TLS to kestro-otpd): $kestro ms"
awk -v a="$kestro" -v b="$permit" 'BEGIN {printf "             pam_kestro adds:               %.1f ms\n", a - b}'
