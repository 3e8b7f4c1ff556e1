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
  nodejs chromium webkit2gtk-driver
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# What this run installed; when nothing, the set-up says so at its end.
installed=()

if [ ${#missing[@]} -gt 0 ]; then
  installed+=("${missing[@]}")
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi

# Installs a node test project's packages when its lock file changed since the last install.
npm_install() {
  local dir=$1
  [ -f "$dir/package.json" ] || return 0
  if cmp -s "$dir/package-lock.json" "$dir/node_modules/.velk-installed-lock"; then return 0; fi
  installed+=("npm packages of ${dir#"$root"/}")
  echo "Installing the npm packages of ${dir#"$root"/}"
  if ! command -v npm >/dev/null; then
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm >/dev/null
  fi
  if [ -f "$dir/package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --silent)
    cp "$dir/package-lock.json" "$dir/node_modules/.velk-installed-lock"
  else
    (cd "$dir" && npm install --no-audit --no-fund --silent)
  fi
}

root=$(cd "$(dirname "$0")/.." && pwd)
# Page tests drive Debian's Chromium through playwright-core; nothing downloads a browser.
npm_install "$root/tests/web"
# End-to-end tests drive the app through WebKitWebDriver (Debian's webkit2gtk-driver) with the
# selenium-webdriver client; nothing downloads a driver or a browser.
npm_install "$root/tests/e2e-webdriver"

if [ ${#installed[@]} -eq 0 ]; then
  echo "Set-up: nothing was missing (${#packages[@]} Debian packages and the tests' npm packages are in place)."
fi
