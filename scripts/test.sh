#!/usr/bin/env bash
# Installs every dependency, builds and runs every test: the suite in a release build (with the window and tray
# tests), the page's and the package's tests, then the suite again under
# AddressSanitizer+UndefinedBehaviorSanitizer and under ThreadSanitizer, then a bounded run of each fuzz target.
# TOLVANE_QUICK=1 stops after the release suite, the page tests and the package tests; TOLVANE_FUZZ_SECONDS sets
# the fuzz time per target (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/check_tools.sh

# Each phase's heading says when it began, so that a slow run shows where its time went.
phase() { echo "== $1 (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }

run_suite() {
  local kind=$1
  phase "$kind build and tests"
  scripts/build.sh "$kind"
  ctest --test-dir "build/$kind" --no-tests=error --output-on-failure -j "$(nproc)" --timeout 600
}

run_suite release
phase "page tests"
scripts/test_ui.sh
phase "package"
scripts/test_package.sh
if [[ "${TOLVANE_QUICK:-0}" == 1 ]]; then exit 0; fi
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite asan
TSAN_OPTIONS=halt_on_error=1 run_suite tsan
phase "fuzzing"
scripts/fuzz.sh "${TOLVANE_FUZZ_SECONDS:-20}"
phase "done"
