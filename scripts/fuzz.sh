#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs every target for SECONDS (default 60) each, all at the same time, one
# process per target (at most one per core). Installs clang and libclang-rt-14-dev, and the rest
# of the build's dependencies, when they are missing.
#
#   scripts/fuzz.sh [SECONDS] [--within TOTAL]
#
# With --within, each target runs at most as long as lets them all end within TOTAL seconds on
# this machine's cores (and at least 10 s): CI gives every target its full SECONDS on a machine
# with a core per target, and a fair share of a few minutes on a small one.
#
# Each target starts from its committed seeds in fuzz/corpus/<target>/ (never written to) and
# from what earlier runs found, kept in build-fuzz/corpus/<target>/. A finding (crash, check
# failure, sanitizer report, leak, hang over 10 s, memory over 2 GiB) is written to
# build-fuzz/findings/<target>/ and the log to build-fuzz/logs/<target>.log. Prints a table of
# executions and findings per target and exits non-zero when any target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() { echo "usage: $0 [SECONDS] [--within TOTAL]" >&2; exit 2; }
seconds=60
within=0
while [ $# -gt 0 ]; do
  case $1 in
    --within) [ $# -ge 2 ] || usage; within=$2; shift 2 ;;
    *) seconds=$1; shift ;;
  esac
done
for n in "$seconds" "$within"; do
  case $n in
    '' | *[!0-9]*) usage ;;
  esac
done

. scripts/deps.sh
kestro_install_deps

build=$root/build-fuzz
CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja >/dev/null
mapfile -t targets <"$build/fuzz-targets.txt"
# Only the fuzz programs and what they link: the rest of the tree is not needed here.
cmake --build "$build" -j "${KESTRO_JOBS:-$(nproc)}" --target "${targets[@]/#/fuzz_}"

cores=$(nproc)
if [ "$within" -gt 0 ]; then
  # The targets run in rounds of one per core.
  rounds=$(( (${#targets[@]} + cores - 1) / cores ))
  share=$(( within / rounds ))
  [ "$share" -lt 10 ] && share=10
  [ "$share" -lt "$seconds" ] && seconds=$share
fi

mkdir -p "$build/logs"
started=$(date +%s)
declare -A pids
running=0
for t in "${targets[@]}"; do
  # One process per core at most: wait for a slot when every core is taken.
  if [ "$running" -ge "$cores" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  rm -f "$build/findings/$t"/*
  (cd "$build/findings/$t" &&
    exec "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/findings/$t/" \
      "$build/corpus/$t" "$root/fuzz/corpus/$t") >"$build/logs/$t.log" 2>&1 &
  pids[$t]=$!
  running=$((running + 1))
done

failed=0
declare -A status
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then status[$t]=clean; else status[$t]=FOUND; failed=1; fi
done
elapsed=$(( $(date +%s) - started ))

printf '\n%-24s %14s %10s %9s  %s\n' target executions exec/s findings result
for t in "${targets[@]}"; do
  log=$build/logs/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  found=$(find "$build/findings/$t" -type f | wc -l)
  printf '%-24s %14s %10s %9s  %s\n' "$t" "${runs:-?}" "${rate:-?}" "$found" "${status[$t]}"
done
echo "${#targets[@]} targets, ${seconds} s each, in parallel: ${elapsed} s in all"
if [ "$failed" -ne 0 ]; then
  echo "findings: see build-fuzz/findings/ and build-fuzz/logs/" >&2
  exit 1
fi
