#!/usr/bin/env bash
# Installs what is missing, builds the optimised development build (the "run"
# preset: RelWithDebInfo with the development switches) and starts Tavrin
# against the simulated PC (state under $TAVRIN_SIM_ROOT, default ~/.tavrin-sim).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The dashboard's browser libraries, pinned by web/package-lock.json.
if [ ! -f web/node_modules/preact/package.json ] || [ ! -f web/node_modules/uplot/package.json ]; then
  (cd web && npm ci --no-audit --no-fund)
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset run >/dev/null
cmake --build --preset run -j "$jobs" --target tavrin
exec build/run/src/tavrin "$@"
