#!/usr/bin/env bash
# Runs the Windows build's tests under Wine (run scripts/build-windows.sh first),
# inside a network and mount namespace of their own, as the Linux tests run:
# the unit tests and fuzz corpus replays through ctest, the headless
# integration tests against kesto-receiver.exe, then the window on an Xvfb
# display (its screenshot: build-windows/window-under-wine.png). Arguments go to
# the integration tests' pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A throwaway Wine prefix, without the browser and .NET installers a new prefix offers.
export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export KESTO_BUILD_DIR=$PWD/build-windows KESTO_RECEIVER_RUNNER=wine
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/kesto-tests
unset DISPLAY

# Not exec: the trap above removes the Wine prefix (hundreds of MB) when the run ends.
unshare --net --mount --propagation private -- sh -c '
  ip link set lo up
  # One Wine server for the whole run, started before anything else: each test program then
  # starts at once. A server that wineboot started first would stay the only one, and it ends
  # whenever no program runs, taking the services of the prefix with it: every later start would
  # pay for them again, and every stop would wait for them, as they hold its output pipes.
  # The server starts in the prefix folder, so that folder must exist first.
  mkdir -p "$WINEPREFIX"
  wineserver --persistent
  wineboot --init >"$WINEPREFIX.log" 2>&1 || { cat "$WINEPREFIX.log"; exit 1; }
  status=0
  ctest --preset windows -j 2 || status=1
  # The files that run the programs on the LAN paths, headless and through the Tolvar service, and
  # under faults and load:
  # test_tolvar_service.py checks only the Python test service, which the Linux run covers, and
  # test_discovery.py is all skips here (no DNS-SD under Wine), kept for its stated reasons.
  /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider \
    tests/integration/test_lan_receive.py tests/integration/test_headless_output.py \
    tests/integration/test_hostile_peer.py tests/integration/test_file_names.py \
    tests/integration/test_lan_listener.py tests/integration/test_settings_file.py \
    tests/integration/test_kesto_send.py tests/integration/test_tolvar_receiver.py \
    tests/integration/test_relay_attack.py tests/integration/test_faults.py \
    tests/integration/test_load.py tests/integration/test_discovery.py "$@" || status=1
  # The window last, on a server of its own: the desktop process that the server above started
  # without a display would keep every later window off the Xvfb display.
  wineserver --kill
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/windows || status=1
  wineserver --kill
  exit $status' sh "$@"
