#!/usr/bin/env bash
# Runs a command on a private X display (Xvfb) with a light window manager (openbox) and a private D-Bus
# session bus, then tears them down. Usage: scripts/with_display.sh [--no-wm] COMMAND [ARGS...]
set -euo pipefail

wm=1
if [[ ${1:-} == --no-wm ]]; then wm=0; shift; fi

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# -noreset: by default the server resets when its last client leaves, dropping any client that is connecting
# right then; a window manager started at that moment fails with "Failed to open the display".
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
# Generous waits: a loaded machine (a parallel build) can take seconds to start either.
for _ in $(seq 600); do [[ -s $work/display ]] && break; sleep 0.05; done
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export NO_AT_BRIDGE=1  # no accessibility bus to start for every test
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

if ((wm)); then
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 600); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.05; done
  wmctrl -m >/dev/null 2>&1 || { echo "openbox did not start on $DISPLAY" >&2; cat "$work/xvfb.log" "$work/openbox.log" >&2; exit 1; }
fi

set +e
dbus-run-session -- "$@"
status=$?
exit "$status"
