#!/usr/bin/env bash
# Runs a command for the WebDriver tests: the current display if there is one, else a private
# Xvfb, and a D-Bus session bus. Unlike with-display.sh it keeps WebKit's DMA-BUF renderer and
# compositing on: with WEBKIT_DISABLE_DMABUF_RENDERER=1 every WebDriver screenshot hangs, and the
# app paints under Xvfb without it.
set -euo pipefail
unset WEBKIT_DISABLE_DMABUF_RENDERER WEBKIT_DISABLE_COMPOSITING_MODE
if [ -n "${DISPLAY:-}" ] && [ -z "${VELK_FORCE_XVFB:-}" ]; then
  exec dbus-run-session -- "$@"
fi
exec xvfb-run -a -s "-screen 0 1280x1400x24" dbus-run-session -- "$@"
