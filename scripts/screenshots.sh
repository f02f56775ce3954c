#!/usr/bin/env bash
# Takes the software centre's screenshots from the real window under Xvfb, into
# shell/data/screenshots/ (published on the homepage under the names the metainfo gives):
#   vellimar-main.png   the window with a camera card in the drive list, ready for a search
#   vellimar-found.png  the window after a quick scan of that card, with its thumbnails and counts
# The card is made here (mkfs.fat and mtools); the window is driven with xdotool.
#   scripts/screenshots.sh [BUILD_FOLDER]      (default build-shots)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test window
out="$(realpath -m "${1:-build-shots}")"
shots="$PWD/shell/data/screenshots"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
[ -f "$out/CMakeCache.txt" ] ||
  cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build "$out" --target vellimar vellimar_make_wine_cards >/dev/null
work=$(mktemp -d)
"$out/tests/fixtures/vellimar_make_wine_cards" "$work/cards" >/dev/null

display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do display=$((display + 1)); done
Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
program_pid=""
finish() {
  [ -z "$program_pid" ] || kill "$program_pid" 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
mkdir -p "$work/home" "$work/run" "$shots"
chmod 700 "$work/run"
export DISPLAY=":$display" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY
window_of() { { timeout "${2:-60}" xdotool search --sync --onlyvisible --name "$1" 2>/dev/null || true; } | head -n1; }
click() { xdotool mousemove --sync "$1" "$2"; sleep 0.3; xdotool click 1; }

"$out/shell/vellimar" --drive "$work/cards/fat32.img" >"$work/run.log" 2>&1 &
program_pid=$!
main="$(window_of '^Vellimar$' 60)"
[ -n "$main" ] || { echo "screenshots: the window did not appear: $(cat "$work/run.log")" >&2; exit 1; }
sleep 2
eval "$(xdotool getwindowgeometry --shell "$main")"
wx=$X wy=$Y
import -window "$main" "$shots/vellimar-main.png"

click $((wx + 312 + 55)) $((wy + 364 + 17))   # Find
mode="$(window_of '^Select Mode$' 30)"
[ -n "$mode" ] || { echo "screenshots: no mode dialog" >&2; exit 1; }
sleep 1
eval "$(xdotool getwindowgeometry --shell "$mode")"
click $((X + 110 + 55)) $((Y + 132 + 18))     # Continue, with the quick scan chosen
expected=$(find "$work/cards/fat32" -type f | wc -l)
for _ in $(seq 1 120); do
  [ "$(find "$HOME" -path '*Restored Files/*' -type f 2>/dev/null | wc -l)" -ge "$expected" ] && break
  sleep 1
done
sleep 4   # the run ends: counters, thumbnails and the idle look
import -window "$main" "$shots/vellimar-found.png"
for shot in "$shots"/vellimar-*.png; do echo "$shot: $(identify -format '%wx%h' "$shot")"; done
