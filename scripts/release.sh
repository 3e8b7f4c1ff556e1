#!/usr/bin/env bash
# Builds Velkapp in release mode and writes the Linux release into dist/ (or $VELK_DIST_DIR):
# the archive velkapp-<version>-linux-x86_64.zip and manifest-linux.json, the "linux" entry of
# the update manifest. The entry's url is $VELK_RELEASE_BASE_URL (default: the project's
# downloads folder) followed by the archive's name.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build=${VELK_RELEASE_BUILD_DIR:-$root/build-release}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DVELK_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
"$root/scripts/package-linux.sh" "$build" "${VELK_DIST_DIR:-$root/dist}" \
  "${VELK_RELEASE_BASE_URL:-https://velk.varno.com/downloads/}"
