#!/usr/bin/env bash
# Builds Velkapp with its tests and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build=${VELK_BUILD_DIR:-$root/build}
cd "$build"
ctest --output-on-failure -j "${VELK_JOBS:-$(nproc)}" --timeout 900
if [ -f "$root/tests/web/package.json" ]; then
  (cd "$root/tests/web" && npm test --silent)
fi
# The real app driven through WebDriver under Xvfb against the loopback fake services.
if [ -f "$root/tests/e2e-webdriver/package.json" ]; then
  (cd "$root/tests/e2e-webdriver" &&
    VELK_BUILD_DIR="$build" "$root/scripts/with-webdriver-display.sh" npm test --silent)
fi
