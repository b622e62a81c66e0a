#!/usr/bin/env bash
# The live capture stream's reader beside the bare reference parser, on the
# same synthetic 20-minute capture (144,000 rows) of each of the frame-capture
# tool's CSV schemas, started side by side in one run:
#   - bench_frame_stream --text-only FILE: the stream's text path in 4096-byte
#     blocks (decoder, lines, rows, the 20,000-row ring), the file read in the
#     same 1 MiB pieces as the bare parser reads it;
#   - bench_frame_stats --bare FILE: lines and cells split, every number of
#     the same columns converted, nothing else.
# Each runs as a whole process, in turn, several times; the medians of their
# wall times, the ratio (bare time / stream time) and the stream's own figures
# (CPU per row, a full ring's bytes, after_cursor's call and lock hold for
# 5,000 rows)
# are printed.
#
# Usage: bench/frame_stream.sh [build dir=build/release] [runs=7]
set -euo pipefail

dir=${1:-build/release}
runs=${2:-7}
stream=$dir/bench/bench_frame_stream
stats=$dir/bench/bench_frame_stats
for exe in "$stream" "$stats"; do
  [ -x "$exe" ] || { echo "no program at $exe (build the release preset first)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/tavrin-frame-stream.XXXXXX)
trap 'rm -rf "$work"' EXIT

seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.6f\n", b - a}'
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

printf '%-7s %12s %12s %10s\n' "schema" "stream s" "bare s" "x bare"
for schema in 1 2; do
  file="$work/capture-$schema.csv"
  "$stats" --generate "$file" "$schema" 2>/dev/null
  "$stream" "$file" >"$work/figures-$schema.json"
  : >"$work/stream" && : >"$work/bare"
  for _ in $(seq "$runs"); do
    seconds "$stream" --text-only "$file" >>"$work/stream"
    seconds "$stats" --bare "$file" >>"$work/bare"
  done
  s=$(median <"$work/stream")
  b=$(median <"$work/bare")
  printf '%-7s %12.4f %12.4f %9.2fx\n' "$schema.x" "$s" "$b" "$(awk -v r="$b" -v i="$s" 'BEGIN {print r / i}')"
  echo "        $(cat "$work/figures-$schema.json")"
done
echo "targets: at least 0.5x the bare parser, at most 1 us of CPU per row, a full ring in at most 8 MB,"
echo "         after_cursor holding the ring lock at most 0.5 ms for 5,000 rows"
