#!/usr/bin/env bash
# Qt's base module for the window on Windows (Core, Gui, Widgets, Network; no OpenGL, no databases),
# from Debian's qt6-base source package, cross-built with the MinGW-w64 toolchain and the host's
# qt6-base-dev-tools as host tools (moc, rcc, uic). Built once per machine into a cache folder
# (VELLIMAR_QT_CACHE, by default /var/cache/vellimar) with every core, so that every later run, a
# new clone in CI too, takes it as it is:
#   scripts/build-qt-mingw.sh            prints the folder Qt is installed in as its last line
# The installed folder is named after Debian's version of qt6-base and a digest of this script and
# of the toolchain file, so a new Qt or a changed build makes a new one; a folder without its
# "complete" mark (a build that was stopped) is built again. Older folders are removed.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs="${VELLIMAR_QT_JOBS:-$(nproc)}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

qt_version="$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null | tr -c 'A-Za-z0-9.+~\n-' '_')"
digest="$(cat "$0" cmake/toolchain-mingw64.cmake | sha256sum | cut -c1-12)"
cache="${VELLIMAR_QT_CACHE:-/var/cache/vellimar}"
qt="$cache/qt6-base-mingw-$qt_version-$digest"
qtwork="$cache/qt6-base-mingw-work"
if [ -f "$qt/complete" ] && [ -f "$qt/lib/cmake/Qt6Widgets/Qt6WidgetsConfig.cmake" ]; then
  echo "$qt"
  exit 0
fi

stamp() { echo "$(date -u +%FT%TZ) qt: $*" >&2; }
mkdir -p "$cache"
# One build at a time per cache: a second run waits for the first and then takes its result.
exec 9>"$cache/.lock"
flock 9
if [ -f "$qt/complete" ]; then
  echo "$qt"
  exit 0
fi
rm -rf "$qt" "$qtwork"
for old in "$cache"/qt6-base-mingw-*; do
  [ -e "$old" ] && rm -rf "$old"
done
mkdir -p "$qtwork/qt-src" "$qt"
# The toolchain file goes with the installed Qt: its own toolchain file loads it by this path,
# which stays when the checkout that built Qt is gone.
cp cmake/toolchain-mingw64.cmake "$qt/toolchain-mingw64.cmake"

stamp "source"
(cd "$qtwork/qt-src" && apt-get source -qq qt6-base >/dev/null 2>"$qtwork/apt-source.log") ||
  { cat "$qtwork/apt-source.log" >&2; exit 1; }
src="$(ls -d "$qtwork"/qt-src/qt6-base-*/ | head -n1)"
# Debian's source leaves out the tablet interface's headers that Qt's Windows plugin includes
# (src/3rdparty/wintab); Wine's (libwine-dev) take their place, with the Wine naming macros they
# use and the calling convention's name that Qt uses.
if [ ! -f "$src/src/3rdparty/wintab/wintab.h" ]; then
  mkdir -p "$src/src/3rdparty/wintab"
  cat >"$src/src/3rdparty/wintab/wintab.h" <<'SHIM'
#ifndef VELLIMAR_WINTAB_SHIM_H
#define VELLIMAR_WINTAB_SHIM_H
#include <windows.h>
#ifndef WINELIB_NAME_AW
#  ifdef UNICODE
#    define WINELIB_NAME_AW(name) name##W
#  else
#    define WINELIB_NAME_AW(name) name##A
#  endif
#endif
#ifndef DECL_WINELIB_TYPE_AW
#  define DECL_WINELIB_TYPE_AW(type) typedef WINELIB_NAME_AW(type) type;
#endif
#include "/usr/include/wine/wine/windows/wintab.h"
#ifndef API
#  define API WINAPI
#endif
#endif
SHIM
  echo '#include "/usr/include/wine/wine/windows/pktdef.h"' >"$src/src/3rdparty/wintab/pktdef.h"
fi
# Qt 6.4's Windows plugin takes the dynamic OpenGL path without asking whether OpenGL is built.
sed -i 's/^#if QT_CONFIG(dynamicgl)$/#if QT_CONFIG(dynamicgl) \&\& QT_CONFIG(opengl)/' \
  "$src/src/plugins/platforms/windows/qwindowswindow.cpp"

stamp "configure $src"
cmake -S "$src" -B "$qtwork/qt-build" -G Ninja -Wno-dev \
  -DCMAKE_TOOLCHAIN_FILE="$qt/toolchain-mingw64.cmake" -DCMAKE_CROSSCOMPILING_EMULATOR= \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$qt" \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
  -DFEATURE_opengl=OFF -DFEATURE_opengles2=OFF -DFEATURE_vulkan=OFF -DFEATURE_sql=OFF \
  -DFEATURE_dbus=OFF -DFEATURE_testlib=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
  -DFEATURE_printsupport=OFF -DFEATURE_network=ON -DFEATURE_gui=ON -DFEATURE_widgets=ON \
  -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
  -DFEATURE_system_freetype=OFF -DFEATURE_system_libpng=OFF -DFEATURE_system_jpeg=OFF \
  -DFEATURE_openssl=OFF -DFEATURE_icu=OFF \
  "${launcher[@]}" >"$qtwork/configure.log" 2>&1 || { tail -n 40 "$qtwork/configure.log" >&2; exit 1; }
stamp "build with $jobs jobs ($(ninja -C "$qtwork/qt-build" -n 2>/dev/null | grep -c '^\[' || true) steps)"
cmake --build "$qtwork/qt-build" -j"$jobs" >"$qtwork/build.log" 2>&1 || { tail -n 40 "$qtwork/build.log" >&2; exit 1; }
cmake --install "$qtwork/qt-build" >"$qtwork/install.log" 2>&1 || { tail -n 40 "$qtwork/install.log" >&2; exit 1; }
rm -rf "$qtwork"
touch "$qt/complete"
stamp "installed into $qt"
echo "$qt"
