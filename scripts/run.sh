#!/usr/bin/env bash
# Installs every dependency, builds and starts the bridge. Arguments go to the program. With a display
# (DISPLAY or WAYLAND_DISPLAY) it opens the window and the tray; without one, or with --headless, it runs headless.
# Run through sudo, it installs and builds as root and then starts the program as the user who ran sudo, with that
# user's settings, session bus and runtime folder: the bridge and its key belong to that user, not to root.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
program=$PWD/build/release/app/tolvane-bridge
if [[ $EUID == 0 && -n ${SUDO_USER:-} && $SUDO_USER != root ]]; then
  uid=$(id -u "$SUDO_USER")
  session=()
  # sudo drops what the desktop session set; the user's own runtime folder holds its bus.
  if [[ -d /run/user/$uid ]]; then
    session+=(XDG_RUNTIME_DIR="/run/user/$uid")
    [[ ! -S /run/user/$uid/bus ]] || session+=(DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus")
  fi
  # runuser sets HOME, USER and LOGNAME to the user's; DISPLAY and XAUTHORITY pass through sudo as they came.
  exec runuser -u "$SUDO_USER" -- env "${session[@]}" "$program" "$@"
fi
exec "$program" "$@"
