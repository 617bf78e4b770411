#!/usr/bin/env bash
# Builds the fuzz targets and runs each one for SECONDS (all at the same
# time, one process each, or WORKERS processes each with libFuzzer's fork
# mode), then prints the executions and crashes per target. Exits non-zero
# when a target crashed or failed a property.
#   fuzz/run.sh [SECONDS] [TARGET...]
# The corpus grows in build-fuzz/corpus/TARGET (the seeds in
# fuzz/corpus/TARGET are read, never written); crashing inputs land in
# build-fuzz/crashes/TARGET, the logs in build-fuzz/logs.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
workers=${WORKERS:-1}
build=${QUELTO_FUZZ_BUILD:-build-fuzz}
cxx=${QUELTO_FUZZ_CXX:-clang++-16}
cc=${QUELTO_FUZZ_CC:-clang-16}

# Warnings are errors when CMAKE_COMPILE_WARNING_AS_ERROR is ON in the
# environment (./dev ci exports it under CI); always given, so an ON does not
# stay behind in the cache.
cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR="${CMAKE_COMPILE_WARNING_AS_ERROR:-OFF}" >/dev/null
cmake --build "$build"

if [ $# -gt 0 ]; then targets=("$@"); else mapfile -t targets < "$build/targets.txt"; fi

# The targets' scratch files, gone when the run ends however it ends.
scratch_parent=/tmp
[ ! -w /dev/shm ] || scratch_parent=/dev/shm
QUELTO_FUZZ_SCRATCH=$(mktemp -d "$scratch_parent/quelto-fuzz.XXXXXX")
export QUELTO_FUZZ_SCRATCH
trap 'rm -rf "$QUELTO_FUZZ_SCRATCH"' EXIT

mkdir -p "$build/logs"
touch "$build/logs/.started"
pids=()
for t in "${targets[@]}"; do
  [ -n "$t" ] || continue
  mkdir -p "$build/corpus/$t" "$build/crashes/$t" "$build/logs"
  args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1
        -artifact_prefix="$build/crashes/$t/")
  [ "$workers" -le 1 ] || args+=(-fork="$workers" -ignore_crashes=1)
  "$build/$t" "${args[@]}" "$build/corpus/$t" "fuzz/corpus/$t" >"$build/logs/$t.log" 2>&1 &
  pids+=("$t:$!")
done

status=0
printf '%-24s %14s %8s %s\n' target executions crashes result
for entry in "${pids[@]}"; do
  t=${entry%%:*}
  rc=0
  wait "${entry##*:}" || rc=$?
  log="$build/logs/$t.log"
  # One process: the final statistics; fork mode: the last status line.
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log" | tail -1)
  crashes=$(find "$build/crashes/$t" -type f -newer "$build/logs/.started" | wc -l)
  result=ok
  if [ "$rc" -ne 0 ] || [ "$crashes" -ne 0 ]; then
    result="FAILED (exit $rc, see $log)"
    status=1
  fi
  printf '%-24s %14s %8s %s\n' "$t" "${runs:-?}" "$crashes" "$result"
done
exit $status
