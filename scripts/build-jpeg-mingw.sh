#!/usr/bin/env bash
# Builds libjpeg-turbo for 64-bit Windows from Debian's source package with the MinGW-w64
# toolchain, as a static library installed into PREFIX (default build-win/jpeg). Kept when
# PREFIX already holds it.
#   scripts/build-jpeg-mingw.sh [PREFIX]
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
prefix="$(realpath -m "${1:-build-win/jpeg}")"
if [ -f "$prefix/lib/libjpeg.a" ] && [ -f "$prefix/include/jpeglib.h" ]; then
  echo "libjpeg-turbo for Windows: kept in $prefix"
  exit 0
fi
work="$prefix-src"
rm -rf "$work"
mkdir -p "$work"
(
  cd "$work"
  # apt-get source runs as the _apt user where it can; a root-owned folder makes it warn only.
  apt-get source -qq libjpeg-turbo >/dev/null 2>"$work/apt-source.log" || { cat "$work/apt-source.log" >&2; exit 1; }
)
src="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'libjpeg-turbo-*' | head -n1)"
[ -n "$src" ] || { echo "no libjpeg-turbo source unpacked in $work" >&2; exit 1; }
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$src" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=ON \
  -DCMAKE_CROSSCOMPILING_EMULATOR= -Wno-dev "${launcher[@]}" >"$work/configure.log" \
  || { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$work/build" -j2 --target jpeg-static >"$work/build.log" || { tail -40 "$work/build.log" >&2; exit 1; }
# Only the library and its headers are installed (no programs, no documentation).
mkdir -p "$prefix/lib" "$prefix/include"
cp "$work/build/libjpeg.a" "$prefix/lib/libjpeg.a"
cp "$src/jpeglib.h" "$src/jerror.h" "$src/jmorecfg.h" "$work/build/jconfig.h" "$prefix/include/"
rm -rf "$work"
echo "libjpeg-turbo for Windows: built into $prefix"
