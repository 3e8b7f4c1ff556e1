#!/usr/bin/env bash
# Configures and builds into build/ (or $VELK_BUILD_DIR). Builds every target, or only those
# named in $VELK_BUILD_TARGETS (separated by blanks; what they need is built with them), with
# $VELK_JOBS parallel jobs (default: the number of processors). Arguments go to the configure
# step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELK_BUILD_DIR:-$root/build}
jobs=${VELK_JOBS:-$(nproc)}
case "$jobs" in
  '' | 0* | *[!0-9]*)
    echo "VELK_JOBS must be a whole number greater than 0, not '$jobs'" >&2
    exit 2
    ;;
esac
targets=()
for target in ${VELK_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${VELK_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build" -j "$jobs" "${targets[@]}"
