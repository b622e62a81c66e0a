#!/usr/bin/env bash
# Runs a Windows test program under Wine with a throw-away prefix per build
# folder, quietly. Used as CMake's cross-compiling emulator.
set -euo pipefail
prefix="${TAVRIN_WINEPREFIX:-${TMPDIR:-/tmp}/tavrin-wine-$(id -u)}"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
exec "$wine" "$@"
