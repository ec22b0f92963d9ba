#!/usr/bin/env bash
# The arm64 build, tested under emulation on this amd64 machine (run as root; like test_package.sh, on a throwaway
# machine): cross-builds both arm64 packages (scripts/package.sh arm64) and lints them, builds the test suites for
# arm64 and runs every one that needs no display under qemu's user-mode emulator, and checks that the arm64
# headless program answers --version and serves its page over --ui on loopback. Exits non-zero when anything
# fails; the last line is "N passed, N failed". The kernel's registration of the emulator, and the binfmt_misc
# mount it needs, are removed at the end when this run added them.
set -uo pipefail
cd "$(dirname "$0")/.."

arch=arm64 ui_port=18766
work=$(mktemp -d)
binfmt=/proc/sys/fs/binfmt_misc emulator=qemu-aarch64
mounted_binfmt= registered_emulator=
# The machine as it was: the emulator's registration and the binfmt_misc mount go only if this run made them.
cleanup() {
  [[ -n $registered_emulator ]] && echo -1 >"$binfmt/$emulator"
  [[ -n $mounted_binfmt ]] && umount "$binfmt"
  rm -rf "$work"
}
trap cleanup EXIT
. scripts/checks.sh

if ! scripts/package.sh "$arch" >"$work/out" 2>&1; then fail "scripts/package.sh $arch"; finish; fi
mapfile -t debs < <(grep '\.deb$' "$work/out")
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "build/$arch/CMakeCache.txt")

packages_built() {
  local d expected=("$PWD/build/packages/tolvane-bridge-headless_${version}_$arch.deb"
                    "$PWD/build/packages/tolvane-bridge_${version}_$arch.deb")
  [[ ${debs[*]} == "${expected[*]}" ]] || { echo "got: ${debs[*]}"; return 1; }
  for d in "${debs[@]}"; do
    [[ $(dpkg-deb -f "$d" Architecture) == "$arch" ]] || { echo "$d is for $(dpkg-deb -f "$d" Architecture)"; return 1; }
    dpkg-deb --fsys-tarfile "$d" | tar -xO ./usr/bin/tolvane-bridge | file - | grep -q 'ARM aarch64' ||
      { echo "$d: the program is not an arm64 one"; return 1; }
  done
}
check "scripts/package.sh $arch built both packages for $arch" packages_built
for d in "${debs[@]}"; do
  check "lintian reports no error and no warning on ${d##*/}" lintian --fail-on error,warning --info "$d"
done

# A program that a test starts (the bridge, from the headless tests) is an arm64 one too: the kernel hands it to
# the build root's emulator, named by its path on this machine. The F flag opens the emulator now, so that it also
# serves inside the root.
root=$PWD/build/cross-root/$arch
emulator_registered() {
  if [[ ! -f $binfmt/register ]]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" || return 1
    mounted_binfmt=1
  fi
  # One registered already (the machine's own qemu-user-static, another run) serves as it is, and stays.
  [[ -f $binfmt/$emulator ]] && return 0
  local rule interpreter flags
  rule=$(grep -h "^:$emulator:" "$root/usr/lib/binfmt.d/$emulator.conf") || return 1
  flags=${rule##*:} rule=${rule%:*}
  interpreter=${rule##*:} rule=${rule%:*}
  echo "$rule:$root$interpreter:${flags//F/}F" >"$binfmt/register" || return 1
  registered_emulator=1
}
check "the kernel runs arm64 programs through qemu-aarch64-static" emulator_registered

# The suites: built in build/arm64 beside the packages' programs, run through the emulator that the toolchain
# file gives CTest. Left out: the window and tray tests, which need a display and an arm64 desktop (-LE gui), and
# the one test that bounds the growth of the process's resident memory over fifty reconnections, since under
# emulation that memory holds the emulator's translated code as well, which grows as new paths run.
not_under_emulation='^Faults\.FiftyDroppedConnectionsLeakNothing$'
arm64_suites() {
  scripts/cross_root.sh "$arch" bash -c "
    set -e
    cmake --build build/$arch -j \$(nproc)
    ctest --test-dir build/$arch -LE gui -E '$not_under_emulation' --no-tests=error --output-on-failure \
      -j \$(nproc) --timeout 1200"
}
if arm64_suites >"$work/suites" 2>&1; then pass "the arm64 test suites pass under emulation"; else
  cp "$work/suites" "$work/out"; fail "the arm64 test suites pass under emulation"; fi
grep -E '^[0-9]+% tests passed|Total Test time' "$work/suites"

program=build/$arch/app/headless/tolvane-bridge
arm64_version() { [[ $(scripts/cross_root.sh "$arch" qemu-aarch64-static "$program" --version) == "$version" ]]; }
check "the arm64 headless program answers --version with $version" arm64_version

# --ui on loopback, in a network namespace with nothing but loopback: the page, and a command with the token.
arm64_serves_ui() {
  scripts/cross_root.sh "$arch" unshare --net -- bash -c '
    set -e
    program=$1 port=$2 home=$(mktemp -d)
    ip link set lo up
    HOME=$home qemu-aarch64-static "$program" --headless --no-scan --ui "127.0.0.1:$port" &
    pid=$!
    trap "kill -TERM $pid 2>/dev/null" EXIT
    token_file=$home/.config/tolvane-bridge/ui-token
    for ((i = 0; i < 300; i++)); do [ -s "$token_file" ] && break; sleep 0.1; done
    token=$(sed "s/.*#token=//" "$token_file")
    curl -sf "http://127.0.0.1:$port/" | grep -q "<title>"
    curl -sf -X POST -H "Authorization: Bearer $token" -H "Content-Type: application/json" -d "{}" \
      "http://127.0.0.1:$port/invoke/get_status" | tee /dev/stderr | grep -q "\"bridge_running\":false"
    kill -TERM "$pid"
    wait "$pid"
    trap - EXIT
  ' _ "$program" "$ui_port"
}
check "the arm64 headless program serves its page and commands over --ui on loopback" arm64_serves_ui

finish
