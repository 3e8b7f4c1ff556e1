#!/usr/bin/env bash
# Runs a command for the WebDriver tests: the current display if there is one, else a private
# Xvfb, and a D-Bus session bus (the harness gives each test process an Xvfb of its own as well).
# Unlike with-display.sh it leaves WebKit's DMA-BUF renderer on: the blank page of bench/startup
# is measured with WebKit's defaults.
set -euo pipefail
unset WEBKIT_DISABLE_DMABUF_RENDERER WEBKIT_DISABLE_COMPOSITING_MODE
if [ -n "${DISPLAY:-}" ] && [ -z "${VELK_FORCE_XVFB:-}" ]; then
  exec dbus-run-session -- "$@"
fi
exec xvfb-run -a -s "-screen 0 1280x1400x24" dbus-run-session -- "$@"
