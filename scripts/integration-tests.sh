#!/usr/bin/env bash
# Runs the integration tests inside a network and mount namespace of their own:
# the receiver's port and its multicast stay off the machine's network, and the
# small file systems the tests mount are private to the run.
set -euo pipefail
cd "$(dirname "$0")/.."

export KESTO_BUILD_DIR="${KESTO_BUILD_DIR:-$PWD/build}"
# The system bus is a file, reachable from any network namespace: a receiver
# must not register through this machine's avahi-daemon. Tests that want a
# daemon start their own.
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kesto-tests
exec unshare --net --mount --propagation private -- \
  sh -c 'ip link set lo up && exec /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/integration "$@"' sh "$@"
