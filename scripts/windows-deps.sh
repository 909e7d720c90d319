#!/usr/bin/env bash
# Builds the libraries of the portable core for 64-bit Windows with mingw-w64, from Debian's
# sources, into one folder (the first argument). Debian has no mingw builds of ICU, libcurl,
# libsodium, libjpeg-turbo, soxr or libyuv; their Debian source packages (with Debian's patches)
# are built here as static libraries. GoogleTest comes from Debian's googletest package. A folder that
# already holds a finished build is left alone. Libraries added later are steps of their own,
# each with its own marker, so such a folder still gets them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:?usage: windows-deps.sh <folder>}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)

toolchain=$root/cmake/mingw-w64-x86_64.cmake
work=$prefix/build
mkdir -p "$work"
jobs=$(nproc)

# Source packages through a list of their own, so the machine's package lists stay as they are.
apt_src=$work/apt
mkdir -p "$apt_src/lists/partial" "$apt_src/parts"
# The machine's own mirrors, as source entries (Debian 12 writes them in deb822 form; older
# installations in the one-line form).
if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$apt_src/parts/src.sources"
else
  sed -n 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$apt_src/parts/src.list"
fi
apt_opts=(-o Dir::Etc::SourceParts="$apt_src/parts" -o Dir::Etc::SourceList=/dev/null
          -o Dir::State::Lists="$apt_src/lists" -o APT::Sandbox::User=root)
updated=
fetch_sources() {  # Debian source package names
  local package
  cd "$work"
  for package in "$@"; do
    if ! compgen -G "$work/$package-[0-9]*/" >/dev/null; then
      [[ -n $updated ]] || { apt-get "${apt_opts[@]}" -qq update; updated=1; }
      apt-get "${apt_opts[@]}" -qq source "$package" >/dev/null
    fi
  done
}
folder() { compgen -G "$work/$1-[0-9]*/" | head -n1; }

cmake_build() {  # name source-folder cmake-options...
  local name=$1 source=$2
  shift 2
  cmake -S "$source" -B "$work/out-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Wno-dev "$@" >/dev/null
  cmake --build "$work/out-$name" -j"$jobs" >/dev/null
  cmake --install "$work/out-$name" >/dev/null
}

# Call audio's rate conversion: soxr without OpenMP (one thread per stream) and without the
# libsamplerate bindings.
soxr_step() {
  [[ -f $prefix/.complete-soxr ]] && return
  fetch_sources libsoxr
  echo "windows-deps: soxr"
  cmake_build soxr "$(folder libsoxr)" -DBUILD_SHARED_LIBS=OFF -DWITH_OPENMP=OFF \
    -DWITH_LSR_BINDINGS=OFF -DBUILD_TESTS=OFF -DBUILD_EXAMPLES=OFF
  touch "$prefix/.complete-soxr"
}
# The screen picture's scaling: libyuv's static library and headers only. Its tools and its
# shared library (which would link libjpeg) are not built; its install rule expects the tools
# without the .exe suffix, so the two parts are copied instead.
yuv_step() {
  [[ -f $prefix/.complete-yuv ]] && return
  fetch_sources libyuv
  echo "windows-deps: libyuv"
  local source
  source=$(folder libyuv)
  cmake -S "$source" -B "$work/out-yuv" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON -Wno-dev >/dev/null
  cmake --build "$work/out-yuv" -j"$jobs" --target yuv >/dev/null
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$work/out-yuv/libyuv.a" "$prefix/lib/"
  cp -r "$source/include/libyuv.h" "$source/include/libyuv" "$prefix/include/"
  touch "$prefix/.complete-yuv"
}
if [[ -f $prefix/.complete ]]; then
  soxr_step
  yuv_step
  exit 0
fi
fetch_sources icu curl libsodium libjpeg-turbo

echo "windows-deps: GoogleTest"
cmake_build gtest /usr/src/googletest
echo "windows-deps: ICU common"
cmake_build icu "$root/cmake/windows/icuuc" -DICU_SOURCE="$(folder icu)source"
echo "windows-deps: libjpeg-turbo"
cmake_build jpeg "$(folder libjpeg-turbo)" -DENABLE_SHARED=OFF -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF
echo "windows-deps: libcurl (the URL parser of the core, and HTTP over Schannel for the program)"
cmake_build curl "$(folder curl)" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DHTTP_ONLY=ON -DCURL_ENABLE_SSL=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF \
  -DENABLE_UNICODE=ON
echo "windows-deps: libsodium"
(
  cd "$(folder libsodium)"
  # Debian's source has no generated configure script; Debian runs autoreconf too.
  [[ -x configure ]] || autoreconf -fi >/dev/null 2>&1
  ./configure --host=x86_64-w64-mingw32 --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking CC=x86_64-w64-mingw32-gcc-posix >/dev/null
  make -j"$jobs" >/dev/null
  make install >/dev/null
)
# Header-only libraries: the same Debian headers the Linux build uses.
mkdir -p "$prefix/include"
cp -r /usr/include/nlohmann "$prefix/include/"
mkdir -p "$prefix/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/" 2>/dev/null ||
  cp -r /usr/lib/cmake/nlohmann_json "$prefix/share/cmake/"
touch "$prefix/.complete"
soxr_step
yuv_step
