#!/usr/bin/env bash
# Compiles the Windows side of src/platform with the mingw-w64 cross compiler,
# so that it keeps building while development happens on Linux.
set -euo pipefail
cd "$(dirname "$0")/.."

compiler=x86_64-w64-mingw32-g++-posix
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
for source in src/platform/*_windows.cpp; do
  [[ -e $source ]] || continue
  if ! "$compiler" -std=c++23 -Wall -Wextra -Werror -Isrc -c "$source" -o "$out/$(basename "$source").o"; then
    status=1
  fi
done
if ((status == 0)); then echo "windows check: src/platform compiles for Windows"; fi
exit $status
