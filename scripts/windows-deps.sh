#!/usr/bin/env bash
# Builds the libraries of the Windows program with the mingw-w64 cross compiler,
# from Debian's source packages, into a prefix outside the source tree:
#   OpenSSL, libcurl (OpenSSL backend, static zlib), GLFW, qrcodegen, GoogleTest;
# and copies the header-only ones (Boost, nlohmann-json, stb) from the Linux -dev
# packages. Each library is built once: a stamp in the prefix records it.
# Prints the prefix on its last line. Usage: scripts/windows-deps.sh [PREFIX]
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

prefix=${1:-${KESTO_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/kesto-receiver/windows-deps}}
host=x86_64-w64-mingw32
jobs=$(nproc)
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
# A prefix built by another version of this recipe is built again from scratch.
recipe=$(cat scripts/windows-deps.sh cmake/mingw-w64-x86_64.cmake | sha256sum | cut -c1-16)
if [[ -f $prefix/recipe && $(cat "$prefix/recipe") != "$recipe" ]]; then
  echo "windows-deps: the recipe changed; building the libraries again" >&2
  rm -rf "${prefix:?}"/*
fi
echo "$recipe" >"$prefix/recipe"
log_dir=$prefix/logs
mkdir -p "$log_dir" "$prefix/include" "$prefix/lib/pkgconfig"

work=$(mktemp -d)
chmod a+rwx "$work" # apt downloads as its own unprivileged user
trap 'rm -rf "$work"' EXIT

say() { echo "windows-deps: $*" >&2; }

# Runs a build step quietly; on failure shows the end of its log.
run_logged() {
  local name=$1
  shift
  if ! "$@" >>"$log_dir/$name.log" 2>&1; then
    say "$name failed; the end of $log_dir/$name.log:"
    tail -n 40 "$log_dir/$name.log" >&2
    exit 1
  fi
}

# Downloads a Debian source package and unpacks its upstream tarball; prints the
# folder. Only the orig tarball is used: the security updates' .dsc files do not
# always unpack with apt-get source, and no Debian patch is needed here.
unpack_source() {
  local package=$1
  # Only the orig tarball matters: a missing Debian part does not stop the build.
  (cd "$work" && apt-get source --download-only -qq "$package" >/dev/null 2>&1) || true
  local tarball
  tarball=$(ls "$work/${package}"_*.orig.tar.* 2>/dev/null | head -n 1)
  if [[ -z $tarball ]]; then
    say "apt-get source $package failed (is deb-src enabled? scripts/setup.sh --windows does it)"
    exit 1
  fi
  mkdir -p "$work/$package-src"
  tar -xf "$tarball" -C "$work/$package-src"
  local top
  top=$(ls -d "$work/$package-src"/*/ | head -n 1)
  echo "${top%/}"
}

built() { [[ -f $prefix/stamps/$1 ]]; }
mark_built() { mkdir -p "$prefix/stamps" && echo "$2" >"$prefix/stamps/$1"; }

cmake_cross() {
  local name=$1 source=$2
  shift 2
  run_logged "$name" cmake -S "$source" -B "$work/$name-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" \
    -DKESTO_WINDOWS_DEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  run_logged "$name" cmake --build "$work/$name-build" -j "$jobs"
  run_logged "$name" cmake --install "$work/$name-build"
}

build_openssl() {
  built openssl && return
  say "OpenSSL (a few minutes)"
  local src
  src=$(unpack_source openssl)
  # Static libraries only. No configuration file is loaded on its own, and
  # nothing can be loaded as a module or engine: the folders OpenSSL would read
  # them from are fixed at build time, and on Windows a user could create them.
  # Those folders are still compiled in: they are set to a protected Windows
  # folder, where Configure on Linux would put paths of this machine.
  local folders=(OPENSSLDIR="C:/Program Files/Common Files/SSL"
    ENGINESDIR="C:/Program Files/Common Files/SSL/engines-3"
    MODULESDIR="C:/Program Files/Common Files/SSL/ossl-modules")
  (cd "$src" && run_logged openssl ./Configure mingw64 --cross-compile-prefix=$host- \
    --prefix="$prefix" --libdir=lib no-shared no-dso no-engine no-module no-autoload-config no-tests)
  run_logged openssl make -C "$src" -j "$jobs" "${folders[@]}" build_libs
  run_logged openssl make -C "$src" install_dev
  mark_built openssl "$(basename "$src")"
}

build_curl() {
  built curl && return
  say "libcurl (a few minutes)"
  local src
  src=$(unpack_source curl)
  # HTTP(S) only, over OpenSSL, with zlib linked in. No CA bundle path of the
  # build machine is kept: the program takes Windows' own certificate store.
  cmake_cross curl "$src" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DHTTP_ONLY=ON \
    -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DCURL_ZLIB=ON -DZLIB_USE_STATIC_LIBS=ON \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_DISABLE_OPENSSL_AUTO_LOAD_CONFIG=ON \
    -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON
  mark_built curl "$(basename "$src")"
}

build_glfw() {
  built glfw && return
  say "GLFW"
  local src
  src=$(unpack_source glfw3)
  cmake_cross glfw "$src" -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF
  mark_built glfw "$(basename "$src")"
}

build_googletest() {
  built googletest && return
  say "GoogleTest"
  local src
  src=$(unpack_source googletest)
  cmake_cross googletest "$src" -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
  mark_built googletest "$(basename "$src")"
}

# qrcodegen's C++ part is one file; it is installed with the pkg-config name
# the Linux package uses, so the project finds it the same way on both.
build_qrcodegen() {
  built qrcodegen && return
  say "qrcodegen"
  local src
  src=$(unpack_source qr-code-generator)
  mkdir -p "$prefix/include/qrcodegen"
  run_logged qrcodegen $host-g++-posix -std=c++17 -O2 -c "$src/cpp/qrcodegen.cpp" -o "$work/qrcodegen.o"
  run_logged qrcodegen $host-ar rcs "$prefix/lib/libqrcodegencpp.a" "$work/qrcodegen.o"
  cp "$src/cpp/qrcodegen.hpp" "$prefix/include/qrcodegen/"
  cat >"$prefix/lib/pkgconfig/qrcodegencpp.pc" <<EOF
prefix=$prefix
Name: qrcodegencpp
Description: QR Code generator library (C++)
Version: 1
Cflags: -I\${prefix}/include/qrcodegen
Libs: -L\${prefix}/lib -lqrcodegencpp
EOF
  mark_built qrcodegen "$(basename "$src")"
}

# Header-only libraries: the same headers the Linux build uses, copied from the
# installed -dev packages into the prefix, so no Linux include folder is ever
# searched by the cross compiler.
copy_header_only() {
  built headers && return
  say "header-only libraries (Boost, nlohmann-json, stb)"
  for package in libboost1.81-dev nlohmann-json3-dev libstb-dev; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || {
      say "$package is missing: run scripts/setup.sh"
      exit 1
    }
  done
  rm -rf "$prefix/include/boost" "$prefix/include/nlohmann" "$prefix/include/stb"
  cp -r /usr/include/boost /usr/include/nlohmann /usr/include/stb "$prefix/include/"
  mkdir -p "$prefix/share/cmake"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"
  # Debian's libstb holds the compiled halves of the headers; the program uses stb_image's.
  printf '#define STB_IMAGE_IMPLEMENTATION\n#include <stb_image.h>\n' >"$work/stb_image.c"
  run_logged stb $host-gcc-posix -O2 -I"$prefix/include/stb" -c "$work/stb_image.c" -o "$work/stb_image.o"
  run_logged stb $host-ar rcs "$prefix/lib/libstb.a" "$work/stb_image.o"
  cat >"$prefix/lib/pkgconfig/stb.pc" <<EOF
prefix=$prefix
Name: stb
Description: single-file public domain libraries
Version: 1
Cflags: -I\${prefix}/include/stb
Libs: -L\${prefix}/lib -lstb
EOF
  mark_built headers "$(dpkg-query -W -f='${Version}' libboost1.81-dev)"
}

build_openssl
build_curl
build_glfw
build_googletest
build_qrcodegen
copy_header_only
say "done"
echo "$prefix"
