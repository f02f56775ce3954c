#!/usr/bin/env bash
# The window on Windows (not part of CI: building Qt takes far longer than CI has).
#   1. Qt's base module (Core, Gui, Widgets, Network; no OpenGL, no databases) from Debian's qt6-base
#      source package, cross-built with the MinGW-w64 toolchain, the host's qt6-base-dev-tools as
#      host tools (moc, rcc, uic), installed into BUILD/qt.
#   2. The window program (vellimar.exe) against it, and the tests of the window's Windows platform
#      layer. The program, its data, the Qt DLLs and plugins it loads and the compiler's runtime DLLs
#      are gathered into BUILD/window-bundle; every DLL that one of them imports is checked to be
#      there or to be part of Windows.
#   3. Under Wine and Xvfb, with the FAT32 test card linked as removable drive E: (and the FAT16 one
#      as A:, which the window must not list): the platform layer's tests; then the program is
#      started, a quick scan of E: is run by clicking through the window (xdotool) into the default
#      save folder ("Restored Files" on the Wine user's desktop), and the restored photos are
#      compared byte for byte (sha256) with the photos that were put on the card. Screenshots go to
#      BUILD/screens: 1-main.png (the window, E: listed), 2-mode.png (the mode dialog),
#      3-after-scan.png (the window after the scan, with its thumbnails and counters, and the save
#      folder that the program opens in the file browser at the run's end) and
#      4-restored-photos.png (the restored files side by side, drawn on Linux with imagemagick).
# Each step is kept when its result is already there. Run it at low priority on a shared machine:
#   nice -n 19 scripts/windows-window.sh [BUILD_FOLDER]        (default build-win)
# A log with the time of each step goes to BUILD/window.log. Exit status 0 only when the tests
# passed and every photo of the card came back byte for byte.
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

bash scripts/install-deps.sh windows window

# Qt for MinGW is built once per machine and Debian version of qt6-base, outside the build folder,
# so that every later run (a new clone in CI too) takes it as it is: VELLIMAR_QT_CACHE, by
# default /var/cache/vellimar. Its source and build folders are removed once it is installed.
qt_version="$(dpkg-query -W -f='${Version}' qt6-base-dev 2>/dev/null | tr -c 'A-Za-z0-9.+~\n-' '_')"
cache="${VELLIMAR_QT_CACHE:-/var/cache/vellimar}"
qt="$cache/qt6-base-mingw-$qt_version"
qtwork="$cache/qt6-base-mingw-work"
if [ ! -f "$qt/lib/cmake/Qt6Widgets/Qt6WidgetsConfig.cmake" ]; then
  stamp "qt: source"
  mkdir -p "$qtwork/qt-src"
  if ! ls -d "$qtwork"/qt-src/qt6-base-*/ >/dev/null 2>&1; then
    (cd "$qtwork/qt-src" && apt-get source -qq qt6-base >/dev/null 2>"$qtwork/qt-src/apt-source.log")
  fi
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
  # A build folder left by a checkout elsewhere names that checkout's toolchain file: start it anew.
  if [ -d "$qtwork/qt-build" ] &&
     ! cat "$qtwork"/qt-build/CMakeFiles/*/CMakeSystem.cmake 2>/dev/null | grep -qF "$root/cmake/toolchain-mingw64.cmake"; then
    rm -rf "$qtwork/qt-build"
  fi
  stamp "qt: configure $src"
  cmake -S "$src" -B "$qtwork/qt-build" -G Ninja -Wno-dev \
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
  stamp "qt: build ($(ninja -C "$qtwork/qt-build" -n 2>/dev/null | grep -c '^\[' || true) steps)"
  cmake --build "$qtwork/qt-build" -j2 >"$out/qt-build.log" 2>&1
  cmake --install "$qtwork/qt-build" >"$out/qt-install.log" 2>&1
  rm -rf "$qtwork"
  stamp "qt: installed into $qt"
fi

stamp "window: build"
bash scripts/build-jpeg-mingw.sh "$out/jpeg"
# The cards, made on this machine (mkfs.fat and mtools have no Windows build).
cmake -S . -B "$out/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLIMAR_ENGINE_ONLY=ON "${launcher[@]}" >/dev/null
cmake --build "$out/host" --target vellimar_make_wine_cards >/dev/null
"$out/host/tests/fixtures/vellimar_make_wine_cards" "$out/cards"

# ---------------------------------------------------------------------------------------------
# Wine and Xvfb: the build runs the artwork tool and the tests' listing under Wine too.
screens="$out/screens"
rm -rf "$screens"
mkdir -p "$screens" "$out/window-home"
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY=":$display" HOME="$out/window-home"
export WINEPREFIX="$out/window-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
source scripts/wine-cards.sh
finish() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap finish EXIT
shot() { import -window root "$screens/$1.png"; stamp "screen: $screens/$1.png"; }

stamp "wine: prefix"
# The FAT32 card as removable drive E:, the FAT16 one as A: (which the window must not list).
wine_with_cards "$out/cards" e:fat32 a:fat16
stamp "wine: prefix ready, Xvfb on $DISPLAY"

# Programs built here run under Wine with the Qt DLLs and the compiler's runtime from where they are.
mingw_gcc="x86_64-w64-mingw32-g++-posix"
gcc_dlls="$(dirname "$(realpath "$($mingw_gcc -print-file-name=libstdc++-6.dll)")")"
pthread_dlls="$(dirname "$(realpath "$($mingw_gcc -print-file-name=libwinpthread-1.dll)")")"
export WINEPATH="Z:$qt/bin;Z:$gcc_dlls;Z:$pthread_dlls"

# Qt's own toolchain file loads ours and lets the cross build find the Qt just built. The program
# takes the compiler's runtime as DLLs, as the Qt DLLs do, so that both share one runtime.
cmake -S . -B "$out/window" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$qt/lib/cmake/Qt6/qt.toolchain.cmake" -DCMAKE_EXE_LINKER_FLAGS= \
  -DJPEG_INCLUDE_DIR="$out/jpeg/include" -DJPEG_LIBRARY="$out/jpeg/lib/libjpeg.a" \
  -DVELLIMAR_WINE_CARDS_DIR="Z:$out/cards" "${launcher[@]}" >"$out/window-configure.log" 2>&1
cmake --build "$out/window" -j2 --target vellimar vellimar-cli windows_shell_tests >"$out/window-build.log" 2>&1
stamp "window: built"

# The bundle: what a Windows machine needs to run the program, in one folder.
bundle="$out/window-bundle"
rm -rf "$bundle"
cmake --install "$out/window" --prefix "$bundle" >/dev/null
cp "$qt"/bin/Qt6{Core,Gui,Widgets,Network}.dll "$bundle/"
mkdir -p "$bundle/platforms" "$bundle/imageformats" "$bundle/styles"
cp "$qt/plugins/platforms/qwindows.dll" "$bundle/platforms/"
cp "$qt/plugins/imageformats/qgif.dll" "$bundle/imageformats/"     # the search animation
cp "$qt/plugins/styles/qwindowsvistastyle.dll" "$bundle/styles/"  # the folder dialog's look
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  cp "$(realpath "$($mingw_gcc -print-file-name=$dll)")" "$bundle/"
done
# Every DLL imported by a file of the bundle is in the bundle or is one of Windows' own.
missing=0
while read -r dll; do
  lower="${dll,,}"
  if ls "$bundle" | grep -qix "$dll"; then continue; fi
  case "$lower" in
    api-ms-win-*|kernel32.dll|user32.dll|gdi32.dll|advapi32.dll|shell32.dll|ole32.dll|oleaut32.dll|\
    comdlg32.dll|comctl32.dll|winmm.dll|ws2_32.dll|imm32.dll|dwmapi.dll|uxtheme.dll|shlwapi.dll|\
    msvcrt.dll|version.dll|netapi32.dll|userenv.dll|dnsapi.dll|iphlpapi.dll|setupapi.dll|shcore.dll|\
    wtsapi32.dll|crypt32.dll|secur32.dll|bcrypt.dll|ntdll.dll|authz.dll|mpr.dll|d3d9.dll|d3d11.dll|\
    dxgi.dll|dwrite.dll|d2d1.dll|opengl32.dll|usp10.dll|winspool.drv|rpcrt4.dll|wininet.dll|winhttp.dll) continue ;;
  esac
  echo "not in the bundle: $dll" | tee -a "$log"
  missing=1
done < <(find "$bundle" -iname '*.exe' -o -iname '*.dll' | while read -r f; do
           x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p'; done | sort -u)
[ "$missing" = 0 ] || { stamp "window: bundle incomplete"; exit 1; }
stamp "window: bundle in $bundle ($(du -sh "$bundle" | cut -f1), $(find "$bundle" -type f | wc -l) files)"

stamp "tests of the platform layer"
tests_ok=0
(cd "$out/window" && ctest -R '^(LetterDrives|DriveCheck|DeviceMessage|SingleCopy|ProgramData|EnginePaths)\.' \
   --output-on-failure --timeout 300 </dev/null) >"$out/window-tests.log" 2>&1 || true
tail -n 3 "$out/window-tests.log" | tee -a "$log"
grep -q '100% tests passed' "$out/window-tests.log" && tests_ok=1
# The program itself runs from the bundle, with nothing but what is beside it.
unset WINEPATH

# The default save folder: "Restored Files" on the desktop of the Wine user (not the Public one),
# emptied of an earlier run's photos.
desktop="$(find "$WINEPREFIX/drive_c/users" -mindepth 2 -maxdepth 2 -name Desktop ! -path '*/Public/*' | head -n1)"
saved="$desktop/Restored Files"
rm -rf "$saved"

stamp "window: start"
(cd "$bundle" && exec "$wine" vellimar.exe </dev/null >"$out/window-run.log" 2>&1) &
disown
window_of() { { timeout "${2:-60}" xdotool search --sync --onlyvisible --name "$1" 2>/dev/null || true; } | head -n1; }
main="$(window_of '^Vellimar$' 120)"
[ -n "$main" ] || { stamp "window: the main window did not appear"; shot 0-no-window; exit 1; }
sleep 3
eval "$(xdotool getwindowgeometry --shell "$main")"
wx=$X wy=$Y
stamp "window: main window $WIDTH x $HEIGHT at $wx,$wy"
shot 1-main
click() { xdotool mousemove --sync "$1" "$2"; sleep 0.3; xdotool click 1; }

stamp "window: Find, quick scan of E:"
click $((wx + 312 + 55)) $((wy + 364 + 17))                # Find
mode="$(window_of '^Select Mode$' 60)"
[ -n "$mode" ] || { stamp "window: no mode dialog"; shot 0-no-mode; exit 1; }
sleep 1
eval "$(xdotool getwindowgeometry --shell "$mode")"
shot 2-mode
click $((X + 110 + 55)) $((Y + 132 + 18))                  # Continue, with the quick scan chosen

expected=$(find "$out/cards/fat32" -type f | wc -l)
for _ in $(seq 1 300); do
  [ "$(find "$saved" -type f 2>/dev/null | wc -l)" -ge "$expected" ] && break
  sleep 1
done
sleep 5   # the run ends: counters, thumbnails and the idle look
stamp "window: scan done, $(find "$saved" -type f 2>/dev/null | wc -l) files in $saved"
# The program opens the save folder in the file browser at the end of the run; that window is
# moved below the main window, so that both are seen.
stamp "window: windows shown: $(xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | paste -sd '|' || true)"
browser="$(window_of 'Restored Files' 20)"
if [ -n "$browser" ]; then
  stamp "window: the save folder was opened in the file browser"
  xdotool windowmove "$browser" 0 740 || true
  sleep 2
else
  stamp "window: no file browser window for the save folder"
fi
shot 3-after-scan

# The photos against the card's: every photo put on the card comes back byte for byte.
restored_ok=1
( cd "$out/cards/fat32" && sha256sum -- * ) >"$out/card-photos.sha256"
( cd "$saved" && sha256sum -- * ) >"$out/restored-photos.sha256" || true
while read -r sum name; do
  match="$(awk -v s="$sum" '$1 == s { $1 = ""; sub(/^ +\*?/, ""); print; exit }' "$out/restored-photos.sha256")"
  if [ -n "$match" ]; then
    stamp "photo: $name restored as $match, sha256 $sum"
  else
    stamp "photo: $name NOT restored byte for byte (sha256 $sum)"
    restored_ok=0
  fi
done <"$out/card-photos.sha256"

montage -font DejaVu-Sans -label '%f' -geometry 240x180+8+8 -tile 4x -background white "$saved"/* "$screens/4-restored-photos.png" || true
stamp "screen: $screens/4-restored-photos.png"

if [ "$tests_ok" = 1 ] && [ "$restored_ok" = 1 ]; then
  stamp "window: done, tests passed, $expected photos restored byte for byte"
else
  stamp "window: FAILED (tests passed: $tests_ok, photos byte for byte: $restored_ok)"
  exit 1
fi
