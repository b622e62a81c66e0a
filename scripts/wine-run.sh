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
exec "$wine" "$@"
