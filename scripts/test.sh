#!/usr/bin/env bash
# Sets up the machine and runs every check:
# - the ci build (build-ci/, warnings are errors): unit tests and fuzz corpus
#   replays under ctest, the integration tests and the window tests;
# - the Debian package (build-package/, a Release build): its content, lintian
#   and the validators, and the package installed in a throwaway overlay;
# - the asan build (build-asan/, ASan and UBSan, any finding fails): ctest and
#   the integration tests again;
# - the tsan build (build-tsan/, ThreadSanitizer, any race report fails):
#   ctest and the integration tests again;
# - the Windows build (build-windows/, cross-built, its libraries cached
#   outside the tree): the zip, then the unit tests, the platform side's
#   checks, fuzz corpus replays, the window and the headless integration tests
#   under Wine;
# - each fuzz target under libFuzzer for 15 seconds (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --tests
cmake --preset ci
cmake --build --preset ci
ctest --preset ci
KESTO_BUILD_DIR=$PWD/build-ci scripts/integration-tests.sh
KESTO_BUILD_DIR=$PWD/build-ci scripts/gui-tests.sh
scripts/package-tests.sh

cmake --preset asan
cmake --build --preset asan
ctest --preset asan
KESTO_BUILD_DIR=$PWD/build-asan scripts/integration-tests.sh

cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan
KESTO_BUILD_DIR=$PWD/build-tsan scripts/integration-tests.sh

scripts/build-windows.sh
cmake --build --preset windows
scripts/windows-tests.sh

scripts/fuzz.sh 15
