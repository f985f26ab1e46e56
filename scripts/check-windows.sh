#!/usr/bin/env bash
# Builds the Windows side of src/platform (and the received-file naming over it) with the mingw-w64 cross compiler and
# links a small program over it, so that it keeps building while development
# happens on Linux. The program also runs when wine is installed.
set -euo pipefail
cd "$(dirname "$0")/.."

compiler=x86_64-w64-mingw32-g++-posix
flags=(-std=c++23 -Wall -Wextra -Wshadow -Wconversion -Wnull-dereference -Wold-style-cast
  -Woverloaded-virtual -Wnon-virtual-dtor -Werror -Isrc)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

status=0
objects=()
for source in src/platform/*_windows.cpp src/platform/windows_*.cpp src/common/utf8.cpp \
  src/common/text_controls.cpp src/transfer/file_names.cpp src/transfer/temporary_file.cpp \
  tests/windows/platform_smoke.cpp; do
  [[ -e $source ]] || continue
  object="$out/$(basename "$source").o"
  if "$compiler" "${flags[@]}" -c "$source" -o "$object"; then
    objects+=("$object")
  else
    status=1
  fi
done
if ((status != 0)); then exit $status; fi

smoke="$out/platform_smoke.exe"
"$compiler" -static "${objects[@]}" -o "$smoke" -lws2_32 -liphlpapi -lbcrypt -lole32 -luuid -lshell32 -ldnsapi
echo "windows check: src/platform compiles and links for Windows"

if command -v wine >/dev/null; then
  # A throwaway prefix, without the browser and .NET installers that a new prefix offers;
  # a network namespace of its own keeps the program's sockets on its own loopback.
  export WINEPREFIX="$out/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unshare --net -- sh -c '
    ip link set lo up
    wineboot --init >"$WINEPREFIX.log" 2>&1 || { cat "$WINEPREFIX.log"; exit 1; }
    wine "$1"; status=$?
    wineserver --wait
    exit $status' sh "$smoke"
fi
