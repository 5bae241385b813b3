#!/bin/sh
# Runs a Windows program under Wine for the build and for ctest: quiet, and in the build's own
# prefix unless the caller chose one. The program writes to files, not to the caller's pipes:
# services Wine starts on the program's behalf (rpcss, the desktop) inherit its handles and
# outlive it, and a pipe they hold would keep ctest waiting for their idle timeout.
: "${WINEPREFIX:=$(cd "$(dirname "$0")/../.." && pwd)/build-win/wine/tests}"
: "${WINEDEBUG:=-all}"
export WINEPREFIX WINEDEBUG
out=$(mktemp) || exit 1
err=$(mktemp) || exit 1
/usr/lib/wine/wine64 "$@" >"$out" 2>"$err" </dev/null
status=$?
# A failure with no word at all from the program means Wine never ran it (seen once, on the
# first test of a prefix just made, with the machine under load): once more, then as it is. A
# program of ours that ran and failed always says something.
if [ "$status" -ne 0 ] && [ ! -s "$out" ] && [ ! -s "$err" ]; then
  echo "wine-run: $1 ended with $status without output; starting it once more" >&2
  /usr/lib/wine/wine64 "$@" >"$out" 2>"$err" </dev/null
  status=$?
fi
cat "$out"
cat "$err" >&2
rm -f "$out" "$err"
exit $status
