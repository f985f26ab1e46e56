#!/usr/bin/env bash
# Builds the Debian package: a Release build in build-package/ (installing
# under /usr, without tests or benchmarks), then CPack. Prints the path of the
# .deb, alone on standard output: the set-up and the build report on standard
# error. Install it with: sudo apt install ./build-package/kesto-receiver_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh >&2
build=build-package
# Debian's own compiler and linker flags with every hardening option: -O2,
# fortified calls, stack protector, read-only relocations bound at start.
# Without -g: the package's programs are stripped.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
cxxflags=${cxxflags//-g /}
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-DNDEBUG" \
  -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DKESTO_WERROR=ON \
  -DKESTO_BUILD_TESTS=OFF \
  -DKESTO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" >&2
rm -f "$build"/kesto-receiver_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$PWD/$build"/kesto-receiver_*.deb)
echo "$deb"
