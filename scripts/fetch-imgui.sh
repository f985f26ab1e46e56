#!/usr/bin/env bash
# Fetches Dear ImGui's Debian source package into third_party/imgui-src/ (git-ignored)
# and unpacks the upstream tarball there. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

dest=third_party/imgui-src
[[ -f $dest/imgui/imgui.cpp ]] && exit 0

scripts/enable-deb-src.sh

work=$(mktemp -d)
chmod a+rwx "$work"  # apt downloads as its own unprivileged user
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source --download-only -qq imgui >/dev/null)
tarball=$(ls "$work"/imgui_*.orig.tar.* | head -n 1)
mkdir -p "$dest.tmp"
tar -xf "$tarball" -C "$dest.tmp"
rm -rf "$dest"
mkdir -p "$dest"
mv "$dest.tmp"/* "$dest/imgui"
rmdir "$dest.tmp"
echo "setup: Dear ImGui sources in $dest/imgui"
