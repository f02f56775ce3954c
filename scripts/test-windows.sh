#!/usr/bin/env bash
# Builds the Windows engine, settings store and companion with MinGW-w64 and runs their tests under
# Wine (64-bit only). The cards the tests read are made first on this machine (mkfs.fat and mtools
# have no Windows build) and linked into the Wine prefix as the raw devices of removable drives:
#   E: -> fat32.img, F: -> fat16.img
#   scripts/test-windows.sh [BUILD_FOLDER]      (default build-win)
# libjpeg-turbo is built from Debian's source package: where the system's apt sources have no
# deb-src entry, the package set of this script adds one (/etc/apt/sources.list.d/vellimar-src.*).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh windows
root="$PWD"
out="$(realpath -m "${1:-build-win}")"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

step() { echo "== Windows: $*"; }

step "test cards, made on the build machine"
cmake -S . -B "$out/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLIMAR_ENGINE_ONLY=ON "${launcher[@]}" >/dev/null
cmake --build "$out/host" --target vellimar_make_wine_cards >/dev/null
"$out/host/tests/fixtures/vellimar_make_wine_cards" "$out/cards"

step "libjpeg-turbo"
bash scripts/build-jpeg-mingw.sh "$out/jpeg"

step "Wine prefix with the cards as drives E: and F:"
export WINEPREFIX="$out/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
source scripts/wine-cards.sh
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
wine_with_cards "$out/cards" e:fat32 f:fat16

step "cross build"
cmake -S . -B "$out/engine" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw64.cmake" -DVELLIMAR_ENGINE_ONLY=ON \
  -DJPEG_INCLUDE_DIR="$out/jpeg/include" -DJPEG_LIBRARY="$out/jpeg/lib/libjpeg.a" \
  -DVELLIMAR_WINE_CARDS_DIR="Z:$out/cards" "${launcher[@]}" >/dev/null
cmake --build "$out/engine" -j2

step "tests under Wine"
# The maps of an earlier run in this prefix would make the companion go on from them: each run starts afresh.
rm -rf "$WINEPREFIX"/drive_c/users/*/AppData/Local/Vellimar/maps
cd "$out/engine"
ctest --output-on-failure --timeout 600 -j2 </dev/null
