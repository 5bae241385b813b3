#!/bin/sh
# Usage: check_runpaths.sh BUILD_DIR KESTRO_PROGRAM AGENT_LIBRARY LOADER
set -eu
build=$1
kestro=$2
agent=$3
loader=$4
status=0

# Every ELF file of the build tree: each RUNPATH or RPATH entry starts with $ORIGIN.
find "$build" -type f \( -perm -u+x -o -name '*.so*' \) ! -path '*/CMakeFiles/*' |
while read -r file; do
  paths=$(readelf -d "$file" 2>/dev/null | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')
  [ -n "$paths" ] || continue
  case ":$paths:" in
    *::*) echo "$file: empty RUNPATH entry in '$paths'"; exit 1 ;;
  esac
  for entry in $(echo "$paths" | tr ':' ' '); do
    case $entry in
      '$ORIGIN'*) ;;
      *) echo "$file: RUNPATH entry '$entry' is not relative to \$ORIGIN"; exit 1 ;;
    esac
  done
done || status=1

# A library of the same name as one kestro and the agent need, in the working directory: the
# loader must never try it.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for name in libsqlite3.so.0 libKestroCryptDH.so.1 libmbedcrypto.so.7 libstdc++.so.6; do
  echo "not a library" >"$work/$name"
done
for program in "$kestro"; do
  (cd "$work" && LD_DEBUG=libs "$program" --help >/dev/null 2>"$work/loader.log") || true
  if grep -E "trying file=([^/]|$work/)" "$work/loader.log"; then
    echo "$program looked for a library in the working directory"
    status=1
  fi
done
# The agent as a host loads it (dlopen of the registered path), from the same directory.
if ! (cd "$work" && LD_DEBUG=libs "$loader" "$agent" >/dev/null 2>"$work/agent.log"); then
  echo "the agent does not load:"; grep -v "^ *[0-9]*:" "$work/agent.log" | tail -5; status=1
fi
if grep -E "trying file=([^/]|$work/)" "$work/agent.log"; then
  echo "loading the agent looked for a library in the working directory"
  status=1
fi
[ $status -eq 0 ] && echo "every RUNPATH is \$ORIGIN-relative; nothing is loaded from the working directory"
exit $status
