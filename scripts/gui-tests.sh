#!/usr/bin/env bash
# Runs the window tests: the real receiver under Xvfb, inside a network
# namespace of its own so that its port and multicast stay off the network.
set -euo pipefail
cd "$(dirname "$0")/.."

export KESTO_BUILD_DIR="${KESTO_BUILD_DIR:-$PWD/build}"
exec unshare --net -- \
  sh -c 'ip link set lo up && exec /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/gui "$@"' sh "$@"
