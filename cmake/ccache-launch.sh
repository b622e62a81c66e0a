#!/bin/sh
# Compiler launcher: compiles through ccache, and compiles directly when ccache
# itself cannot work (its cache folder missing, unwritable or full), so a cache
# problem never fails a build. The compiler's own errors pass through as they
# are. Usage: ccache-launch.sh <source root> <ccache> <compiler> <args...>
root=$1
ccache=$2
shift 2
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# pch_defines and time_macros: the precompiled headers' compiles and their
# users are cached (ccache cannot see a #define or a time macro behind one).
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
out=$("$ccache" "$@" 2>&1)
rc=$?
if [ "$rc" -ne 0 ] && printf '%s\n' "$out" | grep -q '^ccache: error:'; then
  printf '%s\n' "$out" | grep '^ccache: error:' | sed 's/^/note: compiling without the cache: /' >&2
  exec "$@"
fi
if [ -n "$out" ]; then printf '%s\n' "$out" >&2; fi
exit "$rc"
