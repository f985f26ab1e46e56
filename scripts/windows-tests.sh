#!/usr/bin/env bash
# Runs the Windows build's tests under Wine (run scripts/build-windows.sh first),
# inside a network and mount namespace of their own, as the Linux tests run:
# the unit tests and fuzz corpus replays through ctest, the window on an Xvfb
# display (its screenshot: build-windows/window-under-wine.png), then the
# headless integration tests against kesto-receiver.exe. Arguments go to the
# integration tests' pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A throwaway Wine prefix, without the browser and .NET installers a new prefix offers.
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export KESTO_BUILD_DIR=$PWD/build-windows KESTO_RECEIVER_RUNNER=wine
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kesto-tests
unset DISPLAY

exec unshare --net --mount --propagation private -- sh -c '
  ip link set lo up
  wineboot --init >"$WINEPREFIX.log" 2>&1 || { cat "$WINEPREFIX.log"; exit 1; }
  # One Wine server for the whole run: each test program then starts at once.
  wineserver --persistent
  status=0
  ctest --preset windows -j 2 || status=1
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/windows || status=1
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/integration "$@" || status=1
  wineserver --kill
  exit $status' sh "$@"
