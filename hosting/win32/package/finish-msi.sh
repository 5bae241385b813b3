#!/usr/bin/env bash
# Finishes the MSI wixl built from Kestro.wxs with what wixl 0.101 cannot express (it refuses
# IniFile, file searches, error actions, component conditions and attributes, and knows no
# same-version upgrades), through msibuild:
#   hosting/win32/package/finish-msi.sh MSI CLASS_ROWS.idt AGENT_DLL
# CLASS_ROWS.idt is the Registry table kestro-registration-rows made from KestroAgent.dll's own
# DllRegisterServer; its rows join those wixl wrote. AGENT_DLL is the KestroAgent.dll the MSI
# holds, for its version. Exits non-zero on any failure.
set -euo pipefail
usage="usage: $0 MSI CLASS_ROWS.idt AGENT_DLL"
msi=${1:?$usage}
rows=${2:?$usage}
agent=${3:?$usage}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The class registration rows, in the component of KestroAgent.dll: written after the DLL is
# copied, repaired with it, removed with it. No self-registration action runs.
msiinfo export "$msi" Registry >"$work/Registry.idt"
tail -n +4 "$rows" >>"$work/Registry.idt"
msibuild "$msi" -i "$work/Registry.idt"

# OTPSERVERIP / OTPSERVERPORT into the installed example INI, each by a component of its own.
# A value given on the command line is always written; a kept one (from the last install) only
# into an example installed anew: one already there (KEPT_EXAMPLE, the file search below) is the
# user's, and a repair or upgrade that was given nothing leaves it byte for byte. The line
# components are transitive, so a repair weighs their conditions again, and always taken on a
# removal, so nothing of theirs stays registered. Nothing removes the lines: uninstalling
# removes the file itself. (Earlier releases wrote them from the ServerIp and ServerPort
# components; with nothing removing lines, an upgrade from those leaves nothing behind.)
printf '%s\r\n' \
  $'IniFile\tFileName\tDirProperty\tSection\tKey\tValue\tAction\tComponent_' \
  $'s72\tl255\tS72\tl96\tl128\tl255\ti2\ts72' \
  $'IniFile\tIniFile' \
  $'ServerIpLine\tKestroConfiguration.ini\tINSTALLDIR\tOTPServer\tIP\t[OTPSERVERIP]\t0\tServerIpLine' \
  $'ServerPortLine\tKestroConfiguration.ini\tINSTALLDIR\tOTPServer\tPort\t[OTPSERVERPORT]\t0\tServerPortLine' \
  >"$work/IniFile.idt"
msibuild "$msi" -i "$work/IniFile.idt"
line() { echo "$1 AND (GIVEN_$1 OR NOT KEPT_EXAMPLE OR REMOVE~=\"ALL\")"; }
msibuild "$msi" \
  -q "UPDATE Component SET Condition = 'OTPSERVERIP' WHERE Component = 'ServerIp'" \
  -q "UPDATE Component SET Condition = 'OTPSERVERPORT' WHERE Component = 'ServerPort'" \
  -q "UPDATE Component SET Condition = '$(line OTPSERVERIP)' WHERE Component = 'ServerIpLine'" \
  -q "UPDATE Component SET Condition = '$(line OTPSERVERPORT)' WHERE Component = 'ServerPortLine'" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteIniValues', 5100)"
# msidbComponentAttributesTransitive (64), msidbComponentAttributesNeverOverwrite (128).
attributes() { msiinfo export "$msi" Component | tr -d '\r' | awk -F'\t' -v c="$1" '$1 == c { print $4 }'; }
for c in ServerIpLine ServerPortLine; do
  msibuild "$msi" -q "UPDATE Component SET Attributes = $(( $(attributes $c) | 64 )) WHERE Component = '$c'"
done
# The example INI: installed only where none is, never replaced by an upgrade or a repair.
msibuild "$msi" -q "UPDATE Component SET Attributes = $(( $(attributes ExampleConfiguration) | 128 )) WHERE Component = 'ExampleConfiguration'"
# KEPT_EXAMPLE's registry search names the installed folder; with a signature of the same name
# it looks for the example INI in that folder, and is its path only when it is there.
msibuild "$msi" -q "INSERT INTO Signature (Signature, FileName) VALUES ('KeptExample', 'KestroConfiguration.ini')"

# An upgrade installs the new product first and removes the old one after it (after
# InstallExecute), so what both install stays where it is: above all the example INI, which
# NeverOverwrite keeps with the user's edits, and which the old product's removal would
# otherwise delete first. Windows Installer keeps a file as long as another product holds its
# component. The product is registered and published after that removal: Wine's removal of the
# old product deletes the whole UpgradeCodes key (the new product's entry in it too), and the
# next upgrade or downgrade would not find the product installed.
msibuild "$msi" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('InstallExecute', 6050)" \
  -q "UPDATE InstallExecuteSequence SET Sequence = 6060 WHERE Action = 'RemoveExistingProducts'"
# With the old files left in place, a file is replaced by the installer's version rules: the
# versioned KestroAgent.dll when the new one is newer (wixl leaves its version out, and an
# unversioned file never replaces a versioned one), the others when they differ (their hashes).
agent_version=$(python3 - "$agent" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
at = data.find(struct.pack("<I", 0xFEEF04BD))  # VS_FIXEDFILEINFO's signature
if at < 0:
    sys.exit("no version resource in " + sys.argv[1])
ms, ls = struct.unpack_from("<II", data, at + 8)
print(f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}")
PY
)
msibuild "$msi" \
  -q "UPDATE File SET Version = '$agent_version' WHERE File = 'KestroAgentDll'" \
  -q "DELETE FROM MsiFileHash WHERE File_ = 'KestroAgentDll'"
# An upgrade into another folder than the installed one is refused: the components of both
# products would live in two folders, and the old folder's files would stay behind. After
# CostFinalize, where INSTALLDIR is a resolved path as the kept one is.
msibuild "$msi" \
  -q "INSERT INTO CustomAction (Action, Type, Target) VALUES ('StayInFolder', 19, 'Kestro is installed in [KEPT_INSTALLDIR], and an upgrade stays there. To install it into another folder, remove it first (msiexec /x), then install this version with INSTALLDIR.')" \
  -q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('StayInFolder', 'WIX_UPGRADE_DETECTED AND KEPT_INSTALLDIR AND INSTALLDIR ~<> KEPT_INSTALLDIR', 1001)"

# Windows Installer compares the first three parts of a version: a build that changes only the
# fourth replaces the one installed (the older-versions row takes its own version in) instead of
# going in beside it. The row's attributes are part of its key, so it is written anew.
property() { msiinfo export "$msi" Property | tr -d '\r' | sed -n "s/^$1\t//p"; }
upgrade_code=$(property UpgradeCode)
version=$(property ProductVersion)
msibuild "$msi" -q "DELETE FROM Upgrade WHERE ActionProperty = 'WIX_UPGRADE_DETECTED'"
msibuild "$msi" -q "INSERT INTO Upgrade (UpgradeCode, VersionMin, VersionMax, Language, Attributes, Remove, ActionProperty) VALUES ('$upgrade_code', '', '$version', '', 513, '', 'WIX_UPGRADE_DETECTED')"

# The deployment properties reach the installing service when the UI sequence ran as the user.
secure=$(property SecureCustomProperties)
msibuild "$msi" -q "UPDATE Property SET Value = '${secure};INSTALLDIR;OTPSERVERIP;OTPSERVERPORT' WHERE Property = 'SecureCustomProperties'"
