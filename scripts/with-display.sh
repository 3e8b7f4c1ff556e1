#!/usr/bin/env bash
# Runs a command with a display: the current one if there is one, else a private Xvfb.
# A D-Bus session bus is started too, so GTK and WebKit find the services they expect.
set -euo pipefail
if [ -n "${DISPLAY:-}" ] && [ -z "${VELK_FORCE_XVFB:-}" ]; then
  exec dbus-run-session -- "$@"
fi
# Xvfb has no GPU buffers to share: WebKit must paint without its DMA-BUF renderer.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
exec xvfb-run -a -s "-screen 0 1280x1400x24" dbus-run-session -- "$@"
