#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz (cmake --preset fuzz && cmake --build
# --preset fuzz) at once, each for SECONDS (default 45), from its seed corpus
# in tests/fuzz/corpus/<name>/. The corpus in the repo is only read: new
# inputs go to a scratch folder (FUZZ_WORK, default build/fuzz/work).
# Fails when any target reports a sanitizer error, a crash, a failed check,
# a time-out or an out-of-memory; the input that did it is kept as
# FUZZ_WORK/<name>/crash-* (or timeout-*, oom-*) and its report in
# FUZZ_WORK/<name>.log.
# Usage: bash scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-45}
shift || true
bin=build/fuzz/tests/fuzz
work=${FUZZ_WORK:-build/fuzz/work}
[ -d "$bin" ] || { echo "no fuzz build: cmake --preset fuzz && cmake --build --preset fuzz" >&2; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cpp; do n=$(basename "$f" _fuzz.cpp); targets+=("$n"); done
fi

symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer" UBSAN_SYMBOLIZER_PATH="$symbolizer"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

mkdir -p "$work"
pids=()
for t in "${targets[@]}"; do
  exe="$bin/fuzz_$t"
  [ -x "$exe" ] || { echo "no fuzz target $exe" >&2; exit 1; }
  rm -rf "${work:?}/$t" "$work/$t.corpus"
  mkdir -p "$work/$t" "$work/$t.corpus"
  # -timeout: one input taking this long is a fault (the machine may be busy).
  "$exe" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$work/$t/" \
    "$work/$t.corpus" "tests/fuzz/corpus/$t" > "$work/$t.log" 2>&1 &
  pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$work/$t.log" | grep -oE '[0-9]+$' || echo "?")
    echo "fuzz $t: passed, $runs inputs in ${seconds}s"
  else
    failed+=("$t")
    echo "fuzz $t: FAILED (report: $work/$t.log)" >&2
    grep -E -A40 'ERROR: |runtime error|fuzz check failed|ALARM|out-of-memory|deadly signal' "$work/$t.log" | head -60 >&2 || tail -40 "$work/$t.log" >&2
    ls "$work/$t"/ 2>/dev/null | sed 's/^/  kept input: /' >&2
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzz targets failed: ${failed[*]}" >&2; exit 1; }
