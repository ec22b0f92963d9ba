#!/usr/bin/env bash
# What the desktop application costs: proportional memory (PSS) of the program and every process it starts, and
# their CPU over a while with the window shown, then hidden in the tray for a few minutes; then how long the window
# takes to come back from the tray with the page as it was. Runs on a private display, window manager and session bus with a tray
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
# Times each of the program's threads was put to sleep and woken (context switches): "TID COUNT" lines.
switches() {
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" '/ctxt_switches/ { n += $2 } END { print tid, n }' "$task/status" 2>/dev/null || true
  done | sort
}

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
  switches "$program_pid" >"$home/switches.before"
  sleep "$seconds"
  for p in $pids; do ((after += $(cpu_ns "$p"))); done
  cpu=$(awk -v ns=$((after - before)) -v s="$seconds" 'BEGIN { printf "%.2f", 100 * ns / 1e9 / s }')
  # Threads that began or ended meanwhile are left out.
  wakeups=$(switches "$program_pid" | join "$home/switches.before" - |
            awk -v s="$seconds" '{ n += $3 - $2 } END { printf "%.1f", n / s }')
}

window() { xdotool search --onlyvisible --name '^Tolvane Bridge$' 2>/dev/null | head -n1; }
shot() { import -window "$1" "$2" 2>/dev/null; }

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

# Shown again from the tray's "Show Tolvane Bridge": the time until the window is mapped, and until it shows what it
# showed before it was hidden (the page's status and all), read from screenshots.
read -r _ item_name item_path < <(grep -m1 "^registered" "$home/watcher.log")
read -r mapped_ms same_ms differing < <(/usr/bin/python3 - "$item_name" "$item_path" "$home" <<'PY'
import subprocess, sys, time
import dbus
name, path, home = sys.argv[1:]
bus = dbus.SessionBus()
props = dbus.Interface(bus.get_object(name, path), dbus.PROPERTIES_IFACE)
menu = dbus.Interface(bus.get_object(name, props.Get("org.kde.StatusNotifierItem", "Menu")), "com.canonical.dbusmenu")
show = next(int(c[0]) for c in menu.GetLayout(0, -1, ["label"])[1][2] if c[1].get("label") == "Show Tolvane Bridge")
asked = time.monotonic()
menu.Event(show, "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))
mapped = same = None
differing = "-"
while time.monotonic() < asked + 10 and same is None:
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tolvane Bridge$"], capture_output=True,
                           text=True).stdout.split()
    if found:
        mapped = mapped or round(1000 * (time.monotonic() - asked))
        subprocess.run(["import", "-window", found[0], f"{home}/after.png"])
        differing = subprocess.run(["compare", "-metric", "AE", f"{home}/before.png", f"{home}/after.png", "null:"],
                                   capture_output=True, text=True).stderr.strip()
        # A repaint of the whole window can shade a few pixels of the cards' rounded corners differently from the
        # picture drawn bit by bit before (also when the page stayed loaded); a changed text differs in hundreds.
        if differing.isdigit() and int(differing) <= 100:
            same = round(1000 * (time.monotonic() - asked))
    time.sleep(0.02)
print(mapped or "never", same or "never", differing)
PY
)
if [[ $same_ms == never ]]; then
  cp "$home/before.png" /tmp/tolvane-footprint-before.png
  cp "$home/after.png" /tmp/tolvane-footprint-after.png 2>/dev/null || true
fi

echo "| | processes (PSS) | total PSS | CPU | program's wake-ups |"
echo "|---|---|---|---|---|"
echo "| window shown | $shown_memory | **$shown_total MB** | $shown_cpu % | $shown_wakeups /s |"
echo "| hidden for ${hidden_seconds} s | $hidden_memory | **$hidden_total MB** | $hidden_cpu % | $hidden_wakeups /s |"
echo
echo "Shown again from the tray: the window mapped after ${mapped_ms} ms; the same picture as before it was hidden"
if [[ $same_ms == never ]]; then
  echo "never within 10 s ($differing pixels differ at the last look: /tmp/tolvane-footprint-{before,after}.png)."
else
  echo "after ${same_ms} ms ($differing pixels differ)."
fi
