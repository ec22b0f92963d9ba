#!/usr/bin/env bash
# Builds the container image of the headless program: scripts/image.sh [amd64|arm64] (default: this machine's; as
# root on Debian 12). Writes build/images/tolvane-bridge_VERSION_ARCH.oci.tar, an OCI image archive that also carries
# Docker's manifest.json, so that both `podman load` and `docker load` take it, and prints its path.
#
# No base image: one layer holds the program from the headless package (scripts/package.sh ARCH, cross-built for
# another architecture), the shared libraries it loads and the CA certificates, both out of Debian's packages
# (scripts/image_files.sh), their copyright files, and /etc/passwd and /etc/group naming the user it runs as. It runs
# as that user (uid 1000), never as root, with its settings and UI token in the volume /config
# (XDG_CONFIG_HOME=/config: /config/tolvane-bridge/). By default it shares every printer it finds, starts and serves
# the page on loopback (with host networking, the host's own browser opens it); arguments replace that.
# umoci assembles the image: a plain folder in OCI's layout, no daemon and no image store.
set -euo pipefail
cd "$(dirname "$0")/.."

native=$(dpkg --print-architecture)
arch=${1:-$native}
case $arch in
  amd64|arm64) ;;
  *) echo "usage: scripts/image.sh [amd64|arm64]" >&2; exit 2 ;;
esac
command -v umoci >/dev/null || { apt-get update -qq && apt-get install -y -qq --no-install-recommends umoci >/dev/null; }

deb=$(scripts/package.sh "$arch" | grep "/tolvane-bridge-headless_[^/]*_$arch\.deb$")
version=$(dpkg-deb -f "$deb" Version)
homepage=$(dpkg-deb -f "$deb" Homepage)
uid=1000
out=build/images
work=$out/work-$arch
rootfs=$work/rootfs layout=$work/layout
image=$out/tolvane-bridge_${version}_$arch.oci.tar
# The commit's time stands for every date in the image, so that one commit gives the same layer.
epoch=$(git log -1 --format=%ct 2>/dev/null || date +%s)
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)

rm -rf "$work"
mkdir -p "$rootfs/usr/bin" "$rootfs/usr/share/doc/tolvane-bridge-headless" "$rootfs/etc" "$work/deb"
dpkg-deb -x "$deb" "$work/deb"
cp "$work/deb/usr/bin/tolvane-bridge" "$rootfs/usr/bin/"
cp "$work/deb/usr/share/doc/tolvane-bridge-headless/copyright" "$rootfs/usr/share/doc/tolvane-bridge-headless/"
if [[ $arch == "$native" ]]; then
  scripts/image_files.sh "$arch" "$rootfs/usr/bin/tolvane-bridge" "$rootfs"
else
  scripts/cross_root.sh "$arch" scripts/image_files.sh "$arch" "$rootfs/usr/bin/tolvane-bridge" "$rootfs"
fi
# The C library reads the user's name and home from here; nothing logs in.
printf 'root:x:0:0:root:/root:/usr/sbin/nologin\ntolvane-bridge:x:%s:%s:Tolvane Bridge:/config:/usr/sbin/nologin\n' \
  "$uid" "$uid" >"$rootfs/etc/passwd"
printf 'root:x:0:\ntolvane-bridge:x:%s:\n' "$uid" >"$rootfs/etc/group"
# OpenSSL's own default bundle path leads to the certificates too (SSL_CERT_FILE below says it as well).
mkdir -p "$rootfs/usr/lib/ssl"
ln -s /etc/ssl/certs/ca-certificates.crt "$rootfs/usr/lib/ssl/cert.pem"
# The settings folder belongs to the user; a new named volume takes its owner and mode from it.
install -d -m 0700 -o "$uid" -g "$uid" "$rootfs/config"
install -d -m 1777 "$rootfs/tmp"

tar --sort=name --numeric-owner --mtime="@$epoch" --format=posix \
  --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime \
  -C "$rootfs" -cf "$work/layer.tar" $(ls -A "$rootfs")

labels=(
  org.opencontainers.image.title="Tolvane Bridge"
  org.opencontainers.image.description="Lets the Tolvane service reach the 3D printers on this LAN (headless)"
  org.opencontainers.image.version="$version"
  org.opencontainers.image.revision="$(git rev-parse HEAD 2>/dev/null || echo unknown)"
  org.opencontainers.image.created="$created"
  org.opencontainers.image.url="$homepage"
  org.opencontainers.image.source="$homepage"
  org.opencontainers.image.licenses="$(sed -n '1s/ License$//p' LICENSE)"
  org.opencontainers.image.vendor="Tolvane"
)
config=(--architecture "$arch" --os linux --created "$created" --no-history
  --config.user "$uid:$uid" --config.workingdir /config --config.volume /config --config.stopsignal SIGTERM
  --config.env XDG_CONFIG_HOME=/config --config.env HOME=/config
  --config.env SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt
  --config.entrypoint /usr/bin/tolvane-bridge)
for a in --select all --start --ui 127.0.0.1:8765; do config+=(--config.cmd "$a"); done
for l in "${labels[@]}"; do config+=(--config.label "$l" --manifest.annotation "$l"); done

umoci init --layout "$layout"
umoci new --image "$layout:$version"
umoci raw add-layer --history.created "$created" --history.created_by "scripts/image.sh" --image "$layout:$version" "$work/layer.tar"
umoci config "${config[@]}" --image "$layout:$version"
umoci gc --layout "$layout"

# The names the loaders read: the reference in index.json (Podman, Docker 25 and later, containerd), and
# manifest.json for Docker's own archive format (every Docker), which points at the same blobs.
python3 - "$layout" "tolvane-bridge:$version" <<'EOF'
import json, sys
layout, name = sys.argv[1:]
with open(f"{layout}/index.json") as f:
    index = json.load(f)
[entry] = index["manifests"]
entry["annotations"] = {"org.opencontainers.image.ref.name": name,
                        "io.containerd.image.name": f"docker.io/library/{name}"}
with open(f"{layout}/index.json", "w") as f:
    json.dump(index, f)
digest = entry["digest"].replace(":", "/")
with open(f"{layout}/blobs/{digest}") as f:
    manifest = json.load(f)
blob = lambda d: "blobs/" + d["digest"].replace(":", "/")
with open(f"{layout}/manifest.json", "w") as f:
    json.dump([{"Config": blob(manifest["config"]), "RepoTags": [name],
                "Layers": [blob(layer) for layer in manifest["layers"]]}], f)
EOF

tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -C "$layout" -cf "$image" \
  oci-layout index.json manifest.json blobs
rm -rf "$work"
echo "$PWD/$image"
