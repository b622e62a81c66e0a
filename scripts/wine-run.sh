#!/usr/bin/env bash
# Runs a Windows test program under Wine with a throw-away prefix, quietly.
# Used as CMake's cross-compiling emulator, which names a prefix in the build
# folder (TAVRIN_WINEPREFIX), so a fresh build never takes up a prefix some
# earlier run left in the temporary folder.
set -euo pipefail
prefix="${TAVRIN_WINEPREFIX:-${TMPDIR:-/tmp}/tavrin-wine-$(id -u)}"
# A half-made prefix is removed and made again, so it must be a folder of its own.
case "$prefix" in "" | / | "${HOME:-/}" | "${HOME:-}/") echo "wine-run.sh: no prefix folder of its own: '$prefix'" >&2; exit 2 ;; esac
# A program that faults ends at once (its fault line printed), instead of
# waiting in Wine's debugger until the test's time-out.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
# The first program on a fresh machine makes the prefix; two tests starting
# together would both make it and one would lose its server. One makes it
# (and waits for its server to write it out) while the others wait. A prefix
# counts as made only once that has finished and its C: drive is there: one
# left half-made (a run stopped during wineboot) is made again, not used.
made="$prefix/.tavrin-made"
prefix_made() { [ -f "$made" ] && [ -e "$prefix/dosdevices/c:" ]; }
if ! prefix_made; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if ! prefix_made; then
    server=$(command -v wineserver || true)
    [ -n "$server" ] || server=/usr/lib/wine/wineserver64
    [ -x "$server" ] && "$server" -k >/dev/null 2>&1 || true
    rm -rf "$prefix"
    "$wine" wineboot -i >/dev/null 2>&1 || true
    [ -x "$server" ] && "$server" -w || true
    if [ ! -e "$prefix/dosdevices/c:" ]; then
      echo "wine-run.sh: Wine made no C: drive in $prefix" >&2
      exit 1
    fi
    touch "$made"
  fi
  flock -u 9
  exec 9>&-
fi
# The program's output goes through a file rather than straight to the
# caller: a helper process Wine leaves behind (a headless console host that
# outlived its program has been seen here) would otherwise keep the caller's
# pipe open, and ctest waits on that pipe until the test's time-out.
out=$(mktemp "${TMPDIR:-/tmp}/tavrin-wine-out.XXXXXX")
rc=0
"$wine" "$@" >"$out" 2>&1 || rc=$?
cat "$out"
rm -f "$out"
exit "$rc"
