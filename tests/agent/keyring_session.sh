#!/bin/sh
# Runs a test program on the session bus this script was started on (dbus-run-session), beside
# a GNOME Keyring of its own: started here with its data in a temporary home, unlocked with a
# throwaway password, and stopped again by its process id when the program is done.
set -u
scratch=$(mktemp -d)
mkdir -m 0700 "$scratch/run"
export HOME="$scratch" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run"
printf 'keyring-test-password' |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$scratch/daemon.log" 2>&1 &
daemon=$!
stop() {
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  rm -rf "$scratch"
}
trap stop EXIT
ready=no
for _ in $(seq 1 200); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true'; then
    ready=yes
    break
  fi
  sleep 0.05
done
if [ "$ready" != yes ]; then
  echo "gnome-keyring-daemon did not come up on the session bus" >&2
  cat "$scratch/daemon.log" >&2
  exit 1
fi
KESTRO_KEYRING_SESSION=1 "$@"
