#!/usr/bin/env bash
# Runs the window tests: the real receiver under Xvfb, inside a network
# namespace of its own so that its port and multicast stay off the network.
set -euo pipefail
cd "$(dirname "$0")/.."

export KESTO_BUILD_DIR="${KESTO_BUILD_DIR:-$PWD/build}"
# The system bus is a file, reachable from any network namespace: keep the
# receiver from registering through this machine's avahi-daemon.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kesto-tests
exec unshare --net -- \
  sh -c 'ip link set lo up && exec /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/gui "$@"' sh "$@"
