#!/usr/bin/env bash
# Builds Velkapp (the program alone, no test or benchmark; $VELK_JOBS parallel jobs, default the
# number of processors) and starts it (under Xvfb when there is no display).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
VELK_BUILD_TARGETS=velkapp "$root/scripts/build.sh"
build=${VELK_BUILD_DIR:-$root/build}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Velkapp under Xvfb (nothing will be visible)." >&2
  export WEBKIT_DISABLE_DMABUF_RENDERER=1
  exec xvfb-run -a -s "-screen 0 1280x1400x24" "$build/velkapp"
fi
exec "$build/velkapp"
