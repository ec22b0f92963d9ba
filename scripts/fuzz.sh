#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a bounded time. Usage: scripts/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(control_message data_frame ssdp_datagram update_manifest ui_request)
scripts/build.sh fuzz "${targets[@]/#/fuzz_}"
for t in "${targets[@]}"; do
  corpus=$(mktemp -d)
  cp tests/fuzz/seeds/"$t"/* "$corpus"/
  echo "fuzzing $t for ${seconds}s"
  build/fuzz/tests/fuzz/fuzz_"$t" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 "$corpus" 2>&1 \
    | grep -E '^(stat::number_of_executed_units|==[0-9]+==ERROR|SUMMARY)' || true
  # libFuzzer leaves crash-* files on a finding; fail the run if there is one.
  if ls crash-* leak-* timeout-* >/dev/null 2>&1; then echo "fuzz_$t found a failure" >&2; exit 1; fi
  rm -rf "$corpus"
done
