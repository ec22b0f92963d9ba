#!/usr/bin/env bash
# Installs every dependency, builds and starts the bridge. Arguments go to the program (default: --headless).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh release
if (($# == 0)); then set -- --headless; fi
exec build/release/app/tolvane-bridge "$@"
