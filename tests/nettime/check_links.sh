#!/bin/sh
# The time code needs the platform's clock, INI reader, sockets, current directory and the
# configuration places (with the host program's path, for the file beside it), and nothing
# else of ours: no token store, no registry, no data protection, no crypto library.
# Usage: check_links.sh LIBRARY "LINKED TARGETS"
set -eu
library=$1
linked=$2

if [ "$linked" != "kestro_platform" ]; then
    echo "kestro_nettime links '$linked'; only kestro_platform is expected"
    exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# What the archive's members ask of each other is not asked of anyone else.
nm -C --defined-only "$library" | sed -n 's/^[0-9a-f]* [A-Za-z] //p' | sort -u >"$work/defined"
nm -C --undefined-only "$library" | sed -n 's/^ *U //p' | sort -u >"$work/asked"
comm -23 "$work/asked" "$work/defined" >"$work/undefined"

allowed='^kestro::platform::(SystemTimeNow|ReadProfileString|StartNetwork|StopNetwork|ResolveIPv4|OpenDatagramSocket|ConnectSocket|SendDatagram|Receive|WaitForInput|CloseSocket|CurrentDirectory(\[abi:cxx11\])?|PathSeparator|HostExecutablePath(\[abi:cxx11\])?|EnvironmentConfigurationPlaces|IsRegularFile)\('
status=0
if grep '^kestro::' "$work/undefined" | grep -Ev "$allowed" >"$work/stray"; then
    echo "kestro_nettime uses more of the project than the time code needs:"
    sed 's/^/  /' "$work/stray"
    status=1
fi
if grep -E '^(gen_otp|aes_enc|aes_dec|gen_aes_key|mr_sha1_csum|dhGen|sChEnc|sChDec|sqlite3_|mbedtls_)' \
    "$work/undefined" >"$work/foreign"; then
    echo "kestro_nettime calls the crypto library or the store's database:"
    sed 's/^/  /' "$work/foreign"
    status=1
fi
if [ $status -eq 0 ]; then
    echo "kestro_nettime uses only:"
    grep '^kestro::' "$work/undefined" | sed 's/^/  /'
fi
exit $status
