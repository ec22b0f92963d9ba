#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12 (run as root). Idempotent and quiet.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/steps.sh

packages=(
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libspdlog-dev libfmt-dev libcli11-dev libgtest-dev
  iproute2 openssl socat ca-certificates python3
  # the desktop shell and its tests: wx with its webview, the Linux tray, a private display, window manager
  # and session bus, the accessibility bus through which the window test reads the page; ImageMagick, with which
  # the window tests and scripts/screenshot.sh read the screen, and the other tools of scripts/icons.sh
  libwxgtk-webview3.2-dev libwebkit2gtk-4.0-dev libayatana-appindicator3-dev libgtk-3-dev libegl-dev
  xvfb xauth dbus dbus-x11 openbox xdotool wmctrl x11-utils python3-dbus python3-gi gir1.2-glib-2.0
  at-spi2-core gir1.2-atspi-2.0
  imagemagick librsvg2-bin icnsutils
  # the Debian package and its checks
  dpkg-dev help2man lintian desktop-file-utils systemd curl file procps strace
  # the page: its browser tests (Chromium and Firefox ESR) and the fonts for Chinese and Japanese
  chromium firefox-esr fonts-noto-cjk
)
# The page's tests and fonts need Node.js (18 or newer) with npm; a Node.js already installed is kept.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  logged setup-apt-update.log apt-get update -qq || die "apt-get update failed (its messages above)"
  if ! logged setup-apt-install.log apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    reason=$(tool_error build/logs/setup-apt-install.log)
    die "apt-get could not install ${#missing[@]} of the build's packages${reason:+: $reason}"
  fi
fi

# The page's web fonts and the browser test driver (package-lock.json), then the fonts into ui/assets/fonts/.
if ! npm ls --silent >/dev/null 2>&1; then
  npm ci --no-audit --no-fund --loglevel=error || die "npm ci could not install the page's fonts and test driver"
fi
scripts/ui_fonts.sh || die "could not copy the page's fonts into ui/assets/fonts/"
