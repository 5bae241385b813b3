#!/bin/sh
# Usage: check_runpaths.sh BUILD_DIR KESTRO_PROGRAM AGENT_LIBRARY
set -eu
build=$1
kestro=$2
agent=$3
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
cat >"$work/load.c" <<'C'
#include <dlfcn.h>
#include <stdio.h>
int main(int argc, char** argv) {
    (void)argc;
    void* handle = dlopen(argv[1], RTLD_NOW);
    if (!handle) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    return 0;
}
C
if cc -o "$work/load" "$work/load.c" -ldl 2>"$work/cc.log"; then
  if ! (cd "$work" && LD_DEBUG=libs ./load "$agent" >/dev/null 2>"$work/agent.log"); then
    echo "the agent does not load:"; tail -5 "$work/agent.log"; status=1
  fi
  if grep -E "trying file=([^/]|$work/)" "$work/agent.log"; then
    echo "loading the agent looked for a library in the working directory"
    status=1
  fi
else
  echo "no C compiler to load the agent with:"; cat "$work/cc.log"; status=1
fi
[ $status -eq 0 ] && echo "every RUNPATH is \$ORIGIN-relative; nothing is loaded from the working directory"
exit $status
