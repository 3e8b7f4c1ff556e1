#!/usr/bin/env bash
# Builds Velkapp in release mode and installs it for the current user (or into PREFIX):
#   scripts/install.sh [PREFIX]     default ~/.local; remove it again with scripts/uninstall.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-$HOME/.local}
"$root/scripts/setup.sh"
build=${VELK_RELEASE_BUILD_DIR:-$root/build-release}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DVELK_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
cmake --install "$build" --prefix "$prefix"
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database -q "$prefix/share/applications" 2>/dev/null || true
fi
echo "Velkapp is installed: start it from your applications menu or with $prefix/bin/velkapp"
