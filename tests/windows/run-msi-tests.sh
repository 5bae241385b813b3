#!/usr/bin/env bash
# The MSI as an administrator and a user meet it, under Wine, each step from a fresh prefix
# (a copy of the clean one run-script-tests.sh keeps in build-win/wine/template):
#   - msiinfo: no self-registration action, every component 64-bit, an x64 package, the example
#     INI never overwritten, the old product removed after the new one is in, and
#     KestroAgent.dll's version in its row
#   - msiexec /i /qn with OTPSERVERIP / OTPSERVERPORT: the files in Program Files\Kestro, the
#     two lines in the installed example INI, and every registry key and value regsvr32 writes
#     in a second fresh prefix, equal, with nothing more but Windows Installer's own records
#   - the installed KestroSample.vbs, run by cscript in the installed folder, registers a token
#     with a native kestro-otpd on loopback, seals it and shows a passcode the server accepts;
#     a C program creates KestroAgent.OTPLib by ProgID and gets the same passcode
#   - a repair brings back a deleted class key and a deleted DLL, and leaves the token store and
#     an edited example INI as they were
#   - the older MSI over the newer one is refused; msiexec /x leaves no file and no key of ours
#     (the edited example INI is removed too; the export compared with the fresh prefix's) and
#     the user's token store as it was
#   - from the older MSI (its README.txt a line longer), an upgrade keeps the registered token
#     (the same passcode), the deployment's server, an edited example INI byte for byte and one
#     Add/Remove entry, and replaces the changed README.txt
#   - an upgrade given OTPSERVERIP writes it into the kept, edited example INI; one into another
#     folder is refused; a repair brings a deleted example back with the kept server
#   tests/windows/run-msi-tests.sh MSI OLDER_MSI PROGID_CLIENT_EXE DIST_DIR
# Set KESTRO_OTPD to use a kestro-otpd of your own; otherwise the one run-script-tests.sh built
# in build-win/native is used (and built when missing). Exits non-zero when anything fails.
set -euo pipefail
exec 9>&-
usage="usage: $0 MSI OLDER_MSI PROGID_CLIENT_EXE DIST_DIR"
root=$(cd "$(dirname "$0")/../.." && pwd)
msi=$(realpath "${1:?$usage}")
older=$(realpath "${2:?$usage}")
client=$(realpath "${3:?$usage}")
dist=$(realpath "${4:?$usage}")
win=$root/build-win
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
diff_tool="python3 $root/tests/windows/registry_diff.py"

clsid='{C333D9C0-37A0-474B-913F-8E8EE009514F}'
files=(KestroAgent.dll KestroCryptDH.dll KestroCrypt.dll KestroAgent.tlb KestroSample.vbs
       KestroConfiguration.ini README.txt)
version=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^ProductVersion\t//p')

failures=0
pass() { echo "ok $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
expect() { # WHAT EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected '$2', got '$3'"; fi
}
# expect_empty WHAT FILE: passes when FILE is empty, else shows it
expect_empty() {
  if [ ! -s "$2" ]; then pass "$1"; else fail "$1:"; sed 's/^/    /' "$2"; fi
}

# --- the reference server, natively --------------------------------------------------------------
otpd=${KESTRO_OTPD:-}
if [ -z "$otpd" ]; then
  native=$win/native
  if [ ! -x "$native/bin/kestro-otpd" ]; then
    cmake -S "$root" -B "$native" -G Ninja -DKESTRO_BUILD_TESTS=OFF -DKESTRO_BUILD_BENCH=OFF \
      >/dev/null
    cmake --build "$native" --target kestro-otpd >/dev/null
  fi
  otpd=$native/bin/kestro-otpd
fi

work=$win/msi-run
rm -rf "$work"
mkdir -p "$work"
pids=()
prefixes=()
cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for prefix in "${prefixes[@]}"; do WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true; done
  # The test users' seeds and passcodes stay only when something failed, to look into it.
  if [ "$status" -eq 0 ] && [ "$failures" -eq 0 ]; then
    rm -rf "$work"
    for prefix in "${prefixes[@]}"; do rm -rf "$prefix"; done
  fi
}
trap cleanup EXIT

# --- msiinfo: what the package is, before anything runs it --------------------------------------
echo "== msiinfo"
msiinfo export "$msi" InstallExecuteSequence | tr -d '\r' | tail -n +4 >"$work/sequence.txt"
if grep -qiE '^SelfReg|^SelfUnreg' "$work/sequence.txt"; then
  fail "the InstallExecuteSequence has a self-registration action"
else
  pass "no SelfRegModules / SelfUnregModules in the InstallExecuteSequence"
fi
# No custom action at all runs a program (regsvr32 or any other): only property settings (51)
# and the refusal of an upgrade into another folder (19, a message).
actions=$(msiinfo export "$msi" CustomAction | tr -d '\r' | tail -n +4 |
          awk -F'\t' '$2 % 64 != 51 && $2 % 64 != 19')
expect "every custom action only sets a property or refuses with a message" "" "$actions"
if msiinfo tables "$msi" | grep -qx SelfReg; then
  expect "the SelfReg table is empty" "" "$(msiinfo export "$msi" SelfReg | tail -n +4)"
else
  pass "no SelfReg table"
fi
# msidbComponentAttributes64bit is 256.
narrow=$(msiinfo export "$msi" Component | tr -d '\r' | tail -n +4 |
         awk -F'\t' 'int($4 / 256) % 2 == 0 { print $1 }')
expect "every component is 64-bit" "" "$narrow"
# msidbComponentAttributesNeverOverwrite is 128.
expect "the example INI's component is never overwritten" 1 \
  "$(msiinfo export "$msi" Component | tr -d '\r' |
     awk -F'\t' '$1 == "ExampleConfiguration" { print int($4 / 128) % 2 }')"
# The old product goes after the new one is in (so what both hold stays), and before the new
# one is registered (Wine's removal takes the UpgradeCodes key with it).
sequence_of() { awk -F'\t' -v a="$1" '$1 == a { print $3 }' "$work/sequence.txt"; }
order="$(sequence_of InstallFiles) $(sequence_of InstallExecute) $(sequence_of RemoveExistingProducts) $(sequence_of RegisterProduct) $(sequence_of PublishProduct)"
expect "InstallFiles < InstallExecute < RemoveExistingProducts < RegisterProduct < PublishProduct" \
  "$order" "$(tr ' ' '\n' <<<"$order" | sort -n | tr '\n' ' ' | sed 's/ $//')"
# An unversioned row never replaces a versioned file: the DLL's version (the project's) is in it.
expect "KestroAgent.dll's row carries its version" "$version" \
  "$(msiinfo export "$msi" File | tr -d '\r' | awk -F'\t' '$1 == "KestroAgentDll" { print $5 }')"
expect "the package is for x64" "x64;1033" \
  "$(msiinfo suminfo "$msi" | tr -d '\r' | sed -n 's/^Template: //p')"
rows=$(msiinfo export "$msi" Registry | tr -d '\r' | awk -F'\t' -v k="CLSID\\\\$clsid\\\\InprocServer32" \
       '$3 == k && $4 == "" { print $5 }')
expect "InprocServer32 is a row naming the installed DLL's short path" "[!KestroAgentDll]" "$rows"

template=$win/wine/template
if [ ! -f "$template/system.reg" ]; then
  echo "== making a clean Wine prefix (once)"
  rm -rf "$template"
  mkdir -p "$template"
  WINEPREFIX=$template "$wine" wineboot -i </dev/null >/dev/null 2>&1
  WINEPREFIX=$template "$wineserver" -w
fi
# fresh NAME: build-win/wine/msi-NAME, a copy of the clean prefix, booted. cscript registers its
# own type library the first time it runs; each fresh prefix has run it once, so what it writes
# is in every one of them and counted as nobody's.
fresh() {
  local prefix=$win/wine/msi-$1
  WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
  rm -rf "$prefix"
  cp -a "$template" "$prefix"
  prefixes+=("$prefix")
  WINEPREFIX=$prefix "$wine" wineboot </dev/null >/dev/null 2>&1
  printf 'WScript.Quit 0\r\n' >"$prefix/drive_c/nothing.vbs"
  run_in "$1" cscript //nologo 'C:\nothing.vbs' || fail "cscript in a fresh prefix: $(cat "$work/out.txt")"
  rm "$prefix/drive_c/nothing.vbs"
}
# run_in NAME PROGRAM ARGS...: runs it in that prefix, its output in $work/out.txt (a file, never a
# pipe: a service Wine starts would hold a pipe open long after the program ended).
run_in() {
  local prefix=$win/wine/msi-$1 status=0
  shift
  WINEPREFIX=$prefix timeout 180 "$wine" "$@" </dev/null >"$work/out.raw" 2>&1 || status=$?
  tr -d '\r' <"$work/out.raw" >"$work/out.txt"
  return $status
}
# settle NAME: ends the prefix's Wine, which writes its registry out for the comparisons.
settle() { WINEPREFIX=$win/wine/msi-$1 "$wineserver" -k 2>/dev/null || true; }
drive() { echo "$win/wine/msi-$1/drive_c"; }
# Where each prefix has the token: the default folder, or the one the upgrade's first install
# was given with INSTALLDIR.
declare -A folder=([install]="Program Files/Kestro" [regsvr]="Program Files/Kestro"
                   [upgrade]="Kestro Token" [given]="Program Files/Kestro")
installed() { echo "$(drive "$1")/${folder[$1]}"; }
# Wine's own changes between two boots of copies of one prefix, not ours: the date a boot gives
# the display driver.
noise=(--ignore 'Control\\Class\\\{4D36E968-E325-11CE-BFC1-08002BE10318\}\\0000'
       --ignore '^HKLM\\Software\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run$')
changes() { $diff_tool "${noise[@]}" "$win/wine/msi-base" "$win/wine/msi-$1"; }
# Windows Installer's own records of a product, and the deployment's kept properties.
msi_own='^\+ HKLM\\Software\\(Classes\\Installer( |\\|$)|Microsoft\\Windows\\CurrentVersion\\(Installer( |\\|$)|Uninstall\\\{)|Kestro( |$|\\Setup( |$)))'
# The (empty) folders Windows Installer keeps its records in, once it has been used.
installer_folders='^\+ HKLM\\Software\\(Classes\\Installer|Microsoft\\Windows\\CurrentVersion\\Installer)(\\(Features|Products|UpgradeCodes|UserData|UserData\\S-1-5-18|UserData\\S-1-5-18\\(Components|Products)))?$'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
# The products the Add/Remove list shows: "DisplayName DisplayVersion" per entry.
arp_entries() {
  changes "$1" | grep -F "+ $uninstall_key\\{" |
    sed -n 's/^.*\\\({[^\\]*}\) \[\(DisplayName\|DisplayVersion\)\] = "\(.*\)"$/\1 \2 \3/p' |
    sort | awk '{ v[$1] = v[$1] (v[$1] == "" ? "" : " ") $3 } END { for (k in v) print v[k] }' | sort
}

# --- the servers ---------------------------------------------------------------------------------
db=$work/users.db
declare -A accepted
verify_once() { # user passcode: accepted now, or accepted before (the same passcode again)
  local rc=0
  "$otpd" verify --db "$db" "$1" "$2" >/dev/null 2>&1 || rc=$?
  if [ "$rc" -eq 0 ]; then accepted[$1:$2]=1; return 0; fi
  [ "$rc" -eq 3 ] && [ -n "${accepted[$1:$2]:-}" ]
}
code() { printf 'M%04d%04d' $((RANDOM % 10000)) $((RANDOM % 10000)); }
install_user=msi-install install_code=$(code)
upgrade_user=msi-upgrade upgrade_code=$(code)
"$otpd" enroll --db "$db" "$install_user" "$install_code" --label MSI --date 20260105 >/dev/null 2>>"$work/otpd.log"
"$otpd" enroll --db "$db" "$upgrade_user" "$upgrade_code" --label MSIUP --date 20260105 >/dev/null 2>>"$work/otpd.log"
"$otpd" serve --db "$db" --port 0 >"$work/otpd.out" 2>"$work/otpd.log" &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening on' "$work/otpd.out" && break; sleep 0.1; done
port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/otpd.out")
[ -n "$port" ] || { fail "kestro-otpd did not start"; cat "$work/otpd.log"; exit 1; }

app_key=KEY-0123456789abcdef
pin=246810
# sample NAME ARGS...: the installed KestroSample.vbs, from the installed folder (cscript reads
# [OTPServer] from its own folder, System32, where the test put the deployment's copy).
sample() {
  local name=$1 status=0
  shift
  (cd "$(installed "$name")" && KESTRO_APP_KEY=$app_key run_in "$name" cscript //nologo \
     KestroSample.vbs "$@") || status=$?
  return $status
}
# host_configuration NAME: the installed example, with the deployment's server, where the
# script host reads it, as docs/developer-reference.md tells administrators to do.
host_configuration() {
  cp "$(installed "$1")/KestroConfiguration.ini" "$(drive "$1")/windows/system32/"
}
# edit_example NAME: edits the installed example INI by hand, as a user would (a comment, another
# time server, another port), and keeps a copy of the result in $work/NAME-edited.ini.
edit_example() {
  local ini
  ini="$(installed "$1")/KestroConfiguration.ini"
  sed -i -e 's/^NTPServer=.*\r$/NTPServer=time.example.invalid\r/' -e 's/^Port=.*\r$/Port=7111\r/' "$ini"
  printf '; kept by hand\r\n' >>"$ini"
  cp "$ini" "$work/$1-edited.ini"
}
# same_example NAME WHAT: the installed example INI is byte for byte the edited copy.
same_example() {
  if cmp -s "$work/$1-edited.ini" "$(installed "$1")/KestroConfiguration.ini"; then pass "$2"
  else
    fail "$2:"; diff <(tr -d '\r' <"$work/$1-edited.ini") \
      <(tr -d '\r' <"$(installed "$1")/KestroConfiguration.ini" 2>&1) | sed 's/^/    /'
  fi
}
# token NAME USER CODE: registers and seals; the passcode it then shows is in $passcode.
token() {
  local name=$1 user=$2 authcode=$3
  if sample "$name" register "$user" "$authcode"; then pass "the installed sample registers $user"
  else fail "the installed sample's register: $(cat "$work/out.txt")"; fi
  if sample "$name" setpin "$pin"; then pass "the installed sample seals the token"
  else fail "the installed sample's setpin: $(cat "$work/out.txt")"; fi
}
passcode_of() { # NAME: the installed sample's passcode, in $passcode and $step (its time step)
  passcode=""
  step=$(( $(date +%s) / 30 ))
  if sample "$1" passcode "$pin"; then passcode=$(tail -1 "$work/out.txt"); fi
  [ "$step" -eq $(( $(date +%s) / 30 )) ] || step=changed
}

# --- the fresh prefix and regsvr32's entries -----------------------------------------------------
echo "== a fresh prefix, and regsvr32 in a second one"
fresh base
settle base
fresh regsvr
mkdir -p "$(installed regsvr)"
for f in KestroAgent.dll KestroCryptDH.dll; do cp "$dist/$f" "$(installed regsvr)/"; done
if run_in regsvr regsvr32 'C:\Program Files\Kestro\KestroAgent.dll'; then pass "regsvr32 KestroAgent.dll"
else fail "regsvr32: $(cat "$work/out.txt")"; fi
settle regsvr
changes regsvr >"$work/regsvr.txt"
if grep -q "CLSID\\\\$clsid\\\\InprocServer32 \[ThreadingModel\]" "$work/regsvr.txt"; then
  pass "regsvr32 wrote $(grep -c '^+' "$work/regsvr.txt") keys and values"
else
  fail "regsvr32 wrote no class registration"; cat "$work/regsvr.txt"
fi

# --- msiexec /i ----------------------------------------------------------------------------------
echo "== msiexec /i $(basename "$msi") /qn OTPSERVERIP=127.0.0.1 OTPSERVERPORT=$port"
fresh install
if run_in install msiexec /i "Z:$msi" /qn OTPSERVERIP=127.0.0.1 "OTPSERVERPORT=$port" \
     /l*v 'C:\install.log'; then
  pass "msiexec /i exits 0"
else
  fail "msiexec /i exited $?"; tr -d '\r' <"$(drive install)/install.log" | tail -40
fi
for f in "${files[@]}"; do
  if cmp -s "$dist/$f" "$(installed install)/$f"; then pass "Program Files\\Kestro\\$f"
  elif [ "$f" = KestroConfiguration.ini ] && [ -f "$(installed install)/$f" ]; then
    pass "Program Files\\Kestro\\$f (with the deployment's server)"
  else fail "Program Files\\Kestro\\$f is missing or not the staged file"; fi
done
ini=$(tr -d '\r' <"$(installed install)/KestroConfiguration.ini")
expect "OTPSERVERIP in the installed INI" "IP=127.0.0.1" "$(grep '^IP=' <<<"$ini")"
expect "OTPSERVERPORT in the installed INI" "Port=$port" "$(grep '^Port=' <<<"$ini")"
expect "the INI keeps its comments and time server" "NTPServer=pool.ntp.org" \
  "$(grep '^NTPServer=' <<<"$ini")"
settle install
changes install >"$work/install.txt"
# Every line regsvr32 gave is there after the MSI, with the same data...
comm -23 <(sort "$work/regsvr.txt") <(sort "$work/install.txt") >"$work/missing.txt"
expect_empty "every key and value regsvr32 writes is there after msiexec /i, and equal" \
  "$work/missing.txt"
# ...and the MSI wrote nothing more but its own records.
comm -13 <(sort "$work/regsvr.txt") <(sort "$work/install.txt") | grep -Ev "$msi_own" \
  >"$work/extra.txt" || true
expect_empty "msiexec /i writes nothing else outside Windows Installer's own records" \
  "$work/extra.txt"
expect "one Add/Remove entry, with the version" "Kestro $version" "$(arp_entries install)"
arp=$(grep -F "+ $uninstall_key\\{" "$work/install.txt" |
      sed -n 's/^.* \[\(Publisher\|HelpLink\)\] = //p' | sort | tr '\n' ' ')
expect "the Add/Remove entry names the publisher and the help link" \
  '"Kestro" "https://kestro.invalid/" ' "$arp"

# --- the installed sample and a C host -----------------------------------------------------------
echo "== the installed KestroSample.vbs against kestro-otpd on 127.0.0.1:$port"
host_configuration install
token install "$install_user" "$install_code"
passcode_of install
if [ -n "$passcode" ] && verify_once "$install_user" "$passcode"; then
  pass "kestro-otpd accepts the installed sample's passcode"
else
  fail "the installed sample's passcode is refused: $(cat "$work/out.txt")"
fi
sample_passcode=$passcode sample_step=$step
echo "== a C program: CoCreateInstance by ProgID"
cp "$client" "$work/"
status=0
(cd "$work" && KESTRO_APP_KEY=$app_key KESTRO_PIN=$pin run_in install "$(basename "$client")" \
   'C:\client-passcode.txt') || status=$?
client_passcode=$(tr -d '\r' <"$(drive install)/client-passcode.txt" 2>/dev/null || true)
rm -f "$(drive install)/client-passcode.txt"
if [ "$status" -eq 0 ] && [ -n "$client_passcode" ] && verify_once "$install_user" "$client_passcode"
then
  pass "the C program's passcode (KestroAgent.OTPLib by ProgID) is accepted"
  if [ "$sample_step" = "$(( $(date +%s) / 30 ))" ]; then
    expect "in the same time step it is the sample's passcode" "$sample_passcode" "$client_passcode"
  fi
else
  fail "the C program (exit $status): $(cat "$work/out.txt")"
fi

# --- a repair ------------------------------------------------------------------------------------
echo "== a repair brings back a deleted class key and a deleted DLL"
settle install
changes install | grep '^+ HKCU\\Software\\Kestro' | sort >"$work/token-store.txt"
run_in install reg delete "HKCR\\CLSID\\$clsid\\InprocServer32" /f || fail "reg delete: $(cat "$work/out.txt")"
rm "$(installed install)/KestroCryptDH.dll"
edit_example install
# As the REINSTALL properties: Wine's msiexec /f fails with the package (1605, unknown product)
# and with the product code (1); /fam is the same request on Windows.
if run_in install msiexec /i "Z:$msi" REINSTALL=ALL REINSTALLMODE=amus /qn; then
  pass "the repair (REINSTALL=ALL REINSTALLMODE=amus) exits 0"
else
  fail "the repair exited $?"
fi
if cmp -s "$dist/KestroCryptDH.dll" "$(installed install)/KestroCryptDH.dll"; then
  pass "the repair put KestroCryptDH.dll back"
else
  fail "the repair did not put KestroCryptDH.dll back"
fi
settle install
changes install >"$work/repaired.txt"
comm -23 <(sort "$work/regsvr.txt") <(sort "$work/repaired.txt") >"$work/missing.txt"
expect_empty "after the repair every key and value regsvr32 writes is there again" "$work/missing.txt"
expect "the repair leaves the user's token store as it was" "$(cat "$work/token-store.txt")" \
  "$(grep '^+ HKCU\\Software\\Kestro' "$work/repaired.txt" | sort)"
same_example install "the repair leaves the edited example INI byte for byte"

# --- the older MSI over the newer one ------------------------------------------------------------
echo "== msiexec /i $(basename "$older") over $version"
status=0
run_in install msiexec /i "Z:$older" /qn /l*v 'C:\downgrade.log' || status=$?
# ERROR_INSTALL_FAILURE (1603) from the launch condition; a Unix exit status keeps its low byte.
# Wine logs neither the condition's message nor its text under /qn, so the log is read for the
# detection and the failed launch conditions, and the package for the message.
if [ "$status" -eq $((1603 % 256)) ]; then pass "installing the older MSI is refused (1603)"
else fail "the older MSI over the newer one: exit $status, not 1603"; fi
log=$(tr -d '\r' <"$(drive install)/downgrade.log" 2>/dev/null || true)
if grep -q '^Property(S): WIX_DOWNGRADE_DETECTED = {' <<<"$log" &&
   grep -q 'Action ended .*: LaunchConditions\. Return value [^1]' <<<"$log"; then
  pass "the refusal is the downgrade launch condition"
else
  fail "the refusal is not the downgrade launch condition"
fi
expect "its message" "A newer version of Kestro is already installed. Remove it first to install this older one." \
  "$(msiinfo export "$older" LaunchCondition | tr -d '\r' | sed -n 's/^NOT WIX_DOWNGRADE_DETECTED\t//p')"
settle install
expect "after the refusal, still the one entry" "Kestro $version" "$(arp_entries install)"
if cmp -s "$dist/KestroAgent.dll" "$(installed install)/KestroAgent.dll"; then
  pass "after the refusal the installed files are as they were"
else
  fail "the refused install changed the installed files"
fi

# --- msiexec /x ----------------------------------------------------------------------------------
echo "== msiexec /x"
changes install | grep '^+ HKCU\\Software\\Kestro' | sort >"$work/token-store.txt"
# Sealed: the token information and the sealed seed (sealing used the plain seed up).
for value in EnvInfo VMData; do
  grep -q "^+ HKCU\\\\Software\\\\Kestro \[$value\]" "$work/token-store.txt" ||
    fail "the token store has no $value before msiexec /x"
done
if run_in install msiexec /x "Z:$msi" /qn /l*v 'C:\uninstall.log'; then pass "msiexec /x exits 0"
else fail "msiexec /x exited $?"; tr -d '\r' <"$(drive install)/uninstall.log" | tail -40; fi
if [ -e "$(installed install)" ]; then
  fail "Program Files\\Kestro is still there: $(ls -A "$(installed install)" | tr '\n' ' ')"
else
  pass "Program Files\\Kestro is gone"
fi
leftover=$(find "$(drive install)/windows/Installer" -maxdepth 1 -iname '*.msi' -printf '%f ' \
           2>/dev/null || true)
expect "no cached package left in Windows\\Installer" "" "$leftover"
settle install
# What is left beside the fresh prefix: the token store and what the test itself did (the
# host's INI in System32 is a file, not a key) and nothing else.
changes install | grep -v '^+ HKCU\\Software\\Kestro\( \|$\)' | grep -Ev "$installer_folders" \
  >"$work/left.txt" || true
expect_empty "msiexec /x leaves no key or value of ours" "$work/left.txt"
expect "the user's token store is as it was" "$(cat "$work/token-store.txt")" \
  "$(changes install | grep '^+ HKCU\\Software\\Kestro' | sort)"

# --- an upgrade from the older MSI ---------------------------------------------------------------
echo "== $(basename "$older"), a token, then msiexec /i $(basename "$msi")"
fresh upgrade
if run_in upgrade msiexec /i "Z:$older" /qn 'INSTALLDIR=C:\Kestro Token\' OTPSERVERIP=127.0.0.1 \
     "OTPSERVERPORT=$port"; then
  pass "the older MSI installs into INSTALLDIR"
else
  fail "the older MSI: exit $?"
fi
host_configuration upgrade
edit_example upgrade
token upgrade "$upgrade_user" "$upgrade_code"
passcode_of upgrade
before=$passcode before_step=$step
if [ -n "$before" ] && verify_once "$upgrade_user" "$before"; then
  pass "kestro-otpd accepts the passcode under the older version"
else
  fail "the passcode under the older version is refused: $(cat "$work/out.txt")"
fi
if cmp -s "$dist/README.txt" "$(installed upgrade)/README.txt"; then
  fail "the older MSI's README.txt is the newer one's: the upgrade cannot show it replaces it"
fi
if run_in upgrade msiexec /i "Z:$msi" /qn /l*v 'C:\upgrade.log'; then pass "the upgrade exits 0"
else fail "the upgrade exited $?"; tr -d '\r' <"$(drive upgrade)/upgrade.log" | tail -40; fi
passcode_of upgrade
after=$passcode
if [ -n "$after" ] && verify_once "$upgrade_user" "$after"; then
  pass "kestro-otpd accepts the passcode after the upgrade"
else
  fail "the passcode after the upgrade is refused: $(cat "$work/out.txt")"
fi
if [ "$before_step" != changed ] && [ "$before_step" = "$step" ]; then
  expect "the same passcode before and after the upgrade" "$before" "$after"
else
  echo "  (the upgrade crossed a 30-second step: the passcodes differ, each was accepted)"
fi
if [ -f "$(installed upgrade)/KestroAgent.dll" ] && [ ! -e "$(drive upgrade)/Program Files/Kestro" ]
then
  pass "the upgrade keeps the deployment's INSTALLDIR"
else
  fail "the upgrade did not stay in C:\\Kestro Token"
fi
same_example upgrade "the upgrade keeps the edited example INI byte for byte"
replaced=""
for f in "${files[@]}"; do
  [ "$f" = KestroConfiguration.ini ] || cmp -s "$dist/$f" "$(installed upgrade)/$f" || replaced+=" $f"
done
expect "after the upgrade every other file is the newer one's (README.txt replaced)" "" "$replaced"
settle upgrade
expect "the upgrade keeps the deployment's server" "\"127.0.0.1\" \"$port\"" \
  "$(changes upgrade | sed -n 's/^+ HKLM\\Software\\Kestro\\Setup \[OTPServer\(IP\|Port\)\] = //p' |
     tr '\n' ' ' | sed 's/ $//')"
expect "after the upgrade, one Add/Remove entry, the new version" "Kestro $version" \
  "$(arp_entries upgrade)"
# The values that name the folder differ (another INSTALLDIR); the passcodes above show that
# they lead to the installed DLL.
changes upgrade >"$work/upgrade.txt"
comm -23 <(grep -v ':\\\\' "$work/regsvr.txt" | sort) <(sort "$work/upgrade.txt") >"$work/missing.txt"
expect_empty "after the upgrade, every key and value regsvr32 writes is there" "$work/missing.txt"
server=$(grep -F 'InprocServer32 [] = ' "$work/upgrade.txt" || true)
if grep -qF '= "C:\\KEST' <<<"$server"; then
  pass "after the upgrade the class is served from the INSTALLDIR folder"
else
  fail "InprocServer32 after the upgrade: $server"
fi
# The upgraded product is still found as installed: the older MSI is refused again.
status=0
run_in upgrade msiexec /i "Z:$older" /qn || status=$?
expect "after the upgrade the older MSI is still refused" $((1603 % 256)) "$status"

# --- an upgrade given the server, into the kept example ----------------------------------------
echo "== $(basename "$older"), an edited example, then msiexec /i $(basename "$msi") OTPSERVERIP=127.0.0.3"
fresh given
if run_in given msiexec /i "Z:$older" /qn OTPSERVERIP=127.0.0.1 "OTPSERVERPORT=$port"; then
  pass "the older MSI installs with the deployment's server"
else
  fail "the older MSI: exit $?"
fi
edit_example given
# Into another folder: refused, for the old product's files would stay behind in this one.
status=0
run_in given msiexec /i "Z:$msi" /qn 'INSTALLDIR=C:\Elsewhere\' /l*v 'C:\elsewhere.log' || status=$?
log=$(tr -d '\r' <"$(drive given)/elsewhere.log" 2>/dev/null || true)
if [ "$status" -eq $((1603 % 256)) ] && grep -q 'Action ended .*: StayInFolder\. Return value [^1]' <<<"$log"
then
  pass "an upgrade into another folder is refused (1603)"
else
  fail "an upgrade into another folder: exit $status"
fi
if [ ! -e "$(drive given)/Elsewhere" ] && [ -f "$(installed given)/KestroAgent.dll" ]; then
  pass "after the refusal the token is where it was"
else
  fail "the refused upgrade moved files"
fi
same_example given "after the refusal the edited example INI is as it was"
if run_in given msiexec /i "Z:$msi" /qn OTPSERVERIP=127.0.0.3; then
  pass "the upgrade with OTPSERVERIP exits 0"
else
  fail "the upgrade with OTPSERVERIP exited $?"
fi
sed -i 's/^IP=127\.0\.0\.1\r$/IP=127.0.0.3\r/' "$work/given-edited.ini"
same_example given "the given OTPSERVERIP is written into the kept example, all else as edited"
# A deleted example comes back from a repair with the deployment's server as now kept.
rm "$(installed given)/KestroConfiguration.ini"
if run_in given msiexec /i "Z:$msi" REINSTALL=ALL REINSTALLMODE=amus /qn; then
  pass "the repair exits 0"
else
  fail "the repair exited $?"
fi
ini=$(tr -d '\r' <"$(installed given)/KestroConfiguration.ini" 2>/dev/null || true)
expect "the repair brings the example back with the kept server" "IP=127.0.0.3 Port=$port" \
  "$(grep -E '^(IP|Port)=' <<<"$ini" | tr '\n' ' ' | sed 's/ $//')"
# Nothing of either product stays after an upgrade and msiexec /x.
if run_in given msiexec /x "Z:$msi" /qn; then pass "msiexec /x after the upgrade exits 0"
else fail "msiexec /x after the upgrade exited $?"; fi
if [ -e "$(installed given)" ]; then
  fail "after the upgrade and msiexec /x Program Files\\Kestro is still there: $(ls -A "$(installed given)" | tr '\n' ' ')"
else
  pass "after the upgrade and msiexec /x Program Files\\Kestro is gone"
fi
settle given
changes given | grep -Ev "$installer_folders" >"$work/left.txt" || true
expect_empty "after the upgrade msiexec /x leaves no key or value of ours" "$work/left.txt"

echo "MSI tests: $failures failure(s)"
[ "$failures" -eq 0 ]
