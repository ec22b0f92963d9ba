#!/usr/bin/env bash
# Tests the two Debian packages on this machine, which must be a throwaway one (root; it installs and purges
# them): builds them (reusing build/release), lints them, checks that the headless one and everything it depends
# on hold no GUI library, installs the desktop package with apt-get, checks its entry, unit and program, runs the
# headless service the way its unit does and stops it, then installs the headless package in its place and runs
# the service again, and purges both (the replaced one first, which must spare the service). Exits non-zero when
# anything fails; the last line is "N passed, N failed". It leaves the machine as it found it, and refuses to start
# where either package, the service's user or its state folder is there already.
#
# systemd is not PID 1 here, so the service runs as its unit describes it, read from the installed unit: its user
# and group, environment file, command line, working folder and umask, with no new privileges and no
# capabilities (setpriv), and the file-system part of its sandbox (read-only system, private /tmp, no /home,
# read-only kernel tunables, writable state folder) in a private mount namespace. It runs in a network namespace
# of its own with only loopback, so nothing reaches the real network. The system-call filter, address families and
# W^X rule need systemd to enforce them: a traced run checks that the program stays inside them.
set -uo pipefail
cd "$(dirname "$0")/.."

package=tolvane-bridge headless=tolvane-bridge-headless
ui_port=18765
work=$(mktemp -d)
netns=tolvane-pkg-test-$$
service_pid=
. scripts/checks.sh

state_dir_before=$([[ -e /var/lib/tolvane-bridge ]] && echo yes)
user_before=$(getent passwd tolvane-bridge >/dev/null && echo yes)
group_before=$(getent group tolvane-bridge >/dev/null && echo yes)

# Only what this run made goes: its packages, what apt pulled in for them, and the service's user, group and state
# folder, which the packages' purge removes and which stay when they were there before.
cleanup() {
  [[ -n $service_pid ]] && kill -KILL "$service_pid" 2>/dev/null
  ip netns del "$netns" 2>/dev/null
  for p in "$package" "$headless"; do DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$p" >/dev/null 2>&1; done
  local pulled=()
  if [[ -s $work/pulled ]]; then
    mapfile -t pulled < <(sort -u "$work/pulled" |
                          xargs -r dpkg-query -W -f='${db:Status-Status} ${Package}\n' 2>/dev/null | sed -n 's/^installed //p')
  fi
  ((${#pulled[@]} == 0)) || DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${pulled[@]}" >/dev/null 2>&1
  [[ -n $state_dir_before ]] || rm -rf /var/lib/tolvane-bridge
  [[ -n $user_before ]] || ! getent passwd tolvane-bridge >/dev/null || userdel tolvane-bridge
  [[ -n $group_before ]] || ! getent group tolvane-bridge >/dev/null || groupdel tolvane-bridge
  rm -rf "$work"
}
trap cleanup EXIT

export DEBIAN_FRONTEND=noninteractive
# The run installs and purges the packages, and the purge removes the service's user and state: on a machine that
# has any of them already, it would take what is not its own.
machine_is_clean() {
  local p status found=0
  for p in "$package" "$headless"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null) || continue
    [[ -z $status || $status == not-installed ]] || { echo "package $p is on this machine ($status)"; found=1; }
  done
  [[ -z $state_dir_before ]] || { echo "/var/lib/tolvane-bridge exists"; found=1; }
  [[ -z $user_before ]] || { echo "user tolvane-bridge exists"; found=1; }
  [[ -z $group_before ]] || { echo "group tolvane-bridge exists"; found=1; }
  return $found
}
if ! machine_is_clean >"$work/out" 2>&1; then
  fail "no Tolvane Bridge package, service user or state on this machine before the run (nothing was changed)"
  trap 'rm -rf "$work"' EXIT
  finish
fi

# install_deb DEB: apt-get install, noting which packages it pulls in besides, for the clean-up to purge.
install_deb() {
  apt-get install -s "$1" 2>/dev/null | sed -n 's/^Inst \([^ ]*\) .*/\1/p' | grep -vxF -e "$package" -e "$headless" \
    >>"$work/pulled"
  apt-get install -y -qq "$1"
}

# --- the package files -------------------------------------------------------------------------------------------
if ! scripts/package.sh >"$work/out" 2>&1; then fail "packages build"; finish; fi
grep '\.deb$' "$work/out" >"$work/built"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
arch=$(dpkg --print-architecture)
deb_of() { echo "$PWD/build/packages/${1}_${version}_${arch}.deb"; }
deb=$(deb_of "$package") headless_deb=$(deb_of "$headless")

packages_named() {
  local d built
  built=$(cat "$work/built")
  [[ $built == "$deb"$'\n'"$headless_deb" || $built == "$headless_deb"$'\n'"$deb" ]] || { echo "got: $built"; return 1; }
  for d in "$deb" "$headless_deb"; do
    [[ -f $d && $(dpkg-deb -f "$d" Version) == "$version" ]] || { echo "$d: no file, or another version"; return 1; }
  done
}
check "packages are build/packages/{$package,$headless}_${version}_${arch}.deb with the project's version" packages_named

# package_holds DEB FILE...: the package has each file.
package_holds() {
  local d=$1 listing f missing=0
  shift
  listing=$(dpkg-deb -c "$d" | awk '{print $6}' | sed 's|^\./|/|')
  for f in "$@"; do grep -qxF "$f" <<<"$listing" || { echo "missing $f"; missing=1; }; done
  return $missing
}
unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd)
both=(/usr/bin/tolvane-bridge /usr/share/man/man1/tolvane-bridge.1.gz "$unit_dir/tolvane-bridge.service"
      /etc/default/tolvane-bridge)
check "$package holds the program, entry, icons, manual, copyright, changelog, unit, options" \
  package_holds "$deb" "${both[@]}" /usr/share/applications/tolvane-bridge.desktop \
  /usr/share/icons/hicolor/{32x32,128x128,256x256}/apps/tolvane-bridge.png \
  /usr/share/icons/hicolor/scalable/apps/tolvane-bridge.svg \
  /usr/share/doc/$package/copyright /usr/share/doc/$package/changelog.gz
check "$headless holds the program, manual, copyright, changelog, unit, options" \
  package_holds "$headless_deb" "${both[@]}" /usr/share/doc/$headless/copyright /usr/share/doc/$headless/changelog.gz

headless_has_no_desktop_files() {
  ! dpkg-deb -c "$headless_deb" | grep -E 'applications/|icons/'
}
check "$headless holds no desktop entry or icon" headless_has_no_desktop_files

shlib_depends() {
  local d depends
  for d in "$deb" "$headless_deb"; do
    depends=$(dpkg-deb -f "$d" Depends)
    echo "${d##*/} Depends: $depends"
    # Typed by hand, the list would not carry versions; dpkg-shlibdeps writes "libc6 (>= …)".
    [[ $depends == *"libc6 (>= "* && $depends == *"libssl3 (>= "* && $depends == *adduser* ]] || return 1
  done
}
check "run-time dependencies come from dpkg-shlibdeps" shlib_depends

# The packages each headless dependency pulls in, all the way down, as apt would install them.
gui_library='^(lib(gtk|gdk|webkit|javascriptcore|wx|x11|xcb|xext|xrender|xi|xkb|wayland|ayatana|egl|gl|gles|cairo|pango|atk|atspi|epoxy|gbm|drm|soup)|x11-common)'
headless_pulls_no_gui() {
  local roots closure
  roots=$(dpkg-deb -f "$headless_deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | grep .) || return 1
  closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
              --no-enhances $roots | grep -v '^ ' | sort -u)
  echo "$(wc -l <<<"$closure") packages: $(tr '\n' ' ' <<<"$closure")"
  ! grep -E "$gui_library" <<<"$closure"
}
check "$headless and everything it depends on hold no GUI library" headless_pulls_no_gui

conflicting() {
  [[ $(dpkg-deb -f "$deb" Conflicts) == "$headless" && $(dpkg-deb -f "$headless_deb" Conflicts) == "$package" ]]
}
check "each package conflicts with the other (one /usr/bin/tolvane-bridge)" conflicting

for d in "$deb" "$headless_deb"; do
  check "lintian reports no error and no warning on ${d##*/}" lintian --fail-on error,warning --info "$d"
done

# --- installed ---------------------------------------------------------------------------------------------------
if ! install_deb "$deb" >"$work/out" 2>&1; then fail "apt-get install ./${deb##*/}"; finish; fi
pass "apt-get install ./${deb##*/}"
dpkg -L "$package" | sort >"$work/files"
unit=$(grep '/tolvane-bridge\.service$' "$work/files")

check "desktop-file-validate accepts the installed entry" \
  desktop-file-validate /usr/share/applications/tolvane-bridge.desktop

icons_sized() {
  local size
  for size in 32 128 256; do
    file "/usr/share/icons/hicolor/${size}x${size}/apps/tolvane-bridge.png" | grep -q "PNG image data, $size x $size" \
      || { echo "${size}x${size} icon has another size"; return 1; }
  done
  grep -q '<svg' /usr/share/icons/hicolor/scalable/apps/tolvane-bridge.svg
}
check "hicolor icons have the sizes their folders name" icons_sized

# verify reports an unknown or misspelt directive but still exits 0: any complaint counts.
unit_verified() { local out; out=$(systemd-analyze verify "$unit" 2>&1); echo "$out"; [[ -z $out ]]; }
check "systemd-analyze verify accepts the installed unit" unit_verified

installed_version() { [[ $(tolvane-bridge --version) == "$version" ]]; }
check "installed tolvane-bridge --version prints $version" installed_version

# The hardening a Debian binary carries; lintian only mentions its absence, so it is checked here.
hardened() {
  local bin=/usr/bin/tolvane-bridge
  local dynamic symbols
  dynamic=$(readelf -dW "$bin") symbols=$(readelf --dyn-syms -W "$bin")
  grep -q BIND_NOW <<<"$dynamic" || { echo "no BIND_NOW"; return 1; }
  readelf -lW "$bin" | grep -q GNU_RELRO || { echo "no RELRO segment"; return 1; }
  grep -q __stack_chk_fail <<<"$symbols" || { echo "no stack protector"; return 1; }
  grep -Eq '__[a-z_]+_chk@' <<<"$symbols" || { echo "no fortified calls"; return 1; }
}
check "installed program is hardened: bind-now, RELRO, stack protector, fortified calls" hardened

# --- the service, as its unit runs it ----------------------------------------------------------------------------
prop() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
user=$(prop User) group=$(prop Group)
home=$(getent passwd "$user" | cut -d: -f6)
state_dir=/var/lib/$(prop StateDirectory)
env_file=$(prop EnvironmentFile); env_file=${env_file#-}

service_user() {
  [[ -n $user && -n $home ]] || { echo "no user $user"; return 1; }
  [[ $home == "$state_dir" ]] || { echo "home $home is not the state folder $state_dir"; return 1; }
  [[ $(getent passwd "$user" | cut -d: -f7) == */nologin ]] || { echo "login shell"; return 1; }
  [[ $(stat -c '%U:%G %a' "$home") == "$user:$group 700" ]] || { stat -c '%U:%G %a' "$home"; return 1; }
}
check "package made the service user $user with a private home" service_user

# The README's way of saving the key: once, as the service user.
save_key() {
  echo '  test-bridge-key-0123456789  ' | runuser -u "$user" -- tolvane-bridge --save-key | grep -q '^Bridge key saved: ' \
    && [[ $(stat -c '%U %a' "$home/.config/tolvane-bridge/config.json") == "$user 600" ]]
}
check "--save-key as the service user stores the key in its home" save_key

# The administrator's options, as the commented file suggests them (loopback only, and no scan: no LAN traffic).
echo "TOLVANE_BRIDGE_OPTIONS=\"--no-scan --ui 127.0.0.1:$ui_port\"" >>"$env_file"

# The environment systemd gives the service: its own variables, Environment= and then EnvironmentFile=.
service_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME="$home" USER="$user"
             LOGNAME="$user" SHELL="$(getent passwd "$user" | cut -d: -f7)" STATE_DIRECTORY="$state_dir")
while IFS= read -r line; do service_env+=("$line"); done < <(sed -n 's/^Environment=//p' "$unit")
while IFS= read -r -d '' line; do
  case $line in PWD=*|SHLVL=*|_=*) ;; *) service_env+=("$line") ;; esac
done < <(env -i bash -c 'set -a; . "$1"; env -0' _ "$env_file")

# ExecStart= with systemd's expansion: "$VAR" splits into words, "${VAR}" stays one word.
expand_exec() {
  local word name value
  set -f
  for word in $(prop ExecStart); do
    if [[ $word =~ ^\$([A-Za-z_][A-Za-z0-9_]*)$ ]]; then
      name=${BASH_REMATCH[1]}; value=$(printf '%s\n' "${service_env[@]}" | sed -n "s/^$name=//p" | tail -n 1)
      for v in $value; do printf '%s\n' "$v"; done
    elif [[ $word =~ ^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$ ]]; then
      name=${BASH_REMATCH[1]}; printf '%s\n' "$(printf '%s\n' "${service_env[@]}" | sed -n "s/^$name=//p" | tail -n 1)"
    else
      printf '%s\n' "$word"
    fi
  done
  set +f
}
mapfile -t command_line < <(expand_exec)

# The unit's file-system sandbox in a private mount namespace, then its user, umask and privileges.
yes_() { [[ $(prop "$1") == yes ]]; }
sandbox_options=()
[[ $(prop ProtectSystem) == strict ]] && sandbox_options+=(protect-system)
yes_ ProtectHome && sandbox_options+=(protect-home)
yes_ PrivateTmp && sandbox_options+=(private-tmp)
yes_ ProtectKernelTunables && sandbox_options+=(protect-kernel-tunables)
# A /proc of its own as ProtectProc= and ProcSubset= make it: other users' processes hidden, only process folders.
[[ $(prop ProtectProc) == invisible ]] && sandbox_options+=(protect-proc)
[[ $(prop ProcSubset) == pid ]] && sandbox_options+=(proc-subset)
privileges=()
yes_ NoNewPrivileges && privileges+=(--no-new-privs)
# An empty CapabilityBoundingSet= drops every capability from the bounding set.
grep -qx 'CapabilityBoundingSet=' "$unit" && privileges+=(--bounding-set=-all --inh-caps=-all)
sandbox='
set -e
state=$1 home=$2 umask_=$3 user=$4 group=$5 options=" $6 " privileges=$7; shift 7
if [ -n "$state" ]; then mount --bind "$state" "$state"; fi
case $options in *" protect-system "*)
  findmnt -rn -o TARGET,OPTIONS | while read -r target flags; do
    case $target in /proc|/proc/*|/sys|/sys/*|/dev|/dev/*|/run|/run/*|"$state") continue ;; esac
    case ,$flags, in *,ro,*) continue ;; esac
    mount -o remount,bind,ro "$target"
  done
  if [ -n "$state" ]; then mount -o remount,bind,rw "$state"; fi
  if touch /usr/.tolvane-sandbox-probe 2>/dev/null; then echo "sandbox: /usr is writable" >&2; exit 99; fi ;;
esac
case $options in *" protect-home "*)
  for d in /home /root /run/user; do if [ -d "$d" ]; then mount -t tmpfs -o ro,mode=0755 tmpfs "$d"; fi; done ;;
esac
case $options in *" private-tmp "*)
  mount -t tmpfs -o mode=1777 tmpfs /tmp; mount -t tmpfs -o mode=1777 tmpfs /var/tmp ;;
esac
case $options in *" protect-kernel-tunables "*)
  mount --bind /proc/sys /proc/sys; mount -o remount,bind,ro /proc/sys; mount -o remount,bind,ro /sys ;;
esac
proc_options=
case $options in *" protect-proc "*) proc_options=hidepid=invisible ;; esac
case $options in *" proc-subset "*) proc_options=${proc_options:+$proc_options,}subset=pid ;; esac
if [ -n "$proc_options" ]; then mount -t proc -o "$proc_options" proc /proc; fi
cd "$home"
umask "${umask_:-0022}"
exec prlimit ${nofile:+--nofile="$nofile"} -- setpriv --reuid="$user" --regid="$group" --init-groups $privileges -- env -i "$@"
'
ip netns add "$netns" && ip -n "$netns" link set lo up
token_file=$home/.config/tolvane-bridge/ui-token
start_service() {  # start_service [WRAPPER...]: the unit's command in its sandbox, in the test's network namespace
  rm -f "$token_file"
  "$@" ip netns exec "$netns" env nofile="$(prop LimitNOFILE)" unshare --mount --propagation private bash -c "$sandbox" _ \
    "$([[ -n $(prop StateDirectory) ]] && echo "$state_dir")" "$home" "$(prop UMask)" "$user" "$group" \
    "${sandbox_options[*]}" "${privileges[*]}" "${service_env[@]}" "${command_line[@]}" \
    >"$work/service.log" 2>"$work/service.err" &
  service_pid=$!
}
ui_call() {  # ui_call COMMAND [SECONDS]: POST /invoke/COMMAND with the UI token, inside the service's network
  local token
  token=$(sed 's/.*#token=//' "$token_file")
  ip netns exec "$netns" curl -sf --max-time "${2:-5}" -X POST -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -d '{}' "http://127.0.0.1:$ui_port/invoke/$1"
}
wait_for_ui() {
  local i
  for ((i = 0; i < 100; i++)); do
    [[ -s $token_file ]] && ui_call get_config >"$work/config.json" 2>/dev/null && return 0
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/service.log" "$work/service.err"
  return 1
}

start_service
service_serves() {
  wait_for_ui || return 1
  cat "$work/config.json"; echo
  grep -q '"has_bridge_token":true' "$work/config.json" || { cat "$work/service.log"; return 1; }
}
check "service starts and its --ui answers on loopback with the saved key" service_serves

service_confined() {
  local status
  status=$(cat "/proc/$service_pid/status") || return 1
  echo "command line: ${command_line[*]}"
  [[ $(stat -c %U "/proc/$service_pid") == "$user" ]] || { echo "runs as $(stat -c %U "/proc/$service_pid")"; return 1; }
  grep -q '^NoNewPrivs:[[:space:]]*1$' <<<"$status" && grep -q '^CapBnd:[[:space:]]*0*$' <<<"$status" &&
    grep -q '^CapEff:[[:space:]]*0*$' <<<"$status" || { echo "$status"; return 1; }
  local nofile; nofile=$(prop LimitNOFILE)
  [[ -z $nofile ]] || awk -v n="$nofile" '/^Max open files/ && $4 == n && $5 == n {found = 1} END {exit !found}' \
    "/proc/$service_pid/limits" || { echo "open-files limit is not $nofile:"; cat "/proc/$service_pid/limits"; return 1; }
  # mountinfo: field 5 is the mount point, field 6 its options, the type follows " - ".
  awk '$5 == "/" && $6 ~ /^ro/ {found = 1} END {exit !found}' "/proc/$service_pid/mountinfo" &&
    awk '$5 == "/tmp" && / - tmpfs / {found = 1} END {exit !found}' "/proc/$service_pid/mountinfo" ||
    { echo "system not read-only or /tmp not private:"; cat "/proc/$service_pid/mountinfo"; return 1; }
}
check "service runs as $user without privileges, with the unit's open-files limit, read-only system, private /tmp" service_confined

service_stops() {
  local i
  kill -TERM "$service_pid"
  for ((i = 0; i < 100; i++)); do kill -0 "$service_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$service_pid" 2>/dev/null; then echo "still running 10 s after SIGTERM"; return 1; fi
  wait "$service_pid"; local rc=$?
  service_pid=
  cat "$work/service.log" "$work/service.err"
  ((rc == 0))
}
check "service stops with exit status 0 on SIGTERM" service_stops

# The unit's seccomp-based directives need systemd to apply them; instead the same run is traced, and every system
# call, socket family and memory mapping the program made is checked against what the unit allows. The update check
# adds the resolver's and the HTTPS client's calls (it fails at once here: the namespace has no route out), the scan
# the SSDP multicast sockets and the probe threads (inside the test's namespace, which has only loopback).
syscalls_allowed() {
  start_service strace -ff -qq -o "$work/trace"
  local strace_pid=$service_pid program_pid
  wait_for_ui || return 1
  ui_call check_update >/dev/null
  ui_call scan_printers 20 >/dev/null
  ui_call get_status >/dev/null || return 1
  program_pid=$(pgrep -P "$strace_pid")
  kill -TERM "$program_pid"
  wait "$strace_pid"
  service_pid=
  /usr/bin/python3 - "$work/trace" "${command_line[0]}" "$unit" <<'PY'
import re, subprocess, sys
trace, program, unit = sys.argv[1:]

def groups():
    out = subprocess.run(["systemd-analyze", "syscall-filter"], capture_output=True, text=True, check=True).stdout
    table, name = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            name = line.split()[0]; table[name] = []
        elif name and line.strip() and not line.strip().startswith("#"):
            table[name].append(line.strip())
    return table

def expand(table, items):
    done = set()
    for item in items:
        done |= expand(table, table[item]) if item.startswith("@") else {item}
    return done

directives = {}
for line in open(unit):
    key, _, value = line.strip().partition("=")
    directives.setdefault(key, []).append(value)
table = groups()
allowed, denied = set(), set()
for value in directives.get("SystemCallFilter", []):
    if value.startswith("~"):
        denied |= expand(table, value[1:].split())
    else:
        allowed |= expand(table, value.split())
allowed -= denied
families = set(" ".join(directives.get("RestrictAddressFamilies", [])).split())

# The program's own calls: its process after it was executed, and every thread it started.
def section(tid, whole):
    lines = open(f"{trace}.{tid}").read().splitlines()
    if not whole:
        starts = [i for i, l in enumerate(lines) if l.startswith(f'execve("{program}"')]
        lines = lines[starts[0] + 1:]
    return lines

import glob
first = next(f.rsplit(".", 1)[1] for f in glob.glob(trace + ".*")
             if f'execve("{program}"' in open(f).read())
calls, problems, todo, seen = set(), [], [(first, False)], set()
while todo:
    tid, whole = todo.pop()
    if tid in seen: continue
    seen.add(tid)
    for line in section(tid, whole):
        m = re.match(r"(?:<\.\.\. )?([a-z_0-9]+)(?:\(| resumed>)", line)
        if not m: continue
        calls.add(m.group(1))
        child = re.match(r"(?:clone3?|fork|vfork)\(.*\) = (\d+)$", line)
        if child: todo.append((child.group(1), True))
        family = re.match(r"socket\((AF_[A-Z0-9]+)", line)
        if family and family.group(1) not in families:
            problems.append(f"socket family {family.group(1)} not in RestrictAddressFamilies: {line}")
        if directives.get("MemoryDenyWriteExecute") == ["yes"] and re.search(r"PROT_WRITE\|PROT_EXEC|PROT_EXEC\|PROT_WRITE", line):
            problems.append(f"writable and executable memory: {line}")
for call in sorted(calls - allowed):
    problems.append(f"system call {call} outside SystemCallFilter")
print(f"{len(seen)} threads, {len(calls)} distinct system calls: {' '.join(sorted(calls))}")
print("\n".join(problems))
sys.exit(1 if problems else 0)
PY
}
check "the traced service stays inside the unit's system-call filter, address families and W^X" syscalls_allowed
# --- the headless package in its place ---------------------------------------------------------------------------
# A desktop machine turned into a server: the headless package replaces the desktop one and runs the same service,
# with the key and options the desktop package's service had.
if ! install_deb "$headless_deb" >"$work/out" 2>&1; then fail "apt-get install ./${headless_deb##*/}"; finish; fi
pass "apt-get install ./${headless_deb##*/} in place of $package"
dpkg -L "$headless" | sort >>"$work/files"

swapped() {
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$package") == config-files ]] || { echo "$package still installed"; return 1; }
  [[ -s $home/.config/tolvane-bridge/config.json ]] || { echo "the saved key is gone"; return 1; }
  grep -q "^TOLVANE_BRIDGE_OPTIONS=.*--ui 127.0.0.1:$ui_port" "$env_file" || { echo "the options are gone"; return 1; }
  [[ -f /usr/share/doc/$headless/copyright && ! -e /usr/share/applications/tolvane-bridge.desktop ]]
}
check "$headless removed $package and kept the service's key and options" swapped
check "systemd-analyze verify accepts the unit of $headless" unit_verified
check "$headless: tolvane-bridge --version prints $version" installed_version
check "$headless: the program is hardened" hardened

# Every library the program loads, not only the ones it names.
loads_no_gui() {
  local libraries
  libraries=$(ldd /usr/bin/tolvane-bridge) || return 1
  echo "$libraries"
  ! awk '{print $1}' <<<"$libraries" | grep -E "$gui_library"
}
check "$headless: the program loads no GUI library" loads_no_gui

start_service
check "$headless: the service starts and its --ui answers with the saved key" service_serves
check "$headless: the service runs confined as $user" service_confined
check "$headless: the service stops with exit status 0 on SIGTERM" service_stops
ip netns del "$netns"

# --- purged ------------------------------------------------------------------------------------------------------
# Purging the package that was replaced must leave the service to the one that replaced it.
purge_spares_the_other() {
  apt-get purge -y -qq "$package" || return 1
  [[ -s $home/.config/tolvane-bridge/config.json ]] || { echo "the saved key is gone"; return 1; }
  getent passwd "$user" >/dev/null || { echo "user $user is gone"; return 1; }
  [[ -f $unit && -f $env_file ]] || { echo "$headless lost its unit or options"; return 1; }
  [[ ! -L /etc/systemd/system/tolvane-bridge.service ]] || { echo "the service is masked"; return 1; }
}
check "apt-get purge $package keeps the service, key and user that $headless uses" purge_spares_the_other
# --- purged ------------------------------------------------------------------------------------------------------
purge_leaves_nothing() {
  apt-get purge -y -qq "$headless" || return 1
  local left=0 f
  while read -r f; do
    [[ -d $f ]] && continue  # shared folders such as /usr/bin stay
    [[ -e $f || -L $f ]] && { echo "left: $f"; left=1; }
  done <"$work/files"
  for f in "$home" "$env_file" /etc/systemd/system/tolvane-bridge.service \
           /var/lib/systemd/deb-systemd-helper-enabled/tolvane-bridge.service.dsh-also \
           /var/lib/systemd/deb-systemd-helper-masked/tolvane-bridge.service; do
    [[ -e $f || -L $f ]] && { echo "left: $f"; left=1; }
  done
  getent passwd "$user" && { echo "user $user left"; left=1; }
  getent group "$group" && { echo "group $group left"; left=1; }
  for p in "$package" "$headless"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -qv 'not-installed' && { echo "$p still known to dpkg"; left=1; }
  done
  return $left
}
check "apt-get purge $headless then leaves no file, folder, user or group behind" purge_leaves_nothing

finish
