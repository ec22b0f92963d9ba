#!/usr/bin/env bash
# Installs every dependency, builds and starts the bridge. Arguments go to the program. With a display
# (DISPLAY or WAYLAND_DISPLAY) it opens the window and the tray; without one, or with --headless, it runs headless.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
exec build/release/app/tolvane-bridge "$@"
