#!/usr/bin/env bash
# Builds the two Debian packages for ARCH: scripts/package.sh [amd64|arm64] (default: this machine's).
#   tolvane-bridge           the desktop application: window, tray, page, service
#   tolvane-bridge-headless  the same program without the window shell, for servers: no GUI library
# Writes build/packages/NAME_VERSION_ARCH.deb and prints their paths, one a line (run as root on Debian 12;
# installs what it needs). This machine's architecture reuses build/release: only the programs, the manual page
# and the changelog are (re)built. Another one is cross-built in build/ARCH, inside a Debian root of its own
# (scripts/cross_root.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

native=$(dpkg --print-architecture)
arch=${1:-$native}
case $arch in
  amd64|arm64) ;;
  *) echo "usage: scripts/package.sh [amd64|arm64]" >&2; exit 2 ;;
esac
out=build/packages
# The page's fonts are part of the program; setup fetches them (and, natively, everything the build needs).
scripts/setup.sh
mkdir -p "$out"
rm -f "$out"/*_"$arch".deb

# A package installs under /usr; the prefix is also written into the unit. It changes no object file.
if [[ $arch == "$native" ]]; then
  TOLVANE_CMAKE_ARGS="${TOLVANE_CMAKE_ARGS:-} -DCMAKE_INSTALL_PREFIX=/usr" scripts/build.sh release tolvane-bridge-installables
  (cd build/release && cpack -G DEB -D CPACK_OUTPUT_FILE_PREFIX="$PWD/../packages" >/dev/null)
else
  scripts/cross_root.sh "$arch" bash -c '
    set -e
    arch=$1 dir=build/$1
    cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$arch.cmake -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_INSTALL_PREFIX=/usr -DTOLVANE_BUILD_BENCH=OFF >/dev/null
    cmake --build "$dir" -j "$(nproc)" --target tolvane-bridge-installables
    # dpkg-shlibdeps looks up the libraries of the architecture dpkg-architecture names.
    cd "$dir" && dpkg-architecture -a "$arch" -c cpack -G DEB -D CPACK_OUTPUT_FILE_PREFIX=/src/build/packages >/dev/null
  ' _ "$arch"
fi
ls "$PWD/$out"/*_"$arch".deb
