#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz (cmake --preset fuzz && cmake --build
# --preset fuzz), each for SECONDS (default 45), from its seed corpus in
# tests/fuzz/corpus/<name>/. The corpus in the repo is only read: new inputs
# go to a scratch folder (FUZZ_WORK, default build/fuzz/work).
# Fails when any target reports a sanitizer error, a crash, a failed check,
# a time-out or an out-of-memory; the input that did it is kept as
# FUZZ_WORK/<name>/crash-* (or timeout-*, oom-*) and its report in
# FUZZ_WORK/<name>.log.
# The targets run side by side, as many at once as a third of the machine's
# memory holds (each peaks at about 450 MB under the sanitizers; FUZZ_JOBS
# overrides the count): all of them at once beside the test builds ran a
# machine out of memory, and the stalls that followed showed as time-outs.
# A time-out is run again alone before it fails the run, so that only an
# input that is slow on its own is reported as one.
# Usage: bash scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-45}
shift || true
bin=build/fuzz/tests/fuzz
work=${FUZZ_WORK:-build/fuzz/work}
timeout_s=30
[ -d "$bin" ] || { echo "no fuzz build: cmake --preset fuzz && cmake --build --preset fuzz" >&2; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cpp; do n=$(basename "$f" _fuzz.cpp); targets+=("$n"); done
fi
for t in "${targets[@]}"; do
  [ -x "$bin/fuzz_$t" ] || { echo "no fuzz target $bin/fuzz_$t" >&2; exit 1; }
done

jobs=${FUZZ_JOBS:-}
if [ -z "$jobs" ]; then
  mem_mb=$(awk '/^MemTotal:/ { print int($2 / 1024) }' /proc/meminfo 2>/dev/null || echo 4096)
  jobs=$(( mem_mb / 3 / 450 ))
fi
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1

symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer" UBSAN_SYMBOLIZER_PATH="$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

mkdir -p "$work"
start_target() {
  local t=$1
  rm -rf "${work:?}/$t" "$work/$t.corpus" "$work/$t.rerun.log"
  mkdir -p "$work/$t" "$work/$t.corpus"
  "$bin/fuzz_$t" -max_total_time="$seconds" -timeout="$timeout_s" -rss_limit_mb=2560 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$work/$t/" \
    "$work/$t.corpus" "tests/fuzz/corpus/$t" > "$work/$t.log" 2>&1 &
  pid_target[$!]=$t
}

# A failed run whose only kept inputs are time-outs, each of which runs
# within the limit when run alone, was slowed by the machine, not the input.
timeouts_only_under_load() {
  local t=$1 f found=0
  grep -qE 'ERROR: libFuzzer: timeout' "$work/$t.log" || return 1
  for f in "$work/$t"/*; do
    [ -e "$f" ] || continue
    case $(basename "$f") in timeout-*) ;; *) return 1 ;; esac
    found=1
    "$bin/fuzz_$t" -timeout="$timeout_s" -rss_limit_mb=2560 -artifact_prefix="$work/$t/rerun-" "$f" >> "$work/$t.rerun.log" 2>&1 || return 1
  done
  [ "$found" -eq 1 ]
}

declare -A pid_target=()
failed=()
finish_one() {
  local pid t status=0
  wait -n -p pid "${!pid_target[@]}" || status=$?
  t=${pid_target[$pid]}
  unset "pid_target[$pid]"
  local runs
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$work/$t.log" | grep -oE '[0-9]+$' || echo "?")
  if [ "$status" -eq 0 ]; then
    echo "fuzz $t: passed, $runs inputs in ${seconds}s"
  elif timeouts_only_under_load "$t"; then
    echo "fuzz $t: passed, $runs inputs in ${seconds}s; an input that timed out beside the other runs took under ${timeout_s}s alone ($work/$t.rerun.log)"
  else
    failed+=("$t")
    echo "fuzz $t: FAILED (report: $work/$t.log)" >&2
    grep -E -A40 'ERROR: |runtime error|fuzz check failed|ALARM|out-of-memory|deadly signal' "$work/$t.log" | head -60 >&2 || tail -40 "$work/$t.log" >&2
    ls "$work/$t"/ 2>/dev/null | sed 's/^/  kept input: /' >&2
  fi
}

echo "fuzz: ${#targets[@]} targets, $jobs at once, ${seconds}s each"
for t in "${targets[@]}"; do
  while [ ${#pid_target[@]} -ge "$jobs" ]; do finish_one; done
  start_target "$t"
done
while [ ${#pid_target[@]} -gt 0 ]; do finish_one; done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz targets failed: ${failed[*]}" >&2; exit 1; }
