#!/usr/bin/env bash
# Builds Velkapp with its tests and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
build=${VELK_BUILD_DIR:-$root/build}
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 900
if [ -f "$root/tests/web/package.json" ]; then
  (cd "$root/tests/web" && npm test --silent)
fi
