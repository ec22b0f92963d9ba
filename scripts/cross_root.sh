#!/usr/bin/env bash
# Runs a command in a Debian 12 root of its own that cross-builds for ARCH: scripts/cross_root.sh ARCH COMMAND...
# (run as root). The root, build/cross-root/ARCH, is made once with debootstrap from this machine's Debian mirror (as
# its apt sources name it, in either format) and holds Debian's cross toolchain, the project's libraries for ARCH
# (multiarch) and qemu's user-mode emulator. debootstrap and wget are installed on this machine with apt-get when
# missing. A step that fails shows its tool's output (debootstrap's own log too) and exits 1 with the reason last.
# It is a root of its own because the desktop's WebKitGTK and AppIndicator -dev packages cannot be installed for
# two architectures at once: here they would take the place of the ones this machine's own build needs.
# The project is mounted at /src; the mounts live in a private mount namespace and end with the command. Nothing is
# written or mounted through a link in the root, and no daemon of a package installed there starts.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh

arch=${1:?usage: scripts/cross_root.sh ARCH COMMAND...}
shift
case $arch in
  arm64) ;;
  *) echo "cross_root.sh: no cross build for $arch" >&2; exit 2 ;;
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

# inside_root PATH...: each folder on the way from the root to each PATH (relative to the root) is a folder, not a
# link. What the host writes or mounts there then lands in the root, never where a link made in it points.
inside_root() {
  local relative part path
  for relative in "$@"; do
    path=$root
    IFS=/ read -ra parts <<<"$relative"
    for part in "${parts[@]}"; do
      [[ -n $part ]] || continue
      path=$path/$part
      [[ -d $path && ! -L $path ]] ||
        { echo "$path is not a folder of the build root: refusing to use it" >&2; return 1; }
    done
  done
}

# copy_into_root FILE... FOLDER: copies files into a folder of the root. A link where a file goes is replaced by the
# file, not written through (an etc/resolv.conf that points to /run/... would otherwise take the host's copy).
copy_into_root() {
  local folder=${!#}
  inside_root "$folder" && cp --remove-destination -- "${@:1:$#-1}" "$root/$folder/"
}

# prepare_root: the mount points in_root uses, and this machine's resolver settings. The tests reach their servers
# as "localhost": where this machine has no /etc/hosts (one made by debootstrap has none), the root gets the usual
# loopback names.
prepare_root() {
  [[ -e $root/src || -L $root/src ]] || mkdir "$root/src" || die "could not make $root/src"
  inside_root proc sys dev run src etc || exit 1
  if [[ -e /etc/resolv.conf ]]; then
    copy_into_root /etc/resolv.conf etc || die "could not copy /etc/resolv.conf into the build root"
  fi
  if [[ -f /etc/hosts ]]; then
    copy_into_root /etc/hosts etc || die "could not copy /etc/hosts into the build root"
  else
    rm -f "$root/etc/hosts" &&
      printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root/etc/hosts" ||
      die "could not write /etc/hosts in the build root"
  fi
}

# in_root COMMAND...: the command inside the root, with /proc, /sys, /dev, a private /run and the project.
in_root() {
  prepare_root
  unshare --mount --propagation private -- bash -c '
    set -e
    root=$1 project=$2; shift 2
    # A mount point of its own, as / is: "ip netns" changes the propagation of / and fails on a plain folder.
    fail() { echo "cross_root.sh: could not mount $1 in the build root $root" >&2; exit 1; }
    mount --bind "$root" "$root" || fail "the root itself"
    mount -t proc proc "$root/proc" || fail /proc
    mount --rbind /sys "$root/sys" || fail /sys
    mount --rbind /dev "$root/dev" || fail /dev
    mount -t tmpfs tmpfs "$root/run" || fail /run
    mount --bind "$project" "$root/src" || fail "the project at /src"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive bash -c "cd /src && \"\$@\"" _ "$@"
  ' _ "$root" "$PWD" "$@"
}

# This machine's package sources in both of apt's formats: one-line entries ("deb [OPTIONS] URI SUITE COMPONENT...")
# in sources.list and sources.list.d/*.list, and deb822 stanzas in sources.list.d/*.sources. Files with other
# endings are ones apt itself ignores.
shopt -s nullglob
source_lists=(/etc/apt/sources.list.d/*.list)
source_stanzas=(/etc/apt/sources.list.d/*.sources)
shopt -u nullglob

# bookworm_mirror: the addresses of the enabled sources of binary packages for bookworm, one a line (none: nothing).
bookworm_mirror() {
  local lists=("${source_lists[@]}")
  [[ ! -f /etc/apt/sources.list ]] || lists=(/etc/apt/sources.list "${lists[@]}")
  {
    ((${#lists[@]} == 0)) || awk '
      { sub(/#.*/, "") }
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
        if ($(i + 1) == "bookworm") print $i
      }' "${lists[@]}"
    ((${#source_stanzas[@]} == 0)) || awk '
      function flush() {
        if ((" " types " ") ~ / deb / && enabled !~ /^(no|false)$/ && (" " suites " ") ~ / bookworm /) {
          split(uris, first, " ")
          print first[1]
        }
        types = uris = suites = enabled = ""
      }
      FNR == 1 { flush() }
      /^[ \t]*#/ { next }
      /^[ \t]*$/ { flush(); next }
      {
        field = tolower($1); value = $0; sub(/^[^:]*:[ \t]*/, "", value)
        if (field == "types:") types = value
        else if (field == "uris:") uris = value
        else if (field == "suites:") suites = value
        else if (field == "enabled:") enabled = tolower(value)
      }
      END { flush() }' "${source_stanzas[@]}"
  } | sed 's:/*$::'
}

# host_tools: what this machine needs to make the root, installed with apt-get as scripts/setup.sh installs the
# build's needs: debootstrap and wget, with which it downloads (a minimal Debian has no wget), the archive's keys
# to check what it downloads, and the certificates for a mirror reached over https.
host_tools() {
  local tools=(debootstrap wget debian-archive-keyring) missing=() p
  [[ $1 != https://* ]] || tools+=(ca-certificates)
  for p in "${tools[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "installing ${missing[*]} on this machine (to make the build root)"
  # An index that cannot be refreshed is only a warning here: the install says whether the old one served.
  mkdir -p build/logs
  apt-get update -qq >build/logs/host-tools.log 2>&1 || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
    >>build/logs/host-tools.log 2>&1 || {
    show_log build/logs/host-tools.log "apt-get update and install"
    local reason
    reason=$(tool_error build/logs/host-tools.log)
    die "could not install ${missing[*]}, which making the $arch build root needs${reason:+: $reason}"
  }
}

# make_root MIRROR: debootstrap into a folder beside the root, which becomes the root only once it is whole; a
# failed attempt is left there for a look and started anew by the next run.
make_root() {
  local mirror=$1 partial=$root.partial log=build/logs/debootstrap.log
  if [[ -e $partial ]]; then
    ! findmnt -rn -o TARGET | grep -q "^$partial\(/\|$\)" ||
      die "something is mounted in $partial, left by an earlier attempt: unmount it, then run this again"
    rm -rf --one-file-system "$partial" || die "could not remove $partial, left by an earlier attempt"
  fi
  mkdir -p "$partial" build/logs
  echo "making the $arch build root in $root (debootstrap from $mirror)"
  if ! debootstrap --variant=minbase bookworm "$partial" "$mirror" >"$log" 2>&1; then
    show_log "$log" "debootstrap's output"
    show_log "$partial/debootstrap/debootstrap.log" "debootstrap's own log"
    # debootstrap's error line is the reason; the last line of its own log (wget's, when a download failed) the
    # cause.
    local reason cause
    reason=$(tool_error "$log")
    cause=$(grep -v '^[[:space:]]*$' "$partial/debootstrap/debootstrap.log" 2>/dev/null | tail -n 1 | cut -c 1-200 || true)
    die "debootstrap could not make the $arch build root from $mirror${reason:+: $reason}${cause:+ ($cause)};" \
      "its output and log are above, what it made is in $partial"
  fi
  # This machine's package sources, so that the root sees the same versions (security updates included). The
  # helpers work on $root: here, for a moment, the folder beside it.
  local whole=$root
  root=$partial
  inside_root etc/apt etc/apt/sources.list.d || exit 1
  rm -f "$root/etc/apt/sources.list"
  [[ ! -f /etc/apt/sources.list ]] || copy_into_root /etc/apt/sources.list etc/apt ||
    die "could not copy /etc/apt/sources.list into the build root"
  ((${#source_lists[@]} + ${#source_stanzas[@]} == 0)) ||
    copy_into_root "${source_lists[@]}" "${source_stanzas[@]}" etc/apt/sources.list.d ||
    die "could not copy /etc/apt/sources.list.d/ into the build root"
  root=$whole
  mv -T "$partial" "$root" || die "could not move $partial to $root"
}

stamp=$root/.tolvane-packages
if [[ ! -f $stamp || $(cat "$stamp") != "${packages[*]}" ]]; then
  if [[ ! -x $root/usr/bin/apt-get ]]; then
    mirror=$(bookworm_mirror)
    mirror=${mirror%%$'\n'*}
    [[ -n $mirror ]] ||
      die "no package source for Debian bookworm in /etc/apt/sources.list or /etc/apt/sources.list.d/ (.list or" \
        ".sources): the build root is made from this machine's mirror"
    host_tools "$mirror"
    # A root without apt-get is one that an older version of this script left half made.
    if [[ -e $root ]]; then
      ! findmnt -rn -o TARGET | grep -q "^$root\(/\|$\)" || die "something is mounted in $root: unmount it first"
      rm -rf --one-file-system "$root" || die "could not remove the unfinished build root $root"
    fi
    make_root "$mirror"
  fi
  echo "installing the cross toolchain and the $arch libraries into the build root"
  prepare_root
  # A package's daemon started here would outlive the command; policy-rc.d tells the packages not to start any.
  logged cross-root-packages.log in_root bash -c "
    set -e
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod 755 /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    dpkg --add-architecture $arch
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends ${packages[*]}" || {
    reason=$(tool_error build/logs/cross-root-packages.log)
    die "could not install the cross toolchain and the $arch libraries into the build root $root${reason:+: $reason}"
  }
  echo "${packages[*]}" >"$stamp"
fi

in_root "$@"
