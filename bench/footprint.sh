#!/usr/bin/env bash
# What the desktop application costs: proportional memory (PSS) of the program and every process it starts, and
# their CPU over a while with the window shown, then hidden in the tray. Runs on a private display, window manager
# and session bus with a tray host (scripts/with_display.sh, tests/shell/sni_watcher.py); prints a Markdown table.
# Usage: bench/footprint.sh [PROGRAM] [SECONDS]   (default: build/release/app/tolvane-bridge, 30)
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath "${1:-build/release/app/tolvane-bridge}")
seconds=${2:-30}

if [[ -z ${TOLVANE_FOOTPRINT_INSIDE:-} ]]; then
  exec env TOLVANE_FOOTPRINT_INSIDE=1 scripts/with_display.sh "$0" "$program" "$seconds"
fi

home=$(mktemp -d)
watcher_pid=
program_pid=
cleanup() {
  [[ -n $program_pid ]] && kill "$program_pid" 2>/dev/null && wait "$program_pid" 2>/dev/null
  [[ -n $watcher_pid ]] && kill "$watcher_pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT

/usr/bin/python3 tests/shell/sni_watcher.py >"$home/watcher.log" &
watcher_pid=$!
sleep 1
# No scan and an unreachable service: the costs are the window's and the page's, not the network's.
HOME=$home "$program" --no-scan --service ws://127.0.0.1:9/bridge >"$home/program.log" 2>&1 &
program_pid=$!

# The program and its descendants (the web engine's processes).
family() {
  local pids=("$program_pid") i=0
  while ((i < ${#pids[@]})); do
    for child in $(cat /proc/"${pids[i]}"/task/*/children 2>/dev/null); do pids+=("$child"); done
    ((++i))
  done
  echo "${pids[@]}"
}
name() { tr -d '\n' </proc/"$1"/comm 2>/dev/null; }
pss_mb() { awk '/^Pss:/ { kb += $2 } END { printf "%.0f", kb / 1024 }' /proc/"$1"/smaps_rollup 2>/dev/null || echo 0; }
# Nanoseconds on a CPU, every thread summed (schedstat is exact; the clock-tick counts of /proc/PID/stat are too
# coarse for a process that wakes a few times a second).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ ns += $1 } END { printf "%d", ns }'; }

# CPU of the whole family over `seconds`, as a share of one core.
cpu_percent() {
  local before=0 after=0 pids
  pids=$(family)
  for p in $pids; do ((before += $(cpu_ns "$p"))); done
  sleep "$seconds"
  for p in $pids; do ((after += $(cpu_ns "$p"))); done
  awk -v ns=$((after - before)) -v s="$seconds" 'BEGIN { printf "%.2f", 100 * ns / 1e9 / s }'
}

for _ in $(seq 200); do wmctrl -l | grep -q "Tolvane Bridge" && break; sleep 0.1; done
wmctrl -l | grep -q "Tolvane Bridge" || { echo "no window" >&2; cat "$home/program.log" >&2; exit 1; }
sleep 10  # the page loaded and settled
memory=()
total=0
for p in $(family); do
  mb=$(pss_mb "$p")
  memory+=("$(name "$p") $mb MB")
  ((total += mb))
done
shown=$(cpu_percent)
wmctrl -c "Tolvane Bridge"  # closing hides the window to the tray
sleep 2
hidden=$(cpu_percent)

echo "| processes (PSS) | total PSS | CPU, window shown | CPU, hidden in the tray |"
echo "|---|---|---|---|"
echo "| $(IFS=,; echo "${memory[*]}" | sed 's/,/, /g') | **$total MB** | $shown % | $hidden % |"
