#!/usr/bin/env bash
# The real program's routes on loopback beside nginx serving the same bytes,
# started side by side in one run, each on a loopback port of its own:
#   - requests per second and latency (wrk -t2 -c50, -t2 -c8 and one connection) of
#     GET /api/health, /api/status and /api/ui/preferences (session cookie),
#     as ratios to nginx serving the same bytes as a static file;
#   - the system calls one GET /api/ui/preferences makes (strace -c);
#   - the program's CPU use over 60 s idle (no dashboard attached), from /proc;
#   - its resident memory after start and after the idle minute.
# Needs nginx, wrk, curl and strace (apt-get install nginx wrk curl strace).
# Sends traffic to 127.0.0.1 only; every load is bounded in time.
#
# Usage: bench/routes.sh [path to tavrin=build/release/src/tavrin] [seconds per load=10] [idle seconds=60]
set -euo pipefail

exe=${1:-build/release/src/tavrin}
secs=${2:-10}
idle=${3:-60}
for tool in nginx wrk curl strace; do
  command -v "$tool" >/dev/null || { echo "needs $tool: apt-get install nginx wrk curl strace" >&2; exit 2; }
done
[ -x "$exe" ] || { echo "no program at $exe (build the release preset first)" >&2; exit 2; }

work=$(mktemp -d /tmp/tavrin-routes-bench.XXXXXX)
# nginx's workers drop to an unprivileged user when it is started as root, so
# the files it serves live in a folder of their own that anyone may read (the
# work folder is private: it holds the program's sim root and session cookie).
www=$(mktemp -d /tmp/tavrin-routes-www.XXXXXX)
chmod 755 "$www"
tpid=""
npid=""
cleanup() {
  [ -n "$tpid" ] && kill -TERM "$tpid" 2>/dev/null && wait "$tpid" 2>/dev/null || true
  [ -n "$npid" ] && kill -QUIT "$npid" 2>/dev/null && wait "$npid" 2>/dev/null || true
  rm -rf "$work" "$www"
}
trap cleanup EXIT

hz=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# ---- the program, on a sim root of its own ----
mkdir -p "$work/root" "$work/home"
TAVRIN_SIM_ROOT="$work/root" HOME="$work/home" "$exe" >"$work/tavrin.out" 2>"$work/tavrin.err" &
tpid=$!
for _ in $(seq 300); do
  grep -q '^Dashboard: ' "$work/tavrin.out" 2>/dev/null && break
  sleep 0.1
done
url=$(sed -n 's/^Dashboard: //p' "$work/tavrin.out" | head -1)
[ -n "$url" ] || { echo "the program did not print its dashboard line" >&2; cat "$work/tavrin.err" >&2; exit 1; }
base=${url%%/\?launch=*}
port=${base##*:}
curl -s -c "$work/cookies" -o /dev/null "$url"
cookie=$(awk '$6 == "tavrin_session" {print $6 "=" $7}' "$work/cookies")
[ -n "$cookie" ] || { echo "no session cookie from the launch address" >&2; exit 1; }
rss_start=$(rss_kb "$tpid")

# ---- nginx serving the same bytes ----
mkdir -p "$www/api/ui"
for route in api/health api/status api/ui/preferences; do
  curl -s -H "Cookie: $cookie" "$base/$route" >"$www/$route"
done
chmod -R a+rX "$www"
nport=$((20000 + RANDOM % 20000))
cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nport;
    root $www;
    default_type application/json;
  }
}
EOF
nginx -c "$work/nginx.conf" -p "$work" &
npid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$nport/api/health" && break
  sleep 0.1
done
# A reference that answers an error page instead of the bytes would make every
# ratio meaningless: each route must come back whole with a 200.
for route in api/health api/status api/ui/preferences; do
  code=$(curl -s -o "$work/nginx.body" -w '%{http_code}' "http://127.0.0.1:$nport/$route")
  if [ "$code" != 200 ] || ! cmp -s "$work/nginx.body" "$www/$route"; then
    echo "nginx did not serve /$route as saved (HTTP $code)" >&2
    cat "$work/nginx.err" >&2
    exit 1
  fi
done

# ---- idle CPU over the idle period ----
sleep 5  # start-up work settles
t0=$(cpu_ticks "$tpid")
n0=0
for p in $npid $(pgrep -P "$npid" || true); do n0=$((n0 + $(cpu_ticks "$p"))); done
sleep "$idle"
t1=$(cpu_ticks "$tpid")
n1=0
for p in $npid $(pgrep -P "$npid" || true); do n1=$((n1 + $(cpu_ticks "$p"))); done
rss_idle=$(rss_kb "$tpid")
idle_pct=$(awk -v d=$((t1 - t0)) -v hz="$hz" -v s="$idle" 'BEGIN {printf "%.3f", 100 * d / hz / s}')
nginx_idle_pct=$(awk -v d=$((n1 - n0)) -v hz="$hz" -v s="$idle" 'BEGIN {printf "%.3f", 100 * d / hz / s}')

# ---- system calls of one preferences request ----
count_syscalls() {  # $1: requests on one kept connection (0: idle); prints "calls seconds"
  local n=$1 urls=() start end
  for _ in $(seq "$n"); do urls+=("$base/api/ui/preferences"); done
  strace -f -qq -c -o "$work/strace.txt" -p "$tpid" &
  local spid=$!
  sleep 1
  start=$(date +%s.%N)
  if [ "$n" -gt 0 ]; then curl -s -H "Cookie: $cookie" "${urls[@]}" >/dev/null; else sleep 2; fi
  end=$(date +%s.%N)
  kill -INT "$spid"
  wait "$spid" 2>/dev/null || true
  local calls
  calls=$(awk '$NF == "total" {print $4 + 0; found = 1} END {if (!found) print 0}' "$work/strace.txt")
  echo "$calls $(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')"
}
curl -s -o /dev/null -H "Cookie: $cookie" "$base/api/ui/preferences"
# The background's own calls (a second of attaching included) are taken out
# at the rate the quiet window shows.
read -r quiet quiet_s <<<"$(count_syscalls 0)"
read -r busy busy_s <<<"$(count_syscalls 50)"
per_request=$(awk -v b="$busy" -v bs="$busy_s" -v q="$quiet" -v qs="$quiet_s" \
  'BEGIN {rate = q / (qs + 1); v = (b - rate * (bs + 1)) / 50; if (v < 0) v = 0; printf "%.0f", v}')

# ---- loads ----
wrk_run() {  # $1 threads, $2 connections, $3 url, [$4 cookie]
  local args=(-t"$1" -c"$2" -d"${secs}s" --latency)
  [ -n "${4:-}" ] && args+=(-H "Cookie: $4")
  wrk "${args[@]}" "$3" >"$work/wrk.txt" 2>&1 || true
  local rps p50 p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$work/wrk.txt")
  p50=$(awk '$1 == "50%" {print $2}' "$work/wrk.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$work/wrk.txt")
  errors=$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' "$work/wrk.txt")
  echo "${rps:-0} ${p50:-?} ${p99:-?} ${errors}"
}

printf '\n%-22s %-6s %12s %10s %10s %12s  %s\n' "route" "conns" "req/s" "p50" "p99" "x nginx" "errors"
for conns in 50 8 1; do
  threads=2
  [ "$conns" -eq 1 ] && threads=1
  for route in api/health api/status api/ui/preferences; do
    read -r n_rps n_p50 n_p99 _ <<<"$(wrk_run "$threads" "$conns" "http://127.0.0.1:$nport/$route")"
    read -r t_rps t_p50 t_p99 t_err <<<"$(wrk_run "$threads" "$conns" "$base/$route" "$cookie")"
    ratio=$(awk -v a="$t_rps" -v b="$n_rps" 'BEGIN {if (b > 0) printf "%.3f", a / b; else print "?"}')
    printf '%-22s %-6s %12s %10s %10s %12s  %s\n' "/$route" "$conns" "$t_rps" "$t_p50" "$t_p99" "$ratio" "$t_err"
    printf '%-22s %-6s %12s %10s %10s\n' "  nginx, same bytes" "$conns" "$n_rps" "$n_p50" "$n_p99"
  done
done

cat <<EOF

targets: /api/status and /api/ui/preferences >= 0.3x nginx with p99 < 2 ms at 50 connections; /api/health >= 0.8x
system calls of one GET /api/ui/preferences   $per_request   (target <= 30)
idle CPU over ${idle} s                          ${idle_pct} % of one core   (target < 0.1 %; nginx ${nginx_idle_pct} %)
resident memory after start / after idle      $((rss_start / 1024)) MB / $((rss_idle / 1024)) MB
EOF
