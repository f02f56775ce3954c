#!/usr/bin/env bash
# Installs the Debian 12 packages that one kind of work on Vellimar needs, and nothing more:
#   scripts/install-deps.sh [SET...]        (default: run)
#   run      building and running the program (scripts/run.sh)
#   package  what building the Debian package adds (scripts/package.sh)
#   test     what the tests add: the package checks, test cards, sanitizers, fuzzing, the real
#            disk service (scripts/test.sh)
#   windows  what the Windows cross build and its tests under Wine add (scripts/test-windows.sh)
#   window   what the Windows window, its installer under Wine and the screenshots add (scripts/windows-window.sh,
#            scripts/screenshots.sh)
# Each set includes the ones it builds on (package and test include run; windows includes test).
# Packages already installed are left alone: when nothing is missing, nothing is asked for. What is
# missing is installed as root, or through sudo; where neither is possible, the apt-get command to
# run is printed and the script stops with status 1.
set -euo pipefail

run=(build-essential cmake pkg-config ninja-build
     qt6-base-dev qt6-base-dev-tools libgl-dev
     libjpeg62-turbo-dev libheif-dev libblkid-dev libudev-dev xdg-utils)
package=(debhelper dpkg-dev help2man lintian file desktop-file-utils appstream)
test=(libgtest-dev googletest
      dosfstools mtools exfatprogs exfat-fuse fuse3 libfuse3-dev libimage-exiftool-perl
      dbus-daemon udisks2
      libheif-examples ffmpeg libraw-bin libjpeg-turbo-progs
      xvfb xauth fonts-noto-cjk fonts-dejavu-core
      clang libclang-rt-14-dev)
# wine64 only: wine32 breaks wine here. googletest's sources (googletest) are built for Windows.
windows=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix nasm wine64 wine dpkg-dev googletest)
window=(xvfb xauth xdotool x11-utils imagemagick libwine-dev fonts-dejavu-core faketime wixl)

[ "$#" -gt 0 ] || set -- run
wanted=()
deb_src=""
for set in "$@"; do
  case "$set" in
    run) wanted+=("${run[@]}") ;;
    package) wanted+=("${run[@]}" "${package[@]}") ;;
    test) wanted+=("${run[@]}" "${package[@]}" "${test[@]}") ;;
    windows) wanted+=("${run[@]}" "${package[@]}" "${test[@]}" "${windows[@]}"); deb_src=1 ;;
    window) wanted+=("${window[@]}") ;;
    *) echo "install-deps.sh: unknown set '$set' (run, package, test, windows, window)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The Windows build builds libjpeg-turbo (and Qt, for the window) from Debian's source packages:
# apt-get source needs a deb-src entry beside the configured deb entries of the archive.
need_src=""
if [ -n "$deb_src" ] && ! grep -rqs '^[[:space:]]*\(deb-src\|Types:.*deb-src\)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  need_src=1
fi
[ "${#missing[@]}" -gt 0 ] || [ -n "$need_src" ] || exit 0

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: these packages are missing, and installing them needs root (no sudo here):" >&2
    [ -z "$need_src" ] || echo "  (and a deb-src entry for Debian's source packages in /etc/apt/sources.list.d/)" >&2
    echo "  apt-get update && apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
  echo "install-deps.sh: installing through sudo: ${missing[*]}" >&2
fi

if [ -n "$need_src" ]; then
  src_list=/etc/apt/sources.list.d/vellimar-src.sources
  echo "install-deps.sh: the Windows build needs Debian's source packages: adding $src_list" >&2
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && [ "$f" != "$src_list" ] || continue
    awk 'BEGIN { RS=""; ORS="\n\n" } /(^|\n)Types:[^\n]*deb/ && /debian/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
  done | "${as_root[@]}" tee "$src_list" >/dev/null
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list | grep debian |
      sed -E 's/^([[:space:]]*)deb([[:space:]])/\1deb-src\2/' |
      "${as_root[@]}" tee /etc/apt/sources.list.d/vellimar-src.list >/dev/null || true
  fi
fi

export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
if [ "${#missing[@]}" -gt 0 ]; then
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
