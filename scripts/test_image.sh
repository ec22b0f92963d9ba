#!/usr/bin/env bash
# The container image, checked with Podman (run as root): builds it for this machine's architecture
# (scripts/image.sh; TOLVANE_IMAGE=FILE checks that archive instead), loads it, checks its labels, its files (the
# program, its libraries and the certificates, no GUI library, no shell), runs --version as its own non-root user,
# saves a key into a volume, runs it headless with its default arguments and that volume, uses the page and its
# commands with the token from the volume, checks that --health fails while the bridge is offline, and that the
# settings stay across a restart of the container.
# Exits non-zero when anything fails; the last line is "N passed, N failed".
#
# The containers run with --network none: a network namespace of their own holding only loopback, so that the
# start-up scan and the service's connect reach nothing; the test reaches the page inside through nsenter.
# Podman runs from a store of its own in a temporary folder, which goes at the end with everything in it.
# On this machine's kind of kernel (hybrid cgroups, which crun cannot use) Podman needs --runtime runc, and each run
# passes --ulimit for open files and processes: Podman's defaults (about a million open files) are beyond what runc
# may set here, which fails the start with "error setting rlimits". 8192 files is twice what a bridge at its bounds
# holds (1024 streams of two sockets each, 64 page connections); 4096 processes, far more than its threads.
set -uo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
store=$work/store
podman=(podman --root "$store/root" --runroot "$store/run" --runtime runc --cgroup-manager cgroupfs
  --events-backend file)
limits=(--ulimit nofile=8192:8192 --ulimit nproc=4096:4096)
run=("${podman[@]}" run --network none "${limits[@]}")
container=tolvane-bridge-test volume=tolvane-bridge-test-config
cleanup() {
  "${podman[@]}" rm -f -t 0 "$container" >/dev/null 2>&1
  "${podman[@]}" volume rm -f "$volume" >/dev/null 2>&1
  "${podman[@]}" rmi -af >/dev/null 2>&1
  "${podman[@]}" system reset -f >/dev/null 2>&1
  # The store's own mount, which the reset leaves.
  ! mountpoint -q "$store/root/overlay" || umount "$store/root/overlay"
  rm -rf "$work"
}
trap cleanup EXIT
. scripts/checks.sh

command -v podman >/dev/null && command -v runc >/dev/null ||
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends podman runc >/dev/null; }
image=${TOLVANE_IMAGE:-}
if [[ -z $image ]] && ! image=$(scripts/image.sh 2>"$work/out" | tail -n 1); then fail "scripts/image.sh"; finish; fi
name=${image##*/} name=${name%.oci.tar}
version=${name#tolvane-bridge_} version=${version%_*}
tag=tolvane-bridge:$version

loads() { "${podman[@]}" load -i "$image" && "${podman[@]}" image exists "$tag"; }
check "podman load takes ${image##*/} as $tag" loads
# Docker's own loader reads manifest.json; Podman's reader of that format stands in for it (no Docker daemon here).
docker_format() { "${podman[@]}" pull -q "docker-archive:$image" && "${podman[@]}" pull -q "oci-archive:$image"; }
check "the archive reads both as Docker's archive format and as an OCI archive" docker_format

label() { "${podman[@]}" image inspect --format "{{index .Labels \"org.opencontainers.image.$1\"}}" "$tag"; }
labelled() {
  [[ $(label version) == "$version" ]] || { echo "version label: $(label version)"; return 1; }
  [[ $(label licenses) == MIT ]] || { echo "licence label: $(label licenses)"; return 1; }
  [[ $(label source) == https://* ]] || { echo "source label: $(label source)"; return 1; }
}
check "the image's labels give its version, licence and source" labelled

# The layers' file names, from the archive itself.
files() {
  local layer
  for layer in $(tar -xOf "$image" manifest.json | grep -o 'blobs/sha256/[0-9a-f]*' | tail -n +2); do
    tar -xOf "$image" "$layer" | tar -tz
  done
}
gui='(gtk|gdk|webkit|javascriptcore|wx_|libX|xcb|wayland|glib|gobject|gio-|cairo|pango|ayatana|appindicator|dbus|EGL|GL)'
holds_no_gui() {
  files >"$work/files" || return 1
  grep -q '^usr/bin/tolvane-bridge$' "$work/files" || { echo "no usr/bin/tolvane-bridge"; return 1; }
  grep -q '^etc/ssl/certs/ca-certificates.crt$' "$work/files" || { echo "no CA certificates"; return 1; }
  ! grep -E "$gui" "$work/files" || return 1
  # Nothing to run but the program: no shell, no tools.
  ! grep -E '^(usr/)?s?bin/.' "$work/files" | grep -v '^usr/bin/tolvane-bridge$'
}
check "the image holds the program and its certificates, and no GUI library, shell or tool" holds_no_gui

non_root() {
  local user
  user=$("${podman[@]}" image inspect --format '{{.Config.User}}' "$tag")
  [[ -n $user && ${user%%:*} != 0 && ${user%%:*} != root ]] || { echo "runs as '$user'"; return 1; }
  [[ $("${run[@]}" --rm "$tag" --version) == "$version" ]]
}
check "the image runs --version as a user other than root" non_root

# The settings volume, as a user would make it: a key saved with --save-key, then the default command.
"${podman[@]}" volume create "$volume" >/dev/null
settings=$("${podman[@]}" volume inspect --format '{{.Mountpoint}}' "$volume")/tolvane-bridge
saves_key() {
  echo 'image-test-key-0123' | "${run[@]}" --rm -i -v "$volume:/config" "$tag" --save-key | grep 'Bridge key saved' &&
    [[ -s $settings/config.json ]]
}
check "--save-key writes the key into the volume" saves_key

# started: the container runs and has written its token file; sets pid and token.
pid= token=
started() {
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -s $settings/ui-token ]] && break
    sleep 0.1
  done
  pid=$("${podman[@]}" inspect --format '{{.State.Pid}}' "$container") && ((pid > 0)) || return 1
  token=$(sed 's/.*#token=//' "$settings/ui-token") && [[ -n $token ]] || { "${podman[@]}" logs "$container"; return 1; }
  # The program itself, not only the image's setting, runs as that user.
  [[ $(awk '/^Uid:/ { print $2 }' "/proc/$pid/status") != 0 ]] || { echo "the program runs as root"; return 1; }
}
runs_headless() { "${run[@]}" -d --name "$container" -v "$volume:/config" "$tag" >/dev/null && started; }
check "the image runs headless as its user with the volume, and writes the page's token there" runs_headless

# invoke COMMAND [JSON]: a page command inside the container's network namespace, with the token.
invoke() {
  nsenter --target "$pid" --net curl -sf -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d "${2:-{\}}" "http://127.0.0.1:8765/invoke/$1"
}
serves_page() {
  # Read whole: grep -q would stop reading at the first match, and curl fail on the closed pipe.
  nsenter --target "$pid" --net curl -sf http://127.0.0.1:8765/ | grep '<title>' >/dev/null || { echo "no page"; return 1; }
  [[ $(nsenter --target "$pid" --net curl -s -o /dev/null -w '%{http_code}' -X POST -d '{}' \
    -H 'Content-Type: application/json' http://127.0.0.1:8765/invoke/get_status) == 401 ]] ||
    { echo "a command without the token was not refused with 401"; return 1; }
  invoke get_status | grep '"phase"' && invoke set_locale '{"locale":"de"}'
}
check "the page and its commands answer on the container's loopback, commands with the token only" serves_page

# --health, run in the container beside the program: the bridge there has a key but no service to reach.
health_fails_offline() {
  local said
  said=$("${podman[@]}" exec "$container" /usr/bin/tolvane-bridge --health) && { echo "healthy: $said"; return 1; }
  echo "$said"
  [[ $said == "not online: the bridge is "* ]]
}
check "--health in the container fails while the bridge cannot reach the service" health_fails_offline

stays() {
  "${podman[@]}" stop -t 10 "$container" >/dev/null || return 1
  [[ $("${podman[@]}" inspect --format '{{.State.ExitCode}}' "$container") == 0 ]] ||
    { echo "SIGTERM ended it with status $("${podman[@]}" inspect --format '{{.State.ExitCode}}' "$container")"; return 1; }
  [[ ! -e $settings/ui-token ]] || { echo "the token file stayed after the stop"; return 1; }
  "${podman[@]}" start "$container" >/dev/null && started || return 1
  invoke get_preferences | grep '"locale":"de"' || return 1
  invoke get_config | grep '"has_bridge_token":true'
}
check "the key and the language stay across a restart of the container (stopped with SIGTERM: status 0)" stays

finish
