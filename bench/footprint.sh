#!/usr/bin/env bash
# What the desktop application costs: proportional memory (PSS) of the program and every process it starts, and
# their CPU over a while with the window shown, then hidden in the tray for a few minutes; then how long the window
# takes to come back with the page as it was. Runs on a private display, window manager and session bus with a tray
# host (scripts/with_display.sh, tests/shell/sni_watcher.py); prints Markdown tables.
# Usage: bench/footprint.sh [PROGRAM] [SECONDS] [HIDDEN_SECONDS]
#   (default: build/release/app/tolvane-bridge, 30, 120: CPU is measured over SECONDS; the hidden figures are taken
#   after the window has been hidden for HIDDEN_SECONDS)
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath "${1:-build/release/app/tolvane-bridge}")
seconds=${2:-30}
hidden_seconds=${3:-120}

if [[ -z ${TOLVANE_FOOTPRINT_INSIDE:-} ]]; then
  exec env TOLVANE_FOOTPRINT_INSIDE=1 scripts/with_display.sh "$0" "$program" "$seconds" "$hidden_seconds"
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
# Times the program's threads were put to sleep and woken (context switches, every thread summed).
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ { n += $2 } END { printf "%d", n }'; }

# Every process's PSS as "name N MB, ..." in `memory`, their sum in `total`.
measure_memory() {
  memory=()
  total=0
  for p in $(family); do
    mb=$(pss_mb "$p")
    memory+=("$(name "$p") $mb MB")
    ((total += mb))
  done
  memory_text=$(IFS=,; echo "${memory[*]}" | sed 's/,/, /g')
}

# CPU of the whole family over `seconds`, as a share of one core, in `cpu`; the program's own wake-ups per second
# over the same time in `wakeups`.
measure_cpu() {
  local before=0 after=0 pids woken
  pids=$(family)
  for p in $pids; do ((before += $(cpu_ns "$p"))); done
  woken=$(switches "$program_pid")
  sleep "$seconds"
  for p in $pids; do ((after += $(cpu_ns "$p"))); done
  cpu=$(awk -v ns=$((after - before)) -v s="$seconds" 'BEGIN { printf "%.2f", 100 * ns / 1e9 / s }')
  wakeups=$(awk -v n=$(($(switches "$program_pid") - woken)) -v s="$seconds" 'BEGIN { printf "%.1f", n / s }')
}

window() { xdotool search --onlyvisible --name '^Tolvane Bridge$' 2>/dev/null | head -n1; }
shot() { import -window "$1" "$2" 2>/dev/null; }
now_ms() { date +%s%3N; }

for _ in $(seq 200); do [[ -n $(window) ]] && break; sleep 0.1; done
[[ -n $(window) ]] || { echo "no window" >&2; cat "$home/program.log" >&2; exit 1; }
sleep 10  # the page loaded and settled
shot "$(window)" "$home/before.png"
measure_memory
shown_memory=$memory_text shown_total=$total
measure_cpu
shown_cpu=$cpu shown_wakeups=$wakeups

wmctrl -c "Tolvane Bridge"  # closing hides the window to the tray
sleep "$((hidden_seconds - seconds))"
measure_memory
hidden_memory=$memory_text hidden_total=$total
measure_cpu
hidden_cpu=$cpu hidden_wakeups=$wakeups

# Shown again by a second launch, as the desktop's launcher would: the time until the window is mapped, and until
# it shows what it showed before it was hidden (the page's status and all), read from screenshots.
asked=$(now_ms)
HOME=$home "$program" --no-scan >/dev/null 2>&1
mapped_ms= same_ms=
for _ in $(seq 100); do
  id=$(window)
  if [[ -n $id ]]; then
    [[ -z $mapped_ms ]] && mapped_ms=$(($(now_ms) - asked))
    shot "$id" "$home/after.png"
    if [[ $(compare -metric AE "$home/before.png" "$home/after.png" null: 2>&1) == 0 ]]; then
      same_ms=$(($(now_ms) - asked))
      break
    fi
  fi
  sleep 0.05
done

echo "| | processes (PSS) | total PSS | CPU | program's wake-ups |"
echo "|---|---|---|---|---|"
echo "| window shown | $shown_memory | **$shown_total MB** | $shown_cpu % | $shown_wakeups /s |"
echo "| hidden for ${hidden_seconds} s | $hidden_memory | **$hidden_total MB** | $hidden_cpu % | $hidden_wakeups /s |"
echo
echo "Shown again (a second launch): the window mapped after ${mapped_ms:-never} ms; the same picture as before it was"
echo "hidden after ${same_ms:-never (still different after 5 s and more)} ms."
