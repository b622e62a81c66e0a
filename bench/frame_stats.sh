#!/usr/bin/env bash
# The ingest of a capture file by the frame statistics record beside two
# references, for a synthetic 20-minute capture (144,000 rows) of each of the
# frame-capture tool's CSV schemas, started side by side in one run:
#   - bench_frame_stats FILE: decode, header, every row, the window's
#     statistics, the JSON record printed;
#   - bench_frame_stats --bare FILE: lines and cells split, every number of
#     the same columns converted, nothing else;
#   - mawk summing the frame-time column of the same file.
# Each is run as a whole process, in turn, several times; the medians of their
# wall times and the ratios (reference time / ingest time) are printed.
#
# Usage: bench/frame_stats.sh [path to bench_frame_stats=build/release/bench/bench_frame_stats] [runs=7]
set -euo pipefail

exe=${1:-build/release/bench/bench_frame_stats}
runs=${2:-7}
[ -x "$exe" ] || { echo "no program at $exe (build the release preset first)" >&2; exit 2; }
command -v mawk >/dev/null || { echo "needs mawk: apt-get install mawk" >&2; exit 2; }

work=$(mktemp -d /tmp/tavrin-frame-stats.XXXXXX)
trap 'rm -rf "$work"' EXIT

seconds() {  # runs "$@" with its output dropped; prints its wall time in seconds
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {printf "%.6f\n", b - a}'
}
median() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }

printf '%-7s %12s %12s %12s %14s %14s\n' "schema" "ingest s" "bare s" "mawk s" "x bare" "x mawk"
for schema in 1 2; do
  file="$work/capture-$schema.csv"
  "$exe" --generate "$file" "$schema" 2>/dev/null
  # The frame-time column: MsBetweenPresents (1.x) or FrameTime (2.x).
  col=$(head -1 "$file" | tr ',' '\n' | grep -n -x -E 'MsBetweenPresents|FrameTime' | head -1 | cut -d: -f1)
  # Each program's answer is checked once before it is timed.
  "$exe" "$file" >"$work/metrics.json" 2>/dev/null
  # The window is the dominant swap chain's: all but a few rows.
  frames=$(grep -oE '"frames": [0-9]+' "$work/metrics.json" | grep -oE '[0-9]+$' || echo 0)
  [ "$frames" -gt 140000 ] || { echo "the ingest summarised $frames frames, not the capture's" >&2; exit 1; }
  "$exe" --bare "$file" 2>/dev/null
  mawk -F, -v c="$col" 'NR > 1 && $c != "NA" {s += $c; n++} END {if (n != 144000) exit 1}' "$file" \
    || { echo "mawk did not sum 144000 frame times" >&2; exit 1; }
  : >"$work/ingest" && : >"$work/bare" && : >"$work/mawk"
  for _ in $(seq "$runs"); do
    seconds "$exe" "$file" >>"$work/ingest"
    seconds "$exe" --bare "$file" >>"$work/bare"
    seconds mawk -F, -v c="$col" 'NR > 1 {s += $c} END {print s}' "$file" >>"$work/mawk"
  done
  ingest=$(median <"$work/ingest")
  bare=$(median <"$work/bare")
  mawk_s=$(median <"$work/mawk")
  printf '%-7s %12.4f %12.4f %12.4f %13.2fx %13.2fx\n' "$schema.x" "$ingest" "$bare" "$mawk_s" \
    "$(awk -v r="$bare" -v i="$ingest" 'BEGIN {print r / i}')" "$(awk -v r="$mawk_s" -v i="$ingest" 'BEGIN {print r / i}')"
done
echo "targets: ingest at least 0.5x the bare parser and at least 2x mawk"
