#!/usr/bin/env bash
# What a Windows user does with KestroAgent.dll, under Wine: regsvr32 and the registry entries it
# writes (read back with `reg query`), VBScript and JScript creating KestroAgent.OTPLib by ProgID
# and calling it by name against kestro-otpd and chronyd running natively on loopback, under a
# Western and a Korean ANSI code page, then `regsvr32 /u`.
#   tests/windows/run-script-tests.sh DIR    (DIR holds KestroAgent.dll and KestroCryptDH.dll, and
#                                            optionally the sample KestroSample.vbs)
# Runs in a fresh Wine prefix (build-win/wine/scripts, copied from a cached clean one). Set
# KESTRO_OTPD to use a kestro-otpd of your own; otherwise one is built in build-win/native.
# Exits non-zero when anything fails.
set -euo pipefail
# A lock the caller holds is not ours to hand on to the servers started here.
exec 9>&-
root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(cd "${1:?usage: $0 BIN_DIR}" && pwd)
win=$root/build-win
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEDEBUG=-all

clsid='{C333D9C0-37A0-474B-913F-8E8EE009514F}'
libid='{C3BBB4C2-0995-4B42-9255-71B2892E1518}'
iid='{ADD70164-0C7F-4594-87ED-3EF3BADB63C8}'
iid2='{95BF832C-E1F8-4395-AC82-096754846136}'
install_dir='C:\Program Files\Kestro Agent'
dll="$install_dir\\KestroAgent.dll"

failures=0
pass() { echo "ok $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
expect() { # WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected '$2', got '$3'"; fi
}

# --- the reference server, natively ------------------------------------------------------------
otpd=${KESTRO_OTPD:-}
if [ -z "$otpd" ]; then
  native=$win/native
  cmake -S "$root" -B "$native" -G Ninja -DKESTRO_BUILD_TESTS=OFF -DKESTRO_BUILD_BENCH=OFF \
    >/dev/null
  cmake --build "$native" --target kestro-otpd >/dev/null
  otpd=$native/bin/kestro-otpd
fi

work=$win/script-run
rm -rf "$work"
mkdir -p "$work"
pids=()
export WINEPREFIX=$win/wine/scripts
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$wineserver" -k 2>/dev/null || true
  # The test users' seeds and passcodes stay only when something failed, to look into it.
  if [ "$status" -eq 0 ] && [ "$failures" -eq 0 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT

# --- a fresh prefix ----------------------------------------------------------------------------
template=$win/wine/template
if [ ! -f "$template/system.reg" ]; then
  echo "== making a clean Wine prefix (once)"
  rm -rf "$template"
  mkdir -p "$template"
  WINEPREFIX=$template "$wine" wineboot -i </dev/null >/dev/null 2>&1
  WINEPREFIX=$template "$wineserver" -w
fi
rm -rf "$WINEPREFIX"
cp -a "$template" "$WINEPREFIX"
"$wineserver" -p
"$wine" wineboot </dev/null >/dev/null 2>&1
drive_c=$WINEPREFIX/drive_c
target="$drive_c/Program Files/Kestro Agent"
mkdir -p "$target"
cp "$bin/KestroAgent.dll" "$bin/KestroCryptDH.dll" "$target/"

# Wine's output goes to a file, never a pipe: a service Wine starts for the program inherits its
# handles and would hold a pipe open long after the program ended.
w() {
  local status=0
  "$wine" "$@" </dev/null >"$work/wine.out" 2>/dev/null || status=$?
  tr -d '\r' <"$work/wine.out"
  return $status
}
# The default value (or the named one) of a key, "<absent>" when the key or value is missing.
value() {
  local out
  if [ $# -gt 1 ]; then
    out=$(w reg query "$1" /v "$2") || { echo "<absent>"; return; }
  else
    out=$(w reg query "$1" /ve) || { echo "<absent>"; return; }
  fi
  printf '%s\n' "$out" | sed -n 's/^    .*    REG_SZ    //p' | head -1
}
exists() { w reg query "$1" >/dev/null; }
# regsvr32 ARGS...: its messages (which say which step failed, and the HRESULT) go to a file and
# are shown, with the exit code, when it fails. regsvr32 names itself in every message it gives;
# a failure without one means Wine never got as far as running it, and that alone is tried once
# more. A registration that fails is never retried.
regsvr() {
  local status try
  for try in 1 2; do
    status=0
    "$wine" regsvr32 "$@" </dev/null >"$work/regsvr32.out" 2>&1 || status=$?
    [ $status -eq 0 ] && return 0
    echo "  regsvr32 $* exited with $status:"
    tr -d '\r' <"$work/regsvr32.out" | sed 's/^/    /'
    grep -q 'regsvr32:' "$work/regsvr32.out" && return $status
    [ $try -eq 1 ] && echo "  regsvr32 gave no message of its own: Wine did not run it; once more"
  done
  return $status
}
dump() { for k in "$@"; do w reg query "$k" /s || true; done; }

# --- regsvr32 ----------------------------------------------------------------------------------
echo "== regsvr32"
if regsvr "$dll"; then pass "regsvr32 KestroAgent.dll"
else fail "regsvr32 KestroAgent.dll"; fi

class="HKCR\\CLSID\\$clsid"
expect "ProgID" "OTPLib Class" "$(value 'HKCR\KestroAgent.OTPLib.1')"
expect "ProgID CLSID" "$clsid" "$(value 'HKCR\KestroAgent.OTPLib.1\CLSID')"
expect "version-independent ProgID" "OTPLib Class" "$(value 'HKCR\KestroAgent.OTPLib')"
expect "its CLSID" "$clsid" "$(value 'HKCR\KestroAgent.OTPLib\CLSID')"
expect "its CurVer" "KestroAgent.OTPLib.1" "$(value 'HKCR\KestroAgent.OTPLib\CurVer')"
expect "class key" "OTPLib Class" "$(value "$class")"
expect "class ProgID" "KestroAgent.OTPLib.1" "$(value "$class\\ProgID")"
expect "class VersionIndependentProgID" "KestroAgent.OTPLib" \
  "$(value "$class\\VersionIndependentProgID")"
if exists "$class\\Programmable"; then pass "class Programmable"; else fail "class Programmable"; fi
expect "ThreadingModel" "Apartment" "$(value "$class\\InprocServer32" ThreadingModel)"
expect "class TypeLib" "$libid" "$(value "$class\\TypeLib")"
server=$(value "$class\\InprocServer32")
# The short (8.3) path of the DLL: no blanks, no component longer than 8.3.
if [[ $server =~ ^C:(\\[^\\\ .]{1,8}(\.[^\\\ .]{1,3})?)+$ ]] && [[ ${server^^} == *.DLL ]]; then
  pass "InprocServer32 is the short path $server"
else
  fail "InprocServer32 is not a short path of the DLL: '$server'"
fi
expect "type library" "KestroAgent 1.0 Type Library" "$(value "HKCR\\TypeLib\\$libid\\1.0")"
expect "type library file" "$dll" "$(value "HKCR\\TypeLib\\$libid\\1.0\\409\\win64")"
expect "type library HELPDIR" "$install_dir\\" "$(value "HKCR\\TypeLib\\$libid\\1.0\\HELPDIR")"
expect "interface" "IOTPLib" "$(value "HKCR\\Interface\\$iid")"
expect "added interface" "IOTPLib2" "$(value "HKCR\\Interface\\$iid2")"
expect "added interface's type library" "$libid" "$(value "HKCR\\Interface\\$iid2\\TypeLib")"

# Registering again rebuilds the class key (a stale subkey goes) and keeps what others added
# under a ProgID.
registered=(HKCR\\KestroAgent.OTPLib.1 HKCR\\KestroAgent.OTPLib "$class" "HKCR\\TypeLib\\$libid")
before=$(dump "${registered[@]}")
w reg add "$class\\Stale" /ve /d old /f >/dev/null
w reg add 'HKCR\KestroAgent.OTPLib\Insertable' /ve /d "" /f >/dev/null
regsvr "$dll" || fail "regsvr32 a second time"
if exists "$class\\Stale"; then fail "a stale subkey of the class key survived"
else pass "a second registration removes a stale subkey of the class key"; fi
if exists 'HKCR\KestroAgent.OTPLib\Insertable'; then pass "a subkey others added under a ProgID stays"
else fail "a subkey others added under a ProgID was removed"; fi
w reg delete 'HKCR\KestroAgent.OTPLib\Insertable' /f >/dev/null
expect "a second registration gives the same entries" "$before" "$(dump "${registered[@]}")"

# --- the servers -------------------------------------------------------------------------------
ntp_answers() {
  python3 - <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.3)
try:
    s.sendto(b"\x1b" + bytes(47), ("127.0.0.1", 123))
    sys.exit(0 if len(s.recv(256)) >= 48 else 1)
except OSError:
    sys.exit(1)
PY
}
# chrony is installed only where it replaces no other time daemon (scripts/deps.sh); without it
# and without a time server here, the time checks are skipped, saying so.
time_server=1
if ! ntp_answers && [ ! -x /usr/sbin/chronyd ]; then
  time_server=0
  echo "skip the time server checks: chrony is not installed (this machine runs another time" \
    "daemon, which the tests leave alone) and nothing answers on 127.0.0.1:123"
elif ! ntp_answers; then
  cat >"$work/chrony.conf" <<CONF
port 123
bindaddress 127.0.0.1
allow 127.0.0.1
local stratum 10
cmdport 0
bindcmdaddress /
pidfile $work/chronyd.pid
driftfile $work/drift
CONF
  # -x: never touch the computer's clock; -d: in the foreground, so it is ours to stop.
  /usr/sbin/chronyd -f "$work/chrony.conf" -x -d -u root >"$work/chronyd.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 150); do ntp_answers && break; sleep 0.1; done
fi
if [ "$time_server" -eq 0 ]; then :
elif ntp_answers; then pass "a time server answers on 127.0.0.1:123"
else fail "no time server on 127.0.0.1:123"; cat "$work/chronyd.log" 2>/dev/null || true; fi

db=$work/users.db
declare -A codes
# kestro-otpd accepts each passcode once; the same passcode again is refused as replayed (3).
declare -A accepted
verify_once() { # user passcode
  local rc=0
  "$otpd" verify --db "$db" "$1" "$2" >/dev/null 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then accepted[$1:$2]=1; return 0; fi
  [ "$rc" -eq 3 ] && [ -n "${accepted[$1:$2]:-}" ]
}
runs=()
for kind in vbs js; do
  for lang in en_US ko_KR; do
    user="$kind-$lang"
    codes[$user]=$(printf 'A%04d%04d' $((RANDOM % 10000)) $((RANDOM % 10000)))
    "$otpd" enroll --db "$db" "$user" "${codes[$user]}" --label "${kind^^} ${lang%_*}" \
      --date 20260105 >/dev/null
    runs+=("$kind $lang")
  done
done
"$otpd" serve --db "$db" --port 0 >"$work/otpd.out" 2>"$work/otpd.log" &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening on' "$work/otpd.out" && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/otpd.out")
[ -n "$port" ] || { fail "kestro-otpd did not start"; cat "$work/otpd.log"; exit 1; }

# RegisterOTP reads the file beside the host executable (cscript.exe in system32); the time
# methods read it from the current directory.
printf '[OTPServer]\r\nIP=127.0.0.1\r\nPort=%s\r\n' "$port" \
  >"$drive_c/windows/system32/KestroConfiguration.ini"
printf '[Environment]\r\nNTPServer=127.0.0.1\r\n' >"$work/KestroConfiguration.ini"
cp "$root/tests/windows/otplib.vbs" "$root/tests/windows/otplib.js" "$work/"

# --- the sample, with and without its arguments ---------------------------------------------
# Wrong arguments give the usage and exit 2 without touching the token; the servers are never
# contacted for them (kestro-otpd's log would show a connection).
cp "$bin/KestroSample.vbs" "$work/" 2>/dev/null || cp "$root/hosting/win32/package/KestroSample.vbs" "$work/"
sample() { # KEY-OR-EMPTY ARGS...: the sample's output in sample.out, its exit code returned
  local key=$1 status=0
  shift
  (cd "$work" && KESTRO_APP_KEY=$key timeout 60 "$wine" cscript //nologo KestroSample.vbs "$@" \
     </dev/null >"$work/sample.out" 2>&1) || status=$?
  tr -d '\r' <"$work/sample.out" >"$work/sample.txt"
  return $status
}
expect_sample() { # WHAT STATUS TEXT KEY ARGS...: exit code and a line of the output
  local what=$1 want=$2 text=$3 key=$4 status=0
  shift 4
  sample "$key" "$@" || status=$?
  if [ "$status" -eq "$want" ] && grep -qF -- "$text" "$work/sample.txt"; then
    pass "sample $what"
  else
    fail "sample $what: exit $status (expected $want), output: $(cat "$work/sample.txt")"
  fi
}
app_key=KEY-0123456789abcdef
echo "== KestroSample.vbs without its arguments"
connections_before=$(grep -c 'kestro-otpd: [a-z]*: 127\.0\.0\.1' "$work/otpd.log" 2>/dev/null || true)
expect_sample "without a command" 2 "usage:" "$app_key"
expect_sample "with an unknown command" 2 "unknown command" "$app_key" frobnicate
expect_sample "register without arguments" 2 "register needs" "$app_key" register
expect_sample "register without the code" 2 "register needs" "$app_key" register someone
expect_sample "register with an empty code" 2 "cannot be empty" "$app_key" register someone ""
expect_sample "setpin without the PIN" 2 "setpin needs the PIN" "$app_key" setpin
expect_sample "setpin without the key" 2 "KESTRO_APP_KEY" "" setpin 123456
expect_sample "passcode without the PIN" 2 "passcode needs the PIN" "$app_key" passcode
expect_sample "passcode with two PINs" 2 "passcode needs the PIN" "$app_key" passcode 1 2
expect_sample "info with an argument" 2 "info takes no arguments" "$app_key" info now
expect "the sample's refusals reached no server" "$connections_before" \
  "$(grep -c 'kestro-otpd: [a-z]*: 127\.0\.0\.1' "$work/otpd.log" 2>/dev/null || true)"

# --- the scripts -------------------------------------------------------------------------------
for run in "${runs[@]}"; do
  kind=${run% *} lang=${run#* }
  user="$kind-$lang"
  if [ "$kind" = js ]; then
    # JScript cannot pass RegisterOTP's [out] strings by reference: it is refused, and the
    # authorization code it carried stays good for the sample to register with.
    echo "== otplib.js refused, then KestroSample.vbs register under LC_ALL=$lang.UTF-8"
    status=0
    (cd "$work" && LC_ALL=$lang.UTF-8 timeout 60 "$wine" cscript //nologo otplib.js refuse \
       "$user" "${codes[$user]}" </dev/null >"$work/script.out" 2>&1) || status=$?
    tr -d '\r' <"$work/script.out" | sed 's/^/  /'
    [ "$status" -eq 0 ] || fail "otplib.js refuse under $lang ended with $status"
    expect_sample "register with a wrong code says what the server said" 1 \
      "the OTP server refused the registration:" "$app_key" register "$user" wrong-code
    expect_sample "register $user with the code the refused call carried" 0 "registered:" \
      "$app_key" register "$user" "${codes[$user]}"
    script_args=(use "$user" "${codes[$user]}")
  else
    script_args=("$user" "${codes[$user]}")
  fi
  echo "== otplib.$kind under LC_ALL=$lang.UTF-8"
  status=0
  (cd "$work" && LC_ALL=$lang.UTF-8 timeout 120 "$wine" cscript //nologo "otplib.$kind" \
     "${script_args[@]}" "KEY-0123456789abcdef" "123456" "654321" "${kind^^} ${lang%_*}" \
     </dev/null >"$work/script.out" 2>&1) || status=$?
  out=$(tr -d '\r' <"$work/script.out")
  printf '%s\n' "$out" | grep -v '^passcode=\|^ntptime=' | sed 's/^/  /'
  [ "$status" -eq 0 ] || fail "otplib.$kind under $lang ended with $status"
  for passcode in $(printf '%s\n' "$out" | sed -n 's/^passcode=//p'); do
    if verify_once "$user" "$passcode"; then
      pass "kestro-otpd accepts passcode $passcode of $user"
    else
      fail "kestro-otpd refuses passcode $passcode of $user"
    fi
  done
  ntp=$(printf '%s\n' "$out" | sed -n 's/^ntptime=//p')
  if [ "$time_server" -eq 0 ]; then
    echo "skip GetNtpTime: no time server on 127.0.0.1:123 (see above)"
  elif [ -n "$ntp" ] && [ $(( $(date -u +%s) - $(date -u -d "$ntp" +%s) )) -le 10 ]; then
    pass "GetNtpTime gives the time server's UTC time ($ntp)"
  else
    fail "GetNtpTime gave '$ntp' at $(date -u '+%F %T')"
  fi
done

# --- the sample's commands with their arguments ------------------------------------------------
echo "== KestroSample.vbs with its arguments"
sample_user=sample-user
sample_code=$(printf 'S%04d%04d' $((RANDOM % 10000)) $((RANDOM % 10000)))
"$otpd" enroll --db "$db" "$sample_user" "$sample_code" --label "SAMPLE" --date 20260105 \
  >/dev/null
RegDelete() { w reg delete 'HKCU\Software\Kestro' /f >/dev/null 2>&1 || true; }
RegDelete
expect_sample "info on no token" 0 "token: not registered" "$app_key" info
expect_sample "setpin on no token says to register first" 1 "not registered: run" "$app_key" \
  setpin 123456
expect_sample "passcode on no token says 000000 in words" 1 "no passcode (000000)" "$app_key" \
  passcode 123456
expect_sample "register" 0 "registered:" "$app_key" register "$sample_user" "$sample_code"
expect_sample "register with a wrong code is refused by the server" 1 \
  "the OTP server refused the registration:" "$app_key" register "$sample_user" "${sample_code}X"
expect_sample "setpin" 0 "the token is sealed under the PIN" "$app_key" setpin 123456
expect_sample "setpin on a sealed token says so" 1 "already sealed" "$app_key" setpin 123456
expect_sample "passcode with a wrong PIN" 1 "no passcode (000000)" "$app_key" passcode 999999
if sample "$app_key" passcode 123456; then
  passcode=$(tail -1 "$work/sample.txt")
  if "$otpd" verify --db "$db" "$sample_user" "$passcode" >/dev/null 2>&1; then
    pass "the sample shows a passcode kestro-otpd accepts ($passcode)"
  else
    fail "the sample's passcode '$passcode' is refused"
  fi
else
  fail "KestroSample.vbs passcode: $(cat "$work/sample.txt")"
fi
expect_sample "info shows the token and the network time" 0 "network time (UTC): 2" "$app_key" \
  info
grep -q '^token: SAMPLE___30___6___0___2026' "$work/sample.txt" ||
  fail "the sample's info line: $(cat "$work/sample.txt")"
# No time server: the configuration names a port on which nothing answers.
printf '[Environment]\r\nNTPServer=127.0.0.2\r\n' >"$work/KestroConfiguration.ini"
expect_sample "info without a time server fails in words" 1 "no time server answered" \
  "$app_key" info
printf '[Environment]\r\nNTPServer=127.0.0.1\r\n' >"$work/KestroConfiguration.ini"
# A server that cannot be reached: registration fails with the reason in words.
printf '[OTPServer]\r\nIP=127.0.0.1\r\nPort=1\r\n' \
  >"$drive_c/windows/system32/KestroConfiguration.ini"
expect_sample "register against no server" 1 "could not be reached" "$app_key" register \
  "$sample_user" "$sample_code"

# --- servers that stall: RegisterOTP comes back within Timeout= -------------------------------
echo "== RegisterOTP against stalled servers, Timeout=2"
cp "$root/tests/windows/stalled_registration.vbs" "$work/"
stalled() { # MODE CODE NUMBER
  local mode=$1 server_pid status=0
  python3 "$root/tests/windows/stalled_otp_server.py" "$mode" >"$work/stalled.out" 2>&1 &
  server_pid=$!
  pids+=("$server_pid")
  for _ in $(seq 50); do grep -q '^listening on' "$work/stalled.out" && break; sleep 0.1; done
  local stalled_port
  stalled_port=$(sed -n 's/^listening on \([0-9]*\)$/\1/p' "$work/stalled.out")
  printf '[OTPServer]\r\nIP=127.0.0.1\r\nPort=%s\r\nTimeout=2\r\n' "$stalled_port" \
    >"$drive_c/windows/system32/KestroConfiguration.ini"
  (cd "$work" && timeout 60 "$wine" cscript //nologo stalled_registration.vbs 2 "$2" "$3" \
     "a server that $4" </dev/null >"$work/script.out" 2>&1) || status=$?
  tr -d '\r' <"$work/script.out" | sed 's/^/  /'
  [ "$status" -eq 0 ] || fail "RegisterOTP against a server that $4 (exit $status)"
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
stalled silent QMT102 -102 "accepts and says nothing"
stalled after-frame1 QMT102 -102 "stops after the first frame"
stalled half-frame QMT102 -102 "sends half a frame"
stalled full-queue CE1001 -101 "never answers the connect (a full queue)"

# --- regsvr32 /u -------------------------------------------------------------------------------
echo "== regsvr32 /u"
if regsvr /u "$dll"; then pass "regsvr32 /u KestroAgent.dll"
else fail "regsvr32 /u KestroAgent.dll"; fi
for key in 'HKCR\KestroAgent.OTPLib.1' 'HKCR\KestroAgent.OTPLib' "$class" \
           "HKCR\\TypeLib\\$libid" "HKCR\\Interface\\$iid" "HKCR\\Interface\\$iid2"; do
  if exists "$key"; then fail "$key is still there"; else pass "$key removed"; fi
done
if exists 'HKCR\CLSID'; then pass "HKCR\CLSID kept"; else fail "HKCR\CLSID removed"; fi

echo "script tests: $failures failure(s)"
[ "$failures" -eq 0 ]
