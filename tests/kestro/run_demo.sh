#!/usr/bin/env bash
# Runs the demo's core against the build tree: installs the build into a temporary prefix and
# runs scripts/demo.sh there without building.
#   run_demo.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/kestro-demo-prefix.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
"$source/scripts/demo.sh" --prefix "$prefix" --no-build
