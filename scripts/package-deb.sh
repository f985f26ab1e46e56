#!/usr/bin/env bash
# Builds the Debian package: a Release build in build-package/ (installing
# under /usr, without tests or benchmarks), then CPack. Prints the path of the
# .deb. Install it with: sudo apt install ./build-package/kesto-receiver_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
build=build-package
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DKESTO_WERROR=ON \
  -DKESTO_BUILD_TESTS=OFF \
  -DKESTO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"
rm -f "$build"/kesto-receiver_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$PWD/$build"/kesto-receiver_*.deb)
echo "$deb"
