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
. scripts/steps.sh

native=$(dpkg --print-architecture)
arch=${1:-$native}
case $arch in
  amd64|arm64) ;;
  *) echo "usage: scripts/package.sh [amd64|arm64]" >&2; exit 2 ;;
esac
out=build/packages
# The page's fonts are part of the program; setup fetches them (and, natively, everything the build needs).
# Each step of setup.sh and cross_root.sh that fails says why, last.
scripts/setup.sh
mkdir -p "$out"
rm -f "$out"/*_"$arch".deb

# A package installs under /usr; the prefix is also written into the unit. It changes no object file.
if [[ $arch == "$native" ]]; then
  TOLVANE_CMAKE_ARGS="${TOLVANE_CMAKE_ARGS:-} -DCMAKE_INSTALL_PREFIX=/usr" scripts/build.sh release tolvane-bridge-installables ||
    die "could not build the programs in build/release (the build's messages above)"
  logged cpack-$arch.log bash -c 'cd build/release && cpack -G DEB -D CPACK_OUTPUT_FILE_PREFIX="$PWD/../packages"' ||
    die "cpack could not make the $arch packages (its output above)"
else
  # Each step inside the build root says why it failed, too.
  scripts/cross_root.sh "$arch" bash -c '
    set -euo pipefail
    . scripts/steps.sh
    arch=$1 dir=build/$1
    logged configure-$arch.log cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-$arch.cmake \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_INSTALL_PREFIX=/usr \
      -DTOLVANE_BUILD_BENCH=OFF || die "cmake could not configure the $arch build in $dir (its output above)"
    cmake --build "$dir" -j "$(nproc)" --target tolvane-bridge-installables ||
      die "could not build the $arch programs in $dir (the build'"'"'s messages above)"
    # dpkg-shlibdeps looks up the libraries of the architecture dpkg-architecture names.
    logged cpack-$arch.log bash -c "cd $dir && dpkg-architecture -a $arch -c \
      cpack -G DEB -D CPACK_OUTPUT_FILE_PREFIX=/src/build/packages" ||
      die "cpack could not make the $arch packages (its output above)"
  ' package.sh "$arch"
fi
shopt -s nullglob
debs=("$PWD/$out"/*_"$arch".deb)
((${#debs[@]} == 2)) || die "expected two $arch packages in $out, found ${#debs[@]}"
printf '%s\n' "${debs[@]}"
