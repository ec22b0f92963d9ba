#!/usr/bin/env bash
# Configures and builds. Usage: scripts/build.sh [release|debug|asan|tsan] [targets...]  (default: release)
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-release}
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  debug)   args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  # The sanitizer builds cover the core; the window shell is tested once, in the release build, and the benchmark
  # runs from the release build only. They optimise less and keep only line tables: enough for the sanitizers'
  # stack traces, at two thirds of the compile time of -O2 -g, which for these builds is most of the test
  # command's time. The AddressSanitizer build is clang's, with the libFuzzer targets beside the suites
  # (scripts/fuzz.sh runs them): one build serves both, and clang instruments faster than GCC.
  asan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only -DNDEBUG"
                 -DCMAKE_CXX_COMPILER=clang++ -DTOLVANE_SANITIZE=address,undefined -DTOLVANE_BUILD_FUZZERS=ON
                 -DTOLVANE_BUILD_SHELL=OFF -DTOLVANE_BUILD_BENCH=OFF) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
                 -DTOLVANE_SANITIZE=thread -DTOLVANE_BUILD_SHELL=OFF -DTOLVANE_BUILD_BENCH=OFF) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac

dir="build/$kind"
# Rebuilds after a branch switch or in a second clone reuse objects when ccache is there.
if command -v ccache >/dev/null; then args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$dir" -G Ninja "${args[@]}" ${TOLVANE_CMAKE_ARGS:-} >/dev/null
shift || true
cmake --build "$dir" -j "$(nproc)" ${1:+--target "$@"}
