#!/usr/bin/env bash
# Sets up the machine, builds everything with warnings as errors and runs every test:
# unit tests under ctest, the Windows compile check, the integration tests and
# the window tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --tests
cmake --preset ci
cmake --build --preset ci
ctest --preset ci
scripts/check-windows.sh
scripts/integration-tests.sh
scripts/gui-tests.sh
