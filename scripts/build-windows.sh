#!/usr/bin/env bash
# Builds the 64-bit Windows program on Debian and packs it: sets up the machine
# (--windows), builds the Windows libraries once into their cached prefix
# (scripts/windows-deps.sh), cross-builds everything in build-windows/ and makes
# build-windows/kesto-receiver-<version>-windows-x64.zip. The .exe files stay
# in build-windows/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --windows
deps=$(scripts/windows-deps.sh | tail -n 1)
cmake --preset windows -DKESTO_WINDOWS_DEPS="$deps" >/dev/null
cmake --build --preset windows --target kesto-receiver kesto-send

build=build-windows
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=kesto-receiver-$version-windows-x64
stage=$build/package/$name
rm -rf "$build/package"
mkdir -p "$stage/licenses"

for program in kesto-receiver kesto-send; do
  x86_64-w64-mingw32-strip -o "$stage/$program.exe" "$build/$program.exe"
done

# A program built on this machine must not look for anything in its folders:
# on Windows such a path names a folder on the current drive that any user may
# create. Names of source files (from the libraries' error locations) and the
# doctor's advice for Linux systems (its checks are the same code everywhere)
# are only ever printed.
if strings -a "$stage"/*.exe | grep -E '(^|[^[:alnum:]])/(usr|etc|root|home|tmp|work|opt|var)/' |
  grep -vE '\.(c|cc|cpp|h|hpp|ipp)$' |
  grep -vE '^(enable-dbus=yes|set MulticastDNS=no) in /etc/[a-z/.-]+\.conf, then sudo systemctl restart [a-z-]+$'; then
  echo "build-windows: the programs above hold paths of the build machine" >&2
  exit 1
fi

# What the zip carries besides the programs: how to start, and the licences
# of everything linked or embedded in them.
cp packaging/windows/README.txt "$stage/README.txt"
copyright() { cp "/usr/share/doc/$1/copyright" "$stage/licenses/$2.txt"; }
copyright libssl-dev OpenSSL
copyright libcurl4-openssl-dev curl
copyright libglfw3-dev GLFW
copyright libqrcodegencpp-dev qrcodegen
copyright libboost1.81-dev Boost
copyright nlohmann-json3-dev nlohmann-json
copyright libstb-dev stb
copyright libz-mingw-w64-dev zlib
copyright mingw-w64-common mingw-w64
copyright fonts-dejavu-core DejaVu-fonts
copyright fonts-droid-fallback Droid-fonts
copyright fonts-lohit-deva Lohit-fonts
copyright fonts-tlwg-loma-ttf Loma-font
copyright fonts-symbola Symbola-font
cp third_party/imgui-src/imgui/LICENSE.txt "$stage/licenses/Dear-ImGui.txt"
# Unix line ends would show as one long line in Notepad of older Windows.
sed -i 's/$/\r/' "$stage/README.txt" "$stage"/licenses/*.txt

(cd "$build/package" && rm -f "../$name.zip" && zip -qr9 "../$name.zip" "$name")
echo "build-windows: $build/$name.zip ($(du -h "$build/$name.zip" | cut -f1)), $build/kesto-receiver.exe"
