#!/usr/bin/env bash
# Builds the Debian package: build/release/tolvane-bridge_<version>_<arch>.deb (run as root on Debian 12; installs
# what it needs). Reuses build/release: only the program, its manual page and the changelog are (re)built.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# A package installs under /usr; the prefix is also written into the unit. It changes no object file.
TOLVANE_CMAKE_ARGS="${TOLVANE_CMAKE_ARGS:-} -DCMAKE_INSTALL_PREFIX=/usr" scripts/build.sh release tolvane-bridge-installables
cd build/release
rm -f tolvane-bridge_*.deb
cpack -G DEB >/dev/null
ls "$PWD"/tolvane-bridge_*.deb
