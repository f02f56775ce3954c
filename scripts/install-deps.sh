#!/usr/bin/env bash
# Installs what building, running and testing Vellimar needs on Debian 12.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
PACKAGES=(
  build-essential cmake pkg-config ninja-build
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libjpeg62-turbo-dev libblkid-dev libudev-dev
  libgtest-dev googletest
  dosfstools mtools exfatprogs exfat-fuse fuse3
  dbus-daemon
  libheif-dev libheif-examples ffmpeg libraw-bin
  dpkg-dev file desktop-file-utils appstream
  xvfb xauth xdg-utils
  fonts-noto-cjk fonts-dejavu-core
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix nasm wine64 wine dpkg-dev
)
# The Windows build (scripts/test-windows.sh) builds libjpeg-turbo from Debian's source package: a
# deb-src entry beside every configured deb entry of the archive. wine64 only: wine32 breaks wine here.
src_list=/etc/apt/sources.list.d/vellimar-src.sources
if ! grep -rqs '^[[:space:]]*\(deb-src\|Types:.*deb-src\)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  {
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && [ "$f" != "$src_list" ] || continue
      awk 'BEGIN { RS=""; ORS="\n\n" } /(^|\n)Types:[^\n]*deb/ && /debian/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
    done
  } | $SUDO tee "$src_list.tmp" >/dev/null
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list | grep debian | sed -E 's/^([[:space:]]*)deb([[:space:]])/\1deb-src\2/' \
      | $SUDO tee /etc/apt/sources.list.d/vellimar-src.list >/dev/null || true
  fi
  $SUDO mv "$src_list.tmp" "$src_list"
  need_update=1
fi
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ] || [ -n "${need_update:-}" ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
