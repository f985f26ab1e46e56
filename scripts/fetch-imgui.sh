#!/usr/bin/env bash
# Fetches Dear ImGui's Debian source package into third_party/imgui-src/ (git-ignored)
# and unpacks the upstream tarball there. Enables deb-src for the Debian archive
# first, mirroring the machine's own deb entries. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."

dest=third_party/imgui-src
[[ -f $dest/imgui/imgui.cpp ]] && exit 0

sudo_cmd=()
[[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)

has_deb_src() {
  grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/
}

if ! has_deb_src; then
  echo "setup: enabling deb-src for the Debian archive"
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    # deb822: copy every stanza of the main archive with Types: deb-src.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /URIs:[^\n]*\/debian[[:space:]]*(\n|$)/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      /etc/apt/sources.list.d/debian.sources | "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/kesto-deb-src.sources >/dev/null
  fi
  if [[ -f /etc/apt/sources.list ]]; then
    grep -E '^deb [^#]*/debian/? ' /etc/apt/sources.list | sed 's/^deb /deb-src /' |
      "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/kesto-deb-src.list >/dev/null || true
  fi
  "${sudo_cmd[@]}" apt-get update -qq
fi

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
