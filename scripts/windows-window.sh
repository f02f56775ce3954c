#!/usr/bin/env bash
# The window on Windows (not part of CI: building Qt takes far longer than CI has).
#   1. Qt's base module (Core, Gui, Widgets, Network; no OpenGL, no databases) from Debian's qt6-base
#      source package, cross-built with the MinGW-w64 toolchain, the host's qt6-base-dev-tools as
#      host tools (moc, rcc, uic), installed into BUILD/qt.
#   2. The window program against it.
#   3. Under Wine and Xvfb: the main window, a quick scan of a card image linked as drive E:, the
#      restored photos; screenshots into BUILD/screens.
# Not finished: step 1 has not yet been seen through on these machines, and the shell's platform
# layer (drive list, device monitor) has no Windows half yet, so step 2 stops there; step 3 is
# still to be written. Each step is kept when its result is already there. Run it at low priority on a shared machine:
#   nice -n 19 scripts/windows-window.sh [BUILD_FOLDER]        (default build-win)
# A log with the time of each step goes to BUILD/window.log.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
out="$(realpath -m "${1:-build-win}")"
mkdir -p "$out"
log="$out/window.log"
stamp() { echo "$(date -u +%FT%TZ) $*" | tee -a "$log"; }
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

bash scripts/install-deps.sh
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends qt6-base-dev-tools imagemagick >/dev/null

qt="$out/qt"
if [ ! -f "$qt/lib/cmake/Qt6Widgets/Qt6WidgetsConfig.cmake" ]; then
  stamp "qt: source"
  mkdir -p "$out/qt-src"
  if ! ls -d "$out"/qt-src/qt6-base-*/ >/dev/null 2>&1; then
    (cd "$out/qt-src" && apt-get source -qq qt6-base >/dev/null 2>"$out/qt-src/apt-source.log")
  fi
  src="$(ls -d "$out"/qt-src/qt6-base-*/ | head -n1)"
  stamp "qt: configure $src"
  cmake -S "$src" -B "$out/qt-build" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DCMAKE_CROSSCOMPILING_EMULATOR= \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$qt" \
    -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DBUILD_SHARED_LIBS=ON -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_opengl=OFF -DFEATURE_opengles2=OFF -DFEATURE_vulkan=OFF -DFEATURE_sql=OFF \
    -DFEATURE_dbus=OFF -DFEATURE_testlib=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
    -DFEATURE_printsupport=OFF -DFEATURE_network=ON -DFEATURE_gui=ON -DFEATURE_widgets=ON \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_freetype=OFF -DFEATURE_system_libpng=OFF -DFEATURE_system_jpeg=OFF \
    -DFEATURE_openssl=OFF -DFEATURE_icu=OFF \
    "${launcher[@]}" >"$out/qt-configure.log" 2>&1
  stamp "qt: build ($(ninja -C "$out/qt-build" -n 2>/dev/null | grep -c '^\[' || true) steps)"
  cmake --build "$out/qt-build" -j2 >"$out/qt-build.log" 2>&1
  cmake --install "$out/qt-build" >"$out/qt-install.log" 2>&1
  stamp "qt: installed into $qt"
fi

stamp "window: build"
bash scripts/build-jpeg-mingw.sh "$out/jpeg"
# Qt's own toolchain file loads ours and lets the cross build find the Qt just built.
cmake -S . -B "$out/window" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" -DVELLIMAR_BUILD_TESTS=OFF \
  -DJPEG_INCLUDE_DIR="$out/jpeg/include" -DJPEG_LIBRARY="$out/jpeg/lib/libjpeg.a" \
  "${launcher[@]}" >"$out/window-configure.log" 2>&1
cmake --build "$out/window" -j2 --target vellimar >"$out/window-build.log" 2>&1
stamp "window: built"
