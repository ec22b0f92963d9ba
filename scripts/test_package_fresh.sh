#!/usr/bin/env bash
# The arm64 packages made on a fresh Debian 12, with the README's command alone (run as root): debootstraps a
# minimal bookworm root with the installer's package sources (main, bookworm-updates and bookworm-security in the
# classic /etc/apt/sources.list), clones this repository's HEAD into it and runs `scripts/package.sh arm64` there
# as root, which installs everything it needs itself. Then it checks both packages, and that with the mirror out of
# reach (the root's network namespace of its own, which holds only loopback) the same command fails with
# debootstrap's reason as its last line. Exits non-zero when anything fails; the last line is "N passed, N failed".
#
# It takes about 45 minutes on a busy 2-core machine and some 5 GB in build/fresh-root/, which it removes at the end
# (TOLVANE_KEEP_FRESH_ROOT=1 keeps it); its whole output is in build/logs/test_package_fresh.log. The mounts live in a
# private mount namespace and end with each command. Not part of scripts/test.sh: it would double its time.
set -uo pipefail
cd "$(dirname "$0")/.."

arch=arm64
mirror=http://deb.debian.org/debian
root=$PWD/build/fresh-root
project=/root/tolvane-bridge
log=$PWD/build/logs/test_package_fresh.log
work=$(mktemp -d)
. scripts/checks.sh

mounted_in_root() { findmnt -rn -o TARGET | grep -q "^$root\(/\|$\)"; }
remove_root() {
  [[ -e $root ]] || return 0
  ! mounted_in_root || { echo "something is mounted in $root: not removing it"; return 1; }
  rm -rf --one-file-system "$root"
}
# A program that the run left behind in the root, by its process id.
stop_leftovers() {
  local p
  for p in /proc/[0-9]*; do
    case $(readlink "$p/root" 2>/dev/null) in "$root"|"$root"/*) kill -KILL "${p#/proc/}" 2>/dev/null ;; esac
  done
  return 0
}
cleanup() {
  stop_leftovers
  [[ -n ${TOLVANE_KEEP_FRESH_ROOT:-} ]] || remove_root
  rm -rf "$work"
}
trap cleanup EXIT
trap "exit 130" INT TERM

# in_fresh_root [--net] COMMAND...: the command as root in the fresh root, from the clone, with /proc, /sys and
# /dev mounted in a mount namespace of its own (they go when the command ends) and a clean environment, as a login
# would have; with --net, in a network namespace of its own too.
in_fresh_root() {
  local net=
  [[ $1 != --net ]] || { net=--net; shift; }
  unshare --mount --propagation private $net -- bash -c '
    set -e
    root=$1 project=$2; shift 2
    mount --bind "$root" "$root"
    mount -t proc proc "$root/proc"
    mount --rbind /sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/run"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root LANG=C.UTF-8 TERM=dumb bash -c "cd \"\$0\" && \"\$@\"" "$project" "$@"
  ' _ "$root" "$project" "$@"
}

mkdir -p "${log%/*}"
: >"$log"

# --- a fresh Debian 12 -------------------------------------------------------------------------------------------
fresh_root() {
  remove_root || return 1
  command -v debootstrap >/dev/null ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap || return 1
  debootstrap --variant=minbase bookworm "$root" "$mirror" || { cat "$root/debootstrap/debootstrap.log"; return 1; }
  # What the installer writes, with its non-free firmware component.
  cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror/ bookworm main non-free-firmware
deb-src $mirror/ bookworm main non-free-firmware

deb http://security.debian.org/debian-security bookworm-security main non-free-firmware
deb-src http://security.debian.org/debian-security bookworm-security main non-free-firmware

deb $mirror/ bookworm-updates main non-free-firmware
deb-src $mirror/ bookworm-updates main non-free-firmware
EOF
  rm -f "$root"/etc/apt/sources.list.d/*
  # The packages it installs must not start their daemons here, where they would outlive the run.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d" && chmod 755 "$root/usr/sbin/policy-rc.d"
  cp --remove-destination /etc/resolv.conf "$root/etc/resolv.conf"
  # The certificate authorities this machine trusts besides Debian's (a network's own, such as a proxy's), which a
  # machine on the same network has too: npm reaches its registry over https. ca-certificates, which setup.sh
  # installs, adds them to the root's store.
  local ca
  for ca in /usr/local/share/ca-certificates/*.crt; do
    [[ ! -f $ca ]] || install -D -m 644 "$ca" "$root/usr/local/share/ca-certificates/${ca##*/}" || return 1
  done
  # The clone a user starts from: this repository's HEAD, nothing built, no node_modules.
  git clone -q --no-hardlinks "$PWD" "$root$project" || return 1
  # The tools of a minimal Debian only: nothing the packaging needs is there before it runs.
  local tool
  for tool in wget debootstrap cmake npm; do
    ! chroot "$root" sh -c "command -v $tool" || { echo "the fresh root has $tool"; return 1; }
  done
}
echo "making a fresh bookworm root in $root"
check "a fresh minimal bookworm root with the installer's sources and a clone of HEAD" fresh_root
((failed == 0)) || finish

# --- the README's command ----------------------------------------------------------------------------------------
echo "running scripts/package.sh $arch in it (about 40 minutes; output in $log)"
started=$SECONDS
in_fresh_root scripts/package.sh "$arch" >>"$log" 2>&1
status=$?
minutes=$(((SECONDS - started + 30) / 60))
packaged() {
  echo "exit status $status after $minutes minutes; the end of the output:"
  tail -n 40 "$log"
  ((status == 0))
}
check "scripts/package.sh $arch on the fresh root exits 0 ($minutes min)" packaged

# The two packages it names, for arm64, with an aarch64 program (ELF e_machine 0xb7 at offset 18).
arm64_packages() {
  local debs deb machine
  mapfile -t debs < <(grep '\.deb$' "$log")
  [[ ${debs[*]} == "$project/build/packages/tolvane-bridge-headless_"*"_$arch.deb $project/build/packages/tolvane-bridge_"*"_$arch.deb" ]] ||
    { echo "printed: ${debs[*]}"; return 1; }
  for deb in "${debs[@]}"; do
    [[ $(dpkg-deb -f "$root$deb" Architecture) == "$arch" ]] || { echo "$deb is not for $arch"; return 1; }
    # od stops reading after the two bytes: the writers before it end on a broken pipe, which is no fault.
    machine=$(dpkg-deb --fsys-tarfile "$root$deb" 2>/dev/null | tar -xO ./usr/bin/tolvane-bridge 2>/dev/null |
              od -An -tx1 -j18 -N2 | tr -d ' ')
    [[ $machine == b700 ]] || { echo "$deb: the program's machine is $machine, not aarch64 (b700)"; return 1; }
  done
}
check "it printed both $arch packages, each with an aarch64 program" arm64_packages

# --- the mirror out of reach -------------------------------------------------------------------------------------
# Without the build root, the same command must make it again: in a network namespace of its own, which holds only
# loopback, debootstrap cannot reach the mirror, and the command says so last.
unreachable_mirror() {
  # The command begins by removing the packages it makes: the ones made above are kept beside the clone.
  local deb
  for deb in "$root$project"/build/packages/*.deb; do
    [[ ! -f $deb ]] || install -D -m 644 "$deb" "$root/root/packages/${deb##*/}" || return 1
  done
  rm -rf --one-file-system "$root$project/build/cross-root" || return 1
  local status=0
  in_fresh_root --net scripts/package.sh "$arch" >"$work/offline.out" 2>"$work/offline.err" || status=$?
  echo "exit status $status; standard output, then standard error:"
  cat "$work/offline.out" "$work/offline.err"
  ((status != 0)) || return 1
  [[ $(tail -n 1 "$work/offline.err") == "cross_root.sh: debootstrap could not make the $arch build root from $mirror: "* ]]
}
check "with the mirror out of reach it exits non-zero with debootstrap's reason last" unreachable_mirror
sed 's/^/  /' "$work/offline.err" >>"$log" 2>/dev/null

finish
