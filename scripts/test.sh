#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers on, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# The JavaScript test packages (socket.io-client, playwright-core), pinned by
# tests/js/package-lock.json, and the dashboard's browser libraries, pinned by
# web/package-lock.json and copied into the resource folder by the build.
# Installed once; a machine that has them needs no network for this step.
if [ ! -f tests/js/node_modules/socket.io-client/package.json ] ||
   [ ! -f tests/js/node_modules/playwright-core/package.json ]; then
  (cd tests/js && npm ci --no-audit --no-fund)
fi
if [ ! -f web/node_modules/preact/package.json ] || [ ! -f web/node_modules/uplot/package.json ]; then
  (cd web && npm ci --no-audit --no-fund)
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs"

# The Windows build: the platform conformance suite against the real Windows
# API, run under Wine.
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j "$jobs"
ctest --test-dir build/win64 --output-on-failure -j 2
