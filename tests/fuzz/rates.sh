#!/usr/bin/env bash
# Prints how many inputs a second each fuzz target of build/fuzz runs on one
# core: every target runs for SECONDS (default 20) from a scratch copy of its
# seed corpus, pinned with taskset to one core. Two figures: libFuzzer's own
# (stat::average_exec_per_sec, the inputs it ran over the time it ran, seeds
# included), and the same inputs over the processor time the target had (user
# and system), which other work on the core does not lower. A target whose
# libFuzzer figure is under 1,000 inputs a second is marked "slow" and the
# script exits 1 when any is.
# CORES lists the cores to use (default: the last one); with more than one,
# that many targets run at once, each alone on its core. Other work on the
# machine lowers libFuzzer's figure: say how loaded it was (uptime, which the
# script prints before and after) beside it.
# SEED pins libFuzzer's random seed. Which inputs a run happens to try moves a
# target's figure by up to a third between runs; two builds run with one seed
# try the same inputs as long as their code reaches the same places, so the
# difference between them is the difference in their speed.
# Usage: bash tests/fuzz/rates.sh [SECONDS] [TARGET...]
#        CORES="5 6 7" bash tests/fuzz/rates.sh 30
#        SEED=7 bash tests/fuzz/rates.sh 20 frame_csv
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-20}
shift || true
bin=build/fuzz/tests/fuzz
work=${FUZZ_WORK:-build/fuzz/rates}
floor=1000
[ -d "$bin" ] || { echo "no fuzz build: cmake --preset fuzz && cmake --build --preset fuzz" >&2; exit 1; }
command -v taskset > /dev/null || { echo "taskset (util-linux) is needed to pin a target to one core" >&2; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" _fuzz.cpp)"); done
fi
for t in "${targets[@]}"; do
  [ -x "$bin/fuzz_$t" ] || { echo "no fuzz target $bin/fuzz_$t" >&2; exit 1; }
done
read -r -a cores <<< "${CORES:-$(( $(nproc) - 1 ))}"

export ASAN_OPTIONS="detect_leaks=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
mkdir -p "$work"

# Runs target $1 on core $2; its log is $work/$1.log.
run_one() {
  local t=$1 core=$2
  rm -rf "${work:?}/$t.corpus" "$work/$t"
  mkdir -p "$work/$t.corpus" "$work/$t"
  cp -r "tests/fuzz/corpus/$t/." "$work/$t.corpus/" 2> /dev/null || true
  local TIMEFORMAT='%U %S'
  { time taskset -c "$core" "$bin/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 \
      -max_len=8192 ${SEED:+-seed="$SEED"} -print_final_stats=1 -artifact_prefix="$work/$t/" "$work/$t.corpus" \
      > "$work/$t.log" 2>&1; } 2> "$work/$t.cpu"
}

report() {
  local t=$1 status=$2 rate runs cpu
  rate=$(grep -oE 'stat::average_exec_per_sec: *[0-9]+' "$work/$t.log" | grep -oE '[0-9]+$' || true)
  runs=$(grep -oE 'stat::number_of_executed_units: *[0-9]+' "$work/$t.log" | grep -oE '[0-9]+$' || true)
  cpu=$(awk -v n="${runs:-0}" 'NF == 2 { s = $1 + $2; if (s > 0) printf "%d", n / s }' "$work/$t.cpu" 2> /dev/null || true)
  if [ "$status" -ne 0 ] || [ -z "$rate" ]; then
    printf '%-22s %10s %12s  FAILED (%s)\n' "$t" "?" "?" "$work/$t.log"
    slow=1
  elif [ "$rate" -lt "$floor" ]; then
    printf '%-22s %10d %12s  slow\n' "$t" "$rate" "${cpu:-?}"
    slow=1
  else
    printf '%-22s %10d %12s\n' "$t" "$rate" "${cpu:-?}"
  fi
}

echo "fuzz rates: ${#targets[@]} targets, ${seconds}s each, on core(s) ${cores[*]}${SEED:+, seed $SEED}; $(uptime | sed 's/.*load/load/')"
printf '%-22s %10s %12s\n' target "inputs/s" "inputs/cpu-s"
slow=0
declare -A pid_target=() free_core=()
for c in "${cores[@]}"; do free_core[$c]=1; done
declare -A pid_core=()
finish_one() {
  local pid status=0
  wait -n -p pid "${!pid_target[@]}" || status=$?
  report "${pid_target[$pid]}" "$status"
  free_core[${pid_core[$pid]}]=1
  unset "pid_target[$pid]" "pid_core[$pid]"
}
for t in "${targets[@]}"; do
  while [ ${#pid_target[@]} -ge ${#cores[@]} ]; do finish_one; done
  for c in "${cores[@]}"; do
    if [ "${free_core[$c]}" -eq 1 ]; then
      free_core[$c]=0
      run_one "$t" "$c" &
      pid_target[$!]=$t
      pid_core[$!]=$c
      break
    fi
  done
done
while [ ${#pid_target[@]} -gt 0 ]; do finish_one; done
echo "load after: $(uptime | sed 's/.*load/load/')"
exit "$slow"
