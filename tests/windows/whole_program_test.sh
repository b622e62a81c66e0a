#!/usr/bin/env bash
# Whole-program test of the Windows program: tavrin.exe under Wine, in a
# throw-away prefix, on a virtual display (Xvfb), driven from the Linux side.
#
#   whole_program_test.sh <tavrin.exe> <conformance.exe> <output folder>
#                         <webview2 host tests.exe> <stand-in WebView2Loader.dll>
#
# Wine runs its programs with an administrator token (IsUserAnAdmin answers
# true), so the program takes the elevated path of its start-up: the state
# folder is secured, the runtime lease taken, and, with no web view runtime to
# host (there is no WebView2 under Wine, and the loader is taken from the
# program's folder only, never from the current folder or the search path,
# where this test puts the stand-in loader), the elevated "web view
# unavailable" path: the download-page question in a message box, then the
# shutdown gate and exit code 0. A screenshot of that dialog lands in the
# output folder. A later run has the project's stand-in loader beside a copy
# of the program and sees the dashboard address navigated to.
set -uo pipefail

exe=$1
conformance=$2
out=$3
host_tests=$4
fake_loader=$5
mkdir -p "$out"

command -v Xvfb >/dev/null && command -v xdotool >/dev/null || {
  echo "SKIP: Xvfb or xdotool is missing (scripts/install-deps.sh installs them)"
  exit 77
}
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-wpt.XXXXXX")
# A program that faults ends at once (its fault line printed), instead of
# waiting in Wine's debugger until the test's time-out.
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
xvfb_pid=""
failures=0

cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -w >/dev/null 2>&1 || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work" 2>/dev/null || { sleep 1; rm -rf "$work"; }
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}
check_eq() {  # what expected actual
  if [ "$2" = "$3" ]; then echo "ok: $1"; else fail "$1: expected $2, got $3"; fi
}
# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local limit=$1
  shift
  for ((i = 0; i < limit * 4; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.25
  done
  return 1
}

# A display number nobody uses.
for d in $(seq 91 160); do
  [ -e "/tmp/.X11-unix/X$d" ] || [ -e "/tmp/.X$d-lock" ] || break
done
Xvfb ":$d" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$d"
wait_for 30 xdotool getdisplaygeometry || { echo "the virtual display did not start"; exit 1; }

"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w

# ---- the first instance -------------------------------------------------------
# A loader in the current folder and on the search path is never taken.
mkdir -p "$work/cwd" "$work/path"
cp "$fake_loader" "$work/cwd/WebView2Loader.dll"
cp "$fake_loader" "$work/path/WebView2Loader.dll"
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }
(cd "$work/cwd" && WINEPATH="$(winpath "$work/path")" TAVRIN_FAKE_WEBVIEW2_RECORD="$(winpath "$work/stray.txt")" \
  exec "$wine" "$exe") >"$work/first.out" 2>&1 &
first=$!

# It names the address it serves in its log, whose lines also go to standard
# error ("Tavrin starting on http://127.0.0.1:<port>"). Under Wine the log file
# itself stays off: Wine cannot give the administrator-only state folder an
# owner the program trusts, so the program logs to standard error only.
logs() { find "$WINEPREFIX/drive_c" -name tavrin.log 2>/dev/null; echo "$work/first.out"; }
start_line() {
  local f
  for f in $(logs); do grep -a -o 'Tavrin starting on http://127\.0\.0\.1:[0-9]*' "$f"; done | tail -1
}
url=""
for ((i = 0; i < 480; i++)); do
  url=$(start_line | sed 's/^Tavrin starting on //')
  [ -n "$url" ] && break
  sleep 0.25
done
[ -n "$url" ] || fail "the first instance logged no start line"
echo "the first instance serves $url"

# The health route, from Linux, once the server answers.
health() { curl -s -D "$work/health.headers" -o "$work/health.body" -w '%{http_code}' --max-time 5 "$url/api/health"; }
wait_for 120 bash -c "curl -sf --max-time 5 '$url/api/health'" || fail "/api/health never answered"
check_eq "GET /api/health status" 200 "$(health)"
grep -qi '^content-type: application/json' "$work/health.headers" || fail "/api/health is not JSON: $(cat "$work/health.headers")"
grep -qi '^cache-control: no-store' "$work/health.headers" || fail "/api/health may be cached: $(cat "$work/health.headers")"
grep -qi '^x-content-type-options: nosniff' "$work/health.headers" || fail "/api/health lacks its security headers"
body=$(cat "$work/health.body" 2>/dev/null)
nonce=$(printf '%s' "$body" | sed -n 's/.*"boot": *"\([^"]*\)".*/\1/p')
if printf '%s' "$body" | grep -q '"ok": *true' && [[ "$nonce" =~ ^[A-Za-z0-9_-]{32}$ ]]; then
  echo "ok: /api/health answers ok with a boot nonce of 32 base64url characters"
else
  fail "/api/health answered '$body'"
fi

# The web view cannot be hosted here: the elevated process asks about the
# download page in a message box (caption "Tavrin") and serves on meanwhile.
wait_for 120 xdotool search --name '^Tavrin$' || fail "the web-view-unavailable dialog never appeared"
dialog=$(xdotool search --name '^Tavrin$' 2>/dev/null | head -1)
xwd -root -silent -out "$out/webview-unavailable.xwd" && echo "screenshot: $out/webview-unavailable.xwd"

# ---- a second instance hands the focus to the first and exits -------------------
"$wine" "$exe" >"$work/second.out" 2>&1
check_eq "the second instance's exit code" 0 $?
# It gave way at the runtime lease and set the first one's focus event.
grep -a -q 'another Tavrin is running' "$work/second.out" || fail "the second instance did not hand over: $(cat "$work/second.out")"
kill -0 "$first" 2>/dev/null && echo "ok: the first instance still runs" || fail "the second start ended the first"

# ---- dismiss the dialog ("No": no browser); the program leaves through the gate --
if [ -n "$dialog" ]; then
  xdotool windowactivate --sync "$dialog" >/dev/null 2>&1 || xdotool windowfocus --sync "$dialog" >/dev/null 2>&1
  xdotool key --window "$dialog" n
fi
code=timeout
for ((i = 0; i < 480; i++)); do
  if ! kill -0 "$first" 2>/dev/null; then
    wait "$first"
    code=$?
    break
  fi
  sleep 0.25
done
check_eq "the first instance's exit code after the dialog" 0 "$code"
grep -a -q 'the app window could not start while elevated; not falling back to the browser (WebView2 runtime' $(logs) ||
  fail "the log does not show the elevated web-view-unavailable path"
grep -a -q 'no web view runtime on this PC' $(logs) || fail "the missing runtime was not told apart"
[ -e "$work/stray.txt" ] && fail "a loader outside the program's folder was loaded: $(cat "$work/stray.txt")"
"$wineserver" -w
# Only this prefix's processes count: other builds may run Wine meanwhile.
left=""
for pid in $(pgrep -f 'tavrin\.exe'); do
  tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && left="$left $pid"
done
if [ -n "$left" ]; then fail "tavrin.exe processes were left behind:$left"; else echo "ok: no process left"; fi

# ---- the headless command and the refused option ----------------------------------
# Elevated under Wine, it takes the lease and asks both consent stores to
# forget; neither can prove its administrator-only folder (the untrusted
# owner above), so each removal fails and the command answers 3 ("an answer
# could not be removed": the uninstaller deletes the files itself).
"$wine" "$exe" --forget-consent >"$work/forget.out" 2>&1
check_eq "--forget-consent exit code (elevated, the stores unverifiable under Wine)" 3 $?
grep -a -q 'forget-consent: ' "$work/forget.out" || fail "--forget-consent did not try the stores: $(cat "$work/forget.out")"
"$wine" "$exe" --no-such-option >/dev/null 2>&1
check_eq "an unknown option's exit code (usage error)" 5 $?
"$wineserver" -w

# ---- the program with the stand-in loader beside it navigates to its dashboard ----
app="$work/app"
mkdir -p "$app"
cp "$exe" "$(dirname "$exe")/changegate.dll" "$fake_loader" "$app/"
cp -r "$(dirname "$exe")/templates" "$(dirname "$exe")/static" "$app/"
calls="$work/calls.txt"
WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS=--remote-debugging-port=9222 TAVRIN_FAKE_WEBVIEW2_RECORD="$(winpath "$calls")" \
  "$wine" "$app/$(basename "$exe")" >"$work/hosted.out" 2>&1 &
hosted=$!
hosted_url=""
for ((i = 0; i < 480; i++)); do
  hosted_url=$(grep -a -o 'Tavrin starting on http://127\.0\.0\.1:[0-9]*' "$work/hosted.out" | tail -1 | sed 's/^Tavrin starting on //')
  [ -n "$hosted_url" ] && break
  sleep 0.25
done
[ -n "$hosted_url" ] || fail "the hosted run logged no start line: $(cat "$work/hosted.out")"
navigated() { grep -a -q "^Navigate $hosted_url/?launch=[A-Za-z0-9_-]\{43\}\$" "$calls"; }
if [ -n "$hosted_url" ] && wait_for 180 navigated; then
  echo "ok: the hosted run navigated its web view to the dashboard with a fresh launch capability"
else
  fail "the hosted run never navigated to its dashboard: $(cat "$calls" 2>/dev/null)"
fi
grep -a -q 'webview2_variables=0 apartment=sta' "$calls" ||
  fail "the environment was not made on an STA thread without WEBVIEW2_ variables: $(grep -a CreateCoreWebView2Environment "$calls")"
grep -a -q '^NavigateToString ' "$calls" || fail "the splash page was not shown first"
grep -a -q -e 'unexpected slot' -e '^off-thread' "$calls" && fail "the host called a wrong slot or from another thread: $(cat "$calls")"
cp "$calls" "$out/hosted-webview2-calls.txt" 2>/dev/null

# ---- driven from Linux: the power module and restore everything's preview ---------
# The launch address the web view was sent to opens a dashboard session for
# curl, whose page carries the session's CSRF token.
launch=$(grep -a -o "^Navigate $hosted_url/?launch=[A-Za-z0-9_-]\{43\}\$" "$calls" 2>/dev/null | tail -1 | sed 's/^Navigate //')
jar="$work/cookies.txt"
csrf=""
if [ -n "$launch" ]; then
  curl -s -c "$jar" -b "$jar" --max-time 30 -o "$work/page.html" "$launch"
  csrf=$(sed -n 's/.*"csrf_token": *"\([^"]*\)".*/\1/p' "$work/page.html" 2>/dev/null | head -1)
fi
post() {  # path body: the status, the answer in $work/post.body
  curl -s -b "$jar" -c "$jar" -X POST -H "Origin: $hosted_url" -H "X-Tavrin-CSRF: $csrf" \
    -H 'Content-Type: application/json' --data "$2" -o "$work/post.body" -w '%{http_code}' --max-time 180 "$hosted_url$1"
}
answered_ok() { grep -a -q '"ok": *true' "$work/post.body"; }
if [ -z "$csrf" ]; then
  fail "the launch address opened no dashboard session: $(head -c 300 "$work/page.html" 2>/dev/null)"
else
  echo "ok: the launch address opened a dashboard session"
  # Wine keeps no owner given to a file (it answers the Unix owner, which it
  # maps to the token user), so no protected object passes the program's owner
  # check: the power module's journal cannot be opened, and the apply and the
  # restore answer a failed line naming that cause instead of changing anything.
  check_eq "POST /api/module/power/apply status" 200 "$(post /api/module/power/apply '{}')"
  apply_answer=$(cat "$work/post.body")
  if answered_ok; then
    echo "ok: the power module applied"
    check_eq "POST /api/module/power/restore status" 200 "$(post /api/module/power/restore '{}')"
    answered_ok && echo "ok: the power module restored" || fail "the power restore answered $(cat "$work/post.body")"
  else
    printf '%s' "$apply_answer" | grep -a -q '\[FAILED\] Recovery record unavailable: A protected object has an untrusted owner' &&
      echo "ok: the power apply answers its failed line with the cause" ||
      fail "the power apply answered $apply_answer"
    check_eq "POST /api/module/power/restore status" 200 "$(post /api/module/power/restore '{}')"
    grep -a -q '\[FAILED\] .*A protected object has an untrusted owner' "$work/post.body" &&
      echo "ok: the power restore answers its failed line with the cause" ||
      fail "the power restore answered $(cat "$work/post.body")"
    echo "note: the power module is not applied and restored under Wine: Wine keeps no owner on a file, so no protected recovery record passes the owner check"
  fi
  check_eq "POST /api/recovery/restore-everything/preview status" 200 "$(post /api/recovery/restore-everything/preview '{}')"
  cp "$work/post.body" "$out/restore-everything-preview.json" 2>/dev/null
  grep -a -q 'needs to run as administrator' "$work/post.body" &&
    fail "the elevated program's preview asks for administrator rights: $(head -c 600 "$work/post.body")"
  if ! answered_ok; then
    grep -a -q 'could not be opened (A protected object has an untrusted owner)' "$work/post.body" &&
      echo "ok: the preview names why the recovery records could not be opened" ||
      fail "the preview does not name its cause: $(head -c 600 "$work/post.body")"
  else
    echo "ok: the preview ran"
  fi
fi
kill -0 "$hosted" 2>/dev/null && echo "ok: the hosted run keeps running" || fail "the hosted run ended: $(cat "$work/hosted.out")"
"$wineserver" -k >/dev/null 2>&1
wait "$hosted" 2>/dev/null
"$wineserver" -w

# ---- the web view host against the stand-in loader, on the virtual display ---------
"$wine" "$host_tests" >"$work/host.out" 2>&1
rc=$?
grep -E '^\[ *(OK|FAILED|SKIPPED) *\]' "$work/host.out" || true
check_eq "the web view host cases" 0 $rc
grep -q '\[  SKIPPED \]' "$work/host.out" && fail "a web view host case was skipped on the virtual display"
[ $rc -eq 0 ] || cat "$work/host.out"

# ---- the desktop conformance cases, on the virtual display -------------------------
"$wine" "$conformance" --gtest_filter='DesktopConformance.*' >"$work/desktop.out" 2>&1
rc=$?
cat "$work/desktop.out" | grep -E '^\[ *(OK|FAILED|SKIPPED) *\]' || true
check_eq "the desktop conformance cases" 0 $rc
grep -q '\[  SKIPPED \]' "$work/desktop.out" && fail "a desktop conformance case was skipped on the virtual display"

if [ $failures -ne 0 ]; then
  echo "--- first instance output:"; cat "$work/first.out"
  echo "--- log:"; cat $(logs) 2>/dev/null | tail -60
  echo "$failures check(s) failed"
  exit 1
fi
echo "every whole-program check passed"
