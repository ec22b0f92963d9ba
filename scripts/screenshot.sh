#!/usr/bin/env bash
# Screenshot of the window for the README: the program (build/release) on a private display with a window
# manager, with a fresh home. Usage: scripts/screenshot.sh [OUTPUT.png] [program options...]
# (default docs/window.png; e.g. --ui-root ui to show the page folder instead of the built-in copy).
# TOLVANE_SCREENSHOT_SIZE=400x520 resizes the window's inside first; TOLVANE_SCREENSHOT_LOCALE=de shows the page in
# that language (the language is a setting, English until the user picks another).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/window.png}
shift || true
program=${TOLVANE_PROGRAM:-build/release/app/tolvane-bridge}
mkdir -p "$(dirname "$out")"

if [[ -z ${TOLVANE_SCREENSHOT_INNER:-} ]]; then
  exec scripts/with_display.sh env TOLVANE_SCREENSHOT_INNER=1 "$0" "$out" "$@"
fi

home=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$home"' EXIT
if [[ -n ${TOLVANE_SCREENSHOT_LOCALE:-} ]]; then
  mkdir -p "$home/.config/tolvane-bridge"
  printf '{"locale": "%s"}\n' "$TOLVANE_SCREENSHOT_LOCALE" >"$home/.config/tolvane-bridge/config.json"
fi
HOME=$home "$program" --no-scan --service ws://127.0.0.1:9/bridge "$@" >"$home/log" 2>&1 &
pid=$!
window=
for _ in $(seq 200); do
  window=$(xdotool search --onlyvisible --name '^Tolvane Bridge$' 2>/dev/null | head -n1) && [[ -n $window ]] && break
  sleep 0.1
done
[[ -n $window ]] || { echo "no window appeared" >&2; cat "$home/log" >&2; exit 1; }
if [[ -n ${TOLVANE_SCREENSHOT_SIZE:-} ]]; then
  xdotool windowsize --sync "$window" "${TOLVANE_SCREENSHOT_SIZE%x*}" "${TOLVANE_SCREENSHOT_SIZE#*x}"
fi
sleep "${TOLVANE_SCREENSHOT_WAIT:-3}"  # the page's first status poll and fonts
# The frame's parent is the window manager's decoration: the picture includes the title bar.
frame=$(xwininfo -id "$window" -children | awk '/Parent window id/ {print $4}')
import -window "${frame:-$window}" "$out"
echo "wrote $out"
