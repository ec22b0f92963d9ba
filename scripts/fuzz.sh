#!/usr/bin/env bash
# Builds the libFuzzer targets (in the AddressSanitizer build, build/asan) and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds per target]
# Fails when any target reports a finding. libFuzzer exits non-zero on a crash, leak, timeout or out-of-memory, and
# writes the input that caused it under build/asan/findings/<target>/, which is kept for the developer.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(control_message data_frame ssdp_datagram update_manifest ui_request)
scripts/build.sh asan "${targets[@]/#/fuzz_}"

findings=build/asan/findings
failed=()
for t in "${targets[@]}"; do
  corpus=$(mktemp -d)
  cp tests/fuzz/seeds/"$t"/* "$corpus"/
  artifacts="$findings/$t"
  rm -rf "$artifacts" && mkdir -p "$artifacts"
  log="$findings/$t.log"
  echo "fuzzing $t for ${seconds}s"
  status=0
  build/asan/tests/fuzz/fuzz_"$t" -max_total_time="$seconds" -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" >"$log" 2>&1 || status=$?
  rm -rf "$corpus"
  if ((status == 0)) && [[ -z "$(ls -A "$artifacts")" ]]; then
    grep -E '^stat::number_of_executed_units' "$log" || true
    continue
  fi
  failed+=("$t")
  {
    echo "fuzz_$t: finding (exit status $status); full output in $log"
    # The sanitizer's or libFuzzer's report, from its first line to the end of the run.
    sed -n '/==[0-9]*== *ERROR\|deadly signal\|ERROR: libFuzzer/,$p' "$log" | head -n 80
    for artifact in "$artifacts"/*; do [[ -e "$artifact" ]] && echo "input kept at $artifact"; done
  } >&2
done

passed=$((${#targets[@]} - ${#failed[@]}))
echo "fuzz: ${passed} passed, ${#failed[@]} failed"
((${#failed[@]} == 0))
