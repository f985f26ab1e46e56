#!/usr/bin/env bash
# Sets up the machine, builds the receiver and runs it; arguments go to kesto-receiver.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
exec build/kesto-receiver "$@"
