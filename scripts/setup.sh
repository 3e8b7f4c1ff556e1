#!/usr/bin/env bash
# Installs everything the build, the app and the tests need. Safe to run again: it only
# talks to the package servers when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libglib2.0-dev
  libcurl4-openssl-dev nlohmann-json3-dev libssl-dev libpcre2-dev libasio-dev
  libzip-dev zlib1g-dev libbrotli-dev libidn2-dev libfmt-dev libhowardhinnant-date-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libbenchmark-dev
  xvfb xauth dbus-daemon imagemagick fonts-dejavu-core
  desktop-file-utils zip xdotool
  nodejs webkit2gtk-driver
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# Page tests drive Debian's Chromium through playwright-core; nothing downloads a browser.
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$root/tests/web/package.json" ] && [ ! -d "$root/tests/web/node_modules" ]; then
  (cd "$root/tests/web" && npm install --no-audit --no-fund --silent)
fi

# End-to-end tests drive the app through WebKitWebDriver (Debian's webkit2gtk-driver) with the
# selenium-webdriver client; nothing downloads a driver or a browser.
e2e="$root/tests/e2e-webdriver"
if [ -f "$e2e/package.json" ] && [ ! -d "$e2e/node_modules" ]; then
  (cd "$e2e" && npm ci --no-audit --no-fund --silent)
fi
