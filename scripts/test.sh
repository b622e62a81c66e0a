#!/usr/bin/env bash
# Installs what is missing and runs every check CI runs:
#   the formatting (clang-format against .clang-format),
#   the batches of the test builds (scripts/check-unity.py),
#   ASan+UBSan: every test,
#   release (-O2, warnings are errors): the program and the bench programs
#     built, and the change journal's suites run (core, change gate, crash),
#   ThreadSanitizer: the core, change gate and app suites and the push channel's client test,
#   the fuzz targets (clang, libFuzzer): a short run each, side by side,
#   the Windows build: the platform conformance suite under Wine.
# The builds run side by side in four lanes (ninja holds the load near the
# core count); each lane's output goes to build/ci-logs/<lane>.log and is shown
# when the lane fails.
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

bash scripts/check-format.sh

jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${TAVRIN_FUZZ_SECONDS:-45}
logs=build/ci-logs
mkdir -p "$logs"
start=$SECONDS

# The sanitizer build keeps its line tables: the logging suite checks the
# names a thrown exception's trace reads from them.
for preset in asan release; do cmake --preset "$preset" >/dev/null; done
# ThreadSanitizer's reports name the functions of a race from the symbol
# table; line tables (-g1) would cost a fifth of that build's compile time.
# A race found here is run again with the preset's -g1 for its lines. So do
# the fuzz runs' reports of a crash (a twelfth of that build's compile time),
# whose input is kept and run again in the preset's build for its lines.
no_lines=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG")
cmake --preset tsan "${no_lines[@]}" >/dev/null
cmake --preset fuzz "${no_lines[@]}" >/dev/null
# The Windows build is checked here (it compiles with warnings as errors and
# its platform layer passes the conformance suite under Wine), not shipped:
# -O1 gives the compiler's flow warnings at a third less compile time than
# the preset's -O3 for the program people install, and the program's own
# libraries compile in batches, as in the other test builds (half the
# file-by-file time; the release lane compiles the same files one by one, and
# the Windows backend, platform/win32, stays file by file here too).
cmake --preset win64 -DCMAKE_C_FLAGS_RELEASE="-O1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O1 -DNDEBUG" \
  -DTAVRIN_UNITY_LIBS=ON >/dev/null
# The test builds compile the libraries, the sim and the test programs in
# batches of files; no batch may hold two helpers of one name (a call could
# take the other file's). In the Linux builds a batched library or test
# program, and a fuzz target, reads the JSON library, GoogleTest and the
# common standard headers from one header precompiled per build (TAVRIN_PCH);
# the release build's libraries, compiled file by file, read them as written,
# so each of their files still shows that it includes what it uses.
python3 scripts/check-unity.py build/asan build/tsan build/fuzz build/win64

# Every ninja may start up to $jobs compiles but none while the load is above
# $jobs, so the lanes share the cores instead of multiplying the load.
build() { local preset=$1; shift; cmake --build --preset "$preset" -j "$jobs" "$@" -- -l "$jobs"; }
stamp() { echo "[$(( SECONDS - start ))s] $*"; }

lane_asan() {
  build asan && stamp "asan built" &&
  ctest --test-dir build/asan --output-on-failure -j "$jobs" && stamp "asan tests passed"
}
# The optimised build compiles every library with warnings as errors; of the
# test suites it runs the journal's, whose crash-consistency matters most when
# the optimiser reorders code (the sanitizer lane runs every suite).
release_suites=(tavrin_core_tests tavrin_changegate_tests tavrin_crash_tests)
# ThreadSanitizer runs the suites of the tsan test preset only (CMakePresets.json),
# so it builds only them and the server program the push channel's test starts.
tsan_targets=(tavrin_core_tests tavrin_changegate_tests tavrin_app_tests socketio_test_server)
# The ThreadSanitizer build starts as soon as the optimised build is done and
# compiles while the journal's suites run (its output follows theirs in the
# lane's log), so the lane's chain no longer waits for them.
lane_release() {
  build release --target tavrin bench_programs "${release_suites[@]}" &&
    stamp "release built (the program, the bench programs, the journal's suites)" || return 1
  local tsan_log=$logs/release-tsan-build.log tsan_pid release_rc=0 tsan_rc=0
  ( build tsan --target "${tsan_targets[@]}" ) > "$tsan_log" 2>&1 &
  tsan_pid=$!
  ctest --test-dir build/release --output-on-failure -j "$jobs" \
    -R "^($(IFS='|'; echo "${release_suites[*]}"))(/[0-9]+)?\$" || release_rc=$?
  [ "$release_rc" -eq 0 ] && stamp "release tests passed"
  wait "$tsan_pid" || tsan_rc=$?
  cat "$tsan_log"
  [ "$release_rc" -eq 0 ] && [ "$tsan_rc" -eq 0 ] || return 1
  stamp "tsan built (its suites and the push channel's test server)" &&
  ctest --preset tsan && stamp "tsan tests passed"
}
# The fuzz runs and the Windows build are lanes of their own: one after the
# other they were the longest chain of the run, ending in the Wine suites.
lane_fuzz() {
  build fuzz && stamp "fuzz targets built" &&
  bash scripts/fuzz.sh "$fuzz_seconds" && stamp "fuzz runs passed"
}
lane_win64() {
  build win64 && stamp "win64 built" &&
  ctest --test-dir build/win64 --output-on-failure -j 2 && stamp "win64 tests passed"
}

lanes=(asan release fuzz win64)
pids=()
for lane in "${lanes[@]}"; do
  ( "lane_$lane" ) > "$logs/$lane.log" 2>&1 &
  pids+=($!)
done
failed=()
for i in "${!lanes[@]}"; do
  if ! wait "${pids[$i]}"; then failed+=("${lanes[$i]}"); fi
done
for lane in "${lanes[@]}"; do grep -E '^\[[0-9]+s\] ' "$logs/$lane.log" || true; done
for lane in "${failed[@]}"; do
  echo "===== lane $lane FAILED; the end of $logs/$lane.log:" >&2
  tail -n 150 "$logs/$lane.log" >&2
done
[ ${#failed[@]} -eq 0 ] || exit 1
stamp "every check passed"
