#!/usr/bin/env bash
# Finishes the MSI wixl built from Kestro.wxs with what wixl 0.101 cannot express (it refuses
# IniFile and component conditions and knows no same-version upgrades), through msibuild:
#   hosting/win32/package/finish-msi.sh MSI CLASS_ROWS.idt
# CLASS_ROWS.idt is the Registry table kestro-registration-rows made from KestroAgent.dll's own
# DllRegisterServer; its rows join those wixl wrote. Exits non-zero on any failure.
set -euo pipefail
msi=${1:?usage: $0 MSI CLASS_ROWS.idt}
rows=${2:?usage: $0 MSI CLASS_ROWS.idt}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The class registration rows, in the component of KestroAgent.dll: written after the DLL is
# copied, repaired with it, removed with it. No self-registration action runs.
msiinfo export "$msi" Registry >"$work/Registry.idt"
tail -n +4 "$rows" >>"$work/Registry.idt"
msibuild "$msi" -i "$work/Registry.idt"

# OTPSERVERIP / OTPSERVERPORT into the installed example INI, each by a component installed only
# when its property is set (given on the command line, or kept from the last install). Nothing
# removes the lines again: uninstalling removes the file itself, and an upgrade writes them anew.
printf '%s\r\n' \
  $'IniFile\tFileName\tDirProperty\tSection\tKey\tValue\tAction\tComponent_' \
  $'s72\tl255\tS72\tl96\tl128\tl255\ti2\ts72' \
  $'IniFile\tIniFile' \
  $'ServerIpLine\tKestroConfiguration.ini\tINSTALLDIR\tOTPServer\tIP\t[OTPSERVERIP]\t0\tServerIp' \
  $'ServerPortLine\tKestroConfiguration.ini\tINSTALLDIR\tOTPServer\tPort\t[OTPSERVERPORT]\t0\tServerPort' \
  >"$work/IniFile.idt"
msibuild "$msi" -i "$work/IniFile.idt"
msibuild "$msi" \
  -q "UPDATE Component SET Condition = 'OTPSERVERIP' WHERE Component = 'ServerIp'" \
  -q "UPDATE Component SET Condition = 'OTPSERVERPORT' WHERE Component = 'ServerPort'" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteIniValues', 5100)"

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
