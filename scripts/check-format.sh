#!/usr/bin/env bash
# Fails when a C++ file of the repo differs from what clang-format (Debian's)
# makes of it under .clang-format; lists the files and the first differences.
# Fix with: clang-format -i <file>...
set -euo pipefail
cd "$(dirname "$0")/.."

format=$(command -v clang-format || true)
[ -n "$format" ] || { echo "clang-format is missing (bash scripts/install-deps.sh)" >&2; exit 1; }

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path ./build -prune -o -path '*/node_modules' -prune -o \
                            \( -name '*.cpp' -o -name '*.h' \) -type f -print | sed 's|^\./||' | sort)
fi

# In batches on every core; --dry-run --Werror names each spot that differs.
jobs=$(nproc 2>/dev/null || echo 2)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! printf '%s\0' "${files[@]}" |
     xargs -0 -P "$jobs" -n 40 "$format" --style=file --dry-run --Werror 2> "$log"; then
  echo "These files differ from .clang-format (clang-format -i them):" >&2
  grep -oE '^[^:]+:[0-9]+:[0-9]+: error' "$log" | sed 's/: error$//' | head -40 | sed 's/^/  /' >&2
  exit 1
fi
echo "Formatting: ${#files[@]} files match .clang-format"
