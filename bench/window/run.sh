#!/usr/bin/env bash
# Runs the window benchmark under Xvfb with Mesa's software OpenGL, inside a
# network namespace of its own (the benchmark starts the real LAN listener).
set -euo pipefail
cd "$(dirname "$0")/../.."

bench=${KESTO_BUILD_DIR:-$PWD/build}/bench/window/window_bench
# The system bus is a file, reachable from any network namespace: keep the
# receiver from registering through this machine's avahi-daemon.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kesto-tests
exec unshare --net -- sh -c '
  ip link set lo up
  Xvfb :91 -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  trap "kill $xvfb" EXIT
  for _ in $(seq 50); do [ -e /tmp/.X11-unix/X91 ] && break; sleep 0.1; done
  DISPLAY=:91 LIBGL_ALWAYS_SOFTWARE=1 "$1"
' sh "$bench"
