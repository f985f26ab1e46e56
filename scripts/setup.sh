#!/usr/bin/env bash
# Installs every Debian package that the build needs; with --windows also what
# the Windows cross build needs (scripts/build-windows.sh); with --tests what
# the tests and the benchmarks need, the Windows build's included. Enables
# Debian's source packages, from which Dear ImGui and the Windows libraries are
# built. Idempotent, and quick when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libssl-dev nlohmann-json3-dev libcurl4-openssl-dev zlib1g-dev libboost1.81-dev
  libavahi-client-dev libavahi-core-dev
  libgtest-dev libgmock-dev
  libglfw3-dev libgl-dev libgtk-3-dev libstb-dev fonts-dejavu-core fonts-symbola
  fonts-droid-fallback fonts-lohit-deva fonts-tlwg-loma-ttf libqrcodegencpp-dev libnotify-dev
)
windows=false tests=false
for option in "$@"; do
  case $option in
    --windows) windows=true ;;
    --tests) windows=true tests=true ;;
    *) echo "usage: scripts/setup.sh [--windows] [--tests]" >&2 && exit 2 ;;
  esac
done
if $windows; then
  packages+=(g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 zip binutils)
fi
if $tests; then
  packages+=(
    clang-16 libclang-rt-16-dev
    python3 python3-pytest python3-zeroconf python3-pil python3-xlib strace
    python3-aiohttp python3-cryptography openssl
    avahi-daemon dbus-daemon python3-dbus python3-gi
    iproute2 util-linux nftables
    xvfb xdotool imagemagick libgl1-mesa-dri x11-utils zbar-tools
    lintian desktop-file-utils appstream
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  # The tests start avahi-daemon inside their own network namespaces; the
  # package must not start one on this machine's network while it installs.
  if [[ " ${missing[*]} " == *" avahi-daemon "* && ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee /usr/sbin/policy-rc.d >/dev/null
    "${sudo_cmd[@]}" chmod +x /usr/sbin/policy-rc.d
    trap '"${sudo_cmd[@]}" rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

scripts/enable-deb-src.sh

# Dear ImGui is built from Debian's source package: the prebuilt library uses
# 16-bit characters and cannot draw the glyphs above U+FFFF.
scripts/fetch-imgui.sh
