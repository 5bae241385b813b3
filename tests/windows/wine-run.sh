#!/bin/sh
# Runs a Windows program under Wine for the build and for ctest: quiet, and in the build's own
# prefix unless the caller chose one.
: "${WINEPREFIX:=$(cd "$(dirname "$0")/../.." && pwd)/build-win/wine/tests}"
: "${WINEDEBUG:=-all}"
export WINEPREFIX WINEDEBUG
exec /usr/lib/wine/wine64 "$@"
