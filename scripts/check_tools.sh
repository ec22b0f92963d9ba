#!/usr/bin/env bash
# Fails, naming each one, when a command that the build or a test runs is missing. scripts/test.sh runs it right
# after scripts/setup.sh, so a package that setup.sh forgets shows here in a second instead of as a failed test
# deep into the suite. Keep the table in step with what the scripts and tests call.
set -uo pipefail

# who needs them: the commands
needs=(
  "the build: cmake ninja c++ clang++ pkg-config gzip"
  "the network tests: ip openssl socat unshare"
  "the window tests: /usr/bin/python3 Xvfb openbox wmctrl xdotool xwininfo xprop import convert dbus-run-session"
  "the page tests: node npm chromium"
  "the package tests: cpack help2man dpkg-deb dpkg-query apt-get lintian desktop-file-validate file readelf
   systemd-analyze getent userdel groupdel runuser setpriv findmnt mount curl strace pgrep apt-cache ldd"
)

missing=0
for line in "${needs[@]}"; do
  who=${line%%:*}
  for command in ${line#*:}; do
    command -v "$command" >/dev/null || { echo "missing command: $command (needed by $who)" >&2; missing=1; }
  done
done
# The window tests read the page through the accessibility interface and talk to the tray over D-Bus.
/usr/bin/python3 -c 'import dbus, gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi' 2>/dev/null ||
  { echo "missing Python modules dbus and gi with Atspi 2.0 (needed by the window tests)" >&2; missing=1; }
exit $missing
