#!/usr/bin/env bash
# The window on Windows and its installer, built here and tried under Wine (the test command runs it):
#   1. Qt's base module for MinGW-w64 (scripts/build-qt-mingw.sh: built once per machine into its
#      cache, taken as it is by every later run).
#   2. The window program (vellimar.exe) against it, and the tests of the window's Windows platform
#      layer. The program, its data, the Qt DLLs and plugins it loads and the compiler's runtime DLLs
#      are gathered into BUILD/window-bundle; every DLL that one of them imports is checked to be
#      there or to be part of Windows.
#   3. Under Wine and Xvfb, with the FAT32 test card linked as removable drive E: (and the FAT16 one
#      as A:, which the window must not list), in a prefix whose path and user name hold Cyrillic
#      letters: the platform layer's tests; then the program is started from the bundle, a quick
#      scan of E: is run by clicking through the window (xdotool) into the default save folder
#      ("Restored Files" on the Wine user's desktop), the restored photos are compared byte for byte
#      (sha256) with the photos that were put on the card and must carry the card's dates, and the
#      save folder must be open in Explorer.
#   4. The installer (scripts/windows-installer.sh, an MSI): installed with msiexec /qn; the files,
#      the Start-menu entry, the desktop shortcut and the entry in "Apps & features" are checked;
#      the installed program, started in German as Windows' display language, must read its German
#      texts and, from its help button, its help from its folder under Program Files; the quick scan
#      is run again from there; every copy must end once closed; msiexec /x /qn must leave no file
#      behind.
# Screenshots go to BUILD/screens (bundle-1-main.png, bundle-2-mode.png, bundle-3-after-scan.png,
# 4-restored-photos.png, installed-*.png). A log with the time of each step goes to
# BUILD/window.log. Exit status 0 only when every check passed.
#   scripts/windows-window.sh [BUILD_FOLDER]        (default build-window)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
out="$(realpath -m "${1:-build-window}")"
mkdir -p "$out"
log="$out/window.log"
stamp() { echo "$(date -u +%FT%TZ) $*" | tee -a "$log"; }
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

bash scripts/install-deps.sh windows window

# Qt for MinGW: built once per machine into its cache, with every core, at the lowest priority.
stamp "qt: for MinGW (built once per machine)"
qt="$(nice -n 19 bash scripts/build-qt-mingw.sh 2> >(tee -a "$log" >&2) | tail -n 1)"
[ -f "$qt/complete" ] || { stamp "qt: not built"; exit 1; }
stamp "qt: $qt"

stamp "window: build"
bash scripts/build-jpeg-mingw.sh "$out/jpeg"
# The cards, made on this machine (mkfs.fat and mtools have no Windows build).
cmake -S . -B "$out/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLIMAR_ENGINE_ONLY=ON "${launcher[@]}" >/dev/null
cmake --build "$out/host" --target vellimar_make_wine_cards >/dev/null
# The clock stands still at one moment while the cards are made, so that every file on them carries
# that date, as a camera's would; a restored file must carry it too.
card_date="2021-06-05 14:30:24"
faketime "$card_date" "$out/host/tests/fixtures/vellimar_make_wine_cards" "$out/cards"
card_epoch="$(date -d "$card_date" +%s)"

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
# The prefix's path and the Wine user's name (and so the profile, the desktop and the save folder)
# hold letters outside the ANSI code page.
export USER="Пётр" LOGNAME="Пётр"
# Wine makes no menu entries on this machine for the installer's shortcuts.
export WINEPREFIX="$out/префикс-окна" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
source scripts/wine-cards.sh
finish() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap finish EXIT
shot() { import -window root "$screens/$1.png"; stamp "screen: $screens/$1.png"; }

stamp "wine: prefix"
# A new prefix for every run: nothing installed by an earlier run is left in it.
wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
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
cmake --build "$out/window" -j"$(nproc)" --target vellimar vellimar-cli windows_shell_tests >"$out/window-build.log" 2>&1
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


failed=()
passed=0
check() { # check WHAT COMMAND...: runs the command, records WHAT as failed when it fails
  local what="$1"
  shift
  if "$@"; then stamp "ok: $what"; passed=$((passed + 1)); else stamp "FAILED: $what"; failed+=("$what"); fi
}

stamp "tests of the platform layer"
(cd "$out/window" && ctest -R '^(LetterDrives|DriveCheck|DeviceMessage|SingleCopy|ProgramData|EnginePaths)\.' \
   --output-on-failure --timeout 300 </dev/null) >"$out/window-tests.log" 2>&1 || true
tail -n 3 "$out/window-tests.log" | tee -a "$log"
check "the platform layer's tests under Wine" grep -q '100% tests passed' "$out/window-tests.log"
# The program itself runs with nothing but what is beside it.
unset WINEPATH

# The default save folder: "Restored Files" on the desktop of the Wine user (not the Public one).
desktop="$WINEPREFIX/drive_c/users/$USER/Desktop"
saved="$desktop/Restored Files"
( cd "$out/cards/fat32" && sha256sum -- * ) >"$out/card-photos.sha256"
expected=$(wc -l <"$out/card-photos.sha256")

window_of() { { timeout "${2:-60}" xdotool search --sync --onlyvisible --name "$1" 2>/dev/null || true; } | head -n1; }
click() { xdotool mousemove --sync "$1" "$2"; sleep 0.3; xdotool click 1; }
wait_gone() { for _ in $(seq 1 "$2"); do [ -z "$(xdotool search --onlyvisible --name "$1" 2>/dev/null)" ] && return 0; sleep 1; done; return 1; }

# stop_program PID: closes the program as a user does: a close message to its window (as Windows
# sends it), then Ok on the notice it shows on closing; it must then end by itself. One still there
# after that is killed (a failure), and the lock it leaves is removed so that the next start is not
# taken for a second copy.
stop_program() {
  local pid="$1" notice clicked=""
  "$wine" taskkill /im vellimar.exe </dev/null >/dev/null 2>&1 || true
  for _ in $(seq 1 60); do
    kill -0 "$pid" 2>/dev/null || return 0
    if [ -z "$clicked" ]; then
      notice="$(xdotool search --onlyvisible --name '^(Scribbet|Grenfold)$' 2>/dev/null | head -n 1 || true)"
      if [ -n "$notice" ]; then
        sleep 1
        eval "$(xdotool getwindowgeometry --shell "$notice")"
        click $((X + 110 + 55)) $((Y + 168 + 18))            # Ok
        clicked=1
      fi
    fi
    sleep 1
  done
  stamp "window: the program was still running 60 s after it was closed: killed"
  kill -9 "$pid" 2>/dev/null || true
  sleep 1
  rm -f "$WINEPREFIX/drive_c/users/$USER/Temp/"vellimar-*.lock
  return 1
}

# Every photo put on the card came back byte for byte, dated as on the card.
photos_restored() {
  local sum name match ok=0
  ( cd "$saved" && sha256sum -- * ) >"$out/restored-photos.sha256" 2>/dev/null || true
  while read -r sum name; do
    match="$(awk -v s="$sum" '$1 == s { $1 = ""; sub(/^ +\*?/, ""); print; exit }' "$out/restored-photos.sha256")"
    if [ -z "$match" ]; then
      stamp "photo: $name NOT restored byte for byte (sha256 $sum)"
      ok=1
    elif [ "$(stat -c %Y "$saved/$match")" != "$card_epoch" ]; then
      stamp "photo: $name restored as $match, but dated $(date -d "@$(stat -c %Y "$saved/$match")") (the card: $card_date)"
      ok=1
    else
      stamp "photo: $name restored as $match, sha256 $sum, dated $card_date"
    fi
  done <"$out/card-photos.sha256"
  return "$ok"
}

# The save folder is open in Explorer: a window of Wine's explorer.exe named after the folder.
folder_in_explorer() {
  local browser
  browser="$(window_of 'Restored Files' 20)"
  [ -n "$browser" ] || return 1
  xprop -id "$browser" WM_CLASS | grep -qi 'explorer.exe' || { stamp "the window of the save folder is not Explorer's"; return 1; }
  xdotool windowmove "$browser" 0 740 || true
  sleep 2
}

# quick_scan FOLDER SCREENS_PREFIX: starts FOLDER/vellimar.exe (a Windows path), runs a quick scan
# of E: by clicking through the window into the default save folder, and checks its results.
quick_scan() {
  local exe="$1" tag="$2" main mode
  rm -rf "$saved"
  stamp "window: start $exe"
  (exec "$wine" "$exe" </dev/null >>"$out/window-run.log" 2>&1) &
  local pid=$!
  disown
  main="$(window_of '^Vellimar$' 120)"
  [ -n "$main" ] || { stamp "window: the main window did not appear"; shot "$tag-0-no-window"; return 1; }
  sleep 3
  eval "$(xdotool getwindowgeometry --shell "$main")"
  local wx=$X wy=$Y
  stamp "window: main window $WIDTH x $HEIGHT at $wx,$wy"
  shot "$tag-1-main"
  click $((wx + 312 + 55)) $((wy + 364 + 17))                # Find
  mode="$(window_of '^Select Mode$' 60)"
  [ -n "$mode" ] || { stamp "window: no mode dialog"; shot "$tag-0-no-mode"; return 1; }
  sleep 1
  eval "$(xdotool getwindowgeometry --shell "$mode")"
  shot "$tag-2-mode"
  click $((X + 110 + 55)) $((Y + 132 + 18))                  # Continue, with the quick scan chosen
  for _ in $(seq 1 300); do
    [ "$(find "$saved" -type f 2>/dev/null | wc -l)" -ge "$expected" ] && break
    sleep 1
  done
  sleep 5   # the run ends: counters, thumbnails and the idle look
  stamp "window: scan done, $(find "$saved" -type f 2>/dev/null | wc -l) files in $saved"
  local ok=0
  check "$tag: the save folder opened in Explorer" folder_in_explorer || ok=1
  shot "$tag-3-after-scan"
  check "$tag: $expected photos restored byte for byte with the card's dates" photos_restored || ok=1
  check "$tag: the program ends when it is closed" stop_program "$pid" || ok=1
  "$wine" taskkill /im explorer.exe </dev/null >/dev/null 2>&1 || true
  wait_gone 'Restored Files' 10 || true
  return "$ok"
}

stamp "window: from the bundle"
check "the window from the bundle: quick scan of E:" quick_scan "Z:$bundle/vellimar.exe" bundle
montage -font DejaVu-Sans -label '%f' -geometry 240x180+8+8 -tile 4x -background white "$saved"/* "$screens/4-restored-photos.png" || true

# ---------------------------------------------------------------------------------------------
# The installer: built, installed silently, the program run from where it was put, uninstalled.
stamp "installer: build"
msi="$(bash scripts/windows-installer.sh "$bundle" "$out/installer/Vellimar.msi" | tail -n 1)"
stamp "installer: $msi ($(du -h "$msi" | cut -f1))"
program_files="$WINEPREFIX/drive_c/Program Files/Vellimar"
# Per machine, Windows puts the shortcuts into the common Start menu and desktop; Wine's installer
# puts them into the user's.
start_menus=("$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
             "$WINEPREFIX/drive_c/users/$USER/AppData/Roaming/Microsoft/Windows/Start Menu/Programs")
desktops=("$WINEPREFIX/drive_c/users/Public/Desktop" "$desktop")
shortcut_in() { # shortcut_in FOLDER...: a Vellimar.lnk to the installed program in one of them
  local folder
  for folder in "$@"; do
    if [ -f "$folder/Vellimar.lnk" ] && strings -a "$folder/Vellimar.lnk" | grep -qxF 'C:\Program Files\Vellimar\vellimar.exe'; then
      stamp "shortcut: $folder/Vellimar.lnk"
      return 0
    fi
  done
  return 1
}
no_shortcut() { ! shortcut_in "${start_menus[@]}" && ! shortcut_in "${desktops[@]}"; }
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
uninstall_entry() { "$wine" reg query "$uninstall_key" /s </dev/null 2>/dev/null | tr -d '\r' | grep -A20 "DisplayName *REG_SZ *Vellimar$" || true; }
installed_as_bundle() { # every file of the bundle is in the program's folder, the same bytes
  (cd "$bundle" && find . -type f -exec cmp -s {} "$program_files/{}" \; -o -type f -print) | sed 's/^/not installed: /' | tee -a "$log" | { ! grep -q .; }
}

"$wine" msiexec /i "Z:$msi" /qn </dev/null >"$out/installer/install.log" 2>&1 || stamp "installer: msiexec /i ended with $?"
check "installed: the program, its DLLs and plugins, languages, help and artwork under Program Files" installed_as_bundle
check "installed: the Start-menu entry" shortcut_in "${start_menus[@]}"
check "installed: the desktop shortcut" shortcut_in "${desktops[@]}"
version="$(dpkg-parsechangelog -l debian/changelog -S Version)"
check "installed: \"Apps & features\" lists Vellimar $version" \
  bash -c '[[ "$1" == *"DisplayVersion"*"REG_SZ"*"$2"* && "$1" == *"UninstallString"* ]]' _ "$(uninstall_entry)" "$version"

# Started from where the installer put it, in German as Windows' display language (no "Language"
# value is set): the program reads its German texts from its own folder, and its help button finds
# the help there. (Wine takes the language from LANG; LC_CTYPE keeps UTF-8 for the user's name where
# the German locale is not installed on this machine.)
language_and_help() {
  local trace="$out/installer/files.trace" main pid ok=0
  # Wine's trace of the program's file calls shows which files it looks up and opens.
  (LANG=de_DE.UTF-8 LC_CTYPE=C.UTF-8 WINEDEBUG=-all,trace+file exec "$wine" 'C:\Program Files\Vellimar\vellimar.exe' \
     </dev/null >/dev/null 2>"$trace") &
  pid=$!
  disown
  main="$(window_of '^Vellimar$' 120)"
  [ -n "$main" ] || { stamp "window: the installed program did not start"; return 1; }
  sleep 3
  shot installed-german
  eval "$(xdotool getwindowgeometry --shell "$main")"
  click $((X + 486 + 16)) $((Y + 8 + 12))                    # the help button
  sleep 5
  check "installed, in German: the program ends when it is closed" stop_program "$pid" || ok=1
  if grep -aF 'Program Files\\Vellimar\\Languages\\German.lng" GENERIC_READ' "$trace" | grep -q CreateFileW; then
    stamp "the installed program read its German texts from Program Files\\Vellimar\\Languages"
  else
    stamp "the installed program did not read Program Files\\Vellimar\\Languages\\German.lng"
    ok=1
  fi
  if grep -aqF 'Program Files\\Vellimar\\Vellimar.html' "$trace"; then
    stamp "the installed program found its help in Program Files\\Vellimar"
  else
    stamp "the installed program did not look for Program Files\\Vellimar\\Vellimar.html"
    ok=1
  fi
  return "$ok"
}
check "installed: the program follows Windows' display language, finds its language files and help" language_and_help
check "installed: the window from Program Files: quick scan of E:" quick_scan 'C:\Program Files\Vellimar\vellimar.exe' installed

"$wine" msiexec /x "Z:$msi" /qn </dev/null >"$out/installer/uninstall.log" 2>&1 || stamp "installer: msiexec /x ended with $?"
check "uninstalled: no file left in the program's folder" bash -c '[ ! -e "$1" ] || { find "$1" | tee -a "$2"; false; }' _ "$program_files" "$log"
check "uninstalled: no Start-menu entry, no desktop shortcut" no_shortcut
check "uninstalled: gone from \"Apps & features\"" bash -c '[ -z "$1" ]' _ "$(uninstall_entry)"

if [ "${#failed[@]}" = 0 ]; then
  stamp "window: done, every check passed"
else
  stamp "window: FAILED: $(printf '%s; ' "${failed[@]}")"
fi
echo "window: $passed passed, ${#failed[@]} failed"
[ "${#failed[@]}" = 0 ]
