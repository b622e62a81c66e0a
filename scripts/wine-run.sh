#!/usr/bin/env bash
# Runs a Windows test program under Wine with a throw-away prefix per build
# folder, quietly. Used as CMake's cross-compiling emulator.
set -euo pipefail
prefix="${TAVRIN_WINEPREFIX:-${TMPDIR:-/tmp}/tavrin-wine-$(id -u)}"
# A program that faults ends at once (its fault line printed), instead of
# waiting in Wine's debugger until the test's time-out.
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
# The first program on a fresh machine makes the prefix; two tests starting
# together would both make it and one would lose its server. One makes it
# (and waits for its server to write it out) while the others wait.
if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    "$wine" wineboot -i >/dev/null 2>&1 || true
    server=$(command -v wineserver || true)
    [ -n "$server" ] || server=/usr/lib/wine/wineserver64
    [ -x "$server" ] && "$server" -w || true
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
