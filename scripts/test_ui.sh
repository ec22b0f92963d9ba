#!/usr/bin/env bash
# The page's tests: node:test for the language module and the decisions of the page's parts, then Chromium
# (playwright-core) against the real program in its --ui mode with the fake service, printer and update manifest of tests/ui/ui_fixture, then
# Chromium and Firefox ESR (puppeteer-core; Firefox over WebDriver BiDi) through the main flows and the layout.
# Expects a release build (scripts/build.sh release tolvane-bridge ui_fixture) and `npm ci` (scripts/setup.sh).
# The browser run happens in a network namespace of its own (loopback plus an empty LAN), so the
# LAN scan and the update check never leave this machine. Prints "N passed, N failed"; exits 1 on any failure.
# Arguments go to node --test (e.g. --test-name-pattern=scan).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TOLVANE_BUILD_DIR:-build/release}
for f in "$build/app/tolvane-bridge" "$build/tests/ui_fixture" node_modules/playwright-core/package.json \
         node_modules/puppeteer-core/package.json "${FIREFOX:-/usr/bin/firefox-esr}"; do
  [[ -e "$f" ]] || { echo "missing $f: run scripts/setup.sh and scripts/build.sh release first" >&2; exit 2; }
done

if [[ "${1:-}" != --in-namespace ]]; then
  scripts/ui_fonts.sh
  # As root a plain network namespace; otherwise one inside a user namespace where this user is root.
  if ((EUID == 0)); then exec unshare --net -- "$0" --in-namespace "$@"; fi
  exec unshare --user --map-root-user --net -- "$0" --in-namespace "$@"
fi
shift

# A LAN for the scan to look at: this host is 10.77.0.2/24 behind 10.77.0.1 on one end of a veth pair whose
# other end has no address (packets go nowhere).
ip link set lo up
ip link add tvb0 type veth peer name tvb1
ip addr add 10.77.0.2/24 dev tvb0
ip link set tvb0 up
ip link set tvb1 up
ip route add default via 10.77.0.1

# The printers the tests add by address (127.0.0.1 to 127.0.0.20) answer on the MQTT port, as switched-on printers
# do, so that the bridge's look at them finds them reachable.
node -e 'for (let i = 1; i <= 20; i++) require("net").createServer((s) => s.destroy()).listen(8883, `127.0.0.${i}`)' &
mqtt_stand_in=$!

log=$(mktemp)
trap 'rm -f "$log"; kill "$mqtt_stand_in" 2>/dev/null' EXIT
status=0
node --test --test-reporter=tap "$@" tests/ui/*.test.mjs tests/ui/browser.mjs tests/ui/engines.mjs 2>&1 \
  | tee "$log" || status=$?

passed=$(grep -E '^# pass ' "$log" | awk '{s+=$3} END {print s+0}')
failed=$(grep -E '^# (fail|cancelled) ' "$log" | awk '{s+=$3} END {print s+0}')
if ((status != 0 && failed == 0)); then failed=1; fi
echo "$passed passed, $failed failed"
((failed == 0))
