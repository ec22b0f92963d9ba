#!/usr/bin/env bash
# Runs a command in a Debian 12 root of its own that cross-builds for ARCH: scripts/cross_root.sh ARCH COMMAND...
# (run as root). The root, build/cross-root/ARCH, is made once with debootstrap from this machine's Debian mirror
# and holds Debian's cross toolchain, the project's libraries for ARCH (multiarch) and qemu's user-mode emulator.
# It is a root of its own because the desktop's WebKitGTK and AppIndicator -dev packages cannot be installed for
# two architectures at once: here they would take the place of the ones this machine's own build needs.
# The project is mounted at /src; the mounts live in a private mount namespace and end with the command.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:?usage: scripts/cross_root.sh ARCH COMMAND...}
shift
case $arch in
  arm64) ;;
  *) echo "no cross build for $arch" >&2; exit 2 ;;
esac
root=$PWD/build/cross-root/$arch
packages=(
  crossbuild-essential-"$arch" cmake ninja-build pkg-config ccache file dpkg-dev help2man
  qemu-user-static iproute2 openssl socat curl libcli11-dev
  libboost1.81-dev:"$arch" libboost-json1.81-dev:"$arch" libboost-url1.81-dev:"$arch" libssl-dev:"$arch"
  libspdlog-dev:"$arch" libfmt-dev:"$arch" libgtest-dev:"$arch"
  libwxgtk-webview3.2-dev:"$arch" libwebkit2gtk-4.0-dev:"$arch" libayatana-appindicator3-dev:"$arch"
  libgtk-3-dev:"$arch" libegl-dev:"$arch"
)

# in_root COMMAND...: the command inside the root, with /proc, /sys, /dev, a private /run and the project.
in_root() {
  unshare --mount --propagation private -- bash -c '
    set -e
    root=$1 project=$2; shift 2
    # A mount point of its own, as / is: "ip netns" changes the propagation of / and fails on a plain folder.
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/run"
    mkdir -p "$root/src"
    mount --bind "$project" "$root/src"
    # The tests reach their servers as "localhost".
    cp /etc/resolv.conf /etc/hosts "$root/etc/"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive bash -c "cd /src && \"\$@\"" _ "$@"
  ' _ "$root" "$PWD" "$@"
}

stamp=$root/.tolvane-packages
if [[ ! -f $stamp || $(cat "$stamp") != "${packages[*]}" ]]; then
  if [[ ! -x $root/usr/bin/apt-get ]]; then
    command -v debootstrap >/dev/null || {
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
    }
    mirror=$(sed -n 's/^URIs: *\(.*\/debian\)$/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
    echo "making the $arch build root in $root (debootstrap)"
    debootstrap --variant=minbase bookworm "$root" "${mirror:-http://deb.debian.org/debian}" >/dev/null
    # This machine's package sources, so that the root sees the same versions (security updates included).
    rm -f "$root/etc/apt/sources.list"
    cp /etc/apt/sources.list.d/*.sources "$root/etc/apt/sources.list.d/" 2>/dev/null ||
      cp /etc/apt/sources.list "$root/etc/apt/sources.list"
  fi
  echo "installing the cross toolchain and the $arch libraries into the build root"
  in_root bash -c "dpkg --add-architecture $arch && apt-get update -qq &&
                   apt-get install -y -qq --no-install-recommends ${packages[*]} >/dev/null"
  echo "${packages[*]}" >"$stamp"
fi

in_root "$@"
