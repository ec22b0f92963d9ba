#!/usr/bin/env bash
# Puts what the image needs from Debian into ROOTFS: scripts/image_files.sh ARCH PROGRAM ROOTFS (scripts/image.sh
# runs it, in the root whose ARCH libraries the program was built against: this machine, or scripts/cross_root.sh).
#   - every shared library PROGRAM loads, and what those load, with the program interpreter;
#   - the C.UTF-8 locale and the CA certificates (one bundle, as update-ca-certificates makes it from the default
#     selection);
#   - each of those packages' copyright file, which the licences ask to go along with the binaries.
# The files come out of the packages themselves, downloaded in the version apt would install now: the image holds
# what Debian ships, with this release's security updates even when this root has not installed them yet (a newer
# build of the same library, by Debian's rules for a stable release, loads in place of the one linked against).
set -euo pipefail

arch=${1:?usage: scripts/image_files.sh ARCH PROGRAM ROOTFS} program=${2:?} rootfs=${3:?}
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
libdir=usr/lib/$triplet
debs=$(mktemp -d)
trap 'rm -rf "$debs"' EXIT

# unpacked PACKAGE: the folder where the package is unpacked, downloaded on first use.
unpacked() {
  local package=$1
  if [[ ! -d $debs/$package ]]; then
    (cd "$debs" && apt-get download -qq -o APT::Sandbox::User=root "$package") >&2
    dpkg-deb -x "$debs"/"${package%%:*}"_*.deb "$debs/$package"
    rm "$debs"/"${package%%:*}"_*.deb
  fi
  echo "$debs/$package"
}

# copyright PACKAGE: its copyright file into the image, from the package; a package whose doc folder links to another
# one of its source's (libgcc-s1 to gcc-12-base) has it there, as installed here. Packages of one source share the
# file, some of 2 MB (Boost's): a copy that is already in the image is linked, not stored again.
copyright() {
  local name=${1%%:*} file there
  file=$(unpacked "$1")/usr/share/doc/$name/copyright
  [[ -f $file ]] || file=/usr/share/doc/$name/copyright
  mkdir -p "$rootfs/usr/share/doc/$name"
  for there in "$rootfs"/usr/share/doc/*/copyright; do
    if cmp -s "$there" "$file"; then ln "$there" "$rootfs/usr/share/doc/$name/copyright"; return; fi
  done
  cp -L "$file" "$rootfs/usr/share/doc/$name/copyright"
}

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'; }

mkdir -p "$rootfs/$libdir"
declare -A packages=()
queue=("$program")
while ((${#queue[@]})); do
  file=${queue[0]}
  queue=("${queue[@]:1}")
  for soname in $(needed "$file"); do
    [[ -e $rootfs/$libdir/$soname ]] && continue
    owner=
    for path in "/lib/$triplet/$soname" "/$libdir/$soname"; do
      owner=$(dpkg-query -S "$path" 2>/dev/null | sed -n "s|^\([^ ]*:$arch\): $path\$|\1|p" | head -n 1 || true)
      [[ -n $owner ]] && break
    done
    [[ -n $owner ]] || { echo "no $arch package holds $soname (needed by ${file##*/})" >&2; exit 1; }
    # A link in the package (libstdc++.so.6 -> libstdc++.so.6.0.30) becomes the file it names, under the soname.
    cp -L "$(unpacked "$owner")$path" "$rootfs/$libdir/$soname"
    packages[$owner]=1
    queue+=("$rootfs/$libdir/$soname")
  done
done

# The interpreter is the C library's loader, already among the libraries (libc.so.6 needs it); its fixed path
# (/lib64/ld-linux-x86-64.so.2, /lib/ld-linux-aarch64.so.1) points there, in a merged /usr as Debian has it.
interpreter=$(readelf -l "$program" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
[[ -e $rootfs/$libdir/${interpreter##*/} ]] || { echo "the interpreter $interpreter is not among the libraries" >&2; exit 1; }
mkdir -p "$rootfs/usr${interpreter%/*}"
# A relative link: it leads to the loader also where the image's files are not the root (qemu-aarch64 -L ROOTFS).
ln -sfnr "$rootfs/$libdir/${interpreter##*/}" "$rootfs/usr$interpreter"
for top in lib lib64; do
  [[ ! -d $rootfs/usr/$top ]] || ln -sfn "usr/$top" "$rootfs/$top"
done

# The C.UTF-8 locale, which the program opens to lower-case text by Unicode's rules (libc-bin ships it, not libc6).
mkdir -p "$rootfs/usr/lib/locale"
cp -r "$(unpacked "libc-bin:$arch")/usr/lib/locale/C.utf8" "$rootfs/usr/lib/locale/"
packages[libc-bin:$arch]=1

certificates=$(unpacked ca-certificates)
mkdir -p "$rootfs/etc/ssl/certs"
cat "$certificates"/usr/share/ca-certificates/mozilla/*.crt >"$rootfs/etc/ssl/certs/ca-certificates.crt"
packages[ca-certificates]=1

for package in "${!packages[@]}"; do copyright "$package"; done
